/*
 * Turns printf-style calls into finished text and hands it to a logger. Each variadic method of
 * PdLog collects its arguments through one macro and passes them to LineV, which formats the text
 * and calls Write. The two kinds of log differ in where Write finds its logger: one holds a
 * pointer, the other asks its helper on every line. Both drop the line when there is no logger.
 */
#include "plugtests/pd_log.h"

#include <benchcore/Logger.h>
#include <cstdio>
#include <string>
#include <desckit/assertions.h>

#include "plugtests/assertions.h"
#include "plugtests/pd_helper.h"

namespace plug {

PdLog::~PdLog() = default;

void PdLog::LineV(TEST_STATUS status, const CFormatInfo* style, const char* format, va_list args) {
  va_list again;
  // The measuring pass uses up args, so the second pass needs its own copy, made before the first.
  va_copy(again, args);
  const int needed = std::vsnprintf(nullptr, 0, format, args);
  // For "PD" the first pass returns 2, and the extra byte in the second covers the terminator. A
  // formatting error gives an empty line.
  std::string text(needed > 0 ? static_cast<size_t>(needed) : 0u, '\0');
  if (needed > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  Write(status, style, text.c_str());
}

// Relies on the last named parameter being called format.
#define KX_PD_LINE(status, style) \
  va_list args;                   \
  va_start(args, format);         \
  LineV(status, style, format, args); \
  va_end(args)

void PdLog::Info(const char* format, ...) { KX_PD_LINE(TEST_STATUS_INFO, nullptr); }
void PdLog::Warning(const char* format, ...) { KX_PD_LINE(TEST_STATUS_WARNING, nullptr); }
void PdLog::Error(const char* format, ...) { KX_PD_LINE(TEST_STATUS_ERROR, nullptr); }
void PdLog::Fail(const char* format, ...) { KX_PD_LINE(TEST_STATUS_FAIL, nullptr); }
void PdLog::Abort(const char* format, ...) { KX_PD_LINE(TEST_STATUS_ABORT, nullptr); }
void PdLog::Line(TEST_STATUS status, const char* format, ...) { KX_PD_LINE(status, nullptr); }
void PdLog::Styled(TEST_STATUS status, const CFormatInfo* style, const char* format, ...) {
  KX_PD_LINE(status, style);
}

#undef KX_PD_LINE

void LoggerPdLog::Write(TEST_STATUS status, const CFormatInfo* style, const char* text) {
  if (m_logger == nullptr) return;
  m_logger->DoWrite(status, KXLogger::GetDefaultLogVerbosity(status), style, text);
}

void LoggerPdLog::Assert(uint32_t row) {
  if (m_logger == nullptr || row >= kPdAssertionRows) return;
  ::LogAssert(*m_logger, TEST_STATUS_FAIL, row, PDAssertionNumbers_A, PDAssertionDescriptionStrings, true);
}

// The message is passed as an argument, so a percent sign in it is not taken for a conversion.
void LoggerPdLog::Exception(const std::exception& e) { Abort("%s", e.what()); }

void HelperPdLog::Write(TEST_STATUS status, const CFormatInfo* style, const char* text) {
  KXLogger* logger = m_helper.Log();
  if (logger == nullptr) return;
  logger->DoWrite(status, KXLogger::GetDefaultLogVerbosity(status), style, text);
}

void HelperPdLog::Assert(uint32_t row) { m_helper.LogAssertPD(row); }

void HelperPdLog::Exception(const std::exception& e) {
  m_helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
}

}  // namespace plug
