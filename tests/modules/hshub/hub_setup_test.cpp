// The set-up of the hub under test on a stand-in hub with an operator who
// plugs and unplugs at the prompts: the parameters it refuses, the
// population prompt's text, the wait for the operator, the device check with
// its replacement cycle, the way without full device access, the other
// ports' action and the power-on failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fake_hub.h"
#include "recording_log.h"

namespace {

using hshubtest::FakeHub;
using hshubtest::FakePrompt;
using ssdevtest::RecordingLog;
namespace bit = hshubtest::bit;
namespace kind = hshub::kind;
using hshub::PortRequest;

// ---- the population prompt's text ----

struct PromptCase {
  // Becomes the last part of the test's name through the lambda at the end of the suite, so it
  // must be unique in the table and made of letters and digits.
  const char* name;
  // A bitmap in which bit n-1 stands for port n: 0x2 is port 2, 0x7 is ports 1 to 3, and
  // 0x40000000 is port 31.
  uint32_t toEmpty;
  // Numbered as toEmpty is: 0x12 has bits 1 and 4 set and so names ports 2 and 5.
  uint32_t toFill;
  // Carries its own leading space, so an empty word leaves no double space before "device". The
  // text for a single port uses it; the one for ports 2 and 5 drops it although the case passes "
  // High speed".
  const char* speedWord;
  // Compared to the last character: the removal sentence ends in a newline even when nothing
  // follows it, the adding sentence has none.
  const char* text;
};

class PopulationPromptTest : public testing::TestWithParam<PromptCase> {};

TEST_P(PopulationPromptTest, ListsThePortsInOrder) {
  EXPECT_EQ(hshub::PopulationPromptText(GetParam().toEmpty, GetParam().toFill, GetParam().speedWord), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PopulationPromptTest,
    testing::Values(
        PromptCase{"RemoveTwoAddThreeHighSpeed", 0x2, 0x4, " High speed",
                   "Please remove device from port: 2\nPlease add High speed device to port: 3"},
        PromptCase{"AddTwoAndFive", 0, 0x12, " High speed", "Please add devices to ports: 2 5"},
        PromptCase{"EverythingEmpty", 0x7, 0, "", "Please remove devices from ports: 1 2 3\n"},
        PromptCase{"OnePortToFillOthersOccupied", 0, 0x1, "", "Please add device to port: 1"},
        PromptCase{"PortThirtyOne", 0x40000000, 0, "", "Please remove device from port: 31\n"}),
    [](const testing::TestParamInfo<PromptCase>& info) { return info.param.name; });

// ---- the set-up ----

// The stand-in rig: a four-port hub whose port 4 is embedded, an operator,
// and the bus re-enumerations (each enables what is connected and clears the
// change bits, as the rig's enumeration does).
struct Rig {
  // The services built below hold pointers into this object, so a Rig must stay where it is while
  // they are in use.
  FakeHub hub{4};
  FakePrompt prompt;
  RecordingLog log;
  bool fullDeviceAccess = true;
  // One entry is used per call: {kStalled} makes the first enumeration fail and the second give 0.
  std::vector<RETURN_CODE> enumerations;  // results in turn; 0 once they run out
  // Counts failed enumerations too, and doubles as the index of the next result. It is not reset
  // between two runs on the same rig.
  uint32_t enumerated = 0;
  // Keyed by port and not by device: an entry outlives an unplug, so a test that swaps in a
  // capable device has to clear it.
  std::set<uint8_t> cannotWake;           // devices (by port) that cannot wake the bus
  std::set<uint8_t> speedUnreadable;

  // Apart from fullDeviceAccess, which is copied here, the rig's own lambdas read its fields when
  // they are called. A prompt handler can therefore change a device in the middle of a run and the
  // next check sees it.
  hshub::SetupServices Services() {
    hshub::SetupServices s;
    s.hub = hub.Services();
    s.prompt = prompt.Services();
    s.fullDeviceAccess = fullDeviceAccess;
    // The ports are updated whatever result is handed back, so a failed enumeration here differs
    // from a good one in its return code alone.
    s.reEnumerate = [this]() -> RETURN_CODE {
      const RETURN_CODE result = enumerated < enumerations.size() ? enumerations[enumerated] : 0;
      ++enumerated;
      // The bound matches the four ports of the hub above; a rig with another hub size needs it
      // changed as well.
      for (uint8_t port = 1; port <= 4; ++port) {
        uint32_t& word = hub.status[port];
        // The low 16 bits are the port's status and the high 16 its change bits, so the mask
        // forgets every pending change and keeps the state.
        word &= 0xFFFF;
        if ((word & bit::kConnection) != 0) word |= bit::kEnable;
      }
      return result;
    };
    // Answers from the device map and not from the status word. That lets a test show a connected
    // port for which no device object exists.
    s.deviceOnPort = [this](uint8_t port) -> std::optional<hshub::DeviceFacts> {
      const auto device = hub.devices.find(port);
      if (device == hub.devices.end()) return std::nullopt;
      hshub::DeviceFacts facts;
      facts.remoteWakeCapable = cannotWake.count(port) == 0;
      // An unreadable speed is left unset, which the device check has to tell from low speed,
      // whose value is 0. Anything that is neither high nor low speed is reported as 1.
      if (speedUnreadable.count(port) == 0)
        facts.speed = device->second == bit::kHighSpeed ? 2u : device->second == bit::kLowSpeed ? 0u : 1u;
      return facts;
    };
    return s;
  }

  // The services are built anew for each run, so a change of fullDeviceAccess between runs takes
  // effect.
  RETURN_CODE Run(const hshub::Population& wanted) { return hshub::InitializeHubPorts(log, Services(), wanted); }
};

// The default action 2 sends the other ports no power off, disable or suspend, so tests that are
// not about the action see no such requests.
hshub::Population Wanted(uint32_t device, uint32_t others, int32_t action = 2) {
  hshub::Population p;
  p.portUnderTest = 1;
  p.portCount = 4;
  p.deviceOnPortUnderTest = device;
  p.devicesOnOtherPorts = others;
  p.otherPortsAction = action;
  // Bit 3, by the same port numbering as the prompt's bitmaps. A device on this port neither
  // counts as one to remove nor fills a port that should be occupied.
  p.embeddedMask = 0x8;  // port 4
  // On by default, so a test with a device that cannot wake must turn this off, withhold full
  // device access or expect the replacement prompts.
  p.needRemoteWakeDevice = true;
  return p;
}

struct RefusedCase {
  const char* name;
  uint32_t device;
  uint32_t others;
  // Replaces the 4 that Wanted sets; the last two cases use it to go past the 31 ports a bitmap
  // can hold.
  uint8_t portCount;
  const char* abortLine;
};

class RefusedParameterTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedParameterTest, IsRefusedBeforeTheHubIsTouched) {
  Rig rig;
  hshub::Population wanted = Wanted(GetParam().device, GetParam().others);
  wanted.portCount = GetParam().portCount;
  EXPECT_EQ(rig.Run(wanted), hshub::kRefused);
  // No request at all, not even a power on, may have gone out: the parameters are judged before
  // any port is changed.
  EXPECT_TRUE(rig.hub.sent.empty());
  ASSERT_FALSE(rig.log.lines.empty());
  // The abort line must come first; the line that tells the allowed values follows it and has
  // another status.
  EXPECT_EQ(rig.log.lines[0].status, TEST_STATUS_ABORT);
  EXPECT_EQ(rig.log.lines[0].text, GetParam().abortLine);
  EXPECT_EQ(rig.hub.refreshes, 1u) << "every way out updates the user interface once";
}

// The newline at the end belongs to the text, since the test compares the whole line for equality.
constexpr const char* kBadOthers = "Bad value for enDevicesOnRestOfThePorts parameter in KXHub_InitializeHubPorts\n";
constexpr const char* kBadDevice = "Bad value for enDeviceOnPortUnderTest parameter in KXHub_InitializeHubPorts\n";

INSTANTIATE_TEST_SUITE_P(
    Parameters, RefusedParameterTest,
    testing::Values(RefusedCase{"OthersHighSpeed", kind::kAnyDevice, kind::kHighSpeed, 4, kBadOthers},
                    RefusedCase{"OthersHub", kind::kAnyDevice, 2, 4, kBadOthers},
                    RefusedCase{"HostController", 1, kind::kNoDevice, 4, kBadDevice},
                    RefusedCase{"HighSpeedHub", 2, kind::kNoDevice, 4, kBadDevice},
                    RefusedCase{"FullSpeedHub", 3, kind::kNoDevice, 4, kBadDevice},
                    // Kinds the table does not name are refused as the hubs are.
                    RefusedCase{"SuperSpeedDevice", 13, kind::kNoDevice, 4, kBadDevice},
                    RefusedCase{"KindEight", 8, kind::kNoDevice, 4, kBadDevice},
                    // 32 ports do not fit the bitmaps.
                    RefusedCase{"ThirtyTwoPorts", kind::kAnyDevice, kind::kNoDevice, 32,
                                "A hub of 32 ports cannot be set up: port bitmaps hold at most 31 ports.\n"},
                    RefusedCase{"TwoHundredPorts", kind::kAnyDevice, kind::kNoDevice, 200,
                                "A hub of 200 ports cannot be set up: port bitmaps hold at most 31 ports.\n"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// The two refusals differ in how their second line is logged: as an error for the other ports'
// parameter, as information for the port under test.
TEST(RefusedParameterTest, EachRefusalSaysWhatIsAllowed) {
  Rig others;
  EXPECT_EQ(others.Run(Wanted(kind::kAnyDevice, 5)), hshub::kRefused);
  ASSERT_EQ(others.log.lines.size(), 2u);
  EXPECT_EQ(others.log.lines[1].text, "Must be TS_ANY_DEVICE or TS_NO_DEVICE\n");
  EXPECT_EQ(others.log.lines[1].status, TEST_STATUS_ERROR);
  Rig device;
  EXPECT_EQ(device.Run(Wanted(2, kind::kNoDevice)), hshub::kRefused);
  ASSERT_EQ(device.log.lines.size(), 2u);
  EXPECT_EQ(device.log.lines[1].text, "Must not be TS_HOST_CONTROLLER or TS_HIGH_SPEED_HUB or TS_FULL_SPEED_HUB\n");
  EXPECT_EQ(device.log.lines[1].status, TEST_STATUS_INFO);
}

TEST(SetupTest, AHubAlreadyPopulatedIsReadyWithoutAPrompt) {
  Rig rig;
  // Port 4 is occupied although the other ports are wanted empty. The embedded mask takes it out
  // of the comparison, so no removal is asked for.
  rig.hub.devices = {{1, bit::kHighSpeed}, {4, bit::kFullSpeed}};
  ASSERT_EQ(rig.Run(Wanted(kind::kHighSpeed, kind::kNoDevice)), 0);
  EXPECT_TRUE(rig.prompt.shown.empty());
  // This one comes from the device check; a hub whose ports all power on needs no other.
  EXPECT_EQ(rig.enumerated, 1u);
  // The reachable ports are powered, the embedded one is never touched.
  EXPECT_EQ(rig.hub.CountSent("power on 1") + rig.hub.CountSent("power on 2") + rig.hub.CountSent("power on 3"), 3u);
  EXPECT_EQ(rig.hub.CountSent("power on 4"), 0u);
  ASSERT_FALSE(rig.hub.sleeps.empty());
  EXPECT_EQ(rig.hub.sleeps.front(), 150u);
  EXPECT_EQ(rig.hub.changeReadSizes, (std::vector<std::pair<size_t, uint32_t>>{{8, 100}}))
      << "one pending notification drained: 8 bytes, 100 ms";
}

struct PopulationCase {
  const char* name;
  // Speeds by port before the run. Port 4 may be listed to prove that the prompt leaves it out.
  std::map<uint8_t, uint32_t> plugged;
  uint32_t device;
  uint32_t others;
  const char* prompt;
};

class PopulationTest : public testing::TestWithParam<PopulationCase> {};

// The operator does what the prompt says: unplugs and plugs until the hub
// is populated as wanted, and the set-up closes the prompt.
TEST_P(PopulationTest, TheOperatorPopulatesTheHubAsAsked) {
  Rig rig;
  for (const auto& [port, speed] : GetParam().plugged) rig.hub.devices[port] = speed;
  const hshub::Population wanted = Wanted(GetParam().device, GetParam().others);
  // Both captures are references to locals of this test, and the handler runs inside rig.Run,
  // while they are still alive.
  rig.prompt.onLook = [&rig, &wanted](const std::string&, uint32_t look) {
    // Looks count from 0. Leaving the first one alone makes the set-up find the hub still wrong
    // and pause once, which the check of the sleeps below relies on.
    if (look != 1) return;  // the operator acts at the second look
    // Stops at port 3 because port 4 is embedded and out of the operator's reach.
    for (uint8_t port = 1; port <= 3; ++port) {
      // With devices wanted on the others, ports 2 and 3 are filled and port 1 only if it wants
      // one; otherwise port 1 alone can be filled. For the low speed case with port 2 occupied
      // this unplugs 2, plugs 1 and leaves 3 alone.
      const bool want = wanted.devicesOnOtherPorts == kind::kAnyDevice ? port != 1 || wanted.deviceOnPortUnderTest != 0
                                                                      : port == 1 && wanted.deviceOnPortUnderTest != 0;
      const bool has = rig.hub.devices.count(port) != 0;
      if (has && !want) rig.hub.Unplug(port);
      // High speed serves the high speed and the any device cases. A case that wants full speed
      // would need a branch of its own, or the device check would ask for a replacement.
      const uint32_t speed = wanted.deviceOnPortUnderTest == kind::kLowSpeed ? bit::kLowSpeed : bit::kHighSpeed;
      if (!has && want) rig.hub.Plug(port, speed);
    }
  };
  // The last logged line is shown on failure; the test for an empty log is needed because back()
  // on an empty vector is undefined.
  ASSERT_EQ(rig.Run(wanted), 0) << (rig.log.lines.empty() ? "" : rig.log.lines.back().text);
  ASSERT_EQ(rig.prompt.shown.size(), 1u);
  EXPECT_EQ(rig.prompt.shown[0], GetParam().prompt);
  EXPECT_EQ(rig.prompt.timeouts[0], 0u) << "no time-out";
  EXPECT_EQ(rig.prompt.captions[0], "ABORT");
  EXPECT_EQ(rig.prompt.closes, 1u);
  EXPECT_FALSE(rig.prompt.open);
  ASSERT_GE(rig.hub.sleeps.size(), 2u);
  // Entry 0 is the 150 ms wait that comes before the population is looked at, so entry 1 is the
  // poll's first pause.
  EXPECT_EQ(rig.hub.sleeps[1], 1u) << "the poll pauses 1 ms between looks";
}

INSTANTIATE_TEST_SUITE_P(
    Populations, PopulationTest,
    testing::Values(
        PopulationCase{"RemoveTwoAddOneLowSpeed", {{2, bit::kFullSpeed}, {4, bit::kFullSpeed}}, kind::kLowSpeed,
                       kind::kNoDevice, "Please remove device from port: 2\nPlease add Low speed device to port: 1"},
        PopulationCase{"FillEveryReachablePort", {}, kind::kAnyDevice, kind::kAnyDevice,
                       "Please add devices to ports: 1 2 3"},
        // The port under test must stay empty, and so must the others: every
        // connected port is listed for removal (the embedded one never).
        PopulationCase{"EverythingEmpty", {{1, bit::kHighSpeed}, {2, bit::kHighSpeed}, {3, bit::kLowSpeed}, {4, bit::kFullSpeed}},
                       kind::kNoDevice, kind::kNoDevice, "Please remove devices from ports: 1 2 3\n"},
        // One port to fill while the others must be occupied: no speed word.
        PopulationCase{"OnePortToFillOthersOccupied", {{2, bit::kHighSpeed}, {3, bit::kHighSpeed}}, kind::kHighSpeed,
                       kind::kAnyDevice, "Please add device to port: 1"},
        PopulationCase{"AnyDeviceHasNoSpeedWord", {}, kind::kAnyDevice, kind::kNoDevice, "Please add device to port: 1"}),
    [](const testing::TestParamInfo<PopulationCase>& info) { return info.param.name; });

TEST(SetupTest, AnOperatorWhoEndsThePromptFailsTheSetUp) {
  Rig rig;
  // Nothing is plugged in during looks 0 to 2, so the prompt ends with port 1 still empty.
  rig.prompt.endsAt = [](uint32_t look) { return look == 3; };
  EXPECT_EQ(rig.Run(Wanted(kind::kAnyDevice, kind::kNoDevice)), hshub::kFailure);
  EXPECT_TRUE(rig.log.Has("User failed to populate ports correctly\n"));
  EXPECT_EQ(rig.prompt.closes, 1u);
  // The failure ends the set-up before the device check, which is where the bus would first be
  // enumerated.
  EXPECT_EQ(rig.enumerated, 0u);
}

// A device of the wrong speed, or one that cannot wake, is replaced through
// two prompts; the bus is enumerated again after each replacement.
TEST(SetupTest, AWrongDeviceIsReplacedAndCheckedAgain) {
  Rig rig;
  rig.hub.devices = {{1, bit::kFullSpeed}};
  // The device has both faults, a wrong speed and no wake. The order of the prompts below shows
  // that wake is checked before speed.
  rig.cannotWake = {1};
  // Two rounds: the first unplugs the device and plugs a full speed one that can wake, the second
  // finds that speed wrong and ends with a high speed one.
  rig.prompt.onLook = [&rig](const std::string& text, uint32_t) {
    if (text.find("Please replace") != std::string::npos) {
      rig.hub.Unplug(1);
      rig.cannotWake.clear();
    } else if (text.starts_with("Please plug")) {
      // The first round's prompt names no speed, so it gets a full speed device again and the
      // speed check has something to reject.
      rig.hub.Plug(1, text.find("High speed") != std::string::npos ? bit::kHighSpeed : bit::kFullSpeed);
    }
  };
  ASSERT_EQ(rig.Run(Wanted(kind::kHighSpeed, kind::kNoDevice)), 0);
  EXPECT_EQ(rig.prompt.shown,
            (std::vector<std::string>{
                "Device in port 1 must be remote wakeup capable.  Please replace with such a device.",
                "Please plug in remote wake capable device in port 1\n",
                "Device in port 1 must be High speed.  Please replace with such a device\n",
                "Please plug High speed device in port 1\n"}));
  EXPECT_EQ(std::vector<std::string>(rig.prompt.captions.begin(), rig.prompt.captions.end()),
            std::vector<std::string>(4, "<none>"))
      << "the replacement prompts have the default button";
  // One enumeration before the first check and one after each of the two replacements.
  EXPECT_EQ(rig.enumerated, 3u);
  EXPECT_EQ(rig.prompt.closes, 4u);
}

TEST(SetupTest, AnyDeviceIsNotCheckedForSpeedAndNoWakeIsAskedWhenNotNeeded) {
  Rig rig;
  rig.hub.devices = {{1, bit::kLowSpeed}};
  rig.cannotWake = {1};
  hshub::Population wanted = Wanted(kind::kAnyDevice, kind::kNoDevice);
  wanted.needRemoteWakeDevice = false;
  EXPECT_EQ(rig.Run(wanted), 0);
  EXPECT_TRUE(rig.prompt.shown.empty());
  // A second run on the same rig: if the speed were read now, the set-up would fail with "Could
  // not get device speed".
  rig.speedUnreadable = {1};
  EXPECT_EQ(rig.Run(wanted), 0) << "the speed of any device is not read";
}

struct DeviceCheckCase {
  const char* name;
  std::function<void(Rig&)> arrange;
  const char* line;
};

class DeviceCheckFailureTest : public testing::TestWithParam<DeviceCheckCase> {};

TEST_P(DeviceCheckFailureTest, FailsTheSetUp) {
  Rig rig;
  rig.hub.devices = {{1, bit::kHighSpeed}};
  // Runs after the good device is in place, so a case can take it away or spoil one property of
  // it.
  GetParam().arrange(rig);
  EXPECT_EQ(rig.Run(Wanted(kind::kHighSpeed, kind::kNoDevice)), hshub::kFailure);
  EXPECT_TRUE(rig.log.Has(GetParam().line)) << GetParam().line;
  // A good set-up reads the change endpoint once near its end, so a count of 0 shows that it
  // stopped before that step.
  EXPECT_EQ(rig.hub.changeReadCount, 0u) << "nothing after the failure";
  EXPECT_FALSE(rig.prompt.open);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, DeviceCheckFailureTest,
    testing::Values(
        DeviceCheckCase{"SpeedUnreadable", [](Rig& rig) { rig.speedUnreadable = {1}; }, "Could not get device speed\n"},
        DeviceCheckCase{"NoDeviceObject",
                        [](Rig& rig) {
                          rig.hub.status[1] = bit::kPower | bit::kConnection;  // seen, but the rig has no device
                          // Emptying the map is what makes the device lookup fail; the connection
                          // bit set by hand keeps the port from being prompted for.
                          rig.hub.devices.clear();
                        },
                        "Could not get device object of device connected to port under test [1]\n"},
        DeviceCheckCase{"EnumerationFailsTwice",
                        [](Rig& rig) { rig.enumerations = {hshubtest::kStalled, hshubtest::kStalled}; },
                        "Second re-enumeration failed. Exiting."},
        DeviceCheckCase{"OperatorEndsTheReplacement",
                        [](Rig& rig) {
                          rig.cannotWake = {1};
                          // The device stays in port 1, so the first replacement prompt is still
                          // waiting when the operator ends it at the third look.
                          rig.prompt.endsAt = [](uint32_t look) { return look == 2; };
                        },
                        "User failed to populate ports correctly\n"},
        DeviceCheckCase{"OperatorEndsTheSecondReplacementPrompt",
                        [](Rig& rig) {
                          rig.cannotWake = {1};
                          rig.prompt.onLook = [&rig](const std::string& text, uint32_t) {
                            // Meets the first prompt, so the set-up moves on to the one that asks
                            // for a new device.
                            if (text.find("Please replace") != std::string::npos) rig.hub.Unplug(1);
                          };
                          // Goes by the number of prompts shown and not by the look, so the first
                          // prompt runs its course and the second ends at once.
                          rig.prompt.endsAt = [&rig](uint32_t) { return rig.prompt.shown.size() == 2; };
                        },
                        "User failed to populate ports correctly\n"}),
    [](const testing::TestParamInfo<DeviceCheckCase>& info) { return info.param.name; });

TEST(SetupTest, AFailedReEnumerationIsTriedOnceMore) {
  Rig rig;
  rig.hub.devices = {{1, bit::kHighSpeed}};
  // Only entry 0 is given; the retry runs past the list and gets 0, so the set-up carries on.
  rig.enumerations = {hshubtest::kStalled};
  EXPECT_EQ(rig.Run(Wanted(kind::kHighSpeed, kind::kNoDevice)), 0);
  EXPECT_EQ(rig.enumerated, 2u);
  EXPECT_TRUE(rig.log.Has("Re-enumeration failed (status = 0x80004008).  Trying again..."));
}

TEST(SetupTest, WithoutFullDeviceAccessThePortsAreResetAndTheirChangesCleared) {
  Rig rig;
  rig.fullDeviceAccess = false;
  // Port 1 holds a low speed device where high speed is wanted, and below it is also made unable
  // to wake. With full access either would bring up the replacement prompts.
  rig.hub.devices = {{1, bit::kLowSpeed}, {2, bit::kHighSpeed}, {3, bit::kHighSpeed}};
  rig.hub.status[3] = bit::kPower | bit::kConnection | bit::kEnable | bit::kHighSpeed;  // enabled already
  rig.hub.status[4] = bit::kPower | bit::kCOverCurrent | bit::kCSuspend;  // the embedded port is cleared too
  rig.cannotWake = {1};
  ASSERT_EQ(rig.Run(Wanted(kind::kHighSpeed, kind::kAnyDevice, 2)), 0) << "neither speed nor wake is checked";
  EXPECT_EQ(rig.enumerated, 0u);
  EXPECT_EQ(rig.hub.CountSent("reset 1"), 1u);
  EXPECT_EQ(rig.hub.CountSent("reset 2"), 1u);
  EXPECT_EQ(rig.hub.CountSent("reset 3"), 0u) << "enabled already";
  EXPECT_EQ(rig.hub.CountSent("reset 4"), 0u) << "nothing connected";
  // Connect, reset, enable and suspend changes, in that order; the over-current change stays.
  EXPECT_EQ(rig.hub.CountSent("clear 16 on 1"), 1u);
  EXPECT_EQ(rig.hub.CountSent("clear 20 on 1"), 1u);
  EXPECT_EQ(rig.hub.CountSent("clear 18 on 4"), 1u);
  EXPECT_EQ(rig.hub.CountSent("clear 19 on 4"), 0u);
  // Port 1 gains a connect change from the plug and a reset change from the reset; both must be
  // gone by the end.
  EXPECT_EQ(rig.hub.status[1] & 0xFFFF0000u, 0u);
  // Searched for anywhere in the list, since the test does not fix where among the pauses the 100
  // ms fall.
  EXPECT_NE(std::find(rig.hub.sleeps.begin(), rig.hub.sleeps.end(), 100u), rig.hub.sleeps.end());
}

TEST(SetupTest, WithoutFullDeviceAccessAChangeThatCannotBeClearedFails) {
  Rig rig;
  rig.fullDeviceAccess = false;
  rig.hub.devices = {{1, bit::kLowSpeed}};
  // Feature 20 is the reset change. Port 1 is connected but not enabled, so it is reset and this
  // change has to be cleared; one refused clear fails the whole set-up.
  rig.hub.refusedClears = {20};
  EXPECT_EQ(rig.Run(Wanted(kind::kAnyDevice, kind::kNoDevice)), hshub::kFailure);
  EXPECT_TRUE(rig.log.Has("Unable to clear change bits for downstream hub ports\n"));
}

TEST(SetupTest, ClearingChangeBitsInOrder) {
  FakeHub hub(2);
  hub.status[1] = bit::kCConnection | bit::kCEnable | bit::kCSuspend | bit::kCReset | bit::kCOverCurrent;
  RecordingLog log;
  EXPECT_EQ(hshub::ClearPortChangeBits(log, hub.Services(), 1), 0);
  // The features go out as 16, 20, 17, 18, which is not numeric order, and the vector comparison
  // holds the code to it. Feature 19, the over-current change, is set above but missing here.
  EXPECT_EQ(hub.sent, (std::vector<std::string>{"clear 16 on 1", "clear 20 on 1", "clear 17 on 1", "clear 18 on 1"}));
  // Success is therefore not just 0: a caller that took any nonzero result for a failure would be
  // wrong here.
  EXPECT_EQ(hshub::ClearPortChangeBits(log, hub.Services(), 2), 4) << "nothing to clear: the read's result";
  hub.missing = {2};
  EXPECT_EQ(hshub::ClearPortChangeBits(log, hub.Services(), 2), hshub::kFailure);
  // A missing port object fails the resets as a whole, unlike a port whose status cannot be read,
  // which is passed over.
  EXPECT_EQ(hshub::ResetConnectedPorts(log, hub.Services()), hshub::kFailure);
  EXPECT_TRUE(log.Has("Could not get port object for port 2\n"));
}

// A status read that failed is no status, whatever bytes came with it: no
// change is cleared on its word, and the failure is what the clear reports.
TEST(SetupTest, AFailedStatusReadClearsNothing) {
  FakeHub hub(2);
  hub.status[1] = bit::kPower | bit::kConnection | bit::kCConnection | bit::kCReset;
  // The read hands over the status word and then reports a failure. Two change bits are set in
  // that word, so code that used it would send clears.
  hub.failuresAfterTheWord[1] = hshubtest::kStalled;
  RecordingLog log;
  EXPECT_EQ(hshub::ClearPortChangeBits(log, hub.Services(), 1), hshubtest::kStalled);
  // The streamed front() is evaluated only when the check fails, and then the list is not empty.
  EXPECT_TRUE(hub.sent.empty()) << hub.sent.front();
}

TEST(SetupTest, APortThatCannotBeReadIsLeftAloneByTheResets) {
  FakeHub hub(2);
  hub.devices = {{1, bit::kHighSpeed}, {2, bit::kHighSpeed}};
  // Both ports are connected and not enabled, so each would be reset if its status could be read.
  hub.status[1] = hub.status[2] = bit::kPower | bit::kConnection;
  hub.readFailures[1] = hshubtest::kStalled;
  RecordingLog log;
  // The result is that of the last port, which was read and reset; the failure on port 1 shows in
  // the log and not in the return value.
  EXPECT_EQ(hshub::ResetConnectedPorts(log, hub.Services()), 4);
  EXPECT_EQ(hub.sent, std::vector<std::string>{"reset 2"});
  EXPECT_TRUE(log.Has("Unable to get port status of port 1\n"));
}

struct ActionCase {
  int32_t action;
  const char* request;  // to ports 2 and 3; null: none
};

class OtherPortsActionTest : public testing::TestWithParam<ActionCase> {};

TEST_P(OtherPortsActionTest, GoesToTheOtherReachablePorts) {
  Rig rig;
  // Every port is filled, so no prompt comes up and the run reaches the action.
  rig.hub.devices = {{1, bit::kHighSpeed}, {2, bit::kHighSpeed}, {3, bit::kFullSpeed}, {4, bit::kFullSpeed}};
  ASSERT_EQ(rig.Run(Wanted(kind::kAnyDevice, kind::kAnyDevice, GetParam().action)), 0);
  // All three requests are counted for every action, so a request sent in addition to the right
  // one is caught too. Action 9 stands for a value outside the table and must send none.
  for (const char* request : {"power off", "disable", "suspend"}) {
    // The null test comes first because comparing a std::string with a null pointer is undefined;
    // the std::string makes this a comparison of text and not of addresses.
    const bool wanted = GetParam().request != nullptr && std::string(request) == GetParam().request;
    EXPECT_EQ(rig.hub.CountSent(std::string(request) + " 2"), wanted ? 1u : 0u) << request;
    EXPECT_EQ(rig.hub.CountSent(std::string(request) + " 3"), wanted ? 1u : 0u) << request;
    EXPECT_EQ(rig.hub.CountSent(std::string(request) + " 1"), 0u) << "never the port under test";
    EXPECT_EQ(rig.hub.CountSent(std::string(request) + " 4"), 0u) << "never the embedded port";
  }
}

INSTANTIATE_TEST_SUITE_P(Actions, OtherPortsActionTest,
                         testing::Values(ActionCase{0, "power off"}, ActionCase{1, "disable"},
                                         ActionCase{2, nullptr}, ActionCase{3, "suspend"}, ActionCase{9, nullptr}));

// With the embedded port in the middle, the hub's last port is powered and
// acted on like any other port.
TEST(OtherPortsActionTest, ReachesTheLastPort) {
  Rig rig;
  rig.hub.devices = {{1, bit::kHighSpeed}, {2, bit::kFullSpeed}, {3, bit::kHighSpeed}, {4, bit::kFullSpeed}};
  hshub::Population wanted = Wanted(kind::kAnyDevice, kind::kAnyDevice, 0);
  // Bit 1. Ports 1, 3 and 4 remain reachable, so code that took the highest port for the embedded
  // one would skip port 4.
  wanted.embeddedMask = 0x2;  // port 2
  // The population prompt has no time-out, so an unexpected one would wait for ever; this ends it
  // at the second look and the test fails instead.
  rig.prompt.endsAt = [](uint32_t look) { return look >= 1; };
  ASSERT_EQ(rig.Run(wanted), 0) << (rig.log.lines.empty() ? "" : rig.log.lines.back().text);
  EXPECT_TRUE(rig.prompt.shown.empty()) << rig.prompt.shown.front();
  for (const char* request : {"power on 4", "power off 4", "power on 3", "power off 3"})
    EXPECT_EQ(rig.hub.CountSent(request), 1u) << request;
  EXPECT_EQ(rig.hub.CountSent("power on 2") + rig.hub.CountSent("power off 2"), 0u) << "never the embedded port";
}

TEST(OtherPortsActionTest, NotAppliedWhenTheOtherPortsAreEmpty) {
  Rig rig;
  rig.hub.devices = {{1, bit::kHighSpeed}};
  // Action 0 is power off, yet ports 2 and 3 are wanted empty and get no such request.
  ASSERT_EQ(rig.Run(Wanted(kind::kAnyDevice, kind::kNoDevice, 0)), 0);
  EXPECT_EQ(rig.hub.CountSent("power off 2") + rig.hub.CountSent("power off 3"), 0u);
}

TEST(SetupTest, APortThatWillNotPowerOnIsToleratedAfterAReEnumeration) {
  Rig rig;
  rig.hub.devices = {{1, bit::kHighSpeed}};
  // The refusal is keyed by port and request, so port 2 still takes other requests and the other
  // ports still power on.
  rig.hub.refused[{2, PortRequest::PowerOn}] = hshubtest::kStalled;
  EXPECT_EQ(rig.Run(Wanted(kind::kAnyDevice, kind::kNoDevice)), 0);
  EXPECT_TRUE(rig.log.Has("Error powering on hub port 2 (status = 0x80004008)."));
  EXPECT_EQ(rig.enumerated, 2u) << "once for the port, once for the device check";

  Rig twice;
  twice.hub.refused[{2, PortRequest::PowerOn}] = hshubtest::kStalled;
  // Two different codes show which one comes back: the second attempt's. In the device check, two
  // failed enumerations end in kFailure instead.
  twice.enumerations = {hshubtest::kStalled, static_cast<RETURN_CODE>(0x80001234u)};
  EXPECT_EQ(twice.Run(Wanted(kind::kAnyDevice, kind::kNoDevice)), static_cast<RETURN_CODE>(0x80001234u))
      << "the failing re-enumeration's own result";
  // Must be an ASSERT, because the next line dereferences the pointer that Find returns.
  ASSERT_NE(twice.log.Find("Second re-enumeration failed. Exiting."), nullptr);
  EXPECT_EQ(twice.log.Find("Second re-enumeration failed. Exiting.")->status, TEST_STATUS_ABORT);

  Rig noAccess;
  noAccess.fullDeviceAccess = false;
  noAccess.hub.devices = {{1, bit::kHighSpeed}};
  // The same refusal without full access: the bus cannot be enumerated, so the set-up logs that
  // and goes on to succeed.
  noAccess.hub.refused[{2, PortRequest::PowerOn}] = hshubtest::kStalled;
  EXPECT_EQ(noAccess.Run(Wanted(kind::kAnyDevice, kind::kNoDevice)), 0);
  EXPECT_TRUE(noAccess.log.Has("Unable to enumerate downstream devices."));
  EXPECT_EQ(noAccess.enumerated, 0u);
}

TEST(SetupTest, AMissingPortObjectFailsTheSetUp) {
  Rig rig;
  // Port 3 is meant to stay empty, but the set-up still needs its object, so the run fails
  // although the port under test is not the one missing.
  rig.hub.missing = {3};
  EXPECT_EQ(rig.Run(Wanted(kind::kAnyDevice, kind::kNoDevice)), hshub::kFailure);
  EXPECT_TRUE(rig.log.Has("Could not get the hub port object for port number : 3\n"));
  // The embedded port is never visited.
  Rig embedded;
  embedded.hub.devices = {{1, bit::kHighSpeed}};
  embedded.hub.missing = {4};
  EXPECT_EQ(embedded.Run(Wanted(kind::kAnyDevice, kind::kNoDevice)), 0);
}

}  // namespace
