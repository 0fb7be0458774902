// TD 5.29, TD 5.30, TD 6.01 and TD 6.02 end to end: the group suite `suites/bus_analyzer.kxtests` on its
// bench (compliance devices at full and high speed, a SuperMUTT at
// SuperSpeed), on the good controller and on one faulty profile per
// verdict-changing check.
#include "command_runs.h"
#include "loopback_runs.h"
#include "bus_trace_questions.h"
#include "transfer_trace_questions.h"

#include <hostctl/bus_analyzer_tests.h>
#include <hostctl/runner.h>
#include <hostctl/suite.h>
#include <rigsim/bench.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

using command_runs::Count;
using command_runs::ExpectFailedWith;
using command_runs::ExpectNotFailed;
using command_runs::Has;
using command_runs::KeepOnlyTests;
using loopback_runs::ExpectClean;
using loopback_runs::kLoopbackHere;
using loopback_runs::ReadAll;
using loopback_runs::RunLoopback;
namespace fs = std::filesystem;

constexpr const char* kBench = "bus_analyzer.json";

fs::path BusSuite(const std::vector<std::string>& keep, const std::string& name) {
  return loopback_runs::GroupSuiteKeeping("bus_analyzer.kxtests", keep, "bus-analyzer-" + name);
}

// The bench with the controller's fault knobs and profile fields (none: the
// good bench).
fs::path BenchWithController(const std::string& xhci, const std::string& name) {
  return loopback_runs::BenchWithXhci(kBench, xhci, name);
}

// The lengths of the NAKed bulk OUT's data packets in the trace when TD
// 6.01's operator is asked about it.
std::vector<uint32_t> nakedOutLengths;

void NoteNakedOutLengths(rigsim::Bench& bench) {
  for (const rigsim::TraceEvent& e : kxtest::TraceSinceStart(bench).events)
    if (e.kind == rigsim::TraceKind::Data && !e.in && e.endpoint != 0) nakedOutLengths.push_back(e.length);
}

// The root port that shows an over-current when the trace starts (0: none):
// the bench's over-current before TD 6.02's reset.
uint8_t overCurrentPort = 0;

// The bench operator, who reads the analyzer's trace a moment after a
// question comes up (the controller keeps running meanwhile).
promptkit::ScriptStep ReadsTraceAfterAMoment(const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
  if (overCurrentPort != 0 && kxtest::IsTraceStart(prompt)) bench.Controller(0).OverCurrent(overCurrentPort, 0);
  if (!kxtest::IsTraceQuestion(prompt)) return kxtest::BenchOperatorAnswer(prompt, bench, {});
  const auto noteLengths = [&bench](const promptkit::PromptRecord& shown) {
    if (shown.text.find(u"the Bulk OUT transaction") != std::u16string::npos) NoteNakedOutLengths(bench);
  };
  return loopback_runs::AnswersFromTrace(bench, loopback_runs::kReadsTraceMs, noteLengths);
}

kxtest::SuiteRunResult RunBus(const fs::path& suite, const fs::path& bench) {
  return RunLoopback(suite, bench, {}, ReadsTraceAfterAMoment);
}

// A test's label in the suite: with its speed, or alone for a test that takes none.
std::string Label(const char* test, const char* speed) {
  return speed == nullptr ? std::string(test) : std::string(test) + " (" + speed + " Speed)";
}

constexpr const char* kTd529 = "TD.5.29 Interrupt on Short Packet with no IOC Test";
constexpr const char* kTd530 = "TD.5.30 Force Link PM Accept Analyzer Test";
constexpr const char* kTd602 = "TD.6.02 HCRST Analyzer Test";
constexpr const char* kTd601 = "TD.6.01 Bus Traffic Analyzer Test";
constexpr const char* kSofsSent = "User reported that SOFs/ITPs are being sent by the host.\n";
constexpr const char* kNoLongerTried = "User reported that the host is no longer attempting the transaction.\n";
constexpr const char* kResetSeen = "User Reported that a hot or warm reset WAS SEEN on the bus (correct behavior).\n";

TEST(HostCtlBusAnalyzerRunTest, GoodControllerPassesEveryTest) {
  ASSERT_TRUE(transfer_trace::kRegistered && bus_trace::kRegistered);
  nakedOutLengths.clear();
  const kxtest::SuiteRunResult run = RunBus(BusSuite({}, "all"), BenchWithController("", "good"));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_TRUE(run.NotPassed().empty()) << run.NotPassed().front() << "\n" << run.output;
  EXPECT_EQ(run.testsRun, 8u);
  // Only Gen1 root ports: TD 5.30 at SuperSpeedPlus passes with its line.
  EXPECT_EQ(Count(run, "This host controller doesn't have any exposed gen2 ports.  Skipping test.\n"), 1u);
  EXPECT_FALSE(Has(run, "User Reported that Force_LinkPM_Accept was not")) << run.output;
  EXPECT_EQ(Count(run, "Write 1 to USBCMD.HCRST.\n"), 1u) << run.output;
  EXPECT_EQ(Count(run, kResetSeen), 1u) << run.output;
  ExpectNotFailed(run, "TD.5.01 Control Loopback Test after TD 6.02 (HIGH Speed)");
  // Every speed ran its three iterations: IOC set, clear, set.
  EXPECT_EQ(Count(run, "ISP=1 IOC=1\n"), 6u) << run.output;
  EXPECT_EQ(Count(run, "ISP=1 IOC=0\n"), 3u) << run.output;
  // TD 6.01: every question answered as hoped, both NAK cases run.
  EXPECT_EQ(Count(run, kSofsSent), 1u) << run.output;
  EXPECT_EQ(Count(run, "User reported that the SOF/ITPs stopped.\n"), 1u) << run.output;
  EXPECT_EQ(Count(run, "Endpoint set to always NAK\n"), 2u) << run.output;
  EXPECT_EQ(Count(run, kNoLongerTried), 2u) << run.output;
  // The NAKed bulk OUT offers its TD's 24 bytes at every try.
  ASSERT_FALSE(nakedOutLengths.empty());
  EXPECT_TRUE(std::all_of(nakedOutLengths.begin(), nakedOutLengths.end(), [](uint32_t n) { return n == 24; }));
}

// The export checks the suite before anything else: a suite that cannot run
// the test gets that check's result as it is, and no suite gets what the
// test runner gives it.
TEST(HostCtlBusTrafficRulesTest, ExportChecksTheSuiteFirst) {
  CXHCITestSuite suite;  // no test services
  EXPECT_EQ(TD_6_01_BusTrafficAnalyzerTest(&suite), 0x40000000u);
  EXPECT_EQ(TD_6_01_BusTrafficAnalyzerTest(nullptr),
            RunXhciTest(nullptr, "TD.6.01 Bus Traffic Analyzer Test", hostctl::BusTrafficAnalyzerCallback, nullptr));
}

struct FaultCase {
  const char* name;
  std::string xhci;  // the controller's profile fields and knobs
  const char* test;
  const char* speed;
  uint32_t assertion;  // the row that fails it, or 0
  const char* line;    // the line that says why, or null
  const char* absent = nullptr;  // a line of a later step that must not run
  uint8_t overCurrentPort = 0;    // a root port that shows an over-current when the trace starts
};

class BusAnalyzerFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(BusAnalyzerFaultTest, FailsExactlyItsCheck) {
  ASSERT_TRUE(transfer_trace::kRegistered);
  const FaultCase& c = GetParam();
  const std::string label = Label(c.test, c.speed);
  overCurrentPort = c.overCurrentPort;
  const kxtest::SuiteRunResult run =
      RunBus(BusSuite({label}, c.name), BenchWithController(c.xhci, std::string("bus-analyzer-") + c.name));
  overCurrentPort = 0;
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(run.testsRun, 1u);
  ExpectFailedWith(run, label.c_str(), c.assertion);
  if (c.line != nullptr) { EXPECT_TRUE(Has(run, c.line)) << run.output; }
  if (c.absent != nullptr) { EXPECT_FALSE(Has(run, c.absent)) << run.output; }
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, BusAnalyzerFaultTest,
    testing::Values(
        // The second iteration (IOC clear) gets no event; the third never runs.
        FaultCase{"IspWithoutIocSilentHigh", R"("faults": ["ispWithoutIocSilent"])", kTd529, "HIGH", 285,
                  "ISP=1 IOC=0\n"},
        FaultCase{"IspWithoutIocSilentSuper", R"("faults": ["ispWithoutIocSilent"])", kTd529, "SUPER", 285,
                  "ISP=1 IOC=0\n"},
        // A short packet that completes as Success: the first iteration
        // fails and the others do not run.
        FaultCase{"ShortAsSuccess", R"("faults": ["shortInAsSuccess"])", kTd529, "FULL", 285, "ISP=1 IOC=1\n",
                  "ISP=1 IOC=0\n"},
        // TD 5.30: no LMP for the FLA changes, both answers No.
        FaultCase{"FlaWithoutLmp", R"("faults": ["flaChangeSendsNoLmp"])", kTd530, "SUPER", 0,
                  "User Reported that Force_LinkPM_Accept was not 1 in the Set Link Function LMP.\n"},
        // TD 6.02: the operator sees no reset; then one knob per register
        // and port check, the later checks not run.
        FaultCase{"HcrstWithoutBusReset", R"("faults": ["hcrstNoBusReset"])", kTd602, "SUPER", 0,
                  "User Reported that a hot or warm reset was NOT SEEN on the bus.\n", "Current register values:"},
        FaultCase{"HcrstKeepsConfig", R"("faults": ["configKeptByHcrst"])", kTd602, "SUPER", 411, kResetSeen},
        FaultCase{"HcrstLeavesPortpmsc", R"("faults": ["hcrstPortpmscNotDefault"])", kTd602, "SUPER", 410,
                  kResetSeen},
        FaultCase{"HcrstKeepsOca", R"("faults": ["ocaKeptByHcrst"])", kTd602, "SUPER", 571, kResetSeen, nullptr, 1},
        // A bad link state fails before the question is asked.
        FaultCase{"HcrstLeavesIdlePortInU3", R"("faults": ["hcrstIdleUsb3InU3"])", kTd602, "SUPER", 371, nullptr,
                  kResetSeen},
        // TD 6.01: each rule's fault ends the test at its question; the
        // checks after it do not run.
        FaultCase{"SetAddressWithBsr", R"("faults": ["setAddressSentWithBsr"])", kTd601, nullptr, 77,
                  "Address device BSR = 1.\n", kSofsSent},
        FaultCase{"SofsWhileHalted", R"("faults": ["sofsWhileHalted"])", kTd601, nullptr, 532, kSofsSent,
                  "Resetting device.\n"},
        FaultCase{"NakedOutAfterResetDevice", R"("faults": ["nakedOutTriedAfterResetDevice"])", kTd601, nullptr, 147,
                  "Resetting device.\n", "Disabling the slot.\n"},
        // A running controller without SOFs, and an Address Device with BSR
        // 1 the controller refuses: the line, and nothing after it.
        FaultCase{"NoSofsWhileRunning", R"("faults": ["noSofsWhileRunning"])", kTd601, nullptr, 0,
                  "The host did not send SOFs or ITPs\n", "Stopping the host controller.\n"},
        FaultCase{"AddressWithBsrRefused", R"("faults": ["addressDeviceBsrRefused"])", kTd601, nullptr, 0,
                  "The device was not addressed properly with BSR = 1.\n", kSofsSent},
        // The Reset Device case passes first.
        FaultCase{"NakedOutAfterDisableSlot", R"("faults": ["nakedOutTriedAfterDisableSlot"])", kTd601, nullptr, 69,
                  kNoLongerTried}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// An xHCI 1.0 controller has no FLA: TD 5.30 passes with its line and
// touches nothing.
TEST(HostCtlBusAnalyzerRunTest, ForceLinkPmAcceptSkipsOnVersion100) {
  const std::string label = Label(kTd530, "SUPER");
  const kxtest::SuiteRunResult run =
      RunBus(BusSuite({label}, "fla-100"), BenchWithController(R"("hciVersion": "0x0100")", "bus-analyzer-fla-100"));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  ExpectNotFailed(run, label.c_str());
  EXPECT_TRUE(Has(run, "Test not applicable to this xHC version\n")) << run.output;
  EXPECT_FALSE(Has(run, "User Reported that Force_LinkPM_Accept")) << run.output;
}

// An over-current before the reset is gone after it: the good controller
// passes TD 6.02.
TEST(HostCtlBusAnalyzerRunTest, OverCurrentBeforeHcrstIsCleared) {
  const std::string label = Label(kTd602, "SUPER");
  overCurrentPort = 1;
  const kxtest::SuiteRunResult run = RunBus(BusSuite({label}, "over-current"), BenchWithController("", "good"));
  overCurrentPort = 0;
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  ExpectNotFailed(run, label.c_str());
  EXPECT_TRUE(Has(run, kResetSeen)) << run.output;
}

// A non-removable root port is not TD 6.02's to judge: an empty built-in
// USB 3 port left in U3 with an over-current kept still passes.
TEST(HostCtlBusAnalyzerRunTest, HcrstSkipsNonRemovablePorts) {
  const std::string label = Label(kTd602, "SUPER");
  const fs::path bench = loopback_runs::BenchWith(
      kBench,
      {{R"("slots": 32,)", R"("slots": 32, "xhci": { "faults": ["hcrstIdleUsb3InU3", "ocaKeptByHcrst"] },)"},
       {R"({ "protocol": "usb3" }
      ])",
        R"({ "protocol": "usb3", "nonRemovable": true }
      ])"}},
      "bus-analyzer-built-in");
  overCurrentPort = 4;
  const kxtest::SuiteRunResult run = RunBus(BusSuite({label}, "built-in"), bench);
  overCurrentPort = 0;
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  ExpectNotFailed(run, label.c_str());
  EXPECT_TRUE(Has(run, kResetSeen)) << run.output;
}

// Without an exposed port of the speed (the bench's ports built in) the
// test has nothing to do: it passes with its line.
struct SkipCase {
  const char* name;
  std::pair<std::string, std::string> ports;  // the bench's ports, then with them built in
  const char* test;
  const char* speed;
  const char* line;
};

class BusAnalyzerSkipTest : public testing::TestWithParam<SkipCase> {};

TEST_P(BusAnalyzerSkipTest, PassesWithItsLine) {
  const SkipCase& c = GetParam();
  const std::string label = Label(c.test, c.speed);
  const fs::path bench = loopback_runs::BenchWith(kBench, {c.ports}, std::string("bus-analyzer-") + c.name);
  const kxtest::SuiteRunResult run = RunBus(BusSuite({label}, c.name), bench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(run.testsRun, 1u);
  ExpectNotFailed(run, label.c_str());
  EXPECT_TRUE(Has(run, c.line)) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    BuiltInPorts, BusAnalyzerSkipTest,
    testing::Values(
        SkipCase{"NoExposedHighSpeedPort",
                 {R"({ "protocol": "usb2" },
        { "protocol": "usb2" },)",
                  R"({ "protocol": "usb2", "nonRemovable": true },
        { "protocol": "usb2", "nonRemovable": true },)"},
                 kTd529, "HIGH",
                 "No exposed root hub ports or exposed embedded hub ports for HIGH Speed.  Exiting test.\n"},
        SkipCase{"NoExposedGen1Port",
                 {R"({ "protocol": "usb3" },
        { "protocol": "usb3" })",
                  R"({ "protocol": "usb3", "nonRemovable": true },
        { "protocol": "usb3", "nonRemovable": true })"},
                 kTd530, "SUPER", "This host controller doesn't have any exposed gen1 ports.  Skipping test.\n"}),
    [](const testing::TestParamInfo<SkipCase>& info) { return std::string(info.param.name); });

TEST(HostCtlBusAnalyzerRulesTest, HcrstSnapshotDefaults) {
  using hostctl::HcrstSnapshot;
  struct Row {
    const char* name;
    HcrstSnapshot snapshot;
    bool atDefaults;
  };
  const auto with = [](auto field, auto value) {
    HcrstSnapshot s;
    s.usbsts = 0x01;
    s.*field = value;
    return s;
  };
  for (const Row& r : {Row{"halted", with(&HcrstSnapshot::usbsts, 0x01u), true},
                       Row{"halted with a port change", with(&HcrstSnapshot::usbsts, 0x11u), true},
                       Row{"a port change, not halted", with(&HcrstSnapshot::usbsts, 0x10u), false},
                       Row{"halted with an error", with(&HcrstSnapshot::usbsts, 0x05u), false},
                       Row{"halted, change and more", with(&HcrstSnapshot::usbsts, 0x19u), false},
                       Row{"not halted", with(&HcrstSnapshot::usbsts, 0x00u), false},
                       Row{"USBCMD", with(&HcrstSnapshot::usbcmd, 0x1u), false},
                       Row{"DNCTRL", with(&HcrstSnapshot::dnctrl, 0x2u), false},
                       Row{"CRCR high dword only", with(&HcrstSnapshot::crcr, uint64_t{1} << 32), false},
                       Row{"CRCR low dword", with(&HcrstSnapshot::crcr, uint64_t{0x40}), false},
                       Row{"DCBAAP high dword only", with(&HcrstSnapshot::dcbaap, uint64_t{1} << 40), false},
                       Row{"CONFIG", with(&HcrstSnapshot::config, 0x20u), false}}) {
    EXPECT_EQ(hostctl::HcrstSnapshotAtDefaults(r.snapshot), r.atDefaults) << r.name;
  }
}

TEST(HostCtlBusAnalyzerRulesTest, LinkStatesAnHcrstMayLeave) {
  for (uint32_t pls = 0; pls < 16; ++pls) {
    EXPECT_EQ(hostctl::LinkStateAllowedAfterHcrst(pls), pls == 0 || pls == 5 || pls == 7) << pls;
  }
}

TEST(HostCtlBusAnalyzerRulesTest, FlaPredicatesReadTheSetLinkFunctionLmp) {
  const auto lmp = [](rigsim::LmpType type, bool fla) {
    rigsim::TraceEvent e;
    e.kind = rigsim::TraceKind::Lmp;
    e.lmp = type;
    if (fla) e.flags = rigsim::trace_flag::kForceLinkPmAccept;
    return e;
  };
  struct Row {
    const char* name;
    std::vector<rigsim::TraceEvent> events;
    bool one;
    bool zero;
  };
  for (const Row& r : {Row{"FLA 1 then 0", {lmp(rigsim::LmpType::SetLinkFunction, true),
                                            lmp(rigsim::LmpType::SetLinkFunction, false)}, true, true},
                       Row{"FLA 1 only", {lmp(rigsim::LmpType::SetLinkFunction, true)}, true, false},
                       Row{"FLA 0 only", {lmp(rigsim::LmpType::SetLinkFunction, false)}, false, true},
                       Row{"another LMP", {lmp(rigsim::LmpType::LgoU1, true), lmp(rigsim::LmpType::LgoU2, false)},
                           false, false},
                       Row{"nothing", {}, false, false}}) {
    rigsim::TraceWindow w;
    w.events = r.events;
    EXPECT_EQ(bus_trace::ASetLinkFunctionWithFla1(w), r.one) << r.name;
    EXPECT_EQ(bus_trace::ASetLinkFunctionWithFla0(w), r.zero) << r.name;
  }
}

TEST(HostCtlBusAnalyzerRulesTest, ResetPredicateSeesHotAndWarmResetsWhileHalted) {
  for (const auto& [kind, seen] : {std::pair{rigsim::TraceKind::HotReset, true},
                                   std::pair{rigsim::TraceKind::WarmReset, true},
                                   std::pair{rigsim::TraceKind::BusReset, false},
                                   std::pair{rigsim::TraceKind::Lmp, false}}) {
    rigsim::TraceWindow w;
    rigsim::TraceEvent e;
    e.kind = kind;
    w.events.push_back(e);
    EXPECT_EQ(bus_trace::AHotOrWarmResetWhileHalted(w), seen) << rigsim::TraceKindName(kind);
  }
  EXPECT_FALSE(bus_trace::AHotOrWarmResetWhileHalted(rigsim::TraceWindow{}));
  // A run of 8 microframes from 1000 us (to 2000 us), then one still going
  // from 5000 us: a reset at `at` counts only outside both.
  const auto window = [](uint64_t at) {
    rigsim::TraceWindow w;
    w.events.resize(3);
    w.events[0].kind = rigsim::TraceKind::ItpRun;
    w.events[0].timeUs = 1000;
    w.events[0].microframe = 16380;
    w.events[0].endMicroframe = 4;  // across the MFINDEX wrap
    w.events[1].kind = rigsim::TraceKind::HotReset;
    w.events[1].timeUs = at;
    w.events[2].kind = rigsim::TraceKind::SofRun;
    w.events[2].timeUs = 5000;
    w.events[2].running = true;
    return w;
  };
  struct Row {
    uint64_t at;
    bool seen;
  };
  for (const Row& r : {Row{999, true}, Row{1000, false}, Row{2000, false}, Row{2001, true}, Row{4999, true},
                       Row{5000, false}, Row{90000, false}}) {
    EXPECT_EQ(bus_trace::AHotOrWarmResetWhileHalted(window(r.at)), r.seen) << r.at;
  }
}

// Both shipped forms run TD 5.29, TD 5.30, TD 6.01 and TD 6.02 in their
// primitive-mode transfer group; their entries alone between the suite start
// and close on this bench all pass.
TEST(HostCtlBusAnalyzerRunTest, BothShippedFormsRunTheClosingTests) {
  for (const auto& [file, type] : {std::pair{"HostCtlTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE},
                                   std::pair{"HostCtlTestsDebug.kxtests", RUN_TYPE_DEBUG}}) {
    SCOPED_TRACE(file);
    const std::string shipped = ReadAll(kxtest::BinDir() / file);
    const size_t group = shipped.find("  <Group name=\"TD 5 Primitive-mode transfer tests\"");
    ASSERT_NE(group, std::string::npos);
    const size_t groupEnd = shipped.find("\n  </Group>", group);
    std::string entries;
    // TD 6.01 first: the operator plugs its high-speed device into an empty
    // bench (a SuperMUTT left plugged would be switched to high speed, and
    // its reconnection's port event discarded with a warning).
    for (const char* name : {"TD_6_01_", "TD_5_29_", "TD_5_30_", "TD_6_02_"}) {
      const std::string head = std::string("    <Function name=\"") + name;
      for (size_t at = shipped.find(head, group); at < groupEnd; at = shipped.find(head, at + 1)) {
        entries += shipped.substr(at, shipped.find("</Function>\n", at) + 12 - at);
      }
    }
    const std::string text = shipped.substr(0, shipped.find("  <Group name=")) + "  <Group name=\"TD 5.29\">\n" +
                             entries + "  </Group>\n" + shipped.substr(shipped.find("  <ExitGroup>"));
    const fs::path suite = kxtest::HarnessFolder() / (std::string("bus-analyzer-only-") + file);
    std::ofstream(suite) << text;
    kxtest::SuiteRunRequest request;
    request.suite = suite;
    request.bench = kLoopbackHere / "bench" / kBench;
    request.runType = type;
    request.script = {promptkit::ScriptStep::Select({})};
    request.responder = ReadsTraceAfterAMoment;
    const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
    ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
    EXPECT_TRUE(run.NotPassed().empty()) << run.NotPassed().front() << "\n" << run.output;
    EXPECT_EQ(run.testsRun, 6u);
  }
}

TEST(HostCtlBusTrafficRulesTest, NakCaseSelectors) {
  struct Row {
    uint32_t selector;
    bool named;
    uint32_t commandType;
    uint32_t assertion;
    const char* questionEnd;
  };
  for (const Row& r : {Row{1, true, 17, 147, "after the device was reset?"},
                       Row{0, true, 10, 69, "after the slot was disabled?"}, Row{2, false, 0, 0, nullptr},
                       Row{0xFF, false, 0, 0, nullptr}, Row{0xFFFFFFFFu, false, 0, 0, nullptr}}) {
    const std::optional<hostctl::BusTrafficNakCase> c = hostctl::BusTrafficNakCaseOf(r.selector);
    ASSERT_EQ(c.has_value(), r.named) << r.selector;
    if (!c) continue;
    EXPECT_EQ(c->commandType, r.commandType) << r.selector;
    EXPECT_EQ(c->assertion, r.assertion) << r.selector;
    EXPECT_TRUE(std::string(c->question).starts_with("Stop the analyzer.\nDid the host stop attempting the Bulk OUT "))
        << c->question;
    EXPECT_TRUE(std::string(c->question).ends_with(r.questionEnd)) << c->question;
  }
  EXPECT_STREQ(hostctl::BusTrafficNakCaseOf(1)->commandLine, "Resetting device.\n");
  EXPECT_STREQ(hostctl::BusTrafficNakCaseOf(0)->commandLine, "Disabling the slot.\n");
  // A case without a command is a set-up error before anything is set up
  // (no controller here to set up).
  for (const uint32_t selector : {2u, 0xFFu, 0xFFFFFFFFu}) EXPECT_EQ(hostctl::RunBusTrafficNakCase(selector), 0x80000000u);
}

TEST(HostCtlBusTrafficRulesTest, SetAddressPredicateReadsTheSetupPacket) {
  const auto setup = [](uint8_t bmRequestType, uint8_t bRequest) {
    rigsim::TraceEvent e;
    e.kind = rigsim::TraceKind::Setup;
    e.bmRequestType = bmRequestType;
    e.bRequest = bRequest;
    return e;
  };
  rigsim::TraceEvent sofRun;
  sofRun.kind = rigsim::TraceKind::SofRun;
  sofRun.running = true;
  struct Row {
    const char* name;
    std::vector<rigsim::TraceEvent> events;
    bool seen;
  };
  for (const Row& r : {Row{"SET_ADDRESS", {sofRun, setup(0x00, 0x05)}, true},
                       Row{"GET_DESCRIPTOR", {setup(0x80, 0x06)}, false},
                       Row{"a class request numbered 5", {setup(0x21, 0x05)}, false},
                       Row{"SET_CONFIGURATION", {setup(0x00, 0x09)}, false}, Row{"SOFs only", {sofRun}, false},
                       Row{"nothing", {}, false}}) {
    rigsim::TraceWindow w;
    w.events = r.events;
    EXPECT_EQ(bus_trace::ASetAddressOnTheBus(w), r.seen) << r.name;
  }
}

// SOF runs recorded around Run/Stop changes and the analyzer's start.
TEST(HostCtlBusTrafficRulesTest, SofPredicatesFollowRunStop) {
  enum Step { Start, Stop, Mark };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    bool sending;
  };
  for (const Row& r : {Row{"running before the mark", {Start, Mark}, true},
                       Row{"started after the mark", {Mark, Start}, true},
                       Row{"halted before the mark", {Start, Stop, Mark}, false},
                       Row{"halted after the mark", {Start, Mark, Stop}, false},
                       Row{"halted, then running again", {Start, Stop, Mark, Start}, true},
                       Row{"never running", {Mark}, false}}) {
    rigsim::BusTrace trace(0, 64);
    trace.SetPortKinds(true, false);
    for (const Step step : r.steps) {
      if (step == Start) trace.ClockStarted(0, 0, 125000);
      if (step == Stop) trace.ClockStopped(8);
      if (step == Mark) trace.Mark("Start the USB trace");
    }
    const rigsim::TraceWindow w = trace.Window();
    EXPECT_EQ(bus_trace::SofsOrItpsBeingSent(w), r.sending) << r.name;
    EXPECT_EQ(bus_trace::SofsOrItpsStopped(w), !r.sending) << r.name;
  }
}

// Tries of a NAKed bulk OUT every ms up to `lastMs`, the capture read at 1050 ms.
TEST(HostCtlBusTrafficRulesTest, NakedOutPredicateSeesTheRetriesStop) {
  struct Try {
    rigsim::TraceKind handshake = rigsim::TraceKind::Nak;
    bool in = false;
    uint8_t endpoint = 2;
  };
  const auto window = [](uint64_t lastMs, Try t) {
    rigsim::TraceWindow w;
    for (uint64_t ms = 0; ms <= lastMs; ++ms) {
      rigsim::TraceEvent token;
      token.kind = t.in ? rigsim::TraceKind::In : rigsim::TraceKind::Out;
      token.transaction = 7;
      token.timeUs = ms * 1000;
      token.in = t.in;
      token.endpoint = t.endpoint;
      rigsim::TraceEvent handshake = token;
      handshake.kind = t.handshake;
      w.events.push_back(token);
      w.events.push_back(handshake);
    }
    w.endUs = 1050000;
    return w;
  };
  struct Row {
    const char* name;
    uint64_t lastMs;
    Try t;
    bool stopped;
  };
  for (const Row& r : {Row{"stopped at the reset", 50, {}, true},
                       Row{"tried up to the end", 1049, {}, false},
                       Row{"quiet for exactly 10 ms", 1040, {}, true},
                       Row{"quiet for just under 10 ms", 1041, {}, false},
                       Row{"SuperSpeed NRDY, stopped", 50, {rigsim::TraceKind::Nrdy}, true},
                       Row{"acknowledged, never NAKed", 50, {rigsim::TraceKind::Ack}, false},
                       Row{"a NAKed IN", 50, {rigsim::TraceKind::Nak, true}, false},
                       Row{"a NAKed OUT to the default endpoint", 50, {rigsim::TraceKind::Nak, false, 0}, false}}) {
    EXPECT_EQ(bus_trace::NakedBulkOutNoLongerTried(window(r.lastMs, r.t)), r.stopped) << r.name;
  }
  EXPECT_FALSE(bus_trace::NakedBulkOutNoLongerTried(rigsim::TraceWindow{}));
}

}  // namespace
