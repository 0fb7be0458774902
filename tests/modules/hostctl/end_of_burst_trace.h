// The operator's reading of the analyzer trace for TD 2.17's question: did
// the controller, after a SuperSpeed device ended an IN burst with a short
// DP with EOB, send an ACK TP asking that endpoint for more data before the
// device's ERDY? The host's ACK TP acknowledging the DP asks for nothing
// (NumP 0) and is no such request.
#pragma once

#include <kxtest/trace_questions.h>
#include <rigsim/bus_trace.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace end_of_burst_trace {

struct InEndpoint {
  uint8_t rootPort;
  uint32_t routeString;
  uint8_t address;
  uint8_t endpoint;
  bool operator==(const InEndpoint&) const = default;
};

inline InEndpoint EndpointOf(const rigsim::TraceEvent& e) { return {e.rootPort, e.routeString, e.address, e.endpoint}; }

inline bool AskedForDataBeforeErdy(const rigsim::TraceWindow& w) {
  std::vector<InEndpoint> waiting;  // IN endpoints whose burst ended with EOB and no ERDY since
  for (const rigsim::TraceEvent& e : w.events) {
    if (!e.in) continue;
    const InEndpoint at = EndpointOf(e);
    const auto found = std::find(waiting.begin(), waiting.end(), at);
    const bool isWaiting = found != waiting.end();
    if (e.kind == rigsim::TraceKind::Data && (e.flags & rigsim::trace_flag::kEob) != 0) {
      if (!isWaiting) waiting.push_back(at);
    } else if (e.kind == rigsim::TraceKind::Erdy && isWaiting) {
      waiting.erase(found);
    } else if (e.kind == rigsim::TraceKind::AckTp && e.numP != 0 && isWaiting) {
      return true;
    }
  }
  return false;
}

inline const bool kRegistered =
    kxtest::RegisterTraceQuestion(u"Did the xHC send an ACK packet after receiving DP with EOB flag?",
                                  "AskedForDataBeforeErdy", AskedForDataBeforeErdy);

}  // namespace end_of_burst_trace
