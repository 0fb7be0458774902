// Event rings: a segment table and segments in driver memory, bound to an
// interrupter by ERSTSZ, ERDP and ERSTBA (in that order: the ERSTBA write
// starts the controller on the ring). Events are found by the consumer cycle
// state, or, in a segment the dequeue position has not yet left since it was
// made, by a non-zero Completion Code. Failures throw
// CXHCITestException(0x80000000) without a message.
#pragma once

#include <hostctl/ring.h>
#include <hostctl/trb.h>

#include <platform/export.h>

#include <cstdint>
#include <memory>
#include <vector>

class CXHCIEventRing;
struct XHCI_INTERRUPTER;

class KX_EXPORT CXHCIEventRingSegment : public CXHCIRingSegment {
 public:
  CXHCIEventRingSegment(CXHCIEventRing& ring, uint32_t trbCount) : CXHCIRingSegment(trbCount), ring(ring) {}
  // "Event Ring Segment\n", then every TRB as an event, one line each.
  void Dump(TEST_STATUS level) const override;

  CXHCIEventRing& ring;
  bool fresh = true;
  bool pendingRemoval = false;
};

struct KX_EXPORT EventRingPosition {
  uint32_t segmentIndex = 0;
  uint32_t trbIndex = 0;
  uint8_t cycleState = 1;
};

class KX_EXPORT CXHCIEventRing : Uncopyable {
 public:
  // The segment table (2^ERST Max entries) and one segment per size.
  explicit CXHCIEventRing(const std::vector<uint32_t>& sizes);
  virtual ~CXHCIEventRing();
  virtual void Dump(TEST_STATUS level) const;

  void AttachToInterrupter(XHCI_INTERRUPTER& interrupter);
  CXHCIEventTrb PeekEvent() const;
  CXHCIEventTrb PeekWrappedEvent() const;
  // PeekEvent, else (at TRB 0 of a fresh or cut-off segment) PeekWrappedEvent.
  CXHCIEventTrb PeekNextEvent() const;
  CXHCIEventTrb DequeueEvent();
  // Up to `count` events in ring order; ERDP written when one was consumed.
  std::vector<CXHCIEventTrb> DequeueEvents(uint32_t count);
  CXHCIEventTrb WaitForEvent(uint32_t timeoutMs);
  void AddSegments(const std::vector<uint32_t>& sizes);

  CXHCIEventRingSegment& Segment(uint32_t index) const { return *segments.at(index); }
  uint32_t SegmentCount() const { return static_cast<uint32_t>(segments.size()); }
  uint16_t InterrupterNumber() const;

  XHCI_INTERRUPTER* owner = nullptr;
  XHCI_INTERRUPTER* interrupter = nullptr;
  DRIVER_BUFFER segmentTable;
  std::vector<std::unique_ptr<CXHCIEventRingSegment>> segments;
  uint32_t dequeueSegment = 0;
  uint32_t dequeueTrb = 0;
  uint8_t consumerCycleState = 1;
  EventRingPosition lastDequeued;
  uint32_t wrapCount = 0;

 private:
  void AppendSegment(uint32_t size);
  CXHCIEventTrb ReadEvent(const CXHCIEventRingSegment& segment, uint32_t index) const;
  void DropPendingSegments();
  void ToggleCycleAndWrap();
  void AdvanceDequeue();
  void WriteDequeuePointer();
  uint32_t TableEntries() const;
};
