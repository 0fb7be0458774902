// What a USB product's responder puts into the Context Hash of CHALLENGE_AUTH:
// whether its leaf certificate names it a USB product, and the SHA-256 of the
// descriptors of the device it sits on.
#include <rigsim/auth_responder.h>

#include <authcrypto/sha256.h>

#include <algorithm>

namespace rigsim {

namespace {

// The ACD extension's identifier, 2.23.145.1.2, as a DER OID.
constexpr uint8_t kLeafAcdOid[] = {0x06, 0x05, 0x67, 0x81, 0x11, 0x01, 0x02};
constexpr uint8_t kLeafBooleanTag = 0x01;
constexpr uint8_t kLeafOctetStringTag = 0x04;
constexpr uint8_t kLeafAcdVersionType = 0x00;
constexpr uint8_t kLeafUsbProductBit = 0x80;

// A DER length at `at` (advanced past it); false when it does not fit.
bool ReadDerLength(std::span<const uint8_t> bytes, size_t& at, size_t& length) {
  if (at >= bytes.size()) return false;
  const uint8_t first = bytes[at++];
  if (first < 0x80) {
    length = first;
    return true;
  }
  const size_t count = first & 0x7F;
  if (count == 0 || count > 2 || bytes.size() - at < count) return false;
  length = 0;
  for (size_t i = 0; i < count; ++i) length = length << 8 | bytes[at++];
  return true;
}

// The ACD's bytes: the OCTET STRING after the extension's identifier (and
// its critical flag, when given).
std::span<const uint8_t> LeafAcdValue(std::span<const uint8_t> leaf) {
  const auto found = std::search(leaf.begin(), leaf.end(), std::begin(kLeafAcdOid), std::end(kLeafAcdOid));
  if (found == leaf.end()) return {};
  size_t at = static_cast<size_t>(found - leaf.begin()) + sizeof kLeafAcdOid;
  if (leaf.size() - at >= 3 && leaf[at] == kLeafBooleanTag && leaf[at + 1] == 1) at += 3;
  if (at >= leaf.size() || leaf[at++] != kLeafOctetStringTag) return {};
  size_t length = 0;
  if (!ReadDerLength(leaf, at, length) || leaf.size() - at < length) return {};
  return leaf.subspan(at, length);
}

}  // namespace

bool LeafNamesUsbProduct(std::span<const uint8_t> leaf) {
  const std::span<const uint8_t> acd = LeafAcdValue(leaf);
  // VERSION opens the ACD: type 00h, its length, then its flags byte.
  return acd.size() >= 3 && acd[0] == kLeafAcdVersionType && acd[1] >= 1 && acd[1] <= acd.size() - 2 &&
         (acd[2] & kLeafUsbProductBit) != 0;
}

std::vector<uint8_t> UsbContextHash(const PresentedDescriptors& presented, int32_t configurations) {
  std::vector<uint8_t> image = presented.device;
  image.insert(image.end(), presented.bos.begin(), presented.bos.end());
  const size_t count = configurations < 0 ? presented.configurations.size()
                                          : std::min(presented.configurations.size(), static_cast<size_t>(configurations));
  for (size_t index = 0; index < count; ++index)
    image.insert(image.end(), presented.configurations[index].begin(), presented.configurations[index].end());
  const auto digest = ComputeSha256(image.size(), image.data());
  return std::vector<uint8_t>(digest.get(), digest.get() + 32);
}

}  // namespace rigsim
