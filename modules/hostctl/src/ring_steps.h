// Steps the ring tests share: a finding turned into its line, assertion and
// thrown fail; a default control endpoint with a ring of the test's own
// size; an interrupter's interrupt enabled; and the walk that runs a slot
// cycle once per device slot the non-removable root ports leave free.
#pragma once

#include "hostctl/connect_checks.h"
#include "hostctl/contexts.h"
#include "hostctl/ring_tests.h"

#include <cstdint>
#include <functional>

struct HOST_CONTROLLER_STATE;
class CXHCIPortRegs;

namespace hostctl::ring_steps {

// Logs the finding's line and assertion at fail and throws fail; nothing
// when it found nothing.
void ThrowOnFinding(const RingFinding& finding);

// An operator abort seen now throws abort.
void ThrowOnOperatorAbort();

// The input context's default control endpoint (CErr 3, Control, the
// speed's packet size) with a new ring of one segment of `trbs` TRBs.
void SetUpControlEndpoint(XHCI_CONTEXT_BUFFER& input, uint32_t portSpeed, uint32_t trbs);

// Endpoint Context EP Type values the ring tests give their endpoints.
inline constexpr uint32_t kEpTypeBulkOut = 2;
inline constexpr uint32_t kEpTypeControl = 4;
inline constexpr uint32_t kEpTypeBulkIn = 6;

// The end of a slot cycle: the port reset, 100 ms, then Reset Device of
// the slot (1000 ms); `event` is its completion, for the caller to judge.
void ResetPortAndDevice(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port, uint8_t slotId, CXHCIEventTrb& event);

// IMAN.IE of interrupter `number` set (read, OR, write).
void EnableInterrupterInterrupt(uint32_t number);

// With a running controller: without an exposed root port of the speed,
// "No root ports for this device speed.  Exiting test.\n", the controller
// halted and the host state emptied, and 1. Else the operator's device,
// the non-removable root ports counted, and `cycle` run for every slot
// they leave free; the connect check's status ORed with 1 and every cycle's.
TEST_STATUS RunSlotCycles(HOST_CONTROLLER_STATE& state, SPEED_TYPE speed,
                          const std::function<TEST_STATUS(CXHCIPortRegs& port)>& cycle);

}  // namespace hostctl::ring_steps
