// The iris control tests of the camera terminals: Iris (Absolute) and Iris
// (Relative), each a row of the control test course wrapped in the two
// Auto-Exposure passes, the relative one with a run of five SET_CUR tries in
// place of the value checks.
#pragma once

#include <cstdint>

#include <platform/export.h>

#include "videotests/control_course.h"
#include "videotests/vc_exports.h"

namespace uvc {

enum class IrisTest : uint8_t { Absolute, Relative };

// The row of a test for the configuration's version entry (1: UVC 1.5).
KX_EXPORT const ControlTestRow& IrisTestRow(IrisTest test, uint8_t version);

}  // namespace uvc

KX_VIDEO_CONTROL_TEST(UVC_IrisAbsoluteControlTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_IrisRelativeControlTestVideo);
