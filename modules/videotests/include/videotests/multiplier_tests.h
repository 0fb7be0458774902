// The processing unit's digital zoom control tests: the Digital Multiplier,
// whose write tests end at its Limit's current value, and the Digital
// Multiplier Limit, whose lowering must bring the multiplier down with it
// and its control change interrupt. One row each over the course, and the
// exports.
#pragma once

#include <platform/export.h>

#include "videotests/control_course.h"
#include "videotests/vc_exports.h"

namespace uvc {

inline constexpr uint8_t kDigitalMultiplierControl = 0x0E;
inline constexpr uint8_t kDigitalMultiplierLimitControl = 0x0F;

// Catalogue rows of the digital multiplier tests.
inline constexpr uint32_t kTagMultiplierValidRefused = 1014;
inline constexpr uint32_t kTagMultiplierOutOfBound = 1015;
inline constexpr uint32_t kTagMultiplierResNotOne = 1016;
inline constexpr uint32_t kTagLimitLinkedFailed = 1017;
inline constexpr uint32_t kTagLimitOutOfBound = 1018;
inline constexpr uint32_t kTagLimitResNotOne = 1019;

KX_EXPORT const ControlTestRow& DigitalMultiplierRow();
KX_EXPORT const ControlTestRow& DigitalMultiplierLimitRow();

}  // namespace uvc

KX_VIDEO_CONTROL_TEST(UVC_DigitalMultiplierControlTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_DigitalMultiplierLimitControlTestVideo);
