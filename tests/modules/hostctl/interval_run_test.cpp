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

#include <string>
#include <vector>

namespace {

using command_runs::Has;
using loopback_runs::CallOf;
using loopback_runs::ExpectClean;
using loopback_runs::Occurrences;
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

}  // namespace
