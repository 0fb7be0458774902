/*
 * Turns printf-style messages and catalogue tags into log output. The line methods format into one
 * buffer per thread and pass the text to the virtual Write or WriteAt, which the two logs here
 * forward to a logger, dropping the line when there is none.
 */
#include "checkkit/check_log.h"

#include <cstdio>
#include <vector>

#include <benchcore/Logger.h>
#include <desckit/assertions.h>

namespace checkkit {
namespace {

// The calling thread's scratch text: reused for every line, grown when a
// line does not fit.
const char* FormatScratch(const char* format, va_list args) {
  // The returned text lasts only until the same thread formats its next line, so whoever keeps it
  // must copy it.
  thread_local std::vector<char> scratch(512);
  va_list again;
  // The first vsnprintf uses up args, so the second pass after growing needs its own copy.
  va_copy(again, args);
  const int needed = std::vsnprintf(scratch.data(), scratch.size(), format, args);
  // The count leaves out the terminator: 511 characters fit in 512 bytes, 512 do not.
  if (needed >= 0 && static_cast<size_t>(needed) >= scratch.size()) {
    scratch.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(scratch.data(), scratch.size(), format, again);
  }
  va_end(again);
  // After a formatting error the buffer has no dependable content, so the line becomes empty text.
  if (needed < 0) scratch[0] = '\0';
  return scratch.data();
}

}  // namespace

CheckLog::~CheckLog() = default;

void CheckLog::LineV(TEST_STATUS status, const char* format, va_list args) {
  Write(status, FormatScratch(format, args));
}

// A macro because va_start must run in the variadic function itself, whose last named parameter
// has to be called format.
#define KX_CHECKKIT_LINE(status)   \
  va_list args;                 \
  va_start(args, format);       \
  LineV(status, format, args);  \
  va_end(args)

void CheckLog::Info(const char* format, ...) { KX_CHECKKIT_LINE(TEST_STATUS_INFO); }
void CheckLog::Warning(const char* format, ...) { KX_CHECKKIT_LINE(TEST_STATUS_WARNING); }
void CheckLog::Error(const char* format, ...) { KX_CHECKKIT_LINE(TEST_STATUS_ERROR); }
void CheckLog::AbortLine(const char* format, ...) { KX_CHECKKIT_LINE(TEST_STATUS_ABORT); }
void CheckLog::Line(TEST_STATUS status, const char* format, ...) { KX_CHECKKIT_LINE(status); }

#undef KX_CHECKKIT_LINE

void CheckLog::InfoAt(eKXLogVerbosity verbosity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Goes straight to WriteAt, since Write would replace the caller's verbosity with the status's
  // default.
  WriteAt(TEST_STATUS_INFO, verbosity, FormatScratch(format, args));
  va_end(args);
}

void LoggerCheckLog::Write(TEST_STATUS status, const char* text) {
  WriteAt(status, KXLogger::GetDefaultLogVerbosity(status), text);
}

void LoggerCheckLog::WriteAt(TEST_STATUS status, eKXLogVerbosity verbosity, const char* text) {
  if (m_logger == nullptr) return;
  m_logger->DoWrite(status, verbosity, nullptr, text);
}

void LoggerCheckLog::AssertUsb3(TEST_STATUS status, uint32_t tag) {
  if (m_logger == nullptr) return;
  ::LogAssert(*m_logger, status, tag, USB3AssertionNumbers_A, USB3AssertionDescriptionStrings, true);
}

void LoggerCheckLog::AssertUsb2(uint32_t tag) {
  if (m_logger == nullptr) return;
  ::LogAssert(*m_logger, TEST_STATUS_FAIL, tag, AssertionNumbers_A, AssertionDescriptionStrings, true);
}

}  // namespace checkkit

#include "checkkit/helper_check_log.h"

namespace checkkit {

void HelperCheckLog::Write(TEST_STATUS status, const char* text) {
  WriteAt(status, KXLogger::GetDefaultLogVerbosity(status), text);
}

void HelperCheckLog::WriteAt(TEST_STATUS status, eKXLogVerbosity verbosity, const char* text) {
  // Only written when a logger is there; the checks go on either way.
  if (KXLogger* logger = m_helper.GetLogger()) logger->DoWrite(status, verbosity, nullptr, text);
}

void HelperCheckLog::AssertUsb3(TEST_STATUS status, uint32_t tag) {
  // Only the exact fail word takes the helper's own call, which carries no status. Fail combined
  // with another bit goes to the logger with its full status.
  if (status == TEST_STATUS_FAIL) {
    m_helper.LogAssertUSB3(static_cast<USB3_Assertion_Tags>(tag));
  } else if (KXLogger* logger = m_helper.GetLogger()) {
    ::LogAssert(*logger, status, tag, USB3AssertionNumbers_A, USB3AssertionDescriptionStrings, true);
  }
}

void HelperCheckLog::AssertUsb2(uint32_t tag) { m_helper.LogAssert(static_cast<USBKX_Assertion_Tags>(tag)); }

}  // namespace checkkit
