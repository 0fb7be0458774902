// The SET_CUR templates over the request seam.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "videotests/set_cur.h"
#include "videotests/status_endpoint.h"

namespace uvc {

namespace {

constexpr uint32_t kNormalVerbosity = 3;
constexpr uint32_t kVerboseVerbosity = 4;
// Used for the bare line ends that close the range test's progress output.
constexpr uint32_t kLineEndVerbosity = 0;

// The number a value read back shows (signed types widened with their sign).
ShownValue ShowRead(std::span<const uint8_t> bytes, bool isSigned) {
  // ShowBytes gives the unsigned reading; a signed value with its top bit set is then lowered by
  // 2^bits. One byte 0xFF reads as 255, 255 >> 7 is 1, and 255 - 256 gives -1.
  ShownValue shown = ShowBytes(bytes);
  if (isSigned && !bytes.empty()) {
    const unsigned bits = static_cast<unsigned>(8 * bytes.size());
    int64_t value = static_cast<int64_t>(shown.value);
    // Eight bytes need no correction, since the cast to int64_t already gives the negative number,
    // and a shift by 64 would be undefined.
    if (bits < 64 && (shown.value >> (bits - 1)) != 0) value -= int64_t{1} << bits;
    shown = ShowSigned(value, static_cast<int>(bytes.size()));
  }
  return shown;
}

// The number SET value=0x%X shows: the value itself, signed ones widened.
unsigned long long SetNumber(const ValueBytes& value, bool isSigned) {
  // Goes through the same widening as the value read back, so both numbers in the mismatch line of
  // SetCurReadBackBytes compare like with like.
  return ShowRead(value.View(), isSigned).value;
}

}  // namespace

std::string ValueText(const ShownValue& shown) { return HexDigits(shown); }

std::string BufferText(std::span<const uint8_t> bytes) {
  // Up to eight bytes are shown as one number; a longer buffer is written byte by byte in memory
  // order, so nine bytes give 18 digits.
  if (bytes.size() <= 8) return HexDigits(ShowBytes(bytes));
  std::string text;
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    text += digits;
  }
  return text;
}

// ---------------------------------------------------------------- read-back

RETURN_CODE SetCurReadBackBytes(const RequestServices& services, tagTS_CONTROL_REQUEST& control,
                                tagTS_CONTROL_REQUEST& errorCode, const ValueBytes& value, bool isSigned) {
  // The selector travels in the high byte of wValue and the entity id in the high byte of wIndex,
  // whose low byte is the interface.
  const uint8_t selector = static_cast<uint8_t>(control.wValue >> 8);
  const uint8_t entity = static_cast<uint8_t>(control.wIndex >> 8);
  Show(services, "Video Control 0x%02X (id = 0x%02X): SET_CUR 0x%s.\n", selector, entity,
       HexDigits(ShowRead(value.View(), isSigned)).c_str());

  ValueBytes out = value;  // the request carries the template's own copy
  control.direction = 0;
  control.bRequest = kSetCur;
  control.pOutBuffer = out.bytes.data();
  control.outLength = static_cast<uint16_t>(value.size);
  RETURN_CODE result = 0;
  const RETURN_CODE set = services.send(control);
  // Every kind of failure returns kFailed, so the caller cannot tell a stall from another error.
  // The error code is asked for only after a stall, and logged only if that request itself
  // succeeds.
  if (Failed(set)) {
    LogAt(services, TEST_STATUS_INFO, 0, "The SET_CUR Request did not succeed.");
    if (set == kStalled && !Failed(services.send(errorCode)))
      LogStalledSetCurCode(services, static_cast<const uint8_t*>(errorCode.pInBuffer), kNormalVerbosity);
    result = kFailed;
  } else {
    // The same record is turned round for the read-back, which keeps wValue and wIndex and so
    // addresses the same control.
    control.direction = 1;
    control.bRequest = kGetCur;
    const RETURN_CODE get = services.send(control);
    // The buffer is compared only after the null, inLength and delivered-count checks below: a
    // return of 1 for a two-byte value never reaches memcmp.
    auto* in = static_cast<const uint8_t*>(control.pInBuffer);
    if (Failed(get)) {
      result = kFailed;
      // After a stall the outcome of the error code request is judged instead, so a time-out of
      // either request leads to the missing-interrupt message.
      const RETURN_CODE status = get == kStalled ? services.send(errorCode) : get;
      if (status == kTransferTimedOut) {
        LogAt(services, TEST_STATUS_ERROR, 0,
              "GET_INFO reported Asynchronous or Auto Update Control but Control change interrupts are not generated "
              "on SET_CUR.");
        if (services.assertUsb2) services.assertUsb2(TEST_STATUS_FAIL, kTagNoControlChangeInterrupt);
      }
    } else if (in == nullptr || control.inLength < value.size || static_cast<uint32_t>(get) < value.size) {
      // Fewer bytes than the value came back: nothing to compare with.
      LogAt(services, TEST_STATUS_ERROR, 0, "GET_CUR returned %u bytes (%u expected).",
            static_cast<uint32_t>(get) & 0x00FFFFFFu, static_cast<uint32_t>(value.size));
      result = kFailed;
    } else if (std::memcmp(in, value.bytes.data(), value.size) != 0) {
      LogAt(services, TEST_STATUS_ERROR, 0,
            "The SET Request did not STALL but the value has not been updated by the control (SET value=0x%llX, GET "
            "value=0x%s\n",
            SetNumber(value, isSigned), HexDigits(ShowRead({in, value.size}, isSigned)).c_str());
      result = kFailed;
    }
  }
  (void)Refresh(services);
  // An abort seen by Refresh is not passed on from here; RunRangeTest polls Refresh itself after
  // each step.
  return result;
}

// ---------------------------------------------------------------- asynchronous

namespace {

// A byte of the packet a read delivered; what it did not deliver reads as 0.
uint8_t PacketByte(const std::vector<uint8_t>& packet, uint32_t delivered, size_t offset) {
  // Both bounds matter: the buffer may be larger than what arrived, and the count could exceed the
  // buffer.
  return offset < delivered && offset < packet.size() ? packet[offset] : 0;
}

// Whether the packet reports a failure of this control; the code in `code`.
bool IsFailurePacket(const std::vector<uint8_t>& packet, uint32_t delivered, uint8_t selector, uint8_t& code) {
  // A packet of five bytes or fewer gives code 0 here and so is not taken as a failure. The code
  // is written even when the answer is false, so callers use it only on true.
  code = PacketByte(packet, delivered, 5);
  return (PacketByte(packet, delivered, 0) & 0x0F) == kStatusTypeVideoControl &&
         PacketByte(packet, delivered, 3) == selector && PacketByte(packet, delivered, 4) == kAttributeFailure &&
         code != 0;
}

// The lines of a failure the request met, at the severity the caller's expectation gives them.
TEST_STATUS FailureStatus(const AsyncExpectation& expectation) {
  // When a refusal is what the caller wants, its lines are information, not errors.
  return expectation.successExpected ? TEST_STATUS_ERROR : TEST_STATUS_INFO;
}

// Reports through two channels: the return code, and `failed` for a refusal or a failure while
// awaiting interrupts. The early returns must leave `failed` false, because SetCurAsyncBytes
// recognises an ended call by a negative result without it.
RETURN_CODE AsyncRequest(const RequestServices& services, tagTS_CONTROL_REQUEST& control,
                         std::span<const uint8_t> value, const std::string& valueText,
                         const AsyncExpectation& expectation, StatusRead& read, std::vector<uint8_t>& packet,
                         bool& failed) {
  const uint8_t selector = static_cast<uint8_t>(control.wValue >> 8);
  const uint8_t entity = static_cast<uint8_t>(control.wIndex >> 8);
  const uint8_t interface = static_cast<uint8_t>(control.wIndex & 0xFF);
  Show(services, "Video Control 0x%02X (id = 0x%02X): SET_CUR 0x%s.\n    Number of interrupts expected: %u.\n",
       selector, entity, valueText.c_str(), static_cast<uint32_t>(expectation.interrupts));
  // This copy lives until the function returns, so the OUT buffer stays valid during the send and
  // all the waits.
  std::vector<uint8_t> out(value.begin(), value.end());
  control.direction = 0;
  control.bRequest = kSetCur;
  control.pOutBuffer = out.data();
  control.outLength = static_cast<uint16_t>(out.size());
  (void)Refresh(services);

  const uint32_t maxPacket = services.maxPacketSize ? services.maxPacketSize() : 0;
  // The template's own buffer holds a packet of either read length; the
  // caller's gets at most its status length of each.
  packet.assign(std::max<size_t>({expectation.statusLength, maxPacket, size_t{1}}), 0);
  // The read is posted before SET_CUR goes out, so a packet sent at once still finds a read
  // waiting. It asks for statusLength bytes; later reads ask for maxPacket.
  const RETURN_CODE first = read.Start(packet.data(), expectation.statusLength);
  if (Failed(first)) {
    services.cancelIo();
    LogAt(services, TEST_STATUS_ERROR, 0, "VideoControl Status transfer failed.");
    return first;
  }

  // A copy is sent, so whatever send may write into the record does not reach the caller's.
  tagTS_CONTROL_REQUEST sent = control;
  const RETURN_CODE set = services.send(sent);
  if (Failed(set) && set != kStalled) {
    LogAt(services, TEST_STATUS_ERROR, 0,
          "Control transfer failed. (Status = 0x%08X).\n....Cancelling VideoControl Status Interrupt.",
          static_cast<uint32_t>(set));
    services.cancelIo();
    return set;
  }
  // A stall does not end the call: the refusal is noted and the interrupts are still awaited. The
  // code starts at 0 because the outcome of the error code request is ignored.
  if (set == kStalled) {
    failed = true;
    uint8_t code = 0;
    (void)GetRequestErrorCode(services, interface, code);
    LogAt(services, FailureStatus(expectation), 0, "Asynch Request returned STALL.");
    LogRequestErrorCode(services, FailureStatus(expectation), code, kNormalVerbosity);
    if (expectation.errorCode != nullptr) *expectation.errorCode = code;
  }

  RETURN_CODE result = 0;
  // Each pass waits for the read already posted and posts the next one, except on the last pass.
  // With two interrupts, one read starts before SET_CUR and one inside the loop.
  for (int32_t i = 0; i < expectation.interrupts; ++i) {
    const RETURN_CODE waited = WaitForAsyncTransfer(services, read);
    if (Failed(waited)) {
      result = waited;
      failed = true;
      break;
    }
    const uint32_t delivered = static_cast<uint32_t>(waited) & 0x00FFFFFFu;
    if (expectation.statusBuffer != nullptr) {
      // The copy is held to what arrived, what the caller can take and what the buffer has: 16
      // bytes delivered with a statusLength of 6 copies 6.
      const size_t copied = std::min<size_t>({delivered, expectation.statusLength, packet.size()});
      std::memcpy(expectation.statusBuffer, packet.data(), copied);
    }
    uint8_t code = 0;
    // A failure packet does not leave the loop, so the remaining interrupts are still collected.
    // Its code replaces one stored after a stall.
    if (IsFailurePacket(packet, delivered, selector, code)) {
      failed = true;
      LogAt(services, FailureStatus(expectation), 0, "Reading Status Interrupt Error code.");
      LogRequestErrorCode(services, FailureStatus(expectation), code, kNormalVerbosity);
      if (expectation.errorCode != nullptr) *expectation.errorCode = code;
      result = kFailed;
    }
    if (i < expectation.interrupts - 1) {
      // Cleared so that a shorter packet is not followed by bytes of the one before.
      std::fill(packet.begin(), packet.end(), uint8_t{0});
      const RETURN_CODE next = read.Start(packet.data(), maxPacket);
      if (Failed(next)) {
        services.cancelIo();
        LogAt(services, TEST_STATUS_ERROR, 0, "VideoControl Status transfer failed. (Status = 0x%08X)",
              static_cast<uint32_t>(next));
        result = kFailed;
        failed = true;
        break;
      }
    }
  }
  // A refused SET_CUR stays refused whatever packet the read brought (one
  // cut to a short wMaxTransferSize cannot show the failure it reports).
  if (set == kStalled && !Failed(result)) result = kStalled;
  return result;
}

}  // namespace

RETURN_CODE SetCurAsyncBytes(const RequestServices& services, tagTS_CONTROL_REQUEST* control,
                             std::span<const uint8_t> value, const std::string& valueText,
                             const AsyncExpectation& expectation) {
  // The packet buffer is declared before the read, which cancels and awaits
  // a request still in flight when it goes.
  std::vector<uint8_t> packet;
  std::unique_ptr<StatusRead> read = services.newRead ? services.newRead() : nullptr;
  // These three checks come before anything is sent, and each has its own log line; a zero
  // interrupt count is told apart by kValueOutOfRange.
  if (read == nullptr) {
    LogAt(services, TEST_STATUS_ABORT, 0,
          "Invalid Interrupt Endpoint (NULL).  Asynchronous Request fails unexpectedly. (value = 0x%s).",
          valueText.c_str());
    return kNullPointer;
  }
  if (control == nullptr) {
    LogAt(services, TEST_STATUS_ABORT, 0,
          "Invalid Request struct (NULL).  Asynchronous Request fails unexpectedly. (value = 0x%s).", valueText.c_str());
    return kNullPointer;
  }
  if (expectation.interrupts == 0) {
    LogAt(services, TEST_STATUS_ABORT, 0,
          "No interrupts expected: Asynchronous Request expects at least one video status interrupt to be returned.  "
          "Request fails unexpectedly. (value = 0x%s).",
          valueText.c_str());
    return kValueOutOfRange;
  }
  bool failed = false;
  const RETURN_CODE result = AsyncRequest(services, *control, value, valueText, expectation, *read, packet, failed);
  // A failed first read or SET_CUR ends the call at once (a negative result
  // with no failure of the request itself); everything else gets a verdict.
  const bool endedEarly = Failed(result) && !failed;
  // True when the outcome is the one expected: success expected and none failed, or refusal
  // expected and `failed` set. Only the log line follows this verdict; the returned result stays
  // raw, so an expected stall still comes back as kStalled.
  const bool matches = expectation.successExpected != failed;
  // AsyncRequest has already logged why it ended, so no verdict line is added.
  if (endedEarly) return result;
  LogAt(services, matches ? TEST_STATUS_INFO : TEST_STATUS_ERROR, matches ? kVerboseVerbosity : kNormalVerbosity,
        "Asynchronous request %s%s. (value = 0x%s, Status = 0x%08X)", matches ? "succeeded" : "failed",
        matches && failed ? " (as expected)" : "", valueText.c_str(), static_cast<uint32_t>(result));
  (void)Refresh(services);
  return result;
}

RETURN_CODE SetCurAsyncBuffer(const RequestServices& services, tagTS_CONTROL_REQUEST* control,
                              std::span<const uint8_t> value, const AsyncExpectation& expectation) {
  return SetCurAsyncBytes(services, control, value, BufferText(value), expectation);
}

// ---------------------------------------------------------------- range test

uint32_t DwordRangeStep(uint32_t span, uint32_t res) {
  // Widens the step on large spans to limit the number of calls. A span of 100000 with res 1 steps
  // by 100, making 1000 calls; a span of 10000000 with res 1 steps by 10000, again 1000 calls.
  uint64_t step = res;
  if (span > 65536u && span < 6553600u) {
    if (res < 100) step = uint64_t{res} * 100;
  } else if (span >= 6553600u && span < 655360000u) {
    if (res < 1000) step = uint64_t{res} * 10000;
  } else if (span >= 655360000u) {
    step = res < 1000 ? uint64_t{res} * 100000 : uint64_t{res} * 100;
  }
  // The product is kept in 64 bits so it can be checked. On the top tier, res 50000000 gives
  // 5000000000, which exceeds 32 bits, so the whole span becomes a single step.
  return step > UINT32_MAX ? span : static_cast<uint32_t>(step);
}

RETURN_CODE RunRangeTest(const RequestServices& services, RangeArithmetic arithmetic, int64_t min, int64_t max,
                         int64_t res, size_t size, const RangeStep& step) {
  const int width = static_cast<int>(2 * size);
  // A resolution of 0 would divide by zero below and never advance the loop; a negative one would
  // step away from max.
  if (res <= 0) {
    LogAt(services, TEST_STATUS_ERROR, 0, "Range test not possible: resolution is 0x%0*X.", width,
          static_cast<uint32_t>(res));
    return kFailed;
  }
  int64_t stepSize = res;
  uint32_t count = 0;
  if (arithmetic == RangeArithmetic::Dword) {
    // Unsigned subtraction gives the right distance for signed limits too: min -10 is 0xFFFFFFF6,
    // and 10 minus that wraps to 20.
    const uint32_t span = static_cast<uint32_t>(max) - static_cast<uint32_t>(min);
    stepSize = DwordRangeStep(span, static_cast<uint32_t>(res));
    count = span / static_cast<uint32_t>(stepSize);
  } else {
    count = static_cast<uint32_t>(static_cast<int32_t>(max - min) / static_cast<int32_t>(res));
  }
  LogAt(services, TEST_STATUS_INFO, 0,
        "Calling SET_CUR for valid values within range: min=0x%0*X, max=0x%0*X, resolution=0x%0*X.\n....(%u call%s "
        "total)",
        width, static_cast<uint32_t>(min), width, static_cast<uint32_t>(max), width, static_cast<uint32_t>(stepSize),
        count, count == 1 ? "" : "s");

  RETURN_CODE result = 0;
  uint32_t done = 0;
  bool aborted = false;
  // max itself is not tried: min 0, max 10 and res 2 give 0, 2, 4, 6 and 8, the five calls counted
  // above. The 64-bit value steps past a 32-bit max without wrapping, and equal limits make no
  // call.
  for (int64_t value = min; value < max; value += stepSize) {
    if (services.progress) services.progress(done);
    // A failed step is remembered but does not stop the test, so the later values are still tried.
    if (Failed(step(value))) result = kFailed;
    // Polled after each step. An abort replaces an earlier kFailed, and the step just made is not
    // added to `done`.
    if (Refresh(services) == kAborted) {
      if (services.show) services.show(kLineEndVerbosity, "\n");
      LogAt(services, TEST_STATUS_ABORT, 0, "Aborting Range Test at SET_CUR(0x%0*X).", width,
            static_cast<uint32_t>(value));
      if (services.show) services.show(kLineEndVerbosity, "\n");
      result = kAborted;
      aborted = true;
      break;
    }
    ++done;
  }
  // The abort branch has already ended the progress line.
  if (!aborted && services.show) {
    services.show(kLineEndVerbosity, "\n");
    services.show(kLineEndVerbosity, "\n");
  }
  LogAt(services, done == count ? TEST_STATUS_INFO : TEST_STATUS_ERROR, 0, "Completed %u SET Requests.", count);
  (void)Refresh(services, true);
  return result;
}

RETURN_CODE AsyncRangeStep(const RequestServices& services, tagTS_CONTROL_REQUEST& control,
                           tagTS_CONTROL_REQUEST& errorCode, const ValueBytes& value, const std::string& valueText,
                           std::vector<uint8_t>& statusBuffer) {
  AsyncExpectation expectation;
  expectation.statusBuffer = statusBuffer.data();
  expectation.statusLength = static_cast<uint16_t>(statusBuffer.size());
  expectation.successExpected = true;
  expectation.interrupts = 1;
  // The result is held back while the value is read back, which happens even after a failed
  // request; a bad read-back then overrides it with kFailed.
  RETURN_CODE result = SetCurAsyncBytes(services, &control, value.View(), valueText, expectation);
  // A copy is used, so the caller's record keeps its SET_CUR direction and request.
  tagTS_CONTROL_REQUEST get = control;
  get.direction = 1;
  get.bRequest = kGetCur;
  const RETURN_CODE read = services.send(get);
  const auto* in = static_cast<const uint8_t*>(get.pInBuffer);
  if (Failed(read)) {
    if (read == kStalled) (void)services.send(errorCode);
    return kFailed;
  }
  if (in == nullptr || get.inLength < value.size || static_cast<uint32_t>(read) < value.size ||
      std::memcmp(in, value.bytes.data(), value.size) != 0)
    return kFailed;
  // Reached only when the control returned the exact bytes sent, so success needs both the awaited
  // interrupt and the updated value.
  return result;
}

}  // namespace uvc
