// A USB Type-C Authentication responder, the partner a simulated bridge
// reaches at one SOP target: protocol version 01h, certificate chains in
// slots 0 to 7, and the answers GET_DIGESTS, GET_CERTIFICATE and CHALLENGE
// call for. It keeps no state between requests (a reconnect may swap its
// chains where a knob says so).
//
// A populated slot holds a chain: the 36-byte header (Length of the whole
// chain, Reserved 0, RootHash the SHA-256 of the root certificate's DER)
// followed by the DER certificates, leaf last. DIGESTS carries the
// capabilities (01h), the slot mask and one SHA-256 per chain in slot order;
// CERTIFICATE the chain bytes from the offset asked (as many as asked, or
// what is left); CHALLENGE_AUTH the slot, the slot mask, versions 01h, the
// chain's hash, a salt, the context hash (zero for a PD product or cable;
// for a USB product, one whose leaf's ACD says so, the SHA-256 of the
// descriptors of the device it sits on) and the leaf key's
// signature over SHA-256 of the 36-byte request and the first 104 response
// bytes, r and s each stored least significant byte first. A reserved
// request type, another protocol version, a slot out of range or an empty
// slot is answered with ERROR.
//
// Faults (each a knob of the bench): digests that are not their chain's
// hash, digests in the wrong order, digests that change with every query,
// fewer digests than the slot mask, capabilities other than 01h, a Length
// field that is not the chain's, chains that change places at a reconnect;
// a CHALLENGE_AUTH whose slot mask or Param1 differs from the true one, with
// a Context Hash that is not zero, or whose signature has one bit flipped or
// carries r and s most significant byte first.
//
// The rules of its error handling, which the error-handling tests rely on:
//   - GET_CERTIFICATE whose offset lies beyond the chain, whose offset plus
//     length runs past the chain's end, or whose length is above 256 is
//     answered with ERROR, Param1 01h (INVALID_REQUEST), Param2 00h; so is a
//     request of a reserved message type (84h, any type but 81h to 83h) and a
//     GET_CERTIFICATE or CHALLENGE to an empty slot or a slot above 7.
//   - A ProtocolVersion other than 01h is answered with ERROR: ProtocolVersion
//     01h, Param1 02h (UNSUPPORTED_PROTOCOL), Param2 01h (the highest version
//     it supports).
//   - Reserved fields are ignored: Param1 and Param2 of GET_DIGESTS, Param2 of
//     GET_CERTIFICATE and of CHALLENGE.
//   - The three requests are answered in any order: nothing of one request is
//     kept for the next.
// Faults of the error handling (knobs as well): ERROR for a request whose
// reserved fields are not zero; out-of-range reads served with what the chain
// has; a reserved message type answered with DIGESTS; GET_CERTIFICATE to an
// empty slot answered with an empty CERTIFICATE, CHALLENGE to one with
// CHALLENGE_AUTH; another protocol version answered as 01h; the
// UNSUPPORTED_PROTOCOL ERROR with another Param2; a GET_CERTIFICATE right
// after an answered CHALLENGE refused (a responder that keeps state, also
// from one test to the next); GET_CERTIFICATE reported with a time and
// chunking of its own.
#pragma once

#include <platform/export.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

namespace rigsim {

struct AuthSlotSpec {
  std::vector<uint8_t> root;                       // the root certificate's DER (for RootHash)
  std::vector<std::vector<uint8_t>> certificates;  // DER, in chain order
  std::vector<uint8_t> key;                        // the leaf's private scalar, 32 bytes (test data)
};

struct AuthResponderSpec {
  std::array<AuthSlotSpec, 8> slotSpecs;  // a slot without certificates is empty
  uint8_t capabilities = 0x01;
  uint32_t responseMs = 10;  // what the bridge measures and reports
  uint32_t digestsMs = 0;    // GET_DIGESTS' time when not 0
  bool chunked = true;       // the Chunked flag of the timing reports
  bool authenticates = true;  // false: a partner that does not support authentication
  // Faults.
  uint8_t wrongDigestMask = 0;     // these slots' digests are not their chains' hashes
  bool digestsReversed = false;    // the digests in reverse slot order
  bool digestsChange = false;      // every DIGESTS after the first differs
  uint8_t digestsMissing = 0;      // this many digests left off the end
  std::map<uint8_t, uint16_t> lengthFields;  // slot: the Length its chain's header gives
  bool chainsSwapOnReconnect = false;        // the first two chains change places at a reconnect
  uint8_t challengeMaskFlip = 0;   // CHALLENGE_AUTH's slot mask differs from the true one in these bits
  uint8_t challengeSlotFlip = 0;   // CHALLENGE_AUTH's Param1 differs from the slot challenged in these bits
  bool contextHash = false;        // a Context Hash that is not zero
  bool signatureBitFlip = false;   // the signature's first bit flipped after signing
  bool signatureMsbFirst = false;  // r and s sent most significant byte first
  // Faults of the error handling.
  uint8_t refusesReserved = 0;            // ERROR for reserved fields not zero: bit 0 GET_DIGESTS,
                                          // bit 1 GET_CERTIFICATE, bit 2 CHALLENGE
  bool servesOutOfRange = false;          // out-of-range GET_CERTIFICATE answered with what there is
  bool digestsForReservedType = false;    // a reserved message type answered with DIGESTS
  bool certificateForEmptySlot = false;   // GET_CERTIFICATE to an empty slot: a CERTIFICATE without bytes
  bool challengesEmptySlots = false;      // CHALLENGE to an empty slot: CHALLENGE_AUTH, unsigned
  uint8_t acceptsVersion = 0;             // this other ProtocolVersion answered as 01h (0: none)
  uint8_t unsupportedParam2 = 0x01;       // Param2 of the UNSUPPORTED_PROTOCOL ERROR
  bool certificateErrorAfterChallenge = false;  // GET_CERTIFICATE right after an answered CHALLENGE: ERROR
  uint32_t certificateMs = 0;             // GET_CERTIFICATE's reported time when not 0
  bool certificateUnchunked = false;      // GET_CERTIFICATE reported unchunked
  // Faults of a USB product's context hash.
  int32_t contextHashConfigurations = -1;  // only this many configurations hashed (-1: all)
  bool usbContextHashZero = false;         // a zero Context Hash although it is a USB product
};

// The descriptors of the USB device whose connector a responder sits on, as
// the device presents them now: its device descriptor, its whole BOS set
// (empty when it has none) and each whole configuration, in index order.
struct PresentedDescriptors {
  std::vector<uint8_t> device;
  std::vector<uint8_t> bos;
  std::vector<std::vector<uint8_t>> configurations;
};
using DescriptorSource = std::function<PresentedDescriptors()>;

// Whether the leaf certificate (DER) names a USB product: the VERSION TLV
// that opens its ACD extension has bit 7 set. Bounded: bytes that do not
// parse name none.
KX_EXPORT bool LeafNamesUsbProduct(std::span<const uint8_t> leaf);
// The context hash of a USB product over what the device presents: SHA-256
// of the device descriptor, the BOS set and the first `configurations`
// configurations (all when negative).
KX_EXPORT std::vector<uint8_t> UsbContextHash(const PresentedDescriptors& presented, int32_t configurations = -1);

class KX_EXPORT AuthResponder {
 public:
  static constexpr size_t kHeaderBytes = 36;
  static constexpr uint8_t kVersion = 0x01;
  static constexpr uint8_t kErrorInvalidRequest = 0x01;
  static constexpr uint8_t kErrorUnsupportedProtocol = 0x02;
  static constexpr uint8_t kErrorUnspecified = 0x04;
  static constexpr size_t kMaxCertificateRead = 256;
  // Bits of AuthResponderSpec::refusesReserved.
  static constexpr uint8_t kReservedDigests = 0x01;
  static constexpr uint8_t kReservedCertificate = 0x02;
  static constexpr uint8_t kReservedChallenge = 0x04;

  explicit AuthResponder(AuthResponderSpec spec);

  const AuthResponderSpec& Spec() const { return spec_; }
  bool Authenticates() const { return spec_.authenticates; }
  // The response time the bridge reports for a request of this type.
  uint32_t ResponseMs(uint8_t requestType) const;
  // The Chunked flag of the timing report for a request of this type.
  bool Chunked(uint8_t requestType) const;

  // The answer to one request (its bytes as the bridge received them).
  std::vector<uint8_t> Answer(std::span<const uint8_t> request);
  // The partner was detached and attached again.
  void Reconnect();
  // Where a USB product finds the descriptors its context hash covers.
  void SetDescriptorSource(DescriptorSource source) { descriptors_ = std::move(source); }

  uint8_t SlotMask() const;
  // The chain of a slot as answered (empty for an empty slot).
  const std::vector<uint8_t>& Chain(uint8_t slot) const { return chains_[slot & 7]; }

 private:
  std::vector<uint8_t> Digests();
  std::vector<uint8_t> Certificate(std::span<const uint8_t> request);
  std::vector<uint8_t> ChallengeAuth(std::span<const uint8_t> request);
  static std::vector<uint8_t> Error(uint8_t code, uint8_t data);
  void BuildChains();

  AuthResponderSpec spec_;
  std::array<std::vector<uint8_t>, 8> chains_;
  std::array<uint8_t, 8> keyOf_{};  // the slot whose key signs for a slot (changes with the swap)
  uint32_t digestQueries_ = 0;
  bool afterChallenge_ = false;  // the last request was a CHALLENGE answered with CHALLENGE_AUTH
  DescriptorSource descriptors_;
};

}  // namespace rigsim
