// Real report descriptors and their corrupt variants, parsed whole.
#include "descriptors.h"
#include "parse_helpers.h"

#include <gtest/gtest.h>

#include <cstring>

namespace reportdef_test {
namespace {

// Runs whole keyboard, mouse, composite and vendor descriptors, intact and damaged, through Parse
// and checks what comes back. The table-driven cases compare the total error and warning counts,
// then look for one message on one item. Two single tests pin the text columns, and the truncation
// suite cuts each descriptor at every length to check that the items account for exactly the bytes
// given. The fixtures derive from WithoutUsageTables, so no expected text depends on usage table
// files.
struct DescriptorCase {
  // Used as the gtest case name, so it must be unique and hold only letters, digits or
  // underscores.
  const char* name;
  Bytes bytes;
  // Totals over the whole descriptor, not just the flagged item.
  uint32_t errors;
  uint32_t warnings;
  std::size_t flaggedItem;  // an item whose Errors column must hold `flaggedText`
  const char* flaggedText;
};

class RealDescriptors : public WithoutUsageTables, public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(RealDescriptors, ResultAndFlaggedItem) {
  const Parsed parsed = Parse(GetParam().bytes);
  EXPECT_EQ(parsed.Errors(), GetParam().errors);
  EXPECT_EQ(parsed.Warnings(), GetParam().warnings);
  // Cases with no expected messages pass a null text; their item number 0 is then a filler and is
  // not looked at.
  if (GetParam().flaggedText != nullptr) {
    // A substring search, because one Errors column can hold several message lines.
    EXPECT_NE(parsed.ErrorsOf(GetParam().flaggedItem).find(GetParam().flaggedText), std::string::npos)
        << parsed.ErrorsOf(GetParam().flaggedItem);
  }
}

// Item numbers count from 0, and a missing End Collection is reported on the last item left, here
// 30. BootMouseAxesInSevenBits gives two errors because both limits fail: the axes run from -127
// to 127, while seven signed bits hold only -64 to 63.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, RealDescriptors,
    ::testing::Values(
        DescriptorCase{"BootKeyboard", kBootKeyboard, 0, 0, 0, nullptr},
        DescriptorCase{"BootKeyboardWithoutEndCollection", WithoutLastByte(kBootKeyboard), 1, 0, 30,
                       "COLLECTION MUST have corresponding END COLLECTION"},
        DescriptorCase{"BootKeyboardCutInsideTheLastItem", Truncated(kBootKeyboard, 61), 1, 0, 30,
                       "COLLECTION MUST have corresponding END COLLECTION"},
        DescriptorCase{"BootKeyboardLedsWithoutUsages", WithByte(WithByte(kBootKeyboard, 34, 0x79), 36, 0x79), 1, 0, 19,
                       "USAGE        MUST be defined"},
        DescriptorCase{"BootMouse", kBootMouse, 0, 0, 0, nullptr},
        DescriptorCase{"BootMouseAxesInSevenBits", WithByte(kBootMouse, 43, 0x07), 2, 0, 23,
                       "LOGICAL MIN MUST be bounded by Report Size"},
        DescriptorCase{"BootMouseExtraEndCollection", [] { Bytes b = kBootMouse; b.push_back(0xC0); return b; }(), 1, 0,
                       26, "END COLLECTION MUST have corresponding COLLECTION"},
        DescriptorCase{"BootMouseLongItem", MouseWithLongItem(), 1, 0, kLongItemIndex, "Unknown or reserved command"},
        DescriptorCase{"Composite", kCompositeWithReportIds, 0, 0, 0, nullptr},
        DescriptorCase{"CompositeMouseWithoutReportId", CompositeMouseWithoutReportId(), 3, 0, 31,
                       "REPORT ID MUST    be defined"},
        DescriptorCase{"CompositeMouseReusingReportId", CompositeMouseReusingReportId(), 3, 0, 32,
                       "REPORT ID CANNOT  span beyond collection boundary"},
        DescriptorCase{"VendorDefined", kVendorDefined, 0, 0, 0, nullptr},
        // 26 FF 00 becomes 25 FF and a lone 00: an unknown item, and a
        // Logical Maximum of -1 below the minimum of 0.
        DescriptorCase{"VendorDefinedOneByteMaximum", WithByte(kVendorDefined, 9, 0x25), 3, 0, 5,
                       "Unknown or reserved command"}),
    [](const ::testing::TestParamInfo<DescriptorCase>& info) { return std::string(info.param.name); });

TEST_F(WithoutUsageTables, LongItemColumns) {
  const Parsed parsed = Parse(MouseWithLongItem());
  const PARSER_RESPONSE_STRUCT& item = parsed.At(kLongItemIndex);
  EXPECT_STREQ(item.ByteNumber, "  31h (  49d)");
  // The low two bits of FE ask for two data bytes, so the item spans three bytes, the same length
  // as a long item with a data size of 0.
  EXPECT_STREQ(item.DataField, "FE 00 F0");
  EXPECT_STREQ(item.Mnemonic, "Unknown or reserved");
  EXPECT_STREQ(item.Value, "Unknown or reserved");
}

TEST_F(WithoutUsageTables, BootMouseValueTexts) {
  const Parsed parsed = Parse(kBootMouse);
  EXPECT_EQ(parsed.ValueOf(2), "Application");
  EXPECT_EQ(parsed.ValueOf(4), "Linked");
  EXPECT_EQ(parsed.ValueOf(12), "(Variable)");
  EXPECT_EQ(parsed.ValueOf(15), "(Constant)");
  // One-byte logical limits are sign-extended: 81h is 129 - 256 = -127. Numeric texts end in a
  // space.
  EXPECT_EQ(parsed.ValueOf(19), "81h (-127d) ");
  EXPECT_EQ(parsed.ValueOf(20), "7Fh (127d) ");
  EXPECT_EQ(parsed.ValueOf(23), "(Variable, Relative)");
}

// Every prefix of every real descriptor: the item count follows the bytes,
// the last item shows only the bytes it holds, and nothing is read past the
// end (the sanitizer pass checks that).
class EveryTruncation : public WithoutUsageTables, public ::testing::WithParamInterface<std::pair<const char*, Bytes>> {};

TEST_P(EveryTruncation, ParsesWithinTheBytesGiven) {
  const Bytes& whole = GetParam().second;
  // The bound is inclusive, so both the empty input and the uncut descriptor are covered.
  for (std::size_t length = 0; length <= whole.size(); ++length) {
    const Bytes cut = Truncated(whole, length);
    const Parsed parsed = Parse(cut);
    ASSERT_GE(parsed.result, 0) << "length " << length;
    std::size_t bytesShown = 0;
    // The last record is the end marker and carries no item. Writing k + 1 on the left avoids
    // unsigned wraparound if there were no records.
    for (std::size_t k = 0; k + 1 < parsed.records.size(); ++k) {
      // n bytes print as two digits each with single spaces between, 3n - 1 characters, so "FE 00
      // F0" gives (8 + 1) / 3 = 3. An empty column gives 1 / 3 = 0.
      bytesShown += (std::strlen(parsed.At(k).DataField) + 1) / 3;
    }
    EXPECT_EQ(bytesShown, length);
  }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, EveryTruncation,
                         ::testing::Values(std::make_pair("BootKeyboard", kBootKeyboard),
                                           std::make_pair("BootMouse", kBootMouse),
                                           std::make_pair("Composite", kCompositeWithReportIds),
                                           std::make_pair("VendorDefined", kVendorDefined),
                                           std::make_pair("LongItem", MouseWithLongItem())),
                         [](const auto& info) { return std::string(info.param.first); });

}  // namespace
}  // namespace reportdef_test
