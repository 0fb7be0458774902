// The SET_CUR templates every video control test changes a control with:
// synchronous SET_CUR with a read-back, the asynchronous SET_CUR that waits
// for the control's status packets, and the range test from MIN to MAX by
// RES. One body per template works on the value's bytes; the members for
// each value type only encode and show the value (control_values.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <benchcore/TestStatus.h>
#include <platform/export.h>
#include <rigservices/ts_types.h>

#include "videotests/control_values.h"
#include "videotests/requests.h"

namespace uvc {

// ---- synchronous SET_CUR with read-back

// SET_CUR of `value` with `control` (wValue, wIndex and its IN buffer for
// the read-back set by the caller), then GET_CUR and a compare. 0 when the
// control took the value, 0x80000000 otherwise. `isSigned` widens the
// value read back with its sign for the messages.
KX_EXPORT RETURN_CODE SetCurReadBackBytes(const RequestServices& services, tagTS_CONTROL_REQUEST& control,
                                          tagTS_CONTROL_REQUEST& errorCode, const ValueBytes& value, bool isSigned);

template <typename T>
RETURN_CODE SetCurReadBack(const RequestServices& services, tagTS_CONTROL_REQUEST& control,
                           tagTS_CONTROL_REQUEST& errorCode, T value) {
  return SetCurReadBackBytes(services, control, errorCode, EncodeValue(value), std::is_signed_v<T>);
}

// ---- asynchronous SET_CUR with status packets

struct AsyncExpectation {
  uint8_t* statusBuffer = nullptr;  // the caller's, `statusLength` bytes: holds the last packet read
  uint16_t statusLength = 0;
  uint8_t* errorCode = nullptr;     // the Request Error Code, when one came (may be null)
  bool successExpected = true;
  int32_t interrupts = 1;
};

// SET_CUR of `value` (its bytes go out as they are, `valueText` is its
// "%0*X" digits) with a status read posted first and `interrupts` packets
// awaited. Results: 0x80008008 without the endpoint or the request;
// 0x80008009 for no interrupt expected; a failed first read's or SET_CUR's
// (not a STALL) code; else 0, 0x80000000 after a failure packet or a failed
// restart of the read, or the failed wait's code.
KX_EXPORT RETURN_CODE SetCurAsyncBytes(const RequestServices& services, tagTS_CONTROL_REQUEST* control,
                                       std::span<const uint8_t> value, const std::string& valueText,
                                       const AsyncExpectation& expectation);

template <typename T>
RETURN_CODE SetCurAsync(const RequestServices& services, tagTS_CONTROL_REQUEST* control, const T* value,
                        const AsyncExpectation& expectation) {
  if (value == nullptr) return kNullPointer;
  const ValueBytes bytes = EncodeValue(*value);
  return SetCurAsyncBytes(services, control, bytes.View(), ValueText(ValueTraits<T>::Shown(*value)), expectation);
}

// The buffer form: a control's value as it was read, of the control's length.
KX_EXPORT RETURN_CODE SetCurAsyncBuffer(const RequestServices& services, tagTS_CONTROL_REQUEST* control,
                                        std::span<const uint8_t> value, const AsyncExpectation& expectation);

// ---- range test

// Where the control is and how it answers.
struct RangeControl {
  uint8_t entity = 0;
  uint8_t interface = 0;
  uint8_t selector = 0;
  bool asynchronous = false;
  uint16_t statusLength = 0;
};

// The arithmetic of a member: signed 32-bit on the widened values (BYTE,
// SHORT, WORD) or unsigned 32-bit with the step widened for wide spans (DWORD).
enum class RangeArithmetic : uint8_t { Signed32, Dword };

// One value of the loop: sets it (and reads it back) and returns the step's code.
using RangeStep = std::function<RETURN_CODE(int64_t value)>;

// The loop of the range test over widened values: 0, 0x80000000 when a step
// failed (or RES gives no step), 0x90000000 after an operator abort.
KX_EXPORT RETURN_CODE RunRangeTest(const RequestServices& services, RangeArithmetic arithmetic, int64_t min,
                                   int64_t max, int64_t res, size_t size, const RangeStep& step);

// The step a DWORD range test takes over its span (RES widened for wide
// spans; past 32 bits the span itself).
KX_EXPORT uint32_t DwordRangeStep(uint32_t span, uint32_t res);

// The asynchronous step: SET_CUR through the status endpoint, then GET_CUR
// of the control and a compare (no lines of its own).
KX_EXPORT RETURN_CODE AsyncRangeStep(const RequestServices& services, tagTS_CONTROL_REQUEST& control,
                                     tagTS_CONTROL_REQUEST& errorCode, const ValueBytes& value,
                                     const std::string& valueText, std::vector<uint8_t>& statusBuffer);

template <typename T>
RETURN_CODE SetCurRangeTest(const RequestServices& services, T min, T max, const RangeControl& where, T res) {
  static_assert(std::is_integral_v<T> && sizeof(T) <= 4);
  std::array<uint8_t, sizeof(T)> readBack{};
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST control = ClassRequest(kSetCur, where.selector, where.entity, where.interface);
  control.pInBuffer = readBack.data();
  control.inLength = sizeof(T);
  control.outLength = sizeof(T);
  tagTS_CONTROL_REQUEST errorCode = RequestErrorCodeRequest(where.interface, &code);
  std::vector<uint8_t> statusBuffer(where.statusLength, 0);
  const RangeStep step = [&](int64_t wide) {
    const T value = static_cast<T>(wide);
    if (!where.asynchronous) return SetCurReadBack(services, control, errorCode, value);
    return AsyncRangeStep(services, control, errorCode, EncodeValue(value), ValueText(ValueTraits<T>::Shown(value)),
                          statusBuffer);
  };
  const RangeArithmetic arithmetic = std::is_same_v<T, uint32_t> ? RangeArithmetic::Dword : RangeArithmetic::Signed32;
  return RunRangeTest(services, arithmetic, static_cast<int64_t>(min), static_cast<int64_t>(max),
                      static_cast<int64_t>(res), sizeof(T), step);
}

}  // namespace uvc
