// What the attach, detach and connect checks share: the primary event ring,
// the port an event names, the run's abort state and the port waits.
#pragma once

#include "hostctl/exception.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/trb.h"

#include <benchcore/UIUpdate.h>

#include <cstdint>

namespace hostctl::port_events {

inline constexpr uint32_t kEventPollMs = 100;
inline constexpr uint32_t kPortSettleMs = 100;
inline constexpr uint32_t kChangeBits = 0x00FE0000u;  // PORTSC bits 17-23: CSC, PEC, WRC, OCC, PRC, PLC, CEC

// Whether the operator stopped the run.
inline bool RunAborted() { return CUIUpdate::DoUpdate(false, true) == static_cast<RETURN_CODE>(0x90000000u); }

// Interrupter 0's event ring (fail without one).
inline CXHCIEventRing& PrimaryEventRing(HOST_CONTROLLER_STATE& state) {
  CXHCIEventRing* ring = GetInterrupter(state, 0).eventRing;
  ThrowUnless(ring != nullptr);
  return *ring;
}

// The Port ID of a Port Status Change Event.
inline uint32_t PortIdOf(const CXHCITrb& event) { return event.words[0] >> 24; }

}  // namespace hostctl::port_events
