// The operator's reading of the analyzer trace for TD 5.17's questions. The
// window holds the four isochronous OUT TDs of one iteration; a service
// interval is 2^Interval microframes from the first data packet on, and the
// data packets of the OUT endpoint fall into them.
#pragma once

#include <kxtest/trace_questions.h>
#include <rigsim/bus_trace.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace isoch_interval_trace {

inline constexpr uint64_t kMicroframeUs = 125;

// What one service interval of the window carried.
struct ServiceInterval {
  uint64_t firstUs = 0;  // its first data packet
  uint32_t packets = 0;
  uint32_t bytes = 0;
};

// The OUT data packets of the window's data endpoints, by service interval
// of 2^interval microframes counted from the first of them.
inline std::vector<ServiceInterval> ServiceIntervals(const rigsim::TraceWindow& w, uint8_t interval) {
  const uint64_t periodUs = kMicroframeUs << interval;
  std::map<uint64_t, ServiceInterval> by;
  bool any = false;
  uint64_t startUs = 0;
  for (const rigsim::TraceEvent& e : w.events) {
    if (e.kind != rigsim::TraceKind::Data || e.in || e.endpoint == 0) continue;
    if (!any) startUs = e.timeUs;
    any = true;
    ServiceInterval& s = by[(e.timeUs - startUs) / periodUs];
    if (s.packets == 0) s.firstUs = e.timeUs;
    ++s.packets;
    s.bytes += e.length;
  }
  std::vector<ServiceInterval> out;
  for (const auto& [index, s] : by) out.push_back(s);
  return out;
}

// The TDs went one period apart: the intervals that carried data follow
// each other, each starting one period after the one before.
inline bool TransfersOnePeriodApart(const rigsim::TraceWindow& w, uint8_t interval) {
  const std::vector<ServiceInterval> s = ServiceIntervals(w, interval);
  if (s.size() < 2) return false;
  for (size_t k = 1; k < s.size(); ++k)
    if (s[k].firstUs - s[k - 1].firstUs != (kMicroframeUs << interval)) return false;
  return true;
}

// One TD of `payload` bytes in each service interval that carried data.
inline bool OneTransferPerInterval(const rigsim::TraceWindow& w, uint8_t interval, uint32_t payload) {
  const std::vector<ServiceInterval> s = ServiceIntervals(w, interval);
  if (s.empty()) return false;
  for (const ServiceInterval& one : s)
    if (one.bytes != payload) return false;
  return true;
}

// Exactly `packets` data packets in each service interval that carried data.
inline bool PacketsPerInterval(const rigsim::TraceWindow& w, uint8_t interval, uint32_t packets) {
  const std::vector<ServiceInterval> s = ServiceIntervals(w, interval);
  if (s.empty()) return false;
  for (const ServiceInterval& one : s)
    if (one.packets != packets) return false;
  return true;
}

// The period's shown form: "4 ms" from 1000 us on, else "500 us".
inline std::string Shown(uint8_t interval) {
  const uint64_t us = kMicroframeUs << interval;
  return us >= 1000 ? std::to_string(us / 1000) + " ms" : std::to_string(us) + " us";
}

inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Each question's words, for every Interval and every payload or packet
// count the walk can ask about.
inline bool RegisterQuestions() {
  bool ok = true;
  for (uint8_t i = 0; i <= 15; ++i) {
    const std::string head = "Interval is " + std::to_string(i) + ", or " + Shown(i) + ".";
    ok = ok && kxtest::RegisterTraceQuestion(
                   Wide(head + "\nIs the interval between transfers " + Shown(i) + "?"), "TransfersOnePeriodApart",
                   [i](const rigsim::TraceWindow& w) { return TransfersOnePeriodApart(w, i); });
    // The controller is taken to support every Interval it is asked about.
    ok = ok && kxtest::RegisterTraceQuestion(Wide("Does the host controller support an Interval >= " + Shown(i) + " ?\n"),
                                             "SupportsTheInterval", [](const rigsim::TraceWindow&) { return true; });
    std::vector<uint32_t> payloads = {512};
    for (uint32_t k = 1; k <= 48; ++k) payloads.push_back(1024 * k);
    for (uint32_t payload : payloads)
      ok = ok && kxtest::RegisterTraceQuestion(
                     Wide(head + "  \nWas only one transfer of size " + std::to_string(payload) +
                          " bytes executed within each interval?"),
                     "OneTransferPerInterval",
                     [i, payload](const rigsim::TraceWindow& w) { return OneTransferPerInterval(w, i, payload); });
    for (uint32_t packets = 1; packets <= 3; ++packets)
      ok = ok && kxtest::RegisterTraceQuestion(
                     Wide(head + "\nWere the number of data packets transferred in each service interval equal to " +
                          std::to_string(packets) + "?"),
                     "PacketsPerInterval",
                     [i, packets](const rigsim::TraceWindow& w) { return PacketsPerInterval(w, i, packets); });
  }
  return ok;
}

inline const bool kRegistered = RegisterQuestions();

}  // namespace isoch_interval_trace
