// The endpoint and context command tests end to end on the simulated bench,
// through the suite harness: the good controller at every HCIVERSION the
// tests tell apart and with one interrupter, one knob per verdict-changing
// check failing exactly its tests with its assertion or line, the
// SuperSpeed budget that makes TD 4.03 lower Mult and Max Burst Size, and
// TD 4.20's SuperSpeed Plus run against the bench's MaxUSB32Speed.
#include <gtest/gtest.h>

#include "command_runs.h"

#include <benchcore/Registry.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

// Named: the harness tests of the module share one unity source.
namespace endpoint_command_runs {

namespace fs = std::filesystem;
// Declared here, so that they hide the same names of the other harness
// sources in a unity batch.
using command_runs::BenchOptions;
using command_runs::ExpectFailedWith;
using command_runs::ExpectNotFailed;
using command_runs::Call;
using command_runs::CommandsRun;
using command_runs::Count;
using command_runs::ExpectRan;
using command_runs::Has;
using command_runs::Knob;
using command_runs::RunCommands;
using command_runs::WriteBench;
using command_runs::Xhci;

constexpr const char* kTd403 = "TD.4.03 Configure Endpoint Command Test";
constexpr const char* kTd404 = "TD.4.04 Evaluate Context Command Test";
constexpr const char* kTd419 = "TD.4.19 Configure All Endpoints Test";
constexpr const char* kTd420Ss = "TD.4.20   Slot Speed Test (SUPER Speed)";
constexpr const char* kTd420Ssp = "TD.4.20   Slot Speed Test (SUPER Speed Plus)";
// Every test of the group, the slot command tests included.
constexpr const char* kGroup[] = {"TD.4.01  Enable and Disable Slot Command Test", "TD.4.02 AddressDeviceCommandTest",
                                  kTd403, kTd404, "TD.4.13 Disable Slot Test", "TD.4.16 Invalid Command Test",
                                  kTd419, kTd420Ss, kTd420Ssp};

struct VerdictCase {
  const char* name;
  BenchOptions bench;
  std::vector<const char*> failing;  // the tests that fail
  uint32_t assertion;                // their row, or 0: no row
  std::vector<const char*> lines;    // lines the run logs
  int evaluateSpeed = 4;             // TD 4.04's speed type
};

// Lines only a failure brings: a run where every test passes logs none.
constexpr const char* kFailureLines[] = {"CompletionCode = ", "Configure Endpoint Command failed with",
                                         "Disable slot for SlotID="};

class EndpointCommandVerdictTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(EndpointCommandVerdictTest, EachProfileGetsItsVerdicts) {
  const VerdictCase& c = GetParam();
  const CommandsRun run = RunCommands(WriteBench(std::string("endpoints-") + c.name, c.bench),
                                      {{"EvaluateSpeed", c.evaluateSpeed}});
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const char* test : kGroup) {
    const bool fails = std::find_if(c.failing.begin(), c.failing.end(),
                                    [&](const char* f) { return std::string(f) == test; }) != c.failing.end();
    if (fails) {
      ExpectFailedWith(run.result, test, c.assertion);
    } else {
      ExpectNotFailed(run.result, test);
    }
  }
  for (const char* line : c.lines) EXPECT_TRUE(Has(run.result, line)) << line << "\n" << run.result.output;
  if (c.failing.empty()) {
    for (const char* line : kFailureLines) EXPECT_FALSE(Has(run.result, line)) << line << "\n" << run.result.output;
  }
  EXPECT_EQ(run.dmaFaults, 0u) << "the controller was reached outside driver memory";
}

BenchOptions Ssp(std::string members) {
  BenchOptions o;
  o.ssp = std::move(members);
  return o;
}

BenchOptions NoUsb3() {
  BenchOptions o;
  o.usb3 = false;
  return o;
}

// The SuperSpeed device's endpoint table naming its first endpoints so.
BenchOptions TableAddresses(std::string addresses) {
  BenchOptions o;
  o.ssKnobs = R"("tableAddresses": [ )" + addresses + " ]";
  return o;
}

BenchOptions Controller(std::string members) {
  BenchOptions o;
  o.controller = std::move(members);
  return o;
}

// TD 4.19 walks every endpoint number.
constexpr const char* kFirstRound = "Testing EP1 In and EP1 Out.";
constexpr const char* kLastRound = "Testing EP15 In and EP15 Out.";

INSTANTIATE_TEST_SUITE_P(
    Profiles, EndpointCommandVerdictTest,
    testing::Values(
        VerdictCase{"Good", {}, {}, 0, {"Received 2 events.", kFirstRound, kLastRound}},
        VerdictCase{"GoodFullSpeed", {}, {}, 0, {"InputContext.MaxPacketSize = 64  OutputContext.MaxPacketSize = 64"}, 1},
        VerdictCase{"GoodLowSpeed", {}, {}, 0, {"InputContext.MaxPacketSize = 8  OutputContext.MaxPacketSize = 8"}, 2},
        VerdictCase{"GoodHighSpeed", {}, {}, 0, {"InputContext.MaxPacketSize = 64  OutputContext.MaxPacketSize = 64"}, 3},
        VerdictCase{"GoodSuperSpeedPlus", {}, {}, 0, {"InputContext.MaxPacketSize = 512  OutputContext.MaxPacketSize = 512"}, 9},
        VerdictCase{"Version096", Xhci(R"("hciVersion": "0x0096")"), {}, 0, {"This test only applies to xHC 1.10 or greater."}},
        VerdictCase{"Version100", Xhci(R"("hciVersion": "0x0100")"), {}, 0, {"This test only applies to xHC 1.10 or greater."}},
        // Notifications after the Address Device completion are waited for.
        VerdictCase{"NotificationsAfterCompletion", Xhci(R"("notificationsAfterCompletion": 1)"), {}, 0,
                    {"Received 2 events."}},
        VerdictCase{"Version110", Xhci(R"("hciVersion": "0x0110")"), {}, 0, {"Received 2 events."}},
        VerdictCase{"OneInterrupter", Xhci(R"("maxIntrs": 1)"), {}, 0, {}},
        VerdictCase{"FeSetFromVersion1", Knob("feSetFromVersion1"), {kTd403, kTd419}, 730, {}},
        VerdictCase{"FeDroppedOn096", Knob("feDroppedOn096", R"("hciVersion": "0x0096")"), {kTd403, kTd419}, 717, {}},
        VerdictCase{"UnaddedContextsCopied", Knob("configureCopiesUnaddedContexts"), {kTd403, kTd419}, 9, {}},
        VerdictCase{"NoBandwidthError", Knob("bandwidthUnlimited"), {kTd403}, 89, {"Bandwidth Error did not occur."}},
        VerdictCase{"RefusedCommandWrites", Knob("refusedConfigureWritesOutput"), {kTd403}, 5, {}},
        VerdictCase{"EvaluateChangesSlotState", Knob("evaluateChangesSlotState"), {kTd404}, 39, {}},
        VerdictCase{"EvaluateKeepsEp0", Knob("evaluateKeepsEp0MaxPacket"), {kTd404}, 97, {}, 1},
        VerdictCase{"EvaluateRefusesExitLatency", Knob("evaluateRefusesExitLatency"), {kTd404}, 99, {}},
        VerdictCase{"EvaluateCopiesUnadded", Knob("evaluateCopiesUnaddedContexts"), {kTd404}, 98, {}},
        VerdictCase{"EvaluateStopsEp0", Knob("evaluateStopsEp0"), {kTd404}, 286, {}},
        VerdictCase{"EvaluateSlotIdZero", Knob("evaluateSlotIdZero"), {kTd404}, 52,
                    {"Expect SlotID = 1, returned SlotID = 0"}},
        VerdictCase{"EvaluateKeepsTarget", Knob("evaluateKeepsInterrupterTarget"), {kTd404}, 96, {}},
        // TD 4.01 judges the Enable Slot completion's parameter the same way.
        VerdictCase{"CompletionParameter", Knob("nonZeroCompletionParameter"), {kGroup[0], kTd404}, 744, {}},
        // A loop-back table whose IN endpoint lacks its direction bit: at
        // the OUT endpoint's own DCI the pair cannot be configured; at
        // another even DCI it is, and the controller refuses a bulk IN
        // endpoint there. One naming EP0 IN (DCI 1) is no pair either.
        VerdictCase{"LoopBackInAtOutDci", TableAddresses("1, 1"), {kTd403}, 0, {}},
        VerdictCase{"LoopBackInAtEvenDci", TableAddresses("2, 1"), {kTd403}, 54, {"CompletionCode = 17"}},
        VerdictCase{"LoopBackInAtEp0", TableAddresses("1, 128"), {kTd403}, 0, {}},
        VerdictCase{"LoopBackPairAtEndpoint15", TableAddresses("15, 143"), {}, 0, {}},
        VerdictCase{"Usb2PortsOnly", NoUsb3(), {}, 0,
                    {"No exposed root hub ports or exposed embedded hub ports for SUPER Speed.  Exiting test."}},
        VerdictCase{"SlotLeftAddressed", Knob("configureLeavesSlotAddressed"), {kTd403, kTd419}, 30, {}},
        VerdictCase{"AddedStopped", Knob("addedEndpointsStopped"), {kTd403, kTd419}, 85, {}},
        VerdictCase{"DropKeepsOutput", Knob("dropKeepsOutputContexts"), {kTd403}, 84, {}},
        VerdictCase{"DeconfigureKeepsOutput", Knob("deconfigureKeepsOutputContexts"), {kTd403}, 87, {}},
        VerdictCase{"IntervalRewritten", Knob("periodicIntervalRewritten"), {kTd403, kTd419}, 716, {}},
        // No streams: the bulk IN endpoint's MaxPStreams 1 is a Parameter Error.
        VerdictCase{"NoStreams", Controller(R"("maxStreams": 0)"), {kTd403, kTd419}, 54, {"CompletionCode = 17"}},
        // Isochronous buffers below one 1024-byte packet: TD 4.03's search
        // ends refused, as does TD 4.19's first isochronous endpoint.
        VerdictCase{"IsochBuffersBelowOnePacket", Xhci(R"("isochEndpointBytes": 1023)"), {kTd403, kTd419}, 54,
                    {"Configure Endpoint Command failed with Resource Error (MaxBurstSize=0, Mult=2)",
                     "Configure Endpoint Command failed with Completion Code = 7"}},
        VerdictCase{"Gen1Notification", Knob("gen1SublinkNotification"), {kTd420Ss}, 0,
                    {"SuperSpeed Gen1 devices cannot send Sublink Speed Dev Notification"}},
        VerdictCase{"NotificationsReversed", Knob("sublinkNotificationsReversed"), {kTd420Ssp}, 0, {"Direction must be 0"}},
        VerdictCase{"OneNotification", Knob("oneSublinkNotification"), {kTd420Ssp}, 0,
                    {"2 events should have been received for SuperSpeed Plus device attach."}},
        VerdictCase{"SublinkSpeedsDisagree", Ssp(R"("sublinkSpeedDisagrees": true)"), {kTd420Ssp}, 0,
                    {"LSM must be the same for both Rx and Tx"}},
        // A device that misstates one field of its sublink speed attribute in
        // both notifications, and a controller that names no slot.
        VerdictCase{"SublinkSpeedInMbps", Ssp(R"("sublinkNoticeFault": "lseMbps")"), {kTd420Ssp}, 0, {"LSE must be 3"}},
        VerdictCase{"SublinkProtocolZero", Ssp(R"("sublinkNoticeFault": "lpSuperSpeed")"), {kTd420Ssp}, 0,
                    {"LP must be 1"}},
        VerdictCase{"SublinkTwoLanes", Ssp(R"("sublinkNoticeFault": "twoLanes")"), {kTd420Ssp}, 0,
                    {"Lane Count must be 0"}},
        VerdictCase{"NotificationSlotIdZero", Knob("sublinkNotificationSlotIdZero"), {kTd420Ssp}, 748, {}}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// TD 4.03's search for an isochronous endpoint that fits: Mult lowered
// while the bus budget refuses (Bandwidth Error), then Max Burst Size while
// the budget or the controller's own buffers refuse (Bandwidth or Resource
// Error), each refusal a warning, and the first admitted one kept.
struct SearchCase {
  const char* name;
  const char* xhci;
  std::vector<uint32_t> multsRefused;  // Bandwidth Errors at Max Burst 15 while Mult is lowered
  const char* error;                   // "Bandwidth" or "Resource" while Max Burst Size is
  uint32_t mult;                       // the Mult then
  uint32_t admitted;                   // the first Max Burst Size admitted
};

class IsochronousSearchTest : public testing::TestWithParam<SearchCase> {};

TEST_P(IsochronousSearchTest, RefusalsWarnedUntilOneFits) {
  const SearchCase& c = GetParam();
  const CommandsRun run = RunCommands(WriteBench(std::string("endpoints-search-") + c.name, Xhci(c.xhci)), {});
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  const kxtest::CallOutcome& td = Call(run.result, kTd403);
  EXPECT_NE(td.verdict, kxtest::Verdict::Failed) << td.RowsText() << "\n" << run.result.output;
  EXPECT_TRUE(td.rows.empty());
  const auto refused = [](const std::string& error, uint32_t burst, uint32_t mult) {
    return "Configure Endpoint Command failed with " + error + " Error (MaxBurstSize=" + std::to_string(burst) +
           ", Mult=" + std::to_string(mult) + ")";
  };
  std::vector<std::string> expected;
  for (const uint32_t mult : c.multsRefused) expected.push_back(refused("Bandwidth", 15, mult));
  for (uint32_t burst = 15; burst > c.admitted; --burst) expected.push_back(refused(c.error, burst, c.mult));
  for (const std::string& line : expected) EXPECT_EQ(Count(run.result, line), 1u) << line << "\n" << run.result.output;
  EXPECT_EQ(Count(run.result, "Configure Endpoint Command failed with "), expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Benches, IsochronousSearchTest,
    testing::Values(
        // A SuperSpeed budget of 4,608 bytes: Mult 0 with Max Burst 3 (4,096).
        SearchCase{"SmallBudget", R"("superSpeedIntervalBudget": 4608)", {2, 1}, "Bandwidth", 0, 3},
        // Room on the bus, but isochronous buffers for 16,384 bytes of one
        // endpoint: Mult 2 stays, Max Burst 4 (15,360).
        SearchCase{"EndpointLimit", R"("isochEndpointBytes": 16384)", {}, "Resource", 2, 4}),
    [](const testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

// A Disable Slot that fails at the end of TD 4.20 is logged with its code
// and the clean-up goes on; the test keeps the verdict of its checks.
TEST(EndpointCommandEdgeTest, SlotSpeedLogsAFailedDisableSlot) {
  const CommandsRun run = RunCommands(WriteBench("endpoints-disable-refused", Knob("disableSlotRefused")), {});
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const char* test : {kTd420Ss, kTd420Ssp}) {
    const kxtest::CallOutcome& td = Call(run.result, test);
    EXPECT_EQ(td.verdict, kxtest::Verdict::Passed) << test << " " << td.RowsText() << "\n" << run.result.output;
  }
  EXPECT_EQ(Count(run.result, "Disable slot for SlotID=1 failed.  CompletionCode = 19(0x13)"), 2u) << run.result.output;
}

// TD 4.20's Enable Slot: No Slots Available is told from any other
// failure; both fail the test, each with its own line.
struct EnableSlotCase {
  const char* name;
  const char* knob;
  // "No available slots": the SuperSpeed Plus run only, as the SuperSpeed
  // run's connect check enables a slot of its own to know the device and
  // fails there first.
  size_t noSlotsLines;
};

class SlotSpeedEnableSlotTest : public testing::TestWithParam<EnableSlotCase> {};

TEST_P(SlotSpeedEnableSlotTest, NoSlotsToldFromOtherFailures) {
  const EnableSlotCase& c = GetParam();
  const CommandsRun run = RunCommands(WriteBench(std::string("endpoints-enable-") + c.name, Knob(c.knob)), {});
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const char* test : {kTd420Ss, kTd420Ssp}) {
    const kxtest::CallOutcome& td = Call(run.result, test);
    EXPECT_EQ(td.verdict, kxtest::Verdict::Failed) << test << "\n" << run.result.output;
    EXPECT_TRUE(td.rows.empty()) << test << " " << td.RowsText();
  }
  EXPECT_EQ(Count(run.result, "No available slots"), c.noSlotsLines) << run.result.output;
}

INSTANTIATE_TEST_SUITE_P(Knobs, SlotSpeedEnableSlotTest,
                         testing::Values(EnableSlotCase{"NoSlotsLeft", "enableSlotNoSlotsLeft", 1},
                                         EnableSlotCase{"Refused", "enableSlotRefused", 0}),
                         [](const testing::TestParamInfo<EnableSlotCase>& info) { return std::string(info.param.name); });

// TD 4.03 right before TD 4.04 at every speed: TD 4.04 at full speed switches
// the SuperMUTT TD 4.03 used to full speed, TD 4.04 at low speed has it
// unplugged, and TD 4.04 at SuperSpeed takes it from the pile again, back
// at its own speed since the unplug took its power.
TEST(EndpointCommandEdgeTest, SwitchedSuperMuttComesBackAtItsOwnSpeed) {
  std::string text =
      command_runs::WithoutLinkPowerWalks(command_runs::ReadWhole(kxtest::BinDir() / "HostCtlTestsCompliance.kxtests"));
  // Without the endpoint state tests and TD 4.15, which want compliance
  // devices that run their test firmware (endpoint_state_run_test.cpp and
  // force_stopped_event_test.cpp run them).
  for (const char* test : {"TD_4_05_", "TD_4_06_", "TD_4_07_", "TD_4_08_", "TD_4_15_"}) {
    const std::string entry = std::string("    <Function name=\"") + test;
    for (size_t at = text.find(entry); at != std::string::npos; at = text.find(entry))
      text.erase(at, text.find("</Function>\n", at) + 12 - at);
  }
  // Nor the transfer tests, normal or primitive mode (the loop-back and
  // primitive-mode transfer tables run them).
  for (const char* group : {"TD 5 Transfer tests", "TD 5 Primitive-mode transfer tests"}) {
    const size_t start = text.find(std::string("  <Group name=\"") + group + "\"");
    ASSERT_NE(start, std::string::npos) << group;
    text.erase(start, text.find("\n  </Group>", start) + 11 - start + 1);
  }
  const size_t from = text.find("    <Function name=\"TD_4_03_ConfigureEndpointCommandTest\"");
  ASSERT_NE(from, std::string::npos);
  const size_t to = text.find("</Function>\n", from) + std::string("</Function>\n").size();
  const std::string td403 = text.substr(from, to - from);
  text.erase(from, to - from);
  const size_t at = text.find("    <Function name=\"TD_4_04_EvaluateContextCommandTest\"");
  ASSERT_NE(at, std::string::npos);
  text.insert(at, td403);
  const fs::path suite = kxtest::HarnessFolder() / "td403-before-td404.kxtests";
  std::ofstream(suite) << text;
  kxtest::SuiteRunRequest request;
  request.suite = suite;
  request.bench = WriteBench("endpoints-switched-supermutt", {});
  request.script = {promptkit::ScriptStep::Select({})};
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  for (const char* speed : {"FULL Speed", "LOW Speed", "HIGH Speed", "SUPER Speed", "SUPER Speed Plus"}) {
    const kxtest::CallOutcome& td = Call(run, (std::string(kTd404) + " (" + speed + ")").c_str());
    EXPECT_NE(td.verdict, kxtest::Verdict::Failed) << speed << "\n" << run.output;
    EXPECT_NE(td.verdict, kxtest::Verdict::Aborted) << speed << "\n" << run.output;
  }
}

// TD 4.20 for SuperSpeed Plus against the bench's MaxUSB32Speed, read as a
// signed value: below Gen 2 (0xFFFFFFFF included) skips, Gen 2 runs.
struct SpeedSettingCase {
  const char* name;
  uint32_t maxUsb32Speed;
  bool runs;
};

class SlotSpeedSettingTest : public testing::TestWithParam<SpeedSettingCase> {};

TEST_P(SlotSpeedSettingTest, SkipsBelowGen2) {
  const SpeedSettingCase& c = GetParam();
  const char* key = "Software\\Korrin\\TestServices";
  // The bench first: it points the settings at the harness's folder.
  const fs::path bench = WriteBench(std::string("endpoints-usb32-") + c.name, {});
  ASSERT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, key, "MaxUSB32Speed", c.maxUsb32Speed));
  const CommandsRun run = RunCommands(bench, {});
  TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, key, "MaxUSB32Speed");
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  // A setting out of range is reported by its reader (a warning line).
  EXPECT_NE(Call(run.result, kTd420Ssp).verdict, kxtest::Verdict::Failed) << run.result.output;
  EXPECT_TRUE(Call(run.result, kTd420Ssp).rows.empty());
  EXPECT_EQ(Has(run.result, "Skipping this test iteration because this speed not available on xHC implementation."),
            !c.runs);
  EXPECT_EQ(Has(run.result, "Received 2 events."), c.runs);
}

INSTANTIATE_TEST_SUITE_P(Cases, SlotSpeedSettingTest,
                         testing::Values(SpeedSettingCase{"AllOnes", 0xFFFFFFFFu, false},
                                         SpeedSettingCase{"Gen1x2", 1, false}, SpeedSettingCase{"Gen2x1", 2, true}),
                         [](const testing::TestParamInfo<SpeedSettingCase>& info) { return std::string(info.param.name); });

}  // namespace endpoint_command_runs
