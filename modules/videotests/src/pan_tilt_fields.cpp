// The Pan-Tilt (Relative) field checker (see pan_tilt_fields.h).
#include "videotests/pan_tilt_fields.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <desckit/status_text.h>

#include "videotests/linked_interrupts.h"
#include "videotests/set_cur.h"

namespace uvc {

namespace {

// Checks the four bytes of the Pan-Tilt (Relative) control one at a time, with values out of range
// and values in range. A pass reads the current value, then replaces one byte per try and leaves
// the other three as read. PanTiltRelative_SetCurAndCheck sends the value and tells whether the
// device took it, and PanTiltRelative_ReportRequest compares that with what was expected. When a
// linked target is given, an accepted in-range value must also bring the change interrupt of the
// absolute control.
constexpr uint16_t kPtrLength = 4;
constexpr uint8_t kPtrInvalidDirection = 2;
constexpr uint8_t kPtrOneWay = 0x01;
constexpr uint8_t kPtrOtherWay = 0xFF;
constexpr uint8_t kPtrLargestByte = 0xFF;
constexpr uint32_t kPtrCodeVerbosity = 3;
constexpr uint32_t kPtrValueVerbosity = 4;

using PtrValue = std::array<uint8_t, kPtrLength>;

// Entry 4 of the table is the control itself; entries 0 to 3 are the bytes of its value, in order.
const char* PtrControlName() { return PanTiltRelativeFields()[4].name; }
const char* PtrFieldName(size_t field) { return PanTiltRelativeFields()[field].name; }
// Directions are at 0 and 2, speeds at 1 and 3. The two public checks reject any index from 4 up
// before they ask.
bool IsPtrDirection(size_t field) { return field % 2 == 0; }

std::vector<uint8_t> PtrBuffer(uint16_t statusLength) {
  return std::vector<uint8_t>(StatusBufferBytes(statusLength), 0);
}

void PtrBold(const RequestServices& services, const std::string& text) {
  // Falls back to plain output when there is no bold writer, and writes nothing when there is
  // neither.
  if (services.writeBold) services.writeBold(TEST_STATUS_INFO, 0, text.c_str());
  else if (services.write) services.write(TEST_STATUS_INFO, 0, text.c_str());
}

// A pass's records: the control (OUT: the value under test) and the Request Error Code.
struct PtrPassRequests {
  PtrValue in{};
  PtrValue value{};
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST control{};
  tagTS_CONTROL_REQUEST errorCode{};

  // Both records point into this object's own arrays, so it must not be copied or moved while they
  // are in use: the copy's records would still refer to the first object.
  explicit PtrPassRequests(const PanTiltFieldTarget& target) {
    control = ClassRequest(kGetCur, target.selector, target.terminal, target.interface);
    control.pInBuffer = in.data();
    control.inLength = kPtrLength;
    control.pOutBuffer = value.data();
    control.outLength = kPtrLength;
    errorCode = RequestErrorCodeRequest(target.interface, &code);
  }
  // The pass's opening GET_CUR: the value every try starts from (0 when it fails).
  RETURN_CODE ReadCurrent(const RequestServices& services) {
    // Set again here because PanTiltRelative_SetCurAndCheck leaves the record as a SET_CUR.
    control.direction = 1;
    control.bRequest = kGetCur;
    const RETURN_CODE got = services.send(control);
    // A successful result is the number of bytes received. A reply of 2 bytes fills the first two
    // and leaves the others 0; a longer one is cut at 4.
    if (!Failed(got)) std::copy_n(in.begin(), std::min<size_t>(static_cast<size_t>(got), kPtrLength), value.begin());
    if (got == kStalled) (void)services.send(errorCode);
    return got;
  }
  RETURN_CODE Try(const RequestServices& services, const PanTiltFieldTarget& target, std::vector<uint8_t>& status,
                  size_t field, uint8_t v, bool expected) {
    // The change stays in value for the next try, which is harmless within a pass because it
    // overwrites the same byte.
    value[field] = v;
    return PanTiltRelative_SetCurAndCheck(services, control, errorCode, target.asynchronous, status.data(),
                                          target.statusLength, value, field, expected);
  }
};

// The invalid speeds with what each is: above MAX first, then below MIN.
std::vector<std::pair<uint8_t, const char*>> SpeedTries(uint8_t min, uint8_t max) {
  // The guards keep a limit from wrapping round and a value from being tried twice. MIN 5 and MAX
  // 20 give 21, 255, 4, 0; MIN 1 and MAX 254 give just 255 and 0; MIN 0 and MAX 255 give none.
  std::vector<std::pair<uint8_t, const char*>> tries;
  if (max != kPtrLargestByte) {
    tries.emplace_back(static_cast<uint8_t>(max + 1), "GET_MAX + 1");
    if (max != kPtrLargestByte - 1) tries.emplace_back(kPtrLargestByte, "maximum possible");
  }
  if (min != 0) {
    tries.emplace_back(static_cast<uint8_t>(min - 1), "GET_MIN - 1");
    if (min != 1) tries.emplace_back(uint8_t{0}, "minimum possible");
  }
  return tries;
}

void PtrTryInvalid(const RequestServices& services, const PanTiltFieldTarget& target, PtrPassRequests& requests,
                std::vector<uint8_t>& status, size_t field, uint8_t v, uint32_t tag) {
  // The same expectation goes to the request and to the report, so a value that is taken is
  // reported as an error.
  const RETURN_CODE result = requests.Try(services, target, status, field, v, false);
  PanTiltRelative_ReportRequest(services, field, result, tag, false);
}

void PanTiltRelative_TryInvalidDirection(const RequestServices& services, const PanTiltFieldTarget& target,
                                         PtrPassRequests& requests, std::vector<uint8_t>& status, size_t field,
                                         uint32_t tag) {
  LogAt(services, TEST_STATUS_INFO, 0, "Set %s to invalid value %u.  (STALL expected)", PtrFieldName(field),
        unsigned{kPtrInvalidDirection});
  PtrTryInvalid(services, target, requests, status, field, kPtrInvalidDirection, tag);
}

void PanTiltRelative_TryInvalidSpeeds(const RequestServices& services, const PanTiltFieldTarget& target,
                                      PtrPassRequests& requests, std::vector<uint8_t>& status, size_t field, uint8_t min,
                                      uint8_t max, uint32_t tag) {
  // Says why a side is skipped, since SpeedTries simply leaves it out.
  if (max == kPtrLargestByte)
    LogAt(services, TEST_STATUS_INFO, 0,
          "Not checking for 'Greater than Max' for %s, because %u is the maximum possible value for the data type.",
          PtrFieldName(field), unsigned{kPtrLargestByte});
  if (min == 0)
    LogAt(services, TEST_STATUS_INFO, 0,
          "Not checking for 'Less than Min' for %s, because %u is the minimum possible value for the data type.",
          PtrFieldName(field), 0u);
  for (const auto& [v, why] : SpeedTries(min, max)) {
    LogAt(services, TEST_STATUS_INFO, 0, "Attempt %s request with invalid value: %s = 0x%02X (%s).", PtrControlName(),
          PtrFieldName(field), unsigned{v}, why);
    PtrTryInvalid(services, target, requests, status, field, v, tag);
  }
}

// One value of the in-range pass.
void PtrTryValid(const RequestServices& services, const PanTiltFieldTarget& target, PtrPassRequests& requests,
              std::vector<uint8_t>& status, std::vector<uint8_t>& interrupt, size_t field, uint8_t v, uint32_t tag) {
  // Declared after its buffer: a read not awaited (the value refused) is cancelled with it.
  std::unique_ptr<StatusRead> read;
  if (target.linked && services.newRead) {
    std::fill(interrupt.begin(), interrupt.end(), uint8_t{0});
    // Started before the SET_CUR, so that the read is already pending when the write causes the
    // change. If it cannot start, it is dropped and the value is still tried, without the
    // interrupt check.
    read = services.newRead();
    if (read != nullptr && Failed(StartOwnRead(*read, interrupt.data(), target.statusLength))) read.reset();
  }
  const RETURN_CODE result = requests.Try(services, target, status, field, v, true);
  PanTiltRelative_ReportRequest(services, field, result, tag, true);
  // Awaited for an accepted value alone, since a refused one is not expected to change the
  // absolute control.
  if (!Failed(result) && read != nullptr) AwaitAbsoluteChange(services, *read, interrupt, target.terminal, target.absoluteSelector, target.selector,
                        "Pan-Tilt Relative");
}

std::vector<uint8_t> PtrSpeedValues(uint8_t min, uint8_t max, uint8_t res) {
  std::vector<uint8_t> values;
  // The resolution must not be 0 or the loop would never end; the caller checks that. The wider
  // counter keeps the sum from wrapping: after 250 with resolution 10 comes 260, which ends the
  // loop, where a byte would continue at 4.
  for (unsigned v = min; v <= max; v += res) values.push_back(static_cast<uint8_t>(v));
  return values;
}

}  // namespace

const ControlFieldTable& PanTiltRelativeFields() {
  // The order is fixed by use: the index is also the byte's position in the value, even entries
  // are directions, and the control's name must stay last.
  static const ControlFieldTable fields{{{"bPanRelative", 1},
                                         {"bPanSpeed", 0},
                                         {"bTiltRelative", 1},
                                         {"bTiltSpeed", 0},
                                         {"Pan-Tilt (Relative)", 0}}};
  return fields;
}

std::vector<uint8_t> PanTiltInvalidSpeeds(uint8_t min, uint8_t max) {
  std::vector<uint8_t> values;
  for (const auto& [v, why] : SpeedTries(min, max)) values.push_back(v);
  return values;
}

// Returns a failing code when the value was not taken, whatever was expected; the caller compares
// the two. The records need their input buffers set, and value must stay valid through the call.
RETURN_CODE PanTiltRelative_SetCurAndCheck(const RequestServices& services, tagTS_CONTROL_REQUEST& control,
                                           tagTS_CONTROL_REQUEST& errorCode, bool asynchronous, uint8_t* statusBuffer,
                                           uint16_t statusLength, std::span<const uint8_t, 4> value, size_t field,
                                           bool expected) {
  RETURN_CODE result = kFailed;
  if (asynchronous) {
    AsyncExpectation expectation;
    expectation.statusBuffer = statusBuffer;
    expectation.statusLength = statusLength;
    expectation.successExpected = expected;
    expectation.interrupts = 1;
    (void)SetCurAsyncBuffer(services, &control, value, expectation);
    // The result of the asynchronous write is dropped and the value is read back instead: it
    // counts as taken only when at least 4 bytes return and the first 4 equal value. A short reply
    // or a stall leaves kFailed.
    control.direction = 1;
    control.bRequest = kGetCur;
    const RETURN_CODE got = services.send(control);
    if (Failed(got)) {
      if (got == kStalled) {
        (void)services.send(errorCode);
        LogRequestErrorCodeAt(services, TEST_STATUS_INFO, static_cast<const uint8_t*>(errorCode.pInBuffer),
                              kPtrCodeVerbosity);
      }
    } else if (static_cast<uint32_t>(got) >= kPtrLength && control.pInBuffer != nullptr &&
               std::memcmp(control.pInBuffer, value.data(), kPtrLength) == 0) {
      result = 0;
    }
  } else {
    // The first flag is true for bPanRelative and bPanSpeed, the second for the two directions.
    result = CheckControlFields(services, field < 2, IsPtrDirection(field), control, errorCode, value,
                                PanTiltRelativeFields(), expected);
  }
  // Both paths end here, so the record is a SET_CUR for the next try even after the GET_CUR above.
  control.direction = 0;
  control.bRequest = kSetCur;
  return result;
}

void PanTiltRelative_ReportRequest(const RequestServices& services, size_t field, RETURN_CODE result, uint32_t tag,
                                   bool valid) {
  const bool taken = !Failed(result);
  // A refused invalid value is as expected, just like an accepted valid one. The two mixed cases
  // are logged as errors and raise the assertion when there is a handler for it.
  const bool asExpected = taken == valid;
  LogAt(services, asExpected ? TEST_STATUS_INFO : TEST_STATUS_ERROR, 0, "%s request with %s %s field %s (%s)",
        PtrControlName(), valid ? "valid" : "invalid", PtrFieldName(field), taken ? "succeeded" : "failed",
        asExpected ? "as expected" : "NOT expected");
  if (!asExpected && services.assertUsb2) services.assertUsb2(TEST_STATUS_FAIL, tag);
}

void PanTiltRelative_CheckOutOfBoundsValues(const RequestServices& services, const PanTiltFieldTarget& target,
                                            size_t field, uint8_t min, uint8_t max, uint32_t tag) {
  if (field >= kPtrLength) return;
  PtrBold(services, std::string(PtrControlName()) + " Out of bounds values checking for field: " + PtrFieldName(field));
  PtrPassRequests requests(target);
  std::vector<uint8_t> status = PtrBuffer(target.statusLength);
  const RETURN_CODE got = requests.ReadCurrent(services);
  // A failed read does not end the pass: the tries go on from a value of zeros.
  if (Failed(got)) {
    LogAt(services, TEST_STATUS_WARNING, 0, "GET_CUR request failed unexpectedly. (status = 0x%08X (%s))",
          static_cast<uint32_t>(got), TsStatusText(got, nullptr) != nullptr ? TsStatusText(got, nullptr) : "");
    if (got == kStalled) LogRequestErrorCodeAt(services, TEST_STATUS_INFO, &requests.code, kPtrCodeVerbosity);
  }
  // MIN and MAX play no part for a direction, which has one fixed invalid value.
  if (IsPtrDirection(field))
    PanTiltRelative_TryInvalidDirection(services, target, requests, status, field, tag);
  else
    PanTiltRelative_TryInvalidSpeeds(services, target, requests, status, field, min, max, tag);
  (void)Refresh(services);
}

// A return of 0 means the values were walked, not that the device took them; refusals appear
// through the report alone. A field index above 3 gives kFailed, and a speed with resolution 0
// gives kSpeedNotWalkable.
RETURN_CODE PanTiltRelative_CheckInRangeValues(const RequestServices& services, const PanTiltFieldTarget& target,
                                               size_t field, uint8_t min, uint8_t max, uint8_t res, uint32_t tag) {
  if (field >= kPtrLength) return kFailed;
  PtrBold(services, std::string(PtrControlName()) + " In range values checking for field: " + PtrFieldName(field));
  char limits[128];
  std::snprintf(limits, sizeof limits, "    Minimum value: %u\n    Maximum value: %u\n    Resolution: %u",
                unsigned{min}, unsigned{max}, unsigned{res});
  PtrBold(services, limits);
  PtrPassRequests requests(target);
  // Two buffers, because the read for the linked control can be pending while the write uses the
  // other one for its own interrupt.
  std::vector<uint8_t> interrupt = PtrBuffer(target.statusLength);
  std::vector<uint8_t> status = PtrBuffer(target.statusLength);
  (void)requests.ReadCurrent(services);
  if (IsPtrDirection(field)) {
    for (const uint8_t v : {uint8_t{0}, kPtrOneWay, kPtrOtherWay})
      PtrTryValid(services, target, requests, status, interrupt, field, v, tag);
  } else {
    if (res == 0) {
      LogAt(services, TEST_STATUS_ABORT, 0,
            "%s Resolution for %s must be greater than 0 in order to check all valid values.  Cannot continue.",
            PtrControlName(), PtrFieldName(field));
      // Leaves before PtrSpeedValues and before the division below, both of which need a
      // resolution above 0.
      return kSpeedNotWalkable;
    }
    // Whole steps from MIN, plus MIN itself: 1 to 10 with resolution 4 gives 9 / 4 + 1 = 3, for
    // the values 1, 5 and 9. MAX is tried only when a step lands on it.
    const int32_t count = (int32_t{max} - int32_t{min}) / res + 1;
    LogAt(services, TEST_STATUS_INFO, 0,
          "Performing an exhaustive check on valid values: min = %u, max = %u, resolution = %u\nA SET_CUR and a "
          "GET_CUR request will be sent %u time%s.",
          unsigned{min}, unsigned{max}, unsigned{res}, static_cast<unsigned>(count), count == 1 ? "" : "s");
    for (const uint8_t v : PtrSpeedValues(min, max, res)) {
      LogAt(services, TEST_STATUS_INFO, kPtrValueVerbosity, "Checking %s = %u.", PtrFieldName(field), unsigned{v});
      if (services.show) services.show(0, "");
      (void)Refresh(services);
      PtrTryValid(services, target, requests, status, interrupt, field, v, tag);
    }
  }
  (void)Refresh(services);
  return 0;
}

}  // namespace uvc
