// The authentication transport: the abstract interface the tests send their
// requests through, and its implementation over an authentication compliance
// bridge (ACB), which adds the bridge's own requests and the read of its
// timing notification.
//
// While timing reports are on, a request starts its own read of the bridge's
// status endpoint first (the timing read), then the bridge's exchange, whose
// notification read is the second one pending. Either read may receive
// either notification: afterwards the two are put in place by their type
// byte (F0h is the timing report), and the completion statuses with them.
#pragma once

#include <bridgetests/bridge_device.h>
#include <probeservices/async_control_transfer.h>

#include <platform/export.h>

#include <cstdint>

class CAuthXhciHelper;
class CTSInterface;

inline constexpr uint8_t kAuthConnector = 1;
inline constexpr uint8_t kAuthInterface = 0;
inline constexpr uint8_t kTimingNotification = 0xF0;

class KX_EXPORT CAuthTestInterface {
 public:
  virtual ~CAuthTestInterface();
  /* 1 */ virtual AsyncTransferResult SendPDDataRequest(_BRIDGE_NOTIFICATION& notification, const void* data,
                                                        uint16_t length, uint8_t connector, uint8_t target,
                                                        uint8_t interface, uint8_t kind, uint32_t timeoutMs) = 0;
  /* 2 */ virtual RETURN_CODE GetPDDataRequest(void* data, uint16_t length, uint8_t connector, uint8_t target,
                                               uint8_t interface, uint8_t kind) = 0;
  /* 3 */ virtual AsyncTransferResult AuthRequestGetDigests(_BRIDGE_NOTIFICATION& notification, uint8_t connector,
                                                            uint8_t target, uint8_t interface,
                                                            const _AUTH_MESSAGE_HEADER& header,
                                                            _BRIDGE_NOTIFICATION& timing, RETURN_CODE& timingStatus) = 0;
  /* 4 */ virtual AsyncTransferResult SendGetDigests(_BRIDGE_NOTIFICATION& notification, uint8_t connector,
                                                     uint8_t target, uint8_t interface, _BRIDGE_NOTIFICATION& timing,
                                                     RETURN_CODE& timingStatus) = 0;
  /* 5 */ virtual RETURN_CODE AuthResponseDigests(_AUTH_DIGESTS_RESPONSE& response, uint8_t connector, uint8_t target,
                                                  uint8_t interface) = 0;
  /* 6 */ virtual AsyncTransferResult AuthRequestGetCertificate(_BRIDGE_NOTIFICATION& notification, uint8_t connector,
                                                                uint8_t target, uint8_t interface,
                                                                const _AUTH_GET_CERTIFICATE_MESSAGE_HEADER& header,
                                                                _BRIDGE_NOTIFICATION& timing,
                                                                RETURN_CODE& timingStatus) = 0;
  /* 7 */ virtual AsyncTransferResult SendGetCertificate(_BRIDGE_NOTIFICATION& notification, uint8_t connector,
                                                         uint8_t target, uint8_t interface, uint8_t slot,
                                                         uint16_t offset, uint16_t length, _BRIDGE_NOTIFICATION& timing,
                                                         RETURN_CODE& timingStatus) = 0;
  /* 8 */ virtual RETURN_CODE AuthResponseCertificate(_AUTH_CERTIFICATE_RESPONSE& response, uint8_t connector,
                                                      uint8_t target, uint8_t interface, uint16_t length) = 0;
  /* 9 */ virtual AsyncTransferResult AuthRequestChallenge(_BRIDGE_NOTIFICATION& notification, uint8_t connector,
                                                           uint8_t target, uint8_t interface,
                                                           const _AUTH_CHALLENGE_MESSAGE_HEADER& header,
                                                           _BRIDGE_NOTIFICATION& timing, RETURN_CODE& timingStatus) = 0;
  /* 10 */ virtual AsyncTransferResult SendChallenge(_BRIDGE_NOTIFICATION& notification, uint8_t connector,
                                                     uint8_t target, uint8_t interface, uint8_t slot,
                                                     _BRIDGE_NOTIFICATION& timing, RETURN_CODE& timingStatus) = 0;
  /* 11 */ virtual RETURN_CODE AuthResponseChallengeAuth(_AUTH_CHALLENGE_AUTH_RESPONSE& response, uint8_t connector,
                                                         uint8_t target, uint8_t interface) = 0;
  /* 12 */ virtual RETURN_CODE EnableTiming(uint8_t value) = 0;
  /* 13 */ virtual RETURN_CODE SetUnchunkedCapabilities(uint8_t value) = 0;
  /* 14 */ virtual RETURN_CODE SetCableTestMode(uint8_t value) = 0;
};

class KX_EXPORT CACBDevWrapper : public CBridgeDevWrapper, public CAuthTestInterface {
 public:
  // Throws KXRunTimeException when the device under test is no Type-C
  // bridge (the bridge's own texts) or a bridge but no ACB.
  explicit CACBDevWrapper(tagKX_IOPTRS* context);
  ~CACBDevWrapper() override;

  AsyncTransferResult SendPDDataRequest(_BRIDGE_NOTIFICATION& notification, const void* data, uint16_t length,
                                        uint8_t connector, uint8_t target, uint8_t interface, uint8_t kind,
                                        uint32_t timeoutMs) override;
  RETURN_CODE GetPDDataRequest(void* data, uint16_t length, uint8_t connector, uint8_t target, uint8_t interface,
                               uint8_t kind) override;
  AsyncTransferResult AuthRequestGetDigests(_BRIDGE_NOTIFICATION& notification, uint8_t connector, uint8_t target,
                                            uint8_t interface, const _AUTH_MESSAGE_HEADER& header,
                                            _BRIDGE_NOTIFICATION& timing, RETURN_CODE& timingStatus) override;
  AsyncTransferResult SendGetDigests(_BRIDGE_NOTIFICATION& notification, uint8_t connector, uint8_t target,
                                     uint8_t interface, _BRIDGE_NOTIFICATION& timing,
                                     RETURN_CODE& timingStatus) override;
  RETURN_CODE AuthResponseDigests(_AUTH_DIGESTS_RESPONSE& response, uint8_t connector, uint8_t target,
                                  uint8_t interface) override;
  AsyncTransferResult AuthRequestGetCertificate(_BRIDGE_NOTIFICATION& notification, uint8_t connector, uint8_t target,
                                                uint8_t interface, const _AUTH_GET_CERTIFICATE_MESSAGE_HEADER& header,
                                                _BRIDGE_NOTIFICATION& timing, RETURN_CODE& timingStatus) override;
  AsyncTransferResult SendGetCertificate(_BRIDGE_NOTIFICATION& notification, uint8_t connector, uint8_t target,
                                         uint8_t interface, uint8_t slot, uint16_t offset, uint16_t length,
                                         _BRIDGE_NOTIFICATION& timing, RETURN_CODE& timingStatus) override;
  RETURN_CODE AuthResponseCertificate(_AUTH_CERTIFICATE_RESPONSE& response, uint8_t connector, uint8_t target,
                                      uint8_t interface, uint16_t length) override;
  AsyncTransferResult AuthRequestChallenge(_BRIDGE_NOTIFICATION& notification, uint8_t connector, uint8_t target,
                                           uint8_t interface, const _AUTH_CHALLENGE_MESSAGE_HEADER& header,
                                           _BRIDGE_NOTIFICATION& timing, RETURN_CODE& timingStatus) override;
  AsyncTransferResult SendChallenge(_BRIDGE_NOTIFICATION& notification, uint8_t connector, uint8_t target,
                                    uint8_t interface, uint8_t slot, _BRIDGE_NOTIFICATION& timing,
                                    RETURN_CODE& timingStatus) override;
  RETURN_CODE AuthResponseChallengeAuth(_AUTH_CHALLENGE_AUTH_RESPONSE& response, uint8_t connector, uint8_t target,
                                        uint8_t interface) override;
  RETURN_CODE EnableTiming(uint8_t value) override;
  RETURN_CODE SetUnchunkedCapabilities(uint8_t value) override;
  RETURN_CODE SetCableTestMode(uint8_t value) override;

  bool TimingEnabled() const { return m_bTimingEnabled; }
  // The version request: the value read (0xFFFFFFFF before it) and its status.
  RETURN_CODE ReadVersion(uint32_t& version);

 private:
  template <class Send>
  AsyncTransferResult WithTimingRead(Send send, _BRIDGE_NOTIFICATION& notification, _BRIDGE_NOTIFICATION& timing,
                                     RETURN_CODE& timingStatus);
  RETURN_CODE ClassRequest(uint8_t request, uint16_t value);

  bool m_bTimingEnabled = false;
  CTSInterface* m_pTSInterface = nullptr;
};

// Puts the bridge notification and the timing report in place by their type
// byte after a request with the timing read: when the timing read succeeded
// and either the bridge notification is a timing report or the timing record
// is not one, the records and their completion statuses change places.
KX_EXPORT void SortTimingNotification(_BRIDGE_NOTIFICATION& notification, _BRIDGE_NOTIFICATION& timing,
                                      AsyncTransferResult& triple, RETURN_CODE& timingStatus);

// The check that a USB AUTH_IN or AUTH_OUT request was refused with a STALL;
// `requestType` names it (81h AUTH_IN GET_DIGEST, 82h AUTH_OUT
// GET_CERTIFICATE, else AUTH_OUT CHALLENGE). A success or another failure
// fails row 78.
KX_EXPORT void CheckAuthRequestStalled(CAuthXhciHelper& helper, RETURN_CODE status, uint8_t requestType);
