#include <platform/clock.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace kx::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

// The logical clock runs piecewise: each change of scale starts a new segment
// anchored where the previous one stood, so readings stay monotonic across a
// change. Segments are immutable once published and chained to the previous
// one (kept alive, so readers never see a freed segment and nothing leaks).
struct Segment {
  int64_t realAnchorNs;     // steady-clock reading at the start of the segment
  int64_t logicalAnchorNs;  // logical reading at that moment
  double scale;             // real seconds per logical second
  const Segment* previous;
};

int64_t RealNowNs() {
  return std::chrono::duration_cast<Nanos>(SteadyClock::now().time_since_epoch()).count();
}

// Locale-independent parse of KX_TIME_SCALE; anything unusable means 1.
double ScaleFromEnvironment() {
  const char* text = std::getenv("KX_TIME_SCALE");
  if (text == nullptr || *text == '\0') return 1.0;
  double value = 0.0;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value) || value <= 0.0) return 1.0;
  return value;
}

std::mutex& SegmentWriteMutex() {
  static std::mutex m;
  return m;
}

std::atomic<const Segment*>& CurrentSegmentSlot() {
  static std::atomic<const Segment*> slot{new Segment{RealNowNs(), 0, ScaleFromEnvironment(), nullptr}};
  return slot;
}

const Segment& CurrentSegment() { return *CurrentSegmentSlot().load(std::memory_order_acquire); }

int64_t LogicalNowNs(const Segment& s, int64_t realNowNs) {
  const int64_t realElapsed = std::max<int64_t>(0, realNowNs - s.realAnchorNs);
  if (s.scale == 1.0) return s.logicalAnchorNs + realElapsed;
  return s.logicalAnchorNs + static_cast<int64_t>(static_cast<double>(realElapsed) / s.scale);
}

// The segment is loaded before the clock is read, so the reading is never
// older than the segment's anchor.
int64_t LogicalNowNs() {
  const Segment& s = CurrentSegment();
  return LogicalNowNs(s, RealNowNs());
}

// Real duration of a logical wait, rounded up. Off scale 1 a small real
// margin absorbs the floating-point rounding of the reverse conversion, so a
// wait of N logical ms can never read as N - 1 on MonotonicMs().
SteadyClock::time_point RealDeadlineAfterLogicalNs(double logicalNs) {
  const double scale = CurrentSegment().scale;
  double realNs = std::ceil(logicalNs * scale);
  if (scale != 1.0) realNs += 1000.0;
  const SteadyClock::time_point now = SteadyClock::now();
  const double headroom = static_cast<double>((SteadyClock::time_point::max() - now).count());
  if (realNs >= headroom) return SteadyClock::time_point::max();
  return now + Nanos(static_cast<int64_t>(realNs));
}

void SleepUntilReal(SteadyClock::time_point deadline) {
  if (deadline == SteadyClock::time_point::max()) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  // sleep_until may wake early on a signal; the loop keeps the promise.
  while (SteadyClock::now() < deadline) std::this_thread::sleep_until(deadline);
}

std::mutex& WallSourceMutex() {
  static std::mutex m;
  return m;
}

std::function<std::time_t()>& WallSource() {
  static std::function<std::time_t()> source;
  return source;
}

}  // namespace

uint64_t MonotonicUs() { return static_cast<uint64_t>(LogicalNowNs() / 1000); }

uint64_t MonotonicMs() { return static_cast<uint64_t>(LogicalNowNs() / 1000000); }

void SleepMs(uint32_t ms) { SleepUntilReal(RealDeadlineAfterMs(ms)); }

void SleepUs(uint64_t us) { SleepUntilReal(RealDeadlineAfterUs(us)); }

std::time_t WallTime() {
  std::function<std::time_t()> source;
  {
    std::lock_guard<std::mutex> lock(WallSourceMutex());
    source = WallSource();
  }
  return source ? source() : std::time(nullptr);
}

std::tm LocalTime(std::time_t t) {
  // localtime_r need not look at TZ again; tzset makes a changed TZ count.
  tzset();
  std::tm result{};
  if (localtime_r(&t, &result) == nullptr) result = std::tm{};
  return result;
}

double TimeScale() { return CurrentSegment().scale; }

void SetTimeScaleForTesting(double scale) {
  if (!std::isfinite(scale) || scale <= 0.0) return;
  std::lock_guard<std::mutex> lock(SegmentWriteMutex());
  const Segment* previous = CurrentSegmentSlot().load(std::memory_order_acquire);
  const int64_t realNow = RealNowNs();
  // +1 keeps the new segment strictly ahead of any reading just taken.
  const int64_t logicalNow = LogicalNowNs(*previous, realNow) + 1;
  CurrentSegmentSlot().store(new Segment{realNow, logicalNow, scale, previous}, std::memory_order_release);
}

void SetWallTimeForTesting(std::function<std::time_t()> source) {
  std::lock_guard<std::mutex> lock(WallSourceMutex());
  WallSource() = std::move(source);
}

std::chrono::steady_clock::time_point RealDeadlineAfterMs(uint32_t ms) {
  if (ms == kInfinite) return SteadyClock::time_point::max();
  return RealDeadlineAfterLogicalNs(static_cast<double>(ms) * 1e6);
}

std::chrono::steady_clock::time_point RealDeadlineAfterUs(uint64_t us) {
  return RealDeadlineAfterLogicalNs(static_cast<double>(us) * 1e3);
}

}  // namespace kx::platform
