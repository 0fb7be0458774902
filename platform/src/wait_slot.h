// One blocking wait of one thread, as the clock sees it. Every platform wait
// (events, sleeps, device I/O through events) blocks through a WaitSlot, so
// that in virtual time the clock knows which participating threads can run,
// which deadlines are pending, and who woke whom.
//
// The protocol that keeps a wake-up from being lost:
//   1. make the slot (its logical deadline is fixed now);
//   2. under the lock of whatever is awaited: check the condition; if it does
//      not hold, Arm() the slot and publish it to the wakers (an event's list);
//   3. release that lock and Block().
// A waker that changes the condition calls Poke() under the same lock. A poke
// that lands between 2 and 3 is kept in the slot, so Block() returns at once;
// and a poke counts the sleeping thread as running *before* it returns, so no
// jump of time can be decided between the wake-up and the thread going on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>

namespace kx::platform::detail {

constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

class WaitSlot {
 public:
  // `timeoutNs` < 0 or past the clock's range: no deadline.
  explicit WaitSlot(int64_t timeoutNs);
  ~WaitSlot();
  WaitSlot(const WaitSlot&) = delete;
  WaitSlot& operator=(const WaitSlot&) = delete;

  void Arm();   // forgets earlier pokes
  void Poke();  // the awaited condition may hold now (any thread, any lock)

  // Blocks until poked (true) or the deadline has passed (false). Returns at
  // once when already poked or expired.
  bool Block();

 private:
  friend class VirtualClock;

  // Every live slot is on the clock's list (under its lock), so that a switch
  // of mode carries each wait in progress over with its logical deadline.
  WaitSlot* previousLive_ = nullptr;
  WaitSlot* nextLive_ = nullptr;
  uint64_t ownerId_ = 0;                          // 0: a thread that never registered
  bool virtual_;                                  // the deadline is on the virtual time line
  int64_t deadlineNs_ = kNoDeadline;              // virtual: logical deadline
  std::chrono::steady_clock::time_point realDeadline_;  // scaled: real deadline
  uint64_t order_ = 0;                            // entry order among equal deadlines
  bool inTimers_ = false;
  bool poked_ = false;
  bool expired_ = false;
  bool blocked_ = false;  // asleep in Block(), counted as waiting
  std::condition_variable cv_;
};

// For Event::Wait(0) and other checks that do not block: a loop of them
// without a wait is a poll, which the stall report names.
void NotePoll();
// Anything that makes progress without blocking (an event being set).
void NoteProgress();

}  // namespace kx::platform::detail
