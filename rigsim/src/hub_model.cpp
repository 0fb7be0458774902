#include <rigsim/hub_model.h>

#include <platform/clock.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace rigsim {

namespace {

constexpr uint8_t kRecipientDevice = 0;
constexpr uint8_t kRecipientOther = 3;
constexpr uint8_t kClassType = 1;

// USB 2 wPortStatus bits (USB 2.0 11.24.2.7.1).
constexpr uint16_t kUsb2Connection = 1u << 0;
constexpr uint16_t kUsb2Enable = 1u << 1;
constexpr uint16_t kUsb2Suspend = 1u << 2;
constexpr uint16_t kUsb2OverCurrent = 1u << 3;
constexpr uint16_t kUsb2Reset = 1u << 4;
constexpr uint16_t kUsb2L1 = 1u << 5;
constexpr uint16_t kUsb2Power = 1u << 8;
constexpr uint16_t kUsb2LowSpeed = 1u << 9;
constexpr uint16_t kUsb2HighSpeed = 1u << 10;
constexpr uint16_t kUsb2Test = 1u << 11;
constexpr uint16_t kUsb2Indicator = 1u << 12;
// SuperSpeed wPortStatus bits (USB 3.2 10.16.2.6.1).
constexpr uint16_t kSsPower = 1u << 9;
// wPortChange bits, both formats.
constexpr uint16_t kChangeConnection = 1u << 0;
constexpr uint16_t kChangeEnable = 1u << 1;        // USB 2
constexpr uint16_t kChangeSuspend = 1u << 2;       // USB 2
constexpr uint16_t kChangeOverCurrent = 1u << 3;
constexpr uint16_t kChangeReset = 1u << 4;
constexpr uint16_t kChangeL1 = 1u << 5;            // USB 2 LPM
constexpr uint16_t kChangeBhReset = 1u << 5;       // SuperSpeed
constexpr uint16_t kChangeLinkState = 1u << 6;     // SuperSpeed
constexpr uint16_t kChangeConfigError = 1u << 7;   // SuperSpeed

// SuperSpeed link states (PLS).
constexpr uint8_t kU0 = 0, kU1 = 1, kU2 = 2, kU3 = 3, kSsDisabled = 4, kRxDetect = 5, kSsInactive = 6;
constexpr uint8_t kCompliance = 10;  // left only by a warm reset


DeviceReply CopyOut(std::span<const uint8_t> source, std::span<uint8_t> data) {
  const size_t n = std::min(source.size(), data.size());
  if (n != 0) std::memcpy(data.data(), source.data(), n);
  return DeviceReply::Ack(static_cast<uint32_t>(n));
}

void PutWord(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value & 0xFF);
  at[1] = static_cast<uint8_t>(value >> 8);
}

UsbSpeed Slower(UsbSpeed a, UsbSpeed b) { return static_cast<uint8_t>(a) < static_cast<uint8_t>(b) ? a : b; }

// The first interrupt IN endpoint of the first configuration, 0x81 without one.
uint8_t FindStatusEndpoint(const DescriptorSet& set) {
  uint8_t found = 0;
  if (!set.configurations.empty()) {
    ForEachDescriptor(set.configurations.front(), [&](std::span<const uint8_t> d) {
      if (found == 0 && d[1] == descriptor_type::kEndpoint && d.size() >= 4 && (d[2] & 0x80) != 0 &&
          (d[3] & 3) == 3)
        found = d[2];
    });
  }
  return found != 0 ? found : 0x81;
}

}  // namespace

HubModel::HubModel(std::string name, UsbSpeed speed, DescriptorSet descriptors, HubSpec hub,
                   std::vector<FaultRule> faults)
    : DescriptorDevice(std::move(name), speed, std::move(descriptors), std::move(faults)),
      spec_(std::move(hub)),
      statusEndpoint_(FindStatusEndpoint(Descriptors())) {
  spec_.ports = std::clamp<uint8_t>(spec_.ports, 1, HubSpec::kMaxPorts);
  ports_.resize(spec_.ports);
  // The power modes of the first configuration: bmAttributes bit 6 and bMaxPower.
  if (!Descriptors().configurations.empty() && Descriptors().configurations.front().size() >= 9) {
    const std::vector<uint8_t>& configuration = Descriptors().configurations.front();
    selfPowered_ = (configuration[7] & 0x40) != 0;
    maxPower_ = configuration[8];
  }
  localPower_ = selfPowered_;
}

bool HubModel::HasTransactionTranslators() const { return Speed() == UsbSpeed::High; }

bool HubModel::MultiTT() const {
  return HasTransactionTranslators() && Descriptors().device.size() >= 7 && Descriptors().device[6] == 2;
}

// ---------------------------------------------------------------- knobs

std::shared_ptr<DeviceModel> HubModel::PluggedDevice(uint8_t number) const {
  std::lock_guard lock(mutex_);
  const Port* port = FindPort(number);
  return port ? port->device : nullptr;
}

bool HubModel::Plug(uint8_t number, std::shared_ptr<DeviceModel> device) {
  std::lock_guard lock(mutex_);
  Port* port = FindPort(number);
  if (!port) return false;
  if (port->device && port->connected) {
    port->device->OnDetach();
    const bool awake = !Usb2Asleep();
    const bool keepSuspend = port->suspended && awake && spec_.faults.detachKeepsSuspend;
    const bool keepEnable = port->enabled && !port->suspended && spec_.faults.detachKeepsEnable;
    port->connected = port->enabled = port->suspended = port->inL1 = false;
    if (!SuperSpeedHub()) {
      port->suspended = keepSuspend;
      port->enabled = keepEnable;
    }
    port->change |= kChangeConnection;
    if (SuperSpeedHub() && !spec_.faults.detachKeepsLinkState) port->linkState = kRxDetect;
    AskUpstreamExit(LinkEvent::Cause::Change);
  }
  if (port->connectAt && port->device) port->device->OnDetach();
  port->connectAt.reset();
  port->inactive = false;
  port->poweringOn = false;
  port->device = std::move(device);
  if (port->device && port->powered) {
    Connect(*port);
    if (SuperSpeedHub() && port->connected && spec_.faults.hotPlugSetsLinkStateChange)
      port->change |= kChangeLinkState;
  }
  WakeOnChanges();
  return true;
}

bool HubModel::RaiseOverCurrent(uint8_t number) {
  std::lock_guard lock(mutex_);
  Port* port = FindPort(number);
  if (!port) return false;
  const HubPortFaults& f = spec_.faults;
  switch ((spec_.characteristics >> 3) & 3) {
    case 0:  // global: the hub reports it, every port goes off
      hubOverCurrent_ = true;
      if (!f.overCurrentNoHubChange) hubChange_ |= 2;
      else namesHubOnce_ = true;
      for (Port& each : ports_) PowerOff(each);
      if (f.overCurrentPortBits) {
        port->overCurrent = true;
        port->change |= kChangeOverCurrent;
      }
      break;
    case 1:  // per port
      if (!f.overCurrentKeepsPower) PowerOff(*port);
      port->overCurrent = true;
      if (!f.overCurrentNoPortChange) port->change |= kChangeOverCurrent;
      else port->namedOnce = true;
      break;
    default:  // no protection: nothing notices
      return true;
  }
  AskUpstreamExit(LinkEvent::Cause::Change);
  WakeOnChanges();
  return true;
}

bool HubModel::RemoveOverCurrent(uint8_t number) {
  std::lock_guard lock(mutex_);
  Port* port = FindPort(number);
  if (!port) return false;
  if (spec_.faults.overCurrentStuck) return true;
  bool changed = false;
  if (hubOverCurrent_) {
    hubOverCurrent_ = false;
    hubChange_ |= 2;
    changed = true;
  }
  if (port->overCurrent) {
    port->overCurrent = false;
    port->change |= kChangeOverCurrent;
    changed = true;
  }
  if (changed) {
    AskUpstreamExit(LinkEvent::Cause::Change);
    WakeOnChanges();
  }
  return true;
}

uint16_t HubModel::PortStatus(uint8_t number) const {
  std::lock_guard lock(mutex_);
  const Port* port = FindPort(number);
  return port ? StatusWord(*port) : 0;
}

uint16_t HubModel::PortChange(uint8_t number) const {
  std::lock_guard lock(mutex_);
  const Port* port = FindPort(number);
  return port ? port->change : 0;
}

uint8_t HubModel::HubDepth() const {
  std::lock_guard lock(mutex_);
  return depth_;
}

uint32_t HubModel::TTClears(uint8_t number) const {
  std::lock_guard lock(mutex_);
  const Port* port = FindPort(number);
  return port ? port->ttClears : 0;
}

uint32_t HubModel::DeferredPackets(uint8_t number) const {
  std::lock_guard lock(mutex_);
  const Port* port = FindPort(number);
  return port ? port->deferredPackets : 0;
}

bool HubModel::TTStopped(uint8_t number) const {
  std::lock_guard lock(mutex_);
  const Port* port = FindPort(number);
  return port && port->ttStopped;
}

// ---------------------------------------------------------------- bus events

void HubModel::OnAttach(UsbSpeed linkSpeed) {
  std::lock_guard lock(mutex_);
  DescriptorDevice::OnAttach(linkSpeed);
  DropAllPorts();
}

void HubModel::OnDetach() {
  std::lock_guard lock(mutex_);
  DescriptorDevice::OnDetach();
  DropAllPorts();
}

void HubModel::OnBusReset() {
  std::lock_guard lock(mutex_);
  // A reset hub starts over: its ports lose power (USB 2.0 11.11).
  DescriptorDevice::OnBusReset();
  DropAllPorts();
}

void HubModel::OnWarmReset() {
  std::lock_guard lock(mutex_);
  DescriptorDevice::OnBusReset();
  const uint16_t localPowerChange = spec_.faults.warmResetKeepsLocalPowerChange ? hubChange_ & 1u : 0u;
  DropAllPorts(spec_.faults.warmResetKeepsWakeMask, spec_.faults.warmResetKeepsConfigError);
  hubChange_ |= localPowerChange;
}

void HubModel::DropAllPorts(bool keepWakeMasks, bool keepConfigErrors) {
  for (Port& port : ports_) {
    const uint16_t configError = keepConfigErrors ? static_cast<uint16_t>(port.change & kChangeConfigError) : 0;
    PowerOff(port);
    // A reset hub forgets the ports' remote wake masks (USB 3.2 10.16.2.10).
    if (!keepWakeMasks) port.remoteWakeMask = 0;
    port.keepWakeMaskOnPowerOn = keepWakeMasks;
    port.overCurrent = false;
    port.suspendedUnpowered = false;
    port.change = configError;
    port.ttClears = 0;
    port.ttStopped = false;
  }
  hubChange_ = spec_.faults.localPowerChangeAtAttach ? 1u : 0u;
  hubOverCurrent_ = false;
  depth_ = 0;
  namesHubOnce_ = false;
}

DeviceReply HubModel::Control(const SetupPacket& setup, std::span<uint8_t> data) {
  std::lock_guard lock(mutex_);
  SettleConnections();
  return DescriptorDevice::Control(setup, data);
}

DeviceModel* HubModel::Downstream(uint8_t number) {
  std::lock_guard lock(mutex_);
  SettleConnections();
  Port* port = FindPort(number);
  if (Usb2Asleep()) return nullptr;
  if (!port || !port->connected || !port->enabled || port->suspended) return nullptr;
  if (SuperSpeedHub() && !PassTraffic(*port)) return nullptr;
  return port->device.get();
}

// The status-change bitmap: bit 0 the hub, bit n port n (USB 2.0 11.12.4).
DeviceReply HubModel::Transfer(uint8_t endpointAddress, std::span<uint8_t> data) {
  std::lock_guard lock(mutex_);
  SettleConnections();
  if (endpointAddress != statusEndpoint_) return DeviceReply::Stall();
  if (State() != DeviceState::Configured) return DeviceReply::Error(0x08);
  if (Usb2Asleep()) return DeviceReply::NoAnswer();
  std::array<uint8_t, 2> bitmap{};
  bool changed = hubChange_ != 0 || namesHubOnce_;
  if (changed) bitmap[0] |= 1;
  namesHubOnce_ = false;
  for (size_t i = 0; i < ports_.size(); ++i) {
    const bool named = ports_[i].namedOnce;
    ports_[i].namedOnce = false;
    if (ports_[i].change == 0 && !named) continue;
    changed = true;
    bitmap[(i + 1) / 8] |= static_cast<uint8_t>(1u << ((i + 1) % 8));
  }
  const size_t bytes = (ports_.size() + 1 + 7) / 8;
  if (!changed && !(SuperSpeedHub() && spec_.faults.statusDataWhenIdle)) {
    // NAK (NRDY on a SuperSpeed link) until something changes.
    if (SuperSpeedHub()) UpstreamLink().Note({kx::platform::MonotonicMs(), LinkEvent::Kind::Nrdy, OwnLinkState()});
    return DeviceReply::NoAnswer();
  }
  if (SuperSpeedHub()) UpstreamLink().Note({kx::platform::MonotonicMs(), LinkEvent::Kind::Data, OwnLinkState()});
  return CopyOut(std::span<const uint8_t>(bitmap.data(), bytes), data);
}

// ---------------------------------------------------------------- requests

DeviceReply HubModel::Standard(const SetupPacket& setup, std::span<uint8_t> data) {
  if (setup.Type() == kClassType) return HubClass(setup, data);
  DeviceReply reply = DescriptorDevice::Standard(setup, data);
  // Without its local power the hub runs on bus power and says so.
  const bool deviceStatus = setup.bRequest == request::kGetStatus && setup.DeviceToHost() &&
                            setup.Recipient() == kRecipientDevice && setup.wValue == 0;
  if (deviceStatus && selfPowered_ && !localPower_ && !data.empty()) data[0] &= static_cast<uint8_t>(~1u);
  return reply;
}

DeviceReply HubModel::HubClass(const SetupPacket& setup, std::span<uint8_t> data) {
  const bool in = setup.DeviceToHost();
  const bool toHub = setup.Recipient() == kRecipientDevice;
  const bool toPort = setup.Recipient() == kRecipientOther;
  switch (setup.bRequest) {
    case request::kGetDescriptor:
      return in && toHub ? HubDescriptor(setup, data) : DeviceReply::Stall();
    case request::kGetStatus:
      if (!in) return DeviceReply::Stall();
      if (toPort) return PortGetStatus(setup, data);
      if (toHub && setup.wValue == 0 && setup.wIndex == 0 && setup.wLength == 4) {
        std::array<uint8_t, 4> status{};
        // Bit 0: the local power source is lost (or there is none); bit 1: over-current.
        const bool powerGood = localPower_ || localPowerShownGood_;
        PutWord(&status[0], static_cast<uint16_t>((powerGood ? 0 : 1) | (hubOverCurrent_ ? 2 : 0)));
        PutWord(&status[2], hubChange_);
        return CopyOut(status, data);
      }
      return DeviceReply::Stall();
    case request::kSetFeature:
    case request::kClearFeature: {
      if (in || setup.wLength != 0) return DeviceReply::Stall();
      const bool set = setup.bRequest == request::kSetFeature;
      if (toHub) return HubFeature(setup, set);
      if (!toPort) return DeviceReply::Stall();
      // ClearFeature(PORT_L1) carries a value in bits 4-7 of its port byte
      // (the rig's resume sends the BESL there): the port is bits 0-3.
      const bool l1Clear = !set && setup.wValue == hub::kPortL1 && !SuperSpeedHub();
      Port* port = FindPort(l1Clear ? (setup.wIndex & 0x0F) : (setup.wIndex & 0xFF));
      if (!port) return DeviceReply::Stall();
      return PortFeature(*port, setup.wValue, static_cast<uint8_t>(setup.wIndex >> 8), set);
    }
    case hub::kSetHubDepth:  // == kSetAndTest: told apart by the recipient
      if (toPort) return in ? SetAndTest(setup, data) : DeviceReply::Stall();
      if (in || !toHub || !SuperSpeedHub() || setup.wValue > 4 || setup.wIndex != 0 || setup.wLength != 0)
        return DeviceReply::Stall();
      depth_ = static_cast<uint8_t>(setup.wValue);
      return DeviceReply::Ack();
    case hub::kGetPortErrorCount: {
      if (!in || !toPort || !SuperSpeedHub() || setup.wValue != 0 || !FindPort(setup.wIndex) || setup.wLength != 2)
        return DeviceReply::Stall();
      const std::array<uint8_t, 2> none{};
      return CopyOut(none, data);
    }
    case hub::kClearTTBuffer:
    case hub::kResetTT:
    case hub::kGetTTState:
    case hub::kStopTT:
      return TTRequest(setup, data);
    default:
      return DeviceReply::Stall();
  }
}

DeviceReply HubModel::HubDescriptor(const SetupPacket& setup, std::span<uint8_t> data) const {
  const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
  // One hub descriptor, index 0, asked of the hub with wIndex 0 (USB 3.2 10.16.2.3).
  if ((setup.wValue & 0xFF) != 0 || setup.wIndex != 0) return DeviceReply::Stall();
  const uint16_t removable = spec_.deviceRemovable;
  if (SuperSpeedHub()) {
    if (type != hub::kSuperSpeedHubDescriptor) return DeviceReply::Stall();
    if (!spec_.descriptor.empty()) return CopyOut(spec_.descriptor, data);
    std::array<uint8_t, 12> d{};
    d[0] = 12;
    d[1] = hub::kSuperSpeedHubDescriptor;
    d[2] = spec_.ports;
    PutWord(&d[3], spec_.characteristics);
    d[5] = spec_.powerOnToGood;
    d[6] = spec_.current;
    d[7] = spec_.hdrDecLat;
    PutWord(&d[8], spec_.hubDelay);
    PutWord(&d[10], removable);
    return CopyOut(d, data);
  }
  if (type != hub::kUsb2HubDescriptor) return DeviceReply::Stall();
  // DeviceRemovable and PortPwrCtrlMask: one bit per port and bit 0, in bytes.
  const size_t maskBytes = (spec_.ports + 1 + 7) / 8;
  std::array<uint8_t, 7 + 2 * 2> d{};
  d[0] = static_cast<uint8_t>(7 + 2 * maskBytes);
  d[1] = hub::kUsb2HubDescriptor;
  d[2] = spec_.ports;
  PutWord(&d[3], spec_.characteristics);
  d[5] = spec_.powerOnToGood;
  d[6] = spec_.current;
  for (size_t i = 0; i < maskBytes; ++i) {
    d[7 + i] = static_cast<uint8_t>(removable >> (8 * i));
    d[7 + maskBytes + i] = 0xFF;  // PortPwrCtrlMask: all ones, for compatibility (USB 2.0 11.23.2.1)
  }
  return CopyOut(std::span<const uint8_t>(d.data(), d[0]), data);
}

DeviceReply HubModel::HubFeature(const SetupPacket& setup, bool set) {
  // Hubs have no hub feature to set; the two change bits can be cleared.
  if (set || setup.wIndex != 0) return DeviceReply::Stall();
  if (setup.wValue == hub::kCHubLocalPower) {
    if (!spec_.faults.localPowerChangeNotCleared) hubChange_ &= static_cast<uint16_t>(~1u);
    if (spec_.faults.localPowerGoodOnClear && !localPower_) localPowerShownGood_ = true;
    return DeviceReply::Ack();
  }
  if (setup.wValue == hub::kCHubOverCurrent) {
    hubChange_ &= static_cast<uint16_t>(~2u);
    return DeviceReply::Ack();
  }
  return DeviceReply::Stall();
}

DeviceReply HubModel::PortGetStatus(const SetupPacket& setup, std::span<uint8_t> data) {
  const Port* port = FindPort(setup.wIndex);
  if (!port) return DeviceReply::Stall();
  std::array<uint8_t, 8> status{};
  PutWord(&status[0], StatusWord(*port));
  PutWord(&status[2], port->change);
  switch (setup.wValue) {
    case 0:  // port status
      if (setup.wLength == 8 && spec_.faults.portStatusEightBytes)
        return CopyOut(std::span<const uint8_t>(status.data(), 4), data);
      if (setup.wLength != 4) return DeviceReply::Stall();
      if (port->statusEmpty) return DeviceReply::Ack();
      return CopyOut(std::span<const uint8_t>(status.data(), 4), data);
    case 2: {  // extended port status: SuperSpeedPlus hubs (USB 3.2 10.16.2.6)
      if (!SuperSpeedHub() || Speed() == UsbSpeed::Super || setup.wLength != 8 || spec_.faults.extStatusStalls)
        return DeviceReply::Stall();
      const uint32_t extended = ExtendedStatus(*port);
      PutWord(&status[4], static_cast<uint16_t>(extended & 0xFFFF));
      PutWord(&status[6], static_cast<uint16_t>(extended >> 16));
      return CopyOut(status, data);
    }
    default:
      return DeviceReply::Stall();
  }
}

DeviceReply HubModel::PortFeature(Port& port, uint16_t feature, uint8_t selector, bool set) {
  return set ? PortSetFeature(port, feature, selector) : PortClearFeature(port, feature);
}

DeviceReply HubModel::PortSetFeature(Port& port, uint16_t feature, uint8_t selector) {
  const bool ss = SuperSpeedHub();
  switch (feature) {
    case hub::kPortPower:
      // A hub that can run on bus power has no power for its ports without its local power.
      if (ss && selfPowered_ && !localPower_ && !spec_.faults.powersPortsWithoutLocalPower) return DeviceReply::Stall();
      PowerOn(port);
      return DeviceReply::Ack();
    case hub::kPortReset:
      if (port.powered || (ss && spec_.faults.resetsWhenPoweredOff)) Reset(port, false);
      return DeviceReply::Ack();
    case hub::kBhPortReset:
      if (!ss) return DeviceReply::Stall();
      if (port.powered || spec_.faults.resetsWhenPoweredOff) Reset(port, true);
      return DeviceReply::Ack();
    case hub::kPortSuspend:
      if (ss) return DeviceReply::Stall();  // SuperSpeed suspends through PORT_LINK_STATE
      if (port.enabled && !port.suspended) {
        port.suspended = true;
        port.inL1 = false;
        if (port.device) port.device->OnLinkStateChanged(kU3);
      }
      return DeviceReply::Ack();
    case hub::kPortLinkState:
      if (!ss || (selector > kSsDisabled && selector != kRxDetect && selector != kCompliance)) return DeviceReply::Stall();
      if (!port.powered) return DeviceReply::Stall();
      if (selector == kU3 && spec_.faults.staysInU0) return DeviceReply::Ack();
      if (selector == kU3 && spec_.faults.emptyStatusAfterU3) port.statusEmpty = true;
      SetLinkState(port, selector);
      return DeviceReply::Ack();
    case hub::kPortTest:
      if (ss || selector == 0 || selector > 5) return DeviceReply::Stall();
      port.testing = true;
      return DeviceReply::Ack();
    case hub::kPortIndicator:
      if (ss || (spec_.characteristics & 0x80) == 0 || selector > 3) return DeviceReply::Stall();
      port.indicator = selector;
      return DeviceReply::Ack();
    case hub::kPortU1Timeout:
    case hub::kPortU2Timeout:
      if (!ss) return DeviceReply::Stall();
      if (feature == hub::kPortU1Timeout && spec_.u1TimeoutStallPort != 0 &&
          &port == FindPort(spec_.u1TimeoutStallPort))
        return DeviceReply::Stall();
      (feature == hub::kPortU1Timeout ? port.u1Timeout : port.u2Timeout) = selector;
      return DeviceReply::Ack();
    case hub::kPortRemoteWakeMask:
      if (!ss) return DeviceReply::Stall();
      port.remoteWakeMask = selector;
      return DeviceReply::Ack();
    case hub::kForceLinkPmAccept:
      if (!ss) return DeviceReply::Stall();
      port.forceLinkPmAccept = true;
      return DeviceReply::Ack();
    default:
      // PORT_ENABLE is set only by a reset, PORT_CONNECTION and
      // PORT_OVER_CURRENT only by the hub (USB 2.0 11.24.2.13).
      return DeviceReply::Stall();
  }
}

DeviceReply HubModel::PortClearFeature(Port& port, uint16_t feature) {
  const bool ss = SuperSpeedHub();
  auto clearChange = [&](uint16_t bit) {
    port.change &= static_cast<uint16_t>(~bit);
    return DeviceReply::Ack();
  };
  switch (feature) {
    case hub::kPortPower:
      PowerOff(port);
      if (ss && spec_.faults.powerOffSwitchesNeighbour) PowerOff(ports_[(&port - ports_.data() + 1) % ports_.size()]);
      return DeviceReply::Ack();
    case hub::kPortEnable:
      if (ss) return DeviceReply::Stall();
      // Only an error disables a port with C_PORT_ENABLE (USB 2.0 11.24.2.7.2.2).
      if (port.enabled && spec_.faults.disableSetsEnableChange) port.change |= kChangeEnable;
      port.enabled = port.suspended = port.inL1 = false;
      return DeviceReply::Ack();
    case hub::kPortSuspend:
      if (ss) return DeviceReply::Stall();
      if (port.suspended) {
        // Resume signalling ends at once here; its end sets C_PORT_SUSPEND.
        port.suspended = false;
        port.change |= kChangeSuspend;
        if (spec_.faults.resumeSetsEnableChange) port.change |= kChangeEnable;
        if (port.device) port.device->OnLinkStateChanged(kU0);
      }
      return DeviceReply::Ack();
    case hub::kPortL1:
      if (ss) return DeviceReply::Stall();
      if (port.inL1) {
        port.inL1 = false;
        if (port.device) port.device->OnLinkStateChanged(kU0);
      }
      return DeviceReply::Ack();
    case hub::kPortIndicator:
      if (ss) return DeviceReply::Stall();
      port.indicator = 0;
      return DeviceReply::Ack();
    case hub::kCPortConnection: return clearChange(kChangeConnection);
    case hub::kCPortOverCurrent: return clearChange(kChangeOverCurrent);
    case hub::kCPortReset: return clearChange(kChangeReset);
    case hub::kCPortEnable: return ss ? DeviceReply::Stall() : clearChange(kChangeEnable);
    case hub::kCPortSuspend: return ss ? DeviceReply::Stall() : clearChange(kChangeSuspend);
    case hub::kCPortL1:  // == PORT_U1_TIMEOUT on SuperSpeed hubs, which is not cleared
      return ss ? DeviceReply::Stall() : clearChange(kChangeL1);
    case hub::kCPortLinkState: return ss ? clearChange(kChangeLinkState) : DeviceReply::Stall();
    case hub::kCPortConfigError:
      if (ss && spec_.faults.configErrorNotCleared) return DeviceReply::Ack();
      return ss ? clearChange(kChangeConfigError) : DeviceReply::Stall();
    case hub::kCBhPortReset: return ss ? clearChange(kChangeBhReset) : DeviceReply::Stall();
    case hub::kForceLinkPmAccept:
      if (!ss) return DeviceReply::Stall();
      port.forceLinkPmAccept = false;
      return DeviceReply::Ack();
    default:
      return DeviceReply::Stall();
  }
}

// SET_AND_TEST(PORT_L1) from the USB 2.0 LPM addendum: wIndex bits 0-3 the
// port, 4-7 the HIRD; one byte answers how the device took the LPM token.
DeviceReply HubModel::SetAndTest(const SetupPacket& setup, std::span<uint8_t> data) {
  Port* port = FindPort(setup.wIndex & 0x0F);
  if (SuperSpeedHub() || setup.wValue != hub::kPortL1 || setup.wLength != 1 || !port || !port->enabled ||
      port->suspended)
    return DeviceReply::Stall();
  uint8_t answer = hub::kL1Timeout;  // nothing there to answer the token
  if (spec_.l1Answer) {
    answer = *spec_.l1Answer;
  } else if (port->device) {
    // The device's answer (in root-port L1 status codes) as the hub reports it.
    switch (L1Answer(*port->device, static_cast<uint8_t>(setup.wIndex >> 4 & 0x0F))) {
      case 1: answer = hub::kL1Success; break;
      case 2: answer = 0x10; break;  // NYET
      case 3: answer = 0x30; break;  // STALL
      default: answer = hub::kL1Timeout; break;
    }
  }
  // Remote wake enable: bit 15 of wIndex, or bit 11, where the rig's
  // request puts it (0x08 of the high byte).
  port->l1RemoteWake = (setup.wIndex & 0x8800) != 0;
  if (answer == hub::kL1Success && !port->inL1) {
    port->inL1 = true;
    if (port->device) port->device->OnLinkStateChanged(2);  // L1 shows as U2 on the link
  }
  return CopyOut({&answer, 1}, data);
}

// The transaction translator requests (USB 2.0 11.24.2.3, .9, .11, .12):
// wIndex names the TT, 1 on a single-TT hub, the port on a multi-TT hub.
DeviceReply HubModel::TTRequest(const SetupPacket& setup, std::span<uint8_t> data) {
  if (!HasTransactionTranslators() || setup.Recipient() != kRecipientOther) return DeviceReply::Stall();
  const uint16_t tt = static_cast<uint16_t>(setup.wIndex & 0xFF);
  Port* port = FindPort(tt);
  if (!port || (!MultiTT() && tt != 1)) return DeviceReply::Stall();
  const bool in = setup.DeviceToHost();
  switch (setup.bRequest) {
    case hub::kClearTTBuffer:
      if (in || setup.wLength != 0) return DeviceReply::Stall();
      ++port->ttClears;
      return DeviceReply::Ack();
    case hub::kResetTT:
      if (in || setup.wLength != 0) return DeviceReply::Stall();
      port->ttStopped = false;
      port->ttClears = 0;
      return DeviceReply::Ack();
    case hub::kStopTT:
      if (in || setup.wLength != 0) return DeviceReply::Stall();
      port->ttStopped = true;
      return DeviceReply::Ack();
    case hub::kGetTTState: {
      if (!in) return DeviceReply::Stall();
      // The state's format is the hub vendor's; this one reports "stopped" in bit 0.
      std::array<uint8_t, 4> state{};
      state[0] = port->ttStopped ? 1 : 0;
      return CopyOut(state, data);
    }
    default:
      return DeviceReply::Stall();
  }
}

// ---------------------------------------------------------------- port state

HubModel::Port* HubModel::FindPort(uint16_t number) {
  if (number == 0 || number > ports_.size()) return nullptr;
  return &ports_[number - 1];
}

const HubModel::Port* HubModel::FindPort(uint16_t number) const {
  if (number == 0 || number > ports_.size()) return nullptr;
  return &ports_[number - 1];
}

// A downstream link runs no faster than the hub's own upstream link.
UsbSpeed HubModel::DownstreamSpeed(const Port& port) const {
  const UsbSpeed upstream = spec_.faults.ignoresUpstreamSpeed ? Speed() : Slower(Speed(), LinkSpeed());
  const UsbSpeed speed = port.device ? Slower(port.device->Speed(), upstream) : upstream;
  // A faulty hub settles a Gen 2 link at Gen 1.
  if (spec_.faults.gen2PortsTrainAtGen1 && port.device && speed == UsbSpeed::SuperPlus) return UsbSpeed::Super;
  return speed;
}

uint16_t HubModel::StatusWord(const Port& port) const {
  uint16_t status = 0;
  if (port.connected) status |= kUsb2Connection;
  // A faulty hub shows a connection on a port whose link could not be configured.
  if (port.aaCable && port.linkState == kSsInactive && spec_.faults.configErrorShowsConnection)
    status |= kUsb2Connection;
  if (port.enabled) status |= kUsb2Enable;
  if (port.overCurrent) status |= kUsb2OverCurrent;
  if (port.resetting) status |= kUsb2Reset;
  if (SuperSpeedHub()) {
    status |= static_cast<uint16_t>((port.linkState & 0xF) << 5);
    if (port.powered) status |= kSsPower;
    // Bits 10-12: 0 means 5 Gbps; a SuperSpeedPlus hub tells more through
    // the extended status.
    return status;
  }
  if (port.suspended && !spec_.faults.suspendNotShown) status |= kUsb2Suspend;
  if (port.suspendedUnpowered) status |= kUsb2Suspend;
  if (port.inL1) status |= kUsb2L1;
  if (port.powered) status |= kUsb2Power;
  if (port.connected) {
    // The speed the reset settled (a device may stop chirping).
    const UsbSpeed speed = port.device ? port.device->LinkSpeed() : DownstreamSpeed(port);
    if (speed == UsbSpeed::Low) status |= kUsb2LowSpeed;
    if (speed == UsbSpeed::High) status |= kUsb2HighSpeed;
  }
  if (port.testing) status |= kUsb2Test;
  if (port.indicator != 0) status |= kUsb2Indicator;
  return status;
}

// dwExtPortStatus: Rx and Tx sublink speed IDs and lane counts less one. The
// IDs are those the hub itself declares for the link's generation in its BOS
// SuperSpeedPlus capability; without one, 0 for Gen 1 and 1 for Gen 2.
uint32_t HubModel::ExtendedStatus(const Port& port) const {
  const HubPortFaults& f = spec_.faults;
  const uint32_t reserved = f.extReservedBits ? 0x00010000u : 0u;
  if (!port.connected || !port.enabled) return reserved;
  const UsbSpeed speed = DownstreamSpeed(port);
  const uint32_t fallback = speed == UsbSpeed::Super || speed == UsbSpeed::Gen1x2 ? 0 : 1;
  const auto rx = SublinkSpeedAttribute(*this, speed, false);
  const auto tx = SublinkSpeedAttribute(*this, speed, true);
  // A faulty hub names IDs 8 above its own (none of a hub's few attributes).
  const uint32_t foreign = f.extForeignIds ? 8u : 0u;
  const uint32_t rxId = ((rx ? (*rx & 0xF) : fallback) + foreign) & 0xF;
  const uint32_t txId = ((tx ? (*tx & 0xF) : fallback) + foreign) & 0xF;
  const uint32_t lanes = (LaneCount(speed) - 1) | (f.extTwoLanes ? 1u : 0u);
  return rxId | txId << 4 | lanes << 8 | lanes << 12 | reserved;
}

void HubModel::PowerOn(Port& port) {
  if (port.powered) return;
  port.powered = true;
  port.overCurrent = false;
  port.suspendedUnpowered = false;
  port.linkState = SuperSpeedHub() ? kRxDetect : 0;
  // A port that comes on starts with its remote wake mask zero.
  if (!port.keepWakeMaskOnPowerOn) port.remoteWakeMask = 0;
  port.keepWakeMaskOnPowerOn = false;
  if (SuperSpeedHub() && spec_.faults.powerOnSetsLinkStateChange) port.change |= kChangeLinkState;
  port.poweringOn = true;
  if (SuperSpeedHub() && port.aaCable) {
    port.poweringOn = false;
    ShowConfigError(port);
    return;
  }
  if (port.device) Connect(port);
}

void HubModel::ShowConfigError(Port& port) {
  if (!port.powered || spec_.faults.configErrorNotReported) return;
  port.connected = port.enabled = false;
  port.linkState = kSsInactive;
  port.change |= kChangeConfigError;
  AskUpstreamExit(LinkEvent::Cause::Change);
}

void HubModel::PowerOff(Port& port) {
  if (port.device && (port.connected || port.connectAt)) port.device->OnDetach();
  port.connectAt.reset();
  port.inactive = false;
  port.statusEmpty = false;
  // A port without power reports every change bit clear (USB 2.0
  // 11.24.2.7.1; USB 3.2 10.16.2.6.2: a powered-off port has no link to
  // report on): the disconnect it caused is not reported either.
  port.change = spec_.faults.powerOffKeepsConfigError ? static_cast<uint16_t>(port.change & kChangeConfigError) : 0;
  port.suspendedUnpowered = port.suspended && spec_.faults.powerOffKeepsSuspend;
  port.poweringOn = false;
  const bool keepsConnection = SuperSpeedHub() && port.connected && spec_.faults.connectedWithoutPower;
  port.powered = port.connected = port.enabled = port.suspended = port.inL1 = false;
  port.connected = keepsConnection;
  port.resetting = port.testing = false;
  port.resetEndsAt.reset();
  port.indicator = 0;
  // An unpowered SuperSpeed port shows its link in Rx.Detect.
  port.linkState = spec_.faults.powerOffShowsDisabled ? kSsDisabled : kRxDetect;
  // The link power settings go with the power (USB 3.2 10.16.2.10).
  port.u1Timeout = port.u2Timeout = 0;
  port.forceLinkPmAccept = false;
}

// A SuperSpeed hub connects only SuperSpeed devices (the others meet its
// USB 2 companion); a USB 2 hub connects any device at its own speed at most.
void HubModel::Connect(Port& port) {
  if (SuperSpeedHub() && !IsSuperSpeedFamily(port.device->Speed())) return;
  port.device->OnAttach(DownstreamSpeed(port));
  if (const uint32_t delay = port.device->ConnectDelayMs(); delay != 0) {
    port.connectAt = kx::platform::MonotonicMs() + delay;
    return;
  }
  ShowConnection(port);
}

// Devices waiting out their connect delay show up once it has passed.
void HubModel::SettleConnections() {
  const uint64_t now = kx::platform::MonotonicMs();
  for (Port& port : ports_) {
    if (port.connectAt && now >= *port.connectAt && port.device) ShowConnection(port);
    SettleReset(port, now);
    SettleLinkPower(port, now);
  }
}

// A port reset that takes its time ends once that time has passed.
void HubModel::SettleReset(Port& port, uint64_t nowMs) {
  if (!port.resetting || !port.resetEndsAt || nowMs < *port.resetEndsAt) return;
  port.resetting = false;
  port.resetEndsAt.reset();
  CompleteReset(port, port.resetWarm);
}

// An idle link enters U1/U2 as the port's time-outs and the device allow.
void HubModel::SettleLinkPower(Port& port, uint64_t nowMs) {
  if (!SuperSpeedHub() || !port.device || !port.connected || !port.enabled) return;
  const uint8_t before = port.linkState;
  port.linkState =
      port.linkPower.Settle(port.linkState, nowMs, {port.u1Timeout, port.u2Timeout, port.forceLinkPmAccept}, *port.device);
  // A slow resume from U3 completes with its change (USB 3.2 10.16.2.10).
  if (before == kU3 && port.linkState == kU0) port.change |= kChangeLinkState;
  if (port.linkState != before) port.device->OnLinkStateChanged(port.linkState);
  // A device below that left U1/U2 itself (a hub below for its own reasons)
  // is activity this hub carries up.
  if (const auto cause = port.linkPower.TakeDeviceExit()) AskUpstreamExit(*cause);
}

// A packet for the device below. One that meets the link in U1/U2 is
// deferred (USB 3.2 deferred packets): the hub answers the host with the Deferred
// flag set, raises the wake on the port, and once the link is back hands the
// device the deferred header; the device answers with ERDY and the host sends
// the packet again. A device that never sends ERDY leaves it unanswered.
bool HubModel::PassTraffic(Port& port) {
  const uint8_t before = port.linkState;
  if (before != kU0 && before != kU1 && before != kU2) return false;
  const bool deferred = port.linkPower.Traffic(port.linkState, kx::platform::MonotonicMs(), *port.device);
  if (deferred) ++port.deferredPackets;
  if (port.linkState != before) port.device->OnLinkStateChanged(port.linkState);
  return !(deferred && port.device->IgnoresDeferredPackets());
}

void HubModel::ShowConnection(Port& port) {
  port.connectAt.reset();
  port.connected = true;
  AskUpstreamExit(LinkEvent::Cause::Change);
  if (!SuperSpeedHub() && !port.poweringOn && !Usb2Asleep() && spec_.faults.connectSetsEnableChange)
    port.change |= kChangeEnable;
  if (!(port.poweringOn && spec_.faults.powerOnWithoutConnectChange)) port.change |= kChangeConnection;
  port.poweringOn = false;
  if (SuperSpeedHub() && port.device->LinkComesUpInactive()) {
    // Training failed: connected, disabled, the link in SS.Inactive.
    port.inactive = true;
    port.enabled = false;
    port.linkState = kSsInactive;
    port.change |= kChangeLinkState;
    return;
  }
  if (SuperSpeedHub()) {
    // SuperSpeed links train on their own and come up enabled in U0 (USB 3.2 10.3.1).
    port.device->OnBusReset();
    port.enabled = true;
    port.linkState = kU0;
  }
}

void HubModel::ReconnectDownstream(uint8_t number) {
  std::lock_guard lock(mutex_);
  Port* port = FindPort(number);
  if (!port || !port->device || !port->powered || port->connectAt) return;
  if (port->connected) {
    port->device->OnDetach();
    port->connected = port->enabled = port->suspended = port->inL1 = false;
    port->change |= kChangeConnection;
    if (SuperSpeedHub()) port->linkState = kRxDetect;
    AskUpstreamExit(LinkEvent::Cause::Change);
  }
  // It kept its power: no connect delay.
  port->poweringOn = false;
  port->device->OnAttach(DownstreamSpeed(*port));
  ShowConnection(*port);
}

void HubModel::Reset(Port& port, bool warm) {
  if (SuperSpeedHub() && port.aaCable && port.powered) {
    // Facing another downstream port: a hot reset of a link in SS.Inactive
    // goes out as a warm reset; nothing trains, the link ends in Rx.Detect.
    if (port.linkState == kSsInactive && !spec_.faults.noWarmResetOnInactive) warm = true;
    if (warm) ++port.warmResetsSent;
    if (spec_.faults.portResetClearsConfigError) port.change &= static_cast<uint16_t>(~kChangeConfigError);
    port.linkState = kRxDetect;
    port.connected = port.enabled = false;
    port.change |= kChangeReset;
    if (warm) port.change |= kChangeBhReset;
    return;
  }
  // A hub answers PORT_RESET on a link in SS.Inactive with a warm reset,
  // the only kind that can bring the link back.
  if (port.inactive) warm = true;
  port.inactive = false;
  port.statusEmpty = false;
  if (!SuperSpeedHub() && port.enabled && !port.suspended && spec_.faults.resetSetsEnableChange)
    port.change |= kChangeEnable;
  if (!(port.suspended && spec_.faults.resetKeepsSuspend)) port.suspended = false;
  port.inL1 = port.testing = false;
  if (port.connected && port.device && (spec_.resetMs != 0 || spec_.faults.portResetNeverEnds)) {
    // The reset takes its time: the port reads PORT_RESET, disabled, until it ends.
    port.resetting = true;
    port.enabled = false;
    port.resetWarm = warm;
    port.resetEndsAt.reset();
    if (!spec_.faults.portResetNeverEnds) port.resetEndsAt = kx::platform::MonotonicMs() + spec_.resetMs;
    return;
  }
  CompleteReset(port, warm);
}

void HubModel::CompleteReset(Port& port, bool warm) {
  if (port.connected && port.device) {
    if (warm) {
      port.device->UpstreamLink().Note(
          {kx::platform::MonotonicMs(), LinkEvent::Kind::WarmReset, port.linkState, LinkEvent::Cause::Software});
      port.device->OnWarmReset();
    } else {
      port.device->OnBusReset();
    }
    port.enabled = true;
    if (SuperSpeedHub()) port.linkState = kU0;
  } else if (!port.powered) {
    // resetsWhenPoweredOff: the port goes through the reset as if it had power.
    port.enabled = true;
    if (SuperSpeedHub()) port.linkState = kU0;
  }
  // The reset completes at once here: the change bits report its end.
  port.change |= kChangeReset;
  if (warm) port.change |= kChangeBhReset;
}

void HubModel::SetLinkState(Port& port, uint8_t state) {
  const uint8_t before = port.linkState;
  switch (state) {
    case kSsDisabled:
      port.enabled = false;
      port.linkState = kSsDisabled;
      break;
    case kRxDetect:
      port.linkState = kRxDetect;
      port.enabled = false;
      if (port.device && port.connected) {
        port.device->OnBusReset();
        port.enabled = true;
        port.linkState = kU0;
      }
      break;
    case kCompliance:
      if (!port.enabled) return;
      port.enabled = false;
      port.linkState = kCompliance;
      break;
    default:
      if (!port.enabled) return;
      if (state == kU3 && port.device && port.device->RefusesU3()) return;  // the link stays in U0
      if (state == kU0 && (before == kU1 || before == kU2)) {
        // The port starts the exit; the device completes it (or not) in its own time.
        if (port.device) port.linkPower.RequestU0(port.linkState, kx::platform::MonotonicMs(), *port.device);
        break;
      }
      if (state == kU0 && before == kU3 && port.device && port.device->LateU3ExitMs() != 0) {
        // A device slow to resume: the change shows once it has (SettleLinkPower).
        port.linkPower.ResumeFromU3(port.linkState, kx::platform::MonotonicMs(), *port.device);
        break;
      }
      port.linkState = state;
      // Leaving U3 on the host's request completes with a link-state change (USB 3.2 10.16.2.10).
      if (before == kU3 && state == kU0) port.change |= kChangeLinkState;
      break;
  }
  if (port.device && port.connected && port.linkState != before) port.device->OnLinkStateChanged(port.linkState);
}

bool HubModel::RemoteWakeDownstream(uint8_t number) {
  std::lock_guard lock(mutex_);
  Port* port = FindPort(number);
  if (!port || !port->device || !port->connected || !port->enabled) return false;
  if (SuperSpeedHub()) {
    if (port->linkState == kU1 || port->linkState == kU2) {
      // A device with something to say leaves U1/U2 itself, and the hub
      // leaves them on its own link to carry it up (USB 3.2 10.6.2).
      if (!port->device->RemoteWake()) return false;
      port->device->UpstreamLink().Note(
          {kx::platform::MonotonicMs(), LinkEvent::Kind::Exited, port->linkState, LinkEvent::Cause::Wake});
      port->linkState = kU0;
      port->device->OnLinkStateChanged(kU0);
      AskUpstreamExit(LinkEvent::Cause::Wake);
      return true;
    }
    if (port->linkState != kU3 || !port->device->RemoteWake()) return false;
    ResumeFromBelow(*port);
    return true;
  }
  if (port->inL1) {
    // A device in L1 may end it only when the L1 request enabled its
    // remote wake; the hub reports the end with C_PORT_L1.
    if (!port->l1RemoteWake || !rigsim::SignalsL1Resume(*port->device)) return false;
    port->inL1 = false;
    port->change |= kChangeL1;
    port->device->OnLinkStateChanged(kU0);
    return true;
  }
  // A USB 2 hub's port ends the resume signalling itself and reports it
  // with C_PORT_SUSPEND (USB 2.0 11.24.2.7.2.3).
  if (!port->suspended || !port->device->RemoteWake()) return false;
  port->suspended = false;
  port->change |= kChangeSuspend;
  const bool asleep = Usb2Asleep();
  if (!asleep && spec_.faults.wakeSetsEnableChange) port->change |= kChangeEnable;
  port->device->OnLinkStateChanged(kU0);
  // A sleeping hub armed for remote wakeup carries the resume upstream.
  if (asleep && MayWakeUpstream() && !spec_.faults.wakeNotCarried) RequestUsb2Wake();
  return true;
}

// A wake from below ends in U0 with no change bit: the host learns of it
// from the wake itself, not from the status change endpoint (USB 3.2
// 10.16.2.6.2). The hub carries it on when its own link is suspended.
void HubModel::ResumeFromBelow(Port& port) {
  if (spec_.faults.wakeNotResumed) return;
  port.linkState = kU0;
  if (spec_.faults.wakeReportsChange) port.change |= kChangeLinkState;
  if (spec_.faults.wakeDisturbsOtherPorts) {
    for (Port& other : ports_)
      if (&other != &port && other.connected) other.change |= kChangeLinkState;
  }
  port.device->OnLinkStateChanged(kU0);
  if (MayWakeUpstream() && !spec_.faults.wakeNotCarried) wakeRequested_ = true;
}

bool HubModel::Usb2Asleep() const { return !SuperSpeedHub() && OwnLinkState() == kU3; }

// A device may signal resume only after the bus has been idle for 5 ms
// (USB 2.0 7.1.7.7).
void HubModel::RequestUsb2Wake() {
  constexpr uint64_t kIdleBeforeResumeMs = 5;
  wakeRequested_ = true;
  wakeAtMs_ = std::max(kx::platform::MonotonicMs(), asleepSinceMs_ + kIdleBeforeResumeMs);
}

bool HubModel::MayWakeUpstream() const {
  if (!SuperSpeedHub())
    return Usb2Asleep() && (RemoteWakeEnabled() || spec_.faults.wakesWithoutRemoteWakeup);
  return OwnLinkState() == kU3 && FunctionWakeArmed();
}

// Connect, disconnect and over-current of the mask's bits 0, 1 and 2; on a
// USB 2 hub every connect or disconnect.
void HubModel::WakeOnChanges(bool pending) {
  if (wakeRequested_ || !MayWakeUpstream()) return;
  if (!SuperSpeedHub()) {
    if (pending ? spec_.faults.ignoresPendingChange : spec_.faults.noWakeOnConnectChange) return;
    for (const Port& port : ports_)
      if ((port.change & kChangeConnection) != 0) RequestUsb2Wake();
    return;
  }
  for (const Port& port : ports_) {
    const bool connectChange = (port.change & kChangeConnection) != 0;
    const bool connect = connectChange && port.connected && (port.remoteWakeMask & 1) != 0;
    const bool disconnect = connectChange && !port.connected && (port.remoteWakeMask & 2) != 0;
    const bool overCurrent = (port.change & kChangeOverCurrent) != 0 && (port.remoteWakeMask & 4) != 0;
    if (!connect && !disconnect && !overCurrent) continue;
    // Its own Function Wake, sent once the link is back in U0.
    wakeRequested_ = DescriptorDevice::RemoteWake();
    return;
  }
}

void HubModel::OnLinkStateChanged(uint8_t linkState) {
  std::lock_guard lock(mutex_);
  const bool wasAsleep = Usb2Asleep();
  DescriptorDevice::OnLinkStateChanged(linkState);
  if (linkState != kU1 && linkState != kU2) exitRequest_.reset();  // nothing left to leave
  if (!wasAsleep && Usb2Asleep()) asleepSinceMs_ = kx::platform::MonotonicMs();
  if (linkState != kU3) {
    wakeRequested_ = false;
    if (wasAsleep && spec_.faults.wakeNamesHub) namesHubOnce_ = true;
    return;
  }
  // A change still pending when the link is suspended wakes it at once.
  if (!SuperSpeedHub()) {
    WakeOnChanges(true);
    return;
  }
  if (!spec_.faults.ignoresPendingChange) WakeOnChanges();
}

bool HubModel::GatherWakes() {
  std::lock_guard lock(mutex_);
  bool woke = false;
  for (Port& port : ports_) {
    if (!port.device || !port.connected) continue;
    woke = port.device->GatherWakes() || woke;
    if (SuperSpeedHub() && port.linkState == kU3 && port.device->TakeWakeRequest()) {
      ResumeFromBelow(port);
      woke = true;
    }
    if (!SuperSpeedHub() && port.suspended && port.device->TakeWakeRequest()) {
      // A hub below a suspended port resumes it: the port reports the end
      // of the resume with C_PORT_SUSPEND.
      port.suspended = false;
      port.change |= kChangeSuspend;
      port.device->OnLinkStateChanged(kU0);
      if (MayWakeUpstream() && !spec_.faults.wakeNotCarried) RequestUsb2Wake();
      woke = true;
    }
  }
  return woke;
}

bool HubModel::TakeWakeRequest() {
  std::lock_guard lock(mutex_);
  if (wakeRequested_ && !SuperSpeedHub() && kx::platform::MonotonicMs() < wakeAtMs_) return false;
  return std::exchange(wakeRequested_, false);
}

std::optional<uint64_t> HubModel::WakeDueAtMs() const {
  std::lock_guard lock(mutex_);
  std::optional<uint64_t> due;
  if (wakeRequested_ && !SuperSpeedHub()) due = wakeAtMs_;
  for (const Port& port : ports_) {
    if (!port.device) continue;
    if (const auto below = port.device->WakeDueAtMs(); below && (!due || *below < *due)) due = below;
  }
  return due;
}

void HubModel::AskUpstreamExit(LinkEvent::Cause cause) {
  if (!SuperSpeedHub() || spec_.faults.noExitForDownstream) return;
  const uint8_t own = OwnLinkState();
  if (own == kU1 || own == kU2) exitRequest_ = cause;
}

bool HubModel::InitiatesLowPowerLink(uint8_t state) const {
  std::lock_guard lock(mutex_);
  if (!SuperSpeedHub() || (state != kU1 && state != kU2) || !LowPowerLinkEnabled(state)) return false;
  if ((state == kU1 && spec_.faults.noU1Entry) || (state == kU2 && NeverEntersU2())) return false;
  // No connected downstream link in a shallower state.
  for (const Port& port : ports_)
    if (port.connected && port.enabled && port.linkState < state) return false;
  return true;
}

bool HubModel::HonoursLinkRejection() const { return !spec_.faults.ignoresLinkRejection; }

std::optional<LinkEvent::Cause> HubModel::TakeLinkExitRequest() {
  std::lock_guard lock(mutex_);
  const uint64_t now = kx::platform::MonotonicMs();
  for (Port& port : ports_) SettleLinkPower(port, now);
  return std::exchange(exitRequest_, std::nullopt);
}

bool HubModel::SetExternalPower(bool on) {
  std::lock_guard lock(mutex_);
  if (!selfPowered_ || localPower_ == on) return false;
  localPower_ = on;
  localPowerShownGood_ = false;
  // A hub that cannot run on bus power, or a faulty one, leaves the bus
  // without its power and comes back with it.
  if (maxPower_ == 0 || spec_.faults.leavesBusWithoutLocalPower) return true;
  const bool silentReturn = on && spec_.faults.noLocalPowerChangeOnReturn;
  if (!spec_.faults.noLocalPowerChange && !silentReturn) hubChange_ |= 1;
  if (!on)
    for (Port& port : ports_) PowerOff(port);
  return false;
}

bool HubModel::HasLocalPower() const {
  std::lock_guard lock(mutex_);
  return localPower_;
}

bool HubModel::SetAaCable(uint8_t number, bool attached) {
  std::lock_guard lock(mutex_);
  Port* port = FindPort(number);
  if (!port || !SuperSpeedHub()) return false;
  if (port->aaCable == attached) return true;
  port->aaCable = attached;
  if (attached) {
    ShowConfigError(*port);
  } else if (port->powered) {
    port->linkState = kRxDetect;
  }
  return true;
}

bool HubModel::AaCable(uint8_t number) const {
  std::lock_guard lock(mutex_);
  const Port* port = FindPort(number);
  return port && port->aaCable;
}

uint32_t HubModel::WarmResetsSent(uint8_t number) const {
  std::lock_guard lock(mutex_);
  const Port* port = FindPort(number);
  return port ? port->warmResetsSent : 0;
}

uint8_t HubModel::RemoteWakeMask(uint8_t number) const {
  std::lock_guard lock(mutex_);
  const Port* port = FindPort(number);
  return port ? port->remoteWakeMask : 0;
}

}  // namespace rigsim
