// TD 4.1, the private key test.
#include "trusttests/private_key_test.h"

#include <cstdio>
#include <map>

#include <benchcore/UIUpdate.h>
#include <corekit/exceptions.h>

#include "trusttests/assertions.h"
#include "trusttests/auth_helper.h"
#include "trusttests/messages.h"
#include "trusttests/transport.h"

namespace {

using KeyBytes = std::vector<uint8_t>;
// Keys ordered byte by byte, a key that begins another being the smaller.
using KeySet = std::map<KeyBytes, unsigned>;

void RefreshKeys() { CUIUpdate::DoUpdate(true, false); }

void PrintKey(CAuthXhciHelper& helper, const KeyBytes& key) {
  helper.Info("Public Key.\nTotal Length: %u,\nContents: %s", static_cast<unsigned>(key.size()),
              HexBytes(key.data(), key.size()).c_str());
}

// Sends one GET_DIGESTS and takes the slot mask from Param2 of the answer's header. The status of
// the read is not looked at here; the record starts value-initialised, so a read that stores
// nothing yields whatever mask a fresh record holds. RunPrivateKeySteps calls this once for each
// item, before it reads that item's chains.
uint8_t ReadSlotMask(CAuthXhciHelper& helper, CAuthTestInterface& transport, const AuthTestArguments& arguments) {
  helper.BoldBlue("\nRetrieving Slotmask; sending GET_DIGESTS Request.");
  RefreshKeys();
  _BRIDGE_NOTIFICATION notification{};
  // A Not_Supported answer is only told; the DIGESTS read then shows it.
  SendCheckedGetDigests(helper, transport, arguments, notification, "GET_DIGESTS");
  RefreshKeys();
  auto digests = std::make_unique<_AUTH_DIGESTS_RESPONSE>();
  helper.Info("    Getting DIGEST RESPONSE.");
  RefreshKeys();
  ReadAndCheckDigests(helper, transport, *digests, arguments.target, kAuthDigests);
  helper.Info("    Retrieving Slotmask.");
  RefreshKeys();
  return digests->Header.Param2;
}

}  // namespace

// Takes the second item of the leaf's SubjectPublicKeyInfo, which in X.509 is the key itself, the
// first being the algorithm identifier. Keys are therefore compared by their encoded bytes alone.
std::vector<uint8_t> LeafKeyOf(const CCertificateChain& chain) {
  const CSignedCertificate& leaf = LeafCertificateOf(chain);
  const CASN1Type* info = leaf.TBSSubjectPublicKeyInfo();
  if (info == nullptr) throw KXRunTimeException("Leaf certificate holds no subject public key.");
  // An info without its second item throws the library's std::out_of_range.
  const CASN1Type* key = info->GetASN1Object({1});
  // The bytes are copied, so the result stays valid after the chain is destroyed.
  return KeyBytes(key->RawData(), key->RawData() + key->RawDataLength());
}

// Compares the leaf keys of one item's slots by collecting them in a set. With keys A, B, A the
// third is reported and the set stays {A, B}; with A, A, A there are two reports, one for each
// repeat. A duplicate is logged and the loop goes on, so later slots are still checked.
void CheckKeysWithinItem(CAuthXhciHelper& helper, const PrivateKeyItem& item) {
  KeySet keys;
  for (const auto& chain : item.chains) {
    const KeyBytes key = LeafKeyOf(*chain);
    PrintKey(helper, key);
    if (keys.count(key) != 0) {
      helper.Line(TEST_STATUS_ERROR, "Duplicate key found in Product.");
      helper.LogAuthAssert(AUTH_KEYS_DIFFER);
      continue;
    }
    keys.emplace(key, 1u);
  }
}

void CheckKeysBetweenItems(CAuthXhciHelper& helper, const std::vector<PrivateKeyItem>& items, unsigned a,
                           unsigned b) {
  const size_t count = items.size();
  // Runs before either index is used, as operator[] on a vector does not check its range. With
  // three items, 0 to 2 pass and 3 throws. The longest text, with three ten-digit numbers, is
  // about 90 characters and fits the buffer.
  if (a >= count || b >= count) {
    char text[128];
    std::snprintf(text, sizeof text, "Interal error: indexes must be less than %u. (first=%u, second=%u)",
                  static_cast<unsigned>(count), a, b);
    throw KXRunTimeException(text);
  }
  helper.BoldBlue("Comparing public keys in item %u and item %u.", a, b);
  KeySet keys;
  for (size_t k = 0; k < items[a].chains.size(); ++k) {
    // Each round starts from an empty set. Without this, the second item's keys stored in round 0
    // would be found again in round 1 and be reported though they differ from the new first key.
    keys.clear();
    const KeyBytes first = LeafKeyOf(*items[a].chains[k]);
    keys.emplace(first, 1u);
    helper.Info("==============================");
    helper.Info("Key %u in first product...", static_cast<unsigned>(k));
    PrintKey(helper, first);
    for (size_t j = 0; j < items[b].chains.size(); ++j) {
      helper.Info("Key %u in second product...", static_cast<unsigned>(j));
      const KeyBytes second = LeafKeyOf(*items[b].chains[j]);
      PrintKey(helper, second);
      const auto found = keys.find(second);
      if (found == keys.end()) {
        keys.emplace(second, 1u);
        continue;
      }
      helper.Line(TEST_STATUS_ERROR, "Duplicate key found in different Product.");
      helper.LogAuthAssert(AUTH_KEY_NOT_SHARED);
      ++found->second;
    }
  }
}

// Gathers the leaf chains of several items, one connected after the other, and checks keys first
// inside each item, then across pairs. Chains stay in memory in `items` because an earlier item is
// no longer connected when the pairs are compared.
void RunPrivateKeySteps(CAuthXhciHelper& helper, CAuthTestInterface& transport, const AuthTestArguments& arguments) {
  EnableACBTiming(transport);
  std::vector<PrivateKeyItem> items;
  for (unsigned i = 0; i < kPrivateKeySamples; ++i) {
    PrivateKeyItem item;
    item.slotMask = ReadSlotMask(helper, transport, arguments);
    // Comparing with the preceding item is enough: equality carries along, so all accepted items
    // share one mask. Masks 0x03, 0x03, 0x01 throw at the third item, before any of its chains are
    // read.
    if (!items.empty() && item.slotMask != items.back().slotMask)
      throw KXRunTimeException("Slot mask mismatch.  All test items must be from the same product line.  Exiting test.");
    for (uint8_t slot = 0; slot < 8; ++slot) {
      if (!SlotInMask(item.slotMask, slot)) continue;
      // A chain that cannot be read is told by the read and left out.
      std::unique_ptr<CCertificateChain> chain =
          ReadCertificateChain(helper, transport, arguments.target, slot, arguments.unchunked);
      RefreshKeys();
      // Chains are packed without gaps, so the key numbers printed later count chains and not
      // slots: if slots 0 and 2 were read, they appear as key 0 and key 1.
      if (chain) item.chains.push_back(std::move(chain));
    }
    helper.BoldBlue("Checking item %u...", i);
    // Must come before the move below, which hands the chains over to `items` and leaves this item
    // without them.
    CheckKeysWithinItem(helper, item);
    items.push_back(std::move(item));
    // The prompt separates two samples, so none follows the last: with three samples it appears
    // after items 0 and 1.
    if (i + 1 < kPrivateKeySamples) PromptReconnectUUT(helper, kSampleSwapPrompt);
  }
  // The three pairs of three items. They need at least three entries in `items`; a smaller sample
  // count would make the range check throw.
  CheckKeysBetweenItems(helper, items, 0, 1);
  CheckKeysBetweenItems(helper, items, 0, 2);
  CheckKeysBetweenItems(helper, items, 1, 2);
}
