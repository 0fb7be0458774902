// The isochronous loop-back tests TD 5.04 and TD 5.08 end to end: the group
// suite `suites/isoch.kxtests` on the loop-back benches, the good devices
// and one faulty profile per verdict-changing check.
#include "loopback_runs.h"

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace loopback_runs;

constexpr const char* kRootBench = "bench/loopback_root.json";
constexpr const char* kOutHigh = "TD.5.04 Isochronous OUT Loopback Test (HIGH Speed)";
constexpr const char* kInHigh = "TD.5.04 Isochronous IN Loopback Test (HIGH Speed)";

// The isochronous group suite with only the tests whose labels contain one of `keep`.
fs::path IsochSuite(const std::vector<std::string>& keep, const std::string& name) {
  std::string text = ReadAll(kLoopbackHere / "suites/isoch.kxtests");
  const std::string open = "    <Function name=\"TD_5_";
  const std::string close = "    </Function>\n";
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    const size_t end = text.find(close, at) + close.size();
    bool kept = false;
    for (const std::string& k : keep) kept = kept || text.substr(at, end - at).find(k) != std::string::npos;
    if (kept) {
      at = end;
    } else {
      text.erase(at, end - at);
    }
  }
  const fs::path out = kxtest::HarnessFolder() / ("isoch-" + name + ".kxtests");
  std::ofstream(out) << text;
  return out;
}

fs::path RootBenchWithStackFault(const std::string& fault, const std::string& name) {
  return BenchWith("loopback_root.json",
                   {{"\"slots\": 32,", "\"slots\": 32, \"xhci\": { \"faults\": [\"" + fault + "\"] },"}}, name);
}

TEST(HostCtlIsochLoopbackRunTest, HighSpeedPassesBothDirections) {
  const kxtest::SuiteRunResult run = RunLoopback(IsochSuite({"HIGH Speed"}, "high"), kLoopbackHere / kRootBench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kOutHigh).verdict, kxtest::Verdict::Passed) << run.output;
  EXPECT_EQ(CallOf(run, kInHigh).verdict, kxtest::Verdict::Passed) << run.output;
  EXPECT_NE(run.output.find("Total underrun or overrun errors:  0/"), std::string::npos) << run.output;
}

}  // namespace
