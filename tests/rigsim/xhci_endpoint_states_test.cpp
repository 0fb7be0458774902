// The register model's endpoint state machine through the driver channel:
// Stop Endpoint, the doorbell that restarts a stopped endpoint, the halt
// after a transaction without handshake, Reset Endpoint, Set TR Dequeue
// Pointer and Reset Device. Each rule is a table row that holds on the good
// profile and fails under each of its knobs.
#include "xhci_driver.h"

#include <functional>
#include <string>
#include <vector>

namespace rigsim::testing::endpoint_states {
namespace {

const Bytes kHs = {0x12, 0x01, 0x00, 0x02, 0, 0, 0, 0x40, 0x5C, 0x7A, 0x02, 0x00, 0, 0x01, 0, 0, 0, 0x01};
const Bytes kConfig = {0x09, 0x02, 0x09, 0x00, 0x00, 0x01, 0x00, 0x80, 0x32};
constexpr uint8_t kPort = 1;  // a USB 2 root port of the driver's controller
constexpr uint32_t kBulkDci = 2;

BenchSpec OneDevice(const XhciProfile& profile) {
  BenchSpec spec = XhciDriver::Spec(profile, 1);
  spec.controllers[0].config.maxSlots = 8;
  DeviceSpec d;
  d.name = "dut";
  d.speed = UsbSpeed::High;
  d.descriptors.device = kHs;
  d.descriptors.configurations = {kConfig};
  spec.devices.push_back(d);
  spec.controllers[0].attached[kPort - 1] = "dut";
  return spec;
}

uint64_t PointerOf(const XhciDriver::Context& c) { return (uint64_t{c[3]} << 32 | c[2]) & ~0xFull; }

// A running controller with a high-speed device addressed and configured
// with a bulk OUT endpoint (DCI 2, CErr 3) on a ring of its own.
struct Rig {
  explicit Rig(const XhciProfile& profile) : d(OneDevice(profile)) {
    kx::platform::SetVirtualTimeForTesting(true);
    EXPECT_TRUE(d.Reset());
    events = d.SetUpEventRing(0, {64});
    commands = d.SetUpCommandRing(16);
    slots = d.ConfigureSlots(8);
    d.SetRt(Iman(0), 2);
    EXPECT_TRUE(d.Start());
    const uint32_t portsc = 0x400 + 16u * (kPort - 1);
    d.Write(kOp, portsc, (1u << 9) | (1u << 4));  // PP, PR
    EXPECT_TRUE(d.Within(kPatience, [&] { return (d.Op(portsc) & 2u) != 0; })) << "the port is enabled";
    dev = d.PrepareDevice(slots, Cmd({0, 0, 0, 9u << 10})[3] >> 24, {.rootPort = kPort, .speed = 3, .maxPacket0 = 64});
    EXPECT_EQ(Code(Cmd(XhciDriver::AddressDeviceTrb(dev, false))), 1u);
    bulk = d.TransferRing(16);
    d.WriteContext(dev.input, 0, {0, 1u | 1u << kBulkDci, 0, 0, 0, 0, 0, 0});
    auto slot = d.ReadContext(dev.input, 1);
    slot[0] = (slot[0] & 0x07FFFFFFu) | kBulkDci << 27;
    d.WriteContext(dev.input, 1, slot);
    d.WriteContext(dev.input, kBulkDci + 1,
                   {0, 3u << 1 | 2u << 3 | 512u << 16, static_cast<uint32_t>(bulk.ring.bus) | 1u,
                    static_cast<uint32_t>(bulk.ring.bus >> 32), 512, 0, 0, 0});
    EXPECT_EQ(Code(Cmd({static_cast<uint32_t>(dev.input.bus), static_cast<uint32_t>(dev.input.bus >> 32), 0,
                        12u << 10 | dev.slot << 24})),
              1u);
  }
  ~Rig() { kx::platform::SetVirtualTimeForTesting(false); }

  Trb Cmd(Trb t) { return d.Command(commands, events, t).value_or(Trb{}); }
  // An endpoint command (Reset Endpoint 14, Stop Endpoint 15) on DCI `dci`.
  uint32_t EndpointCommand(uint32_t type, uint32_t dci, uint32_t extra = 0) {
    return Code(Cmd({0, 0, 0, type << 10 | dci << 16 | dev.slot << 24 | extra}));
  }
  uint32_t Stop(uint32_t dci = kBulkDci) { return EndpointCommand(15, dci); }
  uint32_t SetDequeue(uint64_t pointer, bool dcs, uint32_t dci = kBulkDci) {
    return Code(Cmd({static_cast<uint32_t>(pointer) | (dcs ? 1u : 0u), static_cast<uint32_t>(pointer >> 32), 0,
                     16u << 10 | dci << 16 | dev.slot << 24}));
  }
  uint32_t ResetDevice() { return Code(Cmd({0, 0, 0, 17u << 10 | dev.slot << 24})); }
  // A TRB on the bulk ring, then the doorbell; the Transfer Event, if any.
  std::optional<Trb> Run(Trb trb) {
    d.Place(bulk, trb);
    return Ring();
  }
  std::optional<Trb> Ring() {
    d.RingEndpoint(dev.slot, kBulkDci);
    return d.NextEventOf(events, 32, 100);
  }
  // An 8-byte Normal TRB with Immediate Data and IOC.
  static Trb Immediate() { return {0x01234567u, 0x89ABCDEFu, 8, 1u << 10 | 1u << 6 | 1u << 5}; }
  static Trb NoOp(bool ioc) { return {0, 0, 0, 8u << 10 | (ioc ? 1u << 5 : 0u)}; }
  uint64_t TrbAt(uint32_t index) const { return bulk.ring.bus + 16ull * index; }
  XhciDriver::Context Out(uint32_t dci) { return d.ReadContext(dev.output, dci); }
  uint32_t EpState(uint32_t dci = kBulkDci) { return Out(dci)[0] & 7u; }
  uint32_t SlotState() { return Out(0)[3] >> 27; }
  // The device unplugged: its transactions get no handshake.
  void Unplug() { EXPECT_TRUE(d.Controller().Detach(kPort)); }

  XhciDriver d;
  XhciDriver::EventRing events;
  XhciDriver::CommandRing commands;
  XhciDriver::Slots slots;
  XhciDriver::Device dev;
  XhciDriver::CommandRing bulk;
};

using Row = ProfileRuleRow<Rig>;
class EndpointStateRules : public ::testing::TestWithParam<Row> {};

TEST_P(EndpointStateRules, HoldsUntilItsFaults) { ExpectRuleHoldsUntilItsFaults(GetParam()); }

// A halt: the device unplugged, two TRBs placed, the first fails.
bool HaltsOnTheFirstTrb(Rig& r) {
  r.Unplug();
  r.d.Place(r.bulk, Rig::Immediate());
  const auto event = r.Run(Rig::Immediate());
  return event && (*event)[2] >> 24 == 4 && r.EpState() == 2 && PointerOf(r.Out(kBulkDci)) == r.TrbAt(0) &&
         Pointer(*event) == r.TrbAt(0);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, EndpointStateRules,
    ::testing::Values(
        // Stop on Running: Success, Stopped, the slot Configured, and an
        // endpoint that never ran shows the pointer and DCS it was given.
        Row{"StopRunning",
            [](Rig& r) {
              const auto out = r.Out(kBulkDci);
              return r.Stop() == 1 && r.EpState() == 3 && r.SlotState() == 3 &&
                     r.Out(kBulkDci)[2] == (static_cast<uint32_t>(r.bulk.ring.bus) | 1u) && out[2] == r.Out(kBulkDci)[2];
            },
            {Knob(&XhciFaults::stopLeavesRunning)}},
        // Stop on any other state: Context State Error, the state kept.
        Row{"StopStoppedRefused", [](Rig& r) { return r.Stop() == 1 && r.Stop() == 19 && r.EpState() == 3; },
            {Knob(&XhciFaults::stopStoppedSucceeds)}},
        // A doorbell restarts a stopped endpoint, even for a TRB without an event.
        Row{"DoorbellRestarts",
            [](Rig& r) { return r.Stop() == 1 && !r.Run(Rig::NoOp(false)) && r.EpState() == 1; },
            {Knob(&XhciFaults::doorbellKeepsStopped)}},
        Row{"HaltOnTheFailingTrb", HaltsOnTheFirstTrb,
            {Knob(&XhciFaults::transactionErrorAsStall), Knob(&XhciFaults::haltAdvancesDequeue),
             Knob(&XhciFaults::haltNotWritten)}},
        // A halted endpoint ignores its doorbell.
        Row{"HaltedDoorbellIgnored", [](Rig& r) { return HaltsOnTheFirstTrb(r) && !r.Ring() && r.EpState() == 2; },
            {Knob(&XhciFaults::haltedDoorbellRuns)}},
        // Reset Endpoint: Halted to Stopped, the slot kept, nothing else refused.
        Row{"ResetEndpoint",
            [](Rig& r) {
              const uint32_t early = r.EndpointCommand(14, kBulkDci);
              return early == 19 && HaltsOnTheFirstTrb(r) && r.EndpointCommand(14, kBulkDci) == 1 &&
                     r.EpState() == 3 && r.SlotState() == 3;
            },
            {Knob(&XhciFaults::resetEndpointOutputStale)}},
        // Set TR Dequeue Pointer copies pointer and DCS and keeps the states.
        Row{"SetDequeueCopies",
            [](Rig& r) {
              return r.SetDequeue(r.TrbAt(4), true) == 19 && r.Stop() == 1 && r.SetDequeue(r.TrbAt(4), true) == 1 &&
                     r.Out(kBulkDci)[2] == (static_cast<uint32_t>(r.TrbAt(4)) | 1u) && r.EpState() == 3 &&
                     r.SlotState() == 3;
            },
            {Knob(&XhciFaults::setDequeueKeepsPointer), Knob(&XhciFaults::setDequeueDropsDcs),
             Knob(&XhciFaults::setDequeueRestartsDataEndpoint)}},
        // ... and the ring goes on at the new TRB.
        Row{"RestartAtTheNewPointer",
            [](Rig& r) {
              if (r.Stop() != 1) return false;
              r.d.WriteTrb(r.bulk.ring, 4, {0, 0, 0, 8u << 10 | 1u << 5 | 1u});
              if (r.SetDequeue(r.TrbAt(4), true) != 1) return false;
              const auto event = r.Ring();
              return event && Pointer(*event) == r.TrbAt(4) && (*event)[2] >> 24 == 1;
            },
            {Knob(&XhciFaults::restartIgnoresNewDequeue)}},
        // Reset Device: Default, address 0, Context Entries 1, DCI 2 disabled.
        Row{"ResetDevice",
            [](Rig& r) {
              const auto slot = (r.ResetDevice(), r.Out(0));
              const uint32_t ep0 = r.EpState(1);
              return slot[3] >> 27 == 1 && (slot[3] & 0xFF) == 0 && slot[0] >> 27 == 1 && r.EpState() == 0 &&
                     (ep0 == 1 || ep0 == 3) && !r.Ring();
            },
            {Knob(&XhciFaults::resetDeviceKeepsAddress), Knob(&XhciFaults::resetDeviceKeepsEndpoints),
             Knob(&XhciFaults::resetDeviceKeepsContextEntries), Knob(&XhciFaults::resetDeviceDisablesEp0)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Reset Device's default endpoint by HCIVERSION: from 1.1 on Interval (and
// the other periodic fields) cleared, Max Packet Size, EP Type, CErr, the
// pointer and Average TRB Length kept; before 1.1 the context as it was.
struct Ep0Case {
  const char* name;
  uint16_t version;
  bool knob;
  uint32_t interval;  // what the output context shows
};

class ResetDeviceEp0 : public ::testing::TestWithParam<Ep0Case> {};

TEST_P(ResetDeviceEp0, FieldsByVersion) {
  const Ep0Case& c = GetParam();
  XhciProfile profile;
  profile.hciVersion = c.version;
  profile.faults.resetDeviceSetsEp0Interval = c.knob;
  Rig r(profile);
  const auto before = r.Out(1);
  ASSERT_EQ(r.ResetDevice(), 1u);
  const auto after = r.Out(1);
  EXPECT_EQ(after[1], before[1]) << "Max Packet Size, EP Type, CErr";
  EXPECT_EQ(after[2], before[2]);
  EXPECT_EQ(after[3], before[3]);
  EXPECT_EQ(after[4] & 0xFFFFu, before[4] & 0xFFFFu) << "Average TRB Length";
  EXPECT_EQ((after[0] >> 16) & 0xFF, c.interval);
}

INSTANTIATE_TEST_SUITE_P(Versions, ResetDeviceEp0,
                         ::testing::Values(Ep0Case{"V100", 0x0100, false, 0}, Ep0Case{"V110", 0x0110, false, 0},
                                           Ep0Case{"V110Knob", 0x0110, true, 1}, Ep0Case{"V100Knob", 0x0100, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rigsim::testing::endpoint_states
