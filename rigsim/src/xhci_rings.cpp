// The xHCI model's driver memory and DMA, event rings and command ring
// (xHCI 1.2, 4.9 and 6.4).
#include <rigsim/xhci_core.h>

#include "xhci_trb.h"

#include <platform/clock.h>

#include <cstring>
#include <new>

namespace rigsim {

namespace {

using namespace xhci_trb;

constexpr uint32_t kMaxBufferLength = 64u << 20;  // a bound on what a caller may ask the driver for
constexpr uint64_t kGuardGap = 0x1000;           // unmapped bus space between buffers
constexpr uint64_t kBelow4G = 0x100000000ull;

constexpr uint32_t kMaxSegmentTrbs = 4096;

// The Slot ID a completion names: that of the command's slot for commands
// that address one (Disable Slot .. Reset Device, Negotiate Bandwidth,
// Get/Set Extended Property); 0 for the others, whose bits 31:24 mean
// something else (Force Header's port, Set LTV's BELT, Get Port Bandwidth's
// hub). Enable Slot names the slot it enabled.
uint32_t SlotIdOf(const std::array<uint32_t, 4>& trb) {
  const uint32_t type = TrbType(trb[3]);
  const bool slotCommand = (type >= 10 && type <= 17) || type == 19 || type == 24 || type == 25;
  return slotCommand ? trb[3] >> 24 : 0;
}

}  // namespace

// ---------------------------------------------------------------- driver memory

bool XhciCore::Allocate(uint32_t length, uint32_t alignment, uint64_t& handle, uint64_t& address,
                        uint64_t& busAddress) {
  if (length == 0 || length > kMaxBufferLength) return false;
  if (alignment == 0) alignment = 1;
  if ((alignment & (alignment - 1)) != 0 || alignment > 0x10000) return false;
  Buffer b;
  // Zero-filled: software recognises fresh event ring slots by their zeros.
  b.storage.reset(new (std::nothrow) uint8_t[static_cast<size_t>(length) + alignment]());
  if (!b.storage) return false;
  const auto raw = reinterpret_cast<uintptr_t>(b.storage.get());
  b.data = b.storage.get() + ((alignment - raw % alignment) % alignment);
  b.length = length;
  std::lock_guard lock(mutex_);
  const uint64_t busAlign = std::max<uint64_t>(alignment, 64);
  const uint64_t bus = (nextBus_ + busAlign - 1) & ~(busAlign - 1);
  if (!profile_.ac64 && bus + length > kBelow4G) return false;
  b.bus = bus;
  nextBus_ = (bus + length + kGuardGap + 0xFFF) & ~0xFFFull;
  handle = nextHandle_;
  nextHandle_ += 0x10;
  address = reinterpret_cast<uintptr_t>(b.data);
  busAddress = bus;
  byBus_.emplace(bus, handle);
  buffers_.emplace(handle, std::move(b));
  return true;
}

bool XhciCore::Free(uint64_t handle) {
  std::lock_guard lock(mutex_);
  const auto found = buffers_.find(handle);
  if (found == buffers_.end()) return false;
  byBus_.erase(found->second.bus);
  buffers_.erase(found);
  return true;
}

size_t XhciCore::BufferCount() const {
  std::lock_guard lock(mutex_);
  return buffers_.size();
}

bool XhciCore::Read(uint64_t handle, uint32_t offset, std::span<uint8_t> out) {
  std::lock_guard lock(mutex_);
  const auto found = buffers_.find(handle);
  if (found == buffers_.end()) return false;
  const Buffer& b = found->second;
  if (offset > b.length || out.size() > b.length - offset) return false;
  if (!out.empty()) std::memcpy(out.data(), b.data + offset, out.size());
  return true;
}

bool XhciCore::Write(uint64_t handle, uint32_t offset, std::span<const uint8_t> in) {
  std::lock_guard lock(mutex_);
  const auto found = buffers_.find(handle);
  if (found == buffers_.end()) return false;
  Buffer& b = found->second;
  if (offset > b.length || in.size() > b.length - offset) return false;
  if (!in.empty()) std::memcpy(b.data + offset, in.data(), in.size());
  return true;
}

void XhciCore::NoteSegmentUse(RingSegmentUse use) {
  if (segmentsUsed_.size() == 8192) segmentsUsed_.pop_front();
  segmentsUsed_.push_back(use);
}

std::vector<RingSegmentUse> XhciCore::RingSegmentsUsed() const {
  std::lock_guard lock(mutex_);
  return {segmentsUsed_.begin(), segmentsUsed_.end()};
}

std::vector<DmaFault> XhciCore::DmaFaults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

// Finds the live buffer that wholly holds [bus, bus + length); anything else
// is a host controller error, logged.
uint8_t* XhciCore::Resolve(uint64_t bus, uint32_t length, bool write, const char* what) {
  auto it = byBus_.upper_bound(bus);
  if (it != byBus_.begin()) {
    --it;
    Buffer& b = buffers_.at(it->second);
    const uint64_t at = bus - b.bus;
    if (at <= b.length && length <= b.length - at) return b.data + at;
  }
  faults_.push_back({bus, length, write, what});
  HostControllerError();
  return nullptr;
}

bool XhciCore::DmaRead(uint64_t bus, void* out, uint32_t length, const char* what) {
  if (halted_ && !writeWhileHalted_) return false;  // a halted controller reaches no memory
  const uint8_t* at = Resolve(bus, length, false, what);
  if (!at) return false;
  std::memcpy(out, at, length);
  return true;
}

bool XhciCore::DmaWrite(uint64_t bus, const void* in, uint32_t length, const char* what) {
  if (halted_ && !writeWhileHalted_) return false;
  uint8_t* at = Resolve(bus, length, true, what);
  if (!at) return false;
  std::memcpy(at, in, length);
  return true;
}

void XhciCore::HostControllerError() {
  hce_ = true;
  halted_ = true;
  FreezeMfindex();
  crr_ = false;
}

// ---------------------------------------------------------------- event rings

// Reads one entry of the segment table into the ring's segment fields.
bool XhciCore::LoadSegment(Interrupter& in, EventRing& ring, uint32_t segment) {
  uint8_t entry[16];
  if (!DmaRead(in.erstba + 16ull * segment, entry, sizeof entry, "event ring segment table")) return false;
  uint64_t base = 0;
  uint32_t size = 0;
  std::memcpy(&base, entry, 8);
  std::memcpy(&size, entry + 8, 4);
  size &= 0xFFFF;
  if (size == 0 || size > kMaxSegmentTrbs) {
    faults_.push_back({in.erstba + 16ull * segment, 16, false, "event ring segment table entry with a bad size"});
    HostControllerError();
    return false;
  }
  NoteSegmentUse({false, static_cast<uint32_t>(&in - interrupters_.data()), size});
  ring.segment = segment;
  ring.segmentBase = base & ~0x3Full;
  ring.segmentSize = size;
  ring.index = 0;
  return true;
}

bool XhciCore::LatchEventRing(Interrupter& in) {
  if (in.erstsz == 0) return false;  // no ring: events for it are dropped
  EventRing ring;
  if (!LoadSegment(in, ring, 0)) return false;
  ring.cycle = true;
  ring.latched = true;
  ring.passSegments = in.erstsz;
  in.ring = ring;
  return true;
}

// One slot on: at the end of a segment the table is read again (or, on a
// controller that reads ERSTSZ once per pass, at the end of the pass), so a
// segment added meanwhile is used and one cut off is finished first.
bool XhciCore::AdvancePosition(Interrupter& in, EventRing& ring) {
  if (ring.index + 1 < ring.segmentSize) {
    ++ring.index;
    return true;
  }
  const uint32_t segments = profile_.erstszReadPerPass ? ring.passSegments : in.erstsz;
  if (ring.segment + 1 < segments) return LoadSegment(in, ring, ring.segment + 1);
  if (!LoadSegment(in, ring, 0)) return false;
  ring.cycle = !ring.cycle;
  ring.passSegments = in.erstsz;
  return true;
}

XhciCore::Room XhciCore::MakeRoom(uint32_t n) {
  if (n >= interrupters_.size() || (halted_ && !writeWhileHalted_)) return Room::None;
  Interrupter& in = interrupters_[n];
  if (!in.ring.latched && !LatchEventRing(in)) return Room::None;
  if (profile_.faults.segmentDroppedOnShrink && in.ring.segment >= in.erstsz && in.ring.segment > 0) {
    if (!LoadSegment(in, in.ring, 0)) return Room::None;
    in.ring.cycle = !in.ring.cycle;
  }
  if (in.ring.full && !profile_.faults.processWhileFull) return Room::Full;
  if (profile_.faults.noRingFullEvent) return Room::Yes;
  EventRing next = in.ring;
  if (!AdvancePosition(in, next)) return Room::None;
  if (EnqueueAddress(next) != (in.erdp & ~0xFull)) return Room::Yes;
  // This slot is the last one before software's dequeue pointer.
  if (!in.ring.full) {
    const uint32_t code = profile_.faults.ringFullErrorCodeSuccess ? kCodeSuccess : kCodeEventRingFull;
    StoreEvent(in, {0, 0, code << 24, kTrbHostControllerEvent << 10});
    in.ring.full = true;
  }
  return profile_.faults.processWhileFull ? Room::Yes : Room::Full;
}

void XhciCore::StoreEvent(Interrupter& in, Trb trb, bool interrupt) {
  EventRing next = in.ring;
  if (!AdvancePosition(in, next)) return;
  trb[3] = (trb[3] & ~1u) | (in.ring.cycle ? 1u : 0u);
  uint8_t bytes[16];
  std::memcpy(bytes, trb.data(), 16);  // one 16-byte store, cycle bit included
  if (!DmaWrite(EnqueueAddress(in.ring), bytes, 16, "event ring")) return;
  const bool full = in.ring.full;
  in.ring = next;
  in.ring.full = full;
  if (interrupt) MarkPending(in);
}

bool XhciCore::PostEvent(uint32_t n, Trb trb, bool interrupt) {
  if (MakeRoom(n) != Room::Yes) return false;
  StoreEvent(interrupters_[n], trb, interrupt);
  return !halted_;
}

// ---------------------------------------------------------------- command ring

void XhciCore::RequestStop(bool abort) {
  stopRequested_ = true;
  abortRequested_ = abortRequested_ || abort;
  if (!commandStepQueued_ && !commandHeld_) {
    commandStepQueued_ = true;
    Schedule(Work::CommandStep, 0);
  }
}

// Command Ring Stopped: the parameter names the TRB a doorbell resumes at.
bool XhciCore::PostStopped() {
  const uint64_t at = profile_.faults.stopEventAtStoppedTrb && lastRunTrb_ ? lastRunTrb_ : commandDequeue_;
  const uint32_t ci = CommandInterrupter();
  const Room room = MakeRoom(ci);
  if (room == Room::Full) {
    commandHeld_ = true;
    return false;
  }
  if (room == Room::Yes)
    StoreEvent(interrupters_[ci], {static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32),
                                  kCodeCommandRingStopped << 24, kTrbCommandCompletion << 10});
  crr_ = false;
  commandRingStopped_ = true;
  stopRequested_ = abortRequested_ = false;
  return true;
}

uint32_t XhciCore::RunCommand(const Trb& trb, uint32_t& parameter, uint32_t& slotId) {
  slotId = SlotIdOf(trb);
  if (TrbType(trb[3]) != kTrbEnableSlot) previousEnable_ = 0;
  if (TrbType(trb[3]) != kTrbDisableSlot) previousDisable_ = 0;
  switch (TrbType(trb[3])) {
    case kTrbNoOp: return kCodeSuccess;
    case kTrbEnableSlot: return EnableSlot(slotId);
    case kTrbDisableSlot: return DisableSlot(slotId);
    case kTrbAddressDevice: return AddressDevice(trb);
    case kTrbConfigureEndpoint: return ConfigureEndpoint(trb);
    case kTrbEvaluateContext:
      if (profile_.faults.evaluateSlotIdZero) slotId = 0;
      return EvaluateContext(trb);
    case kTrbResetEndpoint:
      if (profile_.faults.resetEndpointSlotIdZero) slotId = 0;
      return EndpointCommand(trb);
    case kTrbStopEndpoint:
      if (profile_.faults.stopParameterWhenTdStopped) {
        const DeviceSlot* stopped = SlotOf(trb[3] >> 24);
        const uint32_t dci = (trb[3] >> 16) & 0x1F;
        if (stopped && dci < 32 && stopped->endpoints[dci].state == EpState::Running && stopped->endpoints[dci].inTd)
          parameter = 8;  // fault: the stopped TRB's length
      }
      return EndpointCommand(trb);
    case kTrbSetTrDequeue: return EndpointCommand(trb);
    case kTrbResetDevice: return ResetDevice(trb);
    case kTrbNegotiateBandwidth: return NegotiateBandwidth(slotId);
    case kTrbGetPortBandwidth: return GetPortBandwidth(trb);
    case kTrbGetExtendedProperty:
      if (profile_.faults.getExtendedPropertyTransactionError) return kCodeTransactionError;
      if (!(profile_.hccParams2 & (1u << 8)) && !profile_.faults.getExtendedPropertyWithoutGsc) return kCodeTrbError;
      parameter = profile_.extendedPropertyBitmap & 0xFFFFFF;
      return kCodeSuccess;
    case kTrbSetLtv: return SetLatencyToleranceValue(trb, slotId);
    case kTrbForceHeader:
      if (profile_.faults.forceHeaderSlotId) slotId = 1;
      return ForceHeader(trb);
    case kTrbForceEvent: return ForceEvent(trb);
    default:
      // Undefined types, and what the model does not offer.
      return profile_.faults.unknownCommandSucceeds ? kCodeSuccess : kCodeTrbError;
  }
}

// Force Header (xHCI 1.2, 4.6.16): a packet header sent from a USB 3 root
// port; the link partner is not modelled, so sending it (the bus trace
// shows it) is all there is.
uint32_t XhciCore::ForceHeader(const Trb& trb) const {
  if (!profile_.forceHeader) return kCodeTrbError;
  const uint32_t port = trb[3] >> 24;
  for (const XhciProtocolRange& r : shape_.protocols) {
    if (r.major != 3 || port < r.first || port >= uint32_t{r.first} + r.count) continue;
    if (shape_.trace) {
      TraceEvent sent;
      sent.kind = TraceKind::ForcedHeader;
      sent.rootPort = static_cast<uint8_t>(port);
      sent.packetType = static_cast<uint8_t>(trb[0] & 0x1F);
      shape_.trace->Record(sent);
    }
    return kCodeSuccess;
  }
  return kCodeTrbError;
}

// Force Event (xHCI 1.2, 4.6.15): the event TRB the command points at goes
// to the interrupter named by VF Interrupter Target. Without virtual
// functions only VF ID 0, the controller itself, is valid.
uint32_t XhciCore::ForceEvent(const Trb& trb) {
  if (!profile_.forceEvent) return kCodeTrbError;
  const uint32_t target = trb[2] >> 22;
  const uint32_t vf = (trb[3] >> 16) & 0xFF;
  if (vf != 0 || target >= interrupters_.size()) return kCodeTrbError;
  Trb event{};
  const uint64_t at = (uint64_t{trb[1]} << 32 | trb[0]) & ~0xFull;
  if (!DmaRead(at, event.data(), 16, "force event TRB")) return kCodeTrbError;
  return PostEvent(target, event) ? kCodeSuccess : kCodeEventRingFull;
}

void XhciCore::PostHeldCompletion() {
  if (!heldCompletion_) return;
  const Trb held = *heldCompletion_;
  heldCompletion_.reset();
  PostEvent(CommandInterrupter(), held);
}

// Runs one command from the dequeue position, or stops the ring as asked.
void XhciCore::CommandStep() {
  commandStepQueued_ = false;
  if (halted_ || !crr_) return;
  if (stopRequested_ && !abortRequested_) {
    PostHeldCompletion();
    PostStopped();
    return;
  }
  const uint32_t ci = CommandInterrupter();
  const Room room = MakeRoom(ci);
  if (room != Room::Yes) {
    commandHeld_ = room == Room::Full;
    return;
  }
  if (roomHeldCompletion_) {
    // A completion that found the ring full after its command ran goes first.
    StoreEvent(interrupters_[ci], *roomHeldCompletion_);
    roomHeldCompletion_.reset();
    commandStepQueued_ = true;
    Schedule(Work::CommandStep, 0);
    return;
  }
  Trb trb{};
  uint64_t at = commandDequeue_;
  uint64_t linkAt = 0;
  for (uint32_t links = 0;; ++links) {
    if (!DmaRead(at, trb.data(), 16, "command ring")) return;
    if ((trb[3] & 1u) != (ccs_ ? 1u : 0u)) {
      commandDequeue_ = at;
      PostHeldCompletion();
      if (stopRequested_) PostStopped();  // an idle ring stops at once
      return;                             // else idle, CRR stays 1
    }
    if (TrbType(trb[3]) != kTrbLink) break;
    if (links == kMaxLinksInARow) return;
    if (!CommandLinkEvent(at, trb)) {
      commandDequeue_ = at;  // the Link TRB again once the ring has room
      commandHeld_ = true;
      return;
    }
    linkAt = at;
    if (at >= commandSegmentStart_) NoteSegmentUse({true, 0, static_cast<uint32_t>((at - commandSegmentStart_) / 16 + 1)});
    at = (uint64_t{trb[1]} << 32 | trb[0]) & ~0xFull;
    commandSegmentStart_ = at;
    if (trb[3] & 2u) ccs_ = !ccs_;
    commandDequeue_ = at;
  }
  uint32_t parameter = 0;
  uint32_t slotId = SlotIdOf(trb);
  const uint32_t code = abortRequested_ ? kCodeCommandAborted : RunCommand(trb, parameter, slotId);
  if (profile_.faults.nonZeroCompletionParameter && parameter == 0) parameter = 1;
  const uint64_t named = profile_.faults.completionAtLinkTrb && linkAt ? linkAt : at;
  lastRunTrb_ = at;
  commandDequeue_ = at + 16;
  const Trb completion = {static_cast<uint32_t>(named), static_cast<uint32_t>(named >> 32), (code << 24) | parameter,
                          (kTrbCommandCompletion << 10) | (slotId << 24)};
  if (profile_.faults.evaluateUnanswered && TrbType(trb[3]) == kTrbEvaluateContext) {
    // The command runs; its completion is never posted.
  } else if (profile_.faults.outOfOrderCompletions && !heldCompletion_ && !stopRequested_) {
    heldCompletion_ = completion;  // posted after the next command's
  } else if (MakeRoom(ci) == Room::Yes) {
    // Room again: the command may have written an event of its own (Force Event).
    StoreEvent(interrupters_[ci], completion);
    PostHeldCompletion();
    for (const auto& [n, event] : lateNotifications_) PostEvent(n, event);
    lateNotifications_.clear();
  } else {
    roomHeldCompletion_ = completion;
    commandHeld_ = !halted_;
    return;
  }
  if (halted_) return;
  if (stopRequested_) {
    PostStopped();
    return;
  }
  commandStepQueued_ = true;
  Schedule(Work::CommandStep, profile_.commandLatencyUs);
}

}  // namespace rigsim
