#include <platform/clock.h>
#include <platform/event.h>
#include <platform/thread.h>

#include "test_support.h"
#include "virtual_time_support.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <string>
#include <system_error>
#include <mutex>
#include <thread>
#include <vector>

namespace kx::platform {
namespace {

using testing::ExitChildTest;
using testing::kChildPassed;
using testing::RunTestInChild;
using testing::Trace;
using testing::VirtualTimeTest;

// Each ordering case runs this many times in one test; ctest runs the table
// in parallel with everything else, so every repetition meets another load.
constexpr int kRepetitions = 25;

struct OrderingCase {
  const char* name;
  std::function<void(Trace&)> scenario;  // runs on the registered test thread
  std::vector<std::string> expected;
};

void JoinAll(std::list<Thread>& threads) {
  for (Thread& t : threads) t.Join();
}

const OrderingCase kOrderingCases[] = {
    {"RigTimeOutFiresBeforeTheTestTimeOut",
     [](Trace& trace) {
       Event never;
       std::list<Thread> threads;
       threads.emplace_back("test time-out", [&] {
         if (!never.Wait(5000)) trace.Log("test timed out");
       });
       threads.emplace_back("rig time-out", [&] {
         if (!never.Wait(4990)) trace.Log("rig timed out");
       });
       JoinAll(threads);
     },
     {"rig timed out@4990", "test timed out@5000"}},
    {"RigAnswerAtItsTimeOutBeatsTheTestTimeOut",
     [](Trace& trace) {
       Event never;
       Event answer;
       std::list<Thread> threads;
       threads.emplace_back("test", [&] { trace.Log(answer.Wait(5000) ? "test got the answer" : "test timed out"); });
       threads.emplace_back("rig", [&] {
         never.Wait(4990);
         trace.Log("rig answers");
         answer.Set();
       });
       JoinAll(threads);
     },
     {"rig answers@4990", "test got the answer@4990"}},
    {"EqualDeadlinesWakeInTheOrderTheyWereEntered",
     [](Trace& trace) {
       std::list<Thread> threads;
       for (const char* name : {"first", "second", "third"}) {
         threads.emplace_back(name, [&trace, name] {
           SleepMs(100);
           trace.Log(name);
         });
         SleepMs(0);  // lets the thread reach its sleep before the next one starts
       }
       JoinAll(threads);
     },
     {"first@100", "second@100", "third@100"}},
    {"WaitSatisfiedByAnEventWakesAtTheTimeItWasSet",
     [](Trace& trace) {
       Event done;
       Thread setter("setter", [&] {
         SleepMs(300);
         done.Set();
       });
       trace.Log(done.Wait(1000) ? "signalled" : "timed out");
       setter.Join();
     },
     {"signalled@300"}},
    {"SleepOfZeroKeepsTheTimeAndGoesBeforeLaterDeadlines",
     [](Trace& trace) {
       Thread later("later", [&] {
         SleepMs(10);
         trace.Log("later");
       });
       SleepMs(0);
       trace.Log("slept zero");
       later.Join();
     },
     {"slept zero@0", "later@10"}},
    {"InfiniteWaitWokenByAnotherThread",
     [](Trace& trace) {
       Event go;
       Thread waiter("waiter", [&] {
         go.Wait(kInfinite);
         trace.Log("woken");
       });
       SleepMs(700);
       go.Set();
       waiter.Join();
     },
     {"woken@700"}},
    // The thread a Set() releases counts as running at once: the setter's next
    // sleep cannot move time before the woken thread has read the clock.
    {"ThreadWokenByAnEventCountsBeforeTheNextJump",
     [](Trace& trace) {
       Event go;
       Thread waiter("waiter", [&] {
         go.Wait(kInfinite);
         trace.Log("woken");
       });
       SleepMs(100);
       go.Set();
       SleepMs(50);
       trace.Log("setter");
       waiter.Join();
     },
     {"woken@100", "setter@150"}},
    // A thread woken by its deadline counts as running at once: the other
    // deadline cannot fire in the same instant.
    {"ThreadWokenByItsDeadlineCountsBeforeTheNextJump",
     [](Trace& trace) {
       Event never;
       Thread early("early", [&] {
         never.Wait(100);
         trace.Log("early");
         never.Wait(100);
         trace.Log("early again");
       });
       Thread late("late", [&] {
         SleepMs(150);
         trace.Log("late");
       });
       early.Join();
       late.Join();
     },
     {"early@100", "late@150", "early again@200"}},
    {"JoinHandsTheTimeLineToTheJoiner",
     [](Trace& trace) {
       Thread worker("worker", [] { SleepMs(100); });
       Thread other("other", [&] {
         SleepMs(150);
         trace.Log("other");
       });
       worker.Join();
       trace.Log("joined");
       other.Join();
     },
     {"joined@100", "other@150"}},
    {"WaitForSeveralEventsWakesAtTheFirstDeadlineOrEvent",
     [](Trace& trace) {
       Event a;
       Event b;
       Thread setter("setter", [&] {
         SleepMs(40);
         b.Set();
       });
       Event* both[] = {&a, &b};
       trace.Log("any " + std::to_string(WaitForMultiple(both, false, 1000)));
       trace.Log("all " + std::to_string(WaitForMultiple(both, true, 60)));
       setter.Join();
     },
     {"any 1@40", "all 258@100"}},
};

class VirtualTimeOrdering : public VirtualTimeTest, public ::testing::WithParamInterface<OrderingCase> {};

TEST_P(VirtualTimeOrdering, SameResultEveryTime) {
  for (int run = 0; run < kRepetitions; ++run) {
    Trace trace;
    GetParam().scenario(trace);
    ASSERT_EQ(trace.Lines(), GetParam().expected) << "run " << run;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, VirtualTimeOrdering, ::testing::ValuesIn(kOrderingCases),
                         [](const ::testing::TestParamInfo<OrderingCase>& info) { return info.param.name; });

// ------------------------------------------------------------------ basics

using VirtualClock = VirtualTimeTest;

TEST_F(VirtualClock, FixedWaitsCostNoRealTime) {
  const auto realStart = std::chrono::steady_clock::now();
  const uint64_t start = MonotonicMs();
  SleepMs(60'000);
  SleepUs(1'500'000);
  Event never;
  EXPECT_FALSE(never.Wait(3'600'000));
  EXPECT_EQ(MonotonicMs() - start, 60'000u + 1'500u + 3'600'000u);
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(2));
  EXPECT_TRUE(IsVirtualTime());
  EXPECT_EQ(RealDeadlineAfterMs(5), std::chrono::steady_clock::time_point::max());
}

TEST_F(VirtualClock, TimeStandsStillWhileAParticipantRuns) {
  const uint64_t start = MonotonicUs();
  std::atomic<bool> slept{false};
  // The sleeper's deadline is due, but this thread is running: no jump.
  Thread sleeper("sleeper", [&] {
    SleepMs(10);
    slept = true;
  });
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(MonotonicUs(), start);
  EXPECT_FALSE(slept.load());
  sleeper.Join();
  EXPECT_TRUE(slept.load());
  EXPECT_EQ(MonotonicUs() - start, 10'000u);
}

TEST_F(VirtualClock, ZeroWaitDoesNotBlockOrMoveTime) {
  Event e;
  const uint64_t start = MonotonicUs();
  EXPECT_FALSE(e.Wait(0));
  e.Set();
  EXPECT_TRUE(e.Wait(0));
  EXPECT_EQ(MonotonicUs(), start);
}

TEST_F(VirtualClock, ThreadThatNeverRegisteredDoesNotHoldTimeBack) {
  self_ = ThreadRegistration();  // the test thread leaves
  std::atomic<bool> release{false};
  std::atomic<uint64_t> wokeAt{0};
  const uint64_t start = MonotonicMs();
  // An unregistered thread that keeps running: a participant's sleep still ends.
  std::thread busy([&] {
    while (!release.load()) std::this_thread::yield();
  });
  Thread sleeper("sleeper", [&] {
    SleepMs(250);
    wokeAt = MonotonicMs() - start;
  });
  sleeper.Join();
  EXPECT_EQ(wokeAt.load(), 250u);
  release = true;
  busy.join();
}

TEST_F(VirtualClock, GuardLetsTimeMoveWhileAThreadBlocksOutsideThePlatform) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Thread reader("pipe reader", [&] {
    BlockingOutsidePlatform guard;
    char byte = 0;
    (void)!::read(fds[0], &byte, 1);
  });
  const uint64_t start = MonotonicMs();
  SleepMs(1000);  // the reader holds the guard: counted as waiting
  EXPECT_EQ(MonotonicMs() - start, 1000u);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  reader.Join();
  ::close(fds[0]);
  ::close(fds[1]);
}

// Joining itself is refused as std::thread refuses it, and leaves the thread
// counted as running: time does not jump while it goes on.
TEST_F(VirtualClock, ThreadJoiningItselfIsRefusedAndKeepsRunning) {
  Event joined;
  std::atomic<bool> refused{false};
  Thread* self = nullptr;
  Event started;
  Thread worker("self joiner", [&] {
    started.Wait(kInfinite);
    try {
      self->Join();
    } catch (const std::system_error&) {
      refused = true;
    }
    const uint64_t before = MonotonicMs();
    SleepMs(30);
    EXPECT_EQ(MonotonicMs() - before, 30u);
  });
  self = &worker;
  started.Set();
  worker.Join();
  EXPECT_TRUE(refused.load());
}

TEST_F(VirtualClock, ReadingsStayMonotonicAcrossModeSwitches) {
  uint64_t last = MonotonicUs();
  for (const bool on : {false, true, false, true}) {
    SetVirtualTimeForTesting(on);
    SleepMs(2);
    const uint64_t now = MonotonicUs();
    EXPECT_GE(now, last + 2000) << (on ? "virtual" : "scaled");
    last = now;
  }
}

TEST_F(VirtualClock, WaitInProgressKeepsItsDeadlineWhenVirtualTimeEnds) {
  SetTimeScaleForTesting(0.01);
  std::atomic<bool> timedOut{false};
  std::atomic<uint64_t> waited{0};
  Thread waiter("waiter", [&] {
    const uint64_t start = MonotonicMs();
    timedOut = !Event().Wait(50);
    waited = MonotonicMs() - start;
  });
  SleepMs(0);  // the waiter is in its wait now
  SetVirtualTimeForTesting(false);
  waiter.Join();
  EXPECT_TRUE(timedOut.load());
  EXPECT_GE(waited.load(), 50u);
  SetTimeScaleForTesting(1.0);
}

// True once the thread `tid` of this process sleeps in the kernel and still
// does a moment later (its wait has begun), false if it never does.
bool SettlesAsleep(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  auto asleep = [&path] {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return false;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    const char* state = read ? std::strrchr(line, ')') : nullptr;  // the name may hold spaces
    return state != nullptr && state[1] == ' ' && state[2] == 'S';
  };
  for (int attempt = 0; attempt < 10'000; ++attempt) {
    if (asleep()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (asleep()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A timed wait that began in scaled time ends at its logical deadline once
// virtual time is on: time jumps to it before a later deadline.
TEST(VirtualClockSwitch, WaitInProgressKeepsItsDeadlineWhenVirtualTimeBegins) {
  std::atomic<pid_t> waiterTid{0};
  std::atomic<bool> timedOut{false};
  std::atomic<uint64_t> endedAt{0};
  Event release;
  const uint64_t start = MonotonicMs();
  Thread waiter("waiter", [&] {
    waiterTid = static_cast<pid_t>(::syscall(SYS_gettid));
    timedOut = !release.Wait(60'000);
    endedAt = MonotonicMs();
  });
  while (waiterTid.load() == 0) std::this_thread::yield();
  ASSERT_TRUE(SettlesAsleep(waiterTid.load()));
  SetVirtualTimeForTesting(true);
  {
    ThreadRegistration self = ThreadRegistration::ForCurrentThread("test body");
    SleepMs(120'000);
  }
  const uint64_t ended = endedAt.load();
  release.Set();  // ends a wait that was left behind in real time
  waiter.Join();
  SetVirtualTimeForTesting(false);
  ASSERT_NE(ended, 0u) << "the wait begun before the switch did not end at its deadline";
  EXPECT_TRUE(timedOut.load());
  EXPECT_GE(ended - start, 60'000u);
  EXPECT_LT(ended - start, 120'000u);
}

// ------------------------------------------------------------------ stalls

class VirtualTimeStall : public VirtualTimeTest {
 protected:
  void SetUp() override {
    VirtualTimeTest::SetUp();
    SetStallPeriodForTesting(200);
    SetStallHandlerForTesting([this](const std::string& report) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        report_ = report;
        ++reports_;
      }
      reported_.Set();
    });
  }
  void TearDown() override {
    SetStallHandlerForTesting({});
    SetStallPeriodForTesting(0);
    VirtualTimeTest::TearDown();
  }
  std::string Report() {
    std::lock_guard<std::mutex> lock(mutex_);
    return report_;
  }

  Event reported_{ResetMode::Manual};
  std::mutex mutex_;
  std::string report_;
  int reports_ = 0;
};

TEST_F(VirtualTimeStall, ThreadBlockedOutsideThePlatformIsNamedWithItsRegistrationPlace) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const uint64_t start = MonotonicUs();
  const auto realStart = std::chrono::steady_clock::now();
  const int line = __LINE__ + 1;
  Thread reader("unguarded pipe reader", [&] {
    char byte = 0;
    (void)!::read(fds[0], &byte, 1);  // no guard: the clock cannot know
  });
  Thread sleeper("sleeper", [] { SleepMs(50); });  // a deadline that must not fire by itself
  reported_.Wait(kInfinite);
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(20));
  EXPECT_EQ(MonotonicUs(), start) << "time must not advance by itself";
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  reader.Join();
  sleeper.Join();
  EXPECT_EQ(MonotonicUs() - start, 50'000u);
  ::close(fds[0]);
  ::close(fds[1]);
  const std::string report = Report();
  // The place is the statement that made the thread (the compiler names one of its lines).
  const std::string place = "\"unguarded pipe reader\" registered at " + std::string(__FILE__) + ":";
  const size_t at = report.find(place);
  ASSERT_NE(at, std::string::npos) << report;
  const int reportedLine = std::atoi(report.c_str() + at + place.size());
  EXPECT_GE(reportedLine, line) << report;
  EXPECT_LE(reportedLine, line + 3) << report;
  EXPECT_NE(report.find("Waiting:\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\"sleeper\""), std::string::npos) << "the waiting threads are listed too:\n" << report;
}

TEST_F(VirtualTimeStall, LoopThatPollsTheClockIsNamed) {
  std::atomic<bool> stop{false};
  Thread poller("clock poller", [&] {
    const uint64_t until = MonotonicMs() + 10;
    while (MonotonicMs() < until && !stop.load()) {
    }
  });
  reported_.Wait(kInfinite);
  stop = true;
  poller.Join();
  const std::string report = Report();
  EXPECT_NE(report.find("\"clock poller\" registered at"), std::string::npos) << report;
  EXPECT_NE(report.find("clock reads"), std::string::npos) << report;
}

TEST_F(VirtualTimeStall, BusyThreadIsNoStall) {
  SetStallPeriodForTesting(300);
  Event never;
  const auto realStart = std::chrono::steady_clock::now();
  Thread busy("busy", [] {
    volatile uint64_t sum = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (std::chrono::steady_clock::now() < until) sum = sum + 1;
  });
  EXPECT_FALSE(never.Wait(10));
  busy.Join();
  EXPECT_GE(std::chrono::steady_clock::now() - realStart, std::chrono::milliseconds(1000));
  EXPECT_FALSE(reported_.IsSet()) << Report();
}

// A thread that spins on a flag another one sets after its sleep would spin
// for ever in virtual time (the sleep's deadline never comes while it runs):
// past the compute limit it is named, with the sleeper among the waiting.
TEST_F(VirtualTimeStall, SpinOnAFlagAnotherSetsAfterASleepIsNamed) {
  SetComputeLimitForTesting(600);
  std::atomic<bool> flag{false};
  const auto realStart = std::chrono::steady_clock::now();
  Thread spinner("flag spinner", [&] {
    while (!flag.load()) {
    }
  });
  Thread sleeper("flag setter", [&] {
    SleepMs(10);
    flag = true;
  });
  reported_.Wait(kInfinite);
  EXPECT_GE(std::chrono::steady_clock::now() - realStart, std::chrono::milliseconds(600));
  flag = true;
  spinner.Join();
  sleeper.Join();
  SetComputeLimitForTesting(0);
  const std::string report = Report();
  EXPECT_NE(report.find("\"flag spinner\" registered at"), std::string::npos) << report;
  EXPECT_NE(report.find("computing"), std::string::npos) << report;
  EXPECT_NE(report.find("Waiting:\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\"flag setter\""), std::string::npos) << report;
}

// Every participating thread waiting with no deadline, in a process whose
// threads all take part, is a deadlock, named as such with the threads that
// wait (in a process of its own: a thread that does not take part could be
// the one that wakes the others, so a shared test process is not judged).
TEST(VirtualTimeStallChild, DISABLED_DeadlockIsNamed) {
  SetVirtualTimeForTesting(true);
  SetStallPeriodForTesting(200);
  Event reported(ResetMode::Manual);
  std::mutex mutex;
  std::string report;
  SetStallHandlerForTesting([&](const std::string& text) {
    {
      std::lock_guard lock(mutex);
      report = text;
    }
    reported.Set();
  });
  {
    ThreadRegistration self = ThreadRegistration::ForCurrentThread("child test body");
    Event first, second;
    Thread a("first waiter", [&] {
      first.Wait(kInfinite);
      second.Set();
    });
    Thread b("second waiter", [&] {
      second.Wait(kInfinite);
      first.Set();
    });
    reported.Wait(kInfinite);  // the test body waits too, with no deadline
    first.Set();
    a.Join();
    b.Join();
  }
  std::lock_guard lock(mutex);
  EXPECT_NE(report.find("deadlock"), std::string::npos) << report;
  EXPECT_NE(report.find("\"first waiter\" registered at"), std::string::npos) << report;
  EXPECT_NE(report.find("\"second waiter\" registered at"), std::string::npos) << report;
  ExitChildTest();
}

TEST(VirtualTimeStallChild, EveryThreadWaitingWithNoDeadlineIsADeadlock) {
  testing::ChildTest child("VirtualTimeStallChild.DISABLED_DeadlockIsNamed");
  EXPECT_EQ(child.Wait(std::chrono::seconds(60)), kChildPassed);
}

TEST_F(VirtualTimeStall, WaitingBesideAThreadBlockedOutsideThePlatformIsNoDeadlock) {
  // Waiting with one thread blocked outside the platform (a socket, another
  // process) is no deadlock: that thread may wake the others.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Event done;
  Thread waiter("done waiter", [&] { done.Wait(kInfinite); });
  Thread reader("guarded pipe reader", [&] {
    char byte = 0;
    {
      BlockingOutsidePlatform outside;
      (void)!::read(fds[0], &byte, 1);
    }
    done.Set();
  });
  self_ = ThreadRegistration();  // five stall periods of real time, outside the time line
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  self_ = ThreadRegistration::ForCurrentThread("test body");
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  reader.Join();
  waiter.Join();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(reported_.IsSet()) << Report();
}

// By default a stall ends the process with its own status, within the real-time limit.
TEST(VirtualTimeStallChild, DISABLED_StallEndsTheProcess) {
  SetVirtualTimeForTesting(true);
  SetStallPeriodForTesting(200);
  ThreadRegistration self = ThreadRegistration::ForCurrentThread("child test body");
  int fds[2];
  if (::pipe(fds) != 0) ExitChildTest();
  Thread reader("unguarded pipe reader", [&] {
    char byte = 0;
    (void)!::read(fds[0], &byte, 1);
  });
  Thread sleeper("sleeper", [] { SleepMs(10); });
  sleeper.Join();  // never returns: the watchdog ends the process
  ADD_FAILURE() << "time advanced by itself";
  ExitChildTest();
}

TEST(VirtualTimeStallChild, StallFailsTheRunInsteadOfHanging) {
  const auto realStart = std::chrono::steady_clock::now();
  EXPECT_EQ(RunTestInChild("VirtualTimeStallChild.DISABLED_StallEndsTheProcess"), kVirtualTimeStallExitCode);
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(30));
}

// ------------------------------------------------------------------ environment

TEST(VirtualTimeChild, DISABLED_OnFromTheEnvironment) {
  EXPECT_TRUE(IsVirtualTime());
  const auto realStart = std::chrono::steady_clock::now();
  const uint64_t start = MonotonicMs();
  SleepMs(100'000);
  EXPECT_EQ(MonotonicMs() - start, 100'000u);
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(5));
  EXPECT_TRUE(UseVirtualTimeForSimulatedRun());
  ExitChildTest();
}

TEST(VirtualTimeChild, DISABLED_RealTimeAskedForASimulatedRun) {
  EXPECT_FALSE(IsVirtualTime());
  EXPECT_FALSE(UseVirtualTimeForSimulatedRun());
  EXPECT_FALSE(IsVirtualTime());
  ExitChildTest();
}

TEST(VirtualTimeChild, DISABLED_SimulatedRunDefaultsToVirtualTime) {
  EXPECT_FALSE(IsVirtualTime());
  EXPECT_TRUE(UseVirtualTimeForSimulatedRun());
  EXPECT_TRUE(IsVirtualTime());
  ExitChildTest();
}

TEST(VirtualTimeChild, ModeFollowsTheEnvironment) {
  EXPECT_EQ(RunTestInChild("VirtualTimeChild.DISABLED_OnFromTheEnvironment", {{"KX_VIRTUAL_TIME", "1"}}),
            kChildPassed);
  EXPECT_EQ(RunTestInChild("VirtualTimeChild.DISABLED_RealTimeAskedForASimulatedRun", {{"KX_VIRTUAL_TIME", "0"}}),
            kChildPassed);
  EXPECT_EQ(RunTestInChild("VirtualTimeChild.DISABLED_SimulatedRunDefaultsToVirtualTime", {{"KX_VIRTUAL_TIME", ""}}),
            kChildPassed);
}

}  // namespace
}  // namespace kx::platform
