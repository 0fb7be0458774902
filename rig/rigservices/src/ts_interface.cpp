/*
 * Supplies base behaviour for a host controller interface: most hardware operations here simply
 * return a failure code, a null handle or 0, while the real work is in decoding and lookup. A
 * transfer starts as a zero-filled request record and ends as a 32-bit status word, whose top byte
 * holds the outcome and whose low 24 bits hold the byte count. CTSEvent fetches that word, passes
 * it here for decoding and comes back through CancelIo when a pending request must end. Controller
 * selection and cancelling go through m_pDevIOCTL, and both check it for null first.
 */
#include <rigservices/ts_interface.h>
#include <rigservices/ts_event.h>

#include <benchcore/Registry.h>

#include <array>

#include "internal.h"

using namespace rigservices;

namespace {

// A failed registry read gives false, the same as a stored 0, so prompting has to be switched on
// explicitly.
bool PromptDuringConnectSetting() {
  uint32_t value = 0;
  return TS_GetRegistryDword(HKEY_LOCAL_MACHINE, kTestServicesKey, "PromptDuringConnect", &value) && value != 0;
}

// The status byte of a completion status word (bits 24-31).
constexpr uint8_t StatusByte(uint32_t status) { return static_cast<uint8_t>(status >> 24); }
// The mask drops the status byte, so 0x02000200 gives 512 and the largest count is 0xFFFFFF.
constexpr RETURN_CODE ByteCount(uint32_t status) { return static_cast<RETURN_CODE>(status & 0x00FFFFFFu); }

// The result of a status byte that is not one of the whole-byte codes: each
// set bit, from bit 0 up, replaces what the lower bits gave.
RETURN_CODE DecodeStatusBits(uint8_t statusByte, bool in) {
  RETURN_CODE result = 0;
  // For an IN transfer this bit alone leaves the result at 0, which lets the caller report the
  // byte count instead of a warning.
  if ((statusByte & 0x02) && !in) result = kShortPacketWarning;
  if (statusByte & 0x04) result = kMissedMicroframe;
  if (statusByte & 0x08) result = kTransferHardError;
  if (statusByte & 0x10) result = kBabbleError;
  if (statusByte & 0x20) result = kDataBufferHardError;
  // Babble outranks a stall: 0x50 stays kBabbleError, while 0x48 goes from kTransferHardError to
  // kStallError.
  if ((statusByte & 0x40) && result != kBabbleError) result = kStallError;
  // Tested last, so a transfer still marked active hides every error bit below it.
  if (statusByte & 0x80) result = kTransferActive;
  return result;
}

struct FirmwareRow {
  uint32_t speed;
  uint16_t vendorId;
  uint16_t productId;
  _fwImagesEnum image;
};
// The array size is part of the type, so adding a row means raising the 6 as well.
constexpr std::array<FirmwareRow, 6> kFirmwareTable = {{
    {1, 0x0547, 0x2235, FW_IMAGE_FULL_SPEED},
    {1, 0x0547, 0x2236, FW_IMAGE_FULL_SPEED},
    {1, 0x0547, 0x2225, FW_IMAGE_FULL_SPEED},
    {1, 0x0547, 0x2226, FW_IMAGE_FULL_SPEED},
    {2, 0x04B4, 0x8613, FW_IMAGE_HIGH_SPEED},
    {2, 0x04B4, 0x1002, FW_IMAGE_HIGH_SPEED},
}};

}  // namespace

// Uses the array form of delete, so the bytes must come from new[]; null is harmless.
void UCharArrayDeleter(const unsigned char* bytes) { delete[] bytes; }

CTSInterface::CTSInterface(bool fullDeviceAccess)
    : m_bPromptDuringConnect(PromptDuringConnectSetting()), m_bFullDeviceAccess(fullDeviceAccess) {}

CTSInterface::~CTSInterface() = default;

RETURN_CODE CTSInterface::ReadRegister64(tagRegSelector, uint64_t&) { return kNotImplemented; }
RETURN_CODE CTSInterface::WriteRegister64(tagRegSelector, uint64_t) { return kNotImplemented; }
RETURN_CODE CTSInterface::ReadConfigSpace(uint32_t, uint32_t, uint8_t*) { return kGeneralFailure; }
RETURN_CODE CTSInterface::WriteConfigSpace(uint32_t, uint32_t, uint8_t*) { return kGeneralFailure; }

// kInvalidInterface means the driver was not ready or there is no device object, and nothing was
// sent; kGeneralFailure means the selection itself was tried and refused.
RETURN_CODE CTSInterface::SelectHostController(uint32_t index) {
  if (!m_bDriverReady || m_pDevIOCTL == nullptr) return kInvalidInterface;
  return m_pDevIOCTL->SelectHostController(index) ? 0 : kGeneralFailure;
}

RETURN_CODE CTSInterface::GetHostInfoExt(uint16_t&, uint16_t&, uint8_t&, uint16_t&) { return kGeneralFailure; }
RETURN_CODE CTSInterface::Get20And30PortAssignments(std::vector<_PortListStruct>&) { return kGeneralFailure; }
RETURN_CODE CTSInterface::ResetEndPoint(uint8_t, uint8_t, uint8_t, bool) { return kGeneralFailure; }

// Null tells the caller that no endpoint was opened.
void* CTSInterface::OpenEndPointHandleEHCI(uint32_t, uint32_t, _USB_DEVICE_SPEED, uint32_t, uint32_t, uint32_t,
                                           tagTS_USB_ENDPOINT_TYPE, uint32_t, uint8_t, uint8_t, uint8_t, uint8_t, bool,
                                           uint8_t, uint8_t, uint8_t, uint8_t, bool) {
  return nullptr;
}

void* CTSInterface::OpenEndPointHandleXHCI(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint32_t, uint8_t, uint16_t,
                                           uint8_t, uint8_t, uint8_t, uint8_t, uint8_t) {
  return nullptr;
}

RETURN_CODE CTSInterface::CloseEndPointHandle(void*, uint32_t, tagTS_USB_ENDPOINT_TYPE) { return kGeneralFailure; }

// The output array is left unwritten, so its entries mean nothing after this failure.
RETURN_CODE CTSInterface::OpenStreamsHandles(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint32_t, uint8_t, uint16_t,
                                             uint8_t, uint8_t, uint8_t, uint8_t, uint16_t, uint16_t, void**) {
  return kGeneralFailure;
}

RETURN_CODE CTSInterface::CloseStreamsHandles(void*) { return kGeneralFailure; }

RETURN_CODE CTSInterface::DoRequestDebug(tagTS_CONTROL_REQUEST&, void*, CTSEvent*, uint32_t, uint32_t) {
  return kGeneralFailure;
}

RETURN_CODE CTSInterface::DoControlTransferSingleStep(void*, tagTS_CONTROL_TRANSFER_SINGLE_STEP*, uint32_t*,
                                                      uint32_t*) {
  return kGeneralFailure;
}

RETURN_CODE CTSInterface::DoControlTransferSingleStep(tagTS_CONTROL_TRANSFER_SINGLE_STEP*) { return kGeneralFailure; }
RETURN_CODE CTSInterface::RestartTransfer(void*) { return kGeneralFailure; }

// The result is either a byte count or a code. For example, 0x00000200 gives 512; 0x02000200 also
// gives 512 for IN, but kShortPacketWarning for OUT.
RETURN_CODE CTSInterface::DecodeAsyncReadWriteStatus(uint32_t status, bool in) {
  RETURN_CODE result = 0;
  // The whole-byte codes must be matched before the bits are examined: 0xFD has bit 7 set and
  // would otherwise come out as kTransferActive instead of kAborted.
  switch (StatusByte(status)) {
    case 0xFF: result = kTransferTimeout; break;
    case 0xFE: result = kInsufficientResources; break;
    case 0xFB: result = kStatusByteFB; break;
    case 0xFD: result = kAborted; break;
    case 0x00: result = ByteCount(status); break;
    default:
      result = DecodeStatusBits(StatusByte(status), in);
      // Reached when no tested bit produced a code, as with status byte 0x01 or an IN transfer
      // with 0x02; the low 24 bits are then still a valid count.
      if (result == 0) result = ByteCount(status);
      break;
  }
  GuiTraceF(8, "    %s: USB Request completes: status = 0x%08X.", "CTSInterface::DecodeAsyncReadWriteStatus",
            static_cast<uint32_t>(result));
  return result;
}

// Takes the raw status word, not a decoded result. Bit 26 is 0x04 of the status byte; 0xFF is the
// timeout code and has every bit set, so it is excluded first.
bool CTSInterface::CheckForMissedMicroFrame(uint32_t status) {
  return StatusByte(status) != 0xFF && (status & (1u << 26)) != 0;
}

// Bit 27 is 0x08 of the status byte, the one decoded as kTransferHardError. 0x08000000 gives true
// and 0xFF000000 gives false.
bool CTSInterface::CheckForTransactionError(uint32_t status) {
  return StatusByte(status) != 0xFF && (status & (1u << 27)) != 0;
}

RETURN_CODE CTSInterface::EnableAsynchAdvanceInterrupt() { return kGeneralFailure; }
RETURN_CODE CTSInterface::DisableAsynchAdvanceInterrupt() { return kGeneralFailure; }
RETURN_CODE CTSInterface::EnableFLRollOverInterrupt() { return kGeneralFailure; }
RETURN_CODE CTSInterface::DisableFLRollOverInterrupt() { return kGeneralFailure; }
RETURN_CODE CTSInterface::StopAsyncList() { return kGeneralFailure; }
RETURN_CODE CTSInterface::StartAsyncList() { return kGeneralFailure; }
RETURN_CODE CTSInterface::StopPeriodicList() { return kGeneralFailure; }
RETURN_CODE CTSInterface::StartPeriodicList() { return kGeneralFailure; }

// Returns 0 when there is no device object. CTSEvent::EndPendingRequest ignores the result and
// waits for the request to finish either way.
int CTSInterface::CancelIo(kx::platform::devio::Overlapped* overlapped) {
  return m_pDevIOCTL != nullptr ? m_pDevIOCTL->CancelIo(overlapped) : 0;
}

RETURN_CODE CTSInterface::ResetAttachedDevice(uint8_t) { return kGeneralFailure; }
RETURN_CODE CTSInterface::DeleteSlot(uint8_t) { return kGeneralFailure; }
RETURN_CODE CTSInterface::SetDefaultDeviceState(uint8_t) { return kGeneralFailure; }
RETURN_CODE CTSInterface::EnumerateSetAddress(uint8_t, uint8_t*) { return kGeneralFailure; }
RETURN_CODE CTSInterface::ResetRootHubPort(uint8_t) { return kGeneralFailure; }
RETURN_CODE CTSInterface::GetEndpointState(void*, uint8_t*) { return kGeneralFailure; }
RETURN_CODE CTSInterface::ClearIsochCounters(void*) { return kGeneralFailure; }
RETURN_CODE CTSInterface::CheckIsochUnderrun(void*, tagCHECK_OVERRUN_UNDERRUN*) { return kGeneralFailure; }
RETURN_CODE CTSInterface::CheckIsochOverrun(void*, tagCHECK_OVERRUN_UNDERRUN*) { return kGeneralFailure; }
RETURN_CODE CTSInterface::EvaluateContext(tagXHCI_ENUMERATE*) { return kGeneralFailure; }
// Reports success without doing anything, unlike the overload above, so callers carry on.
RETURN_CODE CTSInterface::EvaluateContext(void*, uint16_t) { return 0; }
RETURN_CODE CTSInterface::EvaluateEndpointXHCI(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint32_t, uint8_t,
                                               uint16_t, uint8_t, uint8_t, uint8_t, uint8_t) {
  return 0;
}
RETURN_CODE CTSInterface::ConfigureEndpointXHCI(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint32_t, uint8_t,
                                                uint16_t, uint8_t, uint8_t, uint8_t, uint8_t) {
  return 0;
}
RETURN_CODE CTSInterface::SetHubParameters(tagXHCI_ENUMERATE*) { return kGeneralFailure; }
RETURN_CODE CTSInterface::GetMaxPSA(uint32_t&) { return kGeneralFailure; }
RETURN_CODE CTSInterface::GetMaxStreamsDriver(uint32_t&) { return kGeneralFailure; }
RETURN_CODE CTSInterface::GetDriverVersion(uint32_t&) { return kGeneralFailure; }

RETURN_CODE CTSInterface::EnumerateDeviceForResetTest(CPort*, uint8_t, uint8_t, _USB_DEVICE_SPEED, uint8_t, uint16_t&,
                                                      uint32_t, UCharArrayPtr&) {
  return kGeneralFailure;
}

void CTSInterface::DeleteUCHARArray(unsigned char*) {}
RETURN_CODE CTSInterface::Write80() { return kGeneralFailure; }
RETURN_CODE CTSInterface::WaitForPortStatusChange(_PORTSTATUS*, CTSEvent*) { return kGeneralFailure; }
// Leaves the status word untouched. When this body runs, CTSEvent::GetStatus decodes what
// m_StatusBuffer already held, which is 0 after Initialize.
void CTSInterface::GetTransferStatus(CTSEvent*, uint32_t*) {}
RETURN_CODE CTSInterface::GetDescriptorOnlyOnHubPort(CDevice*, uint8_t) { return kGeneralFailure; }
RETURN_CODE CTSInterface::GetDescriptorOnlyOnHostPort(uint8_t, CDeviceNode*) { return kGeneralFailure; }

// The on flag wins if both flags are set; the member default applies only when neither is.
uint8_t CTSInterface::OptionByte(uint32_t flags) const {
  if (flags & kFlagOptionByteOn) return 1;
  if (flags & kFlagOptionByteOff) return 0;
  return m_DefaultTransferFlag;
}

// The caller owns the returned record. A setup of 0 means no setup packet: those fields and the
// option byte stay zero, and flags has no effect.
std::unique_ptr<_XHCI_TRANSFER_REQUEST> CTSInterface::PrepTransferRequest(void* handle, uint32_t direction,
                                                                          uint32_t setup, uint32_t wValue,
                                                                          uint32_t wIndex, uint32_t length,
                                                                          void* buffer, uint32_t flags) {
  auto record = std::make_unique<_XHCI_TRANSFER_REQUEST>();  // zero-filled; throws when the heap is exhausted
  record->endpointHandle = drvchannel::AddressOf(handle);
  // Only the address is stored, so the buffer must stay valid until the request has ended.
  record->dataAddress = drvchannel::AddressOf(buffer);
  record->dataLength = length;
  record->dataDirection = direction;
  if (setup != 0) {
    // Setup packs two fields: 0x0680 becomes bmRequestType 0x80 and bRequest 0x06.
    record->setup.bmRequestType = static_cast<uint8_t>(setup & 0xFF);
    record->setup.bRequest = static_cast<uint8_t>((setup >> 8) & 0xFF);
    record->setup.wValue = static_cast<uint16_t>(wValue);
    record->setup.wIndex = static_cast<uint16_t>(wIndex);
    // The setup field holds 16 bits while dataLength keeps all 32, so the two agree only for
    // lengths up to 65535.
    record->setup.wLength = static_cast<uint16_t>(length);
    record->optionByte = OptionByte(flags);
  }
  return record;
}

// The second test relies on the enum order, with every speed from UsbSuperSpeed up getting 512.
// Other speeds get 8, the smallest size USB allows for endpoint 0.
uint32_t CTSInterface::GetDefaultMaxPacketSize0(_USB_DEVICE_SPEED speed) {
  if (speed == UsbHighSpeed) return 64;
  if (speed >= UsbSuperSpeed) return 512;
  return 8;
}

// Reading into a local means value is always overwritten, and becomes 0 if ReadRegister fails
// without storing anything.
RETURN_CODE CTSInterface::ReadRegisterUL(tagRegSelector selector, uint32_t& value) {
  uint32_t read = 0;
  const RETURN_CODE result = ReadRegister(selector, read);
  value = read;
  return result;
}

// Walks a chain of descriptors, each starting with a length and a type byte. To find the next
// match, pass back the returned pointer with the updated remaining. With lengths 9, 9, 7, 7 and
// the last two of the wanted type, remaining goes from 32 to 14, then 7, and the third call sets
// it to 0 and returns null.
const uint8_t* CTSInterface::FindDescriptorType(uint8_t type, const uint8_t* data, uint16_t& remaining) {
  if (data == nullptr || remaining == 0) return nullptr;
  // A first descriptor of the wanted type is the caller's last find: step past it.
  if (remaining >= 2 && data[1] == type) {
    const uint8_t length = data[0];
    if (length == 0 || length >= remaining) {
      remaining = 0;
      return nullptr;
    }
    // The pointer moves only locally while remaining changes for the caller, so the old start
    // pointer no longer matches the count after a find.
    data += length;
    remaining = static_cast<uint16_t>(remaining - length);
  }
  // Two bytes are needed to read length and type; a single leftover byte ends the search.
  while (remaining >= 2) {
    const uint8_t length = data[0];
    // A find is handed out only whole: its length byte must fit the bytes left.
    if (data[1] == type && length >= 2 && length <= remaining) return data;
    // A zero length would never move on; a length past the end leaves nothing.
    if (length == 0 || length >= remaining) {
      remaining = 0;
      return nullptr;
    }
    data += length;
    remaining = static_cast<uint16_t>(remaining - length);
  }
  return nullptr;
}

// All three keys must match: 0x0547/0x2235 is found at speed 1, but at speed 2 gives
// FW_IMAGE_NONE.
_fwImagesEnum CTSInterface::SearchFWTable(uint32_t speed, uint16_t vendorId, uint16_t productId) {
  for (const FirmwareRow& row : kFirmwareTable)
    if (row.speed == speed && row.vendorId == vendorId && row.productId == productId) return row.image;
  return FW_IMAGE_NONE;
}
