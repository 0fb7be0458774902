// The link power sequences against a scripted device and parent port: U1/U2
// entry by SET_FEATURE and by Force Link PM Accept (TD 9.24), the deferred
// packet cycles (TD 9.25) and the link steps of the current measurement, each
// on a good device and on devices with one fault.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ssdevtests/link_power.h>

#include "recording_log.h"

namespace {

using namespace ssdev;
using ssdevtest::RecordingLog;

constexpr RETURN_CODE kStall = static_cast<RETURN_CODE>(0x80004008u);
constexpr RETURN_CODE kNoAnswer = static_cast<RETURN_CODE>(0x80004004u);
constexpr uint8_t kU0 = 0, kU1 = 1, kU2 = 2, kU3 = 3;

// What can be wrong with the device or its port.
struct Faults {
  bool neverU2 = false;         // the link never goes to U2
  bool refusesLowPower = false;  // the link stays in U0 whatever is enabled
  bool staysAsleep = false;     // a packet does not wake the link
  uint16_t bitsStuckSet = 0;    // GET_STATUS bits that never clear
  uint16_t bitsStuckClear = 0;  // GET_STATUS bits that never set
  uint16_t refusedFeature = 0;  // SET_FEATURE of this selector stalls
  bool statusFails = false;
  bool lateU0 = false;    // a host-initiated exit from U1/U2 never completes in the test's time
  bool noErdy = false;    // a request that met the link asleep (deferred) is never answered
};

// The device and its parent port as a small link model: the port initiates
// U1/U2 when its time-out is set and the device is enabled or forced; a
// request for the device that meets the link asleep is deferred and the exit
// it starts, like the port's U0 request, is the device's to complete.
class ScriptedRig {
 public:
  explicit ScriptedRig(Faults faults = {}) : f_(faults) {}

  // The rig as the sequences see it; it must outlive what it hands out.
  const LinkPowerServices& Services() {
    s_.setDeviceFeature = [this](uint16_t selector) { return SetDeviceFeature(selector); };
    s_.clearDeviceFeature = [this](uint16_t selector) { return ClearDeviceFeature(selector); };
    s_.readDeviceStatus = [this](uint16_t& status) { return ReadDeviceStatus(status); };
    s_.setPortFeature = [this](uint16_t selector, uint8_t value, bool force) {
      return SetPortFeature(selector, value, force);
    };
    s_.clearPortFeature = [this](uint16_t selector) { return ClearPortFeature(selector); };
    s_.suspendPort = [this] { return SuspendPort(); };
    s_.resumePort = [this] { return ResumePort(); };
    s_.portHolds = [this](uint16_t query) { return PortHolds(query); };
    s_.waitForPort = [this](uint16_t, uint32_t) { Settle(); };
    s_.printLinkState = [] {};
    s_.setDownstreamTimers = [this](uint16_t, uint8_t) {
      ++downstreamTimers;
      return RETURN_CODE{0};
    };
    s_.sleep = [this](uint32_t) { Settle(); };
    s_.refresh = [] {};
    return s_;
  }

  RETURN_CODE SetDeviceFeature(uint16_t selector) {
    if (!Traffic("SET_FEATURE")) return kNoAnswer;
    if (selector == f_.refusedFeature) return kStall;
    (selector == kU1Enable ? deviceU1_ : deviceU2_) = true;
    return 0;
  }
  RETURN_CODE ClearDeviceFeature(uint16_t selector) {
    if (!Traffic("CLEAR_FEATURE")) return kNoAnswer;
    (selector == kU1Enable ? deviceU1_ : deviceU2_) = false;
    return 0;
  }
  RETURN_CODE ReadDeviceStatus(uint16_t& status) {
    status = 0;
    if (!Traffic("GET_STATUS")) return kNoAnswer;
    ++statusReads;
    if (f_.statusFails) return kStall;
    status = static_cast<uint16_t>(((deviceU1_ ? kStatusU1Enabled : 0) | (deviceU2_ ? kStatusU2Enabled : 0) |
                                    f_.bitsStuckSet) &
                                   ~f_.bitsStuckClear);
    return 2;
  }
  RETURN_CODE SetPortFeature(uint16_t selector, uint8_t value, bool force) {
    portRequests.push_back(selector);
    if (selector == kPortLinkState) RequestLinkState(value);
    if (selector == kPortU1Timeout) u1Timeout_ = value;
    if (selector == kPortU2Timeout) u2Timeout_ = value;
    if (selector == kForceLinkPmAccept || force) forced_ = true;
    if (selector == kForceLinkPmAccept) forceValues.push_back(value);
    return 0;
  }
  RETURN_CODE ClearPortFeature(uint16_t selector) {
    portRequests.push_back(0x100 | selector);
    if (selector == kForceLinkPmAccept) forced_ = false;
    return 0;
  }
  RETURN_CODE SuspendPort() {
    link = kU3;
    return 0;
  }
  RETURN_CODE ResumePort() {
    link = kU0;
    return 0;
  }
  bool PortHolds(uint16_t query) {
    Settle();
    switch (query) {
      case kQueryLinkInU1: return link == kU1;
      case kQueryLinkInU2: return link == kU2;
      case kQueryLinkInU0: return link == kU0;
      case kPortSuspend: return link == kU3;
      default: return false;
    }
  }
  uint8_t link = kU0;
  // The requests that met the link in U1/U2: the hub deferred them.
  std::vector<std::string> deferred;
  uint32_t statusReads = 0;
  uint32_t downstreamTimers = 0;
  std::vector<uint16_t> portRequests;
  // The wIndex value byte of each SET_FEATURE(FORCE_LINKPM_ACCEPT).
  std::vector<uint8_t> forceValues;

 private:
  void Settle() {
    if (f_.refusesLowPower) return;
    if (link == kU0 && u1Timeout_ != 0 && (deviceU1_ || forced_)) link = kU1;
    if ((link == kU0 || link == kU1) && u2Timeout_ != 0 && (deviceU2_ || forced_) && !f_.neverU2) link = kU2;
  }
  bool Asleep() const { return link == kU1 || link == kU2; }
  // False when the request goes unanswered.
  bool Traffic(const char* request) {
    if (!Asleep()) return true;
    deferred.push_back(request);
    if (!f_.staysAsleep) ExitToU0();
    return !f_.noErdy;
  }
  void ExitToU0() {
    if (!f_.lateU0) link = kU0;
  }
  void RequestLinkState(uint8_t value) {
    if (value == kU0 && Asleep())
      ExitToU0();
    else
      link = value;
  }

  Faults f_;
  LinkPowerServices s_;
  bool deviceU1_ = false, deviceU2_ = false, forced_ = false;
  uint8_t u1Timeout_ = 0, u2Timeout_ = 0;
};

struct SequenceCase {
  const char* name;
  Faults faults;
  TEST_STATUS bits;             // fail and abort bits of the result
  std::vector<uint32_t> rows;   // USB 3 rows in the order logged
  const char* line;             // a line the fault must leave, or null
  TEST_STATUS lineStatus;
  size_t lineCount;
};
std::ostream& operator<<(std::ostream& os, const SequenceCase& c) { return os << c.name; }

void ExpectOutcome(const SequenceCase& c, const RecordingLog& log, TEST_STATUS result) {
  EXPECT_EQ(result & (TEST_STATUS_FAIL | TEST_STATUS_ABORT), c.bits);
  EXPECT_EQ(log.usb3, c.rows);
  if (c.line == nullptr) {
    EXPECT_EQ(log.CountAt(TEST_STATUS_FAIL) + log.CountAt(TEST_STATUS_ABORT) + log.CountAt(TEST_STATUS_ERROR), 0u);
    return;
  }
  size_t count = 0;
  for (const auto& l : log.lines)
    if (l.text == c.line && l.status == c.lineStatus) ++count;
  EXPECT_EQ(count, c.lineCount) << c.line;
}

// ---------------------------------------------------------------- TD 9.24

class U1U2SubTestsTest : public testing::TestWithParam<SequenceCase> {};

TEST_P(U1U2SubTestsTest, SixRunsFindTheFault) {
  const SequenceCase& c = GetParam();
  RecordingLog log;
  ScriptedRig rig(c.faults);
  const TEST_STATUS result = RunU1U2SubTests(log, rig.Services());
  ExpectOutcome(c, log, result);
  EXPECT_EQ(log.CountContaining("\nTesting the Link State U2\n"), 2u) << "every sub-test runs after a fault";
  EXPECT_EQ(log.CountContaining("\nTesting U1 and U2 enabled at the same time.\n"), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, U1U2SubTestsTest,
    testing::Values(
        SequenceCase{"Good", {}, 0, {}, nullptr, 0, 0},
        SequenceCase{"NeverU2", {.neverU2 = true}, TEST_STATUS_FAIL, {}, "The link did not go to U2.\n",
                     TEST_STATUS_FAIL, 4},
        SequenceCase{"StaysInU0", {.refusesLowPower = true}, TEST_STATUS_FAIL, {}, "The Link did not go to U1.\n",
                     TEST_STATUS_FAIL, 2},
        // The U2 sub-test fails before touching the port; the combined one
        // says so at error, without a row, and ends with U1_ENABLE still set,
        // which the forced U1 sub-test then finds (row 85).
        SequenceCase{"U2BitNeverSet", {.bitsStuckClear = kStatusU2Enabled}, TEST_STATUS_FAIL | TEST_STATUS_ABORT,
                     {88, 85}, "The device reported that U2 is disabled\n", TEST_STATUS_ERROR, 1},
        // The U1 sub-test aborts on it in both methods.
        SequenceCase{"U1BitNeverClears", {.bitsStuckSet = kStatusU1Enabled}, TEST_STATUS_ABORT, {85, 85},
                     "The device reported that U1 is enabled\n", TEST_STATUS_ABORT, 2},
        // The combined sub-test's bare fail bit takes the place of the U1
        // sub-test's abort.
        SequenceCase{"RefusesU1Enable", {.refusedFeature = kU1Enable}, TEST_STATUS_FAIL, {137},
                     "Set_Feature(U1_ENABLE) failed\n", TEST_STATUS_ERROR, 1},
        SequenceCase{"RefusesU2Enable", {.refusedFeature = kU2Enable}, TEST_STATUS_FAIL | TEST_STATUS_ABORT,
                     {138, 85}, "Set_Feature(U2_ENABLE) failed\n", TEST_STATUS_ABORT, 1},
        // The port's U0 request and the status read start the exit; the
        // device never completes it, so no sub-test finds its link in U0.
        SequenceCase{"LateU0", {.lateU0 = true}, TEST_STATUS_FAIL, {}, "Port did not return to U0.\n",
                     TEST_STATUS_FAIL, 6}));

TEST(U1U2SubTestTest, ForcedAcceptSendsNoDeviceFeatureAndClearsTheForceAfterwards) {
  RecordingLog log;
  ScriptedRig rig;
  EXPECT_EQ(TestLinkStateU2(log, rig.Services(), 1, EntryMethod::ForceLinkPmAccept), 1u);
  EXPECT_FALSE(log.Has("Sending a Set_Feature(U2_ENABLE)\n"));
  EXPECT_TRUE(log.Has("Setting FORCE_LINKPM_ACCEPT."));
  EXPECT_TRUE(log.Has("Clearing FORCE_LINKPM_ACCEPT."));
  EXPECT_EQ(rig.statusReads, 1u) << "the final bit check still reads the status";
  const std::vector<uint16_t> expected = {kPortU2Timeout, kForceLinkPmAccept, kPortLinkState, kPortU2Timeout,
                                          0x100 | kForceLinkPmAccept};
  EXPECT_EQ(rig.portRequests, expected);
  EXPECT_EQ(rig.link, kU0);
}

// FORCE_LINKPM_ACCEPT has no value of its own: its wIndex high byte stays zero.
TEST(U1U2SubTestTest, ForceLinkPmAcceptCarriesNoValue) {
  RecordingLog log;
  ScriptedRig rig;
  TestLinkStateU2(log, rig.Services(), 1, EntryMethod::ForceLinkPmAccept);
  TestU1AndU2Together(log, rig.Services(), 1, EntryMethod::ForceLinkPmAccept);
  EXPECT_EQ(rig.forceValues, (std::vector<uint8_t>{0, 0}));
}

TEST(U1U2SubTestTest, ACombinedEnableFailureReturnsTheBareFailBit) {
  RecordingLog log;
  ScriptedRig rig({.refusedFeature = kU1Enable});
  EXPECT_EQ(TestU1AndU2Together(log, rig.Services(), 1 | TEST_STATUS_WARNING, EntryMethod::SetFeature), TEST_STATUS_FAIL);
  EXPECT_TRUE(rig.portRequests.empty()) << "the port is not touched";
}

// ---------------------------------------------------------------- TD 9.25

class DeferredPacketCyclesTest : public testing::TestWithParam<SequenceCase> {};

TEST_P(DeferredPacketCyclesTest, ThreeCyclesFindTheFault) {
  const SequenceCase& c = GetParam();
  RecordingLog log;
  ScriptedRig rig(c.faults);
  const TEST_STATUS result = RunDeferredPacketCycles(log, rig.Services());
  ExpectOutcome(c, log, result);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, DeferredPacketCyclesTest,
    testing::Values(
        SequenceCase{"Good", {}, 0, {}, nullptr, 0, 0},
        // Every cycle ends with the link asleep; the line is info, its row fails.
        SequenceCase{"StaysAsleep", {.staysAsleep = true}, TEST_STATUS_FAIL, {26, 26, 26}, "Port did not return to U0.\n",
                     TEST_STATUS_INFO, 3},
        // U0 throughout: both checks fire in the single-state cycles, one in the last.
        SequenceCase{"StaysInU0", {.refusesLowPower = true}, TEST_STATUS_FAIL, {26, 26, 26, 26, 26},
                     "The Link did not go to correct U-state.\n", TEST_STATUS_ERROR, 5},
        SequenceCase{"NeverU2", {.neverU2 = true}, TEST_STATUS_FAIL, {26, 26},
                     "The Link did not go to correct U-state.\n", TEST_STATUS_ERROR, 2},
        // The U2 cycles end early after the row, without a U0 check.
        SequenceCase{"U2BitNeverClears", {.bitsStuckSet = kStatusU2Enabled}, TEST_STATUS_ABORT, {87, 87},
                     "The device reported that U2 is enabled\n", TEST_STATUS_ABORT, 2},
        SequenceCase{"RefusesU1Enable", {.refusedFeature = kU1Enable}, TEST_STATUS_ABORT, {137, 137},
                     "Set_Feature(U1_ENABLE) failed\n", TEST_STATUS_ABORT, 2},
        // No cycle's link gets back to U0; each later cycle's port moves the
        // still sleeping link on to the state it wants, so only the U0 checks fire.
        SequenceCase{"LateU0", {.lateU0 = true}, TEST_STATUS_FAIL, {26, 26, 26}, "Port did not return to U0.\n",
                     TEST_STATUS_INFO, 3},
        // Every cycle's deferred GET_STATUS goes unanswered (the hub's wake
        // still brings the link to U0, so the next cycle starts clean).
        SequenceCase{"NoErdy", {.noErdy = true}, TEST_STATUS_ABORT, {},
                     "The device responded incorrectly to the valid Get_Status request\n", TEST_STATUS_ABORT, 3}));

TEST(DeferredPacketCycleTest, TheStatusRequestIsThePacketTheHubDefers) {
  RecordingLog log;
  ScriptedRig rig;
  EXPECT_EQ(RunDeferredPacketCycles(log, rig.Services()), 1u);
  EXPECT_EQ(rig.deferred, (std::vector<std::string>{"GET_STATUS", "GET_STATUS", "GET_STATUS"}))
      << "each cycle's GET_STATUS meets the link asleep, and nothing else does";
}

TEST(DeferredPacketCycleTest, CycleAddsToTheStatusItIsGiven) {
  RecordingLog log;
  ScriptedRig rig;
  EXPECT_EQ(TestDeferredPacketCycle(log, rig.Services(), 1 | TEST_STATUS_WARNING, 1), 1 | TEST_STATUS_WARNING);
  EXPECT_EQ(rig.downstreamTimers, 2u) << "set, then cleared";
  EXPECT_EQ(log.CountContaining("This must generate a deferred packet."), 1u);
  EXPECT_EQ(rig.link, kU0) << "the deferred packet woke the link";
}

// ---------------------------------------------------------------- current measurement

struct MoveCase {
  const char* name;
  Faults faults;
  uint8_t kind;
  uint8_t startLink;
  LinkDirection direction;
  bool succeeds;
  uint8_t endLink;
};
std::ostream& operator<<(std::ostream& os, const MoveCase& c) { return os << c.name; }

class MeasurementLinkTest : public testing::TestWithParam<MoveCase> {};

TEST_P(MeasurementLinkTest, ReachesTheStateOrSaysSo) {
  const MoveCase& c = GetParam();
  RecordingLog log;
  ScriptedRig rig(c.faults);
  rig.link = c.startLink;
  const RETURN_CODE result = MoveLinkForMeasurement(log, rig.Services(), c.kind, c.direction);
  EXPECT_EQ(result >= 0, c.succeeds) << std::hex << result;
  EXPECT_EQ(rig.link, c.endLink);
  EXPECT_EQ(log.Has("Link state is incorrect\n"), !c.succeeds && c.kind >= 1 && c.kind <= 3);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, MeasurementLinkTest,
    testing::Values(MoveCase{"SetU1", {}, 1, kU0, LinkDirection::Set, true, kU1},
                    MoveCase{"SetU2", {}, 2, kU0, LinkDirection::Set, true, kU2},
                    MoveCase{"SetU1NotReached", {.refusesLowPower = true}, 1, kU0, LinkDirection::Set, false, kU0},
                    MoveCase{"SetSuspend", {}, 3, kU0, LinkDirection::Set, true, kU3},
                    MoveCase{"ResumeU2ByTraffic", {}, 2, kU2, LinkDirection::Resume, true, kU0},
                    MoveCase{"ResumeU2StaysAsleep", {.staysAsleep = true}, 2, kU2, LinkDirection::Resume, false, kU2},
                    MoveCase{"ResumeSuspend", {}, 3, kU3, LinkDirection::Resume, true, kU0},
                    MoveCase{"UnknownKind", {}, 7, kU0, LinkDirection::Set, false, kU0}));

TEST(MeasurementLinkTest, SetAsksForTheForcedTimeoutAndResumeTakesItBack) {
  RecordingLog log;
  ScriptedRig rig;
  ASSERT_GE(MoveLinkForMeasurement(log, rig.Services(), 1, LinkDirection::Set), 0);
  EXPECT_TRUE(log.Has("Setting parent port U1 timeout to 1 with ForceLinkPMAccept bit set.\n"));
  ASSERT_GE(MoveLinkForMeasurement(log, rig.Services(), 1, LinkDirection::Resume), 0);
  EXPECT_TRUE(log.Has("Resuming parent port\n"));
  EXPECT_EQ(rig.statusReads, 1u) << "the status request wakes the link";
  EXPECT_EQ(rig.link, kU0);
}

}  // namespace
