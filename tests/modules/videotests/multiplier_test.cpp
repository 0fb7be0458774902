// The digital multiplier tests over the course against a modelled
// processing unit with the multiplier and its limit: the multiplier's write
// range ending at the limit (its DEF and RES still judged against MAX), the
// limit read, and the limit's linked check (unsigned limits, a limit one
// step wide) and their faults.
#include <gtest/gtest.h>

#include <algorithm>

#include <videotests/multiplier_tests.h>

#include "model_unit.h"

namespace multiplier_test {

using uvctest::Bytes;
using uvctest::ModelUnit;

constexpr uint8_t kUnit = 2;
constexpr uint8_t kMultiplier = 0x0E;
constexpr uint8_t kLimit = 0x0F;
constexpr uint16_t kBoth = 0xC000;  // D14, D15

struct CourseRun : uvctest::UnitCourseRun {
  CourseRun(ModelUnit& unit, const uvc::ControlTestRow& row, uint16_t bmControls = kBoth, bool classEndpoint = true,
            uint8_t controlSize = 2)
      : UnitCourseRun(unit, row, kUnit, bmControls, classEndpoint, controlSize) {}
};

// The values of the SET_CURs sent to a selector, in order (two bytes, as `isSigned` reads them).
std::vector<int64_t> Writes(const ModelUnit& unit, uint8_t selector, bool isSigned = true) {
  std::vector<int64_t> values;
  for (const auto& [to, out] : unit.writes) {
    if (to != selector || out.size() < 2) continue;
    const auto raw = static_cast<uint16_t>(out[0] | out[1] << 8);
    values.push_back(isSigned ? static_cast<int16_t>(raw) : raw);
  }
  return values;
}

// Multiplier 10..400, its limit 100..400 at `limit`.
ModelUnit MultiplierUnit(int64_t limit, bool isSigned = true) {
  ModelUnit unit;
  unit.unit = kUnit;
  uvctest::ModelControl multiplier;
  multiplier.fields = {ModelUnit::Field(0, 2, isSigned, 10, 400, 10)};
  multiplier.info = 0x0B;  // AutoUpdate: the limit moves it
  unit.controls[kMultiplier] = multiplier;
  uvctest::ModelControl limitControl;
  limitControl.fields = {ModelUnit::Field(0, 2, false, 100, 400, 400)};
  limitControl.fields[0].cur = limit;
  unit.controls[kLimit] = limitControl;
  return unit;
}

// ---------------------------------------------------------------- the multiplier test

// A limit of 100 below a MAX of 400: the out-of-bound tries and the range
// test end at 100, while DEF (200) and RES are judged against 400.
TEST(DigitalMultiplierTest, WritesEndAtTheLimit) {
  ModelUnit unit = MultiplierUnit(100);
  unit.controls[kMultiplier].fields[0].def = 200;
  const CourseRun run(unit, uvc::DigitalMultiplierRow());
  EXPECT_EQ(run.Tags(), std::vector<uint32_t>{}) << testing::PrintToString(run.fake.Texts());
  const std::vector<int64_t> writes = Writes(unit, kMultiplier);
  EXPECT_NE(std::find(writes.begin(), writes.end(), 101), writes.end()) << "the first value above the limit is tried";
  EXPECT_EQ(std::count_if(writes.begin(), writes.end(), [](int64_t v) { return v > 101 && v <= 400; }), 0);
  EXPECT_NE(std::find(writes.begin(), writes.end(), 99), writes.end());
  EXPECT_EQ(std::find(writes.begin(), writes.end(), 100), writes.end()) << "the range test stops below its end";
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "Completed 90 SET Requests."));
}

struct LimitReadCase {
  const char* name;
  uint16_t bmControls;
  bool limitPresent;
  uint8_t limitAnswers;
  int64_t limit;
  std::vector<uint32_t> tags;
  unsigned walked;  // values the range test sets (from 10 to the limit, or to MAX 400)
};
class MultiplierLimitRead : public testing::TestWithParam<LimitReadCase> {};
TEST_P(MultiplierLimitRead, FallsBackToMax) {
  ModelUnit unit = MultiplierUnit(GetParam().limit);
  unit.controls[kLimit].answers = GetParam().limitAnswers;
  if (!GetParam().limitPresent) unit.controls.erase(kLimit);
  const CourseRun run(unit, uvc::DigitalMultiplierRow(), GetParam().bmControls);
  EXPECT_EQ(run.Tags(), GetParam().tags);
  const std::string completed = "Completed " + std::to_string(GetParam().walked) + " SET Requests.";
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, completed)) << testing::PrintToString(run.fake.Texts());
}
INSTANTIATE_TEST_SUITE_P(
    Cases, MultiplierLimitRead,
    testing::Values(LimitReadCase{"LimitRead", kBoth, true, 0xFF, 100, {}, 90},
                    LimitReadCase{"LimitNotListed", 0x4000, false, 0xFF, 400, {}, 390},
                    // The limit at 400 cannot be read: the walk ends at MAX all the same.
                    LimitReadCase{"LimitGetCurStalls", kBoth, true, 0xFE, 400, {798}, 390}),
    [](const testing::TestParamInfo<LimitReadCase>& info) { return std::string(info.param.name); });

TEST(DigitalMultiplierTest, LimitStallIsLoggedWithItsCode) {
  ModelUnit unit = MultiplierUnit(100);
  unit.controls[kLimit].answers = 0xFE;
  const CourseRun run(unit, uvc::DigitalMultiplierRow());
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_ERROR,
                           "DIGITAL MULTIPLIER LIMIT CONTROL does not supprot the mandatory request :  GET_CUR."));
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "Video Control : the Request Error Code Control returned : 0x07."));
}

struct MultiplierFault {
  const char* name;
  std::function<void(ModelUnit&)> fault;
  std::vector<uint32_t> tags;
};
class MultiplierFaults : public testing::TestWithParam<MultiplierFault> {};
TEST_P(MultiplierFaults, LogTheirRows) {
  ModelUnit unit = MultiplierUnit(300);
  GetParam().fault(unit);
  const CourseRun run(unit, uvc::DigitalMultiplierRow());
  EXPECT_EQ(run.Tags(), GetParam().tags) << testing::PrintToString(run.fake.Texts());
}
INSTANTIATE_TEST_SUITE_P(
    Faults, MultiplierFaults,
    testing::Values(MultiplierFault{"ResTwo", [](ModelUnit& u) { u.controls[kMultiplier].fields[0].res = 2; }, {1016}},
                    MultiplierFault{"TakesAboveLimit", [](ModelUnit& u) { u.controls[kMultiplier].acceptInvalid = true; },
                                    {1015}},
                    // The request check's and step 15's writes are refused too.
                    MultiplierFault{"RefusesValid", [](ModelUnit& u) { u.controls[kMultiplier].refuseValid = true; },
                                    {798, 798, 1014}},
                    MultiplierFault{"DefaultAboveMax", [](ModelUnit& u) { u.controls[kMultiplier].fields[0].def = 401; },
                                    {802}},
                    // No RES (no RES checks): the range test cannot step from MIN to the limit.
                    MultiplierFault{"ResZero", [](ModelUnit& u) { u.controls[kMultiplier].fields[0].res = 0; },
                                    {1014}},
                    // Its value is outside too (its write-backs are refused); MIN is above the limit
                    // (300), so nothing is walked.
                    MultiplierFault{"MinAboveMax",
                                    [](ModelUnit& u) {
                                      u.controls[kMultiplier].fields[0].min = 350;
                                      u.controls[kMultiplier].fields[0].max = 340;
                                      u.controls[kMultiplier].fields[0].def = 345;
                                      u.controls[kMultiplier].fields[0].cur = 345;
                                    },
                                    {798, 798, 805, 802}}),
    [](const testing::TestParamInfo<MultiplierFault>& info) { return std::string(info.param.name); });

// D14 and D15 lie in the second bmControls byte: a unit of bControlSize 1
// has neither control, whatever the byte after its bmControls (here with
// both masks) holds.
struct OneByteCase {
  const char* name;
  const uvc::ControlTestRow& (*row)();
  const char* supported;
  const char* notSupported;
};
class OneByteUnit : public testing::TestWithParam<OneByteCase> {};
TEST_P(OneByteUnit, HasNeitherControl) {
  const OneByteCase& c = GetParam();
  ModelUnit unit = MultiplierUnit(300);
  unit.controls.erase(kMultiplier);
  unit.controls.erase(kLimit);
  const CourseRun run(unit, c.row(), kBoth, true, 1);
  EXPECT_EQ(run.fake.Find(c.supported), nullptr);
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, c.notSupported)) << testing::PrintToString(run.fake.Texts());
  EXPECT_EQ(run.Tags(), std::vector<uint32_t>{});
}
INSTANTIATE_TEST_SUITE_P(
    Cases, OneByteUnit,
    testing::Values(OneByteCase{"Multiplier", uvc::DigitalMultiplierRow,
                                "DIGITAL MULTIPLIER Control is supported, so beginning tests.",
                                "Digital multiplier Control is not supported."},
                    OneByteCase{"Limit", uvc::DigitalMultiplierLimitRow,
                                "Digital Multiplier Limit Control is supported, so beginning tests.",
                                "Digital Multiplier Limit Control is not supported."}),
    [](const testing::TestParamInfo<OneByteCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the limit test

TEST(DigitalMultiplierLimitTest, LoweredLimitBringsTheMultiplierDown) {
  ModelUnit unit = MultiplierUnit(400);
  const CourseRun run(unit, uvc::DigitalMultiplierLimitRow());
  EXPECT_EQ(run.Tags(), std::vector<uint32_t>{}) << testing::PrintToString(run.fake.Texts());
  const std::vector<int64_t> limits = Writes(unit, kLimit, false);
  // After the course's write-back and the out-of-bound tries: MAX, then 399, 299, 199.
  ASSERT_GE(limits.size(), 4u);
  EXPECT_EQ(std::vector<int64_t>(limits.end() - 4, limits.end()), (std::vector<int64_t>{400, 399, 299, 199}));
  EXPECT_EQ(Writes(unit, kMultiplier), std::vector<int64_t>{400});
  EXPECT_EQ(unit.Cur(kMultiplier), 199);
  EXPECT_EQ(unit.Cur(kLimit), 199);
}

// MAX = MIN + 1: the limit and the multiplier go to MAX and no linked step follows.
TEST(DigitalMultiplierLimitTest, OneStepWideLimitMakesNoLinkedStep) {
  ModelUnit unit = MultiplierUnit(101);
  unit.controls[kLimit].fields[0].max = 101;
  unit.controls[kLimit].fields[0].def = 101;
  const CourseRun run(unit, uvc::DigitalMultiplierLimitRow());
  EXPECT_EQ(run.Tags(), std::vector<uint32_t>{}) << testing::PrintToString(run.fake.Texts());
  const std::vector<int64_t> limits = Writes(unit, kLimit, false);
  ASSERT_FALSE(limits.empty());
  EXPECT_EQ(limits.back(), 101);
  EXPECT_EQ(Writes(unit, kMultiplier), std::vector<int64_t>{101});
}

// Limits above 32767 are unsigned: no MIN > MAX, and the walk runs down from MAX - 1.
TEST(DigitalMultiplierLimitTest, LimitsAbove32767CompareUnsigned) {
  ModelUnit unit = MultiplierUnit(0x8200, false);
  unit.controls[kMultiplier].fields[0].max = 0x8200;
  unit.controls[kLimit].fields[0] = ModelUnit::Field(0, 2, false, 0x8000, 0x8200, 0x8200);
  const CourseRun run(unit, uvc::DigitalMultiplierLimitRow());
  EXPECT_EQ(run.Tags(), std::vector<uint32_t>{}) << testing::PrintToString(run.fake.Texts());
  const std::vector<int64_t> limits = Writes(unit, kLimit, false);
  ASSERT_GE(limits.size(), 7u);
  EXPECT_EQ(std::vector<int64_t>(limits.end() - 7, limits.end()),
            (std::vector<int64_t>{0x8200, 0x81FF, 0x819B, 0x8137, 0x80D3, 0x806F, 0x800B}));
}

struct LimitFault {
  const char* name;
  std::function<void(ModelUnit&)> fault;
  std::vector<uint32_t> tags;
};
class LimitFaults : public testing::TestWithParam<LimitFault> {};
TEST_P(LimitFaults, LogTheirRows) {
  ModelUnit unit = MultiplierUnit(400);
  GetParam().fault(unit);
  const CourseRun run(unit, uvc::DigitalMultiplierLimitRow());
  EXPECT_EQ(run.Tags(), GetParam().tags) << testing::PrintToString(run.fake.Texts());
}
INSTANTIATE_TEST_SUITE_P(
    Faults, LimitFaults,
    // RES 2 from 100 leaves MAX - 1 off the grid: the first linked step is refused.
    testing::Values(LimitFault{"ResTwo", [](ModelUnit& u) { u.controls[kLimit].fields[0].res = 2; }, {1019, 1017}},
                    LimitFault{"TakesMaxPlusOne", [](ModelUnit& u) { u.controls[kLimit].acceptInvalid = true; }, {1018}},
                    LimitFault{"DoesNotClamp", [](ModelUnit& u) { u.controls[kLimit].noClamp = true; }, {1017}},
                    LimitFault{"DefaultOutside", [](ModelUnit& u) { u.controls[kLimit].fields[0].def = 99; }, {802}}),
    [](const testing::TestParamInfo<LimitFault>& info) { return std::string(info.param.name); });

// Without a status buffer the walk judges the limit read back alone.
TEST(DigitalMultiplierLimitTest, WithoutStatusBufferTheReadBackDecides) {
  ModelUnit unit = MultiplierUnit(400);
  unit.controls[kLimit].noClamp = true;
  const CourseRun run(unit, uvc::DigitalMultiplierLimitRow(), kBoth, false);
  EXPECT_EQ(run.Tags(), std::vector<uint32_t>{}) << testing::PrintToString(run.fake.Texts());
}

// Step b's refused multiplier is an error line only when the limit is
// asynchronous and there is no status buffer to show the refusal.
struct RefusedMultiplierCase {
  const char* name;
  bool limitAsynchronous;
  bool classEndpoint;
  bool multiplierRefuses;
  bool line;
  bool codeLine;  // a synchronous refusal reads and logs the Request Error Code
};
class RefusedMultiplier : public testing::TestWithParam<RefusedMultiplierCase> {};
TEST_P(RefusedMultiplier, LineOnlyWithoutAStatusBuffer) {
  ModelUnit unit = MultiplierUnit(400);
  if (GetParam().limitAsynchronous) {
    unit.controls[kLimit].info = 0x13;
    unit.controls[kMultiplier].info = 0x1B;  // its taken value is reported
  }
  unit.controls[kMultiplier].refuseValid = GetParam().multiplierRefuses;
  const CourseRun run(unit, uvc::DigitalMultiplierLimitRow(), kBoth, GetParam().classEndpoint);
  const uvctest::LoggedLine* line = run.fake.Find(" Unable to do a SET_CUR on the Digital Multiplier Control\n");
  EXPECT_EQ(line != nullptr, GetParam().line) << testing::PrintToString(run.fake.Texts());
  if (line != nullptr) { EXPECT_EQ(line->status, TEST_STATUS_ERROR); }
  EXPECT_EQ(run.fake.Has(TEST_STATUS_INFO, "Video Control : the Request Error Code Control returned : 0x04."),
            GetParam().codeLine);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedMultiplier,
    testing::Values(RefusedMultiplierCase{"AsynchronousWithoutBuffer", true, false, true, true, false},
                    RefusedMultiplierCase{"SynchronousWithoutBuffer", false, false, true, false, true},
                    RefusedMultiplierCase{"AsynchronousWithBuffer", true, true, true, false, false},
                    RefusedMultiplierCase{"AsynchronousTaken", true, false, false, false, false}),
    [](const testing::TestParamInfo<RefusedMultiplierCase>& info) { return std::string(info.param.name); });

}  // namespace multiplier_test
