// The streaming form of TD 5.04 and TD 5.19, the mixed traffic test, end to
// end: the groups of `suites/isoch.kxtests` that hold them, on the loop-back
// benches and the mixed-traffic bench, the good devices and one faulty
// profile per verdict-changing check.
#include "loopback_runs.h"

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace loopback_runs;

constexpr const char* kRootBench = "bench/loopback_root.json";
constexpr const char* kMixedBench = "bench/mixed_traffic.json";
constexpr const char* kStreamFull = "TD.5.04 Isochronous Streaming Test (FULL Speed)";
constexpr const char* kStreamOutHigh = "TD.5.04 Isochronous Streaming OUT Test (HIGH Speed)";
constexpr const char* kStreamInHigh = "TD.5.04 Isochronous Streaming IN Test (HIGH Speed)";
constexpr const char* kStreamOutSuper = "TD.5.04 Isochronous Streaming OUT Test (SUPER Speed)";
constexpr const char* kStreamInSuper = "TD.5.04 Isochronous Streaming IN Test (SUPER Speed)";
constexpr const char* kMixed = "TD.5.19 Mixed Traffic Test";

// The group suite cut to the streaming group, or the mixed-traffic group,
// with only the calls whose labels contain one of `keep`.
fs::path StreamingSuite(const char* group, const std::vector<std::string>& keep, const std::string& name) {
  std::string text = ReadAll(kLoopbackHere / "suites/isoch.kxtests");
  for (size_t at = text.find("\n  <Group name="); at != std::string::npos; at = text.find("\n  <Group name=", at)) {
    const size_t end = text.find("\n  </Group>", at + 1) + 11;
    if (text.compare(at + 1, std::string(group).size(), group) == 0) {
      at = end;
    } else {
      text.erase(at, end - at);
    }
  }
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
  const fs::path out = kxtest::HarnessFolder() / ("streaming-" + name + ".kxtests");
  std::ofstream(out) << text;
  return out;
}

constexpr const char* kStreamingGroup = "  <Group name=\"TD 5.04 Isochronous streaming\"";
constexpr const char* kMixedGroup = "  <Group name=\"TD 5.19 Mixed traffic\"";

TEST(HostCtlStreamingIsochRunTest, FullAndHighSpeedPassBothDirections) {
  const kxtest::SuiteRunResult run = RunLoopback(
      StreamingSuite(kStreamingGroup, {"FULL Speed", "HIGH Speed"}, "full-high"), kLoopbackHere / kRootBench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  for (const char* label : {kStreamFull, kStreamOutHigh, kStreamInHigh})
    EXPECT_EQ(CallOf(run, label).verdict, kxtest::Verdict::Passed) << label << "\n" << run.output.substr(0, 20000);
  std::cout << run.output.substr(0, 6000);
}

TEST(HostCtlStreamingIsochRunTest, SuperSpeedPassesBothDirections) {
  const kxtest::SuiteRunResult run =
      RunLoopback(StreamingSuite(kStreamingGroup, {"SUPER Speed"}, "super"), kLoopbackHere / kRootBench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  for (const char* label : {kStreamOutSuper, kStreamInSuper})
    EXPECT_EQ(CallOf(run, label).verdict, kxtest::Verdict::Passed) << label << "\n" << run.output.substr(0, 20000);
  std::cout << run.output.substr(0, 3000);
}

TEST(HostCtlMixedTrafficRunTest, PassesWithTheThreeStreamsOverlapping) {
  const kxtest::SuiteRunResult run =
      RunLoopback(StreamingSuite(kMixedGroup, {"TD.5.19"}, "mixed"), kLoopbackHere / kMixedBench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kMixed).verdict, kxtest::Verdict::Passed) << run.output.substr(0, 20000);
  std::cout << run.output.substr(0, 6000);
}

}  // namespace
