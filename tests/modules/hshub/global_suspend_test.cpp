// The global suspend scenarios and the unacknowledged connect, on a stand-in
// hub whose parent port suspends the whole hub. The operator acts at the
// prompt; a good hub wakes its parent where it must (WakeParent) and sleeps
// on where it must not. Each scenario passes on it, and each of the hub's
// faults fails the row its rule names.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <probeservices/xhci_helper.h>

#include "fake_hub.h"
#include "recording_log.h"

// A namespace of its own: the test sources are compiled together.
namespace global_suspend {

using hshubtest::FakeHub;
using hshubtest::FakePrompt;
using hshubtest::kStalled;
using hshubtest::kTimedOut;
using ssdevtest::RecordingLog;
namespace bit = hshubtest::bit;

constexpr uint8_t kPort = 1;
constexpr TEST_STATUS kFailed = hshub::kCheckFailed;

// ---- the per-row data ----

TEST(GlobalSuspendRowsTest, HoldWhatEachRowDoes) {
  using hshub::Preparation;
  struct Expected {
    uint32_t index;
    TEST_STATUS missing;
    Preparation preparation;
    bool remoteWakeup;
    const char* text;
    bool mustWake;
    uint32_t wakeRow;
    uint32_t expected;
    uint32_t dontCare;
    uint32_t statusRow;
  };
  const std::vector<Expected> expected{
      {11, 0x40000001u, Preparation::SuspendPort, true, "Unplug the device in port %d", true, 440, 0x10100, 0x600, 433},
      {12, 0x40000000u, Preparation::None, false, "Please plug in device to port %d. Hit 'OK' when done.", false, 439,
       0x10101, 0x600, 435},
      {13, 0x40000000u, Preparation::SuspendPort, false, "Please unplug the device in port %d. Hit 'OK' when done.",
       false, 439, 0x10100, 0x600, 434},
      {14, 0x40000001u, Preparation::WakeableDeviceSuspended, true,
       "Initiate Remote Wake from the device connected to port %d", true, 441, 0x40103, 0, 436},
      {15, 0x40000001u, Preparation::None, true, "Plug in a device to port %d", true, 440, 0x10101, 0x600, 435}};
  const auto& rows = hshub::GlobalSuspendRows();
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const hshub::GlobalSuspendRow& r = rows[i];
    const Expected& e = expected[i];
    EXPECT_EQ(r.index, e.index);
    EXPECT_EQ(r.missingContext, e.missing) << e.index;
    EXPECT_EQ(r.preparation, e.preparation) << e.index;
    EXPECT_EQ(r.hubRemoteWakeup, e.remoteWakeup) << e.index;
    EXPECT_STREQ(r.operatorText, e.text);
    EXPECT_EQ(r.mustWake, e.mustWake) << e.index;
    EXPECT_EQ(r.wakeRow, e.wakeRow) << e.index;
    // Only the remote wakeup row expects the port's initial status as well.
    EXPECT_EQ(r.expectInitial, e.index == 14) << e.index;
    EXPECT_EQ(r.expected, e.expected) << e.index;
    EXPECT_EQ(r.dontCare, e.dontCare) << e.index;
    EXPECT_EQ(r.statusRow, e.statusRow) << e.index;
  }
}

// ---- the five rows on a stand-in hub ----

// The operator's act on the port under test, as the row asks.
void Act(uint32_t index, FakeHub& hub) {
  switch (index) {
    case 11:
    case 13: hub.Unplug(kPort); break;
    case 12:
    case 15: hub.Plug(kPort, bit::kHighSpeed); break;
    case 14: {
      uint32_t& word = hub.status[kPort];
      if ((word & bit::kSuspend) != 0) word = (word & ~bit::kSuspend) | bit::kCSuspend;
      break;
    }
    default: break;
  }
}

// A good hub: the act, then a wake where remote wakeup is enabled.
void GoodHub(uint32_t index, FakeHub& hub) {
  Act(index, hub);
  if (hub.hubRemoteWake) hub.WakeParent();
}

struct GlobalRun {
  FakeHub hub{4};
  FakePrompt prompt;
  RecordingLog log;
  std::function<void(uint32_t index, FakeHub& hub)> hubAtAct = GoodHub;

  explicit GlobalRun(uint32_t index) : index_(index) {
    // Rows 12 and 15 start with an empty port, the others with a device.
    if (index == 12 || index == 15)
      hub.status[kPort] = bit::kPower;
    else
      hub.Enabled(kPort, bit::kHighSpeed);
    hub.Enabled(2, bit::kFullSpeed);
    hub.status[3] = bit::kPower;
    prompt.onLook = [this](const std::string&, uint32_t look) {
      if (look == 0) hubAtAct(index_, hub);
    };
    prompt.onInform = [this](const std::string&) { hubAtAct(index_, hub); };
    prompt.endsAt = [](uint32_t look) { return look >= 3; };
  }

  TEST_STATUS Go(uint8_t port = kPort) {
    const hshub::GlobalSuspendRow& row = hshub::GlobalSuspendRows()[index_ - 11];
    return hshub::GlobalSuspend(log, hub.Services(), prompt.Services(), port, 250, row);
  }

 private:
  uint32_t index_;
};

struct GlobalCase {
  const char* name;
  uint32_t index;
  std::function<void(GlobalRun& run)> arrange;
  TEST_STATUS status;
  std::vector<uint32_t> rows;
  const char* line = nullptr;    // a line the scenario logs
  const char* absent = nullptr;  // a line of other rows it does not log
};

class GlobalSuspendTest : public testing::TestWithParam<GlobalCase> {};

TEST_P(GlobalSuspendTest, GivesItsVerdictWithItsRows) {
  const GlobalCase& c = GetParam();
  GlobalRun run(c.index);
  if (c.arrange) c.arrange(run);
  EXPECT_EQ(run.Go(), c.status);
  EXPECT_EQ(run.log.usb2, c.rows);
  if (c.line != nullptr) { EXPECT_TRUE(run.log.Has(c.line)) << c.line; }
  if (c.absent != nullptr) { EXPECT_FALSE(run.log.Has(c.absent)) << c.absent; }
  EXPECT_EQ(run.prompt.closes, run.prompt.shown.size()) << "every prompt shown is closed";
}

// The hub does not wake, or wakes where it must not.
void NoWake(GlobalRun& run) { run.hubAtAct = Act; }
void WakesAnyway(GlobalRun& run) {
  run.hubAtAct = [](uint32_t index, FakeHub& hub) {
    Act(index, hub);
    hub.WakeParent();
  };
}
// After the act the port under test shows these bits as well.
std::function<void(GlobalRun&)> AlsoSets(uint32_t bits, uint8_t port = kPort) {
  return [bits, port](GlobalRun& run) {
    run.hubAtAct = [bits, port](uint32_t index, FakeHub& hub) {
      GoodHub(index, hub);
      hub.status[port] |= bits;
    };
  };
}
// Every read of the change endpoint times out.
void ReadFails(GlobalRun& run) {
  run.hub.changeReads = {{}};
  run.hub.changeReadCount = 1;
}
std::function<void(GlobalRun&)> Bitmap(std::vector<uint8_t> bytes) {
  return [bytes](GlobalRun& run) { run.hub.changeReads = {bytes}; };
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, GlobalSuspendTest,
    testing::Values(
        // ---- a good hub ----
        GlobalCase{"DisconnectPasses", 11, nullptr, 1, {}, "Received a remote wake event\n"},
        GlobalCase{"IgnoreConnectPasses", 12, nullptr, 1, {}, nullptr, "Received a remote wake event\n"},
        GlobalCase{"IgnoreDisconnectPasses", 13, nullptr, 1, {}},
        GlobalCase{"RemoteWakeupPasses", 14, nullptr, 1, {}, "Received a remote wake event\n"},
        GlobalCase{"ConnectPasses", 15, nullptr, 1, {}, "Suspended the parent port."},
        // ---- a hub that sleeps on, or wakes where it must not ----
        GlobalCase{"DisconnectDoesNotWake", 11, NoWake, kFailed, {440}},
        GlobalCase{"ConnectDoesNotWake", 15, NoWake, kFailed, {440}},
        GlobalCase{"RemoteWakeupNotPassedOn", 14, NoWake, kFailed, {441}},
        GlobalCase{"IgnoreConnectWakes", 12, WakesAnyway, kFailed, {439}},
        GlobalCase{"IgnoreDisconnectWakes", 13, WakesAnyway, kFailed, {439}},
        // ---- the change bitmap ----
        GlobalCase{"ConnectBitmapNamesTheHub", 15, Bitmap({0x03, 0, 0, 0}), kFailed, {438},
                   "HubAndPortStatusChangeBitmap has wrong value: 0x3\n"},
        GlobalCase{"IgnoreConnectBitmapNamesAnotherPort", 12, Bitmap({0x04, 0, 0, 0}), kFailed, {438}, nullptr,
                   "HubAndPortStatusChangeBitmap has wrong value: 0x4\n"},
        // A read that fails: row 12 ends, the waking rows go on to the empty bitmap.
        // A read that brings no data leaves the bitmap zero.
        GlobalCase{"IgnoreConnectEmptyRead", 12, Bitmap({}), kFailed, {438}},
        GlobalCase{"IgnoreConnectReadFails", 12, ReadFails, kFailed, {437}, "Read of Interrupt IN failed after 100 ms\n"},
        GlobalCase{"IgnoreDisconnectReadFails", 13, ReadFails, kFailed, {437}},
        GlobalCase{"DisconnectReadFails", 11, ReadFails, kFailed, {437, 438}},
        // ---- the port's status ----
        GlobalCase{"DisconnectKeepsEnable", 11, AlsoSets(bit::kEnable), kFailed, {433}},
        GlobalCase{"IgnoreDisconnectKeepsSuspend", 13, AlsoSets(bit::kSuspend), kFailed, {434}},
        GlobalCase{"IgnoreConnectSetsEnableChange", 12, AlsoSets(bit::kCEnable), kFailed, {435},
                   "Port status bits were incorrect, PP, CCS and CSC should be set\n"},
        GlobalCase{"ConnectSetsEnableChange", 15, AlsoSets(bit::kCEnable), kFailed, {435}, nullptr,
                   "Port status bits were incorrect, PP, CCS and CSC should be set\n"},
        GlobalCase{"RemoteWakeupSetsEnableChange", 14, AlsoSets(bit::kCEnable), kFailed, {436}},
        GlobalCase{"RemoteWakeupMovesTheLowSpeedBit", 14, AlsoSets(bit::kLowSpeed), kFailed, {436}},
        GlobalCase{"RemoteWakeupChangesAnotherPort", 14, AlsoSets(bit::kSuspend, 2), kFailed, {426},
                   "Compare status non test ports failed\n"},
        GlobalCase{"ConnectChangesAnotherPort", 15, AlsoSets(bit::kCReset, 3), kFailed, {438}},
        GlobalCase{"IgnoreDisconnectOtherPortUnreadable", 13,
                   [](GlobalRun& run) {
                     run.hub.readsBeforeFailure[3] = 1;
                   },
                   kFailed, {415}},
        // ---- the module's own preparation ----
        GlobalCase{"DisconnectWithoutContext", 11, [](GlobalRun& run) { run.hub.contextComplete = false; }, hshub::kAborted,
                   {}},
        GlobalCase{"IgnoreConnectWithoutContext", 12, [](GlobalRun& run) { run.hub.contextComplete = false; },
                   hshub::kAbortBit, {}},
        GlobalCase{"WithoutThePort", 15, [](GlobalRun& run) { run.hub.missing.insert(kPort); }, hshub::kAborted, {}},
        GlobalCase{"WithoutAParentPort", 11, [](GlobalRun& run) { run.hub.parent.exists = false; }, hshub::kAborted, {},
                   "Could not get parent port\n"},
        GlobalCase{"ParentSuspendRefused", 12, [](GlobalRun& run) { run.hub.parent.suspendResult = kStalled; },
                   hshub::kAborted, {}, "Suspend parent port failed RETURN_CODE : 0x80004008\n"},
        GlobalCase{"ParentSuspendRefusedPlainText", 15, [](GlobalRun& run) { run.hub.parent.suspendResult = kStalled; },
                   hshub::kAborted, {}, "Suspend parent port failed\n"},
        GlobalCase{"ParentDoesNotSuspend", 15, [](GlobalRun& run) { run.hub.parent.honoursSuspend = false; },
                   hshub::kAborted, {}, "Could not suspend the parent port for testing."},
        GlobalCase{"ParentResumeFails", 13, [](GlobalRun& run) { run.hub.parent.resumeResult = kStalled; },
                   hshub::kAborted, {}, "Resume parent port failed RETURN_CODE : 0x80004008\n"},
        GlobalCase{"PortSuspendRefused", 11,
                   [](GlobalRun& run) { run.hub.refused[{kPort, hshub::PortRequest::Suspend}] = kStalled; }, kFailed, {418}},
        GlobalCase{"HubRemoteWakeupRefused", 15, [](GlobalRun& run) { run.hub.hubRemoteWakeResult = kStalled; }, kFailed,
                   {420}, "Could not enable remote wakeup on the Hub device\n"},
        GlobalCase{"HubRemoteWakeupClearRefused", 13, [](GlobalRun& run) { run.hub.hubRemoteWakeResult = kStalled; },
                   kFailed, {421}},
        GlobalCase{"DeviceCannotWake", 14, [](GlobalRun& run) { run.hub.cannotWake.insert(kPort); }, hshub::kAbortBit, {}},
        GlobalCase{"DeviceWakeNotArmed", 14, [](GlobalRun& run) { run.hub.enableWakeResult = kStalled; }, hshub::kAborted,
                   {}}),
    [](const testing::TestParamInfo<GlobalCase>& info) { return info.param.name; });

TEST(GlobalSuspendTest, BatteryChargingLengthensTheNotificationWait) {
  for (const bool charging : {false, true}) {
    GlobalRun run(12);
    run.prompt.answer = charging;
    EXPECT_EQ(run.Go(), 1u);
    EXPECT_EQ(run.prompt.asked, std::vector<std::string>{"Does port 1 support battery charging?"});
    ASSERT_FALSE(run.hub.changeReadSizes.empty());
    EXPECT_EQ(run.hub.changeReadSizes.back(), (std::pair<size_t, uint32_t>(4, charging ? 400 : 100)));
  }
}

// The change bitmap of the highest port a hub may have (31: the wrapper
// refuses 32 and more) is still compared in 32 bits.
TEST(GlobalSuspendTest, PortThirtyOneIsNamedByTheTopBit) {
  GlobalRun run(15);
  FakeHub big(31);
  run.hub = FakeHub(31);
  run.hub.status[31] = bit::kPower;
  run.hubAtAct = [](uint32_t, FakeHub& hub) {
    hub.Plug(31, bit::kHighSpeed);
    hub.WakeParent();
  };
  EXPECT_EQ(run.Go(31), 1u);
  EXPECT_TRUE(run.log.usb2.empty());
}

// The wake prompt is watched in 1 ms steps, and the hub given 5 s after its wake.
TEST(GlobalSuspendTest, TheWakeIsAwaitedInMillisecondSteps) {
  GlobalRun run(15);
  run.hub.parent.looksUntilWake = 3;
  run.prompt.endsAt = [](uint32_t look) { return look >= 100; };
  EXPECT_EQ(run.Go(), 1u);
  // One look before the operator acts, three more before the wake shows.
  EXPECT_EQ(run.hub.sleeps, (std::vector<uint32_t>{1, 1, 1, 1, 50, 5000}));
}

// Port 32 cannot be named by a 32-bit bitmap: no shift of 32 makes it pass.
TEST(GlobalSuspendTest, PortThirtyTwoIsNeverNamed) {
  GlobalRun run(15);
  run.hub = FakeHub(32);
  run.hub.status[32] = bit::kPower;
  run.hub.changeReads = {{0x01, 0, 0, 0}};
  run.hubAtAct = [](uint32_t, FakeHub& hub) {
    hub.Plug(32, bit::kHighSpeed);
    hub.WakeParent();
  };
  EXPECT_EQ(run.Go(32), kFailed);
  EXPECT_EQ(run.log.usb2, std::vector<uint32_t>{438});
}

// How the parent port came out of suspend decides the lines: a root port
// through Resume, which the scenario ends; a root port already in U0; a hub
// port, which answers neither.
TEST(GlobalSuspendTest, TheParentsWayOutOfSuspendIsLogged) {
  struct Case {
    bool root;
    bool throughResume;
    std::vector<std::string> lines;
  };
  for (const Case& c : {Case{true, true, {"Parent port saw remote wakeup \n", "Parent port is in U0 \n"}},
                        Case{true, false, {"Parent port is in U0 \n"}}, Case{false, false, {}}}) {
    GlobalRun run(15);
    run.hub.parent.root = c.root;
    run.hubAtAct = [&c](uint32_t index, FakeHub& hub) {
      GoodHub(index, hub);
      if (!c.throughResume) {
        hub.parent.wakePending = false;
        hub.parent.suspended = false;
      }
    };
    EXPECT_EQ(run.Go(), 1u);
    std::vector<std::string> lines;
    for (const auto& line : run.log.lines)
      if (line.text.starts_with("Parent port")) lines.push_back(line.text);
    EXPECT_EQ(lines, c.lines);
    const bool cleared = std::find(run.hub.parent.sent.begin(), run.hub.parent.sent.end(), "clear 31") !=
                         run.hub.parent.sent.end();
    EXPECT_EQ(cleared, c.throughResume);
  }
}

// ---- the unacknowledged connect ----

TEST(WaitForParentResumeTest, PrintsTheCountOfWaits) {
  struct Case {
    uint32_t waits;
    const char* line;
  };
  for (const Case& c : {Case{0, "Parent port saw remote wakeup after 0.000 seconds."},
                        Case{1000, "Parent port saw remote wakeup after 1.000 second."},
                        Case{1500, "Parent port saw remote wakeup after 1.500 seconds."}}) {
    FakeHub hub(4);
    hub.parent.suspended = true;
    hub.parent.wakePending = true;
    hub.parent.looksUntilWake = c.waits;
    RecordingLog log;
    std::vector<uint32_t> sleeps;
    const auto parent = hub.Services().parentPortByNode();
    ASSERT_TRUE(parent);
    EXPECT_EQ(hshub::WaitForParentResume(log, *parent, [&sleeps](uint32_t ms) { sleeps.push_back(ms); }), 1u);
    EXPECT_TRUE(log.Has(c.line)) << c.line;
    EXPECT_EQ(sleeps, std::vector<uint32_t>(c.waits, 1u));
  }
  FakeHub asleep(4);
  asleep.parent.suspended = true;
  RecordingLog log;
  uint32_t sleeps = 0;
  EXPECT_EQ(hshub::WaitForParentResume(log, *asleep.Services().parentPortByNode(), [&sleeps](uint32_t) { ++sleeps; }),
            hshub::kFailure);
  EXPECT_TRUE(log.Has("No remote wake detected after 5.000 seconds."));
  EXPECT_EQ(sleeps, 5000u);
}

// An unreadable link state answers 0x2002, which has no name of its own.
TEST(WaitForParentResumeTest, AnUnreadableLinkStateIsNamedUnknown) {
  EXPECT_STREQ(CXhciHelper::GetLinkStateString(static_cast<tagHUB_PORT_LINK_STATE>(0x2002)), "Unknown");
  EXPECT_STREQ(CXhciHelper::GetLinkStateString(static_cast<tagHUB_PORT_LINK_STATE>(3)), "U3");
}

// The operator plugs a device into the empty port under test; a good hub
// suspended with that connect pending wakes its parent at once: the parent
// shows suspended once, then resumed before the first wait.
struct Unacknowledged {
  FakeHub hub{4};
  FakePrompt prompt;
  RecordingLog log;

  Unacknowledged() {
    hub.status[kPort] = bit::kPower;
    hub.Enabled(2, bit::kFullSpeed);
    hub.status[3] = bit::kPower;
    prompt.onInform = [this](const std::string&) {
      hub.Plug(kPort, bit::kHighSpeed);
      hub.parent.wakePending = true;
      hub.parent.looksUntilWake = 1;
    };
  }
  TEST_STATUS Go() {
    return hshub::GlobalSuspendAndUnacknowledgedConnectRemoteWakeup(log, hub.Services(), prompt.Services(), kPort,
                                                                   250);
  }
};

struct UnacknowledgedCase {
  const char* name;
  std::function<void(Unacknowledged& u)> arrange;
  TEST_STATUS status;
  std::vector<uint32_t> rows;
  std::vector<std::string> lines;  // lines it logs
};

class UnacknowledgedConnectTest : public testing::TestWithParam<UnacknowledgedCase> {};

TEST_P(UnacknowledgedConnectTest, GivesItsVerdictAndReEnumeratesOnce) {
  const UnacknowledgedCase& c = GetParam();
  Unacknowledged u;
  if (c.arrange) c.arrange(u);
  EXPECT_EQ(u.Go(), c.status);
  EXPECT_EQ(u.log.usb2, c.rows);
  for (const std::string& line : c.lines) EXPECT_TRUE(u.log.Has(line)) << line;
  EXPECT_EQ(u.hub.reEnumerations, 1u);
  EXPECT_TRUE(u.log.Has("Re-enumerating device tree."));
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, UnacknowledgedConnectTest,
    testing::Values(
        UnacknowledgedCase{"Passes",
                           nullptr,
                           1,
                           {},
                           {"PORT_CONNECTION on port 1 (Port Under Test) is set.",
                            "C_PORT_CONNECTION on port 1 (Port Under Test) is set.",
                            "All change bits for port #2 are cleared.  (as expected)",
                            "Parent port saw remote wakeup after 0.000 seconds."}},
        // Every set change bit of another port fails 426 with a line of its own.
        UnacknowledgedCase{"OtherPortsChangeBits",
                           [](Unacknowledged& u) {
                             u.hub.status[2] |= bit::kCEnable | bit::kCReset;
                             u.hub.status[3] |= bit::kCOverCurrent;
                           },
                           kFailed,
                           {426, 426, 426},
                           {"C_PORT_ENABLE bit should be 0 directly after Enumeration.",
                            "C_PORT_RESET bit should be 0 directly after Enumeration.",
                            "C_PORT_OVER_CURRENT bit should be 0 directly after Enumeration."}},
        UnacknowledgedCase{"NothingPlugged",
                           [](Unacknowledged& u) {
                             u.prompt.onInform = [&u](const std::string&) {
                               u.hub.parent.wakePending = true;
                               u.hub.parent.looksUntilWake = 1;
                             };
                           },
                           kFailed,
                           {443, 444},
                           {"PORT_CONNECTION on port 1 (Port Under Test) is not set.",
                            "C_PORT_CONNECTION on port 1 (Port Under Test) is not set."}},
        UnacknowledgedCase{"NoWake",
                           [](Unacknowledged& u) {
                             u.prompt.onInform = [&u](const std::string&) { u.hub.Plug(kPort, bit::kHighSpeed); };
                           },
                           kFailed,
                           {},
                           {"No remote wake detected after 5.000 seconds."}},
        // A parent that never shows suspended: the hub woke it too early, or it ignored the request.
        UnacknowledgedCase{"ParentNeverSuspended",
                           [](Unacknowledged& u) { u.hub.parent.honoursSuspend = false; },
                           kFailed,
                           {131},
                           {"Could not suspend the parent port for testing\n"}},
        // ---- the preparation's throws: the text at abort, the abort bit, the re-enumeration ----
        UnacknowledgedCase{"NotAHub", [](Unacknowledged& u) { u.hub.isHub = false; }, hshub::kAborted, {},
                           {"Device Under Test is not a hub\n"}},
        UnacknowledgedCase{"DescriptorUnreadable", [](Unacknowledged& u) { u.hub.descriptorResult = kStalled; },
                           hshub::kAborted, {}, {"Couldn't get hub descriptor.  Status = 0x80004008"}},
        UnacknowledgedCase{"PortMissing", [](Unacknowledged& u) { u.hub.missing.insert(3); }, hshub::kAborted, {},
                           {"Couldn't get port 3 from hub. NULL pointer."}},
        UnacknowledgedCase{"PortUnreadable", [](Unacknowledged& u) { u.hub.readFailures[2] = kTimedOut; },
                           hshub::kAborted, {}, {"Couldn't get port status for port #2. (status=0x80005001)"}},
        UnacknowledgedCase{"RemoteWakeRefused", [](Unacknowledged& u) { u.hub.hubRemoteWakeResult = kStalled; },
                           hshub::kAborted, {}, {"Unable to enable Remote Wake."}},
        UnacknowledgedCase{"NoParentPort", [](Unacknowledged& u) { u.hub.parent.exists = false; }, hshub::kAborted,
                           {}, {"Couldn't get parent port object: NULL pointer."}},
        UnacknowledgedCase{"ParentSuspendRefused", [](Unacknowledged& u) { u.hub.parent.suspendResult = kStalled; },
                           hshub::kAborted, {},
                           {"Unable to suspend parent port of Device Under Test. (status = 0x80004008)"}},
        // Only the descriptor's ports are looked at.
        UnacknowledgedCase{"DescriptorNamesTwoPorts",
                           [](Unacknowledged& u) {
                             u.hub.descriptorPorts = 2;
                             u.hub.status[3] |= bit::kCConnection;
                           },
                           1,
                           {},
                           {}}),
    [](const testing::TestParamInfo<UnacknowledgedCase>& info) { return info.param.name; });

// A root parent's link state is printed and its link state change cleared
// before the wait; a hub parent's is not.
TEST(UnacknowledgedConnectTest, ARootParentsLinkStateIsPrintedAndItsChangeCleared) {
  for (const bool root : {true, false}) {
    Unacknowledged u;
    u.hub.parent.root = root;
    u.hub.parent.linkChange = true;
    EXPECT_EQ(u.Go(), 1u);
    EXPECT_EQ(u.hub.parent.printed, root ? std::vector<uint32_t>{3} : std::vector<uint32_t>{});
    const bool cleared = std::find(u.hub.parent.sent.begin(), u.hub.parent.sent.end(), "clear 25") !=
                         u.hub.parent.sent.end();
    EXPECT_EQ(cleared, root);
    EXPECT_EQ(u.log.Has("Clearing Port Link State Change bit."), root);
  }
}

// The hub is given 100 ms after the operator's OK and after its remote
// wakeup is enabled.
TEST(UnacknowledgedConnectTest, SettlesAfterThePlugAndTheRemoteWakeup) {
  Unacknowledged u;
  EXPECT_EQ(u.Go(), 1u);
  ASSERT_GE(u.hub.sleeps.size(), 2u);
  EXPECT_EQ(u.hub.sleeps[0], 100u);
  EXPECT_EQ(u.hub.sleeps[1], 100u);
}

}  // namespace global_suspend
