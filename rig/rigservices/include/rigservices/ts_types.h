// Types shared by the test-stack interface and the objects of the bus model
// that reach the driver through it: result codes, endpoint and stack kinds,
// the control-request records and the supported-protocol list entry.
#pragma once

#include <benchcore/TestStatus.h>
#include <desckit/usb_descriptors.h>
#include <platform/export.h>

#include <cstdint>
#include <memory>

// Objects of the bus model that the interface only passes along.
class CDeviceNode;
class CHostController;
class CPort;
class CDevice;
class CTSEvent;
class CTSInterface;

namespace rigservices {
// Result codes of the rig services (texts in the descriptor kit's status table).
inline constexpr RETURN_CODE kGeneralFailure = static_cast<RETURN_CODE>(0x80000000u);
inline constexpr RETURN_CODE kNotImplemented = static_cast<RETURN_CODE>(0x80001000u);
inline constexpr RETURN_CODE kInvalidInterface = static_cast<RETURN_CODE>(0x80002000u);
inline constexpr RETURN_CODE kTransferTimeout = static_cast<RETURN_CODE>(0x80004000u);
inline constexpr RETURN_CODE kMissedMicroframe = static_cast<RETURN_CODE>(0x80004002u);
inline constexpr RETURN_CODE kTransferHardError = static_cast<RETURN_CODE>(0x80004004u);
inline constexpr RETURN_CODE kBabbleError = static_cast<RETURN_CODE>(0x80004005u);
inline constexpr RETURN_CODE kDataBufferHardError = static_cast<RETURN_CODE>(0x80004007u);
inline constexpr RETURN_CODE kStallError = static_cast<RETURN_CODE>(0x80004008u);
inline constexpr RETURN_CODE kTransferActive = static_cast<RETURN_CODE>(0x80004009u);
inline constexpr RETURN_CODE kInsufficientResources = static_cast<RETURN_CODE>(0x8000400Au);
inline constexpr RETURN_CODE kStatusByteFB = static_cast<RETURN_CODE>(0x8000400Du);
inline constexpr RETURN_CODE kShortPacketWarning = static_cast<RETURN_CODE>(0x4000400Eu);
inline constexpr RETURN_CODE kWaitAbandoned = static_cast<RETURN_CODE>(0x80005000u);
inline constexpr RETURN_CODE kWaitTimeout = static_cast<RETURN_CODE>(0x80005001u);
inline constexpr RETURN_CODE kSetAddressFailed = static_cast<RETURN_CODE>(0x80007003u);
inline constexpr RETURN_CODE kEvaluateContextFailed = static_cast<RETURN_CODE>(0x8000700Au);
inline constexpr RETURN_CODE kAborted = static_cast<RETURN_CODE>(0x90000000u);

// The enumeration's results, apart so that they meet no other file's names.
namespace enumeration {
inline constexpr RETURN_CODE kNotSupported = static_cast<RETURN_CODE>(0x80001001u);
inline constexpr RETURN_CODE kInsufficientData = static_cast<RETURN_CODE>(0x8000400Bu);
inline constexpr RETURN_CODE kEnableSlotError = static_cast<RETURN_CODE>(0x80007000u);
inline constexpr RETURN_CODE kInputContextError = static_cast<RETURN_CODE>(0x80007001u);
inline constexpr RETURN_CODE kInitEndpointError = static_cast<RETURN_CODE>(0x80007002u);
inline constexpr RETURN_CODE kPortStatusError = static_cast<RETURN_CODE>(0x80007004u);
inline constexpr RETURN_CODE kNoDeviceConnected = static_cast<RETURN_CODE>(0x80007005u);
inline constexpr RETURN_CODE kMemoryAllocationError = static_cast<RETURN_CODE>(0x80007006u);
inline constexpr RETURN_CODE kHostInitializationError = static_cast<RETURN_CODE>(0x80007007u);
inline constexpr RETURN_CODE kPortFunctionError = static_cast<RETURN_CODE>(0x80007008u);
inline constexpr RETURN_CODE kNoDevice = static_cast<RETURN_CODE>(0x80007009u);
inline constexpr RETURN_CODE kHubDescriptorError = static_cast<RETURN_CODE>(0x8000700Bu);
inline constexpr RETURN_CODE kDeviceDescriptorError = static_cast<RETURN_CODE>(0x8000700Cu);
inline constexpr RETURN_CODE kDevNotificationError = static_cast<RETURN_CODE>(0x8000700Du);
inline constexpr RETURN_CODE kLinkHelperStop = static_cast<RETURN_CODE>(0x8000700Eu);
// A result counts as a failure when it is negative without the warning bit.
constexpr bool IsFailure(RETURN_CODE result) { return result < 0 && (result & 0x40000000) == 0; }
}  // namespace enumeration

// Transfer flags of a request (the caller's 32-bit option word).
inline constexpr uint32_t kFlagOptionByteOn = 0x10;   // the record's option byte forced to 1
inline constexpr uint32_t kFlagOptionByteOff = 0x20;  // forced to 0 (the 0x10 bit wins)
inline constexpr uint32_t kFlagDeviceToHost = 0x80;   // the data stage ran device to host

// The trace colour and the verbose levels of the rig's GUI lines.
inline constexpr uint32_t kTraceColour = 0x7F007F;
}  // namespace rigservices

// Kind of stack behind an interface; the xHCI test stack is 5.
enum tagTS_STACK_NAME : int32_t {
  TS_STACK_XHCI = 5,
};

enum tagTS_USB_ENDPOINT_TYPE : int32_t {
  TS_USB_ENDPOINT_CONTROL = 0,
  TS_USB_ENDPOINT_ISOCHRONOUS = 1,
  TS_USB_ENDPOINT_BULK = 2,
  TS_USB_ENDPOINT_INTERRUPT = 3,
};

// Accepted by the event constructors, neither stored nor used.
enum tagEVENT_TYPE : int32_t {
  TS_EVENT_DEFAULT = 0,
};

// Hub and root port features, test modes and indicator modes: their values
// belong to the port model; the interface only passes them on.
enum tagFW_HUB_PORT_FEATURE_SELECTOR : int32_t {};
enum tagTS_TEST_MODE_SELECTOR : int32_t {};
enum tagTS_PORT_INDICATOR_MODE : int32_t {};

// The compliance test device's firmware images.
enum _fwImagesEnum : int32_t {
  FW_IMAGE_FULL_SPEED = 0,
  FW_IMAGE_HIGH_SPEED = 1,
  FW_IMAGE_NONE = 2,
};

// One xHCI supported-protocol capability: its root ports and USB revision.
struct _PortListStruct {
  uint8_t compatiblePortOffset = 0;  // first root port of the protocol
  uint8_t compatiblePortCount = 0;
  uint8_t majorRevision = 0;
  uint8_t minorRevision = 0;
  friend bool operator==(const _PortListStruct&, const _PortListStruct&) = default;
};

// A control request as a device fills it.
struct tagTS_CONTROL_REQUEST {
  uint8_t recipient = 0;    // bmRequestType bits 0-4
  uint8_t requestType = 0;  // bmRequestType bits 5-6, in place (0x00, 0x20, 0x40)
  uint8_t direction = 0;    // nonzero: device to host
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  void* pInBuffer = nullptr;  // device-to-host data
  uint16_t inLength = 0;
  void* pOutBuffer = nullptr;  // host-to-device data
  uint16_t outLength = 0;
  uint8_t deviceAddress = 0;
  uint16_t parentHubAddress = 0;
  uint16_t parentHubPort = 0;
  _USB_DEVICE_SPEED speed = UsbLowSpeed;
  uint16_t maxPacketSize0 = 0;
  uint8_t slotId = 0;
  uint32_t flags = 0;
};

// One stage of a control transfer run stage by stage.
enum tagSINGLE_STEP : int32_t {
  SINGLE_STEP_SETUP = 0,
  SINGLE_STEP_DATA = 1,
  SINGLE_STEP_STATUS = 2,
};

struct tagTS_CONTROL_TRANSFER_SINGLE_STEP {
  uint16_t address = 0;
  uint16_t parentHubAddress = 0;
  uint16_t parentHubPort = 0;
  uint16_t reserved0 = 0;
  _USB_DEVICE_SPEED speed = UsbLowSpeed;
  uint16_t maxPacketSize0 = 0;
  uint16_t reserved1 = 0;
  void* pData = nullptr;  // the setup stage: the 8-byte setup packet
  uint32_t length = 0;
  uint8_t direction = 0;  // 1: device to host
  tagSINGLE_STEP stage = SINGLE_STEP_SETUP;
  uint32_t value1 = 0;
  uint32_t value2 = 0;
  uint32_t reserved2 = 0;
};

// Frees a byte array made for an owning byte-array pointer.
KX_EXPORT void UCharArrayDeleter(const unsigned char* bytes);
struct UCharArrayDelete {
  void operator()(const unsigned char* bytes) const { UCharArrayDeleter(bytes); }
};
using UCharArrayPtr = std::unique_ptr<unsigned char[], UCharArrayDelete>;
