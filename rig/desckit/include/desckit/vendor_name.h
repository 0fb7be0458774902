// Vendor names for vendor IDs, from the vendor list file (a JSON array of
// objects with the string members "name" and "field_vid", the ID in decimal).
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

class KXLogger;

inline constexpr const char* kVendorListFileName = "orvane.json";

// Looks the vendor ID up in the file (relative to the working directory
// unless absolute) and copies its name into the buffer, cut to length - 1
// bytes and always terminated. Every problem is a warning on the logger.
// Returns 0 when found; 0x80008008 for a null or empty file name or a null
// buffer; 0x80008009 for a length below 1; 0x80000000 when the file is missing,
// unreadable, not valid JSON, not an array, or has no entry for the ID. The
// buffer is written only on success. A plain export: test modules re-export it
// by name, so suites can call it.
KX_EXTERN_C RETURN_CODE GetVendorName(int vendorId, char* buffer, int length, KXLogger* logger, const char* fileName);
