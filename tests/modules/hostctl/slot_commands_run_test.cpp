// The slot command tests end to end on the simulated bench, through the
// suite harness: the good controller (also with built-in devices, with two
// slots, with a small address pool, at HCIVERSION 1.0 with a non-zero
// Command Completion Parameter), one knob per verdict-changing check failing
// exactly its test with its assertion or line, the edge cases (no slots, no
// port of the speed, SuperSpeed Plus where it does not apply) and the shipped
// suites with every speed the bench offers.
#include <gtest/gtest.h>

#include "command_runs.h"

#include <benchcore/Registry.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Named: the harness tests of the module share one unity source.
namespace slot_command_runs {

namespace fs = std::filesystem;
// Declared here, so that they hide the same names of the other harness
// sources in a unity batch.
using command_runs::BenchOptions;
using command_runs::ExpectFailedWith;
using command_runs::ExpectNotFailed;
using command_runs::BuiltIn;
using command_runs::Slots;
using command_runs::Call;
using command_runs::CommandsRun;
using command_runs::Count;
using command_runs::ExpectRan;
using command_runs::Has;
using command_runs::Knob;
using command_runs::RunCommands;
using command_runs::WriteBench;
using command_runs::Xhci;

constexpr const char* kTd401 = "TD.4.01  Enable and Disable Slot Command Test";
constexpr const char* kTd402 = "TD.4.02 AddressDeviceCommandTest";
constexpr const char* kTd413 = "TD.4.13 Disable Slot Test";
constexpr const char* kTd416 = "TD.4.16 Invalid Command Test";
constexpr const char* kSlotTests[] = {kTd401, kTd402, kTd413, kTd416};

// ---- the verdict table ----

struct VerdictCase {
  const char* name;
  BenchOptions bench;
  const char* failing;   // the test that fails, or null
  uint32_t assertion;    // its row, or 0
  const char* line;      // a line the run logs, or null
  const char* absent = nullptr;  // a line the run must not log (a later pass), or null
};

class SlotCommandVerdictTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(SlotCommandVerdictTest, EachProfileGetsItsVerdicts) {
  const VerdictCase& c = GetParam();
  const CommandsRun run = RunCommands(WriteBench(std::string("commands-") + c.name, c.bench));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const char* test : kSlotTests) {
    const bool fails = c.failing != nullptr && std::string(c.failing) == test;
    if (fails) {
      ExpectFailedWith(run.result, test, c.assertion);
    } else {
      ExpectNotFailed(run.result, test);
    }
  }
  if (c.line != nullptr) { EXPECT_TRUE(Has(run.result, c.line)) << c.line << "\n" << run.result.output; }
  if (c.absent != nullptr) { EXPECT_FALSE(Has(run.result, c.absent)) << c.absent << "\n" << run.result.output; }
  EXPECT_EQ(run.dmaFaults, 0u) << "the controller was reached outside driver memory";
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, SlotCommandVerdictTest,
    testing::Values(
        VerdictCase{"Good", {}, nullptr, 0, "MaxSlotsEn 4 Start"},
        VerdictCase{"BuiltInDevices", BuiltIn(), nullptr, 0, "    Discarding port status change events for Integrated Device."},
        VerdictCase{"TwoSlots", Slots(2), nullptr, 0, "xHC reports support for 2 slots."},
        VerdictCase{"AddressPoolOfTwo", Xhci(R"("addressPool": 2)"), nullptr, 0, nullptr},
        VerdictCase{"Version100WithParameter", Knob("nonZeroCompletionParameter", R"("hciVersion": "0x0100")"), nullptr, 0,
                    nullptr},
        VerdictCase{"Version110WithParameter", Knob("nonZeroCompletionParameter", R"("hciVersion": "0x0110")"), kTd401,
                    744, nullptr},
        VerdictCase{"SlotIdPastMaxSlotsEn", Knob("slotIdPastMaxSlotsEn"), kTd401, 66, nullptr},
        VerdictCase{"SlotIdTwice", Knob("slotIdRepeated"), kTd401, 0, "The Slot ID is already assigned."},
        VerdictCase{"MaxSlotsEnIgnored", Knob("ignoresMaxSlotsEn"), kTd401, 65, nullptr},
        VerdictCase{"RepeatedDisableTaken", Knob("repeatDisableSucceeds"), kTd401, 0,
                    "Completion Code isn't Slot Not Enabled Error.", "MaxSlotsEn 2 Start"},
        VerdictCase{"DefaultSlotWithAddress", Knob("defaultSlotWithAddress"), kTd402, 36, nullptr},
        VerdictCase{"NoSlotsNamesASlot", Knob("noSlotsWithSlotId"), kTd401, 67, nullptr},
        VerdictCase{"InterrupterTargetChanged", Knob("addressChangesInterrupterTarget"), kTd402, 71, nullptr},
        VerdictCase{"Ep0DcsDropped", Knob("addressDropsEp0Dcs"), kTd402, 72, nullptr},
        VerdictCase{"Ep0NotRunning", Knob("addressEp0NotRunning"), kTd402, 73, nullptr},
        VerdictCase{"AllContextsCopied", Knob("addressCopiesAllContexts"), kTd402, 75, nullptr},
        VerdictCase{"SecondBsr1Taken", Knob("addressBsr1OnAddressed"), kTd402, 4, nullptr},
        VerdictCase{"AddressTwice", Knob("addressReused"), kTd402, 74, nullptr},
        VerdictCase{"Ep0LeftRunning", Knob("disableSlotLeavesEp0Running"), kTd402, 178,
                    "Incorrect EP state SlotID = 1 EndpointState = 1 should be 0"},
        VerdictCase{"RefusedCommandClearsAddress", Knob("refusedAddressClearsAddress"), kTd402, 4, nullptr},
        VerdictCase{"AddressedSlotNotDisabled", Knob("disableAddressedSlotRefused"), kTd402, 0,
                    "Disable slot for SlotID=1 failed.  CompletionCode = 19(0x13)"},
        VerdictCase{"DisabledSlotAddressed", Knob("addressDisabledSlot"), kTd413, 34, nullptr},
        VerdictCase{"UnknownCommandTaken", Knob("unknownCommandSucceeds"), kTd416, 48, nullptr}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// ---- edge cases ----

// A controller without device slots: TD 4.01 logs the count and passes.
TEST(SlotCommandEdgeTest, NoSlotsRunsNoPass) {
  const CommandsRun run = RunCommands(WriteBench("commands-no-slots", Slots(0)));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  const kxtest::CallOutcome& td = Call(run.result, kTd401);
  EXPECT_EQ(td.verdict, kxtest::Verdict::Passed) << run.result.output;
  EXPECT_TRUE(Has(run.result, "xHC reports support for 0 slots.")) << run.result.output;
  EXPECT_FALSE(Has(run.result, "MaxSlotsEn 1 Start"));
}

// No USB 3 port: TD 4.02 and TD 4.13 for SuperSpeed ask nothing and pass.
TEST(SlotCommandEdgeTest, NoPortOfTheSpeedAsksNothing) {
  BenchOptions o;
  o.usb3 = false;
  const CommandsRun run = RunCommands(WriteBench("commands-usb2-only", o), 4, 4);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const char* test : {kTd402, kTd413})
    EXPECT_EQ(Call(run.result, test).verdict, kxtest::Verdict::Passed) << test << "\n" << run.result.output;
  EXPECT_TRUE(run.result.prompts.empty()) << run.result.prompts.front().text.size();
  const std::string exit = "No exposed root hub ports or exposed embedded hub ports for SUPER Speed.  Exiting test.";
  // TD 4.02, TD 4.13, and the SuperSpeed tests of the group: TD 4.03, TD 4.04, TD 4.19, TD 4.20.
  EXPECT_EQ(Count(run.result, exit), 6u) << run.result.output;
}

// SuperSpeed Plus where it does not apply: TD 4.13 skips with its line, no prompt.
struct SkipCase {
  const char* name;
  const char* hciVersion;
  bool gen1Bench;  // MaxUSB32Speed 1 in the settings
  const char* line;
};

class SuperSpeedPlusSkipTest : public testing::TestWithParam<SkipCase> {};

TEST_P(SuperSpeedPlusSkipTest, Td413PassesWithoutADevice) {
  const SkipCase& c = GetParam();
  const char* key = "Software\\Korrin\\TestServices";
  // The bench first: it points the settings at the harness's folder.
  const fs::path bench =
      WriteBench(std::string("commands-ssp-") + c.name, Xhci(std::string(R"("hciVersion": ")") + c.hciVersion + "\""));
  if (c.gen1Bench) { ASSERT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, key, "MaxUSB32Speed", 1)); }
  const CommandsRun run = RunCommands(bench, 3, 9);
  if (c.gen1Bench) TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, key, "MaxUSB32Speed");
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  const kxtest::CallOutcome& td = Call(run.result, kTd413);
  EXPECT_NE(td.verdict, kxtest::Verdict::Failed) << run.result.output;
  EXPECT_TRUE(td.rows.empty());
  EXPECT_TRUE(Has(run.result, c.line)) << run.result.output;
  for (const promptkit::PromptRecord& prompt : run.result.prompts)
    EXPECT_EQ(prompt.text.find(u"SUPER Speed Plus"), std::u16string::npos) << "no device asked for";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SuperSpeedPlusSkipTest,
    testing::Values(SkipCase{"Version100", "0x0100", false, "Device speed not applicable to this xHC version"},
                    SkipCase{"Gen1Bench", "0x0120", true,
                             "Skipping this test iteration because this speed not available on xHC implementation."}),
    [](const testing::TestParamInfo<SkipCase>& info) { return std::string(info.param.name); });

// The operator swaps devices at any pace: the command group's attach
// prompts (TD 4.20's SuperSpeed Plus device in place of the SuperSpeed one
// among them) find the plugged device whether the plug follows the pull at
// once or after a pause, run after run, the pauses drawn from a seeded
// generator (the sequence repeats; a failing run names its pauses).
TEST(SlotCommandOperatorPaceTest, EverySwapPaceFindsThePluggedDevice) {
  std::mt19937 generator(0x4A20u);
  std::uniform_int_distribution<uint32_t> pauseMs(0, 600);
  for (int round = 0; round < 20; ++round) {
    kxtest::SuiteRunRequest request;
    request.suite = command_runs::CommandsSuite({{"AddressSpeed", 3}, {"DisableSpeed", 9}});
    request.bench = WriteBench("commands-pace", {});
    std::vector<uint32_t> drawn;
    request.swapPause = [&] {
      drawn.push_back(round == 0 ? 0 : pauseMs(generator));  // the first round at once
      return drawn.back();
    };
    const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
    std::string pauses;
    for (uint32_t ms : drawn) pauses += std::to_string(ms) + " ms ";
    ASSERT_NO_FATAL_FAILURE(ExpectRan(run)) << pauses;
    EXPECT_FALSE(drawn.empty()) << "the operator swapped a device";
    for (const kxtest::CallOutcome& call : run.calls) {
      if (!call.passFailTest) continue;
      EXPECT_NE(call.verdict, kxtest::Verdict::Failed) << call.label << " with pauses " << pauses << "\n" << run.output;
      EXPECT_NE(call.verdict, kxtest::Verdict::Aborted) << call.label << " with pauses " << pauses;
    }
  }
}

// TD 4.16 lists the root ports without a connector and drops their port
// events before its answer; without them it drops nothing.
TEST(SlotCommandEdgeTest, InvalidCommandWithAndWithoutBuiltInDevices) {
  for (const bool builtIn : {false, true}) {
    SCOPED_TRACE(builtIn);
    BenchOptions o;
    o.builtIn = builtIn;
    const CommandsRun run = RunCommands(WriteBench(builtIn ? "commands-416-built-in" : "commands-416", o));
    ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
    EXPECT_NE(Call(run.result, kTd416).verdict, kxtest::Verdict::Failed) << run.result.output;
    EXPECT_EQ(Has(run.result, "    Port 3 is non-removable"), builtIn) << run.result.output;
    EXPECT_EQ(Has(run.result, "    Port 4 is non-removable"), builtIn);
    EXPECT_EQ(Has(run.result, "    Received port status change on port"), builtIn);
  }
}

// TD 4.02 and TD 4.13 with a device of each speed the bench offers.
class SlotCommandSpeedTest : public testing::TestWithParam<int> {};

TEST_P(SlotCommandSpeedTest, AddressAndDisablePass) {
  const CommandsRun run = RunCommands(WriteBench("commands-speed", {}), GetParam(), GetParam());
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const char* test : {kTd402, kTd413}) {
    const kxtest::CallOutcome& call = Call(run.result, test);
    EXPECT_EQ(call.verdict, kxtest::Verdict::Passed) << test << " " << call.RowsText() << "\n" << run.result.output;
  }
  EXPECT_EQ(run.dmaFaults, 0u);
}

INSTANTIATE_TEST_SUITE_P(Speeds, SlotCommandSpeedTest, testing::Values(1, 2, 3, 4, 9));

// ---- the shipped suites ----

// A shipped form without its ring tests, which want compliance devices that
// run their test firmware (ring_runs_test.cpp runs them on such a bench), and
// without its transfer tests (loopback_runs_test.cpp runs them).
fs::path WithoutRingTests(const char* file) {
  std::string text = command_runs::WithoutLinkPowerWalks(command_runs::ReadWhole(kxtest::BinDir() / file));
  // Both TD 5 groups: the transfer tests and the primitive-mode ones.
  for (const char* group : {"<Group name=\"TD 2", "<Group name=\"TD 5", "<Group name=\"TD 5"}) {
    const size_t from = text.find(group);
    if (from != std::string::npos) text.erase(from, text.find("</Group>", from) + 8 - from);
  }
  // Nor the endpoint state tests and TD 4.15, which want such devices too
  // (endpoint_state_run_test.cpp and force_stopped_event_test.cpp run them).
  for (const char* test : {"TD_4_05_", "TD_4_06_", "TD_4_07_", "TD_4_08_", "TD_4_15_"}) {
    const std::string entry = std::string("    <Function name=\"") + test;
    for (size_t from = text.find(entry); from != std::string::npos; from = text.find(entry))
      text.erase(from, text.find("</Function>\n", from) + 12 - from);
  }
  const fs::path out = kxtest::HarnessFolder() / (std::string("no-rings-") + file);
  std::ofstream(out) << text;
  return out;
}

// Both forms run every test on the good controller: TD 4.02 and TD 4.13 once
// per speed the bench offers.
TEST(HostCtlShippedCommandsTest, BothFormsPassOnTheGoodBench) {
  const fs::path bench = WriteBench("commands-shipped", {});
  for (const auto& [file, type] : {std::pair{"HostCtlTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE},
                                   std::pair{"HostCtlTestsDebug.kxtests", RUN_TYPE_DEBUG}}) {
    SCOPED_TRACE(file);
    kxtest::SuiteRunRequest request;
    request.suite = WithoutRingTests(file);
    request.bench = bench;
    request.runType = type;
    request.script = {promptkit::ScriptStep::Select({})};
    const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
    ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
    EXPECT_TRUE(run.NotPassed().empty()) << run.NotPassed().front() << "\n" << run.output;
    EXPECT_EQ(run.FindAll(kTd402).size(), 0u) << "each speed has a label of its own";
    for (const char* speed : {"FULL Speed", "LOW Speed", "HIGH Speed", "SUPER Speed", "SUPER Speed Plus"}) {
      EXPECT_EQ(run.FindAll(std::string(kTd402) + " (" + speed + ")").size(), 1u) << speed;
      EXPECT_EQ(run.FindAll(std::string(kTd413) + " (" + speed + ")").size(), 1u) << speed;
    }
    // A Compliance run's port walk of TD 3.05 tests both USB 2 ports, a call each.
    const bool compliance = type == RUN_TYPE_COMPLIANCE;
    EXPECT_EQ(run.FindAll("TD.3.05 USB 2.0 Port Disable Test").size(), compliance ? 2u : 1u);
    // The bandwidth walks: TD 4.11 on both USB 2 ports and the USB 3 port, then TD 4.14.
    EXPECT_EQ(run.FindAll("TD.4.11 Get Port Bandwidth Command Test (HIGH Speed)").size(), compliance ? 2u : 1u);
    EXPECT_EQ(run.testsRun, compliance ? 50u : 48u);
    for (const char* speed : {"SUPER Speed", "SUPER Speed Plus"})
      EXPECT_EQ(Call(run, (std::string("TD.1.06 PORTPMSC Register Test (") + speed + ")").c_str()).verdict,
                kxtest::Verdict::Passed)
          << speed;
    EXPECT_EQ(Call(run, "TD.1.01 PCI Configuration Register Test").verdict, kxtest::Verdict::Passed);
    EXPECT_EQ(Call(run, "TD.1.09 Protocol Speed ID Test").verdict, kxtest::Verdict::Passed);
    EXPECT_EQ(Call(run, "XHCI_InitializeHubMasks").status & 0xC0000000u, 0u);
  }
}

}  // namespace slot_command_runs
