// The AudioControl walks: the header's block bounded by the set, the IDs
// referenced, the ID checks, the channel count at an entity's output (with
// the requests it sends answered by the simulated device), the High
// Capability read, and a bounded fuzz run over all of them.
#include <gtest/gtest.h>

#include <random>

#include <audiotests/ac_helpers.h>

#include "ac_fixtures.h"
#include "recording_log.h"

namespace uac3test {
namespace {

constexpr RETURN_CODE kNotUnique = static_cast<RETURN_CODE>(0x80000000u);

// Where the AC header sits in FullTopology(): after the configuration,
// the IAD and the AudioControl interface.
constexpr size_t kHeaderAt = 9 + 8 + 9;

std::vector<uint8_t> Ids(const uac3::AcBlock& block) {
  std::vector<uint8_t> ids;
  for (const auto& d : block.entities) ids.push_back(d.U8(3));
  return ids;
}

// ---- The header's block ----

TEST(AcBlockTest, HoldsTheEntitiesInsideWTotalLength) {
  const Bytes set = FullTopology();
  ASSERT_EQ(uac3::FindAcHeader(set), kHeaderAt);
  const uac3::AcBlock block = uac3::BlockOf(set, kHeaderAt);
  EXPECT_TRUE(block.complete);
  EXPECT_EQ(Ids(block), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 9}));
}

// The header's wTotalLength changed by `delta` bytes.
Bytes WithTotal(int delta) {
  Bytes set = FullTopology();
  const int total = (set[kHeaderAt + 4] | set[kHeaderAt + 5] << 8) + delta;
  set[kHeaderAt + 4] = static_cast<uint8_t>(total & 0xFF);
  set[kHeaderAt + 5] = static_cast<uint8_t>(total >> 8);
  return set;
}

struct BlockCase {
  const char* name;
  Bytes set;
  bool complete;
  std::vector<uint8_t> ids;
  size_t bytesLeft;
  uint8_t stoppedType;  // the descriptor the walk stopped at (0: the set ran out)
};

class AcBlockVariantTest : public testing::TestWithParam<BlockCase> {};

TEST_P(AcBlockVariantTest, StopsAtTheFirstByteThatIsNotAClassSpecificDescriptorInside) {
  const BlockCase& c = GetParam();
  const uac3::AcBlock block = uac3::BlockOf(c.set, kHeaderAt);
  EXPECT_EQ(block.complete, c.complete);
  EXPECT_EQ(Ids(block), c.ids);
  EXPECT_EQ(block.bytesLeft, c.bytesLeft);
  EXPECT_EQ(block.stoppedAt.Type(), c.stoppedType);
}

Bytes HeaderOnlyClaimingPastTheSet() {
  Bytes set = Concat({Bytes{0x09, 0x02, 0x1D, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32}, Iad(0x01, 0x01, 0x30), Interface(0, 0x01, 0x30),
                    AcHeader({InputTerminal(1, 0x0101, 1)}), InputTerminal(1, 0x0101, 1)});
  set.resize(set.size() - 5);  // the terminal's last bytes are not there
  return set;
}

INSTANTIATE_TEST_SUITE_P(
    Variants, AcBlockVariantTest,
    testing::Values(
        BlockCase{"Whole", FullTopology(), true, {1, 2, 3, 4, 5, 6, 9}, 0, 0},
        // Ten bytes past its block: the AudioStreaming interface follows.
        BlockCase{"TenBytesPast", WithTotal(10), false, {1, 2, 3, 4, 5, 6, 9}, 10, 0x04},
        // One byte short: the clock source that starts inside runs over the
        // block's end and is its last descriptor.
        BlockCase{"OneByteShort", WithTotal(-1), true, {1, 2, 3, 4, 5, 6, 9}, 0, 0},
        // Ends one byte inside the fourth entity: it is the last one taken.
        BlockCase{"EndsInsideADescriptor", WithTotal(-(12 + 19 + 19 + 13) - 1), true, {1, 2, 3, 4}, 0, 0},
        // Ends before the descriptors do: a whole block of the first two.
        BlockCase{"EndsEarly", WithTotal(-(12 + 19 + 19 + 19 + 13)), true, {1, 2}, 0, 0},
        // Claims far more than the set holds: never read past it.
        BlockCase{"PastTheSet", WithTotal(4000), false, {1, 2, 3, 4, 5, 6, 9}, 4000 + 0, 0x04},
        BlockCase{"CutSet", HeaderOnlyClaimingPastTheSet(), false, {}, 20, 0}),
    [](const testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

// ---- IDs ----

TEST(ClusterIdTest, CollectsEveryReferenceOfTheAudioControlAndStreamingInterfaces) {
  EXPECT_EQ(uac3::CollectClusterDescriptorIds(FullTopology()), (std::vector<uint16_t>{1, 2, 1, 2, 1}));
  EXPECT_EQ(uac3::CollectClusterDescriptorIds(BaddHeadset()), std::vector<uint16_t>{});
}

TEST(ClusterIdTest, ReadsModeEntriesOnlyAsFarAsTheDescriptorReaches) {
  std::vector<Bytes> entities = TopologyEntities();
  entities[4][14] = 9;  // bNrModes 9, two entries held
  EXPECT_EQ(uac3::CollectClusterDescriptorIds(FullTopology(entities)), (std::vector<uint16_t>{1, 2, 1, 2, 1}));
}

TEST(ClusterIdTest, TakesMixerMultiFunctionAndExtensionClustersAfterTheirSources) {
  //                 bLength type sub ID p  src   cluster  bmMixerControls bmControls   string
  const Bytes mixer = {0x0F, 0x24, 0x05, 7, 2, 1, 2, 0x33, 0x00, 0x00, 0, 0, 0, 0, 0};
  //                        bLength type sub ID  type      p src  str   bmControls  cluster      bmAlgorithms
  const Bytes multi = Concat({{20, 0x24, 0x09, 8, 0x03, 0x00, 1, 7, 0, 0, 0, 0, 0, 0}, Le16(0x44), {0, 0, 0, 0}});
  const Bytes extension = Concat({{16, 0x24, 0x0A, 10, 0x01, 0x00, 1, 8, 0, 0, 0, 0, 0, 0}, Le16(0x55)});
  std::vector<Bytes> entities = TopologyEntities();
  entities.insert(entities.end(), {mixer, multi, extension});
  EXPECT_EQ(uac3::CollectClusterDescriptorIds(FullTopology(entities)),
            (std::vector<uint16_t>{1, 2, 1, 2, 0x33, 0x44, 0x55, 1}));
}

struct UniqueCase {
  const char* name;
  uint16_t id;
  uint8_t kind;
  RETURN_CODE expected;
};

class HighCapabilityIdTest : public testing::TestWithParam<UniqueCase> {};

// Terminal 1's connectors ID and extended-terminal ID 7 beside clusters 1 and 2.
TEST_P(HighCapabilityIdTest, ClashesOnlyWithTheListsOfOtherKinds) {
  const UniqueCase& c = GetParam();
  std::vector<Bytes> entities = TopologyEntities();
  entities[0] = InputTerminal(1, 0x0101, 1, 7, 2);
  EXPECT_EQ(uac3::CheckHighCapabilityIdUnique(FullTopology(entities), c.id, c.kind), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HighCapabilityIdTest,
    testing::Values(UniqueCase{"ClusterSharedWithConnectors", 2, 0x26, kNotUnique},
                    UniqueCase{"ConnectorsSharedWithCluster", 2, 0x0F, kNotUnique},
                    UniqueCase{"ClusterOfItsOwn", 1, 0x26, 0}, UniqueCase{"ExtendedOfItsOwn", 7, 0x04, 0},
                    UniqueCase{"ExtendedAsCluster", 7, 0x26, kNotUnique},
                    UniqueCase{"ExtendedAsConnectors", 7, 0x0F, kNotUnique}, UniqueCase{"Unused", 99, 0x26, 0}),
    [](const testing::TestParamInfo<UniqueCase>& info) { return std::string(info.param.name); });

TEST(HighCapabilityIdTest, AConfigurationWithoutHeaderComparesWithClustersOnly) {
  EXPECT_EQ(uac3::CheckHighCapabilityIdUnique(BaddHeadset(), 1, 0x0F), 0);
  EXPECT_EQ(uac3::CheckHighCapabilityIdUnique(FullTopology(), 1, 0x0F), kNotUnique);
}

TEST(EntityIdTest, LogsEveryZeroIdOnEveryCallAndFailsASharedId) {
  std::vector<Bytes> entities = TopologyEntities();
  entities[1][3] = 0;  // IT 2 becomes ID 0
  entities[6][3] = 0;  // so does the clock source
  entities.push_back(ClockSource(4));  // a second ID 4
  const Bytes set = FullTopology(entities);
  RecordingLog log;
  EXPECT_EQ(uac3::CheckEntityIdUnique(log, set, kHeaderAt, 4), kNotUnique);
  EXPECT_EQ(uac3::CheckEntityIdUnique(log, set, kHeaderAt, 3), 0);
  EXPECT_EQ(log.rows, (std::vector<Row>(4, Uac3Row(147))));
  RecordingLog clean;
  EXPECT_EQ(uac3::CheckEntityIdUnique(clean, FullTopology(), kHeaderAt, 1), 0);
  EXPECT_TRUE(clean.rows.empty());
}

TEST(EntityLookUpTest, FindsByIdInTheFirstHeadersBlockOnly) {
  const Bytes set = FullTopology();
  ASSERT_TRUE(uac3::LookUpEntity(set, 5).has_value());
  EXPECT_EQ(uac3::LookUpEntity(set, 5)->U8(2), 0x09);
  EXPECT_FALSE(uac3::LookUpEntity(set, 0).has_value());
  EXPECT_FALSE(uac3::LookUpEntity(set, 7).has_value());
  EXPECT_FALSE(uac3::LookUpEntity(WithTotal(-(12 + 19 + 19 + 19 + 13)), 3).has_value());
}

// ---- Channel counts ----

struct ChannelCase {
  const char* name;
  uint8_t id;
  uint8_t selectorValue;  // the selector's CUR set first (0: left at its default)
  uint8_t modeValue;
  uint8_t channels;
};

class ChannelCountTest : public testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelCountTest, FollowsTheTopologyAndTheCurrentSelections) {
  const ChannelCase& c = GetParam();
  const auto model = ConfiguredModel(FullTopology());
  const uac3::RequestServices device = ServedBy(*model);
  if (c.selectorValue != 0) { ASSERT_EQ(uac3::SetCur(device, 3, 1, 0, 0, 1, &c.selectorValue), 1); }
  if (c.modeValue != 0) { ASSERT_EQ(uac3::SetCur(device, 5, 1, 0, 0, 1, &c.modeValue), 1); }
  RecordingLog log;
  EXPECT_EQ(uac3::GetEntityChannelCount(log, device, FullTopology(), c.id), c.channels);
  EXPECT_TRUE(log.rows.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Entities, ChannelCountTest,
    testing::Values(ChannelCase{"InputTerminalOfTwo", 1, 0, 0, 2}, ChannelCase{"InputTerminalOfOne", 2, 0, 0, 1},
                    ChannelCase{"SelectorOnItsFirstInput", 3, 0, 0, 2},
                    ChannelCase{"SelectorOnItsSecondInput", 3, 2, 0, 1},
                    ChannelCase{"FeatureUnitOf19Bytes", 4, 2, 0, 2}, ChannelCase{"UpDownMixFirstMode", 5, 0, 0, 2},
                    ChannelCase{"UpDownMixSecondMode", 5, 0, 2, 1}, ChannelCase{"OutputTerminalFollowsItsSource", 6, 0, 2, 1},
                    ChannelCase{"ClockSource", 9, 0, 0, 0}, ChannelCase{"IdZero", 0, 0, 0, 0},
                    ChannelCase{"UnknownId", 42, 0, 0, 0}),
    [](const testing::TestParamInfo<ChannelCase>& info) { return std::string(info.param.name); });

// A device scripted to answer every CUR with one byte and every High
// Capability read with a cluster of `channels`.
uac3::RequestServices Answering(uint8_t cur, uint8_t channels, int* requests = nullptr) {
  uac3::RequestServices s;
  s.perform = [cur, channels, requests](tagTS_CONTROL_REQUEST& r) -> RETURN_CODE {
    if (requests != nullptr) ++*requests;
    auto* data = static_cast<uint8_t*>(r.pInBuffer);
    if (r.bRequest == 0x06 && r.wValue == 0) return uac3::kStall;  // no descriptor of ID 0
    if (r.bRequest == 0x01) {
      data[0] = cur;
      return 1;
    }
    const Bytes cluster = Cluster(r.wValue, channels);
    std::memcpy(data, cluster.data(), std::min<size_t>(cluster.size(), r.inLength));
    return std::min<RETURN_CODE>(static_cast<RETURN_CODE>(cluster.size()), r.inLength);
  };
  return s;
}

struct ShapeCase {
  const char* name;
  Bytes entity;  // placed after the topology's entities
  uint8_t cur;
  uint8_t channels;
};

class ChannelShapeTest : public testing::TestWithParam<ShapeCase> {};

TEST_P(ChannelShapeTest, CountsTheUnitFromItsLayout) {
  const ShapeCase& c = GetParam();
  std::vector<Bytes> entities = TopologyEntities();
  entities.push_back(c.entity);
  RecordingLog log;
  EXPECT_EQ(uac3::GetEntityChannelCount(log, Answering(c.cur, 6), FullTopology(entities), c.entity[3]), c.channels);
  EXPECT_TRUE(log.rows.empty());
}

//                 bLength type sub  ID  wEffectType source bmaControls (3 x 4)             string
const Bytes kEffect25 = Concat({{25, 0x24, 0x08, 20, 0x01, 0x00, 4}, Bytes(18, 0)});

INSTANTIATE_TEST_SUITE_P(
    Layouts, ChannelShapeTest,
    testing::Values(
        ShapeCase{"EffectUnitOf25Bytes", kEffect25, 0, 2},
        ShapeCase{"FeatureUnitOf27Bytes", FeatureUnit(20, 4, 4), 0, 4},
        ShapeCase{"SampleRateConverterFollowsItsSource", {0x09, 0x24, 0x0E, 20, 4, 9, 9, 0, 0}, 0, 2},
        ShapeCase{"StereoExtenderFollowsItsSource", {0x0E, 0x24, 0x09, 20, 0x02, 0x00, 1, 2, 0, 0, 0, 0, 0, 0}, 0, 6},
        // The cluster after bmControls, not the bmAlgorithms that end the descriptor.
        ShapeCase{"MultiFunctionReadsItsCluster",
                  Concat({{20, 0x24, 0x09, 20, 0x03, 0x00, 1, 7, 0, 0, 0, 0, 0, 0}, Le16(0x44), {0, 0, 0, 0}}), 0, 6},
        ShapeCase{"ExtensionUnitReadsItsCluster",
                  Concat({{16, 0x24, 0x0A, 20, 0x01, 0x00, 1, 7, 0, 0, 0, 0, 0, 0}, Le16(0x44)}), 0, 6},
        ShapeCase{"ExtensionUnitWithoutCluster",
                  Concat({{16, 0x24, 0x0A, 20, 0x01, 0x00, 1, 7, 0, 0, 0, 0, 0, 0}, Le16(0)}), 0, 0},
        ShapeCase{"OtherProcessingType", {0x0E, 0x24, 0x09, 20, 0x04, 0x00, 1, 2, 0, 0, 0, 0, 0, 0}, 0, 0},
        ShapeCase{"SelectorValueBeyondItsInputs", SelectorUnit(20, {1, 2}), 3, 0},
        // Value 3 of two inputs lands on bmControls (01h, a read-only Selector
        // Control), which is no source ID even when it reads as IT 1's.
        ShapeCase{"SelectorValueOnItsControls", SelectorUnit(20, {1, 2}, 0x1), 3, 0},
        ShapeCase{"SelectorValueZero", SelectorUnit(20, {1, 2}), 0, 0},
        ShapeCase{"ModeValueBeyondItsModes", UpDownMixUnit(20, 4, {1, 2}), 3, 0},
        // bNrModes claims three but the descriptor holds two entries.
        ShapeCase{"ModeEntryBeyondTheDescriptor",
                  [] {
                    Bytes d = UpDownMixUnit(20, 4, {1, 2});
                    d[14] = 3;
                    return d;
                  }(),
                  3, 0}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

TEST(ChannelCycleTest, ASourceAlreadyOnThePathCountsNothingAndTheWalkEnds) {
  std::vector<Bytes> entities = {SelectorUnit(3, {4}), FeatureUnit(4, 3, 2),
                                 {0x09, 0x24, 0x0E, 5, 5, 9, 9, 0, 0},  // a converter fed by itself
                                 OutputTerminal(6, 0x0301, 3),
                                 {0x09, 0x24, 0x0E, 7, 8, 9, 9, 0, 0},  // two converters feeding each other
                                 {0x09, 0x24, 0x0E, 8, 7, 9, 9, 0, 0}};
  int requests = 0;
  const uac3::RequestServices device = Answering(1, 2, &requests);
  RecordingLog log;
  const Bytes set = FullTopology(entities);
  EXPECT_EQ(uac3::GetEntityChannelCount(log, device, set, 5), 0);
  EXPECT_EQ(uac3::GetEntityChannelCount(log, device, set, 7), 0);
  // OT 6 -> SU 3 -> FU 4 (two channels by its length): the cycle is not followed.
  EXPECT_EQ(uac3::GetEntityChannelCount(log, device, set, 6), 2);
  EXPECT_EQ(uac3::GetEntityChannelCount(log, device, set, 3), 2);
  EXPECT_LT(requests, 10);
}

TEST(ChannelCountFailureTest, AFailedRequestCountsNothing) {
  const auto model = ConfiguredModel(FullTopology(), rigsim::Uac3Spec{});  // no High Capability descriptors
  RecordingLog log;
  EXPECT_EQ(uac3::GetEntityChannelCount(log, ServedBy(*model), FullTopology(), 1), 0);
  EXPECT_EQ(log.rows, (std::vector<Row>{Uac3Row(584), Uac3Row(585), Uac3Row(586)}));
  uac3::RequestServices stalling;
  stalling.perform = [](tagTS_CONTROL_REQUEST&) { return uac3::kStall; };
  EXPECT_EQ(uac3::GetEntityChannelCount(log, stalling, FullTopology(), 3), 0);
  EXPECT_EQ(uac3::GetEntityChannelCount(log, stalling, BaddHeadset(), 1), 0);
  EXPECT_EQ(uac3::GetEntityChannelCount(log, stalling, Bytes{}, 1), 0);
}

// ---- The High Capability read ----

struct ReadCase {
  const char* name;
  std::vector<RETURN_CODE> answers;  // per request: the code (a success moves that many bytes)
  RETURN_CODE expected;
  const char* line;  // the error line it writes (empty: none)
  bool rows;
  size_t size;
};

class HighCapabilityReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(HighCapabilityReadTest, ReadsTheLengthThenExactlyThatManyBytes) {
  const ReadCase& c = GetParam();
  size_t next = 0;
  std::vector<uint16_t> lengths;
  uac3::RequestServices s;
  s.perform = [&](tagTS_CONTROL_REQUEST& r) -> RETURN_CODE {
    lengths.push_back(r.inLength);
    EXPECT_EQ(r.bRequest, 0x06);
    EXPECT_EQ(r.wValue, 0x1234);
    EXPECT_EQ(r.wIndex, 0x0003);
    const RETURN_CODE rc = c.answers.at(next++);
    const Bytes cluster = Cluster(0x1234, 2);
    if (rc > 0) std::memcpy(r.pInBuffer, cluster.data(), std::min<size_t>(rc, cluster.size()));
    return rc;
  };
  RecordingLog log;
  std::vector<uint8_t> into = {0xEE};
  EXPECT_EQ(uac3::ReadHighCapabilityDescriptor(log, s, 0x1234, 3, into), c.expected);
  ASSERT_NE(log.Find("Reading High Capability Descriptor: Interface = 0x03, ID = 0x1234."), nullptr);
  if (*c.line != '\0') {
    const LineSeen* line = log.Find(c.line);
    ASSERT_NE(line, nullptr) << testing::PrintToString(log.Texts());
    EXPECT_EQ(line->status, TEST_STATUS_ERROR);
  }
  EXPECT_EQ(log.rows.size(), c.rows ? 3u : 0u);
  EXPECT_EQ(into.size(), c.size);
  if (c.size == 13) { EXPECT_EQ(into, Cluster(0x1234, 2)); }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HighCapabilityReadTest,
    testing::Values(
        ReadCase{"Whole", {2, 13}, 13, "", false, 13},
        ReadCase{"LengthStalls", {uac3::kStall}, uac3::kStall,
                 "Could not get High Capability Descriptor Length. (Status = STALL)", true, 1},
        ReadCase{"LengthTimesOut", {static_cast<RETURN_CODE>(0x80004000u)}, static_cast<RETURN_CODE>(0x80004000u),
                 "Could not get High Capability Descriptor Length. (Status = 0x80004000)", true, 1},
        ReadCase{"LengthShort", {1}, static_cast<RETURN_CODE>(0x8000400Bu),
                 "Could not get High Capability Descriptor Length. (Status = 0x8000400B)", true, 1},
        ReadCase{"BodyStalls", {2, uac3::kStall}, uac3::kStall,
                 "Could not get full High Capability Descriptor. (Length = 13, Status = STALL)", true, 1},
        ReadCase{"BodyShort", {2, 7}, static_cast<RETURN_CODE>(0x8000400Bu),
                 "Could not get full High Capability Descriptor. (Length = 13, Status = 0x8000400B)", true, 1}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(HighCapabilityReadTest, WithoutADeviceNothingIsSent) {
  RecordingLog log;
  std::vector<uint8_t> into;
  EXPECT_EQ(uac3::ReadHighCapabilityDescriptor(log, uac3::RequestServices{}, 1, 0, into),
            static_cast<RETURN_CODE>(0x80000000u));
  EXPECT_TRUE(log.lines.empty());
}

TEST(StatusTextTest, NamesAStallAndPrintsAnythingElse) {
  EXPECT_EQ(uac3::StatusText(uac3::kStall), "STALL");
  EXPECT_EQ(uac3::StatusText(static_cast<RETURN_CODE>(0x80004000u)), "0x80004000");
  EXPECT_EQ(uac3::StatusText(5), "0x00000005");
}

// ---- Small finders ----

TEST(FirstEndpointTest, TakesTheFirstInterfacesEndpointOrNone) {
  RecordingLog log;
  const Bytes withEndpoint =
      Concat({Interface(0, 0x01, 0x30), {0x07, 0x05, 0x83, 0x03, 0x06, 0x00, 0x08}, Interface(1, 0x02, 0x30)});
  const auto endpoint = uac3::FindFirstInterfaceEndpoint(log, withEndpoint);
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->U8(2), 0x83);
  // The first interface has none; the second's does not count.
  const Bytes later = Concat({Interface(0, 0x01, 0x30), Interface(1, 0x02, 0x30), {0x07, 0x05, 0x01, 0x0D, 0xC0, 0x00, 0x04}});
  EXPECT_FALSE(uac3::FindFirstInterfaceEndpoint(log, later).has_value());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_FALSE(uac3::FindFirstInterfaceEndpoint(log, Iad(1, 1, 0x30)).has_value());
  ASSERT_NE(log.Find("USB Audio 3.0 Function has no Interfaces."), nullptr);
  EXPECT_EQ(log.lines.back().status, TEST_STATUS_ABORT);
}

TEST(NextCsInterfaceTest, StepsOverTheGivenOneAndFindsTheNextOfItsSubtype) {
  const Bytes set = FullTopology();
  const auto first = uac3::FindNextCsInterfaceDescriptor(set, 0, 0x02);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(set[*first + 3], 1);
  const auto second = uac3::FindNextCsInterfaceDescriptor(set, *first, 0x02);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(set[*second + 3], 2);
  EXPECT_FALSE(uac3::FindNextCsInterfaceDescriptor(set, *second, 0x02).has_value());
  EXPECT_FALSE(uac3::FindNextCsInterfaceDescriptor(set, set.size(), 0x02).has_value());
}

// ---- A bounded fuzz run ----

TEST(AcWalkFuzzTest, CorruptTopologiesNeverReadPastTheSetOrHang) {
  std::mt19937 random(132);
  const Bytes good = FullTopology();
  const uac3::RequestServices device = Answering(2, 3);
  for (int round = 0; round < 3000; ++round) {
    Bytes set = good;
    const int flips = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < flips; ++i) set[random() % set.size()] = static_cast<uint8_t>(random());
    if (random() % 4 == 0) set.resize(random() % set.size());
    // An exact-size copy, so that ASan sees every read past its end.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[set.size() + 1]);
    if (!set.empty()) std::memcpy(exact.get(), set.data(), set.size());
    const std::span<const uint8_t> bytes(exact.get(), set.size());
    RecordingLog log;
    if (const auto header = uac3::FindAcHeader(bytes)) {
      const uac3::AcBlock block = uac3::BlockOf(bytes, *header);
      for (const auto& d : block.entities) ASSERT_LE(d.Offset() + d.Readable(), bytes.size());
      uac3::CheckEntityIdUnique(log, bytes, *header, 3);
    }
    uac3::CollectClusterDescriptorIds(bytes);
    uac3::CheckHighCapabilityIdUnique(bytes, 1, 0x26);
    for (uint8_t id = 0; id < 12; ++id) uac3::GetEntityChannelCount(log, device, bytes, id);
  }
}

}  // namespace
}  // namespace uac3test
