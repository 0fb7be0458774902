// TD 4.09 and TD 4.10 on byte fixtures: each faulty field logs its row,
// the associated terminal is looked up by kind, and a block cut short by a
// descriptor that is not class-specific ends each test its own way.
#include <gtest/gtest.h>

#include <audiotests/terminal_tests.h>

#include "ac_fixtures.h"
#include "recording_log.h"

namespace uac3test {
namespace {

using TerminalTest = void (*)(uac3::Uac3Log& log, std::span<const uint8_t> set);

// One fixture and what its run must log. The expected rows are compared as a whole sequence, so
// their order and their repeats count: 148 logged twice must be listed twice.
struct TerminalCase {
  const char* name;
  TerminalTest test;
  std::vector<Bytes> entities;
  std::vector<uint32_t> rows;
  // Must not be a null pointer, because the test body reads its first character to tell whether a
  // line was asked for.
  const char* line;  // a line it must write (empty: none in particular)
};

class TerminalFieldTest : public testing::TestWithParam<TerminalCase> {};

// Runs the case's test over its own topology and compares the row numbers it logged. A logged row
// with a status other than a failure fails the case too, even when its number is the expected one.
TEST_P(TerminalFieldTest, LogsTheRowsOfEachFaultyField) {
  const TerminalCase& c = GetParam();
  RecordingLog log;
  // The set built here is a temporary that lives until this call returns, which is long enough for
  // the span the test reads. Keeping that span any longer would leave it dangling.
  c.test(log, FullTopology(c.entities));
  std::vector<uint32_t> rows;
  for (const Row& r : log.rows) {
    EXPECT_EQ(r.status, TEST_STATUS_FAIL);
    rows.push_back(r.row);
  }
  EXPECT_EQ(rows, c.rows) << testing::PrintToString(log.Texts());
  if (*c.line != '\0') { EXPECT_NE(log.Find(c.line), nullptr) << testing::PrintToString(log.Texts()); }
}

// The topology with its entity `at` changed.
std::vector<Bytes> With(size_t at, Bytes entity) {
  // Works on a copy, so each case starts from the good topology. The index is a position in the
  // list and not an entity ID: position 0 holds terminal 1 and position 5 holds terminal 6.
  std::vector<Bytes> e = TopologyEntities();
  e[at] = std::move(entity);
  return e;
}

// Writes the value as four little-endian bytes: 0x100 becomes 00 01 00 00. The caller must leave
// room for four bytes after the offset, which is 8 in the input terminals here and 9 in the output
// terminals.
Bytes Controls(Bytes d, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(value >> (8 * i));
  return d;
}

// Raises bLength together with the real size. With the old length, a walk by bLength would take
// the added zero byte for the start of the next descriptor.
Bytes Longer(Bytes d) {
  d.push_back(0);
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

// Puts a 7-byte descriptor of type 0x05 (an endpoint) where class-specific ones of type 0x24 are
// expected. Terminal 1 stays in front of it, so the tests meet one entity before the cut.
std::vector<Bytes> CutAfterFirstTerminal() {
  std::vector<Bytes> e = TopologyEntities();
  e.insert(e.begin() + 1, Bytes{0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x04});
  return e;
}

std::vector<Bytes> WithIdZero() {
  std::vector<Bytes> e = TopologyEntities();
  e.push_back(ClockSource(0));
  return e;
}

const auto kIn = uac3::InputTerminalTest;
const auto kOut = uac3::OutputTerminalTest;
// The good forms of the entities at positions 0 and 5, which the cases below change one field at a
// time.
const Bytes kIn1 = InputTerminal(1, 0x0101, 1);
const Bytes kOut6 = OutputTerminal(6, 0x0301, 5);

// Controls are pairs of bits. 0xAA is 10b in four pairs, so the rows 85 and 84 come four times;
// 0x55 is 01b in each and logs nothing; 0x100 sets a bit above those four pairs and logs 155
// instead. An associated ID is judged by the kind of entity it names: for an input terminal,
// output 6 passes, while feature unit 4 and the unused ID 0x77 both log 149.
INSTANTIATE_TEST_SUITE_P(
    Fields, TerminalFieldTest,
    testing::Values(
        TerminalCase{"InputGood", kIn, TopologyEntities(), {}, ""},
        TerminalCase{"InputOneReadOnlyControl", kIn, With(0, Controls(kIn1, 8, 0x02)), {85, 84}, ""},
        TerminalCase{"InputFourReadOnlyControls", kIn, With(0, Controls(kIn1, 8, 0xAA)), {85, 84, 85, 84, 85, 84, 85, 84},
                     ""},
        // The low bit of each pair alone is not a read-only control.
        TerminalCase{"InputLowBitsOfPairs", kIn, With(0, Controls(kIn1, 8, 0x55)), {}, ""},
        TerminalCase{"InputReservedControl", kIn, With(0, Controls(kIn1, 8, 0x100)), {155}, ""},
        TerminalCase{"InputAssociatedOutput", kIn, With(0, InputTerminal(1, 0x0101, 1, 0, 0, 6)), {}, ""},
        TerminalCase{"InputAssociatedFeatureUnit", kIn, With(0, InputTerminal(1, 0x0101, 1, 0, 0, 4)), {149}, ""},
        TerminalCase{"InputAssociatedNothing", kIn, With(0, InputTerminal(1, 0x0101, 1, 0, 0, 0x77)), {149}, ""},
        TerminalCase{"InputLength21", kIn, With(0, Longer(kIn1)), {150}, ""},
        // Extended terminal 2 is also cluster 2 (input terminal 2's).
        TerminalCase{"InputExtendedIsACluster", kIn, With(0, InputTerminal(1, 0x0101, 1, 2)), {153, 152}, ""},
        TerminalCase{"InputConnectorsIsACluster", kIn, With(0, InputTerminal(1, 0x0101, 1, 0, 2)), {154, 152}, ""},
        TerminalCase{"InputIdTwice", kIn, With(1, InputTerminal(1, 0x0201, 2)), {148, 148}, ""},
        TerminalCase{"InputEntityIdZero", kIn, WithIdZero(), {147, 147}, ""},
        TerminalCase{"InputBlockCut", kIn, CutAfterFirstTerminal(), {141}, ""},
        TerminalCase{"InputNone", kIn, {ClockSource(9)}, {},
                     "Input Terminal Descriptor is not present, so skipping this Test case."},
        TerminalCase{"OutputGood", kOut, TopologyEntities(), {}, ""},
        TerminalCase{"OutputLength20", kOut, With(5, Longer(kOut6)), {160}, ""},
        TerminalCase{"OutputAssociatedInput", kOut, With(5, OutputTerminal(6, 0x0301, 5, 0, 0, 1)), {}, ""},
        TerminalCase{"OutputAssociatedClock", kOut, With(5, OutputTerminal(6, 0x0301, 5, 0, 0, 9)), {157}, ""},
        TerminalCase{"OutputReservedControl", kOut, With(5, Controls(kOut6, 9, 0x100)), {162}, ""},
        TerminalCase{"OutputReadOnlyControl", kOut, With(5, Controls(kOut6, 9, 0x08)), {85, 84}, ""},
        TerminalCase{"OutputExtendedIsACluster", kOut, With(5, OutputTerminal(6, 0x0301, 5, 1)), {158}, ""},
        TerminalCase{"OutputConnectorsIsACluster", kOut, With(5, OutputTerminal(6, 0x0301, 5, 0, 2)), {159}, ""},
        TerminalCase{"OutputIdOfAnInput", kOut, With(5, OutputTerminal(1, 0x0301, 5)), {156}, ""},
        TerminalCase{"OutputBlockCut", kOut, CutAfterFirstTerminal(), {},
                     "The wTotalLength is not equal to total class specific lengths,0x"},
        TerminalCase{"OutputNone", kOut, {ClockSource(9)}, {},
                     "Output Terminal Descriptor is not present, so skipping this Test case."}),
    [](const testing::TestParamInfo<TerminalCase>& info) { return std::string(info.param.name); });

// The table's OutputBlockCut case expects no row, so the status of this line is the one place
// where the failure shows. The input test logs row 141 for the same cut.
TEST(TerminalBlockCutTest, TheOutputTestsLineIsAFailure) {
  RecordingLog log;
  uac3::OutputTerminalTest(log, FullTopology(CutAfterFirstTerminal()));
  const LineSeen* line = log.Find("The wTotalLength is not equal to total class specific lengths,0x");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_FAIL);
}

TEST(TerminalSkipTest, IsARedInfoLine) {
  RecordingLog log;
  uac3::InputTerminalTest(log, FullTopology({ClockSource(9)}));
  // Stops here unless there is exactly one line, since the checks below index it.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].style, uac3::Style::NotFound);
  EXPECT_EQ(log.lines[0].status, TEST_STATUS_INFO);
}

}  // namespace
}  // namespace uac3test
