// The authentication suites run end to end as Workbench runs them: suite
// file, engine, suite start with the operator's choice of bridge, target and
// partner, TD 1.1, suite close; headless on the authentication bench in
// virtual time. On a good profile TD 1.1 passes; on each faulty profile it
// logs exactly the rows that name the fault and does not pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>

namespace {

using kxtest::Verdict;

const char* const kDigestQuery = "TD 1.1 Digest Query and Certificate Chain Read Test";
const char* const kChainTest = "TD 1.4 Certificate Chain Test";
constexpr std::string_view kAuthCatalogue = "AUTH";

kxtest::SuiteRunResult RunSuite(const char* suite, const std::string& profile, ERunType runType) {
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / suite;
  request.bench = kxtest::SourceDir() / "tests/fixtures/benches/auth.json";
  request.benchActions = {"attach 0:1 " + profile};
  request.runType = runType;
  return kxtest::RunSuiteFile(request);
}

void ExpectRan(const kxtest::SuiteRunResult& run) {
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  EXPECT_TRUE(run.operatorErrors.empty());
  ASSERT_NE(run.Find(kDigestQuery), nullptr) << run.output;
}

std::vector<uint32_t> AuthRows(const kxtest::CallOutcome& call) {
  std::vector<uint32_t> tags;
  for (const kxtest::AssertionRow& row : call.rows)
    if (row.catalogue == kAuthCatalogue) tags.push_back(row.tag);
  std::sort(tags.begin(), tags.end());
  return tags;
}

std::string NameOf(std::string name) {
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

struct GoodCase {
  const char* profile;
  const char* target;  // the target line of the test's title
  size_t emptySlots;   // slots without a chain
};

class AuthGoodProfileSuiteTest : public testing::TestWithParam<GoodCase> {};

TEST_P(AuthGoodProfileSuiteTest, TheDigestQueryTestPasses) {
  const kxtest::SuiteRunResult run = RunSuite("TrustTestsCompliance.kxtests", GetParam().profile, RUN_TYPE_COMPLIANCE);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
  const std::string title = "1.1: Digest Query And Certificate Chain Read Test for ";
  const size_t at = run.output.find(title);
  ASSERT_NE(at, std::string::npos) << run.output;
  const size_t end = run.output.find_first_of("\r\n", at);
  EXPECT_EQ(run.output.substr(at + title.size(), end - at - title.size()), GetParam().target);
  // Both series of chains were read and both comparisons of the responses made.
  EXPECT_NE(run.output.find("   Digests Responses match."), std::string::npos);
  EXPECT_NE(run.output.find("    SHA-256 Hashes in slot 0 match."), std::string::npos);
  // Each series goes through the eight slots, six of them empty.
  size_t empty = 0;
  for (size_t at = run.output.find("Slot mask indicates no certificate in slot"); at != std::string::npos;
       at = run.output.find("Slot mask indicates no certificate in slot", at + 1))
    ++empty;
  EXPECT_EQ(empty, GetParam().emptySlots * 2);
}

INSTANTIATE_TEST_SUITE_P(Profiles, AuthGoodProfileSuiteTest,
                         testing::Values(GoodCase{"acb-good", "SOP", 6}, GoodCase{"acb-good-timing-first", "SOP", 6},
                                         GoodCase{"acb-cable", "SOP'", 7}),
                         [](const testing::TestParamInfo<GoodCase>& info) { return NameOf(info.param.profile); });

TEST(AuthDebugSuiteTest, RunsThroughWithTheBenchOperator) {
  const kxtest::SuiteRunResult run = RunSuite("TrustTestsDebug.kxtests", "acb-good", RUN_TYPE_DEBUG);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_TRUE(run.promptMismatches.empty());
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
}

struct FaultCase {
  const char* profile;
  std::vector<uint32_t> rows;  // the AUTH rows TD 1.1 logs, sorted
  Verdict verdict;
  const char* shown;  // a line the fault shows, or empty
};

class AuthFaultyProfileSuiteTest : public testing::TestWithParam<FaultCase> {};

TEST_P(AuthFaultyProfileSuiteTest, TheDigestQueryTestShowsTheFault) {
  const FaultCase& c = GetParam();
  const kxtest::SuiteRunResult run = RunSuite("TrustTestsCompliance.kxtests", c.profile, RUN_TYPE_COMPLIANCE);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  const kxtest::CallOutcome* call = run.Find(kDigestQuery);
  EXPECT_EQ(AuthRows(*call), c.rows) << call->RowsText();
  EXPECT_EQ(call->verdict, c.verdict) << kxtest::VerdictName(call->verdict) << "\n" << run.output;
  if (*c.shown != '\0') EXPECT_NE(run.output.find(c.shown), std::string::npos) << run.output;
  EXPECT_TRUE(run.unattributed.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, AuthFaultyProfileSuiteTest,
    testing::Values(
        FaultCase{"acb-wrong-digest", {6}, Verdict::Failed,
                  "DIGEST SHA-256 hash and the hash of the associated complete Certificate Chain do not match!"},
        FaultCase{"acb-digests-reversed", {6, 6, 62, 62}, Verdict::Failed,
                  "The DIGESTS hash of the certificate chain in slot 0 is located in the DIGESTS hash slot 1."},
        FaultCase{"acb-capabilities-03", {59}, Verdict::Failed, ""},
        FaultCase{"acb-slot0-empty", {41}, Verdict::Failed, "Bit 0 in slotmask is not set."},
        FaultCase{"acb-digests-change", {}, Verdict::Failed, "DIGESTS MESSAGES DO NOT MATCH."},
        FaultCase{"acb-chains-change", {}, Verdict::Failed,
                  " Second-round Complete certificate chain SHA-256 hash of slot 0: "},
        FaultCase{"acb-length-36", {}, Verdict::Failed, "Did not successfully read Certificate Chain 0."},
        FaultCase{"acb-digest-missing", {61}, Verdict::Failed, "Slot mask does not match number of digests returned\n"},
        // Each of the three GET_DIGESTS is late.
        FaultCase{"acb-slow-digests", {66, 66, 66}, Verdict::Failed, "GET_DIGESTS timing reported: 136 ms Chunked"},
        FaultCase{"acb-cable-unchunked", {}, Verdict::Failed, "Responder incorrectly sent an unchunked message."},
        FaultCase{"acb-nothing-attached", {43}, Verdict::Failed, "UUT failed to respond to GET_DIGESTS request.\n"},
        // Not_Supported ends the test without a status of its own; the
        // timing report that never came is a warning.
        FaultCase{"acb-no-authentication", {}, Verdict::Warning, "Ending test."},
        FaultCase{"acb-stalls-version", {}, Verdict::Aborted, "Couldn't get version number of ACB.  Aborting test."},
        FaultCase{"acb-pd-data-stalls", {41, 59, 61}, Verdict::Failed,
                  "The bytes past the expected DIGEST response size are all zeros. Zero padding is not allowed in a "
                  "DIGEST response."}),
    [](const testing::TestParamInfo<FaultCase>& info) { return NameOf(info.param.profile); });

struct ChainCase {
  const char* profile;
  std::vector<uint32_t> rows;  // the AUTH rows TD 1.4 logs, sorted
  Verdict chainVerdict;
  Verdict digestVerdict;  // TD 1.1's
};

class AuthChainTestSuiteTest : public testing::TestWithParam<ChainCase> {};

TEST_P(AuthChainTestSuiteTest, TheChainTestJudgesTheSlots) {
  const ChainCase& c = GetParam();
  const kxtest::SuiteRunResult run = RunSuite("TrustTestsCompliance.kxtests", c.profile, RUN_TYPE_COMPLIANCE);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  const kxtest::CallOutcome* chain = run.Find(kChainTest);
  ASSERT_NE(chain, nullptr) << run.output;
  EXPECT_EQ(AuthRows(*chain), c.rows) << chain->RowsText();
  EXPECT_EQ(chain->verdict, c.chainVerdict) << kxtest::VerdictName(chain->verdict) << "\n" << run.output;
  EXPECT_EQ(run.Find(kDigestQuery)->verdict, c.digestVerdict);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, AuthChainTestSuiteTest,
    testing::Values(ChainCase{"acb-good", {}, Verdict::Passed, Verdict::Passed},
                    ChainCase{"acb-cable", {}, Verdict::Passed, Verdict::Passed},
                    ChainCase{"acb-long-chain", {34}, Verdict::Failed, Verdict::Passed},
                    ChainCase{"acb-wrong-root-hash", {37}, Verdict::Failed, Verdict::Passed},
                    ChainCase{"acb-challenge-mask", {64, 64, 64, 64}, Verdict::Failed, Verdict::Passed},
                    ChainCase{"acb-slot0-empty", {41}, Verdict::Failed, Verdict::Failed}),
    [](const testing::TestParamInfo<ChainCase>& info) { return NameOf(info.param.profile); });

}  // namespace
