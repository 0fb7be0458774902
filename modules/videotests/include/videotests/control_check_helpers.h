// The SET_CUR checks of one control (control_checks.h) under the names and
// with the arguments the control tests call them by. Each one assembles the
// request seam over the test context (or helper) and status endpoint it is
// given and calls the seam's function; without a context (or helper) it
// returns 0x80008008 and sends nothing.
#pragma once

#include <cstdint>
#include <type_traits>

#include <benchcore/TestStatus.h>
#include <corekit/formatting.h>
#include <platform/export.h>
#include <rigservices/ts_types.h>

#include "videotests/control_checks.h"
#include "videotests/control_values.h"
#include "videotests/field_walks.h"

// Declarations are enough here because the wrappers below pass these types on as pointers and
// never look inside them. A template added to this header that dereferences one would need the
// full definition included.
class CDevice;
class CEndPoint;
class CXhciHelper;
class CXhciTestServices;
class KXLogger;
struct tagKX_IOPTRS;

namespace uvc {

// The byte forms the templates forward to. Requests go to `device` (the
// context's when null); lines through the context's helper.
KX_EXPORT RETURN_CODE RigSetCurAndVerify(tagTS_CONTROL_REQUEST* control, tagTS_CONTROL_REQUEST* errorCode,
                                         CDevice* device, KXLogger* logger, tagKX_IOPTRS* context,
                                         const ValueBytes& value, ComparedPart compared, bool announce);
// The bounds arrive as int64_t so that BYTE, SHORT and LONG share one function without changing a
// value: a LONG minimum of -1 stays -1 and a BYTE maximum of 255 stays 255. The widening loses the
// caller's type, so range has to carry it and must match the type the bounds came from.
KX_EXPORT RETURN_CODE RigSetCurInvalidValues(tagKX_IOPTRS* context, CEndPoint* endpoint, InvalidRange range,
                                             int64_t min, int64_t max, const InvalidTarget& target);

}  // namespace uvc

// ---- SET_CUR and verify

template <typename T>
RETURN_CODE UvcHelper_SetCurAndVerify(tagTS_CONTROL_REQUEST* control, tagTS_CONTROL_REQUEST* errorCode,
                                      CDevice* device, KXLogger* logger, tagKX_IOPTRS* context, T value) {
  // T is deduced from the last argument, and it decides both the encoding and the announce flag,
  // which is true for uint8_t and false for every other type. A plain literal 1 deduces int, so it
  // is encoded as an int and not announced; a one-byte control needs an argument that really is a
  // uint8_t. The field passed is Whole, so no part of the value is left out of the comparison.
  return uvc::RigSetCurAndVerify(control, errorCode, device, logger, context, uvc::EncodeValue(value),
                                 uvc::VerifiedField<T>::Whole(), std::is_same_v<T, uint8_t>);
}
// The members with one field flag: FocusRelative (first byte), PanTiltAbsolute (pan), WhiteBalanceComponent (blue).
template <typename T>
RETURN_CODE UvcHelper_SetCurAndVerify(uint8_t flag, tagTS_CONTROL_REQUEST* control, tagTS_CONTROL_REQUEST* errorCode,
                                      CDevice* device, KXLogger* logger, tagKX_IOPTRS* context, T value) {
  // The flag narrows the comparison and not the request: the complete value is encoded below,
  // while part names the field to compare. Any nonzero flag counts as set, so 1 and 2 both pick
  // the first field and 0 picks the other.
  uvc::ComparedPart part;
  // The choice is made at compile time by type, because each structure has its own function for
  // turning the flag into a compared part. At run time just the flag is left to test.
  if constexpr (std::is_same_v<T, uvc::FocusRelative>) part = uvc::FocusRelativeField(flag != 0);
  else if constexpr (std::is_same_v<T, uvc::PanTiltAbsolute>) part = uvc::PanTiltAbsoluteField(flag != 0);
  else {
    // The condition depends on T, so it is checked when this branch is instantiated. A structure
    // not handled above then stops the build here instead of being compared with the white balance
    // layout; a new one needs its own branch before this.
    static_assert(std::is_same_v<T, uvc::WhiteBalanceComponent>);
    part = uvc::WhiteBalanceComponentField(flag != 0);
  }
  // The last argument is announce: the forms with field flags pass false, so they behave like the
  // wider types of the whole-value form and unlike its uint8_t case.
  return uvc::RigSetCurAndVerify(control, errorCode, device, logger, context, uvc::EncodeValue(value), part, false);
}
// ZoomRelative: the bZoom and bDigitalZoom flags.
template <typename T>
  requires std::is_same_v<T, uvc::ZoomRelative>
RETURN_CODE UvcHelper_SetCurAndVerify(uint8_t zoom, uint8_t digitalZoom, tagTS_CONTROL_REQUEST* control,
                                      tagTS_CONTROL_REQUEST* errorCode, CDevice* device, KXLogger* logger,
                                      tagKX_IOPTRS* context, T value) {
  // Two flags are needed because the two fields can be asked for independently, which gives four
  // combinations where the single-flag form has two. The extra argument also separates this
  // overload from that one, and the constraint rejects any other structure passed with two flags.
  return uvc::RigSetCurAndVerify(control, errorCode, device, logger, context, uvc::EncodeValue(value),
                                 uvc::ZoomRelativeField(zoom != 0, digitalZoom != 0), false);
}

// ---- one field of a four-byte value

KX_EXPORT RETURN_CODE UvcHelper_CheckControlFields(uint8_t firstHalf, uint8_t evenByte,
                                                   tagTS_CONTROL_REQUEST* control, tagTS_CONTROL_REQUEST* errorCode,
                                                   tagKX_IOPTRS* context, const uint8_t* value,
                                                   const uvc::UVC_CONTROL_FIELD* fields, uint8_t successExpected);
// Writes the line into `out`; nothing without a value, table or string.
KX_EXPORT void UvcHelper_FormatControlFields(const char* label, const uint8_t* value,
                                             const uvc::UVC_CONTROL_FIELD* fields, CFormattedString* out);

// ---- SET_CUR with an expected control change interrupt (the test services
// are the context's; the second record and the logger are the seam's)

KX_EXPORT RETURN_CODE UvcHelper_SetCurExpectInterrupt(tagTS_CONTROL_REQUEST* control, tagTS_CONTROL_REQUEST* unused,
                                                      CXhciTestServices* services, CEndPoint* endpoint,
                                                      uint8_t* statusBuffer, uint16_t statusLength, CDevice* device,
                                                      KXLogger* logger, tagKX_IOPTRS* context, uint8_t value,
                                                      uint8_t* errorCode);
// This takes a pan and tilt pair where the form above takes one byte, and it has no trailing
// pointer for an error code byte. Changing the type of the value alone therefore does not turn a
// call of one into a call of the other.
KX_EXPORT RETURN_CODE UvcHelper_SetCurValidValueExpectInterrupt(
    tagTS_CONTROL_REQUEST* control, tagTS_CONTROL_REQUEST* errorCode, CXhciTestServices* services,
    CEndPoint* endpoint, uint8_t* statusBuffer, uint16_t statusLength, CDevice* device, KXLogger* logger,
    tagKX_IOPTRS* context, uvc::PanTiltAbsolute value);

// ---- invalid values

// BYTE and LONG.
template <typename T>
  requires(std::is_same_v<T, uint8_t> || std::is_same_v<T, int32_t>)
RETURN_CODE UvcHelper_SetCurInvalidValues(T min, T max, uint8_t entity, uint8_t interface, uint8_t selector,
                                          uint16_t, CDevice*, KXLogger*, tagKX_IOPTRS* context, uint8_t asynchronous,
                                          CEndPoint* endpoint, uint16_t statusLength) {
  // T comes from min and max together, so both must have the same type. Two plain literals such as
  // 0 and 255 deduce int32_t and run the LONG form; a byte range needs uint8_t arguments or an
  // explicit template argument. The unnamed length, device and logger are accepted and ignored, so
  // a wrong length there has no effect. The target is filled by position, and its first three
  // values are all bytes, so swapping two of them still compiles.
  return uvc::RigSetCurInvalidValues(context, endpoint, uvc::InvalidRangeOf<T>(), min, max,
                                     {entity, interface, selector, asynchronous != 0, statusLength});
}
// SHORT.
template <typename T>
  requires std::is_same_v<T, int16_t>
RETURN_CODE UvcHelper_SetCurInvalidValues(T min, T max, uint8_t entity, uint8_t interface, uint8_t selector,
                                          tagKX_IOPTRS* context, uint8_t asynchronous, CEndPoint* endpoint,
                                          uint16_t statusLength) {
  // The range is a constant because the constraint admits int16_t alone. Widening keeps the sign,
  // so a minimum of -32768 reaches the seam as -32768 and not as 32768.
  return uvc::RigSetCurInvalidValues(context, endpoint, uvc::InvalidRange::Short, min, max,
                                     {entity, interface, selector, asynchronous != 0, statusLength});
}
// DWORD: over the test's helper.
KX_EXPORT RETURN_CODE UvcHelper_SetCurInvalidValuesDword(CXhciHelper* helper, uint32_t min, uint32_t max,
                                                         uint8_t entity, uint8_t interface, uint8_t selector,
                                                         uint8_t asynchronous, CEndPoint* endpoint,
                                                         uint16_t statusLength);
// Both bounds must be uint32_t for deduction and the constraint to accept the call: plain literals
// 0 and 100 deduce int and are rejected, while 0u and 100u work.
template <typename T>
  requires std::is_same_v<T, uint32_t>
RETURN_CODE UvcHelper_SetCurInvalidValues(CXhciHelper* helper, T min, T max, uint8_t entity, uint8_t interface,
                                          uint8_t selector, uint8_t asynchronous, CEndPoint* endpoint,
                                          uint16_t statusLength) {
  // The bounds stay unsigned all the way, so a maximum of 0xFFFFFFFF is handed on as 4294967295.
  // Going through int32_t would turn it into -1, below a minimum of 0.
  return UvcHelper_SetCurInvalidValuesDword(helper, min, max, entity, interface, selector, asynchronous, endpoint,
                                            statusLength);
}

// The multi-field members (the value size is the type's own).
KX_EXPORT RETURN_CODE UvcHelper_SetCurInvalidZoomRelative(uint8_t tryZoom, uint8_t tryDigitalZoom, uint8_t speedMin,
                                                          uint8_t speedMax, uint8_t entity, uint8_t interface,
                                                          uint8_t selector, tagKX_IOPTRS* context,
                                                          uint8_t asynchronous, CEndPoint* endpoint,
                                                          uint16_t statusLength);
// One speed range is passed beside the flag, and its bounds are single bytes, so they cannot be
// negative.
KX_EXPORT RETURN_CODE UvcHelper_SetCurInvalidFocusRelative(uint8_t tryDirection, uint8_t speedMin, uint8_t speedMax,
                                                           uint8_t entity, uint8_t interface, uint8_t selector,
                                                           tagKX_IOPTRS* context, uint8_t asynchronous,
                                                           CEndPoint* endpoint, uint16_t statusLength);
// There is one flag and one pair of bounds, so pan and tilt, whose ranges may differ, take a call
// each with the bounds of the field in question.
KX_EXPORT RETURN_CODE UvcHelper_SetCurInvalidPanTiltAbsolute(uint8_t pan, int32_t min, int32_t max, uint8_t entity,
                                                             uint8_t interface, uint8_t selector,
                                                             tagKX_IOPTRS* context, uint8_t asynchronous,
                                                             CEndPoint* endpoint, uint16_t statusLength);
// The bounds are 16 bits wide, half of the four-byte value, and belong to the one field the flag
// names; blue and red are checked by separate calls.
KX_EXPORT RETURN_CODE UvcHelper_SetCurInvalidWhiteBalanceComponent(uint8_t blue, int16_t min, int16_t max,
                                                                   uint8_t entity, uint8_t interface,
                                                                   uint8_t selector, tagKX_IOPTRS* context,
                                                                   uint8_t asynchronous, CEndPoint* endpoint,
                                                                   uint16_t statusLength);

// No parameter has type T, so it cannot be deduced and the caller must write the structure as an
// explicit template argument.
template <typename T>
  requires std::is_same_v<T, uvc::ZoomRelative>
RETURN_CODE UvcHelper_SetCurInvalidValues(uint8_t tryZoom, uint8_t tryDigitalZoom, uint8_t speedMin,
                                          uint8_t speedMax, uint8_t entity, uint8_t interface, uint8_t selector,
                                          uint16_t, CDevice*, KXLogger*, tagKX_IOPTRS* context, uint8_t asynchronous,
                                          CEndPoint* endpoint, uint16_t statusLength) {
  // The argument order changes here: the unnamed length, device and logger are dropped, and
  // context follows selector directly.
  return UvcHelper_SetCurInvalidZoomRelative(tryZoom, tryDigitalZoom, speedMin, speedMax, entity, interface, selector,
                                             context, asynchronous, endpoint, statusLength);
}
// This form and the two after it each take thirteen arguments of types that convert to one
// another. The constraint on the explicit template argument is what selects the right one; without
// it a call could be ambiguous or reach the wrong structure's check.
template <typename T>
  requires std::is_same_v<T, uvc::FocusRelative>
RETURN_CODE UvcHelper_SetCurInvalidValues(uint8_t tryDirection, uint8_t speedMin, uint8_t speedMax, uint8_t entity,
                                          uint8_t interface, uint8_t selector, uint16_t, CDevice*, KXLogger*,
                                          tagKX_IOPTRS* context, uint8_t asynchronous, CEndPoint* endpoint,
                                          uint16_t statusLength) {
  // Direction flag and speeds are passed on unchanged; nothing here checks that speedMin is at or
  // below speedMax.
  return UvcHelper_SetCurInvalidFocusRelative(tryDirection, speedMin, speedMax, entity, interface, selector, context,
                                              asynchronous, endpoint, statusLength);
}
// The bounds are int32_t whatever the caller holds, because the explicit template argument fixes
// the structure and not their type.
template <typename T>
  requires std::is_same_v<T, uvc::PanTiltAbsolute>
RETURN_CODE UvcHelper_SetCurInvalidValues(uint8_t pan, int32_t min, int32_t max, uint8_t entity, uint8_t interface,
                                          uint8_t selector, uint16_t, CDevice*, KXLogger*, tagKX_IOPTRS* context,
                                          uint8_t asynchronous, CEndPoint* endpoint, uint16_t statusLength) {
  // The flag goes on as the raw byte rather than as a bool, so its meaning is settled in the
  // called function alone.
  return UvcHelper_SetCurInvalidPanTiltAbsolute(pan, min, max, entity, interface, selector, context, asynchronous,
                                                endpoint, statusLength);
}
// Wider bounds are cut to int16_t at the call without an error: 40000 arrives as -25536, which
// would put the maximum below the minimum.
template <typename T>
  requires std::is_same_v<T, uvc::WhiteBalanceComponent>
RETURN_CODE UvcHelper_SetCurInvalidValues(uint8_t blue, int16_t min, int16_t max, uint8_t entity, uint8_t interface,
                                          uint8_t selector, uint16_t, CDevice*, KXLogger*, tagKX_IOPTRS* context,
                                          uint8_t asynchronous, CEndPoint* endpoint, uint16_t statusLength) {
  // As in the other structure forms, the value size is not taken from the ignored length argument.
  return UvcHelper_SetCurInvalidWhiteBalanceComponent(blue, min, max, entity, interface, selector, context,
                                                      asynchronous, endpoint, statusLength);
}

// ---- the field range walks (field_walks.h); the length, device and logger are the seam's

KX_EXPORT RETURN_CODE UvcHelper_PanTiltAbsoluteFieldRangeTest(uint8_t pan, int32_t min, int32_t max, uint8_t entity,
                                                              uint8_t interface, uint8_t selector, uint16_t length,
                                                              CDevice* device, KXLogger* logger, tagKX_IOPTRS* context,
                                                              uint8_t asynchronous, CEndPoint* endpoint,
                                                              uint16_t statusLength, int32_t res);
// The bounds and res are all int16_t here, against int32_t in the pan and tilt walk, so values
// read for that control must not be passed to this one. The flag picks one field, and a full test
// of the control takes two walks.
KX_EXPORT RETURN_CODE UvcHelper_WhiteBalanceComponentFieldRangeTest(uint8_t blue, int16_t min, int16_t max,
                                                                    uint8_t entity, uint8_t interface,
                                                                    uint8_t selector, uint16_t length,
                                                                    CDevice* device, KXLogger* logger,
                                                                    tagKX_IOPTRS* context, uint8_t asynchronous,
                                                                    CEndPoint* endpoint, uint16_t statusLength,
                                                                    int16_t res);
