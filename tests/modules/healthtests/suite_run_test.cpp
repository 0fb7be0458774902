// The PHDC suites run end to end as Workbench runs them: suite file, engine,
// suite start with the operator's device choice, every test, suite close;
// headless on the PHDC bench in virtual time, with the device under test on
// the first USB 2 port. On a good profile every test passes; on each faulty
// profile exactly the tests that judge the fault fail, with the PHDC rows
// that name it, and the others keep their verdicts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>

namespace {

using kxtest::Verdict;

// These labels join the suite files to the tables below. ExpectRan compares them, in run order,
// with the labels of the pass/fail tests of a run, and the faulty-profile test finds a call's
// expected rows by the same string. A label therefore has to match the suite's label character for
// character, or ExpectRan stops the case before a verdict is judged. The order of declaration is
// not the run order: kSetClear runs right after kIntLatency, before kDataStatus.
const char* const kStandard = "PHDC Standard USB Descriptors Test";
const char* const kClassFunction = "Class-defined function descriptors Test";
const char* const kMultiple = "Multiple Healthcare functions Test";
const char* const kFormats = "Verify valid PHDC Data and Messaging Formats";
const char* const kExtension = "Verify valid PHDC 11073 Function Extension descriptor";
const char* const kSpecializations = "Verify valid PHDC 11073 Device Specializations";
const char* const kIntComm = "PHDC Interrupt Endpoint communication Test";
const char* const kIntLatency = "Interrupt Endpoint Latency Reliability Test";
const char* const kDataStatus = "Valid Get Data Request data Test";
const char* const kDataStatusErrors = "Verify Invalid Get Data Status request errors";
const char* const kBulkComm = "Basic communication on bulk endpoints Test";
const char* const kBulkLatency = "Bulk Endpoint Latency Reliability Test";
const char* const kLatencyNoPreamble = "Endpoint Latency Reliability Without Meta Data Preamble Test";
const char* const kOffByDefault = "Verify that Meta-Data message is OFF by default";
const char* const kWhenDisabled = "Verify Meta-Data Preamble is not sent when feature is disabled";
const char* const kIntPreamble = "PHDC No Meta Data Preamble On Interrupt Endpoint Test";
const char* const kSetClear = "Verify SET/CLEAR Feature requests";
const char* const kNotSupported =
    "Verify SET/CLEAR Feature request responses when Meta-Data Preamble feature is not supported";
const char* const kSetErrors = "Verify Invalid Set Feature request errors";
const char* const kClearErrors = "Verify Invalid Clear Feature request errors";
const char* const kInvalidRequest = "Verify Invalid class request";
const char* const kValidPreamble = "PHDC Valid Meta-Data Preamble Test";
const char* const kNumTransfers = "PHDC Valid NumTransfers in Meta-Data Test";
const char* const kStallNoPreamble = "Verify STALL when no expected Meta-Data Preamble is received";
const char* const kStallLatency = "Verify STALL on an invalid QoS Latency Reliability value";
const char* const kStallNumTransfers = "Verify STALL on an invalid NumTransfers value";
const char* const kAfterStall = "Verify Meta-Data is received after STALL is cleared";

// The profile enters through the bench action alone, so one bench file serves all the cases: with
// "phdc-basic" the single action is "attach 0:1 phdc-basic". The suite name is resolved under
// BinDir() and the bench under SourceDir(), so both have to be in place before a run.
kxtest::SuiteRunRequest Request(const std::string& suite, const std::string& profile, ERunType runType) {
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / suite;
  request.bench = kxtest::SourceDir() / "data/benches/phdc.json";
  request.benchActions = {"attach 0:1 " + profile};
  request.runType = runType;
  return request;
}

// The compliance suite file and RUN_TYPE_COMPLIANCE are paired here; the debug test below passes
// its own pair to Request. Each call builds a new request, so nothing in this file carries over
// from one profile to the next.
kxtest::SuiteRunResult RunCompliance(const std::string& profile) {
  return kxtest::RunSuiteFile(Request("HealthTestsCompliance.kxtests", profile, RUN_TYPE_COMPLIANCE));
}

// Calls not marked as pass/fail tests are dropped. The rest keep their run order and their
// repeats, so a test that ran twice appears twice and ExpectRan notices it.
std::vector<std::string> TestLabels(const kxtest::SuiteRunResult& run) {
  std::vector<std::string> labels;
  for (const kxtest::CallOutcome& call : run.calls)
    if (call.passFailTest) labels.push_back(call.label);
  return labels;
}

// The gate before any verdict is judged. An ASSERT in here returns from this function alone, which
// is why the callers wrap it in ASSERT_NO_FATAL_FAILURE; without that they would go on to judge a
// run that never loaded.
void ExpectRan(const kxtest::SuiteRunResult& run) {
  // Load and bench errors are fatal, because the label list and the verdicts say nothing useful
  // about a run that lacks its suite or its device.
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  // Run and operator errors are recorded without stopping, so the label comparison below still
  // shows how far the run got.
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  EXPECT_TRUE(run.operatorErrors.empty());
  // The whole list is compared, so a missing, extra, repeated or reordered test fails. A test
  // added to the suites needs its label here at its place among the 27.
  ASSERT_EQ(TestLabels(run),
            (std::vector<std::string>{kStandard, kClassFunction, kMultiple, kFormats, kExtension, kSpecializations,
                                      kIntComm, kIntLatency, kSetClear, kNotSupported, kSetErrors, kClearErrors,
                                      kInvalidRequest, kDataStatus, kDataStatusErrors, kBulkComm, kBulkLatency,
                                      kLatencyNoPreamble, kOffByDefault, kWhenDisabled, kIntPreamble, kValidPreamble,
                                      kNumTransfers, kStallNoPreamble, kStallLatency, kStallNumTransfers, kAfterStall}))
      << run.output;
}

class PhdcGoodProfileSuiteTest : public testing::TestWithParam<const char*> {};

// The verdicts are checked first and the printed summary second, on the same run.
TEST_P(PhdcGoodProfileSuiteTest, EveryTestPasses) {
  const kxtest::SuiteRunResult run = RunCompliance(GetParam());
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  // Comparing with an empty vector, instead of asking whether the result is empty, makes a failure
  // print the names of the tests that did not pass.
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
  // All three counters have to be zero, so a warning counted in the summary fails a good profile
  // too. The line break and the four spaces are part of the match.
  EXPECT_NE(run.output.find("TEST SUITE SUMMARY:\n    [ Fails (0); Aborts (0); Warnings (0) ]"), std::string::npos)
      << run.output;
}

INSTANTIATE_TEST_SUITE_P(Profiles, PhdcGoodProfileSuiteTest, testing::Values("phdc-basic", "phdc-interrupt", "phdc-full"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // Test name suffixes in GoogleTest may not hold a dash, so "phdc-basic"
                           // becomes "phdc_basic".
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The debug suite goes through ExpectRan as well, so it has to hold the same 27 tests in the same
// order as the compliance suite. What this run checks beyond the good profiles is that the harness
// recorded no prompt mismatch.
TEST(PhdcDebugSuiteTest, RunsThroughWithTheScriptedOperator) {
  const kxtest::SuiteRunResult run =
      kxtest::RunSuiteFile(Request("HealthTestsDebug.kxtests", "phdc-interrupt", RUN_TYPE_DEBUG));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_TRUE(run.promptMismatches.empty());
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
}

// One test expected to fail and exactly what it logs. The USB 2 list defaults to empty, and that
// is an expectation too: {kStandard, {4}} fails if a USB 2 row turns up, while {kIntComm, {4},
// {498}} needs PHDC row 4 and USB 2 row 498.
struct Owner {
  const char* test;
  std::vector<uint32_t> rows;  // the PHDC rows it logs, in order
  std::vector<uint32_t> usb2 = {};  // and the USB 2 rows
};

// The owners have to be listed in run order, because their names are compared as a sequence with
// the calls found in the run. A test left out of the list is expected to pass.
struct FaultCase {
  const char* profile;
  std::vector<Owner> owners;  // the tests that judge the fault
};

class PhdcFaultyProfileSuiteTest : public testing::TestWithParam<FaultCase> {};

// Splits the run's tests in two by label: those without an owner entry must pass, those with one
// must fail with exactly the rows listed. A last comparison makes sure that each owner was met.
TEST_P(PhdcFaultyProfileSuiteTest, OnlyTheOwningTestsFail) {
  const FaultCase& c = GetParam();
  const kxtest::SuiteRunResult run = RunCompliance(c.profile);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  std::vector<std::string> failed, owners;
  for (const Owner& owner : c.owners) owners.push_back(owner.test);
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    // Built ahead of the checks so that any mismatch names the profile, the test, its verdict and
    // its rows.
    const std::string context = std::string(c.profile) + ": " + call.label + " " + kxtest::VerdictName(call.verdict) +
                                " [" + call.RowsText() + "]";
    // The label is compared as a string, not as a pointer, so equal text is enough. The first
    // matching owner is taken, so a test should have one entry per fault.
    const auto owner = std::find_if(c.owners.begin(), c.owners.end(),
                                    [&](const Owner& o) { return call.label == o.test; });
    // Rows are not compared for these tests; a passing verdict is all that is asked of them.
    if (owner == c.owners.end()) {
      EXPECT_EQ(call.verdict, Verdict::Passed) << context;
      continue;
    }
    // The label is added before the verdict is judged, so this list holds the owners met in the
    // run, in run order, whatever their verdicts.
    failed.push_back(call.label);
    EXPECT_EQ(call.verdict, Verdict::Failed) << context;
    // Tags are kept apart by catalogue because the same number names different rows in each. The
    // order within a catalogue is checked; the order between the two is not.
    std::vector<uint32_t> logged, usb2;
    for (const kxtest::AssertionRow& row : call.rows) {
      if (row.catalogue == kxtest::kPhdcCatalogue) logged.push_back(row.tag);
      if (row.catalogue == kxtest::kUsb2Catalogue) usb2.push_back(row.tag);
      // A row of a third catalogue would go into neither list and pass unnoticed without this
      // check.
      EXPECT_TRUE(row.catalogue == kxtest::kPhdcCatalogue || row.catalogue == kxtest::kUsb2Catalogue) << context;
    }
    // Order and repeats count: kAfterStall under "phdc-halt-clear-stalled" must log 30, 48, 30,
    // 83. An empty list demands a failure without rows, as for kLatencyNoPreamble under
    // "phdc-endpoints-3-of-2".
    EXPECT_EQ(logged, owner->rows) << context;
    EXPECT_EQ(usb2, owner->usb2) << context;
  }
  // The loop above cannot notice an owner whose label matched no call. This comparison does, and
  // it also rejects owners listed out of run order.
  EXPECT_EQ(failed, owners) << c.profile;
}

// Each entry reads as profile, then the failing tests with their PHDC rows and, where given, their
// USB 2 rows. For "phdc-qos-version-02", kClassFunction must fail with row 18 and kBulkLatency
// with row 20, and the other 25 tests must pass. A change that makes one more test notice a fault
// needs a new owner at its place in run order.
INSTANTIATE_TEST_SUITE_P(
    Profiles, PhdcFaultyProfileSuiteTest,
    testing::Values(FaultCase{"phdc-device-subclass-1", {{kStandard, {6}}}},
                    FaultCase{"phdc-interface-subclass-1", {{kStandard, {9}}}},
                    FaultCase{"phdc-interface-protocol-1", {{kStandard, {10}}}},
                    // The communicating tests cannot set up the bulk pair.
                    FaultCase{"phdc-no-bulk-out",
                              {{kStandard, {4}},
                               {kIntComm, {4}, {498}},
                               {kDataStatus, {4}, {498}},
                               {kBulkComm, {4}, {498}}}},
                    FaultCase{"phdc-no-bulk-in",
                              {{kStandard, {0}},
                               {kIntComm, {0}, {498}},
                               {kDataStatus, {0}, {498}},
                               {kBulkComm, {0}, {498}}}},
                    FaultCase{"phdc-capability-02", {{kClassFunction, {14}}}},
                    FaultCase{"phdc-no-qos-after-out",
                              {{kClassFunction, {16}},
                               {kIntComm, {16}, {498}},
                               {kDataStatus, {16}, {498}},
                               {kBulkComm, {16}, {498}},
                               {kBulkLatency, {16}}}},
                    FaultCase{"phdc-qos-bitmap-40",
                              {{kClassFunction, {17}},
                               {kIntComm, {20}, {498}},
                               {kDataStatus, {20}, {498}},
                               {kBulkComm, {20}, {498}},
                               {kBulkLatency, {20}}}},
                    FaultCase{"phdc-qos-version-02", {{kClassFunction, {18}}, {kBulkLatency, {20}}}},
                    FaultCase{"phdc-function-extension-length-5", {{kExtension, {76}}}},
                    FaultCase{"phdc-function-extension-no-specializations", {{kExtension, {76, 80}}}},
                    FaultCase{"phdc-function-extension-reserved-1", {{kExtension, {76}}}},
                    FaultCase{"phdc-specialization-0", {{kSpecializations, {79}}}},
                    // Faults that more than one test judges by its own rule.
                    FaultCase{"phdc-class-function-late",
                              {{kClassFunction, {13}},
                               {kMultiple, {13}},
                               {kFormats, {13}},
                               {kExtension, {13}},
                               {kSpecializations, {13}},
                               {kIntComm, {13}},
                               {kSetClear, {13}},
                               {kNotSupported, {13}},
                               {kSetErrors, {13}},
                               {kClearErrors, {13}},
                               {kDataStatus, {13}},
                               {kBulkComm, {13}},
                               {kLatencyNoPreamble, {13}},
                               {kOffByDefault, {13}},
                               {kWhenDisabled, {13}},
                               {kIntPreamble, {13}},
                               {kValidPreamble, {13}},
                               {kNumTransfers, {13}},
                               {kStallNoPreamble, {13}},
                               {kStallLatency, {13}},
                               {kStallNumTransfers, {13}},
                               {kAfterStall, {13}}}},
                    FaultCase{"phdc-data-code-03",
                              {{kClassFunction, {12}}, {kMultiple, {71, 72}}, {kFormats, {71, 72, 74}}}},
                    // The communication, data status and preamble faults.
                    FaultCase{"phdc-no-interrupt-data", {{kIntComm, {1}}}},
                    FaultCase{"phdc-interrupt-qos-03", {{kIntLatency, {21}}}},
                    FaultCase{"phdc-bulk-qos-03", {{kBulkLatency, {20}}}},
                    FaultCase{"phdc-data-before-response", {{kDataStatus, {67}}}},
                    FaultCase{"phdc-data-status-zero", {{kDataStatus, {67}}}},
                    FaultCase{"phdc-data-status-any-value", {{kDataStatusErrors, {69}}}},
                    FaultCase{"phdc-data-status-any-interface", {{kDataStatusErrors, {69}}}},
                    FaultCase{"phdc-mds-answer-preamble",
                              {{kSetClear, {29, 54, 87}}, {kSetErrors, {29, 54, 87}}, {kOffByDefault, {29, 54, 87}}}},
                    FaultCase{"phdc-feature-toggles", {{kWhenDisabled, {88, 82}}}},
                    FaultCase{"phdc-interrupt-preamble", {{kIntPreamble, {28}}}},
                    FaultCase{"phdc-never-asks",
                              {{kIntComm, {82}},
                               {kSetClear, {82}},
                               {kSetErrors, {82}},
                               {kClearErrors, {82}},
                               {kDataStatus, {82}},
                               {kBulkComm, {82}},
                               {kOffByDefault, {82}},
                               {kWhenDisabled, {82}},
                               {kIntPreamble, {82}},
                               {kValidPreamble, {82}},
                               {kNumTransfers, {82}},
                               {kStallNoPreamble, {82}},
                               {kStallLatency, {82}},
                               {kStallNumTransfers, {82}},
                               {kAfterStall, {82}}}},
                    FaultCase{"phdc-interrupt-qos-03-feature", {{kIntLatency, {21}}, {kLatencyNoPreamble, {21}}}},
                    // The latency test's count line fails it without a row.
                    FaultCase{"phdc-endpoints-3-of-2",
                              {{kClassFunction, {0, 4}}, {kLatencyNoPreamble, {}}, {kIntPreamble, {1}}}},
                    // A device with the feature and no Interrupt-IN endpoint:
                    // the interrupt preamble test logs row 1 with its skip line.
                    FaultCase{"phdc-preamble", {{kIntPreamble, {1}}}},
                    // The class requests and the preambles with the feature on.
                    FaultCase{"phdc-clear-feature-ignored", {{kSetClear, {87, 85, 83}}}},
                    FaultCase{"phdc-set-feature-accepted-without-feature", {{kNotSupported, {53}}}},
                    FaultCase{"phdc-clear-feature-accepted-without-feature", {{kNotSupported, {53}}}},
                    FaultCase{"phdc-set-feature-version-2-accepted", {{kSetErrors, {62}}}},
                    FaultCase{"phdc-set-feature-no-interface-accepted", {{kSetErrors, {62}}}},
                    FaultCase{"phdc-clear-feature-selector-2-accepted", {{kClearErrors, {62}}}},
                    // The event report still pending is the first message to come without its preamble.
                    FaultCase{"phdc-stalled-clear-switches-off", {{kClearErrors, {31, 89}}}},
                    FaultCase{"phdc-undefined-request-accepted", {{kInvalidRequest, {66}}}},
                    FaultCase{"phdc-takes-missing-preamble", {{kStallNoPreamble, {39}}}},
                    FaultCase{"phdc-any-latency-bits", {{kStallLatency, {40}}}},
                    FaultCase{"phdc-halt-clear-drops-feature", {{kAfterStall, {31, 87, 47}}}},
                    FaultCase{"phdc-zero-transfers-as-one", {{kStallNumTransfers, {41}}, {kAfterStall, {41}}}},
                    FaultCase{"phdc-halt-clear-stalled",
                              {{kStallNoPreamble, {30, 83}},
                               {kStallLatency, {30, 83}},
                               {kStallNumTransfers, {30, 83}},
                               {kAfterStall, {30, 48, 30, 83}}}},
                    FaultCase{"phdc-plain-answers-after-first", {{kClearErrors, {31, 87}}, {kNumTransfers, {31, 87}}}},
                    FaultCase{"phdc-answer-preamble-zero",
                              {{kSetClear, {32, 87}},
                               {kClearErrors, {32, 87}},
                               {kValidPreamble, {32, 87}},
                               {kNumTransfers, {32, 87}},
                               {kAfterStall, {32, 87, 47}}}}),
    [](const testing::TestParamInfo<FaultCase>& info) {
      // The same dash replacement as for the good profiles; two profiles that differ only in dash
      // and underscore would collide.
      std::string name = info.param.profile;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace
