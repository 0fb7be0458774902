// Isochronous transfer rings of the xHCI model. A doorbell books the
// endpoint's next service opportunity (every 2^Interval microframes of
// MFINDEX on the platform clock); there the TD at the dequeue pointer runs
// whole, its first TRB an Isoch TRB: with SIA 1 at once, with SIA 0 in the
// frame its Frame ID names. After a TD the next opportunity is booked again;
// one that finds the ring empty reports it once, as Ring Underrun (OUT) or
// Ring Overrun (IN) on the slot's Interrupter Target, a non-blocking event.
#include <rigsim/xhci_core.h>

#include "xhci_trb.h"

#include <algorithm>

namespace rigsim {

namespace {

using namespace xhci_trb;

constexpr uint32_t kCycleBit = 1u << 0;
constexpr uint32_t kSia = 1u << 31;  // Isoch TRB: Start Isoch ASAP
constexpr uint32_t kCodeRingUnderrun = 14;
constexpr uint32_t kCodeRingOverrun = 15;
constexpr uint32_t kMaxIntervalExponent = 15;
constexpr uint64_t kFrameIdFrames = 2048;  // the Frame ID field counts frames modulo 2048
constexpr uint64_t kScheduleWindowFrames = 895;  // how far ahead software may schedule an isochronous TD

uint32_t FrameIdOf(uint32_t control) { return (control >> 20) & 0x7FF; }

}  // namespace

// Microframes since MFINDEX was last written, counted on from its value then
// (not wrapped at 14 bits).
uint64_t XhciCore::MicroframeCount() const {
  if (!mfindexRunning_) return mfindexBase_;
  return mfindexBase_ + Microframes(NowUs() - mfindexStartUs_);
}

uint64_t XhciCore::MicroframeStartUs(uint64_t microframe) const {
  const uint64_t since = microframe > mfindexBase_ ? microframe - mfindexBase_ : 0;
  const uint64_t ns = since * std::max<uint32_t>(profile_.microframeNs, 1);
  return mfindexStartUs_ + (ns + 999) / 1000;
}

// The first microframe after now that is a multiple of the endpoint's period.
uint64_t XhciCore::NextServiceMicroframe(const Endpoint& ep) const {
  const uint32_t interval = std::min<uint32_t>((ep.context[0] >> 16) & 0xFF, kMaxIntervalExponent);
  const uint64_t period = uint64_t{1} << interval;
  return (MicroframeCount() / period + 1) * period;
}

void XhciCore::BookIsochService(uint32_t slotId, uint32_t dci, uint64_t microframe) {
  Endpoint& ep = slots_[slotId].endpoints[dci];
  if (ep.isochBooked) return;
  ep.isochBooked = true;
  const uint64_t at = std::max(MicroframeStartUs(microframe), NowUs());
  isochDue_.emplace_back(at, slotId << 8 | dci);
  Schedule(Work::IsochService, at - NowUs());
}

void XhciCore::IsochService() {
  const uint64_t now = NowUs();
  std::vector<uint32_t> due;
  std::erase_if(isochDue_, [&](const std::pair<uint64_t, uint32_t>& booked) {
    if (booked.first > now) return false;
    due.push_back(booked.second);
    return true;
  });
  for (uint32_t key : due) {
    const uint32_t slotId = key >> 8, dci = key & 0xFF;
    DeviceSlot* slot = SlotOf(slotId);
    if (!slot) continue;
    slot->endpoints[dci].isochBooked = false;
    if (slot->endpoints[dci].state == EpState::Running && !halted_) ServeIsoch(slotId, dci);
  }
}

bool XhciCore::IsochTdWaiting(const Endpoint& ep, uint64_t& startMicroframe) {
  Trb trb{};
  if (!DmaRead(ep.dequeue, trb.data(), 16, "transfer ring")) return false;
  if ((trb[3] & kCycleBit) != (ep.cycle ? 1u : 0u)) return false;
  startMicroframe = 0;
  if (TrbType(trb[3]) == kTrbIsoch && !(trb[3] & kSia)) {
    // The first microframe of the next frame that carries the Frame ID.
    const uint64_t frame = MicroframeCount() / 8;
    const uint64_t ahead = (FrameIdOf(trb[3]) + kFrameIdFrames - frame % kFrameIdFrames) % kFrameIdFrames;
    // A Frame ID beyond the scheduling window names a frame already past:
    // the TD is taken at the next service opportunity.
    startMicroframe = ahead > kScheduleWindowFrames ? 0 : (frame + ahead + (profile_.faults.isochFrameLate ? 1 : 0)) * 8;
  }
  return true;
}

void XhciCore::ServeIsoch(uint32_t slotId, uint32_t dci) {
  DeviceSlot& slot = slots_[slotId];
  Endpoint& ep = slot.endpoints[dci];
  uint64_t start = 0;
  if (!IsochTdWaiting(ep, start)) {
    if (!ep.isochTdRan || ep.emptyReported) return;
    ep.emptyReported = true;
    if (profile_.faults.noRingUnderrun) return;
    const uint32_t code = (dci & 1) ? kCodeRingOverrun : kCodeRingUnderrun;
    const Trb event = {0, 0, code << 24, (kTrbTransferEvent << 10) | (dci << 16) | (slotId << 24)};
    PostEvent(TransferInterrupter(slot.context[2] >> 22), event);
    return;
  }
  if (start > MicroframeCount()) {
    BookIsochService(slotId, dci, start);
    return;
  }
  // The TD whole: TRB after TRB until one ends it.
  bool posted = false;
  for (uint32_t trbs = 0; trbs < 256; ++trbs) {
    const Ran ran = RunTransferTrb(slotId, dci, posted);
    if (ran != Ran::Next || !ep.inTd) break;
  }
  ep.isochTdRan = true;
  ep.emptyReported = false;
  if (SlotOf(slotId) && ep.state == EpState::Running) BookIsochService(slotId, dci, NextServiceMicroframe(ep));
}

}  // namespace rigsim
