// The root port's PORTSC state machine: connect, reset and warm reset into
// the enabled state, write-1-to-clear change bits, power, link state writes.
#include <rigsim/descriptor_device.h>
#include <rigsim/bus_trace.h>
#include <rigsim/root_port.h>

#include <gtest/gtest.h>

#include "test_devices.h"

namespace rigsim {
namespace {

using namespace portsc;

uint32_t Pls(uint32_t v) { return (v & kPlsMask) >> kPlsShift; }
uint32_t Speed(uint32_t v) { return (v & kSpeedMask) >> kSpeedShift; }

// The rig's "clear every pending change" write: keeps enable, reset and link
// state untouched and writes back the change bits it read.
uint32_t ClearChangesValue(uint32_t v) { return (v & 0x4E7FFFE8u) | (v & kCec); }

class RootPortTest : public ::testing::Test {
 protected:
  std::shared_ptr<DescriptorDevice> Device(UsbSpeed speed) {
    return std::make_shared<DescriptorDevice>("dut", speed, testing::SsDescriptors());
  }
  RootPort usb2_{1, {PortProtocol::Usb2, UsbSpeed::High, false}, 10};
  RootPort usb3_{5, {PortProtocol::Usb3, UsbSpeed::Super, false}, 10};
};

TEST_F(RootPortTest, Usb2AttachWaitsForResetThenEnables) {
  ASSERT_FALSE(usb2_.Attach(Device(UsbSpeed::High)));
  uint32_t v = usb2_.Portsc(0);
  EXPECT_EQ(v & (kCcs | kPed | kCsc | kPp), kCcs | kCsc | kPp);
  EXPECT_EQ(Pls(v), link_state::kPolling);
  EXPECT_EQ(Speed(v), 3u) << "high speed";
  EXPECT_FALSE(usb2_.ConnectedDevice()->State() == DeviceState::Default);

  usb2_.WritePortsc(ClearChangesValue(v) | kPr, 100);
  v = usb2_.Portsc(105);
  EXPECT_TRUE(v & kPr) << "reset still running";
  EXPECT_FALSE(v & kPed);
  EXPECT_FALSE(v & kCsc) << "the change was cleared by the same write";

  v = usb2_.Portsc(110);
  EXPECT_FALSE(v & kPr);
  EXPECT_EQ(v & (kPed | kPrc), kPed | kPrc);
  EXPECT_EQ(Pls(v), link_state::kU0);
  EXPECT_EQ(usb2_.ConnectedDevice()->State(), DeviceState::Default);
}

// Compliance Mode: a USB 3 link written to PLS 10 stays there, not enabled,
// until a warm reset trains it to U0; a USB 2 port takes no such state.
TEST_F(RootPortTest, ComplianceModeIsLeftByAWarmReset) {
  ASSERT_FALSE(usb3_.Attach(Device(UsbSpeed::Super)));
  ASSERT_FALSE(usb2_.Attach(Device(UsbSpeed::High)));
  const uint32_t compliance = kPp | kLws | (uint32_t{link_state::kCompliance} << kPlsShift);
  usb3_.WritePortsc(compliance, 0);
  uint32_t v = usb3_.Portsc(0);
  EXPECT_EQ(Pls(v), link_state::kCompliance);
  EXPECT_FALSE(v & kPed);
  usb3_.WritePortsc(kPp | kLws, 1);
  EXPECT_EQ(Pls(usb3_.Portsc(1)), link_state::kCompliance) << "only a warm reset leaves it";

  usb3_.WritePortsc(kPp | kWpr, 2);
  v = usb3_.Portsc(20);
  EXPECT_EQ(Pls(v), link_state::kU0);
  EXPECT_EQ(v & (kPed | kWrc), kPed | kWrc);

  usb2_.WritePortsc(compliance, 0);
  EXPECT_NE(Pls(usb2_.Portsc(0)), link_state::kCompliance);
}

TEST_F(RootPortTest, Usb3AttachTrainsStraightIntoEnabled) {
  ASSERT_FALSE(usb3_.Attach(Device(UsbSpeed::Super)));
  const uint32_t v = usb3_.Portsc(0);
  EXPECT_EQ(v & (kCcs | kPed | kCsc), kCcs | kPed | kCsc);
  EXPECT_EQ(Pls(v), link_state::kU0);
  EXPECT_EQ(Speed(v), 4u);
  EXPECT_EQ(usb3_.ConnectedDevice()->State(), DeviceState::Default);
  EXPECT_EQ(usb3_.Portli(), 0u) << "one lane each way, counted from 0";
}

TEST_F(RootPortTest, WarmResetSetsBothResetChanges) {
  ASSERT_FALSE(usb3_.Attach(Device(UsbSpeed::Super)));
  usb3_.WritePortsc(ClearChangesValue(usb3_.Portsc(0)), 0);
  usb3_.WritePortsc((usb3_.Portsc(0) & ~kPed) | kWpr, 0);
  EXPECT_FALSE(usb3_.Portsc(5) & kWpr) << "WPR always reads 0";
  const uint32_t v = usb3_.Portsc(10);
  EXPECT_EQ(v & (kWpr | kWrc | kPrc | kPed), kWrc | kPrc | kPed);
  usb3_.WritePortsc(ClearChangesValue(v), 10);
  EXPECT_EQ(usb3_.Portsc(10) & kChangeMask, 0u);
  EXPECT_TRUE(usb3_.Portsc(10) & kPed) << "clearing changes leaves the port enabled";
}

TEST_F(RootPortTest, WarmResetBitIsReservedOnUsb2Ports) {
  ASSERT_FALSE(usb2_.Attach(Device(UsbSpeed::High)));
  usb2_.WritePortsc(kPp | kWpr, 0);
  EXPECT_EQ(usb2_.Portsc(50) & (kWpr | kPr | kPrc | kWrc), 0u);
}

TEST_F(RootPortTest, EachChangeBitClearsOnlyWhenWrittenWithOne) {
  ASSERT_FALSE(usb2_.Attach(Device(UsbSpeed::High)));
  usb2_.Reset(false, 0);
  ASSERT_EQ(usb2_.Portsc(10) & (kCsc | kPrc), kCsc | kPrc);
  usb2_.WritePortsc(kPp | kPrc, 10);  // only PRC
  EXPECT_EQ(usb2_.Portsc(10) & (kCsc | kPrc), kCsc);
  usb2_.WritePortsc(kPp, 10);  // zeros clear nothing
  EXPECT_EQ(usb2_.Portsc(10) & kCsc, kCsc);
  EXPECT_TRUE(usb2_.Portsc(10) & kPed) << "writing 0 to PED does not disable";
}

TEST_F(RootPortTest, WritingOneToEnableDisablesThePort) {
  ASSERT_FALSE(usb2_.Attach(Device(UsbSpeed::High)));
  usb2_.Reset(false, 0);
  usb2_.WritePortsc((usb2_.Portsc(10) & ~kChangeMask) | kPed, 10);
  const uint32_t v = usb2_.Portsc(10);
  EXPECT_FALSE(v & kPed);
  EXPECT_TRUE(v & kCcs);
  EXPECT_FALSE(v & kPec) << "a software disable is not an enable change";
}

TEST_F(RootPortTest, DetachAndAttachRaiseConnectChange) {
  ASSERT_FALSE(usb3_.Attach(Device(UsbSpeed::Super)));
  usb3_.WritePortsc(ClearChangesValue(usb3_.Portsc(0)), 0);
  const uint32_t generation = usb3_.Generation();
  auto device = usb3_.Detach();
  ASSERT_TRUE(device);
  uint32_t v = usb3_.Portsc(0);
  EXPECT_EQ(v & (kCcs | kPed | kCsc), kCsc);
  EXPECT_EQ(Pls(v), link_state::kRxDetect);
  EXPECT_EQ(Speed(v), 0u);
  EXPECT_NE(usb3_.Generation(), generation);
  EXPECT_EQ(device->State(), DeviceState::Detached);
  EXPECT_FALSE(usb3_.Detach()) << "nothing left to unplug";
}

TEST_F(RootPortTest, RefusesTheWrongKindOfDevice) {
  EXPECT_TRUE(usb3_.Attach(Device(UsbSpeed::High))) << "a USB 2 device cannot use a USB 3 port";
  ASSERT_FALSE(usb2_.Attach(Device(UsbSpeed::Super)));
  EXPECT_EQ(Speed(usb2_.Portsc(0)), 3u) << "a SuperSpeed device's USB 2 side connects at high speed";
  EXPECT_TRUE(usb2_.Attach(Device(UsbSpeed::High))) << "port already taken";
}

TEST_F(RootPortTest, PowerOffDropsTheConnectionAndPowerOnFindsItAgain) {
  ASSERT_FALSE(usb3_.Attach(Device(UsbSpeed::Super)));
  usb3_.WritePortsc(ClearChangesValue(usb3_.Portsc(0)) & ~kPp, 0);
  uint32_t v = usb3_.Portsc(0);
  EXPECT_EQ(v & (kPp | kCcs | kPed), 0u);
  EXPECT_EQ(usb3_.ConnectedDevice(), nullptr);
  usb3_.PowerOn();
  v = usb3_.Portsc(0);
  EXPECT_EQ(v & (kPp | kCcs | kPed | kCsc), kPp | kCcs | kPed | kCsc);
}

TEST_F(RootPortTest, LinkStateWritesNeedTheStrobe) {
  ASSERT_FALSE(usb3_.Attach(Device(UsbSpeed::Super)));
  const uint32_t base = ClearChangesValue(usb3_.Portsc(0));
  usb3_.WritePortsc(base, 0);
  usb3_.WritePortsc((base & ~kPlsMask) | (3u << kPlsShift), 0);
  EXPECT_EQ(Pls(usb3_.Portsc(0)), link_state::kU0) << "no LWS: PLS is not written";
  usb3_.WritePortsc((base & ~kPlsMask) | (3u << kPlsShift) | kLws, 0);
  EXPECT_EQ(Pls(usb3_.Portsc(0)), link_state::kU3);
  EXPECT_FALSE(usb3_.Portsc(0) & kLws) << "LWS reads as 0";
  usb3_.WritePortsc((ClearChangesValue(usb3_.Portsc(0)) & ~kPlsMask) | kLws, 0);
  const uint32_t v = usb3_.Portsc(0);
  EXPECT_EQ(Pls(v), link_state::kU0);
  EXPECT_TRUE(v & kPlc) << "resume completion reports a link state change";
}

TEST_F(RootPortTest, Usb2ResumeGoesThroughTheResumeState) {
  ASSERT_FALSE(usb2_.Attach(Device(UsbSpeed::High)));
  usb2_.Reset(false, 0);
  const uint32_t base = ClearChangesValue(usb2_.Portsc(10)) & ~kPlsMask;
  usb2_.WritePortsc(base, 10);
  usb2_.WritePortsc(base | (3u << kPlsShift) | kLws, 10);
  usb2_.WritePortsc(base | (15u << kPlsShift) | kLws, 10);
  EXPECT_EQ(Pls(usb2_.Portsc(10)), link_state::kResume);
  usb2_.WritePortsc(base | kLws, 10);
  EXPECT_EQ(Pls(usb2_.Portsc(10)), link_state::kU0);
  EXPECT_TRUE(usb2_.Portsc(10) & kPlc);
}

TEST_F(RootPortTest, ResetWithoutADeviceEndsDisabled) {
  usb2_.Reset(false, 0);
  const uint32_t v = usb2_.Portsc(10);
  EXPECT_EQ(v & (kPr | kPed | kPrc), kPrc);
}

// L1 on a USB 2 port: PLS=U2 with the strobe from U0 sends the LPM token and
// PORTPMSC.L1S reports the device's answer; the rest of PORTPMSC is software's.
struct L1Case {
  const char* name;
  bool lpm;           // the device declares LPM in its BOS
  bool enabled;       // the port was reset into the enabled state
  uint32_t l1Status;  // PORTPMSC.L1S after the request
  uint8_t linkAfter;
  WakeKnobs knobs = {};  // how the device answers the token
};

class RootPortL1Test : public ::testing::TestWithParam<L1Case> {};

TEST_P(RootPortL1Test, L1StatusAnswersTheRequest) {
  const L1Case& c = GetParam();
  DescriptorSet set = testing::SsDescriptors();
  set.bos = c.lpm ? std::vector<uint8_t>{0x05, 0x0F, 0x0C, 0x00, 0x01, 0x07, 0x10, 0x02, 0x02, 0x00, 0x00, 0x00}
                  : std::vector<uint8_t>{0x05, 0x0F, 0x0C, 0x00, 0x01, 0x07, 0x10, 0x02, 0x00, 0x00, 0x00, 0x00};
  RootPort port{1, {PortProtocol::Usb2, UsbSpeed::High, false}, 10};
  auto device = std::make_shared<DescriptorDevice>("dut", UsbSpeed::High, set);
  device->SetWakeKnobs(c.knobs);
  ASSERT_FALSE(port.Attach(device));
  if (c.enabled) port.Reset(false, 0);
  port.WritePortpmsc(0x0000'0512u | portpmsc::kL1StatusMask);  // slot 5, BESL 1, L1S written as 7
  EXPECT_EQ(port.Portpmsc(), 0x0000'0510u) << "L1S is the port's: software's 7 is not taken";
  const uint32_t base = ClearChangesValue(port.Portsc(10)) & ~(kPlsMask | kPed);
  port.WritePortsc(base | (2u << kPlsShift) | kLws, 10);  // the rig's L1 request
  EXPECT_EQ(port.Portpmsc() & portpmsc::kL1StatusMask, c.l1Status);
  EXPECT_EQ(port.Portpmsc() & ~portpmsc::kL1StatusMask, 0x0000'0510u);
  EXPECT_EQ(Pls(port.Portsc(10)), c.linkAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RootPortL1Test,
    ::testing::Values(L1Case{"Accepted", true, true, l1_status::kSuccess, link_state::kU2},
                      L1Case{"NoLpmTimesOut", false, true, l1_status::kTimeoutOrError, link_state::kU0},
                      L1Case{"DisabledPortSendsNothing", true, false, l1_status::kInvalid, link_state::kPolling},
                      // A profile gives the answer; the request carries BESL 1.
                      L1Case{"StaysInL0", true, true, 0, link_state::kU0, WakeKnobs{.l1Answer = 0}},
                      L1Case{"Nyet", true, true, 2, link_state::kU0, WakeKnobs{.l1Answer = 2}},
                      L1Case{"Stall", true, true, 3, link_state::kU0, WakeKnobs{.l1Answer = 3}},
                      L1Case{"AcceptedByKnob", false, true, 1, link_state::kU2, WakeKnobs{.l1Answer = 1}},
                      L1Case{"AcceptsFromTheValueSent", true, true, 1, link_state::kU2, WakeKnobs{.l1AcceptsFrom = 1}},
                      L1Case{"NyetBelowItsFirstValue", true, true, 2, link_state::kU0, WakeKnobs{.l1AcceptsFrom = 2}},
                      L1Case{"NoLpmIgnoresItsFirstValue", false, true, l1_status::kTimeoutOrError, link_state::kU0,
                             WakeKnobs{.l1AcceptsFrom = 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RootPortTest, L1ResumesToU0AndAnotherRequestIsAnsweredAgain) {
  DescriptorSet set = testing::SsDescriptors();
  set.bos = {0x05, 0x0F, 0x0C, 0x00, 0x01, 0x07, 0x10, 0x02, 0x02, 0x00, 0x00, 0x00};
  ASSERT_FALSE(usb2_.Attach(std::make_shared<DescriptorDevice>("dut", UsbSpeed::High, set)));
  usb2_.Reset(false, 0);
  const uint32_t base = ClearChangesValue(usb2_.Portsc(10)) & ~(kPlsMask | kPed);
  usb2_.WritePortsc(base | (2u << kPlsShift) | kLws, 10);
  ASSERT_EQ(Pls(usb2_.Portsc(10)), link_state::kU2);
  usb2_.WritePortsc(base | (2u << kPlsShift) | kLws, 10);
  EXPECT_EQ(usb2_.Portpmsc() & 7u, l1_status::kSuccess) << "a request from L1 changes nothing";
  usb2_.WritePortsc(base | kLws, 10);  // the rig's resume: U0 with the strobe
  EXPECT_EQ(Pls(usb2_.Portsc(10)), link_state::kU0);
  EXPECT_TRUE(usb2_.Portsc(10) & kPed);
}

// A device in L1 ends it at its wake button only when the L1 request
// enabled its remote wake (PORTPMSC.RWE); the port is back in U0 with PLC.
struct L1WakeCase {
  const char* name;
  bool remoteWakeEnable;
  bool neverSignals;
  bool woke;
};

class RootPortL1WakeTest : public ::testing::TestWithParam<L1WakeCase> {};

TEST_P(RootPortL1WakeTest, TheWakeButtonEndsL1WhenTheRequestAllowedIt) {
  const L1WakeCase& c = GetParam();
  DescriptorSet set = testing::SsDescriptors();
  set.bos = {0x05, 0x0F, 0x0C, 0x00, 0x01, 0x07, 0x10, 0x02, 0x02, 0x00, 0x00, 0x00};
  auto device = std::make_shared<DescriptorDevice>("dut", UsbSpeed::High, set);
  device->SetWakeKnobs(WakeKnobs{.neverSignals = c.neverSignals});
  RootPort port{1, {PortProtocol::Usb2, UsbSpeed::High, false}, 10};
  ASSERT_FALSE(port.Attach(device));
  port.Reset(false, 0);
  port.WritePortpmsc(0x0000'0510u | (c.remoteWakeEnable ? portpmsc::kRemoteWakeEnable : 0u));
  const uint32_t base = ClearChangesValue(port.Portsc(10)) & ~(kPlsMask | kPed);
  port.WritePortsc(ClearChangesValue(port.Portsc(10)), 10);
  port.WritePortsc(base | (2u << kPlsShift) | kLws, 10);
  ASSERT_EQ(Pls(port.Portsc(10)), link_state::kU2);
  port.WritePortsc(ClearChangesValue(port.Portsc(10)), 10);
  EXPECT_EQ(port.RemoteWake(), c.woke);
  EXPECT_EQ(Pls(port.Portsc(10)), c.woke ? link_state::kU0 : link_state::kU2);
  EXPECT_EQ((port.Portsc(10) & kPlc) != 0, c.woke);
}

INSTANTIATE_TEST_SUITE_P(Cases, RootPortL1WakeTest,
                         ::testing::Values(L1WakeCase{"Enabled", true, false, true},
                                           L1WakeCase{"NotEnabled", false, false, false},
                                           L1WakeCase{"NeverSignals", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Port test control: a test mode written while the port is disabled puts it
// into its test state and reads back; only a controller reset ends it.
TEST_F(RootPortTest, TestControlWrittenWhileDisabledEntersTheTestState) {
  ASSERT_FALSE(usb2_.Attach(Device(UsbSpeed::High)));
  usb2_.WritePortpmsc(4u << portpmsc::kTestControlShift);  // Test_Packet
  EXPECT_EQ(usb2_.Portpmsc() >> portpmsc::kTestControlShift, 4u);
  EXPECT_EQ(Pls(usb2_.Portsc(0)), link_state::kTestMode);
  usb2_.ControllerReset();
  EXPECT_EQ(usb2_.Portpmsc(), 0u);
  EXPECT_EQ(Pls(usb2_.Portsc(0)), link_state::kPolling);
}

TEST_F(RootPortTest, TestControlOnAnEnabledPortLeavesTheLinkAlone) {
  ASSERT_FALSE(usb2_.Attach(Device(UsbSpeed::High)));
  usb2_.Reset(false, 0);
  usb2_.WritePortpmsc(1u << portpmsc::kTestControlShift);
  EXPECT_EQ(usb2_.Portpmsc() >> portpmsc::kTestControlShift, 1u) << "the field still reads back";
  EXPECT_EQ(Pls(usb2_.Portsc(10)), link_state::kU0);
}

TEST_F(RootPortTest, OverCurrentSetsOcaAndOccUntilPowerOff) {
  ASSERT_FALSE(usb2_.Attach(Device(UsbSpeed::High)));
  usb2_.WritePortsc(ClearChangesValue(usb2_.Portsc(0)), 0);
  usb2_.OverCurrent();
  uint32_t v = usb2_.Portsc(0);
  EXPECT_EQ(v & (kOca | kOcc), kOca | kOcc);
  usb2_.WritePortsc((v & ~kPed) | kOcc, 0);  // the rig's C_PORT_OVER_CURRENT clear
  v = usb2_.Portsc(0);
  EXPECT_EQ(v & (kOca | kOcc), kOca) << "OCC is write-1-to-clear; the condition stays";
  usb2_.WritePortsc(v & ~(kPp | kPed), 0);
  usb2_.PowerOn();
  EXPECT_EQ(usb2_.Portsc(0) & (kOca | kOcc), 0u) << "power off removes the fault";
}


// PORTPMSC as the port keeps it: what each kind of port clears on a
// connection, a hot reset, an HCRST and an LHCRST, the reserved bits of a
// USB 2 port by controller version; each fault of PortpmscRules against the
// good port.
enum class PmscEvent { None, Connect, HotReset, ControllerReset, LightReset };

struct PmscCase {
  const char* name;
  bool usb3;
  PortpmscRules rules;
  uint32_t written;
  PmscEvent event;
  uint32_t expected;
};

class RootPortPmscTest : public ::testing::TestWithParam<PmscCase> {};

TEST_P(RootPortPmscTest, KeepsWhatTheRulesKeep) {
  const PmscCase& c = GetParam();
  RootPort port = c.usb3 ? RootPort{5, {PortProtocol::Usb3, UsbSpeed::Super, false}, 10}
                         : RootPort{1, {PortProtocol::Usb2, UsbSpeed::High, false}, 10};
  port.SetPortpmscRules(c.rules);
  auto device = std::make_shared<DescriptorDevice>("dut", c.usb3 ? UsbSpeed::Super : UsbSpeed::High,
                                                   testing::SsDescriptors());
  if (c.event != PmscEvent::Connect) {
    ASSERT_FALSE(port.Attach(device));
  }
  port.WritePortpmsc(c.written);
  switch (c.event) {
    case PmscEvent::None: break;
    case PmscEvent::Connect: ASSERT_FALSE(port.Attach(device)); break;
    case PmscEvent::HotReset: port.WritePortsc(kPp | kPr, 0); break;
    case PmscEvent::ControllerReset: port.ControllerReset(0); break;
    case PmscEvent::LightReset: port.LightReset(); break;
  }
  EXPECT_EQ(port.Portpmsc(), c.expected);
}

constexpr uint32_t kUsb2Reserved = 0x0FFE0000u;      // bits 27:17
constexpr uint32_t kUsb2Fields = 0xF001FFF8u;        // test control, HLE, slot, BESL, RWE
constexpr uint32_t kUsb3Fields = 0x0001'FF01u;       // FLA, U2 time-out FFh, U1 time-out 1

INSTANTIATE_TEST_SUITE_P(
    Cases, RootPortPmscTest,
    ::testing::Values(
        PmscCase{"Usb2ReservedReadZero", false, {}, kUsb2Reserved | 0x0001'0508u, PmscEvent::None, 0x0001'0508u},
        PmscCase{"Usb2Bit16ReservedOn096", false, {.version096 = true}, 0x0FFF'0508u, PmscEvent::None, 0x0508u},
        PmscCase{"Usb2ReservedWritable", false, {.usb2ReservedWritable = true}, kUsb2Reserved, PmscEvent::None,
                 kUsb2Reserved},
        PmscCase{"Usb2L1StatusIsThePorts", false, {}, 0x0503u, PmscEvent::None, 0x0500u},
        PmscCase{"Usb2L1StatusWritable", false, {.l1StatusWritable = true}, 0x0501u, PmscEvent::None, 0x0501u},
        PmscCase{"Usb2ClearedByHcrst", false, {}, kUsb2Fields, PmscEvent::ControllerReset, 0},
        PmscCase{"Usb2KeptByHcrst", false, {.usb2KeptByReset = true}, kUsb2Fields, PmscEvent::ControllerReset,
                 kUsb2Fields},
        PmscCase{"Usb2KeptByLhcrst", false, {}, kUsb2Fields, PmscEvent::LightReset, kUsb2Fields},
        PmscCase{"Usb2ClearedByLhcrst", false, {.clearedByLightReset = true}, kUsb2Fields, PmscEvent::LightReset, 0},
        PmscCase{"Usb2HotResetKeepsAll", false, {}, kUsb2Fields, PmscEvent::HotReset, kUsb2Fields},
        PmscCase{"Usb3ConnectClearsFla", true, {}, kUsb3Fields, PmscEvent::Connect, 0xFF01u},
        PmscCase{"Usb3FlaKeptOnConnect", true, {.flaKeptOnConnect = true}, kUsb3Fields, PmscEvent::Connect,
                 kUsb3Fields},
        PmscCase{"Usb3HotResetClearsU1AndFla", true, {}, kUsb3Fields, PmscEvent::HotReset, 0xFF00u},
        PmscCase{"Usb3FlaKeptByHotReset", true, {.flaKeptByPortReset = true}, kUsb3Fields, PmscEvent::HotReset,
                 0x0001'FF00u},
        PmscCase{"Usb3U1KeptByHotReset", true, {.u1TimeoutKeptByPortReset = true}, kUsb3Fields, PmscEvent::HotReset,
                 0xFF01u},
        PmscCase{"Usb3ClearedByHcrst", true, {}, kUsb3Fields, PmscEvent::ControllerReset, 0},
        PmscCase{"Usb3U2KeptByHcrst", true, {.u2TimeoutKeptByReset = true}, kUsb3Fields, PmscEvent::ControllerReset,
                 0xFF00u},
        PmscCase{"Usb3KeptByLhcrst", true, {}, kUsb3Fields, PmscEvent::LightReset, kUsb3Fields},
        // The connection found again after the reset still ends FLA.
        PmscCase{"Usb3KeptByHcrst", true, {.usb3KeptByReset = true}, kUsb3Fields, PmscEvent::ControllerReset,
                 0xFF01u}),
    [](const auto& info) { return std::string(info.param.name); });

// An accepted L1 request that leaves L1S 0, and LWS that reads back as 1:
// the faults of a port whose link still goes to L1.
TEST(RootPortL1FaultTest, StatusAndStrobeAsTheRulesSay) {
  for (const bool fault : {false, true}) {
    SCOPED_TRACE(fault);
    RootPort port{1, {PortProtocol::Usb2, UsbSpeed::High, false}, 10};
    port.SetPortpmscRules({.l1WithoutStatus = fault, .lwsReadsOne = fault});
    auto device = std::make_shared<DescriptorDevice>("dut", UsbSpeed::High, testing::SsDescriptors());
    device->SetLpmAnswer(l1_status::kSuccess);
    ASSERT_FALSE(port.Attach(device));
    port.Reset(false, 0);
    port.WritePortpmsc(0x0100u);
    port.WritePortsc(kPp | kLws | (uint32_t{link_state::kU2} << kPlsShift), 20);
    const uint32_t v = port.Portsc(20);
    EXPECT_EQ(Pls(v), link_state::kU2);
    EXPECT_EQ(port.Portpmsc() & portpmsc::kL1StatusMask, fault ? 0u : l1_status::kSuccess);
    EXPECT_EQ((v & kLws) != 0, fault);
  }
}

// The device's own handshake to the LPM token, whatever its descriptors
// say; a compliance device accepts unless the bench says otherwise.
TEST(RootPortL1FaultTest, TheDevicesLpmAnswerIsTheStatus) {
  for (const uint8_t answer : {uint8_t{1}, uint8_t{2}, uint8_t{3}, uint8_t{4}}) {
    SCOPED_TRACE(int{answer});
    RootPort port{1, {PortProtocol::Usb2, UsbSpeed::High, false}, 10};
    auto device = std::make_shared<DescriptorDevice>("dut", UsbSpeed::High, testing::SsDescriptors());
    device->SetLpmAnswer(answer);
    ASSERT_FALSE(port.Attach(device));
    port.Reset(false, 0);
    port.WritePortsc(kPp | kLws | (uint32_t{link_state::kU2} << kPlsShift), 20);
    EXPECT_EQ(port.Portpmsc() & portpmsc::kL1StatusMask, answer);
    EXPECT_EQ(Pls(port.Portsc(20)), answer == 1 ? link_state::kU2 : link_state::kU0);
  }
}

// The LPM token goes to the device the L1 Device Slot names: the controller
// tells the port which slot that is, and a slot of no device there gets no
// answer, whatever the plugged device would have said.
TEST(RootPortL1FaultTest, TheL1DeviceSlotNamesTheDevice) {
  for (const uint8_t named : {uint8_t{3}, uint8_t{4}, uint8_t{0}}) {
    SCOPED_TRACE(int{named});
    RootPort port{1, {PortProtocol::Usb2, UsbSpeed::High, false}, 10};
    std::vector<uint8_t> asked;
    port.SetL1DeviceSlotCheck([&asked](uint8_t slot) {
      asked.push_back(slot);
      return slot == 3;
    });
    auto device = std::make_shared<DescriptorDevice>("dut", UsbSpeed::High, testing::SsDescriptors());
    device->SetLpmAnswer(l1_status::kSuccess);
    ASSERT_FALSE(port.Attach(device));
    port.Reset(false, 0);
    port.WritePortpmsc(uint32_t{named} << 8);
    port.WritePortsc(kPp | kLws | (uint32_t{link_state::kU2} << kPlsShift), 20);
    EXPECT_EQ(asked, std::vector<uint8_t>{named});
    EXPECT_EQ(port.Portpmsc() & portpmsc::kL1StatusMask, named == 3 ? l1_status::kSuccess : l1_status::kTimeoutOrError);
    EXPECT_EQ(Pls(port.Portsc(20)), named == 3 ? link_state::kU2 : link_state::kU0);
  }
}

}  // namespace

namespace {

// The port states the port tests drive a root port through, and what a
// write of theirs leaves in PORTSC at once and once a reset's time (10 ms)
// is up, with the change bits that went to 1 (each a Port Status Change
// Event on the controller).
enum class Start { Usb3Enabled, Usb3Disabled, Usb3DisabledEmpty, Usb3WarmResetDone, Usb2Enabled, Usb2Disabled };

struct WriteCase {
  const char* name;
  Start start;
  uint32_t written;
  uint32_t atOnce;
  uint32_t after;
  uint32_t raised;  // change bits set by the write
};

class RootPortWriteTest : public ::testing::TestWithParam<WriteCase> {
 protected:
  RootPort& Arrange(Start start) {
    const bool usb3 = start != Start::Usb2Enabled && start != Start::Usb2Disabled;
    RootPort& port = usb3 ? usb3_ : usb2_;
    EXPECT_FALSE(port.Attach(std::make_shared<DescriptorDevice>("dut", usb3 ? UsbSpeed::Super : UsbSpeed::High,
                                                                testing::SsDescriptors())));
    if (!usb3) port.WritePortsc(kPp | kPr, 0);  // a USB 2 port is enabled by its reset
    const auto clear = [&port](uint64_t at) { port.WritePortsc(kPp | kChangeMask, at); };
    clear(20);
    if (start == Start::Usb3Disabled || start == Start::Usb3DisabledEmpty || start == Start::Usb2Disabled) {
      port.WritePortsc(kPp | kPed, 20);
      clear(20);
    }
    if (start == Start::Usb3DisabledEmpty) {
      port.Detach();
      clear(20);
    }
    if (start == Start::Usb3WarmResetDone) port.WritePortsc(kPp | kWpr, 20);
    return port;
  }
  RootPort usb2_{1, {PortProtocol::Usb2, UsbSpeed::High, false}, 10};
  RootPort usb3_{5, {PortProtocol::Usb3, UsbSpeed::Super, false}, 10};
};

TEST_P(RootPortWriteTest, ReadsBackAndRaises) {
  const WriteCase& c = GetParam();
  RootPort& port = Arrange(c.start);
  const uint32_t before = port.Portsc(40) & kChangeMask;
  port.WritePortsc(c.written, 40);
  EXPECT_EQ(port.Portsc(40), c.atOnce) << std::hex << port.Portsc(40);
  const uint32_t after = port.Portsc(60);
  EXPECT_EQ(after, c.after) << std::hex << after;
  EXPECT_EQ(after & kChangeMask & ~before, c.raised) << std::hex << (after & kChangeMask);
}

// Port Speed 4 (SuperSpeed) reads 0x1000, 3 (high speed) 0xC00.
INSTANTIATE_TEST_SUITE_P(
    PortTests, RootPortWriteTest,
    ::testing::Values(
        // PED written 1: a USB 3 port goes to SS.Disabled and loses the connection.
        WriteCase{"Usb3Disable", Start::Usb3Enabled, 0x202, 0x20280, 0x20280, kCsc},
        // RxDetect on a disabled port: the device still there trains and connects again.
        WriteCase{"Usb3RxDetectWithDevice", Start::Usb3Disabled, 0x102A0, 0x21203, 0x21203, kCsc},
        WriteCase{"Usb3RxDetectEmpty", Start::Usb3DisabledEmpty, 0x102A0, 0x2A0, 0x2A0, 0},
        WriteCase{"Usb3U3", Start::Usb3Enabled, 0x10260, 0x1263, 0x1263, 0},
        // A warm reset reads WPR 0 while it runs, and ends with PRC and WRC.
        WriteCase{"Usb3WarmReset", Start::Usb3Enabled, 0x80000200, 0x12E1, 0x281203, kPrc | kWrc},
        WriteCase{"Usb3HotReset", Start::Usb3Enabled, 0x210, 0x1211, 0x201203, kPrc},
        WriteCase{"Usb3ResetChangesKeptByZero", Start::Usb3WarmResetDone, 0x200, 0x281203, 0x281203, 0},
        WriteCase{"Usb3ResetChangesCleared", Start::Usb3WarmResetDone, 0x280200, 0x1203, 0x1203, 0},
        // A USB 2 port keeps its connection when disabled, and ignores U3 then.
        WriteCase{"Usb2Disable", Start::Usb2Enabled, 0x202, 0xEE1, 0xEE1, 0},
        WriteCase{"Usb2U3WhenDisabled", Start::Usb2Disabled, 0x10260, 0xEE1, 0xEE1, 0},
        WriteCase{"Usb2Reset", Start::Usb2Enabled, 0x210, 0xE11, 0x200E03, kPrc}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// A device pulled from a disabled USB 3 port leaves the link in SS.Disabled.
TEST_F(RootPortTest, DetachFromDisabledUsb3PortKeepsDisabled) {
  ASSERT_FALSE(usb3_.Attach(Device(UsbSpeed::Super)));
  usb3_.WritePortsc(kPp | kPed, 0);
  usb3_.WritePortsc(kPp | kChangeMask, 0);
  usb3_.Detach();
  const uint32_t v = usb3_.Portsc(0);
  EXPECT_EQ(Pls(v), link_state::kDisabled);
  EXPECT_EQ(v & (kCcs | kCsc), 0u) << "the connection was already lost at the disable";
}

// An HCRST with an enabled SuperSpeed link resets it on the bus and clears
// an over-current; each fault of HcrstRules against the good port.
TEST_F(RootPortTest, HcrstResetsTheLinkAndClearsOca) {
  struct Row {
    const char* name;
    HcrstRules rules;
    bool reset;
    bool oca;
  };
  for (const Row& r : {Row{"good", {}, true, false}, Row{"noBusReset", {false, true}, false, false},
                       Row{"ocaKept", {true}, true, true}}) {
    RootPort port{5, {PortProtocol::Usb3, UsbSpeed::Super, false}, 10};
    BusTrace trace;
    port.SetTrace(&trace);
    port.SetHcrstRules(r.rules);
    ASSERT_FALSE(port.Attach(Device(UsbSpeed::Super)));
    ASSERT_TRUE(port.Portsc(0) & kPed) << r.name;
    port.OverCurrent();
    trace.Mark("hcrst");
    port.ControllerReset(0);
    EXPECT_EQ(!trace.Window().OfKind(TraceKind::HotReset).empty(), r.reset) << r.name;
    EXPECT_EQ((port.Portsc(0) & kOca) != 0, r.oca) << r.name;
  }
}

// From xHCI 1.1 a change of FLA sends the device a Set Link Function LMP
// carrying the new value; a write that leaves FLA alone sends none.
TEST_F(RootPortTest, FlaChangesSendSetLinkFunctionLmps) {
  for (const bool sends : {true, false}) {
    RootPort port{5, {PortProtocol::Usb3, UsbSpeed::Super, false}, 10};
    BusTrace trace;
    port.SetTrace(&trace);
    HcrstRules rules;
    rules.flaChangeSendsLmp = sends;
    port.SetHcrstRules(rules);
    ASSERT_FALSE(port.Attach(Device(UsbSpeed::Super)));
    trace.Mark("fla");
    port.WritePortpmsc(portpmsc3::kFla, 0);
    port.WritePortpmsc(portpmsc3::kFla, 0);
    port.WritePortpmsc(0, 0);
    std::vector<uint8_t> flags;
    for (const TraceEvent& e : trace.Window().OfKind(TraceKind::Lmp)) {
      if (e.lmp == LmpType::SetLinkFunction) flags.push_back(e.flags & trace_flag::kForceLinkPmAccept);
    }
    const std::vector<uint8_t> expected =
        sends ? std::vector<uint8_t>{trace_flag::kForceLinkPmAccept, 0} : std::vector<uint8_t>{};
    EXPECT_EQ(flags, expected) << sends;
  }
}

}  // namespace

}  // namespace rigsim
