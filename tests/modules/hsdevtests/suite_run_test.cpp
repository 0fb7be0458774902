// The module's Compliance suite run end to end as Workbench runs it: suite
// file, engine, suite start with the operator's device choice, every test,
// suite close; headless on the shipped bench in virtual time, with a USB 2
// device on the first USB 2 port. On a good profile every test passes; on
// each faulty profile exactly the owning test fails, with the USB 2 row that
// names the fault, and the others keep their verdicts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>

namespace {

using kxtest::Verdict;

const char* const kDeviceDescriptorTest = "TD 9.1 - Device Descriptor Test";
const char* const kBosAddressed = "TD 9.7 - BOS Descriptor Test - Addressed";
const char* const kBosConfigured = "TD 9.7 - BOS Descriptor Test - Configured";
const char* const kSummaryTest = "TD 9.30 Configuration Summary Descriptor Test";
const char* const kConfigurationTest = "TD 9.2 - Configuration Descriptor Test";
const char* const kInterfaceTest = "TD 9.4 - Interface Descriptor Test";
const char* const kEndpointTest = "TD 9.5 - Endpoint Descriptor Test";
const char* const kOtherSpeedInterfaceTest = "TD 9.4 - Interface Descriptor Test - Other Speed";
const char* const kOtherSpeedEndpointTest = "TD 9.5 - Endpoint Descriptor Test - Other Speed";
const char* const kOtherSpeedTest = "TD 9.17 - Other Speed Configuration Test";
const char* const kQualifierTest = "TD 9.18 - Device Qualifier Descriptor Test";
const char* const kHaltTest = "TD 9.9 - Halt Endpoint Test";
const char* const kSetConfigurationTest = "TD 9.13 - SetConfiguration Test";
const char* const kSuspendResumeTest = "TD 9.14 - Suspend/Resume Test";
const char* const kEnumerationTest = "TD 9.16 - Enumeration Test";
const char* const kWakeEnabledTest = "TD 9.12 - Remote Wakeup Test - Enabled";
const char* const kWakeDisabledTest = "TD 9.12 - Remote Wakeup Test - Disabled";
const char* const kL1Test = "TD 9.21 - L1 Suspend/Resume Test";

// The SuperSpeed device of the shipped bench leaves, the USB 2 device under
// test comes in on the first USB 2 port.
kxtest::SuiteRunRequest SuiteRequest(const char* file, const std::string& profile, ERunType runType) {
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / file;
  request.benchActions = {"detach 0:5", "attach 0:1 " + profile};
  request.runType = runType;
  return request;
}

kxtest::SuiteRunResult RunCompliance(const std::string& profile) {
  return kxtest::RunSuiteFile(SuiteRequest("HsDevTestsCompliance.kxtests", profile, RUN_TYPE_COMPLIANCE));
}

void ExpectRan(const kxtest::SuiteRunResult& run) {
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  ASSERT_NE(run.Find(kDeviceDescriptorTest), nullptr) << run.output;
  ASSERT_NE(run.Find(kSummaryTest), nullptr) << run.output;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool Contains(const std::vector<std::string>& labels, const std::string& label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

class GoodProfileSuiteTest : public testing::TestWithParam<const char*> {};

TEST_P(GoodProfileSuiteTest, EveryTestPasses) {
  const kxtest::SuiteRunResult run = RunCompliance(GetParam());
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
  EXPECT_NE(run.output.find("TEST SUITE SUMMARY:\n    [ Fails (0); Aborts (0); Warnings (0) ]"), std::string::npos)
      << run.output;
}

INSTANTIATE_TEST_SUITE_P(Profiles, GoodProfileSuiteTest, testing::Values("hs2-good", "fs2-good", "ls2-good"));

// Each configuration of the device gets its interface association test.
TEST(GoodProfileSuiteTest, TheConfigurationsAreCountedFromTheDevice) {
  const kxtest::SuiteRunResult run = RunCompliance("hs2-good");
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(run.FindAll("TD 9.3 Interface Association Descriptor Test").size(), 2u);
  // Each configuration gets its configuration, interface and endpoint
  // tests; each other-speed configuration its other-speed tests.
  for (const char* label : {kConfigurationTest, kInterfaceTest, kEndpointTest, kHaltTest, kSetConfigurationTest,
                            kSuspendResumeTest, kWakeEnabledTest, kWakeDisabledTest, kOtherSpeedInterfaceTest, kOtherSpeedEndpointTest, kOtherSpeedTest,
                            kQualifierTest}) {
    EXPECT_EQ(run.FindAll(label).size(), 2u) << label;
  }
  // The enumeration test runs once, last, and every re-enumeration brings
  // the device back; its count lines reach the output window.
  EXPECT_EQ(run.FindAll(kEnumerationTest).size(), 1u);
  const auto lastTest = std::find_if(run.calls.rbegin(), run.calls.rend(),
                                     [](const kxtest::CallOutcome& call) { return call.passFailTest; });
  ASSERT_NE(lastTest, run.calls.rend());
  EXPECT_EQ(lastTest->label, kEnumerationTest);
  EXPECT_NE(run.output.find("Enumerated 200 iterations."), std::string::npos);
  EXPECT_NE(run.output.find("Recovered Device Under Test after device tree re-enumeration."), std::string::npos);
  // Configuration 0 holds three bulk and interrupt endpoints, configuration 1 two.
  EXPECT_EQ(Count(run.output, "Setting feature endpoint halt for endpoint"), 5u);
  // The first configuration declares remote wakeup: armed, the device wakes
  // its port; disarmed, it does not. The second configuration declares none.
  EXPECT_EQ(Count(run.output, "Received a remote wake up event\n"), 1u);
  EXPECT_EQ(Count(run.output, "Did not receive a wakeup event on the test device with remote wakeup disabled\n"), 1u);
  EXPECT_EQ(Count(run.output, "This configuration does not support remote wake up.  Test skipped\n"), 2u);
  // L1 once, at the baseline BESL value and at the first value in order.
  EXPECT_EQ(run.FindAll(kL1Test).size(), 1u);
  EXPECT_NE(run.output.find("4:  Attempting L1 with BESL value of 400\n"), std::string::npos);
  EXPECT_EQ(Count(run.output, "Port went to L1\n"), 2u);
  EXPECT_NE(run.output.find("Got device descriptor of Device Under Test"), std::string::npos);
  // The USB 2.1 device's BOS is read and checked; a USB 2.0 one stalls the request.
  EXPECT_NE(run.output.find("USB Version supported:  2.10"), std::string::npos);
  const kxtest::SuiteRunResult fullSpeed = RunCompliance("fs2-good");
  ASSERT_NO_FATAL_FAILURE(ExpectRan(fullSpeed));
  // A full-speed device has no other speed: none of the other-speed tests runs.
  EXPECT_EQ(fullSpeed.FindAll(kConfigurationTest).size(), 1u);
  for (const char* label : {kOtherSpeedInterfaceTest, kOtherSpeedEndpointTest, kOtherSpeedTest, kQualifierTest}) {
    EXPECT_TRUE(fullSpeed.FindAll(label).empty()) << label;
  }
  EXPECT_NE(fullSpeed.output.find("Device Under Test responded with a Request Error to a GET_DESCRIPTOR(BOS) request. "
                                  "(as expected)"),
            std::string::npos);
}

// The Debug suite asks the operator for its arguments; the scripted operator
// takes each prompt's default, and the run goes through on a good device.
TEST(DebugSuiteTest, RunsThroughOnAGoodDeviceWithTheScriptedOperator) {
  const kxtest::SuiteRunResult run =
      kxtest::RunSuiteFile(SuiteRequest("HsDevTestsDebug.kxtests", "hs2-good", RUN_TYPE_DEBUG));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_TRUE(run.promptMismatches.empty());
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
  EXPECT_NE(run.Find("Selectively enumerate device to Configured state"), nullptr);
}

struct FaultCase {
  const char* profile;
  // The labels of the tests that own the fault (a test in both of its
  // device states judges the same answer; a fault may break the rule of
  // more than one test by nature).
  std::vector<std::string> owners;
  std::vector<uint32_t> rows;  // its rows of the USB 2 catalogue
  // The one configuration (iteration of an iterating owner) the fault sits
  // in; the owner's other iterations pass. Nothing: every iteration fails.
  std::optional<size_t> iteration = std::nullopt;
  // Tests the fault leaves unable to run: they end aborted, never failed.
  std::vector<std::string> cannotRun = {};
  // A fault that no catalogue row names: the line of the owning test that reports it.
  const char* failLine = nullptr;
  // Other tests the same fault fails by their nature (their verdict only is
  // checked), each with its reason where the profile is listed.
  std::vector<std::string> alsoFails = {};
  // The owner's verdict: a fault found in a step that logs an abort line
  // ends the test aborted (with its failed row).
  Verdict ownerVerdict = Verdict::Failed;
};

class FaultyProfileSuiteTest : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultyProfileSuiteTest, OnlyTheOwningTestFails) {
  const FaultCase& c = GetParam();
  const kxtest::SuiteRunResult run = RunCompliance(c.profile);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  std::map<std::string, size_t> seen;  // calls of each label so far
  size_t ownerFailures = 0;
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    const size_t iteration = seen[call.label]++;
    const std::string context = std::string(c.profile) + ": " + call.label + " #" + std::to_string(iteration) + " " +
                                kxtest::VerdictName(call.verdict) + " [" + call.RowsText() + "]";
    if (Contains(c.cannotRun, call.label)) {
      EXPECT_EQ(call.verdict, Verdict::Aborted) << context;
      continue;
    }
    if (Contains(c.alsoFails, call.label)) {
      EXPECT_EQ(call.verdict, Verdict::Failed) << context;
      continue;
    }
    const bool owner = Contains(c.owners, call.label) && (!c.iteration || *c.iteration == iteration);
    if (!owner) {
      EXPECT_EQ(call.verdict, Verdict::Passed) << context;
      continue;
    }
    ++ownerFailures;
    EXPECT_EQ(call.verdict, c.ownerVerdict) << context;
    for (uint32_t row : c.rows) EXPECT_TRUE(call.Logged(kxtest::kUsb2Catalogue, row)) << context << " lacks " << row;
  }
  EXPECT_GE(ownerFailures, c.owners.size()) << c.profile;
  if (c.failLine != nullptr) { EXPECT_NE(run.output.find(c.failLine), std::string::npos) << c.profile; }
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, FaultyProfileSuiteTest,
    testing::Values(FaultCase{"hs2-ep0-8", {kDeviceDescriptorTest}, {21}},
                    FaultCase{"fs2-ep0-48", {kDeviceDescriptorTest}, {23}},
                    FaultCase{"hs2-misc-subclass-4", {kDeviceDescriptorTest}, {15}},
                    FaultCase{"hs2-bcd-0200-answers-bos", {kBosConfigured, kBosAddressed}, {9}},
                    FaultCase{"hs2-bcd-0200-bos-no-answer", {kBosConfigured, kBosAddressed}, {9}},
                    // TD 9.30 needs the BOS set of a device above 2.00: it
                    // cannot run without one; TD 9.21 fails its BOS read.
                    FaultCase{"hs2-bcd-0201-no-bos", {kBosConfigured, kBosAddressed}, {152, 239}, std::nullopt,
                              {kSummaryTest}, nullptr, {kL1Test}},
                    // The configuration set and its header.
                    FaultCase{"hs2-device-in-configuration", {kConfigurationTest}, {27}, 0},
                    FaultCase{"hs2-bus-502ma", {kConfigurationTest}, {295}, 1},
                    FaultCase{"hs2-self-declared-bus-powered", {kConfigurationTest}, {298}, 0},
                    FaultCase{"hs2-bus-declared-self-powered", {kConfigurationTest}, {298}},
                    FaultCase{"hs2-attributes-a1", {kConfigurationTest}, {290}, 0},
                    // Endpoints that bNumEndpoints does not count break the
                    // rule of all three tests of the set.
                    FaultCase{"hs2-endpoint-count", {kConfigurationTest, kInterfaceTest, kEndpointTest}, {}, 0},
                    // Interfaces and endpoints.
                    FaultCase{"hs2-alternate-0-2", {kInterfaceTest}, {48}, 0},
                    FaultCase{"hs2-isoch-mult1-512", {kEndpointTest}, {74}, 0},
                    FaultCase{"ls2-interrupt-interval-9", {kEndpointTest}, {81}},
                    // The other speed.
                    FaultCase{"hs2-other-speed-bit7-clear", {kOtherSpeedTest}, {291}, 0},
                    FaultCase{"hs2-qualifier-reserved-1", {kQualifierTest}, {95}},
                    FaultCase{"hs2-qualifier-ep0-48", {kQualifierTest}, {23}},
                    // Halts and alternate settings. An endpoint that does
                    // not halt, or stays halted, fails in each configuration.
                    FaultCase{"hs2-halt-not-shown", {kHaltTest}, {83}},
                    FaultCase{"hs2-halt-not-cleared", {kHaltTest}, {83}},
                    // A refused alternate setting fails TD 9.4's selection as well.
                    FaultCase{"hs2-alternate-1-stalls", {kHaltTest, kInterfaceTest}, {47}, 0},
                    // Suspend and resume: silent after its first resume, the device is found again by the
                    // re-enumeration, and the tests after TD 9.14 pass.
                    FaultCase{"hs2-silent-after-resume", {kSuspendResumeTest}, {12}, 0},
                    // Enumeration: these two are judged by their lines.
                    FaultCase{"hs2-lost-at-reset", {kEnumerationTest}, {}, std::nullopt, {},
                              "Enumeration failed at iteration"},
                    FaultCase{"hs2-full-speed-from-reset", {kEnumerationTest}, {}, std::nullopt, {},
                              "device enumerated at different speed: Full."},
                    // Remote wakeup, in the configuration that declares it.
                    FaultCase{"hs2-never-wakes", {kWakeEnabledTest}, {90}, 0},
                    FaultCase{"hs2-wakes-disarmed", {kWakeDisabledTest}, {89}, 0},
                    // The feature that is not kept fails the step that switches it on, in both forms.
                    FaultCase{.profile = "hs2-wake-feature-not-kept",
                              .owners = {kWakeEnabledTest, kWakeDisabledTest},
                              .rows = {84},
                              .iteration = 0,
                              .ownerVerdict = Verdict::Aborted},
                    // L1.
                    FaultCase{"hs2-l1-nyet", {kL1Test}, {249}},
                    FaultCase{"hs2-bcd-0210-no-extension", {kL1Test}, {248}},
                    FaultCase{"hs2-extension-without-lpm", {kL1Test}, {245}},
                    FaultCase{"hs2-besl-bit-clear", {kL1Test}, {247}}),
    [](const testing::TestParamInfo<FaultCase>& info) {
      std::string name = info.param.profile;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// The endpoint count's rows differ by test: the set's count (TD 9.2) and an
// interface's count (TD 9.4 and TD 9.5).
TEST(FaultyProfileSuiteTest, AnUncountedEndpointFailsEachTestWithItsOwnRow) {
  const kxtest::SuiteRunResult run = RunCompliance("hs2-endpoint-count");
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  for (const auto& [label, row] : std::vector<std::pair<std::string, uint32_t>>{
           {kConfigurationTest, 287}, {kInterfaceTest, 56}, {kEndpointTest, 56}}) {
    const kxtest::CallOutcome* call = run.Find(label);
    ASSERT_NE(call, nullptr) << label;
    EXPECT_TRUE(call->Logged(kxtest::kUsb2Catalogue, row)) << label << " [" << call->RowsText() << "]";
  }
}

// ---- The device under test below a high-speed hub (a bench of the tests) ----

std::filesystem::path HubBench() {
  const char* source = std::getenv("KX_TEST_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / "tests/modules/hsdevtests/bench/hs2_hub_bench.json";
}

// The hub on root port 1, and the device under test plugged into its port 1
// (so that the operator knows where to press the wake button).
kxtest::SuiteRunRequest HubRequest(const char* file, const std::string& hub, const std::string& device) {
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / file;
  request.bench = HubBench();
  request.benchActions = {"detach 0:1", "attach 0:1 " + hub, "detach 0:1/1", "attach 0:1/1 " + device};
  return request;
}

struct HubCase {
  const char* hub;     // the hub on root port 1
  const char* device;  // the device under test on its port 1
  const char* owner;   // the test that fails, or null
  uint32_t row;
  // Tests the fault fails by nature (their verdict only is checked): the
  // label and the iteration (-1: every one).
  std::vector<std::pair<std::string, int>> alsoFails = {};
};

class HubBenchSuiteTest : public testing::TestWithParam<HubCase> {};

// Suspend, resume and the re-enumerations go through the hub's port. Below
// a hub the whole tree's enumeration powers the hub's ports anew: the device
// is plugged in again, and silent after its first resume once more.
TEST_P(HubBenchSuiteTest, OnlyTheOwningTestFails) {
  const HubCase& c = GetParam();
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(HubRequest("HsDevTestsCompliance.kxtests", c.hub, c.device));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_NE(run.output.find("Enumerated 200 iterations."), std::string::npos);
  std::map<std::string, size_t> seen;
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    const size_t iteration = seen[call.label]++;
    const std::string context = std::string(c.hub) + ": " + call.label + " #" + std::to_string(iteration) + " [" +
                                call.RowsText() + "]";
    const auto byNature = std::find_if(c.alsoFails.begin(), c.alsoFails.end(), [&](const auto& also) {
      return also.first == call.label && (also.second < 0 || static_cast<size_t>(also.second) == iteration);
    });
    if (byNature != c.alsoFails.end()) {
      EXPECT_EQ(call.verdict, Verdict::Failed) << context;
    } else if (c.owner != nullptr && call.label == c.owner) {
      EXPECT_EQ(call.verdict, Verdict::Failed) << context;
      EXPECT_TRUE(call.Logged(kxtest::kUsb2Catalogue, c.row)) << context;
    } else {
      EXPECT_EQ(call.verdict, Verdict::Passed) << context;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Hubs, HubBenchSuiteTest,
                         testing::Values(HubCase{"hs2-hub", "hs2-good", nullptr, 0},
                                         // Powered anew by the re-enumeration, the device
                                         // is silent after the resume of its wake as well:
                                         // the tests after the first wake cannot read it.
                                         HubCase{"hs2-hub-silent-after-resume",
                                                 "hs2-silent-after-resume",
                                                 kSuspendResumeTest,
                                                 12,
                                                 {{kWakeDisabledTest, -1}, {kWakeEnabledTest, 1}, {kL1Test, -1}}}));

// Below a full-speed hub the device runs at full speed: TD 9.21 skips (a
// pass with its line), and the remote wakeup tests pass through the hub's port.
TEST(HubBenchSuiteTest, BelowAFullSpeedHubL1IsSkipped) {
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(
      HubRequest("HsDevTestsCompliance.kxtests", "fs2-hub", "hs2-good-below-fs-hub"));
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  const kxtest::CallOutcome* l1 = run.Find(kL1Test);
  ASSERT_NE(l1, nullptr) << run.output;
  EXPECT_EQ(l1->verdict, Verdict::Passed) << l1->RowsText();
  EXPECT_NE(run.output.find("Device Under Test is behind a FS hub.  Skipping L1 test."), std::string::npos);
  EXPECT_EQ(run.output.find("Attempting L1"), std::string::npos);
  for (const char* label : {kWakeEnabledTest, kWakeDisabledTest}) {
    for (const kxtest::CallOutcome* call : run.FindAll(label))
      EXPECT_EQ(call->verdict, Verdict::Passed) << label << " [" << call->RowsText() << "]";
  }
  EXPECT_NE(run.output.find("Received a remote wake up event\n"), std::string::npos);
}

// A controller below interface version 1.00 whose USB 2 ports do not
// announce L1: TD 9.21 cannot be carried out (failed and aborted); the
// other tests keep their verdicts.
TEST(NoL1cBenchSuiteTest, TheL1TestCannotRunOnAPortWithoutL1) {
  const char* source = std::getenv("KX_TEST_SOURCE_DIR");
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / "HsDevTestsCompliance.kxtests";
  request.bench = std::filesystem::path(source ? source : ".") / "tests/modules/hsdevtests/bench/hs2_no_l1c_bench.json";
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    EXPECT_EQ(call.verdict, call.label == kL1Test ? Verdict::Aborted : Verdict::Passed)
        << call.label << " [" << call.RowsText() << "]";
  }
  EXPECT_NE(run.output.find("Parent port of DUT does not support L1C. \n"), std::string::npos);
}

// The L1 debug test with the device ending L1: the operator picks the first
// value and "Device", and presses the wake button before OK. A device that
// never signals leaves its link in L1.
struct L1DeviceCase {
  const char* profile;
  const char* linkLine;
};

class L1DebugSuiteTest : public testing::TestWithParam<L1DeviceCase> {};

TEST_P(L1DebugSuiteTest, TheDeviceEndsL1AtTheOperatorsPress) {
  kxtest::SuiteRunRequest request = SuiteRequest("HsDevTestsDebug.kxtests", GetParam().profile, RUN_TYPE_DEBUG);
  request.responder = [&request](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (prompt.kind == promptkit::PromptKind::YesNo &&
        prompt.text.starts_with(u"Do you want software to resume the port"))
      return promptkit::ScriptStep::No();
    return kxtest::BenchOperatorAnswer(prompt, bench, request.benchActions);
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  const kxtest::CallOutcome* debug = run.Find("L1 Suspend/Resume Debug Test");
  ASSERT_NE(debug, nullptr) << run.output;
  EXPECT_EQ(debug->verdict, Verdict::Passed) << debug->RowsText();
  EXPECT_NE(run.output.find("0:  Attempting L1 with BESL value of 125\n"), std::string::npos);
  EXPECT_NE(run.output.find(GetParam().linkLine), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Profiles, L1DebugSuiteTest,
                         testing::Values(L1DeviceCase{"hs2-good", "Parent port link state after resume = 0\n"},
                                         L1DeviceCase{"hs2-never-wakes", "Parent port link state after resume = 2\n"}));

// A high-speed USB Type-C bridge: armed before each remote wakeup test and
// its notification read collected by the clean-up; it wakes its port armed
// and stays asleep disarmed.
TEST(BridgeSuiteTest, AHighSpeedBridgePassesTheRemoteWakeupTests) {
  const kxtest::SuiteRunResult run = RunCompliance("hs2-bridge");
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  for (const char* label : {kWakeEnabledTest, kWakeDisabledTest}) {
    const kxtest::CallOutcome* call = run.Find(label);
    ASSERT_NE(call, nullptr) << label;
    EXPECT_EQ(call->verdict, Verdict::Passed) << label << " [" << call->RowsText() << "]";
  }
  EXPECT_EQ(Count(run.output, "Initializing USB Type-C\u2122 Bridge for Remote Wake Capability."), 2u) << run.output;
  EXPECT_EQ(run.output.find("Unable to initialize USB Type-C Bridge"), std::string::npos);
  EXPECT_EQ(Count(run.output, "Received a remote wake up event\n"), 1u);
}

// ---- The current measurement ----

struct CurrentCase {
  const char* name;
  bool belowHub;
};

class CurrentSuiteTest : public testing::TestWithParam<CurrentCase> {};

// Each configuration: the configured-current prompt that closes by itself,
// then the suspended measurement with no time-out; the operator presses OK.
TEST_P(CurrentSuiteTest, RunsThroughWithTheScriptedOperator) {
  const kxtest::SuiteRunRequest request = GetParam().belowHub
                                              ? HubRequest("HsDevTestsCurrent.kxtests", "hs2-hub", "hs2-good")
                                              : SuiteRequest("HsDevTestsCurrent.kxtests", "hs2-good",
                                                             RUN_TYPE_COMPLIANCE);
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  EXPECT_TRUE(run.promptMismatches.empty());
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
  std::vector<std::pair<std::u16string, uint32_t>> measured;  // text and time-out
  for (const promptkit::PromptRecord& prompt : run.prompts)
    if (prompt.text.rfind(u"Measure ", 0) == 0) measured.emplace_back(prompt.text, prompt.timeout);
  const uint32_t forever = 0xFFFFFFFFu;
  auto configured = [](const char16_t* index) {
    return std::u16string(u"Measure Configured Current for configuration [") + index +
           u"] now.  Validate with Maximum Current value reported in Config Descriptor shown in the display window.  "
           u"Hit OK to proceed";
  };
  auto suspended = [](const char16_t* index) {
    return std::u16string(u"Measure Suspended Current for configuration [") + index +
           u"] now.  Validate with Maximum Current value reported in Config " + index +
           u" Descriptor shown in the display window.\n\nHit OK to proceed";
  };
  const std::vector<std::pair<std::u16string, uint32_t>> expected = {
      {configured(u"0"), 15000}, {suspended(u"0"), forever}, {configured(u"1"), 15000}, {suspended(u"1"), forever}};
  EXPECT_EQ(measured, expected);
  // The second configuration declares 500 mA (bMaxPower 0xFA).
  EXPECT_NE(run.output.find("Maximum Current for Configuration Index 0: 100mA"), std::string::npos);
  EXPECT_NE(run.output.find("Maximum Current for Configuration Index 1: 500mA"), std::string::npos);
  EXPECT_EQ(Count(run.output, "Get Device Descriptor succeeded after resuming device."), 2u);
}

INSTANTIATE_TEST_SUITE_P(Places, CurrentSuiteTest,
                         testing::Values(CurrentCase{"RootPort", false}, CurrentCase{"HubPort", true}),
                         [](const testing::TestParamInfo<CurrentCase>& info) { return std::string(info.param.name); });

// The operator unplugs the device while measuring its suspended current: it
// does not answer after the resume and is not found again, so the context
// loses it, and the next configuration's test stops at its validation.
TEST(CurrentSuiteTest, ADeviceLostWhileSuspendedLeavesTheNextTestsNoDevice) {
  kxtest::SuiteRunRequest request = SuiteRequest("HsDevTestsCurrent.kxtests", "hs2-good", RUN_TYPE_COMPLIANCE);
  request.responder = [](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (prompt.text.starts_with(u"Measure Suspended Current for configuration [0]"))
      return kxtest::PerformFirst(bench, "detach 0:1");
    return kxtest::DefaultAnswer(prompt);
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  const std::vector<const kxtest::CallOutcome*> suspend = run.FindAll("Check Suspend Current");
  ASSERT_EQ(suspend.size(), 2u) << run.output;
  // Row 12, and the abort lines of a device that could not be found again
  // (the bus is empty: no device at all).
  EXPECT_EQ(suspend[0]->verdict, Verdict::Aborted) << run.output;
  EXPECT_TRUE(suspend[0]->Logged(kxtest::kUsb2Catalogue, 12)) << suspend[0]->RowsText();
  EXPECT_NE(run.output.find("Couldn't reenumerate device. (Status = 0x80007009)"), std::string::npos);
  EXPECT_NE(run.output.find("Couldn't Resume Device Under Test. (Status = 0x80007009)"), std::string::npos);
  EXPECT_EQ(suspend[1]->verdict, Verdict::Aborted);
  EXPECT_TRUE(suspend[1]->rows.empty()) << suspend[1]->RowsText();
  EXPECT_NE(run.output.find("Invalid input arguments received: NULL Device Under Test."), std::string::npos);
  EXPECT_EQ(run.output.find("Check Suspend Current (Configuration Index 1)"), std::string::npos);
}

// A device descriptor of bLength 0x11 is refused by the suite start, which
// reads the release number from a descriptor it requires to be whole: the
// suite ends there, failed, and TD 9.1 never runs (its row 16 is judged in
// the unit table of the device descriptor checks).
TEST(SuiteStartTest, ADeviceDescriptorOfLength0x11EndsTheSuiteAtItsStart) {
  const kxtest::SuiteRunResult run = RunCompliance("hs2-length-11");
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_EQ(run.Find(kDeviceDescriptorTest), nullptr);
  EXPECT_NE(run.output.find("Incorrect device descriptor length : 11"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Initialization failed.  Aborting test suite."), std::string::npos) << run.output;
}

}  // namespace
