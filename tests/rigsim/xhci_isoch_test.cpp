// The xHCI register model's interrupt blocking and isochronous rings through
// the driver channel only: an event interrupts its interrupter when IMAN.IE
// is set and its TRB's BEI is 0, an error event whatever BEI says; an
// isochronous TD of one, two or three TRBs (Isoch, Normal, Event Data) runs
// at the endpoint's service opportunity, posts its event on the TRBs'
// Interrupter Target, and the ring found empty afterwards reports Ring
// Underrun (OUT) or Ring Overrun (IN) once, on the slot's interrupter. A TD
// with SIA 0 runs in the frame its Frame ID names when that frame lies in
// the scheduling window (from the Isochronous Scheduling Threshold of
// HCSPARAMS2 to 895 frames ahead); one whose frame is past, or beyond the
// window, gets a Missed Service Error event and the ring goes on. Each
// row holds on the good profile and its knobs flip it.
#include "xhci_driver.h"

#include "../platform/virtual_time_support.h"

#include <rigsim/compliance_device.h>

#include <functional>
#include <string>

namespace rigsim::testing::isoch_rules {
namespace {

// Virtual time on, the test's own thread taking part.
using XhciIsoch = kx::platform::testing::VirtualTimeTest;

constexpr uint32_t kPp = 1u << 9;
constexpr uint32_t kIoc = 1u << 5, kCh = 1u << 4, kBei = 1u << 9, kSia = 1u << 31, kEd = 1u << 2;
constexpr uint32_t kIsoch = 5, kNormal = 1, kEventData = 7;
constexpr uint32_t kSilenceMs = 50;
constexpr uint32_t kSlotInterrupter = 1, kTarget = 2;
constexpr uint32_t kIsochOut = 4, kIsochIn = 5, kBulkOut = 2;  // DCIs of EP 2 OUT, EP 2 IN, EP 1 OUT

// A MUTT on root port 1 in a slot whose events go to interrupter 1; its EP 2
// pair runs isochronous (OUT, IN), its EP 1 OUT bulk, always STALLing.
// Interrupters 0 to 2 have rings, moderation off, IMAN.IE set.
struct IsochRig {
  XhciDriver d;
  XhciDriver::Ready ready;
  std::array<XhciDriver::EventRing, 3> rings;
  XhciDriver::Slots slots;
  XhciDriver::Device dev;
  std::array<XhciDriver::CommandRing, 6> transfer;  // by DCI

  explicit IsochRig(const XhciProfile& profile) : d(Bench(profile)) {
    EXPECT_TRUE(d.Reset());
    for (uint32_t n = 0; n < 3; ++n) rings[n] = d.SetUpEventRing(n, {64});
    ready.commands = d.SetUpCommandRing(32);
    slots = d.ConfigureSlots(8);
    for (uint32_t n = 0; n < 3; ++n) {
      d.SetRt(Imod(n), 0);
      d.SetRt(Iman(n), 2);
    }
    EXPECT_TRUE(d.Start());
    auto e = d.Command(ready.commands, rings[0], {0, 0, 0, 9u << 10});
    EXPECT_TRUE(e && Code(*e) == 1);
    dev = d.PrepareDevice(slots, e ? (*e)[3] >> 24 : 0, {.interrupter = kSlotInterrupter});
    d.Write(kOp, 0x400, kPp | (1u << 4));
    EXPECT_TRUE(d.Within(kPatience, [&] { return (d.Op(0x400) & (1u << 21)) != 0; }));
    d.Write(kOp, 0x400, kPp | (0x7Fu << 17));
    EXPECT_EQ(Command(XhciDriver::AddressDeviceTrb(dev, false)), 1u);
    ChangeEndpoint(2, 5, 8, 0);  // data entry 2 (EP 2 OUT): isochronous
    ChangeEndpoint(3, 5, 8, 0);  // data entry 3 (EP 2 IN): isochronous
    ChangeEndpoint(0, 9, 512, 1);  // data entry 0 (EP 1 OUT): bulk, STALL
    Configure();
  }
  static BenchSpec Bench(const XhciProfile& profile) {
    BenchSpec spec = XhciDriver::Spec(profile, 1);
    DeviceSpec mutt;
    mutt.name = "mutt";
    mutt.speed = UsbSpeed::High;
    mutt.model = DeviceSpec::Model::Compliance;
    mutt.identity = ComplianceDevice::Identity::Mutt;
    spec.devices.push_back(mutt);
    spec.controllers[0].attached[0] = "mutt";
    return spec;
  }
  uint32_t Command(Trb t) {
    auto e = d.Command(ready.commands, rings[0], t);
    return e ? Code(*e) : 0;
  }
  // VEN_Change_EP for a data entry; the table lists the default pipe's two
  // entries before the data entries.
  void ChangeEndpoint(uint8_t dataEntry, uint8_t flags, uint16_t packet, uint8_t response) {
    constexpr uint8_t kPipeEntries = 2;
    const auto index = static_cast<uint8_t>(dataEntry + kPipeEntries);
    std::vector<uint8_t> record(16, 0);
    record[0] = flags;
    record[2] = static_cast<uint8_t>(packet);
    record[3] = static_cast<uint8_t>(packet >> 8);
    record[13] = response;
    auto r = d.Control(dev, rings[0], {0x40, 0x51, 0, 0, index, 0, 16, 0}, record);
    EXPECT_TRUE(r.status && Code(*r.status) == 1);
  }
  // EP 2 OUT and IN isochronous (8 bytes, Interval 1: every 2 microframes),
  // EP 1 OUT bulk.
  void Configure() {
    d.WriteContext(dev.input, 0, {0, 1u | 1u << kBulkOut | 1u << kIsochOut | 1u << kIsochIn, 0, 0, 0, 0, 0, 0});
    auto slot = d.ReadContext(dev.input, 1);
    slot[0] = (slot[0] & 0x07FFFFFFu) | kIsochIn << 27;
    d.WriteContext(dev.input, 1, slot);
    const auto endpoint = [&](uint32_t dci, uint32_t type, uint32_t packet, uint32_t interval) {
      transfer[dci] = d.TransferRing(32);
      d.WriteContext(dev.input, dci + 1,
                     {interval << 16, 3u << 1 | type << 3 | packet << 16,
                      static_cast<uint32_t>(transfer[dci].ring.bus) | 1u, static_cast<uint32_t>(transfer[dci].ring.bus >> 32),
                      packet | (interval ? packet << 16 : 0u), 0, 0, 0});
    };
    endpoint(kBulkOut, 2, 512, 0);
    endpoint(kIsochOut, 1, 8, 1);
    endpoint(kIsochIn, 5, 8, 1);
    EXPECT_EQ(Command({static_cast<uint32_t>(dev.input.bus), static_cast<uint32_t>(dev.input.bus >> 32), 0,
                       12u << 10 | dev.slot << 24}),
              1u);
  }
  uint64_t Signalled(uint32_t n) { return d.Controller().InterruptsSignalled().at(n); }
};

// What one TD brought: the event on the target's ring, the one on the
// slot's interrupter, and the interrupts each interrupter signalled.
struct Outcome {
  std::optional<Trb> completion;
  std::optional<Trb> empty;  // Ring Underrun or Overrun
  uint64_t targetInterrupts = 0;
  uint64_t slotInterrupts = 0;
};

// An isochronous TD of `trbs` TRBs on `dci`, its last TRB with IOC and
// `bei`, all aimed at interrupter 2.
Outcome IsochTd(IsochRig& r, uint32_t dci, uint32_t trbs, bool bei, bool sia = true, uint32_t frameBits = 0) {
  DmaBuffer buffer = r.d.Allocate(64, 4096);
  const uint32_t target = kTarget << 22;
  const uint32_t last = kIoc | (bei ? kBei : 0u);
  const uint32_t in = (dci & 1) ? 1u << 16 : 0u;
  const uint64_t before2 = r.Signalled(kTarget), before1 = r.Signalled(kSlotInterrupter);
  r.d.Place(r.transfer[dci], {static_cast<uint32_t>(buffer.bus), static_cast<uint32_t>(buffer.bus >> 32),
                              4 | (trbs - 1) << 17 | target,
                              kIsoch << 10 | (sia ? kSia : 0u) | frameBits | (trbs == 1 ? last : kCh) | in});
  if (trbs >= 2)
    r.d.Place(r.transfer[dci], {static_cast<uint32_t>(buffer.bus), static_cast<uint32_t>(buffer.bus >> 32),
                                4 | (trbs - 2) << 17 | target, kNormal << 10 | (trbs == 2 ? last : kCh) | in});
  if (trbs == 3) r.d.Place(r.transfer[dci], {0, 0, target, kEventData << 10 | last});
  r.d.RingEndpoint(r.dev.slot, dci);
  Outcome o;
  o.completion = r.d.NextEventOf(r.rings[kTarget], 32, kSilenceMs);
  o.empty = r.d.NextEventOf(r.rings[kSlotInterrupter], 32, kSilenceMs);
  o.targetInterrupts = r.Signalled(kTarget) - before2;
  o.slotInterrupts = r.Signalled(kSlotInterrupter) - before1;
  return o;
}

uint32_t LengthOf(const Trb& e) { return e[2] & 0xFFFFFF; }
uint32_t SlotOf(const Trb& e) { return e[3] >> 24; }
uint32_t EndpointOf(const Trb& e) { return (e[3] >> 16) & 0x1F; }

// The TD's event on its target and the underrun on the slot's interrupter,
// for the slot and the endpoint; the Event Data event of a TD of three
// counts the two 4-byte TRBs.
bool EventsWhereTheyBelong(IsochRig& r, const Outcome& o, uint32_t dci, uint32_t trbs, uint32_t emptyCode) {
  if (!o.completion || !o.empty) return false;
  const bool eventData = trbs == 3;
  return Code(*o.completion) == 1 && SlotOf(*o.completion) == r.dev.slot && EndpointOf(*o.completion) == dci &&
         (((*o.completion)[3] & kEd) != 0) == eventData && (!eventData || LengthOf(*o.completion) == 8) &&
         Code(*o.empty) == emptyCode && SlotOf(*o.empty) == r.dev.slot && EndpointOf(*o.empty) == dci &&
         Pointer(*o.empty) == 0 && o.slotInterrupts == 1;
}

bool BlockedTdWritesItsEventSilently(IsochRig& r, uint32_t trbs) {
  const Outcome o = IsochTd(r, kIsochOut, trbs, true);
  return EventsWhereTheyBelong(r, o, kIsochOut, trbs, 14) && o.targetInterrupts == 0;
}

bool TdInterruptsItsTarget(IsochRig& r, uint32_t trbs) {
  const Outcome o = IsochTd(r, kIsochOut, trbs, false);
  return EventsWhereTheyBelong(r, o, kIsochOut, trbs, 14) && o.targetInterrupts == 1;
}

bool InTdEndsInRingOverrun(IsochRig& r) {
  const Outcome o = IsochTd(r, kIsochIn, 1, false);
  return o.completion && o.empty && Code(*o.empty) == 15 && EndpointOf(*o.empty) == kIsochIn &&
         o.targetInterrupts == 1 && o.slotInterrupts == 1;
}

// An empty ring is reported once, until a TD runs again.
bool UnderrunReportedOnce(IsochRig& r) {
  const Outcome first = IsochTd(r, kIsochOut, 1, false);
  if (!first.empty || r.d.NextEventOf(r.rings[kSlotInterrupter], 32, kSilenceMs)) return false;
  const Outcome second = IsochTd(r, kIsochOut, 2, false);
  return second.empty.has_value();
}

// IMAN.IE clear: the event is written, no interrupt comes.
bool NoInterruptWithIeClear(IsochRig& r) {
  r.d.SetRt(Iman(kTarget), 0);
  const Outcome o = IsochTd(r, kIsochOut, 1, false);
  return o.completion && o.targetInterrupts == 0;
}

// SIA 0: the TD waits for the frame its Frame ID names.
bool FrameIdNamesTheFrame(IsochRig& r) {
  const uint32_t frame = ((r.d.Read(kRt, 0) & 0x3FFF) >> 3) + 8;
  const Outcome o = IsochTd(r, kIsochOut, 1, false, false, (frame & 0x7FF) << 20);
  const uint32_t now = (r.d.Read(kRt, 0) & 0x3FFF) >> 3;
  return o.completion && ((now - frame) & 0x7FF) < 8;
}

// The frame of the OUT endpoint's next service opportunity (Interval 1:
// every second microframe of MFINDEX), where a TD queued now is first taken.
uint32_t ServiceFrame(IsochRig& r) {
  const uint32_t microframe = r.d.Read(kRt, 0) & 0x3FFF;
  return ((microframe / 2 + 1) * 2 / 8) & 0x7FF;
}

uint32_t FrameNow(IsochRig& r) { return (r.d.Read(kRt, 0) & 0x3FFF) >> 3; }

// A one-TRB OUT TD with IOC aimed at interrupter 2: SIA 0 with the Frame
// ID of `frame`, or SIA 1 without one. Returns its TRB's address.
uint64_t PlaceOutTd(IsochRig& r, std::optional<uint32_t> frame) {
  DmaBuffer buffer = r.d.Allocate(8, 4096);
  const uint32_t timing = frame ? (*frame & 0x7FF) << 20 : kSia;
  return r.d.Place(r.transfer[kIsochOut], {static_cast<uint32_t>(buffer.bus), static_cast<uint32_t>(buffer.bus >> 32),
                                           4 | kTarget << 22, kIsoch << 10 | timing | kIoc});
}

// The next Transfer Event on interrupter 2 (within `ms`) and the frame it came in.
struct TdEvent {
  Trb event;
  uint32_t frame;
};
std::optional<TdEvent> NextTdEvent(IsochRig& r, uint32_t ms) {
  const auto e = r.d.NextEventOf(r.rings[kTarget], 32, ms);
  if (!e) return std::nullopt;
  return TdEvent{*e, FrameNow(r)};
}

// A TD `ahead` frames after its first service opportunity's frame, inside
// the window, completes in exactly that frame.
bool RunsInItsFrame(IsochRig& r, uint32_t ahead) {
  const uint32_t frame = (ServiceFrame(r) + ahead) & 0x7FF;
  const uint64_t trb = PlaceOutTd(r, frame);
  r.d.RingEndpoint(r.dev.slot, kIsochOut);
  const auto done = NextTdEvent(r, ahead + 50);
  return done && Code(done->event) == 1 && Pointer(done->event) == trb && done->frame == frame;
}

// A TD whose frame, seen from its first service opportunity, is past (or
// beyond the window, the same Frame ID a lap earlier) is not run: a Missed
// Service Error event names it at once, and the SIA 1 TD queued behind it
// runs in the same frame. Nothing reaches the device for the missed one.
bool MissedAndTheRingMovesOn(IsochRig& r, uint32_t aheadOfService) {
  const uint32_t service = ServiceFrame(r);
  const uint64_t missed = PlaceOutTd(r, (service + aheadOfService) & 0x7FF);
  const uint64_t next = PlaceOutTd(r, std::nullopt);
  r.d.RingEndpoint(r.dev.slot, kIsochOut);
  const auto first = NextTdEvent(r, kSilenceMs);
  const auto second = NextTdEvent(r, kSilenceMs);
  return first && second && Code(first->event) == 23 && Pointer(first->event) == missed &&
         EndpointOf(first->event) == kIsochOut && first->frame == service && Code(second->event) == 1 &&
         Pointer(second->event) == next && second->frame == service && !NextTdEvent(r, kSilenceMs);
}

// A profile whose HCSPARAMS2 states an Isochronous Scheduling Threshold of
// two frames (bit 3 set: IST counts frames): a TD for the next frame is
// inside the threshold.
void TwoFrameThreshold(XhciProfile& p) { p.reservedHcsParams2Bits = 0x8 | 2; }

// A STALL of a TRB with BEI 1 interrupts anyway.
bool StallIgnoresBei(IsochRig& r) {
  DmaBuffer buffer = r.d.Allocate(64, 1);
  const uint64_t before = r.Signalled(kTarget);
  r.d.Place(r.transfer[kBulkOut], {static_cast<uint32_t>(buffer.bus), static_cast<uint32_t>(buffer.bus >> 32),
                                   64 | kTarget << 22, kNormal << 10 | kIoc | kBei});
  r.d.RingEndpoint(r.dev.slot, kBulkOut);
  auto e = r.d.NextEventOf(r.rings[kTarget], 32, kSilenceMs);
  return e && Code(*e) == 6 && r.Signalled(kTarget) - before == 1;
}

using IsochRow = ProfileRuleRow<IsochRig>;

const IsochRow kRows[] = {
    {"OneTrbBlocked", [](IsochRig& r) { return BlockedTdWritesItsEventSilently(r, 1); },
     {Knob(&XhciFaults::beiIgnored), Knob(&XhciFaults::noRingUnderrun)}},
    {"TwoTrbsBlocked", [](IsochRig& r) { return BlockedTdWritesItsEventSilently(r, 2); },
     {Knob(&XhciFaults::beiIgnored), Knob(&XhciFaults::noRingUnderrun)}},
    {"ThreeTrbsBlocked", [](IsochRig& r) { return BlockedTdWritesItsEventSilently(r, 3); },
     {Knob(&XhciFaults::beiIgnored), Knob(&XhciFaults::noRingUnderrun)}},
    {"OneTrbInterrupting", [](IsochRig& r) { return TdInterruptsItsTarget(r, 1); },
     {Knob(&XhciFaults::isochEventsSilent), Knob(&XhciFaults::noRingUnderrun),
      Knob(&XhciFaults::transferEventsOnPrimary)}},
    {"TwoTrbsInterrupting", [](IsochRig& r) { return TdInterruptsItsTarget(r, 2); },
     {Knob(&XhciFaults::isochEventsSilent)}},
    {"ThreeTrbsInterrupting", [](IsochRig& r) { return TdInterruptsItsTarget(r, 3); },
     {Knob(&XhciFaults::isochEventsSilent)}},
    {"InTdEndsInRingOverrun", InTdEndsInRingOverrun, {Knob(&XhciFaults::noRingUnderrun)}},
    {"UnderrunReportedOnce", UnderrunReportedOnce, {Knob(&XhciFaults::noRingUnderrun)}},
    {"NoInterruptWithIeClear", NoInterruptWithIeClear, {Knob(&XhciFaults::interruptIgnoresIe)}},
    {"FrameIdNamesTheFrame", FrameIdNamesTheFrame, {}},
    {"NextFrameRunsInIt", [](IsochRig& r) { return RunsInItsFrame(r, 1); },
     {TwoFrameThreshold, Knob(&XhciFaults::isochFrameLate), Knob(&XhciFaults::isochWindowIgnored)}},
    {"LastFrameOfTheWindowRunsInIt", [](IsochRig& r) { return RunsInItsFrame(r, 895); },
     {Knob(&XhciFaults::isochFrameLate), Knob(&XhciFaults::isochWindowIgnored)}},
    {"PastFrameMissedAndTheRingMovesOn", [](IsochRig& r) { return MissedAndTheRingMovesOn(r, 2047); },
     {Knob(&XhciFaults::isochWindowIgnored)}},
    {"FrameBeyondTheWindowCountsAsPast", [](IsochRig& r) { return MissedAndTheRingMovesOn(r, 896); },
     {Knob(&XhciFaults::isochWindowIgnored)}},
    {"StallIgnoresBei", StallIgnoresBei, {Knob(&XhciFaults::errorEventsBlocked)}},
};

class IsochRuleRows : public XhciIsoch, public ::testing::WithParamInterface<size_t> {};

TEST_P(IsochRuleRows, HoldOnTheGoodProfileAndTheirFaultsFlipThem) {
  ExpectRuleHoldsUntilItsFaults(kRows[GetParam()]);
}

INSTANTIATE_TEST_SUITE_P(Rows, IsochRuleRows, ::testing::Range<size_t>(0, std::size(kRows)),
                         [](const auto& info) { return std::string(kRows[info.param].name); });

}  // namespace
}  // namespace rigsim::testing::isoch_rules
