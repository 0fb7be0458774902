// The program before and after the main dialog: the command line (also as
// the program receives it, past Qt), the title rule, the ini file, hook
// modules found by path only, and the start-up and clean-up hooks with every
// outcome of their results, seen through test hook modules that note what
// they were given and when they were unloaded.
#include "program_fixture.h"

#include <workbench/CommandLine.h>
#include <workbench/WorkbenchApp.h>

#include <benchcore/AppState.h>
#include <benchcore/IniArgs.h>
#include <benchcore/xml/ComError.h>
#include <corekit/exceptions.h>

#include <cstdio>
#include <sstream>

namespace wbprog {
namespace {

// ---- command line ----

struct CommandLineCase {
  // Becomes the last part of the generated test's name, so it has to be unique in the table and
  // hold only letters, digits and underscores.
  const char* name;
  std::vector<std::string> arguments;
  std::string iniPath;
  CKXCommandLine::Pairs pairs;
  std::string error;  // the message of the refusal, empty when accepted
};

class CommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, ParsesAsTheProgramDoes) {
  const CommandLineCase& c = GetParam();
  CKXCommandLine line;
  try {
    line.Parse(c.arguments);
    EXPECT_TRUE(c.error.empty()) << "accepted, expected: " << c.error;
  } catch (const KXAppException& error) {
    EXPECT_EQ(error.what(), c.error);
    return;
  }
  EXPECT_EQ(line.IniPath(), c.iniPath);
  EXPECT_EQ(line.GetPairs(), c.pairs);
}

// A name stays current after it has taken a value, which explains the rows with two values: in /x
// 1 2 the 2 is offered to x again and refused as a duplicate, while a second value for ini
// replaces a.ini with b.ini. Names are compared in lower case, yet the message keeps the spelling
// of the repeated one, so /x 1 /X 2 reports /X 2. Trimming works from the ends only: in the quoted
// row the outer blanks and quotes go, the inner quote stays. A last name without a value leaves no
// pair and raises no error.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    testing::Values(
        CommandLineCase{"Nothing", {}, "", {}, ""},
        CommandLineCase{"IniBySlash", {"/INI", "a.ini"}, "a.ini", {}, ""},
        CommandLineCase{"IniByDash", {"-ini", "a.ini"}, "a.ini", {}, ""},
        CommandLineCase{"NameLowerCased", {"/ProductName", "X"}, "", {{"productname", "X"}}, ""},
        CommandLineCase{"DuplicateShowsTheSecondForm", {"/x", "1", "/X", "2"}, "", {}, "Duplicate command line argument: \"/X 2\""},
        CommandLineCase{"SecondIniValueWins", {"/ini", "a.ini", "b.ini"}, "b.ini", {}, ""},
        CommandLineCase{"SecondValueIsDuplicate", {"/x", "1", "2"}, "", {}, "Duplicate command line argument: \"/x 2\""},
        CommandLineCase{"ValueWithoutName", {"value"}, "", {}, "Invalid command line argument: value"},
        CommandLineCase{"BareSlashNamesNothing", {"/", "v"}, "", {}, "Invalid command line argument: v"},
        CommandLineCase{"QuotesAndBlanksTrimmed", {"/p", "\" inner \"quote\" \r\n"}, "", {{"p", "inner \"quote"}}, ""},
        CommandLineCase{"LastNameWithoutValueDropped", {"/x", "1", "/y"}, "", {{"x", "1"}}, ""},
        // A value after a name is its value, even when it looks like a name.
        CommandLineCase{"AbsoluteIniPath", {"/ini", "/home/u/a.ini"}, "/home/u/a.ini", {}, ""},
        CommandLineCase{"DashValue", {"/offset", "-5", "/b", "x"}, "", {{"offset", "-5"}, {"b", "x"}}, ""},
        CommandLineCase{"SlashValueAfterName", {"/a", "/b"}, "", {{"a", "/b"}}, ""},
        CommandLineCase{"NameAfterValue", {"/ini", "/a.ini", "/b", "2"}, "/a.ini", {{"b", "2"}}, ""}),
    [](const testing::TestParamInfo<CommandLineCase>& info) { return std::string(info.param.name); });

// The program's own arguments reach our parser whole: Qt's options are not
// taken out first. "-style a b" is ours, so "b" is a second value of "style".
TEST(ProgramArguments, QtOptionsAreNotTakenFromOurs) {
  const std::filesystem::path demo = ProgramEnvironment::BinFolder() / "WorkbenchDemo";
  ASSERT_TRUE(std::filesystem::exists(demo));
  // The folder change makes ./WorkbenchDemo valid, and the offscreen platform spares the program a
  // display. Since popen reads standard output alone, 2>&1 brings the error stream into the same
  // text. If Qt took -style and a for itself, b would no longer be a second value of style and the
  // expected message could not appear.
  const std::string command = "cd '" + ProgramEnvironment::BinFolder().string() +
                              "' && QT_QPA_PLATFORM=offscreen './WorkbenchDemo' -- -style a b -title t 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  // Called after the loop has read the output to its end. It waits for the program and yields a
  // wait status rather than the plain exit code, so the check below asks only for a value other
  // than zero.
  const int status = ::pclose(pipe);
  EXPECT_NE(output.find("message box: Duplicate command line argument: \"/style b\""), std::string::npos) << output;
  EXPECT_NE(status, 0);
}

// ---- title ----

struct TitleCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> keys;
  std::string title;
};

class TitleRule : public testing::TestWithParam<TitleCase> {};

TEST_P(TitleRule, BuildsTheTitleFromTheIniKeys) {
  CIniArgs arguments;
  for (const auto& [key, value] : GetParam().keys) arguments.AddArg("Tarkel", key, value);
  EXPECT_EQ(BuildAppTitle(arguments), GetParam().title);
}

// A title that is present but empty counts as absent, so ProgramName P is used in its place.
// Otherwise the title wins, and each {*} in it gives way to the program name: {*} - {*} with P
// becomes P - P, while Fixed has no marker and P is not shown. With neither key the result is an
// empty string, not the default title.
INSTANTIATE_TEST_SUITE_P(
    Cases, TitleRule,
    testing::Values(TitleCase{"Neither", {}, ""}, TitleCase{"ProgramNameOnly", {{"ProgramName", "P"}}, "P"},
                    TitleCase{"TitleOnly", {{"title", "T"}}, "T"},
                    TitleCase{"EmptyTitle", {{"title", ""}, {"ProgramName", "P"}}, "P"},
                    TitleCase{"EveryMarkerReplaced", {{"title", "{*} - {*}"}, {"ProgramName", "P"}}, "P - P"},
                    TitleCase{"TitleWithoutMarker", {{"title", "Fixed"}, {"ProgramName", "P"}}, "Fixed"},
                    TitleCase{"EmptyTitleAlone", {{"TITLE", ""}}, ""}),
    [](const testing::TestParamInfo<TitleCase>& info) { return std::string(info.param.name); });

TEST(TitleRule, DefaultTitleCarriesTheParsedVersion) {
  EXPECT_EQ(DefaultAppTitle("4.1.0.0"), "Tarkel 4.1.0.0");
  EXPECT_EQ(DefaultAppTitle("4.1"), "Tarkel 4.1");
  EXPECT_EQ(DefaultAppTitle(""), "Tarkel");
  EXPECT_EQ(DefaultAppTitle("beta"), "Tarkel");
}

// ---- hook modules ----

TEST(HookModules, NamesResolveAgainstTheStartFolderOnly) {
  // A .dll ending, in either case, becomes .so, and a relative name is joined to the start folder
  // and normalised, so /opt/p and ../up/W.so give /opt/up/W.so. An absolute name keeps its folder.
  // Nothing is refused here, not even a result outside the start folder; that check belongs to
  // LoadHookModule.
  EXPECT_EQ(ResolveHookModulePath("DriverFlip.dll", "/opt/p"), "/opt/p/DriverFlip.so");
  EXPECT_EQ(ResolveHookModulePath("Flip.DLL", "/opt/p"), "/opt/p/Flip.so");
  EXPECT_EQ(ResolveHookModulePath("hooks/Y.dll", "/opt/p"), "/opt/p/hooks/Y.so");
  EXPECT_EQ(ResolveHookModulePath("../up/W.so", "/opt/p"), "/opt/up/W.so");
  EXPECT_EQ(ResolveHookModulePath("/abs/Z.so", "/opt/p"), "/abs/Z.so");
}

TEST(HookModules, AModuleOnTheLibraryPathIsNotFoundThere) {
  // libc is loadable by name through the system's search; a hook by that
  // name must come from the start folder or not at all.
  std::string error;
  EXPECT_EQ(LoadHookModule("libc.so.6", error, ProgramEnvironment::BinFolder().string()), nullptr);
  // Searching with rfind from position 0 can match only at the very start, so this means "starts
  // with". The wording after the number is left open; 126 marks a module that was not found.
  EXPECT_EQ(error.rfind("Couldn't open module: libc.so.6.\n\nError = 126: ", 0), 0u) << error;
  EXPECT_EQ(error.back(), '\n');
}

// A hook module is a library of the program folder: the C library named by
// its full path, or a path that leaves the folder, is refused with its path.
TEST(HookModules, AModuleOutsideTheProgramFolderIsRefusedWithItsPath) {
  const std::string bin = ProgramEnvironment::BinFolder().string();
  std::string error;
  // It is the place of the file that is refused, with 123 instead of the 126 of a module not
  // found. The text carries the path twice, as the name asked for and as the file refused.
  EXPECT_EQ(LoadHookModule("/lib/x86_64-linux-gnu/libc.so.6", error, bin), nullptr);
  EXPECT_EQ(error.rfind("Couldn't open module: /lib/x86_64-linux-gnu/libc.so.6.\n\nError = 123: "
                        "/lib/x86_64-linux-gnu/libc.so.6: a hook module must be a library in the program folder ",
                        0),
            0u)
      << error;
  // With a folder called bin this is ../bin/../KxHookStart.dll, which normalises to a file in the
  // folder above, outside the permitted one.
  const std::string leaving = "../" + ProgramEnvironment::BinFolder().filename().string() + "/../KxHookStart.dll";
  EXPECT_EQ(LoadHookModule(leaving, error, bin), nullptr);
  EXPECT_NE(error.find("Error = 123: "), std::string::npos) << error;
  // Here ../bin/KxHookStart.dll leaves the folder and comes back into it, so it loads. The two
  // names together show that the final path decides, not the mere presence of dots.
  const std::string back = "../" + ProgramEnvironment::BinFolder().filename().string() + "/KxHookStart.dll";
  EXPECT_NE(LoadHookModule(back, error, bin), nullptr) << error;
}

TEST(HookModules, AFileThatIsNoModuleIsReportedAsSuch) {
  std::string error;
  EXPECT_EQ(LoadHookModule("KXTestSuiteSchema.xsd", error, ProgramEnvironment::BinFolder().string()), nullptr);
  EXPECT_EQ(error.rfind("Couldn't open module: KXTestSuiteSchema.xsd.\n\nError = 193: ", 0), 0u) << error;
  auto loaded = LoadHookModule("KxHookStart.dll", error, ProgramEnvironment::BinFolder().string());
  ASSERT_NE(loaded, nullptr) << error;
  EXPECT_NE(loaded->GetFunction("Hook_Init"), nullptr);
  EXPECT_EQ(loaded->GetFunction("Hook_Missing"), nullptr);
}

// ---- the start-up routine and the hooks ----

// The program with the main dialog replaced by a note in the hooks' log (and
// the configuration the dialog would find in the application state).
class NotingWorkbench final : public CWorkbench {
 public:
  // The options hold the address of boxes, so the recorder has to outlive the program. The log
  // path must be the one in KX_HOOK_LOG if the hook modules' lines and the dialog's line are to
  // share a file and show their order.
  NotingWorkbench(IMessageBoxService& boxes, std::filesystem::path log)
      : CWorkbench(Options(boxes)), m_Log(std::move(log)) {}

 protected:
  std::shared_ptr<void> RunMainDialog() override {
    const void* configuration = CAppState::CustomConfiguration();
    // Written with %p so that the text can be matched against the address the start-up hook noted
    // in the log; Normalised relies on both being spelled alike.
    char address[32];
    std::snprintf(address, sizeof(address), "%p", configuration);
    // Opened for appending and closed again at once, so that the line lands between those of the
    // hook modules. If the file cannot be opened, the line is missing and the comparison of the
    // log fails.
    std::FILE* file = std::fopen(m_Log.c_str(), "a");
    if (file != nullptr) {
      std::fprintf(file, "dialog config=%s title=%s\n", configuration != nullptr ? address : "null",
                   CAppState::AppTitle().c_str());
      std::fclose(file);
    }
    return nullptr;
  }

 private:
  // Static because it is called while the base class is being constructed, before any member of
  // this class exists.
  static CWorkbenchOptions Options(IMessageBoxService& boxes) {
    CWorkbenchOptions options;
    options.messageBoxes = &boxes;
    options.waitCursor = false;
    return options;
  }
  std::filesystem::path m_Log;
};

// One start of the program with its expected trace. The name also goes into the log and ini file
// names, which keeps the rows apart on disk. A missing event tells as much as a present one: no
// dialog line means that the program ended before the dialog.
struct HookCase {
  const char* name;
  std::string ini;                  // lines after "[Tarkel]" (hooks and the HookScript section)
  std::vector<std::string> events;  // the log, "<made>" standing for the start-up hook's configuration
  std::vector<std::string> boxes;   // box texts (a trailing "*" matches a prefix)
  int exitCode;
  bool keptLoaded = false;          // a fatal error left the modules loaded until the program goes
};

constexpr const char* kFatal = "A fatal error has occured.  The Tarkel will shut down.\n\nMessage:\n";

// Carries no section header: SetUp puts these lines below [Tarkel], so a row has to add its
// [HookScript] section after them, or the hook keys would land in the wrong section.
const std::string kBothHooks =
    "InitFunctionDLL=KxHookStart.dll\nInitFunctionName=Hook_Init\n"
    "CleanupFunctionDLL=KxHookClean.dll\nCleanupFunctionName=Hook_Cleanup\n";

class StartupHooks : public testing::TestWithParam<HookCase> {
 protected:
  void SetUp() override {
    m_Log = ProgramEnvironment::Root() / (std::string("hooks-") + GetParam().name + ".log");
    // The log is appended to, so one left by an earlier run would put its events before those of
    // this one.
    std::filesystem::remove(m_Log);
    ::setenv("KX_HOOK_LOG", m_Log.c_str(), 1);
    m_Ini = ProgramEnvironment::Root() / (std::string("hooks-") + GetParam().name + ".ini");
    // ProgramName is the source of title=Hook Test in the expected dialog lines. The row's own
    // lines follow directly, still inside the [Tarkel] section.
    WriteFile(m_Ini, "[Tarkel]\nProgramName=Hook Test\n" + GetParam().ini);
    // Hooks are found relative to the folder the program starts in.
    m_Previous = std::filesystem::current_path();
    std::filesystem::current_path(ProgramEnvironment::BinFolder());
    CAppState::CleanupAppState();
  }
  // The environment variable and the working folder belong to the whole process, so later tests
  // would inherit them without this.
  void TearDown() override {
    ::unsetenv("KX_HOOK_LOG");
    std::filesystem::current_path(m_Previous);
  }

  std::vector<std::string> Events() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(m_Log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::filesystem::path m_Log;
  std::filesystem::path m_Ini;
  std::filesystem::path m_Previous;
};

// Replaces the configuration's address, as the start-up hook noted it, with "<made>".
std::vector<std::string> Normalised(std::vector<std::string> events) {
  std::string made;
  for (const std::string& line : events) {
    const size_t at = line.find(" made=");
    // The 6 is the length of " made=", so the rest of the line from there is the address. From
    // "init KxHookStart made=0x5a10" it takes 0x5a10, which is then replaced in the dialog and
    // clean-up lines too. The word null is left alone, because rows without a configuration expect
    // to see it.
    if (at != std::string::npos && line.compare(at + 6, std::string::npos, "null") != 0) made = line.substr(at + 6);
  }
  // An empty search text is found at position 0 every time, so the loop below would never end.
  if (made.empty()) return events;
  for (std::string& line : events) {
    for (size_t at = line.find(made); at != std::string::npos; at = line.find(made)) line.replace(at, made.size(), "<made>");
  }
  return events;
}

// The log is read twice, once as InitInstance returns and once after the program object is gone.
// The difference shows when the modules were unloaded, which the final log alone cannot tell.
TEST_P(StartupHooks, ResultsDecideWhatRuns) {
  const HookCase& c = GetParam();
  CRecordingMessageBoxService boxes;
  std::vector<std::string> afterReturn;
  {
    NotingWorkbench program(boxes, m_Log);
    EXPECT_EQ(program.InitInstance({"/ini", m_Ini.string()}), c.exitCode);
    // Holds for the fatal rows too: the application state is cleared before the routine returns,
    // even when modules stay loaded.
    EXPECT_FALSE(CAppState::AppStateSet());
    afterReturn = Events();
  }
  std::vector<std::string> expected = c.events;
  std::vector<std::string> events = Normalised(Events());
  EXPECT_EQ(events, expected);
  // A module left loaded by a fatal error is released only with the program.
  if (c.keptLoaded) {
    // An unload line here would mean that the module went before the routine returned. The full
    // list, unload lines included, was checked above, after the destructor.
    for (const std::string& line : afterReturn) EXPECT_EQ(line.rfind("unload", 0), std::string::npos) << line;
  } else {
    EXPECT_EQ(Normalised(afterReturn), expected);
  }

  const std::vector<CMessageBoxSpec> shown = boxes.Shown();
  // Has to stop the test on a mismatch, since the loop indexes c.boxes by the position in shown.
  ASSERT_EQ(shown.size(), c.boxes.size());
  for (size_t i = 0; i < shown.size(); ++i) {
    const std::string text = U8(shown[i].text);
    const std::string& want = c.boxes[i];
    // The test for empty comes first because back() needs at least one character, and one row
    // expects a box with no text.
    if (!want.empty() && want.back() == '*') {
      EXPECT_EQ(text.rfind(want.substr(0, want.size() - 1), 0), 0u) << text;
    } else {
      EXPECT_EQ(text, want);
    }
  }
}

// Zero goes on silently, a positive start-up result goes on and shows its message if there is one,
// a negative one ends the program. The clean-up hook differs: 1 without a message still shows an
// empty box, and -1 without a message is fatal with a default text, where the start-up hook's -1
// ends with no box. A module that cannot be loaded is reported and skipped, with exit code 0. A
// missing function name key skips the call, an empty name is fatal. The clean-up module unloads
// first, and one library in both roles unloads once.
INSTANTIATE_TEST_SUITE_P(
    Table, StartupHooks,
    testing::Values(
        HookCase{"BothSucceed",
                 kBothHooks + "[HookScript]\nInitConfiguration=1\n",
                 {"init KxHookStart made=<made>", "dialog config=<made> title=Hook Test",
                  "cleanup KxHookClean got=<made>", "unload KxHookClean", "unload KxHookStart"},
                 {},
                 0},
        HookCase{"PositiveWithMessage",
                 kBothHooks + "[HookScript]\nInitResult=1\nInitMessage=Stack switched.\n",
                 {"init KxHookStart made=null", "dialog config=null title=Hook Test", "cleanup KxHookClean got=null",
                  "unload KxHookClean", "unload KxHookStart"},
                 {"Stack switched."},
                 0},
        HookCase{"PositiveSilent",
                 kBothHooks + "[HookScript]\nInitResult=3\n",
                 {"init KxHookStart made=null", "dialog config=null title=Hook Test", "cleanup KxHookClean got=null",
                  "unload KxHookClean", "unload KxHookStart"},
                 {},
                 0},
        HookCase{"NegativeSilentEndsWithoutAWindow",
                 kBothHooks + "[HookScript]\nInitResult=-1\n",
                 {"init KxHookStart made=null", "unload KxHookStart"},
                 {},
                 1},
        HookCase{"NegativeWithMessageIsFatal",
                 kBothHooks + "[HookScript]\nInitResult=-1\nInitMessage=No controller %s found.\n",
                 {"init KxHookStart made=null", "unload KxHookStart"},
                 {std::string(kFatal) + "KX Exception: No controller %s found."},
                 1,
                 true},
        HookCase{"EmptyFunctionName",
                 "InitFunctionDLL=KxHookStart.dll\nInitFunctionName=\n",
                 {"unload KxHookStart"},
                 {std::string(kFatal) +
                  "KX Exception: Function not run.  No function name specified:  key=InitFunctionName"},
                 1,
                 true},
        HookCase{"FunctionNotExported",
                 "InitFunctionDLL=KxHookStart.dll\nInitFunctionName=Hook_Missing\n",
                 {"unload KxHookStart"},
                 {std::string(kFatal) +
                  "KX Exception: Function not run.  Couldn't get function from DLL.  Function=Hook_Missing"},
                 1,
                 true},
        HookCase{"NoFunctionNameKey",
                 "InitFunctionDLL=KxHookStart.dll\n",
                 {"dialog config=null title=Hook Test", "unload KxHookStart"},
                 {},
                 0},
        HookCase{"StartModuleMissing",
                 "InitFunctionDLL=KxNoSuchHook.dll\nInitFunctionName=Hook_Init\n"
                 "CleanupFunctionDLL=KxHookClean.dll\nCleanupFunctionName=Hook_Cleanup\n",
                 {"dialog config=null title=Hook Test", "cleanup KxHookClean got=null", "unload KxHookClean"},
                 {"Couldn't open module: KxNoSuchHook.dll.\n\nError = 126: *"},
                 0},
        HookCase{"StartHookThrows",
                 kBothHooks + "[HookScript]\nInitThrow=std\n",
                 {"init KxHookStart throws", "unload KxHookStart"},
                 {std::string(kFatal) + "std::exception: hook failure"},
                 1,
                 true},
        HookCase{"CleanupNegativeWithMessage",
                 kBothHooks + "[HookScript]\nInitConfiguration=1\nCleanupResult=-5\nCleanupMessage=Driver not restored.\n",
                 {"init KxHookStart made=<made>", "dialog config=<made> title=Hook Test",
                  "cleanup KxHookClean got=<made>", "unload KxHookClean", "unload KxHookStart"},
                 {std::string(kFatal) + "KX Exception: Driver not restored."},
                 1,
                 true},
        HookCase{"CleanupNegativeSilent",
                 kBothHooks + "[HookScript]\nCleanupResult=-1\n",
                 {"init KxHookStart made=null", "dialog config=null title=Hook Test", "cleanup KxHookClean got=null",
                  "unload KxHookClean", "unload KxHookStart"},
                 {std::string(kFatal) + "KX Exception: KX Application Exception Thrown"},
                 1,
                 true},
        HookCase{"CleanupPositiveShowsEvenAnEmptyMessage",
                 kBothHooks + "[HookScript]\nCleanupResult=1\n",
                 {"init KxHookStart made=null", "dialog config=null title=Hook Test", "cleanup KxHookClean got=null",
                  "unload KxHookClean", "unload KxHookStart"},
                 {""},
                 0},
        HookCase{"CleanupModuleMissing",
                 "InitFunctionDLL=KxHookStart.dll\nInitFunctionName=Hook_Init\n"
                 "CleanupFunctionDLL=hooks/KxNoSuchHook.so\nCleanupFunctionName=Hook_Cleanup\n",
                 {"init KxHookStart made=null", "dialog config=null title=Hook Test", "unload KxHookStart"},
                 {"Couldn't open module: hooks/KxNoSuchHook.so.\n\nError = 126: *"},
                 0},
        HookCase{"SameModuleForBoth",
                 "InitFunctionDLL=KxHookStart.dll\nInitFunctionName=Hook_Init\n"
                 "CleanupFunctionDLL=KxHookStart.dll\nCleanupFunctionName=Hook_Cleanup\n[HookScript]\n"
                 "InitConfiguration=1\n",
                 {"init KxHookStart made=<made>", "dialog config=<made> title=Hook Test",
                  "cleanup KxHookStart got=<made>", "unload KxHookStart"},
                 {},
                 0}),
    [](const testing::TestParamInfo<HookCase>& info) { return std::string(info.param.name); });

TEST(FatalPath, EachKindOfErrorHasItsText) {
  // The parameter is taken by value with its deduced type, so the exception pointer holds the
  // exact class, on which the prefix of the text depends.
  auto text = [](auto error) { return FatalMessageText(std::make_exception_ptr(error)); };
  EXPECT_EQ(text(KXComError(0x80004005u, "Access denied.")), "COM Exception: Access denied.");
  EXPECT_EQ(text(KXComError(0x80004005u)), "COM Exception: [Unknown COM Exception]");
  EXPECT_EQ(text(KXAppException("No stack")), "KX Exception: No stack");
  EXPECT_EQ(text(KXAppException()), "KX Exception: KX Application Exception Thrown");
  EXPECT_EQ(text(std::runtime_error("broken")), "std::exception: broken");
  EXPECT_EQ(text(42), "[Unknown Error]");
}

// Out of memory has its own box and ends the routine at once: the modules
// and the application state are left for the process's end.
TEST(FatalPath, RunningOutOfMemoryEndsAtOnce) {
  const std::filesystem::path log = ProgramEnvironment::Root() / "hooks-memory.log";
  const std::filesystem::path ini = ProgramEnvironment::Root() / "hooks-memory.ini";
  ::setenv("KX_HOOK_LOG", log.c_str(), 1);
  WriteFile(ini, "[Tarkel]\n" + kBothHooks + "[HookScript]\nInitThrow=memory\n");
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(ProgramEnvironment::BinFolder());
  CAppState::CleanupAppState();
  CRecordingMessageBoxService boxes;
  {
    NotingWorkbench program(boxes, log);
    EXPECT_EQ(program.InitInstance({"/ini", ini.string()}), 1);
    EXPECT_TRUE(CAppState::AppStateSet());
    EXPECT_EQ(ReadFile(log), "init KxHookStart throws\n");  // still loaded, no dialog, no clean-up
  }
  // The routine left the state in place, so the test clears it; otherwise it would reach the next
  // test in this process.
  CAppState::CleanupAppState();
  ::unsetenv("KX_HOOK_LOG");
  std::filesystem::current_path(previous);
  ASSERT_EQ(boxes.Shown().size(), 1u);
  EXPECT_EQ(U8(boxes.Shown()[0].text), "Memory Allocation Failure.  Exiting KX.");
}

// ---- the ini file and the command line before anything else ----

class StartupRoutine : public testing::Test {
 protected:
  void SetUp() override { CAppState::CleanupAppState(); }
  CRecordingMessageBoxService boxes;
};

TEST_F(StartupRoutine, AMissingIniFileEndsTheProgram) {
  const std::string missing = (ProgramEnvironment::Root() / "no-such.ini").string();
  NotingWorkbench program(boxes, ProgramEnvironment::Root() / "ini.log");
  EXPECT_EQ(program.InitInstance({"/ini", missing}), 1);
  ASSERT_EQ(boxes.Shown().size(), 1u);
  EXPECT_EQ(U8(boxes.Shown()[0].text), "Unable to open INI file:  " + missing + ".\n\nTarkel is Exiting");
  // No argument object is left behind after the failure, so a caller of IniArgs has to expect
  // null.
  EXPECT_EQ(program.IniArgs(), nullptr);
  EXPECT_FALSE(CAppState::AppStateSet());
}

TEST_F(StartupRoutine, ABadCommandLineEndsTheProgramBeforeAnythingElse) {
  NotingWorkbench program(boxes, ProgramEnvironment::Root() / "cmd.log");
  EXPECT_EQ(program.InitInstance({"/x", "1", "/X", "2"}), 1);
  ASSERT_EQ(boxes.Shown().size(), 1u);
  EXPECT_EQ(U8(boxes.Shown()[0].text), "Duplicate command line argument: \"/X 2\"");
  EXPECT_EQ(program.IniArgs(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(ProgramEnvironment::Root() / "cmd.log"));  // no dialog
}

TEST_F(StartupRoutine, WithoutAnIniFileTheDefaultTitleAndTheCommandLinePairsApply) {
  const std::filesystem::path log = ProgramEnvironment::Root() / "noini.log";
  std::filesystem::remove(log);
  NotingWorkbench program(boxes, log);
  EXPECT_EQ(program.InitInstance({"/ProductName", "Gadget", "/LoadAll", "yes"}), 0);
  EXPECT_TRUE(boxes.Shown().empty());
  EXPECT_EQ(ReadFile(log), "dialog config=null title=" + DefaultAppTitle() + "\n");
  const std::string* value = nullptr;
  // Looked up in lower case, the form in which the parser stores /ProductName; the value keeps its
  // capital.
  ASSERT_TRUE(program.IniArgs()->GetCmdLineArg("productname", value));
  EXPECT_EQ(*value, "Gadget");
  bool loadAll = false;
  // Asks for the key in the Tarkel section although it came from the command line, and yes is read
  // as true. Since loadAll starts as false, a lookup that sets nothing cannot pass.
  EXPECT_TRUE(program.IniArgs()->GetArg("Tarkel", "LoadAll", loadAll) && loadAll);
}

}  // namespace
}  // namespace wbprog
