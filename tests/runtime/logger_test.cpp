// The logger's write path and its variants.
#include <benchcore/Logger.h>

#include <corekit/exceptions.h>

#include "runtime_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using bctest::ReadFile;

// One line as it reached InternalWrite, after DoWrite() has merged the status, checked the
// switches and verbosity, and counted the line in the report entry. The tests compare these stages
// separately, because a line can be merged without being counted, or counted without being
// written. Console, raw and GUI loggers are then checked by what they leave in streams, files, the
// display buffer and the report page.
struct Written {
  TEST_STATUS status;
  std::string text;
  uint32_t formatMask;  // 0xFFFFFFFF: no format
};

class CapturingLogger : public KXLogger {
 public:
  std::vector<Written> lines;

 protected:
  RETURN_CODE InternalWrite(TEST_STATUS status, const char* text, const CFormatInfo* format) override {
    // A missing format is recorded as all bits set, so that it cannot be confused with a format
    // whose mask is 0. The text is copied, so the record does not depend on the caller's buffer.
    lines.push_back({status, text, format != nullptr ? format->m_Format.dwMask : 0xFFFFFFFFu});
    return 0;
  }
};

class LoggerTest : public bctest::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    CHARFORMAT2A def{};
    def.cbSize = 84;
    // Put in place before a test body runs, so the loggers built there find a default format.
    COutputBuffer::InitializeDefaultFormatInfo(def);
  }
};

// ---- DoWrite ----

struct DoWriteCase {
  const char* name;
  TEST_STATUS status;
  eKXLogVerbosity verbosity;
  bool loggingEnabled;
  bool logOnlyFailures;
  // Result, merged status, written lines and counters are held separately because the switches
  // affect them differently.
  TEST_STATUS expectedResult;
  TEST_STATUS expectedTestStatus;
  size_t expectedWritten;
  uint32_t expectedInfo, expectedFail, expectedWarning;
};

class DoWriteTest : public LoggerTest, public ::testing::WithParamInterface<DoWriteCase> {};

TEST_P(DoWriteTest, MergesCountsAndWritesAsTheSwitchesSay) {
  const DoWriteCase& c = GetParam();
  CapturingLogger logger;
  if (!c.loggingEnabled) logger.DisableLogging();
  if (c.logOnlyFailures) logger.EnableLogOnlyFailures();
  // The format is null in each case, and the text has no format signs, so only status, verbosity
  // and switches decide the outcome.
  EXPECT_EQ(logger.DoWrite(c.status, c.verbosity, nullptr, "line"), c.expectedResult);
  EXPECT_EQ(logger.TestStatus(), c.expectedTestStatus);
  EXPECT_EQ(logger.lines.size(), c.expectedWritten);
  EXPECT_EQ(entry->InfoCount(), c.expectedInfo);
  EXPECT_EQ(entry->FailureCount(), c.expectedFail);
  EXPECT_EQ(entry->WarningCount(), c.expectedWarning);
}

// The expected test status has the bit 1 in each row, with the merged status beside it. An ERROR
// is written and returned but adds nothing to it, and is counted as info. Disabled logging returns
// 0 and still merges the FAIL. A line above the level is merged too, but returns 2 and is not
// counted. A held-back failure returns FAIL and is counted, yet no line is written.
INSTANTIATE_TEST_SUITE_P(
    Cases, DoWriteTest,
    ::testing::Values(
        DoWriteCase{"ErrorBitStripped", TEST_STATUS_ERROR, KX_VERBOSITY_MINIMAL, true, false, TEST_STATUS_ERROR, 1, 1,
                    1, 0, 0},
        DoWriteCase{"NotLoggedBitStripped", TEST_STATUS_NOT_LOGGED | TEST_STATUS_INFO, KX_VERBOSITY_NORMAL, true,
                    false, TEST_STATUS_INFO, 1 | TEST_STATUS_INFO, 1, 1, 0, 0},
        DoWriteCase{"LoggingDisabledStillMerges", TEST_STATUS_FAIL, KX_VERBOSITY_MINIMAL, false, false, 0,
                    1 | TEST_STATUS_FAIL, 0, 0, 0, 0},
        DoWriteCase{"VerbosityAboveLevelReturnsNotLogged", TEST_STATUS_INFO, KX_VERBOSITY_VERBOSE, true, false, 2,
                    1 | TEST_STATUS_INFO, 0, 0, 0, 0},
        DoWriteCase{"AtLevelIsWritten", TEST_STATUS_WARNING, KX_VERBOSITY_NORMAL, true, false, TEST_STATUS_WARNING,
                    1 | TEST_STATUS_WARNING, 1, 0, 0, 1},
        DoWriteCase{"HeldBackIsCountedNotWritten", TEST_STATUS_FAIL, KX_VERBOSITY_MINIMAL, true, true,
                    TEST_STATUS_FAIL, 1 | TEST_STATUS_FAIL, 0, 0, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoggerTest, DefaultVerbosityByStatus) {
  // The values 0x60000000 and 0 get the same level as an info line.
  const struct {
    TEST_STATUS status;
    eKXLogVerbosity verbosity;
  } cases[] = {{TEST_STATUS_INFO, KX_VERBOSITY_NORMAL},   {TEST_STATUS_WARNING, KX_VERBOSITY_LOW},
               {TEST_STATUS_ERROR, KX_VERBOSITY_MINIMAL}, {TEST_STATUS_ABORT, KX_VERBOSITY_MINIMAL},
               {TEST_STATUS_FAIL, KX_VERBOSITY_MINIMAL},  {0x60000000, KX_VERBOSITY_NORMAL},
               {0, KX_VERBOSITY_NORMAL},                  {TEST_STATUS_SUCCESS, KX_VERBOSITY_NORMAL}};
  for (const auto& c : cases) EXPECT_EQ(KXLogger::GetDefaultLogVerbosity(c.status), c.verbosity) << c.status;
}

TEST_F(LoggerTest, DiagnosticLinesGetTheDiagnosticFormat) {
  // The level is raised first, so that the line passes the verbosity check and reaches
  // InternalWrite.
  CAppState::KXLogVerbosityLevel(KX_VERBOSITY_DIAGNOSTIC);
  CapturingLogger logger;
  logger.DoWrite(TEST_STATUS_INFO, KX_VERBOSITY_DIAGNOSTIC, nullptr, "diag");
  ASSERT_EQ(logger.lines.size(), 1u);
  // No format was passed in, so the logger itself chose this one from the verbosity.
  EXPECT_EQ(logger.lines[0].formatMask, DefaultDiagnosticFormat().m_Format.dwMask);
}

TEST_F(LoggerTest, LogFormattedFormatsAndUsesTheDefaultVerbosity) {
  CapturingLogger logger;
  EXPECT_EQ(KXLogger::LogFormatted(&logger, TEST_STATUS_WARNING, "value %d of %s", 7, "dev"), TEST_STATUS_WARNING);
  // Uses the overload that takes the format as a string object. The doubled sign comes out as one,
  // giving "view 5%".
  const std::string viewFormat = "view %u%%";
  KXLogger::LogFormatted(&logger, TEST_STATUS_INFO, viewFormat, 5u);
  // Text from outside goes in as an argument: its % signs stay as they are.
  const char* fromDevice = "serial %s%n%d";
  KXLogger::LogFormatted(&logger, TEST_STATUS_INFO, "device says %s", fromDevice);
  ASSERT_EQ(logger.lines.size(), 3u);
  EXPECT_EQ(logger.lines[0].text, "value 7 of dev");
  EXPECT_EQ(logger.lines[1].text, "view 5%");
  EXPECT_EQ(logger.lines[2].text, "device says serial %s%n%d");
  // Without a logger the call returns 0 and does nothing else.
  EXPECT_EQ(KXLogger::LogFormatted(nullptr, TEST_STATUS_FAIL, "nobody %d", 1), 0u);

  CAppState::KXLogVerbosityLevel(KX_VERBOSITY_LOW);  // info lines (3) are now above the level
  // The result tells the caller that the line was dropped, and the count of lines stays at 3.
  EXPECT_EQ(KXLogger::LogFormatted(&logger, TEST_STATUS_INFO, "dropped"), TEST_STATUS_NOT_LOGGED);
  EXPECT_EQ(logger.lines.size(), 3u);
}

TEST_F(LoggerTest, WideTextIsConvertedToUtf8) {
  CapturingLogger logger;
  logger.DoWrite(TEST_STATUS_INFO, KX_VERBOSITY_NORMAL, nullptr, u"gr\u00fc\u00df");
  // The cast picks the wide overload, since a bare nullptr would fit the narrow one as well. A
  // null text is written as an empty line.
  logger.DoWrite(TEST_STATUS_INFO, KX_VERBOSITY_NORMAL, nullptr, static_cast<const char16_t*>(nullptr));
  ASSERT_EQ(logger.lines.size(), 2u);
  EXPECT_EQ(logger.lines[0].text, "gr\xC3\xBC\xC3\x9F");
  EXPECT_EQ(logger.lines[1].text, "");
}

TEST_F(LoggerTest, BreakOnFailureShowsTheLineToTheOperator) {
  bctest::RecordingInput input;
  CapturingLogger logger;
  // A null input is refused with an error code, as there would be nobody to show the line to.
  EXPECT_EQ(logger.EnableBreakOnLogFailure(nullptr), static_cast<RETURN_CODE>(0x80000000u));
  EXPECT_EQ(logger.EnableBreakOnLogFailure(&input), 0);
  // A warning is not a failure, so the single prompt below belongs to the FAIL line.
  logger.DoWrite(TEST_STATUS_WARNING, KX_VERBOSITY_LOW, nullptr, "just a warning");
  logger.DoWrite(TEST_STATUS_FAIL, KX_VERBOSITY_MINIMAL, nullptr, "bad 100%");
  ASSERT_EQ(input.shown.size(), 1u);
  // The prompt puts its own words before the line and leaves the percent sign as it is.
  EXPECT_EQ(input.shown[0], u"Test Failure:  bad 100%");
  EXPECT_EQ(input.timeouts[0], 0xFFFFFFFFu);
  EXPECT_TRUE(input.okFlags[0]);
  logger.DisableBreakOnLogFailure();
  logger.DoWrite(TEST_STATUS_FAIL, KX_VERBOSITY_MINIMAL, nullptr, "again");
  EXPECT_EQ(input.shown.size(), 1u);
}

// Between tests (after one ended, before the next starts) a line is neither
// held back for the test's end nor stopped on: there is no test to end.
TEST_F(LoggerTest, LinesBetweenTestsAreWrittenAtOnce) {
  bctest::RecordingInput input;
  CapturingLogger logger;
  logger.StartTest("First", 0);
  logger.CompleteTest(TEST_STATUS_SUCCESS);
  // The rest of the test rests on this state, so it stops here if the first test is still active.
  ASSERT_FALSE(logger.TestActive());
  // Both switches are turned on only now, so that they act on the line between tests and not on
  // those of the first one.
  logger.EnableLogOnlyFailures();
  logger.EnableBreakOnLogFailure(&input);
  // Starting and completing a test may write lines of their own, so only the growth from here is
  // compared.
  const size_t before = logger.lines.size();
  logger.DoWrite(TEST_STATUS_FAIL, KX_VERBOSITY_MINIMAL, nullptr, "between tests");
  ASSERT_EQ(logger.lines.size(), before + 1);
  EXPECT_EQ(logger.lines.back().text, "between tests");
  EXPECT_TRUE(input.shown.empty());
}

// ---- console loggers ----

// A console logger whose console is a stream of the test's (not a standard
// one): the console gets the tagged line as it is, the log file the line
// with its line end.
class FileConsoleLogger : public KXLoggerConsole {
 public:
  // The base class opens the log file from the path; only the console stream is then replaced by
  // the caller's.
  FileConsoleLogger(const char* path, std::FILE* console) : KXLoggerConsole(path) { m_Console = console; }
  // A derived destructor runs before its base, so the summary no longer goes to the stream that
  // the test owns and closes.
  ~FileConsoleLogger() override { m_Console = stderr; }  // the summary of the destructor goes to stderr
  // Opens the protected write to the test and goes round DoWrite(), so nothing is merged, counted
  // or checked against the verbosity.
  RETURN_CODE Write(TEST_STATUS status, const char* text) { return InternalWrite(status, text, nullptr); }
};

TEST_F(LoggerTest, AConsoleThatIsNoStandardStreamGetsTheLineWithoutItsEnd) {
  const std::filesystem::path file = documents / "file-console.log";
  const std::filesystem::path consoleFile = documents / "console.out";
  std::FILE* console = std::fopen(consoleFile.c_str(), "w");
  ASSERT_NE(console, nullptr);
  {
    FileConsoleLogger logger(file.c_str(), console);
    EXPECT_EQ(logger.Write(TEST_STATUS_WARNING, "odd"), 0);
    // The stream is still open and buffered, and the file is read by its path, so the text must be
    // pushed out first. The log file is read without this step, as the logger has already flushed
    // it.
    std::fflush(console);
    EXPECT_EQ(ReadFile(consoleFile), "WARNING odd");
    EXPECT_EQ(ReadFile(file), "WARNING odd\n");
    ::testing::internal::CaptureStderr();
  }
  ::testing::internal::GetCapturedStderr();
  // Closed only after the logger's scope has ended, because the logger holds this stream while it
  // lives.
  std::fclose(console);
}

// A console logger whose file cannot be opened still writes to the console.
TEST_F(LoggerTest, AConsoleLoggerWithoutItsFileStillWritesTheConsole) {
  ::testing::internal::CaptureStderr();
  {
    // The folders in this path do not exist, so opening the file fails.
    KXLoggerConsole console((documents / "missing" / "dir" / "x.log").c_str());
    // An empty log name is how a logger shows that it has no file.
    EXPECT_EQ(console.GetLogName(), "");
    EXPECT_EQ(console.DoWrite(TEST_STATUS_FAIL, KX_VERBOSITY_MINIMAL, nullptr, "still shown"), TEST_STATUS_FAIL);
  }
  // Searches and does not compare the whole, because the capture also holds the summary written
  // when the logger goes.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("FAIL    still shown\n"), std::string::npos);
}

// The raw logger's own write answers 0 for a line written and flushed, and
// a logger closes its file when it goes (no descriptor is left open).
class WritingRawLogger : public KXLoggerConsoleRaw {
 public:
  using KXLoggerConsoleRaw::KXLoggerConsoleRaw;
  // Gives the tests the bare return code of the write, which DoWrite() replaces with a status.
  RETURN_CODE Write(TEST_STATUS status, const char* text) { return InternalWrite(status, text, nullptr); }
};

// Counts the entries of /proc/self/fd, so it works on Linux only. The descriptor used for the
// listing is probably among them, but it is there in each call, which is why only the difference
// between two counts is used.
size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST_F(LoggerTest, RawLoggerWritesAnswerZeroAndItsFileIsClosedWithIt) {
  const std::filesystem::path file = documents / "raw-answers.log";
  const size_t before = OpenDescriptors();
  {
    WritingRawLogger raw(file.c_str());
    EXPECT_EQ(raw.Write(TEST_STATUS_INFO, "one"), 0);
    // The logger keeps exactly one descriptor open between writes.
    EXPECT_EQ(OpenDescriptors(), before + 1);
  }
  EXPECT_EQ(OpenDescriptors(), before);
  // The raw logger puts no status tag in front, only the line end behind.
  EXPECT_EQ(ReadFile(file), "one\n");
}

TEST_F(LoggerTest, ConsoleTagsEachLineOnStderrAndInTheFile) {
  const std::filesystem::path file = documents / "console.log";
  // The rows match the texts array below by position, so an entry added to one needs its partner
  // in the other.
  const struct {
    TEST_STATUS status;
    const char* line;
  } cases[] = {
      {TEST_STATUS_INFO, "INFO    info line"},
      {TEST_STATUS_WARNING, "WARNING warning line"},
      {TEST_STATUS_ERROR, "ERROR   error line"},
      {TEST_STATUS_ABORT, "ABORT   abort line"},
      {TEST_STATUS_FAIL, "FAIL    fail line"},
      {0x10000000, "unknown line"},          // no valid element: severity 0, no tag
      {0x0C000000, "WARNING mixed line"},    // warning wins over info
      {TEST_STATUS_SUCCESS, "INFO    success line"},
  };
  std::string expected;
  {
    KXLoggerConsole console(file.c_str());
    EXPECT_EQ(console.GetLogName(), file.string());
    ::testing::internal::CaptureStderr();
    const char* texts[] = {"info line",  "warning line", "error line", "abort line",
                           "fail line",  "unknown line", "mixed line", "success line"};
    for (size_t i = 0; i < std::size(cases); ++i) {
      // The lowest verbosity is used for each status, so that none is dropped by level and only
      // the tag differs.
      console.DoWrite(cases[i].status, KX_VERBOSITY_MINIMAL, nullptr, texts[i]);
      expected += std::string(cases[i].line) + "\n";
    }
    // Console and file must hold the same bytes, and the file is complete while the logger is
    // still alive.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
    EXPECT_EQ(ReadFile(file), expected);
    ::testing::internal::CaptureStderr();
  }
  // Its destruction writes the suite summary, to both places.
  const std::string summary = ::testing::internal::GetCapturedStderr();
  // The two warnings are the plain one and the mixed 0x0C000000, which counts as a warning just as
  // it is tagged as one.
  EXPECT_NE(summary.find("INFO    TEST SUITE SUMMARY:\n    [ Fails (2); Aborts (1); Warnings (2) ]\n"),
            std::string::npos)
      << summary;
  EXPECT_NE(ReadFile(file).find("TEST RESULTS:"), std::string::npos);
}

TEST_F(LoggerTest, RawLoggerWithoutPathWritesNothing) {
  // In a folder of this test's own: clearing must not make a file there.
  const std::filesystem::path before = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it is put back at the end for the tests
  // that follow.
  std::filesystem::current_path(documents);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    KXLoggerConsoleRaw raw(nullptr);
    // Without a path the logger reports this name, although nothing is written to that stream
    // either.
    EXPECT_EQ(raw.GetLogName(), "stdout");
    raw.DoWrite(TEST_STATUS_FAIL, KX_VERBOSITY_MINIMAL, nullptr, "fail");
    raw.DoWrite(TEST_STATUS_INFO, KX_VERBOSITY_NORMAL, nullptr, "info");
    EXPECT_EQ(raw.Clear(), 0);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // Clearing the standard output does not open a file of its name.
  EXPECT_FALSE(std::filesystem::exists(documents / "stdout"));
  // Removes a file that a failed check above would have left behind.
  std::filesystem::remove(documents / "stdout");
  std::filesystem::current_path(before);
}

TEST_F(LoggerTest, RawLoggerAppendsLinesUnchangedAndClearEmptiesTheFile) {
  const std::filesystem::path file = documents / "raw.log";
  {
    // Puts a line in the file before the logger opens it, to tell appending from overwriting.
    std::FILE* seed = std::fopen(file.c_str(), "w");
    std::fputs("earlier\n", seed);
    std::fclose(seed);
  }
  KXLoggerConsoleRaw raw(file.c_str());
  raw.DoWrite(TEST_STATUS_WARNING, KX_VERBOSITY_LOW, nullptr, "warned");
  // The earlier line is still there, and the new one can be read at once without closing the
  // logger.
  EXPECT_EQ(ReadFile(file), "earlier\nwarned\n");
  EXPECT_EQ(raw.Clear(), 0);
  EXPECT_EQ(ReadFile(file), "");
  raw.DoWrite(TEST_STATUS_INFO, KX_VERBOSITY_NORMAL, nullptr, "after");
  // After clearing, the logger goes on in the same file from its beginning, with no gap where the
  // old text was.
  EXPECT_EQ(ReadFile(file), "after\n");
}

TEST_F(LoggerTest, RawLoggerWhoseFileCannotOpenReportsLogNotOpen) {
  KXLoggerConsoleRaw raw((documents / "missing" / "dir" / "x.log").c_str());
  EXPECT_EQ(raw.GetLogName(), "");
  // Clear() has no file to empty and answers with its own code, where a working logger answers 0.
  EXPECT_EQ(raw.Clear(), KX_RC_LOG_NOT_OPEN);
  // DoWrite() answers with the status of the line, which does not depend on a file having taken
  // it.
  EXPECT_EQ(raw.DoWrite(TEST_STATUS_INFO, KX_VERBOSITY_NORMAL, nullptr, "x"), TEST_STATUS_INFO);
}

// ---- GUI logger ----

class GuiLoggerTest : public LoggerTest {
 protected:
  // Collects the text items in order and leaves out those that only carry a format. A null result
  // from the buffer means that nothing is waiting.
  std::vector<std::u16string> DisplayedTexts() {
    std::vector<std::u16string> texts;
    auto items = buffer.GetText();
    if (!items) return texts;
    for (const COutputItem& item : *items) {
      if (item.HasText()) texts.push_back(*item.m_pText);
    }
    return texts;
  }

  // A member of the fixture, so it outlives the loggers that the test bodies build on its address.
  COutputBuffer buffer;
};

TEST_F(GuiLoggerTest, NullBufferIsAnInternalError) {
  try {
    KXLoggerGUI logger(nullptr);
    FAIL();
  } catch (const KXRunTimeException& e) {
    // The exact text is compared, so a runtime exception with another cause does not pass for this
    // one.
    EXPECT_STREQ(e.what(), "INTERNAL ERROR: NULL output buffer.");
  }
}

TEST_F(GuiLoggerTest, LineEndsDifferBetweenDisplayAndReport) {
  KXLoggerGUI logger(&buffer);
  logger.DoWrite(TEST_STATUS_INFO, KX_VERBOSITY_NORMAL, nullptr, "with crlf\r\n");
  logger.DoWrite(TEST_STATUS_INFO, KX_VERBOSITY_NORMAL, nullptr, "");
  logger.DoWrite(TEST_STATUS_INFO, KX_VERBOSITY_NORMAL, nullptr, "bare");
  // The three lines arrive joined in one text item. A line that already has its end gets no second
  // one, the empty line becomes a bare CR LF, "bare" gets its end added, and a space closes the
  // item.
  EXPECT_EQ(DisplayedTexts(), std::vector<std::u16string>{u"with crlf\r\n\r\nbare\r\n "});
  const std::string page = PageOf(*entry);
  // The report drops the line end, because each line has an element of its own there.
  EXPECT_NE(page.find("<DIV class='content'>with crlf</DIV>"), std::string::npos) << page;
  EXPECT_NE(page.find("<DIV class='content'>\r\n</DIV>"), std::string::npos) << page;  // stored as CR LF
  EXPECT_NE(page.find("<DIV class='content'>bare</DIV>"), std::string::npos) << page;
}

// The report of a test whose module wrote its failure as an empty line (a
// reason it meant to give was empty) holds no FAIL line without text, and
// the line counts as the failure it is.
TEST_F(GuiLoggerTest, AFailureWrittenAsABlankLineLeavesNoEmptyFailLineInTheReport) {
  KXLoggerGUI logger(&buffer);
  // Registers a local logger in process-wide state, which is why it is taken out again at the end
  // of the test.
  CAppState::Log(&logger);
  logger.GlobalLogExists(true);
  logger.StartTest("Entry One", 0);
  // The format turns the empty reason into a lone line end with the status FAIL.
  KXLogger::LogFormatted(&logger, TEST_STATUS_FAIL, "%s\n", "");
  EXPECT_EQ(logger.CompleteTest(logger.TestStatus()), TEST_STATUS_FAIL);
  const std::string page = PageOf(*entry);
  // A blank line could appear as a CR LF or as nothing between the tags, so both forms are looked
  // for.
  EXPECT_EQ(page.find("<DIV class='label'>FAIL</DIV><DIV class='content'>\r\n</DIV>"), std::string::npos) << page;
  EXPECT_EQ(page.find("<DIV class='label'>FAIL</DIV><DIV class='content'></DIV>"), std::string::npos) << page;
  // The line still counts: the entry fails and its closing line says so.
  EXPECT_EQ(entry->FailureCount(), 1u);
  EXPECT_NE(page.find("Number of: Fails (1); Aborts (0); Warnings (0) ]"), std::string::npos) << page;
  EXPECT_EQ(page.find("Test 'Entry One' failed."), std::string::npos) << page;
  CAppState::Log(nullptr);
}

TEST_F(GuiLoggerTest, ExplicitFormatGivesAReportStyleTheDefaultOneDoesNot) {
  KXLoggerGUI logger(&buffer);
  // The format passed here is the one the logger would choose anyway. The display looks the same
  // for both lines, and only the report tells them apart, by the style attribute.
  logger.DoWrite(TEST_STATUS_FAIL, KX_VERBOSITY_MINIMAL, &DefaultErrorFormat(), "explicit");
  logger.DoWrite(TEST_STATUS_FAIL, KX_VERBOSITY_MINIMAL, nullptr, "implicit");
  const std::string page = PageOf(*entry);
  EXPECT_NE(page.find("<DIV class='err_log' style='font-weight: 700;color:#FF0000'><DIV class='label'>FAIL</DIV>"
                      "<DIV class='content'>explicit</DIV></DIV>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<DIV class='err_log'><DIV class='label'>FAIL</DIV><DIV class='content'>implicit</DIV>"),
            std::string::npos)
      << page;

  // Both are shown in the error format: format item, text, format removed.
  auto items = buffer.GetText();
  ASSERT_TRUE(items);
  int formatted = 0;
  // Looks at three neighbouring items at a time. Adding to i, and not subtracting from the
  // unsigned size, keeps the test right when there are fewer than two items.
  for (size_t i = 0; i + 2 < items->size(); ++i) {
    const COutputItem& push = (*items)[i];
    if (!push.HasText() && push.m_Format.m_Format.dwMask == DefaultErrorFormat().m_Format.dwMask &&
        (*items)[i + 1].HasText() && !(*items)[i + 2].HasText()) {
      ++formatted;
    }
  }
  EXPECT_EQ(formatted, 2);
  // Each format put on for a line was taken off again, so none carries over to the next text.
  EXPECT_EQ(buffer.FormatDepth(), 0u);
}

TEST_F(GuiLoggerTest, ReportStyleParts) {
  // The strength 1000 is cut to 900 in the style, and the 100 further down is raised to 300.
  // Colours are written as two hex digits per part, so 1, 2, 3 gives #010203, and the fourth part
  // does not appear.
  CFormatInfo all(KXColor{1, 2, 3, 255}, KXColor{0xAB, 0xCD, 0xEF, 255}, ETextStrength(1000), false);
  all.setUnderline(false);
  EXPECT_EQ(KXLoggerGUI::MakeReportStyle(&all),
            "font-weight: 900;font-style:italic;text-decoration:underline;color:#010203;"
            "display=inline;background-color:#ABCDEF");
  EXPECT_EQ(KXLoggerGUI::MakeReportStyle(nullptr), "");
  // The info format adds no style at all, like a null one.
  EXPECT_EQ(KXLoggerGUI::MakeReportStyle(&DefaultInfoFormat()), "");
  CFormatInfo light(ETextStrength(100));
  EXPECT_EQ(KXLoggerGUI::MakeReportStyle(&light), "font-weight: 300");
}

TEST_F(GuiLoggerTest, ReportTextIsEscaped) {
  KXLoggerGUI logger(&buffer);
  // Angle bracket, ampersand and double quote are replaced by their entities, while single quotes
  // stay as they are.
  logger.DoWrite(TEST_STATUS_WARNING, KX_VERBOSITY_LOW, nullptr, "a<b & \"c\" 'd'");
  const std::string page = PageOf(*entry);
  EXPECT_NE(page.find("<DIV class='warn_log'><DIV class='label'>WARNING</DIV><DIV class='content'>"
                      "a&lt;b &amp; &quot;c&quot; 'd'</DIV></DIV>"),
            std::string::npos)
      << page;
}

TEST_F(GuiLoggerTest, ConstructionEmptiesTheBufferAndSummaryIsWrittenOnce) {
  // Text from before the logger, which its constructor has to throw away.
  buffer.AddText(std::string_view("old"));
  {
    KXLoggerGUI logger(&buffer);
    EXPECT_EQ(buffer.GetText(), nullptr);
    // Writes the summary by hand, so the destructor at the end of this scope must not write a
    // second one.
    EXPECT_EQ(logger.DumpSummaryCounts(), 0);
  }
  size_t summaries = 0;
  const std::string page = PageOf(*entry);
  // Each search starts one character after the last hit, so a repeated summary would be found too.
  for (size_t at = page.find("TEST SUITE SUMMARY"); at != std::string::npos;
       at = page.find("TEST SUITE SUMMARY", at + 1)) {
    ++summaries;
  }
  EXPECT_EQ(summaries, 1u);
}

TEST_F(LoggerTest, DummyLoggerCountsButWritesNothing) {
  CDummyTULog dummy;
  EXPECT_EQ(dummy.StartTest("x", 0), 0u);
  // The status comes back and the failure is counted as with a real logger, but the page below
  // stays empty.
  EXPECT_EQ(dummy.DoWrite(TEST_STATUS_FAIL, KX_VERBOSITY_MINIMAL, nullptr, "f"), TEST_STATUS_FAIL);
  EXPECT_EQ(entry->FailureCount(), 1u);
  // The given status is handed back unchanged, whatever its bits.
  EXPECT_EQ(dummy.StopTest(0x1234u), 0x1234u);
  EXPECT_EQ(PageOf(*entry), "");
}

}  // namespace
