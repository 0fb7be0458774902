// TD 5.17, the isochronous interval test, end to end: `suites/interval.kxtests`
// on the SuperMUTT bench (judged by the MUTT's counters) and on the
// compliance device at high speed (judged from the analyzer trace), the
// good devices and one faulty profile per verdict-changing check; and the
// shipped suites' entries.
#include "isoch_interval_trace.h"
#include "loopback_runs.h"

#include <promptkit/prompt_host.h>

#include <string>
#include <vector>

namespace {

using namespace loopback_runs;

// The automated tests run on the SuperMUTT bench, except the one that checks their refusal. The
// analyzer tests and that refusal use the root bench, whose device is no MUTT.
constexpr const char* kMuttBench = "loopback_mutt.json";
constexpr const char* kRootBench = kShippedLoopbackBench;
// Each label does three jobs: it selects the entry to keep from the suite, finds that call in the
// results and is searched for in the shipped suites. Its text must therefore match the suite files
// to the letter.
constexpr const char* kFull = "TD.5.17 Isochronous Interval Test (FULL Speed)";
constexpr const char* kHigh = "TD.5.17 Isochronous Interval Test (HIGH Speed)";
constexpr const char* kSuper = "TD.5.17 Isochronous Interval Test (SUPER Speed)";
constexpr const char* kAnalyzer = "TD.5.17 Isochronous Interval Analyzer Test (HIGH Speed)";
constexpr const char* kSuccess = "Isochronous Transfer Successful!";

// The operator picks `pick` when asked for an Interval and answers the
// questions about the trace from it.
kxtest::Responder Operator(uint32_t pick) {
  // The pick is captured by value because the responder is called after Operator has returned.
  return [pick](const promptkit::PromptRecord& prompt, rigsim::Bench& bench) {
    if (prompt.text.starts_with(u"Pick Interval for test")) {
      const std::string answer = std::to_string(pick);
      // Widening char by char is enough here, as the answer holds nothing but decimal digits.
      return promptkit::ScriptStep::Type(std::u16string(answer.begin(), answer.end()));
    }
    // The questions are known because including isoch_interval_trace.h registers them during
    // static initialization. A yes/no prompt with no registered question falls through to the
    // bench operator below.
    if (prompt.kind == promptkit::PromptKind::YesNo && kxtest::FindTraceQuestion(prompt.text))
      return loopback_runs::AnswersFromTrace(bench);
    return kxtest::BenchOperatorAnswer(prompt, bench, {});
  };
}

kxtest::SuiteRunResult RunInterval(const char* label, const fs::path& bench, uint32_t pick, const std::string& name) {
  return RunLoopback(GroupSuiteKeeping("interval.kxtests", {label}, name), bench, {}, Operator(pick));
}

// The superMutt of the MUTT bench with `knobs`.
fs::path MuttWith(const std::string& knobs, const std::string& name) {
  // The replaced text includes the brace that closes the device, so the replacement has to close
  // both the knobs and the device. `knobs` is a list of JSON members without outer braces:
  // "maxBurst": 15 becomes "knobs": { "maxBurst": 15 } }.
  return BenchWith(kMuttBench, {{R"("identity": "superMutt" })", R"("identity": "superMutt", "knobs": { )" + knobs + " } }"}},
                   name);
}

// ---------------------------------------------------------------- good devices

TEST(HostCtlIsochIntervalRunTest, FullSpeedPassesEveryIntervalOnTheMutt) {
  const kxtest::SuiteRunResult run = RunInterval(kFull, kLoopbackHere / "bench" / kMuttBench, 0, "interval-full");
  // A fatal assertion inside a helper returns from the helper alone. This wrapper ends the test as
  // well, so the checks below don't judge a run that already failed.
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kFull).verdict, kxtest::Verdict::Passed) << run.output.substr(0, 20000);
  // One success for each Interval from 3 to 10: 10 - 3 + 1 = 8.
  EXPECT_EQ(Occurrences(run.output, kSuccess), 8u);
  EXPECT_EQ(Occurrences(run.output, "Testing xHCI Isoch Endpoint Interval values 3 to 10\n"), 1u);
  EXPECT_EQ(Occurrences(run.output, "Scheduling four 512 byte transfers."), 8u);
  EXPECT_EQ(Occurrences(run.output, "incorrect"), 0u);
}

TEST(HostCtlIsochIntervalRunTest, HighSpeedPassesEveryCombinationOnTheMutt) {
  const kxtest::SuiteRunResult run = RunInterval(kHigh, kLoopbackHere / "bench" / kMuttBench, 0, "interval-high");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kHigh).verdict, kxtest::Verdict::Passed) << run.output.substr(0, 20000);
  // The 3072 byte transfers, 3 x 1024, make up 16 of these 48 iterations, a third of the walk.
  EXPECT_EQ(Occurrences(run.output, kSuccess), 48u);
  EXPECT_EQ(Occurrences(run.output, "Scheduling four 3072 byte transfers."), 16u);
  EXPECT_EQ(Occurrences(run.output, "off by one"), 0u);
}

TEST(HostCtlIsochIntervalRunTest, SuperSpeedPassesThePickedInterval) {
  // The knob lets the endpoint take bursts up to 15, which the walk needs to reach its last burst;
  // with a limit of 3 it ends early, as ABurstNoEndpointTakesEndsTheWalk shows.
  const kxtest::SuiteRunResult run =
      RunInterval(kSuper, MuttWith(R"("maxBurst": 15)", "interval-super-bench"), 2, "interval-super");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  // A walk over the picked Interval alone is no complete test: its line
  // marks the test aborted, with no failure.
  EXPECT_EQ(CallOf(run, kSuper).verdict, kxtest::Verdict::Aborted) << run.output.substr(0, 20000);
  EXPECT_TRUE(CallOf(run, kSuper).rows.empty());
  EXPECT_EQ(Occurrences(run.output, "incorrect"), 0u) << run.output.substr(run.output.find("incorrect") - 600, 1200);
  EXPECT_EQ(Occurrences(run.output, "Not running complete test\n"), 1u);
  // Bursts 0 to 15 with Mult 0 to 2 at the one picked Interval give 16 x 3 = 48 iterations.
  EXPECT_EQ(Occurrences(run.output, kSuccess), 48u);
  // The largest size belongs to a single combination, burst 15 with Mult 2: 16 x 3 x 1024 = 49152
  // bytes.
  EXPECT_EQ(Occurrences(run.output, "Scheduling four 49152 byte transfers."), 1u);
  // Mult 2 comes up once for each of the 16 bursts.
  EXPECT_EQ(Occurrences(run.output, "   Mult : 2"), 16u);
}

TEST(HostCtlIsochIntervalRunTest, TheAnalyzerRunPassesFromTheTrace) {
  // No MUTT counters are read here: the verdict rests on the operator's answers, worked out from
  // the bus trace. At Interval 3 the transfers must start 125 us << 3 = 1000 us apart.
  const kxtest::SuiteRunResult run = RunInterval(kAnalyzer, BenchFile(kRootBench), 3, "interval-analyzer");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kAnalyzer).verdict, kxtest::Verdict::Aborted) << run.output.substr(0, 20000);
  EXPECT_TRUE(CallOf(run, kAnalyzer).rows.empty());
  EXPECT_EQ(Occurrences(run.output, "User reported the correct number of packets were transferred"), 3u);
  EXPECT_EQ(Occurrences(run.output, "User Reported that the interval between transfers was correct\n"), 3u);
}

// ---------------------------------------------------------------- faults

// A MUTT whose last counter reads one short: three attempts an iteration,
// each logging its counter, and the test passes.
TEST(HostCtlIsochIntervalRunTest, OneCounterOffByOneIsRetriedAndPasses) {
  const kxtest::SuiteRunResult run =
      RunInterval(kFull, MuttWith(R"("isochCountersOffByOne": 1)", "interval-one-off-bench"), 0, "interval-one-off");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  const kxtest::CallOutcome& call = CallOf(run, kFull);
  // Two separate checks rule out both bad verdicts, and the empty rows below show that no
  // assertion was logged on the way.
  EXPECT_NE(call.verdict, kxtest::Verdict::Failed) << run.output.substr(0, 20000);
  EXPECT_NE(call.verdict, kxtest::Verdict::Aborted);
  EXPECT_TRUE(call.rows.empty()) << call.RowsText();
  // Three attempts in each of the 8 iterations, 24 lines in all.
  EXPECT_EQ(Occurrences(run.output, "MUTT Interval Counter 2 off by one"), 3u * 8);
  EXPECT_EQ(Occurrences(run.output, "Counter off by one - retry: 2 of 3"), 8u);
  // The third attempt is the last, so its counter line is followed by no further retry line.
  EXPECT_EQ(Occurrences(run.output, "Counter off by one - retry: 3 of 3"), 0u);
}

TEST(HostCtlIsochIntervalRunTest, TwoCountersOffByOneFailWithTheirAssertions) {
  const kxtest::SuiteRunResult run =
      RunInterval(kFull, MuttWith(R"("isochCountersOffByOne": 2)", "interval-two-off-bench"), 0, "interval-two-off");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  const kxtest::CallOutcome& call = CallOf(run, kFull);
  EXPECT_EQ(call.verdict, kxtest::Verdict::Failed) << run.output.substr(0, 20000);
  // These three rows together with the count of three below pin the exact set, so an additional
  // assertion would fail the test too.
  for (uint32_t tag : {0u, 252u, 342u}) EXPECT_TRUE(call.Logged(kxtest::kXhciCatalogue, tag)) << tag;
  EXPECT_EQ(call.rows.size(), 3u) << call.RowsText();
  EXPECT_EQ(Occurrences(run.output, "Data transfer incorrect."), 1u) << "the walk ends at the first failure";
}

TEST(HostCtlIsochIntervalRunTest, TwoTdsInOneIntervalFailTheAnalyzerRunWith252) {
  const kxtest::SuiteRunResult run =
      RunInterval(kAnalyzer, BenchWithXhci(kRootBench, R"("faults": ["stackTwoTdsPerInterval"])", "interval-two-tds-bench"), 3,
          "interval-two-tds");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  const kxtest::CallOutcome& call = CallOf(run, kAnalyzer);
  // The top bit of a Windows status code marks failure. Testing that bit alone accepts any failing
  // code.
  EXPECT_EQ(call.status & 0x80000000u, 0x80000000u) << run.output.substr(0, 20000);
  EXPECT_TRUE(call.Logged(kxtest::kXhciCatalogue, 252)) << call.RowsText();
  EXPECT_EQ(call.rows.size(), 1u) << call.RowsText();
  // The spacing question still gets a yes, since it compares only the first packet of each service
  // interval. The next question adds up the bytes: two stacked TDs of 1024 bytes make 2048 in one
  // interval, which is not one payload, so the run fails there.
  EXPECT_EQ(Occurrences(run.output, "User Reported that the interval between transfers was correct\n"), 1u);
}

TEST(HostCtlIsochIntervalRunTest, AnEndpointTheStackCannotOpenFailsTheIteration) {
  // The fault sits on the controller side of the bench; the SuperMUTT itself is unchanged.
  const kxtest::SuiteRunResult run =
      RunInterval(kFull, BenchWithXhci(kMuttBench, R"("faults": ["stackIsochOpenRefused"])", "interval-open-bench"), 0,
          "interval-open");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  EXPECT_EQ(CallOf(run, kFull).verdict, kxtest::Verdict::Aborted) << run.output.substr(0, 20000);
  EXPECT_EQ(CallOf(run, kFull).status & 0x80000000u, 0x80000000u);
  // A single line shows that the walk stops at the first refused open and does not go on to the
  // next Interval.
  EXPECT_EQ(Occurrences(run.output, "Could not open Write Endpoint\n"), 1u);
  // Validation is switched on after the endpoints are open, so a refused open must leave no trace
  // of it.
  EXPECT_EQ(Occurrences(run.output, "Enabling MUTT Isoch Validation."), 0u);
}

// A SuperMUTT whose isochronous endpoint takes bursts up to 3 only: bursts
// 0 to 3 pass, and the walk ends at burst 4, for which the stack finds no
// endpoint, with the abort line; the test never passes.
TEST(HostCtlIsochIntervalRunTest, ABurstNoEndpointTakesEndsTheWalk) {
  const kxtest::SuiteRunResult run =
      RunInterval(kSuper, MuttWith(R"("maxBurst": 3)", "interval-burst-bench"), 2, "interval-burst");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  const kxtest::CallOutcome& call = CallOf(run, kSuper);
  EXPECT_EQ(call.verdict, kxtest::Verdict::Aborted) << run.output.substr(0, 20000);
  EXPECT_EQ(Occurrences(run.output, "Could not Find Loopback Pair EndPoints\n"), 1u);
  // Four successes, not 4 x 3, show that the burst is the inner loop: the walk ends at burst 4 of
  // the first Mult and never reaches the others.
  EXPECT_EQ(Occurrences(run.output, kSuccess), 4u);
  // The burst's settings are printed after its endpoints are found, so burst 4 leaves no such
  // line.
  EXPECT_EQ(Occurrences(run.output, "   BurstSize : 4"), 0u);
}

// The automated test on a compliance device that is no MUTT starts no test.
TEST(HostCtlIsochIntervalRunTest, AutomationWithoutAMuttStartsNoTest) {
  const kxtest::SuiteRunResult run = RunInterval(kHigh, BenchFile(kRootBench), 0, "interval-no-mutt");
  ASSERT_NO_FATAL_FAILURE(ExpectClean(run));
  const kxtest::CallOutcome& call = CallOf(run, kHigh);
  EXPECT_EQ(call.verdict, kxtest::Verdict::Aborted) << run.output.substr(0, 20000);
  EXPECT_EQ(Occurrences(run.output, "Automated MUTT tests can only be run on a MUTT\n"), 1u);
  // The refusal has to come before the walk announces its Interval range.
  EXPECT_EQ(Occurrences(run.output, "Testing xHCI Isoch Endpoint"), 0u);
}

// ---------------------------------------------------------------- the shipped suites

TEST(HostCtlShippedIsochIntervalTest, BothFormsHoldTheFourEntries) {
  for (const char* file : {"HostCtlTestsCompliance.kxtests", "HostCtlTestsDebug.kxtests"}) {
    const std::string text = ReadAll(kxtest::BinDir() / file);
    EXPECT_EQ(Occurrences(text, "<Function name=\"TD_5_17_IsochIntervalTest\""), 4u) << file;
    // The total above and one hit per label here catch a missing entry as well as a doubled one.
    // Including the quotes keeps a longer label from matching.
    for (const char* label : {kFull, kHigh, kSuper, kAnalyzer})
      EXPECT_EQ(Occurrences(text, std::string("label=\"") + label + "\""), 1u) << file << " " << label;
  }
}

}  // namespace
