// The exposure time control tests: the absolute control's course with its
// AutoUpdate and the mode's flags before the first pass, its 32-bit value
// checks, and the second pass only for an AutoUpdate control; the relative
// control's course up to its GET_INFO checks, then its write-back and run
// of tries, and the second pass.
#include "videotests/exposure_time_tests.h"

#include <array>
#include <cstring>

#include "videotests/auto_exposure.h"
#include "videotests/control_checks.h"
#include "videotests/exposure_passes.h"
#include "videotests/pu_value_tests.h"
#include "videotests/relative_controls.h"
#include "videotests/set_cur.h"

namespace uvc {

namespace exposure {
namespace {

constexpr uint8_t kCameraBmControls = 15;
// Bit D1 of the camera terminal's bmControls announces the Auto-Exposure Mode control. Without it
// neither mode pass runs for either test.
constexpr uint8_t kAeModeMask = 0x02;
// The version value that selects the rows built with uvc15 set. Their hooks differ in one point: a
// SET_CUR refused in automatic mode must also leave the Request Error Code 0x02 (wrong state).
constexpr uint8_t kUvc15Entry = 1;
// GET_CUR, GET_MIN, GET_MAX, GET_RES, GET_INFO and GET_DEF; the relative control GET_MIN, GET_RES and GET_LEN.
constexpr uint8_t kAbsoluteRequests = 0xDD;
constexpr uint8_t kRelativeRequests = 0x34;
// A range test the operator aborted.
constexpr RETURN_CODE kAbortedBit = 0x10000000;
// What the absolute test keeps of the terminal between its hooks.
constexpr uint32_t kControlAutoUpdate = 0x01;
// Both flags live in e.rowFlags, apart from the mode bitmap and the "no such mode" flags that the
// passes keep in e.functionState.
constexpr uint32_t kModeAutoUpdate = 0x02;

// The initializers are positional, so they must keep the order of the struct's fields. This pass
// collects its interrupts in a status transfer set rather than in single reads. Its null info text
// makes CheckAutoInfo format a message with the INFO byte and its D2 and D3 bits.
constexpr ExposurePass kAbsolutePass{kExposureTimeAbsoluteSelector,
                                     false,
                                     false,
                                     true,
                                     CodeLine::Helper,
                                     CodeLine::Helper,
                                     "Exposure Time (Absolute) Control is in Manual Mode\n",
                                     "Exposure Time (Absolute) Control is in Auto Mode\n",
                                     "Unable to set the Control in manual Mode.",
                                     "Exposure Time (Absolute) Control is already in Auto Mode\n",
                                     "Unable to set the control in Auto Mode.",
                                     kTagExposureAbsoluteInfoInAuto,
                                     nullptr,
                                     nullptr,
                                     false};

// The relative pass starts one status read per caught control and also judges the state bit in
// each info change. Its null auto text means nothing is logged when the control is found in
// automatic mode. The last text replaces the table's own text for the relative control, in the
// first pass only.
constexpr ExposurePass kRelativePass{
    kExposureTimeRelativeSelector,
    false,
    true,
    false,
    CodeLine::Course,
    CodeLine::Course,
    "Exposure Time (RELATIVE) Control is in Manual Mode\n",
    nullptr,
    "Unable to set the Control in manual Mode.",
    "Exposure Time (Relative) Control is already in Auto Mode\n",
    "Unable to set the Control in Auto Mode.",
    kTagExposureRelativeInfoInAuto,
    "GET_INFO_does not have D2 and D3 set when the Control is in Auto Mode\n",
    "Exposure Time RELATIVE Control did not send any Control Change Interrupt when Auto Exposure Mode value changed.",
    false};

// The twin is the absolute control, bit D3 (0x08) of bmControls. Where the terminal lists it, a
// relative SET_CUR that succeeds must also bring a control change from the twin, which
// RelativeTryValue awaits on a read of its own.
constexpr RelativeRun kRelativeRun{
    kExposureTimeRelativeSelector,
    kExposureTimeAbsoluteSelector,
    0x08,
    kTagExposureAbsoluteNoModeInterrupt,
    "Exposure Time Absolute Control did not send any Control Change Interrupt when Auto Exposure Mode value changed.",
    "The Control is asynchronous but no Control Change Interrupts are generated on SET_CUR\n",
    "The Control is Asynchronous but no Control Change Interrupts are generated on SET_CUR\n",
    kTagExposureRelativeOutOfBound,
    kTagExposureRelativeValidValue,
    "The Control Stalled with an invalid value.",
    false,
    "The Control successly set a valid value."};

void Info(const RequestServices& services, const char* text) { LogAt(services, TEST_STATUS_INFO, 0, "%s", text); }

bool ListsMode(const CourseEntity& e) { return (e.block.Field(e.entity, kCameraBmControls) & kAeModeMask) != 0; }

// Either flag alone is enough for "uses": autoupdate=true with asynch=false still means that the
// control reports on the status endpoint.
void LogWatch(const RequestServices& services, const char* control, bool autoUpdate, bool asynchronous) {
  LogAt(services, TEST_STATUS_INFO, 0, "%s control %s the Status Interrupt Endpoint (autoupdate=%s, asynch=%s)",
        control, autoUpdate || asynchronous ? "uses" : "does NOT use", autoUpdate ? "true" : "false",
        asynchronous ? "true" : "false");
}

// ---- the absolute control

// Step 10 right after step 7 (its two abort rules), the mode's flags and the first pass.
bool AbsoluteBeforeInfo(CourseEntity& e) {
  const RequestServices& services = e.services;
  const InfoQuery control{e.id, e.interface, kExposureTimeAbsoluteSelector, false, 0};
  const bool asynchronous = GetInfoAsynchronous(services, control);
  // Kept for the later hooks: the value checks pass it on to their helpers, and the second pass
  // chooses its way of writing by it.
  e.asynchronous = asynchronous;
  // Without an open endpoint the interrupts of such a control could never be seen, so returning
  // false gives up here, before any mode is moved.
  if (asynchronous && !e.endpointOpen) {
    LogAt(services, TEST_STATUS_ABORT, 0, "Control is asynchronous, but there is no Interrupt Endpoint.");
    return false;
  }
  const bool autoUpdate = GetInfoAutoUpdate(services, control);
  if (autoUpdate && !e.endpointOpen) {
    LogAt(services, TEST_STATUS_ABORT, 0, "Control is autoupdate, but there is no Interrupt Endpoint.");
    return false;
  }
  LogWatch(services, "EXPOSURE TIME ABSOLUTE", autoUpdate, asynchronous);
  // Remembered for AbsoluteAfterValues, which runs the second pass only when this flag is set.
  if (autoUpdate) e.rowFlags |= kControlAutoUpdate;
  // A terminal without the mode control is no failure: the pass is skipped and the course goes on.
  if (!ListsMode(e)) {
    Info(services, "Auto Exposure Mode Control not supported.");
    return true;
  }
  Info(services, "Auto Exposure Mode Control is supported.");
  const InfoQuery mode{e.id, e.interface, kAeModeSelector, false, 0};
  const bool modeAsynchronous = GetInfoAsynchronous(services, mode);
  const bool modeAutoUpdate = GetInfoAutoUpdate(services, mode);
  LogWatch(services, "AUTO EXPOSURE MODE", modeAutoUpdate, modeAsynchronous);
  // The mode's own AutoUpdate adds one interrupt to those a move is expected to bring. With three
  // caught controls, for example, MoveMode waits for four.
  if (modeAutoUpdate) e.rowFlags |= kModeAutoUpdate;
  // The pass records its failures in e.status itself and returns nothing, so a move that failed
  // does not stop the course.
  HandModePass(e, kAbsolutePass, modeAutoUpdate, autoUpdate);
  return true;
}

void CheckAbsoluteCurrent(CourseEntity& e, std::span<const uint8_t> value) {
  // An exposure time of zero is not valid. All four bytes must be zero to fail: 01 00 00 00
  // passes. A value shorter than four bytes is not judged.
  if (value.size() >= 4 && value[0] == 0 && value[1] == 0 && value[2] == 0 && value[3] == 0)
    FailCheck(e.services, e.status, kTagExposureAbsoluteInvalidCurrent,
              "Exposure Time (Absolute) GET_CUR reported invalid value.");
}

// True while kNoHandMode is clear, which lets the course write. HandModePass sets that flag when
// the mode bitmap offers no mode in which the exposure time is set by hand.
bool NoHandMode(CourseEntity& e) { return (e.functionState & kNoHandMode) == 0; }

// Steps 22 and 23 in unsigned 32 bits, not while an automatic mode holds the control.
void AbsoluteValueChecks(CourseEntity& e) {
  if (e.disabledByAuto) return;
  const RequestServices& services = e.services;
  // Unsigned 32 bits keep large limits in order: a maximum of 0xFFFFFFFF stays 4294967295 instead
  // of turning into -1 and falling below the minimum.
  const auto min = static_cast<uint32_t>(e.min);
  const auto max = static_cast<uint32_t>(e.max);
  const InvalidTarget target{e.id, e.interface, kExposureTimeAbsoluteSelector, e.asynchronous, e.statusLength};
  // A failing result here means that a value outside the range was taken, not that a request went
  // wrong.
  if (Failed(SetCurInvalidValuesOf<uint32_t>(services, min, max, target)))
    FailCheck(services, e.status, kTagExposureAbsoluteOutOfBound,
              "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value).");
  const RangeControl where{e.id, e.interface, kExposureTimeAbsoluteSelector, e.asynchronous, e.statusLength};
  const RETURN_CODE walked = SetCurRangeTest<uint32_t>(services, min, max, where, static_cast<uint32_t>(e.res));
  // A failing code that carries bit 0x10000000 comes from an aborted walk and says nothing about
  // the device, so it is not counted against the control.
  if (Failed(walked) && (walked & kAbortedBit) == 0)
    FailCheck(services, e.status, kTagExposureAbsoluteValidValue, "SET_CUR Failed with a valid value.");
}

// The second pass of an AutoUpdate control: the control must be disabled and refuse SET_CUR.
void AbsoluteAfterValues(CourseEntity& e, bool uvc15) {
  if ((e.rowFlags & kControlAutoUpdate) == 0 || !ListsMode(e)) return;
  // False covers a control already in automatic mode, a terminal with no such mode and a failed
  // move. In these cases the control may not be held by the device, so the checks below would
  // prove nothing.
  if (!AutomaticModePass(e, kAbsolutePass, (e.rowFlags & kModeAutoUpdate) != 0)) return;
  CheckInfoInAuto(e, kAbsolutePass);
  // The SET support GET_INFO reported after step 9, while the control was set by hand.
  if (!e.setSupported) return;
  const RequestServices& services = e.services;
  std::array<uint8_t, 4> value{};
  // The fallback for a failed GET_CUR is the value the course read earlier. At most four bytes are
  // copied, and a shorter value leaves the remaining bytes zero.
  if (e.current != nullptr) std::memcpy(value.data(), e.current->data(), std::min<size_t>(e.current->size(), 4));
  std::array<uint8_t, 4> read{};
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST request = ClassRequest(kGetCur, kExposureTimeAbsoluteSelector, e.id, e.interface);
  request.pInBuffer = read.data();
  request.inLength = 4;
  // The output length is set already because the same request is turned into the SET_CUR below.
  request.outLength = 4;
  tagTS_CONTROL_REQUEST errorCode = RequestErrorCodeRequest(e.interface, &code);
  const RETURN_CODE got = services.send(request);
  // A fresh value replaces the fallback. After any failure the write is still tried, but only a
  // STALL is logged with its Request Error Code.
  if (!Failed(got)) {
    value = read;
  } else if (got == kStalled) {
    LogAt(services, TEST_STATUS_ERROR, 0, "EXPOSURE TIME (ABSOLUTE) control GET_CUR request failed.");
    (void)services.send(errorCode);
    LogRequestErrorCodeAt(services, TEST_STATUS_ERROR, &code, 3);
  }
  RETURN_CODE set = 0;
  if (e.asynchronous) {
    AsyncExpectation expectation;
    expectation.statusBuffer = e.statusBuffer;
    expectation.statusLength = e.statusLength;
    // The refusal is the wanted outcome here, so the helper is told not to expect success.
    expectation.successExpected = false;
    set = SetCurAsyncBuffer(services, &request, value, expectation);
  } else {
    // The GET_CUR request is reused: direction 0 sends data to the device, and the output buffer
    // now holds the value to write.
    request.direction = 0;
    request.bRequest = kSetCur;
    request.pOutBuffer = value.data();
    set = services.send(request);
  }
  // An accepted write is the failure. A STALL is the expected refusal, and its code is read and
  // logged; any other error is left unjudged.
  JudgeWriteInAuto(e, kAbsolutePass, set, kTagExposureAbsoluteTakenInAuto,
                   "Exposure Time Absolute is in Auto Mode but it still accepts SET_CUR requests.",
                   "EXPOSURE TIME (ABSOLUTE) control is in Auto Mode and doesn't accept SET_CUR requests.", uvc15);
}

// ---- the relative control

bool RelativeBeforeInfo(CourseEntity& e) {
  // Both AutoUpdate arguments matter only to a pass with a status transfer set. This one uses
  // single reads, so false changes nothing.
  if (ListsMode(e)) HandModePass(e, kRelativePass, false, false);
  return true;
}

void CheckRelativeCurrent(CourseEntity& e, std::span<const uint8_t> value) {
  // The relative control knows three values: 0 for the default, 1 for a step up and 0xFF for a
  // step down. A reading of 2, for example, fails. The caller must pass at least one byte.
  if (value[0] != 0 && value[0] != 1 && value[0] != 0xFF)
    FailCheck(e.services, e.status, kTagExposureRelativeInvalidCurrent,
              "Exposure Time (Relative) Control GET_CUR returned an invalid value.");
}

// The write-back of the value read, the run of tries and the second pass.
void RelativeValueSteps(CourseEntity& e, CourseControl& c, bool uvc15) {
  if ((e.functionState & kNoHandMode) == 0) {
    // The write-back must come first, because each try stores its own value in c.current[0] and
    // the value read would be lost. It runs even while an automatic mode holds the control; the
    // tries below do not.
    RelativeTryValue(e, c, kRelativeRun, c.current[0], RelativeTry::Saved);
    if (!e.disabledByAuto) {
      // 2 lies outside the three defined values, so success is the failure here.
      RelativeTryValue(e, c, kRelativeRun, 2, RelativeTry::Invalid);
      for (const uint8_t value : {uint8_t{0}, uint8_t{1}, uint8_t{0xFF}})
        RelativeTryValue(e, c, kRelativeRun, value, RelativeTry::Valid);
    }
  }
  // The second pass comes after the tries because it hands the control to the device, which should
  // then refuse every write.
  if (!ListsMode(e) || !AutomaticModePass(e, kRelativePass, false)) return;
  CheckInfoInAuto(e, kRelativePass);
  const RequestServices& services = e.services;
  // This is the value of the last try: 0xFF after the full run, or the value read when the tries
  // were skipped.
  const uint8_t value = c.current[0];
  RETURN_CODE set = 0;
  if (c.asynchronous) {
    set = SetCurExpectInterrupt(services, c.control, e.statusBuffer, e.statusLength, EncodeValue(value), nullptr);
  } else {
    uint8_t out = value;
    c.control.direction = 0;
    c.control.bRequest = kSetCur;
    c.control.pOutBuffer = &out;
    set = services.send(c.control);
  }
  // The request outlives the local byte it pointed to, so the pointer is cleared before anyone can
  // send it again.
  c.control.pOutBuffer = nullptr;
  JudgeWriteInAuto(e, kRelativePass, set, kTagExposureRelativeTakenInAuto,
                   "Exposure Time Relative is in Auto Mode but it still accepts SET_CUR requests.", nullptr, uvc15);
}

ControlTestRow CameraRow(const char* title, uint8_t selector, uint8_t mask, uint16_t length) {
  ControlTestRow row = CameraTerminalRow(title, selector, mask, length, false);
  // D3 and D4 are in the first byte of bmControls.
  row.controlByte = 0;
  // One byte of bmControls is enough to hold the bits of both exposure time controls.
  row.smallestControlSize = 1;
  return row;
}

// Bit D3 (0x08) lists this control, and its value is four bytes long. The hooks depend on each
// other: the one before GET_INFO fills the flags that the value checks and the last hook read.
ControlTestRow AbsoluteRow(bool uvc15) {
  ControlTestRow row = CameraRow("Exposure Time (Absolute) Control Test Video", kExposureTimeAbsoluteSelector, 0x08, 4);
  row.supportedText = "Exposure Time (Absolute) Control is supported, so beginning tests.";
  row.effectivelySupportedText = "Exposure Time (Absolute) Control is effectively supported.";
  row.missingText = "The expected Exposure Time (Absolute) Control is missing.";
  row.shouldNotBeSupportedText = "The Exposure Time (Absolute) Control should not be supported, not listed in bmControls\n";
  row.notSupportedText = "Exposure Time (Absolute) Control is not supported.";
  row.defaultOutOfRangeText = "Video Control has an invalid default Value.";
  row.outOfBoundTag = kTagExposureAbsoluteOutOfBound;
  row.rangeTestTag = kTagExposureAbsoluteValidValue;
  row.requestMask = kAbsoluteRequests;
  row.setCurOptional = true;
  row.setCurWhenInfoSays = true;
  row.asynchronousBeforeInfo = true;
  row.beforeInfo = AbsoluteBeforeInfo;
  row.currentChecks = CheckAbsoluteCurrent;
  row.writeAllowed = NoHandMode;
  row.valueChecks = AbsoluteValueChecks;
  // The version flag is captured by value because the row, and the hook with it, lives on after
  // this function returns.
  row.afterValues = [uvc15](CourseEntity& e) { AbsoluteAfterValues(e, uvc15); };
  return row;
}

// Bit D4 (0x10) lists this control, and its value is a single byte. One valueSteps hook takes the
// place of the absolute row's separate value and after-value hooks, since write-back, tries and
// second pass share the course's request.
ControlTestRow RelativeRow(bool uvc15) {
  ControlTestRow row = CameraRow("Exposure Time (Relative) Control Test Video", kExposureTimeRelativeSelector, 0x10, 1);
  row.supportedText = "Exposure Time (RELATIVE) Control is supported, so beginning tests.";
  row.missingText = "The expected Exposure Time (Relative) Control is missing.";
  row.shouldNotBeSupportedText = "The Exposure Time (Relative) Control should not be supported, not listed in bmControls\n";
  row.notSupportedText = "Exposure Time (Relative) Control is not supported.";
  row.requestMask = kRelativeRequests;
  row.beforeInfo = RelativeBeforeInfo;
  row.currentChecks = CheckRelativeCurrent;
  row.valueSteps = [uvc15](CourseEntity& e, CourseControl& c) { RelativeValueSteps(e, c, uvc15); };
  return row;
}

}  // namespace
}  // namespace exposure

// The rows are built once, on the first call, and stay valid for the rest of the program, so
// callers may keep the reference.
const ControlTestRow& ExposureTimeTestRow(ExposureTimeTest test, uint8_t version) {
  static const std::array<ControlTestRow, 4> rows = {exposure::AbsoluteRow(false), exposure::AbsoluteRow(true),
                                                     exposure::RelativeRow(false), exposure::RelativeRow(true)};
  const size_t uvc15 = version == exposure::kUvc15Entry ? 1 : 0;
  // Two rows per test, the UVC 1.5 one second: test 1 with version entry 1 gives 1 * 2 + 1 = 3,
  // the last row. The enum's values must therefore follow the table's order.
  return rows[static_cast<size_t>(test) * 2 + uvc15];
}

}  // namespace uvc

// The course asks the lambda for a row by version, so one entry point serves devices of each
// version with the matching rules.
KX_VIDEO_CONTROL_TEST(UVC_ExposureTimeAbsoluteControlTestVideo) {
  return uvc::RunVersionCourseOverRig(
      "Exposure Time (Absolute) Control Test Video",
      [](uint8_t version) -> const uvc::ControlTestRow& {
        return uvc::ExposureTimeTestRow(uvc::ExposureTimeTest::Absolute, version);
      },
      true, context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed);
}
KX_VIDEO_CONTROL_TEST(UVC_ExposureTimeRelativeControlTestVideo) {
  return uvc::RunVersionCourseOverRig(
      "Exposure Time (Relative) Control Test Video",
      [](uint8_t version) -> const uvc::ControlTestRow& {
        return uvc::ExposureTimeTestRow(uvc::ExposureTimeTest::Relative, version);
      },
      true, context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed);
}
