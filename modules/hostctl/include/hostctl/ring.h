// Command and transfer rings in driver memory: a list of segments, each a
// driver buffer of TRBs whose last TRB links to the next segment (the last
// segment's link toggles the cycle), and an enqueue cursor with the producer
// cycle state. Failures throw CXHCITestException(0x80000000) without a
// message; segment lists are read with bounds checks, so a ring without
// segments fails with std::out_of_range at its first placement.
#pragma once

#include <hostctl/access.h>
#include <hostctl/trb.h>

#include <platform/export.h>

#include <cstdint>
#include <memory>
#include <vector>

class CXHCIRing;
class CXHCITransferRingParent;
struct HOST_CONTROLLER_STATE;

class KX_EXPORT Uncopyable {
 public:
  Uncopyable(const Uncopyable&) = delete;
  Uncopyable& operator=(const Uncopyable&) = delete;

 protected:
  Uncopyable() = default;
  ~Uncopyable() = default;
};

// One segment; its owner allocates and frees the buffer.
class KX_EXPORT CXHCIRingSegment : Uncopyable {
 public:
  explicit CXHCIRingSegment(uint32_t trbCount) : trbCount(trbCount) {}
  virtual ~CXHCIRingSegment();
  // "Ring Segment\n", then every TRB read from driver memory, one line each.
  virtual void Dump(TEST_STATUS level) const;
  // The physical address of TRB `index`; fail outside the segment or
  // without a buffer.
  uint64_t GetTrbAddress(uint32_t index) const;
  // TRB `index` read from driver memory (fail outside the segment).
  void ReadTrb(uint32_t index, CXHCITrb& trb) const;

  const uint32_t trbCount;
  DRIVER_BUFFER buffer;
};

// The enqueue position of a ring.
struct KX_EXPORT RingCursor {
  CXHCIRing* ring = nullptr;
  uint32_t segmentIndex = 0;
  uint32_t trbIndex = 0;
  uint8_t cycleState = 1;
  uint32_t wrapCount = 0;
};

KX_EXPORT uint32_t RingCursorRemaining(const RingCursor& cursor);
KX_EXPORT void RingCursorAdvance(RingCursor& cursor);
KX_EXPORT void RingCursorNextSegment(RingCursor& cursor);
// Writes the TRB with the cursor's cycle state at the position; no move.
KX_EXPORT void RingCursorWriteTrb(const RingCursor& cursor, const CXHCITrb& trb);

class KX_EXPORT CXHCIRing : Uncopyable {
 public:
  // One segment per size (TRB counts), each buffer at `alignment`.
  CXHCIRing(const std::vector<uint32_t>& sizes, uint32_t alignment);
  virtual ~CXHCIRing();
  virtual void Dump(TEST_STATUS level) const;

  // Places the TRB (a Link TRB first when the position is the last of its
  // segment) and advances; `address` receives the TRB's physical address
  // unless the TRB given is a Link TRB. Returns `address`.
  uint64_t Enqueue(const CXHCITrb& trb, uint64_t& address);

  CXHCIRingSegment& Segment(uint32_t index) const { return *segments.at(index); }
  uint32_t SegmentCount() const { return static_cast<uint32_t>(segments.size()); }

  std::vector<std::unique_ptr<CXHCIRingSegment>> segments;
  std::unique_ptr<RingCursor> cursor;
  CXHCILinkTrb linkTemplate;

 protected:
  enum class Placement : uint8_t { Advance, Stay, StayNotOwned };
  // The placement rule shared by every ring operation.
  uint64_t Place(const CXHCITrb& trb, uint64_t& address, Placement placement);
  // The CH bit a Link TRB placed now carries: the template's.
  virtual uint32_t LinkChainBit() const;
  void DumpSegments(TEST_STATUS level, const char* header, bool commandTrbs) const;
};

class KX_EXPORT CXHCICommandRing : public CXHCIRing {
 public:
  using CXHCIRing::CXHCIRing;
  void Dump(TEST_STATUS level) const override;
};

class KX_EXPORT CXHCITransferRing : public CXHCIRing {
 public:
  using CXHCIRing::CXHCIRing;
  void Dump(TEST_STATUS level) const override;

  uint64_t Enqueue(const CXHCITrb& trb, uint64_t& address);
  // Places the TRB as Enqueue does but stays on it.
  uint64_t WriteTrbAtEnqueue(const CXHCITrb& trb, uint64_t& address);
  // The same with the Cycle bit inverted, so the controller does not own it yet.
  uint64_t WriteTrbAtEnqueueNotOwned(const CXHCITrb& trb, uint64_t& address);
  // Rings the doorbell of the attached parent's slot; fail when detached.
  void RingDoorbell();

  CXHCITransferRingParent* owner = nullptr;
  CXHCITransferRingParent* user = nullptr;
  bool lastChain = false;

 private:
  uint64_t PlaceAndNoteChain(const CXHCITrb& trb, uint64_t& address, Placement placement);
  uint32_t LinkChainBit() const override;
};

// An object a transfer ring can be attached to (an endpoint context).
class KX_EXPORT CXHCITransferRingParent : Uncopyable {
 public:
  CXHCITransferRingParent() = default;
  virtual ~CXHCITransferRingParent();
  virtual void SetTransferRing(CXHCITransferRing* ring);
  virtual void ReleaseTransferRing();
  virtual uint8_t GetSlotId() = 0;
  virtual uint8_t GetEndpointId() = 0;
  virtual uint16_t GetStreamId() = 0;

  // Builds a ring (16-byte aligned segments), attaches it and owns it.
  CXHCITransferRing* CreateTransferRing(const std::vector<uint32_t>& sizes);
  CXHCITransferRing* GetTransferRing() const;

 protected:
  CXHCITransferRing* m_transferRing = nullptr;
};

// The command ring of the host state's controller structures, CRCR written.
KX_EXPORT CXHCICommandRing* CreateCommandRing(HOST_CONTROLLER_STATE& state, const std::vector<uint32_t>& sizes);
