/*
 * Keeps the bus state, address and link speed of a simulated USB device and supplies default
 * answers for the rest of its calls. OnAttach leads to Powered, OnBusReset to Default and
 * OnAddress to Address, in that order, and OnDetach ends in Detached. The defaults describe a
 * passive device: transfers stall, no wake or notification is raised and nothing lies downstream.
 */
#include <rigsim/device_model.h>

#include <array>

namespace rigsim {

namespace {
// Indexed by the numeric value of UsbSpeed, so the order must follow the enum; both name
// conversions rely on it.
constexpr std::array<std::string_view, 7> kSpeedNames = {"LS", "FS", "HS", "SS", "SSP", "1x2S", "2x2S"};
}

std::string_view SpeedName(UsbSpeed s) {
  const auto index = static_cast<size_t>(s);
  return index < kSpeedNames.size() ? kSpeedNames[index] : std::string_view("?");
}

std::optional<UsbSpeed> SpeedFromName(std::string_view name) {
  for (size_t i = 0; i < kSpeedNames.size(); ++i)
    if (kSpeedNames[i] == name) return static_cast<UsbSpeed>(i);
  return std::nullopt;
}

DeviceModel::DeviceModel(std::string name, UsbSpeed speed)
    : name_(std::move(name)), speed_(speed), linkSpeed_(speed) {}

DeviceModel::~DeviceModel() = default;

void DeviceModel::OnAttach(UsbSpeed linkSpeed) {
  linkSpeed_ = linkSpeed;
  address_ = 0;
  state_ = DeviceState::Powered;
}

void DeviceModel::OnDetach() {
  address_ = 0;
  state_ = DeviceState::Detached;
}

// Counts its calls from 1. The call numbered usb2StaysAt_ answers true without using up
// usb2Stays_; other calls spend that allowance. With usb2StaysAt_ 3 and usb2Stays_ 1, calls 1 and
// 3 answer true and call 2 false.
bool DeviceModel::StaysOnUsb2() {
  ++usb2Returns_;
  if (usb2StaysAt_ != 0 && usb2Returns_ == usb2StaysAt_) return true;
  if (usb2Stays_ == 0) return false;
  --usb2Stays_;
  return true;
}

void DeviceModel::OnBusReset() {
  if (state_ == DeviceState::Detached) return;
  ++busResets_;
  // Holds for a single reset: with silentAfterReset_ 2, the second reset silences the device and
  // the third clears it again. OnAttach does not restart busResets_, so the count spans
  // re-attachments.
  silent_ = silentAfterReset_ != 0 && busResets_ == silentAfterReset_;
  // The speed is settled by the reset's chirp, which this device stops answering.
  if (fullSpeedFromReset_ != 0 && busResets_ >= fullSpeedFromReset_ && linkSpeed_ == UsbSpeed::High)
    linkSpeed_ = UsbSpeed::Full;
  address_ = 0;
  state_ = DeviceState::Default;
}

void DeviceModel::OnAddress(uint8_t address) {
  // Addresses are ignored until a reset has moved the device out of Powered. Address 0 later
  // returns it to Default.
  if (state_ == DeviceState::Detached || state_ == DeviceState::Powered) return;
  address_ = address;
  state_ = address == 0 ? DeviceState::Default : DeviceState::Address;
}

void DeviceModel::OnLinkStateChanged(uint8_t) {}

bool DeviceModel::AcceptsLowPowerLink(uint8_t state, bool forced) const {
  // neverU2_ outranks forced, so even a forced U2 is refused.
  if (state == 2 && neverU2_) return false;
  return forced || LowPowerLinkEnabled(state);
}

bool DeviceModel::LowPowerLinkEnabled(uint8_t) const { return false; }

UsbSpeed DeviceModel::Usb2Speed() const { return IsSuperSpeedFamily(speed_) ? UsbSpeed::High : speed_; }

DeviceReply DeviceModel::Transfer(uint8_t, std::span<uint8_t>) { return DeviceReply::Stall(); }

// Drops the stream number, so by default data for different streams goes through Transfer alike.
DeviceReply DeviceModel::TransferStream(uint8_t endpointAddress, uint16_t, std::span<uint8_t> data) {
  return Transfer(endpointAddress, data);
}

DeviceModel* DeviceModel::Downstream(uint8_t) { return nullptr; }

bool DeviceModel::TakeReattachRequest() { return false; }

bool DeviceModel::ReturnsAfterReattach() const { return true; }

bool DeviceModel::RemoteWake() { return false; }

bool DeviceModel::RemoteWakeDownstream(uint8_t) { return false; }

bool DeviceModel::GatherWakes() { return false; }

bool DeviceModel::TakeWakeRequest() { return false; }

std::optional<uint64_t> DeviceModel::WakeDueAtMs() const { return std::nullopt; }

std::optional<uint32_t> DeviceModel::TakeDeviceNotification() { return std::nullopt; }
std::optional<DeviceNotificationPacket> DeviceModel::TakeScheduledNotification() { return std::nullopt; }

bool DeviceModel::TakeTransferReadyRequest() { return false; }

std::optional<uint64_t> DeviceModel::TransferReadyAtMs() const { return std::nullopt; }

bool DeviceModel::HasInData(uint8_t) { return true; }

bool DeviceModel::AnswersByRespondMode(uint8_t) { return false; }
void DeviceModel::OnEndpointOpened(uint8_t, uint8_t) {}
void DeviceModel::OnEndpointClosed(uint8_t) {}

std::optional<uint8_t> DeviceModel::EndpointTransferType(uint8_t) { return std::nullopt; }

void DeviceModel::ReconnectDownstream(uint8_t) {}

bool DeviceModel::InitiatesLowPowerLink(uint8_t) const { return false; }

bool DeviceModel::HonoursLinkRejection() const { return true; }

// LSE Gb/s (3), symmetric, LP SuperSpeedPlus (1) at Gen 2 or SuperSpeed (0)
// at Gen 1, LSM 10 or 5.
std::optional<uint32_t> DeviceModel::ReceiveSublinkAttribute(UsbSpeed linkSpeed) const {
  // The exponent goes to bit 4, the protocol to bit 14 and the mantissa to bit 16.
  // UsbSpeed::SuperPlus and Gen2x2 both give 0xA4030; any other speed gives 0x50030.
  constexpr uint32_t kGbps = 3u << 4;
  const bool gen2 = linkSpeed == UsbSpeed::SuperPlus || linkSpeed == UsbSpeed::Gen2x2;
  return kGbps | ((gen2 ? 1u : 0u) << 14) | ((gen2 ? 10u : 5u) << 16);
}

std::optional<LinkEvent::Cause> DeviceModel::TakeLinkExitRequest() { return std::nullopt; }

}  // namespace rigsim
