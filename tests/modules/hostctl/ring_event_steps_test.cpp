// The steps of the event ring tests on the simulated controller: the size of
// the segment table the capability register allows, an event ring shrunk by
// a segment while bound, and the data buffers of transfers nobody awaits.
#include "rig_fixture.h"

#include <hostctl/event_ring.h>
#include <hostctl/host_state.h>
#include <hostctl/ring_event_tests.h>

namespace hostctltest {
namespace {

using hostctl::ShrinkEventRing;

constexpr uint32_t kErstsz = 0x28;

class RingEventStepsTest : public RigFixture {};

// ---- the segment table's size ----

struct TableCase {
  uint32_t erstMax;
  uint32_t entries;
};

class SegmentTableSizeTest : public RingEventStepsTest, public testing::WithParamInterface<TableCase> {};

// ERST Max is an exponent: the table holds 2^ERST Max entries (TD 2.06 skips
// below two, TD 2.01 below the two segments of its second event ring).
TEST_P(SegmentTableSizeTest, IsTwoToThePowerOfErstMax) {
  if (RanInOwnProcess()) return;  // read once per process
  Start("\"erstMax\": " + std::to_string(GetParam().erstMax));
  EXPECT_EQ(GetMaxEventRingSegmentTableSize(), GetParam().entries);
}

INSTANTIATE_TEST_SUITE_P(Cases, SegmentTableSizeTest,
                         testing::Values(TableCase{0, 1}, TableCase{1, 2}, TableCase{3, 8}, TableCase{15, 32768}));

// ---- the shrink ----

// From the last segment down, each shrink marks the next one still in use
// and writes the bound interrupter's ERSTSZ with the segments that stay;
// segment 0 is never given up.
TEST_F(RingEventStepsTest, EachShrinkMarksTheLastSegmentStillInUse) {
  CXHCIEventRing* ring = InterrupterSetEventRing(GetInterrupter(*state, 2), {16, 16, 16});
  const uint32_t erstsz = kErstsz + 32 * 2;
  iface->writes.clear();
  EXPECT_EQ(ShrinkEventRing(*ring), 2u);
  EXPECT_TRUE(ring->Segment(2).pendingRemoval);
  EXPECT_FALSE(ring->Segment(1).pendingRemoval);
  EXPECT_EQ(WritesIn(kRuntimeSpace), (std::vector<RegisterWrite>{{kRuntimeSpace, erstsz, 2, false}}));
  iface->writes.clear();
  EXPECT_EQ(ShrinkEventRing(*ring), 1u);
  EXPECT_TRUE(ring->Segment(1).pendingRemoval);
  EXPECT_EQ(WritesIn(kRuntimeSpace), (std::vector<RegisterWrite>{{kRuntimeSpace, erstsz, 1, false}}));
  iface->writes.clear();
  EXPECT_EQ(Thrown([&] { ShrinkEventRing(*ring); }), 0x80000000u);
  EXPECT_FALSE(ring->Segment(0).pendingRemoval);
  EXPECT_TRUE(WritesIn(kRuntimeSpace).empty());
  EXPECT_EQ(ring->SegmentCount(), 3u) << "the controller drops them, not the shrink";
}

TEST_F(RingEventStepsTest, AnUnboundRingIsMarkedWithoutARegisterWrite) {
  CXHCIEventRing ring({8, 8});
  iface->writes.clear();
  EXPECT_EQ(ShrinkEventRing(ring), 1u);
  EXPECT_TRUE(ring.Segment(1).pendingRemoval);
  EXPECT_TRUE(WritesIn(kRuntimeSpace).empty());
  CXHCIEventRing single({8});
  EXPECT_EQ(Thrown([&] { ShrinkEventRing(single); }), 0x80000000u);
}

// ---- the data buffers of transfers nobody awaits ----

// They stay as long as the structures do, and go with them.
TEST_F(RingEventStepsTest, TransferBuffersGoWithTheStructures) {
  DRIVER_BUFFER& buffer = state->transferBuffers.emplace_back();
  CXHCITestSuite::AllocateBuffer(buffer, 4, 1);
  ASSERT_NE(buffer.handle, nullptr);
  HostResetState(*state);
  EXPECT_TRUE(state->transferBuffers.empty());
  CXHCITestSuite::AllocateBuffer(state->transferBuffers.emplace_back(), 4, 1);
  HostTeardown(*state);
  EXPECT_TRUE(state->transferBuffers.empty());
}

}  // namespace
}  // namespace hostctltest
