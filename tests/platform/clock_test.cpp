/*
 * Checks a clock whose logical time runs at an adjustable scale of real time: sleeps, deadlines
 * and monotonic readings, along with wall time and local time. The scale and the injected wall
 * time are process-wide, so the tests that change them put them back to 1.0 and to the system
 * clock before they end. Because the environment's scale is read once at first use, those cases
 * run a disabled test in a child process and judge it by its exit status.
 */
#include <platform/clock.h>

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace kx::platform {
namespace {

using testing::ExitChildTest;
using testing::kChildPassed;
using testing::RunTestInChild;
using testing::ScopedEnv;

// At 0.01 a logical second takes 10 ms, so the longest sleep below, 1500 ms, costs about 15 ms of
// real time.
class ScaledClock : public ::testing::Test {
 protected:
  void SetUp() override { SetTimeScaleForTesting(0.01); }
  void TearDown() override { SetTimeScaleForTesting(1.0); }
};

TEST_F(ScaledClock, SleepsAreNeverShorterThanAskedInLogicalTime) {
  for (const uint32_t ms : {0u, 1u, 7u, 100u, 1500u}) {
    const uint64_t startMs = MonotonicMs();
    const uint64_t startUs = MonotonicUs();
    SleepMs(ms);
    // Milliseconds and microseconds are checked separately, since rounding in either reading could
    // make a sleep look too short.
    EXPECT_GE(MonotonicMs() - startMs, ms) << ms << " ms";
    EXPECT_GE(MonotonicUs() - startUs, uint64_t{ms} * 1000) << ms << " ms";
  }
  for (const uint64_t us : {1ull, 999ull, 250000ull}) {
    const uint64_t start = MonotonicUs();
    SleepUs(us);
    EXPECT_GE(MonotonicUs() - start, us) << us << " us";
  }
}

// The real deadline is exactly scale x the logical time (plus the small
// rounding margin), so a scaled wait is short in real time.
TEST_F(ScaledClock, RealDeadlineIsScaled) {
  // The deadline is computed somewhere between the two readings. Measured from before it must be
  // at least 1000 x 0.01 = 10 ms away, and from after at most that plus the margin, so a delay
  // between the calls cannot fail the test.
  const auto before = std::chrono::steady_clock::now();
  const auto deadline = RealDeadlineAfterMs(1000);
  const auto after = std::chrono::steady_clock::now();
  EXPECT_GE(deadline - before, std::chrono::milliseconds(10));
  EXPECT_LE(deadline - after, std::chrono::milliseconds(10) + std::chrono::microseconds(2));
  EXPECT_EQ(RealDeadlineAfterMs(kInfinite), std::chrono::steady_clock::time_point::max());
  EXPECT_DOUBLE_EQ(TimeScale(), 0.01);
}

TEST(Clock, HugeDeadlinesSaturateInsteadOfOverflowing) {
  // At this scale even the 32-bit argument comes to about 4e21 real milliseconds, far beyond what
  // a 64-bit nanosecond count can hold.
  SetTimeScaleForTesting(1e12);
  EXPECT_EQ(RealDeadlineAfterMs(0xFFFFFFFEu), std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(RealDeadlineAfterUs(~uint64_t{0}), std::chrono::steady_clock::time_point::max());
  SetTimeScaleForTesting(1.0);
}

TEST(Clock, ReadingsStayMonotonicAcrossScaleChanges) {
  uint64_t last = MonotonicUs();
  // Simply dividing real time by the current scale would fail here: going from 0.01 to 5.0 would
  // shrink the reading 500-fold.
  for (const double scale : {0.01, 5.0, 0.5, 1.0, 0.001, 1.0}) {
    SetTimeScaleForTesting(scale);
    const uint64_t now = MonotonicUs();
    EXPECT_GE(now, last) << "after switching to " << scale;
    last = now;
  }
}

TEST(Clock, RejectsUnusableScales) {
  // Sets a known valid scale first; zero, negative and NaN must each leave it in place.
  SetTimeScaleForTesting(1.0);
  SetTimeScaleForTesting(0.0);
  SetTimeScaleForTesting(-2.0);
  SetTimeScaleForTesting(std::numeric_limits<double>::quiet_NaN());
  EXPECT_DOUBLE_EQ(TimeScale(), 1.0);
}

TEST(Clock, WallTimeCanBeInjectedAndRestored) {
  SetWallTimeForTesting([] { return std::time_t{1234567890}; });
  EXPECT_EQ(WallTime(), 1234567890);
  // An empty function brings the system clock back.
  SetWallTimeForTesting({});
  const std::time_t real = std::time(nullptr);
  // The two clocks are read one after the other and may fall in different seconds, hence the
  // tolerance.
  EXPECT_LE(std::abs(static_cast<long long>(WallTime() - real)), 2);
}

TEST(Clock, LocalTimeFollowsTimeZone) {
  {
    ScopedEnv tz("TZ", "UTC0");
    const std::tm t = LocalTime(0);
    EXPECT_EQ(t.tm_year, 70);
    EXPECT_EQ(t.tm_mon, 0);
    EXPECT_EQ(t.tm_mday, 1);
    EXPECT_EQ(t.tm_hour, 0);
  }
  {
    // POSIX zone strings count hours west of UTC, so EST5 puts the epoch at 19:00 on 31 December
    // 1969; tm_year counts from 1900.
    ScopedEnv tz("TZ", "EST5");
    const std::tm t = LocalTime(0);
    EXPECT_EQ(t.tm_year, 69);
    EXPECT_EQ(t.tm_mday, 31);
    EXPECT_EQ(t.tm_hour, 19);
  }
}

// Runs in a fresh process: KX_TIME_SCALE is read once, at first use.
TEST(ClockChild, DISABLED_ReportsScaleFromEnvironment) {
  // Only the parent sets this variable, so the test fails if it is run by itself.
  const char* expected = std::getenv("KX_EXPECTED_SCALE");
  ASSERT_NE(expected, nullptr);
  EXPECT_DOUBLE_EQ(TimeScale(), std::strtod(expected, nullptr));
  ExitChildTest();
}

TEST(Clock, TimeScaleComesFromEnvironment) {
  // Text that is not a positive number falls back to a scale of 1, so "0", "-1" and "abc" all
  // expect "1".
  struct Case {
    const char* text;
    const char* expected;
  };
  // Parsing must not depend on the locale ("0,5" is no number here).
  const Case cases[] = {{"0.25", "0.25"}, {"1e-2", "0.01"}, {"3", "3"},   {"0", "1"},
                        {"-1", "1"},      {"abc", "1"},      {"0,5", "1"}, {"", "1"}};
  for (const Case& c : cases) {
    EXPECT_EQ(RunTestInChild("ClockChild.DISABLED_ReportsScaleFromEnvironment",
                             {{"KX_TIME_SCALE", c.text}, {"KX_EXPECTED_SCALE", c.expected}}),
              kChildPassed)
        << "KX_TIME_SCALE=" << c.text;
  }
}

// The sanitizer pass runs long programs in shards; a child started from a
// shard must still run its one case, whichever shard its parent is.
TEST(ClockChild, RunsItsCaseFromAnyShardOfItsParent) {
  ::setenv("GTEST_TOTAL_SHARDS", "3", 1);
  ::setenv("GTEST_SHARD_INDEX", "2", 1);
  // Google Test deals tests out to shards by index, so a child that inherited shard 2 of 3 would
  // skip its single test, which belongs to shard 0.
  const int status = RunTestInChild("ClockChild.DISABLED_ReportsScaleFromEnvironment",
                                    {{"KX_TIME_SCALE", "2"}, {"KX_EXPECTED_SCALE", "2"}});
  ::unsetenv("GTEST_TOTAL_SHARDS");
  ::unsetenv("GTEST_SHARD_INDEX");
  EXPECT_EQ(status, kChildPassed);
}

}  // namespace
}  // namespace kx::platform
