/*
 * Writes log lines and ends failed checks with a CXHCITestException. Formatted lines go through
 * LogFormattedList and plain text through WritePlain; both return kNothingLogged when there is no
 * logger. The suite variants look up the current suite at each call, the others use the helper or
 * logger they are given. The checks log what they have to say before they throw, since nothing
 * after the throw runs.
 */
#include "hostctl/logging.h"

#include "hostctl/exception.h"
#include "hostctl/suite.h"

#include <benchcore/Helper.h>
#include <benchcore/Logger.h>
#include <corekit/formatting.h>

#include <cstdarg>
#include <string>

namespace {

constexpr uint32_t kUnderrunAssertion = 251;

// The text goes out as it stands, not as a format; a null text becomes an empty one.
TEST_STATUS WritePlain(KXLogger* logger, TEST_STATUS level, const char* text) {
  if (logger == nullptr) return kNothingLogged;
  return logger->DoWrite(level, KXLogger::GetDefaultLogVerbosity(level), nullptr, text ? text : "");
}

KXLogger* HelperLogger(const KXHelper* helper) { return helper ? helper->GetLogger() : nullptr; }

// Shared by both variadic front ends, which must start the list before the call and end it
// afterwards.
TEST_STATUS LogFormattedList(KXLogger* logger, TEST_STATUS level, const char* format, va_list args) {
  if (logger == nullptr) return kNothingLogged;
  return KXLogger::LogFormattedV(logger, level, format ? format : "", args);
}

}  // namespace

TEST_STATUS LogFormatted(KXLogger* logger, TEST_STATUS level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const TEST_STATUS result = LogFormattedList(logger, level, format, args);
  va_end(args);
  return result;
}

// Null when no suite is current, which turns the suite log calls into no-ops returning
// kNothingLogged.
KXLogger* SuiteLogger() {
  const CXHCITestSuite* suite = CurrentSuite();
  return suite ? suite->GetLogger() : nullptr;
}

TEST_STATUS LogSuiteFormatted(TEST_STATUS level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const TEST_STATUS result = LogFormattedList(SuiteLogger(), level, format, args);
  va_end(args);
  return result;
}

// A text read as a format without arguments: "%%" is one percent sign; any
// other percent sequence has no argument to take and stays as it is written.
static std::string FormatWithoutArguments(const char* text) {
  std::string line;
  for (const char* c = text ? text : ""; *c != '\0'; ++c) {
    line += *c;
    // Skips the second sign of a pair, so "50%% of %d" becomes "50% of %d" and "%%%d" becomes
    // "%%d". Looking one character ahead reads the terminator at the furthest.
    if (c[0] == '%' && c[1] == '%') ++c;
  }
  return line;
}

TEST_STATUS LogText(const KXHelper* helper, TEST_STATUS level, const char* text) {
  return WritePlain(HelperLogger(helper), level, FormatWithoutArguments(text).c_str());
}

TEST_STATUS LogSuiteText(TEST_STATUS level, const char* text) {
  return WritePlain(SuiteLogger(), level, FormatWithoutArguments(text).c_str());
}

TEST_STATUS LogInfoText(const char* text) { return LogSuiteText(kLevelInfo, text); }

// The text is an argument, not the format, so percent signs in it are kept, "%%" included, unlike
// in LogText.
TEST_STATUS LogFailMessage(const KXHelper* helper, const char* text) {
  return LogFormatted(HelperLogger(helper), kLevelFail, "%s\n", text ? text : "");
}

TEST_STATUS LogPortStatus(uint32_t port, uint32_t portsc) {
  return LogSuiteFormatted(kLevelInfo, "Port#%d PORTSC=%08x", static_cast<int>(port), portsc);
}

TEST_STATUS LogProcessingPciCaps() { return LogSuiteText(kLevelInfo, "Processing PCI Caps:\n"); }

TEST_STATUS LogMsiXCapFound(uint16_t tableSize, uint16_t tableSizeDecimal, uint16_t multipleInterrupters) {
  return LogSuiteFormatted(kLevelInfo, "MSI-X Cap found:  TableSize=0x%x (%d)  MultipleInterrupters=%d\n", tableSize,
                           tableSizeDecimal, multipleInterrupters);
}

TEST_STATUS LogWriteBufferFailed() { return LogSuiteText(kLevelError, "CXHCITestSuite::WriteBuffer failed.\n"); }

// The cast lets a negative code print as its bit pattern: -1 appears as 0xFFFFFFFF.
TEST_STATUS LogDisplayInfoFailed(int32_t code) {
  return LogSuiteFormatted(kLevelError, "CTUUserInput::DisplayInfoToUser failed. (RETURN_CODE = 0x%08X)\n",
                           static_cast<uint32_t>(code));
}

TEST_STATUS LogDisplayInfoFailedStatus(int32_t code) {
  return LogSuiteFormatted(kLevelError, "CTUUserInput::DisplayInfoToUser failed. (TS_STAUTS = 0x%08X)\n",
                           static_cast<uint32_t>(code));
}

void ThrowTestFailure(TEST_STATUS status) { throw CXHCITestException(status); }

TEST_STATUS StatusOfCaughtFailure(const KXHelper* /*helper*/, const CXHCITestException& failure) {
  return failure.Status();
}

// A failure with number 0 has no text to show and gives an empty string.
std::string CaughtFailureText(const CXHCITestException& failure) {
  if (failure.Number() == 0) return {};
  return std::string(CFormattedString().Format("0x%08X %s %d\n", failure.Status(), failure.Message().c_str(),
                                               static_cast<int>(failure.Number())));
}

// Returns only when the condition holds, so code after the call may rely on it.
void FailUnless(bool condition, const char* text) {
  if (condition) return;
  LogFailMessage(CurrentSuite(), text ? text : "Failed assertion");
  ThrowTestFailure();
}

// The text is optional and the assertion needs a current suite, but the throw happens with or
// without them.
void FailUnlessAssert(bool condition, uint32_t assertionId, const char* text) {
  if (condition) return;
  CXHCITestSuite* suite = CurrentSuite();
  if (text != nullptr) LogFailMessage(suite, text);
  if (suite != nullptr) suite->LogAssertXHCI(kLevelFail, assertionId);
  ThrowTestFailure();
}

// A secondId of 0 means there is only one assertion to log.
void FailUnlessAsserts(bool condition, uint32_t firstId, uint32_t secondId) {
  if (condition) return;
  if (CXHCITestSuite* suite = CurrentSuite()) {
    suite->LogAssertXHCI(kLevelFail, firstId);
    if (secondId != 0) suite->LogAssertXHCI(kLevelFail, secondId);
  }
  ThrowTestFailure();
}

void ThrowUnless(bool condition) {
  if (!condition) ThrowTestFailure();
}

// A bare warning passes. Any other status needs a success or info bit and neither abort nor fail,
// so one failed part spoils a status merged with |=.
bool IsTestStatusSuccess(TEST_STATUS status) {
  if (status == kLevelWarning) return true;
  const bool goesOn = (status & (TEST_STATUS_SUCCESS | kLevelInfo)) != 0;
  const bool stopped = (status & (kLevelAbort | kLevelFail)) != 0;
  return goesOn && !stopped;
}

// Reports without throwing, so the caller must use the result. The 0 adds nothing when merged into
// a status, but has no success bit of its own. The text goes to the helper's logger, the assertion
// to the current suite.
TEST_STATUS ReportTooManyUnderruns(const KXHelper* helper, bool tooMany) {
  if (!tooMany) return 0;
  LogText(helper, kLevelError, "Too many underruns were generated");
  if (CXHCITestSuite* suite = CurrentSuite()) suite->LogAssertXHCI(kLevelFail, kUnderrunAssertion);
  return kLevelFail;
}
