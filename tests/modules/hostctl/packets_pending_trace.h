// The operator's reading of the analyzer trace for TD 5.24's questions: the
// Packets Pending flag in the controller's DPs to the bulk OUT endpoint and
// in its ACK TPs to the bulk IN endpoint, over the transfers since the
// trace started. A trace that shows no such DP or ACK TP shows nothing the
// question asks for: the answer is No.
#pragma once

#include <kxtest/trace_questions.h>
#include <rigsim/bus_trace.h>

#include <vector>

namespace packets_pending_trace {

inline bool HasPp(const rigsim::TraceEvent& e) { return (e.flags & rigsim::trace_flag::kPp) != 0; }

// The host's DPs to OUT endpoints other than the default one.
inline std::vector<rigsim::TraceEvent> OutDps(const rigsim::TraceWindow& w) {
  std::vector<rigsim::TraceEvent> out;
  for (const rigsim::TraceEvent& e : w.events)
    if (e.kind == rigsim::TraceKind::Data && !e.in && e.endpoint != 0) out.push_back(e);
  return out;
}
// The host's ACK TPs to IN endpoints other than the default one.
inline std::vector<rigsim::TraceEvent> InAckTps(const rigsim::TraceWindow& w) {
  std::vector<rigsim::TraceEvent> out;
  for (const rigsim::TraceEvent& e : w.events)
    if (e.kind == rigsim::TraceKind::AckTp && e.in && e.endpoint != 0) out.push_back(e);
  return out;
}

// PP 0 in the last DP for the bulk OUT and in the last ACK TP for the bulk IN.
inline bool LastPacketsWithoutPp(const rigsim::TraceWindow& w) {
  const std::vector<rigsim::TraceEvent> dps = OutDps(w);
  const std::vector<rigsim::TraceEvent> acks = InAckTps(w);
  return !dps.empty() && !acks.empty() && !HasPp(dps.back()) && !HasPp(acks.back());
}

// PP 1 in the first DP for the bulk OUT and in every ACK TP for the bulk IN
// but the last.
inline bool EarlierPacketsWithPp(const rigsim::TraceWindow& w) {
  const std::vector<rigsim::TraceEvent> dps = OutDps(w);
  const std::vector<rigsim::TraceEvent> acks = InAckTps(w);
  if (dps.empty() || acks.size() < 2 || !HasPp(dps.front())) return false;
  for (size_t i = 0; i + 1 < acks.size(); ++i)
    if (!HasPp(acks[i])) return false;
  return true;
}

inline const bool kRegistered =
    kxtest::RegisterTraceQuestion(u"PP bit = 0 in the DP for Bulk OUT", "LastPacketsWithoutPp", LastPacketsWithoutPp) &&
    kxtest::RegisterTraceQuestion(u"PP bit = 1 in the first DP for Bulk OUT", "EarlierPacketsWithPp",
                                  EarlierPacketsWithPp) &&
    kxtest::RegisterTraceQuestion(u"PP bit = 0 in the second DP for Bulk OUT", "LastPacketsWithoutPp",
                                  LastPacketsWithoutPp);

}  // namespace packets_pending_trace
