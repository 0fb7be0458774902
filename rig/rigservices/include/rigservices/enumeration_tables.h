// The decisions the enumeration takes from bytes alone: the root-port
// register values written for each hub feature, the speed of a root port,
// the node kind of a device or hub by speed, which devices are compliance
// test devices, and the capability flags found in configuration and BOS
// descriptors. Kept apart from the I/O so that each can be checked alone.
#pragma once

#include <rigservices/device.h>

#include <platform/export.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace rigservices {

// PORTSC bits the port features touch (xHCI 1.2, 5.4.8).
namespace portsc_bits {
inline constexpr uint32_t kConnected = 1u << 0;
inline constexpr uint32_t kEnabled = 1u << 1;
inline constexpr uint32_t kReset = 1u << 4;
inline constexpr uint32_t kPower = 1u << 9;
inline constexpr uint32_t kLinkWriteStrobe = 1u << 16;
inline constexpr uint32_t kConnectChange = 1u << 17;
inline constexpr uint32_t kEnableChange = 1u << 18;
inline constexpr uint32_t kWarmResetChange = 1u << 19;
inline constexpr uint32_t kOverCurrentChange = 1u << 20;
inline constexpr uint32_t kResetChange = 1u << 21;
inline constexpr uint32_t kLinkStateChange = 1u << 22;
inline constexpr uint32_t kConfigErrorChange = 1u << 23;
inline constexpr uint32_t kChanges = 0x00FE0000u;  // bits 17-23, write 1 to clear
inline constexpr uint32_t kDeviceRemovable = 1u << 30;
inline constexpr uint32_t kWarmReset = 1u << 31;
constexpr uint32_t LinkState(uint32_t v) { return (v >> 5) & 0xF; }
constexpr uint32_t SpeedId(uint32_t v) { return (v >> 10) & 0xF; }
}  // namespace portsc_bits

// The PORTSC value SET_FEATURE(feature) writes over the value `v` read from
// the port; nothing for the features that do not write PORTSC. PED and every
// change bit are written as 0 (writing 1 would disable the port or clear a
// change nobody asked about).
KX_EXPORT std::optional<uint32_t> PortscForSetFeature(uint32_t feature, uint32_t v, uint8_t value);
// The same for CLEAR_FEATURE(feature): a change feature writes 1 to its own
// change bit only.
KX_EXPORT std::optional<uint32_t> PortscForClearFeature(uint32_t feature, uint32_t v);

// The device speed of a root port's speed ID (PORTSC bits 10-13).
KX_EXPORT _USB_DEVICE_SPEED SpeedFromPortSpeedId(uint32_t speedId);
// "LS", "FS", ... for messages.
KX_EXPORT const char* SpeedName(int32_t speed);
KX_EXPORT tagTS_DEVICE_TYPE DeviceNodeType(_USB_DEVICE_SPEED speed);
KX_EXPORT tagTS_DEVICE_TYPE HubNodeType(_USB_DEVICE_SPEED speed);
KX_EXPORT bool IsHubNodeType(tagTS_DEVICE_TYPE type);

enum class ComplianceKind { None, Usb2, SuperSpeed };
// The compliance test devices known by their device descriptor alone.
KX_EXPORT ComplianceKind ClassifyComplianceDevice(const _USB_DEVICE_DESCRIPTOR& descriptor);

// What one configuration descriptor shows: capability flags go into `caps`,
// a HID or hub interface into the flags. Reads only `length` bytes.
struct ConfigurationFinds {
  bool hidInterface = false;
  bool hubInterface = false;
};
KX_EXPORT void ScanConfiguration(const uint8_t* data, size_t length, const _USB_DEVICE_DESCRIPTOR& device,
                                 CDeviceCaps& caps, ConfigurationFinds& finds);
// The device capabilities of a BOS descriptor that mark a power-delivery,
// billboard or authentication device. Reads only `length` bytes.
KX_EXPORT void ScanBosCapabilities(const uint8_t* data, size_t length, CDeviceCaps& caps);

}  // namespace rigservices
