// The standard descriptor tests (TD 4.03, 4.04, 4.05, 4.27, 4.28, 4.29) in
// the Compliance suite on the audio bench: on the good profiles every test
// passes; each faulty profile fails exactly the tests named, with the rows
// named, and every other test keeps its verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>
#include <kxtest/suite_ran.h>

namespace standard_suite {

using kxtest::Verdict;

// These labels are compared as whole strings with the labels in the run's calls, so one changed
// character makes a test count as absent. They also have to stay above the lists that copy them
// further down, because objects at namespace scope in one file are initialised in the order of
// their definitions.
const std::string kDevice = "TD 4.01 Audio Device Descriptor Test";
const std::string kIad = "TD 4.02 Audio IAD Descriptor Test";
const std::string kStandard = "TD 4.03 Audio Standard Descriptor Test";
const std::string kEndpoint = "TD 4.04 Audio Endpoint Descriptor Test";
const std::string kSummary = "TD 4.05 Configuration Summary Descriptor Test";
const std::string kCompatibility = "TD 4.27 Backward Compatibility Test";
const std::string kBaddInterface = "TD 4.28 BADD Audio Standard Descriptor Test";
const std::string kBaddEndpoint = "TD 4.29 BADD Audio Endpoint Descriptor Test";
const std::string kUnderflow = "TD 4.39 Under Flow Control Request Response Test";
const std::string kOverflow = "TD 4.40 Overflow Control Request Response Test";

// A good full function's mixer announces neither flow control, so TD 4.39
// and 4.40 end on its not-present line, a warning, in a Compliance run.
Verdict GoodVerdict(const std::string& label) {
  // Every label other than these two is expected to pass, so another test that ends in a warning
  // on a good profile has to be added here. Both the good and the faulty profile tests take their
  // expectation from this function.
  return label == kUnderflow || label == kOverflow ? Verdict::Warning : Verdict::Passed;
}

// The profile reaches the suite only through the attach action: "uac3-badd" becomes "attach 0:1
// uac3-badd". Suite file, bench and run type are the same for every case, so a difference between
// two cases comes from the profile.
kxtest::SuiteRunResult RunCompliance(const std::string& profile) {
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / "AudioTestsCompliance.kxtests";
  request.bench = kxtest::SourceDir() / "data/benches/uac3.json";
  request.benchActions = {"attach 0:1 " + profile};
  request.runType = RUN_TYPE_COMPLIANCE;
  return kxtest::RunSuiteFile(request);
}

// The calls of TD 4.01, TD 4.02 and the standard descriptor tests, in
// order (the class-specific AudioControl tests after TD 4.04 have a table of
// their own).
std::vector<std::string> TestLabels(const kxtest::SuiteRunResult& run) {
  // A label outside this list is dropped from the order check only; the good-profile test still
  // checks its verdict and its rows.
  const std::vector<std::string> listed = {kDevice,        kIad,           kStandard,    kEndpoint,
                                           kSummary,       kCompatibility, kBaddInterface, kBaddEndpoint};
  // Calls are copied in run order and repeats are kept, so a test that runs once per configuration
  // appears once for each of them.
  std::vector<std::string> labels;
  for (const kxtest::CallOutcome& call : run.calls)
    if (call.passFailTest && std::find(listed.begin(), listed.end(), call.label) != listed.end())
      labels.push_back(call.label);
  return labels;
}

// The tests of one configuration of each kind, in suite order.
const std::vector<std::string> kBaddConfiguration = {kIad, kStandard, kBaddInterface, kBaddEndpoint};
const std::vector<std::string> kFullConfiguration = {kIad, kStandard, kEndpoint};

// Builds the expected label list: the three device tests once, then the tests of each
// configuration in the order given. A BADD and a full configuration give 3 + 4 + 3 = 10 labels,
// two BADD configurations 3 + 4 + 4 = 11.
std::vector<std::string> Tests(std::initializer_list<std::vector<std::string>> configurations) {
  std::vector<std::string> tests = {kDevice, kSummary, kCompatibility};
  for (const std::vector<std::string>& c : configurations) tests.insert(tests.end(), c.begin(), c.end());
  return tests;
}

struct GoodCase {
  const char* profile;
  // The exact sequence TestLabels must return, repeats included.
  std::vector<std::string> tests;
};

class AudioStandardGoodProfileTest : public testing::TestWithParam<GoodCase> {};

TEST_P(AudioStandardGoodProfileTest, EveryTestRunsWhereItsKindIsAndPasses) {
  const GoodCase& c = GetParam();
  const kxtest::SuiteRunResult run = RunCompliance(c.profile);
  // The checks below read the run's calls, so the test stops here if the harness reports a fatal
  // failure; otherwise an empty run would pass both loops.
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kDevice));
  // This covers every pass/fail call of the suite, also those TestLabels filters out.
  for (const kxtest::CallOutcome& call : run.calls)
    if (call.passFailTest) { EXPECT_EQ(call.verdict, GoodVerdict(call.label)) << call.label; }
  // Comparing whole vectors catches a test that did not run, ran too often or ran in the wrong
  // place, none of which the verdict loop can see.
  EXPECT_EQ(TestLabels(run), c.tests) << run.output;
  // Here calls that are not pass/fail tests count too: no call at all may log a row on a good
  // profile.
  for (const kxtest::CallOutcome& call : run.calls) EXPECT_TRUE(call.rows.empty()) << call.label << call.RowsText();
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, AudioStandardGoodProfileTest,
    testing::Values(GoodCase{"uac3-multi", Tests({kBaddConfiguration, kFullConfiguration})},
                    GoodCase{"uac3-badd", Tests({kBaddConfiguration})},
                    GoodCase{"uac3-badd-twice", Tests({kBaddConfiguration, kBaddConfiguration})}),
    [](const testing::TestParamInfo<GoodCase>& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so
      // "uac3-badd-twice" becomes "uac3_badd_twice".
      std::string name = info.param.profile;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// One call that the fault fails: the n-th call of a test, its verdict and
// its UAC3 rows in order.
struct Failing {
  std::string label;
  // Counted from 0 and separately for each label: {kStandard, 1} is the second call of TD 4.03,
  // whatever ran in between.
  size_t call;
  Verdict verdict;
  // Order and repeats matter, so {615, 615} means that the row is logged twice.
  std::vector<uint32_t> rows;
};

struct FaultCase {
  const char* profile;
  std::vector<Failing> failing;
  // Searched for in the output of the whole run, not only in that of the failing test.
  const char* says;  // a line the fault must show
};

class AudioStandardFaultyProfileTest : public testing::TestWithParam<FaultCase> {};

// Walks the calls once and splits them in two: a call named in the case must match its entry, and
// any other must look as on a good profile. Counting the named calls that were met closes the gap
// left by an entry whose call never happened.
TEST_P(AudioStandardFaultyProfileTest, ExactlyTheNamedTestsFailWithTheirRows) {
  const FaultCase& c = GetParam();
  const kxtest::SuiteRunResult run = RunCompliance(c.profile);
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kDevice));
  std::map<std::string, size_t> calls;
  size_t judged = 0;
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    // A label seen for the first time starts at 0 in the map, and the postfix increment returns
    // the old value, so the first call gets index 0. Calls that are not pass/fail tests were
    // skipped above and do not shift the index.
    const size_t nth = calls[call.label]++;
    const std::string context = std::string(c.profile) + ": " + call.label + " #" + std::to_string(nth) + " " +
                                kxtest::VerdictName(call.verdict) + " [" + call.RowsText() + "]";
    // Entries are found by label and index, so their order within a case is free; only the order
    // of the rows inside an entry is checked.
    const auto failing = std::find_if(c.failing.begin(), c.failing.end(),
                                      [&](const Failing& f) { return f.label == call.label && f.call == nth; });
    if (failing == c.failing.end()) {
      EXPECT_EQ(call.verdict, GoodVerdict(call.label)) << context;
      EXPECT_TRUE(call.rows.empty()) << context;
      continue;
    }
    ++judged;
    EXPECT_EQ(call.verdict, failing->verdict) << context;
    std::vector<uint32_t> rows;
    for (const kxtest::AssertionRow& row : call.rows) {
      // The vector below holds bare tags, so the catalogue has to be checked here, or an equal
      // number from another catalogue would pass.
      EXPECT_EQ(row.catalogue, kxtest::kUac3Catalogue) << context;
      rows.push_back(row.tag);
    }
    EXPECT_EQ(rows, failing->rows) << context;
  }
  // If a case names call 1 of a test that ran only once, no call matches the entry, judged stays
  // one short and the case fails here.
  EXPECT_EQ(judged, c.failing.size()) << c.profile << "\n" << run.output;
  EXPECT_NE(run.output.find(c.says), std::string::npos) << c.says << "\n" << run.output;
}

// Each profile may appear only once, because the test name is made from it and GoogleTest requires
// unique names. Two faults of one profile go into one case as two entries, as for
// "uac3-connectors".
INSTANTIATE_TEST_SUITE_P(
    Profiles, AudioStandardFaultyProfileTest,
    testing::Values(
        // TD 4.03 on the full function (its second UAC 3.0 configuration).
        FaultCase{"uac3-as-no-alternate", {{kStandard, 1, Verdict::Failed, {47, 1006}}},
                  "Audio Streaming Interface 0x03 does not have an alternate setting."},
        FaultCase{"uac3-ac-two-endpoints", {{kStandard, 1, Verdict::Failed, {137}}},
                  "Found Audio Control Interface. (Found 1 so far in this Function)"},
        FaultCase{"uac3-midi-between", {{kStandard, 1, Verdict::Failed, {78}}},
                  "Found non-MIDI Interface after the first MIDI interface."},
        // The High Capability test looks for it in the configuration too.
        FaultCase{"uac3-connectors",
                  {{kStandard, 1, Verdict::Failed, {88}}, {"TD 4.07 High Capability Descriptor Test", 0, Verdict::Failed, {88, 79}}},
                  "Number of Connectors Descriptors in Function: 1"},
        // TD 4.28 on the BADD configuration.
        FaultCase{"uac3-badd-class-specific", {{kBaddInterface, 0, Verdict::Failed, {610, 611}}},
                  "Function 0 is a USB Audio 3.0 Class BADD Function."},
        FaultCase{"uac3-badd-no-interrupt", {{kBaddInterface, 0, Verdict::Failed, {792}}},
                  "Function 0 is a USB Audio 3.0 Class BADD Function."},
        FaultCase{"uac3-headset-two-endpoints",
                  {{kBaddInterface, 0, Verdict::Failed, {790}}, {kStandard, 0, Verdict::Failed, {137, 654}}},
                  "Audio Control Interface number: 0."},
        // TD 4.29.
        FaultCase{"uac3-badd-async-no-feedback", {{kBaddEndpoint, 0, Verdict::Failed, {619, 621}}},
                  "TD 4.29 : BADD Audio Endpoint Descriptor Test"},
        FaultCase{"uac3-badd-both-in", {{kBaddEndpoint, 0, Verdict::Failed, {615}}},
                  "TD 4.29 : BADD Audio Endpoint Descriptor Test"},
        FaultCase{"uac3-badd-interrupt-8", {{kBaddEndpoint, 0, Verdict::Failed, {796}}},
                  "TD 4.29 : BADD Audio Endpoint Descriptor Test"},
        // TD 4.04 on the full function.
        FaultCase{"uac3-ep-no-sync", {{kEndpoint, 0, Verdict::Failed, {15}}},
                  "Interface 1 (alternate setting 1) is a USB 3 Audio Streaming interface."},
        FaultCase{"uac3-ep-no-feedback", {{kEndpoint, 0, Verdict::Failed, {284}}}, "Feedback Descriptor is not present."},
        FaultCase{"uac3-feedback-plus-two", {{kEndpoint, 0, Verdict::Failed, {46}}},
                  "Interface 2 (alternate setting 1) is a USB 3 Audio Streaming interface."},
        FaultCase{"uac3-interrupt-13", {{kEndpoint, 0, Verdict::Failed, {270}}},
                  "Interface 0 (alternate setting 0) is a USB 3 Audio Control interface."},
        FaultCase{"uac3-ep-length-9", {{kEndpoint, 0, Verdict::Failed, {276}}},
                  "In Data Endpoint,expected length is not present."},
        // TD 4.05 on the device.
        FaultCase{"uac3-no-summary", {{kSummary, 0, Verdict::Failed, {71}}},
                  "Device Under Test has 0 Configuration Summary Descriptors"},
        FaultCase{"uac3-summary-subclass-02", {{kSummary, 0, Verdict::Failed, {72}}},
                  "  Config Summary: class = 0x01, subclass = 0x02, protocol = 0x30."},
        // TD 4.27 on the device.
        FaultCase{"uac3-no-legacy", {{kCompatibility, 0, Verdict::Failed, {0}}},
                  "Configuration 0 does not have a Legacy USB Audio Class Function."},
        FaultCase{"uac3-badd-twice-address", {{kCompatibility, 0, Verdict::Failed, {3, 833}}},
                  "Descriptor[i] is not identical:"},
        FaultCase{"uac3-two-badd",
                  {{kCompatibility, 0, Verdict::Failed, {2, 3, 833}}, {kBaddEndpoint, 0, Verdict::Failed, {615, 615}}},
                  "Configuration 1 has 2 BADD Functions."}),
    [](const testing::TestParamInfo<FaultCase>& info) {
      std::string name = info.param.profile;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace standard_suite
