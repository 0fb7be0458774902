// Authentication messages through the bridge: the request builders, the
// SET_PD_DATA exchanges that carry them, the GET_PD_DATA reads of the
// answers and the nonce.
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <corekit/exceptions.h>
#include <rigservices/ts_types.h>

#include "bridgetests/bridge_device.h"

namespace {

using rigservices::kGeneralFailure;

// A success whose byte count is exactly `count` (no warning bits above it).
bool ReadExactly(RETURN_CODE rc, uint32_t count) { return rc >= 0 && static_cast<uint32_t>(rc) == count; }

}  // namespace

// Writes the four header fields in order: protocol version, message type, then two parameters that
// stay 0 here. This builder and the two below only fill memory. The AuthRequest functions send the
// result and hand back the notification, and the AuthResponse functions then fetch the answer in a
// separate exchange. A caller therefore checks the transfer, judges the notification and reads the
// answer, in that order.
void CBridgeDevWrapper::InitAuthRequestGetDigests(_AUTH_MESSAGE_HEADER& header) {
  header = {kAuthProtocolVersion, kAuthGetDigests, 0, 0};
}

// Slot, offset and length go into the message as given, with no range check, so a caller can also
// build a request for a range the responder does not have.
void CBridgeDevWrapper::InitAuthRequestGetCertificate(_AUTH_GET_CERTIFICATE_MESSAGE_HEADER& header, uint8_t slot,
                                                      uint16_t offset, uint16_t length) {
  // Clears the whole record first, so that bytes no assignment below covers go out as 0 and not as
  // leftover memory.
  std::memset(&header, 0, sizeof header);
  header.Header = {kAuthProtocolVersion, kAuthGetCertificate, slot, 0};
  header.Offset = offset;
  header.Length = length;
}

// Draws a fresh nonce on each call, so two challenges to the same slot differ. It can throw,
// because GenerateNonce does; the header must not be sent then.
void CBridgeDevWrapper::InitAuthRequestChallenge(_AUTH_CHALLENGE_MESSAGE_HEADER& header, uint8_t slot) {
  std::memset(&header, 0, sizeof header);
  header.Header = {kAuthProtocolVersion, kAuthChallenge, slot, 0};
  GenerateNonce(header.Nonce);
}

// Fills kAuthNonceBytes bytes at `out`, which must have room for them. It returns only when all
// are written; a null pointer or a failing random source ends in a KXRunTimeException.
void CBridgeDevWrapper::GenerateNonce(unsigned char* out) {
  if (out == nullptr) throw KXRunTimeException("NULL buffer: Cannot generate Nonce.");
  // All 32 bytes come from the kernel's generator: a nonce a responder could
  // guess from a small seed would let it replay a precomputed answer.
  size_t filled = 0;
  // getrandom may deliver fewer bytes than asked. If a first call gave 20 of the 32, the next
  // would ask for 12 at out + 20.
  while (filled < kAuthNonceBytes) {
    const ssize_t n = getrandom(out + filled, kAuthNonceBytes - filled, 0);
    if (n < 0) {
      // A signal interrupted the call before it delivered anything, so `filled` is still right and
      // the same request is repeated.
      if (errno == EINTR) continue;
      throw KXRunTimeException("Cannot generate Nonce: the system's random source failed.");
    }
    filled += static_cast<size_t>(n);
  }
}

// Convenience form for the standard message; it builds the header and forwards to the overload
// below.
AsyncTransferResult CBridgeDevWrapper::AuthRequestGetDigests(_BRIDGE_NOTIFICATION& notification, uint8_t connector,
                                                             uint8_t target, uint8_t interface) {
  _AUTH_MESSAGE_HEADER header;
  InitAuthRequestGetDigests(header);
  return AuthRequestGetDigests(notification, connector, target, interface, header);
}

// Sends the caller's header unchanged, whatever its message type. The authentication test relies
// on this to send an undefined request.
AsyncTransferResult CBridgeDevWrapper::AuthRequestGetDigests(_BRIDGE_NOTIFICATION& notification, uint8_t connector,
                                                             uint8_t target, uint8_t interface,
                                                             const _AUTH_MESSAGE_HEADER& header) {
  // Cleared before the transfer, so a caller that reuses one record cannot mistake an earlier
  // notification for this request's.
  notification = {};
  // `header` is a reference, so sizeof gives the size of the message itself, not of a pointer.
  return SendPDDataRequest(notification, &header, sizeof header, connector, target, kPdDataAuth, interface,
                           kRequestTimeoutMs);
}

AsyncTransferResult CBridgeDevWrapper::AuthRequestGetCertificate(_BRIDGE_NOTIFICATION& notification,
                                                                 uint8_t connector, uint8_t target, uint8_t interface,
                                                                 uint8_t slot, uint16_t offset, uint16_t length) {
  _AUTH_GET_CERTIFICATE_MESSAGE_HEADER header;
  InitAuthRequestGetCertificate(header, slot, offset, length);
  return AuthRequestGetCertificate(notification, connector, target, interface, header);
}

// Takes a finished message, so a test can set each field itself; the overload above fills it from
// slot, offset and length.
AsyncTransferResult CBridgeDevWrapper::AuthRequestGetCertificate(_BRIDGE_NOTIFICATION& notification,
                                                                 uint8_t connector, uint8_t target, uint8_t interface,
                                                                 const _AUTH_GET_CERTIFICATE_MESSAGE_HEADER& header) {
  notification = {};
  return SendPDDataRequest(notification, &header, sizeof header, connector, target, kPdDataAuth, interface,
                           kRequestTimeoutMs);
}

// The nonce built here stays in the local header and is lost on return. A caller that needs it
// later must build the header itself and use the overload below.
AsyncTransferResult CBridgeDevWrapper::AuthRequestChallenge(_BRIDGE_NOTIFICATION& notification, uint8_t connector,
                                                            uint8_t target, uint8_t interface, uint8_t slot) {
  _AUTH_CHALLENGE_MESSAGE_HEADER header;
  InitAuthRequestChallenge(header, slot);
  return AuthRequestChallenge(notification, connector, target, interface, header);
}

AsyncTransferResult CBridgeDevWrapper::AuthRequestChallenge(_BRIDGE_NOTIFICATION& notification, uint8_t connector,
                                                            uint8_t target, uint8_t interface,
                                                            const _AUTH_CHALLENGE_MESSAGE_HEADER& header) {
  notification = {};
  return SendPDDataRequest(notification, &header, sizeof header, connector, target, kPdDataAuth, interface,
                           kRequestTimeoutMs);
}

// Reads in two steps, because the length of a DIGESTS answer depends on the slot mask in its
// header. The header is fetched alone first, then the whole message from its start. The count
// returned by the second read therefore includes the header.
RETURN_CODE CBridgeDevWrapper::AuthResponseDigests(_AUTH_DIGESTS_RESPONSE& response, uint8_t connector,
                                                   uint8_t target, uint8_t interface) {
  std::memset(&response, 0, sizeof response);
  const RETURN_CODE head =
      GetPDDataRequest(&response, sizeof response.Header, connector, target, kPdDataAuth, interface);
  if (head < 0) return head;
  // The comparison covers the whole code: a short header is refused, and so is a full one with
  // warning bits set above the count.
  if (!ReadExactly(head, sizeof response.Header)) return kGeneralFailure;
  // Another message, such as ERROR, has no digests to size. The header's own byte count is
  // returned, and the caller finds the type in the record.
  if (response.Header.MessageType != kAuthDigests) return head;
  const auto whole = static_cast<uint16_t>(sizeof response.Header + kAuthDigestBytes * SlotCount(response.Header.Param2));
  return GetPDDataRequest(&response, whole, connector, target, kPdDataAuth, interface);
}

// `length` counts the bytes after the header; the header is added here. A length of 40 asks for 44
// bytes. The sum is formed in size_t, so a length near 65535 cannot wrap to a small number before
// it is capped.
RETURN_CODE CBridgeDevWrapper::AuthResponseCertificate(_AUTH_CERTIFICATE_RESPONSE& response, uint8_t connector,
                                                       uint8_t target, uint8_t interface, uint16_t length) {
  std::memset(&response, 0, sizeof response);
  // Never more than the record holds, whatever length the caller asks for.
  const size_t wanted = std::min<size_t>(size_t{length} + sizeof response.Header, sizeof response);
  return GetPDDataRequest(&response, static_cast<uint16_t>(wanted), connector, target, kPdDataAuth, interface);
}

// One read for the full record, without looking at the header first. The byte count is not checked
// here, so the caller must compare it with the size it expects.
RETURN_CODE CBridgeDevWrapper::AuthResponseChallengeAuth(_AUTH_CHALLENGE_AUTH_RESPONSE& response, uint8_t connector,
                                                         uint8_t target, uint8_t interface) {
  std::memset(&response, 0, sizeof response);
  return GetPDDataRequest(&response, sizeof response, connector, target, kPdDataAuth, interface);
}
