// The USB Type-C Authentication messages as a bridge carries them in its PD
// data requests: packed, multi-byte fields little-endian. The response
// records have room for the largest answer; the readers clear them first, so
// what a shorter answer did not fill stays zero.
#pragma once

#include <cstddef>
#include <cstdint>

// The data kind (wValue low byte) of an authentication message.
inline constexpr uint8_t kPdDataAuth = 0x01;

inline constexpr uint8_t kAuthProtocolVersion = 0x01;
// Requests.
inline constexpr uint8_t kAuthGetDigests = 0x81;
inline constexpr uint8_t kAuthGetCertificate = 0x82;
inline constexpr uint8_t kAuthChallenge = 0x83;
// Responses.
inline constexpr uint8_t kAuthDigests = 0x01;
inline constexpr uint8_t kAuthCertificate = 0x02;
inline constexpr uint8_t kAuthChallengeAuth = 0x03;
inline constexpr uint8_t kAuthError = 0x7F;

// The bridge notification's status (bParam3) after a forwarded message.
inline constexpr uint8_t kPdNotification = 0x02;
inline constexpr uint8_t kPdStatusSuccess = 0x00;
inline constexpr uint8_t kPdStatusNotSupported = 0x01;
inline constexpr uint8_t kPdStatusError = 0x80;

inline constexpr size_t kAuthDigestBytes = 32;
inline constexpr size_t kAuthNonceBytes = 32;

#pragma pack(push, 1)

struct _AUTH_MESSAGE_HEADER {
  uint8_t ProtocolVersion;
  uint8_t MessageType;
  uint8_t Param1;
  uint8_t Param2;
};

struct _AUTH_GET_CERTIFICATE_MESSAGE_HEADER {
  _AUTH_MESSAGE_HEADER Header;  // Param1 the slot
  uint16_t Offset;
  uint16_t Length;
};

struct _AUTH_CHALLENGE_MESSAGE_HEADER {
  _AUTH_MESSAGE_HEADER Header;  // Param1 the slot
  uint8_t Nonce[kAuthNonceBytes];
};

struct _AUTH_DIGESTS_RESPONSE {
  _AUTH_MESSAGE_HEADER Header;  // Param1 capabilities, Param2 the slot mask
  uint8_t Digests[8][kAuthDigestBytes];
};

struct _AUTH_CERTIFICATE_RESPONSE {
  _AUTH_MESSAGE_HEADER Header;  // Param1 the slot
  uint8_t CertChain[4096];
};

struct _AUTH_CHALLENGE_AUTH_RESPONSE {
  _AUTH_MESSAGE_HEADER Header;  // Param1 the slot, Param2 the slot mask
  uint8_t MinProtocolVersion;
  uint8_t MaxProtocolVersion;
  uint8_t Capabilities;
  uint8_t Reserved;
  uint8_t CertChainHash[32];
  uint8_t Salt[32];
  uint8_t ContextHash[32];
  uint8_t Signature[64];  // r then s
};

#pragma pack(pop)

static_assert(sizeof(_AUTH_MESSAGE_HEADER) == 4);
static_assert(sizeof(_AUTH_GET_CERTIFICATE_MESSAGE_HEADER) == 8);
static_assert(sizeof(_AUTH_CHALLENGE_MESSAGE_HEADER) == 36);
static_assert(sizeof(_AUTH_DIGESTS_RESPONSE) == 260);
static_assert(sizeof(_AUTH_CERTIFICATE_RESPONSE) == 4100);
static_assert(sizeof(_AUTH_CHALLENGE_AUTH_RESPONSE) == 168);
static_assert(offsetof(_AUTH_CHALLENGE_AUTH_RESPONSE, Signature) == 104);

// The number of bits set in a slot mask.
inline unsigned SlotCount(uint8_t mask) {
  unsigned count = 0;
  for (; mask != 0; mask = static_cast<uint8_t>(mask & (mask - 1))) ++count;
  return count;
}
