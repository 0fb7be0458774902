// What the attach, detach and connect checks share: the primary event ring,
// the port an event names, the run's abort state and the port waits.
#pragma once

#include "hostctl/exception.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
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

// Takes the Port Status Change Event of `portId` off the ring, if one comes
// within a poll. These waits are the operator's: nothing but port events is
// expected on the ring while they last.
inline void TakePortEventOf(CXHCIEventRing& ring, uint32_t portId) {
  for (;;) {
    const CXHCIEventTrb event = ring.WaitForEvent(kEventPollMs);
    if (event.IsEmpty()) return;
    if (event.Type() == kTrbPortStatusChangeEvent && PortIdOf(event) == portId) return;
  }
}

// For a wait that took a Port Status Change Event of `portId`: clears the
// port's changes, then says whether a device is connected. An event is
// written only when a change bit goes to 1, so a plug that follows a pull at
// once has no event of its own while the pull's CSC is still set: the
// connection is read after the clear, or the clear would wipe the plug out
// unseen. A plug that lands just after the clear sets CSC anew and posts its
// own event; that change is cleared and its event taken here, or a later
// wait (a command's) would find it as a stray.
inline bool ConnectedAfterClear(CXHCIPortRegs& port, CXHCIEventRing& ring, uint32_t portId) {
  port.ClearChangeBits();
  const uint32_t after = port.ReadPortSC();
  if ((after & portsc_bits::kCcs) == 0) return false;
  if ((after & portsc_bits::kCsc) != 0) {
    port.ClearChangeBits();
    TakePortEventOf(ring, portId);
  }
  return true;
}

}  // namespace hostctl::port_events
