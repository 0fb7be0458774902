// TD 5.01 and TD 5.05 end to end: the group suite on the loop-back benches,
// on the good devices and on one faulty profile per verdict-changing check,
// with the operator asked for a device the bench does not show.
#include "loopback_runs.h"

#include <hostctl/suite.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace loopback_runs;

constexpr const char* kTd501Low = "TD.5.01 Control Loopback Test (LOW Speed)";
constexpr const char* kTd501Full = "TD.5.01 Control Loopback Test (FULL Speed)";
constexpr const char* kTd501High = "TD.5.01 Control Loopback Test (HIGH Speed)";
constexpr const char* kTd501Super = "TD.5.01 Control Loopback Test (SUPER Speed)";
constexpr const char* kTd505High = "TD.5.05 Control Loopback Test behind HS Hub (HIGH Speed)";
const fs::path kRootBench = BenchFile(kShippedLoopbackBench);

std::string SizeLine(const char* speed, int size, const char* method) {
  return std::string("Control Loopback  DeviceSpeed[") + speed + "]  TransfersSize[1 to " + std::to_string(size) +
         "]  iterations[10]  Method[" + method + "]\n";
}

TEST(HostCtlControlLoopbackRunTest, EverySpeedPassesOnRootPorts) {
  const kxtest::SuiteRunResult run = RunLoopback(LoopbackSuite({"TD.5.01"}, "root"), kRootBench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_TRUE(run.NotPassed().empty()) << run.NotPassed().front() << "\n" << run.output;
  EXPECT_EQ(run.testsRun, 5u);
  EXPECT_TRUE(run.prompts.empty()) << run.PromptTexts().front();
  // Full speed runs every size of its default endpoint with both methods;
  // the other speeds run their one size twice.
  for (const char* method : {"Event Data", "IOC"}) {
    for (int size : {8, 16, 32, 64}) EXPECT_EQ(Occurrences(run.output, SizeLine("Full", size, method)), 1u) << size;
    EXPECT_EQ(Occurrences(run.output, SizeLine("Low", 8, method)), 1u);
    EXPECT_EQ(Occurrences(run.output, SizeLine("High", 64, method)), 1u);
    EXPECT_EQ(Occurrences(run.output, SizeLine("Super", 512, method)), 1u);
    EXPECT_EQ(Occurrences(run.output, SizeLine("SSPlus", 512, method)), 1u);
  }
  EXPECT_EQ(Occurrences(run.output, "Found Full speed Orvane Compliance device HubDepth 0\n"), 1u);
  // Each device found lists every attached device, the SuperMUTTs with their firmware revision.
  EXPECT_NE(run.output.find("Device speed:High   \n\tIsTestDevice:1    \n\tIsHubDevice:0  \n\tRouteString 0x0\n\n"
                            "\tHostPortNumber 3\n"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("\tHostPortNumber 6\n\n\tSuperMUTT-compatible firmware version is 100\n"), std::string::npos);
}

TEST(HostCtlControlLoopbackRunTest, EverySpeedPassesBehindAHub) {
  const kxtest::SuiteRunResult run =
      RunLoopback(LoopbackSuite({"TD.5.05"}, "hubs"), kLoopbackHere / "bench/loopback_hubs.json");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_TRUE(run.NotPassed().empty()) << run.NotPassed().front() << "\n" << run.output;
  EXPECT_EQ(run.testsRun, 3u);
  EXPECT_TRUE(run.prompts.empty()) << run.PromptTexts().front();
  EXPECT_EQ(Occurrences(run.output, "Found High speed Orvane Compliance device HubDepth 1\n"), 1u) << run.output;
}

TEST(HostCtlControlLoopbackRunTest, ADeviceTwoHubsDownIsNotTheOneBehindOneHub) {
  // Only the device behind two hubs is at high speed: the requirement of
  // depth 1 does not take it, and the operator's Abort Test ends the test
  // before it starts.
  const fs::path bench = BenchWith("loopback_hubs.json", {{R"(, "3": "hs")", ""}}, "loopback-deep-only");
  const kxtest::SuiteRunResult run = RunLoopback(LoopbackSuite({"TD.5.05 Control Loopback Test behind HS Hub (HIGH"}, "deep"),
                                                 bench, {promptkit::ScriptStep::No()});
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  const kxtest::CallOutcome& td = CallOf(run, kTd505High);
  EXPECT_EQ(td.status & 0x40000000u, 0x40000000u) << run.output;
  EXPECT_EQ(td.verdict, kxtest::Verdict::Aborted);
  EXPECT_NE(run.output.find("Found High speed Orvane Compliance device HubDepth 2\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Compliance device must be plugged in behind 1 HS hub(s)\n"), std::string::npos);
  EXPECT_EQ(run.output.find("Now Starting Test"), std::string::npos) << "no test was started";
  ASSERT_EQ(run.prompts.size(), 1u);
  EXPECT_EQ(run.PromptTexts()[0], "Test requires Hub Depth 1 and High Speed Test Device");
}

TEST(HostCtlControlLoopbackRunTest, ADeviceAtTheWrongDepthIsFoundOncePluggedRight) {
  // The high-speed device is on a root port; the operator moves it behind a
  // hub of the pile and presses Try Again.
  const kxtest::SuiteRunResult run =
      RunLoopback(LoopbackSuite({"TD.5.05 Control Loopback Test behind HS Hub (HIGH"}, "move"), kRootBench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kTd505High).verdict, kxtest::Verdict::Passed) << run.output;
  ASSERT_EQ(run.prompts.size(), 1u);
  EXPECT_EQ(run.PromptTexts()[0], "Test requires Hub Depth 1 and High Speed Test Device");
  ASSERT_GE(run.prompts[0].buttons.size(), 2u);
  EXPECT_EQ(run.prompts[0].buttons[0], u"Try Again");
  EXPECT_EQ(run.prompts[0].buttons[1], u"Abort Test");
  EXPECT_NE(run.output.find("Compliance device must be plugged in behind 1 HS hub(s)\n"), std::string::npos);
  EXPECT_NE(run.output.find("Found High speed Orvane Compliance device HubDepth 1\n"), std::string::npos);
}

TEST(HostCtlControlLoopbackRunTest, AMuttAtTheRightPlaceIsSwitchedWithoutAPrompt) {
  const kxtest::SuiteRunResult run =
      RunLoopback(LoopbackSuite({"Control Loopback Test (HIGH Speed)"}, "mutt"), kLoopbackHere / "bench/loopback_mutt.json");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kTd501High).verdict, kxtest::Verdict::Passed) << run.output;
  EXPECT_TRUE(run.prompts.empty()) << run.PromptTexts().front();
  EXPECT_NE(run.output.find("Changing SuperMUTT device speed to High\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Waiting 4 seconds for MUTT to reconnect at new speed.\n"), std::string::npos);
  EXPECT_NE(run.output.find("Found High speed Orvane Compliance device HubDepth 0\n"), std::string::npos);
}

TEST(HostCtlControlLoopbackRunTest, NoMuttRunsAtLowSpeed) {
  // The bench's only device is a MUTT: a low-speed requirement asks the
  // operator (who has none to plug and aborts) and never touches the MUTT.
  const kxtest::SuiteRunResult run =
      RunLoopback(LoopbackSuite({"Control Loopback Test (LOW Speed)"}, "mutt-low"), kLoopbackHere / "bench/loopback_mutt.json");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kTd501Low).verdict, kxtest::Verdict::Aborted) << run.output;
  EXPECT_EQ(run.output.find("Changing SuperMUTT device speed"), std::string::npos) << run.output;
  ASSERT_EQ(run.prompts.size(), 1u);
  EXPECT_EQ(run.PromptTexts()[0], "Test requires Hub Depth 0 and Low Speed Test Device");
}

TEST(HostCtlControlLoopbackRunTest, AnEmbeddedHubCountsForUsb2DevicesOnly) {
  const kxtest::SuiteRunResult run =
      RunLoopback(LoopbackSuite({"Control Loopback Test (FULL Speed)", "Control Loopback Test (SUPER Speed"}, "embedded"), kLoopbackHere / "bench/loopback_embedded.json");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_TRUE(run.NotPassed().empty()) << run.NotPassed().front() << "\n" << run.output;
  EXPECT_TRUE(run.prompts.empty()) << run.PromptTexts().front();
  EXPECT_EQ(Occurrences(run.output, "Allowing for embedded HS hub\n"), 1u) << "the full-speed test only";
  EXPECT_NE(run.output.find("Found Full speed Orvane Compliance device HubDepth 1\n"), std::string::npos);
  EXPECT_NE(run.output.find("Found Super speed Orvane Compliance device HubDepth 0\n"), std::string::npos);
  EXPECT_NE(run.output.find("Found SSPlus speed Orvane Compliance device HubDepth 0\n"), std::string::npos);
  EXPECT_EQ(run.testsRun, 3u);
}

TEST(HostCtlControlLoopbackRunTest, ADeviceBehindAHubIsNotOnARootPort) {
  const kxtest::SuiteRunResult run = RunLoopback(LoopbackSuite({"Control Loopback Test (HIGH Speed)"}, "not-root"),
                                                 kLoopbackHere / "bench/loopback_hubs.json", {promptkit::ScriptStep::No()});
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kTd501High).verdict, kxtest::Verdict::Aborted);
  EXPECT_EQ(Occurrences(run.output, "Compliance device must be plugged in directly to host controller port\n"), 2u)
      << "the devices one and two hubs down";
  EXPECT_EQ(run.output.find("must be plugged in behind"), std::string::npos);
}

TEST(HostCtlControlLoopbackRunTest, AnEmbeddedHubDeepensTheHubRequirement) {
  // Behind one hub is two tiers down with the built-in hub: the device on
  // its port is one too few, and the operator has no second hub to add.
  const kxtest::SuiteRunResult run = RunLoopback(LoopbackSuite({"Control Loopback Test behind HS Hub (FULL Speed)"}, "embedded-hub"),
                                                 kLoopbackHere / "bench/loopback_embedded.json");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, "TD.5.05 Control Loopback Test behind HS Hub (FULL Speed)").verdict, kxtest::Verdict::Aborted);
  ASSERT_EQ(run.prompts.size(), 1u);
  EXPECT_EQ(run.PromptTexts()[0], "Test requires Hub Depth 2 and Full Speed Test Device");
  EXPECT_NE(run.output.find("Compliance device must be plugged in behind 2 HS hub(s)\n"), std::string::npos);
}

TEST(HostCtlControlLoopbackRunTest, AMuttThatRefusesTheSpeedIsNotUsed) {
  // The other MUTT kind has no SuperSpeed Plus: it stalls the speed request,
  // the search goes on to the operator, who has no such device.
  const fs::path bench = BenchWith("loopback_mutt.json", {{R"("identity": "superMutt")", R"("identity": "mutt")"}},
                                   "loopback-plain-mutt");
  const kxtest::SuiteRunResult run = RunLoopback(LoopbackSuite({"Control Loopback Test (SUPER Speed Plus)"}, "plain-mutt"), bench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, "TD.5.01 Control Loopback Test (SUPER Speed Plus)").verdict, kxtest::Verdict::Aborted);
  EXPECT_NE(run.output.find("Changing SuperMUTT device speed to SSPlus\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Failed to set device speed of MUTT.\n"), std::string::npos);
  EXPECT_EQ(run.output.find("Waiting 4 seconds for MUTT"), std::string::npos);
  ASSERT_EQ(run.prompts.size(), 1u);
  EXPECT_EQ(run.PromptTexts()[0], "Test requires Hub Depth 0 and SSPlus Speed Test Device");
}

TEST(HostCtlControlLoopbackRunTest, TheOperatorMovesASuperSpeedPlusDeviceToAPortThatReachesItsSpeed) {
  // The SuperSpeed Plus SuperMUTT sits in the SuperSpeed-only port, where it
  // connects at SuperSpeed, and the port that reaches SuperSpeed Plus is
  // free: at the prompt the operator moves it there (plugged back into the
  // same port it would connect at SuperSpeed again) and presses Try Again.
  const fs::path bench = BenchWith(kShippedLoopbackBench,
                                   {{R"({ "protocol": "usb3", "device": "ss", )", R"({ "protocol": "usb3", "device": "ssp", )"},
                                    {R"("maxSpeed": "SSP", "device": "ssp" })", R"("maxSpeed": "SSP" })"}},
                                   "loopback-ssp-in-ss-port");
  const kxtest::SuiteRunResult run =
      RunLoopback(LoopbackSuite({"Control Loopback Test (SUPER Speed Plus)"}, "ssp-moved"), bench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, "TD.5.01 Control Loopback Test (SUPER Speed Plus)").verdict, kxtest::Verdict::Passed)
      << run.output;
  ASSERT_EQ(run.prompts.size(), 1u) << testing::PrintToString(run.PromptTexts());
  EXPECT_EQ(run.PromptTexts()[0], "Test requires Hub Depth 0 and SSPlus Speed Test Device");
  EXPECT_NE(run.output.find("Found SSPlus speed Orvane Compliance device HubDepth 0\n"), std::string::npos);
}

// ---- the faulty profiles: each fails its own test, the others pass ----

struct FaultCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> changes;  // to the loop-back bench
  const char* failing;  // the test that fails
  std::vector<std::string> lines;
};

class ControlLoopbackFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(ControlLoopbackFaultTest, OnlyItsTestFails) {
  const FaultCase& c = GetParam();
  const kxtest::SuiteRunResult run =
      RunLoopback(LoopbackSuite({"TD.5.01"}, c.name), BenchWith(kShippedLoopbackBench, c.changes, c.name));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  for (const char* label : {kTd501Low, kTd501Full, kTd501High, kTd501Super}) {
    const kxtest::CallOutcome& td = CallOf(run, label);
    const bool failing = std::string(label) == c.failing;
    EXPECT_EQ(td.verdict, failing ? kxtest::Verdict::Failed : kxtest::Verdict::Passed) << label << "\n" << run.output;
    if (failing) { EXPECT_EQ(td.status & 0xC0000000u, 0x80000000u); }
  }
  for (const std::string& line : c.lines) EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, ControlLoopbackFaultTest,
    testing::Values(
        // Byte 20 of every read comes back changed: the first length that
        // reaches it (21) fails, with the 16 bytes before and after it.
        FaultCase{"corrupt",
                  {{kShippedHsDevice, ShippedHsDeviceWith(R"("controlLoopBackCorruptOffset": 20)")}},
                  kTd501High,
                  {"Loopback write/read buffer compare failure\n", "Buffer Difference at offset 0x14:    \n",
                   "Write Buffer at Offset 0x4:   15 15 15 15 15 15 15 15 15 15 15 15 15 15 15 15\n",
                   "Read Buffer at Offset 0x14:   ea 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"}},
        // The controller refuses the stack's Evaluate Context at full speed
        // (the device's bMaxPacketSize0 of 8 needs none to enumerate): the
        // first size change fails the method, and the next method's first
        // write reports the code.
        FaultCase{"evaluate",
                  {{R"("fs": { "speed": "FS", "model": "compliance" })",
                    R"("fs": { "speed": "FS", "model": "compliance", "knobs": { "maxPacketSize0": 8 } })"},
                   {R"("slots": 32,)", R"("slots": 32, "xhci": { "faults": ["stackEvaluateRefusedAtFullSpeed"] },)"}},
                  kTd501Full,
                  {"Cannot set MaxPacketSize to 16 for EP0\n", "Loopback write of 1(0x00000001) bytes failed.  ("}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// ---- the shipped suites ----

// The shipped bench's pile holds what the host-controller tests ask the
// operator to plug in: TD 3.11 walks its USB 2 ports with a device whose
// BOS declares LPM, TD 4.14 puts two full-speed devices below a hub, and
// TD 2.10 and 4.15 take the MUTT the operator plugs in at "attach a MUTT or
// <speed> device" (into the SuperSpeed port whose connector also reaches a
// USB 2 port, where the test's speed switch takes it at full speed), and
// TD 4.07 makes its first loop-back OUT endpoint fail and writes to endpoint
// 5, the MUTT's loop-back endpoint: the one the bench's MUTT has first.
TEST(HostCtlShippedBenchTest, ThePileHoldsTheDevicesTheHostTestsAskFor) {
  for (const auto& [file, label] :
       {std::pair{"linkpower.kxtests", "TD.3.11 USB 2.0 Hardware LPM Test"},
        std::pair{"bandwidth.kxtests", "TD.4.14 Secondary Bandwidth Domain Test"},
        std::pair{"rings.kxtests", "TD.2.10 Event Data TRB Test (SUPER Speed)"},
        std::pair{"endpoints.kxtests", "TD.4.15.01 Force Stopped Event Test (FULL Speed)"},
        std::pair{"endpoints.kxtests", "TD.4.07 Set TR Dequeue Pointer Command Test (SUPER Speed)"}}) {
    SCOPED_TRACE(label);
    const kxtest::SuiteRunResult run =
        RunLoopback(GroupSuiteKeeping(file, {label}, std::string("shipped-pile-") + file), BenchFile(kShippedLoopbackBench));
    ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
    ASSERT_FALSE(run.FindAll(label).empty()) << run.output;
    for (const kxtest::CallOutcome* call : run.FindAll(label))
      EXPECT_TRUE(call->verdict == kxtest::Verdict::Passed || call->verdict == kxtest::Verdict::Warning)
          << kxtest::VerdictName(call->verdict) << " " << call->RowsText() << "\n" << run.output.substr(0, 20000);
  }
}

// Both forms end with the transfer tests, after the primitive-mode tests:
// run with the suite start and close alone around them on the loop-back
// bench, the stack goes back to normal mode and every call passes; the
// operator moves the low-, full- and high-speed devices behind a hub of the
// pile for TD 5.05, 5.06 and 5.07.
TEST(HostCtlShippedLoopbackTest, BothFormsRunTheTransferTests) {
  for (const auto& [file, type] : {std::pair{"HostCtlTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE},
                                   std::pair{"HostCtlTestsDebug.kxtests", RUN_TYPE_DEBUG}}) {
    SCOPED_TRACE(file);
    std::string text = ReadAll(kxtest::BinDir() / file);
    const size_t transfers = text.find("<Group name=\"TD 5");
    ASSERT_NE(transfers, std::string::npos);
    EXPECT_GT(transfers, text.find("<Group name=\"TD 4")) << "after the primitive-mode tests";
    for (size_t at = text.find("<Group name="); at != std::string::npos; at = text.find("<Group name=", at)) {
      // The primitive-mode transfer tests run on their own bench (primitive_transfer_run_test.cpp).
      if (at == text.find("<Group name=\"TD 5 Transfer tests\"", at)) {
        at += 12;
        continue;
      }
      text.erase(at, text.find("\n  </Group>", at) + 11 - at);  // with the groups within
    }
    // The streaming form of TD 5.04 and TD 5.19 run on their own benches
    // (isoch_streaming_run_test.cpp), and so do TD 5.16 (interval_run_test.cpp),
    // TD 5.17 (isoch_interval_run_test.cpp), TD 5.24, with the operator
    // reading the trace, and the high-speed bulk tests (packets_pending_run_test.cpp).
    for (const std::string name : {"TD_5_04_StreamingIsochLoopbackTest", "TD_5_19_MixedTrafficTest",
                                    "TD_5_16_InterruptIntervalTest", "TD_5_17_IsochIntervalTest",
                                    "TD_5_24_PacketsPendingTest", "TD_5_LoopbackBulkHS", "TD_5_OutBulkHS"}) {
      const std::string open = "    <Function name=\"" + name + "\"";
      for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at))
        text.erase(at, text.find("    </Function>\n", at) + 16 - at);
    }
    // The Compliance form runs the bulk and interrupt loop-back tests whole,
    // hours of them; this run takes them in their debug short form, as the
    // Debug suite does.
    const std::string whole = R"(<Define name="LoopbackShortMode" type="BYTE" value="0"/>)";
    if (type == RUN_TYPE_COMPLIANCE) {
      const size_t define = text.find(whole);
      ASSERT_NE(define, std::string::npos) << "the Compliance form runs them whole";
      EXPECT_EQ(Occurrences(text, R"(name="shortMode" type="BYTE" value="LoopbackShortMode")"), 28u);
      text.replace(define, whole.size(), R"(<Define name="LoopbackShortMode" type="BYTE" value="1"/>)");
    }
    const fs::path suite = kxtest::HarnessFolder() / (std::string("transfers-only-") + file);
    std::ofstream(suite) << text;
    PointAtShippedFirmware();
    kxtest::SuiteRunRequest request;
    request.suite = suite;
    // The shipped bench as it is: its SuperMUTTs hold a whole service
    // interval's burst for the isochronous loop-back, whose SuperSpeed sweeps
    // start at their last burst and packet size; the other speeds start where
    // the operator says.
    request.bench = BenchFile(kShippedLoopbackBench);
    TS_SetRegistryDword(HKEY_LOCAL_MACHINE, "Software\\Korrin\\TestServices", "IsochMaxBurstStart", 15);
    TS_SetRegistryDword(HKEY_LOCAL_MACHINE, "Software\\Korrin\\TestServices", "IsochMaxPacketStart", 1024);
    request.runType = type;
    request.script = {promptkit::ScriptStep::Select({})};
    const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
    TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, "Software\\Korrin\\TestServices", "IsochMaxBurstStart");
    TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, "Software\\Korrin\\TestServices", "IsochMaxPacketStart");
    ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
    EXPECT_TRUE(run.NotPassed().empty()) << run.NotPassed().front() << "\n" << run.output.substr(0, 30000);
    EXPECT_EQ(run.testsRun, 54u);
    EXPECT_EQ(run.FindAll("TD.5.04 Isochronous IN Loopback Test (SUPER Speed)").size(), 1u);
    EXPECT_EQ(run.FindAll("TD.5.08 Isochronous IN Loopback Test behind HS Hub (HIGH Speed)").size(), 1u);
    EXPECT_EQ(run.FindAll("TD.5.01 Control Loopback Test (SUPER Speed Plus)").size(), 1u);
    EXPECT_EQ(run.FindAll("TD.5.09 Short Packet Test (SUPER Speed Plus)").size(), 1u);
    // The low-speed device, the only one of its speed, goes behind a hub for
    // TD 5.05 and 5.07 and back to its root port for TD 5.03 and 5.09; the
    // full- and high-speed ones are plugged behind the hub once and found at
    // both places from then on.
    const std::vector<std::string> prompts = run.PromptTexts();
    for (const auto& [speed, behind, back] : {std::tuple{"Low", 2, 2}, std::tuple{"Full", 1, 0}, std::tuple{"High", 1, 0}}) {
      EXPECT_EQ(std::count(prompts.begin(), prompts.end(),
                           std::string("Test requires Hub Depth 1 and ") + speed + " Speed Test Device"),
                behind)
          << speed;
      EXPECT_EQ(std::count(prompts.begin(), prompts.end(),
                           std::string("Test requires Hub Depth 0 and ") + speed + " Speed Test Device"),
                back)
          << speed;
    }
  }
}

}  // namespace
