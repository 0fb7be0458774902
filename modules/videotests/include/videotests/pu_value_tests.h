// The processing unit's 2-byte value control tests (backlight compensation,
// brightness, contrast, gain, gamma, saturation, sharpness): one parameter
// row each over the control test course, and the exports.
#pragma once

#include <platform/export.h>

#include "videotests/control_course.h"
#include "videotests/vc_exports.h"

namespace uvc {

enum class PuValueTest : uint8_t { BacklightCompensation, Brightness, Contrast, Gain, Gamma, Saturation, Sharpness };

// The row of a test (its texts, selector, bit and tags, and its hooks).
KX_EXPORT const ControlTestRow& PuValueTestRow(PuValueTest test);

// Catalogue rows of the gamma bounds.
inline constexpr uint32_t kTagGammaMin = 979;
inline constexpr uint32_t kTagGammaMax = 980;

inline constexpr uint8_t kContrastAutoSelector = 0x13;

// A row's course over the rig: requests through the test's device, the
// status endpoint opened from each function's header and closed when it
// ends; `collected` ends the test with what its logger collected.
KX_EXPORT TEST_STATUS RunCourseOverRig(const ControlTestRow& row, bool collected, tagKX_IOPTRS* context,
                                       uint8_t deviceState, uint8_t configurationIndex, UVC_VERSION_LIST* versions,
                                       uint8_t otherSpeedIndex, uint8_t otherSpeed);
// The same for a test whose row follows the configuration's version entry.
using RowForVersion = const ControlTestRow& (*)(uint8_t version);
KX_EXPORT TEST_STATUS RunVersionCourseOverRig(const char* title, RowForVersion rowFor, bool collected,
                                              tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex,
                                              UVC_VERSION_LIST* versions, uint8_t otherSpeedIndex,
                                              uint8_t otherSpeed);

}  // namespace uvc

KX_VIDEO_CONTROL_TEST(UVC_BackLightCompensationControlTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_BrightnessControlTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_ContrastControlTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_GainControlTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_GammaControlTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_SaturationControlTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_SharpnessControlTestVideo);
