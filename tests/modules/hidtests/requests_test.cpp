// The set-up TD 1.03 to TD 1.05 share, the protocol sequence of TD 1.03, the
// idle checks of TD 1.04 and the report descriptor test of TD 1.05, against
// a HID device that decides its own answers.
#include <gtest/gtest.h>

#include <cstring>

#include "hid_fixtures.h"

namespace hidtest {
namespace {

using hsdevtest::OrderedLog;

// ---- the set-up ----

TEST(HidInterfaceSetUpTest, EveryHidInterfaceOfAlternateSettingZeroGetsTheProcedure) {
  FakeConfigurations config;
  // Four interface descriptors, of which two qualify. Interface 0 comes again as alternate setting
  // 1 and interface 1 has class FFh, so both are passed over. Interface 2 has its HID descriptor
  // after its endpoint, and that order does not keep it from being found.
  config.sets = {ConfigurationSet(3, {HidInterface(0), HidDescriptor(0x3F), InterruptIn(), HidInterface(0, 1, 1, 1),
                                      HidDescriptor(0x3F), InterruptIn(), Interface(1, 0, 1, 0xFF), InterruptIn(0x82),
                                      HidInterface(2, 0, 0), InterruptIn(0x83), HidDescriptor(0x10)})};
  OrderedLog log;
  checkkit::TestStatusWord status;
  std::vector<std::pair<uint8_t, uint8_t>> seen;
  hid::RunOverHidInterfaces(log, status, 0, hid::SetUpForm::IdleAndReport, config.Services(),
                            [&](const checkkit::DescriptorView& interface) {
                              // Bytes 2 and 3 of an interface descriptor are bInterfaceNumber and
                              // bAlternateSetting. Recording both proves that the second
                              // descriptor of interface 0 was left out, which the interface number
                              // alone would not show as clearly.
                              seen.emplace_back(interface.U8(2), interface.U8(3));
                              // Interface 0 fails and interface 2 succeeds, in that order, so the
                              // later success must not clear the failure already held in the
                              // status word.
                              return interface.U8(2) == 0 ? hid::kFailed : RETURN_CODE{0};
                            });
  EXPECT_EQ(seen, (std::vector<std::pair<uint8_t, uint8_t>>{{0, 0}, {2, 0}})) << "the walk goes on after a failure";
  EXPECT_TRUE(status.Failed());
  // One SET_CONFIGURATION and one read of the set serve both interfaces. The request carries the
  // configuration value, here 1, while the set is read by its index, 0.
  EXPECT_EQ(config.requests, (std::vector<std::string>{"SET_CONFIGURATION 1", "set 0"}));
  // The walk adds no line of its own for a failed procedure; reporting the reason is left to the
  // procedure.
  EXPECT_TRUE(log.lines.empty());
}

// A descriptor of bLength 1 holds no type: the walk steps one byte on, so
// the HID interface after it still gets its procedure.
TEST(HidInterfaceSetUpTest, AnInterfaceAfterALengthOneDescriptorIsWalkedTo) {
  FakeConfigurations config;
  // The single byte 01h sits between the endpoint of interface 0 and the HID interface 1. A walk
  // that stopped at it, or took the next byte for its type, would miss interface 1.
  config.sets = {ConfigurationSet(2, {Interface(0, 0, 1, 0xFF), InterruptIn(), Bytes{0x01}, HidInterface(1),
                                      HidDescriptor(0x3F), InterruptIn(0x82)})};
  OrderedLog log;
  checkkit::TestStatusWord status;
  std::vector<uint8_t> seen;
  hid::RunOverHidInterfaces(log, status, 0, hid::SetUpForm::IdleAndReport, config.Services(),
                            [&](const checkkit::DescriptorView& interface) {
                              seen.push_back(interface.U8(2));
                              return RETURN_CODE{0};
                            });
  EXPECT_EQ(seen, std::vector<uint8_t>{1});
  EXPECT_FALSE(status.Failed());
}

TEST(HidInterfaceSetUpTest, AConfigurationWithoutHidSaysSo) {
  FakeConfigurations config;
  // Index 0 is an empty placeholder, so the set under test sits at index 1 and the message has to
  // name the index that was passed in.
  config.sets = {Bytes{}, ConfigurationSet(1, {Interface(0, 0, 1, 0xFF), InterruptIn()})};
  OrderedLog log;
  checkkit::TestStatusWord status;
  bool called = false;
  // The comma expression sets the flag and then yields the success code, so the lambda returns
  // RETURN_CODE 0 and not the value of the assignment.
  hid::RunOverHidInterfaces(log, status, 1, hid::SetUpForm::Protocol, config.Services(),
                            [&](const checkkit::DescriptorView&) { return called = true, RETURN_CODE{0}; });
  EXPECT_FALSE(called);
  // A configuration without HID is reported but is no failure.
  EXPECT_FALSE(status.Failed());
  EXPECT_TRUE(log.Has("Current Configuration (index=1) does not support HID."));
}

// One way for the set-up to fail before any interface is reached. The fault is applied to the fake
// before the run; row is the single USB 2 row expected, and an empty line means that the text is
// not checked.
struct SetUpCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing; one that
  // captured could not be stored here.
  void (*fault)(FakeConfigurations&);
  hid::SetUpForm form;
  uint32_t row;
  const char* line;
};

class HidInterfaceSetUpStepTest : public testing::TestWithParam<SetUpCase> {};

TEST_P(HidInterfaceSetUpStepTest, AFailedStepEndsTheTestWithItsRow) {
  const SetUpCase& c = GetParam();
  FakeConfigurations config;
  // Two empty sets fill indexes 0 and 1, so the run uses index 2. Index and configuration value
  // then differ (2 and 3), and a message that mixed them up would not match.
  config.sets = {Bytes{}, Bytes{}, ConfigurationSet(1, {HidInterface(0), HidDescriptor(0x3F), InterruptIn()})};
  c.fault(config);
  OrderedLog log;
  checkkit::TestStatusWord status;
  bool called = false;
  hid::RunOverHidInterfaces(log, status, 2, c.form, config.Services(),
                            [&](const checkkit::DescriptorView&) { return called = true, RETURN_CODE{0}; });
  EXPECT_FALSE(called);
  EXPECT_TRUE(status.Failed());
  // The whole list is compared, so the failing step must log its row once and no later step may
  // add another.
  EXPECT_EQ(log.usb2, std::vector<uint32_t>{c.row});
  if (c.line[0] != '\0') {
    EXPECT_TRUE(log.Has(c.line)) << c.line;
  }
}

// Getting the value logs row 0, setting the configuration row 6 and reading the set row 4. The two
// forms share the rows but not the text: the Protocol form writes numbers in decimal, as in "index
// 2", and the IdleAndReport form in hex, as in "index 0x2". That is why the first two steps appear
// once per form.
INSTANTIATE_TEST_SUITE_P(
    Steps, HidInterfaceSetUpStepTest,
    testing::Values(SetUpCase{"ValueProtocolForm", [](FakeConfigurations& c) { c.valueFails = kStall; },
                              hid::SetUpForm::Protocol, 0, "Could not get configuration value for configuration index 2\n"},
                    SetUpCase{"ValueOtherForm", [](FakeConfigurations& c) { c.valueFails = kStall; },
                              hid::SetUpForm::IdleAndReport, 0,
                              "Could not get configuration value for configuration index 0x2\n"},
                    SetUpCase{"SetConfigurationProtocolForm",
                              [](FakeConfigurations& c) { c.setConfigurationFails = kStall; }, hid::SetUpForm::Protocol, 6,
                              "SetConfiguration with configuration value : 3 failed\n"},
                    SetUpCase{"SetConfigurationOtherForm",
                              [](FakeConfigurations& c) { c.setConfigurationFails = kStall; },
                              hid::SetUpForm::IdleAndReport, 6, "SetConfiguration with configuration value : 0x3 failed\n"},
                    SetUpCase{"Set", [](FakeConfigurations& c) { c.failingSets = {2}; }, hid::SetUpForm::IdleAndReport,
                              4, ""}),
    [](const testing::TestParamInfo<SetUpCase>& info) { return info.param.name; });

// ---- TD 1.03 ----

TEST(HidProtocolTest, AGoodBootKeyboardPassesEveryStep) {
  FakeHidDevice device;
  OrderedLog log;
  const Bytes bytes = HidInterface(0, 1, 1);
  // Subclass 1 marks a boot interface, which is what lets the sequence run instead of being
  // skipped.
  EXPECT_EQ(hid::ProtocolTestOfInterface(log, device.Services(), checkkit::ViewOf(bytes)), 0);
  EXPECT_EQ(log.CountContaining("SetProtocol(Report) request passed"), 2u);
  EXPECT_EQ(log.CountContaining("SetProtocol(Boot) request passed"), 1u);
  EXPECT_EQ(log.CountContaining("GetProtocol request passed"), 3u);
  // Three rounds of set and read back: Report (1), Boot (0), Report (1). The last round puts the
  // device back into the report protocol, so the order matters to whatever runs afterwards. It
  // also explains the counts above: two Report passes, one Boot pass and three reads.
  EXPECT_EQ(device.requests, (std::vector<std::string>{"SET_PROTOCOL 0 1", "GET_PROTOCOL 0", "SET_PROTOCOL 0 0",
                                                        "GET_PROTOCOL 0", "SET_PROTOCOL 0 1", "GET_PROTOCOL 0"}));
  EXPECT_TRUE(log.usb2.empty());
}

TEST(HidProtocolTest, AnInterfaceWithoutTheBootSubClassIsSkipped) {
  FakeHidDevice device;
  OrderedLog log;
  const Bytes bytes = HidInterface(3, 0, 0);
  EXPECT_EQ(hid::ProtocolTestOfInterface(log, device.Services(), checkkit::ViewOf(bytes)), 0);
  // The two lines checked below are all that is written, and no request reaches the device: an
  // interface without the boot subclass is skipped and counts as a success.
  EXPECT_EQ(log.lines.size(), 2u);
  EXPECT_TRUE(log.Has("Starting GET/SET protocol tests for interface : 3\n"));
  EXPECT_TRUE(log.Has("GET/SET protocol request is optional. Skipping tests\n"));
  EXPECT_TRUE(device.requests.empty());
}

// A fault and what the sequence makes of it: the exact code returned and the USB 2 rows in the
// order they are logged.
struct ProtocolCase {
  const char* name;
  void (*fault)(FakeHidDevice&);
  RETURN_CODE result;
  std::vector<uint32_t> rows;
};

class HidProtocolSequenceTest : public testing::TestWithParam<ProtocolCase> {};

TEST_P(HidProtocolSequenceTest, EverySixStepsRunWhateverFails) {
  const ProtocolCase& c = GetParam();
  FakeHidDevice device;
  c.fault(device);
  OrderedLog log;
  EXPECT_EQ(hid::RunProtocolSequence(log, device.Services(), 0), c.result);
  EXPECT_EQ(log.usb2, c.rows);
  // Three sets and three reads are sent even when an earlier one fails, so a single run shows each
  // fault the device has.
  EXPECT_EQ(device.requests.size(), 6u);
}

// Row 454 is a failed set to Report, 456 a failed set to Boot, 455 a failed read and 472 a wrong
// answer after Boot. When SET_PROTOCOL stalls, the fake stays in the report protocol: round one
// logs 454 and reads back a match, round two logs 456 and then 472, round three logs 454 again.
// The stall code is returned although a mismatch was found too. A read that times out leaves
// nothing to compare, so 472 is absent there.
INSTANTIATE_TEST_SUITE_P(
    Faults, HidProtocolSequenceTest,
    testing::Values(
        // GET_PROTOCOL keeps answering the report protocol after SET_PROTOCOL(Boot).
        ProtocolCase{"BootIgnored", [](FakeHidDevice& d) { d.ignoresBootProtocol = true; }, hid::kFailed, {472}},
        ProtocolCase{"SetProtocolStalls", [](FakeHidDevice& d) { d.setProtocolFails = kStall; }, kStall,
                     {454, 456, 472, 454}},
        ProtocolCase{"GetProtocolTimesOut", [](FakeHidDevice& d) { d.getProtocolFails = kTimeOut; }, kTimeOut,
                     {455, 455, 455}},
        // A warning-bit success is a success (here one that did nothing).
        ProtocolCase{"SetProtocolWithWarning",
                     [](FakeHidDevice& d) { d.setProtocolFails = static_cast<RETURN_CODE>(0xC0000001u); },
                     hid::kFailed, {472}}),
    [](const testing::TestParamInfo<ProtocolCase>& info) { return info.param.name; });

TEST(HidProtocolSequenceTest, AReadOfNoByteIsAFailedRead) {
  FakeHidDevice device;
  hid::HidServices services = device.Services();
  // The code reports success but counts no byte, and the output argument is left untouched. The
  // sequence therefore has to supply a failure code of its own, since the service gave it none to
  // pass on.
  services.getProtocol = [](uint8_t, uint8_t&) { return RETURN_CODE{0}; };
  OrderedLog log;
  EXPECT_EQ(hid::RunProtocolSequence(log, services, 0), static_cast<RETURN_CODE>(0x8000400Bu));
  EXPECT_EQ(log.usb2, (std::vector<uint32_t>{455, 455, 455}));
}

// ---- TD 1.04 ----

// A report descriptor's interface: the set's HID descriptor announces it.
FakeHidDevice DeviceWithReport(const Bytes& report) {
  FakeHidDevice device;
  // The length announced in the HID descriptor is taken from the report itself, so the two agree
  // at first. Cases that need them to disagree change the device after this call; changing the
  // report later does not update the length.
  device.set = ConfigurationSet(1, {HidInterface(0), HidDescriptor(static_cast<uint16_t>(report.size())), InterruptIn()});
  device.reports[0] = report;
  return device;
}

// Vendor page: report ID 1 with an Input, report ID 2 with an Output only.
const Bytes kInputThenOutputOnly = {
    0x06, 0x00, 0xFF,  // Usage Page (Vendor FF00h)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x01,        //   Report ID (1)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x04,        //   Report Count (4)
    0x09, 0x01,        //   Usage (1)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x85, 0x02,        //   Report ID (2)
    0x09, 0x02,        //   Usage (2)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0xC0,              // End Collection
};

// A report descriptor and the SET_IDLE requests the scan must derive from it. An empty line means
// that no log text is checked.
struct IdleScanCase {
  const char* name;
  Bytes report;
  std::vector<std::string> setIdle;  // "SET_IDLE interface ID rate" in order
  const char* line;
};

class HidIdleScanTest : public testing::TestWithParam<IdleScanCase> {};

TEST_P(HidIdleScanTest, ChecksTheReportIdOfEachInputReport) {
  const IdleScanCase& c = GetParam();
  FakeHidDevice device = DeviceWithReport(c.report);
  OrderedLog log;
  EXPECT_EQ(hid::RunIdleTestsForInterface(log, device.Services(), 0), 0);
  std::vector<std::string> sets;
  // The fake records its other requests in the same list, so the SET_IDLE entries are picked out
  // by prefix with their order kept.
  for (const std::string& request : device.requests)
    if (request.rfind("SET_IDLE", 0) == 0) sets.push_back(request);
  EXPECT_EQ(sets, c.setIdle);
  // Each rate that is set is read back once, so the two counts must agree.
  EXPECT_EQ(device.Count("GET_IDLE"), c.setIdle.size());
  if (c.line[0] != '\0') {
    EXPECT_TRUE(log.Has(c.line)) << c.line;
  }
  EXPECT_TRUE(log.usb2.empty());
}

// In a short item the low two bits of the first byte give the data size, so 84h, 85h and 86h are
// all Report ID items, with zero, one and two data bytes. 81h is an Input, 91h an Output and B1h a
// Feature. An Input under a Report ID gets the rates 127, 255 and 0. With no such Input a single
// check with ID 0 and rate 127 is made. That difference shows that a bare 84h counts as a Report
// ID that was found: it yields three checks for ID 0, not one.
INSTANTIATE_TEST_SUITE_P(
    Scans, HidIdleScanTest,
    testing::Values(
        IdleScanCase{"NoReportId", {0x05, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x25, 0x01, 0x81, 0x02, 0xC0},
                     {"SET_IDLE 0 0 127"}, "No report IDs found in report descriptor for Interface : 0x0\n"},
        IdleScanCase{"InputThenOutputOnly", kInputThenOutputOnly,
                     {"SET_IDLE 0 1 127", "SET_IDLE 0 1 255", "SET_IDLE 0 1 0"},
                     "GET/SETIdle test for report ID 0x1. Setting idle rate to : 0xFF\n"},
        // ID 1, ID 2, Input: the Input belongs to report 2.
        IdleScanCase{"TwoIdsThenInput", {0x85, 0x01, 0x85, 0x02, 0x81, 0x02},
                     {"SET_IDLE 0 2 127", "SET_IDLE 0 2 255", "SET_IDLE 0 2 0"}, ""},
        // Two input reports, each after its own Report ID; the second Input of report 1 is passed over.
        IdleScanCase{"TwoInputReports", {0x85, 0x01, 0x81, 0x02, 0x81, 0x02, 0x85, 0x03, 0x81, 0x02},
                     {"SET_IDLE 0 1 127", "SET_IDLE 0 1 255", "SET_IDLE 0 1 0", "SET_IDLE 0 3 127", "SET_IDLE 0 3 255",
                      "SET_IDLE 0 3 0"},
                     ""},
        // Other items between the Report ID and the Input leave the ID as it is.
        IdleScanCase{"ItemsBetweenTheIdAndItsInput", {0x85, 0x01, 0x75, 0x08, 0x95, 0x03, 0x81, 0x02},
                     {"SET_IDLE 0 1 127", "SET_IDLE 0 1 255", "SET_IDLE 0 1 0"}, ""},
        // A further Input of the same report is not tried again.
        IdleScanCase{"TwoInputsOfOneReport", {0x85, 0x01, 0x81, 0x02, 0x75, 0x08, 0x81, 0x02},
                     {"SET_IDLE 0 1 127", "SET_IDLE 0 1 255", "SET_IDLE 0 1 0"}, ""},
        IdleScanCase{"IdsButNoInput", {0x85, 0x01, 0x91, 0x02, 0x85, 0x02, 0xB1, 0x02}, {"SET_IDLE 0 0 127"},
                     "No input report IDs found in report descriptor for interface : 0x0\n"},
        // The only Input comes before every Report ID item.
        IdleScanCase{"InputBeforeTheIds", {0x81, 0x02, 0x85, 0x01, 0x91, 0x02}, {"SET_IDLE 0 0 127"},
                     "GET/SETIdle test for report ID 0. Setting Idle rate to : 0x7F\n"},
        // A Report ID item without its data byte stands for report 0.
        IdleScanCase{"BareReportIdBeforeAnInput", {0x84, 0x81, 0x02}, {"SET_IDLE 0 0 127", "SET_IDLE 0 0 255", "SET_IDLE 0 0 0"},
                     ""},
        // ... and one that ends the descriptor is not read past.
        IdleScanCase{"BareReportIdAtTheEnd", {0x85, 0x01, 0x81, 0x02, 0x84},
                     {"SET_IDLE 0 1 127", "SET_IDLE 0 1 255", "SET_IDLE 0 1 0"}, ""},
        // A two-byte Report ID item gives its first data byte.
        IdleScanCase{"TwoByteReportId", {0x86, 0x05, 0x00, 0x81, 0x02},
                     {"SET_IDLE 0 5 127", "SET_IDLE 0 5 255", "SET_IDLE 0 5 0"}, ""}),
    [](const testing::TestParamInfo<IdleScanCase>& info) { return info.param.name; });

// What the idle test must conclude from a device fault: pass or fail, the USB 2 rows in order and
// the number of lines logged as warnings.
struct IdleCase {
  const char* name;
  void (*fault)(FakeHidDevice&);
  bool passes;
  std::vector<uint32_t> rows;
  size_t warnings;
};

class HidIdleCheckTest : public testing::TestWithParam<IdleCase> {};

TEST_P(HidIdleCheckTest, JudgesWhatTheDeviceDidWithTheRate) {
  const IdleCase& c = GetParam();
  // This report has one ID with an Input, so a full run makes three checks, one for each rate. The
  // counts of three and six in the table follow from that.
  FakeHidDevice device = DeviceWithReport(kInputThenOutputOnly);
  c.fault(device);
  OrderedLog log;
  const RETURN_CODE rc = hid::RunIdleTestsForInterface(log, device.Services(), 0);
  // Just pass or fail is compared here, not the exact code, which is printed in hex if the verdict
  // is wrong.
  EXPECT_EQ(!checkkit::RequestFailed(rc), c.passes) << std::hex << rc;
  EXPECT_EQ(log.usb2, c.rows);
  EXPECT_EQ(log.CountAt(TEST_STATUS_WARNING), c.warnings);
}

// A stall means the request is refused, which earns a warning, while a time-out is a failure with
// row 458 (set) or 459 (get). Neither stops the remaining rates, hence three entries. FFh ignored
// gives one 475, because 7Fh and 0 still take effect. The descriptor faults end the test with one
// row before any rate is set: 470 for no report entry (type 23h stands where 22h is needed), 457
// for a failed or short read, 473 for items that do not fit or an empty report.
INSTANTIATE_TEST_SUITE_P(
    Faults, HidIdleCheckTest,
    testing::Values(
        IdleCase{"Good", [](FakeHidDevice&) {}, true, {}, 0},
        // Both requests stalled: two warnings a check, and a pass.
        IdleCase{"BothStall", [](FakeHidDevice& d) { d.setIdleFails = d.getIdleFails = kStall; }, true, {}, 6},
        // A stalled SET_IDLE leaves nothing to compare.
        IdleCase{"SetStalls", [](FakeHidDevice& d) { d.setIdleFails = kStall; }, true, {}, 3},
        IdleCase{"GetStalls", [](FakeHidDevice& d) { d.getIdleFails = kStall; }, true, {}, 3},
        IdleCase{"SetNeverAnswered", [](FakeHidDevice& d) { d.setIdleFails = kTimeOut; }, false, {458, 458, 458}, 0},
        IdleCase{"GetNeverAnswered", [](FakeHidDevice& d) { d.getIdleFails = kTimeOut; }, false, {459, 459, 459}, 0},
        // SET_IDLE FFh acknowledged without effect: GET_IDLE still says 7Fh.
        IdleCase{"RateFFIgnored", [](FakeHidDevice& d) { d.ignoredIdle = std::make_pair(uint8_t{1}, uint8_t{0xFF}); },
                 false, {475}, 0},
        IdleCase{"NoHidDescriptor", [](FakeHidDevice& d) { d.hidFails = kStall; }, false, {470}, 0},
        IdleCase{"NoReportEntry",
                 [](FakeHidDevice& d) { d.hidAnswers[0] = {9, 0x21, 0x11, 0x01, 0, 1, 0x23, 0x1D, 0}; }, false, {470}, 0},
        IdleCase{"ReportStalls", [](FakeHidDevice& d) { d.reportFails = kStall; }, false, {457}, 0},
        IdleCase{"ReportShort", [](FakeHidDevice& d) { d.reportShortBy = 1; }, false, {457}, 0},
        IdleCase{"LastItemRunsPast", [](FakeHidDevice& d) { d.reports[0].back() = 0xC1; }, false, {473}, 0},
        IdleCase{"EmptyReport",
                 [](FakeHidDevice& d) { d.hidAnswers[0] = {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 0x00, 0x00}; }, false,
                 {473}, 0}),
    [](const testing::TestParamInfo<IdleCase>& info) { return info.param.name; });

TEST(HidIdleCheckTest, ARateReadBackDifferentFromTheOneSetFailsOnlyWhenTheSetWasTaken) {
  FakeHidDevice device;
  hid::HidServices services = device.Services();
  // The comma expression stores the rate and returns 1, the number of bytes read. The rate 42h
  // differs from the 7Fh that is set, so the comparison fails with row 475.
  services.getIdle = [](uint8_t, uint8_t, uint8_t& duration) { return duration = 0x42, RETURN_CODE{1}; };
  OrderedLog log;
  EXPECT_EQ(hid::CheckSetGetIdle(log, services, 0, 1, 0x7F), hid::kFailed);
  EXPECT_EQ(log.usb2, std::vector<uint32_t>{475});
  // The read still answers 42h, but after a failed set the mismatch is not judged: row 458 stands
  // alone, without 475.
  services.setIdle = [](uint8_t, uint8_t, uint8_t) { return kTimeOut; };
  // A fresh log for each part, since rows add up within a log and the comparison covers the whole
  // list.
  OrderedLog afterFailedSet;
  EXPECT_EQ(hid::CheckSetGetIdle(afterFailedSet, services, 0, 1, 0x7F), hid::kFailed);
  EXPECT_EQ(afterFailedSet.usb2, std::vector<uint32_t>{458});
  EXPECT_TRUE(afterFailedSet.Has("SetIdle command failed\n"));
  // A GET_IDLE that brings no byte is a failed read, not a rate.
  services = device.Services();
  // The services were taken anew just before, so SET_IDLE works again and row 459 can come from
  // the empty read alone.
  services.getIdle = [](uint8_t, uint8_t, uint8_t&) { return RETURN_CODE{0}; };
  OrderedLog noByte;
  EXPECT_EQ(hid::CheckSetGetIdle(noByte, services, 0, 1, 0x7F), hid::kFailed);
  EXPECT_EQ(noByte.usb2, std::vector<uint32_t>{459});
}

// ---- TD 1.05 ----

// A parser record with its five columns.
PARSER_RESPONSE_STRUCT Record(const char* byte, const char* errors) {
  // Zeroing the record first matters: strncpy adds no terminator when the text fills its limit, so
  // the last byte of each column, left out by the "- 1", has to be zero already.
  PARSER_RESPONSE_STRUCT record{};
  std::strncpy(record.ByteNumber, byte, sizeof record.ByteNumber - 1);
  std::strncpy(record.DataField, "85 00", sizeof record.DataField - 1);
  std::strncpy(record.Mnemonic, "Report ID", sizeof record.Mnemonic - 1);
  std::strncpy(record.Value, "0", sizeof record.Value - 1);
  std::strncpy(record.Errors, errors, sizeof record.Errors - 1);
  return record;
}

// A scripted parser answer and the judgement expected of it. A negative result is a breakdown of
// the parser itself. Otherwise the result packs the counts, with errors in the low part and
// warnings from bit 8 up: 0x0201 is one error and two warnings.
struct ParseCase {
  const char* name;
  int32_t result;
  std::vector<PARSER_RESPONSE_STRUCT> records;  // written over the first records
  bool passes;
  std::vector<uint32_t> rows;
  std::vector<std::pair<TEST_STATUS, std::string>> lines;  // lines it writes, among others
};

class HidParseResultTest : public testing::TestWithParam<ParseCase> {};

TEST_P(HidParseResultTest, JudgesWhatTheParserSaid) {
  const ParseCase& c = GetParam();
  FakeHidDevice device = DeviceWithReport(kInputThenOutputOnly);
  hid::HidServices services = device.Services();
  size_t capacity = 0;
  services.parse = [&](std::span<const uint8_t>, std::span<PARSER_RESPONSE_STRUCT> records) {
    capacity = records.size();
    // The records are copied without a bounds check, so a case must not list more than the 15
    // records the test hands over.
    std::copy(c.records.begin(), c.records.end(), records.begin());
    return c.result;
  };
  OrderedLog log;
  EXPECT_EQ(!checkkit::RequestFailed(hid::TestReportDescriptor(log, services, 0)), c.passes);
  // The report has 14 items, and the buffer must hold one record more than that.
  EXPECT_EQ(capacity, 15u) << "the items and one more";
  EXPECT_EQ(log.usb2, c.rows);
  for (const auto& [status, text] : c.lines) {
    const ssdevtest::RecordedLine* line = log.Find(text);
    // The fatal form is needed here: a line that was not found gives a null pointer, and the next
    // check would dereference it.
    ASSERT_NE(line, nullptr) << text;
    EXPECT_EQ(line->status, status) << text;
  }
  // The length and the item count are logged in each case, even when the parser then reports an
  // internal error.
  EXPECT_TRUE(log.Has("Report descriptor length: 29"));
  EXPECT_TRUE(log.Has("Item count in report descriptor: 14"));
}

// The two placeholders are the byte number and the messages. The other columns repeat the fixed
// texts that Record fills in, so the two have to be changed together.
const char* const kItemLine = "Byte Number: %s\n  Data Field: 85 00\n  Mnemonic:  Report ID\n  Value: 0\n  Errors: %s\n";
std::string ItemLine(const char* byte, const char* errors) {
  char text[512];
  std::snprintf(text, sizeof text, kItemLine, byte, errors);
  return text;
}

// A breakdown of the parser fails the interface through an abort line and adds no USB 2 row; row
// 474 is kept for errors it counted. The verdict follows the counts in the result, not the record
// texts: in the last case two records carry an error line, yet the summary says one error, as
// 0x0201 does. Warnings without errors pass.
INSTANTIATE_TEST_SUITE_P(
    Results, HidParseResultTest,
    testing::Values(
        ParseCase{"Clean", 0, {}, true, {}, {}},
        ParseCase{"InternalError", -32, {}, false, {},
                  {{TEST_STATUS_ABORT, "External report descriptor parser reported an internal error\n"}}},
        ParseCase{"TooFewRecords", -1, {}, false, {},
                  {{TEST_STATUS_ABORT,
                    "Allocated buffer size for External report descriptor parser response is too small\n"}}},
        ParseCase{"WarningsOnly", 0x0100, {Record("   7h (   7d)", "Warning: pushed")}, true, {},
                  {{TEST_STATUS_WARNING, "External report descriptor parser encountered 1 warnings\n\n"},
                   {TEST_STATUS_WARNING, ItemLine("   7h (   7d)", "Warning: pushed")}}},
        // An item with an error line and a warning line is logged as a
        // warning; the error count still fails the interface.
        ParseCase{"ErrorAndWarningOnOneItem", 0x0201,
                  {Record("   0h (   0d)", ""), Record("   7h (   7d)", "Error:   zero\nWarning: odd"),
                   Record("   9h (   9d)", "Error:   again")},
                  false, {474},
                  {{TEST_STATUS_ERROR, "External report descriptor parser encountered 1 errors\n\n"},
                   {TEST_STATUS_WARNING, "External report descriptor parser encountered 2 warnings\n\n"},
                   {TEST_STATUS_WARNING, ItemLine("   7h (   7d)", "Error:   zero\nWarning: odd")},
                   {TEST_STATUS_ERROR, ItemLine("   9h (   9d)", "Error:   again")}}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// Without a HID descriptor the test ends with the read's own code.
TEST(HidReportDescriptorTest, NoHidDescriptorEndsWithTheReadsCode) {
  FakeHidDevice device = DeviceWithReport(kInputThenOutputOnly);
  device.hidFails = kStall;
  OrderedLog log;
  EXPECT_EQ(hid::TestReportDescriptor(log, device.Services(), 0), kStall);
  EXPECT_EQ(log.usb2, std::vector<uint32_t>{470});
  EXPECT_LT(log.PositionOf("Could not get HID descriptor\n"), log.PositionOf("Could not get report descriptor length\n"));
  // Being below the number of lines shows that the second message was logged at all; the order
  // check above would mean little if it were missing.
  EXPECT_LT(log.PositionOf("Could not get report descriptor length\n"), log.lines.size());
  // Without a length there is nothing to ask for, so the report descriptor is not requested.
  EXPECT_EQ(device.Count("GET_DESCRIPTOR(Report)"), 0u);
}

// Only records with messages are written, never past a column's end.
TEST(HidParseResultTest, AColumnWithoutItsEndIsCutAtItsWidth) {
  FakeHidDevice device = DeviceWithReport(kInputThenOutputOnly);
  hid::HidServices services = device.Services();
  services.parse = [](std::span<const uint8_t>, std::span<PARSER_RESPONSE_STRUCT> records) {
    // Fills all columns of the fourth record, terminators included, so reading any of them as an
    // ordinary string would run on into the next column or record.
    std::memset(&records[3], 'x', sizeof records[3]);
    // One error and no warnings, which is what makes the test end with kFailed.
    return int32_t{1};
  };
  OrderedLog log;
  EXPECT_EQ(hid::TestReportDescriptor(log, services, 0), hid::kFailed);
  // The byte number column is 21 characters wide. The newline straight after the 21st x shows that
  // the text was cut there and did not continue into the next column.
  EXPECT_EQ(log.CountContaining("Byte Number: " + std::string(21, 'x') + "\n"), 1u);
  // The other records hold no message, so this is the one item line in the log.
  EXPECT_EQ(log.CountContaining("Byte Number:"), 1u);
}

// A report descriptor given to the parse service the fixture supplies, not to a scripted one.
// itemLines counts the records written out because they carry a message.
struct ReportCase {
  const char* name;
  Bytes report;
  bool passes;
  std::vector<uint32_t> rows;
  size_t itemLines;
};

class HidReportDescriptorTest : public testing::TestWithParam<ReportCase> {};

TEST_P(HidReportDescriptorTest, TheParserJudgesWhatTheItemWalkLetsThrough) {
  const ReportCase& c = GetParam();
  FakeHidDevice device = DeviceWithReport(c.report);
  OrderedLog log;
  // Warnings do not make the request count as failed, so a descriptor with warnings alone still
  // passes.
  EXPECT_EQ(!checkkit::RequestFailed(hid::TestReportDescriptor(log, device.Services(), 0)), c.passes);
  EXPECT_EQ(log.usb2, c.rows);
  EXPECT_EQ(log.CountContaining("Byte Number:"), c.itemLines);
}

// C1h claims a data byte that is not there, so the item walk stops with row 473 and no item line
// appears. The Input without a logical range gets as far as the parser and comes back as one
// error, row 474. In PushWithData, A5h 00h is the Push with its data byte and B4h the Pop; the
// message about it is written as an item line but adds no row.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, HidReportDescriptorTest,
    testing::Values(
        ReportCase{"BootMouse",
                   {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29,
                    0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05,
                    0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95,
                    0x02, 0x81, 0x06, 0xC0, 0xC0},
                   true, {}, 0},
        ReportCase{"InputThenOutputOnly", kInputThenOutputOnly, true, {}, 0},
        // The last item runs past: the parser is not asked.
        ReportCase{"LastItemRunsPast", {0x05, 0x01, 0xA1, 0x01, 0xC1}, false, {473}, 0},
        // An Input without a logical range.
        ReportCase{"InputWithoutLogicalRange",
                   {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x01, 0x09, 0x30, 0x81, 0x02, 0xC0},
                   false, {474}, 1},
        // A Push with a data byte, matched by a Pop: one warning, and a pass.
        ReportCase{"PushWithData",
                   {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xA5, 0x00, 0xB4, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01,
                    0x95, 0x08, 0x09, 0x30, 0x81, 0x02, 0xC0},
                   true, {}, 1}),
    [](const testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

}  // namespace
}  // namespace hidtest
