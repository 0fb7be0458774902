// GET_DESCRIPTOR(device) round trips: through the driver channel, the device
// I/O layer and the simulated stack (what a test pays per request), side by
// side with the controller alone and with a direct call of the device model;
// and a bulk loop-back with the bus trace off, on, and read.
#include "bench_rig.h"

#include <rigsim/bench.h>
#include <rigsim/descriptor_device.h>

#include <drvchannel/devioctl.h>
#include <drvchannel/driver_handles.h>

#include <platform/event.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

constexpr uint8_t kSsPort = 5;

struct Rig {
  std::unique_ptr<rigsim::Bench> bench;
  std::unique_ptr<CDriverHandles> handles;
  std::unique_ptr<CXHCIDevIOCTL> channel;
  void* ep0 = nullptr;

  Rig() {
    bench = benchrig::LoadDefaultBench();
    handles = std::make_unique<CDriverHandles>(CXHCIDevIOCTL::Guid, true);
    channel = std::make_unique<CXHCIDevIOCTL>(handles.get());
    channel->HCInit();
    tagXHCI_ENUMERATE rec = benchrig::EnumerateSuperSpeed(channel.get(), kSsPort, false);
    channel->OpenEndpointXHCI(&ep0, rec.slotId, kSsPort, 0, 0, 0, 512, 0, 0, 0, 0, 0, 0, 3);
    if (!ep0) std::abort();
  }
};

void BM_ChannelAndStack(benchmark::State& state) {
  Rig rig;
  std::array<uint8_t, 18> data{};
  uint32_t statusWord = 0;
  kx::platform::Event event(kx::platform::ResetMode::Auto);
  CDevIOCTL::Overlapped ov(&event);
  _XHCI_TRANSFER_REQUEST req = benchrig::GetDeviceDescriptorRecord(rig.ep0, data, ov, statusWord);
  for (auto _ : state) {
    ov.Clear();
    if (!rig.channel->DoControlTransfer(&req) || statusWord != 18) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelAndStack);

// The controller alone: endpoint lookup, slot and device checks, the model.
void BM_ControllerOnly(benchmark::State& state) {
  Rig rig;
  rigsim::SimController& hc = rig.bench->Controller(0);
  std::array<uint8_t, 18> data{};
  const uint64_t ep0 = drvchannel::AddressOf(rig.ep0);
  for (auto _ : state) {
    std::unique_ptr<rigsim::PendingIo> io;
    const rigsim::Submission s = hc.SubmitControl(ep0, {0x80, 6, 0x0100, 0, 18}, data, 5000, io);
    if (s.statusWord != 18) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ControllerOnly);

// Reference: the device model answering the setup packet directly.
void BM_DeviceModelDirect(benchmark::State& state) {
  const rigsim::BenchSpec spec = rigsim::ReadBenchFile(rigsim::Bench::DefaultBenchFile());
  const auto good = std::find_if(spec.devices.begin(), spec.devices.end(),
                                 [](const rigsim::DeviceSpec& d) { return d.name == "ss-good"; });
  if (good == spec.devices.end()) std::abort();
  auto device = std::make_unique<rigsim::DescriptorDevice>(good->name, good->speed, good->descriptors, good->faults);
  device->OnAttach(rigsim::UsbSpeed::Super);
  device->OnBusReset();
  std::array<uint8_t, 18> data{};
  for (auto _ : state) {
    const rigsim::DeviceReply reply = device->Control({0x80, 6, 0x0100, 0, 18}, data);
    benchmark::DoNotOptimize(reply);
    benchmark::DoNotOptimize(data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceModelDirect);

// What the bus trace costs: a loop-back of 1,000 transfers (a 1024-byte
// bulk OUT to the echo device and the IN that brings it back, 500 of each)
// in stack mode, with the trace off, on, and on and read after the loop.
void BM_LoopBackTrace(benchmark::State& state) {
  constexpr uint8_t kEchoPort = 6;
  rigsim::BenchSpec spec = rigsim::ReadBenchFile(rigsim::Bench::DefaultBenchFile());
  spec.controllers[0].attached[kEchoPort - 1] = "echo";
  spec.controllers[0].config.traceEvents = state.range(0) != 0 ? rigsim::BusTrace::kDefaultCapacity : 0;
  const bool read = state.range(1) != 0;
  auto bench = std::make_unique<rigsim::Bench>(spec);
  if (!bench->Register()) std::abort();
  CDriverHandles handles(CXHCIDevIOCTL::Guid, true);
  CXHCIDevIOCTL channel(&handles);
  channel.HCInit();
  const tagXHCI_ENUMERATE rec = benchrig::EnumerateSuperSpeed(&channel, kEchoPort, false);
  void* ep0 = nullptr;
  channel.OpenEndpointXHCI(&ep0, rec.slotId, kEchoPort, 0, 0, 0, 512, 0, 0, 0, 0, 0, 0, 3);
  rigsim::SimController& hc = bench->Controller(0);
  std::unique_ptr<rigsim::PendingIo> io;
  if (!ep0 || hc.SubmitControl(drvchannel::AddressOf(ep0), {0x00, 9, 1, 0, 0}, {}, 5000, io).statusWord != 0)
    std::abort();
  uint64_t out = 0, in = 0;
  rigsim::EndpointParams p;
  p.slotId = rec.slotId;
  p.port = kEchoPort;
  p.type = 2;
  p.maxPacketSize = 1024;
  p.address = 0x01;
  hc.OpenEndpoint(p, out);
  p.address = 0x81;
  hc.OpenEndpoint(p, in);
  std::vector<uint8_t> data(1024, 0x5A);
  for (auto _ : state) {
    for (int i = 0; i < 500; ++i) {
      if (hc.SubmitTransfer(out, data, 5000, io).statusWord != 1024 || hc.SubmitTransfer(in, data, 5000, io).statusWord != 1024)
        state.SkipWithError("loop-back failed");
    }
    if (read) benchmark::DoNotOptimize(hc.Trace().Window().events.size());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_LoopBackTrace)->ArgNames({"trace", "read"})->Args({0, 0})->Args({1, 0})->Args({1, 1});

}  // namespace

BENCHMARK_MAIN();
