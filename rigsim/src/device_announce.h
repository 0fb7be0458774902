// The bench's announcements of device interfaces that come and go, made the
// way the system announces them (see platform/device_notify.h). Called
// without any bench or controller lock held.
#pragma once

#include <platform/device_notify.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace rigsim {

// A device plugged into (or pulled from) a root port: an interface of the
// USB device class, with a path naming the controller, the port and the
// bench's device.
void AnnounceDevice(kx::platform::DeviceChangeEvent event, size_t controller, uint8_t port,
                    const std::string& device);

// A controller's driver instance registered or gone: an interface of the
// test driver's class, with the instance's path.
void AnnounceDriverInstance(kx::platform::DeviceChangeEvent event, const std::string& path);

}  // namespace rigsim
