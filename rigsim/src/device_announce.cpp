/*
 * Fills a DeviceInterfaceChange and hands it to the platform layer; a USB device's path is
 * composed here, while a driver instance brings its own.
 */
#include "device_announce.h"

#include <rigsim/sim_driver.h>

namespace rigsim {

namespace {

// The USB device interface class, {A5DCBF10-6530-11D2-901F-00C04FB951ED}.
constexpr uint8_t kUsbDeviceData4[8] = {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED};
// Must spell the same GUID as the numbers AnnounceDevice passes to GuidBytes, or the path and the
// interface class would disagree.
constexpr const char* kUsbDeviceClassText = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";

}  // namespace

void AnnounceDevice(kx::platform::DeviceChangeEvent event, size_t controller, uint8_t port,
                    const std::string& device) {
  kx::platform::DeviceInterfaceChange change;
  change.event = event;
  change.interfaceClass = kx::platform::GuidBytes(0xA5DCBF10u, 0x6530, 0x11D2, kUsbDeviceData4);
  // Controller 0, port 3 and device "kbd" give USB#RIGSIM&C0&P3#kbd# between the prefix and the
  // class text.
  change.path = "\\\\?\\USB#RIGSIM&C" + std::to_string(controller) + "&P" + std::to_string(port) + "#" + device +
                "#" + kUsbDeviceClassText;
  kx::platform::AnnounceDeviceInterfaceChange(change);
}

void AnnounceDriverInstance(kx::platform::DeviceChangeEvent event, const std::string& path) {
  const kx::platform::devio::Guid& guid = TestDriverInterfaceGuid();
  kx::platform::DeviceInterfaceChange change;
  change.event = event;
  change.interfaceClass = kx::platform::GuidBytes(guid.data1, guid.data2, guid.data3, guid.data4);
  change.path = path;
  kx::platform::AnnounceDeviceInterfaceChange(change);
}

}  // namespace rigsim
