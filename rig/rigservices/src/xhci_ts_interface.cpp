/*
 * Exposes an xHCI host controller to test code by passing register, buffer, endpoint, slot and
 * notification operations to a driver channel and turning its integer answers into return codes.
 * The interface object owns the channel and also keeps a plain pointer to it. Port, slot and
 * stream limits are not separate driver requests: they are cut out of capability registers read
 * through the same channel. Interrupt waiting takes three steps in order: SetPrimitiveMode stores
 * a flag, ReplaceInterruptListener acts on it, and WaitForInterrupt then uses the listener.
 * Operations without an xHCI counterpart fail without reaching the driver.
 */
#include <rigservices/ts_event.h>
#include <rigservices/xhci_ts_interface.h>

#include <atomic>
#include <cstring>
#include <set>

#include "internal.h"

using namespace rigservices;

namespace {

// HCSPARAMS1: device slots in bits 0 to 7, root hub ports in bits 24 to 31.
constexpr tagRegSelector kHcsParams1{drvchannel::kRegisterSpaceCapability, 0x04};
// HCCPARAMS1: the primary stream array size in bits 12 to 15, and the extended capability pointer,
// counted in dwords, in bits 16 to 31.
constexpr tagRegSelector kHccParams1{drvchannel::kRegisterSpaceCapability, 0x10};
constexpr tagRegSelector kMfindex{drvchannel::kRegisterSpaceRuntime, 0x00};
constexpr uint32_t kEnumerateRecordSize = static_cast<uint32_t>(drvchannel::kEnumerateRecordSize);

// The extended capabilities live in the controller's MMIO space, which the
// HCCPARAMS1 pointer (16 bits of dwords) can reach up to 256 KiB into; a walk
// visits at most this many capabilities.
constexpr size_t kMaxExtendedCapabilities = 256;
// Compared with the low byte of a capability's first dword. Capabilities with another ID are
// stepped over by the port walk.
constexpr uint8_t kSupportedProtocolCapability = 2;

// One value for the whole process, not one per interface object. It is atomic so that one thread
// may set it while another reads it.
std::atomic<char> g_testType{0};

}  // namespace

void setTestType(char type) { g_testType.store(type); }
char getTestType() { return g_testType.load(); }

CXHCITSInterface::CXHCITSInterface(CDriverHandles* driverHandles)
    : CTSInterface(true), m_pChannel(std::make_unique<CXHCIDevIOCTL>(driverHandles)) {
  // A borrowed pointer to the channel owned by m_pChannel; the destructor clears it before the
  // channel goes.
  m_pDevIOCTL = m_pChannel.get();
  m_DefaultTransferFlag = 1;
  // An initialization that did not complete is recorded here and not thrown, so callers have to
  // ask IsValid before relying on the object.
  m_bDriverReady = m_pChannel->InitCompleted() != 0;
}

// The order matters. The listener was given the raw channel pointer, so it goes first; the slot
// call still needs a live channel; the borrowed pointer is cleared before the channel is
// destroyed. In primitive mode the slot call is left out.
CXHCITSInterface::~CXHCITSInterface() {
  m_pInterruptListener.reset();
  if (!m_bPrimitiveMode) m_pChannel->DeleteSlot(0);
  m_pDevIOCTL = nullptr;
  m_pChannel.reset();
}

// The channel answers nonzero for success, while return codes use 0 for it. A nonzero answer of
// whatever value becomes 0, and zero becomes kGeneralFailure.
RETURN_CODE CXHCITSInterface::Forwarded(int channelResult) { return channelResult ? 0 : kGeneralFailure; }

// Stores the choice and nothing more. The controller and the listener change when
// ReplaceInterruptListener is called next.
RETURN_CODE CXHCITSInterface::SetPrimitiveMode(bool on) {
  m_bPrimitiveMode = on;
  return 0;
}

RETURN_CODE CXHCITSInterface::IsValid() { return m_bDriverReady ? 0 : kInvalidInterface; }

// ---------------------------------------------------------------- registers

RETURN_CODE CXHCITSInterface::ReadRegister(tagRegSelector selector, uint32_t& value) {
  // The last argument picks the direction for the register and config space calls alike: 1 reads
  // into the value, 0 writes it.
  return Forwarded(m_pChannel->ReadWriteRegister(selector, value, 1));
}

RETURN_CODE CXHCITSInterface::WriteRegister(tagRegSelector selector, uint32_t value) {
  return Forwarded(m_pChannel->ReadWriteRegister(selector, value, 0));
}

RETURN_CODE CXHCITSInterface::ReadRegister64(tagRegSelector selector, uint64_t& value) {
  return Forwarded(m_pChannel->ReadWriteRegister64(selector, value, 1));
}

RETURN_CODE CXHCITSInterface::WriteRegister64(tagRegSelector selector, uint64_t value) {
  return Forwarded(m_pChannel->ReadWriteRegister64(selector, value, 0));
}

RETURN_CODE CXHCITSInterface::ReadConfigSpace(uint32_t offset, uint32_t length, uint8_t* data) {
  // A request that is too long is refused whole, not shortened, before the channel is called. A
  // length equal to the limit passes.
  if (length > drvchannel::kConfigSpaceDataSize) return kGeneralFailure;
  return Forwarded(m_pChannel->ReadWriteConfigSpace(offset, length, data, 1));
}

RETURN_CODE CXHCITSInterface::WriteConfigSpace(uint32_t offset, uint32_t length, uint8_t* data) {
  if (length > drvchannel::kConfigSpaceDataSize) return kGeneralFailure;
  return Forwarded(m_pChannel->ReadWriteConfigSpace(offset, length, data, 0));
}

// Returns 0 even if the register read fails, and then leaves `ports` untouched, so the caller
// should preset it to recognize that case. A register value of 0x08000840 gives 8 ports.
RETURN_CODE CXHCITSInterface::GetNumberOfHCPorts(uint32_t& ports) {
  uint32_t value = 0;
  if (ReadRegister(kHcsParams1, value) == 0) ports = value >> 24;
  return 0;
}

// Follows the same convention as the port count: on a failed read `slots` keeps its old value.
// 0x08000840 gives 0x40, that is 64 slots.
RETURN_CODE CXHCITSInterface::GetNumberOfHCDeviceSlots(uint32_t& slots) {
  uint32_t value = 0;
  if (ReadRegister(kHcsParams1, value) == 0) slots = value & 0xFF;
  return 0;
}

// Hands out the raw field, not a number of streams. xHCI defines the array size as 2 to the power
// of field plus 1, so 15 stands for 65536 entries.
RETURN_CODE CXHCITSInterface::GetMaxPSA(uint32_t& maxPsa) {
  uint32_t value = 0;
  if (ReadRegister(kHccParams1, value) == 0) maxPsa = (value >> 12) & 0xF;
  return 0;
}

// Unlike the three getters above, this one reports a failed read. The register value is passed on
// unmasked.
RETURN_CODE CXHCITSInterface::GetCurrentMFIndex(uint32_t& mfindex) { return ReadRegister(kMfindex, mfindex); }

// Walks the linked list of extended capabilities and appends one entry for each Supported Protocol
// capability whose port dword can be read. The list is not cleared first, and entries found before
// a failure stay in it, so callers should pass an empty list and check the result.
RETURN_CODE CXHCITSInterface::Get20And30PortAssignments(std::vector<_PortListStruct>& list) {
  uint32_t hccParams1 = 0;
  RETURN_CODE result = ReadRegisterUL(kHccParams1, hccParams1);
  if (result != 0) return result;
  // Below 0x10000 the upper 16 bits are zero, which means there is no first capability to go to.
  if (hccParams1 < 0x10000) return kGeneralFailure;  // no extended capabilities
  // The pointer counts dwords from the start of the capability space: 0x0200 in the upper half
  // gives byte offset 0x800.
  uint32_t offset = (hccParams1 >> 16) * 4;
  // A next-pointer that leads back to a capability already read would loop
  // for ever: such a list ends there as a failure, with what it gave so far.
  std::set<uint32_t> visited;
  while (true) {
    // insert reports false for an offset seen before, which catches loops. The size test stops a
    // long list without repeats when a 257th capability is reached.
    if (!visited.insert(offset).second || visited.size() > kMaxExtendedCapabilities) return kGeneralFailure;
    uint32_t capability = 0;
    result = ReadRegisterUL({drvchannel::kRegisterSpaceCapability, offset}, capability);
    if (result != 0) return result;
    if ((capability & 0xFF) == kSupportedProtocolCapability) {
      uint32_t ports = 0;
      // The third dword holds the first port number in its low byte and the port count in the
      // next: 0x0401 means four ports starting at port 1. With a first dword of 0x03000402 the
      // entry becomes 1, 4, 3, 0, the last two being the major and minor revision.
      result = ReadRegisterUL({drvchannel::kRegisterSpaceCapability, offset + 8}, ports);
      if (result == 0)
        list.push_back({static_cast<uint8_t>(ports & 0xFF), static_cast<uint8_t>((ports >> 8) & 0xFF),
                        static_cast<uint8_t>(capability >> 24), static_cast<uint8_t>((capability >> 16) & 0xFF)});
    }
    // Counted in dwords from the current capability, not from the start of the space as the first
    // pointer is. In 0x03000402 the field is 4, so the next capability lies 16 bytes further on; 0
    // ends the list.
    const uint32_t next = (capability >> 8) & 0xFF;
    if (next == 0) return result;
    offset += next * 4;
  }
}

// ---------------------------------------------------------------- host information

char* CXHCITSInterface::GetHostControllerID() {
  tagHOST_CONTROLLER_INFO info;
  // Callers must be ready for nullptr when the information cannot be fetched.
  if (!m_pChannel->GetHostControllerInfo(&info)) return nullptr;
  const std::u16string identification = info.Identification();
  // Allocated with new[], and ownership passes to the caller, who has to release it with delete[].
  // The extra element holds the terminator.
  char* text = new char[identification.size() + 1];
  // Keeps the low byte of each UTF-16 unit, so ASCII text survives while other characters change:
  // U+0141 comes out as 0x41, the letter A.
  for (size_t i = 0; i < identification.size(); ++i) text[i] = static_cast<char>(identification[i] & 0xFF);
  text[identification.size()] = '\0';
  return text;
}

RETURN_CODE CXHCITSInterface::GetHostInfoExt(uint16_t& value0, uint16_t& value1, uint8_t& value2,
                                             uint16_t& version) {
  tagHOST_CONTROLLER_INFO_EXT info{};
  // The outputs are assigned after this test, so a failure leaves all four as the caller had them.
  if (!m_pChannel->GetHostInfoExt(&info)) return kGeneralFailure;
  value0 = info.value0;
  value1 = info.value1;
  value2 = info.value2;
  version = info.version;
  return 0;
}

// Both flag bytes must be 0 or 1 to be accepted. A failure code does not mean the outputs are
// unchanged: `value` is already stored once the channel call has succeeded.
RETURN_CODE CXHCITSInterface::GetControllerInfo(uint32_t& value, bool& flag1, bool& msiFlag) {
  uint32_t word = 0;
  uint8_t first = 0, msi = 0;
  if (!m_pChannel->GetControllerInfo(word, first, msi)) return kGeneralFailure;
  value = word;
  RETURN_CODE result = 0;
  // A first byte of 2 leaves flag1 alone and makes the result a failure, yet the second byte is
  // still examined and msiFlag can still be set.
  if (first <= 1)
    flag1 = first != 0;
  else
    result = kGeneralFailure;
  if (msi > 1) return kGeneralFailure;
  msiFlag = msi != 0;
  return result;
}

RETURN_CODE CXHCITSInterface::GetMaxStreamsDriver(uint32_t& maxStreams) {
  return Forwarded(m_pChannel->GetMaxStreamsDriver(maxStreams));
}

RETURN_CODE CXHCITSInterface::GetDriverVersion(uint32_t& version) {
  return Forwarded(m_pChannel->GetDriverVersion(version));
}

// Uses the channel's plain HCInit; the variant that selects primitive mode is called from
// ReplaceInterruptListener.
RETURN_CODE CXHCITSInterface::HCReset() { return Forwarded(m_pChannel->HCInit()); }
RETURN_CODE CXHCITSInterface::Write80() { return Forwarded(m_pChannel->Write80()); }

// ---------------------------------------------------------------- buffers

RETURN_CODE CXHCITSInterface::AllocateBuffer(uint32_t length, uint32_t alignment, void*& handle, void*& address,
                                             uint64_t& address64) {
  return Forwarded(m_pChannel->AllocateBuffer(length, alignment, handle, address, address64));
}

RETURN_CODE CXHCITSInterface::FreeBuffer(void* handle) { return Forwarded(m_pChannel->FreeBuffer(handle)); }

RETURN_CODE CXHCITSInterface::ReadBuffer(void* handle, uint32_t offset, uint32_t length, void* out) {
  return Forwarded(m_pChannel->ReadBuffer(handle, offset, length, out));
}

RETURN_CODE CXHCITSInterface::WriteBuffer(void* handle, uint32_t offset, uint32_t length, const void* in) {
  // The channel's parameter is not const, hence the cast. A source that really is constant depends
  // on the channel merely reading from it.
  return Forwarded(m_pChannel->WriteBuffer(handle, offset, length, const_cast<void*>(in)));
}

// ---------------------------------------------------------------- endpoints and streams

RETURN_CODE CXHCITSInterface::ResetEndPoint(uint8_t slot, uint8_t number, uint8_t direction, bool option) {
  return Forwarded(m_pChannel->ResetEndPoint(slot, number, direction, option));
}

void* CXHCITSInterface::OpenEndPointHandleXHCI(uint8_t slot, uint8_t port, uint8_t number, uint8_t direction,
                                               uint8_t type, uint32_t maxPacket, uint8_t maxBurst,
                                               uint16_t bytesPerInterval, uint8_t interval, uint8_t mult,
                                               uint8_t hubFlag, uint8_t hubPorts, uint8_t errorCount) {
  void* handle = nullptr;
  const int result = m_pChannel->OpenEndpointXHCI(&handle, slot, port, number, direction, type, maxPacket, maxBurst,
                                                  bytesPerInterval, interval, mult, hubFlag, hubPorts, errorCount);
  // An answer of exactly 1 is required here, which is stricter than Forwarded. With another value
  // the caller gets nullptr, even if the channel had filled in a handle.
  return result == 1 ? handle : nullptr;
}

// The second and third parameters are ignored; the handle alone identifies what to close.
RETURN_CODE CXHCITSInterface::CloseEndPointHandle(void* handle, uint32_t, tagTS_USB_ENDPOINT_TYPE) {
  return Forwarded(m_pChannel->CloseEndpoint(handle));
}

RETURN_CODE CXHCITSInterface::EvaluateEndpointXHCI(uint8_t slot, uint8_t port, uint8_t number, uint8_t direction,
                                                   uint8_t type, uint32_t maxPacket, uint8_t maxBurst,
                                                   uint16_t bytesPerInterval, uint8_t interval, uint8_t mult,
                                                   uint8_t hubFlag, uint8_t hubPorts) {
  return Forwarded(m_pChannel->EvaluateEndpoint(slot, port, number, direction, type, maxPacket, maxBurst,
                                                bytesPerInterval, interval, mult, hubFlag, hubPorts));
}

RETURN_CODE CXHCITSInterface::ConfigureEndpointXHCI(uint8_t slot, uint8_t port, uint8_t number, uint8_t direction,
                                                    uint8_t type, uint32_t maxPacket, uint8_t maxBurst,
                                                    uint16_t bytesPerInterval, uint8_t interval, uint8_t mult,
                                                    uint8_t hubFlag, uint8_t hubPorts) {
  return Forwarded(m_pChannel->ConfigureEndpoint(slot, port, number, direction, type, maxPacket, maxBurst,
                                                 bytesPerInterval, interval, mult, hubFlag, hubPorts));
}

RETURN_CODE CXHCITSInterface::OpenStreamsHandles(uint8_t slot, uint8_t port, uint8_t number, uint8_t direction,
                                                 uint8_t type, uint32_t maxPacket, uint8_t maxBurst,
                                                 uint16_t bytesPerInterval, uint8_t interval, uint8_t mult,
                                                 uint8_t hubFlag, uint8_t hubPorts, uint16_t maxPrimaryStreams,
                                                 uint16_t numberOfStreams, void** handles) {
  const int result =
      m_pChannel->OpenStreams(handles, slot, port, number, direction, type, maxPacket, maxBurst, bytesPerInterval,
                              interval, mult, hubFlag, hubPorts, maxPrimaryStreams, numberOfStreams);
  // As with opening a single endpoint, an answer other than 1 counts as failure.
  return result == 1 ? 0 : kGeneralFailure;
}

RETURN_CODE CXHCITSInterface::CloseStreamsHandles(void* handle) { return Forwarded(m_pChannel->CloseStreams(handle)); }

RETURN_CODE CXHCITSInterface::GetEndpointState(void* handle, uint8_t* state) {
  return Forwarded(m_pChannel->GetEndpointState(handle, state));
}

RETURN_CODE CXHCITSInterface::ClearIsochCounters(void* handle) {
  return Forwarded(m_pChannel->ClearIsochCounters(handle));
}

RETURN_CODE CXHCITSInterface::CheckIsochUnderrun(void* handle, tagCHECK_OVERRUN_UNDERRUN* counters) {
  return Forwarded(m_pChannel->CheckIsochUnderrun(handle, counters));
}

RETURN_CODE CXHCITSInterface::CheckIsochOverrun(void* handle, tagCHECK_OVERRUN_UNDERRUN* counters) {
  return Forwarded(m_pChannel->CheckIsochOverrun(handle, counters));
}

// ---------------------------------------------------------------- slots

RETURN_CODE CXHCITSInterface::ResetAttachedDevice(uint8_t slot) {
  // The driver resets the device in that slot (not the root port that
  // happens to carry the slot's number).
  return Forwarded(m_pChannel->ResetAttachedDevice(slot));
}

RETURN_CODE CXHCITSInterface::DeleteSlot(uint8_t slot) { return Forwarded(m_pChannel->DeleteSlot(slot)); }

RETURN_CODE CXHCITSInterface::SetDefaultDeviceState(uint8_t slot) {
  return Forwarded(m_pChannel->SetDefaultDeviceState(slot));
}

RETURN_CODE CXHCITSInterface::EnumerateSetAddress(uint8_t slot, uint8_t* address) {
  tagXHCI_ENUMERATE record{};
  record.slotId = slot;
  record.blockSetAddress = 0;
  // The null test comes first, so without a place for the result no address command is sent. A
  // null pointer and a driver failure share one trace line and one return code.
  if (address != nullptr && m_pChannel->EnumerateSetAddress(&record, kEnumerateRecordSize)) {
    *address = record.deviceAddress;
    return 0;
  }
  GuiTrace("  ++  SET ADDRESS FAILED!\n", m_EnumerationDebugDisplayLevel);
  return kSetAddressFailed;
}

RETURN_CODE CXHCITSInterface::ResetRootHubPort(uint8_t port) { return Forwarded(m_pChannel->ResetRootHubPort(port)); }

// Does not go through Forwarded, because a failure here has its own code, kEvaluateContextFailed.
RETURN_CODE CXHCITSInterface::EvaluateContext(tagXHCI_ENUMERATE* record) {
  return m_pChannel->EvaluateContext(record, kEnumerateRecordSize) ? 0 : kEvaluateContextFailed;
}

// Convenience form for changing the packet size of endpoint 0: it fills the handle and the size
// into an otherwise zeroed record and lets the overload above send it.
RETURN_CODE CXHCITSInterface::EvaluateContext(void* endpoint0, uint16_t maxPacketSize) {
  tagXHCI_ENUMERATE record{};
  record.endpoint0Handle = drvchannel::AddressOf(endpoint0);
  record.maxPacketSize0 = maxPacketSize;
  return EvaluateContext(&record);
}

// Shares its failure code with EvaluateContext, so the code alone does not tell which of the two
// calls failed.
RETURN_CODE CXHCITSInterface::SetHubParameters(tagXHCI_ENUMERATE* record) {
  return m_pChannel->SetHubParameters(record, kEnumerateRecordSize) ? 0 : kEvaluateContextFailed;
}

// ---------------------------------------------------------------- notifications and interrupts

RETURN_CODE CXHCITSInterface::GetDevNotification(_DEV_NOTIFICATION_TYPE* notification, CTSEvent* event) {
  if (notification == nullptr) return kGeneralFailure;
  // The channel's answer is not passed on; 0 means the request was made. With an event, both the
  // notification buffer and the event must stay alive until it completes. WaitForPortStatusChange
  // follows the same pattern.
  m_pChannel->GetDevNotification(notification, event != nullptr ? event->GetOverlapped() : nullptr);
  return 0;
}

RETURN_CODE CXHCITSInterface::WaitForPortStatusChange(_PORTSTATUS* status, CTSEvent* event) {
  if (status == nullptr) return kGeneralFailure;
  m_pChannel->WaitForPortStatusChange(status, event != nullptr ? event->GetOverlapped() : nullptr);
  return 0;
}

RETURN_CODE CXHCITSInterface::WaitForInterrupt(uint32_t milliseconds, uint32_t& value) {
  // Without a listener the call fails at once and does not use up the timeout. That is the state
  // before ReplaceInterruptListener, and after it has run with primitive mode off.
  if (!m_pInterruptListener) return kGeneralFailure;
  return m_pInterruptListener->WaitForResult(milliseconds, value);
}

// Brings the listener in line with the primitive mode flag. With the flag off, removing the old
// listener is all that happens, and that counts as success.
RETURN_CODE CXHCITSInterface::ReplaceInterruptListener() {
  // The old listener goes before the controller is initialized again, so it does not run across
  // that step. If initialization then fails, no listener is left and WaitForInterrupt fails too.
  m_pInterruptListener.reset();
  if (!m_bPrimitiveMode) return 0;
  if (!m_pChannel->HCInitWithMode(HostModePrimitive)) return kGeneralFailure;
  m_pInterruptListener = std::make_unique<CInterruptListener>(m_pChannel.get());
  // If Start fails, its code is returned but the new listener object stays in place, so a non-null
  // listener does not prove that it is running.
  return m_pInterruptListener->Start();
}

// ---------------------------------------------------------------- not on xHCI, or built later

RETURN_CODE CXHCITSInterface::DoControlTransferSingleStep(tagTS_CONTROL_TRANSFER_SINGLE_STEP*) {
  // This one-argument form does no work; the overload that also takes an endpoint and microframe
  // pointers performs the step.
  return kGeneralFailure;
}
RETURN_CODE CXHCITSInterface::RestartTransfer(void*) { return kGeneralFailure; }
// The asynchronous and periodic schedules and the frame list belong to EHCI. An xHCI controller
// works from transfer rings instead, so these calls have nothing to switch and return failure,
// leaving the channel and the object's state alone.
RETURN_CODE CXHCITSInterface::EnableAsynchAdvanceInterrupt() { return kGeneralFailure; }
RETURN_CODE CXHCITSInterface::DisableAsynchAdvanceInterrupt() { return kGeneralFailure; }
RETURN_CODE CXHCITSInterface::EnableFLRollOverInterrupt() { return kGeneralFailure; }
RETURN_CODE CXHCITSInterface::DisableFLRollOverInterrupt() { return kGeneralFailure; }
RETURN_CODE CXHCITSInterface::StopAsyncList() { return kGeneralFailure; }
RETURN_CODE CXHCITSInterface::StartAsyncList() { return kGeneralFailure; }
RETURN_CODE CXHCITSInterface::StopPeriodicList() { return kGeneralFailure; }
RETURN_CODE CXHCITSInterface::StartPeriodicList() { return kGeneralFailure; }
