// The scenarios driven by the host's own port requests, on a stand-in hub:
// each passes on a good hub, and each check fails its row on a hub that gets
// the request wrong (the faults of the simulated hub's knobs among them), a
// request the hub refuses, or a port that cannot be read.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_hub.h"
#include "recording_log.h"

namespace {

using hshubtest::FakeHub;
using hshubtest::FakePrompt;
using hshubtest::kStalled;
using ssdevtest::RecordingLog;
namespace bit = hshubtest::bit;
using hshub::PortRequest;

// The port under test in the verdict table, where Populate puts the high-speed device. After and
// Refuse match on it, so a request to another port neither triggers their fault nor advances the
// count. The test for a port past the end passes 5 instead.
constexpr uint8_t kPort = 1;

// Port 1 (under test) high speed and enabled, port 2 full speed and enabled,
// port 3 powered and empty, port 4 off.
void Populate(FakeHub& hub) {
  // Ports 1 and 2 both hold an enabled device, so a change bit raised on port 2 is something the
  // scenario on port 1 has to notice in its snapshots.
  hub.Enabled(1, bit::kHighSpeed);
  hub.Enabled(2, bit::kFullSpeed);
  // Power alone leaves room for a fault to move this port either way: ResumeOtherPortStatusMoves
  // adds the connection bit, ResetOtherPortMoves clears the word to 0. Both expect row 426.
  hub.status[3] = bit::kPower;
}

using Arrange = std::function<void(FakeHub& hub)>;

// After the n-th request of a kind to the port under test, the hub does what the case says.
Arrange After(PortRequest request, std::function<void(FakeHub& hub, uint32_t& word)> then, int nth = 1) {
  // The returned function does nothing until RunCase calls it with a hub. It then installs the
  // hub's one fault hook, so a second arrangement of this kind on the same hub would replace the
  // first.
  return [request, then, nth](FakeHub& hub) {
    // The count is made when the case is arranged, not when the table is built, so each hub starts
    // from zero. It is shared because a std::function may be copied, and the copies must go on
    // counting together.
    auto seen = std::make_shared<int>(0);
    // The hook holds the hub by reference and is stored in that same hub, so the hub must stay
    // where it is while the hook can be called.
    hub.fault = [&hub, request, then, nth, seen](uint8_t port, PortRequest r, uint32_t& word) {
      // The order of the tests matters: the count moves only once port and request both match.
      // Equality makes the fault strike once: with nth 2 the first reset passes untouched, the
      // second is altered, and a third would be left alone.
      if (port == kPort && r == request && ++*seen == nth) then(hub, word);
    };
  };
}
// The refusal is entered under the pair of port and request before the scenario starts. It takes
// no count, so it cannot single out a later request as After can.
Arrange Refuse(PortRequest request) {
  return [request](FakeHub& hub) { hub.refused[{kPort, request}] = kStalled; };
}
// Adds bits to the port's status word after the n-th request. ResetSetsEnableChange and
// SecondResetSetsEnableChange differ only in nth, which shows that both passes of the reset
// scenario are checked.
Arrange Set(PortRequest request, uint32_t bits, int nth = 1) {
  return After(request, [bits](FakeHub&, uint32_t& word) { word |= bits; }, nth);
}
// Takes bits away after the first request only. With PowerOn and the connect change that spoils
// one of the two cycles of an occupied port, hence a single row 428 in
// PowerOnOnceWithoutConnectChange.
Arrange Clear(PortRequest request, uint32_t bits) {
  return After(request, [bits](FakeHub&, uint32_t& word) { word &= ~bits; });
}
// Another port changes as well.
Arrange OtherPortChanges(PortRequest request) {
  // Port 2 is changed through the hub's status array because the word handed to the hook belongs
  // to the port that got the request.
  return After(request, [](FakeHub& hub, uint32_t&) { hub.status[2] |= bit::kCEnable; });
}
// Port 3 can no longer be read after the request.
Arrange SnapshotFails(PortRequest request) {
  // The failure is planted by the request itself, so the snapshot taken before it still succeeds
  // and only the later one fails. The cases for an initial snapshot set readFailures while
  // arranging instead.
  return After(request, [](FakeHub& hub, uint32_t&) { hub.readFailures[3] = kStalled; });
}

// One row of the verdict table. A null arrange means the good hub, and rows lists the USB 2 rows
// in the order they are logged. An aborted scenario has an empty list too, so status is what tells
// it from a pass.
struct ScenarioCase {
  const char* name;
  hshub::Scenario scenario;
  Arrange arrange;
  TEST_STATUS status;
  std::vector<uint32_t> rows;
};

// The hub is populated before it is arranged, so a case may overwrite what Populate set, as
// PowerCycleOnUnpoweredPort does with port 1. The last argument, 250, is the time-out that the
// reset scenario hands to its notification reads.
TEST_STATUS RunCase(const ScenarioCase& c, FakeHub& hub, RecordingLog& log) {
  Populate(hub);
  // A case given nullptr holds an empty std::function, and calling that would throw.
  if (c.arrange) c.arrange(hub);
  FakePrompt prompt;
  return c.scenario(log, hub.Services(), prompt.Services(), kPort, 250);
}

// The parameterised cases are registered as Verdicts/ScenarioTest, so the plain tests further down
// can use the name ScenarioTest without clashing with this fixture.
class ScenarioTest : public testing::TestWithParam<ScenarioCase> {};

// The whole list of rows is compared, so an extra row, a missing one or a different order fails
// the case as well. Both checks are EXPECTs, so a wrong status still lets the rows be reported.
TEST_P(ScenarioTest, GivesItsVerdictWithItsRows) {
  FakeHub hub(4);
  RecordingLog log;
  EXPECT_EQ(RunCase(GetParam(), hub, log), GetParam().status);
  EXPECT_EQ(log.usb2, GetParam().rows);
}

constexpr TEST_STATUS kFailed = hshub::kCheckFailed;

// A status of 1 is a pass. The same fault may be told by different rows in different scenarios: an
// unreadable final snapshot is 426 after a suspend but 415 after a resume, reset or disable. Names
// become part of the test names, so they must be unique and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, ScenarioTest,
    testing::Values(
        // ---- good hub ----
        ScenarioCase{"SuspendPasses", hshub::PortSuspend, nullptr, 1, {}},
        ScenarioCase{"ResumePasses", hshub::PortResume, nullptr, 1, {}},
        ScenarioCase{"ResetSuspendedPasses", hshub::PortResetSuspendedPort, nullptr, 1, {}},
        ScenarioCase{"ResetConnectedPasses", hshub::PortResetDeviceConnected, nullptr, 1, {}},
        ScenarioCase{"DisablePasses", hshub::PortDisableTheEnabledPort, nullptr, 1, {}},
        ScenarioCase{"PowerOffSuspendedPasses", hshub::PortPowerOffSuspendPort, nullptr, 1, {}},
        ScenarioCase{"PowerCyclesPass", hshub::PortPowerOnAndOff, nullptr, 1, {}},
        // ---- suspend (row 10) ----
        ScenarioCase{"SuspendRefused", hshub::PortSuspend, Refuse(PortRequest::Suspend), kFailed, {418}},
        ScenarioCase{"SuspendNotShown", hshub::PortSuspend, Clear(PortRequest::Suspend, bit::kSuspend), kFailed, {429}},
        ScenarioCase{"SuspendWithAChangeBit", hshub::PortSuspend, Set(PortRequest::Suspend, bit::kCSuspend), kFailed,
                     {429}},
        ScenarioCase{"SuspendChangesAnotherPort", hshub::PortSuspend, OtherPortChanges(PortRequest::Suspend), kFailed,
                     {426}},
        // The final snapshot that cannot be read is row 426 here.
        ScenarioCase{"SuspendFinalSnapshotFails", hshub::PortSuspend, SnapshotFails(PortRequest::Suspend), kFailed,
                     {426}},
        ScenarioCase{"SuspendInitialSnapshotFails", hshub::PortSuspend,
                     [](FakeHub& hub) { hub.readFailures[4] = kStalled; }, kFailed, {415}},
        // ---- resume (row 3) ----
        ScenarioCase{"ResumeRefused", hshub::PortResume, Refuse(PortRequest::Resume), kFailed, {424}},
        ScenarioCase{"ResumeSuspendNotShown", hshub::PortResume, Clear(PortRequest::Suspend, bit::kSuspend), kFailed,
                     {429}},
        ScenarioCase{"ResumeSetsEnableChange", hshub::PortResume, Set(PortRequest::Resume, bit::kCEnable), kFailed,
                     {432}},
        ScenarioCase{"ResumeWithoutItsChange", hshub::PortResume, Clear(PortRequest::Resume, bit::kCSuspend), kFailed,
                     {437}},
        ScenarioCase{"ResumeMovesTheHighSpeedBit", hshub::PortResume, Clear(PortRequest::Resume, bit::kHighSpeed),
                     kFailed, {432}},
        // Only the low-speed bit is not compared after a resume.
        ScenarioCase{"ResumeMovesTheLowSpeedBit", hshub::PortResume, Set(PortRequest::Resume, bit::kLowSpeed), 1, {}},
        ScenarioCase{"ResumeChangesAnotherPort", hshub::PortResume, OtherPortChanges(PortRequest::Resume), kFailed,
                     {437}},
        ScenarioCase{"ResumeFinalSnapshotFails", hshub::PortResume, SnapshotFails(PortRequest::Resume), kFailed, {415}},
        ScenarioCase{"ResumeOtherPortStatusMoves", hshub::PortResume,
                     After(PortRequest::Resume, [](FakeHub& hub, uint32_t&) { hub.status[3] |= bit::kConnection; }),
                     kFailed, {426}},
        // The snapshot reads the port; the read of its initial status fails.
        ScenarioCase{"ResumeInitialStatusUnreadable", hshub::PortResume,
                     [](FakeHub& hub) { hub.readsBeforeFailure[1] = 1; }, kFailed, {415}},
        ScenarioCase{"ResetInitialStatusUnreadable", hshub::PortResetDeviceConnected,
                     [](FakeHub& hub) { hub.readsBeforeFailure[1] = 1; }, kFailed, {415}},
        // ---- reset of a suspended port (row 1) ----
        ScenarioCase{"ResetSuspendedRefused", hshub::PortResetSuspendedPort, Refuse(PortRequest::Reset), kFailed, {422}},
        ScenarioCase{"ResetKeepsSuspend", hshub::PortResetSuspendedPort, Set(PortRequest::Reset, bit::kSuspend), kFailed,
                     {431}},
        ScenarioCase{"ResetSuspendedWithoutItsChange", hshub::PortResetSuspendedPort,
                     Clear(PortRequest::Reset, bit::kCReset), kFailed, {437}},
        ScenarioCase{"ResetSuspendedNotShown", hshub::PortResetSuspendedPort,
                     Clear(PortRequest::Suspend, bit::kSuspend), kFailed, {429}},
        ScenarioCase{"ResetSuspendedOtherPortMoves", hshub::PortResetSuspendedPort,
                     After(PortRequest::Reset, [](FakeHub& hub, uint32_t&) { hub.status[3] = 0; }), kFailed, {426}},
        ScenarioCase{"ResetSuspendedSnapshotFails", hshub::PortResetSuspendedPort, SnapshotFails(PortRequest::Reset),
                     kFailed, {415}},
        // ---- reset of an enabled port (row 9) ----
        ScenarioCase{"ResetRefused", hshub::PortResetDeviceConnected, Refuse(PortRequest::Reset), kFailed, {422}},
        // A status not as expected after the reset is row 426 here, never 431.
        ScenarioCase{"ResetSetsEnableChange", hshub::PortResetDeviceConnected, Set(PortRequest::Reset, bit::kCEnable),
                     kFailed, {426}},
        ScenarioCase{"SecondResetSetsEnableChange", hshub::PortResetDeviceConnected,
                     Set(PortRequest::Reset, bit::kCEnable, 2), kFailed, {426}},
        ScenarioCase{"ResetWithoutItsChange", hshub::PortResetDeviceConnected, Clear(PortRequest::Reset, bit::kCReset),
                     kFailed, {437}},
        ScenarioCase{"ResetClearRefused", hshub::PortResetDeviceConnected,
                     [](FakeHub& hub) { hub.refusedClears = {20}; }, kFailed, {423}},
        ScenarioCase{"ResetDisableRefused", hshub::PortResetDeviceConnected, Refuse(PortRequest::Disable), kFailed,
                     {419}},
        ScenarioCase{"ResetDisableSetsEnableChange", hshub::PortResetDeviceConnected,
                     Set(PortRequest::Disable, bit::kCEnable), kFailed, {430}},
        ScenarioCase{"ResetSnapshotFails", hshub::PortResetDeviceConnected, SnapshotFails(PortRequest::Reset), kFailed,
                     {415}},
        ScenarioCase{"ResetOtherPortMoves", hshub::PortResetDeviceConnected,
                     After(PortRequest::Reset, [](FakeHub& hub, uint32_t&) { hub.status[3] = 0; }, 2), kFailed, {426}},
        // ---- disable (row 6) ----
        ScenarioCase{"DisableRefused", hshub::PortDisableTheEnabledPort, Refuse(PortRequest::Disable), kFailed, {419}},
        ScenarioCase{"DisableSetsEnableChange", hshub::PortDisableTheEnabledPort,
                     Set(PortRequest::Disable, bit::kCEnable), kFailed, {430}},
        ScenarioCase{"DisableLeavesEnabled", hshub::PortDisableTheEnabledPort, Set(PortRequest::Disable, bit::kEnable),
                     kFailed, {430}},
        ScenarioCase{"DisableChangesAnotherPort", hshub::PortDisableTheEnabledPort,
                     OtherPortChanges(PortRequest::Disable), kFailed, {426}},
        ScenarioCase{"DisableSnapshotFails", hshub::PortDisableTheEnabledPort, SnapshotFails(PortRequest::Disable),
                     kFailed, {415}},
        ScenarioCase{"DisableInitialSnapshotFails", hshub::PortDisableTheEnabledPort,
                     [](FakeHub& hub) { hub.readFailures[2] = kStalled; }, kFailed, {415}},
        // ---- power off of a suspended port (row 4) ----
        ScenarioCase{"PowerOffSuspendRefused", hshub::PortPowerOffSuspendPort, Refuse(PortRequest::Suspend), kFailed,
                     {418}},
        ScenarioCase{"PowerOffSuspendNotShown", hshub::PortPowerOffSuspendPort,
                     Clear(PortRequest::Suspend, bit::kSuspend), kFailed, {429}},
        ScenarioCase{"PowerOffRefused", hshub::PortPowerOffSuspendPort, Refuse(PortRequest::PowerOff), kFailed, {416}},
        ScenarioCase{"PowerOffKeepsSuspend", hshub::PortPowerOffSuspendPort, Set(PortRequest::PowerOff, bit::kSuspend),
                     kFailed, {427}},
        ScenarioCase{"PowerOffShowsItsDisconnect", hshub::PortPowerOffSuspendPort,
                     Set(PortRequest::PowerOff, bit::kCConnection), kFailed, {427}},
        // A port without power sees no device, whatever is plugged there.
        ScenarioCase{"PowerOffKeepsTheConnection", hshub::PortPowerOffSuspendPort,
                     Set(PortRequest::PowerOff, bit::kConnection), kFailed, {427}},
        ScenarioCase{"PowerOffMissingPort", hshub::PortPowerOffSuspendPort, [](FakeHub& hub) { hub.missing = {1}; },
                     hshub::kAborted, {}},
        // ---- power cycles (row 8) ----
        ScenarioCase{"PowerOnWithoutConnectChange", hshub::PortPowerOnAndOff,
                     [](FakeHub& hub) {
                       // Written out instead of built with Clear, because the fault must strike at
                       // every power-on. The occupied port goes through two cycles, so row 428 is
                       // expected twice, which also shows that the second cycle still runs after
                       // the first has failed.
                       hub.fault = [](uint8_t, PortRequest r, uint32_t& word) {
                         if (r == PortRequest::PowerOn) word &= ~bit::kCConnection;
                       };
                     },
                     0x80000001u, {428, 428}},
        ScenarioCase{"PowerOnOnceWithoutConnectChange", hshub::PortPowerOnAndOff,
                     Clear(PortRequest::PowerOn, bit::kCConnection), 0x80000001u, {428}},
        ScenarioCase{"PowerCycleOffRefused", hshub::PortPowerOnAndOff, Refuse(PortRequest::PowerOff), kFailed, {416}},
        ScenarioCase{"PowerCycleOffLeavesPower", hshub::PortPowerOnAndOff, Set(PortRequest::PowerOff, bit::kPower),
                     kFailed, {427}},
        ScenarioCase{"PowerCycleOnRefused", hshub::PortPowerOnAndOff, Refuse(PortRequest::PowerOn), kFailed, {417}},
        ScenarioCase{"PowerCycleEnablesThePort", hshub::PortPowerOnAndOff, Set(PortRequest::PowerOn, bit::kEnable, 2),
                     0x80000001u, {428}},
        ScenarioCase{"PowerCycleMissingPort", hshub::PortPowerOnAndOff, [](FakeHub& hub) { hub.missing = {1}; },
                     hshub::kAborted, {}},
        ScenarioCase{"PowerCycleOnUnpoweredPort", hshub::PortPowerOnAndOff, [](FakeHub& hub) { hub.status[1] = 0x3; },
                     hshub::kAborted, {}}),
    [](const testing::TestParamInfo<ScenarioCase>& info) { return info.param.name; });

// The table already checks the status returned for a missing port. This adds the line logged, the
// status that line carries, and that the hub was sent nothing.
TEST(ScenarioTest, AMissingPortUnderTestAbortsWithItsLine) {
  // The scenarios word the same message differently, one with the port number bare and one with it
  // in brackets, so the expected text goes with the scenario.
  struct Missing {
    hshub::Scenario scenario;
    const char* line;
  };
  for (const Missing& c : {Missing{hshub::PortPowerOffSuspendPort, "Could not get the hub port object for port number : 1\n"},
                           Missing{hshub::PortPowerOnAndOff, "Could not get the hub port object for port number : [1]\n"}}) {
    // A fresh hub and log for each scenario, so the empty list of requests and the line found
    // belong to this one alone.
    FakeHub hub(4);
    Populate(hub);
    hub.missing = {1};
    RecordingLog log;
    FakePrompt prompt;
    EXPECT_EQ(c.scenario(log, hub.Services(), prompt.Services(), kPort, 0), hshub::kAborted);
    // An ASSERT, since the next check dereferences the entry found. If it fails, the test ends
    // here and the remaining scenario is not tried.
    ASSERT_NE(log.Find(c.line), nullptr) << c.line;
    EXPECT_EQ(log.Find(c.line)->status, TEST_STATUS_ABORT);
    EXPECT_TRUE(hub.sent.empty());
  }
}

// A port the hub does not have: every port of the snapshot is read, the
// port under test has no object, and the scenario ends aborted untouched.
TEST(ScenarioTest, APortPastTheHubsPortsAbortsTheScenario) {
  struct PastTheEnd {
    hshub::Scenario scenario;
    const char* line;
  };
  // Three wordings occur: the number bare after the colon, in brackets after the colon, and in
  // brackets with no colon for the disable scenario. The texts must match exactly, down to the
  // line end.
  for (const PastTheEnd& c :
       {PastTheEnd{hshub::PortSuspend, "Could not get the hub port object for port number : 5\n"},
        PastTheEnd{hshub::PortResume, "Could not get the hub port object for port number : [5]\n"},
        PastTheEnd{hshub::PortResetSuspendedPort, "Could not get the hub port object for port number : [5]\n"},
        PastTheEnd{hshub::PortResetDeviceConnected, "Could not get the hub port object for port number : [5]\n"},
        PastTheEnd{hshub::PortDisableTheEnabledPort, "Could not get the hub port object for port number [5]\n"},
        PastTheEnd{hshub::PortPowerOffSuspendPort, "Could not get the hub port object for port number : 5\n"},
        PastTheEnd{hshub::PortPowerOnAndOff, "Could not get the hub port object for port number : [5]\n"}}) {
    // With four ports, 5 is the first number past the end.
    FakeHub hub(4);
    Populate(hub);
    RecordingLog log;
    FakePrompt prompt;
    EXPECT_EQ(c.scenario(log, hub.Services(), prompt.Services(), 5, 0), hshub::kAborted) << c.line;
    EXPECT_TRUE(log.Has(c.line)) << c.line;
    // An abort is not a failed check, so no USB 2 row may be logged beside the line.
    EXPECT_TRUE(log.usb2.empty()) << c.line;
    EXPECT_TRUE(hub.sent.empty()) << c.line;
  }
}

// Populate is not used here: port 1 alone is set up, first powered and empty, then with a
// low-speed device, so that the number of cycles depends on nothing else.
TEST(ScenarioTest, AnEmptyPortGetsOneCycleToPlainPowerAnOccupiedOneTwo) {
  for (const bool occupied : {false, true}) {
    FakeHub hub(4);
    hub.status[1] = bit::kPower;
    if (occupied) hub.Enabled(1, bit::kLowSpeed);
    RecordingLog log;
    FakePrompt prompt;
    EXPECT_EQ(hshub::PortPowerOnAndOff(log, hub.Services(), prompt.Services(), kPort, 0), 1u);
    const size_t cycles = occupied ? 2 : 1;
    EXPECT_EQ(hub.CountSent("power off 1"), cycles);
    EXPECT_EQ(hub.CountSent("power on 1"), cycles);
    // One sleep of 510 per cycle: {510} for the empty port, {510, 510} for the occupied one. The
    // time-out of 0 passed to the scenario does not shorten it.
    EXPECT_EQ(hub.sleeps, std::vector<uint32_t>(cycles, 510));
    EXPECT_TRUE(log.Has(occupied ? "Device detected on port 1" : "No device detected on port 1"));
    // The OR binds tighter than the conditional, so all four bits belong to the occupied case. The
    // enable bit is not among them: after the power cycle the device is connected again but its
    // port is not enabled. The connect change is left set.
    EXPECT_EQ(hub.status[1], occupied ? bit::kPower | bit::kConnection | bit::kCConnection | bit::kLowSpeed : bit::kPower);
  }
  // An empty port that shows a connect after power-on fails: plain power is expected.
  FakeHub hub(4);
  hub.status[1] = bit::kPower;
  RecordingLog log;
  FakePrompt prompt;
  // The hook would strike at every power-on, but an empty port gets one cycle, so one row 428 is
  // expected and not two.
  hub.fault = [](uint8_t, PortRequest r, uint32_t& word) {
    if (r == PortRequest::PowerOn) word |= bit::kCConnection;
  };
  EXPECT_EQ(hshub::PortPowerOnAndOff(log, hub.Services(), prompt.Services(), kPort, 0), 0x80000001u);
  EXPECT_EQ(log.usb2, std::vector<uint32_t>{428});
}

TEST(ScenarioTest, TheResetScenarioRunsTwoPassesAroundADisable) {
  FakeHub hub(4);
  Populate(hub);
  RecordingLog log;
  FakePrompt prompt;
  ASSERT_EQ(hshub::PortResetDeviceConnected(log, hub.Services(), prompt.Services(), kPort, 250), 1u);
  // The full sequence in order. The reset change is cleared after the first reset only; the
  // scenario ends with the second reset and sends no clear after it.
  const std::vector<std::string> toPort = {"reset 1", "clear 20 on 1", "disable 1", "reset 1"};
  EXPECT_EQ(hub.sent, toPort);
  EXPECT_EQ(hub.sleeps, std::vector<uint32_t>{50});
  // The vector holds two equal pairs, {64, 250} twice, where 250 is the time-out passed in the
  // call above. The extra parentheses keep the commas of the template arguments from splitting the
  // macro's arguments.
  EXPECT_EQ(hub.changeReadSizes, (std::vector<std::pair<size_t, uint32_t>>(2, {64, 250})))
      << "one notification after each reset, with the scenario's time-out";
}

TEST(ScenarioTest, TheSuspendIsWaitedForAndThePortIsLeftSuspended) {
  FakeHub hub(4);
  Populate(hub);
  RecordingLog log;
  FakePrompt prompt;
  ASSERT_EQ(hshub::PortSuspend(log, hub.Services(), prompt.Services(), kPort, 250), 1u);
  // The wait must come after the suspend, and nothing may follow it: a resume or a clear sent at
  // the end would make the list longer and fail here.
  EXPECT_EQ(hub.sent, (std::vector<std::string>{"suspend 1", "wait 1"}));
  // Read from the simulated hub's own status after the scenario has returned, so it shows the
  // state the port is left in and not what the scenario saw on the way.
  EXPECT_NE(hub.status[1] & bit::kSuspend, 0u);
}

}  // namespace
