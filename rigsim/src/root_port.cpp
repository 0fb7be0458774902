#include <rigsim/root_port.h>

#include <rigsim/descriptor_device.h>

#include <utility>

namespace rigsim {

using namespace portsc;

RootPort::RootPort(uint8_t number, PortConfig config, uint32_t resetMs)
    : number_(number), config_(config), resetMs_(resetMs) {}

UsbSpeed RootPort::LinkSpeedFor(UsbSpeed device) const {
  if (!IsUsb3()) {
    // A SuperSpeed device also has a USB 2 side, which connects at its best USB 2 speed.
    const UsbSpeed usb2 = IsSuperSpeedFamily(device) ? (device_ ? device_->Usb2Speed() : UsbSpeed::High) : device;
    return static_cast<uint8_t>(usb2) <= static_cast<uint8_t>(config_.maxSpeed) ? usb2 : config_.maxSpeed;
  }
  return static_cast<uint8_t>(device) <= static_cast<uint8_t>(config_.maxSpeed) ? device : config_.maxSpeed;
}

uint32_t RootPort::Portsc(uint64_t nowMs) {
  Settle(nowMs);
  uint32_t v = 0;
  if (ccs_ && !(ccsHiddenUntil_ && nowMs < *ccsHiddenUntil_)) v |= kCcs;
  if (ped_) v |= kPed;
  if (oca_) v |= kOca;
  if (pr_) v |= kPr;
  const bool showsPolling = pollingShownUntil_ && nowMs < *pollingShownUntil_;
  v |= static_cast<uint32_t>(showsPolling ? link_state::kPolling : pls_) << kPlsShift;
  if (pp_ && !(ppHiddenFrom_ && nowMs >= *ppHiddenFrom_)) v |= kPp;
  if (ccs_) {
    v |= speedId_ << kSpeedShift;
  } else if (staleSpeed_) {
    v |= *staleSpeed_ << kSpeedShift;
  }
  if (pp_ || portscRules_.picShownUnpowered) v |= pic_ << kPicShift;  // an unpowered port shows no indicator
  v |= changes_;
  v |= wake_;
  if (config_.nonRemovable) v |= kDr;
  // WPR always reads 0 (xHCI 1.2, 5.4.8).
  if (wpr_ && faults_.wprReadsOne) v |= kWpr;
  if (pmscRules_.lwsReadsOne && lwsWritten_) v |= kLws;
  return v;
}

uint32_t RootPort::Portli() const {
  // USB 3 ports report the lanes in use (0-based counts, bits 16-19 receive and 20-23 transmit).
  if (!IsUsb3() || !ccs_ || !device_) return 0;
  const uint32_t lanes = LaneCount(LinkSpeedFor(device_->Speed())) - 1;
  return (rxLanesWritten_.value_or(lanes) << 16) | (txLanesWritten_.value_or(lanes) << 20);
}

void RootPort::WritePortli(uint32_t value) {
  if (faults_.rxLaneCountWritable) rxLanesWritten_ = (value >> 16) & 0xFu;
  if (faults_.txLaneCountWritable) txLanesWritten_ = (value >> 20) & 0xFu;
}

void RootPort::WritePortsc(uint32_t value, uint64_t nowMs) {
  Settle(nowMs);
  uint32_t cleared = value & kChangeMask;  // write 1 to clear
  if (faults_.prcKept) cleared &= ~kPrc;
  if (faults_.prcClearedByZero && !(value & kPrc)) cleared |= kPrc;
  if (faults_.wrcClearedByZero && !(value & kWrc)) cleared |= kWrc;
  if (faults_.wrcKept) cleared &= ~kWrc;
  if (linkRules_.plcKept || (linkRules_.u3EntryPlcKept && plcOfU3Entry_)) cleared &= ~kPlc;
  if (linkRules_.plcClearedByZero && !(value & kPlc)) cleared |= kPlc;
  ppHiddenFrom_.reset();
  if (cscClearMissed_ && ccs_ && (cleared & kCsc)) {
    cleared &= ~kCsc;
    cscClearMissed_ = false;
  }
  changes_ &= ~cleared;
  // Without port indicators PIC is not software's (xHCI 1.2, 5.4.8).
  if (portscRules_.pind || portscRules_.picWritableWithoutPind) pic_ = (value & kPicMask) >> kPicShift;
  // OCA and Port Speed are the port's to report.
  if (portscRules_.ocaWritable) oca_ = (value & kOca) != 0;
  if (portscRules_.portSpeedWritable && ccs_) speedId_ = (value & kSpeedMask) >> kSpeedShift;
  if (!(value & kPp)) {
    PowerOff();
    return;
  }
  if (!pp_) PowerOn(nowMs);
  wake_ = value & kWakeMask;
  if ((value & kPed) && ped_) {  // write 1 disables (xHCI 1.2, 4.19.1.1)
    if (Paired()) {
      FallBackToUsb2();
    } else if (IsUsb3()) {
      DisableUsb3Link();
    } else {
      ped_ = false;
      pls_ = link_state::kPolling;
    }
    // A faulty port goes on showing itself enabled.
    if (faults_.pedWriteKept) ped_ = true;
  }
  if (value & kWpr) {
    if (IsUsb3()) Reset(true, nowMs);
  } else if (value & kPr) {
    Reset(false, nowMs);
  }
  lwsWritten_ = (value & kLws) != 0;
  const auto pls = static_cast<uint8_t>((value & kPlsMask) >> kPlsShift);
  // Without LWS the PLS field is not a request (xHCI 1.2, 4.15.1), but on a faulty port a U3 is.
  const bool request = (value & kLws) || (linkRules_.u3WithoutLws && pls == link_state::kU3);
  if (request && !pr_ && !wpr_) WriteLinkState(pls, nowMs);
}

void RootPort::WritePortpmsc(uint32_t value, uint64_t nowMs) {
  // USB 3 ports: U1/U2 time-outs and FLA, all software's.
  if (IsUsb3()) {
    const bool timeouts = ((portpmsc_ ^ value) & 0xFFFFu) != 0;
    const bool flaChanged = ((portpmsc_ ^ value) & portpmsc3::kFla) != 0;
    portpmsc_ = value;
    if (timeouts) linkPower_.TimeoutsChanged(nowMs);
    if (flaChanged && hcrstRules_.flaChangeSendsLmp && device_) TraceSetLinkFunction((value & portpmsc3::kFla) != 0);
    return;
  }
  if (linkRules_.hleNotKept) value &= ~hardware_lpm::kHle;
  // USB 2 ports: L1 status (bits 0-2) is the port's to report, the reserved
  // bits 27:17 (27:16 before xHCI 1.0, which had no hardware LPM) read 0; the
  // rest is software's. A test mode written while the port is disabled puts
  // the port into its test state, which only a controller reset ends (xHCI
  // 1.2, 4.19.6).
  const uint32_t reserved = pmscRules_.usb2ReservedWritable ? 0 : pmscRules_.version096 ? 0x0FFF0000u : 0x0FFE0000u;
  value &= ~reserved;
  const uint32_t status = pmscRules_.l1StatusWritable ? value : portpmsc_;
  portpmsc_ = (value & ~portpmsc::kL1StatusMask) | (status & portpmsc::kL1StatusMask);
  if ((value & portpmsc::kTestControlMask) != 0 && pp_ && !ped_) pls_ = link_state::kTestMode;
  // Hardware LPM: the inactivity timer runs from the write that enables it.
  if ((portpmsc_ & hardware_lpm::kHle) == 0) {
    l1IdleFrom_.reset();
  } else if (!l1IdleFrom_) {
    l1IdleFrom_ = nowMs;
  }
}

uint64_t RootPort::L1TimeoutUs() const {
  // L1 Timeout counts 256 us steps; 0 means 128 us (xHCI 1.2, 5.4.11.1).
  const uint32_t steps = (porthlpmc_ & hardware_lpm::kL1TimeoutMask) >> hardware_lpm::kL1TimeoutShift;
  return steps == 0 ? 128 : uint64_t{steps} * 256;
}

void RootPort::SettleHardwareLpm(uint64_t nowMs) {
  if (IsUsb3() || !l1IdleFrom_ || !pp_ || !ped_ || !ccs_ || !device_ || pls_ != link_state::kU0) return;
  if (nowMs < *l1IdleFrom_ || (nowMs - *l1IdleFrom_) * 1000 < L1TimeoutUs()) return;
  // One LPM token per idle period: a device that does not accept it stays in U0.
  l1IdleFrom_.reset();
  if (linkRules_.noHardwareL1 || !RequestL1()) return;
  pls_ = link_state::kU2;
  device_->OnLinkStateChanged(pls_);
}

void RootPort::ReportU3Entry() {
  const bool enabled = u3EntryCheck_ && u3EntryCheck_();
  if (!enabled && !linkRules_.u3EntryEventWithoutU3e) return;
  if (enabled && linkRules_.u3EntryNoPlc) {
    eventOwed_ = true;
    return;
  }
  changes_ |= kPlc;
  plcOfU3Entry_ = true;
  if (enabled && linkRules_.u3EntryNoEvent) silentChanges_ |= kPlc;
}

void RootPort::ReportResumeCompleted() {
  plcOfU3Entry_ = false;
  eventMirrored_ = linkRules_.resumeEventPortMirrored;
  if (linkRules_.resumeEventWithoutPlc) {
    eventOwed_ = true;
    return;
  }
  changes_ |= kPlc;
  if (linkRules_.resumeNoEvent) silentChanges_ |= kPlc;
}

void RootPort::ShowRemoteWake() {
  pls_ = linkRules_.wakeSkipsResume ? link_state::kU0 : link_state::kResume;
  TraceSignal(TraceKind::Resume);  // the device's resume signalling
  if (!linkRules_.wakeWithoutPlc) changes_ |= kPlc;
  device_->OnLinkStateChanged(pls_);
}

bool RootPort::RequestL1() {
  // The token carries the BESL (or HIRD) of PORTPMSC; the device answers.
  const auto besl = static_cast<uint8_t>((portpmsc_ & portpmsc::kBeslMask) >> portpmsc::kBeslShift);
  // The token goes to the device the L1 Device Slot names: a slot of no
  // device on this port gets no answer (xHCI 1.2, 4.23.5.1.1).
  const auto slot = static_cast<uint8_t>((portpmsc_ & portpmsc::kL1DeviceSlotMask) >> portpmsc::kL1DeviceSlotShift);
  const bool addressed = !l1SlotCheck_ || l1SlotCheck_(slot);
  const uint32_t status = device_ && addressed ? L1Answer(*device_, besl) : l1_status::kTimeoutOrError;
  const uint32_t shown = status == l1_status::kSuccess && pmscRules_.l1WithoutStatus ? l1_status::kInvalid : status;
  portpmsc_ = (portpmsc_ & ~portpmsc::kL1StatusMask) | (shown & portpmsc::kL1StatusMask);
  return status == l1_status::kSuccess;
}

void RootPort::WriteLinkState(uint8_t pls, uint64_t nowMs) {
  if (away_ && pls == link_state::kRxDetect && pls_ == link_state::kDisabled) {
    // The link looks for the device again; the device answers once its USB 2
    // side is reset (USB 3.2, 10.16).
    pls_ = link_state::kRxDetect;
    return;
  }
  if (IsUsb3() && pp_ && !ccs_ && pls == link_state::kRxDetect && pls_ == link_state::kDisabled) {
    // Software directs a disabled link back to RxDetect: it looks for a
    // device, and one still plugged in trains and connects again (xHCI 1.2,
    // 4.19.1.2.1).
    if (faults_.rxDetectIgnoredWhenDisabled) return;
    pls_ = link_state::kRxDetect;
    if (device_) Connect(true, nowMs);
    return;
  }
  if (!IsUsb3() && pp_ && ccs_ && !ped_ && pls == link_state::kU3 && faults_.u3TakenWhenDisabled) {
    pls_ = pls;
    return;
  }
  if (!pp_ || !ccs_) return;
  const uint8_t before = pls_;
  switch (pls) {
    case link_state::kU0:
      if (!ped_) return;
      if (IsUsb3() && device_ && (before == link_state::kU1 || before == link_state::kU2)) {
        // The port starts the exit; the device completes it (or not) in its own time.
        linkPower_.RequestU0(pls_, nowMs, *device_);
        break;
      }
      if (IsUsb3() && device_ && before == link_state::kU3 && device_->LateU3ExitMs() != 0) {
        // A device slow to resume: the change shows once it has (SettleLinkPower).
        linkPower_.ResumeFromU3(pls_, nowMs, *device_);
        break;
      }
      if (before == link_state::kResume && linkRules_.resumeStateKept) return;
      if (before == link_state::kU3 || before == link_state::kResume) ReportResumeCompleted();
      pls_ = link_state::kU0;
      break;
    case link_state::kU2:
      // On a USB 2 port U2 is L1: the port sends the LPM token from U0 and
      // reports the device's answer in PORTPMSC.L1S (xHCI 1.2, 4.23.5.1.1).
      if (!ped_) return;
      if (!IsUsb3()) {
        if (before != link_state::kU0 || !RequestL1()) return;
      }
      pls_ = pls;
      break;
    case link_state::kU1:
      if (!ped_) return;
      pls_ = pls;
      break;
    case link_state::kU3:
      // A device that refuses U3 leaves its link in U0 (the port shows it).
      if (!ped_ || (IsUsb3() && device_ && device_->RefusesU3())) return;
      if (!IsUsb3() && linkRules_.usb2SuspendIgnored) return;
      pls_ = pls;
      if (before != link_state::kU3) ReportU3Entry();
      break;
    case link_state::kResume:
      // A 0.96 controller may go on showing U3 until software writes U0.
      if (!IsUsb3() && before == link_state::kU0 && portscRules_.resumeTakenOutsideU3) {
        pls_ = pls;
        break;
      }
      if (IsUsb3() || before != link_state::kU3 || linkRules_.usb2ResumeShowsU3) return;
      pls_ = pls;
      break;
    case link_state::kDisabled:
      if (!IsUsb3()) return;
      if (Paired()) {
        FallBackToUsb2();
        return;
      }
      ped_ = false;
      pls_ = pls;
      break;
    case link_state::kRxDetect:
      if (IsUsb3() && before == link_state::kU0 && portscRules_.rxDetectTakenOutsideDisabled) {
        pls_ = pls;
        break;
      }
      if (!IsUsb3() || before != link_state::kDisabled) return;
      // Leaving SS.Disabled: the link trains again and the device reappears.
      if (device_) Connect(false, 0);
      return;
    case link_state::kCompliance:
      // A USB 3 link sent to Compliance Mode sends its test patterns until a
      // warm reset; the port is not enabled meanwhile (xHCI 1.2, 4.19.1.2.4.1).
      if (!IsUsb3()) return;
      ped_ = false;
      pls_ = pls;
      break;
    default:
      return;  // test states belong to the link tests
  }
  if (pls_ != before && pls_ == link_state::kU3) TraceSignal(TraceKind::Suspend);
  if (pls_ != before && before == link_state::kU3) TraceSignal(TraceKind::Resume);
  if (pls_ != before && device_) device_->OnLinkStateChanged(pls_);
}

void RootPort::SetTrace(BusTrace* trace) {
  trace_ = trace;
  linkPower_.SetLmpRecorder([this](LmpType lmp) {
    if (!trace_) return;
    TraceEvent e;
    e.kind = TraceKind::Lmp;
    e.lmp = lmp;
    e.rootPort = number_;
    trace_->Record(e);
  });
}

void RootPort::TraceSetLinkFunction(bool forceLinkPmAccept) {
  if (!trace_) return;
  TraceEvent e;
  e.kind = TraceKind::Lmp;
  e.lmp = LmpType::SetLinkFunction;
  e.rootPort = number_;
  if (forceLinkPmAccept) e.flags |= trace_flag::kForceLinkPmAccept;
  trace_->Record(e);
}

void RootPort::TraceSignal(TraceKind kind) {
  if (!trace_) return;
  TraceEvent e;
  e.kind = kind;
  e.rootPort = number_;
  trace_->Record(e);
}

void RootPort::Reset(bool warm, uint64_t nowMs) {
  if (!pp_) return;
  if (visitor_) pairEvents_.push_back(PairEvent::Usb2Reset);
  if (warm && !IsUsb3()) warm = false;
  if (warm && device_) device_->UpstreamLink().Note({nowMs, LinkEvent::Kind::WarmReset, pls_, LinkEvent::Cause::Software});
  (warm ? wpr_ : pr_) = true;
  if (IsUsb3() && !warm) {
    // A hot reset ends the U1 time-out and the forced acceptance of link
    // power requests (xHCI 1.2, 5.4.9.2).
    if (!pmscRules_.u1TimeoutKeptByPortReset) portpmsc_ &= ~portpmsc3::kU1TimeoutMask;
    if (!pmscRules_.flaKeptByPortReset) portpmsc_ &= ~portpmsc3::kFla;
  }
  if (faults_.prcKept) changes_ &= ~kPrc;
  // PIC and the wake enables stay as software wrote them but on a faulty port.
  if (warm ? portscRules_.picClearedByWarmReset : portscRules_.picClearedByHotReset) pic_ = 0;
  if (warm && portscRules_.wceClearedByWarmReset) wake_ &= ~(1u << 25);
  // The signalling goes out whether or not a device listens.
  TraceSignal(!IsUsb3() ? TraceKind::BusReset : warm ? TraceKind::WarmReset : TraceKind::HotReset);
  ped_ = false;
  if (warm) pls_ = link_state::kPolling;
  resetDeadline_ = nowMs + resetMs_;
  // A faulty USB 3 port never completes a hot reset.
  if (IsUsb3() && !warm && portscRules_.usb3HotResetNeverCompletes) resetDeadline_ = UINT64_MAX;
  Settle(nowMs);
}

void RootPort::CompleteReset() {
  const bool warm = wpr_;
  pr_ = wpr_ = false;
  changes_ |= kPrc;
  if (!warm && IsUsb3() && portscRules_.usb3HotResetSilent) silentChanges_ |= kPrc;
  if (warm && !faults_.wrcNotSet) changes_ |= kWrc;
  // A faulty port shows PP 0 after the reset (after a warm one a while later),
  // until software writes PORTSC.
  if (warm && faults_.ppDroppedByWarmReset) ppHiddenFrom_ = resetDeadline_ + kPpDropDelayMs;
  if (!warm && IsUsb3() && faults_.ppDroppedByHotReset) ppHiddenFrom_ = resetDeadline_;
  // A faulty port shows no connection for a while after a hot reset, and
  // may lose PIC or wake enables.
  if (!warm && portscRules_.ccsClearedByHotReset) ccsHiddenUntil_ = resetDeadline_ + kCcsHiddenMs;
  const uint32_t cleared = warm ? portscRules_.warmResetClearedBits : portscRules_.hotResetClearedBits;
  wake_ &= ~cleared;
  if (cleared & kPicMask) pic_ = 0;
  if (cleared & kCcs) ccsHiddenUntil_ = resetDeadline_ + kCcsHiddenMs;
  if (inactive_ && !warm) {
    // A hot reset cannot train a link out of SS.Inactive: it falls back
    // there and reports the link state change again (xHCI 1.2, 4.19.1.2.4).
    pls_ = link_state::kInactive;
    changes_ |= kPlc;
    return;
  }
  inactive_ = false;
  if (ccs_ && device_) {
    ped_ = true;
    pls_ = link_state::kU0;
    if (warm) {
      device_->OnWarmReset();
    } else {
      device_->OnBusReset();
    }
    // A USB 2 port learns the speed from the reset (the chirp).
    if (!IsUsb3()) speedId_ = PortSpeedId(device_->LinkSpeed());
  } else {
    ped_ = false;
    pls_ = link_state::kRxDetect;
  }
}

bool RootPort::Settle(uint64_t nowMs) {
  bool changed = false;
  if (overCurrentAt_ && nowMs >= *overCurrentAt_) {
    overCurrentAt_.reset();
    OverCurrent();
    changed = true;
  }
  if (configErrorAt_ && nowMs >= *configErrorAt_) {
    configErrorAt_.reset();
    ConfigError();
    changed = true;
  }
  if (connectAt_ && nowMs >= *connectAt_) {
    ShowConnection();
    changed = true;
  }
  if ((pr_ || wpr_) && nowMs >= resetDeadline_) {
    CompleteReset();
    changed = true;
  }
  SettleLinkPower(nowMs);
  SettleHardwareLpm(nowMs);
  return changed;
}

// PORTPMSC of a USB 3 port: U1 time-out bits 0-7, U2 time-out bits 8-15,
// Force Link PM Accept bit 16 (xHCI 1.2, 5.4.9.2).
void RootPort::SettleLinkPower(uint64_t nowMs) {
  if (!IsUsb3() || !ped_ || !ccs_ || !device_) return;
  const LinkPowerSettings settings{static_cast<uint8_t>(portpmsc_ & 0xFF), static_cast<uint8_t>(portpmsc_ >> 8 & 0xFF),
                                   (portpmsc_ & (1u << 16)) != 0, !portscRules_.lgoAcceptedWhileTimerRuns,
                                   portscRules_.lgoRejectedAtTimeoutFF};
  const uint8_t before = pls_;
  pls_ = linkPower_.Settle(pls_, nowMs, settings, *device_);
  // A slow resume from U3 completes here.
  if (before == link_state::kU3 && pls_ == link_state::kU0) changes_ |= kPlc;
  if (pls_ != before) device_->OnLinkStateChanged(pls_);
}

void RootPort::Traffic(uint64_t nowMs) {
  if (!IsUsb3() || !device_) return;
  SettleLinkPower(nowMs);
  const uint8_t before = pls_;
  linkPower_.Traffic(pls_, nowMs, *device_);
  if (pls_ != before) device_->OnLinkStateChanged(pls_);
}

std::optional<uint64_t> RootPort::NextDeadline() const {
  std::optional<uint64_t> next = connectAt_;
  for (const std::optional<uint64_t>& at : {overCurrentAt_, configErrorAt_})
    if (at && (!next || *at < *next)) next = at;
  if ((pr_ || wpr_) && (!next || resetDeadline_ < *next)) next = resetDeadline_;
  // A wake below that waits for its time: the service carries it up then.
  if (const auto wake = device_ ? device_->WakeDueAtMs() : std::nullopt; wake && (!next || *wake < *next)) next = wake;
  return next;
}

void RootPort::PowerOn(uint64_t nowMs) {
  if (pp_) return;
  pp_ = true;
  pls_ = link_state::kRxDetect;
  if (device_) {
    Connect(true, nowMs);
    if (IsUsb3() && ccs_ && faults_.usb3PowerOnNotEnabled) {
      ped_ = false;
      pls_ = link_state::kPolling;
    }
  } else if (IsUsb3() && faults_.usb3EmptyPowerOnDisabled) {
    pls_ = link_state::kDisabled;
  }
}

void RootPort::OverCurrent() {
  oca_ = true;
  changes_ |= kOcc;
}

void RootPort::ConfigError() {
  if (IsUsb3() && pp_) changes_ |= kCec;
}

void RootPort::RaiseLater(PortCondition condition, uint64_t atMs) {
  (condition == PortCondition::OverCurrent ? overCurrentAt_ : configErrorAt_) = atMs;
}

bool RootPort::RemoteWake() {
  if (!pp_ || !ccs_ || !ped_ || !device_) return false;
  if (!IsUsb3() && pls_ == link_state::kU2) {
    // A device in L1 may end it only when the L1 request enabled its remote
    // wake (PORTPMSC.RWE); the port then returns to U0 and reports the
    // change (xHCI 1.2, 4.23.5.1.1).
    if ((portpmsc_ & portpmsc::kRemoteWakeEnable) == 0 || !SignalsL1Resume(*device_)) return false;
    pls_ = link_state::kU0;
    changes_ |= kPlc;
    device_->OnLinkStateChanged(pls_);
    return true;
  }
  if (pls_ != link_state::kU3) return false;
  if (!device_->RemoteWake()) return false;
  ShowRemoteWake();
  return true;
}

bool RootPort::CarryWakeFromBelow() {
  if (!device_) return false;
  const bool below = device_->GatherWakes();
  if (!pp_ || !ccs_ || !ped_ || pls_ != link_state::kU3 || !device_->TakeWakeRequest()) return below;
  ShowRemoteWake();
  return true;
}

void RootPort::PowerOff() {
  if (!pp_) return;
  if (away_) {
    away_ = false;
    pairEvents_.push_back(PairEvent::Unplugged);
  }
  oca_ = false;  // switching the power off removes the fault
  if ((ccs_ || connectAt_) && device_) device_->OnDetach();
  // The connection is lost (CSC when there was one); an enable or link
  // change pending has no meaning without power. Other change bits stay.
  changes_ &= ~(kPec | kPlc);
  if (ccs_) {
    ++generation_;
    changes_ |= kCsc;
  }
  connectAt_.reset();
  inactive_ = false;
  pp_ = ccs_ = ped_ = pr_ = wpr_ = false;
  pls_ = link_state::kDisabled;
  speedId_ = 0;
  if (!portscRules_.picShownUnpowered) pic_ = 0;
}

void RootPort::Connect(bool powerUp, uint64_t nowMs) {
  if (powerUp) {
    device_->OnAttach(LinkSpeedFor(device_->Speed()));
    if (device_->ConnectDelayMs() != 0) {
      connectAt_ = nowMs + device_->ConnectDelayMs();
      return;
    }
  }
  ShowConnection();
}

void RootPort::ShowConnection() {
  connectAt_.reset();
  staleSpeed_.reset();
  ++generation_;
  // A new connection ends the forced acceptance of link power requests.
  if (IsUsb3() && !ccs_ && !pmscRules_.flaKeptOnConnect) portpmsc_ &= ~portpmsc3::kFla;
  ccs_ = true;
  changes_ |= kCsc;
  cscClearMissed_ = faults_.cscFirstClearIgnored;
  speedId_ = PortSpeedId(LinkSpeedFor(device_->Speed()));
  if (IsUsb3() && device_->LinkComesUpInactive()) {
    // Training failed: the port reports the connection with the link in
    // SS.Inactive and stays disabled until a warm reset.
    inactive_ = true;
    ped_ = false;
    pls_ = link_state::kInactive;
    changes_ |= kPlc;
    return;
  }
  if (IsUsb3()) {
    // A SuperSpeed link trains on its own: the port is enabled at once and the
    // device is in its default state (xHCI 1.2, 4.19.1.2).
    ped_ = true;
    pls_ = link_state::kU0;
    device_->OnBusReset();
  } else if (plugging_ && faults_.usb2EnabledAtPlug) {
    ped_ = true;
    pls_ = link_state::kU0;
  } else {
    // A USB 2 port waits for software to reset it.
    ped_ = false;
    pls_ = link_state::kPolling;
  }
}

void RootPort::DisableUsb3Link() {
  // SS.Disabled: the port no longer sees the device; the connection change
  // is reported (xHCI 1.2, 4.19.1.2.1). The device stays plugged in.
  ped_ = false;
  pls_ = link_state::kDisabled;
  lwsWritten_ = false;
  changes_ &= ~kPec;
  if (!ccs_) return;
  ++generation_;
  if (device_) device_->OnDetach();
  ccs_ = pr_ = wpr_ = false;
  inactive_ = false;
  speedId_ = 0;
  if (!faults_.usb3DisableSilent) changes_ |= kCsc;
}

void RootPort::Disconnect() {
  if (connectAt_ && device_) device_->OnDetach();
  connectAt_.reset();
  inactive_ = false;
  if (!ccs_) return;
  ++generation_;
  if (device_) device_->OnDetach();
  ccs_ = ped_ = pr_ = wpr_ = false;
  changes_ |= kCsc;
  pls_ = faults_.detachLeavesPolling ? link_state::kPolling : link_state::kRxDetect;
  speedId_ = 0;
}

void RootPort::ControllerReset(uint64_t nowMs) {
  // An enabled SuperSpeed link is reset on the bus: the device starts over
  // with the controller.
  if (IsUsb3() && ped_ && device_ && !hcrstRules_.noBusReset) TraceSignal(TraceKind::HotReset);
  // The device keeps its power; the port forgets its state and detects the
  // device afresh, which a SuperSpeed link does by training again.
  pr_ = wpr_ = false;
  if (!hcrstRules_.ocaKept) oca_ = false;
  inactive_ = false;
  // Every change bit is cleared but those a faulty controller keeps.
  changes_ &= (portscRules_.occKeptByHcrst ? kOcc : 0u) | (portscRules_.cecKeptByHcrst ? kCec : 0u);
  // A faulty controller warm-resets its USB 3 ports with an HCRST and shows it.
  if (portscRules_.wrcSetByHcrst && IsUsb3()) changes_ |= kWrc;
  silentChanges_ = 0;
  eventOwed_ = false;
  plcOfU3Entry_ = false;
  eventMirrored_ = false;
  l1IdleFrom_.reset();
  lwsWritten_ = false;
  ppHiddenFrom_.reset();
  // What a faulty hot reset hid is gone with the port's state.
  ccsHiddenUntil_.reset();
  if (IsUsb3() && pmscRules_.usb3KeptByReset) {
    // kept whole
  } else if (IsUsb3() && pmscRules_.u2TimeoutKeptByReset) {
    portpmsc_ &= 0xFF00u;
  } else if (IsUsb3() || !pmscRules_.usb2KeptByReset) {
    portpmsc_ = 0;
  }
  porthlpmc_ = 0;
  wake_ = pic_ = 0;
  const bool powered = pp_;
  pp_ = true;
  ccs_ = ped_ = false;
  speedId_ = 0;
  pls_ = link_state::kRxDetect;
  // A pending connect keeps its time; a device on its USB 2 side stays there
  // until that is reset.
  if (device_ && !(connectAt_ && powered) && !away_) Connect(!powered, nowMs);
  if (IsUsb3() && !device_ && hcrstRules_.idleUsb3InU3) pls_ = link_state::kU3;
  if (IsUsb3() && hcrstRules_.usb3PortpmscNotDefault) portpmsc_ |= 0x7F00u;
  if (IsUsb3() && hcrstRules_.usb3SetsFla) portpmsc_ |= portpmsc3::kFla;
  ShowFaultyHcrst();
  if (portscRules_.hcrstPollingShownMs != 0) pollingShownUntil_ = nowMs + portscRules_.hcrstPollingShownMs;
}

void RootPort::ShowFaultyHcrst() {
  const uint32_t set = portscRules_.hcrstSetBits;
  changes_ |= set & kChangeMask;
  wake_ |= set & kWakeMask;
  if (set & kPicMask) pic_ = (set & kPicMask) >> kPicShift;
  if ((set & kPed) && ccs_) ped_ = true;
  if (set & kSpeedMask) staleSpeed_ = (set & kSpeedMask) >> kSpeedShift;
}

void RootPort::LightReset() {
  if (pmscRules_.clearedByLightReset) portpmsc_ = 0;
}

std::optional<std::string> RootPort::Attach(std::shared_ptr<DeviceModel> device, uint64_t nowMs) {
  if (!device) return std::string("no device given");
  if (device_) return "port " + std::to_string(number_) + " already has device \"" + device_->Name() + "\"";
  if (IsUsb3() && !IsSuperSpeedFamily(device->Speed()))
    return "device \"" + device->Name() + "\" (" + std::string(SpeedName(device->Speed())) +
           ") cannot connect to USB 3 port " + std::to_string(number_);
  device_ = std::move(device);
  plugging_ = true;
  if (pp_) Connect(true, nowMs);
  plugging_ = false;
  return std::nullopt;
}

std::shared_ptr<DeviceModel> RootPort::Detach() {
  if (!device_) return nullptr;
  if (away_) {
    away_ = false;
    pairEvents_.push_back(PairEvent::Unplugged);
  }
  Disconnect();
  visitor_ = false;
  return std::move(device_);
}

void RootPort::Reconnect() {
  if (!device_ || !pp_) return;
  Disconnect();
  // A re-attach of the device's own: it kept its power, so no connect delay.
  device_->OnAttach(LinkSpeedFor(device_->Speed()));
  ShowConnection();
}

void RootPort::FallBackToUsb2() {
  if (!ccs_ || !device_) {
    ped_ = false;
    pls_ = link_state::kDisabled;
    return;
  }
  // SS.Disabled: the port no longer sees the device, which connects on its
  // USB 2 side instead (USB 3.2, 10.16).
  ++generation_;
  device_->OnDetach();
  ccs_ = ped_ = pr_ = wpr_ = false;
  inactive_ = false;
  speedId_ = 0;
  changes_ |= kCsc;
  pls_ = link_state::kDisabled;
  away_ = true;
  pairEvents_.push_back(PairEvent::FellBack);
}

std::vector<PairEvent> RootPort::TakePairEvents() { return std::exchange(pairEvents_, {}); }

bool RootPort::ReturnFromUsb2() {
  if (!away_ || !device_ || !pp_ || pls_ == link_state::kDisabled) return false;
  if (device_->StaysOnUsb2()) return false;
  away_ = false;
  device_->OnAttach(LinkSpeedFor(device_->Speed()));
  ShowConnection();
  return true;
}

bool RootPort::ReceiveVisitor(std::shared_ptr<DeviceModel> device) {
  if (!device || device_ || !pp_ || IsUsb3()) return false;
  device_ = std::move(device);
  visitor_ = true;
  device_->OnAttach(LinkSpeedFor(device_->Speed()));
  ShowConnection();
  return true;
}

void RootPort::ReleaseVisitor() {
  if (!visitor_) return;
  // The device has gone back to its SuperSpeed side: it is not detached, so
  // it is not told so here.
  if (ccs_) {
    ++generation_;
    changes_ |= kCsc;
  }
  ccs_ = ped_ = pr_ = wpr_ = false;
  connectAt_.reset();
  pls_ = link_state::kRxDetect;
  speedId_ = 0;
  visitor_ = false;
  device_.reset();
}

DeviceModel* RootPort::ConnectedDevice() const { return (pp_ && ccs_) ? device_.get() : nullptr; }

}  // namespace rigsim
