// The bridge suites run end to end as Workbench runs them: suite file,
// engine, suite start with the operator's choice of bridge, every test,
// suite close; headless on the bridge bench in virtual time. On a good
// profile every test passes; on each faulty profile TD 3.1 logs exactly the
// bridge rows that name the fault and does not pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>
#include <kxtest/suite_ran.h>
#include <rigsim/bench.h>
#include <rigsim/bridge_model.h>
#include <rigsim/controller.h>

namespace {

using kxtest::Verdict;

const char* const kStandardDescriptors = "TD 3.1 Standard Descriptors Test";

kxtest::SuiteRunResult RunSuite(const char* suite, const std::string& profile, uint8_t port, ERunType runType) {
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / suite;
  request.bench = kxtest::SourceDir() / "data/benches/bridge.json";
  request.benchActions = {"attach 0:" + std::to_string(port) + " " + profile};
  request.runType = runType;
  return kxtest::RunSuiteFile(request);
}

std::vector<uint32_t> BridgeRows(const kxtest::CallOutcome& call) {
  std::vector<uint32_t> tags;
  for (const kxtest::AssertionRow& row : call.rows)
    if (row.catalogue == kxtest::kBridgeCatalogue) tags.push_back(row.tag);
  std::sort(tags.begin(), tags.end());
  return tags;
}

struct GoodCase {
  const char* profile;
  uint8_t port;
};

class BridgeGoodProfileSuiteTest : public testing::TestWithParam<GoodCase> {};

TEST_P(BridgeGoodProfileSuiteTest, EveryTestPasses) {
  const kxtest::SuiteRunResult run =
      RunSuite("BridgeTestsCompliance.kxtests", GetParam().profile, GetParam().port, RUN_TYPE_COMPLIANCE);
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kStandardDescriptors));
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
  EXPECT_NE(run.output.find("TEST SUITE SUMMARY:\n    [ Fails (0); Aborts (0); Warnings (0) ]"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("There is 1 bridge interface."), std::string::npos);
  for (const char* line : {"PPM Response #1: received PPM Reset Response.",
                           "PPM Response #2: time out -- no response received (as expected).",
                           "PPM Response #1: received Cancel Response.", "  ACK_PCR_PAN Succeeded.",
                           "Cancel Command returned STALL (as expected).",
                           "Original PPM Reset command completed (as expected).",
                           "Original Cancel command completed (as expected).",
                           "Original ACK_PCR_PAN command completed (as expected).",
                           "  ACK_PCR_PAN Command returned STALL (as expected).",
                           "Get Connector Capability Command on Connector 2 completed successfully.",
                           "Set Notification Enable Command returned STALL (as expected).",
                           "No response to Set Notification Enable (as expected)",
                           "PPM Notification for Connector 1 received.", "Connectors selected: 1, 2.",
                           "Accessible Connectors selected: 1.",
                           "Get Capability Command returned STALL (as expected).",
                           "TD 4.6 Get Connector Capability Command Test - Connector 2",
                           "Get Connector Capability Command returned STALL (as expected).",
                           "  Supports Rd Only.", "Connector 1 has a device attached.",
                           "Connector 2 does not have a device attached.", "Connector 2 can NOT act as a PD Source",
                           "\nCalling GET_PDOS Command: Connector Partner, Source - expecting command to succeed.",
                           "\nCalling GET_PDOS Command: PPM, Source - expecting command to succeed.",
                           "\nCalling GET_PDOS Command: PPM, Source - expecting command to fail.",
                           "Connector is inaccessible and has no Connector Partner.",
                           "Get PDOs Command returned STALL (as expected).",
                           "Invalid PPM Command bit is set (as expected).",
                           "Both Nonexistent Connector number bit and Invalid PPM Command-specific parameters bit are "
                           "set (as expected).",
                           "Error status data is cleared (as expected).",
                           "Get Error Status Command returned STALL (as expected).",
                           "TD 4.10 Connect/Disconnect Test - Connector 1",
                           "No connect on Connector 1 detected. (as expected)",
                           "No disconnect on Connector 1 detected. (as expected)",
                           "PPM did not respond to Get Capability Command (as expected).",
                           "PPM Did not respond with an Asynchronous Notification (as expected).",
                           "Checking that Notifications are turned off after Device Enumeration.",
                           "TD 4.12 Hard Reset Test - Connector 1", "PD Reset Complete: YES.",
                           "No Hard Reset on Connector 1 detected. (as expected)",
                           "TD 5.1 USB Type-C\u2122 Authentication Test - Connector 1",
                           "GET_DIGESTS/DIGESTS sequence succeeded.", "GET_CERTIFICATE/CERTIFICATE sequence succeeded.",
                           "CHALLENGE/CHALLENGE_AUTH sequence succeeded.", "Invalid Command/ERROR sequence succeeded.",
                           "  Status Code: 0x01.", "TD 5.2 Remote Wake Enabled - PD Hard Reset - Connector 1",
                           "TD 5.2 Remote Wake Enabled - PD Power Direction Change - Connector 1",
                           "TD 5.2 Remote Wake Enabled - Connection Status Change - Connector 1",
                           "TD 5.2 Remote Wake Disabled - Connection Status Change - Connector 1",
                           "An asynchronous notification was received from the USB Type-C\u2122 Bridge.",
                           "An asynchronous notification event was not received from the USB Type-C\u2122 Bridge.",
                           "Confirm that we have the DUT back by getting the DeviceDescriptor.",
                           "GET_DESCRIPTOR(device) succeeded.", "Received a remote wake up event"})
    EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
  // The USB 2 procedure on the high-speed bridge, the USB 3 one on the SuperSpeed device.
  EXPECT_NE(run.output.find(GetParam().port == 1 ? "Parent port saw remote wakeup"
                                                 : "Did not receive a wakeup event on the test device with remote "
                                                   "wakeup disabled (correct behavior)"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Profiles, BridgeGoodProfileSuiteTest,
                         testing::Values(GoodCase{"bridge-hs", 1}, GoodCase{"bridge-composite", 2}),
                         [](const testing::TestParamInfo<GoodCase>& info) {
                           std::string name = info.param.profile;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(BridgeDebugSuiteTest, RunsThroughOnTheStandaloneBridgeWithTheScriptedOperator) {
  const kxtest::SuiteRunResult run = RunSuite("BridgeTestsDebug.kxtests", "bridge-hs", 1, RUN_TYPE_DEBUG);
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kStandardDescriptors));
  EXPECT_TRUE(run.promptMismatches.empty());
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
}

struct FaultCase {
  const char* profile;
  uint8_t port;
  std::vector<uint32_t> rows;  // the bridge rows TD 3.1 logs, sorted
  Verdict verdict;
};

class BridgeFaultyProfileSuiteTest : public testing::TestWithParam<FaultCase> {};

TEST_P(BridgeFaultyProfileSuiteTest, TheStandardDescriptorsTestLogsTheRowsOfTheFault) {
  const FaultCase& c = GetParam();
  const kxtest::SuiteRunResult run = RunSuite("BridgeTestsCompliance.kxtests", c.profile, c.port, RUN_TYPE_COMPLIANCE);
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kStandardDescriptors));
  const kxtest::CallOutcome* call = run.Find(kStandardDescriptors);
  EXPECT_EQ(BridgeRows(*call), c.rows) << call->RowsText();
  EXPECT_EQ(call->verdict, c.verdict) << kxtest::VerdictName(call->verdict) << "\n" << run.output;
  EXPECT_TRUE(run.unattributed.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, BridgeFaultyProfileSuiteTest,
    testing::Values(FaultCase{"bridge-no-remote-wake", 1, {505}, Verdict::Failed},
                    FaultCase{"bridge-superspeed", 2, {415}, Verdict::Failed},
                    FaultCase{"bridge-two-interfaces", 1, {6, 402}, Verdict::Failed},
                    FaultCase{"bridge-in-association", 1, {6, 419, 419}, Verdict::Failed},
                    FaultCase{"bridge-subclass-01", 1, {4}, Verdict::Failed},
                    FaultCase{"bridge-no-endpoints-reported", 1, {7, 405}, Verdict::Failed},
                    FaultCase{"bridge-endpoint-attributes-07", 1, {20}, Verdict::Failed},
                    FaultCase{"bridge-packet-size-20", 1, {21}, Verdict::Failed},
                    FaultCase{"bridge-interval-8", 1, {22}, Verdict::Failed}),
    [](const testing::TestParamInfo<FaultCase>& info) {
      std::string name = info.param.profile;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// Without a Bridge Capability descriptor the suite cannot learn the bridge's
// connectors: its set-up ends there, before any test.
TEST(BridgeSetUpSuiteTest, ABridgeWithoutItsCapabilityDescriptorEndsTheSetUp) {
  const kxtest::SuiteRunResult run =
      RunSuite("BridgeTestsCompliance.kxtests", "bridge-no-capability", 1, RUN_TYPE_COMPLIANCE);
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  EXPECT_EQ(run.Find(kStandardDescriptors), nullptr);
  EXPECT_NE(run.output.find("Couldn't find Bridge Capability descriptor for USB Type-C\u2122 Bridge device. Exiting..."),
            std::string::npos)
      << run.output;
}

// The Bridge Capability descriptor and PPM command tests: each faulty
// profile fails its owning test with the rows of its fault; a test whose own
// rule sees the same fault fails with its rows as well; every other test
// keeps the verdict it has on the good bridge. Afterwards no read is pending
// and the PPM's last command was a reset.
struct Caught {
  const char* label;
  std::vector<uint32_t> rows;  // the bridge rows it logs, sorted
  Verdict verdict = Verdict::Failed;
  // Which run of a test the suite runs once per connector (0: connector 1);
  // -1: every run.
  int run = -1;
};
struct OwnedFaultCase {
  const char* profile;
  std::vector<Caught> caught;  // the owning test first
};

class BridgeOwnedFaultSuiteTest : public testing::TestWithParam<OwnedFaultCase> {};

TEST_P(BridgeOwnedFaultSuiteTest, OnlyTheOwningTestFails) {
  const OwnedFaultCase& c = GetParam();
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / "BridgeTestsCompliance.kxtests";
  request.bench = kxtest::SourceDir() / "data/benches/bridge.json";
  request.benchActions = {std::string("attach 0:1 ") + c.profile};
  size_t pending = SIZE_MAX;
  std::vector<uint8_t> lastCommand;
  request.afterRun = [&](rigsim::Bench& bench) {
    pending = bench.Controller(0).PendingCount();
    if (auto model = std::dynamic_pointer_cast<rigsim::BridgeModel>(bench.Device(c.profile)))
      if (!model->Commands().empty()) lastCommand = {model->Commands().back()[0]};
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kStandardDescriptors));
  ASSERT_NE(run.Find(c.caught.front().label), nullptr) << run.output;
  std::map<std::string, int> runs;
  std::vector<int> matched(c.caught.size(), 0);
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    const int index = runs[call.label]++;
    const auto caught = std::find_if(c.caught.begin(), c.caught.end(), [&](const Caught& k) {
      return call.label == k.label && (k.run < 0 || k.run == index);
    });
    if (caught == c.caught.end()) {
      EXPECT_EQ(call.verdict, Verdict::Passed) << call.label << " #" << index << ": " << call.RowsText();
      continue;
    }
    ++matched[static_cast<size_t>(caught - c.caught.begin())];
    EXPECT_EQ(call.verdict, caught->verdict) << call.label << " #" << index << ": " << call.RowsText();
    EXPECT_EQ(BridgeRows(call), caught->rows) << call.label << " #" << index << ": " << call.RowsText();
  }
  for (size_t i = 0; i < matched.size(); ++i) EXPECT_NE(matched[i], 0) << c.caught[i].label << " did not run";
  EXPECT_TRUE(run.unattributed.empty());
  EXPECT_EQ(pending, 0u);
  if (!lastCommand.empty()) { EXPECT_EQ(lastCommand.front(), 0x01) << "the last command was no reset"; }
}

const char* const kCapabilityTest = "TD 3.2 Bridge Capability Descriptor Test";
const char* const kResetTest = "TD 4.1 PPM Reset Command Test";
const char* const kCancelTest = "TD 4.2 Cancel Command Test";
const char* const kAcknowledgeTest = "TD 4.3 ACK_PCR_PAN Command Test";
const char* const kEnableTest = "TD 4.4 Set Notification Enable Command Test";
const char* const kGetCapabilityTest = "TD 4.5 Get Capability Command Test";
const char* const kConnectorCapabilityTest = "TD 4.6 Get Connector Capability Command Test";
const char* const kConnectorStatusTest = "TD 4.7 Get Connector Status Command - No Device Attached Test";
const char* const kPdosTest = "TD 4.8 Get PDOs Command";
const char* const kErrorStatusTest = "TD 4.9 Get Error Status Command Test";
const char* const kConnectDisconnectTest = "TD 4.10 Connect/Disconnect Test";
const char* const kDefaultNotificationsTest = "TD 4.11 Default Notifications Test";
const char* const kHardResetTest = "TD 4.12 Hard Reset Test";
const char* const kAuthenticationTest = "TD 5.1 USB Type-C Authentication Test";
const char* const kWakeOnHardReset = "TD 5.2 Remote Wake Enabled - PD Hard Reset";
const char* const kWakeOnPowerDirection = "TD 5.2 Remote Wake Enabled - PD Power Direction Change";
const char* const kWakeOnConnection = "TD 5.2 Remote Wake Enabled - Connection Status Change";
const char* const kNoWakeOnConnection = "TD 5.2 Remote Wake Disabled - Connection Status Change";

// A fault every test with the STALL check sees, with its row.
std::vector<Caught> EveryStallCheck(uint32_t row) {
  return {{kEnableTest, {row}},         {kGetCapabilityTest, {row}}, {kConnectorCapabilityTest, {row}},
          {kPdosTest, {row}},           {kErrorStatusTest, {row}}};
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, BridgeOwnedFaultSuiteTest,
    testing::Values(
        OwnedFaultCase{"bridge-cap-length-8", {{kCapabilityTest, {9}}}},
        OwnedFaultCase{"bridge-cap-version-0110", {{kCapabilityTest, {11}}}},
        OwnedFaultCase{"bridge-cap-mask-0003", {{kCapabilityTest, {12, 14}}}},
        OwnedFaultCase{"bridge-cap-fewer-connectors", {{kCapabilityTest, {12, 13}}}},
        OwnedFaultCase{"bridge-cap-reserved-attributes", {{kCapabilityTest, {19}}}},
        OwnedFaultCase{"bridge-cap-billboard-without-bos", {{kCapabilityTest, {18, 487}}}},
        // The PPM tests skip such a bridge and pass.
        OwnedFaultCase{"bridge-cap-neither-ppm-nor-billboard", {{kCapabilityTest, {25}}}},
        // The cancel test waits for the reset it tried to cancel by its Reset Completed too.
        OwnedFaultCase{"bridge-reset-without-reset-completed",
                       {{kResetTest, {111, 131, 421, 458, 458, 459}}, {kCancelTest, {501}}}},
        OwnedFaultCase{"bridge-reset-with-busy", {{kResetTest, {112, 114, 133}}}},
        OwnedFaultCase{"bridge-reset-completed-kept", {{kResetTest, {132}}}},
        // The answer TD 4.4's unanswered enable left comes after the reset that
        // follows and spoils the initialisation: TD 4.4 ends aborted.
        OwnedFaultCase{"bridge-answer-after-reset", {{kResetTest, {456}}, {kEnableTest, {}, Verdict::Aborted}}},
        // The cancel under test, answered without Cancel Completed, never completes (501); the
        // second CANCEL, sent while it is outstanding, stalls as it must.
        OwnedFaultCase{"bridge-cancel-not-reported", {{kCancelTest, {454, 455, 501}}}},
        OwnedFaultCase{"bridge-answer-after-cancel", {{kCancelTest, {453}}}},
        OwnedFaultCase{"bridge-cancel-when-idle", {{kCancelTest, {499}}}},
        OwnedFaultCase{"bridge-cancel-during-reset", {{kCancelTest, {449}}}},
        OwnedFaultCase{"bridge-ack-after-ack", {{kAcknowledgeTest, {503}}}},
        OwnedFaultCase{"bridge-ack-after-reset", {{kAcknowledgeTest, {504}}}},
        // Every answer after an acknowledgement carries it too: each command
        // test's own check of the field sees it.
        OwnedFaultCase{"bridge-acknowledge-command-kept",
                       {{kAcknowledgeTest, {116}},
                        {kEnableTest, {115, 194}},
                        {kGetCapabilityTest, {115, 115, 210, 210}},
                        {kConnectorCapabilityTest, {115, 115, 247, 247}},
                        {kConnectorStatusTest, {115, 115, 321, 321}},
                        {kPdosTest, {115, 115, 115, 296, 296, 296}},
                        {kErrorStatusTest, {115, 115, 115, 383, 383, 383}}}},
        OwnedFaultCase{"bridge-cancel-during-cancel", {{kCancelTest, {448}}}},
        OwnedFaultCase{"bridge-cancel-during-acknowledge", {{kCancelTest, {447}}}},
        OwnedFaultCase{"bridge-cancel-answer-with-data", {{kCancelTest, {144}}}},
        // A CCI field checked twice: the rule's own row, then the test's.
        OwnedFaultCase{"bridge-cancel-answer-with-reset-completed", {{kCancelTest, {111, 147}}}},
        // Not Supported beside Reset Completed: also another CCI bit in the reset answer (112).
        OwnedFaultCase{"bridge-reset-answer-not-supported", {{kResetTest, {109, 112, 129}}}},
        OwnedFaultCase{"bridge-ack-answer-with-reset-completed", {{kAcknowledgeTest, {111, 165}}}},
        // The cancel test's acknowledgement under a CANCEL never shows it completed.
        OwnedFaultCase{"bridge-ack-without-acknowledge-command", {{kAcknowledgeTest, {115, 167}}, {kCancelTest, {501}}}},
        // Two faults: the CANCEL taken during the acknowledgement is answered
        // as well, yet neither answer shows the acknowledgement done.
        OwnedFaultCase{"bridge-cancel-during-acknowledge-without-acknowledge-command",
                       {{kCancelTest, {447, 501}}, {kAcknowledgeTest, {115, 167}}}},
        OwnedFaultCase{"bridge-answers-with-completion-off", {{kEnableTest, {502}}}},
        // The partner the operator attaches is never notified: the PDO test's
        // prompt on the connector within reach ends aborted.
        // The connect/disconnect test cannot free its connector (the detach
        // goes unnoticed) and the hard reset test finds no generator. With no
        // notification to deliver the bridge has no reason to wake for a
        // connection change (the remote-wake procedure's own row).
        OwnedFaultCase{"bridge-no-connect-change-notification",
                       {{kEnableTest, {423}},
                        {kPdosTest, {}, Verdict::Aborted, 0},
                        {kConnectDisconnectTest, {}, Verdict::Aborted},
                        {kHardResetTest, {183}, Verdict::Aborted},
                        {kWakeOnConnection, {}}}},
        OwnedFaultCase{"bridge-notifies-after-bus-reset", {{kDefaultNotificationsTest, {422}}}},
        // TD 4.10's unwanted attach notification is never acknowledged: the
        // detach's change waits behind it.
        // TD 5.1's partner swap is notified as well: the first request reads that
        // PPM notification, and every later read the one before it, up to the
        // first request to the PD device, which reads the responder's last.
        // With the change notified though its notification is off, the bridge
        // wakes where remote wake is tested disabled (the procedure's own row).
        OwnedFaultCase{"bridge-connect-change-always-notified",
                       {{kConnectDisconnectTest, {183, 424}},
                        {kDefaultNotificationsTest, {422, 422, 424, 424}},
                        {kAuthenticationTest, {59, 60, 61, 64, 469}},
                        {kNoWakeOnConnection, {}}}},
        OwnedFaultCase{"bridge-hard-reset-without-reset-complete", {{kHardResetTest, {180}}}},
        // Each of the four requests to the responder notified with status 80h.
        OwnedFaultCase{"bridge-pd-error-when-answered", {{kAuthenticationTest, {62, 62, 62, 62}}}},
        // Each of the three requests to the PD device without authentication notified as answered.
        OwnedFaultCase{"bridge-pd-success-without-authentication", {{kAuthenticationTest, {64, 64, 64, 469, 469, 469}}}},
        // The remote-wake procedure's own rows (the USB 2 catalogue), none of the bridge's.
        OwnedFaultCase{"bridge-no-connector-wake",
                       {{kWakeOnHardReset, {}}, {kWakeOnPowerDirection, {}}, {kWakeOnConnection, {}}}},
        OwnedFaultCase{"bridge-wakes-when-disabled", {{kNoWakeOnConnection, {}}}},
        // No request reaches a partner: every one counts as not completed, and
        // the two DIGESTS reads find no header to read (49).
        OwnedFaultCase{"bridge-pd-never-notified",
                       {{kAuthenticationTest, {49, 49, 58, 58, 58, 58, 468, 468, 468, 468, 469, 469, 469}}}},
        OwnedFaultCase{"bridge-accepts-second-command", EveryStallCheck(443)},
        OwnedFaultCase{"bridge-second-command-changes-answer", EveryStallCheck(500)},
        OwnedFaultCase{"bridge-capability-optional-features", {{kGetCapabilityTest, {225}}}},
        OwnedFaultCase{"bridge-capability-bc-version-without-bc", {{kGetCapabilityTest, {228}}}},
        OwnedFaultCase{"bridge-capability-no-power-source", {{kGetCapabilityTest, {223}}}},
        // The error status test's bad parameter is this malformed command: no error is reported.
        OwnedFaultCase{"bridge-capability-malformed-answered",
                       {{kGetCapabilityTest, {118, 205, 211}}, {kErrorStatusTest, {390, 390}}}},
        OwnedFaultCase{"bridge-connector-capability-reserved", {{kConnectorCapabilityTest, {251}, Verdict::Failed, 0}}},
        OwnedFaultCase{"bridge-connector-capability-malformed-answered",
                       {{kConnectorCapabilityTest, {118, 242, 248}}}},
        OwnedFaultCase{"bridge-status-operation-mode-when-empty", {{kConnectorStatusTest, {338}}}},
        OwnedFaultCase{"bridge-status-partner-flags-when-empty", {{kConnectorStatusTest, {349}}}},
        OwnedFaultCase{"bridge-pdos-for-connector-zero", {{kPdosTest, {118, 291, 297}}}},
        // Only the connector within reach gets partners, one for each role.
        OwnedFaultCase{"bridge-partner-pdos-length-off", {{kPdosTest, {290, 290}, Verdict::Failed, 0}}},
        OwnedFaultCase{"bridge-bad-parameter-as-connector", {{kErrorStatusTest, {389, 390, 390}}}},
        OwnedFaultCase{"bridge-errors-not-kept", {{kErrorStatusTest, {389}}}},
        // Each failure's report: the reserved-field check and the bit comparison.
        OwnedFaultCase{"bridge-reserved-error-bit", {{kErrorStatusTest, {387, 387, 387, 387, 387, 387, 387}}}},
        // Each error report's CCI with a reserved bit, a byte too many, Not
        // Supported and Busy: the rule's row, then the test's, three times.
        OwnedFaultCase{"bridge-error-status-answer-fields",
                       {{kErrorStatusTest,
                         {103, 103, 103, 109, 109, 109, 114, 114, 114, 376, 376, 376, 378, 378, 378, 379, 379, 379, 382,
                          382, 382}}}}),
    [](const testing::TestParamInfo<OwnedFaultCase>& info) {
      std::string name = info.param.profile;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// TD 5.2's verdicts come from the remote-wake procedure, whose rows are the
// USB 2 catalogue's: no wake where one was due (90), a wake with remote wake
// off (89). The other runs of the test pass.
struct WakeFaultCase {
  const char* profile;
  std::vector<std::string> failing;  // the TD 5.2 runs that fail
  uint32_t usb2Row;
};

class BridgeRemoteWakeFaultSuiteTest : public testing::TestWithParam<WakeFaultCase> {};

TEST_P(BridgeRemoteWakeFaultSuiteTest, TheProcedureLogsItsRow) {
  const WakeFaultCase& c = GetParam();
  const kxtest::SuiteRunResult run = RunSuite("BridgeTestsCompliance.kxtests", c.profile, 1, RUN_TYPE_COMPLIANCE);
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kStandardDescriptors));
  int wakeRuns = 0;
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.label.starts_with("TD 5.2")) continue;
    ++wakeRuns;
    const bool failing = std::find(c.failing.begin(), c.failing.end(), call.label) != c.failing.end();
    EXPECT_EQ(call.verdict, failing ? Verdict::Failed : Verdict::Passed) << call.label << ": " << call.RowsText();
    EXPECT_EQ(call.Logged(kxtest::kUsb2Catalogue, c.usb2Row), failing) << call.label << ": " << call.RowsText();
  }
  EXPECT_EQ(wakeRuns, 4);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, BridgeRemoteWakeFaultSuiteTest,
    testing::Values(WakeFaultCase{"bridge-no-connector-wake",
                                  {kWakeOnHardReset, kWakeOnPowerDirection, kWakeOnConnection},
                                  90},
                    WakeFaultCase{"bridge-wakes-when-disabled", {kNoWakeOnConnection}, 89}),
    [](const testing::TestParamInfo<WakeFaultCase>& info) {
      std::string name = info.param.profile;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace
