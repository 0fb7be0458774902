#include <platform/event.h>

#include "wait_slot.h"

#include <algorithm>

namespace kx::platform {
namespace detail {

// One wait on one or several events. Every watched event holds the wait's
// slot and pokes it on Set(); the waiter then re-checks all events under
// their locks. Lock order is always event mutexes (by address) -> the clock.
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

  void Register(WaitSlot* slot) {
    for (Event* e : ordered) e->waiters_.push_back(slot);
  }
  void Unregister(WaitSlot* slot) {
    for (Event* e : ordered) {
      std::lock_guard<std::mutex> lock(e->mutex_);
      auto& list = e->waiters_;
      list.erase(std::remove(list.begin(), list.end(), slot), list.end());
    }
  }

  // All event mutexes taken and released around one check.
  uint32_t CheckOnce() {
    LockAll();
    const uint32_t result = TrySatisfy();
    UnlockAll();
    return result;
  }

  uint32_t Run(uint32_t ms) {
    // Most waits find their event set: they need no slot of the clock's.
    if (const uint32_t result = CheckOnce(); result != kWaitTimeout || ms == 0) {
      if (result == kWaitTimeout) NotePoll();  // a loop of these without a wait is a poll
      return result;
    }
    WaitSlot slot(ms == kInfinite ? -1 : static_cast<int64_t>(ms) * 1'000'000);
    bool registered = false;
    bool expired = false;
    uint32_t result = kWaitTimeout;
    for (;;) {
      LockAll();
      result = TrySatisfy();
      // A set event wins over a deadline that passed meanwhile.
      if (result != kWaitTimeout || expired) {
        UnlockAll();
        break;
      }
      if (!registered) {
        Register(&slot);
        registered = true;
      }
      // Armed while the events are still locked, so a Set() between the
      // unlock below and the block is kept in the slot, not lost.
      slot.Arm();
      UnlockAll();
      expired = !slot.Block();
    }
    if (registered) Unregister(&slot);
    return result;
  }
};

}  // namespace detail

Event::Event(ResetMode mode, bool initiallySet) : mode_(mode), set_(initiallySet) {}

Event::~Event() = default;

void Event::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = true;
  detail::NoteProgress();
  // Every waiter re-checks under the lock; with auto-reset one of them takes
  // the event and the others wait on.
  for (detail::WaitSlot* slot : waiters_) slot->Poke();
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
  Event* const self = this;
  detail::MultiWait wait(std::span<Event* const>(&self, 1), false);
  return wait.Run(ms) == kWaitObject0;
}

uint32_t WaitForMultiple(std::span<Event* const> events, bool waitAll, uint32_t ms) {
  if (events.empty() || std::find(events.begin(), events.end(), nullptr) != events.end()) return kWaitFailed;
  detail::MultiWait wait(events, waitAll);
  return wait.Run(ms);
}

}  // namespace kx::platform
