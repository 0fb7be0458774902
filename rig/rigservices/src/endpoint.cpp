/*
 * Manages one USB endpoint: its reservation, its driver handle or set of stream handles, its
 * transfers and its service interval. Open with a key only reserves the endpoint, while Open
 * without one and OpenStreams get handles from the interface using the stored parameters, so those
 * must be set beforehand. DoTransfer then reads or writes by the endpoint's direction. Close gives
 * back the handles first and the reservation last. m_Lock covers the reserved flag alone, so
 * opening, closing and transfers on one object need ordering by the caller.
 */
#include <rigservices/endpoint.h>

#include <rigservices/ts_event.h>
#include <rigservices/ts_interface.h>

#include <desckit/debug_caps.h>

#include <algorithm>

using namespace rigservices;

namespace {
constexpr RETURN_CODE kEndpointOpenError = static_cast<RETURN_CODE>(0x80003009u);
}  // namespace

CEndPoint::CEndPoint(CTSInterface* iface) : m_pInterface(iface) {}

// Wraps a handle that belongs to someone else. The endpoint starts out reserved, and closing it
// leaves the handle open and still stored.
CEndPoint::CEndPoint(void* handle) : m_bReserved(true), m_pTransferHandle(handle), m_bBorrowedHandle(true) {}

CEndPoint::~CEndPoint() { Close(); }

RETURN_CODE CEndPoint::GetMaxPacketSize(uint32_t* size) {
  *size = m_MaxPacketSize;
  return 0;
}
uint32_t CEndPoint::GetIsoMaxPacketSize() { return m_IsoMaxPacketSize; }
RETURN_CODE CEndPoint::GetTransferType(tagTS_USB_ENDPOINT_TYPE* type) {
  *type = m_TransferType;
  return 0;
}
RETURN_CODE CEndPoint::GetPeriod(unsigned char* period) {
  *period = m_Period;
  return 0;
}
RETURN_CODE CEndPoint::GetAddress(tagTS_ENDPOINT_ADDRESS* address) const {
  *address = m_EndpointAddress;
  return 0;
}
RETURN_CODE CEndPoint::GetDeviceAddress(unsigned char* address) const {
  *address = m_DeviceAddress;
  return 0;
}
// Gives the raw direction bit, 0x80 for in and 0 for out, so test it against zero and not against
// 1.
RETURN_CODE CEndPoint::GetDirection(unsigned char* direction) const {
  *direction = m_EndpointAddress & 0x80;
  return 0;
}
RETURN_CODE CEndPoint::GetEndPointNumber(unsigned char* number) const {
  *number = EndpointNumber();
  return 0;
}
RETURN_CODE CEndPoint::GetTransferHandle(void** handle) const {
  *handle = m_pTransferHandle;
  return 0;
}

// This setter and those below only store a value; the driver sees it at the next Open, OpenStreams
// or SetBInterval.
RETURN_CODE CEndPoint::SetMaxBurst(unsigned char burst) {
  m_MaxBurst = burst;
  return 0;
}
RETURN_CODE CEndPoint::SetBytesPerInterval(unsigned short bytes) {
  m_BytesPerInterval = bytes;
  return 0;
}
// Takes the interval in the form the driver gets. A raw bInterval from a descriptor goes through
// SetBInterval, which converts it.
RETURN_CODE CEndPoint::SetInterval(unsigned char interval) {
  m_Interval = interval;
  return 0;
}
RETURN_CODE CEndPoint::SetMult(unsigned char mult) {
  m_Mult = mult;
  return 0;
}
RETURN_CODE CEndPoint::SetHubFlag(unsigned char flag) {
  m_HubFlag = flag;
  return 0;
}
RETURN_CODE CEndPoint::SetNumberOfHubPorts(unsigned char ports) {
  m_NumberOfHubPorts = ports;
  return 0;
}

// Loopback and changes to type or packet size are refused here, so callers must check the result.
RETURN_CODE CEndPoint::GetLoopBackPartner(CEndPoint**) { return kNotImplemented; }
RETURN_CODE CEndPoint::CheckRequirements(tagTS_USB_ENDPOINT_TYPE, _USB_DEVICE_SPEED, unsigned char, uint32_t,
                                         unsigned char, unsigned char) {
  return kGeneralFailure;
}
RETURN_CODE CEndPoint::SetTransferType(tagTS_USB_ENDPOINT_TYPE) { return kNotImplemented; }
RETURN_CODE CEndPoint::SetMaxPacketSize(uint32_t) { return kNotImplemented; }
RETURN_CODE CEndPoint::EnableLoopBack() { return kNotImplemented; }
RETURN_CODE CEndPoint::CommitChanges(bool, bool) { return kNotImplemented; }

bool CEndPoint::IsReserved() const {
  std::lock_guard lock(m_Lock);
  return m_bReserved;
}

void CEndPoint::SetReserved(bool reserved) {
  std::lock_guard lock(m_Lock);
  m_bReserved = reserved;
}

// --- Reservation, opening and closing ---

RETURN_CODE CEndPoint::Open(uint32_t key) {
  if (key != kReservationKey) return kGeneralFailure;
  std::lock_guard lock(m_Lock);
  // Tested and taken under one lock, so two callers never both reserve it.
  // A refusal touches nothing: the endpoint may be open as its owner's
  // stream set.
  if (m_bReserved) return kEndpointOpenError;
  m_bReserved = true;
  m_bStreamsOpen = false;
  return 0;
}

RETURN_CODE CEndPoint::Release(uint32_t key) {
  if (key != kReservationKey) return kGeneralFailure;
  // An endpoint with a handle cannot be released; Close drops both handle and reservation.
  if (m_pTransferHandle != nullptr) return kEndpointOpenError;
  SetReserved(false);
  return 0;
}

RETURN_CODE CEndPoint::Open() {
  m_bStreamsOpen = false;
  // An existing handle is kept, so opening twice succeeds without asking the driver again.
  if (m_pTransferHandle == nullptr && m_pInterface != nullptr) {
    m_pTransferHandle = m_pInterface->OpenEndPointHandleXHCI(
        m_SlotID, m_ParentHubPort, EndpointNumber(), Direction(), static_cast<uint8_t>(m_TransferType),
        m_MaxPacketSize, m_MaxBurst, m_BytesPerInterval, m_Interval, m_Mult, m_HubFlag, m_NumberOfHubPorts,
        m_ErrorCount);
  }
  if (m_pTransferHandle == nullptr) return kGeneralFailure;
  // Reserved only once there is a handle; a failed open leaves the reservation as it was.
  SetReserved(true);
  return 0;
}

RETURN_CODE CEndPoint::OpenStreams(unsigned short count, unsigned short maxPrimaryStreams) {
  m_NumOpenStreams = count;
  if (m_StreamHandles) return kGeneralFailure;
  if (m_pInterface == nullptr) return kInvalidInterface;
  // One slot more than there are streams: slot 0 is for the set as a whole and 1 to count for the
  // streams, so 4 streams need 5 slots. All start as null.
  m_StreamHandles.reset(new void*[count + 1u]());
  const RETURN_CODE result = m_pInterface->OpenStreamsHandles(
      m_SlotID, m_ParentHubPort, EndpointNumber(), Direction(), static_cast<uint8_t>(m_TransferType),
      m_MaxPacketSize, m_MaxBurst, m_BytesPerInterval, m_Interval, m_Mult, m_HubFlag, m_NumberOfHubPorts,
      maxPrimaryStreams, count, m_StreamHandles.get());
  if (result < 0) return result;
  m_bStreamsOpen = true;
  // The set's handle also serves as the endpoint's transfer handle, and CloseHandle later closes
  // all streams through it.
  m_pTransferHandle = m_StreamHandles[0];
  SetReserved(true);
  return 0;
}

void CEndPoint::CloseHandle() {
  if (m_bStreamsOpen) {
    if (m_pTransferHandle != nullptr) {
      if (m_pInterface != nullptr) m_pInterface->CloseStreamsHandles(m_pTransferHandle);
      m_StreamHandles.reset();
    }
    m_pTransferHandle = nullptr;
    m_bStreamsOpen = false;
    return;
  }
  // A borrowed handle is neither closed nor cleared, since its owner still uses it.
  if (m_pTransferHandle != nullptr && !m_bBorrowedHandle) {
    if (m_pInterface != nullptr) m_pInterface->CloseEndPointHandle(m_pTransferHandle, m_EndpointAddress, m_TransferType);
    m_pTransferHandle = nullptr;
  }
}

RETURN_CODE CEndPoint::Close() {
  if (m_bStreamsOpen) return CloseStreams();
  CloseHandle();
  // Comes after the handle is closed, so that nobody can reserve the endpoint while the old handle
  // is still open.
  SetReserved(false);
  return 0;
}

RETURN_CODE CEndPoint::CloseStreams() {
  if (!m_bStreamsOpen) return kGeneralFailure;
  CloseHandle();
  SetReserved(false);
  return 0;
}

void* CEndPoint::GetStream(unsigned short n) const {
  // Stream numbers start at 1. Number 0 is refused because that slot holds the handle of the set
  // and not of a stream.
  if (!m_bStreamsOpen || !m_StreamHandles || n == 0 || n > m_NumOpenStreams) return nullptr;
  return m_StreamHandles[n];
}

// --- Transfers and driver queries ---

RETURN_CODE CEndPoint::DoTransfer(void* buffer, uint32_t length, CTSEvent* event, uint32_t timeout,
                                  unsigned char option, uint32_t flags) {
  if (DebugCapNoUsb()) {
    if (event != nullptr) {
      event->SetEvent();
      event->ResetEvent();
    }
    return kStallError;
  }
  if (m_pInterface == nullptr) return kInvalidInterface;
  // In endpoints read and out endpoints write, so the same call serves both with the same buffer
  // arguments.
  if (Direction() != 0) {
    return m_pInterface->Read(m_pTransferHandle, buffer, length, event, timeout, m_TransferType, option,
                              m_IsoMaxPacketSize, m_TransferParameter1, m_TransferParameter2, flags);
  }
  return m_pInterface->Write(m_pTransferHandle, buffer, length, event, timeout, m_TransferType, option,
                             m_IsoMaxPacketSize, m_TransferParameter1, m_TransferParameter2, flags);
}

RETURN_CODE CEndPoint::DoTransfer(CEndPoint* endpoint, void* buffer, uint32_t length, CTSEvent* event,
                                  uint32_t timeout, unsigned char option, uint32_t flags) {
  if (endpoint == nullptr) return kGeneralFailure;
  return endpoint->DoTransfer(buffer, length, event, timeout, option, flags);
}

// Works only for an open interrupt in endpoint; anything else fails before reaching the driver.
RETURN_CODE CEndPoint::ReStartTransfer() {
  if (m_pTransferHandle == nullptr || Direction() == 0 || m_TransferType != TS_USB_ENDPOINT_INTERRUPT ||
      m_pInterface == nullptr) {
    return kGeneralFailure;
  }
  return m_pInterface->RestartTransfer(m_pTransferHandle);
}

RETURN_CODE CEndPoint::GetEndpointState(unsigned char* state) {
  if (m_pTransferHandle == nullptr || m_pInterface == nullptr) return kGeneralFailure;
  return m_pInterface->GetEndpointState(m_pTransferHandle, state);
}
RETURN_CODE CEndPoint::ClearIsochCounters() {
  if (m_pTransferHandle == nullptr || m_pInterface == nullptr) return kGeneralFailure;
  return m_pInterface->ClearIsochCounters(m_pTransferHandle);
}
RETURN_CODE CEndPoint::CheckIsochOverrun(tagCHECK_OVERRUN_UNDERRUN* counters) {
  if (m_pTransferHandle == nullptr || m_pInterface == nullptr) return kGeneralFailure;
  return m_pInterface->CheckIsochOverrun(m_pTransferHandle, counters);
}
RETURN_CODE CEndPoint::CheckIsochUnderrun(tagCHECK_OVERRUN_UNDERRUN* counters) {
  if (m_pTransferHandle == nullptr || m_pInterface == nullptr) return kGeneralFailure;
  return m_pInterface->CheckIsochUnderrun(m_pTransferHandle, counters);
}
// Changes the packet size in the driver's context of the open endpoint; the stored m_MaxPacketSize
// keeps its value.
RETURN_CODE CEndPoint::UpdateEndpointMaxPacketSize(unsigned short size) {
  if (m_pTransferHandle == nullptr || m_pInterface == nullptr) return kGeneralFailure;
  return m_pInterface->EvaluateContext(m_pTransferHandle, size);
}

// --- Interval and bandwidth ---

namespace {
// The largest n with 2^n <= microframes, at least 3 (one frame).
uint8_t IntervalForMicroframes(uint32_t microframes) {
  // For 80 microframes n climbs from 3 to 6, as 64 fits and 128 does not. Inputs below 16,
  // including 0, stay at 3, and the limit of 31 keeps the shift within 32 bits.
  uint8_t n = 3;
  while (n < 31 && (uint32_t{1} << (n + 1)) <= microframes) ++n;
  return n;
}
}  // namespace

uint8_t CEndPoint::IntervalOf(unsigned char bInterval) const {
  const bool frames = m_DeviceSpeed == UsbLowSpeed ||
                      (m_DeviceSpeed == UsbFullSpeed && m_TransferType == TS_USB_ENDPOINT_INTERRUPT);
  // Here bInterval counts frames of 8 microframes: 10 becomes 80 microframes and so interval 6.
  if (frames) return IntervalForMicroframes(uint32_t{bInterval} * 8);
  if (m_DeviceSpeed == UsbFullSpeed) {
    // An exponent: 2^(bInterval-1) frames; bInterval 0 is out of range and
    // read as 1, so the shift never goes negative.
    const uint32_t exponent = bInterval == 0 ? 0 : std::min<uint32_t>(bInterval - 1u, 15);
    // With bInterval 4 the exponent is 3, which makes 8 frames or 64 microframes and interval 6.
    // The cap of 15 gives at most 2^18 microframes.
    return IntervalForMicroframes((uint32_t{1} << exponent) * 8);
  }
  return ExponentInterval(bInterval);
}

RETURN_CODE CEndPoint::SetBInterval(unsigned char bInterval) {
  // Bulk and control endpoints have no service interval, so they are refused before anything
  // changes.
  if (m_TransferType != TS_USB_ENDPOINT_ISOCHRONOUS && m_TransferType != TS_USB_ENDPOINT_INTERRUPT) {
    return kGeneralFailure;
  }
  const uint8_t interval = IntervalOf(bInterval);
  // The stack evaluates the endpoint's context with the new interval (an
  // open endpoint serves at it from then on); an interval it refuses is not
  // taken.
  if (m_pInterface != nullptr) {
    const RETURN_CODE evaluated = m_pInterface->EvaluateEndpointXHCI(
        m_SlotID, m_ParentHubPort, EndpointNumber(), Direction(), static_cast<uint8_t>(m_TransferType),
        m_MaxPacketSize, m_MaxBurst, m_BytesPerInterval, interval, m_Mult, m_HubFlag, m_NumberOfHubPorts);
    if (evaluated < 0) return evaluated;
  }
  m_Interval = interval;
  return 0;
}

RETURN_CODE CEndPoint::SetBytesPerInterval() {
  m_BytesPerInterval = 0;
  uint32_t maxPacket = 0;
  GetMaxPacketSize(&maxPacket);
  // SuperSpeed and faster devices state this value in their endpoint companion descriptor, so it
  // is left at 0 here; call the overload with an argument afterwards to set it. The test relies on
  // these speeds being consecutive in the enumeration.
  if (m_DeviceSpeed >= UsbSuperSpeed && m_DeviceSpeed <= UsbSuperSpeedPlusGen2x2) return 0;
  if (m_TransferType == TS_USB_ENDPOINT_ISOCHRONOUS || m_TransferType == TS_USB_ENDPOINT_INTERRUPT) {
    // Mult and burst are stored as one less than their count: mult 0, burst 2 and 1024-byte
    // packets give 1 * 3 * 1024 = 3072 bytes. Bulk and control endpoints keep 0.
    m_BytesPerInterval = static_cast<uint16_t>((m_Mult + 1u) * (m_MaxBurst + 1u) * (maxPacket & 0xFFFF));
  }
  return 0;
}
