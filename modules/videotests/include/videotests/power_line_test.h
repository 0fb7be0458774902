// The processing unit's Power Line Frequency control test: an enumeration
// whose highest value is 2 (UVC 1.0/1.1) or 3 (UVC 1.5, automatic), one row
// per version over the control test course, and the export.
#pragma once

#include <platform/export.h>

#include "videotests/control_course.h"
#include "videotests/vc_exports.h"

namespace uvc {

// The row for a configuration's version entry (0 UVC 1.0/1.1, 1 UVC 1.5).
KX_EXPORT const ControlTestRow& PowerLineFrequencyRow(uint8_t version);

// Catalogue rows: UVC 1.0/1.1, then UVC 1.5.
struct PowerLineTags {
  uint32_t outOfBoundTaken;
  uint32_t invalidCurrent;
  uint32_t invalidDefault;
  uint32_t validRefused;
};
inline constexpr PowerLineTags kPowerLineUvc11Tags{951, 952, 953, 954};
inline constexpr PowerLineTags kPowerLineUvc15Tags{955, 956, 957, 958};

}  // namespace uvc

KX_VIDEO_CONTROL_TEST(UVC_PowerLineFrequencyControlTestVideo);
