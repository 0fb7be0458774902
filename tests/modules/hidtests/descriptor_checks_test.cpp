// The HID descriptor's fields, its class descriptor entries, the item walks
// of a report descriptor, and TD 1.01 and TD 1.02 over annotated sets.
#include <gtest/gtest.h>

#include "hid_fixtures.h"

namespace hidtest {
namespace {

using hsdevtest::OrderedLog;

// ---- CheckHidDescriptor ----

struct FieldCase {
  const char* name;
  Bytes descriptor;
  // Kept apart from the rows because the two can differ: a reserved class descriptor type logs row
  // 471 and the check still succeeds.
  bool passes;
  std::vector<uint32_t> rows;
  const char* line;  // a line it writes
  TEST_STATUS lineStatus;
};

class HidDescriptorFieldsTest : public testing::TestWithParam<FieldCase> {};

// Feeds raw bytes to the check, with no device involved. The rows have to match exactly and in
// order, while the line only has to be among those written, with the given status.
TEST_P(HidDescriptorFieldsTest, JudgesTheFieldsInOrder) {
  const FieldCase& c = GetParam();
  OrderedLog log;
  const RETURN_CODE rc = hid::CheckHidDescriptor(log, c.descriptor);
  EXPECT_EQ(!checkkit::RequestFailed(rc), c.passes);
  EXPECT_EQ(log.usb2, c.rows);
  const ssdevtest::RecordedLine* line = log.Find(c.line);
  // Fatal, because the next line reads through the pointer.
  ASSERT_NE(line, nullptr) << c.line;
  EXPECT_EQ(line->status, c.lineStatus);
}

// The baseline the field cases vary: length 9, type 21h, release 0x0111 stored low byte first,
// country 0, and one entry of type 22h with length 0x3F.
const Bytes kGoodHid = HidDescriptor(0x3F);  // 09 21 11 01 00 01 22 3F 00

// The length has two rules, and the cases tell them apart. Ten bytes leave 10 - 9 = 1, not a
// multiple of 3, so row 466 is logged, and 467 is not added although 6 + 3 * 1 is not 10 either.
// Twelve bytes leave 3 and get past that rule, but one entry needs 6 + 3 * 1 = 9, so row 467 is
// logged.
INSTANTIATE_TEST_SUITE_P(
    Cases, HidDescriptorFieldsTest,
    testing::Values(
        FieldCase{"NineBytesWithAReportEntry", kGoodHid, true, {}, "HID report descriptor length : 0x3F\n",
                  TEST_STATUS_INFO},
        // bLength 12 needs bNumDescriptors 2.
        FieldCase{"TwelveBytesWithOneEntry", {12, 0x21, 0x11, 0x01, 0, 1, 0x22, 0x3F, 0, 0x23, 0x10, 0}, false, {467},
                  "row 467", TEST_STATUS_FAIL},
        FieldCase{"TenBytes", {10, 0x21, 0x11, 0x01, 0, 1, 0x22, 0x3F, 0, 0}, false, {466},
                  "Incorret HID descriptor total length. (DescLength - 9) should be multiple of 3 bytes\n",
                  TEST_STATUS_ERROR},
        FieldCase{"BelowNine", {6, 0x21, 0x11, 0x01, 0, 0}, false, {466}, "row 466", TEST_STATUS_FAIL},
        // A copy shorter than its own bLength is not read past its end.
        FieldCase{"CutShort", {9, 0x21, 0x11, 0x01, 0, 1, 0x22}, false, {466}, "row 466", TEST_STATUS_FAIL},
        FieldCase{"Release0111", HidDescriptor(0x3F, 0x0111), true, {}, "HID specification version : 0x111\n",
                  TEST_STATUS_INFO},
        FieldCase{"Release0100", HidDescriptor(0x3F, 0x0100), true, {}, "HID specification version : 0x100\n",
                  TEST_STATUS_INFO},
        FieldCase{"Release0011", HidDescriptor(0x3F, 0x0011), false, {469}, "Invalid HID specification version : 0x11\n",
                  TEST_STATUS_ERROR},
        FieldCase{"Release00FF", HidDescriptor(0x3F, 0x00FF), false, {469}, "Invalid HID specification version : 0xFF\n",
                  TEST_STATUS_ERROR},
        FieldCase{"Country35", HidDescriptor(0x3F, 0x0111, 35), true, {}, "CountryCode : 0x23\n", TEST_STATUS_INFO},
        FieldCase{"Country36", HidDescriptor(0x3F, 0x0111, 36), true, {},
                  "Using reserved values (36 to 255 reserved) for Country Code : 0x24\n", TEST_STATUS_WARNING},
        FieldCase{"WrongType", {9, 0x22, 0x11, 0x01, 0, 1, 0x22, 0x3F, 0}, false, {468},
                  "Invalid HID descriptor type : 0x22\n", TEST_STATUS_ERROR},
        // A physical descriptor alone: no report descriptor entry.
        FieldCase{"NoReportEntry", {9, 0x21, 0x11, 0x01, 0, 1, 0x23, 0x10, 0}, false, {470},
                  "HID physical descriptor length : 0x10\n", TEST_STATUS_INFO},
        // Types 24h to 2Fh are reserved: the row, while the result stands.
        FieldCase{"Optional24", {12, 0x21, 0x11, 0x01, 0, 2, 0x22, 0x3F, 0, 0x24, 0x10, 0}, true, {471},
                  "Illegal HID optional descriptor type : 0x24\n", TEST_STATUS_ERROR},
        FieldCase{"Optional2F", {12, 0x21, 0x11, 0x01, 0, 2, 0x2F, 0x10, 0, 0x22, 0x3F, 0}, true, {471},
                  "Illegal HID optional descriptor type : 0x2F\n", TEST_STATUS_ERROR},
        FieldCase{"Optional30", {12, 0x21, 0x11, 0x01, 0, 2, 0x22, 0x3F, 0, 0x30, 0x10, 0}, true, {},
                  "HID optional descriptor length : 0x10\n", TEST_STATUS_INFO},
        FieldCase{"Optional23Twice", {12, 0x21, 0x11, 0x01, 0, 2, 0x23, 0x10, 0, 0x22, 0x3F, 0}, true, {},
                  "Number of other descriptors present : 0x2\n", TEST_STATUS_INFO}),
    [](const testing::TestParamInfo<FieldCase>& info) { return info.param.name; });

// The descriptor's length is told before its type.
TEST(HidDescriptorFieldsTest, TheLengthLineComesFirst) {
  OrderedLog log;
  hid::CheckHidDescriptor(log, kGoodHid);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.front().text, "HID descriptor total length : 0x9\n");
  // Positions count from 0, so the type is the second line written.
  EXPECT_EQ(log.PositionOf("HID descriptor type : 0x21\n"), 1u);
}

// ---- the report descriptor's length in a HID descriptor ----

struct LengthCase {
  const char* name;
  Bytes answer;
  // No value means that no report descriptor entry is expected to be found.
  std::optional<uint16_t> length;
};

class HidReportLengthTest : public testing::TestWithParam<LengthCase> {};

// Checks which entries are read when the entry count, bLength and the number of bytes received
// disagree.
TEST_P(HidReportLengthTest, ReadsOnlyEntriesInsideTheDescriptorAndTheBytes) {
  uint16_t length = 0;
  const bool found = hid::ReportDescriptorLengthIn(GetParam().answer, length);
  // Result and length are folded into one optional, so whatever is left in length after a failed
  // search is not compared.
  EXPECT_EQ(found ? std::optional<uint16_t>(length) : std::nullopt, GetParam().length);
}

// Entries begin at byte 6 and take 3 bytes each, so the second spans bytes 9 to 11. In "Second"
// those are 22 34 12, which gives 0x1234 with the low byte first. With bLength 9 the second entry
// lies outside, whatever the count claims or however many bytes follow.
INSTANTIATE_TEST_SUITE_P(
    Cases, HidReportLengthTest,
    testing::Values(LengthCase{"First", kGoodHid, 0x3F},
                    LengthCase{"Second", {12, 0x21, 0x11, 0x01, 0, 2, 0x23, 0x10, 0, 0x22, 0x34, 0x12}, 0x1234},
                    // Nine bytes that claim five entries: only the one inside them counts.
                    LengthCase{"ClaimsFiveHoldsOne", {9, 0x21, 0x11, 0x01, 0, 5, 0x22, 0x32, 0}, 0x32},
                    LengthCase{"ClaimsTwoHoldsOne", {9, 0x21, 0x11, 0x01, 0, 2, 0x23, 0x32, 0}, std::nullopt},
                    // bLength 12, but only 10 bytes came.
                    LengthCase{"FewerBytesThanItsLength", {12, 0x21, 0x11, 0x01, 0, 2, 0x23, 0x10, 0, 0x22}, std::nullopt},
                    // bLength 9 on 12 bytes: the entry beyond bLength is not read.
                    LengthCase{"EntryBeyondItsLength", {9, 0x21, 0x11, 0x01, 0, 2, 0x23, 0x10, 0, 0x22, 0x3F, 0},
                               std::nullopt},
                    LengthCase{"NoEntries", {6, 0x21, 0x11, 0x01, 0, 0}, std::nullopt},
                    LengthCase{"Empty", {}, std::nullopt}),
    [](const testing::TestParamInfo<LengthCase>& info) { return info.param.name; });

// ---- item walks ----

struct ItemCase {
  const char* name;
  Bytes descriptor;
  // True when the items fill the bytes exactly. An empty descriptor counts as whole, with zero
  // items.
  bool whole;
  // For a descriptor that is not whole the counts are 0, not the number of items met before the
  // bad one: 05 01 C1 holds one complete item and still expects 0.
  uint32_t items, inputs, reportIds;
};

class HidItemWalkTest : public testing::TestWithParam<ItemCase> {};

// Runs both counting functions over the same bytes, since they have to agree on where items end
// but report a bad length differently.
TEST_P(HidItemWalkTest, CountsItemsByTheirSizeCodes) {
  const ItemCase& c = GetParam();
  OrderedLog log;
  // Starting from 99 shows that the function writes the count itself, also when the result is 0 or
  // a failure.
  uint32_t items = 99;
  EXPECT_EQ(!checkkit::RequestFailed(hid::CountReportDescriptorItems(log, c.descriptor, items)), c.whole);
  EXPECT_EQ(items, c.items);
  EXPECT_EQ(log.Has("Report descriptor length is incorrect\n"), !c.whole);
  // This walk reports a wrong length by a line and its result alone; the row is left to the
  // caller.
  EXPECT_TRUE(log.usb2.empty());
  // A log of its own, so that row 474 from the second walk cannot be confused with the check on
  // the first.
  OrderedLog idLog;
  uint32_t inputs = 99, ids = 99;
  EXPECT_EQ(!checkkit::RequestFailed(hid::CountInputAndReportIdItems(idLog, c.descriptor, inputs, ids)), c.whole);
  EXPECT_EQ(inputs, c.inputs);
  EXPECT_EQ(ids, c.reportIds);
  // The same overrun that gave a line without a row above logs row 474 here.
  EXPECT_EQ(idLog.usb2, c.whole ? std::vector<uint32_t>{} : std::vector<uint32_t>{474});
}

// The low two bits of a prefix give the data size: 0, 1 and 2 mean that many bytes, 3 means 4.
// "EverySize" is 2 + 3 + 5 + 1 = 11 bytes in 4 items. The remaining bits tell the kind, so 80h,
// 81h and 82h are all Input and 84h and 85h are both Report ID. FEh has size code 2, so FE 00 F0
// is a single 3-byte item.
INSTANTIATE_TEST_SUITE_P(
    Cases, HidItemWalkTest,
    testing::Values(
        ItemCase{"Empty", {}, true, 0, 0, 0},
        // Usage Page (1 byte), Logical Maximum (2 bytes), a 4-byte Usage, End Collection.
        ItemCase{"EverySize", {0x05, 0x01, 0x26, 0xFF, 0x00, 0x0B, 1, 2, 3, 4, 0xC0}, true, 4, 0, 0},
        // Input items of 0, 1 and 2 data bytes; Report ID items of 1 and 0.
        ItemCase{"InputsAndIds", {0x80, 0x81, 0x02, 0x82, 0x02, 0x00, 0x85, 0x01, 0x84}, true, 5, 3, 2},
        // Output (0x91) and Feature (0xB1) are not Input items.
        ItemCase{"OutputAndFeature", {0x85, 0x02, 0x91, 0x02, 0xB1, 0x02}, true, 3, 0, 1},
        ItemCase{"LastItemRunsPast", {0x05, 0x01, 0xC1}, false, 0, 0, 0},
        ItemCase{"FourByteItemRunsPast", {0x81, 0x02, 0x87, 0x01, 0x00}, false, 0, 0, 0},
        // A long item's prefix counts as a 2-byte short item.
        ItemCase{"LongItemPrefix", {0xFE, 0x00, 0xF0}, true, 1, 0, 0}),
    [](const testing::TestParamInfo<ItemCase>& info) { return info.param.name; });

// ---- TD 1.01 ----

struct LayoutCase {
  const char* name;
  Bytes set;
  std::vector<uint32_t> rows;
  // The complete list of draft lines expected. An interface that breaks a rule gets none, so cases
  // with a fault list just the lines of their other interfaces.
  std::vector<std::string> draftLines;
};

class HidWhichSpecCompliantTest : public testing::TestWithParam<LayoutCase> {};

// Runs the walk over a single set at the current speed. The test has to fail exactly when a row is
// expected, so a draft line alone does not affect the status.
TEST_P(HidWhichSpecCompliantTest, EachHidInterfaceHasOneHidDescriptorAndAnEndpoint) {
  const LayoutCase& c = GetParam();
  FakeConfigurations config;
  config.sets = {c.set};
  OrderedLog log;
  checkkit::TestStatusWord status;
  hid::RunWhichSpecCompliant(log, status, false, config.Services());
  EXPECT_EQ(log.usb2, c.rows);
  EXPECT_EQ(status.Failed(), !c.rows.empty());
  for (const std::string& line : c.draftLines) EXPECT_TRUE(log.Has(line)) << line;
  // Finding the expected lines would not reveal an extra one, so their number is compared as well.
  EXPECT_EQ(log.CountContaining("Compliant"), c.draftLines.size());
}

// The order of the first endpoint and the HID descriptor decides the draft: HID descriptor first
// is draft 4, endpoint first is draft 3. Row 460 stands for none as well as for two HID
// descriptors, and row 461 for an interface without an endpoint; both can be logged for one
// interface.
INSTANTIATE_TEST_SUITE_P(
    Cases, HidWhichSpecCompliantTest,
    testing::Values(
        LayoutCase{"HidBeforeEndpoint", ConfigurationSet(1, {HidInterface(0), HidDescriptor(0x3F), InterruptIn()}), {},
                   {"Interface 0x0 Alternate Setting 0x0 is draft 4 Compliant\n"}},
        LayoutCase{"HidAfterEndpoint", ConfigurationSet(1, {HidInterface(0), InterruptIn(), HidDescriptor(0x3F)}), {},
                   {"Interface 0x0 Alternate Setting 0x0 is draft 3 Compliant\n"}},
        // The first interface's descriptors end where the next begins.
        LayoutCase{"TwoInterfaces",
                   ConfigurationSet(2, {HidInterface(0), HidDescriptor(0x3F), InterruptIn(), HidInterface(1, 0, 0, 1),
                                        InterruptIn(0x82), HidDescriptor(0x10)}),
                   {},
                   {"Interface 0x0 Alternate Setting 0x0 is draft 4 Compliant\n",
                    "Interface 0x1 Alternate Setting 0x1 is draft 3 Compliant\n"}},
        LayoutCase{"TwoHidDescriptors",
                   ConfigurationSet(1, {HidInterface(0), HidDescriptor(0x3F), HidDescriptor(0x3F), InterruptIn()}),
                   {460},
                   {}},
        // The last interface is measured to the end of the set.
        LayoutCase{"TwoHidDescriptorsInTheLastInterface",
                   ConfigurationSet(2, {HidInterface(0), HidDescriptor(0x3F), InterruptIn(), HidInterface(1),
                                        HidDescriptor(0x3F), InterruptIn(0x82), HidDescriptor(0x3F)}),
                   {460},
                   {"Interface 0x0 Alternate Setting 0x0 is draft 4 Compliant\n"}},
        // The HID descriptor of the next interface is not this one's.
        LayoutCase{"HidDescriptorOnlyInTheNextInterface",
                   ConfigurationSet(2, {HidInterface(0), InterruptIn(), Interface(1, 0, 1, 0xFF), HidDescriptor(0x3F),
                                        InterruptIn(0x82)}),
                   {460},
                   {}},
        LayoutCase{"NoEndpoint", ConfigurationSet(1, {Interface(0, 0, 0, 3, 1, 1), HidDescriptor(0x3F)}), {461}, {}},
        // Only the first endpoint and the next interface count.
        LayoutCase{"EndpointsAroundTheHidDescriptor",
                   ConfigurationSet(1, {HidInterface(0), InterruptIn(), HidDescriptor(0x3F), Endpoint(0x01, 3, 8, 10)}),
                   {},
                   {"Interface 0x0 Alternate Setting 0x0 is draft 3 Compliant\n"}},
        LayoutCase{"EndpointOnlyInALaterInterface",
                   ConfigurationSet(3, {HidInterface(0), HidDescriptor(0x3F), Interface(1, 0, 1, 0xFF), InterruptIn(),
                                        Interface(2, 0, 1, 0xFF), InterruptIn(0x82)}),
                   {461},
                   {}},
        LayoutCase{"NeitherInTheLastInterface", ConfigurationSet(1, {HidInterface(0)}), {460, 461}, {}},
        LayoutCase{"VendorInterfaceIsNotJudged", ConfigurationSet(1, {Interface(0, 0, 0, 0xFF)}), {}, {}},
        LayoutCase{"NoInterface", ConfigurationSet(0, {}), {35}, {}}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

TEST(HidWhichSpecCompliantTest, EveryConfigurationIsWalkedAndAFailedReadMovesOn) {
  FakeConfigurations config;
  const Bytes good = ConfigurationSet(1, {HidInterface(0), HidDescriptor(0x3F), InterruptIn()});
  // The second set is a good one, so row 4 can come from its failed read alone. The third lacks a
  // HID descriptor and gives row 460, which proves the walk went on after the failure.
  config.sets = {good, good, ConfigurationSet(1, {HidInterface(0), InterruptIn()})};
  config.failingSets = {1};
  OrderedLog log;
  checkkit::TestStatusWord status;
  hid::RunWhichSpecCompliant(log, status, false, config.Services());
  EXPECT_EQ(config.requests, (std::vector<std::string>{"set 0", "set 1", "set 2"}));
  EXPECT_EQ(log.usb2, (std::vector<uint32_t>{4, 460}));
  EXPECT_TRUE(status.Failed());
}

// The flag changes both the sets that are read and the row of a failed read: 5 here, where the
// current speed logs 4.
TEST(HidWhichSpecCompliantTest, TheOtherSpeedWalksTheOtherSpeedSetsWithTheirRows) {
  FakeConfigurations config;
  // The second set is empty but also marked as failing, so it is not judged and adds no row beyond
  // 5.
  config.otherSpeedSets = {ConfigurationSet(1, {HidInterface(0), InterruptIn(), HidDescriptor(0x3F)}), Bytes{}};
  config.failingSets = {1};
  OrderedLog log;
  checkkit::TestStatusWord status;
  hid::RunWhichSpecCompliant(log, status, true, config.Services());
  EXPECT_EQ(config.requests, (std::vector<std::string>{"other-speed set 0", "other-speed set 1"}));
  EXPECT_EQ(log.usb2, std::vector<uint32_t>{5});
  EXPECT_TRUE(log.Has("Interface 0x0 Alternate Setting 0x0 is draft 3 Compliant\n"));
}

// The row depends on the descriptor that supplies the count: 2 for the device descriptor, 7 for
// the device qualifier at the other speed. Without a count no set is requested.
TEST(HidWhichSpecCompliantTest, NoConfigurationCountEndsTheTestWithTheSpeedsRow) {
  for (const bool otherSpeed : {false, true}) {
    FakeConfigurations config;
    config.countFails = kStall;
    OrderedLog log;
    checkkit::TestStatusWord status;
    hid::RunWhichSpecCompliant(log, status, otherSpeed, config.Services());
    EXPECT_EQ(log.usb2, std::vector<uint32_t>{otherSpeed ? 7u : 2u});
    EXPECT_TRUE(log.Has("Not able to get possible configurations of device\n"));
    EXPECT_TRUE(status.Failed());
    EXPECT_TRUE(config.requests.empty());
  }
}

// ---- the HID descriptor in a configuration set ----

struct CopyCase {
  const char* name;
  uint8_t number, alternate;
  // Tells whether the call succeeds, not whether a descriptor was found. An interface or alternate
  // setting that is absent from the set is a success with an empty copy, and callers have to check
  // for that.
  bool found;
  Bytes copy;
  const char* line;
};

class HidConfigurationCopyTest : public testing::TestWithParam<CopyCase> {};

// All cases search the same set, so each differs just in the interface number and alternate
// setting asked for.
TEST_P(HidConfigurationCopyTest, FindsTheDescriptorThatFollowsTheInterface) {
  const CopyCase& c = GetParam();
  FakeConfigurations config;
  // Interface 0 has two alternate settings with different HID descriptors, the second after its
  // endpoint. Interface 1 is not of the HID class although a HID descriptor follows it, and
  // interface 2 is of the class but has none.
  config.sets = {ConfigurationSet(3, {HidInterface(0), HidDescriptor(0x3F), InterruptIn(), HidInterface(0, 1, 1, 1),
                                      InterruptIn(), HidDescriptor(0x10), Interface(1, 0, 1, 0xFF), HidDescriptor(0x20),
                                      InterruptIn(0x82), HidInterface(2), InterruptIn(0x83)})};
  OrderedLog log;
  // Filled beforehand, so that a call which leaves the output untouched differs from one that
  // empties it.
  Bytes copy = {1, 2, 3};
  const RETURN_CODE rc = hid::GetHidDescriptorFromConfiguration(log, config.Services(), 0, c.number, c.alternate, false, copy);
  EXPECT_EQ(!checkkit::RequestFailed(rc), c.found);
  EXPECT_EQ(copy, c.copy);
  if (c.line[0] != '\0') {
    EXPECT_TRUE(log.Has(c.line)) << c.line;
  } else {
    // A case without a line expects silence, including the two that ask for a missing interface or
    // alternate setting.
    EXPECT_TRUE(log.lines.empty());
  }
}

// Three outcomes: a copy, success with an empty copy for an absent interface, and failure for one
// that is present but not HID or lacks the descriptor. In an endpoint descriptor the address and
// attributes sit at bytes 2 and 3, where an interface descriptor has its number and alternate
// setting, so the walk has to check the type before comparing them.
INSTANTIATE_TEST_SUITE_P(
    Cases, HidConfigurationCopyTest,
    testing::Values(CopyCase{"AlternateSettingZero", 0, 0, true, HidDescriptor(0x3F), ""},
                    CopyCase{"AlternateSettingOne", 0, 1, true, HidDescriptor(0x10), ""},
                    CopyCase{"NoSuchInterface", 4, 0, true, {}, ""},
                    CopyCase{"NoSuchAlternateSetting", 2, 1, true, {}, ""},
                    // The endpoint 81h (attributes 3) is no interface 81h of alternate setting 3.
                    CopyCase{"AnEndpointIsNoInterface", 0x81, 3, true, {}, ""},
                    CopyCase{"NotAHidInterface", 1, 0, false, {}, "Interface is NOT a HID complaint interface\n"},
                    CopyCase{"HidInterfaceWithoutOne", 2, 0, false, {},
                             "Could not get HID descriptor for interface and alternate setting\n"}),
    [](const testing::TestParamInfo<CopyCase>& info) { return info.param.name; });

// An interface descriptor too short to hold its alternate setting is passed
// over, not taken for the interface asked for.
TEST(HidConfigurationCopyTest, AnInterfaceDescriptorShortOfItsAlternateSettingIsPassedOver) {
  FakeConfigurations config;
  // The 3-byte descriptor has type 4 and number 0, like the interface asked for, but it ends
  // before byte 3, where the alternate setting would be. The walk has to step over it by its
  // length of 3 and go on to the real interface.
  config.sets = {ConfigurationSet(3, {Bytes{3, 4, 0}, HidInterface(0), HidDescriptor(0x3F), InterruptIn()})};
  OrderedLog log;
  Bytes copy;
  EXPECT_FALSE(checkkit::RequestFailed(hid::GetHidDescriptorFromConfiguration(log, config.Services(), 0, 0, 0, false, copy)));
  EXPECT_EQ(copy, HidDescriptor(0x3F));
  EXPECT_TRUE(log.lines.empty());
}

// A descriptor is read in two steps, nine bytes and then its full length. When the first step
// fails there is no length to ask for, so the second must not be sent.
TEST(HidConfigurationCopyTest, AFailedFirstReadIsTheOnlyRead) {
  FakeHidDevice device;
  device.hidFails = kTimeOut;
  OrderedLog log;
  // Not empty at the start, so the check below proves that a failed read clears the output.
  Bytes descriptor = {1};
  // The device's own error code comes back unchanged.
  EXPECT_EQ(hid::GetHidDescriptorForInterface(log, device.Services(), 2, descriptor), kTimeOut);
  EXPECT_EQ(device.requests, std::vector<std::string>{"GET_DESCRIPTOR(HID) 2 9"});
  EXPECT_TRUE(descriptor.empty());
  EXPECT_TRUE(log.Has("Could not get HID descriptor for interface number : 0x2\n"));
}

TEST(HidConfigurationCopyTest, ASetThatCannotBeReadIsSaid) {
  FakeConfigurations config;
  OrderedLog log;
  Bytes copy;
  // No set was given to the fake, so index 3 cannot be read. The result here is the module's own
  // failure code, and the line names the index in hexadecimal.
  EXPECT_EQ(hid::GetHidDescriptorFromConfiguration(log, config.Services(), 3, 0, 0, false, copy), hid::kFailed);
  EXPECT_TRUE(log.Has("Get configuration descriptor failed for Configuration Descriptor index : 0x3\n"));
}

// ---- TD 1.02 ----

struct ClassCase {
  const char* name;
  Bytes set;
  std::map<uint8_t, Bytes> answers;  // GET_DESCRIPTOR(HID) answers that are not the set's copy
  std::vector<uint32_t> rows;
  // A warning is judged apart from failure: a boot interface with protocol 0 is warned about and
  // still passes.
  bool warned;
  const char* line;
};

class HidClassDescriptorTest : public testing::TestWithParam<ClassCase> {};

// Judges a set together with the device's answers to GET_DESCRIPTOR(HID). Both fakes hold the same
// set, so the answers agree with it unless the case overrides them by interface number.
TEST_P(HidClassDescriptorTest, JudgesEachHidInterfaceOfTheSet) {
  const ClassCase& c = GetParam();
  FakeConfigurations config;
  config.sets = {c.set};
  FakeHidDevice device;
  device.set = c.set;
  device.hidAnswers = c.answers;
  OrderedLog log;
  checkkit::TestStatusWord status;
  hid::RunClassDescriptorTest(log, status, 0, 0, false, config.Services(), device.Services());
  EXPECT_EQ(log.usb2, c.rows);
  EXPECT_EQ(status.Failed(), !c.rows.empty());
  // The status word is a set of bits, so the warning bit is masked out instead of comparing the
  // whole value.
  EXPECT_EQ((status.Value() & TEST_STATUS_WARNING) != 0, c.warned);
  if (c.line[0] != '\0') {
    EXPECT_TRUE(log.Has(c.line)) << c.line;
  }
  // The state request is recorded ahead of the set reads, so the device is brought to its state
  // before the set is judged.
  EXPECT_EQ(config.requests.front(), "state 1");
}

// A set without faults: one HID interface, its HID descriptor and an interrupt endpoint. Cases
// that use it place their fault in the device's answer or in a step of the test.
const Bytes kKeyboardSet = ConfigurationSet(1, {HidInterface(0), HidDescriptor(0x3F), InterruptIn()});

// Sub class and protocol are judged independently, so 2 and 3 together log 462 and 463. An answer
// of the wrong type is a failed request, row 453, not the field row 468. In
// "AnswerOfTheSameLengthDiffers" the answer claims 5 entries, which would need 6 + 3 * 5 = 21
// bytes instead of 9, yet just the mismatch row 465 is expected and not row 467.
INSTANTIATE_TEST_SUITE_P(
    Cases, HidClassDescriptorTest,
    testing::Values(
        ClassCase{"Keyboard", kKeyboardSet, {}, {}, false, "Testing HID descriptor for Interface 0x0\n"},
        ClassCase{"BootWithoutProtocol", ConfigurationSet(1, {HidInterface(0, 1, 0), HidDescriptor(0x3F), InterruptIn()}),
                  {}, {}, true, "Defined as BOOT class and protocol is not keyboard or mouse\n"},
        ClassCase{"NoSubClassNoProtocol",
                  ConfigurationSet(1, {HidInterface(0, 0, 0), HidDescriptor(0x3F), InterruptIn()}), {}, {}, false, ""},
        ClassCase{"SubClass2", ConfigurationSet(1, {HidInterface(0, 2, 1), HidDescriptor(0x3F), InterruptIn()}), {},
                  {462}, false, "Invalid interface sub class : 0x2\n"},
        ClassCase{"Protocol3", ConfigurationSet(1, {HidInterface(0, 1, 3), HidDescriptor(0x3F), InterruptIn()}), {},
                  {463}, false, "Invalid interface protcol : 0x3\n"},
        // With protocol 3 the boot warning is not given as well.
        ClassCase{"SubClass2Protocol3", ConfigurationSet(1, {HidInterface(0, 2, 3), HidDescriptor(0x3F), InterruptIn()}),
                  {}, {462, 463}, false, ""},
        ClassCase{"NoHidDescriptorInTheSet", ConfigurationSet(1, {HidInterface(0), InterruptIn()}), {}, {464}, false,
                  "Could not get HID descriptor for interface and alternate setting\n"},
        ClassCase{"AnswerOfTheSameLengthDiffers", kKeyboardSet, {{0, {9, 0x21, 0x11, 0x01, 0, 5, 0x22, 0x3F, 0}}},
                  {465}, false, ""},
        // Descriptors of different lengths are not compared.
        ClassCase{"AnswerOfAnotherLength", kKeyboardSet,
                  {{0, {12, 0x21, 0x11, 0x01, 0, 2, 0x22, 0x3F, 0, 0x23, 0x10, 0}}}, {}, false,
                  "Testing HID descriptor for Interface 0x0\n"},
        ClassCase{"AnswerOfAnotherType", kKeyboardSet, {{0, {9, 0x22, 0x11, 0x01, 0, 1, 0x22, 0x3F, 0}}}, {453},
                  false, "Invalid HID descriptor type : 0x22\n"},
        // Nine bytes asked first, then the whole: an answer shorter than its bLength is a short read.
        ClassCase{"AnswerShorterThanItsLength", kKeyboardSet, {{0, {12, 0x21, 0x11, 0x01, 0, 2, 0x22, 0x3F, 0}}},
                  {453}, false, "Could not get HID descriptor for interface number : 0x0\n"},
        ClassCase{"FieldsOfTheCopy", ConfigurationSet(1, {HidInterface(0), HidDescriptor(0x3F, 0x0011), InterruptIn()}),
                  {}, {469}, false, ""},
        // Alternate setting 1 is judged from the set alone.
        ClassCase{"AlternateSettingFromTheSetAlone",
                  ConfigurationSet(1, {HidInterface(0), HidDescriptor(0x3F), InterruptIn(), HidInterface(0, 1, 1, 1),
                                       HidDescriptor(0x3F, 0x0011), InterruptIn()}),
                  {{0, kGoodHid}}, {469}, false, ""},
        ClassCase{"NoHidInterface", ConfigurationSet(1, {Interface(0, 0, 1, 0xFF), InterruptIn()}), {}, {}, false,
                  "Current Configuration (index=0) does not support HID."}),
    [](const testing::TestParamInfo<ClassCase>& info) { return info.param.name; });

// The first nine bytes carry bLength, here 12, and the second request uses it as its length. The
// descriptor ends up complete and equal to the set's copy, so the test passes.
TEST(HidClassDescriptorTest, TheHidDescriptorIsAskedForWholeAfterItsFirstNineBytes) {
  FakeConfigurations config;
  const Bytes hid12 = {12, 0x21, 0x11, 0x01, 0, 2, 0x22, 0x3F, 0, 0x23, 0x10, 0};
  config.sets = {ConfigurationSet(1, {HidInterface(0), hid12, InterruptIn()})};
  FakeHidDevice device;
  device.set = config.sets[0];
  OrderedLog log;
  checkkit::TestStatusWord status;
  hid::RunClassDescriptorTest(log, status, 0, 0, false, config.Services(), device.Services());
  EXPECT_EQ(device.requests, (std::vector<std::string>{"GET_DESCRIPTOR(HID) 0 9", "GET_DESCRIPTOR(HID) 0 12"}));
  EXPECT_FALSE(status.Failed()) << log.lines.size();
}

TEST(HidClassDescriptorTest, TheOtherSpeedSetIsJudgedWithoutAskingTheDevice) {
  FakeConfigurations config;
  config.sets = {kKeyboardSet};
  // The first set has release 0x0011, below 0x0100, which gives row 469 from the set's copy. The
  // second has no HID interface and serves the second run.
  config.otherSpeedSets = {ConfigurationSet(1, {HidInterface(0), HidDescriptor(0x3F, 0x0011), InterruptIn()}),
                           ConfigurationSet(1, {Interface(0, 0, 1, 0xFF), InterruptIn()})};
  FakeHidDevice device;
  // A request to the device would stall and log a row of its own, so a stray one could not go
  // unnoticed.
  device.hidFails = kStall;
  OrderedLog log;
  checkkit::TestStatusWord status;
  hid::RunClassDescriptorTest(log, status, 0, 0, true, config.Services(), device.Services());
  EXPECT_EQ(log.usb2, std::vector<uint32_t>{469});
  EXPECT_TRUE(device.requests.empty());
  // The set is read twice: once to walk its interfaces and once more to fetch the HID descriptor
  // of interface 0.
  EXPECT_EQ(config.requests, (std::vector<std::string>{"state 1", "other-speed set 0", "other-speed set 0"}));
  OrderedLog second;
  // The two numbers are the configuration index and the other-speed index. They are separate, and
  // the message shows both: index 0 and other-speed index 1.
  hid::RunClassDescriptorTest(second, status, 0, 1, true, config.Services(), device.Services());
  EXPECT_TRUE(second.Has("Current Configuration (index=0,other speed index=1) does not support HID."));
}

struct StepCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing; they
  // change the fake passed to them.
  void (*fault)(FakeConfigurations&);
  bool otherSpeed;
  std::vector<uint32_t> rows;
  const char* line;
};

class HidClassDescriptorStepTest : public testing::TestWithParam<StepCase> {};

// Starts from services that work and breaks one step, so the row and the failure belong to that
// step.
TEST_P(HidClassDescriptorStepTest, AFailedStepEndsTheTestWithItsRow) {
  const StepCase& c = GetParam();
  FakeConfigurations config;
  config.sets = {kKeyboardSet};
  c.fault(config);
  FakeHidDevice device;
  device.set = kKeyboardSet;
  OrderedLog log;
  checkkit::TestStatusWord status;
  hid::RunClassDescriptorTest(log, status, 0, 0, c.otherSpeed, config.Services(), device.Services());
  EXPECT_EQ(log.usb2, c.rows);
  EXPECT_TRUE(status.Failed());
  if (c.line[0] != '\0') {
    EXPECT_TRUE(log.Has(c.line)) << c.line;
  }
  // The HID descriptor is requested after all of these steps, so a failure in any of them must
  // leave the device unasked.
  EXPECT_TRUE(device.requests.empty());
}

// Each step has its own row: 2 for the device descriptor, 0 for the configuration value, 1 for the
// state, 4 or 5 for the set by speed. A device descriptor cut to 8 bytes shares row 2 with a
// failed read but writes another line. "OtherSpeedSet" changes nothing, because the fake holds no
// other-speed sets and the read of index 0 fails by itself.
INSTANTIATE_TEST_SUITE_P(
    Steps, HidClassDescriptorStepTest,
    testing::Values(
        StepCase{"DeviceDescriptor", [](FakeConfigurations& c) { c.deviceFails = kTimeOut; }, false, {2},
                 "Failed validation of the device descriptor\n"},
        StepCase{"ShortDeviceDescriptor", [](FakeConfigurations& c) { c.device.resize(8); }, false, {2},
                 "Get device descriptor failed\n"},
        StepCase{"ConfigurationValue", [](FakeConfigurations& c) { c.valueFails = kStall; }, false, {0},
                 "Could not get configuration value for configuration index 0x0\n"},
        StepCase{"DeviceState", [](FakeConfigurations& c) { c.stateFails = kStall; }, false, {1}, ""},
        StepCase{"Set", [](FakeConfigurations& c) { c.failingSets = {0}; }, false, {4}, ""},
        StepCase{"OtherSpeedSet", [](FakeConfigurations&) {}, true, {5}, ""}),
    [](const testing::TestParamInfo<StepCase>& info) { return info.param.name; });

// A set read again for an interface's HID descriptor that no longer holds
// the interface gives no copy to judge.
TEST(HidClassDescriptorTest, AnInterfaceGoneFromTheSetReadAgainIsNotJudged) {
  FakeConfigurations config;
  config.sets = {kKeyboardSet};
  FakeHidDevice device;
  device.set = kKeyboardSet;
  // A copy of the services, so that one function can be replaced while the others keep using the
  // fake.
  hid::ConfigurationServices services = config.Services();
  int reads = 0;
  // The first read returns the set with interface 0, later ones a set that holds interface 1
  // alone. The counter is captured by reference, so it has to outlive the services.
  services.readSet = [&reads](uint8_t, bool, Bytes& set) {
    set = ++reads == 1 ? kKeyboardSet : ConfigurationSet(1, {HidInterface(1), HidDescriptor(0x3F), InterruptIn()});
    // A successful read returns the number of bytes, as a transfer count.
    return static_cast<RETURN_CODE>(set.size());
  };
  OrderedLog log;
  checkkit::TestStatusWord status;
  hid::RunClassDescriptorTest(log, status, 0, 0, false, services, device.Services());
  // One read for the walk and one for the copy; a test that reused the first set would not reach
  // the situation under test.
  EXPECT_EQ(reads, 2);
  // The missing interface comes back as success with an empty copy, so it must not be reported
  // like an interface without a HID descriptor, which logs row 464.
  EXPECT_FALSE(status.Failed()) << log.usb2.size();
  EXPECT_FALSE(log.Has("Testing HID descriptor for Interface 0x0\n"));
}

TEST(HidClassDescriptorTest, NonZeroClassFieldsOfTheDeviceAreWarnings) {
  FakeConfigurations config;
  config.sets = {kKeyboardSet};
  // Bytes 4, 5 and 6 of a device descriptor are its class, sub class and protocol. All three are
  // set, so that each has to produce its own line.
  config.device[4] = 0xEF;
  config.device[5] = 2;
  config.device[6] = 1;
  FakeHidDevice device;
  device.set = kKeyboardSet;
  OrderedLog log;
  checkkit::TestStatusWord status;
  hid::RunClassDescriptorTest(log, status, 0, 0, false, config.Services(), device.Services());
  for (const char* line : {"DeviceClass is NON ZERO\n", "DeviceSubClass is NON ZERO\n", "DeviceProtocol is NON ZERO\n"}) {
    // Fatal, because the status is read through a second lookup of the same line.
    ASSERT_NE(log.Find(line), nullptr) << line;
    EXPECT_EQ(log.Find(line)->status, TEST_STATUS_WARNING);
  }
  // Three warnings together still leave the test passed.
  EXPECT_FALSE(status.Failed());
}

}  // namespace
}  // namespace hidtest
