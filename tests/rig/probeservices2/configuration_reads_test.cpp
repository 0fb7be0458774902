// The USB 2 helper's configuration rules over annotated byte fixtures: the
// count from the device descriptor or the device qualifier, the value of a
// configuration index from a checked header, and the test-level count.
#include <gtest/gtest.h>

#include <kxtest/param_names.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <kxtest/capture_logger.h>
#include <probeservices2/configuration_reads.h>

namespace {

using Bytes = std::vector<uint8_t>;

// A high-speed device, bcdUSB 2.00, 64-byte endpoint 0, two configurations.
const Bytes kDevice = {
    0x12, 0x01,  // bLength, bDescriptorType DEVICE
    0x00, 0x02,  // bcdUSB 2.00
    0x00, 0x00, 0x00,  // class, subclass, protocol
    0x40,        // bMaxPacketSize0
    0x66, 0x06, 0x01, 0x00, 0x00, 0x01,  // idVendor, idProduct, bcdDevice
    0x01, 0x02, 0x03,  // string indexes
    0x02,        // bNumConfigurations
};
// Its qualifier: one configuration at the other speed.
const Bytes kQualifier = {
    0x0A, 0x06,  // bLength, bDescriptorType DEVICE_QUALIFIER
    0x00, 0x02, 0x00, 0x00, 0x00, 0x40,
    0x01,        // bNumConfigurations
    0x00,        // bReserved
};
// Configuration header: value 5.
const Bytes kHeader = {0x09, 0x02, 0x20, 0x00, 0x01, 0x05, 0x00, 0x80, 0x32};
// ... and its corrupt variants.
const Bytes kOtherSpeedHeader = {0x09, 0x07, 0x20, 0x00, 0x01, 0x05, 0x00, 0x80, 0x32};
const Bytes kLength10Header = {0x0A, 0x02, 0x20, 0x00, 0x01, 0x05, 0x00, 0x80, 0x32};

const RETURN_CODE kStall = static_cast<RETURN_CODE>(0x80004008u);
const RETURN_CODE kTimeout = static_cast<RETURN_CODE>(0x80004000u);
// A negative result with the warning bit (a soft error): a failure of these
// reads all the same.
const RETURN_CODE kShortPacketWarning = static_cast<RETURN_CODE>(0xC0004007u);
// A non-negative result with the warning bit: a success whose length is not
// checked.
const RETURN_CODE kSuccessWithWarning = static_cast<RETURN_CODE>(0x4000400Eu);

// One answer of the device: the bytes it sends and the code the request
// ends with (by default the byte count).
struct Answer {
  Answer(Bytes sent = {}, std::optional<RETURN_CODE> result = std::nullopt) : bytes(std::move(sent)), code(result) {}
  Bytes bytes;
  std::optional<RETURN_CODE> code;
};

// A device that answers each read from its fixture and counts the reads.
struct FixtureDevice {
  RETURN_CODE releaseCode = 0;
  uint16_t bcdUSB = 0x0200;
  Answer device{kDevice};
  Answer qualifier{kQualifier};
  Answer header{kHeader};
  int qualifierReads = 0;
  std::vector<uint8_t> headerIndexes;

  static RETURN_CODE Deliver(const Answer& answer, std::span<uint8_t> into) {
    const size_t n = std::min(answer.bytes.size(), into.size());
    std::copy_n(answer.bytes.begin(), n, into.begin());
    return answer.code.value_or(static_cast<RETURN_CODE>(n));
  }

  usb2::ConfigurationReads Reads() {
    usb2::ConfigurationReads reads;
    reads.releaseNumber = [this](uint16_t& bcd) {
      bcd = bcdUSB;
      return releaseCode;
    };
    reads.deviceDescriptor = [this](std::span<uint8_t> into) { return Deliver(device, into); };
    reads.deviceQualifier = [this](std::span<uint8_t> into) {
      ++qualifierReads;
      return Deliver(qualifier, into);
    };
    reads.configurationHeader = [this](uint8_t index, std::span<uint8_t> into) {
      headerIndexes.push_back(index);
      return Deliver(header, into);
    };
    return reads;
  }
};

Bytes Cut(const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); }

bool HasLine(const CaptureLogger& logger, TEST_STATUS status, const std::string& text) {
  return std::any_of(logger.lines.begin(), logger.lines.end(),
                     [&](const CaptureLogger::Line& l) { return l.status == status && l.text == text; });
}

// ---- the count of configurations

struct CountCase {
  const char* name;
  bool otherSpeed;
  Answer device;
  Answer qualifier;
  RETURN_CODE expected;
  std::optional<uint8_t> count;  // nothing: the count stays as it was
};

class CountConfigurationsTest : public testing::TestWithParam<CountCase> {};

TEST_P(CountConfigurationsTest, CountsFromTheWholeRecordOnly) {
  const CountCase& c = GetParam();
  FixtureDevice fixture;
  fixture.device = c.device;
  fixture.qualifier = c.qualifier;
  CaptureLogger logger;
  uint8_t count = 0xEE;
  EXPECT_EQ(static_cast<uint32_t>(usb2::CountConfigurations(&logger, fixture.Reads(), &count, c.otherSpeed)),
            static_cast<uint32_t>(c.expected));
  EXPECT_EQ(count, c.count.value_or(0xEE));
  EXPECT_TRUE(HasLine(logger, TEST_STATUS_INFO, "USB Version number of device:  2.00")) << logger.All();
  EXPECT_EQ(fixture.qualifierReads, c.otherSpeed ? 1 : 0);
  const std::string failure =
      std::string("Failed to get the device ") + (c.otherSpeed ? "Qualifier " : "") + "descriptor\n";
  EXPECT_EQ(HasLine(logger, TEST_STATUS_ERROR, failure), !c.count.has_value()) << logger.All();
}

INSTANTIATE_TEST_SUITE_P(
    Reads, CountConfigurationsTest,
    testing::Values(CountCase{"device", false, {kDevice}, {kQualifier}, 18, 2},
                    CountCase{"qualifier", true, {kDevice}, {kQualifier}, 10, 1},
                    // bNumConfigurations is the last byte: a short read never sent it.
                    CountCase{"device short", false, {Cut(kDevice, 17)}, {kQualifier}, usb2::kInsufficientData, {}},
                    CountCase{"qualifier short", true, {kDevice}, {Cut(kQualifier, 8)}, usb2::kInsufficientData, {}},
                    // Any negative result is a failure, a soft error's too.
                    CountCase{"device soft error", false, {Cut(kDevice, 8), kShortPacketWarning}, {kQualifier},
                              kShortPacketWarning, {}},
                    CountCase{"qualifier soft error", true, {kDevice}, {Cut(kQualifier, 4), kShortPacketWarning},
                              kShortPacketWarning, {}},
                    // A success with the warning bit is taken without the
                    // length check: the count is the record's byte as read.
                    CountCase{"device success with warning", false, {kDevice, kSuccessWithWarning}, {kQualifier},
                              kSuccessWithWarning, 2},
                    CountCase{"short device success with warning", false, {Cut(kDevice, 8), kSuccessWithWarning},
                              {kQualifier}, kSuccessWithWarning, 0},
                    CountCase{"qualifier success with warning", true, {kDevice}, {kQualifier, kSuccessWithWarning},
                              kSuccessWithWarning, 1},
                    CountCase{"qualifier stalls", true, {kDevice}, {{}, kStall}, kStall, {}},
                    // A failure keeps its own code, whatever its low bits.
                    CountCase{"device fails", false, {{}, usb2::kGeneralFailure}, {kQualifier},
                              usb2::kGeneralFailure, {}},
                    CountCase{"device sends nothing", false, {{}, 0}, {kQualifier}, usb2::kInsufficientData, {}},
                    CountCase{"device times out", false, {{}, kTimeout}, {kQualifier}, kTimeout, {}}),
    kxtest::CaseName());

// The whole-record rule of the status reads: a success short of the bytes
// asked for, or one with the warning bit (no byte count), is insufficient
// data; a failure keeps its code.
TEST(RequireWholeRecordTest, OnlyAWholeAnswerPasses) {
  struct Case {
    RETURN_CODE rc;
    RETURN_CODE expected;
  };
  for (const Case& c : {Case{2, 2}, Case{3, 3}, Case{1, usb2::kInsufficientData}, Case{0, usb2::kInsufficientData},
                        Case{kSuccessWithWarning, usb2::kInsufficientData}, Case{kShortPacketWarning, usb2::kInsufficientData},
                        Case{usb2::kGeneralFailure, usb2::kGeneralFailure}, Case{kStall, kStall}}) {
    EXPECT_EQ(static_cast<uint32_t>(usb2::RequireWholeRecord(c.rc, 2)), static_cast<uint32_t>(c.expected))
        << std::hex << static_cast<uint32_t>(c.rc);
  }
}

TEST(ConfigurationValueTest, ANullValueIsNotWritten) {
  FixtureDevice fixture;
  fixture.header = {kHeader};
  CaptureLogger logger;
  EXPECT_EQ(usb2::ConfigurationValueOf(&logger, fixture.Reads(), 3, nullptr), 9);
}

TEST(CountConfigurationsTest, ANullCountIsRefusedWithoutALineOrARead) {
  FixtureDevice fixture;
  CaptureLogger logger;
  EXPECT_EQ(static_cast<uint32_t>(usb2::CountConfigurations(&logger, fixture.Reads(), nullptr, true)), 0x80000000u);
  EXPECT_TRUE(logger.lines.empty());
  EXPECT_EQ(fixture.qualifierReads, 0);
}

TEST(CountConfigurationsTest, AnUnknownReleaseNumberEndsTheCount) {
  FixtureDevice fixture;
  fixture.releaseCode = kTimeout;
  CaptureLogger logger;
  uint8_t count = 0xEE;
  EXPECT_EQ(usb2::CountConfigurations(&logger, fixture.Reads(), &count, false), kTimeout);
  EXPECT_EQ(count, 0xEE);
  EXPECT_TRUE(HasLine(logger, TEST_STATUS_ERROR, "Couldn't get USB Version of Device Under Test"));
  EXPECT_FALSE(HasLine(logger, TEST_STATUS_INFO, "USB Version number of device:  2.00"));
}

TEST(CountConfigurationsTest, TheVersionLineShowsBothBytes) {
  FixtureDevice fixture;
  fixture.bcdUSB = 0x0110;
  CaptureLogger logger;
  uint8_t count = 0;
  usb2::CountConfigurations(&logger, fixture.Reads(), &count, false);
  EXPECT_TRUE(HasLine(logger, TEST_STATUS_INFO, "USB Version number of device:  1.10")) << logger.All();
}

// ---- the value of a configuration index

struct ValueCase {
  const char* name;
  Answer header;
  RETURN_CODE expected;
  std::optional<uint8_t> value;
  const char* line;  // the error line, or null
};

class ConfigurationValueTest : public testing::TestWithParam<ValueCase> {};

TEST_P(ConfigurationValueTest, TakesTheValueOfAWholeConfigurationHeader) {
  const ValueCase& c = GetParam();
  FixtureDevice fixture;
  fixture.header = c.header;
  CaptureLogger logger;
  uint8_t value = 0xEE;
  EXPECT_EQ(static_cast<uint32_t>(usb2::ConfigurationValueOf(&logger, fixture.Reads(), 3, &value)),
            static_cast<uint32_t>(c.expected));
  EXPECT_EQ(value, c.value.value_or(0xEE));
  EXPECT_EQ(fixture.headerIndexes, std::vector<uint8_t>{3});
  if (c.line != nullptr) {
    ASSERT_EQ(logger.lines.size(), 1u) << logger.All();
    EXPECT_EQ(logger.lines[0].status, TEST_STATUS_ERROR);
    EXPECT_EQ(logger.lines[0].text, c.line);
  } else {
    EXPECT_TRUE(logger.lines.empty()) << logger.All();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ConfigurationValueTest,
    testing::Values(
        ValueCase{"whole", {kHeader}, 9, 5, nullptr},
        ValueCase{"other speed type", {kOtherSpeedHeader}, usb2::kGeneralFailure, {},
                  "Invalid configuration descriptor type : 0x7\n"},
        ValueCase{"length 10", {kLength10Header}, usb2::kGeneralFailure, {},
                  "Incorrect configuration descriptor length : 0xA."},
        // bConfigurationValue is byte 5: six bytes hold it, yet the header is short.
        ValueCase{"short", {Cut(kHeader, 6)}, usb2::kInsufficientData, {},
                  "Get configuration descriptor failed for Configuration Descriptor index : 0x3."},
        ValueCase{"soft error", {Cut(kHeader, 4), kShortPacketWarning}, kShortPacketWarning, {},
                  "Get configuration descriptor failed for Configuration Descriptor index : 0x3."},
        ValueCase{"success with warning", {kHeader, kSuccessWithWarning}, kSuccessWithWarning, 5, nullptr},
        ValueCase{"stall", {{}, kStall}, kStall, {},
                  "Get configuration descriptor failed for Configuration Descriptor index : 0x3."}),
    kxtest::CaseName());

// ---- the count a test asks for

struct TestCountCase {
  const char* name;
  tagTS_DEVICE_TYPE type;
  bool otherSpeed;
  RETURN_CODE primitive;  // what the primitive count returns (it writes 4 on success)
  TEST_STATUS expected;
  uint8_t count;
  bool primitiveCalled;
};

class ConfigurationCountForTestTest : public testing::TestWithParam<TestCountCase> {};

TEST_P(ConfigurationCountForTestTest, OtherSpeedOnlyForHighSpeedDevices) {
  const TestCountCase& c = GetParam();
  CaptureLogger logger;
  bool called = false;
  usb2::ConfigurationCountRequest request;
  request.contextComplete = true;
  request.deviceType = [&] { return c.type; };
  request.count = [&](uint8_t* out, bool other) {
    called = true;
    EXPECT_EQ(other, c.otherSpeed);
    if (c.primitive >= 0) *out = 4;
    return c.primitive;
  };
  uint8_t count = 0xEE;
  EXPECT_EQ(usb2::ConfigurationCountForTest(&logger, request, &count, c.otherSpeed), c.expected);
  EXPECT_EQ(count, c.count);
  EXPECT_EQ(called, c.primitiveCalled);
  EXPECT_EQ(HasLine(logger, TEST_STATUS_ERROR, "Get number of configurations failed\n"),
            c.expected == TEST_STATUS_FAIL);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ConfigurationCountForTestTest,
    testing::Values(TestCountCase{"full speed other speed", TS_FS_DEVICE, true, 10, TEST_STATUS_SUCCESS, 0, false},
                    TestCountCase{"low speed other speed", TS_LS_DEVICE, true, 10, TEST_STATUS_SUCCESS, 0, false},
                    TestCountCase{"full speed hub other speed", TS_FS_HUB, true, 10, TEST_STATUS_SUCCESS, 0, false},
                    TestCountCase{"high speed other speed", TS_HS_DEVICE, true, 10, TEST_STATUS_SUCCESS, 4, true},
                    TestCountCase{"high speed hub other speed", TS_HS_HUB, true, 10, TEST_STATUS_SUCCESS, 4, true},
                    TestCountCase{"full speed own speed", TS_FS_DEVICE, false, 18, TEST_STATUS_SUCCESS, 4, true},
                    TestCountCase{"stalled qualifier", TS_HS_DEVICE, true, kStall, TEST_STATUS_FAIL, 0, true},
                    TestCountCase{"no bytes counted is no failure", TS_FS_DEVICE, false, 0, TEST_STATUS_SUCCESS, 4,
                                  true},
                    TestCountCase{"warning is a failure", TS_HS_DEVICE, false, kShortPacketWarning, TEST_STATUS_FAIL,
                                  0, true}),
    kxtest::CaseName());

TEST(ConfigurationCountForTestTest, AnIncompleteHelperAbortsWithItsLine) {
  CaptureLogger logger;
  usb2::ConfigurationCountRequest request;  // no services, context or device
  request.count = [](uint8_t*, bool) -> RETURN_CODE {
    ADD_FAILURE() << "nothing is read";
    return 0;
  };
  uint8_t count = 0xEE;
  EXPECT_EQ(usb2::ConfigurationCountForTest(&logger, request, &count, false), TEST_STATUS_ABORT);
  EXPECT_EQ(count, 0xEE);
  ASSERT_EQ(logger.lines.size(), 1u);
  EXPECT_EQ(logger.lines[0].status, TEST_STATUS_ABORT);
  EXPECT_EQ(logger.lines[0].text, "Invalid arguments received.");
  // Without a logger the same, silently.
  request.contextComplete = true;
  EXPECT_EQ(usb2::ConfigurationCountForTest(nullptr, request, &count, false), TEST_STATUS_ABORT);
  // A null count has nowhere to go.
  EXPECT_EQ(usb2::ConfigurationCountForTest(&logger, request, nullptr, false), TEST_STATUS_ABORT);
}

}  // namespace
