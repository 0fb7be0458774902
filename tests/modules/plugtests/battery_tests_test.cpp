// The bodies of the battery status, PD remote wake and CHARGING_POLICY tests
// over a scripted device and operator: fixed and detachable batteries, a
// removal that loses the device, short status answers, the wake masks and
// their reports, and the charging policies.
#include <gtest/gtest.h>

#include <map>

#include <corekit/exceptions.h>

#include "pd_fixtures.h"
#include "plugtests/assertions.h"
#include "plugtests/battery_tests.h"

namespace {

using namespace pdfix;
using namespace plug;

// A battery of the scripted device.
struct ScriptedBattery {
  // Decides the answer to the fixed-or-detachable question in Actions: true there means fixed, so
  // the callback returns the negation of this field.
  bool detachable = true;
  // When false, taking the battery out also takes the device away: present turns false until a
  // reattach prompt brings it back.
  bool reachable = true;
  // Goes into byte 0 of the status answer, but only while the battery is attached; a removed one
  // reports 0 there.
  uint8_t attributes = 1;
  // Bits ORed into byte 3 on top of the mirrored wake mask, so a test can show a wake bit that no
  // mask asked for.
  uint8_t wakeExtra = 0;
  bool attached = true;
};

// The fixture plays both the device and the operator. The callbacks from Services and Actions
// capture this and read its fields when called, so a test sets the fields, runs one body, then
// checks what the vectors, resets and the log recorded. The callbacks must not outlive the
// fixture.
class BatteryTestsTest : public testing::Test {
 protected:
  BatteryTestsTest() {
    batteries[1] = {};
    // One Battery Info descriptor, battery 1, as the PD capability says.
    set = Bos({kPdCapability, kBatteryInfo});
  }

  // Rebuilds the battery map and the BOS set together, because the body takes its ids from the set
  // while the status callback answers from the map. Pass one or two ids: with another number the
  // map changes but the set keeps its old content.
  void UseBatteries(std::vector<uint8_t> ids, uint32_t attributes) {
    Bytes cap = PdCapabilityWith(attributes);
    std::vector<Bytes> caps = {cap};
    batteries.clear();
    for (uint8_t id : ids) {
      caps.push_back(BatteryWith(6, id));
      batteries[id] = {};
    }
    // The PD capability is counted in caps too, so a size of 2 means one battery and 3 means two.
    if (caps.size() == 2) set = Bos({caps[0], caps[1]});
    if (caps.size() == 3) set = Bos({caps[0], caps[1], caps[2]});
  }

  DescriptorServices Services() {
    DescriptorServices services;
    services.readBos = [this](CBOSDescriptor& bos) -> RETURN_CODE {
      const _USB_DEVICE_DESCRIPTOR device = DeviceOf(0x0320);
      bos.SetDescriptors(set.data(), &device);
      return 0;
    };
    // The number passed by reference is left untouched, so the body goes on with the value it put
    // there before asking.
    services.integerIn = [this](const char* prompt, const char*, uint32_t&, uint32_t, uint32_t) {
      asked.emplace_back(prompt);
    };
    // The id is recorded before the lookup, so statusReads counts failed reads as well as good
    // ones.
    services.batteryStatus = [this](uint8_t id, _FW_USB_PD_BATTERY_STATUS_STRUCTURE& status) -> RETURN_CODE {
      statusReads.push_back(id);
      status = {};
      const auto found = batteries.find(id);
      // A lost device and an unknown id give the same error; the find above keeps an unknown id
      // from being added to the map.
      if (!present || found == batteries.end()) return static_cast<RETURN_CODE>(0x80004008u);
      const ScriptedBattery& b = found->second;
      status.bytes[0] = b.attached ? b.attributes : 0;
      status.bytes[1] = 50;
      // With mask 2 accepted and no extra bits this byte is 2; with mirrored off it is 0, like a
      // device that takes the mask but does not report it.
      status.bytes[3] = static_cast<uint8_t>((mirrored ? mask : 0) | b.wakeExtra);
      // The result is the length of the answer, 8 unless a test overrides it. Testing count first
      // avoids operator[] inserting a zero length for a battery without an override.
      return statusLength.count(id) ? statusLength[id] : 8;
    };
    // The policy is recorded before the stall is decided, so a refused request still shows in
    // policies.
    services.chargingPolicy = [this](uint16_t policy) -> RETURN_CODE {
      policies.push_back(policy);
      return policy == stalledPolicy ? static_cast<RETURN_CODE>(0x80004008u) : 0;
    };
    return services;
  }

  DeviceActions Actions() {
    DeviceActions actions;
    actions.noUsb = [this] { return noUsb; };
    actions.inform = [this](const char* text) {
      asked.emplace_back(text);
      // The operator does what the box says.
      for (auto& [id, b] : batteries) {
        // A text counts as an order only if it starts with the verb and holds the id followed by a
        // full stop, such as "ID 1.". Keep ids to one digit: a prompt for 11 also contains "1."
        // and would move battery 1 too.
        if (std::string(text).find("Remove") == 0 && std::string(text).find(std::to_string(id) + ".") != std::string::npos) {
          b.attached = false;
          if (!b.reachable) present = false;
        }
        if (std::string(text).find("Reattach") == 0 && std::string(text).find(std::to_string(id) + ".") != std::string::npos) {
          b.attached = true;
          // Reattaching restores the device whether or not the removal had lost it.
          present = true;
        }
      }
    };
    actions.decide = [this](const char* question, const char*, const char*) {
      asked.emplace_back(question);
      const std::string q = question;
      // Takes the single character after "ID ", or else after "battery ", as the id: "ID 1" gives
      // '1' - '0' = 1. A question must contain one of the two phrases, and the id must be one
      // digit.
      const uint8_t id = static_cast<uint8_t>(q[q.find("ID ") != std::string::npos ? q.find("ID ") + 3 : q.find("battery ") + 8] - '0');
      const ScriptedBattery& b = batteries[id];
      // The conditional binds last: a fixed-or-detachable question gets !detachable, and any other
      // gets reachable || operatorSaysReachable. The second flag lets the operator be wrong
      // without changing what the device does.
      return q.find("fixed or detachable") != std::string::npos ? !b.detachable : b.reachable || operatorSaysReachable;
    };
    // Attempts are counted even when they fail, so resets is the number of tries.
    actions.reenumerate = [this] {
      ++resets;
      return present;
    };
    actions.hasDevice = [this] { return present; };
    // A refused mask is recorded but not stored, so byte 3 goes on mirroring the last accepted
    // one. With stallFrom at 2, mask 1 is stored and masks 2 and 4 are refused.
    actions.setWakeMask = [this](uint8_t value) -> RETURN_CODE {
      masks.push_back(value);
      if (maskStalls || value >= stallFrom) return static_cast<RETURN_CODE>(0x80004008u);
      mask = value;
      return 0;
    };
    actions.remoteWakeCapable = [this] { return wakeCapable; };
    actions.superSpeed = [this] { return superSpeed; };
    // A null action is replaced by a marker, since a std::string cannot be built from a null
    // pointer.
    actions.remoteWake = [this](bool, const char* action) {
      wakes.emplace_back(action != nullptr ? action : "(USB 2)");
      // The wake is made by inserting the battery, so every battery counts as attached afterwards,
      // even when the wake itself is scripted to fail.
      for (auto& [id, b] : batteries) b.attached = true;
      return wakeBehaves;
    };
    return actions;
  }

  void RunStatus() { RunBatteryStatusTest(log, &vif, false, bos, Services(), Actions()); }
  void RunWake(bool enabled = true) { RunRemoteWakeTest(log, &vif, false, enabled, bos, Services(), Actions()); }

  // The order of these three matters: members are initialised as declared, helper takes the
  // address of context, and bos is built from helper.
  tagKX_IOPTRS context{};
  CXhciHelper helper{&context};
  CBOSDescriptor bos{helper};
  // A PD 3 UFP file with one swappable battery.
  CVendorInfoFile vif = LoadVif("pd-device-ufp.xml");
  RecordingLog log;
  Bytes set;
  std::map<uint8_t, ScriptedBattery> batteries;
  std::map<uint8_t, RETURN_CODE> statusLength;
  bool present = true;
  bool mirrored = true;
  bool maskStalls = false;
  uint8_t stallFrom = 0xFF;  // masks from this one on stall
  bool operatorSaysReachable = false;
  bool wakeCapable = true;
  bool superSpeed = true;
  bool wakeBehaves = true;
  bool noUsb = false;
  uint8_t mask = 0;
  // Outside the policies 0 to 3 that the tests expect to be sent, so by default none stalls.
  uint16_t stalledPolicy = 0xFFFF;
  int resets = 0;
  std::vector<std::string> asked;
  std::vector<uint8_t> statusReads;
  std::vector<uint8_t> masks;
  std::vector<uint16_t> policies;
  std::vector<std::string> wakes;
};

// ---- TD 9.6 ----

TEST_F(BatteryTestsTest, ADetachableBatteryIsReadAttachedAndRemoved) {
  RunStatus();
  EXPECT_TRUE(log.rows.empty()) << testing::PrintToString(log.Texts());
  // One read with the battery in and one after its removal.
  EXPECT_EQ(statusReads, (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(resets, 3);  // before the loop, after the removal, after the reattachment
  EXPECT_TRUE(log.Has("Getting Battery Status: battery unattached."));
  EXPECT_TRUE(batteries[1].attached);
  EXPECT_TRUE(log.At(TEST_STATUS_ERROR).empty()) << testing::PrintToString(log.At(TEST_STATUS_ERROR));
}

TEST_F(BatteryTestsTest, ABatteryTheDeviceCannotLoseIsNotRemoved) {
  batteries[1].reachable = false;
  RunStatus();
  EXPECT_TRUE(log.Has("Removing battery 1 will render the Device Under Test inoperable."));
  EXPECT_EQ(statusReads, std::vector<uint8_t>{1});
  EXPECT_TRUE(batteries[1].attached);
  // Nobody is asked to take it out.
  for (const std::string& text : asked) EXPECT_NE(text.find("Remove"), 0u) << text;
  // Only the re-enumeration before the loop is left, because the other two follow a removal and a
  // reattachment.
  EXPECT_EQ(resets, 1);
}

TEST_F(BatteryTestsTest, AFixedBatteryIsReadOnceWithoutARemovalPrompt) {
  batteries[1].detachable = false;
  RunStatus();
  EXPECT_EQ(statusReads, std::vector<uint8_t>{1});
  EXPECT_TRUE(log.Has("Battery 1 is not detachable."));
  for (const std::string& text : asked) EXPECT_EQ(text.find("Remove"), std::string::npos) << text;
}

struct AttachedCase {
  const char* name;
  uint8_t attributes;
  uint8_t wakeExtra;
  std::vector<uint32_t> rows;
};

// WithParamInterface adds the parameter to the existing fixture; TestWithParam would bring in
// testing::Test a second time.
class AttachedStatusTest : public BatteryTestsTest, public testing::WithParamInterface<AttachedCase> {};

TEST_P(AttachedStatusTest, TheFieldsOfTheAttachedBattery) {
  // A fixed battery is read once, so the rows come from a single attached read.
  batteries[1].detachable = false;
  batteries[1].attributes = GetParam().attributes;
  batteries[1].wakeExtra = GetParam().wakeExtra;
  RunStatus();
  EXPECT_EQ(log.rows, GetParam().rows);
}

// Attributes 3 log nothing, 0 logs row 85 and 4 logs row 86. The extra wake bits 0x09 are 0x08 and
// 0x01: the case with 0x08 alone logs only 94, so 92 belongs to 0x01.
INSTANTIATE_TEST_SUITE_P(Fields, AttachedStatusTest,
                         testing::Values(AttachedCase{"Neither", 3, 0, {}}, AttachedCase{"Absent", 0, 0, {85}},
                                         AttachedCase{"Attribute4", 4, 0, {86}},
                                         AttachedCase{"WakeEventAndReserved", 3, 0x09, {92, 94}},
                                         AttachedCase{"ReservedOnly", 3, 0x08, {94}}),
                         [](const testing::TestParamInfo<AttachedCase>& info) { return info.param.name; });

TEST_F(BatteryTestsTest, ARemovalThatLosesTheDeviceSkipsTheUnattachedRead) {
  batteries[1].reachable = false;
  // The operator believes the device stays reachable: it does not.
  operatorSaysReachable = true;
  RunStatus();
  EXPECT_TRUE(log.Has("Re-enumeration of DUT failed."));
  EXPECT_EQ(log.Find("Re-enumeration of DUT failed.")->status, TEST_STATUS_ABORT);
  EXPECT_FALSE(log.Has("Getting Battery Status: battery unattached."));
  // The reattach prompt must come even though the device is gone, since it is what brings the
  // device back.
  EXPECT_TRUE(std::find(asked.begin(), asked.end(), "Reattach battery with battery ID 1.\n\nClick 'OK' to continue.") !=
              asked.end());
  EXPECT_TRUE(present);  // back after the reattachment
}

TEST_F(BatteryTestsTest, AShortStatusAbortsOneBatteryAndTheNextIsTested) {
  UseBatteries({1, 2}, 0x527C);
  vif = CVendorInfoFile();  // embedded-like: the operator gives the count
  // Both batteries are fixed so that each is read at most once and no removal prompt mixes in.
  batteries[1].detachable = false;
  batteries[2].detachable = false;
  statusLength[1] = 4;
  RunBatteryStatusTest(log, nullptr, true, bos, Services(), Actions());
  // All four rows come from battery 1, which answers 4 bytes instead of 8; battery 2 answers in
  // full.
  EXPECT_EQ(log.rows, (std::vector<uint32_t>{80, 81, 82, 83}));
  EXPECT_EQ(log.caught, std::vector<std::string>{"Cannot continue testing battery 1."});
  EXPECT_TRUE(log.Has("Aborted on battery with ID 1.  Continuing to next battery."));
  // The read of battery 2 shows that the exception ended only the work on battery 1.
  EXPECT_EQ(statusReads, (std::vector<uint8_t>{1, 2}));
  EXPECT_TRUE(log.Has("Testing battery: id=2"));
}

TEST_F(BatteryTestsTest, NoUsbEndsAfterTheSimulationLineWithoutAPrompt) {
  noUsb = true;
  RunStatus();
  EXPECT_TRUE(log.Has("Operating in device simulation mode:  the remainder of thi test requires a real device."));
  // Number prompts, boxes and questions are all recorded in asked, so an empty list rules out
  // every kind of prompt.
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(statusReads.empty());
}

// A device missing from the start throws out of the body, unlike one lost after a removal, which
// gives an abort line and lets the test go on.
TEST_F(BatteryTestsTest, AFailedFirstReenumerationLeavesTheBody) {
  present = false;
  EXPECT_THROW(RunStatus(), KXRunTimeException);
  EXPECT_TRUE(statusReads.empty());
}

// ---- TD 9.7 ----

TEST_F(BatteryTestsTest, EachWakeEventIsEnabledAndReported) {
  RunWake();
  EXPECT_TRUE(log.rows.empty()) << testing::PrintToString(log.Texts());
  // Each wake event is enabled alone, one bit per mask, and the mirrored byte 3 matches each time.
  EXPECT_EQ(masks, (std::vector<uint8_t>{1, 2, 4}));
  EXPECT_EQ(wakes, std::vector<std::string>{"by inserting battery with ID 1"});
  EXPECT_TRUE(log.At(TEST_STATUS_FAIL).empty());
}

struct WakeCase {
  const char* name;
  bool mirrored;
  bool stalls;
  bool behaves;
  bool superSpeed;
  bool detachable;
  std::vector<uint32_t> rows;
  std::vector<std::string> fails;
  std::vector<uint8_t> masks;
};

class WakeMaskTest : public BatteryTestsTest, public testing::WithParamInterface<WakeCase> {};

TEST_P(WakeMaskTest, MasksReportsAndTheWake) {
  const WakeCase& c = GetParam();
  mirrored = c.mirrored;
  maskStalls = c.stalls;
  wakeBehaves = c.behaves;
  superSpeed = c.superSpeed;
  batteries[1].detachable = c.detachable;
  RunWake();
  EXPECT_EQ(log.rows, c.rows) << testing::PrintToString(log.Texts());
  EXPECT_EQ(log.At(TEST_STATUS_FAIL), c.fails);
  EXPECT_EQ(masks, c.masks);
}

// NotMirrored accepts masks 1, 2 and 4 but reports 0 in byte 3, which gives row 90 three times;
// FixedOnly sends the same masks and logs it one time fewer. Stalled refuses mask 1, so row 79 is
// logged and no further mask is sent. NoWake mirrors correctly, so its one row 90 comes from the
// failed wake. HighSpeed expects the failure line even though its wake succeeds.
INSTANTIATE_TEST_SUITE_P(
    Devices, WakeMaskTest,
    testing::Values(
        WakeCase{"NotMirrored", false, false, true, true, true, {90, 90, 90}, {}, {1, 2, 4}},
        WakeCase{"Stalled", true, true, true, true, true, {79}, {}, {1}},
        WakeCase{"NoWake", true, false, false, true, true, {90}, {}, {1, 2, 4}},
        // Only fixed batteries: the masks are still checked, no wake is tried.
        WakeCase{"FixedOnly", false, false, true, true, false, {90, 90}, {}, {1, 2, 4}},
        WakeCase{"HighSpeed", true, false, true, false, true, {}, {"Internal error - USB 2.0 remote wake not finished"},
                 {1, 2, 4}},
        // Below SuperSpeed the wake is still tried, and one that fails is told.
        WakeCase{"HighSpeedNoWake", true, false, false, false, true, {90},
                 {"Internal error - USB 2.0 remote wake not finished"}, {1, 2, 4}}),
    [](const testing::TestParamInfo<WakeCase>& info) { return info.param.name; });

// Mask 1 is accepted and mask 2 refused. A later stall adds a failure line to row 79, while the
// Stalled case above, refused at its first mask, expects the row alone.
TEST_F(BatteryTestsTest, AStalledLaterMaskIsAFailureLine) {
  stallFrom = 2;
  RunWake();
  EXPECT_EQ(log.rows, std::vector<uint32_t>{79});
  EXPECT_EQ(log.At(TEST_STATUS_FAIL), std::vector<std::string>{"SetPDFeature failed. (status=0x80004008)"});
}

TEST_F(BatteryTestsTest, ADeviceThatCannotWakeEndsAfterOneLine) {
  wakeCapable = false;
  RunWake();
  EXPECT_TRUE(log.Has("Device Under Test does not support Remote Wake.  Ending Test."));
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(masks.empty());
}

TEST_F(BatteryTestsTest, NoUsbEndsTheWakeTestAfterTheSimulationLine) {
  noUsb = true;
  RunWake();
  EXPECT_TRUE(log.Has("Operating in device simulation mode:  the remainder of this test requires a real device."));
  EXPECT_TRUE(masks.empty());
  EXPECT_TRUE(asked.empty());
}

TEST_F(BatteryTestsTest, NoPdCapabilityEndsTheWakeTest) {
  set = Bos({kUsb20Extension, kSuperSpeed});
  RunRemoteWakeTest(log, nullptr, true, true, bos, Services(), Actions());
  EXPECT_TRUE(log.Has("Device Under Test does not have a PD Capability Descriptor."));
  // The capability is looked for before remote wake is announced, so this line must not appear
  // although the scripted device can wake.
  EXPECT_FALSE(log.Has("Device Under Test supports Remote Wake."));
  EXPECT_TRUE(masks.empty());
  EXPECT_TRUE(asked.empty());
}

TEST_F(BatteryTestsTest, AVifWithoutUpstreamPortEndsThePolicyTestBeforeTheBos) {
  // Not embedded and no VIF: no UFP to select, so no BOS set is read.
  RunChargingPolicyTest(log, nullptr, false, bos, Services());
  EXPECT_FALSE(log.At(TEST_STATUS_FAIL).empty());
  EXPECT_FALSE(log.Has("Device Under Test does not have a BOS descriptor and so does not support PD."));
  EXPECT_TRUE(policies.empty());
}

// Clearing present makes hasDevice and reenumerate both answer false, and the body must throw
// before it sends a mask.
TEST_F(BatteryTestsTest, NoDeviceIsAnInternalError) {
  present = false;
  EXPECT_THROW(RunWake(), KXRunTimeException);
  EXPECT_TRUE(masks.empty());
}

// ---- TD 9.8 ----

struct PolicyCase {
  const char* name;
  uint32_t attributes;
  uint16_t stalled;
  std::vector<uint16_t> sent;
  std::vector<uint32_t> rows;
};

class ChargingPolicyTest : public BatteryTestsTest, public testing::WithParamInterface<PolicyCase> {};

TEST_P(ChargingPolicyTest, EveryPolicyWhenTheFeatureIsAnnounced) {
  // Replaces the default set, so the attributes of the case decide whether the policies are sent.
  set = Bos({PdCapabilityWith(GetParam().attributes), kBatteryInfo});
  stalledPolicy = GetParam().stalled;
  RunChargingPolicyTest(log, &vif, false, bos, Services());
  EXPECT_EQ(policies, GetParam().sent);
  EXPECT_EQ(log.rows, GetParam().rows);
}

// The attributes 0x4A7C and 0x4A5C differ only in bit 0x20, and without it no policy goes out. In
// TwoStalled policy 2 is refused, yet 3 is still sent and row 79 is logged once.
INSTANTIATE_TEST_SUITE_P(Policies, ChargingPolicyTest,
                         testing::Values(PolicyCase{"All", 0x4A7C, 0xFFFF, {0, 1, 2, 3}, {}},
                                         PolicyCase{"TwoStalled", 0x4A7C, 2, {0, 1, 2, 3}, {79}},
                                         PolicyCase{"NotAnnounced", 0x4A5C, 0xFFFF, {}, {}}),
                         [](const testing::TestParamInfo<PolicyCase>& info) { return info.param.name; });

TEST_F(BatteryTestsTest, TheShortPdCapabilityEndsThePolicyTestBeforeAnyRequest) {
  set = Bos({ShortPdCapability()});
  RunChargingPolicyTest(log, &vif, false, bos, Services());
  EXPECT_TRUE(policies.empty());
  EXPECT_EQ(log.At(TEST_STATUS_ABORT), std::vector<std::string>{"Unsupported PD Capability Descriptor format."});
}

TEST_F(BatteryTestsTest, NoDeviceSendsNoPolicy) {
  DescriptorServices services = Services();
  // An empty callback is how the body learns that there is no device. Services returns by value,
  // so only this local copy is changed.
  services.chargingPolicy = nullptr;
  try {
    RunChargingPolicyTest(log, &vif, false, bos, services);
    // Reached only if nothing was thrown. The try block is used instead of EXPECT_THROW so that
    // the message can be compared as well.
    FAIL() << "no exception";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Internal error - no Device Under Test.");
  }
  EXPECT_TRUE(policies.empty());
}

}  // namespace
