// The bookkeeping half of the logger: the life cycle of one test, the status
// conversions, the closing lines of each test and the suite summary.
#include <benchcore/Logger.h>

#include <benchcore/AppState.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/TestLog.h>
#include <benchcore/TestSuiteLog.h>
#include <benchcore/UIUpdate.h>

#include "support/Trace.h"

#include <corekit/exceptions.h>
#include <platform/clock.h>
#include <platform/utf.h>

#include <chrono>
#include <string>

using kx::benchcore::LoggerTrace;
using kx::benchcore::TraceLogger;

namespace {

constexpr KXColor kDarkBlue{0, 0, 170, 255};
constexpr KXColor kGreen{0, 127, 0, 255};
constexpr KXColor kDarkRed{191, 0, 0, 255};

// Time is taken in whole seconds, so a test shorter than a second can show a duration of 0 or 1.
KxTimePoint Now() { return KxTimePoint(std::chrono::seconds(kx::platform::WallTime())); }

// Zero takes the plural as well: "0 seconds", "1 second", "2 seconds".
const char* Plural(uint32_t n) { return n == 1 ? "" : "s"; }

// Diagnostics of the conversions are written only when the application
// state's level is not internal (255), and only with a logger to write them.
bool WantsConversionDiagnostics(KXLogger* logger) {
  return logger != nullptr && CAppState::KXLogVerbosityLevel() != KX_VERBOSITY_INTERNAL;
}

// Unknown bits alone make a status invalid. Mixed with at least one valid bit they are tolerated
// here, and the conversions go on with the valid part.
bool HasNoValidElements(TEST_STATUS s) {
  return s == 0 || ((s & TEST_STATUS_INVALID_MASK) != 0 && (s & TEST_STATUS_VALID_MASK) == 0);
}

// Shared by the closing line of a test, the suite result and the summary, so that the three always
// show counts in the same form.
std::string CountsText(uint32_t fails, uint32_t aborts, uint32_t warnings) {
  CFormattedString text;
  return text.Format("Fails (%u); Aborts (%u); Warnings (%u)", fails, aborts, warnings);
}

}  // namespace

CFormatInfo KXLogger::HeaderFormat() { return CFormatInfo(kDarkBlue, true, KX_TEXT_BOLD); }

CFormatInfo KXLogger::StopFormat(bool passed) { return CFormatInfo(passed ? kGreen : kDarkRed, KX_TEXT_BOLD); }

CFormatInfo KXLogger::SummaryFormat(bool passed) {
  return CFormatInfo(passed ? kGreen : kDarkRed, true, KX_TEXT_BOLD);
}

CTestLog* KXLogger::CurrentEntry() { return CAppState::CurrentTestLog(); }

// Without a report entry (a logger used on its own) a line counts as a line
// of a real test, so that failures stay failures.
bool KXLogger::CurrentEntryIsActualTest() {
  const CTestLog* entry = CurrentEntry();
  return entry == nullptr || entry->IsActualTest();
}

void KXLogger::ResetDisplayFormat() {
  if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) buffer->SetDefaultFormatInfo(CHARRANGE{-1, -1});
}

// InitTest, StartTest and DoStopTest all come through here, which makes the start and end of a
// test the points where this logger checks for an abort.
void KXLogger::Refresh() {
  CUIUpdate::SendUpdate(true);
  CUIUpdate::GetUIUpdate()->CheckAbort();
}

// Expects a single severity, as ConvertStatusForLog returns it. Errors are counted as information,
// and 0 or a combination lands in the unknown count, which UpdateTestStatus reports later. Without
// a report entry nothing is counted.
void KXLogger::IncrementTestLog(TEST_STATUS status) {
  CTestLog* entry = CurrentEntry();
  if (entry == nullptr) return;
  switch (status) {
    case TEST_STATUS_ABORT:
      entry->IncrAborts();
      break;
    case TEST_STATUS_FAIL:
      entry->IncrFailures();
      break;
    case TEST_STATUS_WARNING:
      entry->IncrWarnings();
      break;
    case TEST_STATUS_INFO:
    case TEST_STATUS_ERROR:
      entry->IncrInfo();
      break;
    default:
      entry->IncrUnknowns();
  }
}

void KXLogger::InitTest() {
  CTestLog* entry = CurrentEntry();
  // The entry is reset before the new start time is stored in it below.
  if (entry != nullptr) entry->Reset();
  ++m_TestCount;
  m_InitTestCalled = true;
  m_StopTestCalled = false;
  m_StartTime = Now();
  if (entry != nullptr) entry->StartTime(m_StartTime);
  // From here on DoWrite may prompt on failures and hold lines back; CompleteTest ends that state.
  m_TestActive = true;
  Refresh();
}

TEST_STATUS KXLogger::StartTest(const char* name, unsigned int milliseconds) {
  CLogRefresher refresher;
  if (name == nullptr) name = "";
  // CompleteTest writes closing lines only for a test that was started, and this flag is how it
  // knows.
  m_StartTestCalled = true;
  if (!m_InitTestCalled) InitTest();
  ResetDisplayFormat();

  m_TestName = name;
  const std::string header = std::string("\r\n===============\r\n\r\n") + "Now Starting Test: " + name + "\r\n";
  const CFormatInfo headerFormat = HeaderFormat();
  // When only failures are wanted, the header starts a new pending text and replaces whatever was
  // left there. Otherwise it goes straight to the output buffer and not through InternalWrite, so
  // neither the report nor a log file receives it.
  if (m_LogOnlyFailures) {
    m_PendingText = header;
  } else if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) {
    buffer->AddItem(std::u16string_view(kx::platform::Utf8ToUtf16(header)), &headerFormat);
  }

  const std::string startLine = std::string("Start time: ") + MakeStartTimeString().c_str() + "\r\n";
  TraceLogger(LoggerTrace::StartTime, startLine);
  // Calling InternalWrite directly skips DoWrite, so this line is not counted, not filtered by
  // verbosity and not held back, even when only failures are wanted.
  InternalWrite(TEST_STATUS_INFO, startLine.c_str(), &headerFormat);

  if (CTestLog* entry = CurrentEntry()) entry->TestName(name);
  ResetDisplayFormat();
  Refresh();
  kx::platform::SleepMs(milliseconds);
  // Only the success bit is let through; failures or warnings gathered so far are not visible in
  // the result.
  return m_TestStatus & TEST_STATUS_SUCCESS;
}

// Merges the final status, lets UpdateTestStatus add the lines still missing, and only then writes
// the closing block. In that order the printed counts include the added lines. The test has to
// stay active until DoStopTest is done, because that method writes nothing for an inactive one.
TEST_STATUS KXLogger::CompleteTest(TEST_STATUS status) {
  CLogRefresher refresher;
  m_TestStatus |= status;
  const bool actual = CurrentEntryIsActualTest();
  const TEST_STATUS result = UpdateTestStatus();
  // A repeated stop finds m_StopTestCalled set and prints no second closing block. Entries that
  // are not real tests get none at all.
  if (actual && m_StartTestCalled && m_GlobalLogExists && !m_StopTestCalled) DoStopTest(result);
  m_TestActive = false;
  if (CTestLog* entry = CurrentEntry()) entry->TestStatus(result);
  // The entry keeps the full result, but the caller of a real test sees no abort bit:
  // TEST_STATUS_FAIL | TEST_STATUS_ABORT is returned as TEST_STATUS_FAIL.
  return actual ? (result & ~TEST_STATUS_ABORT) : result;
}

// Brings the status bits and the entry's counters into agreement, writing a line for an abort or
// failure that has none. For a real test that returns only TEST_STATUS_ABORT with empty counters,
// the "aborted" line makes the abort count 1, the "required steps" line makes the failure count 1,
// the "failed" line is then skipped, and the result is TEST_STATUS_FAIL | TEST_STATUS_ABORT.
TEST_STATUS KXLogger::UpdateTestStatus() {
  CTestLog* entry = CurrentEntry();
  const bool actual = CurrentEntryIsActualTest();
  // A logger used without a report entry falls back on the name given to StartTest.
  const std::string name = entry != nullptr ? std::string(entry->TestName().c_str()) : m_TestName;
  // These are functions and not stored values because each DoWrite below can raise the counters,
  // and the next check needs the new number.
  auto aborts = [entry] { return entry != nullptr ? entry->AbortCount() : 0u; };
  auto failures = [entry] { return entry != nullptr ? entry->FailureCount() : 0u; };
  CFormattedString line;

  // Once this line is counted, the check below finds an abort already logged and does not add a
  // second message.
  if (entry != nullptr && entry->IsAbortedByUser()) {
    DoWrite(TEST_STATUS_ABORT, KX_VERBOSITY_QUIET, nullptr,
            line.Format("%sborted by user: %s.", actual ? "Test a" : "A", name.c_str()));
  }
  if ((m_TestStatus & TEST_STATUS_ABORT) != 0 && aborts() == 0) {
    DoWrite(TEST_STATUS_ABORT, KX_VERBOSITY_QUIET, nullptr,
            line.Format("%s '%s' aborted.", actual ? "Test" : "Action", name.c_str()));
  }
  // The other direction: aborts and failures that were counted must also appear in the status.
  if (aborts() != 0) m_TestStatus |= TEST_STATUS_ABORT;
  if (failures() != 0) m_TestStatus |= TEST_STATUS_FAIL;
  if (actual) {
    // A real test that was aborted has also failed, so it gets a failure line of its own.
    if (aborts() != 0) {
      DoWrite(TEST_STATUS_FAIL, KX_VERBOSITY_QUIET, nullptr,
              line.Format("Test '%s' did not execute all required steps.", name.c_str()));
    }
    if ((m_TestStatus & (TEST_STATUS_FAIL | TEST_STATUS_ABORT)) != 0 && failures() == 0) {
      DoWrite(TEST_STATUS_FAIL, KX_VERBOSITY_QUIET, nullptr, line.Format("Test '%s' failed.", name.c_str()));
    }
  }
  if ((m_TestStatus & TEST_STATUS_NOT_LOGGED) != 0) {
    DoWrite(TEST_STATUS_WARNING, KX_VERBOSITY_DIAGNOSTIC, nullptr,
            "Unexpected TEST_STATUS return value element: TEST_STATUS_NOT_LOGGED.");
  }
  if ((m_TestStatus & TEST_STATUS_ERROR) != 0) {
    DoWrite(TEST_STATUS_WARNING, KX_VERBOSITY_DIAGNOSTIC, nullptr,
            "Unexpected TEST_STATUS return value element: TEST_STATUS_ERROR.");
  }
  const uint32_t unknowns = entry != nullptr ? entry->UnknownCount() : 0;
  if (unknowns != 0) {
    // SimulateLog is used so that this warning does not enter m_TestStatus, which is about to be
    // converted.
    SimulateLog(TEST_STATUS_WARNING, KX_VERBOSITY_DIAGNOSTIC,
                line.Format("Test log has %u unexpected log entr%s", unknowns, unknowns == 1 ? "y" : "ies"));
  }
  return ConvertStatusToReturn(this, m_TestStatus);
}

// The breakdown in parentheses appears only above 60 seconds. 45 gives "Duration:  45 seconds.";
// 3725 gives "Duration:  3725 seconds (1 hour, 2 minutes, 5 seconds)."
std::string KXLogger::MakeDurationText(uint32_t seconds) {
  CFormattedString piece;
  std::string text = piece.Format("Duration:  %u second%s", seconds, Plural(seconds));
  if (seconds > 60) {
    const uint32_t days = seconds / 86400;
    const uint32_t hours = seconds % 86400 / 3600;
    const uint32_t minutes = seconds % 3600 / 60;
    const uint32_t secs = seconds % 60;
    text += " (";
    if (days != 0) text += piece.Format("%u day%s, ", days, Plural(days));
    // Hours are shown after days even when they are zero, so that no unit is skipped in the
    // middle: 86460 reads "1 day, 0 hours, 1 minute, 0 seconds".
    if (days != 0 || hours != 0) text += piece.Format("%u hour%s, ", hours, Plural(hours));
    text += piece.Format("%u minute%s, ", minutes, Plural(minutes));
    text += piece.Format("%u second%s", secs, Plural(secs));
    text += ")";
  }
  text += ".\n";
  return text;
}

void KXLogger::DoStopTest(TEST_STATUS status) {
  // The flags change before any output, so the test counts as stopped from here on and the next
  // closing block needs a new StartTest and InitTest.
  m_StopTestCalled = true;
  m_StartTestCalled = false;
  ResetDisplayFormat();

  if (m_TestActive) {
    CTestLog* entry = CurrentEntry();
    m_StopTime = Now();
    if (entry != nullptr) entry->StopTime(m_StopTime);
    const CFormatInfo stopFormat = StopFormat(TestStatusPassed(status));

    const std::string stopLine = std::string("\nStop time: ") + MakeStopTimeString().c_str();
    TraceLogger(LoggerTrace::StopTime, stopLine);
    InternalWrite(TEST_STATUS_INFO, stopLine.c_str(), &stopFormat);

    // Without an entry the duration comes from the logger's own two time stamps.
    const uint32_t duration =
        entry != nullptr ? entry->GetTestDuration()
                         : static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(m_StopTime - m_StartTime).count());
    const std::string durationLine = MakeDurationText(duration);
    TraceLogger(LoggerTrace::Duration, durationLine);
    InternalWrite(TEST_STATUS_INFO, durationLine.c_str(), &stopFormat);

    // UpdateTestStatus has already run, so these numbers include the lines it added.
    const uint32_t fails = entry != nullptr ? entry->FailureCount() : 0;
    const uint32_t aborts = entry != nullptr ? entry->AbortCount() : 0;
    const uint32_t warnings = entry != nullptr ? entry->WarningCount() : 0;
    const std::string counts = CountsText(fails, aborts, warnings);
    const std::string stopping = "Stopping Test [ " + m_TestName + ":\n     Number of: " + counts + " ]\r\n\r\n";
    if (m_LogOnlyFailures) {
      m_PendingText += stopping;
      // The counters decide, not the status. A test with nothing but warnings is discarded; a
      // single failure or abort releases the header, all held lines and the closing line as one
      // piece of text.
      if (fails != 0 || aborts != 0) {
        TraceLogger(LoggerTrace::HeldBackText, m_PendingText);
        InternalWrite(TEST_STATUS_INFO, m_PendingText.c_str(), &stopFormat);
      }
      m_PendingText.clear();  // written or discarded: either way the test is done with it
    } else {
      TraceLogger(LoggerTrace::StoppingLine, stopping);
      InternalWrite(TEST_STATUS_INFO, stopping.c_str(), &stopFormat);
    }
    if (CTestSuiteLog* suite = CAppState::TestSuiteLog()) {
      suite->AddMeta(TestStatusPassed(m_TestStatus) ? "Test-Pass" : "Test-Fail", m_TestName + " [" + counts + "]");
    }
  }
  ResetDisplayFormat();
  Refresh();
  // What this does depends on the logger: KXLoggerConsoleRaw empties its file, while the base
  // class does nothing.
  Clear();
}

// Only adds bits. A negative code means failure, and the abort and warning bits are checked
// separately, so one code can set several. A code of 0 leaves the earlier status standing,
// failures included.
TEST_STATUS KXLogger::TranslateTestStatus(RETURN_CODE rc) {
  if (rc < 0) m_TestStatus |= TEST_STATUS_FAIL;
  if ((rc & KX_RC_ABORT_BIT) != 0) m_TestStatus |= TEST_STATUS_ABORT;
  if ((rc & KX_RC_WARNING_BIT) != 0) m_TestStatus |= TEST_STATUS_WARNING;
  return m_TestStatus;
}

// Looks at counted failure lines, not at m_TestStatus. A failure whose line was dropped shows up
// here only after UpdateTestStatus has written one for it. Without an entry the answer is false.
bool KXLogger::TestFailed() const {
  const CTestLog* entry = CurrentEntry();
  return entry != nullptr && entry->FailureCount() != 0;
}

bool KXLogger::TestAborted() const {
  const CTestLog* entry = CurrentEntry();
  return entry != nullptr && entry->AbortCount() != 0;
}

// Picks the one severity under which a line is logged, or 0 if there is none. Its diagnostics go
// through SimulateLog because DoWrite calls this method, and going back through DoWrite would
// convert again for each diagnostic.
TEST_STATUS KXLogger::ConvertStatusForLog(KXLogger* logger, TEST_STATUS s) {
  const bool diagnose = WantsConversionDiagnostics(logger);
  CFormattedString text;
  auto diagnostic = [&](const char* format) {
    if (diagnose) logger->SimulateLog(TEST_STATUS_WARNING, KX_VERBOSITY_DIAGNOSTIC, text.Format(format, s));
  };

  if (HasNoValidElements(s)) {
    diagnostic("TEST_STATUS has no valid elements: (status = 0x%08X).");
    return 0;
  }
  if ((s & TEST_STATUS_INVALID_MASK) != 0) diagnostic("TEST_STATUS has invalid elements: (status = 0x%08X).");
  // Success is a result and not a severity, so it is logged as information. Other valid bits
  // without a severity give 0, which is then counted as unknown.
  if ((s & TEST_STATUS_SEVERITY_MASK) == 0) {
    if ((s & TEST_STATUS_SUCCESS) != 0) {
      diagnostic(
          "TEST_STATUS_SUCCESS isn't a valid status for logging--converting to TEST_STATUS_INFORMATION: "
          "(status = 0x%08X)");
      return TEST_STATUS_INFO;
    }
    diagnostic("TEST_STATUS has no elements that are valid for logging: (status = 0x%08X).");
    return 0;
  }
  // Outside a real test there is nothing to pass or fail, so a failure is logged as an abort;
  // TEST_STATUS_FAIL | TEST_STATUS_WARNING also gives TEST_STATUS_ABORT.
  if (!CurrentEntryIsActualTest() && (s & (TEST_STATUS_FAIL | TEST_STATUS_ABORT)) != 0) {
    if ((s & TEST_STATUS_FAIL) != 0 && (s & TEST_STATUS_ABORT) == 0) {
      diagnostic(
          "This is not a pass/fail test.  TEST_STATUS should only be set to TEST_STATUS_FAIL when it fails to pass "
          "a true pass/fail test: (status = 0x%08X).");
    }
    return TEST_STATUS_ABORT;
  }
  // The list runs from worst to mildest and the first match wins: TEST_STATUS_WARNING |
  // TEST_STATUS_FAIL is logged as a failure.
  for (TEST_STATUS severity :
       {TEST_STATUS_ABORT, TEST_STATUS_FAIL, TEST_STATUS_WARNING, TEST_STATUS_ERROR, TEST_STATUS_INFO}) {
    if ((s & severity) != 0) return severity;
  }
  return 0;
}

// Reduces a status to what a test may return. A real test gives success, failure, or failure with
// abort; anything else gives success or abort. A status without valid bits, or with none that can
// stand for a result, throws KXRunTimeException.
TEST_STATUS KXLogger::ConvertStatusToReturn(KXLogger* const logger, TEST_STATUS s) {
  CFormattedString text;
  auto diagnostic = [&](eKXLogVerbosity verbosity, const char* format) {
    if (logger != nullptr) logger->SimulateLog(TEST_STATUS_WARNING, verbosity, text.Format(format, s));
  };

  if (HasNoValidElements(s)) {
    ThrowFormattedException<KXRunTimeException>("Unrecognized return code: (status = 0x%08X).", s);
  }
  TEST_STATUS f = s & TEST_STATUS_VALID_MASK;
  if ((f & TEST_STATUS_NOT_LOGGED) != 0) {
    diagnostic(KX_VERBOSITY_NORMAL, "TEST_STATUS has element TEST_STATUS_NOT_LOGGED:  (status = 0x%08X).");
    f &= ~TEST_STATUS_NOT_LOGGED;
  }
  // Information and error lines do not decide a result, so each is replaced by success. A failure
  // bit next to them still wins further down: TEST_STATUS_ERROR | TEST_STATUS_FAIL ends as a
  // failure.
  if ((f & TEST_STATUS_INFO) != 0) {
    diagnostic(KX_VERBOSITY_INTERNAL, "TEST_STATUS has element TEST_STATUS_INFO:  (status = 0x%08X).");
    f = (f & ~TEST_STATUS_INFO) | TEST_STATUS_SUCCESS;
  }
  if ((f & TEST_STATUS_ERROR) != 0) {
    diagnostic(KX_VERBOSITY_INTERNAL, "TEST_STATUS has element TEST_STATUS_ERROR:  (status = 0x%08X).");
    f = (f & ~TEST_STATUS_ERROR) | TEST_STATUS_SUCCESS;
  }
  const bool actual = CurrentEntryIsActualTest();
  // A status of 0 has already thrown above, but removing TEST_STATUS_NOT_LOGGED can leave nothing.
  // Outside the exit phase that counts as an abort.
  if (f == 0) {
    diagnostic(KX_VERBOSITY_INTERNAL, "The status is not set:  (status = 0x%08X).");
    const CTestSuiteLog* suite = CAppState::TestSuiteLog();
    const bool exitPhase = suite != nullptr && suite->TestSuitePhase() == TEST_SUITE_PHASE_EXIT;
    f = exitPhase ? TEST_STATUS_SUCCESS : TEST_STATUS_ABORT;
    if (actual) f |= TEST_STATUS_FAIL;
  }
  if ((f & (TEST_STATUS_FAIL | TEST_STATUS_ABORT | TEST_STATUS_SUCCESS)) == 0) {
    ThrowFormattedException<KXRunTimeException>("Illegal test return code. (test status = 0x%08X)", s);
  }
  // Success is returned only when neither bad bit is set, so success combined with failure is not
  // a pass.
  if ((f & (TEST_STATUS_FAIL | TEST_STATUS_ABORT)) == 0) return TEST_STATUS_SUCCESS;
  if (actual) {
    if ((f & TEST_STATUS_ABORT) != 0 && (f & TEST_STATUS_FAIL) == 0) {
      diagnostic(KX_VERBOSITY_INTERNAL,
                 "TEST_STATUS has TEST_STATUS_ABORT set but not TEST_STATUS_FAIL set: (status = 0x%08X).");
    }
    // An abort alone also becomes a failure here: TEST_STATUS_ABORT turns into TEST_STATUS_FAIL |
    // TEST_STATUS_ABORT.
    return TEST_STATUS_FAIL | (f & TEST_STATUS_ABORT);
  }
  if ((f & TEST_STATUS_FAIL) != 0 && (f & TEST_STATUS_ABORT) == 0) {
    diagnostic(KX_VERBOSITY_INTERNAL, "TEST_STATUS has TEST_STATUS_FAIL set but not TEST_STATUS_ABORT: (status = 0x%08X).");
  }
  // The reverse for entries that are not tests: a failure is reported as an abort.
  return TEST_STATUS_ABORT;
}

TEST_STATUS KXLogger::SimulateLog(TEST_STATUS status, eKXLogVerbosity verbosity,
                                  const CBasicFormattedString<char>& text) {
  return SimulateLog(status, verbosity, text.c_str());
}

// Writes a line on the logger's own behalf. Unlike DoWrite it leaves m_TestStatus alone, converts
// nothing, ignores the logging switch and never holds text back. The verbosity level still
// applies, and the line is still counted, so the status should be a single severity.
TEST_STATUS KXLogger::SimulateLog(TEST_STATUS status, eKXLogVerbosity verbosity, const char* text) {
  if (text == nullptr) text = "";
  if (static_cast<uint8_t>(CAppState::KXLogVerbosityLevel()) < static_cast<uint8_t>(verbosity)) {
    TraceLogger(LoggerTrace::DroppedDiagnostic, text);
    return TEST_STATUS_NOT_LOGGED;
  }
  // Diagnostic lines do not ask GetDefaultFormat for a format. That method logs a diagnostic
  // itself for an unexpected status, and this choice keeps the two from calling each other in a
  // loop.
  const CFormatInfo format = verbosity == KX_VERBOSITY_DIAGNOSTIC ? DefaultDiagnosticFormat()
                                                                   : GetDefaultFormat(status);
  IncrementTestLog(status);
  InternalWrite(status, text, &format);
  return status;
}

CFormatInfo KXLogger::GetDefaultFormat(TEST_STATUS status) {
  const bool noSeverity = (status & TEST_STATUS_SEVERITY_MASK) == 0;
  // The current logger is passed only for a status without severity bits, so a combination that
  // has one gets the error format without a diagnostic.
  return GetDefaultFormat(status, noSeverity ? CAppState::Log() : nullptr);
}

CFormatInfo KXLogger::GetDefaultFormat(TEST_STATUS status, KXLogger* logger) {
  switch (status) {
    // A status of 0 is shown like an error and, being handled here, causes no diagnostic.
    case 0:
    case TEST_STATUS_ERROR:
    case TEST_STATUS_ABORT:
    case TEST_STATUS_FAIL:
      return DefaultErrorFormat();
    case TEST_STATUS_INFO:
      return DefaultInfoFormat();
    case TEST_STATUS_WARNING:
      return DefaultWarningFormat();
    default:
      break;
  }
  if (logger != nullptr) {
    CFormattedString text;
    logger->SimulateLog(TEST_STATUS_INFO, KX_VERBOSITY_DIAGNOSTIC,
                        text.Format("Unexpected TEST_STATUS 0x%08X.  Returning TEST_STATUS_UNKNOWN default format.",
                                    status));
  }
  return DefaultErrorFormat();
}

RETURN_CODE KXLogger::DumpSummaryCounts() {
  // Set before the early return below, so a summary that could not be written is not tried again
  // by the KXLoggerGUI destructor.
  m_SummaryDumped = true;
  CTestSuiteLog* suite = CAppState::TestSuiteLog();
  CTestLog* entry = suite != nullptr ? suite->CurrentTestLog() : nullptr;
  // The lines below need an open report entry to go into; without a suite or an entry nothing is
  // written.
  if (entry == nullptr || !entry->IsOpen()) return KX_RC_USER_ABORT;

  if (CUIUpdate::GetUIUpdate()->AbortTestSuite()) {
    DoWrite(TEST_STATUS_ABORT, KX_VERBOSITY_QUIET, nullptr, "\n*** TEST SUITE WAS ABORTED BY USER ***");
  }
  uint32_t aborts = 0, fails = 0, warnings = 0, infos = 0, unknowns = 0;
  // This first reading only decides which of the lines below are needed.
  suite->GetLogStats(aborts, fails, warnings, infos, unknowns);
  CFormattedString line;
  if (unknowns != 0) {
    SimulateLog(TEST_STATUS_WARNING, KX_VERBOSITY_DIAGNOSTIC,
                line.Format("Test Suite has %u unexpected log entr%s", unknowns, unknowns == 1 ? "y" : "ies"));
  }
  // Aborts anywhere in the suite add a failure line to the suite itself.
  if (aborts != 0) {
    SimulateLog(TEST_STATUS_FAIL, KX_VERBOSITY_QUIET,
                "One or more functions called in this Test Suite failed to perform required tasks.");
  }
  // A suite that has tests but ran none must not pass just because its counters are zero.
  if (suite->HasTestsToRun() && suite->TestCount() == 0) {
    SimulateLog(TEST_STATUS_FAIL, KX_VERBOSITY_QUIET, "No tests in this Test Suite were run.");
  }

  // Read again because the lines just written may have raised the counters, and both the verdict
  // and the printed totals should include them.
  suite->GetLogStats(aborts, fails, warnings, infos, unknowns);
  const std::string counts = CountsText(fails, aborts, warnings);
  // Warnings and unknown entries do not fail a suite; 0 failures, 0 aborts and 3 warnings still
  // pass.
  const bool passed = fails + aborts == 0;
  suite->AddMeta("Suite-Result", passed ? std::string("PASS") : "FAIL [" + counts + "]");

  const CFormatInfo summaryFormat = SummaryFormat(passed);
  const std::string summary = "TEST SUITE SUMMARY:\n    [ " + counts + " ]\n";
  TraceLogger(LoggerTrace::SuiteSummary, summary);
  // Written directly, so the summary appears at any verbosity level and does not change the totals
  // it shows.
  InternalWrite(TEST_STATUS_INFO, summary.c_str(), &summaryFormat);

  const std::string results =
      line.Format("TEST RESULTS:\n    [ Passed (%d); Failed (%d) ]", static_cast<int>(suite->PassedTestCount()),
                  static_cast<int>(suite->FailedTestCount()));
  TraceLogger(LoggerTrace::TestResults, results);
  InternalWrite(TEST_STATUS_INFO, results.c_str(), &summaryFormat);
  return 0;
}
