// The range tests of the two controls whose value is a pair of fields:
// Pan-Tilt (Absolute) (dwPanAbsolute, dwTiltAbsolute) and White Balance
// Component (wWhiteBalanceBlue, wWhiteBalanceRed). Each walks one field from
// its MIN towards its MAX while the other keeps the value the control held
// when the walk began, and reads every value back. They return 0 or
// 0x80000000 and leave the summary line and its row to the calling test.
#pragma once

#include <cstdint>

#include <platform/export.h>
#include <rigservices/ts_types.h>

#include "videotests/requests.h"

namespace uvc {

// Where the control is and how it answers.
struct FieldWalkTarget {
  uint8_t entity = 0;
  uint8_t interface = 0;
  uint8_t selector = 0;
  bool asynchronous = false;
  uint16_t statusLength = 0;
};

// The pan-tilt walk's step over a field `width` (MAX - MIN) wide: RES,
// widened for wide ranges so that a walk of arc-seconds takes hundreds of
// values, not millions. 0 or below means the walk cannot step.
KX_EXPORT int64_t PanTiltWalkStep(int64_t width, int64_t res);

// MIN, MIN + step, ... while below MAX (MAX itself is not set; nothing when
// MIN >= MAX). A range with room in it and no positive step is not walked:
// an error line names the field and the verdict is 0x80000000.
KX_EXPORT RETURN_CODE PanTiltAbsoluteFieldRangeTest(const RequestServices& services, bool pan, int32_t min,
                                                    int32_t max, const FieldWalkTarget& target, int32_t res);

// MIN, MIN + RES, ... while not above MAX (MAX included when reached; the
// next value never wraps past 32767; nothing when MIN > MAX). A range with
// room in it and a RES of 0 or below is not walked: an error line names the
// field and the verdict is 0x80000000.
KX_EXPORT RETURN_CODE WhiteBalanceComponentFieldRangeTest(const RequestServices& services, bool blue, int16_t min,
                                                          int16_t max, const FieldWalkTarget& target, int16_t res);

}  // namespace uvc
