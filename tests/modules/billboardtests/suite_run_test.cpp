// The billboard suites run end to end as Workbench runs them: suite file,
// engine, suite start with the operator's device choice, the test (and its
// other-speed run on a high-speed device), suite close; headless on the
// billboard bench in virtual time. On a good profile every run passes; each
// faulty profile logs exactly its rows of the billboard catalogue in every
// run of the test, with the verdict they make.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>
#include <kxtest/suite_ran.h>

namespace {

using kxtest::Verdict;

const char* const kTest = "TD 3.1 Standard Descriptors Test";
const char* const kTestOtherSpeed = "TD 3.1 Standard Descriptors Test - Other Speed";
constexpr std::string_view kBillboardCatalogue = "BB";
constexpr std::string_view kStringCatalogue = "USB 3";

kxtest::SuiteRunResult RunSuite(const std::string& port, const std::string& profile, bool debug = false,
                                const std::filesystem::path& suite = {}) {
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / (debug ? "BillboardTestsDebug.kxtests" : "BillboardTestsCompliance.kxtests");
  if (!suite.empty()) request.suite = suite;
  request.bench = kxtest::SourceDir() / "data/benches/billboard.json";
  request.benchActions = {"attach " + port + " " + profile};
  request.runType = debug ? RUN_TYPE_DEBUG : RUN_TYPE_COMPLIANCE;
  return kxtest::RunSuiteFile(request);
}

std::vector<const kxtest::CallOutcome*> TestCalls(const kxtest::SuiteRunResult& run) {
  std::vector<const kxtest::CallOutcome*> calls;
  for (const kxtest::CallOutcome& call : run.calls)
    if (call.passFailTest) calls.push_back(&call);
  return calls;
}

// The rows of one catalogue, in the order logged.
std::vector<uint32_t> RowsOf(const kxtest::CallOutcome& call, std::string_view catalogue) {
  std::vector<uint32_t> rows;
  for (const kxtest::AssertionRow& row : call.rows)
    if (row.catalogue == catalogue) rows.push_back(row.tag);
  return rows;
}

// The rows of the billboard catalogue, and of the USB 3 catalogue, whose
// string checks the probe services make; no other catalogue's.
std::vector<uint32_t> BillboardRows(const kxtest::CallOutcome& call) {
  for (const kxtest::AssertionRow& row : call.rows) {
    EXPECT_TRUE(row.catalogue == kBillboardCatalogue || row.catalogue == kStringCatalogue) << call.RowsText();
  }
  return RowsOf(call, kBillboardCatalogue);
}

struct GoodCase {
  const char* name;
  const char* port;
  const char* profile;
  bool highSpeed;
  const char* shown;  // a string the run shows as the device sent it
};

class BillboardGoodProfileSuiteTest : public testing::TestWithParam<GoodCase> {};

TEST_P(BillboardGoodProfileSuiteTest, EveryRunPasses) {
  const kxtest::SuiteRunResult run = RunSuite(GetParam().port, GetParam().profile);
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kTest));
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
  EXPECT_NE(run.output.find("TEST SUITE SUMMARY:\n    [ Fails (0); Aborts (0); Warnings (0) ]"), std::string::npos)
      << run.output;
  std::vector<std::string> labels;
  for (const kxtest::CallOutcome* call : TestCalls(run)) labels.push_back(call->label);
  std::vector<std::string> expected = {kTest};
  if (GetParam().highSpeed) expected.push_back(kTestOtherSpeed);
  EXPECT_EQ(labels, expected);
  EXPECT_NE(run.output.find("Checking BOS Descriptor..."), std::string::npos);
  EXPECT_NE(run.output.find("Billboard Capability Descriptor found."), std::string::npos);
  EXPECT_NE(run.output.find(GetParam().shown), std::string::npos) << GetParam().shown << "\n" << run.output;
}

INSTANTIATE_TEST_SUITE_P(Profiles, BillboardGoodProfileSuiteTest,
                         testing::Values(GoodCase{"StandaloneFullSpeed", "0:1", "bb-standalone-fs", false,
                                                  "String Descriptor : \"Billboard interface\". (ENGLISH_US)"},
                                         GoodCase{"StandaloneHighSpeed", "0:1", "bb-standalone-hs", true,
                                                  "String Descriptor : \"Second mode\". (ENGLISH_US)"},
                                         GoodCase{"CompositeContainer", "0:2", "bb-composite", false,
                                                  "String Descriptor : \"https://example.com/billboard\". (ENGLISH_US)"}),
                         [](const testing::TestParamInfo<GoodCase>& info) { return std::string(info.param.name); });

TEST(BillboardGoodProfileSuiteTest, TheCompositeIsNoStandaloneDevice) {
  const kxtest::SuiteRunResult run = RunSuite("0:1", "bb-composite");
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kTest));
  EXPECT_NE(run.output.find("Device Under Test is not a standalone billboard device."), std::string::npos);
  EXPECT_EQ(run.output.find("bInterfaceNumber"), std::string::npos);
}

// A shipped suite counts the other-speed configurations first: a device that
// refuses its device qualifier ends the suite's set-up, and no test is
// reported as passed.
TEST(BillboardFaultySetUpTest, AQualifierRefusedEndsTheShippedSuitesSetUp) {
  const kxtest::SuiteRunResult run = RunSuite("0:1", "bb-qualifier-refused");
  EXPECT_EQ(run.Find(kTest), nullptr);
  EXPECT_EQ(run.testsPassed, 0u);
  EXPECT_NE(run.output.find("Initialization failed.  Aborting test suite."), std::string::npos) << run.output;
}

TEST(BillboardDebugSuiteTest, RunsThroughWithTheScriptedOperator) {
  const kxtest::SuiteRunResult run = RunSuite("0:1", "bb-standalone-hs", true);
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kTest));
  EXPECT_TRUE(run.promptMismatches.empty());
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
  EXPECT_NE(run.Find(kTestOtherSpeed), nullptr);
}

struct FaultCase {
  const char* profile;
  std::vector<uint32_t> rows;  // in the order logged, in every run of the test
  Verdict verdict;
  const char* port = "0:1";
  const char* line = nullptr;  // a line the run must show
  // The suite of the test's own speed only (the shipped suites count the
  // other-speed configurations first, which needs the device qualifier).
  bool ownSpeedOnly = false;
  // The rows of the probe services' string check (the USB 3 catalogue).
  std::vector<uint32_t> stringRows = {};
};

class BillboardFaultyProfileSuiteTest : public testing::TestWithParam<FaultCase> {};

TEST_P(BillboardFaultyProfileSuiteTest, LogsExactlyItsRows) {
  const FaultCase& c = GetParam();
  const kxtest::SuiteRunResult run =
      RunSuite(c.port, c.profile, false,
               c.ownSpeedOnly ? kxtest::SourceDir() / "tests/modules/billboardtests/BillboardTestsOwnSpeed.kxtests"
                              : std::filesystem::path());
  ASSERT_NO_FATAL_FAILURE(kxtest::ExpectSuiteRan(run, kTest));
  for (const kxtest::CallOutcome* call : TestCalls(run)) {
    const std::string context = std::string(c.profile) + ": " + call->label + " " +
                                kxtest::VerdictName(call->verdict) + " [" + call->RowsText() + "]";
    EXPECT_EQ(BillboardRows(*call), c.rows) << context;
    EXPECT_EQ(RowsOf(*call, kStringCatalogue), c.stringRows) << context;
    EXPECT_EQ(call->verdict, c.verdict) << context;
  }
  if (c.line != nullptr) { EXPECT_NE(run.output.find(c.line), std::string::npos) << c.line << "\n" << run.output; }
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, BillboardFaultyProfileSuiteTest,
    testing::Values(FaultCase{"bb-bcd-0200", {25}, Verdict::Failed},
                    FaultCase{"bb-bcd-0110", {0, 25}, Verdict::Failed},
                    FaultCase{"bb-superspeed", {1}, Verdict::Failed, "0:3"},
                    FaultCase{"bb-qualifier-refused", {}, Verdict::Aborted, "0:1",
                              "Billboard_CheckDeviceDescriptor:  GetDescriptor(Device_Qualifier) failed", true},
                    FaultCase{"bb-two-interfaces", {38, 39, 46}, Verdict::Failed},
                    FaultCase{"bb-length-48", {54}, Verdict::Failed},
                    FaultCase{"bb-version-0110", {62}, Verdict::Failed},
                    FaultCase{"bb-version-0120", {62}, Verdict::Failed},
                    FaultCase{"bb-vconn-7", {59}, Verdict::Failed},
                    FaultCase{"bb-mode-beyond", {61}, Verdict::Failed},
                    FaultCase{"bb-no-container-id", {52}, Verdict::Failed},
                    FaultCase{"bb-no-billboard-capability", {53}, Verdict::Failed},
                    FaultCase{"bb-two-index-0", {69, 69}, Verdict::Failed},
                    FaultCase{"bb-config-header-refused", {}, Verdict::Aborted, "0:1",
                              "Billboard_CheckConfigDescriptors aborted:  GetDescriptor(Configuration) failed: error "
                              "code = 80004008h."},
                    // Fewer bytes than the header holds: no rule is judged on the bytes never sent.
                    FaultCase{"bb-config-header-short", {}, Verdict::Aborted, "0:1",
                              "Billboard_CheckConfigDescriptors aborted:  GetDescriptor(Configuration) failed: error "
                              "code = 8000400Bh."},
                    // The string rules of the class are recommendations, warned of; a
                    // string the device names but cannot deliver whole fails the probe
                    // services' string check.
                    FaultCase{"bb-missing-string", {30}, Verdict::Failed, "0:1",
                              "Get string descriptor with LANGID : 0x0409 failed.", false, {68}},
                    FaultCase{"bb-odd-language-list", {29, 30, 31, 40, 50, 56, 65}, Verdict::Failed, "0:1",
                              "Invalid string descriptor length : 0x05\n"},
                    FaultCase{"bb-short-string", {30}, Verdict::Failed, "0:1",
                              "Get string descriptor with LANGID : 0x0409 failed.", false, {68}},
                    FaultCase{"bb-empty-serial", {31}, Verdict::Failed, "0:1",
                              "Get string descriptor with LANGID : 0x0409 returned invalid string descriptor length : "
                              "0x02, meaning it returned no string.",
                              false, {373}}),
    [](const testing::TestParamInfo<FaultCase>& info) {
      std::string name = info.param.profile;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace
