// The linked control change interrupt sequences (see linked_interrupts.h).
#include "videotests/linked_interrupts.h"

#include <algorithm>

#include "videotests/control_checks.h"
#include "videotests/set_cur.h"

namespace uvc {

namespace {

// Selector of the processing unit's Digital Multiplier, the control expected to report when its
// limit is written.
constexpr uint8_t kDigitalMultiplierSelector = 0x0E;
constexpr uint8_t kOneWay = 0x01;
constexpr uint8_t kOtherWay = 0xFF;
constexpr uint32_t kCodeVerbosity = 3;
// The limit walk steps down by its resolution and this much more.
constexpr int32_t kLimitExtraStep = 99;

// Logged when a status buffer was given but holds no matching packet; the next text is for a
// failed SET_CUR made without a buffer.
constexpr const char* kNoInterruptsOnSet =
    "The control is asynchronous but no Control Change Interrupts are generated on SET_CUR\n";
constexpr const char* kNoInterruptsWithoutBuffer =
    "GET_INFO reported Asynchronous or Auto Update Control but Control change interrupts are not generated on "
    "SET_CUR\n";

// A status length of 0 gives an empty vector, which the callers read as having no interrupt to
// wait for or check.
std::vector<uint8_t> StatusBuffer(uint16_t statusLength) {
  return statusLength == 0 ? std::vector<uint8_t>{}
                           : std::vector<uint8_t>(StatusBufferBytes(statusLength), 0);
}

// The driving control's record over its two buffers and the Request Error Code record.
struct DrivingRequests {
  std::vector<uint8_t> in;
  std::vector<uint8_t> out;
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST control{};
  tagTS_CONTROL_REQUEST errorCode{};

  // At least one byte is allocated, so both records have real storage even for length 0. out takes
  // its size from in and so relies on in being declared first. The records point into this
  // object's own buffers and code byte; a copy would still point at the original.
  DrivingRequests(uint8_t selector, uint8_t entity, uint8_t interface, uint16_t length)
      : in(std::max<size_t>(length, 1), 0), out(in.size(), 0) {
    control = ClassRequest(kGetCur, selector, entity, interface);
    control.pInBuffer = in.data();
    control.inLength = length;
    control.pOutBuffer = out.data();
    control.outLength = length;
    errorCode = RequestErrorCodeRequest(interface, &code);
  }
  // Sets direction and request again each time, because the same record also serves the SET_CUR
  // helpers between reads.
  RETURN_CODE GetCur(const RequestServices& services) {
    control.direction = 1;
    control.bRequest = kGetCur;
    return services.send(control);
  }
};

// A value longer than ValueBytes can hold is cut to its capacity.
ValueBytes BytesOf(const std::vector<uint8_t>& value) {
  ValueBytes bytes;
  bytes.size = std::min(value.size(), bytes.bytes.size());
  std::copy_n(value.begin(), bytes.size, bytes.bytes.begin());
  return bytes;
}

// An asynchronous pass: SET_CUR with its own interrupt, then the read-back
// of the walked byte. Returns the SET_CUR's result; `verdict` takes the rest.
RETURN_CODE AsynchronousPass(const RequestServices& services, const LinkedTarget& target, const RelativeWalk& walk,
                             DrivingRequests& requests, const std::vector<uint8_t>& value,
                             std::vector<uint8_t>& first, RETURN_CODE& verdict) {
  // Cleared before each write so that a packet left from the previous pass cannot count as this
  // one's.
  std::fill(first.begin(), first.end(), uint8_t{0});
  AsyncExpectation expectation;
  expectation.statusBuffer = first.empty() ? nullptr : first.data();
  expectation.statusLength = target.statusLength;
  const RETURN_CODE set = SetCurAsyncBuffer(services, &requests.control, value, expectation);
  if (!first.empty()) {
    // Either selector will do: the driving control's own change or that of the absolute control
    // linked to it.
    if (!IsControlChangeOf(first.data(), target.entity, target.absoluteSelector, target.selector)) {
      LogAt(services, TEST_STATUS_ERROR, 0, "%s", kNoInterruptsOnSet);
      verdict = kFailed;
    }
  } else if (Failed(set)) {
    LogAt(services, TEST_STATUS_ERROR, 0, "%s", kNoInterruptsWithoutBuffer);
    verdict = kFailed;
  }
  // The read-back is made even after a failed SET_CUR, so the verdict also reflects what the
  // control now holds.
  const RETURN_CODE got = requests.GetCur(services);
  if (Failed(got)) {
    verdict = kFailed;
    if (got == kStalled) (void)services.send(requests.errorCode);
  } else if (static_cast<uint32_t>(got) <= walk.offset || requests.in[walk.offset] != value[walk.offset]) {
    // The byte count is tested first: with offset 1 and one byte received, in[1] was not filled by
    // this answer and must not be compared.
    verdict = kFailed;
  }
  return set;
}

}  // namespace

// Direction and on/off fields have fixed values; only a speed field is walked from min to max by
// its resolution.
std::vector<uint8_t> RelativeWalkValues(const RelativeWalk& walk) {
  switch (walk.field) {
    case RelativeField::Direction: return {0, kOneWay, kOtherWay};
    case RelativeField::OnOff: return {0, kOneWay};
    case RelativeField::Speed: break;
  }
  std::vector<uint8_t> values;
  // Without a resolution there is no walk (the caller reports one that had room).
  if (walk.min > walk.max || walk.res == 0) return values;
  // The counter is wider than a byte, so a step past 255 ends the loop instead of wrapping round.
  // With min 1, max 8 and res 3 the values are 1, 4 and 7; max itself is reached only when the
  // steps land on it.
  for (unsigned v = walk.min; v <= walk.max; v += walk.res) values.push_back(static_cast<uint8_t>(v));
  return values;
}

// Follows the UVC status packet: a VideoControl source, the originating entity, a control change
// event, the selector and a value change. It reads five bytes, so a buffer that is not null must
// hold that many; an all-zero one fails on the first byte.
bool IsControlChangeOf(const uint8_t* packet, uint8_t entity, uint8_t selector, uint8_t otherSelector) {
  return packet != nullptr && packet[0] == 1 && packet[1] == entity && packet[2] == 0 &&
         (packet[3] == selector || packet[3] == otherSelector) && packet[4] == 0;
}

// Reports only through the log: neither a timeout nor a wrong packet reaches the caller's verdict.
// The read must have been started on this same buffer.
void AwaitAbsoluteChange(const RequestServices& services, StatusRead& read, const std::vector<uint8_t>& buffer,
                         uint8_t entity, uint8_t absoluteSelector, uint8_t relativeSelector, const char* relativeName) {
  if (read.Wait(kRequestTimeoutMs) == kWaitTimedOut) {
    LogAt(services, TEST_STATUS_ERROR, 0, "Asynchronous transfer (char) timed out.");
    // After a timeout the pending transfer is cancelled and the buffer is left unexamined.
    if (services.cancelIo) services.cancelIo();
    return;
  }
  (void)read.Status();
  if (!IsControlChangeOf(buffer.data(), entity, absoluteSelector, relativeSelector))
    LogAt(services, TEST_STATUS_ERROR, 0,
          "Absolute Control did not send any Control Change Interrupt when %s value changed.", relativeName);
}

RETURN_CODE SetCurExpectLinkedInterrupts(const RequestServices& services, const LinkedTarget& target,
                                         const RelativeWalk& walk) {
  // Only a range with room to move fails for lack of a resolution. With min equal to max and res 0
  // the walk is empty and the result is 0.
  if (walk.field == RelativeField::Speed && walk.res == 0 && walk.min < walk.max) {
    LogAt(services, TEST_STATUS_ERROR, 0, "Range test not possible for %s: resolution is 0.", walk.name);
    return kFailed;
  }
  // Keeps every later value[walk.offset] inside the value.
  if (walk.offset >= target.length) return kFailed;
  DrivingRequests requests(target.selector, target.entity, target.interface, target.length);
  std::vector<uint8_t> first = StatusBuffer(target.statusLength);
  std::vector<uint8_t> second = StatusBuffer(target.statusLength);
  std::vector<uint8_t> value(target.length, 0);

  RETURN_CODE opening = requests.GetCur(services);
  if (!Failed(opening)) {
    // Starting from the control's own value leaves the fields outside the walked byte as they were
    // read. If the read fails they stay zero.
    std::copy_n(requests.in.begin(), target.length, value.begin());
  } else if (opening == kStalled) {
    opening = services.send(requests.errorCode);
  }

  RETURN_CODE verdict = 0;
  for (const uint8_t v : RelativeWalkValues(walk)) {
    if (walk.field == RelativeField::Speed) {
      if (services.show) services.show(0, "");
      (void)Refresh(services);
    }
    value[walk.offset] = v;
    // Declared after its buffer: a read still pending when the pass ends is cancelled.
    std::unique_ptr<StatusRead> twin;
    // The second read is made only when there is an absolute control to listen for, a buffer to
    // fill and a way to create reads.
    if (target.absoluteSupported && !second.empty() && services.newRead) {
      std::fill(second.begin(), second.end(), uint8_t{0});
      // A read that could not be posted is still awaited: its wait runs out
      // and says so.
      twin = services.newRead();
      // Started before the SET_CUR, so that an interrupt the write sets off finds a read already
      // waiting.
      if (twin != nullptr) (void)StartOwnRead(*twin, second.data(), target.statusLength);
    }
    RETURN_CODE set = 0;
    if (target.asynchronous) {
      set = AsynchronousPass(services, target, walk, requests, value, first, verdict);
    } else {
      // Only the walked byte is compared, so a change in another field of the value does not fail
      // the pass.
      set = SetCurAndVerifyBytes(services, requests.control, requests.errorCode, BytesOf(value), {walk.offset, 1},
                                 false);
      if (Failed(set)) {
        verdict = kFailed;
        if (opening == kStalled) {
          (void)services.send(requests.errorCode);
          LogRequestErrorCodeAt(services, TEST_STATUS_INFO, &requests.code, kCodeVerbosity);
        }
      }
    }
    // A refused write should change nothing, so the absolute control's interrupt is awaited only
    // after a SET_CUR that succeeded.
    if (!Failed(set) && twin != nullptr) AwaitAbsoluteChange(services, *twin, second, target.entity, target.absoluteSelector, target.selector,
                          "Focus Relative");
  }
  (void)Refresh(services);
  // One failed pass is enough for kFailed, but the remaining values are still tried.
  return verdict;
}

RETURN_CODE SetCurExpectDigitalMultiplierLimit(const RequestServices& services, const LimitTarget& target,
                                               uint16_t min, uint16_t max, uint16_t res) {
  constexpr uint16_t kLength = 2;
  DrivingRequests requests(target.selector, target.unit, target.interface, kLength);
  std::vector<uint8_t> status = StatusBuffer(target.statusLength);
  RETURN_CODE verdict = 0;
  // Both ends are left out, and each pass steps down by res plus 99. With min 100, max 500 and res
  // 1 the limits are 499, 399, 299 and 199; 99 ends the walk. The signed 32-bit counter can drop
  // below zero, where a 16-bit unsigned one would wrap.
  for (int32_t limit = int32_t{max} - 1; limit > int32_t{min}; limit -= int32_t{res}) {
    uint8_t bytes[kLength];
    codec::Put(bytes, static_cast<uint64_t>(limit), kLength);
    std::fill(status.begin(), status.end(), uint8_t{0});
    AsyncExpectation expectation;
    expectation.statusBuffer = status.empty() ? nullptr : status.data();
    expectation.statusLength = target.statusLength;
    (void)SetCurAsyncBytes(services, &requests.control, bytes,
                           ValueText(ValueTraits<uint16_t>::Shown(static_cast<uint16_t>(limit))), expectation);
    // The outcome is judged from this read and the status packet, not from the SET_CUR's return
    // value.
    const RETURN_CODE got = requests.GetCur(services);
    if (!Failed(got)) {
      // The packet must name the multiplier, not the limit control that was written, and carry the
      // new limit in bytes 5 and 6. For a limit of 499 the multiplier must therefore report 499.
      const bool reported = IsControlChangeOf(status.data(), target.unit, kDigitalMultiplierSelector,
                                              kDigitalMultiplierSelector) &&
                            codec::Get(status.data() + 5, kLength) == static_cast<uint64_t>(limit);
      if (!status.empty() && !reported) {
        LogAt(services, TEST_STATUS_ERROR, 0,
              "Digital Multiplier Control did not send any Control Change Interrupt when Digital Multiplier limit "
              "Control requested value changed.");
        verdict = kFailed;
      }
      // An answer shorter than two bytes fails before its contents are compared.
      if (static_cast<uint32_t>(got) < kLength || codec::Get(requests.in.data(), kLength) != static_cast<uint64_t>(limit))
        verdict = kFailed;
    } else {
      verdict = kFailed;
      if (got == kStalled) (void)services.send(requests.errorCode);
    }
    // Added to the loop's own step, so the walk moves on even with a resolution of 0.
    limit -= kLimitExtraStep;
    (void)Refresh(services);
  }
  (void)Refresh(services);
  return verdict;
}

}  // namespace uvc
