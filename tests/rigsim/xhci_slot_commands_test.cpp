// The register model's slot commands as the slot command tests of the host
// controller module see them, through the driver channel only: what Disable
// Slot and a refused Address Device leave in the output Device Context, the
// Address Device copy rule field by field, the bus's address pool across
// slots and port resets, the lowest free Slot ID, a command of an undefined
// type, the connection a starting controller reports after its detect time,
// and the knob of each rule.
#include "xhci_driver.h"

#include <functional>
#include <string>

namespace rigsim::testing::slot_commands {
namespace {

class XhciSlotCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("xhci slot commands test");
  }
  void TearDown() override {
    self_ = {};
    kx::platform::SetVirtualTimeForTesting(false);
  }

 private:
  kx::platform::ThreadRegistration self_;
};

// A high-speed device (bMaxPacketSize0 64) with a configuration without interfaces.
const Bytes kHsDevice = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x5C,
                         0x7A, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
const Bytes kPlainConfig = {0x09, 0x02, 0x09, 0x00, 0x00, 0x01, 0x00, 0x80, 0x32};

constexpr uint32_t kPp = 1u << 9;
constexpr uint32_t kPortscW1c = 0x7Fu << 17;

// A controller of `maxSlots` slots with the device on root port 1 (none
// with `withDevice` false), the knobs `faults` set and an address pool of
// `pool`.
BenchSpec SlotBench(std::function<void(XhciFaults&)> faults = {}, uint8_t maxSlots = 8, uint8_t pool = 127,
                    bool withDevice = true) {
  XhciProfile profile;
  profile.addressPool = pool;
  if (faults) faults(profile.faults);
  BenchSpec spec = XhciDriver::Spec(profile, 1);
  spec.controllers[0].config.maxSlots = maxSlots;
  if (withDevice) {
    DeviceSpec d;
    d.name = "dut";
    d.speed = UsbSpeed::High;
    d.descriptors.device = kHsDevice;
    d.descriptors.configurations = {kPlainConfig};
    spec.devices.push_back(d);
    spec.controllers[0].attached[0] = "dut";
  }
  return spec;
}

Trb SlotCommand(uint32_t type, uint32_t slot) { return {0, 0, 0, type << 10 | slot << 24}; }

struct Rig {
  XhciDriver d;
  XhciDriver::Ready ready;
  XhciDriver::Slots slots;

  Rig(const BenchSpec& spec, uint32_t maxSlotsEn) : d(spec) {
    EXPECT_TRUE(d.Reset());
    ready.events = d.SetUpEventRing(0, {64});
    ready.commands = d.SetUpCommandRing(32);
    slots = d.ConfigureSlots(maxSlotsEn);
    d.SetRt(Imod(0), 0);
    d.SetRt(Iman(0), 2);
    EXPECT_TRUE(d.Start());
  }
  Trb Cmd(Trb t) {
    auto e = d.Command(ready.commands, ready.events, t);
    EXPECT_TRUE(e.has_value());
    return e.value_or(Trb{});
  }
  uint32_t Code(Trb t) { return testing::Code(Cmd(t)); }
  // The Slot ID of a successful Enable Slot, 0 otherwise.
  uint32_t EnableSlot() {
    const Trb e = Cmd({0, 0, 0, 9u << 10});
    return testing::Code(e) == 1 ? e[3] >> 24 : 0;
  }
  bool ResetPort(uint8_t port) {
    const uint32_t at = 0x400 + 16u * (port - 1);
    d.Write(kOp, at, kPp | (1u << 4));
    const bool done = d.Within(kPatience, [&] { return (d.Op(at) & (1u << 21)) != 0; });
    d.Write(kOp, at, kPp | kPortscW1c);
    return done;
  }
  XhciDriver::Device NewDevice() { return d.PrepareDevice(slots, EnableSlot(), {}); }
  XhciDriver::Context Out(const XhciDriver::Device& dev, uint32_t dci) { return d.ReadContext(dev.output, dci); }
  uint32_t SlotState(const XhciDriver::Device& dev) { return Out(dev, 0)[3] >> 27; }
  uint32_t Address(const XhciDriver::Device& dev) { return Out(dev, 0)[3] & 0xFF; }
  uint32_t EpState(const XhciDriver::Device& dev, uint32_t dci) { return Out(dev, dci)[0] & 7u; }
  bool NoDmaFaults() { return d.Controller().DmaFaults().empty(); }
};

// ---------------------------------------------------------------- Disable Slot

struct DisableCase {
  const char* name;
  int addressed;  // -1: enabled only, 1: BSR 1 (Default), 0: BSR 0 (Addressed)
  bool ep0Left;   // knob: the default endpoint is written back Running
  uint32_t ep0State;
};

class DisableSlotOutput : public XhciSlotCommands, public ::testing::WithParamInterface<DisableCase> {};

TEST_P(DisableSlotOutput, SlotAndEndpointsReadDisabled) {
  const DisableCase& c = GetParam();
  Rig r(SlotBench([&](XhciFaults& f) { f.disableSlotLeavesEp0Running = c.ep0Left; }), 4);
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device dev = r.NewDevice();
  if (c.addressed >= 0) { ASSERT_EQ(r.Code(XhciDriver::AddressDeviceTrb(dev, c.addressed == 1)), 1u); }
  const Trb done = r.Cmd(SlotCommand(10, dev.slot));
  EXPECT_EQ(Code(done), 1u);
  EXPECT_EQ(done[3] >> 24, dev.slot) << "the completion names the slot";
  EXPECT_EQ(r.SlotState(dev), 0u) << "Disabled";
  EXPECT_EQ(r.EpState(dev, 1), c.ep0State);
  EXPECT_EQ(r.Code(SlotCommand(10, dev.slot)), 11u) << "Slot Not Enabled the second time";
  EXPECT_EQ(r.Code(XhciDriver::AddressDeviceTrb(dev, false)), 11u) << "Address Device on the disabled slot";
  EXPECT_TRUE(r.NoDmaFaults());
}

INSTANTIATE_TEST_SUITE_P(Cases, DisableSlotOutput,
                         ::testing::Values(DisableCase{"Enabled", -1, false, 0}, DisableCase{"Default", 1, false, 0},
                                           DisableCase{"Addressed", 0, false, 0},
                                           DisableCase{"Ep0LeftRunning", 0, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A slot whose DCBAA entry is empty gives no place to write: nothing is
// written and no DMA fault is logged.
TEST_F(XhciSlotCommands, DisableSlotWithoutAnOutputContextWritesNothing) {
  Rig r(SlotBench(), 4);
  const uint32_t slot = r.EnableSlot();
  ASSERT_NE(slot, 0u);
  EXPECT_EQ(r.Code(SlotCommand(10, slot)), 1u);
  EXPECT_TRUE(r.NoDmaFaults());
}

// ---------------------------------------------------------------- refused Address Device

struct RefusedCase {
  const char* name;
  bool bsr;
  bool knob;  // a second BSR 1 is taken
  uint32_t code;
};

class RefusedAddressDevice : public XhciSlotCommands, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedAddressDevice, OnAnAddressedSlotLeavesTheOutputAlone) {
  const RefusedCase& c = GetParam();
  Rig r(SlotBench([&](XhciFaults& f) { f.addressBsr1OnAddressed = c.knob; }), 4);
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device dev = r.NewDevice();
  ASSERT_EQ(r.Code(XhciDriver::AddressDeviceTrb(dev, true)), 1u);
  r.d.SyncEp0Dequeue(dev);
  ASSERT_EQ(r.Code(XhciDriver::AddressDeviceTrb(dev, false)), 1u);
  const XhciDriver::Context slotBefore = r.Out(dev, 0), ep0Before = r.Out(dev, 1);
  EXPECT_EQ(r.Code(XhciDriver::AddressDeviceTrb(dev, c.bsr)), c.code);
  if (c.code == 19) {
    EXPECT_EQ(r.Out(dev, 0), slotBefore);
    EXPECT_EQ(r.Out(dev, 1), ep0Before);
  } else {
    EXPECT_EQ(r.SlotState(dev), 1u) << "taken back to Default";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedAddressDevice,
                         ::testing::Values(RefusedCase{"Bsr1", true, false, 19}, RefusedCase{"Bsr0", false, false, 19},
                                           RefusedCase{"Bsr1Taken", true, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The two faults of a refused or a refusing command on an Addressed slot.
TEST_F(XhciSlotCommands, KnobsOfTheAddressedSlot) {
  Rig r(SlotBench([](XhciFaults& f) {
          f.refusedAddressClearsAddress = true;
          f.disableAddressedSlotRefused = true;
        }),
        4);
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device dev = r.NewDevice();
  ASSERT_EQ(r.Code(XhciDriver::AddressDeviceTrb(dev, false)), 1u);
  ASSERT_EQ(r.Address(dev), 1u);
  EXPECT_EQ(r.Code(XhciDriver::AddressDeviceTrb(dev, true)), 19u);
  EXPECT_EQ(r.Address(dev), 0u) << "the refused command cleared the address";
  EXPECT_EQ(r.SlotState(dev), 2u);
  EXPECT_EQ(r.Code(SlotCommand(10, dev.slot)), 19u) << "Disable Slot refused on the Addressed slot";
  const uint32_t other = r.EnableSlot();
  EXPECT_EQ(r.Code(SlotCommand(10, other)), 1u) << "an Enabled slot is given back";
}

// Fault: the slot just disabled is disabled again with Success, once.
TEST_F(XhciSlotCommands, RepeatedDisableKnob) {
  Rig r(SlotBench([](XhciFaults& f) { f.repeatDisableSucceeds = true; }, 8, 127, false), 2);
  ASSERT_EQ(r.EnableSlot(), 1u);
  ASSERT_EQ(r.EnableSlot(), 2u);
  EXPECT_EQ(r.Code(SlotCommand(10, 1)), 1u);
  EXPECT_EQ(r.Code(SlotCommand(10, 1)), 1u) << "right after: taken";
  EXPECT_EQ(r.Code(SlotCommand(10, 2)), 1u);
  EXPECT_EQ(r.Code(SlotCommand(10, 1)), 11u) << "another slot between: refused";
}

// ---------------------------------------------------------------- the copy rule

// Input contexts with every field set: the Slot Context (Route String,
// Speed 3, MTT, Hub 0, Context Entries 1, Max Exit Latency, root port 1,
// Number of Ports, TT fields, TTT, Interrupter Target 5) and Endpoint 0
// (Mult, MaxPStreams, LSA, Interval, CErr 3, EP Type 4, HID, Max Burst,
// Max Packet Size 64, Average TRB Length, Max ESIT Payload Lo).
constexpr uint32_t kInputSlot[3] = {0x0A300000u, 0x07010123u, 0x01430000u};
constexpr uint32_t kInputEp0[5] = {0x00AB8300u, 0x00400026u | 1u << 7 | 0x0200u, 0, 0, 0x12340008u};

struct CopyCase {
  const char* name;
  std::function<void(XhciFaults&)> knob;
  bool slotCopied;     // words 0-2 of the Slot Context as given
  bool othersIgnored;  // DCI 2 to 31 stay zero
  uint32_t ep0State = 1;
  bool dcsKept = true;
  uint32_t address = 0;  // what the output Slot Context names
};

class AddressDeviceCopy : public XhciSlotCommands, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(AddressDeviceCopy, Bsr1CopiesSlotAndEndpoint0Only) {
  const CopyCase& c = GetParam();
  Rig r(SlotBench(c.knob), 4);
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device dev = r.NewDevice();
  XhciDriver::Context slot{kInputSlot[0], kInputSlot[1], kInputSlot[2], 0, 0, 0, 0, 0};
  r.d.WriteContext(dev.input, 1, slot);
  XhciDriver::Context ep0 = r.d.ReadContext(dev.input, 2);
  ep0[0] = kInputEp0[0];
  ep0[1] = kInputEp0[1];
  ep0[4] = kInputEp0[4];
  r.d.WriteContext(dev.input, 2, ep0);
  for (uint32_t dci = 2; dci < 32; ++dci) r.d.WriteContext(dev.input, dci + 1, XhciDriver::Context{~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u});
  ASSERT_EQ(r.Code(XhciDriver::AddressDeviceTrb(dev, true)), 1u);
  const XhciDriver::Context outSlot = r.Out(dev, 0), outEp0 = r.Out(dev, 1);
  for (uint32_t w = 0; w < 3; ++w) EXPECT_EQ(outSlot[w] == slot[w], c.slotCopied || w != 2) << "slot word " << w;
  EXPECT_EQ(outSlot[3], 1u << 27 | c.address) << "Default, the address";
  EXPECT_EQ(outEp0[0], (ep0[0] & ~7u) | c.ep0State) << "the state, the rest copied";
  for (uint32_t w = 1; w < 5; ++w)
    EXPECT_EQ(outEp0[w], w == 2 && !c.dcsKept ? ep0[w] & ~1u : ep0[w]) << "endpoint 0 word " << w << " (TR Dequeue and DCS too)";
  const XhciDriver::Context zero{};
  for (uint32_t dci = 2; dci < 32; ++dci)
    EXPECT_EQ(r.Out(dev, dci) == zero, c.othersIgnored) << "DCI " << dci;
  EXPECT_TRUE(r.NoDmaFaults());
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, AddressDeviceCopy,
    ::testing::Values(CopyCase{"Good", {}, true, true},
                      CopyCase{"InterrupterTargetChanged", [](XhciFaults& f) { f.addressChangesInterrupterTarget = true; },
                               false, true},
                      CopyCase{"AllContextsCopied", [](XhciFaults& f) { f.addressCopiesAllContexts = true; }, true, false},
                      CopyCase{"Ep0DcsDropped", [](XhciFaults& f) { f.addressDropsEp0Dcs = true; }, true, true, 1, false},
                      CopyCase{"Ep0NotRunning", [](XhciFaults& f) { f.addressEp0NotRunning = true; }, true, true, 3, true},
                      CopyCase{"DefaultWithAddress", [](XhciFaults& f) { f.defaultSlotWithAddress = true; }, true, true, 1,
                               true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- addresses

struct AddressCase {
  const char* name;
  bool reused;
  uint8_t pool;
  std::vector<uint32_t> codes;      // BSR 0 in slots 1, 2, 3, a port reset before each after the first
  std::vector<uint32_t> addresses;  // of the successful ones
};

class AddressPool : public XhciSlotCommands, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(AddressPool, OneDeviceInSlotAfterSlot) {
  const AddressCase& c = GetParam();
  Rig r(SlotBench([&](XhciFaults& f) { f.addressReused = c.reused; }, 8, c.pool), 3);
  std::vector<uint32_t> codes, addresses;
  XhciDriver::Device first;
  for (int n = 0; n < 3; ++n) {
    ASSERT_TRUE(r.ResetPort(1));
    EXPECT_EQ(r.d.Controller().PluggedDevice(1)->Address(), 0u) << "a port reset takes the device back to address 0";
    XhciDriver::Device dev = r.NewDevice();
    if (n == 0) first = dev;
    codes.push_back(r.Code(XhciDriver::AddressDeviceTrb(dev, false)));
    if (codes.back() == 1) {
      addresses.push_back(r.Address(dev));
      EXPECT_EQ(r.d.Controller().PluggedDevice(1)->Address(), r.Address(dev)) << "SET_ADDRESS reached the device";
    }
  }
  EXPECT_EQ(codes, c.codes);
  EXPECT_EQ(addresses, c.addresses);
  EXPECT_EQ(r.SlotState(first), 2u) << "the first slot stays Addressed";
  EXPECT_TRUE(r.NoDmaFaults());
}

INSTANTIATE_TEST_SUITE_P(Cases, AddressPool,
                         ::testing::Values(AddressCase{"Unique", false, 127, {1, 1, 1}, {1, 2, 3}},
                                           AddressCase{"PoolOfTwo", false, 2, {1, 1, 7}, {1, 2}},
                                           AddressCase{"Reused", true, 127, {1, 1, 1}, {1, 1, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A slot given back frees its address for the next one.
TEST_F(XhciSlotCommands, ADisabledSlotGivesItsAddressBack) {
  Rig r(SlotBench({}, 8, 1), 3);
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device dev = r.NewDevice();
  ASSERT_EQ(r.Code(XhciDriver::AddressDeviceTrb(dev, false)), 1u);
  ASSERT_EQ(r.Code(SlotCommand(10, dev.slot)), 1u);
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device next = r.NewDevice();
  EXPECT_EQ(r.Code(XhciDriver::AddressDeviceTrb(next, false)), 1u);
  EXPECT_EQ(r.Address(next), 1u);
}

// ---------------------------------------------------------------- Enable Slot

struct EnableCase {
  const char* name;
  std::function<void(XhciFaults&)> knob;
  uint8_t maxSlots;
  uint32_t maxSlotsEn;
  std::vector<uint32_t> ids;  // Slot IDs of the successful Enable Slots
  uint32_t noSlotsId;         // the Slot ID No Slots Available names
};

class EnableSlotIds : public XhciSlotCommands, public ::testing::WithParamInterface<EnableCase> {};

TEST_P(EnableSlotIds, LowestFreeIdThenNoSlots) {
  const EnableCase& c = GetParam();
  Rig r(SlotBench(c.knob, c.maxSlots, 127, false), c.maxSlotsEn);
  std::vector<uint32_t> ids;
  for (;;) {
    const Trb e = r.Cmd({0, 0, 0, 9u << 10});
    if (Code(e) != 1) {
      EXPECT_EQ(Code(e), 9u);
      EXPECT_EQ(e[3] >> 24, c.noSlotsId);
      break;
    }
    ids.push_back(e[3] >> 24);
    ASSERT_LE(ids.size(), 8u);
  }
  EXPECT_EQ(ids, c.ids);
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, EnableSlotIds,
    ::testing::Values(EnableCase{"Good", {}, 4, 3, {1, 2, 3}, 0}, EnableCase{"AllSlots", {}, 4, 4, {1, 2, 3, 4}, 0},
                      EnableCase{"NoSlotsAtAll", {}, 0, 0, {}, 0},
                      EnableCase{"PastMaxSlotsEn", [](XhciFaults& f) { f.slotIdPastMaxSlotsEn = true; }, 4, 3, {2, 3, 4}, 0},
                      EnableCase{"PastMaxSlotsEnWithoutRoom", [](XhciFaults& f) { f.slotIdPastMaxSlotsEn = true; }, 4, 4,
                                 {1, 2, 3, 4}, 0},
                      EnableCase{"Repeated", [](XhciFaults& f) { f.slotIdRepeated = true; }, 4, 3, {1, 1, 2}, 0},
                      EnableCase{"MaxSlotsEnIgnored", [](XhciFaults& f) { f.ignoresMaxSlotsEn = true; }, 4, 2, {1, 2, 3, 4}, 0},
                      EnableCase{"NoSlotsNamesASlot", [](XhciFaults& f) { f.noSlotsWithSlotId = true; }, 4, 3, {1, 2, 3}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- knobs of single rows

struct RowCase {
  const char* name;
  std::function<void(XhciFaults&)> knob;
  Trb command;
  uint32_t code;
};

class SingleRows : public XhciSlotCommands, public ::testing::WithParamInterface<RowCase> {};

TEST_P(SingleRows, CompletionCode) {
  const RowCase& c = GetParam();
  Rig r(SlotBench(c.knob), 4);
  EXPECT_EQ(r.Code(c.command), c.code);
  EXPECT_TRUE(r.NoDmaFaults());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SingleRows,
    ::testing::Values(RowCase{"UndefinedType", {}, {0, 0, 0, 40u << 10}, 5},
                      RowCase{"UndefinedTypeTaken", [](XhciFaults& f) { f.unknownCommandSucceeds = true; },
                              {0, 0, 0, 40u << 10}, 1},
                      RowCase{"AddressDisabledSlot", {}, {0, 0, 0, 11u << 10 | 3u << 24}, 11},
                      RowCase{"AddressDisabledSlotTaken", [](XhciFaults& f) { f.addressDisabledSlot = true; },
                              {0, 0, 0, 11u << 10 | 3u << 24}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the detect time

// After a reset, a starting controller reports the device's connection only
// once the port's detect time is up: a command placed at once completes
// first. Ports without a device report nothing.
TEST_F(XhciSlotCommands, ACommandRightAfterRunCompletesBeforeThePortEvent) {
  BenchSpec spec = SlotBench();
  spec.controllers[0].config.ports[0].detectMs = 5;
  XhciDriver d(spec);
  XhciDriver::Ready ready = d.SetUpAndStart({16}, 16);
  d.Place(ready.commands, {0, 0, 0, 23u << 10});
  d.Write(kDb, 0, 0);
  const uint64_t started = kx::platform::MonotonicMs();
  auto first = d.NextEvent(ready.events);
  ASSERT_TRUE(first);
  EXPECT_EQ(TrbType(*first), 33u) << "the No Op's completion";
  auto second = d.NextEvent(ready.events);
  ASSERT_TRUE(second);
  EXPECT_EQ(TrbType(*second), 34u);
  EXPECT_EQ((*second)[0] >> 24, 1u) << "port 1";
  EXPECT_GE(kx::platform::MonotonicMs() - started, 4u) << "after the detect time";
  EXPECT_FALSE(d.NextEvent(ready.events, 50)) << "the ports without a device stay quiet";
}

}  // namespace
}  // namespace rigsim::testing::slot_commands
