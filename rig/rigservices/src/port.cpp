/*
 * Carries out port operations for the tests: feature requests, status bits, waking a suspended
 * port and re-enumerating the branch below it. CPort phrases each operation as a call to
 * SetPortFeature, ClearPortFeature or GetPortStatusBitState, and its own versions of the finer
 * queries mostly just refuse. CHostPort supplies the working versions for a root port through its
 * CTSInterface: status comes from a register read, features go out as host controller calls.
 * Re-enumeration ends in ReplaceBranchOnPort, which deletes the old branch before the new one is
 * built, so device pointers from below the port do not survive it.
 */
#include <rigservices/port.h>

#include <rigservices/device_node.h>
#include <rigservices/ts_interface.h>

#include <platform/clock.h>

#include "internal.h"

using namespace rigservices;

// The old branch is not put back when the enumeration fails, so a null return means the previous
// devices are gone as well. `parent` must not be null; a parent without a child list merely skips
// the removal.
CDevice* rigservices::ReplaceBranchOnPort(CTSInterface& iface, PortReEnumeration how, CDeviceNode* parent,
                                          uint8_t port, bool configure, bool warmReset, bool skipReset,
                                          RETURN_CODE* result) {
  // The old node on the port goes first; the interface adds the new one where
  // its enumeration puts a node.
  if (CDeviceNodeList* children = parent->GetChildren(); children != nullptr) {
    if (CDeviceNode* old = children->FindByPort(port); old != nullptr) children->RemoveNode(old);
  }
  CDeviceNode* fresh = nullptr;
  // The callback takes skipReset before warmReset, the reverse of this function's own parameters.
  // Both are bool, so the compiler would not notice a swap.
  const RETURN_CODE code = (iface.*how)(parent, port, configure, &fresh, skipReset, warmReset);
  if (result != nullptr) *result = code;
  // A non-negative code without a node also returns null, while `result` then holds that
  // non-negative code; callers have to test the pointer too.
  if (code < 0 || fresh == nullptr) return nullptr;
  return fresh->GetDevice();
}

namespace {

tagFW_HUB_PORT_FEATURE_SELECTOR Selector(int32_t value) { return static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(value); }

constexpr uint32_t kCapabilityParameters1 = 0x10;
constexpr uint32_t kSupportedProtocolId = 2;
// L1C, the USB 2 protocol-defined bit that announces software LPM (L1):
// what the L1 tests ask of a port. HLC (bit 19) is hardware LPM, which they
// do not use.
constexpr uint32_t kL1Capability = 1u << 16;
constexpr uint32_t kMaxCapabilitiesWalked = 256;  // a list that loops ends the walk

}  // namespace

// --- CPort ---

RETURN_CODE CPort::Disable() { return ClearPortFeature(Selector(portfeature::kEnable), static_cast<unsigned char>(0)); }
RETURN_CODE CPort::Enable() {
  return SetPortFeature(Selector(portfeature::kEnable), tagTS_TEST_MODE_SELECTOR{}, tagTS_PORT_INDICATOR_MODE{});
}
RETURN_CODE CPort::Suspend() {
  return SetPortFeature(Selector(portfeature::kSuspend), tagTS_TEST_MODE_SELECTOR{}, tagTS_PORT_INDICATOR_MODE{});
}
RETURN_CODE CPort::Reset(bool) {
  return SetPortFeature(Selector(portfeature::kReset), tagTS_TEST_MODE_SELECTOR{}, tagTS_PORT_INDICATOR_MODE{});
}
RETURN_CODE CPort::PowerON() {
  return SetPortFeature(Selector(portfeature::kPower), tagTS_TEST_MODE_SELECTOR{}, tagTS_PORT_INDICATOR_MODE{});
}
RETURN_CODE CPort::PowerOFF() { return ClearPortFeature(Selector(portfeature::kPower), static_cast<unsigned char>(0)); }
RETURN_CODE CPort::SetTestMode(tagTS_TEST_MODE_SELECTOR test) {
  return SetPortFeature(Selector(portfeature::kTest), test, tagTS_PORT_INDICATOR_MODE{});
}
RETURN_CODE CPort::SetIndicatorMode(tagTS_PORT_INDICATOR_MODE mode) {
  return SetPortFeature(Selector(portfeature::kIndicator), tagTS_TEST_MODE_SELECTOR{}, mode);
}

// Each retimer on a SuperSpeed path adds one more full allowance of polls. With one retimer at the
// parent port, two in the cable and none in the device, the wait is 1 + 1 + 2 + 0 = 4 times
// kResumePolls.
uint32_t CPort::ResumePollCount() const {
  if (!m_bSuperSpeed) return kResumePolls;
  return kResumePolls * (1u + m_ParentPortRetimers + m_CableRetimers + m_DeviceRetimers);
}

// Only a definite kBitClear ends the wait with success. A status read that fails gives kBitUnknown
// and counts as still suspended, so a passing read error costs one poll, not the whole resume.
// Zero polls time out without reading the port.
RETURN_CODE CPort::WaitUntilResumed(uint32_t polls) {
  for (uint32_t i = 0; i < polls; ++i) {
    if (GetPortStatusBitState(Selector(portfeature::kSuspend)) == kBitClear) return 0;
    kx::platform::SleepMs(kResumePollMs);
  }
  return kTransferTimeout;
}

// Only the first clear can end the call early with its own error. After the second, the suspend
// bit read back by WaitUntilResumed decides, so success means the port was seen out of suspend.
RETURN_CODE CPort::Resume() {
  const RETURN_CODE result = ClearPortFeature(Selector(portfeature::kSuspend), static_cast<unsigned char>(0));
  if (result < 0) return result;
  const uint32_t polls = ResumePollCount();
  ClearPortFeature(Selector(portfeature::kSuspend), static_cast<unsigned char>(0));
  return WaitUntilResumed(polls);
}

RETURN_CODE CPort::L1Suspend(unsigned char, unsigned char, unsigned char, unsigned char*, unsigned char) {
  return kGeneralFailure;
}
RETURN_CODE CPort::L1Resume(unsigned char) { return kGeneralFailure; }
RETURN_CODE CPort::GetPortStatus(unsigned char, unsigned short, void*) { return kGeneralFailure; }
RETURN_CODE CPort::GetPortStatus(void*) { return kGeneralFailure; }
_USB_DEVICE_SPEED CPort::GetDeviceSpeed() { return kNoSpeed; }
RETURN_CODE CPort::GetLinkPartnerDescriptor() { return kGeneralFailure; }
// Having no L1 support is a valid answer here, not an error: callers must look at `supported` and
// not only at the code.
RETURN_CODE CPort::SupportsL1C(bool& supported) {
  supported = false;
  return 0;
}
RETURN_CODE CPort::SetAndTestPortFeature(unsigned char*, unsigned short, unsigned char, unsigned char) {
  return kGeneralFailure;
}

// --- CHostPort ---

CHostPort::CHostPort(CTSInterface* iface, CDeviceNode** topology, unsigned char portNumber)
    : CPort(portNumber), m_pInterface(iface), m_ppTopology(topology) {}

// Port numbers start at 1, so the first port's status is register 17.
tagRegSelector CHostPort::StatusRegister() const { return tagRegSelector{16u + m_PortNumber, 0}; }

// `status` must point to 32 writable bits. They are overwritten even when the read fails, with
// zero unless ReadRegister stored something, so the returned code has to be checked before the
// value is used.
RETURN_CODE CHostPort::ReadStatusRegister(tagRegSelector reg, void* status) {
  if (m_pInterface == nullptr || status == nullptr) return kGeneralFailure;
  uint32_t value = 0;
  const RETURN_CODE result = m_pInterface->ReadRegister(reg, value);
  *static_cast<uint32_t*>(status) = value;
  return result;
}

RETURN_CODE CHostPort::WriteStatusRegister(tagRegSelector reg, tagFW_HOST_PORT_STATUS value) {
  if (m_pInterface == nullptr) return kGeneralFailure;
  return m_pInterface->WriteRegister(reg, value);
}

RETURN_CODE CHostPort::GetPortStatus(void* status) { return ReadStatusRegister(StatusRegister(), status); }

RETURN_CODE CHostPort::SetPortStatus(tagFW_HOST_PORT_STATUS value) {
  return WriteStatusRegister(StatusRegister(), value);
}

RETURN_CODE CHostPort::GetPortStatus(unsigned char, unsigned short, void*) { return kGeneralFailure; }
RETURN_CODE CHostPort::GetLinkPartnerDescriptor() { return kGeneralFailure; }

// The bit and the raw word handed out through `status` come from the same register read, so they
// cannot disagree. When the read fails, `status` is left untouched and the answer is kBitUnknown,
// as it is for a selector without a case.
RETURN_CODE CHostPort::GetPortStatusBitState(tagFW_HUB_PORT_FEATURE_SELECTOR selector, void* status) {
  uint32_t value = 0;
  if (GetPortStatus(&value) < 0) return kBitUnknown;
  if (status != nullptr) *static_cast<uint32_t*>(status) = value;
  const auto bit = [value](unsigned n) { return (value >> n & 1u) != 0 ? kBitSet : kBitClear; };
  switch (static_cast<int32_t>(selector)) {
    case portfeature::kConnection: return bit(0);
    case portfeature::kEnable: return bit(2);
    case portfeature::kSuspend: return bit(7);
    case portfeature::kOverCurrent: return bit(4);
    case portfeature::kReset: return bit(8);
    case portfeature::kPower: return bit(12);
    case portfeature::kCConnection: return bit(1);
    case portfeature::kCEnable: return bit(3);
    // The suspend change has no bit of its own here: it is derived as the inverse of bit 7, and so
    // reads as set whenever the port is not suspended.
    case portfeature::kCSuspend: return bit(7) == kBitSet ? kBitClear : kBitSet;
    case portfeature::kCOverCurrent: return bit(5);
    case portfeature::kStatusBit30: return bit(30);
    default: return kBitUnknown;
  }
}

RETURN_CODE CHostPort::GetPortStatusBitState(tagFW_HUB_PORT_FEATURE_SELECTOR selector) {
  return GetPortStatusBitState(selector, nullptr);
}

// The one byte is passed on as both the test mode and the indicator argument; the other two
// parameters are ignored.
RETURN_CODE CHostPort::SetPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector, unsigned char a, unsigned char,
                                      unsigned char*) {
  if (m_pInterface == nullptr) return kGeneralFailure;
  return m_pInterface->HcSetPortFeature(m_PortNumber, selector, a, a);
}

RETURN_CODE CHostPort::SetPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector, tagTS_TEST_MODE_SELECTOR test,
                                      tagTS_PORT_INDICATOR_MODE indicator) {
  if (m_pInterface == nullptr) return kGeneralFailure;
  return m_pInterface->HcSetPortFeature(m_PortNumber, selector, test, indicator);
}

RETURN_CODE CHostPort::ClearPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR, unsigned short, void*) {
  return kGeneralFailure;
}

RETURN_CODE CHostPort::ClearPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector, unsigned char) {
  if (m_pInterface == nullptr) return kGeneralFailure;
  return m_pInterface->HcClearPortFeature(m_PortNumber, selector);
}

CDevice* CHostPort::ReEnumerateRootPort(bool configure, RETURN_CODE* result, bool warmReset, bool skipReset) {
  // The root is fetched through the double pointer on each call, so a topology rebuilt since this
  // port was constructed is picked up.
  CDeviceNode* root = m_ppTopology != nullptr ? *m_ppTopology : nullptr;
  if (root == nullptr || root->GetChildren() == nullptr || m_pInterface == nullptr) {
    if (result != nullptr) *result = kNullPointer;
    return nullptr;
  }
  return ReplaceBranchOnPort(*m_pInterface, &CTSInterface::ReEnumerateHostPort, root, m_PortNumber, configure,
                             warmReset, skipReset, result);
}

CDevice* CHostPort::ReEnumerate(bool configure, RETURN_CODE* result, bool warmReset, bool skipReset) {
  return ReEnumerateRootPort(configure, result, warmReset, skipReset);
}

RETURN_CODE CHostPort::SupportsL1C(bool& supported) {
  supported = false;
  if (m_pInterface == nullptr) return kGeneralFailure;
  uint16_t value0 = 0, value1 = 0, version = 0;
  uint8_t value2 = 0;
  if (RETURN_CODE r = m_pInterface->GetHostInfoExt(value0, value1, value2, version); r < 0) return r;
  // From interface version 1.0 on, L1 counts as supported without looking further; a version such
  // as 0x0096 goes on to the controller's capability list.
  if (version >= 0x0100) {
    supported = true;
    return 0;
  }
  uint32_t parameters = 0;
  if (RETURN_CODE r = m_pInterface->ReadRegisterUL(tagRegSelector{0, kCapabilityParameters1}, parameters); r < 0) {
    return r;
  }
  // The upper half of the parameters gives the list's start in 32-bit words, hence the factor 4:
  // 0x0140 becomes byte offset 0x500. Zero means there is no list, which is reported as a failure
  // and not as missing support.
  uint32_t offset = (parameters >> 16) * 4;
  if (offset == 0) return kGeneralFailure;
  RETURN_CODE last = 0;
  for (uint32_t walked = 0; walked < kMaxCapabilitiesWalked; ++walked) {
    uint32_t first = 0;
    last = m_pInterface->ReadRegisterUL(tagRegSelector{0, offset}, first);
    if (last < 0) return last;
    if ((first & 0xFF) == kSupportedProtocolId) {
      uint32_t third = 0;
      last = m_pInterface->ReadRegisterUL(tagRegSelector{0, offset + 8}, third);
      if (last < 0) return last;
      // The top byte of the first word is the major USB revision. The first entry for USB 2
      // settles the answer either way; an entry for USB 3 carries the same capability id and is
      // passed over.
      if ((first >> 24) == 2) {
        supported = (third & kL1Capability) != 0;
        return 0;
      }
    }
    // The link is relative to the current entry and also counts 32-bit words: a value of 8 moves
    // 32 bytes on. Zero marks the last entry.
    const uint32_t next = (first >> 8) & 0xFF;
    if (next == 0) break;
    offset += next * 4;
  }
  // Reaching this point means no USB 2 entry was found: `supported` is still false and the code is
  // that of the last successful read.
  return last;
}
