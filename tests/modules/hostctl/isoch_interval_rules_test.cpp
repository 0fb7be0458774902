// TD 5.17 without the rig: the ranges, payloads and period display as
// tables; the SuperMUTT-judged iteration over stand-in counters (the
// off-by-one retries and their bound, too little data, no MUTT, a failed
// post); the analyzer-judged iteration over scripted answers; the walk's
// pick, stop, abort and fold.
#include "suite_fixture.h"

#include <hostctl/isoch_interval.h>

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

using hostctltest::SuiteFixture;

// RETURN_CODE is signed, so a code with the top bit set is negative and reads as a failure. The
// Mutt table scripts this exact value as a last wait, because only it repeats the attempt;
// 0x80005001 ends the iteration instead.
constexpr RETURN_CODE kFail = static_cast<RETURN_CODE>(0x80000000u);

// Compares codes as unsigned, so that a failure matches literals such as 0x80000000u without a
// signed and unsigned mix.
uint32_t U(RETURN_CODE r) { return static_cast<uint32_t>(r); }

// ---- ranges, payloads, periods ----

struct RangeCase {
  // By the tests here 0 is low speed, 1 full, 2 high and 3 super; 4 and 9 expect the same range as
  // 3.
  uint8_t speed;
  size_t combinations;
  uint32_t firstPayload;
  uint32_t lastPayload;
};
class IsochIntervalRangeTest : public testing::TestWithParam<RangeCase> {};
// The last values are inclusive and mult and burst count from zero, hence the + 1 on each factor:
// high speed gives 1 * 3 * 16 = 48, super speed 3 * 16 * 16 = 768. A speed that does not run
// counts 0, yet its payload is still defined (512). The largest payload is packet size times both
// counts, 1024 * 3 * 16 = 49152.
TEST_P(IsochIntervalRangeTest, CombinationCountsAndPayloads) {
  const RangeCase c = GetParam();
  const ISOCH_INTERVAL_RANGE r = IsochIntervalRangeOf(c.speed);
  const size_t n = r.runs ? (r.lastMult + 1u) * (r.lastBurst + 1u) * (r.lastInterval - r.firstInterval + 1u) : 0;
  EXPECT_EQ(n, c.combinations);
  EXPECT_EQ(IsochIntervalPayload(c.speed, 0, 0), c.firstPayload);
  EXPECT_EQ(IsochIntervalPayload(c.speed, r.lastMult, r.lastBurst), c.lastPayload);
}
INSTANTIATE_TEST_SUITE_P(Speeds, IsochIntervalRangeTest,
                         testing::Values(RangeCase{0, 0, 512, 512}, RangeCase{1, 8, 512, 512},
                                         RangeCase{2, 48, 1024, 3072}, RangeCase{3, 768, 1024, 49152},
                                         RangeCase{4, 768, 1024, 49152}, RangeCase{9, 768, 1024, 49152}));

TEST(IsochIntervalRangeTest, IntervalBoundsPerSpeed) {
  EXPECT_FALSE(IsochIntervalRangeOf(0).runs);
  const ISOCH_INTERVAL_RANGE full = IsochIntervalRangeOf(1);
  EXPECT_EQ(full.firstInterval, 3);
  EXPECT_EQ(full.lastInterval, 10);
  const ISOCH_INTERVAL_RANGE high = IsochIntervalRangeOf(2);
  EXPECT_EQ(high.firstInterval, 0);
  EXPECT_EQ(high.lastInterval, 15);
  EXPECT_EQ(high.lastBurst, 2);
  EXPECT_EQ(high.lastMult, 0);
  // Mult and burst are zero-based here too: 1024 * (1 + 1) * (2 + 1) = 6144.
  EXPECT_EQ(IsochIntervalPayload(3, 1, 2), 6144u);
}

struct PeriodCase {
  int32_t interval;
  uint32_t shown;
  bool ms;
};
class IsochIntervalPeriodTest : public testing::TestWithParam<PeriodCase> {};
// The period is 125 us doubled interval times: 2 gives 500 us, 3 gives 1000 us and so switches to
// 1 ms, 15 gives 4096 ms. Interval -1 halves it to 62.5, shown cut to 62; the analyzer iteration
// names the period one step below a refused interval, so interval 0 needs this value.
TEST_P(IsochIntervalPeriodTest, WholeMillisecondsFromOneOn) {
  const ISOCH_INTERVAL_PERIOD p = IsochIntervalPeriod(GetParam().interval);
  EXPECT_EQ(p.shown, GetParam().shown);
  EXPECT_EQ(p.milliseconds, GetParam().ms);
}
INSTANTIATE_TEST_SUITE_P(Periods, IsochIntervalPeriodTest,
                         testing::Values(PeriodCase{-1, 62, false}, PeriodCase{0, 125, false},
                                         PeriodCase{2, 500, false}, PeriodCase{3, 1, true}, PeriodCase{4, 2, true},
                                         PeriodCase{15, 4096, true}));

// ---- stand-in rig ----

class IsochIntervalTest : public SuiteFixture {
 protected:
  // Each service records its call and answers from the fields below. The lambdas capture this and
  // read those fields when called, so a test may change them at any time before, or between, its
  // runs.
  void SetUp() override {
    SuiteFixture::SetUp();
    s.suite = suite.get();
    s.logAssertion = [this](uint32_t tag) { asserts.push_back(tag); };
    // Keeps the bounds in the order upper, lower, preset. The value is overwritten only on a code
    // that is not negative, so a failed pick leaves the caller's preset.
    s.pickInterval = [this](uint32_t& value, uint32_t upper, uint32_t lower) {
      pickBounds = {upper, lower, value};
      if (pickCode >= 0) value = pickAnswer;
      return pickCode;
    };
    // The count goes up before the comparison, so abortAtUpdate = 2 aborts at the second call, and
    // the default -1 is never reached.
    s.update = [this] { return ++updates == abortAtUpdate ? static_cast<RETURN_CODE>(0x90000000u) : 0; };
    s.startTrace = [this] { ++traces; };
    // The first entry of answers whose key occurs in the question decides, in the map's sorted key
    // order; a question that matches none is answered Yes. Keys should therefore not overlap
    // within one question.
    s.ask = [this](const std::string& q) {
      questions.push_back(q);
      for (const auto& [part, yes] : answers)
        if (q.find(part) != std::string::npos) return yes;
      return true;
    };
    s.setUp = [this](uint8_t speed, const ISOCH_INTERVAL_COMBINATION& c, bool buffersFirst) {
      setUps.push_back({speed, c.interval, c.mult, c.maxBurst, buffersFirst});
      return setUpResult;
    };
    // The post is recorded before it fails, so posts counts the failed one as well. The default
    // failingPost of -1 equals no k, since k is unsigned and widens to int.
    s.post = [this](uint8_t k, uint32_t length, uint32_t options) {
      posts.push_back({k, length, options});
      return k == failingPost ? static_cast<RETURN_CODE>(0x80000005u) : 0;
    };
    // Only the wait for transfer 3 is scripted; the others succeed. The queue gives one code per
    // attempt and keeps its final entry, so a single entry answers every attempt.
    s.wait = [this](uint8_t k) {
      waits.push_back(k);
      if (k != 3 || lastWaits.empty()) return RETURN_CODE{0};
      const RETURN_CODE w = lastWaits.front();
      if (lastWaits.size() > 1) lastWaits.pop_front();
      return w;
    };
    s.release = [this] { ++releases; };
    // The mode is recorded even when no MUTT answers, so the size of modes counts arming attempts,
    // not successes.
    s.armMutt = [this](uint16_t mode) {
      modes.push_back(mode);
      return muttThere;
    };
    // With no readings scripted this reports success and leaves the array as the caller passed it;
    // the row UnfilledCountersReadZero relies on that. Otherwise the last reading repeats, as with
    // lastWaits.
    s.readMuttCounters = [this](std::array<uint16_t, 4>& c) {
      if (!muttThere) return false;
      if (readings.empty()) return true;
      c = readings.front();
      if (readings.size() > 1) readings.pop_front();
      return true;
    };
  }
  bool Logged(const std::string& text) const { return log->All().find(text) != std::string::npos; }
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : log->lines) n += l.text.find(text) != std::string::npos;
    return n;
  }
  // Gives the status of the first line that contains the text, across all runs of the test, and 0
  // when there is none. An expected level of 0 therefore also passes when no such line was logged.
  TEST_STATUS LevelOf(const std::string& text) const {
    for (const auto& l : log->lines)
      if (l.text.find(text) != std::string::npos) return l.status;
    return 0;
  }

  struct SetUpCall {
    uint8_t speed, interval, mult, burst;
    bool buffersFirst;
  };
  struct PostCall {
    uint8_t k;
    uint32_t length, options;
  };
  ISOCH_INTERVAL_SERVICES s;
  std::vector<uint32_t> asserts;
  std::array<uint32_t, 3> pickBounds{};
  uint32_t pickAnswer = 0;
  RETURN_CODE pickCode = 0;
  int updates = 0;
  int abortAtUpdate = -1;
  int traces = 0;
  // Keyed by a fragment of the question, not its whole text; an empty map means Yes to everything.
  std::map<std::string, bool> answers;
  std::vector<std::string> questions;
  std::vector<SetUpCall> setUps;
  RETURN_CODE setUpResult = 0;
  std::vector<PostCall> posts;
  int failingPost = -1;
  std::vector<uint8_t> waits;
  std::deque<RETURN_CODE> lastWaits;
  int releases = 0;
  std::vector<uint16_t> modes;
  bool muttThere = true;
  std::deque<std::array<uint16_t, 4>> readings;
};

// ---- the SuperMUTT-judged iteration ----

struct MuttCase {
  const char* name;
  uint8_t speed;
  uint8_t interval;
  std::vector<std::array<uint16_t, 4>> readings;  // per attempt, the last one repeats
  std::vector<RETURN_CODE> lastWaits;             // W per attempt, the last one repeats
  uint32_t result;
  // Counted by how often the MUTT was armed, the first attempt included, so 3 means two retries.
  size_t attempts;
  std::vector<std::string> lines;  // each logged
  std::vector<uint32_t> asserts;
};

// Joins the recording fixture with the row parameter; gtest builds a new fixture for each row, so
// no counts or log lines carry over.
class MuttIterationTable : public IsochIntervalTest, public testing::WithParamInterface<MuttCase> {};

// Each attempt arms once and posts four transfers, but the release comes once for the whole
// iteration, however many attempts it took. The assertion list is compared whole, so an empty list
// in a row means that none may be logged.
TEST_P(MuttIterationTable, TheCountersDecide) {
  const MuttCase& c = GetParam();
  readings.assign(c.readings.begin(), c.readings.end());
  lastWaits.assign(c.lastWaits.begin(), c.lastWaits.end());
  EXPECT_EQ(U(RunMuttIsochIntervalIteration(s, c.speed, c.interval, 0, 0)), c.result) << log->All();
  EXPECT_EQ(modes.size(), c.attempts) << "armed once an attempt";
  EXPECT_EQ(posts.size(), 4 * c.attempts);
  for (const std::string& line : c.lines) EXPECT_TRUE(Logged(line)) << line << "\n" << log->All();
  EXPECT_EQ(asserts, c.asserts);
  EXPECT_EQ(releases, 1);
}

// Fills counter 3, which has no line of its own. At this value it also stays out of the total: {8,
// 7, 7, 0xFFFF} adds up to 22, while {8, 7, 7, 1} adds up to 23.
constexpr uint16_t kUnused = 0xFFFF;

// A right counter is 2 to the interval, 8 at interval 3, so three should total 24. One below is
// off by one; one above, such as 9, is plainly incorrect. Once a counter is off by one the total
// decides: 23 to 25 is retried, up to three attempts, and then ends with 0, while 22 or 26 fails
// at once. Without an off-by-one counter the total fails nothing: {8, 16, 8} adds up to 32 and
// still returns 0. In the failing rows tag 342 appears at full and high speed but not at super
// speed.
INSTANTIATE_TEST_SUITE_P(
    Rows, MuttIterationTable,
    testing::Values(
        MuttCase{"AllThreeRight", 2, 3, {{8, 8, 8, kUnused}}, {0}, 0, 1, {"Isochronous Transfer Successful!"}, {}},
        MuttCase{"FullSpeedIntervalFive", 1, 5, {{32, 32, 32, kUnused}}, {0}, 0, 1,
                 {"Isochronous Transfer Successful!"}, {}},
        MuttCase{"OneOffByOneEveryTime", 2, 3, {{8, 8, 7, kUnused}}, {0}, 0, 3,
                 {"MUTT Interval Counter 2 off by one", "\nCounter off by one - retry: 1 of 3",
                  "\nCounter off by one - retry: 2 of 3"},
                 {}},
        MuttCase{"OneOffByOneThenRight", 2, 4, {{15, 16, 16, kUnused}, {16, 16, 16, kUnused}}, {0}, 0, 2,
                 {"MUTT Interval Counter 0 off by one", "Isochronous Transfer Successful!"}, {}},
        MuttCase{"TwoOffByOneAtHighSpeed", 2, 3, {{8, 7, 7, kUnused}}, {0}, 0x80000000u, 1,
                 {"Data transfer incorrect."}, {0, 252, 342}},
        MuttCase{"TwoOffByOneAtFullSpeed", 1, 3, {{7, 8, 7, kUnused}}, {0}, 0x80000000u, 1,
                 {"Data transfer incorrect."}, {0, 252, 342}},
        MuttCase{"TwoOffByOneAtSuperSpeed", 3, 3, {{8, 7, 7, kUnused}}, {0}, 0x80000000u, 1,
                 {"Data transfer incorrect."}, {0, 252}},
        // The total counts a counter 3 that holds a value, within one.
        MuttCase{"TwoOffByOneMadeUpByCounterThree", 2, 3, {{8, 7, 7, 1}}, {0}, 0, 3,
                 {"MUTT Interval Counter 1 off by one"}, {}},
        MuttCase{"OneOffByOneAndOneLongWithinTheTotal", 2, 3, {{7, 9, 8, kUnused}}, {0}, 0, 3,
                 {"MUTT Interval Counter 0 off by one", "Interval 1 incorrect"}, {}},
        // The total's upper bound: one over the three periods is still within
        // one and retried; two over is a transfer gone wrong.
        MuttCase{"OneOffByOneAndOneLongOneOverTheTotal", 2, 3, {{7, 10, 8, kUnused}}, {0}, 0, 3,
                 {"MUTT Interval Counter 0 off by one", "\nCounter off by one - retry: 2 of 3"}, {}},
        MuttCase{"OneOffByOneAndOneLongTwoOverTheTotal", 2, 3, {{7, 11, 8, kUnused}}, {0}, 0x80000000u, 1,
                 {"Data transfer incorrect."}, {0, 252, 342}},
        MuttCase{"AWrongCounterFailsItsLineNotTheIteration", 2, 3, {{8, 16, 8, kUnused}}, {0}, 0, 1,
                 {"Interval 1 incorrect", "Isochronous Transfer Successful!"}, {}},
        MuttCase{"UnfilledCountersReadZero", 2, 3, {}, {0}, 0, 1,
                 {"Interval 0 incorrect", "Interval 1 incorrect", "Interval 2 incorrect"}, {}},
        MuttCase{"IntervalZeroOffByOneIsZero", 2, 0, {{1, 1, 0, kUnused}}, {0}, 0, 3,
                 {"MUTT Interval Counter 2 off by one"}, {}},
        MuttCase{"TheLongestInterval", 2, 15, {{32768, 32768, 32768, kUnused}}, {0}, 0, 1,
                 {"Isochronous Transfer Successful!"}, {}},
        // A last wait that fails with exactly 0x80000000 repeats the attempt,
        // three attempts at most; the iteration then ends with it.
        MuttCase{"AFailingWaitEndsAfterThreeAttempts", 2, 3, {{8, 8, 8, kUnused}}, {kFail}, 0x80000000u, 3, {}, {}},
        MuttCase{"AFailingWaitThenAGoodOne", 2, 3, {{8, 8, 8, kUnused}}, {kFail, 0}, 0, 2,
                 {"Isochronous Transfer Successful!"}, {}},
        MuttCase{"AnotherFailedWaitEndsTheIteration", 2, 3, {{8, 8, 8, kUnused}},
                 {static_cast<RETURN_CODE>(0x80005001u)}, 0x80005001u, 1, {"Isochronous Transfer Successful!"}, {}},
        MuttCase{"OffByOneWithAFailingWaitEndsWithTheWait", 2, 3, {{8, 8, 7, kUnused}}, {kFail}, 0x80000000u, 3,
                 {"\nCounter off by one - retry: 2 of 3"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Burst 2 makes the payload 1024 * 3 = 3072 bytes, which both the posts and the scheduling line
// must show.
TEST_F(IsochIntervalTest, TheMuttIterationLogsItsStepsAndPostsFourTransfersOfThePayload) {
  readings = {{{8, 8, 8, kUnused}}};
  EXPECT_EQ(RunMuttIsochIntervalIteration(s, 2, 3, 0, 2), 0);
  ASSERT_EQ(setUps.size(), 1u);
  EXPECT_TRUE(setUps[0].buffersFirst);
  EXPECT_EQ(setUps[0].burst, 2);
  EXPECT_EQ(modes, (std::vector<uint16_t>{4}));
  ASSERT_EQ(posts.size(), 4u);
  for (uint8_t k = 0; k < 4; ++k) {
    EXPECT_EQ(posts[k].k, k);
    EXPECT_EQ(posts[k].length, 3072u);
    // Options differ by position: the first three transfers carry 4 and the last carries 0.
    EXPECT_EQ(posts[k].options, k == 3 ? 0u : 4u);
  }
  EXPECT_EQ(waits, (std::vector<uint8_t>{0, 1, 2, 3}));
  for (const char* line : {"Device Speed is High Endpoint Type is Isochronous\n", "Enabling MUTT Isoch Validation.",
                           "Scheduling four 3072 byte transfers.", "Getting Interval Information from MUTT."})
    EXPECT_TRUE(Logged(line)) << line;
  // Level 0 here means that LevelOf found no such line.
  EXPECT_EQ(LevelOf("off by one"), 0u);
  EXPECT_FALSE(Logged("incorrect")) << "right counters, and counter 3 is never judged";
  EXPECT_EQ(log->lines.back().text, "\n") << "the line end closes the iteration";
}

// The log is not cleared between the three runs, so each text looked up must first appear at the
// level expected. In the first reading 7 is one short of 8 and gets the warning level, while 16 is
// wrong by more and gets the fail level.
TEST_F(IsochIntervalTest, LevelsOfTheCounterLines) {
  readings = {{{7, 16, 8, kUnused}}};
  (void)RunMuttIsochIntervalIteration(s, 2, 3, 0, 0);
  EXPECT_EQ(LevelOf("MUTT Interval Counter 0 off by one"), 0x20000000u);
  EXPECT_EQ(LevelOf("Interval 1 incorrect"), 0x80000000u);
  readings = {{{8, 7, 7, kUnused}}};
  (void)RunMuttIsochIntervalIteration(s, 2, 3, 0, 0);
  EXPECT_EQ(LevelOf("Data transfer incorrect."), 0x80000000u);
  readings = {{{8, 8, 8, kUnused}}};
  (void)RunMuttIsochIntervalIteration(s, 2, 3, 0, 0);
  EXPECT_EQ(LevelOf("Isochronous Transfer Successful!"), 0x04000000u);
}

// The missing MUTT is found while arming, after the set-up, so nothing is posted but the release
// is still due.
TEST_F(IsochIntervalTest, NoMuttFailsTheIteration) {
  muttThere = false;
  EXPECT_EQ(U(RunMuttIsochIntervalIteration(s, 2, 3, 0, 0)), 0x80000000u);
  EXPECT_EQ(LevelOf("No MUTT found"), 0x80000000u);
  EXPECT_TRUE(posts.empty());
  EXPECT_EQ(releases, 1);
}

// Transfer 0 is already under way when transfer 1 fails to post, so it must be waited for before
// the release; 1 itself never started and is not waited for. The iteration returns the general
// 0x80000000, and the post's own 0x80000005 appears only in the log line. The size there is 0x400,
// one packet of 1024 bytes.
TEST_F(IsochIntervalTest, ASecondPostThatFailsWaitsForTheFirstAndEndsTheIteration) {
  failingPost = 1;
  EXPECT_EQ(U(RunMuttIsochIntervalIteration(s, 2, 3, 0, 0)), 0x80000000u);
  EXPECT_EQ(posts.size(), 2u);
  EXPECT_EQ(waits, (std::vector<uint8_t>{0}));
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(modes.size(), 1u) << "no further attempt";
  EXPECT_TRUE(Logged("Posting of Write Failed sz (0x00000400) ("));
  EXPECT_TRUE(Logged(")[0x80000005]\n"));
  EXPECT_EQ(LevelOf("Posting of Write Failed"), 0x80000000u);
  EXPECT_FALSE(Logged("Getting Interval Information from MUTT."));
}

// The set-up's code is passed on unchanged by both iterations, and each releases even though its
// set-up failed, which brings the count to 2. The analyzer iteration also accepts a null stop
// pointer.
TEST_F(IsochIntervalTest, AFailedSetUpEndsTheIterationWithItsCodeAndReleases) {
  setUpResult = static_cast<RETURN_CODE>(0x80003009u);
  EXPECT_EQ(U(RunMuttIsochIntervalIteration(s, 2, 3, 0, 0)), 0x80003009u);
  EXPECT_TRUE(modes.empty());
  EXPECT_TRUE(posts.empty());
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(U(RunAnalyzerIsochIntervalIteration(s, 2, 3, 0, 0, nullptr)), 0x80003009u);
  EXPECT_EQ(traces, 0);
  EXPECT_EQ(releases, 2);
}

// ---- the analyzer-judged iteration ----

struct AnalyzerCase {
  const char* name;
  uint8_t speed, interval, mult, burst;
  std::map<std::string, bool> answers;
  uint32_t result;
  // Set when the operator says that the controller does not support the interval: the result stays
  // 0, and the walk should go no further.
  bool stop;
  size_t questions;
  std::vector<uint32_t> asserts;
  // Null when the row checks no log line.
  const char* line;
};

class AnalyzerIterationTable : public IsochIntervalTest, public testing::WithParamInterface<AnalyzerCase> {};

// Fragments that pick out one question each. A No to the first leads to the support question
// instead of the other two, which is why those rows expect two questions.
const char* const kQ1 = "Is the interval between transfers";
const char* const kSupport = "Does the host controller support";
const char* const kQ2 = "Was only one transfer";
const char* const kQ3 = "Were the number of data packets";

// Every row starts one trace and releases once, whichever answer ends the questions.
TEST_P(AnalyzerIterationTable, TheAnswersDecide) {
  const AnalyzerCase& c = GetParam();
  answers = c.answers;
  bool stop = false;
  EXPECT_EQ(U(RunAnalyzerIsochIntervalIteration(s, c.speed, c.interval, c.mult, c.burst, &stop)), c.result);
  EXPECT_EQ(stop, c.stop);
  EXPECT_EQ(questions.size(), c.questions);
  EXPECT_EQ(asserts, c.asserts);
  if (c.line) {
    EXPECT_TRUE(Logged(c.line)) << log->All();
  }
  EXPECT_EQ(traces, 1);
  EXPECT_EQ(releases, 1);
}

// The supported maximum is the period one interval below the refused one: interval 3 is 1 ms, so
// 500 us; interval 5 is 4 ms, so 2 ms. The packet question is asked only up to three packets,
// (mult + 1) * (burst + 1): mult 0 with burst 2 makes 3 and asks, mult 1 with burst 1 makes 4 and
// does not. There a scripted No to it changes nothing. A wrong packet count logs tag 0, and at
// high speed 342 as well.
INSTANTIATE_TEST_SUITE_P(
    Rows, AnalyzerIterationTable,
    testing::Values(
        AnalyzerCase{"AllYes", 2, 3, 0, 2, {}, 0, false, 3, {},
                     "User reported the correct number of packets were transferred"},
        AnalyzerCase{"WrongIntervalOnAControllerThatSupportsIt", 2, 3, 0, 0, {{kQ1, false}}, 0x80000000u, false, 2, {},
                     "User Reported that the interval between transfers was incorrect\n"},
        AnalyzerCase{"IntervalBeyondWhatTheControllerSupportsStops", 2, 3, 0, 0, {{kQ1, false}, {kSupport, false}}, 0,
                     true, 2, {}, "\n\nHost controller supports a maximum interval of 500 us\n"},
        AnalyzerCase{"TheLargestSupportedInMilliseconds", 2, 5, 0, 0, {{kQ1, false}, {kSupport, false}}, 0, true, 2,
                     {}, "\n\nHost controller supports a maximum interval of 2 ms\n"},
        AnalyzerCase{"TwoTdsInAnInterval", 2, 3, 0, 0, {{kQ2, false}}, 0x80000000u, false, 2, {252}, nullptr},
        AnalyzerCase{"WrongPacketCountAtHighSpeed", 2, 3, 0, 1, {{kQ3, false}}, 0x80000000u, false, 3, {0, 342},
                     nullptr},
        AnalyzerCase{"WrongPacketCountAtSuperSpeed", 3, 3, 0, 0, {{kQ3, false}}, 0x80000000u, false, 3, {0}, nullptr},
        AnalyzerCase{"MoreThanThreePacketsAskNoThirdQuestion", 3, 3, 1, 2, {{kQ3, false}}, 0, false, 2, {},
                     "User reported that only one TD was executed within each Endpoint Service Interval Time (ESIT).\n"},
        AnalyzerCase{"FourPacketsAskNoThirdQuestion", 3, 3, 1, 1, {{kQ3, false}}, 0, false, 2, {}, nullptr},
        AnalyzerCase{"ThreePacketsAskTheThird", 3, 3, 0, 2, {{kQ3, false}}, 0x80000000u, false, 3, {0}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The texts are compared whole, so the spaces before a line break count too. Burst 2 gives both
// the 3072 bytes and the 3 packets.
TEST_F(IsochIntervalTest, TheQuestionsCarryThePeriodInItsForm) {
  (void)RunAnalyzerIsochIntervalIteration(s, 2, 2, 0, 2, nullptr);
  ASSERT_EQ(questions.size(), 3u);
  EXPECT_EQ(questions[0], "Stop the analyzer.\nInterval is 2, or 500 us.\nIs the interval between transfers 500 us?");
  EXPECT_EQ(questions[1],
            "Interval is 2, or 500 us.  \nWas only one transfer of size 3072 bytes executed within each interval?");
  EXPECT_EQ(questions[2],
            "Interval is 2, or 500 us.\nWere the number of data packets transferred in each service interval equal to "
            "3?");
  // Questions pile up across runs and must be cleared for the indices to start at 0 again; setUps
  // is left alone and so holds both runs.
  questions.clear();
  answers = {{kQ1, false}, {kSupport, false}};
  (void)RunAnalyzerIsochIntervalIteration(s, 2, 15, 0, 0, nullptr);
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0],
            "Stop the analyzer.\nInterval is 15, or 4096 ms.\nIs the interval between transfers 4096 ms?");
  EXPECT_EQ(questions[1], "Does the host controller support an Interval >= 4096 ms ?\n");
  ASSERT_EQ(setUps.size(), 2u);
  EXPECT_FALSE(setUps[0].buffersFirst) << "the analyzer run takes its buffers after the endpoint";
}

// The very first post fails, so no transfer is under way and there is nothing to wait for, unlike
// a failure at the second post.
TEST_F(IsochIntervalTest, AFailedPostEndsTheAnalyzerIterationWithoutQuestions) {
  failingPost = 0;
  EXPECT_EQ(U(RunAnalyzerIsochIntervalIteration(s, 2, 3, 0, 0, nullptr)), 0x80000000u);
  EXPECT_TRUE(questions.empty());
  EXPECT_TRUE(waits.empty());
}

// ---- the walk ----

TEST_F(IsochIntervalTest, LowSpeedFailsAtOnceWithoutALine) {
  // The bare fail code comes back, without the base 1 that a failed walk carries (0x80000001),
  // because the speed is refused before anything is set up.
  EXPECT_EQ(RunIsochIntervalTest(s, 0, 0, 1), 0x80000000u);
  EXPECT_TRUE(log->lines.empty());
  EXPECT_TRUE(setUps.empty());
}

TEST_F(IsochIntervalTest, FullSpeedWalksIntervalsThreeToTen) {
  // These counters are right for interval 3 alone. From 4 on they are off by more than one, which
  // marks their lines but does not fail the iteration, so the walk still reaches 10.
  readings = {{{8, 8, 8, kUnused}}};
  (void)RunIsochIntervalTest(s, 1, 0, 1);
  ASSERT_EQ(setUps.size(), 8u);
  EXPECT_EQ(setUps.front().interval, 3);
  EXPECT_EQ(setUps.back().interval, 10);
  EXPECT_TRUE(Logged("Testing xHCI Isoch Endpoint Mult values 0 to 0\n"));
  EXPECT_TRUE(Logged("Testing xHCI Isoch Endpoint Burst values 0 to 0\n"));
  EXPECT_TRUE(Logged("Testing xHCI Isoch Endpoint Interval values 3 to 10\n"));
}

// Interval changes fastest, then burst, then mult, so a set-up's index is mult * 256 + burst * 16
// + interval. Index 16 is the first with burst 1, index 256 the first with mult 1, and the last is
// 767. A walk without failures returns the base 1.
TEST_F(IsochIntervalTest, SuperSpeedWalksMultOutsideBurstOutsideInterval) {
  answers = {};
  EXPECT_EQ(RunIsochIntervalTest(s, 3, 0, 0), 1u);
  ASSERT_EQ(setUps.size(), 768u);
  EXPECT_EQ(setUps[1].interval, 1);
  EXPECT_EQ(setUps[16].burst, 1);
  EXPECT_EQ(setUps[16].interval, 0);
  EXPECT_EQ(setUps[256].mult, 1);
  EXPECT_EQ(setUps[256].burst, 0);
  EXPECT_EQ(setUps.back().mult, 2);
  EXPECT_EQ(setUps.back().burst, 15);
  EXPECT_EQ(setUps.back().interval, 15);
  EXPECT_TRUE(Logged("Testing xHCI Isoch Endpoint Mult values 0 to 2\n"));
  EXPECT_TRUE(Logged("Testing xHCI Isoch Endpoint Burst values 0 to 15\n"));
}

// The third argument asks for one interval. The question offers 15 down to 0 with preset 0, and
// the answer replaces both ends of the interval range; the bursts 0 to 2 are still walked, which
// leaves three set-ups.
TEST_F(IsochIntervalTest, ThePickedIntervalAloneAtHighSpeed) {
  pickAnswer = 5;
  answers = {};
  (void)RunIsochIntervalTest(s, 2, 1, 0);
  EXPECT_EQ(LevelOf("Not running complete test\n"), 0x40000000u);
  EXPECT_EQ(pickBounds, (std::array<uint32_t, 3>{15, 0, 0}));
  ASSERT_EQ(setUps.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(setUps[i].interval, 5);
    EXPECT_EQ(setUps[i].burst, i);
  }
  EXPECT_TRUE(Logged("Testing xHCI Isoch Endpoint Interval values 5 to 5\n"));
}

// The offered 9 must not be taken, as the question failed; the preset is full speed's lowest
// interval, 3. One iteration still runs before the kept code ends the walk.
TEST_F(IsochIntervalTest, AFailedPickKeepsThePresetAndItsCode) {
  pickCode = static_cast<RETURN_CODE>(0x80000000u);
  pickAnswer = 9;
  EXPECT_EQ(RunIsochIntervalTest(s, 1, 1, 0), 0x80000001u);
  ASSERT_EQ(setUps.size(), 1u) << "the failed question's code ends the walk after one";
  EXPECT_EQ(setUps[0].interval, 3);
}

// The iteration's 0x80000000 joins the base 1, giving 0x80000001, and no second combination is set
// up.
TEST_F(IsochIntervalTest, AFailedIterationEndsTheWalk) {
  answers = {{kQ2, false}};
  EXPECT_EQ(RunIsochIntervalTest(s, 2, 0, 0), 0x80000001u);
  EXPECT_EQ(setUps.size(), 1u);
}

// The refused interval returns 0 with the stop flag set, so the base 1 stands alone as the result.
TEST_F(IsochIntervalTest, TheStopFlagEndsTheWalkWithoutAFailure) {
  answers = {{kQ1, false}, {kSupport, false}};
  EXPECT_EQ(RunIsochIntervalTest(s, 2, 0, 0), 1u);
  EXPECT_EQ(setUps.size(), 1u);
  EXPECT_EQ(updates, 0) << "the stop comes before the abort check";
}

// The abort check follows each iteration, so aborting at the second check leaves two set-ups. The
// result is exactly 0x40000000: the base 1 is gone, unlike in the failure cases.
TEST_F(IsochIntervalTest, AnOperatorAbortReplacesTheBase) {
  abortAtUpdate = 2;
  EXPECT_EQ(RunIsochIntervalTest(s, 2, 0, 0), 0x40000000u);
  EXPECT_EQ(setUps.size(), 2u);
}

// Here the codes come from an iteration, so they are folded onto the base 1 rather than replacing
// it. The same 0x90000000 that gives 0x40000000 from the abort check gives 0xC0000001 from a
// set-up.
TEST_F(IsochIntervalTest, TheFoldOfWarningsAndAborts) {
  setUpResult = static_cast<RETURN_CODE>(0xC0000000u);
  EXPECT_EQ(RunIsochIntervalTest(s, 2, 0, 0), 0x08000001u) << "a warning code: no fail bit";
  // Drops the set-ups of the first walk, so that the size checked below belongs to the second
  // alone.
  setUps.clear();
  setUpResult = static_cast<RETURN_CODE>(0x90000000u);
  EXPECT_EQ(RunIsochIntervalTest(s, 2, 0, 0), 0xC0000001u);
  EXPECT_EQ(setUps.size(), 1u);
}

// A return of 2 is what both functions give for a null suite, so the calls with a suite are only
// required to return something else.
TEST_F(IsochIntervalTest, TheParameterLinesAndTheLineEnd) {
  const uint8_t interval = 4, burst = 1;
  const uint32_t packet = 1024;
  EXPECT_NE(LogIsochTestParameters(suite.get(), interval, packet, burst), 2u);
  EXPECT_EQ(Text(0), "Test Parameters:\n   bInterval : 4\n   MaxPacketSize : 1024\n   BurstSize : 1");
  EXPECT_NE(LogInfoLineEnd(suite.get()), 2u);
  EXPECT_EQ(Text(1), "\n");
  // Only this bit is tested, since the status may carry others.
  EXPECT_EQ(log->lines[1].status & 0x04000000u, 0x04000000u);
  EXPECT_EQ(LogIsochTestParameters(nullptr, interval, packet, burst), 2u);
  EXPECT_EQ(LogInfoLineEnd(nullptr), 2u);
}

// Without an operator nothing can be asked: a question counts as No and no
// Interval is picked; without test services there is no MUTT to arm or read.
TEST_F(IsochIntervalTest, WithoutAnOperatorEveryQuestionCountsAsNo) {
  // Uses the services built for the suite, not the recording ones in s, so nothing set in the
  // fixture's fields applies here.
  const ISOCH_INTERVAL_SERVICES rig = RigIsochIntervalServices(suite.get());
  EXPECT_FALSE(rig.ask("Was the interval between transfers correct?"));
  uint32_t picked = 5;
  // The pick must fail with a negative code and leave the preset 5, which is what the walk relies
  // on when it keeps its preset.
  EXPECT_LT(rig.pickInterval(picked, 10, 3), 0);
  EXPECT_EQ(picked, 5u);
  rig.startTrace();
  EXPECT_FALSE(rig.armMutt(4));
  std::array<uint16_t, 4> counters{};
  EXPECT_FALSE(rig.readMuttCounters(counters));
  // None of the refused calls above may log a line, so the assertion that follows is the first
  // one.
  EXPECT_TRUE(log->lines.empty()) << log->All();
  // An assertion goes to the suite's log at fail; without a suite, nowhere.
  rig.logAssertion(252);
  ASSERT_EQ(log->lines.size(), 1u);
  EXPECT_EQ(log->lines[0].status & 0x80000000u, 0x80000000u);
  // With a null suite the functions must still be callable; the assertion goes nowhere, and the
  // line count stays at 1.
  const ISOCH_INTERVAL_SERVICES none = RigIsochIntervalServices(nullptr);
  none.logAssertion(252);
  EXPECT_FALSE(none.ask("Was the interval between transfers correct?"));
  EXPECT_EQ(log->lines.size(), 1u);
}

}  // namespace
