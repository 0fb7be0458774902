// The operator's reading of the analyzer trace for TD 5.10's questions. An
// analyzer on the bus shows every transaction to any device of the
// controller, so "activity other than SOFs or ITPs (EOPs at low speed)" is
// any traffic in the window, not only the tested endpoint's.
#pragma once

#include <kxtest/trace_questions.h>
#include <rigsim/bus_trace.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace transfer_trace {

inline bool AnyTrafficSinceStart(const rigsim::TraceWindow& w) { return !w.Traffic().empty(); }
// An OUT token on USB 2; on SuperSpeed the host's data packet is the OUT.
inline bool AnOutSinceStart(const rigsim::TraceWindow& w) {
  return std::any_of(w.events.begin(), w.events.end(), [](const rigsim::TraceEvent& e) {
    return e.kind == rigsim::TraceKind::Out || (e.kind == rigsim::TraceKind::Data && !e.in);
  });
}

// The error count the analyzer tests give their endpoints.
inline constexpr size_t kCErr = 3;

// A try the device did not answer with a good handshake: nobody answered,
// or it answered NAK, NYET, NRDY or with an invalid PID.
inline bool TryFailed(const std::vector<rigsim::TraceEvent>& tryEvents) {
  if (tryEvents.empty()) return false;
  const rigsim::TraceKind end = tryEvents.back().kind;
  return end == rigsim::TraceKind::NoHandshake || end == rigsim::TraceKind::Nak || end == rigsim::TraceKind::Nyet ||
         end == rigsim::TraceKind::Nrdy || end == rigsim::TraceKind::InvalidPid;
}
// The window's last transaction went out exactly CErr times, none answered.
inline bool LastTransactionRetriedCErrTimes(const rigsim::TraceWindow& w) {
  const std::optional<rigsim::TraceTransaction> last = w.LastTransaction();
  return last && last->Tries() == kCErr && std::all_of(last->tries.begin(), last->tries.end(), TryFailed);
}
// A SETUP carrying SET_ADDRESS (host-to-device, standard, device; request 5).
inline bool ASetAddressSinceStart(const rigsim::TraceWindow& w) {
  return std::any_of(w.events.begin(), w.events.end(), [](const rigsim::TraceEvent& e) {
    return e.kind == rigsim::TraceKind::Setup && e.bmRequestType == 0x00 && e.bRequest == 0x05;
  });
}
// The frame the window's last transaction went out in is the one TD 5.28 names.
inline constexpr uint16_t kIsochFrame = 1264;
inline bool LastTransactionInFrame1264(const rigsim::TraceWindow& w) {
  const std::optional<rigsim::TraceTransaction> last = w.LastTransaction();
  return last && w.FrameOf(last->id) == kIsochFrame;
}

inline const bool kRegistered =
    kxtest::RegisterTraceQuestion(u"Does the captured trace show any USB activity on the bus other than SOFs or ITPs?",
                                  "AnyTrafficSinceStart", AnyTrafficSinceStart) &&
    kxtest::RegisterTraceQuestion(u"Does the captured trace show any USB activity on the bus other than EOPs?",
                                  "AnyTrafficSinceStart", AnyTrafficSinceStart) &&
    kxtest::RegisterTraceQuestion(u"Does the captured trace show an OUT transfer on the bus?", "AnOutSinceStart",
                                  AnOutSinceStart) &&
    kxtest::RegisterTraceQuestion(u"Does the captured trace show that the last transaction has been retried CErr times?",
                                  "LastTransactionRetriedCErrTimes", LastTransactionRetriedCErrTimes) &&
    kxtest::RegisterTraceQuestion(u"Does the captured trace show a SetAddress control transfer on the bus?",
                                  "ASetAddressSinceStart", ASetAddressSinceStart) &&
    kxtest::RegisterTraceQuestion(u"Does the captured trace show that the transaction executed with Frame # 1264?",
                                  "LastTransactionInFrame1264", LastTransactionInFrame1264);

}  // namespace transfer_trace
