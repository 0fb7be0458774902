/*
 * Turns method calls on an xHCI test driver into I/O-control requests: arguments are packed into a
 * wire record, sent, and the reply is unpacked into the caller's variables. The base class holds
 * the two device handles and answers 0 to most requests, while the derived class fills in those
 * the driver supports. Requests that finish before returning go through SendSync on m_hDevice;
 * control and bulk transfers, notifications and interrupt waits go through m_hOverlapped with an
 * Overlapped. A controller must have been selected, by the constructor or SelectHostController,
 * before requests can reach a driver. Results are 1 for success and 0 for failure.
 */
#include <drvchannel/devioctl.h>

#include <platform/clock.h>
#include <platform/event.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace devio = kx::platform::devio;
using namespace drvchannel;

namespace {

const devio::Guid kTestDriverInterface = {0xAA5CCC6E, 0xDCF2, 0x43E7, {0xAF, 0xEA, 0x39, 0x3B, 0xFD, 0x44, 0xAC, 0xBA}};

// Port register sets start at 0x400 in the operational space, 16 bytes per
// port (port 1 first); the link information register is the fourth word.
constexpr uint32_t kPortLinkInfoBase = 0x3F8;
constexpr uint32_t kPortRegisterStride = 16;

// Held in 64 bits because the record's timeoutMs is 64 bits wide: the 32-bit all-ones value is
// widened with zeros, not sign-extended. DoBulkTransfer must test for it before calling
// TwiceTheTimeout, which would turn it into a long but finite wait.
constexpr uint64_t kNoTimeLimit = 0xFFFFFFFFull;

uint64_t HandleValue(const void* handle) { return AddressOf(handle); }

// The endpoint address byte: the endpoint number with the direction (IN) in bit 7.
uint8_t EndpointAddress(uint8_t number, uint8_t direction) {
  // Endpoint 2 gives 0x82 for IN and 0x02 for OUT. The mask keeps a number above 127 from setting
  // the direction bit by itself, and any nonzero direction counts as IN.
  return static_cast<uint8_t>((number & 0x7F) | (direction ? 0x80 : 0));
}

// What an endpoint is opened with, alike for a plain endpoint and one with streams.
EndpointRecord EndpointFields(uint8_t slot, uint8_t port, uint8_t number, uint8_t direction, uint8_t type,
                              uint32_t maxPacket, uint8_t maxBurst, uint16_t bytesPerInterval, uint8_t interval,
                              uint8_t mult, uint8_t hubFlag, uint8_t hubPorts) {
  // Starts from zeros, so the fields not set here (errorCount, maxPrimaryStreams and
  // numberOfStreams) go out as 0 unless the caller fills them afterwards, as OpenEndpointXHCI and
  // OpenStreams do.
  EndpointRecord record;
  record.slotId = slot;
  record.hubFlag = hubFlag;
  record.hubPorts = hubPorts;
  record.port = port;
  record.endpointAddress = EndpointAddress(number, direction);
  // The wire field has 16 bits, so only the low half of maxPacket travels: 1024 passes unchanged,
  // whereas 65536 would be sent as 0.
  record.maxPacketSize = static_cast<uint16_t>(maxPacket);
  record.interval = interval;
  record.mult = mult;
  record.endpointType = type;
  record.maxBurst = maxBurst;
  record.bytesPerInterval = bytesPerInterval;
  return record;
}

// The waited bulk call allows the driver twice the request's time-out. The
// doubling is done in 64 bits and kept below the "wait for ever" value, so a
// long time-out can neither wrap to a short wait nor turn into no limit.
uint32_t TwiceTheTimeout(uint64_t timeoutMs) {
  // The inner minimum keeps the doubling itself from overflowing 64 bits; the outer one makes the
  // result fit 32. For example, 5000 becomes 10000, while 3,000,000,000 doubles to 6,000,000,000
  // and is cut to kInfinite - 1, where plain 32-bit arithmetic would have wrapped to
  // 1,705,032,704.
  const uint64_t doubled = std::min<uint64_t>(timeoutMs, kNoTimeLimit) * 2;
  return static_cast<uint32_t>(std::min<uint64_t>(doubled, kx::platform::kInfinite - 1));
}

}  // namespace

// ---------------------------------------------------------------------------
// CDevIOCTL: the base, with neutral defaults.

CDevIOCTL::CDevIOCTL(CDriverHandles* driverHandles)
    : m_hDevice(devio::kInvalidHandle),
      m_hOverlapped(devio::kInvalidHandle),
      m_refCount(1),
      m_pDriverHandles(driverHandles) {}

CDevIOCTL::CDevIOCTL(const CDevIOCTL& other) = default;
CDevIOCTL& CDevIOCTL::operator=(const CDevIOCTL& other) = default;

CDevIOCTL::~CDevIOCTL() {
  // The handles belong to CDriverHandles: they are forgotten, never closed.
  if (m_refCount-- == 1 && m_hDevice != devio::kInvalidHandle) {
    m_hDevice = devio::kInvalidHandle;
    m_hOverlapped = devio::kInvalidHandle;
  }
  if (m_pDriverHandles != nullptr) m_pDriverHandles->Release();
  m_pDriverHandles = nullptr;
}

// Passes no Overlapped, so the call returns only when the driver has finished, and buffers on the
// caller's stack are sufficient. The count of returned bytes is dropped: callers can't tell a
// short reply from a full one, which is why they preset their output buffers.
int CDevIOCTL::SendSync(uint32_t code, const void* input, uint32_t inputSize, void* output, uint32_t outputSize) {
  uint32_t returned = 0;
  return devio::DeviceIoControl(m_hDevice, code, input, inputSize, output, outputSize, &returned, nullptr) ? 1 : 0;
}

// Writes both handles straight into the members, so every later request of this object goes to the
// controller chosen here. Requests already pending were issued on the earlier overlapped handle,
// and CancelIo no longer reaches them after a switch to a different one.
int CDevIOCTL::SelectHostController(uint32_t index) {
  if (m_pDriverHandles == nullptr) return 0;
  return m_pDriverHandles->GetHandles(index, m_hDevice, m_hOverlapped) ? 1 : 0;
}

// Both handles are needed: with only m_hDevice the synchronous requests would work, but transfers,
// notifications and interrupt waits would not.
int CDevIOCTL::InitCompleted() {
  return m_hDevice != devio::kInvalidHandle && m_hOverlapped != devio::kInvalidHandle ? 1 : 0;
}

// These defaults send nothing and leave output arguments untouched, so a caller must look at the
// result 0 before using a value it passed by reference.
int CDevIOCTL::ReadWriteRegister(tagRegSelector, uint32_t&, int) { return 0; }
int CDevIOCTL::ReadWriteConfigSpace(uint32_t, uint32_t, uint8_t*, int) { return 0; }
int CDevIOCTL::ResetAttachedDevice(uint8_t) { return 0; }

int CDevIOCTL::GetHostControllerInfo(tagHOST_CONTROLLER_INFO* info) {
  if (info == nullptr) return 0;
  // The same 204 bytes serve as input and output, and the reply stays in raw form in info->bytes.
  // DecodeHostControllerIdentification can extract the text at its start.
  return SendSync(kIoctlGetHostControllerInfo, info->bytes.data(), kHostControllerInfoSize, info->bytes.data(),
                  kHostControllerInfoSize);
}

int CDevIOCTL::GetHostInfoExt(tagHOST_CONTROLLER_INFO_EXT*) { return 0; }
int CDevIOCTL::GetHostInfoExt(tagHC_INFO_EXT*) { return 0; }
int CDevIOCTL::DoControlTransfer(_XHCI_TRANSFER_REQUEST*) { return 0; }
int CDevIOCTL::DoSingleStepTransfer(_XHCI_TRANSFER_REQUEST*) { return 0; }
int CDevIOCTL::DoBulkTransfer(_XHCI_TRANSFER_REQUEST*) { return 0; }

int CDevIOCTL::SetDefaultDeviceState(uint32_t value) {
  const auto in = EncodeU32(value);
  return SendSync(kIoctlSetDefaultDeviceState, in.data(), uint32_t(in.size()), nullptr, 0);
}

int CDevIOCTL::DeleteSlot(uint8_t) { return 0; }
int CDevIOCTL::HCInit() { return 0; }
int CDevIOCTL::EnumerateSetAddress(tagXHCI_ENUMERATE*, uint32_t) { return 0; }
int CDevIOCTL::EnumerateGetSlotID(tagXHCI_ENUMERATE*, uint32_t) { return 0; }
int CDevIOCTL::EnumerateAllocInputContext(tagXHCI_ENUMERATE*, uint32_t) { return 0; }
int CDevIOCTL::EnumerateInitEPContext(tagXHCI_ENUMERATE*, uint32_t) { return 0; }
int CDevIOCTL::GetPortStatus(uint8_t, void*, uint32_t) { return 0; }
int CDevIOCTL::GetPortLI(uint8_t, void*) { return 0; }

int CDevIOCTL::OpenEndpointXHCI(void**, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint32_t, uint8_t, uint16_t,
                                uint8_t, uint8_t, uint8_t, uint8_t, uint8_t) {
  return 0;
}

int CDevIOCTL::CloseEndpoint(void*) { return 0; }
int CDevIOCTL::GetDevNotification(_DEV_NOTIFICATION_TYPE*, Overlapped*) { return 0; }

// Works only on the overlapped handle, since SendSync leaves nothing pending behind it. With an
// Overlapped just that request is cancelled; with null the cancel is for the handle as a whole. A
// cancelled request still has to complete before its Overlapped and buffers may be reused.
int CDevIOCTL::CancelIo(Overlapped* overlapped) {
  if (m_hOverlapped == devio::kInvalidHandle) return 0;
  if (overlapped != nullptr) return devio::CancelIoEx(m_hOverlapped, overlapped) ? 1 : 0;
  return devio::CancelIo(m_hOverlapped) ? 1 : 0;
}

// Sends the same request code as PerformPortFunction, with function 0 (reset) and parameter 0, but
// gives no output buffer, so the record's result field is not available to the caller.
int CDevIOCTL::ResetRootHubPort(uint8_t port) {
  const auto in = EncodePortFunctionRecord({port, kPortFunctionReset, 0, 0});
  return SendSync(kIoctlPortFunction, in.data(), uint32_t(in.size()), nullptr, 0);
}

int CDevIOCTL::GetDriverVersion(uint32_t&) { return 0; }
int CDevIOCTL::Write80() { return 0; }
int CDevIOCTL::GetEndpointState(void*, uint8_t*) { return 0; }
int CDevIOCTL::ResetEndPoint(uint8_t, uint8_t, uint8_t, bool) { return 0; }
int CDevIOCTL::HCInitWithMode(_HostMode) { return 0; }

int CDevIOCTL::OpenStreams(void**, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint32_t, uint8_t, uint16_t,
                           uint8_t, uint8_t, uint8_t, uint8_t, uint16_t, uint16_t) {
  return 0;
}

int CDevIOCTL::CloseStreams(void*) { return 0; }
int CDevIOCTL::ClearIsochCounters(void*) { return 0; }
int CDevIOCTL::CheckIsochUnderrun(void*, tagCHECK_OVERRUN_UNDERRUN*) { return 0; }
int CDevIOCTL::CheckIsochOverrun(void*, tagCHECK_OVERRUN_UNDERRUN*) { return 0; }
int CDevIOCTL::GetMaxStreamsDriver(uint32_t&) { return 0; }
int CDevIOCTL::ReadWriteRegister64(tagRegSelector, uint64_t&, int) { return 0; }
int CDevIOCTL::AllocateBuffer(uint32_t, uint32_t, void*&, void*&, uint64_t&) { return 0; }
int CDevIOCTL::FreeBuffer(void*) { return 0; }
int CDevIOCTL::ReadBuffer(void*, uint32_t, uint32_t, void*) { return 0; }
int CDevIOCTL::WriteBuffer(void*, uint32_t, uint32_t, void*) { return 0; }
int CDevIOCTL::GetControllerInfo(uint32_t&, uint8_t&, uint8_t&) { return 0; }
int CDevIOCTL::EvaluateContext(tagXHCI_ENUMERATE*, uint32_t) { return 0; }
int CDevIOCTL::SetHubParameters(tagXHCI_ENUMERATE*, uint32_t) { return 0; }
int CDevIOCTL::WaitForPortStatusChange(_PORTSTATUS*, Overlapped*) { return 0; }
// Unlike the other defaults this one reports success, yet it doesn't write the length: the
// caller's variable keeps whatever it held.
int CDevIOCTL::GetTransferLength(Overlapped*, uint32_t*) { return 1; }

// ---------------------------------------------------------------------------
// CXHCIDevIOCTL

const devio::Guid& CXHCIDevIOCTL::Guid = kTestDriverInterface;

// Takes controller 0 at once. The outcome of GetHandles is not kept, so InitCompleted is the way
// to learn whether the object has usable handles; another controller can be chosen later with
// SelectHostController.
CXHCIDevIOCTL::CXHCIDevIOCTL(CDriverHandles* driverHandles) : CDevIOCTL(driverHandles) {
  if (m_pDriverHandles != nullptr) m_pDriverHandles->GetHandles(0, m_hDevice, m_hOverlapped);
}

// --- Controller-level requests ------------------------------------------------

int CXHCIDevIOCTL::ReadWriteRegister(tagRegSelector selector, uint32_t& value, int read) {
  auto record = EncodeRegisterRecord32({selector.space, selector.offset, value});
  // A read passes the record as both input and output, so the driver's value replaces the one
  // sent. A write passes no output buffer, and the record therefore still holds the caller's value
  // when it is decoded below.
  const int ok = read ? SendSync(kIoctlReadRegister, record.data(), uint32_t(record.size()), record.data(),
                                 uint32_t(record.size()))
                      : SendSync(kIoctlWriteRegister, record.data(), uint32_t(record.size()), nullptr, 0);
  RegisterRecord32 back;
  DecodeRegisterRecord32(record, back);
  // Assigned whatever the outcome. If a read fails without the driver touching the record, the
  // caller gets back the value it passed in, so ok has to be checked before treating it as
  // register contents.
  value = back.value;  // the register contents on a read, the value written on a write
  return ok;
}

// Same exchange as the 32-bit version with a 16-byte record: one request carries both halves of
// the register, instead of two requests between which the contents could change.
int CXHCIDevIOCTL::ReadWriteRegister64(tagRegSelector selector, uint64_t& value, int read) {
  auto record = EncodeRegisterRecord64({selector.space, selector.offset, value});
  const int ok = read ? SendSync(kIoctlReadRegister64, record.data(), uint32_t(record.size()), record.data(),
                                 uint32_t(record.size()))
                      : SendSync(kIoctlWriteRegister64, record.data(), uint32_t(record.size()), nullptr, 0);
  RegisterRecord64 back;
  DecodeRegisterRecord64(record, back);
  value = back.value;
  return ok;
}

int CXHCIDevIOCTL::ReadWriteConfigSpace(uint32_t offset, uint32_t length, uint8_t* data, int read) {
  // The record carries at most 256 bytes: a longer request is refused before
  // anything is copied either way.
  if (length > kConfigSpaceDataSize) return 0;
  // A null pointer is accepted only with length 0, where both copies below are skipped.
  if (data == nullptr && length != 0) return 0;
  ConfigSpaceRecord record;
  record.direction = read ? kConfigSpaceRead : kConfigSpaceWrite;
  record.offset = offset;
  record.length = length;
  // The caller's bytes are copied in for reads too, so data must be readable and initialised in
  // either direction. It also means that a failed read which leaves the record alone hands the
  // same bytes back.
  if (length != 0) std::memcpy(record.data.data(), data, length);
  auto wire = EncodeConfigSpaceRecord(record);
  const int ok = SendSync(kIoctlConfigSpace, wire.data(), uint32_t(wire.size()), wire.data(), uint32_t(wire.size()));
  // The data area begins at 265 - 256 = 9, after the direction byte and the two 32-bit fields.
  // Only length bytes are copied, so the caller's buffer need not hold the full 256.
  if (length != 0) std::memcpy(data, wire.data() + (kConfigSpaceRecordSize - kConfigSpaceDataSize), length);
  return ok;
}

int CXHCIDevIOCTL::GetHostInfoExt(tagHOST_CONTROLLER_INFO_EXT* info) {
  if (info == nullptr) return 0;
  // The current fields are encoded first, so if the driver leaves the record alone, decoding
  // restores them unchanged.
  auto wire = EncodeHostInfoExt(*info);
  const int ok = SendSync(kIoctlGetHostInfoExt, wire.data(), uint32_t(wire.size()), wire.data(), uint32_t(wire.size()));
  DecodeHostInfoExt(wire, *info);
  return ok;
}

int CXHCIDevIOCTL::GetControllerInfo(uint32_t& value, uint8_t& flag1, uint8_t& msiFlag) {
  // Cleared beforehand and decoded even after a failure, so the three outputs become 0 if the
  // driver wrote nothing. ReadU32 differs here: it leaves its output alone when the request fails.
  std::array<uint8_t, kControllerFlagsSize> wire{};
  const int ok = SendSync(kIoctlGetControllerInfo, nullptr, 0, wire.data(), uint32_t(wire.size()));
  ControllerFlagsRecord record;
  DecodeControllerFlags(wire, record);
  value = record.value;
  flag1 = record.flag1;
  msiFlag = record.msiFlag;
  return ok;
}

int CXHCIDevIOCTL::ReadU32(uint32_t code, uint32_t& value) {
  std::array<uint8_t, 4> wire{};
  const int ok = SendSync(code, nullptr, 0, wire.data(), uint32_t(wire.size()));
  if (ok) DecodeU32(wire, value);
  return ok;
}

int CXHCIDevIOCTL::GetDriverVersion(uint32_t& version) { return ReadU32(kIoctlGetDriverVersion, version); }

int CXHCIDevIOCTL::GetMaxStreamsDriver(uint32_t& maxStreams) { return ReadU32(kIoctlGetMaxStreams, maxStreams); }

int CXHCIDevIOCTL::HCInit() { return SendSync(kIoctlHCInit, nullptr, 0, nullptr, 0); }

int CXHCIDevIOCTL::HCInitWithMode(_HostMode mode) {
  // The protocol carries the mode as a single byte, so it is narrowed first; sending the
  // enumeration object itself would make the size depend on its underlying type.
  const uint8_t in = static_cast<uint8_t>(mode);
  return SendSync(kIoctlHCInitWithMode, &in, 1, nullptr, 0);
}

int CXHCIDevIOCTL::Write80() { return SendSync(kIoctlWrite80, nullptr, 0, nullptr, 0); }

int CXHCIDevIOCTL::AllocateBuffer(uint32_t length, uint32_t alignment, void*& handle, void*& address,
                                  uint64_t& address64) {
  BufferRecord record;
  record.length = length;
  record.alignment = alignment;
  auto wire = EncodeBufferRecord(record);
  const int ok = SendSync(kIoctlAllocateBuffer, wire.data(), uint32_t(wire.size()), wire.data(), uint32_t(wire.size()));
  // Length and alignment go out and the handle and both addresses come back in the same record.
  // The three outputs were encoded as 0, so a failure that leaves the record alone yields null
  // pointers and a zero address. The handle is what FreeBuffer, ReadBuffer and WriteBuffer expect
  // later, not the address.
  DecodeBufferRecord(wire, record);
  handle = PointerFrom<void>(record.handle);
  address = PointerFrom<void>(record.address);
  address64 = record.address64;
  return ok;
}

int CXHCIDevIOCTL::FreeBuffer(void* handle) {
  const auto in = EncodeU64(HandleValue(handle));
  return SendSync(kIoctlFreeBuffer, in.data(), uint32_t(in.size()), nullptr, 0);
}

int CXHCIDevIOCTL::ReadBuffer(void* handle, uint32_t offset, uint32_t length, void* out) {
  // Null is allowed only for an empty transfer. The request is refused before anything is sent,
  // because the copy at the end would otherwise write through the null pointer.
  if (out == nullptr && length != 0) return 0;
  // The record size must fit the request's 32-bit size; a record that cannot
  // be made is never sent.
  if (length > UINT32_MAX - kBufferDataOverhead) return 0;
  std::vector<uint8_t> record;
  try {
    record = EncodeBufferDataRecord({HandleValue(handle), offset, length}, {});
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // The record is length + 17 bytes: reading 100 bytes sends and receives 117. The check above
  // caps length at 4,294,967,278, for which the size is exactly UINT32_MAX, so this cast loses
  // nothing.
  const uint32_t size = static_cast<uint32_t>(record.size());
  const int ok = SendSync(kIoctlReadBuffer, record.data(), size, record.data(), size);
  // Skips the 16 header bytes and leaves out the spare byte at the end. The copy happens on
  // failure as well: out then receives the zeros of the cleared record, or whatever the driver had
  // written.
  if (length != 0) std::memcpy(out, record.data() + kBufferDataHeaderSize, length);
  return ok;
}

int CXHCIDevIOCTL::WriteBuffer(void* handle, uint32_t offset, uint32_t length, void* in) {
  if (in == nullptr && length != 0) return 0;
  if (length > UINT32_MAX - kBufferDataOverhead) return 0;
  std::vector<uint8_t> record;
  try {
    // The data is copied into the record behind the header, so the caller's buffer is only read
    // and is no longer needed once the record is built. The size limit and the allocation failure
    // are handled as in ReadBuffer.
    record = EncodeBufferDataRecord({HandleValue(handle), offset, length},
                                    ByteSpan(static_cast<const uint8_t*>(in), length));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return SendSync(kIoctlWriteBuffer, record.data(), static_cast<uint32_t>(record.size()), nullptr, 0);
}

// --- Transfers ---------------------------------------------------------------

int CXHCIDevIOCTL::DoControlTransfer(_XHCI_TRANSFER_REQUEST* request) {
  if (request == nullptr) return 0;
  Overlapped* overlapped = PointerFrom<Overlapped>(request->overlappedAddress);
  // Encoded into the request's own wire buffer, not a local one, because without waitFlag the
  // driver may still be using those bytes after this method returns. The request, its data buffer
  // and its Overlapped must therefore stay alive and unmoved until completion.
  EncodeTransferRecord(*request, request->wire);
  const bool issued = devio::DeviceIoControl(m_hOverlapped, kIoctlControlTransfer, request->wire.data(),
                                             kTransferRecordSize, request->wire.data(), kTransferRecordSize,
                                             nullptr, overlapped);
  // Without waiting, the result is simply what the issuing call gave, and the request's fields are
  // not refreshed: anything the driver puts in the record stays in wire until someone decodes it.
  if (!request->waitFlag) return issued ? 1 : 0;
  // No limit of its own: the driver applies the request's time-out. A call
  // that failed at once has its outcome in the Overlapped already.
  uint32_t count = 0;
  const bool ok = devio::GetOverlappedResult(m_hOverlapped, overlapped, &count, true);
  // Decoding must follow the wait, since the driver may change the record until the transfer has
  // completed.
  DecodeTransferRecord(request->wire, *request);
  return ok ? 1 : 0;
}

int CXHCIDevIOCTL::DoSingleStepTransfer(_XHCI_TRANSFER_REQUEST* request) {
  if (request == nullptr) return 0;
  EncodeTransferRecord(*request, request->wire);
  // Goes through m_hDevice and blocks until the stage is done, so waitFlag and overlappedAddress
  // play no part here beyond being copied into the record.
  const int ok = SendSync(kIoctlSingleStepTransfer, request->wire.data(), kTransferRecordSize,
                          request->wire.data(), kTransferRecordSize);
  DecodeTransferRecord(request->wire, *request);
  return ok;
}

int CXHCIDevIOCTL::DoBulkTransfer(_XHCI_TRANSFER_REQUEST* request) {
  if (request == nullptr) return 0;
  // Only hostToDevice selects the request code; readFlag is carried in the record but not
  // consulted here, so the caller has to keep the two consistent.
  const uint32_t code = request->hostToDevice ? kIoctlBulkHostToDevice : kIoctlBulkDeviceToHost;
  Overlapped* overlapped = PointerFrom<Overlapped>(request->overlappedAddress);
  EncodeTransferRecord(*request, request->wire);
  // The record is input only, and the output buffer is the data buffer itself, in both directions.
  // The byte count of the completed call is thus a count of data bytes, whereas a control transfer
  // gets its record back as output.
  const bool issued = devio::DeviceIoControl(m_hOverlapped, code, request->wire.data(), kTransferRecordSize,
                                             PointerFrom<void>(request->dataAddress), request->dataLength,
                                             nullptr, overlapped);
  if (!request->waitFlag) return 1;  // completes later through the event and the status word

  // The driver's reply never lands in the record, so the count is stored by hand, both in the
  // field and in its wire bytes, to keep the two views equal. A count of 512 puts 00 02 00 00 at
  // offsets 102 to 105.
  auto storeBytesTransferred = [request](uint32_t bytes) {
    request->bytesTransferred = bytes;
    le::Put32(request->wire, transfer_offset::kBytesTransferred, bytes);
  };
  if (!issued && devio::LastError() != devio::kErrorIoPending) {
    // Failed before the driver took it: no completion will ever come, so
    // there is nothing to wait for.
    storeBytesTransferred(0);
    return 0;
  }
  if (!issued) {
    // Reached only while the transfer is pending; a call that finished at once goes straight to
    // the result below. With no event there is nothing to wait on, so signalled is false and the
    // transfer is cancelled immediately.
    kx::platform::Event* event = overlapped != nullptr ? overlapped->event : nullptr;
    const bool signalled = event != nullptr &&
                           (request->timeoutMs == kNoTimeLimit ? event->Wait(kx::platform::kInfinite)
                                                               : event->Wait(TwiceTheTimeout(request->timeoutMs)));
    // Cancelling doesn't end the method. The driver may own the data buffer until the cancelled
    // transfer completes, so the waiting GetOverlappedResult below must still run before the
    // caller gets its memory back.
    if (!signalled) devio::CancelIo(m_hOverlapped);
  }
  uint32_t count = 0;
  // This call, not the wait above, decides the outcome: a transfer that finished just before the
  // cancel took effect still counts as a success with its real byte count.
  const bool ok = devio::GetOverlappedResult(m_hOverlapped, overlapped, &count, true);
  storeBytesTransferred(ok ? count : 0);
  return ok ? 1 : 0;
}

// --- Endpoints ----------------------------------------------------------------

int CXHCIDevIOCTL::SendEndpointRecord(uint32_t code, const EndpointRecord& record, void* output,
                                      uint32_t outputSize) {
  const auto wire = EncodeEndpointRecord(record);
  return SendSync(code, wire.data(), uint32_t(wire.size()), output, outputSize);
}

int CXHCIDevIOCTL::OpenEndpointXHCI(void** handle, uint8_t slot, uint8_t port, uint8_t number, uint8_t direction,
                                    uint8_t type, uint32_t maxPacket, uint8_t maxBurst, uint16_t bytesPerInterval,
                                    uint8_t interval, uint8_t mult, uint8_t hubFlag, uint8_t hubPorts,
                                    uint8_t errorCount) {
  if (handle == nullptr) return 0;
  EndpointRecord record = EndpointFields(slot, port, number, direction, type, maxPacket, maxBurst, bytesPerInterval,
                                         interval, mult, hubFlag, hubPorts);
  record.errorCount = errorCount;
  // The handle is received as 8 wire bytes and then converted, so the caller's pointer is written
  // only after the outcome is known. On failure it is set to null, and no stale handle remains.
  std::array<uint8_t, 8> out{};
  const int ok = SendEndpointRecord(kIoctlOpenEndpoint, record, out.data(), uint32_t(out.size()));
  uint64_t value = 0;
  DecodeU64(out, value);
  *handle = ok ? PointerFrom<void>(value) : nullptr;
  return ok;
}

int CXHCIDevIOCTL::EvaluateEndpoint(uint8_t slot, uint8_t port, uint8_t number, uint8_t direction, uint8_t type,
                                    uint32_t maxPacket, uint8_t maxBurst, uint16_t bytesPerInterval,
                                    uint8_t interval, uint8_t mult, uint8_t hubFlag, uint8_t hubPorts) {
  // Sends the same 58-byte record as opening, but no handle is involved in either direction: the
  // driver gets only the slot, port and endpoint address to identify the endpoint. errorCount and
  // the stream fields stay 0.
  return SendEndpointRecord(kIoctlEvaluateEndpoint,
                            EndpointFields(slot, port, number, direction, type, maxPacket, maxBurst,
                                           bytesPerInterval, interval, mult, hubFlag, hubPorts),
                            nullptr, 0);
}

int CXHCIDevIOCTL::ConfigureEndpoint(uint8_t slot, uint8_t port, uint8_t number, uint8_t direction, uint8_t type,
                                     uint32_t maxPacket, uint8_t maxBurst, uint16_t bytesPerInterval,
                                     uint8_t interval, uint8_t mult, uint8_t hubFlag, uint8_t hubPorts) {
  return SendEndpointRecord(kIoctlConfigureEndpoint,
                            EndpointFields(slot, port, number, direction, type, maxPacket, maxBurst,
                                           bytesPerInterval, interval, mult, hubFlag, hubPorts),
                            nullptr, 0);
}

int CXHCIDevIOCTL::OpenStreams(void** handles, uint8_t slot, uint8_t port, uint8_t number, uint8_t direction,
                               uint8_t type, uint32_t maxPacket, uint8_t maxBurst, uint16_t bytesPerInterval,
                               uint8_t interval, uint8_t mult, uint8_t hubFlag, uint8_t hubPorts,
                               uint16_t maxPrimaryStreams, uint16_t numberOfStreams) {
  if (handles == nullptr) return 0;
  EndpointRecord record = EndpointFields(slot, port, number, direction, type, maxPacket, maxBurst, bytesPerInterval,
                                         interval, mult, hubFlag, hubPorts);
  record.maxPrimaryStreams = maxPrimaryStreams;
  record.numberOfStreams = numberOfStreams;
  // One handle per stream plus the endpoint's own, straight into the caller's array.
  const uint32_t outputSize = (uint32_t{numberOfStreams} + 1) * 8;
  // The size is computed in 32 bits so that 65535 streams do not wrap: 4 streams need 40 bytes,
  // 65535 need 524,288. The caller's array must have numberOfStreams + 1 elements of 8 bytes each.
  // It is not cleared on failure, in contrast to the single handle of OpenEndpointXHCI.
  return SendEndpointRecord(kIoctlOpenStreams, record, handles, outputSize);
}

// Shared by the requests whose whole input is one handle; the pointer value is sent as 8
// little-endian bytes and is never dereferenced here.
int CXHCIDevIOCTL::SendHandle(uint32_t code, void* handle, void* output, uint32_t outputSize) {
  const auto in = EncodeU64(HandleValue(handle));
  return SendSync(code, in.data(), uint32_t(in.size()), output, outputSize);
}

int CXHCIDevIOCTL::CloseEndpoint(void* handle) { return SendHandle(kIoctlCloseEndpoint, handle, nullptr, 0); }
int CXHCIDevIOCTL::CloseStreams(void* handle) { return SendHandle(kIoctlCloseStreams, handle, nullptr, 0); }
int CXHCIDevIOCTL::ClearIsochCounters(void* handle) { return SendHandle(kIoctlClearIsochCounters, handle, nullptr, 0); }

int CXHCIDevIOCTL::GetEndpointState(void* handle, uint8_t* state) {
  uint8_t out = 0;
  const int ok = SendHandle(kIoctlGetEndpointState, handle, &out, 1);
  // The state is optional, and a failure that writes nothing stores 0, so the return value has to
  // be checked before reading 0 as a state.
  if (state != nullptr) *state = out;
  return ok;
}

int CXHCIDevIOCTL::CheckIsochCounters(uint32_t code, void* handle, tagCHECK_OVERRUN_UNDERRUN* counters) {
  std::array<uint8_t, kIsochCounterRecordSize> out{};
  // The caller's counters are encoded first so that a request which leaves the buffer alone gives
  // them back unchanged. With null counters the request is still sent and its 16 bytes of output
  // are discarded.
  if (counters != nullptr) out = EncodeIsochCounterRecord(*counters);
  const int ok = SendHandle(code, handle, out.data(), uint32_t(out.size()));
  if (counters != nullptr) DecodeIsochCounterRecord(out, *counters);
  return ok;
}

int CXHCIDevIOCTL::CheckIsochUnderrun(void* handle, tagCHECK_OVERRUN_UNDERRUN* counters) {
  return CheckIsochCounters(kIoctlCheckIsochUnderrun, handle, counters);
}

int CXHCIDevIOCTL::CheckIsochOverrun(void* handle, tagCHECK_OVERRUN_UNDERRUN* counters) {
  return CheckIsochCounters(kIoctlCheckIsochOverrun, handle, counters);
}

int CXHCIDevIOCTL::ResetEndPoint(uint8_t slot, uint8_t number, uint8_t direction, bool option) {
  const auto wire =
      EncodeResetEndpointRecord({slot, EndpointAddress(number, direction), static_cast<uint8_t>(option ? 1 : 0)});
  return SendSync(kIoctlResetEndpoint, wire.data(), uint32_t(wire.size()), nullptr, 0);
}

// --- Slots, ports, notifications and interrupts --------------------------------

int CXHCIDevIOCTL::SendEnumerate(uint32_t code, tagXHCI_ENUMERATE* record, uint32_t size) {
  if (record == nullptr) return 0;
  // The caller names the size (24); nothing beyond the record is ever read.
  const uint32_t sent = std::min<uint32_t>(size, kEnumerateRecordSize);
  // The whole record is encoded and decoded although only sent bytes go to the driver: with size 8
  // the last 16 bytes just make the round trip unchanged, and size 64 is cut to 24. As the record
  // is both input and output, what the driver fills in at one step, such as a slot number, goes
  // along with the next.
  auto wire = EncodeEnumerateRecord(*record);
  const int ok = SendSync(code, wire.data(), sent, wire.data(), sent);
  DecodeEnumerateRecord(wire, *record);
  return ok;
}

int CXHCIDevIOCTL::EnumerateGetSlotID(tagXHCI_ENUMERATE* record, uint32_t size) {
  return SendEnumerate(kIoctlEnumerateGetSlotId, record, size);
}
int CXHCIDevIOCTL::EnumerateAllocInputContext(tagXHCI_ENUMERATE* record, uint32_t size) {
  return SendEnumerate(kIoctlEnumerateAllocInputContext, record, size);
}
int CXHCIDevIOCTL::EnumerateInitEPContext(tagXHCI_ENUMERATE* record, uint32_t size) {
  return SendEnumerate(kIoctlEnumerateInitEpContext, record, size);
}
int CXHCIDevIOCTL::EnumerateSetAddress(tagXHCI_ENUMERATE* record, uint32_t size) {
  return SendEnumerate(kIoctlEnumerateSetAddress, record, size);
}
int CXHCIDevIOCTL::EvaluateContext(tagXHCI_ENUMERATE* record, uint32_t size) {
  return SendEnumerate(kIoctlEvaluateContext, record, size);
}
int CXHCIDevIOCTL::SetHubParameters(tagXHCI_ENUMERATE* record, uint32_t size) {
  return SendEnumerate(kIoctlSetHubParameters, record, size);
}

int CXHCIDevIOCTL::DeleteSlot(uint8_t slot) { return SendSync(kIoctlDeleteSlot, &slot, 1, nullptr, 0); }

int CXHCIDevIOCTL::ResetAttachedDevice(uint8_t value) {
  return SendSync(kIoctlResetAttachedDevice, &value, 1, nullptr, 0);
}

int CXHCIDevIOCTL::GetPortStatus(uint8_t port, void* status, uint32_t size) {
  if (status == nullptr && size != 0) return 0;
  // The port is one byte in the interface but travels as a 32-bit value. The driver's answer goes
  // directly into status, with no decoding, so its layout is the caller's concern.
  const auto in = EncodeU32(port);
  return SendSync(kIoctlGetPortStatus, in.data(), uint32_t(in.size()), status, size);
}

int CXHCIDevIOCTL::GetPortLI(uint8_t port, void* linkInfo) {
  if (linkInfo == nullptr) return 0;
  uint32_t value = 0;
  // Ports count from 1, and the base is set one stride low to allow for that: port 1 gives 0x3F8 +
  // 16 = 0x408, port 2 gives 0x418, each 8 bytes into the port's register set.
  const int ok = ReadWriteRegister({kRegisterSpaceOperational, kPortLinkInfoBase + kPortRegisterStride * port},
                                   value, 1);
  // Needs room for 4 bytes at linkInfo, which may be unaligned since they are written one at a
  // time. They are written even when the read fails, and are 0 if the driver supplied nothing.
  le::Put32(MutableByteSpan(static_cast<uint8_t*>(linkInfo), 4), 0, value);
  return ok;
}

int CXHCIDevIOCTL::PerformPortFunction(uint8_t port, uint32_t function, uint32_t parameter, uint32_t* result) {
  auto wire = EncodePortFunctionRecord({port, function, parameter, 0});
  const int ok = SendSync(kIoctlPortFunction, wire.data(), uint32_t(wire.size()), wire.data(), uint32_t(wire.size()));
  // A caller that doesn't want the result may pass null. The field is sent as 0, so 0 is also what
  // comes back when the driver doesn't fill it in.
  if (result != nullptr) {
    PortFunctionRecord back;
    DecodePortFunctionRecord(wire, back);
    *result = back.result;
  }
  return ok;
}

int CXHCIDevIOCTL::GetDevNotification(_DEV_NOTIFICATION_TYPE* notification, Overlapped* overlapped) {
  if (notification == nullptr) return 0;
  // The driver fills notification->bytes when an event arrives, possibly long after this returns,
  // so both the notification and the Overlapped must outlive the request. A pending request is not
  // turned into 1 here, unlike in RequestWaitForInterrupt, so 0 alone doesn't mean that it was
  // refused.
  return devio::DeviceIoControl(m_hOverlapped, kIoctlGetDevNotification, nullptr, 0, notification->bytes.data(),
                                kDeviceNotificationSize, nullptr, overlapped)
             ? 1
             : 0;
}

int CXHCIDevIOCTL::RequestWaitForInterrupt(WAIT_FOR_INTERRUPT_PARAM& result, Overlapped& overlapped) {
  const bool issued = devio::DeviceIoControl(m_hOverlapped, kIoctlWaitForInterrupt, nullptr, 0, result.bytes.data(),
                                             kInterruptResultSize, nullptr, &overlapped);
  // Pending is the normal outcome, because the interrupt usually comes later, and it counts as
  // success. The result and the Overlapped must stay valid until WaitForInterruptResult reports
  // completion; only then do the result bytes mean anything.
  if (!issued && devio::LastError() == devio::kErrorIoPending) return 1;
  return issued ? 1 : 0;
}

int CXHCIDevIOCTL::WaitForInterruptResult(Overlapped& overlapped, int wait) {
  uint32_t count = 0;
  // With wait equal to 0 this merely polls, and 0 can mean that the interrupt has not come yet as
  // well as that the request failed. The byte count is not passed on.
  return devio::GetOverlappedResult(m_hOverlapped, &overlapped, &count, wait != 0) ? 1 : 0;
}
