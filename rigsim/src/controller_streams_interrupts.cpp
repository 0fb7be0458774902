// The controller's streams, isochronous service counters, interrupts of
// primitive mode and the reset of the device in a slot.
#include <rigsim/controller.h>

#include <platform/clock.h>

#include <algorithm>

namespace rigsim {

namespace {

// A queue of raised interrupts that nobody waits for stays bounded.
constexpr size_t kMaxQueuedInterrupts = 4096;

constexpr uint64_t kMicroframeUs = 125;
constexpr uint32_t kMaxIntervalExponent = 15;
constexpr uint32_t kMfindexMask = 0x3FFF;
constexpr uint32_t kLateEventEvery = 100;     // the late-underrun fault: the 1st, 101st, ... transfer
constexpr uint32_t kMissedTransfer = 3;       // the missed-interval fault: this transfer of an endpoint
constexpr uint8_t kEndpointStopped = 3;

// Microframes between an isochronous endpoint's service opportunities:
// 2^Interval, the exponent of its endpoint context.
uint32_t ServicePeriodMicroframes(uint8_t interval) {
  return 1u << std::min<uint32_t>(interval, kMaxIntervalExponent);
}

}  // namespace

// ---------------------------------------------------------------- streams

IoStatus SimController::OpenStreams(const EndpointParams& p, uint16_t streams, std::vector<uint64_t>& handles) {
  // Streams belong to bulk endpoints (xHCI 1.2, 4.12).
  if (streams == 0 || streams > config_.maxStreams || p.type != 2) return IoStatus::InvalidParameter;
  uint64_t primary = 0;
  const IoStatus opened = OpenEndpoint(p, primary);
  if (opened != IoStatus::Ok) return opened;
  std::lock_guard lock(mutex_);
  const auto found = endpoints_.find(primary);
  if (found == endpoints_.end()) return IoStatus::Failed;  // its slot went in between
  found->second.streams = streams;
  handles.assign(1, primary);
  for (uint16_t id = 1; id <= streams; ++id) {
    Endpoint stream = found->second;
    stream.streams = 0;
    stream.stream = id;
    stream.primary = primary;
    const uint64_t handle = nextEndpointHandle_;
    nextEndpointHandle_ += 0x10;
    endpoints_.emplace(handle, stream);
    handles.push_back(handle);
  }
  return IoStatus::Ok;
}

IoStatus SimController::CloseStreams(uint64_t handle) {
  Batch batch;
  {
    std::lock_guard lock(mutex_);
    const auto found = endpoints_.find(handle);
    if (found == endpoints_.end() || found->second.streams == 0) return IoStatus::InvalidParameter;
    EraseEndpointLocked(handle, batch);
  }
  Run(batch);
  return IoStatus::Ok;
}

void SimController::EraseEndpointLocked(uint64_t handle, Batch& batch) {
  // The endpoint goes with its streams; their transfers end aborted.
  std::vector<uint64_t> gone{handle};
  for (const auto& [h, ep] : endpoints_)
    if (ep.primary == handle) gone.push_back(h);
  AbortWhere(batch,
             [&gone](const Kept& k) {
               return k.kind == WaitKind::Transfer && std::find(gone.begin(), gone.end(), k.endpoint) != gone.end();
             },
             MakeStatusWord(status_byte::kAborted, 0), true);
  const Endpoint& closed = endpoints_.at(handle);
  if (Slot* slot = closed.address != 0 ? FindSlot(closed.slotId) : nullptr)
    if (DeviceModel* device = Reach(*slot)) device->OnEndpointClosed(closed.address);
  for (uint64_t h : gone) endpoints_.erase(h);
}

// ---------------------------------------------------------------- isochronous counters

// A periodic transfer starts at the endpoint's next service opportunity
// (the interval after the TD scheduled before it, when that one is still to
// come, so posted transfers land in consecutive intervals) and moves one
// interval's payload in each of the intervals it needs; it ends with its
// last one. Isochronous: with nothing queued behind it, the first
// opportunity after that finds the ring empty: a Ring Underrun (OUT) or Ring
// Overrun (IN), counted once that microframe has come.
SimController::PeriodicSlot SimController::SchedulePeriodicTransfer(Endpoint& ep, uint32_t size, bool& missed) {
  missed = false;
  const bool isoch = ep.type == 1;
  const uint64_t now = kx::platform::MonotonicUs();
  const bool queued = ep.nextServiceUs && now <= *ep.nextServiceUs;
  if (isoch) {
    if (queued) ep.emptyDueUs.reset();  // the TD came in time for that opportunity: it was not empty
    SettleIsochEmpty(ep);
    ep.emptyDueUs.reset();  // a transfer queued in time: that opportunity was not empty
    missed = (config_.xhci.faults.stackMissedServiceInterval && ++ep.isochTransfers == kMissedTransfer) ||
             config_.xhci.faults.stackServiceIntervalsMissed;
    if (missed) return {};
  }
  const bool in = (ep.address & 0x80) != 0;
  // An interrupt endpoint's period is the one its NAKed tries keep too.
  const uint64_t period = ep.type == 3 ? InterruptPeriodUs(ep) / kMicroframeUs : ServicePeriodMicroframes(ep.interval);
  const uint64_t intervals = std::max<uint64_t>((uint64_t{size} + PayloadPerInterval(ep) - 1) / PayloadPerInterval(ep), 1);
  const uint64_t nowMf = Mfindex();
  // The faulty controller puts every other TD into the interval of the one
  // before it, while that interval lasts.
  const bool shares = config_.xhci.faults.stackTwoTdsPerInterval && ep.sharesNextInterval && ep.lastFirstUs &&
                      now < *ep.lastFirstUs + period * kMicroframeUs;
  ep.sharesNextInterval = config_.xhci.faults.stackTwoTdsPerInterval && !shares;
  uint64_t first = (nowMf / period + 1) * period;
  uint64_t firstUs = now + (first - nowMf) * kMicroframeUs;
  if (shares) {
    first = nowMf;
    firstUs = now;
  } else if (queued) {
    first = nowMf + (*ep.nextServiceUs - now) / kMicroframeUs;
    firstUs = *ep.nextServiceUs;
  }
  const uint64_t last = first + (intervals - 1) * period;
  const uint64_t event = last + period;
  if (!shares) {
    ep.lastFirstUs = firstUs;
    ep.nextServiceUs = firstUs + (event - first) * kMicroframeUs;
  }
  if (isoch) {
    uint64_t named = event;
    if (!in && config_.xhci.faults.stackLateRingUnderrun && ep.lateCountdown++ % kLateEventEvery == 0)
      named += 4 * period + 8;  // the event names an interval beyond any window the checks allow
    const bool silent = in ? config_.xhci.faults.stackNoRingOverrun : config_.xhci.faults.stackNoRingUnderrun;
    if (!silent) {
      ep.emptyDueUs = *ep.nextServiceUs;
      ep.emptyRecord.transferMfindex = static_cast<uint32_t>(last) & kMfindexMask;
      ep.emptyRecord.eventMfindex = static_cast<uint32_t>(named) & kMfindexMask;
    }
  }
  return {firstUs - now, (last + 1 - first) * kMicroframeUs, now};
}

uint32_t SimController::PayloadPerInterval(const Endpoint& ep) {
  if (ep.bytesPerInterval != 0) return ep.bytesPerInterval;
  const uint32_t packets = (uint32_t{ep.maxBurst} + 1) * (uint32_t{ep.mult} + 1);
  return std::max<uint32_t>(uint32_t{ep.maxPacketSize} * packets, 1);
}

// What an isochronous transfer puts on the bus: all of it, unless the
// stackIsochWriteShort fault drops an OUT transfer's last packet.
uint32_t SimController::IsochBytesSent(const Endpoint& ep, uint32_t size) const {
  if ((ep.address & 0x80) != 0 || !config_.xhci.faults.stackIsochWriteShort || size == 0) return size;
  const uint32_t packet = std::max<uint32_t>(ep.maxPacketSize, 1);
  return size - (size % packet == 0 ? packet : size % packet);
}

void SimController::SettleIsochEmpty(Endpoint& ep) {
  if (!ep.emptyDueUs || kx::platform::MonotonicUs() < *ep.emptyDueUs) return;
  ++ep.missed.count;
  ep.missed.transferMfindex = ep.emptyRecord.transferMfindex;
  ep.missed.eventMfindex = ep.emptyRecord.eventMfindex;
  ep.emptyDueUs.reset();
}

IoStatus SimController::ClearIsochCounters(uint64_t handle) {
  std::lock_guard lock(mutex_);
  const auto found = endpoints_.find(handle);
  if (found == endpoints_.end() || found->second.type != 1) return IoStatus::InvalidParameter;
  if (config_.xhci.faults.stackIsochCountersRefused) return IoStatus::NotSupported;
  SettleIsochEmpty(found->second);
  found->second.missed = {};
  return IoStatus::Ok;
}

IoStatus SimController::CheckIsochCounters(uint64_t handle, bool underrun, IsochCounters& counters) {
  std::lock_guard lock(mutex_);
  const auto found = endpoints_.find(handle);
  if (found == endpoints_.end() || found->second.type != 1) return IoStatus::InvalidParameter;
  if (config_.xhci.faults.stackIsochCountersRefused) return IoStatus::NotSupported;
  SettleIsochEmpty(found->second);
  const bool in = (found->second.address & 0x80) != 0;
  counters = underrun != in ? found->second.missed : IsochCounters{};
  return IoStatus::Ok;
}

uint8_t SimController::EndpointStateSeen(const Endpoint& ep) const {
  if (ep.type == 1 && ep.isochRan && config_.xhci.faults.stackIsochEndpointStopped) return kEndpointStopped;
  return ep.state;
}

// ---------------------------------------------------------------- interrupts

bool SimController::RaiseInterrupt(uint32_t value) {
  Batch batch;
  {
    std::lock_guard lock(mutex_);
    if (!primitive_.load()) return false;
    const auto waiting =
        std::find_if(kept_.begin(), kept_.end(), [](const Kept& k) { return k.kind == WaitKind::Interrupt; });
    if (waiting != kept_.end()) {
      Finishing f{std::move(waiting->io), {}};
      f.outcome.interruptValue = value;
      batch.push_back(std::move(f));
      kept_.erase(waiting);
    } else {
      if (queuedInterrupts_.size() >= kMaxQueuedInterrupts) return false;
      queuedInterrupts_.push_back(value);
    }
  }
  Run(batch);
  return true;
}

Submission SimController::WaitInterrupt(std::unique_ptr<PendingIo>& io) {
  std::lock_guard lock(mutex_);
  if (!queuedInterrupts_.empty()) {
    Submission s;
    s.interruptValue = queuedInterrupts_.front();
    queuedInterrupts_.pop_front();
    return s;
  }
  return Keep(WaitKind::Interrupt, 0, 0, kx::platform::kInfinite, io);
}

// ---------------------------------------------------------------- reset of the device in a slot

IoStatus SimController::ResetAttachedDevice(uint8_t slotId) {
  Batch batch;
  {
    std::lock_guard lock(mutex_);
    Slot* slot = FindSlot(slotId);
    if (!slot) return IoStatus::InvalidParameter;
    DeviceModel* device = Reach(*slot);
    if (!device) return IoStatus::Failed;
    // A device on a root port is reset through that port; one behind a hub
    // through its hub port, which the hub model does at once.
    if ((slot->routeString & 0xFFFFF) == 0)
      Port(slot->rootPort)->Reset(false, Now());
    else
      device->OnBusReset();
    // As Reset Device does: transfers end, endpoints but the default one go,
    // and the slot is back in the default state (xHCI 1.2, 4.6.11).
    AbortWhere(batch, [slotId](const Kept& k) { return k.kind == WaitKind::Transfer && k.slotId == slotId; },
               MakeStatusWord(status_byte::kAborted, 0), true);
    std::erase_if(endpoints_,
                  [slotId](const auto& e) { return e.second.slotId == slotId && (e.second.address & 0x7F) != 0; });
    if (slot->state != Slot::State::Enabled) slot->state = Slot::State::Default;
    slot->address = 0;
    NoticePortChanges(batch);
  }
  WakeService();
  Run(batch);
  return IoStatus::Ok;
}

}  // namespace rigsim
