// The field checker of Pan-Tilt (Relative): its four one-byte fields
// (bPanRelative, bPanSpeed, bTiltRelative, bTiltSpeed) taken one at a time.
// The out-of-bounds pass tries values the device must refuse, the in-range
// pass sets every value it must take (and, when the terminal lists Pan-Tilt
// (Absolute), awaits that control's change). Every try writes the whole
// value as the control held it when the pass began, with only the field
// under test changed, and ends in one report line; an unexpected outcome
// logs the row the test hands the pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <platform/export.h>
#include <rigservices/ts_types.h>

#include "videotests/control_checks.h"
#include "videotests/requests.h"

namespace uvc {

// The fields in the order of the value's bytes, then the control's name.
KX_EXPORT const ControlFieldTable& PanTiltRelativeFields();

// Where the control is and how it answers; `linked`: the terminal lists the
// absolute control, whose change each value of the in-range pass brings.
struct PanTiltFieldTarget {
  uint8_t terminal = 0;
  uint8_t interface = 0;
  uint8_t selector = 0;
  bool asynchronous = false;
  uint16_t statusLength = 0;
  bool linked = false;
  uint8_t absoluteSelector = 0;
};

// The values a speed field is tried with out of bounds, in order: MAX + 1
// and 255 (above), MIN - 1 and 0 (below), each only where the byte has room.
KX_EXPORT std::vector<uint8_t> PanTiltInvalidSpeeds(uint8_t min, uint8_t max);

// The out-of-bounds pass of field `field` (0..3): a direction is tried with 2, a speed with its invalid speeds.
KX_EXPORT void PanTiltRelative_CheckOutOfBoundsValues(const RequestServices& services,
                                                      const PanTiltFieldTarget& target, size_t field, uint8_t min,
                                                      uint8_t max, uint32_t tag);

// The in-range pass: a direction takes 0, 1 and 0xFF, a speed MIN to MAX by
// RES. 0, or 0x8000400C for a speed whose RES is 0 (nothing tried).
KX_EXPORT RETURN_CODE PanTiltRelative_CheckInRangeValues(const RequestServices& services,
                                                         const PanTiltFieldTarget& target, size_t field, uint8_t min,
                                                         uint8_t max, uint8_t res, uint32_t tag);

// One try: the value written and read back. 0 when it was taken, else 0x80000000.
KX_EXPORT RETURN_CODE PanTiltRelative_SetCurAndCheck(const RequestServices& services, tagTS_CONTROL_REQUEST& control,
                                                     tagTS_CONTROL_REQUEST& errorCode, bool asynchronous,
                                                     uint8_t* statusBuffer, uint16_t statusLength,
                                                     std::span<const uint8_t, 4> value, size_t field, bool expected);

// The report line of a try, and the row when its outcome was not the expected one.
KX_EXPORT void PanTiltRelative_ReportRequest(const RequestServices& services, size_t field, RETURN_CODE result,
                                             uint32_t tag, bool valid);

// The result of a speed field whose RES is 0.
inline constexpr RETURN_CODE kSpeedNotWalkable = static_cast<RETURN_CODE>(0x8000400Cu);

}  // namespace uvc
