// Suite runs: init and exit groups, the empty tree, the module that does not
// load, one suite at a time, the pause, counting, result words, the report,
// configuration variables and run modes, runs without a GUI.
#include "engine_fixture.h"

#include <benchcore/IniArgs.h>
#include <corekit/exceptions.h>
#include <platform/clock.h>
#include <platform/single_run_guard.h>

#include <kxtest/child_test.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace enginetest {
namespace {

// Root > group "main" > the given functions.
void BuildSuite(CCallTree& runner, std::vector<CNodeInfo*> mainNodes) {
  // The numbers are depths in the tree: the group stands at 2 and the functions at 3 hang below
  // it. Init and exit nodes are not part of this tree. Tests attach them afterwards through a
  // second SuiteBuilder on the same runner. An empty list gives a group with nothing to run.
  SuiteBuilder builder(runner);
  builder.Root().Add(2, new CGroupNodeInfo(Attrs({{"name", "main"}})), "main");
  for (CNodeInfo* node : mainNodes) builder.Add(3, node);
  builder.Finish();
}

// Makes a function node whose return status is chosen by the test. The status travels as a literal
// LONG parameter written as text, for example 0x80000001, and the extra attributes can add a label
// or a type.
CFunctionNodeInfo* Status(TEST_STATUS status, std::initializer_list<Attr> extra = {}) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", status);
  return Function("Fix_Status", {Param("LONG", text)}, extra);
}

// A file that cannot be opened gives empty text, so the searches that follow fail as ordinary
// expectations.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Pairs the status returned by the init function with whether the main group may run after it.
struct InitCase {
  TEST_STATUS status;
  bool mainRuns;
};

class InitStatusTest : public EngineTest, public testing::WithParamInterface<InitCase> {};

TEST_P(InitStatusTest, ABadInitStatusSkipsToTheExitGroup) {
  CCallTree runner;
  BuildSuite(runner, {Function("Fix_NoArgs")});
  // The exit function is expected in both outcomes: a bad init status skips the main group but not
  // the clean-up.
  SuiteBuilder(runner).Init(Status(GetParam().status)).Exit(Function("Fix_LONG_1", {Param("LONG", "7")}));
  Run(runner);
  // The names are compared as a sequence, so this also fixes the order init, main, exit.
  const std::vector<std::string> expected =
      GetParam().mainRuns ? std::vector<std::string>{"Fix_Status", "Fix_NoArgs", "Fix_LONG_1"}
                          : std::vector<std::string>{"Fix_Status", "Fix_LONG_1"};
  EXPECT_EQ(m_Fixture.Names(), expected) << TakeOutput();
}

// Success, a warning and success with the info bit let the main group run. Failure, abort and the
// unclassifiable status 0 do not, so a status without a result counts as bad here.
INSTANTIATE_TEST_SUITE_P(Statuses, InitStatusTest,
                         testing::Values(InitCase{0x00000001u, true}, InitCase{0x08000000u, true},
                                         InitCase{0x04000001u, true}, InitCase{0x80000001u, false},
                                         InitCase{0x40000001u, false}, InitCase{0x00000000u, false}));

// The init function's own entry comes first and the entry about the failed initialization second.
// The main function did not run and adds none. The second entry is marked as not being a test, yet
// the run as a whole is reported as failed.
TEST_F(EngineTest, InitFailureIsReportedAndTheRunDoesNotPass) {
  CCallTree runner;
  BuildSuite(runner, {Function("Fix_NoArgs", {}, {{"type", "PassFailTest"}})});
  // Decides the wording of the result: a suite with a test is reported as Failed, one without as
  // Aborted.
  runner.SuiteContainsTest(true);
  SuiteBuilder(runner).Init(Status(0x80000001u));
  Run(runner);
  ASSERT_EQ(Report()->TestLogCount(), 2u);
  EXPECT_STREQ(Report()->TestLogAt(1).TestName().c_str(), "Unexpected Failure in Test Suite Initialization");
  EXPECT_FALSE(Report()->TestLogAt(1).IsActualTest());
  EXPECT_EQ(CRunConfig::ReportNamePart(), " - Failed");
  ASSERT_FALSE(m_Window->Boxes().empty());
  EXPECT_EQ(m_Window->Boxes().back().text, "Test suite Failed!");
  EXPECT_EQ(m_Window->Boxes().back().title, "Results");
}

// A set node returns no status, so the init group goes on to the main group after it. The function
// sees 42 and not the declared 0, so its parameter is read when it is called, not when the tree is
// built.
TEST_F(EngineTest, InitSetNodeRunsWithoutChangingTheStatus) {
  CCallTree runner;
  AddLocal("value", "LONG", "0");
  BuildSuite(runner, {Function("Fix_LONG_1", {Param("LONG", "value")})});
  SuiteBuilder(runner).Init(new CSetNodeInfo(Attrs({{"variable", "value"}}), nullptr, Leaf("42")));
  Run(runner);
  EXPECT_EQ(m_Fixture.FirstArgs("Fix_LONG_1"), std::vector<uint64_t>{42});
}

// A node kind that cannot run in the init group is treated like a bad status: the main group is
// skipped, the exit group still runs, and the run does not end as completed.
TEST_F(EngineTest, WrongNodeKindInTheInitGroupFailsTheRun) {
  CCallTree runner;
  BuildSuite(runner, {Function("Fix_NoArgs")});
  SuiteBuilder(runner).Init(new CNodeInfo(Attrs({}), nullptr, u"Parameter")).Exit(Function("Fix_LONG_1", {Param("LONG", "1")}));
  Run(runner);
  EXPECT_EQ(m_Fixture.Names(), std::vector<std::string>{"Fix_LONG_1"});
  EXPECT_NE(TakeOutput().find("Invalid node type for InitGroup:  Parameter"), std::string::npos);
  EXPECT_EQ(CRunConfig::ReportNamePart(), " - Aborted");
}

// The first failing exit function stops the group, so the second one is not called.
TEST_F(EngineTest, ABadExitFunctionEndsTheExitGroup) {
  CCallTree runner;
  BuildSuite(runner, {});
  SuiteBuilder(runner).Exit(Status(0x80000001u)).Exit(Function("Fix_NoArgs"));
  Run(runner);
  EXPECT_EQ(m_Fixture.Names(), std::vector<std::string>{"Fix_Status"});
}

TEST_F(EngineTest, ExitFailureIsReportedAndTheRunDoesNotPass) {
  CCallTree runner;
  BuildSuite(runner, {Function("Fix_NoArgs", {}, {{"type", "PassFailTest"}})});
  runner.SuiteContainsTest(true);
  // The exit entry is written only while the suite's logger is there.
  SuiteBuilder(runner).Init(Function("Fix_InitializeSuite", {Param("PVOID", "0")})).Exit(Status(0x80000001u));
  Run(runner);
  // The entries are, in order, the init function, the main function, the exit function, and the
  // added entry about the failed exit at index 3.
  ASSERT_EQ(Report()->TestLogCount(), 4u);
  EXPECT_STREQ(Report()->TestLogAt(3).TestName().c_str(), "Unexpected Failure in Test Suite Exit");
  EXPECT_FALSE(Report()->TestLogAt(3).IsActualTest());
  EXPECT_EQ(CRunConfig::ReportNamePart(), " - Failed");
}

// The main group has already run when the wrong node is met, so its call stays recorded. The
// result of the whole run still turns to Aborted.
TEST_F(EngineTest, WrongNodeKindInTheExitGroupFailsTheRun) {
  CCallTree runner;
  BuildSuite(runner, {Function("Fix_NoArgs")});
  SuiteBuilder(runner).Exit(new CNodeInfo(Attrs({}), nullptr, u"Parameter"));
  Run(runner);
  EXPECT_EQ(m_Fixture.Names(), std::vector<std::string>{"Fix_NoArgs"});
  EXPECT_NE(TakeOutput().find("Invalid node type for ExitGroup:  Parameter"), std::string::npos);
  EXPECT_EQ(CRunConfig::ReportNamePart(), " - Aborted");
}

TEST_F(EngineTest, EmptyTreeRunsTheInitGroupOnly) {
  CCallTree runner;
  // BuildSuite is not used here, so the fixture module is named by hand.
  runner.SetDLLName(kFixtureModule);
  // Init nodes are held apart from the tree, so the init function can run although there is no
  // root item. The missing root then ends the run: the exit function is not called and no result
  // box opens.
  SuiteBuilder(runner).Init(Function("Fix_NoArgs")).Exit(Function("Fix_LONG_1", {Param("LONG", "1")}));
  Run(runner);
  EXPECT_EQ(m_Fixture.Names(), std::vector<std::string>{"Fix_NoArgs"});
  EXPECT_NE(TakeOutput().find("Internal Error NULL root item."), std::string::npos);
  EXPECT_FALSE(runner.IsRunning());
  EXPECT_TRUE(m_Window->Boxes().empty());
}

TEST_F(EngineTest, ModuleThatDoesNotLoadLeavesTheRun) {
  CCallTree runner;
  BuildSuite(runner, {Function("Fix_NoArgs")});
  // Replaces the module after the suite is built, so the tree itself is complete and loading is
  // the one thing that fails.
  runner.SetDLLName(u"NoSuchModule.dll");
  runner.SetDLLLoadErrorText(u"Install the module first.");
  try {
    Run(runner);
    FAIL() << "the run went on";
  } catch (const CTestSuiteException& e) {
    const std::string text = e.what();
    // Searching backwards from position 0 tests for a prefix. The system's own wording for error
    // 126 follows it and is left unchecked.
    EXPECT_EQ(text.rfind("Unable to open test suite library: NoSuchModule.dll.  Error = 126 - ", 0), 0u) << text;
    // The suite's load error text is 25 characters long and must close the message.
    EXPECT_EQ(text.substr(text.size() - 25), "Install the module first.");
  }
  // The exception left the run half way, and the running flag must be cleared on that path too, or
  // the runner would look busy from then on.
  EXPECT_FALSE(runner.IsRunning());
  EXPECT_TRUE(m_Fixture.Calls().empty());
}

// A guard file planted in place of the run's own is reported as what it is,
// naming the file, not as another run.
TEST_F(EngineTest, AGuardFileNotTheUsersOwnIsReportedByName) {
  // The path is asked from a guard with the runner's own name, so the link lands exactly where the
  // run will look.
  const std::string path = kx::platform::SingleRunGuard(CCallTree::SINGLE_RUN_GUARD_NAME).LockPath();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Creating a link fails when the path already exists, so a guard file left by an earlier run has
  // to go first.
  std::filesystem::remove(path);
  // The target does not exist and need not: a link can be made without one.
  ASSERT_EQ(::symlink("/nonexistent/kx-guard-target", path.c_str()), 0);

  CCallTree runner;
  BuildSuite(runner, {Function("Fix_NoArgs")});
  runner.SuiteContainsTest(true);
  Run(runner);
  ::unlink(path.c_str());

  EXPECT_TRUE(m_Fixture.Calls().empty());
  const std::string output = TakeOutput();
  EXPECT_NE(output.find("The run guard file \"" + path + "\" is not this user's own file"), std::string::npos)
      << output;
  EXPECT_EQ(output.find("Another KX Test Suite is currently executing."), std::string::npos);
  ASSERT_FALSE(m_Window->Boxes().empty());
  EXPECT_EQ(m_Window->Boxes().back().text, "Test suite did not execute!");
}

// Another process that runs a suite keeps this one from running.
TEST_F(EngineTest, SecondProcessIsRefused) {
  // The child's own test environment gets folders of its own: it is told this one's run-guard folder.
  kxtest::ChildTest holder("EngineChild.DISABLED_HoldsTheRunGuardUntilGo",
                           {{"KX_PARENT_RUNTIME_DIR", std::getenv("XDG_RUNTIME_DIR")}});
  // The child must hold the guard before the run below starts, otherwise either process could win
  // it.
  ASSERT_TRUE(holder.WaitReady()) << "the other process could not take the run guard";

  CCallTree runner;
  BuildSuite(runner, {Function("Fix_NoArgs")});
  runner.SuiteContainsTest(true);
  // With an init function in place, the empty call list below shows that the guard is checked
  // before the init group and not just before the main one.
  SuiteBuilder(runner).Init(Function("Fix_LONG_1", {Param("LONG", "1")}));
  Run(runner);

  holder.Go();
  // Waits for the child to end, not just for the signal, because the second run below needs the
  // guard to be free.
  EXPECT_EQ(holder.Wait(), kxtest::kChildPassed);

  EXPECT_TRUE(m_Fixture.Calls().empty());
  EXPECT_NE(TakeOutput().find("Another KX Test Suite is currently executing."), std::string::npos);
  ASSERT_FALSE(m_Window->Boxes().empty());
  EXPECT_EQ(m_Window->Boxes().back().text, "Test suite did not execute!");
  EXPECT_EQ(m_Window->Boxes().back().icon, EMessageBoxIcon::Information);
  // A refused run has no result, so nothing is added to the report name.
  EXPECT_EQ(CRunConfig::ReportNamePart(), "");

  // Once the other run has ended, this one runs.
  m_Fixture.Reset();
  // The same runner is used again, so a refusal must leave its suite intact.
  Run(runner);
  EXPECT_EQ(m_Fixture.Names(), (std::vector<std::string>{"Fix_LONG_1", "Fix_NoArgs"}));
}

// The exit group runs without the pause, and the pause does not come back:
// a second run of the same runner pauses between none of its functions.
TEST_F(EngineTest, ThePauseEndsWithTheFirstRunsExitGroup) {
  CCallTree runner;
  runner.BetweenTestWaitPeriod(300);
  BuildSuite(runner, {Function("Fix_NoArgs"), Function("Fix_NoArgs")});
  SuiteBuilder(runner).Exit(Function("Fix_NoArgs"));
  // A monotonic clock keeps the measurement free of changes to the system time. The check is a
  // lower bound, two pauses of 300 ms, because a slow machine may take longer.
  const uint64_t start = kx::platform::MonotonicMs();
  Run(runner);
  EXPECT_GE(kx::platform::MonotonicMs() - start, 600u);  // both main functions paused
  // The first run's exit group has set the period to zero on the runner itself, which is why the
  // next run starts without a pause.
  EXPECT_EQ(runner.BetweenTestWaitPeriod(), 0u);
  Run(runner);  // starts from what the first run left
  EXPECT_EQ(runner.BetweenTestWaitPeriod(), 0u);
}

// The period is read from the arguments given to the constructor and is 0 without them.
// Development mode wins over the file: the same arguments give 250 before it is switched on and 0
// while it is on.
TEST_F(EngineTest, PauseFromTheIniFileUnlessInDevelopmentMode) {
  CIniArgs args;
  args.AddArg("Tarkel", "BetweenTestWaitPeriod", "250");
  EXPECT_EQ(CCallTree(&args).BetweenTestWaitPeriod(), 250u);
  EXPECT_EQ(CCallTree().BetweenTestWaitPeriod(), 0u);
  CAppState::SetDevelopmentMode(true);
  EXPECT_EQ(CCallTree(&args).BetweenTestWaitPeriod(), 0u);
  // The mode is global, so it is switched off again by hand.
  CAppState::SetDevelopmentMode(false);
}

// The range 0 to 2 ends before 2, so the group makes two passes over three functions. Each pass
// adds one success and one failure to the group, giving 4 runs, 2 passes and 2 failures. The
// action is left out of those sums, although its own node counts 2 runs.
TEST_F(EngineTest, GroupsCountEveryRunOfTheirTestsButNotActions) {
  CCallTree runner;
  AddLocal("i", "LONG", "0");
  SuiteBuilder(runner)
      .Root()
      .Add(2, new CGroupNodeInfo(Attrs({{"name", "twice"}, {"iterator", "i"}, {"from", "0"}, {"to", "2"}})), "twice")
      .Add(3, Status(1))
      .Add(3, Status(0x80000001u))
      .Add(3, Function("Fix_NoArgs", {}, {{"type", "Action"}}))
      .Finish();
  Run(runner);
  CSuiteTreeItem* group = runner.Tree().GetRootItem()->FirstChild();
  EXPECT_EQ(group->Node()->RunCount(), 4u);
  EXPECT_EQ(group->Node()->PassCount(), 2u);
  EXPECT_EQ(group->Node()->FailCount(), 2u);
  // Results are passed on to every ancestor, so the root shows the same 4 as the group.
  EXPECT_EQ(runner.Tree().GetRootItem()->Node()->RunCount(), 4u);
  EXPECT_EQ(group->LastChild()->Node()->RunCount(), 2u);
  // Entry 2 belongs to the action in the first pass. It gets a place in the report but is not
  // marked as a test.
  EXPECT_FALSE(Report()->TestLogAt(2).IsActualTest());
  // Each counted node is announced to the window with the tree's generation.
  const auto posts = m_Window->Posts(KX_WM_NODE_COUNTED);
  // Three functions in two passes make six messages, so the action is announced as well, while
  // group and root send none of their own.
  ASSERT_EQ(posts.size(), 6u);
  EXPECT_EQ(posts[0].wParam, runner.Tree().Generation());
  EXPECT_EQ(posts[0].lParam, reinterpret_cast<int64_t>(group->FirstChild()->Node()));
}

TEST_F(EngineTest, FailureNobodyExplainedGetsALine) {
  CCallTree runner;
  BuildSuite(runner, {Status(0x80000001u, {{"label", "Failing test"}})});
  Run(runner);
  // The output line names the function and its return value, while the report entry below uses the
  // node's label.
  EXPECT_NE(TakeOutput().find("Function Fix_Status did not succeed.  Return value = 0x80000001"), std::string::npos);
  EXPECT_STREQ(Report()->TestLogAt(0).TestName().c_str(), "Failing test");
  EXPECT_EQ(CRunConfig::ReportNamePart(), " - Aborted");
}

// The report's RESULT says what the dialog says: a test that failed with
// no logger to count it, and a run that did not execute, never read "passed".
TEST_F(EngineTest, TheReportHeaderGivesTheResultTheOperatorIsTold) {
  // Reads the report from disk at each call, so it shows the latest run. The result runs from the
  // marker up to the line feed, which leaves the carriage return at its end.
  const auto resultLine = [&] {
    const std::string html = ReadFile(Report()->GetReportFilePath());
    const size_t at = html.find("<STRONG>RESULT</STRONG>: ");
    return at == std::string::npos ? std::string("no RESULT") : html.substr(at, html.find('\n', at) - at);
  };
  CCallTree runner;
  BuildSuite(runner, {Status(0x80000001u, {{"label", "Failing test"}})});
  runner.SuiteContainsTest(true);
  Run(runner);
  ASSERT_FALSE(m_Window->Boxes().empty());
  EXPECT_EQ(m_Window->Boxes().back().text, "Test suite Failed!");
  // After a run with a failed test the word is the text of a link. For the run that did not
  // execute, further down, it is plain text, so the whole line can be compared there.
  EXPECT_NE(resultLine().find(">failed</A>"), std::string::npos) << resultLine();

  const std::string path = kx::platform::SingleRunGuard(CCallTree::SINGLE_RUN_GUARD_NAME).LockPath();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::remove(path);
  ASSERT_EQ(::symlink("/nonexistent/kx-guard-target", path.c_str()), 0);
  // The same runner now meets a planted link at the guard's path, so this run is refused after one
  // that did execute.
  Run(runner);
  ::unlink(path.c_str());
  EXPECT_EQ(m_Window->Boxes().back().text, "Test suite did not execute!");
  EXPECT_EQ(resultLine(), "<STRONG>RESULT</STRONG>: failed<BR></DIV>\r") << "a run that did not execute never passed";
}

// RESULT says "passed" or "failed", whatever word the operator was told: a
// suite without a test that completes has passed.
TEST_F(EngineTest, TheReportResultOfACompletedSuiteIsPassed) {
  CCallTree runner;
  BuildSuite(runner, {Function("Fix_NoArgs")});
  Run(runner);
  const std::string html = ReadFile(Report()->GetReportFilePath());
  EXPECT_NE(html.find("<STRONG>RESULT</STRONG>: passed<BR>"), std::string::npos) << html;
  // The run itself is recorded as Completed, so this word and the one in the report differ on
  // purpose of the test and must be kept apart.
  EXPECT_EQ(Report()->RunResult(), "Completed");
}

TEST_F(EngineTest, ConditionFalseFunctionGetsNoEntry) {
  CCallTree runner;
  CFunctionNodeInfo* skipped = Function("Fix_NoArgs");
  skipped->AddCondition(Comparison("lt", "-1", "1"));  // -1 is the largest unsigned value
  BuildSuite(runner, {skipped, Function("Fix_LONG_1", {Param("LONG", "3")})});
  // The skipped function leaves neither a call nor a report entry, so the single entry belongs to
  // the second function.
  Run(runner);
  EXPECT_EQ(m_Fixture.Names(), std::vector<std::string>{"Fix_LONG_1"});
  EXPECT_EQ(Report()->TestLogCount(), 1u);
}

// One row of settings with the words expected from them. The label becomes the suffix of the
// test's name.
struct ResultCase {
  const char* label;
  bool containsTest;
  bool validateOnly;
  ERunType runType;
  TEST_STATUS status;
  const char* reportPart;
  const char* summary;  // empty: no result box
};

class ResultWordsTest : public EngineTest, public testing::WithParamInterface<ResultCase> {};

TEST_P(ResultWordsTest, SummaryAndReportName) {
  const ResultCase& c = GetParam();
  CCallTree runner;
  AddLocal("target", "LONG", "0");
  // A reference makes the function run also while only validating.
  std::vector<CNodeInfo*> nodes{Function("Fix_SetLongRef", {Param("LONG", "target", "byRef"), Param("LONG", "1")})};
  // The first function already succeeds, so a status of 1 needs no second node. Any other status
  // is added after it.
  if (c.status != 1) nodes.push_back(Status(c.status));
  BuildSuite(runner, nodes);
  runner.SuiteContainsTest(c.containsTest);
  CAppState::SetOnlyValidate(c.validateOnly);
  Run(runner, c.runType);
  EXPECT_EQ(CRunConfig::ReportNamePart(), c.reportPart);
  const auto boxes = m_Window->Boxes();
  // An empty summary means that no box at all may open, not merely one with another text.
  if (c.summary[0] == '\0') {
    EXPECT_TRUE(boxes.empty());
  } else {
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().text, c.summary);
  }
}

// The wording depends on three settings. With a test the suite has Passed, without one it has
// Completed, or Aborted when a function failed. A Debug run adds " - DEBUG" to the report name but
// not to the box. Validating changes the box to "Validation Passed" but leaves the report name as
// it is.
INSTANTIATE_TEST_SUITE_P(
    Results, ResultWordsTest,
    testing::Values(
        ResultCase{"TestPassed", true, false, RUN_TYPE_COMPLIANCE, 1, " - Passed", "Test suite Passed!"},
        ResultCase{"DebugPassed", true, false, RUN_TYPE_DEBUG, 1, " - Passed - DEBUG", "Test suite Passed!"},
        ResultCase{"NoTestCompleted", false, false, RUN_TYPE_COMPLIANCE, 1, " - Completed", ""},
        ResultCase{"ValidationPassed", true, true, RUN_TYPE_COMPLIANCE, 1, " - Passed", "Test suite Validation Passed!"},
        ResultCase{"NoTestFailed", false, false, RUN_TYPE_COMPLIANCE, 0x80000001u, " - Aborted",
                   "Test suite Aborted!"}),
    [](const testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.label); });

TEST_F(EngineTest, ValidationLineInTheOutput) {
  CCallTree runner;
  BuildSuite(runner, {Function("Fix_NoArgs")});
  runner.SuiteContainsTest(true);
  CAppState::SetOnlyValidate(true);
  Run(runner);
  // The box is one sign of a passed validation, and this line in the output is the other.
  EXPECT_NE(TakeOutput().find("Validation was successful"), std::string::npos);
}

// The label is escaped before it goes into the page, so "<test>" appears as "&lt;test&gt;". The
// second function has no label and is listed under its function name.
TEST_F(EngineTest, ReportFileHoldsEveryEntry) {
  CCallTree runner;
  BuildSuite(runner, {Function("Fix_NoArgs", {}, {{"label", "First <test>"}}), Status(0x80000001u)});
  runner.SuiteContainsTest(true);
  runner.SetCurrentXMLFileName(u"engine.kxtests");
  Run(runner);
  const std::filesystem::path report = Report()->GetReportFilePath();
  ASSERT_TRUE(std::filesystem::exists(report));
  const std::string html = ReadFile(report.string());
  EXPECT_NE(html.find("engine.kxtests"), std::string::npos);
  EXPECT_NE(html.find("First &lt;test&gt;"), std::string::npos);
  EXPECT_NE(html.find("Fix_Status"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(Report()->GetTempDirectoryName().c_str()));  // the pages are gone
}

// Output buffer and window are both gone, so each message has nowhere to be shown. The run must
// still pass a failing function, one that throws, one that does not exist and a popup, without
// waiting. The missing function leaves no call, hence two names, and the result is still worked
// out as Failed.
TEST_F(EngineTest, RunWithoutAnyGuiCompletes) {
  CUIUpdate::GetUIUpdate()->SetOutputBuffer(nullptr);
  CUIUpdate::GetUIUpdate()->SetHWnd(nullptr);
  CCallTree runner;
  BuildSuite(runner, {Status(0x80000001u), Function("Fix_ThrowKX"), Function("Fix_Missing"),
                      new CInfoPopupNodeInfo(Attrs({{"text", "Attach the device"}}), nullptr)});
  runner.SuiteContainsTest(true);
  Run(runner);
  EXPECT_EQ(m_Fixture.Names(), (std::vector<std::string>{"Fix_Status", "Fix_ThrowKX"}));
  EXPECT_EQ(CRunConfig::ReportNamePart(), " - Failed");
}

// ---- configuration variables and run modes ----

TEST_F(EngineTest, ConfigurationVariables) {
  CCallTree runner;
  AddLocal("debug", "LONG", "1");
  AddLocal("prompt", "LONG", "0");
  AddLocal("display", "LONG", "0");
  // The attribute selects what the variable controls. DEBUG_MODE with the value 1 changes the
  // global run type at once, before any run.
  runner.ProcessConfig(Attrs({{"KXconfig", "DEBUG_MODE"}, {"value", "1"}}), CVariableList::GetVariable(u"debug"));
  EXPECT_EQ(CAppState::GetRunType(), RUN_TYPE_DEBUG);
  runner.ProcessConfig(Attrs({{"KXconfig", "DEBUG_MODE"}}), CVariableList::GetVariable(u"debug"));
  EXPECT_EQ(CAppState::GetRunType(), RUN_TYPE_COMPLIANCE);  // without "value": Compliance
  runner.ProcessConfig(Attrs({{"KXconfig", "PROMPT_FOR_PARAMS"}}), CVariableList::GetVariable(u"prompt"));
  EXPECT_TRUE(CAppState::SupportsPromptStateChange());
  runner.ProcessConfig(Attrs({{"KXconfig", "RT_DISPLAY_TEXT"}}), CVariableList::GetVariable(u"display"));
  // The variable was declared LONG and is turned into a pointer, because it now holds the address
  // of the output buffer.
  EXPECT_EQ(CVariableList::GetVariable(u"display").m_Type, ePVOID);
  EXPECT_EQ(CVariableList::GetVariable(u"display").Value(), reinterpret_cast<uintptr_t>(&m_Output));
  try {
    // The kind is matched by case, so the lower-case spelling is refused with an exception that
    // quotes it.
    runner.ProcessConfig(Attrs({{"KXconfig", "debug_mode"}}), CVariableList::GetVariable(u"debug"));
    FAIL() << "accepted";
  } catch (const CTestSuiteException& e) {
    EXPECT_STREQ(e.what(), "Invalid test suite special configuration variable type: debug_mode");
  }

  // A run refreshes them: the run type and the prompt setting.
  BuildSuite(runner, {Function("Fix_LONG_6", {Param("BOOL", "debug"), Param("BOOL", "prompt"), Param("LONG", "0"),
                                              Param("LONG", "0"), Param("LONG", "0"), Param("LONG", "0")})});
  // The prompt variable was declared as 0, so the 1 received by the function below comes from this
  // setting. The run type is likewise given to the run and arrives as 1 in the first argument.
  CAppState::SetPromptType(static_cast<EPromptType>(1));
  Run(runner, RUN_TYPE_DEBUG);
  const auto calls = m_Fixture.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0], 1u);
  EXPECT_EQ(calls[0].args[1], 1u);
}

TEST_F(EngineTest, RunModeChosenForAFileWins) {
  CCallTree runner;
  runner.SetCurrentXMLFileName(u"a.kxtests");
  // The mode is remembered under the file name that is current at this moment, so the name has to
  // be set first.
  runner.SetDebugMode(RUN_TYPE_DEBUG);
  runner.SetCurrentXMLFileName(u"b.kxtests");
  CAppState::SetRunType(RUN_TYPE_COMPLIANCE);
  // No mode was chosen for b.kxtests, so the update leaves the run type as it stands. Back on
  // a.kxtests the remembered Debug mode replaces it.
  runner.UpdateDebugMode();
  EXPECT_EQ(CAppState::GetRunType(), RUN_TYPE_COMPLIANCE);
  runner.SetCurrentXMLFileName(u"a.kxtests");
  runner.UpdateDebugMode();
  EXPECT_EQ(CAppState::GetRunType(), RUN_TYPE_DEBUG);
}

// Each of the nine characters that cannot stand in a file name, path separators included, becomes
// one hyphen, so the length stays the same.
TEST_F(EngineTest, LogFileNameIsMadeSafe) {
  CCallTree runner;
  runner.SetLogFileName(u"a/b\\c:d*e?f\"g<h>i|j");
  EXPECT_EQ(runner.GetLogFileName(), u"a-b-c-d-e-f-g-h-i-j");
}

// Clearing reaches beyond the tree: init and exit nodes, the mark that the suite holds a test, and
// the global variables go as well, so nothing carries over into the next suite.
TEST_F(EngineTest, ClearTreeForgetsTheSuite) {
  CCallTree runner;
  AddLocal("x", "LONG", "1");
  BuildSuite(runner, {Function("Fix_NoArgs")});
  SuiteBuilder(runner).Init(Function("Fix_NoArgs")).Exit(Function("Fix_NoArgs"));
  runner.SuiteContainsTest(true);
  runner.ClearTree();
  EXPECT_TRUE(runner.Tree().Empty());
  EXPECT_TRUE(runner.InitNodes().empty());
  EXPECT_TRUE(runner.ExitNodes().empty());
  EXPECT_FALSE(runner.SuiteContainsTest());
  EXPECT_FALSE(CVariableList::VariableExists(u"x"));
}

// The other process of SecondProcessIsRefused: it holds the run guard until
// its parent lets it go.
TEST(EngineChild, DISABLED_HoldsTheRunGuardUntilGo) {
  // Has to come before the guard is built, so that the guard's path falls in the parent's folder
  // and the two processes compete for the same file.
  setenv("XDG_RUNTIME_DIR", std::getenv("KX_PARENT_RUNTIME_DIR"), 1);
  kx::platform::SingleRunGuard guard(CCallTree::SINGLE_RUN_GUARD_NAME);
  EXPECT_TRUE(guard.TryAcquire());
  // Without the guard there is nothing to hold, so the child skips the wait and goes straight to
  // its exit.
  if (!::testing::Test::HasFailure()) kxtest::WaitForGoFromParent();
  kxtest::ExitChildTest();
}

}  // namespace
}  // namespace enginetest
