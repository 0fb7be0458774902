// The terminal descriptor checks and the walk they share over annotated
// configurations and their corrupt variants: the rows each logs, the status
// word it leaves and the lines that tell what it judged.
#include <gtest/gtest.h>
#include <videotests/vc_entities.h>

#include "vc_entity_fixtures.h"

namespace {

using namespace uvctest;
using uvc::BlockView;

using Check = void (*)(uvc::VideoLog&, TEST_STATUS&, const BlockView&, uint16_t);

// One table type serves all four terminal checks; the check itself is a field, so a single test
// body runs every suite. Cases fill it positionally, and a case that needs `lineCount` must give
// `line` too.
struct VcTerminalCase {
  const char* name;
  Check check;
  // The complete configuration, already wrapped by one of the Vc...Collection helpers or
  // VcHeaderMisplaced, because the walk cases vary the wrapping and not only the terminals.
  Bytes configuration;
  // Expected rows in logging order, repeats included. It also decides the status word: a non-empty
  // list demands the fail bit, an empty one forbids it.
  std::vector<uint32_t> rows;
  const char* line = nullptr;  // a line the case must log
  // Compared exactly, so a line logged too often fails as well. Zero turns the case round:
  // two_associated_inputs uses it to show that the text with a raw %d is not logged.
  size_t lineCount = 1;        // how often
};

// Shared by the four instantiations below; their prefixes keep equal case names such as "good" and
// "id_0" apart.
class TerminalCheckTest : public testing::TestWithParam<VcTerminalCase> {};

// The check reports through two channels, rows in the log and bits in the status word passed by
// reference, and the body holds them against each other.
TEST_P(TerminalCheckTest, LogsItsRowsAndMarksTheStatusWord) {
  const VcTerminalCase& c = GetParam();
  RecordingLog log;
  // Starts at success so that a fail bit found afterwards can only come from the check.
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  c.check(log, status, BlockView(c.configuration), static_cast<uint16_t>(c.configuration.size()));
  EXPECT_EQ(log.rows, c.rows);
  // Ties the fail bit to the rows in both directions. A fault that sets the bit without a row
  // can't be written as a table case, which is why the interface-alone test stands apart below.
  EXPECT_EQ((status & TEST_STATUS_FAIL) != 0, !c.rows.empty());
  // Masks the fail bit out and demands the starting value for the rest, so a check that added some
  // other status bit would be caught.
  EXPECT_EQ(status & ~TEST_STATUS_FAIL, TEST_STATUS_SUCCESS);
  if (c.line != nullptr) {
    // With a null `line` nothing is looked up; such a case rests on its rows and status word
    // alone.
    EXPECT_EQ(log.Count(c.line), c.lineCount) << c.line;
  }
}

// Input terminal 1 feeding output terminal 2, as bare descriptors without a header. Cases that
// test the wrapping pass this through different helpers, so a row they expect comes from the
// wrapping or from a terminal added beside it. Keep it free of media transport terminals:
// none_is_no_fault in both media suites relies on that.
const Bytes kTerminalsGood = Concat({VcInput(1), VcOutput(2, 1)});
// Assigning to one pointer type makes the compiler hold the four checks to the same signature,
// which the shared test body and the loop over them need.
constexpr Check kInput = uvc::CheckInputTerminals;
constexpr Check kOutput = uvc::CheckOutputTerminals;
constexpr Check kMediaIn = uvc::CheckMediaTransportInputTerminals;
constexpr Check kMediaOut = uvc::CheckMediaTransportOutputTerminals;

// The length expected depends on the terminal type: 8 for a plain input terminal, 15 + n for a
// camera, 10 + n + m for media transport. {1, 0} and {3, 0, 0} give 10 + 2 + 3 = 15.
// media_transport_one_short has 13 bytes, but raising byte 10, its mode size, from 2 to 3 asks for
// 14, hence 572. Vendor types such as 0x0200 skip the length check, so two extra bytes bring no
// row. An association must name an output terminal: ID 3 exists in association_names_a_unit but is
// a selector, hence 574.
INSTANTIATE_TEST_SUITE_P(
    InputTerminals, TerminalCheckTest,
    testing::Values(
        VcTerminalCase{"good", kInput, VcCollection(kTerminalsGood), {}, "Input Terminal bLength : 8\n"},
        VcTerminalCase{"id_0",
                       kInput,
                       VcCollection(Concat({VcInput(0), VcOutput(2, 1)})),
                       {570},
                       "Input Terminal has an invalid Terminal ID\n"},
        VcTerminalCase{"type_0401_no_length_check",
                       kInput,
                       VcCollection(Concat({VcWith(VcInput(1, 0x0401), 0, 8), VcOutput(2, 1)})),
                       {573},
                       "Input Terminal wTerminalType is invalid\n"},
        VcTerminalCase{
            "length_9", kInput, VcCollection(Concat({VcSized(VcAppended(VcInput(1), {0})), VcOutput(2, 1)})), {572}},
        VcTerminalCase{"vendor_0200_length_unchecked",
                       kInput,
                       VcCollection(Concat({VcSized(VcAppended(VcInput(1, 0x0200), {0, 0})), VcOutput(2, 1)})),
                       {},
                       "INPUT TERMINAL Descriptor we cannot check the bLength field since the Terminal is vendor "
                       "specific: 0x0200\n"},
        VcTerminalCase{"vendor_0100",
                       kInput,
                       VcCollection(Concat({VcInput(1, 0x0100), VcOutput(2, 1)})),
                       {},
                       "INPUT TERMINAL Descriptor is vendor specific: 0x0100\n"},
        VcTerminalCase{"camera_15_plus_n",
                       kInput,
                       VcCollection(Concat({VcCamera(1), VcOutput(2, 1)})),
                       {},
                       "Input Terminal bLength : 18\n"},
        VcTerminalCase{"camera_n_past_length",
                       kInput,
                       VcCollection(Concat({VcWith(VcInput(1), 4, 0x01), VcOutput(2, 1)})),
                       {},
                       nullptr},
        VcTerminalCase{"media_transport_10_n_m",
                       kInput,
                       VcCollection(Concat({VcMediaInput(1, {1, 0}, {3, 0, 0}), VcOutput(2, 1)})),
                       {},
                       "Input Terminal bLength : 15\n"},
        VcTerminalCase{"media_transport_one_short",
                       kInput,
                       VcCollection(Concat({VcWith(VcMediaInput(1, {1}, {3, 0}), 10, 3), VcOutput(2, 1)})),
                       {572}},
        VcTerminalCase{"association_matches",
                       kInput,
                       VcCollection(Concat({VcInput(1, 0x0101, 2), VcOutput(2, 1)})),
                       {},
                       " Input Terminal bAssocTerminal: 2."},
        VcTerminalCase{"association_names_a_unit",
                       kInput,
                       VcCollection(Concat({VcInput(1, 0x0101, 3), VcOutput(2, 1), VcSelector(3, {1})})),
                       {574}},
        VcTerminalCase{
            "two_associated_inputs",
            kInput,
            VcCollection(Concat({VcInput(1, 0x0101, 4), VcInput(2, 0x0101, 3), VcOutput(3, 1), VcOutput(4, 2)})),
            {},
            " Input Terminal bAssocTerminal: %d.",
            0},
        VcTerminalCase{"none", kInput, VcCollection(VcOutput(2, 2)), {571}, "There is no Input Terminal."},
        VcTerminalCase{"misplaced_header",
                       kInput,
                       VcHeaderMisplaced(kTerminalsGood),
                       {560},
                       "Video Control Interface Header is misplaced."},
        VcTerminalCase{
            "one_function_without", kInput, VcTwoCollections(kTerminalsGood, VcOutput(4, 4)), {571}, nullptr},
        VcTerminalCase{"bare_interface",
                       kInput,
                       VcBareCollection(kTerminalsGood),
                       {},
                       "Could not find a Video Control Interface.",
                       2}),
    [](const testing::TestParamInfo<VcTerminalCase>& info) { return std::string(info.param.name); });

// wTotalLength past the class-specific block: the walk goes on into the
// endpoints and matches by subtype alone: the class-specific endpoint
// (subtype 03h, 5 bytes) reads as an output terminal whose fields past its
// 5 bytes are those of the descriptors after it: an invalid type, and an
// associated terminal that names no input terminal.
Bytes VcTotalPastBlock() {
  Bytes c = VcCollection(kTerminalsGood);
  // The sum skips the configuration, interface association and interface descriptors (9, 8 and 9
  // bytes) and then goes 5 into the header, to the low byte of wTotalLength. Adding 12 takes in
  // the 7 bytes of a standard endpoint and the 5 of the class-specific one. Only the low byte is
  // changed, so a block grown to where this sum passes 255 would lose the carry.
  c[9 + 8 + 9 + 5] = static_cast<uint8_t>(c[9 + 8 + 9 + 5] + 12);
  return c;
}

// Plain output terminals are 9 bytes, media transport ones 11 + n + m, so 13 with one byte in each
// field. Source 0 brings two rows, 578 for the zero and 580 because no entity has that ID, while
// an unknown source 9 brings 580 alone. association_names_itself gives an ID that exists, 2, but
// it belongs to an output terminal, and the associated terminal has to be an input, hence 579.
INSTANTIATE_TEST_SUITE_P(
    OutputTerminals, TerminalCheckTest,
    testing::Values(
        VcTerminalCase{
            "good", kOutput, VcCollection(kTerminalsGood), {}, "OUTPUT TERMINAL Descriptor bSourceID : 1 is valid\n"},
        VcTerminalCase{"id_0", kOutput, VcCollection(Concat({VcInput(1), VcOutput(0, 1)})), {570}},
        VcTerminalCase{"source_0", kOutput, VcCollection(Concat({VcInput(1), VcOutput(2, 0)})), {578, 580}},
        VcTerminalCase{"source_unknown",
                       kOutput,
                       VcCollection(Concat({VcInput(1), VcOutput(2, 9)})),
                       {580},
                       "Output Terminal has an invalid (it does not exist) Source ID\n"},
        VcTerminalCase{"type_0401", kOutput, VcCollection(Concat({VcInput(1), VcOutput(2, 1, 0x0401)})), {577}},
        VcTerminalCase{
            "length_10", kOutput, VcCollection(Concat({VcInput(1), VcSized(VcAppended(VcOutput(2, 1), {0}))})), {576}},
        VcTerminalCase{"display",
                       kOutput,
                       VcCollection(Concat({VcInput(1), VcOutput(2, 1, 0x0301)})),
                       {},
                       "Output Terminal bLength : 9\n"},
        VcTerminalCase{"vendor_0300_length_unchecked",
                       kOutput,
                       VcCollection(Concat({VcInput(1), VcSized(VcAppended(VcOutput(2, 1, 0x0300), {0}))})),
                       {},
                       nullptr},
        VcTerminalCase{"media_transport_11_n_m",
                       kOutput,
                       VcCollection(Concat({VcInput(1), VcMediaOutput(2, 1)})),
                       {},
                       "Output Terminal bLength : 13\n"},
        VcTerminalCase{"association_matches",
                       kOutput,
                       VcCollection(Concat({VcInput(1), VcOutput(2, 1, 0x0101, 1)})),
                       {},
                       " Output Terminal bAssocTerminal : 1."},
        VcTerminalCase{
            "association_names_itself", kOutput, VcCollection(Concat({VcInput(1), VcOutput(2, 1, 0x0101, 2)})), {579}},
        VcTerminalCase{"none", kOutput, VcCollection(VcInput(1)), {575}, "There is no Output Terminal."},
        VcTerminalCase{"total_past_block", kOutput, VcTotalPastBlock(), {577, 579}, nullptr},
        // A vendor-specific output terminal of 7 bytes: its bSourceID (byte 7) is
        // the next descriptor's bLength, 8, which names the first input terminal.
        VcTerminalCase{"seven_byte_vendor_output_reads_on",
                       kOutput,
                       VcCollection(Concat({VcInput(8), Bytes{7, 0x24, 0x03, 2, 0x00, 0x03, 0}, VcInput(9)})),
                       {},
                       "OUTPUT TERMINAL Descriptor bSourceID : 8 is valid\n"}),
    [](const testing::TestParamInfo<VcTerminalCase>& info) { return std::string(info.param.name); });

// A media transport terminal whose bControlSize reaches far past its bLength.
Bytes VcControlSizePastLength() { return VcWith(VcMediaInput(1), 8, 200); }

// The rows of a layout read past its bLength: the length row, then one
// reserved-bit row per non-zero byte of the configuration at the positions
// the count fields give (bytes past the configuration read as 0).
std::vector<uint32_t> PastLengthRows(const Bytes& configuration, size_t terminalAt, uint32_t lengthTag,
                                     size_t firstByte, size_t count, uint32_t tag, uint8_t firstByteLimit) {
  // The length row comes first because the check is expected to log it before the reserved bits;
  // the rows are later compared in order.
  std::vector<uint32_t> rows{lengthTag};
  for (size_t i = 0; i < count; ++i) {
    // An offset into the whole configuration rather than the terminal, so the count can carry the
    // reading into the descriptors that follow.
    const size_t at = terminalAt + firstByte + i;
    const uint8_t byte = at < configuration.size() ? configuration[at] : 0;
    // Only the first byte has permitted bits. The comparison works as a mask test because both
    // limits in use are runs of low ones: above 0x0F means a bit from D4 up is set, so 0x10 counts
    // and 0x0F does not. A byte adds one row however many of its bits are set.
    if (i == 0 ? byte > firstByteLimit : byte != 0) rows.push_back(tag);
  }
  return rows;
}
size_t TerminalAt(const Bytes& configuration, uint8_t subtype) {
  // Steps from descriptor to descriptor by bLength. The bound keeps all three bytes read inside
  // the configuration, and the stop at a zero bLength prevents an endless loop. Unlike the walk
  // under test, it also requires type 0x24, so a class-specific endpoint with the same subtype is
  // not taken for a terminal. The first match wins.
  for (size_t at = 0; at + 2 < configuration.size() && configuration[at] != 0; at += configuration[at])
    if (configuration[at + 1] == 0x24 && configuration[at + 2] == subtype) return at;
  // Zero doubles as "not found". It is also the offset of the first descriptor, so callers have to
  // ask for a subtype their configuration holds.
  return 0;
}
// Derives the expected rows from the bytes themselves, since the 200 bytes run over whatever
// VcCollection places after the terminal and a fixed list would break when that changes.
std::vector<uint32_t> ControlSizePastLengthRows() {
  // Must stay the same as the configuration in control_size_past_length; the rows depend on each
  // byte after the terminal, including the output terminal's.
  const Bytes c = VcCollection(Concat({VcControlSizePastLength(), VcOutput(2, 1)}));
  // The terminal is 12 bytes, so bytes 9 to 11 are its own and the reading goes on into the next
  // descriptor. Byte 10, its mode size of 1, already counts as a non-zero control byte and gives a
  // 587.
  const size_t at = TerminalAt(c, 0x02);
  // bmControls: 200 bytes from byte 9; byte 9 may hold D0..D3. bTransportModeSize then lies past the end.
  return PastLengthRows(c, at, 586, 9, 200, 587, 0x0F);
}
std::vector<uint32_t> ModeSizePastLengthRows() {
  // Must match mode_size_past_length. The terminal is 11 + 1 + 5 = 17 bytes, and byte 11, the mode
  // size, is raised from 5 to 60, which would ask for 72.
  const Bytes c = VcCollection(Concat({VcInput(1), VcWith(VcMediaOutput(2, 1, {1}, {0, 0, 0, 0, 0xFF}), 11, 60)}));
  const size_t at = TerminalAt(c, 0x03);
  // bmTransportModes: 60 bytes from byte 12; its byte 4 may hold D32 and D33.
  std::vector<uint32_t> rows{590};
  // Starts at the fifth mode byte, since the first four are not judged, which leaves 60 - 4 = 56.
  // That byte is 0xFF, above the limit of 0x03, so it gives the first 593; the others come from
  // the descriptors behind the terminal. The length tag 0 is only a filler.
  const std::vector<uint32_t> modes = PastLengthRows(c, at, 0, 12 + 4, 56, 593, 0x03);
  // Skips the first element, the filler tag, because 590 already stands at the front of `rows`.
  rows.insert(rows.end(), modes.begin() + 1, modes.end());
  return rows;
}

// A bad byte costs one row: {0x01, 0x01, 0x80} gives 587 twice, as D0 in the first byte is allowed
// and the two others must be zero. Modes are judged from their fifth byte on, where 0x03 (D32 and
// D33) passes and 0x04 (D34) gives 588; four bytes of 0xFF therefore pass. A configuration without
// such a terminal logs a line but no row, unlike the plain terminal checks, where a missing kind
// is a fault.
INSTANTIATE_TEST_SUITE_P(
    MediaTransportInput, TerminalCheckTest,
    testing::Values(
        VcTerminalCase{"good",
                       kMediaIn,
                       VcCollection(Concat({VcMediaInput(1), VcOutput(2, 1)})),
                       {},
                       "MediaTransportInput Terminal bLength : 12\n"},
        VcTerminalCase{"none_is_no_fault",
                       kMediaIn,
                       VcCollection(kTerminalsGood),
                       {},
                       "There is no Media Transport Input Terminal."},
        VcTerminalCase{"id_0", kMediaIn, VcCollection(Concat({VcMediaInput(0), VcOutput(2, 1)})), {570}},
        VcTerminalCase{"length",
                       kMediaIn,
                       VcCollection(Concat({VcSized(VcAppended(VcMediaInput(1), {0})), VcOutput(2, 1)})),
                       {586}},
        VcTerminalCase{"controls_d4", kMediaIn, VcCollection(Concat({VcMediaInput(1, {0x10}), VcOutput(2, 1)})), {587}},
        VcTerminalCase{
            "controls_0f_passes", kMediaIn, VcCollection(Concat({VcMediaInput(1, {0x0F}), VcOutput(2, 1)})), {}},
        VcTerminalCase{"control_size_3_two_set_bytes",
                       kMediaIn,
                       VcCollection(Concat({VcMediaInput(1, {0x01, 0x01, 0x80}), VcOutput(2, 1)})),
                       {587, 587},
                       "MediaTransportInput Terminal bmControls a bit D4 or above set\n",
                       2},
        VcTerminalCase{"control_size_0", kMediaIn, VcCollection(Concat({VcMediaInput(1, {}), VcOutput(2, 1)})), {}},
        VcTerminalCase{"mode_d34",
                       kMediaIn,
                       VcCollection(Concat({VcMediaInput(1, {1}, {0, 0, 0, 0, 0x04}), VcOutput(2, 1)})),
                       {588},
                       "MediaTransportInput Terminal bmControls a bit D34 or above set\n"},
        VcTerminalCase{"mode_byte_4_of_3_passes",
                       kMediaIn,
                       VcCollection(Concat({VcMediaInput(1, {1}, {0, 0, 0, 0, 0x03}), VcOutput(2, 1)})),
                       {}},
        VcTerminalCase{"mode_byte_5",
                       kMediaIn,
                       VcCollection(Concat({VcMediaInput(1, {1}, {0, 0, 0, 0, 0, 0x01}), VcOutput(2, 1)})),
                       {588}},
        VcTerminalCase{"mode_size_4_unchecked",
                       kMediaIn,
                       VcCollection(Concat({VcMediaInput(1, {1}, {0xFF, 0xFF, 0xFF, 0xFF}), VcOutput(2, 1)})),
                       {}},
        VcTerminalCase{
            "association", kMediaIn, VcCollection(Concat({VcMediaInput(1, {1}, {3}, 7), VcOutput(2, 1)})), {589}},
        VcTerminalCase{"association_matches",
                       kMediaIn,
                       VcCollection(Concat({VcMediaInput(1, {1}, {3}, 2), VcOutput(2, 1)})),
                       {},
                       "Media Transport Input Terminal bAssocTerminal: 2."},
        // bmControls is read where bControlSize puts it: every non-zero byte of
        // what follows inside the configuration is a reserved bit set.
        VcTerminalCase{"control_size_past_length",
                       kMediaIn,
                       VcCollection(Concat({VcControlSizePastLength(), VcOutput(2, 1)})),
                       ControlSizePastLengthRows()}),
    [](const testing::TestParamInfo<VcTerminalCase>& info) { return std::string(info.param.name); });

// The source is only compared with zero here: 0 gives 591 alone and the unknown 9 gives nothing,
// where the plain output check looks the ID up and logs 580. Associations are looked up, so 5
// gives 594 and 1, the input terminal, passes. Control byte 0x11 fails through D4 alone, since D0
// is allowed, and mode byte 0xF0 gives one 593 for its four set bits.
INSTANTIATE_TEST_SUITE_P(
    MediaTransportOutput, TerminalCheckTest,
    testing::Values(
        VcTerminalCase{"good",
                       kMediaOut,
                       VcCollection(Concat({VcInput(1), VcMediaOutput(2, 1)})),
                       {},
                       "Media Transport Output Terminal bLength: 13\n"},
        VcTerminalCase{"none_is_no_fault",
                       kMediaOut,
                       VcCollection(kTerminalsGood),
                       {},
                       "There is no Media Transport Output Terminal."},
        VcTerminalCase{"id_0", kMediaOut, VcCollection(Concat({VcInput(1), VcMediaOutput(0, 1)})), {570}},
        VcTerminalCase{"source_0_no_lookup", kMediaOut, VcCollection(Concat({VcInput(1), VcMediaOutput(2, 0)})), {591}},
        VcTerminalCase{
            "source_unknown_not_looked_up", kMediaOut, VcCollection(Concat({VcInput(1), VcMediaOutput(2, 9)})), {}},
        VcTerminalCase{"length",
                       kMediaOut,
                       VcCollection(Concat({VcInput(1), VcSized(VcAppended(VcMediaOutput(2, 1), {0}))})),
                       {590}},
        VcTerminalCase{
            "controls_d4", kMediaOut, VcCollection(Concat({VcInput(1), VcMediaOutput(2, 1, {0x11})})), {592}},
        VcTerminalCase{
            "control_byte_2", kMediaOut, VcCollection(Concat({VcInput(1), VcMediaOutput(2, 1, {0x01, 0x01})})), {592}},
        VcTerminalCase{"mode_d34",
                       kMediaOut,
                       VcCollection(Concat({VcInput(1), VcMediaOutput(2, 1, {1}, {0, 0, 0, 0, 0xF0})})),
                       {593},
                       "Media Transport Output Terminal bmControls a bit D34 or above set\n"},
        VcTerminalCase{"mode_byte_6",
                       kMediaOut,
                       VcCollection(Concat({VcInput(1), VcMediaOutput(2, 1, {1}, {0, 0, 0, 0, 0, 0, 0x02})})),
                       {593}},
        VcTerminalCase{
            "association", kMediaOut, VcCollection(Concat({VcInput(1), VcMediaOutput(2, 1, {1}, {1}, 5)})), {594}},
        VcTerminalCase{"mode_size_past_length",
                       kMediaOut,
                       VcCollection(Concat({VcInput(1), VcWith(VcMediaOutput(2, 1, {1}, {0, 0, 0, 0, 0xFF}), 11, 60)})),
                       ModeSizePastLengthRows()},
        VcTerminalCase{"association_matches",
                       kMediaOut,
                       VcCollection(Concat({VcInput(1), VcMediaOutput(2, 1, {1}, {1}, 1)})),
                       {}}),
    [](const testing::TestParamInfo<VcTerminalCase>& info) { return std::string(info.param.name); });

// Nothing after the VC interface: the fail bit without a row, in every
// status-word test.
TEST(TerminalWalkTest, NothingAfterTheInterfaceFailsWithoutARow) {
  // Runs the four checks over the same input because they share the walk, and the failure has to
  // come out alike whichever kind of terminal is sought.
  for (Check check : {kInput, kOutput, kMediaIn, kMediaOut}) {
    RecordingLog log;
    TEST_STATUS status = TEST_STATUS_SUCCESS;
    const Bytes c = VcInterfaceAlone();
    check(log, status, BlockView(c), static_cast<uint16_t>(c.size()));
    // Compares the whole word, so the fail bit must be set and no other bit may join it.
    EXPECT_EQ(status, TEST_STATUS_SUCCESS | TEST_STATUS_FAIL);
    EXPECT_TRUE(log.rows.empty());
    // With no row to go by, this line is the only trace in the log of why the bit was set.
    EXPECT_TRUE(log.Has("Could not find the next descriptor, which should be the header\n"));
  }
}

// Two functions: a separator, a header check and a missing-kind report each.
TEST(TerminalWalkTest, EachFunctionIsWalkedOnItsOwn) {
  RecordingLog log;
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  // Both functions hold just an output terminal, so each lacks an input. The outputs name
  // themselves as source, which does not matter here, as the input check does not judge it.
  const Bytes c = VcTwoCollections(VcOutput(2, 2), VcOutput(4, 4));
  uvc::CheckInputTerminals(log, status, BlockView(c), static_cast<uint16_t>(c.size()));
  // One separator per function; a walk that stopped after the first would leave the count at 1.
  EXPECT_EQ(log.Count("----------------------------------------\n"), 2u);
  // The row is repeated rather than merged across functions. The extra parentheses keep the macro
  // from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(log.rows, (std::vector<uint32_t>{571, 571}));
}

}  // namespace
