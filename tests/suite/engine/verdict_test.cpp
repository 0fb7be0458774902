// Verdicts of single calls as a report reader sees them: the counts, the
// report's heading of the test and the output for each returned status, with
// and without the suite's logger; a call that is never made; an operator's
// cancel while a test runs; the debug switches read afresh at every run.
#include "engine_fixture.h"

#include <benchcore/DebugConfig.h>
#include <benchcore/Registry.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace enginetest {
namespace {

struct Counts {
  uint32_t run, pass, warning, fail, abort;
  bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Counts& c) {
  return out << "run " << c.run << " pass " << c.pass << " warning " << c.warning << " fail " << c.fail
             << " abort " << c.abort;
}

Counts CountsOf(const CNodeInfo& node) {
  return {node.RunCount(), node.PassCount(), node.WarningCount(), node.FailCount(), node.AbortCount()};
}

CFunctionNodeInfo* Status(TEST_STATUS status, const char* label) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", status);
  return Function("Fix_Status", {Param("LONG", text)}, {{"label", label}});
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The result word the report's heading gives the entry titled `label`
// ("Passed", "Failed", "Failed (Aborted)"), or "" when there is none.
std::string HeadingWord(const std::string& html, const std::string& label) {
  const size_t name = html.find(">" + label + "</A>");
  if (name == std::string::npos) return "";
  const size_t open = html.find("<DIV class='test-", name);
  if (open == std::string::npos) return "";
  const size_t start = html.find('>', open) + 1;
  return html.substr(start, html.find("</DIV>", start) - start);
}

// Root > group "main" > the given nodes; with `logger`, the init group makes
// the suite's console logger and the exit group frees it; with `laterGroup`,
// a group "later" with a test labelled "later test" follows.
CGroupNodeInfo* BuildSuite(CCallTree& runner, std::vector<CNodeInfo*> nodes, bool logger,
                           bool laterGroup = false) {
  auto* group = new CGroupNodeInfo(Attrs({{"name", "main"}}));
  SuiteBuilder builder(runner);
  builder.Root().Add(2, group, "main");
  for (CNodeInfo* node : nodes) builder.Add(3, node);
  if (laterGroup) {
    builder.Add(2, new CGroupNodeInfo(Attrs({{"name", "later"}})), "later")
        .Add(3, Function("Fix_NoArgs", {}, {{"label", "later test"}}));
  }
  builder.Finish();
  if (logger) {
    SuiteBuilder(runner)
        .Init(Function("Fix_InitializeSuite", {Param("PVOID", "0")}))
        .Exit(Function("Fix_CloseSuite", {Param("PVOID", "0")}));
  }
  runner.SuiteContainsTest(true);
  return group;
}

// ---- a test that returns 0 without a logger ----

TEST_F(EngineTest, ReturnOfZeroWithoutALoggerIsAFailureAndTheRunGoesOn) {
  CCallTree runner;
  CGroupNodeInfo* group = BuildSuite(runner, {Status(0, "zero"), Status(1, "one")}, false);
  Run(runner);
  EXPECT_EQ(m_Fixture.FirstArgs("Fix_Status"), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(CountsOf(*group), (Counts{2, 1, 0, 1, 0}));
  const std::string output = TakeOutput();
  EXPECT_NE(output.find("Function Fix_Status did not succeed.  Return value = 0x00000000"), std::string::npos)
      << output;
  EXPECT_EQ(output.find("Unexpected return code"), std::string::npos) << output;
  EXPECT_EQ(CRunConfig::ReportNamePart(), " - Failed");
  const std::string html = ReadFile(Report()->GetReportFilePath());
  EXPECT_EQ(HeadingWord(html, "zero"), "Failed");
  EXPECT_EQ(HeadingWord(html, "one"), "Passed");
}

// ---- counts and headings by returned status ----
//
// Without a logger the runner classifies a call by the status it returned
// (a logger, where there is one, has merged its own record into that
// status). A call whose export is missing is never made and reads aborted.

struct VerdictCase {
  const char* label;
  TEST_STATUS status;  // returned by the test; unused for the missing export
  bool missing;
  bool logger;
  Counts counts;
  const char* heading;
};

std::ostream& operator<<(std::ostream& out, const VerdictCase& c) { return out << c.label; }

class VerdictTest : public EngineTest, public testing::WithParamInterface<VerdictCase> {};

TEST_P(VerdictTest, CountsHeadingAndTreeAgree) {
  const VerdictCase& c = GetParam();
  CCallTree runner;
  CFunctionNodeInfo* test = c.missing ? Function("Fix_Missing", {}, {{"label", "under test"}})
                                      : Status(c.status, "under test");
  CGroupNodeInfo* group = BuildSuite(runner, {test, Status(1, "after")}, c.logger);
  Run(runner);
  EXPECT_EQ(CountsOf(*test), c.counts) << TakeOutput();
  Counts groupCounts = c.counts;
  ++groupCounts.run;
  ++groupCounts.pass;  // the test after it ran and passed
  EXPECT_EQ(CountsOf(*group), groupCounts);
  const std::string html = ReadFile(Report()->GetReportFilePath());
  EXPECT_EQ(HeadingWord(html, "under test"), c.heading);
  EXPECT_EQ(HeadingWord(html, "after"), "Passed");
  EXPECT_TRUE(test->CanDisplayResult());  // the tree shows the result from the counts above
  if (c.missing) {
    EXPECT_NE(html.find("Cannot find function:  Fix_Missing"), std::string::npos);
  }
}

constexpr Counts kPass{1, 1, 0, 0, 0};
constexpr Counts kWarning{1, 0, 1, 0, 0};
constexpr Counts kFail{1, 0, 0, 1, 0};
constexpr Counts kAbort{1, 0, 0, 0, 1};

INSTANTIATE_TEST_SUITE_P(
    Statuses, VerdictTest,
    testing::Values(VerdictCase{"SuccessWithLogger", 1, false, true, kPass, "Passed"},
                    VerdictCase{"SuccessWithoutLogger", 1, false, false, kPass, "Passed"},
                    // With a logger, warnings are what it recorded, not a returned bit.
                    VerdictCase{"WarningWithLogger", 0x08000000u, false, true, kPass, "Passed"},
                    VerdictCase{"WarningWithoutLogger", 0x08000000u, false, false, kWarning, "Passed"},
                    VerdictCase{"FailWithLogger", 0x80000001u, false, true, kFail, "Failed"},
                    VerdictCase{"FailWithoutLogger", 0x80000001u, false, false, kFail, "Failed"},
                    VerdictCase{"AbortWithLogger", 0x40000001u, false, true, kAbort, "Failed (Aborted)"},
                    VerdictCase{"AbortWithoutLogger", 0x40000001u, false, false, kAbort, "Failed (Aborted)"},
                    VerdictCase{"ErrorAbortWithLogger", 0x60000000u, false, true, kAbort, "Failed (Aborted)"},
                    VerdictCase{"ErrorAbortWithoutLogger", 0x60000000u, false, false, kAbort, "Failed (Aborted)"},
                    // The logger starts every test from success: a bare 0 adds nothing to it.
                    VerdictCase{"ZeroWithLogger", 0, false, true, kPass, "Passed"},
                    VerdictCase{"ZeroWithoutLogger", 0, false, false, kFail, "Failed"},
                    VerdictCase{"MissingExportWithLogger", 0, true, true, kAbort, "Failed (Aborted)"},
                    VerdictCase{"MissingExportWithoutLogger", 0, true, false, kAbort, "Failed (Aborted)"}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.label); });

// ---- an operator's cancel while a test runs ----

struct CancelWhileRunning {
  CCallTree* runner;
  bool testStopsItsLoggersTest = false;
  static void OnCall(const char* name, void* user) {
    // The front end's cancel comes from the GUI thread while the test runs.
    auto* self = static_cast<CancelWhileRunning*>(user);
    if (std::string(name) == "Fix_Status") {
      std::thread operatorThread([self] { self->runner->Cancel(); });
      operatorThread.join();
      // A module that starts and stops its logger's test itself, and
      // stops it passed after the abort.
      if (self->testStopsItsLoggersTest) {
        CAppState::Log()->StartTest("interrupted", 1000);
        CAppState::Log()->StopTest(TEST_STATUS_SUCCESS);
      }
    }
  }
};

struct CancelCase {
  bool logger;
  bool testStopsItsLoggersTest;
};

class CancelVerdictTest : public EngineTest, public testing::WithParamInterface<CancelCase> {};

TEST_P(CancelVerdictTest, TheRunningTestEndsAbortedByTheUser) {
  const bool logger = GetParam().logger;
  CCallTree runner;
  CFunctionNodeInfo* test = Status(1, "interrupted");
  BuildSuite(runner, {Function("Fix_NoArgs", {}, {{"label", "before"}}), test,
                      Function("Fix_NoArgs", {}, {{"label", "never"}})},
             logger, /*laterGroup=*/true);

  CancelWhileRunning hook{&runner, GetParam().testStopsItsLoggersTest};
  m_Fixture.SetHook(&CancelWhileRunning::OnCall, &hook);
  Run(runner);
  m_Fixture.SetHook(nullptr, nullptr);

  EXPECT_EQ(CountsOf(*test), kAbort);
  EXPECT_TRUE(Report()->IsAbortedByUser());
  EXPECT_EQ(CRunConfig::ReportNamePart(), " - Aborted");
  const std::string html = ReadFile(Report()->GetReportFilePath());
  EXPECT_EQ(HeadingWord(html, "before"), "Passed");
  EXPECT_EQ(HeadingWord(html, "interrupted"), "Failed (Aborted)");
  EXPECT_EQ(HeadingWord(html, "never"), "");
  EXPECT_EQ(HeadingWord(html, "later test"), "");
  // The console logger writes its line to the console; without a logger the
  // entry keeps it.
  if (!logger) {
    EXPECT_NE(html.find("Test aborted by user: interrupted."), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutLogger, CancelVerdictTest,
                         testing::Values(CancelCase{true, false}, CancelCase{false, false}, CancelCase{true, true}),
                         [](const testing::TestParamInfo<CancelCase>& info) {
                           if (!info.param.logger) return std::string("WithoutLogger");
                           return std::string(info.param.testStopsItsLoggersTest ? "TestStopsItsLoggersTest" : "WithLogger");
                         });

// ---- debug switches ----

class DebugSwitchRefreshTest : public EngineTest, public testing::WithParamInterface<bool> {};

TEST_P(DebugSwitchRefreshTest, ASwitchChangedBetweenRunsCountsInTheNext) {
  const std::string product = GetKXKey().c_str();
  if (GetParam()) {
    ASSERT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, product.c_str(), "KXLogVerbosity", 3));
  } else {
    TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, product.c_str(), "KXLogVerbosity");
  }
  const CSafeString debugKey = GetDebugConfigKey();
  CCallTree runner;
  BuildSuite(runner, {Function("Fix_NoArgs")}, false);

  ASSERT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, debugKey.c_str(), "ReviewSwitch", 1));
  Run(runner);
  EXPECT_EQ(CAppState::DebugConfigMgr().Setting("ReviewSwitch"), 1);

  ASSERT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, debugKey.c_str(), "ReviewSwitch", 7));
  Run(runner);
  EXPECT_EQ(CAppState::DebugConfigMgr().Setting("ReviewSwitch"), 7);

  TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, debugKey.c_str(), "ReviewSwitch");
  TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, product.c_str(), "KXLogVerbosity");
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutVerbosityValue, DebugSwitchRefreshTest, testing::Bool());

}  // namespace
}  // namespace enginetest
