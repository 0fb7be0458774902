// The simulated stack's offer to the driver installer (platform/simulated_stack.h):
// registered while this library is loaded.
#include <rigsim/bench.h>
#include <rigsim/bench_file.h>

#include <platform/simulated_stack.h>

namespace rigsim {

namespace {

using kx::platform::devio::SimulatedBenchInfo;
using kx::platform::devio::SimulatedBinding;
using kx::platform::devio::SimulatedControllerInfo;

class BoundBench final : public SimulatedBinding {
 public:
  explicit BoundBench(std::unique_ptr<Bench> bench) : bench_(std::move(bench)) {}
  std::string Version() const override { return bench_->Version(); }
  void* OperatorHandle() override { return bench_.get(); }

 private:
  std::unique_ptr<Bench> bench_;  // unregisters its driver instance as it goes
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
    std::unique_ptr<Bench> bench;
    try {
      bench = Bench::Load(benchFile);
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
    return std::make_unique<BoundBench>(std::move(bench));
  }
};

struct Registration {
  Registration() { kx::platform::devio::RegisterSimulatedStack(&provider); }
  ~Registration() { kx::platform::devio::RegisterSimulatedStack(nullptr); }
  StackProvider provider;
};

const Registration g_registration;

}  // namespace

}  // namespace rigsim
