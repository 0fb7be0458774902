// The zoom control tests of the camera terminals: Zoom (Absolute) and Zoom
// (Relative), one row each over the control test course, with the relative
// control's field checks and the absolute twin's interrupts as its hooks.
#pragma once

#include <cstdint>

#include <platform/export.h>

#include "videotests/control_course.h"
#include "videotests/vc_exports.h"

namespace uvc {

enum class ZoomTest : uint8_t { Absolute, Relative };

KX_EXPORT const ControlTestRow& ZoomTestRow(ZoomTest test);

// The course over the rig for any row: requests through the test's device,
// the status endpoint opened from each function's header and closed when it ends.
KX_EXPORT TEST_STATUS RunCourseOverRig(const ControlTestRow& row, tagKX_IOPTRS* context, uint8_t deviceState,
                                       uint8_t configurationIndex, UVC_VERSION_LIST* versions,
                                       uint8_t otherSpeedIndex, uint8_t otherSpeed);

inline constexpr uint8_t kZoomAbsoluteSelector = 0x0B;
inline constexpr uint8_t kZoomRelativeSelector = 0x0C;

// Catalogue rows of the zoom tests.
inline constexpr uint32_t kTagZoomAbsoluteValidValue = 877;
inline constexpr uint32_t kTagZoomAbsoluteOutOfBound = 878;
inline constexpr uint32_t kTagZoomAbsoluteRes = 879;
inline constexpr uint32_t kTagZoomOutOfBound = 880;
inline constexpr uint32_t kTagZoomLimitsNotZero = 881;
inline constexpr uint32_t kTagDigitalZoomOutOfBound = 882;
inline constexpr uint32_t kTagDigitalZoomLimitsNotZero = 883;
inline constexpr uint32_t kTagZoomSpeedOutOfBound = 884;
inline constexpr uint32_t kTagZoomAbsoluteNoInterrupt = 885;
inline constexpr uint32_t kTagZoomSpeedMinAboveMax = 886;
inline constexpr uint32_t kTagZoomSpeedDefault = 887;
inline constexpr uint32_t kTagZoomValidValue = 888;
inline constexpr uint32_t kTagDigitalZoomValidValue = 889;
inline constexpr uint32_t kTagZoomSpeedValidValue = 890;

}  // namespace uvc

KX_VIDEO_CONTROL_TEST(UVC_ZoomAbsoluteControlTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_ZoomRelativeControlTestVideo);
