// TD 5.01 and TD 5.05 end to end: the group suite on the loop-back benches,
// on the good devices and on one faulty profile per verdict-changing check,
// with the operator asked for a device the bench does not show.
#include "loopback_runs.h"

#include <hostctl/suite.h>

namespace {

using namespace loopback_runs;

constexpr const char* kTd501Low = "TD.5.01 Control Loopback Test (LOW Speed)";
constexpr const char* kTd501Full = "TD.5.01 Control Loopback Test (FULL Speed)";
constexpr const char* kTd501High = "TD.5.01 Control Loopback Test (HIGH Speed)";
constexpr const char* kTd501Super = "TD.5.01 Control Loopback Test (SUPER Speed)";
constexpr const char* kTd501Plus = "TD.5.01 Control Loopback Test (SUPER Speed Plus)";

TEST(HostCtlControlLoopbackRunTest, EverySpeedPassesOnRootPorts) {
  const kxtest::SuiteRunResult run = RunLoopback(LoopbackSuite({"TD.5.01"}, "root"), kLoopbackHere / "bench/loopback_root.json");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_TRUE(run.NotPassed().empty()) << run.NotPassed().front() << "\n" << run.output;
  EXPECT_EQ(run.testsRun, 5u);
  EXPECT_TRUE(run.prompts.empty()) << run.PromptTexts().front();
}

}  // namespace
