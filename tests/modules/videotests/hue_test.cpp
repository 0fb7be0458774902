// The hue control tests over the course against a modelled processing unit
// with Hue and Hue, Auto: the pre-step that switches Hue, Auto to manual,
// the default of 0, and the cross-check of Hue, Auto in both orders for
// each asynchronous flag, with and without a status buffer, and its faults.
#include <gtest/gtest.h>

#include <videotests/auto_twin_tests.h>
#include <videotests/hue_tests.h>

#include "model_unit.h"

namespace hue_test {

using uvctest::Bytes;
using uvctest::ModelUnit;

constexpr uint8_t kUnit = 2;
constexpr uint8_t kHue = 0x06;
constexpr uint8_t kHueAuto = 0x10;
constexpr uint16_t kHueAndAuto = 0x0804;  // D2, D11

struct CourseRun : uvctest::UnitCourseRun {
  CourseRun(ModelUnit& unit, const uvc::ControlTestRow& row, bool classEndpoint = true, uint16_t bmControls = kHueAndAuto,
            uint8_t controlSize = 2)
      : UnitCourseRun(unit, row, kUnit, bmControls, classEndpoint, controlSize) {}
};

ModelUnit HueUnit(uint8_t mode, uint8_t twinInfo = 0x03, uint8_t hueInfo = 0x03) {
  ModelUnit unit;
  unit.unit = kUnit;
  uvctest::ModelControl hue;
  hue.length = 2;
  hue.fields = {ModelUnit::Field(0, 2, true, -10, 10, 0)};
  hue.info = hueInfo;
  unit.controls[kHue] = hue;
  unit.controls[kHueAuto] = ModelUnit::Switch(mode, {kHue});
  unit.controls[kHueAuto].info = twinInfo;
  return unit;
}

// ---------------------------------------------------------------- the Hue test

TEST(HueTest, SwitchesHueAutoToManualAndPasses) {
  ModelUnit unit = HueUnit(1);
  const CourseRun run(unit, uvc::HueRow());
  EXPECT_EQ(run.Tags(), std::vector<uint32_t>{});
  EXPECT_EQ(run.status & TEST_STATUS_FAIL, 0u);
  EXPECT_EQ(unit.Cur(kHueAuto), 0) << "left manual";
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "Hue Control is effectively supported."));
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "Completed 20 SET Requests."));
}

TEST(HueTest, FoundManualSaysSo) {
  ModelUnit unit = HueUnit(0);
  const CourseRun run(unit, uvc::HueRow());
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "Hue Control is already in Manual Mode\n"));
  EXPECT_EQ(std::count(unit.requests.begin(), unit.requests.end(), std::make_pair(uvc::kSetCur, kHueAuto)), 0);
}

// bControlSize 1 has no Hue, Auto whatever its bits: Hue is tested as it is.
TEST(HueTest, UnitOfOneByteHasNoHueAuto) {
  ModelUnit unit = HueUnit(0);
  const CourseRun run(unit, uvc::HueRow(), true, kHueAndAuto, 1);
  EXPECT_TRUE(run.fake.Has(
      TEST_STATUS_INFO, "Hue Control is not able to be set in Manual Mode or Auto Mode, Hue Auto Control is not supported\n"));
  EXPECT_EQ(std::count_if(unit.requests.begin(), unit.requests.end(), [](auto r) { return r.second == kHueAuto; }), 0);
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "Hue Control is effectively supported.")) << "the course goes on";
}

struct DefaultCase {
  int64_t min, max, def;
  std::vector<uint32_t> tags;
};
class HueDefault : public testing::TestWithParam<DefaultCase> {};
TEST_P(HueDefault, IsZeroWithinTheRange) {
  ModelUnit unit = HueUnit(0);
  unit.controls[kHue].fields[0].min = GetParam().min;
  unit.controls[kHue].fields[0].max = GetParam().max;
  unit.controls[kHue].fields[0].def = GetParam().def;
  unit.controls[kHue].fields[0].cur = GetParam().min;
  const CourseRun run(unit, uvc::HueRow());
  EXPECT_EQ(run.Tags(), GetParam().tags);
}
INSTANTIATE_TEST_SUITE_P(Defaults, HueDefault,
                         testing::Values(DefaultCase{-10, 10, 0, {}}, DefaultCase{-10, 10, 5, {961}},
                                         DefaultCase{1, 10, 0, {802}}, DefaultCase{-10, 10, 12, {802, 961}}));

// A Hue, Auto that stays on leaves Hue disabled: only the request check's
// SET_CUR try reaches Hue (refused with "wrong state", not "invalid
// request": 798); steps 15, 22 and 23 are skipped.
TEST(HueTest, HeldHueIsNotWritten) {
  ModelUnit unit = HueUnit(1);
  unit.controls[kHueAuto].refuseValid = true;
  const CourseRun run(unit, uvc::HueRow());
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "The Control is disabled due to Automatic Mode."));
  EXPECT_EQ(std::count(unit.requests.begin(), unit.requests.end(), std::make_pair(uvc::kSetCur, kHue)), 1);
  EXPECT_EQ(run.Tags(), std::vector<uint32_t>{798});
}

// Without a status buffer a pre-step switch that fails is the missing
// interrupt (then Hue, held and AutoUpdate, fails the request check and
// the interrupt endpoint check).
TEST(HueTest, RefusedSwitchWithoutStatusBufferIsMissingInterrupt) {
  ModelUnit unit = HueUnit(1);
  unit.controls[kHueAuto].refuseValid = true;
  const CourseRun run(unit, uvc::HueRow(), false);
  EXPECT_EQ(run.Tags(), (std::vector<uint32_t>{969, 798, 799}));
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_ERROR,
                           "Hue Control did not send any Control Change notification event when changing the control "
                           "from Automatic to manual Mode\n"));
}

// ---------------------------------------------------------------- the Hue Auto test

struct OrderCase {
  const char* name;
  uint8_t mode;         // found: 1 order A, else order B
  bool twinAsynchronous;
  bool hueAsynchronous;
  bool classEndpoint;
};
class HueAutoOrders : public testing::TestWithParam<OrderCase> {};

TEST_P(HueAutoOrders, PassAndLeaveTheModeFound) {
  const OrderCase& c = GetParam();
  ModelUnit unit = HueUnit(c.mode, c.twinAsynchronous ? 0x13 : 0x03, c.hueAsynchronous ? 0x13 : 0x03);
  const CourseRun run(unit, uvc::HueAutoRow(1), c.classEndpoint);
  EXPECT_EQ(run.Tags(), std::vector<uint32_t>{}) << testing::PrintToString(run.fake.Texts());
  EXPECT_EQ(unit.Cur(kHueAuto), c.mode);
  size_t hueWrites = 0;
  for (const auto& r : unit.requests) hueWrites += r == std::make_pair(uvc::kSetCur, kHue);
  // Order A writes Hue twice; order B without a status buffer skips both.
  EXPECT_EQ(hueWrites, c.mode == 1 || c.classEndpoint ? 2u : 0u);
  const char* manual = "Hue Control accepts SET Requests.";
  EXPECT_EQ(run.fake.Find(manual) != nullptr, c.mode == 1 || c.classEndpoint);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, HueAutoOrders,
    testing::Values(OrderCase{"OrderASynchronous", 1, false, false, true},
                    OrderCase{"OrderATwinAsynchronous", 1, true, false, true},
                    OrderCase{"OrderAHueAsynchronous", 1, false, true, true},
                    OrderCase{"OrderABothAsynchronous", 1, true, true, true},
                    OrderCase{"OrderBSynchronous", 0, false, false, true},
                    OrderCase{"OrderBTwinAsynchronous", 0, true, false, true},
                    OrderCase{"OrderBHueAsynchronous", 0, false, true, true},
                    OrderCase{"OrderBBothAsynchronous", 0, true, true, true},
                    OrderCase{"OrderANoStatusBuffer", 1, false, false, false},
                    OrderCase{"OrderBNoStatusBuffer", 0, false, false, false}),
    [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

struct FaultCase {
  const char* name;
  uint8_t mode;
  std::function<void(ModelUnit&)> fault;
  std::vector<uint32_t> tags;
  uint8_t version = 1;
};
class HueAutoFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(HueAutoFaults, LogTheirRows) {
  ModelUnit unit = HueUnit(GetParam().mode);
  GetParam().fault(unit);
  const CourseRun run(unit, uvc::HueAutoRow(GetParam().version));
  EXPECT_EQ(run.Tags(), GetParam().tags) << testing::PrintToString(run.fake.Texts());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HueAutoFaults,
    testing::Values(
        // Its own value written back is refused, in the request check and at step 15.
        FaultCase{"CurrentTwo", 0, [](ModelUnit& u) { u.controls[kHueAuto].fields[0].cur = 2; }, {966, 798, 798}},
        FaultCase{"DefaultTwo", 0, [](ModelUnit& u) { u.controls[kHueAuto].fields[0].def = 2; }, {967}},
        // Taken and kept: order B from mode 2.
        FaultCase{"TakesTwo", 0, [](ModelUnit& u) { u.controls[kHueAuto].acceptInvalid = true; }, {965}},
        FaultCase{"RefusesSwitchOrderA", 1, [](ModelUnit& u) { u.controls[kHueAuto].refuseValid = true; },
                  {798, 798, 968, 968}},
        FaultCase{"RefusesSwitchOrderB", 0, [](ModelUnit& u) { u.controls[kHueAuto].refuseValid = true; },
                  {798, 798, 968, 968}},
        FaultCase{"NoInfoChangeOrderA", 1, [](ModelUnit& u) { u.controls[kHueAuto].noInfoChange = true; },
                  {969, 969, 964}},
        FaultCase{"NoInfoChangeOrderB", 0, [](ModelUnit& u) { u.controls[kHueAuto].noInfoChange = true; },
                  {969, 964, 969}},
        FaultCase{"InfoChangeWithoutD2OrderA", 1,
                  [](ModelUnit& u) { u.controls[kHueAuto].infoChangeWithoutD2 = true; }, {969, 964}},
        FaultCase{"InfoChangeWithoutD2OrderB", 0,
                  [](ModelUnit& u) { u.controls[kHueAuto].infoChangeWithoutD2 = true; }, {969, 964}},
        // An asynchronous twin whose own value change comes first fails both checks.
        FaultCase{"OwnPacketFirst", 0,
                  [](ModelUnit& u) {
                    u.controls[kHueAuto].info = 0x13;
                    u.controls[kHueAuto].ownPacketFirst = true;
                  },
                  {969, 964, 969}},
        FaultCase{"HueTakenInAutoOrderA", 1, [](ModelUnit& u) { u.controls[kHue].ignoresTwin = true; }, {970}},
        FaultCase{"HueTakenInAutoOrderB", 0, [](ModelUnit& u) { u.controls[kHue].ignoresTwin = true; }, {970}},
        FaultCase{"HueRefusedInManual", 0, [](ModelUnit& u) { u.controls[kHue].refuseValid = true; }, {971}},
        FaultCase{"HueCodeFourInAuto", 1, [](ModelUnit& u) { u.controls[kHue].heldCode = 4; }, {972}},
        FaultCase{"HueCodeFourInAutoUvc11", 1, [](ModelUnit& u) { u.controls[kHue].heldCode = 4; }, {}, 0}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// An asynchronous Hue without the status endpoint object ends the test.
TEST(HueAutoTest, AsynchronousHueWithoutEndpointEndsTheTest) {
  ModelUnit unit = HueUnit(1, 0x03, 0x13);
  uvctest::FakeFunction fake;
  uvc::RequestServices services = unit.Services(fake, false);
  uvc::CourseServices course;
  course.requests = [&services]() -> const uvc::RequestServices& { return services; };
  course.openStatusEndpoint = [](uvc::Position, uint16_t) { return false; };
  course.closeStatusEndpoint = [] {};
  const Bytes configuration = uvctest::UnitFunction(uvctest::ProcessingUnitWith(kUnit, kHueAndAuto), true);
  const uvc::BlockView block(configuration.data(), configuration.size());
  const TEST_STATUS status = uvc::RunControlCourse(uvc::HueAutoRow(0), course, block,
                                                   static_cast<uint16_t>(configuration.size()), TEST_STATUS_SUCCESS);
  EXPECT_NE(status & TEST_STATUS_ABORT, 0u);
  EXPECT_TRUE(fake.Has(TEST_STATUS_ABORT, "Control is asynchronous, but there is no Interrupt Endpoint."));
  EXPECT_EQ(std::count_if(unit.requests.begin(), unit.requests.end(), [](auto r) { return r.first == uvc::kSetCur; }),
            0);
}

// An asynchronous Hue written in manual mode: a read is started before the
// write and awaited after it; when no packet comes, the read ends at the
// wait's time-out (cancelled). The write's own status decides either way.
// (The write refused in automatic mode is not awaited.)
TEST(HueAutoTest, AsynchronousHueWriteAwaitsItsPacketAndEndsAReadThatGetsNone) {
  for (const bool noPacket : {false, true}) {
    SCOPED_TRACE(noPacket ? "no packet" : "its packet");
    ModelUnit unit = HueUnit(1, 0x03, 0x13);
    unit.controls[kHue].noPacket = noPacket;
    const CourseRun run(unit, uvc::HueAutoRow(1));
    EXPECT_EQ(run.Tags(), std::vector<uint32_t>{}) << testing::PrintToString(run.fake.Texts());
    EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "Hue Control accepts SET Requests."));
    EXPECT_EQ(run.fake.cancels, noPacket ? 1 : 0);
  }
}

// Order A tells the missing info change of its first switch (off) apart
// from that of its switch back on.
TEST(HueAutoTest, OrderATellsItsFirstSwitchApart) {
  ModelUnit unit = HueUnit(1);
  unit.controls[kHueAuto].noInfoChange = true;
  const CourseRun run(unit, uvc::HueAutoRow(1));
  EXPECT_NE(run.fake.Find("Hue Control did not send a Control Change Interrupt when Hue Auto value changed."), nullptr);
  EXPECT_NE(run.fake.Find("Hue Control did not send any Control Change Interrupt when Hue Auto value changed."), nullptr);
}

// Packets judged: type, unit, event, selector, attribute and the bit.
TEST(HueAutoTest, InfoChangeIsJudgedByte) {
  const uint8_t good[6] = {1, kUnit, 0, kHue, 1, 0x0F};
  EXPECT_TRUE(uvc::IsHeldInfoChange(good, kUnit, kHue, 0x04, true));
  EXPECT_FALSE(uvc::IsHeldInfoChange(good, kUnit, kHue, 0x04, false));
  for (size_t i = 0; i < 5; ++i) {
    uint8_t bad[6];
    std::copy(std::begin(good), std::end(good), bad);
    bad[i] = static_cast<uint8_t>(bad[i] + 1);
    EXPECT_FALSE(uvc::IsHeldInfoChange(bad, kUnit, kHue, 0x04, true)) << i;
  }
  const uint8_t bitThreeOnly[6] = {1, kUnit, 0, kHue, 1, 0x08};
  EXPECT_TRUE(uvc::IsHeldInfoChange(bitThreeOnly, kUnit, kHue, 0x08, true));
  EXPECT_FALSE(uvc::IsHeldInfoChange(bitThreeOnly, kUnit, kHue, 0x04, true));
}

}  // namespace hue_test
