// USB descriptor records as they travel on the wire: packed (alignment 1, so a
// pointer into any byte buffer is a valid pointer to them) and little-endian.
// Only ever point one of these at bytes after checking that the buffer holds
// at least sizeof(record) bytes there; the descriptor walks of this library
// hand out typed pointers only under that rule.
#pragma once

#include <bit>
#include <cstdint>

// Multi-byte fields are read straight from the buffer without swapping: wire bytes 0x19 0x00 must
// read as 0x0019, and a big-endian build would see 0x1900.
static_assert(std::endian::native == std::endian::little,
              "descriptor records are read in place and are little-endian on the wire");

// The numbers do not rank links by bandwidth throughout: Gen1x2 is two 5 Gbit/s lanes, no faster
// than one 10 Gbit/s lane.
enum _USB_DEVICE_SPEED : int32_t {
  UsbLowSpeed = 0,
  UsbFullSpeed = 1,
  UsbHighSpeed = 2,
  UsbSuperSpeed = 3,
  UsbSuperSpeedPlus = 4,
  UsbSuperSpeedPlusGen1x2 = 5,
  UsbSuperSpeedPlusGen2x2 = 6,
};

// Descriptor type codes (bDescriptorType).
namespace usbdesc {
inline constexpr uint8_t kDevice = 0x01;
inline constexpr uint8_t kConfiguration = 0x02;
inline constexpr uint8_t kString = 0x03;
inline constexpr uint8_t kInterface = 0x04;
inline constexpr uint8_t kEndpoint = 0x05;
inline constexpr uint8_t kDeviceQualifier = 0x06;
inline constexpr uint8_t kOtherSpeedConfiguration = 0x07;
inline constexpr uint8_t kInterfacePower = 0x08;
inline constexpr uint8_t kOtg = 0x09;
inline constexpr uint8_t kInterfaceAssociation = 0x0B;
inline constexpr uint8_t kBos = 0x0F;
inline constexpr uint8_t kDeviceCapability = 0x10;
// Both hub records agree up to bHubControlCurrent and differ after it, so check which of these two
// types is present before choosing the record.
inline constexpr uint8_t kUsb20Hub = 0x29;
inline constexpr uint8_t kUsb30Hub = 0x2A;
inline constexpr uint8_t kSuperSpeedEndpointCompanion = 0x30;
inline constexpr uint8_t kSuperSpeedPlusIsochEndpointCompanion = 0x31;

// Device capability types (bDevCapabilityType) used by the BOS getters.
inline constexpr uint8_t kCapUsb20Extension = 0x02;
// Capability codes overlap the descriptor types above (0x04 is an interface there, a container ID
// here), so compare them only with bDevCapabilityType, once bDescriptorType is kDeviceCapability.
inline constexpr uint8_t kCapSuperSpeed = 0x03;
inline constexpr uint8_t kCapContainerId = 0x04;
inline constexpr uint8_t kCapPowerDelivery = 0x06;
inline constexpr uint8_t kCapBatteryInfo = 0x07;
inline constexpr uint8_t kCapPdConsumerPort = 0x08;
inline constexpr uint8_t kCapPdProviderPort = 0x09;
inline constexpr uint8_t kCapSuperSpeedPlus = 0x0A;
}  // namespace usbdesc

#pragma pack(push, 1)

// A walk reads this header first and then steps by bLength. It must refuse a bLength below 2,
// since a step of 0 would stay on the same record forever.
struct _USB_COMMON_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
};

struct _USB_DEVICE_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  // Binary-coded decimal, one decimal digit per hex digit: 0x0210 is release 2.10.
  uint16_t bcdUSB;
  uint8_t bDeviceClass;
  uint8_t bDeviceSubClass;
  uint8_t bDeviceProtocol;
  // A byte count up to high speed, but a power of two at SuperSpeed, where 9 means 512 bytes.
  uint8_t bMaxPacketSize0;
  uint16_t idVendor;
  uint16_t idProduct;
  uint16_t bcdDevice;
  // The i... fields are string descriptor indexes, not text; 0 means that there is no such string.
  uint8_t iManufacturer;
  uint8_t iProduct;
  uint8_t iSerialNumber;
  uint8_t bNumConfigurations;
};

struct _USB_DEVICE_QUALIFIER_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t bcdUSB;
  uint8_t bDeviceClass;
  uint8_t bDeviceSubClass;
  uint8_t bDeviceProtocol;
  uint8_t bMaxPacketSize0;
  uint8_t bNumConfigurations;
  uint8_t bReserved;
};

struct _USB_CONFIGURATION_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  // Covers this record plus the interface, endpoint and other descriptors sent with it, so it
  // bounds a walk of the whole block, whereas bLength covers only these 9 bytes.
  uint16_t wTotalLength;
  uint8_t bNumInterfaces;
  uint8_t bConfigurationValue;
  uint8_t iConfiguration;
  uint8_t bmAttributes;
  // The unit depends on the speed: 2 mA up to high speed, 8 mA at SuperSpeed, so 50 means 100 mA
  // or 400 mA.
  uint8_t MaxPower;
};

struct _USB_INTERFACE_ASSOCIATION_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  // The function owns consecutive interface numbers from here: first 2 with count 3 means
  // interfaces 2, 3 and 4.
  uint8_t bFirstInterface;
  uint8_t bInterfaceCount;
  uint8_t bFunctionClass;
  uint8_t bFunctionSubClass;
  uint8_t bFunctionProtocol;
  uint8_t iFunction;
};

struct _USB_INTERFACE_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bInterfaceNumber;
  // One interface number can appear in several records, one per alternate setting, so the pair of
  // both fields identifies a record.
  uint8_t bAlternateSetting;
  uint8_t bNumEndpoints;
  uint8_t bInterfaceClass;
  uint8_t bInterfaceSubClass;
  uint8_t bInterfaceProtocol;
  uint8_t iInterface;
};

struct _USB_ENDPOINT_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  // Bit 7 is the direction (set for IN) and the low four bits are the endpoint number: 0x82 is
  // endpoint 2 IN.
  uint8_t bEndpointAddress;
  uint8_t bmAttributes;
  // The size is in bits 0 to 10. At high speed, bits 11 and 12 add transactions per microframe for
  // periodic endpoints: 0x1400 is 1024 bytes, three times. Mask before using it as a size.
  uint16_t wMaxPacketSize;
  uint8_t bInterval;
};

struct _USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  // Counted from zero: 0 allows one packet per burst, 15 allows sixteen.
  uint8_t bMaxBurst;
  uint8_t bmAttributes;
  uint16_t wBytesPerInterval;
};

struct _USB_SUPERSPEEDPLUS_ISOCH_ENDPOINT_COMPANION_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t wReserved;
  uint32_t dwBytesPerInterval;
};

// The one-element array only marks where the text starts, so sizeof is 4 while an empty string
// takes 2 bytes. No terminator follows the text; its end comes from bLength, so 18 means 8 code
// units.
struct _USB_STRING_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t bString[1];  // bLength / 2 - 1 UTF-16 code units follow the header
};

struct _USB_BOS_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint16_t wTotalLength;
  uint8_t bNumDeviceCaps;
};

struct _USB_DEVICE_CAPABILITY_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bDevCapabilityType;
};

struct _USB_DEVICE_CAPABILITY_USB20_EXTENSION_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bDevCapabilityType;
  uint32_t bmAttributes;
};

struct _USB_DEVICE_CAPABILITY_SUPERSPEED_USB_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bDevCapabilityType;
  uint8_t bmAttributes;
  // A bit mask, unlike bFunctionalitySupport below, which holds the number of one of these bits:
  // the lowest speed at which the device offers its full function.
  uint16_t wSpeedsSupported;
  uint8_t bFunctionalitySupport;
  uint8_t bU1DevExitLat;
  uint16_t wU2DevExitLat;
};

struct _USB_DEVICE_CAPABILITY_CONTAINER_ID_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bDevCapabilityType;
  uint8_t bReserved;
  uint8_t ContainerID[16];
};

// PD 2.0 layout (18 bytes).
struct _USB_POWER_DELIVERY_CAPABILITY_DESCRIPTOR_PD_2 {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bDevCapabilityType;
  uint8_t bReserved;
  uint32_t bmAttributes;
  uint16_t bmProviderPorts;
  uint16_t bmConsumerPorts;
  uint16_t bcdBCVersion;
  uint16_t bcdPDVersion;
  uint16_t bcdUSBTypeCVersion;
};

struct _USB_BATTERY_INFO_CAPABILITY_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bDevCapabilityType;
  // This and the next two fields are string indexes, while bBatteryId is itself the number of the
  // battery.
  uint8_t iBattery;
  uint8_t iSerial;
  uint8_t iManufacturer;
  uint8_t bBatteryId;
  uint8_t bReserved;
  uint32_t dwChargedThreshold;
  uint32_t dwWeakThreshold;
  uint32_t dwBatteryDesignCapacity;
  uint32_t dwBatteryLastFullCharge;
};

struct _USB_PD_CONSUMER_PORT_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bDevCapabilityType;
  uint8_t bReserved;
  uint16_t bmCapabilities;
  uint16_t wMinVoltage;
  uint16_t wMaxVoltage;
  uint16_t wReserved;
  uint32_t dwMaxOperatingPower;
  uint32_t dwMaxPeakPower;
  uint32_t dwMaxPeakPowerTime;
};

// Fixed part (8 bytes); bNumOfPDObjects 32-bit power data objects follow.
struct _USB_PD_PROVIDER_PORT_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bDevCapabilityType;
  uint8_t bReserved;
  uint16_t bmCapabilities;
  // Gives the record's full length: one object makes 8 + 4 = 12 bytes. Objects lie beyond sizeof,
  // so check the buffer for them separately.
  uint8_t bNumOfPDObjects;
  uint8_t bReserved2;
};

// USB 2.0 hub descriptor with room for the largest port bitmaps.
struct _USB_HUB_DESCRIPTOR {
  uint8_t bDescriptorLength;
  uint8_t bDescriptorType;
  uint8_t bNumberOfPorts;
  uint16_t wHubCharacteristics;
  uint8_t bPowerOnToPowerGood;
  uint8_t bHubControlCurrent;
  // Holds two masks back to back, each of bNumberOfPorts / 8 + 1 bytes. The second therefore
  // starts at a place that depends on the port count: index 1 for 4 ports, index 2 for 8. A real
  // descriptor is usually much shorter than this record.
  uint8_t bRemoveAndPowerMask[64];
};

struct _USB_30_HUB_DESCRIPTOR {
  uint8_t bLength;
  uint8_t bDescriptorType;
  uint8_t bNumberOfPorts;
  uint16_t wHubCharacteristics;
  uint8_t bPowerOnToPowerGood;
  uint8_t bHubControlCurrent;
  uint8_t bHubHdrDecLat;
  uint16_t wHubDelay;
  uint16_t DeviceRemovable;
};

#pragma pack(pop)

// Length checks compare buffers with these sizes, so a changed field or lost packing must stop the
// build. The string, hub and bare capability header records have no such check here.
static_assert(sizeof(_USB_COMMON_DESCRIPTOR) == 2);
static_assert(sizeof(_USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(_USB_DEVICE_QUALIFIER_DESCRIPTOR) == 10);
static_assert(sizeof(_USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(_USB_INTERFACE_ASSOCIATION_DESCRIPTOR) == 8);
static_assert(sizeof(_USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(_USB_ENDPOINT_DESCRIPTOR) == 7);
static_assert(sizeof(_USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR) == 6);
static_assert(sizeof(_USB_SUPERSPEEDPLUS_ISOCH_ENDPOINT_COMPANION_DESCRIPTOR) == 8);
static_assert(sizeof(_USB_BOS_DESCRIPTOR) == 5);
static_assert(sizeof(_USB_DEVICE_CAPABILITY_USB20_EXTENSION_DESCRIPTOR) == 7);
static_assert(sizeof(_USB_DEVICE_CAPABILITY_SUPERSPEED_USB_DESCRIPTOR) == 10);
static_assert(sizeof(_USB_DEVICE_CAPABILITY_CONTAINER_ID_DESCRIPTOR) == 20);
static_assert(sizeof(_USB_POWER_DELIVERY_CAPABILITY_DESCRIPTOR_PD_2) == 18);
static_assert(sizeof(_USB_BATTERY_INFO_CAPABILITY_DESCRIPTOR) == 24);
static_assert(sizeof(_USB_PD_CONSUMER_PORT_DESCRIPTOR) == 24);
static_assert(sizeof(_USB_PD_PROVIDER_PORT_DESCRIPTOR) == 8);
static_assert(sizeof(_USB_30_HUB_DESCRIPTOR) == 12);
static_assert(alignof(_USB_CONFIGURATION_DESCRIPTOR) == 1);
