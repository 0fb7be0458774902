// The hub model on its own: hub descriptors of each kind, ports that connect
// on power and enable on reset, change bits and the status-change bitmap,
// USB 2 suspend and L1, SuperSpeed link states, the extended status, the TT
// requests of single- and multi-TT hubs, and hubs read from a bench file.
#include <rigsim/bench.h>
#include <rigsim/hub_model.h>

#include <platform/clock.h>

#include <gtest/gtest.h>

#include "test_devices.h"

#include <memory>
#include <optional>
#include <vector>

namespace rigsim {
namespace {

using Kind = DeviceReply::Kind;

constexpr uint8_t kToPortOut = 0x23, kToPortIn = 0xA3, kToHubOut = 0x20, kToHubIn = 0xA0;

// A hub's descriptors: device class 9 with the given protocol, one
// configuration with one interface and the status-change endpoint 0x81.
DescriptorSet HubDescriptors(uint16_t bcdUsb, uint8_t protocol, bool superSpeed) {
  DescriptorSet set;
  set.device = {0x12, 0x01, static_cast<uint8_t>(bcdUsb & 0xFF), static_cast<uint8_t>(bcdUsb >> 8), 0x09, 0x00,
                protocol, static_cast<uint8_t>(superSpeed ? 9 : 64), 0x5C, 0x7A, 0x10, 0x48, 0x00, 0x01, 0, 0, 0, 1};
  std::vector<uint8_t> config = {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x00,
                                 0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
                                 0x07, 0x05, 0x81, 0x03, 0x02, 0x00, 0x0C};
  if (superSpeed) {
    const std::vector<uint8_t> companion = {0x06, 0x30, 0x00, 0x00, 0x02, 0x00};
    config.insert(config.end(), companion.begin(), companion.end());
    config[2] = static_cast<uint8_t>(config.size());
  }
  set.configurations = {config};
  return set;
}

// A high-speed device with LPM in its BOS, or a full-speed one without BOS.
std::shared_ptr<testing::LinkWatchingDevice> Usb2Device(std::string name, UsbSpeed speed, bool lpm) {
  DescriptorSet set = testing::SsDescriptors();
  set.device[2] = 0x01;
  set.device[3] = 0x02;  // bcdUSB 2.01
  set.bos = {0x05, 0x0F, 0x0C, 0x00, 0x01, 0x07, 0x10, 0x02, static_cast<uint8_t>(lpm ? 0x02 : 0x00), 0, 0, 0};
  return std::make_shared<testing::LinkWatchingDevice>(std::move(name), speed, set);
}

struct Answer {
  DeviceReply reply;
  std::vector<uint8_t> data;
  uint16_t Word(size_t at) const { return static_cast<uint16_t>(data.at(at) | data.at(at + 1) << 8); }
};

class HubModelTest : public ::testing::Test {
 protected:
  // The hub attached, addressed and configured, as a hub driver leaves it.
  void Start(HubModel& h) {
    h.OnAttach(h.Speed());
    h.OnBusReset();
    h.OnAddress(3);
    ASSERT_EQ(Request(h, 0x00, 9, 1, 0, 0).reply.kind, Kind::Ack);
  }

  static Answer Request(HubModel& h, uint8_t type, uint8_t request, uint16_t wValue, uint16_t wIndex,
                        uint16_t wLength) {
    Answer a;
    a.data.resize(wLength);
    a.reply = h.Control({type, request, wValue, wIndex, wLength}, a.data);
    if (a.reply.kind == Kind::Ack) a.data.resize(a.reply.length);
    return a;
  }
  static Kind SetPort(HubModel& h, uint16_t feature, uint8_t port, uint8_t selector = 0) {
    return Request(h, kToPortOut, request::kSetFeature, feature, static_cast<uint16_t>(selector << 8 | port), 0)
        .reply.kind;
  }
  static Kind ClearPort(HubModel& h, uint16_t feature, uint8_t port) {
    return Request(h, kToPortOut, request::kClearFeature, feature, port, 0).reply.kind;
  }
  static Answer PortStatus(HubModel& h, uint8_t port) { return Request(h, kToPortIn, request::kGetStatus, 0, port, 4); }
  static Answer StatusChange(HubModel& h) {
    Answer a;
    a.data.resize(2);
    a.reply = h.Transfer(0x81, a.data);
    if (a.reply.kind == Kind::Ack) a.data.resize(a.reply.length);
    return a;
  }

  HubModel usb2{"hub", UsbSpeed::High, HubDescriptors(0x0200, 1, false), HubSpec{}};
  HubModel multi{"mtt", UsbSpeed::High, HubDescriptors(0x0200, 2, false), HubSpec{}};
  HubModel superSpeed{"sshub", UsbSpeed::Super, HubDescriptors(0x0320, 3, true), HubSpec{}};
  HubModel superSpeedPlus{"ssphub", UsbSpeed::SuperPlus, HubDescriptors(0x0320, 3, true), HubSpec{}};
};

TEST_F(HubModelTest, EachKindServesItsOwnHubDescriptor) {
  Start(usb2);
  Start(superSpeed);
  const Answer usb2Descriptor = Request(usb2, kToHubIn, request::kGetDescriptor, 0x2900, 0, 71);
  ASSERT_EQ(usb2Descriptor.reply.kind, Kind::Ack);
  EXPECT_EQ(usb2Descriptor.data, (std::vector<uint8_t>{9, 0x29, 4, 0x09, 0x00, 50, 100, 0x00, 0xFF}));
  EXPECT_EQ(Request(usb2, kToHubIn, request::kGetDescriptor, 0x2A00, 0, 12).reply.kind, Kind::Stall);

  const Answer ssDescriptor = Request(superSpeed, kToHubIn, request::kGetDescriptor, 0x2A00, 0, 12);
  ASSERT_EQ(ssDescriptor.reply.kind, Kind::Ack);
  ASSERT_EQ(ssDescriptor.data.size(), 12u);
  EXPECT_EQ(ssDescriptor.data[1], 0x2A);
  EXPECT_EQ(ssDescriptor.data[2], 4);
  EXPECT_EQ(Request(superSpeed, kToHubIn, request::kGetDescriptor, 0x2900, 0, 71).reply.kind, Kind::Stall);
  // A short read gets the first bytes only.
  EXPECT_EQ(Request(usb2, kToHubIn, request::kGetDescriptor, 0x2900, 0, 2).data.size(), 2u);
}

TEST_F(HubModelTest, APortConnectsOnPowerEnablesOnResetAndReportsEachChange) {
  auto device = Usb2Device("hs", UsbSpeed::High, true);
  ASSERT_TRUE(usb2.Plug(2, device));
  Start(usb2);
  EXPECT_EQ(PortStatus(usb2, 2).Word(0), 0u) << "ports start unpowered";
  EXPECT_EQ(StatusChange(usb2).reply.kind, Kind::NoAnswer) << "nothing changed: the endpoint NAKs";

  ASSERT_EQ(SetPort(usb2, hub::kPortPower, 2), Kind::Ack);
  Answer status = PortStatus(usb2, 2);
  EXPECT_EQ(status.Word(0), 0x0501) << "power, connection, high speed";
  EXPECT_EQ(status.Word(2), 0x0001) << "C_PORT_CONNECTION";
  EXPECT_EQ(usb2.Downstream(2), nullptr) << "not enabled before its reset";
  const Answer bitmap = StatusChange(usb2);
  ASSERT_EQ(bitmap.reply.kind, Kind::Ack);
  EXPECT_EQ(bitmap.data, std::vector<uint8_t>{0x04}) << "bit 2 for port 2";

  ASSERT_EQ(ClearPort(usb2, hub::kCPortConnection, 2), Kind::Ack);
  ASSERT_EQ(SetPort(usb2, hub::kPortReset, 2), Kind::Ack);
  status = PortStatus(usb2, 2);
  EXPECT_EQ(status.Word(0), 0x0503);
  EXPECT_EQ(status.Word(2), 0x0010) << "C_PORT_RESET";
  EXPECT_EQ(usb2.Downstream(2), device.get());
  EXPECT_EQ(device->State(), DeviceState::Default);

  ASSERT_EQ(ClearPort(usb2, hub::kPortPower, 2), Kind::Ack);
  EXPECT_EQ(device->State(), DeviceState::Detached);
  status = PortStatus(usb2, 2);
  EXPECT_EQ(status.Word(0), 0u) << "a USB 2 port without power shows no status bit";
  EXPECT_EQ(status.Word(2), 0u) << "nor a change bit, not even the disconnect's";
  EXPECT_EQ(StatusChange(usb2).reply.kind, Kind::NoAnswer);
}

// A port reset that takes its time reads PORT_RESET, disabled, until it
// ends; then the port is enabled with C_PORT_RESET. One that never ends
// stays so.
TEST_F(HubModelTest, ATimedPortResetShowsPortResetUntilItEnds) {
  kx::platform::SetVirtualTimeForTesting(true);
  {
    auto self = kx::platform::ThreadRegistration::ForCurrentThread("hub model test");
    for (const bool never : {false, true}) {
      SCOPED_TRACE(never ? "never ends" : "120 ms");
      HubSpec spec;
      spec.resetMs = 120;
      spec.faults.portResetNeverEnds = never;
      HubModel hub("hub", UsbSpeed::High, HubDescriptors(0x0200, 1, false), spec);
      auto device = Usb2Device("hs", UsbSpeed::High, false);
      ASSERT_TRUE(hub.Plug(1, device));
      Start(hub);
      ASSERT_EQ(SetPort(hub, hub::kPortPower, 1), Kind::Ack);
      ASSERT_EQ(ClearPort(hub, hub::kCPortConnection, 1), Kind::Ack);
      ASSERT_EQ(SetPort(hub, hub::kPortReset, 1), Kind::Ack);
      kx::platform::SleepMs(119);
      Answer status = PortStatus(hub, 1);
      EXPECT_EQ(status.Word(0) & 0x0013, 0x0011) << "connected, resetting, not enabled";
      EXPECT_EQ(status.Word(2), 0u);
      EXPECT_EQ(hub.Downstream(1), nullptr);
      kx::platform::SleepMs(1);
      status = PortStatus(hub, 1);
      EXPECT_EQ(status.Word(0) & 0x0013, never ? 0x0011 : 0x0003);
      EXPECT_EQ(status.Word(2), never ? 0u : 0x0010u);
      EXPECT_EQ(hub.Downstream(1), never ? nullptr : device.get());
    }
  }
  kx::platform::SetVirtualTimeForTesting(false);
}

TEST_F(HubModelTest, RequestsOutsideThePortsOrTheFeaturesStall) {
  Start(usb2);
  EXPECT_EQ(PortStatus(usb2, 0).reply.kind, Kind::Stall);
  EXPECT_EQ(PortStatus(usb2, 5).reply.kind, Kind::Stall);
  EXPECT_EQ(SetPort(usb2, hub::kPortEnable, 1), Kind::Stall) << "enabled only by a reset";
  EXPECT_EQ(SetPort(usb2, hub::kPortConnection, 1), Kind::Stall);
  EXPECT_EQ(SetPort(usb2, hub::kPortLinkState, 1), Kind::Stall) << "SuperSpeed only";
  EXPECT_EQ(SetPort(usb2, hub::kPortIndicator, 1, 1), Kind::Stall) << "the hub has no indicators";
  EXPECT_EQ(Request(usb2, kToPortIn, request::kGetStatus, 2, 1, 8).reply.kind, Kind::Stall);
  EXPECT_EQ(Request(usb2, kToHubOut, hub::kSetHubDepth, 1, 0, 0).reply.kind, Kind::Stall);
  EXPECT_EQ(SetPort(usb2, hub::kPortTest, 1, 0), Kind::Stall) << "test selector 0 is reserved";
  EXPECT_EQ(SetPort(usb2, hub::kPortTest, 1, 6), Kind::Stall) << "test selectors end at Test_Force_Enable (5)";
  EXPECT_EQ(SetPort(usb2, hub::kPortRemoteWakeMask, 1, 1), Kind::Stall) << "an Enhanced SuperSpeed port's mask";
  EXPECT_EQ(Request(usb2, kToHubOut, request::kSetFeature, hub::kCHubOverCurrent, 0, 0).reply.kind, Kind::Stall);
  EXPECT_EQ(Request(usb2, kToHubOut, request::kClearFeature, hub::kCHubOverCurrent, 0, 0).reply.kind, Kind::Ack);
  const Answer hubStatus = Request(usb2, kToHubIn, request::kGetStatus, 0, 0, 4);
  ASSERT_EQ(hubStatus.reply.kind, Kind::Ack);
  EXPECT_EQ(hubStatus.data, std::vector<uint8_t>(4, 0));
}

TEST_F(HubModelTest, Usb2SuspendAndResumeSetTheSuspendChangeOnResume) {
  auto device = Usb2Device("hs", UsbSpeed::High, true);
  usb2.Plug(1, device);
  Start(usb2);
  SetPort(usb2, hub::kPortPower, 1);
  SetPort(usb2, hub::kPortReset, 1);
  ClearPort(usb2, hub::kCPortConnection, 1);
  ClearPort(usb2, hub::kCPortReset, 1);

  ASSERT_EQ(SetPort(usb2, hub::kPortSuspend, 1), Kind::Ack);
  EXPECT_EQ(PortStatus(usb2, 1).Word(0) & 0x0004, 0x0004);
  EXPECT_EQ(usb2.Downstream(1), nullptr) << "a suspended port passes nothing";
  ASSERT_EQ(ClearPort(usb2, hub::kPortSuspend, 1), Kind::Ack);
  const Answer status = PortStatus(usb2, 1);
  EXPECT_EQ(status.Word(0) & 0x0004, 0);
  EXPECT_EQ(status.Word(2), 0x0004) << "C_PORT_SUSPEND";
  ASSERT_EQ(ClearPort(usb2, hub::kCPortSuspend, 1), Kind::Ack);
  EXPECT_EQ(usb2.PortChange(1), 0);
}

// A USB 2 hub sleeps while its upstream link is suspended: it passes nothing
// down and NAKs its change endpoint, and its ports still see a plug. With
// DEVICE_REMOTE_WAKEUP set a connect, new or pending when it fell asleep,
// makes it ask to wake once the bus has been idle 5 ms; without, it sleeps on.
// Being told of the suspend again is no bus activity: the idle time still
// counts from the suspend.
struct GlobalSuspendCase {
  const char* name;
  bool remoteWakeup;
  bool pendingAtSuspend;  // the connect comes before the suspend
  bool wakes;
  bool toldAgain = false;  // the hub is told U3 once more, 3 ms into its sleep
};

class HubGlobalSuspendTest : public HubModelTest, public ::testing::WithParamInterface<GlobalSuspendCase> {};

TEST_P(HubGlobalSuspendTest, SleepsAndWakesByItsRules) {
  const GlobalSuspendCase& c = GetParam();
  kx::platform::SetVirtualTimeForTesting(true);
  {
    auto self = kx::platform::ThreadRegistration::ForCurrentThread("hub model test");
    usb2.Plug(1, Usb2Device("hs", UsbSpeed::High, false));
    Start(usb2);
    for (uint8_t port : {1, 2}) SetPort(usb2, hub::kPortPower, port);
    SetPort(usb2, hub::kPortReset, 1);
    ClearPort(usb2, hub::kCPortConnection, 1);
    ClearPort(usb2, hub::kCPortReset, 1);
    if (c.remoteWakeup) { ASSERT_EQ(Request(usb2, 0x00, request::kSetFeature, 1, 0, 0).reply.kind, Kind::Ack); }
    const auto plug = [this] { usb2.Plug(2, Usb2Device("fs", UsbSpeed::Full, false)); };
    if (c.pendingAtSuspend) plug();

    const uint64_t asleep = kx::platform::MonotonicMs();
    usb2.OnLinkStateChanged(3);
    EXPECT_EQ(usb2.Downstream(1), nullptr) << "asleep, the hub passes nothing down";
    EXPECT_EQ(StatusChange(usb2).reply.kind, Kind::NoAnswer);
    if (c.toldAgain) {
      kx::platform::SleepMs(3);
      usb2.OnLinkStateChanged(3);
    }
    if (!c.pendingAtSuspend) plug();
    EXPECT_EQ(usb2.PortChange(2), 0x0001) << "a port of a sleeping hub still sees the plug";
    EXPECT_FALSE(usb2.TakeWakeRequest()) << "not before the bus has been idle 5 ms";
    EXPECT_EQ(usb2.WakeDueAtMs(), c.wakes ? std::optional<uint64_t>(asleep + 5) : std::nullopt);
    kx::platform::SleepMs(asleep + 5 - kx::platform::MonotonicMs());
    EXPECT_EQ(usb2.TakeWakeRequest(), c.wakes);

    usb2.OnLinkStateChanged(0);
    EXPECT_NE(usb2.Downstream(1), nullptr);
    const Answer bitmap = StatusChange(usb2);
    ASSERT_EQ(bitmap.reply.kind, Kind::Ack);
    EXPECT_EQ(bitmap.data.at(0), 0x04) << "port 2 alone";
  }
  kx::platform::SetVirtualTimeForTesting(false);
}

INSTANTIATE_TEST_SUITE_P(Cases, HubGlobalSuspendTest,
                         ::testing::Values(GlobalSuspendCase{"ConnectWhileAsleep", true, false, true},
                                           GlobalSuspendCase{"ConnectPendingAtSuspend", true, true, true},
                                           GlobalSuspendCase{"WithoutRemoteWakeup", false, false, false},
                                           GlobalSuspendCase{"PendingWithoutRemoteWakeup", false, true, false},
                                           GlobalSuspendCase{"ToldU3Again", true, false, true, true}),
                         [](const ::testing::TestParamInfo<GlobalSuspendCase>& info) { return info.param.name; });

// A sleeping USB 2 hub with a wake not yet signalled (the bus has not been
// idle 5 ms) is resumed by the host: awake, it has nothing left to signal;
// the connect shows in its bitmap instead.
TEST_F(HubModelTest, AHubTheHostResumesDropsTheWakeItHadNotSignalled) {
  kx::platform::SetVirtualTimeForTesting(true);
  {
    auto self = kx::platform::ThreadRegistration::ForCurrentThread("hub model test");
    Start(usb2);
    ASSERT_EQ(SetPort(usb2, hub::kPortPower, 1), Kind::Ack);
    ASSERT_EQ(Request(usb2, 0x00, request::kSetFeature, 1, 0, 0).reply.kind, Kind::Ack) << "DEVICE_REMOTE_WAKEUP";
    usb2.OnLinkStateChanged(3);
    ASSERT_TRUE(usb2.Plug(1, Usb2Device("hs", UsbSpeed::High, false)));
    ASSERT_TRUE(usb2.WakeDueAtMs().has_value()) << "the connect asks for a wake";
    kx::platform::SleepMs(2);
    usb2.OnLinkStateChanged(0);
    EXPECT_EQ(usb2.WakeDueAtMs(), std::nullopt);
    kx::platform::SleepMs(5);
    EXPECT_FALSE(usb2.TakeWakeRequest()) << "awake, the hub signals no resume";
    const Answer bitmap = StatusChange(usb2);
    ASSERT_EQ(bitmap.reply.kind, Kind::Ack);
    EXPECT_EQ(bitmap.data, std::vector<uint8_t>{0x02}) << "port 1";
  }
  kx::platform::SetVirtualTimeForTesting(false);
}

// Knob wakeNamesHub: once resumed from its suspend, the faulty hub names
// itself (bit 0) in its next status-change bitmap though no hub change is
// set; only that once. The good hub names only the port, and a hub that
// never slept names nothing.
struct NamesHubCase {
  const char* name;
  bool knob;
  bool slept;
  std::vector<uint8_t> first;  // the bitmap after the resume (empty: NAK)
};

class WakeNamesHubTest : public HubModelTest, public ::testing::WithParamInterface<NamesHubCase> {};

TEST_P(WakeNamesHubTest, OnlyTheFaultyHubNamesItselfAfterItsResume) {
  const NamesHubCase& c = GetParam();
  HubSpec spec;
  spec.faults.wakeNamesHub = c.knob;
  HubModel hub("hub", UsbSpeed::High, HubDescriptors(0x0200, 1, false), spec);
  Start(hub);
  if (c.slept) hub.OnLinkStateChanged(3);
  hub.OnLinkStateChanged(0);
  const Answer first = StatusChange(hub);
  if (c.first.empty()) {
    EXPECT_EQ(first.reply.kind, Kind::NoAnswer);
  } else {
    ASSERT_EQ(first.reply.kind, Kind::Ack);
    EXPECT_EQ(first.data, c.first);
  }
  const Answer hubStatus = Request(hub, kToHubIn, request::kGetStatus, 0, 0, 4);
  ASSERT_EQ(hubStatus.reply.kind, Kind::Ack);
  EXPECT_EQ(hubStatus.data, std::vector<uint8_t>(4, 0)) << "no hub change to name";
  EXPECT_EQ(StatusChange(hub).reply.kind, Kind::NoAnswer) << "named once only";
}

INSTANTIATE_TEST_SUITE_P(Cases, WakeNamesHubTest,
                         ::testing::Values(NamesHubCase{"Faulty", true, true, {0x01}},
                                           NamesHubCase{"FaultyNeverSlept", true, false, {}},
                                           NamesHubCase{"Good", false, true, {}}),
                         [](const ::testing::TestParamInfo<NamesHubCase>& info) { return info.param.name; });

// A USB 2 hub below a suspended port of another USB 2 hub wakes on a
// connect: the port above resumes with C_PORT_SUSPEND. The upper hub carries
// the wake up its own link only when it sleeps itself with its remote wakeup
// set; awake, it has nothing to signal.
class Usb2WakeFromBelowTest : public HubModelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Usb2WakeFromBelowTest, TheUpperHubSignalsOnlyWhenItSleepsItself) {
  const bool upperAsleep = GetParam();
  kx::platform::SetVirtualTimeForTesting(true);
  {
    auto self = kx::platform::ThreadRegistration::ForCurrentThread("hub model test");
    auto lower = std::make_shared<HubModel>("lower", UsbSpeed::High, HubDescriptors(0x0200, 1, false), HubSpec{});
    ASSERT_TRUE(usb2.Plug(1, lower));
    Start(usb2);
    ASSERT_EQ(SetPort(usb2, hub::kPortPower, 1), Kind::Ack);
    ASSERT_EQ(SetPort(usb2, hub::kPortReset, 1), Kind::Ack);
    ASSERT_EQ(ClearPort(usb2, hub::kCPortConnection, 1), Kind::Ack);
    ASSERT_EQ(ClearPort(usb2, hub::kCPortReset, 1), Kind::Ack);
    lower->OnAddress(4);
    ASSERT_EQ(Request(*lower, 0x00, 9, 1, 0, 0).reply.kind, Kind::Ack);
    ASSERT_EQ(Request(*lower, 0x00, request::kSetFeature, 1, 0, 0).reply.kind, Kind::Ack) << "DEVICE_REMOTE_WAKEUP";
    ASSERT_EQ(SetPort(*lower, hub::kPortPower, 1), Kind::Ack);
    if (upperAsleep) { ASSERT_EQ(Request(usb2, 0x00, request::kSetFeature, 1, 0, 0).reply.kind, Kind::Ack); }

    ASSERT_EQ(SetPort(usb2, hub::kPortSuspend, 1), Kind::Ack);
    if (upperAsleep) usb2.OnLinkStateChanged(3);
    ASSERT_TRUE(lower->Plug(1, Usb2Device("hs", UsbSpeed::High, false)));
    kx::platform::SleepMs(5);
    EXPECT_TRUE(usb2.GatherWakes()) << "the lower hub's wake reaches its port";
    EXPECT_EQ(usb2.PortStatus(1) & 0x0004, 0) << "the port resumed";
    EXPECT_EQ(usb2.PortChange(1), 0x0004) << "C_PORT_SUSPEND";
    kx::platform::SleepMs(5);
    EXPECT_EQ(usb2.TakeWakeRequest(), upperAsleep) << "the upper hub signals resume on its own link";
  }
  kx::platform::SetVirtualTimeForTesting(false);
}

INSTANTIATE_TEST_SUITE_P(Upper, Usb2WakeFromBelowTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Asleep" : "Awake");
                         });

struct L1Case {
  const char* name;
  bool plugged;
  bool lpm;
  std::optional<uint8_t> knob;
  Kind kind;
  uint8_t answer;
  bool inL1;
  WakeKnobs device = {};  // how the device answers the token (the hub passes its answer on)
};

class HubL1Test : public HubModelTest, public ::testing::WithParamInterface<L1Case> {};

TEST_P(HubL1Test, SetAndTestAnswersHowTheDeviceTookTheToken) {
  const L1Case& c = GetParam();
  HubSpec spec;
  spec.l1Answer = c.knob;
  HubModel h{"hub", UsbSpeed::High, HubDescriptors(0x0210, 1, false), spec};
  auto device = Usb2Device("dev", UsbSpeed::High, c.lpm);
  device->SetWakeKnobs(c.device);
  h.Plug(3, device);
  Start(h);
  SetPort(h, hub::kPortPower, 3);
  if (c.plugged) SetPort(h, hub::kPortReset, 3);
  // HIRD 4 in bits 4-7 of the port byte.
  const Answer a = Request(h, kToPortIn, hub::kSetAndTest, hub::kPortL1, 0x0043, 1);
  ASSERT_EQ(a.reply.kind, c.kind);
  if (c.kind == Kind::Ack) {
    EXPECT_EQ(a.data, std::vector<uint8_t>{c.answer});
  }
  EXPECT_EQ((h.PortStatus(3) & 0x0020) != 0, c.inL1);
  EXPECT_EQ(device->OwnLinkState(), c.inL1 ? 2 : 0) << "the device is told of L1 (U2 on its link)";
  if (c.inL1) {
    // The rig's resume carries the HIRD in bits 4-7 of the port byte.
    ASSERT_EQ(Request(h, kToPortOut, request::kClearFeature, hub::kPortL1, 0x0043, 0).reply.kind, Kind::Ack);
    EXPECT_EQ(h.PortStatus(3) & 0x0020, 0);
    EXPECT_EQ(device->OwnLinkState(), 0) << "and told that the resume ended it";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HubL1Test,
    ::testing::Values(L1Case{"LpmDeviceEntersL1", true, true, std::nullopt, Kind::Ack, 0x00, true},
                      L1Case{"DeviceWithoutLpmTimesOut", true, false, std::nullopt, Kind::Ack, 0x11, false},
                      L1Case{"KnobNyet", true, true, 0x10, Kind::Ack, 0x10, false},
                      L1Case{"KnobStall", true, true, 0x30, Kind::Ack, 0x30, false},
                      L1Case{"PortNotEnabledStalls", false, true, std::nullopt, Kind::Stall, 0, false},
                      // The device's own answer, in the hub's codes.
                      L1Case{"DeviceNyet", true, true, std::nullopt, Kind::Ack, 0x10, false, WakeKnobs{.l1Answer = 2}},
                      L1Case{"DeviceStall", true, true, std::nullopt, Kind::Ack, 0x30, false, WakeKnobs{.l1Answer = 3}},
                      L1Case{"DeviceAcceptsTheHird", true, true, std::nullopt, Kind::Ack, 0x00, true,
                             WakeKnobs{.l1AcceptsFrom = 4}},
                      L1Case{"DeviceNyetBelowItsFirstValue", true, true, std::nullopt, Kind::Ack, 0x10, false,
                             WakeKnobs{.l1AcceptsFrom = 5}}),
    [](const auto& info) { return std::string(info.param.name); });

// A device in L1 below a USB 2 hub ends it at its wake button only when
// the SET_AND_TEST enabled its remote wake (the rig's request sets 0x0800);
// the hub reports the end with C_PORT_L1.
TEST_F(HubModelTest, TheWakeButtonEndsL1WhenTheRequestAllowedIt) {
  for (const bool enable : {false, true}) {
    HubModel h{"hub", UsbSpeed::High, HubDescriptors(0x0210, 1, false), HubSpec{}};
    h.Plug(3, Usb2Device("dev", UsbSpeed::High, true));
    Start(h);
    SetPort(h, hub::kPortPower, 3);
    SetPort(h, hub::kPortReset, 3);
    ASSERT_EQ(ClearPort(h, hub::kCPortReset, 3), Kind::Ack);
    const uint16_t wIndex = static_cast<uint16_t>(0x0543 | (enable ? 0x0800 : 0));  // address 5, HIRD 4, port 3
    ASSERT_EQ(Request(h, kToPortIn, hub::kSetAndTest, hub::kPortL1, wIndex, 1).data, std::vector<uint8_t>{0x00});
    EXPECT_EQ(h.RemoteWakeDownstream(3), enable);
    EXPECT_EQ((h.PortStatus(3) & 0x0020) != 0, !enable) << "PORT_L1";
    EXPECT_EQ((h.PortChange(3) & 0x0020) != 0, enable) << "C_PORT_L1";
  }
}

TEST_F(HubModelTest, TransactionTranslatorsAreNamedByTheHubsKind) {
  Start(usb2);
  Start(multi);
  Start(superSpeed);
  // Single TT: wIndex 1 only.
  EXPECT_EQ(Request(usb2, kToPortOut, hub::kClearTTBuffer, 0x9852, 1, 0).reply.kind, Kind::Ack);
  EXPECT_EQ(usb2.TTClears(1), 1u);
  EXPECT_EQ(Request(usb2, kToPortOut, hub::kClearTTBuffer, 0x9852, 2, 0).reply.kind, Kind::Stall);
  // Multi TT: one per port.
  EXPECT_EQ(Request(multi, kToPortOut, hub::kStopTT, 0, 3, 0).reply.kind, Kind::Ack);
  EXPECT_TRUE(multi.TTStopped(3));
  const Answer state = Request(multi, kToPortIn, hub::kGetTTState, 0, 3, 4);
  ASSERT_EQ(state.reply.kind, Kind::Ack);
  EXPECT_EQ(state.data, (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(Request(multi, kToPortOut, hub::kResetTT, 0, 3, 0).reply.kind, Kind::Ack);
  EXPECT_FALSE(multi.TTStopped(3));
  EXPECT_EQ(Request(multi, kToPortOut, hub::kResetTT, 0, 5, 0).reply.kind, Kind::Stall);
  // SuperSpeed hubs have no TT.
  EXPECT_EQ(Request(superSpeed, kToPortOut, hub::kResetTT, 0, 1, 0).reply.kind, Kind::Stall);
}

TEST_F(HubModelTest, SuperSpeedPortsTrainToU0AndSuspendThroughTheLinkState) {
  auto device = std::make_shared<DescriptorDevice>("ss", UsbSpeed::Super, testing::SsDescriptors());
  superSpeed.Plug(1, device);
  superSpeed.Plug(2, Usb2Device("hs", UsbSpeed::High, true));
  Start(superSpeed);
  SetPort(superSpeed, hub::kPortPower, 1);
  SetPort(superSpeed, hub::kPortPower, 2);
  Answer status = PortStatus(superSpeed, 1);
  EXPECT_EQ(status.Word(0), 0x0203) << "power, enabled, connected, U0";
  EXPECT_EQ(status.Word(2), 0x0001);
  EXPECT_EQ(PortStatus(superSpeed, 2).Word(0), 0x02A0) << "a USB 2 device stays in Rx.Detect";
  EXPECT_EQ(superSpeed.Downstream(1), device.get());

  ASSERT_EQ(SetPort(superSpeed, hub::kPortLinkState, 1, 3), Kind::Ack);
  EXPECT_EQ(PortStatus(superSpeed, 1).Word(0) >> 5 & 0xF, 3);
  EXPECT_EQ(superSpeed.Downstream(1), nullptr);
  ASSERT_EQ(SetPort(superSpeed, hub::kPortLinkState, 1, 0), Kind::Ack);
  status = PortStatus(superSpeed, 1);
  EXPECT_EQ(status.Word(0) >> 5 & 0xF, 0);
  EXPECT_EQ(status.Word(2), 0x0041) << "C_PORT_LINK_STATE after leaving U3";
  ASSERT_EQ(ClearPort(superSpeed, hub::kCPortLinkState, 1), Kind::Ack);

  ASSERT_EQ(SetPort(superSpeed, hub::kBhPortReset, 1), Kind::Ack);
  EXPECT_EQ(PortStatus(superSpeed, 1).Word(2), 0x0031) << "C_PORT_RESET and C_BH_PORT_RESET";
  ASSERT_EQ(ClearPort(superSpeed, hub::kCBhPortReset, 1), Kind::Ack);
  EXPECT_EQ(SetPort(superSpeed, hub::kPortU1Timeout, 1, 0x7F), Kind::Ack);
  EXPECT_EQ(SetPort(superSpeed, hub::kPortSuspend, 1), Kind::Stall);
  EXPECT_EQ(SetPort(superSpeed, hub::kPortTest, 1, 1), Kind::Stall);
  EXPECT_EQ(Request(superSpeed, kToPortIn, hub::kSetAndTest, hub::kPortL1, 1, 1).reply.kind, Kind::Stall);
  EXPECT_EQ(ClearPort(superSpeed, hub::kPortL1, 1), Kind::Stall) << "L1 is a USB 2 link state";

  ASSERT_EQ(Request(superSpeed, kToHubOut, hub::kSetHubDepth, 2, 0, 0).reply.kind, Kind::Ack);
  EXPECT_EQ(superSpeed.HubDepth(), 2);
  EXPECT_EQ(Request(superSpeed, kToHubOut, hub::kSetHubDepth, 5, 0, 0).reply.kind, Kind::Stall);
  EXPECT_EQ(Request(superSpeed, kToPortIn, request::kGetStatus, 2, 1, 8).reply.kind, Kind::Stall)
      << "extended status belongs to SuperSpeedPlus hubs";
}

// A USB 2 hub takes the test selectors 1 (Test_J) to 5 (Test_Force_Enable)
// and shows PORT_TEST; a hub with port indicators takes the selectors 0 to 3
// and stalls the reserved 4.
TEST_F(HubModelTest, AUsb2HubTakesItsTestAndIndicatorSelectors) {
  for (uint8_t selector = 1; selector <= 5; ++selector) {
    HubModel hub("hub", UsbSpeed::High, HubDescriptors(0x0200, 1, false), HubSpec{});
    Start(hub);
    ASSERT_EQ(SetPort(hub, hub::kPortPower, 1), Kind::Ack);
    EXPECT_EQ(SetPort(hub, hub::kPortTest, 1, selector), Kind::Ack) << static_cast<int>(selector);
    EXPECT_NE(PortStatus(hub, 1).Word(0) & 0x0800, 0) << "PORT_TEST";
  }
  HubSpec spec;
  spec.characteristics = 0x0089;  // with port indicators
  HubModel lit("hub", UsbSpeed::High, HubDescriptors(0x0200, 1, false), spec);
  Start(lit);
  ASSERT_EQ(SetPort(lit, hub::kPortPower, 1), Kind::Ack);
  EXPECT_EQ(SetPort(lit, hub::kPortIndicator, 1, 3), Kind::Ack) << "off";
  EXPECT_EQ(SetPort(lit, hub::kPortIndicator, 1, 4), Kind::Stall) << "reserved";
}

// A port powered on with an A-A cable already in it cannot configure its
// link: it shows SS.Inactive and C_PORT_CONFIG_ERROR at once.
TEST_F(HubModelTest, APortPoweredOnWithAnAaCableShowsTheConfigurationError) {
  Start(superSpeed);
  ASSERT_TRUE(superSpeed.SetAaCable(1, true));
  ASSERT_EQ(SetPort(superSpeed, hub::kPortPower, 1), Kind::Ack);
  const Answer status = PortStatus(superSpeed, 1);
  EXPECT_EQ(status.Word(0) >> 5 & 0xF, 6) << "SS.Inactive";
  EXPECT_NE(status.Word(2) & 0x0080, 0) << "C_PORT_CONFIG_ERROR";
}

// PORT_LINK_STATE on a powered port with nothing plugged in moves only the
// port's own link state: there is no device to tell.
TEST_F(HubModelTest, ALinkStateSetOnAnEmptyPortMovesOnlyThePort) {
  Start(superSpeed);
  ASSERT_EQ(SetPort(superSpeed, hub::kPortPower, 1), Kind::Ack);
  ASSERT_EQ(PortStatus(superSpeed, 1).Word(0) >> 5 & 0xF, 5) << "Rx.Detect";
  ASSERT_EQ(SetPort(superSpeed, hub::kPortLinkState, 1, 4), Kind::Ack);
  const Answer status = PortStatus(superSpeed, 1);
  EXPECT_EQ(status.Word(0) >> 5 & 0xF, 4) << "SS.Disabled";
  EXPECT_EQ(status.Word(0) & 0x3, 0) << "neither connected nor enabled";
  EXPECT_EQ(superSpeed.Downstream(1), nullptr);
}

// Knob emptyStatusAfterU3: a port sent to U3 answers GetPortStatus with no
// data until it is reset or powered off; the other ports and a hub without
// the knob answer the whole word.
TEST_F(HubModelTest, AnEmptyStatusAfterU3LastsUntilTheResetOrThePowerOff) {
  HubSpec spec;
  spec.faults.emptyStatusAfterU3 = true;
  for (const bool faulty : {true, false}) {
    SCOPED_TRACE(faulty ? "emptyStatusAfterU3" : "sound");
    HubSpec each = faulty ? spec : HubSpec{};
    HubModel hub("sshub", UsbSpeed::Super, HubDescriptors(0x0320, 3, true), each);
    for (uint8_t port : {1, 2})
      ASSERT_TRUE(hub.Plug(port, std::make_shared<DescriptorDevice>("ss", UsbSpeed::Super, testing::SsDescriptors())));
    Start(hub);
    for (uint8_t port : {1, 2}) ASSERT_EQ(SetPort(hub, hub::kPortPower, port), Kind::Ack);
    ASSERT_EQ(PortStatus(hub, 1).data.size(), 4u) << "before the suspend";
    ASSERT_EQ(SetPort(hub, hub::kPortLinkState, 1, 3), Kind::Ack);
    Answer status = PortStatus(hub, 1);
    ASSERT_EQ(status.reply.kind, Kind::Ack);
    EXPECT_EQ(status.data.size(), faulty ? 0u : 4u);
    EXPECT_EQ(PortStatus(hub, 2).data.size(), 4u) << "another port";
    ASSERT_EQ(SetPort(hub, hub::kPortReset, 1), Kind::Ack);
    EXPECT_EQ(PortStatus(hub, 1).data.size(), 4u) << "after the reset";
    ASSERT_EQ(SetPort(hub, hub::kPortLinkState, 1, 3), Kind::Ack);
    ASSERT_EQ(ClearPort(hub, hub::kPortPower, 1), Kind::Ack);
    EXPECT_EQ(PortStatus(hub, 1).data.size(), 4u) << "after the power-off";
  }
}

// PORT_LINK_STATE 10 sends a SuperSpeed port's link to Compliance Mode, out
// of the enabled state; a warm reset brings it back to U0.
TEST_F(HubModelTest, ASuperSpeedPortLeavesComplianceModeByAWarmReset) {
  superSpeed.Plug(1, std::make_shared<DescriptorDevice>("ss", UsbSpeed::Super, testing::SsDescriptors()));
  Start(superSpeed);
  SetPort(superSpeed, hub::kPortPower, 1);
  ASSERT_EQ(SetPort(superSpeed, hub::kPortLinkState, 1, 10), Kind::Ack);
  EXPECT_EQ(PortStatus(superSpeed, 1).Word(0) >> 5 & 0xF, 10);
  EXPECT_EQ(PortStatus(superSpeed, 1).Word(0) & 2, 0) << "not enabled";
  ASSERT_EQ(SetPort(superSpeed, hub::kBhPortReset, 1), Kind::Ack);
  EXPECT_EQ(PortStatus(superSpeed, 1).Word(0) & 0x1E3, 0x0003) << "enabled, connected, U0";
}

// The knob of a hub that refuses U1 time-outs on one port: only
// SET_FEATURE(PORT_U1_TIMEOUT) to that port stalls.
TEST_F(HubModelTest, TheU1TimeoutStallKnobHitsOnlyItsPortAndFeature) {
  HubSpec spec;
  spec.u1TimeoutStallPort = 2;
  HubModel h("sshub", UsbSpeed::Super, HubDescriptors(0x0320, 3, true), spec);
  h.Plug(2, std::make_shared<DescriptorDevice>("ss", UsbSpeed::Super, testing::SsDescriptors()));
  Start(h);
  for (uint8_t p = 1; p <= 3; ++p) SetPort(h, hub::kPortPower, p);
  EXPECT_EQ(SetPort(h, hub::kPortU1Timeout, 2, 0x7F), Kind::Stall);
  EXPECT_EQ(SetPort(h, hub::kPortU1Timeout, 1, 0x7F), Kind::Ack);
  EXPECT_EQ(SetPort(h, hub::kPortU1Timeout, 3, 0x7F), Kind::Ack);
  EXPECT_EQ(SetPort(h, hub::kPortU2Timeout, 2, 0x7F), Kind::Ack);
}

TEST_F(HubModelTest, SuperSpeedPlusHubsGiveTheExtendedPortStatus) {
  superSpeedPlus.Plug(1, std::make_shared<DescriptorDevice>("ss", UsbSpeed::Super, testing::SsDescriptors()));
  superSpeedPlus.Plug(2, std::make_shared<DescriptorDevice>("ssp", UsbSpeed::Gen2x2, testing::SsDescriptors()));
  Start(superSpeedPlus);
  SetPort(superSpeedPlus, hub::kPortPower, 1);
  SetPort(superSpeedPlus, hub::kPortPower, 2);
  const Answer gen1 = Request(superSpeedPlus, kToPortIn, request::kGetStatus, 2, 1, 8);
  ASSERT_EQ(gen1.reply.kind, Kind::Ack);
  ASSERT_EQ(gen1.data.size(), 8u);
  EXPECT_EQ(gen1.Word(4), 0x0000) << "5 Gbps, one lane";
  const Answer gen2 = Request(superSpeedPlus, kToPortIn, request::kGetStatus, 2, 2, 8);
  ASSERT_EQ(gen2.reply.kind, Kind::Ack);
  EXPECT_EQ(gen2.Word(4), 0x0011) << "the hub's own speed, one lane: a hub is no faster than its link";
  EXPECT_EQ(Request(superSpeedPlus, kToPortIn, request::kGetStatus, 2, 1, 4).reply.kind, Kind::Stall);
}

TEST_F(HubModelTest, OverCurrentCutsThePortAndAHubResetDropsEveryPort) {
  auto device = Usb2Device("fs", UsbSpeed::Full, false);
  usb2.Plug(4, device);
  Start(usb2);
  SetPort(usb2, hub::kPortPower, 4);
  SetPort(usb2, hub::kPortReset, 4);
  EXPECT_EQ(PortStatus(usb2, 4).Word(0) & 0x0600, 0) << "full speed: neither speed bit";
  ASSERT_TRUE(usb2.RaiseOverCurrent(4));
  const Answer status = PortStatus(usb2, 4);
  EXPECT_EQ(status.Word(0), 0x0008);
  EXPECT_EQ(status.Word(2) & 0x0008, 0x0008);
  EXPECT_EQ(device->State(), DeviceState::Detached);
  EXPECT_FALSE(usb2.RaiseOverCurrent(9));

  SetPort(usb2, hub::kPortPower, 4);
  SetPort(usb2, hub::kPortReset, 4);
  usb2.OnBusReset();
  EXPECT_EQ(usb2.PortStatus(4), 0);
  EXPECT_EQ(device->State(), DeviceState::Detached);
}

// ---------------------------------------------------------------- bench files

constexpr const char* kHubBench = R"({
  "devices": {
    "hub": { "speed": "HS", "model": "hub",
             "hub": { "ports": 3, "l1Answer": "0x10", "downstream": { "1": "a", "3": "b" } },
             "descriptors": { "device": "12 01 00 02 09 00 01 40 5C 7A 10 48 00 01 00 00 00 01",
                              "configurations": ["09 02 19 00 01 01 00 E0 00 09 04 00 00 01 09 00 00 00 07 05 81 03 01 00 0C"] } },
    "a": { "speed": "HS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 01 00 00 01 00 00 00 01",
                                           "configurations": ["09 02 09 00 00 01 00 80 32"] } },
    "b": { "speed": "FS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 02 00 00 01 00 00 00 01",
                                           "configurations": ["09 02 09 00 00 01 00 80 32"] } } },
  "controllers": [ { "ports": [ { "protocol": "usb2", "device": "hub" } ] } ] })";

TEST(HubBenchFile, TheBenchPlugsTheDownstreamDevicesIntoTheirPorts) {
  Bench bench(ParseBenchText(kHubBench, "bench.json", "."));
  auto& hubModel = dynamic_cast<HubModel&>(*bench.Device("hub"));
  EXPECT_EQ(hubModel.Spec().ports, 3);
  EXPECT_EQ(hubModel.Spec().l1Answer, std::optional<uint8_t>(0x10));
  EXPECT_EQ(hubModel.Spec().downstream.at(3), "b");
}

// A device sits in one place: one below a hub cannot be plugged into a root
// port as well, nor a hub whose device sits on a root port.
TEST(HubBenchFile, ADeviceBelowAHubIsNotPluggedInTwice) {
  std::string text = kHubBench;
  const std::string oneport = R"([ { "protocol": "usb2", "device": "hub" } ])";
  text.replace(text.find(oneport), oneport.size(), R"([ { "protocol": "usb2", "device": "hub" }, { "protocol": "usb2" } ])");
  Bench bench(ParseBenchText(text, "bench.json", "."));
  EXPECT_EQ(bench.Attach(0, 2, "b"), std::optional<std::string>("device \"b\" is plugged into 0:1/3"));
  EXPECT_EQ(bench.Detach(0, 1), std::nullopt);
  EXPECT_EQ(bench.Attach(0, 2, "a"), std::nullopt);
  EXPECT_EQ(bench.Attach(0, 1, "hub"), std::optional<std::string>("device \"a\" is plugged into 0:2"));
  EXPECT_EQ(bench.Detach(0, 2), std::nullopt);
  EXPECT_EQ(bench.Attach(0, 1, "hub"), std::nullopt);
}

TEST(HubBenchFile, BadHubsAreRefusedWithTheirReason) {
  const std::string base = kHubBench;
  auto refused = [&](const std::string& from, const std::string& to) -> std::string {
    std::string text = base;
    const size_t at = text.find(from);
    if (at == std::string::npos) return "test error: " + from + " not in the bench";
    text.replace(at, from.size(), to);
    try {
      ParseBenchText(text, "bench.json", ".");
    } catch (const BenchFileError& e) {
      return e.what();
    }
    return "accepted";
  };
  auto says = [](const std::string& what, const char* part) { return what.find(part) != std::string::npos; };
  EXPECT_PRED2(says, refused(R"("3": "b")", R"("3": "nobody")"), "no device named \"nobody\"");
  EXPECT_PRED2(says, refused(R"("3": "b")", R"("3": "a")"), "plugged in elsewhere already");
  EXPECT_PRED2(says, refused(R"("3": "b")", R"("3": "hub")"), "below itself");
  EXPECT_PRED2(says, refused(R"("3": "b")", R"("4": "b")"), "more than 3");
  EXPECT_PRED2(says, refused(R"("ports": 3)", R"("ports": 16)"), "more than 15");
  EXPECT_PRED2(says, refused(R"("ports": 3)", R"("ports": 3, "colour": 1)"), "unknown field \"colour\"");
  EXPECT_PRED2(says, refused(R"("device": "hub")", R"("device": "a")"), "plugged in elsewhere already");
  EXPECT_PRED2(says, refused(R"("model": "hub",)", ""), "belongs to the hub model");
}

}  // namespace
}  // namespace rigsim

// ---- the port faults of a USB 2 hub ----

namespace rigsim {
namespace {

// What a port shows after a sequence of requests, on a hub with a fault and
// on the good hub: each fault changes exactly the bits it names.
struct PortFaultCase {
  const char* name;
  bool HubPortFaults::*knob;
  std::vector<std::pair<bool, uint16_t>> requests;  // set (true) or clear a feature, in turn
  uint32_t good;                                    // the status word of the good hub
  uint32_t faulty;                                  // with the fault
};

class HubPortFaultTest : public HubModelTest, public ::testing::WithParamInterface<PortFaultCase> {
 protected:
  uint32_t After(bool faulty) {
    HubSpec spec;
    if (faulty) spec.faults.*GetParam().knob = true;
    HubModel hub("hub", UsbSpeed::High, HubDescriptors(0x0200, 1, false), spec);
    EXPECT_TRUE(hub.Plug(1, Usb2Device("hs", UsbSpeed::High, false)));
    Start(hub);
    // Powered, reset and enabled, its changes cleared: a port ready for a test.
    EXPECT_EQ(SetPort(hub, hub::kPortPower, 1), Kind::Ack);
    EXPECT_EQ(SetPort(hub, hub::kPortReset, 1), Kind::Ack);
    EXPECT_EQ(ClearPort(hub, hub::kCPortConnection, 1), Kind::Ack);
    EXPECT_EQ(ClearPort(hub, hub::kCPortReset, 1), Kind::Ack);
    for (const auto& [set, feature] : GetParam().requests)
      EXPECT_EQ(set ? SetPort(hub, feature, 1) : ClearPort(hub, feature, 1), Kind::Ack);
    const Answer status = PortStatus(hub, 1);
    return static_cast<uint32_t>(status.Word(0)) | static_cast<uint32_t>(status.Word(2)) << 16;
  }
};

TEST_P(HubPortFaultTest, BreaksItsRuleOnly) {
  EXPECT_EQ(After(false), GetParam().good);
  EXPECT_EQ(After(true), GetParam().faulty);
}

constexpr bool kSet = true, kClear = false;

INSTANTIATE_TEST_SUITE_P(
    Knobs, HubPortFaultTest,
    ::testing::Values(
        PortFaultCase{"ResetKeepsSuspend", &HubPortFaults::resetKeepsSuspend,
                      {{kSet, hub::kPortSuspend}, {kSet, hub::kPortReset}}, 0x100503, 0x100507},
        PortFaultCase{"ResumeSetsEnableChange", &HubPortFaults::resumeSetsEnableChange,
                      {{kSet, hub::kPortSuspend}, {kClear, hub::kPortSuspend}}, 0x40503, 0x60503},
        PortFaultCase{"PowerOffKeepsSuspend", &HubPortFaults::powerOffKeepsSuspend,
                      {{kSet, hub::kPortSuspend}, {kClear, hub::kPortPower}}, 0, 0x4},
        PortFaultCase{"PowerOffOfAnActivePortKeepsNothing", &HubPortFaults::powerOffKeepsSuspend,
                      {{kClear, hub::kPortPower}}, 0, 0},
        PortFaultCase{"PowerOnClearsTheKeptSuspend", &HubPortFaults::powerOffKeepsSuspend,
                      {{kSet, hub::kPortSuspend}, {kClear, hub::kPortPower}, {kSet, hub::kPortPower}}, 0x10501, 0x10501},
        PortFaultCase{"DisableSetsEnableChange", &HubPortFaults::disableSetsEnableChange, {{kClear, hub::kPortEnable}},
                      0x501, 0x20501},
        PortFaultCase{"PowerOnWithoutConnectChange", &HubPortFaults::powerOnWithoutConnectChange,
                      {{kClear, hub::kPortPower}, {kSet, hub::kPortPower}}, 0x10501, 0x501},
        PortFaultCase{"ResetSetsEnableChange", &HubPortFaults::resetSetsEnableChange, {{kSet, hub::kPortReset}},
                      0x100503, 0x120503},
        PortFaultCase{"ResetOfASuspendedPortSetsNoEnableChange", &HubPortFaults::resetSetsEnableChange,
                      {{kSet, hub::kPortSuspend}, {kSet, hub::kPortReset}}, 0x100503, 0x100503},
        PortFaultCase{"SuspendNotShown", &HubPortFaults::suspendNotShown, {{kSet, hub::kPortSuspend}}, 0x507, 0x503}),
    [](const ::testing::TestParamInfo<PortFaultCase>& info) { return info.param.name; });

// A device plugged below the hub after power-on is no power-on: its connect
// change shows even on the hub that drops the power-on's.
TEST_F(HubModelTest, APluggedDeviceShowsItsConnectOnTheHubThatDropsThePowerOnsChange) {
  HubSpec spec;
  spec.faults.powerOnWithoutConnectChange = true;
  HubModel hub("hub", UsbSpeed::High, HubDescriptors(0x0200, 1, false), spec);
  Start(hub);
  ASSERT_EQ(SetPort(hub, hub::kPortPower, 2), Kind::Ack);
  ASSERT_TRUE(hub.Plug(2, Usb2Device("fs", UsbSpeed::Full, false)));
  EXPECT_EQ(PortStatus(hub, 2).Word(2), 0x0001);
}

// A device pulled from an enabled port of a USB 2 hub leaves the port
// disabled, its connect change set.
TEST_F(HubModelTest, APulledDeviceLeavesItsPortDisabled) {
  ASSERT_TRUE(usb2.Plug(1, Usb2Device("hs", UsbSpeed::High, false)));
  Start(usb2);
  ASSERT_EQ(SetPort(usb2, hub::kPortPower, 1), Kind::Ack);
  ASSERT_EQ(SetPort(usb2, hub::kPortReset, 1), Kind::Ack);
  ASSERT_EQ(PortStatus(usb2, 1).Word(0) & 0x3, 0x3) << "connected and enabled";
  ASSERT_TRUE(usb2.Plug(1, nullptr));
  const Answer status = PortStatus(usb2, 1);
  EXPECT_EQ(status.Word(0) & 0x3, 0) << "neither connected nor enabled";
  EXPECT_NE(status.Word(2) & 0x1, 0) << "C_PORT_CONNECTION";
}

// An A-A cable pulled from a powered Enhanced SuperSpeed port ends its
// configuration error's link state: the port looks for a link again.
TEST_F(HubModelTest, APulledAaCableLeavesThePortInRxDetect) {
  Start(superSpeed);
  ASSERT_EQ(SetPort(superSpeed, hub::kPortPower, 1), Kind::Ack);
  ASSERT_TRUE(superSpeed.SetAaCable(1, true));
  ASSERT_EQ((PortStatus(superSpeed, 1).Word(0) >> 5) & 0xF, 6) << "SS.Inactive";
  ASSERT_TRUE(superSpeed.SetAaCable(1, false));
  EXPECT_EQ((PortStatus(superSpeed, 1).Word(0) >> 5) & 0xF, 5) << "Rx.Detect";
}

// A device plugged into or pulled from a port of a hub on the bench, as the
// bench actions write it: the hub sees the connect and the disconnect.
TEST(HubBenchFile, DevicesArePluggedIntoAndPulledFromHubPorts) {
  Bench bench(ParseBenchText(R"({
  "devices": {
    "hub": { "speed": "HS", "model": "hub", "hub": { "ports": 3, "downstream": { "1": "a" } },
             "descriptors": { "device": "12 01 00 02 09 00 01 40 5C 7A 10 48 00 01 00 00 00 01",
                              "configurations": ["09 02 19 00 01 01 00 E0 00 09 04 00 00 01 09 00 00 00 07 05 81 03 01 00 0C"] } },
    "upper": { "base": "hub" },
    "a": { "speed": "HS", "descriptors": { "device": "12 01 00 02 00 00 00 40 5C 7A 01 00 00 01 00 00 00 01",
                                           "configurations": ["09 02 09 00 00 01 00 80 32"] } },
    "b": { "base": "a" } },
  "controllers": [ { "ports": [ { "protocol": "usb2", "device": "hub" }, { "protocol": "usb2" } ] } ] })",
                             "bench.json", "."));
  auto& hub = dynamic_cast<HubModel&>(*bench.Device("hub"));
  auto perform = [&bench](const char* text) -> std::optional<std::string> {
    const auto parsed = ParseBenchAction(text);
    if (const auto* problem = std::get_if<std::string>(&parsed)) return *problem;
    return bench.Perform(std::get<BenchAction>(parsed));
  };
  EXPECT_EQ(perform("attach 0:1/2 b"), std::nullopt);
  EXPECT_EQ(hub.PluggedDevice(2), bench.Device("b"));
  EXPECT_EQ(perform("attach 0:1/3 a"), std::optional<std::string>("device \"a\" is plugged into 0:1/1"));
  EXPECT_EQ(perform("detach 0:1/1"), std::nullopt);
  EXPECT_EQ(hub.PluggedDevice(1), nullptr);
  EXPECT_EQ(perform("detach 0:1/1"), std::optional<std::string>("nothing is plugged into 0:1/1"));
  EXPECT_EQ(perform("attach 0:1/2 a"), std::optional<std::string>("port 0:1/2 is taken"));
  EXPECT_EQ(perform("attach 0:2/1 a"), std::optional<std::string>("no hub is plugged into 0:2"));
  EXPECT_EQ(perform("attach 0:1/4 a"), std::optional<std::string>("the hub on 0:1 has no port 4"));
  // Two tiers: a hub below a hub, and a device below it.
  EXPECT_EQ(perform("detach 0:1"), std::nullopt);
  EXPECT_EQ(perform("attach 0:1 upper"), std::nullopt);
  EXPECT_EQ(perform("attach 0:1/3 hub"), std::nullopt);
  EXPECT_EQ(perform("attach 0:1/3/1 a"), std::nullopt);
  EXPECT_EQ(hub.PluggedDevice(1), bench.Device("a"));
  EXPECT_EQ(perform("attach 0:1/2 a"), std::optional<std::string>("device \"a\" is plugged into 0:1/3/1"));
  EXPECT_EQ(perform("detach 0:1/1/1"), std::optional<std::string>("no hub is plugged into 0:1/1"));
  const auto bad = ParseBenchAction("attach 0:1/16 a");
  EXPECT_TRUE(std::holds_alternative<std::string>(bad)) << "hub ports run from 1 to 15";
}

// The faults are knobs of the hub's bench entry, also of a copy's.
TEST(HubBenchFile, PortFaultsAreNamedInTheHubEntryAndItsCopies) {
  const char* text = R"({
  "devices": {
    "hub": { "speed": "HS", "model": "hub", "hub": { "ports": 2, "suspendNotShown": true },
             "descriptors": { "device": "12 01 00 02 09 00 01 40 5C 7A 10 48 00 01 00 00 00 01",
                              "configurations": ["09 02 19 00 01 01 00 E0 00 09 04 00 00 01 09 00 00 00 07 05 81 03 01 00 0C"] } },
    "copy": { "base": "hub", "hub": { "resetKeepsSuspend": true, "suspendNotShown": false } } },
  "controllers": [ { "ports": [ { "protocol": "usb2", "device": "hub" } ] } ] })";
  const BenchSpec spec = ParseBenchText(text, "bench.json", ".");
  ASSERT_EQ(spec.devices.size(), 2u);
  EXPECT_TRUE(spec.devices[0].hub.faults.suspendNotShown);
  EXPECT_FALSE(spec.devices[0].hub.faults.resetKeepsSuspend);
  EXPECT_EQ(spec.devices[1].hub.ports, 2) << "a copy keeps the base's ports";
  EXPECT_TRUE(spec.devices[1].hub.faults.resetKeepsSuspend);
  EXPECT_FALSE(spec.devices[1].hub.faults.suspendNotShown);
  // A copy gives only the faults; an unknown knob is an error.
  std::string ports = text;
  ports.replace(ports.find("\"resetKeepsSuspend\""), 19, "\"ports\"");
  EXPECT_THROW(ParseBenchText(ports, "bench.json", "."), BenchFileError);
  std::string unknown = text;
  unknown.replace(unknown.find("\"suspendNotShown\": true"), 23, "\"suspendsNever\": true");
  EXPECT_THROW(ParseBenchText(unknown, "bench.json", "."), BenchFileError);
}

}  // namespace
}  // namespace rigsim
