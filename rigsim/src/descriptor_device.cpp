/*
 * Answers USB control requests for a simulated device straight from its raw descriptor bytes and
 * keeps the settings those requests change. Control first turns requests away while the device is
 * detached, unpowered or silent, then lets the fault rules answer, and otherwise hands over to
 * Standard, which dispatches by request code. No parsed model is kept: the handlers walk the
 * current configuration or the BOS again when they need a fact, so configuration_ and alternates_
 * decide which interfaces and endpoints exist. Link changes drive wake and silence, and a queued
 * wake notification is handed out only once the link is in U0. The free functions at the end
 * derive link power answers and sublink speed notices from the same BOS bytes.
 */
#include <rigsim/descriptor_device.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace rigsim {

namespace {

constexpr uint8_t kRecipientDevice = 0;
constexpr uint8_t kRecipientInterface = 1;
constexpr uint8_t kRecipientEndpoint = 2;

// The acknowledged length is the shorter of the two sides: an 18-byte descriptor read into an
// 8-byte buffer gives Ack(8), and the host sees a normal short read instead of an error.
DeviceReply CopyOut(std::span<const uint8_t> source, std::span<uint8_t> data) {
  const size_t n = std::min(source.size(), data.size());
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (n != 0) std::memcpy(data.data(), source.data(), n);
  return DeviceReply::Ack(static_cast<uint32_t>(n));
}

// USB sends the low byte first, so a one-byte buffer receives only bits 0 to 7 of the status.
DeviceReply StatusWord(uint16_t value, std::span<uint8_t> data) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
  return CopyOut(bytes, data);
}

bool Configured(DeviceState s) { return s == DeviceState::Configured; }

// A device that does not stop its Latency Tolerance Messages when LTM is
// disabled sends this many, this far apart.
constexpr uint32_t kLtmMessagesAfterDisable = 5;
constexpr uint32_t kLtmIntervalAfterDisableMs = 100;

// Link states as the port reports them (PORTSC.PLS).
constexpr uint8_t kLinkU0 = 0;
constexpr uint8_t kLinkU3 = 3;
constexpr uint8_t kLinkResume = 15;

// A request taken as if it were valid, without doing anything: an IN request
// returns as many zero bytes as it asked for, an OUT request takes its data.
DeviceReply Accepted(const SetupPacket& setup, std::span<uint8_t> data) {
  // The fill is bounded by the buffer as well as by wLength, so a request that asks for more than
  // the buffer holds is acknowledged with the smaller count.
  const size_t n = std::min<size_t>(setup.wLength, data.size());
  if (setup.DeviceToHost() && n != 0) std::memset(data.data(), 0, n);
  return DeviceReply::Ack(static_cast<uint32_t>(n));
}

}  // namespace

// The six bytes are U1 SEL and U1 PEL, one byte each, then U2 SEL and U2 PEL, two bytes each, low
// byte first. The system latency includes the device's own, so each SEL must be at least its PEL.
// For example 0A 05 00 02 FF 01 passes: 10 >= 5, and 0x0200 >= 0x01FF, which is below 0x07FF. With
// a U1 PEL of 0B it fails.
bool SelValuesInRange(std::span<const uint8_t, 6> sel) {
  constexpr uint8_t kU1ExitLatencyLimitUs = 0x0A;
  constexpr uint16_t kU2ExitLatencyLimitUs = 0x07FF;
  const uint8_t u1Sel = sel[0];
  const uint8_t u1Pel = sel[1];
  const auto u2Sel = static_cast<uint16_t>(sel[2] | sel[3] << 8);
  const auto u2Pel = static_cast<uint16_t>(sel[4] | sel[5] << 8);
  return u1Pel <= kU1ExitLatencyLimitUs && u2Pel <= kU2ExitLatencyLimitUs && u1Sel >= u1Pel && u2Sel >= u2Pel;
}

// A field left unset matches any value, so a rule with no field set applies to every request.
bool FaultRule::Matches(const SetupPacket& setup) const {
  return (!bmRequestType || *bmRequestType == setup.bmRequestType) && (!bRequest || *bRequest == setup.bRequest) &&
         (!wValue || *wValue == setup.wValue) && (!wIndex || *wIndex == setup.wIndex) &&
         (!wLength || *wLength == setup.wLength);
}

// The two counters run parallel to the rules, one entry per index. Their sizes come from the
// member faults_, since the parameter has been moved from by then; this needs faults_ to be
// declared before them in the class.
DescriptorDevice::DescriptorDevice(std::string name, UsbSpeed speed, DescriptorSet descriptors,
                                   std::vector<FaultRule> faults)
    : DeviceModel(std::move(name), speed),
      descriptors_(std::move(descriptors)),
      faults_(std::move(faults)),
      faultFired_(faults_.size(), 0),
      faultSkipped_(faults_.size(), 0) {}

// Shared by attach and bus reset. The fault counters, the descriptor read counts and
// silentResumes_ are left alone on purpose of scope: they outlive a bus reset and restart only in
// OnAttach.
void DescriptorDevice::ResetSettings() {
  configuration_ = 0;
  alternates_.clear();
  halted_.clear();
  functionSuspend_.clear();
  remoteWake_ = u1Enabled_ = u2Enabled_ = ltmEnabled_ = ltmDue_ = false;
  ltmAfterDisable_ = 0;
  // LDM_ENABLE is the one feature a reset turns on (USB 3.2, 9.4.5).
  ldmEnabled_ = DeclaresPtm();
  isochDelay_ = 0;
  sel_.fill(0);
  // A reset or a new attachment trains the link to U0 and drops a wake not yet told.
  linkState_ = kLinkU0;
  // A wake queued before the reset refers to function suspend options that were just cleared.
  pendingNotification_.reset();
  silent_ = false;
}

// State 1 is U1 and 2 is U2; any other state, U0 and U3 included, yields false.
bool DescriptorDevice::LowPowerLinkEnabled(uint8_t state) const {
  return state == 1 ? u1Enabled_ : state == 2 && u2Enabled_;
}

// Beyond what a bus reset does, a new attachment starts the scripted behaviour over: a rule
// limited to one firing can fire again after a replug, but not after a mere reset.
void DescriptorDevice::OnAttach(UsbSpeed linkSpeed) {
  DeviceModel::OnAttach(linkSpeed);
  ResetSettings();
  std::fill(faultFired_.begin(), faultFired_.end(), 0);
  std::fill(faultSkipped_.begin(), faultSkipped_.end(), 0);
  descriptorReads_.clear();
  silentResumes_ = 0;
}

void DescriptorDevice::OnBusReset() {
  DeviceModel::OnBusReset();
  ResetSettings();
}

// A resume may go from U3 to U0 directly or by way of the Resume state. Only the step that ends in
// U0 counts, so either path counts once.
void DescriptorDevice::OnLinkStateChanged(uint8_t linkState) {
  const uint8_t before = linkState_;
  linkState_ = linkState;
  const bool resumed = (before == kLinkU3 || before == kLinkResume) && linkState == kLinkU0;
  // With silentAfterResume at 1, the first resume makes Control stop answering until a bus reset
  // or new attachment clears silent_. The count survives the bus reset, so the next resume is
  // answered normally.
  if (resumed && silentResumes_ < wakeKnobs_.silentAfterResume) {
    ++silentResumes_;
    silent_ = true;
  }
}

// An interface that was never sent FUNCTION_SUSPEND reads as 0, the same as one whose options were
// cleared.
uint8_t DescriptorDevice::FunctionSuspendOptions(uint8_t interface) const {
  const auto found = functionSuspend_.find(interface);
  return found == functionSuspend_.end() ? 0 : found->second;
}

// Picks the interface to name in a Function Wake. One with remote wake armed wins over one that is
// merely suspended, which is considered only under the wakeWhenDisabled knob.
std::optional<uint8_t> DescriptorDevice::WakingInterface() const {
  // Options: bit 0 function suspend, bit 1 function remote wake (USB 3.2 9.4.9).
  for (const auto& [interface, options] : functionSuspend_)
    if ((options & 2) != 0) return interface;
  if (wakeKnobs_.wakeWhenDisabled)
    for (const auto& [interface, options] : functionSuspend_)
      if ((options & 1) != 0) return interface;
  return std::nullopt;
}

bool DescriptorDevice::AnyFunctionSuspended() const {
  for (const auto& [interface, options] : functionSuspend_)
    if ((options & 1) != 0) return true;
  return false;
}

// The speed test matters because link state 2 means L1 only on a USB 2 link; on a SuperSpeed link
// the same number is U2.
bool DescriptorDevice::SignalsL1Resume() const {
  constexpr uint8_t kLinkL1 = 2;  // L1 shows as U2 on a USB 2 link
  if (linkState_ != kLinkL1 || State() == DeviceState::Detached || State() == DeviceState::Powered) return false;
  return !IsSuperSpeedFamily(LinkSpeed()) && !wakeKnobs_.neverSignals;
}

// Tells whether the device starts a resume. On a USB 2 link the device-wide remoteWake_ decides;
// on a SuperSpeed link the per-interface function suspend options do, and a notification is
// normally left for TakeDeviceNotification. For interface 2 that word is 0x6 | 0x10 | 0x200 =
// 0x216.
bool DescriptorDevice::RemoteWake() {
  if (wakeKnobs_.neverSignals) return false;
  // A SuperSpeed device may also wake from U1/U2 (it leaves them itself).
  const bool lowPower = IsSuperSpeedFamily(LinkSpeed()) && (linkState_ == 1 || linkState_ == 2);
  // SuperSpeed links may wake from U1, U2 or U3, USB 2 links only from U3. A detached or unpowered
  // device cannot signal in any link state.
  if ((linkState_ != kLinkU3 && !lowPower) || State() == DeviceState::Detached || State() == DeviceState::Powered)
    return false;
  if (!IsSuperSpeedFamily(LinkSpeed())) return remoteWake_ || wakeKnobs_.wakeWhenDisabled;
  const std::optional<uint8_t> interface = WakingInterface();
  if (!interface) return wakeKnobs_.resumeWhenDisabled && AnyFunctionSuspended();  // resume, no notification
  // Function Wake device notification (USB 3.2 8.5.6.1): sub-type 6, type 1, the interface.
  if (!wakeKnobs_.noFunctionWake) pendingNotification_ = 0x6u | (0x1u << 4) | (uint32_t{*interface} << 8);
  // The resume happens even when noFunctionWake kept the notification from being queued.
  return true;
}

// The notification stays queued while the link is still resuming. The exchange empties the slot as
// it returns the word, so each wake is told once.
std::optional<uint32_t> DescriptorDevice::TakeDeviceNotification() {
  if (linkState_ != kLinkU0 || !pendingNotification_) return std::nullopt;
  return std::exchange(pendingNotification_, std::nullopt);
}

// The order matters: a silent device answers nothing and does not advance the fault counters, and
// a fault rule takes precedence over the normal answer even for requests Standard would stall.
DeviceReply DescriptorDevice::Control(const SetupPacket& setup, std::span<uint8_t> data) {
  if (State() == DeviceState::Detached || State() == DeviceState::Powered || Silent()) return DeviceReply::NoAnswer();
  if (silent_) return DeviceReply::NoAnswer();
  if (auto faulty = ApplyFault(setup, data)) return *faulty;
  return Standard(setup, data);
}

// The first rule that matches and is ready answers; later rules are then not consulted and their
// counts stand still. With skip 2 and times 1, matching requests one and two pass, the third gets
// the fault, and the fourth is answered normally unless another rule takes it.
std::optional<DeviceReply> DescriptorDevice::ApplyFault(const SetupPacket& setup, std::span<uint8_t> data) {
  for (size_t i = 0; i < faults_.size(); ++i) {
    const FaultRule& rule = faults_[i];
    if (!rule.Matches(setup)) continue;
    // A skipped request still goes on to the later rules, so two rules for the same request can
    // take turns.
    if (faultSkipped_[i] < rule.skip) {
      ++faultSkipped_[i];
      continue;
    }
    // A rule without times never runs out; a spent one steps aside for the rules behind it.
    if (rule.times && faultFired_[i] >= *rule.times) continue;
    ++faultFired_[i];
    switch (rule.action) {
      case FaultRule::Action::Stall: return DeviceReply::Stall();
      case FaultRule::Action::Accept: return Accepted(setup, data);
      case FaultRule::Action::NoAnswer: return DeviceReply::NoAnswer();
      case FaultRule::Action::NoHandshake: return DeviceReply::NoHandshake();
      case FaultRule::Action::Error: return DeviceReply::Error(rule.statusByte);
      // The request is carried out in full, side effects included, and only the reported length is
      // cut. The minimum means the rule can shorten a reply but never lengthen it: 18 bytes with
      // length 8 become 8, and 4 bytes stay 4. Stalls pass through unchanged.
      case FaultRule::Action::ShortData: {
        DeviceReply reply = Standard(setup, data);
        if (reply.kind == DeviceReply::Kind::Ack) reply.length = std::min(reply.length, rule.length);
        return reply;
      }
    }
  }
  return std::nullopt;
}

// Each case checks direction, recipient and lengths before it changes anything, so a stalled
// request leaves the settings as they were.
DeviceReply DescriptorDevice::Standard(const SetupPacket& setup, std::span<uint8_t> data) {
  if (setup.Type() != 0) return DeviceReply::Stall();  // class and vendor requests: not this model's
  const bool in = setup.DeviceToHost();
  switch (setup.bRequest) {
    case request::kGetDescriptor:
      return in ? GetDescriptor(setup, data) : DeviceReply::Stall();
    case request::kGetStatus:
      return in ? GetStatus(setup, data) : DeviceReply::Stall();
    case request::kClearFeature:
    case request::kSetFeature:
      if (in || setup.wLength != 0) return DeviceReply::Stall();
      return SetOrClearFeature(setup, setup.bRequest == request::kSetFeature);
    case request::kSetAddress:
      // USB addresses have seven bits, hence the limit of 127.
      if (in || setup.Recipient() != kRecipientDevice || setup.wValue > 127 || setup.wLength != 0)
        return DeviceReply::Stall();
      OnAddress(static_cast<uint8_t>(setup.wValue));
      return DeviceReply::Ack();
    case request::kGetConfiguration: {
      if (!in || setup.Recipient() != kRecipientDevice) return DeviceReply::Stall();
      const uint8_t value = configuration_;
      return CopyOut({&value, 1}, data);
    }
    case request::kSetConfiguration:
      // A configuration value is one byte. Without the range check, 0x0101 would be narrowed to 1
      // below and select configuration 1.
      if (in || setup.Recipient() != kRecipientDevice || setup.wLength != 0 || setup.wValue > 0xFF)
        return DeviceReply::Stall();
      return SetConfiguration(static_cast<uint8_t>(setup.wValue));
    case request::kGetInterface: {
      if (!in || setup.Recipient() != kRecipientInterface || !Configured(State()) || setup.wIndex > 0xFF ||
          !InterfaceExists(static_cast<uint8_t>(setup.wIndex)))
        return DeviceReply::Stall();
      // Indexing creates the entry as 0 when no alternate was chosen. That is the answer wanted,
      // and EndpointExists treats a missing entry as 0 too. The existence check above keeps
      // entries from being made for unknown interfaces.
      const uint8_t alternate = alternates_[static_cast<uint8_t>(setup.wIndex)];
      return CopyOut({&alternate, 1}, data);
    }
    case request::kSetInterface:
      if (in || setup.Recipient() != kRecipientInterface || setup.wLength != 0) return DeviceReply::Stall();
      // The full 16-bit values are passed on; SetInterface rejects those above 0xFF before
      // narrowing them.
      return SetInterface(setup.wIndex, setup.wValue);
    case request::kSetSel:
      // The buffer size is tested besides wLength because both the range check and the copy below
      // read six bytes from data.
      if (in || setup.Recipient() != kRecipientDevice || !IsSuperSpeedFamily(LinkSpeed()) || setup.wLength != 6 ||
          data.size() < 6)
        return DeviceReply::Stall();
      if (knobs_.refusesSelOutOfRange && !SelValuesInRange(data.first<6>())) return DeviceReply::Stall();
      std::memcpy(sel_.data(), data.data(), 6);
      // ResetSettings clears sel_ but not this copy, so the last accepted values can still be read
      // after a bus reset.
      valuesTaken_.sel = sel_;
      return DeviceReply::Ack(6);
    case request::kSetIsochDelay:
      if (in || setup.Recipient() != kRecipientDevice || !IsSuperSpeedFamily(LinkSpeed()) || setup.wLength != 0)
        return DeviceReply::Stall();
      isochDelay_ = setup.wValue;
      valuesTaken_.isochDelayNs = isochDelay_;
      return DeviceReply::Ack();
    default:
      return DeviceReply::Stall();
  }
}

DeviceReply DescriptorDevice::InterfaceClassDescriptor(const SetupPacket& setup, std::span<uint8_t> data) const {
  constexpr uint8_t kHidDescriptor = 0x21;
  constexpr uint8_t kReportDescriptor = 0x22;
  // InterfaceExists is true only with a current configuration, which is what allows the pointer to
  // be dereferenced in the walk below.
  if (setup.wIndex > 0xFF || !InterfaceExists(static_cast<uint8_t>(setup.wIndex))) return DeviceReply::Stall();
  const uint8_t interface = static_cast<uint8_t>(setup.wIndex);
  switch (setup.wValue >> 8) {
    case kHidDescriptor: {
      // The HID descriptor that follows the interface, before the next interface.
      Bytes found;
      // The flag follows the walk: an interface descriptor turns it on or off by its number, and a
      // HID descriptor is taken only while it is on. The first one found is kept, so with several
      // alternate settings the earliest in the configuration answers.
      bool inInterface = false;
      ForEachDescriptor(*CurrentConfiguration(), [&](std::span<const uint8_t> d) {
        if (d[1] == descriptor_type::kInterface && d.size() >= 3) inInterface = d[2] == interface;
        else if (inInterface && found.empty() && d[1] == kHidDescriptor) found.assign(d.begin(), d.end());
      });
      return found.empty() ? DeviceReply::Stall() : CopyOut(found, data);
    }
    case kReportDescriptor: {
      const auto report = descriptors_.reports.find(interface);
      return report == descriptors_.reports.end() ? DeviceReply::Stall() : CopyOut(report->second, data);
    }
    default:
      return DeviceReply::Stall();  // no physical descriptors
  }
}

// Lets a device change its descriptors between reads. Reads are counted per type and index, so
// with afterReads at 2 the first two reads of configuration 0 (key 0x0200) come from descriptors_
// and the third from the later set, whatever else was read. The interface and endpoint checks keep
// using descriptors_.
const DescriptorSet& DescriptorDevice::AnsweringSet(uint8_t type, uint8_t index) {
  if (!changing_) return descriptors_;
  const uint32_t answered = descriptorReads_[static_cast<uint16_t>(type << 8 | index)]++;
  return answered < changing_->afterReads ? descriptors_ : changing_->later;
}

DeviceReply DescriptorDevice::GetDescriptor(const SetupPacket& setup, std::span<uint8_t> data) {
  // Interface requests leave before AnsweringSet, so HID and report reads are not counted and do
  // not switch sets.
  if (setup.Recipient() == kRecipientInterface) return InterfaceClassDescriptor(setup, data);
  if (setup.Recipient() != kRecipientDevice) return DeviceReply::Stall();
  const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
  const uint8_t index = static_cast<uint8_t>(setup.wValue & 0xFF);
  const DescriptorSet& answers = AnsweringSet(type, index);
  const bool superSpeedLink = IsSuperSpeedFamily(LinkSpeed());
  switch (type) {
    case descriptor_type::kDevice:
      // Only a SuperSpeed device on a slower link needs the patched form. The size test covers the
      // highest byte written, index 7.
      if (IsSuperSpeedFamily(Speed()) && !superSpeedLink && answers.device.size() >= 8) {
        // On its USB 2 side the device reports its USB 2 release and a
        // 64-byte endpoint zero (USB 3.2, 9.6.1).
        Bytes usb2 = answers.device;
        // The changes go into a copy, so the stored descriptor still answers unmodified on a
        // SuperSpeed link.
        usb2[2] = static_cast<uint8_t>(usb2BcdUsb_ & 0xFF);
        usb2[3] = static_cast<uint8_t>(usb2BcdUsb_ >> 8);
        usb2[7] = 64;
        return CopyOut(usb2, data);
      }
      return CopyOut(answers.device, data);
    case descriptor_type::kConfiguration:
      // This index is the position in the list, not the configuration value that SET_CONFIGURATION
      // uses.
      if (index >= answers.configurations.size()) return DeviceReply::Stall();
      return CopyOut(answers.configurations[index], data);
    case descriptor_type::kString: {
      // String 0 is the language table and is answered before the language ID in wIndex is looked
      // at.
      if (index == 0) return CopyOut(answers.LanguageDescriptor(), data);
      const auto& languages = answers.languages;
      // An empty language list turns the check off: any language ID then gets the string.
      if (!languages.empty() && std::find(languages.begin(), languages.end(), setup.wIndex) == languages.end())
        return DeviceReply::Stall();
      const auto found = answers.strings.find(index);
      if (found == answers.strings.end()) return DeviceReply::Stall();
      return CopyOut(found->second, data);
    }
    case descriptor_type::kDeviceQualifier:
      // A device running at SuperSpeed answers with a request error (USB 3.2, 9.6.2).
      if (answers.qualifier.empty() || superSpeedLink) return DeviceReply::Stall();
      return CopyOut(answers.qualifier, data);
    case descriptor_type::kOtherSpeedConfiguration:
      if (index >= answers.otherSpeedConfigurations.size() || superSpeedLink) return DeviceReply::Stall();
      return CopyOut(answers.otherSpeedConfigurations[index], data);
    case descriptor_type::kBos:
      // Only devices of bcdUSB 2.01 and above have a BOS (USB 2.0 LPM ECN, USB 3.2 9.6.2).
      if (answers.BcdUsb() <= 0x0200 || answers.bos.empty()) return DeviceReply::Stall();
      return CopyOut(answers.bos, data);
    default:
      return DeviceReply::Stall();
  }
}

DeviceReply DescriptorDevice::GetStatus(const SetupPacket& setup, std::span<uint8_t> data) const {
  constexpr uint16_t kPtmStatus = 1;
  // wValue selects the kind of status; 0 is the standard two-byte one handled further down.
  if (setup.wValue == kPtmStatus) {
    // The PTM status (USB 3.2, 9.4.5): four bytes, LDM_Enable in bit 0.
    if (setup.Recipient() != kRecipientDevice || setup.wIndex != 0 || !DeclaresPtm()) return DeviceReply::Stall();
    const uint8_t bytes[4] = {static_cast<uint8_t>(ldmEnabled_ ? 1 : 0), 0, 0, 0};
    return CopyOut(bytes, data);
  }
  if (setup.wValue != 0) return DeviceReply::Stall();
  switch (setup.Recipient()) {
    case kRecipientDevice: {
      if (setup.wIndex != 0) return DeviceReply::Stall();
      // Bit 0 is self powered and bit 1 remote wake. The link feature bits 2 to 4 are added on a
      // SuperSpeed link only: self powered with U1 enabled reads as 1 | 4 = 5.
      uint16_t status = (SelfPowered() ? 1 : 0) | (remoteWake_ ? 2 : 0);
      if (IsSuperSpeedFamily(LinkSpeed()))
        status |= (u1Enabled_ ? 4 : 0) | (u2Enabled_ ? 8 : 0) | (ltmEnabled_ ? 16 : 0);
      return StatusWord(status, data);
    }
    case kRecipientInterface: {
      if (!Configured(State()) || setup.wIndex > 0xFF || !InterfaceExists(static_cast<uint8_t>(setup.wIndex)))
        return DeviceReply::Stall();
      uint16_t status = 0;
      if (IsSuperSpeedFamily(LinkSpeed())) {
        // Looked up without indexing, as this method is const and a missing entry simply means no
        // options.
        const auto found = functionSuspend_.find(static_cast<uint8_t>(setup.wIndex));
        const uint8_t options = found == functionSuspend_.end() ? 0 : found->second;
        // Bit 0 says the interface can wake remotely, bit 1 that it has been armed to. On a USB 2
        // link the word stays 0.
        status = (SupportsRemoteWake() ? 1 : 0) | ((options & 2) ? 2 : 0);
      }
      return StatusWord(status, data);
    }
    case kRecipientEndpoint: {
      const uint8_t endpoint = static_cast<uint8_t>(setup.wIndex & 0xFF);
      if (setup.wIndex > 0xFF || !EndpointExists(endpoint)) return DeviceReply::Stall();
      // Endpoint zero passes the existence check but is never put in halted_ by SetOrClearFeature,
      // so it reads as 0 there.
      return StatusWord(halted_.count(endpoint) ? 1 : 0, data);
    }
    default:
      return DeviceReply::Stall();
  }
}

DeviceReply DescriptorDevice::SetOrClearFeature(const SetupPacket& setup, bool set) {
  const bool superSpeedLink = IsSuperSpeedFamily(LinkSpeed());
  switch (setup.Recipient()) {
    case kRecipientDevice:
      switch (setup.wValue) {
        case feature::kDeviceRemoteWakeup:
          if (!SupportsRemoteWake()) return DeviceReply::Stall();
          remoteWake_ = set;
          return DeviceReply::Ack();
        case feature::kTestMode:
          // Test mode is acknowledged without changing any setting, and it cannot be cleared by
          // request.
          return set ? DeviceReply::Ack() : DeviceReply::Stall();
        case feature::kBHnpEnable:
        case feature::kAHnpSupport:
        case feature::kAAltHnpSupport:
          // Taken in every state by a device whose OTG descriptor declares
          // HNP; an SRP-only device (or one without OTG) refuses them.
          return set && DeclaresHnp() ? DeviceReply::Ack() : DeviceReply::Stall();
        case feature::kU1Enable:
        case feature::kU2Enable:
        case feature::kLtmEnable:
        case feature::kLdmEnable:
          if (!superSpeedLink) return DeviceReply::Stall();
          return SetOrClearDeviceFeature(setup.wValue, set);
        default:
          return DeviceReply::Stall();
      }
    case kRecipientInterface: {
      const uint8_t interface = static_cast<uint8_t>(setup.wIndex & 0xFF);
      // Clearing is refused: a function leaves suspend by a SET_FEATURE whose options byte is 0.
      if (setup.wValue != feature::kFunctionSuspend || !superSpeedLink || !set || !Configured(State()) ||
          !InterfaceExists(interface))
        return DeviceReply::Stall();
      // The high byte of wIndex holds the options and the low byte the interface: 0x0301 stores
      // options 3, suspended with remote wake armed, for interface 1.
      functionSuspend_[interface] = static_cast<uint8_t>(setup.wIndex >> 8);
      return DeviceReply::Ack();
    }
    case kRecipientEndpoint: {
      const uint8_t endpoint = static_cast<uint8_t>(setup.wIndex & 0xFF);
      if (setup.wValue != feature::kEndpointHalt || setup.wIndex > 0xFF || !EndpointExists(endpoint))
        return DeviceReply::Stall();
      if ((endpoint & 0x7F) == 0) return DeviceReply::Ack();  // the default pipe is never left halted
      if (set)
        halted_.insert(endpoint);
      else
        halted_.erase(endpoint);
      return DeviceReply::Ack();
    }
    default:
      return DeviceReply::Stall();
  }
}

// The caller has already made sure of a SuperSpeed link; what is left to check here is the device
// state and what the BOS declares.
DeviceReply DescriptorDevice::SetOrClearDeviceFeature(uint16_t selector, bool set) {
  const bool addressed = State() == DeviceState::Address;
  switch (selector) {
    case feature::kU1Enable:
    case feature::kU2Enable:
      // The knob widens the accepted states to include Address for U1 and U2 only.
      if (!Configured(State()) && !(addressed && knobs_.linkPowerFeaturesWhenAddressed)) return DeviceReply::Stall();
      (selector == feature::kU1Enable ? u1Enabled_ : u2Enabled_) = set;
      return DeviceReply::Ack();
    case feature::kLtmEnable:
      if (!Configured(State())) return DeviceReply::Stall();
      // A device that declares LTM reports its latency tolerance once it may
      // (USB 3.2, C.4.2); turning the feature off stops any message still due.
      ltmDue_ = set && DeclaresLtm() && !knobs_.silentLtm;
      // Must run before ltmEnabled_ is overwritten, since it reads the old value: only a real
      // change from on to off starts the trailing messages. Enabling the feature, or clearing it
      // when already off, sets the count to 0.
      ltmAfterDisable_ = !set && ltmEnabled_ && DeclaresLtm() && knobs_.ltmAfterDisable ? kLtmMessagesAfterDisable : 0;
      ltmEnabled_ = set;
      return DeviceReply::Ack();
    case feature::kLdmEnable:
      // LDM belongs to PTM and is allowed from the Addressed state on (USB 3.2, 9.4.9).
      if (!DeclaresPtm() || (!addressed && !Configured(State()))) return DeviceReply::Stall();
      ldmEnabled_ = set;
      return DeviceReply::Ack();
    default:
      return DeviceReply::Stall();
  }
}

// Hands out one packet per call and returns nothing when none is left, so several due messages
// take several calls.
std::optional<DeviceNotificationPacket> DescriptorDevice::TakeScheduledNotification() {
  // DEV_NOTIFICATION (sub-type 6) of type Latency Tolerance Message (2); the
  // second word carries the best effort latency tolerance (1 ms, scale 1 us).
  constexpr uint32_t kLatencyToleranceMessage = 0x6u | (0x2u << 4);
  // The value takes the low ten bits and the scale the bits from 10 up: 1000 + 2048 = 3048. 1000
  // just fits below 1024.
  constexpr uint32_t kBestEffortLatencyTolerance = 1000u | (2u << 10);
  if (ltmDue_) {
    // Cleared as it is taken, so one enable yields one message.
    ltmDue_ = false;
    return DeviceNotificationPacket{knobs_.ltmDelayMs, kLatencyToleranceMessage, kBestEffortLatencyTolerance};
  }
  if (ltmAfterDisable_ == 0) return std::nullopt;
  // The faulty device's messages after the disable, one every interval.
  const uint32_t sent = kLtmMessagesAfterDisable - ltmAfterDisable_--;
  // The count runs down from 5, so sent goes 0, 1, 2, 3, 4 and the delays are 100, 200, 300, 400
  // and 500 ms.
  return DeviceNotificationPacket{kLtmIntervalAfterDisableMs * (sent + 1), kLatencyToleranceMessage,
                                  kBestEffortLatencyTolerance};
}

// Looks for bit 1 of the attributes byte in the SuperSpeed capability of the BOS. The result
// depends on the descriptors alone, not on whether the feature is enabled.
bool DescriptorDevice::DeclaresLtm() const {
  constexpr uint8_t kSuperSpeedUsbType = 3;
  bool ltm = false;
  ForEachDescriptor(descriptors_.bos, [&](std::span<const uint8_t> d) {
    if (d[1] == descriptor_type::kDeviceCapability && d.size() >= 4 && d[2] == kSuperSpeedUsbType && (d[3] & 0x02))
      ltm = true;
  });
  return ltm;
}

bool DescriptorDevice::DeclaresHnp() const {
  constexpr uint8_t kOtgType = 0x09;
  constexpr uint8_t kHnp = 0x02;
  const Bytes* config = CurrentConfiguration();
  // Before a configuration is selected the first one stands in, because the OTG features are
  // accepted in that state too.
  if (!config && !descriptors_.configurations.empty()) config = &descriptors_.configurations.front();
  if (!config) return false;
  bool hnp = false;
  bool first = true;
  ForEachDescriptor(*config, [&](std::span<const uint8_t> d) {
    // Only the first OTG descriptor counts; a later one cannot change the answer, even if the
    // first is too short to carry the HNP bit.
    if (d[1] != kOtgType || !first) return;
    first = false;
    hnp = d.size() >= 3 && (d[2] & kHnp) != 0;
  });
  return hnp;
}

// The mere presence of the capability is enough. ResetSettings uses this for the initial value of
// ldmEnabled_.
bool DescriptorDevice::DeclaresPtm() const {
  constexpr uint8_t kPrecisionTimeMeasurementType = 0x0B;
  bool ptm = false;
  ForEachDescriptor(descriptors_.bos, [&](std::span<const uint8_t> d) {
    if (d[1] == descriptor_type::kDeviceCapability && d.size() >= 3 && d[2] == kPrecisionTimeMeasurementType)
      ptm = true;
  });
  return ptm;
}

// Both checks come before any change. Selecting the configuration already in use still resets
// alternates, halts and function suspend, while the remote wake and U1/U2 settings are not touched
// here. Value 0 takes the device back to Address.
DeviceReply DescriptorDevice::SetConfiguration(uint8_t value) {
  if (State() != DeviceState::Address && State() != DeviceState::Configured) return DeviceReply::Stall();
  if (value != 0 && !ConfigurationByValue(value)) return DeviceReply::Stall();
  configuration_ = value;
  alternates_.clear();
  halted_.clear();
  functionSuspend_.clear();
  SetState(value == 0 ? DeviceState::Address : DeviceState::Configured);
  return DeviceReply::Ack();
}

DeviceReply DescriptorDevice::SetInterface(uint16_t interface, uint16_t alternate) {
  const Bytes* config = CurrentConfiguration();
  if (!Configured(State()) || !config || interface > 0xFF || alternate > 0xFF) return DeviceReply::Stall();
  bool found = false;
  ForEachDescriptor(*config, [&](std::span<const uint8_t> d) {
    // Number and alternate must appear together in one descriptor; finding each in a different
    // descriptor is not enough.
    if (d[1] == descriptor_type::kInterface && d.size() >= 4 && d[2] == interface && d[3] == alternate) found = true;
  });
  if (!found) return DeviceReply::Stall();
  // Stored before the halts are swept, because EndpointExists reads alternates_ to decide which
  // endpoints remain.
  alternates_[static_cast<uint8_t>(interface)] = static_cast<uint8_t>(alternate);
  // A new alternate setting starts its endpoints afresh (USB 2.0 9.1.1.5).
  std::erase_if(halted_, [&](uint8_t endpoint) { return !EndpointExists(endpoint); });
  return DeviceReply::Ack();
}

// Unlike SetInterface this checks neither the state nor whether the alternate exists. An alternate
// the configuration lacks leaves the interface without endpoints, so their halts are dropped.
void DescriptorDevice::SelectAlternate(uint8_t interface, uint8_t alternate) {
  alternates_[interface] = alternate;
  std::erase_if(halted_, [&](uint8_t endpoint) { return !EndpointExists(endpoint); });
}

// Matches the value in byte 5, not the position in the list; with duplicates the first wins. The
// pointer refers into descriptors_ and is good only while that list is unchanged.
const Bytes* DescriptorDevice::ConfigurationByValue(uint8_t value) const {
  for (const Bytes& config : descriptors_.configurations)
    if (config.size() >= 9 && config[5] == value) return &config;
  return nullptr;
}

const Bytes* DescriptorDevice::CurrentConfiguration() const {
  return configuration_ == 0 ? nullptr : ConfigurationByValue(configuration_);
}

// False with no configuration selected. Any alternate setting with this number counts, whichever
// one is current.
bool DescriptorDevice::InterfaceExists(uint8_t number) const {
  const Bytes* config = CurrentConfiguration();
  if (!config) return false;
  bool found = false;
  ForEachDescriptor(*config, [&](std::span<const uint8_t> d) {
    if (d[1] == descriptor_type::kInterface && d.size() >= 3 && d[2] == number) found = true;
  });
  return found;
}

// Takes the full address with its direction bit. If interface 1 has no endpoints in alternate 0
// and 0x81 in alternate 1, then 0x81 exists only after alternate 1 is selected.
bool DescriptorDevice::EndpointExists(uint8_t address) const {
  if ((address & 0x7F) == 0) return true;
  const Bytes* config = CurrentConfiguration();
  if (!config || !Configured(State())) return false;
  // Endpoints belong to the interface descriptor before them; only those of
  // each interface's current alternate setting exist.
  bool inCurrentAlternate = false;
  bool found = false;
  ForEachDescriptor(*config, [&](std::span<const uint8_t> d) {
    if (d[1] == descriptor_type::kInterface && d.size() >= 4) {
      const auto current = alternates_.find(d[2]);
      // An interface without an entry is in alternate 0, its setting after SET_CONFIGURATION.
      inCurrentAlternate = d[3] == (current == alternates_.end() ? 0 : current->second);
    } else if (d[1] == descriptor_type::kEndpoint && d.size() >= 3 && inCurrentAlternate && d[2] == address) {
      found = true;
    }
  });
  return found;
}

// Bit 5 of the configuration's attributes byte, so 0xA0 gives true and 0xC0 false. An unconfigured
// device is judged by its first configuration.
bool DescriptorDevice::SupportsRemoteWake() const {
  const Bytes* config = CurrentConfiguration();
  if (!config && !descriptors_.configurations.empty()) config = &descriptors_.configurations.front();
  return config && config->size() >= 9 && ((*config)[7] & 0x20) != 0;
}

bool DescriptorDevice::SelfPowered() const {
  // An explicit setting in the descriptor set overrides bit 6 of the configuration's attributes.
  if (descriptors_.selfPowered) return *descriptors_.selfPowered;
  const Bytes* config = CurrentConfiguration();
  if (!config && !descriptors_.configurations.empty()) config = &descriptors_.configurations.front();
  return config && config->size() >= 9 && ((*config)[7] & 0x40) != 0;
}

// For a SuperSpeed device, the speed it falls back to on a USB 2 link: the highest USB 2 speed its
// BOS lists. A speed mask of 0x000E has bits 1, 2 and 3 set and gives High. If no USB 2 speed is
// listed, the base class decides.
UsbSpeed DescriptorDevice::Usb2Speed() const {
  constexpr uint8_t kSuperSpeedType = 3;
  if (!IsSuperSpeedFamily(Speed())) return Speed();
  std::optional<UsbSpeed> best;
  ForEachDescriptor(descriptors_.bos, [&](std::span<const uint8_t> d) {
    if (best || d[1] != descriptor_type::kDeviceCapability || d.size() < 6 || d[2] != kSuperSpeedType) return;
    const uint16_t speeds = static_cast<uint16_t>(d[4] | d[5] << 8);
    if (speeds & 0x4) best = UsbSpeed::High;
    else if (speeds & 0x2) best = UsbSpeed::Full;
    else if (speeds & 0x1) best = UsbSpeed::Low;
  });
  return best.value_or(DeviceModel::Usb2Speed());
}

std::optional<uint32_t> DescriptorDevice::ReceiveSublinkAttribute(UsbSpeed linkSpeed) const {
  return SublinkSpeedAttribute(*this, linkSpeed, false);
}

// True if a USB 2.0 Extension capability has its LPM bit set. Devices not built from descriptors
// report false.
bool SupportsLpm(const DeviceModel& device) {
  constexpr uint8_t kUsb2ExtensionType = 2;
  const auto* described = dynamic_cast<const DescriptorDevice*>(&device);
  if (!described) return false;
  bool lpm = false;
  ForEachDescriptor(described->Descriptors().bos, [&](std::span<const uint8_t> d) {
    if (d[1] == descriptor_type::kDeviceCapability && d.size() >= 7 && d[2] == kUsb2ExtensionType &&
        (d[3] & 0x02) != 0)
      lpm = true;
  });
  return lpm;
}

// The sources are asked in order of precedence: the device's own answer, then the knob, then the
// BOS. With l1AcceptsFrom at 4, a BESL of 3 gets 2 (NYET) and a BESL of 4 gets 1 (accepted).
uint8_t L1Answer(const DeviceModel& device, uint8_t besl) {
  constexpr uint8_t kAccepted = 1, kNyet = 2, kNoAnswer = 4;
  if (const std::optional<uint8_t> answer = device.LpmAnswer()) return *answer;
  const auto* described = dynamic_cast<const DescriptorDevice*>(&device);
  if (!described) return kNoAnswer;
  const WakeKnobs& knobs = described->WakeKnobsOf();
  if (knobs.l1Answer) return *knobs.l1Answer;
  if (!SupportsLpm(device)) return kNoAnswer;
  if (knobs.l1AcceptsFrom && besl < *knobs.l1AcceptsFrom) return kNyet;
  return kAccepted;
}

bool SignalsL1Resume(const DeviceModel& device) {
  const auto* described = dynamic_cast<const DescriptorDevice*>(&device);
  return described != nullptr && described->SignalsL1Resume();
}

// Returns the first attribute in the SuperSpeedPlus capability whose direction and protocol fit
// the link, as the raw 32-bit word.
std::optional<uint32_t> SublinkSpeedAttribute(const DeviceModel& device, UsbSpeed linkSpeed, bool transmit) {
  constexpr uint8_t kSuperSpeedPlusType = 0x0A;
  constexpr size_t kAttributesAt = 12;
  const auto* described = dynamic_cast<const DescriptorDevice*>(&device);
  if (!described || !IsSuperSpeedFamily(linkSpeed)) return std::nullopt;
  // Protocol 0 is SuperSpeed, used by both Gen 1 link forms; the other speeds of the family use 1,
  // SuperSpeedPlus.
  const uint32_t protocol = (linkSpeed == UsbSpeed::Super || linkSpeed == UsbSpeed::Gen1x2) ? 0 : 1;
  std::optional<uint32_t> found;
  ForEachDescriptor(described->Descriptors().bos, [&](std::span<const uint8_t> d) {
    if (found || d[1] != descriptor_type::kDeviceCapability || d.size() < kAttributesAt || d[2] != kSuperSpeedPlusType)
      return;
    // The field holds the count less one. The loop also stops at what the descriptor has room for:
    // 20 bytes hold (20 - 12) / 4 = 2 attributes, even if the field claims four.
    const size_t claimed = (d[4] & 0x1Fu) + 1u;
    const size_t fits = (d.size() - kAttributesAt) / 4;
    for (size_t i = 0; i < std::min(claimed, fits) && !found; ++i) {
      const size_t at = kAttributesAt + 4 * i;
      // The top byte is made unsigned before its shift, since shifting it as an int could reach
      // the sign bit.
      const uint32_t attribute = static_cast<uint32_t>(d[at] | d[at + 1] << 8 | d[at + 2] << 16) |
                                 static_cast<uint32_t>(d[at + 3]) << 24;
      const bool isTransmit = (attribute & 0x80u) != 0;
      if (isTransmit == transmit && ((attribute >> 14) & 3u) == protocol) found = attribute;
    }
  });
  return found;
}

namespace {

// A sublink speed attribute as a faulty device states it: LSE (bits 4-5),
// lane count less one (bits 10-13), LP (bits 14-15), LSM (bits 16-31).
uint32_t MisstatedByFault(uint32_t attribute, const DeviceModel& device) {
  switch (device.SublinkNoticeFaultOf()) {
    case SublinkNoticeFault::None: return attribute;
    case SublinkNoticeFault::LseMbps:
      // Restates the speed in Mb/s: a mantissa of 10 becomes 10000 and the exponent becomes 2. The
      // mask first clears both fields and keeps the rest.
      return (attribute & 0x0000FFCFu) | (2u << 4) | (((attribute >> 16) * 1000u) & 0xFFFFu) << 16;
    case SublinkNoticeFault::LpSuperSpeed: return attribute & ~(3u << 14);
    case SublinkNoticeFault::TwoLanes: return (attribute & ~(0xFu << 10)) | (1u << 10);
  }
  return attribute;
}

}  // namespace

// Builds the receive notice and then the transmit notice for the speed the link actually runs at.
// A plain SuperSpeed link, a slower one, or a device with no matching receive attribute sends
// none.
std::vector<SublinkSpeedNotice> SublinkSpeedNotices(const DeviceModel& device) {
  // DEV_NOTIFICATION (6) in bits 0-3, SUBLINK_SPEED (5) in bits 4-7; TPF
  // (bit 31): another notification follows at once.
  constexpr uint32_t kHeader = 0x6u | (0x5u << 4);
  constexpr uint32_t kMoreNotifications = 1u << 31;
  constexpr uint32_t kTransmit = 1u << 7;
  const UsbSpeed speed = device.LinkSpeed();
  if (!IsSuperSpeedFamily(speed) || speed == UsbSpeed::Super) return {};
  const std::optional<uint32_t> rx = device.ReceiveSublinkAttribute(speed);
  if (!rx) return {};
  // A BOS that lists the receive side only: the transmit side is its mirror.
  uint32_t tx = SublinkSpeedAttribute(device, speed, true).value_or(*rx | kTransmit);
  // Makes the transmit speed differ from what was declared: a mantissa of 5 becomes 10, and any
  // other becomes 5.
  if (device.SublinkSpeedDisagrees()) {
    const uint32_t mantissa = tx >> 16;
    tx = (tx & 0xFFFFu) | ((mantissa == 5 ? 10u : 5u) << 16);
  }
  const uint32_t lanes = (LaneCount(speed) - 1) << 10;
  // The lane count of the actual link replaces the declared one before the fault is applied; the
  // other way round, it would overwrite the lane count that TwoLanes misstates.
  const auto told = [&](uint32_t attribute) { return MisstatedByFault((attribute & ~(0xFu << 10)) | lanes, device); };
  // Only the first word carries the more-follows bit, which ties the order of the pair to its
  // headers.
  return {{kHeader | kMoreNotifications, told(*rx)}, {kHeader, told(tx)}};
}

}  // namespace rigsim
