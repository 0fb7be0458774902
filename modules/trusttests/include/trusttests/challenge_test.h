// TD 1.5: every slot of 0 to 3 that the DIGESTS slot mask names is
// challenged. Its CHALLENGE_AUTH must carry the DIGESTS slot mask (with slot
// 0 in it) and the slot as Param1, a zero Context Hash from a PD product or
// cable, and a signature by the slot's leaf key over the request and the
// answer before the signature.
#pragma once

#include <bridgetests/auth_records.h>
#include <certificates/signed_certificate.h>

#include <platform/export.h>

#include <cstddef>
#include <cstdint>

#include "trusttests/frame.h"

class CAuthXhciHelper;
class CAuthTestInterface;

inline constexpr const char* kChallengeTitle = "1.5: Authentication Challenge Test";
// The signed message: the 36-byte CHALLENGE, then the CHALLENGE_AUTH up to
// its signature.
inline constexpr size_t kChallengeSignedBytes = 140;
inline constexpr size_t kChallengeAuthSignedBytes = 104;

// What the leaf's ACD (or the operator) says the UUT is.
struct ChallengeProductKinds {
  bool usb = false;
  bool pd = false;
  bool cable = false;
};

// The kinds from the first TLV of the ACD value (`acd` null: the leaf has no
// ACD); a value whose first TLV is no VERSION, does not fit or names no
// kind sends the question to the operator.
KX_EXPORT ChallengeProductKinds ProductKindsFromAcd(CAuthXhciHelper& helper, const uint8_t* acd, size_t length);
// Fills `signedMessage` (kChallengeSignedBytes) and verifies the answer's
// signature, r and s each least significant byte first, with the leaf's key;
// a failure is the fail line (no row). True when it verified.
KX_EXPORT bool VerifyChallengeSignature(CAuthXhciHelper& helper, const _AUTH_CHALLENGE_MESSAGE_HEADER& request,
                                        const _AUTH_CHALLENGE_AUTH_RESPONSE& response, uint8_t* signedMessage,
                                        const CSignedCertificate& leaf);
// The four inputs of the verification as hexadecimal lines.
KX_EXPORT void PrintChallengeSignatureInputs(CAuthXhciHelper& helper, const uint8_t* signedMessage,
                                             const uint8_t* signature, const uint8_t* key, const uint8_t* digest);
// The test's own steps from its purpose text on.
KX_EXPORT void RunChallengeSteps(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                                 const AuthTestArguments& arguments);
