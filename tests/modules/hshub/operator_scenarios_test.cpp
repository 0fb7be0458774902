// The scenarios with an operator action, on a stand-in hub: the operator
// plugs, pulls or wakes at the prompt's first look; each scenario passes on a
// good hub and fails its row when the hub reports the event wrongly, when no
// notification comes, or when another port changes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_hub.h"
#include "recording_log.h"

// A namespace of its own: the test sources are compiled together.
namespace operator_scenarios {

using hshubtest::FakeHub;
using hshubtest::FakePrompt;
using hshubtest::kStalled;
using ssdevtest::RecordingLog;
namespace bit = hshubtest::bit;
using hshub::PortRequest;

constexpr uint8_t kEnabledPort = 1;  // a high-speed device, enabled
constexpr uint8_t kEmptyPort = 3;    // powered, nothing plugged

// What the operator does at the prompt, and what the hub then shows wrongly.
using Act = std::function<void(FakeHub& hub)>;

void Plug(FakeHub& hub) { hub.Plug(kEmptyPort, bit::kHighSpeed); }
void Unplug(FakeHub& hub) { hub.Unplug(kEnabledPort); }
// The device's wake button: the suspended port resumes and reports it.
void Wake(FakeHub& hub) {
  uint32_t& word = hub.status[kEnabledPort];
  if ((word & bit::kSuspend) != 0) word = (word & ~bit::kSuspend) | bit::kCSuspend;
}
Act AndSet(Act act, uint8_t port, uint32_t bits) {
  return [act, port, bits](FakeHub& hub) {
    act(hub);
    hub.status[port] |= bits;
  };
}

struct OperatorCase {
  const char* name;
  hshub::Scenario scenario;
  uint8_t port;
  Act act;  // null: the operator does nothing and ends the prompt
  std::function<void(FakeHub& hub)> arrange;
  TEST_STATUS status;
  std::vector<uint32_t> rows;
};

class OperatorScenarioTest : public testing::TestWithParam<OperatorCase> {};

TEST_P(OperatorScenarioTest, GivesItsVerdictWithItsRows) {
  const OperatorCase& c = GetParam();
  FakeHub hub(4);
  hub.Enabled(1, bit::kHighSpeed);
  hub.Enabled(2, bit::kFullSpeed);
  hub.status[3] = bit::kPower;
  if (c.arrange) c.arrange(hub);
  FakePrompt prompt;
  prompt.onLook = [&](const std::string&, uint32_t look) {
    if (look == 0 && c.act) c.act(hub);
  };
  // An operator who does nothing ends the prompt; one who acted is patient, but not for ever.
  prompt.endsAt = [&c](uint32_t look) { return look >= (c.act ? 1000u : 3u); };
  RecordingLog log;
  EXPECT_EQ(c.scenario(log, hub.Services(), prompt.Services(), c.port, 250), c.status);
  EXPECT_EQ(log.usb2, c.rows);
  EXPECT_EQ(prompt.closes, prompt.shown.size()) << "every prompt shown is closed";
}

constexpr TEST_STATUS kFailed = hshub::kCheckFailed;
constexpr TEST_STATUS kAbortBit = hshub::kAbortBit;

INSTANTIATE_TEST_SUITE_P(
    Verdicts, OperatorScenarioTest,
    testing::Values(
        // ---- hot plug (row 7) ----
        OperatorCase{"HotPlugPasses", hshub::PortHotPlug, kEmptyPort, Plug, nullptr, 1, {}},
        OperatorCase{"HotPlugSetsEnableChange", hshub::PortHotPlug, kEmptyPort,
                     AndSet(Plug, kEmptyPort, bit::kCEnable), nullptr, kFailed, {435}},
        OperatorCase{"HotPlugNotNotified", hshub::PortHotPlug, kEmptyPort, nullptr, nullptr, kFailed, {437}},
        OperatorCase{"HotPlugChangesAnotherPort", hshub::PortHotPlug, kEmptyPort,
                     AndSet(Plug, 2, bit::kSuspend), nullptr, kFailed, {426}},
        // An operator's abort ends it at the first step, without a row.
        OperatorCase{"HotPlugAbortedByTheOperator", hshub::PortHotPlug, kEmptyPort, Plug,
                     [](FakeHub& hub) { hub.aborted = true; }, kAbortBit, {}},
        // ---- detach from an enabled port (row 5) ----
        OperatorCase{"DetachEnabledPasses", hshub::PortDetachDeviceEnabled, kEnabledPort, Unplug, nullptr, 1, {}},
        // The enable change a detach may cause is not compared.
        OperatorCase{"DetachEnabledReportsTheDisable", hshub::PortDetachDeviceEnabled, kEnabledPort,
                     AndSet(Unplug, kEnabledPort, bit::kCEnable), nullptr, 1, {}},
        OperatorCase{"DetachKeepsEnable", hshub::PortDetachDeviceEnabled, kEnabledPort,
                     AndSet(Unplug, kEnabledPort, bit::kEnable), nullptr, kFailed, {433}},
        // Another port's change is logged and the port's own status still judged.
        OperatorCase{"DetachEnabledChangesAnotherPortToo", hshub::PortDetachDeviceEnabled, kEnabledPort,
                     AndSet(AndSet(Unplug, 2, bit::kSuspend), kEnabledPort, bit::kEnable), nullptr, kFailed,
                     {426, 433}},
        OperatorCase{"DetachEnabledNotNotified", hshub::PortDetachDeviceEnabled, kEnabledPort, nullptr, nullptr,
                     kFailed, {437}},
        OperatorCase{"DetachEnabledWithoutThePort", hshub::PortDetachDeviceEnabled, kEnabledPort, Unplug,
                     [](FakeHub& hub) { hub.missing.insert(kEnabledPort); }, kAbortBit, {}},
        // ---- detach from a suspended port (row 2) ----
        OperatorCase{"DetachSuspendedPasses", hshub::PortDetachDeviceSuspended, kEnabledPort, Unplug, nullptr, 1, {}},
        OperatorCase{"DetachKeepsSuspend", hshub::PortDetachDeviceSuspended, kEnabledPort,
                     AndSet(Unplug, kEnabledPort, bit::kSuspend), nullptr, kFailed, {434}},
        OperatorCase{"DetachSuspendedRefused", hshub::PortDetachDeviceSuspended, kEnabledPort, Unplug,
                     [](FakeHub& hub) { hub.refused[{kEnabledPort, PortRequest::Suspend}] = kStalled; }, kFailed,
                     {418}},
        OperatorCase{"DetachSuspendNotShown", hshub::PortDetachDeviceSuspended, kEnabledPort, Unplug,
                     [](FakeHub& hub) {
                       hub.fault = [](uint8_t, PortRequest, uint32_t& word) { word &= ~bit::kSuspend; };
                     },
                     kFailed, {429}},
        OperatorCase{"DetachSuspendedChangesAnotherPort", hshub::PortDetachDeviceSuspended, kEnabledPort,
                     AndSet(Unplug, 2, bit::kSuspend), nullptr, kFailed, {426}},
        // An unreadable first snapshot is logged and the scenario goes on.
        OperatorCase{"DetachSuspendedFirstSnapshotUnreadable", hshub::PortDetachDeviceSuspended, kEnabledPort, Unplug,
                     [](FakeHub& hub) { hub.readsBeforeFailure[4] = 0; }, kFailed, {415, 415}},
        // The missing port also fails the first snapshot: both bits.
        OperatorCase{"DetachSuspendedWithoutThePort", hshub::PortDetachDeviceSuspended, kEnabledPort, Unplug,
                     [](FakeHub& hub) { hub.missing.insert(kEnabledPort); }, kFailed | kAbortBit, {415}},
        // ---- remote wakeup of a suspended port (row 0) ----
        OperatorCase{"RemoteWakeupPasses", hshub::PortRemoteWakeup, kEnabledPort, Wake, nullptr, 1, {}},
        OperatorCase{"RemoteWakeupSetsEnableChange", hshub::PortRemoteWakeup, kEnabledPort,
                     AndSet(Wake, kEnabledPort, bit::kCEnable), nullptr, kFailed, {429}},
        OperatorCase{"RemoteWakeupLeavesConnectChange", hshub::PortRemoteWakeup, kEnabledPort,
                     AndSet(Wake, kEnabledPort, bit::kCConnection), nullptr, kFailed, {429}},
        OperatorCase{"RemoteWakeupDropsTheConnection", hshub::PortRemoteWakeup, kEnabledPort,
                     [](FakeHub& hub) {
                       Wake(hub);
                       hub.status[kEnabledPort] &= ~bit::kConnection;
                     },
                     nullptr, kFailed, {429}},
        OperatorCase{"RemoteWakeupMovesTheSpeed", hshub::PortRemoteWakeup, kEnabledPort,
                     AndSet(Wake, kEnabledPort, bit::kLowSpeed), nullptr, kFailed, {429}},
        OperatorCase{"RemoteWakeupNotNotified", hshub::PortRemoteWakeup, kEnabledPort, nullptr, nullptr, kFailed,
                     {437}},
        OperatorCase{"RemoteWakeupChangesAnotherPort", hshub::PortRemoteWakeup, kEnabledPort,
                     AndSet(Wake, 2, bit::kSuspend), nullptr, kFailed, {426}},
        OperatorCase{"RemoteWakeupSuspendRefused", hshub::PortRemoteWakeup, kEnabledPort, Wake,
                     [](FakeHub& hub) { hub.refused[{kEnabledPort, PortRequest::Suspend}] = kStalled; }, kFailed,
                     {418}},
        // The device's shortcomings are not the hub's fault.
        OperatorCase{"RemoteWakeupDeviceCannotWake", hshub::PortRemoteWakeup, kEnabledPort, Wake,
                     [](FakeHub& hub) { hub.cannotWake.insert(kEnabledPort); }, kAbortBit, {}},
        OperatorCase{"RemoteWakeupNoDevice", hshub::PortRemoteWakeup, kEnabledPort, Wake,
                     [](FakeHub& hub) { hub.devices.erase(kEnabledPort); }, kAbortBit, {}},
        OperatorCase{"RemoteWakeupNotArmed", hshub::PortRemoteWakeup, kEnabledPort, Wake,
                     [](FakeHub& hub) { hub.enableWakeResult = kStalled; }, hshub::kAborted, {}},
        OperatorCase{"RemoteWakeupWithoutThePort", hshub::PortRemoteWakeup, kEnabledPort, Wake,
                     [](FakeHub& hub) { hub.missing.insert(kEnabledPort); }, kAbortBit, {}}),
    [](const testing::TestParamInfo<OperatorCase>& info) { return info.param.name; });

// An operator's abort ends the hot plug at the next step, whichever it is.
TEST(OperatorScenarioTest, AHotPlugEndsAtTheStepAfterTheAbort) {
  for (uint32_t step = 1; step <= 6; ++step) {
    FakeHub hub(4);
    hub.status[kEmptyPort] = bit::kPower;
    hub.abortAtRefresh = step;
    FakePrompt prompt;
    prompt.onLook = [&hub](const std::string&, uint32_t look) {
      if (look == 0) Plug(hub);
    };
    RecordingLog log;
    EXPECT_EQ(hshub::PortHotPlug(log, hub.Services(), prompt.Services(), kEmptyPort, 250), hshub::kAbortBit) << step;
    EXPECT_EQ(hub.refreshes, step);
    EXPECT_TRUE(log.usb2.empty()) << step;
  }
}

TEST(OperatorScenarioTest, ThePromptsNameThePort) {
  struct Expected {
    hshub::Scenario scenario;
    uint8_t port;
    const char* text;
  };
  for (const Expected& e : {Expected{hshub::PortHotPlug, kEmptyPort, "Connect device to port [3]"},
                            Expected{hshub::PortDetachDeviceEnabled, kEnabledPort,
                                     "Disconnect device connected on port [1]"},
                            Expected{hshub::PortDetachDeviceSuspended, kEnabledPort,
                                     "Disconnect device connected on port [1]"},
                            Expected{hshub::PortRemoteWakeup, kEnabledPort,
                                     "Initiate Remote Wakeup from device connected on port [1]"}}) {
    FakeHub hub(4);
    hub.Enabled(1, bit::kHighSpeed);
    hub.status[3] = bit::kPower;
    FakePrompt prompt;
    prompt.endsAt = [](uint32_t) { return true; };
    RecordingLog log;
    e.scenario(log, hub.Services(), prompt.Services(), e.port, 250);
    ASSERT_EQ(prompt.shown.size(), 1u) << e.text;
    EXPECT_EQ(prompt.shown[0], e.text);
    EXPECT_EQ(prompt.timeouts[0], 250u);
  }
}

}  // namespace operator_scenarios
