// The logger's write path, its switches and the logging convention.
#include <benchcore/Logger.h>

#include <benchcore/AppState.h>
#include <benchcore/TestLog.h>
#include <benchcore/TestSuiteLog.h>
#include <benchcore/UserInput.h>

#include "support/Trace.h"

#include <platform/utf.h>

#include <cctype>
#include <cstring>
#include <string>

using kx::benchcore::LoggerTrace;
using kx::benchcore::TraceLogger;

// A test is active from construction on, so lines logged before the first StartTest are already
// handled as part of one.
KXLogger::KXLogger() { InitTest(); }

KXLogger::~KXLogger() {
  if (CTestSuiteLog* suite = CAppState::TestSuiteLog()) suite->TestSuitePhase(TEST_SUITE_PHASE_NONE);
}

RETURN_CODE KXLogger::Clear() { return 0; }

// Each thread formats into a buffer of its own, so LogFormattedV can run on several threads
// without one overwriting another's text.
CSimpleBuffer& KXLogger::GetSimpleBuffer() {
  thread_local CSimpleBuffer buffer;
  return buffer;
}

// Matches single severities only. A combination such as TEST_STATUS_WARNING | TEST_STATUS_FAIL
// fits no case and gets the normal verbosity.
eKXLogVerbosity KXLogger::GetDefaultLogVerbosity(TEST_STATUS status) {
  switch (status) {
    case TEST_STATUS_WARNING:
      return KX_VERBOSITY_LOW;
    case TEST_STATUS_ERROR:
    case TEST_STATUS_ABORT:
    case TEST_STATUS_FAIL:
      return KX_VERBOSITY_MINIMAL;
    default:
      return KX_VERBOSITY_NORMAL;
  }
}

TEST_STATUS KXLogger::LogFormatted(KXLogger* logger, TEST_STATUS status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const TEST_STATUS result = LogFormattedV(logger, status, format, args);
  va_end(args);
  return result;
}

TEST_STATUS KXLogger::LogFormattedV(KXLogger* logger, TEST_STATUS status, const char* format, va_list args) {
  // Logging through a null logger is allowed and does nothing.
  if (logger == nullptr) return 0;
  CSimpleBuffer& buffer = GetSimpleBuffer();
  const char* text = corekit_detail::VFormatInto(buffer, ' ', 0, format, args).text;
  return logger->DoWrite(status, GetDefaultLogVerbosity(status), nullptr, text);
}

RETURN_CODE KXLogger::EnableLogging() {
  m_LoggingEnabled = true;
  return 0;
}

RETURN_CODE KXLogger::DisableLogging() {
  m_LoggingEnabled = false;
  return 0;
}

RETURN_CODE KXLogger::EnableLogOnlyFailures() {
  m_LogOnlyFailures = true;
  return 0;
}

RETURN_CODE KXLogger::DisableLogOnlyFailures() {
  m_LogOnlyFailures = false;
  return 0;
}

// A null input is refused and leaves the earlier setting as it was. The pointer is stored and used
// by DoWrite at each later failure, so the object must live as long as breaking is enabled.
RETURN_CODE KXLogger::EnableBreakOnLogFailure(CUserInput* input) {
  if (input == nullptr) return KX_RC_FAILURE;
  m_pBreakInput = input;
  m_BreakOnLogFailure = true;
  return 0;
}

RETURN_CODE KXLogger::DisableBreakOnLogFailure() {
  m_BreakOnLogFailure = false;
  return 0;
}

TEST_STATUS KXLogger::StartTest(const CSafeString& name, unsigned int milliseconds) {
  return StartTest(name.c_str(), milliseconds);
}

TEST_STATUS KXLogger::StopTest(TEST_STATUS status) { return CompleteTest(status); }

// Stops with the status gathered from the lines logged so far. CompleteTest merges it into
// m_TestStatus again, which changes nothing.
TEST_STATUS KXLogger::StopTest() { return StopTest(m_TestStatus); }

// Held-back lines are written together when a failed test stops; each keeps
// a line end of its own so that they do not run into one another.
void KXLogger::HoldBack(const char* text) {
  m_PendingText += text;
  // The empty check protects back(). "bad" is stored as "bad\n", while "bad\r\n" is stored
  // unchanged.
  if (m_PendingText.empty() || (m_PendingText.back() != '\n' && m_PendingText.back() != '\r')) {
    m_PendingText += '\n';
  }
}

// Null, "" and " \r\n" all count as blank, but only for a failure or an abort; an empty line of
// another severity is still written.
bool KXLogger::IsBlankFailureLine(TEST_STATUS severity, const char* text) {
  if (severity != TEST_STATUS_FAIL && severity != TEST_STATUS_ABORT) return false;
  for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
    // The cast matters: isspace has undefined behaviour for negative values, which bytes of
    // non-ASCII text can be where char is signed.
    if (std::isspace(static_cast<unsigned char>(*c)) == 0) return false;
  }
  return true;
}

TEST_STATUS KXLogger::DoWrite(TEST_STATUS status, eKXLogVerbosity verbosity, const CFormatInfo* format,
                              const char* text) {
  // The line's status joins the test's, without the error and not-logged
  // bits, even when the line is dropped below.
  m_TestStatus = (m_TestStatus | status) & ~(TEST_STATUS_ERROR | TEST_STATUS_NOT_LOGGED);
  // With logging off the line is neither counted nor written, and 0 is returned; its status bits
  // have already been kept.
  if (!m_LoggingEnabled) return 0;
  if (text == nullptr) text = "";
  TraceLogger(LoggerTrace::Line, text);
  // A line above the current verbosity level returns before IncrementTestLog. A failure dropped
  // here is therefore in m_TestStatus but not in the counters, which is why UpdateTestStatus
  // compares the two.
  if (static_cast<uint8_t>(CAppState::KXLogVerbosityLevel()) < static_cast<uint8_t>(verbosity)) {
    return TEST_STATUS_NOT_LOGGED;
  }

  // Reduces the combined bits to the one severity that the counter, the prompt and the output
  // below work with.
  const TEST_STATUS severity = ConvertStatusForLog(this, status);
  IncrementTestLog(severity);
  if (m_TestActive) {
    // Only failures prompt the user; an abort passes through without stopping.
    if (severity == TEST_STATUS_FAIL && m_BreakOnLogFailure && m_pBreakInput != nullptr) {
      const std::string message = std::string("Test Failure:  ") + text;
      m_pBreakInput->DisplayInfoToUser(message.c_str(), 0xFFFFFFFFu, true, nullptr, static_cast<const char*>(nullptr),
                                       nullptr);
    }
    // Held lines are already counted, and DoStopTest uses those counts to decide whether the
    // collected text is written or thrown away.
    if (m_LogOnlyFailures) {
      HoldBack(text);
      return severity;
    }
  }
  // A failure line with nothing to read counts like any other, but is kept
  // out of the window and the report: a bare FAIL there would tell nobody
  // what failed, and the test's closing lines name it.
  if (IsBlankFailureLine(severity, text)) return severity;

  // The diagnostic format is only a default; a format given by the caller wins.
  if (verbosity == KX_VERBOSITY_DIAGNOSTIC && format == nullptr) {
    const CFormatInfo diagnostic = DefaultDiagnosticFormat();
    InternalWrite(severity, text, &diagnostic);
  } else {
    InternalWrite(severity, text, format);
  }
  return severity;
}

TEST_STATUS KXLogger::DoWrite(TEST_STATUS status, eKXLogVerbosity verbosity, const CFormatInfo* format,
                              const char16_t* text) {
  // Null becomes an empty text. The converted string has to stay alive until the call below
  // returns, since only its pointer is passed on.
  const std::string narrow =
      kx::platform::Utf16ToUtf8(text != nullptr ? std::u16string_view(text) : std::u16string_view());
  return DoWrite(status, verbosity, format, narrow.c_str());
}

CSafeString KXLogger::MakeStartTimeString() { return MakeTimeString("%b %d, %Y - %H:%M:%S", m_StartTime); }

CSafeString KXLogger::MakeStopTimeString() { return MakeTimeString("%b %d, %Y - %H:%M:%S", m_StopTime); }

// ---- KXLoggerConsoleRaw ----

KXLoggerConsoleRaw::KXLoggerConsoleRaw(const char* path) {
  // Here stdout serves as a mark for "no path": the write methods test for it and report success
  // without writing.
  if (path == nullptr) {
    m_File = stdout;
    m_LogName = "stdout";
    m_HasLogName = true;
    return;
  }
  // Appends to an existing file. If opening fails, m_File stays null, no name is recorded, and
  // later writes return KX_RC_LOG_NOT_OPEN.
  m_File = std::fopen(path, "a+");
  if (m_File != nullptr) {
    m_LogName = path;
    m_HasLogName = true;
  }
}

KXLoggerConsoleRaw::~KXLoggerConsoleRaw() {
  // The standard stream belongs to the program, so only a file opened by this class is closed.
  if (m_File != nullptr && m_File != stdout) std::fclose(m_File);
}

std::string KXLoggerConsoleRaw::GetLogName() const { return m_HasLogName ? m_LogName : std::string(); }

RETURN_CODE KXLoggerConsoleRaw::Clear() {
  if (m_File == nullptr) return KX_RC_LOG_NOT_OPEN;
  if (m_File == stdout) return 0;
  // Reopening with "w" empties the file. If that fails, m_File is null and the name is forgotten,
  // so later calls report a closed log and the destructor has nothing to close.
  std::fclose(m_File);
  m_File = std::fopen(m_LogName.c_str(), "w");
  if (m_File == nullptr) {
    m_LogName.clear();
    m_HasLogName = false;
    return KX_RC_CANNOT_OPEN_LOG;
  }
  return 0;
}

RETURN_CODE KXLoggerConsoleRaw::WriteLine(const char* line, size_t length) {
  if (m_File == stdout) return 0;  // without a path nothing is written
  if (m_File == nullptr) return KX_RC_LOG_NOT_OPEN;
  // Flushing after each line hands it to the system at once, so lines are not lost in the stdio
  // buffer if the program dies. A short write and a failed flush give the same error.
  if (std::fwrite(line, 1, length, m_File) != length || std::fflush(m_File) != 0) return KX_RC_LOG_WRITE_ERROR;
  return 0;
}

RETURN_CODE KXLoggerConsoleRaw::InternalWrite(TEST_STATUS, const char* text, const CFormatInfo*) {
  if (m_File == stdout) return 0;
  if (m_File == nullptr) return KX_RC_LOG_NOT_OPEN;
  m_LineBuffer.assign(text != nullptr ? text : "");
  m_LineBuffer += '\n';
  return WriteLine(m_LineBuffer.data(), m_LineBuffer.size());
}

// ---- KXLoggerConsole ----

KXLoggerConsole::KXLoggerConsole(const char* path) : KXLoggerConsoleRaw(path), m_Console(stderr) {}

// The summary must be written here: once the base destructor runs, this class's InternalWrite is
// no longer reachable and the file is being closed.
KXLoggerConsole::~KXLoggerConsole() {
  try {
    DumpSummaryCounts();
  } catch (...) {
    // The summary is best effort once the suite is closing.
  }
}

// DoStopTest calls Clear after each test. Doing nothing here keeps the log file, which the base
// version would empty.
RETURN_CODE KXLoggerConsole::Clear() { return 0; }

// The tags are padded to eight characters so that the texts line up. A status that is not a single
// severity gets no tag.
const char* KXLoggerConsole::SeverityTag(TEST_STATUS status) {
  switch (status) {
    case TEST_STATUS_INFO:
      return "INFO    ";
    case TEST_STATUS_WARNING:
      return "WARNING ";
    case TEST_STATUS_ERROR:
      return "ERROR   ";
    case TEST_STATUS_ABORT:
      return "ABORT   ";
    case TEST_STATUS_FAIL:
      return "FAIL    ";
    default:
      return "";
  }
}

RETURN_CODE KXLoggerConsole::InternalWrite(TEST_STATUS status, const char* text, const CFormatInfo*) {
  if (m_Console == nullptr) return KX_RC_LOG_NOT_OPEN;
  m_LineBuffer.assign(SeverityTag(status));
  m_LineBuffer.append(text != nullptr ? text : "");
  const bool standardStream = m_Console == stdout || m_Console == stderr;
  // The file copy always needs a line end, the console only when it is a standard stream. The
  // newline is therefore added either before the console write or after it, and exactly once in
  // both cases.
  if (standardStream) m_LineBuffer += '\n';
  // One write for the whole line, so that lines of other writers never split it.
  std::fwrite(m_LineBuffer.data(), 1, m_LineBuffer.size(), m_Console);
  if (!standardStream) m_LineBuffer += '\n';
  // The result of the file write is not passed on, so a failing file does not turn a console line
  // into an error.
  WriteLine(m_LineBuffer.data(), m_LineBuffer.size());
  return 0;
}

// ---- KXLoggerGUI and CDummyTULog: see GuiLogger.cpp ----
