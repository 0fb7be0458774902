// Suspend and remote wake on the simulated stack: function suspend with its
// options and the interface status it gives, the wake button of a device
// whose link is in U3 (the root port goes to Resume and then, on software's
// U0, back to U0 with PLC each time; a hub port straight back to U0 with no
// change bit), the Function Wake notification that follows, the wake knobs of
// a faulty device, a suspended hub carrying a wake up its own link or waking
// on a change of its ports as their remote wake masks allow, and the bench
// action.
#include <rigsim/bench.h>
#include <rigsim/bench_file.h>
#include <rigsim/controller.h>
#include <rigsim/descriptor_device.h>
#include <rigsim/hub_model.h>

#include <platform/clock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "pending_recorder.h"
#include "test_devices.h"

namespace rigsim {
namespace {

using namespace portsc;

// Tests remote wake at three levels: a device on a root port of a simulated controller, a hub
// model driven directly with the device on one of its ports, and the bench's text formats and
// actions. A wake needs its steps in order: function suspend arms the device, the link goes to U3,
// the wake is requested, and only in U0 can the notification be fetched. Fetching a notification
// or a wake request also removes it, which the tests use to show that it comes once. The
// parameterized fixtures run the same steps with different device knobs or hub faults.
constexpr uint8_t kPort = 5;
constexpr uint32_t kFunctionWakeInterface0 = 0x16;  // sub-type 6, type 1 (Function Wake), interface 0

uint32_t Pls(uint32_t v) { return (v & kPlsMask) >> kPlsShift; }

using testing::Ending;
using testing::Recorder;

// Ports count from 1: 1 to 4 are USB 2 and 5 to 8 are USB 3, so kPort is the first SuperSpeed
// port. Changing the order or the counts here moves it.
ControllerConfig FourSuperSpeedPorts() {
  ControllerConfig c;
  for (int i = 0; i < 4; ++i) c.ports.push_back({PortProtocol::Usb2, UsbSpeed::High, false});
  for (int i = 0; i < 4; ++i) c.ports.push_back({PortProtocol::Usb3, UsbSpeed::Super, false});
  c.maxSlots = 8;
  return c;
}

// A configured SuperSpeed device on root port 5 of a controller.
class RemoteWakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Shortens the simulated waits to a hundredth, so requests that run into their timeout do not
    // hold up the test.
    kx::platform::SetTimeScaleForTesting(0.01);
    device_ = std::make_shared<DescriptorDevice>("dut", UsbSpeed::Super, testing::SsDescriptors());
    ASSERT_FALSE(hc_.Attach(kPort, device_));
    EnumerationParams p;
    p.rootPort = kPort;
    p.speed = 4;
    p.maxPacketSize = 512;
    // These calls build on each other through p: enabling the slot fills in the slot id that the
    // context and address steps use, and the address step needs the contexts in place.
    ASSERT_EQ(hc_.EnableSlot(p), IoStatus::Ok);
    ASSERT_EQ(hc_.AllocInputContext(p), IoStatus::Ok);
    ASSERT_EQ(hc_.InitEndpointContext(p), IoStatus::Ok);
    ASSERT_EQ(hc_.AddressDevice(p), IoStatus::Ok);
    slot_ = p.slotId;
    EndpointParams ep;
    ep.slotId = p.slotId;
    ep.port = kPort;
    ep.maxPacketSize = 512;
    ep.errorCount = 3;
    ASSERT_EQ(hc_.OpenEndpoint(ep, ep0_), IoStatus::Ok);
    // Function suspend and interface status address an interface, and interfaces exist only once
    // the device is configured.
    ASSERT_EQ(Request({0x00, 9, 1, 0, 0}), 0u) << "SET_CONFIGURATION(1)";
    // Attaching left change bits behind; clearing them makes any bit seen later the work of the
    // test itself.
    ClearChanges();
  }

  // A control request without data; its status word (0xFF000000: no answer).
  uint32_t Request(SetupPacket setup, std::vector<uint8_t>* in = nullptr) {
    // Stands in for the data stage when the caller passes no buffer.
    std::vector<uint8_t> none;
    std::vector<uint8_t>& data = in ? *in : none;
    Ending ending;
    std::unique_ptr<PendingIo> io = std::make_unique<Recorder>(&ending);
    const Submission s = hc_.SubmitControl(ep0_, setup, data, 200, io);
    // A request can end during the submit itself; then the recorder is not waited for and the
    // status is in the submission.
    if (!s.pending) return s.statusWord;
    // The limit of 1000 rounds keeps a request that never ends from hanging the test. The acquire
    // load is there so that the outcome read next is seen as it was before done was set.
    for (int i = 0; i < 1000 && !ending.done.load(std::memory_order_acquire); ++i) kx::platform::SleepMs(10);
    return ending.outcome.statusWord;
  }
  // wIndex carries the interface in its low byte and the options in its high byte: interface 0
  // with options 3 gives 0x0300. Option bit 0 suspends the function and bit 1 enables its remote
  // wake.
  uint32_t FunctionSuspend(uint8_t interface, uint8_t options) {
    return Request({0x01, 3, 0, static_cast<uint16_t>(interface | options << 8), 0});
  }
  uint16_t InterfaceStatus(uint8_t interface) {
    std::vector<uint8_t> data(2);
    // The status word of a successful request is the number of bytes moved: 2 here, and 0 for
    // requests without data.
    EXPECT_EQ(Request({0x81, 0, 0, interface, 2}, &data), 2u);
    return static_cast<uint16_t>(data[0] | data[1] << 8);
  }

  uint32_t Portsc() {
    uint32_t v = 0;
    EXPECT_EQ(hc_.PortStatus(kPort, v), IoStatus::Ok);
    return v;
  }
  void WriteLinkState(uint8_t state) {
    uint32_t result = 0;
    // Starts from the current register value but drops the bits that act when written as 1: change
    // bits would be cleared and kPed would disable the port. kLws makes the port accept the new
    // link state.
    const uint32_t v = (Portsc() & ~(kChangeMask | kPlsMask | kPed)) | (uint32_t{state} << kPlsShift) | kLws;
    ASSERT_EQ(hc_.PortFunction(kPort, 4, v, result), IoStatus::Ok);
  }
  void ClearChanges() {
    uint32_t result = 0;
    // Change bits are cleared by writing 1 to them. kPed is masked out because writing it back as
    // 1 would disable the port.
    ASSERT_EQ(hc_.PortFunction(kPort, 4, (Portsc() & ~kPed) | kChangeMask, result), IoStatus::Ok);
  }
  // A device notification the controller holds now, if any.
  std::optional<Notification> DeviceNotification() {
    Ending ending;
    std::unique_ptr<PendingIo> io = std::make_unique<Recorder>(&ending);
    const Submission s = hc_.WaitNotification(io);
    if (s.pending) {
      // No notification was waiting, so the wait is still open. It must be cancelled before
      // returning, because its recorder points at the local ending.
      hc_.Cancel(s.id);
      return std::nullopt;
    }
    return s.notification;
  }

  SimController hc_{FourSuperSpeedPorts()};
  std::shared_ptr<DescriptorDevice> device_;
  uint8_t slot_ = 0;
  uint64_t ep0_ = 0;
};

// In the interface status, bit 0 says the function can wake the host and bit 1 that it may.
// Options 0x03 thus give 0x3, while 0x01 suspends without the permission and gives 0x1.
TEST_F(RemoteWakeTest, FunctionSuspendOptionsShowInTheInterfaceStatus) {
  EXPECT_EQ(InterfaceStatus(0), 0x1) << "remote wake capable (bmAttributes bit 5), not enabled";
  ASSERT_EQ(FunctionSuspend(0, 0x03), 0u);
  EXPECT_EQ(InterfaceStatus(0), 0x3) << "capable and enabled";
  EXPECT_EQ(device_->FunctionSuspendOptions(0), 0x03);
  ASSERT_EQ(FunctionSuspend(0, 0x01), 0u);
  EXPECT_EQ(InterfaceStatus(0), 0x1) << "suspended with remote wake off";
  ASSERT_EQ(FunctionSuspend(0, 0x00), 0u);
  EXPECT_EQ(device_->FunctionSuspendOptions(0), 0x00) << "resumed";
  EXPECT_EQ(FunctionSuspend(1, 0x01), MakeStatusWord(status_byte::kStall, 0)) << "no interface 1";
}

TEST_F(RemoteWakeTest, AnArmedFunctionResumesTheLinkAndSendsFunctionWakeInU0) {
  ASSERT_EQ(FunctionSuspend(0, 0x03), 0u);
  WriteLinkState(link_state::kU3);
  ASSERT_EQ(Pls(Portsc()), link_state::kU3);
  // Drops any change bit the move to U3 set, so that the kPlc checked after the wake can only come
  // from the wake.
  ClearChanges();

  EXPECT_TRUE(hc_.RemoteWake(kPort));
  uint32_t v = Portsc();
  EXPECT_EQ(Pls(v), link_state::kResume);
  EXPECT_TRUE(v & kPlc) << "the device's resume signalling is a link state change";
  EXPECT_FALSE(DeviceNotification()) << "nothing is sent before the link is in U0";

  // Cleared once more, since the step to U0 has to set kPlc anew and not just show the one from
  // Resume.
  ClearChanges();
  WriteLinkState(link_state::kU0);
  v = Portsc();
  EXPECT_EQ(Pls(v), link_state::kU0);
  EXPECT_TRUE(v & kPlc) << "reaching U0 reports a change again";
  const std::optional<Notification> n = DeviceNotification();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->kind, 0u);
  // The controller reports the sender by its slot, which is how the notification is traced to the
  // device.
  EXPECT_EQ(n->source, slot_);
  EXPECT_EQ(n->packetWord0, kFunctionWakeInterface0);
  EXPECT_FALSE(DeviceNotification()) << "sent once";
  EXPECT_EQ(Request({0x80, 6, 0x0100, 0, 0}), 0u) << "the device answers after the wake";
}

// Takes away one condition at a time: the link in U3, a suspended function, and its remote wake
// option. The last check asks an empty port.
TEST_F(RemoteWakeTest, NothingWakesWithoutSuspendOrWithRemoteWakeOff) {
  EXPECT_FALSE(hc_.RemoteWake(kPort)) << "link in U0";
  ASSERT_EQ(FunctionSuspend(0, 0x03), 0u);
  EXPECT_FALSE(hc_.RemoteWake(kPort)) << "armed, but the link is in U0";
  ASSERT_EQ(FunctionSuspend(0, 0x01), 0u);
  WriteLinkState(link_state::kU3);
  EXPECT_FALSE(hc_.RemoteWake(kPort)) << "suspended with remote wake off";
  EXPECT_EQ(Pls(Portsc()), link_state::kU3) << "the link stays in U3";
  EXPECT_FALSE(hc_.RemoteWake(1)) << "nothing plugged in";
}

TEST_F(RemoteWakeTest, ABusResetDropsTheArmingAndAWakeNotYetSent) {
  ASSERT_EQ(FunctionSuspend(0, 0x03), 0u);
  WriteLinkState(link_state::kU3);
  // The link stops in Resume here, so the Function Wake is raised but not yet sent when the reset
  // comes.
  ASSERT_TRUE(hc_.RemoteWake(kPort));
  // The reset is given to the model directly, without the controller, so what is checked is the
  // device's own state.
  device_->OnBusReset();
  EXPECT_FALSE(device_->TakeDeviceNotification());
  EXPECT_EQ(device_->FunctionSuspendOptions(0), 0);
}

// One device behaviour with the options its function is suspended with. Empty knobs mean a sound
// device, and an empty sent means no notification may arrive.
struct KnobCase {
  const char* name;
  WakeKnobs knobs;
  uint8_t options;              // function suspend given to interface 0
  bool resumes;                 // the link leaves U3
  std::optional<uint32_t> sent;  // the device notification once in U0
};

class WakeKnobTest : public RemoteWakeTest, public ::testing::WithParamInterface<KnobCase> {};

TEST_P(WakeKnobTest, TheKnobDecidesResumeAndNotification) {
  const KnobCase& c = GetParam();
  device_->SetWakeKnobs(c.knobs);
  ASSERT_EQ(FunctionSuspend(0, c.options), 0u);
  WriteLinkState(link_state::kU3);
  EXPECT_EQ(hc_.RemoteWake(kPort), c.resumes);
  // Written even when the device did not resume the link. The host then brings it to U0 itself,
  // and a device that never woke must still send nothing.
  WriteLinkState(link_state::kU0);
  const std::optional<Notification> n = DeviceNotification();
  // Being an assertion, this also guarantees that c.sent holds a value when it is read below.
  ASSERT_EQ(n.has_value(), c.sent.has_value());
  if (n) {
    EXPECT_EQ(n->packetWord0, *c.sent);
  }
}

// Read the cases in pairs. With options 0x01, wakeWhenDisabled resumes the link and sends Function
// Wake, while resumeWhenDisabled only resumes it; with options 0x00 neither does anything, because
// no function is suspended.
INSTANTIATE_TEST_SUITE_P(
    Knobs, WakeKnobTest,
    ::testing::Values(KnobCase{"sound_enabled", {}, 0x03, true, kFunctionWakeInterface0},
                      KnobCase{"sound_disabled", {}, 0x01, false, std::nullopt},
                      KnobCase{"no_function_wake", {.noFunctionWake = true}, 0x03, true, std::nullopt},
                      KnobCase{"wakes_when_disabled", {.wakeWhenDisabled = true}, 0x01, true, kFunctionWakeInterface0},
                      KnobCase{"wakes_when_disabled_needs_a_suspended_function", {.wakeWhenDisabled = true}, 0x00,
                               false, std::nullopt},
                      // Resume signalling alone: no Function Wake follows it.
                      KnobCase{"resumes_when_disabled", {.resumeWhenDisabled = true}, 0x01, true, std::nullopt},
                      KnobCase{"resumes_when_disabled_needs_a_suspended_function", {.resumeWhenDisabled = true}, 0x00,
                               false, std::nullopt},
                      // An armed function still wakes as a sound one does.
                      KnobCase{"resumes_when_disabled_armed", {.resumeWhenDisabled = true}, 0x03, true,
                               kFunctionWakeInterface0}),
    [](const ::testing::TestParamInfo<KnobCase>& info) { return std::string(info.param.name); });

TEST_F(RemoteWakeTest, SilentAfterResumeLastsUntilTheNextBusResetForTheResumesCounted) {
  // The count is 1, so the first resume silences the device until a bus reset and the second one,
  // after that reset, does not. The resumes here are the host's own: no function is suspended and
  // no wake is requested.
  device_->SetWakeKnobs({.silentAfterResume = 1});
  WriteLinkState(link_state::kU3);
  WriteLinkState(link_state::kU0);
  EXPECT_EQ(Request({0x80, 6, 0x0100, 0, 0}), MakeStatusWord(status_byte::kTimeout, 0))
      << "no answer after the first resume";
  ASSERT_EQ(hc_.ResetAttachedDevice(slot_), IoStatus::Ok);
  kx::platform::SleepMs(20);  // the port reset's time
  // The port must be enabled again, or the request that follows would fail for a reason unrelated
  // to the knob.
  ASSERT_TRUE(Portsc() & kPed);
  EXPECT_EQ(Request({0x80, 6, 0x0100, 0, 0}), 0u) << "a reset brings it back";
  WriteLinkState(link_state::kU3);
  WriteLinkState(link_state::kU0);
  EXPECT_EQ(Request({0x80, 6, 0x0100, 0, 0}), 0u) << "only the first resume after power-up was counted";
}

// A SuperSpeed hub with the device on its port 2, both configured, as a
// hub driver and a device driver leave them.
class HubRemoteWakeTest : public ::testing::Test {
 protected:
  static DescriptorSet HubDescriptors() {
    DescriptorSet set;
    set.device = {0x12, 0x01, 0x20, 0x03, 0x09, 0x00, 0x03, 0x09, 0x5C, 0x7A, 0x31, 0x48, 0x00, 0x01, 0, 0, 0, 1};
    set.configurations = {{0x09, 0x02, 0x1F, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x00,  // configuration 1
                           0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,  // hub interface
                           0x07, 0x05, 0x81, 0x03, 0x02, 0x00, 0x0C,              // status change endpoint
                           0x06, 0x30, 0x00, 0x00, 0x02, 0x00}};
    return set;
  }
  // Hands the request straight to a model and gets its reply at once; no controller, slot or
  // address check is involved.
  static DeviceReply Send(DeviceModel& model, SetupPacket setup, std::vector<uint8_t>* data = nullptr) {
    std::vector<uint8_t> none;
    return model.Control(setup, data ? *data : none);
  }
  void SetUp() override {
    // Spec() is virtual and is called here rather than in a constructor, so a derived fixture's
    // override and its test parameter take effect.
    hub_ = std::make_shared<HubModel>("hub", UsbSpeed::Super, HubDescriptors(), Spec());
    hub_->Plug(kHubPort, device_);
    hub_->OnAttach(UsbSpeed::Super);
    hub_->OnBusReset();
    hub_->OnAddress(3);
    ASSERT_EQ(Send(*hub_, {0x00, 9, 1, 0, 0}).kind, DeviceReply::Kind::Ack);
    // The port gives the device a link only once it has power, so this must come before the device
    // is addressed and configured.
    ASSERT_EQ(Send(*hub_, {0x23, 3, hub::kPortPower, kHubPort, 0}).kind, DeviceReply::Kind::Ack);
    device_->OnAddress(4);
    ASSERT_EQ(Send(*device_, {0x00, 9, 1, 0, 0}).kind, DeviceReply::Kind::Ack);
    // Clears the connect change the power-on caused, so tests can expect a change word of 0 unless
    // they cause one themselves.
    ASSERT_EQ(Send(*hub_, {0x23, 1, hub::kCPortConnection, kHubPort, 0}).kind, DeviceReply::Kind::Ack);
  }
  void LinkState(uint8_t state) {
    // The port is in the low byte of wIndex and the link state in the high one: U3 on port 2 is
    // 0x0302.
    ASSERT_EQ(Send(*hub_, {0x23, 3, hub::kPortLinkState, static_cast<uint16_t>(state << 8 | kHubPort), 0}).kind,
              DeviceReply::Kind::Ack);
  }
  // wPortStatus and wPortChange of the device's hub port.
  std::pair<uint16_t, uint16_t> PortStatus() {
    std::vector<uint8_t> data(4);
    EXPECT_EQ(Send(*hub_, {0xA3, 0, 0, kHubPort, 4}, &data).kind, DeviceReply::Kind::Ack);
    // Two little-endian words: the status comes first, the change bits second.
    return {static_cast<uint16_t>(data[0] | data[1] << 8), static_cast<uint16_t>(data[2] | data[3] << 8)};
  }

  virtual HubSpec Spec() const { return {}; }
  void ArmHubAndSuspendIt() {
    // Must come before the link change: a suspended hub could not be sent the request. 0x0300 is
    // interface 0 with both suspend and remote wake set.
    ASSERT_EQ(Send(*hub_, {0x01, 3, 0, 0x0300, 0}).kind, DeviceReply::Kind::Ack) << "the hub's function remote wake";
    // This is the hub's own link towards the host, not that of one of its ports.
    hub_->OnLinkStateChanged(link_state::kU3);
  }
  void Mask(uint8_t port, uint8_t bits) {
    // The mask bits go into the high byte of wIndex: all three bits for port 2 make 0x0702. In the
    // cases below, bit 0 allows a wake on connect and bit 1 on disconnect.
    ASSERT_EQ(Send(*hub_, {0x23, 3, hub::kPortRemoteWakeMask, static_cast<uint16_t>(bits << 8 | port), 0}).kind,
              DeviceReply::Kind::Ack);
  }

  static constexpr uint8_t kHubPort = 2;
  std::shared_ptr<HubModel> hub_;
  std::shared_ptr<DescriptorDevice> device_ =
      std::make_shared<DescriptorDevice>("dut", UsbSpeed::Super, testing::SsDescriptors());
};

TEST_F(HubRemoteWakeTest, AnArmedFunctionBringsItsHubPortBackToU0WithNoChange) {
  ASSERT_EQ(Send(*device_, {0x01, 3, 0, 0x0300, 0}).kind, DeviceReply::Kind::Ack) << "function suspend, remote wake";
  LinkState(link_state::kU3);
  // The link state sits in bits 5 to 8 of the port status: 0x0260 >> 5 is 0x13, and & 0xF leaves
  // 3, which is U3.
  ASSERT_EQ(PortStatus().first >> 5 & 0xF, link_state::kU3);

  EXPECT_TRUE(hub_->RemoteWakeDownstream(kHubPort));
  const auto [status, change] = PortStatus();
  EXPECT_EQ(status >> 5 & 0xF, link_state::kU0);
  EXPECT_EQ(change, 0) << "a wake from below sets no change bit";
  std::vector<uint8_t> bitmap(1);
  EXPECT_EQ(hub_->Transfer(0x81, bitmap).kind, DeviceReply::Kind::NoAnswer) << "nothing on the status change endpoint";
  // Available at once, unlike on a root port: the hub port went directly back to U0, without
  // waiting for software in Resume.
  EXPECT_EQ(device_->TakeDeviceNotification(), std::optional<uint32_t>(kFunctionWakeInterface0));
  EXPECT_FALSE(hub_->TakeWakeRequest()) << "the hub's own link is in U0: nothing to carry";
}

// Covers the ways a hub port can refuse a wake: its link is not suspended, its device is not
// armed, it is empty, or it does not exist. The suspended link has to stay in U3 with no change
// bit.
TEST_F(HubRemoteWakeTest, AnUnarmedDeviceOrALinkInU0StaysAsItIs) {
  EXPECT_FALSE(hub_->RemoteWakeDownstream(kHubPort)) << "link in U0";
  LinkState(link_state::kU3);
  EXPECT_FALSE(hub_->RemoteWakeDownstream(kHubPort)) << "no function armed";
  EXPECT_EQ(PortStatus().first >> 5 & 0xF, link_state::kU3);
  EXPECT_EQ(PortStatus().second, 0);
  EXPECT_FALSE(hub_->RemoteWakeDownstream(4)) << "nothing on port 4";
  EXPECT_FALSE(hub_->RemoteWakeDownstream(9)) << "no port 9";
}

// A wake from below the hub, with the hub's own link suspended: whether the
// port resumes, whether the hub carries it up its link, and the change bits
// the faulty hubs add.
struct CarryCase {
  // Whether the port resumes and whether the wake is carried up are separate expectations, because
  // a hub can do the first without the second, as hub_not_armed shows.
  const char* name;
  HubPortFaults faults;
  bool hubArmed;          // the hub's function remote wake enabled
  bool portResumes;
  bool carried;           // the hub asks the port above it to leave U3
  uint16_t change;        // of the woken port
  uint16_t otherChange;   // of port 3, connected too
};

class HubCarryTest : public HubRemoteWakeTest, public ::testing::WithParamInterface<CarryCase> {
 protected:
  HubSpec Spec() const override {
    HubSpec spec;
    spec.faults = GetParam().faults;
    return spec;
  }
};

TEST_P(HubCarryTest, TheWakeGoesUpAsTheHubAllows) {
  const CarryCase& c = GetParam();
  auto other = std::make_shared<DescriptorDevice>("other", UsbSpeed::Super, testing::SsDescriptors());
  // Port 3 needs a connected device too, so that a fault disturbing other ports has somewhere to
  // show.
  ASSERT_TRUE(hub_->Plug(3, other));
  ASSERT_EQ(Send(*hub_, {0x23, 3, hub::kPortPower, 3, 0}).kind, DeviceReply::Kind::Ack);
  // Clears the connect change of port 3, so that otherChange starts from 0.
  ASSERT_EQ(Send(*hub_, {0x23, 1, hub::kCPortConnection, 3, 0}).kind, DeviceReply::Kind::Ack);
  ASSERT_EQ(Send(*device_, {0x01, 3, 0, 0x0300, 0}).kind, DeviceReply::Kind::Ack);
  // Suspension goes from the bottom up: first the device's port, then the hub's own link. Once the
  // hub sleeps, it could no longer be told to suspend a port.
  LinkState(link_state::kU3);
  if (c.hubArmed) {
    ArmHubAndSuspendIt();
  } else {
    hub_->OnLinkStateChanged(link_state::kU3);
  }
  // True says that the device signalled, not that the port resumed: with wakeNotResumed it is
  // still true while the port stays in U3.
  EXPECT_TRUE(hub_->RemoteWakeDownstream(kHubPort));
  const auto [status, change] = PortStatus();
  EXPECT_EQ(status >> 5 & 0xF, c.portResumes ? link_state::kU0 : link_state::kU3);
  EXPECT_EQ(change, c.change);
  EXPECT_EQ(hub_->PortChange(3), c.otherChange);
  EXPECT_EQ(hub_->TakeWakeRequest(), c.carried);
  // Taking the request clears it, so one wake asks the port above only once.
  EXPECT_FALSE(hub_->TakeWakeRequest()) << "asked once";
  EXPECT_FALSE(hub_->TakeDeviceNotification()) << "the device below sends the Function Wake, not the hub";
}

// 0x0040 is the link state change bit. wakeReportsChange sets it on the woken port, and
// wakeDisturbsOtherPorts sets it on port 3 instead; a sound hub sets it on neither.
INSTANTIATE_TEST_SUITE_P(
    Hubs, HubCarryTest,
    ::testing::Values(CarryCase{"sound", {}, true, true, true, 0, 0},
                      CarryCase{"hub_not_armed", {}, false, true, false, 0, 0},
                      CarryCase{"wake_not_carried", {.wakeNotCarried = true}, true, true, false, 0, 0},
                      CarryCase{"wake_not_resumed", {.wakeNotResumed = true}, true, false, false, 0, 0},
                      CarryCase{"wake_reports_change", {.wakeReportsChange = true}, true, true, true, 0x0040, 0},
                      CarryCase{"wake_disturbs_other_ports", {.wakeDisturbsOtherPorts = true}, true, true, true, 0,
                                0x0040}),
    [](const ::testing::TestParamInfo<CarryCase>& info) { return std::string(info.param.name); });

// A suspended hub with its function remote wake armed wakes by itself on a
// change of a port whose mask bit allows it, one pending at suspend included,
// and sends its own Function Wake; a hub that is not armed, or a mask bit
// that is clear, leaves it asleep.
struct SelfWakeCase {
  // What happens before the suspend (pendingConnect) and after it (action) is kept apart, because
  // the ignoresPendingChange fault affects only the former.
  const char* name;
  HubPortFaults faults;
  bool hubArmed;
  uint8_t mask;          // of port 2
  bool pendingConnect;   // C_PORT_CONNECTION of port 2 left set at suspend
  const char* action;    // then: "unplug", "plug" (port 4) or ""
  bool wakes;
};

class HubSelfWakeTest : public HubRemoteWakeTest, public ::testing::WithParamInterface<SelfWakeCase> {
 protected:
  HubSpec Spec() const override {
    HubSpec spec;
    spec.faults = GetParam().faults;
    return spec;
  }
};

TEST_P(HubSelfWakeTest, TheMaskDecides) {
  const SelfWakeCase& c = GetParam();
  // Port 4 powered first: a port that comes on starts with its mask at zero.
  ASSERT_EQ(Send(*hub_, {0x23, 3, hub::kPortPower, 4, 0}).kind, DeviceReply::Kind::Ack);
  // Both ports get the same mask, because "unplug" acts on port 2 and "plug" on port 4.
  Mask(kHubPort, c.mask);
  Mask(4, c.mask);
  if (c.pendingConnect) {
    // Pulling the device and plugging it back in leaves the connect change set, and nobody clears
    // it before the hub is suspended.
    ASSERT_TRUE(hub_->Plug(kHubPort, nullptr));
    ASSERT_TRUE(hub_->Plug(kHubPort, device_));
    ASSERT_EQ(hub_->PortChange(kHubPort), 0x0001);
  }
  if (c.hubArmed) {
    ArmHubAndSuspendIt();
  } else {
    hub_->OnLinkStateChanged(link_state::kU3);
  }
  if (std::string(c.action) == "unplug") { ASSERT_TRUE(hub_->Plug(kHubPort, nullptr)); }
  if (std::string(c.action) == "plug") {
    ASSERT_TRUE(hub_->Plug(4, std::make_shared<DescriptorDevice>("new", UsbSpeed::Super, testing::SsDescriptors())));
  }
  EXPECT_EQ(hub_->TakeWakeRequest(), c.wakes);
  // Needed in every case: the hub can send its Function Wake only in U0. Where it did not wake,
  // this stands for a resume by the host, after which no notification may follow.
  hub_->OnLinkStateChanged(link_state::kU0);
  EXPECT_EQ(hub_->TakeDeviceNotification().has_value(), c.wakes) << "the hub's own Function Wake, in U0";
}

// A change wakes the hub only through its own mask bit. The replugged device leaves a connect
// change, so mask 1 wakes and mask 2 does not; an unplug is the other way round. With nothing
// pending and nothing done, even mask 7 leaves the hub asleep.
INSTANTIATE_TEST_SUITE_P(
    Masks, HubSelfWakeTest,
    ::testing::Values(SelfWakeCase{"connect_pending_at_suspend", {}, true, 1, true, "", true},
                      SelfWakeCase{"connect_pending_but_masked_off", {}, true, 2, true, "", false},
                      SelfWakeCase{"connect_pending_hub_not_armed", {}, false, 1, true, "", false},
                      SelfWakeCase{"nothing_pending", {}, true, 7, false, "", false},
                      SelfWakeCase{"disconnect_while_suspended", {}, true, 2, false, "unplug", true},
                      SelfWakeCase{"disconnect_masked_off", {}, true, 1, false, "unplug", false},
                      SelfWakeCase{"connect_while_suspended", {}, true, 1, false, "plug", true},
                      SelfWakeCase{"pending_ignored", {.ignoresPendingChange = true}, true, 1, true, "", false},
                      SelfWakeCase{"pending_ignored_new_change_wakes", {.ignoresPendingChange = true}, true, 1, false,
                                   "plug", true}),
    [](const ::testing::TestParamInfo<SelfWakeCase>& info) { return std::string(info.param.name); });

// The remote wake masks after a reset of the hub, a power-on of a port and a
// power cycle: zero on a sound hub; a warm reset leaves them standing on
// the faulty one (the power-on that follows it included).
struct MaskResetCase {
  const char* name;
  HubPortFaults faults;
  const char* event;  // "hot", "warm", "power" (the port off and on), "cycle"
  uint8_t after;      // port 2's mask afterwards
};

class HubMaskResetTest : public HubRemoteWakeTest, public ::testing::WithParamInterface<MaskResetCase> {
 protected:
  HubSpec Spec() const override {
    HubSpec spec;
    spec.faults = GetParam().faults;
    return spec;
  }
};

TEST_P(HubMaskResetTest, TheMaskStartsAtZero) {
  const MaskResetCase& c = GetParam();
  Mask(kHubPort, 7);
  // Makes sure the mask was really set, or a 0 at the end would prove nothing.
  ASSERT_EQ(hub_->RemoteWakeMask(kHubPort), 7);
  const std::string event = c.event;
  if (event == "hot") hub_->OnBusReset();
  if (event == "warm") hub_->OnWarmReset();
  // A power cycle is made of the calls a replug would bring: detach, attach and the reset that
  // follows.
  if (event == "cycle") {
    hub_->OnDetach();
    hub_->OnAttach(UsbSpeed::Super);
    hub_->OnBusReset();
  }
  // The first three events reset the hub, so it has to be addressed and configured again before it
  // takes port requests. Switching one port off and on leaves the hub itself configured.
  if (event != "power") {
    // The hub enumerated again after its reset.
    hub_->OnAddress(3);
    ASSERT_EQ(Send(*hub_, {0x00, 9, 1, 0, 0}).kind, DeviceReply::Kind::Ack);
  }
  if (event == "power") { ASSERT_EQ(Send(*hub_, {0x23, 1, hub::kPortPower, kHubPort, 0}).kind, DeviceReply::Kind::Ack); }
  // Sent after every event, as a hub driver would when bringing the hub up. For "power" it
  // completes the off and on.
  ASSERT_EQ(Send(*hub_, {0x23, 3, hub::kPortPower, kHubPort, 0}).kind, DeviceReply::Kind::Ack);
  EXPECT_EQ(hub_->RemoteWakeMask(kHubPort), c.after);
}

// The last three cases limit the knob: it keeps the mask of 7 over a warm reset only, while a hot
// reset and a port switched off and on still clear it.
INSTANTIATE_TEST_SUITE_P(
    Events, HubMaskResetTest,
    ::testing::Values(MaskResetCase{"hot_reset", {}, "hot", 0}, MaskResetCase{"warm_reset", {}, "warm", 0},
                      MaskResetCase{"power_on", {}, "power", 0}, MaskResetCase{"power_cycle", {}, "cycle", 0},
                      MaskResetCase{"kept_over_a_warm_reset", {.warmResetKeepsWakeMask = true}, "warm", 7},
                      MaskResetCase{"knob_leaves_a_hot_reset_alone", {.warmResetKeepsWakeMask = true}, "hot", 0},
                      MaskResetCase{"knob_leaves_a_power_on_alone", {.warmResetKeepsWakeMask = true}, "power", 0}),
    [](const ::testing::TestParamInfo<MaskResetCase>& info) { return std::string(info.param.name); });

// Builds its own two hubs and takes only the helpers from the fixture. Nothing is plugged into
// port 3, so a link state change there (0x0040) can only come from the power-on.
TEST_F(HubRemoteWakeTest, APortPoweredOnReportsNoLinkStateChangeButOnTheFaultyHub) {
  for (bool faulty : {false, true}) {
    HubSpec spec;
    spec.faults.powerOnSetsLinkStateChange = faulty;
    auto model = std::make_shared<HubModel>("hub", UsbSpeed::Super, HubDescriptors(), spec);
    model->OnAttach(UsbSpeed::Super);
    model->OnBusReset();
    model->OnAddress(3);
    ASSERT_EQ(Send(*model, {0x00, 9, 1, 0, 0}).kind, DeviceReply::Kind::Ack);
    ASSERT_EQ(Send(*model, {0x23, 3, hub::kPortPower, 3, 0}).kind, DeviceReply::Kind::Ack);
    EXPECT_EQ((model->PortChange(3) & 0x0040) != 0, faulty);
  }
}

// What a port shows after its device is pulled, after a hot plug and
// without power, on a sound hub and on the faulty ones.
struct PortWordCase {
  // The expected words are written out whole, so a stray bit anywhere in them fails the test.
  const char* name;
  HubPortFaults faults;
  const char* action;  // "unplug", "plug", "poweroff"
  uint16_t status;
  uint16_t change;
};

class HubPortWordTest : public HubRemoteWakeTest, public ::testing::WithParamInterface<PortWordCase> {
 protected:
  HubSpec Spec() const override {
    HubSpec spec;
    spec.faults = GetParam().faults;
    return spec;
  }
};

TEST_P(HubPortWordTest, TheStatusWordIsTheHubs) {
  const PortWordCase& c = GetParam();
  // The port starts in U3, so a hub that keeps the old link state after a detach differs visibly
  // from one that goes to Rx.Detect.
  LinkState(link_state::kU3);
  const std::string action = c.action;
  if (action == "unplug") { ASSERT_TRUE(hub_->Plug(kHubPort, nullptr)); }
  if (action == "poweroff") { ASSERT_EQ(Send(*hub_, {0x23, 1, hub::kPortPower, kHubPort, 0}).kind, DeviceReply::Kind::Ack); }
  if (action == "plug") {
    ASSERT_TRUE(hub_->Plug(kHubPort, nullptr));
    // Clears what the unplug left, so the change word checked at the end belongs to the new
    // connection alone.
    ASSERT_EQ(Send(*hub_, {0x23, 1, hub::kCPortConnection, kHubPort, 0}).kind, DeviceReply::Kind::Ack);
    ASSERT_TRUE(hub_->Plug(kHubPort, device_));
  }
  const auto [status, change] = PortStatus();
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(change, c.change);
}

// Status words read as power (0x0200), link state shifted left by 5, enabled (2) and connected
// (1). So 0x02A0 is a powered port in state 5, Rx.Detect; 0x0260 is still in U3; 0x0080 is state
// 4, disabled, without power; and 0x0203 is a connected, enabled port in U0. A change of 0x0041 is
// connect plus link state.
INSTANTIATE_TEST_SUITE_P(
    Words, HubPortWordTest,
    ::testing::Values(PortWordCase{"detach", {}, "unplug", 0x02A0, 0x0001},
                      PortWordCase{"detach_keeps_link_state", {.detachKeepsLinkState = true}, "unplug", 0x0260, 0x0001},
                      PortWordCase{"power_off", {}, "poweroff", 0x00A0, 0},
                      PortWordCase{"power_off_shows_disabled", {.powerOffShowsDisabled = true}, "poweroff", 0x0080, 0},
                      PortWordCase{"hot_plug", {}, "plug", 0x0203, 0x0001},
                      PortWordCase{"hot_plug_sets_link_state_change", {.hotPlugSetsLinkStateChange = true}, "plug",
                                   0x0203, 0x0041}),
    [](const ::testing::TestParamInfo<PortWordCase>& info) { return std::string(info.param.name); });

TEST(RemoteWakeBenchTest, TheActionParsesAndNeedsADevice) {
  // The parser returns either an action or a text saying what is wrong, so each check first asks
  // which of the two it got.
  const auto action = ParseBenchAction("remotewake 0:5");
  ASSERT_TRUE(std::holds_alternative<BenchAction>(action));
  EXPECT_EQ(std::get<BenchAction>(action).kind, BenchAction::Kind::RemoteWake);
  EXPECT_EQ(std::get<BenchAction>(action).port, 5);
  // The limits behind these: ports start at 1, a hub port is at most 15, at most five hub ports
  // can follow the root port (the long one has six), and nothing may trail the location.
  for (const char* bad : {"remotewake", "remotewake 0", "remotewake 0:0", "remotewake 0:5 now", "remotewake 0:5/0",
                          "remotewake 0:5/16", "remotewake 0:5/", "remotewake 0:5/1/1/1/1/1/1", "overcurrent 0:5/0"})
    EXPECT_TRUE(std::holds_alternative<std::string>(ParseBenchAction(bad))) << bad;
  // 15 is the highest hub port accepted, next to the 16 refused above.
  const auto below = ParseBenchAction("remotewake 1:5/2/15");
  ASSERT_TRUE(std::holds_alternative<BenchAction>(below));
  EXPECT_EQ(std::get<BenchAction>(below).controller, 1u);
  EXPECT_EQ(std::get<BenchAction>(below).port, 5);
  EXPECT_EQ(std::get<BenchAction>(below).hubPorts, (std::vector<uint8_t>{2, 15}));
  const auto overCurrent = ParseBenchAction("overcurrent 0:5/3");
  ASSERT_TRUE(std::holds_alternative<BenchAction>(overCurrent)) << "an over-current on a hub port";
  EXPECT_EQ(std::get<BenchAction>(overCurrent).hubPorts, (std::vector<uint8_t>{3}));

  kx::platform::SetTimeScaleForTesting(0.01);
  auto bench = Bench::Load(Bench::DefaultBenchFile());
  ASSERT_TRUE(bench);
  // Perform returns an error or nothing. A wake that has no effect counts as performed; only a
  // place that cannot be reached is an error.
  EXPECT_FALSE(bench->Perform(std::get<BenchAction>(action))) << "a device that does not wake is no error";
  EXPECT_TRUE(bench->RemoteWake(0, 1).has_value() || !bench->Controller(0).PluggedDevice(1));
  EXPECT_TRUE(bench->RemoteWake(9, 1).has_value()) << "no such controller";
  EXPECT_TRUE(bench->RemoteWake(0, 5, {1}).has_value()) << "the device on 0:5 is no hub";

  // This bench file is looked up beside the default one, so the two have to stay in the same
  // directory.
  auto tiers = Bench::Load(Bench::DefaultBenchFile().parent_path() / "five-tier.json");
  ASSERT_TRUE(tiers);
  // The list is followed from the root port down: port 2 of the first hub, then port 3 of the hub
  // found there.
  EXPECT_FALSE(tiers->RemoteWake(0, 5, {2, 3})) << "ss-hub-3 below ss-hub-1 and ss-hub-2";
  EXPECT_TRUE(tiers->RemoteWake(0, 5, {1}).has_value()) << "nothing on ss-hub-1 port 1";
}

TEST(RemoteWakeBenchFileTest, WakeKnobsAreReadAndChecked) {
  // b and c both build on a, which shows that a device's own "wake" member replaces the inherited
  // one as a whole instead of being merged into it.
  const char* good = R"({ "controllers": [ { "ports": [ { "protocol": "usb3" } ] } ],
    "devices": { "a": { "speed": "SS", "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 01 02 03 01",
                        "configurations": ["09 02 09 00 00 01 00 80 32"] },
                        "wake": { "noFunctionWake": true, "silentAfterResume": 2 } },
                 "b": { "base": "a", "wake": { "wakeWhenDisabled": true } },
                 "c": { "base": "a", "wake": { "neverSignals": true, "l1Answer": 3, "l1AcceptsFrom": 5 } } } })";
  const BenchSpec spec = ParseBenchText(good, "wake.json", ".");
  ASSERT_EQ(spec.devices.size(), 3u);
  EXPECT_TRUE(spec.devices[0].wake.noFunctionWake);
  EXPECT_EQ(spec.devices[0].wake.silentAfterResume, 2u);
  EXPECT_TRUE(spec.devices[1].wake.wakeWhenDisabled);
  EXPECT_FALSE(spec.devices[1].wake.noFunctionWake) << "a copy's knobs replace the base's";
  EXPECT_TRUE(spec.devices[2].wake.neverSignals);
  EXPECT_EQ(spec.devices[2].wake.l1Answer, std::optional<uint8_t>(3));
  EXPECT_EQ(spec.devices[2].wake.l1AcceptsFrom, std::optional<uint8_t>(5));
  EXPECT_FALSE(spec.devices[0].wake.l1Answer) << "unset: the BOS decides";

  const char* unknown = R"({ "controllers": [ { "ports": [ { "protocol": "usb3" } ] } ],
    "devices": { "a": { "speed": "SS", "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 01 02 03 01",
                        "configurations": ["09 02 09 00 00 01 00 80 32"] },
                        "wake": { "sleepy": true } } } })";
  EXPECT_THROW(ParseBenchText(unknown, "wake.json", "."), BenchFileError);
  // An L1 answer outside the L1 status field, a value beyond 15.
  for (const char* knob : {R"("l1Answer": 8)", R"("l1AcceptsFrom": 16)"}) {
    const std::string text = std::string(R"({ "controllers": [ { "ports": [ { "protocol": "usb2" } ] } ],
      "devices": { "a": { "speed": "HS", "descriptors": { "device": "12 01 10 02 00 00 00 40 5C 7A 01 53 00 01 01 02 03 01",
                          "configurations": ["09 02 09 00 00 01 00 80 32"] }, "wake": { )") + knob + " } } } }";
    EXPECT_THROW(ParseBenchText(text, "wake.json", "."), BenchFileError) << knob;
  }
}

}  // namespace
}  // namespace rigsim
