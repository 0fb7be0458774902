// Device capability records of the BOS set that the descriptor kit does not
// define, as they travel on the wire (packed, little-endian). Point one of them
// only at bytes that hold at least sizeof(record).
#pragma once

#include <desckit/usb_descriptors.h>

#include <cstdint>

#pragma pack(push, 1)

struct _FW_USB_DEVICE_CAPABILITY_PLATFORM_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bDevCapabilityType;
  uint8_t bReserved;
  uint8_t PlatformCapabilityUUID[16];
};

// One sublink speed attribute (32 bits): SSID 3:0, lane speed exponent 5:4,
// sublink type mode 6, direction 7, reserved 13:8, link protocol 15:14,
// lane speed mantissa 31:16.
struct _FW_USB_DEVICE_CAPABILITY_SUPERSPEEDPLUS_SPEED {
  uint32_t AsUlong32;
  unsigned SublinkSpeedAttrID() const { return AsUlong32 & 0xF; }
  unsigned LaneSpeedExponent() const { return AsUlong32 >> 4 & 0x3; }
  unsigned SublinkTypeMode() const { return AsUlong32 >> 6 & 0x1; }
  unsigned SublinkTypeDir() const { return AsUlong32 >> 7 & 0x1; }
  unsigned Reserved() const { return AsUlong32 >> 8 & 0x3F; }
  unsigned LinkProtocol() const { return AsUlong32 >> 14 & 0x3; }
  unsigned LaneSpeedMantissa() const { return AsUlong32 >> 16 & 0xFFFF; }
};

// The fixed 12 bytes; SSAC + 1 attributes follow from byte 12.
struct _FW_USB_DEVICE_CAPABILITY_SUPERSPEEDPLUS_USB_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bDevCapabilityType;
  uint8_t bReserved;
  uint32_t bmAttributes;
  uint16_t wFunctionalitySupport;
  uint16_t wReserved;

  unsigned SublinkSpeedAttrCount() const { return bmAttributes & 0x1F; }
  unsigned SublinkSpeedIDCount() const { return bmAttributes >> 5 & 0xF; }
  unsigned FunctionalitySSID() const { return wFunctionalitySupport & 0xF; }
  unsigned FunctionalityReserved() const { return wFunctionalitySupport >> 4 & 0xF; }
  unsigned MinRxLaneCount() const { return wFunctionalitySupport >> 8 & 0xF; }
  unsigned MinTxLaneCount() const { return wFunctionalitySupport >> 12 & 0xF; }
};

struct _USB_DEVICE_CAPABILITY_PTM_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bDevCapabilityType;
};

#pragma pack(pop)

using _FW_USB_SUPERSPEEDPLUS_ISOCH_ENDPOINT_COMPANION_DESCRIPTOR = _USB_SUPERSPEEDPLUS_ISOCH_ENDPOINT_COMPANION_DESCRIPTOR;

static_assert(sizeof(_FW_USB_DEVICE_CAPABILITY_PLATFORM_DESCRIPTOR) == 20);
static_assert(sizeof(_FW_USB_DEVICE_CAPABILITY_SUPERSPEEDPLUS_USB_DESCRIPTOR) == 12);
static_assert(sizeof(_FW_USB_DEVICE_CAPABILITY_SUPERSPEEDPLUS_SPEED) == 4);

namespace usbdesc {
inline constexpr uint8_t kCapPlatform = 0x05;
inline constexpr uint8_t kCapPrecisionTimeMeasurement = 0x0B;
}  // namespace usbdesc
