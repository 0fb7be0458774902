#include <platform/simulated_stack.h>

#include <platform/library_folder.h>

#include <atomic>
#include <dlfcn.h>
#include <mutex>

namespace kx::platform::devio {

namespace {

std::atomic<const SimulatedStackProvider*> g_provider{nullptr};

// The simulated stack's library lies beside this one, as every library of the
// product lies in the program folder.
std::filesystem::path StackLibraryPath() {
  return FolderOfLibraryHolding(reinterpret_cast<const void*>(&RegisterSimulatedStack)) / "libRigSim.so";
}

}  // namespace

void RegisterSimulatedStack(const SimulatedStackProvider* provider) { g_provider.store(provider); }

const SimulatedStackProvider* SimulatedStack(std::string& error) {
  error.clear();
  if (const SimulatedStackProvider* provider = g_provider.load()) return provider;
  static std::mutex loading;
  std::lock_guard lock(loading);
  if (const SimulatedStackProvider* provider = g_provider.load()) return provider;
  const std::filesystem::path library = StackLibraryPath();
  // Kept loaded for the life of the process: bindings and their drivers live in it.
  if (::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
    const char* why = ::dlerror();
    error = "The simulated test stack could not be loaded (" + library.string() + "): " + (why != nullptr ? why : "");
    return nullptr;
  }
  if (const SimulatedStackProvider* provider = g_provider.load()) return provider;
  error = "The simulated test stack (" + library.string() + ") registered no provider.";
  return nullptr;
}

}  // namespace kx::platform::devio
