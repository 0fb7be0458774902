// The roll control tests of the camera terminals: Roll (Absolute) and Roll
// (Relative), one row each over the control test course.
#pragma once

#include <cstdint>

#include <platform/export.h>

#include "videotests/control_course.h"
#include "videotests/vc_exports.h"

namespace uvc {

enum class RollTest : uint8_t { Absolute, Relative };

KX_EXPORT const ControlTestRow& RollTestRow(RollTest test);

inline constexpr uint8_t kRollAbsoluteSelector = 0x0F;
inline constexpr uint8_t kRollRelativeSelector = 0x10;

// Catalogue rows of the roll tests.
inline constexpr uint32_t kTagRollAbsoluteOutOfBound = 891;
inline constexpr uint32_t kTagRollAbsoluteValidValue = 892;
inline constexpr uint32_t kTagRollAbsoluteDefault = 893;
inline constexpr uint32_t kTagRollOutOfBound = 894;
inline constexpr uint32_t kTagRollLimitsNotZero = 895;
inline constexpr uint32_t kTagRollSpeedOutOfBound = 896;
inline constexpr uint32_t kTagRollAbsoluteNoInterrupt = 897;
inline constexpr uint32_t kTagRollSpeedMinAboveMax = 898;
inline constexpr uint32_t kTagRollSpeedDefault = 899;
inline constexpr uint32_t kTagRollValidValue = 900;
inline constexpr uint32_t kTagRollSpeedValidValue = 901;

}  // namespace uvc

KX_VIDEO_CONTROL_TEST(UVC_RollAbsoluteControlTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_RollRelativeControlTestVideo);
