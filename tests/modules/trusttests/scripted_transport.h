// A transport of the authentication tests that serves scripted answers
// instead of a bridge.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include <bridgetests/bridge_device.h>
#include <trusttests/transport.h>

namespace authtest {

// A chain header with `length`, then the bytes given.
// A DIGESTS record for `mask`: its header and one digest per slot named.
inline std::vector<uint8_t> DigestsFor(uint8_t mask) {
  std::vector<uint8_t> record = {0x01, 0x01, 0x01, mask};
  for (int bit = 0; bit < 8; ++bit)
    if ((mask >> bit & 1) != 0) record.resize(record.size() + 32, 0x11);
  return record;
}

inline std::vector<uint8_t> Chain(uint16_t length, const std::vector<std::vector<uint8_t>>& parts) {
  std::vector<uint8_t> chain(36, 0);
  chain[0] = static_cast<uint8_t>(length);
  chain[1] = static_cast<uint8_t>(length >> 8);
  for (const auto& part : parts) chain.insert(chain.end(), part.begin(), part.end());
  return chain;
}

// A transport whose requests that build their own message (GET_DIGESTS,
// GET_CERTIFICATE, CHALLENGE) send it through its AuthRequest operations.
class BuildingTransport : public CAuthTestInterface {
 public:
  AsyncTransferResult SendGetDigests(_BRIDGE_NOTIFICATION& n, uint8_t connector, uint8_t target, uint8_t interface,
                                     _BRIDGE_NOTIFICATION& timing, RETURN_CODE& timingStatus) override {
    _AUTH_MESSAGE_HEADER header;
    CBridgeDevWrapper::InitAuthRequestGetDigests(header);
    return AuthRequestGetDigests(n, connector, target, interface, header, timing, timingStatus);
  }
  AsyncTransferResult SendGetCertificate(_BRIDGE_NOTIFICATION& n, uint8_t connector, uint8_t target,
                                         uint8_t interface, uint8_t slot, uint16_t offset, uint16_t length,
                                         _BRIDGE_NOTIFICATION& timing, RETURN_CODE& timingStatus) override {
    _AUTH_GET_CERTIFICATE_MESSAGE_HEADER header;
    CBridgeDevWrapper::InitAuthRequestGetCertificate(header, slot, offset, length);
    return AuthRequestGetCertificate(n, connector, target, interface, header, timing, timingStatus);
  }
  AsyncTransferResult SendChallenge(_BRIDGE_NOTIFICATION& n, uint8_t connector, uint8_t target, uint8_t interface,
                                    uint8_t slot, _BRIDGE_NOTIFICATION& timing, RETURN_CODE& timingStatus) override {
    _AUTH_CHALLENGE_MESSAGE_HEADER header;
    CBridgeDevWrapper::InitAuthRequestChallenge(header, slot);
    return AuthRequestChallenge(n, connector, target, interface, header, timing, timingStatus);
  }
};

// Serves `chain` (or the slot's own from `slotChains`) to GET_CERTIFICATE,
// as CERTIFICATE (or always as ERROR), and records each (offset, length)
// asked for; GET_DIGESTS is delivered and answered with `digests`; timing
// switches are counted.
class ScriptedTransport : public BuildingTransport {
 public:
  std::vector<uint8_t> chain;
  std::map<uint8_t, std::vector<uint8_t>> slotChains;
  bool onlySlotChains = false;  // a slot without its own chain answers ERROR
  // CHALLENGE: the slots answered with CHALLENGE_AUTH (the others with
  // ERROR) and the slot mask that answer carries.
  uint8_t challengeAuthSlots = 0;
  uint8_t challengeAuthMask = 0;
  int challengeAuthParam1 = -1;  // the slot challenged when negative
  uint8_t contextHash = 0;       // every byte of the Context Hash
  bool challengeAuthEmpty = false;  // the CHALLENGE_AUTH read succeeds with no byte
  bool challengeAuthFails = false;  // the CHALLENGE_AUTH read fails
  std::vector<uint8_t> challenged;
  int timingOn = 0;   // EnableTiming(1) calls
  int timingOff = 0;  // EnableTiming(0) calls
  uint8_t answerType = 0x02;  // what GET_CERTIFICATE is answered with
  uint8_t answerParam2 = 0x00;
  RETURN_CODE readFailure = 0;  // a GET_PD_DATA that fails with this, when not 0
  RETURN_CODE timingResult = 0;  // what EnableTiming answers
  uint8_t certificateRequestStatus = 0x00;  // bParam3 of GET_CERTIFICATE's notification (00h: SUCCESS)
  // What GET_DIGESTS is answered with: the record's first bytes and the size the read returns.
  std::vector<uint8_t> digests;
  RETURN_CODE digestsSize = 0;
  std::vector<std::pair<uint16_t, uint16_t>> asked;

  AsyncTransferResult SendPDDataRequest(_BRIDGE_NOTIFICATION&, const void*, uint16_t, uint8_t, uint8_t, uint8_t,
                                        uint8_t, uint32_t) override {
    return {0, 0, 0};
  }
  RETURN_CODE GetPDDataRequest(void*, uint16_t, uint8_t, uint8_t, uint8_t, uint8_t) override { return 0; }
  AsyncTransferResult AuthRequestGetDigests(_BRIDGE_NOTIFICATION&, uint8_t, uint8_t, uint8_t,
                                            const _AUTH_MESSAGE_HEADER&, _BRIDGE_NOTIFICATION&, RETURN_CODE&) override {
    return {0, 0, 0};
  }
  AsyncTransferResult SendGetDigests(_BRIDGE_NOTIFICATION& n, uint8_t, uint8_t, uint8_t, _BRIDGE_NOTIFICATION& timing,
                                     RETURN_CODE& timingStatus) override {
    n = {0x02, 0x01, 0x01, 0x00};
    timing = {0xF0, 10, 0, 1};
    timingStatus = 4;
    return {0, 8, 4};
  }
  RETURN_CODE AuthResponseDigests(_AUTH_DIGESTS_RESPONSE& response, uint8_t, uint8_t, uint8_t) override {
    std::memset(&response, 0, sizeof response);
    if (!digests.empty()) std::memcpy(&response, digests.data(), std::min(digests.size(), sizeof response));
    return digestsSize;
  }
  AsyncTransferResult AuthRequestGetCertificate(_BRIDGE_NOTIFICATION& n, uint8_t, uint8_t, uint8_t,
                                                const _AUTH_GET_CERTIFICATE_MESSAGE_HEADER& header,
                                                _BRIDGE_NOTIFICATION& timing, RETURN_CODE& timingStatus) override {
    asked.emplace_back(header.Offset, header.Length);
    pending_ = header;
    n = {0x02, 0x01, 0x01, certificateRequestStatus};
    timing = {0xF0, 10, 0, 1};
    timingStatus = 4;
    return {0, 8, 4};
  }
  RETURN_CODE AuthResponseCertificate(_AUTH_CERTIFICATE_RESPONSE& response, uint8_t, uint8_t, uint8_t,
                                      uint16_t length) override {
    std::memset(&response, 0, sizeof response);
    if (readFailure != 0) return readFailure;
    const bool noChain = onlySlotChains && slotChains.count(pending_.Header.Param1) == 0;
    if (noChain) {
      response.Header = {0x01, 0x7F, 0x01, 0x00};
      return 4;
    }
    if (answerType != 0x02) {
      response.Header = {0x01, answerType, 0x01, answerParam2};
      return 4;
    }
    response.Header = {0x01, 0x02, pending_.Header.Param1, answerParam2};
    const auto own = slotChains.find(pending_.Header.Param1);
    const std::vector<uint8_t>& served = own != slotChains.end() ? own->second : chain;
    const size_t from = std::min<size_t>(pending_.Offset, served.size());
    const size_t n = std::min<size_t>({length, served.size() - from, sizeof response.CertChain});
    std::copy_n(served.begin() + static_cast<std::ptrdiff_t>(from), n, response.CertChain);
    return static_cast<RETURN_CODE>(4 + n);
  }
  AsyncTransferResult AuthRequestChallenge(_BRIDGE_NOTIFICATION& n, uint8_t connector, uint8_t target,
                                           uint8_t interface, const _AUTH_CHALLENGE_MESSAGE_HEADER& header,
                                           _BRIDGE_NOTIFICATION& timing, RETURN_CODE& timingStatus) override {
    return SendChallenge(n, connector, target, interface, header.Header.Param1, timing, timingStatus);
  }
  AsyncTransferResult SendChallenge(_BRIDGE_NOTIFICATION& n, uint8_t, uint8_t, uint8_t, uint8_t slot,
                                    _BRIDGE_NOTIFICATION& timing, RETURN_CODE& timingStatus) override {
    challenged.push_back(slot);
    n = {0x02, 0x01, 0x01, 0x00};
    timing = {0xF0, 10, 0, 1};
    timingStatus = 4;
    return {0, 8, 4};
  }
  RETURN_CODE AuthResponseChallengeAuth(_AUTH_CHALLENGE_AUTH_RESPONSE& response, uint8_t, uint8_t, uint8_t) override {
    std::memset(&response, 0, sizeof response);
    const uint8_t slot = challenged.empty() ? 0 : challenged.back();
    if (challengeAuthEmpty) return 0;
    if (challengeAuthFails) return -1;
    if ((challengeAuthSlots >> slot & 1u) == 0) {
      response.Header = {0x01, 0x7F, 0x02, 0x00};
      return 4;
    }
    response.Header = {0x01, 0x03, challengeAuthParam1 < 0 ? slot : static_cast<uint8_t>(challengeAuthParam1),
                       challengeAuthMask};
    std::memset(response.ContextHash, contextHash, sizeof response.ContextHash);
    response.MinProtocolVersion = 0x01;
    response.MaxProtocolVersion = 0x01;
    response.Capabilities = 0x01;
    return static_cast<RETURN_CODE>(sizeof response);
  }
  RETURN_CODE EnableTiming(uint8_t value) override {
    ++(value != 0 ? timingOn : timingOff);
    return timingResult;
  }
  RETURN_CODE SetUnchunkedCapabilities(uint8_t) override { return 0; }
  RETURN_CODE SetCableTestMode(uint8_t) override { return 0; }

 private:
  _AUTH_GET_CERTIFICATE_MESSAGE_HEADER pending_{};
};


}  // namespace authtest
