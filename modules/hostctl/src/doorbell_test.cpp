// TD 2.14: the doorbells a controller must ignore. One device on a root port
// is walked through the slot states in a new slot per cycle: its default
// control endpoint rung while the slot is only Enabled, and again while the
// controller is halted; a bulk endpoint the slot does not have rung in the
// Default and the Addressed state; the endpoints a Configured slot does not
// have, and its bulk endpoint with a Stream ID it has no streams for; the
// doorbell register read back. An ignored doorbell may be answered with
// Endpoint Not Enabled Error; any other Transfer Event fails with the
// step's assertion.
#include "hostctl/ring_tests.h"

#include "command_steps.h"
#include "ring_steps.h"
#include "transfer_trbs.h"

#include "hostctl/access.h"
#include "hostctl/commands.h"
#include "hostctl/contexts.h"
#include "hostctl/device_setup.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

#include <platform/clock.h>

namespace hostctl {

namespace {

using command_steps::SpeedArgument;
using ring_steps::ThrowOnOperatorAbort;
using ring_steps::kEpTypeBulkOut;
using transfer::kDirIn;
using transfer::kIdt;
using transfer::kIoc;
using transfer::PlaceTrb;
namespace ep = context_fields::endpoint;
namespace sc = context_fields::slot;

using completion_code::kSuccess;
using completion_code::kResourceError;

constexpr uint32_t kBulkDci = 2;
constexpr uint32_t kLastDci = kDeviceContextIndexCount - 1;
constexpr uint32_t kStreamDoorbell = 0x006F0002;  // DB Stream ID 0x6F, DB Target 2

constexpr uint64_t kGetDeviceDescriptor8 = 0x0008000001000680ull;  // GET_DESCRIPTOR(Device), wLength 8

constexpr uint32_t kAssertHaltedDoorbell = 11;
constexpr uint32_t kAssertEnabledSlot = 35;
constexpr uint32_t kAssertDefaultSlot = 37;
constexpr uint32_t kAssertAddressedSlot = 43;
constexpr uint32_t kAssertConfiguredSlot = 45;
constexpr uint32_t kAssertStreamOnPlainEndpoint = 698;
constexpr uint32_t kAssertStreamIdReadsZero = 699;

// Ring sizes (TRBs): no ring is filled, so none is a limit.
// mutants: not limits
constexpr uint32_t kEventRingTrbs = 256;
constexpr uint32_t kCommandRingTrbs = 4;
constexpr uint32_t kControlRingTrbs = 16;
constexpr uint32_t kUnaddedRingTrbs = 256;
constexpr uint32_t kBulkRingTrbs = 16;

constexpr uint32_t kEventWaitMs = 100;
constexpr uint32_t kSettleMs = 100;

void LogNotEnabledAnswer() {
  LogInfoText("xHC generated Transfer Event with \"Endpoint Not Enabled Error\" (correct behavior)\n");
}

void LogUnexpected(const CXHCIEventTrb& event) {
  LogSuiteFormatted(kLevelError, "Unexpected Event Type = 0x%x\n", event.Type());
}

// Every event that comes until a wait brings none, judged by the drain rule.
void Drain(HOST_CONTROLLER_STATE& state, uint32_t assertion, bool notEnabledAccepted, bool abortable) {
  for (;;) {
    CXHCIEventTrb event;
    HostWaitForEvent(state, event, kEventWaitMs);
    if (event.IsEmpty()) return;
    switch (JudgeDrainedEvent(event, notEnabledAccepted)) {
      case DoorbellEvent::NotEnabled: LogNotEnabledAnswer(); break;
      case DoorbellEvent::Failed: FailUnlessAssert(false, assertion); break;
      default: break;
    }
    if (abortable) ThrowOnOperatorAbort();
  }
}

// The wait after the doorbell of the Enabled slot: every event but an
// Endpoint Not Enabled answer is logged as unexpected.
void DrainEnabledSlot(HOST_CONTROLLER_STATE& state) {
  for (;;) {
    CXHCIEventTrb event;
    HostWaitForEvent(state, event, kEventWaitMs);
    if (event.IsEmpty()) return;
    const DoorbellEvent judged = JudgeEnabledSlotEvent(event);
    if (judged == DoorbellEvent::NotEnabled) {
      LogNotEnabledAnswer();
      continue;
    }
    LogUnexpected(event);
    FailUnlessAssert(judged != DoorbellEvent::Failed, kAssertEnabledSlot);
  }
}

CXHCITransferRing& RingOf(XHCI_CONTEXT_BUFFER& input, uint32_t dci) {
  CXHCITransferRing* ring = ContextBufferGetEndpointContext(input, dci, CurrentHostState().csz)->GetTransferRing();
  ThrowUnless(ring != nullptr);
  return *ring;
}

void RingSlotDoorbell(uint8_t slotId, uint32_t value) {
  CXHCITestSuite::WriteRegister32(kDoorbellSpace, 4u * slotId, value);
}

// One walk through the slot states on a new slot; Resource Error on the
// first Address Device ends it early (no room for another device).
TEST_STATUS DoorbellSlotCycle(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port) {
  const uint32_t portSpeed = port.GetPortSpeed() & 0xFF;
  transfer::ScopedDriverBuffer data;
  CXHCITestSuite::AllocateBuffer(data.buffer, 8, 1);
  CXHCIEventTrb event;
  const uint8_t slotId = command_steps::EnableSlotJudged(state, event);
  LogSuiteFormatted(kLevelInfo, "\nSlotID %d Start\n", static_cast<int>(slotId));
  ThrowOnOperatorAbort();
  DcbaaGetDeviceContext(*GetDcbaa(state), slotId, state.csz);
  XHCI_CONTEXT_BUFFER& input = *HostGetInputContext(state, slotId, state.csz);
  InputContextSetUpSlot(input, port, portSpeed);
  ring_steps::SetUpControlEndpoint(input, portSpeed, kControlRingTrbs);

  // Enabled: a control TD on the default control endpoint, rung.
  CXHCITransferRing& control = RingOf(input, 1);
  PlaceTrb(control, kTrbSetupStage, kGetDeviceDescriptor8, 8, kIdt);
  ThrowUnless(data.buffer.handle != nullptr);
  PlaceTrb(control, kTrbDataStage, GetBufferPhysicalAddress(data.buffer), 8, kDirIn);
  PlaceTrb(control, kTrbStatusStage, 0, 0, kIoc);
  LogInfoText("Control transfer\n");
  control.RingDoorbell();
  DrainEnabledSlot(state);

  // Default: the TD is still at the start of the ring.
  LogInfoText("Address device\n");
  HostAddressDevice(state, event, slotId, input, 1);
  if (event.CompletionCode() == kResourceError) return TEST_STATUS_SUCCESS;
  FailUnless(event.CompletionCode() == kSuccess, "Address Device Command failed.");

  // Rung while halted: nothing may run, not even once the controller runs again.
  LogInfoText("Stop xHC\n");
  StopHC();
  CXHCITransferRing& halted = RingOf(input, 1);
  LogInfoText("Ring doorbell\n");
  halted.RingDoorbell();
  kx::platform::SleepMs(kSettleMs);
  LogInfoText("Start xHC\n");
  LogInfoText("Start xHC\n");
  StartHC();
  kx::platform::SleepMs(kSettleMs);
  Drain(state, kAssertHaltedDoorbell, false, true);

  // Default, a bulk endpoint the slot was never given.
  LogInfoText("Reset port\n");
  port.ResetPort();
  XHCI_SLOT_CONTEXT* slot = ContextBufferGetSlotContext(input);
  slot->Set(sc::kContextEntries, 2);
  SlotContextWrite(*slot);
  const uint16_t packet = GetBulkMaxPacketSize(portSpeed);
  CXHCIEndpointContext* unadded = ContextBufferEndpoint(input, kBulkDci, state.csz);
  unadded->Read();
  unadded->Set(ep::kEpType, kEpTypeBulkOut);
  unadded->Set(ep::kMaxPacketSize, packet);
  unadded->Set(ep::kCErr, 3);
  unadded->CreateTransferRing({kUnaddedRingTrbs});
  unadded->Write();
  CXHCITransferRing& bulk = RingOf(input, kBulkDci);
  PlaceTrb(bulk, kTrbNormal, 0, 1, kIdt | kIoc);
  LogInfoText("Insert TD on EP 1\n");
  bulk.RingDoorbell();
  Drain(state, kAssertDefaultSlot, true, false);

  // Addressed: the same bulk doorbell.
  slot = InputContextAddSlot(input);
  slot->Set(sc::kContextEntries, 1);
  slot->Set(sc::kSpeed, portSpeed);
  slot->Set(sc::kRootHubPortNumber, port.GetRootPortNumber());
  SlotContextWrite(*slot);
  LogInfoText("Address Device\n");
  HostAddressDevice(state, event, slotId, input, 0);
  FailUnless(event.CompletionCode() == kSuccess, "Address Device Command failed.");
  bulk.RingDoorbell();
  Drain(state, kAssertAddressedSlot, true, false);

  // Configured with the bulk endpoint only.
  InputContextClearControlFlags(input);
  slot = ContextBufferGetSlotContext(input);
  slot->Set(sc::kContextEntries, 2);
  SlotContextWrite(*slot);
  CXHCIEndpointContext* added = InputContextAddEndpoint(input, kBulkDci, state.csz);
  added->Set(ep::kEpType, kEpTypeBulkOut);
  added->Set(ep::kMaxPacketSize, packet);
  added->Set(ep::kCErr, 3);
  added->CreateTransferRing({kBulkRingTrbs});
  added->Write();
  HostConfigureEndpoint(state, event, slotId, input, 0);
  FailUnless(event.CompletionCode() == kSuccess, "Configure Endpoint Command failed.");
  LogInfoText("Ring doorbell for endpoints >= EP 1 In\n");
  for (uint32_t target = kBulkDci + 1; target <= kLastDci; ++target) RingSlotDoorbell(slotId, target);
  Drain(state, kAssertConfiguredSlot, true, false);

  // A Stream ID for an endpoint without streams, then the register read back.
  RingSlotDoorbell(slotId, kStreamDoorbell);
  HostWaitForEventType(state, event, kEventWaitMs, kTrbTransferEvent);
  FailUnlessAssert(JudgeDrainedEvent(event, false) != DoorbellEvent::Failed, kAssertStreamOnPlainEndpoint);
  const uint32_t readBack = CXHCITestSuite::ReadRegister32(kDoorbellSpace, 4u * slotId);
  FailUnlessAssert(DoorbellStreamIdReadsZero(readBack), kAssertStreamIdReadsZero);

  // Back to Default (whatever Reset Device answers); the slot stays enabled.
  ring_steps::ResetPortAndDevice(state, port, slotId, event);
  return TEST_STATUS_SUCCESS;
}

TEST_STATUS DoorbellTestBody(void* argument) {
  const SPEED_TYPE speed = static_cast<const SpeedArgument*>(argument)->speed;
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  command_steps::BringUp(state, kEventRingTrbs, kCommandRingTrbs, GetMaxDeviceSlots());
  StartHC();
  return ring_steps::RunSlotCycles(state, speed,
                                   [&state](CXHCIPortRegs& port) { return DoorbellSlotCycle(state, port); });
}

}  // namespace

}  // namespace hostctl

TEST_STATUS TD_2_14_DoorbellTest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  hostctl::command_steps::SpeedArgument argument{speed};
  return RunXhciTest(suite, "TD.2.14 DoorbellTest", hostctl::DoorbellTestBody, &argument);
}
