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

constexpr size_t kMaxReport = 4096;  // what one stored report may hold

DeviceReply CopyOut(std::span<const uint8_t> source, std::span<uint8_t> data) {
  const size_t n = std::min(source.size(), data.size());
  if (n != 0) std::memcpy(data.data(), source.data(), n);
  return DeviceReply::Ack(static_cast<uint32_t>(n));
}

// The HID descriptor that follows the HID interface in the first configuration.
Bytes FindHidDescriptor(const DescriptorSet& set, uint8_t interface) {
  Bytes found;
  if (set.configurations.empty()) return found;
  bool inInterface = false;
  ForEachDescriptor(set.configurations.front(), [&](std::span<const uint8_t> d) {
    if (d[1] == descriptor_type::kInterface && d.size() >= 3) inInterface = d[2] == interface;
    if (inInterface && found.empty() && d[1] == kHidDescriptor) found.assign(d.begin(), d.end());
  });
  return found;
}

}  // namespace

HidModel::HidModel(std::string name, UsbSpeed speed, DescriptorSet descriptors, HidSpec hid,
                   std::vector<FaultRule> faults)
    : DescriptorDevice(std::move(name), speed, std::move(descriptors), std::move(faults)),
      spec_(std::move(hid)),
      hidDescriptor_(FindHidDescriptor(Descriptors(), spec_.interface)) {}

void HidModel::ResetHidState() {
  protocol_ = 1;  // a reset device reports in the report protocol (HID 1.11, 7.2.6)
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
  if (setup.Recipient() == kRecipientInterface && (setup.wIndex & 0xFF) == spec_.interface) {
    if (setup.Type() == kClassType) return ClassRequest(setup, data);
    if (setup.Type() == 0 && setup.bRequest == request::kGetDescriptor && setup.DeviceToHost())
      return InterfaceDescriptor(setup, data);
  }
  return DescriptorDevice::Standard(setup, data);
}

DeviceReply HidModel::InterfaceDescriptor(const SetupPacket& setup, std::span<uint8_t> data) const {
  switch (setup.wValue >> 8) {
    case kHidDescriptor:
      return hidDescriptor_.empty() ? DeviceReply::Stall() : CopyOut(hidDescriptor_, data);
    case kReportDescriptor:
      return spec_.report.empty() ? DeviceReply::Stall() : CopyOut(spec_.report, data);
    default:
      return DeviceReply::Stall();  // no physical descriptors
  }
}

DeviceReply HidModel::ClassRequest(const SetupPacket& setup, std::span<uint8_t> data) {
  if (State() != DeviceState::Configured) return DeviceReply::Stall();
  const bool in = setup.DeviceToHost();
  const uint8_t reportId = static_cast<uint8_t>(setup.wValue & 0xFF);
  const uint8_t high = static_cast<uint8_t>(setup.wValue >> 8);
  switch (setup.bRequest) {
    case kGetReport: {
      if (!in || high < 1 || high > 3) return DeviceReply::Stall();
      const auto found = reports_.find({high, reportId});
      if (found != reports_.end()) return CopyOut(found->second, data);
      std::fill(data.begin(), data.end(), 0);
      return DeviceReply::Ack(static_cast<uint32_t>(data.size()));
    }
    case kSetReport:
      if (in || high < 1 || high > 3 || data.size() > kMaxReport) return DeviceReply::Stall();
      reports_[{high, reportId}].assign(data.begin(), data.end());
      return DeviceReply::Ack(static_cast<uint32_t>(data.size()));
    case kGetIdle: {
      if (!in || high != 0 || setup.wLength != 1) return DeviceReply::Stall();
      const auto found = idle_.find(reportId);
      const uint8_t duration = found != idle_.end() ? found->second : (idle_.count(0) ? idle_[0] : 0);
      return CopyOut({&duration, 1}, data);
    }
    case kSetIdle:
      if (in || setup.wLength != 0) return DeviceReply::Stall();
      if (reportId == 0) idle_.clear();  // ID 0 sets every report's rate
      idle_[reportId] = high;
      return DeviceReply::Ack();
    case kGetProtocol:
      if (!in || setup.wValue != 0 || setup.wLength != 1) return DeviceReply::Stall();
      return CopyOut({&protocol_, 1}, data);
    case kSetProtocol:
      if (in || setup.wValue > 1 || setup.wLength != 0) return DeviceReply::Stall();
      protocol_ = static_cast<uint8_t>(setup.wValue);
      return DeviceReply::Ack();
    default:
      return DeviceReply::Stall();
  }
}

}  // namespace rigsim
