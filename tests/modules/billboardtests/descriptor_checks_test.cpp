// The device, configuration, interface and BOS checks of the billboard test
// run in order over a device that answers from its descriptors: for each
// case the rows at fail and at warning in the order logged, the lines that
// explain them, the abort lines, and what the checks asked of the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <kxtest/param_names.h>

#include "bb_fixtures.h"

namespace flow_test {

using namespace bbtest;

struct Line {
  TEST_STATUS status;
  std::string text;
};

struct FlowCase {
  const char* name;
  std::function<void(FakeDevice&)> change;
  std::vector<uint32_t> failed;
  std::vector<Line> lines = {};
  std::vector<uint32_t> warned = {};
  uint8_t otherSpeed = 0;
  std::vector<std::string> absent = {};
};

const Bytes kTwoModes = Bos({kContainerId, CapabilityOf(2).Build(), AlternateMode(0), AlternateMode(1)});

void HighSpeed(FakeDevice& d) {
  d.speed = 2;
  d.qualifier = Qualifier();
  d.sets[{0, true}] = ConfigurationSet({Interface()}, 1, 7);
}

const FlowCase kCases[] = {
    {"StandaloneFullSpeed", [](FakeDevice&) {}, {},
     {{TEST_STATUS_INFO, "  USB Version number = 2.01 (0201h)"},
      {TEST_STATUS_INFO, "Device Under Test is a standalone billboard device."},
      {TEST_STATUS_INFO, "GetDescriptor(Device_Qualifier) failed: error code = 80004008h."},
      {TEST_STATUS_INFO, "Container ID descriptor found: 00112233445566778899AABBCCDDEEFF."}}},
    {"StandaloneHighSpeed", HighSpeed, {},
     {{TEST_STATUS_INFO, "Device Under Test has a Device Qualifier Descriptor."},
      {TEST_STATUS_INFO, "  Device Qualifier: bDeviceClass = 11h (17)"}}},
    {"StandaloneHighSpeedOtherSpeed", HighSpeed, {}, {{TEST_STATUS_INFO, "wTotalLength = 18."}}, {}, 1},
    {"HighSpeedRefusesQualifier", [](FakeDevice& d) { HighSpeed(d), d.qualifier.reset(); }, {},
     {{TEST_STATUS_ABORT,
       "Billboard_CheckDeviceDescriptor:  GetDescriptor(Device_Qualifier) failed: error code = 80004008h."},
      {TEST_STATUS_INFO, "Billboard Capability Descriptor found."}}},
    {"Version0200", [](FakeDevice& d) { d.device = DeviceDescriptor(0x0200); }, {BB_3_1_1_1},
     {{TEST_STATUS_ERROR, "  USB Version number = 2.00 (0200h)"}}, {}, 0, {"Checking BOS Descriptor..."}},
    {"Version0110", [](FakeDevice& d) { d.device = DeviceDescriptor(0x0110); }, {BB_2_1, BB_3_1_1_1}, {}, {}, 0,
     {"Checking BOS Descriptor..."}},
    {"StandaloneSuperSpeed", [](FakeDevice& d) { d.speed = 3; }, {BB_2_1_1},
     {{TEST_STATUS_ERROR, "Invalid device speed for a standalone billboard device (speed = SuperSpeed)."}}},
    {"StandaloneSuperSpeedPlus", [](FakeDevice& d) { d.speed = 4; }, {BB_2_1_1},
     {{TEST_STATUS_ERROR, "Invalid device speed for a standalone billboard device (speed = SuperSpeedPlus)."}}},
    {"CompositeSuperSpeed", [](FakeDevice& d) { d.speed = 3, d.device = DeviceDescriptor(0x0201, 0xEF, 2, 2, 1); },
     {}, {{TEST_STATUS_INFO, "Device Under Test is not a standalone billboard device."}}},
    {"Hub", [](FakeDevice& d) { d.device = DeviceDescriptor(0x0201, 0x09); }, {BB_2_1_2},
     {{TEST_STATUS_ERROR, "A hub cannot not be a Billboard device."},
      {TEST_STATUS_INFO, "Device Under Test is not a standalone billboard device."}}},
    // Only the version, hub, string and qualifier-version rules hold for a
    // container of another kind: its class fields, its configuration's
    // length and interface count, its interfaces are shown only.
    {"CompositeContainer",
     [](FakeDevice& d) {
       d.device = DeviceDescriptor(0x0201, 0xEF, 1, 2, 1);
       d.sets[{0, false}] = ConfigurationSet({Interface(0, 0, 0, 0xFF), Interface(1)}, 2);
     },
     {}, {{TEST_STATUS_INFO, "wTotalLength = 27."}, {TEST_STATUS_INFO, "Number of interfaces = 2"}}, {}, 0,
     {"  bInterfaceNumber"}},
    {"CompositeQualifierVersion",
     [](FakeDevice& d) { HighSpeed(d), d.device = DeviceDescriptor(0x0201, 0x00), d.qualifier = Qualifier(0x0200, 0, 3); },
     {BB_3_1_2_1}, {{TEST_STATUS_ERROR, "  Device Qualifier: USB Version number = 0200h"}}},
    {"StandaloneQualifierFields",
     [](FakeDevice& d) { HighSpeed(d), d.qualifier = Qualifier(0x0200, 0x00, 2); },
     {BB_3_1_2_1, BB_3_1_2_2, BB_3_1_2_5},
     {{TEST_STATUS_ERROR, "  Device Qualifier: bDeviceClass = 00h (0)"},
      {TEST_STATUS_INFO, "  Device Qualifier: Number of Configurations = 2"}}},
    {"QualifierWithoutConfigurations", [](FakeDevice& d) { HighSpeed(d), d.qualifier = Qualifier(0x0201, 0x11, 0); },
     {BB_3_1_2_5}, {{TEST_STATUS_ERROR, "  Device Qualifier: Number of Configurations = 0"}}},
    {"SubClassAndProtocol", [](FakeDevice& d) { d.device = DeviceDescriptor(0x0201, 0x11, 1, 1, 2); },
     {BB_3_1_1_3, BB_3_1_1_4},
     {{TEST_STATUS_ERROR, "  bDeviceSubClass = 01h (1)"}, {TEST_STATUS_ERROR, "  bDeviceProtocol = 02h (2)"}}},
    {"TwoConfigurations", [](FakeDevice& d) { d.device = DeviceDescriptor(0x0201, 0x11, 2); }, {BB_3_1_1_8},
     {{TEST_STATUS_INFO, "  Number of Configurations = 2"}}},
    {"NoConfigurations", [](FakeDevice& d) { d.device = DeviceDescriptor(0x0201, 0x11, 0); }, {BB_3_1_1_8},
     {{TEST_STATUS_ERROR, "  Number of Configurations = 0"}}},
    // Two interfaces in 27 bytes: both header fields, then the six rules of
    // each interface found.
    {"TwoInterfaces",
     [](FakeDevice& d) {
       d.sets[{0, false}] = ConfigurationSet({Interface(), Bytes{9, 4, 1, 1, 2, 3, 4, 5, 5}}, 2);
     },
     {BB_3_1_3_1, BB_3_1_3_2, BB_3_1_5_1, BB_3_1_5_2, BB_3_1_5_3, BB_3_1_5_4, BB_3_1_5_5, BB_3_1_5_6},
     {{TEST_STATUS_ERROR, "wTotalLength = 27."},
      {TEST_STATUS_ERROR, "Number of interfaces = 2"},
      {TEST_STATUS_ERROR, "  bInterfaceClass = 03h (3)"}}},
    {"OtherSpeedConfiguration",
     [](FakeDevice& d) { HighSpeed(d), d.sets[{0, true}] = ConfigurationSet({Interface(), Interface(1)}, 2, 7); },
     {BB_3_1_4_1, BB_3_1_4_2, BB_3_1_5_1}, {}, {}, 1},
    {"ConfigurationHeaderRefused", [](FakeDevice& d) { d.sets.clear(); }, {},
     {{TEST_STATUS_ABORT, "Billboard_CheckConfigDescriptors aborted:  GetDescriptor(Configuration) failed: error code = "
                          "80004008h."}}},
    // A read that delivers less than the record is a failed read: the fields
    // it did not deliver (here bNumInterfaces, bNumConfigurations) are not
    // judged as the zeros the record was cleared to.
    {"ConfigurationHeaderCutShort", [](FakeDevice& d) { d.sets[{0, false}].resize(4); }, {},
     {{TEST_STATUS_ABORT, "Billboard_CheckConfigDescriptors aborted:  GetDescriptor(Configuration) failed: error code = "
                          "8000400Bh."}},
     {}, 0, {"Number of interfaces"}},
    {"ConfigurationHeaderEmpty", [](FakeDevice& d) { d.sets[{0, false}].clear(); }, {},
     {{TEST_STATUS_ABORT, "Billboard_CheckConfigDescriptors aborted:  GetDescriptor(Configuration) failed: error code = "
                          "8000400Bh."}},
     {}, 0, {"wTotalLength"}},
    {"QualifierCutShort", [](FakeDevice& d) { HighSpeed(d), d.qualifier->resize(8); }, {},
     {{TEST_STATUS_ABORT,
       "Billboard_CheckDeviceDescriptor:  GetDescriptor(Device_Qualifier) failed: error code = 8000400Bh."}},
     {}, 0, {"Device Qualifier: Number of Configurations"}},
    {"OtherSpeedHeaderRefused", [](FakeDevice&) {}, {},
     {{TEST_STATUS_ABORT, "Billboard_CheckConfigDescriptors aborted:  GetDescriptor(Other Speed Configuration) failed: "
                          "error code = 80004008h."}}, {}, 1},
    {"NoInterface", [](FakeDevice& d) { d.sets[{0, false}] = ConfigurationSet({}, 1); }, {BB_3_1_3_1},
     {{TEST_STATUS_ABORT,
       "Billboard_CheckConfigDescriptors aborted:  No Interface Descriptor found for configuration with index 0."}}},
    // A descriptor of bLength 0 before the interface: the walk stops with its
    // abort line and reads nothing further.
    {"ZeroLengthDescriptor", [](FakeDevice& d) { d.sets[{0, false}] = ConfigurationSet({Bytes{0, 0x24}, Interface()}, 1); },
     {BB_3_1_3_1},
     {{TEST_STATUS_ABORT, "Billboard_CheckConfigDescriptors aborted:  Descriptor of bLength 0 at offset 9 of the "
                          "configuration set: the interface walk stops there."}},
     {}, 0, {"  bInterfaceNumber"}},
    // A descriptor past the set's end ends the walk after what it found.
    {"InterfaceRunsPastTheSet",
     [](FakeDevice& d) { d.sets[{0, false}] = ConfigurationSet({Interface(), Bytes{9, 4, 1, 0, 0, 0x11, 0, 0}}, 1, 2, 26); },
     {BB_3_1_3_1}, {{TEST_STATUS_INFO, "  bInterfaceNumber = 0"}}, {}, 0, {"  bInterfaceNumber = 1"}},
    {"OtherSpeedFlagTwo", HighSpeed, {},
     {{TEST_STATUS_INFO, "Checking Config Descriptor..."},
      {TEST_STATUS_ABORT, "Billboard_CheckConfigDescriptors aborted:  Invalid other-speed flag 2: no configuration "
                          "set to walk."}},
     {}, 2},
    {"StringsMissing", [](FakeDevice& d) { d.strings = {1, 3, 4, 6, 7}; }, {}, {}, {BB_3_1_1_6, BB_3_1_5_7}},
    {"StringIndexesZero",
     [](FakeDevice& d) {
       d.device[14] = d.device[15] = d.device[16] = 0;
       d.sets[{0, false}][6] = 0;
     },
     {}, {}, {BB_3_1_1_5, BB_3_1_1_6, BB_3_1_1_7, BB_3_1_3_3}},
    {"BosRefused", [](FakeDevice& d) { d.bosFails = kStall; }, {},
     {{TEST_STATUS_ABORT, "Billboard_CheckBOSDescriptor aborted:  Unable to retrieve BOS descriptors. (status = "
                          "80004008h)"}}},
    {"BosEmpty", [](FakeDevice& d) { d.bosFails = 0; }, {},
     {{TEST_STATUS_ABORT, "Billboard_CheckBOSDescriptor aborted:  Empty BOS descriptor."}}},
    // The header alone is a BOS set: its capabilities are missing.
    {"BosHeaderOnly", [](FakeDevice& d) { d.bos = Bos({}); }, {BB_3_1_6_1_1, BB_3_1_6_2_1}},
    // A set read that fails ends the interface check, whatever bytes it handed over.
    {"SetReadFailsWithItsBytes", [](FakeDevice& d) { d.setFails = static_cast<RETURN_CODE>(0x8000400Bu); }, {},
     {{TEST_STATUS_ABORT, "Billboard_CheckConfigDescriptors aborted:  Couldn't get full Configuration Descriptor."}}},
    // A mode descriptor of 7 bytes holds no whole dwAlternateModeVdo: it reads 0.
    {"AlternateModeWithoutAWholeVdo",
     [](FakeDevice& d) { d.bos = Bos({kContainerId, Capability{}.Build(), AlternateMode(0, 7)}); }, {BB_3_1_6_3_2},
     {{TEST_STATUS_INFO, "dwAlternateModeVdo = 0x00000000"}}},
    {"NoContainerId", [](FakeDevice& d) { d.bos = Bos({Capability{}.Build(), AlternateMode(0)}); }, {BB_3_1_6_1_1},
     {{TEST_STATUS_INFO, "Billboard Capability Descriptor found."}}},
    {"TwoContainerIds", [](FakeDevice& d) { d.bos = Bos({kContainerId, kContainerId, Capability{}.Build(), AlternateMode(0)}); },
     {}, {{TEST_STATUS_WARNING, "Device has 2 Container ID Capability Descriptors. It should only have one."}}},
    {"NoBillboardCapability", [](FakeDevice& d) { d.bos = Bos({kContainerId, AlternateMode(0)}); }, {BB_3_1_6_2_1}, {},
     {}, 0, {"Checking Billboard Alternate Mode Capability descriptor."}},
    {"TwoBillboardCapabilities",
     [](FakeDevice& d) { d.bos = Bos({kContainerId, Capability{}.Build(), CapabilityOf(1, 0x0121, 7).Build(), AlternateMode(0)}); },
     {BB_3_1_6_2_7},
     {{TEST_STATUS_WARNING, "Device has 2 Billboard Capability Descriptors. It should only have one."}}},
    // Releases before 1.21 are not counted against their alternate modes.
    {"FirstCapabilityVersion11",
     [](FakeDevice& d) { d.bos = Bos({kContainerId, CapabilityOf(2, 0x0110).Build()}); },
     {BB_3_1_6_2_10}, {}, {}, 0, {"Found "}},
    {"FirstCapabilityTooShortForItsVersion",
     [](FakeDevice& d) { d.bos = Bos({kContainerId, CapabilityOf(1, 0x0121, 0, 40).Build()}); }, {BB_3_1_6_2_2, BB_3_1_6_2_10},
     {}, {}, 0, {"Checking Billboard Alternate Mode Capability descriptor."}},
    {"SecondCapabilityDoesNotCount",
     [](FakeDevice& d) {
       d.bos = Bos({kContainerId, CapabilityOf(1).Build(), CapabilityOf(2).Build(), AlternateMode(0)});
     },
     {}, {{TEST_STATUS_INFO, "Alternate Mode Descriptor bIndex = 0\n"}}},
    {"TwoOfIndexZero", [](FakeDevice& d) {
       d.bos = Bos({kContainerId, CapabilityOf(2).Build(), AlternateMode(0), AlternateMode(0)});
     },
     {BB_3_1_6_3_1, BB_3_1_6_3_1},
     {{TEST_STATUS_ERROR, "Found 2 Billboard Alternate Mode Descriptors for index 0.  There must be exactly 1.\n"},
      {TEST_STATUS_ERROR, "Found 0 Billboard Alternate Mode Descriptors for index 1.  There must be exactly 1.\n"}}},
    {"IndexesZeroOneFive", [](FakeDevice& d) {
       d.bos = Bos({kContainerId, CapabilityOf(2).Build(), AlternateMode(0), AlternateMode(1), AlternateMode(5)});
     },
     {BB_3_1_6_3_1, BB_3_1_6_3_4}, {{TEST_STATUS_ERROR, "Alternate Mode Descriptor bIndex = 5\n"}}, {}, 0, {"Found "}},
    // A descriptor of another type whose third byte reads like a capability
    // type is no device capability.
    {"OtherDescriptorsAreNoCapabilities",
     [](FakeDevice& d) {
       Bytes notCapability = kContainerId;
       notCapability[1] = 0x30;
       d.bos = Bos({notCapability, Bytes{8, 0x11, 0x0F, 0, 0, 0, 0, 0}, Capability{}.Build(), AlternateMode(0)});
     },
     {BB_3_1_6_1_1}, {}, {}, 0, {"Container ID descriptor found"}},
    // Counted in full: 257 of one index are not taken for one.
    {"ManyOfOneIndex",
     [](FakeDevice& d) {
       d.bos = Bos({kContainerId, Capability{}.Build()});
       for (int i = 0; i < 257; ++i) {
         const Bytes one = AlternateMode(0);
         d.bos.insert(d.bos.end(), one.begin(), one.end());
       }
       d.bos[2] = static_cast<uint8_t>(d.bos.size() & 0xFF);
       d.bos[3] = static_cast<uint8_t>(d.bos.size() >> 8);
     },
     {BB_3_1_6_3_1, BB_3_1_6_3_1},
     {{TEST_STATUS_ERROR, "Found 257 Billboard Alternate Mode Descriptors for index 0.  There must be exactly 1.\n"}}},
    {"NoAlternateModeDescriptor", [](FakeDevice& d) { d.bos = Bos({kContainerId, Capability{}.Build()}); },
     {BB_3_1_6_3_1, BB_3_1_6_3_1},
     {{TEST_STATUS_ERROR, "Found 0 Billboard Alternate Mode Descriptors for index 0.  There must be exactly 1.\n"}}},
    {"CapabilitiesBeyondTheTotalLength",
     [](FakeDevice& d) {
       d.bos = Bos({kContainerId, Capability{}.Build(), AlternateMode(0)});
       d.bos[2] = 25;
     },
     {BB_3_1_6_2_1}},
    {"ZeroLengthCapability", [](FakeDevice& d) { d.bos = Bos({kContainerId, Bytes{0, 0x10, 0x0D}}); }, {},
     {{TEST_STATUS_ABORT, "Billboard_CheckBOSDescriptor aborted:  Invalid descriptor:  bLength must be greater than 0."}},
     {}, 0, {"Container ID descriptor found"}},
    // The walk's last descriptor is held up to the set's end: the capability
    // cut there is checked on what the set holds of it.
    {"CapabilityRunsPastTheSet",
     [](FakeDevice& d) {
       d.bos = Bos({kContainerId, Capability{}.Build()});
       d.bos.resize(d.bos.size() - 4);
       d.bos[2] = static_cast<uint8_t>(d.bos.size());
     },
     {BB_3_1_6_3_1, BB_3_1_6_3_1},
     {{TEST_STATUS_INFO, "Billboard Capability Descriptor found."},
      {TEST_STATUS_ERROR, "Found 0 Billboard Alternate Mode Descriptors for index 0.  There must be exactly 1.\n"}}},
    // A descriptor of bLength 1 holds no type: the walk steps one byte on.
    {"LengthOneDescriptorIsSteppedOver",
     [](FakeDevice& d) { d.bos = Bos({kContainerId, Bytes{0x01}, Capability{}.Build(), AlternateMode(0)}); }, {},
     {{TEST_STATUS_INFO, "Billboard Capability Descriptor found."}}},
};

class BillboardFlowTest : public testing::TestWithParam<FlowCase> {};

TEST_P(BillboardFlowTest, LogsItsRowsAndLines) {
  const FlowCase& c = GetParam();
  FakeDevice device;
  c.change(device);
  RecordingLog log;
  bb::RunBillboardDescriptorChecks(log, device.Services(), 0, 0, c.otherSpeed);
  std::string all;
  for (const std::string& e : log.events) all += e + "\n";
  EXPECT_EQ(log.Failed(), c.failed) << all;
  EXPECT_EQ(log.Warned(), c.warned) << all;
  for (const Line& line : c.lines) EXPECT_TRUE(log.Has(line.status, line.text)) << line.text << "\n" << all;
  for (const std::string& part : c.absent) EXPECT_EQ(log.Count(part), 0u) << part;
  // Every rule that failed shows its field at error or explains it; only the
  // listed abort lines are aborts.
  size_t aborts = 0;
  for (const Line& line : c.lines) aborts += line.status == TEST_STATUS_ABORT;
  EXPECT_EQ(log.CountAt(TEST_STATUS_ABORT), aborts) << all;
  if (c.failed.empty()) {
    EXPECT_EQ(log.CountAt(TEST_STATUS_ERROR), 0u) << all;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BillboardFlowTest, testing::ValuesIn(kCases), kxtest::CaseName());

// The device descriptor read is the one failure that ends the test: it
// escapes the checks, and neither configuration nor BOS is asked for. A
// descriptor cut short is such a failure: its missing fields are not judged.
struct UnreadableDeviceCase {
  const char* name;
  std::function<void(FakeDevice&)> change;
  const char* message;
};

class BillboardUnreadableDeviceTest : public testing::TestWithParam<UnreadableDeviceCase> {};

TEST_P(BillboardUnreadableDeviceTest, EndsTheChecks) {
  FakeDevice device;
  GetParam().change(device);
  RecordingLog log;
  try {
    bb::RunBillboardDescriptorChecks(log, device.Services(), 0, 0, 0);
    FAIL() << "no exception";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
  EXPECT_EQ(device.asked, std::vector<std::string>{"device"});
  EXPECT_TRUE(log.rows.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BillboardUnreadableDeviceTest,
    testing::Values(UnreadableDeviceCase{"Refused", [](FakeDevice& d) { d.deviceFails = kStall; },
                                         "GetDescriptor(Device) failed: error code = 80004008h."},
                    UnreadableDeviceCase{"CutShort", [](FakeDevice& d) { d.device.resize(8); },
                                         "GetDescriptor(Device) failed: error code = 8000400Bh."}),
    kxtest::CaseName());

// The device qualifier belongs to full and high speed only: at any other
// speed (a SuperSpeed link answers it with a request error, and a speed not
// known is none of the two) it is not asked for, so a qualifier that breaks
// its version rule logs that row at full and high speed alone.
struct QualifierSpeedCase {
  const char* name;
  uint8_t speed;
  bool read;
};

class BillboardQualifierSpeedTest : public testing::TestWithParam<QualifierSpeedCase> {};

TEST_P(BillboardQualifierSpeedTest, ReadsTheQualifierAtFullAndHighSpeedOnly) {
  FakeDevice device;
  device.device = DeviceDescriptor(0x0201, 0xEF, 1, 2, 1);
  device.qualifier = Qualifier(0x0200, 0xEF);
  device.speed = GetParam().speed;
  RecordingLog log;
  bb::RunBillboardDescriptorChecks(log, device.Services(), 0, 0, 0);
  const bool asked = std::count(device.asked.begin(), device.asked.end(), "qualifier") == 1;
  EXPECT_EQ(asked, GetParam().read);
  EXPECT_EQ(log.Failed(), GetParam().read ? std::vector<uint32_t>{BB_3_1_2_1} : std::vector<uint32_t>{});
}

INSTANTIATE_TEST_SUITE_P(Speeds, BillboardQualifierSpeedTest,
                         testing::Values(QualifierSpeedCase{"LowSpeed", 0, false},
                                         QualifierSpeedCase{"FullSpeed", 1, true},
                                         QualifierSpeedCase{"HighSpeed", 2, true},
                                         QualifierSpeedCase{"SuperSpeed", 3, false},
                                         QualifierSpeedCase{"SuperSpeedPlus", 4, false},
                                         QualifierSpeedCase{"Unknown", bb::kSpeedUnknown, false}),
                         kxtest::CaseName());

TEST(BillboardFlowOrderTest, ChecksRunInOrderWithTheDisplayRefreshedBetween) {
  FakeDevice device;
  HighSpeed(device);
  device.bos = kTwoModes;
  RecordingLog log;
  bb::RunBillboardDescriptorChecks(log, device.Services(), 0, 0, 1);
  const std::vector<std::string> asked = {"device", "string 1", "string 2", "string 3", "qualifier",
                                          "other-speed header 0", "string 4", "other-speed set 0", "string 5", "bos",
                                          "string 6", "string 7", "string 8"};
  EXPECT_EQ(device.asked, asked);
  // One after the device check, one after the configuration check, one
  // after the BOS set is read and one after the BOS check.
  EXPECT_EQ(device.refreshes, 4);
  std::vector<std::string> headings;
  for (const LoggedLine& line : log.lines)
    if (line.style == bb::Style::Heading) headings.push_back(line.text);
  const std::vector<std::string> expected = {"Checking Device Descriptor...", "Checking Other Speed Config Descriptor...",
                                             "\nChecking Interface Descriptors...", "Checking BOS Descriptor...",
                                             "Checking Billboard Capability descriptor.",
                                             "Checking Billboard Alternate Mode Capability descriptor.",
                                             "Checking Billboard Alternate Mode Capability descriptor."};
  EXPECT_EQ(headings, expected);
  EXPECT_TRUE(log.rows.empty());
}

// An operator abort raised while the display catches up ends the BOS check
// through its guard.
TEST(BillboardFlowOrderTest, AnAbortAtTheDisplayEndsTheBosCheck) {
  FakeDevice device;
  RecordingLog log;
  bb::BillboardServices services = device.Services();
  services.refresh = [] { throw KXRunTimeException("Test aborted by the operator."); };
  bb::Billboard_CheckBOSDescriptor(log, services);
  EXPECT_TRUE(log.Has(TEST_STATUS_ABORT, "Billboard_CheckBOSDescriptor aborted:  Test aborted by the operator."));
  EXPECT_EQ(log.Count("Container ID"), 0u);
}

TEST(BillboardSpeedNameTest, NamesEachSpeed) {
  EXPECT_STREQ(bb::SpeedName(0), "Low Speed");
  EXPECT_STREQ(bb::SpeedName(2), "High Speed");
  EXPECT_STREQ(bb::SpeedName(4), "SuperSpeedPlus");
  EXPECT_STREQ(bb::SpeedName(bb::kSpeedUnknown), "Unknown Speed");
}

}  // namespace flow_test
