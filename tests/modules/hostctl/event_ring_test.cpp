// Event rings on the simulated controller, fed by No Op commands: binding
// order, the empty ring, a full pass and the wrap by the Cycle bit, ERDP
// with EHB and DESI, added segments, a cut-off segment and waits.
#include "rig_fixture.h"

#include <hostctl/event_ring.h>
#include <hostctl/exception.h>
#include <hostctl/logging.h>

namespace hostctltest {
namespace {

// Drives event rings from both ends and compares the ring's own position (segment, TRB, expected
// Cycle bit, wrap count) with the register writes the fixture records. Most tests start with
// Bring, which binds a ring to interrupter 0 and starts the controller, and then use Consume to
// move it to a chosen position. The others bind a ring themselves, or set marks, positions and
// TRBs by hand to get states that plain traffic does not give. The three constants are interrupter
// 0's registers in runtime space, so a test on another interrupter works out its own base.
constexpr uint32_t kErstsz = 0x28, kErstba = 0x30, kErdp = 0x38;

class EventRingTest : public RigFixture {
 protected:
  // Command ring, interrupter 0's event ring of the sizes, controller running.
  CXHCIEventRing& Bring(const std::vector<uint32_t>& sizes) {
    commands = CreateCommandRing(*state, {32});
    CXHCIEventRing* ring = InterrupterSetEventRing(GetInterrupter(*state, 0), sizes);
    RunController();
    // Binding writes ERDP too; with those writes forgotten, what ErdpWrites finds later comes from
    // dequeuing.
    iface->writes.clear();
    return *ring;
  }
  // `count` events made and consumed, `batch` at a time.
  void Consume(CXHCIEventRing& ring, uint32_t count, uint32_t batch = 4) {
    // Commands go out in small batches, each consumed before the next, so unread events do not
    // pile up past the end of an 8-TRB ring. A count of 12 with the default batch takes three
    // rounds of 4.
    while (count > 0) {
      const uint32_t n = std::min(count, batch);
      IssueNoOps(*commands, n);
      ASSERT_EQ(ring.DequeueEvents(n).size(), n);
      count -= n;
    }
  }
  // Takes both halves of the register, so a write split into two dwords would show as two entries
  // and a 64-bit write as one.
  std::vector<RegisterWrite> ErdpWrites() const {
    std::vector<RegisterWrite> out;
    for (const RegisterWrite& w : WritesIn(kRuntimeSpace))
      if (w.offset == kErdp || w.offset == kErdp + 4) out.push_back(w);
    return out;
  }
  // Set by Bring; a test that binds its ring directly must not call Consume, which dereferences
  // it.
  CXHCICommandRing* commands = nullptr;
};

TEST_F(EventRingTest, BindingWritesErstszThenErdpThenErstba) {
  CXHCIEventRing* ring = InterrupterSetEventRing(GetInterrupter(*state, 2), {16, 8});
  // This gives 0x60, so ERSTSZ is at 0x68, ERSTBA at 0x70 and ERDP at 0x78. ERSTBA comes last
  // because writing it makes the controller take up the table, and the size and dequeue pointer
  // must be in place by then.
  const uint32_t base = 0x20 * 2 + 0x20;  // interrupter 2's register set
  ASSERT_EQ(WritesIn(kRuntimeSpace).size(), 3u);
  EXPECT_EQ(WritesIn(kRuntimeSpace)[0], (RegisterWrite{kRuntimeSpace, base + 0x08, 2, false}));
  EXPECT_EQ(WritesIn(kRuntimeSpace)[1], (RegisterWrite{kRuntimeSpace, base + 0x18, ring->Segment(0).GetTrbAddress(0), true}));
  EXPECT_EQ(WritesIn(kRuntimeSpace)[2], (RegisterWrite{kRuntimeSpace, base + 0x10, ring->segmentTable.physicalAddress, true}));
  EXPECT_EQ(ring->InterrupterNumber(), 2u);
  // The table entries: base address and size of each segment.
  uint8_t entry[16] = {};
  // An entry is 16 bytes, so offset 16 is the entry of segment 1. The address is little-endian in
  // bytes 0 to 7, hence the loop from the top byte down; the size starts at byte 8.
  CXHCITestSuite::ReadBuffer(ring->segmentTable, 16, 16, entry);
  uint64_t address = 0;
  for (int i = 7; i >= 0; --i) address = (address << 8) | entry[i];
  EXPECT_EQ(address, ring->Segment(1).buffer.physicalAddress);
  EXPECT_EQ(entry[8], 8);
  EXPECT_EQ(Thrown([&] { ring->AttachToInterrupter(GetInterrupter(*state, 3)); }), 0x80000000u) << "bound twice";
  // Binding anew releases the old ring first: ERSTSZ 0.
  iface->writes.clear();
  InterrupterSetEventRing(GetInterrupter(*state, 2), {16});
  EXPECT_EQ(WritesIn(kRuntimeSpace)[0], (RegisterWrite{kRuntimeSpace, base + 0x08, 0, false}));
  EXPECT_EQ(WritesIn(kRuntimeSpace)[1], (RegisterWrite{kRuntimeSpace, base + 0x08, 1, false}));
}

TEST_F(EventRingTest, WithoutAc64TheRegistersAreWrittenAsTwoDwordsLowFirst) {
  Start("\"ac64\": 0");
  CXHCIEventRing* ring = InterrupterSetEventRing(GetInterrupter(*state, 0), {16});
  const uint64_t erdp = ring->Segment(0).GetTrbAddress(0);
  const uint64_t erstba = ring->segmentTable.physicalAddress;
  // The order of the registers stays the same as with 64-bit writes; 0x3C and 0x34 are the upper
  // halves of ERDP and ERSTBA.
  const std::vector<RegisterWrite> expected = {{kRuntimeSpace, 0x28, 1, false},
                                               {kRuntimeSpace, 0x38, static_cast<uint32_t>(erdp), false},
                                               {kRuntimeSpace, 0x3C, erdp >> 32, false},
                                               {kRuntimeSpace, 0x30, static_cast<uint32_t>(erstba), false},
                                               {kRuntimeSpace, 0x34, erstba >> 32, false}};
  EXPECT_EQ(WritesIn(kRuntimeSpace), expected);
}

TEST_F(EventRingTest, AnEmptyRingGivesNoEventAndWritesNoErdp) {
  CXHCIEventRing& ring = Bring({16});
  EXPECT_TRUE(ring.DequeueEvent().IsEmpty());
  EXPECT_TRUE(ring.DequeueEvents(4).empty());
  EXPECT_TRUE(ring.DequeueEvents(0).empty());
  EXPECT_TRUE(ErdpWrites().empty());
  EXPECT_EQ(ring.dequeueTrb, 0u);
}

TEST_F(EventRingTest, AFullPassWrapsAndTheNextEventIsFoundByItsCycleBit) {
  CXHCIEventRing& ring = Bring({16});
  // The sixteenth event moves the position from TRB 15 back to 0 and flips the expected Cycle bit
  // from 1 to 0. Without the flip, the sixteen old TRBs, which still carry 1, would read as new
  // events.
  Consume(ring, 16);
  EXPECT_EQ(ring.dequeueSegment, 0u);
  EXPECT_EQ(ring.dequeueTrb, 0u);
  EXPECT_EQ(ring.consumerCycleState, 0);
  EXPECT_EQ(ring.wrapCount, 1u);
  IssueNoOps(*commands, 1);
  const CXHCIEventTrb event = ring.DequeueEvent();
  ASSERT_FALSE(event.IsEmpty());
  EXPECT_EQ(event.Type(), kTrbCommandCompletionEvent);
  EXPECT_EQ(event.Cycle(), 0u);
  EXPECT_EQ(event.CompletionCode(), 1u);
  EXPECT_EQ(event.physicalAddress, ring.Segment(0).GetTrbAddress(0));
  EXPECT_EQ(ring.lastDequeued.cycleState, 0);
  EXPECT_EQ(ring.dequeueTrb, 1u);
}

TEST_F(EventRingTest, ErdpNamesTheNextTrbWithBusyAndSegmentIndex) {
  CXHCIEventRing& ring = Bring({8, 8, 8});
  Consume(ring, 12);
  ASSERT_FALSE(ErdpWrites().empty());
  // Twelve events fill segment 0 and four TRBs of segment 1, so the next TRB is 4, at 4 * 16 =
  // 0x40. The 8 is the Event Handler Busy bit, cleared by writing 1, and the last 1 is the segment
  // index.
  EXPECT_EQ(ErdpWrites().back(), (RegisterWrite{kRuntimeSpace, kErdp, ring.Segment(1).buffer.physicalAddress + 0x40 + 8 + 1, true}));
  Consume(ring, 8);
  ASSERT_EQ(ring.dequeueSegment, 2u);
  ASSERT_EQ(ring.dequeueTrb, 4u);
  IssueNoOps(*commands, 3);
  iface->writes.clear();
  EXPECT_EQ(ring.DequeueEvents(8).size(), 3u);
  // Three events taken in one call give a single ERDP write. It names TRB 7 (0x70) of segment 2,
  // the one after the last event consumed, while lastDequeued stays at TRB 6.
  const std::vector<RegisterWrite> expected = {
      {kRuntimeSpace, kErdp, ring.Segment(2).buffer.physicalAddress + 0x70 + 8 + 2, true}};
  EXPECT_EQ(ErdpWrites(), expected);
  EXPECT_EQ(ring.lastDequeued.segmentIndex, 2u);
  EXPECT_EQ(ring.lastDequeued.trbIndex, 6u);
}

struct AddCase {
  std::vector<uint32_t> sizes;
  bool accepted;
};

class AddSegmentsTest : public EventRingTest, public testing::WithParamInterface<AddCase> {};

// ERST Max 1: a table of two entries.
TEST_P(AddSegmentsTest, AcceptsOnlyWhatTheTableHolds) {
  if (RanInOwnProcess()) return;  // ERST Max is read once per process
  Start("\"erstMax\": 1");
  CXHCIEventRing* ring = InterrupterSetEventRing(GetInterrupter(*state, 0), {16});
  iface->writes.clear();
  // A refusal must leave everything as it was: the segment count stays 1 and no register is
  // written.
  EXPECT_EQ(Thrown([&] { ring->AddSegments(GetParam().sizes); }), GetParam().accepted ? 0u : 0x80000000u);
  EXPECT_EQ(ring->SegmentCount(), GetParam().accepted ? 1u + GetParam().sizes.size() : 1u);
  if (GetParam().accepted) {
    const std::vector<RegisterWrite> erstsz = {{kRuntimeSpace, kErstsz, ring->SegmentCount(), false}};
    EXPECT_EQ(WritesIn(kRuntimeSpace), erstsz) << "ERSTBA is not written again";
    EXPECT_TRUE(ring->Segment(1).fresh);
  } else {
    EXPECT_TRUE(WritesIn(kRuntimeSpace).empty());
  }
}

// ERST Max is a power of two exponent, so 1 allows two entries and the ring already uses one. One
// more segment fits, two would need three entries, and a size of 0 is refused although its entry
// would fit.
INSTANTIATE_TEST_SUITE_P(ErstMax1, AddSegmentsTest,
                         testing::Values(AddCase{{16}, true}, AddCase{{16, 16}, false}, AddCase{{0}, false}));

TEST_F(EventRingTest, AnAddedSegmentIsUsedOnceTheControllerReachesIt) {
  CXHCIEventRing& ring = Bring({8});
  Consume(ring, 4);
  // The controller is still at TRB 4 of segment 0, so it meets the larger table before its wrap.
  // The next 12 events are 4 that finish segment 0 and 8 that fill segment 1, which makes one
  // wrap, not two.
  ring.AddSegments({8});
  Consume(ring, 12);
  EXPECT_EQ(ring.dequeueSegment, 0u) << "went through the new segment and back";
  EXPECT_EQ(ring.dequeueTrb, 0u);
  EXPECT_EQ(ring.wrapCount, 1u);
  EXPECT_FALSE(ring.Segment(1).fresh);
}

// A segment added after the controller had already gone back to segment 0:
// the dequeue position reaches it empty, finds the controller's next event at
// the wrap, and goes back without dropping the new segment.
TEST_F(EventRingTest, ASegmentAddedBehindTheControllerIsPassedByAtTheWrap) {
  CXHCIEventRing& ring = Bring({8});
  Consume(ring, 4);
  IssueNoOps(*commands, 4);  // the controller fills TRBs 4 to 7 and wraps
  ring.AddSegments({8});
  EXPECT_EQ(ring.DequeueEvents(4).size(), 4u);
  // The ring now has a second segment, so its position steps there after TRB 7, while the
  // controller will write its next event to TRB 0 of segment 0.
  ASSERT_EQ(ring.dequeueSegment, 1u);
  EXPECT_TRUE(ring.PeekNextEvent().IsEmpty());
  const CXHCIEventTrb nothing = ring.PeekEvent();
  EXPECT_EQ(nothing.physicalAddress, 0u) << "the empty event is all zero";
  EXPECT_EQ(nothing.words[3], 0u);
  IssueNoOps(*commands, 1);
  const CXHCIEventTrb next = ring.PeekNextEvent();
  ASSERT_FALSE(next.IsEmpty());
  EXPECT_EQ(next.physicalAddress, ring.Segment(0).GetTrbAddress(0));
  EXPECT_EQ(ring.dequeueSegment, 1u) << "a look, nothing consumed";
  const CXHCIEventTrb taken = ring.DequeueEvent();
  EXPECT_EQ(taken.physicalAddress, next.physicalAddress);
  // The new segment was not marked for removal, so going back past it keeps it. The step still
  // counts as a wrap and flips the expected Cycle bit.
  EXPECT_EQ(ring.SegmentCount(), 2u);
  EXPECT_EQ(ring.wrapCount, 1u);
  EXPECT_EQ(ring.consumerCycleState, 0);
  EXPECT_EQ(ring.dequeueTrb, 1u);
}

TEST_F(EventRingTest, ACutOffSegmentIsDroppedWhenTheControllerWrapsBeforeIt) {
  CXHCIEventRing& ring = Bring({8, 8});
  Consume(ring, 4);
  ring.Segment(1).pendingRemoval = true;
  // Written past the ring object, so the controller sees one segment while the ring still holds
  // two. The mark set above is what allows the ring to drop the second one later.
  CXHCITestSuite::WriteRegister32(kRuntimeSpace, kErstsz, 1);
  IssueNoOps(*commands, 5);  // four fill segment 0, the fifth wraps to its TRB 0
  EXPECT_EQ(ring.DequeueEvents(4).size(), 4u);
  EXPECT_EQ(ring.dequeueSegment, 1u);
  const CXHCIEventTrb wrapped = ring.DequeueEvent();
  ASSERT_FALSE(wrapped.IsEmpty());
  EXPECT_EQ(wrapped.physicalAddress, ring.Segment(0).GetTrbAddress(0));
  EXPECT_EQ(wrapped.Cycle(), 0u);
  EXPECT_EQ(ring.SegmentCount(), 1u);
  EXPECT_EQ(ring.wrapCount, 1u);
  EXPECT_EQ(ring.consumerCycleState, 0);
  EXPECT_EQ(ring.dequeueTrb, 1u);
}

// Every segment dropped must have been marked: a later segment that was not
// is a fault of the test that cut the ring.
TEST_F(EventRingTest, EverySegmentDroppedMustBeMarked) {
  CXHCIEventRing* ring = InterrupterSetEventRing(GetInterrupter(*state, 0), {8, 8, 8});
  // As the controller leaves it after wrapping early: an event at TRB 0 of
  // segment 0 with the inverted Cycle bit, nothing at segment 1.
  const uint32_t words[4] = {0, 0, 1u << 24, 33u << 10};
  uint8_t bytes[16] = {};
  for (int w = 0; w < 4; ++w)
    for (int b = 0; b < 4; ++b) bytes[4 * w + b] = static_cast<uint8_t>(words[w] >> (8 * b));
  CXHCITestSuite::WriteBuffer(ring->Segment(0).buffer, 0, 16, bytes);
  ring->dequeueSegment = 1;
  ring->Segment(1).pendingRemoval = true;
  EXPECT_EQ(Thrown([&] { ring->DequeueEvent(); }), 0x80000000u);
  // The marks are checked before anything is removed, so segment 1 stays as well, although it was
  // marked. The event is not consumed either, and the same call succeeds once segment 2 is marked.
  EXPECT_EQ(ring->SegmentCount(), 3u) << "segment 2 was not marked and stays";
  ring->Segment(2).pendingRemoval = true;
  EXPECT_FALSE(ring->DequeueEvent().IsEmpty());
  EXPECT_EQ(ring->SegmentCount(), 1u);
  EXPECT_EQ(ring->wrapCount, 1u);
}

TEST_F(EventRingTest, AWaitWithTimeOutZeroLooksTwiceAroundOneZeroWait) {
  CXHCIEventRing& ring = Bring({16});
  const uint64_t before = kx::platform::MonotonicMs();
  EXPECT_TRUE(ring.WaitForEvent(0).IsEmpty());
  // The comparison is exact, so even a wait of one millisecond would fail it.
  EXPECT_EQ(kx::platform::MonotonicMs(), before) << "no time passes";
  EXPECT_TRUE(ErdpWrites().empty());
}

TEST_F(EventRingTest, AWaitGivesTheEventThatArrives) {
  CXHCIEventRing& ring = Bring({16});
  uint64_t address = 0;
  const uint64_t placed = commands->Enqueue(CXHCICommandTrb(kTrbNoOpCommand), address);
  // Doorbell 0 with target 0 tells the controller to look at the command ring; the command was
  // enqueued by hand to learn its address, which the event must name in words 0 and 1.
  CXHCITestSuite::WriteRegister32(kDoorbellSpace, 0, 0);
  const CXHCIEventTrb event = ring.WaitForEvent(100);
  ASSERT_FALSE(event.IsEmpty());
  EXPECT_EQ(event.words[0] | (uint64_t{event.words[1]} << 32), placed);
  EXPECT_EQ(ErdpWrites().size(), 1u);
  log->lines.clear();
  ring.Dump(0x04000000u);
  // One heading and a line for each of the 16 TRBs, the unused ones included.
  ASSERT_EQ(log->lines.size(), 17u);
  EXPECT_EQ(log->lines[0].text, "Event Ring Segment\n");
  EXPECT_NE(log->lines[1].text.find("Intr=0 Type=33 CCode=1 C=1 Slot=0 [CmdCompEvent]"), std::string::npos)
      << log->lines[1].text;
}

TEST_F(EventRingTest, AnUnboundRingFailsWhereItWouldReadAnEvent) {
  CXHCIEventRing ring({16, 16});
  EXPECT_TRUE(ring.PeekEvent().IsEmpty()) << "nothing there, by the Cycle bit";
  ring.dequeueSegment = 1;
  EXPECT_EQ(Thrown([&] { ring.PeekEvent(); }), 0x80000000u) << "a fresh segment needs the binding";
  EXPECT_EQ(Thrown([&] { ring.Dump(0x04000000u); }), 0x80000000u);
  iface->writes.clear();
  ring.AddSegments({8});
  EXPECT_EQ(ring.SegmentCount(), 3u);
  EXPECT_TRUE(iface->writes.empty()) << "an unbound ring has no ERSTSZ to write";
  EXPECT_EQ(Thrown([] { CXHCIEventRing bad({8, 0}); }), 0x80000000u);
  // An empty list fails with a standard exception, unlike a zero size, which gives the module's
  // own error code.
  EXPECT_THROW(CXHCIEventRing none({}), std::out_of_range);
}

// A segment of one TRB is a segment like any other: bound, peeked at the wrap.
TEST_F(EventRingTest, ASingleTrbSegmentIsBoundAndPeeked) {
  CXHCIEventRing* ring = InterrupterSetEventRing(GetInterrupter(*state, 0), {1, 4});
  EXPECT_EQ(ring->InterrupterNumber(), 0u);
  // A new ring expects Cycle 1, so a wrapped event would carry 0, which is also what a zeroed TRB
  // holds. The look must still report nothing.
  EXPECT_TRUE(ring->PeekWrappedEvent().IsEmpty());
}

TEST_F(EventRingTest, AnEventReadOutsideItsSegmentFails) {
  CXHCIEventRing* ring = InterrupterSetEventRing(GetInterrupter(*state, 0), {4});
  // TRB 3 is the last of four, at 3 * 16 = 48 bytes; index 4 is the first one outside. Interrupter
  // numbers are tested the same way at their limit, with 1023 accepted and 1024 refused.
  EXPECT_EQ(CXHCIEventTrb(ring->Segment(0), 3, 0).physicalAddress, ring->Segment(0).GetTrbAddress(0) + 48);
  EXPECT_EQ(Thrown([&] { CXHCIEventTrb(ring->Segment(0), 4, 0); }), 0x80000000u);
  EXPECT_EQ(Thrown([&] { GetInterrupter(*state, 1024); }), 0x80000000u);
  EXPECT_EQ(GetInterrupter(*state, 1023).number, 1023u);
}

}  // namespace
}  // namespace hostctltest
