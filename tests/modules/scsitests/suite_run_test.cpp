// The UAS suites run end to end as Workbench runs them: suite file, engine,
// suite start with the operator's device choice, every test, suite close;
// headless on the UAS bench in virtual time. On a good profile every test
// passes; on each faulty profile exactly the tests that judge the fault
// fail, with the rows and lines that name it, and the others keep their
// verdicts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>
#include <rigsim/bench.h>
#include <rigsim/bus_trace.h>
#include <rigsim/controller.h>

namespace {

using kxtest::Verdict;

const char* const kHasUas = "Check if this configuration supports UASP";
const char* const kAllDescriptors = "GET ALL DESCRIPTORS";
const char* const kTd41 = "TD 4.1: Device Descriptor Test";
const char* const kTd42 = "TD 4.2: Configuration Descriptor Test";
const char* const kTd43 = "TD 4.3: Interface Descriptor Test";
const char* const kTd44 = "TD 4.4: Pipe Descriptor Test";
const char* const kTd45 = "TD 4.5: Endpoint Companion Descriptor Test";
const char* const kTd620 = "TD 6.20: Write Data Transfer Command's Response Verification";
const char* const kTd621 = "TD 6.21: Read Data Transfer Command's Response Verification";
const char* const kTd64 = "TD 6.4: Write Data Transfer Command";
const char* const kTd63 = "TD 6.3: Non-Data Transfer Command";
const char* const kTd65 = "TD 6.5: Read Data Transfer Command";
const char* const kTd67 = "TD 6.7: Task Management Command";
const char* const kTd623 = "TD 6.23: Task Management IU Command's Response Verification";
const char* const kTd610 = "TD 6.10: Task Management Command Validation";
const char* const kTd612 = "TD 6.12: Verification of Task Management Function not Supported Error Code";
const char* const kVa10 = "VA_10 Response IU in Single Packet";
const char* const kTd412 = "TD 4.12: Verification of Overlapped Commands Attempted Error Code";
const char* const kTd419 = "TD 4.19: Verification of Overlapped Commands Attempted Error Code";
const char* const kTd611 = "TD 6.11: Verification of Invalid Field in CIU Error Code";
const char* const kTd613 = "TD 6.13: Verification of Incorrect Logical Unit Number Error Code";
const char* const kTd413 = "TD 4.13: Verification of Invalid Command Operation Code Error Code";
const char* const kTe02 = "TE_02 Verification of WARNING - POWER LOSS EXPECTED Error Code";
const char* const kTd411 = "TD 4.11: Verification of Commands Cleared by Device Server Error Code";
const char* const kTd418 = "TD 4.18: Verification of Commands Cleared by Device Server Error Code";
const char* const kHs05 = "HS_05 Verification of Designator Type of VPD Page";
const char* const kSs06 = "SS_06 Verification of Designator Type of VPD Page";
const char* const kVa13 = "VA_13 Verification Of IEEE Company ID";
const char* const kHs06 = "HS_06: Verification of Inquiry Data Bit CMDQUE Field";
const char* const kSs07 = "SS_07: VERIFICATION OF INQUIRY DATA BIT CMDQUE";
const char* const kHs07 = "HS_07 Sparse Tag Assignment Verification";
const char* const kSs08 = "SS_08 Sparse Tag Assignment Verification";
const char* const kTd47 = "TD 4.7: Verification of Multiple Command Execution";
const char* const kVh10 = "VH_10 Verification of Multiple Command Execution";
const char* const kTd48 = "TD 4.8: Verification of Command Pipe Status in Case of QUEUE FULL";
const char* const kTe08 = "TD 4.8: Verification of TASK SET FULL Response";

// SuperSpeed devices on the USB 3 port, the others on a USB 2 port.
bool SuperSpeed(const std::string& profile) { return profile.starts_with("uas-ss"); }
std::string PlaceOf(const std::string& profile) { return SuperSpeed(profile) ? "0:3" : "0:1"; }

// The tests of each speed's group.
std::vector<std::string> HighSpeedTests() {
  return {kTd620, kTd621, kTd623, kTd419, kTd418, kVh10, kHs05, kHs06, kHs07, kTd610, kTd611, kTd612, kTd613, kTd413, kVa10, kTe08, kVa13};
}
std::vector<std::string> SuperSpeedTests() {
  return {kTd64, kTd63, kTd65, kTd67, kTe02, kTd412, kTd411, kTd47, kTd48, kSs06, kSs07, kSs08, kTd610, kTd611, kTd612, kTd613,
          kTd413, kVa10, kTe08, kVa13};
}

// The tests a Compliance run calls, by the device's speed.
std::vector<std::string> AllTests(const std::string& profile) {
  std::vector<std::string> tests = {kHasUas, kAllDescriptors, kTd41, kTd42, kTd43, kTd44, kTd45};
  const std::vector<std::string> group = SuperSpeed(profile) ? SuperSpeedTests() : HighSpeedTests();
  tests.insert(tests.end(), group.begin(), group.end());
  return tests;
}

// The part of a run's output one test wrote.
std::string SectionOf(const std::string& output, const std::string& title) {
  const std::string start = "Now Starting Test: " + title;
  const size_t at = output.find(start);
  if (at == std::string::npos) return "";
  const size_t end = output.find("Now Starting Test: ", at + start.size());
  return output.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

kxtest::SuiteRunRequest Request(const std::string& suite, const std::string& profile, ERunType runType) {
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / suite;
  request.bench = kxtest::SourceDir() / "data/benches/uas.json";
  request.benchActions = {"attach " + PlaceOf(profile) + " " + profile};
  request.runType = runType;
  return request;
}

std::vector<std::string> TestLabels(const kxtest::SuiteRunResult& run) {
  std::vector<std::string> labels;
  for (const kxtest::CallOutcome& call : run.calls)
    if (call.passFailTest) labels.push_back(call.label);
  return labels;
}

std::string Verdicts(const kxtest::SuiteRunResult& run) {
  std::string text;
  for (const kxtest::CallOutcome& call : run.calls)
    if (call.passFailTest)
      text += "  " + call.label + ": " + kxtest::VerdictName(call.verdict) + " [" + call.RowsText() + "]\n";
  return text;
}

void ExpectRan(const kxtest::SuiteRunResult& run, const std::vector<std::string>& tests) {
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  EXPECT_TRUE(run.operatorErrors.empty());
  ASSERT_EQ(TestLabels(run), tests) << Verdicts(run) << run.output;
}

// What the bus saw of the mass storage class's Get Max LUN (A1h FEh) on
// controller 0: how many were sent, and how many the device answered with
// data rather than a stall (a drive stalls a class request it does not know).
struct GetMaxLunSeen {
  size_t sent = 0;
  size_t answered = 0;
};

GetMaxLunSeen GetMaxLunOnTheBus(rigsim::Bench& bench) {
  constexpr uint8_t kClassInToInterface = 0xA1;
  constexpr uint8_t kGetMaxLun = 0xFE;
  GetMaxLunSeen seen;
  const rigsim::TraceWindow window = bench.Controller(0).Trace().All();
  const std::vector<rigsim::TraceEvent> traffic = window.Traffic();
  for (size_t i = 0; i < traffic.size(); ++i) {
    const rigsim::TraceEvent& setup = traffic[i];
    if (setup.kind != rigsim::TraceKind::Setup || setup.bmRequestType != kClassInToInterface ||
        setup.bRequest != kGetMaxLun)
      continue;
    ++seen.sent;
    // The data stage: the first data packet or stall of endpoint 0 after it.
    for (size_t j = i + 1; j < traffic.size(); ++j) {
      const rigsim::TraceEvent& next = traffic[j];
      if (next.address != setup.address || next.endpoint != 0) continue;
      if (next.kind == rigsim::TraceKind::Data && next.in) {
        ++seen.answered;
        break;
      }
      if (next.kind == rigsim::TraceKind::Stall || next.kind == rigsim::TraceKind::Setup) break;
    }
  }
  return seen;
}

class UasGoodProfileSuiteTest : public testing::TestWithParam<const char*> {};

TEST_P(UasGoodProfileSuiteTest, EveryTestPasses) {
  kxtest::SuiteRunRequest request = Request("ScsiTestsCompliance.kxtests", GetParam(), RUN_TYPE_COMPLIANCE);
  auto maxLun = std::make_shared<GetMaxLunSeen>();
  request.afterRun = [maxLun](rigsim::Bench& bench) { *maxLun = GetMaxLunOnTheBus(bench); };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, AllTests(GetParam())));
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << Verdicts(run) << run.output;
  EXPECT_NE(run.output.find("TEST SUITE SUMMARY:\n    [ Fails (0); Aborts (0); Warnings (0) ]"), std::string::npos);
  // No test returns a warning either (a status IU shorter than its read is
  // no fault: the read is sized for the longest one).
  for (const kxtest::CallOutcome& call : run.calls)
    EXPECT_EQ(call.status & TEST_STATUS_WARNING, 0u) << call.label << " " << std::hex << call.status;
  EXPECT_NE(run.output.find("The Current Configuration (index 0) supports UASP."), std::string::npos);
  EXPECT_NE(run.output.find("Found 1 UAS Interface descriptor(s)"), std::string::npos);
  EXPECT_NE(run.output.find("One of each endpoint-pipe set (command, data-out, status, data-in) was found"),
            std::string::npos);
  const bool superSpeed = std::string(GetParam()) == "uas-ss";
  EXPECT_EQ(run.output.find("Data-in endpoint maxstream: 4") != std::string::npos, superSpeed);
  EXPECT_EQ(run.output.find("ENDPOINT COMPANION\nbDescriptorType: 0x30") != std::string::npos, superSpeed);
  EXPECT_NE(run.output.find("PIPE\nbDescriptorType: 0x24\nbLength: 0x04\nbPipeID: 0x04"), std::string::npos);
  // The data-destroying warning is asked once in the run (by the first
  // transfer test; the descriptor tests do not warn).
  const std::vector<std::string> prompts = run.PromptTexts();
  EXPECT_EQ(std::count_if(prompts.begin(), prompts.end(),
                          [](const std::string& p) { return p.starts_with("WARNING: The following test might destroy"); }),
            1);
  // The transfer tests ran every tag: at SuperSpeed 1 to 14 of 16 streams,
  // at high speed 1 to 32 in four orderings; the power-up unit attention was
  // taken by the first READ CAPACITY.
  EXPECT_NE(run.output.find("Received CHECK_CONDITION while doing ReadCapacity"), std::string::npos);
  // Every block size read worked; only the high-speed write test announces
  // the size it tests with.
  EXPECT_EQ(run.output.find("Error getting block size"), std::string::npos);
  EXPECT_EQ(run.output.find("Testing with block size ") != std::string::npos, !superSpeed);
  // The burst of five task management units at both speeds, each answer one packet.
  EXPECT_NE(run.output.find("Waiting for 10 TMIUs and RIUs completion..."), std::string::npos);
  EXPECT_NE(run.output.find("RIU5 length received = 8"), std::string::npos);
  EXPECT_NE(run.output.find("VA_10: Each RIU is contained in a single USB packet"), std::string::npos);
  // Every LUN's page read and checked in each ordering; the NAA designator
  // the same after the operator's power cycle.
  EXPECT_NE(run.output.find(superSpeed ? "Device reported LUN Count: 2\n" : "Device reported LUN Count: 1\n"),
            std::string::npos);
  EXPECT_NE(run.output.find("Found NAA identifier association 0\n"), std::string::npos);
  EXPECT_NE(run.output.find("Designator Type = 0x3 matches after power cycle\n"), std::string::npos);
  EXPECT_EQ(std::count_if(prompts.begin(), prompts.end(),
                          [](const std::string& p) { return p.starts_with("1) Please unplug and power off the device."); }),
            1);
  if (superSpeed) {
    EXPECT_NE(run.output.find("Using MaxPSA = 3 (16 streams) for this test."), std::string::npos);
    EXPECT_NE(run.output.find("\ntag = 14\n"), std::string::npos);
    // (SS_06 after them wraps its own tag counter over all 15 tags.)
    const std::string transfers = run.output.substr(0, run.output.find(std::string("Now Starting Test: ") + kSs06));
    EXPECT_EQ(transfers.find("\ntag = 15\n"), std::string::npos);
    EXPECT_NE(run.output.find("6) Data-in -> CIU -> SIU"), std::string::npos);
    EXPECT_NE(run.output.find("4) RIU -> CIU"), std::string::npos);
    // SS_08 opens twice the device's 16 streams and tests the tags above them.
    const std::string ss08 = SectionOf(run.output, kSs08);
    EXPECT_NE(ss08.find("Using MaxPSA = 4 (32 streams)"), std::string::npos) << ss08.substr(0, 3000);
    EXPECT_EQ(Count(ss08, "\n3) TMIU -> RIU\n"), 16u);
    EXPECT_NE(ss08.find("\nTag = 16\n1) CIU -> Data-out -> SIU\n"), std::string::npos);
    EXPECT_NE(ss08.find("\nTag = 31\n"), std::string::npos);
    EXPECT_EQ(ss08.find("\nTag = 15\n"), std::string::npos);
    // TD 4.8 and TE_08: 17 TEST UNIT READY on 32 streams; the 17th finds the
    // task set of 16 full.
    const std::string td48 = SectionOf(run.output, kTd48);
    EXPECT_NE(td48.find("Status on stream 16 is 0\n"), std::string::npos) << td48.substr(0, 3000);
    EXPECT_NE(td48.find("Status on stream 17 is 40\n"), std::string::npos);
    const std::string te08 = SectionOf(run.output, kTe08);
    EXPECT_NE(te08.find("17 CIUs completed\n"), std::string::npos) << te08.substr(0, 3000);
    EXPECT_NE(te08.find("SIU Status tag = 17 is STATUS_TASK_SET_FULL (40)\n"), std::string::npos);
    // TD 4.7 queues one WRITE(10) per device stream but stream 0.
    const std::string td47 = SectionOf(run.output, kTd47);
    EXPECT_NE(td47.find("Sending CIU tag 15\n"), std::string::npos) << td47.substr(0, 3000);
    EXPECT_EQ(td47.find("Sending CIU tag 16\n"), std::string::npos);
    EXPECT_EQ(Count(td47, "4.10: Status is GOOD or TASK SET FULL\n"), 15u);
    EXPECT_EQ(td47.find("because of host stream support limitation"), std::string::npos);
  } else {
    EXPECT_NE(run.output.find("Testing with block size 512"), std::string::npos);
    EXPECT_NE(run.output.find("tag = 32"), std::string::npos);
    EXPECT_NE(run.output.find("4) RRIU -> CIU -> SIU -> Data"), std::string::npos);
    EXPECT_NE(run.output.find("Testing with EPs only"), std::string::npos);
    // HS_07: tags 1 to 64, a write, a read and an ABORT TASK SET each.
    const std::string hs07 = SectionOf(run.output, kHs07);
    EXPECT_EQ(Count(hs07, "\n1) CIU -> WRIU -> Data-out -> SIU\n"), 64u) << hs07.substr(0, 3000);
    EXPECT_EQ(Count(hs07, "\n3) TMIU -> RIU\n"), 64u);
    EXPECT_NE(hs07.find("tag = 64\n"), std::string::npos);
    // TE_08: 33 commands, the task set holds 32.
    const std::string te08 = SectionOf(run.output, kTe08);
    EXPECT_NE(te08.find("33 CIUs completed\n"), std::string::npos) << te08.substr(0, 3000);
    EXPECT_NE(te08.find("SIU Status tag = 33 is STATUS_TASK_SET_FULL (40)\n"), std::string::npos);
    EXPECT_EQ(te08.find("SIU Status tag = 32 is STATUS_TASK_SET_FULL"), std::string::npos);
    // VH_10: each command's Sense IU comes before the next one's Write Ready
    // IU and is set aside; the last is read at the end.
    const std::string vh10 = SectionOf(run.output, kVh10);
    EXPECT_NE(vh10.find("Saving SIU[30]\n"), std::string::npos) << vh10.substr(0, 3000);
    EXPECT_EQ(vh10.find("Saving SIU[31]\n"), std::string::npos);
    EXPECT_EQ(Count(vh10, "Received SIU instead of WRIU\n"), 31u);
  }
  // Each interface open asks the drive's LUN count with the class request
  // it knows, and the drive answers it.
  EXPECT_GT(maxLun->sent, 0u);
  EXPECT_EQ(maxLun->answered, maxLun->sent);
}

// A good device with two UAS functions: every test opens each interface
// from that interface's own pipes, and both pass. Each test that walks the
// UAS interfaces goes on to the second one after the first passed.
class UasTwoFunctionSuiteTest : public testing::TestWithParam<const char*> {};

TEST_P(UasTwoFunctionSuiteTest, BothInterfacesPass) {
  const std::string profile = GetParam();
  const kxtest::SuiteRunResult run =
      kxtest::RunSuiteFile(Request("ScsiTestsCompliance.kxtests", profile, RUN_TYPE_COMPLIANCE));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, AllTests(profile)));
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{}) << Verdicts(run) << run.output;
  EXPECT_NE(run.output.find("TEST SUITE SUMMARY:\n    [ Fails (0); Aborts (0); Warnings (0) ]"), std::string::npos);
  EXPECT_NE(run.output.find("Found 2 UAS Interface descriptor(s)"), std::string::npos);
  EXPECT_EQ(run.output.find("Bulk endpoint already allocated"), std::string::npos);
  const std::string second = "Setting device interface, interface number = 0x1 and alternate setting = 0x1";
  for (const std::string& test : SuperSpeed(profile) ? SuperSpeedTests() : HighSpeedTests())
    EXPECT_NE(SectionOf(run.output, test).find(second), std::string::npos) << test;
}

INSTANTIATE_TEST_SUITE_P(Profiles, UasTwoFunctionSuiteTest,
                         testing::Values("uas-ss-two-uas-functions", "uas-hs-two-uas-functions"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

INSTANTIATE_TEST_SUITE_P(Profiles, UasGoodProfileSuiteTest, testing::Values("uas-ss", "uas-hs"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(UasDebugSuiteTest, RunsThroughWithTheScriptedOperator) {
  const kxtest::SuiteRunResult run =
      kxtest::RunSuiteFile(Request("ScsiTestsDebug.kxtests", "uas-ss", RUN_TYPE_DEBUG));
  // A Debug run calls every test, whatever the speed.
  std::vector<std::string> all = AllTests("uas-ss");
  const std::vector<std::string> highSpeed = HighSpeedTests();
  all.insert(all.end() - static_cast<std::ptrdiff_t>(SuperSpeedTests().size()), highSpeed.begin(), highSpeed.end());
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, all));
  EXPECT_TRUE(run.promptMismatches.empty());
  // The high-speed tests keep their plain bulk pipes on a SuperSpeed device,
  // whose UAS pipes move data on streams only: nothing comes back.
  EXPECT_EQ(run.NotPassed(), (std::vector<std::string>{std::string(kTd620) + ": failed []",
                                                       std::string(kTd621) + ": failed []",
                                                       std::string(kTd623) + ": failed []",
                                                       std::string(kTd419) + ": failed []",
                                                       std::string(kTd418) + ": failed []",
                                                       std::string(kVh10) + ": failed []",
                                                       std::string(kHs05) + ": failed []",
                                                       std::string(kHs06) + ": failed []",
                                                       std::string(kHs07) + ": failed []",
                                                       // The first command the device runs there, it takes the
                                                       // unit attention of the power-up (6/29/00).
                                                       std::string(kTd413) + ": failed [USB 2 1251 (fail), USB 2 1251 (fail)]"}))
      << Verdicts(run);
}

// Every write refused: TD 4.7's six scan passes, each resubmitting all 15 commands.
TEST(UasQueuedCommandsSuiteTest, RefusedWritesScanSixTimes) {
  const kxtest::SuiteRunResult run =
      kxtest::RunSuiteFile(Request("ScsiTestsCompliance.kxtests", "uas-ss-refuses-write", RUN_TYPE_COMPLIANCE));
  const std::string td47 = SectionOf(run.output, kTd47);
  EXPECT_EQ(Count(td47, "Resubmitting CIU 1\n"), 6u);
  EXPECT_EQ(Count(td47, "Resubmitting SIU 15\n"), 6u);
  EXPECT_EQ(Count(td47, "CHECK CONDITION received for SIU 15\n"), 6u);
}

// The task management walks on the good devices: 16 streams at SuperSpeed
// (TD 6.7 tags 1 to 14), 32 tags at high speed, both orders each.
TEST(UasTaskManagementSuiteTest, EveryTagInBothOrders) {
  const kxtest::SuiteRunResult ss = kxtest::RunSuiteFile(Request("ScsiTestsCompliance.kxtests", "uas-ss", RUN_TYPE_COMPLIANCE));
  const std::string td67 = SectionOf(ss.output, kTd67);
  EXPECT_EQ(Count(td67, "1) TMIU -> RIU\n"), 14u);
  EXPECT_EQ(Count(td67, "2) RIU -> TMIU\n"), 14u);
  EXPECT_EQ(Count(td67, "\ntag = 14\n"), 2u);
  EXPECT_EQ(Count(SectionOf(ss.output, kTd610), "Using tag"), 18u);
  EXPECT_EQ(Count(SectionOf(ss.output, kTd612), "6.2.7: Response code is TASK MANAGEMENT FUNCTION NOT SUPPORTED\n"), 2u);
  const kxtest::SuiteRunResult hs = kxtest::RunSuiteFile(Request("ScsiTestsCompliance.kxtests", "uas-hs", RUN_TYPE_COMPLIANCE));
  const std::string td623 = SectionOf(hs.output, kTd623);
  EXPECT_EQ(Count(td623, "1) TMIU -> RIU\n"), 32u);
  EXPECT_EQ(Count(td623, "2) RIU -> TMIU\n"), 32u);
  EXPECT_EQ(Count(td623, "tag = 32\n"), 2u);
  EXPECT_EQ(Count(SectionOf(hs.output, kTd610), "Using tag 1."), 18u);
  EXPECT_EQ(Count(SectionOf(hs.output, kTd612), "\n2) RIU -> TMIU\n"), 1u);
}

// The operator aborts at the data-destroying warning of the first transfer
// test: that test ends aborted and finds the device again at its port; the
// next test asks again, and with OK the run goes on.
TEST(UasWarningSuiteTest, AnAbortAtTheWarningEndsThatTestOnly) {
  kxtest::SuiteRunRequest request = Request("ScsiTestsCompliance.kxtests", "uas-ss", RUN_TYPE_COMPLIANCE);
  auto warnings = std::make_shared<int>(0);
  const std::vector<std::string> actions = request.benchActions;
  request.responder = [warnings, actions](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (prompt.text.starts_with(u"WARNING: The following test might destroy") && (*warnings)++ == 0)
      return promptkit::ScriptStep::No();
    return kxtest::BenchOperatorAnswer(prompt, bench, actions);
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, AllTests("uas-ss")));
  EXPECT_EQ(*warnings, 2);
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    EXPECT_EQ(call.verdict, call.label == kTd64 ? Verdict::Aborted : Verdict::Passed) << call.label;
  }
  const size_t aborted = run.output.find("User chose to abort UASP test suite.");
  ASSERT_NE(aborted, std::string::npos);
  EXPECT_NE(run.output.find("Re-enumerating device after request failure.", aborted), std::string::npos);
  // The device came back at its port without the operator's power cycle.
  for (const std::string& prompt : run.PromptTexts())
    EXPECT_FALSE(prompt.starts_with("Please disconnect device, power cycle")) << prompt;
}

// The operator refuses the data-destroying warning every time: each test
// with the common set-up asks it and ends aborted, the device identification
// tests too; the descriptor tests, which do not ask, pass.
TEST(UasWarningSuiteTest, ARefusedWarningAbortsEveryTestThatAsksIt) {
  kxtest::SuiteRunRequest request = Request("ScsiTestsCompliance.kxtests", "uas-ss", RUN_TYPE_COMPLIANCE);
  const std::vector<std::string> actions = request.benchActions;
  request.responder = [actions](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (prompt.text.starts_with(u"WARNING: The following test might destroy")) return promptkit::ScriptStep::No();
    return kxtest::BenchOperatorAnswer(prompt, bench, actions);
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, AllTests("uas-ss")));
  const std::vector<std::string> descriptorTests = {kHasUas, kAllDescriptors, kTd41, kTd42, kTd43, kTd44, kTd45};
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    const bool asks = std::find(descriptorTests.begin(), descriptorTests.end(), call.label) == descriptorTests.end();
    EXPECT_EQ(call.verdict, asks ? Verdict::Aborted : Verdict::Passed) << call.label;
  }
  for (const char* title : {kSs06, kSs07, kVa13})
    EXPECT_NE(SectionOf(run.output, title).find("User chose to abort UASP test suite."), std::string::npos) << title;
}

// A step that performs bench actions in order, then answers as `then` does.
promptkit::ScriptStep Acting(rigsim::Bench& bench, std::vector<std::string> actions, promptkit::ScriptStep then,
                             std::shared_ptr<std::vector<std::string>> errors) {
  then.first = [&bench, actions = std::move(actions), errors](const promptkit::PromptRecord&) {
    for (const std::string& action : actions)
      if (auto failed = kxtest::PerformBenchAction(bench, action)) errors->push_back(*failed);
  };
  return then;
}

// At the first data-destroying warning the operator swaps the device under
// test for another model of the drive and aborts the test. The re-attach
// after the failed set-up must not take the other drive for the device
// under test: its silent re-enumerations find only that one, so it asks the
// operator, who plugs the device under test back in at the prompt; the
// test finds it, closes the prompt and ends aborted; the others pass on it.
TEST(UasReattachSuiteTest, AnotherDriveAtThePortIsNotTheDeviceUnderTest) {
  kxtest::SuiteRunRequest request = Request("ScsiTestsCompliance.kxtests", "uas-ss", RUN_TYPE_COMPLIANCE);
  const std::vector<std::string> actions = request.benchActions;
  auto warnings = std::make_shared<int>(0);
  auto errors = std::make_shared<std::vector<std::string>>();
  request.responder = [warnings, errors, actions](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (prompt.text.starts_with(u"WARNING: The following test might destroy") && (*warnings)++ == 0)
      return Acting(bench, {"detach 0:3", "attach 0:3 uas-ss-other-model"}, promptkit::ScriptStep::No(), errors);
    if (prompt.text.starts_with(u"Please disconnect device, power cycle and plug the device into the original port."))
      return Acting(bench, {"detach 0:3", "attach 0:3 uas-ss"}, promptkit::ScriptStep::LetTimeOut(), errors);
    return kxtest::BenchOperatorAnswer(prompt, bench, actions);
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, AllTests("uas-ss")));
  EXPECT_EQ(*errors, std::vector<std::string>{});
  for (const kxtest::CallOutcome& call : run.calls)
    if (call.passFailTest) { EXPECT_EQ(call.verdict, call.label == kTd64 ? Verdict::Aborted : Verdict::Passed) << call.label; }
  const std::string td64 = SectionOf(run.output, kTd64);
  EXPECT_NE(td64.find("User chose to abort UASP test suite."), std::string::npos) << td64;
  EXPECT_EQ(td64.find("User aborted while device not ready."), std::string::npos) << td64;
  // One re-attach prompt, which the test closed when the device came back.
  size_t reattachPrompts = 0;
  for (const promptkit::PromptRecord& prompt : run.prompts) {
    EXPECT_TRUE(prompt.ended);
    if (!prompt.text.starts_with(u"Please disconnect device, power cycle")) continue;
    ++reattachPrompts;
    EXPECT_FALSE(prompt.userInputReceived);
  }
  EXPECT_EQ(reattachPrompts, 1u);
}

// In a Debug run the operator types the configuration index of each test:
// on one without a UAS interface (the bulk-only configuration at index 1)
// VA_13 has no interface to read and fails with its row.
TEST(UasDebugSuiteTest, AConfigurationWithoutUasInterfaceFailsVa13) {
  kxtest::SuiteRunRequest request =
      Request("ScsiTestsDebug.kxtests", "uas-ss-second-configuration-bulk-only", RUN_TYPE_DEBUG);
  const std::vector<std::string> actions = request.benchActions;
  request.responder = [actions](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (prompt.text == u"Debug Mode : Enter Configuration Index in hex.") return promptkit::ScriptStep::Type(u"1");
    return kxtest::BenchOperatorAnswer(prompt, bench, actions);
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  const std::vector<const kxtest::CallOutcome*> va13 = run.FindAll(kVa13);
  ASSERT_EQ(va13.size(), 2u) << Verdicts(run);  // the high-speed group's and the SuperSpeed group's
  for (const kxtest::CallOutcome* call : va13) {
    EXPECT_EQ(call->verdict, Verdict::Failed) << call->RowsText();
    EXPECT_TRUE(call->Logged(kxtest::kUsb2Catalogue, 495)) << call->RowsText();
  }
  const std::string section = SectionOf(run.output, kVa13);
  EXPECT_NE(section.find("No UASP interface descriptor found\n"), std::string::npos) << section;
  EXPECT_EQ(section.find("Sending CIU"), std::string::npos) << section;
}

// ---- faulty profiles ----

// Cancel at the power-cycle prompt aborts VA_13 without touching the device;
// the other tests keep their verdicts. The page tests read every LUN in
// every ordering.
TEST(UasDeviceIdSuiteTest, CancelAtThePowerCycleAbortsVa13) {
  kxtest::SuiteRunRequest request = Request("ScsiTestsCompliance.kxtests", "uas-ss", RUN_TYPE_COMPLIANCE);
  const std::vector<std::string> actions = request.benchActions;
  request.responder = [actions](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (prompt.text.starts_with(u"1) Please unplug and power off the device.")) return promptkit::ScriptStep::No();
    return kxtest::BenchOperatorAnswer(prompt, bench, actions);
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, AllTests("uas-ss")));
  for (const kxtest::CallOutcome& call : run.calls)
    if (call.passFailTest) { EXPECT_EQ(call.verdict, call.label == kVa13 ? Verdict::Aborted : Verdict::Passed) << call.label; }
  const std::string va13 = SectionOf(run.output, kVa13);
  EXPECT_NE(va13.find("User aborted test.\n\n"), std::string::npos);
  EXPECT_EQ(Count(va13, "Sending CIU\n"), 1u);
  // Six orderings, each REPORT LUNS and two LUNs, every command on the next tag.
  const std::string ss06 = SectionOf(run.output, kSs06);
  EXPECT_EQ(Count(ss06, "\nSending Inquiry for LUN  0000 0000 0000 0000\n"), 6u);
  EXPECT_EQ(Count(ss06, "\nSending Inquiry for LUN  0001 0000 0000 0000\n"), 6u);
  EXPECT_EQ(Count(ss06, "Making sure that all LUNs contain the same descriptors for association 1 and 2\n"), 6u);
  EXPECT_EQ(Count(ss06, "\ntag = 2\n"), 2u);  // REPORT LUNS of ordering 1, and of ordering 6 after the wrap
  const kxtest::SuiteRunResult hs = kxtest::RunSuiteFile(Request("ScsiTestsCompliance.kxtests", "uas-hs", RUN_TYPE_COMPLIANCE));
  const std::string hs05 = SectionOf(hs.output, kHs05);
  EXPECT_EQ(Count(hs05, "\nSending Inquiry for LUN  0000 0000 0000 0000\n"), 4u);
  EXPECT_EQ(Count(hs05, "Receiving RRIU\n"), 8u);
}

struct Owner {
  std::string test;
  Verdict verdict;
  std::vector<uint32_t> rows;  // the USB 2 rows it logs, in order
};

// The logical time a test took, from the previous call's end to its own
// (the pause between tests and its set-up included): at least `leastMs`,
// less than `belowMs`.
struct Span {
  const char* test;
  uint64_t leastMs;
  uint64_t belowMs;
};

struct FaultCase {
  const char* profile;
  std::vector<Owner> owners;            // every test whose verdict the fault changes
  std::vector<std::string> lines = {};  // lines the run's output holds
  std::vector<Span> spans = {};
};

// The logical ms from the end of the call before `label`'s first run to its end.
std::optional<uint64_t> SpanOf(const kxtest::SuiteRunResult& run, const std::string& label) {
  for (size_t i = 1; i < run.calls.size(); ++i)
    if (run.calls[i].label == label) return run.calls[i].endedAtMs - run.calls[i - 1].endedAtMs;
  return std::nullopt;
}

class UasFaultyProfileSuiteTest : public testing::TestWithParam<FaultCase> {};

TEST_P(UasFaultyProfileSuiteTest, OnlyTheOwningTestsChange) {
  const FaultCase& c = GetParam();
  const kxtest::SuiteRunResult run =
      kxtest::RunSuiteFile(Request("ScsiTestsCompliance.kxtests", c.profile, RUN_TYPE_COMPLIANCE));
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, AllTests(c.profile)));
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    const std::string context = std::string(c.profile) + ": " + call.label + " " + kxtest::VerdictName(call.verdict) +
                                " [" + call.RowsText() + "]";
    const auto owner =
        std::find_if(c.owners.begin(), c.owners.end(), [&](const Owner& o) { return call.label == o.test; });
    if (owner == c.owners.end()) {
      EXPECT_EQ(call.verdict, Verdict::Passed) << context;
      continue;
    }
    EXPECT_EQ(call.verdict, owner->verdict) << context;
    std::vector<uint32_t> rows;
    for (const kxtest::AssertionRow& row : call.rows) {
      EXPECT_EQ(row.catalogue, kxtest::kUsb2Catalogue) << context;
      rows.push_back(row.tag);
    }
    EXPECT_EQ(rows, owner->rows) << context;
  }
  for (const std::string& line : c.lines) EXPECT_NE(run.output.find(line), std::string::npos) << line;
  for (const Span& span : c.spans) {
    const std::optional<uint64_t> ms = SpanOf(run, span.test);
    ASSERT_TRUE(ms.has_value()) << span.test;
    EXPECT_GE(*ms, span.leastMs) << span.test;
    EXPECT_LT(*ms, span.belowMs) << span.test;
  }
}

const FaultCase kFaults[] = {
    {"uas-ss-class-efh", {{kTd41, Verdict::Failed, {1193}}},
     {"Bad Device Class:  must be 0.", "Bad Device Sub-Class:  must be 0.", "Bad Device Protocol:  must be 0."}},
    {"uas-ss-no-interfaces", {{kTd42, Verdict::Failed, {303, 1194}}}, {"No interfaces supported"}},
    // The transfer tests open the two-endpoint setting, whose walk goes on
    // into the next setting's endpoints and finds data-in a second time.
    {"uas-ss-two-endpoint-setting",
     {{kTd48, Verdict::Aborted, {}}, {kTe08, Verdict::Aborted, {}}, {kTd47, Verdict::Aborted, {}}, {kSs08, Verdict::Aborted, {}}, {kSs07, Verdict::Aborted, {}}, {kSs06, Verdict::Aborted, {}}, {kVa13, Verdict::Aborted, {}}, {kTd43, Verdict::Failed, {1197}}, {kTd64, Verdict::Aborted, {}}, {kTd63, Verdict::Aborted, {}},
      {kTd65, Verdict::Aborted, {}}, {kTd67, Verdict::Aborted, {}}, {kTd412, Verdict::Aborted, {}},
      {kTd610, Verdict::Aborted, {}}, {kTd612, Verdict::Aborted, {}}, {kVa10, Verdict::Aborted, {}},
      {kTe02, Verdict::Aborted, {}}, {kTd611, Verdict::Aborted, {}}, {kTd613, Verdict::Aborted, {}},
      {kTd413, Verdict::Aborted, {}}, {kTd411, Verdict::Aborted, {}}},
     {"bNumEndpoints = 2 (should be at least 4).", "Found 2 UAS Interface descriptor(s)",
      "Bulk endpoint already allocated"}},
    // The first UAS interface passes every transfer test; each goes on to the
    // second, which cannot be opened, and fails (TD 4.12 too, after orderings
    // whose completions warned).
    {"uas-ss-second-uas-no-pipe-usage",
     {{kTd48, Verdict::Failed, {}}, {kTe08, Verdict::Failed, {}}, {kTd47, Verdict::Failed, {}}, {kSs08, Verdict::Failed, {}}, {kSs07, Verdict::Failed, {}}, {kSs06, Verdict::Failed, {}}, {kVa13, Verdict::Failed, {}}, {kTd44, Verdict::Failed, {}}, {kTd45, Verdict::Failed, {}}, {kTd64, Verdict::Failed, {}},
      {kTd63, Verdict::Failed, {}}, {kTd65, Verdict::Failed, {}}, {kTd67, Verdict::Failed, {}},
      {kTe02, Verdict::Failed, {}}, {kTd412, Verdict::Failed, {}}, {kTd411, Verdict::Failed, {}},
      {kTd610, Verdict::Failed, {}}, {kTd611, Verdict::Failed, {}}, {kTd612, Verdict::Failed, {}},
      {kTd613, Verdict::Failed, {}}, {kTd413, Verdict::Failed, {}}, {kVa10, Verdict::Failed, {}}},
     {"Failed to get next pipe descriptor", "Failed to get Pipe Descriptor",
      "Setting device interface, interface number = 0x1 and alternate setting = 0x1",
      "Device does not have all the correct endpoints for UASP", "Re-enumerating device because test failed."}},
    // Without a data-out pipe the interface cannot be opened.
    {"uas-hs-no-pipe-usage",
     {{kTe08, Verdict::Failed, {}}, {kVh10, Verdict::Failed, {}}, {kHs07, Verdict::Failed, {}}, {kHs06, Verdict::Failed, {}}, {kHs05, Verdict::Failed, {}}, {kVa13, Verdict::Failed, {}}, {kTd44, Verdict::Failed, {}}, {kTd620, Verdict::Failed, {}}, {kTd621, Verdict::Failed, {}},
      {kTd623, Verdict::Failed, {}}, {kTd419, Verdict::Failed, {}}, {kTd610, Verdict::Failed, {}},
      {kTd612, Verdict::Failed, {}}, {kVa10, Verdict::Failed, {}}, {kTd611, Verdict::Failed, {}},
      {kTd613, Verdict::Failed, {}}, {kTd413, Verdict::Failed, {}}, {kTd418, Verdict::Failed, {}}},
     {"Failed to get next pipe descriptor", "Device does not have all the correct endpoints for UASP"}},
    {"uas-hs-pipe-3-twice",
     {{kTe08, Verdict::Aborted, {}}, {kVh10, Verdict::Aborted, {}}, {kHs07, Verdict::Aborted, {}}, {kHs06, Verdict::Aborted, {}}, {kHs05, Verdict::Aborted, {}}, {kVa13, Verdict::Aborted, {}}, {kTd44, Verdict::Failed, {}}, {kTd620, Verdict::Aborted, {}}, {kTd621, Verdict::Aborted, {}},
      {kTd623, Verdict::Aborted, {}}, {kTd419, Verdict::Aborted, {}}, {kTd610, Verdict::Aborted, {}},
      {kTd612, Verdict::Aborted, {}}, {kVa10, Verdict::Aborted, {}}, {kTd611, Verdict::Aborted, {}},
      {kTd613, Verdict::Aborted, {}}, {kTd413, Verdict::Aborted, {}}, {kTd418, Verdict::Aborted, {}}},
     {"More than one Data-in endpoint descriptor was found", "Bulk endpoint already allocated"}},
    {"uas-ss-data-out-one-stream", {{kTd45, Verdict::Failed, {}}},
     {"Data-out endpoint maxstream: 1", "The maxstream value is not greater than 1"}},
    // Two streams: the stream transfer tests have no tag (1 to streams - 2)
    // and end aborted, saying so, instead of passing having sent nothing.
    {"uas-ss-max-streams-1",
     {{kTd45, Verdict::Failed, {}}, {kTd64, Verdict::Aborted, {}}, {kTd63, Verdict::Aborted, {}},
      {kTd65, Verdict::Aborted, {}}, {kTd67, Verdict::Aborted, {}}},
     {"Using MaxPSA = 0 (2 streams)", "2 streams leave no tag to test: this interface cannot be tested.\n"}},
    {"uas-ss-streams-5-5-4", {{kTd45, Verdict::Failed, {}}},
     {"Data IN, Data OUT and Status pipes must support the same number of streams"}},
    // The first streamed pipe decides the streams: none, and the interface is refused.
    {"uas-ss-status-no-streams",
     {{kTd48, Verdict::Failed, {}}, {kTe08, Verdict::Failed, {}}, {kTd47, Verdict::Failed, {}}, {kSs08, Verdict::Failed, {}}, {kSs07, Verdict::Failed, {}}, {kSs06, Verdict::Failed, {}}, {kVa13, Verdict::Failed, {}}, {kTd45, Verdict::Failed, {}}, {kTd64, Verdict::Failed, {}}, {kTd63, Verdict::Failed, {}},
      {kTd65, Verdict::Failed, {}}, {kTd67, Verdict::Failed, {}}, {kTd412, Verdict::Failed, {}},
      {kTd610, Verdict::Failed, {}}, {kTd612, Verdict::Failed, {}}, {kVa10, Verdict::Failed, {}},
      {kTe02, Verdict::Failed, {}}, {kTd611, Verdict::Failed, {}}, {kTd613, Verdict::Failed, {}},
      {kTd413, Verdict::Failed, {}}, {kTd411, Verdict::Failed, {}}},
     {"Status endpoint maxstream: 0", "Endpoint companion reports no streams."}},
    {"uas-hs-companions", {{kTd45, Verdict::Failed, {}}}, {"Found companion descriptor on High Speed device"}},
    // ---- transports ----
    {"uas-ss-sense-tag-swapped",
     {{kTd48, Verdict::Failed, std::vector<uint32_t>(17, 1227)}, {kTe08, Verdict::Failed, std::vector<uint32_t>(17, 1227)}, {kTd47, Verdict::Failed, std::vector<uint32_t>(15, 1227)}, {kSs08, Verdict::Failed, {1227}}, {kSs07, Verdict::Failed, {1227}}, {kSs06, Verdict::Failed, {1227}}, {kVa13, Verdict::Failed, {1227}}, {kTd64, Verdict::Failed, {1227}}, {kTd63, Verdict::Failed, {1227}}, {kTd65, Verdict::Failed, {1227}},
      {kTe02, Verdict::Failed, {1227}}, {kTd413, Verdict::Failed, {1227}}, {kTd411, Verdict::Failed, {1227}}},
     {"VS_09: Tags of SIU and CIU did not match", "6.3.2: Tags of SIU and CIU do not match\n"}},
    {"uas-hs-sense-tag-swapped",
     {{kTe08, Verdict::Failed, std::vector<uint32_t>(33, 1227)}, {kVh10, Verdict::Failed, {1228}}, {kHs07, Verdict::Failed, {1228}}, {kHs06, Verdict::Failed, {1228}}, {kHs05, Verdict::Failed, {1228}}, {kVa13, Verdict::Failed, {1228}}, {kTd620, Verdict::Failed, {1228}}, {kTd621, Verdict::Failed, {1228}}, {kTd413, Verdict::Failed, {1228}},
      {kTd418, Verdict::Failed, {1228}}},
     {"VH_05: Tags of SIU and CIU do not match"}},
    {"uas-ss-sense-reserved",
     {{kSs08, Verdict::Failed, {1243}}, {kSs07, Verdict::Failed, {1243}}, {kSs06, Verdict::Failed, {1243}}, {kVa13, Verdict::Failed, {1243}}, {kTd64, Verdict::Failed, {1243}}, {kTd63, Verdict::Failed, {1243}}, {kTd65, Verdict::Failed, {1243}},
      {kTe02, Verdict::Failed, {1243}}},
     {"VA_02: Reserved fields in the SIU are non-zero"}},
    // TD 6.3 passes on its retries; the data of a refused command never comes.
    // A TMIU with reserved bytes set is refused as an invalid unit (02h):
    // the first exchange of each interface, and each function's first order.
    // SS_07 and HS_06 judge the refused INQUIRY's Sense IU: its status is not GOOD.
    {"uas-ss-checks-reserved",
     {{kSs08, Verdict::Failed, {}}, {kSs07, Verdict::Failed, {1260}}, {kTd64, Verdict::Failed, {}}, {kTd65, Verdict::Failed, {}}, {kTd67, Verdict::Failed, {1260}},
      {kTd610, Verdict::Failed, {1260, 1260, 1260, 1260, 1260, 1260, 1260, 1260, 1260}}},
     {"Recieved CHECK_CONDITION\nResubmitting CIU", "Data "}},
    {"uas-hs-checks-reserved",
     {{kHs07, Verdict::Failed, {1242, 1232}}, {kHs06, Verdict::Failed, {1260}}, {kTd620, Verdict::Failed, {1242, 1232}}, {kTd621, Verdict::Failed, {}}, {kTd623, Verdict::Failed, {1260}},
      {kTd610, Verdict::Failed, {1260, 1260, 1260, 1260, 1260, 1260, 1260, 1260, 1260}}},
     {"Received CHECK_CONDITION\n", "VH_07: IUID is not Write Ready IU ID"}},
    // FAILED passes TD 6.10; where the read was posted first the overlapped
    // ABORT TASK SET's own answer is read (SuperSpeed ordering 5, high-speed 6).
    {"uas-ss-abort-task-set-failed", {{kSs08, Verdict::Failed, {1260}}, {kTd67, Verdict::Failed, {1260}}, {kTd412, Verdict::Failed, {1248}}},
     {"5) RIU -> TMIU -> TMIU\n", "Response code must be either OVERLAPPED COMMANDS ATTEMPTED or COMPLETE"}},
    {"uas-hs-abort-task-set-failed", {{kHs07, Verdict::Failed, {1260}}, {kTd623, Verdict::Failed, {1260}}, {kTd419, Verdict::Failed, {1248}}},
     {"Response Code = 0x5\n"}},
    // A failed exchange ends the interface in TD 6.7, 6.23 and 6.12, and
    // that function's second order in TD 6.10.
    {"uas-ss-riu-tag-wrong",
     {{kSs08, Verdict::Failed, {1227}}, {kTd67, Verdict::Failed, {1227}}, {kTd610, Verdict::Failed, {1227, 1227, 1227, 1227, 1227, 1227, 1227, 1227, 1227}}, {kTd612, Verdict::Failed, {1227}},
      {kTd412, Verdict::Failed, {1227}}, {kTd613, Verdict::Failed, {1227}}},
     {"VS_10: TMIU and RIU tags do not match\n", "6.3.2: Tags of RIU and TMIU do not match\n"}},
    {"uas-hs-riu-tag-wrong",
     {{kHs07, Verdict::Failed, {1228}}, {kTd623, Verdict::Failed, {1228}}, {kTd610, Verdict::Failed, {1228, 1228, 1228, 1228, 1228, 1228, 1228, 1228, 1228}}, {kTd612, Verdict::Failed, {1228}},
      {kTd419, Verdict::Failed, {1228}}, {kTd613, Verdict::Failed, {1228}}},
     {"VH_06: TMIU and RIU tags do not match\n", "6.3.2: Tags of RIU and TMIU do not match\n"}},
    {"uas-ss-riu-reserved", {{kSs08, Verdict::Failed, {1243}}, {kTd67, Verdict::Failed, {1243}}, {kTd610, Verdict::Failed, {1243, 1243, 1243, 1243, 1243, 1243, 1243, 1243, 1243}}},
     {"VA_03: The RIU reserved fields are non-zero\n"}},
    {"uas-ss-clear-aca-not-supported", {{kTd610, Verdict::Failed, {1215}}}},
    {"uas-hs-unknown-function-complete", {{kTd612, Verdict::Failed, {1246}}}},
    // The stack ends each read at its own time-out: the "RIU %s" completion.
    {"uas-hs-tm-never-answered",
     {{kHs07, Verdict::Failed, {}}, {kTd623, Verdict::Failed, {}}, {kTd419, Verdict::Failed, {}}, {kTd610, Verdict::Failed, {}},
      {kTd612, Verdict::Failed, {}}, {kTd613, Verdict::Failed, {}},
      // The reads end on their own time-out: no Response IU, no whole packet.
      {kVa10, Verdict::Failed, {1214, 1214, 1214, 1214, 1214, 1234, 1234, 1234, 1234, 1234}}},
     {"RIU Transfer timeout", "RIU5 Transfer timeout", "RIU5 length received = 0"}},
    // A reused tag taken as a new unit: ordering 1's ABORT TASK SET is
    // answered COMPLETE; at SuperSpeed the orderings stop and the device is
    // re-enumerated, at high speed the rest of the interface is skipped.
    {"uas-ss-overlap-undetected", {{kTd412, Verdict::Failed, {1248}}},
     {"4.2 Response Code is not OVERLAPPED COMMANDS ATTEMPTED\n", "Re-enumerating device because test failed.\n"}},
    {"uas-hs-overlap-undetected", {{kTd419, Verdict::Failed, {1248}}},
     {"4.2 Response Code is not set to OVERLAPPED COMMANDS ATTEMPTED\n"}},
    // Each task management answer in two packets of 4 bytes: an 8-byte read
    // ends after the first (its IU ID and half the tag). At high speed the
    // status pipe is one queue, so the next read takes the second half.
    {"uas-ss-riu-split",
     {{kTd67, Verdict::Failed, {1214, 1227}}, {kTd610, Verdict::Failed, {1214, 1227, 1260}},
      {kTd612, Verdict::Failed, {1246}}, {kVa10, Verdict::Failed, {1234, 1234, 1234, 1234, 1234}},
      {kTd613, Verdict::Failed, {1247}}},
     {"RIU1 length received = 4"}},
    {"uas-hs-riu-split",
     {{kHs07, Verdict::Failed, {1242, 1228, 1209}}, {kTd623, Verdict::Failed, {1213, 1228}},
      {kTd610, Verdict::Failed,
       {1213, 1228, 1260, 1213, 1228, 1260, 1213, 1228, 1260, 1213, 1228, 1260, 1213, 1228}},
      {kTd612, Verdict::Failed, {1246}},
      {kVa10, Verdict::Failed, {1214, 1214, 1234, 1234, 1234, 1234, 1234}}, {kTd613, Verdict::Failed, {1247}}},
     {"RIU1 length received = 4"}},
    // Task management answered by a 16-byte Sense IU: an 8-byte read babbles.
    {"uas-ss-tm-sense",
     {{kSs08, Verdict::Failed, {}}, {kTd67, Verdict::Failed, {}}, {kTd412, Verdict::Failed, {1236}}, {kTd610, Verdict::Failed, {}},
      {kTd612, Verdict::Failed, {}}, {kVa10, Verdict::Failed, {1214, 1214, 1214, 1214, 1214}},
      {kTd613, Verdict::Failed, {1214, 1247}}},
     {"RIU Babble", "RIU1 Babble"}},
    // The write's Write Ready IU is what TD 4.12's read of the answer finds.
    {"uas-ss-ready-ius",
     {{kTd47, Verdict::Failed, {}}, {kSs08, Verdict::Failed, {1240, 1210}}, {kSs07, Verdict::Failed, {1212}}, {kSs06, Verdict::Failed, {1212}}, {kVa13, Verdict::Failed, {1212}}, {kTd64, Verdict::Failed, {1240, 1210}}, {kTd65, Verdict::Failed, {1239, 1212}}, {kTd412, Verdict::Failed, {1236}},
      {kTd411, Verdict::Failed, {1236}}},
     {"VS_06: WRIU was received", "VS_04: RRIU was received for Data-in command"}},
    // TD 4.19 reads 4 bytes of Write Ready IU: the fifth babbles.
    {"uas-hs-write-ready-5", {{kVh10, Verdict::Failed, {1232}}, {kHs07, Verdict::Failed, std::vector<uint32_t>(64, 1232)}, {kTd620, Verdict::Failed, {1232}}, {kTd419, Verdict::Failed, {}}},
     {"WRIU length received = 5, WIU length = 4", "VH_04: WRIU is not contained in a single USB packet"}},
    // The Read Ready IU comes in two packets: READ CAPACITY takes its second
    // half for the Sense IU, so its tag is still in use when the first write
    // takes it: an overlapped tag, the stale Sense IU dropped with its task;
    // the read exchange finds the half in its Sense IU.
    {"uas-hs-read-ready-split",
     {{kVh10, Verdict::Failed, {1242, 1232}}, {kHs07, Verdict::Failed, {1242, 1232}}, {kHs06, Verdict::Failed, {1228, 1231, 1211, 1228, 1243}}, {kHs05, Verdict::Failed, {1228, 1231, 1211, 1228, 1243}}, {kVa13, Verdict::Failed, {1228, 1231, 1211, 1228, 1243}}, {kTd620, Verdict::Failed, {1242, 1232}}, {kTd621, Verdict::Failed, {1228, 1231, 1211, 1228, 1243}},
      {kTd418, Verdict::Failed, {1228, 1231}}},
     {"RRIU length received = 2, RIU length = 4"}},
    // The INQUIRY for the identification page is never announced: the Read
    // Ready IU's read ends on the stack's time-out (VA_13 gives it 5 s of its
    // own, HS_05 the 20 s of every transfer).
    {"uas-hs-vpd-read-ready-withheld", {{kHs05, Verdict::Failed, {}}, {kVa13, Verdict::Failed, {}}},
     {"Receiving RRIU\nRRIU Transfer timeout\r\nTest 'HS_05", "Receiving RRIU\nWaiting for CIU and RRIU completion...\nRRIU Transfer timeout\r\nTest 'VA_13"},
     // HS_05's read waits the 20 s every transfer has; VA_13's its own 5 s.
     {{kHs05, 20000, 30000}, {kVa13, 5000, 10000}}},
    // READ CAPACITY is a read: announced wrongly, its data is never asked
    // for. The Read Ready check does not end the read exchanges: each of
    // the 128 logs its row.
    {"uas-hs-write-ready-for-read",
     {{kVh10, Verdict::Failed, {}}, {kHs07, Verdict::Failed, {}}, {kHs06, Verdict::Failed, std::vector<uint32_t>(128, 1241)}, {kHs05, Verdict::Failed, {1241}}, {kVa13, Verdict::Failed, {1241, 1241}}, {kTd620, Verdict::Failed, {}}, {kTd621, Verdict::Failed, std::vector<uint32_t>(128, 1241)},
      {kTd418, Verdict::Failed, {1241}}},
     {"VH_08: IUID is not Read Ready IU ID", "Error getting block size"}},
    {"uas-ss-invalid-iu-complete", {{kTd63, Verdict::Failed, {1245}}, {kTd611, Verdict::Failed, {1245}}},
     {"Response Code is no set to INVALID INFORMATION UNIT"}},
    // A 16-byte Sense IU into an 8-byte read: babble.
    {"uas-ss-invalid-iu-sense", {{kTd63, Verdict::Failed, {}}, {kTd611, Verdict::Failed, {}}}, {"RIU Babble"}},
    // The error codes.
    {"uas-ss-invalid-opcode-5-24", {{kTd413, Verdict::Failed, {1251}}}, {"Sense Key = 5 \n"}},
    {"uas-hs-invalid-opcode-5-24", {{kTd413, Verdict::Failed, {1251}}}},
    {"uas-hs-bad-lun-complete", {{kTd613, Verdict::Failed, {1247}}}},
    {"uas-ss-ignores-power-loss", {{kTe02, Verdict::Failed, {1250, 1250, 1250}}},
     {"Status is not CHECK CONDITION\n", "Sense Key is not UNIT ATTENTION\n"}},
    // A command whose status read came first ends CHECK CONDITION: with
    // 6/29/00 TD 4.11 fails; 6/2F/02 is what TD 4.11 accepts. Either way the
    // tests that post a status read first and want GOOD fail (TD 6.5 and
    // TD 4.12 on a Sense IU longer than their read, TE_02 on the wrong unit
    // attention, TD 4.13 on the wrong sense).
    {"uas-ss-commands-cleared-29",
     {{kSs06, Verdict::Failed, {}}, {kTd411, Verdict::Failed, {1249}}, {kTd64, Verdict::Failed, {1260}}, {kTd63, Verdict::Failed, {1260}},
      {kTd65, Verdict::Failed, {}}, {kTe02, Verdict::Failed, {1250}}, {kTd412, Verdict::Failed, {}},
      {kTd413, Verdict::Failed, {1251, 1251}}},
     {"4.1: Additional sense code is not COMMANDS CLEARED BY DEVICE SERVER\n"}},
    {"uas-ss-commands-cleared-2f",
     {{kSs06, Verdict::Failed, {}}, {kTd64, Verdict::Failed, {1260}}, {kTd63, Verdict::Failed, {1260}}, {kTd65, Verdict::Failed, {}},
      {kTe02, Verdict::Failed, {1250}}, {kTd412, Verdict::Failed, {}}, {kTd413, Verdict::Failed, {1251, 1251}}},
     {"SIU Status is CHECK_CONDITION\n"}},
    {"uas-ss-sense-20", {{kTd413, Verdict::Failed, {}}},
     {"Checking SIU.  Sense Data length = 20, read 20 bytes of data, 18 required\n", "Sense Data length incorrect\n"}},
    // The host opens 32 streams; the device answers on its own 16 only.
    {"uas-ss-extra-streams-ignored", {{kTd48, Verdict::Failed, {}}, {kTe08, Verdict::Failed, {}}, {kSs08, Verdict::Failed, {}}}, {"Data Transfer timeout", "SIU Transfer timeout", "SIU17 Transfer timeout"}},
    {"uas-hs-status-newest-first", {{kVh10, Verdict::Failed, {1228}}}, {"SIU 1 VH_05: Tags of SIU and CIU do not match\n"}},
    // Every write is answered CHECK CONDITION: TD 4.7 resubmits all 15 in
    // each of its six scan passes; the data transfers stay posted until the
    // stack ends them. Every other test with a WRITE(10) fails with it.
    {"uas-ss-refuses-write",
     {{kTd47, Verdict::Failed, {}}, {kTd64, Verdict::Failed, {}}, {kTd412, Verdict::Failed, {}}, {kSs08, Verdict::Failed, {}}},
     {"Resubmitting CIU 15\n", "Data15 Transfer timeout"}},
    // A command pipe that blocks once 8 commands are queued: TE_08 sees 8 of
    // its 33 taken within 2 s, below the minimum queue depth.
    {"uas-hs-nak-after-8", {{kTe08, Verdict::Failed, {1236, 1238}}},
     {"Warning, timeout waiting for all CIUs to complete\n", "8 CIUs completed\n",
      "Device is required to support a minimum queue depth of 16\n", "Aborting test\n",
      "This device only supports a queue depth of 7.  Recommended queue depth is 32\n"}},
    // A full task set blocks the command pipe: the 17th Command IU never completes.
    // TD 4.8 waits as long as the stack lets the transfer run: its own time-out ends it first.
    {"uas-ss-nak-when-full", {{kTd48, Verdict::Failed, {}}, {kTe08, Verdict::Failed, {1236, 1238}}},
     {"CIU17 Transfer timeout", "16 CIUs completed\n", "Not all CIUs completed\n"}},
    // The command beyond the task set answered BUSY.
    {"uas-ss-task-set-full-busy", {{kTd48, Verdict::Failed, {1224}}, {kTe08, Verdict::Failed, {1224}}},
     {"4.10: Status on stream 17 is 8 not TASK SET FULL(40) or GOOD\n",
      "4.10: Status for tag 17 is 8.  It should be TASK SET FULL(40) or GOOD\n"}},
    {"uas-hs-task-set-full-busy", {{kTe08, Verdict::Failed, {}}},
     {"SIU for tag = 33 Status is 8.  Expecting TASK_SET_FULL or GOOD\n"}},
    {"uas-ss-block-length-0", {{kTd47, Verdict::Failed, {}}, {kSs08, Verdict::Failed, {}}, {kTd64, Verdict::Failed, {}}}, {"Can't run test without correct block size"}},
    {"uas-hs-block-length-0", {{kVh10, Verdict::Failed, {}}, {kHs07, Verdict::Failed, {}}, {kTd620, Verdict::Failed, {}}}, {"Error getting block size"}},
    {"uas-ss-mmc-on-disk", {{kSs08, Verdict::Failed, {1256}}, {kSs07, Verdict::Failed, {1256}}, {kTd65, Verdict::Failed, {1256}}},
     {"VA_12: Inquiry data's peripheral device type and version descriptor must match."}},
    {"uas-hs-mmc-on-disk", {{kHs07, Verdict::Failed, {1256}}, {kHs06, Verdict::Failed, {1256}}, {kTd621, Verdict::Failed, {1256}}},
     {"VA_12: Inquiry data's peripheral device type and version descriptor do not match"}},
};

// TE_02 and its operator: "No" to the capability question passes without a
// transfer; "Stop Test" at the power loss prompt fails the first order and
// skips the second.
struct PowerLossCase {
  const char* name;
  const char16_t* prompt;  // the prompt answered No (or left to time out)
  bool timeOut;
  Verdict verdict;
  std::vector<std::string> lines;
  size_t powerLossPrompts;
};

class UasPowerLossSuiteTest : public testing::TestWithParam<PowerLossCase> {};

TEST_P(UasPowerLossSuiteTest, TheOperatorsAnswers) {
  const PowerLossCase& c = GetParam();
  kxtest::SuiteRunRequest request = Request("ScsiTestsCompliance.kxtests", "uas-ss", RUN_TYPE_COMPLIANCE);
  const std::vector<std::string> actions = request.benchActions;
  const std::u16string refused = c.prompt;
  const bool timeOut = c.timeOut;
  request.responder = [actions, refused, timeOut](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (!refused.empty() && prompt.text.starts_with(refused))
      return timeOut ? promptkit::ScriptStep::LetTimeOut() : promptkit::ScriptStep::No();
    return kxtest::BenchOperatorAnswer(prompt, bench, actions);
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, AllTests("uas-ss")));
  for (const kxtest::CallOutcome& call : run.calls) {
    if (call.passFailTest) { EXPECT_EQ(call.verdict, call.label == kTe02 ? c.verdict : Verdict::Passed) << call.label; }
  }
  const std::string section = SectionOf(run.output, kTe02);
  for (const std::string& line : c.lines) EXPECT_NE(section.find(line), std::string::npos) << line << section;
  const std::vector<std::string> prompts = run.PromptTexts();
  EXPECT_EQ(static_cast<size_t>(std::count_if(prompts.begin(), prompts.end(),
                                              [](const std::string& p) { return p.starts_with("Introduce a power"); })),
            c.powerLossPrompts);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UasPowerLossSuiteTest,
    testing::Values(
        PowerLossCase{"ContinueTest", u"", false, Verdict::Passed,
                      {"CIU -> SIU\nCreating CIU\nSending CIU\nReceiving SIU\nWaiting for transfer completions\n",
                       "\nSIU -> CIU\nCreating CIU\nReceiving SIU\nSending CIU\n"},
                      2},
        PowerLossCase{"NotCapable", u"Is the device capable of detecting power loss states?", false, Verdict::Passed,
                      {"User reported the device does not detect low power states. Skipping test.\n"}, 0},
        PowerLossCase{"StopTest", u"Introduce a power loss state to the device", false, Verdict::Failed,
                      {"Failed to initiate low power state\n", "Waiting for transfer completions\n"}, 1},
        // Nobody answers the capability question: no set-up, no transfer, a failure.
        PowerLossCase{"QuestionUnanswered", u"Is the device capable of detecting power loss states?", true,
                      Verdict::Failed,
                      {"Failed to determine from user if the device can detect low power states.\n"}, 0}),
    [](const testing::TestParamInfo<PowerLossCase>& info) { return std::string(info.param.name); });

// The host's stream support: with 16 streams per endpoint (MaxPSASize 3)
// the SuperSpeed tests still have their 16 streams; without streams each of
// them ends before its set-up with the streams message, failed and aborted.
struct HostCase {
  int controller;  // of the fixture bench
  bool streams;
};

// The fixture bench with its controller `k` first: the suite start takes
// the first controller.
std::filesystem::path BenchWithControllerFirst(int k) {
  std::ifstream in(kxtest::SourceDir() / "tests/fixtures/benches/uas.json");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string marker = "{ \"name\": \"Simulated xHCI test stack #";
  std::vector<size_t> starts;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(marker) != std::string::npos) starts.push_back(i);
  EXPECT_EQ(starts.size(), 3u);
  if (starts.size() != 3u) return {};
  std::vector<std::string> reordered(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(starts[0]));
  std::vector<int> order = {k};
  for (int i = 0; i < 3; ++i)
    if (i != k) order.push_back(i);
  for (size_t n = 0; n < order.size(); ++n) {
    std::string first = lines[starts[order[n]]];
    std::string second = lines[starts[order[n]] + 1];
    // Each controller entry is two lines; the last one of the list has no comma.
    if (second.ends_with(",")) second.pop_back();
    if (n + 1 < order.size()) second += ",";
    reordered.push_back(first);
    reordered.push_back(second);
  }
  reordered.insert(reordered.end(), lines.begin() + static_cast<std::ptrdiff_t>(starts[2] + 2), lines.end());
  const std::filesystem::path path =
      std::filesystem::path(testing::TempDir()) / ("uas-host-" + std::to_string(k) + ".json");
  std::ofstream out(path);
  for (const std::string& line : reordered) out << line << "\n";
  return path;
}

class UasHostStreamsSuiteTest : public testing::TestWithParam<HostCase> {};

TEST_P(UasHostStreamsSuiteTest, SuperSpeedTestsNeedStreams) {
  kxtest::SuiteRunRequest request = Request("ScsiTestsCompliance.kxtests", "uas-ss", RUN_TYPE_COMPLIANCE);
  request.bench = BenchWithControllerFirst(GetParam().controller);
  request.benchActions = {"attach 0:2 uas-ss"};
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run, AllTests("uas-ss")));
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    // Every test past the descriptor tests runs over streams.
    const std::vector<std::string> descriptorTests = {kHasUas, kAllDescriptors, kTd41, kTd42, kTd43, kTd44, kTd45};
    const bool superSpeedTest =
        std::find(descriptorTests.begin(), descriptorTests.end(), call.label) == descriptorTests.end();
    // The tests that need more streams than the device's own end with their warning behind 16 streams.
    const bool needsMoreStreams = call.label == kSs08 || call.label == kTd48 || call.label == kTe08;
    const Verdict expected = superSpeedTest && (!GetParam().streams || needsMoreStreams) ? Verdict::Aborted : Verdict::Passed;
    EXPECT_EQ(call.verdict, expected) << call.label << " " << kxtest::VerdictName(call.verdict);
  }
  EXPECT_EQ(run.output.find("This host does not support streams (MaxPSASize=0).  \nCannot run SS UASP tests.") !=
                std::string::npos,
            !GetParam().streams);
  if (GetParam().streams) {
    EXPECT_NE(run.output.find("Host MaxPSA = 3 (16 streams)"), std::string::npos);
    EXPECT_NE(run.output.find("This host does not support enough streams to test TASK SET FULL on this device\n"),
              std::string::npos);
    EXPECT_NE(run.output.find("This host does not support enough streams to test Sparse Tag support on this device\n"),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, UasHostStreamsSuiteTest,
                         testing::Values(HostCase{1, true}, HostCase{2, false}),
                         [](const testing::TestParamInfo<HostCase>& info) {
                           return std::string(info.param.streams ? "SixteenStreams" : "NoStreams");
                         });

INSTANTIATE_TEST_SUITE_P(Profiles, UasFaultyProfileSuiteTest, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                           std::string name = info.param.profile;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
