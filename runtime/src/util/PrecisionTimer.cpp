// Precision timer over the platform's logical microsecond clock.
#include <benchcore/PrecisionTimer.h>

#include <platform/clock.h>

namespace {
constexpr int64_t kCountsPerSecond = 1000000;  // the counter ticks in microseconds
}

CPrecisionTimer::CPrecisionTimer(uint32_t timeoutMs)
    : m_StartCount(ReadCounter()), m_CurrentCount(0), m_ExpirationCount(0), m_Timeout(timeoutMs) {}

int64_t CPrecisionTimer::PerformanceFrequency() { return kCountsPerSecond; }

int64_t CPrecisionTimer::ReadCounter() { return static_cast<int64_t>(kx::platform::MonotonicUs()); }

void CPrecisionTimer::SetTimer(uint32_t timeoutMs) { m_Timeout = timeoutMs; }

uint32_t CPrecisionTimer::GetTimeout() const { return static_cast<uint32_t>(m_Timeout); }

void CPrecisionTimer::Start() {
  m_StartCount = ReadCounter();
  m_CurrentCount = m_StartCount;
  m_ExpirationCount = m_StartCount + static_cast<int64_t>(m_Timeout) * kCountsPerSecond / 1000;
}

bool CPrecisionTimer::Expired() {
  m_CurrentCount = ReadCounter();
  return m_CurrentCount >= m_ExpirationCount;
}

void CPrecisionTimer::WaitForExpiry() {
  // A sleep of the remaining time, again while a wake-up came early in
  // counter terms (the counter truncates to whole microseconds).
  while (!Expired()) kx::platform::SleepUs(static_cast<uint64_t>(m_ExpirationCount - m_CurrentCount));
}

uint32_t CPrecisionTimer::GetTime() {
  m_CurrentCount = ReadCounter();
  return static_cast<uint32_t>((m_CurrentCount - m_StartCount) * 1000 / kCountsPerSecond);
}

void CPrecisionTimer::SetExpirationCounter(int64_t count) { m_ExpirationCount = count; }

void CPrecisionTimer::GetExpirationCounter(int64_t& count) const { count = m_ExpirationCount; }

void CPrecisionTimer::CalcTimeoutFromNow() {
  m_CurrentCount = ReadCounter();
  m_Timeout = 0;
}
