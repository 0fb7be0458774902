// The checks the control tests make of one control with SET_CUR: write a
// value and read it back (whole, or one field of a multi-field value), write
// a value and await the control change interrupt it brings, and try the
// values just outside a control's range, which it must refuse. They return a
// verdict (0 or 0x80000000, or a request's code) and leave the summary line
// and its catalogue row to the calling test.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include <benchcore/TestStatus.h>
#include <platform/export.h>
#include <rigservices/ts_types.h>

#include "videotests/control_values.h"
#include "videotests/requests.h"

namespace uvc {

// ---- SET_CUR and verify

// The bytes of a value a read-back is compared on.
struct ComparedPart {
  size_t offset = 0;
  size_t size = 0;
};

// Whether the read-back in the record's IN buffer holds `part` of `value`:
// `moved` bytes came, enough for the part, and they equal the value's.
bool PartCameBack(const tagTS_CONTROL_REQUEST& control, RETURN_CODE moved, const ValueBytes& value,
                  ComparedPart part);

// SET_CUR of `value` (the template's own copy), then GET_CUR into the
// record's IN buffer and a compare of `compared`. 0 when both requests
// succeeded and the part came back equal, else 0x80000000. `announce`
// writes the "SET_CUR 0x.." trace first (the one-byte member does).
KX_EXPORT RETURN_CODE SetCurAndVerifyBytes(const RequestServices& services, tagTS_CONTROL_REQUEST& control,
                                           tagTS_CONTROL_REQUEST& errorCode, const ValueBytes& value,
                                           ComparedPart compared, bool announce);

// The part each value type is judged on, chosen by the caller's field flags.
template <typename T>
struct VerifiedField {
  static ComparedPart Whole() { return {0, ValueTraits<T>::kSize}; }
};
inline ComparedPart ZoomRelativeField(bool zoom, bool digitalZoom) {
  return zoom ? ComparedPart{0, 1} : digitalZoom ? ComparedPart{1, 1} : ComparedPart{2, 1};
}
inline ComparedPart FocusRelativeField(bool first) { return first ? ComparedPart{0, 1} : ComparedPart{1, 1}; }
inline ComparedPart PanTiltAbsoluteField(bool pan) { return pan ? ComparedPart{0, 4} : ComparedPart{4, 4}; }
inline ComparedPart WhiteBalanceComponentField(bool blue) { return blue ? ComparedPart{0, 2} : ComparedPart{2, 2}; }

template <typename T>
RETURN_CODE SetCurAndVerify(const RequestServices& services, tagTS_CONTROL_REQUEST& control,
                            tagTS_CONTROL_REQUEST& errorCode, const T& value,
                            ComparedPart compared = VerifiedField<T>::Whole()) {
  return SetCurAndVerifyBytes(services, control, errorCode, EncodeValue(value), compared,
                              std::is_same_v<T, uint8_t>);
}

// ---- one field of a four-byte value

// A field of a four-byte value: its name and how its byte is shown (1: %d,
// else %u). Entries 0..3 are the bytes, entry 4 names the control.
struct UVC_CONTROL_FIELD {
  const char* name = "";
  uint32_t display = 0;
};
using ControlFieldTable = std::array<UVC_CONTROL_FIELD, 5>;

// The byte the two flags name: 2 without the first-half flag, plus 1
// without the even-byte flag.
constexpr size_t ControlFieldIndex(bool firstHalf, bool evenByte) {
  return (firstHalf ? 0u : 2u) + (evenByte ? 0u : 1u);
}

// "<label>: value = 0x%08X: <name> = <byte>, ..." of a four-byte value.
KX_EXPORT std::string FormatControlFields(const char* label, std::span<const uint8_t, 4> value,
                                          const ControlFieldTable& fields);

// SET_CUR of the four-byte value judged against `successExpected`, then,
// when it was taken, GET_CUR and a compare of the byte the flags name (a
// wrong byte is an error line only). 0 when SET_CUR and GET_CUR succeeded,
// else 0x80000000.
KX_EXPORT RETURN_CODE CheckControlFields(const RequestServices& services, bool firstHalf, bool evenByte,
                                         tagTS_CONTROL_REQUEST& control, tagTS_CONTROL_REQUEST& errorCode,
                                         std::span<const uint8_t, 4> value, const ControlFieldTable& fields,
                                         bool successExpected);

// ---- SET_CUR with an expected control change interrupt

// One read of the status endpoint into `statusBuffer` (`statusLength`
// bytes asked), SET_CUR of the record's OUT length bytes of `value`, and a
// wait for the read. Results: 0x90000000 without an endpoint; 0x80000000
// when the read could not be posted; a failed SET_CUR's code (not a STALL);
// the read's code when it failed; 0x80004008 after a stalled SET_CUR; else
// 0 (also when no interrupt came: the time-out line reports it). After a
// STALL the Request Error Code is read and logged, and stored in
// `errorCodeOut` when given.
KX_EXPORT RETURN_CODE SetCurExpectInterrupt(const RequestServices& services, tagTS_CONTROL_REQUEST& control,
                                            uint8_t* statusBuffer, uint16_t statusLength, const ValueBytes& value,
                                            uint8_t* errorCodeOut);

// The eight-byte Pan-Tilt (Absolute) form: SET_CUR of the record's OUT
// length bytes of `value` with one status read posted first. Results:
// 0x90000000 without an endpoint; 0x80000000 when the read could not be
// posted or completed with a failure; a failed SET_CUR's code (after a
// STALL the Request Error Code record is read and its code logged); else 0
// (also when no interrupt came: the time-out line reports it).
KX_EXPORT RETURN_CODE SetCurValidValueExpectInterrupt(const RequestServices& services,
                                                      tagTS_CONTROL_REQUEST& control,
                                                      tagTS_CONTROL_REQUEST& errorCode, uint8_t* statusBuffer,
                                                      uint16_t statusLength, const PanTiltAbsolute& value);

// ---- invalid values

// The range a member's tries are made in.
enum class InvalidRange : uint8_t { Byte, Short, Long, Dword };

// Where the control is and how it answers.
struct InvalidTarget {
  uint8_t entity = 0;
  uint8_t interface = 0;
  uint8_t selector = 0;
  bool asynchronous = false;
  uint16_t statusLength = 0;
};

// Up to four tries outside [min, max] (the member's table); 0x80000000 when
// the control took any of them, else 0. `min` and `max` are taken in the
// range's own type.
KX_EXPORT RETURN_CODE SetCurInvalidValues(const RequestServices& services, InvalidRange range, int64_t min,
                                          int64_t max, const InvalidTarget& target);

// The multi-field members: the value starts as the control's own (GET_CUR;
// zeros when it gives none) and only the field under test changes between
// tries. MIN and MAX are that field's. A direction flag makes the one
// direction try (2 in that field) instead of the speed tries.
KX_EXPORT RETURN_CODE SetCurInvalidZoomRelative(const RequestServices& services, bool tryZoom, bool tryDigitalZoom,
                                                uint8_t speedMin, uint8_t speedMax, const InvalidTarget& target);
KX_EXPORT RETURN_CODE SetCurInvalidFocusRelative(const RequestServices& services, bool tryDirection,
                                                 uint8_t speedMin, uint8_t speedMax, const InvalidTarget& target);
// `pan` chooses dwPanAbsolute, else dwTiltAbsolute.
KX_EXPORT RETURN_CODE SetCurInvalidPanTiltAbsolute(const RequestServices& services, bool pan, int32_t min,
                                                   int32_t max, const InvalidTarget& target);
// `blue` chooses wWhiteBalanceBlue, else wWhiteBalanceRed (tried as signed 16-bit).
KX_EXPORT RETURN_CODE SetCurInvalidWhiteBalanceComponent(const RequestServices& services, bool blue, int16_t min,
                                                         int16_t max, const InvalidTarget& target);

template <typename T>
constexpr InvalidRange InvalidRangeOf() {
  static_assert(std::is_integral_v<T> && sizeof(T) != 8 && sizeof(T) != 3);
  if constexpr (sizeof(T) == 1) return InvalidRange::Byte;
  else if constexpr (sizeof(T) == 2) return InvalidRange::Short;
  else if constexpr (std::is_signed_v<T>) return InvalidRange::Long;
  else return InvalidRange::Dword;
}

template <typename T>
RETURN_CODE SetCurInvalidValuesOf(const RequestServices& services, T min, T max, const InvalidTarget& target) {
  return SetCurInvalidValues(services, InvalidRangeOf<T>(), static_cast<int64_t>(min), static_cast<int64_t>(max),
                             target);
}

}  // namespace uvc
