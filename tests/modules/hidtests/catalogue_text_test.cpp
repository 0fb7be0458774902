// Every USB 2 catalogue row the HID tests log carries its requirement text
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

// One pinned row. The tag is the index into both AssertionNumbers_A and
// AssertionDescriptionStrings, so a case checks that number and text sit at the same place in the
// two tables. The same array feeds both tests: as parameters for the text comparison, and as the
// set of allowed tags for the source scan.
struct CatalogueRow {
  uint32_t tag;
  const char* prefix;
  const char* section;
  const char* text;
};

// The tags need not be contiguous, but each is used as an index without a range check, so it has
// to exist in the catalogue. The scan below demands an entry for each row logged; an entry that no
// source logs is not reported. Long texts are adjacent literals joined by the compiler, so the
// space at the break belongs to the text.
const CatalogueRow kRows[] = {
    {0, "USB", "1.1.1", "Devices must have a corresponding configuration value for a valid configuration index."},
    {1, "USB", "1.1.2", "Devices must support being set to Addressed/Configured state."},
    {2, "USB", "1.1.3", "Devices must support a GetDescriptor(Device) request."},
    {4, "USB", "1.1.5", "Devices must support a GetDescriptor(Configuration) request."},
    {5, "USB", "1.1.6", "Device must support a GetDescriptor(OtherSpeedConfiguration) request."},
    {6, "USB", "1.1.7",
     "Devices must support a SetConfiguration request for each of their configuration values and for the value 0, and "
     "report the configuration set."},
    {7, "USB", "1.1.8",
     "Devices that operate at more than one speed must support a GetDescriptor(DeviceQualifier) request."},
    {35, "USB", "1.2.29", "A configuration must have at least one interface."},
    {453, "HID", "1.1.9", "HID devices must support a GetDescriptor(HIDDescriptor) request."},
    {454, "HID", "1.1.10", "HID devices that support the boot protocol must support a SetProtocol(Report) request."},
    {455, "HID", "1.1.11", "HID devices that support the boot protocol must support a GetProtocol request."},
    {456, "HID", "1.1.12", "HID devices that support the boot protocol must support a SetProtocol(Boot) request."},
    {457, "HID", "1.1.13", "HID devices must return the whole report descriptor to a GetDescriptor(Report) request."},
    {458, "HID", "1.1.14",
     "A HID device must accept a SetIdle request, or answer it with a STALL when it does not support it."},
    {459, "HID", "1.1.15",
     "A HID device must answer a GetIdle request, or answer it with a STALL when it does not support it."},
    {460, "HID", "3.2.1", "A HID class compliant Interface must have one HID descriptor associated with it."},
    {461, "HID", "3.2.2", "A HID class compliant Interface must have an Interrupt In endpoint."},
    {462, "HID", "3.2.20", "The bInterfaceSubClass of a HID interface must be 0 (no subclass) or 1 (boot interface)."},
    {463, "HID", "3.2.21", "The bInterfaceProtocol of a HID interface must be 0 (none), 1 (keyboard) or 2 (mouse)."},
    {464, "HID", "3.2.22",
     "The HID descriptor of a HID interface must follow its interface descriptor in the configuration descriptor set."},
    {465, "HID", "3.2.23",
     "The HID descriptor returned to a GetDescriptor(HID) request must be the one in the configuration descriptor "
     "set."},
    {466, "HID", "3.2.24", "The HID descriptor's bLength must be 9 plus 3 for each further class descriptor."},
    {467, "HID", "3.2.25",
     "The HID descriptor's bLength must match its bNumDescriptors: 3 bytes for each class descriptor after the first "
     "6."},
    {468, "HID", "3.2.26", "The HID descriptor's bDescriptorType must be HID (0x21)."},
    {469, "HID", "3.2.27", "The HID descriptor's bcdHID must be 0x0100 or above."},
    {470, "HID", "3.2.28", "A HID descriptor must list a Report descriptor (type 0x22)."},
    {471, "HID", "3.2.29", "A HID descriptor must not list a reserved class descriptor type (0x24 to 0x2F)."},
    {472, "HID", "3.2.40", "A HID device must report in GetProtocol the protocol last set with SetProtocol."},
    {473, "HID", "3.2.60", "A report descriptor must hold at least one item, and its items must fill its length exactly."},
    {474, "HID", "3.2.61", "A report descriptor must follow the rules of the HID report descriptor format."},
    {475, "HID", "3.2.80", "A HID device must report in GetIdle the idle rate last set with SetIdle for that report."},
};

class HidCatalogueTextTest : public testing::TestWithParam<CatalogueRow> {};

// An entry inserted into or removed from one catalogue table shifts its later rows, and this shows
// it as a wrong section or text for those tags.
TEST_P(HidCatalogueTextTest, RowCarriesItsRequirementText) {
  const CatalogueRow& row = GetParam();
  EXPECT_STREQ(AssertionNumbers_A[row.tag].Prefix, row.prefix);
  EXPECT_EQ(kxtest::SectionOf(AssertionNumbers_A[row.tag]), row.section);
  EXPECT_STREQ(AssertionDescriptionStrings[row.tag], row.text);
}

INSTANTIATE_TEST_SUITE_P(LoggedRows, HidCatalogueTextTest, testing::ValuesIn(kRows));

// The decimal literals inside `AssertUsb2(...)` calls (`AssertUsb2(n)` and
// `AssertUsb2(flag ? n : m)`).
std::set<uint32_t> RowsIn(const std::string& code) {
  // A set, because the same row may be logged from several places and the order does not matter.
  std::set<uint32_t> rows;
  const std::string call = "AssertUsb2(";
  // The search resumes one character after the start of the last match, so several calls on one
  // line are all found.
  for (size_t at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
    // The scan ends at the first closing parenthesis, so a row literal has to stand before it to
    // be counted. AssertUsb2(flag ? 5 : 4) yields both 5 and 4.
    const size_t end = code.find(')', at);
    for (size_t i = at + call.size(); i < end; ++i) {
      // A digit that follows a letter or digit belongs to a name or type: in "uint32_t" the 3
      // follows a t and the 2 follows the 3, so neither counts. At the first position i - 1 is the
      // call's own opening parenthesis. The casts are needed because the character functions are
      // undefined for negative values.
      if (!std::isdigit(static_cast<unsigned char>(code[i])) || std::isalnum(static_cast<unsigned char>(code[i - 1])))
        continue;
      // Built digit by digit, 462 goes 4, 46, 462. The inner loop stops on the character after the
      // literal and the outer loop steps over it, which loses nothing because that character is
      // not a digit.
      uint32_t value = 0;
      while (i < end && std::isdigit(static_cast<unsigned char>(code[i]))) value = value * 10 + (code[i++] - '0');
      rows.insert(value);
    }
  }
  return rows;
}

// Reads the module's sources from disk when the test runs, so a newly logged row is noticed
// without any list of files to maintain.
TEST(HidLoggedRowsTest, EveryRowTheModuleLogsIsPinned) {
  std::set<uint32_t> pinned;
  for (const CatalogueRow& row : kRows) pinned.insert(row.tag);
  std::set<uint32_t> logged;
  const std::filesystem::path folder = std::filesystem::path(KX_SOURCE_ROOT) / "modules/hidtests/src";
  // The iterator does not descend into sub-folders, and it throws if the folder is missing.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    for (uint32_t row : RowsIn(text.str())) logged.insert(row);
  }
  // One row of each way the code names them.
  for (uint32_t row : {460u, 7u, 5u, 474u}) EXPECT_EQ(logged.count(row), 1u) << row;
  // Two separate demands on a logged row: it has an entry in kRows, and the catalogue no longer
  // gives it the neutral text, which begins with "Requirement of".
  for (uint32_t row : logged) {
    EXPECT_EQ(pinned.count(row), 1u) << "row " << row << " is logged but its text is not pinned";
    EXPECT_FALSE(std::string_view(AssertionDescriptionStrings[row]).starts_with("Requirement of")) << row;
  }
}

}  // namespace
