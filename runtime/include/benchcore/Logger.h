// The logger: the one channel through which every test and service reports
// what it does. Each line carries a TEST_STATUS (its severity), a verbosity
// and optionally a text format. The logger merges each line's status into the
// running test's status, counts the line into the current report entry, drops
// lines above the configured verbosity, can hold lines back until a test
// turns out to fail, can stop for the operator on every failure, and hands
// the line to its variant:
//   KXLoggerConsole     severity tag + line on stderr and in a log file
//   KXLoggerConsoleRaw  lines unchanged into a log file
//   KXLoggerGUI         formatted runs into the output buffer, lines into the report
//   CDummyTULog         counts and folds, writes nothing
//
// Write a line with KXLogger::LogFormatted(logger, status, format, ...); it
// formats into the calling thread's buffer and writes at the status's default
// verbosity. Text from outside (a device, an operator, a file) goes in as an
// argument ("%s"), never as the format.
#pragma once

#include <benchcore/TestStatus.h>
#include <benchcore/TextFormat.h>
#include <corekit/formatting.h>
#include <corekit/safe_string.h>
#include <corekit/simple_buffer.h>
#include <corekit/time_strings.h>
#include <platform/export.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

class CUserInput;
class CTestLog;
class COutputBuffer;

class KX_EXPORT KXLogger {
 public:
  // Starts a first test (InitTest): a logger is made while the suite report
  // has a current entry.
  KXLogger();
  virtual ~KXLogger();
  KXLogger(const KXLogger&) = delete;
  KXLogger& operator=(const KXLogger&) = delete;

  virtual RETURN_CODE Clear();
  // Writes the test header and start time, then waits `milliseconds`.
  virtual TEST_STATUS StartTest(const char* name, unsigned int milliseconds);
  virtual TEST_STATUS StopTest(TEST_STATUS status);
  // Ends the test: closing diagnostics, stop lines, the entry's status.
  // Returns 1 (passed) or 0x80000000 for a test, 1 or 0x40000000 for an action.
  virtual TEST_STATUS CompleteTest(TEST_STATUS status);

  TEST_STATUS StartTest(const CSafeString& name, unsigned int milliseconds);
  TEST_STATUS StopTest();

  // Writes one line; returns the severity it was written with (or 0 when
  // logging is disabled, 2 when the verbosity dropped it). A failure or
  // abort line without a visible character is neither written nor counted
  // (its status still joins the test's): a report's failure line always says
  // something, and a test failed without one gets the closing line that
  // names it.
  TEST_STATUS DoWrite(TEST_STATUS status, eKXLogVerbosity verbosity, const CFormatInfo* format, const char* text);
  TEST_STATUS DoWrite(TEST_STATUS status, eKXLogVerbosity verbosity, const CFormatInfo* format,
                      const char16_t* text);

  // printf-style logging at the status's default verbosity. A null logger
  // writes nothing and returns 0.
  [[gnu::format(printf, 3, 4)]] static TEST_STATUS LogFormatted(KXLogger* logger, TEST_STATUS status,
                                                                const char* format, ...);
  static TEST_STATUS LogFormattedV(KXLogger* logger, TEST_STATUS status, const char* format, va_list args);
  // The same with a format held in a view (std::string, sv_wrapper, ...).
  template <KxFormatView Format, class... Args>
  static TEST_STATUS LogFormatted(KXLogger* logger, TEST_STATUS status, const Format& format,
                                  const Args&... args) {
    if (logger == nullptr) return 0;
    const char* text = FormatIndented(GetSimpleBuffer(), ' ', 0, format, args...);
    return logger->DoWrite(status, GetDefaultLogVerbosity(status), nullptr, text);
  }

  // The calling thread's formatting buffer.
  static CSimpleBuffer& GetSimpleBuffer();
  // 3 for info, 2 for warning, 1 for error, abort and fail (exact values);
  // 3 for anything else.
  static eKXLogVerbosity GetDefaultLogVerbosity(TEST_STATUS status);
  // A line of severity fail or abort whose text has nothing but white space.
  static bool IsBlankFailureLine(TEST_STATUS severity, const char* text);

  RETURN_CODE EnableLogging();
  RETURN_CODE DisableLogging();
  bool LoggingEnabled() const { return m_LoggingEnabled; }
  RETURN_CODE EnableLogOnlyFailures();
  RETURN_CODE DisableLogOnlyFailures();
  bool LogOnlyFailures() const { return m_LogOnlyFailures; }
  // Null: 0x80000000 and nothing changes.
  RETURN_CODE EnableBreakOnLogFailure(CUserInput* input);
  RETURN_CODE DisableBreakOnLogFailure();

  TEST_STATUS TestStatus() const { return m_TestStatus; }
  void ClearTestStatus() { m_TestStatus = TEST_STATUS_SUCCESS; }
  bool TestActive() const { return m_TestActive; }
  bool StartTestHasBeenCalled() const { return m_StartTestCalled; }
  bool StopTestHasBeenCalled() const { return m_StopTestCalled; }
  bool SummaryDumped() const { return m_SummaryDumped; }
  void GlobalLogExists(bool exists) { m_GlobalLogExists = exists; }
  bool GlobalLogExists() const { return m_GlobalLogExists; }
  const std::string& TestName() const { return m_TestName; }
  uint32_t TestCount() const { return m_TestCount; }

  // ---- test accounting ----
  // Prepares the current entry for a new test; the engine calls it before
  // each entry.
  void InitTest();
  // Folds a service result into the test status: negative adds fail, bit 28
  // abort, bit 30 warning. 0x90000000 adds fail and abort.
  TEST_STATUS TranslateTestStatus(RETURN_CODE rc);
  bool TestFailed() const;
  bool TestAborted() const;
  // The one severity under which a line is written and counted.
  static TEST_STATUS ConvertStatusForLog(KXLogger* logger, TEST_STATUS status);
  // The final result of an entry; throws KXRunTimeException for a status
  // with no valid element or none of fail, abort and success.
  static TEST_STATUS ConvertStatusToReturn(KXLogger* const logger, TEST_STATUS status);
  static CFormatInfo GetDefaultFormat(TEST_STATUS status, KXLogger* logger);
  static CFormatInfo GetDefaultFormat(TEST_STATUS status);
  // Writes the suite summary; 0x90000000 without an open current page.
  RETURN_CODE DumpSummaryCounts();

  // "Duration:  %u second%s" with the parts from the largest non-zero unit.
  static std::string MakeDurationText(uint32_t seconds);

  // Formats of the test lines.
  static CFormatInfo HeaderFormat();
  static CFormatInfo StopFormat(bool passed);
  static CFormatInfo SummaryFormat(bool passed);

 protected:
  virtual RETURN_CODE InternalWrite(TEST_STATUS status, const char* text, const CFormatInfo* format) = 0;
  virtual CSafeString MakeStartTimeString();
  virtual CSafeString MakeStopTimeString();

  TEST_STATUS UpdateTestStatus();
  void DoStopTest(TEST_STATUS status);
  void IncrementTestLog(TEST_STATUS status);
  TEST_STATUS SimulateLog(TEST_STATUS status, eKXLogVerbosity verbosity, const CBasicFormattedString<char>& text);
  TEST_STATUS SimulateLog(TEST_STATUS status, eKXLogVerbosity verbosity, const char* text);

 private:
  void HoldBack(const char* text);
  static void ResetDisplayFormat();
  static void Refresh();
  static CTestLog* CurrentEntry();
  static bool CurrentEntryIsActualTest();

  std::string m_PendingText;
  bool m_LogOnlyFailures = false;
  std::string m_TestName;
  uint32_t m_TestCount = 0;
  bool m_TestActive = false;
  bool m_LoggingEnabled = true;
  bool m_BreakOnLogFailure = false;
  bool m_InitTestCalled = false;
  bool m_StopTestCalled = false;
  bool m_StartTestCalled = false;
  bool m_SummaryDumped = false;
  CUserInput* m_pBreakInput = nullptr;
  bool m_GlobalLogExists = false;
  TEST_STATUS m_TestStatus = TEST_STATUS_SUCCESS;
  KxTimePoint m_StartTime{};
  KxTimePoint m_StopTime{};
};

// Lines unchanged into a log file (appended), each flushed at once so that the
// file is complete up to the last line even when the process dies. Without a
// path it uses the standard output and writes nothing.
class KX_EXPORT KXLoggerConsoleRaw : public KXLogger {
 public:
  explicit KXLoggerConsoleRaw(const char* path);
  ~KXLoggerConsoleRaw() override;

  RETURN_CODE Clear() override;
  std::string GetLogName() const;

 protected:
  RETURN_CODE InternalWrite(TEST_STATUS status, const char* text, const CFormatInfo* format) override;
  // Writes `length` bytes (the line with its line feed) and flushes.
  RETURN_CODE WriteLine(const char* line, size_t length);

  std::string m_LogName;
  bool m_HasLogName = false;
  std::FILE* m_File = nullptr;
  std::string m_LineBuffer;  // reused for every line, so writing allocates nothing
};

// Prefixes each line with an 8-character severity tag, prints it on the
// standard error stream and writes it to the log file; writes the suite
// summary when destroyed.
class KX_EXPORT KXLoggerConsole : public KXLoggerConsoleRaw {
 public:
  explicit KXLoggerConsole(const char* path);
  ~KXLoggerConsole() override;

  RETURN_CODE Clear() override;
  // The tag of a severity: "INFO    ", "WARNING ", "ERROR   ", "ABORT   ",
  // "FAIL    ", or "" for anything else.
  static const char* SeverityTag(TEST_STATUS status);

 protected:
  RETURN_CODE InternalWrite(TEST_STATUS status, const char* text, const CFormatInfo* format) override;

  std::FILE* m_Console;
};

// Formatted runs into the output buffer of the output window and each line
// into the current entry of the HTML report; writes the suite summary when
// destroyed unless it was written before.
class KX_EXPORT KXLoggerGUI : public KXLogger {
 public:
  // Throws KXRunTimeException "INTERNAL ERROR: NULL output buffer." for null.
  explicit KXLoggerGUI(COutputBuffer* buffer);
  ~KXLoggerGUI() override;

  // The CSS declarations of a format for the report ("" without one).
  static std::string MakeReportStyle(const CFormatInfo* format);

 protected:
  RETURN_CODE InternalWrite(TEST_STATUS status, const char* text, const CFormatInfo* format) override;

  COutputBuffer* m_pOutputBuffer;
};

// A logger whose writes vanish; it still counts lines and folds statuses.
class KX_EXPORT CDummyTULog : public KXLogger {
 public:
  CDummyTULog();
  ~CDummyTULog() override;

  TEST_STATUS StartTest(const char* name, unsigned int milliseconds) override;
  TEST_STATUS StopTest(TEST_STATUS status) override;
  using KXLogger::StartTest;
  using KXLogger::StopTest;

 protected:
  RETURN_CODE InternalWrite(TEST_STATUS status, const char* text, const CFormatInfo* format) override;
};
