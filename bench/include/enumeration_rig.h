// A bench registered as the test driver with its handles and one xHCI
// interface, on virtual time with the calling thread taking part, and the
// rig's global enumeration over it. Shared by the programs that time work of
// the rig services on the simulated stack.
#pragma once

#include <rigservices/device_node.h>
#include <rigservices/xhci_ts_interface.h>

#include <rigsim/bench.h>

#include <drvchannel/driver_handles.h>
#include <platform/clock.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace benchrig {

// The settings store in a folder of the run's own, so that no ConnectTime
// of the machine's settings changes the figures.
inline void UsePrivateSettings() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kx-bench-enumerate-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  ::setenv("KX_REGISTRY_ROOT", folder.c_str(), 1);
}

// A bench registered as the test driver, its handles and one xHCI
// interface, on virtual time with this thread taking part.
class EnumerationRig {
 public:
  // A shipped bench, by its file name.
  explicit EnumerationRig(const char* benchFile)
      : EnumerationRig([benchFile] {
          UsePrivateSettings();
          return rigsim::Bench::Load(rigsim::Bench::DefaultBenchFile().parent_path() / benchFile);
        }()) {}
  // A bench of the caller's own.
  explicit EnumerationRig(std::unique_ptr<rigsim::Bench> bench) {
    UsePrivateSettings();
    kx::platform::SetVirtualTimeForTesting(true);
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("benchmark");
    bench_ = std::move(bench);
    if (!bench_->Register()) std::abort();
    handles_ = std::make_unique<CDriverHandles>(CXHCIDevIOCTL::Guid, true);
    iface_ = std::make_unique<CXHCITSInterface>(handles_.get());
  }
  ~EnumerationRig() {
    iface_.reset();
    handles_.reset();
    bench_.reset();
    self_ = kx::platform::ThreadRegistration();
    kx::platform::SetVirtualTimeForTesting(false);
  }

  // One global enumeration; the number of devices in the tree it built.
  int Enumerate() {
    const std::unique_ptr<CDeviceNode> root = Tree();
    return root ? Count(root.get()) : -1;
  }

  CXHCITSInterface& Interface() { return *iface_; }
  rigsim::Bench& Bench() { return *bench_; }

  // The tree of one global enumeration (null when it failed).
  std::unique_ptr<CDeviceNode> Tree() {
    CDeviceNode* root = nullptr;
    const RETURN_CODE result = iface_->Enumerate(0, &root, nullptr, false);
    if (result != 0) {
      delete root;
      return nullptr;
    }
    return std::unique_ptr<CDeviceNode>(root);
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
};

}  // namespace benchrig
