// The xHCI register model's Event Data, Link TRB and doorbell rules through
// the driver channel only: the EDTLA and completion code of Event Data
// events per TD shape, Link TRB events per ring kind, IOC and Interrupter
// Target, doorbells taken or ignored per slot state, R/S and DB Stream ID,
// what a doorbell register reads back, and the device-resource limit. Each
// row holds on the good profile and its fault (a knob, or a profile field)
// flips it.
#include "xhci_driver.h"

#include <rigsim/compliance_device.h>

#include <functional>
#include <string>

namespace rigsim::testing::ring_rules {
namespace {

class XhciRingRules : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("xhci ring rules test");
  }
  void TearDown() override {
    self_ = {};
    kx::platform::SetVirtualTimeForTesting(false);
  }

 private:
  kx::platform::ThreadRegistration self_;
};

constexpr uint32_t kPp = 1u << 9;
constexpr uint32_t kLink = 6, kNoOp = 8, kEventData = 7, kNormal = 1;
constexpr uint32_t kIoc = 1u << 5, kCh = 1u << 4, kEd = 1u << 2;
constexpr uint32_t kSilenceMs = 50;

// A MUTT (its test firmware runs, its bulk pair loops back) on root port 1;
// the controller runs with interrupters 0 and 1, each with its ring.
struct RingRig {
  XhciDriver d;
  XhciDriver::Ready ready;
  XhciDriver::EventRing second;
  XhciDriver::Slots slots;

  explicit RingRig(const XhciProfile& profile) : d(Bench(profile)) {
    EXPECT_TRUE(d.Reset());
    ready.events = d.SetUpEventRing(0, {64});
    second = d.SetUpEventRing(1, {64});
    ready.commands = d.SetUpCommandRing(32);
    slots = d.ConfigureSlots(8);
    for (uint32_t n : {0u, 1u}) {
      d.SetRt(Imod(n), 0);
      d.SetRt(Iman(n), 2);
    }
    EXPECT_TRUE(d.Start());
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

  uint32_t Code(Trb t) {
    auto e = d.Command(ready.commands, ready.events, t);
    return e ? testing::Code(*e) : 0;
  }
  // Enable Slot and the contexts; with `bsr` set the port is reset first
  // (the device back at address 0) and the slot addressed (BSR `*bsr`).
  XhciDriver::Device Slot(std::optional<bool> bsr, uint16_t interrupter = 0) {
    auto e = d.Command(ready.commands, ready.events, {0, 0, 0, 9u << 10});
    EXPECT_TRUE(e && testing::Code(*e) == 1);
    XhciDriver::Device dev = d.PrepareDevice(slots, e ? (*e)[3] >> 24 : 0, {.interrupter = interrupter});
    if (!bsr) return dev;
    d.Write(kOp, 0x400, kPp | (1u << 4));
    EXPECT_TRUE(d.Within(kPatience, [&] { return (d.Op(0x400) & (1u << 21)) != 0; }));
    d.Write(kOp, 0x400, kPp | (0x7Fu << 17));
    EXPECT_EQ(Code(XhciDriver::AddressDeviceTrb(dev, *bsr)), 1u);
    return dev;
  }
  // Bulk OUT 1 (DCI 2) added with a ring of its own.
  XhciDriver::CommandRing AddBulkOut(XhciDriver::Device& dev) {
    XhciDriver::CommandRing ring = d.TransferRing(16);
    d.WriteContext(dev.input, 0, {0, 1u | 1u << 2, 0, 0, 0, 0, 0, 0});
    auto slot = d.ReadContext(dev.input, 1);
    slot[0] = (slot[0] & 0x07FFFFFFu) | 2u << 27;
    d.WriteContext(dev.input, 1, slot);
    d.WriteContext(dev.input, 3,
                   {0, 3u << 1 | 2u << 3 | 512u << 16, static_cast<uint32_t>(ring.ring.bus) | 1u,
                    static_cast<uint32_t>(ring.ring.bus >> 32), 512, 0, 0, 0});
    EXPECT_EQ(Code({static_cast<uint32_t>(dev.input.bus), static_cast<uint32_t>(dev.input.bus >> 32), 0,
                    12u << 10 | dev.slot << 24}),
              1u);
    return ring;
  }
  std::optional<Trb> Transfer(uint32_t ms = kPatience) { return d.NextEventOf(ready.events, 32, ms); }
};

Trb NoOp(bool ioc) { return {0, 0, 0, kNoOp << 10 | (ioc ? kIoc : 0u)}; }
Trb EventData(uint64_t parameter, uint32_t flags) {
  return {static_cast<uint32_t>(parameter), static_cast<uint32_t>(parameter >> 32), 0, kEventData << 10 | kIoc | flags};
}
Trb LinkTo(uint64_t target, uint32_t interrupter, bool ioc) {
  return {static_cast<uint32_t>(target), static_cast<uint32_t>(target >> 32), interrupter << 22,
          kLink << 10 | (ioc ? kIoc : 0u)};
}
uint32_t LengthOf(const Trb& e) { return e[2] & 0xFFFFFF; }

// ---------------------------------------------------------------- Event Data

// GET_DESCRIPTOR(device) for `length` bytes: Setup, Data (ISP 0), Event
// Data, Status, Event Data; the two Event Data events.
std::pair<std::optional<Trb>, std::optional<Trb>> DescriptorWithEventData(RingRig& r, uint16_t length,
                                                                          uint64_t firstData = 0x89ABCDEF01234567ull) {
  XhciDriver::Device dev = r.Slot(false);
  DmaBuffer buffer = r.d.Allocate(length, 1);
  r.d.Place(dev.ep0, {0x01000680u, uint32_t{length} << 16, 8, 2u << 10 | 1u << 6});
  r.d.Place(dev.ep0, {static_cast<uint32_t>(buffer.bus), static_cast<uint32_t>(buffer.bus >> 32), length,
                      3u << 10 | 1u << 16 | kCh | 1u << 1});
  r.d.Place(dev.ep0, EventData(firstData, 0));
  r.d.Place(dev.ep0, {0, 0, 0, 4u << 10 | kCh | 1u << 1});
  r.d.Place(dev.ep0, EventData(0x13579BDF02468ACEull, 0));
  r.d.RingEndpoint(dev.slot, 1);
  auto first = r.Transfer();
  return {first, r.Transfer()};
}

bool ShortReadCountsTheBytesMoved(RingRig& r) {
  auto [first, second] = DescriptorWithEventData(r, 4096);
  return first && second && LengthOf(*first) == 18 && Code(*first) == 13 && ((*first)[3] & kEd) &&
         Pointer(*first) == 0x89ABCDEF01234567ull && LengthOf(*second) == 0 && Code(*second) == 1 &&
         ((*second)[3] & kEd) && Pointer(*second) == 0x13579BDF02468ACEull;
}

bool FullReadIsSuccess(RingRig& r) {
  auto [first, second] = DescriptorWithEventData(r, 18);
  return first && second && LengthOf(*first) == 18 && Code(*first) == 1 && LengthOf(*second) == 0 &&
         Code(*second) == 1;
}

// An Event Data parameter that names a TRB keeps its ED too.
bool AlignedEventDataHasEd(RingRig& r) {
  auto [first, second] = DescriptorWithEventData(r, 18, 0x1000);
  return first && ((*first)[3] & kEd) && second && ((*second)[3] & kEd);
}

bool LoneEventDataIsEmptySuccess(RingRig& r) {
  XhciDriver::Device dev = r.Slot(false);
  r.d.Place(dev.ep0, EventData(0, 0));
  r.d.RingEndpoint(dev.slot, 1);
  auto e = r.Transfer();
  return e && LengthOf(*e) == 0 && Code(*e) == 1 && ((*e)[3] & kEd);
}

// Normal 512, Event Data, Normal 512, Event Data in one TD.
bool EachBulkEventDataCountsItsOwnTrb(RingRig& r) {
  XhciDriver::Device dev = r.Slot(false);
  XhciDriver::CommandRing out = r.AddBulkOut(dev);
  DmaBuffer buffer = r.d.Allocate(512, 1);
  const Trb normal = {static_cast<uint32_t>(buffer.bus), static_cast<uint32_t>(buffer.bus >> 32), 512,
                      kNormal << 10 | kCh | 1u << 1};
  r.d.Place(out, normal);
  r.d.Place(out, EventData(0, kCh));
  r.d.Place(out, normal);
  r.d.Place(out, EventData(0, 0));
  r.d.RingEndpoint(dev.slot, 2);
  auto first = r.Transfer(), second = r.Transfer();
  return first && second && LengthOf(*first) == 512 && LengthOf(*second) == 512 && Code(*second) == 1;
}

// ---------------------------------------------------------------- Link TRBs

// A command ring whose first TRB is a Link TRB to its third; the event the
// doorbell brings on each interrupter.
std::pair<std::optional<Trb>, std::optional<Trb>> CommandLink(RingRig& r, bool ioc, uint64_t& linkAt) {
  XhciDriver::CommandRing ring = r.d.TransferRing(4);
  r.d.Write(kOp, kUsbCmd, r.d.Op(kUsbCmd) & ~kRun);
  EXPECT_TRUE(r.d.Within(kPatience, [&] { return (r.d.Op(kUsbSts) & kHch) != 0; }));
  r.d.Write64(kOp, kCrcr, ring.ring.bus | 1);
  EXPECT_TRUE(r.d.Start());
  linkAt = ring.ring.bus;
  r.d.WriteTrb(ring.ring, 0, LinkTo(ring.ring.bus + 32, 1, ioc));
  auto link = r.d.ReadTrb(ring.ring, 0);
  link[3] |= 1;  // owned
  r.d.WriteTrb(ring.ring, 0, link);
  r.d.Ring();
  auto primary = r.d.NextEventOf(r.ready.events, 33, kSilenceMs);
  return {primary, r.d.NextEventOf(r.second, 33, kSilenceMs)};
}

bool CommandLinkWithIocCompletesOnThePrimaryRing(RingRig& r) {
  uint64_t at = 0;
  auto [primary, second] = CommandLink(r, true, at);
  return primary && !second && Code(*primary) == 1 && ((*primary)[3] >> 24) == 0 && Pointer(*primary) == at;
}

bool CommandLinkWithoutIocPostsNothing(RingRig& r) {
  uint64_t at = 0;
  auto [primary, second] = CommandLink(r, false, at);
  return !primary && !second;
}

// Default slot, its EP0 ring: a No Op, then a Link TRB to the third TRB
// aimed at interrupter 1 (IOC `ioc`), then a No Op without IOC there.
std::pair<std::optional<Trb>, std::optional<Trb>> TransferLink(RingRig& r, bool ioc, uint64_t& linkAt,
                                                               uint32_t& slot) {
  XhciDriver::Device dev = r.Slot(true);
  slot = dev.slot;
  linkAt = dev.ep0.ring.bus + 16;
  r.d.Place(dev.ep0, NoOp(false));
  r.d.Place(dev.ep0, LinkTo(dev.ep0.ring.bus + 32, 1, ioc));
  r.d.Place(dev.ep0, NoOp(false));
  r.d.RingEndpoint(dev.slot, 1);
  auto second = r.d.NextEventOf(r.second, 32, kSilenceMs);
  return {r.d.NextEventOf(r.ready.events, 32, kSilenceMs), second};
}

bool TransferLinkWithIocReportsOnItsTarget(RingRig& r) {
  uint64_t at = 0;
  uint32_t slot = 0;
  auto [primary, second] = TransferLink(r, true, at, slot);
  return !primary && second && Code(*second) == 1 && LengthOf(*second) == 0 && Pointer(*second) == at &&
         ((*second)[3] >> 24) == slot && (((*second)[3] >> 16) & 0x1F) == 1;
}

bool TransferLinkWithoutIocReportsNothing(RingRig& r) {
  uint64_t at = 0;
  uint32_t slot = 0;
  auto [primary, second] = TransferLink(r, false, at, slot);
  return !primary && !second;
}

// ---------------------------------------------------------------- doorbells

// A No Op with IOC on EP0 of the slot, rung at `target` with `stream`: the
// controller ran it (or answered) when a Transfer Event comes.
bool Answers(RingRig& r, XhciDriver::Device& dev, uint32_t target, uint32_t stream = 0) {
  r.d.Place(dev.ep0, NoOp(true));
  r.d.RingEndpoint(dev.slot, target, stream);
  return r.Transfer(kSilenceMs).has_value();
}

bool EnabledSlotIgnoresItsDoorbell(RingRig& r) {
  XhciDriver::Device dev = r.Slot(std::nullopt);
  return !Answers(r, dev, 1);
}

bool DefaultSlotTakesOnlyEp0(RingRig& r) {
  XhciDriver::Device dev = r.Slot(true);
  return !Answers(r, dev, 2) && Answers(r, dev, 1);
}

bool AddressedSlotTakesOnlyEp0(RingRig& r) {
  XhciDriver::Device dev = r.Slot(false);
  return !Answers(r, dev, 3) && Answers(r, dev, 1);
}

bool ConfiguredSlotTakesOnlyItsEndpoints(RingRig& r) {
  XhciDriver::Device dev = r.Slot(false);
  r.AddBulkOut(dev);
  for (uint32_t target = 3; target <= 31; ++target)
    if (Answers(r, dev, target)) return false;
  return true;
}

bool StreamIdOfAPlainEndpointIsIgnored(RingRig& r) {
  XhciDriver::Device dev = r.Slot(true);
  return !Answers(r, dev, 1, 0x6F) && Answers(r, dev, 1);
}

// Rung while halted: nothing when R/S is 1 again; the next doorbell runs it.
bool HaltedControllerDropsDoorbells(RingRig& r) {
  XhciDriver::Device dev = r.Slot(true);
  r.d.Place(dev.ep0, NoOp(true));
  if (!r.d.Stop()) return false;
  r.d.RingEndpoint(dev.slot, 1);
  if (!r.d.Start()) return false;
  if (r.Transfer(kSilenceMs)) return false;
  r.d.RingEndpoint(dev.slot, 1);
  return r.Transfer().has_value();
}

bool DoorbellReadsBackItsTargetOnly(RingRig& r) {
  XhciDriver::Device dev = r.Slot(true);
  r.d.Write(kDb, 4 * dev.slot, 0x006F0002);
  return r.d.Read(kDb, 4 * dev.slot) == 2;
}

// Two devices in the Default state side by side.
bool SecondDeviceFitsIn(RingRig& r) {
  r.Slot(true);
  XhciDriver::Device second = r.Slot(std::nullopt);
  return r.Code(XhciDriver::AddressDeviceTrb(second, true)) == 1;
}

// ---------------------------------------------------------------- the table

using RuleRow = ProfileRuleRow<RingRig>;

const RuleRow kRows[] = {
    {"ShortReadCountsTheBytesMoved", ShortReadCountsTheBytesMoved,
     {Knob(&XhciFaults::eventDataRequestedLength), Knob(&XhciFaults::eventDataCodeAlwaysSuccess),
      Knob(&XhciFaults::eventDataUnalignedWithoutEd)}},
    {"FullReadIsSuccess", FullReadIsSuccess, {}},
    {"AlignedEventDataHasEd", AlignedEventDataHasEd, {}},
    {"LoneEventDataIsEmptySuccess", LoneEventDataIsEmptySuccess, {}},
    {"EachBulkEventDataCountsItsOwnTrb", EachBulkEventDataCountsItsOwnTrb, {Knob(&XhciFaults::eventDataLengthNotReset)}},
    {"CommandLinkWithIocCompletesOnThePrimaryRing", CommandLinkWithIocCompletesOnThePrimaryRing,
     {Knob(&XhciFaults::commandLinkEventOnTarget), Knob(&XhciFaults::commandLinkEventSlotId),
      Knob(&XhciFaults::commandLinkEventError)}},
    {"CommandLinkWithoutIocPostsNothing", CommandLinkWithoutIocPostsNothing,
     {Knob(&XhciFaults::commandLinkEventWithoutIoc)}},
    {"TransferLinkWithIocReportsOnItsTarget", TransferLinkWithIocReportsOnItsTarget,
     {Knob(&XhciFaults::transferLinkEventOnPrimary), Knob(&XhciFaults::transferLinkEventLength)}},
    {"TransferLinkWithoutIocReportsNothing", TransferLinkWithoutIocReportsNothing, {}},
    {"EnabledSlotIgnoresItsDoorbell", EnabledSlotIgnoresItsDoorbell,
     {Knob(&XhciFaults::doorbellRunsEnabledSlot), [](XhciProfile& p) { p.ignoredDoorbellEvent = true; }}},
    {"DefaultSlotTakesOnlyEp0", DefaultSlotTakesOnlyEp0,
     {Knob(&XhciFaults::doorbellRunsDefaultSlotEndpoints), [](XhciProfile& p) { p.ignoredDoorbellEvent = true; }}},
    {"AddressedSlotTakesOnlyEp0", AddressedSlotTakesOnlyEp0, {Knob(&XhciFaults::doorbellRunsAddressedSlotEndpoints)}},
    {"ConfiguredSlotTakesOnlyItsEndpoints", ConfiguredSlotTakesOnlyItsEndpoints,
     {Knob(&XhciFaults::doorbellRunsDisabledEndpoints), [](XhciProfile& p) { p.ignoredDoorbellEvent = true; }}},
    {"StreamIdOfAPlainEndpointIsIgnored", StreamIdOfAPlainEndpointIsIgnored, {Knob(&XhciFaults::doorbellTakesStreamId)}},
    {"HaltedControllerDropsDoorbells", HaltedControllerDropsDoorbells, {Knob(&XhciFaults::doorbellLatchedWhileHalted)}},
    {"DoorbellReadsBackItsTargetOnly", DoorbellReadsBackItsTargetOnly, {Knob(&XhciFaults::doorbellStreamIdReadBack)}},
    {"SecondDeviceFitsIn", SecondDeviceFitsIn, {[](XhciProfile& p) { p.deviceResources = 1; }}},
};

class RingRuleRows : public XhciRingRules, public ::testing::WithParamInterface<size_t> {};

TEST_P(RingRuleRows, HoldOnTheGoodProfileAndTheirFaultsFlipThem) {
  ExpectRuleHoldsUntilItsFaults(kRows[GetParam()]);
}

INSTANTIATE_TEST_SUITE_P(Rows, RingRuleRows, ::testing::Range<size_t>(0, std::size(kRows)),
                         [](const auto& info) { return std::string(kRows[info.param].name); });

// Endpoint Not Enabled Error answers the ignored doorbells when the profile
// asks for it, with the slot and the endpoint rung; a halted controller
// answers nothing.
TEST_F(XhciRingRules, IgnoredDoorbellsAnsweredWithEndpointNotEnabled) {
  XhciProfile answering;
  answering.ignoredDoorbellEvent = true;
  RingRig r{answering};
  XhciDriver::Device dev = r.Slot(std::nullopt);
  r.d.RingEndpoint(dev.slot, 1);
  auto e = r.Transfer();
  ASSERT_TRUE(e);
  EXPECT_EQ(Code(*e), 12u);
  EXPECT_EQ((*e)[3] >> 24, dev.slot);
  EXPECT_EQ(((*e)[3] >> 16) & 0x1F, 1u);
  ASSERT_TRUE(r.d.Stop());
  r.d.RingEndpoint(dev.slot, 1);
  ASSERT_TRUE(r.d.Start());
  EXPECT_FALSE(r.Transfer(kSilenceMs));
}

}  // namespace
}  // namespace rigsim::testing::ring_rules
