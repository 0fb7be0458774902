// The field range tests of the two-field controls (see field_walks.h).
#include "videotests/field_walks.h"

#include <algorithm>
#include <array>
#include <vector>

#include "videotests/control_checks.h"
#include "videotests/set_cur.h"

namespace uvc {

namespace {

constexpr uint16_t kWalkPanTiltLength = 8;
constexpr uint16_t kWalkWhiteBalanceLength = 4;

// The walk's records over its own buffers; `value` starts as the control's own.
struct WalkRequests {
  // Sized for the longer of the two controls; the white balance walk uses only the first 4 of
  // these 8 bytes.
  std::array<uint8_t, kWalkPanTiltLength> in{};
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST control{};
  tagTS_CONTROL_REQUEST errorCode{};
  ValueBytes value;
  std::vector<uint8_t> status;

  // The control records point into this object's own in and code, so a copy would still read into
  // the original's buffers. A status length of 0 leaves status empty.
  WalkRequests(const FieldWalkTarget& target, uint16_t length)
      : status(target.statusLength == 0 ? 0 : StatusBufferBytes(target.statusLength), 0) {
    control = ClassRequest(kGetCur, target.selector, target.entity, target.interface);
    control.pInBuffer = in.data();
    control.inLength = length;
    control.outLength = length;
    errorCode = RequestErrorCodeRequest(target.interface, &code);
    value.size = length;
  }

  // The opening GET_CUR: the value the field not walked keeps.
  void ReadCurrent(const RequestServices& services) {
    const RETURN_CODE got = GetCur(services);
    if (!Failed(got)) {
      // A successful GET_CUR returns its byte count, so a short answer fills only the bytes
      // received and a long one is cut at the control's length. After a failed read the walk still
      // runs, with value as constructed.
      std::copy_n(in.begin(), std::min<size_t>(static_cast<size_t>(got), value.size), value.bytes.begin());
    } else if (got == kStalled) {
      (void)services.send(errorCode);
    }
  }
  RETURN_CODE GetCur(const RequestServices& services) {
    // The same record also carries the SET_CUR writes, so direction and request are set again
    // before every read.
    control.direction = 1;
    control.bRequest = kGetCur;
    return services.send(control);
  }
};

// One value of a walk: written (asynchronously: awaiting its packet, then a
// read-back of the field) and judged.
RETURN_CODE SetWalkedField(const RequestServices& services, const FieldWalkTarget& target, WalkRequests& requests,
                     ComparedPart field) {
  if (services.show) services.show(0, "");
  (void)Refresh(services);
  RETURN_CODE verdict = 0;
  if (target.asynchronous) {
    AsyncExpectation expectation;
    expectation.statusBuffer = requests.status.empty() ? nullptr : requests.status.data();
    expectation.statusLength = target.statusLength;
    const RETURN_CODE set = SetCurAsyncBuffer(services, &requests.control, requests.value.View(), expectation);
    // The read-back is sent even if the write failed; the write's own result is counted
    // afterwards, so either failure fails this value.
    const RETURN_CODE got = requests.GetCur(services);
    if (Failed(got)) {
      if (got == kStalled) (void)services.send(requests.errorCode);
      verdict = kFailed;
    } else if (!PartCameBack(requests.control, got, requests.value, field)) {
      verdict = kFailed;
    }
    if (Failed(set)) verdict = kFailed;
  } else if (Failed(SetCurAndVerifyBytes(services, requests.control, requests.errorCode, requests.value, field,
                                         false))) {
    verdict = kFailed;
  }
  (void)Refresh(services);
  return verdict;
}

// Callers come here instead of looping, because a step of 0 or less would never reach the maximum.
RETURN_CODE FieldNotWalkable(const RequestServices& services, const char* field, int64_t res) {
  LogAt(services, TEST_STATUS_ERROR, 0, "Range test not possible for %s: resolution is %lld.", field,
        static_cast<long long>(res));
  return kFailed;
}

}  // namespace

// Coarsens the step as the range widens, to bound the number of writes. A width of 648000 with a
// resolution of 1 gives a step of 100, so 6480 values instead of 648000. A resolution of 0 or less
// stays so after scaling, which the caller's check relies on.
int64_t PanTiltWalkStep(int64_t width, int64_t res) {
  if (width <= 0x10000) return res;
  if (width < 6553600) return res < 100 ? res * 100 : res;
  if (width < 655360000) return res < 1000 ? res * 10000 : res;
  return res < 1000 ? res * 100000 : res * 100;
}

RETURN_CODE PanTiltAbsoluteFieldRangeTest(const RequestServices& services, bool pan, int32_t min, int32_t max,
                                          const FieldWalkTarget& target, int32_t res) {
  const char* const name = pan ? "dwPanAbsolute" : "dwTiltAbsolute";
  const ComparedPart field = PanTiltAbsoluteField(pan);
  WalkRequests requests(target, kWalkPanTiltLength);
  requests.ReadCurrent(services);
  // Width, step and value in 64 bits: none of them wraps whatever the limits.
  const int64_t step = PanTiltWalkStep(int64_t{max} - min, res);
  RETURN_CODE verdict = 0;
  if (min < max && step <= 0) {
    verdict = FieldNotWalkable(services, name, res);
  } else {
    // The maximum itself is not written: 0 to 8 in steps of 4 sets 0 and 4. With min equal to or
    // above max nothing is set and the verdict stays 0.
    for (int64_t v = min; v < max; v += step) {
      // Only the walked field's bytes are replaced; the other field keeps what ReadCurrent stored.
      codec::Put(requests.value.bytes.data() + field.offset, static_cast<uint64_t>(v), field.size);
      if (Failed(SetWalkedField(services, target, requests, field))) verdict = kFailed;
    }
  }
  (void)Refresh(services);
  return verdict;
}

// Unlike the pan and tilt walk, this one includes the maximum when a step lands on it: 0 to 8 by 4
// sets 0, 4 and 8. The 32-bit counter can pass 32767 without wrapping, so the loop ends.
RETURN_CODE WhiteBalanceComponentFieldRangeTest(const RequestServices& services, bool blue, int16_t min, int16_t max,
                                                const FieldWalkTarget& target, int16_t res) {
  const char* const name = blue ? "wWhiteBalanceBlue" : "wWhiteBalanceRed";
  const ComparedPart field = WhiteBalanceComponentField(blue);
  WalkRequests requests(target, kWalkWhiteBalanceLength);
  requests.ReadCurrent(services);
  RETURN_CODE verdict = 0;
  if (min < max && res <= 0) {
    verdict = FieldNotWalkable(services, name, res);
  } else if (min <= max) {
    // A RES of 0 over MIN = MAX sets that one value.
    for (int32_t v = min; v <= max; v += std::max<int32_t>(res, 1)) {
      codec::Put(requests.value.bytes.data() + field.offset, static_cast<uint64_t>(v), field.size);
      // A failed value does not stop the walk; the remaining ones are still tried.
      if (Failed(SetWalkedField(services, target, requests, field))) verdict = kFailed;
    }
  }
  (void)Refresh(services);
  return verdict;
}

}  // namespace uvc
