// How the register model's transfer engine parses a TD, on the interrupt
// loop-back pair of the low-speed compliance device (8-byte packets),
// through the driver channel: a partial TD (its IOC inside the TD, the stop
// that leaves the dequeue pointer at the software enqueue position, the
// rest completing it), the rest of a TD after a short packet by PAE, a stop
// after a short packet by SPC (a TRB not owned, a TD that loops back on
// itself and is never left spinning), and a Link TRB after a TRB with ENT.
// Each rule is a table row that holds on the good profile and fails under
// each of its knobs.
#include "xhci_driver.h"

#include <functional>
#include <tuple>
#include <string>
#include <vector>

namespace rigsim::testing::td_parsing {
namespace {

constexpr uint8_t kPort = 1;
constexpr uint32_t kOutDci = 2;
constexpr uint32_t kInDci = 3;
constexpr uint32_t kSlotInterrupter = 1;
constexpr uint32_t kEventData = 7u << 10;
constexpr uint32_t kNormal = 1u << 10;
constexpr uint32_t kLink = 6u << 10;
constexpr uint32_t kEnt = 1u << 1;
constexpr uint32_t kCh = 1u << 4;
constexpr uint32_t kIoc = 1u << 5;
constexpr uint32_t kEd = 1u << 2;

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

XhciDriver::Context Interrupt(uint32_t type, uint64_t ring) {
  return {3u << 16, 3u << 1 | type << 3 | 8u << 16, static_cast<uint32_t>(ring) | 1u,
          static_cast<uint32_t>(ring >> 32), 0x00080008u, 0, 0, 0};
}

// A running controller with interrupters 0 and 1, the low-speed compliance
// device addressed (its slot's Interrupter Target 1) and its interrupt
// loop-back pair configured.
struct Rig {
  explicit Rig(const XhciProfile& profile) : d(LowSpeedDevice(profile)) {
    kx::platform::SetVirtualTimeForTesting(true);
    EXPECT_TRUE(d.Reset());
    events[0] = d.SetUpEventRing(0, {64});
    events[1] = d.SetUpEventRing(1, {64});
    commands = d.SetUpCommandRing(16);
    slots = d.ConfigureSlots(8);
    for (uint32_t n = 0; n < 2; ++n) d.SetRt(Iman(n), 2);
    EXPECT_TRUE(d.Start());
    const uint32_t portsc = 0x400 + 16u * (kPort - 1);
    d.Write(kOp, portsc, (1u << 9) | (1u << 4));
    EXPECT_TRUE(d.Within(kPatience, [&] { return (d.Op(portsc) & 2u) != 0; })) << "the port is enabled";
    dev = d.PrepareDevice(slots, Cmd({0, 0, 0, 9u << 10})[3] >> 24,
                          {.rootPort = kPort, .speed = 2, .interrupter = kSlotInterrupter, .maxPacket0 = 8});
    EXPECT_EQ(Code(Cmd(XhciDriver::AddressDeviceTrb(dev, false))), 1u);
    out = d.TransferRing(32);
    in = d.TransferRing(32);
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
  uint32_t Stop(uint32_t dci) { return Code(Cmd({0, 0, 0, 15u << 10 | dci << 16 | dev.slot << 24})); }
  Trb Normal(uint32_t length, uint32_t flags) const {
    return {static_cast<uint32_t>(data.bus), static_cast<uint32_t>(data.bus >> 32), length, kNormal | flags};
  }
  static Trb EventData(uint32_t flags) { return {0, 0, 0, kEventData | kIoc | flags}; }
  // `bytes` (at most one packet) sent to the device: it holds them for the IN endpoint.
  bool Fill(uint32_t bytes) {
    d.Place(out, Normal(bytes, kIoc));
    d.RingEndpoint(dev.slot, kOutDci);
    return Code(EventOf(kOutDci)) == 1;
  }
  std::optional<Trb> EventOf(uint32_t dci, uint32_t ms = 100, uint32_t interrupter = 0) {
    return d.NextEventOf(events[interrupter], 32, [dci](const Trb& e) { return ((e[3] >> 16) & 0x1F) == dci; }, ms);
  }
  uint64_t Dequeue(uint32_t dci) {
    const auto context = d.ReadContext(dev.output, dci);
    return (context[2] | uint64_t{context[3]} << 32) & ~0xFull;
  }

  XhciDriver d;
  XhciDriver::EventRing events[2];
  XhciDriver::CommandRing commands;
  XhciDriver::Slots slots;
  XhciDriver::Device dev;
  XhciDriver::CommandRing out;
  XhciDriver::CommandRing in;
  DmaBuffer data;
};

XhciProfile WithPae(XhciProfile p) {
  p.pae = true;
  return p;
}
// The same rig on a controller with Parse All Event Data.
struct PaeRig : Rig {
  explicit PaeRig(const XhciProfile& profile) : Rig(WithPae(profile)) {}
};

bool IsEventData(const std::optional<Trb>& e, uint32_t code, uint32_t length) {
  return e && Code(e) == code && Length(*e) == length && ((*e)[3] & kEd) != 0;
}

// The IN TD of the PAE rows: Normal, Event Data, Normal, Event Data; the
// device holds 7 bytes.
void QueueShortTdWithTwoEventData(Rig& r) {
  r.d.Place(r.in, r.Normal(8, kCh));
  r.d.Place(r.in, Rig::EventData(kCh));
  r.d.Place(r.in, r.Normal(8, kCh));
  r.d.Place(r.in, Rig::EventData(0));
  r.d.RingEndpoint(r.dev.slot, kInDci);
}

// Two chained OUT TRBs of four (the second with IOC) run and raise the
// event; the stop leaves the dequeue pointer on the third's slot, where
// software writes next; the last two complete the TD.
bool PartialTd(Rig& r) {
  const uint64_t first = r.d.Place(r.out, r.Normal(0, kCh));
  const uint64_t second = r.d.Place(r.out, r.Normal(0, kCh | kIoc));
  r.d.RingEndpoint(r.dev.slot, kOutDci);
  const auto event = r.EventOf(kOutDci);
  if (!event || Pointer(*event) != second) return false;
  if (r.Stop(kOutDci) != 1 || r.Dequeue(kOutDci) != first + 32) return false;
  r.d.Place(r.out, r.Normal(0, kCh));
  const uint64_t last = r.d.Place(r.out, r.Normal(0, kIoc));
  r.d.RingEndpoint(r.dev.slot, kOutDci);
  for (auto e = r.EventOf(kOutDci); e; e = r.EventOf(kOutDci))
    if (Pointer(*e) == last) return Code(e) == 1;
  return false;
}

// PAE 0: only the TD's last TRB reports: Short Packet with the 7 bytes.
bool OnlyTheLastReports(Rig& r) {
  if (!r.Fill(7)) return false;
  QueueShortTdWithTwoEventData(r);
  return IsEventData(r.EventOf(kInDci), 13, 7) && !r.EventOf(kInDci);
}

// PAE 1: both Event Data TRBs report Short Packet, the EDTLA reset after
// the first.
bool EachEventDataReports(PaeRig& r) {
  if (!r.Fill(7)) return false;
  QueueShortTdWithTwoEventData(r);
  return IsEventData(r.EventOf(kInDci), 13, 7) && IsEventData(r.EventOf(kInDci), 13, 0) && !r.EventOf(kInDci);
}

// With SPC, a stop after the short packet with the dequeue pointer on a TRB
// not owned (after a chained one): Stopped - Length Invalid, Length 0, on
// the slot's interrupter.
bool StoppedOnTrbNotOwned(Rig& r) {
  if (!r.Fill(7)) return false;
  r.d.Place(r.in, r.Normal(8, kCh));
  r.d.RingEndpoint(r.dev.slot, kInDci);
  if (r.EventOf(kInDci, 50, kSlotInterrupter)) return false;
  if (r.Stop(kInDci) != 1) return false;
  const auto event = r.EventOf(kInDci, 100, kSlotInterrupter);
  return Code(event) == 27 && Length(*event) == 0 && Pointer(*event) == r.in.ring.bus + 16;
}

// Sixteen chained TRBs and a Link TRB back to the first: after the short
// packet the end is looked for one lap, then the TD waits (no spinning);
// with SPC the stop says Stopped - Short Packet with the EDTLA.
bool StoppedInsideLoopedTd(Rig& r) {
  if (!r.Fill(7)) return false;
  // Aimed at interrupter 1: the command's wait on interrupter 0 passes
  // over the transfer events there.
  for (int n = 0; n < 16; ++n) r.d.Place(r.in, r.Normal(8 | kSlotInterrupter << 22, kCh));
  r.d.Place(r.in, {static_cast<uint32_t>(r.in.ring.bus), static_cast<uint32_t>(r.in.ring.bus >> 32), 0, kLink | kCh});
  r.d.RingEndpoint(r.dev.slot, kInDci);
  if (r.EventOf(kInDci, 50, kSlotInterrupter)) return false;
  if (r.Stop(kInDci) != 1) return false;
  const auto event = r.EventOf(kInDci, 100, kSlotInterrupter);
  return Code(event) == 28 && Length(*event) == 7;
}

// A Normal TRB with ENT, a Link TRB to the next slot, an Event Data TRB:
// the Link TRB is followed and the Event Data TRB ends the same TD.
bool EntFollowsTheLink(Rig& r) {
  if (!r.Fill(8)) return false;
  r.d.Place(r.in, r.Normal(8, kCh | kEnt));
  const uint64_t next = r.in.ring.bus + 32;
  r.d.Place(r.in, {static_cast<uint32_t>(next), static_cast<uint32_t>(next >> 32), 0, kLink | kCh});
  r.d.Place(r.in, Rig::EventData(0));
  r.d.RingEndpoint(r.dev.slot, kInDci);
  return IsEventData(r.EventOf(kInDci), 1, 8);
}

using Row = ProfileRuleRow<Rig>;
class TdParsingRules : public ::testing::TestWithParam<Row> {};
TEST_P(TdParsingRules, HoldsUntilItsFaults) { ExpectRuleHoldsUntilItsFaults(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Rules, TdParsingRules,
    ::testing::Values(Row{"PartialTd", PartialTd,
                          {Knob(&XhciFaults::partialTdStopDequeueBack), Knob(&XhciFaults::chainedIocEventMissing)}},
                      Row{"PaeClearOnlyTheLastReports", OnlyTheLastReports,
                          {Knob(&XhciFaults::shortPacketParsingGoesOn)}},
                      Row{"SpcStoppedOnTrbNotOwned", StoppedOnTrbNotOwned,
                          {Knob(&XhciFaults::stoppedLengthInvalidAsStopped),
                           [](XhciProfile& p) { p.spc = false; }}},
                      Row{"SpcStoppedInsideLoopedTd", StoppedInsideLoopedTd,
                          {Knob(&XhciFaults::stoppedShortPacketResidue), [](XhciProfile& p) { p.spc = false; }}},
                      Row{"EntFollowsTheLink", EntFollowsTheLink, {Knob(&XhciFaults::entLinkEndsTd)}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

using PaeRow = ProfileRuleRow<PaeRig>;
class PaeRules : public ::testing::TestWithParam<PaeRow> {};
TEST_P(PaeRules, HoldsUntilItsFaults) { ExpectRuleHoldsUntilItsFaults(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Rules, PaeRules,
                         ::testing::Values(PaeRow{"PaeSetEachEventDataReports", EachEventDataReports,
                                                  {Knob(&XhciFaults::shortPacketParsingStops)}}),
                         [](const ::testing::TestParamInfo<PaeRow>& info) { return std::string(info.param.name); });

// Bit 8 of HCCPARAMS1 is FSE before 1.0 and PAE from 1.0 on.
TEST(TdParsingCapabilities, Bit8ByVersion) {
  for (const auto& [version, fse, pae, bit] : {std::tuple{0x96, true, false, true}, std::tuple{0x96, false, true, false},
                                               std::tuple{0x100, true, false, false},
                                               std::tuple{0x110, false, true, true}}) {
    XhciProfile p;
    p.hciVersion = static_cast<uint16_t>(version);
    p.fse = fse;
    p.pae = pae;
    XhciDriver d(XhciDriver::Spec(p, 1));
    EXPECT_EQ((d.Read(kCap, 0x10) >> 8 & 1u) != 0, bit) << std::hex << version << " fse " << fse << " pae " << pae;
  }
}

}  // namespace
}  // namespace rigsim::testing::td_parsing
