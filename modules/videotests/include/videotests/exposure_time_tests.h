// The exposure time control tests of the camera terminals: Exposure Time
// (Absolute) and Exposure Time (Relative), each a row of the control test
// course wrapped in the two Auto-Exposure passes, the relative one with a
// run of SET_CUR tries in place of the value checks.
#pragma once

#include <cstdint>

#include <platform/export.h>

#include "videotests/control_course.h"
#include "videotests/vc_exports.h"

namespace uvc {

enum class ExposureTimeTest : uint8_t { Absolute, Relative };

// The row of a test for the configuration's version entry (1: UVC 1.5).
KX_EXPORT const ControlTestRow& ExposureTimeTestRow(ExposureTimeTest test, uint8_t version);

}  // namespace uvc

KX_VIDEO_CONTROL_TEST(UVC_ExposureTimeAbsoluteControlTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_ExposureTimeRelativeControlTestVideo);
