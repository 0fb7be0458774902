// The module's Compliance suite run end to end as Workbench runs it: suite
// file, engine, suite start with the operator's device choice, every test,
// suite close; headless on the shipped bench in virtual time. On a good
// profile every test passes; on each faulty profile exactly the owning test
// fails, with the row that names the fault, and the others keep their verdicts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <map>
#include <utility>
#include <vector>

#include <kxtest/dirs.h>
#include <kxtest/suite_harness.h>
#include <rigsim/bench.h>
#include <rigsim/descriptor_device.h>

namespace {

using kxtest::Verdict;

// A SuperSpeedPlus profile ("ssp-...") goes to the shipped bench's Gen 2
// port, where its link runs at SuperSpeedPlus; any other to the first USB 3
// port in place of the device there.
std::vector<std::string> PlugIn(const std::string& profile) {
  const char* port = profile.rfind("ssp", 0) == 0 ? "0:8 " : "0:5 ";
  return {"detach 0:5", "attach " + std::string(port) + profile};
}

kxtest::SuiteRunRequest SuiteRequest(const char* file, const std::string& profile, ERunType runType) {
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / file;
  request.benchActions = PlugIn(profile);
  request.runType = runType;
  return request;
}

kxtest::SuiteRunResult RunSuite(const char* file, const std::string& profile, ERunType runType) {
  return kxtest::RunSuiteFile(SuiteRequest(file, profile, runType));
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

// The run's banner names the version of every library it used, each compiled
// in: a good device's run ends with no warning at all.
TEST_P(GoodProfileSuiteTest, TheReportCarriesNoWarning) {
  const kxtest::SuiteRunResult run = RunCompliance(GetParam());
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_EQ(run.output.find("Could not get version information"), std::string::npos) << run.output;
  for (const char* library : {"DrvChannel.dll ver ", "RigServices.dll ver ", "DescKit.dll ver ", "DriverFlip.dll ver ",
                              "ProbeServices.dll ver ", "SsDevTests.dll ver "})
    EXPECT_NE(run.output.find(library), std::string::npos) << library;
  EXPECT_NE(run.output.find("TEST SUITE SUMMARY:\n    [ Fails (0); Aborts (0); Warnings (0) ]"), std::string::npos)
      << run.output;
}

INSTANTIATE_TEST_SUITE_P(Profiles, GoodProfileSuiteTest, testing::Values("ss-good", "ssp-good", "ssp-isoch", "ss-strict-values"));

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

// TD 9.26 and TD 9.27 send fixed values; what the device took, as its bench
// record tells, is what they must send: 40 ns, and U1SEL 0x20, U1PEL 0x0A,
// U2SEL 0x0815, U2PEL 0x07FF (a zero delay or swapped latencies fail here).
class ValuesSentSuiteTest : public testing::TestWithParam<const char*> {};

TEST_P(ValuesSentSuiteTest, TheDeviceTookWhatTheTestsSend) {
  const std::string profile = GetParam();
  kxtest::SuiteRunRequest request = SuiteRequest("SsDevTestsCompliance.kxtests", profile, RUN_TYPE_COMPLIANCE);
  rigsim::ValueRecord taken;
  request.afterRun = [&](rigsim::Bench& bench) {
    if (auto device = std::dynamic_pointer_cast<rigsim::DescriptorDevice>(bench.Device(profile)))
      taken = device->ValuesTaken();
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  ASSERT_TRUE(taken.isochDelayNs.has_value()) << profile;
  EXPECT_EQ(*taken.isochDelayNs, 40u) << profile;
  ASSERT_TRUE(taken.sel.has_value()) << profile;
  EXPECT_EQ(*taken.sel, (std::array<uint8_t, 6>{0x20, 0x0A, 0x15, 0x08, 0xFF, 0x07})) << profile;
  for (const char* label : {"TD 9.26 Set Isochronous Delay Test", "TD 9.27 Set SEL Test"}) {
    ASSERT_NE(run.Find(label), nullptr) << label;
    EXPECT_EQ(run.Find(label)->verdict, Verdict::Passed) << profile << ": " << label;
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, ValuesSentSuiteTest, testing::Values("ss-good", "ss-strict-values"));

// TD 9.20 asks the operator what the analyzer showed; the scripted operator
// answers from the bench's record of when the first message came.
struct LtmCase {
  const char* profile;
  bool messageSeen;       // a message came while LTM was enabled
  bool operatorSaysYes;   // it came within 10 ms
};

class LtmOperatorTest : public testing::TestWithParam<LtmCase> {};

TEST_P(LtmOperatorTest, TheAnalyzerAnswerFollowsTheBench) {
  const LtmCase& c = GetParam();
  const kxtest::SuiteRunResult run = RunCompliance(c.profile);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  const kxtest::CallOutcome* td920 = run.Find("TD 9.20 LTM Test");
  ASSERT_NE(td920, nullptr);
  EXPECT_EQ(td920->verdict, c.messageSeen && c.operatorSaysYes ? Verdict::Passed : Verdict::Failed);
  EXPECT_EQ(run.output.find("Received Latency Tolerance Message.") != std::string::npos, c.messageSeen);
  EXPECT_EQ(run.output.find("Did not receive LTM Notification.") != std::string::npos, !c.messageSeen);
  // None comes once LTM is disabled again.
  EXPECT_NE(run.output.find("Did not receive LTM Notification (as expected)."), std::string::npos);
  EXPECT_EQ(run.output.find("Tester reported that the notification was late.") != std::string::npos,
            !c.operatorSaysYes);
  const auto question = std::find_if(run.prompts.begin(), run.prompts.end(), [](const promptkit::PromptRecord& p) {
    return p.kind == promptkit::PromptKind::YesNo &&
           p.text.find(u"Did the device send LTM within 10ms?") != std::u16string::npos;
  });
  ASSERT_NE(question, run.prompts.end());
  EXPECT_TRUE(question->userInputReceived);
}

// A device that refuses CLEAR_FEATURE(LTM_ENABLE) fails TD 9.20 twice over
// the row of a feature clear: the refused request, and the bit still set.
TEST(LtmClearRefusedSuiteTest, BothTheRequestAndTheBitFailWithTheClearRow) {
  const kxtest::SuiteRunResult run = RunCompliance("ss-ltm-clear-stalls");
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  const kxtest::CallOutcome* ltm = run.Find("TD 9.20 LTM Test");
  ASSERT_NE(ltm, nullptr);
  EXPECT_EQ(ltm->verdict, Verdict::Failed);
  const auto clearRows = std::count_if(ltm->rows.begin(), ltm->rows.end(), [](const kxtest::AssertionRow& row) {
    return row.catalogue == kxtest::kUsb3Catalogue && row.tag == 59;
  });
  EXPECT_EQ(clearRows, 2) << ltm->RowsText();
  EXPECT_NE(run.output.find("Unable to clear feature."), std::string::npos);
  EXPECT_NE(run.output.find("LTM_Enable is set.  (Should be cleared after CLEAR_FEATURE)."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Profiles, LtmOperatorTest,
                         testing::Values(LtmCase{"ss-good", true, true}, LtmCase{"ss-ltm-late", true, false},
                                         LtmCase{"ss-ltm-silent", false, false}));

struct FaultCase {
  const char* profile;
  const char* owner;  // the label of the test that owns the fault
  uint32_t tag;       // its row of the USB 3 catalogue
  // The same test run with its other flag (TD 9.4 and the Halt EndPoint Test
  // are one export): it checks the same descriptors and fails with them.
  const char* sameTestOtherFlag = nullptr;
  // Tests the fault leaves unable to run: they end aborted, never failed.
  std::vector<std::string> cannotRun = {};
  // A fault that no catalogue row names (tag 0): the line of the owning
  // test that reports it.
  const char* failLine = nullptr;
  // Other tests the same fault fails by their nature (their verdict only is
  // checked), each with its reason where the profile is listed.
  std::vector<std::string> alsoFails = {};
};

bool Contains(const std::vector<std::string>& labels, const std::string& label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

class FaultyProfileSuiteTest : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultyProfileSuiteTest, OnlyTheOwningTestFails) {
  const FaultCase& c = GetParam();
  const kxtest::SuiteRunResult run = RunCompliance(c.profile);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  bool ownerSeen = false;
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    if (std::find(c.cannotRun.begin(), c.cannotRun.end(), call.label) != c.cannotRun.end()) {
      EXPECT_EQ(call.verdict, Verdict::Aborted) << c.profile << ": " << call.label << " [" << call.RowsText() << "]";
      continue;
    }
    if (call.label == c.owner || (c.sameTestOtherFlag && call.label == c.sameTestOtherFlag)) {
      ownerSeen = true;
      EXPECT_EQ(call.verdict, Verdict::Failed) << c.profile << ": " << call.label;
      // An endpoint that does not halt fails the halt procedure with its
      // error lines only: that procedure logs no catalogue row (tag 0 here).
      if (c.tag != 0) {
        EXPECT_TRUE(call.Logged(kxtest::kUsb3Catalogue, c.tag)) << c.profile << ": " << call.RowsText();
      }
      if (c.failLine != nullptr) {
        EXPECT_NE(run.output.find(c.failLine), std::string::npos) << c.profile;
      }
    } else if (Contains(c.alsoFails, call.label)) {
      EXPECT_EQ(call.verdict, Verdict::Failed) << c.profile << ": " << call.label;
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
                    FaultCase{"ss-iad-length-7", "TD 9.3 Interface Association Descriptor Test", 266},
                    FaultCase{"ss-interface-gap", "TD 9.4 Interface Descriptor Test", 278, "Halt EndPoint Test"},
                    FaultCase{"ss-interface-short", "TD 9.4 Interface Descriptor Test", 283, "Halt EndPoint Test"},
                    FaultCase{"ss-endpoint-no-halt", "Halt EndPoint Test", 0},
                    FaultCase{"ss-bulk-512", "TD 9.5 Endpoint Descriptor Test", 309},
                    FaultCase{"ss-companion-burst", "TD 9.6 SuperSpeed Endpoint Companion Descriptor Test", 348},
                    // Without the SuperSpeed USB capability the device's LTM
                    // support is unknown: the LTM and feature tests end there.
                    FaultCase{"ss-bos-without-ss", "TD 9.7 BOS Descriptor Test", 176, nullptr,
                              {"TD 9.20 LTM Test", "TD 9.22 Set Feature Test"}, nullptr,
                              // ... and gives the reset test no USB 2 speed to expect.
                              {"TD 9.23 Reset Device Test"}},
                    FaultCase{"ss-accepts-bad-descriptor", "TD 9.10 Bad Descriptor Test", 64},
                    FaultCase{"ss-bad-descriptor-no-answer", "TD 9.10 Bad Descriptor Test", 64},
                    FaultCase{"ss-accepts-bad-feature", "TD 9.11 Bad Feature Test", 134},
                    FaultCase{"ss-accepts-bad-configuration", "TD 9.13 Set Configuration Test", 130},
                    // Suspend, resume and function remote wake
                    FaultCase{"ss-silent-after-resume", "TD 9.14 Suspend/Resume Test", 27},
                    FaultCase{"ss-no-function-wake", "TD 9.15 Function Remote Wakeup Enabled Test", 37},
                    FaultCase{"ss-wake-when-disabled", "TD 9.15 Function Remote Wakeup Disabled Test", 110},
                    FaultCase{"ss-resume-when-disabled", "TD 9.15 Function Remote Wakeup Disabled Test", 108},
                    // A link that stays in U0 when suspended; the wake checks
                    // of TD 9.15 suspend the port first and fail by nature.
                    FaultCase{"ss-refuses-u3", "TD 9.14 Suspend/Resume Test", 26, nullptr, {}, nullptr,
                              {"TD 9.15 Function Remote Wakeup Enabled Test",
                               "TD 9.15 Function Remote Wakeup Disabled Test"}},
                    // Enumeration and reset
                    FaultCase{"ss-lost-at-reset", "TD 9.16 Enumeration Test", 0, nullptr, {},
                              "Enumeration failed at iteration"},
                    FaultCase{"ss-usb2-bcd-0200", "TD 9.23 Reset Device Test", 0, nullptr, {},
                              "Device reported incorrect BCD version."},
                    FaultCase{"ss-usb2-after-reset", "TD 9.23 Reset Device Test", 0, nullptr, {},
                              "Device connected at High Speed, expected SuperSpeed or higher"},
                    // ... or only in the test's second cycle, after a good first one.
                    FaultCase{"ss-usb2-after-second-reset", "TD 9.23 Reset Device Test", 0, nullptr, {},
                              "Device connected at High Speed, expected SuperSpeed or higher"},
                    // Link power management
                    // A link that never reaches U2 fails with its fail lines only: the
                    // sub-tests log no catalogue row for it (tag 0 here).
                    FaultCase{"ss-never-u2", "TD 9.24 U1 U2 Test", 0},
                    // A link that is still in U1/U2 when the test looks for U0
                    // after the port's U0 request and the status read.
                    FaultCase{"ss-late-u0", "TD 9.24 U1 U2 Test", 0, nullptr, {}, "Port did not return to U0.\n"},
                    // Device features, LTM and request timing
                    // A missing message fails with its error line alone: no catalogue row.
                    FaultCase{"ss-ltm-silent", "TD 9.20 LTM Test", 0},
                    FaultCase{"ss-ltm-late", "TD 9.20 LTM Test", 0},
                    FaultCase{"ss-ltm-after-disable", "TD 9.20 LTM Test", 0, nullptr, {},
                              "Received LTM Notification (not expected)."},
                    // TD 9.22 clears LTM_ENABLE too and cannot go on without it.
                    FaultCase{"ss-ltm-clear-stalls", "TD 9.20 LTM Test", 59, nullptr, {"TD 9.22 Set Feature Test"}},
                    FaultCase{"ss-u1-when-addressed", "TD 9.22 Set Feature Test", 136},
                    FaultCase{"ss-isoch-delay-stall", "TD 9.26 Set Isochronous Delay Test", 149},
                    FaultCase{"ss-sel-stall", "TD 9.27 Set SEL Test", 150},
                    // SuperSpeedPlus
                    FaultCase{"ssp-isoch-companion-on-bulk",
                              "TD 9.28 SuperSpeedPlus Isochronous Endpoint Companion Descriptor Test", 364},
                    FaultCase{"ssp-1000ma", "TD 9.2 Configuration Descriptor Test", 256},
                    FaultCase{"ssp-sublink-disagree", "TD 9.29 Sublink Speed Test", 10},
                    FaultCase{"ssp-summary-wrong-configuration", "TD 9.30 Configuration Summary Descriptor Test", 225}));

// The device under test behind a SuperSpeed hub (a bench of the tests): the
// good device passes every test, TD 9.25 included, which only runs there; a
// device that keeps its link asleep after the deferred packet fails TD 9.25
// alone.
// A file of the source tree (the benches of the tests).
std::filesystem::path SourceFile(const char* relative) {
  const char* source = std::getenv("KX_TEST_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / relative;
}

std::filesystem::path HubBench() { return SourceFile("tests/modules/ssdevtests/bench/ss_hub_bench.json"); }

struct HubCase {
  const char* hub;    // the hub on root port 5, with the device under test below it
  const char* owner;  // the test that fails, or null
  uint32_t tag;       // its USB 3 row; 0: its lines alone report the fault
  Verdict verdict = Verdict::Failed;
  // Other tests the fault fails by their nature (their verdict only is checked).
  std::vector<std::string> alsoFails = {};
};

class HubBenchSuiteTest : public testing::TestWithParam<HubCase> {};

TEST_P(HubBenchSuiteTest, OnlyTheOwningTestFails) {
  const HubCase& c = GetParam();
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / "SsDevTestsCompliance.kxtests";
  request.bench = HubBench();
  request.benchActions = {"detach 0:5", std::string("attach 0:5 ") + c.hub};
  // The operator presses the wake button of the device below the hub.
  request.responder = [](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (prompt.text.starts_with(u"Please initiate Remote Wakeup from device"))
      return kxtest::PerformFirst(bench, "remotewake 0:5/1", promptkit::ScriptStep::LetTimeOut());
    return kxtest::DefaultAnswer(prompt);
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  const kxtest::CallOutcome* td925 = run.Find("TD 9.25 Deferred Packet Test");
  ASSERT_NE(td925, nullptr);
  EXPECT_EQ(run.output.find("This test is only run behind an Enhanced SS hub."), std::string::npos)
      << "the device under test is the one behind the hub";
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    if (c.owner != nullptr && call.label == c.owner) {
      EXPECT_EQ(call.verdict, c.verdict) << c.hub << ": " << call.label;
      if (c.tag != 0) { EXPECT_TRUE(call.Logged(kxtest::kUsb3Catalogue, c.tag)) << c.hub << ": " << call.RowsText(); }
    } else if (Contains(c.alsoFails, call.label)) {
      EXPECT_EQ(call.verdict, Verdict::Failed) << c.hub << ": " << call.label;
    } else if (call.label == "TD 9.23 Reset Device Test") {
      // This bench's hub has no USB 2 half: with its SuperSpeed port
      // disabled the device has nowhere to fall back to.
      EXPECT_EQ(call.verdict, Verdict::Failed) << c.hub;
      EXPECT_NE(run.output.find("Device did not connect on 2.0 port\n"), std::string::npos) << c.hub;
    } else {
      EXPECT_TRUE(GoodVerdict(call)) << c.hub << ": " << call.label << ": " << kxtest::VerdictName(call.verdict)
                                     << " [" << call.RowsText() << "]";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Hubs, HubBenchSuiteTest,
                         testing::Values(HubCase{"ss-hub", nullptr, 0},
                                         // A hub descriptor that claims 255 ports: every loop over
                                         // them ends (an 8-bit counter never passed 255).
                                         HubCase{"ss-hub-255-ports", nullptr, 0},
                                         HubCase{"ss-hub-stays-asleep", "TD 9.25 Deferred Packet Test", 26},
                                         // TD 9.25 checks the same return to U0 and fails by nature.
                                         HubCase{"ss-hub-late-u0", "TD 9.24 U1 U2 Test", 0, Verdict::Failed,
                                                 {"TD 9.25 Deferred Packet Test"}},
                                         // The deferred GET_STATUS goes unanswered: the cycle aborts.
                                         HubCase{"ss-hub-no-erdy", "TD 9.25 Deferred Packet Test", 0,
                                                 Verdict::Aborted}));

// The bus-power limit by speed: two lanes of Gen 2 may draw 1500 mA. The
// device drawing 1000 mA that fails TD 9.2 on one lane passes every test on
// two; one drawing 1600 mA fails TD 9.2 alone there.
std::filesystem::path Gen2x2Bench() { return SourceFile("tests/modules/ssdevtests/bench/gen2x2_bench.json"); }

struct PowerCase {
  const char* profile;
  const char* owner;  // the test that fails, or null
};

class Gen2x2PowerSuiteTest : public testing::TestWithParam<PowerCase> {};

TEST_P(Gen2x2PowerSuiteTest, OnlyADrawAboveTheTwoLaneLimitFails) {
  const PowerCase& c = GetParam();
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / "SsDevTestsCompliance.kxtests";
  request.bench = Gen2x2Bench();
  request.benchActions = {"detach 0:2", std::string("attach 0:2 ") + c.profile};
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  for (const kxtest::CallOutcome& call : run.calls) {
    if (!call.passFailTest) continue;
    if (c.owner != nullptr && call.label == c.owner) {
      EXPECT_EQ(call.verdict, Verdict::Failed) << c.profile << ": " << call.label;
      EXPECT_TRUE(call.Logged(kxtest::kUsb3Catalogue, 256)) << c.profile << ": " << call.RowsText();
    } else {
      EXPECT_TRUE(GoodVerdict(call)) << c.profile << ": " << call.label << ": " << kxtest::VerdictName(call.verdict)
                                     << " [" << call.RowsText() << "]";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Draws, Gen2x2PowerSuiteTest,
                         testing::Values(PowerCase{"gen2x2-1000ma", nullptr},
                                         PowerCase{"gen2x2-1600ma", "TD 9.2 Configuration Descriptor Test"}));

// The current measurement with the scripted operator: each prompt shows in
// the suite's order and is answered; each link state is reached and left.
TEST(CurrentSuiteTest, RunsThroughWithTheScriptedOperator) {
  const kxtest::SuiteRunResult run = RunSuite("SsDevTestsCurrent.kxtests", "ss-good", RUN_TYPE_COMPLIANCE);
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  EXPECT_TRUE(run.runError.empty()) << run.runError;
  EXPECT_TRUE(run.promptMismatches.empty());
  EXPECT_EQ(run.NotPassed(), std::vector<std::string>{});
  std::vector<std::pair<std::u16string, uint32_t>> measured;  // text and time-out
  for (const promptkit::PromptRecord& prompt : run.prompts)
    if (prompt.text.rfind(u"Measure ", 0) == 0) measured.emplace_back(prompt.text, prompt.timeout);
  const uint32_t forever = 0xFFFFFFFFu;
  const std::vector<std::pair<std::u16string, uint32_t>> expected = {
      {u"Measure Unconfigured Current now.  Hit OK to proceed", 15000},
      {u"Measure Configured Current for configuration [1] now.  Validate with Maximum Current value reported in "
       u"Config Descriptor shown in the display window.\n\nHit OK to proceed.",
       forever},
      {u"Measure U1 Current for configuration [1] now.  Hit OK to proceed", forever},
      {u"Measure U2 Current for configuration [1] now.  Hit OK to proceed", forever},
      {u"Measure Suspend(U3) Current for configuration [1] now.  Hit OK to proceed", forever}};
  EXPECT_EQ(measured, expected);
  EXPECT_EQ(run.FindAll("Set U1").size(), 1u);
  EXPECT_EQ(run.FindAll("Resume from Suspend").size(), 1u);
}

// TD 9.23's two-controller form runs in a suite of its own on the bench of
// two controllers: the device falls back to the USB 2 controller's paired
// port and returns to the SuperSpeed-only controller.
struct TwoHostCase {
  const char* profile;
  Verdict verdict;
  const char* line;  // a line the run must show
};

class TwoHostResetSuiteTest : public testing::TestWithParam<TwoHostCase> {};

TEST_P(TwoHostResetSuiteTest, FallsBackAcrossTheControllers) {
  const TwoHostCase& c = GetParam();
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / "SsDevTestsTwoHosts.kxtests";
  request.bench = kxtest::BinDir() / "benches" / "dual-host.json";
  request.benchActions = {"detach 0:1", std::string("attach 0:1 ") + c.profile};
  // The SuperSpeed-only controller first, then the one with the paired USB 2 ports.
  request.script = {promptkit::ScriptStep::Choose(0), promptkit::ScriptStep::Choose(1)};
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  const kxtest::CallOutcome* test = run.Find("TD 9.23 Reset Device Test on two host controllers");
  ASSERT_NE(test, nullptr) << run.output;
  EXPECT_EQ(test->verdict, c.verdict) << run.output;
  EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, TwoHostResetSuiteTest,
    testing::Values(TwoHostCase{"ss-good", Verdict::Passed, "2.0 device version reported 0210"},
                    TwoHostCase{"ss-usb2-bcd-0200", Verdict::Failed, "Device reported incorrect BCD version."}));

}  // namespace

namespace {

// The operator of the debug control transfer: the fields by the prompt's
// title, every other prompt as the default operator answers it.
kxtest::Responder TransferOperator(std::map<std::u16string, std::u16string> fields) {
  return [fields](const promptkit::PromptRecord& prompt, rigsim::Bench&) {
    for (const std::u16string* title : {&prompt.caption, &prompt.text}) {
      const auto found = fields.find(*title);
      if (found == fields.end()) continue;
      if (found->second == u"cancel") return promptkit::ScriptStep::Escape();
      return promptkit::ScriptStep::Type(found->second);
    }
    return kxtest::DefaultAnswer(prompt);
  };
}

struct TransferCase {
  const char* name;
  std::map<std::u16string, std::u16string> fields;
  std::vector<std::string> shown;  // lines of the output, in order
  const char* notShown = nullptr;
};

class DebugControlTransferTest : public testing::TestWithParam<TransferCase> {};

// GET_DESCRIPTOR(Configuration) of the SuperSpeed device, whose set is 44 bytes.
std::map<std::u16string, std::u16string> ConfigurationRead(const char16_t* size, const char16_t* setupLength) {
  return {{u"Enter Control Recipient", u"0"},
          {u"Enter Control Request", u"0"},
          {u"Enter bRequest Type in hex", u"6"},
          {u"Enter Direction", u"1"},
          {u"Enter Data transfer size in decimal", size},
          {u"Enter Data transfer size in the SETUP packet in decimal.  \nUsually this is the same as the data size.",
           setupLength},
          {u"Enter wIndex", u"0"},
          {u"Enter wValue", u"512"}};
}

TEST_P(DebugControlTransferTest, SendsWhatTheOperatorEntered) {
  const TransferCase& c = GetParam();
  kxtest::SuiteRunRequest request = SuiteRequest("SsDevTestsDebug.kxtests", "ss-good", RUN_TYPE_DEBUG);
  request.responder = TransferOperator(c.fields);
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  const kxtest::CallOutcome* tool = run.Find("Debug Control Transfer Test");
  ASSERT_NE(tool, nullptr);
  // A failed transfer is an error line of the tool, never a failed test.
  EXPECT_EQ(tool->verdict, Verdict::Passed) << c.name;
  size_t at = run.output.find("Now Starting Test: Debug Control Transfer Test");
  ASSERT_NE(at, std::string::npos);
  const size_t end = run.output.find("Stopping Test [ Debug Control Transfer Test", at);
  for (const std::string& line : c.shown) {
    at = run.output.find(line, at);
    EXPECT_LT(at, end) << c.name << ": " << line << "\n" << run.output.substr(0, end);
  }
  if (c.notShown != nullptr) {
    const std::string toolOutput = run.output.substr(0, end);
    EXPECT_EQ(toolOutput.find(c.notShown), std::string::npos) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, DebugControlTransferTest,
    testing::Values(
        // The setup packet announces 255 bytes, the data stage has room for 4:
        // the device sends its whole set (babble) and nothing lands past the
        // buffer.
        TransferCase{"setup length above the data size",
                     ConfigurationRead(u"4", u"255"),
                     {"  USB Version: 3.20", "  Device Speed : SuperSpeed.",
                      "BRequest = 6\nDirection:  1  InWIndex:  0x0  wValue:  0x200\nData Length 4d  Data Length in "
                      "setup packet 255d\n",
                      "Control transfer failed\n"}},
        TransferCase{"setup length of the data size", ConfigurationRead(u"4", u"4"),
                     {"Data Length 4d  Data Length in setup packet 4d\n", "Control transfer succeeded\n"}},
        // No data stage buffer at all, yet the setup packet asks for 18 bytes.
        TransferCase{"in without a buffer", ConfigurationRead(u"0", u"18"),
                     {"Data Length 0d  Data Length in setup packet 18d\n", "Control transfer failed\n"}},
        TransferCase{"operator cancels",
                     {{u"Enter Direction", u"cancel"}},
                     {"  Device Type : unknown", "User aborted test\n"},
                     "Sending control transfer"}));

TEST(SelectiveEnumerationTest, AFailedReEnumerationLeavesTheSuiteWithoutADevice) {
  kxtest::SuiteRunRequest request = SuiteRequest("SsDevTestsDebug.kxtests", "ss-good", RUN_TYPE_DEBUG);
  // The operator unplugs the device while entering the last field.
  request.responder = [](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (prompt.text == u"Enter wValue") return kxtest::PerformFirst(bench, "detach 0:5");
    return kxtest::DefaultAnswer(prompt);
  };
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  EXPECT_TRUE(run.operatorErrors.empty());
  const std::vector<const kxtest::CallOutcome*> enumerations = {
      run.Find("Selectively enumerate device to Unconfigured state"),
      run.Find("Selectively enumerate device to Configured state")};
  ASSERT_NE(enumerations[0], nullptr);
  ASSERT_NE(enumerations[1], nullptr);
  EXPECT_EQ(enumerations[0]->verdict, Verdict::Aborted);
  EXPECT_NE(run.output.find("Selective enumeration failed"), std::string::npos);
  // The next one finds no device under test in the context.
  EXPECT_EQ(enumerations[1]->verdict, Verdict::Aborted);
  EXPECT_NE(run.output.find("Invalid input arguments received: NULL Device Under Test."), std::string::npos);
}

// TD 9.29 on a Gen 2 link sees both notifications; a Gen 1 device has none
// to send and passes as well.
TEST(SublinkSpeedSuiteTest, GoodDevicesPassWithWhatTheirLinkSends) {
  const kxtest::SuiteRunResult plus = RunCompliance("ssp-good");
  ASSERT_NO_FATAL_FAILURE(ExpectRan(plus));
  const kxtest::CallOutcome* td929 = plus.Find("TD 9.29 Sublink Speed Test");
  ASSERT_NE(td929, nullptr);
  EXPECT_EQ(td929->verdict, Verdict::Passed);
  EXPECT_NE(plus.output.find("Got second Device Notification TP.\n"), std::string::npos);
  EXPECT_NE(plus.output.find("    Lane Count = 0 (one lane)\n    LP = 1\n    LSM = 10\n    LSE = 3\n    TPF = 1\n"),
            std::string::npos);

  const kxtest::SuiteRunResult gen1 = RunCompliance("ss-good");
  ASSERT_NO_FATAL_FAILURE(ExpectRan(gen1));
  ASSERT_NE(gen1.Find("TD 9.29 Sublink Speed Test"), nullptr);
  EXPECT_EQ(gen1.Find("TD 9.29 Sublink Speed Test")->verdict, Verdict::Passed);
  EXPECT_EQ(gen1.output.find("Device Notification TP"), std::string::npos);
}

}  // namespace

namespace {

// TD 9.23 runs three reset cycles and ends with the first that fails: a
// device that stays on its USB 2 side in the first cycle sees one cycle, in
// the second two, and a good device all three.
struct ResetCycleCase {
  const char* profile;
  size_t cycles;
};

class ResetCyclesSuiteTest : public testing::TestWithParam<ResetCycleCase> {};

TEST_P(ResetCyclesSuiteTest, TheTestEndsWithTheCycleThatFailed) {
  const kxtest::SuiteRunResult run = RunCompliance(GetParam().profile);
  ASSERT_NO_FATAL_FAILURE(ExpectRan(run));
  size_t cycles = 0;
  for (size_t at = run.output.find("Device should connect on port at"); at != std::string::npos;
       at = run.output.find("Device should connect on port at", at + 1))
    ++cycles;
  EXPECT_EQ(cycles, GetParam().cycles) << GetParam().profile;
}

INSTANTIATE_TEST_SUITE_P(Profiles, ResetCyclesSuiteTest,
                         testing::Values(ResetCycleCase{"ss-good", 3}, ResetCycleCase{"ss-usb2-after-reset", 1},
                                         ResetCycleCase{"ss-usb2-after-second-reset", 2}));

}  // namespace

namespace {

// A USB Type-C bridge under test: TD 9.15 arms the bridge's notification
// endpoint around the wake check and collects the notification after it. A
// good bridge passes; a bridge whose PPM never answers cannot be armed, and
// the test says so instead of judging the wake; a bridge that answers but
// tells of no wake is reported so.
std::filesystem::path BridgeBench() { return SourceFile("tests/fixtures/benches/typec-bridge.json"); }

struct BridgeCase {
  const char* profile;
  std::vector<std::string> unplugged;  // the bench's other bridges, out of the operator's choice
  bool passes;
  const char* line;  // a line the run shows
};

class BridgeWakeSuiteTest : public testing::TestWithParam<BridgeCase> {};

TEST_P(BridgeWakeSuiteTest, TheBridgeIsArmedAroundTheWakeCheck) {
  const BridgeCase& c = GetParam();
  kxtest::SuiteRunRequest request;
  request.suite = kxtest::BinDir() / "SsDevTestsCompliance.kxtests";
  request.bench = BridgeBench();
  request.benchActions = c.unplugged;
  const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  const kxtest::CallOutcome* wake = run.Find("TD 9.15 Function Remote Wakeup Enabled Test");
  ASSERT_NE(wake, nullptr) << run.output;
  EXPECT_EQ(wake->verdict == Verdict::Passed, c.passes)
      << c.profile << ": " << kxtest::VerdictName(wake->verdict) << " [" << wake->RowsText() << "]";
  EXPECT_NE(run.output.find(c.line), std::string::npos) << c.profile;
  EXPECT_EQ(run.output.find("not supported by this build"), std::string::npos) << c.profile;
}

INSTANTIATE_TEST_SUITE_P(
    Bridges, BridgeWakeSuiteTest,
    testing::Values(BridgeCase{"bridge-good", {"detach 0:3", "detach 0:4", "detach 0:5"}, true,
                               "An asynchronous notification was received from the USB Type-C"},
                    BridgeCase{"bridge-silent", {"detach 0:2", "detach 0:4", "detach 0:5"}, false,
                               "Unable to initialize USB Type-C Bridge"},
                    // No notification after the wake is told as such (the read that
                    // ended without one is not a notification received); the wake
                    // itself is judged as on any device.
                    BridgeCase{"bridge-no-wake-notification", {"detach 0:2", "detach 0:3", "detach 0:4"}, true,
                               "An asynchronous notification event was not received from the USB Type-C"}));

}  // namespace
