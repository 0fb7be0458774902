// Start and end of a suite run, level names, the operating-system line and
// the version lines.
#include "runtime_fixture.h"

#include <benchcore/AppState.h>
#include <benchcore/Logger.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/SuiteSetup.h>
#include <benchcore/TestSuiteLog.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <corekit/exceptions.h>
#include <platform/utf.h>

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Versions the test program itself publishes, found the way a library's are.
KX_DEFINE_MODULE_VERSION(VersionTestFull)
KX_EXTERN_C const char* KxVersion_VersionTestCommas() { return "4, 3, 2, 1"; }
// Two parts are given on purpose: the version line has to fill the other two with zeros and read
// 7.5.0.0.
KX_EXTERN_C const char* KxVersion_VersionTestTwoDots() { return "7.5"; }
// There is no number in this text, so the lookup finds the function but the module must still be
// reported as having no version.
KX_EXTERN_C const char* KxVersion_VersionTestJunk() { return "version x"; }

namespace {

using bctest::RuntimeFixture;

// One entry for each call that reaches InternalWrite. The status is the one handed to that step,
// which can differ from the status the caller logged with.
struct Line {
  TEST_STATUS status;
  std::string text;
  // Text colour of the format, or 0xFFFFFFFF when the line came without one. A real COLORREF keeps
  // its top byte zero, so the marker can't be mistaken for a colour.
  COLORREF color;
};

// Replaces just the last step of writing, so the base class still filters by level and converts
// the status before a line lands here.
class CapturingLogger : public KXLogger {
 public:
  std::vector<Line> lines;

 protected:
  RETURN_CODE InternalWrite(TEST_STATUS status, const char* text, const CFormatInfo* format) override {
    // The colour field of a format means something only when its mask has CFM_COLOR. Reading it
    // without this check would report a leftover value as a colour.
    const bool colored = format != nullptr && (format->m_Format.dwMask & CFM_COLOR) != 0;
    lines.push_back({status, text, colored ? format->m_Format.crTextColor : 0xFFFFFFFFu});
    return 0;
  }
};

// Counts its destructions, to catch a logger destroyed twice.
class CountedLogger : public CDummyTULog {
 public:
  // The count is static so that it outlives the object. It carries over between tests, which is
  // why a test sets it to zero before relying on it.
  ~CountedLogger() override { ++destroyed; }
  static inline int destroyed = 0;
};

class CountedInput : public bctest::RecordingInput {
 public:
  ~CountedInput() override { ++destroyed; }
  static inline int destroyed = 0;
};

// Gives the tests a display that the global UI object writes to, so that text shown during suite
// start can be read back through Shown().
class SuiteSetupTest : public RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    CHARFORMAT2A def{};
    def.cbSize = 84;
    CFormatInfo::InitializeDefaultFormat(def);
    // The UI object keeps a pointer to this fixture's member, so TearDown has to take it away
    // again before the fixture is destroyed.
    CUIUpdate::GetUIUpdate()->SetOutputBuffer(&display);
  }
  // The global settings that tests here change are set to null before the base fixture is taken
  // down, so the next test doesn't inherit a pointer to an object that is gone.
  void TearDown() override {
    SetOsReleasePathForTesting(nullptr);
    CAppState::UserInput(nullptr);
    CUIUpdate::GetUIUpdate()->SetOutputBuffer(nullptr);
    RuntimeFixture::TearDown();
  }

  // Copies the display's text items as UTF-8, in order, and skips items that carry no text. When
  // the display returns nothing the result is empty, so callers check for that before indexing.
  std::vector<std::string> Shown() {
    std::vector<std::string> texts;
    if (auto items = display.GetText()) {
      for (const COutputItem& item : *items) {
        if (item.HasText()) texts.push_back(kx::platform::Utf16ToUtf8(*item.m_pText));
      }
    }
    return texts;
  }

  COutputBuffer display;
};

TEST_F(SuiteSetupTest, UnknownLogTypesFailWithThreeLinesOnTheDisplay) {
  for (int type : {2, 3}) {
    // Both pointers start as non-null rubbish. Finding null afterwards proves that the failing
    // call wrote to the references, and any attempt to use or delete the old value would crash the
    // test.
    KXLogger* logger = reinterpret_cast<KXLogger*>(0x1);
    CUserInput* input = reinterpret_cast<CUserInput*>(0x1);
    EXPECT_EQ(Common_InitTestSuite(logger, static_cast<tagTS_LOG_TYPE>(type), input, nullptr, &display, false,
                                   nullptr, true),
              KX_RC_USER_ABORT);
    EXPECT_EQ(logger, nullptr);
    EXPECT_EQ(input, nullptr);
    EXPECT_EQ(CAppState::Log(), nullptr);
    EXPECT_EQ(CAppState::UserInput(), nullptr);
    // The same display serves both rounds, yet exactly three lines are expected each time. A start
    // that did not empty the display would leave six after type 3.
    EXPECT_EQ(Shown(), (std::vector<std::string>{"Exception thrown: Unknown log type: HTML or Console expected.\n ",
                                                 "Unable to create test log.\n ",
                                                 "Unable to create User Input module.\n "}));
  }
}

// Null is passed as the buffer, but the display registered in SetUp still receives the error,
// which is why Shown() has something to read.
TEST_F(SuiteSetupTest, GuiLoggerWithoutABufferEndsInTwoFullStops) {
  KXLogger* logger = nullptr;
  CUserInput* input = nullptr;
  EXPECT_EQ(Common_InitTestSuite(logger, TS_LOG_TYPE_GUI, input, "App", nullptr, false, nullptr, true),
            KX_RC_USER_ABORT);
  const std::vector<std::string> shown = Shown();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0], "Exception thrown: INTERNAL ERROR: NULL output buffer..\n ");
}

TEST_F(SuiteSetupTest, GuiRunStartsWithItsOpeningLines) {
  // Text put in before the start, so that the exact comparison below fails if the start does not
  // empty the display.
  display.AddText(std::string_view("left over from the last run"));
  KXLogger* logger = nullptr;
  CUserInput* input = nullptr;
  ASSERT_EQ(Common_InitTestSuite(logger, TS_LOG_TYPE_GUI, input, "My Suite", &display, false, nullptr, true), 0);
  ASSERT_NE(logger, nullptr);
  ASSERT_NE(input, nullptr);
  // The last argument, true, asks for registration: the application state then holds the same
  // logger the caller got, and the logger knows of it. The next test passes false and finds
  // neither.
  EXPECT_EQ(CAppState::Log(), logger);
  EXPECT_EQ(CAppState::UserInput(), input);
  EXPECT_TRUE(logger->GlobalLogExists());
  EXPECT_EQ(input->GetLog(), logger);

  // The old run's text was emptied; plain lines join into one item.
  EXPECT_EQ(Shown(), (std::vector<std::string>{
                         "Test log initialized.\r\nLog Level: Normal\r\nUser Input module initialized\r\n "}));
  // The opening line must reach the report page as well as the display.
  const std::string page = PageOf(*entry);
  EXPECT_NE(page.find("Test log initialized."), std::string::npos);

  // Ending the suite clears the caller's two references along with the application state, so no
  // copy of the freed pointers is left in either place.
  EXPECT_EQ(Common_EndTestSuite(logger, input), 0);
  EXPECT_EQ(logger, nullptr);
  EXPECT_EQ(input, nullptr);
  EXPECT_EQ(CAppState::Log(), nullptr);
  EXPECT_EQ(CAppState::UserInput(), nullptr);
}

TEST_F(SuiteSetupTest, AnUnregisteredLoggerKnowsThereIsNoGlobalLog) {
  KXLogger* logger = nullptr;
  CUserInput* input = nullptr;
  const std::filesystem::path log = documents / "console.log";
  ASSERT_EQ(Common_InitTestSuite(logger, TS_LOG_TYPE_CONSOLE, input, nullptr, nullptr, false, log.c_str(), false),
            0);
  EXPECT_EQ(CAppState::Log(), nullptr);
  EXPECT_FALSE(logger->GlobalLogExists());
  EXPECT_NE(dynamic_cast<KXLoggerConsole*>(logger), nullptr);
  // The input module is registered even though the logger is not. The final argument concerns the
  // logger alone.
  EXPECT_EQ(CAppState::UserInput(), input);
  // The suite is ended before the file is read, so the check does not depend on when the logger
  // flushes its output.
  Common_EndTestSuite(logger, input);
  EXPECT_NE(bctest::ReadFile(log).find("Test log initialized."), std::string::npos);
}

TEST_F(SuiteSetupTest, EndingWithANullReferenceDestroysTheRegisteredLoggerOnce) {
  CountedLogger::destroyed = 0;
  CountedInput::destroyed = 0;
  // Made with new because ending the suite deletes the logger and the input it finds. Objects on
  // the stack must not be registered for this call.
  auto* registered = new CountedLogger;
  CAppState::Log(registered);
  auto* input = new CountedInput;
  CAppState::UserInput(input);
  // The caller's logger reference is null here, so the only way to the logger is through the
  // application state.
  KXLogger* none = nullptr;
  CUserInput* inputRef = input;
  EXPECT_EQ(Common_EndTestSuite(none, inputRef), 0);
  EXPECT_EQ(CountedLogger::destroyed, 1);
  EXPECT_EQ(CountedInput::destroyed, 1);
  EXPECT_EQ(CAppState::Log(), nullptr);
  EXPECT_EQ(CAppState::UserInput(), nullptr);
  EXPECT_EQ(Common_EndTestSuite(none, inputRef), 0);  // nothing left
  EXPECT_EQ(CountedLogger::destroyed, 1);

  // The reference's logger goes when it is the registered one, once.
  auto* both = new CountedLogger;
  // The same object is reachable in two ways, by reference and by registration. The count must go
  // from 1 to 2; a 3 would mean it was deleted through both.
  CAppState::Log(both);
  KXLogger* ref = both;
  CUserInput* noInput = nullptr;
  EXPECT_EQ(Common_EndTestSuite(ref, noInput), 0);
  EXPECT_EQ(CountedLogger::destroyed, 2);
  EXPECT_EQ(ref, nullptr);
  EXPECT_EQ(CAppState::Log(), nullptr);

  // The no-argument form ends what the application state holds.
  CAppState::Log(new CountedLogger);
  CAppState::UserInput(new CountedInput);
  // Called twice to show that the second call finds nothing and still returns 0. The totals grow
  // by one each: loggers from 2 to 3, inputs from 1 to 2.
  EXPECT_EQ(Common_EndTestSuite(), 0);
  EXPECT_EQ(Common_EndTestSuite(), 0);
  EXPECT_EQ(CountedLogger::destroyed, 3);
  EXPECT_EQ(CountedInput::destroyed, 2);

  CUserInput* cleanup = new CountedInput;
  CAppState::UserInput(cleanup);
  // Ends the input module alone, with the same effect on its reference and on the application
  // state as a full suite end.
  EXPECT_EQ(Common_CleanupUserInput(cleanup), 0);
  EXPECT_EQ(cleanup, nullptr);
  EXPECT_EQ(CAppState::UserInput(), nullptr);
  EXPECT_EQ(CountedInput::destroyed, 3);
}

TEST(LogLevelNameTest, NamesOfEveryLevel) {
  // Levels 6 and 254 have no name of their own and share the one of level 5. The name changes
  // again at 255.
  const struct {
    int level;
    const char* name;
  } cases[] = {{0, "Quiet"},      {1, "Minimal"},    {2, "Low"},        {3, "Normal"},    {4, "Verbose"},
               {5, "Diagnostic"}, {6, "Diagnostic"}, {254, "Diagnostic"}, {255, "Internal"}};
  for (const auto& c : cases) {
    EXPECT_EQ(*GetLogLevelName(static_cast<eKXLogVerbosity>(c.level)), c.name) << c.level;
  }
}

// ---- banners ----

class BannerTest : public SuiteSetupTest {
 protected:
  // Writes the file and points the reader at it. The stream is a temporary, so it is closed and
  // the contents are on disk before the path is set. The path is returned because the error text
  // for a missing key quotes it.
  std::string OsRelease(const std::string& contents) {
    const std::filesystem::path path = documents / "os-release";
    std::ofstream(path, std::ios::binary) << contents;
    SetOsReleasePathForTesting(path.c_str());
    return path.string();
  }
  // Asks the running system for its release, so the expected lines hold on whatever machine runs
  // the tests.
  static std::string KernelRelease() {
    struct utsname system {};
    return ::uname(&system) == 0 ? system.release : "<Unknown Build>";
  }
};

TEST_F(BannerTest, OperatingSystemLineFromOsRelease) {
  // PRETTY_NAME comes first and itself ends in NAME, so a search that did not match whole keys
  // would give the longer text with the code name.
  OsRelease("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  CapturingLogger logger;
  Common_DisplayOSVersionInfo(&logger);
  ASSERT_EQ(logger.lines.size(), 1u);
  EXPECT_EQ(logger.lines[0].status, TEST_STATUS_INFO);
  EXPECT_EQ(logger.lines[0].text, "Debian GNU/Linux Version 12 (OS Build " + KernelRelease() + ")");
}

TEST_F(BannerTest, AMissingVersionIsReportedAndReplaced) {
  // VERSION is not VERSION_ID, so the version counts as missing, and the single quotes around the
  // name must be stripped. The error is written first and the version line still follows.
  const std::string path = OsRelease("NAME='Plain'\nVERSION=1\n");
  CapturingLogger logger;
  Common_DisplayOSVersionInfo(&logger);
  ASSERT_EQ(logger.lines.size(), 2u);
  EXPECT_EQ(logger.lines[0].status, TEST_STATUS_ERROR);
  EXPECT_EQ(logger.lines[0].text, "OS Release Read Error: value not present  key = " + path + " VERSION_ID.\n");
  EXPECT_EQ(logger.lines[1].text, "Plain Version <Unknown OS> (OS Build " + KernelRelease() + ")");

  // With no file at all, both the name and the version are unavailable, but one error line is
  // expected, not two. The name then falls back to Linux.
  SetOsReleasePathForTesting((documents / "absent").c_str());
  logger.lines.clear();
  Common_DisplayOSVersionInfo(&logger);
  ASSERT_EQ(logger.lines.size(), 2u);
  EXPECT_NE(logger.lines[0].text.find("No such file or directory"), std::string::npos);
  EXPECT_EQ(logger.lines[1].text, "Linux Version <Unknown OS> (OS Build " + KernelRelease() + ")");

  try {
    // A null logger leaves nowhere to report to, so an exception is expected. The try block is
    // used because the message is checked too, not just the type.
    Common_DisplayOSVersionInfo(nullptr);
    ADD_FAILURE() << "no exception for a null logger";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "INTERNAL ERROR: null KXLogger ptr.");
  }
}

TEST_F(BannerTest, VersionLinesReadEachLibrarysCompiledInVersion) {
  // The extension is dropped to find the function, so .dll and .exe both work:
  // VersionTestCommas.dll leads to KxVersion_VersionTestCommas, and its commas become dots. The
  // last name can't be part of a C function name and must end in the plain warning.
  const struct {
    const char* file;
    const char* line;  // null: no version
  } cases[] = {
      {"BenchCore.dll", "BenchCore.dll ver " KX_VERSION_STRING ".0"},
      {"VersionTestFull.dll", "VersionTestFull.dll ver " KX_VERSION_STRING ".0"},
      {"VersionTestCommas.dll", "VersionTestCommas.dll ver 4.3.2.1"},
      {"VersionTestTwoDots.exe", "VersionTestTwoDots.exe ver 7.5.0.0"},
      {"VersionTestJunk.dll", nullptr},
      {"NoSuchModule.dll", nullptr},
      {"../bad name.dll", nullptr},
  };
  for (const auto& c : cases) {
    CapturingLogger logger;
    // Tags pile up in the suite over the whole loop, so the growth is compared and not the total.
    const size_t tagsBefore = suite->MetaTags().size();
    Common_DisplayFileVersion(std::string(c.file), &logger);
    ASSERT_EQ(logger.lines.size(), 1u) << c.file;
    if (c.line != nullptr) {
      EXPECT_EQ(logger.lines[0].text, c.line);
      EXPECT_EQ(logger.lines[0].status, TEST_STATUS_INFO);
      // A COLORREF holds blue in its third byte, so this is a dark blue: red 0, green 0, blue 95.
      EXPECT_EQ(logger.lines[0].color, 0x005F0000u);
      ASSERT_EQ(suite->MetaTags().size(), tagsBefore + 1) << c.file;
      EXPECT_EQ(suite->MetaTags().back(), std::string("name='Test-Version' content='") + c.line + "'");
    } else {
      EXPECT_EQ(logger.lines[0].text, std::string("Could not get version information for ") + c.file + "\n");
      EXPECT_EQ(logger.lines[0].status, TEST_STATUS_WARNING);
      EXPECT_EQ(suite->MetaTags().size(), tagsBefore) << c.file;
    }
  }
}

TEST_F(BannerTest, EngineVersionsFollowABlankLine) {
  CapturingLogger logger;
  Common_DisplayEngineFileVersions(&logger);
  const std::vector<std::string> shown = Shown();
  ASSERT_FALSE(shown.empty());
  // The blank line goes to the display and not to the logger, which is why the logger holds five
  // lines and not six.
  EXPECT_EQ(shown[0], "\n ");
  ASSERT_EQ(logger.lines.size(), 5u);
  const char* files[] = {"Workbench.exe", "CoreKit.dll", "PromptKit.dll", "BenchCore.dll", "PlanReader.dll"};
  for (size_t i = 0; i < 5; ++i) {
    // A module that is not loaded into the test program has no version to show, so either form of
    // the line passes, as long as it names the right file at this position.
    EXPECT_EQ(logger.lines[i].text.rfind(files[i], 0) == 0 ||
                  logger.lines[i].text == std::string("Could not get version information for ") + files[i] + "\n",
              true)
        << logger.lines[i].text;
  }
  // BenchCore is the library under test and therefore present, so here the warning would not do.
  EXPECT_EQ(logger.lines[3].text, "BenchCore.dll ver " KX_VERSION_STRING ".0");
}

}  // namespace
