// Moments rendered as local-time text for logs and report names, and waits
// that suspend the caller (never shorter than asked, on the platform clock).
#pragma once

#include <chrono>
#include <cstdint>

#include <corekit/safe_string.h>
#include <platform/export.h>

// A point of the system clock in 100-nanosecond ticks since 1970-01-01 UTC.
// Converts implicitly from seconds: KxTimePoint{std::chrono::seconds(t)}.
using KxTimeTicks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
using KxTimePoint = std::chrono::time_point<std::chrono::system_clock, KxTimeTicks>;

// Renders `time` as local time with strftime conversions (classic locale:
// English month and day names). A null or empty format gives "".
KX_EXPORT CSafeString MakeTimeString(const char* format, const KxTimePoint& time);
KX_EXPORT CSafeString MakeCurrentTimeString(const char* format);

// Counts of 2^63 or more do not wait at all.
KX_EXPORT void SleepMilliSec(uint64_t milliseconds);
KX_EXPORT void SleepMicroSec(uint64_t microseconds);
KX_EXPORT void SleepFor(int32_t milliseconds);  // 0 or less returns at once
KX_EXPORT void SuperMUTTControlTransferDelay();  // 500 microseconds
