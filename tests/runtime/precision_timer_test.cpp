// The precision timer over the logical clock (sped up for the test).
#include <benchcore/PrecisionTimer.h>

#include <platform/clock.h>

#include <gtest/gtest.h>

namespace {

// Checks when a CPrecisionTimer counts as expired, what GetTime reports and how its timeout and
// expiration count relate. Time comes from the platform's logical clock, whose scale is
// process-wide, so the fixture sets it before each test and restores it after. The exact wait test
// runs on virtual time instead and switches that on and off itself.
class PrecisionTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { kx::platform::SetTimeScaleForTesting(0.05); }
  void TearDown() override { kx::platform::SetTimeScaleForTesting(1.0); }
};

TEST_F(PrecisionTimerTest, ExpiredBeforeStartAndWithZeroTimeout) {
  CPrecisionTimer unstarted;
  EXPECT_TRUE(unstarted.Expired());
  CPrecisionTimer zero(0);
  zero.Start();
  EXPECT_TRUE(zero.Expired());
}

TEST_F(PrecisionTimerTest, ExpiresOnlyAfterItsTimeout) {
  CPrecisionTimer timer(500);
  timer.Start();
  EXPECT_FALSE(timer.Expired());
  kx::platform::SleepMs(500);
  EXPECT_TRUE(timer.Expired());
  EXPECT_GE(timer.GetTime(), 500u);
}

// The wait is a sleep of the remaining time, so in virtual time it ends at
// exactly the expiration count, at no real cost.
TEST(PrecisionTimerVirtualTime, WaitForExpirySleepsTheRemainingTime) {
  kx::platform::SetVirtualTimeForTesting(true);
  kx::platform::ThreadRegistration self = kx::platform::ThreadRegistration::ForCurrentThread("timer test");
  for (const uint32_t timeout : {0u, 1u, 96u, 5000u}) {
    CPrecisionTimer timer(timeout);
    timer.Start();
    // Part of the timeout is used up before the wait: with 1 ms, 750 microseconds remain. With 0
    // the timer has already expired, and 250 microseconds still read as 0 ms.
    kx::platform::SleepUs(250);
    timer.WaitForExpiry();
    EXPECT_TRUE(timer.Expired());
    EXPECT_EQ(timer.GetTime(), timeout) << timeout;
  }
  // Assigning an empty registration ends this thread's own one before virtual time is switched
  // off.
  self = kx::platform::ThreadRegistration();
  kx::platform::SetVirtualTimeForTesting(false);
}

TEST_F(PrecisionTimerTest, WaitForExpiryReturnsAfterTheTimeout) {
  CPrecisionTimer timer(200);
  timer.Start();
  timer.WaitForExpiry();
  EXPECT_TRUE(timer.Expired());
  EXPECT_GE(timer.GetTime(), 200u);
}

TEST_F(PrecisionTimerTest, GetTimeMeasuresFromStart) {
  CPrecisionTimer timer;
  timer.Start();
  EXPECT_LT(timer.GetTime(), 5u);
  kx::platform::SleepMs(20);
  EXPECT_GE(timer.GetTime(), 20u);
}

TEST_F(PrecisionTimerTest, SetTimerWaitsForTheNextStartAndCalcClearsTheTimeout) {
  CPrecisionTimer timer(10000);
  timer.Start();
  int64_t expiration = 0;
  timer.GetExpirationCounter(expiration);
  // Changes the stored timeout alone; the running expiration count from the 10000 ms start stays
  // in force, so the timer has not expired.
  timer.SetTimer(100);
  int64_t unchanged = 0;
  timer.GetExpirationCounter(unchanged);
  EXPECT_EQ(unchanged, expiration);
  EXPECT_EQ(timer.GetTimeout(), 100u);
  EXPECT_FALSE(timer.Expired());
  // A count of 0 already lies in the past, so the timer expires at once and recalculating the
  // timeout finds no time left.
  timer.SetExpirationCounter(0);
  EXPECT_TRUE(timer.Expired());
  timer.CalcTimeoutFromNow();
  EXPECT_EQ(timer.GetTimeout(), 0u);
}

}  // namespace
