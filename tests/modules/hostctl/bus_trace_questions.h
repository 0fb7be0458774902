// The operator's reading of the analyzer trace for the closing primitive-mode
// tests: TD 5.30's Set Link Function LMPs and TD 6.02's reset question.
#pragma once

#include <kxtest/trace_questions.h>
#include <rigsim/bus_trace.h>

#include <algorithm>
#include <cstdint>

namespace bus_trace {

// Whether a SOF or ITP run was going on at `timeUs` (a run that has ended
// lasted from its first to its last microframe, 125 us each).
inline bool RunCovers(const rigsim::TraceEvent& run, uint64_t timeUs) {
  if (timeUs < run.timeUs) return false;
  if (run.running) return true;
  const uint64_t microframes = (run.endMicroframe - run.microframe) & 0x3FFFu;
  return timeUs <= run.timeUs + microframes * 125;
}
inline bool IsFrameRun(const rigsim::TraceEvent& e) {
  return e.kind == rigsim::TraceKind::SofRun || e.kind == rigsim::TraceKind::ItpRun;
}
// A hot or a warm reset on a SuperSpeed link while the controller was
// halted (no SOFs or ITPs going out): the controller reset's own, not the
// port resets of the bring-up that follows it.
inline bool AHotOrWarmResetWhileHalted(const rigsim::TraceWindow& w) {
  for (const rigsim::TraceEvent& e : w.events) {
    if (e.kind != rigsim::TraceKind::HotReset && e.kind != rigsim::TraceKind::WarmReset) continue;
    const bool running = std::any_of(w.events.begin(), w.events.end(), [&e](const rigsim::TraceEvent& r) {
      return IsFrameRun(r) && RunCovers(r, e.timeUs);
    });
    if (!running) return true;
  }
  return false;
}

// A Set Link Function LMP whose Force_LinkPM_Accept bit is `accept`.
inline bool ASetLinkFunctionWithFla(const rigsim::TraceWindow& w, bool accept) {
  for (const rigsim::TraceEvent& e : w.OfKind(rigsim::TraceKind::Lmp)) {
    const bool fla = (e.flags & rigsim::trace_flag::kForceLinkPmAccept) != 0;
    if (e.lmp == rigsim::LmpType::SetLinkFunction && fla == accept) return true;
  }
  return false;
}
inline bool ASetLinkFunctionWithFla1(const rigsim::TraceWindow& w) { return ASetLinkFunctionWithFla(w, true); }
inline bool ASetLinkFunctionWithFla0(const rigsim::TraceWindow& w) { return ASetLinkFunctionWithFla(w, false); }

inline const bool kRegistered =
    kxtest::RegisterTraceQuestion(u"Does the captured trace show hot or warm reset on the bus?",
                                  "AHotOrWarmResetWhileHalted", AHotOrWarmResetWhileHalted) &&
    kxtest::RegisterTraceQuestion(u"Is Force_LinkPM_Accept(bit 1) 1?", "ASetLinkFunctionWithFla1",
                                  ASetLinkFunctionWithFla1) &&
    kxtest::RegisterTraceQuestion(u"Is Force_LinkPM_Accept(bit 1) 0?", "ASetLinkFunctionWithFla0",
                                  ASetLinkFunctionWithFla0);

}  // namespace bus_trace
