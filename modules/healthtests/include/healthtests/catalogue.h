// The personal healthcare device class assertions: 90 numbered rows, each a
// section of the class specification (prefix "PHDC") and its requirement.
// Rows 82 to 89 (section 99) are this module's own failures. The tables have
// the layout of the descriptor kit's catalogues, so a row is logged through
// its assertion logger and read as "(PHDC: 4.4.1.1) ...".
#pragma once

#include <cstdint>

#include <desckit/assertions.h>
#include <platform/export.h>

enum PHDC_Assertion_Tags : uint32_t { PHDC_ASSERTION_FIRST = 0, PHDC_ASSERTION_LAST = 89 };

inline constexpr uint32_t kPhdcAssertionRows = 90;

extern KX_EXPORT const _USB_assertTypes PHDCAssertionNumbers_A[kPhdcAssertionRows];
extern KX_EXPORT const char* const PHDCAssertionDescriptionStrings[kPhdcAssertionRows];
