// TD 4.24 and TD 4.25 on configuration sets built from annotated bytes: the
// good function logs nothing, each fault its rows.
#include <gtest/gtest.h>

#include <audiotests/streaming_descriptors.h>

#include "ac_fixtures.h"
#include "recording_log.h"

namespace uac3test {
namespace {

//  bLength type sub link bmControls(4)  cluster  bmFormats(8)        subslot bits aux(2) ctlSize
Bytes AsGeneral(uint8_t link, uint16_t cluster, uint32_t controls = 0, uint8_t length = 23) {
  // The fields add up to 4 + 4 + 2 + 13 = 23 bytes, the default length. Multi-byte values go in
  // low byte first: controls 64 becomes 40 00 00 00 and cluster 0x0300 becomes 00 03.
  Bytes d = Concat({{length, 0x24, 0x01, link}, {static_cast<uint8_t>(controls), static_cast<uint8_t>(controls >> 8),
                    static_cast<uint8_t>(controls >> 16), static_cast<uint8_t>(controls >> 24)},
                    Le16(cluster), {0x01, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x10, 0, 0, 0x00}});
  // Resizing to the same number that went into bLength keeps the two in step. Length 24 adds one
  // zero byte, so a walk by bLength still lands on the next descriptor and the length is the one
  // thing at fault.
  d.resize(length, 0x00);
  return d;
}

//                                     bLength type sub bmControls(4)  lockUnits lockDelay(2)
Bytes CsEndpoint(uint8_t lockUnits = 0, uint32_t controls = 0, uint8_t length = 10) {
  // The lock units sit at offset 7, behind the four control bytes, and the lock delay stays 0.
  // With the default length the ten bytes are complete and the resize changes nothing; length 11
  // appends one zero byte.
  Bytes d = {length, 0x25, 0x01, static_cast<uint8_t>(controls), static_cast<uint8_t>(controls >> 8),
             static_cast<uint8_t>(controls >> 16), static_cast<uint8_t>(controls >> 24), lockUnits, 0x00, 0x00};
  d.resize(length, 0x00);
  return d;
}

// A standard interface descriptor of class 1 (audio), subclass 2 (streaming) and protocol 0x30.
// The endpoint count is only declared here: the caller has to add the endpoint descriptors, or
// leave them out on purpose as NoEndpointInTheSetting does.
Bytes Setting(uint8_t number, uint8_t alternate, uint8_t endpoints) {
  return {0x09, 0x04, number, alternate, endpoints, 0x01, 0x02, 0x30, 0x00};
}

// Attribute byte 0x0D means isochronous (bits 1..0 = 01) and synchronous (bits 3..2 = 11); the
// packet size is 0x00C0, or 192 bytes. Bit 7 of the address carries the direction, so 0x01 is OUT
// endpoint 1 and 0x81 is IN endpoint 1.
Bytes IsoEndpoint(uint8_t address) { return {0x07, 0x05, address, 0x0D, 0xC0, 0x00, 0x04}; }

// The topology's AudioControl block (terminals 1 and 2 USB streaming and
// microphone, feature unit 4, output terminal 6 a speaker) followed by
// `streaming`. Output terminal 7 is USB streaming, input terminal 8 an
// external line connector.
Bytes WithStreaming(const std::vector<Bytes>& streaming) {
  // Both extra terminals must be in the list before AcHeader receives it, because the header has
  // to describe the same entities that are appended behind it.
  std::vector<Bytes> entities = TopologyEntities();
  entities.push_back(OutputTerminal(7, 0x0101, 2));
  entities.push_back(InputTerminal(8, 0x0603, 0, 0x0300));
  // Bytes 2 and 3, the total length, start as 0 and are filled in at the end. The interface count
  // in byte 4 is a constant 2 and does not follow `streaming`.
  Bytes set = {0x09, 0x02, 0x00, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32};
  const auto add = [&set](const Bytes& d) { set.insert(set.end(), d.begin(), d.end()); };
  add(Iad(0x01, 0x01, 0x30));
  add(Interface(0, 0x01, 0x30));
  add(AcHeader(entities));
  for (const Bytes& e : entities) add(e);
  for (const Bytes& d : streaming) add(d);
  // The size is known only once the last descriptor is in. It is stored low byte first: a set of
  // 300 bytes (0x012C) gets 2C 01.
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

// The OUT setting on input terminal 1 with cluster 1.
std::vector<Bytes> OutSetting(Bytes general = AsGeneral(1, 1), Bytes endpoint = IsoEndpoint(0x01),
                              Bytes csEndpoint = CsEndpoint()) {
  // Setting 0 has no endpoint, setting 1 announces one. The order matters: the general descriptor
  // is read only directly behind its interface descriptor, as
  // OnlyTheDescriptorRightAfterTheInterface shows, and the class-specific endpoint follows the
  // endpoint it belongs to.
  return {Setting(1, 0, 0), Setting(1, 1, 1), general, endpoint, csEndpoint};
}

// One configuration set with what the examined function must log for it. Both parameterized suites
// below use this type.
struct StreamingCase {
  const char* name;
  Bytes set;
  // Compared as a whole, so order and repetition count: a fault found twice needs two equal
  // entries.
  std::vector<Row> rows;
  const char* line;  // a line it must write (empty: none at all)
};

const char* const kNoDirectionLine = "has no endpoint, so its direction is not checked.";

// Holds no state; it gives the TD 4.24 cases a suite of their own. A TEST_P runs on each parameter
// instantiated for its fixture, so one fixture shared with TD 4.25 would run both functions on
// both tables.
class AsInterfaceTest : public testing::TestWithParam<StreamingCase> {};

TEST_P(AsInterfaceTest, LogsTheRowsOfEachFault) {
  const StreamingCase& c = GetParam();
  RecordingLog log;
  uac3::AsInterfaceDescriptorTest(log, c.set);
  EXPECT_EQ(log.rows, c.rows) << testing::PrintToString(log.Texts());
  // The recorder keeps rows and plain lines apart, so a case can expect row 49 and still demand
  // that `lines` is empty. A given text only has to be found in the log; other lines may stand
  // beside it.
  if (*c.line == '\0') {
    EXPECT_TRUE(log.lines.empty()) << testing::PrintToString(log.Texts());
  } else {
    EXPECT_NE(log.Find(c.line), nullptr) << testing::PrintToString(log.Texts());
  }
}

// `first` is taken by value, so it can be extended and returned without touching the caller's
// list. The order of the arguments is the order of the descriptors in the set.
std::vector<Bytes> Then(std::vector<Bytes> first, const std::vector<Bytes>& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

// Several cases straddle a limit: controls 63 (the six low bits) pass and 64 (bit 6) gives row
// 274; a range descriptor of 11 bytes passes and one of 12 gives row 275. For the direction, IN
// endpoint 0x81 on terminal 1 and OUT endpoint 0x02 on terminal 7 each give row 49, while the
// opposite pairings give none. The names become test names, so they must be unique within the
// table and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(
    Settings, AsInterfaceTest,
    testing::Values(
        StreamingCase{"OutSettingOnTheUsbInputTerminal", WithStreaming(OutSetting()), {}, ""},
        StreamingCase{"InSettingOnTheUsbOutputTerminal",
                      WithStreaming(OutSetting(AsGeneral(7, 2), IsoEndpoint(0x81))), {}, ""},
        StreamingCase{"InSettingOnTheUsbInputTerminal", WithStreaming(OutSetting(AsGeneral(1, 1), IsoEndpoint(0x81))),
                      {Uac3Row(49)}, ""},
        StreamingCase{"OutSettingOnTheUsbOutputTerminal",
                      WithStreaming(OutSetting(AsGeneral(7, 2), IsoEndpoint(0x02))), {Uac3Row(49)}, ""},
        StreamingCase{"ExternalTerminalWithEndpoint", WithStreaming(OutSetting(AsGeneral(8, 1))), {Uac3Row(48)}, ""},
        StreamingCase{"ExternalTerminalWithoutEndpoint",
                      WithStreaming({Setting(1, 0, 0), Setting(1, 1, 0), AsGeneral(8, 1)}), {}, ""},
        StreamingCase{"LinkedToNothing", WithStreaming(OutSetting(AsGeneral(0, 1))), {Uac3Row(49)}, ""},
        StreamingCase{"LinkedToAFeatureUnit", WithStreaming(OutSetting(AsGeneral(4, 1))), {Uac3Row(49)}, ""},
        StreamingCase{"LinkedToNoEntity", WithStreaming(OutSetting(AsGeneral(30, 1))), {Uac3Row(49)}, ""},
        StreamingCase{"TwentyFourBytes", WithStreaming(OutSetting(AsGeneral(1, 1, 0, 24))), {Uac3Row(273)}, ""},
        StreamingCase{"ReservedControls", WithStreaming(OutSetting(AsGeneral(1, 1, 64))), {Uac3Row(274)}, ""},
        StreamingCase{"LastDefinedControls", WithStreaming(OutSetting(AsGeneral(1, 1, 63))), {}, ""},
        StreamingCase{"NoClusterWithEndpoints", WithStreaming(OutSetting(AsGeneral(1, 0))), {Uac3Row(48)}, ""},
        StreamingCase{"NoClusterWithoutEndpoints", WithStreaming({Setting(1, 1, 0), AsGeneral(8, 0)}), {}, ""},
        StreamingCase{"ClusterIdOfAnExtendedTerminal", WithStreaming(OutSetting(AsGeneral(1, 0x0300))),
                      {Uac3Row(93), Uac3Row(98)}, "Cluster ID 0x0300 is not Unique."},
        StreamingCase{"ValidFrequencyRangeOfTwelve",
                      WithStreaming(Then(OutSetting(), {Setting(2, 1, 0), {0x0C, 0x24, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0}})),
                      {Uac3Row(275)}, "The length of the descriptor is not 11 : 0xC."},
        StreamingCase{"ValidFrequencyRangeOfEleven",
                      WithStreaming(Then(OutSetting(), {Setting(2, 1, 0), {0x0B, 0x24, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}})),
                      {}, ""},
        // The endpoint of the next setting is not this setting's: the
        // direction is not checked, and that is said.
        StreamingCase{"NoEndpointInTheSetting",
                      WithStreaming(Then({Setting(1, 1, 1), AsGeneral(1, 1)}, {Setting(2, 1, 1), IsoEndpoint(0x81)})),
                      {}, kNoDirectionLine},
        StreamingCase{"OnlyTheDescriptorRightAfterTheInterface",
                      WithStreaming({Setting(1, 1, 1), CsEndpoint(), AsGeneral(1, 1, 64, 24), IsoEndpoint(0x81)}), {},
                      " Class specific audio streaming  Descriptor is not present, so skipping this Test case."},
        // A setting that ends the set has no descriptor after it to read.
        StreamingCase{"SettingEndsTheSet", WithStreaming({Setting(1, 0, 0)}), {},
                      " Class specific audio streaming  Descriptor is not present, so skipping this Test case."},
        StreamingCase{"NoStreamingInterface", WithStreaming({}), {},
                      " Class specific audio streaming  Descriptor is not present, so skipping this Test case."},
        StreamingCase{"NoInterface", Configuration({}), {}, "Interface Descriptor is not found."}),
    [](const testing::TestParamInfo<StreamingCase>& info) { return std::string(info.param.name); });

class AsEndpointTest : public testing::TestWithParam<StreamingCase> {};

// Judges a case by the same rules as the TD 4.24 test above, with the endpoint function in its
// place: exact rows, then either no line at all or the expected one among the lines.
TEST_P(AsEndpointTest, LogsTheRowsOfEachFault) {
  const StreamingCase& c = GetParam();
  RecordingLog log;
  uac3::AsEndpointDescriptorTest(log, c.set);
  EXPECT_EQ(log.rows, c.rows) << testing::PrintToString(log.Texts());
  if (*c.line == '\0') {
    EXPECT_TRUE(log.lines.empty()) << testing::PrintToString(log.Texts());
  } else {
    EXPECT_NE(log.Find(c.line), nullptr) << testing::PrintToString(log.Texts());
  }
}

const char* const kNoEndpointLine = "Class specific endpoint Descriptor is not present, so skipping this Test case.";

// Lock units 3 pass and 4 give row 283, so 4 is the first value refused. TwoInterfacesBothExamined
// holds units 4 and 5 in two interfaces and gets one row for each. TheNextSettings stays silent
// because the search from setting 1 runs on to the faultless descriptor of setting 2.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, AsEndpointTest,
    testing::Values(
        StreamingCase{"Good", WithStreaming(OutSetting()), {}, ""},
        StreamingCase{"ElevenBytes", WithStreaming(OutSetting(AsGeneral(1, 1), IsoEndpoint(0x01), CsEndpoint(0, 0, 11))),
                      {Uac3Row(281)}, ""},
        StreamingCase{"ReservedControls", WithStreaming(OutSetting(AsGeneral(1, 1), IsoEndpoint(0x01), CsEndpoint(0, 64))),
                      {Uac3Row(282)}, ""},
        StreamingCase{"LastDefinedControls",
                      WithStreaming(OutSetting(AsGeneral(1, 1), IsoEndpoint(0x01), CsEndpoint(0, 63))), {}, ""},
        StreamingCase{"LockDelayUnitsThree", WithStreaming(OutSetting(AsGeneral(1, 1), IsoEndpoint(0x01), CsEndpoint(3))),
                      {}, ""},
        StreamingCase{"LockDelayUnitsFour", WithStreaming(OutSetting(AsGeneral(1, 1), IsoEndpoint(0x01), CsEndpoint(4))),
                      {Uac3Row(283)}, ""},
        StreamingCase{"TwoInterfacesBothExamined",
                      WithStreaming(Then(OutSetting(AsGeneral(1, 1), IsoEndpoint(0x01), CsEndpoint(4)),
                                         {Setting(2, 0, 0), Setting(2, 1, 1), AsGeneral(7, 2), IsoEndpoint(0x82),
                                          CsEndpoint(5)})),
                      {Uac3Row(283), Uac3Row(283)}, ""},
        // Setting 0 is not examined; a setting without its own class-
        // specific endpoint finds the next setting's.
        StreamingCase{"SettingZeroSkipped", WithStreaming({Setting(1, 0, 1), IsoEndpoint(0x01), CsEndpoint(4)}), {},
                      kNoEndpointLine},
        StreamingCase{"TheNextSettings",
                      WithStreaming({Setting(1, 1, 0), AsGeneral(8, 1), Setting(1, 2, 1), AsGeneral(1, 1),
                                     IsoEndpoint(0x01), CsEndpoint()}),
                      {}, ""},
        StreamingCase{"NoneAtAll", WithStreaming({Setting(1, 1, 0), AsGeneral(8, 1)}), {}, kNoEndpointLine},
        StreamingCase{"NoInterface", Configuration({}), {}, "Interface Descriptor is not found."}),
    [](const testing::TestParamInfo<StreamingCase>& info) { return std::string(info.param.name); });

// A setting without endpoints before one with its own class-specific
// endpoint: the first class-specific endpoint after each setting is judged,
// so that one is judged for both.
TEST(AsEndpointCount, EachSettingJudgesTheFirstClassSpecificEndpointAfterIt) {
  RecordingLog log;
  uac3::AsEndpointDescriptorTest(log, WithStreaming({Setting(1, 1, 0), AsGeneral(8, 1), Setting(1, 2, 1),
                                                     AsGeneral(1, 1), IsoEndpoint(0x01), CsEndpoint(4)}));
  // The set holds a single class-specific endpoint, with lock units 4. Two rows of 283 can
  // therefore only come from judging that one descriptor twice, once from each setting.
  EXPECT_EQ(log.rows, (std::vector<Row>{Uac3Row(283), Uac3Row(283)}));
}

}  // namespace
}  // namespace uac3test
