// The suite's port steps end to end on the simulated bench: the operator's
// inaccessible root ports against the Device Removable bits (a port above 32
// wraps into bit 0), the hub step run twice, and the port summary against its
// golden log.
#include <gtest/gtest.h>

#include <kxtest/suite_harness.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path kPortStepsHere = fs::path(KX_SOURCE_ROOT) / "tests/modules/hostctl";

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The port summary's blocks: from the first block's head to the blank line
// that ends the last block.
std::string SummaryBlocks(const std::string& output) {
  const size_t first = std::min(output.find("xHCI Port #"), output.find("Hub Port #"));
  if (first == std::string::npos) return {};
  const size_t last = std::max(output.rfind("xHCI Port #"), output.rfind("Hub Port #"));
  const size_t end = output.find("PORTSC=", output.find("PORTSC non-removable", last));
  return output.substr(first, output.find('\n', end) + 1 - first);
}

TEST(HostCtlPortStepsTest, MasksAndThePortSummary) {
  kxtest::SuiteRunRequest request;
  request.suite = kPortStepsHere / "suites/HostCtlPorts.kxtests";
  request.bench = kPortStepsHere / "bench/ports.json";
  request.benchActions = {"attach 0:1 fs-mutt"};
  // Root port 4 declared without a connector; the hub's list: nothing more (both runs).
  request.script = {promptkit::ScriptStep::Select({3}), promptkit::ScriptStep::Select({}),
                    promptkit::ScriptStep::Select({})};
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  ASSERT_EQ(run.prompts.size(), 3u) << run.output;
  EXPECT_EQ(run.prompts[0].items[1], u"Port #2:  DeviceNonRemovable:1  DeviceAttached:yes");
  EXPECT_EQ(run.prompts[1].text,
            u"Select user inaccessible ports (ie. ports without connectors)\nfor USB 2.0 hub VID=7a5cPID=4818");
  ASSERT_EQ(run.prompts[1].items.size(), 8u);
  EXPECT_EQ(run.prompts[1].items[2], u"Port #3:  DeviceNonRemovable:0  DeviceAttached:yes");
  EXPECT_EQ(run.prompts[1].items[7], u"Port #8:  DeviceNonRemovable:1  DeviceAttached:no");

  EXPECT_NE(run.output.find("User declared inaccessible root ports as 0x00000008"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Device Removable bits for root ports 0x00000002"), std::string::npos);
  EXPECT_NE(run.output.find("Warning - host port non-removable bits do not match user description"),
            std::string::npos);
  EXPECT_EQ(Occurrences(run.output, "Using non-removable mask for USB 2.0 hub = 0x80.  Hub has 8 ports"), 2u);
  for (const char* step : {"XHCI_InitializeTestSuite", "XHCI_InitializeHubMasks", "XHCI_CloseTestSuite"})
    for (const kxtest::CallOutcome* call : run.FindAll(step)) EXPECT_EQ(call->status & 0xC0000000u, 0u) << step;
  const kxtest::CallOutcome* summary = run.Find("Host Port Summary");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->verdict, kxtest::Verdict::Passed) << run.output;
  EXPECT_EQ(SummaryBlocks(run.output), ReadWhole(kPortStepsHere / "golden/port_summary.txt")) << run.output;
}

// Thirty-three root ports, the last without a connector: its bit wraps into
// bit 0 of the Device Removable mask (no shift reaches 32).
TEST(HostCtlPortStepsTest, Port33WrapsIntoBitZero) {
  std::string ports;
  for (int p = 1; p <= 33; ++p) ports += std::string(p > 1 ? ", " : "") + (p == 33 ? R"({ "protocol": "usb2", "nonRemovable": true })" : R"({ "protocol": "usb2" })");
  const fs::path bench = kxtest::HarnessFolder() / "ports33.json";
  std::ofstream(bench) << R"({ "controllers": [ { "ports": [ )" << ports << R"( ] } ], "devices": {} })";
  std::string suite = ReadWhole(kPortStepsHere / "suites/HostCtlFrame.kxtests");
  suite.replace(suite.find("@ASK_PORTS@"), 11, "1");
  const fs::path suiteFile = kxtest::HarnessFolder() / "HostCtlFrame33.kxtests";
  std::ofstream(suiteFile) << suite;
  kxtest::SuiteRunRequest request;
  request.suite = suiteFile;
  request.bench = bench;
  request.script = {promptkit::ScriptStep::Select({})};
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  ASSERT_EQ(run.prompts.size(), 1u) << run.output;
  EXPECT_EQ(run.prompts[0].items.size(), 33u);
  EXPECT_NE(run.output.find("Device Removable bits for root ports 0x00000001"), std::string::npos) << run.output;
}

}  // namespace
