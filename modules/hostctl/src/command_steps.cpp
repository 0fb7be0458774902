/*
 * Composes the module's bring-up and command calls into the sequences that command tests start
 * from. BringUp resets the controller and hands over to SetUpAfterReset, which builds the rings
 * and slots in the shared host state and doesn't set R/S. A test must therefore start the
 * controller before EnableSlotJudged, whose command needs a running one. Failed checks throw, so a
 * returned slot ID or device has passed them.
 */
#include "command_steps.h"

#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"

#include <cstring>

namespace hostctl::command_steps {

void StopAndForget(HOST_CONTROLLER_STATE& state) {
  StopHC();
  HostResetState(state);
}

CXHCIEventRing* SetUpAfterReset(HOST_CONTROLLER_STATE& state, uint32_t eventTrbs, uint32_t commandTrbs, uint8_t slots,
                                CommandRing order) {
  CXHCIEventRing* ring = HostSetUpPrimaryEventRing(state, {eventTrbs}, true);
  if (order == CommandRing::BeforeSlots) CreateCommandRing(state, {commandTrbs});
  HostConfigureSlots(state, slots, state.scratchpadCount);
  if (order == CommandRing::AfterSlots) CreateCommandRing(state, {commandTrbs});
  return ring;
}

CXHCIEventRing* BringUp(HOST_CONTROLLER_STATE& state, uint32_t eventTrbs, uint32_t commandTrbs, uint8_t slots,
                        CommandRing order) {
  ResetHC();
  return SetUpAfterReset(state, eventTrbs, commandTrbs, slots, order);
}

uint8_t EnableSlotJudged(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& event) {
  HostEnableSlot(state, event);
  FailUnless(event.CompletionCode() == 1, "Enable Slot Command failed.");
  ThrowUnless(IsCompletionEvent(event));
  ThrowUnless(state.structures.dcbaa != nullptr);
  return EventSlotId(event);
}

void FillUnaddedEndpoints(XHCI_CONTEXT_BUFFER& input, bool csz, uint32_t keep) {
  // DCI 0 is the slot context and DCI 1 the default control endpoint, so both stay as they are. A
  // `keep` of 0x8 also spares DCI 3.
  for (uint32_t dci = 2; dci < kDeviceContextIndexCount; ++dci) {
    if (keep & (1u << dci)) continue;
    CXHCIEndpointContext* ep = ContextBufferEndpoint(input, dci, csz);
    ep->Read();
    std::memset(ep->words, 0xFF, sizeof ep->words);
    ep->Write();
  }
}

bool NoPortForSpeed(HOST_CONTROLLER_STATE& state, SPEED_TYPE speed) {
  if (HostHasExposedRootPorts(state, speed) || HostHasExposedHubPorts(state, speed)) return false;
  LogSuiteFormatted(kLevelInfo, "No exposed root hub ports or exposed embedded hub ports for %s.  Exiting test.\n",
                    GetSpeedTypeName(speed));
  // Cleans up here because a true result tells the caller to end its test.
  StopAndForget(state);
  return true;
}

OperatorDevice AttachedDevice(HOST_CONTROLLER_STATE& state, SPEED_TYPE speed) {
  OperatorDevice device;
  uint32_t portKey = 0;
  device.status = ConnectCheck(speed, false, &portKey, 0, nullptr) | TEST_STATUS_SUCCESS;
  device.port = GetPortRegs(GetPortRegsMap(state), portKey, false);
  ThrowUnless(device.port != nullptr);
  device.portSpeed = device.port->GetPortSpeed() & 0xFF;
  return device;
}

}  // namespace hostctl::command_steps
