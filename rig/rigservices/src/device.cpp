/*
 * Runs a USB device's control traffic and keeps what is known about that device: address, speed,
 * place in the hub tree, descriptor ids and kind flags. The named standard and class requests
 * reduce to a setup packet handed to SendOnEP0, which goes through DoDeviceRequest. There the
 * device's own addressing fields are stamped on the request and the interface sends it under one
 * lock shared by all CDevice objects. Single-step transfers go straight to the interface instead.
 * Results below zero mean failure, and without an interface a request ends in kInvalidInterface.
 */
#include <rigservices/device.h>

#include <rigservices/control_request.h>

#include <rigservices/device_node.h>
#include <rigservices/port.h>
#include <rigservices/ts_event.h>
#include <rigservices/ts_interface.h>

#include <desckit/debug_caps.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

using namespace rigservices;

// Static, so it serialises requests across every CDevice and not just within one. It is not
// recursive: code reached from DoRequest or DoRequestDebug on the same thread must not start
// another device request, or it deadlocks.
std::mutex CDevice::m_TheDeviceLock;

namespace {

// These are bRequest codes and mean something only together with the type bits. SetHubDepth sends
// 0x0C and GetBatteryStatus sends 0x15 as class requests; with the standard type the same numbers
// would ask for something else.
constexpr uint8_t kGetStatus = 0x00;
constexpr uint8_t kClearFeature = 0x01;
constexpr uint8_t kSetFeature = 0x03;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kGetConfiguration = 0x08;
constexpr uint8_t kSetConfiguration = 0x09;
constexpr uint8_t kGetInterface = 0x0A;
constexpr uint8_t kSetInterface = 0x0B;
constexpr uint8_t kSetHubDepth = 0x0C;
constexpr uint8_t kGetBatteryStatus = 0x15;
constexpr uint8_t kSetSel = 0x30;
constexpr uint8_t kSetIsochDelay = 0x31;

// Packs two bytes into a setup-packet word, high byte first in value: Word(0x02, 0x01) gives
// 0x0201, which as wValue of a descriptor request means type 2, index 1.
constexpr uint16_t Word(uint8_t high, uint8_t low) { return static_cast<uint16_t>(high << 8 | low); }

// Each word carries its own trailing space, so an unknown speed can return an empty string and
// leave no stray word in the display text.
const char* SpeedWord(_USB_DEVICE_SPEED speed) {
  switch (speed) {
    case UsbLowSpeed: return "LS ";
    case UsbFullSpeed: return "FS ";
    case UsbHighSpeed: return "HS ";
    case UsbSuperSpeed: return "SS ";
    case UsbSuperSpeedPlus: return "SSP ";
    case UsbSuperSpeedPlusGen1x2: return "Gen1x2 ";
    case UsbSuperSpeedPlusGen2x2: return "Gen2x2 ";
  }
  return "";
}

// Event given to a request that is not sent: it ends reset, never signalled.
RETURN_CODE AnswerWithoutUsb(CTSEvent* event) {
  if (event != nullptr) {
    event->SetEvent();
    event->ResetEvent();
  }
  // Callers see the same code as for a stalled request, so their error paths run without any
  // hardware.
  return kStallError;
}

}  // namespace

CDevice::CDevice(CTSInterface* iface, unsigned char address, const _USB_DEVICE_DESCRIPTOR* descriptor,
                 _USB_DEVICE_SPEED speed, uint32_t routeString, unsigned char rootPort, unsigned char parentHubAddress,
                 unsigned char parentHubPort, unsigned char slotId, void* ep0Handle)
    : m_DeviceSpeed(speed) {
  // This has to come first: it clears the node, the EP0 handle and all kind flags, so anything
  // assigned earlier would be lost. It also derives the device type from m_DeviceSpeed, which is
  // why the speed is set in the initialiser list.
  UpdateDataMembers(iface, descriptor != nullptr ? descriptor->bMaxPacketSize0 : 0);
  if (descriptor != nullptr) Update(descriptor);
  m_Address = address;
  m_RouteString = routeString;
  m_RootHubPort = rootPort;
  m_ParentHubAddress = parentHubAddress;
  m_ParentHubPort = parentHubPort;
  m_SlotID = slotId;
  // From here on the device owns the handle; the destructor closes it.
  m_pEP0Handle = ep0Handle;
  m_HubDepth = CalcHubDepthFromRouteString(routeString);
}

CDevice::~CDevice() {
  // The EP0 handle is closed while the slot still exists, and only then is the slot given up.
  if (m_pEP0Handle != nullptr && m_pInterface != nullptr) {
    m_pInterface->CloseEndPointHandle(m_pEP0Handle, 0, TS_USB_ENDPOINT_CONTROL);
  }
  m_pEP0Handle = nullptr;
  DeleteSlot();
  // Clears the node's back pointer so that the node does not keep the address of a dead device.
  // The node's own destructor relies on this as well.
  if (m_pNode != nullptr) m_pNode->SetDevice(nullptr);
}

// Resets the object to a bare device on the given interface. An EP0 handle held at this point is
// dropped without being closed, so close it before calling this on a device in use.
void CDevice::UpdateDataMembers(CTSInterface* iface, unsigned short maxPacketSize0) {
  m_pInterface = iface;
  m_MaxPacketSize0 = maxPacketSize0;
  m_pNode = nullptr;
  m_pEP0Handle = nullptr;
  m_bNeedsReEnumeration = false;
  m_bTestDevice = m_bPDDevice = m_bHIDDevice = m_bOTGDevice = m_bUVCDevice = m_bBOTDevice = m_bCBAFDevice =
      m_bUASPDevice = m_bPHDCDevice = m_bBillboardDevice = m_bTypeCAuthDevice = m_bACBDevice =
          m_bTypeCBridgeDevice = m_bUAC3Device = m_bRemoteWakeCapable = false;
  // Depends on m_DeviceSpeed being set already, and gives a plain device kind, never a hub kind.
  m_DeviceType = DeviceKindForSpeed(m_DeviceSpeed);
}

// Answers null for every address, so callers must be ready for no endpoint.
CEndPoint* CDevice::GetEndPoint(unsigned char) { return nullptr; }

RETURN_CODE CDevice::ControlVendorReadWrite(unsigned short, void*, _UsbDirection, uint32_t) {
  return kGeneralFailure;
}

// Copies the fields used later, so the descriptor need not outlive the call. m_MaxPacketSize0 is
// replaced too, and later requests carry the new value.
void CDevice::Update(const _USB_DEVICE_DESCRIPTOR* descriptor) {
  m_VendorID = descriptor->idVendor;
  m_ProductID = descriptor->idProduct;
  m_SerialNumberIndex = descriptor->iSerialNumber;
  m_DeviceProtocol = descriptor->bDeviceProtocol;
  m_USBRelease = descriptor->bcdUSB;
  m_MaxPacketSize0 = descriptor->bMaxPacketSize0;
}

// Maps a speed to the non-hub kind of that speed. A value outside the listed speeds falls out of
// the switch and becomes TS_OTHER_SPEED_DEVICE.
tagTS_DEVICE_TYPE CDevice::DeviceKindForSpeed(_USB_DEVICE_SPEED speed) {
  switch (speed) {
    case UsbLowSpeed: return TS_LS_DEVICE;
    case UsbFullSpeed: return TS_FS_DEVICE;
    case UsbHighSpeed: return TS_HS_DEVICE;
    case UsbSuperSpeed: return TS_SS_DEVICE;
    case UsbSuperSpeedPlus: return TS_SSP_DEVICE;
    case UsbSuperSpeedPlusGen1x2: return TS_GEN1X2_DEVICE;
    case UsbSuperSpeedPlusGen2x2: return TS_GEN2X2_DEVICE;
  }
  return TS_OTHER_SPEED_DEVICE;
}

// There is no low-speed case because USB has no low-speed hubs.
bool CDevice::IsHubKind(tagTS_DEVICE_TYPE kind) {
  switch (kind) {
    case TS_HS_HUB:
    case TS_FS_HUB:
    case TS_SS_HUB:
    case TS_SSP_HUB:
    case TS_GEN1X2_HUB:
    case TS_GEN2X2_HUB: return true;
    default: return false;
  }
}

// Keeps speed and type in step. Since the derived type is a plain device kind, a hub kind assigned
// before this call is overwritten and has to be assigned again.
void CDevice::SetDeviceSpeed(_USB_DEVICE_SPEED speed) {
  m_DeviceSpeed = speed;
  m_DeviceType = DeviceKindForSpeed(speed);
}

// Only raises flags: a capability must equal exactly 1 to count, and any other value leaves its
// flag as it was. Flags therefore add up over several calls until UpdateDataMembers clears them.
// The HID and test-device flags are not in the table and are untouched here.
void CDevice::SetDeviceType(const CDeviceCaps& caps) {
  const std::array<std::pair<uint8_t, bool*>, 13> flags{{
      {caps.remoteWake, &m_bRemoteWakeCapable},
      {caps.powerDelivery, &m_bPDDevice},
      {caps.otg, &m_bOTGDevice},
      {caps.video, &m_bUVCDevice},
      {caps.healthcare, &m_bPHDCDevice},
      {caps.massStorageBot, &m_bBOTDevice},
      {caps.attachedScsi, &m_bUASPDevice},
      {caps.cbaf, &m_bCBAFDevice},
      {caps.billboard, &m_bBillboardDevice},
      {caps.typeCAuth, &m_bTypeCAuthDevice},
      {caps.acb, &m_bACBDevice},
      {caps.typeCBridge, &m_bTypeCBridgeDevice},
      {caps.audio3, &m_bUAC3Device},
  }};
  for (const auto& [value, flag] : flags) {
    if (value == 1) *flag = true;
  }
}

// This getter and the ones after it write through the pointer unchecked and return 0, so the
// caller must pass a valid address.
RETURN_CODE CDevice::GetAddress(unsigned char* address) const {
  *address = m_Address;
  return 0;
}
RETURN_CODE CDevice::GetDeviceSpeed(_USB_DEVICE_SPEED* speed) const {
  *speed = m_DeviceSpeed;
  return 0;
}
RETURN_CODE CDevice::GetDeviceType(tagTS_DEVICE_TYPE& kind) const {
  kind = m_DeviceType;
  return 0;
}
RETURN_CODE CDevice::GetMaxPacketSize0(unsigned short* size) const {
  *size = m_MaxPacketSize0;
  return 0;
}
RETURN_CODE CDevice::GetParentHubAddress(unsigned char* address) const {
  *address = m_ParentHubAddress;
  return 0;
}
RETURN_CODE CDevice::GetParentHubPort(unsigned char* port) const {
  *port = m_ParentHubPort;
  return 0;
}
// The third value is iSerialNumber, the index of a string descriptor and not the serial number
// itself; 0 means that the device has no such string.
RETURN_CODE CDevice::GetVidPidSerialNumber(unsigned short* vid, unsigned short* pid,
                                           unsigned short* serialIndex) const {
  *vid = m_VendorID;
  *pid = m_ProductID;
  *serialIndex = m_SerialNumberIndex;
  return 0;
}

// Takes the port from the node in the topology tree instead of the stored m_ParentHubPort. With no
// node attached it fails and leaves the caller's variable unwritten.
RETURN_CODE CDevice::GetPhysicalParentHubPort(unsigned char* port) const {
  if (m_pNode == nullptr) return kGeneralFailure;
  *port = static_cast<unsigned char>(m_pNode->GetPortNumber());
  return 0;
}

// Changes the recorded address only; no request goes to the device. The node gets the same value
// so that a lookup by address in the tree still finds this device.
void CDevice::SetAddressRaw(unsigned char address) {
  m_Address = address;
  if (m_pNode != nullptr) m_pNode->SetAddress(address);
}

bool CDevice::DeleteSlot() {
  // Slot 0 stands for no slot, so there is nothing to free and the call counts as a success.
  if (m_SlotID == 0) return true;
  if (m_pInterface == nullptr) return false;
  return m_pInterface->DeleteSlot(m_SlotID) >= 0;
}

bool CDevice::ResetAttachedDevice() {
  return m_pInterface != nullptr && m_pInterface->ResetAttachedDevice(m_SlotID) >= 0;
}

// A route string holds one hub port per 4-bit digit, starting at the lowest, with at most five
// tiers. The depth is the number of non-zero digits before the first zero: 0x00321 gives 3,
// 0x00301 gives 1, and 0 (directly on a root port) gives 0.
unsigned char CDevice::CalcHubDepthFromRouteString(uint32_t routeString) {
  unsigned char depth = 0;
  while (depth < 5 && ((routeString >> (4 * depth)) & 0xF) != 0) ++depth;
  return depth;
}

// Returns a pointer into m_DisplayText, so it is good only until the next rebuild or the end of
// the device. The text is cached: after a change of address, speed or flags the old line comes
// back until the caller passes rebuild as true.
RETURN_CODE CDevice::GetDisplayString(const char** text, bool rebuild) {
  if (!m_DisplayText.empty() && !rebuild) {
    *text = m_DisplayText.c_str();
    return 0;
  }
  const std::array<std::pair<bool, const char*>, 14> words{{
      {m_bPDDevice, "PD"},
      {m_bHIDDevice, "HID"},
      {m_bPHDCDevice, "PHDC"},
      {m_bTestDevice, "USB Compliance"},
      {m_bUVCDevice, "UVC"},
      {m_bCBAFDevice, "CBAF"},
      {m_bBOTDevice, "MSC/BOT"},
      {m_bOTGDevice, "OTG"},
      {m_bUASPDevice, "MSC/UASP"},
      {m_bBillboardDevice, "Billboard"},
      {m_bTypeCAuthDevice, "Auth"},
      {m_bACBDevice, "ACB"},
      {m_bTypeCBridgeDevice, "Bridge"},
      {m_bUAC3Device, "UAC3"},
  }};
  std::string kinds;
  for (const auto& [set, word] : words) {
    if (!set) continue;
    // The first word opens the bracket and later ones add a comma: PD and HID give " (PD,HID)".
    // With no flag set the string stays empty and no brackets appear.
    kinds += kinds.empty() ? " (" : ",";
    kinds += word;
  }
  if (!kinds.empty()) kinds += ")";
  char line[256];
  // The snprintf call cuts an overlong line at 255 characters and still terminates it.
  std::snprintf(line, sizeof line, "%s %s%s addr=%d:   VID=%04X, PID=%04X  RouteString 0x%05X",
                SpeedWord(m_DeviceSpeed), IsHubDevice() ? "Hub" : "Device", kinds.c_str(), m_Address, m_VendorID,
                m_ProductID, m_RouteString);
  m_DisplayText = line;
  *text = m_DisplayText.c_str();
  return 0;
}

// --- The request funnel ---

void CDevice::AddressRequest(tagTS_CONTROL_REQUEST& request) const {
  // Stamped just before sending and under the lock, so a request built earlier still carries the
  // address, slot and packet size that are current when it goes out.
  request.deviceAddress = m_Address;
  request.parentHubAddress = m_ParentHubAddress;
  request.parentHubPort = m_ParentHubPort;
  request.speed = m_DeviceSpeed;
  request.maxPacketSize0 = m_MaxPacketSize0;
  request.slotId = m_SlotID;
}

// Only builds the record. The fields that say which device it is for stay open until
// AddressRequest fills them.
tagTS_CONTROL_REQUEST CDevice::ControlRequest(uint8_t recipient, uint8_t type, bool in, uint8_t bRequest,
                                              uint16_t wValue, uint16_t wIndex, void* data, uint16_t length) {
  return rigservices::ControlRequestRecord(recipient, type, in, bRequest, wValue, wIndex, data, length);
}

// The request is taken by value, so stamping it leaves the caller's copy alone. A null handle
// selects the device's own EP0 handle.
RETURN_CODE CDevice::DoDeviceRequest(tagTS_CONTROL_REQUEST request, void* handle, CTSEvent* event,
                                     uint32_t timeout) {
  // Checked before the interface, so a run without USB gets its stall answer even from a device
  // that has no interface.
  if (DebugCapNoUsb()) return AnswerWithoutUsb(event);
  if (m_pInterface == nullptr) return kInvalidInterface;
  // Held until DoRequest returns, so a slow request on one device delays the requests of all
  // others.
  std::lock_guard lock(m_TheDeviceLock);
  AddressRequest(request);
  return m_pInterface->DoRequest(request, handle != nullptr ? handle : m_pEP0Handle, event, timeout);
}

// Follows the same steps as DoDeviceRequest up to the last call, which passes the additional value
// on to the interface's debug entry.
RETURN_CODE CDevice::DoDeviceRequestDebug(tagTS_CONTROL_REQUEST request, void* handle, CTSEvent* event,
                                          uint32_t timeout, uint32_t extra) {
  if (m_pInterface == nullptr) return kInvalidInterface;
  std::lock_guard lock(m_TheDeviceLock);
  AddressRequest(request);
  return m_pInterface->DoRequestDebug(request, handle != nullptr ? handle : m_pEP0Handle, event, timeout, extra);
}

RETURN_CODE CDevice::SendControlRequest(const _USB_DEFAULT_PIPE_SETUP_PACKET& setup, void* data,
                                        unsigned short length, CTSEvent* event) {
  const tagTS_CONTROL_REQUEST request =
      ControlRequest(setup.bmRequestType & 0x03, setup.bmRequestType & 0x60, (setup.bmRequestType & 0x80) != 0,
                     setup.bRequest, setup.wValue, setup.wIndex, data, length);
  return DoDeviceRequest(request, nullptr, event, kRequestTimeoutMs);
}

// The common path for the named requests: default EP0 handle, no event and the standard timeout.
// Callers without a data stage leave out buffer and length.
RETURN_CODE CDevice::SendOnEP0(tagTS_RECIPIENT recipient, uint8_t type, bool in, uint8_t bRequest, uint16_t wValue,
                               uint16_t wIndex, void* buffer, uint16_t length) {
  return DoDeviceRequest(ControlRequest(recipient, type, in, bRequest, wValue, wIndex, buffer, length), nullptr,
                         nullptr, kRequestTimeoutMs);
}

// --- Standard and class requests ---

RETURN_CODE CDevice::GetStatus(tagTS_RECIPIENT recipient, tagTS_GENERAL_REQUEST type, tagTS_USB_STATUS_TYPE status,
                               unsigned short index, unsigned short length, void* buffer) {
  return SendOnEP0(recipient, type, true, kGetStatus, status, index, buffer, length);
}
RETURN_CODE CDevice::GetStatus(tagTS_RECIPIENT recipient, tagTS_GENERAL_REQUEST type, unsigned short index,
                               unsigned short length, void* buffer) {
  return GetStatus(recipient, type, TS_STATUS_STANDARD, index, length, buffer);
}
RETURN_CODE CDevice::GetStatus(tagTS_RECIPIENT recipient, unsigned short index, unsigned short length,
                               void* buffer) {
  return GetStatus(recipient, TS_REQUEST_STANDARD, TS_STATUS_STANDARD, index, length, buffer);
}

// The index lands in wIndex. It is the endpoint address or the interface number for those
// recipients and 0 for the device.
RETURN_CODE CDevice::ClearFeature(tagTS_RECIPIENT recipient, tagTS_FEATURE_SELECTOR feature, unsigned char index) {
  return SendOnEP0(recipient, TS_REQUEST_STANDARD, false, kClearFeature, feature, index);
}
RETURN_CODE CDevice::ClearFeature(tagTS_RECIPIENT recipient, tagTS_GENERAL_REQUEST type, unsigned char feature,
                                  unsigned char index) {
  return SendOnEP0(recipient, type, false, kClearFeature, feature, index);
}
// The two index bytes form wIndex. Function suspend uses both, options above and interface below;
// endpoint halt uses only the low one.
RETURN_CODE CDevice::SetFeature(tagTS_RECIPIENT recipient, tagTS_FEATURE_SELECTOR feature, unsigned char indexHigh,
                                unsigned char indexLow) {
  return SendOnEP0(recipient, TS_REQUEST_STANDARD, false, kSetFeature, feature, Word(indexHigh, indexLow));
}
RETURN_CODE CDevice::SetFeature(tagTS_RECIPIENT recipient, tagTS_FEATURE_SELECTOR feature,
                                tagTS_TEST_MODE_SELECTOR test, unsigned char index) {
  uint16_t wIndex = 0;
  if (feature == TS_FEATURE_TEST_MODE) {
    // The test selector belongs in the high byte of wIndex, so selector 4 is sent as 0x0400 and
    // the index argument is ignored.
    wIndex = Word(static_cast<uint8_t>(test), 0);
  } else if (feature == 0) {
    // Feature 0 is endpoint halt in the USB standard, so the index is the endpoint address. For
    // other features wIndex stays 0.
    wIndex = index;
  }
  return SendOnEP0(recipient, TS_REQUEST_STANDARD, false, kSetFeature, feature, wIndex);
}

RETURN_CODE CDevice::ClearDeviceFeature(tagTS_FEATURE_SELECTOR feature) {
  return ClearFeature(TS_RECIPIENT_DEVICE, feature, 0);
}
RETURN_CODE CDevice::ClearDeviceClassFeature(unsigned char feature) {
  return ClearFeature(TS_RECIPIENT_DEVICE, TS_REQUEST_CLASS, feature, 0);
}
RETURN_CODE CDevice::DisableRemoteWakeup() { return ClearDeviceFeature(TS_FEATURE_DEVICE_REMOTE_WAKEUP); }
RETURN_CODE CDevice::EnableRemoteWakeup() { return SetDeviceFeature(TS_FEATURE_DEVICE_REMOTE_WAKEUP); }
RETURN_CODE CDevice::SetDeviceFeature(tagTS_FEATURE_SELECTOR feature) {
  return SetFeature(TS_RECIPIENT_DEVICE, feature, 0, 0);
}
// The caller supplies the whole of wIndex here, where the overload above sends 0.
RETURN_CODE CDevice::SetDeviceFeature(tagTS_FEATURE_SELECTOR feature, const _WSTRUCT& value) {
  return SendOnEP0(TS_RECIPIENT_DEVICE, TS_REQUEST_STANDARD, false, kSetFeature, feature, value.Value());
}
RETURN_CODE CDevice::SetTestMode(tagTS_TEST_MODE_SELECTOR test) {
  return SetFeature(TS_RECIPIENT_DEVICE, TS_FEATURE_TEST_MODE, test, 0);
}
RETURN_CODE CDevice::HaltEndPoint(unsigned char endpoint) {
  return SetFeature(TS_RECIPIENT_ENDPOINT, TS_FEATURE_ENDPOINT_HALT, 0, endpoint);
}

// Clears the halt in the device first, then resets the host side of the same endpoint so that both
// start afresh. The device's answer is not looked at: the host side is reset even if the request
// fails, and the returned code is that of the reset.
RETURN_CODE CDevice::ClearEndPointHalt(unsigned char endpoint, bool flag) {
  ClearFeature(TS_RECIPIENT_ENDPOINT, TS_FEATURE_ENDPOINT_HALT, endpoint);
  if (m_pInterface == nullptr) return kInvalidInterface;
  // Splits the endpoint address: 0x81 becomes number 1 with direction 1 (in), 0x02 becomes number
  // 2 with direction 0 (out).
  return m_pInterface->ResetEndPoint(m_SlotID, endpoint & 0x7F, (endpoint & 0x80) != 0 ? 1 : 0, flag);
}

// Options bit 0x01 asks for the suspend state, so interface 2 gives wIndex 0x0102.
// DisableFunctionSuspend sends 0x0002.
RETURN_CODE CDevice::EnableFunctionSuspend(unsigned char iface) {
  return SetFeature(TS_RECIPIENT_INTERFACE, TS_FEATURE_FUNCTION_SUSPEND, 0x01, iface);
}
RETURN_CODE CDevice::DisableFunctionSuspend(unsigned char iface) {
  return SetFeature(TS_RECIPIENT_INTERFACE, TS_FEATURE_FUNCTION_SUSPEND, 0x00, iface);
}
// Adds the remote-wake bit 0x02 and keeps the caller's other options: options 0x01 on interface 2
// gives wIndex 0x0302.
RETURN_CODE CDevice::EnableFunctionRemoteWakeup(unsigned char iface, unsigned char options) {
  return SetFeature(TS_RECIPIENT_INTERFACE, TS_FEATURE_FUNCTION_SUSPEND, options | 0x02, iface);
}
// Options go out as given, so the caller keeps bit 0x02 clear and chooses the suspend bit 0x01.
RETURN_CODE CDevice::DisableFunctionRemoteWakeup(unsigned char iface, unsigned char options) {
  return SetFeature(TS_RECIPIENT_INTERFACE, TS_FEATURE_FUNCTION_SUSPEND, options, iface);
}
// The policy, like the mask in the next method, travels in the low byte of wIndex with the high
// byte 0.
RETURN_CODE CDevice::SetPDFeatureChargingPolicy(unsigned char policy) {
  return SetFeature(TS_RECIPIENT_DEVICE, TS_FEATURE_CHARGING_POLICY, 0, policy);
}
RETURN_CODE CDevice::SetPDFeaturePDWakeMask(unsigned char mask) {
  return SetFeature(TS_RECIPIENT_DEVICE, TS_FEATURE_BATTERY_WAKE_MASK, 0, mask);
}

RETURN_CODE CDevice::GetDescriptor(unsigned char type, unsigned char index, unsigned short languageId, void* buffer,
                                   uint32_t length) {
  return GetDescriptor(this, type, index, languageId, buffer, length);
}

RETURN_CODE CDevice::GetDescriptor(CDevice* device, unsigned char type, unsigned char index,
                                   unsigned short languageId, void* buffer, uint32_t length) {
  // Callers hand over what a test found, which may be no device at all.
  if (buffer == nullptr && length > 0) return kNullPointer;
  // Comes before the check of the device, so a fixed descriptor can be served even when there is
  // no device.
  if (DebugCapNeedFakeDescriptor(type)) {
    const _USB_COMMON_DESCRIPTOR* fake = DebugCapGetFakeDesc(type, index, languageId);
    if (fake == nullptr) return kStallError;
    // The fixed descriptor may be shorter than asked: copy only its own
    // bytes (a configuration or BOS set by its total length) and clear the rest.
    uint32_t available = fake->bLength;
    if (type == usbdesc::kConfiguration || type == usbdesc::kOtherSpeedConfiguration || type == usbdesc::kBos) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(fake);
      // These descriptors begin with a header whose bytes 2 and 3 hold the total length, low byte
      // first: 0x09 0x02 reads as 0x0209, or 521 bytes. bLength would cover just the header.
      available = static_cast<uint32_t>(bytes[2] | bytes[3] << 8);
    }
    const uint32_t copied = std::min(available, length);
    std::memcpy(buffer, fake, copied);
    std::memset(static_cast<uint8_t*>(buffer) + copied, 0, length - copied);
    // Reports the length asked for and not the bytes copied. An 18-byte descriptor read into 64
    // bytes copies 18, clears 46 and returns 64.
    return static_cast<RETURN_CODE>(length);
  }
  if (device == nullptr) return kNullPointer;
  // Types 0x21 to 0x23 are the HID, report and physical descriptors, which are read from an
  // interface. languageId is sent as wIndex, so for these types the caller passes the interface
  // number in it.
  const bool toInterface = type >= 0x21 && type <= 0x23;
  // Hub descriptors need the class type in the request; the other types are asked for as standard
  // ones.
  const bool hubClass = type == usbdesc::kUsb20Hub || type == usbdesc::kUsb30Hub;
  return device->SendOnEP0(toInterface ? TS_RECIPIENT_INTERFACE : TS_RECIPIENT_DEVICE,
                           hubClass ? TS_REQUEST_CLASS : TS_REQUEST_STANDARD, true, kGetDescriptor, Word(type, index),
                           languageId, buffer, static_cast<uint16_t>(length));
}

// The device returns one byte, written straight to the caller's variable. 0 means that the device
// is not configured.
RETURN_CODE CDevice::GetConfiguration(unsigned char* value) {
  return SendOnEP0(TS_RECIPIENT_DEVICE, TS_REQUEST_STANDARD, true, kGetConfiguration, 0, 0, value, 1);
}
RETURN_CODE CDevice::SetConfiguration(unsigned char value) {
  return SendOnEP0(TS_RECIPIENT_DEVICE, TS_REQUEST_STANDARD, false, kSetConfiguration, value, 0);
}
RETURN_CODE CDevice::GetInterface(unsigned char* alternate, unsigned char iface) {
  return SendOnEP0(TS_RECIPIENT_INTERFACE, TS_REQUEST_STANDARD, true, kGetInterface, 0, iface, alternate, 1);
}
RETURN_CODE CDevice::SetInterface(unsigned char iface, unsigned char alternate) {
  // In the setup packet the alternate setting is wValue and the interface is wIndex, the reverse
  // of this method's argument order.
  return SendOnEP0(TS_RECIPIENT_INTERFACE, TS_REQUEST_STANDARD, false, kSetInterface, alternate, iface);
}
RETURN_CODE CDevice::SetSEL(tagSET_SEL_INPUT_BUFFER& sel) {
  // The structure is sent byte for byte, so its layout and size are the wire format and must not
  // change.
  return SendOnEP0(TS_RECIPIENT_DEVICE, TS_REQUEST_STANDARD, false, kSetSel, 0, 0, &sel, sizeof sel);
}
RETURN_CODE CDevice::SetIsochDelay(unsigned short delay) {
  return SendOnEP0(TS_RECIPIENT_DEVICE, TS_REQUEST_STANDARD, false, kSetIsochDelay, delay, 0);
}
RETURN_CODE CDevice::SetHubDepth(unsigned char depth) {
  return SendOnEP0(TS_RECIPIENT_DEVICE, TS_REQUEST_CLASS, false, kSetHubDepth, depth, 0);
}
RETURN_CODE CDevice::GetBatteryStatus(_FW_USB_PD_BATTERY_STATUS_STRUCTURE& status, unsigned char battery) {
  return SendOnEP0(TS_RECIPIENT_DEVICE, TS_REQUEST_CLASS, true, kGetBatteryStatus, 0, battery, &status,
                   sizeof status);
}
// Refused in every case; SetAddressRaw is the way to change the recorded address.
RETURN_CODE CDevice::SetAddress(unsigned char) { return kGeneralFailure; }

// --- Single-step control transfers ---

void CDevice::FillSingleStepDevicePart(tagTS_CONTROL_TRANSFER_SINGLE_STEP& step) const {
  step.address = m_Address;
  step.parentHubAddress = m_ParentHubAddress;
  step.parentHubPort = m_ParentHubPort;
  step.speed = m_DeviceSpeed;
  step.maxPacketSize0 = m_MaxPacketSize0;
}

RETURN_CODE CDevice::DoControlTransferSingleStep(void* buffer, uint32_t length, tagSINGLE_STEP stage,
                                                 uint32_t* startMicroframe, uint32_t* endMicroframe) {
  if (m_pInterface == nullptr) return kInvalidInterface;
  tagTS_CONTROL_TRANSFER_SINGLE_STEP step{};
  FillSingleStepDevicePart(step);
  step.pData = buffer;
  step.length = length;
  // Only the data stage is marked with direction 1; any other stage is sent with 0.
  step.direction = stage == SINGLE_STEP_DATA ? 1 : 0;
  step.stage = stage;
  return m_pInterface->DoControlTransferSingleStep(m_pEP0Handle, &step, startMicroframe, endMicroframe);
}

RETURN_CODE CDevice::DoControlTransferSingleStep(void* buffer, uint32_t length, uint32_t x, uint32_t y) {
  if (m_pInterface == nullptr) return kInvalidInterface;
  tagTS_CONTROL_TRANSFER_SINGLE_STEP step{};
  FillSingleStepDevicePart(step);
  step.pData = buffer;
  step.length = length;
  // The two values are passed on as they are. This form sets neither stage nor direction, which
  // stay zero from the initialiser, and hands over no EP0 handle.
  step.value1 = x;
  step.value2 = y;
  return m_pInterface->DoControlTransferSingleStep(&step);
}
