// TD 4.26 on configuration sets built from annotated bytes, its requests
// answered by the simulated device or by a fixed header: which entities name
// a string, the request sent for each, and the rows of each faulty header.
#include <gtest/gtest.h>

#include <cstring>

#include <audiotests/string_descriptors.h>

#include "ac_fixtures.h"
#include "recording_log.h"

namespace uac3test {
namespace {

// A set whose AudioControl interface (number `number`) holds `entities`.
Bytes AcSet(const std::vector<Bytes>& entities, uint8_t number = 0) {
  Bytes set = {0x09, 0x02, 0x00, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32};
  const auto add = [&set](const Bytes& d) { set.insert(set.end(), d.begin(), d.end()); };
  add(Iad(0x01, 0x01, 0x30, 1, number));
  add(Interface(number, 0x01, 0x30));
  add(AcHeader(entities));
  for (const Bytes& e : entities) add(e);
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

Bytes WithString(Bytes d, uint16_t id) {
  d[d.size() - 2] = static_cast<uint8_t>(id & 0xFF);
  d[d.size() - 1] = static_cast<uint8_t>(id >> 8);
  return d;
}

//  bLength type sub ID  wExtensionCode nrInPins sources...  wExtensionDescrStr bmControls(4) cluster(2)
Bytes ExtensionUnit(uint8_t id, std::vector<uint8_t> sources, uint16_t string) {
  Bytes d = {0x00, 0x24, 0x0A, id, 0x00, 0x00, static_cast<uint8_t>(sources.size())};
  d.insert(d.end(), sources.begin(), sources.end());
  d.insert(d.end(), {static_cast<uint8_t>(string & 0xFF), static_cast<uint8_t>(string >> 8), 0, 0, 0, 0, 0x01, 0x00});
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

rigsim::Uac3Spec Strings(std::vector<rigsim::Uac3String> strings) {
  rigsim::Uac3Spec spec;
  spec.strings = std::move(strings);
  return spec;
}

struct StringRun {
  RecordingLog log;
  std::vector<tagTS_CONTROL_REQUEST> sent;
};

void RunOnDevice(StringRun& out, const Bytes& set, rigsim::Uac3Spec spec) {
  auto model = ConfiguredModel(set, std::move(spec));
  uac3::StringDescriptorTest(out.log, ServedBy(*model, &out.sent), set);
}

std::vector<uint16_t> Ids(const StringRun& run) {
  std::vector<uint16_t> ids;
  for (const tagTS_CONTROL_REQUEST& r : run.sent) ids.push_back(r.wValue);
  return ids;
}

TEST(StringDescriptorTest, RequestsTheFirstSevenBytesOfEachNamedString) {
  StringRun run;
  const Bytes set = AcSet({WithString(InputTerminal(2, 0x0201, 2), 0x0100), FeatureUnit(4, 2, 1),
                           WithString(ClockSource(9), 0x0005)},
                          3);
  RunOnDevice(run, set, Strings({{0, 0x0100, "Microphone"}, {0, 0x0005, "Clock"}}));
  EXPECT_TRUE(run.log.rows.empty()) << testing::PrintToString(run.log.Texts());
  EXPECT_TRUE(run.log.lines.empty()) << testing::PrintToString(run.log.Texts());
  ASSERT_EQ(Ids(run), (std::vector<uint16_t>{0x0100, 0x0005}));
  const tagTS_CONTROL_REQUEST& r = run.sent.front();
  EXPECT_EQ(r.bRequest, 0x05);
  EXPECT_EQ(r.wIndex, 0x0003);
  EXPECT_EQ(r.inLength, 7u);
  EXPECT_NE(r.direction, 0);
  EXPECT_EQ(r.recipient, uac3::kRecipientInterface);
  EXPECT_EQ(r.requestType, uac3::kClassType);
}

// A string the device does not know STALLs: rows 289 and 290, and the next
// entity's string is still requested.
TEST(StringDescriptorTest, AStalledRequestLogsItsRowsAndGoesOn) {
  StringRun run;
  RunOnDevice(run, AcSet({WithString(InputTerminal(2, 0x0201, 2), 0x0101), WithString(ClockSource(9), 0x0005)}),
              Strings({{0, 0x0005, "Clock"}}));
  EXPECT_EQ(run.log.rows, (std::vector<Row>{Uac3Row(289), Uac3Row(290)}));
  EXPECT_EQ(Ids(run), (std::vector<uint16_t>{0x0101, 0x0005}));
}

TEST(StringDescriptorTest, AStringOfAnotherDescriptorTypeLogsRow293) {
  StringRun run;
  rigsim::Uac3String wrong{0, 0x0100, "Microphone"};
  wrong.descriptorType = 0x22;
  RunOnDevice(run, AcSet({WithString(InputTerminal(2, 0x0201, 2), 0x0100)}), Strings({wrong}));
  EXPECT_EQ(run.log.rows, (std::vector<Row>{Uac3Row(293)}));
}

// The string ID of an extension or processing unit follows its source IDs;
// a unit too short to hold it names none (nothing is read past it).
TEST(StringDescriptorTest, AUnitsStringFollowsItsSources) {
  StringRun run;
  Bytes cut = ExtensionUnit(41, {2}, 0x0200);
  cut[6] = 200;  // bNrInPins past the descriptor
  RunOnDevice(run, AcSet({ExtensionUnit(40, {2, 3}, 0x0102), cut}), Strings({{0, 0x0102, "Extension"}}));
  EXPECT_TRUE(run.log.rows.empty()) << testing::PrintToString(run.log.Texts());
  EXPECT_EQ(Ids(run), (std::vector<uint16_t>{0x0102}));
}

// Headers, connectors, extended terminals and subtypes above 0x10 name no
// string in their last bytes.
TEST(StringDescriptorTest, OnlyEntitiesNameStrings) {
  StringRun run;
  const Bytes connectors = {0x0A, 0x24, 0x0F, 0x00, 0, 0, 0, 0, 0x05, 0x00};
  const Bytes extended = {0x0A, 0x24, 0x04, 0x00, 0, 0, 0, 0, 0x06, 0x00};
  const Bytes other = {0x0A, 0x24, 0x11, 0x00, 0, 0, 0, 0, 0x07, 0x00};
  RunOnDevice(run, AcSet({connectors, extended, other}), Strings({}));
  EXPECT_TRUE(run.sent.empty());
  const LineSeen* skip = run.log.Find("There are no class specific string descriptor IDs, so skipping this Test case.");
  ASSERT_NE(skip, nullptr);
  EXPECT_EQ(skip->style, uac3::Style::NotFound);
  EXPECT_EQ(skip->status, TEST_STATUS_INFO);
}

TEST(StringDescriptorTest, AFirstInterfaceOfAnotherKindEndsWithoutALine) {
  StringRun run;
  RunOnDevice(run, Configuration({Interface(0, 0x02, 0x30), AcHeader({WithString(ClockSource(9), 5)})}),
              Strings({{0, 5, "Clock"}}));
  EXPECT_TRUE(run.sent.empty());
  EXPECT_TRUE(run.log.lines.empty()) << testing::PrintToString(run.log.Texts());
}

TEST(StringDescriptorTest, NoHeaderOrNoInterfaceEndsAtAbort) {
  StringRun noHeader;
  RunOnDevice(noHeader, Configuration({Interface(0, 0x01, 0x30)}), Strings({}));
  const LineSeen* header = noHeader.log.Find("Class specific Header Descriptor is not found.");
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->status, TEST_STATUS_ABORT);
  StringRun noInterface;
  RunOnDevice(noInterface, Configuration({}), Strings({}));
  const LineSeen* interface = noInterface.log.Find("Interface descriptor is not present.");
  ASSERT_NE(interface, nullptr);
  EXPECT_EQ(interface->status, TEST_STATUS_ABORT);
}

// The simulated device serves a string to its AudioControl interface only,
// cut to wLength.
TEST(SimulatedClassString, ServesTheAudioControlInterfaceCutToWLength) {
  auto model = ConfiguredModel(FullTopology(), Strings({{0, 0x0100, "Microphone"}}));
  const uac3::RequestServices device = ServedBy(*model);
  const auto read = [&device](uint16_t id, uint8_t interfaceNumber, uint8_t entity, uint16_t length, Bytes& into) {
    uac3::UAC3_CLASS_REQUEST r;
    r.bRequest = 0x05;
    r.controlSelector = static_cast<uint8_t>(id >> 8);
    r.channel = static_cast<uint8_t>(id);
    r.interfaceNumber = interfaceNumber;
    r.entityId = entity;
    r.wLength = length;
    into.assign(length, 0);
    return uac3::DoGetRequest(device, r, into.data());
  };
  Bytes got;
  EXPECT_EQ(read(0x0100, 0, 0, 7, got), 7);
  EXPECT_EQ(got, (Bytes{0x0E, 0x00, 0x23, 0x00, 'M', 'i', 'c'}));
  EXPECT_EQ(read(0x0100, 0, 0, 64, got), 14);
  EXPECT_EQ(read(0x0100, 1, 0, 7, got), uac3::kStall);  // the AudioStreaming interface
  EXPECT_EQ(read(0x0100, 0, 1, 7, got), uac3::kStall);  // an entity in wIndex
  EXPECT_EQ(read(0x0101, 0, 0, 7, got), uac3::kStall);  // an unknown ID
}

// The header checks on a fixed answer of seven bytes.
struct HeaderCase {
  const char* name;
  Bytes answer;
  std::vector<Row> rows;
};

class StringHeaderTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(StringHeaderTest, LogsTheRowsOfEachField) {
  const HeaderCase& c = GetParam();
  uac3::RequestServices device;
  device.perform = [&c](tagTS_CONTROL_REQUEST& r) -> RETURN_CODE {
    std::memcpy(r.pInBuffer, c.answer.data(), std::min<size_t>(c.answer.size(), r.inLength));
    return static_cast<RETURN_CODE>(c.answer.size());
  };
  RecordingLog log;
  uac3::StringDescriptorTest(log, device, AcSet({WithString(ClockSource(9), 0x0100)}));
  EXPECT_EQ(log.rows, c.rows) << testing::PrintToString(log.Texts());
}

INSTANTIATE_TEST_SUITE_P(
    Headers, StringHeaderTest,
    testing::Values(HeaderCase{"Good", {0x0B, 0x00, 0x23, 0x00, 'M', 'i', 'c'}, {}},
                    HeaderCase{"LengthJustBelowTheLimit", {0xF8, 0xFF, 0x23, 0x00, 'M', 'i', 'c'}, {}},
                    HeaderCase{"LengthAtTheLimit", {0xF9, 0xFF, 0x23, 0x00, 'M', 'i', 'c'}, {Uac3Row(292)}},
                    HeaderCase{"OtherType", {0x0B, 0x00, 0x22, 0x00, 'M', 'i', 'c'}, {Uac3Row(293)}},
                    HeaderCase{"OtherSubtype", {0x0B, 0x00, 0x23, 0x01, 'M', 'i', 'c'}, {Uac3Row(294)}},
                    HeaderCase{"ByteSixAt125", {0x0B, 0x00, 0x23, 0x00, 'M', 'i', 0x7D}, {}},
                    HeaderCase{"ByteSixAbove125", {0x0B, 0x00, 0x23, 0x00, 'M', 'i', 0x7E}, {Uac3Row(295)}},
                    // A short answer leaves the rest of the zeroed buffer.
                    HeaderCase{"ShortAnswer", {0x04, 0x00, 0x23}, {}},
                    HeaderCase{"EveryFieldWrong", {0xFF, 0xFF, 0xA3, 0x02, 0, 0, 0xFF},
                               {Uac3Row(292), Uac3Row(293), Uac3Row(294), Uac3Row(295)}}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace uac3test
