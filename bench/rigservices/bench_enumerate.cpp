// Global enumeration under virtual time, in real milliseconds per Enumerate:
// the five-tier bench (ten hubs, each with its ConnectTime, and fifteen
// devices) side by side with the default bench (one SuperSpeed device) as
// the reference. Beside them the re-enumeration of one USB 2 device on its
// root port through the port object, as the USB 2 enumeration test repeats
// it (a thousand times in a long run). Virtual time makes every fixed wait
// free, so what is left is the work of the rig and the simulated stack.
#include <rigservices/device.h>
#include <rigservices/device_node.h>
#include <rigservices/port.h>
#include <rigservices/xhci_ts_interface.h>

#include <rigsim/bench.h>

#include <drvchannel/driver_handles.h>
#include <platform/clock.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// The settings store in a folder of the run's own, so that no ConnectTime
// of the machine's settings changes the figures.
void UsePrivateSettings() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kx-bench-enumerate-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  ::setenv("KX_REGISTRY_ROOT", folder.c_str(), 1);
}

// A shipped bench registered as the test driver, its handles and one xHCI
// interface, on virtual time with this thread taking part.
class EnumerationRig {
 public:
  // `usb2Device`: a device of the bench plugged into USB 2 port 1 in place
  // of the SuperSpeed device on port 5.
  explicit EnumerationRig(const char* benchFile, const char* usb2Device = nullptr) {
    UsePrivateSettings();
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("benchmark");
    bench_ = rigsim::Bench::Load(rigsim::Bench::DefaultBenchFile().parent_path() / benchFile);
    if (usb2Device != nullptr && (bench_->Detach(0, 5) || bench_->Attach(0, 1, usb2Device))) std::abort();
    if (!bench_->Register()) std::abort();
    handles_ = std::make_unique<CDriverHandles>(CXHCIDevIOCTL::Guid, true);
    iface_ = std::make_unique<CXHCITSInterface>(handles_.get());
  }
  ~EnumerationRig() {
    delete tree_;
    iface_.reset();
    handles_.reset();
    bench_.reset();
    self_ = kx::platform::ThreadRegistration();
    kx::platform::SetVirtualTimeForTesting(false);
  }

  // The tree of one global enumeration, kept for the port re-enumerations.
  bool EnumerateAndKeep() {
    delete tree_;
    tree_ = nullptr;
    return iface_->Enumerate(0, &tree_, nullptr, false) == 0 && tree_ != nullptr;
  }
  // The device on a root port of the kept tree re-enumerated, configured;
  // the new device object, or null.
  CDevice* ReEnumerateRootPort(uint8_t port) {
    CHostPort hostPort(iface_.get(), &tree_, port);
    RETURN_CODE result = 0;
    return hostPort.ReEnumerate(true, &result, false, false);
  }

  // One global enumeration; the number of devices in the tree it built.
  int Enumerate() {
    CDeviceNode* root = nullptr;
    const RETURN_CODE result = iface_->Enumerate(0, &root, nullptr, false);
    const int devices = result == 0 && root ? Count(root) : -1;
    delete root;
    return devices;
  }

 private:
  static int Count(CDeviceNode* node) {
    int n = 0;
    if (CDeviceNodeList* children = node->GetChildren()) {
      for (CDeviceNode* child = children->GetFirst(); child; child = children->GetNext()) n += 1 + Count(child);
    }
    return n;
  }

  kx::platform::ThreadRegistration self_;
  std::unique_ptr<rigsim::Bench> bench_;
  std::unique_ptr<CDriverHandles> handles_;
  std::unique_ptr<CXHCITSInterface> iface_;
  CDeviceNode* tree_ = nullptr;
};

void RunEnumerations(benchmark::State& state, const char* benchFile, int devices) {
  EnumerationRig rig(benchFile);
  for (auto _ : state) {
    if (rig.Enumerate() != devices) state.SkipWithError("the enumeration did not find the bench's devices");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EnumerateDefaultBench(benchmark::State& state) { RunEnumerations(state, "default.json", 1); }
void BM_EnumerateFiveTierBench(benchmark::State& state) { RunEnumerations(state, "five-tier.json", 15); }

// One re-enumeration of the high-speed USB 2 device on its root port.
void BM_ReEnumerateUsb2DeviceOnItsPort(benchmark::State& state) {
  EnumerationRig rig("default.json", "hs2-good");
  if (!rig.EnumerateAndKeep()) {
    state.SkipWithError("the enumeration failed");
    return;
  }
  for (auto _ : state) {
    CDevice* device = rig.ReEnumerateRootPort(1);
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
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_EnumerateDefaultBench)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EnumerateFiveTierBench)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReEnumerateUsb2DeviceOnItsPort)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
