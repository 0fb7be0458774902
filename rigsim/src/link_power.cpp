#include <rigsim/link_power.h>

#include <rigsim/device_model.h>

namespace rigsim {

namespace {
constexpr uint8_t kU0 = 0, kU1 = 1, kU2 = 2;
bool Asleep(uint8_t state) { return state == kU1 || state == kU2; }
}  // namespace

void LinkPower::Restart(uint8_t state, uint64_t nowMs) {
  seen_ = state;
  since_ = nowMs;
}

uint8_t LinkPower::Settle(uint8_t state, uint64_t nowMs, const LinkPowerSettings& settings,
                          const DeviceModel& device) {
  if (state != seen_) {
    exitDue_.reset();
    Restart(state, nowMs);
  }
  if (exitDue_) {
    // An exit under way: the link stays where it is until the device completes it.
    if (nowMs < *exitDue_) return state;
    state = kU0;
    Restart(state, *exitDue_);
    exitDue_.reset();
  }
  const bool u1 = Initiates(settings.u1Timeout) && device.AcceptsLowPowerLink(kU1, settings.forceAccept);
  const bool u2 = Initiates(settings.u2Timeout) && device.AcceptsLowPowerLink(kU2, settings.forceAccept);
  // Each entry is due kEntryMs after the previous change; several may have
  // passed since the last look.
  while ((state == kU0 && (u1 || u2)) || (state == kU1 && u2)) {
    const uint64_t due = since_ + kEntryMs;
    if (nowMs < due) break;
    state = (state == kU0 && u1) ? kU1 : kU2;
    Restart(state, due);
  }
  seen_ = state;
  return state;
}

void LinkPower::StartExit(uint8_t& state, uint64_t nowMs, const DeviceModel& device) {
  if (exitDue_) return;  // one exit at a time: asking again does not hurry the device
  const uint32_t late = device.LateU0Ms();
  if (late == 0) {
    state = kU0;
    Restart(state, nowMs);
    return;
  }
  exitDue_ = nowMs + late;
  seen_ = state;
}

bool LinkPower::Traffic(uint8_t& state, uint64_t nowMs, const DeviceModel& device) {
  const bool asleep = Asleep(state);
  if (asleep && !device.StaysInLowPowerOnTraffic()) StartExit(state, nowMs, device);
  if (!exitDue_) Restart(state, nowMs);
  return asleep;
}

void LinkPower::RequestU0(uint8_t& state, uint64_t nowMs, const DeviceModel& device) {
  if (Asleep(state)) StartExit(state, nowMs, device);
}

}  // namespace rigsim
