// A vendor info file seen as ports: the split into one VIF per component
// (with the product's and the file's own fields), the line of each port, the
// UFP count for embedded and other devices, and the power type a port
// declares.
#include <gtest/gtest.h>

#include <benchcore/Logger.h>
#include <corekit/exceptions.h>

#include "pd_fixtures.h"
#include "plugtests/pd_helper.h"

namespace {

using namespace pdfix;

// Each component's port direction comes from its own fields. Device_Speed alone makes port A
// upstream, and Hub_Port_Number alone makes port B downstream, so neither component may see the
// other's fields.
TEST(VifSplitTest, EachComponentGetsItsFieldsThenTheFilesOwn) {
  const std::string path =
      WriteVif("split.xml", {{"VIF_Product_Type", "0"}},
               {{{"Port_Label", "A"}, {"Connector_Type", "2"}, {"Device_Speed", "1"}},
                {{"Port_Label", "B"}, {"Connector_Type", "0"}, {"Hub_Port_Number", "1"}}});
  CVendorInfoFile vif;
  vif.Append(path.c_str());
  RecordingLog log;
  const VifPorts split = plug::SplitVifIntoPorts(log, vif);
  // Both sizes are asserted, not just expected, because the lines below index into the two
  // vectors.
  ASSERT_EQ(split.vifs.size(), 2u);
  ASSERT_EQ(split.ports.size(), 2u);
  // The count line comes first and the port lines follow it, an order PortLineTest relies on too.
  EXPECT_EQ(log.lines.front().text, "VIF contains 2 components.");
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(split.vifs[i].Count(), 4u) << "three of its own and VIF_Product_Type";
    EXPECT_EQ(plug::UniqueField(split.vifs[i], plug::field::kVifProductType).GetNumericValue(), 0u);
  }
  EXPECT_EQ(split.ports[0].portLabel, "A");
  EXPECT_TRUE(split.ports[0].hasUpstreamData);
  EXPECT_FALSE(split.ports[0].hasDownstreamData);
  EXPECT_EQ(split.ports[1].portLabel, "B");
  EXPECT_EQ(split.ports[1].hubPortNumber, 1);
  EXPECT_FALSE(split.ports[1].hasUpstreamData);
  EXPECT_TRUE(split.ports[1].hasDownstreamData);
}

// The noun is singular for exactly one component and plural for none, as it is for two in the test
// above.
TEST(VifSplitTest, OneComponentAndNoneAreCountedInTheirOwnWords) {
  RecordingLog one;
  plug::SplitVifIntoPorts(one, LoadVif("pd-device-ufp.xml"));
  EXPECT_EQ(one.lines.front().text, "VIF contains 1 component.");
  RecordingLog none;
  const VifPorts split = plug::SplitVifIntoPorts(none, CVendorInfoFile());
  // Comparing the whole log shows that an empty file yields the count line and nothing after it.
  EXPECT_EQ(none.Texts(), std::vector<std::string>{"VIF contains 0 components."});
  EXPECT_TRUE(split.ports.empty());
}

// One component's fields and the exact log entry its port must produce.
struct PortCase {
  // Used both as the VIF's file name and as the test's name suffix, so it must be unique and hold
  // only characters GoogleTest accepts in a name.
  const char* name;
  std::vector<VifField> fields;
  const char* line;
  // Status of the port's own line, not of the count line before it.
  TEST_STATUS status;
};

class PortLineTest : public testing::TestWithParam<PortCase> {};

TEST_P(PortLineTest, OneLineForEachPort) {
  const PortCase& c = GetParam();
  CVendorInfoFile vif;
  // The component is the file's only content, with no file-wide fields. The path is a temporary
  // that lives until the end of this statement, long enough for Append to read it.
  vif.Append(WriteVif(std::string(c.name) + ".xml", {}, {c.fields}).c_str());
  RecordingLog log;
  plug::SplitVifIntoPorts(log, vif);
  // One count line and one port line. The assertion also guards the index 1 used below.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[1].text, c.line);
  EXPECT_EQ(log.lines[1].status, c.status);
}

// The cases walk through the codes. Connector_Type 0, 1, 2 and 3 read as Type-A, Type-B, Type-C
// and Type-A/B, and 9 as undefined. Speeds 0 to 4 run from High Speed to SuperSpeedPlus Gen2x2.
// The label "%s%n" must come back unchanged, so a label has to reach the log as plain text and
// never as a format string.
INSTANTIATE_TEST_SUITE_P(
    Ports, PortLineTest,
    testing::Values(
        // Two blanks between the prefix's colon and "data".
        PortCase{"LabelledUfp",
                 {{"Port_Label", "P1"}, {"Connector_Type", "2"}, {"Device_Speed", "1"}},
                 "Port P1: (Upstream data: YES; Downstream data: NO)\n  Connector Type: Type-C\n  Upstream Port:  data: "
                 "speed = SuperSpeed",
                 TEST_STATUS_INFO},
        // A speed outside 0 to 4 still makes the port a UFP, of no known speed.
        PortCase{"DeviceSpeed7",
                 {{"Port_Label", "P2"}, {"Connector_Type", "2"}, {"Device_Speed", "7"}},
                 "Port P2: (Upstream data: YES; Downstream data: NO)\n  Connector Type: Type-CUpstream Port: NO",
                 TEST_STATUS_INFO},
        PortCase{"HubPort3NoHostSpeed",
                 {{"Port_Label", "P3"}, {"Connector_Type", "0"}, {"Hub_Port_Number", "3"}},
                 "Port P3: (Upstream data: NO; Downstream data: YES (3))\n  Connector Type: Type-ADownstream Port: NO",
                 TEST_STATUS_INFO},
        PortCase{"HubPortWithGen2x2",
                 {{"Port_Label", "P4"}, {"Connector_Type", "3"}, {"Hub_Port_Number", "4"}, {"Host_Speed", "4"}},
                 "Port P4: (Upstream data: NO; Downstream data: YES (4))\n  Connector Type: Type-A/B\n  Downstream "
                 "Port:  data: speed = SuperSpeedPlus Gen2x2",
                 TEST_STATUS_INFO},
        PortCase{"HighSpeedTypeB",
                 {{"Port_Label", "P5"}, {"Connector_Type", "1"}, {"Device_Speed", "0"}},
                 "Port P5: (Upstream data: YES; Downstream data: NO)\n  Connector Type: Type-B\n  Upstream Port:  data: "
                 "speed = High Speed",
                 TEST_STATUS_INFO},
        // A value of all ones stands for no value: no hub port, so no
        // downstream data.
        PortCase{"HubPortAllOnes",
                 {{"Port_Label", "P6"}, {"Connector_Type", "2"}, {"Hub_Port_Number", "0xFFFFFFFF"}},
                 "Port P6: (Upstream data: NO; Downstream data: NO)\n  Connector Type: Type-C",
                 TEST_STATUS_INFO},
        // No label or no connector type: the line is written at abort.
        PortCase{"NoLabel",
                 {{"Connector_Type", "9"}, {"Device_Speed", "2"}},
                 "Port: (Upstream data: YES; Downstream data: NO)\n  Connector Type: <undefined>\n  Upstream Port:  "
                 "data: speed = SuperSpeedPlus Gen2x1",
                 TEST_STATUS_ABORT},
        PortCase{"NoConnector",
                 {{"Port_Label", "%s%n"}, {"Device_Speed", "3"}},
                 "Port %s%n: (Upstream data: YES; Downstream data: NO)\n  Connector Type: <undefined>\n  Upstream Port:  "
                 "data: speed = SuperSpeedPlus Gen1x2",
                 TEST_STATUS_ABORT}),
    [](const testing::TestParamInfo<PortCase>& info) { return info.param.name; });

// ---- the UFP count ----

struct UfpCountCase {
  const char* name;
  // At most 3, because the test builds four ports and keeps the last one for a downstream port.
  uint32_t ufps;
  bool embedded;
  // True only when the count is what the kind of device calls for: 0 when embedded, 1 otherwise.
  bool ok;
  // Empty when the count is right. A wrong count adds the line for that kind of device, and a
  // count above one adds a second line, so two UFPs on a plain device give two complaints and none
  // gives one.
  std::vector<std::string> complaints;  // at the given status
};

class UfpCountTest : public testing::TestWithParam<UfpCountCase> {};

TEST_P(UfpCountTest, OneUfpForADeviceNoneForAnEmbeddedOne) {
  const UfpCountCase& c = GetParam();
  std::vector<PortInfo> ports(4);
  for (uint32_t i = 0; i < c.ufps; ++i) ports[i].hasUpstreamData = true;
  // A port with downstream data alone must stay out of the count. If it were counted,
  // DeviceWithNone would report 1 and pass as a correct device.
  ports[3].hasDownstreamData = true;
  RecordingLog log;
  // An arbitrary colour, there to be recognised again in the logged lines.
  const CFormatInfo style(KXColor{1, 2, 3, 255});
  const UfpCount count = plug::CheckUfpCount(log, ports, c.embedded, TEST_STATUS_WARNING, &style);
  EXPECT_EQ(count.count, c.ufps);
  EXPECT_EQ(count.ok, c.ok);
  ASSERT_FALSE(log.lines.empty());
  // Only a count of 1 takes the singular, so 0 gives "0 Upstream Facing Ports."
  const std::string head = "VIF has " + std::to_string(c.ufps) + " Upstream Facing Port" + (c.ufps == 1 ? "." : "s.");
  EXPECT_EQ(log.lines[0].text, head);
  // The head line has a status of its own, INFO or ERROR, whatever status the caller passes. That
  // is why filtering by WARNING below returns the complaints alone.
  EXPECT_EQ(log.lines[0].status, c.ok ? TEST_STATUS_INFO : TEST_STATUS_ERROR);
  EXPECT_TRUE(log.lines[0].styled);
  EXPECT_EQ(log.At(TEST_STATUS_WARNING), c.complaints);
  for (size_t i = 1; i < log.lines.size(); ++i) EXPECT_EQ(log.lines[i].format.crTextColor, style.m_Format.crTextColor);
  // The caller's colour is checked on the head line only when the count is wrong. For a right
  // count, the test asks only that the line be styled.
  if (!c.ok) { EXPECT_EQ(log.lines[0].format.crTextColor, style.m_Format.crTextColor); }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, UfpCountTest,
    testing::Values(
        UfpCountCase{"DeviceWithOne", 1, false, true, {}},
        UfpCountCase{"DeviceWithNone", 0, false, false, {"A non-embedded USB Device should have 1 Upstream Facing USB data Port."}},
        UfpCountCase{"DeviceWithTwo",
                     2,
                     false,
                     false,
                     {"A non-embedded USB Device should have 1 Upstream Facing USB data Port.",
                      "Connector Type tests will be run only the first UFP in the VIF only."}},
        UfpCountCase{"EmbeddedWithNone", 0, true, true, {}},
        UfpCountCase{"EmbeddedWithOne", 1, true, false, {"An embedded USB Device should have 0 Upstream Facing USB data Ports."}},
        UfpCountCase{"EmbeddedWithThree",
                     3,
                     true,
                     false,
                     {"An embedded USB Device should have 0 Upstream Facing USB data Ports.",
                      "Connector Type tests will be run only the first UFP in the VIF only."}}),
    [](const testing::TestParamInfo<UfpCountCase>& info) { return info.param.name; });

// A plain TEST may share this name because the parameterised cases are registered as
// Counts/UfpCountTest, a separate suite.
TEST(UfpCountTest, WithoutAFormatTheComplaintsTakeTheirStatussDefault) {
  RecordingLog log;
  plug::CheckUfpCount(log, {}, false, TEST_STATUS_FAIL, nullptr);
  // No ports on a non-embedded device: the head line, then a single complaint.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[1].status, TEST_STATUS_FAIL);
  EXPECT_EQ(log.lines[1].format.crTextColor, KXLogger::GetDefaultFormat(TEST_STATUS_FAIL).m_Format.crTextColor);
}

// ---- the power type ----

struct PowerTypeCase {
  const char* name;
  const char* productType;
  const char* connector;
  const char* pd;
  // Holds nullopt when the file declares no power type for a port.
  std::optional<TS_POWER_TYPE> type;
};

class PowerTypeTest : public testing::TestWithParam<PowerTypeCase> {};

// PD support is decisive whatever the connector, so PdOnTypeB is still Power Delivery. Without PD,
// connector 2 gives Type-C current and connector 0 standard USB. EndProduct has both PD and Type-C
// yet gives no type, because its VIF_Product_Type is 1 and not 0.
TEST_P(PowerTypeTest, PdOverTypeCOverStandardForAPortProduct) {
  const PowerTypeCase& c = GetParam();
  CVendorInfoFile vif;
  vif.Append(WriteVif(std::string(c.name) + ".xml", {{"VIF_Product_Type", c.productType}},
                      {{{"Connector_Type", c.connector}, {"USB_PD_Support", c.pd}}})
                 .c_str());
  EXPECT_EQ(plug::GetSupportedPowerType(vif, false), c.type);
  // The flag overrides the file: even cases that yield a type above must give none here.
  EXPECT_EQ(plug::GetSupportedPowerType(vif, true), std::nullopt) << "skipped";
}

INSTANTIATE_TEST_SUITE_P(
    Types, PowerTypeTest,
    testing::Values(PowerTypeCase{"PdOnTypeC", "0", "2", "true", TS_POWER_DELIVERY},
                    PowerTypeCase{"PdOnTypeB", "0", "1", "1", TS_POWER_DELIVERY},
                    PowerTypeCase{"TypeCWithoutPd", "0", "2", "false", TS_POWER_TYPE_C_CURRENT},
                    PowerTypeCase{"TypeAWithoutPd", "0", "0", "0", TS_POWER_STANDARD_USB},
                    PowerTypeCase{"EndProduct", "1", "2", "true", std::nullopt}),
    [](const testing::TestParamInfo<PowerTypeCase>& info) { return info.param.name; });

// A missing field is an error, kept distinct from the nullopt of an end product. The first file
// lacks only USB_PD_Support; the second has no fields at all.
TEST(PowerTypeTest, MissingFieldsThrowFromTheModel) {
  CVendorInfoFile vif;
  vif.Append(WriteVif("no-pd-field.xml", {{"VIF_Product_Type", "0"}}, {{{"Connector_Type", "2"}}}).c_str());
  EXPECT_THROW(plug::GetSupportedPowerType(vif, false), KXRunTimeException);
  EXPECT_THROW(plug::GetSupportedPowerType(CVendorInfoFile(), false), KXRunTimeException);
}

struct PowerLineCase {
  uint8_t type;
  // When set, the type is not judged: type 0 is accepted here, though it throws for a port that is
  // not embedded.
  bool embedded;
  // Chooses between "DUT supports" and "DUT is connected via" for the same type.
  bool supports;
  const char* line;
};

class PowerLineTest : public testing::TestWithParam<PowerLineCase> {};

TEST_P(PowerLineTest, NamesTheTypeInTheWordingAsked) {
  RecordingLog log;
  plug::LogPowerType(log, GetParam().type, GetParam().embedded, GetParam().supports);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{GetParam().line});
  EXPECT_EQ(log.lines[0].status, TEST_STATUS_INFO);
}

// With no name generator given, GoogleTest numbers these cases from 0 in the order listed.
INSTANTIATE_TEST_SUITE_P(
    Lines, PowerLineTest,
    testing::Values(PowerLineCase{1, false, true, "DUT supports Standard USB Power.\n"},
                    PowerLineCase{2, false, true, "DUT supports USB Type-C\u2122 (no PD).\n"},
                    PowerLineCase{3, false, false, "DUT is connected via USB Power Delivery.\n"},
                    PowerLineCase{1, false, false, "DUT is connected via Standard USB Power.\n"},
                    PowerLineCase{0, true, true, "Port is embedded and does not independently support any specific power type."}));

TEST(PowerLineTest, AnyOtherTypeIsAnInternalError) {
  // The values on either side of the valid range 1 to 3, and the largest a uint8_t can hold.
  for (uint8_t type : {0, 4, 255}) {
    RecordingLog log;
    try {
      plug::LogPowerType(log, type, false, true);
      // Reached only if nothing was thrown. The cast makes the type print as a number, since a
      // uint8_t would stream as a character.
      ADD_FAILURE() << "type " << int(type) << " was logged";
    } catch (const KXRunTimeException& e) {
      EXPECT_EQ(std::string(e.what()), "Unexpected power type: " + std::to_string(type) + ". (internal error)");
    }
    // The type must be rejected before anything is written, leaving no partial line in the log.
    EXPECT_TRUE(log.lines.empty());
  }
}

// The result is the field's raw code, not a version number: the rev20 file gives 1.
TEST(VifRevisionTest, TheFieldsValueOrMinusOne) {
  EXPECT_EQ(plug::GetPDSpecificationRevision(LoadVif("pd-device-ufp.xml")), 2);
  EXPECT_EQ(plug::GetPDSpecificationRevision(LoadVif("pd-device-rev20-ufp.xml")), 1);
  EXPECT_EQ(plug::GetPDSpecificationRevision(LoadVif("plain-device-ufp.xml")), -1);
}

// A prefix or a suffix around the name defeats the match, while a difference in letter case does
// not.
TEST(VifPatternTest, EachPatternMatchesItsWholeNameOnly) {
  EXPECT_TRUE(plug::FieldPatternMatches(plug::field::kConnectorType, "Connector_Type"));
  EXPECT_FALSE(plug::FieldPatternMatches(plug::field::kConnectorType, "ID_Header_Connector_Type"));
  EXPECT_FALSE(plug::FieldPatternMatches(plug::field::kConnectorType, "Connector_Type_SOP"));
  EXPECT_TRUE(plug::FieldPatternMatches(plug::field::kUsbPdSupport, "usb_pd_support"));
  EXPECT_FALSE(plug::FieldPatternMatches(plug::field::kPdSpecificationRevision, "PD_Spec_Revision_Major"));
  // Read as a regular expression this would match, so the false result shows that only the
  // module's known patterns are honoured.
  EXPECT_FALSE(plug::FieldPatternMatches("^Other$", "Other")) << "not one of the module's patterns";
}

}  // namespace
