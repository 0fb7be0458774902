// TD 4.30 to 4.33 against the simulated device serving a BADD function: the
// fixed entities of each profile, the profile gates, and one fault per row.
#include <gtest/gtest.h>

#include <string>

#include <audiotests/badd_control_tests.h>

#include "ac_fixtures.h"
#include "recording_log.h"

// A named namespace: the test sources are compiled in batches.
namespace badd_control_cases {

using namespace uac3test;
using uac3::BaddControlTest;

// These are IAD bFunctionSubClass values, the byte that selects the BADD profile. Profiles used in
// a single table appear there as plain literals, such as 0x22 for the speaker.
constexpr uint8_t kGenericIo = 0x20;
constexpr uint8_t kHeadphone = 0x21;
constexpr uint8_t kHeadset = 0x24;
constexpr uint8_t kAdapter = 0x25;

//                                              bLength type address attributes wMaxPacketSize bInterval
inline Bytes Endpoint(uint8_t address, uint8_t attributes) { return {0x07, 0x05, address, attributes, 0x60, 0x00, 0x04}; }
// Bit 7 of the address gives the direction, so 0x01 is OUT and 0x82 is IN. The low two bits of the
// attributes give the transfer type: 0x0D is isochronous and 0x03 is interrupt.
const Bytes kIsoOut = Endpoint(0x01, 0x0D);
const Bytes kIsoIn = Endpoint(0x82, 0x0D);
const Bytes kInterruptIn = Endpoint(0x83, 0x03);

// A BADD function of a profile: AudioControl interface 0 (with the
// endpoints given), then one AudioStreaming interface per data endpoint.
Bytes Badd(uint8_t subclass, std::vector<Bytes> dataEndpoints = {kIsoOut, kIsoIn}, bool interrupt = false) {
  // This starts as the bare 9-byte configuration header. Everything is appended after
  // Configuration has filled in its length and interface count, so both bytes have to be set again
  // at the end.
  Bytes set = Configuration({});
  const auto add = [&set](const Bytes& d) { set.insert(set.end(), d.begin(), d.end()); };
  // The IAD covers the AudioControl interface plus one streaming interface per data endpoint, so
  // two endpoints give a count of 3.
  add(Iad(0x01, subclass, 0x30, static_cast<uint8_t>(1 + dataEndpoints.size())));
  Bytes control = Interface(0, 0x01, 0x30);
  // Byte 4 of an interface descriptor is bNumEndpoints, which Interface leaves at 0. It has to
  // agree with whether the interrupt endpoint follows.
  control[4] = interrupt ? 1 : 0;
  add(control);
  if (interrupt) add(kInterruptIn);
  uint8_t number = 1;
  for (const Bytes& endpoint : dataEndpoints) {
    add(Interface(number, 0x02, 0x30));
    // Alternate 0 of a streaming interface has no endpoint. Alternate 1 has the same interface
    // number and carries the data endpoint, so its endpoint count is raised to 1 and the endpoint
    // must directly follow it.
    Bytes alternate = Interface(number, 0x02, 0x30, 1);
    alternate[4] = 1;
    add(alternate);
    add(endpoint);
    ++number;
  }
  // Only the low length byte is rewritten, so the whole set must stay below 256 bytes. The largest
  // one built here, with two data endpoints and the interrupt endpoint, is 9 + 8 + 9 + 7 + 2 * 25
  // = 83 bytes.
  set[2] = static_cast<uint8_t>(set.size());
  // After the loop number is one past the last interface number, which equals the interface count
  // because numbering starts at 0. Two data endpoints leave it at 3.
  set[4] = number;
  return set;
}

// What one run leaves behind for the checks: the log, the requests in the order they were sent,
// and the record that the served device makes through its alive list. A request that a twist
// stalls is in sent as well.
struct Outcome {
  RecordingLog log;
  std::vector<tagTS_CONTROL_REQUEST> sent;
  std::vector<uint8_t> alive;
};

// Runs one control test on a fresh simulated device and fills the caller's Outcome. The spec
// changes what the device itself answers, while the twists wrap the served device and act on
// requests on their way to it. An aliveResult of 0 means that recovery after a failed request
// succeeds.
void RunOn(Outcome& run, const Bytes& set, BaddControlTest test, rigsim::Uac3Spec spec = {},
           std::vector<Twist> twists = {}, RETURN_CODE aliveResult = 0) {
  // The services made from the model refer to it, so it has to live until the test has run.
  auto model = ConfiguredModel(set, std::move(spec));
  const uac3::RequestServices device =
      Twisted(ServedBy(*model, nullptr, &run.alive), std::move(twists), &run.sent, aliveResult);
  uac3::RunBaddControlTest(run.log, device, set, 0, test);
}

// Builds one replaced control answer. Passing {} for cur or range gives an empty optional, not an
// empty byte string, so a row can replace the RANGE answer and say nothing about CUR.
rigsim::Uac3ControlOverride Override(uint8_t entity, uint8_t selector, uint8_t channel, std::optional<Bytes> cur,
                                     std::optional<Bytes> range = {}) {
  rigsim::Uac3ControlOverride o;
  o.entity = entity;
  o.selector = selector;
  o.channel = channel;
  o.cur = std::move(cur);
  o.range = std::move(range);
  return o;
}

// Lists the entities in the order they were addressed, merging only neighbouring repeats. Requests
// to 7, 7, 5, 5, 2 give 7, 5, 2, while a later return to 7 would add a second 7 and fail the
// comparison.
std::vector<uint8_t> EntitiesAsked(const Outcome& run) {
  std::vector<uint8_t> entities;
  for (const tagTS_CONTROL_REQUEST& r : run.sent) {
    // The high byte of wIndex is the entity and the low byte the interface, so 0x0500 is entity 5
    // on interface 0.
    const auto entity = static_cast<uint8_t>(r.wIndex >> 8);
    if (entities.empty() || entities.back() != entity) entities.push_back(entity);
  }
  return entities;
}

// The descriptors to build for one profile and the feature unit IDs expected from them, in
// ascending order.
struct UnitsCase {
  const char* name;
  uint8_t subclass;
  std::vector<Bytes> endpoints;
  bool interrupt;
  std::vector<uint8_t> units;
};

class BaddFeatureUnitsTest : public testing::TestWithParam<UnitsCase> {};

// The comparison includes the order. BaddFeatureUnits lists a headset as 2, 5, 7, whereas the
// feature unit test visits the same units as 7, 5, 2, as the run table below expects.
TEST_P(BaddFeatureUnitsTest, FollowTheProfileAndForGenericIoItsDataEndpoints) {
  const UnitsCase& c = GetParam();
  EXPECT_EQ(uac3::BaddFeatureUnits(c.subclass, Badd(c.subclass, c.endpoints, c.interrupt)), c.units);
}

// For Generic I/O an OUT data endpoint brings unit 2 and an IN one unit 5, so with neither the
// list is empty. The named profiles have fixed lists, and the headset and the adapter add unit 7.
// A subclass outside the named ones, 0x27, still expects unit 2.
INSTANTIATE_TEST_SUITE_P(
    Profiles, BaddFeatureUnitsTest,
    testing::Values(UnitsCase{"generic_out_and_in", kGenericIo, {kIsoOut, kIsoIn}, false, {2, 5}},
                    UnitsCase{"generic_out", kGenericIo, {kIsoOut}, false, {2}},
                    UnitsCase{"generic_in", kGenericIo, {kIsoIn}, false, {5}},
                    UnitsCase{"generic_neither", kGenericIo, {}, false, {}},
                    // The status interrupt endpoint carries no audio.
                    UnitsCase{"generic_out_with_interrupt", kGenericIo, {kIsoOut}, true, {2}},
                    // bmAttributes is the fourth byte: a descriptor cut after it still counts,
                    // one cut before it does not.
                    UnitsCase{"generic_out_cut_after_attributes", kGenericIo, {Bytes{0x04, 0x05, 0x01, 0x0D}}, false, {2}},
                    UnitsCase{"generic_out_cut_before_attributes", kGenericIo, {Bytes{0x03, 0x05, 0x01}}, false, {}},
                    UnitsCase{"headphone", kHeadphone, {kIsoOut}, false, {2}},
                    UnitsCase{"speaker", 0x22, {kIsoOut}, false, {2}},
                    UnitsCase{"microphone", 0x23, {kIsoIn}, false, {5}},
                    UnitsCase{"headset", kHeadset, {kIsoOut, kIsoIn}, false, {2, 5, 7}},
                    UnitsCase{"adapter", kAdapter, {kIsoOut, kIsoIn}, true, {2, 5, 7}},
                    UnitsCase{"speakerphone", 0x26, {kIsoOut, kIsoIn}, false, {2, 5}},
                    UnitsCase{"other", 0x27, {kIsoOut}, false, {2}}),
    [](const testing::TestParamInfo<UnitsCase>& info) { return std::string(info.param.name); });

// One test on one profile, one fault: the rows it logs, in order, with their
// status, and the entities it addressed in order.
struct RunCase {
  // A fault enters in one of three ways: overrides replace a control's stored answer, unplugged
  // names terminals with nothing inserted, and twists stall a matching request or change its
  // answer. A row with none of them describes a good device or a profile the test does not apply
  // to.
  const char* name;
  uint8_t subclass;
  BaddControlTest test;
  std::vector<rigsim::Uac3ControlOverride> overrides;
  std::vector<uint8_t> unplugged;
  std::vector<Twist> twists;
  std::vector<Row> rows;
  std::vector<uint8_t> entities;
};

class BaddControlRunTest : public testing::TestWithParam<RunCase> {};

// The function always has both data endpoints, even for a headphone. Its rows still expect unit 2
// alone, which shows that outside Generic I/O the profile decides and not the endpoints. Only the
// adapter gets the interrupt endpoint.
TEST_P(BaddControlRunTest, LogsTheRowsOfItsFaultAndAddressesTheFixedEntities) {
  const RunCase& c = GetParam();
  rigsim::Uac3Spec spec;
  spec.controls = c.overrides;
  spec.unplugged = c.unplugged;
  Outcome run;
  RunOn(run, Badd(c.subclass, {kIsoOut, kIsoIn}, c.subclass == kAdapter), c.test, spec, c.twists);
  EXPECT_EQ(run.log.rows, c.rows);
  EXPECT_EQ(EntitiesAsked(run), c.entities);
  // A faulty answer is reported as a row and must not abort the test, whichever fault the table
  // brings.
  EXPECT_EQ(run.log.Collected() & TEST_STATUS_ABORT, 0u);
  for (const tagTS_CONTROL_REQUEST& r : run.sent) EXPECT_EQ(r.wIndex & 0xFF, 0) << "the AudioControl interface";
}

// An empty connector is a warning, so this row is written out with its own status.
const Row kNotInserted = {"UAC3", 359, TEST_STATUS_WARNING};
// The data is little-endian, so 00 80 is 0x8000, the Volume value for silence. Matching on the
// data lets other Volume writes through, and with no entity named the twist applies to whichever
// unit is written.
const Twist kSilenceRefused = {.selector = 2, .bRequest = 0x01, .in = false, .stall = true, .outData = {0x00, 0x80}};

// Positional twists such as {1, 0x01, true, true} give selector, bRequest, in and stall. A Volume
// RANGE is a 2-byte count, then MIN, MAX and RES, low byte first: 1, 0, 00 80, 00 00, 00 01 is one
// sub-range from 0x8000 to 0 in steps of 0x0100. A MIN equal to silence gets row 390, but when the
// trial write of 0x8001 is refused for a range with that MIN, row 387 stands alone. Empty entities
// mean the profile was turned away before any request.
INSTANTIATE_TEST_SUITE_P(
    Faults, BaddControlRunTest,
    testing::Values(
        RunCase{"terminal_good", kAdapter, BaddControlTest::Terminal, {}, {}, {}, {}, {4, 3}},
        RunCase{"terminal_4_unplugged", kAdapter, BaddControlTest::Terminal, {}, {4}, {}, {kNotInserted}, {4, 3}},
        RunCase{"terminal_padding_bit", kAdapter, BaddControlTest::Terminal, {Override(4, 1, 0, Bytes{1, 0x03})}, {},
                {}, {Uac3Row(361)}, {4, 3}},
        RunCase{"terminal_3_stalls", kAdapter, BaddControlTest::Terminal, {}, {},
                {{.selector = 1, .bRequest = 0x01, .stall = true, .entity = 3}}, {Uac3Row(356)}, {4, 3}},
        RunCase{"terminal_4_block_stalls", kAdapter, BaddControlTest::Terminal, {}, {},
                {{.selector = 1, .bRequest = 0x01, .stall = true, .entity = 4, .inLength = 2}}, {Uac3Row(356)}, {4, 3}},
        // A bitmap wider than 32 bits is judged on every bit received.
        RunCase{"terminal_bit_33", kAdapter, BaddControlTest::Terminal, {}, {},
                {{.selector = 1, .bRequest = 0x01, .answer = {5, 0x01, 0, 0, 0, 0x02}, .entity = 4}}, {Uac3Row(361)},
                {4, 3}},
        // Every bit of every byte but bit 0 of the first is padding.
        RunCase{"terminal_bit_7", kAdapter, BaddControlTest::Terminal, {}, {},
                {{.selector = 1, .bRequest = 0x01, .answer = {1, 0x81}, .entity = 4}}, {Uac3Row(361)}, {4, 3}},
        RunCase{"terminal_bit_15", kAdapter, BaddControlTest::Terminal, {}, {},
                {{.selector = 1, .bRequest = 0x01, .answer = {2, 0x01, 0x80}, .entity = 4}}, {Uac3Row(361)}, {4, 3}},
        RunCase{"terminal_bsize_0", kAdapter, BaddControlTest::Terminal, {Override(3, 1, 0, Bytes{0})}, {}, {},
                {kNotInserted}, {4, 3}},
        RunCase{"terminal_on_headset", kHeadset, BaddControlTest::Terminal, {}, {}, {}, {}, {}},
        RunCase{"mixer_good", kHeadset, BaddControlTest::Mixer, {}, {}, {}, {}, {8}},
        RunCase{"mixer_stalls", kAdapter, BaddControlTest::Mixer, {}, {}, {{1, 0x01, true, true}}, {Uac3Row(370)}, {8}},
        RunCase{"mixer_on_headphone", kHeadphone, BaddControlTest::Mixer, {}, {}, {}, {}, {}},
        RunCase{"feature_headset_good", kHeadset, BaddControlTest::FeatureUnit, {}, {}, {}, {}, {7, 5, 2}},
        RunCase{"feature_mute_reads_2", kHeadphone, BaddControlTest::FeatureUnit,
                {[] {
                  // Mute may be 0 or 1, so reading 2 earns row 384. The test then writes back what
                  // it read, and the device has to accept that 2, because a refused write would
                  // add row 383.
                  auto o = Override(2, 1, 0, Bytes{2});
                  o.setCur = rigsim::Uac3SetCur::Anything;
                  return o;
                }()},
                {}, {}, {Uac3Row(384)}, {2}},
        // Muted (1) is a valid Mute value.
        RunCase{"feature_muted", kHeadphone, BaddControlTest::FeatureUnit, {Override(2, 1, 0, Bytes{1})}, {}, {}, {},
                {2}},
        // MIN 0x8001 and MAX 0x7FFF are the limits themselves.
        RunCase{"feature_volume_range_at_limits", kHeadphone, BaddControlTest::FeatureUnit,
                {Override(2, 2, 1, {}, Bytes{1, 0, 0x01, 0x80, 0xFF, 0x7F, 0x01, 0x00})}, {}, {}, {}, {2}},
        RunCase{"feature_mute_stalls", kHeadphone, BaddControlTest::FeatureUnit, {}, {}, {{1, 0x01, true, true}},
                {Uac3Row(383)}, {2}},
        RunCase{"feature_silence_refused", kHeadphone, BaddControlTest::FeatureUnit, {}, {}, {kSilenceRefused},
                {Uac3Row(389)}, {2}},
        RunCase{"feature_volume_range_stalls", kHeadset, BaddControlTest::FeatureUnit, {}, {},
                {{.selector = 2, .bRequest = 0x02, .stall = true, .entity = 5}}, {Uac3Row(386)}, {7, 5, 2}},
        RunCase{"feature_volume_min_silence", kHeadphone, BaddControlTest::FeatureUnit,
                {Override(2, 2, 1, {}, Bytes{1, 0, 0x00, 0x80, 0x00, 0x00, 0x00, 0x01})}, {}, {}, {Uac3Row(390)}, {2}},
        RunCase{"feature_volume_range_beyond_limits", kHeadphone, BaddControlTest::FeatureUnit,
                {Override(2, 2, 1, {}, Bytes{1, 0, 0x00, 0x80, 0xFF, 0x7F, 0x00, 0x01})}, {},
                {{.selector = 2, .bRequest = 0x01, .in = false, .stall = true, .channel = 1, .outData = {0x01, 0x80}}},
                {Uac3Row(387)}, {2}},
        RunCase{"clock_good", kGenericIo, BaddControlTest::ClockSource, {}, {}, {}, {}, {9}},
        RunCase{"clock_without_subrange", kHeadset, BaddControlTest::ClockSource, {Override(9, 1, 0, {}, Bytes{0, 0})},
                {}, {}, {Uac3Row(515)}, {9}},
        RunCase{"clock_cur_stalls", kHeadset, BaddControlTest::ClockSource, {}, {}, {{1, 0x01, true, true}},
                {Uac3Row(514)}, {9}},
        RunCase{"clock_range_stalls", kHeadset, BaddControlTest::ClockSource, {}, {}, {{1, 0x02, true, true}},
                {Uac3Row(515)}, {9}}),
    [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

// The buffer holds 100 bytes, the bSize byte included. A bSize of 99 fills it exactly and passes,
// while 100 and 255 would need 101 and 256 bytes, so they get row 356 and a request cut to 100.
TEST(BaddTerminalControlTest, AnOversizedBSizeIsLoggedAndTheBlockAskedNoLargerThanTheBuffer) {
  for (const uint8_t size : {uint8_t{99}, uint8_t{100}, uint8_t{255}}) {
    Outcome run;
    // The sum is computed as unsigned int, so a size of 255 gives 256 bytes and does not wrap to
    // 0. The round brackets matter too: braces would make a vector of two elements.
    Bytes answer(size + 1u, 0);  // bSize, then the bitmap: the first connector plugged
    answer[0] = size;
    // Bit 0 reports the first connector as plugged in and the rest stays 0. That keeps the
    // not-inserted warning and the padding row 361 out of the result, leaving row 356 as the only
    // possible one.
    answer[1] = 0x01;
    const Twist block = {.selector = 1, .bRequest = 0x01, .answer = answer, .entity = 4};
    RunOn(run, Badd(kAdapter, {kIsoOut, kIsoIn}, true), BaddControlTest::Terminal, {}, {block});
    // Request 0 reads the single bSize byte of terminal 4 and request 1 reads the block. The
    // assertion stops the test before it would index a request that was not sent.
    ASSERT_GE(run.sent.size(), 2u);
    EXPECT_EQ(run.sent[1].inLength, std::min(size + 1, 100)) << +size;
    // Terminal 3 is not twisted and answers normally, so a single row 356 from terminal 4 is all
    // that may appear.
    const std::vector<Row> rows = size >= 100 ? std::vector<Row>{Uac3Row(356)} : std::vector<Row>{};
    EXPECT_EQ(run.log.rows, rows) << +size;
  }
}

// A profile without these terminals is reported as information and not as a failure. No request
// may go out, and the connector must not be called empty when it was not asked about.
TEST(BaddTerminalControlTest, OnAnotherProfileLogsItsProfileInRedAndSendsNothing) {
  Outcome run;
  RunOn(run, Badd(kHeadset), BaddControlTest::Terminal);
  const LineSeen* line = run.log.Find("bFunctionSubClass 0x24 is not Headset Adapter Profile.");
  // The line is dereferenced below, so a missing one has to end the test here.
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_INFO);
  EXPECT_EQ(line->style, uac3::Style::NotFound);
  EXPECT_TRUE(run.sent.empty());
  EXPECT_EQ(run.log.Find("Connector is not inserted."), nullptr);
}

TEST(BaddMixerControlTest, OnAHeadphoneLogsItsProfileAndSendsNothing) {
  Outcome run;
  RunOn(run, Badd(kHeadphone, {kIsoOut}), BaddControlTest::Mixer);
  EXPECT_NE(run.log.Find("bFunctionSubClass 0x21 is not Headset or Headset adapter profile."), nullptr);
  EXPECT_TRUE(run.sent.empty());
}

// Mute is made to read 2 because a write of 0 could also come from a cleared buffer. Seeing 2 in
// the first write proves that the value read is the one sent back.
TEST(BaddFeatureUnitControlTest, WritesBackTheMuteItReadAndSetsTheVolumeToSilence) {
  rigsim::Uac3Spec spec;
  auto mute = Override(2, 1, 0, Bytes{2});
  // Without this the write of 2 could be refused, which would bring row 383 next to the expected
  // 384.
  mute.setCur = rigsim::Uac3SetCur::Anything;
  spec.controls = {mute};
  const Bytes set = Badd(kHeadphone, {kIsoOut});
  auto model = ConfiguredModel(set, spec);
  std::vector<Bytes> written;  // the data of each SET CUR, in order
  const uac3::RequestServices device = RecordingWrites(ServedBy(*model), written);
  RecordingLog log;
  uac3::RunBaddControlTest(log, device, set, 0, BaddControlTest::FeatureUnit);
  // This is a lower bound because the range check may add trial writes of its own after the first
  // two. Only the Mute and silence writes have fixed places.
  ASSERT_GE(written.size(), 2u);
  EXPECT_EQ(written[0], Bytes{2});
  EXPECT_EQ(written[1], (Bytes{0x00, 0x80}));
  EXPECT_EQ(log.rows, std::vector<Row>{Uac3Row(384)});
}

// The profile comes from the IAD, so without one no test can choose its entities. The feature unit
// and clock tests report the missing descriptor and abort, the terminal and mixer tests end
// without that line, and none of the four sends anything.
TEST(BaddControlFrameTest, WithoutAnIadTheFeatureAndClockTestsAbortAndTheOthersEndQuietly) {
  const Bytes set = Configuration({Interface(0, 0x01, 0x30), Interface(1, 0x02, 0x30)});
  for (const BaddControlTest test : {BaddControlTest::Terminal, BaddControlTest::Mixer, BaddControlTest::FeatureUnit,
                                     BaddControlTest::ClockSource}) {
    Outcome run;
    RunOn(run, set, test);
    const bool aborts = test == BaddControlTest::FeatureUnit || test == BaddControlTest::ClockSource;
    EXPECT_EQ(run.log.Find("Interface Association descriptor is not present.") != nullptr, aborts);
    EXPECT_EQ((run.log.Collected() & TEST_STATUS_ABORT) != 0, aborts);
    EXPECT_TRUE(run.sent.empty());
  }
}

// Interface 0 is AudioStreaming here and the AudioControl interface comes second. The test does
// not search for it further on: it ends without a request and, unlike the case of the missing IAD,
// without a log line.
TEST(BaddControlFrameTest, AFirstInterfaceThatIsNotAudioControlGetsNoRequest) {
  const Bytes set = Configuration({Iad(0x01, kHeadset, 0x30), Interface(0, 0x02, 0x30), Interface(1, 0x01, 0x30)});
  Outcome run;
  RunOn(run, set, BaddControlTest::FeatureUnit);
  EXPECT_TRUE(run.sent.empty());
  EXPECT_TRUE(run.log.lines.empty());
}

// The first Mute read stalls and the recovery that follows returns a failure code. The row of the
// failed read is still logged, then the line with the code, and neither the Mute write nor another
// unit is tried.
TEST(BaddControlFrameTest, AFailedRecoveryEndsTheTestWithItsLine) {
  Outcome run;
  RunOn(run, Badd(kHeadset), BaddControlTest::FeatureUnit, {}, {{1, 0x01, true, true}},
        static_cast<RETURN_CODE>(0x80004000u));
  EXPECT_EQ(run.log.rows, std::vector<Row>{Uac3Row(383)});
  EXPECT_NE(run.log.Find("Could not recover the device. (Status = 0x80004000)"), nullptr);
  EXPECT_EQ(run.sent.size(), 1u) << "nothing after the failed recovery";
  EXPECT_EQ(run.alive, std::vector<uint8_t>{0});
}

// What each failed step does to the run: the requests that follow it (each
// as "GET CUR 5/1 ch0 w1" or "SET CUR 5/2 ch0 00 80", the data as sent) and
// the rows logged, once with the device recovered and once without.
std::string Described(const tagTS_CONTROL_REQUEST& r) {
  // Turns a request into the text the flow tables compare. A SET with wValue 0x0200, wIndex 0x0500
  // and data 00 80 becomes "SET CUR 5/2 ch0 00 80". It reads the output buffer directly, so it
  // must be called while the request's buffer is still valid.
  std::string text = r.direction != 0 ? "GET " : "SET ";
  text += r.bRequest == 0x02 ? "RANGE " : "CUR ";
  // The high byte of wIndex is the entity. In wValue the high byte is the selector and the low
  // byte the channel.
  text += std::to_string(r.wIndex >> 8) + "/" + std::to_string(r.wValue >> 8) + " ch" +
          std::to_string(r.wValue & 0xFF);
  // A read has no data yet when it is described, so its text ends with the number of bytes asked
  // for.
  if (r.direction != 0) return text + " w" + std::to_string(r.inLength);
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto* data = static_cast<const uint8_t*>(r.pOutBuffer);
  for (uint16_t i = 0; i < r.outLength; ++i) {
    text += ' ';
    text += kHex[data[i] >> 4];
    text += kHex[data[i] & 0x0F];
  }
  return text;
}

using Requests = std::vector<std::string>;

// Chains the steps in the order given, so a table row can be put together from whole units and
// single requests.
Requests Join(std::initializer_list<Requests> parts) {
  Requests all;
  for (const Requests& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The steps of one feature unit up to its RANGE block, the simulated
// device's Volume having one sub-range. The range check's own writes (Volume
// channel 1) belong to the request layer and are left out of the record.
Requests MuteRead(int unit) { return {"GET CUR " + std::to_string(unit) + "/1 ch0 w1"}; }
// The expected data is 00 because the simulated device's Mute reads 0, and after a failed read the
// buffer holds 0 as well.
Requests MuteWrite(int unit) { return {"SET CUR " + std::to_string(unit) + "/1 ch0 00"}; }
Requests SilenceWrite(int unit) { return {"SET CUR " + std::to_string(unit) + "/2 ch0 00 80"}; }
// The 2-byte count is read first, then the whole block. One Volume sub-range has three 2-byte
// values, so the second read asks for 2 + 6 = 8 bytes.
Requests VolumeRange(int unit) {
  const std::string head = "GET RANGE " + std::to_string(unit) + "/2 ch1 w";
  return {head + "2", head + "8"};
}
Requests WholeUnit(int unit) { return Join({MuteRead(unit), MuteWrite(unit), SilenceWrite(unit), VolumeRange(unit)}); }
// The first read takes the bSize byte alone. The simulated terminal has a 1-byte bitmap, so the
// second read asks for 1 + 1 = 2 bytes.
Requests Insertion(int terminal) {
  const std::string head = "GET CUR " + std::to_string(terminal) + "/1 ch0 w";
  return {head + "1", head + "2"};
}

// One fault with the exact requests that must go out around it. Where recovered is false the list
// ends at the failing request, apart from the range check's writes, which are not recorded.
struct FlowCase {
  const char* name;
  uint8_t subclass;
  BaddControlTest test;
  std::vector<Twist> twists;
  bool recovered;
  std::vector<Row> rows;
  Requests requests;
  bool writesReportZero = false;  // the stack reports each write's success as status 0
};

class BaddControlFlowTest : public testing::TestWithParam<FlowCase> {};

// Takes the served device with its twists and puts a recorder outermost, so a request is noted
// even when a twist then stalls it.
TEST_P(BaddControlFlowTest, SendsTheStepsOfThePartAndGoesOnOnlyWhileTheDeviceRecovers) {
  const FlowCase& c = GetParam();
  const Bytes set = Badd(c.subclass, {kIsoOut, kIsoIn}, c.subclass == kAdapter);
  rigsim::Uac3Spec spec;
  auto model = ConfiguredModel(set, spec);
  std::vector<tagTS_CONTROL_REQUEST> sent;
  uac3::RequestServices device =
      Twisted(ServedBy(*model), c.twists, &sent, c.recovered ? 0 : static_cast<RETURN_CODE>(0x80004000u));
  Requests requests;
  // The capture copies the current perform before the assignment replaces it. The recorder
  // therefore calls the twisted device and not itself.
  device.perform = [inner = device.perform, &requests, zero = c.writesReportZero](tagTS_CONTROL_REQUEST& r) {
    // The trial writes go to Volume (selector 2) on channel 1, while silence goes to channel 0.
    // The direction test keeps the RANGE reads of channel 1 in the record.
    const bool rangeCheckWrite = r.direction == 0 && (r.wValue >> 8) == 2 && (r.wValue & 0xFF) == 1;
    if (!rangeCheckWrite) requests.push_back(Described(r));
    const RETURN_CODE rc = inner(r);
    // A result of 0 or more is a success, and here a successful write's result is turned into 0.
    // Such a write must still pass, while a read that moved 0 bytes must fail, so the test cannot
    // judge both by the same rule.
    return zero && r.direction == 0 && rc >= 0 ? 0 : rc;
  };
  RecordingLog log;
  uac3::RunBaddControlTest(log, device, set, 0, c.test);
  EXPECT_EQ(requests, c.requests);
  EXPECT_EQ(log.rows, c.rows);
  // Each unrecovered row contains a failing request, so the recovery line must appear exactly in
  // those rows.
  EXPECT_EQ(log.Find("Could not recover the device.") != nullptr, !c.recovered);
}

// Both reads of a terminal use the same selector and request and differ only in length. An
// inLength of 1 picks the bSize read and 2 picks the block read.
const Twist kTerminal4Size = {.selector = 1, .bRequest = 0x01, .stall = true, .entity = 4, .inLength = 1};
const Twist kTerminal4Block = {.selector = 1, .bRequest = 0x01, .stall = true, .entity = 4, .inLength = 2};
const Twist kMuteReadOn5 = {.selector = 1, .bRequest = 0x01, .stall = true, .entity = 5};
const Twist kMuteWriteOn5 = {.selector = 1, .bRequest = 0x01, .in = false, .stall = true, .entity = 5};
// The silence write and the range check's trial write are both CUR writes to Volume. The channel
// tells them apart: 0 here, 1 in kRangeCheckOn5.
const Twist kSilenceOn5 = {.selector = 2, .bRequest = 0x01, .in = false, .stall = true, .channel = 0, .entity = 5};
const Twist kRangeOn5 = {.selector = 2, .bRequest = 0x02, .stall = true, .entity = 5};
const Twist kRangeCheckOn5 = {.selector = 2, .bRequest = 0x01, .in = false, .stall = true, .channel = 1, .entity = 5};
// A Mute read that moves no byte: the buffer set to 0 first is what it holds.
const Twist kMuteReadsNothing = {.selector = 1, .bRequest = 0x01, .answer = {}};

// The speakerphone's feature units, visited 5 then 2.
constexpr uint8_t kSpeakerphone = 0x26;

// After a recovery the next step depends on what failed. A failed Mute or silence step goes on
// with the same unit. A failed size or count read skips the block that depends on it, so after
// "GET RANGE 5/2 ch1 w2" comes unit 2. The clock's block has 4-byte values, so one sub-range makes
// it 2 + 12 = 14 bytes.
INSTANTIATE_TEST_SUITE_P(
    Steps, BaddControlFlowTest,
    testing::Values(
        FlowCase{"terminal_good", kAdapter, BaddControlTest::Terminal, {}, true, {}, Join({Insertion(4), Insertion(3)})},
        FlowCase{"terminal_size_read_fails", kAdapter, BaddControlTest::Terminal, {kTerminal4Size}, true,
                 {Uac3Row(356)}, Join({{"GET CUR 4/1 ch0 w1"}, Insertion(3)})},
        FlowCase{"terminal_size_read_fails_unrecovered", kAdapter, BaddControlTest::Terminal, {kTerminal4Size}, false,
                 {Uac3Row(356)}, {"GET CUR 4/1 ch0 w1"}},
        FlowCase{"terminal_block_read_fails", kAdapter, BaddControlTest::Terminal, {kTerminal4Block}, true,
                 {Uac3Row(356)}, Join({Insertion(4), Insertion(3)})},
        FlowCase{"terminal_block_read_fails_unrecovered", kAdapter, BaddControlTest::Terminal, {kTerminal4Block}, false,
                 {Uac3Row(356)}, Insertion(4)},
        FlowCase{"mixer_good", kHeadset, BaddControlTest::Mixer, {}, true, {}, {"GET CUR 8/1 ch0 w2"}},
        // A read that moves no byte of the value fails as a STALL does.
        FlowCase{"mixer_moves_nothing", kHeadset, BaddControlTest::Mixer, {{.selector = 1, .bRequest = 0x01, .answer = {}}},
                 true, {Uac3Row(370)}, {"GET CUR 8/1 ch0 w2"}},
        FlowCase{"clock_good", kHeadset, BaddControlTest::ClockSource, {}, true, {},
                 {"GET CUR 9/1 ch0 w4", "GET RANGE 9/1 ch0 w2", "GET RANGE 9/1 ch0 w14"}},
        FlowCase{"feature_good", kSpeakerphone, BaddControlTest::FeatureUnit, {}, true, {},
                 Join({WholeUnit(5), WholeUnit(2)})},
        // The Mute written back is the 0 the buffer held before the failed read.
        FlowCase{"feature_mute_read_fails", kSpeakerphone, BaddControlTest::FeatureUnit, {kMuteReadOn5}, true,
                 {Uac3Row(383)}, Join({WholeUnit(5), WholeUnit(2)})},
        FlowCase{"feature_mute_read_fails_unrecovered", kSpeakerphone, BaddControlTest::FeatureUnit, {kMuteReadOn5},
                 false, {Uac3Row(383)}, MuteRead(5)},
        FlowCase{"feature_mute_write_fails", kSpeakerphone, BaddControlTest::FeatureUnit, {kMuteWriteOn5}, true,
                 {Uac3Row(383)}, Join({WholeUnit(5), WholeUnit(2)})},
        FlowCase{"feature_mute_write_fails_unrecovered", kSpeakerphone, BaddControlTest::FeatureUnit, {kMuteWriteOn5},
                 false, {Uac3Row(383)}, Join({MuteRead(5), MuteWrite(5)})},
        FlowCase{"feature_silence_fails", kSpeakerphone, BaddControlTest::FeatureUnit, {kSilenceOn5}, true,
                 {Uac3Row(389)}, Join({WholeUnit(5), WholeUnit(2)})},
        FlowCase{"feature_silence_fails_unrecovered", kSpeakerphone, BaddControlTest::FeatureUnit, {kSilenceOn5}, false,
                 {Uac3Row(389)}, Join({MuteRead(5), MuteWrite(5), SilenceWrite(5)})},
        FlowCase{"feature_range_fails", kSpeakerphone, BaddControlTest::FeatureUnit, {kRangeOn5}, true, {Uac3Row(386)},
                 Join({MuteRead(5), MuteWrite(5), SilenceWrite(5), {"GET RANGE 5/2 ch1 w2"}, WholeUnit(2)})},
        FlowCase{"feature_range_fails_unrecovered", kSpeakerphone, BaddControlTest::FeatureUnit, {kRangeOn5}, false,
                 {Uac3Row(386)}, Join({MuteRead(5), MuteWrite(5), SilenceWrite(5), {"GET RANGE 5/2 ch1 w2"}})},
        FlowCase{"feature_range_check_fails", kSpeakerphone, BaddControlTest::FeatureUnit, {kRangeCheckOn5}, true,
                 {Uac3Row(387)}, Join({WholeUnit(5), WholeUnit(2)})},
        FlowCase{"feature_range_check_fails_unrecovered", kSpeakerphone, BaddControlTest::FeatureUnit,
                 {kRangeCheckOn5}, false, {Uac3Row(387)}, WholeUnit(5)},
        // A read of the Mute that moves no byte fails on each unit.
        FlowCase{"feature_mute_reads_nothing", kSpeakerphone, BaddControlTest::FeatureUnit, {kMuteReadsNothing},
                 true, {Uac3Row(383), Uac3Row(383)}, Join({WholeUnit(5), WholeUnit(2)}), true}),
    [](const testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

// The Volume limits are 0x8001 and 0x7FFF: a RANGE reaching both gets no
// trial write on channel 1; one short of each gets a write inside each end.
TEST(BaddFeatureUnitControlTest, TheVolumeLimitsDecideTheRangeChecksTrialWrites) {
  // A Volume RANGE answer and the trial writes it must lead to, in order.
  struct Case {
    Bytes range;
    std::vector<Bytes> writes;
  };
  // The first range runs from 0x8001 to 0x7FFF and leaves no valid value outside it to try. The
  // second runs from 0x8002 to 0x7FFE, and the writes expected are 0x8003, one above MIN, and
  // 0x7FFD, one below MAX.
  for (const Case& c : {Case{{1, 0, 0x01, 0x80, 0xFF, 0x7F, 0x01, 0x00}, {}},
                        Case{{1, 0, 0x02, 0x80, 0xFE, 0x7F, 0x01, 0x00}, {{0x03, 0x80}, {0xFD, 0x7F}}}}) {
    rigsim::Uac3Spec spec;
    spec.controls = {Override(2, 2, 1, {}, c.range)};
    const Bytes set = Badd(kHeadphone, {kIsoOut});
    auto model = ConfiguredModel(set, spec);
    uac3::RequestServices device = ServedBy(*model);
    std::vector<Bytes> writes;  // the SET CUR data on Volume channel 1
    device.perform = [inner = device.perform, &writes](tagTS_CONTROL_REQUEST& r) {
      // A wValue of 0x0201 is selector 2 on channel 1. The silence write has 0x0200 and so stays
      // out of the list.
      if (r.direction == 0 && r.wValue == 0x0201) {
        const auto* data = static_cast<const uint8_t*>(r.pOutBuffer);
        // The bytes are copied because the buffer belongs to the caller of the request and is
        // needed here only after the run.
        writes.emplace_back(data, data + r.outLength);
      }
      return inner(r);
    };
    RecordingLog log;
    uac3::RunBaddControlTest(log, device, set, 0, BaddControlTest::FeatureUnit);
    EXPECT_EQ(writes, c.writes);
    // Both ranges are valid, so leaving out the trial writes must not be reported as a fault.
    EXPECT_TRUE(log.rows.empty());
  }
}

// A clock whose count says no sub-range and whose 2-byte block then says one:
// the block holds no sub-range, so row 515.
TEST(BaddClockSourceControlTest, ACountOfNoSubRangeFailsWhateverTheBlockThenSays) {
  const Bytes set = Badd(kHeadset);
  auto model = ConfiguredModel(set, {});
  uac3::RequestServices device = ServedBy(*model);
  int rangeReads = 0;
  // The stated return type lets the literal 2 and the inner call's RETURN_CODE come from the same
  // lambda.
  device.perform = [inner = device.perform, &rangeReads](tagTS_CONTROL_REQUEST& r) -> RETURN_CODE {
    // Writes and the clock's CUR read reach the simulated device unchanged, so RANGE is the only
    // thing that can fail.
    if (r.direction == 0 || r.bRequest != 0x02) return inner(r);
    // The increment comes after the comparison: the first read reports a count of 0 and later ones
    // a count of 1.
    const uint8_t count = rangeReads++ == 0 ? 0 : 1;
    static_cast<uint8_t*>(r.pInBuffer)[0] = count;
    static_cast<uint8_t*>(r.pInBuffer)[1] = 0;
    // Reports 2 bytes moved, which is a whole block for a count of 0. The request therefore
    // succeeds, and the row can come only from the missing sub-range.
    return 2;
  };
  RecordingLog log;
  uac3::RunBaddControlTest(log, device, set, 0, BaddControlTest::ClockSource);
  // A count of 0 does not skip the second read. The block is asked for even though it consists of
  // the count alone.
  EXPECT_EQ(rangeReads, 2);
  EXPECT_EQ(log.rows, std::vector<Row>{Uac3Row(515)});
}

}  // namespace badd_control_cases

namespace generic_io_cases {

using namespace uac3test;

// A function and the direction it must yield, with the abort line expected when the direction
// stays unknown.
struct DirectionCase {
  const char* name;
  Bytes set;
  uac3::GenericIoDirection direction;
  const char* abortLine;  // null: none
};

// A Generic I/O function of the interfaces given, behind its IAD.
Bytes GenericIo(std::initializer_list<Bytes> descriptors, uint8_t interfaces) {
  // The interface count goes into both the IAD and the configuration header, so only the length
  // needs correcting after the descriptors are added. As in Badd, just its low byte is set, which
  // limits the set to 255 bytes.
  Bytes set = Configuration({Iad(0x01, 0x20, 0x30, interfaces)}, interfaces);
  for (const Bytes& d : descriptors) set.insert(set.end(), d.begin(), d.end());
  set[2] = static_cast<uint8_t>(set.size());
  return set;
}

// Alternate setting 1 of a streaming interface, announcing one endpoint. A row may leave that
// endpoint out to describe a function without one.
Bytes Alternate(uint8_t number) {
  Bytes d = Interface(number, 0x02, 0x30, 1);
  d[4] = 1;
  return d;
}
Bytes IsoEndpoint(uint8_t address) { return {0x07, 0x05, address, 0x0D, 0x60, 0x00, 0x04}; }

class GenericIoDirectionTest : public testing::TestWithParam<DirectionCase> {};

TEST_P(GenericIoDirectionTest, ComesFromTheInterfaceCountAndTheStreamingEndpoint) {
  const DirectionCase& c = GetParam();
  // The function below is a view into these items with the configuration header cut off, so the
  // list has to outlive it.
  const checkkit::DescriptorList all = checkkit::SplitDescriptors(c.set);
  // The function: everything after the configuration header.
  const uac3::Descriptors function = uac3::Descriptors(all.items).subspan(1);
  RecordingLog log;
  EXPECT_EQ(uac3::GetGenericIoDirection(log, function), c.direction);
  // A direction that could be determined must leave the log empty. An unknown one must come with a
  // line that has abort status.
  if (c.abortLine == nullptr) {
    EXPECT_TRUE(log.lines.empty());
  } else {
    const LineSeen* line = log.Find(c.abortLine);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->status, TEST_STATUS_ABORT);
  }
}

// Three interfaces mean both directions. With two, bit 7 of the streaming endpoint's address
// decides, so 0x81 is IN and 0x01 is OUT. Other counts are refused with the same line, whether too
// few (1) or too many (4). In the row without a streaming endpoint, counting 0x83 on interface 0
// would wrongly give IN.
INSTANTIATE_TEST_SUITE_P(
    Functions, GenericIoDirectionTest,
    testing::Values(
        DirectionCase{"three_interfaces",
                      GenericIo({Interface(0, 0x01, 0x30), Interface(1, 0x02, 0x30), Alternate(1), IsoEndpoint(0x01),
                                 Interface(2, 0x02, 0x30), Alternate(2), IsoEndpoint(0x82)},
                                3),
                      uac3::kGenericIoInOut, nullptr},
        DirectionCase{"in_endpoint",
                      GenericIo({Interface(0, 0x01, 0x30), Interface(1, 0x02, 0x30), Alternate(1), IsoEndpoint(0x81)}, 2),
                      uac3::kGenericIoIn, nullptr},
        DirectionCase{"out_endpoint",
                      GenericIo({Interface(0, 0x01, 0x30), Interface(1, 0x02, 0x30), Alternate(1), IsoEndpoint(0x01)}, 2),
                      uac3::kGenericIoOut, nullptr},
        // The AudioControl interface's interrupt endpoint is not the
        // streaming interface's.
        DirectionCase{"no_streaming_endpoint",
                      GenericIo({Interface(0, 0x01, 0x30), IsoEndpoint(0x83), Interface(1, 0x02, 0x30), Alternate(1)}, 2),
                      uac3::kGenericIoUnknown, "Profile must have at least one endpoint."},
        DirectionCase{"four_interfaces",
                      GenericIo({Interface(0, 0x01, 0x30), Interface(1, 0x02, 0x30), Interface(2, 0x02, 0x30),
                                 Interface(3, 0x02, 0x30)},
                                4),
                      uac3::kGenericIoUnknown, "Invalid Number of endpoints for Generic I/O Profile."},
        DirectionCase{"one_interface", GenericIo({Interface(0, 0x01, 0x30)}, 1), uac3::kGenericIoUnknown,
                      "Invalid Number of endpoints for Generic I/O Profile."}),
    [](const testing::TestParamInfo<DirectionCase>& info) { return std::string(info.param.name); });

}  // namespace generic_io_cases
