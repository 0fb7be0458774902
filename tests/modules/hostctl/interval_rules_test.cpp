// TD 5.16 without the rig: the periods, ranges and sizes as tables, the
// judgement of a MUTT's counters, the schedule of iterations a run makes,
// and each iteration's paths on recorded services.
#include "interval_fakes.h"
#include "suite_fixture.h"

#include <hostctl/interval_tests.h>
#include <hostctl/isoch_interval.h>

#include <benchcore/UserInput.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using interval_fakes::kHard;
using interval_fakes::kWarning;
using interval_fakes::RecordedIntervalRig;
using hostctltest::ValidatedSuite;

// Exercises the interrupt interval test in layers: first the pure functions for periods, ranges
// and counters, then RunInterruptIntervalTest as a loop, then each kind of iteration on its own,
// and last the exported entry points. Loop and iteration cases set up a RecordedIntervalRig, run
// on its Services() and read back the trace, the questions and the log. Several loop cases recover
// the schedule from log lines through ScheduleOf, so they depend on the exact wording of those
// lines. The export cases use a ValidatedSuite or none at all. The status constants are bits that
// may be combined in one status.
constexpr RETURN_CODE kFailed = static_cast<RETURN_CODE>(0x80000000u);
constexpr TEST_STATUS kFail = 0x80000000u;
constexpr TEST_STATUS kAbort = 0x40000000u;
constexpr TEST_STATUS kInfo = 0x04000000u;
constexpr TEST_STATUS kError = 0x20000000u;
constexpr uint8_t kFull = 1, kHigh = 2, kSuper = 3;

// ---------------------------------------------------------------- arithmetic

TEST(IntervalRulesTest, PeriodsAreShownInWholeMillisecondsFromOneMillisecondOn) {
  struct Row {
    uint8_t interval;
    int32_t value;
    bool ms;
  };
  // The period is 125 us doubled once for each step of Interval: 125 * 2^2 = 500 us, 125 * 2^3 =
  // 1000 us shown as 1 ms, 125 * 2^9 = 64000 us shown as 64 ms. The switch of unit happens between
  // Interval 2 and 3.
  for (const Row& r : {Row{0, 125, false}, Row{2, 500, false}, Row{3, 1, true}, Row{4, 2, true}, Row{9, 64, true},
                       Row{15, 4096, true}}) {
    const SHOWN_PERIOD t = ShownPeriodOf(r.interval);
    EXPECT_EQ(t.value, r.value) << int(r.interval);
    EXPECT_EQ(t.milliseconds, r.ms) << int(r.interval);
  }
  EXPECT_DOUBLE_EQ(IntervalPeriodUs(1), 250.0);
  // 999.9 us is still microseconds, truncated; 62.5 us (Interval -1) is 62.
  EXPECT_EQ(ShownPeriod(999.9).value, 999);
  EXPECT_FALSE(ShownPeriod(999.9).milliseconds);
  EXPECT_EQ(ShownPeriod(62.5).value, 62);
  // Milliseconds are truncated too: 1999 us shows as 1, not 2.
  EXPECT_EQ(ShownPeriod(1999.0).value, 1);
  EXPECT_TRUE(ShownPeriod(1000.0).milliseconds);
}

TEST(IntervalRulesTest, RangesSizesAndCountersBySpeed) {
  struct Row {
    uint8_t speed;
    uint8_t first, last;
    uint32_t length;
  };
  // Low and full speed share the range 3 to 10, the others have 0 to 15. Speed 4 has the wide
  // range but the 8 bytes of low speed, so length and range do not follow from each other.
  for (const Row& r : {Row{0, 3, 10, 8}, Row{1, 3, 10, 64}, Row{2, 0, 15, 512}, Row{3, 0, 15, 1024},
                       Row{4, 0, 15, 8}}) {
    EXPECT_EQ(InterruptIntervalRange(r.speed).first, r.first) << int(r.speed);
    EXPECT_EQ(InterruptIntervalRange(r.speed).last, r.last) << int(r.speed);
    EXPECT_EQ(IntervalTransferLength(r.speed), r.length) << int(r.speed);
  }
  // Full speed drops 3 from the Interval, so 5 lands on counter 2 and 10 on counter 7. Low speed,
  // with the same range, uses the Interval itself as the index.
  EXPECT_EQ(MuttCounterIndex(kFull, 5), 2u);
  EXPECT_EQ(MuttCounterIndex(0, 3), 3u) << "low speed counts microframes";
  EXPECT_EQ(MuttCounterIndex(0, 10), 10u);
  EXPECT_EQ(MuttCounterIndex(kFull, 10), 7u);
  EXPECT_EQ(MuttCounterIndex(kHigh, 5), 5u);
  EXPECT_EQ(MuttCounterIndex(kSuper, 15), 15u);
  // No counter of its own: never the invalid-interval counter, never past the block.
  EXPECT_EQ(MuttCounterIndex(kFull, 2), kMuttInvalidIntervalCounter);
  EXPECT_EQ(MuttCounterIndex(kHigh, 16), kMuttInvalidIntervalCounter);
  EXPECT_EQ(MuttCounterIndex(kFull, 19), kMuttInvalidIntervalCounter);
}

// ---------------------------------------------------------------- the counters

MUTT_INTERVAL_COUNTERS Counters(std::initializer_list<std::pair<size_t, uint16_t>> values) {
  // Starts from the default block, which the expected lines show to hold zeros, so a case names
  // only the counters that are not 0. Index 16 is the invalid-interval counter.
  MUTT_INTERVAL_COUNTERS c;
  for (const auto& [index, value] : values) c.counter[index] = value;
  return c;
}

struct JudgeCase {
  const char* name;
  uint8_t speed, interval;
  MUTT_INTERVAL_COUNTERS counters;
  RETURN_CODE result;
  std::vector<std::string> lines;
};
class JudgeMuttCountersTest : public testing::TestWithParam<JudgeCase> {};
TEST_P(JudgeMuttCountersTest, JudgesTheCounterOfTheIntervalAndDumpsOnFailure) {
  const JudgeCase& c = GetParam();
  CaptureLogger logger;
  EXPECT_EQ(JudgeMuttIntervalCounters(&logger, c.counters, c.speed, c.interval), c.result);
  std::vector<std::string> lines;
  for (const auto& line : logger.lines) lines.push_back(line.text);
  EXPECT_EQ(lines, c.lines);
  // The level follows from the expected result: the line of a correct count is informational,
  // while all lines of a miscount, dump included, carry the failure bit.
  const TEST_STATUS level = c.result == 0 ? kInfo : kFail;
  for (const auto& line : logger.lines) EXPECT_EQ(line.status & level, level) << line.text;
}
// Counters at 0 are left out of the dump, but the invalid-interval counter is printed even at 0.
const std::vector<std::string> kDumpOfNothing = {"MUTT Returned Interrupt Interval counters:\n",
                                                 "  Invalid Interval Counter Value  :  0"};
// Four transfers make three spacings, so the sum of all counters, the invalid one included, is
// judged first: 2 is too little, 4 or 259 too much. Only at a sum of 3 is the Interval's own
// counter compared. SplitWithInvalid has 2 + 1 = 3 and so gets "Only 2 of 3" rather than a
// complaint about the amount. The full-speed and low-speed pairs put the same 3 in counter 2 and
// counter 5 to show that each speed reads its own index for Interval 5.
INSTANTIATE_TEST_SUITE_P(
    Counters, JudgeMuttCountersTest,
    testing::Values(
        JudgeCase{"HighSpeedRight", kHigh, 3, Counters({{3, 3}}), 0,
                  {"3 intervals were correctly counted from host at an interval time of 1 ms"}},
        JudgeCase{"MicrosecondForm", kHigh, 2, Counters({{2, 3}}), 0,
                  {"3 intervals were correctly counted from host at an interval time of 500 us"}},
        JudgeCase{"FullSpeedIntervalFiveByCounterTwo", kFull, 5, Counters({{2, 3}}), 0,
                  {"3 intervals were correctly counted from host at an interval time of 4 ms"}},
        JudgeCase{"LowSpeedIntervalFiveByCounterFive", 0, 5, Counters({{5, 3}}), 0,
                  {"3 intervals were correctly counted from host at an interval time of 4 ms"}},
        JudgeCase{"LowSpeedNotByCounterTwo", 0, 5, Counters({{2, 3}}), kFailed,
                  {"Only 0 of 3 intervals were correctly counted from host at an interval time of 4 ms",
                   "MUTT Returned Interrupt Interval counters:\n", "  Interval 2 Counter Value  :  3",
                   "  Invalid Interval Counter Value  :  0"}},
        JudgeCase{"FullSpeedNotByCounterFive", kFull, 5, Counters({{5, 3}}), kFailed,
                  {"Only 0 of 3 intervals were correctly counted from host at an interval time of 4 ms",
                   "MUTT Returned Interrupt Interval counters:\n", "  Interval 5 Counter Value  :  3",
                   "  Invalid Interval Counter Value  :  0"}},
        JudgeCase{"AllInTheNeighbour", kHigh, 9, Counters({{8, 3}}), kFailed,
                  {"Only 0 of 3 intervals were correctly counted from host at an interval time of 64 ms",
                   "MUTT Returned Interrupt Interval counters:\n", "  Interval 8 Counter Value  :  3",
                   "  Invalid Interval Counter Value  :  0"}},
        JudgeCase{"SplitWithInvalid", kHigh, 0, Counters({{0, 2}, {16, 1}}), kFailed,
                  {"Only 2 of 3 intervals were correctly counted from host at an interval time of 125 us",
                   "MUTT Returned Interrupt Interval counters:\n", "  Interval 0 Counter Value  :  2",
                   "  Invalid Interval Counter Value  :  1"}},
        JudgeCase{"TooLittle", kHigh, 4, Counters({{4, 2}}), kFailed,
                  {"Not enough data transferred", "MUTT Returned Interrupt Interval counters:\n",
                   "  Interval 4 Counter Value  :  2", "  Invalid Interval Counter Value  :  0"}},
        JudgeCase{"NothingCounted", kHigh, 4, Counters({}), kFailed,
                  {"Not enough data transferred", kDumpOfNothing[0], kDumpOfNothing[1]}},
        // 259 is three spacings only to an 8-bit sum.
        JudgeCase{"TwoHundredFiftyNineIsTooMuch", kHigh, 4, Counters({{4, 3}, {16, 256}}), kFailed,
                  {"Too much data transferred", "MUTT Returned Interrupt Interval counters:\n",
                   "  Interval 4 Counter Value  :  3", "  Invalid Interval Counter Value  :  256"}},
        JudgeCase{"FourIsTooMuch", kHigh, 15, Counters({{15, 4}}), kFailed,
                  {"Too much data transferred", "MUTT Returned Interrupt Interval counters:\n",
                   "  Interval 15 Counter Value  :  4", "  Invalid Interval Counter Value  :  0"}},
        // A counted Interval outside the counters is never read out of them.
        JudgeCase{"NoCounterOfItsOwn", kFull, 2, Counters({{15, 3}}), kFailed,
                  {"Only 0 of 3 intervals were correctly counted from host at an interval time of 500 us",
                   "MUTT Returned Interrupt Interval counters:\n", "  Interval 15 Counter Value  :  3",
                   "  Invalid Interval Counter Value  :  0"}},
        // Three spacings that fit no Interval are never this Interval's count.
        JudgeCase{"AllInvalidIsNoCount", kFull, 2, Counters({{16, 3}}), kFailed,
                  {"Only 0 of 3 intervals were correctly counted from host at an interval time of 500 us",
                   "MUTT Returned Interrupt Interval counters:\n", "  Invalid Interval Counter Value  :  3"}}),
    [](const testing::TestParamInfo<JudgeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the schedule

struct Schedule {
  size_t regular = 0, timeout = 0, nrdy = 0;
  std::vector<std::string> order;  // "R3", "T3", "N4", ...
};
// Rebuilds the order of iterations from the log. The timeout and NRDY lines name no Interval, so
// they are labelled with the one of the last regular line, which relies on the regular iteration
// running first for each Interval.
Schedule ScheduleOf(const RecordedIntervalRig& rig) {
  Schedule s;
  std::string last;
  for (const auto& line : rig.endpoint.logger.lines) {
    // rfind with position 0 is a prefix test. The range line "Testing xHCI Interrupt ..." does not
    // match it, so it is not taken for an iteration.
    if (line.text.rfind("Testing Interrupt Endpoint Interval ", 0) == 0) {
      // The prefix is 36 characters long and the line ends in a newline, so 37 are dropped: the
      // line for Interval 10 has 39 characters and leaves 2, "10".
      last = line.text.substr(36, line.text.size() - 37);
      s.order.push_back("R" + last);
      ++s.regular;
    } else if (line.text == "\nTimeout Interval Test\n") {
      s.order.push_back("T" + last);
      ++s.timeout;
    } else if (line.text == "\nNRDY interval test\n") {
      s.order.push_back("N" + last);
      ++s.nrdy;
    }
  }
  return s;
}

// Interval 0 gets all three kinds; after that odd Intervals add a timeout and even ones an NRDY
// iteration. That makes 1 + 8 = 9 timeouts (0, 1, 3 ... 15) and 1 + 7 = 8 NRDY runs (0, 2 ... 14).
TEST(InterruptIntervalLoopTest, HighSpeedRunsSixteenRegularNineTimeoutAndEightNrdyIterations) {
  RecordedIntervalRig rig;
  // The third argument asks for a picked Interval, the fourth for the automated form; both are off
  // here.
  EXPECT_EQ(RunInterruptIntervalTest(rig.Services(), kHigh, 0, 0), TEST_STATUS_SUCCESS);
  const Schedule s = ScheduleOf(rig);
  EXPECT_EQ(s.regular, 16u);
  EXPECT_EQ(s.timeout, 9u);
  EXPECT_EQ(s.nrdy, 8u);
  const std::vector<std::string> start = {"R0", "T0", "N0", "R1", "T1", "R2", "N2", "R3", "T3"};
  ASSERT_GE(s.order.size(), start.size());
  EXPECT_EQ(std::vector<std::string>(s.order.begin(), s.order.begin() + 9), start);
  EXPECT_EQ(s.order.back(), "T15");
  EXPECT_TRUE(rig.Logged("Testing xHCI Interrupt Endpoint Interval values 0 to 15\n", kInfo));
  EXPECT_EQ(rig.Lines("MUTT Automation not yet available for Timeout and NRDY iterations\n"), 0u);
}

TEST(InterruptIntervalLoopTest, OtherSpeedsAndAutomationRunTheRegularIterationAlone) {
  struct Row {
    uint8_t speed, automated;
    size_t regular;
    const char* range;
  };
  // 3 to 10 makes 8 Intervals and 0 to 15 makes 16. High speed appears only with automation on,
  // because without it the timeout and NRDY iterations would run.
  for (const Row& r : {Row{kFull, 0, 8, "3 to 10"}, Row{0, 0, 8, "3 to 10"}, Row{kSuper, 0, 16, "0 to 15"},
                       Row{kHigh, 1, 16, "0 to 15"}, Row{kFull, 1, 8, "3 to 10"}}) {
    RecordedIntervalRig rig;
    // Masked to the success bit, so other bits in the status are neither required nor refused.
    EXPECT_EQ(RunInterruptIntervalTest(rig.Services(), r.speed, 0, r.automated) & TEST_STATUS_SUCCESS, 1u);
    const Schedule s = ScheduleOf(rig);
    EXPECT_EQ(s.regular, r.regular) << int(r.speed);
    EXPECT_EQ(s.timeout + s.nrdy, 0u) << int(r.speed);
    EXPECT_TRUE(rig.Logged(std::string("Testing xHCI Interrupt Endpoint Interval values ") + r.range + "\n", kInfo));
    EXPECT_EQ(rig.Logged("MUTT Automation not yet available for Timeout and NRDY iterations\n", kError),
              r.automated != 0);
    // The automated iteration reads the MUTT; the analyzer one asks.
    EXPECT_EQ(rig.Calls("read"), r.automated != 0 ? r.regular : 0u);
    EXPECT_EQ(rig.questions.size(), r.automated != 0 ? 0u : r.regular);
  }
}

TEST(InterruptIntervalLoopTest, APickRunsTheOneIntervalItsIterationsAndNothingElse) {
  RecordedIntervalRig rig;
  rig.pickAnswer = 7;
  EXPECT_EQ(RunInterruptIntervalTest(rig.Services(), kHigh, 1, 0), TEST_STATUS_SUCCESS);
  // 7 is odd, so its regular iteration is followed by a timeout iteration and no NRDY.
  EXPECT_EQ(ScheduleOf(rig).order, (std::vector<std::string>{"R7", "T7"}));
  EXPECT_TRUE(rig.Logged("Not running complete test\n", kAbort));
  // The pick comes before any endpoint is asked for and starts from the first Interval of the
  // range.
  EXPECT_EQ(rig.endpoint.calls.front(), "pick 0 0 15");

  // A full-speed pick of 4 with no timeout or NRDY iteration.
  RecordedIntervalRig full;
  full.pickAnswer = 4;
  EXPECT_EQ(RunInterruptIntervalTest(full.Services(), kFull, 1, 0), TEST_STATUS_SUCCESS);
  EXPECT_EQ(ScheduleOf(full).order, (std::vector<std::string>{"R4"}));
  EXPECT_EQ(full.endpoint.calls.front(), "pick 3 3 10");
}

TEST(InterruptIntervalLoopTest, AFailedPickRunsTheFirstIntervalOnceAndFails) {
  RecordedIntervalRig rig;
  // The answer 9 is a valid full-speed Interval and is still stored, so running R3 shows that a
  // failed pick's answer is not used.
  rig.pickAnswer = 9;
  rig.pickResult = kHard;
  // The failure bit joins the success bit, 0x80000000 | 1, instead of replacing it.
  EXPECT_EQ(RunInterruptIntervalTest(rig.Services(), kFull, 1, 0), 0x80000001u);
  EXPECT_EQ(ScheduleOf(rig).order, (std::vector<std::string>{"R3"}));
  // An answer outside the range is no Interval of the speed either.
  RecordedIntervalRig outside;
  outside.pickAnswer = 12;
  // 12 lies above 10, so the first Interval runs here too, but without the failure bit.
  EXPECT_EQ(RunInterruptIntervalTest(outside.Services(), kFull, 1, 0), TEST_STATUS_SUCCESS);
  EXPECT_EQ(ScheduleOf(outside).order, (std::vector<std::string>{"R3"}));
}

TEST(InterruptIntervalLoopTest, AnOperatorAbortEndsTheLoopWithAbortInPlaceOfSuccess) {
  struct Row {
    size_t updatesBefore;  // abort checks that pass first
    std::vector<std::string> order;
  };
  // Interval 0 at high speed: a check after the regular, after the timeout, after the NRDY iteration.
  for (const Row& r : {Row{0, {"R0"}}, Row{1, {"R0", "T0"}}, Row{2, {"R0", "T0", "N0"}}, Row{3, {"R0", "T0", "N0", "R1"}}}) {
    RecordedIntervalRig rig;
    for (size_t i = 0; i < r.updatesBefore; ++i) rig.updates.push_back(0);
    rig.updates.push_back(static_cast<RETURN_CODE>(0x90000000u));
    // Equality, not a mask: the success bit must be gone.
    EXPECT_EQ(RunInterruptIntervalTest(rig.Services(), kHigh, 0, 0), kAbort) << r.updatesBefore;
    EXPECT_EQ(ScheduleOf(rig).order, r.order) << r.updatesBefore;
  }
  // Another negative update is no abort.
  RecordedIntervalRig rig;
  // Only the first check returns kHard; the queue is empty after that and yields 0, and all 8
  // full-speed Intervals run.
  rig.updates.push_back(kHard);
  EXPECT_EQ(RunInterruptIntervalTest(rig.Services(), kFull, 0, 0), TEST_STATUS_SUCCESS);
  EXPECT_EQ(ScheduleOf(rig).regular, 8u);
}

TEST(InterruptIntervalLoopTest, NoThenNoStopsAtTheLongestIntervalNoThenYesFails) {
  // High speed: Intervals 0 to 8 answered Yes (with their timeout and NRDY
  // questions), then the regular question of Interval 9 No.
  RecordedIntervalRig stopped;
  // 9 + 10 + 8 + 2 = 29 answers. Each timeout or NRDY iteration asks twice, once for OUT and once
  // for IN, and the last term is the fifth NRDY iteration; answer 30 is then the regular question
  // of Interval 9.
  const size_t yesBeforeNine = 9 + 5 * 2 + 4 * 2 + 1 * 2;  // regular, timeout (0,1,3,5,7), NRDY (0,2,4,6,8)
  for (size_t i = 0; i < yesBeforeNine; ++i) stopped.answers.push_back(true);
  // The first No denies the interval, the second denies that the controller supports one this
  // long, which ends the run as a limit and not as a failure.
  stopped.answers.insert(stopped.answers.end(), {false, false});
  EXPECT_EQ(RunInterruptIntervalTest(stopped.Services(), kHigh, 0, 0), TEST_STATUS_SUCCESS);
  EXPECT_EQ(ScheduleOf(stopped).order.back(), "R9");
  EXPECT_EQ(stopped.questions.back(), "Does the host controller support an Interval >= 64 ms ?\n");
  // The limit reported is half the period that was refused: 64 ms gives 32 ms.
  EXPECT_TRUE(stopped.Logged("\n\nHost controller supports a maximum interval of 32 ms\n", kInfo));

  RecordedIntervalRig failed;
  // The controller is said to support the interval and still got it wrong, so this is a failure
  // and the loop ends at the first Interval.
  failed.answers = {false, true};
  EXPECT_EQ(RunInterruptIntervalTest(failed.Services(), kFull, 0, 0), 0x80000001u);
  EXPECT_EQ(ScheduleOf(failed).order, (std::vector<std::string>{"R3"}));
  EXPECT_TRUE(failed.Logged("User Reported that Interval was incorrect\n\n", kFail));
}

TEST(InterruptIntervalLoopTest, TheMaximumIntervalIsShownInMicrosecondsBelowOneMillisecond) {
  struct Row {
    uint8_t interval;
    const char* line;
  };
  // Half the period of the Interval asked for: 125 us gives 62.5, cut to 62 us, 1 ms gives 500 us,
  // and 2 ms gives 1 ms.
  for (const Row& r : {Row{0, "\n\nHost controller supports a maximum interval of 62 us\n"},
                       Row{3, "\n\nHost controller supports a maximum interval of 500 us\n"},
                       Row{4, "\n\nHost controller supports a maximum interval of 1 ms\n"}}) {
    RecordedIntervalRig rig;
    rig.answers = {false, false};
    bool stop = false;
    // Reaching the limit returns 0; only the stop flag tells the loop to end.
    EXPECT_EQ(RunAnalyzerIntervalIteration(rig.Services(), kHigh, r.interval, &stop), 0);
    EXPECT_TRUE(stop);
    EXPECT_TRUE(rig.Logged(r.line, kInfo)) << rig.endpoint.logger.All();
  }
}

TEST(InterruptIntervalLoopTest, AWarningCodeEndsTheLoopWithAWarning) {
  RecordedIntervalRig rig;
  // The commit's warning becomes the set-up's result, and the iteration gives up before it asks
  // anything. The loop keeps the success bit, adds 0x08000000 and does not go on to Interval 4.
  rig.endpoint.commitResult = kWarning;
  EXPECT_EQ(RunInterruptIntervalTest(rig.Services(), kFull, 0, 0), TEST_STATUS_SUCCESS | 0x08000000u);
  EXPECT_EQ(ScheduleOf(rig).order, (std::vector<std::string>{"R3"}));
  EXPECT_TRUE(rig.questions.empty());
}

// ---------------------------------------------------------------- the regular iterations

TEST(IntervalIterationTest, RegularIterationPostsFourChainedOutsAndAsksInItsPlacedDialog) {
  RecordedIntervalRig rig;
  bool stop = false;
  EXPECT_EQ(RunAnalyzerIntervalIteration(rig.Services(), kHigh, 3, &stop), 0);
  EXPECT_FALSE(stop);
  // The prompt stands after the set-up and before the first post, so a trace can be running when
  // the first transfer goes out. All four are posted before the first wait. The first three carry
  // option 4 and the last 0, which ends the chain. 4294967295 is 0xFFFFFFFF, the largest 32-bit
  // wait, while 30000 goes along with each post. The question comes before the release.
  const std::vector<std::string> expected = {
      "events", "get OUT", "response 0", "interrupt", "burst 0", "interval 3 size 512", "open", "commit", "sleep 100",
      "prompt Start the USB trace and then press OK to issue four Interrupt OUT transactions.",
      "post 0 512 30000 4", "post 1 512 30000 4", "post 2 512 30000 4", "post 3 512 30000 0", "wait 0 4294967295",
      "wait 1 4294967295", "wait 2 4294967295", "wait 3 4294967295", "ask", "cancel", "sleep 2", "close"};
  EXPECT_EQ(rig.endpoint.calls, expected);
  ASSERT_EQ(rig.questions.size(), 1u);
  EXPECT_EQ(rig.questions[0], "Stop the analyzer.\nInterval is 3, or 1 ms.\nIs the interval between transactions 1 ms?");
  EXPECT_TRUE(rig.placed[0]);
  EXPECT_TRUE(rig.Logged("Configuring endpoint [High  Interrupt  OUT interval 3]\n", kInfo));
  EXPECT_TRUE(rig.Logged("User Reported that Interval trace was correct\n\n", kInfo));
}

TEST(IntervalIterationTest, RegularQuestionsBySpeedAndPeriod) {
  struct Row {
    uint8_t speed, interval;
    const char* question;
  };
  // Speeds 3 and 4 get the flow-control wording, which allows twice the period: 2 ms gives 4 ms
  // and 250 us gives 500 us. The slower speeds ask for the exact period, 125 * 2^10 us = 128 ms
  // for Interval 10.
  for (const Row& r :
       {Row{kHigh, 2, "Stop the analyzer.\nInterval is 2, or 500 us.\nIs the interval between transactions 500 us?"},
        Row{kSuper, 4,
            "Stop the analyzer.\nInterval is 4, or 2 ms.\nThe interval between transactions should be 2 ms unless the EP "
            "goes into flow control.\nThe xHC is allowed 4 ms between an ERDY and OUT DP/IN TP scheduling.\n\nIs the "
            "interval correct?"},
        Row{4, 1,
            "Stop the analyzer.\nInterval is 1, or 250 us.\nThe interval between transactions should be 250 us unless "
            "the EP goes into flow control.\nThe xHC is allowed 500 us between an ERDY and OUT DP/IN TP "
            "scheduling.\n\nIs the interval correct?"},
        Row{kFull, 10, "Stop the analyzer.\nInterval is 10, or 128 ms.\nIs the interval between transactions 128 ms?"}}) {
    RecordedIntervalRig rig;
    bool stop = false;
    EXPECT_EQ(RunAnalyzerIntervalIteration(rig.Services(), r.speed, r.interval, &stop), 0);
    ASSERT_EQ(rig.questions.size(), 1u);
    EXPECT_EQ(rig.questions[0], r.question);
  }
}

TEST(IntervalIterationTest, RegularIterationFailures) {
  // No endpoint: nothing set up, nothing closed.
  RecordedIntervalRig none;
  none.endpointResults = {kHard};
  bool stop = false;
  EXPECT_EQ(RunAnalyzerIntervalIteration(none.Services(), kHigh, 3, &stop), static_cast<RETURN_CODE>(0x80003005u));
  EXPECT_TRUE(none.Logged("Could not Find EndPoint\n", kAbort));
  EXPECT_EQ(none.endpoint.calls, (std::vector<std::string>{"events", "get OUT"}));

  // An endpoint that cannot be opened: said by the set-up and by the iteration, released, no prompt.
  RecordedIntervalRig shut;
  // The set-up closes the endpoint itself and the iteration releases it again; cancel belongs to
  // the release alone, so its count of 1 shows that the release ran.
  shut.endpoint.openResult = kHard;
  EXPECT_EQ(RunAnalyzerIntervalIteration(shut.Services(), kHigh, 3, &stop), static_cast<RETURN_CODE>(0x80003009u));
  EXPECT_EQ(shut.Lines("Could not open OUT Endpoint\n"), 2u);
  EXPECT_EQ(shut.Calls("cancel"), 1u);
  EXPECT_TRUE(shut.questions.empty());

  // The third transfer cannot be posted: the first two are waited for, no question.
  RecordedIntervalRig posting;
  // Index 2 fails, so index 3 is never posted and only 0 and 1 are waited for. The waits ask for
  // the longest time there is, and a transfer that was not posted would have nothing to complete
  // it.
  posting.postResults = {0, 0, kHard};
  EXPECT_EQ(RunAnalyzerIntervalIteration(posting.Services(), kHigh, 3, &stop), kFailed);
  EXPECT_TRUE(posting.Logged("Posting of Write Failed sz (0x00000200) (General failure)[0x80000005]\n", kFail));
  EXPECT_EQ(posting.Calls("post 3 512 30000 0"), 0u);
  EXPECT_EQ(posting.Calls("wait 1 4294967295"), 1u);
  EXPECT_EQ(posting.Calls("wait 2 4294967295"), 0u);
  EXPECT_TRUE(posting.questions.empty());
  EXPECT_EQ(posting.Calls("close"), 1u);

  // A warning from the post is no failure.
  RecordedIntervalRig warned;
  warned.postResults = {kWarning};
  EXPECT_EQ(RunAnalyzerIntervalIteration(warned.Services(), kHigh, 3, &stop), 0);
  EXPECT_EQ(warned.questions.size(), 1u);
}

TEST(IntervalIterationTest, MuttIterationArmsPostsReadsAndJudges) {
  RecordedIntervalRig rig;
  // At high speed Interval 3 is counted by counter 3, and 3 spacings are what four transfers make.
  rig.counters = Counters({{3, 3}});
  EXPECT_EQ(RunMuttIntervalIteration(rig.Services(), kHigh, 3), 0);
  // The MUTT is armed after the set-up and right before the first post, and read after the last
  // wait but before the release. The trace has no prompt and no ask, so no operator is needed.
  const std::vector<std::string> expected = {
      "events", "get OUT", "response 0", "interrupt", "burst 0", "interval 3 size 512", "open", "commit", "sleep 100",
      "arm", "post 0 512 30000 4", "post 1 512 30000 4", "post 2 512 30000 4", "post 3 512 30000 0",
      "wait 0 4294967295", "wait 1 4294967295", "wait 2 4294967295", "wait 3 4294967295", "read", "cancel", "sleep 2",
      "close"};
  EXPECT_EQ(rig.endpoint.calls, expected);
  EXPECT_TRUE(rig.Logged("3 intervals were correctly counted from host at an interval time of 1 ms", kInfo));
  EXPECT_TRUE(rig.Logged("Scheduling 4 Interrupt OUT transactions\n", kInfo));

  // A miscount is told by its lines; the iteration goes on with 0.
  RecordedIntervalRig wrong;
  // All three spacings land in counter 2, half the period asked for. The judgement's failure goes
  // to the log, not into the return value, so the loop can carry on.
  wrong.counters = Counters({{2, 3}});
  EXPECT_EQ(RunMuttIntervalIteration(wrong.Services(), kHigh, 3), 0);
  EXPECT_TRUE(wrong.Logged("Only 0 of 3 intervals were correctly counted from host at an interval time of 1 ms", kFail));

  // No MUTT to count: a failure, nothing posted.
  RecordedIntervalRig nomutt;
  nomutt.muttPresent = false;
  EXPECT_EQ(RunMuttIntervalIteration(nomutt.Services(), kHigh, 3), kFailed);
  EXPECT_EQ(nomutt.Calls("post 0 512 30000 4"), 0u);
  EXPECT_EQ(nomutt.Calls("close"), 1u);
  EXPECT_EQ(nomutt.endpoint.logger.lines.back().status & kFail, kFail);

  // A set-up warning ends the iteration with it, released.
  RecordedIntervalRig warned;
  warned.endpoint.commitResult = kWarning;
  EXPECT_EQ(RunMuttIntervalIteration(warned.Services(), kHigh, 3), kWarning);
  EXPECT_EQ(warned.Calls("arm"), 0u);
  EXPECT_EQ(warned.Calls("close"), 1u);

  // No endpoint.
  RecordedIntervalRig none;
  none.endpointResults = {kHard};
  EXPECT_EQ(RunMuttIntervalIteration(none.Services(), kHigh, 3), static_cast<RETURN_CODE>(0x80003005u));
}

// ---------------------------------------------------------------- NRDY and time-out

TEST(IntervalIterationTest, NrdyIterationNaksOutThenInAndClearsTheModeBeforeEachRelease) {
  RecordedIntervalRig rig;
  EXPECT_EQ(RunNrdyIntervalIteration(rig.Services(), kHigh, 3), 0);
  // Both directions go through the same steps, with mode 2 at the set-up. The timeout of 5 is five
  // times the 1 ms period, given to the post and the wait alike. Clearing comes before cancel and
  // close, so the mode is taken back while the endpoint is still open. The IN phase starts only
  // after the OUT endpoint is released.
  const std::vector<std::string> expected = {
      "events", "get OUT", "response 2", "interrupt", "burst 0", "interval 3 size 512", "open", "commit", "sleep 100",
      "prompt Start the USB trace and then press OK to schedule an Interrupt OUT transaction with the endpoint in NAK "
      "mode.",
      "events", "post 0 512 5 0", "wait 0 5", "ask", "clear", "cancel", "sleep 2", "close", "get IN", "response 2",
      "interrupt", "burst 0", "interval 3 size 512", "open", "commit", "sleep 100",
      "prompt Start the USB trace and then press OK to schedule an Interrupt IN transaction with the endpoint in NAK "
      "mode.",
      "events", "post 0 512 5 0", "wait 0 5", "ask", "clear", "cancel", "sleep 2", "close"};
  EXPECT_EQ(rig.endpoint.calls, expected);
  ASSERT_EQ(rig.questions.size(), 2u);
  EXPECT_EQ(rig.questions[0],
            "Stop the analyzer.\nInterval is 3, or 1 ms. \nWill the xHC retry the same OUT transaction in the next "
            "interval, and were no other transactions attempted within an interval?");
  EXPECT_EQ(rig.questions[1],
            "Stop the analyzer.\nInterval is 3, or 1 ms. \nWill the xHC retry the same IN transaction in the next "
            "interval, and were no other transactions attempted within an interval?");
  EXPECT_EQ(rig.Lines("Configuring endpoint [High  Interrupt  OUT interval 3]\n"), 2u);
  EXPECT_EQ(rig.Lines("Configuring endpoint [High  Interrupt  IN interval 3]\n"), 1u);
}

TEST(IntervalIterationTest, NrdyUnderOneMillisecondWaitsNothingAndAsksInMicroseconds) {
  RecordedIntervalRig rig;
  EXPECT_EQ(RunNrdyIntervalIteration(rig.Services(), kHigh, 2), 0);
  // 500 us is 0 whole milliseconds, and five times 0 is 0, so post and wait both get 0; the 2
  // counts OUT and IN.
  EXPECT_EQ(rig.Calls("post 0 512 0 0"), 2u);
  EXPECT_EQ(rig.Calls("wait 0 0"), 2u);
  // This form of the text has two spaces after "us." and no closing question mark, unlike the
  // millisecond form.
  EXPECT_EQ(rig.questions[0],
            "Stop the analyzer.\nInterval is 2, or 500 us.  \nWill the xHC retry the same OUT transaction in the next "
            "interval, and were no other transactions attempted within an interval");
  // Interval 14: 2048 ms, five of them.
  RecordedIntervalRig longer;
  EXPECT_EQ(RunNrdyIntervalIteration(longer.Services(), kHigh, 14), 0);
  EXPECT_EQ(longer.Calls("wait 0 10240"), 2u);
}

TEST(IntervalIterationTest, NrdyNoAnswersAssertAndCloseWithoutClearing) {
  struct Row {
    std::deque<bool> answers;
    std::vector<std::string> asserts;
    size_t inEndpoints;
  };
  // A No in the OUT phase gives 337 and 341 and skips IN altogether. A Yes followed by a No gives
  // 334 and 341; the one clear and the one cancel then come from the finished OUT phase.
  for (const Row& r : {Row{{false}, {"assert 337", "assert 341"}, 0}, Row{{true, false}, {"assert 334", "assert 341"}, 1}}) {
    RecordedIntervalRig rig;
    rig.answers = r.answers;
    EXPECT_EQ(RunNrdyIntervalIteration(rig.Services(), kHigh, 4), kFailed);
    std::vector<std::string> asserts;
    for (const auto& c : rig.endpoint.calls)
      if (c.rfind("assert", 0) == 0) asserts.push_back(c);
    EXPECT_EQ(asserts, r.asserts);
    EXPECT_EQ(rig.Calls("get IN"), r.inEndpoints);
    EXPECT_EQ(rig.Calls("clear"), r.inEndpoints);  // only the OUT phase's Yes cleared
    EXPECT_EQ(rig.endpoint.calls.back(), r.asserts.back());
    EXPECT_EQ(rig.Calls("cancel"), r.inEndpoints);
  }
}

TEST(IntervalIterationTest, NrdyFailures) {
  // A set-up that fails: closed, its line, its code.
  struct Row {
    const char* name;
    size_t failingPhase;  // 0 OUT, 1 IN
    RETURN_CODE commit;
    RETURN_CODE result;
    TEST_STATUS level;
  };
  // A refused commit comes back as 0x8000300C, a warning as itself. The line about the set-up is
  // logged at kError for OUT but at kInfo for IN.
  for (const Row& r : {Row{"OutRefused", 0, kHard, static_cast<RETURN_CODE>(0x8000300Cu), kError},
                       Row{"OutWarning", 0, kWarning, kWarning, kError},
                       Row{"InWarning", 1, kWarning, kWarning, kInfo}}) {
    RecordedIntervalRig rig;
    if (r.failingPhase == 0) rig.endpoint.commitResult = r.commit;
    if (r.failingPhase == 1) {
      // Only the IN phase's commit fails.
      auto services = rig.Services();
      int commits = 0;
      RETURN_CODE commitOfIn = r.commit;
      // Copied first and captured by value: the next statement overwrites services.getEndpoint,
      // and a reference to it would make the new function call itself without end.
      auto original = services.getEndpoint;
      services.getEndpoint = [&, original](uint8_t direction, INTERVAL_ENDPOINT_SERVICES& endpoint) {
        const RETURN_CODE found = original(direction, endpoint);
        // The direction is captured by value because it is a parameter that is gone by the time
        // the commit runs; the variables captured by reference live until the end of this block.
        // The replacement does not add "commit" to the trace.
        endpoint.commit = [&, direction] {
          ++commits;
          return direction == 1 ? commitOfIn : 0;
        };
        return found;
      };
      EXPECT_EQ(RunNrdyIntervalIteration(services, kHigh, 4), r.result) << r.name;
    } else {
      EXPECT_EQ(RunNrdyIntervalIteration(rig.Services(), kHigh, 4), r.result) << r.name;
    }
    EXPECT_TRUE(rig.Logged("Error setting up EP configuration for test\n", r.level)) << r.name;
    EXPECT_EQ(rig.endpoint.calls.back(), "close") << r.name;
  }

  // The post fails: its line, closed, 0x80000000.
  RecordedIntervalRig posting;
  posting.postResults = {kHard};
  EXPECT_EQ(RunNrdyIntervalIteration(posting.Services(), kHigh, 4), kFailed);
  EXPECT_TRUE(posting.Logged("Posting of Write Failed sz (0x00000200) (General failure)[0x80000005]\n", kFail));
  EXPECT_TRUE(posting.Logged("Scheduling an Interrupt OUT transaction with the endpoint in NAK mode.\n", kInfo));
  EXPECT_EQ(posting.endpoint.calls.back(), "close");
  EXPECT_EQ(posting.Calls("cancel"), 0u);

  // The clear refused: said, the iteration still passes.
  RecordedIntervalRig refused;
  // A refused clear is logged once per phase, hence 2, and does not change the result.
  refused.clearResult = kHard;
  EXPECT_EQ(RunNrdyIntervalIteration(refused.Services(), kHigh, 4), 0);
  EXPECT_EQ(refused.Lines("Error trying to update compliance device EP characteristics General failure [0x80000005]\n"),
            2u);
  // A clear that warns is no refusal.
  RecordedIntervalRig warned;
  warned.clearResult = kWarning;
  EXPECT_EQ(RunNrdyIntervalIteration(warned.Services(), kHigh, 4), 0);
  EXPECT_EQ(warned.endpoint.logger.All().find("Error trying"), std::string::npos);

  // No IN endpoint.
  RecordedIntervalRig noIn;
  // The first lookup, OUT, succeeds and the second, IN, fails, so a whole OUT phase runs before
  // the failure.
  noIn.endpointResults = {0, kHard};
  EXPECT_EQ(RunNrdyIntervalIteration(noIn.Services(), kHigh, 4), static_cast<RETURN_CODE>(0x80003005u));
}

TEST(IntervalIterationTest, TimeoutIterationSetsCErrAndAsksForThreeAttempts) {
  RecordedIntervalRig rig;
  EXPECT_EQ(RunTimeoutIntervalIteration(rig.Services(), kHigh, 5), 0);
  // Mode 4 goes with an error count of 3 set before each open, and the post and wait use the long
  // limits, 30000 and 0xFFFFFFFF, instead of five periods. Unlike the NRDY iteration, the OUT
  // phase has no second "events" between its prompt and its post; the IN phase has one.
  const std::vector<std::string> expected = {
      "events", "get OUT", "response 4", "interrupt", "burst 0", "interval 5 size 512", "cerr 3", "open", "commit",
      "sleep 100",
      "prompt Start the USB trace and then press OK to schedule an Interrupt OUT transaction with the endpoint in "
      "Timeout mode.",
      "post 0 512 30000 0", "wait 0 4294967295", "ask", "clear", "cancel", "sleep 2", "close", "get IN", "response 4",
      "interrupt", "burst 0", "interval 5 size 512", "cerr 3", "open", "commit", "sleep 100",
      "prompt Start the USB trace and then press OK to schedule an Interrupt IN transaction with the endpoint in "
      "Timeout mode.",
      "events", "post 0 512 30000 0", "wait 0 4294967295", "ask", "clear", "cancel", "sleep 2", "close"};
  EXPECT_EQ(rig.endpoint.calls, expected);
  EXPECT_EQ(rig.questions[0],
            "Stop the analyzer.\nInterval is 5, or 4 ms. \nDid the xHC attempt the same OUT transaction a total of 3 "
            "times in the same or subsequent intervals?");
  EXPECT_EQ(rig.questions[1],
            "Stop the analyzer.\nInterval is 5, or 4 ms. \nDid the xHC attempt the same IN transaction a total of 3 "
            "times in the same or subsequent intervals?");
  // The two lines differ only in one trailing newline, and Logged compares the full text, so both
  // have to be present.
  EXPECT_TRUE(rig.Logged("User reported that that the transaction was attempted Cerr times.\n", kInfo));
  EXPECT_TRUE(rig.Logged("User reported that that the transaction was attempted Cerr times.\n\n", kInfo));

  // On a MUTT the time-out endpoint stands in: no commit, undone before the close.
  RecordedIntervalRig mutt;
  // The flag is read when the set-up runs, and both phases see it: two workarounds, two undos and
  // no commit at all.
  mutt.endpoint.mutt = true;
  EXPECT_EQ(RunTimeoutIntervalIteration(mutt.Services(), kHigh, 1), 0);
  EXPECT_EQ(mutt.Calls("commit"), 0u);
  EXPECT_EQ(mutt.Calls("workaround"), 2u);
  EXPECT_EQ(mutt.Calls("restore"), 2u);
  EXPECT_EQ(mutt.questions[0],
            "Stop the analyzer.\nInterval is 1, or 250 us. \nDid the xHC attempt the same OUT transaction a total of 3 "
            "times in the same or subsequent intervals?");
}

TEST(IntervalIterationTest, TimeoutNoAnswers) {
  RecordedIntervalRig out;
  // The OUT No ends the iteration with an assert, before any clear and before the IN endpoint is
  // asked for.
  out.answers = {false};
  EXPECT_EQ(RunTimeoutIntervalIteration(out.Services(), kHigh, 3), kFailed);
  EXPECT_EQ(out.endpoint.calls.back(), "assert 340");
  EXPECT_EQ(out.Calls("get IN"), 0u);
  EXPECT_EQ(out.Calls("clear"), 0u);

  RecordedIntervalRig in;
  // A No in the IN phase fails as well but raises no assert: it is logged at the abort level and
  // the endpoint is closed last.
  in.answers = {true, false};
  EXPECT_EQ(RunTimeoutIntervalIteration(in.Services(), kHigh, 3), kFailed);
  EXPECT_EQ(in.endpoint.calls.back(), "close");
  EXPECT_TRUE(in.Logged("User reported that that the transaction was not attempted Cerr times. \n", kAbort));
  for (const auto& c : in.endpoint.calls) EXPECT_NE(c.rfind("assert", 0), 0u) << c;
}

TEST(IntervalIterationTest, TimeoutFailures) {
  // The post fails: its own code comes back.
  RecordedIntervalRig posting;
  // OUT gets 0 and IN gets kHard. The code comes back as it is, where the NRDY iteration turns it
  // into 0x80000000.
  posting.postResults = {0, kHard};
  EXPECT_EQ(RunTimeoutIntervalIteration(posting.Services(), kHigh, 3), kHard);
  EXPECT_TRUE(posting.Logged("Posting of Write Failed sz (0x00000200) (General failure)[0x80000005]\n", kFail));
  EXPECT_TRUE(posting.Logged("Scheduling an Interrupt IN transaction with the endpoint in Timeout mode.\n", kInfo));
  EXPECT_EQ(posting.endpoint.calls.back(), "close");

  // The OUT set-up warns: said at error, closed, the warning returned.
  RecordedIntervalRig warned;
  warned.endpoint.commitResult = kWarning;
  EXPECT_EQ(RunTimeoutIntervalIteration(warned.Services(), kHigh, 3), kWarning);
  EXPECT_TRUE(warned.Logged("Error setting up EP configuration for test\n", kError));
  EXPECT_EQ(warned.endpoint.calls.back(), "close");

  // The IN set-up fails: its code, relying on the set-up's own close.
  RecordedIntervalRig in;
  auto services = in.Services();
  auto original = services.getEndpoint;
  services.getEndpoint = [&, original](uint8_t direction, INTERVAL_ENDPOINT_SERVICES& endpoint) {
    const RETURN_CODE found = original(direction, endpoint);
    // Only IN gets the failing open. The replacement writes "open" itself, as the recorder's own
    // lambda is no longer called.
    if (direction == 1) endpoint.open = [&in] {
      in.endpoint.calls.push_back("open");
      return kHard;
    };
    return found;
  };
  EXPECT_EQ(RunTimeoutIntervalIteration(services, kHigh, 3), static_cast<RETURN_CODE>(0x80003009u));
  EXPECT_EQ(in.endpoint.calls.back(), "close");
  EXPECT_EQ(in.Calls("close"), 2u);  // the OUT phase's release and the set-up's own

  // The clear refused: the clearing line, the iteration passes.
  RecordedIntervalRig refused;
  // Here a warning is enough to log the clear as failed, while the NRDY iteration passes over the
  // same code silently; the result stays 0 in both.
  refused.clearResult = kWarning;
  EXPECT_EQ(RunTimeoutIntervalIteration(refused.Services(), kHigh, 3), 0);
  EXPECT_EQ(refused.Lines("Failed to clear compliance device endpoint settings\n"), 2u);

  // No OUT endpoint.
  RecordedIntervalRig none;
  none.endpointResults = {kHard};
  EXPECT_EQ(RunTimeoutIntervalIteration(none.Services(), kHigh, 3), static_cast<RETURN_CODE>(0x80003005u));
  EXPECT_TRUE(none.Logged("Could not Find EndPoint\n", kAbort));
}

// ---------------------------------------------------------------- the exports

// An operator who counts what is put to them and answers every question No.
class CountingOperator : public CUserInput {
 public:
  using CUserInput::DisplayInfoToUser;
  using CUserInput::GetBooleanDecision;
  // The overrides would hide the base class's other overloads of these names; the using lines
  // above keep them callable.
  RETURN_CODE DisplayInfoToUser(const char16_t*, uint32_t, bool, CTUGuiEvent*, const char16_t*,
                                WINDOW_ARGS*) override {
    ++prompts;
    return 0;
  }
  RETURN_CODE GetBooleanDecision(const char16_t*, const char16_t*, const char16_t*, bool* answer, uint32_t,
                                 CTUGuiEvent*, WINDOW_ARGS*) override {
    // Prompts and questions share one counter, so a single zero shows that neither was put to the
    // operator.
    ++prompts;
    *answer = false;
    return 0;
  }
  RETURN_CODE TerminateDialog() override { return 0; }
  int prompts = 0;
};

// A suite that does not validate runs nothing: its status comes back, no
// test is started and the operator is not even asked for a device.
TEST(IntervalExportTest, AnInvalidSuiteStartsNoTestAndAsksNothing) {
  using Export = TEST_STATUS (*)(CXHCITestSuite*, uint8_t, uint8_t, uint8_t, uint8_t);
  for (const Export run : {Export{TD_5_16_InterruptIntervalTest}, Export{TD_5_17_IsochIntervalTest}}) {
    for (const TEST_STATUS validation : {kAbort, kFail | kAbort}) {
      auto suite = std::make_unique<ValidatedSuite>();
      auto* log = new CaptureLogger;  // the suite releases both with its other parts
      auto* input = new CountingOperator;
      suite->LoggerSlot() = log;
      suite->UserInputSlot() = input;
      suite->BindLoggerAndInput();
      // The suite is made current only after its logger and input are bound, and that is undone at
      // the end of the turn, before the suite is destroyed.
      SetCurrentSuite(suite.get());
      suite->validation = validation;
      EXPECT_EQ(run(suite.get(), kFull, 0, 0, 0), validation);
      EXPECT_EQ(input->prompts, 0);
      EXPECT_EQ(log->All().find("Start time: "), std::string::npos) << log->All();
      SetCurrentSuite(nullptr);
    }
  }
}

// An entry point called without a suite has nothing to run on: it aborts
// rather than reaching through the null suite.
TEST(IntervalExportTest, NoSuiteIsAnAbort) {
  using Export = TEST_STATUS (*)(CXHCITestSuite*, uint8_t, uint8_t, uint8_t, uint8_t);
  for (const Export run : {Export{TD_5_16_InterruptIntervalTest}, Export{TD_5_17_IsochIntervalTest}}) {
    EXPECT_EQ(run(nullptr, kFull, 0, 0, 0), kAbort);
  }
}

}  // namespace
