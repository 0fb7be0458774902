// TD 5.29 end to end: the group suite `suites/bus_analyzer.kxtests` on its
// bench (compliance devices at full and high speed, a SuperMUTT at
// SuperSpeed), on the good controller and on one faulty profile per
// verdict-changing check.
#include "command_runs.h"
#include "loopback_runs.h"
#include "transfer_trace_questions.h"

#include <hostctl/bus_analyzer_tests.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using command_runs::Count;
using command_runs::ExpectFailedWith;
using command_runs::ExpectNotFailed;
using command_runs::Has;
using command_runs::KeepOnlyTests;
using loopback_runs::ExpectClean;
using loopback_runs::kLoopbackHere;
using loopback_runs::ReadAll;
using loopback_runs::RunLoopback;
namespace fs = std::filesystem;

constexpr const char* kBench = "bus_analyzer.json";

fs::path BusSuite(const std::vector<std::string>& keep, const std::string& name) {
  const std::string text = KeepOnlyTests(ReadAll(kLoopbackHere / "suites/bus_analyzer.kxtests"), keep);
  const fs::path out = kxtest::HarnessFolder() / ("bus-analyzer-" + name + ".kxtests");
  std::ofstream(out) << text;
  return out;
}

// The bench with the controller's fault knobs and profile fields (none: the
// good bench).
fs::path BenchWithController(const std::string& xhci, const std::string& name) {
  if (xhci.empty()) return kLoopbackHere / "bench" / kBench;
  return loopback_runs::BenchWith(kBench, {{R"("slots": 32,)", R"("slots": 32, "xhci": { )" + xhci + " },"}}, name);
}

// The bench operator, who reads the analyzer's trace a moment after a
// question comes up (the controller keeps running meanwhile).
constexpr uint32_t kReadsTraceMs = 1000;

promptkit::ScriptStep ReadsTraceAfterAMoment(const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
  if (!kxtest::IsTraceQuestion(prompt)) return kxtest::BenchOperatorAnswer(prompt, bench, {});
  promptkit::ScriptStep step = promptkit::ScriptStep::No().After(kReadsTraceMs);
  step.Decide([&bench](const promptkit::PromptRecord& shown) {
    std::string error;
    const std::optional<bool> yes = kxtest::AnswerTraceQuestion(bench, shown.text, error);
    if (!yes) return promptkit::ScriptAction::Cancel;
    return *yes ? promptkit::ScriptAction::Positive : promptkit::ScriptAction::Negative;
  });
  return step;
}

kxtest::SuiteRunResult RunBus(const fs::path& suite, const fs::path& bench) {
  return RunLoopback(suite, bench, {}, ReadsTraceAfterAMoment);
}

std::string Label(const char* test, const char* speed) { return std::string(test) + " (" + speed + " Speed)"; }

constexpr const char* kTd529 = "TD.5.29 Interrupt on Short Packet with no IOC Test";

TEST(HostCtlBusAnalyzerRunTest, GoodControllerPassesEveryTest) {
  ASSERT_TRUE(transfer_trace::kRegistered);
  const kxtest::SuiteRunResult run = RunBus(BusSuite({}, "all"), BenchWithController("", "good"));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_TRUE(run.NotPassed().empty()) << run.NotPassed().front() << "\n" << run.output;
  EXPECT_EQ(run.testsRun, 4u);
  // Every speed ran its three iterations: IOC set, clear, set.
  EXPECT_EQ(Count(run, "ISP=1 IOC=1\n"), 6u) << run.output;
  EXPECT_EQ(Count(run, "ISP=1 IOC=0\n"), 3u) << run.output;
  ExpectNotFailed(run, "TD.5.01 Control Loopback Test after TD 5.29 (HIGH Speed)");
}

struct FaultCase {
  const char* name;
  std::string xhci;  // the controller's profile fields and knobs
  const char* test;
  const char* speed;
  uint32_t assertion;  // the row that fails it, or 0
  const char* line;    // the line that says why, or null
  const char* absent = nullptr;  // a line of a later step that must not run
};

class BusAnalyzerFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(BusAnalyzerFaultTest, FailsExactlyItsCheck) {
  ASSERT_TRUE(transfer_trace::kRegistered);
  const FaultCase& c = GetParam();
  const std::string label = Label(c.test, c.speed);
  const kxtest::SuiteRunResult run =
      RunBus(BusSuite({label}, c.name), BenchWithController(c.xhci, std::string("bus-analyzer-") + c.name));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(run.testsRun, 1u);
  ExpectFailedWith(run, label.c_str(), c.assertion);
  if (c.line != nullptr) { EXPECT_TRUE(Has(run, c.line)) << run.output; }
  if (c.absent != nullptr) { EXPECT_FALSE(Has(run, c.absent)) << run.output; }
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, BusAnalyzerFaultTest,
    testing::Values(
        // The second iteration (IOC clear) gets no event; the third never runs.
        FaultCase{"IspWithoutIocSilentHigh", R"("faults": ["ispWithoutIocSilent"])", kTd529, "HIGH", 285,
                  "ISP=1 IOC=0\n"},
        FaultCase{"IspWithoutIocSilentSuper", R"("faults": ["ispWithoutIocSilent"])", kTd529, "SUPER", 285,
                  "ISP=1 IOC=0\n"},
        // A short packet that completes as Success: the first iteration
        // fails and the others do not run.
        FaultCase{"ShortAsSuccess", R"("faults": ["shortPacketAsSuccess"])", kTd529, "FULL", 285, "ISP=1 IOC=1\n",
                  "ISP=1 IOC=0\n"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// Both shipped forms run TD 5.29 in their primitive-mode transfer group; its
// entries alone between the suite start and close on this bench all pass.
TEST(HostCtlBusAnalyzerRunTest, BothShippedFormsRunTd529) {
  for (const auto& [file, type] : {std::pair{"HostCtlTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE},
                                   std::pair{"HostCtlTestsDebug.kxtests", RUN_TYPE_DEBUG}}) {
    SCOPED_TRACE(file);
    const std::string shipped = ReadAll(kxtest::BinDir() / file);
    const size_t group = shipped.find("  <Group name=\"TD 5 Primitive-mode transfer tests\"");
    ASSERT_NE(group, std::string::npos);
    const size_t groupEnd = shipped.find("\n  </Group>", group);
    std::string entries;
    const std::string head = "    <Function name=\"TD_5_29_";
    for (size_t at = shipped.find(head, group); at < groupEnd; at = shipped.find(head, at + 1)) {
      entries += shipped.substr(at, shipped.find("</Function>\n", at) + 12 - at);
    }
    const std::string text = shipped.substr(0, shipped.find("  <Group name=")) + "  <Group name=\"TD 5.29\">\n" +
                             entries + "  </Group>\n" + shipped.substr(shipped.find("  <ExitGroup>"));
    const fs::path suite = kxtest::HarnessFolder() / (std::string("bus-analyzer-only-") + file);
    std::ofstream(suite) << text;
    kxtest::SuiteRunRequest request;
    request.suite = suite;
    request.bench = kLoopbackHere / "bench" / kBench;
    request.runType = type;
    request.script = {promptkit::ScriptStep::Select({})};
    request.responder = ReadsTraceAfterAMoment;
    const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
    ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
    EXPECT_TRUE(run.NotPassed().empty()) << run.NotPassed().front() << "\n" << run.output;
    EXPECT_EQ(run.testsRun, 3u);
  }
}

}  // namespace
