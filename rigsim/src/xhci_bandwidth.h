// What a periodic endpoint asks of the bus: shared by the slot commands
// (the interval written back) and the bandwidth domains.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace rigsim::xhci_bandwidth {

// Isochronous and interrupt endpoints, OUT or IN (EP Type 1, 3, 5, 7).
inline bool Periodic(const std::array<uint32_t, 8>& c) {
  const uint32_t type = (c[1] >> 3) & 7;
  return type == 1 || type == 3 || type == 5 || type == 7;
}

// What a periodic endpoint reserves in each bus interval it is served in:
// (Max Burst Size + 1) x (Mult + 1) x Max Packet Size, or its Max ESIT
// Payload when that is larger. Control and bulk endpoints reserve nothing.
inline uint64_t PeriodicReservation(const std::array<uint32_t, 8>& c) {
  if (!Periodic(c)) return 0;
  const uint64_t burst = ((c[1] >> 8) & 0xFF) + 1u;
  const uint64_t mult = ((c[0] >> 8) & 3u) + 1u;
  const uint64_t packets = burst * mult * (c[1] >> 16);
  return std::max<uint64_t>(packets, c[4] >> 16);
}

}  // namespace rigsim::xhci_bandwidth
