// Elapsed-time measurement and time-out polling in milliseconds. Callers
// read GetTime() or check Expired(); a caller that has nothing else to do
// until the time-out calls WaitForExpiry() instead of looping over Expired():
// such a loop spins, and in virtual time it would hold the clock still for
// ever. Counts come from the platform's logical monotonic clock, so
// KX_TIME_SCALE and KX_VIRTUAL_TIME apply.
#pragma once

#include <platform/export.h>

#include <cstdint>

class KX_EXPORT CPrecisionTimer {
 public:
  explicit CPrecisionTimer(uint32_t timeoutMs = 0);

  void SetTimer(uint32_t timeoutMs);
  uint32_t GetTimeout() const;
  void Start();
  bool Expired();
  // Sleeps through the platform clock until Expired() holds (at once when it does).
  void WaitForExpiry();
  uint32_t GetTime();
  void SetExpirationCounter(int64_t count);
  void GetExpirationCounter(int64_t& count) const;
  void CalcTimeoutFromNow();

  // Counts per second of the counter behind the timer.
  static int64_t PerformanceFrequency();

 private:
  static int64_t ReadCounter();

  int64_t m_StartCount;
  int64_t m_CurrentCount;
  int64_t m_ExpirationCount;
  uint64_t m_Timeout;
};
