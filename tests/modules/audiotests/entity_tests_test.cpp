// The entity descriptor tests (TD 4.13 to 4.23) and the terminal type and
// audio format tests (TD 4.35, 4.36): each over the small topology of
// ac_fixtures.h with one unit added or changed, its channel counts answered
// by the simulated device.
#include <gtest/gtest.h>

#include <random>

#include <audiotests/entity_tests.h>

#include "ac_fixtures.h"
#include "recording_log.h"

namespace uac3test {
namespace {

using uac3::Uac3Log;

// The statuses are dropped and the order of logging is kept, with repeats, so a fault found twice
// shows up as two equal numbers in the expected lists.
std::vector<uint32_t> RowsOf(const RecordingLog& log) {
  std::vector<uint32_t> rows;
  for (const Row& row : log.rows) rows.push_back(row.row);
  return rows;
}

// The topology with `extra` entities after its own (their IDs from 20 up),
// and its clusters 1 (2 ch), 2 (1 ch) and 3 (4 ch) served.
Bytes With(std::initializer_list<Bytes> extra, std::vector<Bytes> base = TopologyEntities()) {
  // `base` is taken by value because the extra entities are appended to it. Passing an empty
  // `base` leaves the extras as the block's sole entities, so the source IDs they name no longer
  // resolve.
  base.insert(base.end(), extra.begin(), extra.end());
  return FullTopology(base);
}

// Cluster 3 is added to the clusters the topology's own spec already serves, because the tests ask
// the device for a cluster's channel count and the descriptor bytes alone do not hold it.
rigsim::Uac3Spec ThreeClusters() {
  rigsim::Uac3Spec spec = TopologySpec();
  spec.highCapability.push_back({0, 3, Cluster(3, 4)});
  return spec;
}

// Results of one test over one set, held by pointer. `rows` is filled after the test has returned,
// while `log` and `states` grow during it.
struct Run {
  RecordingLog log;
  std::vector<std::pair<uint8_t, uint8_t>> states;  // (state, configuration value) of each state call
  std::vector<uint32_t> rows;
};

using EntityCheck = std::function<void(Uac3Log&, const uac3::EntityServices&, std::span<const uint8_t>)>;

// Runs one check from start to end: a model is configured with the set, the services are answered
// from it, the test is called, and its rows are pulled out of the log. `valueStatus` makes the
// configuration value request fail without touching anything else. The set is passed on as a span,
// so it has to stay alive for the whole call, as it does here.
std::unique_ptr<Run> RunTest(const Bytes& set, const EntityCheck& test, RETURN_CODE valueStatus = 0) {
  auto run = std::make_unique<Run>();
  const auto model = ConfiguredModel(set, ThreeClusters());
  uac3::EntityServices s;
  s.requests = ServedBy(*model);
  // Each state change is recorded and reported as done, so the order of the calls can be compared
  // afterwards. The capture by reference is good because `s` and `run` both live until this
  // function returns.
  s.initializeState = [&run](uint8_t state, uint8_t value) {
    run->states.emplace_back(state, value);
    return RETURN_CODE{0};
  };
  // The value is written whatever the status is, so a test that looked at the value and not at the
  // status would carry on after a failure.
  s.configurationValue = [valueStatus](uint8_t& value) {
    value = 1;
    return valueStatus;
  };
  // This is the state the test must go back to after a request made in another state; it appears
  // as the first number of every second entry in the expected state list below.
  s.testState = 1;
  test(run->log, s, set);
  // Must come after the test call, since it copies the row numbers the log holds at that moment.
  run->rows = RowsOf(run->log);
  return run;
}

// Adapter for the tests that need channel counts and therefore the services. The 4 bound here as
// last argument is the configuration index: it comes back as 0x00000004 in the message for a
// configuration value that cannot be read.
EntityCheck Counting(void (*test)(Uac3Log&, const uac3::EntityServices&, std::span<const uint8_t>, uint8_t)) {
  return [test](Uac3Log& log, const uac3::EntityServices& s, std::span<const uint8_t> set) { test(log, s, set, 4); };
}
// Adapter for the tests that judge the descriptor bytes alone. The services are dropped, so these
// tests make no request through them.
EntityCheck SetOnly(void (*test)(Uac3Log&, std::span<const uint8_t>)) {
  return [test](Uac3Log& log, const uac3::EntityServices&, std::span<const uint8_t> set) { test(log, set); };
}

// `rows` is the complete expected list in logging order: an empty list says that the set must draw
// no row, not that rows are ignored. `name` becomes part of the gtest name, so it must be made of
// letters and digits and be unique within its own suite instantiation; the same name may be used
// again in another one.
struct EntityCase {
  const char* name;
  EntityCheck test;
  Bytes set;
  std::vector<uint32_t> rows;
  // When left empty, no line is looked for.
  const char* line = "";  // a line it must write
};

// One fixture serves the four instantiations below, so a change to its body changes the unit,
// effect, clock and terminal cases together.
class EntityTest : public testing::TestWithParam<EntityCase> {};

// Common body of the table cases: run the case's test over its set, then compare rows, the
// optional line and the statuses.
TEST_P(EntityTest, LogsTheRowsOfItsFaults) {
  const EntityCase& c = GetParam();
  const auto run = RunTest(c.set, c.test);
  // Whole lists are compared, so a missing row, an extra one or a changed order fails the case.
  // The log's texts are printed with the failure because row numbers alone rarely show which
  // entity was meant.
  EXPECT_EQ(run->rows, c.rows) << testing::PrintToString(run->log.Texts());
  if (*c.line != '\0') { EXPECT_NE(run->log.Find(c.line), nullptr) << testing::PrintToString(run->log.Texts()); }
  // A row that matches by number but carries a pass or another status is still an error: in these
  // cases a row is logged for a fault and for nothing else.
  for (const Row& row : run->log.rows) EXPECT_EQ(row.status, TEST_STATUS_FAIL);
}

// ---- Units: mixer, selector, feature, converter ----

//                                   bLength type sub ID p  sources cluster  controls   bmControls  string
Bytes Mixer(uint8_t id, std::initializer_list<uint8_t> sources, uint16_t cluster, uint8_t controlBytes,
            uint32_t controls = 0) {
  // The length starts as 0 and is set last, once the variable parts are in. The total is 13 +
  // sources + control bytes: two sources and one control byte give 16.
  Bytes d = {0, 0x24, 0x05, id, static_cast<uint8_t>(sources.size())};
  d.insert(d.end(), sources.begin(), sources.end());
  // Low byte first, as for the other multi-byte fields in these builders.
  d.insert(d.end(), {static_cast<uint8_t>(cluster), static_cast<uint8_t>(cluster >> 8)});
  // Inserts `controlBytes` copies of 0xFF; 0 inserts none. The count is the caller's and is not
  // derived from the channels, which is how the length cases get a mixer with one byte too many.
  d.insert(d.end(), controlBytes, 0xFF);
  for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(controls >> (8 * i)));
  d.insert(d.end(), {0, 0});
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

// `length` goes both into the first byte and into the real size, so the two agree even in the
// faulty case and the walk still lands on the next descriptor. The fixed part is seven bytes and
// the rest is zero filled; a length below 7 would cut into it.
Bytes Converter(uint8_t id, uint8_t source, uint8_t length = 9) {
  Bytes d = {length, 0x24, 0x0E, id, source, 9, 9};
  d.resize(length, 0);
  return d;
}

// Mixer and feature units go through `Counting` because their right length depends on how many
// channels their sources have. Selector and converter lengths follow from their own bytes, so
// `SetOnly` is enough.
const EntityCheck kMixer = Counting(uac3::MixerUnitTest);
const EntityCheck kSelector = SetOnly(uac3::SelectorUnitTest);
const EntityCheck kFeature = Counting(uac3::FeatureUnitTest);
const EntityCheck kConverter = SetOnly(uac3::SampleRateConverterTest);

// Rows repeat per fault. In MixerReadOnlyBits, 0xA sets bits 1 and 3, the upper bits of two pairs,
// and each logs 85 then 84. In MixerSourceNotAnEntity the base is empty: sources 1 and 2 are both
// unknown (194 twice) and bring no channels, so the one control byte is one too many (197). In
// FeatureMuteReadOnlyPairWrong the source has two channels, which makes three entries, and 0x1
// logs 86 and 84 for each of them.
INSTANTIATE_TEST_SUITE_P(
    Units, EntityTest,
    testing::Values(
        // IT 1 (2 ch) and IT 2 (1 ch) into a mixer of cluster 1 (2 ch): n 3, m 2, N 1.
        EntityCase{"MixerGood", kMixer, With({Mixer(20, {1, 2}, 1, 1)}), {}},
        EntityCase{"MixerLength", kMixer, With({Mixer(20, {1, 2}, 1, 2)}), {197}},
        // One channel in, one out: N = 1 (a single bit takes a byte).
        EntityCase{"MixerOfOneChannel", kMixer, With({Mixer(20, {2}, 2, 1)}), {}},
        // Sources of no channels (clock source 9 counts none): N 0.
        EntityCase{"MixerOfSilentSources", kMixer, With({Mixer(20, {9}, 1, 0)}), {}},
        EntityCase{"MixerSourceUnknown", kMixer, With({Mixer(20, {1, 42}, 1, 1)}), {194}},
        EntityCase{"MixerSourceZero", kMixer, With({Mixer(20, {0, 1}, 1, 1)}), {194}},
        EntityCase{"MixerSourceNotAnEntity", kMixer, With({Mixer(20, {1, 2}, 1, 1)}, {}), {194, 194, 197}},
        EntityCase{"MixerReserved", kMixer, With({Mixer(20, {1, 2}, 1, 1, 0x10)}), {198}},
        EntityCase{"MixerReadOnlyBits", kMixer, With({Mixer(20, {1, 2}, 1, 1, 0xA)}), {85, 84, 85, 84}},
        EntityCase{"MixerSharedId", kMixer, With({Mixer(20, {1, 2}, 1, 1), ClockSource(20)}), {193}},
        EntityCase{"MixerClusterUsedAsConnectors", kMixer,
                   With({Mixer(20, {1, 2}, 1, 1)}, {InputTerminal(1, 0x0101, 1, 0, 1), InputTerminal(2, 0x0201, 2)}), {195}},
        EntityCase{"MixerSkipped", kMixer, FullTopology(), {}, "Mixer Unit Descriptor is not present, so skipping"},
        EntityCase{"SelectorGood", kSelector, FullTopology(), {}},
        EntityCase{"SelectorReadOnly", kSelector, With({SelectorUnit(20, {1, 4}, 0x1)}), {}},
        EntityCase{"SelectorTwo", kSelector, With({SelectorUnit(20, {1, 4}, 0x2)}), {85, 84}},
        EntityCase{"SelectorReserved", kSelector, With({SelectorUnit(20, {1, 4}, 0x7)}), {203}},
        EntityCase{"SelectorSourceClusterless", kSelector, With({SelectorUnit(20, {1, 77})}), {200}},
        EntityCase{"SelectorSourcesTerminalAndFeatureUnit", kSelector, With({SelectorUnit(20, {1, 4})}), {}},
        EntityCase{"SelectorSourceHeader", kSelector,
                   With({SelectorUnit(20, {1, 2})}, {InputTerminal(1, 0x0101, 1), {0x06, 0x24, 0x01, 2, 0, 0}}), {200}},
        EntityCase{"SelectorLength",
                   kSelector,
                   [] {
                     // Built in a lambda called on the spot, since the fault is a change to a
                     // finished descriptor and not something the builder can be asked for.
                     Bytes d = SelectorUnit(20, {1, 2});
                     // The last six bytes are the four of bmControls and the two of the string ID,
                     // so the new byte lands between the sources and bmControls.
                     d.insert(d.end() - 6, 0x00);  // one byte more before bmControls
                     // The length byte is brought up to the real size. Left alone, the walk would
                     // take the final byte for the start of another descriptor and the case would
                     // test something else.
                     d[0] = static_cast<uint8_t>(d.size());
                     return With({d});
                   }(),
                   {202}},
        EntityCase{"FeatureGood", kFeature, FullTopology(), {}},
        EntityCase{"FeatureMuteReadOnlyPairWrong", kFeature, With({FeatureUnit(20, 1, 2, 0x1)}), {86, 84, 86, 84, 86, 84}},
        EntityCase{"FeatureLengthForItsSource", kFeature, With({FeatureUnit(20, 2, 2)}), {205}},
        EntityCase{"FeatureEntries",
                   kFeature,
                   [] {
                     // Source 2 has one channel, so there are two entries, one for the master and
                     // one for the channel. The builder gives all entries the same value; here
                     // each needs its own.
                     Bytes d = FeatureUnit(20, 2, 1);
                     // The first entry sets bit 26 alone, a pair of 01, and draws nothing. The
                     // second sets bit 30, which is reserved (206), and bit 27, the upper bit of a
                     // read-only control's pair (85, 84). Its bits 1..0 are a valid 11 and add no
                     // row.
                     const uint32_t entries[2] = {0x04000000, 0x48000003};
                     // Five bytes come before the entries, so they start at offsets 5 and 9,
                     // written low byte first.
                     for (int e = 0; e < 2; ++e)
                       for (int i = 0; i < 4; ++i) d[5 + 4 * e + i] = static_cast<uint8_t>(entries[e] >> (8 * i));
                     return With({d});
                   }(),
                   {206, 85, 84}},
        EntityCase{"FeatureBit29", kFeature, With({FeatureUnit(20, 2, 1, 0x20000000)}), {85, 84, 85, 84}},
        // Every pair host programmable, bits 31..30 clear: only the two
        // read-only controls' upper bits fail.
        EntityCase{"FeatureEveryPairSet", kFeature, With({FeatureUnit(20, 2, 1, 0x3FFFFFFF)}),
                   {85, 84, 85, 84, 85, 84, 85, 84}},
        EntityCase{"FeatureHighPair", kFeature, With({FeatureUnit(20, 2, 1, 0x02000000)}), {86, 84, 86, 84}},
        EntityCase{"FeatureShorterThanItsEntries", kFeature, With({Bytes{0x06, 0x24, 0x07, 20, 2, 0}}), {205}},
        EntityCase{"ConverterGood", kConverter, With({Converter(20, 4)}), {}},
        EntityCase{"ConverterOfTen", kConverter, With({Converter(20, 4, 10)}), {208}},
        EntityCase{"ConverterSharedId", kConverter, With({Converter(20, 4), Converter(20, 4)}), {207, 207}},
        // The check counts the whole block from its header: the first entity too.
        EntityCase{"ConverterSharingTheFirstTerminalsId", kConverter, With({Converter(1, 4)}), {207}},
        EntityCase{"ConverterSkipped", kConverter, FullTopology(), {},
                   "Sampling Rate Converter Unit Descriptor is not present, so skipping this Test case."}),
    [](const testing::TestParamInfo<EntityCase>& info) { return std::string(info.param.name); });

// Guards the bracket around a channel count: the device is put in state 2 for the read and back in
// the test's own state 1 afterwards, both with configuration value 1.
TEST(EntityWalkTest, ChannelCountsAreTakenConfiguredAndTheTestsStateIsPutBack) {
  const auto run = RunTest(With({Mixer(20, {1, 2}, 1, 1)}), kMixer);
  // Two sources and the mixer itself: three brackets.
  const std::vector<std::pair<uint8_t, uint8_t>> expected = {{2, 1}, {1, 1}, {2, 1}, {1, 1}, {2, 1}, {1, 1}};
  // The exact sequence is compared, so a restore left out, or several reads gathered into one
  // bracket, fails the test.
  EXPECT_EQ(run->states, expected);
}

// A failed read of the configuration value has to stop a counting test before it examines a unit,
// since channel counts cannot be fetched without that value.
TEST(EntityWalkTest, WithoutAConfigurationValueTheCountingTestsEnd) {
  const auto run = RunTest(With({Mixer(20, {1, 2}, 1, 1)}), kMixer, static_cast<RETURN_CODE>(0x80004000u));
  // Exactly one row is expected, so no result for the mixer itself follows the failure.
  EXPECT_EQ(run->log.rows, (std::vector<Row>{Usb2Row(0, TEST_STATUS_FAIL)}));
  EXPECT_NE(run->log.Find("Could not get configuration value for config index 0x00000004."), nullptr);
  EXPECT_EQ(run->log.Find("Checking Mixer"), nullptr);
}

// Adds interface 2 with an AudioControl block of its own, whose claimed length can be moved by
// `secondTotalDelta`. Its selector has the faulty controls 0x2, which log 85 and 84: that pair is
// the sign that the walk reached and examined the second block.
Bytes TwoAudioControlInterfaces(int secondTotalDelta) {
  Bytes set = FullTopology();
  Bytes second = Concat({Interface(2, 0x01, 0x30), AcHeader({SelectorUnit(30, {1})}), SelectorUnit(30, {1}, 0x2)});
  // Skips the nine bytes of the interface descriptor; offset 4 of the header behind it is the low
  // byte of its wTotalLength.
  second[9 + 4] = static_cast<uint8_t>(second[9 + 4] + secondTotalDelta);
  set.insert(set.end(), second.begin(), second.end());
  // The configuration's own length has to grow with the added interface, so that the header's
  // length is the one thing wrong in the set.
  set[2] = static_cast<uint8_t>(set.size());
  return set;
}

// A block whose wTotalLength ends inside its last descriptor ends with that
// descriptor, which is examined; one that reaches past the set is cut.
TEST(EntityWalkTest, ASecondBlockOneByteShortEndsWithItsLastDescriptor) {
  // With the right length the planted fault is found, which gives the reference for the two
  // altered lengths.
  const auto whole = RunTest(TwoAudioControlInterfaces(0), kSelector);
  EXPECT_EQ(whole->rows, (std::vector<uint32_t>{85, 84}));
  const auto cut = RunTest(TwoAudioControlInterfaces(-1), kSelector);
  EXPECT_EQ(cut->rows, (std::vector<uint32_t>{85, 84}));
  // One byte more than the set holds: the selector is still examined and logs its pair, and 141
  // for the cut block comes after it.
  const auto past = RunTest(TwoAudioControlInterfaces(1), kSelector);
  EXPECT_EQ(past->rows, (std::vector<uint32_t>{85, 84, 141}));
}

// Covers the ways a walk can end before any entity is seen. The mixer and selector tests word the
// same missing header differently, so each text is pinned exactly.
TEST(EntityWalkTest, AMissingHeaderOrInterfaceEndsTheTestWithItsLine) {
  // The selector unit follows the interface directly, where the header belongs, so there is no
  // block length to walk by.
  const Bytes noHeader = Configuration({Iad(0x01, 0x01, 0x30), Interface(0, 0x01, 0x30), SelectorUnit(3, {1})});
  const auto mixer = RunTest(noHeader, kMixer);
  // `back()` on an empty vector is undefined, so the test stops here if nothing was logged.
  ASSERT_FALSE(mixer->log.lines.empty());
  EXPECT_EQ(mixer->log.lines.back().text, "Couldn't find class specific Header Descriptor.");
  EXPECT_EQ(mixer->log.lines.back().status, TEST_STATUS_ABORT);
  const auto selector = RunTest(noHeader, kSelector);
  EXPECT_EQ(selector->log.lines.back().text, "Class specific Header Descriptor is not found.");
  // No interface descriptor at all, only the association, which has to be told apart from an
  // interface that lacks its header.
  const auto none = RunTest(Configuration({Iad(0x01, 0x01, 0x30)}), kSelector);
  EXPECT_EQ(none->log.lines.back().text, "Interface Descriptor is not found.");
  // An absent unit is a skip and not an abort: the last line has its own style and an
  // informational status.
  const auto skipped = RunTest(FullTopology(), kMixer);
  EXPECT_EQ(skipped->log.lines.back().style, uac3::Style::NotFound);
  EXPECT_EQ(skipped->log.lines.back().status, TEST_STATUS_INFO);
}

// ---- Effect, processing and extension units ----

// An effect unit of `entries` bmaControls entries: bLength 9 + 4 * entries.
Bytes Effect(uint8_t id, uint16_t type, uint8_t source, unsigned entries, uint32_t controls = 0) {
  // `controls` is written into every entry, so one faulty value logs its rows once per entry; with
  // four entries the expected lists repeat four times. The entry count is the caller's choice,
  // independent of the source's channels, and this lets the length cases be off.
  Bytes d = {0, 0x24, 0x08, id, static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), source};
  for (unsigned e = 0; e < entries; ++e)
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(controls >> (8 * i)));
  d.insert(d.end(), {0, 0});
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

// `pins` changes only the count byte: one source ID is written whatever it says, and the size
// stays 14. The default controls 0x3 are a valid pair, whereas 0x1 logs 86 and 84.
Bytes StereoExtender(uint8_t id, uint8_t source, uint32_t controls = 0x3, uint8_t pins = 1) {
  Bytes d = {0x0E, 0x24, 0x09, id, 0x02, 0x00, pins, source, 0, 0};
  for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(controls >> (8 * i)));
  return d;
}

Bytes MultiFunction(uint8_t id, std::initializer_list<uint8_t> sources, uint16_t cluster, uint32_t controls = 0,
                    uint32_t algorithms = 1) {
  // Without sources this takes 19 bytes, and each source adds one: two sources give 21. The
  // cluster sits between bmControls and the algorithm bits, so it moves with the number of
  // sources.
  Bytes d = {0, 0x24, 0x09, id, 0x03, 0x00, static_cast<uint8_t>(sources.size())};
  d.insert(d.end(), sources.begin(), sources.end());
  d.insert(d.end(), {0, 0});
  for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(controls >> (8 * i)));
  d.insert(d.end(), {static_cast<uint8_t>(cluster), static_cast<uint8_t>(cluster >> 8)});
  // Bits 0 to 5 are accepted, as the case with 0x3F shows; 0x40 is the first bit beyond them.
  for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(algorithms >> (8 * i)));
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

Bytes Extension(uint8_t id, std::initializer_list<uint8_t> sources, uint16_t cluster, uint32_t controls = 0) {
  // Like the multi-function unit but ending with the cluster: 15 bytes plus one per source, so 16
  // for a single source. A cluster of 0 is written as it is and draws row 244.
  Bytes d = {0, 0x24, 0x0A, id, 0x01, 0x00, static_cast<uint8_t>(sources.size())};
  d.insert(d.end(), sources.begin(), sources.end());
  d.insert(d.end(), {0, 0});
  for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(controls >> (8 * i)));
  d.insert(d.end(), {static_cast<uint8_t>(cluster), static_cast<uint8_t>(cluster >> 8)});
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

// Effect units need the channel count of their source to know how many entries they must hold, so
// this test gets the services.
const EntityCheck kEffect = Counting(uac3::EffectUnitTest);
// For a read-only control whose upper bit is set, the processing unit test logs 84 before 85,
// while the extension and effect unit tests log 85 before 84. The expected lists depend on that
// order.
const EntityCheck kProcessing = SetOnly(uac3::ProcessingUnitTest);
const EntityCheck kExtension = SetOnly(uac3::ExtensionUnitTest);

// Pairs are judged by their upper bit. The equalizer value 0x3F | 0x80 sets bit 7 with bit 6
// clear, which logs 85 and 84 in each of four entries, while 0x3C | 0x3 fills the three lowest
// pairs and passes. StereoExtenderFaults uses 0x68: bit 6 is reserved (234), bits 5 and 3 are
// upper bits of read-only pairs, and its two pins log 231 first.
INSTANTIATE_TEST_SUITE_P(
    EffectProcessingExtension, EntityTest,
    testing::Values(
        // A two-channel source (FU 4): bLength 17 + 4 * 2 = 25, four entries.
        EntityCase{"ReverbGood", kEffect, With({Effect(20, 2, 4, 4, 0x3FFF)}), {}},
        EntityCase{"ReverbLength", kEffect, With({Effect(20, 2, 4, 3, 0x3FFF)}), {215}},
        EntityCase{"EqualizerEntries", kEffect, With({Effect(20, 1, 4, 4, 0x3F | 0x80)}), {85, 84, 85, 84, 85, 84, 85, 84}},
        EntityCase{"EqualizerBitsThreeAndFiveAreItsPairs", kEffect, With({Effect(20, 1, 4, 4, 0x3C | 0x3)}), {}},
        EntityCase{"EqualizerReserved", kEffect, With({Effect(20, 1, 4, 4, 0x400)}), {214, 214, 214, 214}},
        EntityCase{"CompressorBit13", kEffect, With({Effect(20, 4, 4, 4, 0x2000)}), {85, 84, 85, 84, 85, 84, 85, 84}},
        EntityCase{"CompressorBit12", kEffect, With({Effect(20, 4, 4, 4, 0x1000)}), {}},
        EntityCase{"CompressorPairTen", kEffect, With({Effect(20, 4, 4, 4, 0x2)}), {86, 84, 86, 84, 86, 84, 86, 84}},
        EntityCase{"ModulationDelayReserved", kEffect, With({Effect(20, 3, 4, 4, 0x10000)}), {218, 218, 218, 218}},
        EntityCase{"ModulationDelayLength", kEffect, With({Effect(20, 3, 4, 2)}), {217}},
        EntityCase{"TypeZeroChecksItsIdOnly", kEffect, With({Effect(20, 0, 4, 1, 0xFFFFFFFF), ClockSource(20)}), {209}},
        EntityCase{"TypeFiveEndsTheTest", kEffect, With({Effect(20, 5, 4, 4), Effect(21, 9, 4, 4)}), {210}},
        EntityCase{"ShorterThanAnEntry", kEffect, With({Bytes{0x08, 0x24, 0x08, 20, 0x02, 0x00, 4, 0}}), {215}},
        EntityCase{"UpDownMixGood", kProcessing, FullTopology(), {}},
        EntityCase{"UpDownMixTwoInputs", kProcessing,
                   [] {
                     Bytes d = UpDownMixUnit(20, 4, {1, 2});
                     // Byte 6 is the pin count. It claims two inputs while one source is held, and
                     // no other byte changes, so row 227 is expected alone.
                     d[6] = 2;
                     return With({d});
                   }(),
                   {227}},
        EntityCase{"UpDownMixReadOnlyBits", kProcessing, With({UpDownMixUnit(20, 4, {1, 2}, 0x2B)}), {84, 85, 84, 85}},
        EntityCase{"UpDownMixReserved", kProcessing, With({UpDownMixUnit(20, 4, {1, 2}, 0x43)}), {230}},
        EntityCase{"UpDownMixModeClusterShared", kProcessing,
                   With({UpDownMixUnit(20, 4, {1, 5})}, {InputTerminal(1, 0x0101, 1, 0, 5), InputTerminal(2, 0x0201, 2)}),
                   {228}},
        EntityCase{"UpDownMixLength",
                   kProcessing,
                   [] {
                     Bytes d = UpDownMixUnit(20, 4, {1, 2});
                     // Byte 14 counts the mode clusters that follow bmControls. Three are claimed
                     // and two are held, so the length no longer fits its own count.
                     d[14] = 3;
                     return With({d});
                   }(),
                   {229}},
        EntityCase{"StereoExtenderGood", kProcessing, With({StereoExtender(20, 4)}), {}},
        EntityCase{"StereoExtenderFaults", kProcessing, With({StereoExtender(20, 4, 0x68, 2)}), {231, 234, 84, 85, 84, 85}},
        EntityCase{"StereoExtenderPair", kProcessing, With({StereoExtender(20, 4, 0x1)}), {86, 84}},
        EntityCase{"MultiFunctionGood", kProcessing, With({MultiFunction(20, {4, 1}, 1)}), {}},
        EntityCase{"MultiFunctionAllAlgorithms", kProcessing, With({MultiFunction(20, {4}, 1, 0, 0x3F)}), {}},
        EntityCase{"MultiFunctionFaults", kProcessing, With({MultiFunction(20, {4}, 1, 0x1A, 0x40)}),
                   {239, 240, 84, 85, 84, 85}},
        EntityCase{"MultiFunctionSources", kProcessing,
                   With({MultiFunction(20, {4, 42, 0}, 1), Bytes{0x06, 0x24, 0x0F, 42, 0, 0}}),
                   {223, 238, 238, 223}},
        EntityCase{"MultiFunctionCluster", kProcessing,
                   With({MultiFunction(20, {1}, 5)}, {InputTerminal(1, 0x0101, 1, 5, 0), InputTerminal(2, 0x0201, 2)}),
                   {237, 235}},
        EntityCase{"TypeFive", kProcessing,
                   [] {
                     // Controls of 0xFF would draw rows on a known process type. Expecting 222
                     // alone shows that an unknown type ends the checks of the unit before its
                     // controls.
                     Bytes d = StereoExtender(20, 4, 0xFF);
                     d[4] = 5;
                     return With({d});
                   }(),
                   {222}},
        EntityCase{"ExtensionGood", kExtension, With({Extension(20, {4}, 1)}), {}},
        EntityCase{"ExtensionWithoutCluster", kExtension, With({Extension(20, {4}, 0)}), {244}},
        EntityCase{"ExtensionSharedId", kExtension, With({Extension(20, {4}, 1), ClockSource(20)}), {241}},
        EntityCase{"ExtensionFaults", kExtension, With({Extension(20, {4, 0}, 1, 0x1A)}), {243, 246, 85, 84, 85, 84}},
        EntityCase{"ExtensionLength", kExtension,
                   [] {
                     Bytes d = Extension(20, {4}, 1);
                     // The right size for one source is 16; this makes it 17, and the length byte
                     // follows so that the walk stays in step.
                     d.push_back(0);
                     d[0] = static_cast<uint8_t>(d.size());
                     return With({d});
                   }(),
                   {245}},
        EntityCase{"ExtensionSkipped", kExtension, FullTopology(), {},
                   "Extension Unit  Descriptor is not present, so skipping this Test case."}),
    [](const testing::TestParamInfo<EntityCase>& info) { return std::string(info.param.name); });

// ---- Clock entities and power domains ----

Bytes Clock(uint8_t id, uint8_t attributes, uint32_t controls, uint8_t reference = 0, uint8_t length = 12) {
  // Ten bytes are laid out here and the resize fills the remaining ones with zeros. The default of
  // 12 is the accepted length; 13 is used for the length fault, with the first byte agreeing with
  // the real size.
  Bytes d = {length, 0x24, 0x0B, id, attributes};
  for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(controls >> (8 * i)));
  d.push_back(reference);
  d.resize(length, 0);
  return d;
}

// The size is 11 plus one per input, so a selector of one clock takes 12 bytes. The default
// controls 0x1 are a read-only pair, the form that passes; 0x2 and 0x3 both log 85 and 84.
Bytes ClockSelector(uint8_t id, std::initializer_list<uint8_t> inputs, uint32_t controls = 0x1) {
  Bytes d = {0, 0x24, 0x0C, id, static_cast<uint8_t>(inputs.size())};
  d.insert(d.end(), inputs.begin(), inputs.end());
  for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(controls >> (8 * i)));
  d.insert(d.end(), {0, 0});
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

// Always 11 bytes, fed by clock source 9. The default 0x5 holds two pairs of 01; 0x7 spoils the
// first of them, 0xF both, and 0x15 adds the reserved bit 4.
Bytes Multiplier(uint8_t id, uint32_t controls = 0x5) {
  Bytes d = {0x0B, 0x24, 0x0D, id, 9};
  for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(controls >> (8 * i)));
  d.insert(d.end(), {0, 0});
  return d;
}

// The size is 11 plus one per member. The default `d1` shows up again in the line expected of the
// good case, 0x100, so changing the default means changing that text too. The second recovery time
// is fixed at 0x0200.
Bytes PowerDomain(uint8_t id, std::initializer_list<uint8_t> members, uint16_t d1 = 0x0100) {
  Bytes d = {0, 0x24, 0x10, id, static_cast<uint8_t>(d1), static_cast<uint8_t>(d1 >> 8), 0x00, 0x02,
             static_cast<uint8_t>(members.size())};
  d.insert(d.end(), members.begin(), members.end());
  d.insert(d.end(), {0, 0});
  d[0] = static_cast<uint8_t>(d.size());
  return d;
}

// The clock and power domain tests judge the descriptors alone, so all four go through `SetOnly`.
const EntityCheck kClockSource = SetOnly(uac3::ClockSourceTest);
const EntityCheck kClockSelector = SetOnly(uac3::ClockSelectorTest);
const EntityCheck kMultiplier = SetOnly(uac3::ClockMultiplierTest);
const EntityCheck kPowerDomain = SetOnly(uac3::PowerDomainTest);

// A shared ID logs once for each entity of the tested kind that carries it: a second clock source
// with ID 9 gives 247 twice, whereas a mixer and a clock source that share 20 give the mixer test
// a single 193. In InternalWithReference the reference draws nothing, while the same reference
// with attributes 0x03 draws 250.
INSTANTIATE_TEST_SUITE_P(
    ClocksAndPower, EntityTest,
    testing::Values(
        EntityCase{"ClockSourceGood", kClockSource, FullTopology(), {}},
        EntityCase{"ExternalSynchronised", kClockSource, With({Clock(20, 0x02, 0x4)}), {249}},
        EntityCase{"ExternalSynchronisedWithReference", kClockSource, With({Clock(20, 0x02, 0x4, 5)}), {249, 250}},
        EntityCase{"InternalWithReference", kClockSource, With({Clock(20, 0x01, 0x4, 5)}), {}},
        EntityCase{"SynchronisedInternalWithReference", kClockSource, With({Clock(20, 0x03, 0x4, 5)}), {250}},
        EntityCase{"ReservedAttributes", kClockSource, With({Clock(20, 0x05, 0x4)}), {252}},
        EntityCase{"ProgrammableFrequency", kClockSource, With({Clock(20, 0x01, 0x7)}), {}},
        EntityCase{"ValidityNotReadOnly", kClockSource, With({Clock(20, 0x01, 0xF)}), {85, 84}},
        EntityCase{"FrequencyPairTen", kClockSource, With({Clock(20, 0x01, 0x2)}), {86, 84}},
        EntityCase{"ReservedControls", kClockSource, With({Clock(20, 0x01, 0x10)}), {253}},
        EntityCase{"ClockSourceLength", kClockSource, With({Clock(20, 0x01, 0x4, 0, 13)}), {251}},
        EntityCase{"ClockSourceSharedId", kClockSource, With({Clock(9, 0x01, 0x4)}), {247, 247}},
        EntityCase{"SelectorOfClocks", kClockSelector, With({Clock(20, 0x00, 0x4), ClockSelector(21, {9, 20})}), {}},
        EntityCase{"SelectorProgrammable", kClockSelector, With({ClockSelector(21, {9}, 0x3)}), {85, 84}},
        EntityCase{"ClockSelectorReadOnly", kClockSelector, With({ClockSelector(21, {9}, 0x1)}), {}},
        EntityCase{"SelectorPairTen", kClockSelector, With({ClockSelector(21, {9}, 0x2)}), {85, 84}},
        EntityCase{"SelectorReserved", kClockSelector, With({ClockSelector(21, {9}, 0x5)}), {257}},
        EntityCase{"SelectorReservedLowest", kClockSelector, With({ClockSelector(21, {9}, 0x4)}), {257}},
        EntityCase{"SelectorFedByMultiplier", kClockSelector, With({Multiplier(20), ClockSelector(21, {9, 20})}), {255}},
        EntityCase{"SelectorInputUnknown", kClockSelector, With({ClockSelector(21, {0, 33, 9})}), {255, 255}},
        EntityCase{"SelectorLength",
                   kClockSelector,
                   [] {
                     // Three inputs need 14 bytes. The descriptor is cut to 13, in the length byte
                     // and in fact, while its count still says three.
                     Bytes d = ClockSelector(21, {9, 9, 9});
                     d[0] = 13;
                     d.pop_back();
                     return With({d});
                   }(),
                   {256}},
        EntityCase{"MultiplierGood", kMultiplier, With({Multiplier(20)}), {}},
        EntityCase{"MultiplierSeven", kMultiplier, With({Multiplier(20, 0x7)}), {85, 84}},
        EntityCase{"MultiplierBothBits", kMultiplier, With({Multiplier(20, 0xF)}), {85, 84, 85, 84}},
        EntityCase{"MultiplierReserved", kMultiplier, With({Multiplier(20, 0x15)}), {259}},
        EntityCase{"MultiplierSharedId", kMultiplier, With({Multiplier(20), Multiplier(20)}), {258, 258}},
        EntityCase{"PowerDomainGood", kPowerDomain, With({PowerDomain(20, {1, 6}), PowerDomain(21, {5})}), {},
                   "recoverytime for d1 to d0 is 0x100."},
        EntityCase{"PowerDomainOfAFeatureUnit", kPowerDomain, With({PowerDomain(20, {1, 4})}), {260, 263}},
        EntityCase{"PowerDomainUnknownMember", kPowerDomain, With({PowerDomain(20, {42})}), {260, 263}},
        EntityCase{"MemberOfThreeDomains", kPowerDomain,
                   With({PowerDomain(20, {1}), PowerDomain(21, {1, 6}), PowerDomain(22, {1, 6})}), {263, 263}},
        EntityCase{"PowerDomainSharedId", kPowerDomain, With({PowerDomain(3, {1})}), {262, 14}},
        EntityCase{"PowerDomainLength",
                   kPowerDomain,
                   [] {
                     Bytes d = PowerDomain(20, {1});
                     // One member makes 12 bytes, so the thirteenth is one too many, and the
                     // length byte is raised to match.
                     d.push_back(0);
                     d[0] = static_cast<uint8_t>(d.size());
                     return With({d});
                   }(),
                   {264}},
        // Five members claimed, three bytes held (the last two its string
        // ID): the walk reads those and no further.
        EntityCase{"PowerDomainMembersBeyondIt",
                   kPowerDomain,
                   [] {
                     Bytes d = PowerDomain(20, {1});
                     // Byte 8 is the member count. Five members would need 16 bytes and 12 are
                     // held, so the reader has to stop at the descriptor's end and not at the
                     // count. Member 1 passes, the two zero bytes each log 260 and 263, and the
                     // length logs 264.
                     d[8] = 5;
                     return With({d});
                   }(),
                   {260, 263, 260, 263, 264, 263}},
        EntityCase{"PowerDomainSkipped", kPowerDomain, FullTopology(), {},
                   "Power domain Descriptor is not present, so skipping this Test case."}),
    [](const testing::TestParamInfo<EntityCase>& info) { return std::string(info.param.name); });

TEST(PowerDomainWalkTest, ACutBlockEndsWithItsLineAndNoSharedMemberScan) {
  // Both domains hold terminal 1, so the scan for shared members would have something to look at
  // if it ran.
  Bytes set = With({PowerDomain(20, {1}), PowerDomain(21, {1})});
  // The configuration takes 9 bytes, the association 8 and the interface 9, so the header starts
  // at offset 26 and the low byte of its wTotalLength is at 30. Three more bytes than the entities
  // take are claimed, the 0x3 of the expected line.
  set[9 + 8 + 9 + 4] = static_cast<uint8_t>(set[9 + 8 + 9 + 4] + 3);
  const auto run = RunTest(set, kPowerDomain);
  // No row at all: the walk ends on the length before the scan that compares the domains with each
  // other.
  EXPECT_EQ(run->rows, std::vector<uint32_t>{});
  ASSERT_FALSE(run->log.lines.empty());
  EXPECT_NE(run->log.lines.back().text.find("The wTotalLength is not equal to total class specific lengths,0x3."),
            std::string::npos)
      << run->log.lines.back().text;
  EXPECT_EQ(run->log.lines.back().status, TEST_STATUS_ABORT);
}

// ---- Terminal types and audio formats ----

const EntityCheck kTerminalType = SetOnly(uac3::TerminalTypeTest);
// Terminal types and formats are read from the descriptors without any request, so the services
// are not needed.
const EntityCheck kAudioFormat = SetOnly(uac3::AudioFormatTest);

// The topology with its AudioStreaming interface's setting 1 described by
// `general` and with `endpoints` endpoints.
Bytes Streaming(const Bytes& general, uint8_t endpoints = 1, std::vector<Bytes> entities = TopologyEntities()) {
  // The configuration header with its total length left at 0, to be filled in when everything has
  // been appended.
  Bytes set = {0x09, 0x02, 0x00, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32};
  const auto add = [&set](const Bytes& d) { set.insert(set.end(), d.begin(), d.end()); };
  add(Iad(0x01, 0x01, 0x30));
  add(Interface(0, 0x01, 0x30));
  // The header gets the same list that is appended right after it. A different list would give the
  // block a length that does not fit its entities.
  add(AcHeader(entities));
  for (const Bytes& e : entities) add(e);
  // Setting 0 of interface 1, followed by setting 1, which holds the descriptor under test.
  add(Interface(1, 0x02, 0x30));
  add({0x09, 0x04, 0x01, 0x01, endpoints, 0x01, 0x02, 0x30, 0x00});
  add(general);
  // With no endpoints the endpoint descriptor is left out as well, so the count in the interface
  // descriptor agrees with what follows it.
  if (endpoints != 0) add({0x07, 0x05, 0x01, 0x0D, 0xC0, 0x00, 0x04});
  // Both length bytes are written, as a set with added entities can pass 255 bytes.
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

// The defaults describe a setting that draws no row, linked to terminal 1 with 16 bits in a
// two-byte subslot, so a case changes only the fields it is about. `aux` and `controlSize` belong
// together: either one set without the other draws rows.
struct GeneralFields {
  uint8_t link = 1;
  uint32_t controls = 0;
  uint16_t cluster = 1;
  // 64 bits wide, since bits above 31 matter to the comparison of two settings.
  uint64_t formats = 0x1;
  uint8_t subslot = 2;
  uint8_t resolution = 16;
  uint16_t aux = 0;
  uint8_t controlSize = 0;
};

// Always 23 bytes, the 0x17 in front: 4 + 4 for the controls, 2 for the cluster, 8 for the formats
// and 5 for the rest.
Bytes General(const GeneralFields& f) {
  Bytes d = {0x17, 0x24, 0x01, f.link};
  for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(f.controls >> (8 * i)));
  d.insert(d.end(), {static_cast<uint8_t>(f.cluster), static_cast<uint8_t>(f.cluster >> 8)});
  for (int i = 0; i < 8; ++i) d.push_back(static_cast<uint8_t>(f.formats >> (8 * i)));
  d.insert(d.end(), {f.subslot, f.resolution, static_cast<uint8_t>(f.aux), static_cast<uint8_t>(f.aux >> 8),
                     f.controlSize});
  return d;
}

// Starts from the defaults and applies `change` at once, so lambdas that capture locals by
// reference are fine here.
GeneralFields Fields(std::function<void(GeneralFields&)> change) {
  GeneralFields f;
  change(f);
  return f;
}

// A streaming setting linked to input terminal 20 of type `type`.
Bytes StreamingLinkTo(uint16_t type) {
  // Terminal 20 is appended to the topology's own entities, so `type` decides the outcome and the
  // link itself always resolves.
  std::vector<Bytes> entities = TopologyEntities();
  entities.push_back(InputTerminal(20, type, 1));
  return Streaming(General(Fields([](auto& f) { f.link = 20; })), 1, entities);
}

// The topology whose last descriptor is an AudioStreaming setting's
// interface descriptor.
Bytes SettingLast() {
  // The header is computed for the topology's entities, which are appended separately below it.
  // The setting's interface descriptor names one endpoint, yet nothing follows it: a test that
  // steps to the next descriptor finds the end of the set there.
  Bytes set = Configuration({Iad(0x01, 0x01, 0x30), Interface(0, 0x01, 0x30), AcHeader(TopologyEntities())});
  for (const Bytes& e : TopologyEntities()) set.insert(set.end(), e.begin(), e.end());
  const Bytes setting = Concat({Interface(1, 0x02, 0x30), {0x09, 0x04, 0x01, 0x01, 0x01, 0x01, 0x02, 0x30, 0x00}});
  set.insert(set.end(), setting.begin(), setting.end());
  // The total length is brought up to the final size, so the set ends exactly with the interface
  // descriptor and is not a truncated one.
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

// The terminal cases probe the edges of the type ranges. Types 0x0400 and 0x0405 without a partner
// log 1056 and 1055, while 0x03FF and 0x0406 draw nothing; 0x0600 and 0x060A log 1057, while
// 0x060B draws nothing. A link to a terminal that is not a USB one logs 1050, and a link to a unit
// or to nothing logs 49.
INSTANTIATE_TEST_SUITE_P(
    TerminalsAndFormats, EntityTest,
    testing::Values(
        EntityCase{"TerminalsGood", kTerminalType, FullTopology(), {}},
        EntityCase{"BidirectionalUnassociated", kTerminalType,
                   With({InputTerminal(20, 0x0402, 2, 0, 0, 0)}), {1056, 1055}},
        EntityCase{"BidirectionalWithItsPartner", kTerminalType,
                   With({InputTerminal(20, 0x0402, 2, 0, 0, 21), OutputTerminal(21, 0x0402, 3, 0, 0, 20)}), {}},
        EntityCase{"BidirectionalNamingAUnit", kTerminalType, With({InputTerminal(20, 0x0402, 2, 0, 0, 3)}), {1057}},
        EntityCase{"ExternalUnassociated", kTerminalType, With({OutputTerminal(20, 0x0603, 3)}), {1057}},
        EntityCase{"FirstExternalTypeUnassociated", kTerminalType, With({OutputTerminal(20, 0x0600, 3)}), {1057}},
        EntityCase{"LastExternalTypeUnassociated", kTerminalType, With({OutputTerminal(20, 0x060A, 3)}), {1057}},
        EntityCase{"TypeAfterTheExternalsNotChecked", kTerminalType, With({OutputTerminal(20, 0x060B, 3)}), {}},
        EntityCase{"FirstBidirectionalTypeUnassociated", kTerminalType, With({InputTerminal(20, 0x0400, 2)}),
                   {1056, 1055}},
        EntityCase{"LastBidirectionalTypeUnassociated", kTerminalType, With({InputTerminal(20, 0x0405, 2)}),
                   {1056, 1055}},
        EntityCase{"ExternalNamingAnInputTerminal", kTerminalType, With({OutputTerminal(20, 0x0603, 3, 0, 0, 1)}), {}},
        EntityCase{"ExternalNamingAnOutputTerminal", kTerminalType, With({OutputTerminal(20, 0x0603, 3, 0, 0, 6)}),
                   {1056, 1055}},
        EntityCase{"InputTypeNotChecked", kTerminalType, With({InputTerminal(20, 0x0201, 2)}), {}},
        EntityCase{"TypeBeforeTheBidirectionalsNotChecked", kTerminalType, With({InputTerminal(20, 0x03FF, 2)}), {}},
        EntityCase{"TypeAfterTheBidirectionalsNotChecked", kTerminalType, With({InputTerminal(20, 0x0406, 2)}), {}},
        // A streaming setting may link any of the three USB terminal types;
        // the type just below them is no USB type.
        EntityCase{"LinkToAUsbUndefinedTerminal", kTerminalType, StreamingLinkTo(0x0100), {}},
        EntityCase{"LinkToAUsbVendorTerminal", kTerminalType, StreamingLinkTo(0x01FF), {}},
        EntityCase{"LinkToTheTypeBelowTheUsbTypes", kTerminalType, StreamingLinkTo(0x00FF), {1050}},
        // Without its header the AudioControl interface cannot be walked:
        // the test ends there, before the streaming setting (whose link
        // names nothing) is looked at.
        EntityCase{"HeaderMissingEndsTheTest", kTerminalType,
                   Configuration({Iad(0x01, 0x01, 0x30), Interface(0, 0x01, 0x30), Interface(1, 0x02, 0x30),
                                  {0x09, 0x04, 0x01, 0x01, 0x01, 0x01, 0x02, 0x30, 0x00},
                                  General(Fields([](auto& f) { f.link = 0; })),
                                  {0x07, 0x05, 0x01, 0x0D, 0xC0, 0x00, 0x04}}),
                   {}, "Class specific Header Descriptor is not found."},
        // A streaming setting that ends the configuration has no AS interface
        // descriptor to look at.
        EntityCase{"SettingEndsTheConfiguration", kTerminalType, SettingLast(), {}},
        EntityCase{"LinkToASpeaker", kTerminalType, Streaming(General(Fields([](auto& f) { f.link = 6; }))), {1050}},
        EntityCase{"LinkToAUnit", kTerminalType, Streaming(General(Fields([](auto& f) { f.link = 3; }))), {49}},
        EntityCase{"LinkToNothing", kTerminalType, Streaming(General(Fields([](auto& f) { f.link = 0; }))), {49}},
        EntityCase{"FormatGood", kAudioFormat, FullTopology(), {}},
        EntityCase{"TwoTypeIBits", kAudioFormat, Streaming(General(Fields([](auto& f) { f.formats = 0x3; }))),
                   {1017, 1018}},
        // IEEE_FLOAT in 64 bits takes a subslot of eight bytes.
        EntityCase{"SubslotEight", kAudioFormat,
                   Streaming(General(Fields([](auto& f) {
                     f.formats = 0x4;
                     f.subslot = 8;
                     f.resolution = 64;
                   }))),
                   {}},
        EntityCase{"SubslotFive", kAudioFormat, Streaming(General(Fields([](auto& f) { f.subslot = 5; }))),
                   {1011, 1032}},
        EntityCase{"ReservedControls", kAudioFormat, Streaming(General(Fields([](auto& f) { f.controls = 64; }))),
                   {1046}},
        EntityCase{"LastDefinedControls", kAudioFormat, Streaming(General(Fields([](auto& f) { f.controls = 63; }))),
                   {}},
        EntityCase{"TypeIIIWrongSize", kAudioFormat,
                   Streaming(General(Fields([](auto& f) {
                     // Bit 8 alone, which the expected line names as 0x8. Four bytes and 24 bits
                     // are both wrong for this kind of format, hence two rows; the default 2 and
                     // 16 pass in the next case.
                     f.formats = 0x100;
                     f.subslot = 4;
                     f.resolution = 24;
                   }))),
                   {1033, 1034}, "Type III Data format is 0x8."},
        EntityCase{"TypeIIIHighestBit", kAudioFormat,
                   Streaming(General(Fields([](auto& f) { f.formats = 0x80000000u; }))), {},
                   "Type III Data format is 0x1F."},
        EntityCase{"TypeIIIControlSize", kAudioFormat,
                   Streaming(General(Fields([](auto& f) {
                     f.formats = 0x80;
                     // Without auxiliary protocols any control size logs 1038 here; a size of 1
                     // also logs 1044 and 1045, which the 2 of the next case does not.
                     f.controlSize = 1;
                   }))),
                   {1038, 1044, 1045}},
        EntityCase{"ControlSizeWithoutAux", kAudioFormat,
                   Streaming(General(Fields([](auto& f) { f.controlSize = 2; }))), {1038}},
        EntityCase{"AuxWithoutControlSize", kAudioFormat,
                   Streaming(General(Fields([](auto& f) { f.aux = 1; }))), {1044, 1045, 1039, 1040}},
        EntityCase{"ZeroBandwidthFields", kAudioFormat,
                   Streaming(General(Fields([](auto& f) {
                     f.link = 2;  // a microphone
                     f.controlSize = 1;
                   })), 0),
                   {1035, 1036, 1044, 1045}},
        EntityCase{"ZeroBandwidthStreamingTerminal", kAudioFormat,
                   Streaming(General(Fields([](auto& f) {
                     // With both sizes at 0 in a setting without endpoints, 1019 is the one row
                     // expected; the case above leaves them at 2 and 16 and expects four rows.
                     f.subslot = 0;
                     f.resolution = 0;
                   })), 0),
                   {1019}},
        EntityCase{"FormatLinkToAUnit", kAudioFormat, Streaming(General(Fields([](auto& f) { f.link = 4; }))), {49}},
        // A setting whose endpoint (address 01h) follows it where its AS
        // interface descriptor belongs has no format to check.
        EntityCase{"SettingWithoutItsAsDescriptor", kAudioFormat,
                   Configuration({Iad(0x01, 0x01, 0x30), Interface(0, 0x01, 0x30), Uac3Header(),
                                  Interface(1, 0x02, 0x30), {0x09, 0x04, 0x01, 0x01, 0x01, 0x01, 0x02, 0x30, 0x00},
                                  {0x07, 0x05, 0x01, 0x0D, 0xC0, 0x00, 0x04}}),
                   {}, "Class specific audio streaming Descriptor is not present, so skipping this Test case."},
        EntityCase{"SettingEndsTheConfigurationFormat", kAudioFormat, SettingLast(), {},
                   "Class specific audio streaming Descriptor is not present, so skipping this Test case."},
        EntityCase{"FormatSkipped", kAudioFormat, Configuration({Iad(0x01, 0x01, 0x30), Interface(0, 0x01, 0x30)}), {},
                   "Class specific audio streaming Descriptor is not present, so skipping this Test case."}),
    [](const testing::TestParamInfo<EntityCase>& info) { return std::string(info.param.name); });

// Settings 1 (aux protocols) and 2 (a partner differing in all six fields
// or not), in that order or the other.
Bytes AuxPair(bool partnerDiffers, bool partnerFirst) {
  // This setting keeps the default controls 0, cluster 1, formats 0x1, subslot 2 and resolution
  // 16, which are the values its partner has to differ from.
  const Bytes withAux = General(Fields([](auto& f) {
    f.aux = 1;
    f.controlSize = 1;
  }));
  const Bytes partner = General(Fields([partnerDiffers](auto& f) {
    f.controls = 1;
    f.cluster = 2;
    f.formats = 0x2;
    f.subslot = 3;
    f.resolution = 24;
    f.controlSize = 0;
    // One equal field is enough to spoil the partner: with 16 bits it shares the resolution and
    // differs in the other five.
    if (!partnerDiffers) f.resolution = 16;
  }));
  Bytes set = Streaming(partnerFirst ? partner : withAux);
  // Setting 2 of the same interface. It is appended after the complete set, so the order of the
  // settings is the order in which the test meets them.
  const Bytes second = Concat({{0x09, 0x04, 0x01, 0x02, 0x01, 0x01, 0x02, 0x30, 0x00}, partnerFirst ? withAux : partner,
                               {0x07, 0x05, 0x01, 0x0D, 0xC0, 0x00, 0x04}});
  // Appending leaves the configuration length behind, so both of its bytes are written again
  // below.
  set.insert(set.end(), second.begin(), second.end());
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

// A partner that differs in every field but one.
Bytes AuxPairSharing(const char* field) {
  // A string, so that the comparisons below go by content and not by pointer.
  const std::string shared = field;
  const Bytes withAux = General(Fields([](auto& f) {
    f.aux = 1;
    f.controlSize = 1;
  }));
  const Bytes partner = General(Fields([&shared](auto& f) {
    // The named field gets the value the setting with protocols has, and the other five get a
    // different one. With "subslot", for instance, the partner has 2 like the other setting, but
    // 24 bits, cluster 2, formats 0x2, controls 1 and control size 0.
    f.controls = shared == "controls" ? 0 : 1;
    f.cluster = shared == "cluster" ? 1 : 2;
    f.formats = shared == "formats" ? 0x1 : 0x2;
    f.subslot = shared == "subslot" ? 2 : 3;
    f.resolution = shared == "resolution" ? 16 : 24;
    f.controlSize = shared == "controlSize" ? 1 : 0;
  }));
  Bytes set = Streaming(withAux);
  const Bytes second =
      Concat({{0x09, 0x04, 0x01, 0x02, 0x01, 0x01, 0x02, 0x30, 0x00}, partner, {0x07, 0x05, 0x01, 0x0D, 0xC0, 0x00, 0x04}});
  set.insert(set.end(), second.begin(), second.end());
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

// Takes the six fields one at a time, so a comparison that leaves one of them out is caught by
// name.
TEST(AuxiliaryProtocolTest, APartnerSharingAnyOfTheSixFieldsIsNone) {
  for (const char* field : {"controls", "cluster", "formats", "subslot", "resolution", "controlSize"}) {
    const auto run = RunTest(AuxPairSharing(field), kAudioFormat);
    const std::vector<uint32_t> rows = run->rows;
    // Guards the `end() - 2` of the next line, which would be undefined with fewer than two rows.
    ASSERT_GE(rows.size(), 2u) << field;
    // Only the last two rows are compared. Sharing a field can make the partner faulty by itself,
    // as a control size of 1 without protocols does, and such rows come before those for the
    // missing partner.
    EXPECT_EQ(std::vector<uint32_t>(rows.end() - 2, rows.end()), (std::vector<uint32_t>{1039, 1040})) << field;
  }
}

// A partner of this kind counts only when it comes after the setting with protocols: the third set
// holds the same two settings as the first in the other order and logs 1039 and 1040.
TEST(AuxiliaryProtocolTest, ASettingWithThemNeedsALaterPartnerDifferingInAllSixFields) {
  EXPECT_EQ(RunTest(AuxPair(true, false), kAudioFormat)->rows, std::vector<uint32_t>{});
  EXPECT_EQ(RunTest(AuxPair(false, false), kAudioFormat)->rows, (std::vector<uint32_t>{1039, 1040}));
  EXPECT_EQ(RunTest(AuxPair(true, true), kAudioFormat)->rows, (std::vector<uint32_t>{1039, 1040}));
}

// Interface 1's settings 1 and 2 with the given AS interface descriptors.
Bytes TwoSettings(const Bytes& first, const Bytes& second) {
  // The first descriptor goes into setting 1 and the second into setting 2, each with an endpoint,
  // so swapping the arguments swaps the order without any other change.
  Bytes set = Streaming(first);
  const Bytes more = Concat(
      {{0x09, 0x04, 0x01, 0x02, 0x01, 0x01, 0x02, 0x30, 0x00}, second, {0x07, 0x05, 0x01, 0x0D, 0xC0, 0x00, 0x04}});
  set.insert(set.end(), more.begin(), more.end());
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

// A setting with auxiliary protocols (all three AudioStreaming controls,
// cluster 2, `formats`, by default PCM, in 16 of 2 bytes) and its copy
// without them, with `change` made to the copy.
struct FallbackPair {
  Bytes withAux;
  Bytes fallback;
};
FallbackPair Fallback(std::function<void(GeneralFields&)> change, uint64_t formats = 0x1) {
  // Applied to both halves of the pair, so they start out equal in controls, cluster and formats,
  // with subslot and resolution left at their defaults.
  const auto common = [formats](GeneralFields& f) {
    f.controls = 0x15;
    f.cluster = 2;
    f.formats = formats;
  };
  const Bytes withAux = General(Fields([&](auto& f) {
    common(f);
    f.aux = 1;
    f.controlSize = 4;
  }));
  // `change` runs after the common values and can therefore override them. With a change that does
  // nothing, the copy differs only in having no protocols and a control size of 0, so it could not
  // pass as a partner under the rule of six differing fields.
  return {withAux, General(Fields([&](auto& f) {
            common(f);
            change(f);
          }))};
}

// UAC 3.0 pairs a setting with auxiliary protocols with one that streams
// the same format without them (a host that does not speak them uses it):
// it may come before or after the setting it stands in for.
// The whole of bmFormats is compared: a format with bits above 31 pairs with
// its copy as well.
TEST(AuxiliaryProtocolTest, ASettingWithTheSameFormatWithoutThemIsAPartnerOnEitherSide) {
  // The second value keeps bit 0 and adds bit 32, so the lower half is the same in both rounds.
  for (const uint64_t formats : {uint64_t{0x1}, 0x1 | (uint64_t{1} << 32)}) {
    const FallbackPair pair = Fallback([](GeneralFields&) {}, formats);
    EXPECT_EQ(RunTest(TwoSettings(pair.withAux, pair.fallback), kAudioFormat)->rows, std::vector<uint32_t>{})
        << formats;
    EXPECT_EQ(RunTest(TwoSettings(pair.fallback, pair.withAux), kAudioFormat)->rows, std::vector<uint32_t>{})
        << formats;
  }
}

// The counterpart of the test above: each change breaks the equality in one place, and neither
// order may then be accepted. The copies still agree with the first setting in other fields, so
// they are no partners by the six-field rule either.
TEST(AuxiliaryProtocolTest, ASettingDifferingInOneFormatFieldStandsInForNone) {
  const std::vector<std::pair<const char*, std::function<void(GeneralFields&)>>> changes = {
      {"controls", [](GeneralFields& f) { f.controls = 0x05; }},
      {"cluster", [](GeneralFields& f) { f.cluster = 1; }},
      {"formats", [](GeneralFields& f) { f.formats = 0x4; }},
      {"formats above bit 31", [](GeneralFields& f) { f.formats = 0x1 | (uint64_t{1} << 40); }},
      {"subslot", [](GeneralFields& f) { f.subslot = 4; }},
      {"resolution", [](GeneralFields& f) { f.resolution = 24; }},
      // Another setting with auxiliary protocols is no stand-in either.
      {"auxiliary protocols", [](GeneralFields& f) {
         f.aux = 2;
         f.controlSize = 4;
       }}};
  for (const auto& [field, change] : changes) {
    const FallbackPair pair = Fallback(change);
    for (const Bytes& set : {TwoSettings(pair.withAux, pair.fallback), TwoSettings(pair.fallback, pair.withAux)}) {
      const std::vector<uint32_t> rows = RunTest(set, kAudioFormat)->rows;
      // As above, a changed field may draw rows of its own, so only the final pair is compared,
      // and its presence is checked first.
      ASSERT_GE(rows.size(), 2u) << field;
      EXPECT_EQ(std::vector<uint32_t>(rows.end() - 2, rows.end()), (std::vector<uint32_t>{1039, 1040})) << field;
    }
  }
}

// A block whose wTotalLength ends inside its last descriptor simply ends
// there; one whose wTotalLength covers the next interface is cut (row 141).
TEST(TerminalTypeWalkTest, ACutBlockLogsRow141AndEnds) {
  // A good topology, so each row that appears is due to the header's length.
  Bytes set = FullTopology();
  // Offset 30 again, the low byte of the AudioControl header's wTotalLength; one byte less ends
  // the block inside its last descriptor.
  set[9 + 8 + 9 + 4] = static_cast<uint8_t>(set[9 + 8 + 9 + 4] - 1);
  EXPECT_EQ(RunTest(set, kTerminalType)->rows, (std::vector<uint32_t>{}));
  // Added to the value already lowered by one, so the claim is now 10 bytes over the true length,
  // enough to cover the nine bytes of the next interface descriptor.
  set[9 + 8 + 9 + 4] = static_cast<uint8_t>(set[9 + 8 + 9 + 4] + 11);
  EXPECT_EQ(RunTest(set, kTerminalType)->rows, (std::vector<uint32_t>{141}));
  // The audio format test has its own wording for a configuration without an interface.
  const auto none = RunTest(Configuration({Iad(0x01, 0x01, 0x30)}), kAudioFormat);
  EXPECT_EQ(none->log.lines.back().text, "Interface descriptor is not present.");
}

// ---- A bounded fuzz run over every test ----

TEST(EntityTestFuzzTest, CorruptTopologiesNeverReadPastTheSetOrHang) {
  // A fixed seed, so that a failing round comes back with the same bytes on the next run.
  std::mt19937 random(4242);
  // One set that holds a unit of every kind built in this document, next to the topology's own
  // entities, so that each test below has something to walk into.
  const Bytes good = With({Mixer(20, {1, 2}, 1, 1), Effect(21, 2, 4, 4), MultiFunction(22, {4}, 1), Extension(23, {4}, 1),
                           Clock(24, 0x01, 0x4), ClockSelector(25, {9, 24}), Multiplier(26), PowerDomain(27, {1, 6}),
                           Converter(28, 4), StereoExtender(29, 4)});
  // A new check constant has to be added here by hand to be covered.
  const std::vector<EntityCheck> tests = {kMixer,       kSelector,  kFeature,    kConverter,    kEffect,      kProcessing,
                                   kExtension,   kClockSource, kClockSelector, kMultiplier, kPowerDomain, kTerminalType,
                                   kAudioFormat};
  for (int round = 0; round < 300; ++round) {
    Bytes set = good;
    // One to eight bytes are overwritten. Positions may repeat and a new value may equal the old
    // one, so some rounds change less than that.
    const int flips = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < flips; ++i) set[random() % set.size()] = static_cast<uint8_t>(random());
    // One round in four, on average, is also cut, to any size from 0 up to one byte less than the
    // whole, so an empty set can occur too.
    if (random() % 4 == 0) set.resize(random() % set.size());
    set.shrink_to_fit();  // so that a read past the end leaves the allocation
    // The results are thrown away on purpose: what a corrupt set should log is not defined here. A
    // round passes when each test returns, and a bad read shows as a crash or in a memory
    // checker's report.
    for (const EntityCheck& test : tests) RunTest(set, test);
  }
}

// An entity found and examined writes its rows alone: no line of its own
// (only the High Capability reads of a channel count), and no skip line.
TEST(EntityTest, AGoodEntityWritesNoLineOfItsOwn) {
  // One test that reads channel counts and one that makes no requests, so both ways of running a
  // check are covered.
  for (const auto& [test, set] : {std::pair<EntityCheck, Bytes>{kMixer, With({Mixer(20, {1, 2}, 1, 1)})},
                                  std::pair<EntityCheck, Bytes>{kClockSource, With({Clock(20, 0x01, 0x4)})}}) {
    const auto run = RunTest(set, test);
    EXPECT_TRUE(run->rows.empty());
    // With an empty log the loop has nothing to check and passes, which is a valid outcome for the
    // clock source.
    for (const LineSeen& line : run->log.lines)
      EXPECT_TRUE(line.text.starts_with("Reading High Capability Descriptor:")) << line.text;
  }
}

}  // namespace
}  // namespace uac3test
