// Isochronous transfer rings of the xHCI model. A doorbell books the
// endpoint's next service opportunity (every 2^Interval microframes of
// MFINDEX on the platform clock); there the TD at the dequeue pointer runs
// whole, its first TRB an Isoch TRB: with SIA 1 at once, with SIA 0 in the
// frame its Frame ID names when that frame lies inside the scheduling
// window (at least the Isochronous Scheduling Threshold of HCSPARAMS2 and
// at most 895 frames ahead of the current frame). A SIA 0 TD whose frame
// is past, or beyond the window, which is the same frame number a lap
// earlier, is not run: it is reported with a Missed Service Error event and
// the ring goes on with the next TD. After a TD the next opportunity is
// booked again; one that finds the ring empty reports it once, as Ring
// Underrun (OUT) or Ring Overrun (IN) on the slot's Interrupter Target, a
// non-blocking event.
#include <rigsim/xhci_core.h>

#include "xhci_trb.h"

#include <algorithm>

namespace rigsim {

namespace {

using namespace xhci_trb;

constexpr uint32_t kCycleBit = 1u << 0;
constexpr uint32_t kChainBit = 1u << 4;
constexpr uint32_t kToggleCycle = 1u << 1;  // Link TRB: Toggle Cycle
constexpr uint32_t kSia = 1u << 31;  // Isoch TRB: Start Isoch ASAP
constexpr uint32_t kCodeRingUnderrun = 14;
constexpr uint32_t kCodeRingOverrun = 15;
constexpr uint32_t kCodeMissedService = 23;
constexpr uint32_t kHcsParams2 = 0x08;
constexpr uint32_t kMaxTdTrbs = 256;     // a TD longer than this is passed over in parts
constexpr uint32_t kMaxMissedInARow = 64;  // TDs passed over at one service opportunity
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

// The TRB at `at`, after the Link TRBs that lead to it; false when the
// controller does not own it.
bool XhciCore::PeekTransferTrb(uint64_t& at, bool& cycle, Trb& trb) {
  for (uint32_t links = 0; links <= kMaxLinksInARow; ++links) {
    if (!DmaRead(at, trb.data(), 16, "transfer ring")) return false;
    if ((trb[3] & kCycleBit) != (cycle ? 1u : 0u)) return false;
    if (TrbType(trb[3]) != kTrbLink) return true;
    at = (uint64_t{trb[1]} << 32 | trb[0]) & ~0xFull;
    if (trb[3] & kToggleCycle) cycle = !cycle;
  }
  return false;
}

uint64_t XhciCore::IsochThresholdFrames() const {
  uint32_t hcsParams2 = 0;
  (void)ReadCapability(kHcsParams2, hcsParams2);
  // Bit 3 set: IST counts frames; clear: microframes, and a part of a frame
  // puts the current frame out of reach.
  const uint32_t ist = hcsParams2 & 0xF;
  return (ist & 8) ? (ist & 7) : ((ist & 7) + 7) / 8;
}

XhciCore::IsochTd XhciCore::IsochTdWaiting(Endpoint& ep, uint64_t& at, uint64_t& startMicroframe) {
  Trb trb{};
  at = ep.dequeue;
  bool cycle = ep.cycle;
  if (!PeekTransferTrb(at, cycle, trb)) return IsochTd::None;
  startMicroframe = 0;
  if (TrbType(trb[3]) != kTrbIsoch || (trb[3] & kSia) || profile_.faults.isochWindowIgnored) return IsochTd::Due;
  // Once found inside its window the TD keeps its frame, however late the
  // service opportunity that runs it comes.
  if (ep.isochTdDue && ep.isochTdDue->first == at) {
    startMicroframe = ep.isochTdDue->second;
    return IsochTd::Due;
  }
  const uint64_t frame = MicroframeCount() / 8;
  const uint64_t ahead = (FrameIdOf(trb[3]) + kFrameIdFrames - frame % kFrameIdFrames) % kFrameIdFrames;
  if (ahead < IsochThresholdFrames() || ahead > kScheduleWindowFrames) return IsochTd::Missed;
  startMicroframe = (frame + ahead + (profile_.faults.isochFrameLate ? 1 : 0)) * 8;
  ep.isochTdDue = std::pair{at, startMicroframe};
  return IsochTd::Due;
}

bool XhciCore::MissIsochTd(uint32_t slotId, uint32_t dci, uint64_t at) {
  DeviceSlot& slot = slots_[slotId];
  Endpoint& ep = slot.endpoints[dci];
  bool cycle = ep.cycle;
  uint64_t trbAt = at;
  Trb first{};
  if (!PeekTransferTrb(trbAt, cycle, first)) return false;
  // Find the TD's last TRB (no Chain bit) before anything moves.
  Trb trb = first;
  for (uint32_t n = 0; (trb[3] & kChainBit) && n < kMaxTdTrbs; ++n) {
    trbAt += 16;
    if (!PeekTransferTrb(trbAt, cycle, trb)) return false;
  }
  ep.dequeue = trbAt + 16;
  ep.cycle = cycle;
  ep.isochTdDue.reset();
  const uint32_t residue = first[2] & 0x1FFFF;
  const Trb event = {static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32), kCodeMissedService << 24 | residue,
                     (kTrbTransferEvent << 10) | (dci << 16) | (slotId << 24)};
  // An error event: it interrupts whatever BEI says.
  bool posted = false;
  PostTransferEvent(TransferInterrupter(first[2] >> 22), event, posted, !profile_.faults.errorEventsBlocked);
  return true;
}

void XhciCore::ServeIsoch(uint32_t slotId, uint32_t dci) {
  DeviceSlot& slot = slots_[slotId];
  Endpoint& ep = slot.endpoints[dci];
  uint64_t at = 0, start = 0;
  IsochTd td = IsochTdWaiting(ep, at, start);
  // Each TD whose frame has passed is reported and passed over.
  for (uint32_t missed = 0; td == IsochTd::Missed; ++missed) {
    if (missed == kMaxMissedInARow || !MissIsochTd(slotId, dci, at)) {
      if (missed != 0) BookIsochService(slotId, dci, NextServiceMicroframe(ep));
      return;
    }
    ep.isochTdRan = true;
    ep.emptyReported = false;
    td = IsochTdWaiting(ep, at, start);
  }
  if (td == IsochTd::None) {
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
  for (uint32_t trbs = 0; trbs < kMaxTdTrbs; ++trbs) {
    const Ran ran = RunTransferTrb(slotId, dci, posted);
    if (ran != Ran::Next || !ep.inTd) break;
  }
  ep.isochTdDue.reset();
  ep.isochTdRan = true;
  ep.emptyReported = false;
  if (SlotOf(slotId) && ep.state == EpState::Running) BookIsochService(slotId, dci, NextServiceMicroframe(ep));
}

}  // namespace rigsim
