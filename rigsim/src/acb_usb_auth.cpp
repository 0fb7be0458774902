// The ACB as a USB device with authentication of its own: the standard
// requests AUTH_IN and AUTH_OUT, and the descriptors its product's context
// hash covers.
#include <rigsim/acb_model.h>

#include <algorithm>
#include <cstring>

namespace rigsim {

namespace {

constexpr uint8_t kUsbStandardIn = 0x80;
constexpr uint8_t kUsbStandardOut = 0x00;
constexpr uint8_t kUsbAuthIn = 0x18;
constexpr uint8_t kUsbAuthOut = 0x19;
constexpr uint16_t kUsbAuthValue = 0x0001;
constexpr uint16_t kUsbAuthIndex = 0x0100;
constexpr size_t kUsbMaxRecorded = 4096;
constexpr uint16_t kUsbSmallestAnswer = 4;    // a message header
constexpr uint16_t kUsbLargestAnswer = 260;   // a DIGESTS of eight digests
constexpr uint8_t kUsbGetDescriptor = 0x06;
constexpr uint8_t kUsbDeviceType = 0x01;
constexpr uint8_t kUsbConfigurationType = 0x02;
constexpr uint8_t kUsbBosType = 0x0F;
constexpr uint8_t kUsbGetDigests = 0x81;
constexpr uint8_t kUsbGetCertificate = 0x82;
constexpr uint8_t kUsbChallenge = 0x83;

// The length of the request message a type names; 0 for another type.
uint16_t UsbMessageLength(uint8_t type) {
  switch (type) {
    case kUsbGetDigests: return 4;
    case kUsbGetCertificate: return 8;
    case kUsbChallenge: return 36;
    default: return 0;
  }
}

bool AuthOutFits(const SetupPacket& setup, std::span<const uint8_t> data) {
  return setup.wLength >= 2 && data.size() >= setup.wLength && UsbMessageLength(data[1]) == setup.wLength;
}

bool AuthInFits(const SetupPacket& setup) {
  return setup.wLength >= kUsbSmallestAnswer && setup.wLength <= kUsbLargestAnswer;
}

}  // namespace

bool AcbModel::IsUsbAuthRequest(const SetupPacket& setup) {
  return (setup.bmRequestType == kUsbStandardIn && setup.bRequest == kUsbAuthIn) ||
         (setup.bmRequestType == kUsbStandardOut && setup.bRequest == kUsbAuthOut);
}

DeviceReply AcbModel::UsbAuth(const SetupPacket& setup, std::span<uint8_t> data) {
  const UsbAuthSpec& knobs = acb_.usbAuth;
  const bool in = setup.bmRequestType == kUsbStandardIn;
  if (usbAuthRequests_.size() < kUsbMaxRecorded) {
    const std::span<const uint8_t> sent = in ? std::span<const uint8_t>{} : data.first(std::min<size_t>(setup.wLength, data.size()));
    usbAuthRequests_.push_back({setup, std::vector<uint8_t>(sent.begin(), sent.end())});
  }
  // The fault: an AUTH_OUT of one wrong length taken, whatever the state.
  if (!in && knobs.takesAuthOutOfLength != 0 && setup.wLength == knobs.takesAuthOutOfLength)
    return DeviceReply::Ack(static_cast<uint32_t>(std::min<size_t>(setup.wLength, data.size())));
  const bool addressed = State() == DeviceState::Address;
  const bool inState = addressed || (in && knobs.takesAuthInWhenConfigured && State() == DeviceState::Configured);
  const bool fits = setup.wValue == kUsbAuthValue && setup.wIndex == kUsbAuthIndex &&
                    (in ? AuthInFits(setup) : AuthOutFits(setup, data));
  if (!inState || !fits) return DeviceReply::StallAfter(knobs.stallMs);

  AuthResponder* product = Partner(acb_.uutTarget);
  if (!in) {
    if (product != nullptr) usbAnswer_ = product->Answer(data.first(setup.wLength));
    return DeviceReply::Ack(setup.wLength);
  }
  // Without an answer waiting, the AUTH_IN reads the product's DIGESTS.
  if (usbAnswer_.empty() && product != nullptr) {
    const uint8_t getDigests[] = {0x01, kUsbGetDigests, 0x00, 0x00};
    usbAnswer_ = product->Answer(getDigests);
  }
  const size_t n = std::min<size_t>({usbAnswer_.size(), setup.wLength, data.size()});
  if (n != 0) std::memcpy(data.data(), usbAnswer_.data(), n);
  usbAnswer_.clear();
  return DeviceReply::Ack(static_cast<uint32_t>(n));
}

PresentedDescriptors AcbModel::Presented() {
  // A descriptor as GET_DESCRIPTOR answers it now: first its header, then the
  // whole of it (wTotalLength at offset 2 for the sets); empty when refused.
  const auto read = [this](uint8_t type, uint8_t index, bool whole) {
    std::vector<uint8_t> bytes(whole ? 9 : 18);
    SetupPacket setup{};
    setup.bmRequestType = kUsbStandardIn;
    setup.bRequest = kUsbGetDescriptor;
    setup.wValue = static_cast<uint16_t>(type << 8 | index);
    setup.wLength = static_cast<uint16_t>(bytes.size());
    DeviceReply reply = BridgeModel::Standard(setup, bytes);
    if (reply.kind != DeviceReply::Kind::Ack) return std::vector<uint8_t>{};
    if (whole && reply.length >= 4) {
      const uint16_t total = static_cast<uint16_t>(bytes[2] | bytes[3] << 8);
      bytes.assign(total, 0);
      setup.wLength = total;
      reply = BridgeModel::Standard(setup, bytes);
      if (reply.kind != DeviceReply::Kind::Ack) return std::vector<uint8_t>{};
    }
    bytes.resize(std::min<size_t>(reply.length, bytes.size()));
    return bytes;
  };
  PresentedDescriptors presented;
  presented.device = read(kUsbDeviceType, 0, false);
  presented.bos = read(kUsbBosType, 0, true);
  const uint8_t count = presented.device.size() >= 18 ? presented.device[17] : 0;
  for (uint8_t index = 0; index < count; ++index) presented.configurations.push_back(read(kUsbConfigurationType, index, true));
  return presented;
}

void AcbModel::GiveDescriptorSource(AuthResponder& partner) {
  partner.SetDescriptorSource([this] { return Presented(); });
}

}  // namespace rigsim
