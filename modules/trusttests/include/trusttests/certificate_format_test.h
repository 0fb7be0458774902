// TD 1.3: every chain of the slot mask read through the bridge and every
// certificate of it checked against the certificate profile: structure,
// key form, signature by its issuer (the root for the first certificate of
// slots 0 to 3; a chain of slots 4 to 7 may begin with its own root), the
// strings, common name, constraint and usage extensions, validity, size
// limits and the leaf's ACD.
#pragma once

#include <certificates/signed_certificate.h>

#include <platform/export.h>

#include <array>
#include <cstdint>

#include "trusttests/frame.h"

class CAuthXhciHelper;
class CAuthTestInterface;

inline constexpr const char* kCertificateFormatTitle = "1.3: Certificate Format Test";
inline constexpr uint32_t kMaxLeafCertSize = 640;
inline constexpr uint32_t kMaxIntermediateCertSize = 512;

using AuthPublicKey = std::array<uint8_t, 64>;

// What a slot's walk carries from one certificate to the next.
struct ChainWalk {
  uint8_t slot = 0;
  std::string previousName;
  AuthPublicKey issuerKey{};
  bool first = true;
};

// The checks of one certificate (index `index` of the walk's slot).
KX_EXPORT void CheckChainCertificate(CAuthXhciHelper& helper, const CSignedCertificate& certificate, unsigned index,
                                     ChainWalk& walk);
// The test's own steps from its purpose text on, with the root's key (zero
// when it is not an uncompressed point).
KX_EXPORT void RunCertificateFormatSteps(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                                         const AuthTestArguments& arguments, const AuthPublicKey& rootKey);
