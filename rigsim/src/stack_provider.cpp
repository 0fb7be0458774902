// The simulated stack's offer to the driver installer (platform/simulated_stack.h):
// registered while this library is loaded.
#include <rigsim/bench.h>
#include <rigsim/bench_file.h>

#include <platform/simulated_stack.h>

#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace rigsim {

namespace {

using kx::platform::devio::SimulatedBenchInfo;
using kx::platform::devio::SimulatedBinding;
using kx::platform::devio::SimulatedControllerInfo;

// One controller's driver instance on a bench that other bindings of the
// same bench file may share; the bench goes with its last binding.
class BoundBench final : public SimulatedBinding {
 public:
  BoundBench(std::shared_ptr<Bench> bench, std::string instanceId)
      : bench_(std::move(bench)), instanceId_(std::move(instanceId)) {}
  ~BoundBench() override { bench_->Unregister(instanceId_); }
  BoundBench(const BoundBench&) = delete;
  BoundBench& operator=(const BoundBench&) = delete;
  std::string Version() const override { return bench_->Version(); }
  void* OperatorHandle() override { return bench_.get(); }

 private:
  std::shared_ptr<Bench> bench_;
  std::string instanceId_;
};

// The benches that bound controllers live on, by bench file: the controllers
// of one file bound one after another (a connector served by two controllers)
// are one physical bench, whose USB 3 ports keep their USB 2 partners on the
// other controller and whose devices exist once.
class LiveBenches {
 public:
  // The live bench of the file, else the file loaded afresh (throws what
  // Bench::Load throws).
  std::shared_ptr<Bench> Open(const std::filesystem::path& benchFile) {
    const std::filesystem::path key = KeyOf(benchFile);
    std::lock_guard lock(mutex_);
    std::erase_if(benches_, [](const auto& entry) { return entry.second.expired(); });
    if (std::shared_ptr<Bench> live = benches_[key].lock()) return live;
    std::shared_ptr<Bench> bench = Bench::Load(benchFile);
    benches_[key] = bench;
    return bench;
  }

 private:
  // A link to a bench file and the file itself are the same bench.
  static std::filesystem::path KeyOf(const std::filesystem::path& benchFile) {
    std::error_code error;
    std::filesystem::path key = std::filesystem::weakly_canonical(benchFile, error);
    return error ? std::filesystem::absolute(benchFile, error) : key;
  }

  std::mutex mutex_;
  std::map<std::filesystem::path, std::weak_ptr<Bench>> benches_;
};

class StackProvider final : public kx::platform::devio::SimulatedStackProvider {
 public:
  SimulatedBenchInfo ReadBench(const std::filesystem::path& benchFile, bool controllers) const override {
    SimulatedBenchInfo info;
    if (!controllers) {
      info.version = ReadBenchFile(benchFile).version;
      return info;
    }
    const std::unique_ptr<Bench> bench = Bench::Load(benchFile);
    info.version = bench->Version();
    info.warnings = bench->Warnings();
    for (const BenchCatalogueEntry& entry : bench->CatalogueEntries()) {
      info.controllers.push_back(SimulatedControllerInfo{entry.controller, entry.pciVendorId, entry.pciDeviceId,
                                                         entry.pciClass, entry.name, entry.location});
    }
    return info;
  }

  std::unique_ptr<SimulatedBinding> Bind(const std::filesystem::path& benchFile, size_t index,
                                         const std::string& instanceId, std::string& error) const override {
    error.clear();
    std::shared_ptr<Bench> bench;
    try {
      bench = live_.Open(benchFile);
    } catch (const std::exception& problem) {
      error = problem.what();
      return nullptr;
    }
    if (index >= bench->ControllerCount()) {
      error = benchFile.string() + ": the bench has no controller " + std::to_string(index);
      return nullptr;
    }
    const std::string name = bench->Controller(index).Config().name;
    if (!bench->Register(index, instanceId, name)) {
      error = "the driver instance of " + instanceId + " could not be registered";
      return nullptr;
    }
    return std::make_unique<BoundBench>(std::move(bench), instanceId);
  }

 private:
  mutable LiveBenches live_;
};

struct Registration {
  Registration() { kx::platform::devio::RegisterSimulatedStack(&provider); }
  ~Registration() { kx::platform::devio::RegisterSimulatedStack(nullptr); }
  StackProvider provider;
};

const Registration g_registration;

}  // namespace

}  // namespace rigsim
