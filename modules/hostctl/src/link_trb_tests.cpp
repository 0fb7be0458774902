// TD 2.11 and TD 2.12: Link TRBs. On the command ring, built of segments of
// one TRB each, a Link TRB with IOC 1 must bring a Command Completion Event
// on the primary ring whatever Interrupter Target it names, and one with IOC
// 0 nothing (TD 2.11, every interrupter as target, chained and not). On
// transfer rings of two segments of two TRBs, every Link TRB the ring writes
// carries IOC 1 and an interrupter, and must bring a Transfer Event there
// (TD 2.12, thirty bulk endpoints of a slot, once per interrupter, in one
// slot after the other).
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
using ring_steps::kEpTypeBulkIn;
using ring_steps::kEpTypeBulkOut;
using ring_steps::ThrowOnFinding;
namespace ep = context_fields::endpoint;

using completion_code::kSuccess;
using completion_code::kResourceError;

constexpr uint32_t kBulkRingSegmentTrbs = 2;
constexpr uint32_t kCommandLinkSegments = 3;  // one TRB each
constexpr uint32_t kStartSettleMs = 100;
constexpr uint32_t kLinkEventWaitMs = 100;
constexpr uint32_t kSilenceWaitMs = 1000;

// Sizes (TRBs) of the rings whose Link TRBs are not tested: none is a limit.
// mutants: not limits
constexpr uint32_t kEventRingTrbs = 8;
constexpr uint32_t kCommandRingTrbs = 4;
constexpr uint32_t kSecondaryEventRingTrbs = 256;
constexpr uint32_t kControlRingTrbs = 16;

constexpr uint32_t kUsbCmdInte = 1u << 2;
constexpr uint32_t kLastDci = kDeviceContextIndexCount - 1;

constexpr uint32_t kTargetShift = 22;

void RingCommandDoorbell() { CXHCITestSuite::WriteRegister32(kDoorbellSpace, 0, 0); }

// ---------------------------------------------------------------- TD 2.11

// One cycle on a controller reset and brought up anew: the IOC 1 Link TRB
// in the first segment, then the IOC 0 one in the second, both aimed at
// `interrupterTarget`.
TEST_STATUS RunCommandRingLinkTrbCheck(HOST_CONTROLLER_STATE& state, uint32_t interrupterTarget, uint32_t chain) {
  const TEST_STATUS status = ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
  StopHC();
  HostResetState(state);
  ResetHC();
  HostSetUpPrimaryEventRing(state, {kEventRingTrbs}, true);
  const std::vector<uint32_t> segments(kCommandLinkSegments, 1);
  CXHCICommandRing* ring = CreateCommandRing(state, segments);
  RingCursor cursor = *ring->cursor;  // the ring's own cursor stays where it is
  HostConfigureSlots(state, GetMaxDeviceSlots(), state.scratchpadCount);
  StartHC();
  kx::platform::SleepMs(kStartSettleMs);

  WriteLinkTrbAtCursor(cursor, interrupterTarget, 1, chain);
  RingCommandDoorbell();
  CXHCIEventTrb completion;
  HostWaitForEventType(state, completion, kLinkEventWaitMs, kTrbCommandCompletionEvent);
  ThrowOnFinding(JudgeCommandLinkCompletion(completion));

  WriteLinkTrbAtCursor(cursor, interrupterTarget, 0, chain);
  RingCommandDoorbell();
  CXHCIEventTrb after;
  HostWaitForEvent(state, after, kSilenceWaitMs);
  ThrowOnFinding(JudgeCommandLinkSilence(after));

  StopHC();
  HostResetState(state);
  return status | TEST_STATUS_SUCCESS;
}

TEST_STATUS CommandRingLinkTestBody(void* /*argument*/) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  TEST_STATUS result = TEST_STATUS_SUCCESS;
  const uint16_t interrupters = GetMaxInterrupters();
  for (uint32_t target = 0; target < interrupters; ++target) {
    result |= RunCommandRingLinkTrbCheck(state, target, 1);
    result |= RunCommandRingLinkTrbCheck(state, target, 0);
  }
  return result;
}

// ---------------------------------------------------------------- TD 2.12

// The ring's Link TRBs from now on carry IOC and the interrupter (and CH,
// which controllers from 0.96 on take from the TRB before the link); the
// No Op placed next makes the ring write one.
TEST_STATUS TransferRingLinkTrbCheck(HOST_CONTROLLER_STATE& state, CXHCITransferRing& ring, uint8_t slotId,
                                     uint8_t dci, uint16_t interrupter) {
  CXHCILinkTrb& link = ring.linkTemplate;
  link.words[3] |= transfer::kIoc | transfer::kCh;
  link.words[2] = (link.words[2] & 0x003FFFFFu) | (uint32_t{interrupter} & 0x3FFu) << kTargetShift;
  transfer::PlaceTrb(ring, kTrbNoOp, 0, (uint32_t{interrupter} & 0x3FFu) << kTargetShift, 0);
  ring.RingDoorbell();
  CXHCIEventTrb event;
  HostWaitForEventType(state, event, kLinkEventWaitMs, kTrbTransferEvent);
  ThrowOnFinding(JudgeTransferLinkEvent(event, slotId, dci, interrupter));
  return TEST_STATUS_SUCCESS;
}

// A new slot for the device on `port`, addressed, with DCI 2 to 31 bulk
// endpoints on the controller's side (no request reaches the device), each
// ring checked once per interrupter; Resource Error on the Address Device
// ends the cycle: the controller has no room for another device.
TEST_STATUS TransferRingLinkTrbSlotCycle(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port) {
  const uint32_t portSpeed = port.GetPortSpeed() & 0xFF;
  CXHCIEventTrb event;
  const uint8_t slotId = command_steps::EnableSlotJudged(state, event);
  LogSuiteFormatted(kLevelInfo, "SlotID %d Start Port 0x%08x\n", static_cast<int>(slotId), port.GetPortKey());
  ring_steps::ThrowOnOperatorAbort();
  DcbaaGetDeviceContext(*GetDcbaa(state), slotId, state.csz);
  XHCI_CONTEXT_BUFFER& input = *HostGetInputContext(state, slotId, state.csz);
  InputContextSetUpSlot(input, port, portSpeed);
  ring_steps::SetUpControlEndpoint(input, portSpeed, kControlRingTrbs);
  HostAddressDevice(state, event, slotId, input, 0);
  if (event.CompletionCode() == kResourceError) return TEST_STATUS_SUCCESS;
  FailUnless(event.CompletionCode() == kSuccess, "Address Device Command failed.");

  InputContextClearControlFlags(input);
  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(input);
  slot->Set(context_fields::slot::kContextEntries, kLastDci);
  SlotContextWrite(*slot);
  const uint16_t packet = GetBulkMaxPacketSize(portSpeed);
  for (uint32_t dci = 2; dci <= kLastDci; ++dci) {
    CXHCIEndpointContext* e = InputContextAddEndpoint(input, dci, state.csz);
    e->Set(ep::kEpType, dci % 2 ? kEpTypeBulkIn : kEpTypeBulkOut);
    e->Set(ep::kMaxPacketSize, packet);
    e->CreateTransferRing({kBulkRingSegmentTrbs, kBulkRingSegmentTrbs});
    e->Write();
  }
  HostConfigureEndpoint(state, event, slotId, input, 0);
  FailUnless(event.CompletionCode() == kSuccess, "Configure Endpoint Command failed.");

  TEST_STATUS result = TEST_STATUS_SUCCESS;
  const uint16_t interrupters = GetMaxInterrupters();
  for (uint32_t dci = 2; dci <= kLastDci; ++dci) {
    CXHCITransferRing* dciRing = ContextBufferGetEndpointContext(input, dci, state.csz)->GetTransferRing();
    ThrowUnless(dciRing != nullptr);
    CXHCITransferRing& ring = *dciRing;
    // Not rung: the enqueue position stands at the first segment's last TRB.
    transfer::PlaceTrb(ring, kTrbNoOp, 0, 0, 0);
    for (uint32_t j = 0; j < interrupters; ++j)
      result |= TransferRingLinkTrbCheck(state, ring, slotId, static_cast<uint8_t>(dci), static_cast<uint16_t>(j));
  }

  ring_steps::ResetPortAndDevice(state, port, slotId, event);
  FailUnless(event.CompletionCode() == kSuccess, "Reset Device Command failed.");
  return result;
}

TEST_STATUS TransferRingLinkTestBody(void* argument) {
  const SPEED_TYPE speed = static_cast<const SpeedArgument*>(argument)->speed;
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  ResetHC();
  const uint16_t interrupters = GetMaxInterrupters();
  for (uint32_t i = 0; i < interrupters; ++i) {
    InterrupterSetEventRing(GetInterrupter(state, i), {kSecondaryEventRingTrbs});
    ring_steps::EnableInterrupterInterrupt(i);
  }
  CXHCITestSuite::WriteRegister32(kOperationalSpace, 0,
                                  CXHCITestSuite::ReadRegister32(kOperationalSpace, 0) | kUsbCmdInte);
  CreateCommandRing(state, {kCommandRingTrbs});
  HostConfigureSlots(state, GetMaxDeviceSlots(), state.scratchpadCount);
  StartHC();
  return ring_steps::RunSlotCycles(state, speed,
                                   [&state](CXHCIPortRegs& port) { return TransferRingLinkTrbSlotCycle(state, port); });
}

}  // namespace

}  // namespace hostctl

TEST_STATUS TD_2_11_CommandRingLinkTRBTest(CXHCITestSuite* suite) {
  return RunXhciTest(suite, "TD.2.11  Command Ring Link TRB Test", hostctl::CommandRingLinkTestBody, nullptr);
}

TEST_STATUS TD_2_12_TransferRingLinkTRBTest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  hostctl::command_steps::SpeedArgument argument{speed};
  return RunXhciTest(suite, "TD.2.12 Transfer Ring Link TRB Test", hostctl::TransferRingLinkTestBody, &argument);
}
