/*
 * Sends the seven GET requests to one control and judges whether the answers have the right
 * length. The three public functions differ only in the LengthVariant they hand to
 * RunLengthChecks, which builds one LengthCheck and judges each successful result before sending
 * the next request. The variant matters for GET_LEN alone, whose wire length and returned value
 * follow separate rules. The GET_LEN judges read the answer from the LengthCheck's buffer, so they
 * must run before the next Send clears it. A request that fails, by a stall or otherwise, does not
 * fail the check.
 */
#include "videotests/request_lengths.h"

#include <algorithm>
#include <array>
#include <vector>

#include "videotests/frame.h"
#include "videotests/request_support.h"

namespace uvc {

namespace {

enum class LengthVariant { Control, ExtensionUnit, ProbeCommit };

constexpr std::array<uint8_t, 7> kLengthRequests = {kGetCur, kGetMin, kGetMax, kGetRes,
                                                     kGetLen, kGetInfo, kGetDef};

// The probe/commit block lengths of the class versions 1.0, 1.1 and 1.5.
constexpr bool IsProbeCommitLength(uint8_t length) { return length == 26 || length == 34 || length == 48; }

// A successful result carries the number of bytes transferred, of which the low 16 bits are kept:
// 0x0000001A gives 26. Call it only once Failed has ruled out an error.
uint16_t CountOf(RETURN_CODE result) { return static_cast<uint16_t>(static_cast<uint32_t>(result) & 0xFFFFu); }

void LogWrongLength(const RequestServices& services, uint8_t bRequest) {
  LogAt(services, TEST_STATUS_ERROR, 0, "The request %s did not return the correct length.", RequestName(bRequest));
}

// Holds the address of one control and the buffers for its requests. The read buffer has at least
// two bytes, even for a one-byte control, while the write buffer has exactly the value length. The
// services are held by reference and must outlive the object.
class LengthCheck {
 public:
  LengthCheck(const RequestServices& services, uint8_t entity, uint8_t interface, uint8_t selector,
              uint16_t valueLength)
      : services_(services),
        entity_(entity),
        interface_(interface),
        selector_(selector),
        valueLength_(valueLength),
        readBuffer_(std::max<uint16_t>(valueLength, 2), 0),
        writeBuffer_(valueLength, 0) {}

  RETURN_CODE Send(uint8_t bRequest, uint16_t length) {
    // Clearing first keeps bytes of an earlier answer from being judged as part of this one: after
    // a one-byte answer Byte(1) is 0.
    std::fill(readBuffer_.begin(), readBuffer_.end(), uint8_t{0});
    // GET_INFO goes through the shared helper with a one-byte buffer of its own, so length is
    // ignored and Byte sees only zeros afterwards.
    if (bRequest == kGetInfo) {
      uint8_t info = 0;
      return GetInfo(services_, interface_, entity_, selector_, info);
    }
    tagTS_CONTROL_REQUEST control = ClassRequest(bRequest, selector_, entity_, interface_);
    control.pInBuffer = readBuffer_.data();
    // The clamp keeps the read inside the buffer whatever length the caller passes.
    control.inLength = std::min<uint16_t>(length, static_cast<uint16_t>(readBuffer_.size()));
    control.pOutBuffer = writeBuffer_.data();
    control.outLength = length;
    return services_.send(control);
  }

  // Fetches the Request Error Code and drops it, whether or not the read succeeds. The answer goes
  // to a local byte, so the read buffer is not touched.
  void ReadErrorCodeQuietly() {
    uint8_t code = 0;
    (void)services_.send(RequestErrorCodeRequest(interface_, &code));
  }

  uint8_t Byte(size_t index) const { return index < readBuffer_.size() ? readBuffer_[index] : 0; }
  uint16_t ValueLength() const { return valueLength_; }

 private:
  const RequestServices& services_;
  uint8_t entity_;
  uint8_t interface_;
  uint8_t selector_;
  uint16_t valueLength_;
  std::vector<uint8_t> readBuffer_;
  std::vector<uint8_t> writeBuffer_;
};

// The probe control is asked for one byte. The other variants ask for as many bytes as the value
// has, so a 4-byte control is asked for 4 although two are expected back.
uint16_t GetLenWireLength(LengthVariant variant, uint16_t valueLength) {
  return variant == LengthVariant::ProbeCommit ? 1 : valueLength;
}

// GET_LEN's own data: two bytes, fewer when wLength (the value length) asks fewer.
constexpr uint16_t kGetLenDataLength = 2;

// GET_LEN of a camera terminal, media transport terminal, processing or
// selector unit control: reported, and its value must be the value length.
// Outside the set only its count is judged: all of its two bytes that
// wLength has room for (a value of three or more bytes gets two).
bool JudgeControlGetLen(const RequestServices& services, const LengthCheck& check, bool inSet, RETURN_CODE result) {
  if (!inSet) {
    // A 4-byte control must bring min(4, 2) = 2 bytes, a one-byte control min(1, 2) = 1.
    if (CountOf(result) == std::min(check.ValueLength(), kGetLenDataLength)) return true;
    LogWrongLength(services, kGetLen);
    return false;
  }
  bool passed = true;
  const uint32_t count = static_cast<uint32_t>(result);
  uint32_t value = 0;
  // An empty answer fails by itself, since its value of 0 would otherwise match a value length of
  // 0. Two bytes are joined low byte first: 0x04 0x00 gives 4 | 0 << 8 = 4.
  if (count == 0)
    passed = false;
  else if (count == 1)
    value = check.Byte(0);
  else
    value = static_cast<uint32_t>(check.Byte(0) | check.Byte(1) << 8);
  LogAt(services, TEST_STATUS_INFO, 0, "The GET_LEN request returned %u byte%s.  GET_LEN value = %u.", count,
        count == 1 ? "" : "s", value);
  if (value != check.ValueLength()) {
    LogAt(services, TEST_STATUS_ERROR, 0, "The GET_LEN request did not return the correct length. (%u expected)",
          static_cast<uint32_t>(check.ValueLength()));
    passed = false;
  }
  return passed;
}

// GET_LEN of an extension unit control: two bytes holding the control's
// length. A one-byte control's GET_LEN can only bring its one byte back,
// which then is the value.
bool JudgeExtensionUnitGetLen(const RequestServices& services, const LengthCheck& check, bool inSet,
                              RETURN_CODE result) {
  const uint16_t expectedCount = std::min<uint16_t>(2, check.ValueLength());
  if (!inSet) {
    if (CountOf(result) == expectedCount) return true;
    LogWrongLength(services, kGetLen);
    return false;
  }
  bool passed = true;
  // Count and value are judged separately, so an answer that is wrong in both writes the same line
  // twice.
  if (CountOf(result) != expectedCount) {
    LogWrongLength(services, kGetLen);
    passed = false;
  }
  const uint32_t value =
      expectedCount == 1 ? check.Byte(0) : static_cast<uint32_t>(check.Byte(0) | check.Byte(1) << 8);
  if (value != check.ValueLength()) {
    LogWrongLength(services, kGetLen);
    passed = false;
  }
  return passed;
}

// GET_LEN of the probe control, read as one byte.
bool JudgeProbeCommitGetLen(const RequestServices& services, const LengthCheck& check, bool inSet,
                            RETURN_CODE result) {
  if (!inSet) {
    if (CountOf(result) == 1) return true;
    LogWrongLength(services, kGetLen);
    return false;
  }
  bool passed = true;
  if ((static_cast<uint32_t>(result) & 0xFFu) != 1) {
    LogWrongLength(services, kGetLen);
    passed = false;
  }
  // Any of the three known block lengths passes. The value is not compared with the caller's value
  // length, so 26 passes even if that is 34.
  if (!IsProbeCommitLength(check.Byte(0))) {
    LogAt(services, TEST_STATUS_ERROR, 0, "The request GET_LEN did not return a correct value.");
    passed = false;
  }
  return passed;
}

bool JudgeGetLen(LengthVariant variant, const RequestServices& services, const LengthCheck& check, bool inSet,
                 RETURN_CODE result) {
  switch (variant) {
    case LengthVariant::Control: return JudgeControlGetLen(services, check, inSet, result);
    case LengthVariant::ExtensionUnit: return JudgeExtensionUnitGetLen(services, check, inSet, result);
    case LengthVariant::ProbeCommit: return JudgeProbeCommitGetLen(services, check, inSet, result);
  }
  // Reached only by a value outside the enum, as each enumerator returns above.
  return true;
}

bool JudgeCount(const RequestServices& services, uint8_t bRequest, uint16_t expected, RETURN_CODE result) {
  if (CountOf(result) == expected) return true;
  LogWrongLength(services, bRequest);
  return false;
}

// Runs all seven requests even after a mismatch and returns kFailed if any judge objected. From
// the mandatory mask only the GET_LEN bit is used; the other requests are judged alike whether
// mandatory or not.
RETURN_CODE RunLengthChecks(LengthVariant variant, uint8_t entity, uint8_t interface, uint8_t mandatory,
                            uint8_t selector, uint16_t valueLength, const RequestServices& services) {
  LengthCheck check(services, entity, interface, selector, valueLength);
  bool passed = true;
  for (const uint8_t request : kLengthRequests) {
    const uint16_t wireLength = request == kGetLen ? GetLenWireLength(variant, valueLength) : valueLength;
    const RETURN_CODE result = check.Send(request, wireLength);
    if (!Failed(result)) {
      // GET_INFO brings one byte whatever the value length; the other requests judged by count
      // must bring the whole value.
      const bool ok = request == kGetLen
                          ? JudgeGetLen(variant, services, check, (mandatory & kMandatoryGetLen) != 0, result)
                          : JudgeCount(services, request, request == kGetInfo ? 1 : valueLength, result);
      passed = passed && ok;
    } else if (result == kStalled) {
      // Only a stall is followed by this read. Neither a stall nor any other failure changes the
      // verdict.
      check.ReadErrorCodeQuietly();
    }
    (void)Refresh(services);
  }
  return passed ? 0 : kFailed;
}

}  // namespace

// The last two arguments have no influence on the checks.
RETURN_CODE CheckRequestLengths(uint8_t entity, uint8_t interface, uint8_t mandatory, uint8_t selector,
                                uint16_t valueLength, const RequestServices& services, uint8_t /*asynchronous*/,
                                uint16_t /*statusLength*/) {
  return RunLengthChecks(LengthVariant::Control, entity, interface, mandatory, selector, valueLength, services);
}

RETURN_CODE CheckExtensionUnitRequestLengths(uint8_t entity, uint8_t interface, uint8_t mandatory, uint8_t selector,
                                             uint16_t valueLength, const RequestServices& services,
                                             uint8_t /*asynchronous*/, uint16_t /*statusLength*/) {
  return RunLengthChecks(LengthVariant::ExtensionUnit, entity, interface, mandatory, selector, valueLength,
                         services);
}

RETURN_CODE CheckProbeCommitRequestLengths(uint8_t entity, uint8_t interface, uint8_t mandatory, uint8_t selector,
                                           uint16_t valueLength, const RequestServices& services) {
  return RunLengthChecks(LengthVariant::ProbeCommit, entity, interface, mandatory, selector, valueLength,
                         services);
}

}  // namespace uvc
