// The one source of time for the whole system.
//
// All time is "logical", in one of two modes:
// - Scaled (the default): KX_TIME_SCALE (read once, default 1, must be > 0)
//   makes every sleep and wait take scale x the asked time in real time,
//   while the monotonic readings advance 1/scale as fast. A wait of N ms
//   therefore always measures as >= N ms by MonotonicMs(), whatever the scale.
// - Virtual (KX_VIRTUAL_TIME=1, or SetVirtualTimeForTesting): logical time
//   stands still while any participating thread can run. When every
//   participating thread is blocked in a platform wait or sleep, time jumps
//   to the earliest pending deadline and exactly the waits due at that
//   instant wake, in the order they were entered. Fixed waits cost no real
//   time, and two deadlines always fire in the order of their logical times,
//   on any machine, under any load. For headless simulated runs only.
//
// How a thread joins virtual time
// -------------------------------
// 1. Every thread the system starts participates. Start it as a
//    kx::platform::Thread (platform/thread.h), which does all of this; or, for
//    a thread made another way, construct a ThreadRegistration in the creating
//    thread *before* the new thread exists (so it counts as running from its
//    first instant and time cannot jump past its start), move it into the new
//    thread and call Attach() there first. The registration place (file and
//    line) is what the stall report shows. Destroy it on that thread as it ends.
// 2. A participating thread that blocks on something the platform cannot see
//    (joining a std::thread, a read on a pipe or socket, a lock held by another
//    process) holds a BlockingOutsidePlatform guard for exactly that call:
//    while it holds it, it counts as waiting.
// 3. Every wait, sleep and time reading goes through platform/ (Event,
//    WaitForMultiple, SleepMs/Us, MonotonicMs/Us, devio). Never poll the clock
//    in a loop: in virtual time the clock does not move while the poller runs.
//    Sleep or wait for the remaining time instead.
// A thread that never registered (the Qt GUI thread of an on-screen run, a
// test's main thread) never holds time back; its timed waits still wake at
// their logical deadline.
//
// A thread counted as running that makes no progress for a generous real
// time (5 s) while it holds time still is a fault: the clock reports once on
// stderr which threads are counted as running and where they registered, then
// ends the process with kVirtualTimeStallExitCode. Time never advances by
// itself in that case. Two more states end a run the same way: a thread that
// computes without reading the clock for longer than the compute limit (5 s
// of real time, KX_VIRTUAL_TIME_COMPUTE_LIMIT_MS) while another waits for a
// deadline (a spin on a flag the sleeper would set), and every participating
// thread waiting with no deadline and none blocked outside the platform for a
// stall period, in a process whose threads all take part (a deadlock; a
// thread that does not take part could still wake the others).
#pragma once

#include <platform/export.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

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
// In virtual time no real instant corresponds to a logical one: every wait
// longer than 0 gives time_point::max() (only the platform's own waits see
// virtual deadlines), and 0 gives now.
KX_EXPORT std::chrono::steady_clock::time_point RealDeadlineAfterMs(uint32_t ms);
KX_EXPORT std::chrono::steady_clock::time_point RealDeadlineAfterUs(uint64_t us);

// ---------------------------------------------------------------------------
// Virtual time.

enum class TimeMode { Scaled, Virtual };

KX_EXPORT TimeMode CurrentTimeMode();
inline bool IsVirtualTime() { return CurrentTimeMode() == TimeMode::Virtual; }

// Switches virtual time on or off; readings stay monotonic across the switch.
// Meant for test fixtures, before they start threads and after they end them;
// a wait in progress keeps its logical deadline in the new mode.
KX_EXPORT void SetVirtualTimeForTesting(bool on);

// For simulated runs (end-to-end tests on the simulated bench): virtual time
// on, unless KX_VIRTUAL_TIME=0 asks to watch the run in (scaled) real time.
// Returns whether virtual time is now on.
KX_EXPORT bool UseVirtualTimeForSimulatedRun();

// Exit status of a process whose virtual time stalled (see above).
constexpr int kVirtualTimeStallExitCode = 86;

// Test hooks for the stall detector: the real time without progress that
// counts as a stall (0 restores 5 s), and what happens then (empty restores:
// report on stderr and end the process). The handler gets the report text and
// is called once per stall; the detector watches again after the next progress.
KX_EXPORT void SetStallPeriodForTesting(uint32_t realMs);
KX_EXPORT void SetStallHandlerForTesting(std::function<void(const std::string& report)> handler);
// The compute limit (0 restores the environment's or 5 s).
KX_EXPORT void SetComputeLimitForTesting(uint32_t realMs);

// Registers one participating thread (see "How a thread joins virtual time").
// Counted as running from construction until destruction, except while it is
// blocked in a platform wait or holds a BlockingOutsidePlatform guard. An
// empty (default-constructed or moved-from) registration does nothing.
class KX_EXPORT ThreadRegistration {
 public:
  ThreadRegistration() noexcept = default;
  explicit ThreadRegistration(std::string_view name,
                              std::source_location where = std::source_location::current());
  ThreadRegistration(ThreadRegistration&& other) noexcept;
  ThreadRegistration& operator=(ThreadRegistration&& other) noexcept;
  ThreadRegistration(const ThreadRegistration&) = delete;
  ThreadRegistration& operator=(const ThreadRegistration&) = delete;
  ~ThreadRegistration();

  // Binds the registration to the calling thread. Call it first thing on the
  // new thread, once.
  void Attach();

  // A registration made and attached on the calling thread at once (a test's
  // own thread that takes part in a scenario).
  static ThreadRegistration ForCurrentThread(std::string_view name,
                                             std::source_location where = std::source_location::current());

  bool IsRegistered() const { return id_ != 0; }
  uint64_t Id() const { return id_; }

 private:
  void Release() noexcept;
  uint64_t id_ = 0;
};

// Held by a participating thread for the length of one call that blocks
// outside the platform: the thread counts as waiting meanwhile. Nests; does
// nothing on a thread that never registered.
class KX_EXPORT BlockingOutsidePlatform {
 public:
  BlockingOutsidePlatform();
  ~BlockingOutsidePlatform();
  BlockingOutsidePlatform(const BlockingOutsidePlatform&) = delete;
  BlockingOutsidePlatform& operator=(const BlockingOutsidePlatform&) = delete;

 private:
  bool held_ = false;
};

}  // namespace kx::platform
