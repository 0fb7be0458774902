// The frame interval rules. Values are unsigned 32-bit; a difference
// max - min is taken as such (it wraps when min is above max, which the
// min-max rule reports on its own).
#include "videotests/interval_rules.h"

#include <cstdio>

#include <benchcore/Registry.h>

namespace uvc {

namespace {
namespace intervals {

// Judges the frame intervals of one frame descriptor and writes the verdicts to the log and the
// test status. Both entry points take intervals that have already been read and branch on whether
// they are continuous, in which case the first three values are minimum, maximum and step, or a
// discrete list. The helpers report range, step and order failures themselves but only return
// whether the default is valid, and the entry point records that failure afterwards. The
// uncompressed rules have fixed texts and tags, while the common rules take theirs from the
// caller. A separate lookup at the end supplies a support address.
constexpr uint32_t kTagUncompressedDefault = 695;
constexpr uint32_t kTagUncompressedMinMax = 696;
constexpr uint32_t kTagUncompressedStep = 697;
constexpr uint32_t kTagUncompressedOrder = 698;

// Widens a value for the %lu conversions, which expect an unsigned long; a plain 32-bit argument
// would not match where the two types differ.
unsigned long Wide(uint32_t v) { return v; }

// The range size is a detail: written at verbose.
constexpr uint8_t kRangeSizeVerbosity = 4;

// Continuous: valid for the uncompressed frame when it is min or max or a
// whole number of steps above min inside the range.
bool UncompressedDefaultValid(uint32_t min, uint32_t max, uint32_t step, uint32_t def) {
  // The maximum is valid even when it is off the step grid: with 100 to 205 and a step of 10, a
  // default of 205 passes here but fails CommonDefaultConsistent.
  if (def == min || def == max) return true;
  // The step is tested before the remainder is taken, because a remainder by 0 is undefined.
  return def > min && def < max && step != 0 && (def - min) % step == 0;
}

bool CheckUncompressedContinuous(StreamingJudge& j, const FrameIntervals& f) {
  const uint32_t min = f.values[0];
  const uint32_t max = f.values[1];
  const uint32_t step = f.values[2];
  const uint32_t def = f.defaultInterval;
  // With a minimum of 10 and a maximum of 4 this wraps to 0xFFFFFFFA, so nearly any non-zero step
  // then passes the step rule and the reversed range is reported by its own tag.
  const uint32_t range = max - min;
  const bool stepValid = step != 0 && step <= range;
  const bool defaultValid = UncompressedDefaultValid(min, max, step, def);
  // Chooses only the severity of the parameter line; the failures themselves are recorded one by
  // one below.
  const bool allValid = max >= min && stepValid && defaultValid;
  j.log.Info("Frame interval type: continuous");
  j.log.Line(allValid ? TEST_STATUS_INFO : TEST_STATUS_ERROR,
             "Frame Interval parameters:\n  dwMinFrameInterval: 0x%08X (%lu)\n  dwMaxFrameInterval: 0x%08X (%lu)\n  "
             "dwFrameIntervalStep: 0x%08X (%lu)\n  dwDefaultFrameInterval: 0x%08X (%lu)",
             min, Wide(min), max, Wide(max), step, Wide(step), def, Wide(def));
  // The longest line is 92 characters, with a ten-digit number and eight hex digits, so it fits
  // together with its terminator. Longer wording needs a larger buffer.
  char sizeLine[112];
  std::snprintf(sizeLine, sizeof sizeLine,
                "Frame interval range size (dwMaxFrameInterval - dwMinFrameInterval): %lu (0x%08X)", Wide(range), range);
  j.log.InfoAtVerbosity(sizeLine, kRangeSizeVerbosity);
  if (max < min) j.Fail(kTagUncompressedMinMax);
  // A step of 0 is handled apart from one that is too large: it has no tag here, so the line is
  // written and the status bit set directly.
  if (step == 0) {
    j.log.Line(TEST_STATUS_FAIL, "dwFrameIntervalStep must be greater than 0.");
    j.status |= TEST_STATUS_FAIL;
  } else if (!stepValid) {
    j.Fail(kTagUncompressedStep);
  }
  // Tells a default outside the range from one inside it but off the grid. Strict comparisons are
  // enough, since a default equal to either end was already accepted. The tag for both cases is
  // recorded by the caller.
  if (!defaultValid && !(def > min && def < max)) {
    j.log.Error("dwDefaultFrameInterval must must be in the range [dwMinFramInterval, dwMaxFrameInterval]");
  } else if (!defaultValid) {
    j.log.Error("dwDefaultFrameInterval must equal dwMinFrameInterval + n * dwFramIntervalStep for some positive "
                "integer n.");
  }
  return defaultValid;
}

// Goes through the whole list without stopping, so each pair out of order gets its own failure: 5,
// 5, 3 yields two, for intervals 1 and 2.
bool CheckUncompressedDiscrete(StreamingJudge& j, const FrameIntervals& f) {
  const std::vector<uint32_t>& v = f.values;
  j.log.Info("Frame interval type: discrete");
  j.log.Info("Number of frame intervals supported: %u", static_cast<unsigned>(v.size()));
  bool defaultValid = false;
  for (size_t i = 0; i < v.size(); ++i) {
    const auto number = static_cast<unsigned>(i + 1);
    // The last interval has no successor; testing for it first prevents a read past the end of the
    // list.
    const bool inOrder = i + 1 == v.size() || v[i] < v[i + 1];
    j.log.Line(inOrder ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "Uncompressed Video Frame dwFrameInterval(%u): 0x%08X.",
               number, v[i]);
    if (!inOrder) {
      j.log.Error("dwFrameInterval(%u) is not less than dwFrameInterval(%u)", number, number + 1);
      j.Fail(kTagUncompressedOrder);
    }
    if (v[i] == f.defaultInterval) {
      defaultValid = true;
      j.log.Info("dwDefaultFrameInterval = 0x%08X: dwFrameInterval(%u).", f.defaultInterval, number);
    }
  }
  if (!defaultValid) j.log.Error("dwDefaultFrameInterval is not equal to a frame interval in defined in this descriptor");
  return defaultValid;
}

// Continuous: min + k * step for a whole k >= 0, not above max; a step of 0
// leaves min alone.
bool CommonDefaultConsistent(uint32_t min, uint32_t max, uint32_t step, uint32_t def) {
  // Checking the range first keeps def - min from wrapping. With 100 to 200 and a step of 30, 190
  // is consistent (3 steps), but 200 is not, although it is the maximum.
  if (min > max || def < min || def > max) return false;
  return step == 0 ? def == min : (def - min) % step == 0;
}

bool CheckCommonContinuous(StreamingJudge& j, const FrameIntervals& f, const IntervalTexts& t) {
  const uint32_t min = f.values[0];
  const uint32_t max = f.values[1];
  const uint32_t step = f.values[2];
  if (min > max) {
    j.log.Error("%s", t.minMax);
    j.Fail(t.minMaxTag);
  } else {
    j.log.Info(t.minMaxLine, min, max);
  }
  // A step equal to the whole range passes, and so does 0, unlike in the uncompressed rules.
  if (step > static_cast<uint32_t>(max - min)) {
    j.log.Error("%s", t.step);
    j.Fail(t.stepTag);
  } else {
    j.log.Info(t.stepLine, step);
  }
  return CommonDefaultConsistent(min, max, step, f.defaultInterval);
}

bool CheckCommonDiscrete(StreamingJudge& j, const FrameIntervals& f, const IntervalTexts& t) {
  const std::vector<uint32_t>& v = f.values;
  // Needs at least one interval. The first has its own text and no predecessor, so the loop starts
  // with the second.
  j.log.Info(t.firstLine, v[0]);
  bool consistent = v[0] == f.defaultInterval;
  for (size_t i = 1; i < v.size(); ++i) {
    const int number = static_cast<int>(i + 1);
    consistent = consistent || v[i] == f.defaultInterval;
    // In the frame-based style the interval is logged before it is judged, so it appears even when
    // out of order; the plain style logs it only when it is in order.
    if (t.style == IntervalStyle::kFrameBased) j.log.Info(t.intervalLine, number, Wide(v[i]), v[i]);
    if (v[i] > v[i - 1]) {
      if (t.style == IntervalStyle::kPlain) j.log.Info(t.intervalLine, number, v[i]);
      continue;
    }
    if (t.style == IntervalStyle::kFrameBased) {
      // In this style the order text is a format that takes two numbers, while the plain style
      // prints its text unchanged.
      j.log.Error(t.order, number, number - 1);
      j.log.Error("   dwFrameInterval(%d) = %lu (0x%08X), dwFrameInterval(%d) = %lu (0x%08X)", number - 1,
                  Wide(v[i - 1]), v[i - 1], number, Wide(v[i]), v[i]);
    } else {
      j.log.Error("%s", t.order);
    }
    j.Fail(t.orderTag);
  }
  return consistent;
}

}  // namespace intervals
}  // namespace

void CheckUncompressedIntervals(StreamingJudge& j, const FrameIntervals& f) {
  using namespace intervals;
  const bool defaultValid = f.continuous ? CheckUncompressedContinuous(j, f) : CheckUncompressedDiscrete(j, f);
  j.log.Line(defaultValid ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "Uncompressed Video Frame dwDefaultFrameInterval : 0x%08X.",
             f.defaultInterval);
  if (!defaultValid) j.Fail(kTagUncompressedDefault);
}

void CheckCommonIntervals(StreamingJudge& j, const FrameIntervals& f, const IntervalTexts& t) {
  using namespace intervals;
  const bool consistent = f.continuous ? CheckCommonContinuous(j, f, t) : CheckCommonDiscrete(j, f, t);
  if (consistent) {
    j.log.Info(t.defaultLine, f.defaultInterval);
    return;
  }
  // The frame-based style also shows the refused default value, as an error line ahead of the
  // message.
  if (t.style == IntervalStyle::kFrameBased) j.log.Error(t.defaultLine, f.defaultInterval);
  j.log.Error("%s", t.defaultMessage);
  j.Fail(t.defaultTag);
}

std::string SupportAddress() {
  std::string address;
  // An entry that exists but is empty is treated like a missing one, so the result is never an
  // empty string.
  if (TS_GetRegistryString(HKEY_LOCAL_MACHINE, GetKXKey().c_str(), "SupportAddress", address) && !address.empty())
    return address;
  return "the supplier of this test suite";
}

}  // namespace uvc
