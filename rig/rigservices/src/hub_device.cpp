/*
 * Implements hubs and their ports on top of class control requests. A CHubPort turns feature and
 * status calls into wValue and wIndex and sends them through its hub's PortRequest, which issues
 * them on the hub device. SuperSpeed ports use other requests and status bits than USB 2 ports, so
 * many port methods branch on m_bSuperSpeed. CHubDevice reads the hub descriptor, creates and owns
 * the ports, and opens the endpoint that reports status changes. Finding or re-enumerating
 * attached devices also needs the hub to be linked to its node in the tree.
 */
#include <rigservices/hub_device.h>

#include <rigservices/device_node.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/ts_interface.h>

#include <platform/clock.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "internal.h"

using namespace rigservices;

namespace {

tagFW_HUB_PORT_FEATURE_SELECTOR Selector(int32_t value) { return static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(value); }

constexpr uint8_t kGetStatus = 0x00;
constexpr uint8_t kClearFeature = 0x01;
constexpr uint8_t kSetFeature = 0x03;
constexpr uint8_t kClearTTBuffer = 0x08;
constexpr uint8_t kResetTT = 0x09;
constexpr uint8_t kGetTTState = 0x0A;
constexpr uint8_t kStopTT = 0x0B;
constexpr uint8_t kSetAndTest = 0x0C;
constexpr uint16_t kPortL1 = 10;
constexpr uint8_t kLinkU0 = 0, kLinkU1 = 1, kLinkU2 = 2, kLinkU3 = 3, kLinkSsDisabled = 4;
// The top bit makes these codes negative once cast, which is what the "< 0" failure tests rely on.
constexpr RETURN_CODE kNotSupported = static_cast<RETURN_CODE>(0x80001001u);
constexpr RETURN_CODE kBufferTooSmall = static_cast<RETURN_CODE>(0x80001006u);

constexpr uint32_t kPortStatusBytes = 4;  // wPortStatus and wPortChange
constexpr RETURN_CODE kTransferInsufficientData = static_cast<RETURN_CODE>(0x8000400Bu);

// A hub port's status word is the 4 bytes of GetPortStatus's data stage: a
// read that delivered fewer read no word (Transfer insufficient data).
RETURN_CODE WholeStatusWord(RETURN_CODE read) {
  // A result without the warning bit carries the byte count in its low 24 bits, so a read of 2
  // bytes becomes a failure here. Codes with the warning bit pass through unjudged.
  const bool warned = (read & KX_RC_WARNING_BIT) != 0;
  if (read >= 0 && !warned && static_cast<uint32_t>(read & 0x00FFFFFF) < kPortStatusBytes) return kTransferInsufficientData;
  return read;
}

// Answers are the codes kBitSet and kBitClear, not 1 and 0, so callers must compare against those
// names.
RETURN_CODE Bit(uint16_t word, unsigned n) { return (word >> n & 1u) != 0 ? kBitSet : kBitClear; }
RETURN_CODE Holds(bool condition) { return condition ? kBitSet : kBitClear; }
// The link state occupies bits 5 to 8: status 0x0263 shifted by 5 is 0x13, and the mask leaves 3,
// which is U3.
uint8_t LinkState(const _FW_USB_PORT_STATUS_AND_CHANGE& s) { return static_cast<uint8_t>(s.wPortStatus >> 5 & 0xF); }

// GetPortStatusBitState compares against 0x2003 and 0x2006 literally, so these values must change
// together with it.
RETURN_CODE LinkStateCode(uint8_t state) {
  switch (state) {
    case kLinkU0: return 0x2003;
    case kLinkU1: return 0x2004;
    case kLinkU2: return 0x2005;
    case kLinkU3: return 0x2006;
    default: return kBitUnknown;
  }
}

}  // namespace

// --- CHubPort ---

CHubPort::CHubPort(CHubDevice* hub, unsigned char portNumber) : CPort(portNumber), m_pHub(hub) {}

RETURN_CODE CHubPort::SendToHub(bool in, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, void* data,
                                uint16_t length) {
  if (m_pHub == nullptr) return kGeneralFailure;
  return m_pHub->PortRequest(in, bRequest, wValue, wIndex, data, length);
}

// A SuperSpeed port expresses disable and resume as link states, so clearing enable or suspend
// becomes a set of the link state to disabled or U0. Other features go out as a plain
// ClearFeature.
RETURN_CODE CHubPort::ClearPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector, unsigned char value) {
  const int32_t feature = static_cast<int32_t>(selector);
  if (m_bSuperSpeed && feature == portfeature::kEnable) {
    return SetPortFeature(Selector(portfeature::kLinkState), kLinkSsDisabled, 0, nullptr);
  }
  if (m_bSuperSpeed && feature == portfeature::kSuspend) {
    return SetPortFeature(Selector(portfeature::kLinkState), kLinkU0, 0, nullptr);
  }
  const uint16_t wValue = static_cast<uint16_t>(feature == portfeature::kUsb2L1 ? kPortL1 : feature);
  // A non-zero value shares the low byte of wIndex with the port number: value 3 on port 2 gives
  // 0x32. Both must fit in four bits for the halves to stay apart.
  const uint8_t low = value != 0 ? static_cast<uint8_t>(value * 16 + m_PortNumber) : m_PortNumber;
  return SendToHub(false, kClearFeature, wValue, low);
}

RETURN_CODE CHubPort::ClearPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector, unsigned short, void*) {
  // The cast picks the unsigned char overload; the last two arguments of this one are ignored.
  return ClearPortFeature(selector, static_cast<unsigned char>(0));
}

// What a and b mean depends on the port and feature. On a SuperSpeed port a goes into wIndex, for
// instance as the link state; on a USB 2 port a is the test mode and b the indicator mode. The
// result pointer is used for the USB 2 L1 feature alone.
RETURN_CODE CHubPort::SetPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector, unsigned char a, unsigned char b,
                                     unsigned char* result) {
  const int32_t feature = static_cast<int32_t>(selector);
  if (m_bSuperSpeed) {
    if (feature == portfeature::kSuspend) return SendToHub(false, kSetFeature, portfeature::kLinkState, PortIndex(kLinkU3));
    return SendToHub(false, kSetFeature, static_cast<uint16_t>(feature), PortIndex(a));
  }
  switch (feature) {
    case portfeature::kTest: return SendToHub(false, kSetFeature, static_cast<uint16_t>(feature), PortIndex(a));
    case portfeature::kIndicator: return SendToHub(false, kSetFeature, static_cast<uint16_t>(feature), PortIndex(b));
    // The same argument serves as both hird and high here; L1Suspend is the way to give them
    // separately.
    case portfeature::kUsb2L1: return SetAndTestPortFeature(result, a, a, 0);
    default: return SendToHub(false, kSetFeature, static_cast<uint16_t>(feature), PortIndex(0));
  }
}

RETURN_CODE CHubPort::SetPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector, tagTS_TEST_MODE_SELECTOR test,
                                     tagTS_PORT_INDICATOR_MODE indicator) {
  // No result pointer is passed, so for the L1 feature the caller gets the return code but not the
  // device's answer.
  return SetPortFeature(selector, static_cast<unsigned char>(test), static_cast<unsigned char>(indicator), nullptr);
}

// Sends one request that both asks for L1 and reads back a one-byte answer, hence a read although
// it changes state. With hird 4, port 2, high 1 and a non-zero flag, the high byte is 0x09 and the
// low byte 0x42, so wIndex is 0x0942.
RETURN_CODE CHubPort::SetAndTestPortFeature(unsigned char* result, unsigned short hird, unsigned char high,
                                            unsigned char flag) {
  const uint8_t wIndexHigh = static_cast<uint8_t>(flag != 0 ? high | 0x08 : high);
  const uint8_t wIndexLow = static_cast<uint8_t>(hird * 16 + m_PortNumber);
  uint8_t answer = 0;
  const RETURN_CODE code =
      SendToHub(true, kSetAndTest, kPortL1, static_cast<uint16_t>(wIndexHigh << 8 | wIndexLow), &answer, 1);
  // On failure the caller's result is left as it was, so the return code has to be checked first.
  // Note that the mapping is not in numeric order: 0x11 becomes 4 and 0x30 becomes 3.
  if (code >= 0 && result != nullptr) {
    switch (answer) {
      case 0x00: *result = 1; break;
      case 0x10: *result = 2; break;
      case 0x11: *result = 4; break;
      case 0x30: *result = 3; break;
      default: *result = answer; break;
    }
  }
  return code;
}

// The type goes into wValue; the overload below uses type 0, the plain status of 4 bytes.
RETURN_CODE CHubPort::GetPortStatus(unsigned char type, unsigned short length, void* buffer) {
  return SendToHub(true, kGetStatus, type, m_PortNumber, buffer, length);
}

RETURN_CODE CHubPort::GetPortStatus(void* buffer) { return GetPortStatus(0, 4, buffer); }

// The status word whole, or a failure and a word of zeros: bytes of a short
// answer are no status.
RETURN_CODE CHubPort::ReadStatusWord(_FW_USB_PORT_STATUS_AND_CHANGE& status) {
  status = {};
  const RETURN_CODE read = WholeStatusWord(GetPortStatus(&status));
  // Cleared a second time because a short or failed read may already have stored some bytes.
  if (read < 0) status = {};
  return read;
}

RETURN_CODE CHubPort::L1Suspend(unsigned char, unsigned char hird, unsigned char high, unsigned char* result,
                                unsigned char flag) {
  // The first parameter is ignored, and result moves from fourth place to first.
  return SetAndTestPortFeature(result, hird, high, flag);
}

// The value ends up in the upper half of the low wIndex byte, next to the port number.
RETURN_CODE CHubPort::L1Resume(unsigned char value) { return ClearPortFeature(Selector(portfeature::kUsb2L1), value); }

CDevice* CHubPort::ReEnumerate(bool configure, RETURN_CODE* result, bool warmReset, bool skipReset) {
  if (m_pHub == nullptr) return nullptr;
  return m_pHub->ReEnumeratePort(m_PortNumber, configure, result, warmReset, skipReset);
}

RETURN_CODE CHubPort::SupportsL1C(bool& supported) {
  supported = m_bL1Capable;
  return 0;
}

_USB_DEVICE_SPEED CHubPort::GetDeviceSpeed() {
  // This must come before the bit tests: on a SuperSpeed port bit 9 means power, and would be read
  // as low speed below. The faster SuperSpeed Plus rates are not told apart here.
  if (m_bSuperSpeed) return UsbSuperSpeed;
  _FW_USB_PORT_STATUS_AND_CHANGE status{};
  ReadStatusWord(status);  // a status that cannot be read counts as all zero: full speed
  if (status.wPortStatus & 0x0200) return UsbLowSpeed;
  if (status.wPortStatus & 0x0400) return UsbHighSpeed;
  return UsbFullSpeed;
}

// Checks that whatever is on the port answers a device descriptor read; the bytes are dropped and
// the return code is the result. A device known to the tree is asked directly, otherwise the
// interface is asked to try on the hub port.
RETURN_CODE CHubPort::GetLinkPartnerDescriptor() {
  if (m_pHub == nullptr) return kGeneralFailure;
  if (CDevice* device = m_pHub->GetDeviceOnPort(m_PortNumber); device != nullptr) {
    _USB_DEVICE_SPEED speed = UsbLowSpeed;
    device->GetDeviceSpeed(&speed);
    uint8_t descriptor[18] = {};
    // A full-speed device is asked for the first 8 bytes, which reach as far as its control packet
    // size; other speeds are asked for the full 18.
    return CDevice::GetDescriptor(device, usbdesc::kDevice, 0, 0, descriptor, speed == UsbFullSpeed ? 8 : 18);
  }
  CTSInterface* iface = m_pHub->GetInterface();
  return iface != nullptr ? iface->GetDescriptorOnlyOnHubPort(m_pHub, m_PortNumber) : kGeneralFailure;
}

// Selectors 0 to 4 equal their bit position in the status word, and 16 to 20 are the change bits
// offset by 16, so 17 tests change bit 1. The remaining selectors need a bit of their own. The
// status word is handed back to the caller as well.
RETURN_CODE CHubPort::GetPortNonSSStatusBitState(_FW_USB_PORT_STATUS_AND_CHANGE& status,
                                                 tagFW_HUB_PORT_FEATURE_SELECTOR selector) {
  if (ReadStatusWord(status) < 0) return kBitUnknown;
  const int32_t feature = static_cast<int32_t>(selector);
  switch (feature) {
    case 0: case 1: case 2: case 3: case 4: return Bit(status.wPortStatus, static_cast<unsigned>(feature));
    case portfeature::kPower: return Bit(status.wPortStatus, 8);
    case portfeature::kLowSpeed: return Bit(status.wPortStatus, 9);
    case 16: case 17: case 18: case 19: case 20: return Bit(status.wPortChange, static_cast<unsigned>(feature - 16));
    case portfeature::kTest: return Bit(status.wPortStatus, 11);
    case portfeature::kIndicator: return Bit(status.wPortStatus, 12);
    case portfeature::kUsb2L1: return Bit(status.wPortStatus, 5);
    default: return kBitUnknown;
  }
}

// Port power is bit 9 here but bit 8 on a USB 2 port, so the two tables cannot be merged.
RETURN_CODE CHubPort::GetPortSSStatusBitState(_FW_USB_PORT_STATUS_AND_CHANGE& status,
                                              tagFW_HUB_PORT_FEATURE_SELECTOR selector) {
  if (ReadStatusWord(status) < 0) return kBitUnknown;
  switch (static_cast<int32_t>(selector)) {
    case portfeature::kConnection: return Bit(status.wPortStatus, 0);
    case portfeature::kEnable: return Bit(status.wPortStatus, 1);
    case portfeature::kOverCurrent: return Bit(status.wPortStatus, 3);
    case portfeature::kReset: return Bit(status.wPortStatus, 4);
    case portfeature::kLinkState: return LinkStateCode(LinkState(status));
    case portfeature::kPower: return Bit(status.wPortStatus, 9);
    case portfeature::kCConnection: return Bit(status.wPortChange, 0);
    case portfeature::kCOverCurrent: return Bit(status.wPortChange, 3);
    case portfeature::kCReset: return Bit(status.wPortChange, 4);
    case portfeature::kCLinkState:
    case portfeature::kLinkStateChange: return Bit(status.wPortChange, 6);
    // Gives the bare number 0 to 15 instead of a bit code; GetPortStatusBitState compares it with
    // the kLink constants.
    case portfeature::kRawLinkState: return LinkState(status);
    default: return kBitUnknown;
  }
}

// Answers one question about the port's status and, if out is given, copies the status word there.
// A failed read copies zeros and returns kBitUnknown. The out buffer must hold a full status
// structure.
RETURN_CODE CHubPort::GetPortStatusBitState(tagFW_HUB_PORT_FEATURE_SELECTOR selector, void* out) {
  _FW_USB_PORT_STATUS_AND_CHANGE status{};
  RETURN_CODE answer = kBitUnknown;
  bool store = true;
  if (!m_bSuperSpeed) {
    answer = GetPortNonSSStatusBitState(status, selector);
  } else {
    switch (static_cast<int32_t>(selector)) {
      case portfeature::kSuspend:
        answer = GetPortSSStatusBitState(status, Selector(portfeature::kLinkState));
        // U3 means suspended and U0 means not, and in these two cases out stays unwritten. Any
        // other link state returns its own code, such as 0x2004 for U1, and the word is stored.
        if (answer == 0x2006 || answer == 0x2003) {
          store = false;
          answer = answer == 0x2006 ? kBitSet : kBitClear;
        }
        break;
      case portfeature::kU1Timeout:
      case portfeature::kU2Timeout:
      case portfeature::kLinkInU0: {
        const int32_t feature = static_cast<int32_t>(selector);
        const RETURN_CODE raw = GetPortSSStatusBitState(status, Selector(portfeature::kRawLinkState));
        // For these selectors the question is whether the link is in U1, U2 or U0 right now; no
        // timeout value is read.
        const uint8_t wanted = feature == portfeature::kU1Timeout ? kLinkU1
                               : feature == portfeature::kU2Timeout ? kLinkU2
                                                                    : kLinkU0;
        // A link state that could not be read is in no state.
        answer = raw == kBitUnknown ? kBitUnknown : Holds(raw == wanted);
        break;
      }
      case portfeature::kCLinkState:
      case portfeature::kLinkStateChange:
        answer = GetPortSSStatusBitState(status, Selector(portfeature::kCLinkState));
        break;
      default: answer = GetPortSSStatusBitState(status, selector); break;
    }
  }
  if (store && out != nullptr) std::memcpy(out, &status, sizeof status);
  return answer;
}

RETURN_CODE CHubPort::GetPortStatusBitState(tagFW_HUB_PORT_FEATURE_SELECTOR selector) {
  return GetPortStatusBitState(selector, nullptr);
}

// Starts the resume and then polls for its end. A request that fails is returned at once, without
// the wait.
RETURN_CODE CHubPort::Resume() {
  const RETURN_CODE result =
      m_bSuperSpeed
          ? SetPortFeature(Selector(portfeature::kLinkState), tagTS_TEST_MODE_SELECTOR{}, tagTS_PORT_INDICATOR_MODE{})
          : ClearPortFeature(Selector(portfeature::kSuspend), static_cast<unsigned char>(0));
  if (result < 0) return result;
  return WaitUntilResumed(ResumePollCount());
}

// --- CHubDevice ---

CHubDevice::CHubDevice(CTSInterface* iface, unsigned char address, const _USB_DEVICE_DESCRIPTOR* descriptor,
                       const _USB_ENDPOINT_DESCRIPTOR* statusEndpoint,
                       const _USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR* companion, _USB_DEVICE_SPEED speed,
                       uint32_t routeString, unsigned char rootPort, unsigned char parentHubAddress,
                       unsigned char parentHubPort, unsigned char slotId, void* ep0Handle)
    : CDevice(iface, address, descriptor, speed, routeString, rootPort, parentHubAddress, parentHubPort, slotId,
              ep0Handle) {
  // The SuperSpeed hub descriptor is 12 bytes; the USB 2 one up to 71.
  std::array<uint8_t, 71> hub{};
  // Decides both the descriptor type and its length, and relies on the speed the base constructor
  // was given.
  const bool superSpeed = IsSuperSpeedSpeed();
  const RETURN_CODE read = superSpeed ? GetDescriptor(usbdesc::kUsb30Hub, 0, 0, hub.data(), 12)
                                      : GetDescriptor(usbdesc::kUsb20Hub, 0, 0, hub.data(), 71);
  if (read < 0) return;  // stays a port-less device of the device kind
  // The field is little-endian in bytes 3 and 4. A value of 0x0009 has non-zero bits under both
  // 0x03 and 0x18, so neither power nor over-current is ganged, and without 0x80 there are no
  // indicators.
  const uint16_t characteristics = static_cast<uint16_t>(hub[3] | hub[4] << 8);
  m_bPortIndicators = (characteristics & 0x80) != 0;
  m_bGangPowered = (characteristics & 0x03) == 0;
  m_bGangOverCurrent = (characteristics & 0x18) == 0;
  m_bMultiTT = !superSpeed && m_DeviceProtocol == 2;
  // Must run before OpenStatusEndpoint, which passes m_NumberOfPorts on to the endpoint.
  CreatePorts(hub[2]);
  if (statusEndpoint != nullptr) OpenStatusEndpoint(*statusEndpoint, companion);
  TakeHubKind();
  std::array<uint8_t, 9> config{};
  // Kept only when the read succeeds; a failure here does not undo the ports or the endpoint.
  if (GetDescriptor(usbdesc::kConfiguration, 0, 0, config.data(), 9) >= 0) m_ConfigDescriptor = config;
}

CHubDevice::CHubDevice(CTSInterface* iface, unsigned char address, const _USB_DEVICE_DESCRIPTOR* descriptor,
                       _USB_DEVICE_SPEED speed, uint32_t routeString, unsigned char rootPort,
                       unsigned char parentHubAddress, unsigned char parentHubPort, unsigned char slotId,
                       void* ep0Handle, unsigned char portCount)
    : CDevice(iface, address, descriptor, speed, routeString, rootPort, parentHubAddress, parentHubPort, slotId,
              ep0Handle) {
  // This constructor takes the port count from the caller and reads no hub descriptor, so the
  // power and indicator flags are not derived and no status endpoint is opened.
  TakeHubKind();
  CreatePorts(portCount);
}

CHubDevice::~CHubDevice() {
  for (CHubPort*& port : m_Ports) {
    delete port;
    port = nullptr;
  }
  delete m_pStatusEndpoint;
  m_pStatusEndpoint = nullptr;
}

// A speed without a case leaves the type given by the base class. HubNodeType holds the same
// mapping but returns TS_OTHER_SPEED_DEVICE instead.
void CHubDevice::TakeHubKind() {
  switch (m_DeviceSpeed) {
    case UsbFullSpeed: m_DeviceType = TS_FS_HUB; break;
    case UsbHighSpeed: m_DeviceType = TS_HS_HUB; break;
    case UsbSuperSpeed: m_DeviceType = TS_SS_HUB; break;
    case UsbSuperSpeedPlus: m_DeviceType = TS_SSP_HUB; break;
    case UsbSuperSpeedPlusGen1x2: m_DeviceType = TS_GEN1X2_HUB; break;
    case UsbSuperSpeedPlusGen2x2: m_DeviceType = TS_GEN2X2_HUB; break;
    default: break;
  }
}

void CHubDevice::CreatePorts(unsigned char count) {
  m_NumberOfPorts = count;
  // The counter is wider than count on purpose: an unsigned char would wrap at 255 and the loop
  // would not end.
  for (unsigned n = 1; n <= count; ++n) {
    auto* port = new CHubPort(this, static_cast<unsigned char>(n));
    if (m_USBRelease == 0x0201 || m_USBRelease == 0x0210) port->SetL1CSupport();
    if (IsSuperSpeedSpeed()) port->SetSuperSpeed(true);
    // Port n lands at index n - 1, which GetHubPort depends on. A second call would append and
    // shift that match.
    m_Ports.push_back(port);
  }
}

// Converts milliseconds to an exponent over 125 us units. One millisecond is 2^3 units, hence the
// 3 added to the highest set bit: 4 has bit 2 highest and gives 5, and 2^5 units are 4 ms. Values
// between powers round down, so 3 gives 4, or 2 ms.
unsigned char CHubDevice::CalculateFSHubInterval(unsigned char bInterval) {
  if (bInterval == 0) return 0;
  unsigned char highest = 0;
  while ((bInterval >> (highest + 1)) != 0) ++highest;
  return static_cast<unsigned char>(highest + 3);
}

void CHubDevice::OpenStatusEndpoint(const _USB_ENDPOINT_DESCRIPTOR& descriptor,
                                    const _USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR* companion) {
  const _TEST_USB2_EP_GEN_CAPABILITIES none{};
  auto* endpoint = new CTestDeviceEndPoint(m_pInterface, this, none, 0, false);
  // Stored right away so that the destructor frees the endpoint even if the setup below stops
  // early.
  m_pStatusEndpoint = endpoint;
  endpoint->SetTransferType(TS_USB_ENDPOINT_INTERRUPT);
  endpoint->SetEndPointAddress(descriptor.bEndpointAddress);
  endpoint->SetMaxPacketSize(descriptor.wMaxPacketSize);
  const uint8_t bInterval = descriptor.bInterval;
  uint8_t interval = 0;
  if (m_DeviceSpeed == UsbFullSpeed) {
    interval = bInterval <= 4 ? CalculateFSHubInterval(bInterval) : 4;
  } else if (m_DeviceSpeed == UsbHighSpeed) {
    interval = bInterval <= 4 ? CEndPoint::ExponentInterval(bInterval) : 4;
  } else if (IsSuperSpeedSpeed()) {
    interval = CEndPoint::ExponentInterval(bInterval);
    // The companion descriptor supplies this figure for SuperSpeed; slower hubs have none and use
    // the call without an argument below.
    if (companion != nullptr) endpoint->SetBytesPerInterval(companion->wBytesPerInterval);
  }
  if (!IsSuperSpeedSpeed()) endpoint->SetBytesPerInterval();
  endpoint->SetInterval(interval);
  // Bits 11 and 12 of the packet size field give the burst, so 0x0801 yields 1. If the endpoint
  // refuses it, the endpoint stays allocated but is not opened.
  if (endpoint->SetMaxBurst(static_cast<uint8_t>(descriptor.wMaxPacketSize >> 11 & 0x3)) != 0) return;
  endpoint->SetMult(0);
  endpoint->SetHubFlag(1);
  endpoint->SetNumberOfHubPorts(m_NumberOfPorts);
  m_bStatusEndpointOpened = endpoint->Open() == 0;
}

CHubPort* CHubDevice::GetHubPort(unsigned char n) const {
  if (n == 0 || n > m_Ports.size()) return nullptr;
  return m_Ports[n - 1];
}

// Looks the device up through the tree, so it returns null until the hub has a node with children.
CDevice* CHubDevice::GetDeviceOnPort(unsigned char n) const {
  if (m_pNode == nullptr || m_pNode->GetChildren() == nullptr) return nullptr;
  CDeviceNode* child = m_pNode->GetChildren()->FindByPort(n);
  return child != nullptr ? child->GetDevice() : nullptr;
}

RETURN_CODE CHubDevice::ReadStatusChangeEndpoint(void* buffer, uint32_t length, uint32_t timeout) {
  if (m_pStatusEndpoint == nullptr) return kNotSupported;
  uint32_t maxPacket = 0;
  m_pStatusEndpoint->GetMaxPacketSize(&maxPacket);
  // A whole packet is requested whatever the caller's size, so a buffer smaller than one packet is
  // refused before the transfer starts.
  if (length < maxPacket) return kBufferTooSmall;
  std::vector<uint8_t> scratch(maxPacket, 0);
  const RETURN_CODE result = m_pStatusEndpoint->DoTransfer(scratch.data(), maxPacket, nullptr, timeout, 0xFF, 0x80);
  // An endpoint of no packet size moves no byte (and its scratch has none).
  const uint32_t received = result > 0 ? std::min<uint32_t>(static_cast<uint32_t>(result), maxPacket) : 0;
  if (received > 0) std::memcpy(buffer, scratch.data(), received);
  return result;
}

// Needs both the node and the interface. When either is missing it returns null and leaves result
// untouched.
CDevice* CHubDevice::ReEnumeratePort(unsigned char port, bool configure, RETURN_CODE* result, bool warmReset,
                                     bool skipReset) {
  if (m_pNode == nullptr || m_pInterface == nullptr) return nullptr;
  return ReplaceBranchOnPort(*m_pInterface, &CTSInterface::ReEnumerateHubPort, m_pNode, port, configure, warmReset,
                             skipReset, result);
}

// The common path for port requests: recipient "other" addresses a port, and its number travels in
// wIndex. CHubPort methods arrive here through SendToHub, the TT methods directly.
RETURN_CODE CHubDevice::PortRequest(bool in, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, void* data,
                                    uint16_t length, void* handle) {
  const tagTS_CONTROL_REQUEST request =
      ControlRequest(TS_RECIPIENT_OTHER, TS_REQUEST_CLASS, in, bRequest, wValue, wIndex, data, length);
  return DoDeviceRequest(request, handle, nullptr, kRequestTimeoutMs);
}

// This is the class request for the hub's own 4 bytes of status and change; GetHubDeviceStatus
// sends the standard one that any device answers with 2 bytes.
RETURN_CODE CHubDevice::GetHubStatus(_FW_USB_HUB_STATUS_AND_CHANGE* status) {
  return GetStatus(TS_RECIPIENT_DEVICE, TS_REQUEST_CLASS, 0, 4, status);
}
RETURN_CODE CHubDevice::GetHubDeviceStatus(void* status) {
  return GetStatus(TS_RECIPIENT_DEVICE, TS_REQUEST_STANDARD, 0, 2, status);
}
RETURN_CODE CHubDevice::ClearTT(unsigned char port, unsigned char endpoint, unsigned char deviceAddress,
                                tagTS_USB_ENDPOINT_TYPE type, unsigned char direction, void* handle) {
  // Packs the endpoint in bits 0 to 3, the address from bit 4, the type from bit 11 and the
  // direction in bit 15. Endpoint 1, address 5, type 2 and direction 1 give 0x9051.
  const uint16_t wValue = static_cast<uint16_t>((endpoint & 0xF) | (deviceAddress & 0x7F) << 4 |
                                                (static_cast<uint32_t>(type) & 0x3) << 11 | (direction & 1) << 15);
  return PortRequest(false, kClearTTBuffer, wValue, port, nullptr, 0, handle);
}
RETURN_CODE CHubDevice::ResetTT(unsigned char port, void* handle) {
  return PortRequest(false, kResetTT, 0, port, nullptr, 0, handle);
}
// The state buffer must have room for the 4 bytes requested.
RETURN_CODE CHubDevice::GetTTState(unsigned char port, tagTS_TT_RETURN_FLAGS* state) {
  return PortRequest(true, kGetTTState, 0, port, state, 4);
}
RETURN_CODE CHubDevice::StopTT(unsigned char port, void* handle) {
  return PortRequest(false, kStopTT, 0, port, nullptr, 0, handle);
}
