/*
 * Loops data back: a packet written to an OUT endpoint is queued and later returned, in order, by
 * the IN endpoint of the same number and stream. Transfer and TransferStream both lead to Echo,
 * which checks the endpoint and the device state, lets ApplyFault replace the answer, then queues
 * the packet or calls Send. Attach and bus reset empty the queues but leave the endpoint faults
 * set. knobsMutex_ guards faults_, not queued_.
 */
#include <rigsim/echo_device.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace rigsim {

namespace {

constexpr uint8_t kIsochronous = 1;
constexpr uint8_t kShortPacketStatus = 0x02;
constexpr uint8_t kMissedMicroframeStatus = 0x04;
constexpr uint8_t kTransactionErrorStatus = 0x08;
constexpr uint8_t kBabbleStatus = 0x50;

struct NamedFault {
  std::string_view name;
  EchoFault::Kind kind;
};
constexpr std::array<NamedFault, 7> kFaultNames = {{
    {"shortPacket", EchoFault::Kind::ShortPacket},
    {"stall", EchoFault::Kind::Stall},
    {"babble", EchoFault::Kind::Babble},
    {"missedMicroframe", EchoFault::Kind::MissedMicroframe},
    {"transactionError", EchoFault::Kind::TransactionError},
    {"noAnswer", EchoFault::Kind::NoAnswer},
    {"statusByte", EchoFault::Kind::StatusByte},
}};

// The endpoints of every configuration: address -> transfer type.
std::map<uint8_t, uint8_t> EndpointTypes(const DescriptorSet& set) {
  std::map<uint8_t, uint8_t> types;
  for (const Bytes& configuration : set.configurations) {
    size_t at = 0;
    while (at + 2 <= configuration.size()) {
      const uint8_t length = configuration[at];
      if (length < 2 || at + length > configuration.size()) break;
      if (configuration[at + 1] == descriptor_type::kEndpoint && length >= 7)
        types[configuration[at + 2]] = configuration[at + 3] & 3;
      at += length;
    }
  }
  return types;
}

}  // namespace

std::optional<EchoFault::Kind> EchoFaultKindFromName(std::string_view name) {
  for (const NamedFault& f : kFaultNames)
    if (f.name == name) return f.kind;
  return std::nullopt;
}

// The types are read through Descriptors() because the descriptors argument has already been moved
// into the base class.
EchoDevice::EchoDevice(std::string name, UsbSpeed speed, DescriptorSet descriptors, std::vector<FaultRule> faults,
                       std::map<uint8_t, EchoFault> endpointFaults)
    : DescriptorDevice(std::move(name), speed, std::move(descriptors), std::move(faults)),
      endpointTypes_(EndpointTypes(Descriptors())),
      faults_(std::move(endpointFaults)) {}

// A fault applies to each later transfer until None is set or the faults are cleared. The address
// includes the direction bit, so 0x02 and 0x82 can fail separately.
void EchoDevice::SetEndpointFault(uint8_t endpointAddress, EchoFault fault) {
  std::lock_guard lock(knobsMutex_);
  if (fault.kind == EchoFault::Kind::None)
    faults_.erase(endpointAddress);
  else
    faults_[endpointAddress] = fault;
}

void EchoDevice::ClearEndpointFaults() {
  std::lock_guard lock(knobsMutex_);
  faults_.clear();
}

void EchoDevice::OnAttach(UsbSpeed linkSpeed) {
  DescriptorDevice::OnAttach(linkSpeed);
  queued_.clear();
}

void EchoDevice::OnBusReset() {
  DescriptorDevice::OnBusReset();
  queued_.clear();
}

DeviceReply EchoDevice::Transfer(uint8_t endpointAddress, std::span<uint8_t> data) {
  return Echo(endpointAddress, 0, data);
}

DeviceReply EchoDevice::TransferStream(uint8_t endpointAddress, uint16_t stream, std::span<uint8_t> data) {
  return Echo(endpointAddress, stream, data);
}

DeviceReply EchoDevice::Send(Key key, std::span<uint8_t> data, uint32_t limit, uint8_t statusByte) {
  auto found = queued_.find(key);
  // Send runs only for IN endpoints that Echo has found in endpointTypes_, and key.first is that
  // same address, so this lookup inserts nothing.
  const bool isochronous = endpointTypes_[key.first] == kIsochronous;
  // Isochronous transfers have no handshake, so an empty queue gives zero bytes there instead of a
  // NAK.
  if (found == queued_.end() || found->second.empty())
    return isochronous ? DeviceReply::Ack(0) : DeviceReply::NoAnswer();  // NAK until data comes
  std::vector<uint8_t> packet = std::move(found->second.front());
  found->second.pop_front();
  // The packet has already left the queue whole: with a limit of 100, a 512-byte packet delivers
  // 100 bytes and the other 412 are gone.
  const size_t n = std::min({packet.size(), data.size(), static_cast<size_t>(limit)});
  if (n != 0) std::memcpy(data.data(), packet.data(), n);
  const uint32_t moved = static_cast<uint32_t>(n);
  return statusByte == 0 ? DeviceReply::Ack(moved) : DeviceReply::Error(statusByte, moved);
}

std::optional<DeviceReply> EchoDevice::ApplyFault(uint8_t endpointAddress, std::span<uint8_t> data, bool in,
                                                  Key key) {
  EchoFault fault;
  {
    // The fault is copied out so that the mutex is not held while the reply is made.
    std::lock_guard lock(knobsMutex_);
    const auto found = faults_.find(endpointAddress);
    if (found == faults_.end()) return std::nullopt;
    fault = found->second;
  }
  switch (fault.kind) {
    case EchoFault::Kind::None: return std::nullopt;
    case EchoFault::Kind::ShortPacket: {
      // On IN, fault.length caps what Send delivers; with nothing queued, the usual empty-queue
      // answer comes back without the short-packet status. On OUT, only the first fault.length
      // bytes are kept for the echo.
      if (in) return Send(key, data, fault.length, kShortPacketStatus);
      const uint32_t taken = std::min(static_cast<uint32_t>(data.size()), fault.length);
      queued_[key].emplace_back(data.begin(), data.begin() + taken);
      return DeviceReply::Error(kShortPacketStatus, taken);
    }
    case EchoFault::Kind::Stall: return DeviceReply::Stall();
    case EchoFault::Kind::Babble: return DeviceReply::Error(kBabbleStatus);
    case EchoFault::Kind::MissedMicroframe: return DeviceReply::Error(kMissedMicroframeStatus);
    case EchoFault::Kind::TransactionError: return DeviceReply::Error(kTransactionErrorStatus);
    case EchoFault::Kind::NoAnswer: return DeviceReply::NoAnswer();
    case EchoFault::Kind::StatusByte: return DeviceReply::Error(fault.statusByte);
  }
  return std::nullopt;
}

DeviceReply EchoDevice::Echo(uint8_t endpointAddress, uint16_t stream, std::span<uint8_t> data) {
  // An address that no configuration declares stalls whatever state the device is in.
  if (endpointTypes_.count(endpointAddress) == 0) return DeviceReply::Stall();
  // An endpoint that is not configured does not answer at all.
  if (State() != DeviceState::Configured) return DeviceReply::Error(kTransactionErrorStatus);
  const bool in = (endpointAddress & 0x80) != 0;
  // Setting bit 7 gives both directions one key: OUT 0x02 and IN 0x82 on stream 5 share the queue
  // {0x82, 5}.
  const Key key{static_cast<uint8_t>(endpointAddress | 0x80), stream};
  if (auto faulty = ApplyFault(endpointAddress, data, in, key)) return *faulty;
  if (in) return Send(key, data, UINT32_MAX, 0);
  auto& queue = queued_[key];
  if (queue.size() >= kMaxQueuedPackets) return DeviceReply::NoAnswer();  // NAK: the partner is full
  // An empty packet is queued like any other and later comes back as Ack(0).
  queue.emplace_back(data.begin(), data.end());
  return DeviceReply::Ack(static_cast<uint32_t>(data.size()));
}

}  // namespace rigsim
