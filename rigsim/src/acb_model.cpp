/*
 * Simulates a USB device that relays authentication messages between the host and simulated
 * partners, one responder per target. A class request carries a message out. The partner's reply
 * is computed at once and kept per target, and a queued notification reports the outcome. A second
 * class request then reads the stored reply. Device-level vendor requests switch modes or return
 * the version, and setups not handled here go to the bridge base class. Replacing or reconnecting
 * a partner discards the stored replies.
 */
#include <rigsim/acb_model.h>

#include <algorithm>
#include <cstring>

namespace rigsim {

namespace {

constexpr uint8_t kClassToDevice = 0x20;
constexpr uint8_t kVendorFromDevice = 0xC0;
constexpr uint8_t kClassToInterface = 0x21;
constexpr uint8_t kClassFromInterface = 0xA1;
constexpr uint8_t kTimingRequest = 0xF0;
constexpr uint8_t kUnchunkedRequest = 0xF1;
constexpr uint8_t kCableModeRequest = 0xF3;
constexpr uint8_t kVersionRequest = 0x59;
constexpr uint8_t kSendPdData = 0x02;
constexpr uint8_t kGetPdData = 0x03;
constexpr uint8_t kAuthData = 0x01;
constexpr uint8_t kPdNotification = 0x02;
constexpr uint8_t kAuthNotification = 0x01;
constexpr uint8_t kTimingNotification = 0xF0;
constexpr uint8_t kAnswered = 0x00;
constexpr uint8_t kNotSupported = 0x01;
constexpr uint8_t kNoAnswer = 0x80;
constexpr size_t kMaxRelayed = 4096;
constexpr size_t kMaxMessage = 4100;

}  // namespace

// Partners share their index with the spec. A target without a spec keeps a null entry, which a
// sender later sees as no answer.
AcbModel::AcbModel(std::string name, UsbSpeed speed, DescriptorSet descriptors, BridgeSpec bridge, AcbSpec acb,
                   std::vector<FaultRule> faults)
    : BridgeModel(std::move(name), speed, std::move(descriptors), std::move(bridge), std::move(faults)),
      acb_(std::move(acb)) {
  for (size_t target = 0; target < partners_.size(); ++target) {
    if (!acb_.partners[target]) continue;
    partners_[target] = std::make_unique<AuthResponder>(*acb_.partners[target]);
    // The callback captures this model's address, so the model must stay in place for as long as
    // its responders may use it.
    GiveDescriptorSource(*partners_[target]);
  }
}

// Stored replies go first, so a read after the reconnect yields zero bytes instead of a reply from
// before it.
void AcbModel::ReconnectPartner() {
  answers_ = {};
  for (const auto& partner : partners_)
    if (partner) partner->Reconnect();
}

// Samples are taken in list order, each replacing the responder at uutTarget. Once the list is
// used up, the call only reconnects the partners already there.
void AcbModel::NextSample() {
  if (nextSample_ >= acb_.samples.size()) {
    ReconnectPartner();
    return;
  }
  answers_ = {};
  partners_[acb_.uutTarget] = std::make_unique<AuthResponder>(acb_.samples[nextSample_++]);
  GiveDescriptorSource(*partners_[acb_.uutTarget]);
}

DeviceReply AcbModel::Standard(const SetupPacket& setup, std::span<uint8_t> data) {
  // This comes before the configured checks because these requests have their own state rule and
  // are normally taken in the Address state.
  if (IsUsbAuthRequest(setup)) return UsbAuth(setup, data);
  const bool configured = State() == DeviceState::Configured;
  if (setup.bmRequestType == kClassToDevice &&
      (setup.bRequest == kTimingRequest || setup.bRequest == kUnchunkedRequest ||
       setup.bRequest == kCableModeRequest)) {
    if (!configured || setup.wLength != 0 || setup.wIndex != 0) return DeviceReply::Stall();
    if (setup.bRequest == kTimingRequest) timing_ = setup.wValue != 0;
    if (setup.bRequest == kUnchunkedRequest) unchunked_ = setup.wValue != 0;
    // Only the low byte is kept, so a wValue of 0x0102 stores 0x02.
    if (setup.bRequest == kCableModeRequest) cableMode_ = static_cast<uint8_t>(setup.wValue);
    return DeviceReply::Ack(0);
  }
  if (setup.bmRequestType == kVendorFromDevice && setup.bRequest == kVersionRequest) {
    if (acb_.stallsVersion || setup.wLength < 4) return DeviceReply::Stall();
    const size_t n = std::min<size_t>(4, data.size());
    // Least significant byte first: version 0x01020304 is sent as 04 03 02 01.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(acb_.version >> (8 * i));
    return DeviceReply::Ack(static_cast<uint32_t>(n));
  }
  // The high bytes carry the routing: wValue 0x0201 means data type 1 for target 2, and the high
  // byte of wIndex is the connector.
  if ((setup.wIndex & 0xFF) == Spec().interface && (setup.wValue & 0xFF) == kAuthData) {
    if (setup.bmRequestType == kClassToInterface && setup.bRequest == kSendPdData) {
      if (!configured) return DeviceReply::Stall();
      return SendPdData(setup, data);
    }
    if (setup.bmRequestType == kClassFromInterface && setup.bRequest == kGetPdData) {
      if (!configured) return DeviceReply::Stall();
      return GetPdData(setup, data);
    }
  }
  return BridgeModel::Standard(setup, data);
}

// The transfer is acknowledged even when no partner takes the message, so the host learns the
// outcome only from the notification.
DeviceReply AcbModel::SendPdData(const SetupPacket& setup, std::span<const uint8_t> data) {
  const uint8_t connector = static_cast<uint8_t>(setup.wIndex >> 8);
  const uint8_t target = static_cast<uint8_t>(setup.wValue >> 8);
  const size_t length = std::min<size_t>({setup.wLength, data.size(), kMaxMessage});
  const std::span<const uint8_t> message = data.first(length);
  if (relayed_.size() < kMaxRelayed) relayed_.emplace_back(target, std::vector<uint8_t>(message.begin(), message.end()));
  AuthResponder* partner = connector == kConnector ? Partner(target) : nullptr;
  uint8_t status = kNoAnswer;
  uint32_t delayMs = 1;
  if (partner != nullptr && !partner->Authenticates()) {
    status = kNotSupported;
  } else if (partner != nullptr) {
    // The reply is readable from here on, and only its notification waits for delayMs.
    answers_[target] = partner->Answer(message);
    status = kAnswered;
    delayMs = partner->ResponseMs(message.size() >= 2 ? message[1] : 0);
  }
  std::vector<uint8_t> pd = {kPdNotification, connector, kAuthNotification, status};
  if (timing_ && status == kAnswered) {
    // The delay goes out as its low 16 bits, low byte first: 300 ms is 0x012C, sent as 2C 01.
    std::vector<uint8_t> report = {kTimingNotification, static_cast<uint8_t>(delayMs), static_cast<uint8_t>(delayMs >> 8),
                                   static_cast<uint8_t>(partner->Chunked(message.size() >= 2 ? message[1] : 0) ? 1 : 0)};
    if (acb_.timingFirst) {
      QueueNotification(std::move(report), delayMs);
      QueueNotification(std::move(pd), delayMs);
    } else {
      QueueNotification(std::move(pd), delayMs);
      QueueNotification(std::move(report), delayMs);
    }
  } else {
    QueueNotification(std::move(pd), delayMs);
  }
  return DeviceReply::Ack(static_cast<uint32_t>(length));
}

DeviceReply AcbModel::GetPdData(const SetupPacket& setup, std::span<uint8_t> data) {
  const uint8_t target = static_cast<uint8_t>(setup.wValue >> 8);
  if (acb_.stallsPdDataRead || target >= answers_.size() || (setup.wIndex >> 8) != kConnector)
    return DeviceReply::Stall();
  // Reading doesn't consume the reply, so it can be read again. With none stored, the result is a
  // zero-length acknowledgement.
  const std::vector<uint8_t>& answer = answers_[target];
  const size_t n = std::min<size_t>({answer.size(), setup.wLength, data.size()});
  if (n != 0) std::memcpy(data.data(), answer.data(), n);
  return DeviceReply::Ack(static_cast<uint32_t>(n));
}

}  // namespace rigsim
