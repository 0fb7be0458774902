// The register model's endpoint and context commands through the driver
// channel: Configure Endpoint (Drop, then Add; DC; the Slot State and
// Context Entries it leaves), the FE bit by HCIVERSION, the periodic
// bandwidth budget of a root port at each speed, Evaluate Context flag by
// flag, and the Sublink Speed Device Notification Events DNCTRL lets
// through; each with the knobs that break the rule.
#include "xhci_driver.h"

#include <functional>
#include <string>
#include <vector>

namespace rigsim::testing::endpoint_commands {
namespace {

class XhciEndpointCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("xhci endpoint commands test");
  }
  void TearDown() override {
    self_ = {};
    kx::platform::SetVirtualTimeForTesting(false);
  }

 private:
  kx::platform::ThreadRegistration self_;
};

// Device descriptors: high speed (bMaxPacketSize0 64), full speed (8),
// SuperSpeed and SuperSpeedPlus (2^9).
const Bytes kHs = {0x12, 0x01, 0x00, 0x02, 0, 0, 0, 0x40, 0x5C, 0x7A, 0x02, 0x00, 0, 0x01, 0, 0, 0, 0x01};
const Bytes kFs = {0x12, 0x01, 0x10, 0x01, 0, 0, 0, 0x08, 0x5C, 0x7A, 0x03, 0x00, 0, 0x01, 0, 0, 0, 0x01};
const Bytes kSs = {0x12, 0x01, 0x20, 0x03, 0, 0, 0, 0x09, 0x5C, 0x7A, 0x04, 0x00, 0, 0x01, 0, 0, 0, 0x01};
const Bytes kConfig = {0x09, 0x02, 0x09, 0x00, 0x00, 0x01, 0x00, 0x80, 0x32};
// BOS: a SuperSpeedPlus capability with a receive and a transmit sublink
// attribute (LSE Gb/s, Gen 2, 10 Gb/s).
const Bytes kSspBos = {0x05, 0x0F, 0x19, 0x00, 0x01, 0x14, 0x10, 0x0A, 0x00, 0x01, 0x00, 0x00,
                       0x00, 0x00, 0x11, 0x00, 0x00, 0x30, 0x40, 0x0A, 0x00, 0xB0, 0x40, 0x0A, 0x00};

constexpr uint8_t kUsb2Port = 1;  // ControllerWith: ports 1-4 USB 2, 5-8 USB 3
constexpr uint8_t kUsb3Port = 5;

// The device on its port of a controller of `profile`.
BenchSpec OneDevice(const XhciProfile& profile, UsbSpeed speed) {
  BenchSpec spec = XhciDriver::Spec(profile, 1);
  ControllerSpec& c = spec.controllers[0];
  c.config.maxSlots = 8;
  for (PortConfig& port : c.config.ports)
    if (port.protocol == PortProtocol::Usb3) port.maxSpeed = UsbSpeed::SuperPlus;
  DeviceSpec d;
  d.name = "dut";
  d.speed = speed;
  const bool superSpeed = IsSuperSpeedFamily(speed);
  d.descriptors.device = speed == UsbSpeed::High ? kHs : superSpeed ? kSs : kFs;
  d.descriptors.configurations = {kConfig};
  if (speed == UsbSpeed::SuperPlus) d.descriptors.bos = kSspBos;
  spec.devices.push_back(d);
  c.attached[(superSpeed ? kUsb3Port : kUsb2Port) - 1] = "dut";
  return spec;
}

uint32_t PortSpeedOf(UsbSpeed speed) { return PortSpeedId(speed); }

// An endpoint to add: DCI, EP Type, Max Packet Size, Max Burst Size, Mult,
// Max ESIT Payload Lo, dword 1 bit 0, MaxPStreams, Interval.
struct Ep {
  uint32_t dci;
  uint32_t type;
  uint32_t maxPacket = 1024;
  uint32_t burst = 0;
  uint32_t mult = 0;
  uint32_t esit = 0;
  bool fe = false;
  uint32_t streams = 0;
  uint32_t interval = 0;
};

// A controller running with an addressed device in one slot, and the
// Configure Endpoint and Evaluate Context commands as a test places them.
class Rig {
 public:
  Rig(const XhciProfile& profile, UsbSpeed speed, uint16_t interrupter = 0)
      : d(OneDevice(profile, speed)) {
    EXPECT_TRUE(d.Reset());
    events_ = d.SetUpEventRing(0, {64});
    if (interrupter != 0) secondary_ = d.SetUpEventRing(interrupter, {16});
    commands_ = d.SetUpCommandRing(16);
    slots_ = d.ConfigureSlots(8);
    d.SetRt(Iman(0), 2);
    EXPECT_TRUE(d.Start());
    const uint8_t port = IsSuperSpeedFamily(speed) ? kUsb3Port : kUsb2Port;
    const uint32_t portsc = 0x400 + 16u * (port - 1);
    if (!IsSuperSpeedFamily(speed)) d.Write(kOp, portsc, (1u << 9) | (1u << 4));  // PP, PR
    EXPECT_TRUE(d.Within(kPatience, [&] { return (d.Op(portsc) & 2u) != 0; })) << "the port is enabled";
    const Trb enabled = Cmd({0, 0, 0, 9u << 10});
    dev_ = d.PrepareDevice(slots_, enabled[3] >> 24,
                           {.rootPort = port, .speed = static_cast<uint8_t>(PortSpeedOf(speed)),
                            .interrupter = interrupter, .maxPacket0 = static_cast<uint16_t>(IsSuperSpeedFamily(speed) ? 512 : 8)});
  }
  // Address Device with BSR 0: its completion; the events before it stay in `Passed`.
  Trb Address() { return Cmd(XhciDriver::AddressDeviceTrb(dev_, false)); }
  std::vector<Trb>& Passed(bool secondary = false) { return secondary ? secondary_.passed : events_.passed; }
  XhciDriver::EventRing& Secondary() { return secondary_; }
  XhciDriver::EventRing& Primary() { return events_; }

  // Drop flags, then the contexts of `add` (A0 with Context Entries
  // `entries`); DCIs named in `fill` get 0xFF contexts without an Add flag.
  uint32_t Configure(uint32_t drop, const std::vector<Ep>& add, uint32_t entries, const std::vector<uint32_t>& fill = {}) {
    uint32_t addFlags = 1;
    for (const Ep& e : add) {
      addFlags |= 1u << e.dci;
      ring_.push_back(d.TransferRing(16));
      const uint64_t at = ring_.back().ring.bus;
      d.WriteContext(dev_.input, e.dci + 1,
                     {e.mult << 8 | e.streams << 10 | e.interval << 16, (e.fe ? 1u : 0u) | 3u << 1 | e.type << 3 | e.burst << 8 | e.maxPacket << 16,
                      static_cast<uint32_t>(at) | 1u, static_cast<uint32_t>(at >> 32), e.esit << 16 | 1024, 0, 0, 0});
    }
    for (uint32_t dci : fill) d.WriteContext(dev_.input, dci + 1, {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u});
    d.WriteContext(dev_.input, 0, {drop, addFlags, 0, 0, 0, 0, 0, 0});
    auto slot = d.ReadContext(dev_.input, 1);
    slot[0] = (slot[0] & 0x07FFFFFFu) | entries << 27;
    d.WriteContext(dev_.input, 1, slot);
    return Code(Cmd({static_cast<uint32_t>(dev_.input.bus), static_cast<uint32_t>(dev_.input.bus >> 32), 0,
                     12u << 10 | dev_.slot << 24}));
  }
  // DC 1 with an Input Context Pointer that points nowhere.
  uint32_t Deconfigure() { return Code(Cmd({0xDEAD0000u, 0, 0, 12u << 10 | 1u << 9 | dev_.slot << 24})); }
  uint32_t Evaluate(uint32_t addFlags, uint32_t maxExitLatency, uint32_t interrupter, uint32_t maxPacket0) {
    d.WriteContext(dev_.input, 0, {0, addFlags, 0, 0, 0, 0, 0, 0});
    auto slot = d.ReadContext(dev_.input, 1);
    slot[1] = (slot[1] & ~0xFFFFu) | maxExitLatency;
    slot[2] = (slot[2] & 0x003FFFFFu) | interrupter << 22;
    d.WriteContext(dev_.input, 1, slot);
    auto ep0 = d.ReadContext(dev_.input, 2);
    ep0[1] = (ep0[1] & 0xFFFFu) | maxPacket0 << 16;
    d.WriteContext(dev_.input, 2, ep0);
    return Code(Cmd({static_cast<uint32_t>(dev_.input.bus), static_cast<uint32_t>(dev_.input.bus >> 32), 0,
                     13u << 10 | dev_.slot << 24}));
  }
  // An input Endpoint Context of 0xFF bytes (its Add flag is the command's).
  void Fill(uint32_t dci) { d.WriteContext(dev_.input, dci + 1, {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u}); }
  XhciDriver::Context Out(uint32_t dci) { return d.ReadContext(dev_.output, dci); }
  XhciDriver::Context In(uint32_t dci) { return d.ReadContext(dev_.input, dci + 1); }
  uint32_t SlotState() { return Out(0)[3] >> 27; }
  uint32_t ContextEntries() { return Out(0)[0] >> 27; }
  uint32_t EpState(uint32_t dci) { return Out(dci)[0] & 7u; }
  bool NoDmaFaults() { return d.Controller().DmaFaults().empty(); }

  XhciDriver d;

 private:
  Trb Cmd(Trb t) {
    auto e = d.Command(commands_, events_, t);
    EXPECT_TRUE(e.has_value());
    return e.value_or(Trb{});
  }

  XhciDriver::EventRing events_;
  XhciDriver::EventRing secondary_;
  XhciDriver::CommandRing commands_;
  XhciDriver::Slots slots_;
  XhciDriver::Device dev_;
  std::vector<XhciDriver::CommandRing> ring_;
};

XhciProfile WithFaults(std::function<void(XhciFaults&)> set, uint16_t version = 0x0120) {
  XhciProfile p;
  p.hciVersion = version;
  if (set) set(p.faults);
  return p;
}

// ---------------------------------------------------------------- Configure Endpoint

// One command after the bulk pair DCI 2 (OUT) and 3 (IN) was added:
// completion, Slot State, Context Entries and the EP States it leaves.
struct ConfigureCase {
  const char* name;
  std::function<uint32_t(Rig&)> command;
  uint32_t code;
  uint32_t slotState;
  uint32_t entries;
  uint32_t ep2, ep3;
};

class ConfigureEndpointTable : public XhciEndpointCommands, public ::testing::WithParamInterface<ConfigureCase> {};

TEST_P(ConfigureEndpointTable, SlotStateEntriesAndEndpoints) {
  const ConfigureCase& c = GetParam();
  Rig r(XhciProfile{}, UsbSpeed::Super);
  ASSERT_EQ(Code(r.Address()), 1u);
  ASSERT_EQ(r.Configure(0, {{2, 2}, {3, 6}}, 3), 1u);
  EXPECT_EQ(r.SlotState(), 3u) << "Configured";
  EXPECT_EQ(c.command(r), c.code);
  EXPECT_EQ(r.SlotState(), c.slotState);
  EXPECT_EQ(r.ContextEntries(), c.entries);
  EXPECT_EQ(r.EpState(2), c.ep2);
  EXPECT_EQ(r.EpState(3), c.ep3);
  EXPECT_TRUE(r.NoDmaFaults()) << "DC reads no Input Context";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigureEndpointTable,
    ::testing::Values(
        ConfigureCase{"DropOne", [](Rig& r) { return r.Configure(1u << 3, {}, 2); }, 1, 3, 2, 1, 0},
        ConfigureCase{"DropAll", [](Rig& r) { return r.Configure(3u << 2, {}, 1); }, 1, 2, 1, 0, 0},
        ConfigureCase{"DropAndAddTheSameDci", [](Rig& r) { return r.Configure(1u << 2, {{2, 3}}, 3); }, 1, 3, 3, 1, 1},
        ConfigureCase{"Deconfigure", [](Rig& r) { return r.Deconfigure(); }, 1, 2, 1, 0, 0},
        ConfigureCase{"DropEndpoint0Refused", [](Rig& r) { return r.Configure(1u << 1, {}, 1); }, 17, 3, 3, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The knobs that leave the Slot State or the output Endpoint Contexts
// behind what the command did: one command after the bulk pair was added.
struct ConfigureKnobCase {
  const char* name;
  std::function<void(XhciFaults&)> knob;
  std::function<uint32_t(Rig&)> command;
  uint32_t slotState;
  uint32_t ep2;  // EP State the output context of DCI 2 shows
};

class ConfigureEndpointKnobs : public XhciEndpointCommands, public ::testing::WithParamInterface<ConfigureKnobCase> {};

TEST_P(ConfigureEndpointKnobs, StateLeftBehind) {
  const ConfigureKnobCase& c = GetParam();
  Rig r(WithFaults(c.knob), UsbSpeed::Super);
  ASSERT_EQ(Code(r.Address()), 1u);
  ASSERT_EQ(r.Configure(0, {{2, 2}, {3, 6}}, 3), 1u);
  EXPECT_EQ(c.command(r), 1u);
  EXPECT_EQ(r.SlotState(), c.slotState);
  EXPECT_EQ(r.EpState(2), c.ep2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigureEndpointKnobs,
    ::testing::Values(
        ConfigureKnobCase{"SlotLeftAddressed", [](XhciFaults& f) { f.configureLeavesSlotAddressed = true; },
                          [](Rig& r) { return r.Configure(1u << 3, {}, 2); }, 2, 1},
        ConfigureKnobCase{"AddedStopped", [](XhciFaults& f) { f.addedEndpointsStopped = true; },
                          [](Rig& r) { return r.Configure(1u << 3, {}, 2); }, 3, 3},
        ConfigureKnobCase{"DropKeepsOutput", [](XhciFaults& f) { f.dropKeepsOutputContexts = true; },
                          [](Rig& r) { return r.Configure(3u << 2, {}, 1); }, 2, 1},
        ConfigureKnobCase{"DeconfigureKeepsOutput", [](XhciFaults& f) { f.deconfigureKeepsOutputContexts = true; },
                          [](Rig& r) { return r.Deconfigure(); }, 2, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// MaxPStreams is for bulk endpoints, up to the controller's MaxPSASize (3
// for its 16 streams): anything else is a Parameter Error that changes
// nothing.
TEST_F(XhciEndpointCommands, StreamsOnBulkEndpointsOnly) {
  Rig r(XhciProfile{}, UsbSpeed::Super);
  ASSERT_EQ(Code(r.Address()), 1u);
  EXPECT_EQ(r.Configure(0, {{.dci = 3, .type = 7, .streams = 1}}, 3), 17u) << "interrupt IN";
  EXPECT_EQ(r.Configure(0, {{.dci = 2, .type = 1, .streams = 1}}, 2), 17u) << "isochronous OUT";
  EXPECT_EQ(r.Configure(0, {{.dci = 3, .type = 6, .streams = 4}}, 3), 17u) << "above MaxPSASize";
  EXPECT_EQ(r.SlotState(), 2u);
  EXPECT_EQ(r.Configure(0, {{.dci = 3, .type = 6, .streams = 3}}, 3), 1u);
  EXPECT_EQ((r.Out(3)[0] >> 10) & 0x1F, 3u);
}

// An endpoint's direction follows its DCI: OUT types at even indexes, IN
// types at odd ones. The other parity is a Parameter Error that changes
// nothing.
TEST_F(XhciEndpointCommands, DirectionFollowsTheIndex) {
  Rig r(XhciProfile{}, UsbSpeed::Super);
  ASSERT_EQ(Code(r.Address()), 1u);
  for (const Ep& e : {Ep{.dci = 3, .type = 2}, Ep{.dci = 5, .type = 1}, Ep{.dci = 7, .type = 3}, Ep{.dci = 2, .type = 6},
                      Ep{.dci = 4, .type = 5}, Ep{.dci = 6, .type = 7}})
    EXPECT_EQ(r.Configure(0, {e}, e.dci), 17u) << "DCI " << e.dci << " EP Type " << e.type;
  EXPECT_EQ(r.SlotState(), 2u);
  EXPECT_EQ(r.EpState(3), 0u);
  EXPECT_EQ(r.Configure(0, {{.dci = 30, .type = 1}, {.dci = 31, .type = 5}}, 31), 1u);
  EXPECT_EQ(r.EpState(30), 1u);
  EXPECT_EQ(r.EpState(31), 1u);
}

// The knob writes the Interval of interrupt and isochronous endpoints back
// one higher; a bulk endpoint keeps its own.
TEST_F(XhciEndpointCommands, IntervalRewrittenForPeriodicEndpoints) {
  Rig r(WithFaults([](XhciFaults& f) { f.periodicIntervalRewritten = true; }), UsbSpeed::Super);
  ASSERT_EQ(Code(r.Address()), 1u);
  ASSERT_EQ(r.Configure(0, {{.dci = 2, .type = 3, .interval = 3}, {.dci = 3, .type = 5}, {.dci = 4, .type = 2, .interval = 3}},
                        4),
            1u);
  EXPECT_EQ((r.Out(2)[0] >> 16) & 0xFF, 4u) << "interrupt OUT";
  EXPECT_EQ((r.Out(3)[0] >> 16) & 0xFF, 1u) << "isochronous IN";
  EXPECT_EQ((r.Out(4)[0] >> 16) & 0xFF, 3u) << "bulk OUT";
}

// An added context comes back field for field; one not added stays zero,
// unless the knob copies it.
TEST_F(XhciEndpointCommands, AddedContextsCopiedOthersIgnored) {
  for (const bool copies : {false, true}) {
    SCOPED_TRACE(copies);
    Rig r(WithFaults([&](XhciFaults& f) { f.configureCopiesUnaddedContexts = copies; }), UsbSpeed::Super);
    ASSERT_EQ(Code(r.Address()), 1u);
    ASSERT_EQ(r.Configure(0, {{2, 1, 1024, 3, 1, 8192}}, 5, {4, 5}), 1u);
    const auto in = r.In(2), out = r.Out(2);
    EXPECT_EQ(out[0] & ~7u, in[0]) << "Mult, MaxPStreams, LSA, Interval";
    EXPECT_EQ(out[1], in[1]) << "CErr, EP Type, HID, Max Burst Size, Max Packet Size";
    EXPECT_EQ(out[2], in[2]) << "TR Dequeue Pointer with DCS";
    EXPECT_EQ(out[3], in[3]);
    EXPECT_EQ(out[4], in[4]) << "Average TRB Length, Max ESIT Payload Lo";
    EXPECT_EQ(r.Out(4)[1] != 0, copies);
    EXPECT_EQ(r.Out(5)[0] != 0, copies);
  }
}

// FE (dword 1 bit 0) is copied below 1.0 and written 0 from 1.0 on; the
// knobs break each half.
struct FeCase {
  const char* name;
  uint16_t version;
  bool inputFe;
  std::function<void(XhciFaults&)> knob;
  uint32_t outputFe;
};

class FeBit : public XhciEndpointCommands, public ::testing::WithParamInterface<FeCase> {};

TEST_P(FeBit, WrittenByVersion) {
  const FeCase& c = GetParam();
  Rig r(WithFaults(c.knob, c.version), UsbSpeed::Super);
  ASSERT_EQ(Code(r.Address()), 1u);
  ASSERT_EQ(r.Configure(0, {{.dci = 2, .type = 2, .fe = c.inputFe}}, 2), 1u);
  EXPECT_EQ(r.Out(2)[1] & 1u, c.outputFe);
}

INSTANTIATE_TEST_SUITE_P(Cases, FeBit,
                         ::testing::Values(FeCase{"Copied096", 0x0096, true, {}, 1},
                                           FeCase{"Cleared096", 0x0096, false, {}, 0},
                                           FeCase{"Zero100", 0x0100, true, {}, 0},
                                           FeCase{"Zero110", 0x0110, false, {}, 0},
                                           FeCase{"KnobDropped096", 0x0096, true,
                                                  [](XhciFaults& f) { f.feDroppedOn096 = true; }, 0},
                                           FeCase{"KnobSet100", 0x0100, false,
                                                  [](XhciFaults& f) { f.feSetFromVersion1 = true; }, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- bandwidth

// Periodic endpoints against the root port's budget per bus interval at
// each speed: the first fits, the second does not (Bandwidth Error, no
// change); a drop frees the first's share.
struct BandwidthCase {
  const char* name;
  UsbSpeed speed;
  Ep first;   // fits alone
  Ep second;  // does not fit beside the first
};

class PeriodicBandwidth : public XhciEndpointCommands, public ::testing::WithParamInterface<BandwidthCase> {};

TEST_P(PeriodicBandwidth, AdmitRefuseAndFreeByDrop) {
  const BandwidthCase& c = GetParam();
  Rig r(XhciProfile{}, c.speed);
  ASSERT_EQ(Code(r.Address()), 1u);
  ASSERT_EQ(r.Configure(0, {c.first}, c.first.dci), 1u);
  const auto before = r.Out(c.second.dci);
  EXPECT_EQ(r.Configure(0, {c.second}, c.second.dci), 8u) << "Bandwidth Error";
  EXPECT_EQ(r.Out(c.second.dci), before) << "a refused command writes nothing";
  EXPECT_EQ(r.EpState(c.first.dci), 1u);
  EXPECT_EQ(r.Configure(1u << c.first.dci, {c.second}, c.second.dci), 1u) << "the drop frees the first's share";
  EXPECT_EQ(r.EpState(c.second.dci), 1u);
  EXPECT_EQ(r.EpState(c.first.dci), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, PeriodicBandwidth,
    ::testing::Values(
        // 90 % of 62,500 bytes: 3 x 16 x 1024 = 49,152 fits, a second does not.
        BandwidthCase{"SuperSpeed", UsbSpeed::Super, {2, 1, 1024, 15, 2}, {3, 5, 1024, 15, 2}},
        // The Max ESIT Payload counts when larger than the packets.
        BandwidthCase{"SuperSpeedByEsitPayload", UsbSpeed::Super, {2, 3, 1024, 0, 0, 50000}, {5, 7, 1024, 7, 0}},
        // 80 % of 7,500: 3 x 1024 twice does not fit in 6,000.
        BandwidthCase{"HighSpeed", UsbSpeed::High, {2, 1, 1024, 2, 0}, {3, 5, 1024, 2, 0}},
        // 90 % of 1,500: 1,023 and 512 do not fit in 1,350.
        BandwidthCase{"FullSpeed", UsbSpeed::Full, {2, 1, 1023}, {3, 7, 512}}),
    [](const auto& info) { return std::string(info.param.name); });

// Bulk endpoints reserve nothing; the knobs: no budget at all, and a
// refused command that still writes its contexts.
TEST_F(XhciEndpointCommands, BulkFreeUnlimitedAndRefusedWrites) {
  {
    Rig r(XhciProfile{}, UsbSpeed::Super);
    ASSERT_EQ(Code(r.Address()), 1u);
    std::vector<Ep> bulk;
    for (uint32_t dci = 2; dci < 32; ++dci) bulk.push_back({dci, dci % 2 ? 6u : 2u, 1024, 15});
    EXPECT_EQ(r.Configure(0, bulk, 31), 1u);
  }
  {
    Rig r(WithFaults([](XhciFaults& f) { f.bandwidthUnlimited = true; }), UsbSpeed::Super);
    ASSERT_EQ(Code(r.Address()), 1u);
    EXPECT_EQ(r.Configure(0, {{2, 1, 1024, 15, 2}, {3, 5, 1024, 15, 2}}, 3), 1u);
  }
  {
    Rig r(WithFaults([](XhciFaults& f) { f.refusedConfigureWritesOutput = true; }), UsbSpeed::Super);
    ASSERT_EQ(Code(r.Address()), 1u);
    EXPECT_EQ(r.Configure(0, {{2, 1, 1024, 15, 2}, {3, 5, 1024, 15, 2}}, 3), 8u);
    EXPECT_EQ(r.Out(3)[1], r.In(3)[1]) << "written although refused";
    EXPECT_EQ(r.SlotState(), 2u) << "the slot itself stays Addressed";
  }
}

// The profile's SuperSpeed budget: 4,608 bytes admit Mult 0 with Max Burst
// 3 (4,096) and not Max Burst 4 (5,120).
TEST_F(XhciEndpointCommands, SuperSpeedBudgetOfTheProfile) {
  XhciProfile p;
  p.superSpeedIntervalBudget = 4608;
  Rig r(p, UsbSpeed::Super);
  ASSERT_EQ(Code(r.Address()), 1u);
  EXPECT_EQ(r.Configure(0, {{2, 1, 1024, 4, 0}}, 2), 8u);
  EXPECT_EQ(r.Configure(0, {{2, 1, 1024, 3, 0}}, 2), 1u);
}

// The profile's limit of one isochronous endpoint: 4,096 bytes admit Max
// Burst 3 and refuse Max Burst 4 with Resource Error, an endpoint the
// budget refuses still with Bandwidth Error; interrupt endpoints are not
// held to it.
TEST_F(XhciEndpointCommands, IsochEndpointLimitOfTheProfile) {
  XhciProfile p;
  p.isochEndpointBytes = 4096;
  Rig r(p, UsbSpeed::Super);
  ASSERT_EQ(Code(r.Address()), 1u);
  EXPECT_EQ(r.Configure(0, {{2, 1, 1024, 4, 0}}, 2), 7u);
  EXPECT_EQ(r.SlotState(), 2u) << "refused: nothing changes";
  EXPECT_EQ(r.Configure(0, {{2, 1, 1024, 15, 2}, {3, 5, 1024, 15, 2}}, 3), 8u);
  EXPECT_EQ(r.Configure(0, {{2, 1, 1024, 3, 0}}, 2), 1u);
  EXPECT_EQ(r.Configure(0, {{3, 7, 1024, 7, 0}}, 3), 1u);
}

// ---------------------------------------------------------------- Evaluate Context

struct EvaluateCase {
  const char* name;
  uint32_t addFlags;
  std::function<void(XhciFaults&)> knob;
  bool slotTaken;  // Max Exit Latency and Interrupter Target
  bool ep0Taken;   // Max Packet Size
  uint32_t slotState;
  uint32_t code = 1;
  bool othersCopied = false;  // the 0xFF context of DCI 4, not added
  uint32_t ep0State = 1;      // Running
  bool targetTaken = true;    // with the Max Exit Latency, when A0 is set
};

class EvaluateContextTable : public XhciEndpointCommands, public ::testing::WithParamInterface<EvaluateCase> {};

TEST_P(EvaluateContextTable, TakesWhatTheFlagsName) {
  const EvaluateCase& c = GetParam();
  Rig r(WithFaults(c.knob), UsbSpeed::High);
  ASSERT_EQ(Code(r.Address()), 1u);
  r.Fill(4);
  EXPECT_EQ(r.Evaluate(c.addFlags, 10, 1, 64), c.code);
  EXPECT_EQ(r.Out(4)[1] != 0, c.othersCopied);
  const auto slot = r.Out(0);
  EXPECT_EQ(slot[1] & 0xFFFF, c.slotTaken ? 10u : 0u) << "Max Exit Latency";
  EXPECT_EQ(slot[2] >> 22, c.slotTaken && c.targetTaken ? 1u : 0u) << "Interrupter Target";
  EXPECT_EQ(r.Out(1)[1] >> 16, c.ep0Taken ? 64u : 8u) << "Max Packet Size";
  EXPECT_EQ(slot[3] >> 27, c.slotState);
  EXPECT_EQ(r.EpState(1), c.ep0State) << "EP0's state";
}

INSTANTIATE_TEST_SUITE_P(
    Flags, EvaluateContextTable,
    ::testing::Values(EvaluateCase{"A0", 1, {}, true, false, 2}, EvaluateCase{"A1", 2, {}, false, true, 2},
                      EvaluateCase{"Both", 3, {}, true, true, 2},
                      EvaluateCase{"KnobSlotState", 3, [](XhciFaults& f) { f.evaluateChangesSlotState = true; }, true,
                                   true, 1},
                      EvaluateCase{"KnobEp0Kept", 3, [](XhciFaults& f) { f.evaluateKeepsEp0MaxPacket = true; }, true,
                                   false, 2},
                      EvaluateCase{"KnobExitLatencyRefused", 3,
                                   [](XhciFaults& f) { f.evaluateRefusesExitLatency = true; }, false, false, 2, 29},
                      EvaluateCase{"KnobOthersCopied", 3,
                                   [](XhciFaults& f) { f.evaluateCopiesUnaddedContexts = true; }, true, true, 2, 1,
                                   true},
                      EvaluateCase{"KnobEp0Stopped", 3, [](XhciFaults& f) { f.evaluateStopsEp0 = true; }, true, true,
                                   2, 1, false, 3},
                      EvaluateCase{"KnobTargetKept", 3, [](XhciFaults& f) { f.evaluateKeepsInterrupterTarget = true; },
                                   true, true, 2, 1, false, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An Interrupter Target past MaxIntrs is a Parameter Error that takes
// nothing; the last interrupter is taken.
TEST_F(XhciEndpointCommands, EvaluateRefusesAnInterrupterItLacks) {
  XhciProfile profile;
  profile.maxIntrs = 2;
  Rig r(profile, UsbSpeed::High);
  ASSERT_EQ(Code(r.Address()), 1u);
  EXPECT_EQ(r.Evaluate(1, 10, 2, 64), 17u);
  EXPECT_EQ(r.Out(0)[1] & 0xFFFF, 0u) << "Max Exit Latency";
  EXPECT_EQ(r.Out(0)[2] >> 22, 0u) << "Interrupter Target";
  EXPECT_EQ(r.Evaluate(1, 10, 1, 64), 1u);
  EXPECT_EQ(r.Out(0)[2] >> 22, 1u) << "Interrupter Target";
}

// ---------------------------------------------------------------- Device Notification Events

// The Device Notification Events an Address Device brings, per device
// speed, DNCTRL value and knob: their count, directions (dword 1 bit 7) in
// order, and the slot.
struct NotificationCase {
  const char* name;
  UsbSpeed speed;
  uint32_t dnctrl;
  std::function<void(XhciFaults&)> knob;
  std::vector<uint32_t> directions;
};

class SublinkSpeedEvents : public XhciEndpointCommands, public ::testing::WithParamInterface<NotificationCase> {};

TEST_P(SublinkSpeedEvents, DeliveredWhileDnctrlAllows) {
  const NotificationCase& c = GetParam();
  Rig r(WithFaults(c.knob), c.speed);
  r.d.Write(kOp, 0x14, c.dnctrl);
  ASSERT_EQ(Code(r.Address()), 1u);
  std::vector<uint32_t> directions;
  for (const Trb& e : r.Passed()) {
    if (TrbType(e) != 38) continue;
    EXPECT_EQ((e[0] >> 4) & 0xF, 5u) << "Sublink Speed";
    EXPECT_EQ(e[3] >> 24, 1u) << "the slot";
    EXPECT_EQ(Code(e), 1u);
    directions.push_back((e[1] >> 7) & 1u);
  }
  EXPECT_EQ(directions, c.directions);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SublinkSpeedEvents,
    ::testing::Values(NotificationCase{"PlusWithN5", UsbSpeed::SuperPlus, 1u << 5, {}, {0, 1}},
                      NotificationCase{"PlusWithOtherBits", UsbSpeed::SuperPlus, 0xFFDF, {}, {}},
                      NotificationCase{"Gen1", UsbSpeed::Super, 1u << 5, {}, {}},
                      NotificationCase{"KnobGen1", UsbSpeed::Super, 1u << 5,
                                       [](XhciFaults& f) { f.gen1SublinkNotification = true; }, {0}},
                      NotificationCase{"KnobReversed", UsbSpeed::SuperPlus, 1u << 5,
                                       [](XhciFaults& f) { f.sublinkNotificationsReversed = true; }, {1, 0}},
                      NotificationCase{"KnobOne", UsbSpeed::SuperPlus, 1u << 5,
                                       [](XhciFaults& f) { f.oneSublinkNotification = true; }, {0}}),
    [](const auto& info) { return std::string(info.param.name); });

// A faulty controller names no slot in the events; the device's words pass
// unchanged.
TEST_F(XhciEndpointCommands, TheSlotIdKnobLeavesTheSlotOut) {
  Rig r(WithFaults([](XhciFaults& f) { f.sublinkNotificationSlotIdZero = true; }), UsbSpeed::SuperPlus);
  r.d.Write(kOp, 0x14, 1u << 5);
  ASSERT_EQ(Code(r.Address()), 1u);
  size_t events = 0;
  for (const Trb& e : r.Passed()) {
    if (TrbType(e) != 38) continue;
    ++events;
    EXPECT_EQ(e[3] >> 24, 0u) << "no slot";
    EXPECT_EQ((e[1] >> 16), 10u) << "LSM as the device sent it";
  }
  EXPECT_EQ(events, 2u);
}

// A controller may post the notifications after the Address Device
// completion: none before it, both right after, receive first.
TEST_F(XhciEndpointCommands, NotificationsAfterTheCompletion) {
  XhciProfile profile;
  profile.notificationsAfterCompletion = true;
  Rig r(profile, UsbSpeed::SuperPlus);
  r.d.Write(kOp, 0x14, 1u << 5);
  ASSERT_EQ(Code(r.Address()), 1u);
  for (const Trb& e : r.Passed()) EXPECT_NE(TrbType(e), 38u);
  for (const uint32_t direction : {0u, 1u}) {
    const auto e = r.d.NextEvent(r.Primary());
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(TrbType(*e), 38u);
    EXPECT_EQ(((*e)[1] >> 7) & 1u, direction);
  }
}

// The events go to the ring of the Slot Context's Interrupter Target.
TEST_F(XhciEndpointCommands, NotificationsOnTheInterrupterTarget) {
  Rig r(XhciProfile{}, UsbSpeed::SuperPlus, 2);
  r.d.Write(kOp, 0x14, 1u << 5);
  ASSERT_EQ(Code(r.Address()), 1u);
  for (const Trb& e : r.Passed()) EXPECT_NE(TrbType(e), 38u) << "none on interrupter 0";
  auto first = r.d.NextEventOf(r.Secondary(), 38, 100);
  auto second = r.d.NextEventOf(r.Secondary(), 38, 100);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(((*first)[1] >> 16), 10u) << "LSM";
  EXPECT_EQ(((*second)[1] >> 7) & 1u, 1u) << "transmit";
}

}  // namespace
}  // namespace rigsim::testing::endpoint_commands
