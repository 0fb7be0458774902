// The processing unit's hue control tests: Hue, tested over the course once
// Hue, Auto is switched to manual, and Hue, Auto, whose switches must make
// Hue report that it became disabled or enabled and refuse or take SET_CUR
// accordingly. One row each (Hue, Auto one per version) and the exports.
#pragma once

#include <platform/export.h>

#include "videotests/control_course.h"
#include "videotests/vc_exports.h"

namespace uvc {

inline constexpr uint8_t kHueSelector = 0x06;
inline constexpr uint8_t kHueAutoSelector = 0x10;

// Catalogue rows of the hue tests.
inline constexpr uint32_t kTagHueDefaultNotZero = 961;
inline constexpr uint32_t kTagHueValidRefused = 962;
inline constexpr uint32_t kTagHueOutOfBound = 963;
inline constexpr uint32_t kTagHueAutoNotAutoUpdate = 964;
inline constexpr uint32_t kTagHueAutoOutOfBound = 965;
inline constexpr uint32_t kTagHueAutoInvalidCurrent = 966;
inline constexpr uint32_t kTagHueAutoInvalidDefault = 967;
inline constexpr uint32_t kTagHueAutoSwitchRefused = 968;
inline constexpr uint32_t kTagHueNoInterrupt = 969;
inline constexpr uint32_t kTagHueTakenInAuto = 970;
inline constexpr uint32_t kTagHueRefusedInManual = 971;
inline constexpr uint32_t kTagHueNotWrongState = 972;

KX_EXPORT const ControlTestRow& HueRow();
// The row for a configuration's version entry (1: UVC 1.5, whose refusal in
// automatic mode must say "wrong state").
KX_EXPORT const ControlTestRow& HueAutoRow(uint8_t version);

}  // namespace uvc

KX_VIDEO_CONTROL_TEST(UVC_HueControlTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_HueAutoControlTestVideo);
