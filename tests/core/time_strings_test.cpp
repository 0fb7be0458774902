#include <corekit/time_strings.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <platform/clock.h>

namespace {

// Central European time with its daylight saving rule, spelled out so that
// no time-zone database is needed.
constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr std::time_t kMarch5At140709Local = 1709644029;  // 13:07:09 UTC
constexpr std::time_t kJuly1At120000Local = 1719828000;   // 10:00:00 UTC, summer time

class TimeStringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* previous = std::getenv("TZ");
    m_hadZone = previous != nullptr;
    if (m_hadZone) m_previousZone = previous;
    setenv("TZ", kZone, 1);
    tzset();
  }
  void TearDown() override {
    kx::platform::SetWallTimeForTesting({});
    if (m_hadZone) {
      setenv("TZ", m_previousZone.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  bool m_hadZone = false;
  std::string m_previousZone;
};

TEST_F(TimeStringTest, RendersLocalTimeWithTheFormat) {
  struct Case {
    const char* format;
    KxTimePoint time;
    const char* expected;
  };
  const KxTimePoint march{std::chrono::seconds(kMarch5At140709Local)};
  const Case cases[] = {
      {"%Y-%m-%d %H-%M-%S", march, "2024-03-05 14-07-09"},
      {"%b %d, %Y - %H:%M:%S", march, "Mar 05, 2024 - 14:07:09"},
      {"%A %p", march, "Tuesday PM"},
      {"%H:%M:%S", march + KxTimeTicks(9'999'999), "14:07:09"},  // ticks below a second are dropped
      {"%Y-%m-%d %H-%M-%S", KxTimePoint{std::chrono::seconds(kJuly1At120000Local)}, "2024-07-01 12-00-00"},
      {"literal only", march, "literal only"},
      {"", march, ""},
      {nullptr, march, ""},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(MakeTimeString(c.format, c.time).c_str(), c.expected) << (c.format ? c.format : "(null)");
  }
}

TEST_F(TimeStringTest, CurrentTimeComesFromThePlatformClock) {
  kx::platform::SetWallTimeForTesting([] { return kMarch5At140709Local; });
  EXPECT_STREQ(MakeCurrentTimeString("%Y-%m-%d %H-%M-%S").c_str(), "2024-03-05 14-07-09");
}

class SleepTest : public ::testing::Test {
 protected:
  void SetUp() override { kx::platform::SetTimeScaleForTesting(0.01); }
  void TearDown() override { kx::platform::SetTimeScaleForTesting(1.0); }
};

TEST_F(SleepTest, WaitsAreNeverShorterThanAsked) {
  struct Case {
    const char* name;
    void (*wait)();
    uint64_t atLeastUs;
  };
  const Case cases[] = {
      {"SleepMilliSec(30)", [] { SleepMilliSec(30); }, 30'000},
      {"SleepMicroSec(250)", [] { SleepMicroSec(250); }, 250},
      {"SleepFor(20)", [] { SleepFor(20); }, 20'000},
      {"SuperMUTTControlTransferDelay", [] { SuperMUTTControlTransferDelay(); }, 500},
  };
  for (const Case& c : cases) {
    const uint64_t start = kx::platform::MonotonicUs();
    c.wait();
    EXPECT_GE(kx::platform::MonotonicUs() - start, c.atLeastUs) << c.name;
  }
}

// A count of 0 or below (as a signed number: the unsigned counts with the top
// bit set too) waits not at all; each would block for ages if it waited.
// Measured on the platform clock, so a virtual clock that jumped shows it.
TEST_F(SleepTest, NonPositiveCountsReturnAtOnce) {
  const struct {
    const char* name;
    void (*wait)();
  } cases[] = {
      {"SleepMilliSec(0)", [] { SleepMilliSec(0); }},
      {"SleepMicroSec(0)", [] { SleepMicroSec(0); }},
      {"SleepFor(0)", [] { SleepFor(0); }},
      {"SleepFor(-5)", [] { SleepFor(-5); }},
      {"SleepMilliSec(2^63)", [] { SleepMilliSec(uint64_t{1} << 63); }},
      {"SleepMicroSec(~0)", [] { SleepMicroSec(~uint64_t{0}); }},
  };
  for (const auto& c : cases) {
    const uint64_t start = kx::platform::MonotonicUs();
    c.wait();
    EXPECT_LT(kx::platform::MonotonicUs() - start, 1'000'000u) << c.name;
  }
}

}  // namespace
