// Every row the device framework tests log carries its requirement text
// instead of the neutral text naming its section. The rows are taken from
// the code: the module's sources and the probe services' checks it runs are
// scanned at test time, so a row logged anywhere without its text fails
// here; a table pins the exact texts of the rows written so far.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <desckit/assertions.h>
#include <kxtest/catalogue_rows.h>

namespace {

// One pinned entry of the USB3 catalogue. The tag is the key, and the section and text are what
// the catalogue must hold under it, so a text that slipped to a neighbouring row is caught even
// when its wording is right.
struct CatalogueRow {
  // Index into both USB3AssertionNumbers_A and USB3AssertionDescriptionStrings; the two arrays run
  // in parallel and the check reads the same position in each.
  uint32_t tag;
  // The bare section number as kxtest::SectionOf yields it, without the "USB3" prefix, which is
  // checked separately.
  const char* section;
  // Compared character by character, so a changed full stop or space in the catalogue fails the
  // row.
  const char* text;
};

const CatalogueRow kUsb3Rows[] = {
    {0, "4.4.7.1.1", "An Enhanced SuperSpeed default interface cannot contain an Interrupt endpoint with a maximum packet size greater than 64."},
    {69, "9.4.3.6", "Devices must support a valid GetDescriptor(Configuration) request."},
    {71, "9.4.3.9", "Devices must support a valid GetDescriptor(BOS) request."},
    {128, "9.4.7.1", "Devices must support a valid SetConfiguration() request"},
    {165, "9.6.2.1", "All Enhanced SuperSpeed devices must have a BOS descriptor."},
    {225, "9.6.2.7.3", "Each configuration a Configuration Summary descriptor lists must hold the function the descriptor describes."},
    {16, "9.1.1.3.1", "An Enhanced SuperSpeed device must operate at SuperSpeed on an Enhanced SuperSpeed host."},
    {176, "9.6.2.2.1", "Enhanced SuperSpeed devices must have a SuperSpeed USB Device Capability descriptor in their BOS descriptor set."},
    {1, "4.4.7.2.1", "An Enhanced SuperSpeed interrupt endpoint must not declare a bMaxBurst greater than 2."},
    {2, "4.4.8.1.1", "An Enhanced SuperSpeed default interface must not contain an isochronous endpoint that reserves bandwidth."},
    {52, "9.3.1", "In response to a read control transfer, devices must return up to the length of data as specified in the wLength field of the Setup request"},
    {53, "9.4.1", "Devices must respond by returning a STALL Transaction Packet in the Data or status stage of the request in response to an unsupported or invalid request."},
    {55, "9.4.1.1", "Devices must respond with a Request Error to a ClearFeature request for a feature that does not exist."},
    {62, "9.4.2.1", "A device in the Addressed state must return a configuration value of zero to GetConfiguration."},
    {63, "9.4.2.2", "A device in the Configured state must return the current non-zero configuration value to GetConfiguration."},
    {64, "9.4.3.1", "Devices must respond with a Request Error to a GetDescriptor request for an unsupported descriptor type."},
    {65, "9.4.3.2", "Devices must support a valid GetDescriptor(Device) request."},
    {67, "9.4.3.4", "GetDescriptor(Configuration) must return every interface, endpoint and endpoint companion descriptor of the configuration, each after the descriptor it belongs to."},
    {72, "9.4.3.10", "A configuration descriptor set must not contain a device qualifier descriptor."},
    {73, "9.4.3.11", "A configuration descriptor set must not contain an other speed configuration descriptor."},
    {74, "9.4.4.1", "Devices must support a valid GetInterface request for each interface of the current configuration."},
    {75, "9.4.4.2", "GetInterface must return the alternate setting currently selected for the interface."},
    {78, "9.4.4.5", "Every interface must have alternate setting zero as its default setting."},
    {79, "9.4.5.1", "Devices must support a valid GetStatus(Device) request."},
    {103, "9.4.5.25", "Bit 0 of the GetStatus(Device) answer must report whether the device is currently self powered."},
    {129, "9.4.7.2", "After SetConfiguration(0) the device must be in the Addressed state and report configuration value zero."},
    {130, "9.4.7.3", "Devices must respond with a Request Error to a SetConfiguration request whose value matches no configuration."},
    {131, "9.4.7.4", "Devices must accept SetConfiguration(0) in the Configured state and return to the Addressed state."},
    {134, "9.4.9.2", "Devices must respond with a STALL to a SetFeature request with an invalid feature selector."},
    {147, "9.4.10.1", "Devices must support a valid SetInterface request for every alternate setting of an interface."},
    {153, "9.6.1.1", "The bcdUSB field of an Enhanced SuperSpeed device's device descriptor must be 0x0320."},
    {154, "9.6.1.2", "bMaxPacketSize0 of an Enhanced SuperSpeed device must be 09H, a 512-byte endpoint zero."},
    {158, "9.6.1.6", "bDeviceClass must be zero, FFH or a class code assigned for device use."},
    {159, "9.6.1.7", "bDeviceSubClass must be zero when bDeviceClass is zero, and otherwise a subclass and protocol valid for the class."},
    {160, "9.6.1.8", "The descriptor returned in response to a GetDescriptor(Device) request must have a length of 0x12 (or appropriate length if fewer bytes are requested)."},
    {161, "9.6.1.9", "The device descriptor's bDescriptorType must be DEVICE (1)."},
    {223, "9.6.2.7.1", "A device with a single configuration must not have Configuration Summary descriptors."},
    {224, "9.6.2.7.2", "Every function that is not present in all configurations must be described by a Configuration Summary descriptor."},
    {226, "9.6.2.7.4", "The bLength of a Configuration Summary descriptor must be 9 plus bConfigurationCount."},
    {227, "9.6.2.7.5", "The bDescriptorType of a Configuration Summary descriptor must be DEVICE CAPABILITY (10H)."},
    {228, "9.6.2.7.6", "The bDevCapabilityType of a Configuration Summary descriptor must be CONFIGURATION SUMMARY (10H)."},
    {229, "9.6.2.7.7", "The bcdVersion of a Configuration Summary descriptor must be 0100H."},
    {230, "9.6.2.7.8", "The class, subclass and protocol of a Configuration Summary descriptor must match a function of the device."},
    {231, "9.6.2.7.9", "bConfigurationCount must give the number of configuration index entries that follow in the descriptor."},
    {232, "9.6.2.7.10", "Each bConfigurationIndex entry must be the index of a configuration of the device."},
    {233, "9.6.3.1", "A device must support at least one configuration."},
    {234, "9.6.3.2", "The configuration descriptor's bDescriptorType must be CONFIGURATION (2)."},
    {236, "9.6.3.4", "A configuration must support at least one interface."},
    {241, "9.6.3.9", "A configuration that draws no bus power must declare itself self powered in bmAttributes."},
    {242, "9.6.3.10", "Enhanced SuperSpeed devices must not use the other speed configuration descriptor."},
    {245, "9.6.3.13", "bNumInterfaces must equal the number of interfaces the configuration holds."},
    {247, "9.6.3.15", "The number of endpoint descriptors in a configuration must equal the sum of bNumEndpoints over its interface descriptors."},
    {250, "9.6.3.18", "Bits 4..0 of the configuration's bmAttributes are reserved and must be zero."},
    {251, "9.6.3.19", "Bit 7 of the configuration's bmAttributes is reserved and must be set to one."},
    {256, "9.6.3.24", "A bus-powered configuration must not declare more current than the bus supplies at the device's speed."},
    {257, "9.6.3.25", "The power source that GetStatus reports must agree with what the configuration descriptor declares."},
    {260, "9.6.3.28", "The configuration descriptor's bLength must be 9."},
    {261, "9.6.4.1", "The Interface Association descriptor's bDescriptorType must be INTERFACE ASSOCIATION (11)."},
    {263, "9.6.4.3", "The interfaces of a function must be contiguous, numbered from bFirstInterface for bInterfaceCount interfaces."},
    {264, "9.6.4.4", "bFunctionClass of an Interface Association descriptor must not be zero."},
    {266, "9.6.4.6", "The Interface Association descriptor's bLength must be 8."},
    {268, "9.6.5.1", "The interface descriptor's bDescriptorType must be INTERFACE (4)."},
    {269, "9.6.5.2", "Interface numbers must be consecutive, each one greater than the previous."},
    {270, "9.6.5.3", "bAlternateSetting must name the alternate setting the device reports for the interface."},
    {276, "9.6.5.9", "The string descriptor that iInterface names must be valid."},
    {277, "9.6.5.10", "The alternate settings of an interface must be numbered consecutively from zero."},
    {278, "9.6.5.11", "Interface descriptors must appear in ascending order of interface number."},
    {279, "9.6.5.12", "The first interface descriptor of a configuration must be interface 0, alternate setting 0."},
    {280, "9.6.5.13", "bInterfaceNumber must be less than the configuration's bNumInterfaces."},
    {281, "9.6.5.14", "bNumEndpoints must equal the number of endpoint descriptors that follow the interface descriptor."},
    {282, "9.6.5.15", "The first descriptor of every interface must be its alternate setting 0."},
    {283, "9.6.5.16", "The interface descriptor's bLength must be 9."},
    {284, "9.6.5.17", "A configuration must contain at least one interface descriptor."},
    {285, "9.6.6.1", "Every endpoint an interface declares must have an endpoint descriptor."},
    {286, "9.6.6.2", "The endpoint descriptor's bLength must be 7 (9 for an audio class endpoint)."},
    {287, "9.6.6.3", "The endpoint descriptor's bDescriptorType must be ENDPOINT (5)."},
    {289, "9.6.6.5", "An endpoint address must have a non-zero endpoint number and reserved bits 6..4 clear."},
    {295, "9.6.6.11", "Bits 3..2 of an interrupt endpoint's bmAttributes are reserved and must be zero."},
    {305, "9.6.6.21", "The usage type of an isochronous endpoint (bmAttributes bits 5..4) must not be the reserved value 11B."},
    {306, "9.6.6.22", "Bits 5..2 of bmAttributes must be zero for control and bulk endpoints."},
    {307, "9.6.6.23", "Bits 7..6 of an endpoint's bmAttributes are reserved and must be zero."},
    {308, "9.6.6.24", "wMaxPacketSize of an Enhanced SuperSpeed control endpoint must be 512."},
    {309, "9.6.6.25", "wMaxPacketSize of an Enhanced SuperSpeed bulk endpoint must be 1024."},
    {310, "9.6.6.26", "An Enhanced SuperSpeed interrupt endpoint with bMaxBurst above zero must have wMaxPacketSize 1024."},
    {311, "9.6.6.27", "An Enhanced SuperSpeed isochronous endpoint with bMaxBurst above zero must have wMaxPacketSize 1024."},
    {312, "9.6.6.28", "An Enhanced SuperSpeed isochronous endpoint with bMaxBurst zero must have a wMaxPacketSize of at most 1024."},
    {313, "9.6.6.29", "An Enhanced SuperSpeed interrupt endpoint with bMaxBurst zero must have a wMaxPacketSize from 1 to 1024."},
    {314, "9.6.6.30", "bInterval of an Enhanced SuperSpeed periodic endpoint must be in the range 1 to 16."},
    {315, "9.6.6.31", "bInterval of an Enhanced SuperSpeed control or bulk endpoint must be zero."},
    {335, "9.6.6.51", "The usage type of an interrupt endpoint (bmAttributes bits 5..4) must not be the reserved value 11B."},
    {336, "9.6.6.52", "The usage type of an interrupt endpoint (bmAttributes bits 5..4) must not be the reserved value 10B."},
    {338, "9.6.6.54", "Bits 3..2 of an explicit feedback isochronous endpoint's bmAttributes must be zero."},
    {343, "9.6.7.1", "Every endpoint of an Enhanced SuperSpeed device must have a SuperSpeed Endpoint Companion descriptor."},
    {344, "9.6.7.2", "The SuperSpeed Endpoint Companion descriptor must immediately follow its endpoint descriptor."},
    {345, "9.6.7.3", "The SuperSpeed Endpoint Companion descriptor's bLength must be 6."},
    {346, "9.6.7.4", "The SuperSpeed Endpoint Companion descriptor's bDescriptorType must be SUPERSPEED_USB_ENDPOINT_COMPANION (48)."},
    {347, "9.6.7.5", "The default control endpoint must not have a SuperSpeed Endpoint Companion descriptor."},
    {348, "9.6.7.6", "bMaxBurst of a SuperSpeed Endpoint Companion descriptor must be in the range 0 to 15."},
    {349, "9.6.7.7", "bMaxBurst of a control endpoint's companion must be zero."},
    {351, "9.6.7.9", "Bits 7..5 of a bulk endpoint companion's bmAttributes are reserved and must be zero."},
    {352, "9.6.7.10", "bmAttributes of a control or interrupt endpoint's companion must be zero."},
    {353, "9.6.7.11", "Bits 6..2 of an isochronous endpoint companion's bmAttributes are reserved and must be zero."},
    {355, "9.6.7.13", "The Mult field of an isochronous endpoint companion must be at most 2."},
    {357, "9.6.7.15", "wBytesPerInterval must be zero for control and bulk endpoints."},
    {361, "9.6.7.19", "The MaxStreams field of a bulk endpoint companion must be at most 16."},
    // Suspend, resume and function remote wake
    {26, "9.1.1.6.1", "A device must enter the Suspended state when its upstream link is put into U3."},
    {27, "9.1.1.6.2", "A suspended device must leave the Suspended state and answer requests once its link is resumed to U0."},
    {28, "9.1.1.6.3", "A device must accept SetFeature(FUNCTION_SUSPEND) that enables or disables function remote wake of a function."},
    {37, "9.2.5.2.1", "A function enabled for function remote wake must resume its suspended link and send a Function Wake notification when it wakes."},
    {39, "9.2.5.2.3", "A device must keep its address across suspend and resume."},
    {40, "9.2.5.2.4", "A device must keep its configuration across suspend and resume."},
    {46, "9.2.6.2.1", "A device must answer requests within the resume recovery time after its link returns from U3."},
    {108, "9.4.5.30", "A device must not initiate resume signalling while function remote wake is disabled."},
    {110, "9.4.5.32", "A function with function remote wake disabled must not send a Function Wake notification."},
    {111, "9.4.5.33", "A function with function remote wake enabled must send a Function Wake notification when it wakes the host."},
    {112, "9.4.5.34", "A device must answer standard requests after its link returns from U3 to U0."},
    {133, "9.4.9.1", "Devices must accept a valid SetFeature request for a feature they support: FUNCTION_SUSPEND for an interface, and U1_ENABLE, U2_ENABLE and LTM_ENABLE in the Configured state."},
    {140, "9.4.9.8", "GetStatus(Interface) must report function remote wake enabled exactly when the last SetFeature(FUNCTION_SUSPEND) enabled it."},
    {142, "9.4.9.11", "A function must leave function suspend when SetFeature(FUNCTION_SUSPEND) clears the suspend option."},
    {143, "9.4.9.12", "A function must enter function suspend when SetFeature(FUNCTION_SUSPEND) sets the suspend option."},
    {144, "9.4.9.13", "A function in function suspend with function remote wake disabled must not wake the host."},
    {145, "9.4.9.14", "A function in function suspend with function remote wake enabled must be able to wake the host."},
    // Device features, LTM and request timing
    {15, "9.1.1.2", "Devices must support being moved to the Addressed and to the Configured state."},
    {24, "9.1.1.5.2", "Until the host changes them, U1_ENABLE, U2_ENABLE and LTM_ENABLE must be clear and LDM_ENABLE set after a reset."},
    {57, "9.4.1.3", "Devices must accept a valid ClearFeature(U1_ENABLE) request in the Configured state."},
    {58, "9.4.1.4", "Devices must accept a valid ClearFeature(U2_ENABLE) request in the Configured state."},
    {59, "9.4.1.5", "Devices that support LTM must accept ClearFeature(LTM_ENABLE), clear LTM_Enable and stop sending Latency Tolerance Messages."},
    {61, "9.4.1.7", "Devices that support PTM must accept a valid ClearFeature(LDM_ENABLE) request."},
    {89, "9.4.5.11", "The LTM Enable bit of GetStatus(Device) must be set after SetFeature(LTM_ENABLE)."},
    {90, "9.4.5.12", "The LTM Enable bit of GetStatus(Device) must be clear after ClearFeature(LTM_ENABLE)."},
    {99, "9.4.5.21", "The U1 Enable bit of GetStatus(Device) must be clear after a reset."},
    {100, "9.4.5.22", "The U2 Enable bit of GetStatus(Device) must be clear after a reset."},
    {101, "9.4.5.23", "The LTM Enable bit of GetStatus(Device) must be clear after a reset."},
    {115, "9.4.5.37", "GetStatus(Device) of the standard status type must return exactly two bytes."},
    {116, "9.4.5.38", "GetStatus(Device) of the PTM status type must return exactly four bytes."},
    {117, "9.4.5.39", "The LDM Enable bit of the PTM status must be set after SetFeature(LDM_ENABLE)."},
    {118, "9.4.5.40", "The LDM Enable bit of the PTM status must be clear after ClearFeature(LDM_ENABLE)."},
    {119, "9.4.5.41", "The LDM Enable bit of the PTM status must be set after a reset."},
    {121, "9.4.5.43", "Every field of the PTM status must be zero while LDM is disabled."},
    {136, "9.4.9.4", "Devices must respond with a Request Error to SetFeature(U1_ENABLE), SetFeature(U2_ENABLE) or SetFeature(LTM_ENABLE) in the Addressed state."},
    {139, "9.4.9.7", "Devices that support LTM must accept a valid SetFeature(LTM_ENABLE) request in the Configured state."},
    {146, "9.4.9.15", "Devices that support PTM must accept SetFeature(LDM_ENABLE) and ClearFeature(LDM_ENABLE) in the Addressed and Configured states."},
    {149, "9.4.11.1", "Devices must accept a valid SetIsochDelay request."},
    {150, "9.4.12.1", "Devices must accept a valid SetSEL request."},
    {363, "9.6.7.21", "wBytesPerInterval must be 1 when the endpoint has a SuperSpeedPlus Isochronous Endpoint Companion descriptor."},
    {4, "8.5.6.7.1", "A device operating at SuperSpeedPlus must send Sublink Speed Device Notifications once addressed; a device at Gen 1 speed sends none."},
    {6, "8.5.6.7.3", "The first Sublink Speed Device Notification must describe the receive sublink (direction bit clear)."},
    {7, "8.5.6.7.4", "TPF must be set in every Sublink Speed Device Notification but the last, and clear in the last."},
    {8, "8.5.6.7.5", "The second Sublink Speed Device Notification must describe the transmit sublink (direction bit set)."},
    {9, "8.5.6.7.6", "The sublinks a Sublink Speed Device Notification describes must be symmetric."},
    {10, "8.5.6.7.7", "The receive and transmit Sublink Speed Device Notifications must report the same lane speed exponent, mantissa and lane count."},
    {12, "8.5.6.7.9", "The link protocol of a Sublink Speed Device Notification must be SuperSpeedPlus."},
    {362, "9.6.7.20", "An isochronous endpoint companion with bmAttributes bit 7 set must be followed by a SuperSpeedPlus Isochronous Endpoint Companion descriptor."},
    {364, "9.6.7.22", "Only an isochronous endpoint may have a SuperSpeedPlus Isochronous Endpoint Companion descriptor."},
    {365, "9.6.8.1", "Only a device that supports SuperSpeedPlus operation may return SuperSpeedPlus Isochronous Endpoint Companion descriptors."},
    {366, "9.6.8.2", "The bLength of a SuperSpeedPlus Isochronous Endpoint Companion descriptor must be 8."},
    {367, "9.6.8.3", "The wReserved field of a SuperSpeedPlus Isochronous Endpoint Companion descriptor must be zero."},
    {368, "9.6.8.4", "dwBytesPerInterval of a SuperSpeedPlus Isochronous Endpoint Companion descriptor must be greater than 48K (C000H)."},
    {369, "9.6.8.5", "dwBytesPerInterval must not exceed the isochronous bytes per service interval the device's lanes and lane speed allow."},
    {85, "9.4.5.7", "After ClearFeature(U1_ENABLE) a device must report U1 Enable (bit 2) clear in its GetStatus(Device) answer."},
    {86, "9.4.5.8", "After SetFeature(U1_ENABLE) a device must report U1 Enable (bit 2) set in its GetStatus(Device) answer."},
    {87, "9.4.5.9", "After ClearFeature(U2_ENABLE) a device must report U2 Enable (bit 3) clear in its GetStatus(Device) answer."},
    {88, "9.4.5.10", "After SetFeature(U2_ENABLE) a device must report U2 Enable (bit 3) set in its GetStatus(Device) answer."},
    {137, "9.4.9.5", "Devices in the Configured state must accept a SetFeature(U1_ENABLE) request."},
    {138, "9.4.9.6", "Devices in the Configured state must accept a SetFeature(U2_ENABLE) request."},
};

// Holds no state of its own; it exists so that each table entry runs as a separate test and one
// wrong text does not hide the others.
class Usb3CatalogueTextTest : public testing::TestWithParam<CatalogueRow> {};

// Checks number and text together for one tag. The three comparisons after the bounds check are
// independent, so a single run shows whether the prefix, the section or the wording is off.
TEST_P(Usb3CatalogueTextTest, RowCarriesItsRequirementText) {
  const CatalogueRow& row = GetParam();
  // Has to be fatal and come first: the lines below index the catalogue arrays with this tag, and
  // a tag past the end would read outside them.
  ASSERT_LT(row.tag, kUsb3AssertionRows);
  EXPECT_STREQ(USB3AssertionNumbers_A[row.tag].Prefix, "USB3");
  EXPECT_EQ(kxtest::SectionOf(USB3AssertionNumbers_A[row.tag]), row.section);
  // Compares the characters; a plain equality on two char pointers would compare addresses.
  EXPECT_STREQ(USB3AssertionDescriptionStrings[row.tag], row.text);
}

// ValuesIn takes the whole table, so a new entry is tested without further registration. The
// generated test names end in the entry's position, which means that inserting an entry in the
// middle renames the tests after it.
INSTANTIATE_TEST_SUITE_P(LoggedRows, Usb3CatalogueTextTest, testing::ValuesIn(kUsb3Rows));

// Pins rows of the other catalogue, whose numbering is separate from the USB3 one: index 1 here is
// a different requirement from tag 1 in kUsb3Rows. Rows 0, 1 and 390 are also the exact set the
// source scan expects to find in AssertUsb2 calls, so a row added there should get its text pinned
// here as well.
TEST(Usb2CatalogueTextTest, RowsTheDeviceTestsLogCarryTheirText) {
  EXPECT_EQ(kxtest::SectionOf(AssertionNumbers_A[390]), "9.6.7.11");
  EXPECT_STREQ(AssertionDescriptionStrings[390],
               "Bits 7..2 of an isochronous endpoint companion's bmAttributes are reserved and must be zero on a USB "
               "3.0 device.");
  EXPECT_STREQ(AssertionDescriptionStrings[0],
               "Devices must have a corresponding configuration value for a valid configuration index.");
  EXPECT_STREQ(AssertionDescriptionStrings[1], "Devices must support being set to Addressed/Configured state.");
  // Row 131 is not in the set the scan expects from AssertUsb2 calls, so within these tests its
  // section and wording are held by these two checks alone.
  EXPECT_EQ(kxtest::SectionOf(AssertionNumbers_A[131]), "9.2.6.7.1");
  EXPECT_STREQ(AssertionDescriptionStrings[131],
               "After a successful port suspend, a hub/host port's status must show 'suspended'.");
}

// --- The rows the code logs ---------------------------------------------

// The text with comments, string and character literals blanked out, so
// only code is scanned.
std::string CodeOnly(const std::string& text) {
  std::string code = text;
  // The loop header has no increment because each branch moves i forward itself, by a whole
  // comment, a whole literal or one character.
  for (size_t i = 0; i < code.size();) {
    if (code.compare(i, 2, "//") == 0) {
      while (i < code.size() && code[i] != '\n') code[i++] = ' ';
    } else if (code.compare(i, 2, "/*") == 0) {
      const size_t end = code.find("*/", i + 2);
      // A comment that is never closed is blanked to the end of the text.
      const size_t stop = end == std::string::npos ? code.size() : end + 2;
      for (; i < stop; ++i) {
        // Line breaks inside a block comment stay, which keeps the line structure of the code.
        if (code[i] != '\n') code[i] = ' ';
      }
    } else if (code[i] == '"' || code[i] == '\'') {
      const char quote = code[i];
      code[i++] = ' ';
      while (i < code.size() && code[i] != quote) {
        // A backslash is blanked here and the character after it on the next line, without being
        // tested as a closing quote. Without this step the escaped quote in "a\"b" would end the
        // literal, and the scan would take b for code and the real closing quote for a new
        // opening.
        if (code[i] == '\\' && i + 1 < code.size()) code[i++] = ' ';
        code[i++] = ' ';
      }
      // Blanks the closing quote too; the check covers a text that ends inside a literal.
      if (i < code.size()) code[i++] = ' ';
    } else {
      ++i;
    }
  }
  return code;
}

// The cast is needed because isalnum is undefined for negative values, which a plain char can hold
// for bytes outside ASCII.
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The decimal literals of `text` that stand alone (not part of a name).
std::vector<uint32_t> Literals(std::string_view text) {
  // For "kTag7, 71u, 0x1F" the result is 71 alone: the 7 belongs to a name, the u suffix is
  // skipped, and the hexadecimal number is dropped. Repeats are kept, since the callers insert the
  // values into sets.
  std::vector<uint32_t> out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A digit starts a literal only when no name character stands before it. This is what keeps
    // the 32 of uint32_t and the 3 of AssertUsb3 from being taken for rows.
    if (!std::isdigit(static_cast<unsigned char>(text[i])) || (i > 0 && IsNameChar(text[i - 1]))) continue;
    uint32_t value = 0;
    size_t j = i;
    // Reading stops once the value reaches 100000, so the multiplication cannot overflow 32 bits:
    // the largest value it is applied to is 99999. The remaining digits are passed over below, so
    // 4294967296 is recorded as 429496 and not split into two numbers.
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) && value < 100000) {
      value = value * 10 + static_cast<uint32_t>(text[j++] - '0');
    }
    // For "0x1F" the digits read so far are just the leading 0. Without this test each hexadecimal
    // constant would add a false row 0.
    const bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
    if (!hex) out.push_back(value);
    while (j < text.size() && IsNameChar(text[j])) ++j;
    // The loop's own increment then steps over the character at j. Nothing is lost, because that
    // character is either past the end or not a name character, and so cannot begin a literal.
    i = j;
  }
  return out;
}

// The text between the bracket at `open` and its partner.
std::string_view Bracketed(std::string_view code, size_t open) {
  // The character at open must be an opening parenthesis or brace, and open must lie inside the
  // code; whatever is not a parenthesis is paired with a closing brace. The result is a view into
  // the caller's text, so that text has to outlive it.
  const char opening = code[open];
  const char closing = opening == '(' ? ')' : '}';
  // Only brackets of the opening kind are counted, and the text ends where the count returns to
  // zero. For "f(a(1), 2)" with open at 1, the depth goes 1, 2, 1 and reaches 0 at index 9, giving
  // the seven characters "a(1), 2".
  int depth = 0;
  for (size_t i = open; i < code.size(); ++i) {
    if (code[i] == opening) ++depth;
    if (code[i] == closing && --depth == 0) return code.substr(open + 1, i - open - 1);
  }
  // An opening bracket without a partner gives an empty view, which holds no literals and so adds
  // no rows.
  return {};
}

// Returns the size of the code when only blanks are left, so callers must compare the result with
// the size before they read a character there.
size_t SkipBlanks(std::string_view code, size_t at) {
  while (at < code.size() && std::isspace(static_cast<unsigned char>(code[at]))) ++at;
  return at;
}

// Each call of `name` (a whole name), with its argument text.
std::vector<std::string_view> CallsOf(std::string_view code, std::string_view name) {
  // Definitions and declarations match as well as calls, since the search looks only for the name
  // and a parenthesis. A parameter list such as "uint32_t tag" does no harm, because the digits in
  // it are part of a type name.
  std::vector<std::string_view> calls;
  // The search resumes one character after the last hit, not after its closing bracket, so a call
  // nested in the arguments of another is found too.
  for (size_t at = code.find(name); at != std::string_view::npos; at = code.find(name, at + 1)) {
    const size_t after = at + name.size();
    // The character after the name is tested only when the name itself ends in a name character. A
    // search text ending in ">" is complete as it stands, whatever follows it.
    if ((at > 0 && IsNameChar(code[at - 1])) || (IsNameChar(name.back()) && after < code.size() && IsNameChar(code[after])))
      continue;
    // Allows blanks or a line break between the name and its parenthesis.
    const size_t open = SkipBlanks(code, after);
    if (open < code.size() && code[open] == '(') calls.push_back(Bracketed(code, open));
  }
  return calls;
}

// The names of the functions and lambdas of `code` that take a row as their
// `uint32_t tag` parameter: `void Fail(uint32_t tag)`, `auto fail = [&](uint32_t tag)`.
std::set<std::string> RowTakers(std::string_view code) {
  // Finds helpers by their signature, so that the literals at their call sites count as rows
  // without each helper being listed by hand. A set is used because a helper may be both declared
  // and defined in the same file.
  std::set<std::string> names;
  // The closing parenthesis is part of the pattern, so the row must be the last parameter and must
  // be named tag. A helper that spells it differently has to be added to the fixed names in
  // ScanFile.
  for (size_t at = code.find("uint32_t tag)"); at != std::string_view::npos; at = code.find("uint32_t tag)", at + 1)) {
    // The nearest opening parenthesis before the match starts the parameter list, and for a plain
    // function the name stands directly in front of it.
    size_t open = code.rfind('(', at);
    if (open == std::string_view::npos) continue;
    size_t end = open;
    if (open > 0 && code[open - 1] == ']') {  // a lambda: its name stands before "= [...]"
      const size_t capture = code.rfind('[', open);
      // Searching backwards from the opening square bracket leaves out an equals sign inside a
      // capture such as [=]. In "auto fail = [&](uint32_t tag)" the bracket is at 12 and the
      // equals sign at 10; trimming the blank gives an end of 9 and a start of 5, which is "fail".
      const size_t equals = capture == std::string_view::npos ? std::string_view::npos : code.rfind('=', capture);
      // With no equals sign before it, the lambda has no name whose calls could be looked up.
      if (equals == std::string_view::npos) continue;
      end = equals;
    }
    while (end > 0 && std::isspace(static_cast<unsigned char>(code[end - 1]))) --end;
    size_t begin = end;
    while (begin > 0 && IsNameChar(code[begin - 1])) --begin;
    // An empty name must not get into the set: CallsOf would find it at every position and would
    // ask for its last character, which an empty view does not have.
    if (begin < end) names.emplace(code.substr(begin, end - begin));
  }
  return names;
}

// The rows named by the initialiser of every name that holds rows: a name
// containing "Tag" (kTagSpeed, lengthTag, kFirstRequestFailedTags) or the
// loop variable `tag` of a range over a braced list.
void AddInitialisedRows(std::string_view code, std::set<uint32_t>& rows) {
  // Walks the code name by name, and for each name that holds rows looks at what follows it. The
  // rows are added to the set passed in, so the results of several files build up in one set.
  for (size_t i = 0; i < code.size(); ++i) {
    // Goes on only at the first character of a name, so that "kTagSpeed" is examined once as a
    // whole and not again from "TagSpeed".
    if (!IsNameChar(code[i]) || (i > 0 && IsNameChar(code[i - 1]))) continue;
    size_t end = i;
    while (end < code.size() && IsNameChar(code[end])) ++end;
    const std::string_view name = code.substr(i, end - i);
    const size_t next = SkipBlanks(code, end);
    // Moves on before the early exits below, so each of them continues after this name. From here
    // on, i is the end of the name, and i minus the name's length is its start.
    i = end;
    // The test is case-sensitive: "lengthTag" counts, while "stage" does not, although it contains
    // the letters "tag". In lower case only the exact name is accepted.
    const bool holdsRows = name.find("Tag") != std::string_view::npos || name == "tag";
    if (!holdsRows || next >= code.size()) continue;
    // A type alias names no rows.
    const size_t statement = code.find_last_of(";{}", i - name.size());
    // Starts at the beginning of the statement the name stands in, just after the nearest
    // semicolon or brace, or at the start of the code when there is none.
    const std::string_view before = code.substr(statement == std::string_view::npos ? 0 : statement + 1);
    // Without this, "using TagList = std::array<uint32_t, 3>;" would report the array size 3 as a
    // logged row.
    if (SkipBlanks(before, 0) < before.size() && before.substr(SkipBlanks(before, 0), 5) == "using") continue;
    // Stays empty, and so adds nothing, unless one of the three forms below follows the name: a
    // brace, a single equals sign, or the colon of a range loop.
    std::string_view initialiser;
    if (code[next] == '{') {
      // The direct form, as in "kTagSpeed{14}".
      initialiser = Bracketed(code, next);
    } else if (code[next] == '=' && code.compare(next, 2, "==") != 0) {
      // Takes everything up to the semicolon, so both branches of a ternary are found: "lengthTag
      // = ptm ? 116 : 115;" adds 116 and 115. Later assignments are read the same way as
      // initialisers. If no semicolon follows, the length is 0 and nothing is added.
      const size_t stop = code.find(';', next);
      initialiser = code.substr(next + 1, stop == std::string_view::npos ? 0 : stop - next - 1);
    } else if (code[next] == ':' && name == "tag") {
      // Reads the list of "for (uint32_t tag : {27, 28})". When the loop runs over a named
      // container there is no brace here, and the rows come from that container's own initialiser,
      // provided its name contains "Tag".
      const size_t brace = SkipBlanks(code, next + 1);
      if (brace < code.size() && code[brace] == '{') initialiser = Bracketed(code, brace);
    }
    for (uint32_t row : Literals(initialiser)) rows.insert(row);
  }
}

// The two catalogues number their rows independently, so the tags are kept apart; a shared set
// would check a row against the wrong texts. Being sets, they report each row once however many
// places log it, in ascending order.
struct LoggedRows {
  std::set<uint32_t> usb3;
  std::set<uint32_t> usb2;
};

// Adds the rows one file can log to the totals. The order matters: literals and comments are
// blanked first, then the file's own helpers are collected, and only then are the calls searched.
void ScanFile(const std::filesystem::path& file, LoggedRows& rows) {
  // A file that cannot be opened yields an empty text and adds no rows, without an error at this
  // point.
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Must stay alive in this scope, because the argument texts found below are views into it.
  const std::string code = CodeOnly(text.str());
  // These names apply to this file only. A helper defined in one file and called from another is
  // recognised there only if its name is in the fixed list below.
  std::set<std::string> usb3Calls = RowTakers(code);
  // Matching is by whole name, so "Usb3" does not match inside "AssertUsb3". The last entry, with
  // its closing bracket, catches a cast such as static_cast<USB3_Assertion_Tags>(71), where the
  // row stands in the parentheses after the type.
  usb3Calls.insert({"AssertUsb3", "LogAssertUSB3", "Tag", "Usb3", "USB3_Assertion_Tags>"});
  for (const std::string& name : usb3Calls) {
    for (std::string_view call : CallsOf(code, name)) {
      // Each decimal literal in the argument text counts as a row, not just the first argument. A
      // plain number passed next to the row is therefore also checked against the catalogue.
      for (uint32_t row : Literals(call)) rows.usb3.insert(row);
    }
  }
  // Rows held in names count as USB3 rows. Rows of the other catalogue are picked up from the
  // arguments of AssertUsb2 calls, so they need to be written there as literals.
  AddInitialisedRows(code, rows.usb3);
  for (std::string_view call : CallsOf(code, "AssertUsb2")) {
    for (uint32_t row : Literals(call)) rows.usb2.insert(row);
  }
}

// The module's own sources and headers, and the probe services' checks its
// tests run (TD 9.7's BOS checks among them).
LoggedRows RowsTheModuleLogs() {
  // The build has to define this as the path of the source tree, and the tree has to be present
  // where the test runs, since the files are read at run time.
  const std::filesystem::path root = KX_SOURCE_ROOT;
  LoggedRows rows;
  for (const char* folder : {"modules/ssdevtests/src", "modules/ssdevtests/include/ssdevtests", "rig/probeservices/src"}) {
    // Only the files directly in each folder are visited, not those in subfolders. A folder that
    // does not exist makes the iterator throw, so moving one fails the test instead of quietly
    // shrinking the scan.
    for (const auto& entry : std::filesystem::directory_iterator(root / folder)) {
      if (entry.path().extension() == ".cpp" || entry.path().extension() == ".h") ScanFile(entry.path(), rows);
    }
  }
  return rows;
}

// Recognises the neutral text by how it begins, so a real requirement text must not start with
// these words. The pointer must not be null, because a string_view cannot be built from one.
bool IsPlaceholder(const char* text) {
  return std::string_view(text).starts_with("Requirement of USB");
}

// Guards the scanner itself. If one of its patterns stopped matching, the rows written that way
// would drop out, and the test over all logged rows would still pass on those that remain.
TEST(LoggedRowsTest, TheScanFindsTheRowsOfEveryWayTheCodeNamesThem) {
  const LoggedRows rows = RowsTheModuleLogs();
  // One row of each way: a literal call (71), a helper's row function (168),
  // a named constant (14), a range over a list (27), a ternary in a local
  // (116), a row table (99), a row-taking lambda (308) and method (366).
  for (uint32_t row : {71u, 168u, 14u, 27u, 116u, 99u, 308u, 366u}) {
    // Rows 168 and 14 have no entry in kUsb3Rows, so finding them also shows that the scan reaches
    // beyond the pinned table. If the code stops logging one of these sample rows, choose another
    // that is written in the same way.
    EXPECT_EQ(rows.usb3.count(row), 1u) << "USB3 row " << row << " was not found by the scan";
  }
  // This compares the exact set, unlike the samples above. Adding or removing a row in an
  // AssertUsb2 call, or passing another literal there, means updating this list.
  EXPECT_EQ(rows.usb2, (std::set<uint32_t>{0, 1, 390}));
}

// Asks only that a text is no longer the neutral one; the exact wording is checked for the rows in
// kUsb3Rows.
TEST(LoggedRowsTest, EveryRowTheModuleCanLogCarriesItsRequirementText) {
  const LoggedRows rows = RowsTheModuleLogs();
  // With no rows the loop below would pass without checking anything.
  ASSERT_FALSE(rows.usb3.empty());
  for (uint32_t row : rows.usb3) {
    // Fatal, because the next line indexes the catalogue with this row. It also stops on a literal
    // that was picked up by the scan but is too large to be a row.
    ASSERT_LT(row, kUsb3AssertionRows) << "a logged USB3 row beyond the catalogue";
    // Not fatal, so one run lists each row that still lacks its text, together with its section.
    EXPECT_FALSE(IsPlaceholder(USB3AssertionDescriptionStrings[row]))
        << "USB3 row " << row << " (" << kxtest::SectionOf(USB3AssertionNumbers_A[row]) << ") has no requirement text";
  }
  // This set is not tested for being empty here, because the test above already pins its exact
  // content.
  for (uint32_t row : rows.usb2) {
    EXPECT_FALSE(IsPlaceholder(AssertionDescriptionStrings[row]))
        << "USB row " << row << " (" << kxtest::SectionOf(AssertionNumbers_A[row]) << ") has no requirement text";
  }
}

}  // namespace
