// How the module reports: formatted lines at a TEST_STATUS level (written at
// the verbosity the logger gives that level), numbered xHCI assertions, and
// the failure helpers that log and then abandon the test body by throwing
// CXHCITestException. A helper that finds its logger itself (through a helper
// object or the current suite) writes nothing and returns 2 without one.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>
#include <string>

class CXHCITestException;
class KXHelper;
class KXLogger;

// Levels of the module's lines.
inline constexpr TEST_STATUS kLevelFail = 0x80000000u;
inline constexpr TEST_STATUS kLevelAbort = 0x40000000u;
inline constexpr TEST_STATUS kLevelError = 0x20000000u;
inline constexpr TEST_STATUS kLevelWarning = 0x08000000u;
inline constexpr TEST_STATUS kLevelInfo = 0x04000000u;
// What a helper returns when it found no logger to write to.
inline constexpr TEST_STATUS kNothingLogged = 2;

// One formatted line through `logger`.
[[gnu::format(printf, 3, 4)]] KX_EXPORT TEST_STATUS LogFormatted(KXLogger* logger, TEST_STATUS level,
                                                                 const char* format, ...);
// The current suite's logger, or null without a suite or logger.
KX_EXPORT KXLogger* SuiteLogger();
[[gnu::format(printf, 2, 3)]] KX_EXPORT TEST_STATUS LogSuiteFormatted(TEST_STATUS level, const char* format, ...);

// Plain lines, each text read as a format without arguments: a literal
// percent sign is written "%%". LogText goes through the helper's logger,
// LogSuiteText through the current suite's.
KX_EXPORT TEST_STATUS LogText(const KXHelper* helper, TEST_STATUS level, const char* text);
KX_EXPORT TEST_STATUS LogSuiteText(TEST_STATUS level, const char* text);
KX_EXPORT TEST_STATUS LogInfoText(const char* text);
// "<text>\n" at fail through the helper's logger.
KX_EXPORT TEST_STATUS LogFailMessage(const KXHelper* helper, const char* text);

// Fixed messages through the current suite's logger.
KX_EXPORT TEST_STATUS LogPortStatus(uint32_t port, uint32_t portsc);
KX_EXPORT TEST_STATUS LogProcessingPciCaps();
KX_EXPORT TEST_STATUS LogMsiXCapFound(uint16_t tableSize, uint16_t tableSizeDecimal, uint16_t multipleInterrupters);
KX_EXPORT TEST_STATUS LogWriteBufferFailed();
KX_EXPORT TEST_STATUS LogDisplayInfoFailed(int32_t code);
KX_EXPORT TEST_STATUS LogDisplayInfoFailedStatus(int32_t code);

// Throws CXHCITestException with the status.
[[noreturn]] KX_EXPORT void ThrowTestFailure(TEST_STATUS status = kLevelFail);
// The status of a failure caught where a test goes on or ends: what the
// failure had to say was logged before the throw.
KX_EXPORT TEST_STATUS StatusOfCaughtFailure(const KXHelper* helper, const CXHCITestException& failure);
// The text the runner logs for a failure that left a test body: "0x%08X %s
// %d\n" of its status word, message and number when its number is not 0,
// else empty (the line then carries only the status).
KX_EXPORT std::string CaughtFailureText(const CXHCITestException& failure);

// The failure helpers: when the condition is false they log (the text, else
// "Failed assertion"; the assertion by its id) at fail and throw fail.
KX_EXPORT void FailUnless(bool condition, const char* text = nullptr);
KX_EXPORT void FailUnlessAssert(bool condition, uint32_t assertionId, const char* text = nullptr);
// The second id is logged unless it is 0.
KX_EXPORT void FailUnlessAsserts(bool condition, uint32_t firstId, uint32_t secondId);
// Throws fail without logging.
KX_EXPORT void ThrowUnless(bool condition);

// Whether a status lets a test go on: exactly the warning value, or the
// success or information bit without the abort and fail bits.
KX_EXPORT bool IsTestStatusSuccess(TEST_STATUS status);

// 0 when the flag is false; otherwise logs "Too many underruns were
// generated" at error, assertion 251 at fail, and gives 0x80000000.
KX_EXPORT TEST_STATUS ReportTooManyUnderruns(const KXHelper* helper, bool tooMany);

// "Skipping this test iteration because this speed not available on xHC
// implementation." at information level, for a test that skips a speed the
// controller lacks; the logger's status, 2 without one.
KX_EXTERN_C TEST_STATUS LogSpeedNotAvailableSkip();
