// The simulated test stack as the driver installer sees it: our stand-in for
// the installation of the test driver on a host controller.
//
// On this platform "installing the test stack" binds a simulated controller
// of a bench file to a driver instance. The simulated stack offers that
// through this narrow interface: it reads a bench file's controllers, binds
// one (its driver instance is then registered with device I/O under the
// given instance path) and hands out an opaque handle on the bound bench for
// the bench actions a scripted operator takes. The installer includes nothing
// of the simulator; the simulator registers its provider when its library is
// loaded, and SimulatedStack() loads that library from the program folder
// when no provider is registered yet.
#pragma once

#include <platform/export.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kx::platform::devio {

struct SimulatedControllerInfo {
  size_t index = 0;  // the controller's place on the bench
  uint16_t pciVendorId = 0;
  uint16_t pciDeviceId = 0;
  uint32_t pciClass = 0;  // base class, sub-class, programming interface
  std::string name;       // display name
  std::string location;
};

struct SimulatedBenchInfo {
  std::string version;
  std::vector<SimulatedControllerInfo> controllers;
  std::vector<std::string> warnings;  // what the bench reader noted about the file
};

// A bound controller: its driver instance stays registered as long as the
// object lives.
class SimulatedBinding {
 public:
  virtual ~SimulatedBinding() = default;
  virtual std::string Version() const = 0;  // the bench file's version
  // The simulator's own bench object, for a scripted operator's bench actions
  // (attach, detach, wake); only code that knows the simulator may use it.
  virtual void* OperatorHandle() = 0;
};

class SimulatedStackProvider {
 public:
  virtual ~SimulatedStackProvider() = default;
  // The bench file's version and, with `controllers`, its controllers (the
  // whole bench is built to list them). Throws std::exception whose text
  // names the file and the place of a fault.
  virtual SimulatedBenchInfo ReadBench(const std::filesystem::path& benchFile, bool controllers) const = 0;
  // Binds controller `index` of the bench file under the driver instance
  // path `instanceId` (shown as `friendlyName`); null with `error` set when
  // the file cannot be read, the controller does not exist or the instance
  // cannot be registered. The controllers of one bench file bound while
  // another of its bindings lives are on that binding's bench: one bench of
  // several controllers (one set of devices, USB 3 ports paired with USB 2
  // ports of another controller), as when one controller was bound alone.
  virtual std::unique_ptr<SimulatedBinding> Bind(const std::filesystem::path& benchFile, size_t index,
                                                  const std::string& instanceId, std::string& error) const = 0;
};

// Called by the simulated stack's library as it loads (null when it unloads).
KX_EXPORT void RegisterSimulatedStack(const SimulatedStackProvider* provider);

// The registered provider; when there is none, loads the simulated stack's
// library from the folder of this library and asks again. Null with `error`
// set when no simulated stack is available.
KX_EXPORT const SimulatedStackProvider* SimulatedStack(std::string& error);

}  // namespace kx::platform::devio
