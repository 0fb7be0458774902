// The extended terminal segment walk and the connectors checks on byte
// fixtures (a well-formed descriptor logs nothing, each fault its rows, no
// input makes a walk read past the bytes it was handed), and TD 4.11 and
// TD 4.12 against the simulated device.
#include <gtest/gtest.h>

#include <random>

#include <audiotests/hc_terminal.h>

#include "ac_fixtures.h"
#include "recording_log.h"

namespace uac3test {
namespace {

using uac3::SegmentWalkEnd;

// Builds a segment as a little-endian two-byte wLength, the type, then zeros up to the length. A
// length below 3 still yields the three header bytes, so Seg(0x20, 0) is 00 00 20: a segment that
// claims no length but can be read.
Bytes Seg(uint8_t type, size_t length) {
  Bytes s = {static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8), type};
  s.resize(std::max<size_t>(length, 3), 0x00);
  return s;
}
// Eleven bytes is the length the walk accepts; the cases pass 10 and 12 to miss it on either side.
Bytes Bandwidth(size_t length = 11) { return Seg(0x20, length); }
// Closes a channel block: the walk counts one block for each of these, and compares that count
// with the descriptor's channel count.
Bytes End() { return Seg(0xFF, 3); }

// An extended terminal descriptor of ID 0x0100 whose wLength is the bytes
// given plus `extra`.
Bytes ExtendedOf(uint8_t channels, std::vector<Bytes> segments, int extra = 0, uint8_t type = 0x24,
                 uint8_t subtype = 0x04, uint16_t id = 0x0100) {
  Bytes body;
  for (const Bytes& s : segments) body.insert(body.end(), s.begin(), s.end());
  // Seven bytes come before the segments: wLength, type, subtype, the two-byte ID and the channel
  // count. A Bandwidth and an END thus give 7 + 11 + 3 = 21. `extra` alters only the claimed
  // length, never the bytes; a negative one wraps in size_t and still comes out right, as 31 - 9 =
  // 22.
  const size_t n = 7 + body.size() + extra;
  Bytes d = Concat({{static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8), type, subtype}, Le16(id), {channels}});
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

// A row expected at warning status, which the cases use for row 167, the block whose layout
// differs from the first.
Row W(uint32_t row) { return {"UAC3", row, TEST_STATUS_WARNING}; }

// A descriptor and what the walk must make of it. `rows` is compared whole and in order, so an
// extra, missing or swapped row fails the case.
struct SegmentCase {
  const char* name;
  Bytes bytes;
  std::vector<Row> rows;
  SegmentWalkEnd end;
  const char* line;  // a line it must write (empty: none at all)
};

class ExtendedTerminalWalkTest : public testing::TestWithParam<SegmentCase> {};

TEST_P(ExtendedTerminalWalkTest, LogsTheRowsOfEachFault) {
  const SegmentCase& c = GetParam();
  RecordingLog log;
  EXPECT_EQ(uac3::WalkExtendedTerminalSegments(log, c.bytes), c.end);
  EXPECT_EQ(log.rows, c.rows) << testing::PrintToString(log.Texts());
  // Rows and lines are recorded apart, so an empty `line` forbids written lines even in a case
  // that expects rows. `line` is dereferenced here and must not be null.
  if (*c.line == '\0') {
    EXPECT_TRUE(log.lines.empty()) << testing::PrintToString(log.Texts());
  } else {
    EXPECT_NE(log.Find(c.line), nullptr) << testing::PrintToString(log.Texts());
  }
}

// Cuts the bytes received while wLength goes on claiming the full size. `keep` must not exceed the
// size, or the resize would add zeros instead.
Bytes Truncated(Bytes b, size_t keep) {
  b.resize(keep);
  return b;
}

// One channel with three kinds of segment, 7 + 11 + 15 + 15 + 3 = 51 bytes in all. It is also what
// the simulated good device serves and a seed of the fuzz loop, so it has to stay free of faults.
Bytes FullBlock() { return ExtendedOf(1, {Bandwidth(), Seg(0x23, 15), Seg(0x24, 15), End()}); }

// Completed says that the walk reached its end, not that it found nothing: several cases below
// expect rows together with this value.
constexpr SegmentWalkEnd kDone = SegmentWalkEnd::Completed;
constexpr SegmentWalkEnd kStop = SegmentWalkEnd::Stopped;

// Row 163 stands for fewer blocks than channels and row 165 for a wLength that does not match
// where the walk ended. Both are judged after the walk, so a stop hides them:
// PositionRThetaPhiOfSixteen has a wLength one too large but logs no 165, whereas
// PositionXyzOfFourteenGoesOn, which is not stopped, does. Most faults in a segment's length log
// the row of that segment and then 168; an END of the wrong length logs 170 alone.
INSTANTIATE_TEST_SUITE_P(
    Walks, ExtendedTerminalWalkTest,
    testing::Values(
        SegmentCase{"BandwidthAndEndOfTwentyOne", ExtendedOf(1, {Bandwidth(), End()}), {}, kDone, ""},
        SegmentCase{"EverySegmentOfTheGoodDevice", FullBlock(), {}, kDone, ""},
        SegmentCase{"TwoBlocksSameOrder", ExtendedOf(2, {Bandwidth(), End(), Bandwidth(), End()}), {}, kDone, ""},
        SegmentCase{"ZeroChannelsSevenBytes", ExtendedOf(0, {}), {}, kDone, ""},
        SegmentCase{"ZeroChannelsLonger", ExtendedOf(0, {End()}), {Uac3Row(165)}, kDone, ""},
        SegmentCase{"WLengthOneMore", ExtendedOf(1, {Bandwidth(), End()}, 1), {Uac3Row(165)}, kDone, ""},
        SegmentCase{"BandwidthOfTen", ExtendedOf(1, {Bandwidth(10), End()}), {Uac3Row(172), Uac3Row(168)}, kStop,
                    "Bandwidth segment descriptor not standard length."},
        SegmentCase{"BandwidthOfTwelve", ExtendedOf(1, {Bandwidth(12), End()}), {Uac3Row(172), Uac3Row(168)}, kStop,
                    "Bandwidth segment descriptor not standard length."},
        // A position XYZ segment of the wrong length does not stop the walk:
        // the later faults are still reached.
        SegmentCase{"PositionXyzOfFourteenGoesOn", ExtendedOf(1, {Seg(0x23, 14), End()}, 1),
                    {Uac3Row(175), Uac3Row(168), Uac3Row(165)}, kDone, ""},
        SegmentCase{"PositionRThetaPhiOfSixteen", ExtendedOf(1, {Seg(0x24, 16), End()}, 1),
                    {Uac3Row(176), Uac3Row(168)}, kStop, ""},
        SegmentCase{"MagnitudeResponseOfItsLength", ExtendedOf(2, {Seg(0x21, 12), End(), Seg(0x21, 12), End()}), {},
                    kDone, ""},
        SegmentCase{"MagnitudeResponseOneShort", ExtendedOf(2, {Seg(0x21, 11), End(), Seg(0x21, 12), End()}),
                    {Uac3Row(173), Uac3Row(168)}, kStop, ""},
        SegmentCase{"MagnitudePhaseOfItsLength", ExtendedOf(1, {Seg(0x22, 14), End()}), {}, kDone, ""},
        SegmentCase{"MagnitudePhaseOneLonger", ExtendedOf(1, {Seg(0x22, 15), End()}), {Uac3Row(174), Uac3Row(168)},
                    kStop, ""},
        SegmentCase{"ChannelVendorOfThree", ExtendedOf(1, {Seg(0xFE, 3), End()}), {}, kDone, ""},
        // A vendor segment of wLength 2 can only stand last: the END after it
        // is read from the byte that follows its two.
        SegmentCase{"ChannelVendorOfTwo", ExtendedOf(1, {Bytes{0x02, 0x00}, Bytes{0xFE}, End()}),
                    {Uac3Row(177), Uac3Row(168)}, kStop, ""},
        SegmentCase{"EndOfFour", ExtendedOf(2, {Bandwidth(), Seg(0xFF, 4), Bandwidth(), End()}), {Uac3Row(170)},
                    kStop, ""},
        SegmentCase{"VendorCommonOfThree", ExtendedOf(1, {Seg(0x1F, 3), Bandwidth(), End()}),
                    {Uac3Row(171), Uac3Row(168)}, kStop, ""},
        SegmentCase{"VendorCommonLonger", ExtendedOf(1, {Seg(0x1F, 6), Bandwidth(), End()}), {Uac3Row(170)}, kStop,
                    ""},
        SegmentCase{"SecondBlockOtherOrder", ExtendedOf(2, {Bandwidth(), End(), Seg(0x23, 15), End()}), {W(167)}, kDone,
                    ""},
        SegmentCase{"SecondBlockLonger", ExtendedOf(2, {Bandwidth(), End(), Bandwidth(), Seg(0x23, 15), End()}),
                    {W(167)}, kDone, ""},
        // The first block's layout holds 16 entries: the 17th segment of a
        // later block is compared with nothing.
        SegmentCase{"LayoutOfSixteenEntries",
                    ExtendedOf(2, {Seg(0x23, 15), Seg(0x23, 15), Seg(0x23, 15), Seg(0x23, 15), Seg(0x23, 15),
                                   Seg(0x23, 15), Seg(0x23, 15), Seg(0x23, 15), Seg(0x23, 15), Seg(0x23, 15),
                                   Seg(0x23, 15), Seg(0x23, 15), Seg(0x23, 15), Seg(0x23, 15), Seg(0x23, 15),
                                   Seg(0x23, 15), End(), Seg(0x23, 15), Seg(0x23, 15), Seg(0x23, 15),
                                   Seg(0x23, 15), Seg(0x23, 15), Seg(0x23, 15), Seg(0x23, 15), Seg(0x23, 15),
                                   Seg(0x23, 15), Seg(0x23, 15), Seg(0x23, 15), Seg(0x23, 15), Seg(0x23, 15),
                                   Seg(0x23, 15), Seg(0x23, 15), Seg(0x23, 15), Seg(0x23, 15), End()}),
                    {}, kDone, ""},
        SegmentCase{"UnknownTypeIsRead", ExtendedOf(1, {Seg(0x30, 4), End()}), {}, kDone, ""},
        // A segment of no length stops the walk short of the second block.
        SegmentCase{"SegmentOfLengthZeroEndsTheWalk", ExtendedOf(2, {Bandwidth(), End(), Seg(0x20, 0)}, 8),
                    {Uac3Row(163), Uac3Row(165)}, kDone, "Segments end after 1 of 2 channel blocks."},
        SegmentCase{"SegmentTypeZeroEndsTheWalk", ExtendedOf(2, {Bandwidth(), End(), Seg(0x00, 3), Bandwidth(12)}),
                    {W(167), Uac3Row(165)}, kDone, ""},
        // Segments that run out at wLength before bNrChannels blocks ended:
        // the length matches, the channel count does not.
        SegmentCase{"SegmentsRunOutAtWLength", ExtendedOf(2, {Bandwidth(), End()}), {Uac3Row(163)}, kDone,
                    "Segments end after 1 of 2 channel blocks."},
        SegmentCase{"ChannelCountOf255", ExtendedOf(255, {Bandwidth(), End(), Bandwidth(), End()}), {Uac3Row(163)},
                    kDone, "Segments end after 2 of 255 channel blocks."},
        SegmentCase{"NoSegmentForItsOneChannel", ExtendedOf(1, {}), {Uac3Row(163)}, kDone,
                    "Segments end after 0 of 1 channel blocks."},
        // wLength claims two blocks, the bytes hold one: the walk stops at the
        // bytes received, and a fault past them is never read.
        SegmentCase{"BytesShorterThanWLength",
                    Truncated(ExtendedOf(2, {Bandwidth(), End(), Bandwidth(10), End()}), 21),
                    {Uac3Row(163), Uac3Row(165)}, kDone, "Segments end after 1 of 2 channel blocks."},
        // A segment header cut by wLength is not read either.
        SegmentCase{"SegmentHeaderPastWLength", ExtendedOf(2, {Bandwidth(), End(), Bandwidth(10)}, -9),
                    {Uac3Row(163), Uac3Row(165)}, kDone, "Segments end after 1 of 2 channel blocks."}),
    [](const testing::TestParamInfo<SegmentCase>& info) { return std::string(info.param.name); });

// Any bytes at all: the walk ends and reads only what it was handed (ASan
// catches a read past the vector's end).
TEST(ExtendedTerminalWalkFuzz, EndsOnAnyBytesWithinThem) {
  // A fixed seed, and plain remainders in place of library distributions, so each run makes the
  // same inputs and a failure can be repeated.
  std::mt19937 random(4711);
  const Bytes seeds[] = {FullBlock(), ExtendedOf(2, {Seg(0x21, 12), End(), Seg(0x22, 22), End()})};
  for (int round = 0; round < 4000; ++round) {
    Bytes b = seeds[round % 2];
    // One to four bytes are overwritten. The same position may be drawn twice, and a new value may
    // equal the old one, so some inputs differ less than the count suggests.
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) b[random() % b.size()] = static_cast<uint8_t>(random());
    // The new size runs from 0 to the full size, both included, so the empty input and the uncut
    // one are tried too.
    b.resize(random() % (b.size() + 1));
    // Shrinking `b` leaves its old capacity in place, and a read past its end would land in memory
    // it still owns. The copy is allocated for the shorter size, which lets the sanitizer see such
    // a read.
    std::vector<uint8_t> exact(b.begin(), b.end());
    exact.shrink_to_fit();
    RecordingLog log;
    // The result is not looked at: returning at all, without a bad read, is what the round asks
    // for.
    uac3::WalkExtendedTerminalSegments(log, exact);
  }
}

// ---- Connectors ----

//                                                      baConID  cluster  type  attributes  string  colour
Bytes Group(uint8_t id, uint16_t cluster, uint8_t type = 0x02, uint8_t attributes = 0x06) {
  // A group is 11 bytes: the ID, the two-byte cluster, the type, the attributes and six zeros. The
  // defaults, type 0x02 and attributes 0x06, log nothing, so a case changes only the field it is
  // about.
  return Concat({{id}, Le16(cluster), {type, attributes, 0, 0, 0, 0, 0, 0}});
}

// A `count` of 0xFF means the number of groups given, so a real count of 255 cannot be asked for.
// As in ExtendedOf, `extra` changes the claimed length and leaves the bytes alone.
Bytes ConnectorsOf(std::vector<Bytes> groups, int extra = 0, uint8_t count = 0xFF, uint8_t type = 0x24,
                   uint8_t subtype = 0x0F, uint16_t id = 0x0200) {
  Bytes body;
  for (const Bytes& g : groups) body.insert(body.end(), g.begin(), g.end());
  const size_t n = 7 + body.size() + extra;
  const uint8_t connectors = count == 0xFF ? static_cast<uint8_t>(groups.size()) : count;
  Bytes d = Concat({{static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8), type, subtype}, Le16(id),
                    {connectors}});
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

// The topology with the microphone naming extended terminal 0100h and
// connectors 0200h, and the speaker naming `speakerExtended`.
Bytes TerminalSet(uint16_t speakerExtended = 0, uint16_t speakerConnectors = 0) {
  // Terminals 1, 2 and 6 are the ones a connector may name; 4 is a feature unit and 7 is not
  // there, which the cases below use as wrong names. An ID of 0 names no descriptor. The
  // microphone comes before the speaker, so its IDs are read first.
  return FullTopology({InputTerminal(1, 0x0101, 1), InputTerminal(2, 0x0201, 2, 0x0100, 0x0200),
                       SelectorUnit(3, {1, 2}), FeatureUnit(4, 3, 2), UpDownMixUnit(5, 4, {1, 2}),
                       OutputTerminal(6, 0x0301, 5, speakerExtended, speakerConnectors), ClockSource(9)});
}

// Like SegmentCase, but with the check's return value in place of the walk's end: `goesOn` false
// means that the test must not go on to the next ID.
struct ConnectorCase {
  const char* name;
  Bytes bytes;
  std::vector<Row> rows;
  const char* line;  // a line it must write (empty: none at all)
  bool goesOn = true;
};

class ConnectorsCheckTest : public testing::TestWithParam<ConnectorCase> {};

TEST_P(ConnectorsCheckTest, LogsTheRowsOfEachFault) {
  const ConnectorCase& c = GetParam();
  RecordingLog log;
  // The check is given the configuration set as well, since whether a connector's ID names a
  // terminal can only be told from there. 0x0200 is the ID the descriptor was asked for by.
  EXPECT_EQ(uac3::CheckConnectorsDescriptor(log, TerminalSet(), 0x0200, c.bytes), c.goesOn);
  EXPECT_EQ(log.rows, c.rows) << testing::PrintToString(log.Texts());
  if (*c.line == '\0') {
    EXPECT_TRUE(log.lines.empty()) << testing::PrintToString(log.Texts());
  } else {
    EXPECT_NE(log.Find(c.line), nullptr) << testing::PrintToString(log.Texts());
  }
}

const char* const kLengthLine = "High Capability Descriptors Length not matching.";
// Written when two groups share a baConID, although it reads like the rule itself. It comes as a
// plain line: SameConnectorIdTwice expects no row.
const char* const kSameIdLine =
    "The field baConID(i) of the Connectors descriptor contains a unique identifier for Connector(i).";

// The attributes hold the gender in bits 0 and 1, and bit 2 must be set. 0x06 is gender 2 with bit
// 2 set and logs nothing; 0x02 is the same gender without the bit and logs 191; 0x00 logs 187 for
// the neutral gender and 191 as well. Genders 1 and 3 both log 190, and male adds 188 and 189. A
// cluster used three times logs 184 three times, one for each pair. Types up to 0x23 and 0xFF
// pass, 0x24 does not.
INSTANTIATE_TEST_SUITE_P(
    Checks, ConnectorsCheckTest,
    testing::Values(
        ConnectorCase{"OneFemaleConnectorOnTheMicrophone", ConnectorsOf({Group(2, 2)}), {}, ""},
        ConnectorCase{"OnTheSpeakerToo", ConnectorsOf({Group(2, 2), Group(6, 1)}), {}, ""},
        ConnectorCase{"NoConnectors", ConnectorsOf({}), {}, ""},
        ConnectorCase{"TypeLastDefined", ConnectorsOf({Group(2, 2, 0x23)}), {}, ""},
        ConnectorCase{"TypeUndefined", ConnectorsOf({Group(2, 2, 0xFF)}), {}, ""},
        ConnectorCase{"TypeReserved", ConnectorsOf({Group(2, 2, 0x24)}), {Uac3Row(183), Uac3Row(185), Uac3Row(186)},
                      ""},
        ConnectorCase{"NamesAFeatureUnit", ConnectorsOf({Group(4, 2)}), {Uac3Row(183)}, ""},
        ConnectorCase{"NamesNoEntity", ConnectorsOf({Group(7, 2)}), {Uac3Row(183)}, ""},
        ConnectorCase{"NamesNothing", ConnectorsOf({Group(0, 2)}), {Uac3Row(183)}, ""},
        ConnectorCase{"SameClusterTwice", ConnectorsOf({Group(2, 2), Group(6, 2)}), {Uac3Row(184)}, ""},
        ConnectorCase{"SameClusterThrice", ConnectorsOf({Group(2, 2), Group(6, 2), Group(1, 2)}),
                      {Uac3Row(184), Uac3Row(184), Uac3Row(184)}, ""},
        ConnectorCase{"SameConnectorIdTwice", ConnectorsOf({Group(2, 1), Group(2, 2)}), {}, kSameIdLine},
        ConnectorCase{"GenderNeutral", ConnectorsOf({Group(2, 2, 0x02, 0x04)}), {Uac3Row(187)}, ""},
        ConnectorCase{"Male", ConnectorsOf({Group(2, 2, 0x02, 0x05)}), {Uac3Row(190), Uac3Row(188), Uac3Row(189)},
                      ""},
        ConnectorCase{"ReservedGender", ConnectorsOf({Group(2, 2, 0x02, 0x07)}), {Uac3Row(190)}, ""},
        ConnectorCase{"ReservedGenderBitTwoClear", ConnectorsOf({Group(2, 2, 0x02, 0x03)}), {Uac3Row(190), Uac3Row(191)},
                      ""},
        ConnectorCase{"BitTwoClear", ConnectorsOf({Group(2, 2, 0x02, 0x02)}), {Uac3Row(191)}, ""},
        ConnectorCase{"NothingSet", ConnectorsOf({Group(2, 2, 0x02, 0x00)}), {Uac3Row(187), Uac3Row(191)}, ""},
        ConnectorCase{"WLengthOneMore", ConnectorsOf({Group(2, 2)}, 1), {Uac3Row(181)}, kLengthLine},
        // A count the bytes do not hold: the second group starts within
        // wLength with the bytes read inside it, so it is read (its cluster
        // repeats the first's); cut before its bmaConAttributes it is not.
        ConnectorCase{"CountPastWLength", ConnectorsOf({Group(2, 2), Group(6, 2)}, -1), {Uac3Row(181), Uac3Row(184)},
                      kLengthLine},
        ConnectorCase{"GroupCutBeforeItsAttributes", ConnectorsOf({Group(2, 2), Group(6, 2)}, -7), {Uac3Row(181)},
                      kLengthLine},
        ConnectorCase{"CountAboveGroups", ConnectorsOf({Group(2, 2)}, 0, 3), {Uac3Row(181)}, kLengthLine},
        ConnectorCase{"ReservedTypeBit", ConnectorsOf({Group(2, 2)}, 0, 0xFF, 0xA4),
                      {Usb2Row(0, TEST_STATUS_FAIL)}, "Descriptor Type not accurate."},
        ConnectorCase{"OtherSubtypeIsSkipped", ConnectorsOf({Group(4, 2, 0x24, 0)}, 0, 0xFF, 0x24, 0x0E), {},
                      "Descriptors not matching."},
        ConnectorCase{"IdZero", ConnectorsOf({Group(4, 2, 0x24)}, 0, 0xFF, 0x24, 0x0F, 0), {Uac3Row(180), Uac3Row(179)},
                      "", false}),
    [](const testing::TestParamInfo<ConnectorCase>& info) { return std::string(info.param.name); });

// Bytes shorter than wLength: only the groups whose bytes read were
// received are read (the second ends before its bmaConAttributes).
TEST(ConnectorsCheck, ReadsOnlyTheGroupsReceived) {
  Bytes bytes = ConnectorsOf({Group(2, 2), Group(6, 2)});
  // Keeps the header, the first group and four bytes of the second: its ID, cluster and type, but
  // not the attributes that follow. wLength still claims 29. The second group repeats cluster 2,
  // so reading it would log row 184, and the empty rows show that it was left out.
  bytes.resize(7 + 11 + 4);
  bytes.shrink_to_fit();
  RecordingLog log;
  EXPECT_TRUE(uac3::CheckConnectorsDescriptor(log, TerminalSet(), 0x0200, bytes));
  EXPECT_TRUE(log.rows.empty()) << testing::PrintToString(log.Texts());
}

// The ID the terminals use for connectors is also a cluster's: the test ends.
TEST(ConnectorsCheck, AnIdSharedWithAClusterEndsTheTest) {
  RecordingLog log;
  // The descriptor carries the very ID it was asked for by, so the clash with cluster 1 is the
  // only thing wrong with the ID. The rows are the same two, in the same order, as for an ID of 0.
  EXPECT_FALSE(uac3::CheckConnectorsDescriptor(log, TerminalSet(), 0x0001, ConnectorsOf({Group(2, 2)}, 0, 0xFF, 0x24,
                                                                                        0x0F, 0x0001)));
  EXPECT_EQ(log.rows, (std::vector<Row>{Uac3Row(180), Uac3Row(179)}));
}

TEST(ConnectorsCheckFuzz, EndsOnAnyBytesWithinThem) {
  std::mt19937 random(815);
  const Bytes set = TerminalSet();
  // The last group has a reserved type and attributes with bit 2 clear, so the seed reaches the
  // fault paths even before a byte is changed.
  const Bytes seed = ConnectorsOf({Group(2, 2), Group(6, 1), Group(1, 2, 0x24, 0x01)});
  for (int round = 0; round < 4000; ++round) {
    Bytes b = seed;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) b[random() % b.size()] = static_cast<uint8_t>(random());
    b.resize(random() % (b.size() + 1));
    std::vector<uint8_t> exact(b.begin(), b.end());
    exact.shrink_to_fit();
    RecordingLog log;
    uac3::CheckConnectorsDescriptor(log, set, 0x0200, exact);
  }
}

// ---- TD 4.11 and TD 4.12 against the simulated device ----

struct TestRun {
  // What a run leaves behind: the log, and the requests sent to the model in their order,
  // including the two-byte reads of the lengths.
  RecordingLog log;
  std::vector<tagTS_CONTROL_REQUEST> sent;
};

// Adds to the plain topology's device, so whatever IDs are not listed here remain unknown to it
// and a read of them fails.
rigsim::Uac3Spec DeviceWith(std::vector<rigsim::Uac3HighCapability> descriptors) {
  rigsim::Uac3Spec spec = TopologySpec();
  for (auto& d : descriptors) spec.highCapability.push_back(std::move(d));
  return spec;
}

// Serves 0x0100 and 0x0200, the IDs that TerminalSet names by default. 0x0300 is left out, which
// the tests of a failed read rely on.
rigsim::Uac3Spec GoodDevice() {
  return DeviceWith({{0, 0x0100, FullBlock()}, {0, 0x0200, ConnectorsOf({Group(2, 2)})}});
}

// The model is local and ServedBy is handed a reference to it, so the test has to run to its end
// in here; what the caller checks later is held in `out`. The same set configures the model and is
// passed to the test, which keeps the two in agreement.
void RunExtended(TestRun& out, const Bytes& set, rigsim::Uac3Spec spec) {
  auto model = ConfiguredModel(set, std::move(spec));
  uac3::ExtendedTerminalTest(out.log, ServedBy(*model, &out.sent), set);
}

void RunConnectors(TestRun& out, const Bytes& set, rigsim::Uac3Spec spec) {
  auto model = ConfiguredModel(set, std::move(spec));
  uac3::ConnectorsTest(out.log, ServedBy(*model, &out.sent), set);
}

// The descriptors' full reads (not of their lengths): ID and wIndex.
std::vector<std::pair<uint16_t, uint16_t>> FullReads(const TestRun& run) {
  std::vector<std::pair<uint16_t, uint16_t>> reads;
  // Each descriptor is read twice, first two bytes for its wLength and then the whole. The size of
  // the request tells them apart, as a whole descriptor has at least its seven header bytes.
  for (const tagTS_CONTROL_REQUEST& r : run.sent)
    if (r.inLength != 2) reads.emplace_back(r.wValue, r.wIndex);
  return reads;
}

TEST(ExtendedTerminalTest, ReadsEachNamedDescriptorFromTheAudioControlInterface) {
  TestRun run;
  RunExtended(run, TerminalSet(), GoodDevice());
  EXPECT_TRUE(run.log.rows.empty()) << testing::PrintToString(run.log.Texts());
  // The microphone also names 0x0200, but as its connectors, so this test must leave that one
  // unread.
  EXPECT_EQ(FullReads(run), (std::vector<std::pair<uint16_t, uint16_t>>{{0x0100, 0}}));
  EXPECT_EQ(run.log.Find("skipping"), nullptr);
}

TEST(ExtendedTerminalTest, AnIdNamedTwiceIsReadTwice) {
  TestRun run;
  // Now the microphone and the speaker both name 0x0100. The IDs are not reduced to distinct ones:
  // each naming terminal causes a read of its own.
  RunExtended(run, TerminalSet(0x0100), GoodDevice());
  EXPECT_TRUE(run.log.rows.empty()) << testing::PrintToString(run.log.Texts());
  EXPECT_EQ(FullReads(run).size(), 2u);
}

TEST(ExtendedTerminalTest, NoIdLogsTheRedSkipLine) {
  TestRun run;
  RunExtended(run, FullTopology(), GoodDevice());
  // Not even a length is asked for when no terminal names an extended descriptor.
  EXPECT_TRUE(run.sent.empty());
  const LineSeen* skip =
      run.log.Find("There are no High Capability Extended Terminal descriptors ID's, so skipping this Test case.");
  ASSERT_NE(skip, nullptr);
  EXPECT_EQ(skip->style, uac3::Style::NotFound);
  EXPECT_EQ(skip->status, TEST_STATUS_INFO);
}

TEST(ExtendedTerminalTest, AnotherDescriptorIdIsLoggedAndStillWalked) {
  TestRun run;
  // The descriptor answers to 0x0100 but carries ID 7, which gives row 166. The walk that follows
  // passes the Bandwidth segment and stops at the 14-byte segment 0x24, which gives 176 and 168.
  RunExtended(run, TerminalSet(), DeviceWith({{0, 0x0100, ExtendedOf(1, {Bandwidth(), Seg(0x24, 14), End()}, 0, 0x24,
                                                                      0x04, 7)}}));
  EXPECT_EQ(run.log.rows, (std::vector<Row>{Uac3Row(166), Uac3Row(176), Uac3Row(168)}));
}

// A descriptor of another type is dropped silently and the next ID read; one
// of another subtype ends the test.
TEST(ExtendedTerminalTest, AnotherTypeIsDroppedAnotherSubtypeEndsTheTest) {
  TestRun dropped;
  RunExtended(dropped, TerminalSet(0x0300),
              DeviceWith({{0, 0x0100, ExtendedOf(1, {Bandwidth(10), End()}, 0, 0x25, 0x04)},
                          {0, 0x0300, ExtendedOf(1, {Bandwidth(10), End()}, 0, 0x24, 0x04, 0x0300)}}));
  EXPECT_EQ(dropped.log.rows, (std::vector<Row>{Uac3Row(172), Uac3Row(168)}));
  TestRun ended;
  RunExtended(ended, TerminalSet(0x0300),
              DeviceWith({{0, 0x0100, ExtendedOf(1, {Bandwidth(10), End()}, 0, 0x24, 0x05)},
                          {0, 0x0300, ExtendedOf(1, {Bandwidth(10), End()}, 0, 0x24, 0x04, 0x0300)}}));
  // Both descriptors hold a Bandwidth segment of ten bytes, so a walk of either one would have
  // logged rows.
  EXPECT_TRUE(ended.log.rows.empty()) << testing::PrintToString(ended.log.Texts());
  const LineSeen* line = ended.log.Find("Descriptors not matching.");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ABORT);
  EXPECT_EQ(FullReads(ended).size(), 1u);
}

TEST(ExtendedTerminalTest, AStopEndsTheTest) {
  TestRun run;
  RunExtended(run, TerminalSet(0x0300),
              DeviceWith({{0, 0x0100, ExtendedOf(1, {Seg(0x24, 14), End()}, 0)},
                          {0, 0x0300, ExtendedOf(1, {Bandwidth(10), End()}, 0, 0x24, 0x04, 0x0300)}}));
  EXPECT_EQ(run.log.rows, (std::vector<Row>{Uac3Row(176), Uac3Row(168)}));
  EXPECT_EQ(FullReads(run).size(), 1u);
}

TEST(ExtendedTerminalTest, AFailedReadEndsTheTest) {
  TestRun run;
  RunExtended(run, TerminalSet(0x0300), GoodDevice());  // 0300h unknown: STALL
  ASSERT_FALSE(run.log.rows.empty());
  EXPECT_EQ(run.log.rows.back(), Usb2Row(0, TEST_STATUS_FAIL));
  // The one full read is that of 0x0100. For 0x0300 the read of the length already fails, and
  // FullReads does not count those.
  EXPECT_EQ(FullReads(run).size(), 1u);
  EXPECT_NE(run.log.Find("Could not get HCD. (Status = 0x80004008)"), nullptr)
      << testing::PrintToString(run.log.Texts());
}

// The descriptors are read through the last AudioControl interface's number.
TEST(ExtendedTerminalTest, ReadsThroughTheLastAudioControlInterface) {
  Bytes set = TerminalSet();
  const Bytes second = Concat({Interface(5, 0x01, 0x30), AcHeader({})});
  set.insert(set.end(), second.begin(), second.end());
  // The total length in the configuration header is rewritten, low byte first, as otherwise the
  // interface just added would lie past the end that the set claims.
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  TestRun run;
  RunExtended(run, set, GoodDevice());
  ASSERT_FALSE(run.sent.empty());
  // The low byte of wIndex is the interface number. The terminals stand in interface 0, yet the
  // reads go to 5, the last AudioControl interface in the set.
  EXPECT_EQ(run.sent.front().wIndex & 0xFF, 5);
}

TEST(ExtendedTerminalTest, ACutBlockEndsAtAbortWithItsWTotalLength) {
  Bytes set = TerminalSet();
  const size_t header = 9 + 8 + 9;  // configuration, IAD, interface
  // Offset 4 of the AudioControl header is the low byte of its wTotalLength. One more than the
  // true sum means that the descriptors end before the length does.
  set[header + 4] = static_cast<uint8_t>(set[header + 4] + 1);
  TestRun run;
  RunExtended(run, set, GoodDevice());
  // Read back after the change, because the line must show the altered value and not the true sum.
  const uint16_t total = static_cast<uint16_t>(set[header + 4] | (set[header + 5] << 8));
  char text[96];
  std::snprintf(text, sizeof text, "The wTotalLength is not equal to total class specific lengths,0x%X.", total);
  const LineSeen* line = run.log.Find(text);
  ASSERT_NE(line, nullptr) << testing::PrintToString(run.log.Texts());
  EXPECT_EQ(line->status, TEST_STATUS_ABORT);
  EXPECT_TRUE(run.sent.empty());
}

// A wTotalLength that ends inside the block's last descriptor ends the walk
// there: no line, and the extended terminals are read.
TEST(ExtendedTerminalTest, ABlockEndingInsideItsLastDescriptorIsWalkedWhole) {
  Bytes set = TerminalSet();
  const size_t header = 9 + 8 + 9;  // configuration, IAD, interface
  // One less than the true sum, so the claimed end falls on the last byte of the last descriptor.
  // Together with the test above this shows that only a length that is too large is refused.
  set[header + 4] = static_cast<uint8_t>(set[header + 4] - 1);
  TestRun run;
  RunExtended(run, set, GoodDevice());
  EXPECT_EQ(run.log.Find("The wTotalLength is not equal"), nullptr) << testing::PrintToString(run.log.Texts());
  EXPECT_FALSE(run.sent.empty());
}

TEST(ExtendedTerminalTest, AnInterfaceWithoutItsHeaderEndsAtAbort) {
  TestRun run;
  // The set goes straight from the AudioControl interface to its end, with no class-specific
  // header behind it.
  RunExtended(run, Configuration({Iad(0x01, 0x01, 0x30), Interface(0, 0x01, 0x30)}), GoodDevice());
  const LineSeen* line = run.log.Find("Class specific Header Descriptor is not found.");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ABORT);
}

TEST(ConnectorsTest, ReadsEachNamedDescriptorFromTheAudioControlInterface) {
  TestRun run;
  RunConnectors(run, TerminalSet(), GoodDevice());
  EXPECT_TRUE(run.log.rows.empty()) << testing::PrintToString(run.log.Texts());
  // Looks for the bare word, so it catches both the line about a descriptor that does not match
  // and the one about a length that does not.
  EXPECT_EQ(run.log.Find("not"), nullptr) << testing::PrintToString(run.log.Texts());
  // The extended terminal's ID 0x0100 is named by the same microphone and is not read here.
  EXPECT_EQ(FullReads(run), (std::vector<std::pair<uint16_t, uint16_t>>{{0x0200, 0}}));
}

TEST(ConnectorsTest, NoIdLogsTheRedSkipLine) {
  TestRun run;
  RunConnectors(run, FullTopology(), GoodDevice());
  EXPECT_TRUE(run.sent.empty());
  const LineSeen* skip = run.log.Find("There is no connector descriptor ID's, so skipping this test case.");
  ASSERT_NE(skip, nullptr);
  EXPECT_EQ(skip->style, uac3::Style::NotFound);
}

// A descriptor of another subtype is reported and the next ID still read;
// a failed read ends the test.
TEST(ConnectorsTest, AnotherSubtypeIsSkippedAFailedReadEnds) {
  TestRun run;
  // The microphone names 0x0200, which has the wrong subtype, and the speaker names 0x0300, which
  // this device lacks. The failed read at the end of the log can therefore only come from going on
  // to the second ID, unlike the extended terminal test, which ends at a wrong subtype.
  RunConnectors(run, TerminalSet(0, 0x0300),
                DeviceWith({{0, 0x0200, ConnectorsOf({Group(2, 2)}, 0, 0xFF, 0x24, 0x0E)}}));
  EXPECT_NE(run.log.Find("Descriptors not matching."), nullptr);
  EXPECT_EQ(FullReads(run).size(), 1u);
  ASSERT_FALSE(run.log.rows.empty());
  EXPECT_EQ(run.log.rows.back(), Usb2Row(0, TEST_STATUS_FAIL));
  EXPECT_NE(run.log.Find("Could not get HCD. (Status = 0x80004008)"), nullptr);
}

TEST(ConnectorsTest, AnIdOfZeroEndsTheTest) {
  TestRun run;
  // The second descriptor names a feature unit and would log row 183. Its absence, and the single
  // full read, show that the ID of 0 ended the whole test and not just the check of one
  // descriptor.
  RunConnectors(run, TerminalSet(0, 0x0300),
                DeviceWith({{0, 0x0200, ConnectorsOf({Group(2, 2)}, 0, 0xFF, 0x24, 0x0F, 0)},
                            {0, 0x0300, ConnectorsOf({Group(4, 2)}, 0, 0xFF, 0x24, 0x0F, 0x0300)}}));
  EXPECT_EQ(run.log.rows, (std::vector<Row>{Uac3Row(180), Uac3Row(179)}));
  EXPECT_EQ(FullReads(run).size(), 1u);
}

TEST(ConnectorsTest, NoInterfaceEndsAtAbort) {
  TestRun run;
  // The set is a configuration with no descriptors behind its header, so the search for an
  // interface finds none and the test ends before any ID is looked for.
  RunConnectors(run, Configuration({}), GoodDevice());
  const LineSeen* line = run.log.Find("Interface Descriptor not found.");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ABORT);
}

}  // namespace
}  // namespace uac3test
