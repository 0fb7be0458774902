// The checks of the descriptor tests over BOS sets and VIFs: the BOS read,
// the PD capability presence, the UFP selection, the PD capability against
// the VIF, and the bodies of TD 9.1 to TD 9.3 with the operator's answers.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include <corekit/exceptions.h>

#include "pd_fixtures.h"
#include "plugtests/assertions.h"
#include "plugtests/checks.h"

namespace {

using namespace pdfix;
using namespace plug;

// The PD device's UFP file as fields, with some replaced, left out (value
// null) or added.
std::string PdDeviceVif(const std::string& name, std::map<std::string, const char*> changes = {}) {
  // A vector rather than a map, so the fields keep this order in the component. These defaults
  // agree with the attributes in kGood at PD version 0x0300, so a case has to list just what it
  // changes.
  std::vector<std::pair<std::string, const char*>> fields = {
      {"Port_Label", "USB-C"},          {"Connector_Type", "2"},       {"Device_Speed", "1"},
      {"USB_PD_Support", "true"},       {"PD_Specification_Revision", "2"}, {"PD_Port_Type", "1"},
      {"BC_1_2_Support", "0"},          {"Type_C_State_Machine", "2"}, {"Type_C_Power_Source", "1"},
      {"Unconstrained_Power", "false"}, {"Num_Fixed_Batteries", "1"},  {"Num_Swappable_Battery_Slots", "0"}};
  // The names pushed here are c_str() pointers into `fields` and `changes`. Both containers live
  // until after WriteVif has returned, and neither is altered once the last name has been taken.
  std::vector<VifField> component;
  for (auto& [field, value] : fields) {
    const auto changed = changes.find(field);
    if (changed != changes.end()) {
      value = changed->second;
      // Erasing what was used leaves in `changes` the names the base list does not have. The value
      // is read first because the erase ends the iterator. With {"PD_Port_Type", "3"} the default
      // "1" becomes "3" and nothing is left over to add.
      changes.erase(changed);
    }
    // A null value drops the field from the file, which differs from an empty value: the checks
    // then meet a VIF without that element.
    if (value != nullptr) component.push_back({field.c_str(), value});
  }
  // What is left are additions, appended in the name order of the map after the base fields.
  for (const auto& [field, value] : changes) component.push_back({field.c_str(), value});
  const char* product = "0";
  std::vector<VifField> top = {{"VIF_Product_Type", product}};
  return WriteVif(name + ".xml", top, {component});
}

// Builds a VIF from a single file. Append also has an overload for ready-made fields, which a test
// below uses to add to a loaded VIF.
CVendorInfoFile Loaded(const std::string& path) {
  CVendorInfoFile vif;
  vif.Append(path.c_str());
  return vif;
}

// Shared ground of the tests: it plays the device and the operator and records what the checks ask
// and log. gtest builds a new fixture for each test, so counters and lists start empty. The
// callbacks handed out capture `this`, so they must not outlive the fixture.
class PdChecksTest : public testing::Test {
 protected:
  // The device under test answers the BOS read with `answer`.
  BosRead Reader(const BosAnswer& answer) {
    // `answer` is captured by value because callers pass temporaries, which are gone by the time
    // the check calls the reader.
    return [this, answer](CBOSDescriptor& bos) -> RETURN_CODE {
      // Counted before any branch, so a refused read counts as well. Tests expecting 0 thereby
      // prove that no read was tried.
      ++bosReads;
      const _USB_DEVICE_DESCRIPTOR device = DeviceOf(answer.bcdUSB);
      if (!answer.set) {
        // Even without a set the device descriptor is handed over, so the check still knows the
        // USB version and can tell an old device from a refused request.
        bos.SetDescriptors(nullptr, &device);
        // A missing set is turned into a failure even if the case left the code at 0. Thus
        // {0x0200, std::nullopt, 0} returns kFailed, while the "Refused" case keeps its own
        // 0x80004008.
        return answer.rc != 0 ? answer.rc : kFailed;
      }
      bos.SetDescriptors(answer.set->data(), &device);
      return answer.rc;
    };
  }
  // Bundles the callbacks through which the checks reach device and operator. They refer to
  // fixture members rather than copies, so a test may set `answers` or `configuration` at any time
  // before the check runs.
  DescriptorServices Services(const BosAnswer& answer) {
    DescriptorServices services;
    services.readBos = Reader(answer);
    // String index 0 fails and any other index succeeds, whatever the second argument is. A
    // battery descriptor with non-zero string indexes therefore has readable strings.
    services.checkString = [](uint8_t index, const char*) {
      return index == 0 ? static_cast<RETURN_CODE>(0x80008009u) : RETURN_CODE{0};
    };
    // Questions are matched by their exact text. One without an answer counts as no, and the
    // count() test keeps the lookup from adding an entry to the map.
    services.yesNo = [this](const char* question) {
      questions.emplace_back(question);
      return answers.count(question) ? answers[question] : false;
    };
    // `value` works both ways: on entry it is the default offered, on return the operator's
    // answer. The default is recorded before it can be overwritten, and without batteriesAnswer it
    // stays, as if the operator had accepted it.
    services.integer = [this](const char* prompt, const char*, uint32_t& value) {
      questions.emplace_back(prompt);
      defaultsOffered.push_back(value);
      if (batteriesAnswer) value = *batteriesAnswer;
    };
    // The bytes and the return code are set independently. A test of a shorter read has to change
    // both, as the eight-byte one below does.
    services.readConfiguration = [this](uint8_t index, std::vector<uint8_t>& set) -> RETURN_CODE {
      configurationIndexes.push_back(index);
      set = configuration;
      return configurationRc;
    };
    return services;
  }

  // Must stand before `helper`: members are built in order of declaration, and the helper's
  // constructor takes this address.
  tagKX_IOPTRS context{};
  CXhciHelper helper{&context};
  RecordingLog log;
  int bosReads = 0;
  std::map<std::string, bool> answers;
  // Empty means the operator keeps the default; a value of 0 is a real answer of no batteries.
  std::optional<uint32_t> batteriesAnswer;
  std::vector<std::string> questions;
  std::vector<uint32_t> defaultsOffered;
  // Self-powered, bMaxPower 0.
  Bytes configuration = {0x09, 0x02, 0x12, 0x00, 0x01, 0x01, 0x00, 0xC0, 0x00,
                         0x09, 0x04, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00};
  // A successful read returns its byte count: 18 is the size of `configuration`, 9 bytes of
  // configuration and 9 of interface descriptor, and matches the 0x12 in its total length.
  RETURN_CODE configurationRc = 18;
  std::vector<uint8_t> configurationIndexes;
};

// ---- the BOS read ----

struct BosReadCase {
  // Becomes part of the gtest test name, so it must be unique within the table and made of
  // letters, digits or underscores. The same goes for the other case tables with a name generator.
  const char* name;
  BosAnswer answer;
  // The complete log in order; an empty list demands that nothing is logged.
  std::vector<std::string> lines;
  bool read;  // the code is not negative
};

// Joins the common fixture with a parameter. WithParamInterface is used instead of TestWithParam
// because the latter derives from testing::Test itself, which PdChecksTest already does.
class BosReadTest : public PdChecksTest, public testing::WithParamInterface<BosReadCase> {};

TEST_P(BosReadTest, NamesWhyNoSetWasRead) {
  CBOSDescriptor bos(helper);
  const RETURN_CODE rc = ReadBosDescriptor(log, bos, Reader(GetParam().answer));
  // Judged by sign, because a success code need not be 0. On failure the code is printed in hex,
  // the form in which the log lines show it.
  EXPECT_EQ(rc >= 0, GetParam().read) << std::hex << rc;
  EXPECT_EQ(log.Texts(), GetParam().lines);
}

// The versions are BCD: 0x0110 is logged as 1.10 and 0x0200 as 2.00. An old device and a refusal
// both give a negative code, so the log line is what tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Answers, BosReadTest,
    testing::Values(BosReadCase{"Read", {0x0320, Bos({kUsb20Extension}), 0}, {}, true},
                    // Past 2.00 the set is read: 2.01 is the first with one.
                    BosReadCase{"Usb201", {0x0201, Bos({kUsb20Extension}), 0}, {}, true},
                    BosReadCase{"Usb20", {0x0200, std::nullopt, 0}, {"DUT supports USB 2.00: no BOS Descriptor expected."}, false},
                    BosReadCase{"Usb11", {0x0110, std::nullopt, 0}, {"DUT supports USB 1.10: no BOS Descriptor expected."}, false},
                    BosReadCase{"Refused",
                                {0x0310, std::nullopt, static_cast<RETURN_CODE>(0x80004008u)},
                                {"GET_DESCRIPTOR(BOS) request failed. (status = 80004008h)"},
                                false}),
    [](const testing::TestParamInfo<BosReadCase>& info) { return info.param.name; });

// A line is written whole however short: one character, or none.
TEST_F(PdChecksTest, ShortLinesAreWrittenWhole) {
  log.Info("%s", "x");
  // An empty text still has to produce an entry of its own, which is why three are expected below
  // and not two.
  log.Info("%s", "");
  log.Info("%d", 7);
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"x", "", "7"}));
}

// The reader never calls SetDescriptors, so there is no device descriptor to take a version from.
// This is a different failure from a known version without a set.
TEST_F(PdChecksTest, ABosReadWithoutADeviceDescriptorHasNoVersion) {
  CBOSDescriptor bos(helper);
  const RETURN_CODE rc = ReadBosDescriptor(log, bos, [](CBOSDescriptor&) { return kFailed; });
  EXPECT_LT(rc, 0);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Couldn't get USB version number."});
}

TEST_F(PdChecksTest, AReadThatSucceedsWithoutASetIsAnInternalError) {
  CBOSDescriptor bos(helper);
  // Reader() cannot play this case because it turns a code of 0 without a set into kFailed, so the
  // contradictory answer is built by hand.
  const BosRead read = [](CBOSDescriptor& b) {
    const _USB_DEVICE_DESCRIPTOR device = DeviceOf(0x0320);
    b.SetDescriptors(nullptr, &device);
    return RETURN_CODE{0};
  };
  // Success without a set contradicts itself, so it is raised as an exception and not logged as a
  // property of the device.
  EXPECT_THROW(ReadBosDescriptor(log, bos, read), KXRunTimeException);
}

// ---- the PD capability presence ----

struct PresenceCase {
  const char* name;
  Bytes set;
  const char* vif;  // a fixture file, or null for none
  // The expected return value: whether the calling test may continue.
  bool goOn;
  // Errors say which descriptors were found and how many; the fail lines below give the verdict.
  // The lists are compared whole, so an extra line fails the case.
  std::vector<std::string> errors;
  std::vector<std::string> fails;
};

class PresenceTest : public PdChecksTest, public testing::WithParamInterface<PresenceCase> {};

// Feeds a BOS set and a VIF to the presence check and compares return value, errors and fails. The
// check is expected to log no assertion row, whatever the outcome.
TEST_P(PresenceTest, APdCapabilityOnlyWhereTheVifAllowsOne) {
  const PresenceCase& c = GetParam();
  std::vector<CVendorInfoFile> vifs;
  if (c.vif != nullptr) vifs.push_back(LoadVif(c.vif));
  CBOSDescriptor bos(helper);
  // The second argument is the index of the UFP's VIF in `vifs`; -1 says there is none, and the
  // vector is then empty.
  EXPECT_EQ(CheckPdCapabilityPresence(log, vifs, c.vif != nullptr ? 0 : -1, bos, Reader({0x0320, c.set, 0})), c.goOn);
  EXPECT_EQ(log.At(TEST_STATUS_ERROR), c.errors);
  EXPECT_EQ(log.At(TEST_STATUS_FAIL), c.fails);
  EXPECT_TRUE(log.rows.empty());
}

// Shared by several expectations, so a change of wording in the check is followed up in one place.
// The same holds for kNotAllowed.
const char* const kOthersFail =
    "If a Device does not have a PD Capability Descriptor, it shall not have any other PD Capability Descriptors.";
const char* const kNotAllowed =
    "According to the VIF, Device Under Test should not have a PD Capability Descriptor, but one exists";

// There are two ways to fail: a PD capability the VIF does not allow, or battery, consumer or
// provider descriptors without a PD capability. Having none of them is fine, as "NoPdAtAll" shows.
// The noun follows the count, "1 Consumer Port Descriptor" but "2 Battery Info Descriptors".
INSTANTIATE_TEST_SUITE_P(
    Sets, PresenceTest,
    testing::Values(PresenceCase{"PdDevice", Bos({kUsb20Extension, kPdCapability}), "pd-device-ufp.xml", true, {}, {}},
                    PresenceCase{"NoPdAtAll", Bos({kUsb20Extension, kSuperSpeed}), "plain-device-ufp.xml", true, {}, {}},
                    PresenceCase{"TypeBPortProduct", Bos({kPdCapability}), "type-b-port-ufp.xml", false, {}, {kNotAllowed}},
                    PresenceCase{"NoUfpVif", Bos({kPdCapability}), nullptr, false, {}, {kNotAllowed}},
                    PresenceCase{"StrayConsumer",
                                 Bos({kSuperSpeed, kConsumerPort}),
                                 "pd-device-ufp.xml",
                                 false,
                                 {"Device Under Test has 1 Consumer Port Descriptor."},
                                 {kOthersFail}},
                    PresenceCase{"StrayBatteriesAndProvider",
                                 Bos({kBatteryInfo, kBatteryInfo, kProviderPort}),
                                 "pd-device-ufp.xml",
                                 false,
                                 {"Device Under Test has 2 Battery Info Descriptors.",
                                  "Device Under Test has 1 Provider Port Descriptor."},
                                 {kOthersFail}}),
    [](const testing::TestParamInfo<PresenceCase>& info) { return info.param.name; });

// Pins the order of the whole log. Each of the three kinds gets its count line, even at zero; the
// status tells a harmless count from a stray descriptor.
TEST_F(PdChecksTest, PresenceLinesOfAStrayConsumerCountEachKind) {
  std::vector<CVendorInfoFile> vifs{LoadVif("pd-device-ufp.xml")};
  CBOSDescriptor bos(helper);
  CheckPdCapabilityPresence(log, vifs, 0, bos, Reader({0x0320, Bos({kConsumerPort}), 0}));
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Retrieved BOS Descriptor from Device Under Test.",
                                                   "Device Under Test has no PD Capability Descriptors.",
                                                   "Device Under Test has 0 Battery Info Descriptors.",
                                                   "Device Under Test has 1 Consumer Port Descriptor.",
                                                   "Device Under Test has 0 Provider Port Descriptors.", kOthersFail}));
  // A count of 0 is information. The parameterised cases above see a count of 1 or more as an
  // error.
  EXPECT_EQ(log.Find("Device Under Test has 0 Battery Info Descriptors.")->status, TEST_STATUS_INFO);
}

TEST_F(PdChecksTest, APdCapabilityIsPrintedWhenPresent) {
  std::vector<CVendorInfoFile> vifs{LoadVif("pd-device-ufp.xml")};
  CBOSDescriptor bos(helper);
  CheckPdCapabilityPresence(log, vifs, 0, bos, Reader({0x0320, Bos({kPdCapability}), 0}));
  EXPECT_TRUE(log.Has("Device Under Test has a PD Capability Descriptor."));
  EXPECT_TRUE(log.Has("USB Power Delivery Capability Descriptor:"));
  // 4A7C is the attribute value also used as kGood, printed as eight hex digits although its upper
  // half is zero.
  EXPECT_TRUE(log.Has("\tbmAttributes = 00004A7Ch"));
}

// With two PD capabilities it is undecided which one to judge, so the check throws instead of
// returning false, and the message carries the count.
TEST_F(PdChecksTest, TwoPdCapabilitiesStopTheTest) {
  std::vector<CVendorInfoFile> vifs{LoadVif("pd-device-ufp.xml")};
  CBOSDescriptor bos(helper);
  try {
    CheckPdCapabilityPresence(log, vifs, 0, bos, Reader({0x0320, Bos({kPdCapability, kPdCapability}), 0}));
    // Reached if nothing was thrown; without it the test would pass silently in that case.
    ADD_FAILURE() << "went on";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Unexpected number of PD Capability Descriptors: 2.  Cannot continue.");
  }
}

// A USB 2.00 device is not expected to have a BOS set, so the failed read is no failure of the
// device: the check returns true and logs no verdict.
TEST_F(PdChecksTest, AUsb2DeviceHasNoSetAndGoesOn) {
  std::vector<CVendorInfoFile> vifs{LoadVif("pd-device-ufp.xml")};
  CBOSDescriptor bos(helper);
  EXPECT_TRUE(CheckPdCapabilityPresence(log, vifs, 0, bos, Reader({0x0200, std::nullopt, 0})));
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"DUT supports USB 2.00: no BOS Descriptor expected.",
                                                   "Did not retrieve a BOS Descriptor from Device Under Test."}));
}

TEST_F(PdChecksTest, AVifWithTwoConnectorTypesCannotBeJudged) {
  std::vector<CVendorInfoFile> vifs{
      Loaded(WriteVif("two-connectors.xml", {{"VIF_Product_Type", "0"}},
                      {{{"Connector_Type", "2"}, {"Device_Speed", "1"}}}))};
  // Adds a second Connector_Type after loading, tied to no component by its indexes. The field
  // lookup then has two candidates, "2" and "1", and cannot choose.
  vifs[0].Append(VifFieldVector{CVIFField(true, "Connector_Type", "1", CVIFField::UNSPECIFIED_INDEX,
                                          CVIFField::UNSPECIFIED_INDEX, CVIFField::UNSPECIFIED_INDEX)});
  CBOSDescriptor bos(helper);
  // False although the set itself is in order: a VIF that cannot be read clearly stops the test.
  // The cause is recorded in `caught` and the log names the problem once.
  EXPECT_FALSE(CheckPdCapabilityPresence(log, vifs, 0, bos, Reader({0x0320, Bos({kPdCapability}), 0})));
  EXPECT_EQ(log.At(TEST_STATUS_ERROR), std::vector<std::string>{"Unable to extract all required fields from VIF."});
  EXPECT_EQ(log.caught.size(), 1u);
}

// ---- the UFP selection ----

TEST_F(PdChecksTest, SelectsTheFirstUfpAndChecksPresence) {
  // The first component is a downstream port, so the expected index 1 is a position among the
  // components and not among the UFPs, where U1 would be 0.
  const CVendorInfoFile vif = Loaded(WriteVif("two-ufps.xml", {{"VIF_Product_Type", "0"}},
                                              {{{"Port_Label", "H"}, {"Connector_Type", "0"}, {"Hub_Port_Number", "1"}},
                                               {{"Port_Label", "U1"}, {"Connector_Type", "2"}, {"Device_Speed", "1"}},
                                               {{"Port_Label", "U2"}, {"Connector_Type", "2"}, {"Device_Speed", "1"}}}));
  CBOSDescriptor bos(helper);
  // The three flags in order are: embedded device, log the power type, and check the PD capability
  // presence.
  const UfpSelection selection = SelectUfp(log, vif, bos, false, false, true, Reader({0x0320, Bos({kSuperSpeed}), 0}));
  EXPECT_EQ(selection.ufpIndex, 1);
  EXPECT_TRUE(selection.goOn) << "two UFPs are a failure of their own, not a stop";
  EXPECT_EQ(log.At(TEST_STATUS_FAIL),
            (std::vector<std::string>{"A non-embedded USB Device should have 1 Upstream Facing USB data Port.",
                                      "Connector Type tests will be run only the first UFP in the VIF only."}));
  // Two UFPs lead to one read, because the presence is checked for the selected port alone.
  EXPECT_EQ(bosReads, 1);
  // Asserted rather than expected, since the next line dereferences the pointer.
  ASSERT_NE(selection.Ufp(), nullptr);
  EXPECT_EQ(ReadPortInfo(*selection.Ufp()).portLabel, "U1");
}

struct SelectCase {
  const char* name;
  const char* vif;  // null: an empty VIF
  bool embedded;
  // Position of the selected component, or -1 for none.
  int32_t ufpIndex;
  bool goOn;
  // Tells where the selection stopped: 0 means it ended before the presence check, 1 that the
  // check ran.
  int bosReads;
};

class SelectUfpTest : public PdChecksTest, public testing::WithParamInterface<SelectCase> {};

// Every case is offered the same set with a PD capability, so differences in the result come from
// the VIF and the embedded flag.
TEST_P(SelectUfpTest, EmbeddedDevicesAndVifsWithoutUfpGetNone) {
  const SelectCase& c = GetParam();
  const CVendorInfoFile vif = c.vif != nullptr ? LoadVif(c.vif) : CVendorInfoFile();
  CBOSDescriptor bos(helper);
  const UfpSelection selection =
      SelectUfp(log, vif, bos, c.embedded, false, true, Reader({0x0320, Bos({kPdCapability}), 0}));
  EXPECT_EQ(selection.ufpIndex, c.ufpIndex);
  EXPECT_EQ(selection.goOn, c.goOn);
  EXPECT_EQ(bosReads, c.bosReads);
}

// An index of -1 does not by itself mean stop: an embedded device with an empty VIF goes on
// without a UFP, while one whose VIF does list a UFP is stopped. "TypeBProductStops" is the
// reverse: a port is found, index 0, and the presence check then ends the test.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelectUfpTest,
    testing::Values(SelectCase{"Device", "pd-device-ufp.xml", false, 0, true, 1},
                    SelectCase{"NoComponents", nullptr, false, -1, false, 0},
                    SelectCase{"EmbeddedWithoutVif", nullptr, true, -1, true, 0},
                    SelectCase{"EmbeddedWithAUfp", "pd-device-ufp.xml", true, -1, false, 0},
                    SelectCase{"OnlyDownstreamPorts", "pd-hub-dfp.xml", false, -1, false, 0},
                    SelectCase{"TypeBProductStops", "type-b-port-ufp.xml", false, 0, false, 1}),
    [](const testing::TestParamInfo<SelectCase>& info) { return info.param.name; });

TEST_F(PdChecksTest, ThePowerTypeLineWhenAsked) {
  CBOSDescriptor bos(helper);
  // Asks for the power type line and leaves the presence check out. The empty answer given to
  // Reader is thus never used, which the read count confirms.
  SelectUfp(log, LoadVif("pd-device-ufp.xml"), bos, false, true, false, Reader({}));
  EXPECT_TRUE(log.Has("DUT supports USB Power Delivery.\n"));
  EXPECT_EQ(bosReads, 0) << "presence check off";
  // The component is a UFP like those above; the product type "1" instead of "0" is what makes the
  // power type impossible to tell.
  const std::string endProduct = WriteVif("end-product.xml", {{"VIF_Product_Type", "1"}},
                                          {{{"Port_Label", "U"}, {"Connector_Type", "2"}, {"Device_Speed", "1"}}});
  EXPECT_THROW(SelectUfp(log, Loaded(endProduct), bos, false, true, false, Reader({})), KXRunTimeException)
      << "a UFP VIF that is no port product has no power type";
}

// ---- the PD capability against the VIF ----

struct ConsistencyCase {
  const char* name;
  // Changes to the defaults of PdDeviceVif. An empty map leaves a VIF that agrees with kGood.
  std::map<std::string, const char*> vifChanges;
  uint32_t attributes;
  uint16_t pdVersion;
  // In the order logged, repeats included: a row appears once for each comparison that failed
  // under it.
  std::vector<uint32_t> rows;
  // Also fixes the expected number of questions. Empty means the operator must not be asked at
  // all.
  std::optional<uint32_t> operatorBatteries;  // asked when the VIF does not say
};

class ConsistencyTest : public PdChecksTest, public testing::WithParamInterface<ConsistencyCase> {};

// Sets one side apart from the other and expects exactly the rows of the fields that differ. The
// function is called directly, without UFP selection or BOS read, so the set is placed in `bos` by
// hand.
TEST_P(ConsistencyTest, EachBitAgainstItsField) {
  const ConsistencyCase& c = GetParam();
  const CVendorInfoFile vif = Loaded(PdDeviceVif(c.name, c.vifChanges));
  Bytes cap = PdCapabilityWith(c.attributes);
  // Overwrites the version after the attributes are in place, so the two can be varied
  // independently of each other.
  Put16(cap, kPdVersionAt, c.pdVersion);
  CBOSDescriptor bos(helper);
  // Kept in a named variable so that the bytes behind set.data() are still there while the check
  // runs.
  const Bytes set = Bos({cap});
  bos.SetDescriptors(set.data(), nullptr);
  batteriesAnswer = c.operatorBatteries;
  // The return value says whether the comparison got to its end, not whether it agreed: it is 1
  // here even for cases with failed rows. The tests of a missing port type and of a missing
  // capability expect 0.
  EXPECT_EQ(CheckPdCapabilityDescriptorConsistency(log, vif, bos, Services({})), 1u);
  EXPECT_EQ(log.rows, c.rows);
  EXPECT_EQ(log.At(TEST_STATUS_ERROR).size(), c.rows.size()) << testing::PrintToString(log.At(TEST_STATUS_ERROR));
  // Tests whether a value is present, not what it is, so an answer of 0 batteries still counts as
  // one question.
  EXPECT_EQ(questions.size(), c.operatorBatteries ? 1u : 0u);
  // The message is evaluated on failure alone, when `caught` has an entry, so front() is not
  // called on an empty list.
  EXPECT_TRUE(log.caught.empty()) << log.caught.front();
}

// A self-consistent attribute value. The battery count sits in bits 11 to 13, mask 0x3800: 0x4A7C
// & 0x3800 is 0x0800, one battery. Bit 9 says there is a battery and bit 14 that VBUS is used,
// while bit 8, the AC supply, is clear. The cases derive their values from it, for example (kGood
// & ~0x3800) | 0x1000 for two batteries.
constexpr uint32_t kGood = 0x4A7C;

// Most fields are tried in both directions, bit set without the VIF field and field without the
// bit, and both log the same row. PD_Port_Type "3" expects the provider bit alone, "0" the
// consumer bit alone, and "1" and "4" accept both bits of kGood. The operator is asked for a
// battery count when the VIF has PD revision 1 or no PD support; otherwise fixed batteries and
// swappable slots supply it.
INSTANTIATE_TEST_SUITE_P(
    Fields, ConsistencyTest,
    testing::Values(
        ConsistencyCase{"Agrees", {}, kGood, 0x0300, {}, std::nullopt},
        ConsistencyCase{"NoPdBit", {}, kGood & ~kAttrPowerDelivery, 0x0300, {kRowPowerDeliveryBit}, std::nullopt},
        ConsistencyCase{"ProviderOnlyVif", {{"PD_Port_Type", "3"}}, kGood, 0x0300, {kRowConsumerBit}, std::nullopt},
        ConsistencyCase{"ConsumerOnlyVif", {{"PD_Port_Type", "0"}}, kGood, 0x0300, {kRowProviderBit}, std::nullopt},
        ConsistencyCase{"DrpVif", {{"PD_Port_Type", "4"}}, kGood, 0x0300, {}, std::nullopt},
        ConsistencyCase{"NoConsumerBit", {}, kGood & ~kAttrConsumer, 0x0300, {kRowConsumerBit}, std::nullopt},
        ConsistencyCase{"AcBitWithoutSupply", {}, kGood | kAttrAcSupply, 0x0300, {kRowAcSupply}, std::nullopt},
        ConsistencyCase{"SupplyWithoutAcBit", {{"Unconstrained_Power", "true"}}, kGood, 0x0300, {kRowAcSupply}, std::nullopt},
        ConsistencyCase{"NoVbusBit", {}, kGood & ~kAttrUsesVbus, 0x0300, {kRowUsesVbus}, std::nullopt},
        ConsistencyCase{"VbusBitNotInVif", {{"Type_C_Power_Source", "0"}}, kGood, 0x0300, {kRowUsesVbus}, std::nullopt},
        ConsistencyCase{"NoTypeCBit", {}, kGood & ~kAttrTypeCCurrent, 0x0300, {kRowTypeCCurrentBit}, std::nullopt},
        ConsistencyCase{"BcBitNotInVif", {}, kGood | kAttrBatteryCharging, 0x0300, {kRowBatteryChargingBit}, std::nullopt},
        // BC 1.2 in the VIF and the bit set, but bcdBCVersion 0.
        ConsistencyCase{"BcVersionWrong", {{"BC_1_2_Support", "1"}}, kGood | kAttrBatteryCharging, 0x0300, {kRowBcVersion}, std::nullopt},
        ConsistencyCase{"Pd20Version", {}, kGood, 0x0200, {kRowPdVersion, kRowPdVersion}, std::nullopt},
        ConsistencyCase{"Pd31Version", {}, kGood, 0x0310, {kRowPdVersion}, std::nullopt},
        // Revision 1 (PD 2.0): the operator gives the battery count.
        ConsistencyCase{"Rev20VifWithPd30", {{"PD_Specification_Revision", "1"}}, kGood, 0x0300, {kRowPdVersion, kRowPdVersion}, 1u},
        ConsistencyCase{"Rev20OperatorSaysTwo", {{"PD_Specification_Revision", "1"}}, kGood, 0x0200, {kRowNumBatteries}, 2u},
        ConsistencyCase{"Rev20OperatorSaysNone",
                        {{"PD_Specification_Revision", "1"}},
                        kGood,
                        0x0200,
                        {kRowBattery, kRowNumBatteries},
                        0u},
        ConsistencyCase{"TwoBatteriesDeclared", {}, (kGood & ~0x3800u) | 0x1000u, 0x0300, {kRowNumBatteries}, std::nullopt},
        ConsistencyCase{"SwappableSlotCounts", {{"Num_Fixed_Batteries", "0"}, {"Num_Swappable_Battery_Slots", "1"}}, kGood, 0x0300, {}, std::nullopt},
        // No VIF count has a bound of its own: five batteries agree with a NumBatteries of 5.
        ConsistencyCase{"FiveFixedBatteries", {{"Num_Fixed_Batteries", "5"}}, (kGood & ~0x3800u) | 0x2800u, 0x0300, {}, std::nullopt},
        ConsistencyCase{"BatteryBitClear", {}, kGood & ~kAttrBattery, 0x0300, {kRowBattery}, std::nullopt},
        // Without PD the state machine stands for the port type.
        ConsistencyCase{"NoPdSink",
                        {{"USB_PD_Support", "false"}, {"Type_C_State_Machine", "1"}},
                        kGood,
                        0x0300,
                        {kRowPowerDeliveryBit, kRowProviderBit},
                        1u},
        ConsistencyCase{"NoPdSource",
                        {{"USB_PD_Support", "false"}, {"Type_C_State_Machine", "0"}},
                        kGood,
                        0x0300,
                        {kRowPowerDeliveryBit, kRowConsumerBit},
                        1u},
        ConsistencyCase{"NoPdDrp", {{"USB_PD_Support", "false"}}, kGood & ~kAttrPowerDelivery, 0x0300, {}, 1u}),
    [](const testing::TestParamInfo<ConsistencyCase>& info) { return info.param.name; });

// The operator says one battery while bits 11 to 13 hold 0x1800, three. The default offered must
// be the device's own 3, and the mismatch line must name the user and not the VIF as the source.
TEST_F(PdChecksTest, TheOperatorIsOfferedTheDeclaredCountAndItsLabelIsUsed) {
  const CVendorInfoFile vif = Loaded(PdDeviceVif("rev20", {{"PD_Specification_Revision", "1"}}));
  CBOSDescriptor bos(helper);
  const Bytes set = Bos({PdCapabilityWith((kGood & ~0x3800u) | 0x1800u)});  // three declared
  bos.SetDescriptors(set.data(), nullptr);
  batteriesAnswer = 1;
  CheckPdCapabilityDescriptorConsistency(log, vif, bos, Services({}));
  EXPECT_EQ(questions, std::vector<std::string>{"How many batteries does the Device Under Test have?"});
  EXPECT_EQ(defaultsOffered, std::vector<uint32_t>{3});
  EXPECT_TRUE(log.Has("User reports and BOS do not correspond:\n  User reports: 1 battery\n  BOS: "
                      "bmAttributes.BatteryCount=3."));
}

// Two rounds on one fixture: first the operator supplies the battery facts, then the VIF. The same
// disagreement is worded by its source, and the noun follows the count.
TEST_F(PdChecksTest, TheBatteryLinesSayWhatEachSideReports) {
  const CVendorInfoFile vif = Loaded(PdDeviceVif("rev20-none", {{"PD_Specification_Revision", "1"}}));
  CBOSDescriptor bos(helper);
  Bytes pd20 = PdCapabilityWith(kGood);
  // Version 0x0200 matches a VIF of PD revision 1. With the 0x0300 of the other cases, version
  // errors would join the battery lines expected below.
  Put16(pd20, kPdVersionAt, 0x0200);
  const Bytes set = Bos({pd20});
  bos.SetDescriptors(set.data(), nullptr);
  batteriesAnswer = 0;
  CheckPdCapabilityDescriptorConsistency(log, vif, bos, Services({}));
  EXPECT_EQ(log.At(TEST_STATUS_ERROR),
            (std::vector<std::string>{
                "User reports and BOS do not correspond:\n  User reports: does not have batteries\n  BOS: "
                "bmAttributes.bmPowerSource.UsesBatteries=TRUE.",
                "User reports and BOS do not correspond:\n  User reports: 0 batteries\n  BOS: bmAttributes.BatteryCount=1."}));
  // Clears the first round. batteriesAnswer is still 0, yet the second round expects "2
  // batteries", which shows that the VIF was used.
  log = RecordingLog();
  const CVendorInfoFile two = Loaded(PdDeviceVif("two-fixed", {{"Num_Fixed_Batteries", "2"}}));
  // 0x3A00 covers the count, 0x3800, and the battery bit, 0x0200. Clearing both leaves 0x407C, a
  // device that reports no battery in either place.
  const Bytes none = Bos({PdCapabilityWith(kGood & ~0x3A00u)});
  bos.SetDescriptors(none.data(), nullptr);
  CheckPdCapabilityDescriptorConsistency(log, two, bos, Services({}));
  EXPECT_EQ(log.At(TEST_STATUS_ERROR),
            (std::vector<std::string>{
                "VIF and BOS do not correspond:\n  VIF: has batteries\n  BOS: bmAttributes.bmPowerSource.UsesBatteries=FALSE.",
                "VIF and BOS do not correspond:\n  VIF: 2 batteries\n  BOS: bmAttributes.BatteryCount=0."}));
}

// An unsuitable connector raises an exception that is caught around the Type-C step, so the steps
// for the other fields still run.
TEST_F(PdChecksTest, ATypeBConnectorCostsOnlyTheTypeCStep) {
  const CVendorInfoFile vif = Loaded(PdDeviceVif("type-b", {{"Connector_Type", "1"}}));
  CBOSDescriptor bos(helper);
  // Clears two bits on purpose. The missing PD bit must log its row, proof that the comparison
  // went on; the missing Type-C bit must not, because its step was given up.
  const Bytes set = Bos({PdCapabilityWith(kGood & ~kAttrTypeCCurrent & ~kAttrPowerDelivery)});
  bos.SetDescriptors(set.data(), nullptr);
  EXPECT_EQ(CheckPdCapabilityDescriptorConsistency(log, vif, bos, Services({})), 1u);
  EXPECT_EQ(log.caught,
            std::vector<std::string>{"Invalid Connector Type: 1 (PDUSB Certification is only offered for devices with a "
                                     "USB Type-C Upstream Facing Port.)"});
  EXPECT_EQ(log.rows, std::vector<uint32_t>{kRowPowerDeliveryBit}) << "no Type-C row; the PD step still ran";
}

// The port type decides the provider and consumer expectations, and without it the comparison
// ends: the result is 0, one exception is noted, and the absent battery line shows that the later
// steps were left out.
TEST_F(PdChecksTest, AMissingFieldStopsTheComparison) {
  const CVendorInfoFile vif = Loaded(PdDeviceVif("no-port-type", {{"PD_Port_Type", nullptr}}));
  CBOSDescriptor bos(helper);
  const Bytes set = Bos({kPdCapability});
  bos.SetDescriptors(set.data(), nullptr);
  EXPECT_EQ(CheckPdCapabilityDescriptorConsistency(log, vif, bos, Services({})), 0u);
  EXPECT_EQ(log.caught.size(), 1u);
  EXPECT_EQ(log.At(TEST_STATUS_FAIL),
            std::vector<std::string>{"The VIF does not match the PD Capabilities Descriptor for the Device Under Test."});
  EXPECT_FALSE(log.Has("Checking if DUT uses batteries."));
}

// The counterpart to the missing port type: a missing BC field is confined to its own step, the
// result stays 1, and the battery count is still compared.
TEST_F(PdChecksTest, AMissingBcFieldCostsOnlyItsStep) {
  const CVendorInfoFile vif = Loaded(PdDeviceVif("no-bc", {{"BC_1_2_Support", nullptr}}));
  CBOSDescriptor bos(helper);
  const Bytes set = Bos({kPdCapability});
  bos.SetDescriptors(set.data(), nullptr);
  EXPECT_EQ(CheckPdCapabilityDescriptorConsistency(log, vif, bos, Services({})), 1u);
  EXPECT_EQ(log.caught.size(), 1u);
  EXPECT_TRUE(log.Has("Checking number of batteries DUT uses."));
}

// The comparison expects its caller to have made sure of a PD capability. Without one it reports
// an internal error and returns 0 instead of blaming the device.
TEST_F(PdChecksTest, NoPdCapabilityIsAnInternalError) {
  CBOSDescriptor bos(helper);
  const Bytes set = Bos({kSuperSpeed});
  bos.SetDescriptors(set.data(), nullptr);
  EXPECT_EQ(CheckPdCapabilityDescriptorConsistency(log, LoadVif("pd-device-ufp.xml"), bos, Services({})), 0u);
  EXPECT_EQ(log.caught, std::vector<std::string>{"Internal Error: NULL PD Cap Descriptor."});
}

// ---- TD 9.1 ----

struct PowerStateCase {
  const char* name;
  // How the device is connected, as the log lines name it: 0 not chosen, 1 standard, 2 Type-C
  // current, 3 USB Power Delivery.
  uint8_t powerState;
  uint8_t attributes;  // of the configuration
  uint8_t maxPower;
  // Assertion rows are expected under PD. Under Type-C the same two conditions give plain fail
  // lines instead, listed in `fails`.
  std::vector<uint32_t> rows;
  std::vector<std::string> fails;
  size_t errors;
};

class ConfigurationTest : public PdChecksTest, public testing::WithParamInterface<PowerStateCase> {};

// Runs the whole body twice, first without a VIF, where it must not reach the configuration, then
// with the PD device's VIF, where the connection decides which rules apply.
TEST_P(ConfigurationTest, SelfPowerAndMaxPowerUnderThePowerConnection) {
  const PowerStateCase& c = GetParam();
  // In a configuration descriptor byte 7 is bmAttributes and byte 8 bMaxPower.
  configuration[7] = c.attributes;
  configuration[8] = c.maxPower;
  CBOSDescriptor bos(helper);
  RunConfigurationDescriptorTest(log, nullptr, false, c.powerState, 2, bos, Services({}));
  // With no VIF nothing is selected: the VIF's UFP count is the failure.
  EXPECT_TRUE(configurationIndexes.empty());
  // The first run left its own failure lines behind; the exact comparisons below need an empty
  // log.
  log = RecordingLog();
  const CVendorInfoFile vif = LoadVif("pd-device-ufp.xml");
  CBOSDescriptor real(helper);
  RunConfigurationDescriptorTest(log, &vif, false, c.powerState, 2, real,
                                 Services({0x0320, Bos({kUsb20Extension, kPdCapability}), 0}));
  EXPECT_EQ(log.rows, c.rows);
  EXPECT_EQ(log.At(TEST_STATUS_FAIL), c.fails);
  EXPECT_EQ(log.At(TEST_STATUS_ERROR).size(), c.errors);
  EXPECT_TRUE(log.Has("DUT supports USB Power Delivery.\n"));
  if (c.powerState == 0) {
    EXPECT_TRUE(configurationIndexes.empty());
    EXPECT_EQ(log.At(TEST_STATUS_ERROR), std::vector<std::string>{"Device not operating at a defined power type."});
  } else {
    // The 2 is the configuration index passed in, which must reach the callback unchanged and be
    // asked for once.
    EXPECT_EQ(configurationIndexes, std::vector<uint8_t>{2});
    char maxPower[32];
    // The raw field value is logged, not milliamperes: bMaxPower 50 gives "MaxPower = 50.".
    std::snprintf(maxPower, sizeof maxPower, "MaxPower = %d.", c.maxPower);
    EXPECT_TRUE(log.Has(maxPower));
  }
}

// The two lines differ just in the capital S of "Specification". They belong to different
// conditions, and where both fail they appear in this order.
const char* const kSpecCapital = "See USB 3.2 Specification for details.\n";
const char* const kSpecLower = "See USB 3.2 specification for details.\n";

// Self-powered is bit 6, 0x40, of the attributes. 0xE0 and 0xA0 also set bit 5, so a comparison of
// the whole byte with 0xC0 or 0x80 would get these cases wrong: 0xE0 is self-powered, 0xA0 is not.
// A standard connection skips both rules even for a bus-powered device with bMaxPower 50.
INSTANTIATE_TEST_SUITE_P(
    States, ConfigurationTest,
    testing::Values(PowerStateCase{"NoneChosen", 0, 0x80, 50, {}, {}, 1},
                    PowerStateCase{"StandardSkips", 1, 0x80, 50, {}, {}, 0},
                    PowerStateCase{"TypeCBusPowered", 2, 0x80, 50, {}, {kSpecCapital, kSpecLower}, 2},
                    PowerStateCase{"TypeCGood", 2, 0xC0, 0, {}, {}, 0},
                    PowerStateCase{"PdBusPowered", 3, 0x80, 50, {kRowSelfPowered, kRowMaxPowerZero}, {}, 2},
                    PowerStateCase{"PdSelfPoweredWithMaxPower", 3, 0xE0, 1, {kRowMaxPowerZero}, {}, 1},
                    PowerStateCase{"PdBusPoweredMaxPowerZero", 3, 0xA0, 0, {kRowSelfPowered}, {}, 1},
                    PowerStateCase{"PdGood", 3, 0xC0, 0, {}, {}, 0}),
    [](const testing::TestParamInfo<PowerStateCase>& info) { return info.param.name; });

// A power connection above 3 is no power type: its "is connected via" line
// ends the body before the configuration is read.
TEST_F(PdChecksTest, APowerStateAboveThreeEndsTheTestBeforeTheConfiguration) {
  const CVendorInfoFile vif = LoadVif("pd-device-ufp.xml");
  CBOSDescriptor real(helper);
  try {
    RunConfigurationDescriptorTest(log, &vif, false, 4, 2, real,
                                   Services({0x0320, Bos({kUsb20Extension, kPdCapability}), 0}));
    FAIL() << "no exception";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Unexpected power type: 4. (internal error)");
  }
  EXPECT_TRUE(configurationIndexes.empty());
  // That line belongs to a connection that is known but has no rules. Its absence shows that 4 is
  // not treated like the standard connection.
  EXPECT_FALSE(log.Has("Device Under Test is not currently operating via PD Power or Type-C power.  Skipping test."));
}

// Calls the check directly for a read that fails and for one that succeeds with too few bytes.
// Both are noted as caught errors and neither may log an assertion row, as nothing was learned
// about the device.
TEST_F(PdChecksTest, AnUnreadableConfigurationIsReportedAndEndsTheCheck) {
  configurationRc = static_cast<RETURN_CODE>(0x80004008u);
  CheckConfiguration(log, 0, 3, Services({}));
  EXPECT_EQ(log.caught, std::vector<std::string>{"Unable to get configuration descriptor. (status = 80004008h)"});
  // Eight bytes end just before bMaxPower.
  configurationRc = 8;
  // Leaves bytes 0 to 7, so bmAttributes is present but byte 8, bMaxPower, would lie past the end.
  // The code 8 set above has to match this size.
  configuration.resize(8);
  CheckConfiguration(log, 0, 3, Services({}));
  // The log is not cleared between the calls, so the count includes the unreadable configuration
  // from before.
  EXPECT_EQ(log.caught.size(), 2u) << "a set too short for bMaxPower";
  EXPECT_EQ(log.caught.back(), "Configuration descriptor too short: 8 bytes.");
  EXPECT_TRUE(log.rows.empty());
}

// The two values are logged before the connection is judged, so they appear even when the rules
// are skipped.
TEST_F(PdChecksTest, TheConfigurationLinesOfAStandardConnection) {
  CheckConfiguration(log, 0, 1, Services({}));
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                             "Configuration descriptor bmAttributes reports Device is SELF-POWERED.", "MaxPower = 0.",
                             "Device Under Test is not currently operating via PD Power or Type-C power.  Skipping test."}));
}

struct Td91FlowCase {
  const char* name;
  BosAnswer answer;
  bool embedded;
  // Lines that have to occur somewhere in the log; others are allowed. An empty list leaves the
  // judgement to configurationRead.
  std::vector<std::string> mustHave;
  bool configurationRead;
};

class Td91FlowTest : public PdChecksTest, public testing::WithParamInterface<Td91FlowCase> {};

// Follows the body from the BOS read to the configuration check and tells by the callback whether
// that last step was reached.
TEST_P(Td91FlowTest, OnlyAPdDeviceThatIsNotEmbeddedGetsTheConfigurationCheck) {
  const Td91FlowCase& c = GetParam();
  configuration[7] = 0x80;  // would fail under PD
  // An embedded device gets an empty VIF, since one that lists a UFP would already be stopped at
  // the selection.
  const CVendorInfoFile vif = c.embedded ? CVendorInfoFile() : LoadVif("pd-device-ufp.xml");
  CBOSDescriptor bos(helper);
  RunConfigurationDescriptorTest(log, &vif, c.embedded, 3, 0, bos, Services(c.answer));
  for (const std::string& line : c.mustHave) EXPECT_TRUE(log.Has(line)) << line;
  EXPECT_EQ(!configurationIndexes.empty(), c.configurationRead);
  // Works because attributes of 0x80 under a PD connection must log the self-powered row. Rows are
  // therefore present exactly when the check ran.
  EXPECT_EQ(log.rows.empty(), !c.configurationRead);
}

// No set and no PD capability both end in "does not support PD", the first with an extra line
// giving the reason. "EmbeddedPd" has a PD capability and still must not have its configuration
// read.
INSTANTIATE_TEST_SUITE_P(
    Flows, Td91FlowTest,
    testing::Values(
        Td91FlowCase{"NoBos",
                     {0x0210, std::nullopt, static_cast<RETURN_CODE>(0x80004008u)},
                     false,
                     {"Device Under Test does not have a BOS descriptor and so does not support PD.",
                      "Device Under Test does not support PD."},
                     false},
        Td91FlowCase{"NoPdCapability", {0x0320, Bos({kSuperSpeed}), 0}, false, {"Device Under Test does not support PD."}, false},
        Td91FlowCase{"EmbeddedPd", {0x0320, Bos({kPdCapability}), 0}, true, {}, false},
        Td91FlowCase{"Pd", {0x0320, Bos({kPdCapability}), 0}, false, {"DUT is connected via USB Power Delivery.\n"}, true}),
    [](const testing::TestParamInfo<Td91FlowCase>& info) { return info.param.name; });

// ---- TD 9.2 ----

struct Td92Case {
  const char* name;
  Bytes pdCap;
  std::vector<uint32_t> rows;
  // Versions outside the certification programme are logged as aborts and wrong lengths as fails;
  // neither logs an assertion row in these cases.
  std::vector<std::string> aborts;
  std::vector<std::string> fails;
};

class Td92FieldTest : public PdChecksTest, public testing::WithParamInterface<Td92Case> {};

// Changes one byte of a valid capability, counted from its bLength byte at 0, so a case breaks a
// single rule.
Bytes CapWith(size_t at, uint8_t value) {
  Bytes cap = kPdCapability;
  cap[at] = value;
  return cap;
}
// Sets the BC, PD and Type-C version words at offsets 12, 14 and 16. The attributes are a
// parameter because a version counts only if its support bit is set.
Bytes CapVersions(uint16_t bc, uint16_t pd, uint16_t typeC, uint32_t attributes = kGood) {
  Bytes cap = PdCapabilityWith(attributes);
  Put16(cap, 12, bc);
  Put16(cap, 14, pd);
  Put16(cap, 16, typeC);
  return cap;
}

const char* const kBcAbort =
    "Certification is not offered for devices that support this version of USB Battery Charging.  Only version 1.2 is "
    "supported.";
const char* const kPdAbort =
    "Certification is not offered for devices that support this version of USB Power Delivery.  Only versions 2.0 and "
    "3.0 is supported.";
const char* const kTypeCAbort =
    "Certification is not offered for devices that support this version of USB Type-C\u2122.  Only version 1.3 is "
    "supported.";

TEST_P(Td92FieldTest, EachFieldRuleLogsItsRow) {
  const Td92Case& c = GetParam();
  // A VIF that agrees with whatever the descriptor says of itself is not
  // what is judged here: the device is embedded (no VIF), and the operator
  // answers as its bits say.
  const uint32_t a = c.pdCap.size() >= 8 ? static_cast<uint32_t>(c.pdCap[4] | c.pdCap[5] << 8) : 0;
  // The answers are taken from the descriptor itself, so the questions cannot add a row. Bytes 4
  // and 5 are enough because both bits lie in the lower half, low byte first: 7C 4A reads as
  // 0x4A7C.
  answers["Does this device use AC Power?"] = (a & kAttrAcSupply) != 0;
  answers["Does this device use Battery Power?"] = (a & kAttrBattery) != 0;
  CBOSDescriptor bos(helper);
  RunPdCapabilityDescriptorTest(log, nullptr, true, bos, Services({0x0320, Bos({kUsb20Extension, c.pdCap}), 0}));
  EXPECT_EQ(log.rows, c.rows);
  EXPECT_EQ(log.At(TEST_STATUS_ABORT), c.aborts);
  EXPECT_EQ(log.At(TEST_STATUS_FAIL), c.fails);
}

// A row for VBUS appears whenever bit 14 is clear: 0x0174 names AC as its source and still gets
// it, and 0x0074 gets it in addition to the row for no source. A version is judged just when its
// bit claims support, so PD 3.1 aborts with the PD bit and passes without. Lengths other than 18
// end the judgement: neither 14 nor 20 bytes log a row.
INSTANTIATE_TEST_SUITE_P(
    Fields, Td92FieldTest,
    testing::Values(
        Td92Case{"Good", kPdCapability, {}, {}, {}},
        Td92Case{"ReservedByte", CapWith(3, 0x01), {kRowCapReserved}, {}, {}},
        Td92Case{"Bit0", PdCapabilityWith(kGood | 0x1), {kRowCapReservedBits}, {}, {}},
        Td92Case{"Bit7", PdCapabilityWith(kGood | 0x80), {kRowCapReservedBits}, {}, {}},
        Td92Case{"Bit16", PdCapabilityWith(0x00014104), {kRowCapReservedBits}, {}, {}},
        Td92Case{"Bit31", PdCapabilityWith(kGood | 0x80000000u), {kRowCapReservedBits}, {}, {}},
        Td92Case{"NoPowerSource", PdCapabilityWith(0x0074), {kRowPowerSourceNone, kRowUsesVbus}, {}, {}},
        Td92Case{"OnlyAc", PdCapabilityWith(0x0174), {kRowUsesVbus}, {}, {}},
        Td92Case{"Bit15", PdCapabilityWith(kGood | 0x8000), {kRowPowerSourceReserved}, {}, {}},
        Td92Case{"BatteryWithoutCount", PdCapabilityWith(kGood & ~0x3800u), {kRowNumBatteries}, {}, {}},
        Td92Case{"BcVersionOther", CapVersions(0x0110, 0x0300, 0x0130, kGood | kAttrBatteryCharging), {}, {kBcAbort}, {}},
        Td92Case{"Bc12", CapVersions(0x0120, 0x0300, 0x0130, kGood | kAttrBatteryCharging), {}, {}, {}},
        Td92Case{"Pd31", CapVersions(0, 0x0310, 0x0130), {}, {kPdAbort}, {}},
        Td92Case{"Pd20", CapVersions(0, 0x0200, 0x0130), {}, {}, {}},
        Td92Case{"Pd31WithoutPdBit", CapVersions(0, 0x0310, 0x0130, kGood & ~kAttrPowerDelivery), {}, {}, {}},
        Td92Case{"TypeC12", CapVersions(0, 0x0300, 0x0120), {}, {kTypeCAbort}, {}},
        Td92Case{"TypeC12WithoutBit", CapVersions(0, 0x0300, 0x0120, kGood & ~kAttrTypeCCurrent), {}, {}, {}},
        // A 14-byte capability: the error and fail lines and nothing else.
        Td92Case{"ShortLayout", ShortPdCapability(), {}, {}, {"Unexpected bLength field: 14. (expected 18)"}},
        Td92Case{"Length20",
                 Join({Bytes{0x14}, Bytes(kPdCapability.begin() + 1, kPdCapability.end()), Bytes{0, 0}}),
                 {},
                 {},
                 {"Unexpected bLength field: 20. (expected 18)"}}),
    [](const testing::TestParamInfo<Td92Case>& info) { return info.param.name; });

// The explanation must come directly before the fail line at the end of the log, and the operator
// must not be asked about a descriptor that cannot be read.
TEST_F(PdChecksTest, TheShortLayoutIsNamedBeforeItsFailLine) {
  CBOSDescriptor bos(helper);
  RunPdCapabilityDescriptorTest(log, nullptr, true, bos, Services({0x0320, Bos({ShortPdCapability()}), 0}));
  const std::vector<std::string> texts = log.Texts();
  // Guards the index below: size() is unsigned, so subtracting 2 from a shorter list would wrap to
  // a huge value.
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], "Unsupported PD Capability Descriptor format.  Use the old PD 2.0 18-byte format.");
  EXPECT_TRUE(questions.empty());
}

struct Td92QuestionCase {
  const char* name;
  uint32_t attributes;
  // The operator's answers, set apart from `attributes` so that the two can disagree.
  bool ac;
  bool battery;
  std::vector<uint32_t> rows;
};

class Td92QuestionTest : public PdChecksTest, public testing::WithParamInterface<Td92QuestionCase> {};

// Without a VIF the operator is the reference for AC and battery. Both questions come in a fixed
// order whatever the first answer was, and each answer is echoed in the log.
TEST_P(Td92QuestionTest, AnEmbeddedDeviceIsJudgedByTheOperatorsAnswers) {
  const Td92QuestionCase& c = GetParam();
  answers["Does this device use AC Power?"] = c.ac;
  answers["Does this device use Battery Power?"] = c.battery;
  CBOSDescriptor bos(helper);
  RunPdCapabilityDescriptorTest(log, nullptr, true, bos,
                                Services({0x0320, Bos({PdCapabilityWith(c.attributes)}), 0}));
  EXPECT_EQ(questions, (std::vector<std::string>{"Does this device use AC Power?", "Does this device use Battery Power?"}));
  EXPECT_EQ(log.rows, c.rows);
  EXPECT_TRUE(log.Has(std::string("User reported AC Power = ") + (c.ac ? "true" : "false") + "\n"));
  EXPECT_TRUE(log.Has(std::string("User reported Battery Power = ") + (c.battery ? "true" : "false") + "\n"));
  EXPECT_EQ(bosReads, 1) << "the set of an embedded device is read for its questions";
}

// A disagreement logs its row in either direction: the AC bit set against a no, and clear against
// a yes. VBUS has no question, so in "NoVbus" the clear bit alone is enough, although the answers
// agree with the other bits.
INSTANTIATE_TEST_SUITE_P(
    Answers, Td92QuestionTest,
    testing::Values(Td92QuestionCase{"Agree", kGood, false, true, {}},
                    Td92QuestionCase{"AcBitButOperatorSaysNo", kGood | kAttrAcSupply, false, true, {kRowAcSupply}},
                    Td92QuestionCase{"OperatorSaysAc", kGood, true, true, {kRowAcSupply}},
                    Td92QuestionCase{"OperatorSaysNoBattery", kGood, false, false, {kRowBattery}},
                    Td92QuestionCase{"NoVbus", (kGood & ~kAttrUsesVbus) | kAttrAcSupply, true, true, {kRowUsesVbus}}),
    [](const testing::TestParamInfo<Td92QuestionCase>& info) { return info.param.name; });

// With PD support in the VIF nothing is left to ask. A matching device logs no row but still gets
// the recommendation as a warning, which is therefore no sign of a failure.
TEST_F(PdChecksTest, APdDevicesVifAnswersInsteadOfTheOperator) {
  const CVendorInfoFile vif = LoadVif("pd-device-ufp.xml");
  CBOSDescriptor bos(helper);
  RunPdCapabilityDescriptorTest(log, &vif, false, bos, Services({0x0320, Bos({kPdCapability}), 0}));
  EXPECT_TRUE(questions.empty());
  EXPECT_TRUE(log.rows.empty()) << testing::PrintToString(log.rows);
  EXPECT_EQ(log.At(TEST_STATUS_WARNING),
            std::vector<std::string>{"Orvane recommends that PDUSB devices NOT provide PD descriptors at this time."});
  EXPECT_TRUE(log.Has("DUT has 1 battery."));
}

TEST_F(PdChecksTest, ADeviceWithoutPdInItsVifIsAskedAfterTheComparison) {
  const CVendorInfoFile vif = LoadVif("plain-device-ufp.xml");
  // The AC question is left unanswered and so counts as no, which agrees with the clear AC bit.
  // Together with one battery the answers match the descriptor, so no row is expected.
  answers["Does this device use Battery Power?"] = true;
  batteriesAnswer = 1;
  CBOSDescriptor bos(helper);
  RunPdCapabilityDescriptorTest(log, &vif, false, bos,
                                Services({0x0320, Bos({PdCapabilityWith(kGood & ~kAttrPowerDelivery & ~kAttrProvider)}), 0}));
  // The order shows the course of the body: the battery count is asked during the comparison with
  // the VIF, the two yes or no questions after it.
  EXPECT_EQ(questions, (std::vector<std::string>{"How many batteries does the Device Under Test have?",
                                                 "Does this device use AC Power?", "Does this device use Battery Power?"}));
  EXPECT_TRUE(log.rows.empty()) << testing::PrintToString(log.rows);
}

// A device without the capability is a regular end: the body says so and stops before the warning
// and the questions.
TEST_F(PdChecksTest, Td92EndsWithoutAPdCapability) {
  const CVendorInfoFile vif = LoadVif("plain-device-ufp.xml");
  CBOSDescriptor bos(helper);
  RunPdCapabilityDescriptorTest(log, &vif, false, bos, Services({0x0320, Bos({kSuperSpeed}), 0}));
  EXPECT_TRUE(log.Has("Device Under Test does not have a PD Capability Descriptor."));
  EXPECT_TRUE(log.At(TEST_STATUS_WARNING).empty());
  EXPECT_TRUE(questions.empty());
}

// ---- TD 9.3 ----

struct Td93Case {
  const char* name;
  uint32_t attributes;
  // Battery Info descriptors placed after the PD capability, in this order; error lines refer to
  // them by position, starting at 0.
  std::vector<Bytes> batteries;
  std::vector<uint32_t> rows;
  std::vector<std::string> errors;
};

class Td93Test : public PdChecksTest, public testing::WithParamInterface<Td93Case> {};

// Builds a set with any number of batteries, runs the body with the PD device's VIF and compares
// rows and errors in order.
TEST_P(Td93Test, OneUniqueBatteryInfoPerBattery) {
  const Td93Case& c = GetParam();
  Bytes set = Bos({kUsb20Extension, PdCapabilityWith(c.attributes)});
  for (const Bytes& battery : c.batteries) set.insert(set.end(), battery.begin(), battery.end());
  // The batteries were appended behind the finished set, so its header has to be brought up to
  // date. Byte 4 counts the capabilities: the USB 2.0 extension and the PD capability make 2, and
  // three batteries make it 5.
  set[4] = static_cast<uint8_t>(2 + c.batteries.size());
  // Bytes 2 and 3 hold the total length. This comes after the insertions, as the size is final
  // only then; with the old length the batteries would lie outside the set.
  Put16(set, 2, static_cast<uint16_t>(set.size()));
  const CVendorInfoFile vif = LoadVif("pd-device-ufp.xml");
  CBOSDescriptor bos(helper);
  RunBatteryInfoDescriptorTest(log, &vif, false, bos, Services({0x0320, set, 0}));
  EXPECT_EQ(log.rows, c.rows);
  EXPECT_EQ(log.At(TEST_STATUS_ERROR), c.errors);
  // Each descriptor is printed once, even if its count, id or length is wrong.
  EXPECT_EQ(log.Count("Battery Info Capability Descriptor:"), c.batteries.size());
}

const char* const kCountMismatch =
    "Number of Battery Capability descriptors does not match number reported in PD Capability descriptor.";

// Byte 6 is the battery id, the number the uniqueness errors quote.
Bytes BatteryId(uint8_t id) { return BatteryWith(6, id); }

// An id is reported against the first descriptor that used it: with 1, 1, 1 both repeats name
// descriptor 0, and with 0, 7, 7 the last one names descriptor 1. A missing descriptor can break
// two rules: one battery declared and none given logs the count row and then the presence row.
// With the battery bit clear but a count of 1, the count still matches and the presence row comes
// alone.
INSTANTIATE_TEST_SUITE_P(
    Batteries, Td93Test,
    testing::Values(
        Td93Case{"OneBattery", kGood, {kBatteryInfo}, {}, {}},
        Td93Case{"NoBatteries", kGood & ~0x3A00u, {}, {}, {}},
        Td93Case{"TwoDeclaredOneGiven", (kGood & ~0x3800u) | 0x1000u, {kBatteryInfo},
                 {kRowBatteryInfoPerBattery},
                 {kCountMismatch, "Battery count: 2, Battery Capability Descriptor count: 1"}},
        Td93Case{"BatteryBitWithoutDescriptors", kGood, {}, {kRowBatteryInfoPerBattery, kRowBatteryInfoPresent},
                 {kCountMismatch, "Battery count: 1, Battery Capability Descriptor count: 0"}},
        Td93Case{"DescriptorWithoutBatteryBit", kGood & ~kAttrBattery, {kBatteryInfo}, {kRowBatteryInfoPresent}, {}},
        Td93Case{"SameIdThrice", (kGood & ~0x3800u) | 0x1800u, {BatteryId(1), BatteryId(1), BatteryId(1)},
                 {kRowBatteryIdUnique, kRowBatteryIdUnique},
                 {"Battery Id 1 is not unique: it was already used in battery descriptor 0.",
                  "Battery Id 1 is not unique: it was already used in battery descriptor 0."}},
        Td93Case{"SecondRepeatsFirst", (kGood & ~0x3800u) | 0x1800u, {BatteryId(0), BatteryId(7), BatteryId(7)},
                 {kRowBatteryIdUnique},
                 {"Battery Id 7 is not unique: it was already used in battery descriptor 1."}},
        Td93Case{"SerialZero", kGood, {BatteryWith(4, 0)}, {kRowSerialString}, {}},
        Td93Case{"ReservedSet", kGood, {BatteryWith(7, 0x80)}, {kRowBatteryReserved}, {}},
        // 26 bytes: two more than its layout, which are not its fields.
        Td93Case{"Length26", kGood, {Join({BatteryWith(0, 26), Bytes{0, 0}})}, {kRowBatteryLength}, {}},
        // 20 bytes: its last capacity lies outside and reads as 0.
        Td93Case{"Length20", kGood, {[] { Bytes b = BatteryWith(0, 20); b.resize(20); return b; }()}, {kRowBatteryLength}, {}}),
    [](const testing::TestParamInfo<Td93Case>& info) { return info.param.name; });

// The set does contain a battery descriptor, yet it must not be printed: without a readable PD
// capability there is no battery count to hold it against.
TEST_F(PdChecksTest, Td93StopsAtTheShortLayout) {
  const CVendorInfoFile vif = LoadVif("pd-device-ufp.xml");
  CBOSDescriptor bos(helper);
  const Bytes set = Bos({ShortPdCapability(), kBatteryInfo});
  RunBatteryInfoDescriptorTest(log, &vif, false, bos, Services({0x0320, set, 0}));
  EXPECT_EQ(log.At(TEST_STATUS_ERROR), std::vector<std::string>{"Unexpected PD Capability Descriptor length: 14. (18 expected)"});
  EXPECT_EQ(log.At(TEST_STATUS_ABORT), std::vector<std::string>{"Unsupported PD Capability Descriptor format."});
  EXPECT_EQ(log.Count("Battery Info Capability Descriptor:"), 0u);
}

// The fail line from the presence check has to be the sole one; the body must not go on to judge
// the battery descriptor in the same set.
TEST_F(PdChecksTest, Td93GoesNoFurtherThanTheSelectionForATypeBProduct) {
  const CVendorInfoFile vif = LoadVif("type-b-port-ufp.xml");
  CBOSDescriptor bos(helper);
  RunBatteryInfoDescriptorTest(log, &vif, false, bos, Services({0x0320, Bos({kPdCapability, kBatteryInfo}), 0}));
  EXPECT_EQ(log.At(TEST_STATUS_FAIL), std::vector<std::string>{kNotAllowed});
  EXPECT_EQ(log.Count("Battery Info Capability Descriptor:"), 0u);
}

}  // namespace

namespace {

using namespace plug;

// A VIF number the checks add or scale: the number whatever its size, as
// long as it is one and fits the field's 32 bits; otherwise an error naming
// the field and its text (a text read as 0xFFFFFFFF, or a value cut to 32
// bits, once passed as a count).
struct VifNumberCase {
  const char* name;
  // Passed to CVIFField as its first argument. It lets the same text be tried as a number field
  // and as a text field.
  bool numeric;
  const char* value;
  // Empty means that VifNumber must throw, and `message` then holds the full text. Otherwise
  // `message` is null and not looked at.
  std::optional<uint64_t> expected;
  const char* message;
};

class VifNumberTable : public testing::TestWithParam<VifNumberCase> {};

TEST_P(VifNumberTable, IsTheNumberOrAFailureNamingTheField) {
  const VifNumberCase& c = GetParam();
  // The name is fixed because the expected messages quote it, and the indexes are left open, as
  // the number does not depend on where the field stands.
  const CVIFField field(c.numeric, "Num_Fixed_Batteries", c.value, CVIFField::UNSPECIFIED_INDEX,
                        CVIFField::UNSPECIFIED_INDEX, CVIFField::UNSPECIFIED_INDEX);
  if (c.expected) {
    EXPECT_EQ(VifNumber(field), *c.expected);
    return;
  }
  try {
    VifNumber(field);
    // FAIL ends the test here, so a value returned where an error is due cannot pass unnoticed.
    FAIL() << "no error";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
}

// 4294967295 is the largest value of 32 bits, 0xFFFFFFFF, and must be accepted as a number; one
// more is refused, not cut to 0. Hex with 0x and the word YES are numbers too. "many" gives the
// same message whether the field is marked numeric or not.
INSTANTIATE_TEST_SUITE_P(
    Cases, VifNumberTable,
    testing::Values(VifNumberCase{"Zero", true, "0", 0, nullptr},
                    // No field has a bound of its own: five batteries are five.
                    VifNumberCase{"Five", true, "5", 5, nullptr},
                    VifNumberCase{"Hex", true, "0x3FF", 0x3FF, nullptr},
                    VifNumberCase{"Yes", true, "YES", 1, nullptr},
                    VifNumberCase{"Top32Bits", true, "4294967295", 0xFFFFFFFFu, nullptr},
                    VifNumberCase{"Past32Bits", true, "4294967296", std::nullopt,
                                  "VIF field Num_Fixed_Batteries is 4294967296, which does not fit its 32 bits."},
                    VifNumberCase{"NoNumber", true, "many", std::nullopt,
                                  "VIF field Num_Fixed_Batteries holds \"many\", which is not a number."},
                    VifNumberCase{"TextField", false, "many", std::nullopt,
                                  "VIF field Num_Fixed_Batteries holds \"many\", which is not a number."}),
    [](const testing::TestParamInfo<VifNumberCase>& info) { return std::string(info.param.name); });

}  // namespace
