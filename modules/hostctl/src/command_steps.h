// Steps the command tests share: the bring-up with rings of the test's own
// sizes, the not-applicable exit when no port of the speed is exposed, the
// Enable Slot every test judges the same way, and the 0xFF contexts that
// show whether a controller takes a context it was not given.
#pragma once

#include "hostctl/commands.h"
#include "hostctl/connect_checks.h"
#include "hostctl/contexts.h"
#include "hostctl/trb.h"

#include <cstdint>

struct HOST_CONTROLLER_STATE;
class CXHCIPortRegs;

namespace hostctl::command_steps {

// The argument record of a test that asks for a device of a speed.
struct SpeedArgument {
  SPEED_TYPE speed;
};

inline uint8_t EventSlotId(const CXHCIEventTrb& event) {
  return static_cast<uint8_t>(EventField(event, event_fields::kSlotId));
}
inline uint32_t CompletionParameter(const CXHCIEventTrb& event) {
  return EventField(event, trb_fields::completion::kParameter);
}
inline bool IsCompletionEvent(const CXHCIEventTrb& event) { return event.Type() == kTrbCommandCompletionEvent; }

// The controller halted and the host state emptied.
void StopAndForget(HOST_CONTROLLER_STATE& state);

// Where a test's bring-up puts its command ring: before the device slots
// (the module's bring-up) or after them (TD 4.12 and TD 4.13).
enum class CommandRing { BeforeSlots, AfterSlots };

// Interrupter 0 with an event ring of `eventTrbs` (IMAN.IE and USBCMD.INTE
// set), a command ring of `commandTrbs`, `slots` device slots with the
// host's scratchpads (not yet running), on a controller already reset.
// Returns interrupter 0's ring.
CXHCIEventRing* SetUpAfterReset(HOST_CONTROLLER_STATE& state, uint32_t eventTrbs, uint32_t commandTrbs, uint8_t slots,
                                CommandRing order = CommandRing::BeforeSlots);

// The same after a reset of its own (ResetHC).
CXHCIEventRing* BringUp(HOST_CONTROLLER_STATE& state, uint32_t eventTrbs, uint32_t commandTrbs, uint8_t slots,
                        CommandRing order = CommandRing::BeforeSlots);

// An Enable Slot judged as every test judges one: Success ("Enable Slot
// Command failed." else), a Command Completion Event, a DCBAA to enter the
// slot in. Returns the Slot ID.
uint8_t EnableSlotJudged(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& event);

// DCI 2 to 31 of an input context, but `keep` (a DCI mask), filled with
// 0xFF bytes, their Add flags left clear: a controller must not take them.
void FillUnaddedEndpoints(XHCI_CONTEXT_BUFFER& input, bool csz, uint32_t keep = 0);

// "No exposed root hub ports ..." when the controller has no port for the
// speed: the controller is then halted and the host state emptied.
bool NoPortForSpeed(HOST_CONTROLLER_STATE& state, SPEED_TYPE speed);

// The device the operator attached for a test of a speed: the connect
// check's status, its root port's registers and the port's speed.
struct OperatorDevice {
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  CXHCIPortRegs* port = nullptr;
  uint32_t portSpeed = 0;
};
// The operator's device of the speed and its port ("GetPort:  Invalid port
// number %d\n" and fail when the map has no such port).
OperatorDevice AttachedDevice(HOST_CONTROLLER_STATE& state, SPEED_TYPE speed);

}  // namespace hostctl::command_steps
