// The xHCI register model's costs as a controller test pays them: a register
// read through the driver channel (beside the same read on the controller
// alone), a No Op command round trip (TRB written, doorbell, event in
// memory, interrupt wait completed, ERDP written) through the channel beside
// the same round trip on the controller alone with the event polled, an
// Enable Slot and Disable Slot pair on a controller of 255 slots (the slot
// command test issues about 98,000 of them there), and a
// GET_DESCRIPTOR(device) over TRBs on a device's default control endpoint
// (Setup, Data and Status Stage with their Event Data TRBs, one doorbell,
// both events through the interrupt path).
#include <rigsim/bench.h>
#include <rigsim/bench_file.h>

#include <drvchannel/devioctl.h>
#include <drvchannel/driver_handles.h>

#include <platform/clock.h>
#include <platform/event.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Trb = std::array<uint32_t, 4>;
constexpr uint32_t kOp = 1, kRt = 2, kDb = 3;
constexpr uint32_t kRingTrbs = 256;

const std::vector<uint8_t> kDeviceDescriptor = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x5C,
                                                0x7A, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};

struct Rig {
  std::unique_ptr<rigsim::Bench> bench;
  std::unique_ptr<CDriverHandles> handles;
  std::unique_ptr<CXHCIDevIOCTL> channel;

  // `device`: a high-speed device on root port 1; `slots`: MaxSlots.
  explicit Rig(bool device = false, uint8_t slots = 32) : Rig(Spec(device, slots)) {}
  explicit Rig(const rigsim::BenchSpec& spec) {
    bench = std::make_unique<rigsim::Bench>(spec);
    if (!bench->Register()) std::abort();
    handles = std::make_unique<CDriverHandles>(CXHCIDevIOCTL::Guid, true);
    channel = std::make_unique<CXHCIDevIOCTL>(handles.get());
    if (!channel->HCInitWithMode(HostModePrimitive)) std::abort();
  }
  static rigsim::BenchSpec Spec(bool device, uint8_t slots) {
    rigsim::BenchSpec spec;
    rigsim::ControllerSpec c;
    c.config.maxSlots = slots;
    c.config.xhci.maxScratchpads = 0;
    for (int i = 0; i < 4; ++i) c.config.ports.push_back({rigsim::PortProtocol::Usb2, rigsim::UsbSpeed::High, false});
    for (int i = 0; i < 4; ++i) c.config.ports.push_back({rigsim::PortProtocol::Usb3, rigsim::UsbSpeed::Super, false});
    c.attached.resize(8);
    if (device) {
      rigsim::DeviceSpec d;
      d.name = "dut";
      d.descriptors.device = kDeviceDescriptor;
      d.descriptors.configurations = {{0x09, 0x02, 0x09, 0x00, 0x00, 0x01, 0x00, 0x80, 0x32}};
      spec.devices.push_back(d);
      c.attached[0] = "dut";
    }
    spec.controllers.push_back(c);
    return spec;
  }
  rigsim::SimController& Controller() { return bench->Controller(0); }
};

// A running controller with one event ring and a command ring.
struct Rings {
  rigsim::SimController& hc;
  uint64_t eventHandle = 0, eventBus = 0, commandHandle = 0, commandBus = 0;
  uint32_t eventIndex = 0, commandIndex = 0;
  bool eventCycle = true;
  bool commandCycle = true;

  // `slots`: MaxSlotsEn, with a DCBAA of that many entries.
  explicit Rings(rigsim::SimController& controller, uint32_t slots = 0) : hc(controller) {
    uint64_t address = 0, tableHandle = 0, tableBus = 0;
    if (slots != 0) {
      uint64_t dcbaaHandle = 0, dcbaaBus = 0;
      hc.AllocateBuffer(8 * (slots + 1), 64, dcbaaHandle, address, dcbaaBus);
      hc.WriteRegister64(kOp, 0x30, dcbaaBus);
      hc.WriteRegister(kOp, 0x38, slots);
    }
    hc.AllocateBuffer(64, 64, tableHandle, address, tableBus);
    hc.AllocateBuffer(16 * kRingTrbs, 64, eventHandle, address, eventBus);
    hc.AllocateBuffer(16 * (kRingTrbs + 1), 64, commandHandle, address, commandBus);
    const uint32_t entry[4] = {static_cast<uint32_t>(eventBus), static_cast<uint32_t>(eventBus >> 32), kRingTrbs, 0};
    hc.WriteBuffer(tableHandle, 0, {reinterpret_cast<const uint8_t*>(entry), 16});
    hc.WriteRegister(kRt, 0x28, 1);
    hc.WriteRegister64(kRt, 0x38, eventBus | 8);
    hc.WriteRegister64(kRt, 0x30, tableBus);
    hc.WriteRegister(kRt, 0x24, 0);  // no moderation
    hc.WriteRegister(kRt, 0x20, 2);
    hc.WriteRegister64(kOp, 0x18, commandBus | 1);
    hc.WriteRegister(kOp, 0x00, 1 | 4);
    uint32_t sts = 1;
    while (sts & 1) {
      kx::platform::SleepUs(100);
      hc.ReadRegister(kOp, 0x04, sts);
    }
  }

  void Put(uint32_t index, const Trb& t) {
    hc.WriteBuffer(commandHandle, index * 16, {reinterpret_cast<const uint8_t*>(t.data()), 16});
  }
  // Commands go round the ring; its last TRB links back and toggles the cycle.
  void PlaceNoOp() { Place({0, 0, 0, 23u << 10}); }
  void Place(Trb command) {
    const uint32_t cycle = commandCycle ? 1u : 0u;
    command[3] |= cycle;
    Put(commandIndex, command);
    if (++commandIndex == kRingTrbs) {
      Put(commandIndex, {static_cast<uint32_t>(commandBus), static_cast<uint32_t>(commandBus >> 32), 0,
                         (6u << 10) | 2u | cycle});
      commandIndex = 0;
      commandCycle = !commandCycle;
    }
  }
  bool NextEvent(Trb& t) {
    hc.ReadBuffer(eventHandle, eventIndex * 16, {reinterpret_cast<uint8_t*>(t.data()), 16});
    if ((t[3] & 1u) != (eventCycle ? 1u : 0u)) return false;
    if (++eventIndex == kRingTrbs) {
      eventIndex = 0;
      eventCycle = !eventCycle;
    }
    return true;
  }
  void Acknowledge() { hc.WriteRegister64(kRt, 0x38, (eventBus + 16ull * eventIndex) | 8); }
};

void BM_RegisterReadChannel(benchmark::State& state) {
  Rig rig;
  uint32_t value = 0;
  for (auto _ : state) {
    rig.channel->ReadWriteRegister({kOp, 0x04}, value, 1);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_RegisterReadChannel);

void BM_RegisterReadControllerOnly(benchmark::State& state) {
  Rig rig;
  uint32_t value = 0;
  for (auto _ : state) {
    rig.Controller().ReadRegister(kOp, 0x04, value);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_RegisterReadControllerOnly);

void BM_NoOpRoundTripChannel(benchmark::State& state) {
  Rig rig;
  Rings rings(rig.Controller());
  kx::platform::Event done(kx::platform::ResetMode::Manual);
  for (auto _ : state) {
    rings.PlaceNoOp();
    done.Reset();
    CDevIOCTL::Overlapped ov(&done);
    CXHCIDevIOCTL::WAIT_FOR_INTERRUPT_PARAM result;
    rig.channel->RequestWaitForInterrupt(result, ov);
    uint32_t ring = 0;
    rig.channel->ReadWriteRegister({kDb, 0}, ring, 0);
    rig.channel->WaitForInterruptResult(ov, 1);
    Trb event{};
    if (!rings.NextEvent(event)) state.SkipWithError("interrupt without an event");
    rings.Acknowledge();
  }
}
BENCHMARK(BM_NoOpRoundTripChannel)->UseRealTime();

// One command through the channel: placed, doorbell, interrupt wait, event
// read and acknowledged.
Trb CommandRoundTrip(Rig& rig, Rings& rings, const Trb& command) {
  kx::platform::Event done(kx::platform::ResetMode::Manual);
  rings.Place(command);
  CDevIOCTL::Overlapped ov(&done);
  CXHCIDevIOCTL::WAIT_FOR_INTERRUPT_PARAM result;
  rig.channel->RequestWaitForInterrupt(result, ov);
  uint32_t ring = 0;
  rig.channel->ReadWriteRegister({kDb, 0}, ring, 0);
  rig.channel->WaitForInterruptResult(ov, 1);
  Trb event{};
  while (!rings.NextEvent(event)) kx::platform::SleepUs(1);
  rings.Acknowledge();
  return event;
}

// Enable Slot and Disable Slot of the slot it gave, on a controller of 255
// slots of which the first `range(0)` are taken: the search for the lowest
// free id is the part that grows with the slots.
void BM_EnableDisableSlotRoundTripChannel(benchmark::State& state) {
  Rig rig(false, 255);
  Rings rings(rig.Controller(), 255);
  for (int64_t i = 0; i < state.range(0); ++i) CommandRoundTrip(rig, rings, {0, 0, 0, 9u << 10});
  for (auto _ : state) {
    const Trb enabled = CommandRoundTrip(rig, rings, {0, 0, 0, 9u << 10});
    if ((enabled[2] >> 24) != 1) state.SkipWithError("Enable Slot failed");
    const Trb disabled = CommandRoundTrip(rig, rings, {0, 0, 0, 10u << 10 | (enabled[3] & 0xFF000000u)});
    if ((disabled[2] >> 24) != 1) state.SkipWithError("Disable Slot failed");
  }
}
BENCHMARK(BM_EnableDisableSlotRoundTripChannel)->Arg(0)->Arg(254)->UseRealTime();

void BM_NoOpRoundTripControllerPolled(benchmark::State& state) {
  Rig rig;
  Rings rings(rig.Controller());
  for (auto _ : state) {
    rings.PlaceNoOp();
    rig.Controller().WriteRegister(kDb, 0, 0);
    Trb event{};
    while (!rings.NextEvent(event)) kx::platform::SleepUs(1);
    rings.Acknowledge();
  }
}
BENCHMARK(BM_NoOpRoundTripControllerPolled)->UseRealTime();

// A transfer ring in driver memory: TRBs placed with the producer's cycle,
// the last slot a Link TRB back to the start.
struct ProducerRing {
  rigsim::SimController& hc;
  uint64_t handle = 0, bus = 0;
  uint32_t index = 0;
  bool cycle = true;

  explicit ProducerRing(rigsim::SimController& controller) : hc(controller) {
    uint64_t address = 0;
    hc.AllocateBuffer(16 * (kRingTrbs + 1), 64, handle, address, bus);
  }
  uint64_t Place(Trb t) {
    t[3] = (t[3] & ~1u) | (cycle ? 1u : 0u);
    const uint64_t at = bus + 16ull * index;
    hc.WriteBuffer(handle, index * 16, {reinterpret_cast<const uint8_t*>(t.data()), 16});
    if (++index == kRingTrbs) {
      const Trb link = {static_cast<uint32_t>(bus), static_cast<uint32_t>(bus >> 32), 0,
                        (6u << 10) | 2u | (cycle ? 1u : 0u)};
      hc.WriteBuffer(handle, index * 16, {reinterpret_cast<const uint8_t*>(link.data()), 16});
      index = 0;
      cycle = !cycle;
    }
    return at;
  }
};

// Rings on a halted controller, then the DCBAA with its scratchpads, the
// port reset and a slot addressed with EP0's ring: what GET_DESCRIPTOR over
// TRBs needs.
struct AddressedDevice {
  Rings rings;
  ProducerRing ep0;
  uint32_t slot = 0;
  uint64_t dataHandle = 0, dataBus = 0;

  // `speed`: the Slot Context's (3 high speed, 2 low speed); `maxPacket0`: EP0's.
  explicit AddressedDevice(rigsim::SimController& hc, uint32_t speed = 3, uint32_t maxPacket0 = 64)
      : rings(hc), ep0(hc) {
    uint64_t address = 0, handle = 0, dcbaa = 0;
    hc.WriteRegister(kOp, 0x00, 0);  // halted for CONFIG and DCBAAP
    WaitFor(hc, [&] { return Sts(hc) & 1; });
    hc.AllocateBuffer(8 * 9, 64, handle, address, dcbaa);
    uint32_t hcs2 = 0;
    hc.ReadRegister(0, 0x08, hcs2);
    const uint32_t scratchpads = ((hcs2 >> 21) & 0x1F) << 5 | (hcs2 >> 27);
    if (scratchpads) {
      uint64_t arrayHandle = 0, array = 0;
      hc.AllocateBuffer(8 * scratchpads, 64, arrayHandle, address, array);
      for (uint32_t i = 0; i < scratchpads; ++i) {
        uint64_t pageHandle = 0, page = 0;
        hc.AllocateBuffer(4096, 4096, pageHandle, address, page);
        hc.WriteBuffer(arrayHandle, 8 * i, {reinterpret_cast<const uint8_t*>(&page), 8});
      }
      hc.WriteBuffer(handle, 0, {reinterpret_cast<const uint8_t*>(&array), 8});
    }
    hc.WriteRegister(kOp, 0x38, 8);
    hc.WriteRegister64(kOp, 0x30, dcbaa);
    hc.WriteRegister(kOp, 0x00, 1 | 4);
    WaitFor(hc, [&] { return (Sts(hc) & 1) == 0; });
    hc.WriteRegister(kOp, 0x400, (1u << 9) | (1u << 4));  // PR on root port 1
    WaitFor(hc, [&] {
      uint32_t portsc = 0;
      hc.ReadRegister(kOp, 0x400, portsc);
      return (portsc & (1u << 21)) != 0;
    });
    hc.WriteRegister(kOp, 0x400, (1u << 9) | (0x7Fu << 17));
    slot = Command({0, 0, 0, 9u << 10})[3] >> 24;
    uint64_t outputHandle = 0, output = 0, inputHandle = 0, input = 0;
    hc.AllocateBuffer(32 * 32, 64, outputHandle, address, output);
    hc.AllocateBuffer(33 * 32, 64, inputHandle, address, input);
    hc.WriteBuffer(handle, 8 * slot, {reinterpret_cast<const uint8_t*>(&output), 8});
    const uint32_t contexts[24] = {0, 3, 0, 0, 0, 0, 0, 0,                                      // add A0, A1
                                   speed << 20 | 1u << 27, 1u << 16, 0, 0, 0, 0, 0, 0,          // port 1
                                   0, 3u << 1 | 4u << 3 | maxPacket0 << 16, static_cast<uint32_t>(ep0.bus) | 1u,
                                   static_cast<uint32_t>(ep0.bus >> 32), 8, 0, 0, 0};            // EP0
    hc.WriteBuffer(inputHandle, 0, {reinterpret_cast<const uint8_t*>(contexts), sizeof contexts});
    if (Code(Command({static_cast<uint32_t>(input), static_cast<uint32_t>(input >> 32), 0, 11u << 10 | slot << 24})) != 1)
      std::abort();
    hc.AllocateBuffer(18, 1, dataHandle, address, dataBus);
  }
  static uint32_t Sts(rigsim::SimController& hc) {
    uint32_t sts = 0;
    hc.ReadRegister(kOp, 0x04, sts);
    return sts;
  }
  template <typename F>
  static void WaitFor(rigsim::SimController&, F done) {
    while (!done()) kx::platform::SleepUs(50);
  }
  static uint32_t Code(const Trb& t) { return t[2] >> 24; }
  // A command with its completion polled (other events passed over).
  Trb Command(Trb t) {
    rings.Put(rings.commandIndex++, {t[0], t[1], t[2], t[3] | 1u});
    rings.hc.WriteRegister(kDb, 0, 0);
    Trb event{};
    for (;;) {
      while (!rings.NextEvent(event)) kx::platform::SleepUs(10);
      rings.Acknowledge();
      if (((event[3] >> 10) & 0x3F) == 33) return event;
    }
  }
  // GET_DESCRIPTOR(device) as the controller tests place it.
  void PlaceGetDescriptor() {
    ep0.Place({0x01000680, 0x00120000, 8, 2u << 10 | 1u << 6});
    const uint64_t data = ep0.Place({static_cast<uint32_t>(dataBus), static_cast<uint32_t>(dataBus >> 32), 18,
                                     3u << 10 | 1u << 4 | 1u << 1 | 1u << 16});
    ep0.Place({static_cast<uint32_t>(data), static_cast<uint32_t>(data >> 32), 0, 7u << 10 | 1u << 5});
    const uint64_t status = ep0.Place({0, 0, 0, 4u << 10 | 1u << 4 | 1u << 1});
    ep0.Place({static_cast<uint32_t>(status), static_cast<uint32_t>(status >> 32), 0, 7u << 10 | 1u << 5});
  }
};

void BM_GetDescriptorOverTrbsChannel(benchmark::State& state) {
  Rig rig(true);
  AddressedDevice device(rig.Controller());
  kx::platform::Event done(kx::platform::ResetMode::Manual);
  const uint32_t doorbell = 4 * device.slot;
  for (auto _ : state) {
    device.PlaceGetDescriptor();
    uint32_t seen = 0;
    uint32_t target = 1;
    done.Reset();
    auto ov = std::make_unique<CDevIOCTL::Overlapped>(&done);
    CXHCIDevIOCTL::WAIT_FOR_INTERRUPT_PARAM result;
    rig.channel->RequestWaitForInterrupt(result, *ov);
    rig.channel->ReadWriteRegister({kDb, doorbell}, target, 0);
    for (;;) {
      rig.channel->WaitForInterruptResult(*ov, 1);
      Trb event{};
      while (device.rings.NextEvent(event))
        if (((event[3] >> 10) & 0x3F) == 32 && (event[3] & 4u)) ++seen;
      device.rings.Acknowledge();  // an event after the read interrupts again
      if (seen >= 2) break;
      done.Reset();
      ov = std::make_unique<CDevIOCTL::Overlapped>(&done);
      rig.channel->RequestWaitForInterrupt(result, *ov);
    }
  }
  std::array<uint8_t, 18> bytes{};
  rig.Controller().ReadBuffer(device.dataHandle, 0, bytes);
  if (!std::equal(bytes.begin(), bytes.end(), kDeviceDescriptor.begin())) state.SkipWithError("wrong descriptor bytes");
}
BENCHMARK(BM_GetDescriptorOverTrbsChannel)->UseRealTime();

// ---- a TD that loops back on itself ----

// A low-speed compliance device (its test firmware runs from the start) on
// root port 1, addressed, with its interrupt loop-back pair configured: OUT
// DCI 2 and IN DCI 3, 8-byte packets.
rigsim::BenchSpec LowSpeedLoopBack() {
  rigsim::BenchSpec spec = Rig::Spec(false, 8);
  rigsim::DeviceSpec d;
  d.name = "ls";
  d.speed = rigsim::UsbSpeed::Low;
  d.model = rigsim::DeviceSpec::Model::Compliance;
  spec.devices.push_back(d);
  spec.controllers[0].attached[0] = "ls";
  return spec;
}

struct LoopBackPair {
  static constexpr uint32_t kOutDci = 2, kInDci = 3;
  AddressedDevice device;
  ProducerRing out;
  uint64_t inHandle = 0, inBus = 0;  // the IN ring, written once
  uint64_t dataHandle = 0, dataBus = 0;
  std::vector<uint32_t> inCodes;  // the IN endpoint's events since the last RunForOneMs

  // `looped`: the IN ring holds sixteen chained 8-byte Normal TRBs and a
  // Link TRB back to the first (a TD without an end); else one 8-byte
  // Normal TRB with IOC and nothing owned after it.
  LoopBackPair(rigsim::SimController& hc, bool looped) : device(hc, 2, 8), out(hc) {
    uint64_t address = 0;
    hc.AllocateBuffer(16 * 18, 64, inHandle, address, inBus);
    hc.AllocateBuffer(64, 64, dataHandle, address, dataBus);
    const Trb normal = {static_cast<uint32_t>(dataBus), static_cast<uint32_t>(dataBus >> 32), 8,
                        1u << 10 | (looped ? 1u << 4 : 1u << 5) | 1u};
    const uint32_t trbs = looped ? 16 : 1;
    for (uint32_t i = 0; i < trbs; ++i) PutIn(i, normal);
    if (looped) PutIn(16, {static_cast<uint32_t>(inBus), static_cast<uint32_t>(inBus >> 32), 0, 6u << 10 | 1u << 4 | 1u});
    uint64_t inputHandle = 0, input = 0;
    hc.AllocateBuffer(33 * 32, 64, inputHandle, address, input);
    const auto endpoint = [](uint32_t type, uint64_t ring) {
      return std::array<uint32_t, 8>{3u << 16, 3u << 1 | type << 3 | 8u << 16, static_cast<uint32_t>(ring) | 1u,
                                     static_cast<uint32_t>(ring >> 32), 0x00080008u, 0, 0, 0};
    };
    const std::array<uint32_t, 8> control = {0, 1u | 1u << kOutDci | 1u << kInDci, 0, 0, 0, 0, 0, 0};
    const std::array<uint32_t, 8> slot = {2u << 20 | kInDci << 27, 1u << 16, 0, 0, 0, 0, 0, 0};
    const auto put = [&](uint32_t index, const std::array<uint32_t, 8>& context) {
      hc.WriteBuffer(inputHandle, 32 * index, {reinterpret_cast<const uint8_t*>(context.data()), 32});
    };
    put(0, control);
    put(1, slot);
    put(kOutDci + 1, endpoint(3, out.bus));  // Interrupt OUT
    put(kInDci + 1, endpoint(7, inBus));     // Interrupt IN
    if (AddressedDevice::Code(Command({static_cast<uint32_t>(input), static_cast<uint32_t>(input >> 32), 0,
                                       12u << 10 | device.slot << 24})) != 1)
      std::abort();
  }
  void PutIn(uint32_t index, const Trb& t) {
    device.rings.hc.WriteBuffer(inHandle, 16 * index, {reinterpret_cast<const uint8_t*>(t.data()), 16});
  }
  // A command round the ring, its completion polled (transfer events passed over).
  Trb Command(const Trb& t) {
    device.rings.Place(t);
    device.rings.hc.WriteRegister(kDb, 0, 0);
    return Next(33);
  }
  Trb Next(uint32_t type) {
    Trb event{};
    for (;;) {
      while (!device.rings.NextEvent(event)) kx::platform::SleepUs(10);
      device.rings.Acknowledge();
      const uint32_t kind = (event[3] >> 10) & 0x3F;
      if (kind == 32 && ((event[3] >> 16) & 0x1F) == kInDci) inCodes.push_back(event[2] >> 24);
      if (kind == type) return event;
    }
  }
  // Seven bytes sent to the device: one packet short of the IN TRB's eight.
  void Fill() {
    out.Place({static_cast<uint32_t>(dataBus), static_cast<uint32_t>(dataBus >> 32), 7, 1u << 10 | 1u << 5});
    device.rings.hc.WriteRegister(kDb, 4 * device.slot, kOutDci);
    Next(32);
  }
  // The IN TD run, 1 ms of bus time, the endpoint stopped and set back to
  // the ring's start.
  void RunForOneMs() {
    inCodes.clear();
    device.rings.hc.WriteRegister(kDb, 4 * device.slot, kInDci);
    kx::platform::SleepMs(1);
    const uint32_t slotBits = device.slot << 24;
    if (AddressedDevice::Code(Command({0, 0, 0, 15u << 10 | kInDci << 16 | slotBits})) != 1) std::abort();
    if (AddressedDevice::Code(Command({static_cast<uint32_t>(inBus) | 1u, static_cast<uint32_t>(inBus >> 32), 0,
                                       16u << 10 | kInDci << 16 | slotBits})) != 1)
      std::abort();
  }
};

// CPU time of the controller and the test together (process CPU) for one
// IN TD ended short by a packet one byte short and stopped after 1 ms of
// bus time under virtual time: with `range(0)` 1 a TD that loops back on
// itself, which the controller searches one lap for its end and then leaves
// waiting (it must not spin through the millisecond); with 0 the reference,
// a TD that ends at once.
void BM_ShortTdStoppedAfterOneMs(benchmark::State& state) {
  kx::platform::SetVirtualTimeForTesting(true);
  {
    auto self = kx::platform::ThreadRegistration::ForCurrentThread("looped td bench");
    Rig rig(LowSpeedLoopBack());
    const bool looped = state.range(0) == 1;
    LoopBackPair pair(rig.Controller(), looped);
    // The looped TD reports only its stop (Stopped - Short Packet); the
    // reference its short packet, then the stop between TDs (Stopped -
    // Length Invalid).
    const std::vector<uint32_t> expected = looped ? std::vector<uint32_t>{28} : std::vector<uint32_t>{13, 27};
    for (auto _ : state) {
      pair.Fill();
      pair.RunForOneMs();
      if (pair.inCodes != expected) {
        state.SkipWithError("the IN endpoint's events are not the TD's");
        break;
      }
    }
  }
  kx::platform::SetVirtualTimeForTesting(false);
}
BENCHMARK(BM_ShortTdStoppedAfterOneMs)->ArgName("looped")->Arg(0)->Arg(1)->MeasureProcessCPUTime();

// MFINDEX across a 1000 ms sleep, as the run/stop test counts it (it takes
// 7840 to 8160 microframes): the overshoot past 8000 under scaled time at
// 0.1 and 1, beside virtual time, where it is exactly 0. Arg: the scale in
// tenths; 0 for virtual time.
void BM_MfindexOverOneSecondSleep(benchmark::State& state) {
  const bool virtualTime = state.range(0) == 0;
  if (virtualTime) kx::platform::SetVirtualTimeForTesting(true);
  else kx::platform::SetTimeScaleForTesting(static_cast<double>(state.range(0)) / 10.0);
  {
    auto self = virtualTime ? kx::platform::ThreadRegistration::ForCurrentThread("mfindex bench")
                            : kx::platform::ThreadRegistration{};
    Rig rig;
    Rings rings(rig.Controller());
    double total = 0, worst = 0;
    for (auto _ : state) {
      uint32_t before = 0, after = 0;
      rig.channel->ReadWriteRegister({kRt, 0}, before, 1);
      kx::platform::SleepMs(1000);
      rig.channel->ReadWriteRegister({kRt, 0}, after, 1);
      const double overshoot = static_cast<double>((after - before) & 0x3FFF) - 8000.0;
      total += overshoot;
      worst = std::max(worst, overshoot);
    }
    state.counters["overshoot_mean"] = total / static_cast<double>(state.iterations());
    state.counters["overshoot_max"] = worst;
  }
  if (virtualTime) kx::platform::SetVirtualTimeForTesting(false);
  else kx::platform::SetTimeScaleForTesting(1.0);
}
BENCHMARK(BM_MfindexOverOneSecondSleep)->Arg(0)->Arg(1)->Arg(10)->Iterations(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
