// The bridge suites run end to end as Workbench runs them: suite file,
// engine, suite start with the operator's choice of bridge, every test,
// suite close; headless on the bridge bench in virtual time. On a good
// profile every test passes; on each faulty profile TD 3.1 logs exactly the
// bridge rows that name the fault and does not pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>

namespace {

using kxtest::Verdict;

const char* const kStandardDescriptors = "TD 3.1 Standard Descriptors Test";

kxtest::SuiteRunResult RunSuite(const char* suite, const std::string& profile, uint8_t port, ERunType runType) {
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / suite;
  request.bench = kxtest::SourceDir() / "tests/fixtures/benches/bridge.json";
  request.benchActions = {"attach 0:" + std::to_string(port) + " " + profile};
  request.runType = runType;
  return kxtest::RunSuiteFile(request);
}

void ExpectRan(const kxtest::SuiteRunResult& run) {
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  EXPECT_TRUE(run.operatorErrors.empty());
  ASSERT_NE(run.Find(kStandardDescriptors), nullptr) << run.output;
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
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
  EXPECT_NE(run.output.find("TEST SUITE SUMMARY:\n    [ Fails (0); Aborts (0); Warnings (0) ]"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("There is 1 bridge interface."), std::string::npos);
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
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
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
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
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
                    // Two descriptors in the interface: its judgement says so at abort.
                    FaultCase{"bridge-no-capability", 1, {6, 402, 403}, Verdict::Aborted},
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

}  // namespace
