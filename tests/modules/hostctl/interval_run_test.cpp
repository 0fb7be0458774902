// TD 5.16 end to end: the group suite `suites/interval.kxtests`, its MUTT
// runs on a SuperMUTT switched to each speed and its analyzer run at high
// speed on the compliance test device, the operator answering every trace
// question from the bus trace; on the good controller every call passes, and
// each fault knob gives exactly its line. And the trace predicates on
// recorded sequences.
#include "command_runs.h"
#include "interval_trace_questions.h"
#include "loopback_runs.h"

#include <rigsim/bus_trace.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include <string>
#include <vector>

namespace {

using command_runs::Has;
using loopback_runs::CallOf;
using loopback_runs::ExpectClean;
using loopback_runs::Occurrences;
using loopback_runs::ReadsTraceAfterAMoment;
using loopback_runs::RunLoopback;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- the trace predicates

rigsim::TraceEvent At(rigsim::TraceKind kind, uint32_t transaction, uint8_t tryNumber, uint64_t timeUs, bool in,
                      uint8_t endpoint = 1) {
  rigsim::TraceEvent e;
  e.kind = kind;
  e.transaction = transaction;
  e.tryNumber = tryNumber;
  e.timeUs = timeUs;
  e.in = in;
  e.endpoint = endpoint;
  return e;
}

// Answered OUT transactions of endpoint 1 starting at the times given.
rigsim::TraceWindow OutsAt(const std::vector<uint64_t>& startsUs) {
  rigsim::TraceWindow w;
  uint32_t id = 10;
  for (const uint64_t t : startsUs) {
    w.events.push_back(At(rigsim::TraceKind::Out, id, 1, t, false));
    w.events.push_back(At(rigsim::TraceKind::Data, id, 1, t + 1, false));
    w.events.push_back(At(rigsim::TraceKind::Ack, id, 1, t + 2, false));
    ++id;
  }
  return w;
}

TEST(IntervalTraceTest, OutsSpacedByThePeriodWantsEverySpacingToBeOnePeriod) {
  struct Row {
    std::vector<uint64_t> starts;
    uint8_t interval;
    bool holds;
  };
  for (const Row& r : {Row{{1000, 2000, 3000, 4000}, 3, true}, Row{{1000, 1500, 2000, 2500}, 3, false},
                       Row{{1000, 2000, 4000, 5000}, 3, false}, Row{{0, 125, 250, 375}, 0, true},
                       Row{{0, 4096000, 8192000, 12288000}, 15, true}, Row{{0, 2048000, 4096000}, 15, false},
                       Row{{1000, 2000}, 3, true}, Row{{1000}, 3, false}, Row{{}, 3, false},
                       // A microframe's worth of jitter is no other spacing; a second is.
                       Row{{1000, 2040, 3000}, 3, true}, Row{{1000, 2130, 3000}, 3, false}}) {
    EXPECT_EQ(interval_trace::OutsSpacedByThePeriod(OutsAt(r.starts), r.interval), r.holds)
        << int(r.interval) << " " << r.starts.size();
  }
  // An IN among them, or traffic on the default pipe around them.
  rigsim::TraceWindow withIn = OutsAt({1000, 2000, 3000});
  withIn.events.push_back(At(rigsim::TraceKind::In, 50, 1, 4000, true));
  EXPECT_FALSE(interval_trace::OutsSpacedByThePeriod(withIn, 3));
  rigsim::TraceWindow withControl = OutsAt({1000, 2000, 3000});
  withControl.events.push_back(At(rigsim::TraceKind::Setup, 51, 1, 2500, false, 0));
  EXPECT_TRUE(interval_trace::OutsSpacedByThePeriod(withControl, 3));
}

// One transaction of endpoint 1 tried at the times given, each try ending in `end`.
rigsim::TraceWindow TriedAt(const std::vector<uint64_t>& startsUs, rigsim::TraceKind end, bool in) {
  rigsim::TraceWindow w;
  uint8_t n = 1;
  for (const uint64_t t : startsUs) {
    w.events.push_back(At(in ? rigsim::TraceKind::In : rigsim::TraceKind::Out, 7, n, t, in));
    if (!in) w.events.push_back(At(rigsim::TraceKind::Data, 7, n, t + 1, in));
    w.events.push_back(At(end, 7, n, t + 2, in));
    ++n;
  }
  return w;
}

TEST(IntervalTraceTest, NakedRetriedEachIntervalWantsOneTransactionTriedOncePerPeriod) {
  using rigsim::TraceKind;
  struct Row {
    std::vector<uint64_t> starts;
    TraceKind end;
    bool in;
    uint8_t interval;
    bool askedIn;
    bool holds;
  };
  for (const Row& r : {Row{{0, 1000, 2000, 3000}, TraceKind::Nak, false, 3, false, true},
                       Row{{0, 1000, 2000, 3000}, TraceKind::Nak, true, 3, true, true},
                       Row{{0, 1000, 2000, 3000}, TraceKind::Nak, true, 3, false, false},  // the other direction
                       Row{{0, 125, 250}, TraceKind::Nak, false, 0, false, true},
                       Row{{0, 0, 1000, 1000}, TraceKind::Nak, false, 3, false, false},  // twice in one interval
                       Row{{0, 500, 1000}, TraceKind::Nak, false, 3, false, false},
                       Row{{0, 2000}, TraceKind::Nak, false, 3, false, false},  // an interval skipped
                       Row{{0}, TraceKind::Nak, false, 3, false, false},        // never retried
                       Row{{0, 1000}, TraceKind::Nrdy, false, 3, false, true},
                       Row{{0, 1000}, TraceKind::NoHandshake, false, 3, false, false}}) {
    EXPECT_EQ(interval_trace::NakedRetriedEachInterval(TriedAt(r.starts, r.end, r.in), r.interval, r.askedIn),
              r.holds)
        << r.starts.size() << " " << rigsim::TraceKindName(r.end) << " " << int(r.interval);
  }
  // Another transaction within the interval.
  rigsim::TraceWindow other = TriedAt({0, 1000, 2000}, TraceKind::Nak, false);
  other.events.push_back(At(TraceKind::Out, 8, 1, 1500, false, 2));
  EXPECT_FALSE(interval_trace::NakedRetriedEachInterval(other, 3, false));
}

TEST(IntervalTraceTest, TriedCErrTimesWantsExactlyThreeUnansweredTries) {
  using rigsim::TraceKind;
  struct Row {
    size_t tries;
    TraceKind end;
    bool in, askedIn;
    bool holds;
  };
  for (const Row& r : {Row{3, TraceKind::NoHandshake, false, false, true}, Row{3, TraceKind::NoHandshake, true, true, true},
                       Row{2, TraceKind::NoHandshake, false, false, false}, Row{4, TraceKind::NoHandshake, true, true, false},
                       Row{3, TraceKind::Nak, false, false, false}, Row{3, TraceKind::NoHandshake, false, true, false}}) {
    std::vector<uint64_t> starts;
    for (size_t k = 0; k < r.tries; ++k) starts.push_back(k * 1000);
    EXPECT_EQ(interval_trace::TriedCErrTimesUnanswered(TriedAt(starts, r.end, r.in), r.askedIn), r.holds)
        << r.tries << " " << rigsim::TraceKindName(r.end);
  }
}

TEST(IntervalTraceTest, EveryQuestionOfTheTestHasItsPredicate) {
  ASSERT_TRUE(interval_trace::kRegistered);
  const std::vector<std::pair<std::u16string, std::string>> asked = {
      {u"Stop the analyzer.\nInterval is 3, or 1 ms.\nIs the interval between transactions 1 ms?", "OutsSpacedByThePeriod"},
      {u"Stop the analyzer.\nInterval is 1, or 250 us.\nIs the interval between transactions 250 us?",
       "OutsSpacedByThePeriod"},
      {u"Stop the analyzer.\nInterval is 2, or 500 us.  \nWill the xHC retry the same IN transaction in the next "
       u"interval, and were no other transactions attempted within an interval",
       "NakedRetriedEachInterval"},
      {u"Stop the analyzer.\nInterval is 14, or 2048 ms. \nWill the xHC retry the same OUT transaction in the next "
       u"interval, and were no other transactions attempted within an interval?",
       "NakedRetriedEachInterval"},
      {u"Stop the analyzer.\nInterval is 15, or 4096 ms. \nDid the xHC attempt the same OUT transaction a total of 3 "
       u"times in the same or subsequent intervals?",
       "TriedCErrTimesUnanswered"},
      {u"Stop the analyzer.\nInterval is 0, or 125 us. \nDid the xHC attempt the same IN transaction a total of 3 "
       u"times in the same or subsequent intervals?",
       "TriedCErrTimesUnanswered"}};
  for (const auto& [question, name] : asked) {
    const auto found = kxtest::FindTraceQuestion(question);
    ASSERT_TRUE(found.has_value()) << std::string(question.begin(), question.end());
    EXPECT_EQ(found->name, name);
  }
  // Interval 1 and Interval 11 are told apart.
  const auto eleven = kxtest::FindTraceQuestion(
      u"Stop the analyzer.\nInterval is 11, or 256 ms.\nIs the interval between transactions 256 ms?");
  ASSERT_TRUE(eleven.has_value());
  EXPECT_TRUE(eleven->holds(OutsAt({0, 256000, 512000})));
  EXPECT_FALSE(eleven->holds(OutsAt({0, 250, 500})));
}

// ---------------------------------------------------------------- the suite

constexpr const char* kMuttFull = "TD.5.16 Interrupt Interval Test MUTT (FULL Speed)";
constexpr const char* kMuttHigh = "TD.5.16 Interrupt Interval Test MUTT (HIGH Speed)";
constexpr const char* kMuttSuper = "TD.5.16 Interrupt Interval Test MUTT (SUPER Speed)";
constexpr const char* kAnalyzerHigh = "TD.5.16 Interrupt Interval Test Analyzer (HIGH Speed)";

fs::path IntervalSuite(const std::vector<std::string>& keep, const std::string& name) {
  return loopback_runs::GroupSuiteKeeping("interval.kxtests", keep, "interval-" + name);
}

// The analyzer run on the high-speed compliance device, with the
// controller's knobs `xhci` (none: the good controller).
kxtest::SuiteRunResult RunAnalyzer(const std::string& xhci, const std::string& name) {
  const fs::path bench = loopback_runs::BenchWithXhci("interval_analyzer.json", xhci, "interval-analyzer-" + name);
  return RunLoopback(IntervalSuite({kAnalyzerHigh}, "analyzer-" + name), bench, {}, ReadsTraceAfterAMoment);
}

// The MUTT runs on the SuperMUTT, switched to each speed.
kxtest::SuiteRunResult RunMutt(const std::vector<std::string>& keep, const std::string& xhci, const std::string& name) {
  const fs::path bench = loopback_runs::BenchWithXhci("loopback_mutt.json", xhci, "interval-mutt-" + name);
  return RunLoopback(IntervalSuite(keep, "mutt-" + name), bench);
}

TEST(IntervalRunTest, AnalyzerRunPassesOnTheGoodControllerEveryQuestionAnsweredFromTheTrace) {
  const kxtest::SuiteRunResult run = RunAnalyzer("", "good");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kAnalyzerHigh).verdict, kxtest::Verdict::Passed) << run.output.substr(0, 30000);
  EXPECT_EQ(Occurrences(run.output, "User Reported that Interval trace was correct"), 16u);
  EXPECT_EQ(Occurrences(run.output, "User reported that that the transaction was attempted Cerr times."), 18u);
  EXPECT_EQ(Occurrences(run.output, "User reported that the transaction was retried in the next interval"), 16u);
}

TEST(IntervalRunTest, MuttRunsPassAtEverySpeed) {
  const kxtest::SuiteRunResult run = RunMutt({kMuttFull, kMuttHigh, kMuttSuper}, "", "good");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  for (const char* label : {kMuttFull, kMuttHigh, kMuttSuper})
    EXPECT_EQ(CallOf(run, label).verdict, kxtest::Verdict::Passed) << label << "\n" << run.output.substr(0, 30000);
  EXPECT_EQ(Occurrences(run.output, "intervals were correctly counted from host"), 8u + 16u + 16u);
  EXPECT_EQ(Occurrences(run.output, "Only "), 0u);
}

// The automation flag on the compliance device, which is no MUTT: the test
// is never started.
TEST(IntervalRunTest, AutomationOnADeviceThatIsNoMuttAbortsBeforeTheTest) {
  const fs::path suite = IntervalSuite({kMuttHigh}, "mutt-on-compliance");
  const kxtest::SuiteRunResult run =
      RunLoopback(suite, loopback_runs::kLoopbackHere / "bench" / "interval_analyzer.json");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kMuttHigh).verdict, kxtest::Verdict::Aborted) << run.output;
  EXPECT_TRUE(Has(run, "Automated MUTT tests can only be run on a MUTT\n")) << run.output;
  EXPECT_FALSE(Has(run, "TD 5.16 Interrupt Interval Test\n")) << run.output;
}

// Each knob of the controller fails the run with its own line.
TEST(IntervalRunTest, AnInterruptEndpointServedAtHalfItsIntervalMiscountsEveryIntervalButTheFirst) {
  const kxtest::SuiteRunResult run = RunMutt({kMuttHigh}, R"("faults": ["interruptServedAtHalfInterval"])", "half");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kMuttHigh).verdict, kxtest::Verdict::Failed) << run.output.substr(0, 30000);
  // The loop goes on: every Interval from 1 on miscounted, each with its dump.
  EXPECT_EQ(Occurrences(run.output, "Only 0 of 3 intervals were correctly counted from host"), 15u)
      << run.output.substr(0, 30000);
  EXPECT_EQ(Occurrences(run.output, "MUTT Returned Interrupt Interval counters:"), 15u);
  EXPECT_TRUE(Has(run, "Only 0 of 3 intervals were correctly counted from host at an interval time of 1 ms"));
  EXPECT_TRUE(Has(run, "  Interval 2 Counter Value  :  3"));
}

TEST(IntervalRunTest, ANakTriedTwiceInOneIntervalFailsTheNrdyQuestion) {
  const kxtest::SuiteRunResult run = RunAnalyzer(R"("faults": ["nakRetriedTwiceInInterval"])", "nak-twice");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kAnalyzerHigh).verdict, kxtest::Verdict::Failed) << run.output.substr(0, 30000);
  EXPECT_TRUE(Has(run, "(XHCI: 4.14.3.1.6)")) << run.output.substr(0, 30000);
  EXPECT_TRUE(Has(run, "(XHCI: 4.14.3.1.10)"));
  EXPECT_FALSE(Has(run, "(XHCI: 4.14.3.1.9)"));
  EXPECT_FALSE(Has(run, "User Reported that Interval was incorrect"));
}

TEST(IntervalRunTest, ATimeoutTriedTwiceFailsTheTimeoutQuestion) {
  const kxtest::SuiteRunResult run = RunAnalyzer(R"("faults": ["interruptTimeoutTriedTwice"])", "timeout-twice");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kAnalyzerHigh).verdict, kxtest::Verdict::Failed) << run.output.substr(0, 30000);
  EXPECT_TRUE(Has(run, "(XHCI: 4.14.3.1.9)")) << run.output.substr(0, 30000);
  EXPECT_FALSE(Has(run, "(XHCI: 4.14.3.1.6)"));
  EXPECT_FALSE(Has(run, "User Reported that Interval was incorrect"));
}

// ---------------------------------------------------------------- a SuperMUTT judged from the trace

// The analyzer run on the SuperMUTT switched to high speed: its time-out
// iterations take endpoint 5 without telling the device, and pass only
// because the SuperMUTT leaves the interrupt transactions there unanswered.
// `changes` edit the bench's text (a device knob, the controller's knobs).
kxtest::SuiteRunResult RunAnalyzerOnMutt(const std::vector<std::pair<std::string, std::string>>& changes,
                                         const std::string& name) {
  const fs::path bench = loopback_runs::BenchWith("loopback_mutt.json", changes, "interval-mutt-analyzer-" + name);
  return RunLoopback(IntervalSuite({kAnalyzerHigh}, "mutt-analyzer-" + name), bench, {}, ReadsTraceAfterAMoment);
}

constexpr const char* kAttemptedCErrTimes = "User reported that that the transaction was attempted Cerr times.";

TEST(IntervalRunTest, ASuperMuttPassesTheTimeoutIterationsOnItsEndpoint5) {
  const kxtest::SuiteRunResult run = RunAnalyzerOnMutt({}, "good");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kAnalyzerHigh).verdict, kxtest::Verdict::Passed) << run.output.substr(0, 30000);
  // Both directions of every time-out iteration, each answered Yes from the trace.
  EXPECT_EQ(Occurrences(run.output, kAttemptedCErrTimes), 18u);
  EXPECT_EQ(Occurrences(run.output, "User Reported that Interval trace was correct"), 16u);
}

// A SuperMUTT whose endpoint 5 answers interrupt transactions: nothing times
// out there, and the time-out iteration's first question fails its row.
TEST(IntervalRunTest, ASuperMuttThatAnswersOnEndpoint5FailsTheTimeoutQuestion) {
  const kxtest::SuiteRunResult run = RunAnalyzerOnMutt(
      {{R"("identity": "superMutt" })",
        R"("identity": "superMutt", "knobs": { "endpoint5AnswersInterrupt": true } })"}},
      "answers");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kAnalyzerHigh).verdict, kxtest::Verdict::Failed) << run.output.substr(0, 30000);
  EXPECT_TRUE(Has(run, "(XHCI: 4.14.3.1.9)")) << run.output.substr(0, 30000);
  EXPECT_EQ(Occurrences(run.output, kAttemptedCErrTimes), 0u);
  EXPECT_FALSE(Has(run, "(XHCI: 4.14.3.1.6)"));
  EXPECT_FALSE(Has(run, "User Reported that Interval was incorrect"));
}

TEST(IntervalRunTest, ATimeoutTriedTwiceFailsTheTimeoutQuestionOnASuperMuttToo) {
  const kxtest::SuiteRunResult run = RunAnalyzerOnMutt(
      {{R"("slots": 32,)", R"("slots": 32, "xhci": { "faults": ["interruptTimeoutTriedTwice"] },)"}}, "timeout-twice");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kAnalyzerHigh).verdict, kxtest::Verdict::Failed) << run.output.substr(0, 30000);
  EXPECT_TRUE(Has(run, "(XHCI: 4.14.3.1.9)")) << run.output.substr(0, 30000);
  EXPECT_FALSE(Has(run, "(XHCI: 4.14.3.1.6)"));
  EXPECT_FALSE(Has(run, "User Reported that Interval was incorrect"));
}

}  // namespace
