// The iris control tests: the absolute control's course (its value checks
// only while the iris is set by hand) and the relative control's course up
// to its GET_INFO checks with a run of five tries, each between a move to a
// mode that sets the iris by hand and a move back to one that sets it
// automatically, in which the control must refuse SET_CUR.
#include "videotests/iris_tests.h"

#include <array>
#include <cstring>

#include "videotests/auto_exposure.h"
#include "videotests/control_checks.h"
#include "videotests/exposure_passes.h"
#include "videotests/pu_value_tests.h"
#include "videotests/relative_controls.h"
#include "videotests/set_cur.h"

namespace uvc {

namespace iris {
namespace {

// Byte offset of bmControls in a camera terminal descriptor.
constexpr uint8_t kCameraBmControls = 15;
// D1 of bmControls, the Auto-Exposure Mode control, which the course needs in order to switch the
// iris between hand and automatic setting.
constexpr uint8_t kAeModeMask = 0x02;
constexpr uint8_t kUvc15Entry = 1;
// GET_CUR, GET_MIN, GET_MAX, GET_RES, GET_INFO and GET_DEF; the relative control GET_MIN, GET_RES and GET_LEN.
constexpr uint8_t kAbsoluteRequests = 0xDD;
constexpr uint8_t kRelativeRequests = 0x34;
constexpr const char* kInfoText = "GET_INFO_does not have D2 and D3 set when the control is in Auto Mode\n";

// The initialisers go by position, so they must keep the order of ExposurePass's members. Apart
// from the selector, the texts and the info tag, kRelativePass differs from this one in the second
// flag after the selector and in the last flag.
constexpr ExposurePass kAbsolutePass{kIrisAbsoluteSelector,
                                     true,
                                     false,
                                     false,
                                     CodeLine::Helper,
                                     CodeLine::Course,
                                     "IRIS (Absolute) Control is in Manual Mode\n",
                                     nullptr,
                                     "Unable to set the control in manual Mode.",
                                     "Iris (Absolute) Control is already in Auto Mode\n",
                                     "Unable to set the control in Auto Mode.",
                                     kTagIrisAbsoluteInfoInAuto,
                                     kInfoText,
                                     nullptr,
                                     false};

constexpr ExposurePass kRelativePass{kIrisRelativeSelector,
                                     true,
                                     true,
                                     false,
                                     CodeLine::Helper,
                                     CodeLine::Course,
                                     "Iris (RELATIVE) Control is in Manual Mode\n",
                                     nullptr,
                                     "Unable to set the control in manual Mode.",
                                     "Iris (Relative) Control is already in Auto Mode\n",
                                     "Unable to set the control in Auto Mode.",
                                     kTagIrisRelativeInfoInAuto,
                                     kInfoText,
                                     nullptr,
                                     true};

// Holds both selectors because a try writes the relative control, while the first tag and text
// concern an interrupt from the absolute one.
constexpr RelativeRun kRelativeRun{
    kIrisRelativeSelector,
    kIrisAbsoluteSelector,
    0x80,
    kTagIrisAbsoluteNoModeInterrupt,
    "Iris Absolute Control did not send any Control Change Interrupt when Auto Exposure Mode value changed.",
    "The control is asynchronous but no Control Change Interrupts are generated on SET_CUR\n",
    "The control is asynchronous but no Control Change Interrupts are generated on SET_CUR\n",
    kTagIrisRelativeOutOfBound,
    kTagIrisRelativeValidValue,
    "The control Stalled with an invalid value.",
    true,
    nullptr};

// Gates both mode passes: a camera that does not list the mode control gets neither the move to
// hand mode nor the move to automatic mode.
bool ListsMode(const CourseEntity& e) { return (e.block.Field(e.entity, kCameraBmControls) & kAeModeMask) != 0; }

// Returns true whether or not a pass was made, so this step does not end the course. Whether the
// iris may then be written is asked separately, through ByHand.
bool BeforeInfo(CourseEntity& e, const ExposurePass& pass) {
  if (ListsMode(e)) HandModePass(e, pass, false, false);
  return true;
}

// Both marks must be clear: disabledByAuto false and kNoHandMode absent from functionState. The
// absolute row uses this as its writeAllowed hook, and RelativeValueSteps uses it to gate its
// tries.
bool ByHand(CourseEntity& e) { return !e.disabledByAuto && (e.functionState & kNoHandMode) == 0; }

// The second pass: the iris disabled, and its SET_CUR of the saved value refused.
void AbsoluteAfterValues(CourseEntity& e, bool uvc15) {
  // The order matters: the mode is moved only when the camera lists it. When it is not listed, or
  // the move returns false, there is no automatic state to judge and the pass ends here.
  if (!ListsMode(e) || !AutomaticModePass(e, kAbsolutePass, false)) return;
  CheckInfoInAuto(e, kAbsolutePass);
  const RequestServices& services = e.services;
  std::array<uint8_t, 2> value{};
  // Without a saved value the two bytes stay zero. A shorter one fills only the front, and a
  // longer one is cut to two, so the copy cannot run past the array.
  if (e.current != nullptr) std::memcpy(value.data(), e.current->data(), std::min<size_t>(e.current->size(), 2));
  tagTS_CONTROL_REQUEST request = ClassRequest(kSetCur, kIrisAbsoluteSelector, e.id, e.interface);
  std::array<uint8_t, 2> in{};
  // The record keeps raw pointers to these local arrays, so they must outlive the send below.
  request.pInBuffer = in.data();
  request.inLength = 2;
  request.outLength = 2;
  RETURN_CODE set = 0;
  if (e.asynchronous) {
    AsyncExpectation expectation;
    expectation.statusBuffer = e.statusBuffer;
    expectation.statusLength = e.statusLength;
    // Tells the shared asynchronous helper that a refusal is the wanted outcome of this write.
    expectation.successExpected = false;
    set = SetCurAsyncBuffer(services, &request, value, expectation);
  } else {
    request.direction = 0;
    request.pOutBuffer = value.data();
    // Sent directly, without a verifying read-back: only the result of the write itself goes on to
    // JudgeWriteInAuto.
    set = services.send(request);
  }
  JudgeWriteInAuto(e, kAbsolutePass, set, kTagIrisAbsoluteTakenInAuto,
                   "Iris Absolute is in Auto Mode but it still accepts SET_CUR requests.", nullptr, uvc15);
}

// The run of five tries while the iris is set by hand, then the second pass.
void RelativeValueSteps(CourseEntity& e, CourseControl& c, bool uvc15) {
  // Taken before the tries, because the same byte is written again after the move to automatic
  // mode.
  const uint8_t saved = c.current[0];
  // When the iris is not set by hand the five tries are skipped, but the automatic-mode pass below
  // still runs.
  if (ByHand(e)) {
    RelativeTryValue(e, c, kRelativeRun, saved, RelativeTry::Saved);
    // 2 is the one try marked invalid; the values the control should take are 0, 1 and 0xFF, tried
    // next.
    RelativeTryValue(e, c, kRelativeRun, 2, RelativeTry::Invalid);
    for (const uint8_t value : {uint8_t{0}, uint8_t{1}, uint8_t{0xFF}})
      RelativeTryValue(e, c, kRelativeRun, value, RelativeTry::Valid);
  }
  // AutomaticModePass must come before the info check and the write, since both are judged as
  // happening in automatic mode.
  if (!ListsMode(e) || !AutomaticModePass(e, kRelativePass, false)) return;
  CheckInfoInAuto(e, kRelativePass);
  const RequestServices& services = e.services;
  RETURN_CODE set = 0;
  if (c.asynchronous) {
    set = SetCurExpectInterrupt(services, c.control, e.statusBuffer, e.statusLength, EncodeValue(saved), nullptr);
  } else {
    // Lives only in this branch, which is long enough for the synchronous send that reads it
    // through pOutBuffer.
    uint8_t out = saved;
    c.control.direction = 0;
    c.control.bRequest = kSetCur;
    c.control.pOutBuffer = &out;
    set = services.send(c.control);
  }
  // c.control belongs to the caller and outlives this function, so the pointer to the local byte
  // must not stay in it.
  c.control.pOutBuffer = nullptr;
  JudgeWriteInAuto(e, kRelativePass, set, kTagIrisRelativeTakenInAuto,
                   "Iris Relative is in Auto Mode but it still accepts SET_CUR requests.", nullptr, uvc15);
}

// Iris (Absolute) is D7, in the first byte of bmControls; Iris (Relative)
// is D8, in the second, as the camera terminal row has it.
ControlTestRow AbsoluteCameraRow(const char* title, uint8_t selector, uint8_t mask, uint16_t length) {
  ControlTestRow row = CameraTerminalRow(title, selector, mask, length, true);
  // D7 gives byte 7 / 8 = 0 and mask 1 << 7 = 0x80, so a bmControls of a single byte can already
  // list this control. D8 would need byte 1 and mask 0x01.
  row.controlByte = 0;
  row.smallestControlSize = 1;
  return row;
}

ControlTestRow AbsoluteRow(bool uvc15) {
  ControlTestRow row = AbsoluteCameraRow("Iris (Absolute) Control Test Video", kIrisAbsoluteSelector, 0x80, 2);
  row.supportedText = "Iris (Absolute) Control is supported, so beginning tests.";
  row.effectivelySupportedText = "Iris (Absolute) Control is effectively supported.";
  row.missingText = "The expected control Iris (Absolute) is missing.";
  row.shouldNotBeSupportedText = "The Iris (Absolute) Control should not be supported, not listed in bmControls\n";
  row.notSupportedText = "Iris (Absolute) Control is not supported.";
  row.defaultOutOfRangeText = "The Control has an invalid default value.";
  row.outOfBoundTag = kTagIrisAbsoluteOutOfBound;
  row.rangeTestTag = kTagIrisAbsoluteValidValue;
  row.requestMask = kAbsoluteRequests;
  row.setCurOptional = true;
  row.setCurWhenInfoSays = true;
  row.optionalSetCurByInfo = true;
  row.beforeInfo = [](CourseEntity& e) { return BeforeInfo(e, kAbsolutePass); };
  // The hook is asked with the entity's state at that moment, so it sees what the mode pass in
  // beforeInfo left there.
  row.writeAllowed = ByHand;
  // uvc15 is captured by value because the row is stored and its hooks run long after this
  // function has returned.
  row.afterValues = [uvc15](CourseEntity& e) { AbsoluteAfterValues(e, uvc15); };
  return row;
}

ControlTestRow RelativeRow(bool uvc15) {
  ControlTestRow row = CameraTerminalRow("Iris (Relative) Control Test Video", kIrisRelativeSelector, 0x01, 1, false);
  row.supportedText = "Iris (RELATIVE) Control is supported, so beginning tests.";
  row.missingText = "The expected control Iris (Relative) is missing.";
  row.shouldNotBeSupportedText = "The Iris (Relative) Control should not be supported, not listed in bmControls\n";
  row.notSupportedText = "Iris (Relative) Control is not supported.";
  row.requestMask = kRelativeRequests;
  row.beforeInfo = [](CourseEntity& e) { return BeforeInfo(e, kRelativePass); };
  // The relative control brings its own value steps instead of an afterValues hook, so its tries
  // and its automatic-mode pass run in one call. The capture is by value here too.
  row.valueSteps = [uvc15](CourseEntity& e, CourseControl& c) { RelativeValueSteps(e, c, uvc15); };
  return row;
}

}  // namespace
}  // namespace iris

// The rows are built once, on the first call, and live until the program ends, so the returned
// reference stays valid for callers.
const ControlTestRow& IrisTestRow(IrisTest test, uint8_t version) {
  static const std::array<ControlTestRow, 4> rows = {iris::AbsoluteRow(false), iris::AbsoluteRow(true),
                                                     iris::RelativeRow(false), iris::RelativeRow(true)};
  // Only version entry 1 picks a UVC 1.5 row; any other value gets the row built with false.
  const size_t uvc15 = version == iris::kUvc15Entry ? 1 : 0;
  // Two rows per test, the plain one first: a test numbered 1 with version entry 1 gives 1 * 2 + 1
  // = 3, the last row. The array order must therefore follow the numbering of IrisTest, with
  // Absolute as 0 and Relative as 1.
  return rows[static_cast<size_t>(test) * 2 + uvc15];
}

}  // namespace uvc

// The row is chosen through a callback taking the version, so one run can use a different row for
// each version it covers. The names passed on after the flag must come from the macro's parameter
// list.
KX_VIDEO_CONTROL_TEST(UVC_IrisAbsoluteControlTestVideo) {
  return uvc::RunVersionCourseOverRig(
      "Iris (Absolute) Control Test Video",
      [](uint8_t version) -> const uvc::ControlTestRow& { return uvc::IrisTestRow(uvc::IrisTest::Absolute, version); },
      true, context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed);
}
KX_VIDEO_CONTROL_TEST(UVC_IrisRelativeControlTestVideo) {
  return uvc::RunVersionCourseOverRig(
      "Iris (Relative) Control Test Video",
      [](uint8_t version) -> const uvc::ControlTestRow& { return uvc::IrisTestRow(uvc::IrisTest::Relative, version); },
      true, context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed);
}
