// The xHCI model's Negotiate Bandwidth and Set Latency Tolerance Value
// commands (xHCI 1.2, 4.6.13 and 4.6.14).
#include <rigsim/xhci_core.h>

#include "xhci_trb.h"

#include <algorithm>

namespace rigsim {

namespace {

using namespace xhci_trb;

constexpr uint32_t kTrbBandwidthRequestEvent = 35;
constexpr size_t kBeltsKept = 8192;

uint32_t SlotRootPort(const std::array<uint32_t, 8>& slotContext) { return (slotContext[1] >> 16) & 0xFF; }
uint32_t SlotInterrupterTarget(const std::array<uint32_t, 8>& slotContext) { return slotContext[2] >> 22; }

}  // namespace

// Negotiate Bandwidth: every other slot of the commanded slot's root port
// whose device holds a periodic endpoint is asked, through a Bandwidth
// Request Event on its own Interrupter Target, to give some of its
// bandwidth back. The events go out before the command's completion.
uint32_t XhciCore::NegotiateBandwidth(uint32_t slotId) {
  const DeviceSlot* commanded = SlotOf(slotId);
  if (!commanded) return kCodeSlotNotEnabled;
  if (profile_.faults.negotiateBandwidthRefused) return kCodeTrbError;
  if (profile_.faults.noBandwidthRequests) return kCodeSuccess;
  const uint32_t rootPort = SlotRootPort(commanded->context);
  const auto holdsPeriodicEndpoint = [](const DeviceSlot& slot) {
    return std::any_of(slot.endpoints.begin() + 2, slot.endpoints.end(), [](const Endpoint& ep) {
      const bool periodic = ep.type == 1 || ep.type == 3 || ep.type == 5 || ep.type == 7;
      return periodic && ep.state != EpState::Disabled;
    });
  };
  const uint32_t code = profile_.faults.bandwidthRequestNotSuccess ? kCodeBandwidthError : kCodeSuccess;
  for (uint32_t id = 1; id < slots_.size(); ++id) {
    const DeviceSlot& slot = slots_[id];
    const bool candidate = id != slotId && slot.enabled && SlotRootPort(slot.context) == rootPort &&
                           holdsPeriodicEndpoint(slot);
    const bool commandedToo = id == slotId && profile_.faults.bandwidthRequestForCommandedSlot;
    if (!candidate && !commandedToo) continue;
    const uint32_t target = profile_.faults.bandwidthRequestsOnPrimary ? 0 : SlotInterrupterTarget(slot.context);
    PostEvent(target, {0, 0, code << 24, (kTrbBandwidthRequestEvent << 10) | (id << 24)});
  }
  return kCodeSuccess;
}

// Set LTV: the Best Effort Latency Tolerance of bits 27:16 goes into the
// controller's LTM messages; the model keeps the values it took.
uint32_t XhciCore::SetLatencyToleranceValue(const Trb& trb, uint32_t& slotId) {
  if (profile_.faults.setLtvSlotId) slotId = 3;
  if (!profile_.ltc || profile_.faults.setLtvRefused) return kCodeTrbError;
  if (beltsTaken_.size() == kBeltsKept) beltsTaken_.pop_front();
  beltsTaken_.push_back(static_cast<uint16_t>((trb[3] >> 16) & 0xFFF));
  return kCodeSuccess;
}

std::vector<uint16_t> XhciCore::BeltsTaken() const {
  std::lock_guard lock(mutex_);
  return {beltsTaken_.begin(), beltsTaken_.end()};
}

}  // namespace rigsim
