// The Link TRB writer of the command-ring Link TRB test on rings in the
// simulated controller's driver memory: the Link TRB it writes at a cursor
// (target segment, IOC, CH, Interrupter Target, TC 0, the cursor's cycle),
// the cursor it advances, and the cursors it refuses.
#include "rig_fixture.h"

#include <hostctl/ring.h>
#include <hostctl/ring_tests.h>

namespace hostctltest {
namespace {

class LinkWriterTest : public RigFixture {};

uint64_t LinkTargetOf(const CXHCITrb& link) { return link.words[0] | (uint64_t{link.words[1]} << 32); }

// Three one-TRB segments, as the command-ring test builds them: each Link
// TRB leads to the next segment, the last one back to the first.
TEST_F(LinkWriterTest, EachSegmentLinksToTheNextAndTheCursorWraps) {
  CXHCICommandRing ring({1, 1, 1}, 64);
  RingCursor cursor = *ring.cursor;
  struct Written {
    uint32_t target, ioc, chain;
  };
  const Written rows[] = {{0, 1, 1}, {1023, 0, 1}, {5, 1, 0}, {2, 0, 0}};
  for (uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const uint32_t segment = i % 3;
    const uint8_t cycle = i < 3 ? 1 : 0;
    EXPECT_EQ(hostctl::WriteLinkTrbAtCursor(cursor, rows[i].target, rows[i].ioc, rows[i].chain), 1u);
    const CXHCITrb link = TrbAt(ring, segment, 0);
    EXPECT_EQ(link.Type(), kTrbLink);
    EXPECT_EQ(LinkTargetOf(link), ring.Segment((segment + 1) % 3).GetTrbAddress(0));
    EXPECT_EQ(link.words[2], rows[i].target << 22);
    EXPECT_EQ((link.words[3] >> 5) & 1u, rows[i].ioc);
    EXPECT_EQ((link.words[3] >> 4) & 1u, rows[i].chain);
    EXPECT_EQ(link.words[3] & 2u, 0u) << "TC";
    EXPECT_EQ(link.Cycle(), cycle);
    EXPECT_EQ(cursor.segmentIndex, (segment + 1) % 3);
    EXPECT_EQ(cursor.trbIndex, 0u);
  }
  EXPECT_EQ(ring.cursor->segmentIndex, 0u) << "the ring's own cursor stays";
  EXPECT_EQ(ring.cursor->cycleState, 1u);
}

TEST_F(LinkWriterTest, ACursorOutsideItsRingFails) {
  CXHCICommandRing ring({2, 1}, 64);
  RingCursor none;
  EXPECT_EQ(Thrown([&] { hostctl::WriteLinkTrbAtCursor(none, 0, 1, 0); }), 0x80000000u);
  RingCursor pastSegments = *ring.cursor;
  pastSegments.segmentIndex = 2;
  EXPECT_EQ(Thrown([&] { hostctl::WriteLinkTrbAtCursor(pastSegments, 0, 1, 0); }), 0x80000000u);
  RingCursor pastTrbs = *ring.cursor;
  pastTrbs.segmentIndex = 1;
  pastTrbs.trbIndex = 1;
  EXPECT_EQ(Thrown([&] { hostctl::WriteLinkTrbAtCursor(pastTrbs, 0, 1, 0); }), 0x80000000u);
  EXPECT_EQ(TrbAt(ring, 0, 0).Type(), 0u) << "nothing written";
  EXPECT_EQ(TrbAt(ring, 1, 0).Type(), 0u);
  // The last TRB of a longer segment links on too.
  RingCursor last = *ring.cursor;
  last.trbIndex = 1;
  hostctl::WriteLinkTrbAtCursor(last, 0, 0, 0);
  EXPECT_EQ(LinkTargetOf(TrbAt(ring, 0, 1)), ring.Segment(1).GetTrbAddress(0));
  EXPECT_EQ(last.segmentIndex, 1u);
}

}  // namespace
}  // namespace hostctltest
