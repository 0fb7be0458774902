// The operator's reading of the analyzer trace for the closing primitive-mode
// tests: TD 5.30's Set Link Function LMPs, TD 6.01's SET_ADDRESS, SOF/ITP and
// NAKed bulk OUT questions, and TD 6.02's reset question.
#pragma once

#include <kxtest/trace_questions.h>
#include <rigsim/bus_trace.h>

#include <algorithm>
#include <cstdint>
#include <set>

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

// A SET_ADDRESS request on the bus: a SETUP whose data packet carries it.
inline bool ASetAddressOnTheBus(const rigsim::TraceWindow& w) {
  constexpr uint8_t kSetAddress = 0x05;
  for (const rigsim::TraceEvent& e : w.OfKind(rigsim::TraceKind::Setup))
    if (e.bmRequestType == 0x00 && e.bRequest == kSetAddress) return true;
  return false;
}

// SOFs or ITPs being sent: a run still going when the trace is read.
inline bool SofsOrItpsBeingSent(const rigsim::TraceWindow& w) {
  return std::any_of(w.events.begin(), w.events.end(),
                     [](const rigsim::TraceEvent& e) { return IsFrameRun(e) && e.running; });
}
// SOFs or ITPs stopped: every run of the capture ended before it was read.
inline bool SofsOrItpsStopped(const rigsim::TraceWindow& w) { return !SofsOrItpsBeingSent(w); }

// A NAKed bulk OUT goes again at every service opportunity (a frame at the
// most); a capture whose last 10 ms hold no try of it shows it given up.
inline constexpr uint64_t kNakedOutQuietUs = 10000;

// The bulk OUT the device NAKed no longer tried: tries of an OUT transaction
// to a non-default endpoint ending in NAK (NRDY) were captured, and none of
// them in the capture's last 10 ms.
inline bool NakedBulkOutNoLongerTried(const rigsim::TraceWindow& w) {
  std::set<uint32_t> naked;
  for (const rigsim::TraceEvent& e : w.events) {
    const bool nak = e.kind == rigsim::TraceKind::Nak || e.kind == rigsim::TraceKind::Nrdy;
    if (nak && !e.in && e.endpoint != 0 && e.transaction != 0) naked.insert(e.transaction);
  }
  if (naked.empty()) return false;
  uint64_t lastTryUs = 0;
  for (const rigsim::TraceEvent& e : w.events)
    if (naked.count(e.transaction) != 0) lastTryUs = std::max(lastTryUs, e.timeUs);
  return w.endUs >= lastTryUs + kNakedOutQuietUs;
}

inline const bool kRegistered =
    kxtest::RegisterTraceQuestion(u"Does the captured trace show hot or warm reset on the bus?",
                                  "AHotOrWarmResetWhileHalted", AHotOrWarmResetWhileHalted) &&
    kxtest::RegisterTraceQuestion(u"Is Force_LinkPM_Accept(bit 1) 1?", "ASetLinkFunctionWithFla1",
                                  ASetLinkFunctionWithFla1) &&
    kxtest::RegisterTraceQuestion(u"Is Force_LinkPM_Accept(bit 1) 0?", "ASetLinkFunctionWithFla0",
                                  ASetLinkFunctionWithFla0) &&
    kxtest::RegisterTraceQuestion(u"Was a Set Address packet present on the bus?", "ASetAddressOnTheBus",
                                  ASetAddressOnTheBus) &&
    kxtest::RegisterTraceQuestion(u"Is the host sending SOFs or ITPs?", "SofsOrItpsBeingSent", SofsOrItpsBeingSent) &&
    kxtest::RegisterTraceQuestion(u"Did the host stop sending SOFs/ITPs?", "SofsOrItpsStopped", SofsOrItpsStopped) &&
    kxtest::RegisterTraceQuestion(u"Did the host stop attempting the Bulk OUT transaction after the device was reset?",
                                  "NakedBulkOutNoLongerTried", NakedBulkOutNoLongerTried) &&
    kxtest::RegisterTraceQuestion(u"Did the host stop attempting the Bulk OUT transaction after the slot was disabled?",
                                  "NakedBulkOutNoLongerTried", NakedBulkOutNoLongerTried);

}  // namespace bus_trace
