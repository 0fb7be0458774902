// The billboard catalogue: every row is a "BB" row with its section number,
// the rows the checks log carry their requirement texts word for word, and
// a failed rule is logged as "(BB: <section>) <text>".
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <billboardtests/catalogue.h>
#include <desckit/assertions.h>
#include <kxtest/catalogue_rows.h>

namespace catalogue_test {

struct QuotedRow {
  uint32_t row;
  const char* text;
};

const QuotedRow kQuoted[] = {
    {0, "All Device Containers that support Alternate Modes shall also support USB 2.0 at a minimum."},
    {1, "All Device Containers that support this class shall only operate at USB 2.0 unless the Device Container already supports some form of USB functionality."},
    {2, "If the Device Container includes a USB hub, then that Device Container shall expose the Billboard Device as a USB device attached to a downstream port operating at USB 2.0 speeds (real or virtual) of the hub in that Device Container."},
    {25, "The bcdUSB field of the Device Descriptor of a Standalone Billboard Device shall be greater than or equal to 201h."},
    {27, "The bDeviceSubClass field of the Device Descriptor of a Standalone Billboard Device shall be set to 0."},
    {28, "The bDeviceProtocol field of a Standalone Billboard Device shall be set to 0."},
    {29, "It is recommended that the iManufacturer field of the Device Descriptor of a Billboard Device be set to the index of a valid string descriptor."},
    {30, "It is recommended that the iProduct field of the Device Descriptor of a Billboard Device be set to the index of a valid string descriptor."},
    {31, "It is recommended that the iSerialNumber field of the Device Descriptor of a Billboard Device be set to the index of a valid string descriptor."},
    {32, "The bNumConfigurations field of the Device Descriptor of a Standalone Billboard Device shall be set to 1."},
    {33, "For a High Speed Device, the bcdUSB field of the Device Qualifier Descriptor of a Standalone Billboard Device shall be greater than or equal to 201h."},
    {34, "For a High Speed Device, the bDeviceClass field of the Device Qualifier Descriptor of a Standalone Billboard Device shall be set to 17 (11h)."},
    {35, "For a High Speed Device, the bDeviceSubClass field of the Device Qualifier Descriptor of a Standalone Billboard Device shall be set to 0."},
    {36, "For a High Speed Device, the bDeviceProtocol field of the Device Qualifier Descriptor of a Standalone Billboard Device shall be set to 0."},
    {37, "For a High Speed Device, the bNumConfigurations field of the Device Qualifier Descriptor of a Standalone Billboard Device shall be set to 1."},
    {38, "The wTotalLength field of the Configuration Descriptor of a Standalone Billboard Device shall be set to 18."},
    {39, "The bNumInterfaces field of the Configuration Descriptor of a Standalone Billboard Device shall be set to 1."},
    {40, "It is recommended that the iConfiguration field of the Configuration Descriptor of a Billboard Device be set to the index of a valid string descriptor."},
    {41, "For a High Speed Device, the wTotalLength field of the Other Speed Configuration Descriptor of a Standalone Billboard Device shall be set to 18."},
    {42, "For a High Speed Device, the bNumInterfaces field of the Other Speed Configuration Descriptor of a Standalone Billboard Device shall be set to 1."},
    {43, "For a High Speed Device, it is recommended that the iConfiguration field of the Other Speed Configuration Descriptor of a Billboard Device be set to the index of a valid string descriptor."},
    {44, "The bInterfaceNumber field of the Interface Descriptor of a Standalone Billboard Device shall be set to 0."},
    {45, "The bAlternateSetting field of the Interface Descriptor of a Standalone Billboard Device shall be set to 0."},
    {46, "The bNumEndpoints field of the Interface Descriptor of a Standalone Billboard Device shall be set to 0."},
    {47, "The bInterfaceClass field of the Interface Descriptor of a Standalone Billboard Device shall be set to 17 (11h)."},
    {48, "The bInterfaceSubClass field of the Interface Descriptor of a Standalone Billboard Device shall be set to 0."},
    {49, "The bInterfaceProtocol field of the Interface Descriptor of a Standalone Billboard Device shall be set to 0."},
    {50, "It is recommended that the iInterface field of the Interface Descriptor of a Billboard Device be set to the index of a valid string descriptor."},
    {52, "A Billboard Device shall implement a Container ID capability as defined in [USB3.1] as part of the Device Container's BOS Descriptor set."},
    {53, "A Billboard Device shall implement a Billboard Capability Descriptor as part of the Device Container's BOS Descriptor set."},
    {54, "The bLength field of the Billboard Capability Descriptor shall be set to 44 + (4 * bNumberOfAlternateModes)."},
    {55, "The bDevCapabilityType field of the Billboard Capability Descriptor shall be set to 13 (Dh)."},
    {56, "It is recommended that the iAdditionalInfoURL field of the Billboard Capability Descriptor be set to the index of a valid string descriptor that contains a URL where the user can go to get more detailed information about the product and the various Alternate Modes it supports."},
    {57, "The bNumberOfAlternateModes field of the Billboard Capability Descriptor shall be less than or equal to 52 (34h)."},
    {58, "The bPreferredAlternateMode field of the Billboard Capability Descriptor shall be strictly less than bNumberOfAlternateModes."},
    {59, "Bits 0-2 of the VCONN Power field of the Billboard Capability Descriptor shall not be set to 7 (111b)."},
    {60, "Bits 3-14 of the VCONN Power field of the Billboard Capability Descriptor are reserved and shall be set to 0."},
    {61, "The bmConfigured field of the Billboard Capability Descriptor shall contain bNumberOfAlternateModes bit pairs."},
    {62, "The bcdVersion field of the Billboard Capability Descriptor shall be set to 121h."},
    {63, "Bits 2-7 of the bAdditionalFailureInfo field of the Billboard Capability Descriptor are reserved and shall be set to 0."},
    {64, "The bReserved field of the Billboard Capability Descriptor is reserved and shall be set to 0."},
    {65, "It is recommended that the iAlternateModeString field of an Alternate Mode contained within the Billboard Capability Descriptor contain the index of a valid String Descriptor that describes the protocol."},
    {69, "There shall be one Billboard Alternate Mode Capability Descriptor for each alternate mode supported by the Billboard Device."},
    {70, "The bLength field of the Billboard Alternate Mode Capability Descriptor shall be set to 8."},
    {71, "The bDescriptorType field of the Billboard Alternate Mode Capability Descriptor shall be set to 0fh"},
    {72, "The bIndex field of the Billboard Alternate Mode Capability Descriptor shall be the index of where the Alternate Mode appears in the array of Alternate Modes described in the Billboard Capability Descriptor."},
};

class BillboardCatalogueTextTest : public testing::TestWithParam<QuotedRow> {};

TEST_P(BillboardCatalogueTextTest, RowCarriesItsRequirementText) {
  EXPECT_STREQ(BBAssertionDescriptionStrings[GetParam().row], GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(LoggedRows, BillboardCatalogueTextTest, testing::ValuesIn(kQuoted));

struct SectionCase {
  uint32_t row;
  const char* section;
};

class BillboardCatalogueSectionTest : public testing::TestWithParam<SectionCase> {};

TEST_P(BillboardCatalogueSectionTest, RowHasItsSection) {
  EXPECT_STREQ(BBAssertionNumbers_A[GetParam().row].Prefix, "BB");
  EXPECT_EQ(kxtest::SectionOf(BBAssertionNumbers_A[GetParam().row]), GetParam().section);
}

INSTANTIATE_TEST_SUITE_P(Rows, BillboardCatalogueSectionTest,
                         testing::Values(SectionCase{BB_2_1, "2.1"}, SectionCase{BB_2_1_5, "2.1.5"},
                                         SectionCase{BB_2_2_17, "2.2.17"}, SectionCase{BB_2_4_2, "2.4.2"},
                                         SectionCase{BB_3_1_1_1, "3.1.1.1"}, SectionCase{BB_3_1_6_1, "3.1.6.1"},
                                         SectionCase{BB_3_1_6_1_1, "3.1.6.1.1"}, SectionCase{BB_3_1_6_2_16, "3.1.6.2.16"},
                                         SectionCase{BB_3_1_6_3_5, "3.1.6.3.5"}));

// Every row has a text of its own that states a rule, and the sections
// climb row by row.
TEST(BillboardCatalogueTest, EveryRowIsARuleOfItsOwn) {
  std::set<std::string> texts;
  for (uint32_t row = 0; row < kBBAssertionRows; ++row) {
    const std::string text = BBAssertionDescriptionStrings[row];
    EXPECT_TRUE(texts.insert(text).second) << row;
    EXPECT_TRUE(text.find(" shall ") != std::string::npos || text.find(" recommended ") != std::string::npos ||
                text.find(" may ") != std::string::npos)
        << row << ": " << text;
    EXPECT_FALSE(text.starts_with("Requirement of")) << row;
    EXPECT_STREQ(BBAssertionNumbers_A[row].Prefix, "BB") << row;
  }
  EXPECT_EQ(kxtest::SectionOf(BBAssertionNumbers_A[kBBAssertionRows - 1]), "3.1.6.3.5");
}

TEST(BillboardCatalogueTest, AFailedRuleReadsAsItsSectionAndText) {
  EXPECT_EQ(FormatAssertion(BB_3_1_1_8, BBAssertionNumbers_A, BBAssertionDescriptionStrings, true),
            "(BB: 3.1.1.8) The bNumConfigurations field of the Device Descriptor of a Standalone Billboard Device "
            "shall be set to 1.");
}

}  // namespace catalogue_test
