// U1/U2 on SuperSpeed links: entry after the idle time when the port's
// time-outs and the device (its enables or Force Link PM Accept) allow it,
// exit on traffic, the two link faults of a bench profile, and the same on a
// root port (PORTPMSC) and on a SuperSpeed hub's port, which defers a packet
// that meets its link asleep.
#include <rigsim/bench_file.h>
#include <rigsim/hub_model.h>
#include <rigsim/link_power.h>
#include <rigsim/root_port.h>

#include <platform/clock.h>

#include <gtest/gtest.h>

#include "test_devices.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rigsim {
namespace {

// Checks when a simulated link falls asleep and wakes by asking the models for its state at chosen
// times. The direct tests hand LinkPower the state and the time: Settle returns the state reached
// by then, and Traffic reports a packet and may change the state in place. The root port tests
// pass the time to the register calls, and the hub tests sleep on virtual time and read the state
// from the port status. Idle time counts from a first look, so a test looks once, lets time pass
// and looks again. The bench file tests only parse text.
constexpr uint8_t kU0 = 0, kU1 = 1, kU2 = 2, kU3 = 3;

// A device whose U1/U2 enables a test sets directly.
class EnabledDevice : public DeviceModel {
 public:
  // The enables are fixed here because Control stalls every request, so no SetFeature could turn
  // them on later.
  EnabledDevice(bool u1, bool u2) : DeviceModel("dut", UsbSpeed::Super), u1_(u1), u2_(u2) {}
  DeviceReply Control(const SetupPacket&, std::span<uint8_t>) override { return DeviceReply::Stall(); }

 protected:
  // Any state other than U1 is answered with the U2 enable.
  bool LowPowerLinkEnabled(uint8_t state) const override { return state == kU1 ? u1_ : u2_; }

 private:
  bool u1_, u2_;
};

// One link looked at twice, idleMs apart. The settings list the U1 time-out, the U2 time-out and
// Force Link PM Accept, in that order.
struct EntryCase {
  const char* name;
  LinkPowerSettings settings;
  bool u1Enabled, u2Enabled, neverU2;
  uint64_t idleMs;
  uint8_t expected;
};
// GoogleTest prints a parameter through this operator, so a failing case shows its name and not
// its raw bytes.
std::ostream& operator<<(std::ostream& os, const EntryCase& c) { return os << c.name; }

class LinkEntryTest : public ::testing::TestWithParam<EntryCase> {};

// Covers entry alone: the device sends no packets and only the two looks move the link. The knob
// is set before the first look so that it holds for the whole idle time.
TEST_P(LinkEntryTest, EntersWhatPortAndDeviceAllow) {
  const EntryCase& c = GetParam();
  EnabledDevice device(c.u1Enabled, c.u2Enabled);
  device.SetNeverEntersU2(c.neverU2);
  LinkPower link;
  // Starting at 1000 and not at 0 matters: if idle time ran from zero, the link would already
  // count as idle for 1000 ms here and could be asleep.
  EXPECT_EQ(link.Settle(kU0, 1000, c.settings, device), kU0) << "idle time starts at the first look";
  // With idleMs at kEntryMs - 1 the link must still be in U0. With 200 ms a single call may take
  // two steps: U1ThenU2 goes from U0 to U2 without a look in between.
  EXPECT_EQ(link.Settle(kU0, 1000 + c.idleMs, c.settings, device), c.expected);
}

constexpr uint64_t kLong = 200;  // the longest a test gives a link to get there
// The cases change one condition at a time. An enable or forced accept is enough for entry, a
// time-out of 0 or 0xFF never starts one, and a device that refuses U2 stops in U1, or in U0 when
// there is no U1 time-out.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkEntryTest,
    ::testing::Values(EntryCase{"NoTimeoutsStayInU0", {0, 0, true}, true, true, false, kLong, kU0},
                      EntryCase{"U1ByEnable", {1, 0, false}, true, false, false, kLong, kU1},
                      EntryCase{"U1RejectedWithoutEnable", {1, 0, false}, false, true, false, kLong, kU0},
                      EntryCase{"U1ByForcedAccept", {1, 0, true}, false, false, false, kLong, kU1},
                      EntryCase{"U1NotYetIdleLongEnough", {1, 0, true}, false, false, false, LinkPower::kEntryMs - 1,
                                kU0},
                      EntryCase{"U2ByEnable", {0, 1, false}, false, true, false, kLong, kU2},
                      EntryCase{"U2ByForcedAccept", {0, 1, true}, false, false, false, kLong, kU2},
                      EntryCase{"U1ThenU2", {1, 1, false}, true, true, false, kLong, kU2},
                      EntryCase{"U1OnlyWhenU2NotEnabled", {1, 1, false}, true, false, false, kLong, kU1},
                      EntryCase{"TimeoutFFAcceptsButNeverInitiates", {0xFF, 0xFF, true}, true, true, false, kLong,
                                kU0},
                      EntryCase{"NeverU2StaysInU1", {1, 1, true}, true, true, true, kLong, kU1},
                      EntryCase{"NeverU2WithoutU1StaysInU0", {0, 1, true}, false, true, true, kLong, kU0}));

TEST(LinkPowerTest, TrafficWakesTheLinkAndRestartsTheIdleTime) {
  EnabledDevice device(true, false);
  LinkPower link;
  // Forced accept is off, so the device's own U1 enable is what lets the link sleep.
  const LinkPowerSettings u1{1, 0, false};
  uint8_t state = link.Settle(kU0, 0, u1, device);
  state = link.Settle(state, 100, u1, device);
  ASSERT_EQ(state, kU1);
  // Traffic takes the state by reference and sets it to U0, while its result tells what the packet
  // met. That is why the same call can report a sleeping link and leave an awake one.
  EXPECT_TRUE(link.Traffic(state, 100, device)) << "the packet met the link asleep";
  EXPECT_EQ(state, kU0);
  EXPECT_FALSE(link.Traffic(state, 101, device)) << "awake: nothing deferred";
  // Idle time now runs from the packet at 101, not from the wake-up at 100 or the first look at 0,
  // so entry is due at exactly 101 + kEntryMs. One millisecond earlier the link must still be
  // awake.
  EXPECT_EQ(link.Settle(state, 101 + LinkPower::kEntryMs - 1, u1, device), kU0);
  EXPECT_EQ(link.Settle(state, 101 + LinkPower::kEntryMs, u1, device), kU1);
}

TEST(LinkPowerTest, ADeviceThatStaysAsleepIsServedButKeepsItsLinkInU1) {
  EnabledDevice device(true, false);
  // This knob breaks only the exit: entry to U1 works as for any enabled device.
  device.SetStaysInLowPowerOnTraffic(true);
  LinkPower link;
  const LinkPowerSettings u1{1, 0, false};
  // The inner call is the first look at 0, which starts the idle time. The outer call at 100 then
  // finds the link idle long enough.
  uint8_t state = link.Settle(link.Settle(kU0, 0, u1, device), 100, u1, device);
  ASSERT_EQ(state, kU1);
  // The result is true although the state does not change, since it reports the state the packet
  // met and not a transition.
  EXPECT_TRUE(link.Traffic(state, 100, device));
  EXPECT_EQ(state, kU1);
}

// Both enables, both time-outs and forced accept are given, so nothing but the U3 state itself can
// keep Settle from moving the link. Traffic does not wake U3 either and does not count it as a
// sleeping link that defers the packet.
TEST(LinkPowerTest, OtherStatesAreLeftAlone) {
  EnabledDevice device(true, true);
  LinkPower link;
  EXPECT_EQ(link.Settle(kU3, 0, {1, 1, true}, device), kU3);
  EXPECT_EQ(link.Settle(kU3, 500, {1, 1, true}, device), kU3);
  uint8_t state = kU3;
  EXPECT_FALSE(link.Traffic(state, 500, device));
  EXPECT_EQ(state, kU3);
}

// ---------------------------------------------------------------- the device's own LGO and exits

// A device end that asks for U1 itself (as a hub's upstream port does), and
// may leave it by itself.
class InitiatingDevice : public DeviceModel {
 public:
  explicit InitiatingDevice(bool honours) : DeviceModel("hub", UsbSpeed::Super), honours_(honours) {}
  DeviceReply Control(const SetupPacket&, std::span<uint8_t>) override { return DeviceReply::Stall(); }
  // Asks for U1 only, so each record below holds at most one request for a state.
  bool InitiatesLowPowerLink(uint8_t state) const override { return state == kU1; }
  bool HonoursLinkRejection() const override { return honours_; }
  // The exchange empties exit_ as it returns it, so one request leads to one exit however often
  // the link asks.
  std::optional<LinkEvent::Cause> TakeLinkExitRequest() override { return std::exchange(exit_, std::nullopt); }
  // Set directly by a test to make the device ask for an exit at the next Settle.
  std::optional<LinkEvent::Cause> exit_;

 private:
  bool honours_;
};

// Drops times, states and causes so that a whole record can be compared with a short list. The
// order of events is kept and is part of the comparison.
std::vector<LinkEvent::Kind> Kinds(const LinkRecord& record) {
  std::vector<LinkEvent::Kind> kinds;
  for (const LinkEvent& e : record.Events()) kinds.push_back(e.kind);
  return kinds;
}

using K = LinkEvent::Kind;

// The port's answer and the device's reaction to it are separate inputs: a device with honours
// false enters U1 even after a rejection.
struct LgoCase {
  const char* name;
  uint8_t u1Timeout;
  bool honours;
  uint8_t expected;
  // The complete record in order, so an extra event fails the case as surely as a missing one.
  std::vector<K> seen;
  bool rejectsAtTimeoutFF = false;  // the faulty port's knob
};
std::ostream& operator<<(std::ostream& os, const LgoCase& c) { return os << c.name; }

class LgoTest : public ::testing::TestWithParam<LgoCase> {};

TEST_P(LgoTest, ThePortAnswersTheDevicesLgoByItsTimeout) {
  const LgoCase& c = GetParam();
  InitiatingDevice device(c.honours);
  LinkPower link;
  // The U2 time-out of 0xFF and no forced accept leave the U1 time-out and the faulty port's knob
  // as the only port settings that differ between cases.
  const LinkPowerSettings settings{c.u1Timeout, 0xFF, false, false, c.rejectsAtTimeoutFF};
  EXPECT_EQ(link.Settle(kU0, 0, settings, device), kU0);
  EXPECT_EQ(link.Settle(kU0, LinkPower::kEntryMs - 1, settings, device), kU0) << "not idle long enough";
  // The state passed in is U0 again because the earlier looks were expected to leave the link
  // there.
  const uint8_t state = link.Settle(kU0, 500, settings, device);
  EXPECT_EQ(state, c.expected);
  // One LGO per state until the link moves again.
  EXPECT_EQ(link.Settle(state, 1000, settings, device), c.expected);
  // Compared after the look at 1000, so a second request sent from U0 after a rejection would show
  // up here as an extra LgoSent.
  EXPECT_EQ(Kinds(device.UpstreamLink()), c.seen);
  const std::vector<LinkEvent> events = device.UpstreamLink().Events();
  // Must stop the test, because front() on an empty vector is undefined.
  ASSERT_FALSE(events.empty());
  // The link was not looked at between kEntryMs - 1 and 500, yet the event carries kEntryMs:
  // Settle dates a request by when it fell due, not by when someone looked.
  EXPECT_EQ(events.front().atMs, LinkPower::kEntryMs) << "sent once the link had been idle";
}

// At time-out 0 the port rejects, at 0xFF it accepts without starting anything itself, and at 0x20
// it accepts as well. The last two cases turn the knob on at 0xFF and at 0x20 to show that it
// counts only at 0xFF.
INSTANTIATE_TEST_SUITE_P(
    Cases, LgoTest,
    ::testing::Values(LgoCase{"AcceptedWithoutInitiating", 0xFF, true, kU1, {K::LgoSent, K::LgoAccepted, K::Entered}},
                      LgoCase{"AcceptedByAnInitiatingPort", 0x20, true, kU1, {K::LgoSent, K::LgoAccepted, K::Entered}},
                      LgoCase{"RejectedStaysInU0", 0, true, kU0, {K::LgoSent, K::LgoRejected}},
                      LgoCase{"RejectionIgnored", 0, false, kU1, {K::LgoSent, K::LgoRejected, K::Entered}},
                      // A faulty port rejects at 0xFF, where it must accept; at
                      // a time-out it runs itself the knob changes nothing.
                      LgoCase{"RejectedAtTimeoutFF", 0xFF, true, kU0, {K::LgoSent, K::LgoRejected}, true},
                      LgoCase{"KnobLeavesAnInitiatingPort", 0x20, true, kU1,
                              {K::LgoSent, K::LgoAccepted, K::Entered}, true}));

TEST(LinkPowerTest, TheDevicesOwnExitIsTakenWithItsCauseAndTrafficIsRecorded) {
  InitiatingDevice device(true);
  LinkPower link;
  // A U1 time-out of 0xFF makes the port accept the device's request, so the link gets to U1
  // without the port starting it.
  const LinkPowerSettings settings{0xFF, 0xFF, false};
  uint8_t state = link.Settle(link.Settle(kU0, 0, settings, device), 100, settings, device);
  ASSERT_EQ(state, kU1);
  // Starts the record afresh after the entry to U1. Without this the request, its answer and the
  // entry would come before the two events expected below.
  device.UpstreamLink().Start();
  device.exit_ = LinkEvent::Cause::Change;
  // Settle is what collects the device's exit request. Setting exit_ alone does not move the link.
  state = link.Settle(state, 105, settings, device);
  EXPECT_EQ(state, kU0);
  // The link keeps the cause until its owner takes it, and the second call shows that taking it
  // clears it.
  EXPECT_EQ(link.TakeDeviceExit(), LinkEvent::Cause::Change);
  EXPECT_EQ(link.TakeDeviceExit(), std::nullopt) << "taken once";
  link.Traffic(state, 106, device);
  const std::vector<LinkEvent> events = device.UpstreamLink().Events();
  // Guards the indexing below, and shows that the exit and the packet each leave exactly one
  // event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, K::Exited);
  EXPECT_EQ(events[0].state, kU1);
  EXPECT_EQ(events[0].cause, LinkEvent::Cause::Change);
  EXPECT_EQ(events[1].kind, K::Packet);
  EXPECT_EQ(events[1].state, kU0);
}

// The exit starts with the packet at 100 and takes the device 20 ms, so the link is still in U1 at
// 119 and reaches U0 at 120.
TEST(LinkPowerTest, ALateExitLetsThePacketMeetTheLinkAsleep) {
  EnabledDevice device(true, false);
  device.SetLateU0Ms(20);
  LinkPower link;
  const LinkPowerSettings u1{1, 0, false};
  uint8_t state = link.Settle(link.Settle(kU0, 0, u1, device), 100, u1, device);
  ASSERT_EQ(state, kU1);
  device.UpstreamLink().Start();
  // Unlike with a prompt device, the state stays at U1 after this call. The exit is only pending,
  // and a later Settle completes it.
  link.Traffic(state, 100, device);
  EXPECT_EQ(state, kU1);
  EXPECT_EQ(link.Settle(state, 119, u1, device), kU1);
  EXPECT_EQ(link.Settle(state, 120, u1, device), kU0);
  // The packet comes before the exit, and its recorded state is U1, which is what the packet met.
  // With a prompt device the record could not tell the two apart so clearly.
  EXPECT_EQ(Kinds(device.UpstreamLink()), (std::vector<K>{K::Packet, K::Exited}));
  EXPECT_EQ(device.UpstreamLink().Events().front().state, kU1);
}

TEST(LinkPowerTest, AResumeFromU3TakesTheDevicesTime) {
  // With 0 the resume is complete within the call itself. With 500 it starts at 10, so the link
  // shows U3 until it is settled at 510.
  for (const uint32_t late : {0u, 500u}) {
    EnabledDevice device(false, false);
    device.SetLateU3ExitMs(late);
    LinkPower link;
    // Empty settings keep U1 and U2 out of the picture: only the resume can move the link.
    uint8_t state = link.Settle(kU3, 0, {}, device);
    link.ResumeFromU3(state, 10, device);
    EXPECT_EQ(state, late == 0 ? kU0 : kU3) << late;
    EXPECT_EQ(link.Settle(state, 10 + late, {}, device), kU0) << late;
  }
}

// ---------------------------------------------------------------- root port

uint32_t Pls(uint32_t portsc) { return (portsc & portsc::kPlsMask) >> portsc::kPlsShift; }

// Reading PORTSC at a given time is what moves the link on, so the looks at 0 and 1 start the idle
// time and the look at 200 finds both steps done.
TEST(RootPortLinkPowerTest, PortpmscTimeoutsWithForcedAcceptTakeTheLinkToU2AndTrafficBack) {
  RootPort port{5, {PortProtocol::Usb3, UsbSpeed::Super, false}, 10};
  // A false result from Attach means that the port took the device.
  ASSERT_FALSE(port.Attach(std::make_shared<DescriptorDevice>("dut", UsbSpeed::Super, testing::SsDescriptors())));
  ASSERT_EQ(Pls(port.Portsc(0)), kU0);
  port.WritePortpmsc(0x00010101u);  // U1 and U2 time-outs 1, Force Link PM Accept
  EXPECT_EQ(Pls(port.Portsc(1)), kU0);
  EXPECT_EQ(Pls(port.Portsc(200)), kU2) << "through U1 to U2";
  port.Traffic(200);
  EXPECT_EQ(Pls(port.Portsc(200)), kU0);

  // Clears bit 16 and keeps both time-outs. The device was never sent a U1 or U2 enable, so 200
  // more idle milliseconds leave the link in U0.
  port.WritePortpmsc(0x00000101u);  // the same without forced accept: the device is not enabled
  EXPECT_EQ(Pls(port.Portsc(400)), kU0);
}

TEST(RootPortLinkPowerTest, SoftwaresU0RestartsTheIdleTime) {
  RootPort port{5, {PortProtocol::Usb3, UsbSpeed::Super, false}, 10};
  ASSERT_FALSE(port.Attach(std::make_shared<DescriptorDevice>("dut", UsbSpeed::Super, testing::SsDescriptors())));
  port.WritePortpmsc(0x00010100u);  // U2 only, forced
  // The value is not needed. This read is the first look, from which the idle time counts.
  port.Portsc(0);
  ASSERT_EQ(Pls(port.Portsc(100)), kU2);
  // A PORTSC write sets the whole register, so port power has to be written as 1 again to keep the
  // port on. The link state field is taken only together with the LWS strobe; the U0 value itself
  // adds no bits.
  port.WritePortsc(portsc::kPp | portsc::kLws | kU0 << portsc::kPlsShift, 100);
  EXPECT_EQ(Pls(port.Portsc(100)), kU0);
  // Counted from the write at 100. If the old idle time went on, the link would be back in U2
  // already at the look before this one.
  EXPECT_EQ(Pls(port.Portsc(100 + LinkPower::kEntryMs)), kU2);
}

// ---------------------------------------------------------------- hub port

DescriptorSet SsHubDescriptors() {
  DescriptorSet set;
  set.device = {0x12, 0x01, 0x20, 0x03, 0x09, 0x00, 0x03, 0x09, 0x5C, 0x7A, 0x10, 0x48, 0x00, 0x01, 0, 0, 0, 1};
  set.configurations = {{0x09, 0x02, 0x1F, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x00, 0x09, 0x04, 0x00, 0x00, 0x01, 0x09,
                         0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03, 0x02, 0x00, 0x0C, 0x06, 0x30, 0x00, 0x00, 0x02,
                         0x00}};
  return set;
}

// Virtual time, so that the hub's clock moves only when the test sleeps.
class HubLinkPowerTest : public ::testing::Test {
 protected:
  // Virtual time is switched on before the thread registers, and the destructor undoes the two
  // steps in reverse.
  HubLinkPowerTest() {
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("hub link power test");
  }
  ~HubLinkPowerTest() override {
    // Emptied by hand because members are destroyed only after the destructor's body, which would
    // leave the registration alive when virtual time is switched off.
    self_ = {};
    kx::platform::SetVirtualTimeForTesting(false);
  }

  // The hub configured, the device on port 1 powered and in U0.
  void Start() {
    // Plugs whatever device_ points to at this moment, so a test that swaps the device or sets its
    // knobs must do so before calling Start.
    hub_.Plug(1, device_);
    hub_.OnAttach(UsbSpeed::Super);
    hub_.OnBusReset();
    hub_.OnAddress(3);
    // A failing ASSERT returns from this function only. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that the test itself stops too.
    ASSERT_EQ(Request(0x00, request::kSetConfiguration, 1, 0), DeviceReply::Kind::Ack);
    ASSERT_EQ(Request(0x23, request::kSetFeature, hub::kPortPower, 1), DeviceReply::Kind::Ack);
    ASSERT_EQ(Link(), kU0);
  }
  DeviceReply::Kind Request(uint8_t type, uint8_t request, uint16_t wValue, uint16_t wIndex) {
    return hub_.Control({type, request, wValue, wIndex, 0}, {}).kind;
  }
  DeviceReply::Kind SetPort(uint16_t feature, uint8_t value = 0) {
    // For these features the high byte of wIndex carries the value and the low byte the port, here
    // always 1. Asking for U3 gives 0x0301, and a time-out of 0xFF gives 0xFF01.
    return Request(0x23, request::kSetFeature, feature, static_cast<uint16_t>(value << 8 | 1));
  }
  uint8_t Link() {
    std::array<uint8_t, 4> status{};
    // The request is answered by the hub itself and sends nothing to the device, so looking at the
    // link does not wake it.
    hub_.Control({0xA3, request::kGetStatus, 0, 1, 4}, status);
    // The link state starts at bit 5 of the port status: a first byte of 0x40 gives 2, which is
    // U2.
    return status[0] >> 5 & 0xF;
  }

  // Shared with the hub once plugged in, so a knob set through this pointer acts on the device the
  // hub uses.
  std::shared_ptr<DescriptorDevice> device_ =
      std::make_shared<DescriptorDevice>("dut", UsbSpeed::Super, testing::SsDescriptors());
  HubModel hub_{"sshub", UsbSpeed::Super, SsHubDescriptors(), HubSpec{}};

 private:
  kx::platform::ThreadRegistration self_;
};

TEST_F(HubLinkPowerTest, APacketForASleepingLinkIsDeferredAndWakesIt) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The time-out alone is tried first, so that the second sleep shows forced accept to be what
  // lets the link into U2.
  ASSERT_EQ(SetPort(hub::kPortU2Timeout, 1), DeviceReply::Kind::Ack);
  kx::platform::SleepMs(200);
  EXPECT_EQ(Link(), kU0) << "the device is not enabled for U2";
  ASSERT_EQ(SetPort(hub::kForceLinkPmAccept), DeviceReply::Kind::Ack);
  kx::platform::SleepMs(200);
  ASSERT_EQ(Link(), kU2);

  // Downstream is more than a lookup: it stands for a packet sent through port 1, so it counts a
  // deferral and wakes the link as a packet would.
  EXPECT_EQ(hub_.Downstream(1), device_.get());
  EXPECT_EQ(hub_.DeferredPackets(1), 1u);
  EXPECT_EQ(Link(), kU0);
  EXPECT_EQ(hub_.Downstream(1), device_.get());
  EXPECT_EQ(hub_.DeferredPackets(1), 1u) << "an awake link defers nothing";
}

// A hub below the port: it asks for U1 itself, and leaves U1 by itself for a
// device plugged in below it, unless its knob keeps it there.
struct HubBelowCase {
  const char* name;
  uint8_t u1Timeout;       // of the port above the hub below
  bool noExitForDownstream;
  uint8_t entered;         // the link after the idle time
  uint8_t afterPlug;       // the link after a device is plugged in below
};
std::ostream& operator<<(std::ostream& os, const HubBelowCase& c) { return os << c.name; }

// HubLinkPowerTest is already a GoogleTest fixture, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class HubBelowTest : public HubLinkPowerTest, public ::testing::WithParamInterface<HubBelowCase> {};

TEST_P(HubBelowTest, ItsLgoIsAnsweredAndAPlugBelowBringsItsLinkBack) {
  const HubBelowCase& c = GetParam();
  HubSpec spec;
  spec.faults.noExitForDownstream = c.noExitForDownstream;
  auto below = std::make_shared<HubModel>("below", UsbSpeed::Super, SsHubDescriptors(), spec);
  // Port 1 gets the second hub in place of the usual device, so Start, which plugs device_, cannot
  // be used here.
  device_ = nullptr;
  hub_.Plug(1, below);
  hub_.OnAttach(UsbSpeed::Super);
  hub_.OnBusReset();
  ASSERT_EQ(Request(0x23, request::kSetFeature, hub::kPortPower, 1), DeviceReply::Kind::Ack);
  // This time-out decides the port's answer: 0xFF accepts the lower hub's request for U1 and 0
  // rejects it.
  ASSERT_EQ(SetPort(hub::kPortU1Timeout, c.u1Timeout), DeviceReply::Kind::Ack);
  // The hub below configured, U1 enabled and its port 1 powered, by direct
  // calls: no packet crosses the link.
  below->OnAddress(4);
  // U1_ENABLE is a feature of a configured device, so the configuration has to be set before it.
  ASSERT_EQ(below->Control({0x00, request::kSetConfiguration, 1, 0, 0}, {}).kind, DeviceReply::Kind::Ack);
  ASSERT_EQ(below->Control({0x00, request::kSetFeature, feature::kU1Enable, 0, 0}, {}).kind, DeviceReply::Kind::Ack);
  ASSERT_EQ(below->Control({0x23, request::kSetFeature, hub::kPortPower, 1, 0}, {}).kind, DeviceReply::Kind::Ack);
  // Starts recording after the setup, so only events from the idle time and the plug below are
  // searched.
  below->UpstreamLink().Start();
  kx::platform::SleepMs(200);
  EXPECT_EQ(Link(), c.entered);
  // Port 1 of the lower hub was powered above, so the new device counts as a change there, which
  // is the reason for that hub to bring its own upstream link back.
  below->Plug(1, std::make_shared<DescriptorDevice>("dev", UsbSpeed::Super, testing::SsDescriptors()));
  EXPECT_EQ(Link(), c.afterPlug);
  bool left = false;
  for (const LinkEvent& e : below->UpstreamLink().Events())
    left = left || (e.kind == K::Exited && e.cause == LinkEvent::Cause::Change);
  // Reaching U0 is not enough, the cause must be the change below. Only the Accepted case expects
  // true: in Rejected the link never slept, and with the knob set it never left U1.
  EXPECT_EQ(left, c.entered == kU1 && c.afterPlug == kU0);
}

INSTANTIATE_TEST_SUITE_P(Cases, HubBelowTest,
                         ::testing::Values(HubBelowCase{"Accepted", 0xFF, false, kU1, kU0},
                                           HubBelowCase{"Rejected", 0, false, kU0, kU0},
                                           HubBelowCase{"StaysForAChangeBelow", 0xFF, true, kU1, kU1}));

TEST_F(HubLinkPowerTest, AStayingAsleepDeviceIsServedWithItsLinkLeftInU1) {
  device_->SetStaysInLowPowerOnTraffic(true);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(SetPort(hub::kForceLinkPmAccept), DeviceReply::Kind::Ack);
  ASSERT_EQ(SetPort(hub::kPortU1Timeout, 1), DeviceReply::Kind::Ack);
  kx::platform::SleepMs(200);
  ASSERT_EQ(Link(), kU1);
  // The device is returned although its link stays asleep: the knob affects the link state and not
  // the delivery.
  EXPECT_EQ(hub_.Downstream(1), device_.get());
  EXPECT_EQ(Link(), kU1);
  ASSERT_EQ(SetPort(hub::kPortLinkState, kU0), DeviceReply::Kind::Ack);
  // Without this the port could send the idle link back to U1 after the request for U0.
  ASSERT_EQ(SetPort(hub::kPortU1Timeout, 0), DeviceReply::Kind::Ack);
  EXPECT_EQ(Link(), kU0) << "the port's own U0 request still works";
}

// The same two settings bring the link to U1 within 200 ms in the test above. After the power
// cycle they are not sent again, so staying in U0 shows that the port did not keep its time-out.
TEST_F(HubLinkPowerTest, PowerOffDropsTheTimeouts) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(SetPort(hub::kForceLinkPmAccept), DeviceReply::Kind::Ack);
  ASSERT_EQ(SetPort(hub::kPortU1Timeout, 1), DeviceReply::Kind::Ack);
  ASSERT_EQ(Request(0x23, request::kClearFeature, hub::kPortPower, 1), DeviceReply::Kind::Ack);
  ASSERT_EQ(SetPort(hub::kPortPower), DeviceReply::Kind::Ack);
  kx::platform::SleepMs(200);
  EXPECT_EQ(Link(), kU0);
}

// ---------------------------------------------------------------- bench file

TEST(LinkPowerBenchFileTest, ProfilesCarryTheLinkFaults) {
  // The second and third profiles take speed and descriptors from the first through "base" and add
  // one fault each.
  const std::string text = R"({ "controllers": [ { "ports": [ { "protocol": "usb3" } ] } ], "devices": {
    "good": { "speed": "SS", "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 01 02 03 00" } },
    "no-u2": { "base": "good", "neverEntersU2": true },
    "asleep": { "base": "good", "staysInLowPowerOnTraffic": true } } })";
  const BenchSpec spec = ParseBenchText(text, "bench.json", ".");
  ASSERT_EQ(spec.devices.size(), 3u);
  // The parsed devices keep the order of the text. A knob that is not written reads as false, and
  // a derived profile's fault does not reach its base.
  EXPECT_FALSE(spec.devices[0].neverEntersU2 || spec.devices[0].staysInLowPowerOnTraffic);
  EXPECT_TRUE(spec.devices[1].neverEntersU2);
  EXPECT_FALSE(spec.devices[1].staysInLowPowerOnTraffic);
  EXPECT_TRUE(spec.devices[2].staysInLowPowerOnTraffic);
}

TEST(LinkPowerBenchFileTest, AUsb2DeviceHasNoU1U2ToFault) {
  const std::string text = R"({ "controllers": [ { "ports": [ { "protocol": "usb2" } ] } ], "devices": {
    "hs": { "speed": "HS", "neverEntersU2": true,
            "descriptors": { "device": "12 01 10 02 00 00 00 40 5C 7A 01 53 00 01 01 02 03 00" } } } })";
  // FAIL marks the case where nothing is thrown. An exception of another type is not caught here
  // and fails the test as well.
  try {
    ParseBenchText(text, "bench.json", ".");
    FAIL() << "accepted";
  } catch (const BenchFileError& e) {
    // Part of the message is checked so that some other error in the bench text does not pass for
    // the expected refusal.
    EXPECT_NE(std::string(e.what()).find("needs a SuperSpeed device"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace rigsim

namespace rigsim {
namespace {

// ---------------------------------------------------------------- faulty links: U3 refused, late U0

// Which port drives the link in a case: a root port (PORTSC) or a
// SuperSpeed hub's downstream port (PORT_LINK_STATE).
enum class PortKind { Root, Hub };

struct U3Case {
  const char* name;
  PortKind port;
  bool refusesU3;
  uint8_t linkAfter;  // what the port shows after software asked for U3
};
std::ostream& operator<<(std::ostream& os, const U3Case& c) { return os << c.name; }

// The root port cases use only device_ from the fixture; the hub is built but nothing is plugged
// into it.
class U3RefusedTest : public HubLinkPowerTest, public ::testing::WithParamInterface<U3Case> {};

TEST_P(U3RefusedTest, ThePortShowsWhereTheDeviceLeftItsLink) {
  const U3Case& c = GetParam();
  device_->SetRefusesU3(c.refusesU3);
  if (c.port == PortKind::Hub) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // A refusal by the device is not an error of the request: the hub acknowledges it either way,
    // and only the link state shows the outcome.
    ASSERT_EQ(SetPort(hub::kPortLinkState, kU3), DeviceReply::Kind::Ack) << "the request itself is taken";
    EXPECT_EQ(Link(), c.linkAfter);
    return;
  }
  RootPort port{5, {PortProtocol::Usb3, UsbSpeed::Super, false}, 10};
  ASSERT_FALSE(port.Attach(device_));
  ASSERT_EQ(Pls(port.Portsc(0)), kU0);
  // The strobe makes the port take the link state field, and power is written back as 1 because
  // the write sets the whole register.
  port.WritePortsc(portsc::kPp | portsc::kLws | kU3 << portsc::kPlsShift, 0);
  EXPECT_EQ(Pls(port.Portsc(100)), c.linkAfter);
}

INSTANTIATE_TEST_SUITE_P(Links, U3RefusedTest,
                         ::testing::Values(U3Case{"RootPortGood", PortKind::Root, false, kU3},
                                           U3Case{"RootPortRefused", PortKind::Root, true, kU0},
                                           U3Case{"HubPortGood", PortKind::Hub, false, kU3},
                                           U3Case{"HubPortRefused", PortKind::Hub, true, kU0}));

// SoftwareU0 asks the port for U0, by PORTSC or PORT_LINK_STATE. Traffic sends a packet to the
// sleeping link instead.
enum class Exit { SoftwareU0, Traffic };

struct LateU0Case {
  const char* name;
  PortKind port;
  Exit exit;
  uint32_t lateU0Ms;
  uint32_t lookAfterMs;  // when the port's link state is read, after the exit started
  uint8_t link;          // what it shows then
};
std::ostream& operator<<(std::ostream& os, const LateU0Case& c) { return os << c.name; }

// The helpers return a value, so they cannot use ASSERT, which needs a void function. A failed
// EXPECT is reported and the helper carries on.
class LateU0Test : public HubLinkPowerTest, public ::testing::WithParamInterface<LateU0Case> {
 protected:
  // The link in U2 (forced, U2 time-out 1), then the exit started at `startMs`.
  uint8_t RootPortLinkAfterExit(const LateU0Case& c) {
    RootPort port{5, {PortProtocol::Usb3, UsbSpeed::Super, false}, 10};
    EXPECT_FALSE(port.Attach(device_));
    port.Portsc(0);
    port.WritePortpmsc(0x00010100u);
    EXPECT_EQ(Pls(port.Portsc(100)), kU2);
    // Clears forced accept as well as the time-out. Otherwise the port could start a new entry
    // after the exit, and the final state would not tell whether the exit had completed.
    port.WritePortpmsc(0);  // the port stops initiating: only the exit moves the link
    if (c.exit == Exit::SoftwareU0)
      port.WritePortsc(portsc::kPp | portsc::kLws | kU0 << portsc::kPlsShift, 100);
    else
      port.Traffic(100);
    // For a device that needs 1000 ms, looking 999 ms after the exit reads at 1099 and still finds
    // U2, while 1000 ms reads at 1100 and finds U0.
    return static_cast<uint8_t>(Pls(port.Portsc(100 + c.lookAfterMs)));
  }
  uint8_t HubPortLinkAfterExit(const LateU0Case& c) {
    Start();
    SetPort(hub::kForceLinkPmAccept);
    SetPort(hub::kPortU2Timeout, 1);
    kx::platform::SleepMs(100);
    EXPECT_EQ(Link(), kU2);
    // Stops new entries without waking the link: the exit below still starts from U2.
    SetPort(hub::kPortU2Timeout, 0);
    if (c.exit == Exit::SoftwareU0)
      SetPort(hub::kPortLinkState, kU0);
    else
      EXPECT_EQ(hub_.Downstream(1), device_.get()) << "the packet is carried all the same";
    kx::platform::SleepMs(c.lookAfterMs);
    return Link();
  }
};

TEST_P(LateU0Test, TheLinkReachesU0WhenTheDeviceCompletesTheExit) {
  const LateU0Case& c = GetParam();
  // Set before either helper attaches the device, so the delay is in place before any link exit.
  device_->SetLateU0Ms(c.lateU0Ms);
  const uint8_t link = c.port == PortKind::Root ? RootPortLinkAfterExit(c) : HubPortLinkAfterExit(c);
  EXPECT_EQ(link, c.link);
}

// The pairs at 999 and 1000 ms pin the end of the exit to the millisecond for both kinds of port.
// The traffic cases look halfway through, at 500 ms, where a packet has started the exit but not
// finished it.
INSTANTIATE_TEST_SUITE_P(
    Links, LateU0Test,
    ::testing::Values(LateU0Case{"RootSoftwareGood", PortKind::Root, Exit::SoftwareU0, 0, 0, kU0},
                      LateU0Case{"RootSoftwareLate", PortKind::Root, Exit::SoftwareU0, 1000, 999, kU2},
                      LateU0Case{"RootSoftwareLateDone", PortKind::Root, Exit::SoftwareU0, 1000, 1000, kU0},
                      LateU0Case{"RootTrafficGood", PortKind::Root, Exit::Traffic, 0, 0, kU0},
                      LateU0Case{"RootTrafficLate", PortKind::Root, Exit::Traffic, 1000, 500, kU2},
                      LateU0Case{"HubSoftwareGood", PortKind::Hub, Exit::SoftwareU0, 0, 0, kU0},
                      LateU0Case{"HubSoftwareLate", PortKind::Hub, Exit::SoftwareU0, 1000, 999, kU2},
                      LateU0Case{"HubSoftwareLateDone", PortKind::Hub, Exit::SoftwareU0, 1000, 1000, kU0},
                      LateU0Case{"HubTrafficLate", PortKind::Hub, Exit::Traffic, 1000, 500, kU2}));

// The first request comes at 100 ms and the second 600 ms later. The final look, 400 ms after
// that, is exactly 1000 ms after the first. If the second request restarted the exit, the link
// would still be in U1 there.
TEST_F(HubLinkPowerTest, AskingForU0AgainDoesNotHurryALateDevice) {
  device_->SetLateU0Ms(1000);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(SetPort(hub::kForceLinkPmAccept), DeviceReply::Kind::Ack);
  ASSERT_EQ(SetPort(hub::kPortU1Timeout, 1), DeviceReply::Kind::Ack);
  kx::platform::SleepMs(100);
  ASSERT_EQ(Link(), kU1);
  ASSERT_EQ(SetPort(hub::kPortU1Timeout, 0), DeviceReply::Kind::Ack);
  ASSERT_EQ(SetPort(hub::kPortLinkState, kU0), DeviceReply::Kind::Ack);
  kx::platform::SleepMs(600);
  ASSERT_EQ(SetPort(hub::kPortLinkState, kU0), DeviceReply::Kind::Ack);
  kx::platform::SleepMs(400);
  EXPECT_EQ(Link(), kU0) << "due 1000 ms after the first request";
}

// ---------------------------------------------------------------- deferred packets behind a hub

struct DeferredCase {
  const char* name;
  uint8_t link;             // where the link is when the packet comes (U0 or asleep)
  bool ignoresDeferred;     // the device sends no ERDY
  bool answered;            // the packet reaches the device
  uint32_t deferred;        // packets the hub deferred
  uint8_t linkAfter;
};
std::ostream& operator<<(std::ostream& os, const DeferredCase& c) { return os << c.name; }

class DeferredPacketTest : public HubLinkPowerTest, public ::testing::WithParamInterface<DeferredCase> {};

TEST_P(DeferredPacketTest, ThePacketMeetingASleepingLinkIsDeferredAndTheHubWakesTheLink) {
  const DeferredCase& c = GetParam();
  // Kept under its own type because OwnLinkState is needed later, while device_ is what Start
  // plugs in.
  auto watched = std::make_shared<testing::LinkWatchingDevice>("dut", UsbSpeed::Super, testing::SsDescriptors());
  device_ = watched;
  device_->SetIgnoresDeferredPackets(c.ignoresDeferred);
  ASSERT_NO_FATAL_FAILURE(Start());
  if (c.link != kU0) {
    ASSERT_EQ(SetPort(hub::kForceLinkPmAccept), DeviceReply::Kind::Ack);
    // Only the wanted state's time-out is set, so the link cannot pass on from U1 to U2 or stop in
    // U1 on its way to U2.
    ASSERT_EQ(SetPort(c.link == kU1 ? hub::kPortU1Timeout : hub::kPortU2Timeout, 1), DeviceReply::Kind::Ack);
    kx::platform::SleepMs(100);
    ASSERT_EQ(Link(), c.link);
    // Requests to the hub itself do not reach the device's link.
    ASSERT_EQ(SetPort(c.link == kU1 ? hub::kPortU1Timeout : hub::kPortU2Timeout, 0), DeviceReply::Kind::Ack);
    ASSERT_EQ(Link(), c.link) << "a request to the hub leaves the link below asleep";
    ASSERT_EQ(hub_.DeferredPackets(1), 0u);
  }
  // This call is the packet, so it must come before the checks below. A null result means that the
  // device did not get it.
  EXPECT_EQ(hub_.Downstream(1) != nullptr, c.answered);
  // Read before the next port status request, so the device must have learned of the wake-up from
  // the packet itself.
  EXPECT_EQ(watched->OwnLinkState(), c.linkAfter) << "the device is told the packet brought its link back";
  EXPECT_EQ(hub_.DeferredPackets(1), c.deferred);
  EXPECT_EQ(Link(), c.linkAfter);
}

// AwakeLinkIgnoringDevice shows that the knob matters only for a deferred packet: a link in U0
// delivers at once and no ERDY is needed.
INSTANTIATE_TEST_SUITE_P(
    Links, DeferredPacketTest,
    ::testing::Values(DeferredCase{"AwakeLink", kU0, false, true, 0, kU0},
                      DeferredCase{"AwakeLinkIgnoringDevice", kU0, true, true, 0, kU0},
                      DeferredCase{"U1", kU1, false, true, 1, kU0},
                      DeferredCase{"U2", kU2, false, true, 1, kU0},
                      // The hub still wakes the link; the request is never sent again.
                      DeferredCase{"U1NoErdy", kU1, true, false, 1, kU0},
                      DeferredCase{"U2NoErdy", kU2, true, false, 1, kU0}));

// A device slow to leave U3 below an Enhanced SuperSpeed hub port: after
// PORT_LINK_STATE U0 the port stays in U3, passes nothing and has no change
// to show until the device has completed the resume; then the link is in U0,
// the device is told so and C_PORT_LINK_STATE is set. Without the knob (0)
// the resume is done at once; 1 ms is still a resume that takes time.
class LateU3ExitTest : public HubLinkPowerTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  // The change bits are the second half of the port status, low byte first, so bytes 0x40 and 0x00
  // give 0x0040.
  uint16_t Change() {
    std::array<uint8_t, 4> status{};
    hub_.Control({0xA3, request::kGetStatus, 0, 1, 4}, status);
    return static_cast<uint16_t>(status[2] | status[3] << 8);
  }
};

TEST_P(LateU3ExitTest, ThePortLeavesU3WhenTheDeviceHasResumed) {
  const uint32_t late = GetParam();
  auto watched = std::make_shared<testing::LinkWatchingDevice>("dut", UsbSpeed::Super, testing::SsDescriptors());
  watched->SetLateU3ExitMs(late);
  device_ = watched;
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(SetPort(hub::kPortLinkState, kU3), DeviceReply::Kind::Ack);
  ASSERT_EQ(Link(), kU3);
  ASSERT_EQ(watched->OwnLinkState(), kU3);
  // Entering U3 sets no link state change, so the bit seen at the end can only come from the
  // resume.
  ASSERT_EQ(Change() & 0x0040, 0);
  ASSERT_EQ(SetPort(hub::kPortLinkState, kU0), DeviceReply::Kind::Ack);
  if (late != 0) {
    EXPECT_EQ(Link(), kU3) << "the device has not completed the resume";
    EXPECT_EQ(watched->OwnLinkState(), kU3);
    EXPECT_EQ(Change() & 0x0040, 0) << "no C_PORT_LINK_STATE before the link is in U0";
    // A link in U1 or U2 would be woken by this packet. In U3 it is not, and the device is reached
    // only after the resume.
    EXPECT_EQ(hub_.Downstream(1), nullptr) << "a link in U3 passes nothing";
    // Inside the check for nonzero, so the unsigned subtraction cannot wrap. With 1 ms this sleeps
    // for 0, and with 300 ms it stops at 299, one short of the end.
    kx::platform::SleepMs(late - 1);
    EXPECT_EQ(Link(), kU3);
    kx::platform::SleepMs(1);
  }
  EXPECT_EQ(Link(), kU0);
  EXPECT_EQ(watched->OwnLinkState(), kU0) << "the device is told once the resume is done";
  EXPECT_EQ(Change() & 0x0040, 0x0040) << "C_PORT_LINK_STATE";
  EXPECT_EQ(hub_.Downstream(1), device_.get());
}

// 0 takes the path without a wait, 1 is the shortest resume that must still show U3 first, and 300
// is a plainly slow one.
INSTANTIATE_TEST_SUITE_P(LateMs, LateU3ExitTest, ::testing::Values(0u, 1u, 300u));

TEST(LinkPowerBenchFileTest, ProfilesCarryTheU3LateU0AndDeferredFaults) {
  const std::string text = R"({ "controllers": [ { "ports": [ { "protocol": "usb3" } ] } ], "devices": {
    "good": { "speed": "SS", "descriptors": { "device": "12 01 20 03 00 00 00 09 5C 7A 01 53 00 01 01 02 03 00" } },
    "no-u3": { "base": "good", "refusesU3": true },
    "late": { "base": "good", "lateU0Ms": 2000 },
    "no-erdy": { "base": "good", "ignoresDeferredPackets": true } } })";
  const BenchSpec spec = ParseBenchText(text, "bench.json", ".");
  ASSERT_EQ(spec.devices.size(), 4u);
  EXPECT_FALSE(spec.devices[0].refusesU3 || spec.devices[0].ignoresDeferredPackets);
  // A delay that is not written reads as 0, which the link tests use for a device that completes
  // its exit at once.
  EXPECT_EQ(spec.devices[0].lateU0Ms, 0u);
  EXPECT_TRUE(spec.devices[1].refusesU3);
  EXPECT_EQ(spec.devices[2].lateU0Ms, 2000u);
  EXPECT_FALSE(spec.devices[2].refusesU3);
  EXPECT_TRUE(spec.devices[3].ignoresDeferredPackets);
}

TEST(LinkPowerBenchFileTest, AUsb2DeviceHasNoU3OrLateU0ToFault) {
  // Each knob is tried alone, so one that is wrongly accepted cannot hide behind the refusal of
  // another.
  for (const char* knob : {R"("refusesU3": true)", R"("lateU0Ms": 5)", R"("ignoresDeferredPackets": true)"}) {
    // The knob is placed between two halves of the text as a complete member, with the comma
    // before "descriptors" supplied by the second half.
    const std::string text = std::string(R"({ "controllers": [ { "ports": [ { "protocol": "usb2" } ] } ], "devices": {
      "hs": { "speed": "HS", )") + knob + R"(,
              "descriptors": { "device": "12 01 10 02 00 00 00 40 5C 7A 01 53 00 01 01 02 03 00" } } } })";
    try {
      ParseBenchText(text, "bench.json", ".");
      // ADD_FAILURE does not return as FAIL would, so the remaining knobs are still tried.
      ADD_FAILURE() << "accepted " << knob;
    } catch (const BenchFileError& e) {
      EXPECT_NE(std::string(e.what()).find("needs a SuperSpeed device"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace rigsim
