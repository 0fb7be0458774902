// Words for RETURN_CODE values: a short text for a log line or a message and a
// longer explanation for the codes met most often during enumeration and
// set-up. The returned texts are constants of static lifetime; never free them.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

class KXLogger;

// The short text of the code; unknown codes give "<Unrecognized warning>"
// (bit 30), "<Unrecognized failure>" (bit 28 or bit 31), else the default text
// (or "Success" when it is null).
KX_EXPORT const char* TsStatusText(RETURN_CODE code, const char* defaultText);

// The detail text of the code; codes without one fall back to TsStatusText
// with the same default text. Callers pass "<unknown status>".
KX_EXPORT const char* GetStatusDetail(RETURN_CODE code, const char* defaultText);

// Writes "<detail>." to the logger as one line of the given status at that
// status's default verbosity, then refreshes the output window. Always true.
KX_EXPORT bool PrintErrorDetail(KXLogger& logger, RETURN_CODE code, TEST_STATUS status);
