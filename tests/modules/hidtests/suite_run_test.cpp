// The HID suites run end to end as Workbench runs them: suite file, engine,
// suite start with the operator's device choice, every test, suite close;
// headless on the HID bench in virtual time, with the device under test on
// the first USB 2 port. On a good profile every test passes; on each faulty
// profile exactly the tests that judge the fault fail, with the USB 2 row
// that names it, and the others keep their verdicts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>

namespace {

using kxtest::Verdict;

const char* const kWhichSpec = "TD 1.01 HID Class WhichSpecCompliant Test";
const char* const kWhichSpecOtherSpeed = "TD 1.01 HID Class WhichSpecCompliant Test - Other Speed";
const char* const kClassDescriptor = "TD 1.02 HID Class Descriptor Test";
const char* const kClassDescriptorOtherSpeed = "TD 1.02 HID Class Descriptor Test - Other Speed";
const char* const kProtocol = "TD 1.03 HID Class Protocol Test";
const char* const kIdle = "TD 1.04 HID Class GET/SET Idle Test";
const char* const kReportDescriptor = "TD 1.05 HID Class Report Descriptor Test";

kxtest::SuiteRunRequest Request(const std::filesystem::path& suite, const std::string& profile, ERunType runType) {
  kxtest::SuiteRunRequest request;
  request.suite = suite;
  request.bench = kxtest::SourceDir() / "data/benches/hid.json";
  request.benchActions = {"attach 0:1 " + profile};
  request.runType = runType;
  return request;
}

kxtest::SuiteRunResult RunCompliance(const std::string& profile) {
  return kxtest::RunSuiteFile(Request(kxtest::BinDir() / "HidTestsCompliance.kxtests", profile, RUN_TYPE_COMPLIANCE));
}

void ExpectRan(const kxtest::SuiteRunResult& run) {
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  EXPECT_TRUE(run.operatorErrors.empty());
  ASSERT_NE(run.Find(kWhichSpec), nullptr) << run.output;
  ASSERT_NE(run.Find(kReportDescriptor), nullptr) << run.output;
}

std::vector<std::string> TestLabels(const kxtest::SuiteRunResult& run) {
  std::vector<std::string> labels;
  for (const kxtest::CallOutcome& call : run.calls)
    if (call.passFailTest) labels.push_back(call.label);
  return labels;
}

struct GoodCase {
  const char* profile;
  bool highSpeed;  // the other-speed tests run too
};

class HidGoodProfileSuiteTest : public testing::TestWithParam<GoodCase> {};

TEST_P(HidGoodProfileSuiteTest, EveryTestPasses) {
  const kxtest::SuiteRunResult run = RunCompliance(GetParam().profile);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
  EXPECT_NE(run.output.find("TEST SUITE SUMMARY:\n    [ Fails (0); Aborts (0); Warnings (0) ]"), std::string::npos)
      << run.output;
  std::vector<std::string> expected = {kWhichSpec};
  if (GetParam().highSpeed) expected.push_back(kWhichSpecOtherSpeed);
  for (const char* label : {kClassDescriptor, kProtocol, kIdle, kReportDescriptor}) expected.push_back(label);
  if (GetParam().highSpeed) expected.push_back(kClassDescriptorOtherSpeed);
  EXPECT_EQ(TestLabels(run), expected);
  EXPECT_EQ(run.output.find("Not a HID device"), std::string::npos);
  EXPECT_EQ(run.output.find("does not support HID"), std::string::npos) << "every configuration has a HID interface";
  // TD 1.02 names the other-speed index only in its other-speed run.
  EXPECT_NE(run.output.find("HID Class Descriptor Test (Configuration Index 0) - "), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("HID Class Descriptor Test (Configuration Index 0 OtherSpeedConfiguration Index 0) - ") !=
                std::string::npos,
            GetParam().highSpeed)
      << run.output;
}

INSTANTIATE_TEST_SUITE_P(Profiles, HidGoodProfileSuiteTest,
                         testing::Values(GoodCase{"hid-keyboard", true}, GoodCase{"hid-mouse", false},
                                         GoodCase{"hid-composite", false}),
                         [](const testing::TestParamInfo<GoodCase>& info) {
                           std::string name = info.param.profile;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// What the tests saw of the composite: the draft of each interface's order,
// the protocol tried on the boot interface only, the idle rates of report
// ID 1 and of report ID 0 of the keyboard, and alternate setting 1 left to
// the descriptor tests.
TEST(HidGoodProfileSuiteTest, TheCompositeIsTestedInterfaceByInterface) {
  const kxtest::SuiteRunResult run = RunCompliance("hid-composite");
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  for (const char* line : {"Interface 0x0 Alternate Setting 0x0 is draft 4 Compliant",
                           "Interface 0x0 Alternate Setting 0x1 is draft 4 Compliant",
                           "Interface 0x1 Alternate Setting 0x0 is draft 3 Compliant",
                           "GET/SET protocol request is optional. Skipping tests",
                           "GET/SETIdle test for report ID 0x1. Setting idle rate to : 0xFF",
                           "GET/SETIdle test for report ID 0. Setting Idle rate to : 0x7F"}) {
    EXPECT_NE(run.output.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(run.output.find("report ID 0x2."), std::string::npos) << "report 2 has no Input";
  const size_t started = run.output.find("Starting GET/SET protocol tests for interface : 0");
  EXPECT_EQ(started, run.output.rfind("Starting GET/SET protocol tests for interface : 0"))
      << "alternate setting 1 is left to the descriptor tests";
  EXPECT_EQ(run.output.find("SetProtocol(Boot) request passed"), run.output.rfind("SetProtocol(Boot) request passed"))
      << "interface 1 is no boot interface";
  // The program folder has no usage tables: the parser says so once, for
  // its first parse, and the operator acknowledges it.
  const auto told = std::count_if(run.prompts.begin(), run.prompts.end(), [](const promptkit::PromptRecord& prompt) {
    return prompt.text.find(u"vell.ini not found") != std::u16string::npos;
  });
  EXPECT_EQ(told, 1);
}

// A device that is no HID device is never offered to a HID suite; a suite of
// another kind that calls the HID tests on it gets each test's information
// line and a pass.
TEST(HidNotAHidDeviceTest, EveryTestSaysSoAndPasses) {
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(
      Request(kxtest::SourceDir() / "tests/modules/hidtests/HidTestsAnyDevice.kxtests", "hid-none", RUN_TYPE_COMPLIANCE));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
  size_t said = 0;
  for (size_t at = run.output.find("Not a HID device"); at != std::string::npos;
       at = run.output.find("Not a HID device", at + 1))
    ++said;
  EXPECT_EQ(said, 5u) << run.output;
  const kxtest::SuiteRunResult hidSuite = RunCompliance("hid-none");
  EXPECT_EQ(TestLabels(hidSuite), std::vector<std::string>{}) << "the HID suite lists HID devices only";
}

TEST(HidDebugSuiteTest, RunsThroughOnTheBootKeyboardWithTheScriptedOperator) {
  const kxtest::SuiteRunResult run =
      kxtest::RunSuiteFile(Request(kxtest::BinDir() / "HidTestsDebug.kxtests", "hid-keyboard", RUN_TYPE_DEBUG));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_TRUE(run.promptMismatches.empty());
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << run.output;
  EXPECT_NE(run.Find(kClassDescriptorOtherSpeed), nullptr);
}

struct FaultCase {
  const char* profile;
  std::vector<std::string> owners;  // the tests that judge the fault
  uint32_t row;
};

class HidFaultyProfileSuiteTest : public testing::TestWithParam<FaultCase> {};

TEST_P(HidFaultyProfileSuiteTest, OnlyTheOwningTestsFail) {
  const FaultCase& c = GetParam();
  const kxtest::SuiteRunResult run = RunCompliance(c.profile);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  std::vector<std::string> failed;
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    const bool owner = std::find(c.owners.begin(), c.owners.end(), call.label) != c.owners.end();
    const std::string context = std::string(c.profile) + ": " + call.label + " " + kxtest::VerdictName(call.verdict) +
                                " [" + call.RowsText() + "]";
    if (!owner) {
      EXPECT_EQ(call.verdict, Verdict::Passed) << context;
      continue;
    }
    failed.push_back(call.label);
    EXPECT_EQ(call.verdict, Verdict::Failed) << context;
    EXPECT_TRUE(call.Logged(kxtest::kUsb2Catalogue, c.row)) << context << " lacks " << c.row;
  }
  EXPECT_EQ(failed, c.owners) << c.profile;
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, HidFaultyProfileSuiteTest,
    testing::Values(FaultCase{"hid-two-hid-descriptors", {kWhichSpec}, 460},
                    FaultCase{"hid-no-endpoint", {kWhichSpec}, 461},
                    FaultCase{"hid-bcd-0011", {kClassDescriptor}, 469},
                    FaultCase{"hid-subclass-2", {kClassDescriptor}, 462},
                    FaultCase{"hid-protocol-3", {kClassDescriptor}, 463},
                    FaultCase{"hid-optional-24", {kClassDescriptor}, 471},
                    FaultCase{"hid-answer-5-entries", {kClassDescriptor}, 465},
                    FaultCase{"hid-boot-protocol-ignored", {kProtocol}, 472},
                    FaultCase{"hid-idle-ff-ignored", {kIdle}, 475},
                    FaultCase{"hid-set-idle-no-answer", {kIdle}, 458},
                    FaultCase{"hid-input-no-logical-range", {kReportDescriptor}, 474},
                    // Faults that more than one test judges by its own rule.
                    FaultCase{"hid-report-runs-past", {kIdle, kReportDescriptor}, 473},
                    FaultCase{"hid-no-report-entry", {kClassDescriptor, kIdle, kReportDescriptor}, 470},
                    FaultCase{"hid-bare-report-id", {kReportDescriptor}, 474}),
    [](const testing::TestParamInfo<FaultCase>& info) {
      std::string name = info.param.profile;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace
