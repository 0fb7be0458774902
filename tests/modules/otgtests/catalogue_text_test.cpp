// Every USB 2 catalogue row the OTG tests log carries its requirement text
// instead of a neutral text naming its section.
#include <gtest/gtest.h>

#include <string_view>

#include <desckit/assertions.h>
#include <kxtest/catalogue_rows.h>

namespace otg_catalogue_test {

// Compares a fixed table of expected rows with the two catalogue arrays, which share one index:
// the number array supplies prefix and section, the description array the text. The table feeds a
// parameterised test, so one wrong row fails alone and the other rows still run. An entry shifted
// or edited in either array shows up as a mismatch at its tag.
struct CatalogueRow {
  // Used directly as the index into both arrays with no bounds check here, so a new row needs a
  // tag that exists in both.
  uint32_t tag;
  const char* prefix;
  const char* section;
  const char* text;
};

// Tags and sections do not advance together: tag 481 is section 4.2.6 and tag 482 is 4.2.20, so
// neither can be computed from the other. Long texts are adjacent literals that join without a
// separator, hence the space before each closing quote.
const CatalogueRow kRows[] = {
    {0, "USB", "1.1.1", "Devices must have a corresponding configuration value for a valid configuration index."},
    {1, "USB", "1.1.2", "Devices must support being set to Addressed/Configured state."},
    {4, "USB", "1.1.5", "Devices must support a GetDescriptor(Configuration) request."},
    {5, "USB", "1.1.6", "Device must support a GetDescriptor(OtherSpeedConfiguration) request."},
    {476, "OTG", "4.2.1", "An OTG/SRP capable device must have an OTG descriptor in its configuration descriptor."},
    {477, "OTG", "4.2.2", "An OTG or SRP capable device must have only one OTG descriptor in its configuration descriptor."},
    {478, "OTG", "4.2.3", "The bLength of the OTG descriptor must be 03h for an OTG 1.3 device and 05h for an OTG 2.0 device."},
    {479, "OTG", "4.2.4", "The bDescriptorType of the OTG descriptor must be OTG (09h)."},
    {480, "OTG", "4.2.5", "Bits 2 to 7 of the bmAttributes of the OTG descriptor are reserved and must be zero."},
    {481, "OTG", "4.2.6",
     "An OTG or SRP capable device must declare SRP support in bit 0 of the bmAttributes of its OTG descriptor."},
    {482, "OTG", "4.2.20",
     "An OTG device that supports HNP must not fail a SetFeature request of an OTG feature (B_HNP_ENABLE, "
     "A_HNP_SUPPORT, A_ALT_HNP_SUPPORT) in the Default or Addressed state."},
    {483, "OTG", "4.2.21",
     "A device that supports SRP only must answer a SetFeature request of an OTG feature (B_HNP_ENABLE, A_HNP_SUPPORT, "
     "A_ALT_HNP_SUPPORT) with a STALL."},
    {484, "OTG", "4.2.40", "An OTG device that supports HNP must accept SetFeature(B_HNP_ENABLE) in the Default state."},
    {485, "OTG", "4.2.41", "An OTG device that supports HNP must accept SetFeature(B_HNP_ENABLE) in the Addressed state."},
    {486, "OTG", "4.2.42", "An OTG device that supports HNP must accept SetFeature(B_HNP_ENABLE) in the Configured state."},
    {487, "OTG", "4.2.43", "An OTG device that supports HNP must accept SetFeature(A_HNP_SUPPORT) in the Default state."},
    {488, "OTG", "4.2.44", "An OTG device that supports HNP must accept SetFeature(A_HNP_SUPPORT) in the Addressed state."},
    {489, "OTG", "4.2.45",
     "An OTG device that supports HNP must accept SetFeature(A_ALT_HNP_SUPPORT) in the Default state."},
    {490, "OTG", "4.2.46",
     "An OTG device that supports HNP must accept SetFeature(A_ALT_HNP_SUPPORT) in the Addressed state."},
};

class OtgCatalogueTextTest : public testing::TestWithParam<CatalogueRow> {};

TEST_P(OtgCatalogueTextTest, RowCarriesItsRequirementText) {
  const CatalogueRow& row = GetParam();
  EXPECT_STREQ(AssertionNumbers_A[row.tag].Prefix, row.prefix);
  EXPECT_EQ(kxtest::SectionOf(AssertionNumbers_A[row.tag]), row.section);
  EXPECT_STREQ(AssertionDescriptionStrings[row.tag], row.text);
  // Guards the table itself: a neutral text copied into kRows would satisfy the comparison above
  // but fails here.
  EXPECT_FALSE(std::string_view(AssertionDescriptionStrings[row.tag]).starts_with("Requirement of"));
}

// Without a name generator the cases are numbered by position, so tag 476, the fifth row, runs as
// case 4 and inserting a row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(LoggedRows, OtgCatalogueTextTest, testing::ValuesIn(kRows));

}  // namespace otg_catalogue_test
