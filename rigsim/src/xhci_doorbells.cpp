// The xHCI model's device-slot doorbells and Link TRB events: which
// doorbells a slot takes in each state (the others are ignored, or answered
// with Endpoint Not Enabled Error where the profile says so), what a
// doorbell register reads back, the events of Link TRBs with IOC on the
// command ring and on transfer rings, and how many devices the controller
// keeps state for (xHCI 1.2, 4.5.3, 4.11.5.1 and 5.6).
#include <rigsim/xhci_core.h>

#include "xhci_trb.h"

#include <algorithm>

namespace rigsim {

namespace {

using namespace xhci_trb;

constexpr uint32_t kIoc = 1u << 5;
constexpr uint32_t kCodeEndpointNotEnabled = 12;
constexpr uint32_t kCodeInvalidStreamId = 34;
constexpr uint32_t kLinkEventFaultLength = 4;

uint32_t MaxPStreamsOf(const std::array<uint32_t, 8>& endpointContext) { return (endpointContext[0] >> 10) & 0x1F; }

}  // namespace

uint32_t XhciCore::ReadDoorbell(uint32_t index) {
  std::lock_guard lock(mutex_);
  if (index >= doorbellValues_.size()) return 0;
  const uint32_t value = doorbellValues_[index];
  return profile_.faults.doorbellStreamIdReadBack ? value : value & 0xFF;
}

// A slot in the Enabled state takes no doorbell; a Default or Addressed one
// only its default control endpoint's; a Configured one only those of its
// enabled endpoints; a DB Stream ID is only for endpoints with streams.
XhciCore::DoorbellRefusal XhciCore::RefuseDoorbell(const DeviceSlot& slot, uint32_t dci, uint32_t streamId) const {
  if (slot.state == SlotState::Enabled) return DoorbellRefusal::EnabledSlot;
  if (slot.state != SlotState::Configured && dci != 1) return DoorbellRefusal::NotControl;
  const Endpoint& ep = slot.endpoints[dci];
  if (ep.state == EpState::Disabled) return DoorbellRefusal::NotEnabled;
  if (streamId != 0 && MaxPStreamsOf(ep.context) == 0) return DoorbellRefusal::StreamId;
  if (ep.state != EpState::Running && ep.state != EpState::Stopped) return DoorbellRefusal::NotRunnable;
  return DoorbellRefusal::None;
}

void XhciCore::AnswerDoorbell(uint32_t slotId, uint32_t dci, uint32_t code) {
  const DeviceSlot& slot = slots_[slotId];
  const uint64_t at = slot.endpoints[dci].dequeue;
  PostEvent(TransferInterrupter(slot.context[2] >> 22),
            {static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32), code << 24,
             (kTrbTransferEvent << 10) | (dci << 16) | (slotId << 24)});
}

// Doorbell n of a device slot: DB Target names the endpoint (DCI). A Running
// or Stopped endpoint runs its ring from the dequeue pointer; a Stopped one
// runs again. Halted or failed endpoints wait for their command; doorbells
// the slot's state does not allow are ignored.
void XhciCore::RingEndpoint(uint32_t slotId, uint32_t value) {
  const XhciFaults& faults = profile_.faults;
  // A halted controller takes no doorbell, and runs none later.
  if (halted_ && !faults.doorbellLatchedWhileHalted) return;
  DeviceSlot* slot = SlotOf(slotId);
  const uint32_t dci = value & 0xFF;
  if (!slot || dci == 0 || dci > 31) return;
  const DoorbellRefusal refusal = RefuseDoorbell(*slot, dci, value >> 16);
  bool runsAnyway = false;  // faults: the doorbell is taken for an endpoint the controller has no context of
  switch (refusal) {
    case DoorbellRefusal::None: break;
    case DoorbellRefusal::NotRunnable:
      if (!faults.haltedDoorbellRuns || slot->endpoints[dci].state != EpState::Halted) return;
      break;
    case DoorbellRefusal::StreamId:
      // Looked up as a stream it finds none.
      if (faults.doorbellTakesStreamId) AnswerDoorbell(slotId, dci, kCodeInvalidStreamId);
      return;
    case DoorbellRefusal::EnabledSlot: runsAnyway = faults.doorbellRunsEnabledSlot; break;
    case DoorbellRefusal::NotControl:
      runsAnyway = slot->state == SlotState::Default ? faults.doorbellRunsDefaultSlotEndpoints
                                                     : faults.doorbellRunsAddressedSlotEndpoints;
      break;
    case DoorbellRefusal::NotEnabled: runsAnyway = faults.doorbellRunsDisabledEndpoints; break;
  }
  if (refusal != DoorbellRefusal::None && refusal != DoorbellRefusal::NotRunnable) {
    // Without a context there is no ring to run: the TD fails at once.
    if (runsAnyway) AnswerDoorbell(slotId, dci, kCodeTrbError);
    else if (profile_.ignoredDoorbellEvent) AnswerDoorbell(slotId, dci, kCodeEndpointNotEnabled);
    return;
  }
  Endpoint& ep = slot->endpoints[dci];
  if (ep.state == EpState::Stopped) {
    if (faults.doorbellKeepsStopped) return;
    if (faults.restartRepeatsStoppedEvent && ep.stoppedEvent) PostEvent(ep.stoppedEvent->first, ep.stoppedEvent->second);
    ep.restarted = true;
    if (ep.staleDequeue) ep.dequeue = *ep.staleDequeue;  // fault: the new pointer is not taken
    ep.staleDequeue.reset();
    ep.state = EpState::Running;
    if (ep.inTd && faults.restartedTdNeverCompletes) {  // Running, but the TD is not run again
      WriteOutput(slotId, dci);
      return;
    }
  }
  ep.state = EpState::Running;
  ReadAhead(ep);
  const uint32_t key = slotId << 8 | dci;
  if (std::find(transferQueue_.begin(), transferQueue_.end(), key) == transferQueue_.end())
    transferQueue_.push_back(key);
  if (!transferStepQueued_ && !transferHeld_) {
    transferStepQueued_ = true;
    Schedule(Work::TransferStep, profile_.commandLatencyUs);
  }
}

uint32_t XhciCore::DevicesHeld(uint32_t slotId) const {
  uint32_t held = 0;
  for (uint32_t id = 1; id < slots_.size(); ++id)
    if (id != slotId && slots_[id].enabled && slots_[id].state != SlotState::Enabled) ++held;
  return held;
}

// Always on the primary ring with Success and Slot ID 0: the Interrupter
// Target of a command-ring Link TRB means nothing.
bool XhciCore::CommandLinkEvent(uint64_t at, const Trb& link) {
  const XhciFaults& faults = profile_.faults;
  if (!(link[3] & kIoc) && !faults.commandLinkEventWithoutIoc) return true;
  const uint32_t ci = CommandInterrupter();
  const uint32_t n = faults.commandLinkEventOnTarget ? link[2] >> 22 : ci;
  if (n == ci && MakeRoom(ci) == Room::Full) return false;
  const uint32_t code = faults.commandLinkEventError ? kCodeTrbError : kCodeSuccess;
  const uint32_t slotId = faults.commandLinkEventSlotId ? 1 : 0;
  PostEvent(n, {static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32), code << 24,
                (kTrbCommandCompletion << 10) | (slotId << 24)});
  return true;
}

// Success, Length 0, the ring's slot and endpoint, on the interrupter the
// Link TRB names.
bool XhciCore::TransferLinkEvent(uint32_t slotId, uint32_t dci, uint64_t at, const Trb& link, bool& posted) {
  if (!(link[3] & kIoc)) return true;
  const uint32_t target = profile_.faults.transferLinkEventOnPrimary ? 0 : TransferInterrupter(link[2] >> 22);
  if (MakeRoom(target) == Room::Full && !profile_.faults.processWhileFull) return false;
  const uint32_t length = profile_.faults.transferLinkEventLength ? kLinkEventFaultLength : 0;
  PostTransferEvent(target,
                    {static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32), (kCodeSuccess << 24) | length,
                     (kTrbTransferEvent << 10) | (dci << 16) | (slotId << 24)},
                    posted);
  return true;
}

}  // namespace rigsim
