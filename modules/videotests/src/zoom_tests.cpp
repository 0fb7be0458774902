// The zoom control tests: their rows (the relative one with its fields and
// its absolute twin), and the exports over the rig.
#include "videotests/zoom_tests.h"

#include <probeservices/xhci_helper.h>
#include <rigservices/test_device_endpoint.h>

#include <array>

#include "descriptor_test_run.h"
#include "videotests/relative_controls.h"
#include "videotests/rig_requests.h"
#include "videotests/status_endpoint.h"

namespace uvc {

namespace {

// bmControls D9 (Zoom (Absolute)) and D10 (Zoom (Relative)): byte 1 of the map.
constexpr uint8_t kZoomAbsoluteMask = 0x02;
// Bits 8 to 15 of bmControls lie in byte 1, so D9 becomes bit 9 - 8 = 1 (0x02) and D10 becomes bit
// 2 (0x04).
constexpr uint8_t kZoomRelativeMask = 0x04;
// GET_CUR, GET_MIN, GET_MAX, GET_RES, GET_INFO, GET_DEF; the relative control adds SET_CUR, drops GET_RES.
constexpr uint8_t kZoomAbsoluteRequests = 0xDD;
// The two masks differ in two bits: bit 1 (SET_CUR) is set only here and bit 4 (GET_RES) only in
// the absolute mask, so 0xDD - 0x10 + 0x02 = 0xCF.
constexpr uint8_t kZoomRelativeRequests = 0xCF;
// The ZoomRelative fields.
constexpr size_t kZoomByte = 0;
// ZoomInvalidTries tells the fields apart by these offsets, so they must stay distinct as well as
// match the control's byte layout.
constexpr size_t kDigitalZoomByte = 1;
constexpr size_t kSpeedByte = 2;

// RES must be 1; made before the course's DEF checks, in place of its own RES check.
void ZoomAbsoluteLimits(CourseEntity& e) {
  // A wrong RES does not end the checks: the failure is recorded and the common limit checks below
  // still run, so one device can collect both results.
  if (e.res != 1)
    FailCheck(e.services, e.status, kTagZoomAbsoluteRes, "Get_res reported a value different from 1.");
  // Looking the row up here is fine because this function runs as a hook, after the table is
  // built. Calling it while MakeZoomRows is still filling the table would re-enter the
  // initialization of the static in ZoomTestRow.
  CheckCourseLimits(ZoomTestRow(ZoomTest::Absolute), e);
}

// Adapts the generic field check to the zoom request by turning the field's offset into two flags:
// offset 0 gives (true, false), offset 1 gives (false, true), and the speed field at offset 2
// gives (false, false).
RETURN_CODE ZoomInvalidTries(const RequestServices& services, const RelativeFieldCheck& field, uint8_t min,
                             uint8_t max, const InvalidTarget& target) {
  return SetCurInvalidZoomRelative(services, field.offset == kZoomByte, field.offset == kDigitalZoomByte, min, max,
                                   target);
}

// The initializer is positional, so a value added or moved here must follow the member order of
// RelativeControlSpec; neighbours of the same type would swap without a compile error. The object
// has static storage, so a hook may refer to it at any time during a test.
const RelativeControlSpec kZoomRelativeSpec{
    kZoomRelativeSelector,
    kZoomAbsoluteSelector,
    kZoomAbsoluteMask,
    kZoomByte,
    kSpeedByte,
    kDigitalZoomByte,
    kTagZoomSpeedMinAboveMax,
    kTagZoomSpeedDefault,
    "Zoom (Relative) Control has an invalid DEF value for bSpeed.",
    kTagZoomLimitsNotZero,
    "Zoom (Relative) Control GET_MIN, GET_MAX, GET_RES or GET_DEF did not return 0 for bZoom\n",
    kTagDigitalZoomLimitsNotZero,
    kTagZoomAbsoluteNoInterrupt,
    "Zoom Absolute Control did not send any Control Change Interrupt when Focus Relative value changed.",
    {{RelativeField::Direction, kZoomByte, "bZoom", kTagZoomOutOfBound,
      "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value) for  bZoom\n", kTagZoomValidValue,
      "SET_CUR Failed with a valid value for bZoom."},
     {RelativeField::OnOff, kDigitalZoomByte, "bDigitalZoom", kTagDigitalZoomOutOfBound,
      "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value) for bDigitalZoom.",
      kTagDigitalZoomValidValue, "SET_CUR Failed with a valid value for bDigitalZoom."},
     {RelativeField::Speed, kSpeedByte, "bSpeed", kTagZoomSpeedOutOfBound,
      "SET_CUR Succeeded with Out Of Bound value (GET_CUR Reported Bogus value) for bSpeed.", kTagZoomSpeedValidValue,
      "SET_CUR Failed with a valid value for bSpeed\n"}},
    ZoomInvalidTries,
};

// The order of the returned array is part of the contract: ZoomTestRow uses the ZoomTest value as
// the index, so absolute must stay at the index of ZoomTest::Absolute and relative at that of
// ZoomTest::Relative.
std::array<ControlTestRow, 2> MakeZoomRows() {
  ControlTestRow absolute =
      CameraTerminalRow("Zoom (Absolute) Control Test Video", kZoomAbsoluteSelector, kZoomAbsoluteMask, 2, true);
  absolute.supportedText = "Zoom (Absolute) Control is supported, so beginning tests.";
  absolute.effectivelySupportedText = "Zoom (Absolute) Control is effectively supported.";
  absolute.missingText = "The expected control Zoom (Absolute) is missing.";
  absolute.shouldNotBeSupportedText = "The Zoom (Absolute) Control should not be supported, not listed in bmControls\n";
  absolute.notSupportedText = "Zoom (Absolute) Control is not supported.";
  absolute.defaultOutOfRangeText = "The Control has an invalid default value.";
  absolute.outOfBoundTag = kTagZoomAbsoluteOutOfBound;
  absolute.rangeTestTag = kTagZoomAbsoluteValidValue;
  // This mask has no SET_CUR bit; the three flags that follow deal with SET_CUR apart from the
  // mask.
  absolute.requestMask = kZoomAbsoluteRequests;
  absolute.setCurOptional = true;
  absolute.setCurWhenInfoSays = true;
  absolute.optionalSetCurByInfo = true;
  absolute.limitChecks = ZoomAbsoluteLimits;

  // The value size comes from the ZoomRelative traits and not from a literal, and it has to cover
  // offsets 0 to 2 used by the spec. Texts that are not assigned below keep what CameraTerminalRow
  // put there.
  ControlTestRow relative = CameraTerminalRow("Zoom (Relative) Control Test Video", kZoomRelativeSelector,
                                              kZoomRelativeMask, ValueTraits<ZoomRelative>::kSize, false);
  relative.supportedText = "Zoom (RELATIVE) Control is supported, so beginning tests.";
  relative.missingText = "The expected control Zoom (Relative) is missing.";
  relative.shouldNotBeSupportedText = "The Zoom (Relative) Control should not be supported, not listed in bmControls\n";
  relative.notSupportedText = "Zoom (Relative) Control is not supported.";
  relative.requestMask = kZoomRelativeRequests;
  relative.infoMismatchText = "GET_INFO does not match supported Requests.";
  SetRelativeHooks(relative, kZoomRelativeSpec);
  return {absolute, relative};
}

}  // namespace

// The table is built once, on the first call, and C++ makes that initialization thread-safe. The
// returned reference stays valid until program exit. The index is not range-checked, so only the
// declared ZoomTest values may be passed.
const ControlTestRow& ZoomTestRow(ZoomTest test) {
  static const std::array<ControlTestRow, 2> rows = MakeZoomRows();
  return rows[static_cast<size_t>(test)];
}

TEST_STATUS RunCourseOverRig(const ControlTestRow& row, tagKX_IOPTRS* context, uint8_t deviceState,
                             uint8_t configurationIndex, UVC_VERSION_LIST* versions, uint8_t otherSpeedIndex,
                             uint8_t otherSpeed) {
  // The callbacks hold the row by reference, so it must outlive this call; rows from ZoomTestRow
  // do.
  return RunDescriptorTest(
      context, deviceState, configurationIndex, versions, otherSpeedIndex, otherSpeed, row.title, false,
      [&](VideoLog&, CXhciHelper& helper, TEST_STATUS& status, const BlockView& block, uint16_t total, uint8_t) {
        CTestDeviceEndPoint* endpoint = nullptr;
        // The course starts without a status endpoint. Because the requests callback returns a
        // reference to this variable, reassigning it on open or close changes what the course sees
        // through a reference it already holds.
        RequestServices current = RigRequestServices(helper, nullptr);
        CourseServices services;
        services.requests = [&]() -> const RequestServices& { return current; };
        // The creation result is dropped on purpose: endpoint stays null when nothing was created,
        // and that pointer decides the return value. The course must close one endpoint before it
        // opens the next, since there is a single slot for it.
        services.openStatusEndpoint = [&](Position header, uint16_t length) {
          (void)UvcHelper_NewInterruptEndpoint(context, helper.GetLogger(), helper.GetDevice(), header, length, 1,
                                               &endpoint);
          current = RigRequestServices(helper, endpoint);
          return endpoint != nullptr;
        };
        services.closeStatusEndpoint = [&] {
          // The services are rebuilt without the endpoint first, so that they never hold a pointer
          // to an endpoint that is already deleted.
          current = RigRequestServices(helper, nullptr);
          UvcHelper_CloseAndDeleteEndpoint(endpoint);
          endpoint = nullptr;
        };
        // The status goes in as the state reached so far and is replaced by the course's result,
        // which the enclosing run reads through the reference.
        status = RunControlCourse(row, services, block, total, status);
      },
      FailedStart{[&row](TEST_STATUS validation) { return RejectedValidationResult(row, validation); },
                  row.setUpFailedText});
}

}  // namespace uvc

// The macro declares the parameters that the body forwards by name, such as context and
// otherSpeedConfigurationIndex.
KX_VIDEO_CONTROL_TEST(UVC_ZoomAbsoluteControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::ZoomTestRow(uvc::ZoomTest::Absolute), context, deviceState, configurationIndex,
                               versions, otherSpeedConfigurationIndex, otherSpeed);
}
KX_VIDEO_CONTROL_TEST(UVC_ZoomRelativeControlTestVideo) {
  return uvc::RunCourseOverRig(uvc::ZoomTestRow(uvc::ZoomTest::Relative), context, deviceState, configurationIndex,
                               versions, otherSpeedConfigurationIndex, otherSpeed);
}
