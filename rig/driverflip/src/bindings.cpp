// Bindings of simulated controllers: the driver instances this process serves,
// and their records in the settings store.
#include <driverflip/driver_flip.h>

#include <platform/simulated_stack.h>

#include <benchcore/Registry.h>

#include <map>
#include <mutex>

namespace driverflip {

namespace {

struct LiveBinding {
  std::unique_ptr<kx::platform::devio::SimulatedBinding> bench;
};

std::mutex& BindingsMutex() {
  static std::mutex mutex;
  return mutex;
}

// Goes with the module: a binding still live when the module is unloaded
// takes its driver instance with it.
std::map<std::string, LiveBinding>& Live() {
  static std::map<std::string, LiveBinding> live;
  return live;
}

}  // namespace

bool BindSimulatedController(const std::string& instanceId, const std::filesystem::path& benchFile, size_t controller,
                             std::string& error) {
  error.clear();
  const kx::platform::devio::SimulatedStackProvider* stack = kx::platform::devio::SimulatedStack(error);
  if (stack == nullptr) return false;
  if (IsBindingLive(instanceId)) {
    error = instanceId + " is bound already";
    return false;
  }
  // Loaded and registered outside the lock; the registration of the driver
  // instance refuses a second binding of the same instance that raced this one.
  std::unique_ptr<kx::platform::devio::SimulatedBinding> bench = stack->Bind(benchFile, controller, instanceId, error);
  if (bench == nullptr) return false;
  std::lock_guard lock(BindingsMutex());
  if (!TS_SetRegistryString(HKEY_LOCAL_MACHINE, kBindingsKey, instanceId.c_str(), benchFile.string())) {
    error = "the binding of " + instanceId + " could not be recorded: " + GetLastRegErrMsg();
    return false;  // the bench unregisters as it goes
  }
  Live()[instanceId] = LiveBinding{std::move(bench)};
  return true;
}

bool UnbindSimulatedController(const std::string& instanceId) {
  std::unique_ptr<kx::platform::devio::SimulatedBinding> gone;
  bool existed = false;
  {
    std::lock_guard lock(BindingsMutex());
    const auto found = Live().find(instanceId);
    if (found != Live().end()) {
      gone = std::move(found->second.bench);
      Live().erase(found);
      existed = true;
    }
  }
  gone.reset();  // unregisters outside the lock
  if (IsBindingRecorded(instanceId)) {
    TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kBindingsKey, instanceId.c_str());
    existed = true;
  }
  return existed;
}

bool IsBindingLive(const std::string& instanceId) {
  std::lock_guard lock(BindingsMutex());
  return Live().count(instanceId) != 0;
}

bool IsBindingRecorded(const std::string& instanceId) {
  std::string benchFile;
  return TS_GetRegistryString(HKEY_LOCAL_MACHINE, kBindingsKey, instanceId.c_str(), benchFile);
}

std::string LiveBindingVersion(const std::string& instanceId) {
  std::lock_guard lock(BindingsMutex());
  const auto found = Live().find(instanceId);
  return found == Live().end() ? std::string() : found->second.bench->Version();
}

void* LiveBindingOperatorHandle(const std::string& instanceId) {
  std::lock_guard lock(BindingsMutex());
  const auto found = Live().find(instanceId);
  return found == Live().end() ? nullptr : found->second.bench->OperatorHandle();
}

std::vector<std::string> LiveBindings() {
  std::lock_guard lock(BindingsMutex());
  std::vector<std::string> ids;
  for (const auto& [id, binding] : Live()) ids.push_back(id);
  return ids;
}

}  // namespace driverflip
