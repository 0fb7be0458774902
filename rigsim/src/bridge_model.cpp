#include <rigsim/bridge_model.h>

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
constexpr size_t kMaxQueued = 16;  // answers nobody reads stay bounded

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

}  // namespace

BridgeModel::BridgeModel(std::string name, UsbSpeed speed, DescriptorSet descriptors, BridgeSpec bridge,
                         std::vector<FaultRule> faults)
    : DescriptorDevice(std::move(name), speed, std::move(descriptors), std::move(faults)),
      spec_(bridge),
      notificationEndpoint_(FindNotificationEndpoint(Descriptors(), spec_.interface)) {}

void BridgeModel::ResetPpm() {
  notificationEnable_ = 0;
  queue_.clear();
  transferReady_ = false;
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
  if (woke && notificationEnable_ != 0 && !spec_.noWakeNotification) Notify(0, kWakeConnector << 1);
}

DeviceReply BridgeModel::Standard(const SetupPacket& setup, std::span<uint8_t> data) {
  if (setup.bmRequestType == kPpmRequestType && setup.bRequest == kPpmRequest &&
      (setup.wIndex & 0xFF) == spec_.interface)
    return PpmCommand(setup, data);
  return DescriptorDevice::Standard(setup, data);
}

DeviceReply BridgeModel::PpmCommand(const SetupPacket& setup, std::span<const uint8_t> block) {
  if (State() != DeviceState::Configured || setup.wLength != kPpmBlockLength || block.size() < kPpmBlockLength)
    return DeviceReply::Stall();
  const uint8_t command = block[0];
  const uint16_t parameter = static_cast<uint16_t>(block[2] | (block[3] << 8));
  switch (command) {
    case kPpmReset:
      ResetPpm();
      Notify(command, kResetCompleted);
      break;
    case kSetNotificationEnable:
      notificationEnable_ = parameter;
      Notify(command, kCommandCompleted);
      break;
    case kAckCommandCompletion:
      Notify(command, kCommandCompleted);
      break;
    default:
      return DeviceReply::Stall();
  }
  return DeviceReply::Ack(kPpmBlockLength);
}

void BridgeModel::Notify(uint8_t command, uint32_t status) {
  if (spec_.silent || notificationEndpoint_ == 0 || queue_.size() >= kMaxQueued) return;
  NotificationBlock block{};
  block[0] = command;
  for (int i = 0; i < 4; ++i) block[4 + i] = static_cast<uint8_t>(status >> (8 * i));
  queue_.push_back(block);
  transferReady_ = true;
}

DeviceReply BridgeModel::Transfer(uint8_t endpointAddress, std::span<uint8_t> data) {
  if (endpointAddress != notificationEndpoint_ || notificationEndpoint_ == 0)
    return DescriptorDevice::Transfer(endpointAddress, data);
  if (State() != DeviceState::Configured) return DeviceReply::Stall();
  if (queue_.empty()) return DeviceReply::NoAnswer();  // NAK until the PPM has something to say
  const NotificationBlock block = queue_.front();
  queue_.pop_front();
  const size_t n = std::min(block.size(), data.size());
  if (n != 0) std::memcpy(data.data(), block.data(), n);
  return DeviceReply::Ack(static_cast<uint32_t>(n));
}

bool BridgeModel::TakeTransferReadyRequest() {
  const bool ready = transferReady_;
  transferReady_ = false;
  return ready;
}

}  // namespace rigsim
