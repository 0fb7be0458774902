// The xHCI register model's costs as a controller test pays them: a register
// read through the driver channel (beside the same read on the controller
// alone), and a No Op command round trip (TRB written, doorbell, event in
// memory, interrupt wait completed, ERDP written) through the channel beside
// the same round trip on the controller alone with the event polled.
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

namespace {

using Trb = std::array<uint32_t, 4>;
constexpr uint32_t kOp = 1, kRt = 2, kDb = 3;
constexpr uint32_t kRingTrbs = 256;

struct Rig {
  std::unique_ptr<rigsim::Bench> bench;
  std::unique_ptr<CDriverHandles> handles;
  std::unique_ptr<CXHCIDevIOCTL> channel;

  Rig() {
    rigsim::BenchSpec spec;
    rigsim::ControllerSpec c;
    for (int i = 0; i < 4; ++i) c.config.ports.push_back({rigsim::PortProtocol::Usb2, rigsim::UsbSpeed::High, false});
    for (int i = 0; i < 4; ++i) c.config.ports.push_back({rigsim::PortProtocol::Usb3, rigsim::UsbSpeed::Super, false});
    c.attached.resize(8);
    spec.controllers.push_back(c);
    bench = std::make_unique<rigsim::Bench>(spec);
    if (!bench->Register()) std::abort();
    handles = std::make_unique<CDriverHandles>(CXHCIDevIOCTL::Guid, true);
    channel = std::make_unique<CXHCIDevIOCTL>(handles.get());
    if (!channel->HCInitWithMode(HostModePrimitive)) std::abort();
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

  explicit Rings(rigsim::SimController& controller) : hc(controller) {
    uint64_t address = 0, tableHandle = 0, tableBus = 0;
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
  void PlaceNoOp() {
    const uint32_t cycle = commandCycle ? 1u : 0u;
    Put(commandIndex, {0, 0, 0, (23u << 10) | cycle});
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
