// The invalid-value tries: up to four values just outside a control's range
// or at the far ends of its type, each of which the control must refuse.
#include <array>
#include <vector>

#include "videotests/control_checks.h"
#include "videotests/set_cur.h"

namespace uvc {

namespace {

// A try: the value it writes and whether it is made, from MIN and MAX taken
// in the member's range type.
struct InvalidTry {
  int64_t (*value)(int64_t min, int64_t max);
  bool (*made)(int64_t min, int64_t max);
};

struct RangeTries {
  size_t size;   // bytes on the wire
  bool isSigned;  // how the line shows a value (widened with its sign)
  std::array<InvalidTry, 4> tries;
};

constexpr int64_t TryMaxPlusOne(int64_t, int64_t max) { return max + 1; }
constexpr int64_t TryMinMinusOne(int64_t min, int64_t) { return min - 1; }
constexpr bool AlwaysTried(int64_t, int64_t) { return true; }

// The tries of each range, in order (the tables of the SET_CUR checks).
constexpr RangeTries kByteTries{
    1, false,
    {{{TryMaxPlusOne, [](int64_t, int64_t max) { return max <= 126; }},
      {[](int64_t, int64_t) -> int64_t { return 0x7F; }, [](int64_t, int64_t max) { return max <= 126; }},
      {[](int64_t, int64_t) -> int64_t { return 0x80; }, AlwaysTried},
      {TryMinMinusOne, AlwaysTried}}}};
constexpr RangeTries kShortTries{
    2, true,
    {{{TryMaxPlusOne, [](int64_t, int64_t max) { return max < 0x7FFF; }},
      {[](int64_t, int64_t) -> int64_t { return 0x7FFF; }, [](int64_t, int64_t max) { return max < 0x7FFF; }},
      {[](int64_t, int64_t) -> int64_t { return -0x8000; }, [](int64_t min, int64_t) { return min > -0x8000; }},
      {TryMinMinusOne, [](int64_t min, int64_t) { return min > -0x8000; }}}}};
constexpr RangeTries kLongTries{
    4, true,
    {{{TryMaxPlusOne, AlwaysTried},
      {[](int64_t, int64_t) -> int64_t { return 0x7FFFFFFF; }, [](int64_t, int64_t max) { return max < 0x7FFFFFFF; }},
      {[](int64_t, int64_t) -> int64_t { return -0x80000000LL; },
       [](int64_t min, int64_t) { return min > -0x80000000LL; }},
      {TryMinMinusOne, AlwaysTried}}}};
constexpr RangeTries kDwordTries{
    4, false,
    {{{TryMaxPlusOne, [](int64_t, int64_t max) { return max <= 0xFFFFFFFDLL; }},
      {[](int64_t, int64_t) -> int64_t { return 0xFFFFFFFFLL; }, [](int64_t, int64_t max) { return max < 0xFFFFFFFFLL; }},
      {[](int64_t, int64_t) -> int64_t { return 0; }, [](int64_t min, int64_t) { return min != 0; }},
      {TryMinMinusOne, [](int64_t min, int64_t) { return min != 0; }}}}};

const RangeTries& TriesOf(InvalidRange range) {
  switch (range) {
    case InvalidRange::Byte: return kByteTries;
    case InvalidRange::Short: return kShortTries;
    case InvalidRange::Long: return kLongTries;
    case InvalidRange::Dword: break;
  }
  return kDwordTries;
}

// The number "0x%X" shows: the value in its width, widened with its sign to 32 bits.
uint32_t InvalidShownNumber(int64_t value, const RangeTries& range) {
  const unsigned bits = static_cast<unsigned>(8 * range.size);
  uint64_t raw = static_cast<uint64_t>(value) & ((uint64_t{1} << bits) - 1);
  if (range.isSigned && bits < 32 && (raw >> (bits - 1)) != 0) raw |= ~((uint64_t{1} << bits) - 1);
  return static_cast<uint32_t>(raw);
}

// One try: true when the control took the value.
bool InvalidTaken(const RequestServices& services, const RangeTries& range, const InvalidTarget& target, int64_t value,
           std::vector<uint8_t>& statusBuffer) {
  ValueBytes bytes;
  bytes.size = range.size;
  codec::Put(bytes.bytes.data(), static_cast<uint64_t>(value), range.size);
  LogAt(services, TEST_STATUS_INFO, 0, "Video Control we try to set the value : 0x%X (invalid).",
        InvalidShownNumber(value, range));
  (void)Refresh(services);

  std::array<uint8_t, 8> readBack{};
  uint8_t code = 0;
  tagTS_CONTROL_REQUEST control = ClassRequest(kSetCur, target.selector, target.entity, target.interface);
  control.pInBuffer = readBack.data();
  control.inLength = static_cast<uint16_t>(range.size);
  control.outLength = static_cast<uint16_t>(range.size);
  tagTS_CONTROL_REQUEST errorCode = RequestErrorCodeRequest(target.interface, &code);
  if (!target.asynchronous) {
    if (range.size == 1) return !Failed(SetCurAndVerifyBytes(services, control, errorCode, bytes, {0, 1}, true));
    return !Failed(SetCurReadBackBytes(services, control, errorCode, bytes, range.isSigned));
  }
  AsyncExpectation expectation;
  expectation.statusBuffer = statusBuffer.data();
  expectation.statusLength = target.statusLength;
  expectation.successExpected = false;
  expectation.interrupts = 1;
  return !Failed(SetCurAsyncBytes(services, &control, bytes.View(), ValueText(ShowBytes(bytes.View())), expectation));
}

}  // namespace

RETURN_CODE SetCurInvalidValues(const RequestServices& services, InvalidRange range, int64_t min, int64_t max,
                                const InvalidTarget& target) {
  const RangeTries& tries = TriesOf(range);
  // Every status buffer holds at least a whole packet, zero-filled.
  std::vector<uint8_t> statusBuffer(std::max<size_t>(target.statusLength, 8), 0);
  RETURN_CODE verdict = 0;
  for (const InvalidTry& attempt : tries.tries) {
    if (!attempt.made(min, max)) continue;
    if (InvalidTaken(services, tries, target, attempt.value(min, max), statusBuffer)) verdict = kFailed;
  }
  (void)Refresh(services);
  return verdict;
}

}  // namespace uvc
