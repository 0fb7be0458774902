// The pan-tilt control tests of the camera terminals: PanTilt (Absolute),
// two signed 32-bit positions judged field by field (bounds of +-648000
// arc-seconds, a default of 0, invalid tries and a widened range walk per
// field), and PanTilt (Relative), whose four fields go to the field
// checker and whose changes its absolute twin must report. One row each
// over the control test course.
#pragma once

#include <cstdint>

#include <platform/export.h>

#include "videotests/control_course.h"
#include "videotests/vc_exports.h"

namespace uvc {

enum class PanTiltTest : uint8_t { Absolute, Relative };

KX_EXPORT const ControlTestRow& PanTiltTestRow(PanTiltTest test);

inline constexpr uint8_t kPanTiltAbsoluteSelector = 0x0D;
inline constexpr uint8_t kPanTiltRelativeSelector = 0x0E;
// +-180 degrees in arc-seconds.
inline constexpr int32_t kPanTiltLimit = 648000;

// Catalogue rows of the pan-tilt tests.
inline constexpr uint32_t kTagPanMinOutOfBounds = 902;
inline constexpr uint32_t kTagPanMaxOutOfBounds = 903;
inline constexpr uint32_t kTagPanDefaultNotZero = 904;
inline constexpr uint32_t kTagTiltMinOutOfBounds = 905;
inline constexpr uint32_t kTagTiltMaxOutOfBounds = 906;
inline constexpr uint32_t kTagTiltDefaultNotZero = 907;
inline constexpr uint32_t kTagPanOutOfBound = 908;
inline constexpr uint32_t kTagTiltOutOfBound = 909;
inline constexpr uint32_t kTagPanTiltValidValue = 910;
inline constexpr uint32_t kTagPanMinAboveMax = 911;
inline constexpr uint32_t kTagTiltMinAboveMax = 912;
inline constexpr uint32_t kTagPanTiltAbsoluteNoInterrupt = 913;
inline constexpr uint32_t kTagPanRelativeOutOfBound = 914;
inline constexpr uint32_t kTagPanRelativeLimitsNotZero = 915;
inline constexpr uint32_t kTagPanSpeedOutOfBound = 916;
inline constexpr uint32_t kTagTiltRelativeOutOfBound = 917;
inline constexpr uint32_t kTagTiltRelativeLimitsNotZero = 918;
inline constexpr uint32_t kTagTiltSpeedOutOfBound = 919;
inline constexpr uint32_t kTagPanSpeedMinAboveMax = 920;
inline constexpr uint32_t kTagTiltSpeedMinAboveMax = 921;
inline constexpr uint32_t kTagPanSpeedDefault = 922;
inline constexpr uint32_t kTagTiltSpeedDefault = 923;
inline constexpr uint32_t kTagPanRelativeValidValue = 924;
inline constexpr uint32_t kTagPanSpeedValidValue = 925;
inline constexpr uint32_t kTagTiltRelativeValidValue = 926;
inline constexpr uint32_t kTagTiltSpeedValidValue = 927;

// A signed 32-bit remainder of (a - b) by `res` in two's complement; the
// one pair that cannot be divided (RES -1, difference -0x80000000) leaves 0.
KX_EXPORT int32_t PanTiltRemainder(int32_t a, int32_t b, int32_t res);

}  // namespace uvc

KX_VIDEO_CONTROL_TEST(UVC_PanTiltAbsoluteControlTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_PanTiltRelativeControlTestVideo);
