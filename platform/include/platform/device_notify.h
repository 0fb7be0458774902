// Device-interface arrival and removal, as the system announces them to
// whoever registered for them. What stands in for a device (the simulated
// bench) announces a device interface when it comes or goes; the one
// listener (the run-time services, which hand each announcement to the
// windows registered for its interface class) receives it on the
// announcing thread. Announcing never holds a lock of this layer while the
// listener runs, and the announcer must not hold one of its own either.
#pragma once

#include <platform/export.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace kx::platform {

// The device-change events, with the values of the broadcast event codes.
enum class DeviceChangeEvent : uint32_t { Arrival = 0x8000, RemoveComplete = 0x8004 };

struct DeviceInterfaceChange {
  DeviceChangeEvent event = DeviceChangeEvent::Arrival;
  // The interface class in the GUID's memory layout (Data1, Data2 and Data3
  // little-endian, then Data4).
  std::array<uint8_t, 16> interfaceClass{};
  std::string path;  // the device interface's path
};

using DeviceChangeListener = std::function<void(const DeviceInterfaceChange&)>;

// Installs the listener (an empty one removes it); returns the one before.
KX_EXPORT DeviceChangeListener SetDeviceChangeListener(DeviceChangeListener listener);

// Hands the change to the listener, when there is one.
KX_EXPORT void AnnounceDeviceInterfaceChange(const DeviceInterfaceChange& change);

// The GUID's fields in the memory layout above.
KX_EXPORT std::array<uint8_t, 16> GuidBytes(uint32_t data1, uint16_t data2, uint16_t data3, const uint8_t (&data4)[8]);

}  // namespace kx::platform
