// The PD data relay of a USB Type-C bridge with PAM functionality: the
// authentication messages the host sends a connector's partner with
// SEND_PD_DATA and the answers it fetches with GET_PD_DATA (data kind 01h,
// AUTH). The partner at SOP of a connector answers when it is the bench's
// authentication responder ("auth-responder"); another PD partner does not
// support authentication (status 01h); a plain USB device, nothing attached,
// or a cable plug target is reached by nobody (status 80h).
//
// Bench file, in a bridge's "bridge": "pdRelay": { "responder": { ... as an
// ACB partner (acb_model.h), changes to the built-in one ... }, "errorWhenAnswered": false,
// "successWithoutAuthentication": false }. Faults: a request the responder
// answered notified with status 80h; a partner without authentication
// notified as answered (00h), with nothing to fetch.
#pragma once

#include <rigsim/auth_responder.h>

#include <platform/export.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace rigsim {

struct PdRelaySpec {
  // The responder the operator attaches; none: the bench's own
  // (BuiltInResponder).
  std::optional<AuthResponderSpec> responder;
  bool errorWhenAnswered = false;
  bool successWithoutAuthentication = false;
};

class KX_EXPORT PdRelay {
 public:
  static constexpr uint8_t kAnswered = 0x00;
  static constexpr uint8_t kNotSupported = 0x01;
  static constexpr uint8_t kNoAnswer = 0x80;

  explicit PdRelay(PdRelaySpec spec = {});

  // The bench's own responder: slots 0 and 1 each hold a chain of one
  // placeholder certificate (a DER SEQUENCE holding an INTEGER, its own
  // root), signed for with a fixed test scalar. Enough for a bridge test,
  // which judges the framing of the answers, not their contents; a bench
  // file's responder starts from it.
  static AuthResponderSpec BuiltInResponder();

  // What the bridge tells of the message it relayed to `partner` (the
  // connector's partner kind) at `target`: the notification's status, and
  // when the partner takes its time, that time.
  struct Outcome {
    uint8_t status = kNoAnswer;
    uint32_t delayMs = 1;
  };
  Outcome Relay(uint8_t connector, uint8_t target, std::string_view partner, std::span<const uint8_t> message);
  // The last answer at a connector's target (empty when there is none).
  std::span<const uint8_t> LastAnswer(uint8_t connector, uint8_t target) const;
  // The partner on a connector changed: its responder and answers go.
  void PartnerChanged(uint8_t connector);
  // Every message relayed, (connector, bytes), in order (bounded).
  const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& Relayed() const { return relayed_; }

 private:
  PdRelaySpec spec_;
  std::map<uint8_t, std::unique_ptr<AuthResponder>> responders_;
  std::map<std::pair<uint8_t, uint8_t>, std::vector<uint8_t>> answers_;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> relayed_;
};

}  // namespace rigsim
