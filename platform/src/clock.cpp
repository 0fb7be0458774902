#include <platform/clock.h>
#include <platform/event_loop_participation.h>
#include <platform/thread.h>

#include "wait_slot.h"

#include <dirent.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kx::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

// ------------------------------------------------------------ scaled time

// The scaled clock runs piecewise: each change of scale starts a new segment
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

std::optional<bool> VirtualTimeFromEnvironment() {
  const char* text = std::getenv("KX_VIRTUAL_TIME");
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::strcmp(text, "0") != 0;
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

int64_t ScaledNowNs(const Segment& s, int64_t realNowNs) {
  const int64_t realElapsed = std::max<int64_t>(0, realNowNs - s.realAnchorNs);
  if (s.scale == 1.0) return s.logicalAnchorNs + realElapsed;
  return s.logicalAnchorNs + static_cast<int64_t>(static_cast<double>(realElapsed) / s.scale);
}

// The segment is loaded before the clock is read, so the reading is never
// older than the segment's anchor.
int64_t ScaledNowNs() {
  const Segment& s = CurrentSegment();
  return ScaledNowNs(s, RealNowNs());
}

// Starts a new segment. Caller holds SegmentWriteMutex().
void PublishSegment(double scale, int64_t logicalAnchorNs) {
  const Segment* previous = CurrentSegmentSlot().load(std::memory_order_acquire);
  CurrentSegmentSlot().store(new Segment{RealNowNs(), logicalAnchorNs, scale, previous}, std::memory_order_release);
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

std::mutex& WallSourceMutex() {
  static std::mutex m;
  return m;
}

std::function<std::time_t()>& WallSource() {
  static std::function<std::time_t()> source;
  return source;
}

constexpr uint32_t kDefaultStallPeriodMs = 5000;
// A thread counted as running that used this share of a stall period in CPU
// (20 ms of the default 5 s), reading the clock fewer times than
// kPollingReads, is computing, not stuck. A share, not a fixed amount: on a
// loaded machine a thread gets only part of a core, and a shorter period
// (a test's) must not need more of it than the default one does.
constexpr int64_t kComputingCpuShareDivisor = 250;
constexpr uint64_t kPollingReads = 1000;
// The longest a participating thread may compute, reading no clock, while
// another one waits for a deadline: past it the computing thread is taken for
// one that spins on a flag the waiting one would set after its sleep, which
// in virtual time never comes. KX_VIRTUAL_TIME_COMPUTE_LIMIT_MS sets it.
constexpr uint32_t kDefaultComputeLimitMs = 5000;

uint32_t ComputeLimitFromEnvironment() {
  const char* text = std::getenv("KX_VIRTUAL_TIME_COMPUTE_LIMIT_MS");
  if (text == nullptr || *text == '\0') return kDefaultComputeLimitMs;
  char* end = nullptr;
  const unsigned long long ms = std::strtoull(text, &end, 10);
  if (*end != '\0' || ms == 0 || ms > 3'600'000) return kDefaultComputeLimitMs;
  return static_cast<uint32_t>(ms);
}

}  // namespace

// ------------------------------------------------------------ virtual time

namespace detail {

// What each thread keeps for itself: the registration it is bound to and its
// count of polls (clock reads, zero waits) since its last wait. Lives as long
// as the thread; its end tells the clock the thread is gone.
struct ThreadLocalState {
  uint64_t recordId = 0;
  std::atomic<uint64_t> polls{0};
  ~ThreadLocalState();
};

thread_local ThreadLocalState tLocal;

struct ThreadRecord {
  uint64_t id = 0;
  std::string name;
  std::string place;  // where it registered
  ThreadLocalState* local = nullptr;  // set while its thread is attached and alive
  pthread_t handle{};
  bool nested = false;   // attached on a thread that already had a registration: counts nothing
  bool ended = false;    // its thread ended, or it is nested
  bool waiting = false;  // asleep in a platform wait
  int guardDepth = 0;    // blocking outside the platform
  int pendingRequests = 0;  // a loop thread: requests other threads wait on (EventLoopParticipation)
  uint64_t joiner = 0;   // a thread in Thread::Join for this one
  bool joinPending = false;  // this thread is joining another and still counts as waiting for it
  // Stall watch: readings at the start of the current period.
  int64_t cpuAtCheck = 0;
  uint64_t pollsAtCheck = 0;
};

class VirtualClock {
 public:
  static VirtualClock& Instance() {
    // Never destroyed: threads may still wait while the process ends.
    static VirtualClock* clock = new VirtualClock;
    return *clock;
  }

  std::mutex mutex;
  std::atomic<bool> enabled{false};
  std::atomic<int64_t> nowNs{0};
  std::atomic<uint64_t> progress{0};

  // Everything below under `mutex`.
  std::map<std::pair<int64_t, uint64_t>, WaitSlot*> timers;  // (deadline, entry order)
  WaitSlot* liveSlots = nullptr;                             // every live slot, newest first (intrusive)
  std::map<uint64_t, std::unique_ptr<ThreadRecord>> threads;
  uint64_t nextOrder = 1;
  uint64_t nextThreadId = 1;
  int running = 0;  // registered threads counted as running

  uint32_t stallPeriodMs = kDefaultStallPeriodMs;
  uint32_t computeLimitMs = ComputeLimitFromEnvironment();
  std::function<void(const std::string&)> stallHandler;
  std::condition_variable watchdogWake;
  bool watchdogStarted = false;

  VirtualClock() {
    if (VirtualTimeFromEnvironment().value_or(false)) {
      enabled = true;
      StartWatchdog();
    }
  }

  // A loop thread idle in its loop holds a guard; a request pending for it
  // makes it count as running all the same, unless it is in a platform wait.
  static bool Counts(const ThreadRecord& t) {
    return !t.ended && !t.waiting && (t.guardDepth == 0 || t.pendingRequests > 0);
  }

  // Applies `change` to a record and keeps the running count true.
  template <typename Change>
  void Adjust(ThreadRecord& t, Change change) {
    const bool before = Counts(t);
    change(t);
    running += static_cast<int>(Counts(t)) - static_cast<int>(before);
    progress.fetch_add(1, std::memory_order_relaxed);
  }

  ThreadRecord* Find(uint64_t id) {
    if (id == 0) return nullptr;
    auto it = threads.find(id);
    return it == threads.end() ? nullptr : it->second.get();
  }

  ThreadRecord* Current() {
    ThreadRecord* t = Find(tLocal.recordId);
    return (t != nullptr && !t->nested) ? t : nullptr;
  }

  // Releases a blocked slot's thread: it counts as running before anyone can
  // decide the next jump.
  void Wake(WaitSlot& s) {
    if (s.blocked_) {
      s.blocked_ = false;
      if (ThreadRecord* owner = Find(s.ownerId_)) Adjust(*owner, [](ThreadRecord& t) { t.waiting = false; });
    }
    s.cv_.notify_one();
  }

  void Block(WaitSlot& s) {
    s.blocked_ = true;
    if (ThreadRecord* owner = Find(s.ownerId_)) {
      Adjust(*owner, [](ThreadRecord& t) { t.waiting = true; });
      if (owner->local != nullptr) owner->local->polls.store(0, std::memory_order_relaxed);
    }
  }

  // While no participating thread can run, time moves to the earliest pending
  // deadline and wakes the first wait due then; the next one due at the same
  // instant wakes when everything waits again. Waits of threads that never
  // registered do not hold the next jump back.
  void MaybeJump() {
    if (!enabled.load(std::memory_order_relaxed)) return;
    while (running == 0 && !timers.empty()) {
      auto first = timers.begin();
      WaitSlot* slot = first->second;
      if (first->first.first > nowNs.load(std::memory_order_relaxed)) {
        nowNs.store(first->first.first, std::memory_order_release);
      }
      timers.erase(first);
      slot->inTimers_ = false;
      slot->expired_ = true;
      progress.fetch_add(1, std::memory_order_relaxed);
      Wake(*slot);
    }
  }

  // A registered thread stops counting for good. A thread joining it goes on
  // the instant it ends: counted as running before this one stops counting,
  // so no jump falls in between.
  void End(ThreadRecord& t) {
    if (ThreadRecord* joiner = Find(t.joiner); joiner != nullptr && joiner->joinPending) {
      Adjust(*joiner, [](ThreadRecord& r) {
        r.joinPending = false;
        --r.guardDepth;
      });
    }
    Adjust(t, [](ThreadRecord& r) {
      r.ended = true;
      r.local = nullptr;
    });
  }

  void StartWatchdog() {
    if (watchdogStarted) return;
    watchdogStarted = true;
    std::thread([this] { WatchdogLoop(); }).detach();
  }

  void Link(WaitSlot& s) {
    s.nextLive_ = liveSlots;
    if (liveSlots != nullptr) liveSlots->previousLive_ = &s;
    liveSlots = &s;
  }

  void Unlink(WaitSlot& s) {
    if (s.previousLive_ != nullptr) {
      s.previousLive_->nextLive_ = s.nextLive_;
    } else {
      liveSlots = s.nextLive_;
    }
    if (s.nextLive_ != nullptr) s.nextLive_->previousLive_ = s.previousLive_;
    s.previousLive_ = s.nextLive_ = nullptr;
  }

  // Puts a slot's logical deadline among the timers (none for a wait without one).
  void AddTimer(WaitSlot& s) {
    if (s.deadlineNs_ == kNoDeadline) return;
    s.order_ = nextOrder++;
    timers.emplace(std::make_pair(s.deadlineNs_, s.order_), &s);
    s.inTimers_ = true;
  }

  // Waits in progress keep their remaining logical time, now on the virtual
  // line: each scaled deadline becomes a timer, in the order of the deadlines,
  // and its thread goes back to its wait, which the next jump may end.
  void SwitchOn() {
    std::lock_guard segmentLock(SegmentWriteMutex());
    std::lock_guard lock(mutex);
    if (enabled) return;
    const Segment& segment = CurrentSegment();
    const int64_t realNow = RealNowNs();
    const int64_t now = ScaledNowNs(segment, realNow) + 1;
    nowNs.store(now);
    std::vector<WaitSlot*> carried;
    for (WaitSlot* s = liveSlots; s != nullptr; s = s->nextLive_) {
      if (s->virtual_) continue;
      s->virtual_ = true;
      s->deadlineNs_ = LogicalDeadlineOf(s->realDeadline_, segment, realNow, now);
      carried.push_back(s);
    }
    std::stable_sort(carried.begin(), carried.end(),
                     [](const WaitSlot* a, const WaitSlot* b) { return a->deadlineNs_ < b->deadlineNs_; });
    for (WaitSlot* s : carried) {
      AddTimer(*s);
      s->cv_.notify_one();
    }
    enabled = true;
    StartWatchdog();
  }

  // The logical instant of a scaled wait's real deadline: its remaining real
  // time unscaled, from `now`; never before `now`.
  static int64_t LogicalDeadlineOf(SteadyClock::time_point realDeadline, const Segment& segment, int64_t realNowNs,
                                   int64_t now) {
    if (realDeadline == SteadyClock::time_point::max()) return kNoDeadline;
    const int64_t realLeft =
        std::max<int64_t>(0, std::chrono::duration_cast<Nanos>(realDeadline.time_since_epoch()).count() - realNowNs);
    const double logicalLeft = std::ceil(static_cast<double>(realLeft) / segment.scale);
    if (logicalLeft >= static_cast<double>(kNoDeadline - now)) return kNoDeadline;
    return now + static_cast<int64_t>(logicalLeft);
  }

  // The scaled clock goes on from the virtual reading; waits in progress keep
  // their remaining logical time, now measured in (scaled) real time.
  void SwitchOff() {
    std::lock_guard segmentLock(SegmentWriteMutex());
    std::lock_guard lock(mutex);
    if (!enabled) return;
    enabled = false;
    const int64_t now = nowNs.load() + 1;
    PublishSegment(CurrentSegment().scale, now);
    for (WaitSlot* s = liveSlots; s != nullptr; s = s->nextLive_) {
      if (!s->virtual_) continue;
      s->virtual_ = false;
      if (s->inTimers_) {
        timers.erase({s->deadlineNs_, s->order_});
        s->inTimers_ = false;
      }
      s->realDeadline_ = s->deadlineNs_ == kNoDeadline
                             ? SteadyClock::time_point::max()
                             : RealDeadlineAfterLogicalNs(static_cast<double>(std::max<int64_t>(0, s->deadlineNs_ - now)));
      s->cv_.notify_one();
    }
  }

  // ---------------------------------------------------------- stall watch

  static int64_t ThreadCpuNs(const ThreadRecord& t) {
    clockid_t id;
    timespec ts{};
    if (t.local == nullptr || pthread_getcpuclockid(t.handle, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }

  static uint64_t Polls(const ThreadRecord& t) {
    return t.local != nullptr ? t.local->polls.load(std::memory_order_relaxed) : 0;
  }

  void StartStallPeriod() {
    for (auto& [id, t] : threads) {
      t->cpuAtCheck = ThreadCpuNs(*t);
      t->pollsAtCheck = Polls(*t);
    }
  }

  // A running thread that burnt CPU without polling the clock is busy with
  // real work (a loaded machine, a sanitizer build), not stuck.
  bool SomeRunningThreadComputes() {
    const int64_t computingCpuNs = int64_t{stallPeriodMs} * 1'000'000 / kComputingCpuShareDivisor;
    for (auto& [id, t] : threads) {
      if (!Counts(*t)) continue;
      if (ThreadCpuNs(*t) - t->cpuAtCheck >= computingCpuNs && Polls(*t) - t->pollsAtCheck < kPollingReads) return true;
    }
    return false;
  }

  // "12.345 ms": the clock's reading for the reports.
  std::string LogicalNowText() const {
    char text[48];
    const int64_t now = nowNs.load();
    std::snprintf(text, sizeof text, "%" PRId64 ".%03" PRId64 " ms", now / 1'000'000, (now / 1000) % 1000);
    return text;
  }

  std::string StallReport(int64_t stalledRealMs) {
    std::string report = "Virtual time stalled at " + LogicalNowText() +
                         ": no participating thread made progress for " + std::to_string(stalledRealMs) +
                         " ms of real time while these threads were counted as running:\n";
    for (auto& [id, t] : threads) {
      if (t->nested || !Counts(*t)) continue;
      std::string line = "  \"" + t->name + "\" registered at " + t->place;
      if (t->local == nullptr) {
        line += ": not started yet";
      } else if (const uint64_t polls = Polls(*t); polls > 0) {
        line += ": " + std::to_string(polls) + " clock reads or zero waits since its last wait (a loop that polls";
        line += " the clock instead of waiting?)";
      } else {
        line += ": blocked outside the platform without BlockingOutsidePlatform, or computing";
      }
      report += line + "\n";
    }
    report += WaitingList();
    report +=
        "Time was not advanced. A thread that blocks outside the platform must hold "
        "kx::platform::BlockingOutsidePlatform; a loop must sleep or wait for the remaining time instead of "
        "polling the clock.\n";
    return report;
  }

  // The threads that computed during the current stall period.
  std::string ComputeStallReport(int64_t computingRealMs) {
    std::string report = "Virtual time stalled at " + LogicalNowText() + ": a thread computed for " +
                         std::to_string(computingRealMs) +
                         " ms of real time without reading the clock while others waited for a deadline that only"
                         " time passing can bring:\n";
    const int64_t computingCpuNs = int64_t{stallPeriodMs} * 1'000'000 / kComputingCpuShareDivisor;
    for (auto& [id, t] : threads) {
      if (t->nested || !Counts(*t)) continue;
      if (ThreadCpuNs(*t) - t->cpuAtCheck >= computingCpuNs) {
        report += "  \"" + t->name + "\" registered at " + t->place + ": computing (waiting on a flag in a loop?)\n";
      }
    }
    report += WaitingList();
    report +=
        "Time was not advanced. A thread that waits for another one must wait on a platform event, not spin on "
        "a flag.\n";
    return report;
  }

  // Every participating thread waits, none for a deadline, and none blocks
  // outside the platform where something else could wake it.
  // A thread that does not take part (a test's main thread, a library's own)
  // may still be the one that wakes the others: only a process whose every
  // thread but the watchdog takes part can be known to be deadlocked.
  bool Deadlocked() const {
    if (running != 0 || !timers.empty()) return false;
    bool someoneWaits = false;
    size_t taking = 0;
    for (const auto& [id, t] : threads) {
      if (t->nested || t->ended) continue;
      if (t->guardDepth > 0 && !t->waiting) return false;
      someoneWaits = someoneWaits || t->waiting;
      taking += t->local != nullptr ? 1 : 0;
    }
    return someoneWaits && ProcessThreadCount() == taking + 1;
  }

  // The threads of this process, as the kernel lists them (0 when it cannot tell).
  static size_t ProcessThreadCount() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    size_t count = 0;
    while (const dirent* e = ::readdir(tasks)) count += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(tasks);
    return count;
  }

  std::string DeadlockReport(int64_t stalledRealMs) {
    return "Virtual time deadlock at " + LogicalNowText() + ": for " + std::to_string(stalledRealMs) +
           " ms of real time every participating thread has waited with no deadline and nothing pending:\n" +
           WaitingList() + "No thread can wake another one: this is a deadlock.\n";
  }

  std::string WaitingList() {
    std::string waiting;
    for (auto& [id, t] : threads) {
      if (t->nested || t->ended || Counts(*t)) continue;
      waiting += "  \"" + t->name + "\" registered at " + t->place +
                 (t->waiting ? ": in a platform wait\n" : ": blocked outside the platform\n");
    }
    return waiting.empty() ? waiting : "Waiting:\n" + waiting;
  }

  [[noreturn]] static void StopProcess(const std::string& report) {
    std::fputs(report.c_str(), stderr);
    std::fputs("The run is stopped: virtual time cannot go on.\n", stderr);
    std::fflush(stderr);
    std::_Exit(kVirtualTimeStallExitCode);
  }

  void WatchdogLoop() {
    std::unique_lock lock(mutex);
    uint64_t seen = progress.load();
    SteadyClock::time_point since = SteadyClock::now();
    SteadyClock::time_point computingSince = since;  // no progress, and some thread computing, since
    bool reported = false;
    StartStallPeriod();
    for (;;) {
      const auto period = std::chrono::milliseconds(stallPeriodMs);
      watchdogWake.wait_for(lock, std::max<std::chrono::milliseconds>(period / 5, std::chrono::milliseconds(10)));
      const SteadyClock::time_point realNow = SteadyClock::now();
      const uint64_t current = progress.load();
      // The thread list is read only while nothing moves.
      const bool deadlocked = enabled && current == seen && Deadlocked();
      if (!enabled || (running == 0 && !deadlocked) || current != seen) {
        seen = current;
        since = realNow;
        computingSince = realNow;
        reported = false;
        StartStallPeriod();
        continue;
      }
      if (reported || realNow - since < period) continue;
      std::string report;
      const auto stalledMs = [&](SteadyClock::time_point from) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(realNow - from).count();
      };
      if (deadlocked) {
        report = DeadlockReport(stalledMs(since));
      } else if (SomeRunningThreadComputes()) {
        if (timers.empty() || realNow - computingSince < std::chrono::milliseconds(computeLimitMs)) {
          since = realNow;
          StartStallPeriod();
          continue;
        }
        report = ComputeStallReport(stalledMs(computingSince));
      } else {
        report = StallReport(stalledMs(since));
      }
      reported = true;
      std::function<void(const std::string&)> handler = stallHandler;
      lock.unlock();
      if (handler) {
        handler(report);
      } else {
        StopProcess(report);
      }
      lock.lock();
    }
  }
};

VirtualClock& Clock() { return VirtualClock::Instance(); }

ThreadLocalState::~ThreadLocalState() {
  if (recordId == 0) return;
  VirtualClock& c = Clock();
  std::lock_guard lock(c.mutex);
  if (ThreadRecord* t = c.Find(recordId)) {
    // The thread ends while still registered: it can hold time no longer.
    c.End(*t);
    c.MaybeJump();
  }
  recordId = 0;
}

void NotePoll() {
  if (tLocal.recordId != 0) tLocal.polls.fetch_add(1, std::memory_order_relaxed);
}

void NoteProgress() { Clock().progress.fetch_add(1, std::memory_order_relaxed); }

// ------------------------------------------------------------ wait slots

WaitSlot::WaitSlot(int64_t timeoutNs) {
  VirtualClock& c = Clock();
  std::lock_guard lock(c.mutex);
  if (detail::ThreadRecord* owner = c.Current()) ownerId_ = owner->id;
  virtual_ = c.enabled.load(std::memory_order_relaxed);
  if (virtual_) {
    const int64_t now = c.nowNs.load(std::memory_order_relaxed);
    if (timeoutNs >= 0 && timeoutNs < kNoDeadline - now) deadlineNs_ = now + timeoutNs;
    c.AddTimer(*this);
  } else {
    realDeadline_ = timeoutNs < 0 ? SteadyClock::time_point::max()
                                  : RealDeadlineAfterLogicalNs(static_cast<double>(timeoutNs));
  }
  c.Link(*this);
}

WaitSlot::~WaitSlot() {
  VirtualClock& c = Clock();
  std::lock_guard lock(c.mutex);
  if (inTimers_) c.timers.erase({deadlineNs_, order_});
  c.Unlink(*this);
}

void WaitSlot::Arm() {
  std::lock_guard lock(Clock().mutex);
  poked_ = false;
}

void WaitSlot::Poke() {
  VirtualClock& c = Clock();
  std::lock_guard lock(c.mutex);
  poked_ = true;
  c.progress.fetch_add(1, std::memory_order_relaxed);
  c.Wake(*this);
}

bool WaitSlot::Block() {
  VirtualClock& c = Clock();
  std::unique_lock lock(c.mutex);
  for (;;) {
    if (poked_) return true;
    if (expired_) return false;
    if (!blocked_) c.Block(*this);
    c.MaybeJump();  // may expire this very slot
    if (!blocked_) continue;
    if (virtual_) {
      cv_.wait(lock, [this] { return !blocked_ || !virtual_; });
    } else if (realDeadline_ == SteadyClock::time_point::max()) {
      cv_.wait(lock, [this] { return !blocked_ || virtual_; });
    } else if (!cv_.wait_until(lock, realDeadline_, [this] { return !blocked_ || virtual_; })) {
      expired_ = true;
      c.Wake(*this);
    }
  }
}

}  // namespace detail

using detail::Clock;

// ------------------------------------------------------------ public clock

uint64_t MonotonicUs() {
  detail::VirtualClock& c = Clock();
  if (c.enabled.load(std::memory_order_acquire)) {
    detail::NotePoll();
    return static_cast<uint64_t>(c.nowNs.load(std::memory_order_acquire) / 1000);
  }
  return static_cast<uint64_t>(ScaledNowNs() / 1000);
}

uint64_t MonotonicMs() { return MonotonicUs() / 1000; }

namespace {

// `ns` < 0: for ever.
void SleepNs(int64_t ns) {
  if (ns == 0 && !IsVirtualTime()) return;
  detail::WaitSlot slot(ns);
  while (slot.Block()) {
  }
}

}  // namespace

void SleepMs(uint32_t ms) { SleepNs(ms == kInfinite ? -1 : static_cast<int64_t>(ms) * 1'000'000); }

void SleepUs(uint64_t us) {
  SleepNs(us > static_cast<uint64_t>(detail::kNoDeadline / 1000) ? -1 : static_cast<int64_t>(us) * 1000);
}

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
  // +1 keeps the new segment strictly ahead of any reading just taken.
  PublishSegment(scale, ScaledNowNs() + 1);
}

void SetWallTimeForTesting(std::function<std::time_t()> source) {
  std::lock_guard<std::mutex> lock(WallSourceMutex());
  WallSource() = std::move(source);
}

std::chrono::steady_clock::time_point RealDeadlineAfterMs(uint32_t ms) {
  if (ms == kInfinite) return SteadyClock::time_point::max();
  if (IsVirtualTime()) return ms == 0 ? SteadyClock::now() : SteadyClock::time_point::max();
  return RealDeadlineAfterLogicalNs(static_cast<double>(ms) * 1e6);
}

std::chrono::steady_clock::time_point RealDeadlineAfterUs(uint64_t us) {
  if (IsVirtualTime()) return us == 0 ? SteadyClock::now() : SteadyClock::time_point::max();
  return RealDeadlineAfterLogicalNs(static_cast<double>(us) * 1e3);
}

TimeMode CurrentTimeMode() {
  return Clock().enabled.load(std::memory_order_acquire) ? TimeMode::Virtual : TimeMode::Scaled;
}

void SetVirtualTimeForTesting(bool on) {
  if (on) {
    Clock().SwitchOn();
  } else {
    Clock().SwitchOff();
  }
}

bool UseVirtualTimeForSimulatedRun() {
  if (VirtualTimeFromEnvironment() == std::optional<bool>(false)) return IsVirtualTime();
  SetVirtualTimeForTesting(true);
  return true;
}

void SetStallPeriodForTesting(uint32_t realMs) {
  detail::VirtualClock& c = Clock();
  std::lock_guard lock(c.mutex);
  c.stallPeriodMs = realMs == 0 ? kDefaultStallPeriodMs : realMs;
  c.watchdogWake.notify_all();
}

void SetComputeLimitForTesting(uint32_t realMs) {
  detail::VirtualClock& c = Clock();
  std::lock_guard lock(c.mutex);
  c.computeLimitMs = realMs == 0 ? ComputeLimitFromEnvironment() : realMs;
  c.watchdogWake.notify_all();
}

void SetStallHandlerForTesting(std::function<void(const std::string& report)> handler) {
  detail::VirtualClock& c = Clock();
  std::lock_guard lock(c.mutex);
  c.stallHandler = std::move(handler);
}

// ------------------------------------------------------------ registration

namespace {

std::string PlaceText(const std::source_location& where) {
  std::string place = where.file_name();
  place += ":" + std::to_string(where.line());
  if (where.function_name()[0] != '\0') place += std::string(" (") + where.function_name() + ")";
  return place;
}

}  // namespace

ThreadRegistration::ThreadRegistration(std::string_view name, std::source_location where) {
  detail::VirtualClock& c = Clock();
  auto record = std::make_unique<detail::ThreadRecord>();
  record->name = std::string(name);
  record->place = PlaceText(where);
  std::lock_guard lock(c.mutex);
  record->id = c.nextThreadId++;
  id_ = record->id;
  c.threads.emplace(id_, std::move(record));
  c.running += 1;  // counted from now: it runs before its body starts
  c.progress.fetch_add(1, std::memory_order_relaxed);
}

ThreadRegistration::ThreadRegistration(ThreadRegistration&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

ThreadRegistration& ThreadRegistration::operator=(ThreadRegistration&& other) noexcept {
  if (this != &other) {
    Release();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

ThreadRegistration::~ThreadRegistration() { Release(); }

void ThreadRegistration::Attach() {
  detail::VirtualClock& c = Clock();
  std::lock_guard lock(c.mutex);
  detail::ThreadRecord* t = c.Find(id_);
  if (t == nullptr || t->local != nullptr || t->ended) return;
  if (c.Current() != nullptr) {
    // The thread already takes part under another registration, which keeps
    // its accounting: this one only names it.
    c.Adjust(*t, [](detail::ThreadRecord& r) {
      r.nested = true;
      r.ended = true;
    });
    c.MaybeJump();
    return;
  }
  t->local = &detail::tLocal;
  t->handle = pthread_self();
  detail::tLocal.recordId = id_;
  detail::tLocal.polls.store(0, std::memory_order_relaxed);
}

ThreadRegistration ThreadRegistration::ForCurrentThread(std::string_view name, std::source_location where) {
  ThreadRegistration registration(name, where);
  registration.Attach();
  return registration;
}

void ThreadRegistration::Release() noexcept {
  if (id_ == 0) return;
  detail::VirtualClock& c = Clock();
  std::lock_guard lock(c.mutex);
  if (detail::ThreadRecord* t = c.Find(id_)) {
    if (t->local == &detail::tLocal) detail::tLocal.recordId = 0;
    c.End(*t);
    c.threads.erase(id_);
    c.MaybeJump();
  }
  id_ = 0;
}

BlockingOutsidePlatform::BlockingOutsidePlatform() {
  detail::VirtualClock& c = Clock();
  std::lock_guard lock(c.mutex);
  if (detail::ThreadRecord* t = c.Current()) {
    c.Adjust(*t, [](detail::ThreadRecord& r) { ++r.guardDepth; });
    c.MaybeJump();
    held_ = true;
  }
}

BlockingOutsidePlatform::~BlockingOutsidePlatform() {
  if (!held_) return;
  detail::VirtualClock& c = Clock();
  std::lock_guard lock(c.mutex);
  if (detail::ThreadRecord* t = c.Current(); t != nullptr && t->guardDepth > 0) {
    c.Adjust(*t, [](detail::ThreadRecord& r) { --r.guardDepth; });
  }
}

// ------------------------------------------------------------ event-loop threads

EventLoopParticipation::EventLoopParticipation(std::string_view name, std::source_location where) {
  detail::VirtualClock& c = Clock();
  {
    std::lock_guard lock(c.mutex);
    if (c.Current() != nullptr) return;  // it takes part already, under its own accounting
  }
  registration_ = ThreadRegistration::ForCurrentThread(name, where);
  std::lock_guard lock(c.mutex);
  if (detail::ThreadRecord* t = c.Find(registration_.Id())) {
    c.Adjust(*t, [](detail::ThreadRecord& r) { ++r.guardDepth; });  // idle in its loop
    c.MaybeJump();
  }
}

EventLoopParticipation::~EventLoopParticipation() = default;

PendingRequest::PendingRequest(uint64_t loopId) {
  if (loopId == 0) return;
  detail::VirtualClock& c = Clock();
  std::lock_guard lock(c.mutex);
  if (detail::ThreadRecord* t = c.Find(loopId)) {
    c.Adjust(*t, [](detail::ThreadRecord& r) { ++r.pendingRequests; });
    loopId_ = loopId;
  }
}

PendingRequest::~PendingRequest() {
  if (loopId_ == 0) return;
  detail::VirtualClock& c = Clock();
  std::lock_guard lock(c.mutex);
  if (detail::ThreadRecord* t = c.Find(loopId_); t != nullptr && t->pendingRequests > 0) {
    c.Adjust(*t, [](detail::ThreadRecord& r) { --r.pendingRequests; });
    c.MaybeJump();
  }
}

// ------------------------------------------------------------ threads

void Thread::Join() {
  // Refused as std::thread refuses it, before any accounting.
  if (!thread_.joinable()) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
  if (thread_.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  detail::VirtualClock& c = Clock();
  uint64_t joinerId = 0;
  {
    std::lock_guard lock(c.mutex);
    detail::ThreadRecord* me = c.Current();
    detail::ThreadRecord* target = c.Find(registrationId_);
    if (me != nullptr && target != nullptr && target != me && !target->ended) {
      target->joiner = me->id;
      c.Adjust(*me, [](detail::ThreadRecord& r) {
        r.joinPending = true;
        ++r.guardDepth;
      });
      c.MaybeJump();
      joinerId = me->id;
    }
  }
  thread_.join();
  if (joinerId == 0) return;
  std::lock_guard lock(c.mutex);
  if (detail::ThreadRecord* me = c.Find(joinerId); me != nullptr && me->joinPending) {
    // The thread ended without its registration (it was moved elsewhere).
    c.Adjust(*me, [](detail::ThreadRecord& r) {
      r.joinPending = false;
      --r.guardDepth;
    });
  }
}

void Thread::Detach() { thread_.detach(); }

}  // namespace kx::platform
