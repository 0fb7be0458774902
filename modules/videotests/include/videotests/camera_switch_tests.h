// The camera terminal's one-byte on/off control tests (scanning mode,
// privacy, auto-exposure priority): one row each over the control test course, whose value steps
// are a refused write of 2 and a toggle that is read back, and the exports.
#pragma once

#include <platform/export.h>

#include "videotests/control_course.h"
#include "videotests/vc_exports.h"

namespace uvc {

enum class CameraSwitchTest : uint8_t { ScanningMode, Privacy, AutoExposurePriority };

// The row of a test (its texts, selector, bit and tags, and its hooks).
KX_EXPORT const ControlTestRow& CameraSwitchTestRow(CameraSwitchTest test);

inline constexpr uint8_t kCameraTerminalKind = 0x02;

// Catalogue rows of the two tests.
inline constexpr uint32_t kTagScanningModeOutOfBound = 816;
inline constexpr uint32_t kTagScanningModeInvalidCurrent = 817;
inline constexpr uint32_t kTagScanningModeValidRefused = 818;
inline constexpr uint32_t kTagPrivacyInvalidCurrent = 928;
inline constexpr uint32_t kTagPrivacyNotAutoUpdate = 929;
inline constexpr uint32_t kTagPrivacyOutOfBound = 930;
inline constexpr uint32_t kTagPrivacyValidRefused = 931;
inline constexpr uint32_t kTagPrivacyNoInterrupt = 932;
inline constexpr uint32_t kTagAePriorityOutOfBound = 828;
inline constexpr uint32_t kTagAePriorityInvalidCurrent = 829;
inline constexpr uint32_t kTagAePriorityValidRefused = 830;

}  // namespace uvc

KX_VIDEO_CONTROL_TEST(UVC_ScanningModeControlTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_PrivacyControlTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_AutoExposurePriorityControlTestVideo);
