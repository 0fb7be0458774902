// The suite frame end to end: a suite with the module's own suite start and
// close runs headless in the engine on small benches in virtual time: one
// controller taken without asking, two with the operator's choice (or none),
// a test driver of the wrong version, the operator's inaccessible root ports;
// and TD 1.01 through the shipped suite on the good controller and on one
// faulty controller per check, with the other register tests of that suite
// ending on benches without a device.
#include <gtest/gtest.h>

#include <hostctl/suite.h>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>

#include <rigsim/bench.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path kHere = fs::path(KX_SOURCE_ROOT) / "tests/modules/hostctl";

void Replace(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// The frame suite with its ask-ports flag (and, with `nullMask`, a null
// pointer where the mask variable goes; with `logType`, that log type in
// place of the one the engine gives), written where the harness keeps its
// files.
fs::path FrameSuite(bool askPorts, bool nullMask = false, const char* logType = nullptr) {
  std::ifstream in(kHere / "suites/HostCtlFrame.kxtests");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Replace(text, "@ASK_PORTS@", askPorts ? "1" : "0");
  if (nullMask) {
    Replace(text, R"(<Local name="Suite" type="PVOID"/>)",
            R"(<Local name="Suite" type="PVOID"/><Local name="NoMask" type="PVOID"/>)");
    Replace(text, R"(type="LONG" value="InaccessiblePorts" passed="byRef")", R"(type="PVOID" value="NoMask" passed="byVal")");
  }
  if (logType != nullptr) {
    Replace(text, R"(value="4" KXconfig="LOG_TYPE")", std::string("value=\"") + logType + "\"");
  }
  const fs::path out = kxtest::HarnessFolder() / (logType != nullptr ? "HostCtlFrameLogType.kxtests"
                                                  : nullMask        ? "HostCtlFrameNoMask.kxtests"
                                                  : askPorts        ? "HostCtlFrameAsk.kxtests"
                                                                    : "HostCtlFrame.kxtests");
  std::ofstream(out) << text;
  return out;
}

kxtest::SuiteRunResult RunFrame(const char* bench, std::vector<promptkit::ScriptStep> script = {}, bool askPorts = false,
                                bool nullMask = false, const char* logType = nullptr) {
  kxtest::SuiteRunRequest request;
  request.suite = FrameSuite(askPorts, nullMask, logType);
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

// A suite that asks for the inaccessible root ports must give the mask
// variable: without one the suite start fails with a line, writing nothing.
TEST(HostCtlSuiteFrameTest, AskingForInaccessiblePortsWithoutAMaskFailsClearly) {
  const kxtest::SuiteRunResult run = RunFrame("one_host.json", {}, true, true);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_NE(run.output.find("The inaccessible root ports cannot be asked for: the suite passes no mask variable to "
                            "the suite start."),
            std::string::npos)
      << run.output;
  EXPECT_TRUE(run.prompts.empty());
  EXPECT_EQ(Call(run, "XHCI_InitializeTestSuite").status & 0x80000000u, 0x80000000u);
  EXPECT_EQ(CurrentSuite(), nullptr);
}

// A log the suite start cannot make (a log type that is neither a window
// nor a console) fails the start before the stack is touched: no suite is
// left current, no controller is asked for.
TEST(HostCtlSuiteFrameTest, ALogThatCannotBeMadeFailsTheSuiteStart) {
  const kxtest::SuiteRunResult run = RunFrame("two_hosts.json", {}, false, false, "2");
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_NE(run.output.find("Unable to create test log."), std::string::npos) << run.output;
  EXPECT_TRUE(run.prompts.empty()) << "no controller asked for";
  EXPECT_EQ(Call(run, "XHCI_InitializeTestSuite").status & 0x80000000u, 0x80000000u) << run.output;
  EXPECT_EQ(run.output.find("XHCISpecVersion"), std::string::npos) << run.output;
  EXPECT_EQ(CurrentSuite(), nullptr);
}

// ---- the inaccessible root ports at suite start ----

struct RootPortCase {
  const char* name;
  std::vector<uint32_t> selected;
  const char* userMaskLine;
  bool warning;
};

class RootPortQuestionTest : public testing::TestWithParam<RootPortCase> {};

TEST_P(RootPortQuestionTest, TheOperatorsAnswerIsComparedWithDeviceRemovable) {
  const RootPortCase& c = GetParam();
  const kxtest::SuiteRunResult run = RunFrame("dr_ports.json", {promptkit::ScriptStep::Select(c.selected)}, true);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  ASSERT_EQ(run.prompts.size(), 1u);
  EXPECT_EQ(run.prompts[0].text, u"Select user inaccessible host ports (ie. ports without connectors)");
  EXPECT_EQ(run.prompts[0].items,
            (std::vector<std::u16string>{u"Port #1:  DeviceNonRemovable:0  DeviceAttached:yes",
                                         u"Port #2:  DeviceNonRemovable:1  DeviceAttached:no",
                                         u"Port #3:  DeviceNonRemovable:0  DeviceAttached:no"}));
  EXPECT_NE(run.output.find(c.userMaskLine), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Device Removable bits for root ports 0x00000002"), std::string::npos) << run.output;
  const bool warned =
      run.output.find("Warning - host port non-removable bits do not match user description") != std::string::npos;
  EXPECT_EQ(warned, c.warning) << run.output;
  EXPECT_EQ(Call(run, "XHCI_InitializeTestSuite").status & 0xC0000000u, 0u) << run.output;
  EXPECT_EQ(Call(run, "XHCI_CloseTestSuite").status & 0xC0000000u, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RootPortQuestionTest,
    testing::Values(RootPortCase{"TheNonRemovablePort", {1}, "User declared inaccessible root ports as 0x00000002", false},
                    RootPortCase{"AnotherPort", {2}, "User declared inaccessible root ports as 0x00000004", true},
                    RootPortCase{"None", {}, "User declared inaccessible root ports as 0x00000000", true}),
    [](const testing::TestParamInfo<RootPortCase>& info) { return std::string(info.param.name); });

// ---- TD 1.01 through the shipped suites ----

constexpr const char* kTd101 = "TD.1.01 PCI Configuration Register Test";
constexpr const char* kTd104 = "TD.1.04 Command and Status Registers Test";
constexpr const char* kTd109 = "TD.1.09 Protocol Speed ID Test";
constexpr const char* kTd106 = "TD.1.06 PORTPMSC Register Test (SUPER Speed)";
constexpr const char* kTd110 = "TD.1.10 Extended Property Test";

// The shipped Compliance suite without its ring, port and command tests: every
// register test runs on the PCI benches, which have no device for the
// operator to plug in and no test firmware.
fs::path ShippedWithoutCommandTests() {
  std::ifstream in(kxtest::BinDir() / "HostCtlTestsCompliance.kxtests");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string end = "\n  </Group>";  // a top-level group's end (the port walks are groups within)
  for (const std::string start :
       {"<Group name=\"TD 2", "<Group name=\"TD 3", "<Group name=\"TD 4", "<Group name=\"TD 5", "<Group name=\"TD 5"}) {
    const size_t from = text.find(start);
    if (from != std::string::npos) text.erase(from, text.find(end, from) + end.size() - from);
  }
  const fs::path out = kxtest::HarnessFolder() / "HostCtlRegisterTests.kxtests";
  std::ofstream(out) << text;
  return out;
}

struct PciProfileCase {
  const char* name;
  int32_t controller;  // its position in pci_profiles.json
  uint32_t assertion;  // the xHCI assertion that fails the test, or 0
  const char* line;    // the fail line that says why, or null
};

class Td101VerdictTest : public testing::TestWithParam<PciProfileCase> {};

TEST_P(Td101VerdictTest, EachProfileGetsItsVerdict) {
  const PciProfileCase& c = GetParam();
  kxtest::SuiteRunRequest request;
  request.suite = ShippedWithoutCommandTests();
  request.bench = kHere / "bench/pci_profiles.json";
  request.script = {promptkit::ScriptStep::Choose(c.controller), promptkit::ScriptStep::Select({})};
  size_t dmaFaults = 99;
  request.afterRun = [&](rigsim::Bench& bench) { dmaFaults = bench.Controller(c.controller).DmaFaults().size(); };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  const kxtest::CallOutcome& td = Call(run, kTd101);
  const bool good = c.assertion == 0 && c.line == nullptr;
  EXPECT_EQ(td.verdict, good ? kxtest::Verdict::Passed : kxtest::Verdict::Failed)
      << td.RowsText() << "\n" << run.output;
  if (c.assertion != 0) {
    EXPECT_TRUE(td.Logged(kxtest::kXhciCatalogue, c.assertion)) << td.RowsText();
    EXPECT_EQ(td.rows.size(), 1u) << td.RowsText();
  } else {
    EXPECT_TRUE(td.rows.empty()) << td.RowsText();
  }
  if (c.line != nullptr) { EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output; }
  EXPECT_EQ(dmaFaults, 0u) << "the controller was reached outside driver memory";
  if (good) {
    // The tests that need a device end at the operator's Abort (the bench has
    // none to plug in), never passed, and the suite goes on to its end.
    EXPECT_EQ(Call(run, kTd104).verdict, kxtest::Verdict::Aborted) << Call(run, kTd104).RowsText() << "\n" << run.output;
    EXPECT_NE(run.output.find("Attach Aborted!"), std::string::npos) << run.output;
    EXPECT_EQ(Call(run, kTd109).verdict, kxtest::Verdict::Failed) << run.output;
    EXPECT_EQ(Call(run, kTd106).verdict, kxtest::Verdict::Aborted) << run.output;
    EXPECT_NE(run.output.find("Testing attach of HS device.\nAborted\n"), std::string::npos) << run.output;
    EXPECT_EQ(Call(run, kTd110).verdict, kxtest::Verdict::Passed) << run.output;
  }
  EXPECT_EQ(Call(run, "XHCI_CloseTestSuite").status & 0xC0000000u, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, Td101VerdictTest,
    testing::Values(
        PciProfileCase{"Good", 0, 0, nullptr}, PciProfileCase{"BaseClass", 1, 427, nullptr},
        PciProfileCase{"SubClass", 2, 426, nullptr}, PciProfileCase{"ProgrammingInterface", 3, 425, nullptr},
        PciProfileCase{"BarMisaligned", 4, 421, nullptr}, PciProfileCase{"NoPowerManagement", 5, 435, nullptr},
        PciProfileCase{"NoMsiOrMsix", 6, 436, nullptr}, PciProfileCase{"TwoMsix", 7, 437, nullptr},
        PciProfileCase{"MsixOverlap", 8, 438, nullptr}, PciProfileCase{"MsiAboveMaxIntrs", 9, 361, nullptr},
        PciProfileCase{"MsiMmcReserved", 10, 0, "The Multiple Message Capable field indicates a reserved value."},
        PciProfileCase{"Version096", 11, 0, "Invalid xHC version 96h"},
        PciProfileCase{"Sbrn20", 12, 0, "Invalid SBRN 20h"},
        PciProfileCase{"CapabilityLoop", 13, 0,
                       "The PCI capability list does not end: the pointer at C1h leads back to the capability at 50h."}),
    [](const testing::TestParamInfo<PciProfileCase>& info) { return std::string(info.param.name); });

}  // namespace
