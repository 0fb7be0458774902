// The request-support check every video control test starts with: the
// control's value is read and written back with SET_CUR, then GET_CUR,
// GET_MIN, GET_MAX, GET_RES, GET_LEN, GET_INFO and GET_DEF are sent, and
// each answer is judged against the requests the caller declares mandatory.
// It logs lines, never numbered assertions; the caller turns the verdict
// into its own summary and status.
#pragma once

#include <cstdint>

#include <platform/export.h>
#include <rigservices/ts_types.h>

#include "videotests/requests.h"

namespace uvc {

// Bits of the mandatory-request set (the request-length checks take it too).
inline constexpr uint8_t kMandatoryGetCur = 0x01;
inline constexpr uint8_t kMandatorySetCur = 0x02;
inline constexpr uint8_t kMandatoryGetMin = 0x04;
inline constexpr uint8_t kMandatoryGetMax = 0x08;
inline constexpr uint8_t kMandatoryGetRes = 0x10;
inline constexpr uint8_t kMandatoryGetLen = 0x20;
inline constexpr uint8_t kMandatoryGetInfo = 0x40;
inline constexpr uint8_t kMandatoryGetDef = 0x80;

// The mandatory-request bit of a request code (0 for one outside the set).
KX_EXPORT uint8_t MandatoryBit(uint8_t bRequest);

// 0 when every check passed, 0x80000000 otherwise. The status interrupt
// endpoint of an asynchronous control is the seam's status read.
KX_EXPORT RETURN_CODE CheckRequestSupport(uint8_t entity, uint8_t interface, uint8_t mandatory,
                                          uint8_t setCurOptional, uint8_t selector, uint16_t valueLength,
                                          const RequestServices& services, uint8_t asynchronous,
                                          uint16_t statusLength, uint8_t disabledByAutoMode,
                                          uint32_t controlChangeInterrupts);

// The length of a control's value on the wire; a block type with a wire
// length other than its size says so with a `kWireLength` member.
template <typename T>
constexpr uint16_t WireLength() {
  if constexpr (requires { T::kWireLength; })
    return T::kWireLength;
  else
    return static_cast<uint16_t>(sizeof(T));
}

// The check for a value type: its wire length goes in as the sixth argument.
template <typename T>
RETURN_CODE CheckRequestSupportOf(uint8_t entity, uint8_t interface, uint8_t mandatory, uint8_t setCurOptional,
                                  uint8_t selector, const RequestServices& services, uint8_t asynchronous,
                                  uint16_t statusLength, uint8_t disabledByAutoMode,
                                  uint32_t controlChangeInterrupts) {
  return CheckRequestSupport(entity, interface, mandatory, setCurOptional, selector, WireLength<T>(), services,
                             asynchronous, statusLength, disabledByAutoMode, controlChangeInterrupts);
}

}  // namespace uvc
