#include <corekit/time_strings.h>

#include <cstring>
#include <ctime>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>

#include <platform/clock.h>

CSafeString MakeTimeString(const char* format, const KxTimePoint& time) {
  if (format == nullptr || format[0] == '\0') return CSafeString();
  // Whole seconds by integer division of the 100 ns ticks.
  const std::time_t seconds = static_cast<std::time_t>(time.time_since_epoch().count() / 10'000'000);
  const std::tm local = kx::platform::LocalTime(seconds);
  std::ostringstream stream;
  stream.imbue(std::locale::classic());  // English names whatever the process locale
  stream << std::put_time(&local, format);
  return CSafeString(basic_sv_wrapper<char>(stream.str()));
}

CSafeString MakeCurrentTimeString(const char* format) {
  return MakeTimeString(format, KxTimePoint(std::chrono::seconds(kx::platform::WallTime())));
}

namespace {

// Waits until the monotonic clock has advanced `count` units of `unitUs`
// microseconds; counts that are not positive as signed 64-bit numbers return
// at once, and a deadline past the clock's range saturates.
void WaitFor(uint64_t count, uint64_t unitUs) {
  const uint64_t start = kx::platform::MonotonicUs();
  if (static_cast<int64_t>(count) <= 0) return;
  const uint64_t maximum = std::numeric_limits<uint64_t>::max();
  const uint64_t span = count > maximum / unitUs ? maximum : count * unitUs;
  const uint64_t deadline = span > maximum - start ? maximum : start + span;
  for (;;) {
    const uint64_t now = kx::platform::MonotonicUs();
    if (now >= deadline) return;
    kx::platform::SleepUs(deadline - now);
  }
}

}  // namespace

void SleepMilliSec(uint64_t milliseconds) { WaitFor(milliseconds, 1000); }

void SleepMicroSec(uint64_t microseconds) { WaitFor(microseconds, 1); }

void SleepFor(int32_t milliseconds) {
  if (milliseconds > 0) WaitFor(static_cast<uint64_t>(milliseconds), 1000);
}

void SuperMUTTControlTransferDelay() { WaitFor(500, 1); }
