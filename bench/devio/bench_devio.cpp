// Cost of one I/O-control round trip through the device I/O layer (a
// 201-byte record in and out, answered at once by the driver object), next to
// the same work done by a plain virtual call as the reference.
#include <platform/devio.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

namespace {

namespace devio = kx::platform::devio;

constexpr uint32_t kEcho = devio::ControlCode(0x22, 0x921, devio::kMethodBuffered, 0);
const devio::Guid kGuid = *devio::ParseGuid("{0BE1C0DE-0000-4000-8000-000000000001}");

class EchoDriver : public devio::DeviceDriver {
 public:
  void OnIoControl(const std::shared_ptr<devio::IoRequest>& request) override {
    request->Complete(devio::kErrorSuccess, request->Input());
  }
};

// The reference: the same copy in and out behind one virtual call.
struct DirectEcho {
  virtual ~DirectEcho() = default;
  [[gnu::noinline]] virtual bool Call(const void* in, uint32_t inSize, void* out, uint32_t outSize) {
    std::array<uint8_t, 256> copy;
    std::memcpy(copy.data(), in, inSize);
    std::memcpy(out, copy.data(), std::min(inSize, outSize));
    return true;
  }
};

struct Setup {
  Setup() {
    registration = devio::RegisterDeviceInterface({kGuid, "bench#echo", "Echo", {}}, std::make_shared<EchoDriver>());
    sync = devio::OpenDevice("bench#echo", false);
    async = devio::OpenDevice("bench#echo", true);
  }
  devio::DeviceInterfaceRegistration registration;
  devio::Handle sync;
  devio::Handle async;
};

Setup& Devices() {
  static Setup setup;
  return setup;
}

void BM_DirectCallReference(benchmark::State& state) {
  std::array<uint8_t, 201> record{};
  std::array<uint8_t, 201> answer{};
  DirectEcho echo;
  DirectEcho* target = &echo;
  benchmark::DoNotOptimize(target);
  for (auto _ : state) {
    benchmark::DoNotOptimize(record.data());
    benchmark::DoNotOptimize(target->Call(record.data(), 201, answer.data(), 201));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DirectCallReference);

void BM_SynchronousRoundTrip(benchmark::State& state) {
  std::array<uint8_t, 201> record{};
  uint32_t bytes = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        devio::DeviceIoControl(Devices().sync, kEcho, record.data(), 201, record.data(), 201, &bytes, nullptr));
  }
}
BENCHMARK(BM_SynchronousRoundTrip);

void BM_OverlappedRoundTrip(benchmark::State& state) {
  std::array<uint8_t, 201> record{};
  kx::platform::Event event(kx::platform::ResetMode::Auto);
  devio::Overlapped overlapped(&event);
  uint32_t bytes = 0;
  for (auto _ : state) {
    devio::DeviceIoControl(Devices().async, kEcho, record.data(), 201, record.data(), 201, nullptr, &overlapped);
    benchmark::DoNotOptimize(devio::GetOverlappedResult(Devices().async, &overlapped, &bytes, true));
  }
}
BENCHMARK(BM_OverlappedRoundTrip);

}  // namespace

BENCHMARK_MAIN();
