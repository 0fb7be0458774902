// The processing unit's white balance component control tests: White
// Balance Component, a pair of fields (blue, red) each judged by itself,
// tested over the course once its Auto is switched to manual; and White
// Balance Component, Auto with its cross-check of the component control.
// One row each (the Auto one per version) and the exports.
#pragma once

#include <platform/export.h>

#include "videotests/control_course.h"
#include "videotests/vc_exports.h"

namespace uvc {

inline constexpr uint8_t kWhiteBalanceComponentSelector = 0x0C;
inline constexpr uint8_t kWhiteBalanceComponentAutoSelector = 0x0D;

// Catalogue rows of the component tests (blue, then red where there are two).
inline constexpr uint32_t kTagComponentBlueOutOfBound = 997;
inline constexpr uint32_t kTagComponentRedOutOfBound = 998;
inline constexpr uint32_t kTagComponentBlueMinAboveMax = 999;
inline constexpr uint32_t kTagComponentRedMinAboveMax = 1000;
inline constexpr uint32_t kTagComponentBlueDefault = 1001;
inline constexpr uint32_t kTagComponentRedDefault = 1002;
inline constexpr uint32_t kTagComponentBlueValidRefused = 1003;
inline constexpr uint32_t kTagComponentRedValidRefused = 1004;
inline constexpr uint32_t kTagComponentNotAutoUpdate = 1005;
inline constexpr uint32_t kTagComponentAutoOutOfBound = 1006;
inline constexpr uint32_t kTagComponentAutoInvalidCurrent = 1007;
inline constexpr uint32_t kTagComponentAutoInvalidDefault = 1008;
inline constexpr uint32_t kTagComponentAutoSwitchRefused = 1009;
inline constexpr uint32_t kTagComponentNoInterrupt = 1010;
inline constexpr uint32_t kTagComponentRefusedInManual = 1011;
inline constexpr uint32_t kTagComponentTakenInAuto = 1012;
inline constexpr uint32_t kTagComponentNotWrongState = 1013;

KX_EXPORT const ControlTestRow& WhiteBalanceComponentRow();
// The row for a configuration's version entry (1: UVC 1.5).
KX_EXPORT const ControlTestRow& WhiteBalanceComponentAutoRow(uint8_t version);

}  // namespace uvc

KX_VIDEO_CONTROL_TEST(UVC_WhiteBalanceComponentControlTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_WhiteBalanceComponentAutoControlTestVideo);
