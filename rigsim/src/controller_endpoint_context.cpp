// The controller's answers to an endpoint context the rig changed: the new
// interval of an endpoint (Evaluate Context) and the commit of its changes
// (Configure Endpoint).
#include <rigsim/controller.h>

namespace rigsim {

namespace {

constexpr uint32_t kIsochronousType = 1;
constexpr uint32_t kInterruptType = 3;

bool Periodic(uint32_t type) { return type == kIsochronousType || type == kInterruptType; }

}  // namespace

// A slot that has no device context yet (enabled, not addressed) has no
// endpoint contexts to change.
IoStatus SimController::CheckEndpointContext(const EndpointParams& p) {
  const Slot* slot = FindSlot(p.slotId);
  if (!slot || slot->state == Slot::State::Enabled) return IoStatus::InvalidParameter;
  return IoStatus::Ok;
}

SimController::Endpoint* SimController::OpenEndpointAt(uint8_t slotId, uint8_t address) {
  for (auto& [handle, ep] : endpoints_)
    if (ep.slotId == slotId && ep.address == address && ep.stream == 0) return &ep;
  return nullptr;
}

IoStatus SimController::EvaluateEndpoint(const EndpointParams& p) {
  std::lock_guard lock(mutex_);
  if (const IoStatus checked = CheckEndpointContext(p); checked != IoStatus::Ok) return checked;
  if (!Periodic(p.type)) return IoStatus::InvalidParameter;  // only a periodic endpoint has an Interval
  if (config_.xhci.faults.stackIntervalRefused) return IoStatus::Failed;
  if (Endpoint* open = OpenEndpointAt(p.slotId, p.address)) open->interval = p.interval;
  return IoStatus::Ok;
}

IoStatus SimController::ConfigureEndpoint(const EndpointParams& p) {
  std::lock_guard lock(mutex_);
  if (const IoStatus checked = CheckEndpointContext(p); checked != IoStatus::Ok) return checked;
  if (config_.xhci.faults.stackCommitRefused) return IoStatus::Failed;
  return IoStatus::Ok;
}

}  // namespace rigsim
