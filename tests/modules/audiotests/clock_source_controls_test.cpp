// The clock source control test and its alternate-setting fall-back: the
// bandwidth model of one alternate setting, then the test against a clock
// source and an AudioStreaming interface that answer as the class says
// (clusters come from the simulated device), one fault at a time.
#include <gtest/gtest.h>

#include <array>

#include <audiotests/control_tests.h>

#include "ac_fixtures.h"
#include "recording_log.h"

namespace clock_source_controls_test {
namespace {

using namespace uac3test;

// ---- The bandwidth model ----

struct BandwidthCase {
  const char* name;
  _USB_DEVICE_SPEED speed;
  uint8_t subslot, interval, channels;
  uint64_t unit, limit;
  uint32_t frequency;
  bool exceeds;
};

class BandwidthTest : public testing::TestWithParam<BandwidthCase> {};

TEST_P(BandwidthTest, UnitLimitAndVerdict) {
  const BandwidthCase& c = GetParam();
  const uac3::StreamBandwidth b = uac3::BandwidthOf(c.speed, c.subslot, c.interval, c.channels);
  EXPECT_EQ(b.unit, c.unit);
  EXPECT_EQ(b.limit, c.limit);
  EXPECT_EQ(uac3::FrequencyExceeds(c.frequency, b), c.exceeds);
}

constexpr uint64_t kTop = UINT64_MAX;
constexpr uint64_t kWrapUnit = 125ull << 52;  // 4 x 2^44 x 1000 x 8: 4096 x unit is 125 x 2^64

INSTANTIATE_TEST_SUITE_P(
    Model, BandwidthTest,
    testing::Values(
        // 176 bytes per frame
        BandwidthCase{"full_44100_fits", UsbFullSpeed, 2, 1, 2, 4000, 1023, 44100, false},
        // 1536 bytes per frame
        BandwidthCase{"full_384000_exceeds", UsbFullSpeed, 2, 1, 2, 4000, 1023, 384000, true},
        BandwidthCase{"full_255750_is_the_limit", UsbFullSpeed, 2, 1, 2, 4000, 1023, 255999, false},
        BandwidthCase{"full_256000_above_it", UsbFullSpeed, 2, 1, 2, 4000, 1023, 256000, true},
        BandwidthCase{"high_2048000_fits", UsbHighSpeed, 2, 1, 2, 500, 1024, 2048000, false},
        BandwidthCase{"high_2050000_exceeds", UsbHighSpeed, 2, 1, 2, 500, 1024, 2050000, true},
        BandwidthCase{"high_interval_4", UsbHighSpeed, 3, 4, 1, 3000, 1024, 384000, true},
        // half a service interval: 0.5 x 1000 x 2 x 2
        BandwidthCase{"interval_0_halves", UsbFullSpeed, 2, 0, 2, 2000, 1023, 384000, false},
        BandwidthCase{"super_speed_never", UsbSuperSpeed, 4, 1, 8, 0, 0, 0xFFFFFFFF, false},
        BandwidthCase{"low_speed_never", UsbLowSpeed, 4, 1, 8, 0, 0, 0xFFFFFFFF, false},
        // 2^254 service intervals: the unit saturates rather than being undefined
        BandwidthCase{"interval_255_saturates", UsbFullSpeed, 1, 255, 1, kTop, 1023, 1, true},
        BandwidthCase{"interval_65_saturates", UsbHighSpeed, 1, 65, 1, kTop, 1024, 1, true},
        // a 64-bit product would wrap to 0 and call it a fit
        BandwidthCase{"product_does_not_wrap", UsbFullSpeed, 4, 45, 8, kWrapUnit, 1023, 4096, true}),
    [](const testing::TestParamInfo<BandwidthCase>& info) { return std::string(info.param.name); });

// ---- The test against a clock source and a streaming interface ----

constexpr uint8_t kClock = 9;
constexpr uint8_t kStreaming = 1;  // the AudioStreaming interface
constexpr uint8_t kAlt = 1;

// What the fixture's devices does, knob by knob; the defaults answer as
// the class says.
struct Knobs {
  bool external = false;        // bmAttributes D0 clear
  uint8_t clockControls = 0x07;  // Sampling Frequency programmable, Clock Validity read-only
  uint8_t asControls = 0x05;     // Active and Valid Alternate Settings, read-only
  uint32_t carried = 96000;      // the highest frequency alternate setting 1 carries
  Bytes range = Concat({{1, 0}, Le16(44100), Le16(0), Le16(0xDC00), Le16(0x0005), {1, 0, 0, 0}});  // 44100..384000
  bool takesZero = false;        // SET CUR of 0 Hz taken by an external clock
  bool refusesZero = false;      // and refused by an internal one
  bool validityTakesSet = false;
  bool validityAnswersRange = false;
  bool noFallback = false;
  bool validBitKept = false;
  bool setInterfaceFails = false;
  bool refusesHighFrequency = false;  // SET CUR above `carried` STALLs
  uint8_t validSize = 1;
  bool validAnswersNothing = false;  // the Valid Alternate Settings reads move no byte
  bool activeAnswersNothing = false;  // the Active Alternate Setting read moves no byte
  // GET requests that STALL: (entity, selector, bRequest, wLength; 0 any)
  struct Stall {
    uint8_t entity, selector, bRequest;
    uint16_t length = 0;
  };
  std::vector<Stall> stalls;
  RETURN_CODE alive = 0;
  _USB_DEVICE_SPEED speed = UsbHighSpeed;
};

// The configuration: IT 1 (cluster 1, 2 channels) and OT 6 on clock 9; the
// AudioStreaming interface 1, alternate 1 linked to `link`, subslot 2,
// bInterval 4: 4000 bytes per second of sampling at high speed, so 44100 Hz
// fits and 384000 Hz does not (32000 at full speed: neither fits).
Bytes ClockSet(const Knobs& k, uint8_t link = 1, bool withClock = true, bool withEndpoint = true) {
  const Bytes clock = {0x0C, 0x24, 0x0B, kClock, static_cast<uint8_t>(k.external ? 0x00 : 0x01), k.clockControls,
                       0, 0, 0, 0, 0, 0};
  std::vector<Bytes> entities = {InputTerminal(1, 0x0101, 1), OutputTerminal(6, 0x0301, 1)};
  if (withClock) entities.push_back(clock);
  Bytes set = {0x09, 0x02, 0x00, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32};
  const auto add = [&set](const Bytes& d) { set.insert(set.end(), d.begin(), d.end()); };
  add(Iad(0x01, 0x01, 0x30));
  add(Interface(0, 0x01, 0x30));
  add(AcHeader(entities));
  for (const Bytes& e : entities) add(e);
  add(Interface(kStreaming, 0x02, 0x30));
  add({0x09, 0x04, kStreaming, kAlt, 0x01, 0x01, 0x02, 0x30, 0x00});
  add({0x17, 0x24, 0x01, link, k.asControls, 0, 0, 0, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x10, 0, 0, 0});
  if (withEndpoint) add({0x07, 0x05, 0x01, 0x0D, 0xC0, 0x00, 0x04});
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  return set;
}

uint32_t Le32Of(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// The clock source and the streaming interface; every other request goes
// to the simulated device (the cluster reads).
class ClockBench {
 public:
  ClockBench(const Knobs& k, const uac3::RequestServices& inner) : m_k(k), m_inner(inner) {}

  RETURN_CODE Perform(tagTS_CONTROL_REQUEST& r) {
    sent.push_back(r);
    const uint8_t entity = r.wIndex >> 8;
    const uint8_t selector = r.wValue >> 8;
    const bool in = r.direction != 0;
    const uint16_t length = in ? r.inLength : r.outLength;
    if (r.bRequest != 0x01 && r.bRequest != 0x02) return m_inner.perform(r);
    for (const Knobs::Stall& s : m_k.stalls)
      if (in && s.entity == entity && s.selector == selector && s.bRequest == r.bRequest &&
          (s.length == 0 || s.length == length))
        return uac3::kStall;
    if (entity == kClock && (r.wIndex & 0xFF) == 0) return Clock(r, selector, in);
    if (entity == 0 && (r.wIndex & 0xFF) == kStreaming) return Streaming(r, selector, in);
    return uac3::kStall;
  }

  RETURN_CODE SetInterface(uint8_t interfaceNumber, uint8_t alternate) {
    if (m_k.setInterfaceFails || interfaceNumber != kStreaming)
      return static_cast<RETURN_CODE>(0x80004000u);
    m_active = alternate;
    return 0;
  }

  std::vector<tagTS_CONTROL_REQUEST> sent;
  std::vector<uint32_t> frequencies;  // SET CUR values taken

 private:
  RETURN_CODE Copy(tagTS_CONTROL_REQUEST& r, const Bytes& bytes) {
    const size_t n = std::min<size_t>(bytes.size(), r.inLength);
    std::memcpy(r.pInBuffer, bytes.data(), n);
    return static_cast<RETURN_CODE>(n);
  }

  RETURN_CODE Clock(tagTS_CONTROL_REQUEST& r, uint8_t selector, bool in) {
    if (selector == 0x01) {
      if (r.bRequest == 0x02) return in ? Copy(r, m_k.range) : uac3::kStall;
      if (in) return Copy(r, Concat({Le16(static_cast<uint16_t>(m_frequency)), Le16(m_frequency >> 16)}));
      if (r.outLength != 4) return uac3::kStall;
      const uint32_t f = Le32Of(r.pOutBuffer);
      if (f == 0 && (m_k.external ? !m_k.takesZero : m_k.refusesZero)) return uac3::kStall;
      if (f > m_k.carried && m_k.refusesHighFrequency) return uac3::kStall;
      m_frequency = f;
      frequencies.push_back(f);
      if (f > m_k.carried && m_active != 0 && !m_k.noFallback) {
        m_active = 0;
        if (!m_k.validBitKept) m_valid = 0x01;
      }
      return 4;
    }
    if (selector == 0x02) {
      if (r.bRequest == 0x01 && in) return Copy(r, {0x01});
      if (r.bRequest == 0x01 && m_k.validityTakesSet) return r.outLength;
      if (r.bRequest == 0x02 && in && m_k.validityAnswersRange) return Copy(r, {1, 0, 0, 1});
    }
    return uac3::kStall;
  }

  RETURN_CODE Streaming(tagTS_CONTROL_REQUEST& r, uint8_t selector, bool in) {
    if (!in || r.bRequest != 0x01) return uac3::kStall;
    if (selector == 0x01) return m_k.activeAnswersNothing ? 0 : Copy(r, {m_active});
    if (selector == 0x02) {
      if (m_k.validAnswersNothing) return 0;
      Bytes answer = {m_k.validSize};
      answer.resize(1 + m_k.validSize, 0);
      if (m_k.validSize > 0) answer[1] = m_valid;
      if (m_k.validSize > 1) answer[2] = 0x01;  // alternate setting 8
      return Copy(r, answer);
    }
    return uac3::kStall;
  }

  const Knobs& m_k;
  const uac3::RequestServices& m_inner;
  uint32_t m_frequency = 48000;
  uint8_t m_active = 0;
  uint8_t m_valid = 0x03;
};

struct ClockRun {
  RecordingLog log;
  std::vector<tagTS_CONTROL_REQUEST> sent;
  std::vector<uint32_t> frequencies;
  std::vector<uint32_t> rows;
  size_t aliveChecks = 0;
};

ClockRun RunTest(const Knobs& k, const Bytes& set) {
  ClockRun run;
  auto model = ConfiguredModel(set);
  const uac3::RequestServices inner = ServedBy(*model);
  ClockBench bench(k, inner);
  uac3::RequestServices device;
  device.perform = [&bench](tagTS_CONTROL_REQUEST& r) { return bench.Perform(r); };
  device.checkAlive = [&run, &k](uint8_t) {
    ++run.aliveChecks;
    return k.alive;
  };
  uac3::StreamingServices streaming;
  streaming.speed = [&k] { return k.speed; };
  streaming.setInterface = [&bench](uint8_t i, uint8_t a) { return bench.SetInterface(i, a); };
  uac3::ClockSourceControlTest(run.log, device, streaming, set, 0);
  run.sent = bench.sent;
  run.frequencies = bench.frequencies;
  for (const Row& r : run.log.rows) run.rows.push_back(r.row);
  return run;
}

ClockRun RunTest(const Knobs& k) { return RunTest(k, ClockSet(k)); }

TEST(ClockSourceControlTest, AGoodDeviceLogsNoRowAndFallsBack) {
  const ClockRun run = RunTest(Knobs{});
  EXPECT_TRUE(run.rows.empty()) << testing::PrintToString(run.rows);
  EXPECT_EQ(run.log.Collected() & (TEST_STATUS_WARNING | TEST_STATUS_ERROR | TEST_STATUS_ABORT), 0u);
  // 0 Hz, the range check's MIN + 1 and MAX - 1, then the one frequency
  // above what the alternate setting carries (the MAX, 384000 Hz).
  EXPECT_EQ(run.frequencies, (std::vector<uint32_t>{0, 44101, 383999, 384000}));
  EXPECT_NE(run.log.Find("alternate setting 0x1 with sampling frequency 0x5DC00"), nullptr);
  EXPECT_NE(run.log.Find("Valid Alternate Setting Control for Class-Specific AS Interface Descriptor"), nullptr);
  // The streaming requests name the interface and entity 0.
  size_t streamingReads = 0;
  for (const tagTS_CONTROL_REQUEST& r : run.sent)
    if ((r.wIndex & 0xFF) == kStreaming) {
      ++streamingReads;
      EXPECT_EQ(r.wIndex >> 8, 0);
    }
  EXPECT_EQ(streamingReads, 3u);  // Active, then bSize, then the bitmap
}

struct FaultCase {
  const char* name;
  Knobs knobs;
  std::vector<uint32_t> rows;
  size_t aliveChecks;
};

Knobs With(const std::function<void(Knobs&)>& change) {
  Knobs k;
  change(k);
  return k;
}

class ClockFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(ClockFaultTest, LogsItsRowsInOrder) {
  const FaultCase& c = GetParam();
  const ClockRun run = RunTest(c.knobs);
  EXPECT_EQ(run.rows, c.rows);
  EXPECT_EQ(run.aliveChecks, c.aliveChecks);
  EXPECT_EQ(run.log.Collected() & TEST_STATUS_ABORT, 0u);
}

// Alive checks of a good device: the refused SET CUR and GET RANGE of Clock
// Validity.
INSTANTIATE_TEST_SUITE_P(
    Steps, ClockFaultTest,
    testing::Values(
        FaultCase{"good_external_clock", With([](Knobs& k) { k.external = true; }), {}, 3},
        FaultCase{"external_takes_0_hz", With([](Knobs& k) { k.external = true, k.takesZero = true; }), {517, 518}, 3},
        FaultCase{"internal_refuses_0_hz", With([](Knobs& k) { k.refusesZero = true; }), {}, 3},
        FaultCase{"frequency_cur_stalls", With([](Knobs& k) { k.stalls = {{kClock, 1, 0x01}}; }), {43, 39, 514}, 3},
        // the clock's RANGE and the fall-back's RANGE
        FaultCase{"frequency_range_stalls", With([](Knobs& k) { k.stalls = {{kClock, 1, 0x02}}; }),
                  {515, 43, 39, 515, 43, 39}, 4},
        FaultCase{"frequency_min_above_max",
                  With([](Knobs& k) {
                    k.range = Concat({{1, 0}, Le16(48000), Le16(0), Le16(44100), Le16(0), {1, 0, 0, 0}});
                  }),
                  {302}, 2},  // its SET CURs taken: the range check reports no failure
        FaultCase{"validity_cur_stalls", With([](Knobs& k) { k.stalls = {{kClock, 2, 0x01, 1}}; }), {43, 39, 520}, 3},
        FaultCase{"validity_takes_set_cur", With([](Knobs& k) { k.validityTakesSet = true; }), {520}, 2},
        FaultCase{"validity_answers_range", With([](Knobs& k) { k.validityAnswersRange = true; }), {521}, 1},
        FaultCase{"no_fallback", With([](Knobs& k) { k.noFallback = true; }), {535, 537}, 2},
        FaultCase{"valid_bit_kept", With([](Knobs& k) { k.validBitKept = true; }), {551}, 2},
        FaultCase{"set_interface_fails", With([](Knobs& k) { k.setInterfaceFails = true; }), {555}, 2},
        FaultCase{"high_frequency_refused", With([](Knobs& k) { k.refusesHighFrequency = true, k.carried = 383999; }),
                  {}, 2},
        // the range check's MAX - 1 (383999) refused; then the fall-back's SET CUR too
        FaultCase{"range_check_set_cur_refused", With([](Knobs& k) { k.refusesHighFrequency = true; }), {519}, 4},
        FaultCase{"active_cur_stalls", With([](Knobs& k) { k.stalls = {{0, 1, 0x01}}; }), {534, 539, 541, 542}, 3},
        FaultCase{"valid_size_stalls", With([](Knobs& k) { k.stalls = {{0, 2, 0x01, 1}}; }), {544, 545, 546, 548},
                  3},
        FaultCase{"valid_bitmap_stalls", With([](Knobs& k) { k.stalls = {{0, 2, 0x01, 2}}; }),
                  {544, 545, 546, 548, 549, 550, 551, 552, 553, 554}, 3},
        // no limit above the setting: no fall-back check, no streaming request
        FaultCase{"everything_fits",
                  With([](Knobs& k) {
                    k.range = Concat({{1, 0}, Le16(44100), Le16(0), Le16(48000), Le16(0), {1, 0, 0, 0}});
                  }),
                  {}, 2},
        // both limits checked, each falling back
        FaultCase{"full_speed_checks_both", With([](Knobs& k) { k.speed = UsbFullSpeed, k.carried = 40000; }), {}, 2},
        // the alternate setting is not valid to begin with: bit kept, no fault
        FaultCase{"bsize_0", With([](Knobs& k) { k.validSize = 0, k.validBitKept = true; }), {}, 2},
        FaultCase{"bsize_120_cut_to_buffer", With([](Knobs& k) { k.validSize = 120, k.validBitKept = true; }), {551},
                  2}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// At full speed both limits of the range need the fall-back check: a
// check that fails, or ends early, leaves the next one to run all the same.
struct SecondCheckCase {
  const char* name;
  std::function<void(Knobs&)> change;
  std::vector<uint32_t> rowsOfOneCheck;
};

class SecondCheckTest : public testing::TestWithParam<SecondCheckCase> {};

TEST_P(SecondCheckTest, RunsAfterTheFirst) {
  Knobs k;
  k.speed = UsbFullSpeed;
  k.carried = 40000;
  GetParam().change(k);
  const ClockRun run = RunTest(k);
  std::vector<uint32_t> twice = GetParam().rowsOfOneCheck;
  twice.insert(twice.end(), GetParam().rowsOfOneCheck.begin(), GetParam().rowsOfOneCheck.end());
  EXPECT_EQ(run.rows, twice);
  EXPECT_EQ(run.log.Collected() & TEST_STATUS_ABORT, 0u);
  size_t checks = 0;
  for (const LineSeen& l : run.log.lines)
    if (l.text.find("Set Interface failed") != std::string::npos ||
        l.text.find("Active Alternate Setting Control for") != std::string::npos)
      ++checks;
  EXPECT_EQ(checks, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Fallback, SecondCheckTest,
    testing::Values(
        SecondCheckCase{"good", [](Knobs&) {}, {}},
        SecondCheckCase{"set_interface_fails", [](Knobs& k) { k.setInterfaceFails = true; }, {555}},
        SecondCheckCase{"no_fallback", [](Knobs& k) { k.noFallback = true; }, {535, 537}},
        SecondCheckCase{"valid_bit_kept", [](Knobs& k) { k.validBitKept = true; }, {551}},
        SecondCheckCase{"active_cur_stalls", [](Knobs& k) { k.stalls = {{0, 1, 0x01}}; }, {534, 539, 541, 542}},
        SecondCheckCase{"valid_size_stalls", [](Knobs& k) { k.stalls = {{0, 2, 0x01, 1}}; }, {544, 545, 546, 548}},
        SecondCheckCase{"valid_bitmap_stalls", [](Knobs& k) { k.stalls = {{0, 2, 0x01, 2}}; },
                        {544, 545, 546, 548, 549, 550, 551, 552, 553, 554}},
        SecondCheckCase{"no_valid_control", [](Knobs& k) { k.asControls = 0x01; }, {}},
        // a read that moves no byte of the value fails as a STALL does
        SecondCheckCase{"valid_answers_nothing", [](Knobs& k) { k.validAnswersNothing = true; },
                        {544, 545, 546, 548}},
        SecondCheckCase{"active_answers_nothing", [](Knobs& k) { k.activeAnswersNothing = true; },
                        {534, 539, 541, 542}}),
    [](const testing::TestParamInfo<SecondCheckCase>& info) { return std::string(info.param.name); });

TEST(ClockSourceControlTest, ValidAlternateSettingsReadIsCutToTheBuffer) {
  Knobs k;
  k.validSize = 200;
  const ClockRun run = RunTest(k);
  uint16_t longest = 0;
  for (const tagTS_CONTROL_REQUEST& r : run.sent)
    if ((r.wIndex & 0xFF) == kStreaming && (r.wValue >> 8) == 2) longest = std::max(longest, r.inLength);
  EXPECT_EQ(longest, 100);
}

TEST(ClockSourceControlTest, EachSubRangeLimitAboveTheSettingGetsItsOwnCheck) {
  Knobs k;
  k.setInterfaceFails = true;
  k.speed = UsbFullSpeed;
  // sub-ranges 44100..192000 and 200000..384000: every limit above the setting
  k.range = Concat({{2, 0}, Le16(44100), Le16(0), Le16(0xEE00), Le16(0x0002), {1, 0, 0, 0}, Le16(0x0D40),
                    Le16(0x0003), Le16(0xDC00), Le16(0x0005), {1, 0, 0, 0}});
  const ClockRun run = RunTest(k);
  EXPECT_EQ(run.rows, (std::vector<uint32_t>{555, 555, 555, 555}));
  std::vector<std::string> lines;
  for (const LineSeen& l : run.log.lines)
    if (l.text.find("Set Interface failed") != std::string::npos) {
      EXPECT_EQ(l.status, TEST_STATUS_ERROR);
      lines.push_back(l.text);
    }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Set Interface failed for Interface number:1. Alternate setting : 1.",
                       "Set Interface failed for Interface number : 1. Alternate setting : 1.",
                       "Set Interface failed for Interface number:1. Alternate setting : 1.",
                       "Set Interface failed for Interface number : 1. Alternate setting : 1.",
                   }));
}

TEST(ClockSourceControlTest, SuperSpeedSendsTheRangeButNoFallbackCheck) {
  Knobs k;
  k.speed = UsbSuperSpeed;
  const ClockRun run = RunTest(k);
  EXPECT_TRUE(run.rows.empty());
  size_t ranges = 0;
  for (const tagTS_CONTROL_REQUEST& r : run.sent)
    if (r.bRequest == 0x02 && (r.wValue >> 8) == 1 && (r.wIndex >> 8) == kClock) ++ranges;
  EXPECT_EQ(ranges, 4u);  // two stages for the control, two for the streaming interface
  EXPECT_EQ(run.log.Find("Active Alternate Setting Control for"), nullptr);
}

TEST(ClockSourceControlTest, AbsentControlsAreLoggedAndSkipped) {
  Knobs k;
  k.clockControls = 0;
  k.asControls = 0x01;  // no Valid Alternate Settings Control
  const ClockRun run = RunTest(k);
  EXPECT_TRUE(run.rows.empty());
  const LineSeen* frequency = run.log.Find("Clock Frequency Control is not present in Clock Source Descriptor with "
                                           "Clock ID : 0x9");
  ASSERT_NE(frequency, nullptr);
  EXPECT_EQ(frequency->status, TEST_STATUS_INFO);
  const LineSeen* validity = run.log.Find("Clock Validity Control is not present");
  ASSERT_NE(validity, nullptr);
  EXPECT_EQ(validity->status, TEST_STATUS_WARNING);
  const LineSeen* valid = run.log.Find("Valid Alternate Setting Control is not present in Class-Specific AS "
                                      "Interface Descriptor with interface no : 0x1");
  ASSERT_NE(valid, nullptr);
  EXPECT_EQ(valid->status, TEST_STATUS_WARNING);
  EXPECT_EQ(run.frequencies, (std::vector<uint32_t>{384000}));  // the fall-back's only
}

TEST(ClockSourceControlTest, NoActiveAlternateSettingControlSkipsTheInterface) {
  Knobs k;
  k.asControls = 0;
  const ClockRun run = RunTest(k);
  EXPECT_NE(run.log.Find("Active Alternate Setting Control is not present in Class-Specific AS Interface "
                         "Descriptor with interface no : 0x1"),
            nullptr);
  EXPECT_EQ(run.frequencies, (std::vector<uint32_t>{0, 44101, 383999}));
}

TEST(ClockSourceControlTest, AnOutputTerminalLinkCountsItsSourceChannels) {
  Knobs k;
  const ClockRun run = RunTest(k, ClockSet(k, 6));
  EXPECT_TRUE(run.rows.empty());
  // IT 1's two channels reach OT 6: 384000 Hz still needs the fall-back
  EXPECT_EQ(run.frequencies.back(), 384000u);
}

TEST(ClockSourceControlTest, ALinkToNothingPassesTheInterfaceOver) {
  Knobs k;
  const ClockRun run = RunTest(k, ClockSet(k, 0x33));
  EXPECT_EQ(run.frequencies, (std::vector<uint32_t>{0, 44101, 383999}));
  EXPECT_EQ(run.log.Collected() & (TEST_STATUS_WARNING | TEST_STATUS_ERROR), 0u);
}

// A setting linked to no terminal (0), or one without an Active Alternate
// Setting Control, is passed over and the walk goes on to its end, where
// the missing clock source is said.
TEST(ClockSourceControlTest, ASettingPassedOverLetsTheWalkGoOn) {
  for (const uint8_t controls : {uint8_t{0x05}, uint8_t{0x00}}) {
    Knobs k;
    k.asControls = controls;
    const ClockRun run = RunTest(k, ClockSet(k, controls == 0 ? 1 : 0, false));
    ASSERT_FALSE(run.log.lines.empty());
    EXPECT_EQ(run.log.lines.back().text, "Clock Source Descriptor is not present, so skipping this Test case.")
        << int(controls);
    EXPECT_TRUE(run.rows.empty());
  }
}

TEST(ClockSourceControlTest, WithoutClockSourceTheStreamingStepsStillRun) {
  Knobs k;
  const ClockRun run = RunTest(k, ClockSet(k, 1, false));
  const LineSeen* skip = run.log.Find("Clock Source Descriptor is not present, so skipping this Test case.");
  ASSERT_NE(skip, nullptr);
  EXPECT_EQ(skip->status, TEST_STATUS_INFO);
  EXPECT_EQ(skip->style, uac3::Style::NotFound);
  EXPECT_EQ(run.log.lines.back().text, skip->text);
  // the clock's GET RANGE for the streaming interface
  EXPECT_TRUE(std::any_of(run.sent.begin(), run.sent.end(),
                          [](const tagTS_CONTROL_REQUEST& r) { return r.bRequest == 0x02 && (r.wIndex >> 8) == kClock; }));
}

TEST(ClockSourceControlTest, AFailedRecoveryEndsTheTest) {
  Knobs k;
  k.alive = static_cast<RETURN_CODE>(0x80004000u);
  k.stalls = {{kClock, 1, 0x01}};
  const ClockRun run = RunTest(k);
  EXPECT_EQ(run.rows, (std::vector<uint32_t>{43, 39, 514}));
  EXPECT_NE(run.log.Find("Could not recover the device. (Status = 0x80004000)"), nullptr);
  EXPECT_EQ(run.aliveChecks, 1u);
  EXPECT_TRUE(run.frequencies.empty());
}

TEST(ClockSourceControlTest, TheValidBitOfAnAlternateSettingIsFoundInItsByte) {
  Knobs k;
  k.validSize = 2;
  k.validBitKept = true;
  Bytes set = ClockSet(k);
  const Bytes alt = {0x09, 0x04, kStreaming, kAlt};
  const auto at = std::search(set.begin(), set.end(), alt.begin(), alt.end());
  ASSERT_NE(at, set.end());
  at[3] = 9;  // alternate setting 9: bit 1 of byte 1
  // the bench marks settings 0, 1 and 8 valid: setting 9 is not, though
  // bit 1 of byte 0 and bit 0 of byte 1 are set
  const ClockRun run = RunTest(k, set);
  EXPECT_TRUE(run.rows.empty()) << testing::PrintToString(run.rows);
  EXPECT_NE(run.log.Find("alternate setting 0x9"), nullptr);
}

// Alternate setting 7 is the top bit of the first bitmap byte: the bench
// marks settings 0 and 1 valid, not 7.
TEST(ClockSourceControlTest, TheValidBitOfAlternateSettingSevenIsTheTopBitOfTheFirstByte) {
  Knobs k;
  k.validBitKept = true;
  Bytes set = ClockSet(k);
  const Bytes alt = {0x09, 0x04, kStreaming, kAlt};
  const auto at = std::search(set.begin(), set.end(), alt.begin(), alt.end());
  ASSERT_NE(at, set.end());
  at[3] = 7;
  const ClockRun run = RunTest(k, set);
  EXPECT_TRUE(run.rows.empty()) << testing::PrintToString(run.rows);
  EXPECT_NE(run.log.Find("alternate setting 0x7"), nullptr);
}

// Every declared pair of the Sampling Frequency control runs its steps, a
// read-only one too.
TEST(ClockSourceControlTest, AnyDeclaredFrequencyPairRunsTheFrequencySteps) {
  for (uint8_t controls : {0x05, 0x06, 0x07}) {
    Knobs k;
    k.clockControls = controls;
    const ClockRun run = RunTest(k);
    EXPECT_EQ(run.frequencies, (std::vector<uint32_t>{0, 44101, 383999, 384000})) << int(controls);
    EXPECT_EQ(run.log.Find("Clock Frequency Control is not present"), nullptr) << int(controls);
  }
}

// An alternate setting whose interface descriptor ends the configuration has
// nothing to check: the walk ends as usual, with its skip line.
TEST(ClockSourceControlTest, AStreamingSettingThatEndsTheConfigurationIsPassedOver) {
  Knobs k;
  Bytes set = ClockSet(k, 1, false, false);
  set.resize(set.size() - 23);  // the AS interface descriptor after alternate setting 1
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  ASSERT_EQ(set[set.size() - 9 + 1], 0x04);
  const ClockRun run = RunTest(k, set);
  EXPECT_TRUE(run.sent.empty());
  ASSERT_FALSE(run.log.lines.empty());
  EXPECT_EQ(run.log.lines.back().text, "Clock Source Descriptor is not present, so skipping this Test case.");
}

// A descriptor of interface type shorter than an interface descriptor is not
// one: an 8-byte one of AudioControl subclass is not searched for a header.
TEST(ClockSourceControlTest, AnInterfaceDescriptorShorterThanNineBytesIsNotWalked) {
  Knobs k;
  Bytes set = ClockSet(k);
  const Bytes shortInterface = {0x08, 0x04, 0x05, 0x00, 0x00, 0x01, 0x01, 0x30};
  set.insert(set.end(), shortInterface.begin(), shortInterface.end());
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  const ClockRun run = RunTest(k, set);
  EXPECT_TRUE(run.rows.empty());
  EXPECT_EQ(run.log.Collected() & TEST_STATUS_ABORT, 0u);
  EXPECT_EQ(run.log.Find("Class specific header descriptor is not present."), nullptr);
}

TEST(ClockSourceControlTest, AFailedRecoveryInTheFallbackEndsTheTest) {
  Knobs k;
  k.speed = UsbFullSpeed;  // two checks
  k.carried = 40000;
  k.clockControls = 0x03;  // no Clock Validity: the clock steps need no recovery
  k.stalls = {{0, 1, 0x01}};
  k.alive = static_cast<RETURN_CODE>(0x80004000u);
  const ClockRun run = RunTest(k);
  EXPECT_EQ(run.rows, (std::vector<uint32_t>{534, 539, 541, 542}));
  EXPECT_NE(run.log.Find("Could not recover the device. (Status = 0x80004000)"), nullptr);
  EXPECT_EQ(run.aliveChecks, 1u);
}

TEST(ClockSourceControlTest, AFailedStreamingRangeIsRecoveredAndTheWalkGoesOn) {
  Knobs k;
  k.stalls = {{kClock, 1, 0x02}};
  const ClockRun run = RunTest(k, ClockSet(k, 1, false));
  EXPECT_EQ(run.rows, (std::vector<uint32_t>{515, 43, 39}));
  EXPECT_EQ(run.aliveChecks, 1u);
  ASSERT_FALSE(run.log.lines.empty());
  EXPECT_EQ(run.log.lines.back().text, "Clock Source Descriptor is not present, so skipping this Test case.");
}

TEST(ClockSourceControlTest, AStreamingSettingWithoutEndpointIsPassedOver) {
  Knobs k;
  const ClockRun run = RunTest(k, ClockSet(k, 1, false, false));
  EXPECT_TRUE(run.rows.empty());
  EXPECT_TRUE(std::none_of(run.sent.begin(), run.sent.end(),
                           [](const tagTS_CONTROL_REQUEST& r) { return (r.wIndex >> 8) == kClock; }));
  ASSERT_FALSE(run.log.lines.empty());
  EXPECT_EQ(run.log.lines.back().text, "Clock Source Descriptor is not present, so skipping this Test case.");
}

TEST(ClockSourceControlTest, TheAlternateSettingNumberChoosesTheSettingNotItsEndpointCount) {
  Knobs k;
  Bytes set = ClockSet(k);
  // alternate setting 1 declaring no endpoint (its endpoint follows all the same)
  const Bytes alt = {0x09, 0x04, kStreaming, kAlt, 0x01};
  const auto at = std::search(set.begin(), set.end(), alt.begin(), alt.end());
  ASSERT_NE(at, set.end());
  at[4] = 0;
  const ClockRun run = RunTest(k, set);
  EXPECT_EQ(run.frequencies.back(), 384000u);
}

// The requests of a run, without their buffers.
std::vector<std::array<uint32_t, 5>> RequestsOf(const ClockRun& run) {
  std::vector<std::array<uint32_t, 5>> requests;
  for (const tagTS_CONTROL_REQUEST& r : run.sent)
    requests.push_back({r.bRequest, r.direction, r.wValue, r.wIndex, r.direction != 0 ? r.inLength : r.outLength});
  return requests;
}

// Alternate setting 0 is where a fall-back lands and moves no data, so it is
// not checked even when a zero-bandwidth AS interface descriptor that
// declares the Active Alternate Setting Control follows it: the run sends
// what it sends without that descriptor.
TEST(ClockSourceControlTest, AlternateSettingZeroIsNotCheckedForAFallBack) {
  Knobs k;
  const Bytes plain = ClockSet(k);
  Bytes set = plain;
  const Bytes zero = {0x09, 0x04, kStreaming, 0x00};
  const auto at = std::search(set.begin(), set.end(), zero.begin(), zero.end());
  ASSERT_NE(at, set.end());
  // linked to IT 1, cluster 1, subslot and bit resolution 0
  const Bytes general = {0x17, 0x24, 0x01, 0x01, k.asControls, 0, 0, 0, 0x01, 0x00, 0x01, 0,
                         0,    0,    0,    0,    0,            0, 0, 0, 0,    0,    0};
  set.insert(at + 9, general.begin(), general.end());
  set[2] = static_cast<uint8_t>(set.size() & 0xFF);
  set[3] = static_cast<uint8_t>(set.size() >> 8);
  const ClockRun run = RunTest(k, set);
  EXPECT_TRUE(run.rows.empty()) << testing::PrintToString(run.rows);
  EXPECT_EQ(RequestsOf(run), RequestsOf(RunTest(k, plain)));
  EXPECT_EQ(run.log.Find("alternate setting 0x0 "), nullptr);
}

TEST(ClockSourceControlTest, AnAudioControlInterfaceWithoutHeaderAborts) {
  Bytes set = {0x09, 0x02, 0x00, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32};
  const Bytes ac = Interface(0, 0x01, 0x30);
  set.insert(set.end(), ac.begin(), ac.end());
  set[2] = static_cast<uint8_t>(set.size());
  const ClockRun run = RunTest(Knobs{}, set);
  EXPECT_NE(run.log.Find("Class specific header descriptor is not present."), nullptr);
  // the test ends there: no skip line follows the abort
  EXPECT_EQ(run.log.Find("Clock Source Descriptor is not present"), nullptr);
  EXPECT_NE(run.log.Collected() & TEST_STATUS_ABORT, 0u);
  EXPECT_TRUE(run.sent.empty());
}

}  // namespace
}  // namespace clock_source_controls_test
