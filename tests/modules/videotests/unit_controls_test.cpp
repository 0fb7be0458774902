// The selector unit, analog video and extension unit rows over the course,
// against a scripted unit behind the request seam: each control answers the
// requests of its mask at its own length; a selector the unit lacks stalls
// with code 6, a request the control lacks with code 7.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include <videotests/unit_control_tests.h>

#include "request_fake.h"
#include "video_fixtures.h"

namespace unit_controls_test {

namespace vt = uvctest;
using uvctest::Bytes;

constexpr uint8_t kUnit = 2;

// Request mask bits of what a control answers (GET_CUR 0x01 .. GET_DEF 0x80).
constexpr uint8_t kAnswersAll = 0xFF;

struct Control {
  uint16_t length = 1;
  int64_t cur = 1, min = 1, max = 2, res = 1, def = 1;
  uint8_t info = 0x03;
  uint8_t answers = kAnswersAll;
  bool acceptInvalid = false;
  bool refuseValid = false;
  bool curTimesOut = false;          // GET_CUR gets no answer in time
  bool lenTimesOut = false;          // GET_LEN gets no answer in time
  std::optional<uint16_t> getLen;    // GET_LEN answers this, not the length
};

class UnitDevice {
 public:
  explicit UnitDevice(std::map<uint8_t, Control> controls) : controls_(std::move(controls)) {}
  uint8_t code = 0;
  // (bRequest, selector) of every request to the unit, in order.
  std::vector<std::pair<uint8_t, uint8_t>> requests;
  std::vector<int64_t> writes;

  RETURN_CODE Send(const tagTS_CONTROL_REQUEST& r) {
    if ((r.wIndex >> 8) == 0) {
      if (r.pInBuffer != nullptr && r.inLength >= 1) *static_cast<uint8_t*>(r.pInBuffer) = code;
      return 1;
    }
    const auto selector = static_cast<uint8_t>(r.wValue >> 8);
    requests.emplace_back(r.bRequest, selector);
    const auto found = controls_.find(selector);
    if (found == controls_.end()) return Stalled(6);
    Control& c = found->second;
    const uint8_t bit = Bit(r.bRequest);
    if ((c.answers & bit) == 0) return Stalled(7);
    code = 0;
    switch (r.bRequest) {
      case uvc::kGetCur: return c.curTimesOut ? uvc::kTransferTimedOut : Answer(r, c.cur, c.length);
      case uvc::kGetMin: return Answer(r, c.min, c.length);
      case uvc::kGetMax: return Answer(r, c.max, c.length);
      case uvc::kGetRes: return Answer(r, c.res, c.length);
      case uvc::kGetDef: return Answer(r, c.def, c.length);
      case uvc::kGetInfo: return Answer(r, c.info, 1);
      case uvc::kGetLen: return c.lenTimesOut ? uvc::kTransferTimedOut : Answer(r, c.getLen.value_or(c.length), 2);
      case uvc::kSetCur: return Set(c, r);
      default: return Stalled(7);
    }
  }
  size_t Sent(uint8_t bRequest) const {
    return static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                             [bRequest](const auto& r) { return r.first == bRequest; }));
  }

 private:
  static uint8_t Bit(uint8_t bRequest) {
    switch (bRequest) {
      case uvc::kSetCur: return 0x02;
      case uvc::kGetCur: return 0x01;
      case uvc::kGetMin: return 0x04;
      case uvc::kGetMax: return 0x08;
      case uvc::kGetRes: return 0x10;
      case uvc::kGetLen: return 0x20;
      case uvc::kGetInfo: return 0x40;
      case uvc::kGetDef: return 0x80;
      default: return 0;
    }
  }
  RETURN_CODE Stalled(uint8_t c) {
    code = c;
    return uvc::kStalled;
  }
  static RETURN_CODE Answer(const tagTS_CONTROL_REQUEST& r, int64_t value, uint16_t length) {
    const uint16_t n = std::min<uint16_t>(length, static_cast<uint16_t>(r.inLength));
    for (uint16_t i = 0; i < n; ++i)
      static_cast<uint8_t*>(r.pInBuffer)[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    return n;
  }
  RETURN_CODE Set(Control& c, const tagTS_CONTROL_REQUEST& r) {
    if (r.outLength != c.length) return Stalled(7);
    int64_t value = 0;
    for (uint16_t i = 0; i < c.length && i < 8; ++i)
      value |= static_cast<int64_t>(static_cast<const uint8_t*>(r.pOutBuffer)[i]) << (8 * i);
    writes.push_back(value);
    const bool valid = value >= c.min && value <= c.max && (c.res == 0 || (value - c.min) % c.res == 0);
    if (valid && c.refuseValid) return Stalled(4);
    if (!valid && !c.acceptInvalid) return Stalled(4);
    c.cur = value;
    return c.length;
  }
  std::map<uint8_t, Control> controls_;
};

struct UnitRun {
  vt::FakeFunction fake;
  uvc::RequestServices services;
  TEST_STATUS status = 0;

  UnitRun(UnitDevice& device, const Bytes& entity, const uvc::ControlTestRow& row, bool endpoint = true) {
    services = fake.Services();
    services.send = [&device](const tagTS_CONTROL_REQUEST& r) { return device.Send(r); };
    uvc::CourseServices course;
    course.requests = [this]() -> const uvc::RequestServices& { return services; };
    course.openStatusEndpoint = [endpoint](uvc::Position, uint16_t) { return endpoint; };
    course.closeStatusEndpoint = [] {};
    const Bytes configuration = vt::SingleEntityFunction(entity);
    const uvc::BlockView block(configuration.data(), configuration.size());
    status = uvc::RunControlCourse(row, course, block, static_cast<uint16_t>(configuration.size()),
                                   TEST_STATUS_SUCCESS);
  }
  std::vector<uint32_t> Tags() const {
    std::vector<uint32_t> tags;
    for (const auto& r : fake.rows) tags.push_back(r.second);
    return tags;
  }
};

Control With(Control c, const std::function<void(Control&)>& change) {
  change(c);
  return c;
}

// ---------------------------------------------------------------- selector unit

Bytes SelectorUnit(uint8_t pins) {
  Bytes u = {0, 0x24, 0x04, kUnit, pins};
  for (uint8_t i = 0; i < pins; ++i) u.push_back(static_cast<uint8_t>(i + 1));
  u.push_back(0);
  u[0] = static_cast<uint8_t>(u.size());
  return u;
}

// The Input Select control of a unit of `pins` inputs: pin 1 of 1..pins;
// it has no default, so a GET_DEF stalls (and the course never asks one).
Control InputSelect(uint8_t pins, const std::function<void(Control&)>& change = [](Control&) {}) {
  Control c;
  c.max = pins;
  c.answers = 0x7F;  // no GET_DEF
  return With(c, change);
}

struct SelectorCase {
  const char* name;
  uint8_t pins;
  Control control;
  std::vector<uint32_t> tags;
  const char* line = "";
};

class SelectorCases : public testing::TestWithParam<SelectorCase> {};

TEST_P(SelectorCases, RowsOfTheUnit) {
  const SelectorCase& c = GetParam();
  UnitDevice device({{0x01, c.control}});
  UnitRun run(device, SelectorUnit(c.pins), uvc::SelectorUnitRow());
  EXPECT_EQ(run.Tags(), c.tags);
  EXPECT_EQ((run.status & TEST_STATUS_FAIL) != 0, !c.tags.empty());
  if (c.line[0] != '\0') { EXPECT_TRUE(run.fake.Has(TEST_STATUS_ERROR, c.line)) << c.line; }
}

INSTANTIATE_TEST_SUITE_P(
    Pins, SelectorCases,
    testing::Values(
        SelectorCase{"TwoPinsGood", 2, InputSelect(2), {}},
        // a MAX below bNrInPins leaves a pin unused, which is allowed
        SelectorCase{"Max2Of3Pins", 3, InputSelect(3, [](Control& s) { s.max = 2; }), {}},
        SelectorCase{"Max4Of3Pins", 3, InputSelect(3, [](Control& s) { s.max = 4; }), {935},
                     "GET_MAX is not consistnet with bNrInputPins."},
        SelectorCase{"Min2", 3, InputSelect(3, [](Control& s) { s.min = s.cur = 2; }), {933},
                     "GET_MIN reported other than 1."},
        SelectorCase{"Res2", 3, InputSelect(3, [](Control& s) { s.res = 2; }), {934}, "GET_RES reported other than 1."},
        // pin 0 is read, and tested further: its write-back is refused
        SelectorCase{"ReadsPin0", 2, InputSelect(2, [](Control& s) { s.cur = 0; }), {937, 798, 798},
                     "Selector Unit GET_CUR reported invalid value."},
        SelectorCase{"ReadsPastThePins", 2, InputSelect(2, [](Control& s) { s.cur = 3; }), {937, 798, 798}},
        SelectorCase{"TakesOutOfRange", 2, InputSelect(2, [](Control& s) { s.acceptInvalid = true; }), {936},
                     "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value)."},
        SelectorCase{"RefusesEveryPin", 2, InputSelect(2, [](Control& s) { s.refuseValid = true; }), {798, 798, 938},
                     "SET_CUR Failed with a valid value."},
        // GET_RES lies outside the mandatory set, yet its STALL is a missing
        // request; RES stays 0, so it is not 1 either, and pins 1 to 2 cannot be walked
        SelectorCase{"ResStalls", 2, InputSelect(2, [](Control& s) { s.answers = 0x6F; }), {798, 934, 938},
                     "Video Control does not support the mandatory Request : GET_RES."}),
    [](const testing::TestParamInfo<SelectorCase>& info) { return std::string(info.param.name); });

// A selector unit whose GET_CUR stalls fails on its own row, and nothing
// more is asked of it; one that does not answer in time ends silently.
TEST(SelectorUnit, AnUnreadableControlEndsTheUnit) {
  struct Case {
    Control control;
    std::vector<uint32_t> tags;
  };
  for (const Case& c : {Case{InputSelect(2, [](Control& s) { s.answers = 0x7E; }), {939}},
                        Case{InputSelect(2, [](Control& s) { s.curTimesOut = true; }), {}}}) {
    UnitDevice device({{0x01, c.control}});
    UnitRun run(device, SelectorUnit(2), uvc::SelectorUnitRow());
    EXPECT_EQ(run.Tags(), c.tags);
    ASSERT_FALSE(device.requests.empty());
    EXPECT_EQ(device.requests.back().first, uvc::kGetCur) << "no request after the failed GET_CUR";
  }
  UnitDevice device({{0x01, InputSelect(2, [](Control& s) { s.answers = 0x7E; })}});
  UnitRun run(device, SelectorUnit(2), uvc::SelectorUnitRow());
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_ERROR,
                           "A selector Unit Descriptor is present but selctor unit control is not supported\n"));
}

// ---------------------------------------------------------------- analog video

// A processing unit whose bmControls has `bmControls.size()` bytes.
Bytes ProcessingUnit(std::vector<uint8_t> bmControls) {
  Bytes u = {0, 0x24, 0x05, kUnit, 1, 0, 0, static_cast<uint8_t>(bmControls.size())};
  u.insert(u.end(), bmControls.begin(), bmControls.end());
  u.push_back(0);
  u[0] = static_cast<uint8_t>(u.size());
  return u;
}

Control ReadOnly(uint8_t value) {
  Control c;
  c.cur = value;
  c.info = 0x01;
  c.answers = 0x61;  // GET_CUR, GET_LEN, GET_INFO
  return c;
}

struct AnalogCase {
  const char* name;
  uvc::AnalogVideoTest test;
  uint8_t value;
  std::vector<uint32_t> tags;
  const char* line;
  TEST_STATUS lineStatus;
};

class AnalogCases : public testing::TestWithParam<AnalogCase> {};

TEST_P(AnalogCases, ValueReadAgainstTheRange) {
  const AnalogCase& c = GetParam();
  const bool standard = c.test == uvc::AnalogVideoTest::Standard;
  UnitDevice device({{static_cast<uint8_t>(standard ? 0x11 : 0x12), ReadOnly(c.value)}});
  UnitRun run(device, ProcessingUnit({0, 0, static_cast<uint8_t>(standard ? 0x01 : 0x02)}), uvc::AnalogVideoRow(c.test));
  EXPECT_EQ(run.Tags(), c.tags);
  EXPECT_TRUE(run.fake.Has(c.lineStatus, c.line)) << c.line;
  EXPECT_TRUE(device.writes.empty()) << "a read-only control is never written";
}

INSTANTIATE_TEST_SUITE_P(
    Values, AnalogCases,
    testing::Values(
        AnalogCase{"Standard5", uvc::AnalogVideoTest::Standard, 5, {},
                   "Analog Video Standard Control returned a valid value : 5.", TEST_STATUS_INFO},
        AnalogCase{"Standard6", uvc::AnalogVideoTest::Standard, 6, {1020},
                   "Analog Video Standard Control returned an invalid value : 6.", TEST_STATUS_ERROR},
        AnalogCase{"Lock1", uvc::AnalogVideoTest::LockStatus, 1, {},
                   "Analog Video Lock Status Control returned a valid value : 1.", TEST_STATUS_INFO},
        AnalogCase{"Lock2", uvc::AnalogVideoTest::LockStatus, 2, {1021},
                   "Analog Video Lock Status Control returned an invalid value : 2.", TEST_STATUS_ERROR},
        // the byte prints as its unsigned value
        AnalogCase{"Lock0x80", uvc::AnalogVideoTest::LockStatus, 0x80, {1021},
                   "Analog Video Lock Status Control returned an invalid value : 128.", TEST_STATUS_ERROR}),
    [](const testing::TestParamInfo<AnalogCase>& info) { return std::string(info.param.name); });

// A UVC 1.1 unit (bControlSize 2) has neither control: a GET_CUR on it
// must stall with invalid control.
TEST(AnalogVideo, AUnitOfControlSize2HasNeither) {
  struct Case {
    std::map<uint8_t, Control> controls;
    uint8_t code;
    std::vector<uint32_t> tags;
  };
  for (const Case& c : {Case{{}, 6, {}}, Case{{{0x11, ReadOnly(1)}}, 0, {794}}}) {
    UnitDevice device(c.controls);
    UnitRun run(device, ProcessingUnit({0xFF, 0xFF}), uvc::AnalogVideoRow(uvc::AnalogVideoTest::Standard));
    EXPECT_EQ(run.Tags(), c.tags);
    if (c.tags.empty()) {
      EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "ANALOG_VIDEO_STANDARD_CONTROL Control is not supported."));
    } else {
      EXPECT_TRUE(run.fake.Has(TEST_STATUS_ERROR,
                               "The ANALOG_VIDEO_STANDARD_CONTROL Control should not be supported, not listed in "
                               "bmControls\n"));
    }
  }
}

TEST(AnalogVideo, AStalledReadIsMissingAndJudgesNoValue) {
  Control stalls = ReadOnly(0);
  stalls.answers = 0x60;
  UnitDevice device({{0x12, stalls}});
  UnitRun run(device, ProcessingUnit({0, 0, 0x02}), uvc::AnalogVideoRow(uvc::AnalogVideoTest::LockStatus));
  EXPECT_EQ(run.Tags(), (std::vector<uint32_t>{795, 798}));
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_ERROR, "The expected Analog Video Lock Status Control is missing."));
  for (const auto& line : run.fake.Texts()) EXPECT_EQ(line.find("returned a"), std::string::npos) << line;
}

// ---------------------------------------------------------------- extension unit

// An extension unit of one input pin: bNumControls, bControlSize (as given),
// the bmControls bytes and iExtension.
Bytes ExtensionUnit(uint8_t numControls, uint8_t controlSize, std::vector<uint8_t> bmControls) {
  Bytes u = {0, 0x24, 0x06, kUnit};
  for (int i = 0; i < 16; ++i) u.push_back(static_cast<uint8_t>(0xA0 + i));
  u.insert(u.end(), {numControls, 1, 1, controlSize});
  u.insert(u.end(), bmControls.begin(), bmControls.end());
  u.push_back(0);
  u[0] = static_cast<uint8_t>(u.size());
  return u;
}

Control Vendor(uint16_t length) {
  Control c;
  c.length = length;
  c.cur = c.def = 0;
  c.min = 0;
  c.max = 0xFF;
  return c;
}

struct ExtensionCase {
  const char* name;
  uint8_t numControls;
  uint8_t controlSize;
  std::vector<uint8_t> bmControls;
  std::map<uint8_t, Control> controls;
  std::vector<uint32_t> tags;
  std::vector<uint8_t> asked;  // the selectors asked GET_LEN, in order
  const char* line = "";
};

class ExtensionCases : public testing::TestWithParam<ExtensionCase> {};

TEST_P(ExtensionCases, EveryBitJudgedByTheDescriptor) {
  const ExtensionCase& c = GetParam();
  UnitDevice device(c.controls);
  UnitRun run(device, ExtensionUnit(c.numControls, c.controlSize, c.bmControls), uvc::ExtensionUnitRow());
  EXPECT_EQ(run.Tags(), c.tags);
  EXPECT_EQ((run.status & TEST_STATUS_FAIL) != 0, !c.tags.empty());
  std::vector<uint8_t> asked;
  for (const auto& [request, selector] : device.requests)
    if (request == uvc::kGetLen && (asked.empty() || asked.back() != selector)) asked.push_back(selector);
  EXPECT_EQ(asked, c.asked);
  if (c.line[0] != '\0') { EXPECT_NE(run.fake.Find(c.line), nullptr) << c.line; }
}

std::vector<uint8_t> Selectors(uint8_t first, uint8_t last) {
  std::vector<uint8_t> all;
  for (unsigned s = first; s <= last; ++s) all.push_back(static_cast<uint8_t>(s));
  return all;
}

Control LengthSays(uint16_t length, uint16_t says) {
  Control c = Vendor(length);
  c.getLen = says;
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Units, ExtensionCases,
    testing::Values(
        ExtensionCase{"Good", 3, 1, {0x05}, {{1, Vendor(1)}, {3, Vendor(4)}}, {}, Selectors(1, 8),
                      "Extension Unit Control number 2 is effectively not supported."},
        ExtensionCase{"ControlSize0", 3, 0, {0x05}, {{1, Vendor(1)}, {3, Vendor(4)}}, {}, {}},
        // a bControlSize from 0x80 on is negative: nothing is walked
        ExtensionCase{"ControlSize0x80", 3, 0x80, {0x05}, {{1, Vendor(1)}, {3, Vendor(4)}}, {}, {}},
        ExtensionCase{"ThirdBitAboveCount2", 2, 1, {0x07}, {{1, Vendor(1)}, {2, Vendor(2)}, {3, Vendor(4)}}, {1024},
                      Selectors(1, 8), "Extension Unit Control number 3 is supported but is above bNumControl."},
        // bNumControls from 0x80 on lists no control
        ExtensionCase{"CountFrom0x80", 0x80, 1, {0x01}, {}, {1024}, Selectors(1, 8),
                      "Extension Unit Control number 1 should not be supported(no control above bNumControl should "
                      "be supported)."},
        ExtensionCase{"UnlistedAnswer", 4, 1, {0x05}, {{1, Vendor(1)}, {2, Vendor(1)}, {3, Vendor(4)}, {4, Vendor(2)}},
                      {1023, 1023}, Selectors(1, 8),
                      "Extension Unit Control number 4 should not be supported(not listed in bmControls)."},
        ExtensionCase{"ListedStalls", 3, 1, {0x05}, {{3, Vendor(4)}}, {1022}, Selectors(1, 8),
                      "An expected Extension Unit Control is missing."},
        ExtensionCase{"LengthLies", 1, 1, {0x01}, {{1, LengthSays(1, 4)}}, {806}, Selectors(1, 8),
                      "Some of The requests does not return the correct size of parameter."},
        // the second byte's bits are controls 9 to 16, printed in hexadecimal
        ExtensionCase{"Control10IsA", 10, 2, {0x00, 0x02}, {{10, Vendor(2)}}, {}, Selectors(1, 16),
                      "Extension Unit Control number a is supported."},
        // bControlSize 3, but the descriptor holds one bmControls byte (and iExtension): only what is there is read
        ExtensionCase{"SizeOverrunsTheDescriptor", 1, 3, {0x01}, {{1, Vendor(1)}}, {}, Selectors(1, 16)}),
    [](const testing::TestParamInfo<ExtensionCase>& info) { return std::string(info.param.name); });

// Only a control whose GET_INFO reports D2 is said to be disabled due to
// Automatic Mode.
TEST(ExtensionUnit, OnlyAControlDisabledByAutoModeIsSaidToBe) {
  Control disabled = Vendor(4);
  disabled.info = 0x07;  // GET, SET, disabled due to automatic mode
  UnitDevice device({{1, Vendor(1)}, {3, disabled}});
  UnitRun run(device, ExtensionUnit(3, 1, {0x05}), uvc::ExtensionUnitRow());
  const std::vector<std::string> texts = run.fake.Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "The Control is disabled due to Automatic Mode."), 1);
}

// Every extension unit of the function is walked, not only the first.
TEST(ExtensionUnit, EveryUnitOfTheFunctionIsWalked) {
  UnitDevice device({{1, Vendor(1)}, {3, Vendor(4)}});
  Bytes second = ExtensionUnit(3, 1, {0x05});
  second[3] = kUnit + 1;
  UnitRun run(device, vt::Concat({ExtensionUnit(3, 1, {0x05}), second}), uvc::ExtensionUnitRow());
  EXPECT_EQ(run.Tags(), std::vector<uint32_t>{});
  const std::vector<std::string> texts = run.fake.Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Extension Unit Control number 3 is supported."), 2);
}

// A listed control that stalls GET_LEN is asked nothing more but GET_INFO.
TEST(ExtensionUnit, AMissingControlIsAskedOnlyItsInfo) {
  UnitDevice device({});
  UnitRun run(device, ExtensionUnit(1, 1, {0x01}), uvc::ExtensionUnitRow());
  std::vector<uint8_t> toControl1;
  for (const auto& [request, selector] : device.requests)
    if (selector == 1) toControl1.push_back(request);
  EXPECT_EQ(toControl1, (std::vector<uint8_t>{uvc::kGetLen, uvc::kGetInfo}));
}

// A GET_LEN that gets no answer in time is no STALL: the listed control is
// not reported missing, the unlisted one not effectively absent.
TEST(ExtensionUnit, AnUnansweredGetLenIsNoStall) {
  Control silent = Vendor(1);
  silent.lenTimesOut = true;
  UnitDevice device({{1, silent}, {2, silent}});
  UnitRun run(device, ExtensionUnit(1, 1, {0x01}), uvc::ExtensionUnitRow());
  EXPECT_EQ(run.fake.Find("An expected Extension Unit Control is missing."), nullptr);
  EXPECT_EQ(run.fake.Find("Extension Unit Control number 2 is effectively not supported."), nullptr);
  EXPECT_NE(run.fake.Find("Extension Unit Control number 3 is effectively not supported."), nullptr);
}

// A vendor control need not take SET_CUR: the request support check tries it as optional.
TEST(ExtensionUnit, SetCurIsAnOptionalRequest) {
  UnitDevice device({{1, Vendor(1)}});
  UnitRun run(device, ExtensionUnit(1, 1, {0x01}), uvc::ExtensionUnitRow());
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "Video Control supports the optional request : SET_CUR."));
}

// Bits past control 255 have no selector: they are counted, not walked.
TEST(ExtensionUnit, BitsPastSelector255AreCountedNotWalked) {
  std::vector<uint8_t> bits(33, 0);
  bits[31] = 0x80;  // control 256
  bits[32] = 0x0F;  // 257 to 260
  UnitDevice device({});
  UnitRun run(device, ExtensionUnit(0x7F, 33, bits), uvc::ExtensionUnitRow());
  EXPECT_EQ(device.Sent(uvc::kGetLen), 255u);
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO,
                           "5 bmControls bits lie past control selector 255 and are not walked: no selector names them."));
}

// An asynchronous control of a function without an interrupt endpoint ends the whole test.
TEST(ExtensionUnit, AnAsynchronousControlWithoutEndpointAborts) {
  Control async = Vendor(1);
  async.info = 0x13;
  UnitDevice device({{1, async}, {2, Vendor(2)}});
  UnitRun run(device, ExtensionUnit(2, 1, {0x03}), uvc::ExtensionUnitRow(), false);
  EXPECT_NE(run.status & TEST_STATUS_ABORT, 0u);
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_ABORT, "Control is asynchronous, but there is no Interrupt Endpoint."));
  for (const auto& [request, selector] : device.requests) EXPECT_EQ(selector, 1) << "control 2 is never reached";
}

}  // namespace unit_controls_test
