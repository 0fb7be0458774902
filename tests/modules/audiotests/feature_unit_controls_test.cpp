// TD 4.47 against the simulated UAC 3.0 device: a device that answers every
// Feature Unit control as the class says logs no row; one fault per step
// (a value in the model's table, or one request answered otherwise on its
// way) logs that step's rows in order, and a failed recovery ends the walk.
#include <gtest/gtest.h>

#include <audiotests/control_tests.h>

#include "ac_fixtures.h"
#include "recording_log.h"

namespace {

using namespace uac3test;

// Two bits per control, so the 26 set bits declare selectors 1 to 13 in full. It equals Pair(1) |
// Pair(2) and so on up to Pair(13), whose bits are 24 and 25.
constexpr uint32_t kEveryControl = 0x03FFFFFF;
constexpr uint8_t kUnit = 4;

// What one run leaves behind. RunOn hands out pointers to sent and alive and a reference to log,
// so an Outcome has to exist before the run and is read after it. Use a fresh one per run, or the
// rows and requests of two runs mix.
struct Outcome {
  RecordingLog log;
  std::vector<tagTS_CONTROL_REQUEST> sent;
  std::vector<uint8_t> alive;
};

// Builds the model from the same descriptor set that the test then parses, so the two agree unless
// a case bends the spec or a request. Twisted wraps the served model, so the twists and the
// recording in run.sent sit between the test and the model. aliveResult is the code the recovery
// reports; the default 0 lets the walk go on, and a failure code ends it.
void RunOn(Outcome& run, const Bytes& set, rigsim::Uac3Spec spec, std::vector<Twist> twists = {},
           RETURN_CODE aliveResult = 0) {
  auto model = ConfiguredModel(set, std::move(spec));
  const uac3::RequestServices device = Twisted(ServedBy(*model, nullptr, &run.alive), std::move(twists), &run.sent, aliveResult);
  uac3::FeatureUnitControlTest(run.log, device, set, 0);
}

// Keeps order and repeats, so comparing with a vector also catches a row logged twice or too
// early.
std::vector<uint32_t> RowsOf(const Outcome& run) {
  std::vector<uint32_t> rows;
  for (const Row& r : run.log.rows) rows.push_back(r.row);
  return rows;
}

// The channels argument counts those beyond channel 0: 0 gives channel 0 alone, 1 gives channels 0
// and 1, both with the same controls.
Bytes OneUnit(uint32_t controls, uint8_t channels = 0) { return FullTopology({FeatureUnit(kUnit, 1, channels, controls)}); }

// Both declaration bits of one control. Selectors count from 1: Pair(2) is 0b11 << 2 = 0xC.
// Selector 0 would shift by a negative count, which is undefined.
uint32_t Pair(uint8_t selector) { return 0b11u << (2 * (selector - 1)); }

// A {} passed for cur or range becomes an empty optional, not an empty byte list, so a case can
// set one and leave the other unset. The entity is fixed to kUnit, which ties the override to the
// unit OneUnit builds.
rigsim::Uac3ControlOverride Override(uint8_t selector, std::optional<Bytes> cur, std::optional<Bytes> range = {}) {
  rigsim::Uac3ControlOverride o;
  o.entity = kUnit;
  o.selector = selector;
  o.cur = std::move(cur);
  o.range = std::move(range);
  return o;
}

TEST(FeatureUnitControlTest, AGoodUnitOfTwoChannelsWithEveryControlLogsNoRowAndNoWarning) {
  Outcome run;
  RunOn(run, OneUnit(kEveryControl, 1), TopologySpec());
  EXPECT_TRUE(run.log.rows.empty());
  EXPECT_EQ(run.log.Collected() & (TEST_STATUS_WARNING | TEST_STATUS_ABORT | TEST_STATUS_FAIL), 0u);
  // An empty row list would also result from a walk that did nothing. These two headings show that
  // it reached channel 1 and the last control.
  EXPECT_NE(run.log.Find("<== Automatic Gain Control for channel no : 0x1 ==>"), nullptr);
  EXPECT_NE(run.log.Find("<== Phase Inverter Control for Feature Unit Descriptor with Unit ID : 0x4 ==>"), nullptr);
  // Every request names the control, the channel, the unit and the interface.
  for (const tagTS_CONTROL_REQUEST& r : run.sent) {
    // The unit ID is in the high byte and interface 0 in the low byte, so the expected value is
    // 0x0400.
    EXPECT_EQ(r.wIndex, kUnit << 8 | 0) << std::hex << r.wValue;
    // The high byte of wValue is the control selector, 1 to 13, and the low byte is the channel, 0
    // or 1 here.
    EXPECT_GE(r.wValue >> 8, 1);
    EXPECT_LE(r.wValue >> 8, 13);
    EXPECT_LE(r.wValue & 0xFF, 1);
  }
}

// One control declared, one fault: the rows of that step, in order.
struct FaultCase {
  // Becomes the suffix of the gtest name, so it must be unique in the table and hold just letters,
  // digits and underscores.
  const char* name;
  uint8_t selector;
  // A range block is a little-endian 16-bit count followed by min, max and res for each subrange.
  // Bass, mid and treble use one signed byte per value: {1, 0, 0xD0, 0x30, 0x00} is one subrange
  // from -48 to 48 with res 0. In bass_subrange_at_previous_max the first subrange ends at 0x00
  // and the second starts there, which gives row 303. Volume and the input gains use two bytes per
  // value, low byte first.
  std::vector<rigsim::Uac3ControlOverride> overrides;
  // Request 0x01 is CUR and 0x02 is RANGE; in tells GET from SET. outData or inLength narrows a
  // twist to one request among several alike: a stalled equalizer GET CUR gives 407 and 410, but
  // with inLength 6 the bitmap read passes and the band read fails with 408 first.
  std::vector<Twist> twists;
  // The position of 43 and 39 matters: they follow the control's own row in mute_get_cur_stalls
  // (383, 43, 39) but precede it in treble_cur_stalls (43, 39, 403).
  std::vector<uint32_t> rows;
};

class FeatureControlFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(FeatureControlFaultTest, LogsTheRowsOfTheFaultyStepInOrder) {
  const FaultCase& c = GetParam();
  rigsim::Uac3Spec spec = TopologySpec();
  spec.controls = c.overrides;
  Outcome run;
  // Only the control under test is declared, so rows of other controls cannot mix in. The recovery
  // succeeds by default, which lets the steps after the fault run and log too.
  RunOn(run, OneUnit(Pair(c.selector)), spec, c.twists);
  EXPECT_EQ(RowsOf(run), c.rows);
  EXPECT_EQ(run.log.Collected() & TEST_STATUS_ABORT, 0u);
}


// good_mute is the baseline without a fault. Some cases need both kinds:
// volume_range_beyond_limits widens the range to 0x8000..0x7FFF and also stalls the SET CUR of
// 0x8001, and expects 387 twice. A new case needs its rows in the exact order logged.
INSTANTIATE_TEST_SUITE_P(
    Steps, FeatureControlFaultTest,
    testing::Values(
        FaultCase{"good_mute", 1, {}, {}, {}},
        FaultCase{"mute_cur_2", 1, {Override(1, Bytes{2})}, {}, {384}},
        FaultCase{"mute_get_cur_stalls", 1, {}, {{1, 0x01, true, true}}, {383, 43, 39}},
        FaultCase{"mute_takes_set_range", 1, {}, {{1, 0x02, false, false}}, {383, 43, 39}},
        FaultCase{"volume_refuses_silence", 2, {}, {{.selector = 2, .bRequest = 0x01, .in = false, .stall = true, .outData = {0x00, 0x80}}}, {389, 43, 39}},
        FaultCase{"volume_range_stalls", 2, {}, {{2, 0x02, true, true}}, {386, 43, 39, 387}},
        FaultCase{"volume_min_silence_res_0", 2, {Override(2, {}, Bytes{1, 0, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00})},
                  {}, {390, 388}},
        FaultCase{"volume_range_beyond_limits", 2, {Override(2, {}, Bytes{1, 0, 0x00, 0x80, 0xFF, 0x7F, 0x00, 0x01})},
                  {{.selector = 2, .bRequest = 0x01, .in = false, .stall = true, .outData = {0x01, 0x80}}}, {387, 387}},
        FaultCase{"volume_reads_silence", 2, {}, {{2, 0x01, true, false, {0x00, 0x80}}}, {387}},
        FaultCase{"volume_refuses_its_own_value", 2, {}, {{2, 0x01, true, false, {0x00, 0x01}}}, {391, 43, 39}},
        FaultCase{"bass_cur_stalls", 3, {}, {{3, 0x01, true, true}}, {393, 43, 39}},
        FaultCase{"bass_range_stalls", 3, {}, {{3, 0x02, true, true}}, {43, 39, 393}},
        FaultCase{"bass_subrange_at_previous_max", 3,
                  {Override(3, {}, Bytes{2, 0, 0xD0, 0x00, 0x01, 0x00, 0x30, 0x01})}, {}, {303}},
        FaultCase{"bass_res_0", 3, {Override(3, {}, Bytes{1, 0, 0xD0, 0x30, 0x00})}, {}, {395}},
        FaultCase{"mid_res_negative", 4, {Override(4, {}, Bytes{1, 0, 0xD0, 0x30, 0xFF})}, {}, {400}},
        FaultCase{"mid_cur_stalls", 4, {}, {{4, 0x01, true, true}}, {398, 43, 39}},
        FaultCase{"treble_cur_stalls", 5, {}, {{5, 0x01, true, true}}, {43, 39, 403}},
        FaultCase{"treble_res_0", 5, {Override(5, {}, Bytes{1, 0, 0xD0, 0x30, 0x00})}, {}, {404}},
        FaultCase{"treble_min_above_max", 5, {Override(5, {}, Bytes{1, 0, 0x30, 0xD0, 0x01})}, {}, {302, 404}},
        FaultCase{"equalizer_bit_30", 6, {Override(6, Bytes{0x03, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00})}, {}, {412}},
        FaultCase{"equalizer_bits_30_31", 6, {Override(6, Bytes{0x01, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00})}, {},
                  {412, 413}},
        FaultCase{"equalizer_bitmap_stalls", 6, {}, {{6, 0x01, true, true}}, {407, 410}},
        FaultCase{"equalizer_bands_stall", 6, {}, {{.selector = 6, .bRequest = 0x01, .in = true, .stall = true, .inLength = 6}}, {408, 410, 43, 39}},
        FaultCase{"equalizer_takes_mismatch", 6, {}, {{.selector = 6, .bRequest = 0x01, .in = false, .stall = false, .outData = {0x07, 0, 0, 0, 0, 0}}}, {409}},
        FaultCase{"equalizer_range_stalls", 6, {}, {{6, 0x02, true, true}}, {410}},
        FaultCase{"equalizer_res_0", 6, {Override(6, {}, Bytes{1, 0, 0x80, 0x7F, 0x00})}, {}, {411}},
        FaultCase{"automatic_gain_answers_range", 7, {}, {{7, 0x02, true, false, {1, 0, 0, 1, 1}}}, {414}},
        FaultCase{"automatic_gain_cur_2", 7, {Override(7, Bytes{2})}, {}, {415}},
        FaultCase{"automatic_gain_cur_stalls", 7, {}, {{7, 0x01, true, true}}, {43, 39, 414}},
        FaultCase{"delay_cur_stalls", 8, {}, {{8, 0x01, true, true}}, {417, 43, 39}},
        FaultCase{"delay_refuses_1ff", 8, {}, {{.selector = 8, .bRequest = 0x01, .in = false, .stall = true, .outData = {0xFF, 0x01, 0, 0}}}, {43, 39}},
        FaultCase{"delay_range_stalls", 8, {}, {{8, 0x02, true, true}}, {417, 43, 39}},
        FaultCase{"delay_refuses_range_ends", 8, {}, {{.selector = 8, .bRequest = 0x01, .in = false, .stall = true, .outData = {0xFF, 0xFF, 0, 0}}}, {418}},
        FaultCase{"bass_boost_cur_2", 9, {Override(9, Bytes{2})}, {}, {421}},
        FaultCase{"bass_boost_answers_range", 9, {}, {{9, 0x02, true, false, {1, 0, 0, 1, 1}}}, {420}},
        FaultCase{"loudness_cur_3", 10, {Override(10, Bytes{3})}, {}, {424}},
        FaultCase{"loudness_cur_stalls", 10, {}, {{10, 0x01, true, true}}, {423, 43, 39}},
        FaultCase{"input_gain_reads_silence", 11, {}, {{11, 0x01, true, false, {0x00, 0x80}}}, {427, 426, 43, 39}},
        FaultCase{"input_gain_range_stalls", 11, {}, {{11, 0x02, true, true}}, {426, 43, 39}},
        FaultCase{"input_gain_res_0", 11, {Override(11, {}, Bytes{1, 0, 0x00, 0xF4, 0x00, 0x0C, 0x00, 0x00})}, {},
                  {428}},
        FaultCase{"input_gain_pad_reads_silence", 12, {}, {{12, 0x01, true, false, {0x00, 0x80}}}, {431}},
        FaultCase{"input_gain_pad_res_0", 12, {Override(12, {}, Bytes{1, 0, 0x00, 0xF4, 0x00, 0x0C, 0x00, 0x00})},
                  {}, {432}},
        FaultCase{"input_gain_pad_range_stalls", 12, {}, {{12, 0x02, true, true}}, {430, 43, 39}},
        FaultCase{"phase_inverter_cur_2", 13, {Override(13, Bytes{2})}, {}, {435}},
        FaultCase{"phase_inverter_answers_range", 13, {}, {{13, 0x02, true, false, {1, 0, 0, 1, 1}}},
                  {434, 43, 39}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST(FeatureUnitControlTest, AnEqualizerOfThreeBandsReadsSevenBytesThenSendsTheMismatchBlock) {
  rigsim::Uac3Spec spec = TopologySpec();
  // The bitmap is 0x80000003, so bits 0, 1 and 31 declare three bands, and three value bytes
  // follow. Bit 31 is what brings row 413.
  spec.controls = {Override(6, Bytes{0x03, 0x00, 0x00, 0x80, 0x00, 0xF0, 0x00})};
  Outcome run;
  RunOn(run, OneUnit(Pair(6)), spec);
  EXPECT_EQ(RowsOf(run), (std::vector<uint32_t>{413}));
  std::vector<uint16_t> curReads;
  const tagTS_CONTROL_REQUEST* mismatch = nullptr;
  for (const tagTS_CONTROL_REQUEST& r : run.sent) {
    if (r.bRequest == 0x01 && r.direction != 0) curReads.push_back(r.inLength);
    // Six bytes are a four-byte bitmap plus two band values, while a block that fits three bands
    // has seven. The length alone therefore picks out the mismatch.
    if (r.bRequest == 0x01 && r.direction == 0 && r.outLength == 6) mismatch = &r;
  }
  // First the four-byte bitmap alone, then the whole block: 4 + 3 bands = 7.
  EXPECT_EQ(curReads, (std::vector<uint16_t>{4, 7}));
  EXPECT_NE(mismatch, nullptr);  // its bytes: equalizer_takes_mismatch
}

TEST(FeatureUnitControlTest, AFailedRecoveryEndsTheWalkWithItsLine) {
  Outcome run;
  // Volume is declared as well, so that there is a later control whose heading must stay absent.
  RunOn(run, OneUnit(Pair(1) | Pair(2)), TopologySpec(), {{1, 0x01, true, true}},
        static_cast<RETURN_CODE>(0x80004000u));
  // The same rows as with a successful recovery; the failure adds a log line, not a row.
  EXPECT_EQ(RowsOf(run), (std::vector<uint32_t>{383, 43, 39}));
  const LineSeen* line = run.log.Find("Could not recover the device. (Status = 0x80004000)");
  // ASSERT leaves the test here, since the next line dereferences the pointer.
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ABORT);
  EXPECT_EQ(run.log.Find("<== Volume Control for channel no"), nullptr);
  // One recovery attempt, with no retry after it fails.
  EXPECT_EQ(run.alive.size(), 1u);
}

TEST(FeatureUnitControlTest, AFailedRecoveryAlsoEndsTheChannelsAfterIt) {
  Outcome run;
  RunOn(run, OneUnit(Pair(1), 1), TopologySpec(), {{1, 0x01, true, true}}, static_cast<RETURN_CODE>(0x80004000u));
  EXPECT_EQ(RowsOf(run), (std::vector<uint32_t>{383, 43, 39}));
  // Channel 1 is declared too, and even a control it lacks would log a line with its number, so no
  // match means the channel was not entered.
  EXPECT_EQ(run.log.Find("channel no : 0x1"), nullptr);
}

// An equalizer of one band has no other band count to mismatch.
TEST(FeatureUnitControlTest, AnEqualizerOfOneBandSendsNoMismatchBlock) {
  rigsim::Uac3Spec spec = TopologySpec();
  // Bit 0 alone is set, so one band value follows the bitmap, five bytes in all.
  spec.controls = {Override(6, Bytes{0x01, 0x00, 0x00, 0x00, 0x00})};
  Outcome run;
  RunOn(run, OneUnit(Pair(6)), spec);
  EXPECT_TRUE(run.log.rows.empty());
  for (const tagTS_CONTROL_REQUEST& r : run.sent) EXPECT_FALSE(r.direction == 0 && r.outLength == 6);
}

TEST(FeatureUnitControlTest, ASetWithoutInterfaceDescriptorEndsTheTest) {
  Outcome run;
  // A lone configuration descriptor: its total length is its own 9 bytes and it declares 0
  // interfaces.
  RunOn(run, Bytes{0x09, 0x02, 0x09, 0x00, 0x00, 0x01, 0x00, 0x80, 0x32}, TopologySpec());
  const LineSeen* line = run.log.Find("Interface descriptor is not present.");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ABORT);
}

// The recovery after the Phase Inverter's stalled GET RANGE has a line of
// its own; the one after its failed GET CUR has the common line.
TEST(FeatureUnitControlTest, ThePhaseInverterRecoveryHasItsOwnLine) {
  Outcome run;
  RunOn(run, OneUnit(Pair(13)), TopologySpec(), {}, static_cast<RETURN_CODE>(0x80004000u));
  // The stalled GET RANGE is the right answer here, so the device earns no row, yet a recovery
  // still follows it and its failure is logged.
  EXPECT_TRUE(run.log.rows.empty());
  EXPECT_NE(run.log.Find("Could not recover the device 0x80004000."), nullptr);
  Outcome read;
  RunOn(read, OneUnit(Pair(13)), TopologySpec(), {Twist{.selector = 13, .bRequest = 0x01, .stall = true}},
        static_cast<RETURN_CODE>(0x80004000u));
  EXPECT_EQ(RowsOf(read), (std::vector<uint32_t>{434, 43, 39}));
  EXPECT_NE(read.log.Find("Could not recover the device. (Status = 0x80004000)"), nullptr)
      << testing::PrintToString(read.log.Texts());
  // The walk ended at GET CUR, so the line that belongs to GET RANGE must not appear.
  EXPECT_EQ(read.log.Find("Could not recover the device 0x80004000."), nullptr);
}

// How many channels a unit of a given bLength has, and what a unit without
// any logs.
struct ChannelCase {
  uint8_t length;
  size_t channels;
};

class FeatureUnitChannelTest : public testing::TestWithParam<ChannelCase> {};

TEST_P(FeatureUnitChannelTest, VisitsTheChannelsItsLengthHolds) {
  const ChannelCase& c = GetParam();
  // The five leading bytes: length, class-specific interface type, Feature Unit subtype, unit ID
  // and source ID. Control words of four bytes come next, each declaring Mute alone.
  Bytes unit = {c.length, 0x24, 0x07, kUnit, 0x01};
  while (unit.size() < c.length) unit.insert(unit.end(), {0x03, 0x00, 0x00, 0x00});
  // The loop overshoots in steps of four, so this cuts the unit back to its length. For 11 it
  // grows to 13 bytes and loses two, leaving one whole control word and two trailing bytes.
  unit.resize(c.length, 0);
  Outcome run;
  RunOn(run, FullTopology({unit}), TopologySpec());
  // Each control word declares Mute, so one Mute heading stands for one visited channel.
  size_t visited = 0;
  for (const LineSeen& line : run.log.lines)
    if (line.text.find("<== Mute Control for channel no") != std::string::npos) ++visited;
  EXPECT_EQ(visited, c.channels);
  if (c.channels == 0) { EXPECT_EQ(run.log.Find("channel no"), nullptr); }
  // A unit too short for a channel still counts as present, so the skip line must not show.
  EXPECT_EQ(run.log.Find("Feature Unit Descriptor is not present"), nullptr);
  EXPECT_TRUE(run.log.rows.empty());
}

// The expected counts follow (length - 7) / 4 rounded down, with five leading and two trailing
// bytes taken off. Lengths 10 and 14 are one byte short of the next channel: 14 gives 7 / 4 = 1
// and 15 gives 8 / 4 = 2.
INSTANTIATE_TEST_SUITE_P(Lengths, FeatureUnitChannelTest,
                         testing::Values(ChannelCase{5, 0}, ChannelCase{7, 0}, ChannelCase{10, 0}, ChannelCase{11, 1},
                                         ChannelCase{14, 1}, ChannelCase{15, 2}));

TEST(FeatureUnitControlTest, AHalfDeclaredMuteRunsItsSteps) {
  Outcome run;
  // Just the upper bit of the Mute pair is set. The control must be treated as present, while
  // Volume, with both bits clear, gets the not-present line.
  RunOn(run, OneUnit(0b10), TopologySpec());
  EXPECT_NE(run.log.Find("<== Mute Control for channel no : 0x0 ==>"), nullptr);
  EXPECT_NE(run.log.Find("<== Volume Control is not present for channel no : 0x0 in Feature Unit Descriptor with "
                         "Unit ID : 0x4 ==>"),
            nullptr);
  EXPECT_TRUE(run.log.rows.empty());
  EXPECT_EQ(run.sent.size(), 2u);  // GET CUR and the refused SET RANGE
}

TEST(FeatureUnitControlTest, AFunctionWithoutFeatureUnitLogsTheRedSkipLine) {
  Outcome run;
  // The topology is otherwise kept, with a clock source in place of the Feature Unit. That is a
  // skip with INFO status, not an abort, and no request goes out.
  RunOn(run, FullTopology({ClockSource(9)}), TopologySpec());
  const LineSeen* line = run.log.Find("Feature Unit Descriptor is not present, so skipping this Test case.");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->style, uac3::Style::NotFound);
  EXPECT_EQ(line->status, TEST_STATUS_INFO);
  EXPECT_TRUE(run.sent.empty());
}

TEST(FeatureUnitControlTest, AnAudioControlInterfaceWithoutHeaderEndsTheTest) {
  // The total length 0x12 is 18 bytes: this descriptor's 9 and the 9 of the interface appended
  // below. The interface is found, but no class-specific header follows it, so the walk stops one
  // check later than for a set without any interface.
  Bytes set = {0x09, 0x02, 0x12, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32};
  const Bytes ac = Interface(0, 0x01, 0x30);
  set.insert(set.end(), ac.begin(), ac.end());
  Outcome run;
  RunOn(run, set, TopologySpec());
  const LineSeen* line = run.log.Find("Class specific header descriptor is not present.");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ABORT);
}

}  // namespace
