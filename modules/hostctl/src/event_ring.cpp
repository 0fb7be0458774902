/*
 * Keeps the software side of an xHCI event ring: it owns the segments and the segment table, hands
 * their addresses to an interrupter and takes events out in the order the controller writes them.
 * AttachToInterrupter must come before events are read, since the peek methods throw when they
 * find an event without an interrupter. The peek methods leave the position alone; DequeueEvent
 * moves dequeueSegment, dequeueTrb and consumerCycleState, and DequeueEvents then reports the new
 * position to the controller. Segments can be added while the ring is in use, and the fresh and
 * pendingRemoval flags tell the consumer how to read a segment the controller may skip.
 */
#include "hostctl/event_ring.h"

#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/suite.h"

#include <platform/clock.h>

#include "register_layout.h"

using namespace hostctl::layout;

namespace {

constexpr uint32_t kEntryBytes = 16;
constexpr uint32_t kAlignment = 16;
constexpr uint64_t kEventHandlerBusy = 0x8;
// Only the low three bits of the segment index go into the dequeue pointer, so segment 9 is
// written as 1.
constexpr uint32_t kDesiMask = 0x7;

void PutLittleEndian(uint8_t* out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

void CXHCIEventRingSegment::Dump(TEST_STATUS level) const {
  LogSuiteText(level, "Event Ring Segment\n");
  for (uint32_t i = 0; i < trbCount; ++i) {
    ThrowUnless(ring.interrupter != nullptr);
    CXHCIEventTrb(*this, i, ring.InterrupterNumber()).DumpLine(level);
  }
}

CXHCIEventRing::CXHCIEventRing(const std::vector<uint32_t>& sizes) {
  try {
    CXHCITestSuite::AllocateBuffer(segmentTable, TableEntries() * kEntryBytes, kAlignment);
    for (uint32_t size : sizes) AppendSegment(size);
    Segment(0).fresh = false;  // bounds-checked: a ring needs a segment
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the buffers made so
    // far are freed here.
    for (auto& segment : segments) CXHCITestSuite::FreeBuffer(segment->buffer);
    CXHCITestSuite::FreeBuffer(segmentTable);
    throw;
  }
}

CXHCIEventRing::~CXHCIEventRing() {
  for (auto& segment : segments) CXHCITestSuite::FreeBuffer(segment->buffer);
  segments.clear();
  CXHCITestSuite::FreeBuffer(segmentTable);
}

uint32_t CXHCIEventRing::TableEntries() const { return GetMaxEventRingSegmentTableSize(); }

uint16_t CXHCIEventRing::InterrupterNumber() const { return interrupter ? interrupter->number : 0; }

// Adds one segment and writes its table entry at 16 * index: the physical address in bytes 0 to 7,
// the TRB count in bytes 8 to 11. The last four bytes are not written.
void CXHCIEventRing::AppendSegment(uint32_t size) {
  ThrowUnless(size != 0);
  auto segment = std::make_unique<CXHCIEventRingSegment>(*this, size);
  CXHCITestSuite::AllocateBuffer(segment->buffer, size * kTrbBytes, kAlignment);
  const uint32_t index = SegmentCount();
  segments.push_back(std::move(segment));
  uint8_t entry[12];
  PutLittleEndian(entry, segments.back()->buffer.physicalAddress, 8);
  PutLittleEndian(entry + 8, size, 4);
  CXHCITestSuite::WriteBuffer(segmentTable, kEntryBytes * index, 8, entry);
  CXHCITestSuite::WriteBuffer(segmentTable, kEntryBytes * index + 8, 4, entry + 8);
}

void CXHCIEventRing::AttachToInterrupter(XHCI_INTERRUPTER& target) {
  // A ring serves one interrupter, and a second attach throws.
  ThrowUnless(interrupter == nullptr);
  interrupter = &target;
  const uint32_t n = target.number;
  CXHCITestSuite::WriteRegister32(kRuntimeSpace, kErstszBase + kInterrupterStride * n, SegmentCount());
  ThrowUnless(!segments.empty() && segments[0]->trbCount != 0 && segments[0]->buffer.handle != nullptr);
  InterrupterWriteErdp(target, segments[0]->GetTrbAddress(0));
  ThrowUnless(segmentTable.handle != nullptr);
  // The table base goes last because writing it makes the controller read the table, so the size
  // and dequeue pointer must already be in place.
  WriteRegister64ByAc64(kRuntimeSpace, kErstbaBase + kInterrupterStride * n, segmentTable.physicalAddress);
}

CXHCIEventTrb CXHCIEventRing::ReadEvent(const CXHCIEventRingSegment& segment, uint32_t index) const {
  return CXHCIEventTrb(segment, index, InterrupterNumber());
}

CXHCIEventTrb CXHCIEventRing::PeekEvent() const {
  const CXHCIEventRingSegment& segment = Segment(dequeueSegment);
  // In a fresh segment the cycle bit proves nothing: an unwritten TRB with cycle 0 would match a
  // consumerCycleState of 0. Any TRB that is not empty counts as an event instead.
  if (segment.fresh) {
    ThrowUnless(interrupter != nullptr);
    CXHCIEventTrb event = ReadEvent(segment, dequeueTrb);
    return event.IsEmpty() ? CXHCIEventTrb() : event;
  }
  ThrowUnless(dequeueTrb < segment.trbCount);
  CXHCIEventTrb event = ReadEvent(segment, dequeueTrb);
  if (event.Cycle() != consumerCycleState) return CXHCIEventTrb();
  ThrowUnless(interrupter != nullptr);
  return event;
}

CXHCIEventTrb CXHCIEventRing::PeekWrappedEvent() const {
  const CXHCIEventRingSegment& first = Segment(0);
  ThrowUnless(first.trbCount != 0);
  CXHCIEventTrb event = ReadEvent(first, 0);
  // After a wrap the controller writes with the opposite cycle bit, so with consumerCycleState 1 a
  // new event in segment 0 carries 0.
  if (event.Cycle() != (consumerCycleState ^ 1u)) return CXHCIEventTrb();
  ThrowUnless(interrupter != nullptr);
  return event;
}

CXHCIEventTrb CXHCIEventRing::PeekNextEvent() const {
  CXHCIEventTrb event = PeekEvent();
  // Mirrors the wrap test of DequeueEvent without changing the position. A wrap is looked for only
  // at the start of a segment, as the controller leaves a segment only after filling it.
  if (!event.IsEmpty() || dequeueTrb != 0) return event;
  const CXHCIEventRingSegment& segment = Segment(dequeueSegment);
  return segment.fresh || segment.pendingRemoval ? PeekWrappedEvent() : event;
}

void CXHCIEventRing::ToggleCycleAndWrap() {
  consumerCycleState ^= 1u;
  ++wrapCount;
}

void CXHCIEventRing::DropPendingSegments() {
  // Frees from the back down to and including dequeueSegment: with three segments and
  // dequeueSegment 1, segments 2 and 1 go and 0 stays.
  while (SegmentCount() > dequeueSegment) {
    CXHCIEventRingSegment& last = *segments.back();
    ThrowUnless(last.pendingRemoval);
    CXHCITestSuite::FreeBuffer(last.buffer);
    segments.pop_back();
  }
}

void CXHCIEventRing::AdvanceDequeue() {
  CXHCIEventRingSegment& segment = Segment(dequeueSegment);
  if (++dequeueTrb < segment.trbCount) return;
  // The segment has been read to its end, so from the next pass on its old events are told from
  // new ones by the cycle bit.
  segment.fresh = false;
  dequeueTrb = 0;
  if (++dequeueSegment < SegmentCount()) return;
  dequeueSegment = 0;
  ToggleCycleAndWrap();
}

CXHCIEventTrb CXHCIEventRing::DequeueEvent() {
  CXHCIEventTrb event = PeekEvent();
  if (event.IsEmpty()) {
    const CXHCIEventRingSegment& segment = Segment(dequeueSegment);
    const bool cutOff = segment.pendingRemoval;
    if (!(segment.fresh || cutOff) || dequeueTrb != 0) return CXHCIEventTrb();
    // The controller went back to segment 0 without writing here: this
    // segment is new and not yet in use, or it was cut off.
    event = PeekWrappedEvent();
    if (event.IsEmpty()) return CXHCIEventTrb();
    // Must run before dequeueSegment is set to 0, as that index marks where the removal stops.
    if (cutOff) DropPendingSegments();
    dequeueSegment = 0;
    dequeueTrb = 0;
    ToggleCycleAndWrap();
  }
  // Recorded after a possible wrap but before the advance, so it names the place and cycle state
  // of the returned event.
  lastDequeued = {dequeueSegment, dequeueTrb, consumerCycleState};
  AdvanceDequeue();
  return event;
}

void CXHCIEventRing::WriteDequeuePointer() {
  const CXHCIEventRingSegment& segment = Segment(dequeueSegment);
  ThrowUnless(dequeueTrb < segment.trbCount && segment.buffer.handle != nullptr && interrupter != nullptr);
  // TRB addresses are multiples of 16, which leaves the low four bits free: a TRB at 0x1020 in
  // segment 1 gives 0x1020 + 8 + 1 = 0x1029. Writing the busy bit as 1 clears it in the
  // controller.
  const uint64_t erdp = segment.GetTrbAddress(dequeueTrb) + kEventHandlerBusy + (dequeueSegment & kDesiMask);
  InterrupterWriteErdp(*interrupter, erdp);
}

std::vector<CXHCIEventTrb> CXHCIEventRing::DequeueEvents(uint32_t count) {
  std::vector<CXHCIEventTrb> events;
  while (events.size() < count) {
    CXHCIEventTrb event = DequeueEvent();
    if (event.IsEmpty()) break;
    events.push_back(event);
  }
  // One write covers the whole batch; when nothing was taken the register is left alone.
  if (!events.empty()) WriteDequeuePointer();
  return events;
}

CXHCIEventTrb CXHCIEventRing::WaitForEvent(uint32_t timeoutMs) {
  const uint64_t start = kx::platform::MonotonicMs();
  for (;;) {
    std::vector<CXHCIEventTrb> events = DequeueEvents(1);
    if (!events.empty()) return events.front();
    const uint64_t elapsed = kx::platform::MonotonicMs() - start;
    // Waits only for what is left of the timeout: with 100 ms allowed and 30 gone, 70. Clamping to
    // 0 keeps the subtraction from wrapping.
    const uint32_t left = elapsed >= timeoutMs ? 0 : static_cast<uint32_t>(timeoutMs - elapsed);
    if (CXHCITestSuite::WaitForInterrupt(left) == kNoInterrupt) break;
  }
  // A last look finds an event that was written without an interrupt being seen.
  std::vector<CXHCIEventTrb> events = DequeueEvents(1);
  return events.empty() ? CXHCIEventTrb() : events.front();
}

void CXHCIEventRing::AddSegments(const std::vector<uint32_t>& sizes) {
  ThrowUnless(SegmentCount() + sizes.size() <= TableEntries());
  for (uint32_t size : sizes) AppendSegment(size);
  // The count is raised only after the new entries are in the table, so the controller is not
  // pointed at an unwritten one.
  if (interrupter != nullptr)
    CXHCITestSuite::WriteRegister32(kRuntimeSpace, kErstszBase + kInterrupterStride * interrupter->number,
                                    SegmentCount());
}

void CXHCIEventRing::Dump(TEST_STATUS level) const {
  for (const auto& segment : segments) segment->Dump(level);
}
