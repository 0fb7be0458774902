// The cluster descriptor walk on byte fixtures: a well-formed cluster logs
// nothing, each fault its rows, and no input makes it read past the bytes
// it was handed.
#include <gtest/gtest.h>

#include <random>

#include <audiotests/cluster.h>

#include "ac_fixtures.h"
#include "recording_log.h"

namespace uac3test {
namespace {

constexpr TEST_STATUS kWarn = TEST_STATUS_WARNING;
constexpr uint32_t kFail = 0x80000000u;

Bytes Seg(uint8_t type, std::vector<uint8_t> body, int length = -1) {
  const size_t n = length < 0 ? body.size() + 3 : static_cast<size_t>(length);
  Bytes s = {static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8), type};
  s.insert(s.end(), body.begin(), body.end());
  return s;
}
Bytes Info(uint8_t relationship) { return Seg(0x20, {0x01, relationship, 0x00}); }
Bytes Amb(uint8_t ordering, uint8_t acn, uint8_t norm) { return Seg(0x21, {ordering, acn, norm, 0x00}); }
Bytes End() { return Seg(0xFF, {}); }

// A cluster of ID 0x0100 whose wLength is the bytes given plus `extra`.
Bytes ClusterOf(uint8_t channels, std::vector<Bytes> segments, int extra = 0, uint8_t type = 0x26, uint8_t subtype = 0) {
  Bytes body;
  for (const Bytes& s : segments) body.insert(body.end(), s.begin(), s.end());
  const size_t n = 7 + body.size() + extra;
  Bytes d = {static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8), type, subtype, 0x00, 0x01, channels};
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

struct WalkCase {
  const char* name;
  Bytes bytes;
  std::vector<Row> rows;
  const char* line;  // a line it must write (empty: none in particular)
};

Row W(uint32_t row) { return {"UAC3", row, kWarn}; }

class ClusterWalkTest : public testing::TestWithParam<WalkCase> {};

TEST_P(ClusterWalkTest, LogsTheRowsOfEachFault) {
  const WalkCase& c = GetParam();
  RecordingLog log;
  const RETURN_CODE rc = uac3::CheckClusterDescriptor(log, c.bytes);
  EXPECT_EQ(log.rows, c.rows) << testing::PrintToString(log.Texts());
  const bool failed = std::any_of(c.rows.begin(), c.rows.end(), [](const Row& r) { return r.status == TEST_STATUS_FAIL; });
  EXPECT_EQ(static_cast<uint32_t>(rc), failed ? kFail : 0u);
  if (*c.line != '\0') { EXPECT_NE(log.Find(c.line), nullptr) << testing::PrintToString(log.Texts()); }
  if (c.rows.empty()) { EXPECT_TRUE(log.lines.empty()) << testing::PrintToString(log.Texts()); }
}

std::string CaseName(const testing::TestParamInfo<WalkCase>& info) { return info.param.name; }

Bytes TwoChannels() { return ClusterOf(2, {Info(0x02), End(), Info(0x03), End()}); }

Bytes Truncated(Bytes b, size_t keep) {
  b.resize(keep);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Walks, ClusterWalkTest,
    testing::Values(
        WalkCase{"TwoChannelsWellFormed", TwoChannels(), {}, ""},
        WalkCase{"AmbisonicChannels", ClusterOf(2, {Amb(1, 0, 2), End(), Amb(1, 1, 2), End()}), {}, ""},
        WalkCase{"ZeroChannelsSevenBytes", ClusterOf(0, {}), {Uac3Row(89)}, "Descriptor length not accurate."},
        WalkCase{"ZeroChannelsLonger", ClusterOf(0, {Info(0x02), End()}), {Uac3Row(104), Uac3Row(95)},
                 "Unappropriate length for zero channels."},
        WalkCase{"CommonBlockFirst", ClusterOf(2, {Seg(0x01, {0, 0}), End(), Info(0x02), End(), Info(0x03), End()}),
                 {Uac3Row(100), Uac3Row(101), W(103), Uac3Row(95)}, "Invalid segType: 0x01."},
        // The vendor-defined common segment is another type to the table.
        WalkCase{"VendorCommonBlockFirst",
                 ClusterOf(2, {Seg(0x1F, {0, 0}), End(), Info(0x02), End(), Info(0x03), End()}),
                 {Uac3Row(100), Uac3Row(101), W(103), Uac3Row(95)}, "Cluster descriptor not matching segment type."},
        WalkCase{"WLengthOneMore", ClusterOf(2, {Info(0x02), End(), Info(0x03), End()}, 1), {Uac3Row(95)},
                 "Length Estimations not matching."},
        WalkCase{"RelationshipOutOfRange", ClusterOf(2, {Info(0x05), End(), Info(0x03), End()}), {Uac3Row(114)},
                 "Information segment channel relation unmatched."},
        WalkCase{"RelationshipFour", ClusterOf(1, {Info(0x04), End()}), {}, ""},
        // Eleven bytes are long enough for the header check; only the END's
        // own length and the missing information segment are reported.
        WalkCase{"ElevenBytesIsLongEnough", ClusterOf(1, {Seg(0xFF, {0})}), {Uac3Row(101), Uac3Row(107)},
                 "End segment descriptor not standard length."},
        WalkCase{"RelationshipUpperRanges", ClusterOf(3, {Info(0x25), End(), Info(0x80), End(), Info(0xBC), End()}), {},
                 ""},
        WalkCase{"RelationshipBelowThirdRange", ClusterOf(1, {Info(0x7F), End()}), {Uac3Row(114)}, ""},
        WalkCase{"OneChannelTenBytes", ClusterOf(1, {End()}), {Uac3Row(89), Uac3Row(101)}, ""},
        WalkCase{"VendorSegmentOfThree", ClusterOf(1, {Info(0x02), Seg(0xFE, {}), End()}),
                 {Uac3Row(100), Uac3Row(99), Uac3Row(102), Uac3Row(112)}, ""},
        WalkCase{"AmbisonicOrderingDiffersAlone", ClusterOf(2, {Amb(1, 0, 2), End(), Amb(2, 1, 2), End()}),
                 {Uac3Row(118)}, ""},
        // Two bytes past the last segment hold no segment header: the walk
        // ends there and only the length disagrees.
        WalkCase{"TwoBytesLeftAreNoSegment", ClusterOf(2, {Info(2), End(), Bytes{0x05, 0x00}}),
                 {Uac3Row(100), Uac3Row(95)}, "Segments end after 1 of 2 channel blocks."},
        // A stop ends the walk: the second block's fault is not reached.
        WalkCase{"StopSkipsLaterBlocks", ClusterOf(2, {Info(0x05), End(), Info(0x06), End()}), {Uac3Row(114)}, ""},
        WalkCase{"RelationshipJustPastRanges", ClusterOf(1, {Info(0x26), End()}), {Uac3Row(114)}, ""},
        WalkCase{"RelationshipBelowSecondRange", ClusterOf(1, {Info(0x1F), End()}), {Uac3Row(114)}, ""},
        WalkCase{"RelationshipPastLastRange", ClusterOf(1, {Info(0xBD), End()}), {Uac3Row(114)}, ""},
        WalkCase{"InformationTooLongStops", ClusterOf(2, {Seg(0x20, {1, 2, 0, 0}), End(), Info(0x03), End()}),
                 {Uac3Row(116)}, "Information segment not matching length."},
        WalkCase{"SecondBlockOtherOrder", ClusterOf(2, {Info(0x02), End(), Amb(0, 0, 0), End()}), {W(103)}, ""},
        WalkCase{"NoInformationInBlock", ClusterOf(1, {Seg(0x22, {0, 0}), End()}),
                 {Uac3Row(99), Uac3Row(101)}, "First segment type not matching."},
        WalkCase{"SegmentAfterInformation", ClusterOf(1, {Info(0x02), Seg(0x22, {0, 0}), End()}),
                 {Uac3Row(100), Uac3Row(99), Uac3Row(102), Uac3Row(112)},
                 "Last segment before end segment not information or ambisonics."},
        WalkCase{"ChannelDescriptionBadLength", ClusterOf(1, {Seg(0x22, {0}), End()}),
                 {Uac3Row(99), Uac3Row(125), Uac3Row(101)}, "Channel descriptor segment not standard length."},
        WalkCase{"EndSegmentBadLength", ClusterOf(1, {Info(0x02), Seg(0xFF, {0})}), {Uac3Row(107)},
                 "End segment descriptor not standard length."},
        WalkCase{"ClusterDescriptionBadLength", ClusterOf(2, {Seg(0x01, {0}), End(), Info(2), End(), Info(3), End()}),
                 {Uac3Row(100), Uac3Row(108), Uac3Row(101), W(103), Uac3Row(95)},
                 "Cluster descriptor segment not standard length."},
        // A vendor segment of wLength 2 can only stand last: its type byte is
        // the first byte after it.
        WalkCase{"VendorSegmentTooShort", ClusterOf(2, {Info(0x02), End(), Seg(0xFE, {}, 2)}, 1),
                 {W(103), Uac3Row(99), Uac3Row(110), Uac3Row(127), Uac3Row(100), Uac3Row(95)}, ""},
        WalkCase{"UnknownSegmentType", ClusterOf(1, {Info(0x02), Seg(0x30, {}), End()}),
                 {Uac3Row(100), Uac3Row(99), Uac3Row(102), Uac3Row(112)}, "Cluster descriptor not matching segment type."},
        WalkCase{"AmbisonicBadLengthStops", ClusterOf(2, {Seg(0x21, {1, 0, 2}), End(), Amb(1, 0, 2), End()}),
                 {Uac3Row(124)}, "Ambionic segment not matching length."},
        WalkCase{"AmbisonicAcnPastChannels", ClusterOf(1, {Amb(1, 2, 2), End()}), {Uac3Row(119)}, ""},
        WalkCase{"AmbisonicAcnEqualsChannels", ClusterOf(1, {Amb(1, 1, 2), End()}), {}, ""},
        WalkCase{"AmbisonicOrderingTooHigh", ClusterOf(1, {Amb(4, 0, 2), End()}), {Uac3Row(117)},
                 "Ambionic segment not matching compID."},
        WalkCase{"AmbisonicOrderingHighest", ClusterOf(1, {Amb(3, 0, 5), End()}), {}, ""},
        WalkCase{"AmbisonicNormTooHigh", ClusterOf(1, {Amb(1, 0, 6), End()}), {Uac3Row(122), Uac3Row(120)},
                 "Ambionic segment not matching ambNorm."},
        WalkCase{"AmbisonicGroupDiffers", ClusterOf(2, {Amb(1, 0, 2), End(), Amb(2, 1, 3), End()}),
                 {Uac3Row(118), Uac3Row(121)}, ""},
        // A type with bit 0 set but not bit 7 is only another type.
        WalkCase{"OddTypeNotReserved", ClusterOf(1, {Info(2), End()}, 0, 0x27, 0), {Uac3Row(96)},
                 "Could not get cluster decriptor. (Status = 0x80000000)"},
        WalkCase{"WrongTypeAndSubtype", ClusterOf(1, {Info(2), End()}, 0, 0xA6, 1),
                 {Usb2Row(0, TEST_STATUS_FAIL), Usb2Row(0, TEST_STATUS_FAIL), Uac3Row(96), Uac3Row(97)},
                 "Could not get cluster decriptor. (Status = 0x80000000)"},
        WalkCase{"SegmentOfLengthZeroEndsTheWalk", ClusterOf(2, {Info(2), End(), Seg(0x20, {1, 3, 0}, 0)}),
                 {Uac3Row(100), Uac3Row(95)}, "Segments end after 1 of 2 channel blocks."},
        WalkCase{"SegmentTypeZeroEndsTheWalk", ClusterOf(2, {Info(2), End(), Seg(0x00, {}), Info(3), End()}),
                 {W(103), Uac3Row(99), Uac3Row(95)}, "Cluster descriptor not matching segment type."},
        // Segments that run out exactly at wLength before bNrChannels blocks
        // ended: the length estimate matches, the channel count does not.
        WalkCase{"SegmentsRunOutAtWLength", ClusterOf(2, {Info(2), End()}), {Uac3Row(100)},
                 "Segments end after 1 of 2 channel blocks."},
        WalkCase{"ChannelCountOf255", ClusterOf(255, {Info(2), End(), Info(3), End()}), {Uac3Row(100)},
                 "Segments end after 2 of 255 channel blocks."},
        WalkCase{"NoSegmentForItsOneChannel", ClusterOf(1, {}, 4), {Uac3Row(100), Uac3Row(95)},
                 "Segments end after 0 of 1 channel blocks."},
        // wLength claims the whole cluster, the bytes hold one block: the walk
        // stops at the bytes received.
        WalkCase{"BytesShorterThanWLength", Truncated(TwoChannels(), 16), {Uac3Row(100), Uac3Row(95)}, ""}),
    CaseName);

// The first block's layout holds its first 16 segments: a later block is
// compared at positions 0 to 15 only (its 16th segment differs and warns,
// its 17th, where the first block had its END, is compared with nothing).
TEST(ClusterWalkLayout, HoldsTheFirstSixteenSegments) {
  std::vector<Bytes> segments = {Info(0x02)};
  for (int i = 0; i < 15; ++i) segments.push_back(Seg(0x22, {0, 0}));
  segments.push_back(End());
  segments.push_back(Info(0x03));
  for (int i = 0; i < 14; ++i) segments.push_back(Seg(0x22, {0, 0}));
  segments.push_back(Seg(0xFE, {}));
  segments.push_back(Seg(0x22, {0, 0}));
  segments.push_back(End());
  RecordingLog log;
  uac3::CheckClusterDescriptor(log, ClusterOf(2, segments));
  EXPECT_EQ(std::count(log.rows.begin(), log.rows.end(), W(103)), 1) << testing::PrintToString(log.Texts());
  EXPECT_EQ(std::count(log.rows.begin(), log.rows.end(), Uac3Row(95)), 0);
}

// Any bytes at all: the walk ends and reads only what it was handed (ASan
// catches a read past the vector's end).
TEST(ClusterWalkFuzz, EndsOnAnyBytesWithinThem) {
  std::mt19937 random(1234);
  const Bytes seeds[] = {TwoChannels(), ClusterOf(2, {Amb(1, 0, 2), End(), Amb(1, 1, 2), End()})};
  for (int round = 0; round < 4000; ++round) {
    Bytes b = seeds[round % 2];
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) b[random() % b.size()] = static_cast<uint8_t>(random());
    b.resize(random() % (b.size() + 1));
    std::vector<uint8_t> exact(b.begin(), b.end());
    exact.shrink_to_fit();
    RecordingLog log;
    uac3::CheckClusterDescriptor(log, exact);
  }
}

// ---- TD 4.08 against the simulated device ----

struct TestRun {
  RecordingLog log;
  std::vector<tagTS_CONTROL_REQUEST> sent;
};

// Every request the test makes, the device serving `set` with `spec`.
void RunClusterTest(TestRun& out, const Bytes& set, rigsim::Uac3Spec spec) {
  auto model = ConfiguredModel(set, std::move(spec));
  uac3::ClusterDescriptorTest(out.log, ServedBy(*model, &out.sent), set);
}

// The reads of the descriptors' bytes (not of their lengths): ID and interface.
std::vector<std::pair<uint16_t, uint16_t>> FullReads(const TestRun& run) {
  std::vector<std::pair<uint16_t, uint16_t>> reads;
  for (const tagTS_CONTROL_REQUEST& r : run.sent)
    if (r.inLength != 2) reads.emplace_back(r.wValue, r.wIndex);
  return reads;
}

rigsim::Uac3Spec GoodClusters() {
  rigsim::Uac3Spec spec;
  spec.highCapability = {{0, 1, ClusterOf(2, {Info(0x02), End(), Info(0x03), End()})}};
  spec.highCapability[0].bytes[4] = 1;
  spec.highCapability[0].bytes[5] = 0;
  spec.highCapability.push_back({0, 2, ClusterOf(1, {Info(0x01), End()})});
  spec.highCapability[1].bytes[4] = 2;
  spec.highCapability[1].bytes[5] = 0;
  return spec;
}

TEST(ClusterTest, ReadsEveryReferenceThenTheStreamingInterfacesOwn) {
  TestRun run;
  RunClusterTest(run, FullTopology(), GoodClusters());
  EXPECT_TRUE(run.log.rows.empty()) << testing::PrintToString(run.log.Texts());
  const auto reads = FullReads(run);
  ASSERT_FALSE(reads.empty());
  for (size_t i = 0; i + 1 < reads.size(); ++i) EXPECT_EQ(reads[i].second, 0) << i;
  EXPECT_EQ(reads.back(), (std::pair<uint16_t, uint16_t>{1, 1}));
  EXPECT_EQ(run.log.Find("skipping this Test case"), nullptr);
}

// Only the AS interface descriptor (class-specific, subtype 1) right after an
// AudioStreaming interface names a cluster for the second pass: not the AC
// header after the AudioControl interface (subtype 1 too), not another
// class-specific descriptor after an AudioStreaming interface.
TEST(ClusterTest, TheSecondPassReadsOnlyWhatAnAsInterfaceDescriptorNames) {
  Bytes set = FullTopology(TopologyEntities(), 0x01, 0x00020000);
  const Bytes extra = Concat({Interface(2, 0x02, 0x30), {0x0A, 0x24, 0x02, 0, 0, 0, 0, 0, 0x02, 0x00}});
  set.insert(set.end(), extra.begin(), extra.end());
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  TestRun run;
  RunClusterTest(run, set, GoodClusters());
  EXPECT_TRUE(run.log.rows.empty()) << testing::PrintToString(run.log.Texts());
  EXPECT_EQ(run.log.Find("Interface = 0x02"), nullptr);
  const auto reads = FullReads(run);
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back(), (std::pair<uint16_t, uint16_t>{1, 1}));
  EXPECT_EQ(std::count_if(reads.begin(), reads.end(), [](const auto& r) { return r.second != 0; }), 1);
  const TestRun plain = [] {
    TestRun r;
    RunClusterTest(r, FullTopology(), GoodClusters());
    return r;
  }();
  EXPECT_EQ(reads.size(), FullReads(plain).size());
}

TEST(ClusterTest, AnotherDescriptorIdIsLoggedAndStillWalked) {
  rigsim::Uac3Spec spec = GoodClusters();
  spec.highCapability[1].bytes[4] = 7;
  spec.highCapability[1].bytes[0] += 1;  // and a length one too long
  spec.highCapability[1].bytes.push_back(0);
  TestRun run;
  RunClusterTest(run, FullTopology(), spec);
  std::vector<uint32_t> rows;
  for (const Row& r : run.log.rows) rows.push_back(r.row);
  EXPECT_NE(std::find(rows.begin(), rows.end(), 98u), rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), 95u), rows.end());
  EXPECT_TRUE(std::all_of(rows.begin(), rows.end(), [](uint32_t r) { return r == 98 || r == 95; }));
}

TEST(ClusterTest, AFailedReadEndsTheTestWithItsRows) {
  rigsim::Uac3Spec spec = GoodClusters();
  spec.highCapability.pop_back();  // cluster 2 unknown: the read STALLs
  TestRun run;
  RunClusterTest(run, FullTopology(), spec);
  ASSERT_GE(run.log.rows.size(), 2u);
  EXPECT_EQ(run.log.rows[run.log.rows.size() - 2], Uac3Row(130));
  EXPECT_EQ(run.log.rows.back(), Uac3Row(131));
  EXPECT_NE(run.log.Find("Could not get HCD. (Status = 0x80004008)"), nullptr)
      << testing::PrintToString(run.log.Texts());
  EXPECT_NE(run.sent.back().wValue, 1);  // nothing read after the failure
}

// A descriptor whose length reads as 0 is still read: it is walked (and
// fails) as the device sent it.
TEST(ClusterTest, ADescriptorOfLengthZeroIsWalked) {
  rigsim::Uac3Spec spec = GoodClusters();
  spec.highCapability[1].bytes = {0x00, 0x00};
  TestRun run;
  RunClusterTest(run, FullTopology(), spec);
  std::vector<uint32_t> rows;
  for (const Row& r : run.log.rows) rows.push_back(r.row);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), 130u), 0) << testing::PrintToString(run.log.Texts());
  EXPECT_NE(std::find(rows.begin(), rows.end(), 96u), rows.end()) << testing::PrintToString(run.log.Texts());
}

TEST(ClusterTest, NoReferenceLogsTheRedSkipLine) {
  TestRun run;
  RunClusterTest(run, Configuration({Iad(0x01, 0x01, 0x30), Interface(0, 0x01, 0x30), AcHeader({})}), GoodClusters());
  EXPECT_TRUE(run.sent.empty());
  const LineSeen* skip = run.log.Find("There are no High Capability Cluster descriptors ID's,so skipping this Test case.");
  ASSERT_NE(skip, nullptr);
  EXPECT_EQ(skip->style, uac3::Style::NotFound);
  EXPECT_EQ(skip->status, TEST_STATUS_INFO);
}

TEST(ClusterTest, NoInterfaceEndsAtAbort) {
  TestRun run;
  RunClusterTest(run, Configuration({}), GoodClusters());
  const LineSeen* line = run.log.Find("Interface Descriptor is not found.");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ABORT);
}

}  // namespace
}  // namespace uac3test
