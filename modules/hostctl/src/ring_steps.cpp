/*
 * Turns judged findings and operator aborts into thrown failures, and holds the device steps the
 * ring tests repeat around a slot cycle. RunSlotCycles picks one port and hands it to the caller's
 * cycle once per free slot; a cycle can build its control endpoint here and end with
 * ResetPortAndDevice. Failures leave as exceptions, so a cycle that throws ends the walk and the
 * later cycles do not run.
 */
#include "ring_steps.h"

#include "command_steps.h"
#include "port_events.h"

#include "hostctl/access.h"
#include "hostctl/commands.h"
#include "hostctl/device_setup.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/suite.h"

#include <platform/clock.h>

namespace hostctl::ring_steps {

namespace {
constexpr uint32_t kImanOffset = 0x20;
constexpr uint32_t kInterrupterStride = 0x20;
constexpr uint32_t kImanIe = 1u << 1;
constexpr uint32_t kTrbResetDeviceCommand = 17;
constexpr uint32_t kPortSettleMs = 100;  // after the port reset, before Reset Device
}  // namespace

void ThrowOnFinding(const RingFinding& finding) {
  // An assertion number outranks plain text, and text outranks silence; a default finding passes
  // all three checks and the call returns.
  if (finding.assertion != 0) FailUnlessAssert(false, finding.assertion, finding.text);
  if (finding.text != nullptr) FailUnless(false, finding.text);
  ThrowUnless(!finding.silent);
}

void ThrowOnOperatorAbort() {
  if (port_events::RunAborted()) ThrowTestFailure(kLevelAbort);
}

void SetUpControlEndpoint(XHCI_CONTEXT_BUFFER& input, uint32_t portSpeed, uint32_t trbs) {
  namespace ep = context_fields::endpoint;
  CXHCIEndpointContext* control = InputContextAddEndpoint(input, 1, CurrentHostState().csz);
  control->Set(ep::kCErr, 3);
  control->Set(ep::kEpType, kEpTypeControl);
  control->Set(ep::kMaxPacketSize, GetControlMaxPacketSize(portSpeed));
  control->CreateTransferRing({trbs});
  control->Write();
}

void ResetPortAndDevice(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port, uint8_t slotId, CXHCIEventTrb& event) {
  port.ResetPort();
  kx::platform::SleepMs(kPortSettleMs);
  CXHCICommandTrb reset(kTrbResetDeviceCommand);
  // The Slot ID fills bits 31:24 of the last word, so slot 3 ORs in 0x03000000.
  reset.words[3] |= uint32_t{slotId} << 24;
  HostExecuteCommand(state, event, reset, kCommandTimeoutMs);
}

void EnableInterrupterInterrupt(uint32_t number) {
  // Interrupter 0 gives offset 0x20, interrupter 2 gives 0x60.
  const uint32_t offset = kImanOffset + kInterrupterStride * number;
  CXHCITestSuite::WriteRegister32(kRuntimeSpace, offset, CXHCITestSuite::ReadRegister32(kRuntimeSpace, offset) | kImanIe);
}

TEST_STATUS RunSlotCycles(HOST_CONTROLLER_STATE& state, SPEED_TYPE speed,
                          const std::function<TEST_STATUS(CXHCIPortRegs& port)>& cycle) {
  if (!HostHasExposedRootPorts(state, speed)) {
    LogInfoText("No root ports for this device speed.  Exiting test.\n");
    command_steps::StopAndForget(state);
    return TEST_STATUS_SUCCESS;
  }
  uint32_t portKey = 0;
  TEST_STATUS result = ConnectCheck(speed, false, &portKey, 0, nullptr) | TEST_STATUS_SUCCESS;
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  CXHCIPortRegs& port = *GetPortRegs(map, portKey, false);
  // Each cycle takes a slot of its own and leaves it enabled; the devices
  // on the non-removable root ports may hold slots too.
  const size_t nonRemovable = NonRemovableRootPorts(map).size();
  // With 2 non-removable ports and 32 slots, n runs from 2 to 31, which is 30 cycles; statuses are
  // ORed, so a bad one survives later successes.
  for (size_t n = nonRemovable; n < GetMaxDeviceSlots(); ++n) result |= cycle(port);
  return result;
}

}  // namespace hostctl::ring_steps
