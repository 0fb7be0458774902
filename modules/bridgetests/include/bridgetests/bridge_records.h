// The records of a USB Type-C bridge on the wire, packed and little-endian:
// its Bridge Capability descriptor, the head of every notification on its
// status endpoint, the 8-byte PPM commands and the PPM's responses (the
// common 8-byte head with its CCI, then the data of the commands that return
// some).
#pragma once

#include <cstddef>
#include <cstdint>

// Bridge class requests (bRequest).
inline constexpr uint8_t kSendPpmCommand = 0x01;
inline constexpr uint8_t kSendPdData = 0x02;
inline constexpr uint8_t kGetPdData = 0x03;

// PPM command codes (byte 0 of every command).
inline constexpr uint8_t kPpmReset = 0x01;
inline constexpr uint8_t kPpmCancel = 0x02;
inline constexpr uint8_t kPpmAckPcrPan = 0x04;
inline constexpr uint8_t kPpmSetNotificationEnable = 0x05;
inline constexpr uint8_t kPpmGetCapability = 0x06;
inline constexpr uint8_t kPpmGetConnectorCapability = 0x07;
inline constexpr uint8_t kPpmGetPdos = 0x10;
inline constexpr uint8_t kPpmGetConnectorStatus = 0x12;
inline constexpr uint8_t kPpmGetErrorStatus = 0x13;

// The CCI of a response (bits of its 32-bit word).
inline constexpr uint32_t kCciConnectorChangeMask = 0x000000FEu;  // bits 1-7
inline constexpr uint32_t kCciDataLengthMask = 0x0000FF00u;       // bits 8-15
inline constexpr uint32_t kCciNotSupported = 1u << 25;
inline constexpr uint32_t kCciCancelCompleted = 1u << 26;
inline constexpr uint32_t kCciResetCompleted = 1u << 27;
inline constexpr uint32_t kCciBusy = 1u << 28;
inline constexpr uint32_t kCciAcknowledgeCommand = 1u << 29;
inline constexpr uint32_t kCciError = 1u << 30;
inline constexpr uint32_t kCciCommandCompleted = 1u << 31;

// Bits of the acknowledgement's 16-bit field.
inline constexpr uint16_t kAckConnectorChange = 0x0001;
inline constexpr uint16_t kAckCommandCompleted = 0x0002;

#pragma pack(push, 1)

struct _USB_BRIDGE_CAPABILITY_DESCRIPTOR {
  uint8_t bLength;          // 07h
  uint8_t bDescriptorType;  // 21h
  uint16_t bcdVersion;      // 0100h
  uint16_t bmConnectorMask;  // bit n: connector n reachable (bit 0 reserved)
  uint8_t bmAttributes;     // bit 0 PPM, 1 PAM, 2 PFUM, 3 Billboard
};

// The head of every notification: type 01h PPM, 02h PD, 03h Billboard.
struct _BRIDGE_NOTIFICATION {
  uint8_t bNotificationType;
  uint8_t bParam1;
  uint8_t bParam2;
  uint8_t bParam3;
};

struct _BRIDGE_PPM_COMMAND {
  uint8_t bCommand;
  uint8_t bDataLength;
  uint8_t bReserved[6];
};

struct _BRIDGE_PPM_COMMAND_WITH_CONNECTOR {
  uint8_t bCommand;
  uint8_t bDataLength;
  uint8_t bConnector;  // bits 0-6; bit 7 reserved
  uint8_t bReserved[5];
};

struct _BRIDGE_COMMAND_ACK_PCR_PAN {
  uint8_t bCommand;
  uint8_t bDataLength;
  uint16_t wAcknowledge;  // bit 0 connector change, bit 1 command completed
  uint8_t bReserved[4];
};

// The notifications the PPM may send (SET_NOTIFICATION_ENABLE's mask).
union _PPM_NOTIFICATION_ENABLE {
  uint16_t wMask;
  struct {
    uint16_t CommandCompleted : 1;
    uint16_t Reserved1 : 1;
    uint16_t PowerOperationModeChange : 1;
    uint16_t Reserved3 : 2;
    uint16_t SupportedProviderCapabilitiesChange : 1;
    uint16_t NegotiatedPowerLevelChange : 1;
    uint16_t PDResetComplete : 1;
    uint16_t Reserved8 : 3;
    uint16_t ConnectorPartnerChange : 1;
    uint16_t PowerDirectionChange : 1;
    uint16_t Reserved13 : 1;
    uint16_t ConnectChange : 1;
    uint16_t Error : 1;
  } bits;
};

struct _BRIDGE_COMMAND_SET_NOTIFICATION_ENABLE {
  uint8_t bCommand;
  uint8_t bDataLength;
  uint16_t wNotificationEnable;
  uint8_t bReserved[4];
};

// The 64-bit GET_PDOS command, as bytes: see the builder for the fields.
struct _BRIDGE_COMMAND_GET_PDOS {
  uint8_t bytes[8];
};

struct SPPMCommonResponse {
  uint8_t bNotificationType;  // 01h for a PPM notification
  uint8_t bParam1;
  uint8_t bParam2;
  uint8_t bParam3;
  uint32_t CCI;
};

struct SFullGetCapabilityResponse {
  SPPMCommonResponse common;
  uint32_t bmAttributes;
  uint8_t bNumConnectors;  // bits 0-6
  uint8_t bmOptionalFeatures[3];
  uint8_t bNumAltModes;
  uint8_t bReserved;
  uint16_t bcdBCVersion;
  uint16_t bcdPDVersion;
  uint16_t bcdUSBTypeCVersion;
};

struct SFullGetConnectorCapabilityResponse {
  SPPMCommonResponse common;
  uint8_t bOperationMode;
  uint8_t bmCapabilities;  // provider, consumer, swaps
};

struct SFullGetPDOsResponse {
  SPPMCommonResponse common;
  uint32_t PDOs[7];
};

struct SFullGetConnectorStatusResponse {
  SPPMCommonResponse common;
  uint16_t wConnectorStatusChange;
  uint16_t wStatus;  // mode, connection, direction, partner flags and type
  uint32_t RequestDataObject;
  uint8_t bLast;  // bits 2-5 provider capabilities limited reason
};

struct SFullGetErrorStatusResponse {
  SPPMCommonResponse common;
  uint16_t wErrorInformation;
  uint8_t VendorDefined[14];
};

#pragma pack(pop)

static_assert(sizeof(_USB_BRIDGE_CAPABILITY_DESCRIPTOR) == 7);
static_assert(sizeof(_BRIDGE_NOTIFICATION) == 4);
static_assert(sizeof(_BRIDGE_PPM_COMMAND) == 8);
static_assert(sizeof(_BRIDGE_PPM_COMMAND_WITH_CONNECTOR) == 8);
static_assert(sizeof(_BRIDGE_COMMAND_ACK_PCR_PAN) == 8);
static_assert(sizeof(_BRIDGE_COMMAND_SET_NOTIFICATION_ENABLE) == 8);
static_assert(sizeof(_BRIDGE_COMMAND_GET_PDOS) == 8);
static_assert(sizeof(_PPM_NOTIFICATION_ENABLE) == 2);
static_assert(sizeof(SPPMCommonResponse) == 8);
static_assert(sizeof(SFullGetCapabilityResponse) == 24);
static_assert(sizeof(SFullGetConnectorCapabilityResponse) == 10);
static_assert(sizeof(SFullGetPDOsResponse) == 36);
static_assert(sizeof(SFullGetConnectorStatusResponse) == 17);
static_assert(sizeof(SFullGetErrorStatusResponse) == 24);
static_assert(offsetof(SFullGetErrorStatusResponse, wErrorInformation) == 8);
static_assert(offsetof(SFullGetConnectorStatusResponse, bLast) == 16);

// The CCI's fields.
inline uint8_t CciConnectorChange(uint32_t cci) { return static_cast<uint8_t>((cci >> 1) & 0x7F); }
inline uint8_t CciDataLength(uint32_t cci) { return static_cast<uint8_t>((cci >> 8) & 0xFF); }
