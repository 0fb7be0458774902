// The attach, detach and connect checks, the attached test device with its
// speed switching, the compliance-device bring-up and the hub masks on the
// simulated controller, with an operator who answers each prompt by acting on
// the bench; and the name and packet-size tables.
#include "device_fixture.h"

#include <hostctl/attached_device.h>
#include <hostctl/compliance_bringup.h>
#include <hostctl/connect_checks.h>
#include <hostctl/logging.h>
#include <hostctl/port_masks.h>
#include <hostctl/td_parsing_tests.h>

#include <rigsim/compliance_device.h>

#include <kxtest/bench_operator.h>

#include <benchcore/Registry.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <kxtest/dirs.h>
#include <platform/event.h>
#include <platform/thread.h>
#include <platform/utf.h>
#include <promptkit/gui_event.h>

#include <algorithm>
#include <functional>

namespace hostctltest {
namespace {

// The operator: each prompt is answered by the next step of the plan (bench
// actions, or the prompt's Abort button); a prompt beyond the plan is a test
// failure and is aborted, so that no check waits for ever.
struct OperatorStep {
  std::vector<std::string> actions;  // "attach 0:1 hs", "detach 0:3"
  bool abort = false;
  bool benchOperator = false;  // the shared bench operator answers instead
  bool stopRun = false;        // the run is stopped (no button of the prompt pressed)
  std::function<void()> look;  // what the case looks at while the prompt is up
};
const OperatorStep kBenchOperator{{}, false, true};

class BenchOperator : public CUserInput {
 public:
  using CUserInput::DisplayInfoToUser;
  using CUserInput::GetMultipleSelectionsFromList;
  RETURN_CODE DisplayInfoToUser(const char16_t* text, uint32_t, bool, CTUGuiEvent* event, const char16_t*,
                                WINDOW_ARGS*) override {
    prompts.push_back(kx::platform::Utf16ToUtf8(text));
    if (!refusedInfo.empty() && prompts.back().find(refusedInfo) != std::string::npos)
      return static_cast<RETURN_CODE>(0x80001007u);  // another prompt holds the screen
    if (next >= plan.size()) {
      ADD_FAILURE() << "unplanned prompt: " << prompts.back();
      event->SignalEvent();
      return 0;
    }
    const OperatorStep& step = plan[next++];
    if (step.look) step.look();
    if (step.benchOperator) {
      promptkit::PromptRecord record;
      record.kind = promptkit::PromptKind::Information;
      record.text = text;
      const promptkit::ScriptStep answer = kxtest::BenchOperatorAnswer(
          record, *bench, {}, [](const std::string& failed) { ADD_FAILURE() << failed; });
      if (answer.first) answer.first(record);
      if (answer.action == promptkit::ScriptAction::AbortButton) event->SignalEvent();
      return 0;
    }
    for (const std::string& action : step.actions) {
      const auto parsed = rigsim::ParseBenchAction(action);
      EXPECT_EQ(bench->Perform(std::get<rigsim::BenchAction>(parsed)), std::nullopt) << action;
    }
    if (step.abort) event->SignalEvent();
    if (step.stopRun) CUIUpdate::GetUIUpdate()->AbortFunction(true);
    return 0;
  }
  RETURN_CODE GetMultipleSelectionsFromList(const char16_t* title, const PromptItems* items,
                                            PromptSelections** chosen, uint32_t, CTUGuiEvent*,
                                            WINDOW_ARGS*) override {
    prompts.push_back(kx::platform::Utf16ToUtf8(title));
    if (onList) onList();
    lists.push_back({});
    for (const std::u16string& item : *items) lists.back().push_back(kx::platform::Utf16ToUtf8(item));
    answer = selection;
    *chosen = &answer;
    return 0;
  }
  using CUserInput::GetBooleanDecision;
  RETURN_CODE GetBooleanDecision(const char16_t* prompt, const char16_t*, const char16_t*, bool* answer, uint32_t,
                                 CTUGuiEvent*, WINDOW_ARGS*) override {
    prompts.push_back(kx::platform::Utf16ToUtf8(prompt));
    *answer = false;
    return 0;
  }
  RETURN_CODE TerminateDialog() override {
    ++terminated;
    return 0;
  }

  rigsim::Bench* bench = nullptr;
  std::string refusedInfo;  // an information prompt holding this text is not shown
  std::vector<OperatorStep> plan;
  size_t next = 0;
  PromptSelections selection;  // the list entries the operator picks
  std::function<void()> onList;  // what the case looks at while a list is up
  PromptSelections answer;
  std::vector<std::string> prompts;
  std::vector<std::vector<std::string>> lists;
  int terminated = 0;
};

class Checks : public DeviceFixture {
 protected:
  void TearDown() override {
    if (suite) {
      suite->UserInputSlot() = nullptr;
      suite->BindLoggerAndInput();
    }
    DeviceFixture::TearDown();
  }
  // The bench (ports 1 and 3 the halves of one connector) with the
  // operator's plan, the controller running.
  void Start(std::map<int, std::string> devices, std::vector<OperatorStep> plan, const std::string& xhci = "",
             bool port2Exposed = false) {
    // A bench file plugs nothing into the USB 2 half of a paired connector:
    // port 1's device is plugged in once the bench is up.
    const auto first = devices.find(1);
    const std::string port1 = first != devices.end() ? first->second : "";
    devices.erase(1);
    StartOn(FourPortBench(devices, xhci, "", true, port2Exposed), std::move(plan), port1);
  }
  // The same on a bench of the case's own text.
  void StartOn(const std::string& text, std::vector<OperatorStep> plan, const std::string& port1 = "") {
    StartBench(text);
    if (!port1.empty()) { ASSERT_EQ(bench->Attach(0, 1, port1), std::nullopt); }
    op.bench = bench.get();
    op.plan = std::move(plan);
    suite->UserInputSlot() = &op;
    suite->BindLoggerAndInput();
    Initialize();
  }
  bool Logged(const std::string& part) const {
    for (const auto& line : log->lines)
      if (line.text.find(part) != std::string::npos) return true;
    return false;
  }
  // The operator swaps the device on port 1 at the first prompt: the
  // high-speed one there is pulled, and a full-speed one plugged in just
  // before port 1's PORTSC read number `plugAtRead` after the pull (`when`
  // names that moment in a failure). The reads are counted in
  // `port1ReadsAfterPull`.
  void StartWithASwapOnPort1(uint32_t plugAtRead, const char* when) {
    OperatorStep swap;
    swap.look = [this] {
      EXPECT_EQ(bench->Detach(0, 1), std::nullopt) << "the pull";
      swapPulled = true;
    };
    Start({{1, "hs"}}, {swap});
    iface->beforeRead = [this, plugAtRead, when](uint32_t space, uint32_t offset) {
      constexpr uint32_t kPort1Portsc = 0x400;
      if (!swapPulled || space != kOperationalSpace || offset != kPort1Portsc) return;
      if (++port1ReadsAfterPull == plugAtRead) { EXPECT_EQ(bench->Attach(0, 1, "fs"), std::nullopt) << when; }
    };
  }
  // PORTSC writes of a root port with these bits set, from the bench's port-action log.
  size_t PortscWrites(uint8_t port, uint32_t bits) const {
    size_t n = 0;
    for (const rigsim::PortAction& a : bench->PortActions().Entries())
      n += a.kind == rigsim::PortActionKind::RegisterWrite && a.port.rootPort == port && a.request == 0 &&
           (a.value & bits) == bits;
    return n;
  }
  size_t CommandsOfType(uint32_t type) const {
    const CXHCICommandRing& ring = *state->structures.commandRing;
    size_t n = 0;
    for (uint32_t s = 0; s < ring.SegmentCount(); ++s)
      for (uint32_t i = 0; i < ring.Segment(s).trbCount; ++i) n += TrbAt(ring, s, i).Type() == type;
    return n;
  }

  BenchOperator op;
  bool swapPulled = false;
  uint32_t port1ReadsAfterPull = 0;
};

// ---- ConnectCheck ----

struct ConnectCase {
  const char* name;
  std::map<int, std::string> devices;
  SPEED_TYPE type;
  std::vector<OperatorStep> plan;
  std::vector<std::string> prompts;  // in order
  uint32_t port;                     // the key reported (type 0: left as it was, 99)
  const char* line;                  // a line the check logs, or nothing
  uint32_t speed = 0;                // the reported port's speed afterwards (0: not looked at)
};

const ConnectCase kConnects[] = {
    {"NothingAttachedForNoDevice", {}, kSpeedTypeNone, {}, {}, 99, nullptr},
    {"ADeviceForNoDeviceIsRemoved", {{1, "hs"}}, kSpeedTypeNone, {kBenchOperator},
     {"Please remove all attached devices."}, 99, nullptr},
    {"TwoDevicesOneIsRemoved", {{1, "hs"}, {3, "ss"}}, kSpeedTypeAny, {kBenchOperator},
     {"This test requires one attached device only.  Please remove all other devices from the xHC under test."}, 1,
     nullptr},
    {"LowSpeedForNotLowIsReplaced", {{1, "ls"}}, kSpeedTypeNotLow, {kBenchOperator},
     {"Please attach a USB (not Low Speed) device."}, 1, nullptr},
    {"FullSpeedAcceptedForNotLow", {{1, "fs"}}, kSpeedTypeNotLow, {}, {}, 1, nullptr},
    {"NothingForLowSpeedAsksForOne", {}, kSpeedTypeLow, {kBenchOperator}, {"Please attach a LOW Speed device."},
     1, nullptr},
    {"FullSpeedMuttSwitchedToHighSpeed", {{1, "fs-mutt"}}, kSpeedTypeHigh, {}, {}, 1,
     "Changing SuperMUTT-compatible device speed to High Speed\n", kSpeedHigh},
    {"FullSpeedMuttSwitchedToSuperSpeedMoves", {{1, "fs-mutt"}}, kSpeedTypeSuper, {}, {}, 3,
     "Changing SuperMUTT-compatible device speed to Super Speed\n", kSpeedSuper},
    {"HighSpeedMuttSwitchedToFullSpeed", {{1, "mutt"}}, kSpeedTypeFull, {}, {}, 1,
     "Changing SuperMUTT-compatible device speed to Full Speed\n", kSpeedFull},
    {"OrdinaryHighSpeedDeviceForFullSpeedIsReplaced", {{1, "hs"}}, kSpeedTypeFull,
     {kBenchOperator}, {"Detach all devices and attach a MUTT or Full speed device"}, 1,
     nullptr},
    {"MuttForAnyUsb2SpeedIsAcceptedAsIs", {{1, "fs-mutt"}}, kSpeedTypeUsb2, {}, {}, 1, nullptr},
    {"HighSpeedAcceptedAsIs", {{1, "hs"}}, kSpeedTypeHigh, {}, {}, 1, nullptr, kSpeedHigh},
    {"SuperSpeedAcceptedAsIs", {{3, "ss"}}, kSpeedTypeSuper, {}, {}, 3, nullptr, kSpeedSuper},
    {"HighSpeedForLowIsReplaced", {{1, "hs"}}, kSpeedTypeLow, {kBenchOperator}, {"Please attach a LOW Speed device."},
     1, nullptr, kSpeedLow},
    {"HighSpeedAcceptedForUsb2", {{1, "hs"}}, kSpeedTypeUsb2, {}, {}, 1, nullptr, kSpeedHigh},
    // An ordinary SuperSpeed device cannot switch: the operator brings a USB 2.0 one.
    {"SuperSpeedDeviceForUsb2IsReplaced", {{3, "ss"}}, kSpeedTypeUsb2, {kBenchOperator},
     {"Please attach a USB 2.0 device."}, 1, nullptr, kSpeedHigh},
    {"SwitchableDeviceForUsb2GoesToHighSpeed", {{3, "ss-mutt"}}, kSpeedTypeUsb2, {}, {}, 1,
     "Changing SuperMUTT-compatible device speed to High Speed\n", kSpeedHigh},
    // The link of the SuperSpeed port comes up in SS.Inactive: the scan warm-resets it.
    {"InactiveSuperSpeedPortIsWarmReset", {{3, "ss-inactive"}}, kSpeedTypeSuper, {}, {}, 3, nullptr, kSpeedSuper},
};

class Connects : public Checks, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(Connects, EndWithTheWantedDevice) {
  const ConnectCase& c = GetParam();
  Start(c.devices, c.plan);
  uint32_t port = 99;
  EXPECT_EQ(Thrown([&] { EXPECT_EQ(ConnectCheck(c.type, false, &port, 0, nullptr), 1u); }), 0u);
  EXPECT_EQ(op.prompts, c.prompts);
  EXPECT_EQ(op.next, c.plan.size()) << "every planned answer was asked for";
  EXPECT_EQ(port, c.port);
  if (c.line != nullptr) { EXPECT_TRUE(HasLine(c.line, kLevelInfo)) << c.line; }
  if (c.speed != 0) { EXPECT_EQ(GetPortRegs(GetPortRegsMap(*state), port, false)->GetPortSpeed(), c.speed); }
  EXPECT_EQ(static_cast<size_t>(op.terminated), c.prompts.size()) << "each prompt is closed";
}

INSTANTIATE_TEST_SUITE_P(Table, Connects, ::testing::ValuesIn(kConnects),
                         [](const auto& info) { return std::string(info.param.name); });

// The device goes and is asked back "to same port": the operator plugs one
// into the port it pulled it from (2), not into the first free one (1).
TEST_F(Checks, SamePortIsThePortTheDeviceWasPulledFrom) {
  Start({{2, "hs"}}, {kBenchOperator, kBenchOperator}, "", true);
  GetPortRegsMap(*state);
  EXPECT_EQ(Thrown([&] { DetachCheck("Please detach the device from the port.", 0); }), 0u);
  uint32_t port = 0;
  EXPECT_EQ(Thrown([&] { EXPECT_EQ(ConnectCheck(kSpeedTypeHigh, false, &port, 2, nullptr), 1u); }), 0u);
  EXPECT_EQ(op.prompts, (std::vector<std::string>{"Please detach the device from the port.",
                                                  "Please attach a HIGH Speed device to same port."}));
  EXPECT_EQ(port, 2u);
  EXPECT_FALSE(GetPortRegs(GetPortRegsMap(*state), 1, false)->IsConnected());
}

// The one device sits on another port than the one asked for: the operator
// is asked for it on that port, and the port reported is where it is then.
TEST_F(Checks, ADeviceOnAnotherPortIsAskedForOnTheTarget) {
  Start({{1, "hs"}}, {{{"detach 0:1", "attach 0:2 hs"}}}, "", true);
  uint32_t port = 0;
  EXPECT_EQ(Thrown([&] { EXPECT_EQ(ConnectCheck(kSpeedTypeHigh, false, &port, 2, nullptr), 1u); }), 0u);
  EXPECT_EQ(op.prompts, std::vector<std::string>{"Please attach a HIGH Speed device to same port."});
  EXPECT_EQ(port, 2u);
}

// The switched device is taken on the port it came back to, after the
// release's reset: the ports are not scanned (and the port not reset) again.
TEST_F(Checks, ASwitchedDeviceIsTakenWithoutAnotherScan) {
  Start({{1, "fs-mutt"}}, {});
  GetPortRegsMap(*state);
  const size_t before = PortscWrites(1, portsc_bits::kPr);
  uint32_t port = 0;
  EXPECT_EQ(Thrown([&] { EXPECT_EQ(ConnectCheck(kSpeedTypeHigh, false, &port, 0, nullptr), 1u); }), 0u);
  EXPECT_EQ(port, 1u);
  // The scan's reset of the full-speed device, the reset of the port it came
  // back to at high speed, and the release's.
  EXPECT_EQ(PortscWrites(1, portsc_bits::kPr), before + 3);
}

// For SuperSpeed Plus, a SuperSpeed device below a hub is taken (the hub's
// port cannot tell the two apart); a high-speed one is not.
TEST_F(Checks, ASuperSpeedDeviceBelowAHubIsTakenForSuperSpeedPlus) {
  Start({{4, "ss-hub"}}, {});
  uint32_t keys[1] = {};
  EXPECT_EQ(Thrown([&] { MultipleConnectCheck(kSpeedTypeSuperPlus, 1, keys, nullptr); }), 0u);
  EXPECT_TRUE(op.prompts.empty());
  EXPECT_TRUE(HasLine("Device attached to hub port is either SuperSpeed or SuperSpeed Plus\n", kLevelInfo));
  EXPECT_EQ(keys[0], (uint32_t{GetPortRegsMap(*state).hubs.at(0)->slotId} << 16) | 1);
}

TEST_F(Checks, AHighSpeedDeviceBelowAHubIsNotTakenForSuperSpeedPlus) {
  Start({{2, "hs-hub"}}, {{{}, true}});
  uint32_t keys[2] = {};
  EXPECT_EQ(Thrown([&] { MultipleConnectCheck(kSpeedTypeSuperPlus, 2, keys, nullptr); }), kLevelAbort);
  EXPECT_EQ(op.prompts, std::vector<std::string>{"Please attach 2 SUPER Speed Plus devices or MUTTs."});
  EXPECT_FALSE(Logged("either SuperSpeed or SuperSpeed Plus"));
}

TEST_F(Checks, NoDeviceWaitsOneSecondAndTwoPortEvents) {
  Start({}, {});
  const uint64_t start = kx::platform::MonotonicMs();
  ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
  // The controller is up already: the 1000 ms pause and two 100 ms waits.
  EXPECT_EQ(kx::platform::MonotonicMs() - start, 1200u);
}

TEST_F(Checks, TheInactiveLinkGetsItsWarmResetWrite) {
  Start({{3, "ss-inactive"}}, {});
  GetPortRegsMap(*state);  // its build resets the port once
  // Plugged again: the link comes up in SS.Inactive with its change reported.
  ASSERT_EQ(bench->Detach(0, 3), std::nullopt);
  ASSERT_EQ(bench->Attach(0, 3, "ss-inactive"), std::nullopt);
  kx::platform::SleepMs(10);
  const size_t before = PortscWrites(3, portsc_bits::kWpr);
  uint32_t port = 0;
  const uint64_t start = kx::platform::MonotonicMs();
  ConnectCheck(kSpeedTypeSuper, false, &port, 0, nullptr);
  // The 100 ms pause, then 110 ms after the warm reset.
  EXPECT_EQ(kx::platform::MonotonicMs() - start, 210u);
  EXPECT_EQ(PortscWrites(3, portsc_bits::kWpr), before + 1);
  EXPECT_TRUE(GetPortRegsMap(*state).ports.at(3)->IsEnabled());
  EXPECT_EQ(PortscWrites(1, portsc_bits::kWpr), 0u) << "a USB 2 port is never warm-reset";
}

// ---- failures and aborts of the checks ----

struct FailureCase {
  const char* name;
  std::map<int, std::string> devices;
  SPEED_TYPE type;
  std::vector<OperatorStep> plan;
  std::string xhci;
  TEST_STATUS status;
  const char* line;
  TEST_STATUS level;
};

const FailureCase kFailures[] = {
    {"AttachAborted", {}, kSpeedTypeFull, {{{}, true}}, "", kLevelAbort, "Attach Aborted!\n", kLevelInfo},
    {"DetachAborted", {{1, "hs"}}, kSpeedTypeNone, {{{}, true}}, "", kLevelAbort, "Detach Aborted!\n", kLevelInfo},
    {"ReplacementAborted", {{1, "hs"}}, kSpeedTypeFull, {{{}, true}}, "", kLevelAbort, "Reconnect Aborted!\n",
     kLevelInfo},
    {"MuttThatStaysAway", {{1, "fs-mutt-away"}}, kSpeedTypeHigh, {}, "", kLevelFail,
     "SuperMUTT-compatible device did not reconnect after changing speed\n", kLevelFail},
    {"MuttBackAtAnotherSpeed", {{1, "fs-mutt-astray"}}, kSpeedTypeHigh, {}, "", kLevelFail,
     "MUTT did not re-enumerate at requested speed\n", kLevelFail},
    {"AddressDeviceRefused", {{1, "fs-mutt"}}, kSpeedTypeHigh, {}, "\"faults\": [ \"addressDeviceTransactionError\" ]",
     kLevelFail, "Address Device Command failed.\n", kLevelFail},
    {"SpeedTypeWithoutAWord", {{1, "hs"}}, kSpeedTypeUsb2Ports, {}, "", kLevelFail, "Invalid port speed type 6\n",
     kLevelError},
    {"UnknownSpeedType", {{1, "hs"}}, 11, {}, "", kLevelFail, "Invalid port speed type 11\n", kLevelError},
    {"SuperSpeedOnARootPortIsNotSuperSpeedPlus", {{3, "ss"}}, kSpeedTypeSuperPlus, {{{}, true}}, "", kLevelAbort, "Attach Aborted!\n", kLevelInfo},
};

class Failures : public Checks, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, EndTheCheckWithTheirLine) {
  const FailureCase& c = GetParam();
  Start(c.devices, c.plan, c.xhci);
  uint32_t port = 0;
  EXPECT_EQ(Thrown([&] { ConnectCheck(c.type, false, &port, 0, nullptr); }), c.status);
  EXPECT_TRUE(HasLine(c.line, c.level)) << c.line;
  EXPECT_EQ(op.next, c.plan.size());
  EXPECT_EQ(static_cast<size_t>(op.terminated), op.prompts.size()) << "each prompt is closed";
}

INSTANTIATE_TEST_SUITE_P(Table, Failures, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Checks, NextPortWithATargetFails) {
  Start({}, {});
  EXPECT_EQ(Thrown([&] { ConnectCheck(kSpeedTypeAny, true, nullptr, 1, nullptr); }), kLevelFail);
  EXPECT_TRUE(op.prompts.empty());
}

// A port walk's calls: each asks for the next port while ports of the kind
// are left to test, and the flags fall to 0 with the last one.
struct WalkCall {
  std::vector<std::string> actions;  // the operator's answer to the prompt (none: no prompt)
  uint32_t port;                     // the port found
  uint8_t flags;                     // the flags after the call
};
struct WalkCase {
  const char* name;
  SPEED_TYPE type;
  bool port2Exposed;  // two exposed USB 2 ports instead of one
  std::map<int, std::string> devices;
  std::vector<WalkCall> calls;
};

class NextPortWalk : public Checks, public testing::WithParamInterface<WalkCase> {};

TEST_P(NextPortWalk, VisitsEachExposedPortOfItsKind) {
  const WalkCase& c = GetParam();
  std::vector<OperatorStep> plan;
  for (const WalkCall& call : c.calls)
    if (!call.actions.empty()) plan.push_back({call.actions});
  Start(c.devices, plan, "", c.port2Exposed);
  uint8_t flags = kCursorFirstOfSeries | kCursorForgetLastPort;
  uint32_t last = 7;
  NEXT_PORT_CURSOR cursor{c.type, flags, last};
  size_t prompts = 0;
  for (size_t i = 0; i < c.calls.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    uint32_t port = 0;
    EXPECT_EQ(ConnectCheckNextPort(cursor, &port, "a"), 1u);
    if (!c.calls[i].actions.empty()) ++prompts;
    ASSERT_EQ(op.prompts.size(), prompts);
    if (!c.calls[i].actions.empty()) {
      EXPECT_EQ(op.prompts.back(),
                std::string("Please attach a ") + GetSpeedTypeName(c.type) + " device to next port.");
    }
    EXPECT_EQ(port, c.calls[i].port);
    EXPECT_EQ(last, c.calls[i].port);
    EXPECT_EQ(flags, c.calls[i].flags);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NextPortWalk,
    testing::Values(
        // One exposed USB 2 port: the first call is the last.
        WalkCase{"OnePortLeftEndsTheWalk", kSpeedTypeHigh, false, {}, {{{"attach 0:1 hs"}, 1, 0}}},
        WalkCase{"SuperSpeedOnePort", kSpeedTypeSuper, false, {}, {{{"attach 0:3 ss"}, 3, 0}}},
        // Two: the first call leaves the flags asking for the next port.
        WalkCase{"TwoPortsBothVisited",
                 kSpeedTypeHigh,
                 true,
                 {},
                 {{{"attach 0:1 hs"}, 1, kCursorNextOfSeries}, {{"detach 0:1", "attach 0:2 hs"}, 2, 0}}},
        // A device put back into a port already tested: the walk goes on.
        WalkCase{"TestedPortAgainKeepsTheWalk",
                 kSpeedTypeUsb2,
                 true,
                 {},
                 {{{"attach 0:2 hs"}, 2, kCursorNextOfSeries},
                  {{"detach 0:2", "attach 0:2 hs"}, 2, kCursorNextOfSeries},
                  {{"detach 0:2", "attach 0:1 hs"}, 1, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A new walk of the same kind starts with every port to test again.
TEST_F(Checks, NextPortNewWalkStartsAfresh) {
  Start({}, {{{"attach 0:1 hs"}}, {{"detach 0:1", "attach 0:2 hs"}}, {{"detach 0:2", "attach 0:1 hs"}}}, "",
        true);
  uint8_t flags = kCursorFirstOfSeries;
  uint32_t last = 0;
  NEXT_PORT_CURSOR cursor{kSpeedTypeHigh, flags, last};
  ConnectCheckNextPort(cursor, nullptr, "a");
  ConnectCheckNextPort(cursor, nullptr, "a");
  EXPECT_EQ(flags, 0u);
  flags = kCursorFirstOfSeries;
  ConnectCheckNextPort(cursor, nullptr, "a");
  EXPECT_EQ(op.prompts.size(), 3u);
  EXPECT_EQ(last, 1u);
  EXPECT_EQ(flags, kCursorNextOfSeries) << "port 2 is to test again";
}

// A SuperMUTT cannot run at SuperSpeedPlus: the operator is asked for a
// device of that speed, with the text for index 4.
TEST_F(Checks, SuperMuttAskedForSuperSpeedPlusBringsThePrompt) {
  Start({{1, "fs-mutt"}}, {{{}, true}});
  ATTACHED_DEVICE device = AttachedDeviceFor(*GetPortRegs(GetPortRegsMap(*state), 1, false));
  AttachedDeviceEnumerate(device);
  EXPECT_EQ(device.kind, kDeviceKindSuperMutt);
  EXPECT_EQ(Thrown([&] { AttachedDeviceSetSpeed(device, kSpeedIndexSuperPlus); }), kLevelAbort);
  EXPECT_EQ(op.prompts, std::vector<std::string>{"Detach all devices and attach SSPlus speed device"});
  AttachedDeviceRelease(device);
  EXPECT_EQ(device.slotId, 0u);
}

// The operator answers each prompt for a SuperSpeedPlus device with the
// MUTT again, which cannot run at that speed: three attempts, each with its
// prompt, then the MUTT is handed back at its own speed for the caller to
// judge.
TEST_F(Checks, ADeviceThatNeverReachesTheSpeedIsAskedForThreeTimes) {
  const OperatorStep replug{{"detach 0:1", "attach 0:1 fs-mutt"}};
  Start({{1, "fs-mutt"}}, {replug, replug, replug});
  ATTACHED_DEVICE device = AttachedDeviceFor(*GetPortRegs(GetPortRegsMap(*state), 1, false));
  AttachedDeviceGuard guard(device);
  AttachedDeviceEnumerate(device);
  CXHCIPortRegs* port = nullptr;
  EXPECT_EQ(Thrown([&] { port = AttachedDeviceSetSpeed(device, kSpeedIndexSuperPlus); }), 0u);
  EXPECT_EQ(op.prompts, std::vector<std::string>(3, "Detach all devices and attach SSPlus speed device"));
  EXPECT_EQ(port, GetPortRegs(GetPortRegsMap(*state), 1, false));
  EXPECT_EQ(device.speedId, kSpeedFull) << "not the speed asked for";
  EXPECT_EQ(device.kind, kDeviceKindSuperMutt);
  EXPECT_FALSE(Logged("Changing SuperMUTT-compatible"));
}

// The MUTT comes back on the USB 3 half while another device is plugged into
// a port of a lower number: the wait takes the port its event names, not the
// first port with a connect change.
TEST_F(Checks, TheReconnectWaitTakesThePortOfTheEvent) {
  Start({}, {}, "", true);
  PORT_REGS_MAP& map = GetPortRegsMap(*state);
  ASSERT_EQ(bench->Attach(0, 3, "ss"), std::nullopt);
  ASSERT_EQ(bench->Attach(0, 2, "hs"), std::nullopt);
  ATTACHED_DEVICE device = AttachedDeviceFor(*map.ports.at(1));
  AttachedDeviceGuard guard(device);
  EXPECT_EQ(Thrown([&] { AttachedDeviceWaitForReconnect(device, kSpeedIndexSuper); }), 0u);
  EXPECT_EQ(device.port, map.ports.at(3).get());
  EXPECT_EQ(device.speedId, kSpeedSuper);
  EXPECT_NE(device.slotId, 0u);
}

// The speed switch's vendor requests go to the device (bmRequestType 0x40),
// as the firmware defines them: the MUTT takes them and comes back at the
// speed asked.
TEST_F(Checks, TheSpeedSwitchRequestsGoToTheDevice) {
  Start({{1, "fs-mutt"}}, {});
  ATTACHED_DEVICE device = AttachedDeviceFor(*GetPortRegs(GetPortRegsMap(*state), 1, false));
  AttachedDeviceGuard guard(device);
  AttachedDeviceEnumerate(device);
  EXPECT_EQ(Thrown([&] { AttachedDeviceSetSpeed(device, kSpeedIndexHigh); }), 0u);
  EXPECT_FALSE(Logged("VENSetSpeed request failed."));
  EXPECT_EQ(device.speedId, kSpeedHigh);
  EXPECT_EQ(std::dynamic_pointer_cast<rigsim::ComplianceDevice>(bench->Device("fs-mutt"))->Reattaches(), 1u);
}

// The operator swaps devices at the speed request, the plug landing after
// the wait read the pull's change and before it cleared it: the pull's CSC
// is still set, so the plug raises no event of its own, and the wait must
// read the connection after its clear. (Read before it, the plug was wiped
// out unseen and the prompt, which has no time-out, waited for ever: here
// the run is stopped after a while instead.)
TEST_F(Checks, APlugBetweenThePullsReadAndItsClearIsTaken) {
  StartWithASwapOnPort1(2, "the plug, after the first read");
  ATTACHED_DEVICE device = AttachedDeviceFor(*GetPortRegs(GetPortRegsMap(*state), 1, false));
  AttachedDeviceEnumerate(device);
  ASSERT_EQ(device.kind, kDeviceKindOther);
  // An operator who sees nothing happen for a minute (of logical time)
  // stops the run: a lost plug ends the wait aborted instead of never.
  kx::platform::Event answered(kx::platform::ResetMode::Manual);
  kx::platform::Thread patience("operator's patience", [&answered] {
    constexpr uint32_t kPatienceMs = 60000;
    if (!answered.Wait(kPatienceMs)) CUIUpdate::GetUIUpdate()->AbortFunction(true);
  });
  EXPECT_EQ(Thrown([&] { AttachedDeviceSetSpeed(device, kSpeedIndexFull); }), 0u) << "the plug was taken";
  answered.Set();
  patience.Join();
  EXPECT_EQ(device.speedId, kSpeedFull);
  EXPECT_EQ(op.prompts, std::vector<std::string>{"Detach all devices and attach a MUTT or Full speed device"});
  iface->beforeRead = nullptr;
  AttachedDeviceRelease(device);
}

TEST_F(Checks, AMuttAtTheWantedSpeedGetsNoRequest) {
  Start({{1, "mutt"}}, {});
  ATTACHED_DEVICE device = AttachedDeviceFor(*GetPortRegs(GetPortRegsMap(*state), 1, false));
  AttachedDeviceEnumerate(device);
  EXPECT_EQ(AttachedDeviceSetSpeed(device, kSpeedIndexHigh), device.port);
  EXPECT_EQ(std::dynamic_pointer_cast<rigsim::ComplianceDevice>(bench->Device("mutt"))->Reattaches(), 0u);
  EXPECT_FALSE(Logged("Changing SuperMUTT-compatible"));
  AttachedDeviceRelease(device);
}

struct KindCase {
  const char* device;
  uint32_t kind;
  std::vector<uint32_t> supported;  // speed indexes 0 to 4
};

const KindCase kKinds[] = {
    {"mutt", kDeviceKindSuperMutt, {1, 2, 3}},
    {"supermutt", kDeviceKindSwitchable, {1, 2, 3, 4}},
    {"hs", kDeviceKindOther, {}},
    // Only both IDs together tell the device that switches its speed.
    {"fs-vendor-only", kDeviceKindOther, {}},
    {"fs-product-only", kDeviceKindOther, {}},
};

class Kinds : public Checks, public ::testing::WithParamInterface<KindCase> {};

TEST_P(Kinds, AreToldByTheirIdentity) {
  Start({{1, GetParam().device}}, {});
  ATTACHED_DEVICE device = AttachedDeviceFor(*GetPortRegs(GetPortRegsMap(*state), 1, false));
  AttachedDeviceEnumerate(device);
  EXPECT_EQ(device.kind, GetParam().kind);
  EXPECT_EQ(device.enumerated, 1u);
  std::vector<uint32_t> supported;
  for (uint32_t index = 0; index <= 5; ++index)
    if (AttachedDeviceSupportsSpeed(device, index)) supported.push_back(index);
  EXPECT_EQ(supported, GetParam().supported);
  AttachedDeviceRelease(device);
}

INSTANTIATE_TEST_SUITE_P(Table, Kinds, ::testing::ValuesIn(kKinds), [](const auto& info) {
  std::string name = info.param.device;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

// ---- AttachCheck and DetachCheck ----

TEST_F(Checks, AttachPassesOverPortsWithoutAConnector) {
  Start({}, {{{"attach 0:2 hs", "attach 0:1 fs"}}});
  AttachCheck("Attach it.", 0);
  PORT_REGS_MAP& map = GetPortRegsMap(*state);
  EXPECT_TRUE(map.ports.at(2)->IsConnectChanged()) << "the port without a connector is left alone";
  EXPECT_FALSE(map.ports.at(1)->IsConnectChanged());
  EXPECT_EQ(op.terminated, 1);
}

// The plug lands just after the attach wait cleared the pull's change: it
// sets CSC anew and posts an event of its own. The wait takes the device
// and that event with it, so no later wait (a command's) finds it as a
// stray.
TEST_F(Checks, APlugJustAfterTheClearLeavesNoEventBehind) {
  // Read 1 asks whether the port is removable, 2 takes the pull's change,
  // 3 is the clear's own; the plug comes before the connection is read.
  StartWithASwapOnPort1(4, "the plug, after the clear");
  EXPECT_EQ(Thrown([&] { AttachCheck("Attach it.", 1); }), 0u);
  iface->beforeRead = nullptr;
  EXPECT_GE(port1ReadsAfterPull, 4u);
  CXHCIEventTrb stray;
  HostWaitForEventType(*state, stray, 100, kTrbPortStatusChangeEvent);
  EXPECT_TRUE(stray.IsEmpty()) << "the plug's own event is left on the ring";
  EXPECT_FALSE(GetPortRegsMap(*state).ports.at(1)->IsConnectChanged());
}

TEST_F(Checks, AttachToATargetWaitsForThatPort) {
  Start({}, {{{"attach 0:1 fs", "attach 0:3 ss"}}});
  AttachCheck("Attach it.", 3);
  EXPECT_FALSE(GetPortRegsMap(*state).ports.at(3)->IsConnectChanged());
}

TEST_F(Checks, AttachOnAHubPortIsSeenByPolling) {
  Start({{2, "hs-hub"}}, {{{"attach 0:2/2 fs"}}});
  AttachCheck("Attach it.", 0);
  EXPECT_FALSE(GetPortRegsMap(*state).ports.at((1u << 16) | 2)->IsConnectChanged());
}

TEST_F(Checks, DetachFromAHubPortIsSeenByPolling) {
  Start({{2, "hs-hub"}}, {{{"detach 0:2/1"}}});
  DetachCheck("Detach it.", 0);
  EXPECT_FALSE(GetPortRegsMap(*state).ports.at((1u << 16) | 1)->IsConnected());
}

TEST_F(Checks, RequireOneHubAsksForOne) {
  Start({}, {{{"attach 0:1 hs-hub"}}});
  EXPECT_EQ(RequireOneHsHub(), 1u);
  EXPECT_EQ(op.prompts, std::vector<std::string>{"Connect 1 HS hub"});
}

TEST_F(Checks, RequireNoDeviceStopsTheController) {
  Start({{1, "hs"}}, {{{"detach 0:1"}}});
  RequireNoDeviceAttached(true);
  EXPECT_NE(CXHCITestSuite::ReadRegister32(kOperationalSpace, 0x04) & 1u, 0u) << "halted";
  EXPECT_EQ(state->structures.commandRing, nullptr);
  EXPECT_EQ(state->structures.portMap, nullptr);
}

TEST_F(Checks, ADeviceOnAPortWithoutAConnector) {
  Start({{2, "hs"}}, {});
  EXPECT_TRUE(HasDeviceOnNonRemovableRootPort());
  suite->UserInputSlot() = nullptr;  // the suite would release the operator with itself
  suite->BindLoggerAndInput();
  StartBench(FourPortBench({{1, "hs"}}));
  Initialize();
  EXPECT_FALSE(HasDeviceOnNonRemovableRootPort());
}

TEST_F(Checks, MultipleConnectAsksToRemoveExtraDevices) {
  Start({{2, "hs-hub"}}, {{{"detach 0:2/3"}}});
  uint32_t key = 0;
  MultipleConnectCheck(kSpeedTypeNotLow, 1, &key, "a");
  EXPECT_EQ(op.prompts, std::vector<std::string>{"This portion of the test requires 1 attached device(s) downstream "
                                                 "of the hub.  Please remove extra devices."});
  EXPECT_EQ(key, (1u << 16) | 1);
}

TEST_F(Checks, MultipleConnectAsksForEachLowSpeedDevice) {
  Start({{2, "hs-hub"}}, {{{"detach 0:2/3", "attach 0:2/3 fs"}}});
  uint32_t keys[2] = {};
  MultipleConnectCheck(kSpeedTypeNotLow, 2, keys, "a");
  EXPECT_EQ(op.prompts, std::vector<std::string>{"Please attach 2 a USB (not Low Speed) devices or MUTTs."});
}

// The operator pulls the device and presses Abort at once: a root port's
// detach event ends the wait before the Abort is looked at; a hub port's
// detach, seen by polling, counts only after it.
struct DetachAndAbortCase {
  const char* name;
  std::map<int, std::string> devices;
  const char* pull;
  TEST_STATUS thrown;
};

class DetachAndAbort : public Checks, public ::testing::WithParamInterface<DetachAndAbortCase> {};

TEST_P(DetachAndAbort, EndAsTheirPortIsWatched) {
  const DetachAndAbortCase& c = GetParam();
  Start(c.devices, {{{c.pull}, true}});
  GetPortRegsMap(*state);
  EXPECT_EQ(Thrown([&] { DetachCheck("Detach it.", 0); }), c.thrown);
  EXPECT_EQ(Logged("Detach Aborted!"), c.thrown == kLevelAbort);
  EXPECT_EQ(op.terminated, 1) << "the prompt is closed";
}

INSTANTIATE_TEST_SUITE_P(
    Table, DetachAndAbort,
    ::testing::Values(DetachAndAbortCase{"RootPort", {{1, "hs"}}, "detach 0:1", 0u},
                      DetachAndAbortCase{"HubPort", {{2, "hs-hub"}}, "detach 0:2/1", kLevelAbort}),
    [](const auto& info) { return std::string(info.param.name); });

// TD 2.17's "Begin trace" box cannot be shown: what the prompt call gives
// back is not looked at, the transfers run and the question decides (No:
// passed).
TEST_F(Checks, TheEobTestGoesOnWhenItsTraceBoxCannotBeShown) {
  Start({{3, "ss-mutt"}}, {});
  state.reset();  // the runner makes its own
  suite->hostState = nullptr;
  op.refusedInfo = "Begin trace";
  const TEST_STATUS status = TD_2_17_EOBTest(suite.get(), kSpeedTypeSuper);
  EXPECT_EQ(status & 0xC0000000u, 0u) << log->All();
  EXPECT_FALSE(Logged("CTUUserInput::DisplayInfoToUser failed."));
  ASSERT_FALSE(op.prompts.empty());
  EXPECT_NE(op.prompts.back().find("Did the xHC send an ACK packet after receiving DP with EOB flag?"),
            std::string::npos)
      << op.prompts.back();
}

// The operator pulls the device of another port, then gives up.
TEST_F(Checks, DetachOfAnotherPortDoesNotEndATargetedDetach) {
  Start({{1, "hs"}, {3, "ss"}}, {{{"detach 0:3"}, true}});
  GetPortRegsMap(*state);
  EXPECT_EQ(Thrown([&] { DetachCheck("Detach it.", 1); }), kLevelAbort);
  EXPECT_TRUE(GetPortRegsMap(*state).ports.at(1)->IsConnected());
  EXPECT_EQ(op.terminated, 1);
}

TEST_F(Checks, MultipleConnectWithoutAnArrayOnlyLogs) {
  Start({}, {});
  MultipleConnectCheck(kSpeedTypeAny, 2, nullptr, nullptr);
  EXPECT_TRUE(HasLine("Internal error:  MultipleConnectCheck called with NULL pTargetPort\n", kLevelError));
}

TEST_F(Checks, MultipleConnectReportsTheHubPortsInOrder) {
  Start({{2, "hs-hub"}}, {{{"attach 0:2/4 hs"}}});
  uint32_t keys[3] = {};
  MultipleConnectCheck(kSpeedTypeAny, 3, keys, nullptr);
  EXPECT_EQ(op.prompts, std::vector<std::string>{"Please attach 3 USB devices or MUTTs."});
  EXPECT_EQ(keys[0], (1u << 16) | 1);
  EXPECT_EQ(keys[1], (1u << 16) | 3);
  EXPECT_EQ(keys[2], (1u << 16) | 4);
}

// ---- compliance-device bring-up ----

struct BringUpCase {
  const char* name;
  const char* device;
  size_t commands;  // Enable Slot, Address Device (BSR 1), [Evaluate Context], [Address Device (BSR 0)]
  bool download;    // the firmware was downloaded: the device re-attached running it
};

const BringUpCase kBringUps[] = {
    {"PacketSize64", "fx", 4, true},
    {"PacketSize8", "fx8", 3, true},
    {"SuperMuttAtFullSpeed", "fs-mutt", 2, false},
};

class BringUps : public Checks, public ::testing::WithParamInterface<BringUpCase> {};

TEST_P(BringUps, LeaveTheControllerHaltedAndTheStateEmpty) {
  const BringUpCase& c = GetParam();
  constexpr const char* kKey = "Software\\Korrin\\TestServices";
  constexpr const char* kValue = "FsLsComplianceDeviceFirmware";
  TS_SetRegistryString(HKEY_LOCAL_MACHINE, kKey, kValue, (kxtest::BinDir() / "firmware").string());
  struct Forget {
    ~Forget() { TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kKey, kValue); }
  } forget;
  Start({{1, c.device}}, {});
  iface->writes.clear();
  ASSERT_EQ(Thrown([&] { EXPECT_EQ(EnumerateFsComplianceDevice(), 0u); }), 0u);
  size_t commands = 0;
  for (const RegisterWrite& w : iface->writes) commands += w.space == kDoorbellSpace && w.offset == 0;
  EXPECT_EQ(commands, c.commands);
  auto device = std::dynamic_pointer_cast<rigsim::ComplianceDevice>(bench->Device(c.device));
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->NowRunning(), rigsim::ComplianceDevice::Running::TestFirmware);
  EXPECT_EQ(device->Reattaches(), c.download ? 1u : 0u);
  EXPECT_NE(CXHCITestSuite::ReadRegister32(kOperationalSpace, 0x04) & 1u, 0u) << "halted";
  EXPECT_EQ(state->structures.commandRing, nullptr);
  EXPECT_EQ(state->structures.dcbaa, nullptr);
  EXPECT_EQ(state->structures.portMap, nullptr);
  EXPECT_EQ(GetInterrupter(*state, 0).eventRing, nullptr);
  EXPECT_TRUE(op.prompts.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, BringUps, ::testing::ValuesIn(kBringUps),
                         [](const auto& info) { return std::string(info.param.name); });

// A full-speed device that shares only the vendor ID, or only the product
// ID, of the device that switches its speed is not taken for it: it gets its
// address (Enable Slot, Address Device with BSR 1, Evaluate Context for its
// 64-byte control packets, Address Device) and its configuration.
class NotSuperMuttBringUps : public Checks, public ::testing::WithParamInterface<const char*> {};

TEST_P(NotSuperMuttBringUps, AddressAndConfigureTheDevice) {
  Start({{1, GetParam()}}, {});
  iface->writes.clear();
  ASSERT_EQ(Thrown([&] { EXPECT_EQ(EnumerateFsComplianceDevice(), 0u); }), 0u);
  size_t commands = 0;
  for (const RegisterWrite& w : iface->writes) commands += w.space == kDoorbellSpace && w.offset == 0;
  EXPECT_EQ(commands, 4u);
  EXPECT_EQ(bench->Device(GetParam())->State(), rigsim::DeviceState::Configured);
  EXPECT_TRUE(op.prompts.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, NotSuperMuttBringUps, ::testing::Values("fs-vendor-only", "fs-product-only"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// A refused step ends the bring-up failed with its own line.
struct BringUpFailureCase {
  const char* name;
  const char* device;
  const char* xhci;
  const char* line;
  size_t descriptorReads;  // GET_DESCRIPTOR requests that reached the device
};

const BringUpFailureCase kBringUpFailures[] = {
    {"BlockSetAddressRefused", "fx", "\"faults\": [ \"addressDeviceBsrRefused\" ]",
     "Address Device (BSR=1) Command failed for FS Compliance Device or SuperMUTT at FS.\n", 0},
    {"SetAddressRefused", "fx", "\"faults\": [ \"addressDeviceTransactionError\" ]",
     "Address Device (BSR=0) Command failed for FS Compliance Device.\n", 3},
    // The refused read's stage never ends with its Event Data event.
    {"DescriptorRefused", "fs-refusing", "", "Control Transfer (Data Stage) timeout.\n", 1},
};

class BringUpFailures : public Checks, public ::testing::WithParamInterface<BringUpFailureCase> {};

TEST_P(BringUpFailures, EndWithTheirLine) {
  const BringUpFailureCase& c = GetParam();
  Start({{1, c.device}}, {}, c.xhci);
  EXPECT_EQ(Thrown([&] { EnumerateFsComplianceDevice(); }), kLevelFail);
  EXPECT_TRUE(HasLine(c.line, kLevelFail)) << c.line;
  size_t descriptorReads = 0;
  for (const rigsim::PortAction& a : bench->PortActions().Entries())
    descriptorReads += a.kind == rigsim::PortActionKind::Request && a.request == 6 && a.port.rootPort == 1;
  EXPECT_EQ(descriptorReads, c.descriptorReads) << "nothing is asked after a refused step";
}

INSTANTIATE_TEST_SUITE_P(Table, BringUpFailures, ::testing::ValuesIn(kBringUpFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The devices below a hub found by the hub-port scan: a USB 2 hub's ports
// are reset to enable them; a SuperSpeed hub's ports are taken as they are
// (no reset, even where the link did not train), and a SuperSpeed device
// asked for at SuperSpeed is not enumerated to switch it.
struct HubScanCase {
  const char* name;
  int rootPort;
  const char* hub;
  SPEED_TYPE type;
  uint32_t count;
  size_t resets;           // SET_FEATURE(PORT_RESET) to the hub's ports
  size_t descriptorReads;  // GET_DESCRIPTOR to the devices below
  bool enabled;            // the first device's port afterwards
};

const HubScanCase kHubScans[] = {
    {"Usb2HubPortsAreReset", 2, "hs-hub", kSpeedTypeAny, 2, 2, 0, true},
    {"InactiveLinkBelowASuperSpeedHub", 4, "ss-hub-inactive", kSpeedTypeAny, 1, 0, 0, false},
    {"SuperSpeedDeviceAtSuperSpeed", 4, "ss-hub", kSpeedTypeSuper, 1, 0, 0, true},
    {"FullAndLowSpeedDevicesForUsb2", 2, "hs-hub", kSpeedTypeUsb2, 2, 2, 0, true},
};

class HubScans : public Checks, public ::testing::WithParamInterface<HubScanCase> {};

TEST_P(HubScans, TakeTheDevicesBelowTheHub) {
  const HubScanCase& c = GetParam();
  Start({{c.rootPort, c.hub}}, {});
  uint32_t keys[2] = {};
  EXPECT_EQ(Thrown([&] { MultipleConnectCheck(c.type, c.count, keys, nullptr); }), 0u);
  PORT_REGS_MAP& map = GetPortRegsMap(*state);
  const EXTERNAL_HUB& hub = *map.hubs.at(0);
  EXPECT_EQ(keys[0], (uint32_t{hub.slotId} << 16) | 1);
  EXPECT_EQ(GetPortRegs(map, keys[0], false)->IsEnabled(), c.enabled);
  size_t resets = 0;
  size_t reads = 0;
  for (const rigsim::PortAction& a : bench->PortActions().Entries()) {
    if (a.kind != rigsim::PortActionKind::Request || a.port.hubPorts.empty()) continue;
    resets += a.request == 3 && a.value == 4;
    reads += a.request == 6 && a.requestType == 0x80;
  }
  EXPECT_EQ(resets, c.resets);
  EXPECT_EQ(reads, c.descriptorReads);
  EXPECT_TRUE(op.prompts.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, HubScans, ::testing::ValuesIn(kHubScans),
                         [](const auto& info) { return std::string(info.param.name); });

// A SuperSpeed device below a hub asked for any USB 2.0 speed: an ordinary
// device cannot switch, so the operator is asked for another (and gives up).
TEST_F(Checks, MultipleConnectAsksForAUsb2DeviceInsteadOfASuperSpeedOne) {
  Start({{4, "ss-hub"}}, {{{}, true}});
  uint32_t keys[1] = {};
  EXPECT_EQ(Thrown([&] { MultipleConnectCheck(kSpeedTypeUsb2, 1, keys, nullptr); }), kLevelAbort);
  EXPECT_EQ(op.prompts, std::vector<std::string>{"Please attach 1 USB 2.0 device or MUTT."});
  EXPECT_TRUE(HasLine("Attach Aborted!\n", kLevelInfo));
}

// The bring-up asks for its device on rings of its own: one segment of 16
// TRBs for the commands and one for the events.
TEST_F(Checks, BringUpAsksForItsDeviceOnItsOwnRings) {
  Start({}, {{{"attach 0:1 fx"}}});
  uint32_t commandTrbs = 0;
  std::vector<uint32_t> eventSegments;
  op.plan[0].look = [&] {
    ASSERT_EQ(state->structures.commandRing->SegmentCount(), 1u);
    commandTrbs = state->structures.commandRing->Segment(0).trbCount;
    const CXHCIEventRing& events = *GetInterrupter(*state, 0).eventRing;
    for (uint32_t s = 0; s < events.SegmentCount(); ++s) eventSegments.push_back(events.Segment(s).trbCount);
  };
  EXPECT_EQ(Thrown([&] { EXPECT_EQ(EnumerateFsComplianceDevice(), 0u); }), 0u);
  EXPECT_EQ(op.prompts, (std::vector<std::string>{"Please attach a FULL Speed device."}));
  EXPECT_EQ(commandTrbs, 16u);
  EXPECT_EQ(eventSegments, (std::vector<uint32_t>{16}));
}

// ---- names and packet sizes ----

TEST_F(Checks, NamesAndPacketSizes) {
  Start({}, {});
  const std::pair<uint32_t, const char*> types[] = {{0, "No"}, {1, "FULL Speed"}, {2, "LOW Speed"},
                                                    {3, "HIGH Speed"}, {4, "SUPER Speed"}, {5, "USB 2.0"},
                                                    {7, "USB"}, {8, "USB (not Low Speed)"}, {9, "SUPER Speed Plus"}};
  for (const auto& [type, name] : types) EXPECT_STREQ(GetSpeedTypeName(type), name) << type;
  for (uint32_t type : {6u, 10u, 11u}) {
    EXPECT_EQ(Thrown([&] { GetSpeedTypeName(type); }), kLevelFail);
    EXPECT_TRUE(HasLine("Invalid port speed type " + std::to_string(type) + "\n", kLevelError));
  }
  const char* speeds[] = {"FULL Speed",        "LOW Speed",         "HIGH Speed",       "SuperSpeed Gen1x1",
                          "SuperSpeed Gen2x1", "SuperSpeed Gen1x2", "SuperSpeed Gen2x2"};
  for (uint32_t id = 1; id <= 7; ++id) EXPECT_STREQ(GetPortSpeedName(id), speeds[id - 1]);
  for (uint32_t id : {0u, 8u}) EXPECT_EQ(Thrown([&] { GetPortSpeedName(id); }), kLevelFail) << id;
  EXPECT_TRUE(HasLine("Invalid port speed 8\n", kLevelError));

  EXPECT_STREQ(GetOrdinalNumberString(1), "1st");
  EXPECT_STREQ(GetOrdinalNumberString(2), "2nd");
  EXPECT_STREQ(GetOrdinalNumberString(3), "3rd");
  EXPECT_STREQ(GetOrdinalNumberString(4), "4th");
  EXPECT_STREQ(GetOrdinalNumberString(20), "20th");
  for (uint32_t n : {0u, 21u}) EXPECT_EQ(Thrown([&] { GetOrdinalNumberString(n); }), kLevelFail) << n;
  EXPECT_EQ(CountLines("Internal error:  GetOrdinalNumberString\n"), 2u);

  // Port speed: control, bulk, interrupt; 0 where the speed has none.
  const std::array<uint32_t, 4> sizes[] = {{1, 8, 64, 64},   {2, 8, 0, 8},       {3, 64, 512, 512},
                                           {4, 512, 1024, 1024}, {5, 512, 1024, 1024}, {6, 0, 0, 0}};
  for (const auto& [speed, control, bulk, interrupt] : sizes) {
    if (control != 0) {
      EXPECT_EQ(GetControlMaxPacketSize(speed), control) << speed;
    } else {
      EXPECT_EQ(Thrown([&] { GetControlMaxPacketSize(speed); }), kLevelFail) << speed;
    }
    if (bulk != 0) {
      EXPECT_EQ(GetBulkMaxPacketSize(speed), bulk) << speed;
    } else {
      EXPECT_EQ(Thrown([&] { GetBulkMaxPacketSize(speed); }), kLevelFail) << speed;
    }
    if (interrupt != 0) {
      EXPECT_EQ(GetInterruptMaxPacketSize(speed), interrupt) << speed;
    } else {
      EXPECT_EQ(Thrown([&] { GetInterruptMaxPacketSize(speed); }), kLevelFail) << speed;
    }
  }
  EXPECT_TRUE(HasLine("Invalid port speed (6)\n", kLevelError));
  EXPECT_TRUE(HasLine("Invalid bulk port speed (2)\n", kLevelError));
  EXPECT_TRUE(HasLine("Invalid interrupt port speed (6)\n", kLevelError));

  const char* indexes[] = {"Low", "Full", "High", "Super", "SSPlus", "Invalid"};
  for (uint32_t i = 0; i < 6; ++i) EXPECT_STREQ(SpeedIndexName(i), indexes[i]);
  const std::pair<uint32_t, uint32_t> toIndex[] = {{1, 1}, {2, 0}, {3, 2}, {4, 3}, {5, 4}, {6, 0}, {0, 0}};
  for (const auto& [speed, index] : toIndex) EXPECT_EQ(SpeedIndexOfPortSpeed(speed), index) << speed;
}

// ---- hub masks ----

TEST_F(Checks, HubRecordsAreMatchedWithoutTheirSlot) {
  Start({}, {});
  EXTERNAL_HUB hub;
  hub.slotId = 3;
  hub.portCount = 8;
  hub.speed = 3;
  hub.bcdUSB = 0x0200;
  hub.rootPortNumber = 2;
  hub.hubDepth = 0;
  hub.idVendor = 0x7A5C;
  hub.idProduct = 0x4818;
  const HUB_MASK_RECORD record = HubMaskRecordOf(hub);
  hub.slotId = 9;
  EXPECT_TRUE(IsSameHub(record, hub));
  const std::function<void(EXTERNAL_HUB&)> changes[] = {
      [](EXTERNAL_HUB& h) { h.portCount = 4; },     [](EXTERNAL_HUB& h) { h.speed = 1; },
      [](EXTERNAL_HUB& h) { h.bcdUSB = 0x0300; },   [](EXTERNAL_HUB& h) { h.rootPortNumber = 1; },
      [](EXTERNAL_HUB& h) { h.hubDepth = 1; },      [](EXTERNAL_HUB& h) { h.idVendor = 1; },
      [](EXTERNAL_HUB& h) { h.idProduct = 1; }};
  for (size_t i = 0; i < std::size(changes); ++i) {
    EXTERNAL_HUB other = hub;
    changes[i](other);
    EXPECT_FALSE(IsSameHub(record, other)) << "field " << i;
  }
  EXPECT_EQ(PortMaskBit(1), 1u);
  EXPECT_EQ(PortMaskBit(32), 0x80000000u);
  EXPECT_EQ(PortMaskBit(33), 1u) << "port 33 wraps into bit 0";
}

TEST_F(Checks, HubStepKeepsEachHubOnceWithItsNonRemovablePort) {
  Start({{2, "hub8"}}, {});
  op.selection = {0};  // the operator names port 1
  EXPECT_EQ(XHCI_InitializeHubMasks(suite.get()) & 0xC0000000u, 0u);
  ASSERT_EQ(suite->hubMasks.size(), 1u);
  EXPECT_EQ(suite->hubMasks[0].nonRemovableMask, 0x81u) << "port 8 from the hub, port 1 from the operator";
  EXPECT_EQ(suite->hubMasks[0].portCount, 8u);
  ASSERT_EQ(op.lists.size(), 1u);
  EXPECT_EQ(op.prompts[0], "Select user inaccessible ports (ie. ports without connectors)\nfor USB 2.0 hub "
                           "VID=7a5cPID=4818");
  ASSERT_EQ(op.lists[0].size(), 8u);
  EXPECT_EQ(op.lists[0][7], "Port #8:  DeviceNonRemovable:1  DeviceAttached:no");
  EXPECT_EQ(op.lists[0][0], "Port #1:  DeviceNonRemovable:0  DeviceAttached:no");
  EXPECT_TRUE(HasLine("Using non-removable mask for USB 2.0 hub = 0x81.  Hub has 8 ports\n", kLevelInfo));
  EXPECT_EQ(XHCI_InitializeHubMasks(suite.get()) & 0xC0000000u, 0u);
  EXPECT_EQ(suite->hubMasks.size(), 1u) << "the same hub is not added again";
  EXPECT_EQ(XHCI_InitializeHubMasks(nullptr), 0x80000000u);
}

// The hub step brings the controller up on rings of its own: 8 event TRBs
// and 4 command TRBs, one segment each.
TEST_F(Checks, HubStepRunsOnItsOwnRings) {
  Start({{2, "hub8"}}, {});
  std::vector<uint32_t> eventSegments, commandSegments;
  op.onList = [&] {
    HOST_CONTROLLER_STATE& current = CurrentHostState();
    const CXHCIEventRing& events = *GetInterrupter(current, 0).eventRing;
    for (uint32_t s = 0; s < events.SegmentCount(); ++s) eventSegments.push_back(events.Segment(s).trbCount);
    const CXHCICommandRing& commands = *current.structures.commandRing;
    for (uint32_t s = 0; s < commands.SegmentCount(); ++s) commandSegments.push_back(commands.Segment(s).trbCount);
  };
  EXPECT_EQ(XHCI_InitializeHubMasks(suite.get()) & 0xC0000000u, 0u);
  EXPECT_EQ(eventSegments, std::vector<uint32_t>{8});
  EXPECT_EQ(commandSegments, std::vector<uint32_t>{4});
}

// The root-port question without a current suite has no controller to ask about.
TEST_F(Checks, RootPortQuestionWithoutASuiteFails) {
  Start({}, {});
  SetCurrentSuite(nullptr);
  const TEST_STATUS status = AskUserInaccessibleRootPorts(nullptr);
  SetCurrentSuite(suite.get());
  EXPECT_EQ(status, 0x80000000u);
  EXPECT_TRUE(op.lists.empty());
}

// The hub step's body run where the services have no current controller
// (the runner, which selects the current one first, fails before it): the
// body has no controller to bring up and asks nothing.
TEST_F(Checks, HubStepWithoutACurrentControllerFails) {
  Start({{2, "hub8"}}, {});
  CTSInterface* ts = suite->XhciServices()->GetTSInterface();
  CHostController* controller = ts->GetCurrentHostController();
  ts->SetCurrentHostController(nullptr);
  TEST_STATUS status = 0;
  const TEST_STATUS thrown = Thrown([&] { status = CollectHubNonRemovableMasks(nullptr); });
  ts->SetCurrentHostController(controller);
  EXPECT_EQ(thrown, 0u);
  EXPECT_EQ(status, 0x80000000u);
  EXPECT_TRUE(HasLine("Cannot find host controller object\n", kLevelError));
  EXPECT_TRUE(op.lists.empty());
  EXPECT_TRUE(suite->hubMasks.empty());
}

// A device plugged since the last look (a USB 2 port: its connect change
// alone): the question lists it attached and clears the change.
TEST_F(Checks, RootPortQuestionClearsThePortsChanges) {
  Start({}, {});
  ASSERT_EQ(bench->Attach(0, 1, "hs"), std::nullopt);
  kx::platform::SleepMs(10);
  const auto portsc1 = [] { return CXHCITestSuite::ReadRegister32(kOperationalSpace, 0x400); };
  ASSERT_EQ(portsc1() & 0x00FE0000u, portsc_bits::kCsc);
  uint32_t mask = 7;
  AskUserInaccessibleRootPorts(&mask);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(portsc1() & 0x00FE0000u, 0u);
  ASSERT_EQ(op.lists.size(), 1u);
  EXPECT_EQ(op.lists[0].at(0), "Port #1:  DeviceNonRemovable:0  DeviceAttached:yes");
}

TEST_F(Checks, HubMaskMarksTheHubsPortsInALaterTest) {
  Start({{2, "hub8"}}, {});
  op.selection = {2};
  XHCI_InitializeHubMasks(suite.get());
  // A later test: a host state of its own on the halted controller.
  state = std::make_unique<HOST_CONTROLLER_STATE>();
  ReadHostStateFlags(*state);
  suite->hostState = state.get();
  Initialize();
  PORT_REGS_MAP& map = GetPortRegsMap(*state);
  ASSERT_EQ(map.hubs.size(), 1u);
  const uint32_t hub = uint32_t{map.hubs[0]->slotId} << 16;
  EXPECT_FALSE(map.ports.at(hub | 3)->IsRemovable());
  EXPECT_FALSE(map.ports.at(hub | 8)->IsRemovable());
  EXPECT_TRUE(map.ports.at(hub | 1)->IsRemovable());
}

TEST_F(Checks, MultipleConnectForNoDeviceReturnsWithoutAPrompt) {
  Start({{2, "hs-hub-out"}}, {});
  uint32_t keys[1] = {};
  MultipleConnectCheck(kSpeedTypeNone, 1, keys, nullptr);
  EXPECT_TRUE(op.prompts.empty());
}

// Only the low-speed device below the hub is enumerated to be asked for high
// speed (the operator gives up at the replacement prompt): the high-speed one
// is left alone, no descriptor of it is read.
TEST_F(Checks, MultipleConnectForHighSpeedTouchesOnlyTheOtherDevice) {
  Start({{2, "hs-hub"}}, {{{}, true}});
  GetPortRegsMap(*state);
  bench->PortActions().Clear();
  uint32_t keys[2] = {};
  EXPECT_EQ(Thrown([&] { MultipleConnectCheck(kSpeedTypeHigh, 2, keys, nullptr); }), kLevelAbort);
  EXPECT_EQ(op.prompts, std::vector<std::string>{"Detach all devices and attach a MUTT or High speed device"});
  size_t toHighSpeedDevice = 0, toLowSpeedDevice = 0;
  for (const rigsim::PortAction& a : bench->PortActions().Entries()) {
    if (a.kind != rigsim::PortActionKind::Request || a.request != 6 || a.port.hubPorts.size() != 1) continue;
    toHighSpeedDevice += a.port.hubPorts[0] == 1;
    toLowSpeedDevice += a.port.hubPorts[0] == 3;
  }
  EXPECT_EQ(toHighSpeedDevice, 0u);
  EXPECT_GT(toLowSpeedDevice, 0u);
}

// Every slot taken: the device cannot be given one.
TEST_F(Checks, EnableSlotRefusedFailsTheEnumeration) {
  Start({{1, "hs"}}, {});
  for (uint32_t i = 0; i < 32; ++i) {
    CXHCIEventTrb event;
    HostEnableSlot(*state, event);
  }
  ATTACHED_DEVICE device = AttachedDeviceFor(*GetPortRegs(GetPortRegsMap(*state), 1, false));
  EXPECT_EQ(Thrown([&] { AttachedDeviceEnumerate(device); }), kLevelFail);
  EXPECT_TRUE(HasLine("Enable Slot Command failed.\n", kLevelFail));
}

// The other port's event comes first: the wait goes on to the target's.
TEST_F(Checks, DetachOfTheTargetAfterAnotherPortEndsTheWait) {
  Start({{1, "hs"}, {3, "ss"}}, {{{"detach 0:3", "detach 0:1"}}});
  GetPortRegsMap(*state);
  EXPECT_EQ(Thrown([&] { DetachCheck("Detach it.", 1); }), 0u);
  EXPECT_FALSE(GetPortRegsMap(*state).ports.at(1)->IsConnected());
}

// The run is stopped while a prompt is up (the operator presses neither
// Abort nor anything on the bench): each wait ends with abort.
struct StoppedRunCase {
  const char* name;
  std::function<void()> check;
};

class StoppedRun : public Checks, public ::testing::WithParamInterface<StoppedRunCase> {
 protected:
  void TearDown() override {
    CUIUpdate::GetUIUpdate()->AbortFunction(false);
    Checks::TearDown();
  }
};

TEST_P(StoppedRun, EndsTheWaitWithAbort) {
  Start({{1, "hs"}}, {OperatorStep{{}, false, false, true}});
  GetPortRegsMap(*state);
  EXPECT_EQ(Thrown(GetParam().check), kLevelAbort);
  EXPECT_EQ(op.prompts.size(), 1u);
  EXPECT_EQ(op.terminated, 1) << "the prompt is closed";
}

// The run is stopped before the ports are scanned: the scan finds the
// device but the check ends with abort instead of taking it.
TEST_F(StoppedRun, ScanOfAStoppedRunEndsWithAbort) {
  Start({{1, "hs"}}, {});
  CUIUpdate::GetUIUpdate()->AbortFunction(true);
  uint32_t port = 99;
  EXPECT_EQ(Thrown([&] { ConnectCheck(kSpeedTypeAny, false, &port, 0, nullptr); }), kLevelAbort);
  EXPECT_EQ(port, 99u);
  EXPECT_TRUE(op.prompts.empty());
}

// The run is stopped before a speed request: it ends with abort before its
// prompt is shown.
TEST_F(StoppedRun, ASpeedRequestOfAStoppedRunShowsNoPrompt) {
  Start({{1, "hs"}}, {});
  ATTACHED_DEVICE device = AttachedDeviceFor(*GetPortRegs(GetPortRegsMap(*state), 1, false));
  CUIUpdate::GetUIUpdate()->AbortFunction(true);
  EXPECT_EQ(Thrown([&] { AttachedDeviceAskForSpeed(device, kSpeedIndexFull); }), kLevelAbort);
  EXPECT_TRUE(op.prompts.empty());
}

// Asked for a full-speed device, the operator plugs a high-speed one and
// stops the run: the device is passed over before the wait ends.
TEST_F(StoppedRun, AWrongSpeedAtTheReplacementPromptIsPassedOver) {
  Start({{1, "hs"}}, {OperatorStep{{"detach 0:1", "attach 0:1 below-hs"}, false, false, true}});
  EXPECT_EQ(Thrown([&] { ConnectCheck(kSpeedTypeFull, false, nullptr, 0, nullptr); }), kLevelAbort);
  EXPECT_EQ(op.prompts, (std::vector<std::string>{"Detach all devices and attach a MUTT or Full speed device"}));
  EXPECT_TRUE(HasLine("Incorrect device speed attached.", kLevelInfo));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoppedRun,
    ::testing::Values(StoppedRunCase{"Attach", [] { AttachCheck("Attach it.", 0); }},
                      StoppedRunCase{"Detach", [] { DetachCheck("Detach it.", 0); }},
                      StoppedRunCase{"Replacement",
                                     [] {
                                       ATTACHED_DEVICE device =
                                           AttachedDeviceFor(*GetPortRegs(GetPortRegsMap(CurrentHostState()), 1, false));
                                       AttachedDeviceGuard guard(device);
                                       AttachedDeviceAskForSpeed(device, kSpeedIndexFull);
                                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// A controller that takes longer than a second to halt (and to start: it
// is started and given the time first): the bring-up's first step fails.
TEST_F(Checks, BringUpOnAControllerThatDoesNotHaltFails) {
  StartBench(FourPortBench({{3, "ss"}}, "\"haltLatencyUs\": 2000000", "", true));
  CXHCITestSuite::WriteRegister32(kOperationalSpace, 0x00, 0x1);  // R/S
  kx::platform::SleepMs(2500);
  ASSERT_EQ(CXHCITestSuite::ReadRegister32(kOperationalSpace, 0x04) & 1u, 0u) << "running";
  EXPECT_EQ(Thrown([&] { EnumerateFsComplianceDevice(); }), kLevelFail);
  EXPECT_TRUE(HasLine("StopHC timeout.\n", kLevelError));
}

// The same controller brought up by hand, then asked to stop after its check for no device.
TEST_F(Checks, NoDeviceOnAControllerThatDoesNotHaltFails) {
  StartBench(FourPortBench({}, "\"haltLatencyUs\": 2000000", "", true));
  HostSetUpPrimaryEventRing(*state, {256}, true);
  CreateCommandRing(*state, {4});
  HostConfigureSlots(*state, GetMaxDeviceSlots(), state->scratchpadCount);
  CXHCITestSuite::WriteRegister32(kOperationalSpace, 0x00, 0x5);  // R/S, INTE
  kx::platform::SleepMs(2500);
  EXPECT_EQ(Thrown([&] { RequireNoDeviceAttached(true); }), kLevelFail);
  EXPECT_TRUE(HasLine("StopHC timeout.\n", kLevelError));
}

// A SuperSpeedPlus device on a root port is taken as it is: the scan resets
// no SuperSpeed port.
TEST_F(Checks, ASuperSpeedPlusDeviceIsNotResetByTheScan) {
  std::string text = FourPortBench({{3, "ssp"}}, "", "", true);
  const std::string port3 = "\"protocol\": \"usb3\", \"device\": \"ssp\"";
  ASSERT_NE(text.find(port3), std::string::npos);
  text.insert(text.find(port3) + port3.size(), ", \"maxSpeed\": \"SSP\"");
  StartOn(text, {});
  ASSERT_EQ(GetPortRegs(GetPortRegsMap(*state), 3, false)->GetPortSpeed(), 5u);
  const size_t before = PortscWrites(3, portsc_bits::kWpr) + PortscWrites(3, portsc_bits::kPr);
  uint32_t port = 0;
  EXPECT_EQ(Thrown([&] { EXPECT_EQ(ConnectCheck(kSpeedTypeSuperPlus, false, &port, 0, nullptr), 1u); }), 0u);
  EXPECT_EQ(port, 3u);
  EXPECT_TRUE(HasLine("Device attached to root port is SuperSpeed Plus\n", kLevelInfo));
  EXPECT_EQ(PortscWrites(3, portsc_bits::kWpr) + PortscWrites(3, portsc_bits::kPr), before);
}

// The next-port check serves the types of one device of a speed; another
// fails once its check has run (here: the device asked away first), the
// forget-the-last-port bit taken as ever.
TEST_F(Checks, NextPortOfNoDeviceFailsAfterItsCheck) {
  Start({{1, "hs"}}, {kBenchOperator});
  uint8_t flags = 0x04;
  uint32_t last = 7;
  NEXT_PORT_CURSOR cursor{kSpeedTypeNone, flags, last};
  EXPECT_EQ(Thrown([&] { ConnectCheckNextPort(cursor, nullptr, "a"); }), kLevelFail);
  EXPECT_EQ(op.prompts, std::vector<std::string>{"Please remove all attached devices."});
  EXPECT_EQ(flags, 0x00);
  EXPECT_EQ(last, 0u);
}

TEST_F(Checks, NextPortWithoutTheSeriesFlagDoesNotAsk) {
  Start({{1, "hs"}}, {});
  uint8_t flags = 0;
  uint32_t last = 0;
  NEXT_PORT_CURSOR cursor{kSpeedTypeHigh, flags, last};
  EXPECT_EQ(ConnectCheckNextPort(cursor, nullptr, "a"), 1u);
  EXPECT_TRUE(op.prompts.empty());
  EXPECT_EQ(last, 1u);
}

// The device of another hub port than the target goes; the operator then gives up.
TEST_F(Checks, DetachBelowAHubWaitsForTheTargetPort) {
  Start({{2, "hs-hub"}}, {{{"detach 0:2/3"}, true}});
  GetPortRegsMap(*state);
  EXPECT_EQ(Thrown([&] { DetachCheck("Detach it.", (1u << 16) | 1); }), kLevelAbort);
}

// Commands the enumeration gives the controller (the host controller
// doorbell): Enable Slot, two Address Device and, for a full-speed device
// whose bMaxPacketSize0 is not 8, an Evaluate Context between them.
struct EnumerationCase {
  const char* device;
  size_t commands;
};

class Enumerations : public Checks, public ::testing::WithParamInterface<EnumerationCase> {};

TEST_P(Enumerations, EvaluateTheFullSpeedPacketSize) {
  Start({{1, GetParam().device}}, {});
  ATTACHED_DEVICE device = AttachedDeviceFor(*GetPortRegs(GetPortRegsMap(*state), 1, false));
  iface->writes.clear();
  AttachedDeviceEnumerate(device);
  size_t commands = 0;
  for (const RegisterWrite& w : iface->writes) commands += w.space == kDoorbellSpace && w.offset == 0;
  EXPECT_EQ(commands, GetParam().commands);
  AttachedDeviceRelease(device);
}

INSTANTIATE_TEST_SUITE_P(Table, Enumerations,
                         ::testing::Values(EnumerationCase{"fs-mutt", 4}, EnumerationCase{"fx8", 3},
                                           EnumerationCase{"mutt", 3}),
                         [](const auto& info) {
                           std::string name = info.param.device;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST_F(Checks, AcceptedWithoutAnOutArgument) {
  Start({{1, "hs"}}, {});
  EXPECT_EQ(ConnectCheck(kSpeedTypeAny, false, nullptr, 0, nullptr), 1u);
}

}  // namespace
}  // namespace hostctltest
