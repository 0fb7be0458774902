/*
 * Simulates the isochronous IN side of a video streaming interface. The constructor walks the
 * configuration once and records the usable alternate settings with their bytes per interval. Read
 * then answers one service interval at a time with a two-byte payload header and filler, carrying
 * frame progress from call to call in a State per interface. Select discards that state, so frames
 * and the read count start over.
 */
#include <rigsim/uvc_stream.h>

#include <rigsim/descriptor_set.h>

#include <algorithm>
#include <cstring>

namespace rigsim {

namespace {

constexpr uint8_t kInterfaceType = 0x04;
constexpr uint8_t kEndpointType = 0x05;
constexpr uint8_t kCompanionType = 0x30;
constexpr uint8_t kVideoClass = 0x0E;
constexpr uint8_t kVideoStreaming = 0x02;
constexpr uint8_t kIsochronous = 0x01;
constexpr uint8_t kTransactionError = 0x08;

constexpr uint8_t kHeaderLength = 2;
constexpr uint8_t kFrameId = 0x01;
constexpr uint8_t kEndOfFrame = 0x02;
constexpr uint8_t kEndOfHeader = 0x80;
constexpr uint8_t kFiller = 0x10;

}  // namespace

// Without a companion, bits 10:0 are the packet size and bits 12:11 the extra transactions: 0x1400
// gives 1024 * 3 = 3072 bytes.
uint32_t UvcIsochCapacity(uint16_t wMaxPacketSize, std::optional<uint16_t> companionBytesPerInterval) {
  if (companionBytesPerInterval) return *companionBytesPerInterval;
  return static_cast<uint32_t>(wMaxPacketSize & 0x7FF) * (((wMaxPacketSize >> 11) & 3) + 1u);
}

UvcStreamModel::UvcStreamModel(UvcStreamSetup setup, std::span<const uint8_t> configuration, bool superSpeed)
    : setup_(setup) {
  // The endpoint that directly follows an alternate setting's interface
  // descriptor, and at SuperSpeed the companion that directly follows it.
  enum class Expect { Nothing, Endpoint, Companion } expect = Expect::Nothing;
  Alternate pending;
  uint16_t maxPacket = 0;
  auto keep = [&](std::optional<uint16_t> companion) {
    pending.bytesPerInterval = UvcIsochCapacity(maxPacket, companion);
    alternates_.push_back(pending);
    expect = Expect::Nothing;
  };
  ForEachDescriptor(configuration, [&](std::span<const uint8_t> d) {
    if (expect == Expect::Companion) {
      if (d[1] == kCompanionType && d.size() >= 6) {
        keep(static_cast<uint16_t>(d[4] | d[5] << 8));
        return;
      }
      // No companion followed, so wMaxPacketSize decides. The descriptor at hand still goes
      // through the tests below, as it may open the next alternate setting.
      keep(std::nullopt);
    }
    if (expect == Expect::Endpoint) {
      // Only the very next descriptor counts; if it is no isochronous IN endpoint, the alternate
      // setting is dropped.
      expect = Expect::Nothing;
      if (d[1] == kEndpointType && d.size() >= 7 && (d[2] & 0x80) != 0 && (d[3] & 0x03) == kIsochronous) {
        pending.endpoint = d[2];
        maxPacket = static_cast<uint16_t>(d[4] | d[5] << 8);
        if (!superSpeed) {
          keep(std::nullopt);
          return;
        }
        expect = Expect::Companion;
        return;
      }
    }
    if (d[1] == kInterfaceType && d.size() >= 9 && d[5] == kVideoClass && d[6] == kVideoStreaming && d[3] != 0) {
      pending = Alternate{d[2], d[3], 0, 0};
      expect = Expect::Endpoint;
    }
  });
  // The configuration may end right after the endpoint, with no further descriptor to trigger
  // keep.
  if (expect == Expect::Companion) keep(std::nullopt);
}

UvcStreamModel::State& UvcStreamModel::StateOf(uint8_t interface) {
  for (State& s : states_)
    if (s.interface == interface) return s;
  states_.push_back(State{interface});
  return states_.back();
}

void UvcStreamModel::Select(uint8_t interface) { StateOf(interface) = State{interface}; }

DeviceReply UvcStreamModel::Read(const Alternate& alternate, std::span<uint8_t> data, uint32_t frameSize) {
  State& s = StateOf(alternate.interface);
  ++s.reads;
  // The failing read is counted but leaves the frame untouched, so the next read carries on where
  // the last good one stopped.
  if (setup_.failRead != 0 && s.reads == setup_.failRead) return DeviceReply::Error(kTransactionError);
  const size_t room = std::min<size_t>(data.size(), alternate.bytesPerInterval);
  if (room < kHeaderLength) return DeviceReply::Ack(0);  // no room for a header: a zero-length packet
  if (s.frameLeft == 0) {
    s.frameId ^= kFrameId;
    // A frameSize of 0 makes every packet a whole frame. A changed frameSize takes effect only
    // when the next frame starts.
    s.frameLeft = frameSize != 0 ? frameSize : static_cast<uint32_t>(room - kHeaderLength);
  }
  // With frameSize 3000 and room 1024 the bodies are 1022, 1022 and 956 bytes; the third brings
  // frameLeft to 0 and so carries kEndOfFrame.
  const auto body = static_cast<uint32_t>(std::min<size_t>(room - kHeaderLength, s.frameLeft));
  s.frameLeft -= body;
  data[0] = kHeaderLength;
  data[1] = static_cast<uint8_t>(kEndOfHeader | s.frameId | (s.frameLeft == 0 ? kEndOfFrame : 0));
  if (body != 0) std::memset(data.data() + kHeaderLength, kFiller, body);
  return DeviceReply::Ack(kHeaderLength + body);
}

}  // namespace rigsim
