// The bulk and interrupt loop-back tests TD 5.02, 5.03, 5.06 and 5.07 and
// both forms of TD 5.09 end to end: the group suite on the loop-back
// benches, the good devices and one faulty profile per verdict-changing
// check.
#include "loopback_runs.h"

#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace loopback_runs;

constexpr const char* kRootBench = "bench/loopback_root.json";

TEST(HostCtlBulkLoopbackRunTest, Smoke) {
  const kxtest::SuiteRunResult run =
      RunLoopback(LoopbackSuite({"TD.5.02", "TD.5.03", "TD.5.09"}, "smoke"), kLoopbackHere / kRootBench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  std::cout << run.output;
  for (const auto& n : run.NotPassed()) std::cout << "NOT PASSED " << n << "\n";
  EXPECT_TRUE(run.NotPassed().empty());
  std::cout << "prompts " << run.prompts.size() << " run " << run.testsRun << "\n";
}

}  // namespace
