/*
 * Measures how regularly OUT transfers arrive and reports the result as 16-bit counters. Arm picks
 * a mode and clears earlier results, NoteOut turns the gap between consecutive matching transfers
 * into microframes, and Read serializes the counters. Interrupt mode keeps a histogram of gaps by
 * power of two, while isochronous mode stores the first three gaps themselves.
 */
#include <rigsim/interval_validation.h>

#include <algorithm>
#include <bit>

namespace rigsim {

namespace {

constexpr uint64_t kMicroframeUs = 125;
constexpr uint8_t kIsochronous = 1;
constexpr uint8_t kInterrupt = 3;
constexpr size_t kInvalidSpacing = 16;
constexpr uint16_t kCounterMax = 0xFFFF;
constexpr size_t kMeasuredIsochCounters = 3;  // counter 3 measures nothing

void Bump(uint16_t& counter) {
  if (counter != kCounterMax) ++counter;
}

}  // namespace

void IntervalValidation::Arm(uint16_t mode, bool fullSpeed, uint8_t shortCounters) {
  // An unknown mode becomes 0, which makes NoteOut ignore each transfer and Read return 0 bytes.
  mode_ = mode == kInterruptMode || mode == kIsochronousMode ? mode : 0;
  fullSpeed_ = fullSpeed;
  // The clamp to 3 keeps the start index in Read from wrapping below zero.
  shortCounters_ = static_cast<uint8_t>(std::min<size_t>(shortCounters, kMeasuredIsochCounters));
  lastUs_.reset();
  isochSpacings_ = 0;
  counters_.fill(0);
}

void IntervalValidation::NoteOut(uint8_t transferType, uint64_t nowUs) {
  const bool counts = (mode_ == kInterruptMode && transferType == kInterrupt) ||
                      (mode_ == kIsochronousMode && transferType == kIsochronous);
  if (!counts) return;
  const std::optional<uint64_t> last = lastUs_;
  lastUs_ = nowUs;
  // The first matching transfer only sets the reference time; a gap needs two.
  if (!last) return;
  // Adding half a unit rounds to the nearest microframe: 950 us gives (950 + 62) / 125 = 8. A
  // clock that steps back yields 0 instead of a huge unsigned gap.
  const uint64_t microframes = (nowUs - std::min(nowUs, *last) + kMicroframeUs / 2) / kMicroframeUs;
  if (mode_ == kInterruptMode) {
    CountInterruptSpacing(microframes);
    return;
  }
  if (isochSpacings_ >= kMeasuredIsochCounters) return;
  counters_[isochSpacings_++] = static_cast<uint16_t>(std::min<uint64_t>(microframes, kCounterMax));
}

void IntervalValidation::CountInterruptSpacing(uint64_t microframes) {
  const uint64_t unit = fullSpeed_ ? 8 : 1;  // full speed counts frames
  // Only exact powers of two of the unit get their own slot. At full speed 32 microframes are 4
  // frames, so slot 2; 24 are 3 frames, so slot 16.
  const bool whole = microframes != 0 && microframes % unit == 0 && std::has_single_bit(microframes / unit);
  const size_t index = whole ? static_cast<size_t>(std::countr_zero(microframes / unit)) : kInvalidSpacing;
  // Exponents above 16 also land in the invalid slot, which keeps the index in range.
  Bump(counters_[std::min(index, kInvalidSpacing)]);
}

uint32_t IntervalValidation::Read(std::span<uint8_t> data) const {
  if (mode_ == 0) return 0;
  // Adjustments go to a copy, so repeated reads don't lower the stored counters again.
  std::array<uint16_t, kInterruptCounters> shown = counters_;
  size_t count = kInterruptCounters;
  if (mode_ == kIsochronousMode) {
    count = kIsochronousCounters;
    // Lowers the last shortCounters_ measured values by one: with 2, the loop covers indexes 1 and
    // 2. Zero stays zero rather than wrapping to 0xFFFF.
    for (size_t k = kMeasuredIsochCounters - shortCounters_; k < kMeasuredIsochCounters; ++k)
      if (shown[k] != 0) --shown[k];
    shown[kMeasuredIsochCounters] = kCounterMax;
  }
  // Only whole counters are written, low byte first: a 5-byte buffer gets two, and the result is
  // 4.
  const size_t whole = std::min(count, data.size() / 2);
  for (size_t k = 0; k < whole; ++k) {
    data[2 * k] = static_cast<uint8_t>(shown[k]);
    data[2 * k + 1] = static_cast<uint8_t>(shown[k] >> 8);
  }
  return static_cast<uint32_t>(2 * whole);
}

}  // namespace rigsim
