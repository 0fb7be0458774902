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

struct CatalogueRow {
  uint32_t tag;
  const char* section;
  const char* text;
};

const CatalogueRow kUsb2Rows[] = {
    {0, "1.1.1", "Devices must have a corresponding configuration value for a valid configuration index."},
    {1, "1.1.2", "Devices must support being set to Addressed/Configured state."},
    {2, "1.1.3", "Devices must support a GetDescriptor(Device) request."},
    {3, "1.1.4", "Device must support a GetDescriptor(String) request."},
    {9, "1.1.20",
     "Devices must respond with a Request Error to a GetDescriptor request for a descriptor type they do not "
     "support."},
    {15, "1.1.101",
     "Device Descriptors must use only Class codes defined in the USB specification, or allocated and published by "
     "the Orvane."},
    {16, "1.2.1", "The device descriptor's bLength must be 0x12."},
    {17, "1.2.2", "The device descriptor's bDescriptorType must be DEVICE (0x01)."},
    {18, "1.2.3", "The high byte of bcdUSB must be 0x01 or 0x02."},
    {19, "1.2.4", "The low byte of bcdUSB of a USB 1.x device must be 0x00, 0x01 or 0x10."},
    {20, "1.2.5", "bDeviceSubClass must be zero when bDeviceClass is zero."},
    {21, "1.2.6", "The maximum packet size of endpoint zero of a high-speed device must be 0x40."},
    {22, "1.2.7", "The maximum packet size of endpoint zero of a low-speed device must be 0x08."},
    {23, "1.2.8", "The maximum packet size of endpoint zero of a full-speed device must be 0x08, 0x10, 0x20 or 0x40."},
    {24, "1.2.9", "A device must support at least one configuration."},
    {25, "1.2.10", "A high-speed device must report 0x02 in the high byte of bcdUSB."},
    {96, "9.1.1.1", "Devices must have a corresponding configuration value for a valid configuration index."},
    {97, "9.1.1.2", "Devices must support being set to the Addressed and Configured states."},
    {132, "9.3.1", "A device must answer a control read transfer with no more than wLength bytes."},
    {149, "9.4.3.6", "Devices must support a valid GetDescriptor(Configuration) request."},
    {152, "9.4.3.9", "Devices must support a valid GetDescriptor(BOS) request."},
    {239, "9.6.2.1", "A device whose bcdUSB is above 0x0200 must have a BOS descriptor."},
};

class Usb2CatalogueTextTest : public testing::TestWithParam<CatalogueRow> {};

TEST_P(Usb2CatalogueTextTest, RowCarriesItsRequirementText) {
  const CatalogueRow& row = GetParam();
  EXPECT_STREQ(AssertionNumbers_A[row.tag].Prefix, "USB");
  EXPECT_EQ(kxtest::SectionOf(AssertionNumbers_A[row.tag]), row.section);
  EXPECT_STREQ(AssertionDescriptionStrings[row.tag], row.text);
}

INSTANTIATE_TEST_SUITE_P(LoggedRows, Usb2CatalogueTextTest, testing::ValuesIn(kUsb2Rows));

// The decimal literals inside the argument lists of the calls that log a
// USB 2 row: `AssertUsb2(n)`, `Fail(log, status, n)` and a loop over a list
// of rows (`for (uint32_t tag : {96u, 132u, 149u})`). Rows kept in a table
// column are pinned above.
std::set<uint32_t> RowsIn(const std::string& code) {
  std::set<uint32_t> rows;
  auto literal = [&](size_t at) {
    uint32_t value = 0;
    bool any = false;
    while (at < code.size() && std::isdigit(static_cast<unsigned char>(code[at]))) {
      value = value * 10 + static_cast<uint32_t>(code[at++] - '0');
      any = true;
    }
    if (any && (at >= code.size() || code[at] != 'x')) rows.insert(value);
  };
  for (const char* call : {"AssertUsb2(", "Fail(log, status, "}) {
    for (size_t at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
      literal(at + std::char_traits<char>::length(call));
    }
  }
  for (size_t at = code.find("uint32_t tag : {"); at != std::string::npos; at = code.find("uint32_t tag : {", at + 1)) {
    const size_t end = code.find('}', at);
    for (size_t i = at + 16; i < end; ++i) {
      if (std::isdigit(static_cast<unsigned char>(code[i])) && !std::isdigit(static_cast<unsigned char>(code[i - 1]))) {
        literal(i);
      }
    }
  }
  return rows;
}

TEST(LoggedRowsTest, EveryRowTheModuleLogsIsPinned) {
  std::set<uint32_t> pinned;
  for (const CatalogueRow& row : kUsb2Rows) pinned.insert(row.tag);
  std::set<uint32_t> logged;
  const std::filesystem::path folder = std::filesystem::path(KX_SOURCE_ROOT) / "modules/hsdevtests/src";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    for (uint32_t row : RowsIn(text.str())) logged.insert(row);
  }
  // One row of each way the code names them.
  for (uint32_t row : {0u, 15u, 96u, 9u}) EXPECT_EQ(logged.count(row), 1u) << row;
  for (uint32_t row : logged) {
    EXPECT_EQ(pinned.count(row), 1u) << "USB row " << row << " is logged but its text is not pinned";
    EXPECT_FALSE(std::string_view(AssertionDescriptionStrings[row]).starts_with("Requirement of USB")) << row;
  }
}

}  // namespace
