// The PD assertion table: every row the module logs carries its section and
// its requirement text word for word; every row has the prefix "PD", a
// section of three to five parts that no other row has, and a sentence.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <kxtest/catalogue_rows.h>

#include "plugtests/assertions.h"

namespace {

// One expected row of the catalogue. The two strings are literals, so copying a PdRowText into the
// test parameters copies pointers that stay valid for the whole run.
struct PdRowText {
  // Index into both PDAssertionNumbers_A and PDAssertionDescriptionStrings. The two tables are
  // parallel: entry n of one belongs to entry n of the other, so a row added to one needs its
  // partner at the same place.
  uint32_t row;
  const char* section;
  // Compared character by character, so the wording here follows the table entry exactly, down to
  // spelling, spacing and the final full stop.
  const char* text;
};

const PdRowText kLogged[] = {
    {plug::kRowSelfPowered, "9.1.1",
     "All PD Capable USB (PDUSB) Devices shall report themselves as self-powered devices (over USB) when plugged into "
     "a PD capable port even if they are entirely powered from VBUS."},
    {plug::kRowMaxPowerZero, "9.1.4",
     "A PDUSB Device shall report zero in the bMaxPower field after successfully negotiating a mutually agreeable "
     "power contract."},
    {plug::kRowCapReserved, "9.2.1.1", "The bReserved field in USB Power Delivery Capability Descriptor shall be set to zero."},
    {plug::kRowCapReservedBits, "9.2.1.2",
     "The Reserved bits (0, 7, 31:16) of bmAttributes in USB Power Delivery Capability Descriptor shall be set to zero."},
    {plug::kRowBatteryChargingBit, "9.2.1.3",
     "The Battery Charging bit of bmAttributes in USB Power Delivery Capability Descriptor shall be set to one to "
     "indicate this device supports the Battery Charging Specification as per the value reported in the bcdBCVersion "
     "field."},
    {plug::kRowPowerDeliveryBit, "9.2.1.4",
     "The USB Power Delivery bit of bmAttributes in USB Power Delivery Capability Descriptor shall be set to one if the "
     "device supports the USB Power Delivery Specification as per the value reported in the bcdPDVersion field."},
    {plug::kRowProviderBit, "9.2.1.5",
     "The Provider bit of bmAttributes in USB Power Delivery Capability Descriptor shall be set to one to indicate this "
     "device is capable of providing power."},
    {plug::kRowConsumerBit, "9.2.1.6",
     "The Consumer bit of bmAttributes in USB Power Delivery Capability Descriptor shall be set to one to indicate that "
     "this device is a consumer of power."},
    {plug::kRowTypeCCurrentBit, "9.2.1.8",
     "The USB Type-C Current bit of bmAttributes in USB Power Delivery Capability Descriptor shall be set to one to "
     "indicate this device supports power capabilities defined in the USB Type-C specification as per the value "
     "reported in the bcdUSBTypeCVersion field."},
    {plug::kRowPowerSourceNone, "9.2.1.9",
     "At least one of the bits 8, 9 or 14 of the bmPowerSource bits of USB Power Delivery Capability Descriptor shall "
     "be set to 1."},
    {plug::kRowPowerSourceReserved, "9.2.1.10",
     "The Reserved bit of bmPowerSource in USB Power Delivery Capability Descriptor shall be set to zero."},
    {plug::kRowAcSupply, "9.2.1.11",
     "If the PDUSB device supports an AC power supply, the AC Supply bit of bmAttributes in the USB Power Delivery "
     "Capability Descriptor shall be set to 1, else set to 0."},
    {plug::kRowBattery, "9.2.1.12",
     "If the PDUSB device supports a battery, the Battery bit of bmAttributes in the USB Power Delivery Capability "
     "Descriptor shall be set to 1, else 0."},
    {plug::kRowNumBatteries, "9.2.1.13",
     "If the PDUSB device has a battery, the NumBatteries bits of bmAttributes in the USB Power Delivery Capability "
     "Descriptor shall report the number of batteries in the device."},
    {plug::kRowUsesVbus, "9.2.1.14",
     "If the PDUSB devices uses Vbus, the Uses Vbus bit of bmAttributes in USB Power Delivery Capability Descriptor "
     "shall be set to 1, else 0."},
    {plug::kRowBcVersion, "9.2.1.15",
     "The bcdBCVersion field of the USB Power Delivery Capability Descriptor shall indicate the BC version in BCD "
     "supported by the device if the device indicates that it supports BC in the bmAttributes field."},
    {plug::kRowPdVersion, "9.2.1.16",
     "The bcdPDVersion field of the USB Power Delivery Capability Descriptor shall indicate the PD version in BCD "
     "supported by the device if the device indicates that it supports PD in the bmAttributes field."},
    {plug::kRowCapDescriptorType, "9.2.1.19",
     "The bDescriptorType field in the USB Power Delivery Capability Descriptor shall be set to 10h."},
    {plug::kRowCapCapabilityType, "9.2.1.20",
     "The bDevCapabilityType field in the USB Power Delivery Capability Descriptor shall be set to 6h."},
    {plug::kRowBatteryInfoPresent, "9.2.2.1",
     "A PDUSB Device shall support the Battery Info Capability Descriptor if it reported that one of its power sources "
     "was a Battery in the bmPowerSource field in its Power Deliver Capability Descriptor."},
    {plug::kRowBatteryInfoPerBattery, "9.2.2.2", "A PDUSB device shall return one Battery Info Descriptor per battery it supports."},
    {plug::kRowBatteryString, "9.2.2.3",
     "The iBattery field of the Battery Info Capability Descriptor shall contain the index of string descriptor that "
     "contains the user friendly name for this battery."},
    {plug::kRowSerialString, "9.2.2.4",
     "The iSerial field of the Battery Info Capability Descriptor shall contain the index of the string descriptor that "
     "contains the Serial Number String for this battery."},
    {plug::kRowManufacturerString, "9.2.2.5",
     "The iManufacturer field of the Battery Info Capability Descriptor shall contain the index of string descriptor "
     "that contains the name of the Manufacturer for this battery."},
    {plug::kRowBatteryIdUnique, "9.2.2.6",
     "The bBatteryID field of the Battery Info Capability Descriptor shall be used to uniquely identify this battery in "
     "status messages."},
    {plug::kRowBatteryReserved, "9.2.2.7", "The bReserved field of the Battery Info Capability Descriptor shall be set to zero."},
    {plug::kRowBatteryLength, "9.2.2.12", "The bLength field in the Battery Info Capability Descriptor shall be set to 24."},
    {plug::kRowBatteryDescriptorType, "9.2.2.13",
     "The bDescriptorType field in the Battery Info Capability Descriptor shall be set to 10h."},
    {plug::kRowBatteryCapabilityType, "9.2.2.14",
     "The bDevCapabilityType field of the Battery Info Capability Descriptor shall be set to 7h."},
};

// Holds no state; it exists to give TEST_P its parameter type.
class PdCatalogueTextTest : public testing::TestWithParam<PdRowText> {};

TEST_P(PdCatalogueTextTest, LoggedRowCarriesItsRequirement) {
  const PdRowText& row = GetParam();
  EXPECT_STREQ(PDAssertionNumbers_A[row.row].Prefix, "PD");
  EXPECT_EQ(kxtest::SectionOf(PDAssertionNumbers_A[row.row]), row.section);
  // The table entry and the expected text are both char pointers. EXPECT_STREQ compares what they
  // point to, while EXPECT_EQ would compare the addresses.
  EXPECT_STREQ(PDAssertionDescriptionStrings[row.row], row.text);
}

// No name generator is given, so the tests are numbered by position in kLogged: number 0 is
// kRowSelfPowered, number 1 kRowMaxPowerZero. Inserting an entry in the middle renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(LoggedRows, PdCatalogueTextTest, testing::ValuesIn(kLogged));

// Walks the whole catalogue, including rows that kLogged does not name, and checks the shape of
// each. The uniqueness found here also makes the section a usable key: a section that matches at
// one index cannot belong to another row.
TEST(PdCatalogueTest, EveryRowHasItsOwnSectionAndASentence) {
  // Sections met so far; it has to live outside the loop for a repeat to be noticed.
  std::set<std::string> sections;
  // The bound must not exceed the length of either table, since nothing in the loop checks the
  // index again.
  for (uint32_t row = 0; row < plug::kPdAssertionRows; ++row) {
    const _USB_assertTypes& entry = PDAssertionNumbers_A[row];
    EXPECT_STREQ(entry.Prefix, "PD") << row;
    const std::string section = kxtest::SectionOf(entry);
    const size_t parts = static_cast<size_t>(std::count(section.begin(), section.end(), '.')) + 1;
    EXPECT_GE(parts, 3u) << row;
    EXPECT_LE(parts, 5u) << row;
    // The dot belongs to the prefix; without it a section such as "91.1.1" would pass too.
    EXPECT_TRUE(section.starts_with("9.")) << row;
    // insert() reports in `second` whether the value was new. A repeat fails at the later row and
    // the loop goes on, so further repeats show up in the same run.
    EXPECT_TRUE(sections.insert(section).second) << "section " << section << " twice";
    // A std::string is built from the entry, so the entry must not be null.
    const std::string text = PDAssertionDescriptionStrings[row];
    // A low floor that catches an empty or stub entry; the exact wording is the business of the
    // parameterised test.
    EXPECT_GT(text.size(), 20u) << row;
  }
  // The ranges meet where they should.
  EXPECT_EQ(kxtest::SectionOf(PDAssertionNumbers_A[10]), "9.1.4.1");
  // kLogged expects the same section for kRowBatteryCapabilityType. As no section occurs twice,
  // that constant has to be 46.
  EXPECT_EQ(kxtest::SectionOf(PDAssertionNumbers_A[46]), "9.2.2.14");
  // Rows 104 and 105 are neighbours where the numbering goes from four parts to five, so a row
  // lost or doubled before this point shifts both expectations.
  EXPECT_EQ(kxtest::SectionOf(PDAssertionNumbers_A[104]), "9.4.1.25");
  EXPECT_EQ(kxtest::SectionOf(PDAssertionNumbers_A[105]), "9.4.2.1.1");
  // The literal indexes are not bounded by kPdAssertionRows; this one needs a table of at least
  // 120 rows.
  EXPECT_EQ(kxtest::SectionOf(PDAssertionNumbers_A[119]), "9.4.2.2.10");
}

}  // namespace
