// The one source of time for the whole system.
//
// All time is "logical": KX_TIME_SCALE (read once, default 1, must be > 0)
// makes every sleep and wait take scale x the asked time in real time, while
// the monotonic readings advance 1/scale as fast. A wait of N ms therefore
// always measures as >= N ms by MonotonicMs(), whatever the scale, which is
// what lets tests run fixed waits quickly without changing their meaning.
#pragma once

#include <platform/export.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>

namespace kx::platform {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;  // wait for ever

KX_EXPORT uint64_t MonotonicMs();  // logical ms since an arbitrary start
KX_EXPORT uint64_t MonotonicUs();  // logical us since the same start

KX_EXPORT void SleepMs(uint32_t ms);  // never shorter than asked (logical); kInfinite sleeps for ever
KX_EXPORT void SleepUs(uint64_t us);

KX_EXPORT std::time_t WallTime();          // seconds since the epoch (injectable)
KX_EXPORT std::tm LocalTime(std::time_t t);  // localtime_r

KX_EXPORT double TimeScale();

// Test hooks.
KX_EXPORT void SetTimeScaleForTesting(double scale);  // overrides KX_TIME_SCALE; must be > 0
KX_EXPORT void SetWallTimeForTesting(std::function<std::time_t()> source);  // empty restores

// Real-time deadline for a logical wait of `ms`; kInfinite -> time_point::max().
KX_EXPORT std::chrono::steady_clock::time_point RealDeadlineAfterMs(uint32_t ms);
KX_EXPORT std::chrono::steady_clock::time_point RealDeadlineAfterUs(uint64_t us);

}  // namespace kx::platform
