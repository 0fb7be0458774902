// The selector unit's Input Select control test: every selector unit is
// taken in depth (the control has no bmControls bit and is mandatory); a
// GET_CUR that stalls fails the unit on its own row and ends it. There is
// no default; MIN and RES must be 1 and MAX within the unit's input pins.
#include "videotests/unit_control_tests.h"

#include "videotests/control_checks.h"
#include "videotests/pu_value_tests.h"

namespace uvc {

namespace {

constexpr uint8_t kInputSelect = 0x01;
constexpr size_t kNrInPinsOffset = 4;
// GET_CUR, SET_CUR, GET_MIN, GET_MAX and GET_INFO.
constexpr uint8_t kSelectorRequests = 0x4F;

uint8_t InputPins(const CourseEntity& e) { return e.block.Field(e.entity, kNrInPinsOffset); }

void CheckCurrentPin(CourseEntity& e, std::span<const uint8_t> value) {
  if (value[0] == 0 || value[0] > InputPins(e))
    FailCheck(e.services, e.status, kTagSelectorInvalidCurrent, "Selector Unit GET_CUR reported invalid value.");
}

// The pins run from 1 in steps of 1; a MAX below bNrInPins leaves some unused, which is allowed.
void CheckPinLimits(CourseEntity& e) {
  if (e.res != 1) FailCheck(e.services, e.status, kTagSelectorResNot1, "GET_RES reported other than 1.");
  if (e.min != 1) FailCheck(e.services, e.status, kTagSelectorMinNot1, "GET_MIN reported other than 1.");
  if (e.max > InputPins(e))
    FailCheck(e.services, e.status, kTagSelectorMaxAbovePins, "GET_MAX is not consistnet with bNrInputPins.");
}

RETURN_CODE WritePinAwaitingInterrupt(CourseEntity& e, tagTS_CONTROL_REQUEST& control, std::span<const uint8_t> value) {
  return SetCurExpectInterrupt(e.services, control, e.statusBuffer, e.statusLength, EncodeValue(value[0]), nullptr);
}

ControlTestRow MakeSelectorRow() {
  ControlTestRow row{};
  row.title = "Selector Unit Control Test Video";
  row.entityKind = kSelectorUnitKind;
  row.selector = kInputSelect;
  row.length = 1;
  row.alwaysInDepth = true;
  row.effectivelySupportedText = "Selector Unit Control is supported.";
  row.missingText = "A selector Unit Descriptor is present but selctor unit control is not supported\n";
  row.missingTag = kTagSelectorMissing;
  row.failedReadEndsEntity = true;
  row.requestMask = kSelectorRequests;
  row.noDefault = true;
  row.outOfBoundTag = kTagSelectorOutOfBound;
  row.rangeTestTag = kTagSelectorValidRefused;
  row.currentChecks = CheckCurrentPin;
  row.asynchronousWrite = WritePinAwaitingInterrupt;
  row.limitChecks = CheckPinLimits;
  return row;
}

}  // namespace

const ControlTestRow& SelectorUnitRow() {
  static const ControlTestRow row = MakeSelectorRow();
  return row;
}

}  // namespace uvc

KX_VIDEO_CONTROL_TEST(UVC_SelectorUnitControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::SelectorUnitRow(), false, context, deviceState, configurationIndex, versions,
                               otherSpeedConfigurationIndex, otherSpeed);
}
