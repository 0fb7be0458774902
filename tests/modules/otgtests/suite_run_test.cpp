// The OTG suites run end to end as Workbench runs them, headless on the OTG
// bench in virtual time with the device under test on the first USB 2 port.
// On a good profile every test passes, and each feature test finds the
// device again for the next; on each faulty profile exactly the calls that
// meet the fault fail, each with its USB 2 row, and the others pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>

namespace {

using kxtest::Verdict;

const char* const kDescriptor = "OTG Descriptor Test";
const std::vector<std::string> kSingle = {
    "OTG Set Feature Test - B_HNP_ENABLE (Default)",     "OTG Set Feature Test - A_HNP_SUPPORT (Default)",
    "OTG Set Feature Test - A_ALT_HNP_SUPPORT (Default)", "OTG Set Feature Test - B_HNP_ENABLE (Addressed)",
    "OTG Set Feature Test - A_HNP_SUPPORT (Addressed)",   "OTG Set Feature Test - A_ALT_HNP_SUPPORT (Addressed)"};
const std::vector<std::string> kMultiple = {
    "OTG Multiple SetFeature Test - A_HNP_SUPPORT (Default), B_HNP_ENABLE (Default)",
    "OTG Multiple SetFeature Test - B_HNP_ENABLE (Default), A_HNP_SUPPORT (Addressed)",
    "OTG Multiple SetFeature Test - A_HNP_SUPPORT (Addressed), B_HNP_ENABLE (Addressed)",
    "OTG Multiple SetFeature Test - A_ALT_HNP_SUPPORT (Addressed), B_HNP_ENABLE (Addressed)",
    "OTG Multiple SetFeature Test - A_HNP_SUPPORT (Addressed), B_HNP_ENABLE (Configured)"};

// A suite file run on a bench with the profile plugged into USB 2 port 1.
kxtest::SuiteRunResult RunOn(const std::filesystem::path& suite, const std::filesystem::path& bench,
                             const std::string& profile, ERunType runType = RUN_TYPE_COMPLIANCE) {
  kxtest::SuiteRunRequest request;
  request.suite = suite;
  request.bench = bench;
  request.benchActions = {"attach 0:1 " + profile};
  request.runType = runType;
  return kxtest::RunSuiteFile(request);
}

const std::filesystem::path kOtgBench = kxtest::SourceDir() / "data/benches/otg.json";

kxtest::SuiteRunResult RunSuite(const std::string& profile, bool debug = false) {
  return RunOn(kxtest::BinDir() / (debug ? "OtgTestsDebug.kxtests" : "OtgTestsCompliance.kxtests"), kOtgBench,
               profile, debug ? RUN_TYPE_DEBUG : RUN_TYPE_COMPLIANCE);
}

void ExpectRan(const kxtest::SuiteRunResult& run) {
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  EXPECT_TRUE(run.operatorErrors.empty());
  std::vector<std::string> labels;
  for (const kxtest::CallOutcome& call : run.calls)
    if (call.passFailTest) labels.push_back(call.label);
  std::vector<std::string> expected = {kDescriptor};
  expected.insert(expected.end(), kSingle.begin(), kSingle.end());
  expected.insert(expected.end(), kMultiple.begin(), kMultiple.end());
  EXPECT_EQ(labels, expected) << run.output;
}

class OtgGoodProfileSuiteTest : public testing::TestWithParam<const char*> {};

TEST_P(OtgGoodProfileSuiteTest, EveryTestPassesOnTheDeviceFoundAgain) {
  const kxtest::SuiteRunResult run = RunSuite(GetParam());
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
  EXPECT_NE(run.output.find("TEST SUITE SUMMARY:\n    [ Fails (0); Aborts (0); Warnings (0) ]"), std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("Not an OTG device"), std::string::npos);
  EXPECT_EQ(run.output.find("Couldn't do full re-enumeration."), std::string::npos);
  EXPECT_EQ(run.output.find("Couldn't get device address"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Profiles, OtgGoodProfileSuiteTest, testing::Values("otg-hnp", "otg-srp"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(OtgGoodProfileSuiteTest, TheSrpOnlyDeviceSkipsTheMultipleFeatureTest) {
  const kxtest::SuiteRunResult run = RunSuite("otg-srp");
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  size_t said = 0;
  for (size_t at = run.output.find("This device does not support HNP"); at != std::string::npos;
       at = run.output.find("This device does not support HNP", at + 1))
    ++said;
  EXPECT_EQ(said, kMultiple.size());
}

TEST(OtgDebugSuiteTest, RunsThroughWithTheScriptedOperator) {
  const kxtest::SuiteRunResult run = RunSuite("otg-hnp", true);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_TRUE(run.promptMismatches.empty());
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
}

// Without a place for the version the descriptor test returns what its
// context check gave (a pass) and starts no test of its own in the log.
TEST(OtgDescriptorTestWithoutVersion, ReturnsItsContextCheckAndLogsNothing) {
  const kxtest::SuiteRunResult run =
      RunOn(kxtest::SourceDir() / "tests/modules/otgtests/OtgTestsNoVersion.kxtests", kOtgBench, "otg-length-4");
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  const kxtest::CallOutcome* call = run.Find(kDescriptor);
  ASSERT_NE(call, nullptr) << run.output;
  EXPECT_TRUE(call->rows.empty()) << call->RowsText();
  EXPECT_EQ(run.output.find("OTG Descriptor Test (Configuration Index"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("OTG descriptor length"), std::string::npos) << run.output;
}

// The descriptor test of the other-speed configuration on a full-speed
// device: the set cannot be read, which is its row (5), and nothing else.
TEST(OtgOtherSpeedDescriptorTest, AFullSpeedDeviceHasNoOtherSpeedSet) {
  const kxtest::SuiteRunResult run =
      RunOn(kxtest::SourceDir() / "tests/modules/otgtests/OtgTestsOtherSpeed.kxtests", kOtgBench, "otg-hnp");
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  const kxtest::CallOutcome* call = run.Find(kDescriptor);
  ASSERT_NE(call, nullptr) << run.output;
  EXPECT_NE(call->verdict, Verdict::Passed) << run.output;
  ASSERT_EQ(call->rows.size(), 1u) << call->RowsText();
  EXPECT_EQ(call->rows[0].tag, 5u) << call->RowsText();
}

// A device the re-enumeration at the end of the first feature test cannot
// find again: that test ends aborted, and the context holds no device under
// test for the tests after it, which end at their context check.
TEST(OtgLostDeviceTest, TheTestsAfterAFailedReEnumerationFindNoDevice) {
  const kxtest::SuiteRunResult run = RunOn(kxtest::BinDir() / "OtgTestsCompliance.kxtests",
                                           kxtest::SourceDir() / "tests/modules/otgtests/bench/otg-lost.json",
                                           "otg-hnp-lost");
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  const kxtest::CallOutcome* first = run.Find(kSingle[0]);
  ASSERT_NE(first, nullptr) << run.output;
  EXPECT_EQ(first->verdict, Verdict::Aborted) << run.output;
  EXPECT_NE(run.output.find("Couldn't do full re-enumeration.\n"), std::string::npos) << run.output;
  // No later test starts in the log: none has a device under test.
  size_t started = 0;
  for (size_t at = run.output.find("Now Starting Test: OTG "); at != std::string::npos;
       at = run.output.find("Now Starting Test: OTG ", at + 1))
    ++started;
  EXPECT_EQ(started, 2u) << "the descriptor test and the first feature test only\n" << run.output;
  for (const kxtest::CallOutcome& call : run.calls) EXPECT_TRUE(call.rows.empty()) << call.label;
}

struct FaultCase {
  const char* profile;
  std::map<std::string, std::vector<uint32_t>> owners;  // failing calls and the rows each logs
};

class OtgFaultyProfileSuiteTest : public testing::TestWithParam<FaultCase> {};

TEST_P(OtgFaultyProfileSuiteTest, OnlyTheCallsThatMeetTheFaultFail) {
  const FaultCase& c = GetParam();
  const kxtest::SuiteRunResult run = RunSuite(c.profile);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  size_t failed = 0;
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    const std::string context = std::string(c.profile) + ": " + call.label + " " + kxtest::VerdictName(call.verdict) +
                                " [" + call.RowsText() + "]";
    const auto owner = c.owners.find(call.label);
    if (owner == c.owners.end()) {
      EXPECT_EQ(call.verdict, Verdict::Passed) << context;
      continue;
    }
    ++failed;
    EXPECT_EQ(call.verdict, Verdict::Failed) << context;
    std::vector<uint32_t> rows;
    for (const kxtest::AssertionRow& row : call.rows) {
      EXPECT_EQ(row.catalogue, kxtest::kUsb2Catalogue) << context;
      rows.push_back(row.tag);
    }
    EXPECT_EQ(rows, owner->second) << context;
  }
  EXPECT_EQ(failed, c.owners.size()) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, OtgFaultyProfileSuiteTest,
    testing::Values(FaultCase{"otg-two-descriptors", {{kDescriptor, {477}}}},
                    FaultCase{"otg-length-4", {{kDescriptor, {478}}}},
                    FaultCase{"otg-attributes-07", {{kDescriptor, {480}}}},
                    FaultCase{"otg-two-bytes-last", {{kDescriptor, {478, 481}}}},
                    FaultCase{"otg-srp-takes-b-hnp", {{kSingle[0], {483}}, {kSingle[3], {483}}}},
                    FaultCase{"otg-hnp-stalls-a-hnp",
                              {{kSingle[1], {482}},
                               {kSingle[4], {482}},
                               {kMultiple[0], {487}},
                               {kMultiple[1], {488}},
                               {kMultiple[2], {488}},
                               {kMultiple[4], {488}}}}),
    [](const testing::TestParamInfo<FaultCase>& info) {
      std::string name = info.param.profile;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace
