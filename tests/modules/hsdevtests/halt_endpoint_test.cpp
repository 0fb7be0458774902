// TD 9.9 over annotated configuration sets and their corrupt variants: which
// settings are selected, which endpoints are halted, and the rows of the
// interface number, the missing endpoints and the failed halts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <hsdevtests/checks.h>

#include "ordered_log.h"

namespace halt_endpoint_cases {

using ssdevtest::Bytes;
using ssdevtest::ConfigurationSet;
using ssdevtest::Endpoint;
using ssdevtest::Interface;

constexpr RETURN_CODE kStall = static_cast<RETURN_CODE>(0x80004008u);

// A device that answers from the case's values and records what it was sent.
struct FakeDevice {
  bool hub = false;
  std::optional<std::pair<uint8_t, uint8_t>> stallSetting;  // SET_INTERFACE refused for this one
  RETURN_CODE getResult = 1;
  std::optional<uint8_t> getAnswer;  // nothing: the setting last set
  std::optional<uint8_t> haltFails;  // the endpoint whose halt procedure fails
  std::vector<std::pair<uint8_t, uint8_t>> sets;
  std::vector<uint8_t> halted;
  uint8_t lastSet = 0;

  hsdev::HaltTestServices Services() {
    hsdev::HaltTestServices s;
    s.hub = hub;
    s.settings.setInterface = [this](uint8_t number, uint8_t alternate) {
      sets.emplace_back(number, alternate);
      lastSet = alternate;
      return stallSetting == std::make_pair(number, alternate) ? kStall : 0;
    };
    s.settings.getInterface = [this](uint8_t, uint8_t& alternate) {
      alternate = getAnswer.value_or(lastSet);
      return getResult;
    };
    s.haltEndpoint = [this](uint8_t address) {
      halted.push_back(address);
      return haltFails == address ? kStall : 0;
    };
    return s;
  }
};

// One interface, one setting: two bulk endpoints and an interrupt one, the
// interrupt endpoint last in the set.
const Bytes kBulkAndInterrupt = ConfigurationSet(
    1, {Interface(0, 0, 3), Endpoint(0x01, 2, 512, 0), Endpoint(0x81, 2, 512, 0), Endpoint(0x82, 3, 64, 4)});
// Interface 0 with settings 0 (one bulk endpoint) and 1 (one interrupt endpoint).
const Bytes kTwoSettings = ConfigurationSet(
    1, {Interface(0, 0, 1), Endpoint(0x01, 2, 512, 0), Interface(0, 1, 1), Endpoint(0x82, 3, 64, 4)});
// Setting 0 declares two endpoints but holds one: the search runs on into
// setting 1 and takes its endpoint as the second.
const Bytes kSettingShortOfEndpoints = ConfigurationSet(
    1, {Interface(0, 0, 2), Endpoint(0x01, 2, 512, 0), Interface(0, 1, 1), Endpoint(0x82, 3, 64, 4)});
// The last setting declares two endpoints and holds one.
const Bytes kLastShortOfEndpoints = ConfigurationSet(1, {Interface(0, 0, 2), Endpoint(0x01, 2, 512, 0)});
// An interface numbered 1 in a configuration of one interface.
const Bytes kNumberTooHigh = ConfigurationSet(1, {Interface(1, 0, 1), Endpoint(0x01, 2, 512, 0)});
// Isochronous endpoints only (and a control one).
const Bytes kIsochronousOnly = ConfigurationSet(
    1, {Interface(0, 0, 3), Endpoint(0x01, 1, 512, 1), Endpoint(0x81, 1, 512, 1), Endpoint(0x02, 0, 64, 0)});
// Interface 0 declares an endpoint and none follows in the rest of the set:
// the test ends there, and interface 1 is never selected.
const Bytes kNoEndpoint = ConfigurationSet(2, {Interface(0, 0, 1), Interface(1, 0, 0)});
// No interface descriptor at all.
const Bytes kNoInterface = ConfigurationSet(0, {});
// Corrupt variants of kBulkAndInterrupt: the last endpoint of bLength 0;
// one whose bLength runs past the set; one cut to 3 bytes at the end.
const Bytes kEndpointLength0 =
    ConfigurationSet(1, {Interface(0, 0, 2), Endpoint(0x01, 2, 512, 0), {0x00, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00}});
const Bytes kEndpointOverlong =
    ConfigurationSet(1, {Interface(0, 0, 2), Endpoint(0x01, 2, 512, 0), {0x40, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00}});
const Bytes kEndpointCut = ConfigurationSet(1, {Interface(0, 0, 2), Endpoint(0x01, 2, 512, 0), {0x07, 0x05, 0x81}});

struct HaltCase {
  const char* name;
  const Bytes* set;
  FakeDevice device;
  std::vector<std::pair<uint8_t, uint8_t>> sets;  // SET_INTERFACE sent
  std::vector<uint8_t> halted;                    // endpoints halted
  std::vector<uint32_t> rows;
  TEST_STATUS status;  // from a starting status of 1
};

FakeDevice Refusing(uint8_t number, uint8_t alternate) {
  FakeDevice d;
  d.stallSetting = std::make_pair(number, alternate);
  return d;
}
FakeDevice Hub() {
  FakeDevice d;
  d.hub = true;
  return d;
}
FakeDevice HaltFailing(uint8_t address) {
  FakeDevice d;
  d.haltFails = address;
  return d;
}
FakeDevice Answering(uint8_t alternate, RETURN_CODE result = 1) {
  FakeDevice d;
  d.getAnswer = alternate;
  d.getResult = result;
  return d;
}

constexpr TEST_STATUS kPass = TEST_STATUS_SUCCESS;
constexpr TEST_STATUS kFail = TEST_STATUS_SUCCESS | TEST_STATUS_FAIL;
constexpr TEST_STATUS kWarn = TEST_STATUS_SUCCESS | TEST_STATUS_WARNING;

const HaltCase kCases[] = {
    {"ThreeHalts", &kBulkAndInterrupt, {}, {{0, 0}}, {0x01, 0x81, 0x82}, {}, kPass},
    // A lone setting may refuse SET_INTERFACE: a warning, and its endpoints are halted all the same.
    {"LoneSettingRefused", &kBulkAndInterrupt, Refusing(0, 0), {{0, 0}}, {0x01, 0x81, 0x82}, {}, kWarn},
    {"BothSettings", &kTwoSettings, {}, {{0, 0}, {0, 1}}, {0x01, 0x82}, {}, kPass},
    // Setting 1 refused: row 47, and its endpoint is not halted.
    {"SettingOneRefused", &kTwoSettings, Refusing(0, 1), {{0, 0}, {0, 1}}, {0x01}, {47}, kFail},
    // Setting 0 of an interface with alternates refused: row 47, setting 0 is still tested.
    {"SettingZeroOfTwoRefused", &kTwoSettings, Refusing(0, 0), {{0, 0}, {0, 1}}, {0x01, 0x82}, {47}, kFail},
    {"Hub", &kTwoSettings, Hub(), {}, {0x01}, {}, kPass},
    {"GetInterfaceAnswersOtherSetting", &kTwoSettings, Answering(0), {{0, 0}, {0, 1}}, {0x01, 0x82}, {54}, kFail},
    {"GetInterfaceFails", &kBulkAndInterrupt, Answering(0, kStall), {{0, 0}}, {0x01, 0x81, 0x82}, {53}, kFail},
    {"HaltFails", &kBulkAndInterrupt, HaltFailing(0x81), {{0, 0}}, {0x01, 0x81, 0x82}, {83}, kFail},
    {"NumberEqualToCount", &kNumberTooHigh, {}, {{1, 0}}, {0x01}, {45}, kFail},
    {"IsochronousOnly", &kIsochronousOnly, {}, {{0, 0}}, {}, {}, kPass},
    {"SearchRunsIntoTheNextSetting", &kSettingShortOfEndpoints, {}, {{0, 0}, {0, 1}}, {0x01, 0x82, 0x82}, {}, kPass},
    {"LastSettingShort", &kLastShortOfEndpoints, {}, {{0, 0}}, {0x01}, {82}, kFail},
    {"FirstEndpointMissingEndsTheTest", &kNoEndpoint, {}, {{0, 0}}, {}, {82}, kFail},
    {"NoInterface", &kNoInterface, {}, {}, {}, {35}, kFail},
    {"EndpointLength0", &kEndpointLength0, {}, {{0, 0}}, {0x01}, {}, kPass},
    {"EndpointOverlong", &kEndpointOverlong, {}, {{0, 0}}, {0x01, 0x81}, {}, kPass},
    {"EndpointCut", &kEndpointCut, {}, {{0, 0}}, {0x01}, {}, kPass},
};

class HaltEndpointTest : public testing::TestWithParam<HaltCase> {};

TEST_P(HaltEndpointTest, SelectsHaltsAndReports) {
  HaltCase c = GetParam();
  hsdevtest::OrderedLog log;
  checkkit::TestStatusWord status;
  hsdev::HaltEndpointsOfSet(log, status, *c.set, c.device.Services());
  EXPECT_EQ(c.device.sets, c.sets);
  EXPECT_EQ(c.device.halted, c.halted);
  EXPECT_EQ(log.usb2, c.rows);
  EXPECT_EQ(status.Value(), c.status);
}

INSTANTIATE_TEST_SUITE_P(Sets, HaltEndpointTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HaltCase>& info) { return std::string(info.param.name); });

// The walk over a set with a device; its lines.
hsdevtest::OrderedLog Walk(const Bytes& set, FakeDevice device) {
  hsdevtest::OrderedLog log;
  checkkit::TestStatusWord status;
  hsdev::HaltEndpointsOfSet(log, status, set, device.Services());
  return log;
}

// The lines of one setting with a refused alternate: its row follows the
// error line, and the skipped endpoint is never named.
TEST(HaltEndpointLines, TheRefusedSettingLogsItsLineBeforeItsRow) {
  const hsdevtest::OrderedLog log = Walk(kTwoSettings, Refusing(0, 1));
  const size_t error = log.PositionOf("SetInterface failed for interface number : 0x0 alternate setting : 0x1\n");
  ASSERT_LT(error, log.lines.size());
  EXPECT_EQ(log.PositionOf("row 47"), error + 1);
  EXPECT_FALSE(log.Has("Testing EndPoint type : Interrupt, Address : 0x82\n"));
  EXPECT_TRUE(log.Has("Testing EndPoint type : Bulk, Address : 0x1\n"));
}

TEST(HaltEndpointLines, IsochronousEndpointsAreNamedAndSkipped) {
  const hsdevtest::OrderedLog log = Walk(kIsochronousOnly, {});
  EXPECT_EQ(log.CountContaining("HaltEndpoint Test skipped"), 3u);
  EXPECT_TRUE(log.Has("Testing EndPoint type : Isochronous, Address : 0x81\n"));
  EXPECT_TRUE(log.Has("Testing EndPoint type : Control, Address : 0x2\n"));
}

TEST(HaltEndpointLines, TheInterfaceNumberLineNamesTheCount) {
  const hsdevtest::OrderedLog log = Walk(kNumberTooHigh, {});
  EXPECT_EQ(log.PositionOf("row 45"),
            log.PositionOf("Interface number 0x1 is greater than maximum allowed 0x1 \n") + 1);
}

}  // namespace halt_endpoint_cases
