// The roll control tests: their rows (the relative one with its fields and
// its absolute twin), and the exports over the rig.
#include "videotests/roll_tests.h"

#include <array>

#include "videotests/relative_controls.h"
#include "videotests/zoom_tests.h"

namespace uvc {

namespace {

// bmControls D13 (Roll (Absolute)) and D14 (Roll (Relative)): byte 1 of the map.
constexpr uint8_t kRollAbsoluteMask = 0x20;
// Bit 13 of the map is bit 5 of byte 1 (13 - 8), hence 0x20; bit 14 is bit 6, hence 0x40.
constexpr uint8_t kRollRelativeMask = 0x40;
// GET_CUR, GET_MIN, GET_MAX, GET_RES, GET_INFO, GET_DEF; the relative control adds SET_CUR, drops GET_RES.
constexpr uint8_t kRollAbsoluteRequests = 0xDD;
// 0xCF and 0xDD differ in 0x12 alone: bit 1 (SET_CUR) is set here and bit 4 (GET_RES) is clear.
constexpr uint8_t kRollRelativeRequests = 0xCF;
// The FocusRelative fields of Roll (Relative).
constexpr size_t kRollByte = 0;
constexpr size_t kSpeedByte = 1;

// DEF must be 0: judged right after GET_DEF, before GET_RES.
void RollAbsoluteDefault(CourseEntity& e) {
  // A default on either side of 0 fails the check. The hook returns nothing, so the verdict is
  // left to FailCheck, which is handed the entity's status.
  if (e.def != 0)
    FailCheck(e.services, e.status, kTagRollAbsoluteDefault, "Get_DEF reported a value different from 0.");
}

// Adapts the FocusRelative invalid-value tries to the callback that kRollRelativeSpec carries; it
// is usable because Roll (Relative) has the same two fields.
RETURN_CODE RollInvalidTries(const RequestServices& services, const RelativeFieldCheck& field, uint8_t min,
                             uint8_t max, const InvalidTarget& target) {
  // The flag picks the field under test: offset 0 (bRollRelative) gives true, offset 1 (bSpeed)
  // gives false. A third field would also give false, so it would need another way to tell them
  // apart.
  return SetCurInvalidFocusRelative(services, field.offset == kRollByte, min, max, target);
}

// The values are matched to the members by position. Neighbours of one type, such as the two
// selectors or the two byte offsets, would still compile if swapped, so keep the order of the
// RelativeControlSpec declaration.
const RelativeControlSpec kRollRelativeSpec{
    kRollRelativeSelector,
    kRollAbsoluteSelector,
    kRollAbsoluteMask,
    kRollByte,
    kSpeedByte,
    std::nullopt,
    kTagRollSpeedMinAboveMax,
    kTagRollSpeedDefault,
    "Roll (Relative) Control has an invalid DEF value for bSpeed.",
    kTagRollLimitsNotZero,
    nullptr,
    0,
    kTagRollAbsoluteNoInterrupt,
    "Roll Absolute Control did not send any Control Change Interrupt when Focus Relative value changed.",
    {{RelativeField::Direction, kRollByte, "bRollRelative", kTagRollOutOfBound,
      "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value) for bRollRelative.",
      kTagRollValidValue, "SET_CUR Failed with a valid value for bRollRelative."},
     {RelativeField::Speed, kSpeedByte, "bSpeed", kTagRollSpeedOutOfBound,
      "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value) for bSpeed.", kTagRollSpeedValidValue,
      "SET_CUR Failed with a valid value for bSpeed\n"}},
    RollInvalidTries,
    true,
};

// The order of the returned array is part of the contract: RollTestRow indexes it with the
// enumerator's value, so the absolute row must stay first.
std::array<ControlTestRow, 2> MakeRollRows() {
  ControlTestRow absolute =
      CameraTerminalRow("Roll (Absolute) Control Test Video", kRollAbsoluteSelector, kRollAbsoluteMask, 2, true);
  absolute.supportedText = "Roll (Absolute) Control is supported, so beginning tests.";
  absolute.effectivelySupportedText = "Roll (Absolute) Control is effectively supported.";
  absolute.missingText = "The expected control Roll (Absolute) is missing.";
  absolute.shouldNotBeSupportedText = "The Roll (Absolute) Control should not be supported, not listed in bmControls\n";
  absolute.notSupportedText = "Roll (Absolute) Control is not supported.";
  absolute.defaultOutOfRangeText = "The Control has an invalid default value.";
  absolute.outOfBoundTag = kTagRollAbsoluteOutOfBound;
  absolute.rangeTestTag = kTagRollAbsoluteValidValue;
  absolute.requestMask = kRollAbsoluteRequests;
  // Goes with kRollAbsoluteRequests, which holds no SET_CUR bit: the two must agree on whether the
  // request is required.
  absolute.setCurOptional = true;
  absolute.afterDefault = RollAbsoluteDefault;

  // Its step 24 has no lines of its own: the fail bit and the row alone.
  ControlTestRow relative = CameraTerminalRow("Roll (Relative) Control Test Video", kRollRelativeSelector,
                                              kRollRelativeMask, ValueTraits<FocusRelative>::kSize, false);
  relative.supportedText = "Roll (RELATIVE) Control is supported, so beginning tests.";
  relative.missingText = "The expected control Roll (Relative) is missing.";
  relative.requestMask = kRollRelativeRequests;
  // The spec is a namespace-scope constant, so it outlives the rows that are set up from it.
  SetRelativeHooks(relative, kRollRelativeSpec);
  return {absolute, relative};
}

}  // namespace

const ControlTestRow& RollTestRow(RollTest test) {
  // The rows are built once, on the first call, and live until the program ends, so callers may
  // keep the returned reference.
  static const std::array<ControlTestRow, 2> rows = MakeRollRows();
  // There is no bounds check: a new RollTest enumerator needs its own row and a larger array.
  return rows[static_cast<size_t>(test)];
}

}  // namespace uvc

// The names the body uses, from context to otherSpeed, are parameters supplied by the macro; the
// course's result is returned unchanged.
KX_VIDEO_CONTROL_TEST(UVC_RollAbsoluteControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::RollTestRow(uvc::RollTest::Absolute), context, deviceState, configurationIndex,
                               versions, otherSpeedConfigurationIndex, otherSpeed);
}
KX_VIDEO_CONTROL_TEST(UVC_RollRelativeControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::RollTestRow(uvc::RollTest::Relative), context, deviceState, configurationIndex,
                               versions, otherSpeedConfigurationIndex, otherSpeed);
}
