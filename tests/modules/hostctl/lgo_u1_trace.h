// The operator's reading of the analyzer trace for TD 3.13's questions: how
// a root port answered its device's LGO_U1 (the next LMP on that port).
#pragma once

#include <kxtest/trace_questions.h>
#include <rigsim/bus_trace.h>

#include <vector>

namespace lgo_u1_trace {

// Whether a root port answered one of its device's LGO_U1 with `answer`:
// the next LMP on that port after the LGO_U1.
inline bool AnsweredLgoU1With(const rigsim::TraceWindow& w, rigsim::LmpType answer) {
  const std::vector<rigsim::TraceEvent> lmps = w.OfKind(rigsim::TraceKind::Lmp);
  for (size_t i = 0; i < lmps.size(); ++i) {
    if (lmps[i].lmp != rigsim::LmpType::LgoU1) continue;
    for (size_t j = i + 1; j < lmps.size(); ++j) {
      if (lmps[j].rootPort != lmps[i].rootPort) continue;
      if (lmps[j].lmp == answer) return true;
      break;
    }
  }
  return false;
}

inline const bool kRegistered =
    kxtest::RegisterTraceQuestion(u"Does the captured trace the xHC returned LXU upon reception of LGO U1?",
                                  "LxuAnswersLgoU1",
                                  [](const rigsim::TraceWindow& w) {
                                    return AnsweredLgoU1With(w, rigsim::LmpType::Lxu);
                                  }) &&
    kxtest::RegisterTraceQuestion(u"Does the captured trace the xHC returned LAU upon reception of LGO U1?",
                                  "LauAnswersLgoU1", [](const rigsim::TraceWindow& w) {
                                    return AnsweredLgoU1With(w, rigsim::LmpType::Lau);
                                  });

}  // namespace lgo_u1_trace
