// Descriptor logging and the machine-wide custom configuration descriptor
// switches.
#pragma once

#include <platform/export.h>

class CDescriptorRange;
class CUsbHelper;
class KXLogger;
struct tagKX_IOPTRS;

// The context's logger, else the application's (may be null).
KX_EXPORT KXLogger* GetLogger(tagKX_IOPTRS* context);

// Writes "\n// <title>:" (nothing for an empty title), a line feed and the
// code-form hex dump of the range as one information line, to the helper's
// logger or else the application's; nothing without either.
KX_EXPORT void KXHelper_LogDescriptor(CUsbHelper& helper, const CDescriptorRange& range, const char* title);

// "UseCustomDescriptor" under the product key is set and not 0.
KX_EXPORT bool UseCustomConfigDescriptor();
// "CustomDescriptorBinary" is set and not 0, consulted only while
// UseCustomConfigDescriptor() is true.
KX_EXPORT bool IsBinaryCustomConfigDescriptorFile();
