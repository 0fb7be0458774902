// The isochronous loop-back tests without the rig: the high-bandwidth split,
// the slot plan and transfer sizes as tables, the Ring Underrun and Ring
// Overrun checks against a stand-in driver record, the closing grade, and
// the configuration of the loop-back pair on stand-in endpoints.
#include "suite_fixture.h"

#include <hostctl/isoch_loopback.h>
#include <hostctl/logging.h>

#include <rigservices/test_device_endpoint.h>

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

using hostctltest::SuiteFixture;

// Return codes are signed here while failures are written as unsigned hex literals with the top
// bit set, so codes go through this cast before such a comparison. Codes that are zero or positive
// are compared directly.
constexpr uint32_t U(RETURN_CODE code) { return static_cast<uint32_t>(code); }

// ---- the high-bandwidth split ----

struct SplitCase {
  uint32_t packetSize;
  // The size asked for, rounded up to a multiple of the number of transactions, so that every
  // transaction carries the same amount. 1025 needs two transactions and becomes 1026 = 2 x 513;
  // 2050 needs three and becomes 2052 = 3 x 684.
  uint32_t rounded;
  uint32_t maxPacketSize;
  // Counts the transactions beyond the first, so 0 means one transaction and maxPacketSize x
  // (highBandwidth + 1) gives the rounded size.
  uint8_t highBandwidth;
};
class HighBandwidthSplitTest : public testing::TestWithParam<SplitCase> {};
TEST_P(HighBandwidthSplitTest, SpreadsThePacketOverTransactions) {
  const SplitCase c = GetParam();
  const HIGH_BANDWIDTH_SPLIT split = SplitHighBandwidthPacket(c.packetSize);
  EXPECT_EQ(split.packetSize, c.rounded);
  EXPECT_EQ(split.maxPacketSize, c.maxPacketSize);
  EXPECT_EQ(split.highBandwidth, c.highBandwidth);
}
// The cases sit on both sides of each step: 1024 is the last size for one transaction and 2048 the
// last for two. 2049 is already 3 x 683, so it shows a third transaction without any rounding.
INSTANTIATE_TEST_SUITE_P(
    Sizes, HighBandwidthSplitTest,
    testing::Values(SplitCase{1, 1, 1, 0}, SplitCase{1024, 1024, 1024, 0}, SplitCase{1025, 1026, 513, 1},
                    SplitCase{1027, 1028, 514, 1}, SplitCase{2000, 2000, 1000, 1}, SplitCase{2048, 2048, 1024, 1},
                    SplitCase{2049, 2049, 683, 2}, SplitCase{2050, 2052, 684, 2}, SplitCase{3071, 3072, 1024, 2},
                    SplitCase{3072, 3072, 1024, 2}));

// ---- the slot plan and the sizes of a pass ----

TEST(IsochSlotPlanTest, BurstAndMultGiveTheirSlots) {
  // A plan is a list of slots. A running slot yields every size from base + 1 up to 2 x base +
  // packet size; with a base of 0 and a packet of 5 that leaves 1 to 5.
  const std::vector<ISOCH_SLOT> b0m0 = IsochSlotPlan(0, 0);
  ASSERT_EQ(b0m0.size(), 1u);
  EXPECT_TRUE(b0m0[0].running);
  EXPECT_EQ(IsochSlotSizes(b0m0[0], IsochSlotBase(0, 0), 5, true), (std::vector<uint32_t>{1, 2, 3, 4, 5}));

  const std::vector<ISOCH_SLOT> b2m0 = IsochSlotPlan(2, 0);
  // Burst 2 with mult 0 gives two slots of fixed sizes and then a running one, so the position in
  // the plan matters to the checks below.
  ASSERT_EQ(b2m0.size(), 3u);
  EXPECT_FALSE(b2m0[0].running);
  EXPECT_FALSE(b2m0[1].running);
  EXPECT_TRUE(b2m0[2].running);
  // The base is burst x (mult + 1) x 1024: 2 x 1 x 1024 = 2048 here, and 2 x 2 x 1024 = 4096 for
  // mult 1 further down.
  EXPECT_EQ(IsochSlotBase(2, 0), 2048u);
  // This call returns the fixed offsets on top of the base, 2048 + 87 = 2135 and so on, while the
  // next one returns the bare offsets. The order is part of the contract: the smallest offset, 1,
  // comes last.
  EXPECT_EQ(IsochSlotSizes(b2m0[0], 2048, 3, true), (std::vector<uint32_t>{2135, 2169, 2348, 2503, 2828, 2049}));
  EXPECT_EQ(IsochSlotSizes(b2m0[1], 2048, 3, false), (std::vector<uint32_t>{87, 121, 300, 455, 780, 1}));
  const std::vector<uint32_t> running = IsochSlotSizes(b2m0[2], 2048, 3, false);
  // The run goes from 2049 to 2 x 2048 + 3 = 4099, which makes 2048 + 3 sizes. Checking the count
  // and both ends avoids spelling out the whole list.
  ASSERT_EQ(running.size(), 2048u + 3);
  EXPECT_EQ(running.front(), 2049u);
  EXPECT_EQ(running.back(), 4096u + 3);

  const std::vector<ISOCH_SLOT> b2m1 = IsochSlotPlan(2, 1);
  // With mult 1 the same burst has no fixed slots left, only the running one.
  ASSERT_EQ(b2m1.size(), 1u);
  EXPECT_TRUE(b2m1[0].running);
  EXPECT_EQ(IsochSlotBase(2, 1), 4096u);
  const std::vector<uint32_t> wide = IsochSlotSizes(b2m1[0], 4096, 7, true);
  EXPECT_EQ(wide.front(), 4097u);
  EXPECT_EQ(wide.back(), 8192u + 7);
  EXPECT_EQ(IsochSlotPlan(15, 2).size(), 1u);
}

// The buffer is 2 x base + 1024 bytes but never less than 0xC000 = 49152. Burst 11 with mult 1
// needs 46080 and stays at the minimum; burst 12 needs 50176 and is the first at that mult to
// exceed it.
TEST(IsochSlotPlanTest, InBuffersHoldTheLargestSlotSize) {
  EXPECT_EQ(IsochInBufferSize(0, 0), 0xC000u);
  EXPECT_EQ(IsochInBufferSize(11, 1), 0xC000u);  // 2 x 22528 + 1024 still fits
  EXPECT_EQ(IsochInBufferSize(12, 1), 2u * 24576 + 1024);
  // The largest case: the base is 15 x 3 x 1024 = 46080, and 2 x 46080 + 1024 = 93184.
  EXPECT_EQ(IsochInBufferSize(15, 2), 93184u);
  // Every size of the plan fits the buffers.
  for (uint8_t mult = 0; mult <= 2; ++mult) {
    for (uint8_t burst = 0; burst <= 15; burst += 5) {
      const uint32_t base = IsochSlotBase(burst, mult);
      for (const ISOCH_SLOT& slot : IsochSlotPlan(burst, mult)) {
        // With a packet of 1024 a running slot ends at 2 x base + 1024, exactly the formula of the
        // buffer size, so changing one of the two without the other shows up here.
        EXPECT_LE(IsochSlotSizes(slot, base, 1024, false).back(), IsochInBufferSize(burst, mult));
      }
    }
  }
}

TEST(IsochPassSizesTest, ComplianceInRunSkipsButKeepsThePacketSize) {
  // With one transaction the list starts at 0 and jumps to 7, then goes up by one to the packet
  // size.
  EXPECT_EQ(IsochInHsTransferSizes(10, 10, 0), (std::vector<uint32_t>{0, 7, 8, 9, 10}));
  // The jump to 7 would pass a packet of 5, yet the packet size itself must still be tried. For a
  // packet of 0 the two ends coincide and 0 appears just once.
  EXPECT_EQ(IsochInHsTransferSizes(5, 5, 0), (std::vector<uint32_t>{0, 5}));
  EXPECT_EQ(IsochInHsTransferSizes(0, 0, 0), (std::vector<uint32_t>{0}));
  const std::vector<uint32_t> two = IsochInHsTransferSizes(1026, 513, 1);
  // With more transactions the list starts 3 bytes above what the earlier transactions hold: 1 x
  // 513 + 3 = 516 here, and 2 x 1024 + 3 = 2051 below. It thus never falls back to sizes that
  // fewer transactions could carry.
  EXPECT_EQ(two.front(), 516u);
  EXPECT_EQ(two.back(), 1026u);
  EXPECT_EQ(two.size(), 1026u - 516 + 1);
  const std::vector<uint32_t> three = IsochInHsTransferSizes(3072, 1024, 2);
  EXPECT_EQ(three.front(), 2051u);
  EXPECT_EQ(three.back(), 3072u);
}

// The second argument is the pass: the first sends half the packet rounded up, (1023 + 1) / 2 =
// 512, the second the full packet. Rounding up keeps a one-byte packet from becoming an empty
// transfer in the first pass.
TEST(IsochPassSizesTest, FullSpeedRunHalvesThenFills) {
  EXPECT_EQ(IsochFsTransferSize(1, 1), 1u);
  EXPECT_EQ(IsochFsTransferSize(1, 2), 1u);
  EXPECT_EQ(IsochFsTransferSize(1023, 1), 512u);
  EXPECT_EQ(IsochFsTransferSize(1023, 2), 1023u);
}

// ---- the windows ----

struct WindowCase {
  uint32_t period;
  uint32_t transferIndex;
  int32_t speed;
  // The greatest distance in microframes from transfer to event that still counts as in time.
  uint32_t window;
};
class IsochWindowTest : public testing::TestWithParam<WindowCase> {};
TEST_P(IsochWindowTest, FollowsPeriodMicroframeAndSpeed) {
  const WindowCase c = GetParam();
  EXPECT_EQ(IsochEventWindow(c.period, c.transferIndex, c.speed), c.window);
}
// Each window is 2 x period - (transferIndex mod period) plus an allowance of 1 at speeds 2 and 3
// and of 8 at speeds 0 and 1. For period 8, index 13 and speed 1 that is 16 - 5 + 8 = 19; for
// period 4, index 102 and speed 2 it is 8 - 2 + 1 = 7.
INSTANTIATE_TEST_SUITE_P(WorkedValues, IsochWindowTest,
                         testing::Values(WindowCase{2, 100, 2, 5}, WindowCase{4, 100, 2, 9},
                                         WindowCase{8, 13, 1, 19}, WindowCase{2, 101, 3, 4},
                                         WindowCase{1, 7, 0, 10}, WindowCase{4, 102, 2, 7}));

TEST(IsochWindowRulesTest, PeriodsDistancesAndTheWrap) {
  EXPECT_EQ(IsochServicePeriod(0), 1u);
  EXPECT_EQ(IsochServicePeriod(1), 2u);
  EXPECT_EQ(IsochServicePeriod(3), 8u);
  // The period is 2 to the power of the exponent, and the exponent is capped at 15, so an absurd
  // value cannot shift past the width of the type.
  EXPECT_EQ(IsochServicePeriod(200), 1u << 15);
  EXPECT_EQ(MicroframeDistance(100, 105), 5u);
  EXPECT_EQ(MicroframeDistance(100, 100), 0u);
  // An event index below the transfer index is taken as a wrap, and 0x3FFF is added: 2 - 0x3FFD +
  // 0x3FFF = 4. An event one step behind its transfer therefore comes out as almost a full cycle,
  // not as a negative distance.
  EXPECT_EQ(MicroframeDistance(0x3FFD, 2), 4u);
  EXPECT_EQ(MicroframeDistance(1, 0), 0x3FFEu);
}

struct MissingCase {
  uint32_t count;
  uint32_t eventIndex;
  uint32_t transferIndex;
  // True only when an event was counted, its index is 0 and the transfer lies below 0x3FFE. From
  // 0x3FFE on, an index of 0 can be the real position after the wrap, so it must not be replaced
  // by a later reading.
  bool missing;
};
class EventMicroframeTest : public testing::TestWithParam<MissingCase> {};
TEST_P(EventMicroframeTest, OnlyAnUnrecordedEventBeforeTheWrapIsRead) {
  const MissingCase c = GetParam();
  EXPECT_EQ(EventMicroframeMissing(c.count, c.eventIndex, c.transferIndex), c.missing);
}
INSTANTIATE_TEST_SUITE_P(Records, EventMicroframeTest,
                         testing::Values(MissingCase{1, 0, 100, true}, MissingCase{1, 0, 0x3FFD, true},
                                         MissingCase{1, 0, 0x3FFE, false}, MissingCase{1, 0, 0x3FFF, false},
                                         MissingCase{0, 0, 100, false}, MissingCase{1, 3, 100, false}));

// ---- the checks against a stand-in driver record ----

struct Record {
  // A default record is a successful read with nothing counted, which the tests use for "no event
  // yet".
  RETURN_CODE status = 0;
  uint32_t count = 0;
  uint32_t transferIndex = 0;
  uint32_t eventIndex = 0;
};

// Runs the two event checks on callbacks instead of a driver. A test queues the records the driver
// would return, calls Underrun() or Overrun(), and then looks at the returned code, the counters
// and the log.
class IsochEventCheckTest : public SuiteFixture {
 protected:
  // The callbacks capture this and hold no state of their own, so building new services for each
  // call loses nothing: queue, pings and counters live in the fixture and carry on from one call
  // to the next.
  ISOCH_EVENT_SERVICES Services() {
    ISOCH_EVENT_SERVICES services;
    services.suite = suite.get();
    services.ping = [this](uint32_t count) { pings.push_back(count); };
    services.readCounters = [this](uint32_t& count, uint32_t& transferIndex, uint32_t& eventIndex) {
      ++reads;
      // Records are handed out in order, and once the queue is empty the last one is repeated, so
      // a check that reads more often than planned still gets a defined answer and is caught by
      // the count in reads.
      const Record r = records.empty() ? last : records.front();
      if (!records.empty()) records.pop_front();
      last = r;
      count = r.count;
      transferIndex = r.transferIndex;
      eventIndex = r.eventIndex;
      return r.status;
    };
    services.readMfindex = [this](uint32_t& value) {
      ++mfindexReads;
      value = mfindex;
      return mfindexStatus;
    };
    return services;
  }
  // Exponent 1 means a period of 2, so with the default speed a transfer at microframe 100 has a
  // window of 2 x 2 - 0 + 1 = 5. The tests below rely on these defaults.
  RETURN_CODE Underrun(uint8_t exponent = 1, int32_t speed = 2) {
    return CheckUnderrunWith(Services(), exponent, missing, late, speed);
  }
  RETURN_CODE Overrun(uint8_t exponent = 1, int32_t speed = 2) {
    return CheckOverrunWith(Services(), exponent, missing, late, speed);
  }

  std::deque<Record> records;
  Record last;
  std::vector<uint32_t> pings;
  int reads = 0;
  int mfindexReads = 0;
  uint32_t mfindex = 0;
  RETURN_CODE mfindexStatus = 0;
  // Both totals add up over all calls within a test, so an expected value includes what earlier
  // calls there have counted.
  uint32_t missing = 0;
  uint32_t late = 0;
};

TEST_F(IsochEventCheckTest, UnderrunAtTheWindowIsInTimeOneLaterIsLate) {
  // The distance 105 - 100 = 5 equals the window and is still in time; the comparison is "greater
  // than", so 106 is the first late event.
  records = {Record{0, 1, 100, 105}};
  EXPECT_EQ(Underrun(), 0);
  EXPECT_EQ(late, 0u);
  // The underrun check asks for as many pings as the period has microframes, 2 for exponent 1,
  // before it reads the record.
  EXPECT_EQ(pings, (std::vector<uint32_t>{2}));
  records = {Record{0, 1, 100, 106}};
  EXPECT_EQ(Underrun(), 0);  // late is counted, never failed here
  EXPECT_EQ(late, 1u);
  EXPECT_EQ(missing, 0u);
  EXPECT_NE(log->All().find("MFIndex of Underrun was too late.  Expected within 5 microframes"), std::string::npos);
  EXPECT_NE(log->All().find("MFIndex of transfer = 100  MFIndex of underrun = 106"), std::string::npos);
  // The log shows the interval as exponent + 1, not the period: exponent 1 prints as 2, and
  // exponent 3 in a later test as 4.
  EXPECT_NE(log->All().find("bInterval = 2"), std::string::npos);
}

TEST_F(IsochEventCheckTest, UnderrunOverTheWrapIsJudgedOnItsDistance) {
  records = {Record{0, 1, 0x3FFD, 2}};  // distance 4, window 2 x 2 - 1 + 1 = 4
  EXPECT_EQ(Underrun(), 0);
  EXPECT_EQ(late, 0u);
  // One microframe more gives 3 - 0x3FFD + 0x3FFF = 5, past the window of 4.
  records = {Record{0, 1, 0x3FFD, 3}};
  EXPECT_EQ(Underrun(), 0);
  EXPECT_EQ(late, 1u);
}

TEST_F(IsochEventCheckTest, UnderrunOnlyAfterTheSecondPingsIsAccepted) {
  // The first read counts no event, so a second round of pings and a second read follow. That read
  // carries a failure code together with a count of 1, and the count alone decides.
  records = {Record{0, 0, 100, 0}, Record{static_cast<RETURN_CODE>(0x80000000u), 1, 100, 104}};
  EXPECT_EQ(Underrun(), 0);  // the second read's own status is not kept
  EXPECT_EQ(pings, (std::vector<uint32_t>{2, 2}));
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(late, 0u);
}

TEST_F(IsochEventCheckTest, NoUnderrunFailsWithItsAssertion) {
  // Two reads without an event are the limit for an underrun. After them the check adds to missing
  // and fails, with nothing to judge for lateness.
  records = {Record{0, 0, 100, 0}, Record{0, 0, 100, 0}};
  EXPECT_EQ(U(Underrun(3, 1)), 0x80000000u);
  EXPECT_EQ(missing, 1u);
  EXPECT_EQ(pings, (std::vector<uint32_t>{8, 8}));
  EXPECT_NE(log->All().find("No Underrun generated. "), std::string::npos);
  EXPECT_NE(log->All().find("bInterval = 4"), std::string::npos);
  EXPECT_NE(log->All().find("Ring Underrun Event"), std::string::npos);
}

TEST_F(IsochEventCheckTest, UnreadableRecordReturnsTheDriversCode) {
  // A failing first read ends the check with that very code. Although the record holds a count, it
  // is not used, so neither total moves.
  records = {Record{static_cast<RETURN_CODE>(0x80000005u), 1, 100, 101}};
  EXPECT_EQ(U(Underrun()), 0x80000005u);
  EXPECT_NE(log->All().find("Unable to get Underrun status from driver"), std::string::npos);
  records = {Record{static_cast<RETURN_CODE>(0x80000006u), 1, 100, 101}};
  EXPECT_EQ(U(Overrun()), 0x80000006u);
  EXPECT_NE(log->All().find("Unable to get Overrun status from driver"), std::string::npos);
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(late, 0u);
}

TEST_F(IsochEventCheckTest, UnrecordedEventMicroframeTakesMfindex) {
  // An index of 0 after a transfer at 100 means the event's microframe was not recorded. The
  // current MFINDEX takes its place, and 110 - 100 = 10 exceeds the window of 5.
  records = {Record{0, 1, 100, 0}};
  mfindex = 110;  // beyond the window of 5
  mfindexStatus = 0x0000001;
  EXPECT_EQ(Underrun(), 1);  // the read's result becomes the status
  EXPECT_EQ(mfindexReads, 1);
  EXPECT_EQ(late, 1u);
  EXPECT_NE(log->All().find("MFIndex came back as 0 (possible internal error)"), std::string::npos);
  EXPECT_NE(log->All().find("Reading MFIndex = 110"), std::string::npos);

  // The distance from 0x3FFE to 0 is 1, well in time. The unchanged mfindexReads shows that no
  // replacement was fetched.
  records = {Record{0, 1, 0x3FFE, 0}};  // wrapped: 0 taken as it stands
  EXPECT_EQ(Underrun(), 0);
  EXPECT_EQ(mfindexReads, 1);
  EXPECT_EQ(late, 1u);

  // When the replacement cannot be read, its code is returned and the event is not judged: mfindex
  // still holds 110, which would be late, yet the total stays at 1.
  records = {Record{0, 1, 100, 0}};
  mfindexStatus = static_cast<RETURN_CODE>(0x80000007u);
  EXPECT_EQ(U(Underrun()), 0x80000007u);
  EXPECT_EQ(late, 1u);
}

TEST_F(IsochEventCheckTest, OverrunOnTheThirdReadIsAcceptedNoneIsMissing) {
  // The overrun check sends a single ping before each read and allows three reads, where the
  // underrun check allows two. For the same transfer at 100 its window is 9 instead of 5, so 109
  // is just in time and 110 is late.
  records = {Record{}, Record{}, Record{0, 1, 100, 109}};
  EXPECT_EQ(Overrun(), 0);
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(pings, (std::vector<uint32_t>{1, 1, 1}));
  EXPECT_EQ(late, 0u);
  records = {Record{0, 1, 100, 110}};
  EXPECT_EQ(Overrun(), 0);
  EXPECT_EQ(reads, 4);
  EXPECT_EQ(late, 1u);
  EXPECT_NE(log->All().find("MFIndex of Overrun was too late.  Expected within 9 microframes"), std::string::npos);

  // The event in the fourth record comes too late to be seen: the check gives up after three
  // reads, which brings the running total from 4 to 7.
  records = {Record{}, Record{}, Record{}, Record{0, 1, 100, 101}};
  EXPECT_EQ(U(Overrun()), 0x80000000u);
  EXPECT_EQ(reads, 7);
  EXPECT_EQ(missing, 1u);
  EXPECT_NE(log->All().find("No Overrun generated. "), std::string::npos);
  EXPECT_NE(log->All().find("Ring Overrun Event"), std::string::npos);
}

TEST_F(IsochEventCheckTest, TwoOverrunsWarnAndAreJudged) {
  // More than one overrun is only worth a warning. The event is then judged as usual, and a
  // distance of 20 against a window of 9 makes it late without failing the check.
  records = {Record{0, 2, 100, 120}};
  EXPECT_EQ(Overrun(), 0);
  EXPECT_NE(log->All().find("Warning - got 2 overruns, expected 1"), std::string::npos);
  EXPECT_EQ(late, 1u);
  EXPECT_EQ(missing, 0u);
}

// ---- the closing grade ----

struct GradeCase {
  uint32_t late;
  uint32_t transfers;
  uint32_t missing;
  uint32_t result;
};
// The share of late events is a whole percentage, rounded down, and 1 is already a failure. 2 of
// 200 gives 1 and fails; 1 of 101 gives 0 and passes.
class IsochGradeTest : public SuiteFixture, public testing::WithParamInterface<GradeCase> {};
TEST_P(IsochGradeTest, FailsFromOnePercentAndWithoutTransfers) {
  const GradeCase c = GetParam();
  EXPECT_EQ(U(GradeIsochEvents(suite.get(), c.late, c.transfers, c.missing, 251)), c.result);
  const bool graded = log->All().find("Too many underruns were generated") != std::string::npos;
  // A pass without transfers fails too, but on its own ground: there is no share to complain
  // about, so neither the grade nor the totals are written.
  EXPECT_EQ(graded, c.result != 0 && c.transfers != 0);
  // The grade names its assertion whenever it fails on the share of late events.
  EXPECT_EQ(log->All().find("Ring Underrun Event") != std::string::npos, graded);
  EXPECT_EQ(log->All().find("Total underrun") != std::string::npos, c.transfers != 0);
  // Missing notifications are reported but do not decide the grade: three missing out of 5000
  // transfers still pass.
  EXPECT_EQ(log->All().find("notifications missing") != std::string::npos, c.missing != 0 && c.transfers != 0);
}
INSTANTIATE_TEST_SUITE_P(Shares, IsochGradeTest,
                         testing::Values(GradeCase{1, 100, 0, 0x80000000u}, GradeCase{1, 101, 0, 0},
                                         GradeCase{0, 0, 0, 0x80000000u}, GradeCase{0, 5000, 3, 0},
                                         GradeCase{1, 200, 0, 0}, GradeCase{2, 200, 0, 0x80000000u},
                                         GradeCase{50000000, 50000000, 0, 0x80000000u}));

TEST(IsochGradeRulesTest, PercentageDoesNotWrap) {
  // 50000000 x 100 does not fit 32 bits. Wrapped, it would yield 14 instead of 100, which the
  // grade alone would not reveal because 14 fails as well.
  EXPECT_EQ(LateEventPercentage(50000000, 50000000), 100u);
  // No transfers give 0 rather than a division by zero; the failure for that case has to come from
  // the grade.
  EXPECT_EQ(LateEventPercentage(1, 0), 0u);
}

// Walks a state through its life: init, report, close. The report leaves its failure in
// checkStatus, and only the close carries it over into lastStatus, which is why the two are
// checked at different points.
TEST_F(SuiteFixture, StateReportAndCloseFoldTheGrade) {
  LOOPBACK_TEST_STATE state;
  LoopbackStateInit(state, suite.get(), 2);
  EXPECT_EQ(state.retryLimit, 10u);
  EXPECT_EQ(state.errorLimit, 50u);
  // The interval of 2 passed to the init is kept as an exponent, one less.
  EXPECT_EQ(state.intervalExponent, 1);
  EXPECT_EQ(state.identity.idVendor, 0);  // no services: nothing found
  LoopbackStateReportErrors(state);       // no transfers
  EXPECT_EQ(U(state.checkStatus), 0x80000000u);
  LoopbackStateClose(state);
  EXPECT_EQ(U(state.lastStatus), 0x80000000u);
  EXPECT_EQ(log->All().find("Total underrun"), std::string::npos);
  EXPECT_NE(LogTooManyErrors(suite.get()), kNothingLogged);
  EXPECT_EQ(Text(0), "Too many errors.  Aborting test\n");
}

// ---- the configuration of the pair ----

// An endpoint object whose settings are recorded and whose steps can be
// made to fail by name; it starts with a handle so that opening succeeds.
class StandInEndpoint : public CTestDeviceEndPoint {
 public:
  explicit StandInEndpoint(std::vector<std::string>& calls, bool opens = true)
      : CTestDeviceEndPoint(nullptr), calls_(calls) {
    if (!opens) return;  // no handle and no driver: opening fails
    // The object's own address serves as the handle, marked as borrowed because no driver handed
    // it out.
    m_pTransferHandle = this;
    m_bBorrowedHandle = true;
  }
  RETURN_CODE SetTransferType(tagTS_USB_ENDPOINT_TYPE type) override {
    return Note("type", static_cast<uint32_t>(type));
  }
  RETURN_CODE EnableLoopBack() override { return Note("loopback", 1); }
  RETURN_CODE SetMaxBurst(unsigned char burst) override { return Note("burst", burst); }
  RETURN_CODE SetMaxPacketSize(uint32_t size) override { return Note("mps", size); }
  // This step takes no value, so 0 is noted; what counts is that the key exists and where it
  // stands in the call order.
  RETURN_CODE SetBytesPerInterval() override { return Note("bpi", 0); }
  RETURN_CODE CommitChanges(bool, bool) override { return Note("commit", 0); }

  // Holds the last value given to each step. Reading through operator[] inserts a missing key, so
  // tests that ask whether a step ran at all use count().
  std::map<std::string, uint32_t> values;
  // Codes to return by step name. An entry stays in force until the test clears it, over several
  // calls if need be.
  std::map<std::string, RETURN_CODE> failures;

 private:
  // The value and the call are noted before the scripted result is looked up, so a step made to
  // fail still counts as attempted.
  RETURN_CODE Note(const std::string& what, uint32_t value) {
    values[what] = value;
    calls_.push_back(what);
    auto it = failures.find(what);
    return it == failures.end() ? 0 : it->second;
  }
  std::vector<std::string>& calls_;
};

class IsochConfigTest : public SuiteFixture {
 protected:
  // Shared by both endpoints, so it shows the order of steps across the pair. It is declared
  // before them because each keeps a reference to it.
  std::vector<std::string> calls;
  StandInEndpoint write{calls};
  StandInEndpoint read{calls};
};

struct OutConfigCase {
  int32_t speed;
  uint8_t burst;
  uint32_t isochMps;
  uint32_t bulkBurst;
  uint32_t bulkMps;
};
// For OUT the write endpoint is the isochronous side and the read endpoint its bulk partner. In
// the USB numbering of transfer types, 1 is isochronous and 2 is bulk.
class IsochOutConfigTest : public IsochConfigTest, public testing::WithParamInterface<OutConfigCase> {};
TEST_P(IsochOutConfigTest, GivesEachSideItsValues) {
  const OutConfigCase c = GetParam();
  EXPECT_EQ(ConfigureIsochOutLoopback(suite.get(), &write, &read, c.speed, c.burst, 1, 1, 2), 0);
  EXPECT_EQ(write.values["type"], 1u);
  EXPECT_EQ(write.values["burst"], c.burst);
  EXPECT_EQ(write.values["mps"], c.isochMps);
  EXPECT_EQ(write.GetInterval(), 2);
  EXPECT_EQ(write.GetMult(), 1);
  EXPECT_EQ(read.values["type"], 2u);
  // The bulk partner takes over the isochronous burst at speeds 3 and 4 and gets 0 at speeds 1 and
  // 2.
  EXPECT_EQ(read.values["burst"], c.bulkBurst);
  EXPECT_EQ(read.values["mps"], c.bulkMps);
  EXPECT_EQ(read.GetInterval(), 0);
  EXPECT_EQ(read.GetMult(), 0);
  EXPECT_EQ(write.values.count("loopback"), 1u);
  EXPECT_EQ(read.values.count("loopback"), 1u);
  EXPECT_TRUE(log->lines.empty());
}
INSTANTIATE_TEST_SUITE_P(Speeds, IsochOutConfigTest,
                         testing::Values(OutConfigCase{3, 4, 1024, 4, 512}, OutConfigCase{2, 4, 1024, 0, 512},
                                         OutConfigCase{1, 4, 513, 0, 1024}, OutConfigCase{4, 2, 1024, 2, 512}));

struct InConfigCase {
  int32_t speed;
  uint32_t bulkMps;
};
// The mirror of the OUT case: the read endpoint is isochronous and gets burst, mult and interval,
// while the write endpoint is the bulk partner, whose burst is 0 at each of these speeds.
class IsochInConfigTest : public IsochConfigTest, public testing::WithParamInterface<InConfigCase> {};
TEST_P(IsochInConfigTest, GivesEachSideItsValues) {
  const InConfigCase c = GetParam();
  EXPECT_EQ(ConfigureIsochInLoopback(suite.get(), &write, &read, c.speed, 3, 2, 1, 1), 0);
  EXPECT_EQ(read.values["type"], 1u);
  EXPECT_EQ(read.values["burst"], 3u);
  EXPECT_EQ(read.values["mps"], 1024u);
  EXPECT_EQ(read.GetInterval(), 1);
  EXPECT_EQ(read.GetMult(), 2);
  EXPECT_EQ(write.values["type"], 2u);
  EXPECT_EQ(write.values["burst"], 0u);
  EXPECT_EQ(write.values["mps"], c.bulkMps);
}
INSTANTIATE_TEST_SUITE_P(Speeds, IsochInConfigTest,
                         testing::Values(InConfigCase{2, 512}, InConfigCase{3, 1024}, InConfigCase{1, 1024}));

TEST_F(IsochConfigTest, OneSideOnlyHasNoLoopbackAndNoneGivesZero) {
  // The top bit is clear, so this is not a failure; the code still has to reach the caller as the
  // result.
  write.failures["bpi"] = 0x40000001;
  EXPECT_EQ(ConfigureIsochInLoopback(suite.get(), &write, nullptr, 2, 0, 0, 1, 1), 0x40000001);
  // Loop-back is enabled only when both endpoints are present, as a single one has no partner to
  // echo to.
  EXPECT_EQ(write.values.count("loopback"), 0u);
  EXPECT_EQ(write.values["type"], 2u);
  EXPECT_EQ(ConfigureIsochOutLoopback(suite.get(), nullptr, nullptr, 2, 0, 0, 1, 1), 0);
  EXPECT_EQ(ConfigureIsochInLoopback(suite.get(), nullptr, nullptr, 2, 0, 0, 1, 1), 0);
}

// The bulk partner's bytes-per-interval step has no message: its failure is
// the operation's result and writes no line.
TEST_F(IsochConfigTest, AFailingBulkBytesPerIntervalWritesNoLine) {
  write.failures["bpi"] = static_cast<RETURN_CODE>(0x80000003u);
  EXPECT_EQ(U(ConfigureIsochInLoopback(suite.get(), &write, &read, 2, 0, 0, 1, 1)), 0x80000003u);
  EXPECT_TRUE(log->lines.empty()) << log->All();
}

TEST_F(IsochConfigTest, FirstFailingStepStopsWithItsMessage) {
  write.failures["burst"] = static_cast<RETURN_CODE>(0xC0000001u);  // bit 30 does not excuse a step
  // The message names burst 0 although 7 was passed: the write endpoint is the bulk side here and
  // does not use the caller's burst. Since mps was never set, burst must come before it.
  EXPECT_EQ(U(ConfigureIsochInLoopback(suite.get(), &write, &read, 2, 7, 0, 1, 1)), 0xC0000001u);
  EXPECT_EQ(Text(0), "Cannot set burst to 0 for Compliance Write EP\n");
  EXPECT_EQ(write.values.count("mps"), 0u);

  log->lines.clear();
  calls.clear();
  // The scripted burst failure of the write side is still in place, yet the read side's code comes
  // back. The isochronous side is therefore configured first, and its failure ends the operation.
  read.failures["mps"] = static_cast<RETURN_CODE>(0x80000002u);
  EXPECT_EQ(U(ConfigureIsochInLoopback(suite.get(), &write, &read, 2, 7, 0, 1, 1)), 0x80000002u);
  EXPECT_EQ(Text(0), "Cannot set MaxPacketSize to 1024 for Compliance Read EP\n");
  EXPECT_EQ(calls.back(), "mps");  // the bulk side is not touched

  log->lines.clear();
  read.failures.clear();
  read.failures["bpi"] = static_cast<RETURN_CODE>(0x80000003u);
  EXPECT_EQ(U(ConfigureIsochInLoopback(suite.get(), &write, &read, 2, 7, 0, 1, 1)), 0x80000003u);
  EXPECT_EQ(Text(0), "Cannot set BytesPerInterval for Compliance Read EP\n");

  log->lines.clear();
  write.failures.clear();
  // In the OUT direction the write endpoint is the isochronous one, so the message now carries the
  // caller's burst of 9.
  write.failures["burst"] = static_cast<RETURN_CODE>(0x80000004u);
  EXPECT_EQ(U(ConfigureIsochOutLoopback(suite.get(), &write, &read, 2, 9, 0, 1, 1)), 0x80000004u);
  EXPECT_EQ(Text(0), "Cannot set burst to 9 for Compliance Write EP\n");
  EXPECT_EQ(read.values.count("type"), 1u);  // only from the earlier calls

  log->lines.clear();
  write.failures.clear();
  // The write side has no failures left and completes, so the bulk side is reached and stops at
  // its first step.
  read.failures["type"] = static_cast<RETURN_CODE>(0x80000005u);
  EXPECT_EQ(U(ConfigureIsochOutLoopback(suite.get(), &write, &read, 3, 9, 0, 1, 1)), 0x80000005u);
  EXPECT_EQ(Text(0), "Cannot set transfer type to BULK for Compliance Read EP\n");
}

TEST_F(IsochConfigTest, OpenCommitsReadThenWrite) {
  // With no endpoint at all there is nothing to open, which is a failure without a log line,
  // unlike the configuration calls above that return 0 for two null endpoints.
  EXPECT_EQ(U(OpenLoopbackEndpoints(suite.get(), nullptr, nullptr)), 0x80000000u);
  EXPECT_TRUE(log->lines.empty());

  EXPECT_EQ(OpenLoopbackEndpoints(suite.get(), &read, &write), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"bpi", "commit", "bpi", "commit"}));

  calls.clear();
  read.failures["commit"] = static_cast<RETURN_CODE>(0x80000009u);
  // A failed commit is reported as a fixed code of the operation, and the endpoint's own code
  // survives only in the log line. Two calls in the list instead of four show that the read side
  // goes first.
  EXPECT_EQ(U(OpenLoopbackEndpoints(suite.get(), &read, &write)), 0x8000300Cu);
  EXPECT_EQ(calls, (std::vector<std::string>{"bpi", "commit"}));  // the write side is left alone
  EXPECT_NE(Text(0).find("Failure configuring read endpoint on compliance device. ("), std::string::npos);
  EXPECT_NE(Text(0).find("[0x80000009]"), std::string::npos);

  log->lines.clear();
  read.failures.clear();
  // For a commit, bit 30 next to the top bit marks a warning, so the write side is still tried.
  // Its real failure then decides the result.
  read.failures["commit"] = static_cast<RETURN_CODE>(0xC0000000u);  // success with warning
  write.failures["commit"] = static_cast<RETURN_CODE>(0x8000000Au);
  EXPECT_EQ(U(OpenLoopbackEndpoints(suite.get(), &read, &write)), 0x8000300Cu);
  EXPECT_NE(Text(0).find("Failure configuring write endpoint on compliance device.  ("), std::string::npos);

  write.failures.clear();
  // With the read side alone the warning is not swallowed: it is the result.
  EXPECT_EQ(U(OpenLoopbackEndpoints(suite.get(), &read, nullptr)), 0xC0000000u);
  read.failures.clear();
  // For bytes-per-interval the same bit is no excuse. The step stops the operation and its code is
  // returned unchanged, not replaced as a failed commit's is.
  read.failures["bpi"] = static_cast<RETURN_CODE>(0xC0000001u);  // refused without a message
  log->lines.clear();
  EXPECT_EQ(U(OpenLoopbackEndpoints(suite.get(), &read, &write)), 0xC0000001u);
  EXPECT_TRUE(log->lines.empty());
}

TEST_F(IsochConfigTest, AnEndpointThatDoesNotOpenStopsBeforeItsCommit) {
  StandInEndpoint closed(calls, false);
  EXPECT_EQ(U(OpenLoopbackEndpoints(suite.get(), &closed, &write)), 0x80000000u);
  // Bytes-per-interval is set before the endpoint is opened and the commit comes after, so a
  // failed opening leaves exactly this one call.
  EXPECT_EQ(calls, (std::vector<std::string>{"bpi"}));
  EXPECT_NE(Text(0).find("Cannot open Read endpoint ("), std::string::npos);
  // Here the read side opens and commits first, and the closed endpoint fails in the role of the
  // write side.
  EXPECT_EQ(U(OpenLoopbackEndpoints(suite.get(), &read, &closed)), 0x80000000u);
  EXPECT_NE(Text(1).find("Cannot open Write endpoint ("), std::string::npos);
}

TEST(IsochGradeRulesTest, WithoutASuiteTheGradeStillFails) {
  // The suite is needed only for logging: 1 late of 100 fails and 0 of 100 passes just as they
  // would with one.
  EXPECT_EQ(U(GradeIsochEvents(nullptr, 1, 100, 1, 251)), 0x80000000u);
  EXPECT_EQ(GradeIsochEvents(nullptr, 0, 100, 0, 251), 0);
}

TEST_F(SuiteFixture, CompareLooksOnlyWithinTheLength) {
  const uint8_t written[4] = {1, 2, 3, 4};
  // Differs from the written data in the fourth byte only, so lengths 3 and 0 match and length 4
  // does not.
  const uint8_t same[4] = {1, 2, 3, 9};
  EXPECT_EQ(CompareLoopbackData(suite.get(), same, written, 3), 0);
  EXPECT_EQ(CompareLoopbackData(suite.get(), same, written, 0), 0);
  EXPECT_TRUE(log->lines.empty());
  EXPECT_GT(CompareLoopbackData(suite.get(), same, written, 4), 0);
  EXPECT_EQ(Text(0), "Read failed with buffer mismatch.\n");
  EXPECT_EQ(Text(1), "\tTransferSize: 4\n");
  // A missing read buffer counts as a mismatch instead of being read.
  EXPECT_NE(CompareLoopbackData(suite.get(), nullptr, written, 4), 0);
}

}  // namespace

namespace {

// ---- the dispatchers against stand-in runs ----

struct RunCall {
  IsochVariant variant;
  uint8_t burst;
  uint8_t mult;
  uint32_t method;
};

// Replaces device search, runs, settings and operator input by callbacks, so the tests see which
// runs a dispatcher starts, in what order, and how it folds their codes into its result.
class IsochDispatchTest : public SuiteFixture {
 protected:
  ISOCH_DISPATCH_SERVICES Services() {
    ISOCH_DISPATCH_SERVICES s;
    s.suite = suite.get();
    s.findDevice = [this](uint8_t, bool& isMutt) {
      isMutt = mutt;
      return found;
    };
    s.run = [this](IsochVariant variant, uint8_t burst, uint8_t mult, uint32_t method) {
      calls.push_back({variant, burst, mult, method});
      const size_t n = calls.size() - 1;
      // A result belongs to the run at the same position since calls was last cleared, and runs
      // beyond the list succeed. Tests that dispatch again with the same script therefore clear
      // calls first.
      return n < results.size() ? results[n] : 0;
    };
    // Signals the operator's abort once exactly abortAfter runs have been made. The default of 0
    // never matches after a run, so it means no abort.
    s.update = [this] { return calls.size() == abortAfter ? static_cast<RETURN_CODE>(0x90000000u) : 0; };
    s.readSetting = [this](const char* name, uint32_t& value) {
      const auto it = settings.find(name);
      // An absent setting returns false and leaves value untouched, which lets a test tell "not
      // set" from "set to 0".
      if (it == settings.end()) return false;
      value = it->second;
      return true;
    };
    s.readSuiteSettings = [this] { ++suiteSettingsRead; };
    s.stopOnError = [this] { return stopOnError; };
    return s;
  }
  size_t Runs(IsochVariant variant) const {
    size_t n = 0;
    for (const RunCall& c : calls) n += c.variant == variant ? 1 : 0;
    return n;
  }

  bool found = true;
  bool mutt = false;
  bool stopOnError = false;
  size_t abortAfter = 0;
  int suiteSettingsRead = 0;
  std::map<std::string, uint32_t> settings;
  std::vector<RETURN_CODE> results;
  std::vector<RunCall> calls;
};

struct SweepCase {
  uint8_t speedIndex;
  bool burstStartSet;
  uint32_t burstStart;
  // Two methods x three mults x the bursts from the first one to 15. From burst 10 that is 2 x 3 x
  // 6 = 36, and from 0 it is 96.
  size_t runs;
  uint8_t firstBurst;
};
class IsochSuperSpeedSweepTest : public IsochDispatchTest, public testing::WithParamInterface<SweepCase> {};
TEST_P(IsochSuperSpeedSweepTest, RunsEveryMultFromTheFirstBurst) {
  const SweepCase c = GetParam();
  if (c.burstStartSet) settings["IsochMaxBurstStart"] = c.burstStart;
  // A dispatch in which every run succeeds returns 1, not 0; failures are added to that bit.
  EXPECT_EQ(IsochLoopbackDispatch(Services(), c.speedIndex, 1), 1u);
  ASSERT_EQ(calls.size(), c.runs);
  EXPECT_EQ(Runs(IsochVariant::InSS), c.runs);
  EXPECT_EQ(calls.front().burst, c.firstBurst);
  EXPECT_EQ(calls.front().method, 0x10u);
  EXPECT_EQ(calls.back().method, 0x20u);
  EXPECT_EQ(calls.back().burst, 15);
  EXPECT_EQ(calls.back().mult, 2);
  // Burst is the innermost loop, so the first 16 - firstBurst runs have mult 0 and the next one
  // begins mult 1. The method changes outermost, from 0x10 at the front to 0x20 at the back.
  EXPECT_EQ(calls[16 - c.firstBurst].mult, 1);
  EXPECT_EQ(calls[16 - c.firstBurst].burst, c.firstBurst);  // each mult starts again at the first burst
  EXPECT_EQ(suiteSettingsRead, 1);
}
// A start of 16 lies beyond the last burst, 15, and is ignored, giving the full 96 runs from burst
// 0.
INSTANTIATE_TEST_SUITE_P(Starts, IsochSuperSpeedSweepTest,
                         testing::Values(SweepCase{3, false, 0, 96, 0}, SweepCase{3, true, 10, 36, 10},
                                         SweepCase{3, true, 0, 96, 0}, SweepCase{3, true, 16, 96, 0},
                                         SweepCase{4, true, 15, 6, 15}, SweepCase{3, true, 1, 90, 1}));

TEST_F(IsochDispatchTest, HighSpeedPicksTheRunByDirectionAndDevice) {
  // Direction 0 is OUT and 1 is IN. Each dispatch at high speed makes two runs, and the device
  // found decides between the plain and the Mutt variant.
  EXPECT_EQ(IsochLoopbackDispatch(Services(), 2, 0), 1u);
  EXPECT_EQ(Runs(IsochVariant::OutHS), 2u);
  mutt = true;
  EXPECT_EQ(IsochLoopbackDispatch(Services(), 2, 1), 1u);
  EXPECT_EQ(Runs(IsochVariant::InHSMutt), 2u);
  EXPECT_EQ(IsochLoopbackDispatch(Services(), 2, 0), 1u);
  EXPECT_EQ(Runs(IsochVariant::OutHSMutt), 2u);
  calls.clear();
  EXPECT_EQ(IsochLoopbackDispatch(Services(), 2, 2), 1u);  // no run for another direction
  EXPECT_EQ(IsochLoopbackDispatch(Services(), 3, 2), 1u);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(IsochLoopbackDispatch(Services(), 1, 2), 1u);  // full speed takes no direction
  EXPECT_EQ(Runs(IsochVariant::FullSpeed), 2u);
}

TEST_F(IsochDispatchTest, AFailedRunStaysInTheResult) {
  results = {static_cast<RETURN_CODE>(0x80000000u), 0};
  // The failure is combined with the 1 of a completed dispatch, and the success of the second run
  // does not clear it.
  EXPECT_EQ(IsochLoopbackDispatch(Services(), 1, 0), 0x80000001u);
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(log->All().find("Test terminated early"), std::string::npos);
  calls.clear();
  // Neither code counts as a plain failure: the first adds the warning level, the second the abort
  // level, and both runs are made.
  results = {static_cast<RETURN_CODE>(0xC0000000u), static_cast<RETURN_CODE>(0x10000000u)};
  EXPECT_EQ(IsochLoopbackDispatch(Services(), 2, 0), 1u | kLevelWarning | kLevelAbort);
}

TEST_F(IsochDispatchTest, StopOnErrorEndsAfterTheFirstFailure) {
  stopOnError = true;
  results = {static_cast<RETURN_CODE>(0x80000000u)};
  EXPECT_EQ(IsochLoopbackDispatch(Services(), 2, 0), 0x80000001u);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_NE(log->All().find("Test terminated early\n"), std::string::npos);
  EXPECT_NE(log->All().find("StopOnError = 1\n"), std::string::npos);
  calls.clear();
  EXPECT_EQ(IsochLoopbackDispatch(Services(), 1, 0), 0x80000001u | kLevelAbort);  // full speed stops as aborted
  EXPECT_EQ(calls.size(), 1u);
  calls.clear();
  // The first run succeeds, so the super-speed sweep goes on and ends at the second of its 96
  // runs.
  results = {0, static_cast<RETURN_CODE>(0x80000000u)};
  EXPECT_EQ(IsochLoopbackDispatch(Services(), 3, 0), 0x80000001u);
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(IsochDispatchTest, OperatorAbortStopsAfterTheRun) {
  abortAfter = 1;
  // The run itself succeeded; the failure and the abort level both come from the operator's code
  // 0x90000000. The line "StopOnError = 0" in the log tells this end apart from a stop on error.
  EXPECT_EQ(IsochLoopbackDispatch(Services(), 2, 1), 0x80000001u | kLevelAbort);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_NE(log->All().find("Test terminated early\n"), std::string::npos);
  EXPECT_NE(log->All().find("StopOnError = 0\n"), std::string::npos);
}

TEST_F(IsochDispatchTest, NoDeviceRunsNothing) {
  found = false;
  EXPECT_EQ(IsochLoopbackDispatch(Services(), 2, 0) & kLevelAbort, kLevelAbort);
  EXPECT_EQ(IsochLoopbackDispatchHSHub(Services(), 2, 0) & kLevelAbort, kLevelAbort);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(Text(0), "Failed to find compliance device\n");
  // The suite settings are read only after a device has been found.
  EXPECT_EQ(suiteSettingsRead, 0);
}

TEST_F(IsochDispatchTest, SkipSettingsOnlyLog) {
  settings["IsochSkipWrite"] = 1;
  EXPECT_EQ(IsochLoopbackDispatch(Services(), 2, 0), 1u);
  EXPECT_NE(log->All().find("** Skipping Write loop\n"), std::string::npos);
  EXPECT_EQ(log->All().find("** Skipping Read loop"), std::string::npos);
  // Despite the message both runs are still made.
  EXPECT_EQ(calls.size(), 2u);
  settings["IsochSkipRead"] = 0;
  settings["IsochSkipWrite"] = 0;
  log->lines.clear();
  EXPECT_EQ(IsochLoopbackDispatch(Services(), 2, 0), 1u);
  EXPECT_EQ(log->All().find("Skipping"), std::string::npos);
  // Any value other than 0 counts as set, and the hub dispatcher honours the same two names.
  settings["IsochSkipRead"] = 2;
  EXPECT_EQ(IsochLoopbackDispatchHSHub(Services(), 2, 0), 1u);
  EXPECT_NE(log->All().find("** Skipping Read loop\n"), std::string::npos);
}

TEST_F(IsochDispatchTest, BehindAHubEverySpeedButFullRunsHighSpeed) {
  settings["IsochMaxBurstStart"] = 3;
  EXPECT_EQ(IsochLoopbackDispatchHSHub(Services(), 3, 1), 1u);
  // Speed 3 would sweep 90 or more super-speed runs when attached directly with such a low start;
  // behind a hub it makes just two high-speed runs, and the start burst appears in the log.
  EXPECT_EQ(Runs(IsochVariant::InHS), 2u);
  EXPECT_NE(log->All().find("Attempting to start Isochronous loopback at ucMaxBurst 3\n"), std::string::npos);
  EXPECT_EQ(log->All().find("StopOnError ="), std::string::npos);
  EXPECT_EQ(IsochLoopbackDispatchHSHub(Services(), 1, 1), 1u);
  EXPECT_EQ(Runs(IsochVariant::FullSpeed), 2u);
  calls.clear();
  EXPECT_EQ(IsochLoopbackDispatchHSHub(Services(), 2, 5), 1u);
  EXPECT_TRUE(calls.empty());
}

TEST_F(IsochDispatchTest, BehindAHubStopsQuietly) {
  stopOnError = true;
  results = {static_cast<RETURN_CODE>(0x80000000u)};
  EXPECT_EQ(IsochLoopbackDispatchHSHub(Services(), 2, 0), 0x80000001u);
  EXPECT_EQ(calls.size(), 1u);
  calls.clear();
  stopOnError = false;
  abortAfter = 1;
  results = {0};
  // An operator abort behind a hub ends the runs but leaves the result at 1, whereas the direct
  // dispatcher adds a failure and the abort level. Neither kind of stop writes the
  // early-termination line here.
  EXPECT_EQ(IsochLoopbackDispatchHSHub(Services(), 2, 0), 1u);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(log->All().find("Test terminated early"), std::string::npos);
  calls.clear();
  abortAfter = 0;
  // The codes of the runs themselves are folded as in the direct dispatcher, abort level included.
  results = {static_cast<RETURN_CODE>(0xC0000000u), static_cast<RETURN_CODE>(0x10000000u)};
  EXPECT_EQ(IsochLoopbackDispatchHSHub(Services(), 2, 0), 1u | kLevelWarning | kLevelAbort);
}

}  // namespace

namespace {

// Without a suite object there is nothing to log to or to run on: every run
// fails at once instead of passing or touching the rig.
TEST(HostCtlIsochLoopbackRunTest, HighSpeedSuperMuttRunsFailWithoutASuite) {
  // The arguments besides the suite are ordinary ones, so the null suite alone accounts for the
  // failure.
  constexpr RETURN_CODE kFailed = static_cast<RETURN_CODE>(0x80000000u);
  EXPECT_EQ(RunIsochOutLoopbackHSMutt(nullptr, 0, 0, 0x20), kFailed);
  EXPECT_EQ(RunIsochInLoopbackHSMutt(nullptr, 0, 0, 0x20), kFailed);
  EXPECT_EQ(RunIsochOutLoopbackHS(nullptr, 0, 0, 0x20), kFailed);
  EXPECT_EQ(RunIsochInLoopbackHS(nullptr, 0, 0, 0x20), kFailed);
}

}  // namespace
