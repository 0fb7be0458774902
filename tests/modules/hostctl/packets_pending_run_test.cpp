// TD 5.24 and the two short high-speed bulk tests end to end: the group
// suite `suites/interval.kxtests` cut to them, on the packets pending bench
// (compliance devices at high speed and SuperSpeed on root ports), the
// operator answering TD 5.24's questions from the bus trace; on the good
// controller and device, and on one faulty profile per verdict-changing
// check. And the trace predicates on recorded transfers.
#include "command_runs.h"
#include "loopback_runs.h"
#include "packets_pending_trace.h"

#include <rigsim/bus_trace.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using command_runs::Count;
using command_runs::ExpectFailedWith;
using command_runs::ExpectNotFailed;
using command_runs::Has;
using loopback_runs::ExpectClean;
using loopback_runs::RunLoopback;
namespace fs = std::filesystem;
using rigsim::PacketsPending;

constexpr const char* kBench = "packets_pending.json";
constexpr const char* kTd524 = "TD.5.24 Packets Pending Test";
constexpr const char* kLoopbackHs = "TD.5 Loopback Bulk HS";
constexpr const char* kOutHs = "TD.5 Out Bulk HS";

constexpr const char* kShortYes =
    "User Reported that the PP bit in the DP for Bulk OUT is 0 and the PP bit in the last ACK TP for Bulk IN is 0.\n";
constexpr const char* kShortNo =
    "User Reported that the PP bit in the DP for Bulk OUT is 1 and/or the PP bit in the last ACK TP for Bulk IN is "
    "1.\n";
constexpr const char* kFirstYes =
    "User reported the following: that the PP bit in the first DP for Bulk OUT is 1 and PP bit in all ACK TPs for "
    "Bulk IN are 1 besides the final ACK.\n";
constexpr const char* kFirstNo =
    "User reported one of the following: that the PP bit in the first DP for Bulk OUT is 0, or an ACK TP for Bulk IN "
    "other than the final ACK is 0.\n";
constexpr const char* kLastYes =
    "User Reported that the PP bit in the second DP for Bulk OUT is 0 and the PP bit in the last ACK TP for Bulk IN "
    "is 0.\n";
constexpr const char* kLastNo =
    "User Reported that the PP bit in the second DP for Bulk OUT is 1 or the PP bit in the last ACK TP for Bulk IN is "
    "1.\n";

// ---------------------------------------------------------------- the trace predicates

// The window of one bulk OUT and one bulk IN transfer of `length` bytes to
// a SuperSpeed loop-back pair, as a controller setting PP by `pp` records them.
rigsim::TraceWindow PairTransfers(uint32_t length, PacketsPending pp) {
  rigsim::BusTrace trace(0);
  rigsim::WireTarget out;
  out.superSpeed = true;
  out.maxPacket = 1024;
  out.address = 5;
  out.endpoint = 1;
  out.packetsPending = pp;
  rigsim::WireTarget in = out;
  in.in = true;
  rigsim::RecordTransfer(trace, out, length, length, rigsim::WireEnd::Ack);
  rigsim::RecordTransfer(trace, in, length, length, rigsim::WireEnd::Ack);
  return trace.Window();
}

struct PredicateRow {
  PacketsPending pp;
  uint32_t length;
  bool lastClear;
  bool earlierSet;
};

TEST(HostCtlPacketsPendingTraceTest, PredicatesFollowTheControllersFlags) {
  ASSERT_TRUE(packets_pending_trace::kRegistered);
  for (const PredicateRow& r : {
           PredicateRow{PacketsPending::Correct, 8, true, false},  // one ACK TP asking: nothing "earlier"
           PredicateRow{PacketsPending::Correct, 2048, true, true},
           PredicateRow{PacketsPending::LastToo, 8, false, true},  // the asking ACK TP has PP
           PredicateRow{PacketsPending::LastToo, 2048, false, true},
           PredicateRow{PacketsPending::Never, 8, true, false},
           PredicateRow{PacketsPending::Never, 2048, true, false},
           PredicateRow{PacketsPending::LongAllSet, 8, true, false},
           PredicateRow{PacketsPending::LongAllSet, 2048, false, true},
       }) {
    const rigsim::TraceWindow w = PairTransfers(r.length, r.pp);
    EXPECT_EQ(packets_pending_trace::LastPacketsWithoutPp(w), r.lastClear)
        << static_cast<int>(r.pp) << " " << r.length;
    EXPECT_EQ(packets_pending_trace::EarlierPacketsWithPp(w), r.earlierSet)
        << static_cast<int>(r.pp) << " " << r.length;
  }
  // A trace without the transfers shows nothing the questions ask for.
  EXPECT_FALSE(packets_pending_trace::LastPacketsWithoutPp(rigsim::TraceWindow{}));
  EXPECT_FALSE(packets_pending_trace::EarlierPacketsWithPp(rigsim::TraceWindow{}));
}

// The wire as the controller writes it: 2,048 bytes each way are two DPs
// (PP 1, then 0) and three ACK TPs from the host (asking twice with PP 1,
// then acknowledging the last DP with NumP 0 and PP 0).
TEST(HostCtlPacketsPendingTraceTest, LongTransferShowsPpOnAllButTheLastPacket) {
  const rigsim::TraceWindow w = PairTransfers(2048, PacketsPending::Correct);
  const std::vector<rigsim::TraceEvent> dps = packets_pending_trace::OutDps(w);
  const std::vector<rigsim::TraceEvent> acks = packets_pending_trace::InAckTps(w);
  ASSERT_EQ(dps.size(), 2u);
  EXPECT_TRUE(packets_pending_trace::HasPp(dps[0]));
  EXPECT_FALSE(packets_pending_trace::HasPp(dps[1]));
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_TRUE(packets_pending_trace::HasPp(acks[0]));
  EXPECT_TRUE(packets_pending_trace::HasPp(acks[1]));
  EXPECT_FALSE(packets_pending_trace::HasPp(acks[2]));
  EXPECT_EQ(acks[2].numP, 0u);
  EXPECT_EQ(acks[2].transaction, acks[1].transaction);  // it acknowledges the last DP
  // The device's IN DPs and its ACK TPs for the OUT DPs carry no host flag.
  for (const rigsim::TraceEvent& e : w.events) {
    if ((e.kind == rigsim::TraceKind::Data && e.in) || (e.kind == rigsim::TraceKind::AckTp && !e.in)) {
      EXPECT_FALSE(packets_pending_trace::HasPp(e)) << rigsim::Describe(e);
    }
  }
  // Not bulk on SuperSpeed: no PP and no extra ACK TP.
  const rigsim::TraceWindow none = PairTransfers(2048, PacketsPending::None);
  EXPECT_EQ(packets_pending_trace::InAckTps(none).size(), 2u);
  for (const rigsim::TraceEvent& e : none.events) EXPECT_FALSE(packets_pending_trace::HasPp(e));
}

// ---------------------------------------------------------------- the runs

promptkit::ScriptStep ReadsTrace(const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
  if (!kxtest::IsTraceQuestion(prompt)) return kxtest::BenchOperatorAnswer(prompt, bench, {});
  return loopback_runs::AnswersFromTrace(bench);
}

fs::path Suite(const std::vector<std::string>& keep, const std::string& name) {
  return loopback_runs::GroupSuiteKeeping("interval.kxtests", keep, "packets-pending-" + name);
}

kxtest::SuiteRunResult RunPending(const fs::path& suite, const fs::path& bench) {
  return RunLoopback(suite, bench, {}, ReadsTrace);
}

TEST(HostCtlPacketsPendingRunTest, GoodBenchPassesEveryTest) {
  ASSERT_TRUE(packets_pending_trace::kRegistered);
  const kxtest::SuiteRunResult run =
      RunPending(Suite({kTd524, kLoopbackHs, kOutHs}, "good"), loopback_runs::BenchWithXhci(kBench, "", "good"));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(run.testsRun, 3u);
  EXPECT_TRUE(run.NotPassed().empty()) << run.NotPassed().front() << "\n" << run.output;
  for (const char* line : {kShortYes, kFirstYes, kLastYes}) EXPECT_EQ(Count(run, line), 1u) << line << run.output;
  EXPECT_EQ(Count(run, "10 Iterations TransferLength = 65536\n"), 2u) << run.output;
  EXPECT_TRUE(Has(run, "Bytes per burst for this test = 8192\n")) << run.output;
  EXPECT_TRUE(Has(run, "Bytes per burst for this test = 512\n")) << run.output;
}

// An operator who closes the first question unanswered (no analyzer to
// read): TD 5.24 fails and its report says the question got no answer, never
// a line without text, and no "User Reported" line stands for an answer that
// was not given.
TEST(HostCtlPacketsPendingRunTest, AQuestionClosedUnansweredFailsTheTestSayingSo) {
  const auto closesTraceQuestions = [](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (kxtest::IsTraceQuestion(prompt)) return promptkit::ScriptStep::Escape();
    return kxtest::BenchOperatorAnswer(prompt, bench, {});
  };
  const kxtest::SuiteRunResult run = RunLoopback(Suite({kTd524}, "unanswered"),
                                                 loopback_runs::BenchWithXhci(kBench, "", "good"), {},
                                                 closesTraceQuestions);
  ASSERT_TRUE(run.loadError.empty() && run.runError.empty()) << run.loadError << run.runError;
  EXPECT_TRUE(run.blankFailureLines.empty());
  for (const char* line : {kShortYes, kShortNo}) EXPECT_EQ(Count(run, line), 0u) << line << run.output;
  EXPECT_EQ(Count(run, "The question about the trace got no answer (status 0x80005001).\n"), 1u) << run.output;
  ExpectFailedWith(run, kTd524, 0);
}

struct FaultCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> bench;  // the bench's changes
  const char* test;
  const char* line;              // the line that fails it
  const char* absent = nullptr;  // a line of a later step that must not run
  const char* alsoFailing = nullptr;  // a second test the same fault fails, with
  const char* alsoLine = nullptr;     // its line
};

class PacketsPendingFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(PacketsPendingFaultTest, FailsExactlyItsCheck) {
  const FaultCase& c = GetParam();
  const kxtest::SuiteRunResult run =
      RunPending(Suite({kTd524, kLoopbackHs, kOutHs}, c.name),
          loopback_runs::BenchWith(kBench, c.bench, std::string("packets-pending-") + c.name));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(run.testsRun, 3u);
  ExpectFailedWith(run, c.test, 0);
  EXPECT_TRUE(Has(run, c.line)) << run.output;
  if (c.absent != nullptr) { EXPECT_FALSE(Has(run, c.absent)) << run.output; }
  if (c.alsoFailing != nullptr) {
    ExpectFailedWith(run, c.alsoFailing, 0);
    EXPECT_TRUE(Has(run, c.alsoLine)) << run.output;
  }
  for (const char* other : {kTd524, kLoopbackHs, kOutHs}) {
    if (std::string(other) != c.test && (c.alsoFailing == nullptr || std::string(other) != c.alsoFailing))
      ExpectNotFailed(run, other);
  }
}

std::vector<std::pair<std::string, std::string>> ControllerKnob(const char* knob) {
  return {{R"("slots": 32,)", std::string(R"("slots": 32, "xhci": { "faults": [")") + knob + R"("] },)"}};
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, PacketsPendingFaultTest,
    testing::Values(
        // PP in the last packet of every transfer: the first question's No
        // ends the test before the second trace.
        FaultCase{"PpInLastPacket", ControllerKnob("ppInLastPacket"), kTd524, kShortNo, kFirstYes},
        // PP never set: the short transfer looks right, the long one does not.
        FaultCase{"PpNeverSet", ControllerKnob("ppNeverSet"), kTd524, kFirstNo, kLastYes},
        // PP kept through the last packet of a long transfer only: the third question.
        FaultCase{"PpThroughLongTransfers", ControllerKnob("ppThroughLongTransfers"), kTd524, kLastNo},
        // The high-speed device takes no write: the loop-back reads fail,
        // and so do the OUT test's writes.
        FaultCase{"HsWritesNeverComplete",
                  {{R"("hs": { "speed": "HS", "model": "compliance" })",
                    R"("hs": { "speed": "HS", "model": "compliance", "knobs": { "writesNeverComplete": true } })"}},
                  kLoopbackHs, "Read Loopback Failed for size (0x00010000)", nullptr, kOutHs,
                  "Write LB Failed sz (0x00010000)"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Without their devices none of the three passes: TD 5.24 is not run
// properly (aborted), the high-speed tests end early with their text at fail.
TEST(HostCtlPacketsPendingRunTest, MissingDevicesNeverPass) {
  const fs::path bench = loopback_runs::BenchWith(
      kBench,
      {{R"({ "protocol": "usb2", "device": "hs" },)", R"({ "protocol": "usb2" },)"},
       {R"({ "protocol": "usb3", "device": "ss" })", R"({ "protocol": "usb3" })"},
       // Nothing in the pile either.
       {R"("hs": { "speed": "HS", "model": "compliance" },)", ""},
       {R"("ss": { "speed": "SS", "model": "compliance", "identity": "superMutt" },)", ""}},
      "packets-pending-empty");
  const kxtest::SuiteRunResult run = RunPending(Suite({kTd524, kLoopbackHs, kOutHs}, "empty"), bench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(loopback_runs::CallOf(run, kTd524).verdict, kxtest::Verdict::Aborted) << run.output;
  ExpectFailedWith(run, kLoopbackHs, 0);
  ExpectFailedWith(run, kOutHs, 0);
  EXPECT_EQ(Count(run, "Invalid topology"), 2u) << run.output;
  EXPECT_FALSE(Has(run, "Begin trace")) << run.output;
  EXPECT_FALSE(Has(run, "Iterations TransferLength")) << run.output;
}

// An operator may run TD 5.24 again and again in one session (a trace
// missed, the analyzer set up anew): each run gives both endpoints back, so
// every run finds a pair and passes, however many runs there are (here more
// than the device has bulk pairs).
TEST(HostCtlPacketsPendingRunTest, EveryRunFindsAPairAgain) {
  constexpr uint32_t kRuns = 4;
  const std::string entry =
      "    <Function name=\"TD_5_24_PacketsPendingTest\" label=\"TD.5.24 Packets Pending Test\" type=\"PassFailTest\">\n"
      "      <Parameter name=\"suite\" type=\"PVOID\" value=\"Suite\" passed=\"byVal\"/>\n"
      "    </Function>\n";
  std::string text = command_runs::KeepOnlyTests(
      loopback_runs::ReadAll(loopback_runs::kLoopbackHere / "suites" / "interval.kxtests"), {kTd524});
  const size_t at = text.find(entry);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string label = "label=\"TD.5.24 Packets Pending Test\"";
  for (uint32_t n = kRuns; n > 1; --n) {
    std::string again = entry;
    again.replace(again.find(label), label.size(),
                  "label=\"TD.5.24 Packets Pending Test, run " + std::to_string(n) + "\"");
    text.insert(at + entry.size(), again);
  }
  const kxtest::SuiteRunResult run =
      RunPending(loopback_runs::WriteSuite(text, "packets-pending-again"), loopback_runs::BenchFile(kBench));
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(run.testsRun, kRuns);
  EXPECT_TRUE(run.NotPassed().empty()) << run.NotPassed().front() << "\n" << run.output;
  for (const char* line : {kShortYes, kFirstYes, kLastYes}) EXPECT_EQ(Count(run, line), kRuns) << line << run.output;
  EXPECT_FALSE(Has(run, "Failed to find Loopback device endpoints")) << run.output;
}

// The high-speed tests need the high-speed device alone: on a bench without
// the SuperMUTT both pass.
TEST(HostCtlPacketsPendingRunTest, HighSpeedTestsNeedOnlyTheHighSpeedDevice) {
  const fs::path bench = loopback_runs::BenchWith(
      kBench,
      {{R"({ "protocol": "usb3", "device": "ss" })", R"({ "protocol": "usb3" })"},
       {R"("ss": { "speed": "SS", "model": "compliance", "identity": "superMutt" },)", ""}},
      "packets-pending-hs-only");
  const kxtest::SuiteRunResult run = RunPending(Suite({kLoopbackHs, kOutHs}, "hs-only"), bench);
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(run.testsRun, 2u);
  EXPECT_TRUE(run.NotPassed().empty()) << run.NotPassed().front() << "\n" << run.output;
  EXPECT_EQ(Count(run, "10 Iterations TransferLength = 65536\n"), 2u) << run.output;
  EXPECT_FALSE(Has(run, "Invalid topology")) << run.output;
}

}  // namespace
