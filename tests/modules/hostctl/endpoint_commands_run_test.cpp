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
#include <string>
#include <vector>

// Named: the harness tests of the module share one unity source.
namespace endpoint_command_runs {

namespace fs = std::filesystem;
// Declared here, so that they hide the same names of the other harness
// sources in a unity batch.
using command_runs::BenchOptions;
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
  const char* line;                  // a line the run logs, or null
  int evaluateSpeed = 4;             // TD 4.04's speed type
};

class EndpointCommandVerdictTest : public testing::TestWithParam<VerdictCase> {};

TEST_P(EndpointCommandVerdictTest, EachProfileGetsItsVerdicts) {
  const VerdictCase& c = GetParam();
  const CommandsRun run = RunCommands(WriteBench(std::string("endpoints-") + c.name, c.bench),
                                      {{"EvaluateSpeed", c.evaluateSpeed}});
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  for (const char* test : kGroup) {
    const kxtest::CallOutcome& call = Call(run.result, test);
    const bool fails = std::find_if(c.failing.begin(), c.failing.end(),
                                    [&](const char* f) { return std::string(f) == test; }) != c.failing.end();
    if (fails) {
      EXPECT_EQ(call.verdict, kxtest::Verdict::Failed) << test << " " << call.RowsText() << "\n" << run.result.output;
      if (c.assertion != 0) {
        EXPECT_TRUE(call.Logged(kxtest::kXhciCatalogue, c.assertion)) << test << " " << call.RowsText();
        EXPECT_EQ(call.rows.size(), 1u) << call.RowsText();
      } else {
        EXPECT_TRUE(call.rows.empty()) << call.RowsText();
      }
    } else {
      EXPECT_NE(call.verdict, kxtest::Verdict::Failed) << test << " " << call.RowsText() << "\n" << run.result.output;
      EXPECT_NE(call.verdict, kxtest::Verdict::Aborted) << test;
      EXPECT_TRUE(call.rows.empty()) << test << " " << call.RowsText();
    }
  }
  if (c.line != nullptr) EXPECT_TRUE(Has(run.result, c.line)) << c.line << "\n" << run.result.output;
  EXPECT_EQ(run.dmaFaults, 0u) << "the controller was reached outside driver memory";
}

BenchOptions Ssp(std::string members) {
  BenchOptions o;
  o.ssp = std::move(members);
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, EndpointCommandVerdictTest,
    testing::Values(
        VerdictCase{"Good", {}, {}, 0, "Received 2 events."},
        VerdictCase{"GoodFullSpeed", {}, {}, 0, "InputContext.MaxPacketSize = 64  OutputContext.MaxPacketSize = 64", 1},
        VerdictCase{"GoodLowSpeed", {}, {}, 0, "InputContext.MaxPacketSize = 8  OutputContext.MaxPacketSize = 8", 2},
        VerdictCase{"GoodHighSpeed", {}, {}, 0, "InputContext.MaxPacketSize = 64  OutputContext.MaxPacketSize = 64", 3},
        VerdictCase{"GoodSuperSpeedPlus", {}, {}, 0, "InputContext.MaxPacketSize = 512  OutputContext.MaxPacketSize = 512", 9},
        VerdictCase{"Version096", Xhci(R"("hciVersion": "0x0096")"), {}, 0, "This test only applies to xHC 1.10 or greater."},
        VerdictCase{"Version100", Xhci(R"("hciVersion": "0x0100")"), {}, 0, "This test only applies to xHC 1.10 or greater."},
        VerdictCase{"Version110", Xhci(R"("hciVersion": "0x0110")"), {}, 0, "Received 2 events."},
        VerdictCase{"OneInterrupter", Xhci(R"("maxIntrs": 1)"), {}, 0, nullptr},
        VerdictCase{"FeSetFromVersion1", Knob("feSetFromVersion1"), {kTd403, kTd419}, 730, nullptr},
        VerdictCase{"FeDroppedOn096", Knob("feDroppedOn096", R"("hciVersion": "0x0096")"), {kTd403, kTd419}, 717,
                    nullptr},
        VerdictCase{"UnaddedContextsCopied", Knob("configureCopiesUnaddedContexts"), {kTd403, kTd419}, 9, nullptr},
        VerdictCase{"NoBandwidthError", Knob("bandwidthUnlimited"), {kTd403}, 89, "Bandwidth Error did not occur."},
        VerdictCase{"RefusedCommandWrites", Knob("refusedConfigureWritesOutput"), {kTd403}, 5, nullptr},
        VerdictCase{"EvaluateChangesSlotState", Knob("evaluateChangesSlotState"), {kTd404}, 39, nullptr},
        VerdictCase{"EvaluateKeepsEp0", Knob("evaluateKeepsEp0MaxPacket"), {kTd404}, 97, nullptr, 1},
        VerdictCase{"Gen1Notification", Knob("gen1SublinkNotification"), {kTd420Ss}, 0,
                    "SuperSpeed Gen1 devices cannot send Sublink Speed Dev Notification"},
        VerdictCase{"NotificationsReversed", Knob("sublinkNotificationsReversed"), {kTd420Ssp}, 0, "Direction must be 0"},
        VerdictCase{"OneNotification", Knob("oneSublinkNotification"), {kTd420Ssp}, 0,
                    "2 events should have been received for SuperSpeed Plus device attach."},
        VerdictCase{"SublinkSpeedsDisagree", Ssp(R"("sublinkSpeedDisagrees": true)"), {kTd420Ssp}, 0,
                    "LSM must be the same for both Rx and Tx"}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// A SuperSpeed budget that admits only Mult 0 with Max Burst 3 (4,096 of
// 4,608 bytes): two Bandwidth Errors while Mult is lowered, twelve while
// Max Burst Size is, then success.
TEST(EndpointCommandEdgeTest, IsochronousEndpointFoundUnderASmallBudget) {
  const CommandsRun run = RunCommands(WriteBench("endpoints-budget", Xhci(R"("superSpeedIntervalBudget": 4608)")), {});
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run.result));
  const kxtest::CallOutcome& td = Call(run.result, kTd403);
  EXPECT_NE(td.verdict, kxtest::Verdict::Failed) << td.RowsText() << "\n" << run.result.output;
  EXPECT_TRUE(td.rows.empty());
  const std::string refused = "Configure Endpoint Command failed with Bandwidth Error (MaxBurstSize=";
  EXPECT_EQ(Count(run.result, refused + "15, Mult=2)"), 1u) << run.result.output;
  EXPECT_EQ(Count(run.result, refused + "15, Mult=1)"), 1u);
  EXPECT_EQ(Count(run.result, refused), 14u);
  EXPECT_EQ(Count(run.result, refused + "4, Mult=0)"), 1u) << "the last refused";
  EXPECT_FALSE(Has(run.result, refused + "3, Mult=0)")) << "admitted";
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
