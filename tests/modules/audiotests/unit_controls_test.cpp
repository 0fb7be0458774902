// The control request tests of the mixer, selector, effect, processing,
// clock selector and clock multiplier entities against the simulated UAC
// 3.0 device: a device that answers as the class says logs no row and no
// warning; one fault per step (a value in the model's table, or one request
// answered otherwise on its way) logs that step's rows in order, and a
// failed recovery ends the walk with its line.
#include <gtest/gtest.h>

#include <audiotests/control_tests.h>

#include "ac_fixtures.h"
#include "recording_log.h"

// A named namespace of its own: the unity build shares a translation unit
// with the other control tables' fixtures.
namespace unit_controls_test {
namespace {

using namespace uac3test;

using ControlTestFn = void (*)(uac3::Uac3Log&, const uac3::RequestServices&, std::span<const uint8_t>, uint8_t);

// The ID shared by the units built here. Requests carry it in the high byte of wIndex, and the
// overrides are bound to it, so a second unit with another ID keeps the model's own answers.
constexpr uint8_t kId = 0x21;

// Everything one run leaves behind. It is filled by the log, by the wrappers around the simulated
// device and by the mixer's notice callback, and is read once the test has returned.
struct Outcome {
  RecordingLog log;
  // Holds whatever was sent, including requests that are neither CUR nor RANGE, such as the
  // mixer's cluster read. Tests that count requests have to filter it.
  std::vector<tagTS_CONTROL_REQUEST> sent;
  std::vector<Bytes> outData;  // each OUT's data, copied as sent: its buffer ends with the test
  // Filled through the served device. The tests read its size as the number of recoveries: one
  // after a single stall, and still one when a failed recovery ends the walk.
  std::vector<uint8_t> alive;
  std::vector<std::string> notices;
};

// TD 4.45 with the operator's notices recorded.
Outcome* g_mixerRun = nullptr;
// Gives the mixer test the signature the tables share. A plain function pointer cannot carry the
// Outcome, so the notice callback finds it through the global pointer, and drops the text when no
// run is set.
void MixerTest(uac3::Uac3Log& log, const uac3::RequestServices& device, std::span<const uint8_t> set, uint8_t index) {
  uac3::MixerUnitControlTest(log, device, set, index, [](const char* text) {
    if (g_mixerRun != nullptr) g_mixerRun->notices.emplace_back(text);
  });
}

// Runs one control test against a model configured from the set, with interface index 0. Twists
// change single requests on their way, while the spec changes the model's own answers. A nonzero
// aliveResult makes the recovery after a stall fail, which the abort tests rely on.
void RunOn(Outcome& run, ControlTestFn body, const Bytes& set, rigsim::Uac3Spec spec, std::vector<Twist> twists = {},
           RETURN_CODE aliveResult = 0) {
  auto model = ConfiguredModel(set, std::move(spec));
  // The layers go from the inside out: the model answers, the twists step in and list the
  // requests, and the outermost layer copies the OUT data. The model and the run must outlive this
  // object, since the layers are handed references or pointers to them.
  const uac3::RequestServices device = RecordingWrites(
      Twisted(ServedBy(*model, nullptr, &run.alive), std::move(twists), &run.sent, aliveResult), run.outData);
  g_mixerRun = &run;
  body(run.log, device, set, 0);
  // The Outcome belongs to the caller, so the pointer is cleared before that object can go away.
  g_mixerRun = nullptr;
}

// Keeps only the numbers, in the order logged. A row's catalogue is dropped, so a test that cares
// where a number comes from must look at the log itself, as the unreadable-cluster test does for
// row 0.
std::vector<uint32_t> RowsOf(const Outcome& run) {
  std::vector<uint32_t> rows;
  for (const Row& r : run.log.rows) rows.push_back(r.row);
  return rows;
}

// Puts the low half first and then the high half, which gives the 32-bit fields of descriptors and
// of RANGE blocks.
Bytes Le32(uint32_t v) { return Concat({Le16(static_cast<uint16_t>(v)), Le16(static_cast<uint16_t>(v >> 16))}); }

// An effect unit: wEffectType, bSourceID, bmaControls(0 .. channels), a string ID.
Bytes EffectUnit(uint16_t type, uint8_t channels, uint32_t controls) {
  // The loop includes the last channel number, so there is one bmaControls more than `channels`.
  // The size is 7 + 4 * (channels + 1) + 2: 13 bytes for channel 0 alone, 21 for channels 0 to 2.
  // Since bLength depends on it, it is filled in at the end.
  Bytes d = Concat({{0x00, 0x24, 0x08, kId}, Le16(type), {0x01}});
  for (int c = 0; c <= channels; ++c) d = Concat({d, Le32(controls)});
  d.insert(d.end(), {0x00, 0x00});
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

// A stereo extender of one source: bmControls at 10.
Bytes StereoExtender(uint32_t controls) {
  // Ten fixed bytes and four of controls make the 0x0E written as bLength. Both are constant here,
  // so nothing has to be patched afterwards.
  return Concat({{0x0E, 0x24, 0x09, kId, 0x02, 0x00, 0x01, 0x01, 0x00, 0x00}, Le32(controls)});
}

// A clock selector of `pins` inputs: bmControls at bLength - 6.
Bytes ClockSelector(uint8_t pins, uint32_t controls) {
  // Five bytes before the pins, then four of controls and two for the string ID: 11 + pins. With
  // two pins that is 13 bytes, and the controls start at 13 - 6 = 7. Each pin names clock 9.
  Bytes d = {static_cast<uint8_t>(11 + pins), 0x24, 0x0C, kId, pins};
  for (uint8_t p = 0; p < pins; ++p) d.push_back(9);
  return Concat({d, Le32(controls), {0x00, 0x00}});
}

// The controls byte lies at offset 5 and holds two pairs: bits 0 and 1 for the numerator, bits 2
// and 3 for the denominator. So 0x01 declares the first, 0x04 the second and 0x05 both, each as
// read-only.
Bytes ClockMultiplier(uint8_t controls) { return {0x0B, 0x24, 0x0D, kId, 0x09, controls, 0, 0, 0, 0, 0}; }

// A mixer unit of two inputs, output cluster 1 (two channels) and the
// bmMixerControls bytes given.
Bytes MixerUnit(const Bytes& programmable) {
  // The pin count lies at offset 4, the cluster ID at 7 and the programmable bits from 9 on. The
  // size is 15 plus the number of those bytes, so one byte gives a bLength of 16. Tests that
  // damage a unit write to these offsets directly.
  Bytes d = Concat({{0x00, 0x24, 0x05, kId, 0x02, 0x01, 0x02}, Le16(1), programmable, Le32(0), {0x00, 0x00}});
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

// Describes the answers of one control of the entity kId. An argument given as {} is an empty
// optional and not an empty answer, so a case sets just the part it wants wrong. The channel
// defaults to 0 and is the control number in the mixer cases.
rigsim::Uac3ControlOverride Override(uint8_t selector, std::optional<Bytes> cur, std::optional<Bytes> range = {},
                                     std::optional<rigsim::Uac3SetCur> setCur = {}, uint8_t channel = 0) {
  rigsim::Uac3ControlOverride o;
  o.entity = kId;
  o.selector = selector;
  o.channel = channel;
  o.cur = std::move(cur);
  o.range = std::move(range);
  o.setCur = setCur;
  return o;
}

// How the simulated control treats a SET CUR: refuse it whatever the value, or accept it whatever
// the value. The second is the fault where a read-only control ought to stall.
constexpr auto kRefused = rigsim::Uac3SetCur::Refused;
constexpr auto kAnything = rigsim::Uac3SetCur::Anything;

// 0x3F sets three pairs, for the center frequency, Q and gain that the equalizer test asks about
// at selectors 2, 3 and 4.
Bytes PeqUnit() { return EffectUnit(0x0001, 0, 0x3F); }
// 0xFFF sets six pairs, of which the compressor test asks about five, at selectors 2 to 6. The
// lowest pair alone, as in the absence table's 0x3, brings no request.
Bytes DrcUnit() { return EffectUnit(0x0004, 0, 0xFFF); }

// ---- A good device: no row, no warning ----

struct GoodCase {
  const char* name;
  ControlTestFn body;
  Bytes unit;
  size_t requests;  // every request the steps send
};

class GoodDeviceTest : public testing::TestWithParam<GoodCase> {};

// Besides the absence of rows, this checks the statuses collected over the whole run, because a
// step can also complain in a plain line that has no row.
TEST_P(GoodDeviceTest, LogsNoRowAndNoWarning) {
  const GoodCase& c = GetParam();
  Outcome run;
  RunOn(run, c.body, FullTopology({c.unit}), TopologySpec());
  EXPECT_TRUE(run.log.rows.empty()) << testing::PrintToString(RowsOf(run));
  EXPECT_EQ(run.log.Collected() & (TEST_STATUS_WARNING | TEST_STATUS_ABORT | TEST_STATUS_FAIL | TEST_STATUS_ERROR), 0u);
  size_t requests = 0;
  for (const tagTS_CONTROL_REQUEST& r : run.sent) {
    // 0x01 is CUR and 0x02 is RANGE. The direction is not looked at, so GET and SET count alike.
    if (r.bRequest != 0x01 && r.bRequest != 0x02) continue;  // the mixer's cluster read
    ++requests;
    // The shift binds tighter than the OR: the entity ID goes to the high byte and interface 0 to
    // the low byte, which gives 0x2100.
    EXPECT_EQ(r.wIndex, kId << 8 | 0) << std::hex << r.wValue;
  }
  EXPECT_EQ(requests, c.requests);
}

// The counts are products of what the unit declares. The equalizer has channels 0 and 1 with three
// controls of five requests each, 30 in all. The mixer byte 0x01 makes MCN 0 programmable and
// leaves seven that are only read, so 5 + 21 = 26. Requests whose stall is expected count too and
// must not cause a warning.
INSTANTIATE_TEST_SUITE_P(
    Tests, GoodDeviceTest,
    testing::Values(
        // GET CUR, SET CUR (stalled)
        GoodCase{"clock_selector", uac3::ClockSelectorControlTest, ClockSelector(2, 0x1), 2},
        // per control: GET CUR, two GET RANGE, no SET CUR (1 to 65535)
        GoodCase{"clock_multiplier", uac3::ClockMultiplierControlTest, ClockMultiplier(0x05), 6},
        // GET CUR, SET CUR, GET RANGE (stalled at its first stage)
        GoodCase{"up_down_mix", uac3::UpDownMixControlTest, UpDownMixUnit(kId, 1, {1, 2}), 3},
        // GET CUR, two GET RANGE (0 to 255: no SET CUR)
        GoodCase{"stereo_extender", uac3::StereoExtenderControlTest, StereoExtender(0x3), 3},
        // per control: GET CUR, two GET RANGE, SET CUR near MIN and MAX
        GoodCase{"parametric_equalizer", uac3::ParametricEqualizerControlTest, EffectUnit(0x0001, 1, 0x3F), 2 * 3 * 5},
        GoodCase{"compressor", uac3::DynamicRangeCompressorControlTest, DrcUnit(), 5 * 5},
        // GET CUR, GET RANGE (stalled)
        GoodCase{"selector", uac3::SelectorUnitControlTest, SelectorUnit(kId, {1, 2}, 0x3), 2},
        // GET CUR, the refused SET CUR, GET RANGE
        GoodCase{"read_only_selector", uac3::SelectorUnitControlTest, SelectorUnit(kId, {1, 2}, 0x1), 3},
        // MCN 0: SET CUR, two GET RANGE, two SET CUR; MCNs 1 to 7: GET CUR, two GET RANGE
        GoodCase{"mixer", MixerTest, MixerUnit({0x01}), 5 + 7 * 3}),
    [](const testing::TestParamInfo<GoodCase>& info) { return std::string(info.param.name); });

// ---- One fault per step ----

struct FaultCase {
  const char* name;
  ControlTestFn body;
  Bytes unit;
  std::vector<rigsim::Uac3ControlOverride> overrides;
  std::vector<Twist> twists;
  // In logging order and with repeats. Rows 43 and 39 go with a stall in most tables, but some
  // tests log them before their own row and others after it, so the order differs from case to
  // case.
  std::vector<uint32_t> rows;
};

class StepFaultTest : public testing::TestWithParam<FaultCase> {};

// Each case runs on a device that recovers, so whatever the fault, the test must log its rows and
// still not abort.
TEST_P(StepFaultTest, LogsTheRowsOfTheFaultyStepInOrder) {
  const FaultCase& c = GetParam();
  rigsim::Uac3Spec spec = TopologySpec();
  // Set before the run, because the model is built from the spec inside RunOn.
  spec.controls = c.overrides;
  Outcome run;
  RunOn(run, c.body, FullTopology({c.unit}), spec, c.twists);
  EXPECT_EQ(RowsOf(run), c.rows);
  EXPECT_EQ(run.log.Collected() & TEST_STATUS_ABORT, 0u);
}

// A well-formed RANGE block of one-byte values: a count of 1, then MIN 1, MAX 2 and RES 1. The
// controls it is given to ought to stall RANGE, so the mere answer is the fault.
const Bytes kRangeAnswer = {1, 0, 1, 2, 1};

// The selector has two pins, so CUR must be 1 or 2, and both 0 and 3 log row 524. Its control is
// read-only (pair 01b), which makes the SET CUR stall the right answer and an accepted one row
// 523.
INSTANTIATE_TEST_SUITE_P(
    ClockSelector, StepFaultTest,
    testing::Values(
        FaultCase{"cur_0", uac3::ClockSelectorControlTest, ClockSelector(2, 0x1), {Override(1, Bytes{0})}, {}, {524}},
        FaultCase{"cur_3", uac3::ClockSelectorControlTest, ClockSelector(2, 0x1), {Override(1, Bytes{3})}, {}, {524}},
        FaultCase{"cur_2", uac3::ClockSelectorControlTest, ClockSelector(2, 0x1), {Override(1, Bytes{2})}, {}, {}},
        FaultCase{"cur_stalls", uac3::ClockSelectorControlTest, ClockSelector(2, 0x1), {}, {{1, 0x01, true, true}},
                  {523, 43, 39}},
        FaultCase{"takes_set_cur", uac3::ClockSelectorControlTest, ClockSelector(2, 0x1),
                  {Override(1, {}, {}, kAnything)}, {}, {523}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// RANGE blocks here hold two-byte values after a two-byte count: 1,0, 1,0, FF,FF, 0,0 is one
// subrange from 1 to 65535 with RES 0. The numerator has separate rows for a stalled CUR (526) and
// RANGE (527), while the denominator logs 531 for both. In the last case the second of two
// subranges is the bad one, so looking at the first alone would miss it.
INSTANTIATE_TEST_SUITE_P(
    ClockMultiplier, StepFaultTest,
    testing::Values(
        FaultCase{"numerator_res_0", uac3::ClockMultiplierControlTest, ClockMultiplier(0x01),
                  {Override(1, {}, Bytes{1, 0, 1, 0, 0xFF, 0xFF, 0, 0})}, {}, {528}},
        FaultCase{"numerator_cur_stalls", uac3::ClockMultiplierControlTest, ClockMultiplier(0x01), {},
                  {{1, 0x01, true, true}}, {43, 39, 526}},
        FaultCase{"numerator_range_stalls", uac3::ClockMultiplierControlTest, ClockMultiplier(0x01), {},
                  {{1, 0x02, true, true}}, {43, 39, 527}},
        FaultCase{"numerator_range_from_0", uac3::ClockMultiplierControlTest, ClockMultiplier(0x01),
                  {Override(1, {}, Bytes{1, 0, 0, 0, 0xFF, 0xFF, 1, 0})}, {}, {528}},
        FaultCase{"denominator_cur_stalls", uac3::ClockMultiplierControlTest, ClockMultiplier(0x04), {},
                  {{2, 0x01, true, true}}, {43, 39, 531}},
        FaultCase{"denominator_range_stalls", uac3::ClockMultiplierControlTest, ClockMultiplier(0x04), {},
                  {{2, 0x02, true, true}}, {43, 39, 531}},
        FaultCase{"denominator_min_above_max", uac3::ClockMultiplierControlTest, ClockMultiplier(0x04),
                  {Override(2, {}, Bytes{1, 0, 9, 0, 1, 0, 1, 0})}, {}, {302, 532}},
        FaultCase{"denominator_res_0", uac3::ClockMultiplierControlTest, ClockMultiplier(0x04),
                  {Override(2, {}, Bytes{2, 0, 1, 0, 9, 0, 1, 0, 10, 0, 0xFF, 0xFF, 0, 0})}, {}, {532}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// With two modes, CUR 3 is out of range but 0 passes, unlike in a clock selector. Width values
// take one byte each, so 1,0, 0, FF, FF reads as MIN 0, MAX 255, RES 255. The last case joins a
// RES of 255 with a refused SET CUR; both faults belong to row 511, yet it is expected once.
INSTANTIATE_TEST_SUITE_P(
    Processing, StepFaultTest,
    testing::Values(
        FaultCase{"mode_cur_0_passes", uac3::UpDownMixControlTest, UpDownMixUnit(kId, 1, {1, 2}),
                  {Override(1, Bytes{0})}, {}, {}},
        FaultCase{"mode_cur_above_modes", uac3::UpDownMixControlTest, UpDownMixUnit(kId, 1, {1, 2}),
                  {Override(1, Bytes{3})}, {}, {508}},
        FaultCase{"mode_cur_stalls", uac3::UpDownMixControlTest, UpDownMixUnit(kId, 1, {1, 2}), {},
                  {{1, 0x01, true, true}}, {507, 43, 39}},
        FaultCase{"mode_refuses_set_cur", uac3::UpDownMixControlTest, UpDownMixUnit(kId, 1, {1, 2}),
                  {Override(1, {}, {}, kRefused)}, {}, {507, 43, 39}},
        FaultCase{"mode_answers_range", uac3::UpDownMixControlTest, UpDownMixUnit(kId, 1, {1, 2}),
                  {Override(1, {}, kRangeAnswer)}, {}, {507}},
        FaultCase{"width_res_ff", uac3::StereoExtenderControlTest, StereoExtender(0x3),
                  {Override(1, {}, Bytes{1, 0, 0, 0xFF, 0xFF})}, {}, {511}},
        FaultCase{"width_cur_stalls", uac3::StereoExtenderControlTest, StereoExtender(0x3), {},
                  {{1, 0x01, true, true}}, {43, 39, 510}},
        FaultCase{"width_range_stalls", uac3::StereoExtenderControlTest, StereoExtender(0x3), {},
                  {{1, 0x02, true, true}}, {43, 39, 510}},
        FaultCase{"width_range_set_refused", uac3::StereoExtenderControlTest, StereoExtender(0x3),
                  {Override(1, {}, Bytes{1, 0, 1, 0xFE, 0xFF}, kRefused)}, {}, {511}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// Gain and MaxAmpl are signed 16-bit values, low byte first: 00 F4 is 0xF400 or -3072, and 00 E0
// is 0xE000 or -8192. A gain of 0x8000 means silence and fails, while its neighbour 0x8001 passes.
// Q takes four-byte values, so its block has 14 bytes. Each bad subrange logs its own row, hence
// 495 twice. A stalled gain RANGE logs 445 alone, without the 39 and 43 that follow its stalled
// CUR.
INSTANTIATE_TEST_SUITE_P(
    Effects, StepFaultTest,
    testing::Values(
        FaultCase{"gain_cur_silence", uac3::ParametricEqualizerControlTest, PeqUnit(),
                  {Override(4, Le16(0x8000))}, {}, {446}},
        FaultCase{"gain_cur_8001", uac3::ParametricEqualizerControlTest, PeqUnit(), {Override(4, Le16(0x8001))}, {},
                  {}},
        FaultCase{"gain_cur_stalls", uac3::ParametricEqualizerControlTest, PeqUnit(), {}, {{4, 0x01, true, true}},
                  {445, 39, 43}},
        FaultCase{"gain_range_stalls", uac3::ParametricEqualizerControlTest, PeqUnit(), {}, {{4, 0x02, true, true}},
                  {445}},
        FaultCase{"gain_res_0", uac3::ParametricEqualizerControlTest, PeqUnit(),
                  {Override(4, {}, Bytes{1, 0, 0x00, 0xF4, 0x00, 0x0C, 0x00, 0x00})}, {}, {447}},
        FaultCase{"gain_range_set_refused", uac3::ParametricEqualizerControlTest, PeqUnit(),
                  {Override(4, {}, {}, kRefused)}, {}, {446}},
        FaultCase{"center_cur_stalls", uac3::ParametricEqualizerControlTest, PeqUnit(), {}, {{2, 0x01, true, true}},
                  {438, 39, 43}},
        FaultCase{"center_range_stalls", uac3::ParametricEqualizerControlTest, PeqUnit(), {},
                  {{2, 0x02, true, true}}, {438, 39, 43}},
        FaultCase{"center_range_set_refused", uac3::ParametricEqualizerControlTest, PeqUnit(),
                  {Override(2, {}, {}, kRefused)}, {}, {439}},
        FaultCase{"q_cur_stalls", uac3::ParametricEqualizerControlTest, PeqUnit(), {}, {{3, 0x01, true, true}},
                  {441, 442, 39, 43}},
        FaultCase{"q_range_stalls", uac3::ParametricEqualizerControlTest, PeqUnit(), {}, {{3, 0x02, true, true}},
                  {441, 442, 39, 43}},
        FaultCase{"q_min_above_max", uac3::ParametricEqualizerControlTest, PeqUnit(),
                  {Override(3, {}, Concat({{1, 0}, Le32(9), Le32(1), Le32(1)}))}, {}, {302, 443}},
        FaultCase{"ratio_cur_stalls", uac3::DynamicRangeCompressorControlTest, DrcUnit(), {},
                  {{2, 0x01, true, true}}, {490, 43, 39}},
        FaultCase{"ratio_range_stalls", uac3::DynamicRangeCompressorControlTest, DrcUnit(), {},
                  {{2, 0x02, true, true}}, {490, 43, 39}},
        FaultCase{"ratio_range_set_refused", uac3::DynamicRangeCompressorControlTest, DrcUnit(),
                  {Override(2, {}, {}, kRefused)}, {}, {491}},
        FaultCase{"max_ampl_res_0", uac3::DynamicRangeCompressorControlTest, DrcUnit(),
                  {Override(3, {}, Bytes{1, 0, 0x00, 0xE0, 0x00, 0x00, 0x00, 0x00})}, {}, {495}},
        FaultCase{"max_ampl_res_8000_twice", uac3::DynamicRangeCompressorControlTest, DrcUnit(),
                  {Override(3, {}, Bytes{2, 0, 0x00, 0xE0, 0x00, 0xF0, 0x00, 0x80, 0x00, 0xF8, 0x00, 0x00, 0x00, 0x80})},
                  {}, {495, 495}},
        FaultCase{"max_ampl_cur_stalls", uac3::DynamicRangeCompressorControlTest, DrcUnit(), {},
                  {{3, 0x01, true, true}}, {493, 43, 39}},
        FaultCase{"max_ampl_range_stalls", uac3::DynamicRangeCompressorControlTest, DrcUnit(), {},
                  {{3, 0x02, true, true}}, {493, 43, 39}},
        // A failed range check ends the MaxAmpl before its RES check.
        FaultCase{"max_ampl_failed_range_check", uac3::DynamicRangeCompressorControlTest, DrcUnit(),
                  {Override(3, {}, Bytes{1, 0, 0x00, 0xE0, 0x00, 0x00, 0x00, 0x00}, kRefused)}, {}, {494}},
        // The Threshold's RES is checked after a failed range check too.
        FaultCase{"threshold_failed_range_check", uac3::DynamicRangeCompressorControlTest, DrcUnit(),
                  {Override(4, {}, Bytes{1, 0, 0x00, 0xC4, 0x00, 0x00, 0x00, 0x00}, kRefused)}, {}, {498, 499}},
        FaultCase{"threshold_cur_stalls", uac3::DynamicRangeCompressorControlTest, DrcUnit(), {},
                  {{4, 0x01, true, true}}, {497, 43, 39}},
        FaultCase{"threshold_range_stalls", uac3::DynamicRangeCompressorControlTest, DrcUnit(), {},
                  {{4, 0x02, true, true}}, {43, 39, 497}},
        FaultCase{"attack_cur_stalls", uac3::DynamicRangeCompressorControlTest, DrcUnit(), {},
                  {{5, 0x01, true, true}}, {501, 43, 39}},
        FaultCase{"attack_range_stalls", uac3::DynamicRangeCompressorControlTest, DrcUnit(), {},
                  {{5, 0x02, true, true}}, {501, 43, 39}},
        FaultCase{"attack_range_set_refused", uac3::DynamicRangeCompressorControlTest, DrcUnit(),
                  {Override(5, {}, {}, kRefused)}, {}, {502}},
        FaultCase{"release_cur_stalls", uac3::DynamicRangeCompressorControlTest, DrcUnit(), {},
                  {{6, 0x01, true, true}}, {504, 43, 39}},
        FaultCase{"release_range_stalls", uac3::DynamicRangeCompressorControlTest, DrcUnit(), {},
                  {{6, 0x02, true, true}}, {43, 39, 504}},
        FaultCase{"release_range_set_refused", uac3::DynamicRangeCompressorControlTest, DrcUnit(),
                  {Override(6, {}, {}, kRefused)}, {}, {505}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// With two pins, CUR 3 logs row 380 but 0 passes, though the clock selector test fails a 0. Two
// cases turn on an answer that ought to have been a stall: a read-only control that accepts SET
// CUR, and a RANGE that is answered at all.
INSTANTIATE_TEST_SUITE_P(
    Selector, StepFaultTest,
    testing::Values(
        FaultCase{"cur_3", uac3::SelectorUnitControlTest, SelectorUnit(kId, {1, 2}), {Override(1, Bytes{3})}, {},
                  {380}},
        FaultCase{"cur_0_passes", uac3::SelectorUnitControlTest, SelectorUnit(kId, {1, 2}), {Override(1, Bytes{0})},
                  {}, {}},
        FaultCase{"cur_stalls", uac3::SelectorUnitControlTest, SelectorUnit(kId, {1, 2}), {},
                  {{1, 0x01, true, true}}, {379, 39, 43}},
        FaultCase{"read_only_takes_set_cur", uac3::SelectorUnitControlTest, SelectorUnit(kId, {1, 2}, 0x1),
                  {Override(1, {}, {}, kAnything)}, {}, {378, 39, 43}},
        FaultCase{"answers_range", uac3::SelectorUnitControlTest, SelectorUnit(kId, {1, 2}),
                  {Override(1, {}, kRangeAnswer)}, {}, {379, 39, 43}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// The last argument of an override or twist picks the control by its MCN. A read-only control must
// report RES 0: the range 0, 0, 0 passes and 0, 0, 1 logs 371. A programmable one must not, and
// MIN 0x8000 is a fault of its own, so the last case logs 373 and 375. Refusing silence does not
// end MCN 0: the later SET CURs fail as well and add 372.
INSTANTIATE_TEST_SUITE_P(
    Mixer, StepFaultTest,
    testing::Values(
        FaultCase{"read_only_reads_silence", MixerTest, MixerUnit({0x00}), {Override(1, Le16(0x8000), {}, {}, 3)},
                  {}, {372}},
        FaultCase{"read_only_range_0_0_1", MixerTest, MixerUnit({0x00}),
                  {Override(1, {}, Bytes{1, 0, 0, 0, 0, 0, 1, 0}, {}, 4)}, {}, {371}},
        FaultCase{"read_only_range_0_0_0", MixerTest, MixerUnit({0x00}),
                  {Override(1, {}, Bytes{1, 0, 0, 0, 0, 0, 0, 0}, {}, 4)}, {}, {}},
        FaultCase{"read_only_cur_stalls", MixerTest, MixerUnit({0x00}), {}, {{1, 0x01, true, true, {}, 2}},
                  {370, 39, 43}},
        FaultCase{"programmable_refuses_silence", MixerTest, MixerUnit({0x01}),
                  {Override(1, {}, {}, kRefused, 0)}, {}, {374, 39, 43, 372}},
        FaultCase{"programmable_range_stalls", MixerTest, MixerUnit({0x01}), {}, {{1, 0x02, true, true, {}, 0}},
                  {371, 39, 43}},
        FaultCase{"programmable_res_0_min_silence", MixerTest, MixerUnit({0x01}),
                  {Override(1, {}, Bytes{1, 0, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}, {}, 0)}, {}, {373, 375}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// ---- Walks, lines and recoveries ----

TEST(MixerUnitControlTest, NumbersTheControlsOfEachByteFromItsChannelCount) {
  Outcome run;
  RunOn(run, MixerTest, FullTopology({MixerUnit({0x01, 0x00})}), TopologySpec());
  std::vector<uint8_t> channels;
  // Keeps the GET CURs and takes the control number from the low byte of wValue; the high byte
  // holds the selector. MCN 0 does not appear, because a programmable control is written and not
  // read by CUR.
  for (const tagTS_CONTROL_REQUEST& r : run.sent)
    if (r.bRequest == 0x01 && r.direction != 0) channels.push_back(static_cast<uint8_t>(r.wValue & 0xFF));
  // Byte 1: MCNs 1 to 7 read (0 is programmable); byte 2 with m = 2: MCNs 2 to 9.
  EXPECT_EQ(channels, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 2, 3, 4, 5, 6, 7, 8, 9}));
  // One notice for the whole run, since MCN 0 is the one programmable control in the two bytes.
  EXPECT_EQ(run.notices, (std::vector<std::string>{"Notice the silence."}));
  EXPECT_NE(run.log.Find("<== Mixer Control for MCN : 0x9 ==>"), nullptr);
}

// The operator is asked to listen only once the device has accepted the silence value. After a
// refusal there would be nothing to hear.
TEST(MixerUnitControlTest, ARefusedSilenceAsksNoOperator) {
  rigsim::Uac3Spec spec = TopologySpec();
  spec.controls = {Override(1, {}, {}, kRefused, 0)};
  Outcome run;
  RunOn(run, MixerTest, FullTopology({MixerUnit({0x01})}), spec);
  EXPECT_TRUE(run.notices.empty());
}

TEST(MixerUnitControlTest, ReportsTheSilenceItReadsWithItsValue) {
  rigsim::Uac3Spec spec = TopologySpec();
  // MCN 1 is read-only in this unit, so its CUR is read and the value 0x8000 comes from the device
  // and not from an earlier SET CUR.
  spec.controls = {Override(1, Le16(0x8000), {}, {}, 1)};
  Outcome run;
  RunOn(run, MixerTest, FullTopology({MixerUnit({0x01})}), spec);
  const LineSeen* line = run.log.Find("Unexpected wCUR value: 0x8000 (32768).");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ERROR);
}

TEST(MixerUnitControlTest, AUnitTooShortForItsPinsGetsNoRequest) {
  Bytes unit = MixerUnit({});
  // Without programmable bytes the unit has 15 bytes. Raising the pin count alone leaves bLength
  // at 15, one short of the 5 + 3 + 2 + 4 + 2 that three pins need before a single programmable
  // byte.
  unit[4] = 3;  // three pins would need bLength 16
  Outcome run;
  RunOn(run, MixerTest, FullTopology({unit}), TopologySpec());
  const LineSeen* line = run.log.Find("Mixer Unit descriptor is too short.");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ERROR);
  // Covers the cluster read too: the length is checked before the unit's cluster is asked for.
  EXPECT_TRUE(run.sent.empty());
}

TEST(MixerUnitControlTest, AClusterThatCannotBeReadEndsTheTest) {
  Bytes unit = MixerUnit({0x01});
  // Offset 7 is the low byte of the cluster ID, which the builder sets to 1.
  unit[7] = 0x07;  // cluster 7 is unknown
  Outcome run;
  // The second unit is a good one, so it would print its headline and its controls if the walk
  // went on.
  RunOn(run, MixerTest, FullTopology({unit, MixerUnit({0x01})}), TopologySpec());
  const LineSeen* line = run.log.Find("Could not get HCD. (Status = 0x80004008)");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ERROR);
  // After the read's own rows, USB 2.0 assertion 0; the second unit is never reached.
  ASSERT_FALSE(run.log.rows.empty());
  EXPECT_EQ(run.log.rows.back().row, 0u);
  EXPECT_EQ(run.log.rows.back().catalogue, "USB 2");
  EXPECT_EQ(run.log.Find("MCN"), nullptr);
  size_t headlines = 0;
  // Adds a truth value per line, counting the lines that hold the headline. One means that the
  // first unit was announced and the second was not.
  for (const LineSeen& l : run.log.lines) headlines += l.text.find("<== Mixer Control for Mixer Unit") != std::string::npos;
  EXPECT_EQ(headlines, 1u);
}

TEST(MixerUnitControlTest, AFailedRecoveryOfAReadOnlyControlHasItsOwnLine) {
  Outcome run;
  // The first read-only control stalls its CUR and the recovery then fails with 0x80004000. This
  // line differs from the "(Status = ...)" wording that the other failed recoveries use.
  RunOn(run, MixerTest, FullTopology({MixerUnit({0x00})}), TopologySpec(), {{1, 0x01, true, true}},
        static_cast<RETURN_CODE>(0x80004000u));
  EXPECT_NE(run.log.Find("Could not recover the device 0x80004000."), nullptr);
  // The space after the number ends the match at MCN 1. Its absence shows that the walk stopped at
  // MCN 0.
  EXPECT_EQ(run.log.Find("MCN : 0x1 "), nullptr);
}

TEST(SelectorUnitControlTest, AStalledRangeIsLoggedAsCorrect) {
  Outcome run;
  RunOn(run, uac3::SelectorUnitControlTest, FullTopology({SelectorUnit(kId, {1, 2})}), TopologySpec());
  const LineSeen* line = run.log.Find("The device responded correctly with a STALL.");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_INFO);
  // A stall that was wanted still has to be cleared, so the correct answer also leads to one
  // recovery.
  EXPECT_EQ(run.alive.size(), 1u);
}

// A short answer is a failed read, never the value the previous unit left.
TEST(SelectorUnitControlTest, AShortAnswerIsAFailedRead) {
  // One pin only, so a stale 2 from the first selector would be out of range here and would log
  // 380 instead of the rows of a failed read.
  Bytes second = SelectorUnit(0x22, {1});
  rigsim::Uac3Spec spec = TopologySpec();
  spec.controls = {Override(1, Bytes{2})};
  Outcome run;
  RunOn(run, uac3::SelectorUnitControlTest, FullTopology({SelectorUnit(kId, {1, 2}), second}), spec,
        {{1, 0x01, true, false, {}, 0xFF, 0x22}});
  // The second unit's answer moved nothing: its read fails, and the 2 the
  // first unit left is not judged against its one pin.
  EXPECT_EQ(RowsOf(run), (std::vector<uint32_t>{379, 39, 43}));
}

// The pair 00b declares no control. That gives a warning and neither a request nor a row, since
// leaving the control out is allowed.
TEST(SelectorUnitControlTest, ASelectorWithoutTheControlIsOnlyWarnedOf) {
  Outcome run;
  RunOn(run, uac3::SelectorUnitControlTest, FullTopology({SelectorUnit(kId, {1, 2}, 0x0)}), TopologySpec());
  const LineSeen* line =
      run.log.Find("<== Selector Control is not present in Selector Unit Descriptor with Unit ID : 0x21 ==>");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_WARNING);
  EXPECT_TRUE(run.sent.empty());
}

// Every test's skip line when the configuration holds none of its kind,
// and its lines for an entity that declares none of its controls.
struct AbsentCase {
  const char* name;
  ControlTestFn body;
  const char* skipLine;
  Bytes undeclared;
  const char* warning;
};

class AbsenceTest : public testing::TestWithParam<AbsentCase> {};

TEST_P(AbsenceTest, SkipsWithTheRedLineAndWarnsOfAnUndeclaredControl) {
  const AbsentCase& c = GetParam();
  {
    Outcome run;
    // A lone clock source keeps the topology well formed while giving none of these tests an
    // entity of its kind.
    RunOn(run, c.body, FullTopology({ClockSource(9)}), TopologySpec());
    const LineSeen* line = run.log.Find(c.skipLine);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->style, uac3::Style::NotFound);
    EXPECT_EQ(line->status, TEST_STATUS_INFO);
    EXPECT_TRUE(run.sent.empty());
  }
  if (c.undeclared.empty()) return;  // the test has no line for an undeclared control
  Outcome run;
  RunOn(run, c.body, FullTopology({c.undeclared}), TopologySpec());
  const LineSeen* line = run.log.Find(c.warning);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_WARNING);
  // An entity without controls still counts as present, so the warning must not come together with
  // the skip line.
  EXPECT_EQ(run.log.Find("skipping"), nullptr);
  EXPECT_TRUE(run.sent.empty());
}

// The expected text must match what the test writes character for character, including the leading
// line break and the missing space in "EqualizerSection"; a part of a line is enough. The
// compressor's unit is not all zero: 0x3 sets the one pair its test does not ask about, so it
// still warns and sends nothing.
INSTANTIATE_TEST_SUITE_P(
    Tests, AbsenceTest,
    testing::Values(
        AbsentCase{"clock_selector", uac3::ClockSelectorControlTest,
                   "Clock Selector Descriptor is not present, so skipping this Test case.", ClockSelector(2, 0),
                   "<== Clock Selector Control is not present in Clock Selector Descriptor with Clock ID : 0x21 ==>"},
        AbsentCase{"clock_multiplier", uac3::ClockMultiplierControlTest,
                   "Clock Multiplier Descriptor is not present, so skipping this Test case.", ClockMultiplier(0x00),
                   "<== Clock Numerator Control is not present in Clock Multiplier Descriptor with Clock ID : 0x21 ==>"},
        AbsentCase{"up_down_mix", uac3::UpDownMixControlTest,
                   "Up Down Mix Processing Unit Descriptor is not present, so skipping this Test case.",
                   UpDownMixUnit(kId, 1, {1, 2}, 0),
                   "\n<== Mode Select Control is not present in Up/Down-mix Processing Unit Descriptor with Unit ID : "
                   "0x21 ==>"},
        AbsentCase{"stereo_extender", uac3::StereoExtenderControlTest,
                   "Stereo Extender Processing Unit Descriptor is not present, so skipping this Test case.",
                   StereoExtender(0),
                   "\n<== Width Control is not present in Stereo Extender Processing Unit Descriptor with Unit ID : "
                   "0x21 ==>"},
        AbsentCase{"parametric_equalizer", uac3::ParametricEqualizerControlTest,
                   "Parametric Equalizer Section Effect Unit Descriptor is not present, so skipping this Test case.",
                   EffectUnit(0x0001, 0, 0),
                   "\n<== Gain Control is not present for channel no : 0x0 in Parametric EqualizerSection Effect Unit "
                   "Descriptor with Unit ID : 0x21 ==>"},
        AbsentCase{"compressor", uac3::DynamicRangeCompressorControlTest,
                   "Dynamic Range Compressor Effect Unit Descriptor is not present, so skipping this Test case.",
                   EffectUnit(0x0004, 0, 0x3),
                   "\n<== Release Time Control is not present for channel no : 0x0 in Dynamic Range Compressor "
                   "Effect Unit Descriptor with Unit ID : 0x21 ==>"},
        AbsentCase{"mixer", MixerTest, "Mixer Unit Descriptor is not present, so skipping this Test case.", {}, ""},
        AbsentCase{"selector", uac3::SelectorUnitControlTest,
                   "Selector Unit Descriptor is not present, so skipping this Test case.",
                   SelectorUnit(kId, {1, 2}, 0x0), "<== Selector Control is not present"}),
    [](const testing::TestParamInfo<AbsentCase>& info) { return std::string(info.param.name); });

TEST(EffectUnitControlTest, VisitsEveryChannelTheUnitsLengthHolds) {
  Outcome run;
  // The number of channels comes from the length alone: 7 + 3 * 4 + 2 = 21 bytes hold channels 0,
  // 1 and 2. So channel 2 must be announced and channel 3 must not.
  RunOn(run, uac3::ParametricEqualizerControlTest, FullTopology({EffectUnit(0x0001, 2, 0x3F)}), TopologySpec());
  EXPECT_NE(run.log.Find("\n<== Center Frequency Control for channel no : 0x2 ==>"), nullptr);
  EXPECT_EQ(run.log.Find("channel no : 0x3"), nullptr);
  EXPECT_NE(run.log.Find("\n<== Gain Control for Parametric Equalizer Section Effect Unit Descriptor with Unit ID : "
                         "0x21 ==>"),
            nullptr);
  EXPECT_TRUE(run.log.rows.empty());
}

// A unit too short for a channel (below 13 bytes, also below the 9 of its
// fixed fields) counts as seen and is asked nothing.
TEST(EffectUnitControlTest, AUnitTooShortForAChannelCountsAsSeen) {
  for (const uint8_t length : {uint8_t{12}, uint8_t{8}}) {
    Bytes unit = EffectUnit(0x0004, 0, 0xFFF);
    // The unit is cut and its bLength lowered to match, so the descriptors after it are still
    // found. One byte less than the 13 of a one-channel unit already leaves no whole channel.
    unit.resize(length);
    unit[0] = length;
    Outcome run;
    RunOn(run, uac3::DynamicRangeCompressorControlTest, FullTopology({unit}), TopologySpec());
    EXPECT_EQ(run.log.Find("skipping"), nullptr) << int(length);
    // No channel fits, so not even the warning for an undeclared control may appear.
    EXPECT_EQ(run.log.Find("is not present for channel"), nullptr) << int(length);
    EXPECT_TRUE(run.sent.empty()) << int(length);
  }
}

TEST(EffectUnitControlTest, AFailedRecoveryEndsTheTest) {
  Outcome run;
  // The ratio's CUR stalls first. Its rows are logged before the recovery is tried, so they
  // remain, but neither MaxAmpl nor the second unit is reached.
  RunOn(run, uac3::DynamicRangeCompressorControlTest, FullTopology({DrcUnit(), DrcUnit()}), TopologySpec(),
        {{2, 0x01, true, true}}, static_cast<RETURN_CODE>(0x80004000u));
  EXPECT_EQ(RowsOf(run), (std::vector<uint32_t>{490, 43, 39}));
  const LineSeen* line = run.log.Find("Could not recover the device. (Status = 0x80004000)");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ABORT);
  EXPECT_EQ(run.log.Find("MaxAmpl"), nullptr);
  EXPECT_EQ(run.alive.size(), 1u);
}

// The frames of TD 4.49 and TD 4.50 send nothing and always skip.
TEST(FrameOnlyEffectTest, SkipsEvenWithAUnitOfItsKind) {
  Outcome run;
  // This function takes a skip text and no device. The lambda captures nothing, so it converts to
  // the common function pointer and simply drops the services and the index.
  RunOn(
      run,
      [](uac3::Uac3Log& log, const uac3::RequestServices&, std::span<const uint8_t> set, uint8_t) {
        uac3::FrameOnlyEffectTest(log, set, "Reverberation Effect Unit Descriptor is not present, so skipping this "
                                            "Test case.");
      },
      FullTopology({EffectUnit(0x0002, 0, 0xFF)}), TopologySpec());
  ASSERT_NE(run.log.Find("Reverberation Effect Unit Descriptor is not present"), nullptr);
  EXPECT_TRUE(run.sent.empty());
}

// The failed recoveries of the other tests: the line and nothing after it.
struct RecoveryCase {
  const char* name;
  ControlTestFn body;
  Bytes unit;
  // Left empty where a good device stalls by itself, as with a clock selector's SET CUR or a
  // selector's RANGE. There the recovery after the expected stall is the one that fails.
  Twist twist;
  const char* headline;  // logged once: the second entity is never reached
};

class FailedRecoveryTest : public testing::TestWithParam<RecoveryCase> {};

TEST_P(FailedRecoveryTest, EndsTheTestWithItsLine) {
  const RecoveryCase& c = GetParam();
  Outcome run;
  RunOn(run, c.body, FullTopology({c.unit, c.unit}), TopologySpec(), {c.twist}, static_cast<RETURN_CODE>(0x80004000u));
  const LineSeen* line = run.log.Find("Could not recover the device. (Status = 0x80004000)");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ABORT);
  // The failed recovery is tried once and not repeated for a later control or unit.
  EXPECT_EQ(run.alive.size(), 1u);
  size_t headlines = 0;
  for (const LineSeen& l : run.log.lines) headlines += l.text.find(c.headline) != std::string::npos ? 1 : 0;
  EXPECT_EQ(headlines, 1u);
}

// The mixer's headline is the text before a control number, so finding it once shows that both the
// later MCNs and the second unit were left out.
INSTANTIATE_TEST_SUITE_P(
    Tests, FailedRecoveryTest,
    testing::Values(
        RecoveryCase{"clock_selector_stalled_set", uac3::ClockSelectorControlTest, ClockSelector(2, 0x1), {},
                     "Clock Selector Control for"},
        RecoveryCase{"multiplier_range", uac3::ClockMultiplierControlTest, ClockMultiplier(0x01),
                     {1, 0x02, true, true}, "Numerator Control for"},
        RecoveryCase{"mode_select_stalled_range", uac3::UpDownMixControlTest, UpDownMixUnit(kId, 1, {1, 2}), {},
                     "Mode Select Control for"},
        RecoveryCase{"width_cur", uac3::StereoExtenderControlTest, StereoExtender(0x3), {1, 0x01, true, true},
                     "Width Control for"},
        RecoveryCase{"selector_range", uac3::SelectorUnitControlTest, SelectorUnit(kId, {1, 2}), {},
                     "Selector Control for"},
        RecoveryCase{"mixer_programmable", MixerTest, MixerUnit({0x01}), {1, 0x02, true, true}, "MCN : 0x"}),
    [](const testing::TestParamInfo<RecoveryCase>& info) { return std::string(info.param.name); });

TEST(ControlWalkTest, AnAudioControlInterfaceWithoutHeaderEndsEveryTest) {
  // A configuration whose total length 0x12 is 18 bytes: its own 9 and the 9 of the interface
  // descriptor added below. No class-specific descriptor follows, so the header is missing.
  Bytes set = {0x09, 0x02, 0x12, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32};
  const Bytes ac = Interface(0, 0x01, 0x30);
  set.insert(set.end(), ac.begin(), ac.end());
  for (ControlTestFn body : {uac3::ClockSelectorControlTest, uac3::ClockMultiplierControlTest, uac3::UpDownMixControlTest,
                        uac3::StereoExtenderControlTest, uac3::ParametricEqualizerControlTest,
                        uac3::DynamicRangeCompressorControlTest, uac3::SelectorUnitControlTest, MixerTest}) {
    Outcome run;
    RunOn(run, body, set, TopologySpec());
    const LineSeen* line = run.log.Find("Class specific header descriptor is not present.");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->status, TEST_STATUS_ABORT);
    // A missing header is an abort, so the test must not go on to report that its entity is
    // absent.
    EXPECT_EQ(run.log.Find("skipping"), nullptr);
  }
}

TEST(ControlWalkTest, ASetWithoutInterfaceEndsTheTest) {
  Outcome run;
  // The configuration descriptor alone, with a total length of 9 and no interfaces. The walk has
  // to stop before it looks for a header.
  RunOn(run, uac3::ClockSelectorControlTest, Bytes{0x09, 0x02, 0x09, 0x00, 0x00, 0x01, 0x00, 0x80, 0x32},
        TopologySpec());
  ASSERT_NE(run.log.Find("Interface descriptor is not present."), nullptr);
  EXPECT_EQ(run.log.Find("skipping"), nullptr);
}


// A descriptor too short for the field that declares its controls declares
// none: only the not-present lines, and no request; one that ends with that
// field declares them.
TEST(ClockMultiplierControlTest, ReadsItsControlsOnlyFromItsOwnBytes) {
  // The controls byte is at offset 5, so a length of 5 ends just before it and a length of 6 just
  // after it. Both were cut from a unit that declares both controls, so only the length decides.
  Bytes multiplier = ClockMultiplier(0x05);
  multiplier.resize(5);
  multiplier[0] = 5;
  Outcome run;
  RunOn(run, uac3::ClockMultiplierControlTest, FullTopology({multiplier}), TopologySpec());
  EXPECT_NE(run.log.Find("<== Clock Numerator Control is not present"), nullptr);
  EXPECT_NE(run.log.Find("<== Clock Denominator Control is not present"), nullptr);
  EXPECT_TRUE(run.sent.empty());
  multiplier = ClockMultiplier(0x05);
  multiplier.resize(6);
  multiplier[0] = 6;
  Outcome six;
  RunOn(six, uac3::ClockMultiplierControlTest, FullTopology({multiplier}), TopologySpec());
  EXPECT_EQ(six.log.Find("is not present"), nullptr);
  EXPECT_NE(six.log.Find("<== Clock Denominator Control for Clock Multiplier Descriptor with Clock ID : 0x21 ==>"),
            nullptr);
}

// Without an operator to ask, the programmable control's steps go on.
TEST(MixerUnitControlTest, RunsWithoutAnOperator) {
  // Calls the test directly, because RunOn reaches the mixer through a wrapper that always hands
  // over a callback. The set is kept in a variable since both the model and the test use it.
  const Bytes set = FullTopology({MixerUnit({0x01})});
  auto model = ConfiguredModel(set, TopologySpec());
  RecordingLog log;
  uac3::MixerUnitControlTest(log, ServedBy(*model), set, 0, {});
  EXPECT_TRUE(log.rows.empty());
  // MCN 7 is the last control of the single byte, so the walk came to its end without anyone to
  // notify.
  EXPECT_NE(log.Find("<== Mixer Control for MCN : 0x7 ==>"), nullptr);
}

// An entity is recognised by its subtype alone: a descriptor too short for
// its ID still counts as met (no skip line), and its missing fields read as
// absent.
TEST(ControlWalkTest, AnEntityOfThreeBytesIsMet) {
  for (const auto& [body, subtype] : std::vector<std::pair<ControlTestFn, uint8_t>>{
           {uac3::ClockSelectorControlTest, 0x0C}, {uac3::ClockMultiplierControlTest, 0x0D},
           {uac3::SelectorUnitControlTest, 0x06}, {MixerTest, 0x05}}) {
    Outcome run;
    // Length, type and subtype are all there is. The entity has no ID to address, so no request
    // can be sent.
    RunOn(run, body, FullTopology({Bytes{0x03, 0x24, subtype}}), TopologySpec());
    EXPECT_EQ(run.log.Find("skipping"), nullptr) << int(subtype);
    EXPECT_TRUE(run.sent.empty()) << int(subtype);
  }
}

// A clock selector's bmControls is read from the four bytes before its last
// two, never from outside it: a 5-byte selector holds none of them (its
// control reads as absent, whatever the byte before it), a 6-byte one holds
// them from its first byte on (bLength 6 gives the pair 0b10: declared).
TEST(ControlWalkTest, AShortClockSelectorReadsItsControlsInsideItself) {
  struct Case {
    Bytes selector;
    bool declared;
  };
  // a clock source whose last byte (its string ID's high byte) is 03h
  const Bytes before = {0x0C, 0x24, 0x0B, 0x09, 0x01, 0x00, 0, 0, 0, 0, 0x01, 0x03};
  // Counting six bytes back from the end of the 5-byte selector lands on the 03h before it, whose
  // low pair 11b would wrongly declare a control. In the 6-byte one the count lands on bLength
  // itself: 0x06 is 0110b, so its low pair is 10b.
  for (const Case& c : {Case{{0x05, 0x24, 0x0C, kId, 0x00}, false}, Case{{0x06, 0x24, 0x0C, kId, 0x00, 0x00}, true}}) {
    Outcome run;
    RunOn(run, uac3::ClockSelectorControlTest, FullTopology({before, c.selector}), TopologySpec());
    // Both sides are truth values: the not-present line must be missing exactly when the control
    // is declared, and the next check ties the requests to the same flag.
    EXPECT_EQ(run.log.Find("Clock Selector Control is not present") == nullptr, c.declared) << c.selector.size();
    EXPECT_EQ(run.sent.empty(), !c.declared) << c.selector.size();
  }
}

// A control that ends early leaves the next controls and units to run.
INSTANTIATE_TEST_SUITE_P(
    Sequences, StepFaultTest,
    testing::Values(
        FaultCase{"ratio_range_stalls_then_max_ampl_res_0", uac3::DynamicRangeCompressorControlTest, DrcUnit(),
                  {Override(3, {}, Bytes{1, 0, 0x00, 0xE0, 0x00, 0x00, 0x00, 0x00})}, {{2, 0x02, true, true}},
                  {490, 43, 39, 495}},
        FaultCase{"numerator_range_stalls_then_denominator_res_0", uac3::ClockMultiplierControlTest,
                  ClockMultiplier(0x05), {Override(2, {}, Bytes{1, 0, 1, 0, 0xFF, 0xFF, 0, 0})},
                  {{1, 0x02, true, true}}, {43, 39, 527, 532}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// Values on the edge of each check pass.
INSTANTIATE_TEST_SUITE_P(
    Edges, StepFaultTest,
    testing::Values(
        FaultCase{"selector_cur_at_pins", uac3::SelectorUnitControlTest, SelectorUnit(kId, {1, 2}),
                  {Override(1, Bytes{2})}, {}, {}},
        FaultCase{"mode_cur_at_modes", uac3::UpDownMixControlTest, UpDownMixUnit(kId, 1, {1, 2}),
                  {Override(1, Bytes{2})}, {}, {}},
        FaultCase{"max_ampl_res_1", uac3::DynamicRangeCompressorControlTest, DrcUnit(),
                  {Override(3, {}, Bytes{1, 0, 0x00, 0xE0, 0x00, 0x00, 0x01, 0x00})}, {}, {}},
        FaultCase{"numerator_res_1", uac3::ClockMultiplierControlTest, ClockMultiplier(0x01),
                  {Override(1, {}, Bytes{1, 0, 1, 0, 0xFF, 0xFF, 1, 0})}, {}, {}},
        FaultCase{"width_res_fe", uac3::StereoExtenderControlTest, StereoExtender(0x3),
                  {Override(1, {}, Bytes{1, 0, 0, 0xFF, 0xFE})}, {}, {}},
        FaultCase{"programmable_mixer_res_1_min_8001", MixerTest, MixerUnit({0x01}),
                  {Override(1, {}, Bytes{1, 0, 0x01, 0x80, 0x00, 0x00, 0x01, 0x00}, {}, 0)}, {}, {}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// Every effect unit of the kind is tested, not only the first.
TEST(EffectUnitControlTest, TestsEveryUnitOfItsKind) {
  rigsim::Uac3Spec spec = TopologySpec();
  rigsim::Uac3ControlOverride second = Override(4, Le16(0x8000));
  // Override binds to kId, so the entity is changed by hand to make the second unit the faulty
  // one. Offset 3 of a unit is its ID, which is changed to match below.
  second.entity = 0x22;
  spec.controls = {second};
  Bytes other = PeqUnit();
  other[3] = 0x22;
  Outcome run;
  RunOn(run, uac3::ParametricEqualizerControlTest, FullTopology({PeqUnit(), other}), spec);
  // A single 446 can come only from the second unit, as the first one keeps its good gain.
  EXPECT_EQ(RowsOf(run), (std::vector<uint32_t>{446}));
}

// The refused SET CUR of a read-only Selector Control carries its
// bmControls, four bytes.
TEST(SelectorUnitControlTest, TheRefusedSetCurCarriesBmControls) {
  Outcome run;
  // The low pair 01b makes the control read-only, which is what brings the refused SET CUR. The
  // extra bit in the second byte shows that more than the first byte of the field is sent.
  RunOn(run, uac3::SelectorUnitControlTest, FullTopology({SelectorUnit(kId, {1, 2}, 0x00000101)}), TopologySpec());
  // Guards the back() below, which must not be called on an empty list.
  ASSERT_FALSE(run.outData.empty());
  EXPECT_EQ(run.outData.back(), (Bytes{0x01, 0x01, 0x00, 0x00}));
}


TEST(MixerUnitControlTest, AnEmptyClusterEndsTheTestAsAnUnexpectedValue) {
  rigsim::Uac3Spec spec = TopologySpec();
  // Cluster 1 is the one the mixer names as its output. It is answered with two zero bytes, so the
  // read itself works but yields no cluster, and the status differs from the 0x80004008 of an
  // unknown cluster.
  spec.highCapability = {{0, 1, Bytes{0x00, 0x00}}};
  Outcome run;
  RunOn(run, MixerTest, FullTopology({MixerUnit({0x01})}), spec);
  EXPECT_NE(run.log.Find("Could not get HCD. (Status = 0x80000000)"), nullptr);
  EXPECT_EQ(run.log.Find("MCN"), nullptr);
}

// bmControls lies at bLength - 6: in a Selector Unit of 6 bytes that is
// offset 0, whose pair here (bLength 6: 0b10) declares the control.
TEST(SelectorUnitControlTest, ReadsBmControlsSixBytesBeforeTheEnd) {
  Outcome run;
  RunOn(run, uac3::SelectorUnitControlTest, FullTopology({Bytes{0x06, 0x24, 0x06, kId, 0x00, 0x00}}), TopologySpec());
  EXPECT_NE(run.log.Find("<== Selector Control for Selector Unit Descriptor with Unit ID : 0x21 ==>"), nullptr);
  EXPECT_EQ(run.log.Find("is not present"), nullptr);
}

// A RANGE over the whole signed 16-bit span needs no SET CUR: a device that
// refuses every value still passes.
INSTANTIATE_TEST_SUITE_P(
    WholeSpans, StepFaultTest,
    testing::Values(
        FaultCase{"max_ampl_whole_span", uac3::DynamicRangeCompressorControlTest, DrcUnit(),
                  {Override(3, {}, Bytes{1, 0, 0x00, 0x80, 0xFF, 0x7F, 0x00, 0x01}, kRefused)}, {}, {}},
        FaultCase{"ratio_whole_span", uac3::DynamicRangeCompressorControlTest, DrcUnit(),
                  {Override(2, {}, Bytes{1, 0, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x01}, kRefused)}, {}, {}},
        FaultCase{"center_whole_span", uac3::ParametricEqualizerControlTest, PeqUnit(),
                  {Override(2, {}, Concat({{1, 0}, Le32(0), Le32(0xFFFFFFFF), Le32(1)}), kRefused)}, {}, {}},
        FaultCase{"gain_silence_free_span", uac3::ParametricEqualizerControlTest, PeqUnit(),
                  {Override(4, {}, Bytes{1, 0, 0x01, 0x80, 0xFF, 0x7F, 0x00, 0x01}, kRefused)}, {}, {}},
        FaultCase{"width_whole_span", uac3::StereoExtenderControlTest, StereoExtender(0x3),
                  {Override(1, {}, Bytes{1, 0, 0x00, 0xFF, 0x01}, kRefused)}, {}, {}}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// A selector without the control leaves the next one to be tested.
TEST(SelectorUnitControlTest, TestsTheSelectorAfterOneWithoutTheControl) {
  Outcome run;
  // The second selector has its own ID, so its headline cannot be mistaken for a line about the
  // first.
  RunOn(run, uac3::SelectorUnitControlTest, FullTopology({SelectorUnit(kId, {1, 2}, 0x0), SelectorUnit(0x22, {1})}),
        TopologySpec());
  EXPECT_NE(run.log.Find("<== Selector Control for Selector Unit Descriptor with Unit ID : 0x22 ==>"), nullptr);
}

// Only the Selector Unit test says that a STALL was correct.
TEST(ControlWalkTest, OnlyTheSelectorTestPraisesAStall) {
  const std::vector<std::pair<ControlTestFn, Bytes>> runs = {
      {uac3::ClockSelectorControlTest, ClockSelector(2, 0x1)},
      {uac3::UpDownMixControlTest, UpDownMixUnit(kId, 1, {1, 2})},
      {MixerTest, MixerUnit({0x01})}};
  for (const auto& [body, unit] : runs) {
    Outcome run;
    // The twist stalls a GET RANGE of selector 1. The clock selector test does not send one, but
    // its SET CUR is stalled by the good device, so each of the three runs meets a stall.
    RunOn(run, body, FullTopology({unit}), TopologySpec(), {{1, 0x02, true, true}});
    EXPECT_EQ(run.log.Find("responded correctly"), nullptr);
  }
}

}  // namespace
}  // namespace unit_controls_test
