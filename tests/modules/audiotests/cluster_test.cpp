// The cluster descriptor walk on byte fixtures: a well-formed cluster logs
// nothing, each fault its rows, and no input makes it read past the bytes
// it was handed.
#include <gtest/gtest.h>

#include <random>

#include <audiotests/cluster.h>

#include "recording_log.h"

namespace uac3test {
namespace {

using Bytes = std::vector<uint8_t>;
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
Bytes Cluster(uint8_t channels, std::vector<Bytes> segments, int extra = 0, uint8_t type = 0x26, uint8_t subtype = 0) {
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
  if (*c.line != '\0') EXPECT_NE(log.Find(c.line), nullptr) << testing::PrintToString(log.Texts());
  if (c.rows.empty()) EXPECT_TRUE(log.lines.empty()) << testing::PrintToString(log.Texts());
}

std::string CaseName(const testing::TestParamInfo<WalkCase>& info) { return info.param.name; }

Bytes TwoChannels() { return Cluster(2, {Info(0x02), End(), Info(0x03), End()}); }

Bytes Truncated(Bytes b, size_t keep) {
  b.resize(keep);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Walks, ClusterWalkTest,
    testing::Values(
        WalkCase{"TwoChannelsWellFormed", TwoChannels(), {}, ""},
        WalkCase{"AmbisonicChannels", Cluster(2, {Amb(1, 0, 2), End(), Amb(1, 1, 2), End()}), {}, ""},
        WalkCase{"ZeroChannelsSevenBytes", Cluster(0, {}), {Uac3Row(89)}, "Descriptor length not accurate."},
        WalkCase{"ZeroChannelsLonger", Cluster(0, {Info(0x02), End()}), {Uac3Row(104), Uac3Row(95)},
                 "Unappropriate length for zero channels."},
        WalkCase{"CommonBlockFirst", Cluster(2, {Seg(0x01, {0, 0}), End(), Info(0x02), End(), Info(0x03), End()}),
                 {Uac3Row(100), Uac3Row(101), W(103), Uac3Row(95)}, "Invalid segType: 0x01."},
        WalkCase{"WLengthOneMore", Cluster(2, {Info(0x02), End(), Info(0x03), End()}, 1), {Uac3Row(95)},
                 "Length Estimations not matching."},
        WalkCase{"RelationshipOutOfRange", Cluster(2, {Info(0x05), End(), Info(0x03), End()}), {Uac3Row(114)},
                 "Information segment channel relation unmatched."},
        WalkCase{"RelationshipUpperRanges", Cluster(3, {Info(0x25), End(), Info(0x80), End(), Info(0xBC), End()}), {},
                 ""},
        WalkCase{"RelationshipJustPastRanges", Cluster(1, {Info(0x26), End()}), {Uac3Row(114)}, ""},
        WalkCase{"RelationshipBelowSecondRange", Cluster(1, {Info(0x1F), End()}), {Uac3Row(114)}, ""},
        WalkCase{"RelationshipPastLastRange", Cluster(1, {Info(0xBD), End()}), {Uac3Row(114)}, ""},
        WalkCase{"InformationTooLongStops", Cluster(2, {Seg(0x20, {1, 2, 0, 0}), End(), Info(0x03), End()}),
                 {Uac3Row(116)}, "Information segment not matching length."},
        WalkCase{"SecondBlockOtherOrder", Cluster(2, {Info(0x02), End(), Amb(0, 0, 0), End()}), {W(103)}, ""},
        WalkCase{"NoInformationInBlock", Cluster(1, {Seg(0x22, {0, 0}), End()}),
                 {Uac3Row(99), Uac3Row(101)}, "First segment type not matching."},
        WalkCase{"SegmentAfterInformation", Cluster(1, {Info(0x02), Seg(0x22, {0, 0}), End()}),
                 {Uac3Row(100), Uac3Row(99), Uac3Row(102), Uac3Row(112)},
                 "Last segment before end segment not information or ambisonics."},
        WalkCase{"ChannelDescriptionBadLength", Cluster(1, {Seg(0x22, {0}), End()}),
                 {Uac3Row(99), Uac3Row(125), Uac3Row(101)}, "Channel descriptor segment not standard length."},
        WalkCase{"EndSegmentBadLength", Cluster(1, {Info(0x02), Seg(0xFF, {0})}), {Uac3Row(107)},
                 "End segment descriptor not standard length."},
        WalkCase{"ClusterDescriptionBadLength", Cluster(2, {Seg(0x01, {0}), End(), Info(2), End(), Info(3), End()}),
                 {Uac3Row(100), Uac3Row(108), Uac3Row(101), W(103), Uac3Row(95)},
                 "Cluster descriptor segment not standard length."},
        // A vendor segment of wLength 2 can only stand last: its type byte is
        // the first byte after it.
        WalkCase{"VendorSegmentTooShort", Cluster(2, {Info(0x02), End(), Seg(0xFE, {}, 2)}, 1),
                 {W(103), Uac3Row(99), Uac3Row(110), Uac3Row(127), Uac3Row(95)}, ""},
        WalkCase{"UnknownSegmentType", Cluster(1, {Info(0x02), Seg(0x30, {}), End()}),
                 {Uac3Row(100), Uac3Row(99), Uac3Row(102), Uac3Row(112)}, "Cluster descriptor not matching segment type."},
        WalkCase{"AmbisonicBadLengthStops", Cluster(2, {Seg(0x21, {1, 0, 2}), End(), Amb(1, 0, 2), End()}),
                 {Uac3Row(124)}, "Ambionic segment not matching length."},
        WalkCase{"AmbisonicAcnPastChannels", Cluster(1, {Amb(1, 2, 2), End()}), {Uac3Row(119)}, ""},
        WalkCase{"AmbisonicAcnEqualsChannels", Cluster(1, {Amb(1, 1, 2), End()}), {}, ""},
        WalkCase{"AmbisonicOrderingTooHigh", Cluster(1, {Amb(4, 0, 2), End()}), {Uac3Row(117)},
                 "Ambionic segment not matching compID."},
        WalkCase{"AmbisonicOrderingHighest", Cluster(1, {Amb(3, 0, 5), End()}), {}, ""},
        WalkCase{"AmbisonicNormTooHigh", Cluster(1, {Amb(1, 0, 6), End()}), {Uac3Row(122), Uac3Row(120)},
                 "Ambionic segment not matching ambNorm."},
        WalkCase{"AmbisonicGroupDiffers", Cluster(2, {Amb(1, 0, 2), End(), Amb(2, 1, 3), End()}),
                 {Uac3Row(118), Uac3Row(121)}, ""},
        WalkCase{"WrongTypeAndSubtype", Cluster(1, {Info(2), End()}, 0, 0xA6, 1),
                 {Usb2Row(0, TEST_STATUS_FAIL), Usb2Row(0, TEST_STATUS_FAIL), Uac3Row(96), Uac3Row(97)},
                 "Could not get cluster decriptor. (Status = 0x80000000)"},
        WalkCase{"SegmentOfLengthZeroEndsTheWalk", Cluster(2, {Info(2), End(), Seg(0x20, {1, 3, 0}, 0)}),
                 {Uac3Row(95)}, ""},
        WalkCase{"SegmentTypeZeroEndsTheWalk", Cluster(2, {Info(2), End(), Seg(0x00, {}), Info(3), End()}),
                 {W(103), Uac3Row(99), Uac3Row(95)}, "Cluster descriptor not matching segment type."},
        // Segments that run out exactly at wLength end the walk as a normal end
        // does: the length estimate matches.
        WalkCase{"SegmentsRunOutAtWLength", Cluster(2, {Info(2), End()}), {}, ""},
        // wLength claims the whole cluster, the bytes hold one block: the walk
        // stops at the bytes received.
        WalkCase{"BytesShorterThanWLength", Truncated(TwoChannels(), 16), {Uac3Row(95)}, ""}),
    CaseName);

// Any bytes at all: the walk ends and reads only what it was handed (ASan
// catches a read past the vector's end).
TEST(ClusterWalkFuzz, EndsOnAnyBytesWithinThem) {
  std::mt19937 random(1234);
  const Bytes seeds[] = {TwoChannels(), Cluster(2, {Amb(1, 0, 2), End(), Amb(1, 1, 2), End()})};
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

}  // namespace
}  // namespace uac3test
