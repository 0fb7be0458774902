/*
 * Checks events that threads set and wait on, singly or through WaitForMultiple. A successful wait
 * consumes an auto-reset event and leaves a manual-reset one set; a multiple wait reports
 * kWaitObject0 plus an index, a time-out or a failure. The fixture shortens real waiting through
 * the process-wide time scale, so time-outs are measured with the logical clock. The race test at
 * the end runs without the fixture and pits both kinds of wait against each other on one event.
 */
#include <platform/event.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace kx::platform {
namespace {

// Fixed waits run at a hundredth of their logical length.
class EventTest : public ::testing::Test {
 protected:
  void SetUp() override { SetTimeScaleForTesting(0.01); }
  void TearDown() override { SetTimeScaleForTesting(1.0); }
};

TEST_F(EventTest, AutoResetReleasesOneWaitThenClears) {
  Event e(ResetMode::Auto);
  EXPECT_FALSE(e.IsSet());
  e.Set();
  e.Set();  // setting a set event does not count twice
  EXPECT_TRUE(e.IsSet());
  // A time-out of 0 polls: it takes the event if it is set and returns at once otherwise.
  EXPECT_TRUE(e.Wait(0));
  EXPECT_FALSE(e.IsSet());
  EXPECT_FALSE(e.Wait(0));
}

TEST_F(EventTest, ManualResetStaysSetUntilReset) {
  Event e(ResetMode::Manual, true);
  EXPECT_TRUE(e.Wait(0));
  EXPECT_TRUE(e.Wait(0));
  e.Reset();
  EXPECT_FALSE(e.Wait(0));
}

TEST_F(EventTest, InitiallySetAutoEventIsConsumedOnce) {
  Event e(ResetMode::Auto, true);
  EXPECT_TRUE(e.Wait(10));
  EXPECT_FALSE(e.Wait(0));
}

TEST_F(EventTest, TimeOutIsNeverShorterThanAsked) {
  Event e;
  for (const uint32_t ms : {1u, 10u, 100u, 250u, 1000u}) {
    const uint64_t start = MonotonicMs();
    // Nobody sets the event, so each wait must run its full length; at this scale 1 ms is only 10
    // microseconds of real time, where rounding down would show.
    EXPECT_FALSE(e.Wait(ms));
    EXPECT_GE(MonotonicMs() - start, ms) << ms << " ms";
  }
}

TEST_F(EventTest, SetFromAnotherThreadWakesInfiniteWait) {
  for (const ResetMode mode : {ResetMode::Auto, ResetMode::Manual}) {
    Event e(mode);
    std::thread setter([&] {
      SleepMs(50);
      e.Set();
    });
    // The set may land before or after this wait begins, and both must work. With no time-out, a
    // lost wake-up would hang the test here.
    EXPECT_TRUE(e.Wait(kInfinite));
    setter.join();
  }
}

// An auto-reset event set once lets exactly one of several waiters through;
// a manual-reset event lets them all through.
TEST_F(EventTest, AutoReleasesOneWaiterManualReleasesAll) {
  struct Case {
    ResetMode mode;
    int expectedReleased;
  };
  for (const Case c : {Case{ResetMode::Auto, 1}, Case{ResetMode::Manual, 4}}) {
    Event e(c.mode);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        // With auto-reset three of the four waiters end by this time-out, which is 200 ms of real
        // time.
        if (e.Wait(20000)) ++released;
      });
    }
    // Gives the waiters time to block first, so that the set has several of them to choose from.
    SleepMs(500);
    e.Set();
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(released.load(), c.expectedReleased);
  }
}

TEST_F(EventTest, WaitAnyReturnsLowestSetIndexAndConsumesOnlyIt) {
  Event a(ResetMode::Auto), b(ResetMode::Auto), c(ResetMode::Manual);
  const std::array<Event*, 3> events{&a, &b, &c};
  b.Set();
  c.Set();
  // Both b and c are set; index 1 wins, and c must be left for the next call.
  EXPECT_EQ(WaitForMultiple(events, false, 0), kWaitObject0 + 1);
  EXPECT_FALSE(b.IsSet());
  EXPECT_TRUE(c.IsSet());
  EXPECT_EQ(WaitForMultiple(events, false, 0), kWaitObject0 + 2);
  EXPECT_TRUE(c.IsSet());  // manual: not consumed
}

TEST_F(EventTest, WaitAllConsumesNothingUntilAllAreSet) {
  Event a(ResetMode::Auto), b(ResetMode::Auto), m(ResetMode::Manual);
  const std::array<Event*, 3> events{&a, &b, &m};
  a.Set();
  m.Set();
  const uint64_t start = MonotonicMs();
  // Two of three are set. Had the wait taken a before finding b clear, a would be lost and the
  // later wait for all could not succeed.
  EXPECT_EQ(WaitForMultiple(events, true, 300), kWaitTimeout);
  EXPECT_GE(MonotonicMs() - start, 300u);
  EXPECT_TRUE(a.IsSet());
  b.Set();
  EXPECT_EQ(WaitForMultiple(events, true, 0), kWaitObject0);
  EXPECT_FALSE(a.IsSet());
  EXPECT_FALSE(b.IsSet());
  EXPECT_TRUE(m.IsSet());
}

TEST_F(EventTest, WaitAnyTimesOutNoShorterThanAsked) {
  Event a, b;
  const std::array<Event*, 2> events{&a, &b};
  for (const uint32_t ms : {1u, 50u, 400u}) {
    const uint64_t start = MonotonicMs();
    EXPECT_EQ(WaitForMultiple(events, false, ms), kWaitTimeout);
    EXPECT_GE(MonotonicMs() - start, ms) << ms << " ms";
  }
}

TEST_F(EventTest, MultipleWaitsWakeOnSetsFromAnotherThread) {
  Event a, b, c;
  const std::array<Event*, 3> events{&a, &b, &c};
  std::thread setter([&] {
    SleepMs(30);
    c.Set();
  });
  EXPECT_EQ(WaitForMultiple(events, false, kInfinite), kWaitObject0 + 2);
  setter.join();

  // Sets the events one by one, so the waiter may wake with only some of them set and must go on
  // waiting until the last.
  std::thread staggered([&] {
    a.Set();
    SleepMs(30);
    b.Set();
    SleepMs(30);
    c.Set();
  });
  EXPECT_EQ(WaitForMultiple(events, true, kInfinite), kWaitObject0);
  staggered.join();
  // The events were built without a mode, so finding them cleared also shows that auto-reset is
  // the default.
  EXPECT_FALSE(a.IsSet());
  EXPECT_FALSE(b.IsSet());
  EXPECT_FALSE(c.IsSet());
}

TEST_F(EventTest, DuplicateEntriesCountOnce) {
  Event a(ResetMode::Auto, true);
  const std::array<Event*, 2> twice{&a, &a};
  // Taking the event once per entry would find it already cleared at the second one, and the wait
  // for all could never complete.
  EXPECT_EQ(WaitForMultiple(twice, true, 0), kWaitObject0);
  EXPECT_FALSE(a.IsSet());
}

TEST_F(EventTest, EmptyOrNullListFails) {
  Event a;
  const std::array<Event*, 2> withNull{&a, nullptr};
  EXPECT_EQ(WaitForMultiple(std::span<Event* const>(), false, 0), kWaitFailed);
  // One null entry fails the whole call, even though the entry before it is valid.
  EXPECT_EQ(WaitForMultiple(withNull, false, 0), kWaitFailed);
}

// A single waiter and a multiple waiter compete for one auto-reset event:
// every set is taken exactly once and none is lost (a lost wake-up would
// leave the producer without its acknowledgement).
TEST(EventRace, EverySetIsTakenExactlyOnce) {
  constexpr int kRounds = 2000;
  Event work(ResetMode::Auto), ack(ResetMode::Auto), stop(ResetMode::Manual);
  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  std::thread single([&] {
    while (!done) {
      // The short time-out lets this thread look at done again; nothing else wakes it at shutdown.
      if (work.Wait(20)) {
        ++taken;
        ack.Set();
      }
    }
  });
  std::thread multi([&] {
    const std::array<Event*, 2> events{&work, &stop};
    for (;;) {
      const uint32_t r = WaitForMultiple(events, false, kInfinite);
      // Index 1 is stop. It is manual-reset and this wait has no time-out, so setting it is the
      // only way to end this thread.
      if (r == kWaitObject0 + 1) break;
      ++taken;
      ack.Set();
    }
  });
  int acknowledged = 0;
  for (int i = 0; i < kRounds; ++i) {
    work.Set();
    // Waiting for the acknowledgement before the next set matters: two sets in a row on an
    // auto-reset event count as one, and the totals would fall short of kRounds.
    if (ack.Wait(10000)) ++acknowledged;
  }
  done = true;
  stop.Set();
  single.join();
  multi.join();
  // The acknowledgements show that no set was lost, and the equal count in taken that none was
  // taken twice.
  EXPECT_EQ(acknowledged, kRounds);
  EXPECT_EQ(taken.load(), kRounds);
}

TEST(RecursiveMutexAlias, LocksTwiceOnOneThread) {
  RecursiveMutex m;
  std::lock_guard<RecursiveMutex> outer(m);
  // Succeeds because this thread already owns the mutex. The extra lock needs its own unlock; the
  // guard releases only the first.
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

}  // namespace
}  // namespace kx::platform
