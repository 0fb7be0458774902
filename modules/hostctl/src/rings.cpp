/*
 * Lays out command and transfer rings as separately allocated segments and fills them through a
 * RingCursor that holds the segment, the TRB index and the cycle state. Place writes each enqueued
 * TRB and first closes a segment's last slot with a Link TRB. A transfer ring also remembers the
 * chain bit of the TRB it placed last, and a parent attaches it and may own it. Writing TRBs does
 * not notify the controller; RingDoorbell does that, once the ring is attached and its TRBs are in
 * place.
 */
#include "hostctl/ring.h"

#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/suite.h"

#include "register_layout.h"

using hostctl::layout::kTrbBytes;

namespace {

constexpr uint32_t kCommandRingAlignment = 64;
constexpr uint32_t kTransferRingAlignment = 16;
constexpr uint32_t kCycleBit = 1u << 0;
constexpr uint32_t kToggleCycleBit = 1u << 1;
constexpr uint32_t kChainBit = 1u << 4;
constexpr uint16_t kFirstVersionWithLinkChain = 0x96;

void EncodeWords(const uint32_t (&words)[4], uint8_t (&bytes)[kTrbBytes]) {
  // Byte by byte keeps the layout little-endian on any host: 0x12345678 is stored as 78 56 34 12.
  for (size_t w = 0; w < 4; ++w)
    for (size_t b = 0; b < 4; ++b) bytes[4 * w + b] = static_cast<uint8_t>(words[w] >> (8 * b));
}

void DecodeWords(const uint8_t (&bytes)[kTrbBytes], uint32_t (&words)[4]) {
  for (size_t w = 0; w < 4; ++w) {
    words[w] = 0;
    for (size_t b = 0; b < 4; ++b) words[w] |= uint32_t{bytes[4 * w + b]} << (8 * b);
  }
}

void WriteTrbAt(const CXHCIRingSegment& segment, uint32_t index, const CXHCITrb& trb, uint8_t cycle) {
  ThrowUnless(index < segment.trbCount);
  CXHCITrb copy = trb;
  // The cycle bit of the caller's TRB is dropped; `cycle` alone decides who owns the slot.
  copy.words[3] = (copy.words[3] & ~kCycleBit) | (cycle & 1u);
  uint8_t bytes[kTrbBytes];
  EncodeWords(copy.words, bytes);
  CXHCITestSuite::WriteBuffer(segment.buffer, kTrbBytes * index, kTrbBytes, bytes);
}

}  // namespace

// ---------------------------------------------------------------- segments

CXHCIRingSegment::~CXHCIRingSegment() = default;

uint64_t CXHCIRingSegment::GetTrbAddress(uint32_t index) const {
  ThrowUnless(index < trbCount && buffer.handle != nullptr);
  // Index 3 is 48 bytes past the segment's start; the product is 64 bits wide.
  return buffer.physicalAddress + uint64_t{kTrbBytes} * index;
}

void CXHCIRingSegment::ReadTrb(uint32_t index, CXHCITrb& trb) const {
  ThrowUnless(index < trbCount);
  uint8_t bytes[kTrbBytes];
  CXHCITestSuite::ReadBuffer(buffer, kTrbBytes * index, kTrbBytes, bytes);
  DecodeWords(bytes, trb.words);
  // The address is filled in too, so a TRB read back can be matched with the pointer an event
  // carries.
  trb.physicalAddress = GetTrbAddress(index);
}

void CXHCIRingSegment::Dump(TEST_STATUS level) const {
  LogSuiteText(level, "Ring Segment\n");
  for (uint32_t i = 0; i < trbCount; ++i) {
    CXHCITrb trb;
    ReadTrb(i, trb);
    trb.DumpLine(level);
  }
}

CXHCIEventTrb::CXHCIEventTrb(const CXHCIRingSegment& segment, uint32_t index, uint16_t interrupterNumber)
    : interrupter(interrupterNumber) {
  ThrowUnless(index < segment.trbCount && segment.buffer.handle != nullptr);
  segment.ReadTrb(index, *this);
}

// ---------------------------------------------------------------- cursor

namespace {

CXHCIRingSegment& CurrentSegment(const RingCursor& cursor) {
  ThrowUnless(cursor.ring != nullptr);
  return cursor.ring->Segment(cursor.segmentIndex);  // bounds-checked
}

}  // namespace

uint32_t RingCursorRemaining(const RingCursor& cursor) {
  const CXHCIRingSegment& segment = CurrentSegment(cursor);
  ThrowUnless(cursor.trbIndex < segment.trbCount);
  // The current slot is counted, so 1 means the cursor stands on the segment's last slot.
  return segment.trbCount - cursor.trbIndex;
}

void RingCursorAdvance(RingCursor& cursor) {
  const CXHCIRingSegment& segment = CurrentSegment(cursor);
  ThrowUnless(cursor.trbIndex < segment.trbCount);
  if (++cursor.trbIndex == segment.trbCount) RingCursorNextSegment(cursor);
}

void RingCursorNextSegment(RingCursor& cursor) {
  ThrowUnless(cursor.ring != nullptr && cursor.segmentIndex < cursor.ring->SegmentCount());
  cursor.trbIndex = 0;
  // Moving from segment 0 to 1 keeps the cycle state; only the step from the last segment back to
  // 0 flips it. A ring of one segment flips on each pass.
  if (++cursor.segmentIndex < cursor.ring->SegmentCount()) return;
  cursor.segmentIndex = 0;
  cursor.cycleState ^= 1u;
  ++cursor.wrapCount;
}

// Writes in place: the cursor does not move and no Link TRB is added.
void RingCursorWriteTrb(const RingCursor& cursor, const CXHCITrb& trb) {
  WriteTrbAt(CurrentSegment(cursor), cursor.trbIndex, trb, cursor.cycleState);
}

// ---------------------------------------------------------------- rings

CXHCIRing::CXHCIRing(const std::vector<uint32_t>& sizes, uint32_t alignment)
    : cursor(std::make_unique<RingCursor>()) {
  // The cursor points back at this object, so the ring must stay at one address while it lives.
  cursor->ring = this;
  segments.reserve(sizes.size());
  for (uint32_t size : sizes) {
    segments.push_back(std::make_unique<CXHCIRingSegment>(size));
    // The size is counted in TRBs: 256 of them take 4096 bytes.
    CXHCITestSuite::AllocateBuffer(segments.back()->buffer, size * kTrbBytes, alignment);
  }
}

CXHCIRing::~CXHCIRing() {
  cursor.reset();
  for (auto& segment : segments) CXHCITestSuite::FreeBuffer(segment->buffer);
  segments.clear();
}

uint64_t CXHCIRing::Enqueue(const CXHCITrb& trb, uint64_t& address) { return Place(trb, address, Placement::Advance); }

// Each enqueue and write variant ends here; `placement` decides the cycle bit and whether the
// cursor moves on.
uint64_t CXHCIRing::Place(const CXHCITrb& trb, uint64_t& address, Placement placement) {
  RingCursor& c = *cursor;
  // In a segment of 256 TRBs the cursor at index 255 gets the Link TRB, and the caller's TRB goes
  // to index 0 of the next segment.
  if (RingCursorRemaining(c) == 1) {
    const bool lastSegment = c.segmentIndex + 1 == SegmentCount();
    const uint64_t target = Segment(lastSegment ? 0 : c.segmentIndex + 1).GetTrbAddress(0);
    CXHCILinkTrb link = linkTemplate;
    ThrowUnless(link.Type() == kTrbLink);
    link.words[0] = static_cast<uint32_t>(target);
    link.words[1] = static_cast<uint32_t>(target >> 32);
    // Toggle Cycle is set just where RingCursorNextSegment flips the cursor's cycle state. If the
    // two parted, the controller would take new TRBs for old ones.
    if (lastSegment) link.words[3] |= kToggleCycleBit;
    link.words[3] = (link.words[3] & ~kChainBit) | (LinkChainBit() != 0 ? kChainBit : 0u);
    // Written before the advance, so the Link TRB still carries the cycle of the pass it ends.
    RingCursorWriteTrb(c, link);
    RingCursorAdvance(c);
  }
  // Room is needed for the TRB and a later Link TRB, so a segment of a single TRB throws here.
  ThrowUnless(RingCursorRemaining(c) >= 2);
  // The inverted cycle bit makes the controller treat the slot as not yet handed over.
  const uint8_t cycle = placement == Placement::StayNotOwned ? static_cast<uint8_t>(c.cycleState ^ 1u) : c.cycleState;
  WriteTrbAt(CurrentSegment(c), c.trbIndex, trb, cycle);
  // A Link TRB leaves `address` as the caller set it, and that value is what comes back.
  if (trb.Type() != kTrbLink) address = CurrentSegment(c).GetTrbAddress(c.trbIndex);
  if (placement == Placement::Advance) RingCursorAdvance(c);
  return address;
}

void CXHCIRing::DumpSegments(TEST_STATUS level, const char* header, bool commandTrbs) const {
  for (const auto& segment : segments) {
    LogSuiteText(level, header);
    for (uint32_t i = 0; i < segment->trbCount; ++i) {
      CXHCITrb raw;
      segment->ReadTrb(i, raw);
      if (raw.Type() == kTrbLink) {
        CXHCILinkTrb link;
        // The raw words replace those the constructor set; the typed object only selects the
        // DumpLine format.
        static_cast<CXHCITrb&>(link) = raw;
        link.DumpLine(level);
      } else if (commandTrbs) {
        CXHCICommandTrb command(0);
        static_cast<CXHCITrb&>(command) = raw;
        command.DumpLine(level);
      } else {
        CXHCITransferTrb transfer(0);
        static_cast<CXHCITrb&>(transfer) = raw;
        transfer.DumpLine(level);
      }
    }
  }
}

void CXHCIRing::Dump(TEST_STATUS level) const {
  for (const auto& segment : segments) segment->Dump(level);
}

void CXHCICommandRing::Dump(TEST_STATUS level) const { DumpSegments(level, "Command Ring Segment\n", true); }

void CXHCITransferRing::Dump(TEST_STATUS level) const { DumpSegments(level, "Transfer Ring Segment\n", false); }

uint32_t CXHCIRing::LinkChainBit() const { return (linkTemplate.words[3] & kChainBit) != 0 ? 1u : 0u; }

// From 0.96 on a transfer ring's Link TRB chains as the TRB before it does,
// whatever the template says.
uint32_t CXHCITransferRing::LinkChainBit() const {
  // Version 0x95 takes the chain bit from the template, while 0x96 and 0x100 take it from the last
  // TRB.
  if (GetHciVersion() < kFirstVersionWithLinkChain) return CXHCIRing::LinkChainBit();
  return lastChain ? 1u : 0u;
}

uint64_t CXHCITransferRing::PlaceAndNoteChain(const CXHCITrb& trb, uint64_t& address, Placement placement) {
  Place(trb, address, placement);
  // Noted only after Place: a Link TRB that Place inserts must chain like the TRB before it, not
  // like the one now being placed.
  lastChain = (trb.words[3] & kChainBit) != 0;
  return address;
}

uint64_t CXHCITransferRing::Enqueue(const CXHCITrb& trb, uint64_t& address) {
  return PlaceAndNoteChain(trb, address, Placement::Advance);
}

uint64_t CXHCITransferRing::WriteTrbAtEnqueue(const CXHCITrb& trb, uint64_t& address) {
  return PlaceAndNoteChain(trb, address, Placement::Stay);
}

uint64_t CXHCITransferRing::WriteTrbAtEnqueueNotOwned(const CXHCITrb& trb, uint64_t& address) {
  return PlaceAndNoteChain(trb, address, Placement::StayNotOwned);
}

void CXHCITransferRing::RingDoorbell() {
  // A detached ring has no slot to ring: the test cannot go on.
  ThrowUnless(user != nullptr);
  const uint32_t stream = user->GetStreamId();
  const uint32_t endpoint = user->GetEndpointId();
  const uint32_t slot = user->GetSlotId();
  // Each slot's doorbell is 4 bytes wide, with the stream in the upper half: slot 5, endpoint 3,
  // stream 1 writes 0x10003 at offset 20.
  CXHCITestSuite::WriteRegister32(kDoorbellSpace, 4 * slot, stream * 65536u + endpoint);
}

// ---------------------------------------------------------------- parents

CXHCITransferRingParent::~CXHCITransferRingParent() {
  if (m_transferRing == nullptr) return;
  m_transferRing->user = nullptr;
  // A ring with another owner is only detached; its owner frees it.
  if (m_transferRing->owner == this) delete m_transferRing;
}

void CXHCITransferRingParent::SetTransferRing(CXHCITransferRing* ring) {
  // The ring held so far is let go first and, if this parent owns it, deleted, so pointers to it
  // are dead after this call. Null just detaches.
  ReleaseTransferRing();
  ThrowUnless(m_transferRing == nullptr);
  m_transferRing = ring;
  if (ring != nullptr) ring->user = this;
}

void CXHCITransferRingParent::ReleaseTransferRing() {
  if (m_transferRing == nullptr) return;
  CXHCITransferRing* ring = m_transferRing;
  ring->user = nullptr;
  // Cleared before the delete, so the parent does not keep a pointer to a freed ring.
  m_transferRing = nullptr;
  if (ring->owner == this) delete ring;
}

CXHCITransferRing* CXHCITransferRingParent::CreateTransferRing(const std::vector<uint32_t>& sizes) {
  auto ring = std::make_unique<CXHCITransferRing>(sizes, kTransferRingAlignment);
  SetTransferRing(ring.get());
  if (m_transferRing != ring.get()) {
    if (ring->user == this) ring->user = nullptr;
    ThrowTestFailure();  // the unattached ring is freed on the way out
  }
  // Ownership passes only once the ring is attached; until then the unique_ptr frees it on a
  // throw.
  ring->owner = this;
  return ring.release();
}

CXHCITransferRing* CXHCITransferRingParent::GetTransferRing() const {
  ThrowUnless(m_transferRing != nullptr);
  return m_transferRing;
}

// ---------------------------------------------------------------- command ring

CXHCICommandRing* CreateCommandRing(HOST_CONTROLLER_STATE& state, const std::vector<uint32_t>& sizes) {
  ThrowUnless(state.structures.commandRing == nullptr);
  state.structures.commandRing = std::make_unique<CXHCICommandRing>(sizes, kCommandRingAlignment);
  CXHCICommandRing& ring = *state.structures.commandRing;
  const RingCursor& c = *ring.cursor;
  const uint64_t first = ring.Segment(c.segmentIndex).GetTrbAddress(c.trbIndex);
  // The low six bits of CRCR hold flags, so the ring's address must have them clear.
  ThrowUnless((first & 0x3F) == 0);
  // Bit 0 tells the controller which cycle value to expect first: address 0x1000 with cycle 1
  // gives 0x1001.
  const uint64_t crcr = first | (c.cycleState & 1u);
  WriteRegister64Split(state.ac64, kOperationalSpace, hostctl::layout::kCrcr, crcr);
  return &ring;
}
