// Events with the semantics of the platform the system was written for:
// auto- or manual-reset, waits in logical ms (kInfinite = for ever), and a
// wait on several events at once.
#pragma once

#include <platform/clock.h>
#include <platform/export.h>

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace kx::platform {

enum class ResetMode { Auto, Manual };

namespace detail {
class WaitSlot;  // one blocked wait (internal to the platform)
struct MultiWait;
}  // namespace detail

constexpr uint32_t kWaitObject0 = 0;  // WaitForMultiple returns kWaitObject0 + index
constexpr uint32_t kWaitTimeout = 0x102;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;  // WaitForMultiple given no events or a null one

class KX_EXPORT Event {
 public:
  explicit Event(ResetMode mode = ResetMode::Auto, bool initiallySet = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  Event(Event&&) = delete;
  Event& operator=(Event&&) = delete;

  // Auto-reset: releases one waiter, or stays set until one waits.
  // Manual-reset: releases every waiter and stays set until Reset().
  void Set();
  void Reset();
  bool IsSet() const;

  // True when signalled, false on time-out. Never returns false before
  // `ms` logical ms have passed. kInfinite waits for ever.
  bool Wait(uint32_t ms);

 private:
  friend struct detail::MultiWait;

  const ResetMode mode_;
  mutable std::mutex mutex_;
  bool set_;
  std::vector<detail::WaitSlot*> waiters_;  // waits watching this event, poked on Set()
};

// Waits until any (waitAll = false) or all (waitAll = true) of the events are
// set. Returns kWaitObject0 + index (with waitAll, the lowest index, i.e.
// kWaitObject0), or kWaitTimeout. Auto-reset events that satisfy the wait are
// reset; with waitAll none is consumed until all are set at once.
// An empty span or a null entry is a caller fault: returns kWaitFailed at once.
// The same event listed twice counts once.
KX_EXPORT uint32_t WaitForMultiple(std::span<Event* const> events, bool waitAll, uint32_t ms);

using RecursiveMutex = std::recursive_mutex;

}  // namespace kx::platform
