// Names the probe services print: speeds, device types (two tables: the
// helper's and the topology text's), device states, and the class word of a
// device.
#pragma once

#include <desckit/usb_descriptors.h>
#include <platform/export.h>
#include <rigservices/ts_types.h>

#include <cstdint>

class CDevice;

// The state a device is brought into by the chapter-9 start procedures.
enum tagKX_DEVICE_STATE : uint8_t {
  KX_DEVICE_STATE_DEFAULT = 0,
  KX_DEVICE_STATE_ADDRESSED = 1,
  KX_DEVICE_STATE_CONFIGURED = 2,
  KX_DEVICE_STATE_NONE = 3,
};

// The link state of a port (PORTSC PLS, 0 to 15).
enum tagHUB_PORT_LINK_STATE : uint32_t {};
// The kind of a driver notification: 0 device notification, 1 port status change.
enum _NotificationType : uint32_t {};

namespace probeservices {

// "Low Speed" .. "SuperSpeedPlus Gen2x2", else "unknown speed".
KX_EXPORT const char* SpeedName(uint32_t speed);
// The helper's names ("HS Hub", "Any 2.0 Device", ...), else "<internal failure>".
KX_EXPORT const char* DeviceTypeName(uint32_t type);
// The names of the topology text, 27 rows ("No Device" .. "USB3 Gen2x2 Device"),
// else "<internal failure>".
KX_EXPORT const char* TopologyTypeName(uint32_t type);
// "Default", "Addressed", "Configured", and "None (invalid)" for 3 and above.
KX_EXPORT const char* DeviceStateTitle(uint32_t state);

}  // namespace probeservices

// The first class word that applies ("PD", "HID", "Audio", "Hub", ...), else
// the empty text; never null.
KX_EXPORT const char* GetDeviceClassString(CDevice* device);
