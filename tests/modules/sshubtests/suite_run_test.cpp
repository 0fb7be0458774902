// The hub suites run end to end as Workbench runs them: suite file, engine,
// suite start with the operator's hub choice, every test, suite close;
// headless on the hub benches in virtual time. On the good hubs every test
// passes, on one host and on two; on each faulty hub exactly the owning test
// fails with the USB 3 row that names the fault, and the others keep their
// verdicts; after every two-host test the SuperSpeed-only controller is the
// current one.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>
#include <rigsim/bench.h>
#include <rigsim/hub_model.h>

namespace {

using kxtest::Verdict;

const char* const kTd1002 = "TD 10.02 Enhanced SS Hub Device Descriptor Test on single host";
const char* const kTd1003 = "TD 10.03 Enhanced SS Hub Configuration Descriptor Test";
const char* const kTd1004 = "TD 10.04 Enhanced SS Hub Interface Descriptor Test";
const char* const kTd1005 = "TD 10.05 Enhanced SS Hub Endpoint Descriptor Test";
const char* const kTd1006 = "TD 10.06 Enhanced SS Hub Endpoint Companion Descriptor Test";
const char* const kTd1007 = "TD 10.07 Enhanced SS Hub BOS Descriptor Test on single host";
const char* const kTd1008 = "TD 10.08 Enhanced SS Hub Descriptor Test";
const char* const kTd1009 = "TD 10.09 Invalid Standard Request Parameters Test";
const char* const kTd1010 = "TD 10.10 US Ports State Transition to U0 Test";
const char* const kTd1015 = "TD 10.15 Hub Port Numbering Test on single host";
const char* const kTd1015Two = "TD 10.15 Hub Port Numbering Test on two hosts";
const char* const kTd1002Two = "TD 10.02 Enhanced SS Hub Device Descriptor Test on two hosts";
const char* const kTd1007Two = "TD 10.07 Enhanced SS Hub BOS Descriptor Test on two hosts";
const char* const kTd1019 = "TD 10.19 Hub Port Remote Wakeup";
const char* const kTd1022 = "TD 10.22 Hub Port Detach Device Suspended";
const char* const kTd1021 = "TD 10.21 Port Power Off Suspended Port";
const char* const kTd1020 = "TD 10.20 Hub Port Hot Plug";
const char* const kTd1017 = "TD 10.17 Hub Global Suspend and Remote Wakeup";
const char* const kTd1025 = "TD 10.25 Unacknowledged Connection And Remote Wake";
const char* const kTd1001 = "TD 10.01 Port Status Change Bits Default Value Test";
const char* const kTd1016 = "TD 10.16 Remote Wake Mask Reset Test";
const char* const kTd1011 = "TD 10.11 Enhanced SS Hub Port Power Test";
const char* const kTd1012 = "TD 10.12 Hub Power Operating Mode Test";
const char* const kTd1013 = "TD 10.13 Port Config Error Test";
const char* const kTd1014 = "TD 10.14 Reset Powered-Off Ports Test";
const char* const kTd1023 = "TD 10.23 Over-Current Test on single host";
const char* const kTd1027 = "TD 10.27 Enhanced SS Hub Gen2 Downstream Facing Ports Test";

std::filesystem::path Bench(const char* name) { return kxtest::BinDir() / "benches" / name; }

// A Gen 2 hub ("ssp-...") goes to the Gen 2 port 8, the others to port 5.
kxtest::SuiteRunRequest OneHost(const char* suite, const std::string& hub, ERunType runType) {
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / suite;
  request.bench = Bench("ss-hubs.json");
  request.runType = runType;
  const std::string port = hub.rfind("ssp-", 0) == 0 ? "0:8" : "0:5";
  request.benchActions = {"detach 0:5", "attach " + port + " " + hub};
  return request;
}

kxtest::SuiteRunRequest TwoHosts(const char* suite, const std::string& hub) {
  kxtest::SuiteRunRequest request;
  request.suite = suite[0] == '/' ? std::filesystem::path(suite) : kxtest::BinDir() / suite;
  request.bench = Bench("ss-hubs-dual-host.json");
  request.benchActions = {"detach 0:1", "attach 0:1 " + hub};
  // The SuperSpeed-only controller first, then the one with the paired USB 2 ports.
  request.script = {promptkit::ScriptStep::Choose(0), promptkit::ScriptStep::Choose(1)};
  return request;
}

// After the suite every port of the hub under test (at `place`) is powered:
// the power tests leave none switched off. Filled in by the request's
// afterRun; the ports that were not.
struct PortsLeft {
  bool hubFound = false;
  std::vector<uint32_t> unpowered;
};

void WatchPorts(kxtest::SuiteRunRequest& request, const std::string& place, PortsLeft& left) {
  request.afterRun = [place, &left](rigsim::Bench& bench) {
    const auto parsed = rigsim::ParseBenchAction("detach " + place);
    const auto* action = std::get_if<rigsim::BenchAction>(&parsed);
    if (action == nullptr || action->controller >= bench.ControllerCount()) return;
    std::shared_ptr<rigsim::DeviceModel> device = bench.Controller(action->controller).PluggedDevice(action->port);
    for (uint8_t port : action->hubPorts) {
      auto* above = dynamic_cast<rigsim::HubModel*>(device.get());
      device = above != nullptr ? above->PluggedDevice(port) : nullptr;
    }
    auto* hub = dynamic_cast<rigsim::HubModel*>(device.get());
    if (hub == nullptr) return;
    left.hubFound = true;
    for (uint8_t port = 1; port <= hub->Spec().ports; ++port)
      if ((hub->PortStatus(port) & 0x200) == 0) left.unpowered.push_back(port);
  };
}

void ExpectRan(const kxtest::SuiteRunResult& run, const char* first) {
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  EXPECT_TRUE(run.operatorErrors.empty());
  ASSERT_NE(run.Find(first), nullptr) << run.output;
}

bool Contains(const std::vector<std::string>& labels, const std::string& label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// ---- good hubs ----

struct GoodCase {
  const char* suite;
  const char* hub;
  ERunType runType;
};

class GoodHubSuiteTest : public testing::TestWithParam<GoodCase> {};

TEST_P(GoodHubSuiteTest, EveryTestPasses) {
  kxtest::SuiteRunRequest request = OneHost(GetParam().suite, GetParam().hub, GetParam().runType);
  PortsLeft left;
  WatchPorts(request, GetParam().hub[2] == 'p' ? "0:8" : "0:5", left);
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, kTd1015));
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
  EXPECT_EQ(run.testsRun, GetParam().runType == RUN_TYPE_DEBUG ? 28u : 27u);
  EXPECT_TRUE(left.hubFound);
  EXPECT_EQ(left.unpowered, std::vector<uint32_t>{}) << "every port powered after the suite";
  // The operator plugged the second hub into every port in turn.
  for (const char* line : {"HS and Enhanced SS devices are both on port 1", "HS and Enhanced SS devices are both on port 4",
                           "Found hub on Enhanced SS port 4", "Reported number of ports: 4.",
                           // The scenarios ran to their ends: the wakes were seen where they must be.
                           "TD 10.19 Hub Port Remote Wakeup on port [1]", "No port notification on port 1 (as expected).",
                           "Parent port saw remote wakeup \n", "Parent port is in U0 \n",
                           "Parent Port has left U3 in 0.010 seconds.", "Parent port saw remote wakeup\n",
                           "Link went into U0 (as expected).",
                           // The hub came back after its unplugging, and lived through three resets.
                           "Found hub at location: Root Port: ",
                           "All change bits for port #4 are cleared. (as expected)",
                           "Disconnect and power cycle and re-enumerate the hub."}) {
    EXPECT_NE(run.output.find(line), std::string::npos) << line;
  }
  EXPECT_NE(run.output.find("Invalid Standard Request Parameters Test"), std::string::npos);
  // TD 10.10: the upstream link reached U1 and U2 on its own, and the
  // operator, answering from the analyzer's record, said Yes to each of the
  // nine questions about the trace.
  for (const char* line : {"Interrupt IN endpoint returned NRDY.", "Hub US port transitioned to U1.",
                           "US port resumed to U0.", "Hub US port transitioned to U2.", "Hub US port resumed to U0.",
                           "US port resumed from U1 to U0 after DS device detached.",
                           "US port resumed from U2 to U0 after DS device detached.",
                           "Hub US port initiated U1 entry and was rejected by link partner (correct behavior).",
                           "Hub US port initiated U2 entry and was rejected by link partner (correct behavior).",
                           "US port remains in U0.", "US port transitioned to U3."}) {
    EXPECT_NE(run.output.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(std::count_if(run.prompts.begin(), run.prompts.end(),
                          [](const promptkit::PromptRecord& p) {
                            return p.kind == promptkit::PromptKind::YesNo && p.text.starts_with(u"Stop recording.");
                          }),
            9);
}

INSTANTIATE_TEST_SUITE_P(Hubs, GoodHubSuiteTest,
                         testing::Values(GoodCase{"SsHubTestsCompliance.kxtests", "ss-hub", RUN_TYPE_COMPLIANCE},
                                         GoodCase{"SsHubTestsCompliance.kxtests", "ssp-hub", RUN_TYPE_COMPLIANCE},
                                         GoodCase{"SsHubTestsDebug.kxtests", "ss-hub", RUN_TYPE_DEBUG}),
                         [](const testing::TestParamInfo<GoodCase>& info) {
                           return std::string(info.param.runType == RUN_TYPE_DEBUG ? "Debug_" : "Compliance_") +
                                  (info.param.hub[2] == 'p' ? "Gen2" : "Gen1");
                         });

TEST(GoodHubSuiteTest, TheGen2HubShowsItsSuperSpeedPlusCapabilityAndPtm) {
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(OneHost("SsHubTestsCompliance.kxtests", "ssp-hub", RUN_TYPE_COMPLIANCE));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, kTd1007));
  EXPECT_NE(run.output.find("Hub Under Test is Gen 2 capable."), std::string::npos);
  EXPECT_NE(run.output.find("Hub Under Test supports PTM."), std::string::npos);
  EXPECT_NE(run.output.find("GetPortStatus request failed (as expected)."), std::string::npos);
}

// ---- faulty hubs ----

struct FaultCase {
  const char* hub;
  const char* owner;
  std::vector<uint32_t> rows;  // its USB 3 rows
  Verdict verdict = Verdict::Failed;
  // Tests the fault also fails by their nature (their verdict only is checked).
  std::vector<std::string> alsoFails = {};
  const char* line = nullptr;  // a line the owning test writes
  std::vector<uint32_t> usb2Rows = {};  // its USB 2 rows
};

class FaultyHubSuiteTest : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultyHubSuiteTest, OnlyTheOwningTestFails) {
  const FaultCase& c = GetParam();
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(OneHost("SsHubTestsCompliance.kxtests", c.hub, RUN_TYPE_COMPLIANCE));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, kTd1002));
  bool ownerSeen = false;
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    if (call.label == c.owner) {
      ownerSeen = true;
      EXPECT_EQ(call.verdict, c.verdict) << c.hub << ": " << call.label << " [" << call.RowsText() << "]";
      for (uint32_t row : c.rows) EXPECT_TRUE(call.Logged(kxtest::kUsb3Catalogue, row)) << c.hub << ": " << row << " [" << call.RowsText() << "]";
      for (uint32_t row : c.usb2Rows) EXPECT_TRUE(call.Logged(kxtest::kUsb2Catalogue, row)) << c.hub << ": " << row << " [" << call.RowsText() << "]";
      if (c.line != nullptr) {
        EXPECT_NE(run.output.find(c.line), std::string::npos) << c.hub << ": " << c.line;
      }
    } else if (Contains(c.alsoFails, call.label)) {
      EXPECT_NE(call.verdict, Verdict::Passed) << c.hub << ": " << call.label;
    } else {
      EXPECT_EQ(call.verdict, Verdict::Passed) << c.hub << ": " << call.label << ": "
                                               << kxtest::VerdictName(call.verdict) << " [" << call.RowsText() << "]";
    }
  }
  EXPECT_TRUE(ownerSeen) << c.owner;
}

// A hub whose descriptor announces no downstream port: TD 10.08 fails the
// field; in the port tests the port loops run no pass, so each passes on
// what it did check (TD 10.16 finds no accessible port, TD 10.15 nothing to
// scan).
TEST(SsHubWithoutPortsSuiteTest, ThePortLoopsRunNoPassAndThePortTestsPass) {
  const kxtest::SuiteRunResult run =
      kxtest::RunSuiteFile(OneHost("SsHubTestsCompliance.kxtests", "ss-hub-0-ports", RUN_TYPE_COMPLIANCE));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, kTd1002));
  const kxtest::CallOutcome* descriptor = run.Find(kTd1008);
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(descriptor->verdict, Verdict::Failed) << descriptor->RowsText();
  const char* const kTd1024 = "TD 10.24 Inaccessible Port Consistency Check Test";
  for (const char* test : {kTd1001, kTd1012, kTd1015, kTd1016, kTd1024}) {
    const kxtest::CallOutcome* call = run.Find(test);
    ASSERT_NE(call, nullptr) << test << "\n" << run.output;
    EXPECT_EQ(call->verdict, Verdict::Passed) << test << ": " << kxtest::VerdictName(call->verdict) << " ["
                                              << call->RowsText() << "]";
  }
  EXPECT_NE(run.output.find("User Declares HUT has no accessible ports."), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Hubs, FaultyHubSuiteTest,
    testing::Values(FaultCase{"ss-hub-same-pid", kTd1002, {389}},
                    FaultCase{"ss-hub-other-cid", kTd1002, {194}},
                    // A USB 2 half at 2.00 has no BOS set: TD 10.07's second pass cannot read one.
                    FaultCase{"ss-hub-usb2-bcd-0200", kTd1002, {163}, Verdict::Failed, {kTd1007}},
                    FaultCase{"ss-hub-bcd-0310", kTd1002, {793}},
                    // Without a whole Container ID TD 10.01 cannot know its hub again.
                    FaultCase{"ss-hub-cid-cut", kTd1002, {193}, Verdict::Failed, {kTd1001}},
                    FaultCase{"ss-hub-two-endpoints", kTd1003, {818}, Verdict::Failed, {kTd1005}},
                    FaultCase{"ss-hub-two-endpoints", kTd1005, {826}, Verdict::Failed, {kTd1003}},
                    // Without a local power source its local power status reads lost: TD 10.11 wants it good.
                    FaultCase{"ss-hub-bus-powered", kTd1003, {}, Verdict::Aborted, {kTd1011}},
                    FaultCase{"ss-hub-ep-attributes-03", kTd1005, {833}},
                    // Its status change endpoint cannot be read: the detach and the plug go
                    // unseen, and the analyzer shows no NRDY from it.
                    FaultCase{"ss-hub-ep-packet-0102", kTd1005, {835}, Verdict::Failed, {kTd1022, kTd1020, kTd1010, kTd1023}},
                    // A status change endpoint of wMaxPacketSize 0 opens as described and carries no change
                    // bitmap: the endpoint test names the size, the tests that wait for a change see none.
                    FaultCase{"ss-hub-ep-packet-0", kTd1005, {834}, Verdict::Failed, {kTd1022, kTd1020, kTd1023}},
                    FaultCase{"ss-hub-no-companion", kTd1006, {343, 344, 67}, Verdict::Aborted},
                    FaultCase{"ssp-hub-no-ptm", kTd1007, {850, 851, 852}},
                    FaultCase{"ssp-hub-attributes-123", kTd1007, {849}},
                    // The rig cannot work out the link of a device below a hub whose
                    // SuperSpeedPlus capability is cut short: TD 10.15 finds no second hub,
                    // TD 10.10 no device to detach.
                    FaultCase{"ssp-hub-plus-short", kTd1007, {845}, Verdict::Failed,
                              {kTd1010, kTd1015, kTd1019, kTd1022, kTd1021, kTd1017, kTd1027}},
                    FaultCase{"ss-hub-hub-status-2", kTd1009, {914}},
                    FaultCase{"ss-hub-depth-no-answer", kTd1009, {53}},
                    FaultCase{"ss-hub-descriptor-24", kTd1009, {903}},
                    FaultCase{"ss-hub-isoch-delay-stall", kTd1009, {889}},
                    FaultCase{"ss-hub-descriptor-length-0b", kTd1008, {853}},
                    FaultCase{"ss-hub-switching-mode-2", kTd1008, {858}},
                    FaultCase{"ss-hub-characteristics-bit-5", kTd1008, {864}},
                    FaultCase{"ss-hub-header-decode-11", kTd1008, {869}},
                    FaultCase{"ss-hub-delay-401", kTd1008, {871}},
                    FaultCase{"ss-hub-delay-0", kTd1008, {875}},
                    FaultCase{"ss-hub-removable-bit-0", kTd1008, {874}},
                    FaultCase{"ss-hub-removable-port-5", kTd1008, {874}},
                    // Connectors 5 to 15 reach no USB 2 port: the operator gives up on TD 10.15 there.
                    // The suite takes its port count from the descriptor: the scenarios refuse to start.
                    FaultCase{"ss-hub-16-ports", kTd1008, {876, 1025}, Verdict::Failed,
                              {kTd1010, kTd1015, kTd1019, kTd1022, kTd1021, kTd1020, kTd1017, kTd1025, kTd1001,
                               kTd1016, kTd1011, kTd1014, kTd1023}},
                    // TD 10.09 asks for the descriptor of index 1 too.
                    FaultCase{"ss-hub-descriptor-index-1", kTd1008, {902}, Verdict::Failed, {kTd1009}},
                    // TD 10.09 asks port 5 too.
                    FaultCase{"ss-hub-status-port-5", kTd1008, {855}, Verdict::Failed, {kTd1009},
                              "GetPortStatus failed on port #5."},
                    FaultCase{"ss-hub-usb2-numbering", kTd1015, {503}},
                    // Connector 4 reaches no USB 2 port: the operator gives up there.
                    FaultCase{"ss-hub-usb2-3-ports", kTd1015, {}, Verdict::Aborted, {},
                              "bNbrPorts field in Enhanced SuperSpeed hub descriptor greater than bNbrPorts field in "
                              "USB 2.0 descriptor."},
                    // ---- the scenarios ----
                    // The change the wake left notifies; TD 10.19 finds it in the port's word too.
                    FaultCase{"ss-hub-wake-reports-change", kTd1017, {}, Verdict::Failed, {kTd1019},
                              "Port notification on port 1"},
                    // The port stays in U3: nothing reaches the host either.
                    FaultCase{"ss-hub-wake-not-resumed", kTd1019, {}, Verdict::Failed, {kTd1017}, nullptr, {437}},
                    FaultCase{"ss-hub-wake-not-resumed", kTd1017, {413}, Verdict::Failed, {kTd1019}},
                    FaultCase{"ss-hub-wake-not-carried", kTd1017, {413}, Verdict::Failed, {}, "Timeout or user hit OK."},
                    FaultCase{"ss-hub-wake-disturbs-others", kTd1019, {}, Verdict::Failed, {kTd1017}, nullptr, {426}},
                    FaultCase{"ss-hub-wake-disturbs-others", kTd1017, {}, Verdict::Failed, {kTd1019},
                              "Non test ports changed status."},
                    FaultCase{"ss-hub-detach-keeps-link", kTd1022, {445}},
                    // A powered-off port showing SS.Disabled is no port in Rx.Detect for TD 10.14 either.
                    FaultCase{"ss-hub-power-off-disabled", kTd1021, {895}, Verdict::Failed, {kTd1014}},
                    FaultCase{"ss-hub-hot-plug-link-change", kTd1020, {}, Verdict::Failed, {},
                              "Error: status of the port under test after device connection is incorrect."},
                    FaultCase{"ss-hub-ignores-pending", kTd1025, {37, 111, 145}, Verdict::Failed, {},
                              "Parent Port has not left U3 after 5.000 seconds."},
                    // ---- the upstream link ----
                    FaultCase{"ss-hub-status-data-when-idle", kTd1010, {746}},
                    // Without U1 there is nothing to resume from, and the wake phase cannot start.
                    FaultCase{"ss-hub-no-u1-entry", kTd1010, {574, 576, 578}, Verdict::Aborted, {},
                              "Hub US port did not transition to U1."},
                    FaultCase{"ss-hub-never-u2", kTd1010, {575, 577, 579}, Verdict::Aborted, {},
                              "Hub US port did not transition to U2."},
                    FaultCase{"ss-hub-late-u0", kTd1010, {574, 575}},
                    FaultCase{"ss-hub-no-exit-for-downstream", kTd1010, {576, 577, 578, 579}},
                    FaultCase{"ss-hub-ignores-rejection", kTd1010, {580, 585, 581, 586}, Verdict::Failed, {},
                              "US port did not remain in U0."},
                    FaultCase{"ss-hub-late-u3-exit", kTd1010, {582}, Verdict::Failed, {},
                              "Hub US port did not resume from U3 to U0 (Status = 0x00000003)."},
                    // ---- port power, the power modes, the configuration error ----
                    // The scenario that powers its port off finds the next one off too.
                    FaultCase{"ss-hub-power-off-neighbour", kTd1011, {}, Verdict::Failed, {kTd1021},
                              "PORT_POWER is off on port 2\n"},
                    // TD 10.14 and the power-off scenario see the connection too.
                    FaultCase{"ss-hub-connected-without-power", kTd1011, {}, Verdict::Failed, {kTd1014, kTd1021},
                              "CCS = 1 on port with PP=0; port #1\n"},
                    FaultCase{"ss-hub-dual-no-power-change", kTd1012, {910, 749}},
                    // Gone from the bus, it answers no more requests: the test ends as an abort after the line.
                    FaultCase{"ss-hub-dual-leaves-bus", kTd1012, {772}, Verdict::Aborted, {},
                              "Parent port of hub reported connect change.  Hub should not have disconnected on removal "
                              "of local power."},
                    FaultCase{"ss-hub-dual-powers-ports", kTd1012, {774}},
                    // The local power's return must set C_HUB_LOCAL_POWER again.
                    FaultCase{"ss-hub-dual-silent-return", kTd1012, {910}},
                    FaultCase{"ss-hub-dual-power-change-stuck", kTd1012, {890}},
                    FaultCase{"ss-hub-dual-power-change-kept", kTd1012, {922}},
                    // The hub's bit in every change bitmap also upsets the tests that wait for a port's.
                    FaultCase{"ss-hub-power-change-at-attach", kTd1012, {910}, Verdict::Failed,
                              {kTd1010, kTd1022, kTd1020, kTd1011}},
                    FaultCase{"ss-hub-dual-power-change-at-attach", kTd1012, {910}, Verdict::Failed,
                              {kTd1010, kTd1022, kTd1020, kTd1011}},
                    FaultCase{"ss-hub-dual-power-good-on-clear", kTd1012, {909}},
                    FaultCase{"ss-hub-config-error-silent", kTd1013, {978}},
                    FaultCase{"ss-hub-config-error-kept", kTd1013, {981}},
                    FaultCase{"ss-hub-no-warm-reset", kTd1013, {485}},
                    FaultCase{"ss-hub-config-error-stuck", kTd1013, {896}},
                    FaultCase{"ss-hub-config-error-unpowered", kTd1013, {979}},
                    // An error line alone: the test's status is left as it is.
                    FaultCase{"ss-hub-config-error-reset-clears", kTd1013, {}, Verdict::Passed, {},
                              "C_PORT_CONFIG_ERROR bit was cleared unexpectedly."},
                    FaultCase{"ss-hub-config-error-connected", kTd1013, {960}, Verdict::Failed, {},
                              "CurrentConnectStatus should be 0.\n"},
                    FaultCase{"ss-hub-resets-powered-off", kTd1014, {473}, Verdict::Failed, {},
                              "PLS is 0 after SetPortFeature(PORT_RESET)."},
                    // ---- a fresh attach and the resets ----
                    FaultCase{"ss-hub-power-on-link-change", kTd1001, {980}, Verdict::Failed, {},
                              "C_PORT_LINK_STATE bit should be 0 directly after Enumeration."},
                    // On a root port: the wake shows there first, then the row.
                    FaultCase{"ss-hub-wake-mask-kept", kTd1016, {1012}, Verdict::Failed, {},
                              "UFP resumed to U0 on DFP connect.  Conn_RWEnable was not cleared by Warm reset\n"},
                    FaultCase{"ss-hub-wake-mask-kept", kTd1016, {1012}, Verdict::Failed, {},
                              "Wakeup signal detected on root port."}),
    [](const testing::TestParamInfo<FaultCase>& info) {
      std::string name = std::string(info.param.hub) + "_" + std::to_string(info.index);
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// ---- TD 10.08 alone: the walk of the announced ports reaches the last one ----

// The compliance suite with TD 10.08 its only pass/fail test: a hub whose
// last port cannot be read would leave the port numbering test waiting for
// an operator's Abort, which the bench's operator never gives.
std::filesystem::path HubDescriptorSuite() {
  std::ifstream in(kxtest::BinDir() / "SsHubTestsCompliance.kxtests");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string open = "<Function name=\"", close = "</Function>";
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    const size_t end = text.find(close, at);
    if (end == std::string::npos) break;
    const std::string function = text.substr(at, end - at);
    const std::string tag = function.substr(0, function.find('>'));
    if (tag.find("type=\"PassFailTest\"") == std::string::npos || tag.find(kTd1008) != std::string::npos) {
      at = end;
      continue;
    }
    text.erase(at, end + close.size() - at);
  }
  const std::filesystem::path suite = kxtest::HarnessFolder() / "ss-hub-descriptor-alone.kxtests";
  std::ofstream(suite) << text;
  return suite;
}

struct LastPortCase {
  const char* hub;
  Verdict verdict;
  std::vector<uint32_t> rows;
  const char* line;
};

class LastPortSuiteTest : public testing::TestWithParam<LastPortCase> {};

TEST_P(LastPortSuiteTest, TheWalkReachesTheLastPort) {
  const LastPortCase& c = GetParam();
  kxtest::SuiteRunRequest request = OneHost("SsHubTestsCompliance.kxtests", c.hub, RUN_TYPE_COMPLIANCE);
  request.suite = HubDescriptorSuite();
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, kTd1008));
  EXPECT_EQ(std::count_if(run.calls.begin(), run.calls.end(), [](const kxtest::CallOutcome& o) { return o.passFailTest; }),
            1);
  const kxtest::CallOutcome* call = run.Find(kTd1008);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->verdict, c.verdict) << c.hub << " [" << call->RowsText() << "]\n" << run.output;
  for (uint32_t row : c.rows) EXPECT_TRUE(call->Logged(kxtest::kUsb3Catalogue, row)) << row << " [" << call->RowsText() << "]";
  EXPECT_NE(run.output.find(c.line), std::string::npos) << c.line << "\n" << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Hubs, LastPortSuiteTest,
    testing::Values(
        // GetPortStatus of its last port, port 4, stalls: its only fault.
        LastPortCase{"ss-hub-status-port-4-stalls", Verdict::Failed, {855}, "GetPortStatus failed on port #4."},
        // Its last port holds a device that cannot be removed: a good hub.
        LastPortCase{"ss-hub-last-port-fixed", Verdict::Passed, {}, "wDeviceRemovable = 0x0010"}),
    [](const testing::TestParamInfo<LastPortCase>& info) {
      std::string name = info.param.hub;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// ---- the power modes, on a root port and behind another hub ----

struct PowerModeCase {
  const char* bench;
  const char* place;  // of the hub under test
  const char* hub;
  // TD 10.11 with a hub that has no local power: its rule wants the local
  // power status good, which a bus-powered-only hub cannot report.
  Verdict td1011;
  const char* modeLine;
};

class PowerModeSuiteTest : public testing::TestWithParam<PowerModeCase> {};

TEST_P(PowerModeSuiteTest, ThePowerTestsJudgeTheModeTheHubDeclares) {
  const PowerModeCase& c = GetParam();
  kxtest::SuiteRunRequest request;
  request.suite = std::filesystem::path(std::getenv("KX_TEST_SOURCE_DIR") ? std::getenv("KX_TEST_SOURCE_DIR") : ".") /
                  "tests/modules/sshubtests/suites/PowerTests.kxtests";
  request.bench = Bench(c.bench);
  request.benchActions = {std::string("detach ") + c.place, std::string("attach ") + c.place + " " + c.hub};
  // Behind another hub the operator chooses the lower hub, the second of the list.
  if (std::string_view(c.place).find('/') != std::string_view::npos) request.script = {promptkit::ScriptStep::Choose(1)};
  PortsLeft left;
  WatchPorts(request, c.place, left);
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, kTd1011));
  for (const char* label : {kTd1011, kTd1012, kTd1013, kTd1014}) {
    const kxtest::CallOutcome* call = run.Find(label);
    ASSERT_NE(call, nullptr) << label;
    const Verdict expected = label == kTd1011 ? c.td1011 : Verdict::Passed;
    EXPECT_EQ(call->verdict, expected) << c.hub << ": " << label << " [" << call->RowsText() << "]\n" << run.output;
  }
  EXPECT_NE(run.output.find(c.modeLine), std::string::npos) << c.modeLine;
  // The configuration error seen, cleared by each way, and the warm reset on the cable.
  for (const char* line : {"Port link state transitioned to DSPORT.Error state on DS port under test.",
                           "C_PORT_CONFIG_ERROR bit cleared by US port hot reset.",
                           "C_PORT_CONFIG_ERROR bit cleared by US port warm reset.",
                           "C_PORT_CONFIG_ERROR bit cleared by ClearPortFeature(PORT_POWER).", "DS port issued warm reset.",
                           "PortStatus is 0x000000A0 after SetPortFeature(BH_PORT_RESET)."}) {
    EXPECT_NE(run.output.find(line), std::string::npos) << c.hub << ": " << line;
  }
  // TD 10.13 leaves its port off by its rule; TD 10.12, last, enumerates the
  // hub again with every port powered.
  EXPECT_TRUE(left.hubFound);
  EXPECT_EQ(left.unpowered, std::vector<uint32_t>{}) << "every port powered after the suite";
}

INSTANTIATE_TEST_SUITE_P(
    Hubs, PowerModeSuiteTest,
    testing::Values(
        PowerModeCase{"ss-hubs.json", "0:5", "ss-hub", Verdict::Passed,
                      "Hub parent port reported Hub Under Test disconnected (as expected)."},
        PowerModeCase{"ss-hubs.json", "0:5", "ss-hub-dual", Verdict::Passed, "LocalPowerSource bit is 1 (Lost), as expected.\n"},
        PowerModeCase{"ss-hubs.json", "0:5", "ss-hub-bus-powered", Verdict::Failed,
                      "NOTE: This state is USB 3.1 spec, Table 10-4, Row 4"},
        PowerModeCase{"ss-hub-tiered.json", "0:5/2", "ss-hub", Verdict::Passed,
                      "Hub parent port reported Hub Under Test disconnected (as expected)."},
        PowerModeCase{"ss-hub-tiered.json", "0:5/2", "ss-hub-dual", Verdict::Passed,
                      "LocalPowerSource bit is 1 (Lost), as expected.\n"},
        PowerModeCase{"ss-hub-tiered.json", "0:5/2", "ss-hub-bus-powered", Verdict::Failed,
                      "NOTE: This state is USB 3.1 spec, Table 10-4, Row 4"}),
    [](const testing::TestParamInfo<PowerModeCase>& info) {
      std::string name = std::string(info.param.place[3] == '/' ? "Tiered_" : "Root_") + info.param.hub;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// The power tests on a hub of both power modes whose port 4 answers
// GetPortStatus with no data (the full suite waits at TD 10.15 for a second
// hub that port never shows): TD 10.12 takes no word of zeros for a port
// without power, it ends on the read that failed.
TEST(PowerModeSuiteTest, AnEmptyPortStatusIsNoUnpoweredPort) {
  kxtest::SuiteRunRequest request;
  request.suite = std::filesystem::path(std::getenv("KX_TEST_SOURCE_DIR") ? std::getenv("KX_TEST_SOURCE_DIR") : ".") /
                  "tests/modules/sshubtests/suites/PowerTests.kxtests";
  request.bench = Bench("ss-hubs.json");
  request.benchActions = {"detach 0:5", "attach 0:5 ss-hub-dual-empty-port-status"};
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, kTd1011));
  const kxtest::CallOutcome* call = run.Find(kTd1012);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->verdict, Verdict::Aborted) << run.output;
  EXPECT_NE(run.output.find("Error getting port status on DS port 4\n"), std::string::npos) << run.output;
  // TD 10.11 and TD 10.14 read every port's status as well and end there too;
  // TD 10.13 reads only the port under test.
  for (const auto& [label, verdict] : {std::pair{kTd1011, Verdict::Aborted}, std::pair{kTd1013, Verdict::Passed},
                                       std::pair{kTd1014, Verdict::Aborted}}) {
    const kxtest::CallOutcome* other = run.Find(label);
    ASSERT_NE(other, nullptr) << label;
    EXPECT_EQ(other->verdict, verdict) << label << " [" << other->RowsText() << "]";
  }
}

// ---- another hub on the port under test ----

// TD 10.10 with a second Enhanced SuperSpeed hub on the port under test, a
// device below it: the test empties the second hub before it watches the
// upstream link, and the good hub passes.
// TD 10.10 on `bench` after `actions`: the good hub under test passes and the
// second hub on its port under test is emptied.
void ExpectTheSecondHubEmptiedAndAPass(const std::filesystem::path& bench, std::vector<std::string> actions) {
  kxtest::SuiteRunRequest request;
  request.suite = std::filesystem::path(std::getenv("KX_TEST_SOURCE_DIR") ? std::getenv("KX_TEST_SOURCE_DIR") : ".") /
                  "tests/modules/sshubtests/suites/UpstreamLink.kxtests";
  request.bench = bench;
  request.benchActions = std::move(actions);
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, kTd1010));
  const kxtest::CallOutcome* td1010 = run.Find(kTd1010);
  EXPECT_EQ(td1010->verdict, Verdict::Passed) << td1010->RowsText() << "\n" << run.output;
  EXPECT_NE(run.output.find("+ Prompt user to remove device from port 1 of the second hub."), std::string::npos)
      << run.output;
}

TEST(UpstreamLinkSuiteTest, ASecondHubOnThePortUnderTestIsEmptiedAndTheGoodHubPasses) {
  // The hub under test is plugged in again last, its downstream devices kept:
  // the operator takes the device plugged in last as the one under test.
  ExpectTheSecondHubEmptiedAndAPass(Bench("ss-hubs.json"),
                                    {"detach 0:5", "attach 0:5 ss-hub", "attach 0:5/1 second-hub",
                                     "attach 0:5/1/1 ds-ss-4", "detach 0:5", "attach 0:5 ss-hub"});
}

// The same on a Gen2x2 root port, the hub under test and the second hub
// both Gen2x2: the second hub links at Gen2x2 and is emptied as well.
TEST(UpstreamLinkSuiteTest, AGen2x2SecondHubIsEmptiedAsWell) {
  const std::filesystem::path source = std::getenv("KX_TEST_SOURCE_DIR") ? std::getenv("KX_TEST_SOURCE_DIR") : ".";
  ExpectTheSecondHubEmptiedAndAPass(source / "tests/modules/sshubtests/bench/gen2x2-hubs.json",
                                    {"attach 0:2/1 second-gen2x2-hub", "attach 0:2/1/1 ds-ss-1", "detach 0:2",
                                     "attach 0:2 gen2x2-hub"});
}

// ---- two hosts ----

TEST(TwoHostSuiteTest, TheGoodHubPasses) {
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(TwoHosts("SsHubTestsTwoHosts.kxtests", "ss-hub"));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, kTd1015Two));
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
  EXPECT_NE(run.Find(kTd1002Two), nullptr);
  EXPECT_NE(run.output.find("HS and Enhanced SS devices are both on port 4"), std::string::npos) << run.output;
}

TEST(TwoHostSuiteTest, PortsNumberedDifferentlyFail) {
  kxtest::SuiteRunRequest request = TwoHosts("SsHubTestsTwoHosts.kxtests", "ss-hub-usb2-numbering");
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, kTd1015Two));
  const kxtest::CallOutcome* td1015 = run.Find(kTd1015Two);
  EXPECT_EQ(td1015->verdict, Verdict::Failed) << td1015->RowsText();
  EXPECT_TRUE(td1015->Logged(kxtest::kUsb3Catalogue, 503)) << td1015->RowsText();
}

struct TwoHostCase {
  const char* hub;
  Verdict td1002;
  Verdict td1007;
  uint32_t row;  // logged by TD 10.02
};

class TwoHostFaultTest : public testing::TestWithParam<TwoHostCase> {};

// Each two-host test is followed by TD 10.02 on one host, which finds no
// USB 2 half (row 388) only while the SuperSpeed-only controller is current.
TEST_P(TwoHostFaultTest, EveryTwoHostTestLeavesTheSuperSpeedOnlyControllerCurrent) {
  const TwoHostCase& c = GetParam();
  const std::string suite =
      (std::filesystem::path(std::getenv("KX_TEST_SOURCE_DIR") ? std::getenv("KX_TEST_SOURCE_DIR") : ".") /
       "tests/modules/sshubtests/suites/ControllerLeftCurrent.kxtests")
          .string();
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(TwoHosts(suite.c_str(), c.hub));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, kTd1007Two));
  const kxtest::CallOutcome* td1002 = run.Find(kTd1002Two);
  const kxtest::CallOutcome* td1007 = run.Find(kTd1007Two);
  ASSERT_NE(td1002, nullptr);
  EXPECT_EQ(td1002->verdict, c.td1002) << c.hub << " [" << td1002->RowsText() << "]";
  if (c.row != 0) {
    EXPECT_TRUE(td1002->Logged(kxtest::kUsb3Catalogue, c.row)) << td1002->RowsText();
  }
  ASSERT_NE(td1007, nullptr);
  EXPECT_EQ(td1007->verdict, c.td1007) << c.hub << " [" << td1007->RowsText() << "]";
  for (const char* probe : {"Probe after TD 10.02 on single host", "Probe after TD 10.07 on single host"}) {
    const kxtest::CallOutcome* call = run.Find(probe);
    ASSERT_NE(call, nullptr) << probe;
    EXPECT_EQ(call->verdict, Verdict::Aborted) << c.hub << ": " << probe;
    EXPECT_TRUE(call->Logged(kxtest::kUsb3Catalogue, 388)) << c.hub << ": " << probe << " [" << call->RowsText() << "]";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Hubs, TwoHostFaultTest,
    testing::Values(TwoHostCase{"ss-hub", Verdict::Passed, Verdict::Passed, 0},
                    TwoHostCase{"ss-hub-same-pid", Verdict::Failed, Verdict::Passed, 389},
                    // The second pass of TD 10.07 ends on the high-speed controller.
                    TwoHostCase{"ss-hub-usb2-bcd-0200", Verdict::Failed, Verdict::Aborted, 163},
                    // No USB 2 half: both abort with row 388.
                    TwoHostCase{"ss-hub-no-usb2", Verdict::Aborted, Verdict::Aborted, 388}),
    [](const testing::TestParamInfo<TwoHostCase>& info) {
      std::string name = info.param.hub;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace

namespace {

// The hub under test behind another physical hub: the operator chooses the
// lower hub (the second of the list); it passes every test, the scenarios
// included, its USB 2 half found at its own route string.
TEST(TieredHubSuiteTest, AHubBehindAnotherPasses) {
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / "SsHubTestsCompliance.kxtests";
  request.bench = kxtest::BinDir() / "benches" / "ss-hub-tiered.json";
  request.script = {promptkit::ScriptStep::Choose(1)};
  // The hub under test put back where it is, so that the operator knows it.
  request.benchActions = {"detach 0:5/2", "attach 0:5/2 ss-hub"};
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_NE(run.Find("TD 10.15 Hub Port Numbering Test on single host"), nullptr) << run.output;
  // Behind a hub port the hub under test wakes from its unacknowledged
  // connect before its parent port is first read: that port already shows U0,
  // which the scenario reports with a warning as it cannot tell the U3 it passed.
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{"TD 10.25 Unacknowledged Connection And Remote Wake: warning []"})
      << run.output;
  EXPECT_NE(run.output.find("Parent port reports that it is in U0 state."), std::string::npos);
  // A wake from below is carried up through the hub port above the hub under test.
  EXPECT_EQ(run.output.find("Parent port saw remote wakeup \n"), std::string::npos) << "no root port above it";
  EXPECT_NE(run.output.find("TD 10.17 Hub Global Suspend and Remote Wakeup on port [1]"), std::string::npos);
  EXPECT_NE(run.output.find("VID=0x7a5c/PID=0x4832, SS VID=0x7a5c/PID=0x4831."), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("route string[0x2]"), std::string::npos) << run.output;
  // Unplugged from the hub port and plugged in there again.
  EXPECT_NE(run.output.find("Found hub at location: Root Port: 5, Route String: 0x00002."), std::string::npos);
  // TD 10.10 behind a hub port: that port answers the LGOs, and rejects them at a time-out of 0.
  EXPECT_NE(run.output.find("Hub US port initiated U2 entry and was rejected by link partner (correct behavior)."),
            std::string::npos);
}

// TD 10.25 alone behind an upper hub. Behind the good one it passes with its
// warning (the parent port already shows U0 when first read). Behind one
// whose port answers GetPortStatus with no data once it was asked for U3 the
// scenario cannot read the parent's link: each failed read counts as not
// done, never as a word of zeros for a parent back in U0, and the wait for
// the suspend ends failed.
struct UpperHubCase {
  const char* name;
  std::vector<std::string> benchActions;
  Verdict verdict;
  const char* line;
};

class UpperHubSuiteTest : public testing::TestWithParam<UpperHubCase> {};

TEST_P(UpperHubSuiteTest, TheParentPortsStatusIsJudgedOnlyWhenItArrivedWhole) {
  const UpperHubCase& c = GetParam();
  kxtest::SuiteRunRequest request;
  request.suite = std::filesystem::path(std::getenv("KX_TEST_SOURCE_DIR") ? std::getenv("KX_TEST_SOURCE_DIR") : ".") /
                  "tests/modules/sshubtests/suites/UnacknowledgedConnect.kxtests";
  request.bench = kxtest::BinDir() / "benches" / "ss-hub-tiered.json";
  request.script = {promptkit::ScriptStep::Choose(1)};
  request.benchActions = c.benchActions;
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, kTd1025));
  const kxtest::CallOutcome* call = run.Find(kTd1025);
  EXPECT_EQ(call->verdict, c.verdict) << kxtest::VerdictName(call->verdict) << " [" << call->RowsText() << "]\n"
                                      << run.output;
  EXPECT_NE(run.output.find(c.line), std::string::npos) << c.line << "\n" << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    UpperHubs, UpperHubSuiteTest,
    testing::Values(UpperHubCase{"good", {"detach 0:5/2", "attach 0:5/2 ss-hub"}, Verdict::Warning,
                                 "Parent port reports that it is in U0 state."},
                    UpperHubCase{"empty_status_after_u3",
                                 {"detach 0:5/2", "detach 0:5", "attach 0:5 ss-hub-upper-empty-after-u3", "attach 0:5/2 ss-hub"},
                                 Verdict::Failed, "Could not suspend the parent port for testing\n"}),
    [](const testing::TestParamInfo<UpperHubCase>& info) { return std::string(info.param.name); });

// TD 10.17 with a device on the port under test only: each other port of
// the hub is named as empty and the test fails, the empty ports never taken
// for devices.
TEST(GlobalSuspendSuiteTest, EmptyOtherPortsFailPortByPort) {
  kxtest::SuiteRunRequest request;
  request.suite = std::filesystem::path(std::getenv("KX_TEST_SOURCE_DIR") ? std::getenv("KX_TEST_SOURCE_DIR") : ".") /
                  "tests/modules/sshubtests/suites/GlobalSuspendOtherPortsEmpty.kxtests";
  request.bench = Bench("ss-hubs.json");
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, kTd1017));
  const kxtest::CallOutcome* call = run.Find(kTd1017);
  EXPECT_EQ(call->verdict, Verdict::Failed) << kxtest::VerdictName(call->verdict) << "\n" << run.output;
  for (const char* line : {"Port 2 does not have a device attached.", "Port 3 does not have a device attached.",
                           "Port 4 does not have a device attached.",
                           "*** Not all accessible ports have devices attached. ***"}) {
    EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
  }
}

// Behind a hub the wake a kept mask causes shows on the hub port above the
// hub under test: the row and its line, no root-port line.
TEST(TieredHubSuiteTest, AMaskKeptOverAWarmResetFailsTd1016Only) {
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / "SsHubTestsCompliance.kxtests";
  request.bench = kxtest::BinDir() / "benches" / "ss-hub-tiered.json";
  request.script = {promptkit::ScriptStep::Choose(1)};
  request.benchActions = {"detach 0:5/2", "attach 0:5/2 ss-hub-wake-mask-kept"};
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  const kxtest::CallOutcome* td1016 = run.Find("TD 10.16 Remote Wake Mask Reset Test");
  ASSERT_NE(td1016, nullptr) << run.output;
  EXPECT_EQ(td1016->verdict, kxtest::Verdict::Failed);
  EXPECT_TRUE(td1016->Logged(kxtest::kUsb3Catalogue, 1012)) << td1016->RowsText();
  EXPECT_NE(run.output.find("Conn_RWEnable was not cleared by Warm reset"), std::string::npos);
  EXPECT_EQ(run.output.find("Wakeup signal detected on root port."), std::string::npos);
  EXPECT_EQ(run.NotPassed(), (std::vector<std::string>{"TD 10.25 Unacknowledged Connection And Remote Wake: warning []",
                                                       "TD 10.16 Remote Wake Mask Reset Test: failed [" +
                                                           td1016->RowsText() + "]"}));
}

}  // namespace
