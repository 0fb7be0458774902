#include <rigsim/controller.h>

#include <rigsim/descriptor_device.h>
#include <rigsim/hub_model.h>

#include <platform/clock.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdlib>
#include <cstring>

namespace rigsim {

namespace {

using kx::platform::MonotonicMs;

// Register space layout (xHCI 1.2, 5.3); the values come from the register model.
constexpr uint32_t kDbOff = 0x2000;
constexpr uint32_t kPortRegisterBase = 0x400;
constexpr uint32_t kDoorbellSize = 4 * 256;

// Status byte for a transaction nobody answered quickly: the device is gone
// or not at the address the slot expects (the rig decodes bit 3 as a hard error).
constexpr uint8_t kTransactionError = 0x08;
constexpr uint8_t kMissedServiceInterval = 0x04;  // an isochronous transfer that missed its interval
constexpr uint64_t kControlBusTimeUs = 125;       // a control transfer's bus time: one microframe

// A device notification packet's first word: sub-type DEV_NOTIFICATION (6)
// in bits 0-3, the notification type Latency Tolerance Message (2) in bits 4-7.
constexpr uint32_t kLatencyToleranceNotification = 0x6u | (0x2u << 4);

bool IsSetLtmEnable(const SetupPacket& setup) {
  return setup.bmRequestType == 0x00 && setup.bRequest == request::kSetFeature && setup.wValue == feature::kLtmEnable;
}

// SET_FEATURE or CLEAR_FEATURE(LTM_ENABLE) to the device.
bool ChangesLtmEnable(const SetupPacket& setup) {
  return setup.bmRequestType == 0x00 && setup.wValue == feature::kLtmEnable &&
         (setup.bRequest == request::kSetFeature || setup.bRequest == request::kClearFeature);
}

bool LowOrFullSpeed(UsbSpeed s) { return s == UsbSpeed::Low || s == UsbSpeed::Full; }

// HCCPARAMS1 MaxPSASize: the controller offers 2^(MaxPSA+1) primary streams.
uint32_t MaxPsa(uint16_t maxStreams) {
  uint32_t psa = 0;
  while (psa < 15 && (2u << (psa + 1)) <= maxStreams) ++psa;
  return maxStreams < 2 ? 0 : psa;
}

uint8_t UsbMinorRevision(const PortConfig& port) {
  if (port.protocol == PortProtocol::Usb2) return 0x00;
  switch (port.maxSpeed) {
    case UsbSpeed::SuperPlus: return 0x10;
    case UsbSpeed::Gen1x2:
    case UsbSpeed::Gen2x2: return 0x20;
    default: return 0x00;
  }
}

}  // namespace

PendingIo::~PendingIo() = default;

SimController::SimController(ControllerConfig config, uint32_t index, std::shared_ptr<PortActionLog> actions)
    : config_(std::move(config)),
      index_(index),
      actions_(actions ? std::move(actions) : std::make_shared<PortActionLog>()),
      nextEndpointHandle_((static_cast<uint64_t>(index) + 1) << 32 | 0x1000) {
  uint8_t number = 1;
  for (const PortConfig& p : config_.ports) ports_.emplace_back(number++, p, config_.portResetMs);
  const XhciFaults& f = config_.xhci.faults;
  const PortpmscRules rules{config_.xhci.hciVersion < 0x0100, f.usb2PortpmscReservedWritable, f.flaKeptOnConnect,
                            f.flaKeptByPortReset, f.u1TimeoutKeptByPortReset, f.usb2PortpmscKeptByReset,
                            f.u2TimeoutKeptByReset, f.portpmscClearedByLightReset, f.l1StatusWritable,
                            f.l1WithoutStatus, f.lwsReadsOne, f.usb3PortpmscKeptByReset};
  const LinkStateRules linkRules{config_.xhci.usb2ResumeShowsU3, f.u3EntryEventWithoutU3e, f.u3EntryNoEvent,
                                 f.u3EntryNoPlc, f.u3WithoutLws, f.resumeEventWithoutPlc, f.plcKept,
                                 f.plcClearedByZero, f.wakeSkipsResume, f.wakeWithoutPlc, f.hleNotKept,
                                 f.noHardwareL1, f.resumeNoEvent, f.u3EntryPlcKept, f.resumeEventPortMirrored,
                                 f.resumeStateKept, f.usb2SuspendIgnored};
  const PortscRules portscRules{config_.xhci.pind,      f.ocaWritable,          f.portSpeedWritable,
                                f.picWritableWithoutPind, f.picShownUnpowered,  f.picClearedByHotReset,
                                f.picClearedByWarmReset, f.wceClearedByWarmReset, f.ccsClearedByHotReset,
                                f.wrcSetByHcrst,         f.occKeptByHcrst,     f.cecKeptByHcrst,
                                f.lgoAcceptedWhileTimerRuns,
                                f.lgoRejectedAtTimeoutFF,
                                f.resumeTakenOutsideU3,
                                f.rxDetectTakenOutsideDisabled,
                                f.usb3HotResetNeverCompletes,
                                f.usb3HotResetSilent,
                                config_.xhci.hcrstPollingShownMs,
                                config_.xhci.hcrstSetPortscBits,
                                config_.xhci.hotResetClearedPortscBits,
                                config_.xhci.warmResetClearedPortscBits};
  for (RootPort& port : ports_) {
    port.SetPortpmscRules(rules);
    port.SetPortscRules(portscRules);
    port.SetHcrstRules({f.ocaKeptByHcrst, f.hcrstNoBusReset, f.hcrstIdleUsb3InU3, f.hcrstPortpmscNotDefault,
                        f.hcrstSetsFla,
                        config_.xhci.hciVersion >= 0x0110 && !f.flaChangeSendsNoLmp});
    port.SetLinkStateRules(linkRules);
    port.SetU3EntryCheck([this] { return primitive_.load() && core_ && core_->U3EntryReported(); });
    // A controller handed to the test names the LPM token's device by the
    // core's slots; the stack's own requests keep going to the plugged device.
    port.SetL1DeviceSlotCheck([this, number = port.Number()](uint8_t slotId) {
      return !primitive_.load() || (core_ && core_->SlotAddressedOnRootPort(slotId, number));
    });
  }
  const XhciFaults& faults = config_.xhci.faults;
  for (RootPort& port : ports_)
    port.SetFaults({faults.usb2EnabledAtPlug, faults.prcKept, faults.cscFirstClearIgnored, faults.detachLeavesPolling,
                    faults.usb3EmptyPowerOnDisabled, faults.pedWriteKept, faults.usb3DisableSilent,
                    faults.rxDetectIgnoredWhenDisabled, faults.u3TakenWhenDisabled, faults.wprReadsOne, faults.wrcNotSet,
                    faults.ppDroppedByWarmReset, faults.ppDroppedByHotReset, faults.prcClearedByZero,
                    faults.wrcClearedByZero, faults.wrcKept, faults.usb3PowerOnNotEnabled, faults.rxLaneCountWritable,
                    faults.txLaneCountWritable});
  trace_ = std::make_unique<BusTrace>(index, config_.traceEvents);
  trace_->SetPortKinds(
      std::any_of(ports_.begin(), ports_.end(), [](const RootPort& p) { return !p.IsUsb3(); }),
      std::any_of(ports_.begin(), ports_.end(), [](const RootPort& p) { return p.IsUsb3(); }));
  for (RootPort& p : ports_) p.SetTrace(trace_.get());
  for (const auto& [port, partner] : config_.usb2Pairs)
    if (port >= 1 && port <= ports_.size()) ports_[port - 1].SetUsb2Partnered(true);
  reportedChanges_.assign(ports_.size(), 0);
  slots_.resize(config_.maxSlots);
  BuildConfigSpace();
  XhciCore::Shape shape;
  shape.maxSlots = config_.maxSlots;
  shape.maxPorts = static_cast<uint8_t>(ports_.size());
  for (const PortConfig& p : config_.ports) shape.portDetectMs.push_back(p.detectMs);
  shape.maxPsa = MaxPsa(config_.maxStreams);
  shape.xecpDwords = XhciCore::kLegacyOffset / 4;  // Legacy Support, then the protocol capabilities
  shape.dbOff = kDbOff;
  shape.protocols = ProtocolRanges();
  shape.loopProtocols = config_.loopProtocolCapabilities;
  shape.bufferHandleBase = (static_cast<uint64_t>(index) + 1) << 32 | 0x800000;
  shape.bus = &bus_;
  shape.ownerLock = &mutex_;
  shape.trace = trace_.get();
  core_ = std::make_unique<XhciCore>(config_.xhci, shape, [this](uint32_t value) { RaiseInterrupt(value); });
  ApplyInterruptDelivery();
  service_ = kx::platform::Thread("rigsim controller service", [this] { ServiceLoop(); });
}

SimController::~SimController() {
  stopping_.store(true);
  wake_.Set();
  if (service_.Joinable()) service_.Join();
  core_.reset();  // its scheduler raises no more interrupts
  Batch batch;
  {
    std::lock_guard lock(mutex_);
    AbortWhere(batch, [](const Kept&) { return true; }, MakeStatusWord(status_byte::kAborted, 0), true);
  }
  Run(batch);
}

void SimController::Run(Batch& batch) {
  for (Finishing& f : batch) f.io->Finish(f.outcome);
  batch.clear();
}

uint64_t SimController::Now() const { return MonotonicMs(); }

// ---------------------------------------------------------------- registers

// One supported-protocol capability per run of ports of the same protocol
// and revision (xHCI 1.2, 7.2); the register model builds the list.
std::vector<XhciProtocolRange> SimController::ProtocolRanges() const {
  std::vector<XhciProtocolRange> ranges;
  for (const RootPort& port : ports_) {
    const uint8_t major = port.Config().protocol == PortProtocol::Usb3 ? 3 : 2;
    const uint8_t minor = UsbMinorRevision(port.Config());
    // The port of an integrated hub has a capability of its own, whose IHI says so.
    const bool integrated = major == 2 && port.Config().integratedHub;
    if (!ranges.empty() && ranges.back().major == major && ranges.back().minor == minor &&
        ranges.back().first + ranges.back().count == port.Number() && !integrated &&
        !ranges.back().integratedHub) {
      ++ranges.back().count;
    } else {
      ranges.push_back({major, minor, port.Number(), 1, integrated});
    }
  }
  return ranges;
}

void SimController::BuildConfigSpace() {
  BuildXhciConfigSpace(config_.xhci, {config_.pciVendorId, config_.pciDeviceId, config_.pciRevision}, pciConfig_,
                       pciWritable_);
}

std::optional<size_t> SimController::FindPciCapability(uint8_t id) const {
  size_t at = pciConfig_[0x34] & 0xFC;
  for (int hops = 0; at >= 0x40 && at + 4 <= pciConfig_.size() && hops < 48; ++hops) {
    if (pciConfig_[at] == id) return at;
    at = pciConfig_[at + 1] & 0xFC;
  }
  return std::nullopt;
}

// The stack's interrupt set-up when it hands the controller over: message
// signalled as the profile says, else the line.
void SimController::EnableMessageSignalling() {
  const XhciProfile& profile = config_.xhci;
  if (profile.delivery == InterruptDelivery::Msi) {
    if (auto msi = FindPciCapability(0x05))
      pciConfig_[*msi + 2] = static_cast<uint8_t>((pciConfig_[*msi + 2] & 0x8F) | 0x01 | ((profile.msiMme & 7u) << 4));
  } else if (profile.delivery == InterruptDelivery::MsiX) {
    if (auto msix = FindPciCapability(0x11)) pciConfig_[*msix + 3] |= 0x80;
  }
}

// Which way interrupts go follows the enable bits in configuration space.
void SimController::ApplyInterruptDelivery() {
  if (auto msix = FindPciCapability(0x11); msix && (pciConfig_[*msix + 3] & 0x80)) {
    const uint32_t tableSize = (pciConfig_[*msix + 2] | (pciConfig_[*msix + 3] << 8)) & 0x7FF;
    core_->SetDelivery(InterruptDelivery::MsiX, tableSize + 1);
  } else if (auto msi = FindPciCapability(0x05); msi && (pciConfig_[*msi + 2] & 0x01)) {
    core_->SetDelivery(InterruptDelivery::Msi, 1u << ((pciConfig_[*msi + 2] >> 4) & 7));
  } else {
    core_->SetDelivery(InterruptDelivery::Line, 1);
  }
}

uint32_t SimController::ReadCapability(uint32_t offset) const {
  uint32_t value = 0;
  if (core_->ReadCapability(offset, value) || core_->ReadExtended(offset, value)) return value;
  return 0;
}

RootPort* SimController::Port(uint8_t port) {
  return (port >= 1 && port <= ports_.size()) ? &ports_[port - 1] : nullptr;
}

IoStatus SimController::ReadOperational(uint32_t offset, uint32_t& value) {
  if (offset >= kPortRegisterBase) {
    const uint32_t index = (offset - kPortRegisterBase) / 16;
    if (index >= ports_.size()) return IoStatus::InvalidParameter;
    RootPort& port = ports_[index];
    switch ((offset - kPortRegisterBase) % 16) {
      case 0x0: value = port.Portsc(Now()); break;
      case 0x4: value = port.Portpmsc(); break;
      case 0x8: value = port.Portli(); break;
      default: value = port.Porthlpmc(); break;
    }
    return IoStatus::Ok;
  }
  core_->ReadOperational(offset, value);
  return IoStatus::Ok;
}

IoStatus SimController::WriteOperational(uint32_t offset, uint32_t value, Batch& batch) {
  if (offset >= kPortRegisterBase) {
    const uint32_t index = (offset - kPortRegisterBase) / 16;
    if (index >= ports_.size()) return IoStatus::InvalidParameter;
    RootPort& port = ports_[index];
    actions_->RecordRegisterWrite(index_, port.Number(), static_cast<uint8_t>((offset - kPortRegisterBase) % 16), value);
    switch ((offset - kPortRegisterBase) % 16) {
      case 0x0: port.WritePortsc(value, Now()); break;
      case 0x4: port.WritePortpmsc(value, Now()); break;
      case 0x8: port.WritePortli(value); break;  // read-only but on a faulty port
      default: port.WritePorthlpmc(value); break;
    }
    return IoStatus::Ok;
  }
  bool light = false;
  if (core_->WriteOperational(offset, value, light)) ResetLocked(primitive_.load(), light, batch);
  return IoStatus::Ok;
}

IoStatus SimController::ReadRegister(uint32_t space, uint32_t offset, uint32_t& value) {
  if (offset % 4 != 0) return IoStatus::InvalidParameter;
  std::lock_guard lock(mutex_);
  switch (space) {
    case xhci::kSpaceCapability:
      if (offset >= 0x1000 && !config_.loopProtocolCapabilities) return IoStatus::InvalidParameter;
      value = ReadCapability(offset);
      return IoStatus::Ok;
    case xhci::kSpaceOperational:
      return ReadOperational(offset, value);
    case xhci::kSpaceRuntime:
      return core_->ReadRuntime(offset, value) ? IoStatus::Ok : IoStatus::InvalidParameter;
    case xhci::kSpaceDoorbell:
      if (offset >= kDoorbellSize) return IoStatus::InvalidParameter;
      value = core_->ReadDoorbell(offset / 4);
      return IoStatus::Ok;
    default:
      return IoStatus::InvalidParameter;
  }
}

IoStatus SimController::WriteRegister(uint32_t space, uint32_t offset, uint32_t value) {
  if (offset % 4 != 0) return IoStatus::InvalidParameter;
  Batch batch;
  IoStatus status = IoStatus::Ok;
  {
    std::lock_guard lock(mutex_);
    switch (space) {
      case xhci::kSpaceCapability:
        if (offset >= 0x1000) status = IoStatus::InvalidParameter;
        else core_->WriteExtended(offset, value);  // the rest is read-only: ignored
        break;
      case xhci::kSpaceOperational:
        status = WriteOperational(offset, value, batch);
        NoticePortChanges(batch);
        break;
      case xhci::kSpaceRuntime:
        if (!core_->WriteRuntime(offset, value)) status = IoStatus::InvalidParameter;
        break;
      case xhci::kSpaceDoorbell:
        if (offset < kDoorbellSize) core_->WriteDoorbell(offset / 4, value);
        else status = IoStatus::InvalidParameter;
        break;
      default:
        status = IoStatus::InvalidParameter;
    }
  }
  WakeService();
  Run(batch);
  DispatchPairEvents();
  return status;
}

IoStatus SimController::ReadRegister64(uint32_t space, uint32_t offset, uint64_t& value) {
  uint32_t low = 0, high = 0;
  IoStatus status = ReadRegister(space, offset, low);
  if (status == IoStatus::Ok) status = ReadRegister(space, offset + 4, high);
  if (status == IoStatus::Ok) value = (static_cast<uint64_t>(high) << 32) | low;
  return status;
}

IoStatus SimController::WriteRegister64(uint32_t space, uint32_t offset, uint64_t value) {
  IoStatus status = WriteRegister(space, offset, static_cast<uint32_t>(value));
  if (status == IoStatus::Ok) status = WriteRegister(space, offset + 4, static_cast<uint32_t>(value >> 32));
  return status;
}

IoStatus SimController::ReadConfigSpace(uint32_t offset, std::span<uint8_t> out) {
  if (offset > pciConfig_.size() || out.size() > pciConfig_.size() - offset) return IoStatus::InvalidParameter;
  std::lock_guard lock(mutex_);
  std::memcpy(out.data(), pciConfig_.data() + offset, out.size());
  return IoStatus::Ok;
}

IoStatus SimController::WriteConfigSpace(uint32_t offset, std::span<const uint8_t> in) {
  if (offset > pciConfig_.size() || in.size() > pciConfig_.size() - offset) return IoStatus::InvalidParameter;
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < in.size(); ++i) {
    const uint8_t mask = pciWritable_[offset + i];
    pciConfig_[offset + i] = static_cast<uint8_t>((pciConfig_[offset + i] & ~mask) | (in[i] & mask));
  }
  // Legacy Support notes writes of the Command register and of BAR0/BAR1.
  const auto touches = [&](uint32_t from, uint32_t to) { return offset < to && offset + in.size() > from; };
  if (!in.empty()) core_->NoteConfigWrite(touches(0x04, 0x06), touches(0x10, 0x18));
  ApplyInterruptDelivery();
  return IoStatus::Ok;
}

uint32_t SimController::Mfindex() const { return core_->Mfindex(); }

void SimController::HcInit(bool primitiveMode) {
  Batch batch;
  {
    std::lock_guard lock(mutex_);
    ResetLocked(primitiveMode, false, batch);
    // Primitive mode: the stack stops the controller and leaves it to the
    // test; otherwise it resets and starts it again for its own use.
    EnableMessageSignalling();
    core_->ClaimOsOwnership();
    if (primitiveMode) {
      core_->HandOver();
    } else {
      core_->TakeBack();
    }
    ApplyInterruptDelivery();
    NoticePortChanges(batch);
  }
  WakeService();
  Run(batch);
  DispatchPairEvents();
}

void SimController::ResetLocked(bool primitiveMode, bool light, Batch& batch) {
  // Interrupt waits are the listener's: a reset neither ends them nor drops
  // an interrupt still queued for them.
  AbortWhere(batch, [](const Kept& k) { return k.kind != WaitKind::Interrupt; },
             MakeStatusWord(status_byte::kAborted, 0), true);
  for (size_t i = 0; i < slots_.size(); ++i) slots_[i] = Slot{};
  endpoints_.clear();
  queuedNotifications_.clear();
  timedNotifications_.clear();
  if (!light) {
    for (RootPort& port : ports_) port.ControllerReset(Now());
    std::fill(reportedChanges_.begin(), reportedChanges_.end(), 0);
  } else {
    for (RootPort& port : ports_) port.LightReset();
  }
  primitive_.store(primitiveMode);
}

// ---------------------------------------------------------------- ports

IoStatus SimController::PortFunction(uint8_t port, uint32_t function, uint32_t parameter, uint32_t& result) {
  Batch batch;
  IoStatus status = IoStatus::Ok;
  {
    std::lock_guard lock(mutex_);
    RootPort* p = Port(port);
    if (!p) return IoStatus::InvalidParameter;
    const uint64_t now = Now();
    actions_->RecordPortFunction(index_, port, function, parameter);
    switch (function) {
      case 0: p->Reset(false, now); break;
      case 1: p->PowerOn(now); break;
      case 4: p->WritePortsc(parameter, now); break;
      case 9: p->Reset(true, now); break;
      default: status = IoStatus::InvalidParameter; break;
    }
    result = p->Portsc(now);
    NoticePortChanges(batch);
  }
  WakeService();
  Run(batch);
  DispatchPairEvents();
  return status;
}

IoStatus SimController::PortStatus(uint8_t port, uint32_t& portsc) {
  Batch batch;
  {
    std::lock_guard lock(mutex_);
    RootPort* p = Port(port);
    if (!p) return IoStatus::InvalidParameter;
    portsc = p->Portsc(Now());
    NoticePortChanges(batch);
  }
  Run(batch);
  return IoStatus::Ok;
}

void SimController::NoticePortChanges(Batch& batch) {
  // The links' U-states first (a hub leaves U1/U2 for what happened below
  // it), then the wakes a hub carries up from below (or signals for its own
  // ports): the port above then shows its change with the others.
  for (RootPort& port : ports_) port.SettleLinks(Now());
  for (RootPort& port : ports_) port.CarryWakeFromBelow();
  for (size_t i = 0; i < ports_.size(); ++i) {
    for (PairEvent event : ports_[i].TakePairEvents()) pairEvents_.emplace_back(ports_[i].Number(), event);
    const uint32_t changes = ports_[i].ChangeBits();
    uint32_t fresh = changes & ~reportedChanges_[i] & ~ports_[i].TakeSilentChanges();
    reportedChanges_[i] = changes;
    if (ports_[i].TakeOwedEvent()) fresh |= portsc::kPlc;
    // A change bit set while the port has no power is reported by nothing;
    // powering the port on reports only a bit that goes to 1 then.
    if (!ports_[i].Powered()) fresh = 0;
    if (forcedEvent_ == ports_[i].Number()) fresh |= portsc::kCsc;
    // The register model: USBSTS.PCD, and in primitive mode the Port Status
    // Change Event of a change bit that has just gone to 1.
    const XhciFaults& faults = config_.xhci.faults;
    const bool plugged = plugging_ == ports_[i].Number();
    const bool mirrored = (plugged && faults.plugEventPortMirrored) || ports_[i].TakeMirroredEvent();
    const bool codeError = plugged ? faults.plugEventCodeError : faults.changeEventCodeError;
    core_->NotePortStatus(ports_[i].Number(), changes != 0, fresh != 0,
                          mirrored ? static_cast<uint8_t>(ports_.size() - i) : 0, codeError);
    if (!fresh) continue;
    Notification n;
    n.source = ports_[i].Number();
    n.portStatus = ports_[i].Portsc(Now());
    n.kind = 1;
    Deliver(n, batch);
  }
  CollectDeviceNotifications(batch);
  // A link that changed may have woken a device that now has data.
  OfferKeptTransfers(batch);
}

void SimController::CollectDeviceNotifications(Batch& batch) {
  // In primitive mode the register model's slots hear the devices on the
  // root ports.
  if (primitive_.load() && core_) {
    for (RootPort& port : ports_) {
      DeviceModel* device = port.Enabled() ? port.ConnectedDevice() : nullptr;
      if (!device) continue;
      while (const std::optional<uint32_t> word = device->TakeDeviceNotification())
        core_->NoteDeviceNotification(port.Number(), *word);
    }
    return;
  }
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    if (!slot.enabled || slot.state == Slot::State::Enabled || slot.state == Slot::State::Default) continue;
    // Asking a device what it has to say sends nothing down its links.
    DeviceModel* device = Locate(slot);
    if (!device) continue;
    while (const std::optional<uint32_t> word = device->TakeDeviceNotification()) {
      Notification n;
      n.source = static_cast<uint32_t>(i + 1);
      n.packetWord0 = *word;
      n.kind = 0;
      Deliver(n, batch);
    }
  }
}

void SimController::Deliver(const Notification& n, Batch& batch, bool keep) {
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->kind != WaitKind::Notification) continue;
    Finishing f{std::move(it->io), {}};
    f.outcome.notification = n;
    batch.push_back(std::move(f));
    kept_.erase(it);
    return;
  }
  // Port status changes reach only waits already posted; a device's own
  // notification is kept for the next wait (a few, the oldest dropped first).
  if (n.kind == 0 && keep) {
    if (queuedNotifications_.size() >= 16) queuedNotifications_.pop_front();
    queuedNotifications_.push_back(n);
  }
}

// ---------------------------------------------------------------- slots

SimController::Slot* SimController::FindSlot(uint8_t slotId) {
  if (slotId == 0 || slotId > slots_.size() || !slots_[slotId - 1].enabled) return nullptr;
  return &slots_[slotId - 1];
}

DeviceModel* SimController::Reach(const Slot& slot) {
  RootPort* port = Port(slot.rootPort);
  if (!port || !port->Enabled() || port->Generation() != slot.portGeneration) return nullptr;
  port->Traffic(Now());
  DeviceModel* device = port->ConnectedDevice();
  // Route string: one 4-bit downstream port number per hub tier, tier 1 lowest.
  for (uint32_t route = slot.routeString & 0xFFFFF; device && route != 0; route >>= 4) {
    const uint8_t hubPort = route & 0xF;
    if (hubPort == 0) return nullptr;
    device = device->Downstream(hubPort);
  }
  return device;
}

DeviceModel* SimController::Locate(const Slot& slot) {
  RootPort* port = Port(slot.rootPort);
  if (!port || !port->Enabled() || port->Generation() != slot.portGeneration) return nullptr;
  DeviceModel* device = port->ConnectedDevice();
  for (uint32_t route = slot.routeString & 0xFFFFF; device && route != 0; route >>= 4) {
    const uint8_t hubPort = route & 0xF;
    auto* hub = dynamic_cast<HubModel*>(device);
    if (hubPort == 0 || hub == nullptr) return nullptr;
    device = hub->PluggedDevice(hubPort).get();
  }
  return device;
}

IoStatus SimController::EnableSlot(EnumerationParams& p) {
  std::lock_guard lock(mutex_);
  if (!Port(p.rootPort)) return IoStatus::InvalidParameter;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].enabled) continue;
    Slot& slot = slots_[i];
    slot = Slot{};
    slot.enabled = true;
    slot.rootPort = p.rootPort;
    slot.speed = p.speed;
    slot.routeString = p.routeString;
    slot.ttPort = p.ttPort;
    slot.ttSlot = p.ttSlot;
    slot.maxPacketSize0 = p.maxPacketSize;
    slot.portGeneration = ports_[p.rootPort - 1].Generation();
    p.slotId = static_cast<uint8_t>(i + 1);
    return IoStatus::Ok;
  }
  return IoStatus::Failed;  // no slot free
}

IoStatus SimController::AllocInputContext(EnumerationParams& p) {
  std::lock_guard lock(mutex_);
  Slot* slot = FindSlot(p.slotId);
  if (!slot) return IoStatus::InvalidParameter;
  slot->inputContext = true;
  return IoStatus::Ok;
}

IoStatus SimController::InitEndpointContext(EnumerationParams& p) {
  std::lock_guard lock(mutex_);
  Slot* slot = FindSlot(p.slotId);
  if (!slot || !slot->inputContext) return IoStatus::InvalidParameter;
  if (p.rootPort != 0) {
    if (!Port(p.rootPort)) return IoStatus::InvalidParameter;
    slot->rootPort = p.rootPort;
    slot->routeString = p.routeString;
  }
  slot->speed = p.speed;
  slot->ttPort = p.ttPort;
  slot->ttSlot = p.ttSlot;
  slot->maxPacketSize0 = p.maxPacketSize;
  slot->endpointContext = true;
  return IoStatus::Ok;
}

IoStatus SimController::AddressDevice(EnumerationParams& p) {
  Batch batch;
  IoStatus status = IoStatus::Ok;
  {
    std::lock_guard lock(mutex_);
    status = AddressDeviceLocked(p, batch);
  }
  Run(batch);
  return status;
}

IoStatus SimController::AddressDeviceLocked(EnumerationParams& p, Batch& batch) {
  Slot* slot = FindSlot(p.slotId);
  if (!slot) return IoStatus::InvalidParameter;
  // Address Device is valid in the Enabled and Default slot states only (xHCI 1.2, 4.6.5).
  if (slot->state != Slot::State::Enabled && slot->state != Slot::State::Default) return IoStatus::Failed;
  if (slot->state == Slot::State::Enabled) slot->portGeneration = Port(slot->rootPort)->Generation();
  DeviceModel* device = Reach(*slot);
  if (!device || device->State() != DeviceState::Default) return IoStatus::Failed;  // USB transaction error
  if (p.blockSetAddress) {
    slot->state = Slot::State::Default;
    slot->address = 0;
    p.address = 0;
    return IoStatus::Ok;
  }
  // The controller picks the address (the slot ID) and sends SET_ADDRESS itself.
  if (!TranslatorMatches(*slot)) return IoStatus::Failed;  // the request never reaches the device
  const uint8_t address = p.slotId;
  SetupPacket setAddress{0x00, request::kSetAddress, address, 0, 0};
  const DeviceReply reply = device->Control(setAddress, {});
  if (reply.kind != DeviceReply::Kind::Ack) return IoStatus::Failed;
  slot->state = Slot::State::Addressed;
  slot->address = address;
  p.address = address;
  NotifySublinkSpeed(p.slotId, *device, batch);
  return IoStatus::Ok;
}

void SimController::NotifySublinkSpeed(uint8_t slotId, const DeviceModel& device, Batch& batch) {
  // Receive first, with TPF set (another notification follows), then
  // transmit (USB 3.2, 8.5.6.7). Only waits posted before Address Device see
  // them, as on the bus: a later wait is for the device's own notifications.
  for (const SublinkSpeedNotice& notice : SublinkSpeedNotices(device)) {
    Notification n;
    n.source = slotId;
    n.packetWord0 = notice.word0;
    n.packetWord1 = notice.word1;
    n.kind = 0;
    Deliver(n, batch, false);
  }
}

DeviceModel* SimController::ParentHub(const Slot& slot, uint8_t& hubPort) {
  RootPort* port = Port(slot.rootPort);
  DeviceModel* device = port ? port->ConnectedDevice() : nullptr;
  DeviceModel* parent = nullptr;
  for (uint32_t route = slot.routeString & 0xFFFFF; device && route != 0; route >>= 4) {
    parent = device;
    hubPort = route & 0xF;
    device = device->Downstream(hubPort);
  }
  return parent;
}

XhciBus::Path SimController::CoreBus::Find(uint8_t rootPort, uint32_t routeString) {
  Path path;
  RootPort* port = owner_.Port(rootPort);
  if (!port || !port->Enabled()) return path;
  port->Traffic(owner_.Now());
  DeviceModel* device = port->ConnectedDevice();
  uint32_t prefix = 0;
  for (uint32_t tier = 0; device && tier < 5; ++tier) {
    const uint8_t next = (routeString >> (4 * tier)) & 0xF;
    if (next == 0) {
      if ((routeString >> (4 * tier)) != 0) return path;  // a hole in the route string
      break;
    }
    if (dynamic_cast<const HubModel*>(device) && device->LinkSpeed() == UsbSpeed::High) {
      path.hubRoute = prefix;
      path.hubPort = next;
      path.translated = true;
    }
    device = device->Downstream(next);
    prefix |= static_cast<uint32_t>(next) << (4 * tier);
  }
  if (!device) return path;
  path.device = device;
  path.speed = static_cast<uint8_t>(PortSpeedId(device->LinkSpeed()));
  path.translated = path.translated && LowOrFullSpeed(device->LinkSpeed());
  return path;
}

void SimController::CoreBus::NoteControl(uint8_t rootPort, uint32_t routeString, const SetupPacket& setup) {
  owner_.actions_->RecordRequest(owner_.index_, rootPort, routeString, setup.bmRequestType, setup.bRequest,
                                 setup.wValue, setup.wIndex);
}

// The register model's control requests run under the scheduler; the
// re-attach they ask for comes here afterwards, as a stack request's does.
void SimController::CoreBus::Reconnect(uint8_t rootPort, uint32_t routeString) {
  Batch batch;
  {
    std::lock_guard lock(owner_.mutex_);
    RootPort* port = owner_.Port(rootPort);
    if (!port) return;
    DeviceModel* device = port->ConnectedDevice();
    DeviceModel* parent = nullptr;
    uint8_t hubPort = 0;
    for (uint32_t route = routeString & 0xFFFFF; device && route != 0; route >>= 4) {
      parent = device;
      hubPort = route & 0xF;
      device = device->Downstream(hubPort);
    }
    if (parent) {
      parent->ReconnectDownstream(hubPort);
    } else {
      owner_.ReattachOnRootPort(*port);
      owner_.NoticePortChanges(batch);
    }
  }
  owner_.WakeService();
  owner_.Run(batch);
}

void SimController::ReattachOnRootPort(RootPort& port) {
  DeviceModel* device = port.ConnectedDevice();
  if (device == nullptr) return;
  if (!device->ReturnsAfterReattach()) {
    (void)port.Detach();  // gone from the bus; the bench keeps the model
    return;
  }
  // The other half of the connector, when the device's speed now belongs
  // there and it is free (pairs across controllers reconnect in place).
  const bool superSpeed = IsSuperSpeedFamily(device->Speed());
  RootPort* other = nullptr;
  for (const auto& [usb3, usb2] : config_.usb2Pairs) {
    if (usb2.controller != index_) continue;
    if (superSpeed && !port.IsUsb3() && usb2.port == port.Number()) other = Port(usb3);
    if (!superSpeed && port.IsUsb3() && usb3 == port.Number()) other = Port(usb2.port);
  }
  if (other != nullptr && other->PluggedDevice() == nullptr) {
    std::shared_ptr<DeviceModel> moving = port.Detach();
    if (!other->Attach(moving, Now())) return;
    (void)port.Attach(std::move(moving), Now());  // refused there: back where it was
    return;
  }
  port.Reconnect();
}

bool SimController::TranslatorMatches(const Slot& slot) {
  RootPort* port = Port(slot.rootPort);
  DeviceModel* device = port ? port->ConnectedDevice() : nullptr;
  std::optional<uint32_t> hubRoute;  // the nearest high-speed hub so far, and the port below it
  uint8_t hubPort = 0;
  uint32_t prefix = 0;
  for (uint32_t tier = 0; device && tier < 5; ++tier) {
    const uint8_t next = (slot.routeString >> (4 * tier)) & 0xF;
    if (next == 0) break;
    if (dynamic_cast<const HubModel*>(device) && device->LinkSpeed() == UsbSpeed::High) {
      hubRoute = prefix;
      hubPort = next;
    }
    device = device->Downstream(next);
    prefix |= static_cast<uint32_t>(next) << (4 * tier);
  }
  if (!device || !LowOrFullSpeed(device->LinkSpeed()) || !hubRoute) return true;
  const Slot* hub = FindSlot(slot.ttSlot);
  return hub && hub->rootPort == slot.rootPort && (hub->routeString & 0xFFFFF) == *hubRoute && slot.ttPort == hubPort;
}

IoStatus SimController::EvaluateContext(EnumerationParams& p) {
  std::lock_guard lock(mutex_);
  // The rig names the slot either directly or through its endpoint-0 handle.
  uint8_t slotId = p.slotId;
  Endpoint* ep0 = nullptr;
  if (p.endpoint0 != 0) {
    const auto found = endpoints_.find(p.endpoint0);
    if (found == endpoints_.end()) return IoStatus::InvalidParameter;
    ep0 = &found->second;
    slotId = ep0->slotId;
  }
  Slot* slot = FindSlot(slotId);
  if (!slot || slot->state == Slot::State::Enabled) return IoStatus::InvalidParameter;
  // bMaxPacketSize0 of 9 stands for 512 on SuperSpeed (an exponent of 2).
  const uint16_t size = (p.maxPacketSize == 9 && slot->speed >= 3) ? 512 : p.maxPacketSize;
  constexpr uint8_t kFullSpeedId = 1;
  if (slot->speed == kFullSpeedId && size != slot->maxPacketSize0 &&
      config_.xhci.faults.stackEvaluateRefusedAtFullSpeed)
    return IoStatus::Failed;
  slot->maxPacketSize0 = size;
  if (ep0) ep0->maxPacketSize = size;
  return IoStatus::Ok;
}

IoStatus SimController::SetHubParameters(EnumerationParams& p) {
  std::lock_guard lock(mutex_);
  Slot* slot = FindSlot(p.slotId);
  if (!slot || slot->state == Slot::State::Enabled) return IoStatus::InvalidParameter;
  slot->isHub = p.isHub != 0;
  slot->hubPorts = p.hubPorts;
  return IoStatus::Ok;
}

void SimController::DeleteSlotLocked(uint8_t slotId, Batch& batch) {
  AbortWhere(batch, [slotId](const Kept& k) { return k.kind == WaitKind::Transfer && k.slotId == slotId; },
             MakeStatusWord(status_byte::kAborted, 0), true);
  std::erase_if(endpoints_, [slotId](const auto& e) { return e.second.slotId == slotId; });
  slots_[slotId - 1] = Slot{};
}

IoStatus SimController::DeleteSlot(uint8_t slotId) {
  Batch batch;
  {
    std::lock_guard lock(mutex_);
    if (slotId == 0) {
      for (size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].enabled) DeleteSlotLocked(static_cast<uint8_t>(i + 1), batch);
    } else {
      if (!FindSlot(slotId)) return IoStatus::InvalidParameter;
      DeleteSlotLocked(slotId, batch);
    }
  }
  Run(batch);
  return IoStatus::Ok;
}

IoStatus SimController::SetDefaultDeviceState(uint32_t slotId) {
  // Takes the slot back to the default state, as Reset Device does (xHCI 1.2, 4.6.11).
  Batch batch;
  {
    std::lock_guard lock(mutex_);
    if (slotId > 0xFF) return IoStatus::InvalidParameter;
    Slot* slot = FindSlot(static_cast<uint8_t>(slotId));
    if (!slot || slot->state == Slot::State::Enabled) return IoStatus::InvalidParameter;
    const uint8_t id = static_cast<uint8_t>(slotId);
    AbortWhere(batch, [id](const Kept& k) { return k.kind == WaitKind::Transfer && k.slotId == id; },
               MakeStatusWord(status_byte::kAborted, 0), true);
    std::erase_if(endpoints_, [id](const auto& e) { return e.second.slotId == id && (e.second.address & 0x7F) != 0; });
    slot->state = Slot::State::Default;
    slot->address = 0;
  }
  Run(batch);
  return IoStatus::Ok;
}

// ---------------------------------------------------------------- endpoints

IoStatus SimController::OpenEndpoint(const EndpointParams& p, uint64_t& handle) {
  std::lock_guard lock(mutex_);
  Slot* slot = FindSlot(p.slotId);
  if (!slot || slot->state == Slot::State::Enabled || p.type > 3) return IoStatus::InvalidParameter;
  const bool control = p.type == 0;
  if (control != ((p.address & 0x7F) == 0)) return IoStatus::InvalidParameter;
  const uint8_t address = control ? 0 : p.address;
  for (const auto& [h, ep] : endpoints_)
    if (ep.slotId == p.slotId && ep.address == address) return IoStatus::Failed;  // already open
  if (p.type == 1 && config_.xhci.faults.stackIsochOpenRefused) return IoStatus::Failed;
  if (p.type == 3 && config_.xhci.faults.stackInterruptOpenRefused) return IoStatus::Failed;
  Endpoint ep;
  ep.slotId = p.slotId;
  ep.address = address;
  ep.type = p.type;
  ep.maxPacketSize = p.maxPacketSize;
  ep.errorCount = p.errorCount;
  ep.interval = p.interval;
  ep.bytesPerInterval = p.bytesPerInterval;
  ep.maxBurst = p.maxBurst;
  ep.mult = p.mult;
  handle = nextEndpointHandle_;
  nextEndpointHandle_ += 0x10;
  endpoints_.emplace(handle, ep);
  if (DeviceModel* device = control ? nullptr : Reach(*slot))
    device->OnEndpointOpened(address, static_cast<uint8_t>(p.type));
  return IoStatus::Ok;
}

IoStatus SimController::CloseEndpoint(uint64_t handle) {
  Batch batch;
  {
    std::lock_guard lock(mutex_);
    const auto found = endpoints_.find(handle);
    if (found == endpoints_.end() || found->second.primary != 0) return IoStatus::InvalidParameter;
    EraseEndpointLocked(handle, batch);
  }
  Run(batch);
  return IoStatus::Ok;
}

IoStatus SimController::GetEndpointState(uint64_t handle, uint8_t& state) {
  std::lock_guard lock(mutex_);
  const auto found = endpoints_.find(handle);
  if (found == endpoints_.end()) return IoStatus::InvalidParameter;
  const Endpoint& ep = found->second;
  if (ep.type == 1 && ep.isochRan && config_.xhci.faults.stackEndpointStateRefused) return IoStatus::NotSupported;
  state = EndpointStateSeen(ep);
  return IoStatus::Ok;
}

IoStatus SimController::ResetEndpoint(uint8_t slotId, uint8_t endpointAddress) {
  std::lock_guard lock(mutex_);
  if (!FindSlot(slotId)) return IoStatus::InvalidParameter;
  const uint8_t address = (endpointAddress & 0x7F) == 0 ? 0 : endpointAddress;
  bool found = false;  // an endpoint with streams runs again with all its streams
  for (auto& [h, ep] : endpoints_) {
    if (ep.slotId == slotId && ep.address == address) {
      ep.state = endpoint_state::kRunning;
      found = true;
    }
  }
  // An endpoint of the slot that no handle has opened has no transfer ring on
  // the host side, so nothing is halted there: the reset that follows a
  // CLEAR_FEATURE(ENDPOINT_HALT) sent through endpoint zero has nothing to do.
  (void)found;
  return IoStatus::Ok;
}

// ---------------------------------------------------------------- transfers

Submission SimController::Keep(WaitKind kind, uint64_t endpoint, uint8_t slotId, uint32_t timeoutMs,
                               std::unique_ptr<PendingIo>& io) {
  Submission s;
  if (!io) {
    s.status = IoStatus::InvalidParameter;
    return s;
  }
  Kept k;
  k.id = nextKeptId_++;
  k.kind = kind;
  k.endpoint = endpoint;
  k.slotId = slotId;
  k.deadlineMs = timeoutMs == kx::platform::kInfinite ? UINT64_MAX : Now() + timeoutMs;
  k.io = std::move(io);
  s.pending = true;
  s.id = k.id;
  const uint64_t deadlineMs = k.deadlineMs;
  kept_.push_back(std::move(k));
  // The service thread takes a deadline earlier than the time it looks again
  // anyway; a later one it finds then. Waking it for every kept transfer
  // would cost a thread hand-over per transfer of a loop-back run.
  if (deadlineMs < serviceLooksAtMs_) wake_.Set();
  return s;
}

// A kept transfer the device has now answered: its status word over all it
// moved, and for an IN with data what came in before and now.
SimController::Finishing SimController::FinishKept(Kept& kept, Endpoint& ep, const DeviceReply& reply,
                                                   std::span<uint8_t> data, bool in) {
  const auto size = static_cast<uint32_t>(data.size());
  const uint32_t word = StatusWordOf(ep, reply, size, size);
  Finishing f{std::move(kept.io), {}};
  f.outcome.statusWord = MakeStatusWord(static_cast<uint8_t>(word >> 24), kept.moved + (word & 0xFFFFFFu));
  if (in && reply.kind == DeviceReply::Kind::Ack) {
    const std::span<uint8_t> got = data.first(std::min<size_t>(word & 0xFFFFFFu, data.size()));
    kept.data.insert(kept.data.end(), got.begin(), got.end());
    f.outcome.data = std::move(kept.data);
  }
  return f;
}

std::span<uint8_t> SimController::OfferOf(Kept& kept, bool in) {
  if (!in) return kept.OutLeft();
  inOffer_.assign(kept.wanted - kept.moved, uint8_t{0});
  return inOffer_;
}

namespace {

// Takes `n` moved bytes of a NAKed kept transfer's offer into the transfer.
template <typename KeptTransfer>
void TakeMoved(KeptTransfer& kept, std::span<const uint8_t> offer, uint32_t n, bool in) {
  if (in)
    kept.data.insert(kept.data.end(), offer.begin(), offer.begin() + n);
  else
    kept.outTaken += n;
  kept.moved += n;
}

}  // namespace

uint32_t SimController::StatusWordOf(Endpoint& ep, const DeviceReply& reply, uint32_t wanted, uint32_t bufferSize) {
  switch (reply.kind) {
    case DeviceReply::Kind::Ack: {
      const uint32_t moved = std::min(reply.length, wanted);
      // More data than the buffer holds is babble (xHCI 1.2, 4.10.2.4).
      if (moved > bufferSize) return MakeStatusWord(status_byte::kBabble, bufferSize);
      // An IN transfer that a short packet ended says so; an isochronous IN
      // that got fewer bytes than it asked for as well.
      const bool in = (ep.address & 0x80) != 0 && moved < wanted;
      const bool shortIn = ((ep.type == 2 || ep.type == 3) && in && !config_.xhci.faults.stackShortPacketAsSuccess) ||
                           (ep.type == 1 && in);
      return MakeStatusWord(shortIn ? status_byte::kShortPacket : status_byte::kSuccess, moved);
    }
    case DeviceReply::Kind::Stall:
      if (ep.type != 0) ep.state = endpoint_state::kHalted;  // the default pipe recovers on the next setup
      return MakeStatusWord(status_byte::kStall, 0);
    case DeviceReply::Kind::Error:
      return MakeStatusWord(reply.statusByte, std::min(reply.length, bufferSize));
    case DeviceReply::Kind::NoAnswer:
    case DeviceReply::Kind::NoHandshake:
      break;
  }
  return MakeStatusWord(status_byte::kTimeout, 0);
}

namespace {

// How a device's answer shows on the wire; what it moved of `wanted`.
WireEnd WireEndOf(const DeviceReply& reply) {
  switch (reply.kind) {
    case DeviceReply::Kind::Ack: return WireEnd::Ack;
    case DeviceReply::Kind::Stall: return WireEnd::Stall;
    case DeviceReply::Kind::NoAnswer: return WireEnd::Nak;
    case DeviceReply::Kind::Error:
    case DeviceReply::Kind::NoHandshake: break;
  }
  return WireEnd::NoHandshake;
}

uint32_t WireMoved(const DeviceReply& reply, uint32_t wanted) {
  return reply.kind == DeviceReply::Kind::Ack || reply.kind == DeviceReply::Kind::NoAnswer
             ? std::min(reply.length, wanted)
             : 0;
}

}  // namespace

WireTarget SimController::WireOf(const Slot& slot, uint8_t slotId, const Endpoint& ep, const DeviceModel& device) const {
  WireTarget t;
  t.rootPort = slot.rootPort;
  t.routeString = slot.routeString;
  t.slot = slotId;
  t.address = slot.address;
  t.endpoint = ep.address & 0x0F;
  t.in = (ep.address & 0x80) != 0;
  t.superSpeed = IsSuperSpeedFamily(device.LinkSpeed());
  t.isochronous = ep.type == 1;  // no flow control: a short isochronous DP ends no burst
  t.maxPacket = ep.type == 0 ? slot.maxPacketSize0 : ep.maxPacketSize;
  const UsbSpeed speed = device.LinkSpeed();
  t.split = slot.ttSlot != 0 && (speed == UsbSpeed::Low || speed == UsbSpeed::Full);
  t.hubPort = t.split ? slot.ttPort : 0;
  if (ep.type == 2 && t.superSpeed) t.packetsPending = BulkPacketsPending();
  if ((ep.type == 1 || ep.type == 3) && t.superSpeed) {
    // A periodic endpoint's burst is its service interval's payload.
    t.packetsPending = PacketsPending::Correct;
    const uint32_t packet = std::max<uint32_t>(t.maxPacket, 1);
    t.packetsPerInterval = std::max<uint32_t>((PayloadPerInterval(ep) + packet - 1) / packet, 1);
  }
  return t;
}

PacketsPending SimController::BulkPacketsPending() const {
  const XhciFaults& f = config_.xhci.faults;
  if (f.ppNeverSet) return PacketsPending::Never;
  if (f.ppInLastPacket) return PacketsPending::LastToo;
  if (f.ppThroughLongTransfers) return PacketsPending::LongAllSet;
  return PacketsPending::Correct;
}

Submission SimController::FinishTransfer(Endpoint& ep, const DeviceReply& reply, uint32_t wanted,
                                         uint32_t bufferSize, uint32_t timeoutMs, std::unique_ptr<PendingIo>& io) {
  if (reply.kind == DeviceReply::Kind::Stall && reply.delayMs != 0) {
    // Nothing moves until the STALL comes (or the time-out, when it comes later).
    Submission kept = Keep(WaitKind::Transfer, 0, ep.slotId, std::min(reply.delayMs, timeoutMs), io);
    if (kept.pending) {
      kept_.back().silent = true;
      kept_.back().stallsAtDeadline = reply.delayMs <= timeoutMs;
    }
    return kept;
  }
  if (reply.kind == DeviceReply::Kind::NoAnswer || reply.kind == DeviceReply::Kind::NoHandshake) {
    Submission kept = Keep(WaitKind::Transfer, 0, ep.slotId, timeoutMs, io);
    if (kept.pending) {
      kept_.back().wanted = wanted;
      kept_.back().silent = reply.kind == DeviceReply::Kind::NoHandshake;
    }
    return kept;
  }
  Submission s;
  s.statusWord = StatusWordOf(ep, reply, wanted, bufferSize);
  return s;
}

bool SimController::WaitsForDevice(const Kept& k) const {
  if (k.kind != WaitKind::Transfer || k.silent) return false;
  const auto ep = endpoints_.find(k.endpoint);
  // A stream's transfer waits for the device as an endpoint's does; the
  // primary handle of a streamed endpoint moves nothing itself.
  return ep != endpoints_.end() && ep->second.type != 0 && ep->second.streams == 0 &&
         ep->second.state != endpoint_state::kHalted;
}

bool SimController::HasKeptTransferOn(uint64_t handle) const {
  return std::any_of(kept_.begin(), kept_.end(),
                     [handle](const Kept& k) { return k.kind == WaitKind::Transfer && k.endpoint == handle; });
}

void SimController::OfferKeptTransfers(Batch& batch) {
  // Only devices with a transfer waiting are asked: reaching a device below
  // a hub is traffic on the hub's links (as the controller's polling of such
  // an endpoint would be), so nothing else is touched.
  // A transfer that waited behind one that has ended since is offered
  // whether or not the device asks.
  // Slot ids are bytes, so the sets live on the stack: this runs at every
  // packet of a loop-back exchange.
  std::array<uint8_t, 256> waiting;  // in the order of their oldest transfer
  size_t waitingCount = 0;
  std::bitset<256> isWaiting, unblocked;
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (!WaitsForDevice(*it)) continue;
    if (!isWaiting.test(it->slotId)) {
      isWaiting.set(it->slotId);
      waiting[waitingCount++] = it->slotId;
    }
    const uint64_t endpoint = it->endpoint;
    const bool first = std::none_of(kept_.begin(), it, [endpoint](const Kept& o) {
      return o.kind == WaitKind::Transfer && o.endpoint == endpoint;
    });
    if (!it->offered && first) unblocked.set(it->slotId);
  }
  for (size_t i = 0; i < waitingCount; ++i) {
    const uint8_t slotId = waiting[i];
    Slot* slot = FindSlot(slotId);
    DeviceModel* device = slot ? Reach(*slot) : nullptr;
    const bool ready = device && device->TakeTransferReadyRequest();
    if (device && (ready || unblocked.test(slotId))) OfferKeptTransfersOf(slotId, *device, batch);
  }
}

void SimController::OfferKeptTransfersOf(uint8_t slotId, DeviceModel& device, Batch& batch) {
  // Oldest first, as the endpoint's ring would hand them to the device; a
  // transfer waits behind an older one of its endpoint that is still NAKed.
  // What one endpoint moves may free another (a loop-back pair), so the
  // offer goes round again while the device moves data and stays ready.
  // A pair with small packets passes a long transfer through in thousands
  // of rounds, each reading the clock for the trace: a slice of rounds at a
  // time, then the service thread is woken for the rest, its ready request
  // left in place, so a long exchange shows as progress and is never taken
  // for a loop polling the clock.
  constexpr uint32_t kRoundsPerSlice = 64;
  std::vector<uint64_t> blocked;  // made once: under the sanitizers each allocation takes a stack trace
  for (uint32_t rounds = 1;; ++rounds) {
    bool progress = false;
    blocked.clear();
    for (auto it = kept_.begin(); it != kept_.end();) {
      // An interrupt transfer is tried at its service intervals alone, whenever the device is ready.
      if (it->slotId == slotId && it->kind == WaitKind::Transfer && (it->silent || it->nextTryUs))
        blocked.push_back(it->endpoint);
      if (it->slotId != slotId || !WaitsForDevice(*it) ||
          std::find(blocked.begin(), blocked.end(), it->endpoint) != blocked.end()) {
        ++it;
        continue;
      }
      const auto ep = endpoints_.find(it->endpoint);
      const bool in = (ep->second.address & 0x80) != 0;
      const std::span<uint8_t> data = OfferOf(*it, in);
      it->offered = true;
      const DeviceReply reply = ep->second.stream != 0
                                    ? device.TransferStream(ep->second.address, ep->second.stream, data)
                                    : device.Transfer(ep->second.address, data);
      // Each offer is a try on the wire: the NAKed transaction again, after
      // the device's ERDY on SuperSpeed.
      if (Slot* slot = FindSlot(slotId); slot && trace_->Enabled()) {
        const WireTarget wire = WireOf(*slot, slotId, ep->second, device);
        if (wire.superSpeed && it->traceRetry.transaction != 0) {
          TraceEvent erdy;
          erdy.kind = TraceKind::Erdy;
          erdy.rootPort = wire.rootPort;
          erdy.routeString = wire.routeString;
          erdy.slot = wire.slot;
          erdy.address = wire.address;
          erdy.endpoint = wire.endpoint;
          erdy.in = wire.in;
          trace_->Record(erdy);
        }
        const auto offered = static_cast<uint32_t>(data.size());
        it->traceRetry = RecordTransfer(*trace_, wire, offered, WireMoved(reply, offered), WireEndOf(reply), it->traceRetry);
      }
      if (reply.kind == DeviceReply::Kind::NoAnswer || reply.kind == DeviceReply::Kind::NoHandshake) {
        const uint32_t n = reply.kind == DeviceReply::Kind::NoAnswer
                               ? std::min(reply.length, static_cast<uint32_t>(data.size()))
                               : 0;
        if (n != 0) {
          TakeMoved(*it, data, n, in);
          progress = true;
        }
        it->silent = reply.kind == DeviceReply::Kind::NoHandshake;
        if (ep->second.type == 3 && !it->silent && device.AnswersByRespondMode(ep->second.address))
          it->nextTryUs = kx::platform::MonotonicUs() + InterruptPeriodUs(ep->second);
        blocked.push_back(it->endpoint);
        ++it;
        continue;
      }
      batch.push_back(FinishKept(*it, ep->second, reply, data, in));
      it = kept_.erase(it);
      progress = true;
    }
    if (!progress) return;
    if (rounds == kRoundsPerSlice) {
      WakeService();
      return;
    }
    if (!device.TakeTransferReadyRequest()) return;
  }
}

DeviceModel* SimController::ControlTarget(uint64_t handle, Submission& s, Endpoint*& ep) {
  const auto found = endpoints_.find(handle);
  if (found == endpoints_.end() || found->second.type != 0) {
    s.status = IoStatus::InvalidParameter;
    return nullptr;
  }
  ep = &found->second;
  Slot* slot = FindSlot(ep->slotId);
  DeviceModel* device = slot ? Reach(*slot) : nullptr;
  if (!device || device->Address() != slot->address || !TranslatorMatches(*slot)) {
    s.statusWord = MakeStatusWord(kTransactionError, 0);
    return nullptr;
  }
  return device;
}

Submission SimController::RunControl(uint64_t handle, Endpoint& ep, DeviceModel& device, const SetupPacket& setup,
                                     std::span<uint8_t> data, uint32_t timeoutMs, std::unique_ptr<PendingIo>& io) {
  // The device sees the wLength of the setup packet; the buffer may be
  // smaller (a debug request announcing more than it reads) or larger.
  const uint32_t bufferSize = static_cast<uint32_t>(std::min<size_t>(data.size(), 0xFFFFFF));
  const uint32_t stage = setup.DeviceToHost() ? setup.wLength : std::min<uint32_t>(setup.wLength, bufferSize);
  scratch_.assign(stage, 0);
  if (!setup.DeviceToHost() && stage) std::memcpy(scratch_.data(), data.data(), stage);
  if (const Slot* slot = FindSlot(ep.slotId))
    actions_->RecordRequest(index_, slot->rootPort, slot->routeString, setup.bmRequestType, setup.bRequest, setup.wValue,
                            setup.wIndex);
  const DeviceReply reply = device.Control(setup, scratch_);
  if (const Slot* slot = FindSlot(ep.slotId)) {
    // The SETUP shows the request it carries, as on the xHCI model's path.
    WireTarget wire = WireOf(*slot, ep.slotId, ep, device);
    wire.bmRequestType = setup.bmRequestType;
    wire.bRequest = setup.bRequest;
    RecordControl(*trace_, wire, setup.wLength, setup.DeviceToHost(), WireMoved(reply, stage), WireEndOf(reply));
  }
  NoteControlRequest(ep.slotId, device, setup, reply);
  Submission s = FinishTransfer(ep, reply, stage, bufferSize, timeoutMs, io);
  if (s.pending) {
    kept_.back().endpoint = handle;
  } else if (setup.DeviceToHost()) {
    const uint32_t moved = std::min(s.statusWord & 0xFFFFFFu, bufferSize);
    if (moved) std::memcpy(data.data(), scratch_.data(), moved);
    // The faulty controller goes on writing past the short data stage.
    if (config_.xhci.faults.stackShortControlOverrun && moved < bufferSize && moved < setup.wLength)
      std::fill_n(data.data() + moved, std::min<uint32_t>(4, bufferSize - moved), uint8_t{0xA5});
  }
  return s;
}

Submission SimController::SubmitControl(uint64_t handle, const SetupPacket& setup, std::span<uint8_t> data,
                                        uint32_t timeoutMs, std::unique_ptr<PendingIo>& io) {
  Submission s;
  Batch batch;
  bool isochronousOpen = false;
  {
    std::lock_guard lock(mutex_);
    Endpoint* ep = nullptr;
    DeviceModel* device = ControlTarget(handle, s, ep);
    if (!device) return s;
    isochronousOpen = std::any_of(endpoints_.begin(), endpoints_.end(),
                                  [](const auto& entry) { return entry.second.type == 1; });
    const Slot slot = *FindSlot(ep->slotId);
    s = RunControl(handle, *ep, *device, setup, data, timeoutMs, io);
    // A request may have given a device something to say on another endpoint,
    // now or (the service loop offers it then) later.
    OfferKeptTransfers(batch);
    // A port suspended below a hub with a change pending may have made the
    // hub wake: the port above it then shows the resume.
    bool carried = false;
    for (RootPort& port : ports_) carried = port.CarryWakeFromBelow() || carried;
    if (carried) NoticePortChanges(batch);
    // A request may also have set a time: an answer's, or a wake's (a hub
    // port suspended below a device armed to wake after a while).
    if (device->TransferReadyAtMs() || device->WakeDueAtMs()) WakeService();
    // A device that re-attaches on its own (a compliance device whose test
    // firmware now runs) does so once the request that started it is done,
    // on its root port or on the hub port it hangs on.
    if (device->TakeReattachRequest()) {
      uint8_t hubPort = 0;
      if (DeviceModel* hub = ParentHub(slot, hubPort)) {
        hub->ReconnectDownstream(hubPort);
      } else if (RootPort* p = Port(slot.rootPort)) {
        ReattachOnRootPort(*p);
        NoticePortChanges(batch);
      }
    }
  }
  Run(batch);
  // A control transfer takes a microframe of bus time, so isochronous
  // service intervals pass while a test talks to a device. Only an open
  // isochronous endpoint measures it; everything else keeps its timing.
  if (!s.pending && isochronousOpen) kx::platform::SleepUs(kControlBusTimeUs);
  return s;
}

Submission SimController::SubmitControlStage(uint64_t handle, uint32_t stage, const SetupPacket& setup,
                                             std::span<uint8_t> data, uint32_t timeoutMs,
                                             std::unique_ptr<PendingIo>& io) {
  Submission s;
  std::lock_guard lock(mutex_);
  Endpoint* ep = nullptr;
  DeviceModel* device = ControlTarget(handle, s, ep);
  if (!device) return s;
  switch (stage) {
    case 0:
      ep->stagedSetup = setup;
      ep->stagedStatus.reset();
      s.statusWord = MakeStatusWord(status_byte::kSuccess, 0);
      return s;
    case 1:
      if (!ep->stagedSetup) {
        s.status = IoStatus::InvalidParameter;  // a data stage needs its setup stage first
        return s;
      }
      s = RunControl(handle, *ep, *device, *ep->stagedSetup, data, timeoutMs, io);
      if (!s.pending) ep->stagedStatus = s.statusWord;
      return s;
    case 2: {
      if (!ep->stagedSetup) {
        s.status = IoStatus::InvalidParameter;
        return s;
      }
      const SetupPacket staged = *ep->stagedSetup;
      const std::optional<uint32_t> dataOutcome = ep->stagedStatus;
      ep->stagedSetup.reset();
      ep->stagedStatus.reset();
      if (!dataOutcome) return RunControl(handle, *ep, *device, staged, {}, timeoutMs, io);  // no data stage
      // The handshake repeats a stall or error of the data stage; otherwise it moves no data.
      s.statusWord = MakeStatusWord(static_cast<uint8_t>(*dataOutcome >> 24), 0);
      return s;
    }
    default:
      s.status = IoStatus::InvalidParameter;
      return s;
  }
}

void SimController::StartKeptInterrupt(Kept& kept, const PeriodicSlot& when, uint32_t timeoutMs) {
  kept.nextTryUs = when.scheduledUs + when.waitUs;
  kept.awaitsFirstService = true;
  if (timeoutMs != kx::platform::kInfinite) kept.deadlineMs = when.scheduledUs / 1000 + timeoutMs;
}

Submission SimController::SubmitTransfer(uint64_t handle, std::span<uint8_t> data, uint32_t timeoutMs,
                                         std::unique_ptr<PendingIo>& io) {
  Submission s;
  std::unique_lock lock(mutex_);
  const auto found = endpoints_.find(handle);
  // An endpoint with streams moves data on its streams' handles only.
  if (found == endpoints_.end() || found->second.type == 0 || found->second.streams != 0) {
    s.status = IoStatus::InvalidParameter;
    return s;
  }
  Endpoint& ep = found->second;
  Slot* slot = FindSlot(ep.slotId);
  DeviceModel* device = slot ? Reach(*slot) : nullptr;
  if (!device || device->Address() != slot->address) {
    s.statusWord = MakeStatusWord(kTransactionError, 0);
    return s;
  }
  if (ep.state == endpoint_state::kHalted) {
    s.statusWord = MakeStatusWord(status_byte::kStall, 0);
    return s;
  }
  const uint32_t size = static_cast<uint32_t>(std::min<size_t>(data.size(), 0xFFFFFF));
  const bool in = (ep.address & 0x80) != 0;
  // A stack that waits for a cancel: an unanswered interrupt read stays posted past its time-out.
  if (ep.type == 3 && in && config_.xhci.faults.readsWaitForCancel) timeoutMs = kx::platform::kInfinite;
  if (HasKeptTransferOn(handle)) {
    // An older transfer of the endpoint (or of the stream: each has its own
    // handle) still waits: this one queues behind it.
    s = Keep(WaitKind::Transfer, handle, ep.slotId, timeoutMs, io);
    if (s.pending) {
      kept_.back().wanted = size;
      kept_.back().offered = false;
      if (!in) kept_.back().data.assign(data.begin(), data.begin() + size);
      // An interrupt TD posted behind another takes the service interval
      // after it: the service thread tries it then.
      if (ep.type == 3) {
        bool missed = false;
        const PeriodicSlot when = SchedulePeriodicTransfer(ep, size, missed);
        StartKeptInterrupt(kept_.back(), when, timeoutMs);
        WakeService();
      }
    }
    return s;
  }
  uint64_t pacedUs = 0;
  uint32_t sent = size;
  if (ep.type == 1 || ep.type == 3) {
    if (ep.type == 1) sent = IsochBytesSent(ep, size);
    bool missed = false;
    const PeriodicSlot when = SchedulePeriodicTransfer(ep, size, missed);
    if (ep.type == 1) ep.isochRan = true;
    if (missed) {
      s.statusWord = MakeStatusWord(kMissedServiceInterval, 0);
      return s;
    }
    if (ep.type == 3 && when.waitUs != 0) {
      // An interrupt TD waits on its ring for its service interval; the
      // submitter goes on meanwhile (a control request it sends next reaches
      // the device first), and the service thread asks the device when the
      // interval comes.
      s = Keep(WaitKind::Transfer, handle, ep.slotId, timeoutMs, io);
      if (s.pending) {
        kept_.back().wanted = size;
        if (!in) kept_.back().data.assign(data.begin(), data.begin() + size);
        StartKeptInterrupt(kept_.back(), when, timeoutMs);
        WakeService();
      }
      return s;
    }
    pacedUs = when.busUs;
    // The TD goes on the wire when its service interval comes: the device
    // and the bus trace see it then.
    if (when.waitUs != 0) {
      lock.unlock();
      kx::platform::SleepUs(when.waitUs);
      lock.lock();
      // The endpoint (a map node: `ep` stays valid while it exists) or its
      // device may have gone meanwhile.
      if (endpoints_.find(handle) == endpoints_.end()) {
        s.statusWord = MakeStatusWord(status_byte::kAborted, 0);
        return s;
      }
      slot = FindSlot(ep.slotId);
      device = slot ? Reach(*slot) : nullptr;
      if (!device || device->Address() != slot->address) {
        s.statusWord = MakeStatusWord(kTransactionError, 0);
        return s;
      }
    }
  }
  const DeviceReply reply = ep.stream != 0 ? device->TransferStream(ep.address, ep.stream, data.first(size))
                                           : device->Transfer(ep.address, data.first(sent));
  const WireRetry left = RecordTransfer(*trace_, WireOf(*slot, ep.slotId, ep, *device), size, WireMoved(reply, size),
                                       WireEndOf(reply));
  WireRetry tried = left;
  const DeviceReply last =
      TryWhileUnanswered(ep, *device, WireOf(*slot, ep.slotId, ep, *device), data.first(sent), reply, tried);
  s = FinishTransfer(ep, last, size, size, timeoutMs, io);
  if (s.pending) {
    Kept& k = kept_.back();
    k.endpoint = handle;
    k.traceRetry = tried;
    if (ep.type == 3 && last.kind == DeviceReply::Kind::NoAnswer && device->AnswersByRespondMode(ep.address))
      k.nextTryUs = kx::platform::MonotonicUs() + InterruptPeriodUs(ep);
    // A NAK after some packets: what moved stays moved.
    k.moved = last.kind == DeviceReply::Kind::NoAnswer ? std::min(last.length, size) : 0;
    if (in)
      k.data.assign(data.begin(), data.begin() + k.moved);
    else
      k.data.assign(data.begin() + k.moved, data.begin() + size);
  }
  // What the transfer moved may let a kept one of the device go on (the
  // other side of a loop-back pair), now or when the device says later.
  Batch batch;
  OfferKeptTransfers(batch);
  if (device->TransferReadyAtMs()) WakeService();
  lock.unlock();
  Run(batch);
  // An isochronous transfer takes the service intervals it occupies.
  if (pacedUs != 0) kx::platform::SleepUs(pacedUs);
  return s;
}

Submission SimController::WaitNotification(std::unique_ptr<PendingIo>& io) {
  std::lock_guard lock(mutex_);
  if (!queuedNotifications_.empty()) {
    Submission s;
    s.notification = queuedNotifications_.front();
    queuedNotifications_.pop_front();
    return s;
  }
  return Keep(WaitKind::Notification, 0, 0, kx::platform::kInfinite, io);
}

bool SimController::Cancel(uint64_t id) {
  return CancelWhere([id](const Kept& k) { return k.id == id; });
}

bool SimController::CancelTagged(const void* tag) {
  if (!tag) return false;
  return CancelWhere([tag](const Kept& k) { return k.io->Tag() == tag; });
}

bool SimController::CancelWhere(const std::function<bool(const Kept&)>& match) {
  Batch batch;
  size_t aborted = 0;
  {
    std::lock_guard lock(mutex_);
    // The driver cancels a waited transfer when its own wait (twice the
    // time-out) ends. A transfer whose deadline came before that has timed
    // out, whether or not the service thread has run since: ending what is
    // due first keeps the outcome from hanging on which thread runs first.
    EndDueTransfers(Now(), batch);
    const size_t ended = batch.size();
    AbortWhere(batch, match, MakeStatusWord(status_byte::kAborted, 0), true);
    aborted = batch.size() - ended;
  }
  if (!batch.empty()) WakeService();  // a transfer that waited behind an ended one goes on
  Run(batch);
  return aborted != 0;
}

size_t SimController::PendingCount() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

size_t SimController::EnabledSlotCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.enabled; }));
}

size_t SimController::OpenEndpointCount() const {
  std::lock_guard lock(mutex_);
  return endpoints_.size();
}

std::optional<SimController::EndpointView> SimController::ViewEndpoint(uint8_t slotId, uint8_t address) const {
  std::lock_guard lock(mutex_);
  for (const auto& [handle, ep] : endpoints_) {
    if (ep.slotId == slotId && ep.address == address && ep.primary == 0)
      return EndpointView{ep.type, ep.maxPacketSize, ep.interval, ep.bytesPerInterval};
  }
  return std::nullopt;
}

std::optional<SimController::SlotView> SimController::ViewSlot(uint8_t slotId) const {
  std::lock_guard lock(mutex_);
  if (slotId == 0 || slotId > slots_.size() || !slots_[slotId - 1].enabled) return std::nullopt;
  const Slot& slot = slots_[slotId - 1];
  return SlotView{slot.rootPort, slot.routeString, slot.ttSlot, slot.ttPort, slot.address, slot.maxPacketSize0};
}

void SimController::AbortWhere(Batch& batch, const std::function<bool(const Kept&)>& match, uint32_t statusWord,
                               bool aborted) {
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (!match(*it)) {
      ++it;
      continue;
    }
    Finishing f{std::move(it->io), {}};
    f.outcome.aborted = aborted;
    // A transfer NAKed part-way ends with the bytes it moved (and, IN, their data).
    f.outcome.statusWord = statusWord + (it->moved & 0xFFFFFFu);
    const auto ep = it->kind == WaitKind::Transfer ? endpoints_.find(it->endpoint) : endpoints_.end();
    if (it->moved != 0 && ep != endpoints_.end() && (ep->second.address & 0x80) != 0)
      f.outcome.data = std::move(it->data);
    batch.push_back(std::move(f));
    it = kept_.erase(it);
  }
}

void SimController::ExpireDue(uint64_t now, Batch& batch) {
  AbortWhere(batch, [now](const Kept& k) { return k.stallsAtDeadline && k.deadlineMs <= now; },
             MakeStatusWord(status_byte::kStall, 0), false);
  AbortWhere(batch, [now](const Kept& k) { return k.deadlineMs <= now; }, MakeStatusWord(status_byte::kTimeout, 0),
             false);
}

// ---------------------------------------------------------------- buffers

IoStatus SimController::AllocateBuffer(uint32_t length, uint32_t alignment, uint64_t& handle, uint64_t& address,
                                       uint64_t& address64) {
  return core_->Allocate(length, alignment, handle, address, address64) ? IoStatus::Ok : IoStatus::InvalidParameter;
}

IoStatus SimController::FreeBuffer(uint64_t handle) {
  return core_->Free(handle) ? IoStatus::Ok : IoStatus::InvalidParameter;
}

size_t SimController::DriverBufferCount() const { return core_->BufferCount(); }

IoStatus SimController::ReadBuffer(uint64_t handle, uint32_t offset, std::span<uint8_t> out) {
  return core_->Read(handle, offset, out) ? IoStatus::Ok : IoStatus::InvalidParameter;
}

IoStatus SimController::WriteBuffer(uint64_t handle, uint32_t offset, std::span<const uint8_t> in) {
  return core_->Write(handle, offset, in) ? IoStatus::Ok : IoStatus::InvalidParameter;
}

// ---------------------------------------------------------------- bench actions

std::optional<std::string> SimController::Attach(uint8_t port, std::shared_ptr<DeviceModel> device) {
  Batch batch;
  std::optional<std::string> problem;
  {
    std::lock_guard lock(mutex_);
    RootPort* p = Port(port);
    if (!p) return "no root port " + std::to_string(port) + " on controller \"" + config_.name + "\"";
    const bool unpowered = !p->Powered();
    problem = p->Attach(std::move(device), Now());
    plugging_ = problem ? 0 : port;
    if (!problem && unpowered && config_.xhci.faults.eventForUnpoweredPlug) forcedEvent_ = port;
    NoticePortChanges(batch);
    plugging_ = forcedEvent_ = 0;
  }
  WakeService();  // a device with a connect delay shows up at a time the service thread keeps
  Run(batch);
  return problem;
}

bool SimController::RemoteWake(uint8_t port, std::span<const uint8_t> hubPorts) {
  Batch batch;
  bool woke = false;
  {
    std::lock_guard lock(mutex_);
    RootPort* p = Port(port);
    if (!p) return false;
    if (hubPorts.empty()) {
      woke = p->RemoteWake();
    } else {
      // The hubs on the way down may have suspended links: the path is the
      // physical one, not the one traffic can take.
      DeviceModel* hub = p->ConnectedDevice();
      for (size_t i = 0; hub && i + 1 < hubPorts.size(); ++i) {
        auto* physical = dynamic_cast<HubModel*>(hub);
        hub = physical != nullptr ? physical->PluggedDevice(hubPorts[i]).get() : nullptr;
      }
      woke = hub && hub->RemoteWakeDownstream(hubPorts.back());
    }
    NoticePortChanges(batch);
    // A woken device sends what it held back while asleep at once: its
    // waiting IN transfers complete before the host sees the link change.
    if (woke) OfferKeptTransfers(batch);
  }
  Run(batch);
  return woke;
}

void SimController::ActOnDevice(const std::function<void()>& act) {
  {
    std::lock_guard lock(mutex_);
    act();
  }
  WakeService();
}

void SimController::SettleLinks() {
  std::lock_guard lock(mutex_);
  for (RootPort& port : ports_) port.SettleLinks(Now());
}

void SimController::NoticeChangesBelow() {
  Batch batch;
  {
    std::lock_guard lock(mutex_);
    NoticePortChanges(batch);
  }
  WakeService();  // a device with a connect delay shows up at a time the service thread keeps
  Run(batch);
}

void SimController::OverCurrent(uint8_t port, uint32_t delayMs) {
  Batch batch;
  {
    std::lock_guard lock(mutex_);
    RootPort* p = Port(port);
    if (!p) return;
    if (delayMs != 0) {
      p->RaiseLater(PortCondition::OverCurrent, Now() + delayMs);
    } else {
      p->OverCurrent();
    }
    NoticePortChanges(batch);
  }
  WakeService();
  Run(batch);
}

void SimController::ConfigError(uint8_t port, uint32_t delayMs) {
  Batch batch;
  {
    std::lock_guard lock(mutex_);
    RootPort* p = Port(port);
    if (!p) return;
    if (delayMs != 0) {
      p->RaiseLater(PortCondition::ConfigError, Now() + delayMs);
    } else {
      p->ConfigError();
    }
    NoticePortChanges(batch);
  }
  WakeService();
  Run(batch);
}

std::shared_ptr<DeviceModel> SimController::Detach(uint8_t port) {
  Batch batch;
  std::shared_ptr<DeviceModel> device;
  {
    std::lock_guard lock(mutex_);
    RootPort* p = Port(port);
    if (!p) return nullptr;
    const bool unpowered = !p->Powered();
    device = p->Detach();
    if (device && unpowered && config_.xhci.faults.eventForUnpoweredUnplug) forcedEvent_ = port;
    // Transfers waiting on a device that is gone end in a transaction error.
    std::vector<uint8_t> gone;
    for (size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].enabled && slots_[i].rootPort == port) gone.push_back(static_cast<uint8_t>(i + 1));
    AbortWhere(batch,
               [&gone](const Kept& k) {
                 return k.kind == WaitKind::Transfer && std::find(gone.begin(), gone.end(), k.slotId) != gone.end();
               },
               MakeStatusWord(kTransactionError, 0), false);
    NoticePortChanges(batch);
    forcedEvent_ = 0;
  }
  Run(batch);
  DispatchPairEvents();
  return device;
}

void SimController::SetPairHandler(PairHandler handler) {
  std::lock_guard lock(mutex_);
  pairHandler_ = std::move(handler);
}

void SimController::DispatchPairEvents() {
  std::vector<std::pair<uint8_t, PairEvent>> events;
  PairHandler handler;
  {
    std::lock_guard lock(mutex_);
    events.swap(pairEvents_);
    handler = pairHandler_;
  }
  if (!handler) return;
  for (const auto& [port, event] : events) handler(port, event);
}

bool SimController::ReturnFromUsb2(uint8_t port) {
  return ActOnPort(port, [](RootPort& p) { return p.ReturnFromUsb2(); });
}

bool SimController::ReceiveVisitor(uint8_t port, std::shared_ptr<DeviceModel> device) {
  return ActOnPort(port, [&device](RootPort& p) { return p.ReceiveVisitor(std::move(device)); });
}

void SimController::ReleaseVisitor(uint8_t port) {
  ActOnPort(port, [](RootPort& p) {
    p.ReleaseVisitor();
    return true;
  });
}

bool SimController::HasVisitor(uint8_t port) const {
  std::lock_guard lock(mutex_);
  return port >= 1 && port <= ports_.size() && ports_[port - 1].HasVisitor();
}

bool SimController::ActOnPort(uint8_t port, const std::function<bool(RootPort&)>& act) {
  Batch batch;
  bool done = false;
  {
    std::lock_guard lock(mutex_);
    RootPort* p = Port(port);
    if (!p) return false;
    p->Settle(Now());
    done = act(*p);
    NoticePortChanges(batch);
  }
  WakeService();
  Run(batch);
  return done;
}

std::shared_ptr<DeviceModel> SimController::PluggedDevice(uint8_t port) const {
  std::lock_guard lock(mutex_);
  return (port >= 1 && port <= ports_.size()) ? ports_[port - 1].PluggedDevice() : nullptr;
}

void SimController::NoteControlRequest(uint8_t slotId, DeviceModel& device, const SetupPacket& setup,
                                       const DeviceReply& reply) {
  if (reply.kind == DeviceReply::Kind::Ack && ChangesLtmEnable(setup)) {
    // A message the device scheduled under the enable that ends here never
    // goes out: it must not count as the first message of a later enable.
    std::erase_if(timedNotifications_, [slotId](const TimedNotification& t) {
      return t.notification.source == slotId &&
             (t.notification.packetWord0 & 0xFF) == kLatencyToleranceNotification;
    });
  }
  if (reply.kind == DeviceReply::Kind::Ack && IsSetLtmEnable(setup)) {
    ltmRecord_.enabledAtMs = Now();
    ltmRecord_.firstMessageAtMs.reset();
  }
  bool any = false;
  while (const auto packet = device.TakeScheduledNotification()) {
    Notification n;
    n.source = slotId;
    n.packetWord0 = packet->word0;
    n.packetWord1 = packet->word1;
    n.kind = 0;
    timedNotifications_.push_back({Now() + packet->delayMs, n});
    any = true;
  }
  if (any) WakeService();  // it sends them when their time comes
}

void SimController::SendDueNotifications(uint64_t now, Batch& batch) {
  auto due = std::stable_partition(timedNotifications_.begin(), timedNotifications_.end(),
                                   [now](const TimedNotification& t) { return t.dueMs > now; });
  std::vector<TimedNotification> sending(std::make_move_iterator(due), std::make_move_iterator(timedNotifications_.end()));
  timedNotifications_.erase(due, timedNotifications_.end());
  for (const TimedNotification& t : sending) {
    if (!FindSlot(static_cast<uint8_t>(t.notification.source))) continue;  // the device is gone
    const bool ltm = (t.notification.packetWord0 & 0xFF) == kLatencyToleranceNotification;
    if (ltm && !ltmRecord_.firstMessageAtMs) ltmRecord_.firstMessageAtMs = now;
    // The controller takes a Latency Tolerance Message for itself (its best
    // effort latency tolerance); only a wait already posted for one sees it,
    // so it never turns up as a stale notification in a later wait.
    Deliver(t.notification, batch, !ltm);
  }
}

SimController::LtmRecord SimController::LatencyToleranceRecord() const {
  std::lock_guard lock(mutex_);
  return ltmRecord_;
}

void SimController::PostDeviceNotification(uint8_t slotId, uint32_t word0, uint32_t word1) {
  Batch batch;
  {
    std::lock_guard lock(mutex_);
    Notification n;
    n.source = slotId;
    n.packetWord0 = word0;
    n.packetWord1 = word1;
    n.kind = 0;
    Deliver(n, batch);
  }
  Run(batch);
}

// ---------------------------------------------------------------- timed work

void SimController::WakeService() { wake_.Set(); }

void SimController::HoldServiceThread(bool hold) {
  serviceHeld_.store(hold);
  WakeService();  // released: it catches up at once
}

std::optional<uint64_t> SimController::EndDueTransfers(uint64_t now, Batch& batch) {
  // An interrupt transfer is tried at the service intervals that came
  // before its deadline, and only then does it time out: this thread may
  // wake late (a loaded machine, a scaled clock), long after both, and
  // the controller it stands for would have served the interval first.
  const std::optional<uint64_t> nextTryUs = RetryDueInterruptTransfers(kx::platform::MonotonicUs(), batch);
  ExpireDue(now, batch);
  return nextTryUs;
}

void SimController::ServiceLoop() {
  while (!stopping_.load()) {
    if (serviceHeld_.load()) {
      wake_.Wait(kx::platform::kInfinite);
      continue;
    }
    Batch batch;
    uint64_t next = UINT64_MAX;
    uint64_t now = 0;
    std::optional<uint64_t> nextTryUs;
    {
      std::lock_guard lock(mutex_);
      now = Now();
      for (RootPort& port : ports_) {
        port.Settle(now);
        if (auto due = port.NextDeadline()) next = std::min(next, *due);
      }
      NoticePortChanges(batch);
      nextTryUs = EndDueTransfers(now, batch);
      SendDueNotifications(now, batch);
      for (const Kept& k : kept_) next = std::min(next, k.deadlineMs);
      // Answers a device has scheduled for its waiting IN transfers.
      OfferKeptTransfers(batch);
      for (const Kept& k : kept_) {
        // An interrupt transfer waiting for its service interval is tried then, ready or not.
        if (!WaitsForDevice(k) || k.nextTryUs) continue;
        const Slot* slot = FindSlot(k.slotId);
        const DeviceModel* device = slot ? Reach(*slot) : nullptr;
        if (const auto ready = device ? device->TransferReadyAtMs() : std::nullopt) next = std::min(next, *ready);
      }
      for (const TimedNotification& t : timedNotifications_) next = std::min(next, t.dueMs);
      // What an interrupt transfer moved may let a kept one of the device go
      // on (the other side of a loop-back pair).
      OfferKeptTransfers(batch);
      for (const Kept& k : kept_) next = std::min(next, k.deadlineMs);  // kept during this pass too
      serviceLooksAtMs_ = next;
    }
    Run(batch);
    uint32_t waitMs = kx::platform::kInfinite;
    if (next != UINT64_MAX) waitMs = next <= now ? 0 : static_cast<uint32_t>(std::min<uint64_t>(next - now, 0xFFFFFFFEu));
    if (nextTryUs) {
      // A service interval shorter than a millisecond is kept to the
      // microsecond: the tries of an interrupt endpoint are its spacing.
      const uint64_t nowUs = kx::platform::MonotonicUs();
      const uint64_t dueInUs = *nextTryUs > nowUs ? *nextTryUs - nowUs : 0;
      if (dueInUs < 1000 && (waitMs == kx::platform::kInfinite || dueInUs < uint64_t{waitMs} * 1000)) {
        kx::platform::SleepUs(dueInUs);
        continue;
      }
      waitMs = static_cast<uint32_t>(std::min<uint64_t>(waitMs, dueInUs / 1000));
    }
    wake_.Wait(waitMs);
  }
}

uint64_t SimController::InterruptPeriodUs(const Endpoint& ep) const {
  constexpr uint64_t kMicroframeUs = 125;
  constexpr uint8_t kLongestExponent = 15;
  uint8_t exponent = std::min(ep.interval, kLongestExponent);
  if (config_.xhci.faults.interruptServedAtHalfInterval && exponent != 0) --exponent;
  return (uint64_t{1} << exponent) * kMicroframeUs;
}

DeviceReply SimController::TryWhileUnanswered(Endpoint& ep, DeviceModel& device, const WireTarget& wire,
                                              std::span<uint8_t> data, DeviceReply reply, WireRetry& left) {
  // Only interrupt endpoints held silent by their mode count their errors
  // here; CErr 0 waits for the time-out.
  if (ep.type != 3 || reply.kind != DeviceReply::Kind::NoHandshake || ep.errorCount == 0 ||
      !device.AnswersByRespondMode(ep.address))
    return reply;
  const uint32_t tries = config_.xhci.faults.interruptTimeoutTriedTwice ? std::min<uint32_t>(ep.errorCount, 2)
                                                                        : ep.errorCount;
  const auto size = static_cast<uint32_t>(data.size());
  for (uint32_t n = 1; n < tries && reply.kind == DeviceReply::Kind::NoHandshake; ++n) {
    reply = device.Transfer(ep.address, data);
    left = RecordTransfer(*trace_, wire, size, WireMoved(reply, size), WireEndOf(reply), left);
  }
  if (reply.kind != DeviceReply::Kind::NoHandshake) return reply;
  left = {};
  return DeviceReply::Error(kTransactionError);
}

std::optional<uint64_t> SimController::RetryDueInterruptTransfers(uint64_t nowUs, Batch& batch) {
  std::optional<uint64_t> earliest;
  std::vector<uint64_t> seen;
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (it->kind != WaitKind::Transfer || !it->nextTryUs) {
      ++it;
      continue;
    }
    // A transfer waits behind the older one of its endpoint.
    const bool oldest = std::find(seen.begin(), seen.end(), it->endpoint) == seen.end();
    seen.push_back(it->endpoint);
    const auto ep = endpoints_.find(it->endpoint);
    Slot* slot = ep != endpoints_.end() ? FindSlot(it->slotId) : nullptr;
    DeviceModel* device = slot ? Reach(*slot) : nullptr;
    if (!device || it->silent || ep->second.type != 3) {
      it->nextTryUs.reset();
      ++it;
      continue;
    }
    if (!oldest || *it->nextTryUs > nowUs) {
      // One behind an older transfer is looked at again once that one ends.
      if (*it->nextTryUs > nowUs) earliest = std::min(earliest.value_or(UINT64_MAX), *it->nextTryUs);
      ++it;
      continue;
    }
    // Its interval came at or after its deadline: it times out untried.
    if (it->deadlineMs != UINT64_MAX && *it->nextTryUs >= it->deadlineMs * 1000) {
      ++it;
      continue;
    }
    Endpoint& endpoint = ep->second;
    const bool in = (endpoint.address & 0x80) != 0;
    const WireTarget wire = WireOf(*slot, it->slotId, endpoint, *device);
    // The faulty controller tries a NAKed transaction again in the same interval.
    const uint32_t triesPerInterval =
        config_.xhci.faults.nakRetriedTwiceInInterval && !it->awaitsFirstService ? 2 : 1;
    it->awaitsFirstService = false;
    DeviceReply reply = DeviceReply::NoAnswer();
    std::span<uint8_t> data;
    for (uint32_t n = 0; n < triesPerInterval && reply.kind == DeviceReply::Kind::NoAnswer; ++n) {
      data = OfferOf(*it, in);
      reply = device->Transfer(endpoint.address, data);
      const auto offered = static_cast<uint32_t>(data.size());
      it->traceRetry = RecordTransfer(*trace_, wire, offered, WireMoved(reply, offered), WireEndOf(reply), it->traceRetry);
      if (reply.kind == DeviceReply::Kind::NoHandshake)
        reply = TryWhileUnanswered(endpoint, *device, wire, data, reply, it->traceRetry);
      const uint32_t moved = reply.kind == DeviceReply::Kind::NoAnswer ? std::min(reply.length, offered) : 0;
      if (moved != 0) TakeMoved(*it, data, moved, in);
    }
    if (reply.kind == DeviceReply::Kind::NoAnswer || reply.kind == DeviceReply::Kind::NoHandshake) {
      // Still NAKed: the next service interval (never one that has passed).
      const uint64_t period = InterruptPeriodUs(endpoint);
      while (*it->nextTryUs <= nowUs) *it->nextTryUs += period;
      if (reply.kind == DeviceReply::Kind::NoHandshake) {
        it->silent = true;  // only the time-out ends it now
        it->nextTryUs.reset();
      } else if (!device->AnswersByRespondMode(endpoint.address)) {
        // A device not held by a respond mode gets it again when it says it
        // is ready, as any NAKed transfer of its.
        it->nextTryUs.reset();
      } else {
        earliest = std::min(earliest.value_or(UINT64_MAX), *it->nextTryUs);
      }
      ++it;
      continue;
    }
    batch.push_back(FinishKept(*it, endpoint, reply, data, in));
    const uint64_t ended = it->endpoint;
    it = kept_.erase(it);
    // The next transfer of the endpoint is the oldest now.
    std::erase(seen, ended);
  }
  return earliest;
}

}  // namespace rigsim
