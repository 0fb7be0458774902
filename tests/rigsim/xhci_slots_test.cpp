// The xHCI register model's device slots through the driver channel only:
// the command x slot state table, control transfers over TRBs with Event
// Data, short packets and stalls, interrupter routing, Port Status Change
// Events, a device below a high-speed hub, the DMA-fault rule for contexts,
// rings and buffers, the knobs that each flip one row, and the compliance
// device's response modes on Normal TRBs.
#include "xhci_driver.h"

#include <kxtest/bench_operator.h>
#include <kxtest/trace_questions.h>
#include <rigsim/compliance_device.h>
#include <rigsim/hub_model.h>

#include <algorithm>
#include <functional>
#include <string>

namespace rigsim::testing::slots {
namespace {

// Every case runs on virtual time (see xhci_model_test.cpp).
class XhciSlots : public ::testing::Test {
 protected:
  // Virtual time goes on before the thread registers, and TearDown undoes the two steps in the
  // opposite order, so the registration lives entirely inside the virtual-time span of one test.
  void SetUp() override {
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("xhci slots test");
  }
  void TearDown() override {
    // Assigning an empty registration ends the one SetUp took. It has to happen here, because the
    // fixture's member would otherwise be destroyed only after TearDown has already switched
    // virtual time off.
    self_ = {};
    kx::platform::SetVirtualTimeForTesting(false);
  }

 private:
  kx::platform::ThreadRegistration self_;
};

// A high-speed device: its device descriptor (bMaxPacketSize0 64) and one
// configuration without interfaces.
const Bytes kHsDevice = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x5C,
                         0x7A, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
// A full-speed device (bMaxPacketSize0 8).
const Bytes kFsDevice = {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x08, 0x5C,
                         0x7A, 0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
// wTotalLength is 9, the length of the configuration descriptor itself, and bNumInterfaces is 0,
// so a read of the whole configuration ends after these nine bytes and the device has no endpoint
// but the default one.
const Bytes kPlainConfig = {0x09, 0x02, 0x09, 0x00, 0x00, 0x01, 0x00, 0x80, 0x32};
// A high-speed hub (one transaction translator) and its status change endpoint.
const Bytes kHsHub = {0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0x5C,
                      0x7A, 0x10, 0x48, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
// wTotalLength 0x19 is 25, the sum 9 + 9 + 7 of the three descriptors; it must change with them.
// Endpoint address 0x81 is IN 1, which is DCI 3 (2 x 1 + 1), the endpoint that the hub tests add
// with flag 1u << 3.
const Bytes kHubConfig = {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x00,  // configuration 1
                          0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,  // hub interface
                          0x07, 0x05, 0x81, 0x03, 0x01, 0x00, 0x0C};             // interrupt IN 1

// Builds a spec with exactly one configuration. The name is the key that ties the device to a
// port: the same string has to be entered in a controller's `attached` list or in a hub's
// `downstream` list, as the bench functions below do.
DeviceSpec Device(const char* name, UsbSpeed speed, const Bytes& device, const Bytes& config,
                  std::vector<FaultRule> faults = {}) {
  DeviceSpec d;
  d.name = name;
  d.speed = speed;
  d.descriptors.device = device;
  d.descriptors.configurations = {config};
  d.faults = std::move(faults);
  return d;
}

// The controller of xhci_driver.h with a high-speed device on root port 1.
BenchSpec DeviceBench(const XhciProfile& profile, std::vector<FaultRule> faults = {}) {
  BenchSpec spec = XhciDriver::Spec(profile, 1);
  spec.devices.push_back(Device("dut", UsbSpeed::High, kHsDevice, kPlainConfig, std::move(faults)));
  // `attached` counts from 0 while ports count from 1, so entry 0 is root port 1, the port the
  // tests reset with ResetPort(1).
  spec.controllers[0].attached[0] = "dut";
  return spec;
}

// A high-speed hub on root port 1 with a full-speed device on its port 2.
BenchSpec HubBench() {
  BenchSpec spec = XhciDriver::Spec(XhciProfile{}, 1);
  DeviceSpec hub = Device("hub", UsbSpeed::High, kHsHub, kHubConfig);
  hub.model = DeviceSpec::Model::Hub;
  // Here the index is the hub's own port number, unlike `attached`, where entry 0 means port 1.
  // The hub requests further down carry the same 2 in wIndex, and the Route String of the device
  // is 2 as well.
  hub.hub.downstream[2] = "fs";
  spec.devices.push_back(hub);
  spec.devices.push_back(Device("fs", UsbSpeed::Full, kFsDevice, kPlainConfig));
  spec.controllers[0].attached[0] = "hub";
  return spec;
}

// The seven change bits of PORTSC, 17 to 23, each cleared by writing a 1: 0x7F << 17 is
// 0x00FE0000. Bit 21, the reset change that ResetPort waits for, is one of them.
constexpr uint32_t kPortscW1c = 0x7Fu << 17;
// Port power is an ordinary read/write bit in PORTSC, so a write that only means to clear change
// bits still has to carry it. Written as 0 it would ask for the port to be powered off, and the
// attached device would be lost.
constexpr uint32_t kPp = 1u << 9;
// The port register sets start at 0x400 of the operational registers, 16 bytes apart. Port 1 is at
// 0x400 and port 2 at 0x410. Ports count from 1: a 0 would give 0x3F0, which lies in front of the
// first set.
uint32_t PortscAt(uint8_t port) { return 0x400 + 16u * (port - 1); }

// A running controller with interrupter 0's ring, a command ring and the
// DCBAA (with its scratchpads).
struct Rig {
  XhciDriver d;
  XhciDriver::Ready ready;
  XhciDriver::Slots slots;

  // `primaryInterrupts`: IMAN.IE of interrupter 0.
  explicit Rig(const BenchSpec& spec, uint32_t maxSlots = 8, bool primaryInterrupts = true) : d(spec) {
    // Reset comes first, since it returns the registers to their defaults and would wipe ring and
    // DCBAA pointers written earlier. Start comes last, so that the controller finds its event
    // ring, command ring and slot table in place. The checks are EXPECT because a constructor
    // cannot use the fatal ASSERT form.
    EXPECT_TRUE(d.Reset());
    ready.events = d.SetUpEventRing(0, {64});
    ready.commands = d.SetUpCommandRing(32);
    slots = d.ConfigureSlots(maxSlots);
    // A moderation interval of 0 lets an interrupt follow its event without delay. In IMAN the
    // value 2 is the enable bit alone; the pending bit (bit 0), which is cleared by writing 1, is
    // left as it is.
    d.SetRt(Imod(0), 0);
    d.SetRt(Iman(0), primaryInterrupts ? 2 : 0);
    EXPECT_TRUE(d.Start());
  }

  std::optional<Trb> Cmd(Trb t) { return d.Command(ready.commands, ready.events, t); }
  // Returns 0 when no completion arrived. xHCI never uses completion code 0 for a real result, so
  // a test comparing with 1 or 11 fails plainly instead of misreading silence. The qualified
  // testing::Code is needed because this member hides the free function of the same name.
  uint32_t Code(Trb t) {
    auto e = Cmd(t);
    return e ? testing::Code(*e) : 0;
  }
  // The Slot ID is the top byte of the completion's last dword: 0x02008401 names slot 2. The
  // result is 0 when the command failed or did not complete, and that cannot be confused with a
  // slot, since device slots are numbered from 1.
  uint32_t EnableSlot() {
    auto e = Cmd({0, 0, 0, 9u << 10});
    return e && testing::Code(*e) == 1 ? (*e)[3] >> 24 : 0;
  }
  // PR on a USB 2 root port, then its change bits cleared.
  bool ResetPort(uint8_t port) {
    // Bit 4 starts the port reset. The wait that follows looks at the reset change bit (21) and
    // not at bit 4, because the change bit stays set until software clears it and so cannot be
    // missed between two polls.
    d.Write(kOp, PortscAt(port), kPp | (1u << 4));
    const bool done = d.Within(kPatience, [&] { return (d.Op(PortscAt(port)) & (1u << 21)) != 0; });
    // Clears the change bits in one write. If bit 21 stayed set, the next ResetPort on this port
    // would see it at once and return before its own reset had finished.
    d.Write(kOp, PortscAt(port), kPp | kPortscW1c);
    // A finished reset is not enough: bit 1, Port Enabled, must be set too. On an empty port the
    // function therefore reports false even if the reset itself ran through.
    return done && (d.Op(PortscAt(port)) & 2u) != 0;
  }
  // Enable Slot, the contexts, and Address Device with `bsr`.
  XhciDriver::Device Addressed(bool bsr, const XhciDriver::SlotFields& f = {}) {
    // With `bsr` true the slot ends in Default and the device still answers at address 0; with
    // false SET_ADDRESS goes out and the slot ends Addressed. The check below is nonfatal because
    // a function that returns a value cannot use ASSERT.
    XhciDriver::Device dev = d.PrepareDevice(slots, EnableSlot(), f);
    EXPECT_EQ(Code(XhciDriver::AddressDeviceTrb(dev, bsr)), 1u);
    return dev;
  }
  // Reads the state from the output Device Context, which the controller writes: bits 27 to 31 of
  // the Slot Context's last dword. 0 is Disabled or Enabled, 1 Default, 2 Addressed, 3 Configured.
  uint32_t SlotState(const XhciDriver::Device& dev) { return d.ReadContext(dev.output, 0)[3] >> 27; }
  // In the output Device Context the index is the DCI itself. The input context has the Input
  // Control Context in front, so the same endpoint is one index higher there: DCI 3 is read here
  // at 3 and written in the tests at 4. States are 0 Disabled, 1 Running, 2 Halted, 3 Stopped.
  uint32_t EpState(const XhciDriver::Device& dev, uint32_t dci) { return d.ReadContext(dev.output, dci)[0] & 7u; }
};

// The eight SETUP bytes of GET_DESCRIPTOR, 16-bit fields low byte first. The descriptor type is
// the high byte of wValue and the descriptor index is 0. GetDescriptor(1, 18) gives 80 06 00 01 00
// 00 12 00.
std::array<uint8_t, 8> GetDescriptor(uint8_t type, uint16_t length) {
  return {0x80, 6, 0, type, 0, 0, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
}
// A Setup Stage for GET_DESCRIPTOR(device) and its IN Data Stage into
// `buffer` (Data Stage control bits beyond type and DIR: `flags`).
void PlaceDescriptorRead(XhciDriver& d, XhciDriver::Device& dev, const DmaBuffer& buffer, uint32_t flags) {
  const auto setup = GetDescriptor(1, 18);
  uint32_t words[2];
  // The SETUP packet travels inside the TRB (Immediate Data, bit 6), so its bytes are copied into
  // the two parameter dwords as they lie in memory. On a little-endian host 80 06 00 01 becomes
  // 0x01000680.
  std::memcpy(words, setup.data(), 8);
  d.Place(dev.ep0, {words[0], words[1], 8, 2u << 10 | 1u << 6});
  // No Status Stage follows, so the control transfer stays open after this TRB. That suits the
  // callers: one leaves the Data Stage chained so that a stop finds it in progress, the other
  // frees the buffer before the doorbell.
  d.Place(dev.ep0, {static_cast<uint32_t>(buffer.bus), static_cast<uint32_t>(buffer.bus >> 32), 18,
                    3u << 10 | 1u << 16 | flags});
}
// Interrupter Target is bits 22 to 31 of the third dword, type 8 is the transfer ring's No Op and
// bit 5 is IOC. NoOpTransfer(2, true) gives 0x00800000 and 0x2020. Nothing goes to the device, so
// such a TRB exercises rings and events alone.
Trb NoOpTransfer(uint32_t target, bool ioc) { return {0, 0, target << 22, 8u << 10 | (ioc ? 1u << 5 : 0u)}; }
// `dci` stays 0 for commands that address the slot as a whole; endpoint commands put it in bits 16
// to 20. SlotCommand(15, 1, 3), Stop Endpoint for DCI 3 of slot 1, gives 0x01033C00.
Trb SlotCommand(uint32_t type, uint32_t slot, uint32_t dci = 0) { return {0, 0, 0, type << 10 | dci << 16 | slot << 24}; }

// ---------------------------------------------------------------- commands x slot states

enum class State : uint8_t { NoSlot, Enabled, Default, Addressed, Configured };
// The strings end up in the generated test names, so they have to be made of letters and digits.
const char* Name(State s) {
  switch (s) {
    case State::NoSlot: return "NoSlot";
    case State::Enabled: return "Enabled";
    case State::Default: return "Default";
    case State::Addressed: return "Addressed";
    case State::Configured: return "Configured";
  }
  // Reached only for a value outside the enumeration, since each enumerator returns in the switch.
  return "?";
}

// Bulk IN endpoint 1 (DCI 3) with a ring of its own, and the slot context
// naming it; Configure Endpoint adds it.
Trb ConfigureAddTrb(Rig& r, XhciDriver::Device& dev) {
  // Writes the contexts right away but only returns the command, without placing it. The test of
  // an endpoint type that is not valid depends on this gap to change the endpoint context before
  // the controller reads it.
  auto ring = r.d.TransferRing(16);
  // The first dword holds the drop flags, the second the add flags. A0 goes with A3 because the
  // Slot Context changes as well: its Context Entries field grows to cover the new endpoint.
  r.d.WriteContext(dev.input, 0, {0, 1u | 1u << 3, 0, 0, 0, 0, 0, 0});
  auto slot = r.d.ReadContext(dev.input, 1);
  // Context Entries, bits 27 to 31, must name the highest DCI in use, here 3. The mask keeps
  // route, speed and the other fields below bit 27 as the slot was prepared.
  slot[0] = (slot[0] & 0x07FFFFFFu) | 3u << 27;
  r.d.WriteContext(dev.input, 1, slot);
  // Index 4 is DCI 3 behind the Input Control Context. The second dword packs error count 3, EP
  // Type 6 (bulk IN) and a packet size of 512 into 0x02000036. Bit 0 of the dequeue pointer is the
  // cycle state 1 with which a fresh ring starts; a 0 there would make the placed TRBs look not
  // yet handed over.
  r.d.WriteContext(dev.input, 4,
                   {0, 3u << 1 | 6u << 3 | 512u << 16, static_cast<uint32_t>(ring.ring.bus) | 1u,
                    static_cast<uint32_t>(ring.ring.bus >> 32), 512, 0, 0, 0});
  return {static_cast<uint32_t>(dev.input.bus), static_cast<uint32_t>(dev.input.bus >> 32), 0,
          12u << 10 | dev.slot << 24};
}

struct CommandCase {
  const char* name;
  // A function and not a finished TRB, since slot number, context addresses and ring addresses
  // exist only once the Rig of the case has been set up. Some builders also write the input
  // context first.
  std::function<Trb(Rig&, XhciDriver::Device&)> trb;
  // Indexed by the numeric value of State, so the columns have to stay in the order NoSlot,
  // Enabled, Default, Addressed, Configured.
  std::array<uint32_t, 5> codes;  // by State
  // Left empty for commands whose effect on the slot state is not compared.
  std::optional<uint32_t> slotStateAfter;  // the output Slot State after a success
};

// In the code columns 1 is Success, 11 Slot Not Enabled and 19 Context State Error. The two
// Address Device rows differ in the Default column: BSR 1 is taken only from Enabled, while BSR 0
// is also taken from Default, because reading the first descriptor bytes in between is a normal
// way to bring up a device.
const CommandCase kCommands[] = {
    {"DisableSlot", [](Rig&, XhciDriver::Device& d) { return SlotCommand(10, d.slot); }, {11, 1, 1, 1, 1}, {}},
    {"AddressBsr1", [](Rig&, XhciDriver::Device& d) { return XhciDriver::AddressDeviceTrb(d, true); },
     {11, 1, 19, 19, 19}, 1},
    {"AddressBsr0", [](Rig&, XhciDriver::Device& d) { return XhciDriver::AddressDeviceTrb(d, false); },
     {11, 1, 1, 19, 19}, 2},
    {"ConfigureAdd", ConfigureAddTrb, {11, 19, 19, 1, 1}, 3},
    {"ConfigureDeconfigure",
     [](Rig&, XhciDriver::Device& d) { return Trb{0, 0, 0, 12u << 10 | 1u << 9 | d.slot << 24}; },
     {11, 19, 19, 1, 1}, 2},
    {"EvaluateEp0",
     [](Rig& r, XhciDriver::Device& d) {
       // Add flag 2 is A1 alone, so only endpoint 0 is evaluated. In the Configured case the
       // preceding Configure Endpoint left A0 and A3 in this context, and they must not go along.
       r.d.WriteContext(d.input, 0, {0, 2, 0, 0, 0, 0, 0, 0});
       return Trb{static_cast<uint32_t>(d.input.bus), static_cast<uint32_t>(d.input.bus >> 32), 0,
                  13u << 10 | d.slot << 24};
     },
     {11, 19, 1, 1, 1}, {}},
    {"ResetRunningEp0", [](Rig&, XhciDriver::Device& d) { return SlotCommand(14, d.slot, 1); }, {11, 19, 19, 19, 19}, {}},
    {"StopEp0", [](Rig&, XhciDriver::Device& d) { return SlotCommand(15, d.slot, 1); }, {11, 19, 1, 1, 1}, {}},
    {"DequeueOfRunningEp0",
     [](Rig&, XhciDriver::Device& d) {
       // The pointer is the ring's own start with a matching cycle bit, so the operand is in
       // order. What makes the command fail is the endpoint's state: endpoint 0 is Running from
       // the Default state on, and the command wants it stopped first.
       return Trb{static_cast<uint32_t>(d.ep0.ring.bus) | 1u, static_cast<uint32_t>(d.ep0.ring.bus >> 32), 0,
                  16u << 10 | 1u << 16 | d.slot << 24};
     },
     {11, 19, 19, 19, 19}, {}},
    {"ResetDevice", [](Rig&, XhciDriver::Device& d) { return SlotCommand(17, d.slot); }, {11, 19, 19, 1, 1}, 1},
    {"NegotiateBandwidth", [](Rig&, XhciDriver::Device& d) { return SlotCommand(19, d.slot); }, {11, 1, 1, 1, 1}, {}},
};

// The parameter is an index into kCommands and not the row itself, so the name generator can look
// the row's name up. Eleven commands and five states make 55 cases.
class CommandTable : public XhciSlots, public ::testing::WithParamInterface<std::tuple<size_t, State>> {};

// Each case gets a controller of its own, brings one slot into the wanted state and issues the
// command once. Code, named slot and, after a success, the new slot state are compared with the
// table.
TEST_P(CommandTable, CompletionCodeFollowsTheSlotState) {
  const CommandCase& c = kCommands[std::get<0>(GetParam())];
  const State state = std::get<1>(GetParam());
  Rig r(DeviceBench(XhciProfile{}));
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device dev;
  if (state == State::NoSlot) {
    dev = r.d.PrepareDevice(r.slots, 5, {});  // slot 5 was never enabled
  } else {
    dev = r.d.PrepareDevice(r.slots, r.EnableSlot(), {});
    // Default is reached with BSR 1 alone. Addressed and Configured skip that step and go from
    // Enabled with BSR 0; the >= below covers both and therefore relies on the order of the
    // enumerators.
    if (state == State::Default) { ASSERT_EQ(r.Code(XhciDriver::AddressDeviceTrb(dev, true)), 1u); }
    if (state >= State::Addressed) { ASSERT_EQ(r.Code(XhciDriver::AddressDeviceTrb(dev, false)), 1u); }
    if (state == State::Configured) { ASSERT_EQ(r.Code(ConfigureAddTrb(r, dev)), 1u); }
  }
  const uint32_t expected = c.codes[static_cast<size_t>(state)];
  const Trb trb = c.trb(r, dev);
  auto e = r.Cmd(trb);
  ASSERT_TRUE(e) << c.name << " in " << Name(state);
  EXPECT_EQ(testing::Code(*e), expected) << c.name << " in " << Name(state);
  EXPECT_EQ((*e)[3] >> 24, dev.slot) << "the completion names the command's slot";
  if (expected == 1 && c.slotStateAfter) { EXPECT_EQ(r.SlotState(dev), *c.slotStateAfter) << c.name; }
  // Holds for the refused commands as well: a controller that rejects a command must not have
  // followed a stale or empty context pointer on the way.
  EXPECT_TRUE(r.d.Controller().DmaFaults().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, CommandTable,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kCommands)),
                                            ::testing::Values(State::NoSlot, State::Enabled, State::Default,
                                                              State::Addressed, State::Configured)),
                         [](const auto& info) {
                           return std::string(kCommands[std::get<0>(info.param)].name) + "_" +
                                  Name(std::get<1>(info.param));
                         });

// The limit is what software enabled (2), so the third request ends in No Slots Available with
// Slot ID 0. Afterwards the test frees a slot and checks that its number is given out again.
TEST_F(XhciSlots, EnableSlotTakesTheLowestFreeIdUpToMaxSlotsEn) {
  Rig r(DeviceBench(XhciProfile{}), 2);
  EXPECT_EQ(r.EnableSlot(), 1u);
  EXPECT_EQ(r.EnableSlot(), 2u);
  auto none = r.Cmd({0, 0, 0, 9u << 10});
  ASSERT_TRUE(none);
  EXPECT_EQ(Code(*none), 9u) << "No Slots Available";
  EXPECT_EQ((*none)[3] >> 24, 0u);
  // Slot 2 stays enabled, so the only free number is 1. A controller that merely counted upwards
  // would find nothing left here or name a slot beyond the limit.
  EXPECT_EQ(r.Code(SlotCommand(10, 1)), 1u);
  EXPECT_EQ(r.EnableSlot(), 1u);
  EXPECT_EQ(r.Code(SlotCommand(10, 3)), 11u) << "beyond MaxSlotsEn: never enabled";
}

TEST_F(XhciSlots, AddressDeviceNeedsA0AndA1AndWritesTheOutputContext) {
  Rig r(DeviceBench(XhciProfile{}));
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device dev = r.d.PrepareDevice(r.slots, r.EnableSlot(), {});
  // A0 alone (1), A1 alone (2) and neither (0) each end in Parameter Error. The refusals must also
  // leave no trace: the correct command afterwards runs on the same slot, which still has to be in
  // the Enabled state.
  for (uint32_t add : {1u, 2u, 0u}) {
    r.d.WriteContext(dev.input, 0, {0, add, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(r.Code(XhciDriver::AddressDeviceTrb(dev, false)), 17u) << "add flags " << add;
  }
  r.d.WriteContext(dev.input, 0, {0, 3, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(r.Code(XhciDriver::AddressDeviceTrb(dev, false)), 1u);
  const auto slot = r.d.ReadContext(dev.output, 0);
  EXPECT_EQ(slot[3] >> 27, 2u) << "Addressed";
  // Both numbers are 1 here, being the first slot enabled and the first address handed out on a
  // new controller.
  EXPECT_EQ(slot[3] & 0xFF, dev.slot) << "the address the controller gave";
  EXPECT_EQ((slot[1] >> 16) & 0xFF, 1u) << "the root port, as the input said";
  const auto ep0 = r.d.ReadContext(dev.output, 1);
  EXPECT_EQ(ep0[0] & 7u, 1u) << "Running";
  // The pointer is put together from its two dwords. Bit 0 is the cycle state and not part of the
  // address, because rings are aligned to at least 16 bytes.
  EXPECT_EQ(uint64_t{ep0[3]} << 32 | ep0[2], dev.ep0.ring.bus | 1u) << "TR Dequeue Pointer and DCS";
  // Asks the device itself and not the context, which proves that SET_ADDRESS arrived on the bus
  // and was not merely noted in memory.
  EXPECT_EQ(r.d.Controller().PluggedDevice(1)->Address(), dev.slot);
}

// ---------------------------------------------------------------- control transfers over TRBs

// With 32- and 64-byte contexts (CSZ).
class DeviceDescriptor : public XhciSlots, public ::testing::WithParamInterface<bool> {};

TEST_P(DeviceDescriptor, OverTrbsReturnsTheDevicesBytesWithBothEventDataEvents) {
  XhciProfile profile;
  profile.csz = GetParam();
  Rig r(DeviceBench(profile));
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device dev = r.Addressed(true);  // Default state: address 0
  // Eight bytes are the classic first read: they include bMaxPacketSize0, the last of them, and
  // fit in one packet whatever the device's packet size is. The slot is still in Default, so this
  // goes to address 0.
  auto prefix = r.d.Control(dev, r.ready.events, GetDescriptor(1, 8));
  ASSERT_TRUE(prefix.data && prefix.status);
  EXPECT_EQ(prefix.bytes, Bytes(kHsDevice.begin(), kHsDevice.begin() + 8));
  // Address Device copies the input endpoint 0 context over the output one, dequeue pointer
  // included. The transfer above has moved the ring on, so the input copy has to be brought up to
  // date first; with the old pointer the controller would start again at TRBs that have already
  // run.
  r.d.SyncEp0Dequeue(dev);
  ASSERT_EQ(r.Code(XhciDriver::AddressDeviceTrb(dev, false)), 1u);
  auto full = r.d.Control(dev, r.ready.events, GetDescriptor(1, 18));
  ASSERT_TRUE(full.data && full.status);
  EXPECT_EQ(full.bytes, kHsDevice);
  const Trb data = *full.data, status = *full.status;
  // Control puts the address of the Data Stage TRB into the Event Data TRB's Parameter, which is
  // why the event carries that value although it was posted by a different TRB. Bit 2 of the last
  // dword (ED) tells the two kinds of event apart.
  EXPECT_EQ(Pointer(data), full.dataTrb) << "Event Data: its Parameter";
  EXPECT_EQ(Code(data), 1u);
  EXPECT_EQ(data[2] & 0xFFFFFF, 18u) << "Event Data: the bytes of the TD";
  EXPECT_EQ(data[3] & 4u, 4u) << "ED";
  EXPECT_EQ((data[3] >> 16) & 0x1F, 1u) << "endpoint ID";
  EXPECT_EQ(data[3] >> 24, dev.slot);
  EXPECT_EQ(Pointer(status), full.statusTrb);
  EXPECT_EQ(Code(status), 1u);
  // The length of an Event Data event counts bytes moved since the previous one. The data event
  // has already reported all 18, and a Status Stage moves none.
  EXPECT_EQ(status[2] & 0xFFFFFF, 0u);
  for (const Trb& e : r.ready.events.passed)
    EXPECT_NE(TrbType(e), 32u) << "no TRB of the transfer asked for an event of its own: " << std::hex << Pointer(e)
                               << " code " << Code(e);
  EXPECT_TRUE(r.d.Controller().DmaFaults().empty());
}

INSTANTIATE_TEST_SUITE_P(ContextSize, DeviceDescriptor, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Csz64" : "Csz32"); });

// A request the register model carries to a device is in the bench's port-action log.
TEST_F(XhciSlots, ARingControlRequestReachesThePortActionLog) {
  Rig r(DeviceBench(XhciProfile{}));
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device dev = r.Addressed(true);
  // The port reset and the slot's preparation come earlier, so the log is measured from here.
  // Exactly one entry may be added by a whole control transfer, whatever number of TRBs it took.
  const size_t before = r.d.Sim().PortActions().Size();
  ASSERT_TRUE(r.d.Control(dev, r.ready.events, GetDescriptor(1, 8)).status);
  const std::vector<PortAction> got = r.d.Sim().PortActions().Entries();
  ASSERT_EQ(got.size(), before + 1);
  EXPECT_EQ(got.back().kind, PortActionKind::Request);
  EXPECT_EQ(got.back().port, (PortAddress{0, 1, {}}));
  EXPECT_EQ(got.back().request, 6u);
  // wValue as the device sees it: descriptor type 1 in the high byte, index 0 in the low byte.
  EXPECT_EQ(got.back().value, 0x0100u);
}

// While the primary event ring is full no transfer ring runs; once software
// moves ERDP the rest follows in ring order.
TEST_F(XhciSlots, AFullPrimaryRingHoldsTheTransferRings) {
  Rig r(DeviceBench(XhciProfile{}));
  // No port reset is needed: with BSR 1 nothing is sent to the device, and the No Op TRBs placed
  // below do not leave the controller either.
  XhciDriver::Device dev = r.Addressed(true);
  // Gives interrupter 0 a ring of eight entries in place of the Rig's 64, so that ten events
  // overrun it. Seven completions fill all but the last entry and that one takes the Event Ring
  // Full Error, leaving three completions for later.
  auto events = r.d.SetUpEventRing(0, {8});
  std::vector<uint64_t> placed;
  for (int i = 0; i < 10; ++i) placed.push_back(r.d.Place(dev.ep0, NoOpTransfer(0, true)));
  r.d.RingEndpoint(dev.slot, 1);
  std::vector<uint64_t> named;
  for (int i = 0; i < 7; ++i) {
    auto e = r.d.NextEvent(events);
    ASSERT_TRUE(e && TrbType(*e) == 32) << i;
    named.push_back(Pointer(*e));
  }
  auto full = r.d.NextEvent(events);
  ASSERT_TRUE(full);
  EXPECT_EQ(TrbType(*full), 37u);
  EXPECT_EQ(Code(*full), 21u) << "Event Ring Full Error";
  EXPECT_FALSE(r.d.NextEvent(events, 20)) << "nothing more while full";
  // Reading an event does not give its entry back; ERDP moves only here. That is why the ring
  // stayed full during the 20 ms wait, although all eight events had been read by then.
  r.d.Acknowledge(events);
  for (int i = 0; i < 3; ++i) {
    auto e = r.d.NextEvent(events);
    ASSERT_TRUE(e && TrbType(*e) == 32) << i;
    named.push_back(Pointer(*e));
  }
  // Seven addresses from before the stall and three from after it must make up the placed list in
  // order, so no completion was lost or posted twice around the full ring.
  EXPECT_EQ(named, placed);
}

struct ShortCase {
  const char* name;
  uint16_t wLength;
  uint32_t dataFlags;  // on the Data Stage TRB
  bool plainEvent;     // the Data Stage TRB posts an event of its own
  // Expected in the Event Data event and, where one is posted, in the TRB's own event too: 13 is
  // Short Packet, 1 is Success.
  uint32_t edCode;
};

class ShortPackets : public XhciSlots, public ::testing::WithParamInterface<ShortCase> {};

// The device descriptor has 18 bytes, so wLength 64 ends short and 18 ends exactly. The Event Data
// event comes in each case; whether the Data Stage TRB posts one as well depends on its flags and
// on the shortness.
TEST_P(ShortPackets, EventOnlyWithIspOrIocAndTheResidue) {
  const ShortCase c = GetParam();
  Rig r(DeviceBench(XhciProfile{}));
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device dev = r.Addressed(false);
  auto t = r.d.Control(dev, r.ready.events, GetDescriptor(1, c.wLength), {}, c.dataFlags);
  ASSERT_TRUE(t.data && t.status);
  EXPECT_EQ(Code(*t.data), c.edCode);
  EXPECT_EQ((*t.data)[2] & 0xFFFFFF, 18u) << "the device sends its 18 bytes";
  EXPECT_EQ(Code(*t.status), 1u);
  std::vector<Trb> plain;
  // The Event Data event names the same TRB address, but Control has already claimed it as
  // `t.data`. What is left among the events read past is an event that the Data Stage TRB posted
  // by itself.
  for (const Trb& e : r.ready.events.passed)
    if (TrbType(e) == 32 && Pointer(e) == t.dataTrb) plain.push_back(e);
  ASSERT_EQ(plain.size(), c.plainEvent ? 1u : 0u);
  if (c.plainEvent) {
    EXPECT_EQ(Code(plain[0]), c.edCode);
    // The two events count in opposite directions: the TRB's own event reports what is left of the
    // request, 64 - 18 = 46, while the Event Data event reports the 18 bytes that moved.
    EXPECT_EQ(plain[0][2] & 0xFFFFFF, c.wLength - 18u) << "bytes not transferred";
    EXPECT_EQ(plain[0][3] & 4u, 0u) << "not an Event Data event";
  }
}

// Bit 2 is Interrupt on Short Packet and bit 5 Interrupt On Completion. The exact rows show the
// difference: ISP stays silent when all bytes arrive, IOC posts an event either way.
INSTANTIATE_TEST_SUITE_P(Table, ShortPackets,
                         ::testing::Values(ShortCase{"ShortWithoutFlags", 64, 0, false, 13},
                                           ShortCase{"ShortWithIsp", 64, 1u << 2, true, 13},
                                           ShortCase{"ShortWithIoc", 64, 1u << 5, true, 13},
                                           ShortCase{"ExactWithIsp", 18, 1u << 2, false, 1},
                                           ShortCase{"ExactWithIoc", 18, 1u << 5, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(XhciSlots, StallHaltsTheEndpointUntilResetAndNewDequeue) {
  // The rule matches only GET_DESCRIPTOR for type 0x0F. Address Device and the later read of the
  // device descriptor are unaffected, so a failure after the recovery cannot be blamed on the
  // injected STALL.
  FaultRule bos;
  bos.bmRequestType = 0x80;
  bos.bRequest = 6;
  bos.wValue = 0x0F00;
  bos.action = FaultRule::Action::Stall;
  Rig r(DeviceBench(XhciProfile{}, {bos}));
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device dev = r.Addressed(false);
  // The wait is cut to 50 ms because the Event Data and Status TRBs behind the stalled Data Stage
  // are not expected to run at all.
  auto stalled = r.d.Control(dev, r.ready.events, GetDescriptor(0x0F, 5), {}, 0, 50);
  EXPECT_FALSE(stalled.data) << "a halted endpoint runs no further TRB";
  auto plain = std::find_if(r.ready.events.passed.begin(), r.ready.events.passed.end(),
                            [&](const Trb& e) { return TrbType(e) == 32 && Pointer(e) == stalled.dataTrb; });
  ASSERT_NE(plain, r.ready.events.passed.end()) << "an error posts an event without IOC";
  EXPECT_EQ(Code(*plain), 6u) << "Stall Error";
  EXPECT_EQ((*plain)[2] & 0xFFFFFF, 5u) << "nothing transferred";
  EXPECT_EQ(r.EpState(dev, 1), 2u) << "Halted";
  // The recovery has a fixed order: Reset Endpoint takes the endpoint from Halted to Stopped, and
  // only then may the dequeue pointer be moved. Tried the other way round the pointer command ends
  // in Context State Error.
  EXPECT_EQ(r.Code(SlotCommand(16, dev.slot, 1)), 19u) << "Set TR Dequeue Pointer on a halted endpoint";
  EXPECT_EQ(r.Code(SlotCommand(14, dev.slot, 1)), 1u);
  EXPECT_EQ(r.EpState(dev, 1), 3u) << "Stopped";
  // Past the stalled TD: to where the driver will place next.
  const uint64_t next = dev.ep0.ring.bus + 16ull * dev.ep0.index;
  // The rest of the stalled transfer still sits in the ring, and a doorbell without this command
  // would run it. The low bit has to be the driver's current cycle state: with the wrong one the
  // next TRB would look as if it had not been handed over, and the ring would appear empty.
  EXPECT_EQ(r.Code({static_cast<uint32_t>(next) | (dev.ep0.cycle ? 1u : 0u), static_cast<uint32_t>(next >> 32), 0,
                    16u << 10 | 1u << 16 | dev.slot << 24}),
            1u);
  auto again = r.d.Control(dev, r.ready.events, GetDescriptor(1, 18));
  ASSERT_TRUE(again.data && again.status);
  EXPECT_EQ(again.bytes, kHsDevice);
  EXPECT_EQ(r.EpState(dev, 1), 1u) << "the doorbell of a Stopped endpoint runs it again";
}

TEST_F(XhciSlots, ADeviceThatIsNotThereGivesTransactionErrors) {
  Rig r(DeviceBench(XhciProfile{}));
  ASSERT_TRUE(r.ResetPort(1));
  // Speed 1 is full speed, while the device on the port runs at high speed. The slot then talks to
  // a device that does not exist in that form, and the failed command leaves the real device
  // unaddressed.
  XhciDriver::Device wrongSpeed = r.d.PrepareDevice(r.slots, r.EnableSlot(), {.speed = 1});
  EXPECT_EQ(r.Code(XhciDriver::AddressDeviceTrb(wrongSpeed, false)), 4u) << "a full-speed slot for a high-speed device";
  // This one succeeds and moves the device away from address 0. The slot enabled next therefore
  // sends its SET_ADDRESS to an address at which nobody listens.
  XhciDriver::Device addressed = r.Addressed(false);
  XhciDriver::Device fresh = r.d.PrepareDevice(r.slots, r.EnableSlot(), {});
  EXPECT_EQ(r.Code(XhciDriver::AddressDeviceTrb(fresh, false)), 4u) << "nobody answers at address 0";
  // The slot is not told: it remains Addressed with its endpoint Running. The loss shows only when
  // the next transfer gets no answer, and that halts the endpoint.
  r.d.Sim().Controller(0).Detach(1);
  auto t = r.d.Control(addressed, r.ready.events, GetDescriptor(1, 18), {}, 0, 50);
  auto plain = std::find_if(r.ready.events.passed.begin(), r.ready.events.passed.end(),
                            [&](const Trb& e) { return TrbType(e) == 32 && Pointer(e) == t.dataTrb; });
  ASSERT_NE(plain, r.ready.events.passed.end());
  EXPECT_EQ(Code(*plain), 4u) << "USB Transaction Error";
  EXPECT_EQ(r.EpState(addressed, 1), 2u) << "Halted";
}

// ---------------------------------------------------------------- Normal TRBs on bulk endpoints

// A loopback device: bulk OUT 1 and bulk IN 1, 512 bytes each.
const Bytes kEchoConfig = {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // configuration 1
                           0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00,  // interface 0, two endpoints
                           0x07, 0x05, 0x01, 0x02, 0x00, 0x02, 0x00,              // bulk OUT 1
                           0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00};             // bulk IN 1

TEST_F(XhciSlots, NormalTrbsMoveBulkDataBothWays) {
  BenchSpec spec = XhciDriver::Spec(XhciProfile{}, 1);
  DeviceSpec echo = Device("echo", UsbSpeed::High, kHsDevice, kEchoConfig);
  echo.model = DeviceSpec::Model::Echo;
  spec.devices.push_back(echo);
  spec.controllers[0].attached[0] = "echo";
  Rig r(spec);
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device dev = r.Addressed(false);
  // SET_CONFIGURATION(1) tells the device about its endpoints; Configure Endpoint below tells the
  // controller. Bulk traffic needs both sides.
  auto config = r.d.Control(dev, r.ready.events, {0x00, 9, 1, 0, 0, 0, 0, 0});
  ASSERT_TRUE(config.status && Code(*config.status) == 1u);
  auto out = r.d.TransferRing(16), in = r.d.TransferRing(16);
  // Flags 2 and 3 are the DCIs of OUT 1 (2 x 1) and IN 1 (2 x 1 + 1); flag 0 takes the Slot
  // Context along for its new Context Entries.
  r.d.WriteContext(dev.input, 0, {0, 1u | 1u << 2 | 1u << 3, 0, 0, 0, 0, 0, 0});
  auto slot = r.d.ReadContext(dev.input, 1);
  slot[0] = (slot[0] & 0x07FFFFFFu) | 3u << 27;
  r.d.WriteContext(dev.input, 1, slot);
  // Each tuple is DCI, EP Type (2 bulk OUT, 6 bulk IN) and ring. The rings go in by pointer
  // because the driver's ring objects keep the position for the TRBs placed later, so a copy would
  // not do.
  for (const auto& [dci, type, ring] : {std::tuple{2u, 2u, &out}, std::tuple{3u, 6u, &in}})
    r.d.WriteContext(dev.input, dci + 1,
                     {0, 3u << 1 | type << 3 | 512u << 16, static_cast<uint32_t>(ring->ring.bus) | 1u,
                      static_cast<uint32_t>(ring->ring.bus >> 32), 512, 0, 0, 0});
  ASSERT_EQ(r.Code({static_cast<uint32_t>(dev.input.bus), static_cast<uint32_t>(dev.input.bus >> 32), 0,
                    12u << 10 | dev.slot << 24}),
            1u);
  const auto named = [](uint64_t at) { return [at](const Trb& e) { return Pointer(e) == at; }; };

  std::array<uint8_t, 8> sent = {1, 2, 3, 4, 5, 6, 7, 8};
  DmaBuffer outBuffer = r.d.Allocate(8, 1);
  ASSERT_TRUE(r.d.Channel().WriteBuffer(outBuffer.handle, 0, 8, sent.data()));
  const uint64_t outTrb = r.d.Place(out, {static_cast<uint32_t>(outBuffer.bus), static_cast<uint32_t>(outBuffer.bus >> 32),
                                          8, 1u << 10 | 1u << 5});
  // The doorbell's target is the DCI, so 2 starts the OUT ring only; the IN ring gets its own
  // doorbell with 3.
  r.d.RingEndpoint(dev.slot, 2);
  auto written = r.d.NextEventOf(r.ready.events, 32, named(outTrb));
  ASSERT_TRUE(written);
  EXPECT_EQ(Code(*written), 1u);
  EXPECT_EQ((*written)[2] & 0xFFFFFF, 0u);
  EXPECT_EQ(((*written)[3] >> 16) & 0x1F, 2u) << "endpoint ID: bulk OUT 1";

  DmaBuffer inBuffer = r.d.Allocate(64, 1);
  // Only bit 2 is set, so the event depends on the packet being short. The device returns the 8
  // bytes it was sent into a 64-byte buffer, which gives Short Packet with a residue of 64 - 8 =
  // 56.
  const uint64_t inTrb = r.d.Place(in, {static_cast<uint32_t>(inBuffer.bus), static_cast<uint32_t>(inBuffer.bus >> 32),
                                        64, 1u << 10 | 1u << 2});
  r.d.RingEndpoint(dev.slot, 3);
  auto read = r.d.NextEventOf(r.ready.events, 32, named(inTrb));
  ASSERT_TRUE(read) << "ISP: the short packet posts an event";
  EXPECT_EQ(Code(*read), 13u);
  EXPECT_EQ((*read)[2] & 0xFFFFFF, 56u);
  std::array<uint8_t, 8> echoed{};
  ASSERT_TRUE(r.d.Channel().ReadBuffer(inBuffer.handle, 0, 8, echoed.data()));
  EXPECT_EQ(echoed, sent);

  // Nothing more to send: the device NAKs and the TD stays in progress
  // until Stop Endpoint ends it with Stopped.
  const uint64_t waiting = r.d.Place(in, {static_cast<uint32_t>(inBuffer.bus), static_cast<uint32_t>(inBuffer.bus >> 32),
                                          64, 1u << 10 | 1u << 5});
  // The device has nothing left to echo, so this TD cannot end by itself. It serves to give Stop
  // Endpoint something that is really in progress.
  r.d.RingEndpoint(dev.slot, 3);
  EXPECT_FALSE(r.d.NextEventOf(r.ready.events, 32, named(waiting), 20));
  EXPECT_EQ(r.Code(SlotCommand(15, dev.slot, 3)), 1u);
  // The Stopped event is posted ahead of the command's completion, so it was read past while Code
  // waited for that completion and is now found in `passed`.
  auto stopped = std::find_if(r.ready.events.passed.begin(), r.ready.events.passed.end(),
                              [&](const Trb& e) { return TrbType(e) == 32 && Pointer(e) == waiting; });
  ASSERT_NE(stopped, r.ready.events.passed.end());
  EXPECT_EQ(Code(*stopped), 26u);
  EXPECT_TRUE(r.d.Controller().DmaFaults().empty());
}

// ---------------------------------------------------------------- a device below a hub

TEST_F(XhciSlots, ADeviceBelowAHubIsAddressedThroughItsRouteAndTranslator) {
  Rig r(HubBench());
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device hub = r.Addressed(false);
  auto config = r.d.Control(hub, r.ready.events, {0x00, 9, 1, 0, 0, 0, 0, 0});
  ASSERT_TRUE(config.status);
  ASSERT_EQ(Code(*config.status), 1u) << "SET_CONFIGURATION without a data stage";
  // Port 2 powered and reset by hub class requests, each awaited in its
  // port status (GET_PORT_STATUS: an IN data stage of 4 bytes).
  const auto portStatus = [&] {
    // GET_STATUS for port 2 of the hub. The first of the four bytes has the connection in bit 0
    // and the enable in bit 1. A failed or short read counts as 0, so the loop below goes on
    // polling until its patience ends.
    auto status = r.d.Control(hub, r.ready.events, {0xA3, 0, 0, 0, 2, 0, 4, 0});
    return status.bytes.size() == 4 ? status.bytes[0] : 0;
  };
  // Power has to come first, since the hub reports a connection only on a powered port. The reset
  // then enables the port and leaves the device answering at address 0, which Address Device
  // needs. The second number of each pair is the status bit to wait for.
  for (const auto& [feature, bit] : {std::pair<uint8_t, uint8_t>{8, 1}, {4, 2}}) {  // POWER: connected; RESET: enabled
    auto set = r.d.Control(hub, r.ready.events, {0x23, 3, feature, 0, 2, 0, 0, 0});
    ASSERT_TRUE(set.status && Code(*set.status) == 1u) << "SET_PORT_FEATURE " << int(feature);
    ASSERT_TRUE(r.d.Within(kPatience, [&] { return (portStatus() & bit) != 0; })) << int(feature);
  }

  // The hub's slot does not say Hub yet: the route string leads nowhere.
  {
    const uint32_t id = r.EnableSlot();
    // Route 2 is the lowest nibble of the Route String: port 2 of the first hub. The TT fields
    // name the hub's slot and port, because a full-speed device behind a high-speed hub is reached
    // by split transactions. These values are the right ones, so the refusal is due to the hub's
    // slot alone.
    XhciDriver::Device early = r.d.PrepareDevice(
        r.slots, id, {.rootPort = 1, .speed = 1, .route = 2, .ttSlot = static_cast<uint8_t>(hub.slot), .ttPort = 2,
                      .maxPacket0 = 8});
    EXPECT_EQ(r.Code(XhciDriver::AddressDeviceTrb(early, false)), 4u) << "no hub slot on the way";
    EXPECT_EQ(r.Code(SlotCommand(10, id)), 1u);
  }
  // The slot becomes a hub: Hub 1, four ports, its status change endpoint.
  auto ring = r.d.TransferRing(16);
  r.d.WriteContext(hub.input, 0, {0, 1u | 1u << 3, 0, 0, 0, 0, 0, 0});
  auto slot = r.d.ReadContext(hub.input, 1);
  // The mask clears both the Hub bit (26) and Context Entries (27 to 31) before they are set; the
  // latter becomes 3 for the hub's status change endpoint, DCI 3.
  slot[0] = (slot[0] & 0x03FFFFFFu) | 1u << 26 | 3u << 27;
  // The top byte of the second dword is the number of ports, and the other fields in it, such as
  // the root port, are kept.
  slot[1] = (slot[1] & 0x00FFFFFFu) | 4u << 24;
  r.d.WriteContext(hub.input, 1, slot);
  r.d.WriteContext(hub.input, 4, {12u << 16, 3u << 1 | 7u << 3 | 1u << 16, static_cast<uint32_t>(ring.ring.bus) | 1u,
                                  static_cast<uint32_t>(ring.ring.bus >> 32), 1, 0, 0, 0});
  // The controller learns that the slot is a hub from this command, since A0 is among the flags
  // and the Slot Context is taken over with the endpoint. From now on a route through port 2 leads
  // somewhere.
  ASSERT_EQ(r.Code({static_cast<uint32_t>(hub.input.bus), static_cast<uint32_t>(hub.input.bus >> 32), 0,
                    12u << 10 | hub.slot << 24}),
            1u);
  struct TtCase {
    const char* name;
    bool hubSlot;
    uint8_t ttPort;
    uint32_t code;
  };
  // The failing ones first: a success leaves the device addressed.
  for (const TtCase c : {TtCase{"wrong port", true, 3, 4}, TtCase{"not the hub's slot", false, 2, 4},
                         TtCase{"no translator", false, 0, 4}, TtCase{"the hub and its port", true, 2, 1}}) {
    const uint32_t id = r.EnableSlot();
    // The expression gives three values for the TT slot: the hub's slot in the rows that name it,
    // the device's own slot where a wrong slot is wanted, and 0 together with port 0 for a device
    // that names no translator.
    XhciDriver::Device fs = r.d.PrepareDevice(
        r.slots, id,
        {.rootPort = 1, .speed = 1, .route = 2, .ttSlot = static_cast<uint8_t>(c.hubSlot ? hub.slot : (c.ttPort ? id : 0)),
         .ttPort = c.ttPort, .maxPacket0 = 8});
    EXPECT_EQ(r.Code(XhciDriver::AddressDeviceTrb(fs, false)), c.code) << c.name;
    if (c.code != 1) {
      // The failed attempt leaves the slot enabled, so it is given back before the next row. The
      // device itself is still at address 0 for the next try.
      EXPECT_EQ(r.Code(SlotCommand(10, id)), 1u);
      continue;
    }
    r.d.Controller().Trace().Mark("below the hub");
    auto descriptor = r.d.Control(fs, r.ready.events, GetDescriptor(1, 18));
    ASSERT_TRUE(descriptor.data);
    EXPECT_EQ(descriptor.bytes, kFsDevice);
    // On the bus: each transaction split at the hub's translator (the setup,
    // three packets of 8, the status).
    const TraceWindow w = r.d.Controller().Trace().Window();
    // 18 bytes in packets of 8 make 8 + 8 + 2, so one SETUP, three data packets and one status
    // give five start splits. The equal number of complete splits shows that each was finished at
    // its first try.
    const std::vector<TraceEvent> starts = w.OfKind(TraceKind::StartSplit);
    EXPECT_EQ(starts.size(), 5u);
    EXPECT_EQ(w.OfKind(TraceKind::CompleteSplit).size(), 5u);
    for (const TraceEvent& e : starts) EXPECT_EQ(e.hubPort, 2);
  }
  EXPECT_TRUE(r.d.Controller().DmaFaults().empty());
}

// ---------------------------------------------------------------- the remaining commands

TEST_F(XhciSlots, EvaluateContextTakesEp0MaxPacketSizeExitLatencyAndTarget) {
  Rig r(DeviceBench(XhciProfile{}));
  ASSERT_TRUE(r.ResetPort(1));
  // The slot starts with a packet size of 8 although the device uses 64, like a driver that does
  // not know the real size yet. BSR 1 keeps the controller from sending anything with that value
  // until Evaluate Context replaces it.
  XhciDriver::Device dev = r.Addressed(true, {.maxPacket0 = 8});
  EXPECT_EQ(r.d.ReadContext(dev.output, 1)[1] >> 16, 8u);
  auto ep0 = r.d.ReadContext(dev.input, 2);
  ep0[1] = (ep0[1] & 0xFFFFu) | 64u << 16;
  r.d.WriteContext(dev.input, 2, ep0);
  auto slot = r.d.ReadContext(dev.input, 1);
  slot[1] = (slot[1] & ~0xFFFFu) | 100u;
  // Interrupter Target is the top ten bits of the third dword; the TT fields below bit 22 are
  // kept.
  slot[2] = (slot[2] & 0x003FFFFFu) | 5u << 22;
  slot[1] = (slot[1] & 0xFF00FFFFu) | 7u << 16;  // a Root Hub Port Number this command leaves alone
  r.d.WriteContext(dev.input, 1, slot);
  // A0 and A1 together, so one command evaluates the Slot Context and endpoint 0. The port number
  // planted above shows that taking the Slot Context means taking certain fields of it and not a
  // plain copy.
  r.d.WriteContext(dev.input, 0, {0, 3, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(r.Code({static_cast<uint32_t>(dev.input.bus), static_cast<uint32_t>(dev.input.bus >> 32), 0,
                    13u << 10 | dev.slot << 24}),
            1u);
  EXPECT_EQ(r.d.ReadContext(dev.output, 1)[1] >> 16, 64u);
  const auto out = r.d.ReadContext(dev.output, 0);
  EXPECT_EQ(out[1] & 0xFFFFu, 100u) << "Max Exit Latency";
  EXPECT_EQ(out[2] >> 22, 5u) << "Interrupter Target";
  EXPECT_EQ((out[1] >> 16) & 0xFF, 1u) << "Root Hub Port Number kept";
}

TEST_F(XhciSlots, ConfigureEndpointAddsAndDropsEndpoints) {
  Rig r(DeviceBench(XhciProfile{}));
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device dev = r.Addressed(false);
  ASSERT_EQ(r.Code(ConfigureAddTrb(r, dev)), 1u);
  EXPECT_EQ(r.SlotState(dev), 3u) << "Configured";
  EXPECT_EQ(r.EpState(dev, 3), 1u) << "Running";
  EXPECT_EQ((r.d.ReadContext(dev.output, 0)[0] >> 27), 3u) << "Context Entries";
  // Each pair is drop flags, add flags and the expected code. Flag 1 stands for endpoint 0, which
  // this command may neither drop nor add, hence two Parameter Errors. The last pair drops DCI 3
  // and must still succeed, so the refusals have not disturbed the endpoint.
  for (const auto& [control, code] : {std::pair{std::array<uint32_t, 2>{1u << 1, 0}, 17u},
                                      std::pair{std::array<uint32_t, 2>{0, 1u << 1}, 17u},
                                      std::pair{std::array<uint32_t, 2>{1u << 3, 0}, 1u}}) {
    r.d.WriteContext(dev.input, 0, {control[0], control[1], 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(r.Code({static_cast<uint32_t>(dev.input.bus), static_cast<uint32_t>(dev.input.bus >> 32), 0,
                      12u << 10 | dev.slot << 24}),
              code);
  }
  EXPECT_EQ(r.EpState(dev, 3), 0u) << "dropped: Disabled";
  // With its last endpoint besides the default one gone, the slot falls back by itself from
  // Configured (3) to Addressed (2).
  EXPECT_EQ(r.SlotState(dev), 2u) << "no endpoint but EP0: Addressed";
}

TEST_F(XhciSlots, GetPortBandwidthWritesOneBytePerPort) {
  Rig r(DeviceBench(XhciProfile{}));
  DmaBuffer context = r.d.Allocate(16, 16);
  // Bits 16 to 19 select the speed, 3 being high speed, and a Slot ID of 0 asks about the root
  // ports rather than a hub's ports.
  auto e = r.Cmd({static_cast<uint32_t>(context.bus), static_cast<uint32_t>(context.bus >> 32), 0,
                  21u << 10 | 3u << 16});
  ASSERT_TRUE(e);
  EXPECT_EQ(Code(*e), 1u);
  std::array<uint8_t, 16> bytes{};
  ASSERT_TRUE(r.d.Channel().ReadBuffer(context.handle, 0, 16, bytes.data()));
  EXPECT_EQ(bytes[0], 0u) << "reserved";
  // The byte index is the port number. Ports 1 to 4 are the USB 2 ones and report the 80 % that
  // high speed may reserve; the USB 3 ports carry no high speed and report 0.
  for (int port = 1; port <= 8; ++port) EXPECT_EQ(bytes[port], port <= 4 ? 80u : 0u) << "port " << port;
  EXPECT_EQ(bytes[9], 0u) << "nothing beyond the last port";
  EXPECT_EQ(r.Code({static_cast<uint32_t>(context.bus), 0, 0, 21u << 10 | 3u << 16 | 6u << 24}), 11u)
      << "a hub slot that is not enabled";
}

// Stop Endpoint: Stopped (26) with a TD in progress; between TDs Stopped -
// Length Invalid (27) where Force Stopped Event applies, nothing before.
struct StopCase {
  const char* name;
  // Binary-coded version number: 0x0120 is 1.2 and 0x0096 is 0.96. The 0.96 rows are the ones that
  // also vary `fse`.
  uint16_t version;
  bool fse;
  bool tdInProgress;
  uint32_t code;  // 0: no Transfer Event
};

class StopEndpoint : public XhciSlots, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopEndpoint, TransferEventBeforeTheCompletion) {
  const StopCase c = GetParam();
  XhciProfile profile;
  profile.hciVersion = c.version;
  profile.fse = c.fse;
  Rig r(DeviceBench(profile));
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device dev = r.Addressed(false);
  // Nothing has been placed yet, and Address Device leaves the ring untouched, so without a TD the
  // endpoint stands at the very start of its ring.
  uint64_t stopAt = dev.ep0.ring.bus;
  if (c.tdInProgress) {
    // A Data Stage chained to a TRB not yet placed.
    PlaceDescriptorRead(r.d, dev, r.d.Allocate(18, 1), 1u << 4);
    // The Setup Stage is at offset 0 and the Data Stage at 16, each TRB being 16 bytes long. The
    // chain bit says the TD goes on at offset 32, where no TRB has been handed over, and there the
    // controller waits.
    stopAt = dev.ep0.ring.bus + 32;
    r.d.RingEndpoint(dev.slot, 1);
  }
  const uint64_t command = r.d.Place(r.ready.commands, SlotCommand(15, dev.slot, 1));
  r.d.Ring();
  auto completion = r.d.NextEventOf(r.ready.events, 33, [&](const Trb& e) { return Pointer(e) == command; });
  ASSERT_TRUE(completion);
  EXPECT_EQ(Code(*completion), 1u);
  EXPECT_EQ(r.EpState(dev, 1), 3u);
  std::vector<Trb> transfer;
  // Events read before the completion was found are collected in `passed`, so this counts only
  // Transfer Events that came ahead of it. One posted after the completion would be missing here
  // and fail the count.
  for (const Trb& e : r.ready.events.passed)
    if (TrbType(e) == 32) transfer.push_back(e);
  ASSERT_EQ(transfer.size(), c.code ? 1u : 0u);
  if (c.code) {
    EXPECT_EQ(Code(transfer[0]), c.code);
    EXPECT_EQ(Pointer(transfer[0]), stopAt) << "where the ring stands";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StopEndpoint,
                         ::testing::Values(StopCase{"InTdFrom12", 0x0120, false, true, 26},
                                           StopCase{"BetweenTdsFrom12", 0x0120, false, false, 27},
                                           StopCase{"BetweenTds096WithFse", 0x0096, true, false, 27},
                                           StopCase{"BetweenTds096WithoutFse", 0x0096, false, false, 0},
                                           StopCase{"InTd096WithoutFse", 0x0096, false, true, 26}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- port events

TEST_F(XhciSlots, PortEventsOnePerChangeWhileRunningAndThePendingOnesAtStart) {
  Rig r(DeviceBench(XhciProfile{}));
  // The Rig does not reset the port, so the connect change is still pending when the controller
  // starts, and the event can be awaited as the first port event.
  auto start = r.d.NextEventOf(r.ready.events, 34);
  ASSERT_TRUE(start) << "the connect seen after the reset, reported when the controller starts";
  EXPECT_EQ(start->at(0) >> 24, 1u) << "Port ID";
  EXPECT_EQ(Code(*start), 1u);
  EXPECT_FALSE(r.d.NextEventOf(r.ready.events, 34, 20)) << "one event for the port";
  // Clears the connect change. A port event is tied to a change bit going from 0 to 1, so with the
  // bit left set the detach below would go unreported.
  r.d.Write(kOp, PortscAt(1), kPp | kPortscW1c);

  // Detach hands back the device, which is kept so that the same one can be plugged in again while
  // the controller is halted.
  auto detached = r.d.Sim().Controller(0).Detach(1);
  auto gone = r.d.NextEventOf(r.ready.events, 34);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->at(0) >> 24, 1u);
  EXPECT_FALSE(r.d.NextEventOf(r.ready.events, 34, 20));
  r.d.Write(kOp, PortscAt(1), kPp | kPortscW1c);

  ASSERT_TRUE(r.d.Stop());
  // Port Change Detect is cleared by writing 1. It is still set from the detach, and without this
  // write the check after the attach would pass on the old value.
  r.d.Write(kOp, kUsbSts, 1u << 4);
  r.d.Sim().Controller(0).Attach(1, detached);
  EXPECT_NE(r.d.Op(kUsbSts) & (1u << 4), 0u) << "PCD also while halted";
  EXPECT_FALSE(r.d.NextEventOf(r.ready.events, 34, 50)) << "none while halted";
  ASSERT_TRUE(r.d.Start());
  auto pending = r.d.NextEventOf(r.ready.events, 34);
  ASSERT_TRUE(pending) << "the change bit still set when R/S goes to 1";
  EXPECT_EQ(pending->at(0) >> 24, 1u);
  EXPECT_FALSE(r.d.NextEventOf(r.ready.events, 34, 20));
}

// ---------------------------------------------------------------- the DMA-fault rule

struct WildCase {
  // `what` is the text the logged fault must carry, so a case passes only if the controller failed
  // at the intended pointer and not at an earlier one.
  const char* name;
  const char* what;
  // Spoils one pointer, then makes the controller follow it.
  std::function<void(Rig&, XhciDriver::Device&)> act;
};

const WildCase kWild[] = {
    {"FreedDcbaa", "device context base address array",
     [](Rig& r, XhciDriver::Device& d) {
       r.d.Free(r.slots.dcbaa);
       // Placed and rung by hand instead of through Cmd: the controller stops with an error here,
       // so there is no completion to wait for.
       r.d.Place(r.ready.commands, XhciDriver::AddressDeviceTrb(d, true));
       r.d.Ring();
     }},
    {"FreedInputContext", "input context",
     [](Rig& r, XhciDriver::Device& d) {
       r.d.Free(d.input);
       r.d.Place(r.ready.commands, XhciDriver::AddressDeviceTrb(d, true));
       r.d.Ring();
     }},
    {"FreedDeviceContext", "device context",
     [](Rig& r, XhciDriver::Device& d) {
       r.d.Free(d.output);
       r.d.Place(r.ready.commands, XhciDriver::AddressDeviceTrb(d, true));
       r.d.Ring();
     }},
    {"FreedTransferRing", "transfer ring",
     [](Rig& r, XhciDriver::Device& d) {
       // Addressing comes first, while the pointers are still good, so that the doorbell is the
       // first thing to touch the freed ring. A failing ASSERT leaves only this function, not the
       // test that called it.
       ASSERT_EQ(r.Code(XhciDriver::AddressDeviceTrb(d, false)), 1u);
       r.d.Free(d.ep0.ring);
       r.d.RingEndpoint(d.slot, 1);
     }},
    {"FreedDataBuffer", "transfer buffer",
     [](Rig& r, XhciDriver::Device& d) {
       ASSERT_EQ(r.Code(XhciDriver::AddressDeviceTrb(d, false)), 1u);
       DmaBuffer buffer = r.d.Allocate(18, 1);
       PlaceDescriptorRead(r.d, d, buffer, 1u << 5);
       // The TRB has already been written with the buffer's address and the doorbell has not been
       // rung, so the controller meets a pointer that was valid when it was placed but no longer
       // is when it is followed.
       r.d.Free(buffer);
       r.d.RingEndpoint(d.slot, 1);
     }},
};

class WildPointers : public XhciSlots, public ::testing::WithParamInterface<WildCase> {};

// After the bad pointer both Host Controller Error and Halted must be up, and exactly one fault
// may be logged: the controller stops at the first and does not go on to other pointers.
TEST_P(WildPointers, AreDmaFaultsWithHceNeverHostMemory) {
  const WildCase& c = GetParam();
  Rig r(DeviceBench(XhciProfile{}));
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device dev = r.d.PrepareDevice(r.slots, r.EnableSlot(), {});
  c.act(r, dev);
  EXPECT_TRUE(r.d.Within(kPatience, [&] { return (r.d.Op(kUsbSts) & (kHce | kHch)) == (kHce | kHch); }));
  const auto faults = r.d.Controller().DmaFaults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].what, c.what);
}

INSTANTIATE_TEST_SUITE_P(Table, WildPointers, ::testing::ValuesIn(kWild),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(XhciSlots, EveryScratchpadPageMustBeLiveBeforeASlotIsEnabled) {
  // Set up by hand and not as a Rig, because the scratchpad array has to be changed between
  // ConfigureSlots and Start, and a Rig is already running when its constructor returns.
  XhciDriver d{DeviceBench(XhciProfile{})};
  ASSERT_TRUE(d.Reset());
  auto events = d.SetUpEventRing(0, {16});
  auto commands = d.SetUpCommandRing(16);
  auto slots = d.ConfigureSlots(4);
  uint64_t page = 0;
  // The array holds 8-byte pointers, so entry 3 is at byte 24. Spoiling the last entry shows that
  // the controller looks at the whole array and not just at the first page.
  ASSERT_TRUE(d.Channel().ReadBuffer(slots.scratchpadArray.handle, 8 * 3, 8, &page));
  page += 4096 * 64;  // the last entry points where nothing was allocated
  ASSERT_TRUE(d.Channel().WriteBuffer(slots.scratchpadArray.handle, 8 * 3, 8, &page));
  ASSERT_TRUE(d.Start());
  // Enable Slot names no context at all, yet it must not complete: the scratchpad pages have to be
  // good before any slot is given out.
  EXPECT_FALSE(d.Command(commands, events, {0, 0, 0, 9u << 10}, 50));
  EXPECT_NE(d.Op(kUsbSts) & kHce, 0u);
  ASSERT_EQ(d.Controller().DmaFaults().size(), 1u);
  EXPECT_EQ(d.Controller().DmaFaults()[0].what, "scratchpad buffer");
}

// ---------------------------------------------------------------- the stack's own mode

TEST_F(XhciSlots, TheStacksOwnInitDropsTheTestsSlots) {
  Rig r(DeviceBench(XhciProfile{}));
  EXPECT_EQ(r.EnableSlot(), 1u);
  EXPECT_EQ(r.EnableSlot(), 2u);
  // An initialisation by the stack resets the controller, so the slots enabled through the channel
  // are gone without a Disable Slot for either of them.
  ASSERT_TRUE(r.d.Channel().HCInit());
  EXPECT_EQ(r.d.Controller().EnabledSlotCount(), 0u) << "the stack's own slots: none yet";
  ASSERT_TRUE(r.d.Channel().HCInitWithMode(HostModePrimitive));
  // The controller has to be halted before its command ring and slot table are replaced. The Rig's
  // members are assigned again because the old ring objects belong to the state that the
  // initialisation dropped.
  ASSERT_TRUE(r.d.Stop());
  r.ready.events = r.d.SetUpEventRing(0, {16});
  r.ready.commands = r.d.SetUpCommandRing(16);
  r.slots = r.d.ConfigureSlots(8);
  ASSERT_TRUE(r.d.Start());
  EXPECT_EQ(r.EnableSlot(), 1u) << "slot 1 is free again";
}

// ---------------------------------------------------------------- knob rows

// The checks a knob of the profile must make fail, each alone.
struct KnobRow {
  const char* name;
  // A pointer to member, so one test body can switch on any single fault of a profile without a
  // switch statement.
  bool XhciFaults::*knob;
  // Returns a bool and makes no gtest checks for the property itself, because the same function
  // also runs with its knob set, where false is the wanted result.
  std::function<bool(Rig&)> holds;
  bool primaryInterrupts = true;  // IMAN.IE of interrupter 0
};

// A slot in the Default state whose EP0 ring takes No Op transfer TRBs.
XhciDriver::Device NoOpSlot(Rig& r, uint16_t target = 0) { return r.Addressed(true, {.interrupter = target}); }

// The second TRB matters as much as the first: its event proves that the ring ran past the silent
// No Op, so that the 50 ms without an event are not simply a ring that never started.
bool NoEventWithoutIoc(Rig& r) {
  auto dev = NoOpSlot(r);
  r.d.Place(dev.ep0, NoOpTransfer(0, false));
  r.d.RingEndpoint(dev.slot, 1);
  if (r.d.NextEventOf(r.ready.events, 32, 50)) return false;
  const uint64_t at = r.d.Place(dev.ep0, NoOpTransfer(0, true));
  r.d.RingEndpoint(dev.slot, 1);
  auto e = r.d.NextEventOf(r.ready.events, 32);
  return e && Pointer(*e) == at && Code(*e) == 1;
}

// Ten No Ops behind one doorbell.
std::pair<std::vector<uint64_t>, std::vector<uint64_t>> Batch(Rig& r) {
  // Collects until 50 ms pass without another Transfer Event and not until ten have come, so
  // `named` may be shorter than `placed` or in another order. The two rows below each judge one of
  // these properties.
  auto dev = NoOpSlot(r);
  std::vector<uint64_t> placed, named;
  for (int i = 0; i < 10; ++i) placed.push_back(r.d.Place(dev.ep0, NoOpTransfer(0, true)));
  r.d.RingEndpoint(dev.slot, 1);
  while (auto e = r.d.NextEventOf(r.ready.events, 32, 50)) named.push_back(Pointer(*e));
  return {placed, named};
}
bool EventsInRingOrder(Rig& r) {
  auto [placed, named] = Batch(r);
  // Compares only as many events as arrived. A batch that stops early but in order passes here and
  // is left to the next row, so one knob flips one row; the empty check keeps complete silence
  // from counting as order.
  return !named.empty() && std::equal(named.begin(), named.end(), placed.begin());
}
bool BatchRunsToTheEnd(Rig& r) {
  auto [placed, named] = Batch(r);
  // Sorting takes the order out of the comparison, which is the other row's business. `placed` is
  // already ascending, as the TRBs follow one another in memory as long as the ring does not wrap.
  std::sort(named.begin(), named.end());
  return named == placed;
}

bool EventsOnTheTargetInterrupter(Rig& r) {
  // Interrupter 2 is named in both places that can matter, the Slot Context and the TRB, so there
  // is no doubt about the target. The event has to show up on that ring and stay away from the
  // primary one.
  auto dev = NoOpSlot(r, 2);
  auto secondary = r.d.SetUpEventRing(2, {16});
  const uint64_t at = r.d.Place(dev.ep0, NoOpTransfer(2, true));
  r.d.RingEndpoint(dev.slot, 1);
  auto e = r.d.NextEventOf(secondary, 32, 50);
  return e && Pointer(*e) == at && !r.d.NextEventOf(r.ready.events, 32, 20);
}

bool PrimaryTargetStaysPrimary(Rig& r) {
  auto dev = NoOpSlot(r);
  // The second ring is not expected to get anything. It is set up so that a controller which
  // misroutes events of target 0 has a live ring to put them on and the mistake shows.
  auto secondary = r.d.SetUpEventRing(2, {16});
  const uint64_t at = r.d.Place(dev.ep0, NoOpTransfer(0, true));
  r.d.RingEndpoint(dev.slot, 1);
  auto e = r.d.NextEventOf(r.ready.events, 32, 50);
  return e && Pointer(*e) == at && !r.d.NextEventOf(secondary, 32, 20);
}

bool CompletionsOnThePrimaryRing(Rig& r) {
  // Command completions belong on interrupter 0 whatever other interrupters are running, so a
  // secondary ring is offered here too and must stay empty.
  auto secondary = r.d.SetUpEventRing(2, {16});
  const uint64_t at = r.d.NoOp(r.ready.commands);
  r.d.Ring();
  auto e = r.d.NextEventOf(r.ready.events, 33, [&](const Trb& t) { return Pointer(t) == at; }, 50);
  return e && !r.d.NextEventOf(secondary, 33, 20);
}

// Interrupter 3 of eight message vectors signals vector 3 (when its event
// went to its ring at all: that is another row's check).
bool VectorOfTheInterrupter(Rig& r) {
  auto dev = NoOpSlot(r, 3);
  auto secondary = r.d.SetUpEventRing(3, {16});
  // Interrupter 3 is the only one with its enable bit set, as this row's Rig is built with the
  // primary interrupt off. Otherwise a completion on interrupter 0 could finish the wait with
  // vector 0.
  r.d.SetRt(Imod(3), 0);
  r.d.SetRt(Iman(3), 2);
  kx::platform::Event done(kx::platform::ResetMode::Manual);
  CDevIOCTL::Overlapped ov(&done);
  CXHCIDevIOCTL::WAIT_FOR_INTERRUPT_PARAM result;
  // The wait is queued before the doorbell, so the interrupt finds a request ready to complete and
  // cannot go by unnoticed.
  r.d.Channel().RequestWaitForInterrupt(result, ov);
  r.d.Place(dev.ep0, NoOpTransfer(3, true));
  r.d.RingEndpoint(dev.slot, 1);
  const bool onItsRing = r.d.NextEventOf(secondary, 32, 50).has_value();
  const bool signalled = done.Wait(onItsRing ? kPatience : 20);
  if (!signalled) {
    // The pending request still refers to `result`, `ov` and `done`, which live on this stack. It
    // is cancelled and waited for before the function returns, or a late completion would write
    // into a dead frame.
    r.d.Channel().CancelIo(nullptr);
    done.Wait(kPatience);
    // Without an event on ring 3 there is no interrupt to judge, so the row counts as held;
    // misrouted events are the target row's failure. A missing signal in spite of the event is a
    // real failure.
    return !onItsRing;
  }
  return !onItsRing || (r.d.Channel().WaitForInterruptResult(ov, 1) && result.Value() == 3u);
}

bool NoPortEventWhileHalted(Rig& r) {
  // The event from the start is consumed and its change bit cleared first; otherwise the detach
  // while halted could hide behind a change that was already pending.
  if (!r.d.NextEventOf(r.ready.events, 34)) return false;  // the one of the start
  r.d.Write(kOp, PortscAt(1), kPp | kPortscW1c);
  if (!r.d.Stop()) return false;
  r.d.Sim().Controller(0).Detach(1);
  return !r.d.NextEventOf(r.ready.events, 34, 50);
}

bool AddressDeviceAddresses(Rig& r) {
  // This row does send SET_ADDRESS to the device, so it needs the port reset that the No Op rows
  // with BSR 1 can do without.
  if (!r.ResetPort(1)) return false;
  XhciDriver::Device dev = r.d.PrepareDevice(r.slots, r.EnableSlot(), {});
  return r.Code(XhciDriver::AddressDeviceTrb(dev, false)) == 1u && r.SlotState(dev) == 2u;
}

const KnobRow kKnobRows[] = {
    {"NoTransferEventWithoutIoc", &XhciFaults::transferEventWithoutIoc, NoEventWithoutIoc},
    {"TransferEventsInRingOrder", &XhciFaults::transferEventsOutOfOrder, EventsInRingOrder},
    {"BatchRunsUntilTheRingIsEmpty", &XhciFaults::transferBatchStopsAfterFirst, BatchRunsToTheEnd},
    {"TransferEventsOnTheTargetInterrupter", &XhciFaults::transferEventsOnPrimary, EventsOnTheTargetInterrupter},
    {"TargetZeroStaysOnThePrimaryRing", &XhciFaults::primaryTransferEventsOnSecondary, PrimaryTargetStaysPrimary},
    {"CommandCompletionsOnThePrimaryRing", &XhciFaults::commandCompletionsOnSecondary, CompletionsOnThePrimaryRing},
    {"MessageVectorOfTheInterrupter", &XhciFaults::vectorOffByOne, VectorOfTheInterrupter, false},
    {"NoPortEventWhileHalted", &XhciFaults::portEventsWhileHalted, NoPortEventWhileHalted},
    {"AddressDeviceAddresses", &XhciFaults::addressDeviceTransactionError, AddressDeviceAddresses},
};

// A new controller for each run, so ring positions, enabled slots and the effects of a knob do not
// carry over from one row to the next.
bool RunRow(const KnobRow& row, const XhciProfile& profile) {
  Rig r(DeviceBench(profile), 8, row.primaryInterrupts);
  return row.holds(r);
}

class KnobRows : public XhciSlots, public ::testing::WithParamInterface<size_t> {};

// For each knob all nine rows run on the faulty profile. Only the knob's own row may turn false; a
// second one turning false means that two checks overlap, and a row staying true means it does not
// see its fault.
TEST_P(KnobRows, HoldOnTheGoodProfileAndOnlyTheirKnobFlipsThem) {
  const KnobRow& row = kKnobRows[GetParam()];
  EXPECT_TRUE(RunRow(row, XhciProfile{})) << row.name << " on the good profile";
  XhciProfile faulty;
  faulty.faults.*row.knob = true;
  for (const KnobRow& other : kKnobRows)
    EXPECT_EQ(RunRow(other, faulty), &other != &row) << "knob of " << row.name << ", row " << other.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, KnobRows, ::testing::Range<size_t>(0, std::size(kKnobRows)),
                         [](const auto& info) { return std::string(kKnobRows[info.param].name); });

// ---------------------------------------------------------------- compliance device modes on Normal TRBs

// A MUTT on root port 1 of the Rig, addressed (never configured).
BenchSpec MuttBench() {
  // No descriptors are given: the compliance model with its MUTT identity brings its own, which
  // the control reads below rely on.
  BenchSpec spec = XhciDriver::Spec(XhciProfile{}, 1);
  DeviceSpec mutt;
  mutt.name = "mutt";
  mutt.speed = UsbSpeed::High;
  mutt.model = DeviceSpec::Model::Compliance;
  mutt.identity = ComplianceDevice::Identity::Mutt;
  spec.devices.push_back(mutt);
  spec.controllers[0].attached[0] = "mutt";
  return spec;
}

// The compliance device's table lists the default pipe first (entries 0
// and 1); data entry n follows at table index n + kPipeEntries.
constexpr uint8_t kPipeEntries = 2;
// Data entries 0 to 3 are used in the tests as OUT 1, IN 1, OUT 2 and IN 2. DataEntry(3) is
// therefore table index 5. ChangeEntry expects the table index, so only the test of the default
// pipe passes a bare number.
constexpr uint8_t DataEntry(uint8_t n) { return static_cast<uint8_t>(n + kPipeEntries); }

// VEN_Change_EP for table index `entry` through EP0: flags, max packet 64,
// byte 13.
bool ChangeEntry(Rig& r, XhciDriver::Device& dev, uint8_t entry, uint8_t flags, uint8_t mode) {
  // The table index goes in wIndex and the record of 16 bytes in the data stage: flags in byte 0,
  // the packet size 64 in byte 2, the mode in byte 13. In `flags` the transfer type starts at bit
  // 2 (2 bulk, 3 interrupt), and the loop-back tests add 0x02.
  const auto done = r.d.Control(dev, r.ready.events, {0x40, 0x51, 0, 0, entry, 0, 16, 0},
                                {flags, 0, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, mode, 0, 0});
  return done.status && Code(*done.status) == 1u;
}

// Configure Endpoint adding each (DCI, EP Type, CErr) with a ring of its own.
std::vector<XhciDriver::CommandRing> AddEndpoints(Rig& r, XhciDriver::Device& dev,
                                                  std::vector<std::array<uint32_t, 3>> endpoints) {
  std::vector<XhciDriver::CommandRing> rings;
  // `add` starts with A0 for the Slot Context, and `last` collects the highest DCI for Context
  // Entries. For DCIs 4 and 5 the flags become 1 + 16 + 32 = 0x31 and `last` becomes 5. The rings
  // come back in the order of the list, which is how callers index them.
  uint32_t add = 1, last = 1;
  for (const auto& [dci, type, cerr] : endpoints) {
    rings.push_back(r.d.TransferRing(16));
    add |= 1u << dci;
    last = std::max(last, dci);
    r.d.WriteContext(dev.input, dci + 1,
                     {0, cerr << 1 | type << 3 | 64u << 16, static_cast<uint32_t>(rings.back().ring.bus) | 1u,
                      static_cast<uint32_t>(rings.back().ring.bus >> 32), 64, 0, 0, 0});
  }
  r.d.WriteContext(dev.input, 0, {0, add, 0, 0, 0, 0, 0, 0});
  auto slot = r.d.ReadContext(dev.input, 1);
  slot[0] = (slot[0] & 0x07FFFFFFu) | last << 27;
  r.d.WriteContext(dev.input, 1, slot);
  EXPECT_EQ(r.Code({static_cast<uint32_t>(dev.input.bus), static_cast<uint32_t>(dev.input.bus >> 32), 0,
                    12u << 10 | dev.slot << 24}),
            1u);
  return rings;
}

// Places the TRB with IOC but rings no doorbell, so a caller can mark the trace or queue more
// first. The returned bus address is what the TRB's event will name, ready to be passed to Named.
uint64_t PlaceNormal(Rig& r, XhciDriver::CommandRing& ring, const DmaBuffer& buffer, uint32_t length) {
  return r.d.Place(ring, {static_cast<uint32_t>(buffer.bus), static_cast<uint32_t>(buffer.bus >> 32), length,
                          1u << 10 | 1u << 5});
}
auto Named(uint64_t trb) {
  return [trb](const Trb& e) { return Pointer(e) == trb; };
}

// Entry 3 (IN 2, DCI 5, bulk, no loop-back) set to a mode by its change
// record or a rate request, then read with one Normal TRB of 64 bytes.
struct RingModeCase {
  const char* name;
  uint8_t record;   // byte 13 of the change record
  uint8_t rate;     // a rate request setting the mode (0: none)
  uint32_t cerr;    // the endpoint context's error count
  uint32_t code;    // completion code of the TRB's event; 0: no event, the TD stays pending
  // What the bus trace shows of the TD's transaction by then: its tries and how the last one ended.
  size_t tries;
  TraceKind ends;
};

class RingModes : public XhciSlots, public ::testing::WithParamInterface<RingModeCase> {};

TEST_P(RingModes, TheTransferEngineAnswersTheMode) {
  const RingModeCase& c = GetParam();
  Rig r(MuttBench());
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device dev = r.Addressed(false);
  // The request has no data stage: wValue 1 sets the mode of the entry in wIndex and 0 clears it.
  // Used only in the rows that name a rate request.
  const auto rate = [&](uint8_t value) {
    const auto done = r.d.Control(dev, r.ready.events, {0x40, c.rate, value, 0, DataEntry(3), 0, 0, 0});
    return done.status && Code(*done.status) == 1u;
  };
  ASSERT_TRUE(ChangeEntry(r, dev, DataEntry(3), 0x01 | 2 << 2, c.record));
  if (c.rate) {
    ASSERT_TRUE(rate(1));
  }
  // DCI 5 is IN 2 (2 x 2 + 1) and type 6 is bulk IN. The mode is set before this, so the first
  // token on the endpoint already meets it.
  auto rings = AddEndpoints(r, dev, {{5, 6, c.cerr}});
  DmaBuffer buffer = r.d.Allocate(64, 1);
  const uint64_t trb = PlaceNormal(r, rings[0], buffer, 64);
  BusTrace& trace = r.d.Controller().Trace();
  trace.Mark("TD");
  r.d.RingEndpoint(dev.slot, 5);
  // A row without an event waits only 20 ms, long enough for the first try to appear in the trace
  // while the TD stays pending.
  const auto event = r.d.NextEventOf(r.ready.events, 32, Named(trb), c.code ? kPatience : 20);
  ASSERT_EQ(event.has_value(), c.code != 0);
  const std::optional<TraceTransaction> sent = trace.Window().LastTransaction();
  ASSERT_TRUE(sent);
  ASSERT_NE(sent->Token(), nullptr);
  EXPECT_EQ(sent->Token()->kind, TraceKind::In);
  EXPECT_EQ(sent->Token()->endpoint, 2);
  // The tries of a pending TD grow with time and cannot be compared exactly, so for those rows the
  // left side is fixed at 1 and the table has to list 1.
  EXPECT_EQ(c.code != 0 ? sent->Tries() : size_t{1}, c.tries) << "a pending TD: its first try at least";
  EXPECT_EQ(sent->tries.back().back().kind, c.ends);
  if (c.code) {
    EXPECT_EQ(Code(*event), c.code);
    EXPECT_EQ(r.EpState(dev, 5), c.code == 1 ? 1u : 2u) << "Running, or Halted on the failed TRB";
    return;
  }
  EXPECT_EQ(r.EpState(dev, 5), 1u) << "still Running with the TD pending";
  // Cleared, the pending TD goes on; a device that gave no handshake (CErr
  // 0) answers the retry the same way.
  ASSERT_TRUE(c.rate ? rate(0) : ChangeEntry(r, dev, DataEntry(3), 0x01 | 2 << 2, 0));
  // No new doorbell is rung. The TD was never finished and its endpoint never halted, so the
  // controller must take it up again by itself once the mode is cleared.
  const auto later = r.d.NextEventOf(r.ready.events, 32, Named(trb));
  ASSERT_TRUE(later) << "polled again without a doorbell";
  EXPECT_EQ(Code(*later), 1u);
  EXPECT_EQ((*later)[2] & 0xFFFFFF, 0u) << "all 64 bytes";
  // The same transaction, tried again until the device answered.
  const std::optional<TraceTransaction> done = trace.Window().LastTransaction();
  ASSERT_TRUE(done);
  // The same transaction id shows that the answer came on a further try of the original
  // transaction and not on a new one, and the first try still shows the old ending.
  EXPECT_EQ(done->id, sent->id);
  EXPECT_GE(done->Tries(), 2u);
  EXPECT_EQ(done->tries.front().back().kind, c.ends);
  EXPECT_EQ(done->FinalHandshake(), TraceKind::Ack);
}

// The operator reads the trace: asked whether the last transaction was
// retried CErr times, it answers from what the controller sent since the
// start instruction. A controller that tries an unanswered IN once gets No.
const std::u16string kRetriedQuestion =
    u"Does the captured trace show that the last transaction has been retried CErr times?";
// The registration runs while the file's static objects are initialised, which works because the
// question's text is defined above it and is therefore built first. The bool exists to carry that
// call; the test asserts it.
const bool kRetriedRegistered =
    kxtest::RegisterTraceQuestion(kRetriedQuestion, "LastTransactionTriedThreeTimes", [](const TraceWindow& w) {
      // Three tries with no handshake at the end mean Yes. A window without any transaction gives
      // No and not an error.
      const std::optional<TraceTransaction> last = w.LastTransaction();
      return last && last->Tries() == 3 && last->FinalHandshake() == TraceKind::NoHandshake;
    });

struct RetryCase {
  const char* name;
  bool faulty;  // transactionsNotRetried
  promptkit::ScriptAction answer;
};

class RetryAnswers : public XhciSlots, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryAnswers, TheOperatorAnswersFromTheTrace) {
  const RetryCase& c = GetParam();
  ASSERT_TRUE(kRetriedRegistered);
  BenchSpec spec = MuttBench();
  spec.controllers[0].config.xhci.faults.transactionsNotRetried = c.faulty;
  Rig r(spec);
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device dev = r.Addressed(false);
  ASSERT_TRUE(ChangeEntry(r, dev, DataEntry(3), 0x01 | 2 << 2, 0x04));  // IN 2 gives no handshake
  // Error count 3 is what the question's "CErr times" refers to, and the registered answer looks
  // for exactly three tries.
  auto rings = AddEndpoints(r, dev, {{5, 6, 3}});
  DmaBuffer buffer = r.d.Allocate(64, 1);
  std::vector<std::string> errors;
  const auto onError = [&errors](std::string e) { errors.push_back(std::move(e)); };

  promptkit::PromptRecord start;
  start.kind = promptkit::PromptKind::Information;
  start.text = u"Begin trace and then press OK.";
  const promptkit::ScriptStep started = kxtest::BenchOperatorAnswer(start, r.d.Sim(), {}, onError);
  EXPECT_EQ(started.action, promptkit::ScriptAction::Press);
  ASSERT_TRUE(started.first);
  // Carries out the operator's part of the start prompt. It has to run before the TD is placed,
  // because the later answer is drawn from what was sent after this point.
  started.first(start);
  const uint64_t trb = PlaceNormal(r, rings[0], buffer, 64);
  r.d.RingEndpoint(dev.slot, 5);
  const auto event = r.d.NextEventOf(r.ready.events, 32, Named(trb), kPatience);
  ASSERT_TRUE(event);
  // The completion code is the same with three tries or one, so the driver cannot tell the two
  // controllers apart; only the trace can.
  EXPECT_EQ(Code(*event), 4u) << "a transaction error either way";

  promptkit::PromptRecord question;
  question.kind = promptkit::PromptKind::YesNo;
  question.text = u"Stop the analyzer.\n" + kRetriedQuestion;
  // The operator answers a moment after the question came up (its decision).
  const promptkit::ScriptStep answered = kxtest::BenchOperatorAnswer(question, r.d.Sim(), {}, onError);
  ASSERT_TRUE(answered.decide);
  EXPECT_EQ(answered.decide(question), c.answer);
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(errors.empty()) << errors.front();
}

INSTANTIATE_TEST_SUITE_P(Rows, RetryAnswers,
                         ::testing::Values(RetryCase{"Good", false, promptkit::ScriptAction::Positive},
                                           RetryCase{"TriedOnce", true, promptkit::ScriptAction::Negative}),
                         [](const auto& info) { return std::string(info.param.name); });

// The MUTT's listed default pipe set to a mode, through the controller: NAK
// draws a NYET for each of the CErr tries of the next control transfer's
// SETUP (high speed); value 8 garbles the PID of the answer to a lone data
// packet (a Normal TRB) on the pipe. Each ends in USB Transaction Error
// (the faults that make a NAKed SETUP a Stall Error leave a NYET alone).
struct PipeWireCase {
  const char* name;
  uint8_t mode;
  bool loneData;
  TraceKind token;
  TraceKind ends;
  UsbSpeed speed = UsbSpeed::High;  // the listed rows' speed
  bool XhciFaults::*fault = nullptr;
  uint32_t code = 4;
};

class PipeModeOnTheWire : public XhciSlots, public ::testing::WithParamInterface<PipeWireCase> {};

TEST_P(PipeModeOnTheWire, EachTryEndsAsTheModeSays) {
  const PipeWireCase& c = GetParam();
  BenchSpec spec = MuttBench();
  // The fault goes into the spec before the Rig is built, since the Rig starts the controller from
  // its constructor.
  if (c.fault != nullptr) spec.controllers[0].config.xhci.faults.*c.fault = true;
  Rig r(spec);
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device dev = r.Addressed(false);
  // Table index 1 is used directly and not through DataEntry, as the default pipe's entries come
  // before the data entries.
  ASSERT_TRUE(ChangeEntry(r, dev, 1, 0x01 | 2 << 2, c.mode));  // the pipe's IN entry
  BusTrace& trace = r.d.Controller().Trace();
  trace.Mark("pipe");
  // The TRB that moves data fails and reports: the Normal TRB, or the
  // descriptor read's Data Stage (after its SETUP got no good handshake).
  DmaBuffer buffer = r.d.Allocate(8, 1);
  uint64_t trb = 0;
  if (c.loneData) {
    // Immediate Data (bit 6) with length 1: the byte sent is the first one of the TRB's own
    // parameter, a 0, so there is no buffer behind the two zero dwords. On endpoint 0 this goes
    // out as a data packet without a SETUP before it.
    trb = r.d.Place(dev.ep0, {0, 0, 1, 1u << 10 | 1u << 6 | 1u << 5});
  } else {
    // GET_DESCRIPTOR for the device descriptor written out as dwords: 0x01000680 is 80 06 00 01 in
    // memory and 0x00080000 is 00 00 08 00, a wLength of 8. The TRB has no IOC, so the event
    // awaited is the Data Stage's.
    r.d.Place(dev.ep0, {0x01000680u, 0x00080000u, 8, 2u << 10 | 1u << 6});
    trb = r.d.Place(dev.ep0, {static_cast<uint32_t>(buffer.bus), static_cast<uint32_t>(buffer.bus >> 32), 8,
                              3u << 10 | 1u << 16 | 1u << 5});
  }
  r.d.RingEndpoint(dev.slot, 1);
  const std::optional<Trb> event = r.d.NextEventOf(r.ready.events, 32, Named(trb), kPatience);
  ASSERT_TRUE(event);
  EXPECT_EQ(Code(*event), c.code);
  const std::optional<TraceTransaction> sent = trace.Window().LastTransaction();
  ASSERT_TRUE(sent);
  ASSERT_NE(sent->Token(), nullptr);
  EXPECT_EQ(sent->Token()->kind, c.token);
  EXPECT_EQ(sent->Token()->endpoint, 0);
  ASSERT_EQ(sent->Tries(), 3u) << "CErr tries";
  // Looks at how each try ended and not just the last, so a controller that got a different answer
  // in between would be noticed.
  for (const auto& tried : sent->tries) EXPECT_EQ(tried.back().kind, c.ends);
}

INSTANTIATE_TEST_SUITE_P(Rows, PipeModeOnTheWire,
                         ::testing::Values(PipeWireCase{"SetupNyet", 0x02, false, TraceKind::Setup, TraceKind::Nyet},
                                           PipeWireCase{"SetupInvalidPid", 0x08, false, TraceKind::Setup,
                                                        TraceKind::InvalidPid},
                                           PipeWireCase{"SetupUnanswered", 0x04, false, TraceKind::Setup,
                                                        TraceKind::NoHandshake},
                                           PipeWireCase{"LoneDataInvalidPid", 0x08, true, TraceKind::Out,
                                                        TraceKind::InvalidPid},
                                           // Only a split's or SuperSpeed's NAK is the faults' business.
                                           PipeWireCase{"HighSpeedNyetNotSplitNak", 0x02, false, TraceKind::Setup,
                                                        TraceKind::Nyet, UsbSpeed::High,
                                                        &XhciFaults::splitSetupNakAsStall},
                                           PipeWireCase{"HighSpeedNyetNotNrdy", 0x02, false, TraceKind::Setup,
                                                        TraceKind::Nyet, UsbSpeed::High, &XhciFaults::setupNrdyAsStall}),
                         [](const auto& info) { return std::string(info.param.name); });

// An interrupt loop-back pair of 64-byte packets: a 128-byte OUT TD stays
// in progress after its first packet until an IN TD reads; then both end.
TEST_F(XhciSlots, ALoopBackPairMovesPacketByPacketBetweenItsRings) {
  Rig r(MuttBench());
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device dev = r.Addressed(false);
  // Entries 2 and 3 are OUT 2 and IN 2. The flags add 0x02 for the loop-back to the interrupt type
  // 3, and both sides of the pair need it.
  for (uint8_t entry : {2, 3}) ASSERT_TRUE(ChangeEntry(r, dev, DataEntry(entry), 0x01 | 0x02 | 3 << 2, 0));
  auto rings = AddEndpoints(r, dev, {{4, 3, 3}, {5, 7, 3}});  // interrupt OUT 2, interrupt IN 2
  std::vector<uint8_t> sent(128);
  // The pattern differs from one packet to the next: byte 0 is 1 and byte 64 is 193. A packet that
  // was swapped or delivered twice would therefore break the final comparison.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 3 + 1);
  DmaBuffer out = r.d.Allocate(128, 1), in = r.d.Allocate(128, 1);
  ASSERT_TRUE(r.d.Channel().WriteBuffer(out.handle, 0, 128, sent.data()));
  const uint64_t outTrb = PlaceNormal(r, rings[0], out, 128);
  r.d.RingEndpoint(dev.slot, 4);
  EXPECT_FALSE(r.d.NextEventOf(r.ready.events, 32, Named(outTrb), 20)) << "nobody reads the IN side";
  const uint64_t inTrb = PlaceNormal(r, rings[1], in, 128);
  r.d.RingEndpoint(dev.slot, 5);
  // The test does not fix which TD ends first, so either event is accepted twice and the two
  // addresses then have to differ.
  const auto either = [&](const Trb& e) { return Pointer(e) == inTrb || Pointer(e) == outTrb; };
  const auto first = r.d.NextEventOf(r.ready.events, 32, either);
  const auto second = r.d.NextEventOf(r.ready.events, 32, either);
  ASSERT_TRUE(first && second);
  EXPECT_NE(Pointer(*first), Pointer(*second)) << "an event for each TD";
  EXPECT_EQ(Code(*first), 1u);
  EXPECT_EQ(Code(*second), 1u);
  std::vector<uint8_t> got(128);
  ASSERT_TRUE(r.d.Channel().ReadBuffer(in.handle, 0, 128, got.data()));
  EXPECT_EQ(got, sent);
}

// Codes are 1 Success, 6 Stall Error, 4 USB Transaction Error, and 0 for a TD that stays pending.
// The error count decides the unanswered rows: 3 gives three tries, 1 gives a single one, and 0
// means retrying without limit, so no event comes at all. A NAK is no error and does not use the
// count up.
INSTANTIATE_TEST_SUITE_P(Rows, RingModes,
                         ::testing::Values(RingModeCase{"Normal", 0, 0, 3, 1, 1, TraceKind::Ack},
                                           RingModeCase{"RecordStall", 0x01, 0, 3, 6, 1, TraceKind::Stall},
                                           RingModeCase{"RateStall", 0, 0x63, 3, 6, 1, TraceKind::Stall},
                                           // CErr tries, none answered.
                                           RingModeCase{"RecordNoHandshake", 0x04, 0, 3, 4, 3, TraceKind::NoHandshake},
                                           RingModeCase{"RateNoHandshakeOneTry", 0, 0x62, 1, 4, 1,
                                                        TraceKind::NoHandshake},
                                           RingModeCase{"NoHandshakeWithoutErrorCount", 0x04, 0, 0, 0, 1,
                                                        TraceKind::NoHandshake},
                                           RingModeCase{"RecordNak", 0x02, 0, 3, 0, 1, TraceKind::Nak},
                                           RingModeCase{"RateNrdy", 0, 0x61, 3, 0, 1, TraceKind::Nak},
                                           RingModeCase{"BadData", 0x08, 0, 3, 4, 1, TraceKind::NoHandshake}),
                         [](const auto& info) { return std::string(info.param.name); });

// The entry's transfer type (its change record's) against the EP Type the
// endpoint was configured with: the same type moves data, the other of bulk
// and interrupt is served the wrong way and the device stalls it.
TEST_F(XhciSlots, AnEndpointConfiguredAsAnotherTransferTypeIsStalled) {
  struct Row {
    uint8_t entryType;  // 2 bulk, 3 interrupt
    uint32_t epType;    // 6 Bulk IN, 7 Interrupt IN
    uint32_t code;
  };
  // Both types are tried against both EP Types, so the stall is shown to come from the mismatch
  // and not from one of the types. A failed row leaves a halted endpoint behind, hence a new Rig
  // for each.
  for (const Row& row : {Row{2, 6, 1}, Row{2, 7, 6}, Row{3, 7, 1}, Row{3, 6, 6}}) {
    SCOPED_TRACE(::testing::Message() << int{row.entryType} << " " << row.epType);
    Rig r(MuttBench());
    ASSERT_TRUE(r.ResetPort(1));
    XhciDriver::Device dev = r.Addressed(false);
    ASSERT_TRUE(ChangeEntry(r, dev, DataEntry(3), static_cast<uint8_t>(0x01 | row.entryType << 2), 0));
    auto rings = AddEndpoints(r, dev, {{5, row.epType, 3}});
    DmaBuffer buffer = r.d.Allocate(64, 1);
    const uint64_t trb = PlaceNormal(r, rings[0], buffer, 64);
    r.d.RingEndpoint(dev.slot, 5);
    const auto event = r.d.NextEventOf(r.ready.events, 32, Named(trb), kPatience);
    ASSERT_TRUE(event);
    EXPECT_EQ(Code(*event), row.code);
  }
}

// An added Endpoint Context whose EP Type is 0 ("Not Valid") names no
// endpoint: Configure Endpoint ends in Parameter Error and adds nothing.
TEST_F(XhciSlots, ConfigureEndpointRefusesAnEndpointTypeNotValid) {
  Rig r(DeviceBench(XhciProfile{}));
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device dev = r.Addressed(false);
  Trb configure = ConfigureAddTrb(r, dev);
  auto ep = r.d.ReadContext(dev.input, 4);
  // EP Type is bits 3 to 5, so 0x02000036 becomes 0x02000006 while error count and packet size
  // remain. The type is then the only thing wrong with the endpoint.
  ep[1] &= ~(7u << 3);
  r.d.WriteContext(dev.input, 4, ep);
  // The TRB was built before the context was changed. That makes no difference, because it carries
  // only the context's address and the controller reads the contents when the command runs.
  EXPECT_EQ(r.Code(configure), 17u);
  EXPECT_EQ(r.EpState(dev, 3), 0u) << "still Disabled";
  EXPECT_EQ(r.SlotState(dev), 2u) << "still Addressed";
}

// ---------------------------------------------------------------- Get Port Bandwidth

// The share a root port reports free for a Dev Speed, in whole percent:
// USB 2 ports 1-4 carry low, full (90) and high speed (80), USB 3 ports 5-8
// SuperSpeed (90; SuperSpeed Plus only on a Gen 2 port). A periodic
// endpoint of the high-speed device on port 1 (512 bytes a microframe)
// leaves 73 for high speed there, until its slot is disabled or reset.
struct BandwidthCase {
  const char* name;
  uint32_t devSpeed;
  // Entry 0 is port 1, entry 7 is port 8.
  std::array<uint8_t, 8> idle;
  uint8_t busyPort1;  // port 1's value with the endpoint configured
};

class PortBandwidthRig : public XhciSlots {
 protected:
  // Each call uses a context of its own, so values from an earlier read cannot be taken for new
  // ones. Byte 0 of the context is reserved and the ports start at byte 1, so bytes 1 to 8 are
  // copied down to entries 0 to 7.
  std::array<uint8_t, 8> Read(Rig& r, uint32_t devSpeed) {
    DmaBuffer context = r.d.Allocate(16, 16);
    EXPECT_EQ(r.Code({static_cast<uint32_t>(context.bus), static_cast<uint32_t>(context.bus >> 32), 0,
                      21u << 10 | devSpeed << 16}),
              1u);
    std::array<uint8_t, 16> bytes{};
    EXPECT_TRUE(r.d.Channel().ReadBuffer(context.handle, 0, 16, bytes.data()));
    std::array<uint8_t, 8> ports{};
    std::copy(bytes.begin() + 1, bytes.begin() + 9, ports.begin());
    return ports;
  }
  // An interrupt IN endpoint of 512 bytes (DCI 3) added to the device's slot.
  Trb ConfigureInterrupt(Rig& r, XhciDriver::Device& dev) {
    // Like ConfigureAddTrb but with EP Type 7, interrupt IN. The type is the point: a periodic
    // endpoint reserves bandwidth, a bulk endpoint does not. The upper half of the fifth dword
    // gives the payload to reserve, 512 bytes.
    auto ring = r.d.TransferRing(16);
    r.d.WriteContext(dev.input, 0, {0, 1u | 1u << 3, 0, 0, 0, 0, 0, 0});
    auto slot = r.d.ReadContext(dev.input, 1);
    slot[0] = (slot[0] & 0x07FFFFFFu) | 3u << 27;
    r.d.WriteContext(dev.input, 1, slot);
    r.d.WriteContext(dev.input, 4,
                     {3u << 16, 3u << 1 | 7u << 3 | 512u << 16, static_cast<uint32_t>(ring.ring.bus) | 1u,
                      static_cast<uint32_t>(ring.ring.bus >> 32), 512u << 16 | 512u, 0, 0, 0});
    return {static_cast<uint32_t>(dev.input.bus), static_cast<uint32_t>(dev.input.bus >> 32), 0,
            12u << 10 | dev.slot << 24};
  }
};

class PortBandwidth : public PortBandwidthRig, public ::testing::WithParamInterface<BandwidthCase> {};

TEST_P(PortBandwidth, IdleConfiguredAndGivenBack) {
  const BandwidthCase& c = GetParam();
  for (const uint32_t release : {10u, 17u}) {  // Disable Slot, Reset Device
    SCOPED_TRACE(release);
    Rig r(DeviceBench(XhciProfile{}));
    ASSERT_TRUE(r.ResetPort(1));
    EXPECT_EQ(Read(r, c.devSpeed), c.idle) << "idle";
    XhciDriver::Device dev = r.Addressed(false);
    ASSERT_EQ(r.Code(ConfigureInterrupt(r, dev)), 1u);
    // Only port 1's entry is replaced, so the comparison also shows that a reservation on one root
    // port leaves the other seven values alone.
    std::array<uint8_t, 8> busy = c.idle;
    busy[0] = c.busyPort1;
    EXPECT_EQ(Read(r, c.devSpeed), busy) << "the endpoint configured";
    ASSERT_EQ(r.Code(SlotCommand(release, dev.slot)), 1u);
    EXPECT_EQ(Read(r, c.devSpeed), c.idle) << "given back";
  }
}

// The 73 follows from the 512 bytes: a high-speed microframe carries 7,500 bytes, 512 of them are
// about 6.8 %, and 80 - 6.8 gives 73 in whole percent. The full and low rows keep 90 on port 1, as
// a high-speed endpoint does not draw on their share.
INSTANTIATE_TEST_SUITE_P(
    Speeds, PortBandwidth,
    ::testing::Values(BandwidthCase{"Full", 1, {90, 90, 90, 90, 0, 0, 0, 0}, 90},
                      BandwidthCase{"Low", 2, {90, 90, 90, 90, 0, 0, 0, 0}, 90},
                      BandwidthCase{"High", 3, {80, 80, 80, 80, 0, 0, 0, 0}, 73},
                      BandwidthCase{"Super", 4, {0, 0, 0, 0, 90, 90, 90, 90}, 0},
                      BandwidthCase{"SuperPlusOnGen1Ports", 5, {0, 0, 0, 0, 0, 0, 0, 0}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The faulty profiles' values, idle: each wrong in one way.
struct BandwidthFaultCase {
  const char* name;
  bool XhciFaults::*knob;
  uint32_t devSpeed;
  std::array<uint8_t, 8> idle;
};

class PortBandwidthFault : public PortBandwidthRig, public ::testing::WithParamInterface<BandwidthFaultCase> {};

// Only idle values are read and no device is touched, so neither a port reset nor a slot is
// needed.
TEST_P(PortBandwidthFault, IdleValues) {
  const BandwidthFaultCase& c = GetParam();
  XhciProfile profile;
  profile.faults.*c.knob = true;
  Rig r(DeviceBench(profile));
  EXPECT_EQ(Read(r, c.devSpeed), c.idle);
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, PortBandwidthFault,
    ::testing::Values(
        BandwidthFaultCase{"Usb3ReportsFullSpeed", &XhciFaults::usb3PortReportsUsb2Bandwidth, 1,
                           {90, 90, 90, 90, 90, 90, 90, 90}},
        BandwidthFaultCase{"Usb2ReportsSuperSpeed", &XhciFaults::usb2PortReportsSsBandwidth, 4,
                           {90, 90, 90, 90, 90, 90, 90, 90}},
        BandwidthFaultCase{"HighSpeedShort", &XhciFaults::highSpeedShare70, 3, {70, 70, 70, 70, 0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// A controller without the command ends it in TRB Error.
TEST_F(XhciSlots, GetPortBandwidthUnsupported) {
  XhciProfile profile;
  profile.getPortBandwidth = false;
  Rig r(DeviceBench(profile));
  DmaBuffer context = r.d.Allocate(16, 16);
  // Code 5 is TRB Error, the same answer a command of an undefined type gets.
  EXPECT_EQ(r.Code({static_cast<uint32_t>(context.bus), static_cast<uint32_t>(context.bus >> 32), 0,
                    21u << 10 | 3u << 16}),
            5u);
}

// A full-speed device below a high-speed hub draws from the hub's single
// transaction translator: 1,350 bytes a frame (90 % of 1,500). Two
// 1,023-byte isochronous endpoints are refused with Secondary Bandwidth
// Error and take nothing; one fits and leaves 21 % on every port of the hub
// for low and full speed (0 for the other speeds, and past the hub's ports);
// a second one is refused again; Disable Slot gives it all back.
TEST_F(PortBandwidthRig, TranslatorAdmitsAndRefuses) {
  Rig r(HubBench());
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device hub = r.Addressed(false);
  ASSERT_TRUE(r.d.Control(hub, r.ready.events, {0x00, 9, 1, 0, 0, 0, 0, 0}).status);
  const auto portStatus = [&] {
    auto status = r.d.Control(hub, r.ready.events, {0xA3, 0, 0, 0, 2, 0, 4, 0});
    return status.bytes.size() == 4 ? status.bytes[0] : 0;
  };
  for (const auto& [feature, bit] : {std::pair<uint8_t, uint8_t>{8, 1}, {4, 2}}) {
    ASSERT_TRUE(r.d.Control(hub, r.ready.events, {0x23, 3, feature, 0, 2, 0, 0, 0}).status);
    ASSERT_TRUE(r.d.Within(kPatience, [&] { return (portStatus() & bit) != 0; })) << int(feature);
  }
  auto hubRing = r.d.TransferRing(16);
  r.d.WriteContext(hub.input, 0, {0, 1u | 1u << 3, 0, 0, 0, 0, 0, 0});
  auto hubSlot = r.d.ReadContext(hub.input, 1);
  hubSlot[0] = (hubSlot[0] & 0x03FFFFFFu) | 1u << 26 | 3u << 27;
  hubSlot[1] = (hubSlot[1] & 0x00FFFFFFu) | 4u << 24;
  r.d.WriteContext(hub.input, 1, hubSlot);
  r.d.WriteContext(hub.input, 4, {12u << 16, 3u << 1 | 7u << 3 | 1u << 16, static_cast<uint32_t>(hubRing.ring.bus) | 1u,
                                  static_cast<uint32_t>(hubRing.ring.bus >> 32), 1, 0, 0, 0});
  ASSERT_EQ(r.Code({static_cast<uint32_t>(hub.input.bus), static_cast<uint32_t>(hub.input.bus >> 32), 0,
                    12u << 10 | hub.slot << 24}),
            1u);
  const uint32_t id = r.EnableSlot();
  XhciDriver::Device fs = r.d.PrepareDevice(
      r.slots, id,
      {.rootPort = 1, .speed = 1, .route = 2, .ttSlot = static_cast<uint8_t>(hub.slot), .ttPort = 2, .maxPacket0 = 8});
  ASSERT_EQ(r.Code(XhciDriver::AddressDeviceTrb(fs, false)), 1u);

  // The hub's Slot ID in the top byte asks about that hub's ports instead of the root ports. The
  // six bytes returned are the reserved one, the four ports and one beyond them, so a value
  // written past the last port shows up.
  const auto hubBytes = [&](uint32_t devSpeed) {
    DmaBuffer context = r.d.Allocate(16, 16);
    EXPECT_EQ(r.Code({static_cast<uint32_t>(context.bus), static_cast<uint32_t>(context.bus >> 32), 0,
                      21u << 10 | devSpeed << 16 | hub.slot << 24}),
              1u);
    std::array<uint8_t, 16> bytes{};
    EXPECT_TRUE(r.d.Channel().ReadBuffer(context.handle, 0, 16, bytes.data()));
    return std::array<uint8_t, 6>{bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]};
  };
  // Isochronous endpoints of 1,023 bytes a frame: OUT at DCI 2, IN at DCI 3 and 5.
  const auto configure = [&](std::initializer_list<uint32_t> dcis) {
    uint32_t add = 1;
    for (const uint32_t dci : dcis) {
      auto ring = r.d.TransferRing(16);
      // The direction follows from the DCI: even ones are OUT, type 1, and odd ones are IN, type
      // 5. The endpoint contexts leave the error count at 0, as isochronous transfers are not
      // retried.
      const uint32_t type = dci % 2 == 0 ? 1 : 5;
      r.d.WriteContext(fs.input, dci + 1,
                       {3u << 16, type << 3 | 1023u << 16, static_cast<uint32_t>(ring.ring.bus) | 1u,
                        static_cast<uint32_t>(ring.ring.bus >> 32), 1023u << 16, 0, 0, 0});
      add |= 1u << dci;
    }
    // Carries only the endpoints of this call. Endpoints added by an earlier successful call stay
    // configured, since nothing is dropped, and so they still count against the translator.
    r.d.WriteContext(fs.input, 0, {0, add, 0, 0, 0, 0, 0, 0});
    auto slot = r.d.ReadContext(fs.input, 1);
    // Context Entries is 5 in all calls, the highest DCI used in any of them, so it need not be
    // worked out from the list.
    slot[0] = (slot[0] & 0x07FFFFFFu) | 5u << 27;
    r.d.WriteContext(fs.input, 1, slot);
    return r.Code({static_cast<uint32_t>(fs.input.bus), static_cast<uint32_t>(fs.input.bus >> 32), 0,
                   12u << 10 | fs.slot << 24});
  };
  // 1,350 - 1,023 leaves 327 bytes of a 1,500-byte frame, which is 21.8 % and is reported as 21:
  // the share is cut to whole percent, not rounded.
  const std::array<uint8_t, 6> idle{0, 90, 90, 90, 90, 0}, busy{0, 21, 21, 21, 21, 0}, none{};
  EXPECT_EQ(hubBytes(1), idle) << "full speed, nothing reserved";
  EXPECT_EQ(hubBytes(3), none) << "high speed is not the translator's";
  EXPECT_EQ(configure({2, 5}), 35u) << "2,046 bytes: Secondary Bandwidth Error";
  EXPECT_EQ(hubBytes(1), idle) << "a refused configuration takes nothing";
  EXPECT_EQ(configure({2}), 1u);
  EXPECT_EQ(hubBytes(1), busy);
  EXPECT_EQ(hubBytes(2), busy) << "low speed shares the translator";
  EXPECT_EQ(hubBytes(4), none);
  // 327 bytes are left and 1,023 are asked for. The unchanged value afterwards shows that the
  // endpoint already running keeps its reservation when a later request is refused.
  EXPECT_EQ(configure({3}), 35u) << "a second endpoint: the translator is full";
  EXPECT_EQ(hubBytes(1), busy);
  ASSERT_EQ(r.Code(SlotCommand(10, fs.slot)), 1u);
  EXPECT_EQ(hubBytes(1), idle) << "Disable Slot gives it back";
  EXPECT_TRUE(r.d.Controller().DmaFaults().empty());
}

}  // namespace
}  // namespace rigsim::testing::slots

namespace rigsim::testing::slots {
namespace {

// ---------------------------------------------------------------- how a TD ends on the device's answer

BenchSpec MuttBenchWith(bool XhciFaults::*knob) {
  // A null knob means the good controller, which lets the tables below put the correct behaviour
  // and the faulty ones side by side in one column.
  BenchSpec spec = MuttBench();
  if (knob != nullptr) spec.controllers[0].config.xhci.faults.*knob = true;
  return spec;
}

// One 64-byte TD on a bulk endpoint of the MUTT: OUT 2 (DCI 4) answering
// STALL, or the loop-back pair OUT 1 / IN 1 (DCI 2 and 3) whose IN TRB asks
// for half the packet the OUT TRB sent (babble). The code of the TD's
// event (0: none within 100 ms), the endpoint's EP State, and how many
// tokens of the TD the trace shows 10 ms later (at least, when above 1).
struct EndingCase {
  const char* name;
  bool XhciFaults::*knob;  // nullptr: the good controller
  bool babble;
  uint32_t code;
  uint32_t state;
  size_t tries;
};

class TdEndings : public XhciSlots, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(TdEndings, TheEventAndTheEndpointFollowTheAnswer) {
  const EndingCase& c = GetParam();
  Rig r(MuttBenchWith(c.knob));
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device dev = r.Addressed(false);
  DmaBuffer buffer = r.d.Allocate(64, 1);
  BusTrace& trace = r.d.Controller().Trace();
  uint64_t trb = 0;
  uint32_t dci = 0;
  if (c.babble) {
    // The loop-back is what gives the IN side a full packet to send: the 64 bytes written to OUT 1
    // come back on IN 1.
    for (uint8_t entry : {0, 1}) ASSERT_TRUE(ChangeEntry(r, dev, DataEntry(entry), 0x01 | 0x02 | 2 << 2, 0));
    auto rings = AddEndpoints(r, dev, {{2, 2, 0}, {3, 6, 0}});  // bulk OUT 1, bulk IN 1
    // Placed without IOC, so a successful OUT TD stays silent and cannot be taken for a second
    // event further down.
    r.d.Place(rings[0], {static_cast<uint32_t>(buffer.bus), static_cast<uint32_t>(buffer.bus >> 32), 64, 1u << 10});
    r.d.RingEndpoint(dev.slot, 2);
    // Marked only after the OUT doorbell, because the tokens counted at the end are those of the
    // IN TD.
    trace.Mark("TD");
    // The TD has room for 32 bytes and the device sends its 64-byte packet: more than was asked
    // for is a babble, not a short packet.
    trb = PlaceNormal(r, rings[1], buffer, 32);
    dci = 3;
  } else {
    ASSERT_TRUE(ChangeEntry(r, dev, DataEntry(2), 0x01 | 2 << 2, 0x01));  // OUT 2 always STALLs
    auto rings = AddEndpoints(r, dev, {{4, 2, 3}});
    trace.Mark("TD");
    trb = PlaceNormal(r, rings[0], buffer, 64);
    dci = 4;
  }
  r.d.RingEndpoint(dev.slot, dci);
  const auto event = r.d.NextEventOf(r.ready.events, 32, Named(trb), 100);
  ASSERT_EQ(event.has_value(), c.code != 0);
  if (event) {
    EXPECT_EQ(Code(*event), c.code);
  }
  EXPECT_EQ(r.EpState(dev, dci), c.state);
  // The wait has a second use: it gives a controller that goes on polling a halted endpoint 10 ms
  // to do so, which is where the ten tokens of that row come from.
  EXPECT_FALSE(r.d.NextEventOf(r.ready.events, 32, 10)) << "one event at most";
  // The TD's tokens: one, or a halted endpoint tried again every ms.
  const size_t tokens = trace.Window().OfKind(c.babble ? TraceKind::In : TraceKind::Out).size();
  if (c.tries == 1) {
    EXPECT_EQ(tokens, 1u);
  } else {
    EXPECT_GE(tokens, c.tries);
  }
}

// Codes are 6 Stall Error, 4 USB Transaction Error, 3 Babble Detected and 13 Short Packet; states
// are 1 Running and 2 Halted. Each faulty row differs from its good row in code, state or number
// of tokens, which is how the knobs are told apart.
INSTANTIATE_TEST_SUITE_P(
    Rows, TdEndings,
    ::testing::Values(EndingCase{"Stall", nullptr, false, 6, 2, 1},
                      EndingCase{"StallAsTransactionError", &XhciFaults::stallAsTransactionError, false, 4, 2, 1},
                      EndingCase{"StallWithoutEvent", &XhciFaults::errorEventMissing, false, 0, 2, 1},
                      EndingCase{"StallNotHalted", &XhciFaults::haltNotWritten, false, 6, 1, 1},
                      EndingCase{"HaltedStallPolled", &XhciFaults::haltedEndpointPolled, false, 6, 2, 10},
                      EndingCase{"Babble", nullptr, true, 3, 2, 1},
                      EndingCase{"BabbleAsShortPacket", &XhciFaults::babbleAsShortPacket, true, 13, 1, 1},
                      EndingCase{"BabbleNotHalted", &XhciFaults::haltNotWritten, true, 3, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A configuration descriptor read into twice its length: the device ends
// the data stage short, the data stage's Event Data reports the bytes moved
// and nothing is written behind them (a faulty controller fills the rest).
class ShortControlReads : public XhciSlots, public ::testing::WithParamInterface<bool> {};

TEST_P(ShortControlReads, NothingIsWrittenBehindTheData) {
  const bool overrun = GetParam();
  Rig r(MuttBenchWith(overrun ? &XhciFaults::shortDataStageOverrun : nullptr));
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device dev = r.Addressed(false);
  const auto header = r.d.Control(dev, r.ready.events, GetDescriptor(2, 9));
  ASSERT_TRUE(header.status);
  // wTotalLength, low byte first, from bytes 2 and 3 of the descriptor's 9-byte header. A total of
  // 32 would make the next read ask for 64 bytes.
  const uint16_t total = static_cast<uint16_t>(header.bytes[2] | header.bytes[3] << 8);
  const auto read = r.d.Control(dev, r.ready.events, GetDescriptor(2, static_cast<uint16_t>(2 * total)));
  ASSERT_TRUE(read.data && read.status);
  EXPECT_EQ(Code(*read.status), 1u);
  EXPECT_EQ((*read.data)[2] & 0xFFFFFF, total) << "the bytes moved";
  // `read.bytes` spans the whole requested length and not just the bytes moved, so its second half
  // shows what the controller wrote behind the data. It has to be zero unless the fault is on.
  const bool clean = std::all_of(read.bytes.begin() + total, read.bytes.end(), [](uint8_t b) { return b == 0; });
  EXPECT_EQ(clean, !overrun);
}

INSTANTIATE_TEST_SUITE_P(Rows, ShortControlReads, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("Overrun") : std::string("Good"); });

// A 24-byte bulk OUT TD to OUT 2 (DCI 4) of the MUTT, which NAKs every try:
// never tried again once the command ends the slot's traffic; the faulty
// controllers go on trying once a frame.
struct NakedOutCase {
  const char* name;
  uint32_t command;        // 17 Reset Device, 10 Disable Slot
  bool XhciFaults::*knob;  // nullptr: the good controller
  bool triedAfter;
};

class NakedOutTries : public XhciSlots, public ::testing::WithParamInterface<NakedOutCase> {};

TEST_P(NakedOutTries, StopWhenTheSlotsTrafficEnds) {
  const NakedOutCase& c = GetParam();
  Rig r(MuttBenchWith(c.knob));
  ASSERT_TRUE(r.ResetPort(1));
  XhciDriver::Device dev = r.Addressed(false);
  ASSERT_TRUE(ChangeEntry(r, dev, DataEntry(2), 0x01 | 2 << 2, 0x02));  // OUT 2 always NAKs
  auto rings = AddEndpoints(r, dev, {{4, 2, 3}});
  DmaBuffer buffer = r.d.Allocate(24, 1);
  BusTrace& trace = r.d.Controller().Trace();
  trace.Mark("TD");
  const uint64_t trb = PlaceNormal(r, rings[0], buffer, 24);
  r.d.RingEndpoint(dev.slot, 4);
  // Counts OUT tokens since the mark. The mark is set after the endpoint's mode was changed, so
  // the control traffic before it is not included.
  const auto tokens = [&trace] { return trace.Window().OfKind(TraceKind::Out).size(); };
  EXPECT_FALSE(r.d.NextEventOf(r.ready.events, 32, Named(trb), 50)) << "a NAKed TD does not end";
  const size_t beforeCommand = tokens();
  EXPECT_GE(beforeCommand, 1u);
  // Confirms that the device really answers with NAK. An unanswered TD would also stay silent for
  // a while, but for another reason.
  const std::optional<TraceTransaction> naked = trace.Window().LastTransaction();
  ASSERT_TRUE(naked);
  EXPECT_EQ(naked->FinalHandshake(), TraceKind::Nak);
  const auto done = r.Cmd(SlotCommand(c.command, dev.slot));
  ASSERT_TRUE(done);
  EXPECT_EQ(Code(*done), 1u);
  // Counted again after the completion, since a try may still happen between placing the command
  // and its execution. Only what follows the completion is held against the controller.
  const size_t atCommand = tokens();
  EXPECT_FALSE(r.d.NextEventOf(r.ready.events, 32, Named(trb), 50));
  if (c.triedAfter) {
    // Fifty milliseconds have passed at about one try each, so 40 leaves some slack for tries that
    // fall just outside the wait.
    EXPECT_GE(tokens(), atCommand + 40) << "still tried once a ms";
  } else {
    EXPECT_EQ(tokens(), atCommand) << "never tried again";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NakedOutTries,
    ::testing::Values(NakedOutCase{"ResetDevice", 17, nullptr, false},
                      NakedOutCase{"DisableSlot", 10, nullptr, false},
                      NakedOutCase{"TriedAfterResetDevice", 17, &XhciFaults::nakedOutTriedAfterResetDevice, true},
                      NakedOutCase{"TriedAfterDisableSlot", 10, &XhciFaults::nakedOutTriedAfterDisableSlot, true},
                      // Each knob is about its own command only.
                      NakedOutCase{"ResetDeviceKnobAtDisableSlot", 10, &XhciFaults::nakedOutTriedAfterResetDevice,
                                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// Address Device with BSR 1 sends no SET_ADDRESS; a faulty controller does.
class BsrSetAddress : public XhciSlots, public ::testing::WithParamInterface<bool> {};

// The mark is set after the port reset and before the command, so the window holds only what
// Address Device itself sends. In a good controller BSR 1 blocks the request and no SETUP for
// SET_ADDRESS appears.
TEST_P(BsrSetAddress, OnTheBusOnlyWhenFaulty) {
  const bool faulty = GetParam();
  Rig r(MuttBenchWith(faulty ? &XhciFaults::setAddressSentWithBsr : nullptr));
  ASSERT_TRUE(r.ResetPort(1));
  BusTrace& trace = r.d.Controller().Trace();
  trace.Mark("BSR 1");
  (void)r.Addressed(true);
  size_t setAddresses = 0;
  // Counts by request code and not by the number of SETUP tokens, so another control request in
  // the window would not be mistaken for SET_ADDRESS.
  for (const TraceEvent& e : trace.Window().OfKind(TraceKind::Setup)) setAddresses += e.bRequest == 0x05 ? 1 : 0;
  EXPECT_EQ(setAddresses, faulty ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, BsrSetAddress, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("Faulty") : std::string("Good"); });

}  // namespace
}  // namespace rigsim::testing::slots
