// The processing unit check over annotated units under each header version
// and version entry, and their corrupt variants.
#include <gtest/gtest.h>
#include <videotests/vc_entities.h>

#include "vc_entity_fixtures.h"

namespace {

using namespace uvctest;
using uvc::BlockView;

// Cases fill this positionally, so a field added or moved anywhere but at the end shifts the
// values of the existing rows. Members left off the end keep their defaults, and a case that sets
// `absent` has to spell out `lineStatus` first, as uvc11_v0_n4_fourth_byte_unread does.
struct ProcessingCase {
  // Becomes the test name's suffix through the lambda at the end of the table, so it must be
  // unique there and hold only letters, digits and underscores.
  const char* name;
  Bytes unit;  // fed by input terminal 1, feeding output terminal 3
  // Written into the header that VcCollection builds, while `version` goes to the check as an
  // argument. The two vary independently: 0x0150 is tried with entries 0 and 1, and 0x0110 with
  // entry 1 as well.
  uint16_t bcd;
  // Changes the result for the same bytes: a 12-byte unit under 0x0150 logs 598 once with entry 0
  // and twice with entry 1.
  uint8_t version;
  // Compared as a whole, so order and repeats count: {598, 598} is not met by a single 598, and an
  // empty list demands that no row is logged.
  std::vector<uint32_t> rows;
  // When given, it pairs with `rows` by position and needs one entry per row. Only bcd_0120_warns
  // uses it, since its two rows are warnings.
  std::vector<TEST_STATUS> statuses;  // empty: every row at fail
  const char* line = nullptr;         // a line the case must log, at `lineStatus`
  TEST_STATUS lineStatus = TEST_STATUS_INFO;
  const char* absent = nullptr;       // a line the case must not log
};

// Holds no state; the test body builds a fresh configuration and log for each case.
class ProcessingUnitTest : public testing::TestWithParam<ProcessingCase> {};

TEST_P(ProcessingUnitTest, LogsItsRows) {
  const ProcessingCase& c = GetParam();
  // The output terminal names source 2, the ID that Unit and Uvc10Unit give their unit. In id_0
  // nothing carries that ID any more, yet 570 alone is expected: the output terminal's source is
  // not judged by this check.
  const Bytes configuration = VcCollection(Concat({VcInput(1), c.unit, VcOutput(3, 2)}), c.bcd);
  RecordingLog log;
  uvc::CheckProcessingUnits(log, BlockView(configuration), static_cast<uint16_t>(configuration.size()), c.version);
  // EXPECT rather than ASSERT, so a wrong row list still lets the statuses and the line be
  // reported in the same run.
  EXPECT_EQ(log.rows, c.rows);
  if (c.statuses.empty()) {
    // With no rows logged the loop body does not run, so cases that expect an empty `rows` pass
    // here without giving statuses.
    for (TEST_STATUS s : log.rowStatuses) EXPECT_EQ(s, TEST_STATUS_FAIL);
  } else {
    EXPECT_EQ(log.rowStatuses, c.statuses);
  }
  if (c.line != nullptr) {
    const RecordedLine* line = log.Find(c.line);
    // ASSERT leaves the test here because the next statement reads through `line`; the `absent`
    // check is then skipped.
    ASSERT_NE(line, nullptr) << c.line;
    EXPECT_EQ(line->status, c.lineStatus) << c.line;
  }
  if (c.absent != nullptr) {
    // Proves a negative that the rows cannot show: with control bytes {1, 0, 0, 0xFF} the row is
    // 598 either way, and only the missing RESERVED line tells that the fourth byte was not
    // listed.
    EXPECT_EQ(log.Find(c.absent), nullptr) << c.absent;
  }
}

// A UVC 1.0 unit: no bmVideoStandards, bLength 9 + n.
Bytes Uvc10Unit(Bytes controls) {
  // VcProcessing yields 10 + n bytes with bmVideoStandards last. For {0x5B, 0x17} that is 12
  // bytes, 11 once the last is dropped, which is the length uvc10_n2_length11 looks for.
  Bytes d = VcProcessing(2, 1, std::move(controls));
  d.pop_back();
  // bLength still counts the dropped byte at this point; without the resize these cases would
  // carry a length fault of their own.
  return VcSized(d);
}
// Unit 2 fed by terminal 1, 10 + n bytes long; `standards` is the last byte.
Bytes Unit(Bytes controls, uint8_t standards = 0) { return VcProcessing(2, 1, std::move(controls), standards); }
// bmControls laid out past the unit: bControlSize 3 in a unit of 9 bytes.
Bytes ControlsPastUnit() { return VcWith(Uvc10Unit({0x01}), 7, 3); }
// A unit of 7 bytes: even its bControlSize lies past it.
Bytes CutTo7() {
  // Starts at 12 bytes; the cut keeps bytes 0 to 6, so the ID at byte 3 and the source at byte 4
  // stay valid and bring no rows of their own, while bControlSize at byte 7 is gone.
  Bytes d = Unit({1, 0});
  d.resize(7);
  // bLength becomes 7, so a walk by bLength lands on the output terminal that follows instead of
  // inside it.
  return VcSized(d);
}

// The accepted lengths are 9 + n under 0x0100 and 10 + n otherwise, but a matching sum is not
// enough: three control bytes under 0x0100 and four under 0x0110 still give 598. Bits count from
// the first control byte, so 0x04 in the third is D18, reserved under 0x0110 with entry 0 and a
// named control under 0x0150 with entry 1. standards_80 expects 598 twice ahead of 603 because its
// two control bytes are one short of the three that 0x0150 requires.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessingUnitTest,
    testing::Values(
        ProcessingCase{
            "uvc10_n2_length11", Uvc10Unit({0x5B, 0x17}), 0x0100, 0, {}, {}, "Processing Unit bLength : 11\n"},
        ProcessingCase{"uvc10_n3_length12",
                       Uvc10Unit({0x5B, 0x17, 0}),
                       0x0100,
                       0,
                       {598},
                       {},
                       "Processing Unit Descriptor bLength is invalid.",
                       TEST_STATUS_ERROR},
        ProcessingCase{"uvc10_length_off", VcSized(VcAppended(Uvc10Unit({0x5B, 0x17}), {0})), 0x0100, 0, {598}},
        ProcessingCase{"uvc10_n1", Uvc10Unit({1}), 0x0100, 0, {}},
        ProcessingCase{"uvc11_n2_length12", Unit({0x5B, 0x17}), 0x0110, 0, {}, {}, nullptr},
        ProcessingCase{"uvc11_n3_d18_reserved",
                       Unit({0, 0, 0x04}),
                       0x0110,
                       0,
                       {602},
                       {},
                       " * RESERVED control supported.",
                       TEST_STATUS_ERROR},
        ProcessingCase{"uvc11_d19",
                       Unit({0, 0, 0x08}),
                       0x0110,
                       0,
                       {602},
                       {},
                       "Processing Unit bmControls has reserved bits not set to zero: 0x08\n",
                       TEST_STATUS_ERROR},
        ProcessingCase{"uvc11_d17_passes",
                       Unit({0, 0, 0x02}),
                       0x0110,
                       0,
                       {},
                       {},
                       " * ANALOG VIDEO LOCK STATUS control supported."},
        ProcessingCase{"uvc15_v1_d18_contrast_auto",
                       Unit({0, 0, 0x04}),
                       0x0150,
                       1,
                       {},
                       {},
                       " * CONTRAST, AUTO control supported."},
        ProcessingCase{"uvc15_v1_d19", Unit({0, 0, 0x08}), 0x0150, 1, {602}},
        ProcessingCase{"uvc15_v0_n3_length13", Unit({0, 0, 0}), 0x0150, 0, {}, {}, nullptr},
        ProcessingCase{"uvc15_v0_n2_length12",
                       Unit({0x5B, 0x17}),
                       0x0150,
                       0,
                       {598},
                       {},
                       "  Processing Unit Descriptor Control Length should be 3.",
                       TEST_STATUS_ERROR},
        ProcessingCase{"uvc15_v1_n2_length12",
                       Unit({0x5B, 0x17}),
                       0x0150,
                       1,
                       {598, 598},
                       {},
                       "Processing Unit Descriptor bLength 12 is invalid.  It must be 13 in UVC 1.5.",
                       TEST_STATUS_ERROR},
        ProcessingCase{"uvc11_v1_n3_length13", Unit({0, 0, 0}), 0x0110, 1, {}, {}, nullptr},
        ProcessingCase{"uvc11_v0_length_off",
                       VcSized(VcAppended(Unit({1, 0}), {0})),
                       0x0110,
                       0,
                       {598},
                       {},
                       "  Should be 12 (10 + bmControlSize).",
                       TEST_STATUS_ERROR},
        ProcessingCase{"uvc11_v0_n4",
                       Unit({1, 0, 0, 0}),
                       0x0110,
                       0,
                       {598},
                       {},
                       "Processing Unit Descriptor bLength 14 is invalid.",
                       TEST_STATUS_ERROR},
        // bmControls is read to D23: a fourth byte's bits are listed as nothing
        ProcessingCase{"uvc11_v0_n4_fourth_byte_unread",
                       Unit({1, 0, 0, 0xFF}),
                       0x0110,
                       0,
                       {598},
                       {},
                       " * BRIGHTNESS control supported.",
                       TEST_STATUS_INFO,
                       " * RESERVED control supported."},
        ProcessingCase{"bcd_0120_warns",
                       Unit({1, 0}, 0xC0),
                       0x0120,
                       0,
                       {565, 568},
                       {TEST_STATUS_WARNING, TEST_STATUS_WARNING},
                       "Video Control Interface Header bcdUVC = 0x0120.  This is not the number of a current UVC "
                       "specification.",
                       TEST_STATUS_WARNING},
        ProcessingCase{"standards_40",
                       Unit({1, 0}, 0x40),
                       0x0110,
                       0,
                       {603},
                       {},
                       "Processing Unit bmVideoStandards has reserved bits not set to zero: 0x40\n",
                       TEST_STATUS_ERROR},
        ProcessingCase{"standards_80", Unit({1, 0}, 0x80), 0x0150, 1, {598, 598, 603}},
        ProcessingCase{"standards_3f_passes", Unit({1, 0}, 0x3F), 0x0110, 0, {}},
        ProcessingCase{"white_balance_both",
                       Unit({0xC0, 0}),
                       0x0110,
                       0,
                       {600},
                       {},
                       "Processing Unit bmControls has both D6 and D7 set.",
                       TEST_STATUS_ERROR},
        ProcessingCase{
            "white_balance_one", Unit({0x40, 0}), 0x0110, 0, {}, {}, " * WHITE BALANCE TEMPERATURE control supported."},
        ProcessingCase{"n0", Unit({}), 0x0110, 0, {}, {}, "Processing Unit Descriptor bmControlSize : 0"},
        ProcessingCase{"id_0", VcWith(Unit({1, 0}), 3, 0), 0x0110, 0, {570}},
        ProcessingCase{"source_0",
                       VcWith(Unit({1, 0}), 4, 0),
                       0x0110,
                       0,
                       {599, 601},
                       {},
                       "Could not find Source with ID 0.",
                       TEST_STATUS_ERROR},
        ProcessingCase{"source_unknown", VcWith(Unit({1, 0}), 4, 7), 0x0110, 0, {601}},
        ProcessingCase{"controls_past_unit", ControlsPastUnit(), 0x0100, 0, {598}},
        // the length fault is the only one, whatever the header's version
        ProcessingCase{"control_size_past_unit", CutTo7(), 0x0110, 0, {598}, {},
                       "Processing Unit Descriptor bLength is invalid.", TEST_STATUS_ERROR}),
    [](const testing::TestParamInfo<ProcessingCase>& info) { return std::string(info.param.name); });

TEST(ProcessingUnitWalkTest, AFunctionWithoutOneIsNoFault) {
  // The output terminal takes its source straight from the input terminal, so the chain is whole
  // without a unit and nothing else can cause a row.
  const Bytes c = VcCollection(Concat({VcInput(1), VcOutput(3, 1)}));
  RecordingLog log;
  uvc::CheckProcessingUnits(log, BlockView(c), static_cast<uint16_t>(c.size()), 0);
  EXPECT_TRUE(log.rows.empty());
  // Together with the empty rows this shows that the walk got as far as looking for a unit, and
  // did not merely stop early in silence.
  EXPECT_TRUE(log.Has("There is no Processing Unit Descriptor."));
}

}  // namespace
