/*
 * Simulates a personal healthcare (PHDC) agent that a host associates with and reads data from.
 * Transfers on Bulk-OUT pass the preamble check in TakeOnBulkOut and reach Handle, which puts
 * answers in queue_; SendOnBulkIn hands them out one per read, with a QoS preamble ahead when the
 * metadata feature is on. preamble_ holds that feature and packetsAnnounced_ how much the last
 * preamble still covers. RestartAgent returns to the unassociated state on attach, bus reset,
 * configuration and abort. Flags in agent_ switch on single faults.
 */
#include <rigsim/phdc_model.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <utility>

namespace rigsim {

namespace {

constexpr uint8_t kPhdcInterfaceRequest = 0x21;    // host to device, class, interface
constexpr uint8_t kPhdcInterfaceRequestIn = 0xA1;  // device to host, class, interface
constexpr uint16_t kPhdcClearMetaDataValue = 0x0001;  // FEATURE_PHDC_METADATA in the low byte
constexpr uint16_t kPhdcSetMetaDataValue = 0x0101;    // ... with QoS encoding version 01h
constexpr uint8_t kPhdcInterfaceType = 0x04;
constexpr uint8_t kPhdcEndpointType = 0x05;
constexpr uint8_t kPhdcClassFunctionType = 0x20;
constexpr uint8_t kPhdcQosType = 0x21;
constexpr uint8_t kPhdcInterfaceClass = 0x0F;

constexpr char kPhdcSignature[] = "PhdcQoSSignature";
// Without the terminating zero that the array also holds; the signature on the wire has none.
constexpr size_t kPhdcSignatureSize = 16;
constexpr size_t kPhdcPreambleSize = 20;

// APDU choices (first two bytes) and the data message choice of a data APDU.
constexpr uint16_t kPhdcAssociationResponse = 0xE300;
constexpr uint16_t kPhdcAbort = 0xE600;
constexpr uint16_t kPhdcData = 0xE700;
constexpr uint16_t kPhdcGet = 0x0103;
constexpr uint16_t kPhdcEventReportAnswer = 0x0201;

uint16_t BigEndianWord(std::span<const uint8_t> bytes, size_t at) {
  // Gives 0 when the message is too short. None of the choices above is 0, so a cut-off message
  // matches nothing in Handle.
  return at + 1 < bytes.size() ? static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]) : 0;
}

DeviceReply CopyAnswer(std::span<const uint8_t> source, std::span<uint8_t> data) {
  // What does not fit the host's buffer is dropped and not kept for a later read.
  const size_t n = std::min(source.size(), data.size());
  if (n != 0) std::memcpy(data.data(), source.data(), n);
  return DeviceReply::Ack(static_cast<uint32_t>(n));
}

int AnnotatedHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Bytes> ParseAnnotatedHex(std::string_view text) {
  Bytes bytes;
  // The first digit of an unfinished pair, or -1 between bytes. "E3 00" gives two bytes, while "E
  // 3" fails because a separator comes with a digit pending.
  int high = -1;
  bool comment = false;
  for (char c : text) {
    if (comment) {
      comment = c != '\n';
      continue;
    }
    if (c == '#') {
      // A comment may not split a byte either.
      if (high >= 0) return std::nullopt;
      comment = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',') {
      if (high >= 0) return std::nullopt;
      continue;
    }
    const int value = AnnotatedHexDigit(c);
    if (value < 0) return std::nullopt;
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | value));
      high = -1;
    }
  }
  // An odd digit at the end is an error. Empty text, or comments alone, gives an empty result and
  // not a failure.
  if (high >= 0) return std::nullopt;
  return bytes;
}

PhdcModel::PhdcModel(std::string name, UsbSpeed speed, DescriptorSet descriptors, PhdcAgentSpec agent,
                     std::vector<FaultRule> faults)
    : DescriptorDevice(std::move(name), speed, std::move(descriptors), std::move(faults)), agent_(std::move(agent)) {
  FindEndpoints();
}

// The PHDC interface of the first configuration: its number, the class
// function descriptor's bmCapability, its first Bulk-IN, Bulk-OUT and
// Interrupt-IN endpoints and the QoS bit the Bulk-IN endpoint announces.
void PhdcModel::FindEndpoints() {
  const DescriptorSet& set = Descriptors();
  if (set.configurations.empty()) return;
  const Bytes& block = set.configurations.front();
  bool inside = false;
  bool found = false;
  for (size_t at = 0; at + 2 <= block.size() && block[at] >= 2; at += block[at]) {
    const uint8_t type = block[at + 1];
    const size_t length = std::min<size_t>(block[at], block.size() - at);
    if (type == kPhdcInterfaceType && length >= 6) {
      // The next interface descriptor ends the search, so only the first setting of the PHDC
      // interface is used.
      if (found) break;
      inside = block[at + 5] == kPhdcInterfaceClass;
      found = inside;
      if (inside) interface_ = block[at + 2];
      continue;
    }
    if (!inside) continue;
    if (type == kPhdcClassFunctionType && length >= 4) capability_ = block[at + 3];
    if (type == kPhdcEndpointType && length >= 6 && (block[at + 3] & 3) == 2) {
      const uint8_t address = block[at + 2];
      if ((address & 0x80) != 0 && bulkIn_ == 0) {
        bulkIn_ = address;
      } else if ((address & 0x80) == 0 && bulkOut_ == 0) {
        bulkOut_ = address;
        outMaxPacket_ = static_cast<uint16_t>(block[at + 4] | block[at + 5] << 8);
      }
    }
    if (type == kPhdcEndpointType && length >= 4 && (block[at + 3] & 3) == 3 && (block[at + 2] & 0x80) != 0 &&
        interruptIn_ == 0)
      interruptIn_ = block[at + 2];
    // The QoS descriptor counts only directly behind a 7-byte endpoint descriptor: seven bytes
    // back must lie the Bulk-IN endpoint's own descriptor, with its type at offset 1 and its
    // address at offset 2.
    if (type == kPhdcQosType && length >= 4 && at >= 7 && block[at - 7 + 1] == kPhdcEndpointType &&
        block[at - 7 + 2] == bulkIn_ && bulkIn_ != 0) {
      // The order is the preference if several bits are set: 0x18 gives 0x08, since the preamble
      // names one bit only.
      for (uint8_t bit : {0x08, 0x10, 0x20, 0x04, 0x02}) {
        if ((block[at + 3] & bit) != 0) {
          inLatency_ = bit;
          break;
        }
      }
    }
  }
  // Keeps the division in TakeOnBulkOut from dividing by zero when no Bulk-OUT size was found.
  if (outMaxPacket_ == 0) outMaxPacket_ = 64;
}

uint16_t PhdcModel::DataStatus() const {
  if (bulkIn_ == 0 || agent_.dataStatusZero) return 0;
  // A faulty agent reports data while it waits for the association response.
  if (queue_.empty() && !(agent_.dataBeforeResponse && !associated_)) return 0;
  // One bit per endpoint number: data waiting on 0x82 gives 1 << 2, that is 0x0004.
  return static_cast<uint16_t>(1u << (bulkIn_ & 0x0F));
}

void PhdcModel::Queue(Outgoing message) {
  // An empty message means the agent has nothing configured to send, and queueing it would make
  // Bulk-IN answer with an empty transfer.
  if (message.message.empty()) return;
  queue_.push_back(std::move(message));
  ready_ = true;
}

// Leaves preamble_ alone: attach and bus reset clear it themselves, while a new configuration or
// an abort keeps the feature as it was. The logs in record_ and received_ are kept too.
void PhdcModel::RestartAgent() {
  queue_.clear();
  associated_ = false;
  interruptPending_ = false;
  packetsAnnounced_ = 0;
  if (!agent_.neverAsks) Queue({agent_.associationRequest});
}

void PhdcModel::OnAttach(UsbSpeed linkSpeed) {
  DescriptorDevice::OnAttach(linkSpeed);
  preamble_ = false;
  RestartAgent();
}

void PhdcModel::OnBusReset() {
  DescriptorDevice::OnBusReset();
  preamble_ = false;
  RestartAgent();
}

DeviceReply PhdcModel::Control(const SetupPacket& setup, std::span<uint8_t> data) {
  if (setup.Type() == 1 && setup.Recipient() == 1) {
    char entry[40];
    std::snprintf(entry, sizeof entry, "request %02X %02X %04X %04X", setup.bmRequestType, setup.bRequest, setup.wValue,
                  setup.wIndex);
    // Logged before the request is handled, so refused requests show up in the record as well.
    record_.emplace_back(entry);
  }
  return DescriptorDevice::Control(setup, data);
}

bool PhdcModel::TakeTransferReadyRequest() { return std::exchange(ready_, false); }

DeviceReply PhdcModel::Standard(const SetupPacket& setup, std::span<uint8_t> data) {
  if (setup.Type() == 1 && setup.Recipient() == 1) {
    // The fault loosens the interface check only for device-to-host requests; the feature requests
    // still need the right interface.
    const bool anyInterface = agent_.dataStatusAnyInterface && setup.bmRequestType == kPhdcInterfaceRequestIn;
    if ((setup.wIndex != interface_ && !anyInterface) || bulkIn_ == 0) return DeviceReply::Stall();
    return ClassRequest(setup, data);
  }
  const DeviceReply reply = DescriptorDevice::Standard(setup, data);
  // Configuration 0 leaves the agent as it is; any other accepted value starts it afresh, even the
  // one already active.
  if (setup.bmRequestType == 0x00 && setup.bRequest == request::kSetConfiguration && setup.wValue != 0 &&
      reply.kind == DeviceReply::Kind::Ack)
    RestartAgent();
  // The Bulk-OUT halt cleared: the next transfer must be a preamble again.
  if (setup.bmRequestType == 0x02 && setup.bRequest == request::kClearFeature && setup.wValue == 0 &&
      bulkOut_ != 0 && (setup.wIndex & 0xFF) == bulkOut_ && reply.kind == DeviceReply::Kind::Ack) {
    packetsAnnounced_ = 0;
    if (agent_.haltClearDropsFeature) preamble_ = false;
  }
  return reply;
}

DeviceReply PhdcModel::ClassRequest(const SetupPacket& setup, std::span<uint8_t> data) {
  if (setup.bmRequestType == kPhdcInterfaceRequest && setup.wLength == 0 &&
      (setup.bRequest == request::kSetFeature || setup.bRequest == request::kClearFeature)) {
    const bool set = setup.bRequest == request::kSetFeature;
    // Bit 0 of the class function descriptor's bmCapability announces the metadata feature;
    // without it both requests stall.
    if ((capability_ & 1) == 0) return DeviceReply::Stall();
    if (setup.wValue != (set ? kPhdcSetMetaDataValue : kPhdcClearMetaDataValue)) {
      if (!set && agent_.stalledClearSwitchesOff) preamble_ = false;
      return DeviceReply::Stall();
    }
    const bool was = preamble_;
    // With the toggle fault a second SET_FEATURE turns the feature off again.
    preamble_ = agent_.featureToggles ? !preamble_ : set;
    // Only a change from off to on restarts the count, so repeating SET_FEATURE does not give a
    // second "first answer".
    if (preamble_ && !was) answersSinceFeatureOn_ = 0;
    // Drops what an earlier preamble still covered; with the feature on, the next Bulk-OUT
    // transfer has to be a preamble.
    packetsAnnounced_ = 0;
    return DeviceReply::Ack();
  }
  if (setup.bmRequestType == kPhdcInterfaceRequestIn && setup.bRequest == request::kGetStatus &&
      (setup.wValue == 0 || agent_.dataStatusAnyValue) && setup.wLength == 2) {
    const uint16_t bitmap = DataStatus();
    const uint8_t answer[2] = {static_cast<uint8_t>(bitmap & 0xFF), static_cast<uint8_t>(bitmap >> 8)};
    return CopyAnswer(answer, data);
  }
  return DeviceReply::Stall();
}

DeviceReply PhdcModel::Transfer(uint8_t endpointAddress, std::span<uint8_t> data) {
  if (State() != DeviceState::Configured) return DeviceReply::Stall();
  if (endpointAddress == bulkIn_ && bulkIn_ != 0) return SendOnBulkIn(data);
  if (endpointAddress == bulkOut_ && bulkOut_ != 0) {
    if (EndpointHalted(bulkOut_)) return DeviceReply::Stall();
    return TakeOnBulkOut(data);
  }
  if (endpointAddress == interruptIn_ && interruptIn_ != 0) {
    if (!interruptPending_) return DeviceReply::NoAnswer();  // NAKed until associated
    // One message for each association: after this read the endpoint NAKs again.
    interruptPending_ = false;
    return CopyAnswer(agent_.interruptMessage, data);
  }
  return DeviceModel::Transfer(endpointAddress, data);
}

DeviceReply PhdcModel::SendOnBulkIn(std::span<uint8_t> data) {
  if (queue_.empty()) return DeviceReply::NoAnswer();  // NAKed until there is something to send
  Outgoing& next = queue_.front();
  const bool dataMessage = BigEndianWord(next.message, 0) == kPhdcData;
  // The feature or either fault asks for a preamble, but noPreamble overrides them all.
  // preambleSent keeps it to one per message.
  if ((preamble_ || next.forcePreamble || (agent_.preambleWhenOff && dataMessage)) && !next.noPreamble &&
      !next.preambleSent) {
    Bytes preamble(kPhdcSignature, kPhdcSignature + kPhdcSignatureSize);
    preamble.push_back(next.announced);  // bNumTransfers: the message follows in one transfer
    preamble.push_back(1);           // bQoSEncodingVersion
    preamble.push_back(inLatency_);  // bmLatencyReliability: one bit
    preamble.push_back(0);           // bOpaqueDataSize
    // The message stays at the head of the queue, so this read returns the 20-byte preamble and
    // the next one the message itself.
    next.preambleSent = true;
    return CopyAnswer(preamble, data);
  }
  const Bytes message = std::move(next.message);
  queue_.pop_front();
  return CopyAnswer(message, data);
}

bool PhdcModel::ValidPreamble(std::span<const uint8_t> data) const {
  if (data.size() < kPhdcPreambleSize || std::memcmp(data.data(), kPhdcSignature, kPhdcSignatureSize) != 0)
    return false;
  const uint8_t bins = data[18];
  // Exactly one of the bits 0 to 5 may be set: 0x08 is valid, 0x18 and 0x40 are not.
  const bool oneBin = (bins & 0xC0) == 0 && std::popcount(static_cast<unsigned>(bins)) == 1;
  return (data[16] != 0 || agent_.zeroTransfersAsOne) && data[17] == 1 && (oneBin || agent_.anyLatencyBits);
}

DeviceReply PhdcModel::TakeOnBulkOut(std::span<const uint8_t> data) {
  const uint32_t taken = static_cast<uint32_t>(data.size());
  const bool signature =
      data.size() >= kPhdcSignatureSize && std::memcmp(data.data(), kPhdcSignature, kPhdcSignatureSize) == 0;
  if (!preamble_ && signature) {  // no feature: taken and ignored
    record_.emplace_back("preamble");
    return DeviceReply::Ack(taken);
  }
  // With the takesMissingPreamble fault a transfer without the signature skips this block and is
  // handled as a message; one that carries the signature is still checked.
  if (preamble_ && packetsAnnounced_ == 0 && !(agent_.takesMissingPreamble && !signature)) {
    // Only a valid preamble may come now: anything else is taken and halts
    // the endpoint, so the next transfer stalls.
    if (!ValidPreamble(data)) {
      HaltEndpoint(bulkOut_);
      return DeviceReply::Ack(taken);
    }
    // A count of 0 gets this far only with zeroTransfersAsOne, and then counts as 1.
    packetsAnnounced_ = std::max<uint32_t>(data[16], 1);
    record_.emplace_back("preamble");
    return DeviceReply::Ack(taken);
  }
  // Rounds up to whole packets: 130 bytes at 64 per packet are 3.
  const uint32_t packets = static_cast<uint32_t>((data.size() + outMaxPacket_ - 1) / outMaxPacket_);
  // The subtraction stops at 0, so a transfer longer than announced cannot wrap the unsigned
  // count; at 0 the next transfer must be a preamble.
  if (preamble_) packetsAnnounced_ -= std::min(packetsAnnounced_, packets);
  Handle(data);
  return DeviceReply::Ack(taken);
}

void PhdcModel::Handle(std::span<const uint8_t> message) {
  // Stored before it is interpreted, so messages the agent ignores are kept too.
  received_.emplace_back(message.begin(), message.end());
  char entry[16];
  std::snprintf(entry, sizeof entry, "message %02X", message.empty() ? 0u : message[0]);
  record_.emplace_back(entry);
  const uint16_t choice = BigEndianWord(message, 0);
  if (choice == kPhdcAssociationResponse) {
    // From here on data messages are answered; before the response they are only recorded.
    associated_ = true;
    Queue({agent_.eventReport});
    if (interruptIn_ != 0 && !agent_.interruptMessage.empty()) {
      interruptPending_ = true;
      ready_ = true;
    }
  } else if (choice == kPhdcAbort) {
    RestartAgent();
  } else if (choice == kPhdcData && associated_) {
    // Bytes 6 and 7 hold the invoke id, bytes 8 and 9 the kind of data message.
    const uint16_t invoke = BigEndianWord(message, 6);
    const uint16_t dataChoice = BigEndianWord(message, 8);
    if (dataChoice == kPhdcGet && agent_.mdsAnswer.size() >= 8) {
      Bytes answer = agent_.mdsAnswer;
      // The answer repeats the request's invoke id so the host can match the two. The size check
      // above guarantees that bytes 6 and 7 exist.
      answer[6] = static_cast<uint8_t>(invoke >> 8);
      answer[7] = static_cast<uint8_t>(invoke & 0xFF);
      Outgoing out{std::move(answer)};
      out.forcePreamble = agent_.preambleOnMdsAnswer;
      // Read before the count goes up below: the first answer after the feature came on sees 0 and
      // keeps its preamble, later ones go out plain.
      out.noPreamble = preamble_ && agent_.plainAnswersAfterFirst && answersSinceFeatureOn_ > 0;
      out.announced = agent_.answerPreambleAnnouncesZero ? 0 : 1;
      if (preamble_) ++answersSinceFeatureOn_;
      Queue(std::move(out));
    } else if (dataChoice == kPhdcEventReportAnswer && agent_.endlessReports) {
      // Each acknowledged report brings the next one, so the exchange goes on for as long as the
      // host answers.
      Queue({agent_.eventReport});
    }
  }
}

}  // namespace rigsim
