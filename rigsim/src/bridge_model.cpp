/*
 * Simulates a USB bridge that takes 8-byte commands through a class control request and answers
 * them through an interrupt IN endpoint. PpmCommand checks a command against the current stage,
 * Take carries it out, and Reply puts the answer in a queue that Transfer empties from the front.
 * The stage runs from Idle through Processing, while the answer waits to be read, to AwaitingAck,
 * until the host acknowledges it. Connector changes and wake notices share that queue, so one late
 * entry holds back those behind it. Settings in spec_ bend single rules so that a test can see how
 * a host copes with a faulty bridge.
 */
#include <rigsim/bridge_model.h>

#include <platform/clock.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

namespace rigsim {

namespace {

constexpr uint8_t kPpmRequestType = 0x21;  // host to device, class, interface
constexpr uint8_t kPpmRequest = 0x01;
constexpr uint16_t kPpmBlockLength = 8;
constexpr uint8_t kBridgeInterfaceClass = 0x12;
constexpr uint8_t kInterruptType = 3;
constexpr uint8_t kLinkU0 = 0;
constexpr uint8_t kLinkU3 = 3;
constexpr uint8_t kPpmNotification = 0x01;
constexpr size_t kMaxQueued = 16;      // answers nobody reads stay bounded
constexpr size_t kMaxRecorded = 1024;  // so does the record of commands
constexpr uint16_t kCommandCompletedEnable = 0x0001;
constexpr size_t kCapabilityBytes = 16;
constexpr size_t kConnectorStatusBytes = 9;
constexpr size_t kErrorStatusBytes = 16;
constexpr uint8_t kTransactionError = 0x08;  // the status byte of a transaction error

// The first interrupt IN endpoint after the bridge interface (alternate
// setting 0) in the first configuration, or 0.
uint8_t FindNotificationEndpoint(const DescriptorSet& set, uint8_t interface) {
  uint8_t found = 0;
  if (set.configurations.empty()) return found;
  bool inBridge = false;
  // An interface descriptor of full length turns inBridge on or off, so endpoints of other
  // interfaces or alternate settings are passed over. The size checks keep d[2] to d[5] within
  // short descriptors.
  ForEachDescriptor(set.configurations.front(), [&](std::span<const uint8_t> d) {
    if (d[1] == descriptor_type::kInterface && d.size() >= 9)
      inBridge = d[2] == interface && d[3] == 0 && d[5] == kBridgeInterfaceClass;
    // Bit 7 of the address marks IN and the low two attribute bits give the transfer type: address
    // 0x81 with attributes 0x03 matches, 0x01 with 0x03 does not. The test on found keeps the
    // first match.
    if (inBridge && found == 0 && d[1] == descriptor_type::kEndpoint && d.size() >= 7 && (d[2] & 0x80) != 0 &&
        (d[3] & 0x03) == kInterruptType)
      found = d[2];
  });
  return found;
}

// Whether the Bridge Capability descriptor (21h, 7 bytes) after the bridge
// interface in the first configuration has the PAM bit (bmAttributes bit 1).
bool FindPam(const DescriptorSet& set, uint8_t interface) {
  bool pam = false;
  if (set.configurations.empty()) return pam;
  bool inBridge = false;
  ForEachDescriptor(set.configurations.front(), [&](std::span<const uint8_t> d) {
    if (d[1] == descriptor_type::kInterface && d.size() >= 9)
      inBridge = d[2] == interface && d[3] == 0 && d[5] == kBridgeInterfaceClass;
    constexpr uint8_t kBridgeCapabilityType = 0x21;
    // The value is assigned, not merged, so with several such descriptors after the interface the
    // last one decides.
    if (inBridge && d[1] == kBridgeCapabilityType && d.size() >= 7) pam = (d[6] & 0x02) != 0;
  });
  return pam;
}

// The notification head, the CCI, the data, and `trailing` bytes beyond it (a knob).
std::vector<uint8_t> AnswerBytes(uint32_t cci, std::span<const uint8_t> data, uint8_t trailing = 0) {
  // Four head bytes, the CCI with its lowest byte first, then the data: a 9-byte connector status
  // makes 4 + 4 + 9 = 17 bytes before any trailing ones.
  std::vector<uint8_t> bytes = {kPpmNotification, 0, 0, 0};
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(cci >> (8 * i)));
  bytes.insert(bytes.end(), data.begin(), data.end());
  bytes.insert(bytes.end(), trailing, 0xA5);
  return bytes;
}

// Puts the length in bits 8 to 15, so 9 bytes give 0x900. The length must stay below 256 and those
// bits of cci must be clear, because the two are merged with OR.
uint32_t WithDataLength(uint32_t cci, size_t length) { return cci | static_cast<uint32_t>(length) << 8; }

// A connector capability's power roles (its second byte).
constexpr uint8_t kProvider = 0x01;
constexpr uint8_t kConsumer = 0x02;
// Fixed supplies: 5 V at 3 A offered (dual-role power, USB communications
// capable), and asked for; 9 V at 3 A offered.
constexpr uint32_t kFixed5V3ASource = 0x2601912C;
// The low ten bits count 10 mA steps and the next ten count 50 mV steps: 0x12C is 300, so 3 A, and
// 0x2D12C >> 10 is 180, so 9 V.
constexpr uint32_t kFixed9V3ASource = 0x0002D12C;
constexpr uint32_t kFixed5V3ASink = 0x0001912C;
constexpr size_t kMostPdos = 7;

}  // namespace

// Members are initialized in the order the class declares them, so spec_ must be declared ahead of
// the three members computed from it here. The descriptors are read back through the base class,
// which is built first.
BridgeModel::BridgeModel(std::string name, UsbSpeed speed, DescriptorSet descriptors, BridgeSpec bridge,
                         std::vector<FaultRule> faults)
    : DescriptorDevice(std::move(name), speed, std::move(descriptors), std::move(faults)),
      spec_(std::move(bridge)),
      notificationEndpoint_(FindNotificationEndpoint(Descriptors(), spec_.interface)),
      pamSupported_(FindPam(Descriptors(), spec_.interface)),
      relay_(spec_.pdRelay) {
  if (spec_.ppm.capability.empty()) {
    // Battery Charging, USB Power Delivery and VBUS as its power, the
    // connectors, BC 1.2, PD 3.0 and Type-C 2.0.
    spec_.ppm.capability = {0x06, 0x40, 0x00, 0x00, spec_.ppm.connectors, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x20, 0x01, 0x00, 0x03, 0x00, 0x02};
  }
  // A given capability that is too short is filled up with zeros and one that is too long is cut.
  spec_.ppm.capability.resize(kCapabilityBytes);
  connectors_.resize(spec_.ppm.connectors);
  // Both vectors get the same length, so connector n is entry n - 1 in each. Specifications beyond
  // the connector count are dropped and absent ones are default ones.
  spec_.connectors.resize(connectors_.size());
  for (size_t i = 0; i < connectors_.size(); ++i) {
    ConnectorSpec& c = spec_.connectors[i];
    // Set directly, without AttachPartner: no change bit is raised for a partner present from the
    // start, and its kind is not checked against the known ones.
    connectors_[i].partner = c.attached;
    if (!c.capability) c.capability = spec_.ppm.connectorCapability;
    // The default supplies follow the power roles, so the capability must have been filled in by
    // the line before. Lists given in the specification are kept as they are.
    if (c.sourcePdos.empty() && ((*c.capability)[1] & kProvider) != 0) c.sourcePdos = {kFixed5V3ASource};
    if (c.sinkPdos.empty() && ((*c.capability)[1] & kConsumer) != 0) c.sinkPdos = {kFixed5V3ASink};
  }
}

// Forgets what the host set up and what it has not yet read, but leaves partners, swapped power
// roles, the command record and the per-command counts alone. Answer ids go on counting too, so an
// old id is not given out again.
void BridgeModel::ResetPpm() {
  notificationEnable_ = 0;
  errorInformation_ = 0;
  queue_.clear();
  stage_ = Stage::Idle;
  current_ = 0;
  carried_ = 0;
  echo_.clear();
  for (ConnectorState& c : connectors_) c.changes = 0;
  notifiedConnector_ = 0;
}

void BridgeModel::OnAttach(UsbSpeed linkSpeed) {
  DescriptorDevice::OnAttach(linkSpeed);
  ResetPpm();
  linkState_ = kLinkU0;
}

void BridgeModel::OnBusReset() {
  DescriptorDevice::OnBusReset();
  ResetPpm();  // answers not yet read are lost with the reset
  // Must follow ResetPpm, which turns the notifications off.
  if (spec_.ppm.faults.notifiesAfterBusReset) notificationEnable_ = kCommandCompletedEnable;
}

void BridgeModel::OnLinkStateChanged(uint8_t linkState) {
  // Read before the base class handles the change, so that it still shows the state being left.
  const bool wasAsleep = OwnLinkState() == kLinkU3;
  DescriptorDevice::OnLinkStateChanged(linkState);
  // What waited for the link to come back is due as soon as the bridge
  // signals resume.
  if (wasAsleep && linkState != kLinkU3)
    for (Answer& answer : queue_) answer.dueMs = std::min(answer.dueMs, kx::platform::MonotonicMs());
  // Going 3, 15, 0: at 15 the queued answers become due while linkState_ stays 3; at 0 the link
  // counts as woken and the wake notice is queued. A reset in between has cleared
  // notificationEnable_, and then no notice is sent.
  const bool woke = linkState_ == kLinkU3 && linkState == kLinkU0;
  // Resume (15) lies between U3 and U0: the bridge counts as asleep until U0.
  if (linkState == kLinkU3 || linkState == kLinkU0) linkState_ = linkState;
  if (woke && notificationEnable_ != 0 && !spec_.noWakeNotification) Notify(kWakeConnector << 1, {}, 0);
}

DeviceReply BridgeModel::Standard(const SetupPacket& setup, std::span<uint8_t> data) {
  // The low byte of wIndex names the interface, so a command for another interface goes on to
  // PdData and then to the base class.
  if (setup.bmRequestType == kPpmRequestType && setup.bRequest == kPpmRequest &&
      (setup.wIndex & 0xFF) == spec_.interface)
    return PpmCommand(setup, data);
  if (auto reply = PdData(setup, data)) return *reply;
  return DescriptorDevice::Standard(setup, data);
}

namespace {
// Commands with a normal answer that must be acknowledged. Code 0 is excluded because current_ is
// 0 while no command has been taken since the last reset; the other three have rules of their own
// in Admits and Take.
bool IsOrdinary(uint8_t code) {
  return code != 0 && code != BridgeModel::kPpmReset && code != BridgeModel::kCancel &&
         code != BridgeModel::kAckPcrPan;
}
constexpr uint8_t kAckCommandCompletedBit = 0x02;
constexpr uint8_t kAckConnectorChangeBit = 0x01;
}  // namespace

// A malformed request is stalled before it is recorded or counted. After that the order is record,
// planned failure, stage check and execution, so a command refused for its stage still appears in
// the record and in the counts.
DeviceReply BridgeModel::PpmCommand(const SetupPacket& setup, std::span<const uint8_t> block) {
  if (State() != DeviceState::Configured || setup.wLength != kPpmBlockLength || setup.wValue != 0 ||
      block.size() < kPpmBlockLength)
    return DeviceReply::Stall();
  std::array<uint8_t, 8> command{};
  std::copy_n(block.begin(), command.size(), command.begin());
  if (commands_.size() < kMaxRecorded) commands_.push_back(command);
  // Counted per command code, so a failure rule with at = 2 hits the second command of that code,
  // whatever other commands came between. Counting goes on after the record is full.
  const uint32_t nth = ++received_[command[0]];
  const auto failure = std::find_if(spec_.ppm.failCommands.begin(), spec_.ppm.failCommands.end(),
                                    [&](const CommandFailure& f) { return f.command == command[0] && f.at == nth; });
  if (failure != spec_.ppm.failCommands.end()) {
    // Stall and Error return before the stage is touched, as if the command had not arrived. The
    // remaining kind lets it be carried out and loses its answer afterwards.
    if (failure->how == CommandFailure::How::Stall) return DeviceReply::Stall();
    if (failure->how == CommandFailure::How::Error) return DeviceReply::Error(kTransactionError);
  }
  // A silent bridge takes every command and never answers, rules aside.
  if (!spec_.silent && !Admits(block)) {
    if (spec_.ppm.faults.secondCommandChangesAnswer && IsOrdinary(block[0]) && stage_ == Stage::Processing)
      ReplaceOutstandingAnswer(block);
    return DeviceReply::Stall();
  }
  if (spec_.silent) {
    // The result is dropped, but effects such as a new notification setting or recorded errors
    // remain. Without Reply the stage does not move.
    Execute(block);
    return DeviceReply::Ack(kPpmBlockLength);
  }
  Take(block);
  if (failure != spec_.ppm.failCommands.end()) LoseAnswer();
  return DeviceReply::Ack(kPpmBlockLength);
}

void BridgeModel::LoseAnswer() {
  // The stage then moves on just as it does when Transfer delivers the answer, so an
  // acknowledgement is admitted although the host read nothing.
  std::erase_if(queue_, [&](const Answer& a) { return a.id == currentId_; });
  // The PPM believes it sent it.
  if (stage_ == Stage::Processing) stage_ = currentAwaitsAck_ ? Stage::AwaitingAck : Stage::Idle;
}



// With no faults set, a reset is taken at any stage, a cancel while an ordinary command is
// outstanding, an acknowledgement of a completed command in AwaitingAck, and other commands in
// Idle. PpmCommand turns false into a stall.
bool BridgeModel::Admits(std::span<const uint8_t> block) const {
  const PpmRuleFaults& faults = spec_.ppm.faults;
  switch (block[0]) {
    case kPpmReset:
      return true;
    case kCancel:
      if (IsOrdinary(current_) && stage_ != Stage::Idle) return true;
      if (faults.cancelDuringCancel && current_ == kCancel && stage_ != Stage::Idle) return true;
      if (faults.cancelDuringAcknowledge && current_ == kAckPcrPan && stage_ == Stage::Processing) return true;
      if (faults.cancelDuringReset && current_ == kPpmReset && stage_ == Stage::Processing) return true;
      return faults.cancelWhenIdle && stage_ == Stage::Idle;
    case kAckPcrPan:
      if ((block[2] & kAckCommandCompletedBit) != 0) {
        if (stage_ == Stage::AwaitingAck) return true;
        if (faults.ackAfterAck && stage_ == Stage::Idle && current_ == kAckPcrPan) return true;
        return faults.ackAfterReset && stage_ == Stage::Idle && current_ == kPpmReset;
      }
      // An acknowledgement without the command-completed bit, such as one for a connector change,
      // has to wait only while an answer is still being processed.
      return stage_ != Stage::Processing;
    default:
      return stage_ == Stage::Idle ||
             (faults.acceptsSecondCommand && IsOrdinary(current_) && stage_ == Stage::Processing);
  }
}

void BridgeModel::ReplaceOutstandingAnswer(std::span<const uint8_t> block) {
  // Carry skips the parameter checks of Execute but does apply the second command's effects. The
  // queued answer keeps its id and due time, so the first command seems to be answered with the
  // second one's result.
  const auto [cci, data] = Carry(block);
  for (Answer& answer : queue_)
    if (answer.id == currentId_) answer.bytes = AnswerBytes(cci, data, spec_.ppm.trailingBytes);
}

void BridgeModel::Requeue(const std::vector<uint8_t>& bytes) {
  // Unlike Notify, this sets no id, and Take looks for an echo under id 0. A full queue drops the
  // repeat.
  if (bytes.empty() || queue_.size() >= kMaxQueued) return;
  Answer answer;
  answer.dueMs = kx::platform::MonotonicMs() + spec_.ppm.processingMs;
  answer.bytes = bytes;
  queue_.push_back(std::move(answer));
}

// current_ must already name the command, since the extra answer bits are looked up by it. The id
// and bytes are stored before queuing: the id lets Transfer and LoseAnswer find this answer, and
// the bytes let Take repeat it even after it was read.
void BridgeModel::Reply(uint32_t cci, std::span<const uint8_t> data, bool always, bool awaitsAck) {
  if (const auto extra = spec_.ppm.answerBits.find(current_); extra != spec_.ppm.answerBits.end()) cci |= extra->second;
  currentId_ = nextId_++;
  currentBytes_ = AnswerBytes(cci, data, spec_.ppm.trailingBytes);
  currentAwaitsAck_ = awaitsAck;
  // Execute has already applied the new setting, so a command that turns completion notices on is
  // answered and one that turns them off is not, unless this fault is set.
  const bool completionOffAnswered =
      spec_.ppm.faults.answersWithCompletionOff && current_ == kSetNotificationEnable;
  const bool notified = (always || (notificationEnable_ & kCommandCompletedEnable) != 0 || completionOffAnswered) &&
                        Notify(cci, data, spec_.ppm.processingMs, currentId_);
  // An answer nobody is told of counts as sent at once.
  stage_ = notified ? Stage::Processing : (awaitsAck ? Stage::AwaitingAck : Stage::Idle);
}

// Expects a command that Admits let through. It withdraws the outstanding answer on a reset or
// cancel, stops a running echo, and then handles the reset, cancel, acknowledgement and ordinary
// commands in turn.
void BridgeModel::Take(std::span<const uint8_t> block) {
  const PpmRuleFaults& faults = spec_.ppm.faults;
  const uint8_t code = block[0];
  const uint8_t before = current_;
  const Stage stageBefore = stage_;
  // The outstanding command's answer a faulty PPM sends after the reset's
  // or the cancel's, whether or not it went out already.
  const bool outstanding = IsOrdinary(before) && stageBefore != Stage::Idle;
  std::vector<uint8_t> repeated;
  if (outstanding && (code == kPpmReset || code == kCancel)) {
    // Copied before Reply overwrites currentBytes_ and currentId_.
    repeated = currentBytes_;
    std::erase_if(queue_, [&](const Answer& a) { return a.id == currentId_; });
  }
  if (!echo_.empty()) {
    std::erase_if(queue_, [&](const Answer& a) { return a.id == 0 && a.bytes == echo_; });
    echo_.clear();
  }
  const bool echoes = !repeated.empty() && faults.echoesDroppedAnswer;
  if (code == kPpmReset) {
    ResetPpm();
    // ResetPpm cleared current_, so it is set again afterwards; Admits and the next
    // acknowledgement look at it.
    current_ = kPpmReset;
    uint32_t cci = faults.resetWithoutResetCompleted ? 0 : kResetCompleted;
    if (faults.resetWithBusy) cci |= kBusy;
    // Sent regardless of the notification setting, which the reset has just cleared. It awaits no
    // acknowledgement, so the stage returns to Idle once it is read.
    Reply(cci, {}, true, false);
    if (outstanding && faults.answerAfterReset) Requeue(repeated);
    if (echoes) {
      echo_ = repeated;
      Requeue(echo_);
    }
    // Set after ResetPpm, which zeroes it. The next command other than a reset takes the bit into
    // its answer and clears it, so it lingers for one command.
    carried_ = faults.resetCompletedKept ? kResetCompleted : 0;
    return;
  }
  const uint32_t carried = std::exchange(carried_, 0);
  if (code == kCancel) {
    if (!IsOrdinary(current_) && stage_ != Stage::Idle) {
      // Only a faulty PPM gets here: the reset, cancel or acknowledgement stays outstanding.
      Notify(kCommandCompleted | carried, {}, spec_.ppm.processingMs);
      return;
    }
    current_ = kCancel;
    uint32_t cci = kCommandCompleted | carried;
    // A cancel taken while idle cancelled nothing, so it is answered as completed without this
    // bit.
    if (outstanding && !faults.cancelWithoutCancelCompleted) cci |= kCancelCompleted;
    Reply(cci, {}, false, true);
    if (outstanding && faults.answerAfterCancel) Requeue(repeated);
    if (echoes) {
      echo_ = repeated;
      Requeue(echo_);
    }
    return;
  }
  if (code == kAckPcrPan) {
    if ((block[2] & kAckConnectorChangeBit) != 0 && notifiedConnector_ != 0) {
      // All change bits of the reported connector go at once. Clearing notifiedConnector_ lets the
      // NotifyConnectorChange call further down report the next connector.
      connectors_[notifiedConnector_ - 1].changes = 0;
      notifiedConnector_ = 0;
    }
    if ((block[2] & kAckCommandCompletedBit) != 0 && stageBefore == Stage::AwaitingAck) {
      // A completed, acknowledged GET_ERROR_STATUS has reported the errors.
      if (before == kGetErrorStatus) errorInformation_ = 0;
    }
    current_ = kAckPcrPan;
    if (spec_.ppm.silentAcknowledge) {
      stage_ = Stage::Idle;
      return;
    }
    // A faulty PPM that takes an acknowledgement of its reset answers it as
    // it answers the reset, notifications enabled or not.
    const bool afterReset = before == kPpmReset && stageBefore == Stage::Idle;
    const uint32_t acknowledged = faults.ackWithoutAcknowledgeCommand ? 0 : kAcknowledgeCommand;
    Reply(acknowledged | carried, {}, afterReset, false);
    carried_ = faults.acknowledgeCommandKept ? kAcknowledgeCommand : 0;
    // Called after Reply, so the answer to the acknowledgement is queued ahead of the next
    // connector notice.
    NotifyConnectorChange();
    return;
  }
  current_ = code;
  const auto [cci, data] = Execute(block);
  Reply(cci | carried, data, false, true);
}

// Checks the command, then lets Carry do the work. A failed check adds to errorInformation_, where
// GET_ERROR_STATUS finds it, and gives an error answer without data.
std::pair<uint32_t, std::vector<uint8_t>> BridgeModel::Execute(std::span<const uint8_t> block) {
  const uint8_t code = block[0];
  const uint8_t connector = block[2] & 0x7F;
  const PpmRuleFaults& faults = spec_.ppm.faults;
  const bool withConnector = code == kGetConnectorCapability || code == kGetConnectorStatus || code == kGetPdos;
  const bool known = code == kPpmReset || code == kAckPcrPan || code == kSetNotificationEnable ||
                     code == kGetCapability || withConnector || code == kGetErrorStatus;
  if (faults.errorsNotKept && code != kGetErrorStatus) errorInformation_ = 0;
  const bool lengthIgnored = (code == kGetCapability && faults.capabilityIgnoresDataLength) ||
                             (code == kGetConnectorCapability && faults.connectorCapabilityIgnoresDataLength);
  uint16_t error = 0;
  // Errors add up: GET_CONNECTOR_STATUS with a non-zero second byte and connector 0 records both
  // invalid parameters and a non-existent connector, unless a fault alters the first.
  if (block[1] != 0 && !lengthIgnored) error |= faults.badParameterAsConnector ? kNonExistentConnector : kInvalidParameters;
  if (!known) error |= kUnrecognizedCommand;
  const bool zeroAnswered = code == kGetPdos && connector == 0 && faults.pdosForConnectorZero;
  if (withConnector && (connector == 0 || connector > spec_.ppm.connectors) && !zeroAnswered)
    error |= kNonExistentConnector;
  // Pdos changes no state, so it can run here for its error alone and again in Carry for the data.
  if (code == kGetPdos && error == 0) error = Pdos(block).first;
  if (error != 0) {
    if (faults.reservedErrorBit) error |= kReservedErrorBit;
    errorInformation_ |= error;
    return {kCommandCompleted | kError, {}};
  }
  auto answer = Carry(block);
  // The error knob: the command is carried out, then reported as failed.
  if (const auto knob = spec_.ppm.commandErrors.find(code); knob != spec_.ppm.commandErrors.end()) {
    errorInformation_ |= knob->second;
    return {kCommandCompleted | kError, {}};
  }
  return answer;
}

// Applies a command without judging it, because ReplaceOutstandingAnswer calls it with blocks that
// Execute has not checked.
std::pair<uint32_t, std::vector<uint8_t>> BridgeModel::Carry(std::span<const uint8_t> block) {
  const uint8_t code = block[0];
  std::vector<uint8_t> data;
  switch (code) {
    case kPpmReset:
      ResetPpm();
      return {kResetCompleted, {}};
    case kAckPcrPan:
      return {kAcknowledgeCommand, {}};  // the last failure's details stay for GET_ERROR_STATUS
    case kSetNotificationEnable:
      // Low byte first: bytes 0x01 and 0x40 give 0x4001. Changes that were pending while disabled
      // are reported right away, and that notice is queued ahead of this command's own answer.
      notificationEnable_ = static_cast<uint16_t>(block[2] | (block[3] << 8));
      NotifyConnectorChange();
      break;
    case kGetCapability:
      data = spec_.ppm.capability;
      break;
    case kGetConnectorCapability: {
      const uint8_t n = block[2] & 0x7F;
      // The range is checked here because not every caller has done so. The optional is filled for
      // each connector by the constructor.
      const std::array<uint8_t, 2> capability =
          n >= 1 && n <= spec_.connectors.size() ? *spec_.connectors[n - 1].capability : spec_.ppm.connectorCapability;
      data.assign(capability.begin(), capability.end());
      break;
    }
    case kGetPdos:
      data = Pdos(block).second;
      break;
    case kGetConnectorStatus:
      data = ConnectorStatus(block[2] & 0x7F);
      break;
    case kGetErrorStatus:
      data.assign(kErrorStatusBytes, 0);
      // Reading leaves the errors in place; Take clears them when the completed command is
      // acknowledged.
      data[0] = static_cast<uint8_t>(errorInformation_);
      data[1] = static_cast<uint8_t>(errorInformation_ >> 8);
      return {WithDataLength(kCommandCompleted, data.size()), data};
    default:
      break;
  }
  return {WithDataLength(kCommandCompleted, data.size()), data};
}

// False means nothing was queued, and the callers rely on that: Reply then skips Processing, and
// NotifyConnectorChange keeps the change pending. Entries leave in order, so one due in 50 ms also
// delays a later one with no delay.
bool BridgeModel::Notify(uint32_t cci, std::span<const uint8_t> data, uint32_t delayMs, uint64_t id) {
  if (spec_.silent || notificationEndpoint_ == 0 || queue_.size() >= kMaxQueued) return false;
  Answer answer;
  answer.id = id;
  answer.dueMs = kx::platform::MonotonicMs() + delayMs;
  answer.bytes = AnswerBytes(cci, data, spec_.ppm.trailingBytes);
  queue_.push_back(std::move(answer));
  return true;
}

void BridgeModel::QueueNotification(std::vector<uint8_t> bytes, uint32_t delayMs) {
  if (spec_.silent || notificationEndpoint_ == 0 || queue_.size() >= kMaxQueued) return;
  // The bytes go out as given, with no head, CCI or trailing bytes added.
  queue_.push_back(Answer{kx::platform::MonotonicMs() + delayMs, std::move(bytes)});
}

namespace {
// What GET_CONNECTOR_STATUS shows of a plain USB device attached: USB
// Default operation, the USB partner flag, a UFP.
constexpr uint16_t kDefaultOperation = 0x0001;
constexpr uint16_t kUsbPartnerFlag = 1u << 5;
constexpr uint16_t kUfpAttached = 2u << 13;
constexpr uint16_t kDfpAttached = 1u << 13;
// A PD partner: PD operation, the connector the provider when a sink is attached.
constexpr uint16_t kPdOperation = 0x0003;
constexpr uint16_t kProviderDirection = 1u << 4;
// The Request Data Object of a contract at 5 V, 3 A, the first PDO.
constexpr uint32_t kRequestFirstPdo = 0x1304B12C;
// AttachPartner spells the same list in its error text, so a new kind belongs in both.
// ConnectorStatus shows a kind it does not name, such as hard-reset-generator, as a plain USB
// device.
constexpr const char* kPartnerKinds[] = {"device", "pd-source", "pd-sink", "hard-reset-generator", "auth-responder",
                                         "pd-device"};
// Kept at namespace scope so that functions returning a reference have an empty list that outlives
// the call.
const std::vector<uint32_t> kNoPdos;
const std::vector<uint32_t> kPdSourcePdos = {kFixed5V3ASource, kFixed9V3ASource};
const std::vector<uint32_t> kPdSinkPdos = {kFixed5V3ASink};
}  // namespace

const std::vector<uint32_t>& BridgeModel::PartnerPdos(std::string_view kind, bool source) {
  if (kind == "pd-source" && source) return kPdSourcePdos;
  if (kind == "pd-sink" && !source) return kPdSinkPdos;
  return kNoPdos;
}

const std::vector<uint32_t>& BridgeModel::ConnectorPdos(uint8_t connector, bool source) const {
  if (CheckConnector(connector)) return kNoPdos;
  const ConnectorSpec& c = spec_.connectors[connector - 1];
  return source ? c.sourcePdos : c.sinkPdos;
}

// Returns an error and no data, or 0 and the selected objects. An empty list is an error, but an
// offset past the end of a filled list gives 0 with no data.
std::pair<uint16_t, std::vector<uint8_t>> BridgeModel::Pdos(std::span<const uint8_t> block) const {
  uint8_t connector = block[2] & 0x7F;
  const bool partner = (block[2] & 0x80) != 0;
  const uint8_t offset = block[3];
  const bool source = (block[4] & 0x04) != 0;
  // The count is stored less one, across the top three bits of byte 4 and the low five of byte 5:
  // 0x64 and 0x00 ask for 3 + 1 = 4 objects, and the 0x04 bit in 0x64 selects source ones.
  const size_t asked = static_cast<size_t>(((block[4] >> 5) | ((block[5] & 0x1F) << 3)) + 1);
  if (connector == 0 && spec_.ppm.faults.pdosForConnectorZero) connector = 1;
  if (CheckConnector(connector)) return {kNonExistentConnector, {}};
  const std::vector<uint32_t>& pdos =
      partner ? PartnerPdos(connectors_[connector - 1].partner, source) : ConnectorPdos(connector, source);
  if (pdos.empty()) return {kInvalidParameters, {}};
  std::vector<uint8_t> data;
  // With offset 1, four asked for and two in the list, one object is returned, as 4 bytes with the
  // lowest first. At most seven are returned, whatever was asked.
  for (size_t i = offset; i < pdos.size() && i - offset < std::min(asked, kMostPdos); ++i)
    for (int b = 0; b < 4; ++b) data.push_back(static_cast<uint8_t>(pdos[i] >> (8 * b)));
  if (partner && spec_.ppm.faults.partnerPdosLengthOff) data.push_back(0);
  return {0, data};
}

// Connectors count from 1. A value is the description of the problem, so callers treat a filled
// result as failure and may index with connector - 1 after an empty one.
std::optional<std::string> BridgeModel::CheckConnector(uint8_t connector) const {
  if (connector == 0 || connector > connectors_.size())
    return "the bridge has no connector " + std::to_string(connector) + " (it has " +
           std::to_string(connectors_.size()) + ")";
  return std::nullopt;
}

std::optional<std::string> BridgeModel::AttachPartner(uint8_t connector, std::string_view kind) {
  if (auto problem = CheckConnector(connector)) return problem;
  if (std::find(std::begin(kPartnerKinds), std::end(kPartnerKinds), kind) == std::end(kPartnerKinds))
    return "unknown partner kind \"" + std::string(kind) +
           "\" (known: device, pd-source, pd-sink, hard-reset-generator, auth-responder, pd-device)";
  ConnectorState& c = connectors_[connector - 1];
  if (!c.partner.empty()) return "connector " + std::to_string(connector) + " has a " + c.partner + " attached already";
  c.partner = std::string(kind);
  c.swapped = false;
  relay_.PartnerChanged(connector);
  // The bit stays set until it is acknowledged or the PPM is reset, so a change that cannot be
  // reported now is picked up by a later NotifyConnectorChange.
  c.changes |= kConnectChange;
  NotifyConnectorChange();
  return std::nullopt;
}

std::optional<std::string> BridgeModel::DetachPartner(uint8_t connector) {
  if (auto problem = CheckConnector(connector)) return problem;
  ConnectorState& c = connectors_[connector - 1];
  if (c.partner.empty()) return "nothing is attached to connector " + std::to_string(connector);
  c.partner.clear();
  // ConnectorStatus flips the power direction whenever this is set, so a leftover value would show
  // on the empty connector.
  c.swapped = false;
  relay_.PartnerChanged(connector);
  c.changes |= kConnectChange;
  NotifyConnectorChange();
  return std::nullopt;
}

std::optional<std::string> BridgeModel::HardReset(uint8_t connector) {
  if (auto problem = CheckConnector(connector)) return problem;
  ConnectorState& c = connectors_[connector - 1];
  if (c.partner.empty()) return "nothing is attached to connector " + std::to_string(connector) + " to reset";
  if (spec_.ppm.faults.hardResetWithoutResetComplete) {
    // Told of, yet without the bit that says what happened.
    if ((notificationEnable_ & kPdResetComplete) != 0 && notifiedConnector_ == 0 &&
        Notify(static_cast<uint32_t>(connector) << 1, {}, spec_.ppm.processingMs))
      notifiedConnector_ = connector;
    return std::nullopt;
  }
  c.changes |= kPdResetComplete;
  NotifyConnectorChange();
  return std::nullopt;
}

std::optional<std::string> BridgeModel::PowerDirectionChange(uint8_t connector) {
  if (auto problem = CheckConnector(connector)) return problem;
  ConnectorState& c = connectors_[connector - 1];
  if (c.partner.empty())
    return "nothing is attached to connector " + std::to_string(connector) + " to swap power roles with";
  // A second swap restores the first direction, yet each one raises the change bit.
  c.swapped = !c.swapped;
  c.changes |= kPowerDirectionChange;
  NotifyConnectorChange();
  return std::nullopt;
}

std::optional<std::string> BridgeModel::PartnerOf(uint8_t connector) const {
  // Nothing is returned for a connector that does not exist, an empty string for one without a
  // partner.
  if (CheckConnector(connector)) return std::nullopt;
  return connectors_[connector - 1].partner;
}

uint16_t BridgeModel::ConnectorChanges(uint8_t connector) const {
  return CheckConnector(connector) ? 0 : connectors_[connector - 1].changes;
}

// Reports one connector at a time, the lowest number first. If 1 and 3 have changed, 1 is
// reported, and 3 follows after the acknowledgement as 3 << 1 = 6 in the CCI. If queuing fails,
// notifiedConnector_ stays 0 and a later call tries again.
void BridgeModel::NotifyConnectorChange() {
  if (notifiedConnector_ != 0) return;
  uint16_t notifiable = notificationEnable_;
  if (spec_.ppm.faults.connectChangeAlwaysNotified) notifiable |= kConnectChange;
  // Applied last, so it wins when both connect-change faults are set.
  if (spec_.ppm.faults.noConnectChangeNotification) notifiable &= static_cast<uint16_t>(~kConnectChange);
  for (size_t i = 0; i < connectors_.size(); ++i) {
    if ((connectors_[i].changes & notifiable) == 0) continue;
    const uint8_t number = static_cast<uint8_t>(i + 1);
    if (Notify(static_cast<uint32_t>(number) << 1, {}, spec_.ppm.processingMs)) notifiedConnector_ = number;
    return;
  }
}

std::vector<uint8_t> BridgeModel::ConnectorStatus(uint8_t connector) const {
  std::vector<uint8_t> data(kConnectorStatusBytes, 0);
  if (CheckConnector(connector)) return data;
  const ConnectorState& c = connectors_[connector - 1];
  uint16_t status = 0;
  uint32_t request = 0;
  if (c.partner == "pd-source") {
    status = kPdOperation | kConnectStatus | kUsbPartnerFlag | kDfpAttached;
    request = kRequestFirstPdo;
  } else if (c.partner == "pd-sink") {
    status = kPdOperation | kConnectStatus | kProviderDirection | kUsbPartnerFlag | kUfpAttached;
    request = kRequestFirstPdo;
  } else if (c.partner == "auth-responder" || c.partner == "pd-device") {
    status = kPdOperation | kConnectStatus | kUsbPartnerFlag | kUfpAttached;
    request = kRequestFirstPdo;
  } else if (!c.partner.empty()) {
    status = kDefaultOperation | kConnectStatus | kUsbPartnerFlag | kUfpAttached;
  } else {
    if (spec_.ppm.faults.operationModeWhenEmpty) status |= kDefaultOperation;
    if (spec_.ppm.faults.partnerFlagsWhenEmpty) status |= kUsbPartnerFlag;
  }
  // A toggle, because the starting direction depends on the partner: a pd-sink loses the provider
  // bit and a pd-source gains it.
  if (c.swapped) status ^= kProviderDirection;
  data[0] = static_cast<uint8_t>(c.changes);
  data[1] = static_cast<uint8_t>(c.changes >> 8);
  data[2] = static_cast<uint8_t>(status);
  data[3] = static_cast<uint8_t>(status >> 8);
  // The request fills bytes 4 to 7, lowest first, and byte 8 stays 0. It is 0 unless a PD partner
  // is attached.
  for (int b = 0; b < 4; ++b) data[4 + b] = static_cast<uint8_t>(request >> (8 * b));
  return data;
}

std::optional<uint64_t> BridgeModel::TransferReadyAtMs() const {
  if (queue_.empty() || OwnLinkState() == kLinkU3) return std::nullopt;
  // The front entry alone counts, even if a later one is due sooner, because Transfer delivers in
  // order. The time may already have passed.
  return queue_.front().dueMs;
}

DeviceReply BridgeModel::Transfer(uint8_t endpointAddress, std::span<uint8_t> data) {
  if (endpointAddress != notificationEndpoint_ || notificationEndpoint_ == 0)
    return DescriptorDevice::Transfer(endpointAddress, data);
  if (State() != DeviceState::Configured) return DeviceReply::Stall();
  // NAK until the PPM has something to say, and while the link sleeps (once
  // the bridge signals resume the host brings the link up at once).
  if (queue_.empty() || OwnLinkState() == kLinkU3 || queue_.front().dueMs > kx::platform::MonotonicMs()) return DeviceReply::NoAnswer();
  const Answer answer = std::move(queue_.front());
  queue_.pop_front();
  // The id keeps connector notices and repeated answers from moving the stage. Until the host has
  // read the current answer, its acknowledgement is refused, faults aside.
  if (answer.id != 0 && answer.id == currentId_ && stage_ == Stage::Processing)
    stage_ = currentAwaitsAck_ ? Stage::AwaitingAck : Stage::Idle;
  // Each read of the echo queues it again, so it repeats until the next accepted command or a
  // reset removes it.
  if (!echo_.empty() && answer.bytes == echo_) Requeue(echo_);
  // The entry has left the queue already, so whatever does not fit in the host's buffer is lost.
  const size_t n = std::min(answer.bytes.size(), data.size());
  if (n != 0) std::memcpy(data.data(), answer.bytes.data(), n);
  return DeviceReply::Ack(static_cast<uint32_t>(n));
}

bool BridgeModel::TakeTransferReadyRequest() {
  // Takes nothing from the queue, despite its name: it stays true until Transfer removes the due
  // entry or the link goes to sleep.
  return !queue_.empty() && OwnLinkState() != kLinkU3 && queue_.front().dueMs <= kx::platform::MonotonicMs();
}

}  // namespace rigsim
