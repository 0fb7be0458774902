/*
 * Reads and drives a single root hub port through the register interface. Status questions are
 * answered by decoding one read of PORTSC, or of PORTPMSC for L1, into a three-way answer of set,
 * clear or unknown. Feature changes are handed to the interface's HcSetPortFeature together with
 * the port number. Reset, resume and L1 suspend are sequences built from those two halves, with
 * sleeps where the bus needs time.
 */
#include <rigservices/xhci_host_port.h>

#include <rigservices/device.h>
#include <rigservices/device_node.h>
#include <rigservices/ts_interface.h>

#include <platform/clock.h>

using namespace rigservices;

namespace {

tagFW_HUB_PORT_FEATURE_SELECTOR Selector(int32_t value) { return static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(value); }

constexpr int32_t kResumeState = 31;     // link state Resume (15)
constexpr int32_t kL1Status = 35;        // PORTPMSC L1 status value
constexpr uint32_t kL1Success = 1;
constexpr uint32_t kLinkU0 = 0, kLinkU1 = 1, kLinkU2 = 2, kLinkU3 = 3, kLinkResume = 15;

// The shift binds tighter than the mask, so bit n ends up in position 0: 0x203 with n = 9 gives 1
// and so kBitSet.
RETURN_CODE Bit(uint32_t value, unsigned n) { return (value >> n & 1u) != 0 ? kBitSet : kBitClear; }
RETURN_CODE Holds(bool condition) { return condition ? kBitSet : kBitClear; }

}  // namespace

CXHCIHostPort::CXHCIHostPort(CTSInterface* iface, CDeviceNode** topologyRoot, unsigned char portNumber)
    : CHostPort(iface, topologyRoot, portNumber) {}

RETURN_CODE CXHCIHostPort::GetPortStatus(void* status) { return ReadStatusRegister(PortSC(), status); }

RETURN_CODE CXHCIHostPort::SetPortStatus(tagFW_HOST_PORT_STATUS value) { return WriteStatusRegister(PortSC(), value); }

RETURN_CODE CXHCIHostPort::GetPortPMStatus(_PORTPMSCn* value) {
  if (m_pInterface == nullptr) return kGeneralFailure;
  return m_pInterface->ReadRegisterUL(PortPMSC(), *value);
}

RETURN_CODE CXHCIHostPort::GetPortLI(_PORTLI* value) {
  if (m_pInterface == nullptr) return kGeneralFailure;
  return m_pInterface->ReadRegisterUL(PortLI(), *value);
}

// Every selector is judged on the same PORTSC snapshot that is copied out, so answer and raw value
// agree. A failed read gives kBitUnknown and leaves the caller's status untouched.
RETURN_CODE CXHCIHostPort::GetPortStatusBitState(tagFW_HUB_PORT_FEATURE_SELECTOR selector, void* status) {
  uint32_t portsc = 0;
  if (GetPortStatus(&portsc) < 0) return kBitUnknown;
  if (status != nullptr) *static_cast<uint32_t*>(status) = portsc;
  // The link state sits in bits 5 to 8. For 0x663 the shift gives 0x33 and the mask 3, which is
  // U3.
  const uint32_t link = portsc >> 5 & 0xF;
  switch (static_cast<int32_t>(selector)) {
    case portfeature::kConnection: return Bit(portsc, 0);
    case portfeature::kEnable: return Bit(portsc, 1);
    case portfeature::kSuspend: return Holds(link == kLinkU3);
    case portfeature::kOverCurrent: return Bit(portsc, 3);
    case portfeature::kReset: return Bit(portsc, 4);
    case portfeature::kPower: return Bit(portsc, 9);
    case portfeature::kCConnection: return Bit(portsc, 17);
    case portfeature::kCEnable: return Bit(portsc, 18);
    case portfeature::kCSuspend: return Holds((portsc >> 22 & 1u) == 0);
    case portfeature::kCOverCurrent: return Bit(portsc, 20);
    case portfeature::kU1Timeout: return Holds(link == kLinkU1);
    case portfeature::kU2Timeout: return Holds(link == kLinkU2);
    case portfeature::kCLinkState:
    case portfeature::kLinkStateChange: return Bit(portsc, 22);
    case kResumeState: return Holds(link == kLinkResume);
    case portfeature::kUsb2L1:
    // Two selectors share this read but answer differently: kL1Status returns the raw three-bit
    // field, kUsb2L1 only whether it equals 1. A field of 2 therefore comes back as 2 for the
    // first and as kBitClear for the second.
    case kL1Status: {
      uint32_t pmsc = 0;
      if (GetPortPMStatus(&pmsc) < 0) return kBitUnknown;
      const uint32_t l1 = pmsc & 0x7;
      return static_cast<int32_t>(selector) == kL1Status ? static_cast<RETURN_CODE>(l1) : Holds(l1 == kL1Success);
    }
    // This is a link number from 0 to 15 carried in a RETURN_CODE, so compare it with link states
    // and not with kBitSet or kBitClear.
    case portfeature::kRawLinkState: return static_cast<RETURN_CODE>(link);
    case portfeature::kLinkInU0: return Holds(link == kLinkU0);
    default: return kBitUnknown;
  }
}

RETURN_CODE CXHCIHostPort::GetPortStatusBitState(tagFW_HUB_PORT_FEATURE_SELECTOR selector) {
  return GetPortStatusBitState(selector, nullptr);
}

RETURN_CODE CXHCIHostPort::SetPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector, unsigned char a,
                                          unsigned char b, unsigned char*) {
  if (m_pInterface == nullptr) return kGeneralFailure;
  return m_pInterface->HcSetPortFeature(m_PortNumber, selector, a, b);
}

RETURN_CODE CXHCIHostPort::SetPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector, tagTS_TEST_MODE_SELECTOR test,
                                          tagTS_PORT_INDICATOR_MODE indicator) {
  if (m_pInterface == nullptr) return kGeneralFailure;
  return m_pInterface->HcSetPortFeature(m_PortNumber, selector, test, indicator);
}

RETURN_CODE CXHCIHostPort::SetPortPMFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector,
                                            tagTS_TEST_MODE_SELECTOR test, tagTS_PORT_INDICATOR_MODE indicator,
                                            unsigned char deviceSlot, unsigned char besl,
                                            unsigned char remoteWake) {
  if (m_pInterface == nullptr) return kGeneralFailure;
  uint32_t pmsc = 0;
  m_pInterface->ReadRegisterUL(PortPMSC(), pmsc);
  // Bits 0 to 2 and 16 to 31 survive; wake goes to bit 3, besl to bits 4 to 7 and the slot to bits
  // 8 to 15. Slot 3, besl 4 and wake 1 add 0x348. The fields are written before the feature is
  // set, so that the request finds them in place.
  pmsc = (pmsc & 0xFFFF0007u) | (remoteWake & 1u) << 3 | (besl & 0xFu) << 4 | uint32_t{deviceSlot} << 8;
  m_pInterface->WriteRegister(PortPMSC(), pmsc);
  return m_pInterface->HcSetPortFeature(m_PortNumber, selector, test, indicator);
}

_USB_DEVICE_SPEED CXHCIHostPort::GetDeviceSpeed() {
  uint32_t portsc = 0;
  if (GetPortStatus(&portsc) < 0) return kNoSpeed;
  // The speed id sits in bits 10 to 13: 0xE03 gives 3, high speed. Id 0 and unlisted ids end as
  // kNoSpeed, just like a failed read.
  switch (portsc >> 10 & 0xF) {
    case 1: return UsbFullSpeed;
    case 2: return UsbLowSpeed;
    case 3: return UsbHighSpeed;
    case 4: return UsbSuperSpeed;
    case 5: return UsbSuperSpeedPlus;
    case 6: return UsbSuperSpeedPlusGen1x2;
    case 7: return UsbSuperSpeedPlusGen2x2;
    default: return kNoSpeed;
  }
}

RETURN_CODE CXHCIHostPort::Reset(bool warm) {
  // A warm reset exists only for SuperSpeed ports; on other ports the flag is ignored and an
  // ordinary reset is sent.
  const int32_t selector = m_bSuperSpeed && warm ? portfeature::kBhReset : portfeature::kReset;
  const RETURN_CODE result = SetPortFeature(Selector(selector), 0, 0, nullptr);
  // Negative codes with bit 30 clear are folded into kGeneralFailure, the others pass unchanged:
  // 0x80000005 is replaced, 0xC0000005 is kept.
  if (result < 0 && (static_cast<uint32_t>(result) & 0x40000000u) == 0) return kGeneralFailure;
  return result;
}

RETURN_CODE CXHCIHostPort::Resume() {
  if (m_bSuperSpeed) {
    const RETURN_CODE result = ClearPortFeature(Selector(portfeature::kSuspend), static_cast<unsigned char>(0));
    if (result < 0) return result;
    return WaitUntilResumed(ResumePollCount());
  }
  const RETURN_CODE result =
      SetPortFeature(Selector(kResumeState), tagTS_TEST_MODE_SELECTOR{}, tagTS_PORT_INDICATOR_MODE{});
  if (result < 0) return result;
  // On a USB 2 port the software times the resume signal itself, so the state must be held this
  // long before it is cleared.
  kx::platform::SleepMs(kResumeSignalMs);
  const RETURN_CODE cleared = ClearPortFeature(Selector(kResumeState), static_cast<unsigned char>(0));
  GetPortStatusBitState(Selector(kResumeState));
  return cleared;
}

RETURN_CODE CXHCIHostPort::L1Suspend(unsigned char deviceSlot, unsigned char besl, unsigned char,
                                     unsigned char* l1Status, unsigned char remoteWake) {
  const RETURN_CODE result = SetPortPMFeature(Selector(portfeature::kUsb2L1), tagTS_TEST_MODE_SELECTOR{},
                                              tagTS_PORT_INDICATOR_MODE{}, deviceSlot, besl, remoteWake);
  if (result < 0) return result;
  // The returned code tells only whether the request was accepted; whether the link entered L1 is
  // read from l1Status, which keeps the value of the last of at most two polls.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const RETURN_CODE status = GetPortStatusBitState(Selector(kL1Status));
    if (l1Status != nullptr) *l1Status = static_cast<unsigned char>(status);
    if (status == static_cast<RETURN_CODE>(kL1Success)) break;
    kx::platform::SleepMs(kL1PollMs);
  }
  return result;
}

RETURN_CODE CXHCIHostPort::L1Resume(unsigned char) { return Resume(); }


RETURN_CODE CXHCIHostPort::GetLinkPartnerDescriptor() {
  CDeviceNode* root = m_ppTopology != nullptr ? *m_ppTopology : nullptr;
  if (root == nullptr || m_pInterface == nullptr) return kGeneralFailure;
  CDeviceNode* node = root->GetChildren() != nullptr ? root->GetChildren()->FindByPort(m_PortNumber) : nullptr;
  if (node != nullptr && node->GetDevice() != nullptr) {
    CDevice* device = node->GetDevice();
    _USB_DEVICE_SPEED speed = UsbLowSpeed;
    device->GetDeviceSpeed(&speed);
    uint8_t descriptor[18] = {};
    // A full-speed device may have an endpoint 0 packet of only 8 bytes, and those first 8 bytes
    // already hold bMaxPacketSize0. The data is dropped here; callers get just the code.
    return CDevice::GetDescriptor(device, usbdesc::kDevice, 0, 0, descriptor, speed == UsbFullSpeed ? 8 : 18);
  }
  // With no known device on the port, the interface addresses one just far enough to read its
  // descriptor.
  return m_pInterface->GetDescriptorOnlyOnHostPort(m_PortNumber, root);
}
