// The selector, extension and encoding unit checks over annotated units and
// their corrupt variants: rows, the status word and the listing lines.
#include <gtest/gtest.h>
#include <videotests/vc_entities.h>

#include "vc_entity_fixtures.h"

namespace {

using namespace uvctest;
using uvc::BlockView;

using UnitCheck = void (*)(uvc::VideoLog&, TEST_STATUS&, const BlockView&, uint16_t);

struct SourceUnitCase {
  const char* name;
  // A pointer to the check under test, so that selector and extension units run through the same
  // test body.
  UnitCheck check;
  Bytes unit;  // beside input terminals 4 and 5, feeding output terminal 9
  std::vector<uint32_t> rows;
  const char* line = nullptr;
};

class SourceListUnitTest : public testing::TestWithParam<SourceUnitCase> {};

TEST_P(SourceListUnitTest, LogsItsRowsAndMarksTheStatusWord) {
  const SourceUnitCase& c = GetParam();
  // Terminals 4 and 5 are sources that resolve, while the unknown-source cases name 7 or 8. Output
  // terminal 9 takes terminal 4 as its source, so it resolves whatever ID the unit has.
  const Bytes configuration = VcCollection(Concat({VcInput(4), VcInput(5), c.unit, VcOutput(9, 4)}));
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  c.check(log, status, BlockView(configuration), static_cast<uint16_t>(configuration.size()));
  EXPECT_EQ(log.rows, c.rows);
  // Both checks add the fail to the caller's word, so a run without rows must hand it back
  // unchanged.
  EXPECT_EQ(status, c.rows.empty() ? TEST_STATUS_SUCCESS : (TEST_STATUS_SUCCESS | TEST_STATUS_FAIL));
  if (c.line != nullptr) {
    EXPECT_TRUE(log.Has(c.line)) << c.line;
  }
}

constexpr UnitCheck kSelectorCheck = uvc::CheckSelectorUnits;
constexpr UnitCheck kExtensionCheck = uvc::CheckExtensionUnits;

// A selector unit whose bNrInPins lays its list past its bLength.
Bytes SelectorListPastLength() { return VcWith(VcSelector(6, {4, 5}), 4, 40); }
// An extension unit whose bControlSize would lie past its bLength.
Bytes ExtensionListPastLength() { return VcWith(VcExtension(6, {4}), 21, 4); }

// A selector's bLength is 6 plus its pins, so {4, 5} gives 8. Among several pins a source of 0
// gives 596 for the zero and 597 for naming no entity; as the only pin it gives 597 alone. The
// `[2] : 5` line shows that the list is read on after the bad entry. Row 595 covers a spare byte,
// 9 instead of 8, and also a count of 40, which would need 46 bytes.
INSTANTIATE_TEST_SUITE_P(
    Selector, SourceListUnitTest,
    testing::Values(
        SourceUnitCase{"good", kSelectorCheck, VcSelector(6, {4, 5}), {}, "Selector Unit bLength : 8\n"},
        SourceUnitCase{"id_0", kSelectorCheck, VcSelector(0, {4, 5}), {570}},
        SourceUnitCase{"one_pin_source_0",
                       kSelectorCheck,
                       VcSelector(6, {0}),
                       {597},
                       "Selector Unit has an invalid (it does not exist) baSourceID[0]\n"},
        SourceUnitCase{
            "one_pin", kSelectorCheck, VcSelector(6, {4}), {}, "Selector Unit Descriptor baSourceID 1 : 4\n"},
        SourceUnitCase{"sources_4_0_5",
                       kSelectorCheck,
                       VcSelector(6, {4, 0, 5}),
                       {596, 597},
                       "Selector Unit Descriptor baSourceID[2] : 5\n"},
        SourceUnitCase{"source_unknown",
                       kSelectorCheck,
                       VcSelector(6, {4, 7}),
                       {597},
                       "SELECTOR UNIT Descriptor baSourceID[0] : 4 is valid\n"},
        SourceUnitCase{"no_pins_length_6", kSelectorCheck, VcSelector(6, {}), {}, "Selector Unit bLength : 6\n"},
        SourceUnitCase{"length_off", kSelectorCheck, VcSized(VcAppended(VcSelector(6, {4, 5}), {0})), {595}},
        SourceUnitCase{"list_past_length", kSelectorCheck, SelectorListPastLength(), {595}},
        SourceUnitCase{"none_is_no_fault", kSelectorCheck, VcProcessing(6, 4), {}, "There is no Selector Unit."}),
    [](const testing::TestParamInfo<SourceUnitCase>& info) { return std::string(info.param.name); });

// The length is 24 plus pins plus control bytes: 1 and 1 give 26, 2 and 2 give 28. Row 605 is for
// a 0 after the first pin, so {4, 0} gives 605 and 606, but {0, 5} only 606. In
// control_size_past_length the pin count at byte 21 becomes 4, which puts bControlSize at 22 + 4 =
// 26, one past the last byte.
INSTANTIATE_TEST_SUITE_P(
    Extension, SourceListUnitTest,
    testing::Values(SourceUnitCase{"good", kExtensionCheck, VcExtension(6, {4}), {}, "Extension Unit bLength: 26\n"},
                    SourceUnitCase{"two_pins_two_control_bytes",
                                   kExtensionCheck,
                                   VcExtension(6, {4, 5}, {1, 0}),
                                   {},
                                   "Extension Unit bLength: 28\n"},
                    SourceUnitCase{"id_0", kExtensionCheck, VcExtension(0, {4}), {570}},
                    SourceUnitCase{"second_source_0",
                                   kExtensionCheck,
                                   VcExtension(6, {4, 0}),
                                   {605, 606},
                                   "Extension Unit has an invalid baSourceID[1]\n"},
                    SourceUnitCase{"first_source_0", kExtensionCheck, VcExtension(6, {0, 5}), {606}},
                    SourceUnitCase{"source_unknown", kExtensionCheck, VcExtension(6, {8}), {606}},
                    SourceUnitCase{"length_off", kExtensionCheck, VcSized(VcAppended(VcExtension(6, {4}), {0})), {604}},
                    SourceUnitCase{"control_size_past_length", kExtensionCheck, ExtensionListPastLength(), {604}},
                    SourceUnitCase{
                        "none_is_no_fault", kExtensionCheck, VcSelector(6, {4}), {}, "There is no Extension Unit."}),
    [](const testing::TestParamInfo<SourceUnitCase>& info) { return std::string(info.param.name); });

struct EncodingCase {
  const char* name;
  Bytes unit;  // fed by input terminal 1, feeding output terminal 3
  // Written into the class header as bcdUVC, and decides how the unit's length is judged.
  uint16_t bcd;
  std::vector<uint32_t> rows;
  std::vector<TEST_STATUS> statuses;  // empty: every row at fail
  const char* line = nullptr;         // a line the case must log, at `lineStatus`
  TEST_STATUS lineStatus = TEST_STATUS_INFO;
};

class EncodingUnitTest : public testing::TestWithParam<EncodingCase> {};

TEST_P(EncodingUnitTest, LogsItsRows) {
  const EncodingCase& c = GetParam();
  const Bytes configuration = VcCollection(Concat({VcInput(1), c.unit, VcOutput(3, 2)}), c.bcd);
  RecordingLog log;
  uvc::CheckEncodingUnits(log, BlockView(configuration), static_cast<uint16_t>(configuration.size()));
  EXPECT_EQ(log.rows, c.rows);
  if (c.statuses.empty()) {
    for (TEST_STATUS s : log.rowStatuses) EXPECT_EQ(s, TEST_STATUS_FAIL);
  } else {
    // Matched with `rows` by position, so a case that fills this needs one status per row.
    EXPECT_EQ(log.rowStatuses, c.statuses);
  }
  if (c.line != nullptr) {
    const RecordedLine* line = log.Find(c.line);
    // An ASSERT, because the next line reads through the pointer and a missing line must end the
    // test here.
    ASSERT_NE(line, nullptr) << c.line;
    EXPECT_EQ(line->status, c.lineStatus) << c.line;
  }
  EXPECT_TRUE(log.Has("----------------------------------------"));
  // Each case holds an encoding unit, a cut-short one too.
  EXPECT_FALSE(log.Has("There is no Encoding Unit Descriptor."));
}

// Byte 6 is bControlSize, set to 1 while D20 (0x100000) lies in the third bitmap byte. The case
// expects the D20 line at error but no row 611, unlike d20 with the full size.
Bytes ControlSize1D20() { return VcWith(VcEncoding(2, 1, 0x100000, 0), 6, 1); }
// Keeps bytes 0 to 9, which end with the first bitmap; the runtime bitmap at 10 to 12 is gone.
// With its length set anew, the descriptor can be stepped over but is too short for an encoding
// unit.
Bytes CutTo10() {
  Bytes d = VcEncoding(2, 1);
  d.resize(10);
  return VcSized(d);
}

// Under 0x0150, lengths 14 and 10 both give 607. Under 0x0110 the unit earns 568 as a warning and
// a spare byte is let pass, but a descriptor cut to 10 still gives 607. A source of 0 gives 608
// and, as it names no entity, 609. Reserved bits are error lines in both lists, yet D20 at
// initialization gives row 611 and D21 at runtime alone gives none.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodingUnitTest,
    testing::Values(
        EncodingCase{"good", VcEncoding(2, 1), 0x0150, {}, {}, "Encoding Unit bLength : 13."},
        EncodingCase{"lists_at_runtime",
                     VcEncoding(2, 1),
                     0x0150,
                     {},
                     {},
                     "EU Control supported at runtime : D3: Minimum Frame Interval."},
        EncodingCase{"lists_at_initialization",
                     VcEncoding(2, 1, 0x080000, 0),
                     0x0150,
                     {},
                     {},
                     "EU Control supported at initialization time : D19: Error Resiliency."},
        EncodingCase{"id_0", VcEncoding(0, 1), 0x0150, {570}},
        EncodingCase{"source_0", VcEncoding(2, 0), 0x0150, {608, 609}},
        EncodingCase{"source_unknown",
                     VcEncoding(2, 7),
                     0x0150,
                     {609},
                     {},
                     "Encoding Unit Descriptor the Source ID referred to in Encoding Unit Descriptor is invalid.",
                     TEST_STATUS_ERROR},
        EncodingCase{"length_14", VcSized(VcAppended(VcEncoding(2, 1), {0})), 0x0150, {607}},
        EncodingCase{"under_uvc11_warns",
                     VcSized(VcAppended(VcEncoding(2, 1), {0})),
                     0x0110,
                     {568},
                     {TEST_STATUS_WARNING},
                     "Video Control Interface Header bcdUVC is not 0x0150 (0x0110).",
                     TEST_STATUS_WARNING},
        EncodingCase{"d20",
                     VcEncoding(2, 1, 0x10FFFF),
                     0x0150,
                     {611},
                     {},
                     "EU Control supported at initialization time : D20: Reserved.",
                     TEST_STATUS_ERROR},
        EncodingCase{"d21_at_runtime_only",
                     VcEncoding(2, 1, 0, 0x200000),
                     0x0150,
                     {},
                     {},
                     "EU Control supported at runtime : D21: Reserved.",
                     TEST_STATUS_ERROR},
        EncodingCase{"control_size_1_d20",
                     ControlSize1D20(),
                     0x0150,
                     {},
                     {},
                     "EU Control supported at initialization time : D20: Reserved.",
                     TEST_STATUS_ERROR},
        EncodingCase{"cut_to_10_uvc15", CutTo10(), 0x0150, {607}},
        EncodingCase{"cut_to_10_uvc11", CutTo10(), 0x0110, {568, 607}, {TEST_STATUS_WARNING, TEST_STATUS_FAIL}}),
    [](const testing::TestParamInfo<EncodingCase>& info) { return std::string(info.param.name); });

// Each bit set in a bitmap gives its listing line, and only those: D0 to
// D15 at initialization, D0 to D3 at runtime.
TEST(EncodingUnitWalkTest, ListsExactlyTheSetBits) {
  // The bitmaps are VcEncoding's defaults, so the counts below change if those do.
  const Bytes c = VcCollection(Concat({VcInput(1), VcEncoding(2, 1), VcOutput(3, 2)}), 0x0150);
  RecordingLog log;
  uvc::CheckEncodingUnits(log, BlockView(c), static_cast<uint16_t>(c.size()));
  size_t initialization = 0;
  size_t runtime = 0;
  for (const RecordedLine& l : log.lines) {
    // With position 0, rfind can match only at the very start, which makes this a prefix test.
    initialization += l.text.rfind("EU Control supported at initialization time : ", 0) == 0 ? 1 : 0;
    runtime += l.text.rfind("EU Control supported at runtime : ", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(initialization, 16u);
  EXPECT_EQ(runtime, 4u);
  // D4 is set at initialization only, so this line would appear if the runtime list were read from
  // the other bitmap.
  EXPECT_FALSE(log.Has("EU Control supported at runtime : D4: Slice Mode."));
}

TEST(EncodingUnitWalkTest, AFunctionWithoutOneIsNoFault) {
  // The output terminal takes the input terminal directly, so its source still resolves without a
  // unit between them.
  const Bytes c = VcCollection(Concat({VcInput(1), VcOutput(3, 1)}), 0x0150);
  RecordingLog log;
  uvc::CheckEncodingUnits(log, BlockView(c), static_cast<uint16_t>(c.size()));
  EXPECT_TRUE(log.rows.empty());
  EXPECT_TRUE(log.Has("There is no Encoding Unit Descriptor."));
  EXPECT_FALSE(log.Has("----------------------------------------\n"));
}

}  // namespace
