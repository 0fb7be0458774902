// The tests of a processing unit's automatic twin and the value control it
// holds: White Balance Temperature, Auto over the temperature, and Contrast,
// Auto over Contrast. Each is a row of the control test course whose own
// steps read the two controls' GET_INFO flags, judge the twin's values and
// then switch it on and off, checking after each switch that the held
// control's status packet came and that the held control takes SET_CUR in
// manual mode only. The temperature test itself switches the twin off
// before it takes the temperature through the course and bounds its range.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "videotests/control_course.h"
#include "videotests/vc_exports.h"

namespace uvc {

// The catalogue rows one twin test logs beyond the course's.
struct AutoTwinTags {
  uint32_t outOfBoundTaken;   // the twin took 2
  uint32_t invalidCurrent;    // its GET_CUR above 1
  uint32_t invalidDefault;    // its GET_DEF above 1
  uint32_t switchFailed;      // a switch to 0 or 1 refused or not read back
  uint32_t noInfoChange;      // the held control's packet missing or wrong
  uint32_t notAutoUpdate;     // ... after a switch to 1 (0: none)
  uint32_t refusedInManual;   // the held control refused SET_CUR in manual mode
  uint32_t takenInAuto;       // ... took it in automatic mode
  uint32_t notWrongState;     // ... refused it in automatic mode with a code other than 2 (UVC 1.5)
};
inline constexpr AutoTwinTags kTemperatureAutoTags{988, 989, 990, 991, 992, 987, 993, 994, 995};
inline constexpr AutoTwinTags kContrastAutoTags{1050, 1051, 1052, 1053, 1054, 0, 1055, 1056, 1057};

// Catalogue rows of the temperature test.
inline constexpr uint32_t kTagTemperatureRangeTest = 985;
inline constexpr uint32_t kTagTemperatureOutOfBound = 986;
inline constexpr uint32_t kTagTemperatureMin = 983;
inline constexpr uint32_t kTagTemperatureMax = 984;

enum class AutoTwinTest : uint8_t { WhiteBalanceTemperatureAuto, ContrastAuto };

// The row of a twin test for a configuration's version entry (1: UVC 1.5).
KX_EXPORT const ControlTestRow& AutoTwinTestRow(AutoTwinTest test, uint8_t version);

// The temperature test's row.
KX_EXPORT const ControlTestRow& WhiteBalanceTemperatureRow();

}  // namespace uvc

KX_VIDEO_CONTROL_TEST(UVC_WhiteBalanceTemperatureControlTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_WhiteBalanceTemperatureAutoControlTestVideo);

// The contrast auto test, which no suite definition can call: the module
// holds it under its C++ name only. It ends with what its logger collected.
KX_EXPORT TEST_STATUS ContrastAutoControlTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex,
                                              UVC_VERSION_LIST* versions, uint8_t otherSpeedConfigurationIndex,
                                              uint8_t otherSpeed);
