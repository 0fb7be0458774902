// A USB Power Delivery device with batteries the bench removes and inserts.
#include <rigsim/pd_model.h>

#include <algorithm>

namespace rigsim {

namespace {

constexpr uint8_t kGetBatteryStatus = 0x15;
constexpr uint16_t kBatteryWakeMask = 40;
constexpr uint16_t kChargingPolicy = 54;
constexpr uint8_t kWakeEvents = 0x07;
constexpr uint8_t kBatteryPresentEvent = 0x01;
constexpr uint8_t kPdCapabilityType = 6;
constexpr uint32_t kChargingPolicyBit = 1u << 5;
constexpr size_t kStatusBytes = 8;

}  // namespace

PdModel::PdModel(std::string name, UsbSpeed speed, DescriptorSet descriptors, PdDeviceSpec pd,
                 std::vector<FaultRule> faults)
    : DescriptorDevice(std::move(name), speed, std::move(descriptors), std::move(faults)), pd_(std::move(pd)) {}

// Returns the first battery with this id, or null. The pointer leads into pd_.batteries, so
// changes made through it last.
PdBattery* PdModel::Find(uint8_t id) {
  for (PdBattery& battery : pd_.batteries)
    if (battery.id == id) return &battery;
  return nullptr;
}

// One removed battery is enough to silence the whole device, unless that battery is marked
// reachableWithout. With no batteries listed the device counts as powered.
bool PdModel::Unpowered() const {
  return std::any_of(pd_.batteries.begin(), pd_.batteries.end(),
                     [](const PdBattery& b) { return !b.attached && !b.reachableWithout; });
}

bool PdModel::SetBatteryAttached(uint8_t id, bool attached, bool& wake) {
  wake = false;
  PdBattery* battery = Find(id);
  if (battery == nullptr) return false;
  // Compared before the new state is stored: only a change from absent to present can wake the
  // host, not a repeated insertion.
  const bool inserted = attached && !battery->attached;
  battery->attached = attached;
  wake = inserted && pd_.wakesOnInsertion && (wakeMask_ & kBatteryPresentEvent) != 0;
  return true;
}

bool PdModel::AnnouncesChargingPolicy() const {
  // The PD capability of the BOS set: bmAttributes at bytes 4 to 7.
  const Bytes& bos = Descriptors().bos;
  // The first capability follows the BOS header, whose length is its first byte. A set shorter
  // than 5 bytes starts the walk at its end, so nothing is found.
  size_t at = bos.size() >= 5 ? bos[0] : bos.size();
  // Lengths below 3 stop the walk, which keeps it moving and the type byte readable. After a
  // 5-byte header and a 7-byte capability, at goes from 5 to 12.
  while (at + 3 <= bos.size() && bos[at] >= 3) {
    const size_t length = bos[at];
    if (bos[at + 2] == kPdCapabilityType && length >= 8 && at + 8 <= bos.size()) {
      const uint32_t attributes = bos[at + 4] | bos[at + 5] << 8 | bos[at + 6] << 16 | uint32_t{bos[at + 7]} << 24;
      return (attributes & kChargingPolicyBit) != 0;
    }
    at += length;
  }
  return false;
}

void PdModel::OnAttach(UsbSpeed linkSpeed) {
  DescriptorDevice::OnAttach(linkSpeed);
  // The host's wake mask and charging policy do not survive an attach or a bus reset; it has to
  // set them again.
  wakeMask_ = 0;
  policy_.reset();
}

void PdModel::OnBusReset() {
  DescriptorDevice::OnBusReset();
  wakeMask_ = 0;
  policy_.reset();
}

DeviceReply PdModel::Control(const SetupPacket& setup, std::span<uint8_t> data) {
  if (Unpowered()) return DeviceReply::NoAnswer();
  return DescriptorDevice::Control(setup, data);
}

DeviceReply PdModel::Standard(const SetupPacket& setup, std::span<uint8_t> data) {
  const bool toDevice = setup.Recipient() == 0;
  if (setup.Type() == 1 && toDevice && setup.DeviceToHost() && setup.bRequest == kGetBatteryStatus) {
    // Tested before the cast, or an index of 0x0101 would be cut to 1 and find battery 1.
    PdBattery* battery = setup.wIndex <= 0xFF ? Find(static_cast<uint8_t>(setup.wIndex)) : nullptr;
    if (battery == nullptr || setup.wValue != 0) return DeviceReply::Stall();
    const uint8_t wake = static_cast<uint8_t>((pd_.mirrorsWakeMask ? wakeMask_ & kWakeEvents : 0) | pd_.extraWakeStatus);
    // A removed battery reports attributes 0 but keeps its other values. Minutes go low byte
    // first: 300 is 0x012C and is sent as 2C 01.
    const uint8_t status[kStatusBytes] = {battery->attached ? battery->attributes : uint8_t{0},
                                          battery->soc,
                                          battery->status,
                                          wake,
                                          static_cast<uint8_t>(battery->operatingMinutes),
                                          static_cast<uint8_t>(battery->operatingMinutes >> 8),
                                          static_cast<uint8_t>(battery->chargeMinutes),
                                          static_cast<uint8_t>(battery->chargeMinutes >> 8)};
    // The smallest limit wins, so neither the status array nor the host's buffer is overrun.
    const size_t length = std::min({size_t{pd_.statusLength}, kStatusBytes, size_t{setup.wLength}, data.size()});
    std::copy_n(status, length, data.begin());
    return DeviceReply::Ack(static_cast<uint32_t>(length));
  }
  if (setup.Type() == 0 && toDevice && !setup.DeviceToHost() && setup.bRequest == request::kSetFeature &&
      setup.wLength == 0 && State() == DeviceState::Configured) {
    if (setup.wValue == kBatteryWakeMask) {
      // Only the low three bits are events; an index of 0x08 stalls and leaves the old mask. An
      // accepted value replaces the mask and is not added to it.
      if ((setup.wIndex & ~uint16_t{kWakeEvents}) != 0) return DeviceReply::Stall();
      wakeMask_ = static_cast<uint8_t>(setup.wIndex);
      return DeviceReply::Ack(0);
    }
    if (setup.wValue == kChargingPolicy) {
      // Policies 0 to 3 are taken, and only if the BOS set announces the feature.
      if (setup.wIndex > 3 || !AnnouncesChargingPolicy()) return DeviceReply::Stall();
      policy_ = static_cast<uint8_t>(setup.wIndex);
      return DeviceReply::Ack(0);
    }
  }
  return DescriptorDevice::Standard(setup, data);
}

}  // namespace rigsim
