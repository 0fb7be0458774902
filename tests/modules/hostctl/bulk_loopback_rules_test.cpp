// The bulk and interrupt loop-back tests without the rig: the size, burst
// and length rules as tables, the sweep plans per speed and setting, the
// engine and the short packet run against a stand-in loop-back device, and
// the short control read's check, and the first checks of TD 5.09's exports.
#include "suite_fixture.h"

#include <hostctl/bulk_loopback.h>
#include <hostctl/logging.h>

#include <benchcore/Registry.h>
#include <kxtest/app_environment.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

using hostctltest::SuiteFixture;

// The sweep settings are read from a private settings store.
::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new kxtest::AppEnvironment("hostctl-bulk-loopback"));

// Failure codes have the top bit set, so a RETURN_CODE is compared as unsigned against hex
// literals such as 0x80004002; plain byte counts are compared as they are.
constexpr uint32_t U(RETURN_CODE code) { return static_cast<uint32_t>(code); }

// ---- rules ----

struct LengthCase {
  // Speed codes are plain numbers here: the runs' log lines below name 0 Low, 1 Full, 2 High and 3
  // Super. Codes such as 7 and 9 probe what a rule gives for a speed it does not know.
  int32_t speed;
  uint16_t maxPacket;
  // Zero-based as in the USB descriptors: burst 2 means three packets, so 1024-byte packets give
  // 3072 bytes per burst.
  uint8_t burst;
  uint32_t length;
};
class ScatterGatherLengthTest : public testing::TestWithParam<LengthCase> {};
// The length must hold whole bursts. With 1024-byte packets, burst 2 gives 3072 per burst and two
// bursts make 6144; burst 6 gives 7168, already above 6144, so one burst is the length.
TEST_P(ScatterGatherLengthTest, FollowsTheBytesPerBurst) {
  const LengthCase c = GetParam();
  EXPECT_EQ(ScatterGatherTransferLength(c.speed, BytesPerBurst(c.maxPacket, c.burst)), c.length);
}
// The rows at 1024 and 4096 bytes per burst (speed 3 burst 0, speed 4 burst 3) expect 16384
// although a smaller multiple from 6144 exists, so the multiple rule does not cover them. Low
// speed and the unknown speed 7 expect 16384 too.
INSTANTIATE_TEST_SUITE_P(
    Speeds, ScatterGatherLengthTest,
    testing::Values(LengthCase{3, 1024, 0, 16384}, LengthCase{3, 1024, 2, 6144}, LengthCase{3, 1024, 6, 7168},
                    LengthCase{3, 1024, 4, 10240},  // 5120 per burst: the first multiple from 6144
                    LengthCase{3, 1024, 5, 6144}, LengthCase{4, 1024, 3, 16384}, LengthCase{4, 1024, 12, 13312},
                    LengthCase{3, 1024, 15, 16384}, LengthCase{1, 64, 0, 6144}, LengthCase{2, 512, 0, 6144},
                    LengthCase{0, 8, 0, 16384}, LengthCase{7, 32, 0, 16384}));

// The first argument tells whether the device is a MUTT. For one, 65536 is rounded down to whole
// bursts: 3072 per burst fits 21 times and 7168 fits 9 times, both giving 64512. 4096 and 64
// divide 65536 evenly, so nothing is cut off.
TEST(BulkLoopbackRulesTest, ContiguousLengthsRoundOnlyForAMutt) {
  EXPECT_EQ(ContiguousTransferLength(true, BytesPerBurst(1024, 2)), 64512u);
  EXPECT_EQ(ContiguousTransferLength(false, BytesPerBurst(1024, 2)), 65536u);
  EXPECT_EQ(ContiguousTransferLength(true, BytesPerBurst(1024, 6)), 64512u);
  EXPECT_EQ(ContiguousTransferLength(true, BytesPerBurst(1024, 3)), 65536u);
  EXPECT_EQ(ContiguousTransferLength(true, BytesPerBurst(64, 0)), 65536u);
}

// One row of the interrupt size rule: the first and last max packet size swept for a speed and
// burst.
struct RangeCase {
  int32_t speed;
  uint8_t burst;
  uint32_t first;
  uint32_t last;
  // True when the sweep doubles from first to last (8, 16, 32, 64); false when it goes up by one.
  bool doubling;
};
class InterruptRangeTest : public testing::TestWithParam<RangeCase> {};
// Checks the bounds and the stepping together, since the sweep plans below derive their run counts
// from all three: 513 to 1024 in steps of one is 512 runs, 683 to 1024 is 342.
TEST_P(InterruptRangeTest, GivesTheSizesOfTheBurst) {
  const RangeCase c = GetParam();
  const SIZE_RANGE r = InterruptSizeRange(c.speed, c.burst);
  EXPECT_EQ(r.first, c.first);
  EXPECT_EQ(r.last, c.last);
  EXPECT_EQ(r.doubling, c.doubling);
}
// At high speed the lower bound rises with the burst, because USB 2.0 allows extra transactions
// per microframe only for packets above 512 and above 682 bytes. At speeds 3 and 4 the rows with a
// burst allow the full 1024 alone.
INSTANTIATE_TEST_SUITE_P(Speeds, InterruptRangeTest,
                         testing::Values(RangeCase{0, 0, 8, 8, true}, RangeCase{1, 0, 8, 64, true},
                                         RangeCase{2, 0, 1, 1024, false}, RangeCase{2, 1, 513, 1024, false},
                                         RangeCase{2, 2, 683, 1024, false}, RangeCase{3, 0, 1, 1024, false},
                                         RangeCase{3, 1, 1024, 1024, false}, RangeCase{4, 2, 1024, 1024, false}));

// Bulk sizes span a range only at full speed; elsewhere first and last are equal, and the unknown
// speed 9 falls back to 32. Timeouts are in milliseconds: bulk gets 30 seconds at low and full
// speed but 3 at high speed, while an interrupt run keeps 30 seconds even at SuperSpeed.
TEST(BulkLoopbackRulesTest, BulkSizesAndTimeoutsBySpeed) {
  const std::vector<std::tuple<int32_t, uint32_t, uint32_t>> sizes{{0, 8, 8}, {1, 8, 64}, {2, 512, 512},
                                                                   {3, 1024, 1024}, {4, 1024, 1024}, {9, 32, 32}};
  for (const auto& [speed, first, last] : sizes) {
    EXPECT_EQ(BulkSizeRange(speed).first, first) << speed;
    EXPECT_EQ(BulkSizeRange(speed).last, last) << speed;
  }
  EXPECT_EQ(LoopbackTimeout(0, kTransferBulk), 30000u);
  EXPECT_EQ(LoopbackTimeout(1, kTransferBulk), 30000u);
  EXPECT_EQ(LoopbackTimeout(2, kTransferBulk), 3000u);
  EXPECT_EQ(LoopbackTimeout(3, kTransferInterrupt), 30000u);
  EXPECT_STREQ(EndpointTypeName(3), "Interrupt");
  EXPECT_STREQ(EndpointTypeName(4), "<Unknown EP Type>");
}

// From high speed on, a contiguous interrupt sweep is cut down to four pairs of size and burst:
// 512/0, 513/1, 683/2 and 1024/2. A size next to a listed one (514 at burst 1) or a listed size at
// another burst (1024 at burst 0) must not run. The full- and low-speed pairs tried are not
// thinned.
TEST(BulkLoopbackRulesTest, ContiguousInterruptRunsOnlyItsPairsFromHighSpeedOn) {
  for (int32_t speed : {2, 3, 4}) {
    EXPECT_TRUE(ContiguousInterruptPairRuns(speed, 512, 0));
    EXPECT_TRUE(ContiguousInterruptPairRuns(speed, 513, 1));
    EXPECT_TRUE(ContiguousInterruptPairRuns(speed, 683, 2));
    EXPECT_TRUE(ContiguousInterruptPairRuns(speed, 1024, 2));
    EXPECT_FALSE(ContiguousInterruptPairRuns(speed, 1024, 0));
    EXPECT_FALSE(ContiguousInterruptPairRuns(speed, 514, 1));
    EXPECT_FALSE(ContiguousInterruptPairRuns(speed, 512, 1));
  }
  EXPECT_TRUE(ContiguousInterruptPairRuns(1, 16, 0));
  EXPECT_TRUE(ContiguousInterruptPairRuns(0, 8, 0));
}

// One row of the rule that decides whether the progress line of a page offset is logged.
struct OffsetLineCase {
  int32_t speed;
  uint8_t type;
  uint32_t offset;
  bool shown;
};
class PageOffsetLineTest : public testing::TestWithParam<OffsetLineCase> {};
// Low and full speed show the line even at odd offsets such as 7 and 4095, for interrupt too.
// High-speed bulk shows 32 but not 33, and SuperSpeed bulk shows 256 but not 16. Interrupt runs
// from high speed on, and an unknown speed, show no line, not even at offset 0.
TEST_P(PageOffsetLineTest, ThinsAsTheSpeedWants) {
  const OffsetLineCase c = GetParam();
  EXPECT_EQ(PageOffsetLineShown(c.speed, c.type, c.offset), c.shown);
}
INSTANTIATE_TEST_SUITE_P(
    Speeds, PageOffsetLineTest,
    testing::Values(OffsetLineCase{1, kTransferBulk, 7, true}, OffsetLineCase{0, kTransferInterrupt, 3, true},
                    OffsetLineCase{1, kTransferInterrupt, 4095, true}, OffsetLineCase{2, kTransferBulk, 0, true},
                    OffsetLineCase{2, kTransferBulk, 32, true}, OffsetLineCase{2, kTransferBulk, 33, false},
                    OffsetLineCase{2, kTransferBulk, 4096, true}, OffsetLineCase{3, kTransferBulk, 256, true},
                    OffsetLineCase{3, kTransferBulk, 16, false}, OffsetLineCase{4, kTransferBulk, 4096, true},
                    OffsetLineCase{4, kTransferBulk, 512, true}, OffsetLineCase{2, kTransferInterrupt, 0, false},
                    OffsetLineCase{3, kTransferInterrupt, 256, false},
                    OffsetLineCase{7, kTransferBulk, 0, false}, OffsetLineCase{7, kTransferBulk, 5, false}));

// The arguments are the request size and the max packet size. A multiple of the packet size would
// not end in a short packet, so it is left out, but a transfer that fills the 1024-byte request
// stays in. With 512-byte packets that drops only 512, leaving 1023 sizes; with 8-byte packets it
// drops the 127 multiples from 8 to 1016.
TEST(BulkLoopbackRulesTest, ShortPacketSizeWalkLeavesOutFullPackets) {
  const std::vector<uint32_t> high = ShortPacketTransferSizes(1024, 512);
  EXPECT_EQ(high.size(), 1023u);
  EXPECT_EQ(high.front(), 1u);
  EXPECT_EQ(high.back(), 1024u);
  EXPECT_EQ(std::count(high.begin(), high.end(), 512u), 0);
  // The larger request stops at 4095, well short of its 6144 bytes. With 1024-byte packets 1024,
  // 2048 and 3072 drop out, which leaves 4092 sizes.
  const std::vector<uint32_t> super = ShortPacketTransferSizes(6144, 1024);
  EXPECT_EQ(super.back(), 4095u);
  EXPECT_EQ(super.size(), 4095u - 3u);
  for (uint32_t full : {1024u, 2048u, 3072u, 4096u}) EXPECT_EQ(std::count(super.begin(), super.end(), full), 0);
  EXPECT_EQ(ShortPacketTransferSizes(1024, 8).size(), 1024u - 127u);
  EXPECT_EQ(ShortPacketMaxPacket(0), 8u);
  EXPECT_EQ(ShortPacketMaxPacket(2), 512u);
  EXPECT_EQ(ShortPacketMaxPacket(4), 1024u);
  // A speed without a rule gives 0, which the short packet run must not use as a packet size; the
  // bad speed case further down expects that run to end before any write.
  EXPECT_EQ(ShortPacketMaxPacket(5), 0u);
}

// ---- the sweep settings ----

TEST(SweepSettingsTest, AbsentValuesAreZeroAndPresentOnesSaySo) {
  constexpr const char* kKey = "Software\\Korrin\\TestServices";
  const char* names[] = {"BulkMaxBurstStart", "IntMaxPacketStart", "IntMaxBurstStart", "InterruptSkipIOC",
                         "InterruptSkipEventData", "InterruptSkipContiguousBuffer", "InterruptSkipSG"};
  // Values left in the store by an earlier run would make the absent case read as present, so all
  // seven are deleted first.
  for (const char* name : names) TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kKey, name);
  SWEEP_SETTINGS s = ReadSweepSettings(true);
  EXPECT_TRUE(s.stopOnError);
  EXPECT_FALSE(s.intMaxPacketStartPresent);
  EXPECT_FALSE(s.intMaxBurstStartPresent);
  // A sum of 0 shows all seven unsigned values are 0 at once. The two present flags are checked
  // separately because a stored 0 and an absent value give the same number.
  EXPECT_EQ(s.bulkMaxBurstStart + s.intMaxPacketStart + s.intMaxBurstStart + s.skipIoc + s.skipEventData +
                s.skipContiguous + s.skipScatterGather,
            0u);
  uint32_t value = 1;
  // Each name gets a number of its own, 1 to 7 in list order, so a setting read from the wrong
  // name shows up as a wrong number below.
  for (const char* name : names) ASSERT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, kKey, name, value++));
  // Overwrites the 3 just stored, to get a value that is present and yet 0.
  TS_SetRegistryDword(HKEY_LOCAL_MACHINE, kKey, "IntMaxBurstStart", 0);
  s = ReadSweepSettings(false);
  EXPECT_FALSE(s.stopOnError);
  EXPECT_EQ(s.bulkMaxBurstStart, 1u);
  EXPECT_EQ(s.intMaxPacketStart, 2u);
  EXPECT_TRUE(s.intMaxPacketStartPresent);
  EXPECT_EQ(s.intMaxBurstStart, 0u);
  EXPECT_TRUE(s.intMaxBurstStartPresent) << "present with 0";
  EXPECT_EQ(s.skipIoc, 4u);
  EXPECT_EQ(s.skipEventData, 5u);
  EXPECT_EQ(s.skipContiguous, 6u);
  EXPECT_EQ(s.skipScatterGather, 7u);
  // The store is shared by the tests of this program, so the values must not outlive this one.
  for (const char* name : names) TS_DeleteRegistryVal(HKEY_LOCAL_MACHINE, kKey, name);
}

// ---- sweep plans ----

struct PlannedRun {
  // Holds the method in bits 0x10 or 0x20, with bit 0x01 added for a contiguous buffer.
  uint32_t options;
  uint16_t maxPacket;
  uint8_t burst;
};

// Runs the sweep planner with a recorder in place of the engine: each planned run is appended to
// runs and answered at once. The tests then read off the order, the count and the log lines. Clear
// runs between two sweeps of one test unless their counts are meant to add up.
class SweepPlanTest : public SuiteFixture {
 protected:
  // Buffer kind 0 is scatter/gather and 1 is contiguous. The result is the status gathered over
  // the whole sweep, 1 when all runs passed.
  TEST_STATUS Sweep(LoopbackSweepKind kind, int32_t speed, uint8_t bufferKind, const SWEEP_SETTINGS& settings) {
    SWEEP_SERVICES s;
    s.helper = suite.get();
    s.update = [] { return RETURN_CODE{0}; };
    s.run = [this](uint32_t options, uint16_t maxPacket, uint8_t burst) {
      runs.push_back({options, maxPacket, burst});
      // Without a scripted answer a run returns its max packet size, a positive byte count, which
      // the sweep takes as a pass.
      return answer ? answer(options, maxPacket, burst) : RETURN_CODE{static_cast<RETURN_CODE>(maxPacket)};
    };
    return RunLoopbackSweep(s, kind, speed, bufferKind, settings);
  }
  // Compares whole lines, including the trailing newline, so a count of 0 may also mean that the
  // expected text is misspelt.
  size_t Count(const std::string& text) const {
    return static_cast<size_t>(std::count_if(log->lines.begin(), log->lines.end(),
                                             [&](const auto& l) { return l.text == text; }));
  }
  std::vector<PlannedRun> runs;
  // Set by a test to make chosen runs fail; it sees the same three values that were recorded.
  std::function<RETURN_CODE(uint32_t, uint16_t, uint8_t)> answer;
};

// The sizes 8, 16, 32 and 64 run once with options 0x10 and then again with 0x20, so the method is
// the outer loop and the size the inner one.
TEST_F(SweepPlanTest, FullSpeedBulkRunsFourSizesTwice) {
  EXPECT_EQ(Sweep(LoopbackSweepKind::Bulk, 1, 0, {}), 1u);
  ASSERT_EQ(runs.size(), 8u);
  const uint16_t sizes[] = {8, 16, 32, 64};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(runs[i].maxPacket, sizes[i % 4]);
    EXPECT_EQ(runs[i].burst, 0);
    EXPECT_EQ(runs[i].options, i < 4 ? 0x10u : 0x20u);
  }
}

// Starting at burst 4 leaves the 12 bursts 4 to 15, and two methods make 24 runs; run 11 is the
// last of the first method. The second method starts at 4 as well, yet the start line is logged
// once. A start of 20 is above 15, so all 16 bursts run twice and give 32.
TEST_F(SweepPlanTest, BulkMaxBurstStartWithinTheLimitIsTheFirstBurst) {
  SWEEP_SETTINGS settings;
  settings.bulkMaxBurstStart = 4;
  Sweep(LoopbackSweepKind::Bulk, 3, 1, settings);
  ASSERT_EQ(runs.size(), 24u);
  EXPECT_EQ(runs.front().burst, 4);
  EXPECT_EQ(runs[11].burst, 15);
  EXPECT_EQ(runs.front().options, 0x11u);
  EXPECT_EQ(Count("Starting Bulk loopback at ucMaxBurst 4\n"), 1u);
  runs.clear();
  settings.bulkMaxBurstStart = 20;  // above the limit: ignored
  Sweep(LoopbackSweepKind::Bulk, 3, 0, settings);
  ASSERT_EQ(runs.size(), 32u);
  EXPECT_EQ(runs.front().burst, 0);
  EXPECT_EQ(Count("Starting Bulk loopback at ucMaxBurst 20\n"), 0u);
}

// Behind a hub speed 3 still runs 16 bursts by two methods, but speed 4 runs burst 0 alone, one
// run per method. The plain sweep at speed 4 keeps all 32 runs.
TEST_F(SweepPlanTest, BehindAHubBulkBurstsOnlyAtSuperSpeed) {
  SWEEP_SETTINGS settings;
  settings.bulkMaxBurstStart = 4;  // not read behind a hub
  Sweep(LoopbackSweepKind::BulkBehindHub, 3, 0, settings);
  EXPECT_EQ(runs.size(), 32u);
  EXPECT_EQ(runs.front().burst, 0);
  runs.clear();
  Sweep(LoopbackSweepKind::BulkBehindHub, 4, 0, settings);
  EXPECT_EQ(runs.size(), 2u);
  runs.clear();
  Sweep(LoopbackSweepKind::Bulk, 4, 0, {});
  EXPECT_EQ(runs.size(), 32u);
}

// Bursts 0, 1 and 2 cover 1024, 512 and 342 sizes, and both methods together make 3756 runs. Run
// 1024 is therefore the first one of burst 1, at 513 bytes. With contiguous buffers only the four
// listed pairs remain, twice over.
TEST_F(SweepPlanTest, HighSpeedInterruptRunsEveryBurstsRange) {
  EXPECT_EQ(Sweep(LoopbackSweepKind::Interrupt, 2, 0, {}), 1u);
  EXPECT_EQ(runs.size(), 2u * (1024u + 512u + 342u));
  EXPECT_EQ(Count("MaxPacket range 513 to 1024 for Burst of 1\n"), 2u);
  EXPECT_EQ(runs[1024].maxPacket, 513);
  EXPECT_EQ(runs[1024].burst, 1);
  runs.clear();
  Sweep(LoopbackSweepKind::Interrupt, 2, 1, {});
  ASSERT_EQ(runs.size(), 8u);
  EXPECT_EQ(runs[0].maxPacket, 512);
  EXPECT_EQ(runs[1].maxPacket, 513);
  EXPECT_EQ(runs[2].maxPacket, 683);
  EXPECT_EQ(runs[3].maxPacket, 1024);
  EXPECT_EQ(runs[3].burst, 2);
  runs.clear();
  Sweep(LoopbackSweepKind::Interrupt, 2, 2, {});  // no such buffer kind
  EXPECT_TRUE(runs.empty());
}

// Full speed gives four doubling sizes by two methods. Runs is not cleared, so low speed with its
// single size of 8 adds two more and the total reaches 10. The range line belongs to the sweeps
// that step by one.
TEST_F(SweepPlanTest, InterruptSweepsBelowHighSpeedDoubleAndLogNoRange) {
  Sweep(LoopbackSweepKind::Interrupt, 1, 1, {});
  EXPECT_EQ(runs.size(), 8u);
  Sweep(LoopbackSweepKind::InterruptBehindHub, 0, 0, {});
  EXPECT_EQ(runs.size(), 10u);
  EXPECT_EQ(Count("MaxPacket range 8 to 64 for Burst of 0\n"), 0u);
}

// Burst 0 takes all 1024 sizes and each higher burst only 1024 bytes. Behind a hub bursts 1 to 15
// add 15 runs per method; the plain sweep stops at burst 2 and adds two.
TEST_F(SweepPlanTest, BehindAHubSuperSpeedInterruptBurstsTo15) {
  Sweep(LoopbackSweepKind::InterruptBehindHub, 3, 0, {});
  EXPECT_EQ(runs.size(), 2u * (1024u + 15u));
  runs.clear();
  Sweep(LoopbackSweepKind::Interrupt, 3, 0, {});
  EXPECT_EQ(runs.size(), 2u * (1024u + 2u));
}

// A sweep that makes no run still returns 1, a pass; the log lines are the only sign that nothing
// was transferred.
TEST_F(SweepPlanTest, BothMethodsSkippedRunNothingAndPass) {
  SWEEP_SETTINGS settings;
  settings.skipIoc = 1;
  settings.skipEventData = 1;
  EXPECT_EQ(Sweep(LoopbackSweepKind::Interrupt, 2, 0, settings), 1u);
  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(Text(0), "Skipping IOC iterations\n");
  EXPECT_EQ(Text(1), "Skipping Event Data iterations\n");
}

// Skipping IOC leaves the four runs with options 0x10. The two buffer skips each act on their own
// kind alone: skipContiguous empties the contiguous sweep and leaves scatter/gather at eight runs,
// and skipScatterGather does the reverse.
TEST_F(SweepPlanTest, SkipValuesEachTakeTheirOwnPart) {
  SWEEP_SETTINGS settings;
  settings.skipIoc = 1;
  Sweep(LoopbackSweepKind::Interrupt, 1, 0, settings);
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs.back().options, 0x10u);
  runs.clear();
  settings = {};
  settings.skipContiguous = 1;
  Sweep(LoopbackSweepKind::Interrupt, 1, 1, settings);
  EXPECT_TRUE(runs.empty());
  Sweep(LoopbackSweepKind::Interrupt, 1, 0, settings);
  EXPECT_EQ(runs.size(), 8u);
  runs.clear();
  settings = {};
  settings.skipScatterGather = 1;
  Sweep(LoopbackSweepKind::Interrupt, 1, 0, settings);
  EXPECT_TRUE(runs.empty());
  Sweep(LoopbackSweepKind::Interrupt, 1, 1, settings);
  EXPECT_EQ(runs.size(), 8u);
  runs.clear();
  settings.skipIoc = 1;  // the skip values are TD 5.03's alone
  Sweep(LoopbackSweepKind::InterruptBehindHub, 1, 0, settings);
  EXPECT_EQ(runs.size(), 8u);
}

// The start burst holds for both methods, so burst 0 is left out twice. The start size is used up
// by the first range it fits: 700 instead of 513 saves 187 runs once, giving 2 * 854 - 187 = 1521.
TEST_F(SweepPlanTest, InterruptStartValuesApplyOnceAndWithinLimits) {
  SWEEP_SETTINGS settings;
  settings.intMaxPacketStart = 700;
  settings.intMaxBurstStart = 1;
  Sweep(LoopbackSweepKind::Interrupt, 2, 0, settings);
  EXPECT_EQ(Text(0), "Attempting to start Interrupt loopback at MaxPacketSize 700\n");
  EXPECT_EQ(Text(1), "Attempting to start Interrupt loopback at ucMaxBurst 1\n");
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.front().maxPacket, 700);
  EXPECT_EQ(runs.front().burst, 1);
  // Only the first range takes it: burst 2 and the second method start low.
  EXPECT_EQ(runs.size(), 2u * (512u + 342u) - (700u - 513u));
  runs.clear();
  settings.intMaxPacketStart = 1500;  // within no range: unused
  settings.intMaxBurstStart = 3;     // above the limit
  Sweep(LoopbackSweepKind::Interrupt, 2, 0, settings);
  EXPECT_EQ(runs.front().maxPacket, 1);
  EXPECT_EQ(runs.front().burst, 0);
  EXPECT_EQ(runs.size(), 2u * (1024u + 512u + 342u));
}

// The log is kept across both sweeps, so the count staying at 1 shows that the plain sweep added
// no line: it treats a stored 0 like an absent value, while behind a hub presence is enough.
TEST_F(SweepPlanTest, BehindAHubTheStartValuesCountWhenPresent) {
  SWEEP_SETTINGS settings;
  settings.intMaxBurstStart = 0;
  settings.intMaxBurstStartPresent = true;
  Sweep(LoopbackSweepKind::InterruptBehindHub, 2, 1, settings);
  EXPECT_EQ(Count("Attempting to start Interrupt loopback at ucMaxBurst 0\n"), 1u);
  runs.clear();
  Sweep(LoopbackSweepKind::Interrupt, 2, 1, settings);
  EXPECT_EQ(Count("Attempting to start Interrupt loopback at ucMaxBurst 0\n"), 1u) << "TD 5.03 needs a value";
}

// The contiguous plan runs 512 at burst 0, which passes, then 513 at burst 1, which is refused.
// The status gathers bits: 1 from the pass and 0x80000000 from the failure give 0x80000001. The
// second method no longer runs.
TEST_F(SweepPlanTest, ARefusedBurstEndsTheInterruptSweepNamingIt) {
  answer = [](uint32_t, uint16_t, uint8_t burst) {
    return burst == 1 ? static_cast<RETURN_CODE>(0x8000300Au) : RETURN_CODE{1};
  };
  // Burst 0 passed before: the accumulator is not the refusal's code alone.
  EXPECT_EQ(Sweep(LoopbackSweepKind::Interrupt, 2, 1, {}), 0x80000001u);
  ASSERT_EQ(runs.size(), 2u);
  ASSERT_FALSE(log->lines.empty());
  EXPECT_EQ(log->lines.back().text, "Invalid Burst Size for this device (1)\n");
  EXPECT_EQ(log->lines.back().status, kLevelFail);
}

// The refusal comes at 683 bytes, but 1024 bytes, the last size of burst 2, still runs and passes.
// The sweep must remember the refusal rather than look at the last result. Four runs are the whole
// first method.
TEST_F(SweepPlanTest, TheRefusalIsNamedEvenWhenALaterSizeOfItsBurstPasses) {
  answer = [](uint32_t, uint16_t size, uint8_t burst) {
    return size == 683 && burst == 2 ? static_cast<RETURN_CODE>(0x8000300Au) : RETURN_CODE{1};
  };
  EXPECT_EQ(Sweep(LoopbackSweepKind::Interrupt, 2, 1, {}), 0x80000001u);
  EXPECT_EQ(runs.size(), 4u);
  EXPECT_EQ(Count("Invalid Burst Size for this device (2)\n"), 1u);
}

// Only code 0x8000300A earns the burst line. Any other failure still lets the sizes 32 and 64 of
// the same burst run and then ends the sweep before the second method.
TEST_F(SweepPlanTest, AnotherFailureEndsTheInterruptSweepWithoutTheBurstLine) {
  answer = [](uint32_t, uint16_t size, uint8_t) {
    return size == 16 ? static_cast<RETURN_CODE>(0x80000000u) : RETURN_CODE{1};
  };
  EXPECT_EQ(Sweep(LoopbackSweepKind::Interrupt, 1, 0, {}), 0x80000001u);
  EXPECT_EQ(runs.size(), 4u) << "the rest of the burst's sizes run";
  EXPECT_EQ(Count("Invalid Burst Size for this device (0)\n"), 0u);
}

// With stopOnError the failure at 16 bytes is the second and last run, for interrupt and bulk
// alike. Without it a bulk sweep goes on through both methods, unlike the interrupt sweep, which
// ends after the failing burst.
TEST_F(SweepPlanTest, StopOnErrorEndsAtTheFirstFailedRun) {
  answer = [](uint32_t, uint16_t size, uint8_t) {
    return size == 16 ? static_cast<RETURN_CODE>(0x80000000u) : RETURN_CODE{1};
  };
  SWEEP_SETTINGS settings;
  settings.stopOnError = true;
  EXPECT_EQ(Sweep(LoopbackSweepKind::Interrupt, 1, 0, settings), 0x80000001u);
  EXPECT_EQ(runs.size(), 2u);
  runs.clear();
  EXPECT_EQ(Sweep(LoopbackSweepKind::Bulk, 1, 0, settings), 0x80000001u);
  EXPECT_EQ(runs.size(), 2u);
  runs.clear();
  EXPECT_EQ(Sweep(LoopbackSweepKind::Bulk, 1, 0, {}), 0x80000001u);
  EXPECT_EQ(runs.size(), 8u) << "without it every run is made";
}

// The third question is answered with an abort. The plain sweep has made one run by then, so it
// also asks before a run. The pass already gathered stays in the status: 0xC0000000 for the abort
// with 1 added.
TEST_F(SweepPlanTest, AnOperatorAbortStopsABulkSweep) {
  SWEEP_SERVICES s;
  s.helper = suite.get();
  int updates = 0;
  s.update = [&] { return ++updates >= 3 ? static_cast<RETURN_CODE>(0x90000000u) : RETURN_CODE{0}; };
  s.run = [this](uint32_t options, uint16_t maxPacket, uint8_t burst) {
    runs.push_back({options, maxPacket, burst});
    return RETURN_CODE{1};
  };
  EXPECT_EQ(RunLoopbackSweep(s, LoopbackSweepKind::Bulk, 1, 0, {}), 0xC0000001u);
  EXPECT_EQ(runs.size(), 1u);
  updates = 0;
  runs.clear();
  EXPECT_EQ(RunLoopbackSweep(s, LoopbackSweepKind::BulkBehindHub, 1, 0, {}), 0xC0000001u);
  EXPECT_EQ(runs.size(), 3u) << "behind a hub asked after each run only";
}

// ---- the engine against a stand-in ----

// A loop-back pair: what is written comes back on the next read, changed
// where a case says so.
class StandInPair {
 public:
  static constexpr RETURN_CODE kReadError = static_cast<RETURN_CODE>(0x80004002u);
  // Counts failed and altered reads too, and runs on across several engine runs of one test, so
  // the read numbers below are relative to the whole life of the pair.
  uint32_t reads = 0;
  std::vector<uint32_t> corruptReads;  // read numbers (from 1) that come back with a byte inverted
  std::vector<uint32_t> failedReads;   // read numbers (from 1) that end with kReadError
  bool corruptAlways = false;
  bool corruptOdd = false;
  // Results for successive openings, taken from the front; once the queue is empty an opening
  // succeeds.
  std::deque<RETURN_CODE> openResults;
  std::vector<uint8_t> openBursts;
  // One entry for each recovery in order: true for a reset, false for a power cycle.
  std::vector<bool> recoveries;
  bool recoveryWorks = true;
  RETURN_CODE writeStatusOverride = 0;
  RETURN_CODE readOverride = 0;
  RETURN_CODE postOverride = 0;
  std::vector<uint32_t> firstBytes;  // of every write
  std::vector<uint32_t> lengths;
  int closes = 0;

  // The returned functions keep a pointer to this object and share its counters, so the pair must
  // outlive the services and must not move while they are in use.
  LOOPBACK_ENGINE_SERVICES Services(const KXHelper* helper, LOOPBACK_DEVICE device) {
    LOOPBACK_ENGINE_SERVICES s;
    s.helper = helper;
    s.findDevice = [device] { return device; };
    s.openPair = [this](uint8_t burst) {
      openBursts.push_back(burst);
      if (openResults.empty()) return RETURN_CODE{0};
      const RETURN_CODE r = openResults.front();
      openResults.pop_front();
      return r;
    };
    s.closePair = [this] { ++closes; };
    s.reEnumerate = [this](bool reset) {
      recoveries.push_back(reset);
      return recoveryWorks;
    };
    s.postWrite = [this](uint8_t* buffer, uint32_t length, uint32_t, uint32_t) {
      // Counted before the override is looked at, so a refused post shows in posts but leaves no
      // entry in firstBytes or lengths.
      ++posts;
      if (postOverride != 0) return postOverride;
      // Keeps a copy, because the engine may use its buffer again before the read asks for the
      // bytes.
      pending.assign(buffer, buffer + length);
      firstBytes.push_back(buffer[0]);
      lengths.push_back(length);
      return RETURN_CODE{0};
    };
    s.read = [this](uint8_t* buffer, uint32_t length, uint32_t, uint32_t) {
      ++reads;
      // A code with both top bits set is a warning: the data still arrives and the code is
      // returned in place of the count. Any other override returns at once and leaves the buffer
      // untouched.
      const bool warning = (U(readOverride) & 0xC0000000u) == 0xC0000000u;
      if (readOverride != 0 && !warning) return readOverride;
      if (std::find(failedReads.begin(), failedReads.end(), reads) != failedReads.end()) return kReadError;
      // Copies as many bytes as were last written, so the read buffer must be at least that long.
      std::copy(pending.begin(), pending.end(), buffer);
      const bool corrupt = corruptAlways || (corruptOdd && reads % 2 == 1) ||
                           std::find(corruptReads.begin(), corruptReads.end(), reads) != corruptReads.end();
      // Inverting the middle byte guarantees a difference whatever the pattern is. For a 6144-byte
      // transfer it sits at 3072, the offset 0xc00 that the compare test looks for in the log.
      if (corrupt) buffer[length / 2] = static_cast<uint8_t>(~buffer[length / 2]);
      return warning ? readOverride : static_cast<RETURN_CODE>(length);
    };
    s.writeStatus = [this](uint32_t) {
      // Without an override the write reports the full length of the last post, which the engine
      // takes as complete.
      return writeStatusOverride != 0 ? writeStatusOverride : static_cast<RETURN_CODE>(pending.size());
    };
    s.update = [this] { return update; };
    s.abortRequested = [this] { return abortFlag; };
    s.askLength = [this](uint32_t& length) {
      // An askedLength of 0 plays a failed prompt and leaves the caller's length unchanged.
      if (askedLength == 0) return static_cast<RETURN_CODE>(0x80005001u);
      length = askedLength;
      return RETURN_CODE{0};
    };
    return s;
  }
  RETURN_CODE update = 0;
  bool abortFlag = false;
  uint32_t posts = 0;
  uint32_t askedLength = 0;

 private:
  // The bytes of the latest accepted write; the next read returns them, and they stay for a
  // repeated read.
  std::vector<uint8_t> pending;
};

// Both constants describe a device that was found; a default LOOPBACK_DEVICE means none. The flags
// in which they differ lead the engine to another retry limit, opening burst and contiguous
// length, as the cases below show.
constexpr LOOPBACK_DEVICE kComplianceDevice{true, false, true};
constexpr LOOPBACK_DEVICE kMutt{true, true, false};

class EngineTest : public SuiteFixture {
 protected:
  RETURN_CODE Run(const LOOPBACK_CONFIG& config, LOOPBACK_DEVICE device = kComplianceDevice) {
    LOOPBACK_ENGINE_SERVICES s = pair.Services(suite.get(), device);
    s.stopOnError = stopOnError;
    return RunLoopbackEngine(s, config);
  }
  // The base case of most tests: 64-byte packets without burst, scatter/gather with event data,
  // which gives 6144 bytes per transfer. Short mode makes a single transfer; the full mode walks
  // page offsets 0 to 4096, that is 4097 transfers.
  static LOOPBACK_CONFIG FullSpeedBulk(bool shortMode) {
    LOOPBACK_CONFIG c;
    c.speed = 1;
    c.type = kTransferBulk;
    c.shortMode = shortMode;
    c.options = LOOPBACK_EVENT_DATA;
    c.maxPacket = 64;
    return c;
  }
  // Level 0 matches a line of any level; another value must equal the line's own status.
  size_t Count(const std::string& text, TEST_STATUS level = 0) const {
    return static_cast<size_t>(std::count_if(log->lines.begin(), log->lines.end(), [&](const auto& l) {
      return l.text == text && (level == 0 || l.status == level);
    }));
  }
  StandInPair pair;
  bool stopOnError = false;
};

// Success is reported as the byte count of a transfer, not as a fixed pass code, which is why many
// tests expect 6144. The pair must also be closed exactly once.
TEST_F(EngineTest, AGoodShortRunGivesTheWrittenLength) {
  EXPECT_EQ(Run(FullSpeedBulk(true)), 6144);
  EXPECT_EQ(pair.reads, 1u);
  EXPECT_EQ(pair.closes, 1);
  EXPECT_EQ(Text(0), "Device Speed[Full]   Endpoint Type[Bulk]   MaxPacketSize[64]  MaxBurst[0]\n");
  EXPECT_EQ(Text(1), "Test Type[ Scatter/Gather Buffer  Event Data ]\n");
  EXPECT_EQ(Text(2), "Bytes per burst for this test = 64\n");
  EXPECT_EQ(Text(3), "**** Debug Short Test.  Please run in compliance mode for Complete test.\n");
}

// The device is looked for before the pair is opened, so no burst is recorded.
TEST_F(EngineTest, NoComplianceDeviceIsAnAbortWithoutTraffic) {
  EXPECT_EQ(U(Run(FullSpeedBulk(true), LOOPBACK_DEVICE{})), 0x90000000u);
  EXPECT_EQ(Count("Failed to find compliance device\n", kLevelError), 1u);
  EXPECT_TRUE(pair.openBursts.empty());
}

// Offsets start at 0 with one transfer each, so read 101 belongs to offset 100. The failed
// transfer is repeated once: 4097 + 1 = 4098 reads. The recovery needs the pair opened a second
// time, and a passed retry leaves no failure in the result.
TEST_F(EngineTest, ACompareFailureOnceIsRetriedAfterAResetAndTheRunGoesOn) {
  pair.corruptReads = {101};  // the transfer of page offset 100
  EXPECT_EQ(Run(FullSpeedBulk(false)), 6144);
  EXPECT_EQ(pair.reads, 4098u);
  EXPECT_EQ(Count("Loopback write/read buffer compare failure\n", kLevelFail), 1u);
  EXPECT_EQ(Count("Failure at: PageOffset(100)  Iteration(0)  Retry(0)\n", kLevelFail), 1u);
  EXPECT_EQ(Count("Buffer Difference at offset 0xc00:    \n"), 1u);
  EXPECT_EQ(pair.recoveries, std::vector<bool>{true});
  EXPECT_EQ(Count("Retry #1\n"), 1u);
  EXPECT_EQ(Count("Continuing test\n"), 1u);
  EXPECT_EQ(Count("1 Iterations PageOffset =  4096/4096  TransferLength = 6144\n"), 1u);
  EXPECT_EQ(pair.openBursts.size(), 2u);
}

// The retry step ends the run when r, the failed tries of the iteration,
// has reached the device's limit: 3 for the compliance device (its third
// failure ends the run, after "Retry #1" and "Retry #2"), 0 for a MUTT (its
// first), and StopOnError ends it at the first failure whatever the device.
enum class Fault { Compare, Read };
struct RetryBoundCase {
  const char* name;
  LOOPBACK_DEVICE device;
  bool stopOnError;
  Fault fault;
  // Since the short run makes one transfer, these reads are successive tries of that same
  // transfer.
  uint32_t failures;  // the first reads that fail
  uint32_t result;
  // The tries made in all; with a limit of 3 it stays 3 even when 100 reads are set to fail.
  uint32_t reads;
  std::vector<bool> recoveries;  // reset (true) or power cycle
};

class RetryBoundTest : public EngineTest, public testing::WithParamInterface<RetryBoundCase> {};

// One body serves both kinds of fault: the chosen list receives the read numbers 1 to failures. A
// retry line must exist for each recovery made and for no other, so the log and the recoveries are
// checked against each other.
TEST_P(RetryBoundTest, TheRunEndsWhenTheRetriesReachTheLimit) {
  const RetryBoundCase& c = GetParam();
  stopOnError = c.stopOnError;
  std::vector<uint32_t>& failing = c.fault == Fault::Compare ? pair.corruptReads : pair.failedReads;
  for (uint32_t read = 1; read <= c.failures; ++read) failing.push_back(read);
  EXPECT_EQ(U(Run(FullSpeedBulk(true), c.device)), c.result) << log->All();
  EXPECT_EQ(pair.reads, c.reads);
  EXPECT_EQ(pair.recoveries, c.recoveries);
  for (uint32_t retry = 1; retry <= 3; ++retry) {
    const bool made = retry <= c.recoveries.size();
    EXPECT_EQ(Count("Retry #" + std::to_string(retry) + "\n", kLevelInfo), made ? 1u : 0u) << retry;
  }
  EXPECT_EQ(Count("Failed after maximum retry, aborting test.\n"), 0u) << "the failure's own code ends it";
}

constexpr uint32_t kPassed = 6144;  // the short run's transfer length
constexpr uint32_t kCompareFailed = 0x80000000u;
constexpr uint32_t kReadFailed = 0x80004002u;

// Two failures pass at the third read, after a reset and a power cycle; a third failure ends the
// run before another recovery. The rows with a MUTT or stopOnError end at the first read with no
// recovery at all.
INSTANTIATE_TEST_SUITE_P(
    Limits, RetryBoundTest,
    testing::Values(
        RetryBoundCase{"ComplianceDeviceFailingTwicePasses", kComplianceDevice, false, Fault::Compare, 2, kPassed, 3,
                       {true, false}},
        RetryBoundCase{"ComplianceDeviceFailingThreeTimesFails", kComplianceDevice, false, Fault::Compare, 3,
                       kCompareFailed, 3, {true, false}},
        RetryBoundCase{"ComplianceDeviceFailingEveryTimeFails", kComplianceDevice, false, Fault::Compare, 100,
                       kCompareFailed, 3, {true, false}},
        RetryBoundCase{"ComplianceDeviceReadFailingThreeTimesFails", kComplianceDevice, false, Fault::Read, 3,
                       kReadFailed, 3, {true, false}},
        RetryBoundCase{"MuttFailingOnceFails", kMutt, false, Fault::Compare, 1, kCompareFailed, 1, {}},
        RetryBoundCase{"MuttReadFailingOnceFails", kMutt, false, Fault::Read, 1, kReadFailed, 1, {}},
        RetryBoundCase{"StopOnErrorFailingOnceFails", kComplianceDevice, true, Fault::Compare, 1, kCompareFailed, 1,
                       {}},
        RetryBoundCase{"StopOnErrorReadFailingOnceFails", kComplianceDevice, true, Fault::Read, 1, kReadFailed, 1, {}}),
    [](const testing::TestParamInfo<RetryBoundCase>& info) { return std::string(info.param.name); });

// Uses the full run to show that the failure ends the whole walk of page offsets, not only the
// transfer at offset 0.
TEST_F(EngineTest, AMuttGetsNoRetry) {
  pair.corruptAlways = true;
  EXPECT_EQ(U(Run(FullSpeedBulk(false), kMutt)), 0x80000000u);
  EXPECT_TRUE(pair.recoveries.empty());
  EXPECT_EQ(pair.reads, 1u);
}

// The third read is page offset 2; the two good transfers before it do not soften the result.
TEST_F(EngineTest, StopOnErrorEndsAtTheFirstCompareFailure) {
  stopOnError = true;
  pair.corruptReads = {3};
  EXPECT_EQ(U(Run(FullSpeedBulk(false))), 0x80000000u);
  EXPECT_TRUE(pair.recoveries.empty());
  EXPECT_EQ(pair.reads, 3u);
}

// When the device does not come back, the run ends with the code of the failure that called for
// the recovery, and no sixth read is tried.
TEST_F(EngineTest, NoDeviceAfterTheRecoveryEndsTheRun) {
  pair.corruptReads = {5};
  pair.recoveryWorks = false;
  EXPECT_EQ(U(Run(FullSpeedBulk(false))), 0x80000000u);
  EXPECT_EQ(pair.reads, 5u);
  EXPECT_EQ(pair.recoveries.size(), 1u);
}

// A count of 100 (0x64) instead of 6144 (0x1800) is not negative, so it is no error code of its
// own and the run ends with 0x80000000. Unlike a compare failure, running out of tries here does
// log the maximum retry line.
TEST_F(EngineTest, AShortReadIsRetriedAndReportsItsCode) {
  pair.readOverride = static_cast<RETURN_CODE>(100);
  EXPECT_EQ(U(Run(FullSpeedBulk(true))), 0x80000000u);
  const std::string all = log->All();
  EXPECT_NE(all.find("Read Loopback Failed for size (0x00001800) ("), std::string::npos) << all;
  EXPECT_NE(all.find(")[0x00000064]\n"), std::string::npos);
  EXPECT_EQ(Count("Failure at: PageOffset(0)  Iteration(0)  Retry(0)\n", kLevelFail), 1u);
  EXPECT_EQ(pair.recoveries.size(), 2u);
  EXPECT_EQ(Count("Failed after maximum retry, aborting test.\n", kLevelFail), 1u);
}

// The sign decides: 0xC0000000 is negative and carries the warning bit, so the transfer counts as
// done and its data is compared. 0x4000400E is positive, is taken as a count and does not match
// 6144.
TEST_F(EngineTest, AReadEndedByAWarningCountsButAShortPacketCountIsShort) {
  pair.readOverride = static_cast<RETURN_CODE>(0xC0000000u);  // negative with the warning bit
  EXPECT_EQ(Run(FullSpeedBulk(true)), 6144);
  pair.readOverride = static_cast<RETURN_CODE>(0x4000400Eu);  // not negative: its count is checked
  EXPECT_EQ(U(Run(FullSpeedBulk(true))), 0x80000000u);
}

// 6000 of 6144 bytes is a failure that ends the full run without a recovery, unlike a short read.
// A warning from the write does not fail, but it becomes the result of the run in place of the
// length.
TEST_F(EngineTest, AFailedWriteCompletionIsNeverRetried) {
  pair.writeStatusOverride = static_cast<RETURN_CODE>(6000);
  EXPECT_EQ(U(Run(FullSpeedBulk(false))), 0x80000000u);
  EXPECT_TRUE(pair.recoveries.empty());
  EXPECT_NE(log->All().find("Write LB Failed sz (0x00001800) ("), std::string::npos);
  pair.writeStatusOverride = static_cast<RETURN_CODE>(0xC0000001u);  // a warning is done
  EXPECT_EQ(U(Run(FullSpeedBulk(true))), 0xC0000001u);
}

// A refused post leads to a recovery without a read, since nothing was sent that could come back.
// The run ends with the code of the post itself; stopOnError leaves out the recoveries.
TEST_F(EngineTest, AFailedPostIsRetried) {
  pair.postOverride = static_cast<RETURN_CODE>(0x80003005u);
  EXPECT_EQ(U(Run(FullSpeedBulk(true))), 0x80003005u);
  EXPECT_EQ(pair.recoveries.size(), 2u);
  EXPECT_EQ(pair.reads, 0u);
  EXPECT_NE(log->All().find("Posting of Write Loopback Failed for size (0x00001800)"), std::string::npos);
  stopOnError = true;
  pair.recoveries.clear();
  EXPECT_EQ(U(Run(FullSpeedBulk(true))), 0x80003005u);
  EXPECT_TRUE(pair.recoveries.empty());
}

// The abort comes from the update function and must take effect before the first read.
TEST_F(EngineTest, AnOperatorAbortEndsTheRun) {
  pair.update = static_cast<RETURN_CODE>(0x90000000u);
  EXPECT_EQ(U(Run(FullSpeedBulk(false))), 0x90000000u);
  EXPECT_EQ(pair.reads, 0u);
  EXPECT_EQ(Count("User aborted the test early.  Must run again.\n", kLevelAbort), 1u);
}

// The abort flag is looked at before anything is posted, so not even one write goes out.
TEST_F(EngineTest, TheAbortFunctionEndsTheRunBeforeItsNextIteration) {
  pair.abortFlag = true;
  EXPECT_EQ(U(Run(FullSpeedBulk(false))), 0x90000000u);
  EXPECT_EQ(pair.posts, 0u);
  EXPECT_EQ(Count("User aborted the test early.  Must run again.\n", kLevelAbort), 1u);
}

// Checks the read and the post as separate failure paths: each must end the whole walk, not just
// the current page offset. The post counter is reset in between so that it counts the second run
// alone.
TEST_F(EngineTest, StopOnErrorEndsTheWholeRunAtAFailedTransfer) {
  stopOnError = true;
  pair.readOverride = static_cast<RETURN_CODE>(0x80004002u);
  EXPECT_EQ(U(Run(FullSpeedBulk(false))), 0x80004002u);
  EXPECT_EQ(pair.reads, 1u) << "no further page offset";
  pair.readOverride = 0;
  pair.postOverride = static_cast<RETURN_CODE>(0x80003005u);
  pair.posts = 0;
  EXPECT_EQ(U(Run(FullSpeedBulk(false))), 0x80003005u);
  EXPECT_EQ(pair.posts, 1u);
  EXPECT_TRUE(pair.recoveries.empty());
}

// Opening the pair: up to four attempts; after each failed one but the
// fourth the device is brought back (a reset first, then the operator's
// power cycle), a MUTT too; a bus without it ends the run with 0x80000000,
// and only then does a MUTT end with the failed attempt's code.
struct OpenCase {
  const char* name;
  LOOPBACK_DEVICE device;
  // With 4 no attempt is left that could succeed; with 3 the last one does.
  uint32_t failedOpens;  // the first attempts that fail
  bool recoveryWorks;
  uint32_t result;
  std::vector<bool> recoveries;
  uint32_t reads;
};

class OpenRecoveryTest : public EngineTest, public testing::WithParamInterface<OpenCase> {};

// The failures are queued first; after them the queue is empty and opening succeeds. Reads then
// tell whether the run got as far as its one transfer.
TEST_P(OpenRecoveryTest, AFailedOpeningIsRecoveredAsTheDeviceAllows) {
  const OpenCase& c = GetParam();
  for (uint32_t i = 0; i < c.failedOpens; ++i) pair.openResults.push_back(static_cast<RETURN_CODE>(0x8000300Au));
  pair.recoveryWorks = c.recoveryWorks;
  EXPECT_EQ(U(Run(FullSpeedBulk(true), c.device)), c.result) << log->All();
  EXPECT_EQ(pair.recoveries, c.recoveries);
  EXPECT_EQ(pair.reads, c.reads);
}

// Four failed openings cause three recoveries, since nothing follows the last attempt. A MUTT is
// recovered once but not opened again, so it ends with 0x8000300A even though the next opening
// would have worked.
INSTANTIATE_TEST_SUITE_P(
    Attempts, OpenRecoveryTest,
    testing::Values(OpenCase{"ComplianceDeviceNeverOpens", kComplianceDevice, 4, true, 0x8000300Au,
                             {true, false, false}, 0},
                    OpenCase{"ComplianceDeviceOpensAtTheSecondAttempt", kComplianceDevice, 1, true, kPassed, {true}, 1},
                    OpenCase{"ComplianceDeviceOpensAtTheFourthAttempt", kComplianceDevice, 3, true, kPassed,
                             {true, false, false}, 1},
                    OpenCase{"ComplianceDeviceLostInTheRecovery", kComplianceDevice, 1, false, 0x80000000u, {true}, 0},
                    OpenCase{"MuttEndsWithItsCodeAfterTheRecovery", kMutt, 1, true, 0x8000300Au, {true}, 0},
                    OpenCase{"MuttLostInTheRecovery", kMutt, 1, false, 0x80000000u, {true}, 0}),
    [](const testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

// The compare failure causes a reset, the opening after it fails, and that failure causes the
// power cycle. The failed opening thus uses up one of the tries, and the continuing line appears
// only after the opening that worked.
TEST_F(EngineTest, AReopeningThatFailsCountsAsARetry) {
  pair.corruptReads = {1};
  pair.openResults = {RETURN_CODE{0}, static_cast<RETURN_CODE>(0x80003005u), RETURN_CODE{0}};
  EXPECT_EQ(Run(FullSpeedBulk(true)), 6144);
  EXPECT_EQ(pair.recoveries, (std::vector<bool>{true, false}));
  EXPECT_EQ(Count("Continuing test\n"), 1u);
}

// Only the burst given to the opening is raised, and only for SuperSpeed bulk on the compliance
// device at burst 0 or 1. The log and the length keep the configured burst: at burst 0 the length
// is 16384, whereas burst 2 would give 6144.
TEST_F(EngineTest, SuperSpeedBulkOnTheComplianceDeviceOpensAtBurstTwo) {
  LOOPBACK_CONFIG c;
  c.speed = 3;
  c.type = kTransferBulk;
  c.shortMode = true;
  c.options = LOOPBACK_IOC;
  c.maxPacket = 1024;
  c.burst = 0;
  EXPECT_EQ(Run(c), 16384);
  EXPECT_EQ(pair.openBursts, std::vector<uint8_t>{2});
  EXPECT_EQ(Text(0), "Device Speed[Super]   Endpoint Type[Bulk]   MaxPacketSize[1024]  MaxBurst[0]\n");
  c.burst = 1;
  Run(c);
  c.burst = 3;
  Run(c);
  Run(c, kMutt);
  c.burst = 0;
  Run(c, kMutt);
  c.type = kTransferInterrupt;
  Run(c);
  // In the order of the runs: bursts 0 and 1 raised to 2, burst 3 kept, bursts 3 and 0 kept on the
  // MUTT, and burst 0 kept for interrupt.
  EXPECT_EQ(pair.openBursts, (std::vector<uint8_t>{2, 2, 3, 3, 0, 0}));
  // The pair opened again after a recovery takes the same burst.
  pair.openBursts.clear();
  c.type = kTransferBulk;
  // The read counter goes on from the earlier runs, so the next read is one past it.
  pair.corruptReads = {pair.reads + 1};
  EXPECT_EQ(Run(c), 16384);
  EXPECT_EQ(pair.openBursts, (std::vector<uint8_t>{2, 2}));
}

// Burst 15 makes 16 iterations at the one page offset of a short run. The first byte equals the
// iteration number, so data left over from the previous iteration would fail the compare.
TEST_F(EngineTest, AScatterGatherRunAtBurst15PatternsEachIteration) {
  LOOPBACK_CONFIG c;
  c.speed = 3;
  c.type = kTransferBulk;
  c.shortMode = true;
  c.options = LOOPBACK_EVENT_DATA;
  c.maxPacket = 1024;
  c.burst = 15;
  EXPECT_EQ(Run(c), 16384);
  ASSERT_EQ(pair.firstBytes.size(), 16u);
  for (uint32_t k = 0; k < 16; ++k) EXPECT_EQ(pair.firstBytes[k], k);
}

// With 3072 bytes per burst the MUTT gets 64512, which is 21 whole bursts, and the compliance
// device the full 65536. A full contiguous run makes 10 transfers, a short one a single transfer.
TEST_F(EngineTest, ContiguousRunsTakeTheirLengthFromTheDeviceKind) {
  LOOPBACK_CONFIG c;
  c.speed = 3;
  c.type = kTransferBulk;
  c.options = LOOPBACK_CONTIGUOUS | LOOPBACK_IOC;
  c.maxPacket = 1024;
  c.burst = 2;
  EXPECT_EQ(Run(c, kMutt), 64512);
  EXPECT_EQ(pair.lengths.size(), 10u);
  EXPECT_EQ(Text(1), "Test Type[ Contiguous Buffer  IOC ]\n");
  pair.lengths.clear();
  c.shortMode = true;
  EXPECT_EQ(Run(c), 65536);
  EXPECT_EQ(pair.lengths.size(), 1u);
}

// The picked length replaces the computed 6144 and comes back as the result. A failed prompt ends
// the run as an abort. The full run returns 6144 although the prompt would still fail, so it does
// not ask.
TEST_F(EngineTest, TheOperatorPicksTheLengthOfAShortRun) {
  LOOPBACK_CONFIG c = FullSpeedBulk(true);
  c.askLength = true;
  pair.askedLength = 101;  // an odd count is no failure bit
  EXPECT_EQ(Run(c), 101);
  EXPECT_EQ(pair.reads, 1u) << "read back at once, without a retry";
  pair.askedLength = 0;  // the prompt failed
  EXPECT_EQ(U(Run(c)), 0x90000000u);
  c.shortMode = false;  // asked only in a short run
  pair.reads = 0;
  EXPECT_EQ(Run(c), 6144);
}

// Read 1 fails, its retry passes, read 3 fails for the next offset, and so on: two reads and one
// retry per offset. No transfer reaches its own limit, but the retries add up over the run, and
// 1000 of them end it after 2000 reads. The result is still the good length, and the line is only
// informative.
TEST_F(EngineTest, ThousandDeviceRetriesEndTheRun) {
  pair.corruptOdd = true;  // every other transfer comes back changed
  EXPECT_EQ(Run(FullSpeedBulk(false)), 6144);
  EXPECT_EQ(Count("Aborting test after 1000 device retries\n", kLevelInfo), 1u);
  EXPECT_EQ(pair.reads, 2000u);
}

// Burst 2 makes three iterations at each of the 4097 page offsets, so 12291 reads. At high speed
// one summary line replaces the lines per offset; the full-speed run has no summary. The quiet
// option drops the debug notice of the short mode.
TEST_F(EngineTest, InterruptRunsLogTheirIntervalAndSkipOffsetLinesFromHighSpeed) {
  LOOPBACK_CONFIG c;
  c.speed = 2;
  c.type = kTransferInterrupt;
  c.options = LOOPBACK_EVENT_DATA;
  c.maxPacket = 1024;
  c.burst = 2;
  EXPECT_EQ(Run(c), 6144);
  EXPECT_EQ(Text(1), "bInterval[2]\n");
  EXPECT_EQ(Count("3 Iterations for PageOffset 0 to 4096  TransferLength = 6144\n"), 1u);
  EXPECT_EQ(log->All().find("Iterations PageOffset ="), std::string::npos);
  EXPECT_EQ(pair.reads, 3u * 4097u);
  log->lines.clear();
  c.speed = 1;
  c.maxPacket = 64;
  c.burst = 0;
  c.shortMode = true;
  Run(c);
  EXPECT_EQ(Text(1), "bInterval[4]\n");
  EXPECT_EQ(log->All().find("Iterations for PageOffset"), std::string::npos);
  c.quiet = true;
  log->lines.clear();
  Run(c);
  EXPECT_EQ(log->All().find("Debug Short Test"), std::string::npos);
}

// ---- the short packet run against a stand-in ----

// Two reads queue on the IN side; each write ends the oldest with a short
// packet (or a plain success, or never, as a case says).
class StandInShortPair {
 public:
  // Points into the buffer of the run under test and does not own it; the run must keep the buffer
  // alive until the read is done or given up.
  struct Read {
    uint8_t* buffer;
    uint32_t length;
    bool done = false;
    RETURN_CODE status = 0;
  };
  bool plainSuccess = false;  // a short read reported as a plain success
  bool losesSecond = false;   // read 2 never completes, not even when cancelled
  bool corruptFirst = false;
  bool corruptSecond = false;
  bool firstReadFails = false;  // read 1 ends with a stall
  bool secondReadFails = false; // read 2 ends with a stall
  uint32_t failWrite = 0;       // this write (from 1) fails
  bool recoveryWorks = true;
  RETURN_CODE reopen = 0;       // what opening the pair gives after a recovery
  bool abort = false;
  std::vector<bool> recoveries;
  std::vector<uint32_t> waits;
  int cancels = 0;
  uint32_t writes = 0;

  SHORT_PACKET_SERVICES Services(const KXHelper* helper, LOOPBACK_DEVICE device) {
    SHORT_PACKET_SERVICES s;
    s.helper = helper;
    s.findDevice = [device] { return device; };
    // The first opening succeeds; reopen applies only once a recovery has been recorded.
    s.openPair = [this](uint8_t) { return recoveries.empty() ? RETURN_CODE{0} : reopen; };
    s.closePair = [] {};
    s.reEnumerate = [this](bool reset) {
      recoveries.push_back(reset);
      return recoveryWorks;
    };
    // Reads are numbered 1 and 2 and stored at which - 1. Posting again replaces the old record,
    // which clears done for the next size or try.
    s.postRead = [this](int which, uint8_t* buffer, uint32_t length, uint32_t, uint32_t) {
      reads[which - 1] = Read{buffer, length};
      queue.push_back(which);
      return RETURN_CODE{0};
    };
    s.write = [this](uint8_t* buffer, uint32_t length, uint32_t, uint32_t) {
      ++writes;
      // A failed write takes no read from the queue, so both reads stay pending until the run
      // cancels them.
      if (writes == failWrite) return static_cast<RETURN_CODE>(0x80004003u);
      if (queue.empty()) return static_cast<RETURN_CODE>(length);
      const int which = queue.front();
      queue.pop_front();
      // The read has left the queue without being marked done, so neither a wait nor a later
      // cancel can finish it.
      if (which == 2 && losesSecond) return static_cast<RETURN_CODE>(length);
      Read& r = reads[which - 1];
      std::copy(buffer, buffer + length, r.buffer);
      // Marks the byte just behind the data that arrived, which the run must find although the
      // received bytes themselves match.
      if (corruptFirst && which == 1) r.buffer[length] = 0x5A;
      if (corruptSecond && which == 2) r.buffer[0] ^= 0xFF;
      r.done = true;
      // Fewer bytes than asked for end with the short packet code; a read that is filled ends with
      // its plain count.
      r.status = (length < r.length && !plainSuccess) ? static_cast<RETURN_CODE>(0x4000400Eu)
                                                      : static_cast<RETURN_CODE>(length);
      if (firstReadFails && which == 1) r.status = static_cast<RETURN_CODE>(0x80004002u);
      if (secondReadFails && which == 2) r.status = static_cast<RETURN_CODE>(0x80004002u);
      return static_cast<RETURN_CODE>(length);
    };
    // Two results: the return value tells whether the wait was answered, and status holds how the
    // read itself ended. An unfinished read gives 0x80005001 in both at once, so no test really
    // waits; the times asked for are recorded.
    s.waitRead = [this](int which, uint32_t ms, RETURN_CODE& status) {
      waits.push_back(ms);
      if (which != 1 && which != 2) return static_cast<RETURN_CODE>(0x80000000u);
      const Read& r = reads[which - 1];
      status = r.done ? r.status : static_cast<RETURN_CODE>(0x80005001u);
      return r.done ? RETURN_CODE{0} : static_cast<RETURN_CODE>(0x80005001u);
    };
    // Only reads still queued are ended here; one that has already completed keeps its status.
    s.cancelReads = [this] {
      ++cancels;
      // A cancelled read ends as aborted, unless the stack loses it.
      for (int which : queue) {
        if (which == 2 && losesSecond) continue;
        reads[which - 1].done = true;
        reads[which - 1].status = static_cast<RETURN_CODE>(0x80004003u);
      }
      queue.clear();
    };
    s.update = [] { return RETURN_CODE{0}; };
    s.abortRequested = [this] { return abort; };
    return s;
  }

 private:
  Read reads[2]{{nullptr, 0}, {nullptr, 0}};
  std::deque<int> queue;
};

class ShortPacketRunTest : public SuiteFixture {
 protected:
  RETURN_CODE Run(int32_t speed, uint8_t type, LOOPBACK_DEVICE device = kComplianceDevice) {
    SHORT_PACKET_SERVICES s = pair.Services(suite.get(), device);
    s.stopOnError = stopOnError;
    return RunShortPacketLoopback(s, speed, type, LOOPBACK_IOC);
  }
  size_t Count(const std::string& text) const {
    return static_cast<size_t>(
        std::count_if(log->lines.begin(), log->lines.end(), [&](const auto& l) { return l.text == text; }));
  }
  StandInShortPair pair;
  bool stopOnError = false;
};

// High speed has 1023 sizes for the small request and 4088 for the large one, with two writes
// each: 10222 writes. The result is the code of the last read, since a short packet is the wanted
// ending. The 1024-byte transfer fills its request, ends as a plain count and must pass too.
TEST_F(ShortPacketRunTest, EveryShortReadEndsWithAShortPacket) {
  EXPECT_EQ(U(Run(2, kTransferBulk)), 0x4000400Eu) << "the last read 2 of size 4095";
  EXPECT_EQ(pair.writes, 2u * (1023u + 4095u - 7u));
  EXPECT_EQ(Count("RequestSize 1024, TransferSize 1 to 1024\n"), 1u);
  EXPECT_EQ(Count("RequestSize 6144, TransferSize 1 to 4095\n"), 1u);
  EXPECT_EQ(Text(0), "Device Speed[High]  Transfer Type[Bulk]  Method[IOC]\n");
  EXPECT_TRUE(pair.recoveries.empty());
}

// The first try and three recoveries make four failures. A missing short packet is retried even
// with stopOnError set, unlike a failed write. The number in the retry line counts tries, so the
// first retry is logged as #2.
TEST_F(ShortPacketRunTest, APlainSuccessIsNoShortPacketEvenUnderStopOnError) {
  pair.plainSuccess = true;
  stopOnError = true;
  EXPECT_EQ(U(Run(2, kTransferBulk)), 0x80000000u);
  EXPECT_EQ(Count("Short Packet completion not detected\nMaxPacketSize = 512  TransferSize = 1\n"), 4u);
  EXPECT_EQ(pair.recoveries, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(Count("Retry #2\n"), 1u);
}

TEST_F(ShortPacketRunTest, AMuttIsNotRetried) {
  pair.plainSuccess = true;
  EXPECT_EQ(U(Run(3, kTransferBulk, kMutt)), 0x80000000u);
  EXPECT_TRUE(pair.recoveries.empty());
}

// Read 1 is awaited for 2000 ms and read 2 for 3000 ms; then the reads are cancelled and the lost
// one gets one last bounded wait. With a read still outstanding no recovery may follow, because
// its buffer could yet be written.
TEST_F(ShortPacketRunTest, ACancelledReadThatNeverEndsIsGivenUpWithinTheBound) {
  pair.losesSecond = true;
  EXPECT_EQ(U(Run(1, kTransferInterrupt)), 0x80000000u);
  EXPECT_EQ(pair.cancels, 1);
  EXPECT_EQ(pair.waits, (std::vector<uint32_t>{2000, 3000, kCancelledReadWaitMs}));
  EXPECT_EQ(Count("Cancelled loopback read 2 did not complete within 10000 ms\n"), 1u);
}

// Whether read 1 fails or its data differs, read 2 is still queued and has to be cancelled. Its
// own 3000 ms wait is left out, so the waits are 2000 and the bound.
TEST_F(ShortPacketRunTest, AfterAFailedFirstReadTheCancelledSecondIsAwaitedWithinTheBound) {
  for (const bool compareFails : {false, true}) {
    SCOPED_TRACE(compareFails);
    pair = {};
    pair.losesSecond = true;
    pair.firstReadFails = !compareFails;
    pair.corruptFirst = compareFails;
    EXPECT_EQ(U(Run(1, kTransferInterrupt)), 0x80000000u);
    EXPECT_EQ(pair.cancels, 1);
    EXPECT_TRUE(pair.recoveries.empty()) << "no retry with a read still in flight";
    EXPECT_EQ(pair.waits, (std::vector<uint32_t>{2000, kCancelledReadWaitMs}));
  }
  // Two lines because the log is kept over both passes of the loop.
  EXPECT_EQ(Count("Cancelled loopback read 2 did not complete within 10000 ms\n"), 2u);
}

// The first size is a single byte, so the marked byte is at offset 1 of a 1024-byte request. The
// compare has to cover the area behind the received data. Read 2 is still pending and is cancelled
// before the run ends.
TEST_F(ShortPacketRunTest, ADataByteBehindTheShortPacketFailsTheFirstCompare) {
  pair.corruptFirst = true;
  stopOnError = true;
  EXPECT_EQ(U(Run(0, kTransferInterrupt)), 0x80000000u);
  EXPECT_EQ(Count("First Read Buffer Fails buffer compare RequestSize = 1024\n"), 1u);
  EXPECT_EQ(pair.cancels, 1);
  EXPECT_TRUE(pair.recoveries.empty());
  EXPECT_EQ(Text(0), "Device Speed[Low]  Transfer Type[Interrupt]  Method[IOC]\n");
}

// A missing device is an abort, but an unknown speed returns 0, which is neither a count of bytes
// nor a failure code. Neither case may write.
TEST_F(ShortPacketRunTest, NoTestDeviceOrABadSpeed) {
  EXPECT_EQ(U(Run(1, kTransferBulk, LOOPBACK_DEVICE{})), 0x90000000u);
  EXPECT_EQ(Count("Failed to find compliance device\n"), 1u);
  EXPECT_EQ(Run(5, kTransferBulk), 0);
  EXPECT_EQ(Count("Bad Device Speed Indicator [0x08x]\n"), 1u);
  EXPECT_EQ(pair.writes, 0u);
}

// Write 1 fails, and after the reset the writes 2 and 3 of the same size pass, so the run goes on
// to its normal end. With write 2 failing under stopOnError, the run ends with the write's own
// code and the line names the second write.
TEST_F(ShortPacketRunTest, AFailedWriteIsRetriedUnlessStopOnError) {
  pair.failWrite = 1;
  EXPECT_EQ(U(Run(2, kTransferBulk)), 0x4000400Eu) << "the retry passes";
  EXPECT_EQ(pair.recoveries, std::vector<bool>{true});
  EXPECT_EQ(Count("Loopback write of 1(0x00000001) bytes failed.   (" +
                  std::string(GetErrorText(suite.get(), static_cast<RETURN_CODE>(0x80004003u))) + ")[0x80004003]\n"),
            1u);
  EXPECT_EQ(Count("Retry #2\n"), 1u);
  EXPECT_EQ(Count("Continuing test\n"), 1u);
  pair = {};
  pair.failWrite = 2;  // the second write of size 1
  stopOnError = true;
  EXPECT_EQ(U(Run(2, kTransferBulk)), 0x80004003u);
  EXPECT_TRUE(pair.recoveries.empty());
  EXPECT_NE(log->All().find("2nd loopback write of 1(x00000001) bytes failed."), std::string::npos);
}

// Each of the four tries leaves read 2 pending, so there are four cancels for only three
// recoveries. The result is the stall code of the read, not the plain failure bit.
TEST_F(ShortPacketRunTest, AFailedFirstReadIsCancelledAndRetried) {
  pair.firstReadFails = true;
  EXPECT_EQ(U(Run(2, kTransferInterrupt)), 0x80004002u);
  EXPECT_EQ(pair.recoveries, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(pair.cancels, 4);
  EXPECT_NE(log->All().find("Loopback read of 1024(0x00000400) bytes failed. ("), std::string::npos);
}

// A failed read must be reported as such before its status is checked for a short packet;
// otherwise the log would blame the missing short packet instead of the stall.
TEST_F(ShortPacketRunTest, AFailedSecondReadIsRetriedAsAFailedRead) {
  pair.secondReadFails = true;
  EXPECT_EQ(U(Run(2, kTransferBulk)), 0x80004002u);
  EXPECT_EQ(pair.recoveries.size(), 3u);
  EXPECT_NE(log->All().find("2nd loopback read of 1024(0x00000400) bytes failed to complete.  ("), std::string::npos);
  EXPECT_EQ(log->All().find("Short Packet completion not detected"), std::string::npos);
}

// After the failed write both reads are in flight. Cancelling ends read 1, but read 2 stays lost,
// so the retry that a failed write would get is refused and the result is 0x80000000 instead of
// the write's code.
TEST_F(ShortPacketRunTest, AfterAFailedWriteBothReadsAreSettledBeforeTheRetry) {
  pair.failWrite = 1;
  pair.losesSecond = true;
  EXPECT_EQ(U(Run(2, kTransferBulk)), 0x80000000u);
  EXPECT_TRUE(pair.recoveries.empty());
  EXPECT_EQ(Count("Cancelled loopback read 2 did not complete within 10000 ms\n"), 1u);
}

// The first byte of read 2 is altered, hence the difference at offset 0x0 on each of the four
// tries. Both reads have ended by then, so there is nothing to cancel.
TEST_F(ShortPacketRunTest, TheSecondReadIsCheckedLikeTheFirst) {
  pair.corruptSecond = true;
  EXPECT_EQ(U(Run(2, kTransferBulk)), 0x80000000u);
  EXPECT_EQ(Count("Second Read Buffer Fails buffer compare\n"), 4u);
  EXPECT_EQ(Count("Buffer Difference at offset 0x0:    \n"), 4u);
  EXPECT_EQ(pair.cancels, 0);
}

// Three ways for a recovery to end: a device that does not return keeps the code of the original
// failure, a failed reopening gives its own code, and a reopening with a warning counts as open,
// so the tries go on until three recoveries are used up.
TEST_F(ShortPacketRunTest, ARecoveryThatFailsEndsTheRun) {
  pair.plainSuccess = true;
  pair.recoveryWorks = false;
  EXPECT_EQ(U(Run(2, kTransferBulk)), 0x80000000u);
  EXPECT_EQ(pair.recoveries.size(), 1u);
  pair = {};
  pair.plainSuccess = true;
  pair.reopen = static_cast<RETURN_CODE>(0x80003005u);
  EXPECT_EQ(U(Run(2, kTransferBulk)), 0x80003005u);
  EXPECT_EQ(pair.recoveries.size(), 1u);
  pair = {};
  pair.plainSuccess = true;
  pair.reopen = static_cast<RETURN_CODE>(0xC0000000u);  // a warning opens the pair
  EXPECT_EQ(U(Run(2, kTransferBulk)), 0x80000000u);
  EXPECT_EQ(pair.recoveries.size(), 3u);
}

// The abort is seen before the first write.
TEST_F(ShortPacketRunTest, AnOperatorAbortEndsTheRun) {
  pair.abort = true;
  EXPECT_EQ(U(Run(2, kTransferBulk)), 0x90000000u);
  EXPECT_EQ(pair.writes, 0u);
  EXPECT_EQ(Count("User aborted the test early.  Must run again.\n"), 1u);
}

// ---- the short control read's check ----

class DescriptorCheckTest : public SuiteFixture {};

// The arguments are the count read and, last, the length of the descriptor. The buffer is twice
// that length, since the check looks at as many bytes behind the descriptor as the descriptor has.
TEST_F(DescriptorCheckTest, ExactlyTheTotalLengthWithNothingBehindPasses) {
  std::vector<uint8_t> buffer(64, 0);
  EXPECT_EQ(CheckShortDescriptorRead(suite.get(), 32, buffer.data(), 32), 32);
  EXPECT_TRUE(log->lines.empty());
}

// The log holds a heading, one entry for each of the 32 bytes behind the descriptor and a closing
// newline, 34 in all. Byte 5 is entry 6 because the heading is entry 0.
TEST_F(DescriptorCheckTest, ABytePastTheDescriptorFailsWithTheDump) {
  std::vector<uint8_t> buffer(64, 0);
  buffer[32 + 5] = 0xAB;
  EXPECT_EQ(U(CheckShortDescriptorRead(suite.get(), 32, buffer.data(), 32)), 0x80000000u);
  ASSERT_EQ(log->lines.size(), 1u + 32u + 1u);
  EXPECT_EQ(Text(0), "Data corruption 5 bytes after 32 byte descriptor\n");
  EXPECT_EQ(log->lines[0].status, kLevelError);
  EXPECT_EQ(Text(1), "00 ");
  EXPECT_EQ(Text(6), "ab ");
  EXPECT_EQ(Text(33), "\n");
  log->lines.clear();
  buffer[32 + 5] = 0;
  // Index 63 is 31 bytes after the descriptor; this guards the upper end of the check against
  // being one byte short.
  buffer[63] = 1;  // the last byte of the buffer
  EXPECT_EQ(U(CheckShortDescriptorRead(suite.get(), 32, buffer.data(), 32)), 0x80000000u);
  EXPECT_EQ(Text(0), "Data corruption 31 bytes after 32 byte descriptor\n");
}

// A count above or below 32 is logged at error level but handed back unchanged, and the bytes
// behind are then left alone. A failure code is returned without a line here.
TEST_F(DescriptorCheckTest, AnotherCountIsLoggedButNotAFailure) {
  std::vector<uint8_t> buffer(64, 0);
  EXPECT_EQ(CheckShortDescriptorRead(suite.get(), 64, buffer.data(), 32), 64);
  EXPECT_EQ(Text(0), "Expected 32(0x20) read 64(0x40)\n");
  EXPECT_EQ(log->lines[0].status, kLevelError);
  log->lines.clear();
  buffer[40] = 9;  // not looked at when the count is wrong
  EXPECT_EQ(CheckShortDescriptorRead(suite.get(), 31, buffer.data(), 32), 31);
  EXPECT_EQ(log->lines.size(), 1u);
  log->lines.clear();
  EXPECT_EQ(U(CheckShortDescriptorRead(suite.get(), static_cast<RETURN_CODE>(0x80004008u), buffer.data(), 32)),
            0x80004008u);
  EXPECT_TRUE(log->lines.empty());
}

// ---- the exports' first checks ----

// A suite that does not validate: the short control read gives that status
// back as it is and starts no test.
TEST(ShortPacketExportTest, AnInvalidSuiteStartsNoControlRead) {
  // Runs through three different results, 0 among them, to show that the status is passed on
  // rather than replaced by a fixed one.
  for (const TEST_STATUS validation : {0x40000000u, 0x80000001u, 0u}) {
    auto suite = std::make_unique<hostctltest::ValidatedSuite>();
    auto* log = new CaptureLogger;  // the suite releases it with its other parts
    suite->LoggerSlot() = log;
    suite->BindLoggerAndInput();
    // The suite is registered globally, so the pointer must be cleared at the end of each pass,
    // before the unique_ptr destroys the suite.
    SetCurrentSuite(suite.get());
    suite->validation = validation;
    EXPECT_EQ(TD_5_09_ShortPacketControlTest(suite.get(), 2), validation) << std::hex << validation;
    // The start time line is the mark of a test that began, so its absence proves that the export
    // stopped at the validation.
    EXPECT_EQ(log->All().find("Start time: "), std::string::npos) << log->All();
    SetCurrentSuite(nullptr);
  }
}

// Without a suite there are no test services to run on: an abort, never a
// pass (and never a read through a missing suite).
TEST(ShortPacketExportTest, NoSuiteIsAnAbort) {
  // The run and body functions return the abort as the code 0x90000000; the export returns it as
  // the status kLevelAbort.
  EXPECT_EQ(U(ShortPacketLoopbackRun(nullptr, 2, kTransferBulk, LOOPBACK_IOC)), 0x90000000u);
  EXPECT_EQ(U(ShortPacketLoopbackRun(nullptr, 1, kTransferInterrupt, LOOPBACK_EVENT_DATA)), 0x90000000u);
  EXPECT_EQ(U(ShortPacketControlBody(nullptr, 2, LOOPBACK_IOC)), 0x90000000u);
  EXPECT_EQ(TD_5_09_ShortPacketControlTest(nullptr, 2), kLevelAbort);
}

}  // namespace
