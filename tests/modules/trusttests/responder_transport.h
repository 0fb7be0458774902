// A transport of the authentication tests that hands every request to a
// simulated responder, as a bridge would, and reads its answers back: the
// tests meet the responder's own rules and its fault knobs without a bus.
#pragma once

#include <bridgetests/bridge_device.h>
#include <rigsim/auth_responder.h>
#include <trusttests/transport.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "scripted_transport.h"

namespace authtest {

// A responder whose slots named in `mask` each hold one "certificate" of
// `certificateBytes` bytes (a chain 36 bytes longer) and a signing key.
inline rigsim::AuthResponderSpec ResponderWith(uint8_t mask, size_t certificateBytes = 300) {
  rigsim::AuthResponderSpec spec;
  for (uint8_t slot = 0; slot < 8; ++slot) {
    if ((mask >> slot & 1u) == 0) continue;
    rigsim::AuthSlotSpec& s = spec.slotSpecs[slot];
    s.root = {0x30, 0x03, 0x02, 0x01, slot};
    s.certificates = {std::vector<uint8_t>(certificateBytes, static_cast<uint8_t>(0x40 + slot))};
    s.key.assign(32, 0);
    s.key[31] = static_cast<uint8_t>(slot + 1);  // a small scalar: test data only
  }
  return spec;
}

class ResponderTransport : public BuildingTransport {
 public:
  explicit ResponderTransport(const rigsim::AuthResponderSpec& spec) : responder(spec) {}

  rigsim::AuthResponder responder;
  std::vector<std::vector<uint8_t>> requests;  // every request, as sent
  int notSupportedAt = -1;                     // the request (by its index) the bridge reports Not_Supported for
  int timingOff = 0;                           // EnableTiming(0) calls
  RETURN_CODE readFailure = 0;  // when not 0, every response read fails with it

  // The GET_CERTIFICATE requests as (offset, length).
  std::vector<std::pair<uint16_t, uint16_t>> CertificateReads() const {
    std::vector<std::pair<uint16_t, uint16_t>> reads;
    for (const auto& r : requests)
      if (r.size() == 8 && r[1] == kAuthGetCertificate)
        reads.emplace_back(static_cast<uint16_t>(r[4] | r[5] << 8), static_cast<uint16_t>(r[6] | r[7] << 8));
    return reads;
  }

  AsyncTransferResult SendPDDataRequest(_BRIDGE_NOTIFICATION&, const void*, uint16_t, uint8_t, uint8_t, uint8_t,
                                        uint8_t, uint32_t) override {
    return {0, 0, 0};
  }
  RETURN_CODE GetPDDataRequest(void*, uint16_t, uint8_t, uint8_t, uint8_t, uint8_t) override { return 0; }
  AsyncTransferResult AuthRequestGetDigests(_BRIDGE_NOTIFICATION& n, uint8_t, uint8_t, uint8_t,
                                            const _AUTH_MESSAGE_HEADER& header, _BRIDGE_NOTIFICATION& timing,
                                            RETURN_CODE& timingStatus) override {
    return Relay(&header, sizeof header, n, timing, timingStatus);
  }
  RETURN_CODE AuthResponseDigests(_AUTH_DIGESTS_RESPONSE& response, uint8_t, uint8_t, uint8_t) override {
    std::memset(&response, 0, sizeof response);
    if (readFailure != 0) return readFailure;
    if (answer_.size() < 4) return static_cast<RETURN_CODE>(0x80000000u);
    size_t wanted = 4;
    if (answer_[1] == kAuthDigests) wanted += kAuthDigestBytes * static_cast<size_t>(std::popcount(answer_[3]));
    return Copy(&response, sizeof response, wanted);
  }
  AsyncTransferResult AuthRequestGetCertificate(_BRIDGE_NOTIFICATION& n, uint8_t, uint8_t, uint8_t,
                                                const _AUTH_GET_CERTIFICATE_MESSAGE_HEADER& header,
                                                _BRIDGE_NOTIFICATION& timing, RETURN_CODE& timingStatus) override {
    return Relay(&header, sizeof header, n, timing, timingStatus);
  }
  RETURN_CODE AuthResponseCertificate(_AUTH_CERTIFICATE_RESPONSE& response, uint8_t, uint8_t, uint8_t,
                                      uint16_t length) override {
    std::memset(&response, 0, sizeof response);
    return Copy(&response, sizeof response, static_cast<size_t>(length) + 4);
  }
  AsyncTransferResult AuthRequestChallenge(_BRIDGE_NOTIFICATION& n, uint8_t, uint8_t, uint8_t,
                                           const _AUTH_CHALLENGE_MESSAGE_HEADER& header, _BRIDGE_NOTIFICATION& timing,
                                           RETURN_CODE& timingStatus) override {
    return Relay(&header, sizeof header, n, timing, timingStatus);
  }
  RETURN_CODE AuthResponseChallengeAuth(_AUTH_CHALLENGE_AUTH_RESPONSE& response, uint8_t, uint8_t, uint8_t) override {
    std::memset(&response, 0, sizeof response);
    return Copy(&response, sizeof response, sizeof response);
  }
  RETURN_CODE EnableTiming(uint8_t value) override {
    if (value == 0) ++timingOff;
    return 0;
  }
  RETURN_CODE SetUnchunkedCapabilities(uint8_t) override { return 0; }
  RETURN_CODE SetCableTestMode(uint8_t) override { return 0; }

 private:
  AsyncTransferResult Relay(const void* message, size_t size, _BRIDGE_NOTIFICATION& n, _BRIDGE_NOTIFICATION& timing,
                            RETURN_CODE& timingStatus) {
    const auto* bytes = static_cast<const uint8_t*>(message);
    requests.emplace_back(bytes, bytes + size);
    const bool notSupported = static_cast<int>(requests.size()) - 1 == notSupportedAt;
    n = {0x02, 0x01, 0x01, static_cast<uint8_t>(notSupported ? kPdStatusNotSupported : kPdStatusSuccess)};
    if (!notSupported) answer_ = responder.Answer(requests.back());
    const uint8_t type = size >= 2 ? bytes[1] : 0;
    const uint32_t ms = responder.ResponseMs(type);
    timing = {0xF0, static_cast<uint8_t>(ms), static_cast<uint8_t>(ms >> 8),
              static_cast<uint8_t>(responder.Chunked(type) ? 1 : 0)};
    timingStatus = 4;
    return {0, static_cast<RETURN_CODE>(size), 4};
  }
  // What a GET_PD_DATA of `wanted` bytes returns of the last answer.
  RETURN_CODE Copy(void* record, size_t room, size_t wanted) const {
    if (readFailure != 0) return readFailure;
    const size_t n = std::min({answer_.size(), wanted, room});
    std::memcpy(record, answer_.data(), n);
    return static_cast<RETURN_CODE>(n);
  }

  std::vector<uint8_t> answer_;
};

}  // namespace authtest
