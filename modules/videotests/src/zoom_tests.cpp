// The zoom control tests: their rows, the relative control's field checks
// and the absolute twin's interrupt, and the exports over the rig.
#include "videotests/zoom_tests.h"

#include <probeservices/xhci_helper.h>
#include <rigservices/test_device_endpoint.h>

#include <algorithm>
#include <array>

#include "descriptor_test_run.h"
#include "videotests/control_checks.h"
#include "videotests/linked_interrupts.h"
#include "videotests/rig_requests.h"
#include "videotests/status_endpoint.h"

namespace uvc {

namespace {

// bmControls D9 (Zoom (Absolute)) and D10 (Zoom (Relative)): byte 1 of the map.
constexpr uint8_t kZoomControlByte = 1;
constexpr uint8_t kZoomAbsoluteMask = 0x02;
constexpr uint8_t kZoomRelativeMask = 0x04;
constexpr uint8_t kCameraControlSizeOffset = 14;
constexpr uint8_t kSmallestZoomControlSize = 2;
// GET_CUR, GET_MIN, GET_MAX, GET_RES, GET_INFO, GET_DEF; the relative control adds SET_CUR, drops GET_RES.
constexpr uint8_t kZoomAbsoluteRequests = 0xDD;
constexpr uint8_t kZoomRelativeRequests = 0xCF;
// The ZoomRelative fields.
constexpr size_t kZoomByte = 0;
constexpr size_t kDigitalZoomByte = 1;
constexpr size_t kSpeedByte = 2;
constexpr size_t kSmallestStatusBuffer = 8;

uint8_t LimitByte(const CourseEntity& e, CourseLimit limit, size_t field) {
  return e.limitBytes[static_cast<size_t>(limit)][field];
}

// A failed check that has no line of its own.
void FailRow(CourseEntity& e, uint32_t tag) {
  e.status |= TEST_STATUS_FAIL;
  if (e.services.assertUsb2) e.services.assertUsb2(TEST_STATUS_FAIL, tag);
}

bool TerminalLists(const CourseEntity& e, uint8_t mask) {
  if (e.block.Field(e.entity, kCameraControlSizeOffset) < kSmallestZoomControlSize) return false;
  return (e.block.Field(e.entity, kCameraControlSizeOffset + 1 + kZoomControlByte) & mask) != 0;
}

// ---- Zoom (Absolute)

// RES must be 1; made before the course's DEF checks, in place of its own RES check.
void ZoomAbsoluteLimits(CourseEntity& e) {
  if (e.res != 1)
    FailCheck(e.services, e.status, kTagZoomAbsoluteRes, "Get_res reported a value different from 1.");
  CheckCourseLimits(ZoomTestRow(ZoomTest::Absolute), e);
}

// ---- Zoom (Relative)

// Before step 15: the read that awaits the absolute twin's change.
void StartTwinRead(CourseEntity& e) {
  if (e.statusBuffer != nullptr) std::fill_n(e.statusBuffer, std::max<size_t>(e.statusLength, kSmallestStatusBuffer), 0);
  if (!TerminalLists(e, kZoomAbsoluteMask) || e.statusBuffer == nullptr || !e.services.newRead) return;
  e.twinBuffer.assign(std::max<size_t>(e.statusLength, kSmallestStatusBuffer), 0);
  e.twinRead = e.services.newRead();
  if (e.twinRead != nullptr && Failed(e.twinRead->Start(e.twinBuffer.data(), e.statusLength))) e.twinRead.reset();
}

// After step 15: the relative control's own packet, then the twin's.
void AwaitTwinChange(CourseEntity& e, RETURN_CODE set) {
  const RequestServices& services = e.services;
  if (e.asynchronous && e.statusBuffer != nullptr &&
      !IsControlChangeOf(e.statusBuffer, e.id, kZoomAbsoluteSelector, kZoomRelativeSelector))
    FailCheck(services, e.status, kTagNoControlChangeInterrupt,
              "The control is asynchronous but no Control Change Interrupts are generated on SET_CUR\n");
  if (!Failed(set) && e.twinRead != nullptr) {
    if (e.twinRead->Wait(kRequestTimeoutMs) == kWaitTimedOut) {
      LogAt(services, TEST_STATUS_ERROR, 0, "Asynchronous transfer (char) timed out.");
      if (services.cancelIo) services.cancelIo();
    } else {
      (void)e.twinRead->Status();
      if (!IsControlChangeOf(e.twinBuffer.data(), e.id, kZoomAbsoluteSelector, kZoomRelativeSelector))
        FailCheck(services, e.status, kTagZoomAbsoluteNoInterrupt,
                  "Zoom Absolute Control did not send any Control Change Interrupt when Focus Relative value changed.");
    }
  }
  e.twinRead.reset();  // one not awaited is cancelled
}

void ZoomSpeedMinAboveMax(CourseEntity& e) {
  if (LimitByte(e, CourseLimit::Min, kSpeedByte) > LimitByte(e, CourseLimit::Max, kSpeedByte))
    FailCheck(e.services, e.status, kTagZoomSpeedMinAboveMax, "Video Control has a MIN>MAX for bSpeed.");
}

// bSpeed's DEF and RES; bZoom and bDigitalZoom carry no range.
void ZoomRelativeLimits(CourseEntity& e) {
  const int min = LimitByte(e, CourseLimit::Min, kSpeedByte);
  const int max = LimitByte(e, CourseLimit::Max, kSpeedByte);
  const int def = LimitByte(e, CourseLimit::Def, kSpeedByte);
  const int res = LimitByte(e, CourseLimit::Res, kSpeedByte);
  if (def < min || def > max)
    FailCheck(e.services, e.status, kTagZoomSpeedDefault, "Zoom (Relative) Control has an invalid DEF value for bSpeed.");
  if (res != 0) {
    if ((def - min) % res != 0)
      FailCheck(e.services, e.status, kTagDefaultInvalid, "The Control has an invalid default value for bSpeed.");
    if ((max - min) % res != 0)
      FailCheck(e.services, e.status, kTagResInvalid, "The RES values of the Control is not valid for bSpeed\n");
  }
  bool zoomZero = true;
  for (const CourseLimit l : {CourseLimit::Min, CourseLimit::Max, CourseLimit::Def, CourseLimit::Res})
    zoomZero = zoomZero && LimitByte(e, l, kZoomByte) == 0;
  if (!zoomZero)
    FailCheck(e.services, e.status, kTagZoomLimitsNotZero,
              "Zoom (Relative) Control GET_MIN, GET_MAX, GET_RES or GET_DEF did not return 0 for bZoom\n");
  bool digitalZero = true;
  for (const CourseLimit l : {CourseLimit::Min, CourseLimit::Max, CourseLimit::Res})
    digitalZero = digitalZero && LimitByte(e, l, kDigitalZoomByte) == 0;
  if (!digitalZero) FailRow(e, kTagDigitalZoomLimitsNotZero);
}

struct ZoomField {
  RelativeField field;
  size_t offset;
  const char* name;
  uint32_t outOfBoundTag;
  const char* outOfBoundText;
  uint32_t validTag;
  const char* validText;
};

constexpr std::array<ZoomField, 3> kZoomFields{{
    {RelativeField::Direction, kZoomByte, "bZoom", kTagZoomOutOfBound,
     "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value) for  bZoom\n", kTagZoomValidValue,
     "SET_CUR Failed with a valid value for bZoom."},
    {RelativeField::OnOff, kDigitalZoomByte, "bDigitalZoom", kTagDigitalZoomOutOfBound,
     "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value) for bDigitalZoom.",
     kTagDigitalZoomValidValue, "SET_CUR Failed with a valid value for bDigitalZoom."},
    {RelativeField::Speed, kSpeedByte, "bSpeed", kTagZoomSpeedOutOfBound,
     "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value) for bSpeed.", kTagZoomSpeedValidValue,
     "SET_CUR Failed with a valid value for bSpeed\n"},
}};

// Steps 22 and 23 field by field: the invalid tries, then the valid walk with the twin's interrupts.
void ZoomRelativeValues(CourseEntity& e) {
  const RequestServices& services = e.services;
  const InvalidTarget invalid{e.id, e.interface, kZoomRelativeSelector, e.asynchronous, e.statusLength};
  for (const ZoomField& f : kZoomFields) {
    const uint8_t min = LimitByte(e, CourseLimit::Min, f.offset);
    const uint8_t max = LimitByte(e, CourseLimit::Max, f.offset);
    if (Failed(SetCurInvalidZoomRelative(services, f.offset == kZoomByte, f.offset == kDigitalZoomByte, min, max,
                                         invalid)))
      FailCheck(services, e.status, f.outOfBoundTag, f.outOfBoundText);
  }
  LinkedTarget linked;
  linked.entity = e.id;
  linked.interface = e.interface;
  linked.selector = kZoomRelativeSelector;
  linked.length = ValueTraits<ZoomRelative>::kSize;
  linked.asynchronous = e.asynchronous;
  linked.statusLength = e.statusLength;
  linked.absoluteSupported = TerminalLists(e, kZoomAbsoluteMask);
  linked.absoluteSelector = kZoomAbsoluteSelector;
  for (const ZoomField& f : kZoomFields) {
    const RelativeWalk walk{f.offset, f.field, LimitByte(e, CourseLimit::Min, f.offset),
                            LimitByte(e, CourseLimit::Max, f.offset), LimitByte(e, CourseLimit::Res, f.offset),
                            f.name};
    if (Failed(SetCurExpectLinkedInterrupts(services, linked, walk)))
      FailCheck(services, e.status, f.validTag, f.validText);
  }
}

constexpr const char* kNoCameraTerminal = "We do not have a Camera Terminal Descriptor.";

ControlTestRow CameraRow(const char* title, uint8_t selector, uint8_t mask, uint16_t length, bool isSigned) {
  ControlTestRow row{};
  row.title = title;
  row.entityKind = kInputTerminalKind;
  row.selector = selector;
  row.controlByte = kZoomControlByte;
  row.controlMask = mask;
  row.smallestControlSize = kSmallestZoomControlSize;
  row.controlSizeOffset = kCameraControlSizeOffset;
  row.length = length;
  row.isSigned = isSigned;
  row.terminalType = kCameraTerminalType;
  row.noEntityText = kNoCameraTerminal;
  return row;
}

std::array<ControlTestRow, 2> MakeRows() {
  ControlTestRow absolute = CameraRow("Zoom (Absolute) Control Test Video", kZoomAbsoluteSelector, kZoomAbsoluteMask, 2, true);
  absolute.supportedText = "Zoom (Absolute) Control is supported, so beginning tests.";
  absolute.effectivelySupportedText = "Zoom (Absolute) Control is effectively supported.";
  absolute.missingText = "The expected control Zoom (Absolute) is missing.";
  absolute.shouldNotBeSupportedText = "The Zoom (Absolute) Control should not be supported, not listed in bmControls\n";
  absolute.notSupportedText = "Zoom (Absolute) Control is not supported.";
  absolute.defaultOutOfRangeText = "The Control has an invalid default value.";
  absolute.outOfBoundTag = kTagZoomAbsoluteOutOfBound;
  absolute.rangeTestTag = kTagZoomAbsoluteValidValue;
  absolute.requestMask = kZoomAbsoluteRequests;
  absolute.setCurOptional = true;
  absolute.setCurWhenInfoSays = true;
  absolute.limitChecks = ZoomAbsoluteLimits;

  ControlTestRow relative = CameraRow("Zoom (Relative) Control Test Video", kZoomRelativeSelector, kZoomRelativeMask,
                                      static_cast<uint16_t>(ValueTraits<ZoomRelative>::kSize), false);
  relative.supportedText = "Zoom (RELATIVE) Control is supported, so beginning tests.";
  relative.missingText = "The expected control Zoom (Relative) is missing.";
  relative.shouldNotBeSupportedText = "The Zoom (Relative) Control should not be supported, not listed in bmControls\n";
  relative.notSupportedText = "Zoom (Relative) Control is not supported.";
  relative.requestMask = kZoomRelativeRequests;
  relative.infoMismatchText = "GET_INFO does not match supported Requests.";
  relative.beforeWrite = StartTwinRead;
  relative.afterWrite = AwaitTwinChange;
  relative.minAboveMax = ZoomSpeedMinAboveMax;
  relative.limitChecks = ZoomRelativeLimits;
  relative.valueChecks = ZoomRelativeValues;
  return {absolute, relative};
}

}  // namespace

const ControlTestRow& ZoomTestRow(ZoomTest test) {
  static const std::array<ControlTestRow, 2> rows = MakeRows();
  return rows[static_cast<size_t>(test)];
}

TEST_STATUS RunCourseOverRig(const ControlTestRow& row, tagKX_IOPTRS* context, uint8_t deviceState,
                             uint8_t configurationIndex, UVC_VERSION_LIST* versions, uint8_t otherSpeedIndex,
                             uint8_t otherSpeed) {
  return RunDescriptorTest(
      context, deviceState, configurationIndex, versions, otherSpeedIndex, otherSpeed, row.title, false,
      [&](VideoLog&, CXhciHelper& helper, TEST_STATUS& status, const BlockView& block, uint16_t total, uint8_t) {
        CTestDeviceEndPoint* endpoint = nullptr;
        RequestServices current = RigRequestServices(helper, nullptr);
        CourseServices services;
        services.requests = [&]() -> const RequestServices& { return current; };
        services.openStatusEndpoint = [&](Position header, uint16_t length) {
          (void)UvcHelper_NewInterruptEndpoint(context, helper.GetLogger(), helper.GetDevice(), header, length, 1,
                                               &endpoint);
          current = RigRequestServices(helper, endpoint);
          return endpoint != nullptr;
        };
        services.closeStatusEndpoint = [&] {
          current = RigRequestServices(helper, nullptr);
          UvcHelper_CloseAndDeleteEndpoint(endpoint);
          endpoint = nullptr;
        };
        status = RunControlCourse(row, services, block, total, status);
      });
}

}  // namespace uvc

KX_VIDEO_CONTROL_TEST(UVC_ZoomAbsoluteControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::ZoomTestRow(uvc::ZoomTest::Absolute), context, deviceState, configurationIndex,
                               versions, otherSpeedConfigurationIndex, otherSpeed);
}
KX_VIDEO_CONTROL_TEST(UVC_ZoomRelativeControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::ZoomTestRow(uvc::ZoomTest::Relative), context, deviceState, configurationIndex,
                               versions, otherSpeedConfigurationIndex, otherSpeed);
}
