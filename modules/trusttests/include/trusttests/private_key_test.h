// TD 4.1: the private keys of a product all differ. The slot mask and every
// chain of three samples are read (the operator swaps the sample between
// them); the leaf public keys, each standing for its private key, are
// compared within each sample and between every two samples.
#pragma once

#include <platform/export.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "trusttests/chain.h"
#include "trusttests/frame.h"

class CAuthXhciHelper;
class CAuthTestInterface;

inline constexpr const char* kPrivateKeyTitle = "4.1: Private Key Test";
inline constexpr unsigned kPrivateKeySamples = 3;
inline constexpr const char* kSampleSwapPrompt =
    "Detach UUT and connect a different sample of the same product to the same port.  Press \"OK\" when finished.";

// One tested sample: the chains read from it, in slot order, and its slot mask.
struct PrivateKeyItem {
  std::vector<std::unique_ptr<CCertificateChain>> chains;
  uint8_t slotMask = 0;
};

// The DER bytes (tag and length included) of the subjectPublicKey of the
// chain's leaf; throws KXRunTimeException for a chain without certificates
// or a leaf without a key.
KX_EXPORT std::vector<uint8_t> LeafKeyOf(const CCertificateChain& chain);
// No two chains of the item end in the same key (row 38 for each repeat).
KX_EXPORT void CheckKeysWithinItem(CAuthXhciHelper& helper, const PrivateKeyItem& item);
// No key of item b is one of item a's (row 40 for each match); a key met
// twice in item b counts as a match from then on.
KX_EXPORT void CheckKeysBetweenItems(CAuthXhciHelper& helper, const std::vector<PrivateKeyItem>& items, unsigned a,
                                     unsigned b);
// The test's own steps after its set-up.
KX_EXPORT void RunPrivateKeySteps(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                                  const AuthTestArguments& arguments);
