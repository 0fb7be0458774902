/*
 * Answers HID control requests for the interfaces listed in spec_, and leaves everything else to
 * DescriptorDevice. Standard is the way in: it sends class requests to ClassRequest and descriptor
 * reads to InterfaceDescriptor. The protocol_, idle_ and reports_ maps hold only what the host has
 * set, so a missing entry reads as its default. Attach and bus reset empty all three once the base
 * class has handled the event.
 */
#include <rigsim/hid_model.h>

#include <algorithm>
#include <cstring>

namespace rigsim {

namespace {

constexpr uint8_t kRecipientInterface = 1;
constexpr uint8_t kClassType = 1;
constexpr uint8_t kHidDescriptor = 0x21;
constexpr uint8_t kReportDescriptor = 0x22;

constexpr uint8_t kGetReport = 0x01;
constexpr uint8_t kGetIdle = 0x02;
constexpr uint8_t kGetProtocol = 0x03;
constexpr uint8_t kSetReport = 0x09;
constexpr uint8_t kSetIdle = 0x0A;
constexpr uint8_t kSetProtocol = 0x0B;

constexpr uint8_t kReportProtocol = 1;
constexpr size_t kMaxReport = 4096;  // what one stored report may hold

// Copies as much as fits and acknowledges that count: a 9-byte source and a 64-byte buffer give
// Ack(9). The zero check keeps memcpy from getting the null pointer an empty span may hold.
DeviceReply CopyOut(std::span<const uint8_t> source, std::span<uint8_t> data) {
  const size_t n = std::min(source.size(), data.size());
  if (n != 0) std::memcpy(data.data(), source.data(), n);
  return DeviceReply::Ack(static_cast<uint32_t>(n));
}

}  // namespace

HidModel::HidModel(std::string name, UsbSpeed speed, DescriptorSet descriptors, HidSpec hid,
                   std::vector<FaultRule> faults)
    : DescriptorDevice(std::move(name), speed, std::move(descriptors), std::move(faults)), spec_(std::move(hid)) {}

uint8_t HidModel::Protocol(uint8_t interface) const {
  const auto found = protocol_.find(interface);
  return found == protocol_.end() ? kReportProtocol : found->second;
}

// A report's own rate wins over the interface-wide one under ID 0. After SET_IDLE with wValue
// 0x7D00 and then 0x0A02, report 2 reads 10 and report 3 reads 125.
uint8_t HidModel::IdleRate(uint8_t interface, uint8_t reportId) const {
  for (const uint8_t id : {reportId, uint8_t{0}}) {
    const auto found = idle_.find({interface, id});
    if (found != idle_.end()) return found->second;
  }
  return 0;
}

void HidModel::ResetHidState() {
  protocol_.clear();  // a reset device reports in the report protocol (HID 1.11, 7.2.6)
  idle_.clear();
  reports_.clear();
}

void HidModel::OnAttach(UsbSpeed linkSpeed) {
  DescriptorDevice::OnAttach(linkSpeed);
  ResetHidState();
}

void HidModel::OnBusReset() {
  DescriptorDevice::OnBusReset();
  ResetHidState();
}

DeviceReply HidModel::Standard(const SetupPacket& setup, std::span<uint8_t> data) {
  // The range check comes before the cast, which would otherwise turn wIndex 0x0102 into interface
  // 2.
  const HidInterfaceSpec* hid = setup.Recipient() == kRecipientInterface && setup.wIndex <= 0xFF
                                    ? spec_.Find(static_cast<uint8_t>(setup.wIndex))
                                    : nullptr;
  if (hid != nullptr) {
    if (setup.Type() == kClassType) return ClassRequest(*hid, setup, data);
    if (setup.Type() == 0 && setup.bRequest == request::kGetDescriptor && setup.DeviceToHost())
      return InterfaceDescriptor(*hid, setup, data);
  }
  return DescriptorDevice::Standard(setup, data);
}

Bytes HidModel::ConfigurationCopy(uint8_t interface) const {
  const auto& configurations = Descriptors().configurations;
  if (configurations.empty()) return {};
  // The configuration the device runs in, else its first.
  const Bytes* set = &configurations.front();
  // Byte 5 is bConfigurationValue. If no configuration matches, the first stays selected; if
  // several do, the last one wins.
  for (const Bytes& candidate : configurations)
    if (candidate.size() >= 6 && candidate[5] == Configuration()) set = &candidate;
  Bytes found;
  bool inInterface = false;
  ForEachDescriptor(*set, [&](std::span<const uint8_t> d) {
    // Each interface descriptor switches the flag on or off, so a HID descriptor counts only while
    // it follows the wanted interface. With alternate settings the first one found is kept.
    if (d[1] == descriptor_type::kInterface && d.size() >= 3) inInterface = d[2] == interface;
    if (inInterface && found.empty() && d[1] == kHidDescriptor) found.assign(d.begin(), d.end());
  });
  return found;
}

DeviceReply HidModel::InterfaceDescriptor(const HidInterfaceSpec& hid, const SetupPacket& setup,
                                          std::span<uint8_t> data) const {
  switch (setup.wValue >> 8) {
    case kHidDescriptor: {
      // A descriptor given in the spec takes precedence over the one embedded in the
      // configuration, so the two can differ.
      if (hid.hidDescriptor) return CopyOut(*hid.hidDescriptor, data);
      const Bytes copy = ConfigurationCopy(hid.interface);
      return copy.empty() ? DeviceReply::Stall() : CopyOut(copy, data);
    }
    case kReportDescriptor:
      return hid.report.empty() ? DeviceReply::Stall() : CopyOut(hid.report, data);
    default:
      return DeviceReply::Stall();  // no physical descriptors
  }
}

DeviceReply HidModel::ClassRequest(const HidInterfaceSpec& hid, const SetupPacket& setup, std::span<uint8_t> data) {
  if (State() != DeviceState::Configured) return DeviceReply::Stall();
  const uint8_t interface = hid.interface;
  const bool in = setup.DeviceToHost();
  const uint8_t reportId = static_cast<uint8_t>(setup.wValue & 0xFF);
  // The high byte is the report type in the report requests and the duration in SET_IDLE.
  const uint8_t high = static_cast<uint8_t>(setup.wValue >> 8);
  switch (setup.bRequest) {
    case kGetReport: {
      if (!in || high < 1 || high > 3) return DeviceReply::Stall();
      const auto found = reports_.find({interface, high, reportId});
      if (found != reports_.end()) return CopyOut(found->second, data);
      // A report never set reads as zeros filling the whole buffer, while a stored one answers
      // with its own length at most.
      std::fill(data.begin(), data.end(), 0);
      return DeviceReply::Ack(static_cast<uint32_t>(data.size()));
    }
    case kSetReport:
      // Types 1 to 3 are input, output and feature. The type is part of the key, so equal IDs of
      // different types don't overwrite each other.
      if (in || high < 1 || high > 3 || data.size() > kMaxReport) return DeviceReply::Stall();
      reports_[{interface, high, reportId}].assign(data.begin(), data.end());
      return DeviceReply::Ack(static_cast<uint32_t>(data.size()));
    case kGetIdle: {
      if (!in || high != 0 || setup.wLength != 1) return DeviceReply::Stall();
      const uint8_t duration = IdleRate(interface, reportId);
      return CopyOut({&duration, 1}, data);
    }
    case kSetIdle:
      if (in || setup.wLength != 0) return DeviceReply::Stall();
      // Older per-report entries must go first, because IdleRate would still prefer them to the
      // new ID 0 rate.
      if (reportId == 0) {
        // Report ID 0 sets the rate of every report of the interface.
        std::erase_if(idle_, [interface](const auto& entry) { return entry.first.first == interface; });
      }
      idle_[{interface, reportId}] = high;
      return DeviceReply::Ack();
    case kGetProtocol: {
      if (!in || setup.wValue != 0 || setup.wLength != 1) return DeviceReply::Stall();
      const uint8_t protocol = Protocol(interface);
      return CopyOut({&protocol, 1}, data);
    }
    case kSetProtocol:
      // Only 0 (boot) and 1 (report) pass, so the narrowing below loses nothing.
      if (in || setup.wValue > 1 || setup.wLength != 0) return DeviceReply::Stall();
      protocol_[interface] = static_cast<uint8_t>(setup.wValue);
      return DeviceReply::Ack();
    default:
      return DeviceReply::Stall();
  }
}

}  // namespace rigsim
