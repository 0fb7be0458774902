// The port status waits, the timed waits and the USB 2 resume on virtual time:
// a scripted port answers the states, and the clock shows how long each wait
// slept (a spin would never see virtual time move).
#include <probeservices/device_helpers.h>
#include <probeservices/port_helpers.h>

#include <benchcore/Registry.h>
#include <platform/clock.h>
#include <rigservices/port.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Answers the states it was given, one per read, then keeps the last one.
class ScriptedPort : public CPort {
 public:
  // Scripted answers for the status reads. An empty list answers 0.
  std::vector<uint32_t> states;
  size_t reads = 0;
  std::vector<std::string> calls;
  // Runs parallel to calls: entry i is the time at which call i was made.
  std::vector<uint64_t> callTimesMs;

  // Forwards to the other overload, so a read is noted and counted once whichever one the code
  // under test calls.
  RETURN_CODE GetPortStatusBitState(tagFW_HUB_PORT_FEATURE_SELECTOR selector, void*) override {
    return GetPortStatusBitState(selector);
  }
  RETURN_CODE GetPortStatusBitState(tagFW_HUB_PORT_FEATURE_SELECTOR selector) override {
    Note("state " + std::to_string(selector));
    // The index stops at the last entry. With {0x2001, 0x2001, 0x2000} the third read and those
    // after it give 0x2000, while a single entry is repeated for as long as a wait goes on.
    const uint32_t state = states.empty() ? 0 : states[std::min(reads, states.size() - 1)];
    ++reads;
    return static_cast<RETURN_CODE>(state);
  }
  RETURN_CODE SetPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR, unsigned char, unsigned char, unsigned char*) override {
    return 0;
  }
  RETURN_CODE SetPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector, tagTS_TEST_MODE_SELECTOR,
                             tagTS_PORT_INDICATOR_MODE) override {
    Note("set " + std::to_string(selector));
    return setResult;
  }
  RETURN_CODE ClearPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR, unsigned short, void*) override { return 0; }
  RETURN_CODE ClearPortFeature(tagFW_HUB_PORT_FEATURE_SELECTOR selector, unsigned char) override {
    Note("clear " + std::to_string(selector));
    // A value the other calls do not return by default, so a test can tell that the resume passes
    // on the result of this call.
    return 7;
  }
  CDevice* ReEnumerate(bool, RETURN_CODE*, bool, bool) override { return nullptr; }

  RETURN_CODE setResult = 0;

 private:
  void Note(std::string call) {
    calls.push_back(std::move(call));
    callTimesMs.push_back(kx::platform::MonotonicMs());
  }
};

// Each test gets its own registry root and a clock that moves only when something sleeps, so
// elapsed times can be compared exactly.
class PortWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes that run at the same time apart. The directory is
    // removed first in case an earlier process with the same ID left one behind.
    root_ = std::filesystem::temp_directory_path() / ("port-waits-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    ::setenv("KX_REGISTRY_ROOT", root_.c_str(), 1);
    kx::platform::SetVirtualTimeForTesting(true);
    // Virtual time is switched on before this thread registers, and TearDown goes the other way
    // round: the registration is dropped while virtual time is still on.
    self_ = kx::platform::ThreadRegistration::ForCurrentThread("port wait test");
  }
  void TearDown() override {
    self_ = {};
    // The switch is global to the process, so it has to go back for tests that expect the real
    // clock.
    kx::platform::SetVirtualTimeForTesting(false);
    ::unsetenv("KX_REGISTRY_ROOT");
    std::filesystem::remove_all(root_);
  }
  void Waiver(uint32_t value) {
    ASSERT_TRUE(TS_SetRegistryDword(HKEY_LOCAL_MACHINE, "Software\\Korrin\\TestServices", "BT_RemoteWake_Waiver", value));
  }
  uint64_t Now() const { return kx::platform::MonotonicMs(); }

  ScriptedPort port;

 private:
  std::filesystem::path root_;
  kx::platform::ThreadRegistration self_;
};

// One wait with its script. The result is 0 when the wanted state was seen and the last state read
// when the time ran out; elapsedMs is virtual time, so it is the sum of the sleeps.
struct WaitCase {
  const char* name;
  bool precise;
  int waiver;  // -1: no value stored
  std::vector<uint32_t> states;
  uint32_t timeoutMs, intervalMs;
  uint32_t result;
  uint64_t elapsedMs;
  size_t reads;
};

class PortWaitCases : public PortWaitTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(PortWaitCases, WaitsOnThePlatformClock) {
  const WaitCase& c = GetParam();
  // With -1 nothing is written, which tests the default for a missing value and not a stored 0.
  if (c.waiver >= 0) Waiver(static_cast<uint32_t>(c.waiver));
  port.states = c.states;
  const uint64_t start = Now();
  const uint32_t result = c.precise ? KXHelper_PrecisionWaitForPortStatusBit(&port, 5, 0x2000, c.timeoutMs, c.intervalMs)
                                    : KXHelper_WaitForPortStatusBit(&port, 5, 0x2000, c.timeoutMs, c.intervalMs);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(Now() - start, c.elapsedMs);
  EXPECT_EQ(port.reads, c.reads);
}

// "TimesOut" reads at 0, 10, 20, 30, 40 and 50 ms, which makes six reads in 50 ms;
// "PreciseTimesOut" reads four times in 30 ms. "ReachedOnTheThirdRead" sleeps twice between its
// three reads, hence 20 ms. With an interval of 0 no virtual time passes at all, so the end after
// six reads cannot come from the clock.
INSTANTIATE_TEST_SUITE_P(
    Waits, PortWaitCases,
    ::testing::Values(
        // Already there: one interval's sleep first, one read.
        WaitCase{"MatchSleepsOneInterval", false, -1, {0x2000}, 100, 10, 0, 10, 1},
        WaitCase{"WaiverZeroStillSleeps", false, 0, {0x2000}, 100, 10, 0, 10, 1},
        WaitCase{"WaiverSkipsTheFirstSleep", false, 1, {0x2000}, 100, 10, 0, 0, 1},
        WaitCase{"ReachedOnTheThirdRead", false, 1, {0x2001, 0x2001, 0x2000}, 100, 10, 0, 20, 3},
        // Never reached: the last state read after the time-out.
        WaitCase{"TimesOut", false, 1, {0x2001}, 50, 10, 0x2001, 50, 6},
        WaitCase{"PreciseHasNoFirstSleep", true, 0, {0x2000}, 100, 10, 0, 0, 1},
        WaitCase{"PreciseTimesOut", true, -1, {0x2001}, 30, 10, 0x2001, 30, 4},
        // An interval of 0 still ends at the time-out.
        WaitCase{"ZeroIntervalEnds", true, -1, {0x2001}, 5, 0, 0x2001, 0, 6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortWaitTest, NullPortIsRefused) {
  EXPECT_EQ(KXHelper_WaitForPortStatusBit(nullptr, 5, 0, 10, 1), 0x80008008u);
  EXPECT_EQ(KXHelper_PrecisionWaitForPortStatusBit(nullptr, 5, 0, 10, 1), 0x80008008u);
}

TEST_F(PortWaitTest, DelaysSleepExactlyTheirTime) {
  const uint64_t start = kx::platform::MonotonicUs();
  delayus(250);
  EXPECT_EQ(kx::platform::MonotonicUs() - start, 250u);
  delayms(3);
  // Measured from the same start as the first delay, so it is the sum: 250 + 3000 microseconds.
  EXPECT_EQ(kx::platform::MonotonicUs() - start, 3250u);
}

TEST_F(PortWaitTest, ResumeOfARootPortSuspendsThenClearsAfterFiftyMs) {
  EXPECT_EQ(KXDevice_USB20_Resume(&port, TS_ROOT_NODE), 7);
  // The state is read last, after the resume, and the 7 returned above is still the result of the
  // clear. This has to be an ASSERT because the next line indexes the recorded times.
  ASSERT_EQ(port.calls, (std::vector<std::string>{"set 31", "clear 31", "state 31"}));
  EXPECT_EQ(port.callTimesMs[1] - port.callTimesMs[0], 50u);
}

TEST_F(PortWaitTest, ResumeStopsWhenTheSuspendFails) {
  port.setResult = static_cast<RETURN_CODE>(0x80004008u);
  EXPECT_EQ(static_cast<uint32_t>(KXDevice_USB20_Resume(&port, TS_ROOT_NODE)), 0x80004008u);
  // After a failed suspend neither the clear nor the state read may follow, and the error comes
  // back unchanged.
  EXPECT_EQ(port.calls, std::vector<std::string>{"set 31"});
  EXPECT_EQ(KXDevice_USB20_Resume(nullptr, TS_ROOT_NODE), static_cast<RETURN_CODE>(0x80008008u));
}

}  // namespace
