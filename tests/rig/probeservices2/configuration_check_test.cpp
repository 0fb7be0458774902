// The USB 2 configuration check over annotated configuration sets and their
// corrupt variants: the walk and its counts, the header fields within the
// bytes to check, the power limits by speed and the power state against
// GET_STATUS, and the reads that leave nothing to judge.
#include <gtest/gtest.h>

#include <kxtest/param_names.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <kxtest/capture_logger.h>
#include <probeservices2/configuration_check.h>

namespace configuration_check_cases {

using Bytes = std::vector<uint8_t>;

// With RETURN_CODE as a signed 32-bit type these values are negative, which is how readSet below
// tells an error from a byte count. The tests cast both sides to uint32_t to compare them as bit
// patterns.
constexpr RETURN_CODE kFailed = static_cast<RETURN_CODE>(0x80000000u);
constexpr RETURN_CODE kInsufficient = static_cast<RETURN_CODE>(0x8000400Bu);
constexpr RETURN_CODE kStall = static_cast<RETURN_CODE>(0x80004008u);

// wTotalLength set to the size of the set.
Bytes Total(Bytes set) {
  // The field is little-endian: the 48 bytes of kAlternates give 0x30, 0x00, and a set of 300
  // bytes would give 0x2C, 0x01. The set must already hold at least four bytes.
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

// A high-speed configuration whose interface 0 has alternate settings 0 and
// 1 with one and two endpoints: three endpoints declared and present.
const Bytes kAlternates = Total({
    0x09, 0x02, 0x00, 0x00,  // header, wTotalLength filled in
    0x01,                    // bNumInterfaces
    0x01,                    // bConfigurationValue
    0x00,                    // iConfiguration
    0xA0,                    // bmAttributes: bus powered, remote wake
    0x32,                    // bMaxPower 100 mA
    0x09, 0x04, 0x00, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00,  // interface 0, setting 0, one endpoint
    0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,              // bulk IN
    0x09, 0x04, 0x00, 0x01, 0x02, 0xFF, 0x00, 0x00, 0x00,  // interface 0, setting 1, two endpoints
    0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,              // bulk IN
    0x07, 0x05, 0x01, 0x02, 0x00, 0x02, 0x00,              // bulk OUT
});

// The header's byte at `offset` replaced.
Bytes WithHeader(size_t offset, uint8_t value, Bytes set = kAlternates) {
  // The set is a copy, so kAlternates stays unchanged, and wTotalLength is not recomputed. Offsets
  // past the header work too: in kAlternates, 13 is bNumEndpoints of setting 0, 18 the bLength of
  // the first endpoint and 41 that of the last.
  set[offset] = value;
  return set;
}
// One descriptor appended (wTotalLength follows).
Bytes Appended(const Bytes& tail, Bytes set = kAlternates) {
  // The tail goes to the very end, so in nested calls the inner descriptor comes first: the HID
  // case wraps the association case and yields association, then HID. In kAlternates the last
  // descriptor is an endpoint, so a single appended companion directly follows one.
  set.insert(set.end(), tail.begin(), tail.end());
  return Total(set);
}
// The power fields: bmAttributes and bMaxPower.
Bytes Powered(uint8_t attributes, uint8_t maxPower) { return WithHeader(8, maxPower, WithHeader(7, attributes)); }

// The defaulted comparison lets whole vectors of rows be compared, so an expectation fixes the
// status, the tag, the number of rows and their order.
struct Row {
  TEST_STATUS status;
  uint32_t tag;
  bool operator==(const Row&) const = default;
};
Row F(uint32_t tag) { return {TEST_STATUS_FAIL, tag}; }
Row W(uint32_t tag) { return {TEST_STATUS_WARNING, tag}; }
Row A(uint32_t tag) { return {TEST_STATUS_ABORT, tag}; }

// A device that answers from the case's values and records what it was asked.
struct FixtureDevice {
  // The defaults describe a configured high-speed device whose set passes the full check, so a
  // test changes just the values it is about.
  RETURN_CODE speedCode = 0;
  uint32_t speed = 2;  // high speed
  Bytes set = kAlternates;
  // A negative code is returned without touching the output bytes. A code of zero or more is
  // returned in place of the byte count, with the bytes still delivered.
  std::optional<RETURN_CODE> readCode;  // nothing: the byte count
  bool configured = true;
  // Any non-negative value would do as success here; the power cases keep this default and still
  // expect a result of 0.
  RETURN_CODE statusCode = 2;
  uint16_t deviceStatus = 0;  // bus powered, remote wake disabled
  RETURN_CODE stringResult = 0;

  std::vector<uint16_t> reads;
  int powerShown = 0;  // the Power Delivery requirement shown
  int statusRequests = 0;
  std::vector<uint8_t> strings;
  std::vector<Row> usb2;
  std::vector<uint32_t> usb3;

  // The callbacks capture this and read the fields when they are called, so the device must
  // outlive the returned services and must not be copied or moved in between. Fields changed after
  // this call still take effect.
  usb2::ConfigurationCheckServices Services() {
    usb2::ConfigurationCheckServices s;
    s.deviceSpeed = [this](uint32_t& out) {
      out = speed;
      return speedCode;
    };
    s.readSet = [this](uint16_t length, std::vector<uint8_t>& bytes) {
      // The length is recorded before a failure is returned, so reads lists attempts, not
      // successes.
      reads.push_back(length);
      if (readCode && *readCode < 0) return *readCode;
      // Length 0 asks for the whole set, and any other length is cut to what exists: 255 on the
      // 48-byte set gives 48 bytes, 9 gives 9.
      const size_t n = length == 0 ? set.size() : std::min<size_t>(length, set.size());
      bytes.assign(set.begin(), set.begin() + static_cast<ptrdiff_t>(n));
      return readCode.value_or(static_cast<RETURN_CODE>(n));
    };
    s.checkString = [this](uint8_t index, const char*) {
      strings.push_back(index);
      return stringResult;
    };
    s.displayPowerRequirement = [this] { ++powerShown; };
    s.configured = [this] { return configured; };
    s.deviceStatus = [this](uint16_t& out) {
      ++statusRequests;
      out = deviceStatus;
      return statusCode;
    };
    // Rows arrive through two separate channels: one carries a status with the tag, the other a
    // tag alone. Keeping them apart lets a test prove which one a finding used.
    s.assertUsb2 = [this](TEST_STATUS status, uint32_t tag) { usb2.push_back({status, tag}); };
    s.assertUsb3 = [this](uint32_t tag) { usb3.push_back(tag); };
    return s;
  }
};

// Unlike CountContaining, this compares the full line, including any trailing newline, and its
// status.
bool HasLine(const CaptureLogger& logger, TEST_STATUS status, const std::string& text) {
  return std::any_of(logger.lines.begin(), logger.lines.end(),
                     [&](const CaptureLogger::Line& l) { return l.status == status && l.text == text; });
}
// Counts lines, not occurrences, and ignores the status. Since it matches substrings, the expected
// texts usually end in a newline: without it, "0x1" would also match a line ending in "0x1F".
size_t CountContaining(const CaptureLogger& logger, const std::string& part) {
  return static_cast<size_t>(std::count_if(logger.lines.begin(), logger.lines.end(), [&](const CaptureLogger::Line& l) {
    return l.text.find(part) != std::string::npos;
  }));
}

// ---- the walk of the set and its counts

struct WalkCase {
  const char* name;
  Bytes set;
  // An empty list also means the check must return 0. Any row makes the walk test expect
  // 0x80000000, which fits because the cases use FAIL rows alone; a case with just a warning would
  // need another rule.
  std::vector<Row> rows;
  std::vector<std::string> lines;  // lines that must appear (any status)
  // The speed decides how a companion is judged. Directly behind an endpoint it brings row 393 at
  // speed 2, but is accepted at 3 and 6. A second companion behind the first adds no row of its
  // own and is named by its type number alone.
  uint32_t speed = 2;
};

class Usb2ConfigurationWalkTest : public testing::TestWithParam<WalkCase> {};

TEST_P(Usb2ConfigurationWalkTest, NamesAndCountsEveryDescriptorWithinTheSet) {
  const WalkCase& c = GetParam();
  FixtureDevice device;
  device.set = c.set;
  device.speed = c.speed;
  // An unconfigured device gets no GET_STATUS request, so the power state can add no rows and what
  // remains comes from the walk and the header fields.
  device.configured = false;
  CaptureLogger logger;
  // The 9 bounds the header fields to check, not the walk, which still covers the whole set up to
  // wTotalLength.
  const RETURN_CODE rc = usb2::CheckConfigurationSet(&logger, device.Services(), 9, false);
  EXPECT_EQ(static_cast<uint32_t>(rc), c.rows.empty() ? 0u : 0x80000000u) << logger.All();
  EXPECT_EQ(device.usb2, c.rows) << logger.All();
  EXPECT_TRUE(device.usb3.empty());
  for (const std::string& line : c.lines) {
    // Exactly one matching line is required, so a descriptor that was visited twice would fail as
    // surely as one that was missed.
    EXPECT_EQ(CountContaining(logger, line), 1u) << line << "\n" << logger.All();
  }
}

// The first byte, 0x12, equals the 18 bytes present, so the walk steps exactly over this
// descriptor when it is appended.
const Bytes kDeviceDescriptor = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x5C,
                                 0x7A, 0x40, 0x53, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
const Bytes kCompanion = {0x06, 0x30, 0x00, 0x00, 0x00, 0x00};

// Declared endpoints are summed over the alternate settings, 1 + 2 = 3. Setting byte 13 to 2
// declares 2 + 2 = 4 against 3 found, hence row 287. A zero at byte 18 stops the walk after
// setting 0, so 1 is declared and 0 found. A wTotalLength of 9 ends it after the header, so the
// declared interface is missing and row 285 follows. A descriptor that runs past the end still
// counts once, and fields beyond the end count as 0.
INSTANTIATE_TEST_SUITE_P(
    Sets, Usb2ConfigurationWalkTest,
    testing::Values(
        WalkCase{"alternate settings 0 and 1 with 1 and 2 endpoints",
                 kAlternates,
                 {},
                 {"Number of interface descriptors found 0x1\n", "Number of alternate interface descriptors found : 0x1\n",
                  "Number of endpoint descriptors found : 0x3\n"}},
        WalkCase{"a device descriptor inside", Appended(kDeviceDescriptor), {F(27)},
                 {"descriptor of type : 0x1 (Device Descriptor)\n"}},
        WalkCase{"a configuration descriptor inside", Appended({0x09, 0x02, 0x09, 0x00, 0x00, 0x02, 0x00, 0x80, 0x32}),
                 {F(26)}, {"descriptor of type : 0x2 (Configuration Descriptor)\n"}},
        WalkCase{"a device qualifier inside", Appended({0x0A, 0x06, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x01, 0x00}),
                 {F(151)}, {"descriptor of type : 0x6 (Device Qualifier Descriptor)\n"}},
        WalkCase{"an other-speed configuration inside",
                 Appended({0x09, 0x07, 0x09, 0x00, 0x00, 0x02, 0x00, 0x80, 0x32}), {F(29)},
                 {"descriptor of type : 0x7 (Other Speed Configuration Descriptor)\n"}},
        WalkCase{"an association and a HID descriptor are named only",
                 Appended({0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x20, 0x00},
                          Appended({0x08, 0x0B, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00})),
                 {},
                 {"descriptor of type : 0xB (Interface Association Descriptor)\n",
                  "descriptor of type : 0x21 (HID Descriptor)\n"}},
        WalkCase{"a companion behind an endpoint at high speed", Appended(kCompanion), {F(393)},
                 {"descriptor of type : 0x30 (SuperSpeed USB Endpoint Companion Descriptor)\n"}},
        WalkCase{"a companion behind an endpoint at SuperSpeed", Appended(kCompanion), {},
                 {"descriptor of type : 0x30 \n"}, 3},
        WalkCase{"a companion behind an endpoint at two-lane SuperSpeed", Appended(kCompanion), {},
                 {"descriptor of type : 0x30 \n"}, 6},
        WalkCase{"a companion behind another companion",
                 Appended(kCompanion, Appended(kCompanion)),
                 {F(393)},
                 {"(SuperSpeed USB Endpoint Companion Descriptor)\n", "descriptor of type : 0x30 \n"}},
        WalkCase{"a vendor descriptor is named by its type alone", Appended({0x03, 0x41, 0x00}), {},
                 {"descriptor of type : 0x41 \n"}},
        WalkCase{"a 2-byte descriptor is one", Appended({0x02, 0x42}), {}, {"descriptor of type : 0x42 \n"}},
        WalkCase{"a header alone", Total({0x09, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x80, 0x32}), {F(303)},
                 {"Number of interface descriptors found 0x0\n"}},
        WalkCase{"two interfaces declared, one present", WithHeader(4, 2), {F(285)},
                 {"Mismatch in number of interface descriptors. Expected : 0x2 Found : 0x1\n"}},
        WalkCase{"four endpoints declared, three present", WithHeader(13, 2), {F(287)},
                 {"Mismatch in number of endpoint descriptors. Expected : 0x4 Found : 0x3\n"}},
        // Corrupt variants of the set: the walk visits every descriptor within
        // the set, a zero length ends it, and nothing of its own is judged.
        WalkCase{"bLength 0 in the middle ends the walk",
                 WithHeader(18, 0x00),
                 {F(287)},
                 {"Mismatch in number of endpoint descriptors. Expected : 0x1 Found : 0x0\n"}},
        WalkCase{"bLength 1 last in the set is visited and ends the walk",
                 Appended({0x01}),
                 {},
                 {"descriptor of type : 0x0 \n"}},
        WalkCase{"an overlong last endpoint is visited and ends the walk",
                 WithHeader(41, 0x08),
                 {},
                 {"Number of endpoint descriptors found : 0x3\n"}},
        WalkCase{"a short endpoint last in the set is still an endpoint",
                 Total({0x09, 0x02, 0x00, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // header
                        0x09, 0x04, 0x00, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00,  // one endpoint
                        0x05, 0x05, 0x81, 0x02, 0x00}),                        // 5 bytes of it
                 {},
                 {"Number of endpoint descriptors found : 0x1\n"}},
        WalkCase{"a short interface last in the set declares no endpoints",
                 Total({0x09, 0x02, 0x00, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // header
                        0x04, 0x04, 0x00, 0x00}),                              // 4 bytes: no bNumEndpoints
                 {},
                 {"Number of interface descriptors found 0x1\n", "Number of endpoint descriptors found : 0x0\n"}},
        WalkCase{"wTotalLength shorter than the bytes read bounds the walk",
                 WithHeader(2, 0x09),
                 {F(285)},
                 {"Number of endpoint descriptors found : 0x0\n", "Configuration descriptor TotalLength : 0x9\n"}}),
    kxtest::CaseName{});

// ---- the header fields

struct HeaderCase {
  const char* name;
  Bytes set;
  // Number of header bytes whose fields are checked. Below 9 it is accepted for the other speed
  // alone; above 9 it adds no further fields.
  uint16_t length;
  bool otherSpeed;
  // Given explicitly rather than derived from the rows, because a warning row leaves the result at
  // 0: bmAttributes 0x80 with bMaxPower 0 logs W(308) and still succeeds.
  RETURN_CODE expected;
  std::vector<Row> rows;
  std::vector<std::string> lines;
  // Texts that no line may contain, mainly to prove that fields beyond the length were not looked
  // at.
  std::vector<std::string> absent = {};
};

class Usb2ConfigurationHeaderTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(Usb2ConfigurationHeaderTest, ChecksTheFieldsWithinTheBytesToCheck) {
  const HeaderCase& c = GetParam();
  FixtureDevice device;
  device.set = c.set;
  // Keeps GET_STATUS out, as in the walk test, so that the rows below come from the set itself.
  device.configured = false;
  CaptureLogger logger;
  const RETURN_CODE rc = usb2::CheckConfigurationSet(&logger, device.Services(), c.length, c.otherSpeed);
  EXPECT_EQ(static_cast<uint32_t>(rc), static_cast<uint32_t>(c.expected)) << logger.All();
  EXPECT_EQ(device.usb2, c.rows) << logger.All();
  for (const std::string& line : c.lines) EXPECT_EQ(CountContaining(logger, line), 1u) << line << "\n" << logger.All();
  for (const std::string& line : c.absent) EXPECT_EQ(CountContaining(logger, line), 0u) << line;
}

// Just the type byte differs, so the descriptors behind the header and their counts stay valid.
// The definition must follow kAlternates, because objects at namespace scope in one source file
// are initialised in the order they are defined.
const Bytes kOtherSpeedSet = WithHeader(1, 0x07);

// A header of bLength 10 (one byte more than a configuration descriptor
// has); the walk goes on after its tenth byte.
Bytes LongHeader() {
  // The extra byte goes in at index 9, moving interface 0 to index 10, where a step of bLength 10
  // lands. Without it the walk would start in the middle of the interface and add count errors to
  // row 301. Total runs last so that it counts the new byte: 49, or 0x31.
  Bytes set = WithHeader(0, 0x0A);
  set.insert(set.begin() + 9, 0x00);
  return Total(set);
}

// Bits are judged separately: 0x9F has bit 7 set and low bits 0x1F, so row 290 alone; 0x01 also
// lacks bit 7 and adds 291. Count rows come before field rows, so zero interfaces gives 285, then
// 303. Over 4 bytes of the other speed, 285 remains because the walk ignores the length, but 303
// needs the byte at offset 4. Over 5 bytes the bad bmAttributes at offset 7 is never reached, so
// the result is 0.
INSTANTIATE_TEST_SUITE_P(
    Fields, Usb2ConfigurationHeaderTest,
    testing::Values(
        HeaderCase{"a good header shows every field",
                   kAlternates,
                   9,
                   false,
                   0,
                   {},
                   {"Configuration descriptor length : 0x9\n", "Configuration descriptor type : 0x2\n",
                    "Configuration descriptor TotalLength : 0x30\n", "Configuration descriptor NumInterfaces : 0x1\n",
                    "Configuration descriptor ConfigurationValue: 0x1\n", "Configuration descriptor bmAttributes : 0xA0\n",
                    "Device supports remote wake up\n", "MaxPower = 50  PowerMultiplier = 2\n",
                    "Maximum power device requires : 100mA\n", "Device is BUS POWERED\n"}},
        HeaderCase{"length 10", LongHeader(), 9, false, kFailed, {F(301)},
                   {"Incorrect configuration descriptor length : 0xA\n"}},
        HeaderCase{"type 7 for a configuration", kOtherSpeedSet, 9, false, kFailed, {F(292)},
                   {"Invalid configuration descriptor type : 0x7\n"}},
        HeaderCase{"type 7 for the other speed", kOtherSpeedSet, 9, true, 0, {}, {"Configuration descriptor type : 0x7\n"}},
        HeaderCase{"type 2 for the other speed", kAlternates, 9, true, kFailed, {F(289)},
                   {"Invalid otherspeed configuration descriptor type : 0x2\n"}},
        HeaderCase{"no interfaces", WithHeader(4, 0), 9, false, kFailed, {F(285), F(303)},
                   {"No interfaces supported\n"}},
        HeaderCase{"bmAttributes 0x9F", WithHeader(7, 0x9F), 9, false, kFailed, {F(290)},
                   {"Bits B4..B0 must be set to 0 in the attributes field : 0x1F\n", "Device does not support remote wake up\n"}},
        HeaderCase{"bmAttributes 0xA1", WithHeader(7, 0xA1), 9, false, kFailed, {F(290)},
                   {"Bits B4..B0 must be set to 0 in the attributes field : 0x1\n", "Device is BUS POWERED\n",
                    "Device supports remote wake up\n"}},
        HeaderCase{"bmAttributes 0x01", WithHeader(7, 0x01), 9, false, kFailed, {F(290), F(291)},
                   {"Bits B4..B0 must be set to 0 in the attributes field : 0x1\n"}},
        HeaderCase{"bit 7 clear fails without a line", WithHeader(7, 0x20), 9, false, kFailed, {F(291)}, {},
                   {"Bits B4..B0"}},
        HeaderCase{"bit 7 clear on the other-speed header", WithHeader(7, 0x20, kOtherSpeedSet), 9, true, kFailed,
                   {F(291)}, {}},
        HeaderCase{"bmAttributes 0x80 with bMaxPower 0 warns only", Powered(0x80, 0), 9, false, 0, {W(308)},
                   {"MaxPower = 0  PowerMultiplier = 2\n"}, {"Device is "}},
        HeaderCase{"self powered without bus power", Powered(0xC0, 0), 9, false, 0, {}, {"Device is SELF-POWERED\n"}},
        HeaderCase{"bus and self powered", Powered(0xC0, 0x32), 9, false, 0, {}, {"Device is BUS and SELF-POWERED\n"}},
        // Other speed over fewer than 9 bytes: the fields within them only.
        HeaderCase{"other speed over 5 bytes", WithHeader(7, 0x1F, kOtherSpeedSet), 5, true, 0, {},
                   {"Configuration descriptor NumInterfaces : 0x1\n"},
                   {"ConfigurationValue", "bmAttributes", "MaxPower"}},
        HeaderCase{"other speed over 1 byte checks bLength alone", kAlternates, 1, true, 0, {},
                   {"Configuration descriptor length : 0x9\n"},
                   {"Configuration descriptor type", "Invalid otherspeed", "TotalLength"}},
        HeaderCase{"other speed over 4 bytes does not reach bNumInterfaces", WithHeader(4, 0, kOtherSpeedSet), 4, true,
                   kFailed, {F(285)}, {"TotalLength"}, {"No interfaces supported", "NumInterfaces :"}},
        // More than 9 bytes: each field once, and no power check.
        HeaderCase{"length 255 checks the nine bytes once", kAlternates, 255, false, 0, {},
                   {"Configuration descriptor length : 0x9\n", "Device is BUS POWERED\n"}, {"currently"}}),
    kxtest::CaseName{});

// ---- lengths that leave nothing to walk, and refusals

// The Power Delivery requirement is shown with bMaxPower, once.
TEST(Usb2ConfigurationCheckTest, ThePowerDeliveryRequirementIsShownWithMaxPower) {
  // bMaxPower sits at offset 8, so nine bytes reach it and eight do not. The other-speed flag is
  // needed because eight bytes of the device's own speed are refused before any field is shown.
  // The default set has type 2, which fails that check, so the result is left out of the
  // comparison.
  for (const auto& [length, shown] : {std::pair<uint16_t, int>{9, 1}, {8, 0}}) {
    FixtureDevice device;
    device.configured = false;
    CaptureLogger logger;
    usb2::CheckConfigurationSet(&logger, device.Services(), length, true);
    EXPECT_EQ(device.powerShown, shown) << length;
  }
}

TEST(Usb2ConfigurationCheckTest, LengthZeroReadsNothing) {
  // The device is configured by default, so the zero requests expected below come from the length
  // and not from the device's state.
  FixtureDevice device;
  CaptureLogger logger;
  EXPECT_EQ(usb2::CheckConfigurationSet(&logger, device.Services(), 0, false), 0);
  EXPECT_TRUE(device.reads.empty());
  EXPECT_TRUE(device.usb2.empty());
  EXPECT_EQ(device.statusRequests, 0);
}

TEST(Usb2ConfigurationCheckTest, PartOfAHeaderIsReadThenRefusedWithRow149) {
  // The fake delivers all the bytes asked for, so the refusal comes from the length being under 9
  // and not from a failed read.
  for (uint16_t length : {1, 5, 8}) {
    FixtureDevice device;
    CaptureLogger logger;
    EXPECT_EQ(static_cast<uint32_t>(usb2::CheckConfigurationSet(&logger, device.Services(), length, false)),
              static_cast<uint32_t>(kInsufficient));
    // A part of a header is read with its own length, while the full nine-byte check asks for the
    // whole set with length 0.
    EXPECT_EQ(device.reads, std::vector<uint16_t>{length});
    EXPECT_EQ(device.usb2, std::vector<Row>{F(149)});
    EXPECT_EQ(CountContaining(logger, "Configuration descriptor"), 0u) << logger.All();
    EXPECT_EQ(device.statusRequests, 0);
  }
}

TEST(Usb2ConfigurationCheckTest, AWholeSetThatCannotBeReadIsNotWalked) {
  // Two ways to have nothing to judge: the read returns an error, which must come back unchanged,
  // or it succeeds with too few bytes for a header.
  struct Unreadable {
    std::optional<RETURN_CODE> code;
    Bytes set;
    RETURN_CODE expected;
  };
  // The second entry has no forced code, so the fake reports 8 bytes, one short of the nine-byte
  // header, and the check must turn that success into kInsufficient.
  for (const Unreadable& u : {Unreadable{kStall, kAlternates, kStall},
                              Unreadable{std::nullopt, Bytes(kAlternates.begin(), kAlternates.begin() + 8), kInsufficient}}) {
    FixtureDevice device;
    device.readCode = u.code;
    device.set = u.set;
    CaptureLogger logger;
    EXPECT_EQ(static_cast<uint32_t>(usb2::CheckConfigurationSet(&logger, device.Services(), 9, false)),
              static_cast<uint32_t>(u.expected));
    // The braces make a list with one element of value 0, meaning a single request for the whole
    // set, and not an empty vector.
    EXPECT_EQ(device.reads, std::vector<uint16_t>{0});
    EXPECT_EQ(device.usb2, std::vector<Row>{F(149)});
    EXPECT_TRUE(logger.lines.empty()) << logger.All();
    EXPECT_EQ(device.statusRequests, 0);
  }
}

TEST(Usb2ConfigurationCheckTest, ASpeedThatCannotBeReadEndsTheCheck) {
  FixtureDevice device;
  device.speedCode = kStall;
  CaptureLogger logger;
  EXPECT_EQ(static_cast<uint32_t>(usb2::CheckConfigurationSet(&logger, device.Services(), 9, false)),
            static_cast<uint32_t>(kStall));
  EXPECT_TRUE(HasLine(logger, TEST_STATUS_ABORT, "Unable to get device speed."));
  // The speed is asked for before the set, so a failure there must leave the device unread.
  EXPECT_TRUE(device.reads.empty());
}

TEST(Usb2ConfigurationCheckTest, TheOtherSpeedOfASuperSpeedDeviceIsRefusedBeforeAnyRead) {
  // The set is left at its default, since the refusal depends on the speed and the flag alone and
  // comes before any read.
  for (uint32_t speed : {3u, 4u}) {
    FixtureDevice device;
    device.speed = speed;
    CaptureLogger logger;
    EXPECT_EQ(static_cast<uint32_t>(usb2::CheckConfigurationSet(&logger, device.Services(), 9, true)), 0x80003003u);
    // HasLine compares the whole text, so the two spaces after the colon and the trailing newline
    // are part of the expectation.
    EXPECT_TRUE(HasLine(logger, TEST_STATUS_ABORT,
                        "Internal error:  trying to check OtherSpeed descriptor for SuperSpeed device\n"));
    EXPECT_TRUE(device.reads.empty());
  }
}

TEST(Usb2ConfigurationCheckTest, AFailedStringCheckLogsRow148WithoutFailingTheCheck) {
  FixtureDevice device;
  // Offset 6 is iConfiguration. It is 0 in kAlternates; the value 4 here is the index that must
  // reach checkString.
  device.set = WithHeader(6, 0x04);
  device.stringResult = kFailed;
  CaptureLogger logger;
  // The result stays 0 although a FAIL row is logged, so a caller cannot rely on the return code
  // alone to learn of this finding.
  EXPECT_EQ(usb2::CheckConfigurationSet(&logger, device.Services(), 9, false), 0);
  EXPECT_EQ(device.strings, std::vector<uint8_t>{4});
  EXPECT_EQ(device.usb2, std::vector<Row>{F(148)});
}

// ---- power limits and the power state

TEST(Usb2PowerLimitsTest, ByDeviceSpeed) {
  struct Limit {
    uint32_t speed, limit, unit;
  };
  // A budget divided by its unit gives the largest bMaxPower that passes: 500 / 2 = 250 (0xFA),
  // 900 / 8 = 112 (0x70, 896 mA) and 1500 / 8 = 187 (0xBB, 1496 mA). A speed outside the known
  // values, such as 7, gets the same limits as high speed.
  for (const Limit& l : {Limit{0, 500, 2}, Limit{1, 500, 2}, Limit{2, 500, 2}, Limit{3, 900, 8}, Limit{4, 900, 8},
                         Limit{5, 1500, 8}, Limit{6, 1500, 8}, Limit{7, 500, 2}}) {
    const usb2::PowerLimits got = usb2::PowerLimitsForSpeed(l.speed);
    EXPECT_EQ(got.busLimitMa, l.limit) << l.speed;
    EXPECT_EQ(got.milliampsPerUnit, l.unit) << l.speed;
  }
}

struct PowerCase {
  const char* name;
  uint32_t speed;
  // Bit 6 declares self power, while bus power is taken from a non-zero bMaxPower. So 0xC0 with
  // 0x32 declares both sources, 0xC0 with 0 self power alone, and 0x80 with 0 none, which brings
  // warning 308.
  uint8_t attributes;
  uint8_t maxPower;
  uint16_t deviceStatus;  // bit 0 self powered, bit 1 remote wake
  std::vector<Row> usb2;
  // Tags expected on the second channel. An excess at speed 3 is reported there, as 253 for bus
  // power or 252 for both sources; at speed 2 the same excess gives rows 295 and 41 on the first
  // channel.
  std::vector<uint32_t> usb3;
  std::vector<std::string> lines;
};

class Usb2PowerStateTest : public testing::TestWithParam<PowerCase> {};

TEST_P(Usb2PowerStateTest, JudgesTheDeclaredPowerAgainstGetStatus) {
  const PowerCase& c = GetParam();
  FixtureDevice device;
  device.speed = c.speed;
  // Just bytes 7 and 8 change, so the walk finds matching counts and adds no rows to the power
  // findings.
  device.set = Powered(c.attributes, c.maxPower);
  device.deviceStatus = c.deviceStatus;
  CaptureLogger logger;
  const RETURN_CODE rc = usb2::CheckConfigurationSet(&logger, device.Services(), 9, false);
  // A tag on the second channel always counts as a failure, while a row on the first does so just
  // with status FAIL, so a warning alone would leave the expected result at 0.
  const bool failed = !c.usb3.empty() || std::any_of(c.usb2.begin(), c.usb2.end(), [](const Row& r) {
    return r.status == TEST_STATUS_FAIL;
  });
  EXPECT_EQ(static_cast<uint32_t>(rc), failed ? 0x80000000u : 0u) << logger.All();
  // One request is expected even when an earlier field has failed: attributes 0x81 bring row 290,
  // and the state is still compared and adds 298.
  EXPECT_EQ(device.statusRequests, 1);
  EXPECT_EQ(device.usb2, c.usb2) << logger.All();
  EXPECT_EQ(device.usb3, c.usb3) << logger.All();
  for (const std::string& line : c.lines) EXPECT_EQ(CountContaining(logger, line), 1u) << line << "\n" << logger.All();
}

// 0xFB is 251 units: at speed 2 that is 502 mA, over 500, and at speed 3 it is 2008 mA, over 900.
// On two lanes 0xBC gives 188 * 8 = 1504 mA and fails, while 0xBB gives 1496 mA and passes. Row
// 298 marks a declaration that the current state contradicts: 0xA0 with status 3 declares bus
// power alone while bit 0 says self powered. A device that declares both sources may report self
// powered without a row.
INSTANTIATE_TEST_SUITE_P(
    States, Usb2PowerStateTest,
    testing::Values(
        PowerCase{"bus powered 500 mA at high speed", 2, 0x80, 0xFA, 0, {}, {},
                  {"Device is currently BUS POWERED\n", "Maximum power device requires : 500mA\n",
                   "Currently remote wakeup is DISABLED\n"}},
        PowerCase{"bus powered with remote wake enabled", 2, 0x80, 0xFA, 2, {}, {},
                  {"Device is currently BUS POWERED\n", "Currently remote wakeup is ENABLED\n"}},
        PowerCase{"declared bus powered with a reserved bit, self powered now", 2, 0x81, 0x32, 1, {F(290), F(298)}, {},
                  {"Device is BUS POWERED\n"}},
        PowerCase{"bus powered 502 mA at high speed", 2, 0x80, 0xFB, 0, {F(295)}, {},
                  {"Device consumes > 500ma when BUS POWERED : 502mA\n"}},
        PowerCase{"the same descriptor at SuperSpeed", 3, 0x80, 0xFB, 0, {}, {253},
                  {"Device consumes > 500ma when BUS POWERED : 2008mA\n"}},
        PowerCase{"896 mA at SuperSpeedPlus", 4, 0x80, 0x70, 0, {}, {}, {"Maximum power device requires : 896mA\n"}},
        PowerCase{"1504 mA on two lanes", 5, 0x80, 0xBC, 0, {F(295)}, {},
                  {"Device consumes > 500ma when BUS POWERED : 1504mA\n"}},
        PowerCase{"1496 mA on two lanes", 6, 0x80, 0xBB, 0, {}, {}, {}},
        PowerCase{"bus and self powered over the limit, self powered now", 2, 0xC0, 0xFB, 1, {F(41)}, {},
                  {"Device is currently SELF POWERED\n", "Device consumes > 500ma when BUS/SELF POWERED : 502mA\n",
                   "Currently remote wakeup is DISABLED\n"}},
        PowerCase{"the same at SuperSpeed", 3, 0xC0, 0xFB, 1, {}, {252},
                  {"Device consumes > 900ma when BUS/SELF POWERED : 2008mA\n"}},
        PowerCase{"bus and self powered within the limit", 2, 0xC0, 0xFA, 1, {}, {}, {"Device is currently SELF POWERED\n"}},
        PowerCase{"declared bus powered only, self powered now", 2, 0xA0, 0x32, 3, {F(298)}, {},
                  {"Device Reports BUS Powered in configuration descriptor and is currently SELF powered.\n",
                   "Currently remote wakeup is ENABLED\n"}},
        PowerCase{"declared self powered, bus powered now", 2, 0xC0, 0x00, 0, {F(298)}, {},
                  {"Device Reports SELF Powered in configuration descriptor and is currently BUS powered.\n"}},
        PowerCase{"declared self powered and self powered now", 2, 0xC0, 0x00, 1, {}, {}, {}},
        PowerCase{"no power source declared, bus powered now", 2, 0x80, 0x00, 0, {W(308), F(298)}, {}, {}}),
    kxtest::CaseName{});

struct PowerCheckCase {
  const char* name;
  uint16_t length;
  bool otherSpeed;
  bool configured;
  int requests;
};

class Usb2PowerCheckWhenTest : public testing::TestWithParam<PowerCheckCase> {};

// GET_STATUS is asked only of a configured device, over exactly the nine
// bytes of a configuration header.
TEST_P(Usb2PowerCheckWhenTest, OnlyAConfiguredDeviceOverNineBytes) {
  const PowerCheckCase& c = GetParam();
  FixtureDevice device;
  // The header type has to match the flag, or the type check would fail and the result could not
  // be 0 in all the cases.
  device.set = c.otherSpeed ? kOtherSpeedSet : kAlternates;
  device.configured = c.configured;
  CaptureLogger logger;
  EXPECT_EQ(usb2::CheckConfigurationSet(&logger, device.Services(), c.length, c.otherSpeed), 0) << logger.All();
  EXPECT_EQ(device.statusRequests, c.requests);
}

// Each later case changes a single condition of the first one, so a wrong request count points to
// the condition that was ignored.
INSTANTIATE_TEST_SUITE_P(Requests, Usb2PowerCheckWhenTest,
                         testing::Values(PowerCheckCase{"configured", 9, false, true, 1},
                                         PowerCheckCase{"addressed", 9, false, false, 0},
                                         PowerCheckCase{"ten bytes", 10, false, true, 0},
                                         PowerCheckCase{"other speed", 9, true, true, 0}),
                         kxtest::CaseName{});

TEST(Usb2PowerStateTest, AFailedGetStatusAbortsWithRow14AndItsCode) {
  FixtureDevice device;
  // The rest of the default device passes, so the abort row stands alone and the result is the
  // request's own code, not the general failure 0x80000000.
  device.statusCode = kStall;
  CaptureLogger logger;
  EXPECT_EQ(static_cast<uint32_t>(usb2::CheckConfigurationSet(&logger, device.Services(), 9, false)),
            static_cast<uint32_t>(kStall));
  EXPECT_EQ(device.usb2, std::vector<Row>{A(14)});
  // Without a status there is no state to report, so no line such as "Device is currently BUS
  // POWERED" may appear.
  EXPECT_EQ(CountContaining(logger, "currently"), 0u);
}

}  // namespace configuration_check_cases
