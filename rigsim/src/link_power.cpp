#include <rigsim/link_power.h>

#include <rigsim/device_model.h>

namespace rigsim {

namespace {
constexpr uint8_t kU0 = 0, kU1 = 1, kU2 = 2, kU3 = 3;
bool Asleep(uint8_t state) { return state == kU1 || state == kU2; }
bool UState(uint8_t state) { return state == kU1 || state == kU2 || state == kU3; }
using Kind = LinkEvent::Kind;
using Cause = LinkEvent::Cause;
}  // namespace

// ---------------------------------------------------------------- the record

void LinkRecord::Note(const LinkEvent& event) {
  std::lock_guard lock(mutex_);
  if (events_.size() >= kMaxEvents) events_.pop_front();
  events_.push_back(event);
}

void LinkRecord::Start() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::vector<LinkEvent> LinkRecord::Events() const {
  std::lock_guard lock(mutex_);
  return {events_.begin(), events_.end()};
}

// ---------------------------------------------------------------- the link

void LinkPower::Restart(uint8_t state, uint64_t nowMs) {
  seen_ = state;
  since_ = nowMs;
  refused_ = 0;
}

uint8_t LinkPower::Settle(uint8_t state, uint64_t nowMs, const LinkPowerSettings& settings, DeviceModel& device) {
  LinkRecord& record = device.UpstreamLink();
  if (state != seen_) {
    // Moved by someone else (software, a reset, a suspend).
    if (seen_ != 0xFF && UState(seen_)) record.Note({nowMs, Kind::Exited, seen_, Cause::Software});
    if (seen_ != 0xFF && UState(state)) record.Note({nowMs, Kind::Entered, state, Cause::Software});
    exitDue_.reset();
    Restart(state, nowMs);
  }
  // Asked first, so that a hub settles the links below it before it is judged.
  const std::optional<Cause> asked = device.TakeLinkExitRequest();
  if (exitDue_) {
    // An exit under way: the link stays where it is until the device completes it.
    if (nowMs < *exitDue_) return state;
    record.Note({*exitDue_, Kind::Exited, state, exitCause_});
    state = kU0;
    Restart(state, *exitDue_);
    exitDue_.reset();
  }
  if (asked && Asleep(state)) {
    record.Note({nowMs, Kind::Exited, state, *asked});
    state = kU0;
    Restart(state, nowMs);
    deviceExit_ = asked;
  }
  const bool u1 = Initiates(settings.u1Timeout) && device.AcceptsLowPowerLink(kU1, settings.forceAccept);
  const bool u2 = Initiates(settings.u2Timeout) && device.AcceptsLowPowerLink(kU2, settings.forceAccept);
  // Each entry is due kEntryMs after the previous change; several may have
  // passed since the last look. The port's own timers go first; a device
  // asks for each state once until the link moves again.
  for (;;) {
    const uint64_t due = since_ + kEntryMs;
    if (nowMs < due) break;
    if ((state == kU0 && (u1 || u2)) || (state == kU1 && u2)) {
      state = (state == kU0 && u1) ? kU1 : kU2;
      Restart(state, due);
      record.Note({due, Kind::Entered, state, Cause::Port});
      continue;
    }
    if (state != kU0) break;
    uint8_t lgo = 0;
    if ((refused_ & (1u << kU1)) == 0 && device.InitiatesLowPowerLink(kU1)) {
      lgo = kU1;
    } else if ((refused_ & (1u << kU2)) == 0 && device.InitiatesLowPowerLink(kU2)) {
      lgo = kU2;
    }
    if (lgo == 0) break;
    AnswerLgo(state, lgo, due, settings, device);
  }
  seen_ = state;
  return state;
}

void LinkPower::AnswerLgo(uint8_t& state, uint8_t asked, uint64_t atMs, const LinkPowerSettings& settings,
                          const DeviceModel& device) {
  LinkRecord& record = device.UpstreamLink();
  record.Note({atMs, Kind::LgoSent, asked, Cause::Device});
  if (lmps_) lmps_(asked == kU1 ? LmpType::LgoU1 : LmpType::LgoU2);
  const uint8_t timeout = asked == kU1 ? settings.u1Timeout : settings.u2Timeout;
  const bool rejected = timeout == 0 || (settings.timerOwnsEntry && Initiates(timeout)) ||
                        (settings.rejectsAtTimeoutFF && timeout == 0xFF);
  if (lmps_) lmps_(rejected ? LmpType::Lxu : LmpType::Lau);
  if (rejected) {
    record.Note({atMs, Kind::LgoRejected, asked, Cause::Device});
    refused_ |= static_cast<uint8_t>(1u << asked);
    // A sound device stays in U0; a faulty one goes on as if accepted.
    if (device.HonoursLinkRejection()) return;
  } else {
    record.Note({atMs, Kind::LgoAccepted, asked, Cause::Device});
  }
  state = asked;
  Restart(state, atMs);
  record.Note({atMs, Kind::Entered, asked, Cause::Device});
}

void LinkPower::TimeoutsChanged(uint64_t nowMs) {
  refused_ = 0;
  if (seen_ == kU0 && !exitDue_) since_ = nowMs;
}

void LinkPower::StartExit(uint8_t& state, uint64_t nowMs, const DeviceModel& device, Cause cause) {
  if (exitDue_) return;  // one exit at a time: asking again does not hurry the device
  const uint32_t late = device.LateU0Ms();
  if (late == 0) {
    device.UpstreamLink().Note({nowMs, Kind::Exited, state, cause});
    state = kU0;
    Restart(state, nowMs);
    return;
  }
  exitDue_ = nowMs + late;
  exitCause_ = cause;
  seen_ = state;
}

bool LinkPower::Traffic(uint8_t& state, uint64_t nowMs, const DeviceModel& device) {
  const bool asleep = Asleep(state);
  if (asleep && !device.StaysInLowPowerOnTraffic()) StartExit(state, nowMs, device, Cause::Traffic);
  if (!exitDue_) Restart(state, nowMs);
  device.UpstreamLink().Note({nowMs, Kind::Packet, state, Cause::None});
  return asleep;
}

void LinkPower::RequestU0(uint8_t& state, uint64_t nowMs, const DeviceModel& device) {
  if (Asleep(state)) StartExit(state, nowMs, device, Cause::Software);
}

void LinkPower::ResumeFromU3(uint8_t& state, uint64_t nowMs, const DeviceModel& device) {
  if (state != kU3 || exitDue_) return;
  const uint32_t late = device.LateU3ExitMs();
  if (late == 0) {
    device.UpstreamLink().Note({nowMs, Kind::Exited, kU3, Cause::Software});
    state = kU0;
    Restart(state, nowMs);
    return;
  }
  exitDue_ = nowMs + late;
  exitCause_ = Cause::Software;
  seen_ = state;
}

}  // namespace rigsim
