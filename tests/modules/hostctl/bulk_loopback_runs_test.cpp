// The bulk and interrupt loop-back tests TD 5.02, 5.03, 5.06 and 5.07 and
// both forms of TD 5.09 end to end: the group suite on the loop-back
// benches, the good devices and one faulty profile per verdict-changing
// check.
#include "loopback_runs.h"

#include <kxtest/processor_time.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace loopback_runs;

const fs::path kRootBench = BenchFile(kShippedLoopbackBench);
constexpr const char* kFullSweepFull = "TD.5.02 Full Sweep Bulk Loopback Test (FULL Speed)";
constexpr const char* kBulkFull = "TD.5.02 Bulk Loopback Test (FULL Speed)";
constexpr const char* kBulkSuper = "TD.5.02 Bulk Loopback Test (SUPER Speed)";
constexpr const char* kInterruptSuper = "TD.5.03 Interrupt Loopback Test - Contiguous Buffer (SUPER Speed)";
constexpr const char* kControlHigh = "TD.5.09 Short Packet Control Test (HIGH Speed)";
constexpr const char* kShortHigh = "TD.5.09 Short Packet Test (HIGH Speed)";
constexpr const char* kShortFull = "TD.5.09 Short Packet Test (FULL Speed)";
constexpr const char* kPowerCycle = "Please disconnect device, power cycle and plug the device into the original port.";

// The root bench with a knob on one of its devices (`device` is its name).
fs::path RootBenchWithKnobs(const std::string& device, const std::string& knobs, const std::string& name) {
  return BenchWith(kShippedLoopbackBench, {ShippedDeviceKnobsEdit(device, knobs)}, name);
}

// The root bench's SuperSpeed SuperMUTT with its burst limit and more knobs.
fs::path SuperMuttWith(const std::string& knobs, const std::string& name) {
  return BenchWith(kShippedLoopbackBench, {{kShippedSuperMuttKnobs, "\"knobs\": { " + knobs + " } }"}}, name);
}

fs::path RootBenchWithStackFault(const std::string& fault, const std::string& name) {
  return BenchWith(kShippedLoopbackBench, {{"\"slots\": 32,", "\"slots\": 32, \"xhci\": { \"faults\": [\"" + fault + "\"] },"}},
                   name);
}

size_t PromptsStartingWith(const kxtest::SuiteRunResult& run, const std::string& start) {
  size_t n = 0;
  for (const std::string& text : run.PromptTexts()) n += text.rfind(start, 0) == 0 ? 1 : 0;
  return n;
}

TEST(HostCtlBulkLoopbackRunTest, EveryShortRunPassesOnTheRootPorts) {
  const kxtest::SuiteRunResult run =
      RunLoopback(LoopbackSuite({"TD.5.02 Bulk", "TD.5.03 Interrupt", "TD.5.09"}, "bulk-root"), kRootBench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_TRUE(run.NotPassed().empty()) << run.NotPassed().front() << "\n" << run.output;
  EXPECT_EQ(run.testsRun, 28u);
  EXPECT_TRUE(run.prompts.empty()) << run.PromptTexts().front();
  // Low speed has no bulk: the short packet test runs interrupt only there.
  EXPECT_EQ(Occurrences(run.output, "Device Speed[Low]  Transfer Type[Bulk]"), 0u);
  EXPECT_EQ(Occurrences(run.output, "Device Speed[Low]  Transfer Type[Interrupt]  Method[IOC]\n"), 1u);
  // The SuperMUTT at SuperSpeed runs every burst of its bulk pair.
  EXPECT_EQ(Occurrences(run.output, "Device Speed[Super]   Endpoint Type[Bulk]   MaxPacketSize[1024]  MaxBurst[15]\n"),
            4u);
  EXPECT_EQ(Occurrences(run.output, "Now Starting Test: TD 5.02.01 Bulk Loopback Test - Scatter-Gather"), 4u);
  EXPECT_EQ(Occurrences(run.output, "Now Starting Test: TD 5.02 Bulk Loopback Test - Contiguous Buffer"), 4u);
  EXPECT_EQ(Occurrences(run.output, "Now Starting Test: TD 5.09 Short Packet Control Test \n"), 5u);
}

TEST(HostCtlBulkLoopbackRunTest, BothInterruptMethodsSkippedRunNothingAndPass) {
  constexpr const char* kKey = "Software\\Korrin\\TestServices";
  PointAtShippedFirmware();  // the harness's settings store
  TS_SetRegistryDword(HKEY_LOCAL_MACHINE, kKey, "InterruptSkipIOC", 1);
  TS_SetRegistryDword(HKEY_LOCAL_MACHINE, kKey, "InterruptSkipEventData", 1);
  const char* label = "TD.5.03 Interrupt Loopback Test (HIGH Speed)";
  const kxtest::SuiteRunResult run = RunLoopback(LoopbackSuite({label}, "skip-both"), kRootBench);
  TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kKey, "InterruptSkipIOC");
  TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kKey, "InterruptSkipEventData");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, label).verdict, kxtest::Verdict::Passed) << run.output;
  EXPECT_EQ(Occurrences(run.output, "Skipping IOC iterations\n"), 1u);
  EXPECT_EQ(Occurrences(run.output, "Skipping Event Data iterations\n"), 1u);
  EXPECT_EQ(Occurrences(run.output, "Endpoint Type[Interrupt]"), 0u);
}

TEST(HostCtlBulkLoopbackRunTest, EveryShortRunPassesBehindAHub) {
  const kxtest::SuiteRunResult run =
      RunLoopback(LoopbackSuite({"TD.5.06", "TD.5.07"}, "bulk-hubs"), kLoopbackHere / "bench/loopback_hubs.json");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_TRUE(run.NotPassed().empty()) << run.NotPassed().front() << "\n" << run.output;
  EXPECT_EQ(run.testsRun, 10u);
  EXPECT_TRUE(run.prompts.empty()) << run.PromptTexts().front();
  EXPECT_EQ(Occurrences(run.output, "Found Low speed Orvane Compliance device HubDepth 1\n"), 2u);
}

TEST(HostCtlBulkLoopbackRunTest, TheFullScatterGatherSweepAtFullSpeedPasses) {
  const auto start = kxtest::ProcessorTime();
  const kxtest::SuiteRunResult run = RunLoopback(LoopbackSuite({kFullSweepFull}, "bulk-full"), kRootBench);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kxtest::ProcessorTime() - start);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kFullSweepFull).verdict, kxtest::Verdict::Passed) << run.output.substr(0, 4000);
  // Four sizes, two methods, every page offset each.
  EXPECT_EQ(Occurrences(run.output, "1 Iterations PageOffset =  4096/4096  TransferLength = 6144\n"), 8u);
  EXPECT_EQ(Occurrences(run.output, "1 Iterations PageOffset =  "), 8u * 4097u);
  EXPECT_LT(seconds.count(), 60) << "the sweep takes seconds of processor time";
}

TEST(HostCtlBulkLoopbackRunTest, TheOperatorPicksTheLengthOfAShortRun) {
  const char* label = "TD.5.02 Asked Length Bulk Loopback Test (FULL Speed)";
  const kxtest::SuiteRunResult run = RunLoopback(LoopbackSuite({label}, "asked-length"), kRootBench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, label).verdict, kxtest::Verdict::Passed) << run.output;
  EXPECT_EQ(PromptsStartingWith(run, "Pick Transfer length"), 8u) << "once per run";
  EXPECT_EQ(Occurrences(run.output, "1 Iterations PageOffset =  0/4096  TransferLength = 4096\n"), 8u);
}

TEST(HostCtlBulkLoopbackRunTest, ACorruptByteOnceIsRetriedAndTheSweepGoesOnFailed) {
  // A pair buffer that holds a whole transfer: one looped-back answer per
  // transfer, so the 101st is the one of page offset 100.
  const fs::path bench = RootBenchWithKnobs(
      "fs", R"("loopBackBufferBytes": 8192, "corruptOffset": 7, "corruptLoopBack": 101)", "bulk-corrupt-once");
  const kxtest::SuiteRunResult run = RunLoopback(LoopbackSuite({kFullSweepFull}, "bulk-corrupt-once"), bench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kFullSweepFull).verdict, kxtest::Verdict::Failed) << "by the compare's fail line";
  EXPECT_EQ(Occurrences(run.output, "Loopback write/read buffer compare failure\n"), 1u);
  EXPECT_EQ(Occurrences(run.output, "Failure at: PageOffset(100)  Iteration(0)  Retry(0)\n"), 1u);
  EXPECT_EQ(Occurrences(run.output, "Resetting attached device\n"), 1u);
  EXPECT_EQ(Occurrences(run.output, "Continuing test\n"), 1u);
  EXPECT_EQ(Occurrences(run.output, "1 Iterations PageOffset =  4096/4096  TransferLength = 6144\n"), 8u);
  EXPECT_EQ(PromptsStartingWith(run, kPowerCycle), 0u);
}

// The compliance device's retry limit is 3: its third failed read ends the
// run, after "Retry #1" (a reset) and "Retry #2" (a power cycle).
TEST(HostCtlBulkLoopbackRunTest, ACorruptByteEveryTimeIsRetriedTwiceThenFails) {
  const fs::path bench = RootBenchWithKnobs("fs", R"("corruptOffset": 7, "corruptAlways": true)", "bulk-corrupt-always");
  const kxtest::SuiteRunResult run = RunLoopback(LoopbackSuite({kBulkFull}, "bulk-corrupt-always"), bench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kBulkFull).verdict, kxtest::Verdict::Failed) << run.output;
  EXPECT_EQ(Occurrences(run.output, "Resetting attached device\n"), 8u) << "one reset per run";
  EXPECT_EQ(PromptsStartingWith(run, kPowerCycle), 8u) << "then one power cycle per run";
  EXPECT_EQ(Occurrences(run.output, "Retry #2\n"), 8u);
  EXPECT_EQ(Occurrences(run.output, "Retry #3\n"), 0u);
  EXPECT_EQ(Occurrences(run.output, "Loopback write/read buffer compare failure\n"), 24u);
}

TEST(HostCtlBulkLoopbackRunTest, ASuperMuttFailsWithoutARetry) {
  const fs::path bench = SuperMuttWith(R"("maxBurst": 15, "corruptOffset": 7, "corruptLoopBack": 1)", "bulk-mutt-corrupt");
  const kxtest::SuiteRunResult run = RunLoopback(LoopbackSuite({kBulkSuper}, "bulk-mutt-corrupt"), bench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kBulkSuper).verdict, kxtest::Verdict::Failed) << run.output;
  EXPECT_EQ(Occurrences(run.output, "Loopback write/read buffer compare failure\n"), 1u);
  EXPECT_EQ(Occurrences(run.output, "Retry #"), 0u);
  EXPECT_TRUE(run.prompts.empty()) << run.PromptTexts().front();
}

TEST(HostCtlBulkLoopbackRunTest, AnotherProductAfterTheResetEndsTheRun) {
  const fs::path bench =
      RootBenchWithKnobs("fs", R"("corruptOffset": 7, "corruptLoopBack": 1, "productIdAfterReset": 4660)", "bulk-pid");
  const kxtest::SuiteRunResult run = RunLoopback(LoopbackSuite({kBulkFull}, "bulk-pid"), bench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  const kxtest::CallOutcome& td = CallOf(run, kBulkFull);
  EXPECT_NE(td.verdict, kxtest::Verdict::Passed) << run.output;
  EXPECT_EQ(td.status & 0x80000000u, 0x80000000u);
  // The first run ends at its recovery: no retry goes on.
  EXPECT_EQ(Occurrences(run.output, "Continuing test\n"), 0u);
  EXPECT_EQ(Occurrences(run.output, "Resetting attached device\n"), 1u);
  EXPECT_EQ(Occurrences(run.output, "Retry #2\n"), 0u);
}

TEST(HostCtlBulkLoopbackRunTest, ARefusedBurstEndsTheInterruptSweepNamingIt) {
  const fs::path bench = SuperMuttWith(R"("maxBurst": 1)", "bulk-burst");
  const kxtest::SuiteRunResult run = RunLoopback(LoopbackSuite({kInterruptSuper}, "bulk-burst"), bench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  const kxtest::CallOutcome& td = CallOf(run, kInterruptSuper);
  EXPECT_NE(td.verdict, kxtest::Verdict::Passed) << run.output;
  EXPECT_EQ(td.status & 0x80000000u, 0x80000000u);
  EXPECT_EQ(Occurrences(run.output, "Invalid Burst Size for this device (2)\n"), 1u) << run.output;
  EXPECT_EQ(Occurrences(run.output, "This Device doesn't support Max Burst size (2)\n"), 1u);
  // Burst 0 ran (its pair 512); burst 1 has no contiguous pair at SuperSpeed;
  // the sweep ends at burst 2, before the second method.
  EXPECT_EQ(Occurrences(run.output, "Device Speed[Super]   Endpoint Type[Interrupt]   MaxPacketSize[512]  MaxBurst[0]\n"),
            1u) << run.output;
}

TEST(HostCtlBulkLoopbackRunTest, BytesBehindAShortControlStageFailTheControlForm) {
  const kxtest::SuiteRunResult run = RunLoopback(LoopbackSuite({kControlHigh, kShortHigh}, "control-overrun"),
                                                 RootBenchWithStackFault("stackShortControlOverrun", "control-overrun"));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kControlHigh).verdict, kxtest::Verdict::Failed) << run.output;
  EXPECT_NE(run.output.find("Data corruption 0 bytes after "), std::string::npos) << run.output;
  const size_t dump = run.output.find(" byte descriptor\n");
  ASSERT_NE(dump, std::string::npos);
  // One log write per byte behind the descriptor.
  EXPECT_EQ(run.output.substr(dump + 17, 23), "a5 \r\na5 \r\na5 \r\na5 \r\n00 ") << run.output.substr(dump, 200);
  EXPECT_EQ(CallOf(run, kShortHigh).verdict, kxtest::Verdict::Passed) << "the data stages of the loop-back pair";
}

TEST(HostCtlBulkLoopbackRunTest, AShortReadReportedAsASuccessFailsTheShortPacketForm) {
  const kxtest::SuiteRunResult run = RunLoopback(LoopbackSuite({kControlHigh, kShortHigh}, "short-as-success"),
                                                 RootBenchWithStackFault("stackShortPacketAsSuccess", "short-as-success"));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kShortHigh).verdict, kxtest::Verdict::Failed) << run.output;
  EXPECT_NE(run.output.find("Short Packet completion not detected\nMaxPacketSize = 512  TransferSize = 1\n"),
            std::string::npos);
  EXPECT_EQ(CallOf(run, kControlHigh).verdict, kxtest::Verdict::Passed);
}

TEST(HostCtlBulkLoopbackRunTest, ADeviceThatLosesTheQueuedReadFailsAndTheSuiteGoesOn) {
  const fs::path bench = RootBenchWithKnobs("fs", R"("losesSecondQueuedRead": true)", "short-lost");
  const kxtest::SuiteRunResult run = RunLoopback(LoopbackSuite({kShortFull, kShortHigh}, "short-lost"), bench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kShortFull).verdict, kxtest::Verdict::Failed) << run.output;
  EXPECT_NE(run.output.find("2nd loopback read of 1024(0x00000400) bytes failed to complete."), std::string::npos);
  EXPECT_EQ(CallOf(run, kShortHigh).verdict, kxtest::Verdict::Passed);
}

// The operator aborts the run while a TD 5.09 test runs between its
// methods (no prompt there): the test stops at its abort check and reads
// Aborted, never Passed (the logger marks it aborted by the operator,
// whatever the test returns); none runs after it. The control form stops
// with its start status and success, so its status carries no failure of
// its own; the loop-back run that sees the abort first fails.
struct ShortAbortCase {
  const char* name;
  const char* shown;    // the line the operator aborts at
  const char* aborted;  // the test that ends aborted
  const char* after;    // the test after it, which does not run (null: none)
  const char* notReached;  // a line after the abort check that ends the test
  bool failed;             // the status the test returned has its fail bit
};

class HostCtlShortPacketAbortTest : public testing::TestWithParam<ShortAbortCase> {};

TEST_P(HostCtlShortPacketAbortTest, AnAbortBetweenMethodsEndsTheTestAborted) {
  const ShortAbortCase& c = GetParam();
  PointAtShippedFirmware();
  kxtest::SuiteRunRequest request;
  request.suite = LoopbackSuite({kControlHigh, kShortHigh}, std::string("short-abort-") + c.name);
  request.bench = kLoopbackHere / kRootBench;
  request.abortWhenShown = c.shown;
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  const kxtest::CallOutcome& aborted = CallOf(run, c.aborted);
  EXPECT_EQ(aborted.verdict, kxtest::Verdict::Aborted) << run.output;
  EXPECT_EQ((aborted.status & TEST_STATUS_FAIL) != 0, c.failed) << std::hex << aborted.status;
  if (c.after != nullptr) { EXPECT_EQ(run.Find(c.after), nullptr); }
  EXPECT_EQ(Occurrences(run.output, c.shown), 1u) << run.output;
  EXPECT_EQ(Occurrences(run.output, c.notReached), 0u) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HostCtlShortPacketAbortTest,
    testing::Values(ShortAbortCase{"ControlTestInItsFirstMethod", "Device Speed[High]  Method[Event Data]\n",
                                   kControlHigh, kShortHigh, "Method[IOC]", false},
                    ShortAbortCase{"ControlTestInItsLastMethod", "Device Speed[High]  Method[IOC]\n", kControlHigh,
                                   kShortHigh, "Transfer Type[Bulk]", false},
                    ShortAbortCase{"ShortPacketTestInItsInterruptRun",
                                   "Device Speed[High]  Transfer Type[Interrupt]  Method[Event Data]\n", kShortHigh,
                                   nullptr, "Transfer Type[Bulk]  Method[IOC]", true}),
    [](const testing::TestParamInfo<ShortAbortCase>& info) { return std::string(info.param.name); });

}  // namespace
