// The white balance component tests over the course against a modelled
// processing unit with the component control and its Auto: each field
// judged by itself (MIN > MAX, DEF, the RES grid, invalid tries, the range
// walk), the pre-step, and the Auto's cross-check in both orders for each
// asynchronous flag, with and without a status buffer, and its faults.
#include <gtest/gtest.h>

#include <algorithm>

#include <videotests/component_tests.h>

#include "model_unit.h"

namespace component_test {

using uvctest::Bytes;
using uvctest::ModelField;
using uvctest::ModelUnit;

// The two selectors below key the fixture twice: the model files its controls under them, and the
// recorded requests are matched against them. Changing one changes both what is modelled and what
// is counted.
constexpr uint8_t kUnit = 2;
constexpr uint8_t kComponent = 0x0C;
constexpr uint8_t kAuto = 0x0D;
// Bit 7 is 0x0080 and bit 13 is 0x2000. A test that passes 0x0080 instead announces the component
// without its Auto.
constexpr uint16_t kComponentAndAuto = 0x2080;  // D7, D13

// The course has run by the time the object exists: the tests construct it and then only read its
// log and the unit. The unit is taken by reference, so the writes made during the run show in the
// caller's model and can be checked there.
struct CourseRun : uvctest::UnitCourseRun {
  // The base takes bmControls before classEndpoint, the reverse of the order here. Both types
  // convert to each other silently, so mixing them up would still compile.
  CourseRun(ModelUnit& unit, const uvc::ControlTestRow& row, bool classEndpoint = true,
            uint16_t bmControls = kComponentAndAuto, uint8_t controlSize = 2)
      : UnitCourseRun(unit, row, kUnit, bmControls, classEndpoint, controlSize) {}
};

// Blue -5..5 (DEF 0), red 0..10 (DEF 4); Auto at `mode`.
ModelUnit ComponentUnit(uint8_t mode, uint8_t autoInfo = 0x03, uint8_t componentInfo = 0x03) {
  ModelUnit unit;
  unit.unit = kUnit;
  uvctest::ModelControl component;
  // Two fields of two bytes each, at offsets 0 and 2, fill the four bytes. A field added or
  // widened below needs a new length here.
  component.length = 4;
  // Each range holds 11 values, -5..5 and 0..10, which is where the 11u + 11u of the walk test
  // comes from. Changing a range means changing that sum and the numbers in the field cases.
  component.fields = {ModelUnit::Field(0, 2, true, -5, 5, 0), ModelUnit::Field(2, 2, true, 0, 10, 4)};
  component.info = componentInfo;
  unit.controls[kComponent] = component;
  // The list names the control this switch governs, so the component answers according to the
  // mode.
  unit.controls[kAuto] = ModelUnit::Switch(mode, {kComponent});
  // This must follow the assignment above, which replaces the whole entry and would discard an
  // info value set earlier.
  unit.controls[kAuto].info = autoInfo;
  return unit;
}

// Counts the SET_CUR requests that reached one selector, whether the control took or refused them:
// a control without SET still counts 1 for the try it refuses. The cast makes the signed result of
// std::count comparable with the unsigned literals.
size_t SetCurs(const ModelUnit& unit, uint8_t selector) {
  return static_cast<size_t>(
      std::count(unit.requests.begin(), unit.requests.end(), std::make_pair(uvc::kSetCur, selector)));
}

// ---------------------------------------------------------------- the component test

TEST(ComponentTest, SwitchesAutoToManualAndWalksBothFields) {
  // Auto starts at 1, so the component is held until the course writes 0 to the switch.
  ModelUnit unit = ComponentUnit(1);
  const CourseRun run(unit, uvc::WhiteBalanceComponentRow());
  EXPECT_EQ(run.Tags(), std::vector<uint32_t>{}) << testing::PrintToString(run.fake.Texts());
  // The component test leaves Auto at 0, while the Auto test further down has to end in the mode
  // it found.
  EXPECT_EQ(unit.Cur(kAuto), 0);
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "White Balance Component Control is effectively supported."));
  // Step 15, the out-of-bound tries and each field's walk from MIN to MAX.
  EXPECT_GE(SetCurs(unit, kComponent), 1u + 11u + 11u);
}

TEST(ComponentTest, WithoutAutoTestsTheComponentAsItIs) {
  // The model still has an Auto control here; only bmControls hides it. A stray request to it
  // would therefore be recorded and caught by the count below.
  ModelUnit unit = ComponentUnit(0);
  const CourseRun run(unit, uvc::WhiteBalanceComponentRow(), true, 0x0080);
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO,
                           "White Balance Component Auto Control is not supported: testing the component in its current "
                           "mode."));
  // The lambda looks at the selector alone, so reads of the Auto count as much as writes do.
  EXPECT_EQ(std::count_if(unit.requests.begin(), unit.requests.end(), [](auto r) { return r.second == kAuto; }), 0);
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "White Balance Component Control is effectively supported."));
}

// One way to bend the otherwise passing unit, with the assertion rows the course must then log. An
// empty list means that the bent unit still passes.
struct FieldCase {
  const char* name;
  // Applied to the finished unit before the course starts, so the course sees the changed control
  // from its first request.
  std::function<void(ModelUnit&)> change;
  // Compared as a whole list, so order and repeats matter, not just which rows appear.
  std::vector<uint32_t> tags;
};
class ComponentFields : public testing::TestWithParam<FieldCase> {};
TEST_P(ComponentFields, AreJudgedApart) {
  // Mode 0 leaves the component writable from the start, so the rows come from the field that was
  // changed and not from the switch to manual.
  ModelUnit unit = ComponentUnit(0);
  GetParam().change(unit);
  const CourseRun run(unit, uvc::WhiteBalanceComponentRow());
  EXPECT_EQ(run.Tags(), GetParam().tags) << testing::PrintToString(run.fake.Texts());
}
// Returned by reference so that a case edits the model in place; a copy would leave the unit
// unchanged and the case would test nothing.
ModelField& Blue(ModelUnit& u) { return u.controls[kComponent].fields[0]; }
ModelField& Red(ModelUnit& u) { return u.controls[kComponent].fields[1]; }
// Rows come in pairs, blue before red: 999 and 1000 for MIN above MAX, 1001 and 1002 for DEF, 1003
// and 1004 for the walk. A case that bends one field shows its own row, plus the other field's
// walk when no whole value can be written.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComponentFields,
    testing::Values(
        // No blue value is valid: the value's write-back and the red walk fail too.
        FieldCase{"BlueMinAboveMax",
                  [](ModelUnit& u) {
                    Blue(u).min = 5;
                    Blue(u).max = -5;
                    // DEF 5 equals MIN but lies above MAX -5, so 1001 is logged beside 999. CUR
                    // moves along with it.
                    Blue(u).def = Blue(u).cur = 5;
                  },
                  {798, 999, 1001, 1004}},
        FieldCase{"RedMinAboveMax",
                  [](ModelUnit& u) {
                    // The mirror of the blue case: each write carries a red value too, so here it
                    // is the blue walk that fails, with 1003.
                    Red(u).min = 10;
                    Red(u).max = 0;
                    Red(u).def = Red(u).cur = 10;
                  },
                  {798, 1000, 1002, 1003}},
        FieldCase{"BlueDefaultOutside", [](ModelUnit& u) { Blue(u).def = 6; }, {1001}},
        FieldCase{"RedDefaultOutside", [](ModelUnit& u) { Red(u).def = -1; }, {1002}},
        // A DEF at either end of its field's range is inside it.
        FieldCase{"BlueDefaultAtMin", [](ModelUnit& u) { Blue(u).def = Blue(u).cur = -5; }, {}},
        FieldCase{"RedDefaultAtMax", [](ModelUnit& u) { Red(u).def = Red(u).cur = 10; }, {}},
        FieldCase{"BlueDefaultOffGrid",
                  [](ModelUnit& u) {
                    // From MIN -5 in steps of 2 the grid is -5, -3, -1, 1, 3, 5. DEF 0 is not on
                    // it, but the span of 10 divides evenly, so 802 comes without 804.
                    Blue(u).res = 2;
                    Blue(u).def = 0;
                    // CUR is moved from 0 to 1, which is on the new grid; otherwise the current
                    // value would be off the grid as well.
                    Blue(u).cur = 1;
                  },
                  {802}},
        FieldCase{"RedSpanOffGrid",
                  [](ModelUnit& u) {
                    // The span 0..10 leaves a remainder of 1 when divided by 3, which gives 804.
                    Red(u).res = 3;
                    // The 4 from ComponentUnit would be off a grid of 3 and add a DEF fault, so
                    // DEF and CUR move to 3.
                    Red(u).def = Red(u).cur = 3;
                  },
                  {804}},
        // RES 0 leaves that field's grid unjudged; the walk cannot step it.
        FieldCase{"RedResZero", [](ModelUnit& u) { Red(u).res = 0; }, {1004}},
        FieldCase{"TakesBothFieldsMaxPlusOne", [](ModelUnit& u) { u.controls[kComponent].acceptInvalid = true; },
                  {997, 998}},
        FieldCase{"RefusesValidValues", [](ModelUnit& u) { u.controls[kComponent].refuseValid = true; },
                  {798, 1003, 1004}}),
    [](const testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

// A component control whose GET_INFO reports no SET is written only by the
// request check's try, which it must refuse as an invalid request.
TEST(ComponentTest, NoSetInInfoNoWrites) {
  // The Auto's info has to be spelled out to reach the third argument. For the component, 0x01
  // keeps the GET bit and drops the SET bit of 0x03.
  ModelUnit unit = ComponentUnit(0, 0x03, 0x01);
  const CourseRun run(unit, uvc::WhiteBalanceComponentRow());
  EXPECT_EQ(SetCurs(unit, kComponent), 1u);
}

TEST(ComponentTest, RefusedSwitchWithoutStatusBufferIsMissingInterrupt) {
  ModelUnit unit = ComponentUnit(1);
  // The switch refuses even the valid 0, so Auto stays at 1 and the component stays held for the
  // whole run.
  unit.controls[kAuto].refuseValid = true;
  const CourseRun run(unit, uvc::WhiteBalanceComponentRow(), false);
  // With no class endpoint there is no status buffer to see an interrupt with, and 799 joins the
  // rows of the failed switch.
  EXPECT_EQ(run.Tags(), (std::vector<uint32_t>{1010, 798, 799}));
  EXPECT_EQ(SetCurs(unit, kComponent), 1u) << "held, only the request check tries it";
}

// ---------------------------------------------------------------- the component auto test

struct OrderCase {
  const char* name;
  // Picks the order of the cross-check: 1 starts in Auto and runs order A, 0 starts in manual and
  // runs order B.
  uint8_t mode;
  bool autoAsynchronous;
  bool componentAsynchronous;
  bool classEndpoint;
};
class ComponentAutoOrders : public testing::TestWithParam<OrderCase> {};

TEST_P(ComponentAutoOrders, PassAndLeaveTheModeFound) {
  const OrderCase& c = GetParam();
  // 0x13 is 0x03 with D4 added, the bit by which GET_INFO reports an asynchronous control.
  ModelUnit unit = ComponentUnit(c.mode, c.autoAsynchronous ? 0x13 : 0x03, c.componentAsynchronous ? 0x13 : 0x03);
  const CourseRun run(unit, uvc::WhiteBalanceComponentAutoRow(1), c.classEndpoint);
  EXPECT_EQ(run.Tags(), std::vector<uint32_t>{}) << testing::PrintToString(run.fake.Texts());
  // Both orders write the switch on their way, so this shows that the mode found at the start is
  // put back.
  EXPECT_EQ(unit.Cur(kAuto), c.mode);
  // The condition groups as (mode == 1 || classEndpoint) ? 2 : 0. Only OrderBNoStatusBuffer, with
  // mode 0 and no endpoint, expects no component write at all.
  EXPECT_EQ(SetCurs(unit, kComponent), c.mode == 1 || c.classEndpoint ? 2u : 0u);
}

// Both orders run with the four combinations of the two flags, and once more without a status
// buffer, there with both controls synchronous.
INSTANTIATE_TEST_SUITE_P(
    Flags, ComponentAutoOrders,
    testing::Values(OrderCase{"OrderASynchronous", 1, false, false, true},
                    OrderCase{"OrderAAutoAsynchronous", 1, true, false, true},
                    OrderCase{"OrderAComponentAsynchronous", 1, false, true, true},
                    OrderCase{"OrderABothAsynchronous", 1, true, true, true},
                    OrderCase{"OrderBSynchronous", 0, false, false, true},
                    OrderCase{"OrderBAutoAsynchronous", 0, true, false, true},
                    OrderCase{"OrderBComponentAsynchronous", 0, false, true, true},
                    OrderCase{"OrderBBothAsynchronous", 0, true, true, true},
                    OrderCase{"OrderANoStatusBuffer", 1, false, false, false},
                    OrderCase{"OrderBNoStatusBuffer", 0, false, false, false}),
    [](const testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// D13 lies in the second bmControls byte: a unit of bControlSize 1 has no
// White Balance Component, Auto, whatever the byte after its bmControls
// (here with the D13 mask) holds.
TEST(ComponentAutoTest, UnitOfOneByteHasNoAuto) {
  ModelUnit unit = ComponentUnit(0);
  // With the control gone from the model as well, the unit agrees with its one-byte bmControls;
  // only the mask passed below still has D13 set.
  unit.controls.erase(kAuto);
  const CourseRun run(unit, uvc::WhiteBalanceComponentAutoRow(1), true, kComponentAndAuto, 1);
  // A null result means the opening line of the Auto test was not logged, so the course stopped
  // before testing anything.
  EXPECT_EQ(run.fake.Find("WHITE BALANCE COMPONENT AUTO Control is supported, so beginning tests."), nullptr);
  EXPECT_TRUE(run.fake.Has(TEST_STATUS_INFO, "The White Balance Component Auto Control is not supported."));
  EXPECT_EQ(run.Tags(), std::vector<uint32_t>{}) << testing::PrintToString(run.fake.Texts());
}

struct FaultCase {
  const char* name;
  uint8_t mode;
  std::function<void(ModelUnit&)> fault;
  std::vector<uint32_t> tags;
  // Last and defaulted, so that a case names it only when it differs; CodeFourInAutoUvc11 passes
  // 0.
  uint8_t version = 1;
};
class ComponentAutoFaults : public testing::TestWithParam<FaultCase> {};
TEST_P(ComponentAutoFaults, LogTheirRows) {
  ModelUnit unit = ComponentUnit(GetParam().mode);
  GetParam().fault(unit);
  // The version goes into the row under test. The same code 4 from a held component gives 1013
  // with version 1 and nothing with version 0.
  const CourseRun run(unit, uvc::WhiteBalanceComponentAutoRow(GetParam().version));
  EXPECT_EQ(run.Tags(), GetParam().tags) << testing::PrintToString(run.fake.Texts());
}
// The same fault is often run in both orders because the position of a row shows which switch
// failed: NoInfoChange gives 1010, 1010, 1005 in order A but 1010, 1005, 1010 in order B.
INSTANTIATE_TEST_SUITE_P(
    Faults, ComponentAutoFaults,
    testing::Values(
        FaultCase{"CurrentTwo", 0, [](ModelUnit& u) { u.controls[kAuto].fields[0].cur = 2; }, {1007, 798, 798}},
        FaultCase{"DefaultTwo", 0, [](ModelUnit& u) { u.controls[kAuto].fields[0].def = 2; }, {1008}},
        FaultCase{"TakesTwo", 0, [](ModelUnit& u) { u.controls[kAuto].acceptInvalid = true; }, {1006}},
        FaultCase{"RefusesSwitchOrderA", 1, [](ModelUnit& u) { u.controls[kAuto].refuseValid = true; },
                  {798, 798, 1009, 1009}},
        FaultCase{"RefusesSwitchOrderB", 0, [](ModelUnit& u) { u.controls[kAuto].refuseValid = true; },
                  {798, 798, 1009, 1009}},
        FaultCase{"NoInfoChangeOrderA", 1, [](ModelUnit& u) { u.controls[kAuto].noInfoChange = true; },
                  {1010, 1010, 1005}},
        FaultCase{"NoInfoChangeOrderB", 0, [](ModelUnit& u) { u.controls[kAuto].noInfoChange = true; },
                  {1010, 1005, 1010}},
        // Order B's switch on is judged on D3, order A's on D2.
        FaultCase{"InfoChangeWithoutD3OrderA", 1, [](ModelUnit& u) { u.controls[kAuto].infoChangeWithoutD3 = true; },
                  {}},
        FaultCase{"InfoChangeWithoutD3OrderB", 0, [](ModelUnit& u) { u.controls[kAuto].infoChangeWithoutD3 = true; },
                  {1010, 1005}},
        FaultCase{"InfoChangeWithoutD2OrderA", 1, [](ModelUnit& u) { u.controls[kAuto].infoChangeWithoutD2 = true; },
                  {1010, 1005}},
        FaultCase{"InfoChangeWithoutD2OrderB", 0, [](ModelUnit& u) { u.controls[kAuto].infoChangeWithoutD2 = true; },
                  {}},
        FaultCase{"TakenInAutoOrderA", 1, [](ModelUnit& u) { u.controls[kComponent].ignoresTwin = true; }, {1012}},
        FaultCase{"TakenInAutoOrderB", 0, [](ModelUnit& u) { u.controls[kComponent].ignoresTwin = true; }, {1012}},
        FaultCase{"RefusedInManual", 1, [](ModelUnit& u) { u.controls[kComponent].refuseValid = true; }, {1011}},
        FaultCase{"CodeFourInAuto", 0, [](ModelUnit& u) { u.controls[kComponent].heldCode = 4; }, {1013}},
        FaultCase{"CodeFourInAutoUvc11", 0, [](ModelUnit& u) { u.controls[kComponent].heldCode = 4; }, {}, 0}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace component_test
