// A simulated GET_DESCRIPTOR(device) round trip through the driver channel,
// the device I/O layer and the simulated stack, in virtual time beside scaled
// time, and the ratio of the two measured in one run: virtual time's
// bookkeeping must not make a request dearer.
#include "bench_rig.h"

#include <rigsim/bench.h>

#include <drvchannel/devioctl.h>
#include <drvchannel/driver_handles.h>

#include <platform/clock.h>
#include <platform/event.h>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>

namespace {

constexpr uint8_t kSsPort = 5;

// The bench with the SuperSpeed device addressed, and one request ready to send.
struct Rig {
  std::unique_ptr<rigsim::Bench> bench;
  std::unique_ptr<CDriverHandles> handles;
  std::unique_ptr<CXHCIDevIOCTL> channel;
  void* ep0 = nullptr;
  std::array<uint8_t, 18> data{};
  uint32_t statusWord = 0;
  kx::platform::Event event{kx::platform::ResetMode::Auto};
  CDevIOCTL::Overlapped ov{&event};
  _XHCI_TRANSFER_REQUEST req;

  Rig() {
    bench = benchrig::LoadDefaultBench();
    handles = std::make_unique<CDriverHandles>(CXHCIDevIOCTL::Guid, true);
    channel = std::make_unique<CXHCIDevIOCTL>(handles.get());
    channel->HCInit();
    tagXHCI_ENUMERATE rec = benchrig::EnumerateSuperSpeed(channel.get(), kSsPort, false);
    channel->OpenEndpointXHCI(&ep0, rec.slotId, kSsPort, 0, 0, 0, 512, 0, 0, 0, 0, 0, 0, 3);
    if (!ep0) std::abort();
    req = benchrig::GetDeviceDescriptorRecord(ep0, data, ov, statusWord);
  }

  bool RoundTrip() {
    ov.Clear();
    const bool ok = channel->DoControlTransfer(&req) && statusWord == 18;
    benchmark::DoNotOptimize(data);
    return ok;
  }
};

// The mode for the life of one benchmark, with this thread taking part.
class TimeMode {
 public:
  explicit TimeMode(bool virtualTime) : virtual_(virtualTime) {
    if (virtual_) {
      kx::platform::SetVirtualTimeForTesting(true);
      self_ = kx::platform::ThreadRegistration::ForCurrentThread("benchmark");
    } else {
      kx::platform::SetTimeScaleForTesting(0.01);
    }
  }
  ~TimeMode() {
    self_ = kx::platform::ThreadRegistration();
    kx::platform::SetVirtualTimeForTesting(false);
    kx::platform::SetTimeScaleForTesting(1.0);
  }

 private:
  bool virtual_;
  kx::platform::ThreadRegistration self_;
};

void BM_GetDescriptor(benchmark::State& state) {
  TimeMode mode(state.range(0) != 0);
  Rig rig;
  for (auto _ : state) {
    if (!rig.RoundTrip()) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) != 0 ? "virtual time" : "scaled time (0.01)");
}
BENCHMARK(BM_GetDescriptor)->Arg(0)->Arg(1);

// Both modes in turns within one run, so that the machine's load falls on
// both alike: ratio = virtual ns per round trip / scaled ns per round trip.
void BM_GetDescriptorVirtualOverScaled(benchmark::State& state) {
  constexpr int kBatch = 2000;
  double virtualNs = 0;
  double scaledNs = 0;
  auto timeBatch = [](bool virtualTime) {
    TimeMode mode(virtualTime);
    Rig rig;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (!rig.RoundTrip()) std::abort();
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    scaledNs += timeBatch(false);
    virtualNs += timeBatch(true);
  }
  const double trips = static_cast<double>(state.iterations()) * kBatch;
  state.counters["scaled_ns"] = scaledNs / trips;
  state.counters["virtual_ns"] = virtualNs / trips;
  state.counters["ratio"] = virtualNs / scaledNs;
}
BENCHMARK(BM_GetDescriptorVirtualOverScaled)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
