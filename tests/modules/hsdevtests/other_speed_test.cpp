// TD 9.17 and TD 9.18 over annotated device and qualifier descriptors and
// their corrupt variants: which devices can take the other-speed test, and
// the rows of every qualifier field in the order the fields are checked.
#include <gtest/gtest.h>

#include <kxtest/param_names.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <hsdevtests/checks.h>

#include "ordered_log.h"

namespace other_speed_cases {

using ssdevtest::Bytes;

// kFailed is used as the result of the header check, kStall as a request the device refused.
constexpr RETURN_CODE kFailed = static_cast<RETURN_CODE>(0x80000000u);
constexpr RETURN_CODE kStall = static_cast<RETURN_CODE>(0x80004008u);

// A high-speed USB 2.10 device.
const Bytes kDevice = {
    0x12, 0x01,        // bLength, bDescriptorType DEVICE
    0x10, 0x02,        // bcdUSB 2.10
    0x00, 0x00, 0x00,  // class, subclass, protocol
    0x40,              // bMaxPacketSize0 64
    0x5C, 0x7A, 0x40, 0x53, 0x00, 0x01,  // idVendor, idProduct, bcdDevice
    0x01, 0x02, 0x03,  // string indexes
    0x02,              // bNumConfigurations
};
// Its device qualifier: the full-speed side.
const Bytes kQualifier = {
    0x0A,        // bLength
    0x06,        // bDescriptorType DEVICE_QUALIFIER
    0x10, 0x02,  // bcdUSB 2.10
    0x00,        // bDeviceClass
    0x00,        // bDeviceSubClass
    0x00,        // bDeviceProtocol
    0x40,        // bMaxPacketSize0 at full speed
    0x02,        // bNumConfigurations
    0x00,        // bReserved
};
// The base is taken by value, so kQualifier stays unchanged and calls can be nested: With(4, 2,
// With(5, 1)) gives class 2 with subclass 1. The offset is not checked and must lie within the
// base, 0 to 9 for a qualifier.
Bytes With(size_t offset, uint8_t value, Bytes base = kQualifier) {
  base[offset] = value;
  return base;
}

struct Answer {
  Bytes bytes;
  // When set, it replaces the count but not the data: the bytes are delivered all the same.
  std::optional<RETURN_CODE> code;  // nothing: the byte count
};

struct FakeDevice {
  // The code returned by the configuration request, not the configuration value itself, which is 1
  // in each case.
  RETURN_CODE value = 9;
  RETURN_CODE state = 0;
  Answer device{kDevice, std::nullopt};
  Answer qualifier{kQualifier, std::nullopt};
  RETURN_CODE check = 0;
  tagTS_DEVICE_TYPE type = TS_HS_DEVICE;
  std::vector<uint8_t> checked;

  // Copies no more than the caller's buffer holds and returns that count unless a code is set. A
  // stalled read still fills the buffer, so a test that looked at the bytes and ignored the code
  // would be caught here.
  static RETURN_CODE Deliver(const Answer& answer, std::span<uint8_t> into) {
    const size_t n = std::min(answer.bytes.size(), into.size());
    std::copy_n(answer.bytes.begin(), n, into.begin());
    return answer.code.value_or(static_cast<RETURN_CODE>(n));
  }

  // The lambdas point back at this object, which must stay alive and in place while the services
  // are used. They read its fields when called.
  hsdev::OtherSpeedTestServices Services() {
    hsdev::OtherSpeedTestServices s;
    s.configurationValue = [this](uint8_t, uint8_t& out) {
      out = 1;
      return value;
    };
    s.initializeState = [this](uint8_t) { return state; };
    s.deviceDescriptor = [this](std::span<uint8_t> into) { return Deliver(device, into); };
    s.qualifier = [this](std::span<uint8_t> into) { return Deliver(qualifier, into); };
    s.checkOtherSpeedHeader = [this](uint8_t index) {
      checked.push_back(index);
      return check;
    };
    // Copied now, unlike the answers above, so `type` has to be set before Services() is called.
    s.deviceType = type;
    return s;
  }
};

// ---- TD 9.17

struct Td917Case {
  const char* name;
  FakeDevice device;
  bool failed;
  // Aborted is for a device the test does not apply to, such as release 1.10 or no qualifier;
  // failed is for a request that should have worked or a header that did not pass.
  bool aborted;
  std::vector<uint32_t> rows;
  bool checked;
  // Left empty when no line is to be looked for.
  std::string line = {};
};

class Td917Test : public testing::TestWithParam<Td917Case> {};

TEST_P(Td917Test, OnlyAUsb2DeviceWithAQualifierHasItsHeaderChecked) {
  // A copy, because gtest hands out the parameter as const while the fake device records the
  // checked indexes in itself.
  Td917Case c = GetParam();
  hsdevtest::OrderedLog log;
  checkkit::TestStatusWord status;
  // The two numbers differ on purpose of the check below: the configuration value is asked for
  // index 0, and the header check must be recorded with 1.
  hsdev::RunOtherSpeedConfigurationTest(log, status, 0, 1, c.device.Services());
  EXPECT_EQ(status.Failed(), c.failed);
  EXPECT_EQ(status.Aborted(), c.aborted);
  EXPECT_EQ(log.usb2, c.rows);
  EXPECT_EQ(c.device.checked, c.checked ? std::vector<uint8_t>{1} : std::vector<uint8_t>{});
  if (!c.line.empty()) {
    EXPECT_TRUE(log.Has(c.line)) << c.line;
  }
}

// Builds a passing device with one change. It takes a function pointer, so the lambdas in the
// table cannot capture.
FakeDevice Device(void (*change)(FakeDevice&)) {
  FakeDevice device;
  change(device);
  return device;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, Td917Test,
    testing::Values(
        Td917Case{"a passing header", FakeDevice{}, false, false, {}, true},
        Td917Case{"a failing header", Device([](FakeDevice& d) { d.check = kFailed; }), true, false, {}, true},
        Td917Case{"release 1.10", Device([](FakeDevice& d) { d.device.bytes[3] = 0x01; }), false, true, {}, false,
                  "Device has to be a USB 2.X compliant device. Major : 0x1, Minor : 0x10\n"},
        Td917Case{"a stalled qualifier", Device([](FakeDevice& d) { d.qualifier.code = kStall; }), false, true, {},
                  false, "Get device qualifier descriptor failed. Device may not support it\n"},
        Td917Case{"a 9-byte qualifier", Device([](FakeDevice& d) { d.qualifier.bytes.pop_back(); }), false, true, {},
                  false, "Get device qualifier descriptor failed. Device may not support it\n"},
        Td917Case{"a short device descriptor", Device([](FakeDevice& d) { d.device.bytes.pop_back(); }), true, false,
                  {2}, false},
        Td917Case{"no configuration value", Device([](FakeDevice& d) { d.value = kStall; }), true, false, {0}, false,
                  "Could not get configuration value for config index 0x0\n"},
        Td917Case{"no device state", Device([](FakeDevice& d) { d.state = kStall; }), true, false, {1}, false}),
    kxtest::CaseName{});

// ---- TD 9.18

struct Td918Case {
  const char* name;
  Bytes qualifier;
  tagTS_DEVICE_TYPE type;
  std::vector<uint32_t> rows;
  // Need not name each line logged; other lines may stand between the listed ones.
  std::vector<std::string> inOrder = {};  // lines (and "row N") in this order
};

class Td918Test : public testing::TestWithParam<Td918Case> {};

TEST_P(Td918Test, EveryFieldIsCheckedInOrder) {
  const Td918Case& c = GetParam();
  FakeDevice device;
  // No code is set, so the read returns the number of bytes delivered.
  device.qualifier = {c.qualifier, std::nullopt};
  device.type = c.type;
  hsdevtest::OrderedLog log;
  checkkit::TestStatusWord status;
  hsdev::RunDeviceQualifierTest(log, status, 0, device.Services());
  EXPECT_EQ(log.usb2, c.rows);
  // Each row here stands for a failure, so a status that failed without a row, or a row without a
  // failed status, is caught.
  EXPECT_EQ(status.Failed(), !c.rows.empty());
  size_t previous = 0;
  for (const std::string& line : c.inOrder) {
    const size_t at = log.PositionOf(line);
    // PositionOf gives lines.size() for a line that is not there. That would pass the order check
    // below, so the loop has to stop here.
    ASSERT_LT(at, log.lines.size()) << line;
    EXPECT_GE(at, previous) << line;
    previous = at;
  }
}

// The qualifier describes the speed the device is not running at. For a high-speed device offset 7
// may therefore be 8, 16, 32 or 64, and 48 gives row 23; for a full-speed device only 64 passes,
// and 8 gives row 21. A wrong field does not end the checks: release 1.10 logs row 91 and the
// later fields still follow, and the last case gets both row 24 and row 95.
INSTANTIATE_TEST_SUITE_P(
    Qualifiers, Td918Test,
    testing::Values(
        Td918Case{"a high-speed device's qualifier with 64",
                  kQualifier,
                  TS_HS_DEVICE,
                  {},
                  {"Device qualifier length : 0xA\n", "Device qualifier type : 0x6\n", "Major version : 0x2\n",
                   "Minor version : 0x10\n", "Device Qualifier device class : 0x0\n",
                   "Device qualifier device subclass : 0x0\n", "Device qualifier device protocol : 0x0\n",
                   "Device qualifier MaxPacketSize0 : 0x40\n", "Device qualifier bNumConfigurations : 0x2\n"}},
        Td918Case{"a high-speed device's qualifier with 48", With(7, 48), TS_HS_DEVICE, {23},
                  {"Full speed device must have 8/16/32/64 bytes MaxPacketSize0 : 0x30\n", "row 23"}},
        Td918Case{"a high-speed device's qualifier with 8", With(7, 8), TS_HS_DEVICE, {}},
        Td918Case{"a high-speed device's qualifier with 16", With(7, 16), TS_HS_DEVICE, {}},
        Td918Case{"a high-speed device's qualifier with 32", With(7, 32), TS_HS_DEVICE, {}},
        Td918Case{"a full-speed device's qualifier with 8", With(7, 8), TS_FS_DEVICE, {21},
                  {"High speed device must have 64 bytes MaxPacketSize0 : 0x8\n", "row 21"}},
        Td918Case{"a full-speed device's qualifier with 64", kQualifier, TS_FS_DEVICE, {}},
        Td918Case{"another kind of device is not judged", With(7, 48), TS_LS_DEVICE, {}},
        Td918Case{"release 1.10 first, then every field", With(3, 0x01), TS_HS_DEVICE, {91},
                  {"row 91", "Device qualifier length : 0xA\n", "Major version : 0x1\n",
                   "Device qualifier bNumConfigurations : 0x2\n"}},
        Td918Case{"length 9", With(0, 9), TS_HS_DEVICE, {92}, {"Invalid device qualifier length : 0x9\n", "row 92"}},
        Td918Case{"type 2", With(1, 2), TS_HS_DEVICE, {93}, {"Invalid device qualifier type : 0x2\n", "row 93"}},
        Td918Case{"class 0 subclass 1", With(5, 1), TS_HS_DEVICE, {94},
                  {"Invalid device subclass. Device class is 0, subclass : 0x1\n", "row 94",
                   "Device qualifier device subclass : 0x1\n"}},
        Td918Case{"class 2 subclass 1", With(4, 2, With(5, 1)), TS_HS_DEVICE, {}},
        Td918Case{"no configurations and bReserved 1", With(8, 0, With(9, 1)), TS_HS_DEVICE, {24, 95},
                  {"Device qualifier does not have any configurations : 0x00\n", "row 24",
                   "Reserved field has to be set to zero : 0x1\n", "row 95"}}),
    kxtest::CaseName{});

// TD 9.17 aborts on the same 9-byte answer as a device without a qualifier; here it is a failure
// with row 7, and no field line may appear.
TEST(Td918Test, AQualifierOf9BytesIsNotChecked) {
  FakeDevice device;
  device.qualifier.bytes.pop_back();
  hsdevtest::OrderedLog log;
  checkkit::TestStatusWord status;
  hsdev::RunDeviceQualifierTest(log, status, 0, device.Services());
  EXPECT_EQ(log.usb2, std::vector<uint32_t>{7});
  EXPECT_TRUE(status.Failed());
  EXPECT_EQ(log.CountContaining("qualifier"), 0u);
}

TEST(Td918Test, AQualifierReadWithTheWarningBitCountsAsRead) {
  FakeDevice device;
  // The code is negative and is not the count 10, so neither a sign test nor a length comparison
  // alone would accept this read.
  device.qualifier.code = static_cast<RETURN_CODE>(0xC0000000u);
  hsdevtest::OrderedLog log;
  checkkit::TestStatusWord status;
  hsdev::RunDeviceQualifierTest(log, status, 0, device.Services());
  EXPECT_TRUE(log.Has("Device qualifier length : 0xA\n"));
}

// Index 3 is used because the other cases pass 0, which would not show whether the line takes its
// number from the argument.
TEST(Td918Test, TheConfigurationValueFailureNamesTheIndex) {
  FakeDevice device;
  device.value = kStall;
  hsdevtest::OrderedLog log;
  checkkit::TestStatusWord status;
  hsdev::RunDeviceQualifierTest(log, status, 3, device.Services());
  EXPECT_TRUE(log.Has("Could not get configuration value for configuration index 0x3\n"));
  EXPECT_EQ(log.usb2, std::vector<uint32_t>{0});
}

}  // namespace other_speed_cases
