// The module's Compliance suite run end to end as Workbench runs it: suite
// file, engine, suite start with the operator's device choice, every test,
// suite close; headless on the shipped bench in virtual time. On a good
// profile every test passes; on each faulty profile exactly the owning test
// fails, with the row that names the fault, and the others keep their verdicts.
#include <gtest/gtest.h>

#include <string>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>

namespace {

using kxtest::Verdict;

kxtest::SuiteRunResult RunSuite(const char* file, const std::string& profile, ERunType runType) {
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / file;
  request.benchActions = {"detach 0:5", "attach 0:5 " + profile};
  request.runType = runType;
  return kxtest::RunSuiteFile(request);
}

kxtest::SuiteRunResult RunCompliance(const std::string& profile) {
  return RunSuite("SsDevTestsCompliance.kxtests", profile, RUN_TYPE_COMPLIANCE);
}

// What a test of a good device ends with: passed (the shipped vendor list
// names the bench's vendor, so TD 9.1 has nothing to warn about).
bool GoodVerdict(const kxtest::CallOutcome& call) { return call.verdict == Verdict::Passed; }

void ExpectRan(const kxtest::SuiteRunResult& run) {
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  ASSERT_NE(run.Find("TD 9.30 Configuration Summary Descriptor Test"), nullptr) << run.output;
}

class GoodProfileSuiteTest : public testing::TestWithParam<const char*> {};

TEST_P(GoodProfileSuiteTest, EveryTestPasses) {
  const kxtest::SuiteRunResult run = RunCompliance(GetParam());
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    EXPECT_TRUE(GoodVerdict(call)) << GetParam() << ": " << call.label << ": " << kxtest::VerdictName(call.verdict)
                                   << " [" << call.RowsText() << "]";
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, GoodProfileSuiteTest, testing::Values("ss-good", "ssp-good"));

// The Debug suite asks the operator for its arguments; the scripted operator
// takes each prompt's default, and the run goes through on a good device.
TEST(DebugSuiteTest, RunsThroughOnAGoodDeviceWithTheScriptedOperator) {
  const kxtest::SuiteRunResult run = RunSuite("SsDevTestsDebug.kxtests", "ss-good", RUN_TYPE_DEBUG);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_TRUE(run.promptMismatches.empty());
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    EXPECT_TRUE(GoodVerdict(call)) << call.label << ": " << kxtest::VerdictName(call.verdict) << " ["
                                   << call.RowsText() << "]";
  }
}

struct FaultCase {
  const char* profile;
  const char* owner;  // the label of the test that owns the fault
  uint32_t tag;       // its row of the USB 3 catalogue
  // The same test run with its other flag (TD 9.4 and the Halt EndPoint Test
  // are one export): it checks the same descriptors and fails with them.
  const char* sameTestOtherFlag = nullptr;
};

class FaultyProfileSuiteTest : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultyProfileSuiteTest, OnlyTheOwningTestFails) {
  const FaultCase& c = GetParam();
  const kxtest::SuiteRunResult run = RunCompliance(c.profile);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  bool ownerSeen = false;
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    if (call.label == c.owner || (c.sameTestOtherFlag && call.label == c.sameTestOtherFlag)) {
      ownerSeen = true;
      EXPECT_EQ(call.verdict, Verdict::Failed) << c.profile << ": " << call.label;
      // An endpoint that does not halt fails the halt procedure with its
      // error lines only: that procedure logs no catalogue row (tag 0 here).
      if (c.tag != 0) {
        EXPECT_TRUE(call.Logged(kxtest::kUsb3Catalogue, c.tag)) << c.profile << ": " << call.RowsText();
      }
    } else {
      EXPECT_TRUE(GoodVerdict(call)) << c.profile << ": " << call.label << ": "
                                     << kxtest::VerdictName(call.verdict) << " [" << call.RowsText() << "]";
    }
  }
  EXPECT_TRUE(ownerSeen) << c.owner;
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, FaultyProfileSuiteTest,
    testing::Values(FaultCase{"ss-bcd-0310", "TD 9.1 Device Descriptor Test", 153},
                    FaultCase{"ss-ep0-256", "TD 9.1 Device Descriptor Test", 154},
                    FaultCase{"ss-config-bit7-clear", "TD 9.2 Configuration Descriptor Test", 251},
                    FaultCase{"ss-iad-short", "TD 9.3 Interface Association Descriptor Test", 263},
                    FaultCase{"ss-interface-gap", "TD 9.4 Interface Descriptor Test", 278, "Halt EndPoint Test"},
                    FaultCase{"ss-endpoint-no-halt", "Halt EndPoint Test", 0},
                    FaultCase{"ss-bulk-512", "TD 9.5 Endpoint Descriptor Test", 309},
                    FaultCase{"ss-companion-burst", "TD 9.6 SuperSpeed Endpoint Companion Descriptor Test", 348},
                    FaultCase{"ss-bos-without-ss", "TD 9.7 BOS Descriptor Test", 176},
                    FaultCase{"ss-accepts-bad-descriptor", "TD 9.10 Bad Descriptor Test", 64},
                    FaultCase{"ss-accepts-bad-feature", "TD 9.11 Bad Feature Test", 134},
                    FaultCase{"ss-accepts-bad-configuration", "TD 9.13 Set Configuration Test", 130},
                    // Suspend, resume and function remote wake
                    FaultCase{"ss-silent-after-resume", "TD 9.14 Suspend/Resume Test", 27},
                    FaultCase{"ss-no-function-wake", "TD 9.15 Function Remote Wakeup Enabled Test", 37},
                    FaultCase{"ss-wake-when-disabled", "TD 9.15 Function Remote Wakeup Disabled Test", 110},
                    // Enumeration and reset
                    // Link power management
                    // Device features, LTM and request timing
                    // SuperSpeedPlus
                    FaultCase{"ssp-summary-wrong-configuration", "TD 9.30 Configuration Summary Descriptor Test", 225}));

}  // namespace
