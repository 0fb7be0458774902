// The operator's reading of the analyzer trace for TD 5.16's questions. The
// questions name their Interval and period in their text, so each Interval's
// wording is registered with a predicate that knows its period. Only data
// endpoints count (the default pipe's traffic is the test's own set-up); a
// transaction's time is the start of its first try, a try's the start of
// its token, counted in 125 us microframes of bus time.
#pragma once

#include <kxtest/trace_questions.h>
#include <rigsim/bus_trace.h>

#include <hostctl/interval_tests.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace interval_trace {

// The transactions of data endpoints in the window, in the order they began.
inline std::vector<rigsim::TraceTransaction> DataTransactions(const rigsim::TraceWindow& w) {
  std::vector<uint32_t> ids;
  for (const rigsim::TraceEvent& e : w.events) {
    if (e.transaction == 0 || e.endpoint == 0 || !e.IsToken()) continue;
    if (std::find(ids.begin(), ids.end(), e.transaction) == ids.end()) ids.push_back(e.transaction);
  }
  std::vector<rigsim::TraceTransaction> transactions;
  for (const uint32_t id : ids)
    if (auto t = w.Transaction(id); t && t->Tries() != 0 && !t->tries.front().empty()) transactions.push_back(*t);
  return transactions;
}

// Whole microframes between two times of the bus.
inline int64_t MicroframesBetween(uint64_t earlierUs, uint64_t laterUs) {
  return std::llround((static_cast<double>(laterUs) - static_cast<double>(earlierUs)) / 125.0);
}
inline int64_t MicroframesOf(uint8_t interval) { return int64_t{1} << interval; }
inline uint64_t TryStartUs(const std::vector<rigsim::TraceEvent>& tryEvents) { return tryEvents.front().timeUs; }
inline bool IsIn(const rigsim::TraceTransaction& t) { return t.tries.front().front().in; }

// Every OUT transaction of the window one period after the one before it
// (at least two of them, and nothing else).
inline bool OutsSpacedByThePeriod(const rigsim::TraceWindow& w, uint8_t interval) {
  const std::vector<rigsim::TraceTransaction> t = DataTransactions(w);
  if (t.size() < 2) return false;
  for (size_t k = 0; k < t.size(); ++k) {
    if (IsIn(t[k])) return false;
    if (k != 0 && MicroframesBetween(TryStartUs(t[k - 1].tries.front()), TryStartUs(t[k].tries.front())) !=
                      MicroframesOf(interval))
      return false;
  }
  return true;
}

// One transaction of the direction and nothing else: NAKed (NRDY) each
// time, tried again exactly one period after each try, at least once.
inline bool NakedRetriedEachInterval(const rigsim::TraceWindow& w, uint8_t interval, bool in) {
  const std::vector<rigsim::TraceTransaction> t = DataTransactions(w);
  if (t.size() != 1 || IsIn(t[0]) != in || t[0].Tries() < 2) return false;
  const auto& tries = t[0].tries;
  for (size_t k = 0; k < tries.size(); ++k) {
    const rigsim::TraceKind end = tries[k].back().kind;
    if (end != rigsim::TraceKind::Nak && end != rigsim::TraceKind::Nrdy) return false;
    if (k != 0 && MicroframesBetween(TryStartUs(tries[k - 1]), TryStartUs(tries[k])) != MicroframesOf(interval))
      return false;
  }
  return true;
}

// The error count TD 5.16's time-out iteration gives its endpoint.
inline constexpr size_t kCErr = 3;

// One transaction of the direction and nothing else, tried exactly CErr
// times, never answered.
inline bool TriedCErrTimesUnanswered(const rigsim::TraceWindow& w, bool in) {
  const std::vector<rigsim::TraceTransaction> t = DataTransactions(w);
  if (t.size() != 1 || IsIn(t[0]) != in || t[0].Tries() != kCErr) return false;
  return std::all_of(t[0].tries.begin(), t[0].tries.end(), [](const std::vector<rigsim::TraceEvent>& tryEvents) {
    return tryEvents.back().kind == rigsim::TraceKind::NoHandshake;
  });
}

// The question's words for an Interval, as the test formats them ("Interval
// is 3, or 1 ms." or "Interval is 2, or 500 us.").
inline std::string PeriodWords(uint8_t interval, const char* afterMs, const char* afterUs) {
  const SHOWN_PERIOD t = ShownPeriodOf(interval);
  return "Interval is " + std::to_string(interval) + ", or " + std::to_string(t.value) +
         (t.milliseconds ? std::string(" ms.") + afterMs : std::string(" us.") + afterUs);
}

inline std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

inline bool RegisterIntervalQuestions() {
  for (uint8_t interval = 0; interval <= 15; ++interval) {
    const SHOWN_PERIOD t = ShownPeriodOf(interval);
    const std::string unit = t.milliseconds ? " ms?" : " us?";
    kxtest::RegisterTraceQuestion(
        Wide(PeriodWords(interval, "\n", "\n") + "Is the interval between transactions " + std::to_string(t.value) + unit),
        "OutsSpacedByThePeriod", [interval](const rigsim::TraceWindow& w) { return OutsSpacedByThePeriod(w, interval); });
    for (const bool in : {false, true}) {
      const std::string direction = in ? "IN" : "OUT";
      kxtest::RegisterTraceQuestion(
          Wide(PeriodWords(interval, " \n", "  \n") + "Will the xHC retry the same " + direction +
               " transaction in the next interval, and were no other transactions attempted within an interval"),
          "NakedRetriedEachInterval",
          [interval, in](const rigsim::TraceWindow& w) { return NakedRetriedEachInterval(w, interval, in); });
      kxtest::RegisterTraceQuestion(
          Wide(PeriodWords(interval, " \n", " \n") + "Did the xHC attempt the same " + direction +
               " transaction a total of 3 times in the same or subsequent intervals?"),
          "TriedCErrTimesUnanswered", [in](const rigsim::TraceWindow& w) { return TriedCErrTimesUnanswered(w, in); });
    }
  }
  return true;
}

inline const bool kRegistered = RegisterIntervalQuestions();

}  // namespace interval_trace
