// The xHCI register model: capability, operational (below the port sets),
// runtime registers and doorbells, and the scheduler that runs what a
// register write starts. Register layout: xHCI 1.2, chapter 5.
#include <rigsim/xhci_core.h>

#include <platform/clock.h>
#include <platform/settings_store.h>

#include <algorithm>

#include <sys/prctl.h>

namespace rigsim {

namespace {

constexpr uint32_t kCmdRun = 1u << 0;
constexpr uint32_t kCmdReset = 1u << 1;
constexpr uint32_t kCmdInte = 1u << 2;
constexpr uint32_t kCmdHsee = 1u << 3;
constexpr uint32_t kCmdLightReset = 1u << 7;
constexpr uint32_t kCmdCss = 1u << 8;
constexpr uint32_t kCmdCrs = 1u << 9;
constexpr uint32_t kCmdEwe = 1u << 10;
constexpr uint32_t kCmdEu3s = 1u << 11;
constexpr uint32_t kCmdKept = kCmdRun | kCmdInte | kCmdHsee | kCmdEwe | kCmdEu3s;

constexpr uint32_t kStsHse = 1u << 2;
constexpr uint32_t kStsEint = 1u << 3;
constexpr uint32_t kStsPcd = 1u << 4;
constexpr uint32_t kStsSre = 1u << 10;

constexpr uint32_t kCrcrRcs = 1u << 0;
constexpr uint32_t kCrcrCs = 1u << 1;
constexpr uint32_t kCrcrCa = 1u << 2;
constexpr uint32_t kCrcrCrr = 1u << 3;

constexpr uint32_t kImodDefault = 4000;  // 1 ms (xHCI 1.2, 5.5.2.2)
constexpr uint32_t kMaxInterrupters = 1024;  // what HCSPARAMS1 may claim; a larger claim is the profile's fault
constexpr const char* kStackParametersKey = "HKLM\\System\\CurrentControlSet\\SERVICES\\xHCIPort\\Parameters";

constexpr uint32_t Bit(bool on, uint32_t bit) { return on ? (1u << bit) : 0; }
constexpr uint64_t SetLow(uint64_t v, uint32_t low) { return (v & 0xFFFFFFFF00000000ull) | low; }
constexpr uint64_t SetHigh(uint64_t v, uint32_t high) { return (v & 0xFFFFFFFFull) | (uint64_t{high} << 32); }

}  // namespace

XhciCore::XhciCore(XhciProfile profile, Shape shape, InterruptSink sink)
    : profile_(std::move(profile)),
      shape_(shape),
      sink_(std::move(sink)),
      interrupters_(std::clamp<uint32_t>(profile_.maxIntrs, 1, kMaxInterrupters)),
      delivery_(InterruptDelivery::Line),
      nextHandle_(shape.bufferHandleBase),
      // Bus addresses above 4 GB when the controller takes 64-bit addresses,
      // so the high dwords of the pointer registers are exercised.
      nextBus_(profile_.ac64 ? 0x0000000120000000ull : 0x20000000ull) {
  slots_.resize(size_t{shape_.maxSlots} + 1);
  signalled_.assign(interrupters_.size(), 0);
  portChanged_.assign(shape_.maxPorts, false);
  BuildExtendedCapabilities();
  ResetRegisters(false);
  SetRunStop(true);
  HaltSettle();
  thread_ = kx::platform::Thread("xHCI register model", [this] { Loop(); });
}

XhciCore::~XhciCore() {
  stopping_.store(true);
  wake_.Set();
  if (thread_.Joinable()) thread_.Join();
}

uint64_t XhciCore::NowUs() const { return kx::platform::MonotonicUs(); }

void XhciCore::Schedule(Work work, uint64_t delayUs) {
  timed_.push(Timed{NowUs() + delayUs, sequence_++, work, generation_});
  wake_.Set();
}

void XhciCore::SettleDueRegisterWork() {
  while (!timed_.empty() && timed_.top().atUs <= NowUs()) {
    const Timed t = timed_.top();
    if (t.generation != generation_ && t.work != Work::Wrap) {
      timed_.pop();  // void since a reset
      continue;
    }
    switch (t.work) {
      case Work::HaltSettle: timed_.pop(); HaltSettle(); break;
      case Work::ResetDone: timed_.pop(); resetting_ = cnr_ = false; break;
      case Work::LightResetDone: timed_.pop(); lightResetting_ = false; break;
      case Work::SaveDone: timed_.pop(); sss_ = false; break;
      case Work::RestoreDone: timed_.pop(); rss_ = false; break;
      default: return;
    }
  }
}

// ---------------------------------------------------------------- capability registers

bool XhciCore::ReadCapability(uint32_t offset, uint32_t& value) const {
  const XhciProfile& p = profile_;
  switch (offset) {
    case 0x00: value = p.capLength | (uint32_t{p.hciVersion} << 16); return true;
    case 0x04:
      value = shape_.maxSlots | ((uint32_t{p.maxIntrs} & 0x7FF) << 8) | (uint32_t{shape_.maxPorts} << 24);
      return true;
    case 0x08:
      value = (uint32_t{p.erstMax & 0xFu} << 4) | (((p.maxScratchpads >> 5) & 0x1Fu) << 21) |
              Bit(p.scratchpadRestore, 26) | ((p.maxScratchpads & 0x1Fu) << 27) | p.reservedHcsParams2Bits;
      return true;
    case 0x0C: value = p.u1ExitLatency | (uint32_t{p.u2ExitLatency} << 16); return true;
    case 0x10:
      // Bit 8 names Force Stopped Event only before 1.0 (later revisions
      // give every controller that behaviour and reuse the bit for PAE).
      value = Bit(p.ac64, 0) | Bit(p.bnc, 1) | Bit(p.csz, 2) | Bit(p.ppc, 3) | Bit(p.pind, 4) | Bit(p.lhrc, 5) | Bit(p.ltc, 6) |
              Bit(p.hciVersion < 0x100 ? p.fse : p.pae, 8) | Bit(p.spc, 9) | Bit(p.sec, 10) | Bit(p.cfc, 11) |
              (shape_.maxPsa << 12) | (shape_.xecpDwords << 16);
      return true;
    case 0x14: value = DoorbellOffset(); return true;
    case 0x18: value = p.rtsOff; return true;
    case 0x1C: value = p.hccParams2; return true;
    default: return false;
  }
}

// Doorbells follow the runtime registers, on a page of their own.
uint32_t XhciCore::DoorbellOffset() const {
  const uint32_t runtimeEnd = profile_.rtsOff + RuntimeSize();
  return std::max(shape_.dbOff, (runtimeEnd + 0xFFFu) & ~0xFFFu);
}

// ---------------------------------------------------------------- operational registers

void XhciCore::ReadOperational(uint32_t offset, uint32_t& value) {
  std::lock_guard lock(mutex_);
  SettleDueRegisterWork();
  const XhciFaults& f = profile_.faults;
  switch (offset) {
    case 0x00:
      value = usbcmd_ | Bit(resetting_, 1) | Bit(lightResetting_, 7) | Bit(f.cssReadsOne && cssWritten_, 8);
      return;
    case 0x04:
      value = Bit(halted_, 0) | Bit(hse_, 2) | Bit(eint_, 3) | Bit(pcd_, 4) | Bit(sss_, 8) | Bit(rss_, 9) |
              Bit(sre_, 10) | Bit(cnr_, 11) | Bit(hce_, 12);
      return;
    case 0x08: value = f.pagesizeWritable ? pagesize_ : 1; return;  // 4 KB pages
    case 0x14: value = dnctrl_; return;
    case 0x18:
      value = Bit((crr_ && !f.crrReadsZero) || (f.crrKeptAfterStop && commandRingStopped_), 3) |
              Bit(f.csReadsOne && (crr_ || (stopBitsWrittenRunning_ & kCrcrCs)), 1) |
              Bit(f.caReadsOne && (crr_ || (stopBitsWrittenRunning_ & kCrcrCa)), 2);
      if (f.crcrReadsRcsAndPointer || f.crcrReadsPointer) value |= static_cast<uint32_t>(commandDequeue_ & ~0x3Full);
      if (f.crcrReadsRcsAndPointer) value |= Bit(ccs_, 0);
      return;
    case 0x1C:
      value = f.crcrReadsRcsAndPointer || f.crcrReadsPointer ? static_cast<uint32_t>(commandDequeue_ >> 32) : 0;
      return;
    case 0x30: value = static_cast<uint32_t>(dcbaap_); return;
    case 0x34: value = static_cast<uint32_t>(dcbaap_ >> 32); return;
    case 0x38: value = configReg_; return;
    default: value = 0; return;
  }
}

bool XhciCore::WriteOperational(uint32_t offset, uint32_t value, bool& light) {
  std::lock_guard lock(mutex_);
  SettleDueRegisterWork();
  const XhciFaults& f = profile_.faults;
  if (resetting_ || lightResetting_) return false;  // a controller in reset takes no writes
  switch (offset) {
    case 0x00: {
      if (value & kCmdReset) {
        ResetRegisters(false);
        resetting_ = cnr_ = true;
        Schedule(Work::ResetDone, profile_.resetUs);
        light = false;
        return true;
      }
      if ((value & kCmdLightReset) && profile_.lhrc) {
        ResetRegisters(true);
        if (f.runLeftAfterLightReset) usbcmd_ |= kCmdRun;
        lightResetting_ = true;
        Schedule(Work::LightResetDone, profile_.lightResetUs);
        light = true;
        return true;
      }
      const bool wasRunning = usbcmd_ & kCmdRun;
      usbcmd_ = value & kCmdKept;
      if (bool(value & kCmdRun) != wasRunning) {
        SetRunStop(value & kCmdRun);
      } else if (wasRunning && f.runWriteRestarts && !halted_) {
        halted_ = true;
        Schedule(Work::HaltSettle, profile_.haltLatencyUs);
      }
      if ((value & kCmdCss) && halted_) {
        sss_ = cssWritten_ = true;
        Schedule(Work::SaveDone, profile_.saveRestoreUs);
      }
      if ((value & kCmdCrs) && halted_) {
        rss_ = true;
        Schedule(Work::RestoreDone, profile_.saveRestoreUs);
      }
      if (WrapEventPostable()) {
        ScheduleWrap();
      } else {
        nextWrapUs_ = 0;  // EWE cleared: the wrap already queued posts nothing and arms no other
      }
      wake_.Set();  // INTE may have opened a gate
      return false;
    }
    case 0x04:
      if (value & kStsHse) hse_ = false;
      if (((value & kStsEint) && !f.eintNotCleared) || (f.eintClearedByZero && !(value & kStsEint))) eint_ = false;
      if (((value & kStsPcd) || f.pcdClearedByZero) && !f.pcdNotCleared) pcd_ = false;
      if (value & kStsSre) sre_ = false;
      return false;
    case 0x08:
      if (f.pagesizeWritable) pagesize_ = value;
      return false;
    case 0x14: dnctrl_ = value & 0xFFFF; return false;
    case 0x18: {
      const bool cs = value & kCrcrCs;
      const bool ca = value & kCrcrCa;
      // The high dword that follows belongs to this write: a stop it asks
      // for, done in between, must not open the pointer to it.
      crcrLowWrittenRunning_ = crr_;
      // A faulty CS or CA reads back as written until the next write, also
      // once the stop it asked for is done.
      stopBitsWrittenRunning_ = crr_ ? value & (kCrcrCs | kCrcrCa) : 0;
      if (f.crrWritable && (value & kCrcrCrr)) crr_ = true;  // a faulty CRR takes a 1
      // A faulty controller takes a pointer written while the ring runs (a
      // write of the control bits alone still leaves it), or only the RCS
      // written with a pointer; or keeps its position once it stopped.
      const bool takePointer = (!crr_ && !StoppedRingKeepsPointer()) ||
                               (crr_ && f.crcrTakesPointerWhileRunning && (value & ~0x3Fu) != 0);
      if (takePointer) commandDequeue_ = commandSegmentStart_ = SetLow(commandDequeue_, value & ~0x3Fu);
      if (takePointer || (crr_ && f.crcrTakesRcsWhileRunning && (value & ~0x3Fu) != 0)) ccs_ = value & kCrcrRcs;
      if (crr_ && (cs || ca)) {
        RequestStop(ca);
      } else if (crr_ && f.stopOnZeroWrite) {
        RequestStop(false);
      } else if (!crr_ && (cs || ca) && f.stopTakenWhileStopped && !halted_) {
        crr_ = true;  // the faulty ring starts only to stop again, with a stopped event
        RequestStop(false);
      }
      return false;
    }
    case 0x1C:
      if ((!crcrLowWrittenRunning_ && !StoppedRingKeepsPointer()) ||
          (crcrLowWrittenRunning_ && f.crcrTakesPointerWhileRunning && value != 0))
        commandDequeue_ = commandSegmentStart_ = SetHigh(commandDequeue_, value);
      return false;
    case 0x30: dcbaap_ = SetLow(dcbaap_, value & ~0x3Fu); return false;
    case 0x34: dcbaap_ = SetHigh(dcbaap_, value); return false;
    case 0x38: configReg_ = value & 0x3FF; return false;
    default: return false;
  }
}

void XhciCore::ResetRegisters(bool light) {
  ++generation_;  // whatever was scheduled belongs to the controller before the reset
  usbcmd_ = 0;
  halted_ = true;
  hse_ = eint_ = pcd_ = sre_ = sss_ = rss_ = cnr_ = hce_ = false;
  resetting_ = lightResetting_ = cssWritten_ = false;
  dnctrl_ = 0;
  dcbaap_ = 0;
  if (!profile_.faults.configKeptByHcrst) configReg_ = 0;
  pagesize_ = 1;
  crr_ = ccs_ = crcrLowWrittenRunning_ = false;
  commandDequeue_ = lastRunTrb_ = 0;
  commandRingStopped_ = false;
  stopRequested_ = abortRequested_ = commandStepQueued_ = commandHeld_ = false;
  mfindexBase_ = 0;
  mfindexRunning_ = false;
  mfindexStartUs_ = NowUs();
  writtenIds_.clear();
  writtenNames_.clear();
  debug_.fill(0);
  heldCompletion_.reset();
  roomHeldCompletion_.reset();
  lateNotifications_.clear();
  lateTransferEvents_.clear();
  DropSlots();
  for (Interrupter& in : interrupters_) {
    const uint64_t pointer = in.erdp & ~0xFull;
    in = Interrupter{};
    if (profile_.faults.erdpKeptByReset) in.erdp = pointer;
    if (profile_.faults.imodiNotReset) in.imod = 0;
    if (profile_.faults.ehbSetAfterReset) in.ehb = true;
  }
  (void)light;  // port registers belong to the owner; the rest resets alike
}

void XhciCore::SetRunStop(bool run) {
  if (run) usbcmd_ |= kCmdRun;
  else usbcmd_ &= ~kCmdRun;
  Schedule(Work::HaltSettle, profile_.haltLatencyUs);
}

// HCH follows R/S once the controller has finished starting or stopping.
void XhciCore::HaltSettle() {
  const bool halt = !(usbcmd_ & kCmdRun) || hce_;
  if (halt == halted_) return;
  halted_ = halt;
  if (halted_) {
    FreezeMfindex();
    crr_ = false;  // the command ring stops with the controller
  } else {
    StartMfindex();
    if (crr_ && !commandStepQueued_) {
      commandStepQueued_ = true;
      Schedule(Work::CommandStep, profile_.commandLatencyUs);
    }
    // Transfer rings rung before the stop run on.
    if (!transferQueue_.empty() && !transferStepQueued_ && !transferHeld_) {
      transferStepQueued_ = true;
      Schedule(Work::TransferStep, profile_.commandLatencyUs);
    }
    // A controller that starts reports every port with a change bit set,
    // each once the port's detect time is up (as a link trains), so that a
    // command placed at once completes first.
    if (primitive_) {
      portEvents_.clear();
      detecting_.clear();
      for (size_t i = 0; i < portChanged_.size(); ++i) {
        if (!portChanged_[i]) continue;
        const uint64_t delayUs = 1000ull * (i < shape_.portDetectMs.size() ? shape_.portDetectMs[i] : 0);
        detecting_.emplace_back(NowUs() + delayUs, static_cast<uint8_t>(i + 1));
        Schedule(Work::PortEvents, delayUs);
      }
    }
  }
}

void XhciCore::DropSlots() {
  isochDue_.clear();
  for (DeviceSlot& slot : slots_) slot = DeviceSlot{};
  keptLoad_.clear();
  releasedShare_.clear();
  transferQueue_.clear();
  strayTransactions_.clear();
  transferStepQueued_ = transferHeld_ = scratchpadsChecked_ = false;
  heldTransferEvent_.reset();
  portEvents_.clear();
  detecting_.clear();
  previousEnable_ = previousDisable_ = 0;
}

void XhciCore::HandOver() {
  std::lock_guard lock(mutex_);
  // The stack stops the controller and waits for HCH, then forgets its rings.
  ++generation_;
  usbcmd_ &= ~kCmdRun;
  halted_ = true;
  FreezeMfindex();
  crr_ = false;
  stopRequested_ = abortRequested_ = commandStepQueued_ = commandHeld_ = false;
  heldCompletion_.reset();
  roomHeldCompletion_.reset();
  lateNotifications_.clear();
  lateTransferEvents_.clear();
  for (Interrupter& in : interrupters_) in.ring = EventRing{};
  DropSlots();
  primitive_ = true;
}

// The stack's own interrupter moderation, as the settings program stores it
// for the driver service; the reset default when nothing is stored.
uint32_t XhciCore::StackImodInterval() {
  uint32_t type = 0;
  uint32_t value = 0;
  uint32_t size = sizeof value;
  const uint32_t status =
      kx::platform::SettingsStore::QueryValue(kStackParametersKey, "IMODInterval", &type, &value, &size);
  if (status != 0 || type != kx::platform::kRegDword || size != sizeof value) return kImodDefault;
  return value & 0xFFFF;
}

void XhciCore::TakeBack() {
  const uint32_t imodi = StackImodInterval();
  std::lock_guard lock(mutex_);
  ResetRegisters(false);  // the test's slots go with the reset
  primitive_ = false;
  interrupters_[0].imod = imodi;
  interrupters_[0].ie = true;
  usbcmd_ = kCmdRun | kCmdInte;
  halted_ = false;
  StartMfindex();
}

void XhciCore::SetDelivery(InterruptDelivery delivery, uint32_t vectors) {
  std::lock_guard lock(mutex_);
  delivery_ = delivery;
  vectors_ = std::max<uint32_t>(vectors, 1);
}

bool XhciCore::MessageSignalled() const {
  std::lock_guard lock(mutex_);
  return delivery_ != InterruptDelivery::Line;
}

void XhciCore::NotePortStatus(uint8_t port, bool changeBitSet, bool rising, uint8_t eventPort, bool codeError) {
  std::lock_guard lock(mutex_);
  if (port == 0 || port > portChanged_.size()) return;
  portChanged_[port - 1] = changeBitSet;
  // PCD follows a change bit going to 1; software clears it, whether or not
  // change bits are still set.
  if (rising && !profile_.faults.pcdNotSet) pcd_ = true;
  // Events are written by the scheduler; a halted controller writes none.
  if (!rising || !primitive_ || (halted_ && !profile_.faults.portEventsWhileHalted)) return;
  portEvents_.emplace_back(eventPort != 0 ? eventPort : port, codeError);
  Schedule(Work::PortEvents, 0);
}

bool XhciCore::U3EntryReported() const {
  std::lock_guard lock(mutex_);
  constexpr uint32_t kU3e = 1u << 8, kU3c = 1u << 0;
  return (configReg_ & kU3e) != 0 && (profile_.hccParams2 & kU3c) != 0;
}

// ---------------------------------------------------------------- MFINDEX

uint32_t XhciCore::Mfindex() {
  std::lock_guard lock(mutex_);
  SettleDueRegisterWork();  // a stop due now freezes the index first
  if (!mfindexRunning_) return mfindexBase_;
  return static_cast<uint32_t>(mfindexBase_ + Microframes(NowUs() - mfindexStartUs_)) & 0x3FFF;
}

uint64_t XhciCore::Microframes(uint64_t us) const { return us * 1000 / std::max<uint32_t>(profile_.microframeNs, 1); }

void XhciCore::StartMfindex() {
  if (mfindexRunning_) return;
  mfindexRunning_ = true;
  mfindexStartUs_ = NowUs();
  // A faulty controller runs its index but sends no SOFs or ITPs.
  if (shape_.trace && !profile_.faults.noSofsWhileRunning)
    shape_.trace->ClockStarted(mfindexBase_, mfindexStartUs_, profile_.microframeNs);
  ScheduleWrap();
}

void XhciCore::FreezeMfindex() {
  // The faulty index runs on once started; only a reset stops it.
  if (!mfindexRunning_ || profile_.faults.mfindexRunsWhileHalted) return;
  mfindexBase_ =
      static_cast<uint32_t>(mfindexBase_ + Microframes(NowUs() - mfindexStartUs_)) & 0x3FFF;
  mfindexRunning_ = false;
  nextWrapUs_ = 0;
  // A faulty controller goes on sending SOFs and ITPs although it halted.
  if (shape_.trace && !profile_.faults.sofsWhileHalted) shape_.trace->ClockStopped(mfindexBase_);
}

// Success, or TRB Error on a faulty controller (never 0, which no event has).
uint32_t XhciCore::WrapEventCode() const { return profile_.faults.wrapEventNotSuccess ? 5u : 1u; }

bool XhciCore::StoppedRingKeepsPointer() const { return profile_.faults.stoppedRingKeepsPointer && commandRingStopped_; }

bool XhciCore::WrapEventPostable() const {
  return (usbcmd_ & kCmdEwe) != 0 || profile_.faults.wrapEventsWithoutEwe;
}

// The next 3FFFh-to-0 step of the running index, armed only when it can post
// its event: the index itself is read from the time, and a timer every
// 2,048 ms that does nothing would still be a deadline the clock of a
// simulated run jumps to.
void XhciCore::ScheduleWrap() {
  if (!mfindexRunning_ || !WrapEventPostable()) return;
  const uint64_t elapsed = Microframes(NowUs() - mfindexStartUs_);
  const uint64_t total = mfindexBase_ + elapsed;
  const uint64_t wrapAt = (total / 0x4000 + 1) * 0x4000;
  const uint64_t at = mfindexStartUs_ + ((wrapAt - mfindexBase_) * profile_.microframeNs + 999) / 1000;
  if (at == nextWrapUs_) return;
  nextWrapUs_ = at;
  timed_.push(Timed{at, sequence_++, Work::Wrap, generation_});
  wake_.Set();
}

// ---------------------------------------------------------------- runtime registers and doorbells

bool XhciCore::ReadRuntime(uint32_t offset, uint32_t& value) {
  if (offset >= RuntimeSize()) return false;
  if (offset < 0x20) {
    value = offset == 0 ? Mfindex() : 0;
    return true;
  }
  std::lock_guard lock(mutex_);
  const Interrupter& in = interrupters_[(offset - 0x20) / 32];
  switch ((offset - 0x20) % 32) {
    case 0x00: value = Bit(in.ip, 0) | Bit(in.ie, 1); break;
    case 0x04: value = (in.imod & 0xFFFF) | (ModerationCounter(in) << 16); break;
    case 0x08: value = in.erstsz; break;
    case 0x10: value = static_cast<uint32_t>(in.erstba); break;
    case 0x14: value = static_cast<uint32_t>(in.erstba >> 32); break;
    case 0x18: value = static_cast<uint32_t>(in.erdp) | Bit(in.ehb || in.ehbShownSet, 3); break;
    case 0x1C: value = static_cast<uint32_t>(in.erdp >> 32); break;
    default: value = 0; break;
  }
  return true;
}

bool XhciCore::WriteRuntime(uint32_t offset, uint32_t value) {
  if (offset >= RuntimeSize()) return false;
  std::lock_guard lock(mutex_);
  if (offset < 0x20) {
    if (offset == 0 && profile_.faults.mfindexWritable) {
      mfindexBase_ = value & 0x3FFF;
      mfindexStartUs_ = NowUs();
    }
    return true;
  }
  const uint32_t n = (offset - 0x20) / 32;
  Interrupter& in = interrupters_[n];
  const uint64_t erstbaMask = profile_.hciVersion <= 0x0096 ? ~0xFull : ~0x3Full;
  switch ((offset - 0x20) % 32) {
    case 0x00:
      if (value & 1) in.ip = false;
      in.ie = value & 2;
      break;
    case 0x04:
      in.imod = value & 0xFFFF;
      in.imodcLoaded = value >> 16;  // software may load the counter itself
      in.imodcLoadedUs = NowUs();
      break;
    case 0x08: in.erstsz = value & 0xFFFF; break;
    case 0x10:
      in.erstba = SetLow(in.erstba, value) & erstbaMask;
      if (!profile_.ac64) in.ring = EventRing{};
      break;
    case 0x14:
      // The ring is latched afresh (table entry 0, producer cycle 1) when
      // the address is complete; its table is read on the first event.
      in.erstba = SetHigh(in.erstba, value);
      in.ring = EventRing{};
      break;
    case 0x18: WriteErdp(n, value, true, false); break;
    case 0x1C: WriteErdp(n, uint64_t{value} << 32, false, true); break;
    default: break;
  }
  wake_.Set();
  return true;
}

void XhciCore::WriteErdp(uint32_t n, uint64_t value, bool low, bool high) {
  Interrupter& in = interrupters_[n];
  if (low) {
    in.erdp = SetLow(in.erdp, static_cast<uint32_t>(value) & ~0x8u);
    if ((value & 0x8) && !profile_.faults.ehbNotCleared) {
      const bool caughtUp = in.ring.latched && (in.erdp & ~0xFull) == EnqueueAddress(in.ring);
      in.ehb = false;
      // The faulty flag still reads 1 (interrupts go on): until the next
      // write of 1 that leaves events behind it.
      in.ehbShownSet = caughtUp && profile_.faults.ehbKeptWhenCaughtUp;
      // Events beyond the new dequeue position are still unhandled; at the
      // enqueue position every event was handled, also those that came
      // while EHB held their interrupt back.
      if (in.ring.latched && !caughtUp) MarkPending(in);
      if (caughtUp) in.pending = false;
    }
    // Software has moved its dequeue pointer: a full ring has room again.
    if (in.ring.full) {
      in.ring.full = false;
      ResumeTransfers();
      if (n == CommandInterrupter() && commandHeld_ && !commandStepQueued_) {
        commandHeld_ = false;
        commandStepQueued_ = true;
        Schedule(Work::CommandStep, profile_.commandLatencyUs);
      }
    }
  }
  if (high) in.erdp = SetHigh(in.erdp, static_cast<uint32_t>(value >> 32));
}

void XhciCore::WriteDoorbell(uint32_t index, uint32_t value) {
  std::lock_guard lock(mutex_);
  if (index < doorbellValues_.size()) doorbellValues_[index] = value;
  if (index != 0) {
    if (doorbells_.size() == 64) doorbells_.erase(doorbells_.begin());
    doorbells_.push_back({index, value});
    RingEndpoint(index, value);
    return;
  }
  if (halted_ || value != 0) return;
  crr_ = true;
  if (!commandStepQueued_ && !commandHeld_) {
    commandStepQueued_ = true;
    Schedule(Work::CommandStep, profile_.commandLatencyUs);
  }
}

std::vector<DoorbellRing> XhciCore::Doorbells() const {
  std::lock_guard lock(mutex_);
  return doorbells_;
}

std::vector<uint64_t> XhciCore::InterruptsSignalled() const {
  std::lock_guard lock(mutex_);
  return signalled_;
}

// ---------------------------------------------------------------- interrupts

uint32_t XhciCore::ModerationCounter(const Interrupter& in) const {
  const uint64_t steps = (NowUs() - in.imodcLoadedUs) * 4;
  return steps >= in.imodcLoaded ? 0 : static_cast<uint32_t>(in.imodcLoaded - steps);
}

void XhciCore::MarkPending(Interrupter& in) {
  if (in.pending) return;
  in.pending = true;
  in.pendingSequence = sequence_++;
}

// Signals every interrupter whose gates are open and whose moderation
// interval has passed, oldest pending event first; the values go out once
// the lock is released.
void XhciCore::CheckSignals(std::vector<uint32_t>& out) {
  const XhciFaults& f = profile_.faults;
  const uint64_t now = NowUs();
  if (!((usbcmd_ & kCmdInte) || f.interruptIgnoresInte)) return;
  std::vector<uint32_t> due;
  for (uint32_t n = 0; n < interrupters_.size(); ++n) {
    Interrupter& in = interrupters_[n];
    if (!in.pending || in.ehb || !(in.ie || f.interruptIgnoresIe)) continue;
    // IMODC counts down from IMODI in 250 ns steps after each interrupt;
    // the next one waits until it reaches 0.
    const uint64_t quietUntil = in.imodcLoadedUs + (in.imodcLoaded + 3) / 4;
    if (now < quietUntil) {
      timed_.push(Timed{quietUntil, sequence_++, Work::Signal, generation_});
      continue;
    }
    due.push_back(n);
  }
  std::sort(due.begin(), due.end(), [this](uint32_t a, uint32_t b) {
    return interrupters_[a].pendingSequence < interrupters_[b].pendingSequence;
  });
  for (uint32_t n : due) {
    Interrupter& in = interrupters_[n];
    in.pending = false;
    in.ehb = !f.ehbNotSet;
    eint_ = eint_ || !f.eintNotSet;
    ++signalled_[n];
    in.imodcLoaded = in.imod & 0xFFFF;
    in.imodcLoadedUs = now;
    // A message carries the vector and needs no acknowledge; a line stays
    // asserted (IP 1) until software writes IP.
    in.ip = delivery_ == InterruptDelivery::Line;
    // The faulty table maps each secondary interrupter to the vector after its own.
    const uint32_t vector = (n + (f.vectorOffByOne && n != 0 ? 1 : 0)) % vectors_;
    out.push_back(delivery_ == InterruptDelivery::Line ? 0 : vector);
  }
}

// ---------------------------------------------------------------- scheduler

void XhciCore::Loop() {
  // Command latency and microframes are tens of microseconds: keep the
  // kernel from stretching this thread's short sleeps by its default slack.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  while (!stopping_.load()) {
    std::vector<uint32_t> signals;
    std::vector<std::pair<uint8_t, uint32_t>> reconnects;
    uint64_t waitUs = UINT64_MAX;
    {
      // The owner's lock first (its bus is reached from here), then ours.
      std::unique_lock<std::mutex> owner;
      if (shape_.ownerLock) owner = std::unique_lock<std::mutex>(*shape_.ownerLock);
      std::lock_guard lock(mutex_);
      while (!timed_.empty() && timed_.top().atUs <= NowUs()) {
        const Timed t = timed_.top();
        timed_.pop();
        if (t.generation != generation_ && t.work != Work::Wrap) continue;
        switch (t.work) {
          case Work::HaltSettle: HaltSettle(); break;
          case Work::ResetDone: resetting_ = cnr_ = false; break;
          case Work::LightResetDone: lightResetting_ = false; break;
          case Work::SaveDone: sss_ = false; break;
          case Work::RestoreDone: rss_ = false; break;
          case Work::CommandStep: CommandStep(); break;
          case Work::Wrap:
            if (t.atUs != nextWrapUs_ || !mfindexRunning_) break;
            nextWrapUs_ = 0;
            if (WrapEventPostable()) PostEvent(0, {0, 0, WrapEventCode() << 24, 39u << 10});
            ScheduleWrap();
            break;
          case Work::Signal: break;
          case Work::TransferStep: TransferStep(); break;
          case Work::PortEvents: PostPortEvents(); break;
          case Work::IsochService: IsochService(); break;
          case Work::LateTransferEvent:
            if (!lateTransferEvents_.empty()) {
              PostEvent(lateTransferEvents_.front().first, lateTransferEvents_.front().second);
              lateTransferEvents_.pop_front();
            }
            break;
        }
      }
      CheckSignals(signals);
      reconnects.swap(reconnects_);
      if (!timed_.empty()) waitUs = timed_.top().atUs - std::min(timed_.top().atUs, NowUs());
    }
    for (uint32_t value : signals) sink_(value);
    for (const auto& [port, route] : reconnects)
      if (shape_.bus) shape_.bus->Reconnect(port, route);
    if (waitUs == 0) continue;
    if (waitUs < 1000) kx::platform::SleepUs(waitUs);  // shorter than the event's millisecond grain
    else wake_.Wait(waitUs == UINT64_MAX ? kx::platform::kInfinite : static_cast<uint32_t>(std::min<uint64_t>(waitUs / 1000, 0xFFFFFFFEu)));
  }
}

}  // namespace rigsim
