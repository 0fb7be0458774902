#include <platform/event.h>

#include <algorithm>

namespace kx::platform {
namespace detail {

// One WaitForMultiple call in progress. Every watched event holds a pointer
// to it and pokes it on Set(); the waiter then re-checks all events under
// their locks. Lock order is always event mutexes (by address) -> waiter mutex.
struct MultiWaiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool poked = false;

  void Poke() {
    std::lock_guard<std::mutex> lock(mutex);
    poked = true;
    cv.notify_one();
  }
};

struct MultiWait {
  std::span<Event* const> events;  // as the caller gave them (indexes matter)
  std::vector<Event*> ordered;     // distinct events by address: the lock order
  bool waitAll;

  MultiWait(std::span<Event* const> list, bool all) : events(list), ordered(list.begin(), list.end()), waitAll(all) {
    std::sort(ordered.begin(), ordered.end());
    ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
  }

  void LockAll() {
    for (Event* e : ordered) e->mutex_.lock();
  }
  void UnlockAll() {
    for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) (*it)->mutex_.unlock();
  }

  static void Consume(Event* e) {
    if (e->mode_ == ResetMode::Auto) e->set_ = false;
  }

  // All event mutexes held. Returns the wait result, or kWaitTimeout when not satisfied yet.
  uint32_t TrySatisfy() {
    if (waitAll) {
      for (Event* e : ordered) {
        if (!e->set_) return kWaitTimeout;
      }
      for (Event* e : ordered) Consume(e);
      return kWaitObject0;
    }
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i]->set_) {
        Consume(events[i]);
        return kWaitObject0 + static_cast<uint32_t>(i);
      }
    }
    return kWaitTimeout;
  }

  void Register(MultiWaiter* w) {
    for (Event* e : ordered) e->multiWaiters_.push_back(w);
  }
  void Unregister(MultiWaiter* w) {
    for (Event* e : ordered) {
      std::lock_guard<std::mutex> lock(e->mutex_);
      auto& list = e->multiWaiters_;
      list.erase(std::remove(list.begin(), list.end(), w), list.end());
    }
  }

  uint32_t Run(uint32_t ms) {
    const auto deadline = RealDeadlineAfterMs(ms);
    MultiWaiter waiter;
    bool registered = false;
    uint32_t result = kWaitTimeout;
    for (;;) {
      LockAll();
      result = TrySatisfy();
      const bool expired = std::chrono::steady_clock::now() >= deadline;
      if (result != kWaitTimeout || expired) {
        UnlockAll();
        break;
      }
      if (!registered) {
        Register(&waiter);
        registered = true;
      }
      {
        // Cleared while the events are still locked, so a Set() between the
        // unlock below and the wait is not lost.
        std::lock_guard<std::mutex> lock(waiter.mutex);
        waiter.poked = false;
      }
      UnlockAll();
      std::unique_lock<std::mutex> lock(waiter.mutex);
      if (deadline == std::chrono::steady_clock::time_point::max()) {
        waiter.cv.wait(lock, [&] { return waiter.poked; });
      } else {
        waiter.cv.wait_until(lock, deadline, [&] { return waiter.poked; });
      }
    }
    if (registered) Unregister(&waiter);
    return result;
  }
};

}  // namespace detail

Event::Event(ResetMode mode, bool initiallySet) : mode_(mode), set_(initiallySet) {}

Event::~Event() = default;

void Event::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = true;
  // One single waiter suffices for auto-reset: whoever wakes re-checks under
  // the lock, and a waiter that times out still takes a set event first.
  if (mode_ == ResetMode::Auto) {
    cv_.notify_one();
  } else {
    cv_.notify_all();
  }
  for (detail::MultiWaiter* w : multiWaiters_) w->Poke();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = false;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_;
}

bool Event::Wait(uint32_t ms) {
  const auto deadline = RealDeadlineAfterMs(ms);
  std::unique_lock<std::mutex> lock(mutex_);
  const auto signalled = [this] { return set_; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    cv_.wait(lock, signalled);
  } else if (!cv_.wait_until(lock, deadline, signalled)) {
    return false;
  }
  if (mode_ == ResetMode::Auto) set_ = false;
  return true;
}

uint32_t WaitForMultiple(std::span<Event* const> events, bool waitAll, uint32_t ms) {
  if (events.empty() || std::find(events.begin(), events.end(), nullptr) != events.end()) return kWaitFailed;
  detail::MultiWait wait(events, waitAll);
  return wait.Run(ms);
}

}  // namespace kx::platform
