// TD 5.23, TD 5.25 and TD 5.28 end to end: the group suite
// `suites/analyzer.kxtests` on the analyzer bench (compliance devices at
// every speed), the operator answering every trace question from the bus
// trace, on the good controller and on one faulty profile per
// verdict-changing check; and the trace predicates on recorded sequences.
#include "command_runs.h"
#include "loopback_runs.h"
#include "transfer_trace_questions.h"

#include <hostctl/analyzer_transfer_tests.h>
#include <rigsim/bus_trace.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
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

constexpr const char* kBench = "analyzer.json";

fs::path AnalyzerSuite(const std::vector<std::string>& keep, const std::string& name) {
  return loopback_runs::GroupSuiteKeeping("analyzer.kxtests", keep, "analyzer-" + name);
}

// The bench with the controller's fault knobs and profile fields (none: the
// good bench).
fs::path BenchWithController(const std::string& xhci, const std::string& name) {
  return loopback_runs::BenchWithXhci(kBench, xhci, name);
}

// The bench operator, who reads the analyzer's trace a moment after a
// question comes up (the controller keeps running meanwhile). A TD that
// waits for its frame may run up to one MFINDEX wrap (2048 ms) after it was
// queued: the frame question is read only after that.
constexpr uint32_t kReadsFrameTraceMs = 2100;

promptkit::ScriptStep ReadsTraceAfterAMoment(const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
  if (!kxtest::IsTraceQuestion(prompt)) return kxtest::BenchOperatorAnswer(prompt, bench, {});
  const bool frame = prompt.text.find(u"Frame #") != std::u16string::npos;
  return loopback_runs::AnswersFromTrace(bench, frame ? kReadsFrameTraceMs : loopback_runs::kReadsTraceMs);
}

kxtest::SuiteRunResult RunAnalyzer(const fs::path& suite, const fs::path& bench) {
  return RunLoopback(suite, bench, {}, ReadsTraceAfterAMoment);
}

std::string Label(const char* test, const char* speed) { return std::string(test) + " (" + speed + " Speed)"; }

constexpr const char* kTd523 = "TD.5.11 USB Transaction Error Test (CErr retries, HIGH Speed)";
constexpr const char* kTd525 = "TD.5.25 Set Address Test";
constexpr const char* kTd528 = "TD.5.28 Isochronous Analyzer Test";

// ---------------------------------------------------------------- the trace predicates

rigsim::TraceEvent Event(rigsim::TraceKind kind, uint32_t transaction, uint8_t tryNumber, uint32_t microframe = 0) {
  rigsim::TraceEvent e;
  e.kind = kind;
  e.transaction = transaction;
  e.tryNumber = tryNumber;
  e.microframe = microframe;
  return e;
}

// A window whose last transaction is an IN tried `tries` times, each try
// ending in `end`; an earlier answered transaction before it.
rigsim::TraceWindow InTried(size_t tries, rigsim::TraceKind end) {
  rigsim::TraceWindow w;
  w.events = {Event(rigsim::TraceKind::In, 1, 1), Event(rigsim::TraceKind::Data, 1, 1),
              Event(rigsim::TraceKind::Ack, 1, 1)};
  for (uint8_t t = 1; t <= tries; ++t) {
    w.events.push_back(Event(rigsim::TraceKind::In, 2, t));
    w.events.push_back(Event(end, 2, t));
  }
  return w;
}

TEST(HostCtlAnalyzerTraceTest, RetriedCErrTimesCountsTheLastTransactionsFailedTries) {
  struct Row {
    size_t tries;
    rigsim::TraceKind end;
    bool holds;
  };
  for (const Row& r : {Row{2, rigsim::TraceKind::NoHandshake, false}, Row{3, rigsim::TraceKind::NoHandshake, true},
                       Row{4, rigsim::TraceKind::NoHandshake, false}, Row{3, rigsim::TraceKind::Nyet, true},
                       Row{3, rigsim::TraceKind::Nrdy, true}, Row{3, rigsim::TraceKind::Ack, false}}) {
    EXPECT_EQ(transfer_trace::LastTransactionRetriedCErrTimes(InTried(r.tries, r.end)), r.holds)
        << r.tries << " " << rigsim::TraceKindName(r.end);
  }
  // Three failed tries, then one answered: the transaction went through.
  rigsim::TraceWindow w = InTried(3, rigsim::TraceKind::NoHandshake);
  w.events.push_back(Event(rigsim::TraceKind::In, 2, 4));
  w.events.push_back(Event(rigsim::TraceKind::Ack, 2, 4));
  EXPECT_FALSE(transfer_trace::LastTransactionRetriedCErrTimes(w));
  EXPECT_FALSE(transfer_trace::LastTransactionRetriedCErrTimes(rigsim::TraceWindow{}));
}

TEST(HostCtlAnalyzerTraceTest, SetAddressIsSeenOnlyOnASetupCarryingIt) {
  // A SETUP the controller records with its request, as a control transfer goes out.
  const auto withSetup = [](uint8_t bmRequestType, uint8_t bRequest) {
    rigsim::BusTrace trace(0);
    rigsim::WireTarget target;
    target.bmRequestType = bmRequestType;
    target.bRequest = bRequest;
    rigsim::RecordControl(trace, target, 0, false, 0, rigsim::WireEnd::Ack);
    return trace.Window();
  };
  EXPECT_TRUE(transfer_trace::ASetAddressSinceStart(withSetup(0x00, 0x05)));
  EXPECT_FALSE(transfer_trace::ASetAddressSinceStart(withSetup(0x80, 0x06)));  // GET_DESCRIPTOR
  EXPECT_FALSE(transfer_trace::ASetAddressSinceStart(withSetup(0x00, 0x09)));  // SET_CONFIGURATION
  EXPECT_FALSE(transfer_trace::ASetAddressSinceStart(withSetup(0x20, 0x05)));  // a class request numbered 5
  EXPECT_FALSE(transfer_trace::ASetAddressSinceStart(rigsim::TraceWindow{}));
}

TEST(HostCtlAnalyzerTraceTest, FrameIsTheLastTransactionsFrame) {
  struct Row {
    uint32_t frame;
    bool holds;
  };
  for (const Row& r : {Row{1263, false}, Row{1264, true}, Row{1265, false}, Row{1264 + 2048, true}}) {
    rigsim::TraceWindow w;
    w.events = {Event(rigsim::TraceKind::Out, 7, 1, r.frame * 8 + 3), Event(rigsim::TraceKind::Data, 7, 1, r.frame * 8 + 3)};
    EXPECT_EQ(transfer_trace::LastTransactionInFrame1264(w), r.holds) << r.frame;
  }
  EXPECT_FALSE(transfer_trace::LastTransactionInFrame1264(rigsim::TraceWindow{}));
}

// ---------------------------------------------------------------- verdict rules

TEST(HostCtlAnalyzerRulesTest, SetAddressTdPassesOnTrbErrorOrHostControllerErrorOnly) {
  using hostctl::JudgeSetAddressTd;
  using hostctl::SetAddressOutcome;
  struct Row {
    uint32_t code;
    uint32_t usbsts;
    SetAddressOutcome outcome;
  };
  for (const Row& r : {Row{5, 0, SetAddressOutcome::TrbError}, Row{5, 0x1000, SetAddressOutcome::TrbError},
                       Row{0, 0x1000, SetAddressOutcome::HostControllerError},
                       Row{0, 0x1001, SetAddressOutcome::HostControllerError}, Row{0, 0, SetAddressOutcome::Executed},
                       Row{0, 0x0FFF, SetAddressOutcome::Executed}, Row{1, 0x1000, SetAddressOutcome::Executed},
                       Row{4, 0, SetAddressOutcome::Executed}}) {
    EXPECT_EQ(JudgeSetAddressTd(r.code, r.usbsts), r.outcome) << r.code << " " << r.usbsts;
  }
}

TEST(HostCtlAnalyzerRulesTest, IsochFrameFlagsCarryTheFrameIdWithSiaClear) {
  EXPECT_EQ(hostctl::IsochFrameFlags(1264), 1264u << 20);
  EXPECT_EQ(hostctl::IsochFrameFlags(0x7FF), 0x7FFu << 20);
  EXPECT_EQ(hostctl::IsochFrameFlags(0x800), 0u);  // 11 bits: never SIA (bit 31)
}

TEST(HostCtlAnalyzerRulesTest, TheDefaultPipeRecordNaksWithEightBytePackets) {
  const std::array<uint8_t, 16> expected{1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0};
  EXPECT_EQ(hostctl::DefaultPipeNakRecord(), expected);
}

// ---------------------------------------------------------------- the runs

TEST(HostCtlAnalyzerRunTest, GoodControllerPassesEverySpeed) {
  ASSERT_TRUE(transfer_trace::kRegistered);
  const kxtest::SuiteRunResult run = RunAnalyzer(AnalyzerSuite({}, "all"), BenchWithController("", "analyzer-good"));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_TRUE(run.NotPassed().empty()) << run.NotPassed().front() << "\n" << run.output;
  EXPECT_EQ(run.testsRun, 9u);
  EXPECT_EQ(Count(run, "User Reported that a SetAddress control transfer was not seen on the bus.\n"), 4u) << run.output;
  EXPECT_EQ(Count(run, "User Reported that the transaction did execute with Frame # 1264.\n"), 2u) << run.output;
  EXPECT_EQ(Count(run, "HCE detected\n"), 0u);
  // TD 5.23: the six questions of the bulk and the interrupt case (the
  // SuperSpeed check asks two), in both runs; three control transfers each
  // (the first device's, the one below the hub, the SuperSpeed device's) and
  // the one hub found each time.
  EXPECT_EQ(Count(run, "User Reported that the transaction retried CErr times\n"), 24u) << run.output;
  EXPECT_EQ(Count(run, "Control transfer\n"), 12u);
  EXPECT_EQ(Count(run, "Found removable hub on slot "), 4u);
}

// No event for the control transfer: row 232 before its question is asked
// (only the first check's answer is logged).
TEST(HostCtlAnalyzerRunTest, AControlTransferWithoutEventFailsBeforeItsQuestion) {
  ASSERT_TRUE(transfer_trace::kRegistered);
  const kxtest::SuiteRunResult run = RunAnalyzer(AnalyzerSuite({kTd523}, "no-setup-event"),
                                                 BenchWithController(R"("faults": ["controlErrorEventMissing"])",
                                                                     "analyzer-no-setup-event"));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  ExpectFailedWith(run, kTd523, 232);
  EXPECT_EQ(Count(run, "Control transfer\n"), 1u) << run.output;
  EXPECT_EQ(Count(run, "User Reported that the transaction retried CErr times\n"), 1u) << run.output;
}

// At protocol revision 3 no record silences the IN endpoint: a device that
// answers NRDY, having nothing to send, draws no event and ends the first
// run at its first check (row 213); no second run follows.
TEST(HostCtlAnalyzerRunTest, ASuperSpeedArgumentEndsAtTheFirstCheck) {
  ASSERT_TRUE(transfer_trace::kRegistered);
  std::string text = ReadAll(AnalyzerSuite({kTd523}, "super-argument"));
  const size_t at = text.find(R"(value="HighSpeed" passed="byVal"/>)", text.find("TD_5_23_CErrRetriesTest"));
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 17, R"(value="SuperSpeed")");
  const fs::path suite = kxtest::HarnessFolder() / "analyzer-super-argument.kxtests";
  std::ofstream(suite) << text;
  const kxtest::SuiteRunResult run = RunAnalyzer(suite, kLoopbackHere / "bench" / kBench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  ExpectFailedWith(run, kTd523, 213);
  EXPECT_FALSE(Has(run, "User Reported that the transaction")) << run.output;
}

struct FaultCase {
  const char* name;
  std::string xhci;  // members of the controller's "xhci" object
  const char* test;
  const char* speed;  // null: the label is the test's whole
  std::vector<uint32_t> assertions;  // the rows that fail it
  const char* line;                  // the line that says why, or null
  const char* absent = nullptr;      // a line of a later step that must not run
  int reports = -1;                  // the operator's answers logged, when counted
};

class AnalyzerTransferFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(AnalyzerTransferFaultTest, FailsExactlyItsCheck) {
  ASSERT_TRUE(transfer_trace::kRegistered);
  const FaultCase& c = GetParam();
  const std::string label = c.speed != nullptr ? Label(c.test, c.speed) : std::string(c.test);
  const kxtest::SuiteRunResult run =
      RunAnalyzer(AnalyzerSuite({label}, c.name), BenchWithController(c.xhci, std::string("analyzer-") + c.name));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(run.testsRun, 1u);
  const kxtest::CallOutcome& call = command_runs::Call(run, label.c_str());
  EXPECT_EQ(call.verdict, kxtest::Verdict::Failed) << call.RowsText() << "\n" << run.output;
  EXPECT_EQ(call.rows.size(), c.assertions.size()) << call.RowsText();
  for (const uint32_t id : c.assertions) { EXPECT_TRUE(call.Logged(kxtest::kXhciCatalogue, id)) << id << " " << call.RowsText(); }
  if (c.line != nullptr) { EXPECT_TRUE(Has(run, c.line)) << run.output; }
  if (c.absent != nullptr) { EXPECT_FALSE(Has(run, c.absent)) << run.output; }
  if (c.reports >= 0) {
    EXPECT_EQ(Count(run, "User Reported that the transaction"), static_cast<size_t>(c.reports)) << run.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, AnalyzerTransferFaultTest,
    testing::Values(
        FaultCase{"SetAddressExecuted", R"("faults": ["setAddressTdExecuted"])", kTd525, "HIGH", {80, 46}, nullptr,
                  "User Reported that a SetAddress control transfer"},
        FaultCase{"SetAddressSentWithTrbError", R"("faults": ["setAddressSentWithTrbError"])", kTd525, "FULL", {},
                  "User Reported that a SetAddress control transfer was seen on the bus.\n"},
        FaultCase{"IsochFrameLate", R"("faults": ["isochFrameLate"])", kTd528, "HIGH", {},
                  "User Reported that the transaction didn't execute with Frame # 1264.\n"},
        FaultCase{"IsochFrameLateFull", R"("faults": ["isochFrameLate"])", kTd528, "FULL", {},
                  "User Reported that the transaction didn't execute with Frame # 1264.\n"},
        // Without a scheduling window the TD goes out at once, not in its frame.
        FaultCase{"IsochWindowIgnored", R"("faults": ["isochWindowIgnored"])", kTd528, "HIGH", {},
                  "User Reported that the transaction didn't execute with Frame # 1264.\n"},
        // Two tries where CErr asks for three: each case's first question
        // fails it, and the cases and the second run still go on.
        FaultCase{"TriedTwice", R"("faults": ["transactionsTriedTwice"])", kTd523, nullptr, {},
                  "User Reported that the transaction DID NOT retry CErr times\n"},
        // A time-out at high speed reported as a STALL: row 237 before any question.
        FaultCase{"TimeoutAsStall", R"("faults": ["transactionErrorAsStall"])", kTd523, nullptr, {237}, nullptr,
                  "User Reported that the transaction"},
        // The SETUP's tries are right but its TD ends as STALL: row 232 after
        // the operator's Yes (the IN TD's own failure, still arriving, is not it).
        FaultCase{"SetupTimeoutAsStall", R"("faults": ["setupNoHandshakeAsStall"])", kTd523, nullptr, {232},
                  "User Reported that the transaction retried CErr times\n"},
        FaultCase{"NoEventForTimeout", R"("faults": ["errorEventMissing"])", kTd523, nullptr, {213}, nullptr,
                  "User Reported that the transaction"},
        // The default pipe answers with an invalid PID: a controller that
        // gives up at the first one fails the third question; one that
        // ends the TD as a STALL fails row 238 after the operator's Yes.
        FaultCase{"InvalidPidNotRetried", R"("faults": ["invalidPidNotRetried"])", kTd523, nullptr, {},
                  "User Reported that the transaction did not retry CErr times\n"},
        FaultCase{"InvalidPidAsStall", R"("faults": ["invalidPidAsStall"])", kTd523, nullptr, {238},
                  "User Reported that the transaction retried CErr times\n"},
        // The default endpoint, halted by the second check, cannot be
        // restarted for the third: the case ends there.
        FaultCase{"DefaultEndpointResetRefused", R"("faults": ["resetDefaultEndpointRefused"])", kTd523, nullptr, {},
                  "Reset Endpoint Command failed.", "Set TR Dequeue Pointer Command failed.", 2},
        FaultCase{"SetDequeueRefused", R"("faults": ["setDequeueRefused"])", kTd523, nullptr, {},
                  "Set TR Dequeue Pointer Command failed.", nullptr, 2},
        FaultCase{"ResetEndpointRefused", R"("faults": ["resetEndpointRefused"])", kTd523, nullptr, {},
                  "Reset Endpoint Command failed.", "User Reported that the transaction"},
        // The full-speed device below the hub: its SETUP's complete splits
        // are NAKed CErr times, and the TD ends as a STALL: row 233 after
        // the operator's Yes, no SuperSpeed device asked for.
        FaultCase{"SplitSetupNakAsStall", R"("faults": ["splitSetupNakAsStall"])", kTd523, nullptr, {233},
                  "Found removable hub on slot ", nullptr, 4},
        // The full-speed device's failed SETUP below the hub draws no event:
        // row 232 before that check's question (three answered before it).
        FaultCase{"SplitSetupWithoutEvent", R"("faults": ["splitErrorEventMissing"])", kTd523, nullptr, {232},
                  "Found removable hub on slot ", nullptr, 3},
        // The SuperSpeed device's SETUP DP answered NRDY CErr times, the TD
        // ended as a STALL: row 234 after the operator's Yes.
        FaultCase{"SetupNrdyAsStall", R"("faults": ["setupNrdyAsStall"])", kTd523, nullptr, {234},
                  "User Reported that the transaction retried CErr times\n", nullptr, 5},
        // The SuperSpeed device's IN TD fails without an event: its line,
        // and the question after it is not asked.
        FaultCase{"SuperSpeedInWithoutEvent", R"("faults": ["superSpeedErrorEventMissing"])", kTd523, nullptr, {},
                  "No Event occured after the IN transfer", nullptr, 5},
        // The SuperSpeed device's IN endpoint cannot be stopped before its record.
        FaultCase{"StopEndpointRefused", R"("faults": ["stopRefused"])", kTd523, nullptr, {},
                  "Stop Endpoint Command failed.", nullptr, 5},
        // The first device's slot cannot be disabled as it leaves.
        FaultCase{"DisableSlotRefused", R"("faults": ["disableSlotRefused"])", kTd523, nullptr, {},
                  "Disable Slot Command failed.", "Found removable hub", 3}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// Controllers that are good in another way than the bench's, and devices in
// other places: each test passes and takes the path its controller or
// device calls for.
struct GoodCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> changes;  // in the bench's text
  const char* test;
  const char* speed;
  const char* line;  // logged exactly `times` times
  size_t times;
};

class AnalyzerTransferGoodTest : public testing::TestWithParam<GoodCase> {};

TEST_P(AnalyzerTransferGoodTest, PassesOnItsPath) {
  ASSERT_TRUE(transfer_trace::kRegistered);
  const GoodCase& c = GetParam();
  const std::string label = Label(c.test, c.speed);
  const fs::path bench = c.changes.empty() ? kLoopbackHere / "bench" / kBench
                                           : loopback_runs::BenchWith(kBench, c.changes, std::string("analyzer-") + c.name);
  const kxtest::SuiteRunResult run = RunAnalyzer(AnalyzerSuite({label}, c.name), bench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(run.testsRun, 1u);
  ExpectNotFailed(run, label.c_str());
  EXPECT_EQ(Count(run, c.line), c.times) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Controllers, AnalyzerTransferGoodTest,
    testing::Values(
        // A controller that halts on the SET_ADDRESS TD instead of failing it.
        GoodCase{"SetAddressHalts", {{R"("slots": 32,)", R"("slots": 32, "xhci": { "setAddressTdHalts": 1 },)"}},
                 kTd525, "HIGH", "HCE detected\n", 1}),
    [](const testing::TestParamInfo<GoodCase>& info) { return std::string(info.param.name); });

// The operator starts the trace a moment after TD 5.28 asks, so that the
// test places its TD at another point of the 2048-frame lap: whether frame
// 1264 then lies inside the controller's scheduling window (at most 895
// frames ahead) or not, the test waits until it does, and the transaction
// goes out in frame 1264. A TD placed for a frame outside the window would
// be missed (Missed Service Error) and never reach the bus.
class IsochAnalyzerTraceStarted : public testing::TestWithParam<uint32_t> {};

TEST_P(IsochAnalyzerTraceStarted, TheTransactionGoesOutInItsFrame) {
  ASSERT_TRUE(transfer_trace::kRegistered);
  const uint32_t startsAfterMs = GetParam();
  const auto responder = [startsAfterMs](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    promptkit::ScriptStep step = ReadsTraceAfterAMoment(prompt, bench);
    if (prompt.text.find(u"Begin trace") != std::u16string::npos) step.After(startsAfterMs);
    return step;
  };
  const std::string label = Label(kTd528, "HIGH");
  const kxtest::SuiteRunResult run =
      RunLoopback(AnalyzerSuite({label}, "trace-started-" + std::to_string(startsAfterMs)),
                  kLoopbackHere / "bench" / kBench, {}, responder);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  ExpectNotFailed(run, label.c_str());
  EXPECT_EQ(Count(run, "User Reported that the transaction did execute with Frame # 1264.\n"), 1u) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Delays, IsochAnalyzerTraceStarted, testing::Values(0u, 500u, 1000u, 1500u, 2000u));

// The analyzer bench with one more knob on its high-speed compliance device.
fs::path HsDeviceWithKnob(const std::string& knob, const char* name) {
  const std::string romDevice = R"("hs": { "speed": "HS", "model": "compliance", "knobs": { "testFirmwareInRom": true)";
  return loopback_runs::BenchWith(kBench, {{romDevice + " } }", romDevice + ", " + knob + " } }"}}, name);
}

// A high-speed device whose table lists no isochronous OUT entry (its count
// byte ends the table after the default pipe and the first pair, bulk or
// interrupt): TD 5.28 finds no endpoint to test and ends aborted with the
// line that names the isochronous type, never on another endpoint of the
// device, and nothing is asked.
TEST(HostCtlAnalyzerRunTest, ATableWithoutAnIsochronousOutEntryAborts) {
  ASSERT_TRUE(transfer_trace::kRegistered);
  const fs::path bench = HsDeviceWithKnob(R"("tableCount": 4)", "analyzer-no-isoch-out");
  const std::string label = Label(kTd528, "HIGH");
  const kxtest::SuiteRunResult run = RunAnalyzer(AnalyzerSuite({label}, "no-isoch-out"), bench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(command_runs::Call(run, label.c_str()).verdict, kxtest::Verdict::Aborted) << run.output;
  EXPECT_TRUE(Has(run, "Endpoint not found. (TransferType=1, Direction=0)\n")) << run.output;
  EXPECT_FALSE(Has(run, "User Reported that the transaction")) << run.output;
}

// A bench whose bus trace keeps no events: the controller puts the
// SET_ADDRESS on the bus, and the empty window must not answer "No" to the
// question whether it was seen. The operator cannot answer; the test does
// not pass.
TEST(HostCtlAnalyzerRunTest, ATraceThatRecordsNothingAnswersNoQuestion) {
  ASSERT_TRUE(transfer_trace::kRegistered);
  const std::string label = Label(kTd525, "FULL");
  const fs::path bench = loopback_runs::BenchWith(
      kBench, {{R"("slots": 32,)", R"("slots": 32, "traceEvents": 0, "xhci": { "faults": ["setAddressSentWithTrbError"] },)"}},
      "analyzer-trace-records-nothing");
  const kxtest::SuiteRunResult run = RunAnalyzer(AnalyzerSuite({label}, "trace-records-nothing"), bench);
  ASSERT_TRUE(run.loadError.empty()) << run.loadError;
  ASSERT_TRUE(run.benchError.empty()) << run.benchError;
  const kxtest::CallOutcome& call = command_runs::Call(run, label.c_str());
  EXPECT_NE(call.verdict, kxtest::Verdict::Passed) << run.output;
  EXPECT_FALSE(Has(run, "User Reported that a SetAddress control transfer was not seen")) << run.output;
}

// A full-speed device below a high-speed hub on the first root port: TD 5.25
// takes its device from the port map of the bring-up, which knows the root
// ports and built-in hubs only, so it asks the operator for a full-speed
// device and addresses nothing below the plugged hub; the operator's Abort
// there ends the test aborted.
TEST(HostCtlAnalyzerRunTest, SetAddressAsksForADeviceThatIsOnlyBelowAPluggedHub) {
  ASSERT_TRUE(transfer_trace::kRegistered);
  const fs::path bench = loopback_runs::BenchWith(
      kBench,
      {{R"({ "protocol": "usb2" },)", R"({ "protocol": "usb2", "device": "hub-fs" },)"},
       {R"("fs": { "speed": "FS", "model": "compliance", "knobs": { "testFirmwareInRom": true } },)",
        R"("fs-below": { "speed": "FS", "model": "compliance", "knobs": { "testFirmwareInRom": true } },
    "hub-fs": {
      "speed": "HS", "model": "hub", "hub": { "ports": 4, "downstream": { "2": "fs-below" } },
      "descriptors": {
        "device": "12 01 00 02 09 00 01 40 5C 7A 18 48 00 01 00 00 00 01",
        "configurations": ["09 02 19 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 03 01 00 0C"]
      }
    },)"}},
      "analyzer-fs-below-hub");
  const std::string label = Label(kTd525, "FULL");
  int asked = 0;
  const kxtest::Responder abortsTheAttach = [&asked](const promptkit::PromptRecord& prompt, rigsim::Bench& b) {
    if (prompt.text == u"Detach all devices and attach a MUTT or Full speed device") {
      ++asked;
      return promptkit::ScriptStep::Abort();
    }
    return ReadsTraceAfterAMoment(prompt, b);
  };
  const kxtest::SuiteRunResult run = RunLoopback(AnalyzerSuite({label}, "fs-below-hub"), bench, {}, abortsTheAttach);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(asked, 1) << testing::PrintToString(run.PromptTexts());
  EXPECT_EQ(loopback_runs::CallOf(run, label.c_str()).verdict, kxtest::Verdict::Aborted) << run.output;
  EXPECT_FALSE(Has(run, "\nEnumerate device to Default State on port")) << run.output;
}

// Both shipped forms end their primitive-mode transfer group with the
// analyzer-judged tests; run alone between the suite start and close on the
// analyzer bench, every call passes.
TEST(HostCtlAnalyzerRunTest, BothShippedFormsRunTheAnalyzerTests) {
  for (const auto& [file, type] : {std::pair{"HostCtlTestsCompliance.kxtests", RUN_TYPE_COMPLIANCE},
                                   std::pair{"HostCtlTestsDebug.kxtests", RUN_TYPE_DEBUG}}) {
    SCOPED_TRACE(file);
    const std::string shipped = ReadAll(kxtest::BinDir() / file);
    const size_t group = shipped.find("  <Group name=\"TD 5 Primitive-mode transfer tests\"");
    ASSERT_NE(group, std::string::npos);
    const size_t groupEnd = shipped.find("\n  </Group>", group);
    const size_t first = shipped.find("    <Function name=\"TD_5_23_", group);
    ASSERT_LT(first, groupEnd);
    // The suite's head, a group of the analyzer-judged entries, the close.
    std::string text = shipped.substr(0, shipped.find("  <Group name=")) + "  <Group name=\"Analyzer\">\n" +
                       shipped.substr(first, groupEnd + 1 - first) + "  </Group>\n" +
                       shipped.substr(shipped.find("  <ExitGroup>"));
    const fs::path suite = kxtest::HarnessFolder() / (std::string("analyzer-only-") + file);
    std::ofstream(suite) << text;
    loopback_runs::PointAtShippedFirmware();
    kxtest::SuiteRunRequest request;
    request.suite = suite;
    request.bench = kLoopbackHere / "bench" / kBench;
    request.runType = type;
    request.script = {promptkit::ScriptStep::Select({})};
    request.responder = ReadsTraceAfterAMoment;
    const kxtest::SuiteRunResult run = kxtest::RunSuiteFile(request);
    ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
    EXPECT_TRUE(run.NotPassed().empty()) << run.NotPassed().front() << "\n" << run.output;
    EXPECT_EQ(run.testsRun, 7u);
  }
}

// TD 5.23's hub check counts only the hubs it enumerated itself: a hub
// built in behind a root port without connector is neither "more than one"
// nor forgotten with them (its slot stays), so the test passes beside it.
// Without a hub to plug the check cannot go on: the operator's Abort ends
// the test aborted, never passed.
// The hub of the bench's pile, as the bench file has it.
constexpr const char* kPileHub = R"("hub": {
      "speed": "HS", "model": "hub", "hub": { "ports": 4 },
      "descriptors": {
        "device": "12 01 00 02 09 00 01 40 5C 7A 18 48 00 01 00 00 00 01",
        "configurations": ["09 02 19 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 03 01 00 0C"]
      }
    })";

struct HubBenchCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> changes;
  kxtest::Verdict verdict;
  const char* line;  // logged exactly `times` times
  size_t times;
};

class CErrRetriesHubBench : public testing::TestWithParam<HubBenchCase> {};

TEST_P(CErrRetriesHubBench, TheHubCheckCountsTheHubsItPlugged) {
  ASSERT_TRUE(transfer_trace::kRegistered);
  const HubBenchCase& c = GetParam();
  const fs::path bench = loopback_runs::BenchWith(kBench, c.changes, std::string("analyzer-") + c.name);
  const kxtest::SuiteRunResult run = RunAnalyzer(AnalyzerSuite({kTd523}, c.name), bench);
  ASSERT_TRUE(run.loadError.empty() && run.runError.empty()) << run.loadError << run.runError;
  EXPECT_EQ(command_runs::Call(run, kTd523).verdict, c.verdict) << run.output;
  EXPECT_EQ(Count(run, c.line), c.times) << run.output;
  EXPECT_FALSE(Has(run, "More than one removable hub was found.")) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Benches, CErrRetriesHubBench,
    testing::Values(
        // Every case of both runs finds the plugged hub, and the built-in one
        // keeps its slot and ports while the plugged ones come and go.
        HubBenchCase{"BuiltInHub",
                     {{R"({ "protocol": "usb3" })",
                       R"({ "protocol": "usb3" }, { "protocol": "usb2", "nonRemovable": true, "device": "hub-in" })"},
                      {kPileHub, std::string(R"("hub-in": {
      "speed": "HS", "model": "hub", "hub": { "ports": 4 },
      "descriptors": {
        "device": "12 01 00 02 09 00 01 40 5C 7A 19 48 00 01 00 00 00 01",
        "configurations": ["09 02 19 00 01 01 00 E0 00  09 04 00 00 01 09 00 00 00  07 05 81 03 01 00 0C"]
      }
    },
    )") + kPileHub}},
                     kxtest::Verdict::Passed, "Found removable hub on slot ", 4},
        HubBenchCase{"NoHubToPlug",
                     {{std::string(",\n    ") + kPileHub, ""}},
                     kxtest::Verdict::Aborted, "Attach Aborted!\n", 1}),
    [](const testing::TestParamInfo<HubBenchCase>& info) { return std::string(info.param.name); });

// A device whose table has no entry for the default pipe (the fault
// controlPipeUnlisted) answers the control transfer: the trace shows no retries, the operator says so and
// each case fails on its second question (what a SuperSpeed device, which
// gets no record at all, does too).
TEST(HostCtlAnalyzerRunTest, ADefaultPipeThatAnswersFailsTheSecondCheck) {
  ASSERT_TRUE(transfer_trace::kRegistered);
  const fs::path bench = HsDeviceWithKnob(R"("controlPipeUnlisted": true)", "analyzer-pipe-unlisted");
  const kxtest::SuiteRunResult run = RunAnalyzer(AnalyzerSuite({kTd523}, "pipe-unlisted"), bench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  ExpectFailedWith(run, kTd523, 0);
  // Bulk and interrupt, for the argument's speed and again for high speed.
  EXPECT_EQ(Count(run, "User Reported that the transaction retried CErr times\n"), 4u) << run.output;
  EXPECT_EQ(Count(run, "User Reported that the transaction did not retry CErr times\n"), 4u) << run.output;
}

// The operator says No to one of the bulk case's questions on the devices
// plugged for the last checks (the 4th: below the hub, the 5th: the
// SuperSpeed device's control transfer, the 6th: its IN TD): the test fails
// with the line for it, never better.
class CErrRetriesLateNo : public testing::TestWithParam<int> {};

TEST_P(CErrRetriesLateNo, FailsWithTheNoLine) {
  ASSERT_TRUE(transfer_trace::kRegistered);
  const int saysNoAt = GetParam();
  auto asked = std::make_shared<int>(0);
  const auto responder = [asked, saysNoAt](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (kxtest::IsTraceQuestion(prompt) && ++*asked == saysNoAt) return promptkit::ScriptStep::No();
    return ReadsTraceAfterAMoment(prompt, bench);
  };
  const kxtest::SuiteRunResult run =
      RunLoopback(AnalyzerSuite({kTd523}, "late-no-" + std::to_string(saysNoAt)), kLoopbackHere / "bench" / kBench, {},
                  responder);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  const kxtest::CallOutcome& call = command_runs::Call(run, kTd523);
  EXPECT_EQ(call.verdict, kxtest::Verdict::Failed) << run.output;
  EXPECT_TRUE(Has(run, "User Reported that the transaction did not retry CErr times\n")) << run.output;
  // The questions before the No were answered Yes, none of that check's
  // later steps ran (the SuperSpeed IN endpoint is stopped only after its
  // control transfer's Yes), and the case ended there.
  EXPECT_EQ(Count(run, "User Reported that the transaction retried CErr times\n"), static_cast<size_t>(saysNoAt - 1))
      << run.output;
  EXPECT_EQ(Count(run, "ReadEventForStopEndpointCommand"), saysNoAt == 6 ? 1u : 0u) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Questions, CErrRetriesLateNo, testing::Values(4, 5, 6));

}  // namespace
