// The invalid-value tries: up to four values just outside a control's range
// or at the far ends of its type, each of which the control must refuse.
#include <algorithm>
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

// ---- the multi-field members

// How a multi-field member writes, verifies and shows its tries.
struct FieldLayout {
  size_t size;              // bytes of the whole value
  size_t fieldOffset;       // the field under test
  const RangeTries* range;  // its tries and width
  ComparedPart verified;    // what the synchronous verification compares
  ComparedPart readBack;    // what the read-back after an asynchronous try compares
  bool showField;           // the info line shows the field (else the whole value)
};

// The records of one call and the value the tries change a field of.
class FieldTries {
 public:
  FieldTries(const RequestServices& services, const FieldLayout& layout, const InvalidTarget& target)
      : services_(services),
        layout_(layout),
        target_(target),
        control_(ClassRequest(kGetCur, target.selector, target.entity, target.interface)),
        errorCode_(RequestErrorCodeRequest(target.interface, &code_)),
        statusBuffer_(std::max<size_t>(target.statusLength, 8), 0) {
    control_.direction = 1;
    control_.pInBuffer = in_.data();
    control_.pOutBuffer = out_.data();
    control_.inLength = static_cast<uint16_t>(layout.size);
    control_.outLength = static_cast<uint16_t>(layout.size);
    value_.size = layout.size;
  }

  // The value starts as the control's own; zeros when it gives none.
  void ReadStartValue() {
    const RETURN_CODE got = services_.send(control_);
    if (!Failed(got)) {
      const size_t came = std::min<size_t>(static_cast<size_t>(got), layout_.size);
      std::copy_n(in_.begin(), came, value_.bytes.begin());
    } else if (got == kStalled) {
      (void)services_.send(errorCode_);
    }
    SetBackToSetCur();
  }

  // A try of `tried` in the bytes at `offset`: true when the control took it.
  bool Taken(int64_t tried, size_t offset, size_t width, ComparedPart verified, ComparedPart readBack,
             bool announce) {
    codec::Put(value_.bytes.data() + offset, static_cast<uint64_t>(tried), width);
    if (announce) {
      LogAt(services_, TEST_STATUS_INFO, 0, "Video Control we try to set the value : 0x%X (invalid).", Shown(tried));
      (void)Refresh(services_);
    }
    bool taken = false;
    if (!target_.asynchronous) {
      taken = !Failed(SetCurAndVerifyBytes(services_, control_, errorCode_, value_, verified, false));
    } else {
      AsyncExpectation expectation;
      expectation.statusBuffer = statusBuffer_.data();
      expectation.statusLength = target_.statusLength;
      expectation.successExpected = false;
      expectation.interrupts = 1;
      taken = !Failed(SetCurAsyncBytes(services_, &control_, value_.View(), ValueText(ShowBytes(value_.View())),
                                       expectation));
      taken = ReadBackEquals(readBack) || taken;
    }
    SetBackToSetCur();
    return taken;
  }

  const FieldLayout& Layout() const { return layout_; }

 private:
  uint32_t Shown(int64_t tried) const {
    if (layout_.showField) return InvalidShownNumber(tried, *layout_.range);
    return static_cast<uint32_t>(codec::Get(value_.bytes.data(), layout_.size));
  }

  bool ReadBackEquals(ComparedPart part) {
    control_.direction = 1;
    control_.bRequest = kGetCur;
    const RETURN_CODE got = services_.send(control_);
    if (!Failed(got)) return PartCameBack(control_, got, value_, part);
    if (got == kStalled) (void)services_.send(errorCode_);
    return false;
  }

  void SetBackToSetCur() {
    control_.direction = 0;
    control_.bRequest = kSetCur;
    control_.pOutBuffer = out_.data();
  }

  const RequestServices& services_;
  const FieldLayout& layout_;
  const InvalidTarget& target_;
  std::array<uint8_t, 8> in_{};
  std::array<uint8_t, 8> out_{};
  uint8_t code_ = 0;
  tagTS_CONTROL_REQUEST control_;
  tagTS_CONTROL_REQUEST errorCode_;
  std::vector<uint8_t> statusBuffer_;
  ValueBytes value_;
};

// The table's tries of the field under test; 0x80000000 when any was taken.
RETURN_CODE RangeTriesOfField(const RequestServices& services, const FieldLayout& layout, int64_t min, int64_t max,
                              const InvalidTarget& target) {
  FieldTries run(services, layout, target);
  run.ReadStartValue();
  RETURN_CODE verdict = 0;
  for (const InvalidTry& attempt : layout.range->tries) {
    if (!attempt.made(min, max)) continue;
    if (run.Taken(attempt.value(min, max), layout.fieldOffset, layout.range->size, layout.verified, layout.readBack,
                  true))
      verdict = kFailed;
  }
  (void)Refresh(services);
  return verdict;
}

// The one direction try: 2 in the byte at `offset`, no info line.
RETURN_CODE DirectionTry(const RequestServices& services, const FieldLayout& layout, size_t offset,
                         ComparedPart verified, ComparedPart readBack, const InvalidTarget& target) {
  FieldTries run(services, layout, target);
  run.ReadStartValue();
  const RETURN_CODE verdict = run.Taken(2, offset, 1, verified, readBack, false) ? kFailed : 0;
  (void)Refresh(services);
  return verdict;
}

}  // namespace

RETURN_CODE SetCurInvalidZoomRelative(const RequestServices& services, bool tryZoom, bool tryDigitalZoom,
                                      uint8_t speedMin, uint8_t speedMax, const InvalidTarget& target) {
  const FieldLayout speed{3, 2, &kByteTries, ZoomRelativeField(false, false), {2, 1}, false};
  if (!tryZoom && !tryDigitalZoom) return RangeTriesOfField(services, speed, speedMin, speedMax, target);
  const size_t direction = tryZoom ? 0 : 1;
  return DirectionTry(services, speed, direction, ZoomRelativeField(tryZoom, tryDigitalZoom), {direction, 1}, target);
}

RETURN_CODE SetCurInvalidFocusRelative(const RequestServices& services, bool tryDirection, uint8_t speedMin,
                                       uint8_t speedMax, const InvalidTarget& target) {
  const FieldLayout speed{2, 1, &kByteTries, FocusRelativeField(false), {0, 2}, false};
  if (!tryDirection) return RangeTriesOfField(services, speed, speedMin, speedMax, target);
  return DirectionTry(services, speed, 0, FocusRelativeField(true), {0, 2}, target);
}

RETURN_CODE SetCurInvalidPanTiltAbsolute(const RequestServices& services, bool pan, int32_t min, int32_t max,
                                         const InvalidTarget& target) {
  const ComparedPart field = PanTiltAbsoluteField(pan);
  const FieldLayout layout{8, field.offset, &kLongTries, field, field, true};
  return RangeTriesOfField(services, layout, min, max, target);
}

RETURN_CODE SetCurInvalidWhiteBalanceComponent(const RequestServices& services, bool blue, int16_t min, int16_t max,
                                               const InvalidTarget& target) {
  const ComparedPart field = WhiteBalanceComponentField(blue);
  const FieldLayout layout{4, field.offset, &kShortTries, field, {0, 4}, false};
  return RangeTriesOfField(services, layout, min, max, target);
}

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
