// Every USB 2 row the module's tests log carries its requirement text
// instead of the neutral text naming its section: a table pins the texts,
// and a scan of the module's sources finds no row logged outside it.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <desckit/assertions.h>
#include <kxtest/catalogue_rows.h>

namespace {

// One pinned row. The same shape serves the USB 2 and USB 3 tables, so a tag has meaning only
// together with the catalogue it belongs to.
struct CatalogueRow {
  // The row's index in the catalogue arrays, used unchecked by the tests below, so it must lie
  // within them.
  uint32_t tag;
  const char* section;
  // The full text, compared character for character, so a change of wording in the catalogue has
  // to be made here as well.
  const char* text;
};

// The table has two uses: each entry becomes a test of its text, and the tags together form the
// set that the source scan at the end of the file checks against. A newly logged row therefore
// needs an entry here. Gaps in the tags are fine, and two tags may share one text, as 0 and 96 do
// under different sections. Entries are kept in tag order for the reader; no test relies on it.
const CatalogueRow kUsb2Rows[] = {
    {0, "1.1.1",
     "Devices must have a corresponding configuration value for a valid configuration index."},
    {1, "1.1.2",
     "Devices must support being set to Addressed/Configured state."},
    {2, "1.1.3",
     "Devices must support a GetDescriptor(Device) request."},
    {3, "1.1.4",
     "Device must support a GetDescriptor(String) request."},
    {4, "1.1.5",
     "Devices must support a GetDescriptor(Configuration) request."},
    {5, "1.1.6",
     "Device must support a GetDescriptor(OtherSpeedConfiguration) request."},
    {6, "1.1.7",
     "Devices must support a SetConfiguration request for each of their configuration values and for the value 0, and report the configuration set."},
    {7, "1.1.8",
     "Devices that operate at more than one speed must support a GetDescriptor(DeviceQualifier) request."},
    {9, "1.1.20",
     "Devices must respond with a Request Error to a GetDescriptor request for a descriptor type they do not support."},
    {12, "1.1.30",
     "A suspended device must resume normal operation when resume signaling is seen on its upstream port."},
    {14, "1.1.100",
     "Devices must support a GetStatus Standard Request."},
    {15, "1.1.101",
     "Device Descriptors must use only Class codes defined in the USB specification, or allocated and published by the Orvane."},
    {16, "1.2.1",
     "The device descriptor's bLength must be 0x12."},
    {17, "1.2.2",
     "The device descriptor's bDescriptorType must be DEVICE (0x01)."},
    {18, "1.2.3",
     "The high byte of bcdUSB must be 0x01 or 0x02."},
    {19, "1.2.4",
     "The low byte of bcdUSB of a USB 1.x device must be 0x00, 0x01 or 0x10."},
    {20, "1.2.5",
     "bDeviceSubClass must be zero when bDeviceClass is zero."},
    {21, "1.2.6",
     "The maximum packet size of a high-speed control endpoint, endpoint zero included, must be 0x40."},
    {22, "1.2.7",
     "The maximum packet size of a low-speed control endpoint, endpoint zero included, must be 0x08."},
    {23, "1.2.8",
     "The maximum packet size of a full-speed control endpoint, endpoint zero included, must be 0x08, 0x10, 0x20 or 0x40."},
    {24, "1.2.9",
     "A device must support at least one configuration."},
    {25, "1.2.10",
     "A high-speed device must report 0x02 in the high byte of bcdUSB."},
    {26, "1.2.20",
     "A configuration descriptor set must not contain another configuration descriptor."},
    {27, "1.2.21",
     "A configuration descriptor set must not contain a device descriptor."},
    {29, "1.2.23",
     "A configuration descriptor set must not contain an other-speed configuration descriptor."},
    {35, "1.2.29",
     "A configuration must have at least one interface."},
    {41, "1.2.35",
     "A device that is both bus and self powered must not draw more than the bus-power limit from the bus."},
    {43, "1.2.40",
     "Isochronous endpoints in alternate setting 0 of an interface must have a maximum packet size of 0."},
    {44, "1.2.41",
     "The first interface descriptor of a configuration must be interface number 0, alternate setting 0."},
    {45, "1.2.42",
     "The interface number cannot be greater than the number of interfaces reported in the configuration descriptor."},
    {46, "1.2.43",
     "Each interface must have a default setting: its first interface descriptor must be alternate setting 0."},
    {47, "1.2.44",
     "A device must support the SetInterface request if it has alternate settings for that interface."},
    {48, "1.2.45",
     "The alternate settings of an interface must be numbered in sequence."},
    {49, "1.2.46",
     "Interface numbers must be in sequence."},
    {50, "1.2.47",
     "The interface descriptor's bLength must be 0x09."},
    {51, "1.2.48",
     "The interface descriptor's bDescriptorType must be INTERFACE (0x04)."},
    {53, "1.2.50",
     "A device must support the GetInterface request."},
    {54, "1.2.51",
     "GetInterface must return the alternate setting last selected with SetInterface."},
    {55, "1.2.52",
     "Interrupt endpoints in alternate setting 0 of a high-speed interface must have a maximum packet size of at most 0x40."},
    {56, "1.2.53",
     "An interface must be followed by exactly bNumEndpoints endpoint descriptors."},
    {57, "1.2.60",
     "The endpoint descriptor's bLength must be 0x07, or 0x09 in an audio interface."},
    {58, "1.2.61",
     "The endpoint descriptor's bDescriptorType must be ENDPOINT (0x05)."},
    {59, "1.2.62",
     "An endpoint descriptor must not describe endpoint number 0."},
    {60, "1.2.63",
     "Bits 6 and 7 of an endpoint's bmAttributes must be zero."},
    {61, "1.2.64",
     "Bits 4 and 5 of an isochronous endpoint's bmAttributes must not both be set."},
    {62, "1.2.65",
     "Bits 2 to 5 of an endpoint's bmAttributes must be zero unless it is an isochronous endpoint of a USB 2.0 device, or of an audio or video interface."},
    {63, "1.2.66",
     "Bits 13 to 15 of an endpoint's wMaxPacketSize must be zero."},
    {64, "1.2.67",
     "The additional transactions field (bits 11 and 12) of a high-speed periodic endpoint's wMaxPacketSize must not be 3."},
    {65, "1.2.68",
     "Bits 11 and 12 of a high-speed control or bulk endpoint's wMaxPacketSize must be zero."},
    {66, "1.2.69",
     "Bits 11 and 12 of wMaxPacketSize must be zero except on a high-speed endpoint."},
    {67, "1.2.70",
     "An isochronous endpoint of a USB 1.x device must have a bInterval of 1."},
    {68, "1.2.71",
     "An isochronous endpoint must have a bInterval from 1 to 16."},
    {69, "1.2.72",
     "A high-speed interrupt endpoint must have a bInterval from 1 to 16."},
    {70, "1.2.73",
     "An interrupt endpoint must have a non-zero bInterval."},
    {71, "1.2.74",
     "A low-speed device must not have isochronous endpoints."},
    {72, "1.2.75",
     "A full-speed isochronous endpoint must have a maximum packet size of at most 1023."},
    {73, "1.2.76",
     "A high-speed periodic endpoint with no additional transactions must have a maximum packet size of at most 1024."},
    {74, "1.2.77",
     "A high-speed periodic endpoint with one additional transaction must have a maximum packet size from 513 to 1024 and a bInterval of 1."},
    {75, "1.2.78",
     "A high-speed periodic endpoint with two additional transactions must have a maximum packet size from 683 to 1024 and a bInterval of 1."},
    {76, "1.2.79",
     "A low-speed device must not have bulk endpoints."},
    {77, "1.2.80",
     "A full-speed bulk endpoint must have a maximum packet size of 0x08, 0x10, 0x20 or 0x40."},
    {78, "1.2.81",
     "A high-speed bulk endpoint must have a maximum packet size of 0x200."},
    {79, "1.2.82",
     "A low-speed interrupt endpoint must have a maximum packet size of at most 0x08."},
    {80, "1.2.83",
     "A full-speed interrupt endpoint must have a maximum packet size of at most 0x40."},
    {81, "1.2.84",
     "A low-speed interrupt endpoint must have a bInterval of at least 10."},
    {82, "1.2.90",
     "An interface must be followed by the endpoint descriptors that its bNumEndpoints declares."},
    {83, "1.2.91",
     "A bulk or interrupt endpoint must be halted by SetFeature(ENDPOINT_HALT), report the halt in GetStatus, and be cleared by ClearFeature(ENDPOINT_HALT)."},
    {84, "1.2.100",
     "A device that supports remote wakeup must accept SetFeature(DEVICE_REMOTE_WAKEUP) in a configuration that declares it."},
    {85, "1.2.101",
     "A device that supports remote wakeup must accept ClearFeature(DEVICE_REMOTE_WAKEUP)."},
    {86, "1.2.102",
     "After ClearFeature(DEVICE_REMOTE_WAKEUP) GetStatus must report remote wakeup disabled."},
    {87, "1.2.103",
     "After SetFeature(DEVICE_REMOTE_WAKEUP) GetStatus must report remote wakeup enabled."},
    {88, "1.2.104",
     "After a successful suspend request the port status must show the port suspended."},
    {89, "1.2.105",
     "A suspended device whose remote wakeup is disabled must not signal resume."},
    {90, "1.2.106",
     "A suspended device whose remote wakeup is enabled must signal resume when its wake event occurs."},
    {91, "1.2.120",
     "The high byte of the device qualifier's bcdUSB must not be 0x00 or 0x01."},
    {92, "1.2.121",
     "The device qualifier's bLength must be 0x0A."},
    {93, "1.2.122",
     "The device qualifier's bDescriptorType must be DEVICE_QUALIFIER (0x06)."},
    {94, "1.2.123",
     "The device qualifier's bDeviceSubClass must be zero when its bDeviceClass is zero."},
    {95, "1.2.124",
     "The device qualifier's reserved field must be zero."},
    {96, "9.1.1.1",
     "Devices must have a corresponding configuration value for a valid configuration index."},
    {97, "9.1.1.2",
     "Devices must support being set to the Addressed and Configured states."},
    {132, "9.3.1",
     "A device must answer a control read transfer with no more than wLength bytes."},
    {148, "9.4.3.5",
     "Each string descriptor a device refers to must be returned by a GetDescriptor(String) request."},
    {149, "9.4.3.6",
     "Devices must support a valid GetDescriptor(Configuration) request."},
    {151, "9.4.3.8",
     "A configuration descriptor set must not contain a device qualifier descriptor."},
    {152, "9.4.3.9",
     "Devices must support a valid GetDescriptor(BOS) request."},
    {239, "9.6.2.1",
     "A device whose bcdUSB is above 0x0200 must have a BOS descriptor."},
    {245, "9.6.2.1.6",
     "A device that supports LPM L1 must set bit 1 (LPM) of its USB 2.0 Extension descriptor's bmAttributes."},
    {247, "9.6.2.1.8",
     "A device that supports BESL must set bit 2 of its USB 2.0 Extension descriptor's bmAttributes."},
    {248, "9.6.2.1.9",
     "A device with a bcdUSB of 0x0210 or higher must have a USB 2.0 Extension descriptor."},
    {249, "9.6.2.1.10",
     "A device that supports LPM L1 must enter L1 with at least one HIRD or BESL value."},
    {285, "9.6.3.13",
     "A configuration's bNumInterfaces must equal the number of its interfaces (interface descriptors with alternate setting 0)."},
    {287, "9.6.3.15",
     "A configuration must contain as many endpoint descriptors as its interface descriptors declare in bNumEndpoints."},
    {289, "9.6.3.17",
     "The other-speed configuration descriptor's bDescriptorType must be OTHER_SPEED_CONFIGURATION (0x07)."},
    {290, "9.6.3.18",
     "Bits 0 to 4 of a configuration's bmAttributes must be zero."},
    {291, "9.6.3.19",
     "Bit 7 of a configuration's bmAttributes must be one."},
    {292, "9.6.3.2",
     "The configuration descriptor's bDescriptorType must be CONFIGURATION (0x02)."},
    {295, "9.6.3.22",
     "A bus-powered device must not declare more than the bus-power limit in bMaxPower."},
    {298, "9.6.3.25",
     "A Device must report the same type of power in the configuration descriptor as in GetStatus."},
    {301, "9.6.3.28",
     "The configuration descriptor's bLength must be 0x09."},
    {303, "9.6.3.4",
     "The descriptor returned in response to a GetDescriptor(Configuration) request must return number of interfaces supported by this configuration in the Number of Interfaces field."},
    {308, "9.6.3.9",
     "A configuration that draws no bus power (bMaxPower 0) should declare itself self powered."},
    {393, "9.6.7.14",
     "Only SuperSpeed devices can have SuperSpeed Endpoint Companion Descriptors."},
};

// The parameter is a whole table row, so a failure points to one row and the others are still
// checked.
class Usb2CatalogueTextTest : public testing::TestWithParam<CatalogueRow> {};

// The numbers and the texts are held in separate arrays that share one index. Checking section and
// text under the same tag catches an entry added to or removed from just one of them, since the
// rows after it would no longer line up.
TEST_P(Usb2CatalogueTextTest, RowCarriesItsRequirementText) {
  const CatalogueRow& row = GetParam();
  // The prefix tells the two catalogues apart: "USB" here, "USB3" in the other array. STREQ is
  // needed because comparing the pointers would say nothing about the characters.
  EXPECT_STREQ(AssertionNumbers_A[row.tag].Prefix, "USB");
  EXPECT_EQ(kxtest::SectionOf(AssertionNumbers_A[row.tag]), row.section);
  EXPECT_STREQ(AssertionDescriptionStrings[row.tag], row.text);
}

INSTANTIATE_TEST_SUITE_P(LoggedRows, Usb2CatalogueTextTest, testing::ValuesIn(kUsb2Rows));

// The USB 3 rows the USB 2 helper's configuration check logs for a
// SuperSpeed device.
const CatalogueRow kUsb3Rows[] = {
    {252, "9.6.3.20",
     "A SuperSpeed device that is both bus and self powered must not draw more than the bus-power limit from the bus."},
    {253, "9.6.3.21", "A bus-powered SuperSpeed device must not declare more than the bus-power limit in bMaxPower."},
};

// A class of its own is needed because the test body is tied to one pair of arrays. Tag 252 here
// indexes the USB 3 arrays and has nothing to do with a USB 2 row of the same number.
class Usb3CatalogueTextTest : public testing::TestWithParam<CatalogueRow> {};

// The same three checks as for USB 2, against the USB 3 arrays. These rows are pinned by this
// table alone: the source scan below looks for USB 2 rows and does not compare anything with it.
TEST_P(Usb3CatalogueTextTest, RowCarriesItsRequirementText) {
  const CatalogueRow& row = GetParam();
  EXPECT_STREQ(USB3AssertionNumbers_A[row.tag].Prefix, "USB3");
  EXPECT_EQ(kxtest::SectionOf(USB3AssertionNumbers_A[row.tag]), row.section);
  EXPECT_STREQ(USB3AssertionDescriptionStrings[row.tag], row.text);
}

// The instance name may repeat the one used for USB 2, because the test class is part of the full
// name.
INSTANTIATE_TEST_SUITE_P(LoggedRows, Usb3CatalogueTextTest, testing::ValuesIn(kUsb3Rows));

// The decimal literals inside the argument lists of the calls that log a
// USB 2 row: `AssertUsb2(n)`, `Fail(log, status, n)`, `fail(n)` and a loop
// over a list of rows (`for (uint32_t tag : {96u, 132u, 149u})`), and the
// named rows of a `namespace row` (the helper's configuration check). Rows
// kept in a table column are pinned above.
std::set<uint32_t> RowsIn(const std::string& code) {
  // A set, because the same row is often logged from several places and it matters only whether it
  // occurs. The scan works on plain text, so a matching call inside a comment or a string counts
  // as well.
  std::set<uint32_t> rows;
  // Reads the decimal number that starts exactly at the given position and records it. For "96u"
  // it takes 96 and stops at the suffix. If no digit stands there, as in a call that passes a
  // variable or in the declaration of the function itself, nothing is recorded. The position is
  // taken by value, so the caller's own search is not moved.
  auto literal = [&](size_t at) {
    uint32_t value = 0;
    // Tells a literal 0, which is a real row, from the case where no digit was found.
    bool any = false;
    // The bound is tested before the character is read, so a number at the very end of the text is
    // handled. The cast is needed because isdigit is undefined for negative char values, which
    // bytes outside ASCII can be.
    while (at < code.size() && std::isdigit(static_cast<unsigned char>(code[at]))) {
      value = value * 10 + static_cast<uint32_t>(code[at++] - '0');
      any = true;
    }
    // For a hexadecimal literal such as 0x10 the loop stops after the 0 with an x next. Without
    // this test it would be recorded as row 0.
    if (any && (at >= code.size() || code[at] != 'x')) rows.insert(value);
  };
  // The match is literal, down to spaces and argument names. A call written with a different name
  // for the log or the status, or split over lines before the number, is not found, so a new way
  // of logging rows needs a pattern here. The leading space in the last pattern keeps longer names
  // that end in "fail(" from matching.
  for (const char* call : {"AssertUsb2(", "Fail(log, status, ", " fail("}) {
    // The search resumes one character after the last hit, so several calls in one file, or on one
    // line, are each found.
    for (size_t at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
      // Skips the pattern itself, so that reading starts at the first character of the row
      // argument.
      literal(at + std::char_traits<char>::length(call));
    }
  }
  // Handles loops that log a list of rows. The loop variable must be a uint32_t called tag for
  // this to match.
  for (size_t at = code.find("uint32_t tag : {"); at != std::string::npos; at = code.find("uint32_t tag : {", at + 1)) {
    // The closing brace bounds the list, so numbers in the loop body are not taken for rows.
    const size_t end = code.find('}', at);
    // The pattern is 16 characters long, so this is the first character after the opening brace.
    for (size_t i = at + 16; i < end; ++i) {
      // Starts a number only at its first digit, where the character before is not a digit. For
      // {96u, 132u, 149u} this gives 96, 132 and 149; without the second half 132 would also be
      // recorded as 32 and 2. Looking back one character is in range because the index is at least
      // 16.
      if (std::isdigit(static_cast<unsigned char>(code[i])) && !std::isdigit(static_cast<unsigned char>(code[i - 1]))) {
        literal(i);
      }
    }
  }
  // Handles rows given names in a namespace. One such block per file is looked at, the first.
  const size_t named = code.find("namespace row {");
  if (named != std::string::npos) {
    // The closing comment has to be written exactly like this, with two spaces after the brace. If
    // it is not found, end is npos and the search runs on to the end of the file, taking in later
    // assignments of numbers.
    const size_t end = code.find("}  // namespace row", named);
    // Each " = " inside the block is followed by a row number three characters on. When no further
    // one is found the position becomes npos, which is not below end, so the loop stops in that
    // case too.
    for (size_t at = code.find(" = ", named); at < end; at = code.find(" = ", at + 1)) literal(at + 3);
  }
  return rows;
}

// Ties the table to the sources: it collects the rows the code logs and requires a pinned text for
// each. Since it reads the source tree when it runs, KX_SOURCE_ROOT must still point at the
// sources then.
TEST(LoggedRowsTest, EveryRowTheModuleLogsIsPinned) {
  std::set<uint32_t> pinned;
  // Only the USB 2 tags go in. Adding the USB 3 ones would let a USB 2 row pass on the strength of
  // an unrelated text with the same number.
  for (const CatalogueRow& row : kUsb2Rows) pinned.insert(row.tag);
  std::set<uint32_t> logged;
  // The second folder is scanned because the shared helper logs rows on behalf of the module's
  // tests. Sources added elsewhere have to be listed here to be covered.
  for (const char* source : {"modules/hsdevtests/src", "rig/probeservices2/src"}) {
    const std::filesystem::path folder = std::filesystem::path(KX_SOURCE_ROOT) / source;
    // The iterator does not go into subfolders, and it throws if the folder does not exist, so a
    // moved folder fails the test instead of leaving it with less to check. Files are read
    // whatever their extension.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      std::ifstream in(entry.path());
      std::stringstream text;
      // Takes in the whole file at once, because the patterns and the named block are searched
      // across line ends.
      text << in.rdbuf();
      for (uint32_t row : RowsIn(text.str())) logged.insert(row);
    }
  }
  // One row of each way the code names them.
  for (uint32_t row : {0u, 15u, 96u, 9u, 57u, 298u}) EXPECT_EQ(logged.count(row), 1u) << row;
  // The check goes one way. A logged row without a pinned text is an error, but a pinned row that
  // the scan did not see is not, since rows kept in table columns escape it. The sample of known
  // rows just above matters for this loop: if the patterns stopped matching, the set would be
  // empty and nothing here would fail.
  for (uint32_t row : logged) {
    EXPECT_EQ(pinned.count(row), 1u) << "USB row " << row << " is logged but its text is not pinned";
    // The neutral text of a row begins with these words, so finding them means the requirement
    // text was not filled in. This looks at the catalogue itself and so also covers a row whose
    // neutral text had been copied into the table.
    EXPECT_FALSE(std::string_view(AssertionDescriptionStrings[row]).starts_with("Requirement of USB")) << row;
  }
}

}  // namespace
