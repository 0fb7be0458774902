// What the module's own control requests share: a driver buffer freed on
// every way out, and one transfer TRB placed on a ring from its four fields.
#pragma once

#include "hostctl/ring.h"
#include "hostctl/suite.h"

#include <cstdint>

namespace hostctl::transfer {

// Control-word flags of the transfer TRBs the tests place.
inline constexpr uint32_t kEnt = 1u << 1;
inline constexpr uint32_t kCh = 1u << 4;
inline constexpr uint32_t kIoc = 1u << 5;
inline constexpr uint32_t kIdt = 1u << 6;
inline constexpr uint32_t kBei = 1u << 9;
inline constexpr uint32_t kDirIn = 1u << 16;
inline constexpr uint32_t kSia = 1u << 31;  // Isoch TRB: Start Isoch ASAP

struct ScopedDriverBuffer {
  ScopedDriverBuffer() = default;
  ScopedDriverBuffer(const ScopedDriverBuffer&) = delete;
  ScopedDriverBuffer& operator=(const ScopedDriverBuffer&) = delete;
  ~ScopedDriverBuffer() { CXHCITestSuite::FreeBuffer(buffer); }
  DRIVER_BUFFER buffer;
};

// Places a TRB of `type` with the Parameter, the Status word and the
// Control flags given (the Cycle bit is the ring's); its physical address.
inline uint64_t PlaceTrb(CXHCITransferRing& ring, uint32_t type, uint64_t parameter, uint32_t status,
                         uint32_t flags) {
  CXHCITransferTrb trb(type);
  trb.words[0] = static_cast<uint32_t>(parameter);
  trb.words[1] = static_cast<uint32_t>(parameter >> 32);
  trb.words[2] = status;
  trb.words[3] |= flags;
  uint64_t address = 0;
  return ring.Enqueue(trb, address);
}

// The 64-bit setup packet of a request, as the Setup Stage TRB carries it.
inline uint64_t SetupPacket(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                            uint16_t wLength) {
  return bmRequestType | (uint32_t{bRequest} << 8) | (uint32_t{wValue} << 16) | (uint64_t{wIndex} << 32) |
         (uint64_t{wLength} << 48);
}

}  // namespace hostctl::transfer
