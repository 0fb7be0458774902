// The xHCI register model's Negotiate Bandwidth, Set LTV and Force Header
// through the driver channel: which slots get a Bandwidth Request Event and
// on which interrupter (the slot's state, its periodic endpoint, its root
// port, its Interrupter Target), the knobs that each break one rule, BNC in
// HCCPARAMS1, the BELT values Set LTV hands the controller and the headers
// Force Header puts on the bus.
#include "xhci_driver.h"

#include "../platform/virtual_time_support.h"

#include <functional>
#include <string>

namespace rigsim::testing::bandwidth_requests {
namespace {

// Virtual time on, the test's own thread taking part.
using XhciBandwidthRequests = kx::platform::testing::VirtualTimeTest;

const Bytes kHsDevice = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x5C,
                         0x7A, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
// The configuration names no interfaces, so the endpoints in these tests come only from the input
// context that ConfigureTrb writes.
const Bytes kPlainConfig = {0x09, 0x02, 0x09, 0x00, 0x00, 0x01, 0x00, 0x80, 0x32};

constexpr uint32_t kInterrupters = 4;
// Port Power. Each PORTSC write below includes it, as writing 0 there would turn the port off.
constexpr uint32_t kPp = 1u << 9;
// The change bits 17 to 23, each cleared by writing 1.
constexpr uint32_t kPortscW1c = 0x7Fu << 17;
// Ports count from 1 and their registers lie 16 bytes apart: port 2 is at 0x410.
uint32_t PortscAt(uint8_t port) { return 0x400 + 16u * (port - 1); }

// High-speed devices on root ports 1 and 2; every interrupter of the first
// four with a ring of its own.
struct Rig {
  // Declared first, so it is built before the rings and slots that the constructor gets from it.
  XhciDriver d;
  std::vector<XhciDriver::EventRing> rings;
  XhciDriver::CommandRing commands;
  XhciDriver::Slots slots;

  // Static, because the constructor calls it to initialise d, before the rest of the rig exists.
  static BenchSpec Spec(const XhciProfile& profile) {
    BenchSpec spec = XhciDriver::Spec(profile, 1);
    for (const char* name : {"a", "b"}) {
      DeviceSpec device;
      device.name = name;
      device.speed = UsbSpeed::High;
      device.descriptors.device = kHsDevice;
      device.descriptors.configurations = {kPlainConfig};
      spec.devices.push_back(device);
    }
    // The attachment list counts from 0, so entry 0 is root port 1.
    spec.controllers[0].attached[0] = "a";
    spec.controllers[0].attached[1] = "b";
    return spec;
  }

  explicit Rig(const XhciProfile& profile) : d(Spec(profile)) {
    EXPECT_TRUE(d.Reset());
    // rings[n] belongs to interrupter n, which Negotiate relies on to tell where an event arrived.
    // Moderation is set to 0 and the interrupt enable bit is set.
    for (uint32_t n = 0; n < kInterrupters; ++n) {
      rings.push_back(d.SetUpEventRing(n, {64}));
      d.SetRt(Imod(n), 0);
      d.SetRt(Iman(n), 2);
    }
    commands = d.SetUpCommandRing(32);
    slots = d.ConfigureSlots(8);
    EXPECT_TRUE(d.Start());
  }

  // Completions are awaited on interrupter 0's ring, whatever Interrupter Target the slots have.
  std::optional<Trb> Cmd(Trb t) { return d.Command(commands, rings[0], t); }
  uint32_t Code(Trb t) {
    auto e = Cmd(t);
    // 0 stands for no completion at all and matches none of the codes the tests expect. The
    // qualifier is needed because this member hides the free function Code.
    return e ? testing::Code(*e) : 0;
  }
  bool ResetPort(uint8_t port) {
    // Starts the reset with bit 4 and then waits for bit 21, Port Reset Change. The value is built
    // from constants rather than read back: Port Enabled is cleared by writing 1, so writing back
    // what was read would disable the port.
    d.Write(kOp, PortscAt(port), kPp | (1u << 4));
    const bool done = d.Within(kPatience, [&] { return (d.Op(PortscAt(port)) & (1u << 21)) != 0; });
    d.Write(kOp, PortscAt(port), kPp | kPortscW1c);
    return done;
  }
  // A slot for the device on `port`, in the state asked for: 0 Enabled, 2
  // Addressed, 3 Configured with an endpoint of EP Type `epType` at DCI 2.
  XhciDriver::Device Slot(uint8_t port, uint32_t state, uint16_t target, uint32_t epType = 3) {
    EXPECT_TRUE(ResetPort(port));
    // Enable Slot, TRB type 9. The slot ID comes back in the top byte of the completion's last
    // dword.
    auto e = Cmd({0, 0, 0, 9u << 10});
    EXPECT_TRUE(e && testing::Code(*e) == 1);
    XhciDriver::SlotFields f;
    f.rootPort = port;
    f.interrupter = target;
    // Without a completion the slot ID falls back to 0 and the function goes on, the failure
    // already recorded by the EXPECT above.
    XhciDriver::Device dev = d.PrepareDevice(slots, e ? (*e)[3] >> 24 : 0, f);
    // The steps build on each other: a slot to be configured is addressed first, while state 0
    // stops after Enable Slot.
    if (state >= 2) { EXPECT_EQ(Code(XhciDriver::AddressDeviceTrb(dev, false)), 1u); }
    if (state == 3) { EXPECT_EQ(Code(ConfigureTrb(dev, epType)), 1u); }
    return dev;
  }
  // Writes an input context that adds one endpoint and returns the Configure Endpoint command,
  // type 12, for it. DCI 2 is endpoint 1 OUT, so epType must be an OUT type: 1 isochronous, 2 bulk
  // or 3 interrupt.
  Trb ConfigureTrb(XhciDriver::Device& dev, uint32_t epType) {
    auto ring = d.TransferRing(16);
    // The add flags name the slot context (bit 0) and DCI 2 (bit 2).
    d.WriteContext(dev.input, 0, {0, 1u | 1u << 2, 0, 0, 0, 0, 0, 0});
    auto slot = d.ReadContext(dev.input, 1);
    // Context Entries, bits 27 to 31, becomes 2, the highest DCI in use; the slot's other fields
    // are kept.
    slot[0] = (slot[0] & 0x07FFFFFFu) | 2u << 27;
    d.WriteContext(dev.input, 1, slot);
    // Index 3 because the input control context comes first, which puts DCI n at n + 1. The first
    // dword sets the interval to 2^3 microframes, 1 ms; the second holds the type from bit 3 and a
    // 512-byte packet size; the 1 added to the ring address is the starting cycle state.
    d.WriteContext(dev.input, 3,
                   {3u << 16, epType << 3 | 512u << 16, static_cast<uint32_t>(ring.ring.bus) | 1u,
                    static_cast<uint32_t>(ring.ring.bus >> 32), 512u | 512u << 16, 0, 0, 0});
    return {static_cast<uint32_t>(dev.input.bus), static_cast<uint32_t>(dev.input.bus >> 32), 0,
            12u << 10 | dev.slot << 24};
  }
  // Negotiate Bandwidth for `slot`: its completion, and every Bandwidth
  // Request Event as (interrupter, event), those before the completion first.
  struct Negotiated {
    std::optional<Trb> completion;
    std::vector<std::pair<uint32_t, Trb>> requests;
  };
  Negotiated Negotiate(uint32_t slot) {
    Negotiated n;
    // Drops events that earlier commands passed over, so that only those of this command are
    // counted.
    rings[0].passed.clear();
    n.completion = Cmd({0, 0, 0, 19u << 10 | slot << 24});
    // Type 35 is the Bandwidth Request Event. Those met while waiting for the completion were set
    // aside in ring 0's list and are gathered here.
    for (const Trb& e : rings[0].passed)
      if (TrbType(e) == 35) n.requests.emplace_back(0, e);
    // Every ring is searched, not just the expected one, so an event on the wrong interrupter is
    // reported under that interrupter's number.
    for (uint32_t i = 0; i < kInterrupters; ++i)
      while (auto e = d.NextEventOf(rings[i], 35, 100)) n.requests.emplace_back(i, *e);
    return n;
  }
};

// ---------------------------------------------------------------- who is asked

struct RequestCase {
  const char* name;
  uint32_t state;     // the other slot's: 0 Enabled, 2 Addressed, 3 Configured
  uint32_t epType;    // the endpoint it was configured with
  uint8_t port;       // its root port (the commanded slot's is 1)
  uint16_t target;    // its Interrupter Target
  bool asked;
};

class BandwidthRequestTable : public XhciBandwidthRequests, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(BandwidthRequestTable, OnlyPeriodicSlotsOfThePortAreAskedOnTheirTarget) {
  const RequestCase& c = GetParam();
  Rig r(XhciProfile{});
  const XhciDriver::Device other = r.Slot(c.port, c.state, c.target, c.epType);
  // Only Addressed and with target 1, a value no case gives the other slot, so an event sent to
  // the commanded slot's interrupter by mistake would be noticed.
  const XhciDriver::Device commanded = r.Slot(1, 2, 1);
  const Rig::Negotiated n = r.Negotiate(commanded.slot);
  ASSERT_TRUE(n.completion);
  EXPECT_EQ(Code(*n.completion), 1u);
  EXPECT_EQ((*n.completion)[3] >> 24, commanded.slot);
  if (!c.asked) {
    EXPECT_TRUE(n.requests.empty()) << n.requests.size();
  } else {
    ASSERT_EQ(n.requests.size(), 1u);
    EXPECT_EQ(n.requests[0].first, c.target);
    const Trb& e = n.requests[0].second;
    EXPECT_EQ(Code(e), 1u);
    EXPECT_EQ(e[3] >> 24, other.slot);
    // The first two dwords of the event must be zero; the OR checks both at once.
    EXPECT_EQ(e[0] | e[1], 0u);
  }
  EXPECT_TRUE(r.d.Controller().DmaFaults().empty());
}

// The last four cases each fail one condition: a bulk endpoint is not periodic, two slots have no
// endpoint configured, and one is on root port 2.
INSTANTIATE_TEST_SUITE_P(
    Slots, BandwidthRequestTable,
    ::testing::Values(RequestCase{"InterruptOutOnTarget0", 3, 3, 1, 0, true},
                      RequestCase{"InterruptOutOnTarget2", 3, 3, 1, 2, true},
                      RequestCase{"IsochOutOnTarget3", 3, 1, 1, 3, true},
                      RequestCase{"BulkOnly", 3, 2, 1, 2, false},
                      RequestCase{"AddressedWithoutEndpoints", 2, 3, 1, 2, false},
                      RequestCase{"EnabledOnly", 0, 3, 1, 2, false},
                      RequestCase{"OtherRootPort", 3, 3, 2, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(XhciBandwidthRequests, NegotiateBandwidthOfASlotNotEnabledIsRefused) {
  Rig r(XhciProfile{});
  // Slot 7 was never enabled, and 11 is Slot Not Enabled Error.
  EXPECT_EQ(r.Code({0, 0, 0, 19u << 10 | 7u << 24}), 11u);
}

// ---------------------------------------------------------------- knobs

struct KnobCase {
  const char* name;
  std::function<void(XhciFaults&)> set;
  uint32_t code;                                   // the command's completion
  // Must be listed in ascending order, as the test sorts what it gathered before comparing.
  std::vector<std::pair<uint32_t, uint32_t>> seen;  // (interrupter, slot) of each request
  uint32_t requestCode = 1;
};

class BandwidthRequestKnobs : public XhciBandwidthRequests, public ::testing::WithParamInterface<KnobCase> {};

TEST_P(BandwidthRequestKnobs, EachBreaksOneRule) {
  const KnobCase& c = GetParam();
  XhciProfile profile;
  profile.bnc = true;
  // The knob must be set before the rig is built, because the constructor makes the bench from the
  // profile.
  c.set(profile.faults);
  Rig r(profile);
  // The expected lists name slots 1 and 2, so this slot has to be enabled before the commanded
  // one.
  r.Slot(1, 3, 2);  // slot 1, asked on interrupter 2
  const XhciDriver::Device commanded = r.Slot(1, 2, 1);  // slot 2
  const Rig::Negotiated n = r.Negotiate(commanded.slot);
  ASSERT_TRUE(n.completion);
  EXPECT_EQ(Code(*n.completion), c.code);
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  for (const auto& [interrupter, e] : n.requests) {
    seen.emplace_back(interrupter, e[3] >> 24);
    EXPECT_EQ(Code(e), c.requestCode);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, c.seen);
}

// In NotSuccess the command itself still completes with 1 and only the event carries 8, while
// OnPrimary moves the event from the slot's target 2 to interrupter 0.
INSTANTIATE_TEST_SUITE_P(
    Faults, BandwidthRequestKnobs,
    ::testing::Values(KnobCase{"Good", [](XhciFaults&) {}, 1, {{2, 1}}},
                      KnobCase{"Refused", [](XhciFaults& f) { f.negotiateBandwidthRefused = true; }, 5, {}},
                      KnobCase{"NoRequests", [](XhciFaults& f) { f.noBandwidthRequests = true; }, 1, {}},
                      KnobCase{"CommandedSlotToo", [](XhciFaults& f) { f.bandwidthRequestForCommandedSlot = true; }, 1,
                               {{1, 2}, {2, 1}}},
                      KnobCase{"NotSuccess", [](XhciFaults& f) { f.bandwidthRequestNotSuccess = true; }, 1, {{2, 1}}, 8},
                      KnobCase{"OnPrimary", [](XhciFaults& f) { f.bandwidthRequestsOnPrimary = true; }, 1, {{0, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- BNC, Set LTV, Force Header

TEST_F(XhciBandwidthRequests, BncIsTheProfilesInHccparams1) {
  for (const bool bnc : {false, true}) {
    XhciProfile profile;
    profile.bnc = bnc;
    Rig r(profile);
    // BNC is bit 1 of HCCPARAMS1, at capability offset 0x10. Trying both values rules out a bit
    // that never changes.
    EXPECT_EQ((r.d.Read(kCap, 0x10) >> 1) & 1u, bnc ? 1u : 0u);
  }
}

// TRB type 20 with the BELT from bit 16: 0xABC gives 0x0ABC5000. It must fit in 12 bits, or it
// would spill into the bits above.
Trb SetLtv(uint32_t belt) { return {0, 0, 0, 20u << 10 | belt << 16}; }
// TRB type 22. The packet type goes in the low bits of the first header dword and the root port in
// the top byte of the last.
Trb ForceHeader(uint32_t port, uint32_t type) { return {type, 0, 0, 22u << 10 | port << 24}; }

TEST_F(XhciBandwidthRequests, SetLtvTakesBeltFromBits16To27AndNamesNoSlot) {
  XhciProfile profile;
  profile.ltc = true;
  Rig r(profile);
  for (const uint32_t belt : {0x400u, 0xABCu, 0xFFFu}) {
    auto e = r.Cmd(SetLtv(belt));
    ASSERT_TRUE(e);
    EXPECT_EQ(Code(*e), 1u);
    EXPECT_EQ((*e)[3] >> 24, 0u) << "Slot ID";
    EXPECT_EQ((*e)[2] & 0xFFFFFFu, 0u) << "Completion Parameter";
  }
  // Compares the whole list, so a value lost, repeated, reordered or cut short fails.
  EXPECT_EQ(r.d.Controller().BeltsTaken(), (std::vector<uint16_t>{0x400, 0xABC, 0xFFF}));
}

struct SlotIdCase {
  const char* name;
  std::function<void(XhciProfile&)> set;
  Trb command;
  uint32_t code;
  uint32_t slotId;
};

class ControllerCommandSlotIds : public XhciBandwidthRequests, public ::testing::WithParamInterface<SlotIdCase> {};

TEST_P(ControllerCommandSlotIds, CompletionAsTheProfileSays) {
  const SlotIdCase& c = GetParam();
  XhciProfile profile;
  profile.ltc = true;
  // Runs after ltc is turned on, so a case could still turn it off.
  c.set(profile);
  Rig r(profile);
  auto e = r.Cmd(c.command);
  ASSERT_TRUE(e);
  EXPECT_EQ(Code(*e), c.code);
  EXPECT_EQ((*e)[3] >> 24, c.slotId);
  EXPECT_EQ((*e)[2] & 0xFFFFFFu, 0u) << "Completion Parameter";
}

// No slot is enabled in these tests, so the slot IDs 3 and 1 in the completions come from the
// knobs alone; 5 is TRB Error.
INSTANTIATE_TEST_SUITE_P(
    Knobs, ControllerCommandSlotIds,
    ::testing::Values(SlotIdCase{"SetLtv", [](XhciProfile&) {}, SetLtv(0x800), 1, 0},
                      SlotIdCase{"SetLtvRefused", [](XhciProfile& p) { p.faults.setLtvRefused = true; }, SetLtv(0x800), 5, 0},
                      SlotIdCase{"SetLtvSlotId", [](XhciProfile& p) { p.faults.setLtvSlotId = true; }, SetLtv(0x800), 1, 3},
                      SlotIdCase{"ForceHeader", [](XhciProfile&) {}, ForceHeader(5, 8), 1, 0},
                      SlotIdCase{"ForceHeaderSlotId", [](XhciProfile& p) { p.faults.forceHeaderSlotId = true; },
                                 ForceHeader(5, 8), 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(XhciBandwidthRequests, ForcedHeadersGoOnTheBusOfTheirUsb3PortOnly) {
  Rig r(XhciProfile{});
  r.d.Controller().Trace().Mark("force headers");
  // The rig attaches devices to ports 1 and 2 only, so ports 6 and 7 accept a header with nothing
  // attached.
  EXPECT_EQ(r.Code(ForceHeader(6, 4)), 1u);
  EXPECT_EQ(r.Code(ForceHeader(1, 0)), 5u) << "a USB 2 port sends no header";
  EXPECT_EQ(r.Code(ForceHeader(7, 8)), 1u);
  const std::vector<TraceEvent> sent = r.d.Controller().Trace().Window().OfKind(TraceKind::ForcedHeader);
  // Two events for three commands: the refused one on port 1 leaves no trace.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].rootPort, 6);
  EXPECT_EQ(sent[0].packetType, 4);
  EXPECT_EQ(sent[1].rootPort, 7);
  EXPECT_EQ(sent[1].packetType, 8);
}

}  // namespace
}  // namespace rigsim::testing::bandwidth_requests
