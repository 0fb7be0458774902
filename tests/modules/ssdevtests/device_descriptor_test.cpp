/*
 * Runs the field checks for a SuperSpeed device descriptor on one good set of 18 bytes and on
 * copies with bytes changed or cut off. The outcome is read from three places: the log lines, the
 * assertion tags in their order, and the status word. Check joins the pieces: it builds the
 * services from a FakeDevice, which answers the questions the bytes cannot and notes which vendors
 * and strings were asked for. The fake's switches have to be set before Check is called. The
 * class, subclass and protocol rules are also tested directly, without a descriptor.
 */
#include <gtest/gtest.h>

#include <ssdevtests/checks.h>

#include "recording_log.h"

namespace {

using ssdevtest::Bytes;
using ssdevtest::RecordingLog;

// A good Enhanced SuperSpeed device descriptor.
const Bytes kGoodDevice{
    18, 1,         // bLength, bDescriptorType
    0x20, 0x03,    // bcdUSB 3.20
    0x00, 0x00, 0x00,  // class, subclass, protocol
    9,             // bMaxPacketSize0 (512 bytes)
    0x34, 0x12,    // idVendor
    0x78, 0x56,    // idProduct
    0x00, 0x01,    // bcdDevice
    1, 2, 3,       // iManufacturer, iProduct, iSerialNumber
    1,             // bNumConfigurations
};

// The speed and vendor switches are read when a service is called, but classListLoaded is read
// once, while Services() runs. Changing it afterwards has no effect on services already handed
// out.
struct FakeDevice {
  bool speedKnown = true;
  bool classListLoaded = true;
  bool vendorKnown = true;
  std::vector<uint8_t> stringsChecked;
  std::vector<uint16_t> vendorsLooked;

  // The lambdas hold a pointer to this object, so the fake must outlive the returned services. A
  // copy of the fake would not receive the records either; they go to the object Services() was
  // called on.
  ssdev::DeviceDescriptorServices Services() {
    ssdev::DeviceDescriptorServices s;
    s.speed = [this]() -> std::optional<uint32_t> {
      if (!speedKnown) return std::nullopt;
      return 3u;
    };
    // Without the list className stays unassigned, which is a different case from a list that
    // answers nullptr for a class it does not hold.
    if (classListLoaded) {
      s.className = [](uint8_t cls) -> const char* {
        switch (cls) {
          case 0x09: return "Hub";
          case 0xEF: return "Miscellaneous";
          case 0x11: return "Billboard";
          // Class 0 ends here as well as 0x42, yet the good descriptor with class 0 passes, so a
          // missing name counts against non-zero classes only.
          default: return nullptr;
        }
      };
    }
    s.vendorName = [this](uint16_t vid) -> std::optional<std::string> {
      // Recorded before the switch is consulted, so a lookup that fails still leaves its trace and
      // an empty list proves that nobody asked.
      vendorsLooked.push_back(vid);
      if (!vendorKnown) return std::nullopt;
      return std::string("Some Vendor");
    };
    s.checkString = [this](uint8_t index, const char*) -> RETURN_CODE {
      stringsChecked.push_back(index);
      return 0;
    };
    return s;
  }
};

// Log and status of one run. A status that nothing has touched reads 1, not 0, so tests compare a
// clean outcome with 1u.
struct CheckRun {
  RecordingLog log;
  checkkit::TestStatusWord status;
};

void Check(CheckRun& run, const Bytes& bytes, FakeDevice& device) {
  ssdev::CheckDeviceDescriptorFields(run.log, run.status, bytes, device.Services());
}

TEST(DeviceDescriptorTest, AGoodDescriptorPassesWithInfoLinesOnly) {
  CheckRun run;
  FakeDevice device;
  Check(run, kGoodDevice, device);
  EXPECT_TRUE(run.log.OnlyInfo());
  EXPECT_EQ(run.status.Value(), 1u);
  // The indexes are the descriptor's own iManufacturer, iProduct and iSerialNumber bytes, so this
  // proves both that each string was checked once and in which order.
  EXPECT_EQ(device.stringsChecked, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(run.log.Has("Vendor information for VendorID : 0x1234, Some Vendor\n"));
  EXPECT_TRUE(run.log.Has("DUT declares that it is USB version 3.20 (bcdUSB = 0x0320)."));
  EXPECT_TRUE(run.log.Has("Number of configurations device supports : 1\n"));
}

// How many bytes were returned decides which fields are looked at: a field is
// checked only when it was returned whole.
struct LengthCase {
  size_t length;
  const char* lastLine;     // the line of the last field checked
  const char* absentLine;   // the line of the first field not checked ("" for none)
};

class DeviceDescriptorLengthTest : public testing::TestWithParam<LengthCase> {};

TEST_P(DeviceDescriptorLengthTest, ChecksOnlyTheFieldsReturned) {
  const LengthCase& c = GetParam();
  CheckRun run;
  FakeDevice device;
  // Copies a prefix of the good descriptor. The length must stay within 18, or the end iterator
  // would lie beyond the vector.
  Check(run, Bytes(kGoodDevice.begin(), kGoodDevice.begin() + static_cast<long>(c.length)), device);
  EXPECT_TRUE(run.log.Has(c.lastLine)) << c.length;
  // The 18-byte case returns the whole descriptor, so it has no unchecked field to name.
  if (*c.absentLine) {
    EXPECT_EQ(run.log.CountContaining(c.absentLine), 0u) << c.length;
  }
  // A short answer alone draws no assertion, even though bLength still says 18.
  EXPECT_TRUE(run.log.usb3.empty());
}

// Three bytes hold only the low half of bcdUSB (offsets 2 and 3), so its line must be missing.
// Eight and nine bytes give the same result because idVendor sits at offsets 8 and 9 and is still
// incomplete with nine. Sixteen bytes end on iProduct at offset 15.
INSTANTIATE_TEST_SUITE_P(
    Lengths, DeviceDescriptorLengthTest,
    testing::Values(LengthCase{1, "Device descriptor length : 0x12\n", "Device descriptor type"},
                    LengthCase{3, "Device descriptor type : 0x01\n", "DUT declares"},
                    LengthCase{8, "Device does not use a class-specific protocol for this device\n", "VendorID"},
                    LengthCase{9, "Device does not use a class-specific protocol for this device\n", "VendorID"},
                    LengthCase{16, "Running TD 9.8 : String Descriptor Test for iProduct : 0x02\n", "iSerialNumber"},
                    LengthCase{18, "Number of configurations device supports : 1\n", ""}));

TEST(DeviceDescriptorTest, NoBytesChecksNothing) {
  CheckRun run;
  FakeDevice device;
  Check(run, {}, device);
  // No line at all and an untouched status: an empty answer is not reported as a failure here.
  EXPECT_TRUE(run.log.lines.empty());
  EXPECT_EQ(run.status.Value(), 1u);
}

// One field wrong at a time: the tag that names it, and the error line.
struct FieldCase {
  const char* name;
  size_t offset;
  uint8_t value;
  std::vector<uint32_t> tags;
  const char* errorLine;
};

class DeviceDescriptorFieldTest : public testing::TestWithParam<FieldCase> {};

TEST_P(DeviceDescriptorFieldTest, AWrongFieldFailsWithItsTag) {
  const FieldCase& c = GetParam();
  Bytes bytes = kGoodDevice;
  // Only one byte changes. For bcdUSB it is the low one, so 0x10 at offset 2 turns 0x0320 into
  // 0x0310.
  bytes[c.offset] = c.value;
  CheckRun run;
  FakeDevice device;
  Check(run, bytes, device);
  // Compares the whole list, so a wrong field may not draw a second tag from a neighbouring check.
  EXPECT_EQ(run.log.usb3, c.tags) << c.name;
  EXPECT_TRUE(run.status.Failed()) << c.name;
  const ssdevtest::RecordedLine* line = run.log.Find(c.errorLine);
  ASSERT_NE(line, nullptr) << c.name;
  EXPECT_EQ(line->status, TEST_STATUS_ERROR);
  // The walk goes on after a failed field.
  EXPECT_TRUE(run.log.Has("Number of configurations device supports : 1\n") || c.offset == 17) << c.name;
}

// The packet size is stored as an exponent: 9 means 2 to the 9th, 512 bytes, so a plain 0x40 is
// wrong. The subclass row works because the class byte stays 0.
INSTANTIATE_TEST_SUITE_P(
    Fields, DeviceDescriptorFieldTest,
    testing::Values(
        FieldCase{"length", 0, 17, {160}, "Incorrect device descriptor length : 0x11\n"},
        FieldCase{"type", 1, 2, {161}, "Invalid device descriptor type : 0x02\n"},
        FieldCase{"bcdUSB 3.10", 2, 0x10, {153}, "DUT declares that it is USB version 3.10 (bcdUSB = 0x0310)."},
        FieldCase{"bcdUSB 3.00", 2, 0x00, {153}, "DUT declares that it is USB version 3.00 (bcdUSB = 0x0300)."},
        FieldCase{"subclass under class 0", 5, 1, {159}, "Invalid device subclass. Device class is 0, subclass : 0x01\n"},
        FieldCase{"packet size 64", 7, 0x40, {154}, "bMaxPacketSize0 = 0x40\n"},
        FieldCase{"no configuration", 17, 0, {233}, "Device does not have any configurations : 0x00\n"}));

// Both texts are compared with EXPECT_STREQ, by content, and a null pointer would not equal an
// empty string. A verdict without a text must therefore carry "".
struct TripleCase {
  uint8_t cls, subClass, protocol;
  bool valid;
  const char* subText;
  const char* protocolText;
};

class DeviceClassTripleTest : public testing::TestWithParam<TripleCase> {};

TEST_P(DeviceClassTripleTest, ClassSubclassAndProtocol) {
  const TripleCase& c = GetParam();
  const ssdev::ClassTripleVerdict v = ssdev::CheckDeviceClassTriple(c.cls, c.subClass, c.protocol);
  EXPECT_EQ(v.valid, c.valid);
  EXPECT_STREQ(v.subClassText, c.subText);
  EXPECT_STREQ(v.protocolText, c.protocolText);
}

// A subclass that fits keeps its text even when the protocol is wrong, as in 0x09, 0, 4. A wrong
// subclass leaves both texts empty, as in 0x09, 1, 0. Class 0x02 shows that a class without rules
// of its own passes with any numbers and no text.
INSTANTIATE_TEST_SUITE_P(
    Triples, DeviceClassTripleTest,
    testing::Values(TripleCase{0x09, 0, 3, true, "(Common class)", "(SuperSpeed Hub)"},
                    TripleCase{0x09, 0, 0, true, "(Common class)", "(Full speed Hub)"},
                    TripleCase{0x09, 0, 4, false, "(Common class)", ""},
                    TripleCase{0x09, 1, 0, false, "", ""},
                    TripleCase{0x11, 0, 0, true, "(Billboard Device)", ""},
                    TripleCase{0x11, 0, 1, false, "(Billboard Device)", ""},
                    TripleCase{0xDC, 1, 1, true, "(USB2 Compliance Device)", "(USB2 Compliance Device)"},
                    TripleCase{0xE0, 1, 1, true, "(Common class)", "(Bluetooth)"},
                    TripleCase{0xE0, 2, 1, false, "", ""},
                    TripleCase{0xEF, 2, 1, true, "(Common class)", "(Interface Association Descriptor)"},
                    TripleCase{0xEF, 1, 2, true, "(Device Sync)", "(Palm Sync)"},
                    TripleCase{0xEF, 2, 3, false, "(Common class)", ""},
                    TripleCase{0xEF, 3, 1, false, "", ""},
                    TripleCase{0x02, 7, 9, true, "", ""}));

TEST(DeviceDescriptorTest, HubProtocolFourFailsAndLogsOnlyTheSubclassText) {
  Bytes bytes = kGoodDevice;
  bytes[4] = 0x09;
  bytes[6] = 4;
  CheckRun run;
  FakeDevice device;
  Check(run, bytes, device);
  // One bad protocol draws two tags, 158 before 159, although class and subclass are accepted and
  // logged.
  EXPECT_EQ(run.log.usb3, (std::vector<uint32_t>{158, 159}));
  EXPECT_TRUE(run.log.Has("Device class code indicates [Hub] Device\n"));
  EXPECT_TRUE(run.log.Has("Device sub class : 0x00 (Common class)\n"));
  EXPECT_EQ(run.log.CountContaining("Device protocol : "), 0u);
}

TEST(DeviceDescriptorTest, AClassTheListDoesNotKnowFails) {
  Bytes bytes = kGoodDevice;
  bytes[4] = 0x42;
  CheckRun run;
  FakeDevice device;
  Check(run, bytes, device);
  EXPECT_EQ(run.log.usb3, (std::vector<uint32_t>{158}));
}

TEST(DeviceDescriptorTest, WithoutTheClassListNoClassCheckIsMade) {
  Bytes bytes = kGoodDevice;
  bytes[4] = 0x42;
  CheckRun run;
  FakeDevice device;
  // Has to come before Check, which builds the services. The same class 0x42 fails in the test
  // above, where the list is present.
  device.classListLoaded = false;
  Check(run, bytes, device);
  EXPECT_TRUE(run.log.usb3.empty());
  EXPECT_FALSE(run.status.Failed());
}

TEST(DeviceDescriptorTest, AnUnknownVendorWarnsAndVendorZeroIsNotLookedUp) {
  CheckRun run;
  FakeDevice device;
  device.vendorKnown = false;
  Check(run, kGoodDevice, device);
  // The warning adds 0x08000000 to the starting value 1.
  EXPECT_EQ(run.status.Value(), 0x08000001u);
  EXPECT_TRUE(run.log.Has("Failed to get vendor information for VendorID : 0x1234\n"));

  Bytes noVendor = kGoodDevice;
  // Both bytes must be cleared; with only the low one at 0 the ID would read 0x1200 and be looked
  // up.
  noVendor[8] = noVendor[9] = 0;
  CheckRun second;
  FakeDevice other;
  Check(second, noVendor, other);
  EXPECT_TRUE(other.vendorsLooked.empty());
  EXPECT_TRUE(second.log.Has("Device VendorID : 0x0000\n"));
  EXPECT_EQ(second.status.Value(), 1u);
}

TEST(DeviceDescriptorTest, AnUnreadableSpeedAbortsTheWalkAtBcdUsb) {
  CheckRun run;
  FakeDevice device;
  device.speedKnown = false;
  Bytes bytes = kGoodDevice;
  bytes[0] = 17;  // a failure before bcdUSB stays in the status
  Check(run, bytes, device);
  // Aborted and failed hold together: the abort does not wipe out the earlier length failure.
  EXPECT_TRUE(run.status.Aborted());
  EXPECT_TRUE(run.status.Failed());
  EXPECT_TRUE(run.log.Has("Unable to get device speed\n"));
  EXPECT_EQ(run.log.CountContaining("DUT declares"), 0u);
  // The string indexes lie behind bcdUSB, so an empty list shows that the walk really stopped.
  EXPECT_TRUE(device.stringsChecked.empty());
}

TEST(DeviceDescriptorTest, AFailedStringCheckFailsTheTestWithoutAnAssertion) {
  CheckRun run;
  FakeDevice device;
  ssdev::DeviceDescriptorServices services = device.Services();
  // Refuses index 2 alone, which is iProduct in the good descriptor. This replaces the recording
  // lambda, so stringsChecked stays empty in this test.
  services.checkString = [](uint8_t index, const char*) -> RETURN_CODE { return index == 2 ? KX_RC_FAILURE : 0; };
  ssdev::CheckDeviceDescriptorFields(run.log, run.status, kGoodDevice, services);
  EXPECT_TRUE(run.status.Failed());
  EXPECT_TRUE(run.log.Has("TD 9.8 : String Descriptor Test failed for iProduct : 0x02\n"));
  EXPECT_TRUE(run.log.usb3.empty());
}

TEST(DeviceDescriptorTest, AFailedReadLogsItsThreeAssertions) {
  RecordingLog log;
  ssdev::ReportDeviceDescriptorReadFailure(log);
  // Tag 160 is also the one a wrong bLength draws, so seeing it alone does not tell the two causes
  // apart.
  EXPECT_EQ(log.usb3, (std::vector<uint32_t>{65, 160, 52}));
}

}  // namespace
