// The class request layer: every audio class request of the module is one
// control request record handed to the device services.
#include "audiotests/requests.h"

#include <cstring>
#include <limits>
#include <type_traits>

#include "audiotests/ac_rows.h"
#include "audiotests/checks.h"

#include <checkkit/frame.h>
#include <rigservices/control_request.h>

namespace uac3 {
namespace {

// wLength is a 16-bit field, so this is the most one request can ask for.
constexpr uint32_t kLargestBlock = 0xFFFF;
constexpr size_t kCountSize = 2;  // wNumSubRanges ahead of the triplets

// The selector goes in the high byte and the channel in the low one: selector 2 with channel 1
// gives 0x0201.
uint16_t ValueWord(uint8_t selector, uint8_t channel) { return static_cast<uint16_t>(selector << 8 | channel); }
// Same layout for wIndex: entity 10 on interface 1 gives 0x0A01.
uint16_t IndexWord(uint8_t entity, uint8_t interfaceNumber) {
  return static_cast<uint16_t>(entity << 8 | interfaceNumber);
}

// The record is shared with the reading requests and takes a plain void pointer, hence the
// const_cast; the `false` marks the direction, where DoGetRequest passes `true`. `data` must hold
// `length` bytes, at most 255.
RETURN_CODE SetRequest(const RequestServices& device, uint8_t bRequest, uint8_t entity, uint8_t selector,
                       uint8_t interfaceNumber, uint8_t channel, uint8_t length, const void* data) {
  tagTS_CONTROL_REQUEST request =
      rigservices::ControlRequestRecord(kRecipientInterface, kClassType, false, bRequest, ValueWord(selector, channel),
                                        IndexWord(entity, interfaceNumber), const_cast<void*>(data), length);
  return device.perform(request);
}

// The bytes moved by a successful request: its low 24 bits, with nothing in
// the top byte.
bool MovedExactly(RETURN_CODE rc, uint32_t wanted) {
  // With 20 bytes wanted, 0x00000014 passes, while 0x01000014 fails because of its top byte,
  // though the low 24 bits agree.
  const auto word = static_cast<uint32_t>(rc);
  return rc >= 0 && (word & 0xFF000000u) == 0 && (word & 0x00FFFFFFu) == wanted;
}

// Puts a little-endian value together byte by byte, so alignment does not matter. The work is done
// unsigned and the sign appears in the last cast: the bytes 00 80 read as int16_t give -32768.
// Bounds are not checked here, so the caller must make sure that `at + sizeof(T)` lies within the
// block.
template <class T>
T ReadValue(std::span<const uint8_t> block, size_t at) {
  std::make_unsigned_t<T> raw = 0;
  for (size_t i = 0; i < sizeof(T); ++i) raw |= static_cast<std::make_unsigned_t<T>>(block[at + i]) << (8 * i);
  return static_cast<T>(raw);
}

// Both halves are kept as zero-extended bit patterns; a signed limit gets its sign back when the
// caller casts it to T.
struct Limits64 {
  uint64_t lower = 0;
  uint64_t upper = 0;
};

// The lower limit sits above the upper one, each as wide as T. For a 16-bit T, 0x80017FFF splits
// into lower 0x8001 and upper 0x7FFF.
template <class T>
Limits64 SplitLimits(uint64_t limits) {
  constexpr unsigned bits = 8 * sizeof(T);
  const uint64_t mask = bits == 64 ? ~0ull : (1ull << bits) - 1;
  return {(limits >> bits) & mask, limits & mask};
}

// The members follow the order in which the values stand in the range block.
template <class T>
struct Triplet {
  T min;
  T max;
  T res;
};

// Sends the value as the current setting of the target's control. On failure the device is checked
// for life first, but the caller still gets the code of the failed request.
template <class T>
RETURN_CODE SetValue(const RequestServices& device, const RangeTarget& target, T value) {
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));  // little-endian on the wire, as on the host
  const RETURN_CODE rc = SetCur(device, target.entity, target.selector, target.interfaceNumber, target.channel,
                                static_cast<uint8_t>(sizeof(T)), bytes);
  if (rc < 0) device.checkAlive(target.configurationIndex);
  return rc;
}

}  // namespace

// Returns the result of the request as it is, without comparing the bytes moved with wLength.
// `buffer` must have room for wLength bytes.
RETURN_CODE DoGetRequest(const RequestServices& device, const UAC3_CLASS_REQUEST& record, void* buffer) {
  tagTS_CONTROL_REQUEST request =
      rigservices::ControlRequestRecord(record.recipient, record.type, true, record.bRequest,
                                        ValueWord(record.controlSelector, record.channel),
                                        IndexWord(record.entityId, record.interfaceNumber), buffer, record.wLength);
  return device.perform(request);
}

// Adds the length check that DoGetRequest leaves out, by passing the result and wLength through
// RequireBytes.
RETURN_CODE DoGetCurRequest(const RequestServices& device, const UAC3_CLASS_REQUEST& record, void* buffer) {
  return checkkit::RequireBytes(DoGetRequest(device, record, buffer), record.wLength);
}

// Recipient and type are not set here, so the record's own defaults apply.
RETURN_CODE GetCur(const RequestServices& device, uint8_t entity, uint8_t selector, uint8_t interfaceNumber,
                   uint8_t channel, uint8_t length, void* buffer) {
  UAC3_CLASS_REQUEST request;
  request.bRequest = kRequestCur;
  request.controlSelector = selector;
  request.channel = channel;
  request.interfaceNumber = interfaceNumber;
  request.entityId = entity;
  request.wLength = length;
  return DoGetCurRequest(device, request, buffer);
}

RETURN_CODE SetCur(const RequestServices& device, uint8_t entity, uint8_t selector, uint8_t interfaceNumber,
                   uint8_t channel, uint8_t length, const void* data) {
  return SetRequest(device, kRequestCur, entity, selector, interfaceNumber, channel, length, data);
}

// Differs from SetCur in the request code alone.
RETURN_CODE SetRange(const RequestServices& device, uint8_t entity, uint8_t selector, uint8_t interfaceNumber,
                     uint8_t channel, uint8_t length, const void* data) {
  return SetRequest(device, kRequestRange, entity, selector, interfaceNumber, channel, length, data);
}

// Leaves bRequest and wLength unset because GetRangeOf fills both.
RETURN_CODE GetRange(const RequestServices& device, uint8_t entity, uint8_t selector, uint8_t interfaceNumber,
                     uint8_t channel, uint8_t subrangeSize, std::vector<uint8_t>& block) {
  UAC3_CLASS_REQUEST request;
  request.controlSelector = selector;
  request.channel = channel;
  request.interfaceNumber = interfaceNumber;
  request.entityId = entity;
  return GetRangeOf(device, request, subrangeSize, block);
}

// Asks twice: first for the 2-byte count, then for the whole block of that size. Three subranges
// of 6 bytes make 3 x 6 + 2 = 20 bytes. The record is taken by value, so the changes to it stay
// here, and `block` is left empty on every failure.
RETURN_CODE GetRangeOf(const RequestServices& device, UAC3_CLASS_REQUEST request, uint8_t subrangeSize,
                       std::vector<uint8_t>& block) {
  block.clear();
  request.bRequest = kRequestRange;
  request.wLength = kCountSize;
  uint8_t count[kCountSize] = {};
  RETURN_CODE rc = DoGetRequest(device, request, count);
  if (rc < 0) return rc;
  const uint32_t subranges = static_cast<uint32_t>(count[0] | count[1] << 8);
  // Worked out in 32 bits, so the product cannot wrap. With 6-byte subranges, 10922 of them need
  // 65534 bytes and are requested, while 10923 need 65540 and are refused.
  const uint32_t length = static_cast<uint32_t>(subrangeSize) * subranges + kCountSize;
  // A block that no 16-bit wLength can ask for is never requested.
  if (length > kLargestBlock) return kUnexpectedValue;
  std::vector<uint8_t> answer(length, 0);
  request.wLength = static_cast<uint16_t>(length);
  rc = DoGetRequest(device, request, answer.data());
  if (rc < 0) return rc;
  if (!MovedExactly(rc, length)) return kUnexpectedValue;
  block = std::move(answer);
  return rc;
}

// Works in two phases: every triplet is judged first, while the lowest minimum and highest maximum
// are collected, and then the control is set from those two values.
template <class T>
RETURN_CODE CheckRangeAndSetCur(Uac3Log& log, const RequestServices& device, const RangeTarget& target,
                                uint64_t limits, std::span<const uint8_t> block) {
  constexpr size_t tripletSize = 3 * sizeof(T);
  RETURN_CODE pending = 0;
  // Guards the read of the two count bytes below.
  if (block.size() < kCountSize) return kUnexpectedValue;
  const uint32_t announced = static_cast<uint32_t>(block[0] | block[1] << 8);
  // Rounds down to whole triplets. A 15-byte block of 16-bit values holds (15 - 2) / 6 = 2, so an
  // announced count of 3 is refused.
  const size_t held = (block.size() - kCountSize) / tripletSize;
  // A block cut short is never judged, nor does it move the control.
  if (held < announced) return kUnexpectedValue;
  const size_t count = announced;
  // The start values are the wrong way round on purpose, so the first triplet replaces both.
  T overallMin = std::numeric_limits<T>::max();
  T overallMax = std::numeric_limits<T>::lowest();
  T previousMax{};
  for (size_t i = 0; i < count; ++i) {
    const size_t at = kCountSize + i * tripletSize;
    const Triplet<T> t{ReadValue<T>(block, at), ReadValue<T>(block, at + sizeof(T)),
                       ReadValue<T>(block, at + 2 * sizeof(T))};
    // The three checks are independent and none ends the loop, so one block can log several
    // assertions.
    if (t.min > t.max) {
      log.AssertUac3(UAC3_5_2_1_1_2);
      pending = kUnexpectedValue;
    }
    // The first triplet has no predecessor, and previousMax is still zero then; without the index
    // test a range starting at 0 would be flagged. A range 0 to 10 followed by 10 to 20 is
    // flagged.
    if (i != 0 && t.min == previousMax) {
      log.AssertUac3(UAC3_5_2_1_1_3);
      pending = kUnexpectedValue;
    }
    if (t.min == t.max && t.res != 0) {
      log.AssertUac3(UAC3_5_2_1_1_4);
      pending = kUnexpectedValue;
    }
    previousMax = t.max;
    overallMin = std::min(overallMin, t.min);
    overallMax = std::max(overallMax, t.max);
  }
  // Without subranges the two extremes still hold their start values and must not be used to set
  // the control.
  if (count == 0) return pending;
  const Limits64 split = SplitLimits<T>(limits);
  const T lower = static_cast<T>(split.lower);
  const T upper = static_cast<T>(split.upper);
  bool sent = false;
  RETURN_CODE rc = 0;
  // A limit that the range already reaches sends nothing. For int16_t with lower limit -32767, a
  // minimum of -100 sends -99. The minimum's request goes first, and if it fails the maximum's is
  // not sent.
  if (overallMin != lower) {
    rc = SetValue<T>(device, target, static_cast<T>(overallMin + 1));
    if (rc < 0) return rc;
    sent = true;
  }
  if (overallMax != upper) {
    rc = SetValue<T>(device, target, static_cast<T>(overallMax - 1));
    if (rc < 0) return rc;
    sent = true;
  }
  return sent ? rc : pending;
}

// The template body lives in this source file, so a further value type needs its own line here to
// link from elsewhere. All of these are at most 32 bits wide, which keeps the shift in SplitLimits
// below 64.
template RETURN_CODE CheckRangeAndSetCur<int8_t>(Uac3Log&, const RequestServices&, const RangeTarget&, uint64_t,
                                                 std::span<const uint8_t>);
template RETURN_CODE CheckRangeAndSetCur<int16_t>(Uac3Log&, const RequestServices&, const RangeTarget&, uint64_t,
                                                  std::span<const uint8_t>);
template RETURN_CODE CheckRangeAndSetCur<uint8_t>(Uac3Log&, const RequestServices&, const RangeTarget&, uint64_t,
                                                  std::span<const uint8_t>);
template RETURN_CODE CheckRangeAndSetCur<uint16_t>(Uac3Log&, const RequestServices&, const RangeTarget&, uint64_t,
                                                   std::span<const uint8_t>);
template RETURN_CODE CheckRangeAndSetCur<uint32_t>(Uac3Log&, const RequestServices&, const RangeTarget&, uint64_t,
                                                   std::span<const uint8_t>);

}  // namespace uac3
