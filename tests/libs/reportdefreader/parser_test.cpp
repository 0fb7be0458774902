// The parse through iExtParseDescriptor: item records, value texts, rule
// messages, result packing and the capacity protocol.
#include "descriptors.h"
#include "parse_helpers.h"
#include "rule_checks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <atomic>

namespace reportdef_test {
namespace {

// ---- value texts ----

struct ValueCase {
  const char* name;
  Bytes bytes;
  // Index of the item in the descriptor, not a byte offset.
  std::size_t item;
  // Compared with the whole column, so the space that ends numeric texts must be included.
  std::string value;
};

// With no usage tables loaded, a usage on a nonzero page reads "(Reserved)" and a page has an
// empty name before its number.
class ValueTexts : public WithoutUsageTables, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ValueTexts, ValueColumnOfTheItem) {
  const Parsed parsed = Parse(GetParam().bytes);
  EXPECT_EQ(parsed.ValueOf(GetParam().item), GetParam().value);
}

// Names of flag bits 0 to 8 in bit order. The text is longer than the Value column, so the case
// that sets all nine bits expects its first 40 characters, ending in "Wrap, Non".
const std::string kAllFlags = "(Constant, Variable, Relative, Wrap, Nonlinear, No Preferred, Null State, Volatile, "
                              "Buffered)";

// The numeric cases pin when a value is signed. One-byte and two-byte logical and physical limits
// are sign-extended, so 25 FF reads -1 and 16 00 80 reads -32768, while a four-byte FFFFFFFFh
// prints as 4294967295. Report Count stays unsigned: 95 80 is 128. Small values such as 0, 1 and 8
// print in decimal alone, and an item without data counts as 0. A usage gets no text while the
// page is undefined or 0. A four-byte usage carries its page in the upper half, so 00010030h is
// usage 30h on page 1.
INSTANTIATE_TEST_SUITE_P(
    Items, ValueTexts,
    ::testing::Values(
        ValueCase{"UsageBeforeUsagePage", {0x09, 0x02}, 0, ""},
        ValueCase{"InputWithoutFlags", {0x81, 0x00}, 0, ""},
        ValueCase{"InputVariable", {0x81, 0x02}, 0, "(Variable)"},
        ValueCase{"InputConstantVariable", {0x81, 0x03}, 0, "(Constant, Variable)"},
        ValueCase{"FeatureAllFlagsCutToTheColumn", {0xB2, 0xFF, 0x01}, 0, kAllFlags.substr(0, 40)},
        ValueCase{"OutputBitsAbove8NotShown", {0x92, 0x00, 0xFE}, 0, ""},
        ValueCase{"CollectionLinked", {0xA1, 0x00}, 0, "Linked"},
        ValueCase{"CollectionApplication", {0xA1, 0x01}, 0, "Application"},
        ValueCase{"CollectionDatalink", {0xA1, 0x02}, 0, "Datalink"},
        ValueCase{"Collection80h", {0xA1, 0x80}, 0, "Reserved or Vendor Defined (128d)"},
        ValueCase{"EndCollectionEmpty", {0xC0}, 0, ""},
        ValueCase{"OneByteLogicalMaximumFFh", {0x25, 0xFF}, 0, "FFh (-1d) "},
        ValueCase{"FourByteLogicalMinimumMinus1", {0x17, 0xFF, 0xFF, 0xFF, 0xFF}, 0, "FFFFFFFFh (4294967295d) "},
        ValueCase{"TwoByteLogicalMinimum8000h", {0x16, 0x00, 0x80}, 0, "8000h (-32768d) "},
        ValueCase{"PhysicalMaximum80h", {0x45, 0x80}, 0, "80h (-128d) "},
        ValueCase{"LogicalMinimumWithoutData", {0x14}, 0, "0 "},
        ValueCase{"ReportSize8", {0x75, 0x08}, 0, "8 "},
        ValueCase{"ReportCountOneByte80hUnsigned", {0x95, 0x80}, 0, "80h (128d) "},
        ValueCase{"ReportCountTwoBytes", {0x96, 0x00, 0x01}, 0, "100h (256d) "},
        ValueCase{"UnitFourBytes", {0x67, 0x01, 0x10, 0x00, 0x00}, 0, "1001h (4097d) "},
        ValueCase{"PushWithData", {0xA5, 0x01}, 0, "1 "},
        ValueCase{"DelimiterClose", {0xA9, 0x00}, 0, "Close"},
        ValueCase{"DelimiterOpen", {0xA9, 0x01}, 0, "Open"},
        ValueCase{"DelimiterOther", {0xA9, 0x02}, 0, "Unknown (2d) "},
        ValueCase{"UnknownUsagePage", {0x06, 0x00, 0xFF}, 0, " -- FF00h (65280d)"},
        ValueCase{"UsageOfUnknownPage", {0x05, 0x01, 0x09, 0x30}, 1, "(Reserved) -- 30h (48d)"},
        ValueCase{"ExtendedUsageWithoutNames", {0x05, 0x01, 0x0B, 0x30, 0x00, 0x01, 0x00}, 1,
                  "(Reserved) -- 10030h (65584d)"},
        ValueCase{"UsageAfterUsagePage0", {0x05, 0x00, 0x09, 0x30}, 1, ""},
        // Pop brings back the page Push saved: the usage after it is named again.
        ValueCase{"PopRestoresThePage", {0x05, 0x01, 0xA4, 0x05, 0x00, 0x09, 0x30, 0xB4, 0x09, 0x30}, 5,
                  "(Reserved) -- 30h (48d)"},
        ValueCase{"LongItem", {0xFE, 0x00, 0xF0}, 0, "Unknown or reserved"},
        ValueCase{"ReservedMainTag", {0xF0}, 0, "Unknown or reserved"}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

TEST_F(WithoutUsageTables, DecodedColumnsOfAnItem) {
  const Parsed parsed = Parse({0x05, 0x01, 0x26, 0xFF, 0x03, 0xFE, 0x00, 0xF0});
  // Three items of two, three and three bytes, plus the end record. Their offsets 0, 2 and 5 are
  // what ByteNumber shows below.
  ASSERT_EQ(parsed.capacity, 4u);
  EXPECT_STREQ(parsed.At(0).ByteNumber, "   0h (   0d)");
  EXPECT_STREQ(parsed.At(0).DataField, "05 01");
  EXPECT_STREQ(parsed.At(0).Mnemonic, "Usage Page");
  EXPECT_STREQ(parsed.At(1).ByteNumber, "   2h (   2d)");
  EXPECT_STREQ(parsed.At(1).DataField, "26 FF 03");
  EXPECT_STREQ(parsed.At(1).Mnemonic, "Logical Maximum");
  EXPECT_STREQ(parsed.At(1).Value, "3FFh (1023d) ");
  EXPECT_STREQ(parsed.At(2).ByteNumber, "   5h (   5d)");
  EXPECT_STREQ(parsed.At(2).DataField, "FE 00 F0");
  EXPECT_STREQ(parsed.At(2).Mnemonic, "Unknown or reserved");
  // An empty ByteNumber marks the end of the list.
  EXPECT_EQ(parsed.At(3).ByteNumber[0], '\0');
}

TEST_F(WithoutUsageTables, LastItemRunningPastTheEndTakesTheMissingBytesAsZero) {
  // A four-byte Logical Maximum with one data byte held.
  const Parsed parsed = Parse({0x05, 0x01, 0x27, 0x7F});
  // The cut item still gets its own record: two items plus the end record.
  ASSERT_EQ(parsed.capacity, 3u);
  EXPECT_STREQ(parsed.At(1).DataField, "27 7F");
  // Data is little-endian, so the three missing bytes are the high ones and the value stays 7Fh.
  // DataField above shows only the byte that is there.
  EXPECT_STREQ(parsed.At(1).Value, "7Fh (127d) ");
}

TEST_F(WithoutUsageTables, MorePushesThanThePageStackHoldsAreHarmless) {
  Bytes bytes = {0x05, 0x01};
  bytes.insert(bytes.end(), 300, 0xA4);
  bytes.insert(bytes.end(), 300, 0xB4);
  bytes.insert(bytes.end(), {0x09, 0x30});
  const Parsed parsed = Parse(bytes);
  // Item 0 is the Usage Page, 1 to 300 are the pushes and 301 to 600 the pops, so the last usage
  // is item 601. Page 1 must still be in force there.
  EXPECT_EQ(parsed.ValueOf(601), "(Reserved) -- 30h (48d)");
  // Pushes and pops balance, so neither the unmatched Push warning nor the empty Pop error may
  // appear, however deep the nesting went.
  EXPECT_EQ(parsed.result, 0);
}

// ---- rule messages ----

struct Messages {
  // Bit numbers that index kErrorCatalogue. The set keeps them ascending, which is the order of
  // the lines in the column.
  std::set<uint32_t> errors;
  // Bit numbers that index kWarningCatalogue, a numbering separate from that of the errors.
  std::set<uint32_t> warnings;
};

// Builds the exact column text: errors first, then warnings, each ascending and each line ended by
// a newline. Both prefixes are nine characters wide, so the messages line up. The wording comes
// from the catalogues, so these tests pin which rule fires and where, not its phrasing.
std::string ExpectedColumn(const Messages& messages) {
  std::string column;
  for (uint32_t bit : messages.errors) column += std::string("Error:   ") + reportdef::kErrorCatalogue[bit] + "\n";
  for (uint32_t bit : messages.warnings) column += std::string("Warning: ") + reportdef::kWarningCatalogue[bit] + "\n";
  return column;
}

struct RuleCase {
  const char* name;
  Bytes bytes;
  // Keys count items, not bytes: APP_START is three items and ONE_BIT_GLOBALS four. In
  // ReportIdMissingInTheSecondCollection the first collection takes items 0 to 10, and the Input
  // that lacks an ID is item 14.
  std::map<std::size_t, Messages> messages;  // by item; every other item has none
};

class RuleMessages : public WithoutUsageTables, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(RuleMessages, ErrorsColumnsAndCounts) {
  const Parsed parsed = Parse(GetParam().bytes);
  uint32_t errors = 0;
  uint32_t warnings = 0;
  // Visits every item and leaves out the end record, so a message on an item the case does not
  // list fails the test too.
  for (std::size_t k = 0; k + 1 < parsed.records.size(); ++k) {
    const auto expected = GetParam().messages.find(k);
    const Messages none;
    const Messages& messages = expected == GetParam().messages.end() ? none : expected->second;
    EXPECT_EQ(parsed.ErrorsOf(k), ExpectedColumn(messages)) << "item " << k;
    errors += static_cast<uint32_t>(messages.errors.size());
    warnings += static_cast<uint32_t>(messages.warnings.size());
  }
  // Errors fill the low byte and warnings the next one. Two errors and one warning give 0102h, or
  // 258. This plain packing matches only while both counts stay at 255 or less, as they do in
  // these cases.
  EXPECT_EQ(parsed.result, static_cast<int32_t>((warnings << 8) | errors));
}

// Usage Page (Generic Desktop), Usage (Mouse), Collection (Application).
#define APP_START 0x05, 0x01, 0x09, 0x02, 0xA1, 0x01
// Logical 0 to 1, Report Size 1, Report Count 1.
#define ONE_BIT_GLOBALS 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01

// A rule about a report's fields is charged to the main item that uses them: a reused Report ID is
// flagged on the Input that follows it. Checks made at the end of the descriptor go to the last
// item, not to the one that caused them, so an unclosed Collection at item 0 is flagged on item 1.
// Limits are judged after sign extension: 25 FF is -1, below the minimum of 0, while 26 FF 00 is
// 255 and fits eight bits. Globals outlive End Collection, but usages are dropped by a Collection.
INSTANTIATE_TEST_SUITE_P(
    Items, RuleMessages,
    ::testing::Values(
        RuleCase{"LogicalExtentsUndefined",
                 {APP_START, 0x09, 0x30, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0},
                 {{6, {{20, 21}, {}}}}},
        RuleCase{"CollectionClearsTheUsages",
                 {APP_START, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0},
                 {{5, {{19, 20, 21}, {}}}}},
        RuleCase{"TwoByteLogicalMaximum255Passes",
                 {0x05, 0x01, 0x09, 0x30, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02},
                 {}},
        RuleCase{"OneByteLogicalMaximum255IsMinus1",
                 {0x05, 0x01, 0x09, 0x30, 0x15, 0x00, 0x25, 0xFF, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02},
                 {{6, {{4}, {}}}}},
        RuleCase{"SignedByteInEightBits",
                 {0x05, 0x01, 0x09, 0x30, 0x15, 0x80, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02},
                 {}},
        RuleCase{"SignedByteInSevenBits",
                 {0x05, 0x01, 0x09, 0x30, 0x15, 0x80, 0x25, 0x7F, 0x75, 0x07, 0x95, 0x01, 0x81, 0x02},
                 {{6, {{1, 2}, {}}}}},
        RuleCase{"ConstantWithoutUsagesIsNotChecked",
                 {0x05, 0x01, 0x15, 0x80, 0x25, 0x7F, 0x75, 0x07, 0x95, 0x01, 0x81, 0x01},
                 {}},
        RuleCase{"EqualLogicalExtentsPass",
                 {0x05, 0x01, 0x09, 0x30, 0x15, 0x05, 0x25, 0x05, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02},
                 {}},
        RuleCase{"ReportIdZero", {0x05, 0x01, 0x09, 0x30, 0x85, 0x00, ONE_BIT_GLOBALS, 0x81, 0x02}, {{2, {{5}, {}}}}},
        RuleCase{"ReportIdAbove255", {0x86, 0x00, 0x01}, {{0, {{6}, {}}}}},
        RuleCase{"ReportId255", {0x86, 0xFF, 0x00}, {}},
        RuleCase{"ReportIdAfterReportsWithoutOne",
                 {0x05, 0x01, 0x09, 0x30, ONE_BIT_GLOBALS, 0x81, 0x02, 0x85, 0x01},
                 {{7, {{7}, {}}}}},
        RuleCase{"ReportIdMissingInTheSecondCollection",
                 {APP_START, 0x85, 0x01, 0x09, 0x30, ONE_BIT_GLOBALS, 0x81, 0x02, 0xC0,
                  0x09, 0x02, 0xA1, 0x01, 0x09, 0x30, 0x81, 0x02, 0xC0},
                 {{14, {{8}, {}}}}},
        RuleCase{"ReportIdSpanningCollections",
                 {APP_START, 0x85, 0x01, 0x09, 0x30, ONE_BIT_GLOBALS, 0x81, 0x02, 0xC0,
                  0x09, 0x02, 0xA1, 0x01, 0x85, 0x01, 0x09, 0x30, 0x81, 0x02, 0xC0},
                 {{15, {{9}, {}}}}},
        RuleCase{"NonLocalItemInADelimiterSet", {0xA9, 0x01, 0x09, 0x30, 0x05, 0x01, 0xA9, 0x00}, {{2, {{17}, {}}}}},
        RuleCase{"DelimiterLeftOpen", {0xA9, 0x01}, {{0, {{16}, {}}}}},
        RuleCase{"DelimiterOtherValue", {0xA9, 0x02}, {{0, {{13}, {}}}}},
        RuleCase{"DelimiterNested", {0xA9, 0x01, 0xA9, 0x01, 0xA9, 0x00}, {{1, {{14}, {}}}}},
        RuleCase{"DelimiterCloseWithoutOpen", {0xA9, 0x00}, {{0, {{15}, {}}}}},
        RuleCase{"PopFirst", {0xB4, 0x05, 0x01}, {{0, {{26}, {}}}}},
        RuleCase{"PushAtTheEnd", {0x05, 0x01, 0xA4}, {{1, {{}, {6}}}}},
        RuleCase{"PushWithDataMatchedByPop", {0xA5, 0x01, 0xB4}, {{0, {{}, {2}}}}},
        RuleCase{"PopWithData", {0xA4, 0xB5, 0x00}, {{1, {{}, {1}}}}},
        RuleCase{"EndCollectionWithDataAtDepth0", {0xC1, 0x00}, {{0, {{25}, {4}}}}},
        RuleCase{"EndCollectionWithDataInside", {0xA1, 0x01, 0xC1, 0x00}, {{1, {{}, {4}}}}},
        RuleCase{"CollectionNeverClosed", {0xA1, 0x01, 0x05, 0x01}, {{1, {{24}, {}}}}},
        RuleCase{"CollectionType04", {0xA1, 0x04, 0xC0}, {{0, {{}, {5}}}}},
        RuleCase{"CollectionType80", {0xA1, 0x80, 0xC0}, {}},
        RuleCase{"CollectionType100", {0xA2, 0x00, 0x01, 0xC0}, {{0, {{}, {5}}}}},
        RuleCase{"UsagePageZero", {0x05, 0x00}, {{0, {{}, {0}}}}},
        RuleCase{"UnknownItem", {0x05, 0x01, 0xF4, 0x05, 0x01}, {{1, {{0}, {}}}}},
        RuleCase{"LongItem", {0x05, 0x01, 0xFE, 0x00, 0xF0, 0x05, 0x01}, {{1, {{0}, {}}}}},
        RuleCase{"MainItemWithoutGlobals", {0x09, 0x30, 0x81, 0x02}, {{1, {{18, 20, 21, 22, 23}, {}}}}},
        // Two error lines and one warning line in one record.
        RuleCase{"EndOfDescriptorMessagesJoinTheLastItem",
                 {0xA4, 0x05, 0x01, 0x09, 0x30, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02},
                 {{5, {{20, 21}, {6}}}}}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

TEST_F(WithoutUsageTables, ReportIdZeroStillDeclaresReportIds) {
  Parse({0x05, 0x01, 0x09, 0x30, 0x85, 0x00, ONE_BIT_GLOBALS, 0x81, 0x02});
  // iGetReportId answers from the state the last parse left. ID 0 is an error, yet it still counts
  // as a declaration, so 7 comes back unchanged.
  EXPECT_EQ(iGetReportId(7), 7);
  Parse({0x05, 0x01, 0x09, 0x30, ONE_BIT_GLOBALS, 0x81, 0x02});
  // Without any Report ID item the answer is 0, whatever was asked.
  EXPECT_EQ(iGetReportId(7), 0);
}

TEST_F(WithoutUsageTables, SecondParseStartsClean) {
  // Leaves two pushed states, declared report IDs and defined globals.
  const Parsed first = Parse({0x05, 0x01, 0x15, 0x00, 0x25, 0x01, 0x75, 0x08, 0x95, 0x01, 0xA4, 0xA4, 0x85, 0x01});
  // Two pushes are left open, but the rule gives one line per descriptor, not one per Push.
  EXPECT_EQ(first.Warnings(), 1u);
  // Each item here would behave differently if old state survived: kept globals would silence the
  // errors on the Input, and a saved state would give the Pop something to restore.
  const Parsed second = Parse({0x09, 0x30, 0x81, 0x02, 0xB4});
  EXPECT_EQ(second.ErrorsOf(1), ExpectedColumn({{18, 20, 21, 22, 23}, {}}));  // no error 8, globals undefined
  EXPECT_EQ(second.ErrorsOf(2), ExpectedColumn({{26}, {}}));                  // nothing to pop
  EXPECT_EQ(iGetReportId(9), 0);
}

// ---- result and capacity ----

TEST_F(WithoutUsageTables, EmptyDescriptorNeedsOneRecord) {
  const uint32_t length = 0;
  uint32_t capacity = 0;
  uint64_t cookie = 0;
  // A null descriptor is accepted because its length is 0; with a nonzero length it is an internal
  // error.
  EXPECT_EQ(iExtParseDescriptor(nullptr, nullptr, &length, nullptr, &capacity, &cookie), kParseBufferTooSmall);
  EXPECT_EQ(capacity, 1u);
  // The cookie is written only when a parse succeeds.
  EXPECT_EQ(cookie, 0u);
  PARSER_RESPONSE_STRUCT record;
  // Filled with a nonzero pattern so that the empty ByteNumber below proves the end record was
  // really written.
  std::memset(&record, 0x55, sizeof(record));
  // capacity still holds the 1 that the first call asked for.
  EXPECT_EQ(iExtParseDescriptor(nullptr, nullptr, &length, &record, &capacity, &cookie), 0);
  EXPECT_EQ(record.ByteNumber[0], '\0');
  EXPECT_NE(cookie, 0u);
  // Zeroed, so it asks for report index 0. Unused and without columns there means that no report
  // of an earlier parse is left.
  FIELD_QUERY query{};
  EXPECT_EQ(iGetFieldInfo(&query), 0);
  EXPECT_EQ(query.Used, 0);
  EXPECT_EQ(query.Columns, 0);
}

TEST_F(WithoutUsageTables, CapacityOfExactlyTheItemsIsTooSmall) {
  const Bytes bytes = {0x05, 0x01, 0x09, 0x30};
  const uint32_t length = 4;
  // Room for the two items but not for the end record, the off-by-one a caller is most likely to
  // make.
  uint32_t capacity = 2;
  // An arbitrary mark to show that a refused call leaves the caller's cookie alone.
  uint64_t cookie = 0x1234;
  std::vector<PARSER_RESPONSE_STRUCT> records(3);
  std::memset(records.data(), 0x55, records.size() * sizeof(PARSER_RESPONSE_STRUCT));
  EXPECT_EQ(iExtParseDescriptor(nullptr, bytes.data(), &length, records.data(), &capacity, &cookie),
            kParseBufferTooSmall);
  EXPECT_EQ(capacity, 3u);
  EXPECT_EQ(cookie, 0x1234u);
  // The size check must come before any output: a refused call may not leave a partly filled list,
  // not even in the two records that were offered.
  for (const auto& record : records) EXPECT_EQ(static_cast<uint8_t>(record.ByteNumber[0]), 0x55);
}

TEST_F(WithoutUsageTables, MissingArgumentsAreAnInternalError) {
  const Bytes bytes = {0x05, 0x01};
  const uint32_t length = 2;
  uint32_t capacity = 8;
  PARSER_RESPONSE_STRUCT records[8];
  EXPECT_EQ(iExtParseDescriptor(nullptr, bytes.data(), nullptr, records, &capacity, nullptr), kParseInternalError);
  EXPECT_EQ(iExtParseDescriptor(nullptr, bytes.data(), &length, records, nullptr, nullptr), kParseInternalError);
  // The same null pointer passes with length 0; here two bytes are claimed.
  EXPECT_EQ(iExtParseDescriptor(nullptr, nullptr, &length, records, &capacity, nullptr), kParseInternalError);
  // Null records are a size query only when the capacity is 0. With a capacity of 8 the arguments
  // contradict each other.
  EXPECT_EQ(iExtParseDescriptor(nullptr, bytes.data(), &length, nullptr, &capacity, nullptr), kParseInternalError);
  EXPECT_EQ(iExtParseDescriptor(nullptr, bytes.data(), &length, records, &capacity, nullptr), 0);  // no cookie wanted
}

TEST_F(WithoutUsageTables, CountsAbove255StayInTheirByte) {
  // 300 error lines and 2 warning lines: the errors must not spill into the
  // warning count (nor read as 44).
  Bytes bytes;
  // Each A9 02 raises one error for its unknown delimiter value, giving 300 lines.
  for (int i = 0; i < 300; ++i) bytes.insert(bytes.end(), {0xA9, 0x02});
  bytes.insert(bytes.end(), {0x05, 0x00, 0x05, 0x00});
  const Parsed parsed = Parse(bytes);
  // 300 is 12Ch. Packed without a limit, the low byte would read 2Ch, or 44, and the carried bit
  // would turn the 2 warnings into 3.
  EXPECT_EQ(parsed.Errors(), 255u);
  EXPECT_EQ(parsed.Warnings(), 2u);
  // 300 warning lines: the warning byte holds 255, and nothing spills past it.
  Bytes zeros;
  // Each Usage Page of 0 gives one warning and no error.
  for (int i = 0; i < 300; ++i) zeros.insert(zeros.end(), {0x05, 0x00});
  const Parsed warned = Parse(zeros);
  EXPECT_EQ(warned.Errors(), 0u);
  EXPECT_EQ(warned.Warnings(), 255u);
  // The whole result is compared, so a bit above the warning byte, as in 300 << 8 = 12C00h, would
  // fail here.
  EXPECT_EQ(warned.result, 255 << 8);
}

}  // namespace
}  // namespace reportdef_test

namespace reportdef_test {
namespace {

// Two threads parse different descriptors at once, each knowing its own result: 0 for the intact
// keyboard and 1 for the mouse that lacks its End Collection. A parse that picked up the other's
// state would return a different count.
TEST_F(WithoutUsageTables, ParsesOnSeveralThreadsStayIntact) {
  auto parseRepeatedly = [](const Bytes& bytes, int32_t expected, std::atomic<int>& wrong) {
    for (int round = 0; round < 200; ++round) {
      // Parse makes two calls, and the other thread may run between them. That is harmless as long
      // as the record count depends only on the bytes passed in.
      if (Parse(bytes).result != expected) ++wrong;
      // The answer is not checked; the query is there to overlap with the other thread's parse.
      FIELD_QUERY query{};
      iGetFieldInfo(&query);
    }
  };
  // Both threads count into this, so it must be atomic.
  std::atomic<int> wrong{0};
  std::thread keyboard(parseRepeatedly, std::cref(kBootKeyboard), 0, std::ref(wrong));
  // The shortened mouse is a temporary, which std::thread copies or moves into its own storage, so
  // it outlives this statement. The keyboard above is passed by reference instead.
  std::thread broken(parseRepeatedly, WithoutLastByte(kBootMouse), 1, std::ref(wrong));
  keyboard.join();
  broken.join();
  // Read after both joins, when no thread can still change it.
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace reportdef_test
