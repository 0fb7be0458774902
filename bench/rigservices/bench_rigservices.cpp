// Synchronous GET_DESCRIPTOR(device) through the xHCI interface (request
// word, transfer record, completion and status decoding: what a device
// request of the rig costs), side by side with the same request sent through
// the driver channel alone with a record made once.
#include <rigservices/ts_event.h>
#include <rigservices/xhci_ts_interface.h>

#include "bench_rig.h"

#include <rigsim/bench.h>

#include <drvchannel/devioctl.h>
#include <drvchannel/driver_handles.h>
#include <platform/event.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace {

constexpr uint8_t kSsPort = 5;

// The default bench, its driver handles and one interface with the SuperSpeed
// device enumerated and addressed.
struct Rig {
  std::unique_ptr<rigsim::Bench> bench;
  std::unique_ptr<CDriverHandles> handles;
  std::unique_ptr<CXHCITSInterface> iface;
  void* ep0 = nullptr;

  Rig() {
    bench = benchrig::LoadDefaultBench();
    handles = std::make_unique<CDriverHandles>(CXHCIDevIOCTL::Guid, true);
    iface = std::make_unique<CXHCITSInterface>(handles.get());
    if (iface->HCReset() != 0) std::abort();
    tagXHCI_ENUMERATE rec = benchrig::EnumerateSuperSpeed(iface->GetXHCIDevIOCTL(), kSsPort, true);
    ep0 = iface->OpenEndPointHandleXHCI(rec.slotId, kSsPort, 0, 0, 0, 512, 0, 0, 0, 0, 0, 0, 3);
    uint8_t address = 0;
    if (ep0 == nullptr || iface->EnumerateSetAddress(rec.slotId, &address) != 0) std::abort();
  }
};

void BM_InterfaceDoRequest(benchmark::State& state) {
  Rig rig;
  std::array<uint8_t, 18> data{};
  tagTS_CONTROL_REQUEST request{};
  request.direction = 1;
  request.bRequest = 6;
  request.wValue = 0x0100;
  request.pInBuffer = data.data();
  request.inLength = 18;
  for (auto _ : state) {
    if (rig.iface->DoRequest(request, rig.ep0, nullptr, 5000) != 18) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InterfaceDoRequest);

// Reference: the channel alone, with one record and event made before the loop.
void BM_ChannelOnly(benchmark::State& state) {
  Rig rig;
  std::array<uint8_t, 18> data{};
  uint32_t statusWord = 0;
  kx::platform::Event event(kx::platform::ResetMode::Auto);
  CDevIOCTL::Overlapped ov(&event);
  _XHCI_TRANSFER_REQUEST req = benchrig::GetDeviceDescriptorRecord(rig.ep0, data, ov, statusWord);
  req.optionByte = 1;
  CXHCIDevIOCTL* channel = rig.iface->GetXHCIDevIOCTL();
  for (auto _ : state) {
    ov.Clear();
    if (!channel->DoControlTransfer(&req) || statusWord != 18) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelOnly);

}  // namespace

BENCHMARK_MAIN();
