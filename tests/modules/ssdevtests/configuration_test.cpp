#include <gtest/gtest.h>

#include <ssdevtests/checks.h>

#include "recording_log.h"

namespace {

using namespace ssdevtest;

// One interface (alternate setting 0) with two bulk endpoints and their companions.
Bytes GoodSet(uint8_t attributes = 0x80, uint8_t maxPower = 50) {
  return ConfigurationSet(1,
                          {Interface(0, 0, 2), Endpoint(0x81, 2, 1024, 0), Companion(0, 0, 0),
                           Endpoint(0x02, 2, 1024, 0), Companion(0, 0, 0)},
                          attributes, maxPower);
}

struct Device {
  uint32_t speed = 3;
  uint16_t status = 0;  // GET_STATUS answer
  RETURN_CODE statusResult = 2;
  bool configured = true;

  ssdev::ConfigurationCheckServices Services() const {
    ssdev::ConfigurationCheckServices s;
    s.speed = speed;
    s.checkString = [](uint8_t, const char*) -> RETURN_CODE { return 0; };
    if (configured) {
      s.getDeviceStatus = [this](uint16_t& out) {
        out = status;
        return statusResult;
      };
    }
    return s;
  }
};

RETURN_CODE Check(RecordingLog& log, const Bytes& bytes, bool wholeSet, const Device& device = {}) {
  return ssdev::CheckConfiguration(log, bytes, wholeSet, device.Services());
}

TEST(ConfigurationTest, AGoodSetPassesTheCountsAndTheHeader) {
  RecordingLog log;
  EXPECT_GE(Check(log, GoodSet(), true), 0);
  EXPECT_TRUE(log.usb3.empty());
  EXPECT_EQ(log.CountAt(TEST_STATUS_ERROR), 0u) << "a string check that passed is no failed one";
  EXPECT_TRUE(log.Has("Number of interface descriptors found 1\n"));
  EXPECT_TRUE(log.Has("Number of endpoint descriptors found : 2\n"));
  EXPECT_TRUE(log.Has("GetStatus reports Device as currently BUS POWERED\n"));
  EXPECT_TRUE(log.Has("Device is BUS POWERED\n"));
}

TEST(ConfigurationTest, AlternateSettingsCountAsAlternatesAndTheirEndpointsCount) {
  const Bytes set = ConfigurationSet(1, {Interface(0, 0, 1), Endpoint(0x81, 2, 1024, 0), Companion(0, 0, 0),
                                         Interface(0, 1, 1), Endpoint(0x81, 2, 1024, 0), Companion(0, 0, 0)});
  RecordingLog log;
  EXPECT_GE(Check(log, set, true), 0);
  EXPECT_TRUE(log.Has("Number of interface descriptors found 1\n"));
  EXPECT_TRUE(log.Has("Number of alternate interface descriptors found : 1\n"));
  EXPECT_TRUE(log.Has("Number of endpoint descriptors found : 2\n"));
}

// A descriptor that may not appear in a configuration set, by its tags.
struct ForeignCase {
  const char* name;
  Bytes descriptor;
  std::vector<uint32_t> tags;
};

class ForeignDescriptorTest : public testing::TestWithParam<ForeignCase> {};

TEST_P(ForeignDescriptorTest, FailsWithItsTags) {
  const ForeignCase& c = GetParam();
  const Bytes set = ConfigurationSet(1, {Interface(0, 0, 0), c.descriptor});
  RecordingLog log;
  EXPECT_LT(Check(log, set, true), 0);
  EXPECT_EQ(log.usb3, c.tags) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, ForeignDescriptorTest,
    testing::Values(ForeignCase{"device", {18, 1, 0x20, 3, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {69}},
                    ForeignCase{"configuration", {9, 2, 9, 0, 1, 1, 0, 0x80, 50}, {69}},
                    ForeignCase{"device qualifier", {10, 6, 0, 2, 0, 0, 0, 64, 1, 0}, {69, 72}},
                    // Its line is an info line, yet the test fails.
                    ForeignCase{"other speed", {9, 7, 9, 0, 1, 1, 0, 0x80, 50}, {69, 73, 242}}));

// Descriptors a configuration set may carry besides interfaces and endpoints:
// each is named by its line and the set passes.
struct AllowedCase {
  const char* name;
  Bytes descriptor;
  const char* line;
};

class AllowedDescriptorTest : public testing::TestWithParam<AllowedCase> {};

TEST_P(AllowedDescriptorTest, PassesTheWalk) {
  const AllowedCase& c = GetParam();
  const Bytes set = ConfigurationSet(1, {Interface(0, 0, 0), c.descriptor});
  RecordingLog log;
  EXPECT_GE(Check(log, set, true), 0) << c.name;
  EXPECT_TRUE(log.usb3.empty()) << c.name;
  EXPECT_TRUE(log.Has(c.line)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Descriptors, AllowedDescriptorTest,
                         testing::Values(AllowedCase{"association", Association(0, 1),
                                                     "Interface Association Descriptor found\n"},
                                         AllowedCase{"HID", {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 0x40, 0},
                                                     "HID Descriptor found\n"},
                                         AllowedCase{"class specific", {5, 0x24, 0, 0x10, 0x01},
                                                     "Found descriptor of type : 0x24\n"}));

TEST(ConfigurationTest, CountMismatchesFail) {
  const Bytes set = ConfigurationSet(2, {Interface(0, 0, 2), Endpoint(0x81, 2, 1024, 0), Companion(0, 0, 0)});
  RecordingLog log;
  EXPECT_LT(Check(log, set, true), 0);
  EXPECT_EQ(log.usb3, (std::vector<uint32_t>{245, 247}));
  EXPECT_TRUE(log.Has("Mismatch in number of interface descriptors. Expected : 2 Found : 1\n"));
  EXPECT_TRUE(log.Has("Mismatch in number of endpoint descriptors. Expected : 2 Found : 1\n"));
}

TEST(ConfigurationTest, FourBytesCheckOnlyLengthTypeAndTotalLength) {
  const Bytes set = GoodSet();
  RecordingLog log;
  EXPECT_GE(Check(log, Bytes(set.begin(), set.begin() + 4), false), 0);
  EXPECT_TRUE(log.Has("Configuration descriptor length : 0x09\n"));
  EXPECT_TRUE(log.Has("Configuration descriptor type : 0x02\n"));
  EXPECT_EQ(log.CountContaining("TotalLength"), 1u);
  EXPECT_EQ(log.CountContaining("NumInterfaces"), 0u);
  EXPECT_EQ(log.CountContaining("found"), 0u);
  EXPECT_EQ(log.CountContaining("GetStatus"), 0u);
}

// A header read short of its attributes (7 bytes) or of its power (8 bytes)
// judges only what it holds: the fields it lacks are not read as zero.
TEST(ConfigurationTest, AShortHeaderReadStopsAtItsEnd) {
  const Bytes set = GoodSet();
  Device device;
  device.configured = false;
  RecordingLog seven;
  EXPECT_GE(Check(seven, Bytes(set.begin(), set.begin() + 7), false, device), 0);
  EXPECT_TRUE(seven.usb3.empty());
  EXPECT_EQ(seven.CountContaining("bmAttributes"), 0u);
  RecordingLog eight;
  EXPECT_GE(Check(eight, Bytes(set.begin(), set.begin() + 8), false, device), 0);
  EXPECT_TRUE(eight.usb3.empty());
  EXPECT_EQ(eight.CountContaining("bmAttributes"), 1u);
  EXPECT_EQ(eight.CountContaining("MaxPower"), 0u);
}

// A configuration read that fails logs the rows of the read it was: the whole
// set, or the header alone.
TEST(ConfigurationTest, AFailedReadLogsTheRowsOfItsRead) {
  RecordingLog whole;
  ssdev::ReportConfigurationReadFailure(whole, true);
  EXPECT_EQ(whole.usb3, (std::vector<uint32_t>{52, 69}));
  RecordingLog header;
  ssdev::ReportConfigurationReadFailure(header, false);
  EXPECT_EQ(header.usb3, (std::vector<uint32_t>{69, 260, 52}));
}

struct HeaderCase {
  const char* name;
  size_t offset;
  uint8_t value;
  std::vector<uint32_t> tags;
};

class ConfigurationHeaderTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(ConfigurationHeaderTest, AWrongFieldFailsWithItsTags) {
  const HeaderCase& c = GetParam();
  Bytes set = GoodSet();
  set[c.offset] = c.value;
  RecordingLog log;
  Device device;
  device.configured = false;
  // Only the header is read, so the set's walk does not add its own findings.
  EXPECT_LT(Check(log, Bytes(set.begin(), set.begin() + 9), false, device), 0) << c.name;
  EXPECT_EQ(log.usb3, c.tags) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Fields, ConfigurationHeaderTest,
                         testing::Values(HeaderCase{"length", 0, 8, {260}}, HeaderCase{"type", 1, 3, {234}},
                                         HeaderCase{"other speed type", 1, 7, {242, 234}},
                                         HeaderCase{"no interfaces", 4, 0, {236}},
                                         HeaderCase{"reserved low bits", 7, 0x81, {250}},
                                         HeaderCase{"bit 7 clear", 7, 0x00, {251}},
                                         HeaderCase{"no power, not self powered", 8, 0, {241}}));

// Declared power against GET_STATUS and the bus limit of the speed.
struct PowerCase {
  const char* name;
  uint8_t attributes;
  uint8_t maxPower;
  uint32_t speed;
  uint16_t getStatus;
  std::vector<uint32_t> tags;
};

class ConfigurationPowerTest : public testing::TestWithParam<PowerCase> {};

TEST_P(ConfigurationPowerTest, PowerStateAgainstTheDescriptor) {
  const PowerCase& c = GetParam();
  Device device;
  device.speed = c.speed;
  device.status = c.getStatus;
  RecordingLog log;
  const RETURN_CODE rc = Check(log, GoodSet(c.attributes, c.maxPower), true, device);
  EXPECT_EQ(log.usb3, c.tags) << c.name;
  EXPECT_EQ(rc < 0, !c.tags.empty()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Power, ConfigurationPowerTest,
    testing::Values(PowerCase{"904 mA bus powered at SuperSpeed", 0x80, 113, 3, 0, {256}},
                    PowerCase{"904 mA bus powered at Gen2x2", 0x80, 113, 6, 0, {}},
                    PowerCase{"896 mA bus powered at SuperSpeed", 0x80, 112, 3, 0, {}},
                    // Only the two-lane links may draw up to 1500 mA; one lane of Gen 2 stays at 900.
                    PowerCase{"904 mA bus powered at Gen2x1", 0x80, 113, 4, 0, {256}},
                    PowerCase{"904 mA bus powered at Gen1x2", 0x80, 113, 5, 0, {}},
                    PowerCase{"1496 mA bus powered at Gen2x2", 0x80, 187, 6, 0, {}},
                    PowerCase{"1504 mA bus powered at Gen2x2", 0x80, 188, 6, 0, {256}},
                    PowerCase{"1504 mA bus and self powered at Gen1x2, self powered now", 0xC0, 188, 5, 1, {256}},
                    PowerCase{"1496 mA bus and self powered at Gen2x2, self powered now", 0xC0, 187, 6, 1, {}},
                    PowerCase{"904 mA bus and self powered at Gen2x1, self powered now", 0xC0, 113, 4, 1, {256}},
                    PowerCase{"bus and self powered above the limit, self powered now", 0xC0, 113, 3, 1, {256}},
                    PowerCase{"bus powered only, self powered now", 0x80, 50, 3, 1, {257}},
                    PowerCase{"self powered, self powered now", 0xC0, 0, 3, 1, {}},
                    PowerCase{"no power and not self powered, bus powered now", 0x80, 0, 3, 0, {241, 257}}));

TEST(ConfigurationTest, TheBusPowerLimitGrowsOnlyOnTwoLanes) {
  for (uint32_t speed : {0u, 1u, 2u, 3u, 4u, 7u}) EXPECT_EQ(ssdev::BusPowerLimit(speed), 900u) << speed;
  EXPECT_EQ(ssdev::BusPowerLimit(5), 1500u);
  EXPECT_EQ(ssdev::BusPowerLimit(6), 1500u);
}

// The power a Power Delivery device declares is shown after bMaxPower; it
// judges nothing.
TEST(ConfigurationTest, ThePowerDeliveryDisplayFollowsTheMaxPowerLines) {
  Device device;
  ssdev::ConfigurationCheckServices services = device.Services();
  RecordingLog log;
  size_t linesBefore = 0;
  services.displayPowerRequirement = [&] { linesBefore = log.lines.size(); };
  EXPECT_GE(ssdev::CheckConfiguration(log, GoodSet(), true, services), 0);
  ASSERT_GT(linesBefore, 0u);
  EXPECT_NE(log.lines[linesBefore - 1].text.find("Maximum power device requires : 400mA"), std::string::npos);
}

TEST(ConfigurationTest, AFailedGetStatusSkipsThePowerComparison) {
  Device device;
  device.statusResult = checkkit::kStallError;
  RecordingLog log;
  EXPECT_EQ(Check(log, GoodSet(0x80, 113), true, device), checkkit::kStallError);
  EXPECT_EQ(log.usb3, (std::vector<uint32_t>{79, 103}));
}

TEST(ConfigurationTest, ADeviceNotConfiguredGetsNoPowerCheck) {
  Device device;
  device.configured = false;
  RecordingLog log;
  EXPECT_GE(Check(log, GoodSet(0x80, 113), true, device), 0);
  EXPECT_EQ(log.CountContaining("GetStatus"), 0u);
}

TEST(ConfigurationTest, AFailedStringCheckIsReturned) {
  const Device device;
  ssdev::ConfigurationCheckServices services = device.Services();
  services.checkString = [](uint8_t, const char*) -> RETURN_CODE { return checkkit::kStallError; };
  RecordingLog log;
  EXPECT_EQ(ssdev::CheckConfiguration(log, GoodSet(), true, services), checkkit::kStallError);
  EXPECT_TRUE(log.Has("TD 9.8 : String Descriptor Test failed for iConfiguration : 0x00\n"));
}

// A partial read of n header bytes checks exactly the fields that lie
// within them: each field's line is there when its last byte was read.
class HeaderLengthTest : public testing::TestWithParam<size_t> {};

TEST_P(HeaderLengthTest, ChecksTheFieldsWithinTheBytesRead) {
  const size_t length = GetParam();
  const Bytes set = GoodSet();
  const Bytes header(set.begin(), set.begin() + static_cast<std::ptrdiff_t>(length));
  RecordingLog log;
  Check(log, header, false);
  const std::vector<std::pair<size_t, const char*>> fields = {
      {1, "Configuration descriptor length : "},      {2, "Configuration descriptor type : "},
      {4, "Configuration descriptor TotalLength : "}, {5, "Configuration descriptor NumInterfaces : "},
      {6, "Configuration descriptor ConfigurationValue: "}, {7, "Running TD 9.8 : String Descriptor Test for iConfiguration"},
      {8, "Configuration descriptor bmAttributes : "}, {9, "MaxPower = "}};
  for (const auto& [end, line] : fields) {
    EXPECT_EQ(log.CountContaining(line), end <= length ? 1u : 0u) << length << " bytes: " << line;
  }
  EXPECT_TRUE(log.usb3.empty()) << length;
  EXPECT_EQ(log.CountAt(TEST_STATUS_ERROR), 0u) << length;
}

INSTANTIATE_TEST_SUITE_P(Lengths, HeaderLengthTest, testing::Range<size_t>(1, 9));

// Corrupt sets: the walk goes by bLength as far as the set allows. A bLength
// of 0 ends it (it would stay on that descriptor) and fails the set; a
// descriptor that claims more than is left is the last one visited, judged by
// what it holds. Nothing beyond the bytes given is read (the sanitizer build
// watches), by the endpoint walks either.
struct CorruptCase {
  const char* name;
  Bytes set;
  std::vector<uint32_t> tags;
  size_t endLines;  // "the walk ends there"
};

class CorruptConfigurationTest : public testing::TestWithParam<CorruptCase> {};

TEST_P(CorruptConfigurationTest, TheWalkEndsWithinTheSet) {
  const CorruptCase& c = GetParam();
  RecordingLog log;
  Device device;
  const RETURN_CODE rc = Check(log, c.set, true, device);
  EXPECT_LT(rc, 0) << c.name;
  EXPECT_EQ(log.usb3, c.tags) << c.name;
  EXPECT_EQ(log.CountContaining("the walk ends there"), c.endLines) << c.name;
  checkkit::TestStatusWord status;
  ssdev::WalkEndpoints(log, status, c.set, ssdev::EndpointTest::Descriptor, 0x0320);
  ssdev::WalkEndpoints(log, status, c.set, ssdev::EndpointTest::Companion, 0x0320);
}

Bytes WithZeroLength() {
  Bytes set = GoodSet();
  set[9 + 9] = 0;  // the first endpoint
  return set;
}
Bytes RunningPast() {
  Bytes set = GoodSet();
  set[9 + 9] = 200;  // the first endpoint claims the rest and more
  return set;
}
Bytes TotalLengthBeyondTheBytes() {
  Bytes set = GoodSet();
  set[2] = 0xFF;
  set[3] = 0xFF;
  set.push_back(9);  // a last descriptor cut short
  set.push_back(4);
  return set;
}

INSTANTIATE_TEST_SUITE_P(
    Sets, CorruptConfigurationTest,
    testing::Values(CorruptCase{"zero length", WithZeroLength(), {69, 247}, 1},
                    // The walk sees the interface and the first endpoint only.
                    CorruptCase{"length past the end", RunningPast(), {247}, 0},
                    // The cut interface counts as a second interface.
                    CorruptCase{"total length past the bytes", TotalLengthBeyondTheBytes(), {245}, 0}));

// A last descriptor that runs past wTotalLength is still visited, as a walk
// by bLength visits it, and a set whose counts hold passes.
TEST(ConfigurationTest, ALastDescriptorRunningPastTheTotalLengthIsVisited) {
  Bytes set = GoodSet();
  set[set.size() - 6] = 8;  // the last companion claims two bytes more than the set holds
  RecordingLog log;
  EXPECT_GE(Check(log, set, true), 0);
  EXPECT_TRUE(log.usb3.empty());
  EXPECT_EQ(log.CountContaining("SuperSpeed USB Endpoint Companion Descriptor found"), 2u);
  EXPECT_TRUE(log.Has("Number of endpoint descriptors found : 2\n"));
  EXPECT_EQ(log.CountContaining("the walk ends there"), 0u);

  // The endpoint walk judges that companion too, by its bLength, and writes
  // no line of a walk cut short.
  RecordingLog endpoints;
  checkkit::TestStatusWord status;
  ssdev::WalkEndpoints(endpoints, status, set, ssdev::EndpointTest::Companion, 0x0320);
  EXPECT_EQ(endpoints.usb3, (std::vector<uint32_t>{345}));
  EXPECT_EQ(endpoints.CountContaining("does not fit"), 0u);
  EXPECT_EQ(endpoints.CountContaining("SuperSpeed USB Endpoint Companion Descriptor:"), 2u);
}

}  // namespace
