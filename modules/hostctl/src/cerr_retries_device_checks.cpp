// TD 5.23's checks on devices of their own. Each new device gets its own
// slot, contexts, Address Device and rings, and its requests go to its own
// control ring: the first device is gone from the bus by then, and a
// request on its ring would reach nobody.
#include "cerr_retries_steps.h"

#include "hostctl/analyzer_transfer_tests.h"

#include "hostctl/access.h"
#include "hostctl/commands.h"
#include "hostctl/connect_checks.h"
#include "hostctl/control_transfer.h"
#include "hostctl/device_setup.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/suite.h"

#include <platform/clock.h>

#include <algorithm>

namespace hostctl::cerr_steps {

// The record for the default pipe of the plugged devices: 8-byte packets.
constexpr uint16_t kPipeRecordPacket = 8;

using namespace primitive;
using completion_code::kSuccess;

namespace {

constexpr uint32_t kEpTypeInterruptIn = 7;
constexpr uint32_t kInRingTrbs = 16;
constexpr uint32_t kAssertSplitSetupNak = 233;
constexpr uint32_t kAssertSuperSpeedSetupNrdy = 234;
constexpr uint8_t kNakAndNoAnswer = kAlwaysNak | kNeverAnswer;

// Exactly one hub among those the hub check enumerated; its slot and ports
// logged.
void ReportTheHub(PORT_REGS_MAP& map) {
  const EXTERNAL_HUB* found = nullptr;
  for (const auto& hub : map.hubs) {
    if (!hub || !hub->transient) continue;
    if (found != nullptr) {
      (void)LogFailMessage(CurrentSuite(), "More than one removable hub was found.");
      ThrowTestFailure();
    }
    found = hub.get();
  }
  if (found == nullptr) {
    (void)LogFailMessage(CurrentSuite(), "Failed to find a removable hub.");
    ThrowTestFailure();
  }
  LogSuiteFormatted(kLevelInfo, "Found removable hub on slot %d with %d ports\n", static_cast<int>(found->slotId),
                    static_cast<int>(found->portCount));
}

// The slot of a device that is about to leave the bus: disabled and its
// contexts freed (no port reset: the operator unplugs it next).
void DisableAndFree(HOST_CONTROLLER_STATE& state, uint8_t slotId) {
  CXHCIEventTrb event;
  HostDisableSlot(state, event, slotId);
  FailUnless(event.CompletionCode() == kSuccess, "Disable Slot Command failed.");
  if (XHCI_DCBAA* dcbaa = GetDcbaa(state); dcbaa != nullptr) DcbaaFreeDeviceContext(*dcbaa, slotId);
  HostFreeInputContext(state, slotId);
}

void ReleaseSlot(HOST_CONTROLLER_STATE& state, PrimitiveDevice& device) {
  DisableAndFree(state, device.slotId);
  device.input = nullptr;
  device.control = nullptr;
}

// The hubs the hub check enumerated leave the map with their ports, and
// their slots go: the next hub check counts afresh, and no slot of a hub
// that is gone still claims the root port a new one may take.
void ForgetTransientHubs(HOST_CONTROLLER_STATE& state, PORT_REGS_MAP& map) {
  for (const auto& hub : map.hubs) {
    if (hub && hub->transient) DisableAndFree(state, hub->slotId);
  }
  RemoveTransientHubs(map);
}

// The default pipe told to NAK the next control transfer's SETUP. The
// record names the pipe (control, 8-byte packets): it goes to the pipe's
// own entry, where it sets how the SETUP is answered.
void NakNextSetup(CXHCITransferRing& control) { VenChangeEp(control, DefaultPipeNakRecord(), kControlEntry); }

// The descriptor read whose SETUP the device does not take: its event
// within the wait (none: row 232), the operator's reading of the retries,
// then the completion code (not USB Transaction Error: `assertion`).
// False when the operator said No.
bool UnansweredSetupJudged(HOST_CONTROLLER_STATE& state, CXHCITransferRing& control,
                           transfer::ScopedDriverBuffer& buffer, uint32_t assertion) {
  PlaceDescriptorRead(control, GetBufferPhysicalAddress(buffer.buffer));
  LogInfoText("Control transfer\n");
  ShowInstruction("Begin trace and then press OK.");
  control.RingDoorbell();
  const CXHCIEventTrb event = WaitTransferEvent(state);
  FailUnlessAssert(!event.IsEmpty(), kAssertHighSpeedSetupNyet);
  if (!AskYesNo(kRetriedQuestionAfterControl)) {
    LogSuiteText(kLevelFail, kNotRetriedLine);
    return false;
  }
  LogInfoText(kRetriedLine);
  FailUnlessAssert(event.CompletionCode() == kTransactionError, assertion);
  return true;
}

}  // namespace

void Allocate(transfer::ScopedDriverBuffer& holder, uint32_t length) {
  CXHCITestSuite::AllocateBuffer(holder.buffer, length, 1);
  ThrowUnless(holder.buffer.handle != nullptr);
}

void PlaceDescriptorRead(CXHCITransferRing& control, uint64_t buffer) {
  transfer::PlaceTrb(control, kTrbSetupStage, transfer::SetupPacket(0x80, 0x06, 0x0100, 0, 8), 8, transfer::kIdt);
  transfer::PlaceTrb(control, kTrbDataStage, buffer, 8, transfer::kDirIn);
  transfer::PlaceTrb(control, kTrbStatusStage, 0, 0, transfer::kIoc);
}

TestEndpoint ConfigureSilentIn(HOST_CONTROLLER_STATE& state, PrimitiveDevice& device, uint32_t transferType,
                               uint16_t maxPacket) {
  const TestEndpoint endpoint = FindEndpoint(*device.control, *device.port, transferType, 1);
  PrepareEndpointAdd(*device.input, endpoint.dci);
  EndpointSetup setup;
  setup.dci = endpoint.dci;
  setup.epType = transferType == kBulk ? kEpTypeBulkIn : kEpTypeInterruptIn;
  setup.maxPacket = maxPacket;
  setup.cerr = 3;
  setup.averageTrbLength = maxPacket;
  setup.ringTrbs = kInRingTrbs;
  AddEndpoint(*device.input, setup);
  ConfigureEndpoints(state, device);
  return endpoint;
}

void RestartControlRing(HOST_CONTROLLER_STATE& state, PrimitiveDevice& device, CXHCITransferRing& control) {
  CXHCIEventTrb event;
  HostResetEndpoint(state, event, device.slotId, 1, 0);
  FailUnless(event.CompletionCode() == kSuccess, "Reset Endpoint Command failed.");
  const RingCursor& at = *control.cursor;
  HostSetTRDequeuePointer(state, event, device.slotId, 1, control.Segment(at.segmentIndex).GetTrbAddress(at.trbIndex),
                          at.cycleState);
  FailUnless(event.CompletionCode() == kSuccess, "Set TR Dequeue Pointer Command failed.");
}

bool FullSpeedBelowHubCheck(HOST_CONTROLLER_STATE& state, PrimitiveDevice& first,
                            transfer::ScopedDriverBuffer& controlBuffer, CXHCIPortRegs*& fullSpeedPort) {
  ThrowUnless(first.port != nullptr);
  // The first device leaves the bus: its slot goes first, so that no slot
  // of a device that is gone still claims the root port the hub may take.
  ReleaseSlot(state, first);
  first.port->WaitForDetach();
  (void)RequireOneHsHub();
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  ReportTheHub(map);
  uint32_t key = 0;
  MultipleConnectCheck(kSpeedTypeFull, 1, &key, "all devices attached to host:  ");
  CXHCIPortRegs* port = GetPortRegs(map, key, false);
  // Below the hub: the Slot Context carries the route string and the
  // hub's TT fields, so that the controller splits its transactions.
  PrimitiveDevice device = BringUpDeviceOn(state, *port, port->GetPortSpeed() & 0xFF, TtFields::LowAndFullSpeed);
  AddressDevice(state, device, 0, "Address Device Command failed.");
  CXHCITransferRing& control = TakeControlRing(device);
  NakNextSetup(control);
  if (!UnansweredSetupJudged(state, control, controlBuffer, kAssertSplitSetupNak)) return false;
  ReleaseSlot(state, device);
  fullSpeedPort = port;
  return true;
}

bool SuperSpeedCheck(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& fullSpeedPort, uint32_t transferType,
                     transfer::ScopedDriverBuffer& controlBuffer) {
  fullSpeedPort.WaitForDetach();
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  ForgetTransientHubs(state, map);
  uint32_t key = 0;
  (void)ConnectCheck(kSpeedTypeSuper, false, &key, 0, nullptr);
  CXHCIPortRegs* port = GetPortRegs(map, key, false);
  PrimitiveDevice device = BringUpDeviceOn(state, *port, port->GetPortSpeed() & 0xFF, TtFields::None);
  AddressDevice(state, device, 0, "Address Device Command failed.");
  CXHCITransferRing& control = TakeControlRing(device);
  const uint16_t maxPacket = GetBulkMaxPacketSize(device.portSpeed);
  // Configured before use: the Stop Endpoint and the IN TD below need an
  // endpoint the controller knows.
  const TestEndpoint endpoint = ConfigureSilentIn(state, device, transferType, maxPacket);
  CXHCITransferRing& ring = EndpointRing(device, endpoint.dci);

  NakNextSetup(control);
  if (!UnansweredSetupJudged(state, control, controlBuffer, kAssertSuperSpeedSetupNrdy)) return false;
  // The failed SETUP halted the default endpoint; the record below needs it.
  RestartControlRing(state, device, control);
  CXHCIEventTrb stop;
  HostStopEndpoint(state, stop, device.slotId, endpoint.dci);
  FailUnless(stop.CompletionCode() == kSuccess, "Stop Endpoint Command failed.");
  VenChangeEp(control, EndpointChangeInfo(transferType, false, maxPacket, kNakAndNoAnswer), endpoint.index);
  ShowInstruction("Begin trace and then press OK.");
  transfer::ScopedDriverBuffer inBuffer;
  Allocate(inBuffer, maxPacket);
  QueueTrb(ring, kTrbNormal, GetBufferPhysicalAddress(inBuffer.buffer), maxPacket, transfer::kIoc);
  const CXHCIEventTrb in = WaitTransferEvent(state);
  if (in.IsEmpty()) {
    LogSuiteText(kLevelFail, "No Event occured after the IN transfer");
    ThrowTestFailure();
  }
  if (!AskYesNo(kRetriedQuestionAfterControl)) {
    LogSuiteText(kLevelFail, kNotRetriedLine);
    return false;
  }
  LogInfoText(kRetriedLine);
  DisableSlotAndResetPort(state, device);
  // The device was plugged for this check only: it leaves, so that the next
  // case (and the next test) find the bench as this one found it.
  port->WaitForDetach();
  return true;
}

}  // namespace hostctl::cerr_steps

namespace hostctl {

std::array<uint8_t, 16> DefaultPipeNakRecord() {
  return primitive::EndpointChangeInfo(0, false, cerr_steps::kPipeRecordPacket, primitive::kAlwaysNak);
}

}  // namespace hostctl
