// The register model's Stop Endpoint outcomes on an interrupt endpoint of
// the low-speed compliance device, through the driver channel: between TDs
// (a forced Stopped - Length Invalid event at the dequeue position, on the
// slot's interrupter), during a TD (Stopped with the bytes the TRB has
// left, on the TRB's interrupter), on a halted endpoint (refused), nothing
// afterwards, and the TRBs read ahead dropped by the stop. Each rule is a
// table row that holds on the good profile and fails under each of its
// knobs; the FSE flag and HCIVERSION get a table of their own.
#include "xhci_driver.h"

#include <functional>
#include <string>
#include <vector>

namespace rigsim::testing::force_stopped {
namespace {

constexpr uint8_t kPort = 1;  // a USB 2 root port of the driver's controller
constexpr uint32_t kOutDci = 2;   // endpoint 1 OUT
constexpr uint32_t kInDci = 3;    // endpoint 1 IN, its loop-back partner
constexpr uint32_t kSlotInterrupter = 1;
constexpr uint32_t kTrbInterrupter = 2;
constexpr uint32_t kStopped = 26;
constexpr uint32_t kStoppedLengthInvalid = 27;

BenchSpec LowSpeedDevice(const XhciProfile& profile) {
  BenchSpec spec = XhciDriver::Spec(profile, 1);
  spec.controllers[0].config.maxSlots = 8;
  DeviceSpec d;
  d.name = "ls";
  d.speed = UsbSpeed::Low;
  d.model = DeviceSpec::Model::Compliance;
  spec.devices.push_back(d);
  spec.controllers[0].attached[kPort - 1] = "ls";
  return spec;
}

uint32_t Code(const std::optional<Trb>& event) { return event ? (*event)[2] >> 24 : 0; }
uint32_t Length(const Trb& event) { return event[2] & 0xFFFFFF; }

// An interrupt endpoint context: EP Type, 8-byte packets, Interval 3, CErr 3.
XhciDriver::Context Interrupt(uint32_t type, uint64_t ring) {
  return {3u << 16, 3u << 1 | type << 3 | 8u << 16, static_cast<uint32_t>(ring) | 1u,
          static_cast<uint32_t>(ring >> 32), 0x00080008u, 0, 0, 0};
}

// A running controller with interrupters 0 to 2, the low-speed compliance
// device addressed (its slot's Interrupter Target `slotTarget`) and its
// interrupt loop-back pair configured.
struct Rig {
  explicit Rig(const XhciProfile& profile, uint32_t slotTarget = kSlotInterrupter) : d(LowSpeedDevice(profile)) {
    kx::platform::SetVirtualTimeForTesting(true);
    EXPECT_TRUE(d.Reset());
    events[0] = d.SetUpEventRing(0, {64});
    events[1] = d.SetUpEventRing(1, {64});
    events[2] = d.SetUpEventRing(2, {64});
    commands = d.SetUpCommandRing(16);
    slots = d.ConfigureSlots(8);
    for (uint32_t n = 0; n < 3; ++n) d.SetRt(Iman(n), 2);
    EXPECT_TRUE(d.Start());
    const uint32_t portsc = 0x400 + 16u * (kPort - 1);
    d.Write(kOp, portsc, (1u << 9) | (1u << 4));  // PP, PR
    EXPECT_TRUE(d.Within(kPatience, [&] { return (d.Op(portsc) & 2u) != 0; })) << "the port is enabled";
    dev = d.PrepareDevice(slots, Cmd({0, 0, 0, 9u << 10})[3] >> 24,
                          {.rootPort = kPort, .speed = 2, .interrupter = static_cast<uint16_t>(slotTarget),
                           .maxPacket0 = 8});
    EXPECT_EQ(Code(Cmd(XhciDriver::AddressDeviceTrb(dev, false))), 1u);
    out = d.TransferRing(16);
    in = d.TransferRing(16);
    data = d.Allocate(64);
    d.WriteContext(dev.input, 0, {0, 1u | 1u << kOutDci | 1u << kInDci, 0, 0, 0, 0, 0, 0});
    auto slot = d.ReadContext(dev.input, 1);
    slot[0] = (slot[0] & 0x07FFFFFFu) | kInDci << 27;
    d.WriteContext(dev.input, 1, slot);
    d.WriteContext(dev.input, kOutDci + 1, Interrupt(3, out.ring.bus));
    d.WriteContext(dev.input, kInDci + 1, Interrupt(7, in.ring.bus));
    EXPECT_EQ(Code(Cmd({static_cast<uint32_t>(dev.input.bus), static_cast<uint32_t>(dev.input.bus >> 32), 0,
                        12u << 10 | dev.slot << 24})),
              1u);
  }
  ~Rig() { kx::platform::SetVirtualTimeForTesting(false); }

  Trb Cmd(Trb t) { return d.Command(commands, events[0], t).value_or(Trb{}); }
  uint32_t Stop(uint32_t dci = kOutDci) { return Code(Cmd({0, 0, 0, 15u << 10 | dci << 16 | dev.slot << 24})); }
  // A Normal TRB of `length` bytes for interrupter `target`, IOC set.
  Trb Normal(uint32_t length, uint32_t target = kTrbInterrupter) const {
    return {static_cast<uint32_t>(data.bus), static_cast<uint32_t>(data.bus >> 32), length | target << 22,
            1u << 10 | 1u << 5};
  }
  // Placed on the OUT ring, and the doorbell rung.
  uint64_t Send(uint32_t length) {
    const uint64_t at = d.Place(out, Normal(length));
    d.RingEndpoint(dev.slot, kOutDci);
    return at;
  }
  // An 8-byte read on the IN endpoint: takes a packet from the device's buffer.
  std::optional<Trb> Drain() {
    d.Place(in, Normal(8));
    d.RingEndpoint(dev.slot, kInDci);
    return d.NextEventOf(events[kTrbInterrupter], 32, [](const Trb& e) { return ((e[3] >> 16) & 0x1F) == kInDci; },
                         100);
  }
  std::optional<Trb> OutEvent(uint32_t n, uint32_t ms = 100) {
    return d.NextEventOf(events[n], 32, [](const Trb& e) { return ((e[3] >> 16) & 0x1F) == kOutDci; }, ms);
  }
  uint64_t OutTrb(uint32_t index) const { return out.ring.bus + 16ull * index; }
  uint32_t EpState(uint32_t dci = kOutDci) { return d.ReadContext(dev.output, dci)[0] & 7u; }

  XhciDriver d;
  XhciDriver::EventRing events[3];
  XhciDriver::CommandRing commands;
  XhciDriver::Slots slots;
  XhciDriver::Device dev;
  XhciDriver::CommandRing out;
  XhciDriver::CommandRing in;
  DmaBuffer data;
};

// A 16-byte TD the device took 8 bytes of (its buffer holds one packet),
// stopped: Stopped, 8 bytes left, at the TRB, on the TRB's interrupter.
bool StoppedMidTd(Rig& r) {
  const uint64_t at = r.Send(16);
  if (r.OutEvent(kTrbInterrupter, 50)) return false;  // still in progress
  if (r.Stop() != 1 || r.EpState() != 3) return false;
  const auto event = r.OutEvent(kTrbInterrupter);
  return event && Code(event) == kStopped && Length(*event) == 8 && Pointer(*event) == at && !r.OutEvent(0, 0);
}

using Row = ProfileRuleRow<Rig>;
class ForceStoppedRules : public ::testing::TestWithParam<Row> {};

TEST_P(ForceStoppedRules, HoldsUntilItsFaults) { ExpectRuleHoldsUntilItsFaults(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Rules, ForceStoppedRules,
    ::testing::Values(
        // Between TDs: Stopped - Length Invalid, Length 0, the dequeue
        // position (where software places its next TRB), on the slot's
        // interrupter, the command a Success.
        Row{"ForcedEventBetweenTds",
            [](Rig& r) {
              if (r.Stop() != 1) return false;
              const auto event = r.OutEvent(kSlotInterrupter);
              return event && Code(event) == kStoppedLengthInvalid && Length(*event) == 0 &&
                     Pointer(*event) == r.OutTrb(0) && !r.OutEvent(0, 0);
            },
            {Knob(&XhciFaults::noForcedStopEvent), Knob(&XhciFaults::forcedStopPointerAhead),
             Knob(&XhciFaults::forcedStopEventStopped), Knob(&XhciFaults::forcedStopEventSuccess)}},
        Row{"StoppedMidTd", StoppedMidTd,
            {Knob(&XhciFaults::stoppedEventOnPrimary), Knob(&XhciFaults::stoppedResidueOneMore),
             Knob(&XhciFaults::stoppedResidueZero)}},
        // Once stopped, the endpoint raises no event of its own.
        Row{"NothingAfterTheStop",
            [](Rig& r) { return StoppedMidTd(r) && !r.OutEvent(kTrbInterrupter, 3000) && !r.OutEvent(0, 0); },
            {Knob(&XhciFaults::stoppedEventRepeated)}},
        // A halted endpoint's stop is refused, the endpoint left Halted.
        Row{"HaltedStopRefused",
            [](Rig& r) {
              EXPECT_TRUE(r.d.Controller().Detach(kPort));
              r.Send(8);
              const auto halt = r.OutEvent(kTrbInterrupter);
              return Code(halt) == 4 && r.EpState() == 2 && r.Stop() == 19 && r.EpState() == 2 &&
                     !r.OutEvent(kSlotInterrupter, 0);
            },
            {Knob(&XhciFaults::stopHaltedSucceeds)}},
        // The TD read ahead behind the stopped one, taken back (its cycle
        // bit turned), never runs: the stopped TD completes once the device
        // has room, and nothing follows however much room it gets.
        Row{"ReadAheadDroppedByTheStop",
            [](Rig& r) {
              r.d.Place(r.out, r.Normal(16));
              const uint64_t second = r.OutTrb(1);
              r.d.Place(r.out, r.Normal(8));  // owned by the controller when the doorbell rings
              r.d.RingEndpoint(r.dev.slot, kOutDci);
              if (r.OutEvent(kTrbInterrupter, 50) || r.Stop() != 1 || Code(r.OutEvent(kTrbInterrupter)) != kStopped)
                return false;
              Trb taken = r.Normal(8);
              taken[3] |= r.out.cycle ? 0u : 1u;  // not the controller's
              r.d.WriteTrb(r.out.ring, 1, taken);
              if (Code(r.Drain()) != 1) return false;
              r.d.RingEndpoint(r.dev.slot, kOutDci);
              const auto first = r.OutEvent(kTrbInterrupter);
              if (Code(first) != 1 || Pointer(*first) != r.OutTrb(0)) return false;
              if (Code(r.Drain()) != 1) return false;
              const auto more = r.OutEvent(kTrbInterrupter);
              return !more || Pointer(*more) != second;
            },
            {Knob(&XhciFaults::readAheadKeptAfterStop)}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// With the slot's events on interrupter 0, the forced event is written
// before the command's completion.
TEST(ForceStoppedOrder, TheForcedEventComesBeforeTheCompletion) {
  Rig r{XhciProfile{}, 0};
  r.events[0].passed.clear();
  ASSERT_EQ(r.Stop(), 1u);
  ASSERT_EQ(r.events[0].passed.size(), 1u);
  const Trb& event = r.events[0].passed.front();
  EXPECT_EQ(TrbType(event), 32u);
  EXPECT_EQ(Code(event), kStoppedLengthInvalid);
}

// A faulty controller completes the command first and writes the event
// after it.
TEST(ForceStoppedOrder, AFaultyControllerCompletesFirst) {
  XhciProfile profile;
  profile.faults.stopCompletionBeforeEvent = true;
  Rig r{profile, 0};
  r.events[0].passed.clear();
  ASSERT_EQ(r.Stop(), 1u);
  EXPECT_TRUE(r.events[0].passed.empty()) << "the event came before the completion";
  const auto event = r.OutEvent(0);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(Code(event), kStoppedLengthInvalid);
}

// Force Stopped Event by HCIVERSION and the FSE flag: a 0.96 controller
// forces the event only with FSE 1, one from 1.0 on always.
struct FseCase {
  const char* name;
  uint16_t version;
  bool fse;
  bool forced;
};

class ForceStoppedFse : public ::testing::TestWithParam<FseCase> {};

TEST_P(ForceStoppedFse, ForcesTheEventAsTheVersionSays) {
  const FseCase& c = GetParam();
  XhciProfile profile;
  profile.hciVersion = c.version;
  profile.fse = c.fse;
  Rig r{profile};
  ASSERT_EQ(r.Stop(), 1u);
  EXPECT_EQ(r.OutEvent(kSlotInterrupter, 500).has_value(), c.forced);
  // A TD in progress is reported either way.
  Rig mid{profile};
  EXPECT_TRUE(StoppedMidTd(mid));
}

INSTANTIATE_TEST_SUITE_P(Versions, ForceStoppedFse,
                         ::testing::Values(FseCase{"V096WithoutFse", 0x0096, false, false},
                                           FseCase{"V096WithFse", 0x0096, true, true},
                                           FseCase{"V100", 0x0100, false, true}),
                         [](const ::testing::TestParamInfo<FseCase>& info) { return std::string(info.param.name); });

// The same pair carries Immediate Data: an OUT TRB with IDT sends the first
// n bytes of its Parameter (n = 1 to 8), and the IN endpoint returns them.
// A faulty controller reads the Parameter as a pointer (nothing there: zeros).
std::vector<uint8_t> ImmediateLoopBack(const XhciProfile& profile, uint32_t n) {
  constexpr uint64_t kPattern = 0x0102030405060708ull;
  constexpr uint32_t kIdt = 1u << 6;
  Rig r{profile};
  r.d.Place(r.out, {static_cast<uint32_t>(kPattern), static_cast<uint32_t>(kPattern >> 32), n | kTrbInterrupter << 22,
                    1u << 10 | 1u << 5 | kIdt});
  r.d.RingEndpoint(r.dev.slot, kOutDci);
  EXPECT_EQ(Code(r.OutEvent(kTrbInterrupter)), 1u);
  std::vector<uint8_t> back(8, 0xEE);  // a read that writes nothing is seen
  EXPECT_TRUE(r.d.Channel().WriteBuffer(r.data.handle, 0, 8, back.data()));
  r.d.Place(r.in, r.Normal(n));
  r.d.RingEndpoint(r.dev.slot, kInDci);
  const auto event = r.d.NextEventOf(r.events[kTrbInterrupter], 32,
                                     [](const Trb& e) { return ((e[3] >> 16) & 0x1F) == kInDci; }, 100);
  EXPECT_EQ(Code(event), 1u);
  back.resize(n);
  EXPECT_TRUE(r.d.Channel().ReadBuffer(r.data.handle, 0, n, back.data()));
  return back;
}

class ImmediateData : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ImmediateData, CarriesTheParameterBytes) {
  const uint32_t n = GetParam();
  const std::vector<uint8_t> pattern = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(ImmediateLoopBack(XhciProfile{}, n), std::vector<uint8_t>(pattern.begin(), pattern.begin() + n));
  XhciProfile faulty;
  faulty.faults.idtParameterAsPointer = true;
  EXPECT_EQ(ImmediateLoopBack(faulty, n), std::vector<uint8_t>(n, 0));
}

INSTANTIATE_TEST_SUITE_P(Lengths, ImmediateData, ::testing::Range(1u, 9u));

}  // namespace
}  // namespace rigsim::testing::force_stopped
