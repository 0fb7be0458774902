/*
 * Plays the responder side of an authentication exchange, turning each request message into a
 * complete response message. Certificate chains for eight slots are built once at construction,
 * and the digests, certificate reads and challenge signatures are all derived from them. Settings
 * in the spec bend single steps so that a chosen fault appears in an otherwise regular answer.
 * State carried between requests is small: which key belongs to which slot, a digest query
 * counter, and whether the previous request was a successful challenge.
 */
#include <rigsim/auth_responder.h>

#include <authcrypto/p256_sign.h>
#include <authcrypto/sha256.h>

#include <algorithm>
#include <cstring>

namespace rigsim {

namespace {

constexpr uint8_t kGetDigests = 0x81;
constexpr uint8_t kGetCertificate = 0x82;
constexpr uint8_t kChallenge = 0x83;
constexpr uint8_t kDigests = 0x01;
constexpr uint8_t kCertificate = 0x02;
constexpr uint8_t kChallengeAuth = 0x03;
constexpr uint8_t kError = 0x7F;
constexpr size_t kDigestBytes = 32;
constexpr size_t kChallengeBytes = 36;
constexpr size_t kSignedResponseBytes = 104;
constexpr size_t kChallengeAuthBytes = 168;
constexpr size_t kKeyBytes = 32;

std::vector<uint8_t> Sha256(std::span<const uint8_t> bytes) {
  const auto digest = ComputeSha256(bytes.size(), bytes.data());
  return std::vector<uint8_t>(digest.get(), digest.get() + kDigestBytes);
}

}  // namespace

// Slot n starts with key n. The mapping departs from this only when a reconnect swaps two slots.
AuthResponder::AuthResponder(AuthResponderSpec spec) : spec_(std::move(spec)) {
  for (uint8_t slot = 0; slot < 8; ++slot) keyOf_[slot] = slot;
  BuildChains();
}

// Each chain holds a length field in bytes 0 and 1, two zero bytes, the root's hash from byte 4,
// and the certificates after the header. A slot without certificates keeps an empty chain, which
// is how the other methods recognise an unpopulated slot.
void AuthResponder::BuildChains() {
  for (uint8_t slot = 0; slot < 8; ++slot) {
    const AuthSlotSpec& s = spec_.slotSpecs[slot];
    std::vector<uint8_t>& chain = chains_[slot];
    chain.clear();
    if (s.certificates.empty()) continue;
    chain.assign(kHeaderBytes, 0);
    for (const std::vector<uint8_t>& certificate : s.certificates)
      chain.insert(chain.end(), certificate.begin(), certificate.end());
    // The length is capped at 65535 and stored low byte first, so 1000 becomes E8 03. A knob
    // replaces only this field, and the bytes of the chain stay as they are.
    uint16_t length = static_cast<uint16_t>(std::min<size_t>(chain.size(), 0xFFFF));
    if (const auto knob = spec_.lengthFields.find(slot); knob != spec_.lengthFields.end()) length = knob->second;
    chain[0] = static_cast<uint8_t>(length);
    chain[1] = static_cast<uint8_t>(length >> 8);
    const std::vector<uint8_t> rootHash = Sha256(s.root);
    std::copy(rootHash.begin(), rootHash.end(), chain.begin() + 4);
  }
}

// A per-type time of zero means unset and falls back to the general response time.
uint32_t AuthResponder::ResponseMs(uint8_t requestType) const {
  if (requestType == kGetDigests && spec_.digestsMs != 0) return spec_.digestsMs;
  if (requestType == kGetCertificate && spec_.certificateMs != 0) return spec_.certificateMs;
  return spec_.responseMs;
}

bool AuthResponder::Chunked(uint8_t requestType) const {
  if (requestType == kGetCertificate && spec_.certificateUnchunked) return false;
  return spec_.chunked;
}

// Bit n stands for slot n, so chains in slots 0 and 2 give 0x05.
uint8_t AuthResponder::SlotMask() const {
  uint8_t mask = 0;
  for (uint8_t slot = 0; slot < 8; ++slot)
    if (!chains_[slot].empty()) mask = static_cast<uint8_t>(mask | (1u << slot));
  return mask;
}

void AuthResponder::Reconnect() {
  if (!spec_.chainsSwapOnReconnect) return;
  // The first two populated slots exchange their chains (and their keys).
  std::vector<uint8_t> populated;
  for (uint8_t slot = 0; slot < 8; ++slot)
    if (!chains_[slot].empty()) populated.push_back(slot);
  if (populated.size() < 2) return;
  // Chain and key index must move together, or a challenge would be signed with a key that doesn't
  // match the slot's leaf certificate. A second reconnect swaps them back.
  std::swap(chains_[populated[0]], chains_[populated[1]]);
  std::swap(keyOf_[populated[0]], keyOf_[populated[1]]);
}

std::vector<uint8_t> AuthResponder::Error(uint8_t code, uint8_t data) { return {kVersion, kError, code, data}; }

std::vector<uint8_t> AuthResponder::Answer(std::span<const uint8_t> request) {
  // The flag is read and cleared on every call, so only the request directly after a successful
  // challenge sees it. Even a malformed request uses it up.
  const bool afterChallenge = afterChallenge_;
  afterChallenge_ = false;
  if (request.size() < 4) return Error(kErrorInvalidRequest, 0);
  const bool accepted = request[0] == kVersion || (spec_.acceptsVersion != 0 && request[0] == spec_.acceptsVersion);
  if (!accepted) return Error(kErrorUnsupportedProtocol, spec_.unsupportedParam2);
  const bool reservedSet = request[3] != 0;
  switch (request[1]) {
    case kGetDigests:
      if ((spec_.refusesReserved & kReservedDigests) != 0 && (request[2] != 0 || reservedSet))
        return Error(kErrorInvalidRequest, 0);
      return Digests();
    case kGetCertificate:
      if ((spec_.refusesReserved & kReservedCertificate) != 0 && reservedSet) return Error(kErrorInvalidRequest, 0);
      if (spec_.certificateErrorAfterChallenge && afterChallenge) return Error(kErrorUnspecified, 0);
      return Certificate(request);
    case kChallenge: {
      if ((spec_.refusesReserved & kReservedChallenge) != 0 && reservedSet) return Error(kErrorInvalidRequest, 0);
      std::vector<uint8_t> answer = ChallengeAuth(request);
      // Error answers are also four bytes long, so index 1 exists on every path, and a refused
      // challenge leaves the flag clear.
      afterChallenge_ = answer[1] == kChallengeAuth;
      return answer;
    }
    default:
      if (spec_.digestsForReservedType) return Digests();
      return Error(kErrorInvalidRequest, 0);
  }
}

std::vector<uint8_t> AuthResponder::Digests() {
  const uint8_t mask = SlotMask();
  std::vector<std::vector<uint8_t>> digests;
  for (uint8_t slot = 0; slot < 8; ++slot) {
    if (chains_[slot].empty()) continue;
    std::vector<uint8_t> digest = Sha256(chains_[slot]);
    // Corrupting before the reversal below keeps the fault tied to its slot number, wherever that
    // digest ends up in the answer.
    if ((spec_.wrongDigestMask >> slot & 1u) != 0) digest[0] ^= 0xA5;
    digests.push_back(std::move(digest));
  }
  if (spec_.digestsReversed) std::reverse(digests.begin(), digests.end());
  // This runs after the reversal, so it alters the first digest sent, by the low byte of the query
  // counter.
  if (spec_.digestsChange && !digests.empty()) digests.front()[31] ^= static_cast<uint8_t>(digestQueries_);
  ++digestQueries_;
  // Digests are dropped from the end while the mask still names every populated slot. The minimum
  // prevents an underflow: dropping three of two leaves none.
  digests.resize(digests.size() - std::min<size_t>(spec_.digestsMissing, digests.size()));
  std::vector<uint8_t> answer = {kVersion, kDigests, spec_.capabilities, mask};
  for (const std::vector<uint8_t>& digest : digests) answer.insert(answer.end(), digest.begin(), digest.end());
  return answer;
}

std::vector<uint8_t> AuthResponder::Certificate(std::span<const uint8_t> request) {
  if (request.size() < 8) return Error(kErrorInvalidRequest, 0);
  const uint8_t slot = request[2];
  if (slot > 7) return Error(kErrorInvalidRequest, 0);
  if (chains_[slot].empty()) {
    if (spec_.certificateForEmptySlot) return {kVersion, kCertificate, slot, 0};
    return Error(kErrorInvalidRequest, 0);
  }
  const std::vector<uint8_t>& chain = chains_[slot];
  const size_t offset = static_cast<size_t>(request[4] | (request[5] << 8));
  const size_t length = static_cast<size_t>(request[6] | (request[7] << 8));
  // Both values come from 16-bit fields, so their sum can't wrap in size_t. With a 1000-byte
  // chain, offset 900 and length 200 is outside; if such reads are served, the clamping below
  // returns the last 100 bytes.
  const bool outside = offset > chain.size() || offset + length > chain.size() || length > kMaxCertificateRead;
  if (outside && !spec_.servesOutOfRange) return Error(kErrorInvalidRequest, 0);
  const size_t from = std::min(offset, chain.size());
  const size_t n = std::min(length, chain.size() - from);
  std::vector<uint8_t> answer = {kVersion, kCertificate, slot, 0};
  answer.insert(answer.end(), chain.begin() + static_cast<std::ptrdiff_t>(from),
                chain.begin() + static_cast<std::ptrdiff_t>(from + n));
  return answer;
}

// The answer is 168 bytes: the chain hash at 8, the salt at 40, the context hash at 72 and the
// signature from 104. A populated slot needs a 32-byte key, otherwise the challenge is refused.
std::vector<uint8_t> AuthResponder::ChallengeAuth(std::span<const uint8_t> request) {
  if (request.size() < kChallengeBytes) return Error(kErrorInvalidRequest, 0);
  const uint8_t slot = request[2];
  if (slot > 7) return Error(kErrorInvalidRequest, 0);
  const bool empty = chains_[slot].empty();
  if (empty && !spec_.challengesEmptySlots) return Error(kErrorInvalidRequest, 0);
  // The lookup goes through keyOf_ because the specs stay in their original order when chains
  // swap.
  const std::vector<uint8_t>& key = spec_.slotSpecs[keyOf_[slot]].key;
  if (!empty && key.size() != kKeyBytes) return Error(kErrorInvalidRequest, 0);
  std::vector<uint8_t> answer(kChallengeAuthBytes, 0);
  answer[0] = kVersion;
  answer[1] = kChallengeAuth;
  answer[2] = static_cast<uint8_t>(slot ^ spec_.challengeSlotFlip);
  answer[3] = static_cast<uint8_t>(SlotMask() ^ spec_.challengeMaskFlip);
  answer[4] = kVersion;  // MinProtocolVersion
  answer[5] = kVersion;  // MaxProtocolVersion
  answer[6] = 0;         // Capabilities
  if (empty) return answer;  // the fault: an answer for a slot without a chain, no hash, no signature
  const std::vector<uint8_t> chainHash = Sha256(chains_[slot]);
  std::copy(chainHash.begin(), chainHash.end(), answer.begin() + 8);
  // A salt of its own for every nonce; the context hash stays zero (a PD
  // product) unless a knob says otherwise.
  std::vector<uint8_t> saltInput = {'s', 'a', 'l', 't'};
  // The salt is a hash over the request's 32 nonce bytes, so repeating a nonce repeats the salt
  // and runs stay reproducible.
  saltInput.insert(saltInput.end(), request.begin() + 4, request.begin() + kChallengeBytes);
  const std::vector<uint8_t> salt = Sha256(saltInput);
  std::copy(salt.begin(), salt.end(), answer.begin() + 40);
  if (spec_.contextHash) std::copy(salt.rbegin(), salt.rend(), answer.begin() + 72);
  const std::vector<std::vector<uint8_t>>& certificates = spec_.slotSpecs[keyOf_[slot]].certificates;
  // The last certificate is taken as the leaf. When it names a USB product, the hash of the
  // descriptors presented at this moment overwrites whatever the knob above wrote.
  if (descriptors_ && !spec_.usbContextHashZero && !certificates.empty() && LeafNamesUsbProduct(certificates.back())) {
    const std::vector<uint8_t> context = UsbContextHash(descriptors_(), spec_.contextHashConfigurations);
    std::copy(context.begin(), context.end(), answer.begin() + 72);
  }
  // The signature covers the 36 request bytes and the first 104 answer bytes, 140 in all. Every
  // field before the signature must be final here, and the flipped slot and mask values are signed
  // as sent.
  std::vector<uint8_t> signedBytes(request.begin(), request.begin() + kChallengeBytes);
  signedBytes.insert(signedBytes.end(), answer.begin(), answer.begin() + kSignedResponseBytes);
  const std::vector<uint8_t> digest = Sha256(signedBytes);
  uint8_t signature[64];
  if (!SignP256Digest(key.data(), digest.data(), signature)) return Error(kErrorInvalidRequest, 0);
  // r and s each least significant byte first, as the message carries them.
  if (!spec_.signatureMsbFirst) {
    std::reverse(signature, signature + 32);
    std::reverse(signature + 32, signature + 64);
  }
  // Flipping after the reordering changes the first signature byte as sent, in either byte order.
  if (spec_.signatureBitFlip) signature[0] ^= 0x01;
  std::memcpy(answer.data() + kSignedResponseBytes, signature, sizeof signature);
  return answer;
}

}  // namespace rigsim
