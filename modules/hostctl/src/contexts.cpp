/*
 * Keeps the memory structures an xHCI controller shares with its driver: input and device
 * contexts, the DCBAA with its scratchpads, and the port bandwidth context. Slot and endpoint
 * objects work on a copy in words: the getters refresh the copy from the driver buffer, callers
 * change fields in it, and only the write functions carry it back. The InputContext functions also
 * set the control flags, which go straight to the buffer. The DCBAA owns the device contexts by
 * slot ID and keeps the table read by the controller in step with them.
 */
#include "hostctl/contexts.h"

#include "hostctl/exception.h"
#include "hostctl/logging.h"
#include "hostctl/suite.h"

#include <corekit/formatting.h>

#include <cstring>
#include <string>

namespace {

constexpr uint32_t kContextAlignment = 64;
constexpr uint32_t kInputContexts = 33;
constexpr uint32_t kDeviceContexts = 32;
constexpr uint32_t kDcbaaEntryBytes = 8;
constexpr uint32_t kPageBytes = 4096;
constexpr uint32_t kBandwidthAlignment = 16;
constexpr uint32_t kDropFlagsOffset = 0;
constexpr uint32_t kAddFlagsOffset = 4;
constexpr uint32_t kFirstEndpointDci = 1;
constexpr uint32_t kLastEndpointDci = 31;
constexpr uint32_t kFirstDroppableDci = 2;
constexpr uint64_t kDequeueReservedBits = 0xE;  // bits 3:1 of a TR Dequeue Pointer

// A width of 32 or more is handled apart, because shifting a 32-bit value by 32 is undefined in
// C++. A width of 5 gives 0x1F.
uint32_t FieldMask(TrbField field) { return field.width >= 32 ? 0xFFFFFFFFu : (1u << field.width) - 1u; }

void PutWord(const DRIVER_BUFFER& buffer, uint32_t offset, uint32_t value) {
  CXHCITestSuite::WriteBuffer(buffer, offset, sizeof value, &value);
}

uint32_t GetWord(const DRIVER_BUFFER& buffer, uint32_t offset) {
  uint32_t value = 0;
  CXHCITestSuite::ReadBuffer(buffer, offset, sizeof value, &value);
  return value;
}

void PutEntry(const DRIVER_BUFFER& buffer, uint32_t index, uint64_t value) {
  CXHCITestSuite::WriteBuffer(buffer, kDcbaaEntryBytes * index, kDcbaaEntryBytes, &value);
}

// The buffer holds the given number of equal contexts back to back. With 32-byte contexts an input
// context takes 33 * 32 = 1056 bytes and a device context 32 * 32 = 1024.
std::unique_ptr<XHCI_CONTEXT_BUFFER> MakeContextBuffer(uint8_t slotId, bool csz, uint32_t contexts,
                                                       uint32_t slotOffset) {
  auto made = std::make_unique<XHCI_CONTEXT_BUFFER>(slotId, slotOffset);
  CXHCITestSuite::AllocateBuffer(made->buffer, ContextSize(csz) * contexts, kContextAlignment);
  return made;
}

void RequireEndpointDci(uint32_t dci) { ThrowUnless(dci >= kFirstEndpointDci && dci <= kLastEndpointDci); }

// Reads the word back and ORs the bit in, so flags set earlier survive. The bit must be below 32,
// which the callers see to with their DCI checks.
void SetFlag(XHCI_CONTEXT_BUFFER& buffer, uint32_t offset, uint32_t bit) {
  PutWord(buffer.buffer, offset, GetWord(buffer.buffer, offset) | (1u << bit));
}

}  // namespace

// Masking the dword number with 7 keeps the index inside the eight words. A field at shift 16 of
// width 8 reads 5 from 0x00050000.
uint32_t ContextField(const uint32_t (&words)[8], TrbField field) {
  return (words[field.dword & 7u] >> field.shift) & FieldMask(field);
}

// Replaces only the bits of the field and leaves its neighbours alone. Bits of the value that do
// not fit are dropped: 9 written to a field of shift 3 and width 3 becomes 0x48 & 0x38 = 0x08, so
// the field reads 1.
void SetContextField(uint32_t (&words)[8], TrbField field, uint32_t value) {
  const uint32_t mask = FieldMask(field) << field.shift;
  uint32_t& word = words[field.dword & 7u];
  word = (word & ~mask) | ((value << field.shift) & mask);
}

// ---------------------------------------------------------------- context buffers

XHCI_CONTEXT_BUFFER::~XHCI_CONTEXT_BUFFER() {
  // The slot and endpoint objects are built on this buffer, so they are destroyed before its
  // memory is freed.
  slot.reset();
  for (auto& endpoint : endpoints) endpoint.reset();
  CXHCITestSuite::FreeBuffer(buffer);
}

std::unique_ptr<XHCI_CONTEXT_BUFFER> CreateInputContext(uint8_t slotId, bool csz) {
  // An input context starts with the Input Control Context, so its Slot Context lies one context
  // further on.
  return MakeContextBuffer(slotId, csz, kInputContexts, ContextSize(csz));
}

std::unique_ptr<XHCI_CONTEXT_BUFFER> CreateDeviceContext(uint8_t slotId, bool csz) {
  // A device context has no control context in front; its Slot Context is at offset 0.
  return MakeContextBuffer(slotId, csz, kDeviceContexts, 0);
}

void ContextBufferFree(XHCI_CONTEXT_BUFFER* buffer) { delete buffer; }

uint8_t XHCI_SLOT_CONTEXT::SlotId() const { return buffer.slotId; }

// Creates the endpoint object on first use and returns the same one afterwards, without reading
// the buffer. The offset is fixed at creation, so csz must be the value the buffer was made with;
// a later call ignores it. With 32-byte contexts DCI 1 lies at 32 in a device context and at 32 +
// 32 = 64 in an input context.
CXHCIEndpointContext* ContextBufferEndpoint(XHCI_CONTEXT_BUFFER& buffer, uint32_t dci, bool csz) {
  RequireEndpointDci(dci);
  std::unique_ptr<CXHCIEndpointContext>& entry = buffer.endpoints[dci];
  if (entry == nullptr)
    entry = std::make_unique<CXHCIEndpointContext>(buffer, static_cast<uint8_t>(dci),
                                                   ContextSize(csz) * dci + buffer.slotContextOffset);
  return entry.get();
}

// Every call reads the buffer again into the same object, so changes not yet written with
// SlotContextWrite are lost. The pointer belongs to the buffer.
XHCI_SLOT_CONTEXT* ContextBufferGetSlotContext(XHCI_CONTEXT_BUFFER& buffer) {
  if (buffer.slot == nullptr) buffer.slot = std::make_unique<XHCI_SLOT_CONTEXT>(buffer, buffer.slotContextOffset);
  SlotContextRead(*buffer.slot);
  return buffer.slot.get();
}

// As for the slot, the fresh read overwrites endpoint changes that were not written back.
CXHCIEndpointContext* ContextBufferGetEndpointContext(XHCI_CONTEXT_BUFFER& buffer, uint32_t dci, bool csz) {
  CXHCIEndpointContext* endpoint = ContextBufferEndpoint(buffer, dci, csz);
  endpoint->Read();
  return endpoint;
}

// Zeroes the drop and the add flags in one write of 8 bytes; the rest of the control context stays
// as it is.
void InputContextClearControlFlags(XHCI_CONTEXT_BUFFER& buffer) {
  const uint8_t zeros[8] = {};
  CXHCITestSuite::WriteBuffer(buffer.buffer, kDropFlagsOffset, sizeof zeros, zeros);
}

// Add flag 0 stands for the Slot Context. The caller still has to write the slot after changing
// its fields.
XHCI_SLOT_CONTEXT* InputContextAddSlot(XHCI_CONTEXT_BUFFER& buffer) {
  SetFlag(buffer, kAddFlagsOffset, 0);
  return ContextBufferGetSlotContext(buffer);
}

CXHCIEndpointContext* InputContextAddEndpoint(XHCI_CONTEXT_BUFFER& buffer, uint32_t dci, bool csz) {
  // Checked before the flag is touched, so a bad DCI throws without having altered the control
  // context. DCI 2 sets add flag 0x4.
  RequireEndpointDci(dci);
  SetFlag(buffer, kAddFlagsOffset, dci);
  return ContextBufferGetEndpointContext(buffer, dci, csz);
}

// Starts at DCI 2, since drop flags 0 and 1 are reserved in xHCI: neither the Slot Context nor the
// default control endpoint can be dropped.
void InputContextDropEndpoint(XHCI_CONTEXT_BUFFER& buffer, uint32_t dci) {
  ThrowUnless(dci >= kFirstDroppableDci && dci <= kLastEndpointDci);
  SetFlag(buffer, kDropFlagsOffset, dci);
}

void InputContextClearAddFlags(XHCI_CONTEXT_BUFFER& buffer) { PutWord(buffer.buffer, kAddFlagsOffset, 0); }

uint32_t InputContextDropFlags(const XHCI_CONTEXT_BUFFER& buffer) { return GetWord(buffer.buffer, kDropFlagsOffset); }
uint32_t InputContextAddFlags(const XHCI_CONTEXT_BUFFER& buffer) { return GetWord(buffer.buffer, kAddFlagsOffset); }

void SlotContextRead(XHCI_SLOT_CONTEXT& slot) {
  CXHCITestSuite::ReadBuffer(slot.buffer.buffer, slot.offset, kContextCopyBytes, slot.words);
}

void SlotContextWrite(const XHCI_SLOT_CONTEXT& slot) {
  CXHCITestSuite::WriteBuffer(slot.buffer.buffer, slot.offset, kContextCopyBytes, slot.words);
}

// Prints the copy in words, not the buffer, so the caller reads first if it wants what the
// controller wrote. The address in the heading is the low half of the address of the whole buffer,
// without the offset of the slot.
void SlotContextDump(const XHCI_SLOT_CONTEXT& slot) {
  namespace f = context_fields::slot;
  const DRIVER_BUFFER& buffer = slot.buffer.buffer;
  ThrowUnless(buffer.handle != nullptr);
  const uint32_t* w = slot.words;
  LogSuiteFormatted(kLevelInfo, "Slot Context (SlotID=%d) 0x%08x\n", slot.SlotId(),
                    static_cast<uint32_t>(buffer.physicalAddress));
  LogSuiteFormatted(kLevelInfo, " %08X ContextEntries=%d Hub=%d MTT=%d Speed=%d RouteString=%d\n", w[0],
                    slot.Get(f::kContextEntries), slot.Get(f::kHub), slot.Get(f::kMtt), slot.Get(f::kSpeed),
                    slot.Get(f::kRouteString));
  LogSuiteFormatted(kLevelInfo, " %08X RootHubPortNumber=%d MaxExitLatency=%d NumberOfPorts=%d\n", w[1],
                    slot.Get(f::kRootHubPortNumber), slot.Get(f::kMaxExitLatency), slot.Get(f::kNumberOfPorts));
  LogSuiteFormatted(kLevelInfo, " %08X InterrupterTarget=%d TTPortNumber=%d TTHubSlotID=%d\n", w[2],
                    slot.Get(f::kInterrupterTarget), slot.Get(f::kTtPortNumber), slot.Get(f::kTtHubSlotId));
  LogSuiteFormatted(kLevelInfo, " %08X SlotState=%d USBDeviceAddress=%d\n", w[3], slot.Get(f::kSlotState),
                    slot.Get(f::kUsbDeviceAddress));
}

// ---------------------------------------------------------------- endpoint contexts

XHCI_STREAM_CONTEXT_ARRAY::~XHCI_STREAM_CONTEXT_ARRAY() {
  streams.clear();
  CXHCITestSuite::FreeBuffer(buffer);
}

CXHCIEndpointContext::~CXHCIEndpointContext() { streams.reset(); }

uint8_t CXHCIEndpointContext::GetSlotId() { return buffer.slotId; }

// Points the endpoint at the place where the cursor of the ring stands and puts its cycle bit in
// bit 0. Address 0x100002010 with cycle 1 gives words[2] = 0x00002011 and words[3] = 1. Only the
// copy changes until Write is called, and a null ring leaves both words as they were.
void CXHCIEndpointContext::SetTransferRing(CXHCITransferRing* ring) {
  CXHCITransferRingParent::SetTransferRing(ring);
  if (ring == nullptr) return;
  const RingCursor& cursor = *ring->cursor;
  const uint64_t address = ring->Segment(cursor.segmentIndex).GetTrbAddress(cursor.trbIndex);
  // TRBs are 16 bytes and aligned, so these bits are zero in a proper address; a set one would
  // land in reserved bits of the pointer word.
  ThrowUnless((address & kDequeueReservedBits) == 0);
  const uint64_t pointer = address | (cursor.cycleState & 1u);
  words[2] = static_cast<uint32_t>(pointer);
  words[3] = static_cast<uint32_t>(pointer >> 32);
}

// Clears the pointer in the copy only; the buffer keeps the old one until Write.
void CXHCIEndpointContext::ReleaseTransferRing() {
  words[2] = 0;
  words[3] = 0;
  CXHCITransferRingParent::ReleaseTransferRing();
}

void CXHCIEndpointContext::Read() { CXHCITestSuite::ReadBuffer(buffer.buffer, offset, kContextCopyBytes, words); }

void CXHCIEndpointContext::Write() const {
  CXHCITestSuite::WriteBuffer(buffer.buffer, offset, kContextCopyBytes, words);
}

// Like the slot dump this shows the copy in words and the start of the whole buffer. Of the Max
// ESIT Payload only the low field is printed.
void CXHCIEndpointContext::Dump() const {
  namespace f = context_fields::endpoint;
  ThrowUnless(buffer.buffer.handle != nullptr);
  const uint32_t* w = words;
  LogSuiteFormatted(kLevelInfo, "Endpoint Context (SlotID=%d, EndpointID=%d)  0x%08x\n", buffer.slotId, dci,
                    static_cast<uint32_t>(buffer.buffer.physicalAddress));
  LogSuiteFormatted(kLevelInfo, " %08X Interval=%d LSA=%d MaxPStreams=%d Mult=%d EPState=%d\n", w[0],
                    Get(f::kInterval), Get(f::kLsa), Get(f::kMaxPStreams), Get(f::kMult), Get(f::kEpState));
  LogSuiteFormatted(kLevelInfo, " %08X MaxPacketSize=%d MaxBurstSize=%d HID=%d EPType=%d CErr=%d FE=%d\n", w[1],
                    Get(f::kMaxPacketSize), Get(f::kMaxBurstSize), Get(f::kHid), Get(f::kEpType), Get(f::kCErr),
                    Get(f::kFe));
  LogSuiteFormatted(kLevelInfo, " %08X TRDequeuePointerLo DCS\n", w[2]);
  LogSuiteFormatted(kLevelInfo, " %08X TRDequeuePointerHi\n", w[3]);
  LogSuiteFormatted(kLevelInfo, " %08X MaxESITPayload=%d AverageTRBLength=%d\n", w[4], Get(f::kMaxEsitPayloadLo),
                    Get(f::kAverageTrbLength));
}

// ---------------------------------------------------------------- DCBAA

XHCI_SCRATCHPAD_ARRAY::~XHCI_SCRATCHPAD_ARRAY() {
  for (DRIVER_BUFFER& page : pages) CXHCITestSuite::FreeBuffer(page);
  pages.clear();
  CXHCITestSuite::FreeBuffer(buffer);
}

// Both tables have slots + 1 entries so that a slot ID is its own index: 32 slots make 33 entries,
// or 264 bytes. Entry 0 belongs to the scratchpad array.
XHCI_DCBAA::XHCI_DCBAA(uint8_t slots, uint16_t scratchpadCount) : slots(slots), deviceContexts(slots + 1u) {
  try {
    CXHCITestSuite::AllocateBuffer(buffer, (slots + 1u) * kDcbaaEntryBytes, kContextAlignment);
    if (scratchpadCount == 0) return;
    scratchpads = std::make_unique<XHCI_SCRATCHPAD_ARRAY>();
    scratchpads->count = scratchpadCount;
    CXHCITestSuite::AllocateBuffer(scratchpads->buffer, scratchpadCount * kDcbaaEntryBytes, kContextAlignment);
    scratchpads->pages.reserve(scratchpadCount);
    for (uint32_t i = 0; i < scratchpadCount; ++i) {
      // The page is put in the vector before it is allocated, so it already has an owner if this
      // or a later allocation throws.
      scratchpads->pages.emplace_back();
      const uint64_t page = CXHCITestSuite::AllocateBuffer(scratchpads->pages.back(), kPageBytes, kPageBytes);
      PutEntry(scratchpads->buffer, i, page);
    }
    PutEntry(buffer, 0, 0);
    // Entry 0 is pointed at the array only after all its page entries are filled in.
    PutEntry(buffer, 0, GetBufferPhysicalAddress(scratchpads->buffer));
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the buffers are
    // released here.
    scratchpads.reset();
    CXHCITestSuite::FreeBuffer(buffer);
    throw;
  }
}

XHCI_DCBAA::~XHCI_DCBAA() {
  deviceContexts.clear();
  scratchpads.reset();
  CXHCITestSuite::FreeBuffer(buffer);
}

namespace {

// Slot ID 0 is refused because entry 0 holds the scratchpad pointer, not a device context.
std::unique_ptr<XHCI_CONTEXT_BUFFER>& DeviceContextEntry(XHCI_DCBAA& dcbaa, uint32_t slotId) {
  ThrowUnless(slotId != 0 && slotId <= dcbaa.slots);
  return dcbaa.deviceContexts.at(slotId);
}

}  // namespace

// Creates the device context and throws if the slot has one already; DcbaaFindDeviceContext is the
// lookup. The table entry is written once the buffer exists.
XHCI_CONTEXT_BUFFER* DcbaaGetDeviceContext(XHCI_DCBAA& dcbaa, uint32_t slotId, bool csz) {
  std::unique_ptr<XHCI_CONTEXT_BUFFER>& entry = DeviceContextEntry(dcbaa, slotId);
  ThrowUnless(entry == nullptr);
  entry = CreateDeviceContext(static_cast<uint8_t>(slotId), csz);
  PutEntry(dcbaa.buffer, slotId, GetBufferPhysicalAddress(entry->buffer));
  return entry.get();
}

XHCI_CONTEXT_BUFFER* DcbaaFindDeviceContext(XHCI_DCBAA& dcbaa, uint32_t slotId) {
  std::unique_ptr<XHCI_CONTEXT_BUFFER>& entry = DeviceContextEntry(dcbaa, slotId);
  ThrowUnless(entry != nullptr);
  return entry.get();
}

void DcbaaFreeDeviceContext(XHCI_DCBAA& dcbaa, uint32_t slotId) {
  std::unique_ptr<XHCI_CONTEXT_BUFFER>& entry = DeviceContextEntry(dcbaa, slotId);
  ThrowUnless(entry != nullptr);
  // The entry is cleared before the memory goes, so the table never names a freed context.
  PutEntry(dcbaa.buffer, slotId, 0);
  entry.reset();
}

// Unlike the device context functions this accepts index 0, the scratchpad entry.
uint64_t DcbaaEntry(const XHCI_DCBAA& dcbaa, uint32_t index) {
  ThrowUnless(index <= dcbaa.slots);
  uint64_t value = 0;
  CXHCITestSuite::ReadBuffer(dcbaa.buffer, kDcbaaEntryBytes * index, kDcbaaEntryBytes, &value);
  return value;
}

// ---------------------------------------------------------------- port bandwidth

XHCI_PORT_BANDWIDTH_CONTEXT::~XHCI_PORT_BANDWIDTH_CONTEXT() { CXHCITestSuite::FreeBuffer(buffer); }

void PortBandwidthContextInit(XHCI_PORT_BANDWIDTH_CONTEXT& context, uint32_t ports) {
  ThrowUnless(ports <= 0xFF);  // Port IDs are 8 bits
  context.ports = ports;
  // One byte per port plus the unused byte 0, rounded up to a multiple of 8: 7 ports take 8 bytes,
  // 8 ports take 16.
  CXHCITestSuite::AllocateBuffer(context.buffer, (ports + 8u) & ~7u, kBandwidthAlignment);
}

uint8_t PortBandwidthContextGetPort(const XHCI_PORT_BANDWIDTH_CONTEXT& context, uint32_t port) {
  // The port number is the byte offset itself, so port 0 would read the byte that belongs to no
  // port.
  ThrowUnless(port != 0 && port <= context.ports);
  uint8_t value = 0;
  CXHCITestSuite::ReadBuffer(context.buffer, port, 1, &value);
  return value;
}
