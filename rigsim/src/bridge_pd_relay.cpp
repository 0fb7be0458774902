/*
 * Carries authentication messages from class control requests to a simulated port partner and
 * hands back its answer. A send request goes through PdData to Relay, which stores any answer
 * under its connector and target and returns a status and delay for a queued notification. A later
 * get request reads that stored answer through LastAnswer. Responders are kept per connector, so
 * their state lasts across messages until PartnerChanged drops it.
 */
#include <rigsim/bridge_pd_relay.h>

#include <rigsim/bridge_model.h>

#include <algorithm>
#include <cstring>

namespace rigsim {

namespace {

constexpr uint8_t kRelayTargetSop = 0;
constexpr size_t kRelayMaxRelayed = 1024;
constexpr uint8_t kRelayClassToInterface = 0x21;
constexpr uint8_t kRelayClassFromInterface = 0xA1;
constexpr uint8_t kRelaySendPdData = 0x02;
constexpr uint8_t kRelayGetPdData = 0x03;
constexpr uint8_t kRelayAuthData = 0x01;
constexpr uint8_t kRelayPdNotification = 0x02;
constexpr size_t kRelayMaxMessage = 4100;

// The partners that speak PD: they answer an authentication message, if only
// to say they do not support it.
bool RelaySpeaksPd(std::string_view partner) {
  return partner == "pd-source" || partner == "pd-sink" || partner == "pd-device" ||
         partner == "hard-reset-generator" || partner == "auth-responder";
}

}  // namespace

AuthResponderSpec PdRelay::BuiltInResponder() {
  AuthResponderSpec spec;
  for (uint8_t slot = 0; slot < 2; ++slot) {
    const std::vector<uint8_t> placeholder = {0x30, 0x03, 0x02, 0x01, static_cast<uint8_t>(slot + 1)};
    spec.slotSpecs[slot].root = placeholder;
    spec.slotSpecs[slot].certificates = {placeholder};
    spec.slotSpecs[slot].key.assign(32, 0);
    spec.slotSpecs[slot].key.back() = static_cast<uint8_t>(0x2A + slot);
  }
  return spec;
}

PdRelay::PdRelay(PdRelaySpec spec) : spec_(std::move(spec)) {
  if (!spec_.responder) spec_.responder = BuiltInResponder();
}

PdRelay::Outcome PdRelay::Relay(uint8_t connector, uint8_t target, std::string_view partner,
                                std::span<const uint8_t> message) {
  // Messages are logged before the target and partner checks, so unanswered ones are recorded too;
  // once 1024 are held, later ones are relayed but not logged.
  if (relayed_.size() < kRelayMaxRelayed) relayed_.emplace_back(connector, std::vector<uint8_t>(message.begin(), message.end()));
  // The previous answer goes first, so a message that gets none cannot leave a stale one for
  // LastAnswer.
  answers_.erase({connector, target});
  Outcome outcome;
  if (target != kRelayTargetSop || !RelaySpeaksPd(partner)) return outcome;
  if (partner != "auth-responder") {
    outcome.status = spec_.successWithoutAuthentication ? kAnswered : kNotSupported;
    return outcome;
  }
  std::unique_ptr<AuthResponder>& responder = responders_[connector];
  if (!responder) responder = std::make_unique<AuthResponder>(*spec_.responder);
  answers_[{connector, target}] = responder->Answer(message);
  // With errorWhenAnswered the status reports no answer, yet the answer stored above stays
  // readable.
  outcome.status = spec_.errorWhenAnswered ? kNoAnswer : kAnswered;
  outcome.delayMs = responder->ResponseMs(message.size() >= 2 ? message[1] : 0);
  return outcome;
}

// The span views the stored answer, so it must be used before the next Relay for the same pair or
// PartnerChanged erases it.
std::span<const uint8_t> PdRelay::LastAnswer(uint8_t connector, uint8_t target) const {
  const auto found = answers_.find({connector, target});
  if (found == answers_.end()) return {};
  return found->second;
}

void PdRelay::PartnerChanged(uint8_t connector) {
  responders_.erase(connector);
  for (auto it = answers_.begin(); it != answers_.end();)
    it = it->first.first == connector ? answers_.erase(it) : std::next(it);
}

std::optional<DeviceReply> BridgeModel::PdData(const SetupPacket& setup, std::span<uint8_t> data) {
  const bool send = setup.bmRequestType == kRelayClassToInterface && setup.bRequest == kRelaySendPdData;
  const bool get = setup.bmRequestType == kRelayClassFromInterface && setup.bRequest == kRelayGetPdData;
  // nullopt means the request is not one handled here; a matching request that fails the later
  // checks is stalled instead.
  if ((!send && !get) || (setup.wIndex & 0xFF) != spec_.interface) return std::nullopt;
  // For example, wIndex 0x0201 means connector 2 on interface 1, and connector 2 uses
  // connectors_[1] below.
  const auto connector = static_cast<uint8_t>(setup.wIndex >> 8);
  const auto target = static_cast<uint8_t>(setup.wValue >> 8);
  if (!pamSupported_ || State() != DeviceState::Configured || (setup.wValue & 0xFF) != kRelayAuthData ||
      CheckConnector(connector))
    return DeviceReply::Stall();
  if (get) {
    const std::span<const uint8_t> answer = relay_.LastAnswer(connector, target);
    // Clamped to the shortest of the three; with no stored answer this acknowledges zero bytes.
    const size_t n = std::min<size_t>({answer.size(), setup.wLength, data.size()});
    if (n != 0) std::memcpy(data.data(), answer.data(), n);
    return DeviceReply::Ack(static_cast<uint32_t>(n));
  }
  const size_t length = std::min<size_t>({setup.wLength, data.size(), kRelayMaxMessage});
  if (length == 0) return DeviceReply::Stall();
  const PdRelay::Outcome outcome =
      relay_.Relay(connector, target, connectors_[connector - 1].partner, data.first(length));
  QueueNotification({kRelayPdNotification, connector, kRelayAuthData, outcome.status}, outcome.delayMs);
  return DeviceReply::Ack(static_cast<uint32_t>(length));
}

}  // namespace rigsim
