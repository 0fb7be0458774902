#include <rigsim/bridge_model.h>

#include <platform/clock.h>

#include <algorithm>
#include <cstring>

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

// The first interrupt IN endpoint after the bridge interface (alternate
// setting 0) in the first configuration, or 0.
uint8_t FindNotificationEndpoint(const DescriptorSet& set, uint8_t interface) {
  uint8_t found = 0;
  if (set.configurations.empty()) return found;
  bool inBridge = false;
  ForEachDescriptor(set.configurations.front(), [&](std::span<const uint8_t> d) {
    if (d[1] == descriptor_type::kInterface && d.size() >= 9)
      inBridge = d[2] == interface && d[3] == 0 && d[5] == kBridgeInterfaceClass;
    if (inBridge && found == 0 && d[1] == descriptor_type::kEndpoint && d.size() >= 7 && (d[2] & 0x80) != 0 &&
        (d[3] & 0x03) == kInterruptType)
      found = d[2];
  });
  return found;
}

uint32_t WithDataLength(uint32_t cci, size_t length) { return cci | static_cast<uint32_t>(length) << 8; }

}  // namespace

BridgeModel::BridgeModel(std::string name, UsbSpeed speed, DescriptorSet descriptors, BridgeSpec bridge,
                         std::vector<FaultRule> faults)
    : DescriptorDevice(std::move(name), speed, std::move(descriptors), std::move(faults)),
      spec_(std::move(bridge)),
      notificationEndpoint_(FindNotificationEndpoint(Descriptors(), spec_.interface)) {
  if (spec_.ppm.capability.empty()) {
    // USB Power Delivery, the connectors, BC 1.2, PD 3.0 and Type-C 2.0.
    spec_.ppm.capability = {0x04, 0x00, 0x00, 0x00, spec_.ppm.connectors, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x20, 0x01, 0x00, 0x03, 0x00, 0x02};
  }
  spec_.ppm.capability.resize(kCapabilityBytes);
}

void BridgeModel::ResetPpm() {
  notificationEnable_ = 0;
  errorInformation_ = 0;
  queue_.clear();
}

void BridgeModel::OnAttach(UsbSpeed linkSpeed) {
  DescriptorDevice::OnAttach(linkSpeed);
  ResetPpm();
  linkState_ = kLinkU0;
}

void BridgeModel::OnBusReset() {
  DescriptorDevice::OnBusReset();
  ResetPpm();  // answers not yet read are lost with the reset
}

void BridgeModel::OnLinkStateChanged(uint8_t linkState) {
  DescriptorDevice::OnLinkStateChanged(linkState);
  const bool woke = linkState_ == kLinkU3 && linkState == kLinkU0;
  // Resume (15) lies between U3 and U0: the bridge counts as asleep until U0.
  if (linkState == kLinkU3 || linkState == kLinkU0) linkState_ = linkState;
  if (woke && notificationEnable_ != 0 && !spec_.noWakeNotification) Notify(kWakeConnector << 1, {}, 0);
}

DeviceReply BridgeModel::Standard(const SetupPacket& setup, std::span<uint8_t> data) {
  if (setup.bmRequestType == kPpmRequestType && setup.bRequest == kPpmRequest &&
      (setup.wIndex & 0xFF) == spec_.interface)
    return PpmCommand(setup, data);
  return DescriptorDevice::Standard(setup, data);
}

DeviceReply BridgeModel::PpmCommand(const SetupPacket& setup, std::span<const uint8_t> block) {
  if (State() != DeviceState::Configured || setup.wLength != kPpmBlockLength || setup.wValue != 0 ||
      block.size() < kPpmBlockLength)
    return DeviceReply::Stall();
  std::array<uint8_t, 8> command{};
  std::copy_n(block.begin(), command.size(), command.begin());
  if (commands_.size() < kMaxRecorded) commands_.push_back(command);
  const uint8_t code = block[0];
  const auto [cci, data] = Execute(block);
  if (code == kAckPcrPan && spec_.ppm.silentAcknowledge) return DeviceReply::Ack(kPpmBlockLength);
  if (code == kPpmReset || (notificationEnable_ & kCommandCompletedEnable) != 0)
    Notify(cci, data, spec_.ppm.processingMs);
  return DeviceReply::Ack(kPpmBlockLength);
}

std::pair<uint32_t, std::vector<uint8_t>> BridgeModel::Execute(std::span<const uint8_t> block) {
  const uint8_t code = block[0];
  const uint8_t connector = block[2] & 0x7F;
  const bool withConnector = code == kGetConnectorCapability || code == kGetConnectorStatus;
  const bool known = code == kPpmReset || code == kAckPcrPan || code == kSetNotificationEnable ||
                     code == kGetCapability || withConnector || code == kGetErrorStatus;
  uint16_t error = 0;
  if (block[1] != 0) error |= kInvalidParameters;
  if (!known) error |= kUnrecognizedCommand;
  if (withConnector && (connector == 0 || connector > spec_.ppm.connectors)) error |= kNonExistentConnector;
  if (error != 0) {
    errorInformation_ = error;
    return {kCommandCompleted | kError, {}};
  }
  auto answer = Carry(block);
  // The error knob: the command is carried out, then reported as failed.
  if (const auto knob = spec_.ppm.commandErrors.find(code); knob != spec_.ppm.commandErrors.end()) {
    errorInformation_ = knob->second;
    return {kCommandCompleted | kError, {}};
  }
  return answer;
}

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
      notificationEnable_ = static_cast<uint16_t>(block[2] | (block[3] << 8));
      break;
    case kGetCapability:
      data = spec_.ppm.capability;
      break;
    case kGetConnectorCapability:
      data.assign(spec_.ppm.connectorCapability.begin(), spec_.ppm.connectorCapability.end());
      break;
    case kGetConnectorStatus:
      data.assign(kConnectorStatusBytes, 0);  // nothing attached, nothing changed
      break;
    case kGetErrorStatus:
      data.assign(kErrorStatusBytes, 0);
      data[0] = static_cast<uint8_t>(errorInformation_);
      data[1] = static_cast<uint8_t>(errorInformation_ >> 8);
      return {WithDataLength(kCommandCompleted, data.size()), data};
    default:
      break;
  }
  errorInformation_ = 0;
  return {WithDataLength(kCommandCompleted, data.size()), data};
}

void BridgeModel::Notify(uint32_t cci, std::span<const uint8_t> data, uint32_t delayMs) {
  if (spec_.silent || notificationEndpoint_ == 0 || queue_.size() >= kMaxQueued) return;
  Answer answer;
  answer.dueMs = kx::platform::MonotonicMs() + delayMs;
  answer.bytes = {kPpmNotification, 0, 0, 0};
  for (int i = 0; i < 4; ++i) answer.bytes.push_back(static_cast<uint8_t>(cci >> (8 * i)));
  answer.bytes.insert(answer.bytes.end(), data.begin(), data.end());
  queue_.push_back(std::move(answer));
}

void BridgeModel::QueueNotification(std::vector<uint8_t> bytes, uint32_t delayMs) {
  if (spec_.silent || notificationEndpoint_ == 0 || queue_.size() >= kMaxQueued) return;
  queue_.push_back(Answer{kx::platform::MonotonicMs() + delayMs, std::move(bytes)});
}

std::optional<uint64_t> BridgeModel::TransferReadyAtMs() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.front().dueMs;
}

DeviceReply BridgeModel::Transfer(uint8_t endpointAddress, std::span<uint8_t> data) {
  if (endpointAddress != notificationEndpoint_ || notificationEndpoint_ == 0)
    return DescriptorDevice::Transfer(endpointAddress, data);
  if (State() != DeviceState::Configured) return DeviceReply::Stall();
  // NAK until the PPM has something to say.
  if (queue_.empty() || queue_.front().dueMs > kx::platform::MonotonicMs()) return DeviceReply::NoAnswer();
  const Answer answer = std::move(queue_.front());
  queue_.pop_front();
  const size_t n = std::min(answer.bytes.size(), data.size());
  if (n != 0) std::memcpy(data.data(), answer.bytes.data(), n);
  return DeviceReply::Ack(static_cast<uint32_t>(n));
}

bool BridgeModel::TakeTransferReadyRequest() {
  return !queue_.empty() && queue_.front().dueMs <= kx::platform::MonotonicMs();
}

}  // namespace rigsim
