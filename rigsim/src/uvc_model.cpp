/*
 * Simulates a UVC device by putting three parts on top of a descriptor-driven one: controls,
 * probe/commit negotiation and streaming. Setup requests are offered to the controls first, then
 * to the probe model, and the rest goes to the base class. IN transfers are tried as stream data,
 * then as status packets, then by the base class. The parts meet here: an error code from the
 * probe model is passed to the controls, and the committed frame size sets what the stream reads.
 */
#include <rigsim/uvc_model.h>

#include <platform/clock.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace rigsim {

namespace {

constexpr uint8_t kInterface = 0x04;
constexpr uint8_t kClassInterface = 0x24;
constexpr uint8_t kVideoClass = 0x0E;
constexpr uint8_t kVideoControl = 0x01;
constexpr uint8_t kHeader = 0x01;
constexpr uint8_t kFirstEntity = 0x02;
constexpr uint8_t kLastEntity = 0x07;

}  // namespace

// Walks the descriptors in order and remembers the interface it is in and how many bytes the
// VideoControl header still covers. Class descriptors beyond that count are ignored, as are those
// before a header, since the count starts at 0 for an interface.
std::vector<UvcEntity> UvcEntitiesOf(std::span<const uint8_t> configuration) {
  std::vector<UvcEntity> entities;
  bool inVideoControl = false;
  uint8_t number = 0;
  size_t headerLeft = 0;  // bytes of the current header's block still to come
  ForEachDescriptor(configuration, [&](std::span<const uint8_t> d) {
    if (d[1] == kInterface) {
      inVideoControl = d.size() >= 7 && d[5] == kVideoClass && d[6] == kVideoControl;
      number = d.size() > 2 ? d[2] : 0;
      headerLeft = 0;
      return;
    }
    if (!inVideoControl || d[1] != kClassInterface || d.size() < 3) return;
    if (d[2] == kHeader && d.size() >= 7) {
      const size_t total = static_cast<size_t>(d[5] | d[6] << 8);
      // The declared total includes the header itself. A total of 50 with a header of 13 bytes
      // leaves 37, and a total smaller than the header gives 0 instead of wrapping.
      headerLeft = total > d.size() ? total - d.size() : 0;
      return;
    }
    if (headerLeft < d.size()) return;  // outside what the header declares
    headerLeft -= d.size();
    if (d[2] >= kFirstEntity && d[2] <= kLastEntity && d.size() >= 4) entities.push_back({d[2], d[3], number});
  });
  return entities;
}

// Without a given setup the controls come from the first configuration. A device without
// configurations passes an empty span on.
UvcModel::UvcModel(std::string name, UsbSpeed speed, DescriptorSet descriptors, std::vector<FaultRule> faults,
                   std::optional<UvcControlSetup> controls)
    : DescriptorDevice(std::move(name), speed, std::move(descriptors), std::move(faults)) {
  const auto& sets = Descriptors().configurations;
  const std::span<const uint8_t> first = sets.empty() ? std::span<const uint8_t>{} : std::span<const uint8_t>(sets.front());
  if (!controls) {
    controls.emplace();
    controls->controls = DefaultUvcControls(first);
  }
  probe_ = UvcProbeModel(controls->probe, first);
  stream_ = UvcStreamModel(controls->stream, first, IsSuperSpeedFamily(speed));
  // Has to be last, because it moves the setup away and the two lines above still read probe and
  // stream from it.
  controls_ = UvcControlModel(std::move(*controls), first);
}

void UvcModel::OnAttach(UsbSpeed linkSpeed) {
  DescriptorDevice::OnAttach(linkSpeed);
  controls_.Restore();  // a power cycle: the values it was made with
  probe_.Restore();
}

void UvcModel::OnBusReset() {
  DescriptorDevice::OnBusReset();
  // Pending status packets go, but Restore is not called here, unlike on attach.
  controls_.DropPackets();
}

// A request owned by the controls or the probe model is stalled until the device is configured.
DeviceReply UvcModel::Standard(const SetupPacket& setup, std::span<uint8_t> data) {
  if (controls_.Owns(setup)) {
    if (State() != DeviceState::Configured) return DeviceReply::Stall();
    return controls_.Request(setup, data, kx::platform::MonotonicMs());
  }
  if (probe_.Owns(setup)) {
    if (State() != DeviceState::Configured) return DeviceReply::Stall();
    uint8_t controlInterface = 0;
    uint8_t code = 0;
    const DeviceReply reply = probe_.Request(setup, data, LinkSpeed() == UsbSpeed::Full, controlInterface, code);
    // Passed on after successful requests too, with code 0, because Request clears the code before
    // it starts.
    controls_.SetRequestErrorCode(controlInterface, code);
    return reply;
  }
  // Done before the base class handles the request, so packets of the old configuration are gone
  // when the new one is set.
  if (setup.Type() == 0 && setup.bRequest == request::kSetConfiguration) controls_.DropPackets();
  const DeviceReply reply = DescriptorDevice::Standard(setup, data);
  // The stream follows an interface selection only once it was acknowledged. A refused one leaves
  // the stream as it was.
  if (setup.Type() == 0 && setup.bRequest == request::kSetInterface && reply.kind == DeviceReply::Kind::Ack)
    stream_.Select(static_cast<uint8_t>(setup.wIndex));
  return reply;
}

DeviceReply UvcModel::Transfer(uint8_t endpointAddress, std::span<uint8_t> data) {
  if (const UvcStreamModel::Alternate* streaming = StreamingAlternate(endpointAddress)) {
    // A frame is what the commit control holds.
    return stream_.Read(*streaming, data, probe_.CommittedFrameSize(streaming->interface));
  }
  if (!controls_.IsStatusEndpoint(endpointAddress)) return DescriptorDevice::Transfer(endpointAddress, data);
  if (State() != DeviceState::Configured) return DeviceReply::Stall();
  // Reads are served in the order they were posted: NAK until a packet of the endpoint's function is due.
  std::optional<std::vector<uint8_t>> packet = controls_.TakePacket(kx::platform::MonotonicMs(), endpointAddress);
  if (!packet) return DeviceReply::NoAnswer();
  // A packet longer than the caller's buffer is cut, and the rest is not kept for the next read.
  const size_t n = std::min(packet->size(), data.size());
  if (n != 0) std::memcpy(data.data(), packet->data(), n);
  return DeviceReply::Ack(static_cast<uint32_t>(n));
}

std::optional<uint64_t> UvcModel::TransferReadyAtMs() const {
  if (State() != DeviceState::Configured) return std::nullopt;
  return controls_.NextPacketDueMs();
}

bool UvcModel::TakeTransferReadyRequest() {
  const std::optional<uint64_t> due = TransferReadyAtMs();
  // A packet due at 1000 ms is ready when the clock shows exactly 1000.
  return due && *due <= kx::platform::MonotonicMs();
}

const UvcStreamModel::Alternate* UvcModel::StreamingAlternate(uint8_t endpointAddress) const {
  // Bit 7 of the address marks an IN endpoint, so OUT endpoints never stream.
  if (State() != DeviceState::Configured || (endpointAddress & 0x80) == 0) return nullptr;
  return stream_.Streaming(endpointAddress, [this](uint8_t interface) { return AlternateSetting(interface); });
}

// Byte 5 of a configuration descriptor is its value. While the device is unconfigured, or when no
// set matches, the first configuration is used.
std::vector<UvcEntity> UvcModel::Entities() const {
  const auto& sets = Descriptors().configurations;
  for (const Bytes& set : sets)
    if (Configuration() != 0 && set.size() > 5 && set[5] == Configuration()) return UvcEntitiesOf(set);
  return sets.empty() ? std::vector<UvcEntity>{} : UvcEntitiesOf(sets.front());
}

}  // namespace rigsim
