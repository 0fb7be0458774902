// The logical time of the USB 3 Compliance suite run through the front end
// (WorkbenchDemo: Workbench with its GUI thread, a scripted operator, virtual
// time) equals the sum of the waits the run asks for: what the same suite on
// the same shipped bench takes in the engine alone, where no thread the clock
// does not see can be at work. A clock that jumps while the GUI thread
// handles a message a worker waits on, to the deadlines of timers nobody
// needs, reported weeks for this run.
#include <gtest/gtest.h>

#include <platform/clock.h>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

struct DemoRun {
  std::string output;
  int status = -1;
};

DemoRun RunFrontEnd(const std::string& suite) {
  const std::string bin = kxtest::BinDir().string();
  const char* source = std::getenv("KX_TEST_SOURCE_DIR");
  const std::string sysfs = std::string(source != nullptr ? source : ".") + "/tests/fixtures/sysfs";
  const std::string command = "cd '" + bin + "' && ./KxSetDriverPath 'Software\\Korrin\\xhci_driver' '" + bin +
                              "/benches' >/dev/null && KX_SYSFS_ROOT='" + sysfs +
                              "' QT_QPA_PLATFORM=offscreen ./WorkbenchDemo --suite '" + suite +
                              "' -- /ini Tarkel.ini 2>&1";
  DemoRun run;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
  run.status = ::pclose(pipe);
  return run;
}

// The seconds of "WorkbenchDemo: logical time of the run: <s> s".
std::optional<double> LogicalSeconds(const std::string& output) {
  const std::string key = "WorkbenchDemo: logical time of the run: ";
  const size_t at = output.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(output.c_str() + at + key.size(), nullptr);
}

TEST(FrontEndLogicalTime, TheUsb3ComplianceSuiteTakesTheSumOfItsWaits) {
  if (!std::filesystem::exists(kxtest::BinDir() / "WorkbenchDemo")) GTEST_SKIP() << "built without the front end";
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / "SsDevTestsCompliance.kxtests";
  const uint64_t engineStart = kx::platform::MonotonicMs();
  const kxtest::SuiteRunResult engineAlone = kxtest::RunSuiteFile(request);
  const double engineSeconds = static_cast<double>(kx::platform::MonotonicMs() - engineStart) / 1000.0;
  ASSERT_TRUE(engineAlone.loadError.empty()) << engineAlone.loadError;
  ASSERT_GT(engineAlone.testsRun, 10u);

  const DemoRun frontEnd = RunFrontEnd("SsDevTestsCompliance");
  ASSERT_EQ(frontEnd.status, 0) << frontEnd.output;
  const std::optional<double> frontEndSeconds = LogicalSeconds(frontEnd.output);
  ASSERT_TRUE(frontEndSeconds.has_value()) << frontEnd.output;
  // The clock's own grain: deadlines fire in order, at most a few
  // milliseconds apart per wait; the front end adds its start-up hook and
  // the operator's choice of controller.
  EXPECT_NEAR(*frontEndSeconds, engineSeconds, 5.0) << frontEnd.output;
}

}  // namespace
