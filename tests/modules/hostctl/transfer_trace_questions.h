// The operator's reading of the analyzer trace for TD 5.10's questions. An
// analyzer on the bus shows every transaction to any device of the
// controller, so "activity other than SOFs or ITPs (EOPs at low speed)" is
// any traffic in the window, not only the tested endpoint's.
#pragma once

#include <kxtest/trace_questions.h>
#include <rigsim/bus_trace.h>

#include <algorithm>

namespace transfer_trace {

inline bool AnyTrafficSinceStart(const rigsim::TraceWindow& w) { return !w.Traffic().empty(); }
// An OUT token on USB 2; on SuperSpeed the host's data packet is the OUT.
inline bool AnOutSinceStart(const rigsim::TraceWindow& w) {
  return std::any_of(w.events.begin(), w.events.end(), [](const rigsim::TraceEvent& e) {
    return e.kind == rigsim::TraceKind::Out || (e.kind == rigsim::TraceKind::Data && !e.in);
  });
}

inline const bool kRegistered =
    kxtest::RegisterTraceQuestion(u"Does the captured trace show any USB activity on the bus other than SOFs or ITPs?",
                                  "AnyTrafficSinceStart", AnyTrafficSinceStart) &&
    kxtest::RegisterTraceQuestion(u"Does the captured trace show any USB activity on the bus other than EOPs?",
                                  "AnyTrafficSinceStart", AnyTrafficSinceStart) &&
    kxtest::RegisterTraceQuestion(u"Does the captured trace show an OUT transfer on the bus?", "AnOutSinceStart",
                                  AnOutSinceStart);

}  // namespace transfer_trace
