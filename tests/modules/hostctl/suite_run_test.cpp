// The suite frame end to end: a suite with the module's own suite start and
// close runs headless in the engine on small benches in virtual time: one
// controller taken without asking, two with the operator's choice (or none),
// and a test driver of the wrong version.
#include <gtest/gtest.h>

#include <hostctl/suite.h>

#include <kxtest/suite_harness.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path kHere = fs::path(KX_SOURCE_ROOT) / "tests/modules/hostctl";

// The frame suite with its ask-ports flag, written where the harness keeps its files.
fs::path FrameSuite(bool askPorts) {
  std::ifstream in(kHere / "suites/HostCtlFrame.kxtests");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string mark = "@ASK_PORTS@";
  text.replace(text.find(mark), mark.size(), askPorts ? "1" : "0");
  const fs::path out = kxtest::HarnessFolder() / (askPorts ? "HostCtlFrameAsk.kxtests" : "HostCtlFrame.kxtests");
  std::ofstream(out) << text;
  return out;
}

kxtest::SuiteRunResult RunFrame(const char* bench, std::vector<promptkit::ScriptStep> script = {}, bool askPorts = false) {
  kxtest::SuiteRunRequest request;
  request.suite = FrameSuite(askPorts);
  request.bench = kHere / "bench" / bench;
  request.script = std::move(script);
  return kxtest::RunSuiteFile(request);
}

const kxtest::CallOutcome& Call(const kxtest::SuiteRunResult& run, const char* name) {
  const kxtest::CallOutcome* call = run.Find(name);
  if (call == nullptr) throw std::runtime_error(std::string(name) + " did not run:\n" + run.output);
  return *call;
}

std::string ReportText(const kxtest::SuiteRunResult& run) {
  std::ifstream in(run.report);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void ExpectRan(const kxtest::SuiteRunResult& run) {
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  EXPECT_TRUE(run.promptMismatches.empty());
}

constexpr const char* kVersionLine = "Incorrect driver version";

TEST(HostCtlSuiteFrameTest, OneControllerIsTakenWithoutAsking) {
  const kxtest::SuiteRunResult run = RunFrame("one_host.json");
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(Call(run, "XHCI_InitializeTestSuite").status & 0xC0000000u, 0u) << run.output;
  EXPECT_EQ(Call(run, "XHCI_CloseTestSuite").status & 0xC0000000u, 0u);
  EXPECT_TRUE(run.prompts.empty());
  EXPECT_EQ(run.output.find(kVersionLine), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("XHCISpecVersion: 1.20."), std::string::npos) << run.output;
  for (const char* library : {"DrvChannel.dll ver ", "RigServices.dll ver ", "DescKit.dll ver ", "ProbeServices.dll ver ",
                              "HostCtlTests.dll ver "})
    EXPECT_NE(run.output.find(library), std::string::npos) << library;
  EXPECT_EQ(run.output.find("Could not get version information"), std::string::npos) << run.output;
  EXPECT_NE(ReportText(run).find("VID=7A5C,PID=0001"), std::string::npos) << "the Host-Controller meta entry";
  EXPECT_EQ(CurrentSuite(), nullptr) << "closed";
}

TEST(HostCtlSuiteFrameTest, TheOperatorChoosesAmongTwoControllers) {
  const kxtest::SuiteRunResult run = RunFrame("two_hosts.json", {promptkit::ScriptStep::Choose(1)});
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  ASSERT_EQ(run.prompts.size(), 1u);
  EXPECT_EQ(run.prompts[0].text, u"Select host controller for use in testing");
  ASSERT_EQ(run.prompts[0].items.size(), 2u);
  EXPECT_EQ(run.prompts[0].items[0], u"KX simulated xHCI controller");
  EXPECT_EQ(run.prompts[0].items[1], u"<Unknown Host #2>");
  EXPECT_EQ(Call(run, "XHCI_InitializeTestSuite").status & 0xC0000000u, 0u) << run.output;
  EXPECT_NE(ReportText(run).find("VID=1B73,PID=1100"), std::string::npos) << "the second controller's identity";
}

TEST(HostCtlSuiteFrameTest, NothingChosenAbortsTheSuiteStart) {
  const kxtest::SuiteRunResult run = RunFrame("two_hosts.json", {promptkit::ScriptStep::Choose(-1)});
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_NE(run.output.find("No host controller selected.  Aborting test suite..."), std::string::npos) << run.output;
  EXPECT_EQ(Call(run, "XHCI_InitializeTestSuite").status & 0x80000000u, 0x80000000u);
  EXPECT_EQ(Call(run, "XHCI_CloseTestSuite").status & 0xC0000000u, 0u) << "a close without a suite";
  EXPECT_EQ(CurrentSuite(), nullptr);
}

TEST(HostCtlSuiteFrameTest, AnotherDriverVersionFailsTheSuiteStart) {
  const kxtest::SuiteRunResult run = RunFrame("driver_1041.json");
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_NE(run.output.find("Incorrect driver version 1.0.4.1.  Expecting 1.0.4.0.  Please update compliance driver."),
            std::string::npos)
      << run.output;
  EXPECT_EQ(Call(run, "XHCI_InitializeTestSuite").status & 0x80000000u, 0x80000000u);
  EXPECT_EQ(CurrentSuite(), nullptr);
}

// The inaccessible-port step is not built yet: a suite that asks for it
// fails at its start with a line that says so.
TEST(HostCtlSuiteFrameTest, AskingForInaccessiblePortsFailsClearly) {
  const kxtest::SuiteRunResult run = RunFrame("one_host.json", {}, true);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_NE(run.output.find("The inaccessible root port step is not available"), std::string::npos) << run.output;
  EXPECT_EQ(Call(run, "XHCI_InitializeTestSuite").status & 0x80000000u, 0x80000000u);
  EXPECT_EQ(CurrentSuite(), nullptr);
}

}  // namespace
