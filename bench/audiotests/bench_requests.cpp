// GET CUR round trips of a 2-byte control (the Volume Control of feature
// unit 12's master channel) through the class request layer and
// CDevice::DoDeviceRequest to the simulated UAC 3.0 device on its root port,
// beside GET_STATUS of the device through the same DoDeviceRequest as the
// reference: what the class request record and the device's control table
// add to one control transfer of the stack, in virtual time as the suite
// harness runs it. Measured here (a loaded machine): about 5 us per GET CUR
// beside 1.7 us per GET_STATUS, so TD 4.47 on a two-channel feature unit
// with every control (some 300 requests) spends a few milliseconds in them.
#include <enumeration_rig.h>

#include <audiotests/requests.h>
#include <rigservices/device.h>
#include <rigservices/port.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace {

constexpr uint8_t kPort = 1;
constexpr uint8_t kFullFunction = 3;  // bConfigurationValue of the full UAC 3.0 configuration
constexpr uint8_t kFeatureUnit = 12;
constexpr uint8_t kVolumeControl = 0x02;

// The audio bench with uac3-multi on its first USB 2 port, enumerated and in
// its full UAC 3.0 configuration.
class AudioRig {
 public:
  AudioRig() : rig_(AudioBench()) {
    std::unique_ptr<CDeviceNode> kept = rig_.Tree();
    if (!kept) std::abort();
    tree_ = kept.release();
    CHostPort hostPort(&rig_.Interface(), &tree_, kPort);
    RETURN_CODE result = 0;
    device_ = hostPort.ReEnumerate(true, &result, false, false);
    if (device_ == nullptr || device_->SetConfiguration(kFullFunction) != 0) std::abort();
  }
  ~AudioRig() { delete tree_; }
  AudioRig(const AudioRig&) = delete;
  AudioRig& operator=(const AudioRig&) = delete;

  uac3::RequestServices Requests() {
    uac3::RequestServices s;
    s.perform = [device = device_](tagTS_CONTROL_REQUEST& r) {
      return device->DoDeviceRequest(r, nullptr, nullptr, uac3::kRequestTimeoutMs);
    };
    return s;
  }
  CDevice& Device() { return *device_; }

 private:
  static std::unique_ptr<rigsim::Bench> AudioBench() {
    benchrig::UsePrivateSettings();
    auto bench = rigsim::Bench::Load(rigsim::Bench::DefaultBenchFile().parent_path() / "uac3.json");
    if (bench->Attach(0, kPort, "uac3-multi")) std::abort();
    return bench;
  }

  benchrig::EnumerationRig rig_;
  CDeviceNode* tree_ = nullptr;
  CDevice* device_ = nullptr;
};

void BM_GetCurOfATwoByteControl(benchmark::State& state) {
  AudioRig rig;
  const uac3::RequestServices device = rig.Requests();
  std::array<uint8_t, 2> value{};
  for (auto _ : state) {
    if (uac3::GetCur(device, kFeatureUnit, kVolumeControl, 0, 0, 2, value.data()) != 2) {
      state.SkipWithError("the Volume Control did not answer two bytes");
      break;
    }
    benchmark::DoNotOptimize(value.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The reference: a standard two-byte GET_STATUS of the same device.
void BM_GetStatusReference(benchmark::State& state) {
  AudioRig rig;
  std::array<uint8_t, 2> status{};
  for (auto _ : state) {
    tagTS_CONTROL_REQUEST r{};
    r.direction = 1;
    r.pInBuffer = status.data();
    r.inLength = 2;
    if (rig.Device().DoDeviceRequest(r, nullptr, nullptr, uac3::kRequestTimeoutMs) != 2) {
      state.SkipWithError("GET_STATUS did not answer two bytes");
      break;
    }
    benchmark::DoNotOptimize(status.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_GetCurOfATwoByteControl)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GetStatusReference)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
