// Test accounting: the life cycle of a test, the status conversions, the
// closing lines and the suite summary.
#include <benchcore/Logger.h>

#include <corekit/exceptions.h>

#include "runtime_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace {

// One line as it arrived at the last writing step, after the level filter and the status
// conversion.
struct Written {
  TEST_STATUS status;
  std::string text;
  COLORREF color;  // text colour of the format, 0xFFFFFFFF without one
};

// Stands in for a log file. The unnamed namespace keeps it apart from the class of the same name
// in the suite set-up tests.
class CapturingLogger : public KXLogger {
 public:
  std::vector<Written> lines;

  // Compares the whole text, so a line feed at the end or an added word makes it a different line.
  // Use Find when just the start is known.
  bool Has(const std::string& text) const {
    return std::any_of(lines.begin(), lines.end(), [&](const Written& w) { return w.text == text; });
  }
  // Returns the first line that begins with the prefix, or null. The pointer leads into the
  // vector, so it is no longer valid once another line is written or the vector is cleared.
  const Written* Find(const std::string& prefix) const {
    for (const Written& w : lines) {
      if (w.text.rfind(prefix, 0) == 0) return &w;
    }
    return nullptr;
  }

 protected:
  RETURN_CODE InternalWrite(TEST_STATUS status, const char* text, const CFormatInfo* format) override {
    // Without CFM_COLOR in the mask the colour field is not in use, so such a line is recorded as
    // having no colour.
    const bool colored = format != nullptr && (format->m_Format.dwMask & CFM_COLOR) != 0;
    lines.push_back({status, text, colored ? format->m_Format.crTextColor : 0xFFFFFFFFu});
    return 0;
  }
};

// The clock the tests run on. It is global so that the function installed in SetUp needs no
// captures, and it is not set back between tests, so a test may rely on differences but not on its
// absolute value.
std::atomic<std::time_t> g_wallTime{1700000000};

// Colours of a test's closing lines and of the suite summary: green when it passed, dark red when
// it failed.
constexpr COLORREF kGreen = KX_RGB(0, 127, 0);
constexpr COLORREF kDarkRed = KX_RGB(191, 0, 0);

// Runs the base fixture's suite and entry on a clock that stands still until a test moves it, so
// durations come out exact.
class AccountingTest : public bctest::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    kx::platform::SetWallTimeForTesting([] { return g_wallTime.load(); });
  }
  void TearDown() override {
    // The replaced clock is taken out before the base fixture goes, so that tests of other
    // fixtures don't run on it.
    kx::platform::SetWallTimeForTesting({});
    RuntimeFixture::TearDown();
  }

  // A logger as the suite start makes it: registered, so that stop lines are written.
  void Register(KXLogger& logger) {
    // The application state gets the address of a logger that lives on the test's stack. A test
    // that registers one must not end the suite with Common_EndTestSuite, since that deletes the
    // registered logger.
    CAppState::Log(&logger);
    logger.GlobalLogExists(true);
  }
};

// ---- conversions ----

TEST_F(AccountingTest, ConvertStatusForLogPicksOneSeverity) {
  // The rows give the order of precedence: abort over fail (0xC0000000), then warning over error
  // (0x28000000), then error over information (0x24000000). Warning beating error is easy to get
  // wrong. Success beside a failure and the invalid bit 0x10000000 are dropped.
  const struct {
    TEST_STATUS in;
    TEST_STATUS out;
  } cases[] = {
      {0, 0},
      {0x10000000, 0},  // invalid bits only
      {TEST_STATUS_SUCCESS, TEST_STATUS_INFO},
      {TEST_STATUS_NOT_LOGGED, 0},
      {0x0C000000, TEST_STATUS_WARNING},
      {0xC0000000, TEST_STATUS_ABORT},
      {0x80000001, TEST_STATUS_FAIL},
      {0x28000000, TEST_STATUS_WARNING},
      {0x24000000, TEST_STATUS_ERROR},
      {0x90000000, TEST_STATUS_FAIL},
  };
  CapturingLogger logger;
  for (const auto& c : cases) {
    EXPECT_EQ(KXLogger::ConvertStatusForLog(&logger, c.in), c.out) << std::hex << c.in;
  }
  EXPECT_TRUE(logger.lines.empty());  // diagnostics are verbosity 5: dropped at level 3
}

TEST_F(AccountingTest, ConversionDiagnosticsAppearAtDiagnosticLevel) {
  // Raised before anything is converted, because the diagnostics checked here are dropped at the
  // normal level, as the test above shows.
  CAppState::KXLogVerbosityLevel(KX_VERBOSITY_DIAGNOSTIC);
  CapturingLogger logger;
  EXPECT_EQ(KXLogger::ConvertStatusForLog(&logger, 1), TEST_STATUS_INFO);
  // 0x14000000 is the information bit 0x04000000 together with the invalid bit 0x10000000. The
  // valid part decides the result and the rest is just reported.
  EXPECT_EQ(KXLogger::ConvertStatusForLog(&logger, 0x14000000), TEST_STATUS_INFO);
  ASSERT_EQ(logger.lines.size(), 2u);
  EXPECT_EQ(logger.lines[0].text,
            "TEST_STATUS_SUCCESS isn't a valid status for logging--converting to TEST_STATUS_INFORMATION: "
            "(status = 0x00000001)");
  EXPECT_EQ(logger.lines[0].status, TEST_STATUS_WARNING);
  EXPECT_EQ(logger.lines[1].text, "TEST_STATUS has invalid elements: (status = 0x14000000).");
  EXPECT_EQ(entry->WarningCount(), 2u);  // diagnostics count as warnings

  CAppState::KXLogVerbosityLevel(KX_VERBOSITY_INTERNAL);  // level 255: conversions say nothing
  KXLogger::ConvertStatusForLog(&logger, 1);
  EXPECT_EQ(logger.lines.size(), 2u);
}

// A status and the two circumstances that change its result: whether the entry is a pass/fail test
// or an action, and whether the suite is in its exit phase.
struct ReturnCase {
  TEST_STATUS in;
  bool actualTest;
  bool exitPhase;
  TEST_STATUS out;
};

TEST_F(AccountingTest, ConvertStatusToReturnGivesTheEntryResult) {
  // Warning, error and information do not fail an entry: 0x24000001 still gives 1. An abort in a
  // test gives fail and abort together, 0xC0000000. In an action a fail and an abort both come out
  // as a plain abort, 0x40000000. For a test with an unset status the exit phase removes the abort
  // but keeps the fail.
  const ReturnCase cases[] = {
      {0x08000001, true, false, 1},
      {0x04000000, true, false, 1},
      {0x24000001, true, false, 1},
      {0x80000001, true, false, 0x80000000},
      {0x40000001, true, false, 0xC0000000},
      {0xC8000000, true, false, 0xC0000000},
      {0x80000001, false, false, 0x40000000},
      {0x40000001, false, false, 0x40000000},
      {TEST_STATUS_NOT_LOGGED, true, false, 0xC0000000},  // not set: abort, and fail for a test
      {TEST_STATUS_NOT_LOGGED, false, false, 0x40000000},
      {TEST_STATUS_NOT_LOGGED, false, true, 1},  // the exit phase takes an unset status as success
      {TEST_STATUS_NOT_LOGGED, true, true, 0x80000000},
  };
  // The exit-phase rows read the phase through the application state's report:
  // registering a report must keep it there even without ini arguments.
  ASSERT_FALSE(CAppState::HasIniArgs());
  ASSERT_EQ(CAppState::TestSuiteLog(), suite.get());
  CapturingLogger logger;
  for (const ReturnCase& c : cases) {
    // The entry and the suite are shared by all rows, so both settings are written each time, or a
    // row would run under those of the row before.
    entry->IsActualTest(c.actualTest);
    suite->TestSuitePhase(c.exitPhase ? TEST_SUITE_PHASE_EXIT : TEST_SUITE_PHASE_TESTS);
    EXPECT_EQ(KXLogger::ConvertStatusToReturn(&logger, c.in), c.out)
        << std::hex << c.in << " actual " << c.actualTest << " exit " << c.exitPhase;
  }
}

TEST_F(AccountingTest, ConvertStatusToReturnRejectsStatusesWithoutAResult) {
  // A warning alone, 0x08000000, says nothing about the outcome and is refused with a message of
  // its own. With the success bit added, 0x08000001, it is accepted in the test above.
  const struct {
    TEST_STATUS in;
    const char* message;
  } cases[] = {
      {0, "Unrecognized return code: (status = 0x00000000)."},
      {0x10000000, "Unrecognized return code: (status = 0x10000000)."},
      {0x08000000, "Illegal test return code. (test status = 0x08000000)"},
  };
  for (const auto& c : cases) {
    try {
      // The logger is null, so the complaint can't be written as a line and must arrive as an
      // exception that names the status.
      KXLogger::ConvertStatusToReturn(nullptr, c.in);
      ADD_FAILURE() << "no exception for " << std::hex << c.in;
    } catch (const KXRunTimeException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(AccountingTest, TranslateTestStatusFoldsServiceResults) {
  // The same bit means different things in the two types: 0x40000000 is a warning in a service
  // result but an abort in a test status. 0x90000000 carries two bits and adds both fail and
  // abort, while the low digits of 0x80001007 add nothing.
  const struct {
    RETURN_CODE rc;
    TEST_STATUS added;
  } cases[] = {
      {0, 0},
      {static_cast<RETURN_CODE>(0x90000000u), TEST_STATUS_FAIL | TEST_STATUS_ABORT},
      {0x40000000, TEST_STATUS_WARNING},
      {static_cast<RETURN_CODE>(0x80001007u), TEST_STATUS_FAIL},
      {0x10000000, TEST_STATUS_ABORT},
  };
  for (const auto& c : cases) {
    // A new logger for each row, so that the bits of one row can't show up in the next. Its status
    // starts at success, which is why the row with 0 expects success alone.
    CDummyTULog logger;
    EXPECT_EQ(logger.TranslateTestStatus(c.rc), TEST_STATUS_SUCCESS | c.added) << std::hex << c.rc;
  }
}

TEST(DurationTextTest, PartsStartAtTheLargestNonZeroUnit) {
  // The breakdown in brackets begins above 60 seconds, so 60 has none and 61 does. 3725 is 3600 +
  // 2 * 60 + 5. Once a unit is printed the smaller ones follow even when zero, as for 90000, which
  // is 86400 + 3600, and a count of 1 takes the singular.
  const struct {
    uint32_t seconds;
    const char* text;
  } cases[] = {
      {0, "Duration:  0 seconds.\n"},
      {1, "Duration:  1 second.\n"},
      {60, "Duration:  60 seconds.\n"},
      {61, "Duration:  61 seconds (1 minute, 1 second).\n"},
      {3725, "Duration:  3725 seconds (1 hour, 2 minutes, 5 seconds).\n"},
      {90000, "Duration:  90000 seconds (1 day, 1 hour, 0 minutes, 0 seconds).\n"},
      {86401, "Duration:  86401 seconds (1 day, 0 hours, 0 minutes, 1 second).\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(KXLogger::MakeDurationText(c.seconds), c.text);
}

// ---- a test's life ----

TEST_F(AccountingTest, InfoOnlyTestPassesWithGreenStopLinesAndAPassTag) {
  CapturingLogger logger;
  Register(logger);
  EXPECT_EQ(logger.StartTest("Quiet Test", 1000), 1u);
  // Moves the clock between start and completion, which gives a duration of exactly 3725 seconds.
  g_wallTime += 3725;
  KXLogger::LogFormatted(&logger, TEST_STATUS_INFO, "all good");
  EXPECT_EQ(logger.CompleteTest(logger.TestStatus()), 1u);

  const Written* start = logger.Find("Start time: ");
  ASSERT_NE(start, nullptr);
  // The start line has its own blue, because the outcome is not known yet. The closing lines take
  // their colour from the result.
  EXPECT_EQ(start->color, KX_RGB(0, 0, 170));
  const Written* duration = logger.Find("Duration:  3725 seconds (1 hour, 2 minutes, 5 seconds).");
  ASSERT_NE(duration, nullptr);
  EXPECT_EQ(duration->color, kGreen);
  const Written* stopping = logger.Find("Stopping Test [ Quiet Test:");
  ASSERT_NE(stopping, nullptr);
  EXPECT_EQ(stopping->text,
            "Stopping Test [ Quiet Test:\n     Number of: Fails (0); Aborts (0); Warnings (0) ]\r\n\r\n");
  EXPECT_EQ(stopping->color, kGreen);
  // Completing the test stores the result in the entry and ends the active state, so both are
  // checked after CompleteTest and not before.
  EXPECT_EQ(entry->TestStatus(), 1u);
  EXPECT_EQ(entry->TestName(), CSafeString("Quiet Test"));
  EXPECT_FALSE(logger.TestActive());
  // The tag repeats the counts of the closing line, so a change to that wording has to be made in
  // both expectations.
  const auto tags = suite->MetaTags();
  EXPECT_NE(std::find(tags.begin(), tags.end(),
                      "name='Test-Pass' content='Quiet Test [Fails (0); Aborts (0); Warnings (0)]'"),
            tags.end());
}

TEST_F(AccountingTest, OneFailureFailsTheTestWithoutAnExtraFailedLine) {
  CapturingLogger logger;
  Register(logger);
  logger.StartTest("Bad Test", 0);
  KXLogger::LogFormatted(&logger, TEST_STATUS_FAIL, "descriptor length %d is wrong", 7);
  EXPECT_EQ(logger.CompleteTest(logger.TestStatus()), TEST_STATUS_FAIL);
  // The logged failure already accounts for the status, so the logger adds no line of its own. Had
  // it added one, the failure count below would be 2.
  EXPECT_FALSE(logger.Has("Test 'Bad Test' failed."));
  EXPECT_EQ(entry->FailureCount(), 1u);
  EXPECT_EQ(logger.Find("Stopping Test")->color, kDarkRed);
  EXPECT_EQ(entry->TestStatus(), TEST_STATUS_FAIL);
  const auto tags = suite->MetaTags();
  EXPECT_NE(std::find(tags.begin(), tags.end(),
                      "name='Test-Fail' content='Bad Test [Fails (1); Aborts (0); Warnings (0)]'"),
            tags.end());
}

TEST_F(AccountingTest, AbortBitWithoutAbortLineIsReportedAndTheTestFails) {
  CapturingLogger logger;
  Register(logger);
  logger.StartTest("Aborting Test", 0);
  // Nothing was logged before this, so the abort is known from the status alone and the logger has
  // to write the abort line itself.
  EXPECT_EQ(logger.CompleteTest(TEST_STATUS_ABORT), TEST_STATUS_FAIL);
  EXPECT_TRUE(logger.Has("Test 'Aborting Test' aborted."));
  EXPECT_TRUE(logger.Has("Test 'Aborting Test' did not execute all required steps."));
  EXPECT_FALSE(logger.Has("Test 'Aborting Test' failed."));
  // The line the logger added is counted like any other, which takes the count from 0 to 1.
  EXPECT_EQ(entry->AbortCount(), 1u);
  // The entry keeps both bits although the call returned fail alone. Code that needs to know about
  // the abort must ask the entry.
  EXPECT_EQ(entry->TestStatus(), TEST_STATUS_FAIL | TEST_STATUS_ABORT);
}

TEST_F(AccountingTest, FailStatusWithoutAFailureLineGetsTheFailedLine) {
  CapturingLogger logger;
  Register(logger);
  logger.StartTest("Silent Fail", 0);
  // The fail bit arrives with no failure line behind it. Without the line that the logger adds,
  // the log would show a failed test and no reason.
  EXPECT_EQ(logger.CompleteTest(TEST_STATUS_FAIL), TEST_STATUS_FAIL);
  EXPECT_TRUE(logger.Has("Test 'Silent Fail' failed."));
}

// A failure or abort line with nothing to read (as a module writes when the
// text it meant to give is empty) counts like any other line of its
// severity, so the test and the suite fail; only its text stays out of the
// window and the report, where a bare FAIL would say nothing.
struct BlankLineCase {
  // Becomes the last part of the test's name, so it has to be unique in the list and made of
  // letters, digits or underscores.
  const char* name;
  TEST_STATUS status;
  const char* text;
  // False makes the entry an action, where the failure is counted in the aborts.
  bool actualTest;
  uint32_t failures;  // what the entry counts for the line
  uint32_t aborts;
};

// A parameterised test needs the fixture and the parameter interface in one class, so this joins
// the two and adds nothing else.
class BlankFailureLineTest : public AccountingTest, public ::testing::WithParamInterface<BlankLineCase> {};

TEST_P(BlankFailureLineTest, CountsButIsNotWritten) {
  const BlankLineCase& c = GetParam();
  CapturingLogger logger;
  Register(logger);
  entry->IsActualTest(c.actualTest);
  logger.StartTest("Quiet Failure", 0);
  // In an action a failure is turned into an abort before it is counted, and the call returns the
  // severity after that change.
  const TEST_STATUS severity = c.actualTest ? c.status : TEST_STATUS_ABORT;
  // The text goes in as an argument to %s, so the line becomes blank only through formatting. A
  // check of the format string would not notice it.
  EXPECT_EQ(KXLogger::LogFormatted(&logger, c.status, "%s", c.text), severity);
  EXPECT_EQ(entry->FailureCount(), c.failures);
  EXPECT_EQ(entry->AbortCount(), c.aborts);
  logger.CompleteTest(logger.TestStatus());
  // Lines the logger adds when the test is completed may have these severities too. They are
  // allowed here as long as they contain something to read.
  for (const Written& line : logger.lines) {
    if (line.status != TEST_STATUS_FAIL && line.status != TEST_STATUS_ABORT) continue;
    EXPECT_FALSE(KXLogger::IsBlankFailureLine(line.status, line.text.c_str())) << "a blank line was written";
  }
  // Even though the line was kept out of the log, the failure must still be visible in the entry's
  // status.
  EXPECT_NE(entry->TestStatus() & (TEST_STATUS_FAIL | TEST_STATUS_ABORT), 0u);
  // The counters are fetched for the failure message below. The expectation itself rests on
  // SuitePassed alone.
  uint32_t aborts = 0, fails = 0, warnings = 0, infos = 0, unknowns = 0;
  suite->GetLogStats(aborts, fails, warnings, infos, unknowns);
  EXPECT_FALSE(suite->SuitePassed()) << "fails " << fails << ", aborts " << aborts;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BlankFailureLineTest,
    ::testing::Values(BlankLineCase{"Empty", TEST_STATUS_FAIL, "", true, 1, 0},
                      BlankLineCase{"LineFeed", TEST_STATUS_FAIL, "\n", true, 1, 0},
                      BlankLineCase{"Spaces", TEST_STATUS_FAIL, " \t\r\n", true, 1, 0},
                      BlankLineCase{"Abort", TEST_STATUS_ABORT, "\n", true, 0, 1},
                      // In an action a failure line counts as an abort.
                      BlankLineCase{"FailInAnAction", TEST_STATUS_FAIL, "\n", false, 0, 1}),
    [](const ::testing::TestParamInfo<BlankLineCase>& info) { return std::string(info.param.name); });

// The closing lines of a test whose only failure line was blank name the
// test and count that line as its failure.
TEST_F(AccountingTest, ABlankFailureLineIsCountedInTheTestsClosingLines) {
  CapturingLogger logger;
  Register(logger);
  logger.StartTest("Quiet Failure", 0);
  KXLogger::LogFormatted(&logger, TEST_STATUS_FAIL, "%s", "\n");
  EXPECT_EQ(logger.CompleteTest(logger.TestStatus()), TEST_STATUS_FAIL);
  const Written* stopping = logger.Find("Stopping Test [ Quiet Failure:");
  ASSERT_NE(stopping, nullptr);
  EXPECT_NE(stopping->text.find("Fails (1); Aborts (0)"), std::string::npos) << stopping->text;
  EXPECT_EQ(stopping->color, kDarkRed);
  // The failure is counted already, so no line of its own stands in for it.
  EXPECT_FALSE(logger.Has("Test 'Quiet Failure' failed."));
}

TEST(BlankFailureLine, OnlyFailureAndAbortLinesOfWhiteSpaceAreBlank) {
  // A null text counts as blank and is not read.
  EXPECT_TRUE(KXLogger::IsBlankFailureLine(TEST_STATUS_FAIL, nullptr));
  EXPECT_TRUE(KXLogger::IsBlankFailureLine(TEST_STATUS_ABORT, "\r\n"));
  // One visible character is enough for the line to be kept, whatever white space surrounds it.
  EXPECT_FALSE(KXLogger::IsBlankFailureLine(TEST_STATUS_FAIL, "\n."));
  EXPECT_FALSE(KXLogger::IsBlankFailureLine(TEST_STATUS_FAIL, " x "));
  for (TEST_STATUS other : {TEST_STATUS_INFO, TEST_STATUS_WARNING, TEST_STATUS_ERROR, TEST_STATUS(0)})
    EXPECT_FALSE(KXLogger::IsBlankFailureLine(other, "\n")) << other;  // blank lines space other text out
}

// Other lines are written as they are, blank or not.
TEST_F(AccountingTest, BlankInformationLinesAreStillWritten) {
  CapturingLogger logger;
  Register(logger);
  logger.StartTest("Spaced Test", 0);
  // Starting the test has already written lines, so the new one is measured against this count.
  const size_t before = logger.lines.size();
  KXLogger::LogFormatted(&logger, TEST_STATUS_INFO, "%s", "\n");
  ASSERT_EQ(logger.lines.size(), before + 1);
  EXPECT_EQ(logger.lines.back().text, "\n");
}

TEST_F(AccountingTest, OperatorAbortIsNamedInTheClosingLines) {
  CapturingLogger logger;
  Register(logger);
  logger.StartTest("Long Test", 0);
  // This flag makes the closing line name the user. An abort status without it gives the plain
  // aborted line, as in the earlier abort test.
  suite->SetAbortedByUser();
  // The return code is folded into the logger's status as an abort, and an aborted test completes
  // as failed.
  EXPECT_EQ(logger.CompleteTest(logger.TranslateTestStatus(KX_RC_USER_ABORT)), TEST_STATUS_FAIL);
  EXPECT_TRUE(logger.Has("Test aborted by user: Long Test."));
  EXPECT_TRUE(logger.Has("Test 'Long Test' did not execute all required steps."));
}

TEST_F(AccountingTest, ActionFailureCountsAsAnAbort) {
  // The level decides whether the explanation is written. The conversion and the counts have to be
  // the same at both levels.
  for (eKXLogVerbosity level : {KX_VERBOSITY_DIAGNOSTIC, KX_VERBOSITY_NORMAL}) {
    SCOPED_TRACE(static_cast<int>(level));
    // A new entry for each round, so that its abort count starts at zero and 1 is the right answer
    // both times.
    CTestLog& action = NextEntry("Set-up Action", false);
    CAppState::KXLogVerbosityLevel(level);
    CapturingLogger logger;
    Register(logger);
    // DoWrite returns the converted severity, so the caller sees an abort although it logged a
    // failure.
    EXPECT_EQ(logger.DoWrite(TEST_STATUS_FAIL, KX_VERBOSITY_MINIMAL, nullptr, "could not reset"), TEST_STATUS_ABORT);
    EXPECT_EQ(logger.CompleteTest(logger.TestStatus()), TEST_STATUS_ABORT);
    const bool diagnosed = logger.Find("This is not a pass/fail test.") != nullptr;
    EXPECT_EQ(diagnosed, level == KX_VERBOSITY_DIAGNOSTIC);
    if (diagnosed) {
      EXPECT_EQ(logger.lines[1].text, "could not reset");  // the diagnostic comes first
    }
    EXPECT_EQ(action.AbortCount(), 1u);
    EXPECT_EQ(action.FailureCount(), 0u);
    EXPECT_EQ(logger.Find("Stopping Test"), nullptr);  // actions get no stop lines
  }
}

TEST_F(AccountingTest, UnexpectedElementsInTheReturnedStatusAreReported) {
  CAppState::KXLogVerbosityLevel(KX_VERBOSITY_DIAGNOSTIC);
  CapturingLogger logger;
  Register(logger);
  logger.StartTest("Odd Test", 0);
  // The call returns 1, so unexpected elements in the returned status are reported but do not fail
  // the test.
  EXPECT_EQ(logger.CompleteTest(TEST_STATUS_NOT_LOGGED | TEST_STATUS_ERROR), 1u);
  // Both bits: only the first line, which strips both.
  EXPECT_TRUE(logger.Has("Unexpected TEST_STATUS return value element: TEST_STATUS_NOT_LOGGED."));
  EXPECT_FALSE(logger.Has("Unexpected TEST_STATUS return value element: TEST_STATUS_ERROR."));
}

TEST_F(AccountingTest, UnknownLinesAreCountedAndMentionedAtTheEnd) {
  CAppState::KXLogVerbosityLevel(KX_VERBOSITY_DIAGNOSTIC);
  CapturingLogger logger;
  Register(logger);
  logger.StartTest("Unknown Lines", 0);
  // This bit belongs to no severity, so the line can't be sorted under any of the others and goes
  // to the count of unknown lines.
  logger.DoWrite(0x10000000, KX_VERBOSITY_MINIMAL, nullptr, "what is this");
  logger.DoWrite(0x10000000, KX_VERBOSITY_MINIMAL, nullptr, "and this");
  EXPECT_EQ(entry->UnknownCount(), 2u);
  logger.CompleteTest(logger.TestStatus());
  EXPECT_TRUE(logger.Has("Test log has 2 unexpected log entries"));
}

// ---- held-back lines ----

TEST_F(AccountingTest, HeldBackLinesOfAPassingTestAreDropped) {
  CapturingLogger logger;
  Register(logger);
  // Switched on before the test starts, so that its header and all its lines are subject to
  // holding back.
  logger.EnableLogOnlyFailures();
  logger.StartTest("Passing", 0);
  KXLogger::LogFormatted(&logger, TEST_STATUS_INFO, "step one");
  KXLogger::LogFormatted(&logger, TEST_STATUS_WARNING, "step two");
  // The status holds information and a warning but no failure, so the test passes and the held
  // text is thrown away, including the closing line with the counts.
  logger.CompleteTest(logger.TestStatus());
  ASSERT_EQ(logger.lines.size(), 3u);  // start time, stop time, duration
  EXPECT_EQ(logger.lines[0].text.rfind("Start time: ", 0), 0u);
  EXPECT_FALSE(logger.Find("step one"));
  EXPECT_EQ(entry->WarningCount(), 1u);  // counted all the same
}

TEST_F(AccountingTest, HeldBackLinesOfAFailingTestAreWrittenAtItsStop) {
  CapturingLogger logger;
  Register(logger);
  logger.EnableLogOnlyFailures();
  logger.StartTest("Failing", 0);
  KXLogger::LogFormatted(&logger, TEST_STATUS_INFO, "step one");
  KXLogger::LogFormatted(&logger, TEST_STATUS_FAIL, "step two failed\n");
  EXPECT_EQ(logger.lines.size(), 1u);  // only the start time so far
  logger.CompleteTest(logger.TestStatus());
  const Written* held = logger.Find("\r\n===============\r\n\r\nNow Starting Test: Failing\r\n");
  ASSERT_NE(held, nullptr);
  // Header, lines and closing counts arrive as one text in a single write. A line feed is added to
  // "step one", which had none, but "step two failed" already ended in one and gets no second.
  EXPECT_EQ(held->text,
            "\r\n===============\r\n\r\nNow Starting Test: Failing\r\n"
            "step one\nstep two failed\n"
            "Stopping Test [ Failing:\n     Number of: Fails (1); Aborts (0); Warnings (0) ]\r\n\r\n");
  // One write has one format, so the whole held text, including the information line, takes the
  // colour of a failed test.
  EXPECT_EQ(held->color, kDarkRed);
}

// ---- suite summary ----

TEST_F(AccountingTest, SummaryCountsEveryEntryAndTagsTheResult) {
  CapturingLogger logger;
  Register(logger);
  logger.StartTest("First", 0);
  KXLogger::LogFormatted(&logger, TEST_STATUS_WARNING, "warn");
  logger.CompleteTest(logger.TestStatus());
  NextEntry("Second", true);
  // The logger is used for a second test, so the state and status of the first are cleared before
  // the start. Otherwise the warning from the first test could carry over into the second.
  logger.InitTest();
  logger.ClearTestStatus();
  logger.StartTest("Second", 0);
  KXLogger::LogFormatted(&logger, TEST_STATUS_FAIL, "fail");
  logger.CompleteTest(logger.TestStatus());

  CUIUpdate::GetUIUpdate()->AbortTestSuite(true);
  // Emptied so that the indexes below count from the first line of the summary.
  logger.lines.clear();
  EXPECT_EQ(logger.DumpSummaryCounts(), 0);
  EXPECT_TRUE(logger.SummaryDumped());
  ASSERT_GE(logger.lines.size(), 4u);
  EXPECT_EQ(logger.lines[0].text, "\n*** TEST SUITE WAS ABORTED BY USER ***");
  EXPECT_EQ(logger.lines[1].text, "One or more functions called in this Test Suite failed to perform required tasks.");
  // The two tests logged one failure, one warning and no abort. The second failure and the abort
  // come from the summary's own lines above this one, so those have to be written before the
  // totals are taken.
  EXPECT_EQ(logger.lines[2].text, "TEST SUITE SUMMARY:\n    [ Fails (2); Aborts (1); Warnings (1) ]\n");
  EXPECT_EQ(logger.lines[2].color, kDarkRed);
  // This line counts tests and not log lines, so it stays at one failed test while the failures
  // above are 2.
  EXPECT_EQ(logger.lines[3].text, "TEST RESULTS:\n    [ Passed (1); Failed (1) ]");
  const auto tags = suite->MetaTags();
  EXPECT_EQ(tags.back(), "name='Suite-Result' content='FAIL [Fails (2); Aborts (1); Warnings (1)]'");
}

TEST_F(AccountingTest, SummaryOfACleanSuiteIsGreenAndPasses) {
  CapturingLogger logger;
  Register(logger);
  // No line is logged between start and completion. A test that reports nothing still counts as
  // passed.
  logger.StartTest("Only", 0);
  logger.CompleteTest(logger.TestStatus());
  logger.lines.clear();
  logger.DumpSummaryCounts();
  ASSERT_EQ(logger.lines.size(), 2u);
  EXPECT_EQ(logger.lines[0].color, kGreen);
  EXPECT_EQ(logger.lines[1].text, "TEST RESULTS:\n    [ Passed (1); Failed (0) ]");
  // The tag of a passing suite carries no counts, unlike the one for a failed suite.
  EXPECT_EQ(suite->MetaTags().back(), "name='Suite-Result' content='PASS'");
}

TEST_F(AccountingTest, SummaryNotesASuiteThatRanNoTest) {
  // The only entry becomes an action, so the suite has no pass/fail test at all.
  entry->IsActualTest(false);
  CapturingLogger logger;
  logger.DumpSummaryCounts();
  EXPECT_TRUE(logger.Has("No tests in this Test Suite were run."));
  // The notice is itself counted as a failure in the open entry, so a suite that ran no test does
  // not pass unnoticed.
  EXPECT_EQ(entry->FailureCount(), 1u);
}

TEST_F(AccountingTest, SummaryWithoutAnOpenPageWritesNothing) {
  CapturingLogger logger;
  // Closing the page takes away the place the summary would be counted in, so the call must give
  // up before it writes its first line.
  entry->Close();
  EXPECT_EQ(logger.DumpSummaryCounts(), KX_RC_USER_ABORT);
  EXPECT_TRUE(logger.lines.empty());
}

TEST_F(AccountingTest, StartTestShowsTheHeaderOnTheDisplayOnly) {
  CHARFORMAT2A def{};
  def.cbSize = 84;
  COutputBuffer::InitializeDefaultFormatInfo(def);
  COutputBuffer display;
  // The UI object is given a pointer to a local object here. The last line of the test removes it
  // before the display goes out of scope.
  CUIUpdate::GetUIUpdate()->SetOutputBuffer(&display);
  CapturingLogger logger;
  logger.StartTest("Shown", 0);
  auto items = display.GetText();
  ASSERT_TRUE(items);
  bool headerShown = false;
  for (const COutputItem& item : *items) {
    // The display stores UTF-16 text and the item ends with a space after the line feed, so both
    // are part of the expected text.
    if (item.HasText() && *item.m_pText == u"\r\n===============\r\n\r\nNow Starting Test: Shown\r\n ") {
      headerShown = true;
      EXPECT_EQ(item.m_Format.m_Format.crTextColor, KX_RGB(0, 0, 170));
    }
  }
  EXPECT_TRUE(headerShown);
  // The header was sent to the display without passing through the logger, so no captured line may
  // contain it.
  EXPECT_FALSE(logger.Find("Now Starting Test"));
  EXPECT_EQ(display.FormatDepth(), 0u);  // the display format was reset
  CUIUpdate::GetUIUpdate()->SetOutputBuffer(nullptr);
}

TEST_F(AccountingTest, StartAndCompleteSeeAnAbortOnlyOnceWhileArmed) {
  CapturingLogger logger;
  Register(logger);
  // Arms the exceptions for as long as this object is in scope. The abort request below then leads
  // to a throw.
  CExceptionSwitch on;
  CUIUpdate::GetUIUpdate()->AbortFunction(true);
  EXPECT_THROW(logger.StartTest("Interrupted", 0), KXRunTimeException);
  // Completing the test does not throw again, although the switch is still armed. The interrupted
  // test can therefore be closed in the normal way, and it ends as failed.
  EXPECT_EQ(logger.CompleteTest(logger.TranslateTestStatus(KX_RC_USER_ABORT)), TEST_STATUS_FAIL);
}

}  // namespace
