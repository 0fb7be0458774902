/*
 * Holds the settings of one endpoint on a USB test device, checks them against the capabilities
 * the device reported, and commits them. Setters store fields; CommitChanges packs those fields
 * into a change record, sends it through the parent device and, for the base class, then has the
 * host interface open or configure the endpoint. Set the transfer type first, because packet size
 * and isochronous limits are refused without it. DoTransfer turns transfers on control endpoints
 * into vendor requests and leaves other types to CEndPoint. The SuperSpeed class has its own
 * record layout and sends response rates in place of a response mode.
 */
#include <rigservices/test_device_endpoint.h>

#include <rigservices/test_device.h>
#include <rigservices/ts_interface.h>

#include <platform/clock.h>

#include <cstring>

using namespace rigservices;

namespace {

// The top bit makes these codes negative as signed values, so a test for a result below zero
// catches them.
constexpr RETURN_CODE kTransferTypeUndefined = static_cast<RETURN_CODE>(0x80003000u);
constexpr RETURN_CODE kInvalidPacketSize = static_cast<RETURN_CODE>(0x80003001u);
constexpr RETURN_CODE kInvalidTransferType = static_cast<RETURN_CODE>(0x80003002u);
constexpr RETURN_CODE kInvalidOption = static_cast<RETURN_CODE>(0x80003003u);
constexpr RETURN_CODE kParameterCantChange = static_cast<RETURN_CODE>(0x80003004u);
constexpr RETURN_CODE kInvalidResponseMode = static_cast<RETURN_CODE>(0x80003006u);
// The endpoint search in test_services.cpp compares against the same value, 0x8000300A, to tell
// this refusal from other mismatches, so the two constants must stay equal.
constexpr RETURN_CODE kBurstTooLarge = static_cast<RETURN_CODE>(0x8000300Au);
constexpr RETURN_CODE kLastTooLarge = static_cast<RETURN_CODE>(0x8000300Bu);
constexpr RETURN_CODE kValueOutOfRange = static_cast<RETURN_CODE>(0x80008009u);
// With a one second pause after each resend, SendChange can block for about five seconds when the
// device keeps failing.
constexpr int kChangeResends = 5;
constexpr uint32_t kResendPauseMs = 1000;
constexpr uint64_t kControlTransferPauseUs = 500;
constexpr int32_t kStackEhci = 2;
constexpr int32_t kStackXhci = 5;
constexpr int32_t kStackUsb4 = 6;

// A failure is hard when the sign bit is set and bit 30 is clear. 0x80003001 is hard. 0xC0000001
// is negative too, but bit 30 is set, so it neither causes a resend nor stops a commit.
bool IsHardFailure(RETURN_CODE result) {
  return result < 0 && (static_cast<uint32_t>(result) & 0x40000000u) == 0;
}

TestEndpointTypeCaps FromUsb2(const _TEST_USB2_EP_TYPE_CAPABILITIES& caps) {
  return {caps.supported != 0, caps.maxPacketSize, 0, 0};
}
TestEndpointTypeCaps FromSuperSpeed(const _TEST_EP_TYPE_CAPABILITIES& caps) {
  return {caps.supported != 0, caps.maxPacketSize, caps.maxBurst, caps.maxLast};
}

// Moves three capability bits to the positions that CheckRequirements tests with its 0x70 mask.
// Flags 0x05 give 0x20 | 0x10 = 0x30, flags 0x20 give 0x40, and other bits are dropped.
uint32_t RequirementCapsFromFlags(uint8_t flags) {
  uint32_t caps = 0;
  if (flags & 0x01) caps |= 0x20;
  if (flags & 0x04) caps |= 0x10;
  if (flags & 0x20) caps |= 0x40;
  return caps;
}

}  // namespace

// --- Construction ---

CTestDeviceEndPoint::CTestDeviceEndPoint(CTSInterface* iface) : CEndPoint(iface) {}

// The USB 2 capability constructor delegates here and then fills in the address and response
// modes. Until that happens no response mode is supported, so with checks on SetResponse accepts
// nothing but 0.
CTestDeviceEndPoint::CTestDeviceEndPoint(CTSInterface* iface, CDevice* parent, unsigned char index, bool checks)
    : CEndPoint(iface) {
  m_pDevice = parent;
  m_bChecks = checks;
  m_EndpointIndex = index;
  m_SupportedResponseModes = 0;
  CTestDeviceEndPoint::SetDefaultValues();
  TakeParentAddressing(parent);
}

CTestDeviceEndPoint::CTestDeviceEndPoint(CTSInterface* iface, CDevice* parent,
                                         const _TEST_USB2_EP_GEN_CAPABILITIES& caps, unsigned char index, bool checks)
    : CTestDeviceEndPoint(iface, parent, index, checks) {
  m_TypeCaps[TS_USB_ENDPOINT_CONTROL] = FromUsb2(caps.control);
  m_TypeCaps[TS_USB_ENDPOINT_ISOCHRONOUS] = FromUsb2(caps.isochronous);
  m_TypeCaps[TS_USB_ENDPOINT_BULK] = FromUsb2(caps.bulk);
  m_TypeCaps[TS_USB_ENDPOINT_INTERRUPT] = FromUsb2(caps.interrupt);
  m_PartnerIndex = caps.partnerIndex;
  m_CapabilityFlags = caps.flags;
  // Stored after the delegated constructor has run, because SetDefaultValues zeroes
  // m_SavedAddress.
  m_EndpointAddress = m_SavedAddress = caps.address;
  m_SupportedResponseModes = caps.responseModes;
  // Bits 4 to 6 come from the flags and the low four bits from the response modes. Flags 0x01 with
  // response modes 0x03 give 0x23.
  m_RequirementCaps = RequirementCapsFromFlags(caps.flags) | (caps.responseModes & 0x0F);
}

// Wraps a stream handle and copies from the parent endpoint what describes it on the bus.
// Capabilities, response mode and pattern are not copied, and a null parent ends the constructor
// before any field is taken.
CTestDeviceEndPoint::CTestDeviceEndPoint(void* streamHandle, CTestDeviceEndPoint* parent) : CEndPoint(streamHandle) {
  if (parent == nullptr) return;
  m_pInterface = parent->m_pInterface;
  m_pDevice = parent->m_pDevice;
  m_TransferType = parent->m_TransferType;
  m_MaxPacketSize = parent->m_MaxPacketSize;
  m_EndpointAddress = m_SavedAddress = parent->m_EndpointAddress;
  m_MaxBurst = parent->m_MaxBurst;
  m_Mult = parent->m_Mult;
  m_BytesPerInterval = parent->m_BytesPerInterval;
  m_EndpointIndex = parent->m_EndpointIndex;
  TakeParentAddressing(m_pDevice);
}

// Copies the device's position, speed and slot into the endpoint, where CheckRequirements and
// AddToSchedule read them. They are copies, so a later change in the device does not show here
// unless this runs again.
void CTestDeviceEndPoint::TakeParentAddressing(CDevice* parent) {
  if (parent == nullptr) return;
  parent->GetAddress(&m_DeviceAddress);
  parent->GetParentHubAddress(&m_ParentHubAddress);
  parent->GetParentHubPort(&m_ParentHubPort);
  parent->GetDeviceSpeed(&m_DeviceSpeed);
  parent->GetMaxPacketSize0(&m_MaxPacketSize0);
  m_SlotID = parent->GetSlotID();
}

// Leaves the endpoint address, packet size, capabilities and high bandwidth switch as they are.
// The transfer type becomes unset, so SetMaxPacketSize refuses until a type is chosen again.
void CTestDeviceEndPoint::SetDefaultValues() {
  m_TransferType = TS_USB_ENDPOINT_NOT_SET;
  m_Period = 1;
  m_Pattern = m_Modifier = 0;
  m_SMask = m_CMask = m_NakCountReload = 0;
  m_IsoPacketSize = m_IsoBaseBuffer = m_IsoStartTime = 0;
  m_Interval = m_Mult = m_MaxBurst = 0;
  m_ResponseMode = 0;
  m_bEnabled = true;
  m_bLoopBack = false;
  m_IBitMask = 0;
  m_bIBit = false;
  m_SecondPeriod = 0;
  m_DataToggleSource = 0xFF;
  m_ErrorCount = 3;
  m_SavedAddress = 0;
}

CTestDevice* CTestDeviceEndPoint::ParentTestDevice() const { return dynamic_cast<CTestDevice*>(m_pDevice); }

// A true result also proves that ParentTestDevice is not null, which is why the commit methods use
// the parent without testing it again.
bool CTestDeviceEndPoint::IsMUTT() const {
  const CTestDevice* parent = ParentTestDevice();
  return parent != nullptr && parent->IsMuttType();
}

// Guards the index into m_TypeCaps: a type outside the range from control to interrupt gives null.
const TestEndpointTypeCaps* CTestDeviceEndPoint::CapsOf(tagTS_USB_ENDPOINT_TYPE type) const {
  if (type < TS_USB_ENDPOINT_CONTROL || type > TS_USB_ENDPOINT_INTERRUPT) return nullptr;
  return &m_TypeCaps[type];
}

// --- Setters ---

RETURN_CODE CTestDeviceEndPoint::SetTransferType(tagTS_USB_ENDPOINT_TYPE type) {
  const TestEndpointTypeCaps* caps = CapsOf(type);
  // With checks off even an unknown type is stored; SetMaxPacketSize then refuses it because
  // CapsOf finds no entry.
  if (m_bChecks && (caps == nullptr || !caps->supported)) return kInvalidTransferType;
  m_TransferType = type;
  return 0;
}

RETURN_CODE CTestDeviceEndPoint::SetMaxPacketSize(uint32_t size) {
  if (m_TransferType == TS_USB_ENDPOINT_NOT_SET) return kTransferTypeUndefined;
  const TestEndpointTypeCaps* caps = CapsOf(m_TransferType);
  if (caps == nullptr) return kGeneralFailure;
  if (m_bChecks && size > caps->maxPacketSize) return kInvalidPacketSize;
  m_MaxPacketSize = size;
  return 0;
}

RETURN_CODE CTestDeviceEndPoint::SetMaxBurst(unsigned char burst) {
  if (m_TransferType == TS_USB_ENDPOINT_NOT_SET) return kTransferTypeUndefined;
  if (CapsOf(m_TransferType) == nullptr) return kValueOutOfRange;
  m_MaxBurst = burst;
  return 0;
}

RETURN_CODE CTestDeviceEndPoint::SetIsoPacketSize(uint32_t size) {
  if (m_TransferType == TS_USB_ENDPOINT_NOT_SET) return kTransferTypeUndefined;
  // The limit is burst times packet size, so set both beforehand. A burst of 3 with 1024-byte
  // packets allows up to 3072, while the default burst of 0 lets nothing but size 0 through.
  if (m_bChecks && size > uint32_t{m_MaxBurst} * m_MaxPacketSize) return kInvalidPacketSize;
  m_IsoPacketSize = size;
  return 0;
}

RETURN_CODE CTestDeviceEndPoint::SetIsoBaseBuffer(uint32_t n) {
  if (n > 6) return kGeneralFailure;
  m_IsoBaseBuffer = n;
  return 0;
}

RETURN_CODE CTestDeviceEndPoint::SetIsoStartTime(uint32_t t) {
  if (t != 0 && t != 1 && t != 8 && t != 16) return kGeneralFailure;
  m_IsoStartTime = t;
  return 0;
}

RETURN_CODE CTestDeviceEndPoint::SetResponse(unsigned char mode) {
  // One shared bit is enough to pass. With supported modes 0x03, mode 0x06 is accepted through bit
  // 1 and mode 0x04 is refused.
  if (m_bChecks && mode != 0 && (mode & m_SupportedResponseModes) == 0) return kInvalidResponseMode;
  m_ResponseMode = mode;
  return 0;
}

RETURN_CODE CTestDeviceEndPoint::GetResponse(unsigned char& mode) const {
  mode = m_ResponseMode;
  return 0;
}

RETURN_CODE CTestDeviceEndPoint::SetDirection(unsigned char direction) {
  // Capability flag 0x08 says that the direction may change. The direction is bit 7 of the
  // address, so 0x03 with a non-zero direction becomes 0x83.
  if (m_bChecks && (m_CapabilityFlags & 0x08) == 0) return kParameterCantChange;
  m_EndpointAddress = static_cast<uint8_t>((m_EndpointAddress & 0x7F) | (direction != 0 ? 0x80 : 0));
  return 0;
}

RETURN_CODE CTestDeviceEndPoint::SetEndPointNumber(unsigned char number) {
  // Capability flag 0x10 says that the number may change. Bit 7 is kept, so number 5 on address
  // 0x83 gives 0x85.
  if (m_bChecks && (m_CapabilityFlags & 0x10) == 0) return kParameterCantChange;
  m_EndpointAddress = static_cast<uint8_t>((m_EndpointAddress & 0x80) | (number & 0x7F));
  return 0;
}

RETURN_CODE CTestDeviceEndPoint::SetEndPointAddress(tagTS_ENDPOINT_ADDRESS address) {
  // Address 0x82 splits into number 2 and direction 0x80, and each part meets its own capability
  // check. A refused number ends the call before the direction is touched.
  if (RETURN_CODE r = SetEndPointNumber(address & 0x7F); r != 0) return r;
  return SetDirection(address & 0x80);
}

RETURN_CODE CTestDeviceEndPoint::EnableLoopBack() {
  if (m_bChecks && (m_CapabilityFlags & 0x02) == 0) return kInvalidOption;
  m_bLoopBack = true;
  return 0;
}
RETURN_CODE CTestDeviceEndPoint::DisableLoopBack() {
  m_bLoopBack = false;
  return 0;
}
RETURN_CODE CTestDeviceEndPoint::SetPattern(uint32_t pattern) {
  m_Pattern = pattern;
  return 0;
}
RETURN_CODE CTestDeviceEndPoint::SetModifier(uint32_t modifier) {
  m_Modifier = modifier;
  return 0;
}
RETURN_CODE CTestDeviceEndPoint::EnableEndPoint() {
  m_bEnabled = true;
  return 0;
}
RETURN_CODE CTestDeviceEndPoint::DisableEndPoint() {
  m_bEnabled = false;
  return 0;
}
RETURN_CODE CTestDeviceEndPoint::EnableHighBandwidth(bool on) {
  m_bHighBandwidth = on;
  return 0;
}
// This count goes into the EHCI handle and not into the change record, so it takes effect when
// AddToSchedule next opens a handle.
RETURN_CODE CTestDeviceEndPoint::SetCError(unsigned char count) {
  m_ErrorCount = count;
  return 0;
}
RETURN_CODE CTestDeviceEndPoint::SetPeriod(unsigned char period, unsigned char second) {
  m_Period = period;
  m_SecondPeriod = second;
  return 0;
}

// --- Queries ---

RETURN_CODE CTestDeviceEndPoint::GetParentDevice(CTestDevice** parent) {
  *parent = ParentTestDevice();
  return 0;
}

// With checks off the caller's pointer is left as it was, so set it to null before the call, as
// the endpoint search does. A parent that is no test device gives null.
RETURN_CODE CTestDeviceEndPoint::GetLoopBackPartner(CEndPoint** partner) {
  if (m_bChecks) {
    CTestDevice* parent = ParentTestDevice();
    *partner = parent != nullptr ? parent->GetEndPoint(m_PartnerIndex) : nullptr;
  }
  return 0;
}

// Tells the endpoint search whether this endpoint fits. The two unnamed arguments, burst and last,
// are judged by the SuperSpeed version.
RETURN_CODE CTestDeviceEndPoint::CheckRequirements(tagTS_USB_ENDPOINT_TYPE type, _USB_DEVICE_SPEED speed,
                                                   unsigned char direction, uint32_t flags, unsigned char,
                                                   unsigned char) {
  const TestEndpointTypeCaps* caps = CapsOf(type);
  if (speed != m_DeviceSpeed || caps == nullptr || !caps->supported) return kGeneralFailure;
  if (((direction != 0) ? 1 : 0) != Direction()) return kGeneralFailure;
  // Requested bits that the endpoint lacks survive the mask. Flags 0x30 against capabilities 0x20
  // leave 0x10, so the endpoint does not fit.
  if ((flags & 0x70 & ~m_RequirementCaps) != 0) return kGeneralFailure;
  // Stricter than SetResponse: all the requested response modes must be supported, not just one of
  // them.
  if ((flags & 0x0F & ~m_SupportedResponseModes) != 0) return kGeneralFailure;
  return 0;
}

RETURN_CODE CTestDeviceEndPoint::GetTransferCount(uint32_t* count) {
  CTestDevice* parent = ParentTestDevice();
  if (parent == nullptr) return kGeneralFailure;
  return parent->GetTransferCount(m_EndpointIndex, count);
}

RETURN_CODE CTestDeviceEndPoint::ReOpenEndpoint() {
  // The handle is replaced while the endpoint stays taken, so no search
  // can take it in between.
  CloseHandle();
  return CEndPoint::Open();
}

RETURN_CODE CTestDeviceEndPoint::GetTestDeviceStatus(unsigned char, unsigned char*) { return 0; }
// The base class carries its response mode in the change record, so there is nothing more to send.
RETURN_CODE CTestDeviceEndPoint::UpdateRespondMode() { return 0; }

// Switches to endpoint number 5 and keeps the direction, so 0x81 becomes 0x85, until the Restore
// call puts m_SavedAddress back.
void CTestDeviceEndPoint::SuperMUTTWorkaroundForTimeout() {
  m_EndpointAddress = static_cast<uint8_t>((m_EndpointAddress & 0x80) | 5);
}
void CTestDeviceEndPoint::SuperMUTTWorkaroundForTimeoutRestore() { m_EndpointAddress = m_SavedAddress; }

// --- Committing to the firmware ---

_TEST_EP_CHANGE_INFO CTestDeviceEndPoint::ChangeRecord() const {
  _TEST_EP_CHANGE_INFO change{};
  // Bit 0 is enabled, bit 1 loop-back, and bits 2 and 3 the transfer type. An enabled endpoint
  // with type value 2 and no loop-back gives 0x01 | 0x08 = 0x09.
  uint8_t flags = static_cast<uint8_t>((m_bEnabled ? 0x01 : 0) | (m_bLoopBack ? 0x02 : 0) |
                                       ((static_cast<uint8_t>(m_TransferType) & 0x03) << 2));
  if (m_bHighBandwidth) {
    // MUTT devices take the burst as it stands and others take one more. A burst of 2 becomes 2 on
    // a MUTT, which sets 0x20, and 3 elsewhere, which sets 0x30.
    const uint8_t transactions = static_cast<uint8_t>(IsMUTT() ? m_MaxBurst : m_MaxBurst + 1);
    flags = static_cast<uint8_t>(flags | (transactions & 0x03) << 4);
  }
  change.flags = flags;
  change.address = m_EndpointAddress;
  change.maxPacketSize = static_cast<uint16_t>(m_MaxPacketSize);
  change.pattern = m_Pattern;
  change.modifier = m_Modifier;
  change.period = m_Period;
  change.responseMode = m_ResponseMode;
  return change;
}

RETURN_CODE CTestDeviceEndPoint::SendChange(bool pauses) {
  CTestDevice* parent = ParentTestDevice();
  if (parent == nullptr) return kGeneralFailure;
  // Built once, so resends repeat exactly the same settings.
  const _TEST_EP_CHANGE_INFO change = ChangeRecord();
  if (pauses) kx::platform::SleepUs(kControlTransferPauseUs);
  RETURN_CODE result = parent->ChangeEndPoint(m_EndpointIndex, change);
  if (pauses) kx::platform::SleepUs(kControlTransferPauseUs);
  // Failures that are not hard are returned at once. Otherwise the loop ends with the first result
  // that is not a hard failure, or with the last resend's result.
  for (int resend = 0; resend < kChangeResends && IsHardFailure(result); ++resend) {
    result = parent->ChangeEndPoint(m_EndpointIndex, change);
    kx::platform::SleepMs(kResendPauseMs);
  }
  return result;
}

// Sends the change, then schedules the endpoint on the host if commitB is set; a control endpoint
// needs commitA as well. With checks off nothing is sent to the device, yet scheduling still runs.
RETURN_CODE CTestDeviceEndPoint::CommitChanges(bool commitA, bool commitB) {
  RETURN_CODE result = m_bChecks ? SendChange(true) : 0;
  CTestDevice* parent = ParentTestDevice();
  uint32_t version = 0;
  if (IsMUTT()) {
    parent->GetVersion(&version);
    parent->GetVersion(&version);
  }
  // A hard failure stops here, so the host is not set up with settings the device did not take.
  if (!commitB || IsHardFailure(result) || (m_TransferType == TS_USB_ENDPOINT_CONTROL && !commitA)) return result;
  result = AddToSchedule(commitA);
  if (IsMUTT()) {
    parent->GetVersion(&version);
    parent->GetVersion(&version);
  }
  return result;
}

// Commits with another burst for one call and then restores the stored value, so later commits are
// unaffected. Devices that are not MUTTs return 0 without a commit.
RETURN_CODE CTestDeviceEndPoint::CommitChangesBurstWorkaround(unsigned char burst) {
  if (!IsMUTT()) return 0;
  const uint8_t saved = m_MaxBurst;
  m_MaxBurst = burst;
  const RETURN_CODE result = CommitChanges(false, true);
  m_MaxBurst = saved;
  return result;
}

RETURN_CODE CTestDeviceEndPoint::ClearRespondMode() {
  m_Modifier = 0;
  return CommitChanges(false, true);
}

// On EHCI the settings belong to the handle, so changing them means closing the old handle and
// opening a new one. Without an interface there is nothing to schedule, and the call returns 0.
RETURN_CODE CTestDeviceEndPoint::AddToSchedule(bool flag) {
  if (m_pInterface == nullptr) return 0;
  // A stack that keeps the endpoint contexts itself (xHCI) checks the
  // committed context; the endpoint's handle stays as it is.
  if (m_pInterface->StackName() != kStackEhci) {
    return m_pInterface->ConfigureEndpointXHCI(m_SlotID, m_ParentHubPort, EndpointNumber(), Direction(),
                                               static_cast<uint8_t>(m_TransferType), m_MaxPacketSize, m_MaxBurst,
                                               m_BytesPerInterval, m_Interval, m_Mult, m_HubFlag,
                                               m_NumberOfHubPorts);
  }
  RETURN_CODE result = 0;
  if (m_pTransferHandle != nullptr) {
    result = m_pInterface->CloseEndPointHandle(m_pTransferHandle, m_EndpointAddress, m_TransferType);
    m_pTransferHandle = nullptr;
  }
  m_pTransferHandle = m_pInterface->OpenEndPointHandleEHCI(
      m_ParentHubAddress, m_ParentHubPort, m_DeviceSpeed, m_DeviceAddress, m_EndpointAddress, m_MaxPacketSize,
      m_TransferType, m_Period, m_MaxBurst, m_SMask, m_CMask, m_IBitMask, m_bIBit, m_SecondPeriod, m_ErrorCount,
      m_DataToggleSource, m_NakCountReload, flag);
  // A failed open outranks the result of the close. When the open works, a failure to close the
  // old handle is still reported.
  return m_pTransferHandle == nullptr ? kGeneralFailure : result;
}

// --- Transfers ---

uint32_t CTestDeviceEndPoint::EffectiveTimeout(uint32_t timeout) {
  if (timeout == 0xFFFFFFFFu) return timeout;  // no limit stays no limit (0 would cancel at once)
  // Timeouts are shortened by 10 with a floor of 90: 1000 becomes 990, and 100, 20 and 0 become
  // 90.
  if (timeout < 100) return 90;
  return timeout - 10;
}

RETURN_CODE CTestDeviceEndPoint::DoTransfer(void* buffer, uint32_t length, CTSEvent* event, uint32_t timeout,
                                            unsigned char option, uint32_t flags) {
  const uint32_t effective = EffectiveTimeout(timeout);
  if (m_pInterface == nullptr) return kInvalidInterface;
  const int32_t stack = m_pInterface->StackName();
  // On a stack other than these three nothing is sent and the result is 0.
  if (stack != kStackEhci && stack != kStackXhci && stack != kStackUsb4) return 0;
  if (m_TransferType != TS_USB_ENDPOINT_CONTROL) {
    return CEndPoint::DoTransfer(buffer, length, event, effective, option, flags);
  }
  if (m_pDevice == nullptr) return kGeneralFailure;
  tagTS_CONTROL_REQUEST request{};
  request.requestType = TS_REQUEST_VENDOR;
  const bool in = Direction() != 0;
  request.direction = in ? 1 : 0;
  // The request code follows the endpoint's direction, 0x5C for IN and 0x5B for OUT, and the
  // buffer goes into the matching pair of fields.
  request.bRequest = in ? 0x5C : 0x5B;
  (in ? request.pInBuffer : request.pOutBuffer) = buffer;
  (in ? request.inLength : request.outLength) = static_cast<uint8_t>(length);
  return m_pDevice->DoDeviceRequest(request, m_pTransferHandle, event, effective);
}

// --- SuperSpeed endpoints ---

CUSB3TestDeviceEndPoint::CUSB3TestDeviceEndPoint(CTSInterface* iface, CTestDevice* parent,
                                                 const _TEST_EP_GEN_CAPABILITIES& caps, unsigned char index,
                                                 bool checks)
    : CTestDeviceEndPoint(iface) {
  m_pDevice = parent;
  m_bChecks = checks;
  m_EndpointIndex = index;
  // With all eight bits set, the response mode checks in SetResponse and CheckRequirements pass
  // for SuperSpeed endpoints.
  m_SupportedResponseModes = 0xFF;
  CUSB3TestDeviceEndPoint::SetDefaultValues();
  m_TypeCaps[TS_USB_ENDPOINT_CONTROL] = FromSuperSpeed(caps.control);
  m_TypeCaps[TS_USB_ENDPOINT_ISOCHRONOUS] = FromSuperSpeed(caps.isochronous);
  m_TypeCaps[TS_USB_ENDPOINT_BULK] = FromSuperSpeed(caps.bulk);
  m_TypeCaps[TS_USB_ENDPOINT_INTERRUPT] = FromSuperSpeed(caps.interrupt);
  m_PartnerIndex = caps.partnerIndex;
  m_CapabilityFlags = caps.flags;
  m_EndpointAddress = m_SavedAddress = caps.address;
  TakeParentAddressing(parent);
  m_RequirementCaps = RequirementCapsFromFlags(caps.flags);
}

// The base version zeroes m_SavedAddress, which SuperMUTTWorkaroundForTimeoutRestore later writes
// into the endpoint address, so it is carried across the reset.
void CUSB3TestDeviceEndPoint::SetDefaultValues() {
  const uint8_t saved = m_SavedAddress;
  CTestDeviceEndPoint::SetDefaultValues();
  m_SavedAddress = saved;
}

RETURN_CODE CUSB3TestDeviceEndPoint::SetMaxBurst(unsigned char burst) {
  m_MaxBurst = burst;
  return 0;
}

// Uses the transfer type, packet size, burst and Mult as they stand, so call it after setting
// them. Control and bulk endpoints get 0.
RETURN_CODE CUSB3TestDeviceEndPoint::SetBytesPerInterval() {
  m_BytesPerInterval = 0;
  if (m_TransferType == TS_USB_ENDPOINT_INTERRUPT) {
    // Packets of 1024 bytes with a burst of 2 give 1024 * 3 = 3072.
    m_BytesPerInterval = static_cast<uint16_t>(m_MaxPacketSize * (m_MaxBurst + 1u));
  } else if (m_TransferType == TS_USB_ENDPOINT_ISOCHRONOUS) {
    // An isochronous endpoint moves Mult + 1 bursts in each service interval.
    m_BytesPerInterval = static_cast<uint16_t>(m_MaxPacketSize * (m_MaxBurst + 1u) * (m_Mult + 1u));
  }
  return 0;
}

RETURN_CODE CUSB3TestDeviceEndPoint::CheckRequirements(tagTS_USB_ENDPOINT_TYPE type, _USB_DEVICE_SPEED speed,
                                                       unsigned char direction, uint32_t flags, unsigned char burst,
                                                       unsigned char last) {
  if (RETURN_CODE r = CTestDeviceEndPoint::CheckRequirements(type, speed, direction, flags, burst, last); r != 0) {
    return r;
  }
  // The base check has already refused types outside the table, which keeps this index valid.
  const TestEndpointTypeCaps& caps = m_TypeCaps[type];
  // The burst limit is enforced for MUTT devices alone; the limit on last holds for other devices
  // too.
  if (IsMUTT() && burst != 0 && burst > caps.maxBurst) return kBurstTooLarge;
  if (last > caps.maxLast) return kLastTooLarge;
  return 0;
}

// Address, period and response mode stay zero in this record. Burst and Mult have fields of their
// own, so no high bandwidth bits go into the flags.
_TEST_EP_CHANGE_INFO CUSB3TestDeviceEndPoint::ChangeRecord() const {
  _TEST_EP_CHANGE_INFO change{};
  change.flags = static_cast<uint8_t>((m_bEnabled ? 0x01 : 0) | (m_bLoopBack ? 0x02 : 0) |
                                      ((static_cast<uint8_t>(m_TransferType) & 0x03) << 2));
  change.maxPacketSize = static_cast<uint16_t>(m_MaxPacketSize);
  change.pattern = m_Pattern;
  change.modifier = m_Modifier;
  change.maxBurst = m_MaxBurst;
  change.mult = m_Mult;
  return change;
}

// Ignores both arguments and leaves the host schedule alone. Response rates go out even after a
// failed change, and their result is dropped, so the caller sees the outcome of the change.
RETURN_CODE CUSB3TestDeviceEndPoint::CommitChanges(bool, bool) {
  const RETURN_CODE result = m_bChecks ? SendChange(false) : 0;
  UpdateRespondMode();
  if (IsMUTT()) {
    uint32_t version = 0;
    ParentTestDevice()->GetVersion(&version);
    ParentTestDevice()->GetVersion(&version);
  }
  return result;
}

// Sends the rate once for each mode bit that is set; mode 0 sends nothing and returns 0. ORing the
// results keeps a failure negative, but two different failures can blend into a third code, so
// test the sign and not an exact value.
RETURN_CODE CUSB3TestDeviceEndPoint::SendRespondRates(unsigned short rate) {
  CTestDevice* parent = ParentTestDevice();
  if (parent == nullptr) return kGeneralFailure;
  RETURN_CODE result = 0;
  const uint8_t ep = m_EndpointAddress;
  if (m_ResponseMode & kRespondTimeout) result |= parent->SetTORate(rate, ep);
  if (m_ResponseMode & kRespondStall) result |= parent->SetStallRate(rate, ep);
  if (m_ResponseMode & kRespondNrdy) result |= parent->SetNRDYRate(rate, ep);
  if (m_ResponseMode & kRespondErdy2) result |= parent->SetERDYRate(rate, ep);
  if (m_ResponseMode & kRespondErdy) result |= parent->SetERDYRate(rate, ep);
  return result;
}

RETURN_CODE CUSB3TestDeviceEndPoint::UpdateRespondMode() { return SendRespondRates(1); }

RETURN_CODE CUSB3TestDeviceEndPoint::ClearRespondMode() {
  if (ParentTestDevice() == nullptr) return kGeneralFailure;
  // The zero rates must go out while m_ResponseMode still names the active modes. Clearing it
  // first would leave SendRespondRates with nothing to send.
  const RETURN_CODE result = SendRespondRates(0);
  m_ResponseMode = 0;
  return result;
}
