// TD 9.1 for USB 2 devices over annotated device descriptors and their
// corrupt variants: the bytes checked, the release number by speed, the
// class codes, bMaxPacketSize0 by device kind and the vendor.
#include <gtest/gtest.h>

#include <kxtest/param_names.h>

#include <algorithm>
#include <map>
#include <string>

#include <hsdevtests/checks.h>

#include "recording_log.h"

namespace {

using ssdevtest::Bytes;
using ssdevtest::RecordingLog;

// A good high-speed device descriptor.
const Bytes kHighSpeedDevice = {
    0x12,        // bLength
    0x01,        // bDescriptorType DEVICE
    0x00, 0x02,  // bcdUSB 2.00
    0x00,        // bDeviceClass: each interface its own
    0x00,        // bDeviceSubClass
    0x00,        // bDeviceProtocol
    0x40,        // bMaxPacketSize0 64
    0x66, 0x06,  // idVendor 0x0666
    0x21, 0x43,  // idProduct 0x4321
    0x00, 0x01,  // bcdDevice 1.00
    0x01,        // iManufacturer
    0x02,        // iProduct
    0x03,        // iSerialNumber
    0x02,        // bNumConfigurations
};

// The descriptor with one byte (or a 16-bit field) replaced.
Bytes With(size_t offset, uint8_t value, Bytes base = kHighSpeedDevice) {
  // base is a copy, so the shared descriptor stays unchanged and calls can be nested to change
  // several bytes. The offset is not checked and must be below the descriptor's size.
  base[offset] = value;
  return base;
}
// bcdUSB is stored low byte first: 0x0110 puts 0x10 at offset 2 and 0x01 at offset 3.
Bytes WithRelease(uint16_t bcdUSB, Bytes base = kHighSpeedDevice) {
  base[2] = static_cast<uint8_t>(bcdUSB & 0xFF);
  base[3] = static_cast<uint8_t>(bcdUSB >> 8);
  return base;
}
Bytes WithClass(uint8_t cls, uint8_t subClass, uint8_t protocol) {
  // Class, subclass and protocol sit at offsets 4, 5 and 6. The innermost call starts from the
  // good descriptor and the outer ones build on its result.
  return With(6, protocol, With(5, subClass, With(4, cls)));
}

// A device that answers each service from the case's values.
struct FakeDevice {
  tagTS_DEVICE_TYPE type = TS_HS_DEVICE;
  // 2 goes with high speed and 1 with full speed in the cases below. Empty means that the speed
  // cannot be read.
  std::optional<uint32_t> speed = 2;
  bool classListLoaded = true;
  std::map<uint8_t, const char*> classNames = {{0x09, "Hub"}, {0xEF, "Miscellaneous"}, {0xDC, "Diagnostic"}};
  std::map<uint16_t, std::string> vendors = {{0x0666, "Bench Vendor"}};
  std::vector<std::pair<uint8_t, std::string>> stringsChecked;
  RETURN_CODE stringResult = 0;

  hsdev::DeviceDescriptorServices Services() {
    hsdev::DeviceDescriptorServices s;
    // The type is copied here, while the lambdas read the other fields when they are called. A
    // change of type takes effect only for services made afterwards.
    s.deviceType = type;
    s.speed = [this] { return speed; };
    // Without a list the service is left unset, which differs from a loaded list that does not
    // know a class and answers nullptr. The first case judges nothing, the second gives row 15.
    if (classListLoaded) {
      s.className = [this](uint8_t cls) -> const char* {
        auto found = classNames.find(cls);
        return found == classNames.end() ? nullptr : found->second;
      };
    }
    s.vendorName = [this](uint16_t vid) -> std::optional<std::string> {
      auto found = vendors.find(vid);
      if (found == vendors.end()) return std::nullopt;
      return found->second;
    };
    s.checkString = [this](uint8_t index, const char* name) {
      // Index and field name are recorded together, so the test sees which string descriptor was
      // asked for under which name, and in what order.
      stringsChecked.emplace_back(index, name);
      return stringResult;
    };
    return s;
  }
};

struct Outcome {
  RecordingLog log;
  checkkit::TestStatusWord status;
  hsdev::FieldWalk walk = hsdev::FieldWalk::Complete;
};

// Runs the field walk over the first n bytes. The count is capped at the size of the vector so
// that the view never reaches past it. Services are made anew for each call, so a test may change
// the device between two calls.
std::unique_ptr<Outcome> Check(const Bytes& bytes, FakeDevice& device, size_t n = 18) {
  auto out = std::make_unique<Outcome>();
  out->walk = hsdev::CheckDeviceDescriptorFields(out->log, out->status, {bytes.data(), std::min(n, bytes.size())},
                                                 device.Services());
  return out;
}

// The numbers are printed without leading zeros, so vendor 0x0666 shows as 0x666. The string
// indexes are seen through the calls made to the service, not through lines.
TEST(DeviceDescriptorFieldsTest, AGoodHighSpeedDeviceShowsEveryFieldAndPasses) {
  FakeDevice device;
  const auto out = Check(kHighSpeedDevice, device);
  EXPECT_FALSE(out->status.Failed());
  EXPECT_EQ(out->status.Value(), TEST_STATUS_SUCCESS);
  EXPECT_TRUE(out->log.OnlyInfo());
  for (const char* line : {"Device descriptor length : 0x12\n", "Device descriptor type : 0x1\n",
                           "Major version : 0x2\n", "Minor version : 0x0\n",
                           "Each interface specifies its own device class type\n", "Device sub class : 0x0\n",
                           "Device protocol : 0x0\n", "Device MaxPacketSize0 : 0x40\n",
                           "Vendor information for VendorID : 0x666, Bench Vendor\n", "Device ProductID : 0x4321\n",
                           "Device BCD : 0x100\n", "Number of configurations device supports : 0x2\n"}) {
    EXPECT_TRUE(out->log.Has(line)) << line;
  }
  EXPECT_EQ(device.stringsChecked, (std::vector<std::pair<uint8_t, std::string>>{
                                       {1, "iManufacturer"}, {2, "iProduct"}, {3, "iSerialNumber"}}));
}

// ---- the bytes checked

struct BytesCase {
  uint32_t requested;
  uint16_t checked;  // what the test checks of it
  std::vector<std::string> lastLines;  // info lines the walk reaches
  std::vector<std::string> notReached;
};

class BytesToCheckTest : public testing::TestWithParam<BytesCase> {};

TEST_P(BytesToCheckTest, OnlyFieldsWhollyInsideTheBytesAreChecked) {
  const BytesCase& c = GetParam();
  EXPECT_EQ(hsdev::DeviceBytesToCheck(c.requested), c.checked);
  FakeDevice device;
  // Every field corrupt: a reached field fails, an unreached one is silent.
  const auto out = Check(kHighSpeedDevice, device, c.checked);
  // The descriptor passed in is the good one, so a reached field is recognised by its info line
  // and an unreached one by the absence of that line.
  for (const std::string& line : c.lastLines) EXPECT_TRUE(out->log.Has(line)) << line;
  for (const std::string& line : c.notReached) EXPECT_EQ(out->log.CountContaining(line), 0u) << line;
}

// bcdUSB takes offsets 2 and 3 and ends at 4, so with 3 bytes the type is the last field checked.
// With 8 bytes bMaxPacketSize0 is the last, as idVendor ends at 10. A request of 19 is held to the
// descriptor's 18 bytes. 0x10003 must be cut to 16 bits before that limit is applied, otherwise it
// would give 18, not 3.
INSTANTIATE_TEST_SUITE_P(
    Counts, BytesToCheckTest,
    testing::Values(BytesCase{0, 0, {}, {"Device descriptor length"}},
                    BytesCase{1, 1, {"Device descriptor length : 0x12\n"}, {"Device descriptor type"}},
                    BytesCase{3, 3, {"Device descriptor type : 0x1\n"}, {"Major version"}},
                    BytesCase{8, 8, {"Device MaxPacketSize0 : 0x40\n"}, {"VendorID"}},
                    BytesCase{18, 18, {"Number of configurations device supports : 0x2\n"}, {}},
                    BytesCase{19, 18, {"Number of configurations device supports : 0x2\n"}, {}},
                    // Only the low 16 bits of the debug-mode value count.
                    BytesCase{0x10003, 3, {"Device descriptor type : 0x1\n"}, {"Major version"}}));

// Every count from 0 to 18: a field is checked exactly when it ends within
// the bytes checked.
TEST(BytesToCheckTest, EachFieldIsCheckedExactlyWhenItEndsWithinTheBytes) {
  struct Field {
    const char* line;
    // idVendor, for example, starts at offset 8 and is 2 bytes long, so its end is 10: it is
    // silent with 9 bytes and shown with 10.
    size_t end;  // offset + size
  };
  const Field fields[] = {{"Device descriptor length", 1}, {"Device descriptor type", 2}, {"Major version", 4},
                          {"Each interface specifies", 5}, {"Device sub class", 6},     {"Device protocol", 7},
                          {"Device MaxPacketSize0", 8},    {"Vendor information", 10}, {"Device ProductID", 12},
                          {"Device BCD", 14},              {"Number of configurations", 18}};
  for (size_t n = 0; n <= 18; ++n) {
    FakeDevice device;
    const auto out = Check(kHighSpeedDevice, device, n);
    for (const Field& field : fields) {
      EXPECT_EQ(out->log.CountContaining(field.line) > 0, field.end <= n) << field.line << " with " << n << " bytes";
    }
    // A good descriptor cut short judges no byte it does not hold.
    EXPECT_FALSE(out->status.Failed()) << n << " bytes";
    EXPECT_EQ(out->log.CountAt(TEST_STATUS_ERROR), 0u) << n << " bytes";
    // The three string indexes end at 15, 16 and 17.
    EXPECT_EQ(device.stringsChecked.size(), n < 15 ? 0u : std::min<size_t>(n - 14, 3)) << n << " bytes";
  }
}

TEST(BytesToCheckTest, CorruptFieldsBeyondTheBytesCheckedAreNotJudged) {
  FakeDevice device;
  // Breaks four fields at once: type 2, release 3.00, a packet size of 9 and no configurations.
  // Their rows 17, 18, 21 and 24 come in the order of the fields, so each cut shows how far the
  // walk went.
  Bytes corrupt = With(17, 0, With(7, 9, WithRelease(0x0300, With(1, 2))));
  const auto three = Check(corrupt, device, 3);
  EXPECT_EQ(three->log.usb2, (std::vector<uint32_t>{17}));  // the type, nothing after it
  // The fourth byte completes bcdUSB, which is what adds row 18.
  const auto four = Check(corrupt, device, 4);
  EXPECT_EQ(four->log.usb2, (std::vector<uint32_t>{17, 18}));
  const auto all = Check(corrupt, device, 18);
  EXPECT_EQ(all->log.usb2, (std::vector<uint32_t>{17, 18, 21, 24}));
}

// ---- length, type, subclass, configurations

struct FieldCase {
  const char* name;
  Bytes bytes;
  std::vector<uint32_t> rows;
  const char* errorLine;
};

class FieldRuleTest : public testing::TestWithParam<FieldCase> {};

// Each case breaks one rule in a descriptor that is otherwise good. Exactly one error line and one
// row are expected, so a fault in one field must not cause complaints about another.
TEST_P(FieldRuleTest, ABrokenRuleFailsWithItsLineAndRow) {
  const FieldCase& c = GetParam();
  FakeDevice device;
  const auto out = Check(c.bytes, device);
  EXPECT_EQ(out->log.usb2, c.rows);
  EXPECT_TRUE(out->status.Failed());
  const ssdevtest::RecordedLine* line = out->log.Find(c.errorLine);
  ASSERT_NE(line, nullptr) << c.errorLine;
  EXPECT_EQ(line->status, TEST_STATUS_ERROR);
  EXPECT_EQ(out->log.CountAt(TEST_STATUS_ERROR), 1u);
}

// Subclass 1 is wrong only because the class is 0; the same byte is accepted with other classes,
// such as 0xEF.
INSTANTIATE_TEST_SUITE_P(
    Fields, FieldRuleTest,
    testing::Values(FieldCase{"length 0x11", With(0, 0x11), {16}, "Incorrect device descriptor length : 0x11\n"},
                    FieldCase{"type 2", With(1, 2), {17}, "Invalid device descriptor type : 0x2\n"},
                    FieldCase{"subclass of class 0", With(5, 1), {20},
                              "Invalid device subclass. Device class is 0, subclass : 0x1\n"},
                    FieldCase{"no configurations", With(17, 0), {24},
                              "Device does not have any configurations : 0x00\n"}));

// ---- bcdUSB

struct ReleaseCase {
  uint16_t bcdUSB;
  uint32_t speed;
  std::vector<uint32_t> rows;
  // Not necessarily the line for the broken rule: release 1.10 at high speed gets row 25 while its
  // minor version is still logged as information.
  const char* line;  // the minor or major line logged
  TEST_STATUS lineStatus;
};

class ReleaseTest : public testing::TestWithParam<ReleaseCase> {};

TEST_P(ReleaseTest, TheReleaseNumberFollowsTheSpeed) {
  const ReleaseCase& c = GetParam();
  FakeDevice device;
  device.speed = c.speed;
  // The type has to follow the speed. The descriptor's bMaxPacketSize0 of 64 is valid for both
  // high and full speed, so any row comes from the release number.
  device.type = c.speed == 2 ? TS_HS_DEVICE : TS_FS_DEVICE;
  const auto out = Check(WithRelease(c.bcdUSB), device);
  EXPECT_EQ(out->log.usb2, c.rows);
  EXPECT_EQ(out->status.Failed(), !c.rows.empty());
  const ssdevtest::RecordedLine* line = out->log.Find(c.line);
  ASSERT_NE(line, nullptr) << c.line;
  EXPECT_EQ(line->status, c.lineStatus);
}

// With major version 1, the minor bytes 0x00, 0x01 and 0x10 pass at full speed, while 0x02, 0x11
// and 0x20 give row 19. With major version 2 the same 0x11 passes. Major versions 0 and 3 give row
// 18. Release 1.10 appears at both speeds because only high speed turns it into row 25.
INSTANTIATE_TEST_SUITE_P(
    Releases, ReleaseTest,
    testing::Values(ReleaseCase{0x0110, 2, {25}, "Minor version : 0x10\n", TEST_STATUS_INFO},
                    ReleaseCase{0x0110, 1, {}, "Minor version : 0x10\n", TEST_STATUS_INFO},
                    ReleaseCase{0x0100, 1, {}, "Minor version : 0x0\n", TEST_STATUS_INFO},
                    ReleaseCase{0x0101, 1, {}, "Minor version : 0x1\n", TEST_STATUS_INFO},
                    ReleaseCase{0x0111, 1, {19}, "Invalid minor version : 0x11\n", TEST_STATUS_ERROR},
                    ReleaseCase{0x0102, 1, {19}, "Invalid minor version : 0x2\n", TEST_STATUS_ERROR},
                    ReleaseCase{0x0120, 1, {19}, "Invalid minor version : 0x20\n", TEST_STATUS_ERROR},
                    ReleaseCase{0x0200, 2, {}, "Minor version : 0x0\n", TEST_STATUS_INFO},
                    ReleaseCase{0x0201, 2, {}, "Minor version : 0x1\n", TEST_STATUS_INFO},
                    ReleaseCase{0x0211, 2, {}, "Minor version : 0x11\n", TEST_STATUS_INFO},
                    ReleaseCase{0x0300, 2, {18}, "Invalid major version : 0x3\n", TEST_STATUS_ERROR},
                    ReleaseCase{0x0010, 1, {18}, "Invalid major version : 0x0\n", TEST_STATUS_ERROR}));

// The speed matters only to a release 1.x device, so an unreadable speed must not stop the walk
// for 2.00.
TEST(ReleaseTest, AMajorVersionOfTwoNeedsNoSpeed) {
  FakeDevice device;
  device.speed = std::nullopt;
  const auto out = Check(kHighSpeedDevice, device);
  EXPECT_EQ(out->walk, hsdev::FieldWalk::Complete);
  EXPECT_FALSE(out->status.Failed());
}

TEST(ReleaseTest, AnUnreadableSpeedEndsAUsb1WalkAtOnce) {
  FakeDevice device;
  device.speed = std::nullopt;
  // The zero in bNumConfigurations is planted at the far end: if the walk went on past the missing
  // speed, row 24 would appear.
  const auto out = Check(WithRelease(0x0110, With(17, 0)), device);
  EXPECT_EQ(out->walk, hsdev::FieldWalk::SpeedUnknown);
  const ssdevtest::RecordedLine* line = out->log.Find("Unable to get device speed.");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ABORT);
  EXPECT_TRUE(out->log.usb2.empty());  // bNumConfigurations 0 is never reached
  EXPECT_FALSE(out->log.Has("Minor version : 0x10\n"));
}

// ---- bMaxPacketSize0 by device kind

struct PacketCase {
  tagTS_DEVICE_TYPE type;
  uint8_t size;
  // Empty where the size is accepted or the kind is not judged.
  std::optional<uint32_t> row;
};

class MaxPacketSize0Test : public testing::TestWithParam<PacketCase> {};

TEST_P(MaxPacketSize0Test, TheSizeFollowsTheDeviceKind) {
  const PacketCase& c = GetParam();
  FakeDevice device;
  device.type = c.type;
  const auto out = Check(With(7, c.size), device);
  if (c.row) {
    EXPECT_EQ(out->log.usb2, std::vector<uint32_t>{*c.row});
    EXPECT_TRUE(out->status.Failed());
    // One error line, so a wrong size is reported under a single kind's rule.
    EXPECT_EQ(out->log.CountAt(TEST_STATUS_ERROR), 1u);
  } else {
    EXPECT_TRUE(out->log.usb2.empty());
    EXPECT_FALSE(out->status.Failed());
    char line[64];
    // The size is formatted here because it changes from case to case. An unjudged kind must show
    // it too, so a hub's 8 is expected as 0x8.
    std::snprintf(line, sizeof line, "Device MaxPacketSize0 : 0x%X\n", c.size);
    EXPECT_TRUE(out->log.Has(line)) << line;
  }
}

// Each kind has its own row: 21 for high speed, 22 for low speed, 23 for full speed. The same size
// can pass for one kind and fail for another: 64 is right for high speed and wrong for low speed,
// 16 is right for full speed and wrong for low speed. The zero and the 128 test full speed on both
// sides of its range, and 48 tests a gap inside it.
INSTANTIATE_TEST_SUITE_P(
    Kinds, MaxPacketSize0Test,
    testing::Values(PacketCase{TS_HS_DEVICE, 64, {}}, PacketCase{TS_HS_DEVICE, 8, 21}, PacketCase{TS_HS_DEVICE, 32, 21},
                    PacketCase{TS_LS_DEVICE, 8, {}}, PacketCase{TS_LS_DEVICE, 16, 22},
                    PacketCase{TS_LS_DEVICE, 64, 22}, PacketCase{TS_FS_DEVICE, 8, {}},
                    PacketCase{TS_FS_DEVICE, 16, {}}, PacketCase{TS_FS_DEVICE, 32, {}},
                    PacketCase{TS_FS_DEVICE, 64, {}}, PacketCase{TS_FS_DEVICE, 48, 23},
                    PacketCase{TS_FS_DEVICE, 0, 23}, PacketCase{TS_FS_DEVICE, 128, 23},
                    // A hub or another kind is not judged here.
                    PacketCase{TS_HS_HUB, 8, {}}, PacketCase{TS_ROOT_NODE, 3, {}}));

TEST(MaxPacketSize0Test, TheLinesNameTheKind) {
  FakeDevice device;
  EXPECT_TRUE(Check(With(7, 8), device)->log.Has("High speed device must have 64 bytes MaxPacketSize0 : 0x8\n"));
  // Takes effect in the next check, which makes new services and so copies the new type.
  device.type = TS_LS_DEVICE;
  EXPECT_TRUE(Check(With(7, 64), device)->log.Has("Low speed device must have 8 bytes MaxPacketSize0 : 0x40\n"));
  device.type = TS_FS_DEVICE;
  EXPECT_TRUE(
      Check(With(7, 48), device)->log.Has("Full speed device must have 8/16/32/64 bytes MaxPacketSize0 : 0x30\n"));
}

// ---- class codes

struct ClassCase {
  const char* name;
  Bytes bytes;
  std::vector<uint32_t> rows;
  std::vector<std::string> lines;
};

class DeviceClassTest : public testing::TestWithParam<ClassCase> {};

// Row 15 covers both an unlisted class and an unknown miscellaneous pair, so the expected lines
// are what tells the two apart.
TEST_P(DeviceClassTest, TheClassIsJudgedByTheListAndTheMiscellaneousPairs) {
  const ClassCase& c = GetParam();
  FakeDevice device;
  const auto out = Check(c.bytes, device);
  EXPECT_EQ(out->log.usb2, c.rows);
  EXPECT_EQ(out->status.Failed(), !c.rows.empty());
  for (const std::string& line : c.lines) EXPECT_TRUE(out->log.Has(line)) << line;
}

// Class 0xFF passes with any subclass and protocol although the list does not hold it. For 0xEF,
// subclass and protocol are judged as a pair: (1,1), (1,2), (2,1), (2,2) and (3,1) pass. Protocol
// 2 is fine under subclass 1 or 2 but gives row 15 under 3. An unknown half is logged as a bare
// number, which is why those lines end in a space before the line break.
INSTANTIATE_TEST_SUITE_P(
    Classes, DeviceClassTest,
    testing::Values(
        ClassCase{"vendor specific", WithClass(0xFF, 0x12, 0x34), {}, {"Device class is vendor specific\n"}},
        ClassCase{"listed class", WithClass(0x09, 0, 1), {},
                  {"Device supports different class spec. on different interfaces : 0x9\n",
                   "Device class code indicates [Hub] Device."}},
        ClassCase{"unlisted class", WithClass(0x42, 0, 0), {15},
                  {"Device supports different class spec. on different interfaces : 0x42\n"}},
        ClassCase{"IAD", WithClass(0xEF, 2, 1), {},
                  {"Device class code indicates [Miscellaneous] Device.", "Device sub class : 2 (Common class)\n",
                   "Device protocol : 1 (Interface Association Descriptor)\n"}},
        ClassCase{"wire adapter", WithClass(0xEF, 2, 2), {},
                  {"Device protocol : 2 (Wire Adapter Multifunction Peripheral)\n"}},
        ClassCase{"active sync", WithClass(0xEF, 1, 1), {},
                  {"Device sub class : 1 (Device Sync)\n", "Device protocol : 1 (Active Sync)\n"}},
        ClassCase{"palm sync", WithClass(0xEF, 1, 2), {}, {"Device protocol : 2 (Palm Sync)\n"}},
        ClassCase{"CBAF", WithClass(0xEF, 3, 1), {},
                  {"Device sub class : 3 (Security)\n",
                   "Device protocol : 1 (CBAF (Cable-based Association Framework))\n"}},
        ClassCase{"subclass 4", WithClass(0xEF, 4, 1), {15},
                  {"Device sub class : 4 \n", "Device protocol : 1 \n"}},
        ClassCase{"known subclass unknown protocol", WithClass(0xEF, 2, 3), {15},
                  {"Device sub class : 2 (Common class)\n", "Device protocol : 3 \n"}},
        ClassCase{"security protocol 2", WithClass(0xEF, 3, 2), {15}, {"Device sub class : 3 (Security)\n"}}));

TEST(DeviceClassTest, WithoutTheClassListNothingIsJudged) {
  FakeDevice device;
  device.classListLoaded = false;
  // Subclass 4 with protocol 9 gives row 15 when the list is loaded, as the next test shows, so
  // the empty rows here are due to the missing list.
  const auto out = Check(WithClass(0xEF, 4, 9), device);
  EXPECT_TRUE(out->log.usb2.empty());
  EXPECT_EQ(out->log.CountContaining("Device class code indicates"), 0u);
}

TEST(DeviceClassTest, TheMiscellaneousPairNeedsBothBytesChecked) {
  FakeDevice device;
  // The subclass ends at 6 bytes and the protocol at 7. The pair is wrong from the start, but it
  // may be judged only when both halves are among the bytes checked.
  const Bytes bad = WithClass(0xEF, 4, 9);
  EXPECT_TRUE(Check(bad, device, 5)->log.usb2.empty());
  EXPECT_EQ(Check(bad, device, 6)->log.usb2, std::vector<uint32_t>{}) << "protocol not yet among the bytes";
  EXPECT_EQ(Check(bad, device, 7)->log.usb2, std::vector<uint32_t>{15});
}

// ---- vendor and strings

TEST(VendorTest, VendorZeroIsOnlyShown) {
  FakeDevice device;
  // The fake vendor list has no entry for 0 either, yet no warning is expected: zero is handled
  // before a lookup could fail.
  const auto out = Check(With(9, 0, With(8, 0)), device);
  EXPECT_TRUE(out->log.Has("Device VendorID : 0x0\n"));
  EXPECT_EQ(out->status.Value(), TEST_STATUS_SUCCESS);
}

TEST(VendorTest, AnUnknownVendorWarnsWithoutFailing) {
  FakeDevice device;
  // The low byte goes to offset 8 and the high byte to offset 9, so 0x34 and 0x12 make vendor
  // 0x1234.
  const auto out = Check(With(9, 0x12, With(8, 0x34)), device);
  const ssdevtest::RecordedLine* line = out->log.Find("Failed to get vendor information for VendorID : 0x1234\n");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_WARNING);
  // The warning is added to the success bit, and Failed() stays false.
  EXPECT_EQ(out->status.Value(), TEST_STATUS_SUCCESS | TEST_STATUS_WARNING);
  EXPECT_FALSE(out->status.Failed());
  EXPECT_TRUE(out->log.usb2.empty());
}

TEST(StringFieldTest, AFailedStringCheckLogsRowThreeForEachString) {
  FakeDevice device;
  device.stringResult = static_cast<RETURN_CODE>(0x80000000u);
  const auto out = Check(kHighSpeedDevice, device);
  // Three rows mean that the walk continues after the first failed string and judges each one
  // separately.
  EXPECT_EQ(out->log.usb2, (std::vector<uint32_t>{3, 3, 3}));
  EXPECT_TRUE(out->status.Failed());
  // A result with the warning bit is no failure.
  device.stringResult = static_cast<RETURN_CODE>(0xC0000000u);
  EXPECT_TRUE(Check(kHighSpeedDevice, device)->log.usb2.empty());
}

// ---- the test after its start

struct RunFixture {
  RETURN_CODE valueResult = 1;
  RETURN_CODE stateResult = 0;
  // Set apart from sent so that a case can return a code that does not match the bytes delivered,
  // such as a stall or a warning.
  std::optional<RETURN_CODE> readResult;  // default: the byte count of the fixture
  Bytes sent = kHighSpeedDevice;
  std::vector<uint8_t> valuesSet;
  int reads = 0;
  FakeDevice device;

  hsdev::DeviceDescriptorTestServices Services() {
    hsdev::DeviceDescriptorTestServices s;
    s.configurationValue = [this](uint8_t, uint8_t& value) {
      // 7 differs from the index 2 the cases run with, so passing the index on in place of the
      // value would show in valuesSet.
      value = 7;
      return valueResult;
    };
    s.initializeState = [this](uint8_t value) {
      valuesSet.push_back(value);
      return stateResult;
    };
    s.readDescriptor = [this](std::span<uint8_t> into) {
      ++reads;
      // The read asks for the full 18 bytes, even in the case that checks only 8.
      EXPECT_EQ(into.size(), 18u);
      // A shorter answer fills just the front of the buffer and leaves the rest as it was, as a
      // short transfer would.
      std::copy_n(sent.begin(), std::min(sent.size(), into.size()), into.begin());
      return readResult.value_or(static_cast<RETURN_CODE>(sent.size()));
    };
    // The field services point into this object's own device, so it must not be copied or moved
    // while they are in use. The device has to be set up before this call.
    s.fields = device.Services();
    return s;
  }
};

struct RunCase {
  const char* name;
  RETURN_CODE valueResult;
  RETURN_CODE stateResult;
  uint32_t bytesToCheck;
  Bytes sent;
  std::optional<RETURN_CODE> readResult;
  // Running when the walk got through the fields, Collected when the test stopped earlier with the
  // status gathered so far.
  hsdev::TestEnd end;
  std::vector<uint32_t> rows;
  int reads;
};

class DeviceDescriptorRunTest : public testing::TestWithParam<RunCase> {};

TEST_P(DeviceDescriptorRunTest, SetUpReadAndFields) {
  const RunCase& c = GetParam();
  RunFixture fixture;
  fixture.valueResult = c.valueResult;
  fixture.stateResult = c.stateResult;
  fixture.sent = c.sent;
  fixture.readResult = c.readResult;
  RecordingLog log;
  checkkit::TestStatusWord status;
  EXPECT_EQ(hsdev::RunDeviceDescriptorTest(log, status, 2, c.bytesToCheck, fixture.Services()), c.end);
  EXPECT_EQ(log.usb2, c.rows);
  EXPECT_EQ(fixture.reads, c.reads);
  // The state is set up whenever the value could be read, also with zero bytes to check.
  // RequestFailed is used instead of a sign test because 0xC0000000 is negative and still no
  // failure.
  EXPECT_EQ(fixture.valuesSet, checkkit::RequestFailed(c.valueResult) ? std::vector<uint8_t>{} : std::vector<uint8_t>{7});
}

const RETURN_CODE kStallAnswer = static_cast<RETURN_CODE>(0x80004008u);

// The count read is compared with the bytes to check, not with 18: 8 bytes are too few for a check
// of 18 and give row 2, but are enough for a check of 8. With the warning bit this comparison is
// skipped, so 0xC0000004 passes although its low bits are below 18.
INSTANTIATE_TEST_SUITE_P(
    Steps, DeviceDescriptorRunTest,
    testing::Values(
        RunCase{"whole", 9, 0, 18, kHighSpeedDevice, {}, hsdev::TestEnd::Running, {}, 1},
        RunCase{"no value", kStallAnswer, 0, 18, kHighSpeedDevice, {}, hsdev::TestEnd::Collected, {0}, 0},
        RunCase{"value with warning", static_cast<RETURN_CODE>(0xC0000000u), 0, 18, kHighSpeedDevice, {},
                hsdev::TestEnd::Running, {}, 1},
        RunCase{"state refused", 9, kStallAnswer, 18, kHighSpeedDevice, {}, hsdev::TestEnd::Collected, {1}, 0},
        // Nothing to check: the state is still set up, nothing is read.
        RunCase{"zero bytes", 9, 0, 0, kHighSpeedDevice, {}, hsdev::TestEnd::Collected, {}, 0},
        RunCase{"read stalls", 9, 0, 18, {}, kStallAnswer, hsdev::TestEnd::Collected, {2}, 1},
        // A plain success with fewer bytes than checked.
        RunCase{"short read", 9, 0, 18, Bytes(kHighSpeedDevice.begin(), kHighSpeedDevice.begin() + 8), {},
                hsdev::TestEnd::Collected, {2}, 1},
        RunCase{"short read enough", 9, 0, 8, Bytes(kHighSpeedDevice.begin(), kHighSpeedDevice.begin() + 8), {},
                hsdev::TestEnd::Running, {}, 1},
        // A success with the warning bit counts as delivered, whatever its count.
        RunCase{"warning read", 9, 0, 18, kHighSpeedDevice, static_cast<RETURN_CODE>(0xC0000004u),
                hsdev::TestEnd::Running, {}, 1}),
    kxtest::CaseName());

TEST(DeviceDescriptorRunTest, AnUnreadableSpeedEndsWithTheCollectedStatus) {
  RunFixture fixture;
  // Release 1.10 is what makes the walk ask for the speed; with the default 2.00 the missing speed
  // would go unnoticed. The walk's early end must reach the caller as Collected.
  fixture.sent = WithRelease(0x0110);
  fixture.device.speed = std::nullopt;
  RecordingLog log;
  checkkit::TestStatusWord status;
  EXPECT_EQ(hsdev::RunDeviceDescriptorTest(log, status, 0, 18, fixture.Services()), hsdev::TestEnd::Collected);
  EXPECT_TRUE(log.Has("Unable to get device speed."));
}

TEST(DeviceDescriptorRunTest, ANoValueLineNamesIndexAndCode) {
  RunFixture fixture;
  fixture.valueResult = kStallAnswer;
  RecordingLog log;
  checkkit::TestStatusWord status;
  hsdev::RunDeviceDescriptorTest(log, status, 0x1F, 18, fixture.Services());
  const ssdevtest::RecordedLine* line =
      log.Find("Could not get configuration value for configuration index 0x1F. (Status = 0x80004008).");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ERROR);
}

}  // namespace
