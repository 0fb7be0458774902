// Global enumeration under virtual time, in real milliseconds per Enumerate:
// the five-tier bench (ten hubs, each with its ConnectTime, and fifteen
// devices) side by side with the default bench (one SuperSpeed device) as
// the reference. Beside them the re-enumeration of one USB 2 device on its
// root port through the port object, as the USB 2 enumeration test repeats
// it (a thousand times in a long run). Virtual time makes every fixed wait
// free, so what is left is the work of the rig and the simulated stack.
#include <enumeration_rig.h>

#include <rigservices/device.h>
#include <rigservices/port.h>

#include <benchmark/benchmark.h>

namespace {

using benchrig::EnumerationRig;

void RunEnumerations(benchmark::State& state, const char* benchFile, int devices) {
  EnumerationRig rig(benchFile);
  for (auto _ : state) {
    if (rig.Enumerate() != devices) state.SkipWithError("the enumeration did not find the bench's devices");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EnumerateDefaultBench(benchmark::State& state) { RunEnumerations(state, "default.json", 1); }
void BM_EnumerateFiveTierBench(benchmark::State& state) { RunEnumerations(state, "five-tier.json", 15); }

// The default bench with the high-speed USB 2 device on USB 2 port 1 in
// place of the SuperSpeed device on port 5.
std::unique_ptr<rigsim::Bench> Usb2DeviceBench() {
  benchrig::UsePrivateSettings();
  std::unique_ptr<rigsim::Bench> bench =
      rigsim::Bench::Load(rigsim::Bench::DefaultBenchFile().parent_path() / "default.json");
  if (bench->Detach(0, 5) || bench->Attach(0, 1, "hs2-good")) std::abort();
  return bench;
}

// One re-enumeration of the high-speed USB 2 device on its root port.
void BM_ReEnumerateUsb2DeviceOnItsPort(benchmark::State& state) {
  EnumerationRig rig(Usb2DeviceBench());
  std::unique_ptr<CDeviceNode> kept = rig.Tree();
  if (!kept) {
    state.SkipWithError("the enumeration failed");
    return;
  }
  CDeviceNode* tree = kept.release();
  for (auto _ : state) {
    CHostPort hostPort(&rig.Interface(), &tree, 1);
    RETURN_CODE result = 0;
    CDevice* device = hostPort.ReEnumerate(true, &result, false, false);
    if (device == nullptr) {
      state.SkipWithError("the device did not come back");
      break;
    }
    _USB_DEVICE_SPEED speed = UsbLowSpeed;
    if (device->GetDeviceSpeed(&speed) < 0 || speed != UsbHighSpeed) {
      state.SkipWithError("the device came back at another speed");
      break;
    }
  }
  delete tree;
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_EnumerateDefaultBench)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EnumerateFiveTierBench)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReEnumerateUsb2DeviceOnItsPort)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
