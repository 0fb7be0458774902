// TD 1.5, the authentication challenge test.
#include "trusttests/challenge_test.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include <authcrypto/p256.h>
#include <authcrypto/sha256.h>
#include <benchcore/UIUpdate.h>
#include <bridgetests/bridge_device.h>
#include <corekit/exceptions.h>

#include "trusttests/acd_checks.h"
#include "trusttests/assertions.h"
#include "trusttests/auth_helper.h"
#include "trusttests/certificate_checks.h"
#include "trusttests/chain.h"
#include "trusttests/messages.h"
#include "trusttests/timing.h"
#include "trusttests/transport.h"

namespace {

constexpr const char* kChallengePurpose =
    "\nPurpose of Authentication Challenge Test:\n    -Verify that the UUT responds to a CHALLENGE Request.";

// Limits only which slots get a CHALLENGE. The mask comparison in CheckSlotMasks still covers all
// eight bits.
constexpr uint8_t kChallengedSlots = 4;  // slots 0 to 3
// Size of the raw public key, and also of the signature, which is two 32-byte numbers.
constexpr size_t kKeyBytes = 64;
constexpr size_t kHalfBytes = 32;
constexpr size_t kDigestBytes = 32;

void RefreshChallenge() { CUIUpdate::DoUpdate(true, false); }

// The first value byte of a VERSION TLV at the start of the ACD; false when
// the first TLV is another type or does not fit with a value byte.
bool VersionFlags(const uint8_t* acd, size_t length, uint8_t& flags) {
  // The order of these tests matters. The length check comes first so that the type and length
  // bytes can be read and so that length - 2 cannot wrap below zero. With 4 bytes of ACD, a TLV
  // length of 2 fits and a TLV length of 3 is refused. On false, flags is left untouched.
  if (length < 3 || acd[0] != ACD_VERSION || acd[1] == 0 || acd[1] > length - 2) return false;
  flags = acd[2];
  return true;
}

// Compares the mask from the DIGESTS answer with the one in CHALLENGE_AUTH. Differences are logged
// and the slot's test goes on. With masks 03h and 01h, slot 0 agrees, slot 1 gets a failure line,
// and slots 2 to 7 agree as not set.
void CheckSlotMasks(CAuthXhciHelper& helper, uint8_t digestsMask, uint8_t answerMask) {
  helper.Bold("\nVerifying that the CHALLENGE_AUTH Response has bit 0 in the slotmask set.");
  if (SlotInMask(answerMask, 0)) {
    helper.Info("    CHALLENGE_AUTH Response has bit 0 in the Slotmask set; as expected.");
  } else {
    helper.Line(TEST_STATUS_ERROR, "CHALLLENGE_AUTH Slotmask indicates no certificate chain in slot %u.", 0u);
    helper.LogAuthAssert(AUTH_SLOT0_POPULATED);
  }
  helper.Bold("Verifying that the slotmask in the DIGESTS Respose match the slotmask in the CHALLENGE_AUTH Response.");
  for (unsigned k = 0; k < 8; ++k) {
    const bool digests = SlotInMask(digestsMask, k);
    const bool answer = SlotInMask(answerMask, k);
    if (digests == answer) {
      helper.Info("    Slot %u: both bits are %s.", k, digests ? "set" : "not set");
      continue;
    }
    helper.Line(TEST_STATUS_FAIL, "DIGESTS slot bit %u %s, Challenge slot bit %u %s. Slotmasks are not identical.", k,
                digests ? "is set" : "is not set", k, answer ? "is set" : "is not set");
  }
}

// The product kind decides whether a zero hash can be demanded. The pd and cable kinds are looked
// at first, so a product that is also marked usb still gets the zero check; the usb branch is
// reached only when neither of them is set.
void CheckContextHash(CAuthXhciHelper& helper, const ChallengeProductKinds& kinds,
                      const _AUTH_CHALLENGE_AUTH_RESPONSE& response) {
  if (kinds.pd || kinds.cable) {
    helper.Bold("Verifying the context hash is set to zero.");
    // One nonzero byte anywhere in the field is enough to fail it.
    const bool zero = std::all_of(std::begin(response.ContextHash), std::end(response.ContextHash),
                                  [](uint8_t b) { return b == 0; });
    if (zero) {
      helper.Info("   The context hash is set to zero.");
      return;
    }
    helper.Line(TEST_STATUS_ERROR, "ContextHash is not set to zero.");
    helper.Line(TEST_STATUS_ERROR, "ContextHash: %s.", HexBytes(response.ContextHash, kDigestBytes).c_str());
    helper.LogAuthAssert(AUTH_CONTEXT_HASH_PD);
    helper.LogAuthAssert(AUTH_CONTEXT_HASH_ALT_MODE);
  } else if (kinds.usb) {
    helper.Bold("UUT is a USB Product. Run TD 3.4 to test the context hash.");
  } else {
    helper.Line(TEST_STATUS_ERROR,
                "RVS indicates UUT is neither a USB, sourse, or cable, will not test context hash.");
  }
}

// The kinds from the leaf; an exception of the standard family is logged and
// keeps what was found so far.
ChallengeProductKinds LeafProductKinds(CAuthXhciHelper& helper, const CSignedCertificate& leaf) {
  ChallengeProductKinds kinds;
  try {
    const CASN1Octetstring* acd = leaf.GetExtensionValueFromOID(CSignedCertificate::OIDOrvaneACD());
    // A leaf without the extension takes the null path of ProductKindsFromAcd, which returns with
    // no kind set and does not ask the operator.
    if (acd == nullptr) return ProductKindsFromAcd(helper, nullptr, 0);
    const auto [bytes, length] = acd->Contents();
    // The assignment happens only once the call has returned, so an exception thrown inside it
    // leaves kinds as it was built above.
    kinds = ProductKindsFromAcd(helper, bytes, length);
  } catch (const std::exception& e) {
    helper.Line(TEST_STATUS_ABORT, "Exception thrown in ACD processing: %s", e.what());
  }
  return kinds;
}

// Challenges one slot and checks the answer from the outside in: message type, masks, echoed slot,
// context hash, then the signature. The request stays in scope throughout because its bytes are
// part of what the UUT signed. A wrong message type or an unreadable chain throws and ends the
// run, while an unusable leaf certificate only returns, so the next slot is still tested.
// signedMessage is the caller's buffer and must hold kChallengeSignedBytes.
void ChallengeSlot(CAuthXhciHelper& helper, CAuthTestInterface& transport, const AuthTestArguments& arguments,
                   uint8_t slot, uint8_t digestsMask, uint8_t* signedMessage) {
  helper.BoldBlue("\nTesting slot %u.", slot);
  _AUTH_CHALLENGE_MESSAGE_HEADER request;
  CBridgeDevWrapper::InitAuthRequestChallenge(request, slot);
  helper.Bold("\nSending CHALLENGE Request.");
  PrintRequestHeader(helper, request.Header);
  RefreshChallenge();
  _BRIDGE_NOTIFICATION notification{};
  _BRIDGE_NOTIFICATION timing{};
  RETURN_CODE timingStatus = 0;
  const AsyncTransferResult triple = transport.AuthRequestChallenge(notification, kAuthConnector, arguments.target,
                                                                    kAuthInterface, request, timing, timingStatus);
  helper.TranslateTestStatus(CheckChallengeTiming(helper, timingStatus, timing, arguments.unchunked, arguments.target));
  CheckPDDataSent(helper, triple, notification, "CHALLENGE", AUTH_CHALLENGE_RESPONSE);
  RefreshChallenge();

  helper.Bold("\nGetting CHALLENGE_AUTH response.");
  auto response = std::make_unique<_AUTH_CHALLENGE_AUTH_RESPONSE>();
  const RETURN_CODE status =
      transport.AuthResponseChallengeAuth(*response, kAuthConnector, arguments.target, kAuthInterface);
  // A negative status means that nothing was read, so there is no header to check here. The
  // message type test below runs in either case.
  if (status >= 0)
    CheckResponseHeader(helper, response->Header, status, "CHALLENGE_AUTH", kAuthChallengeAuth,
                        AUTH_CHALLENGE_RESPONSE);
  RefreshChallenge();

  helper.Bold("\nChecking CHALLENGE_AUTH Response fields.");
  helper.Bold("\nVerifying that the response message type is a CHALLENGE_AUTH Response (0x03).");
  // Everything after this interprets the record as a CHALLENGE_AUTH, so another type cannot be
  // allowed through.
  if (response->Header.MessageType != kAuthChallengeAuth) {
    helper.LogAuthAssert(AUTH_CHALLENGE_RESPONSE);
    char text[96];
    std::snprintf(text, sizeof text, "Unexpected message type 0x%02X: expected 0x%02X.", response->Header.MessageType,
                  kAuthChallengeAuth);
    throw KXRunTimeException(text);
  }
  helper.Info("    Response type is CHALLENGE_AUTH; as expected.");
  // Param2 of the answer carries its slot mask; digestsMask was fetched once, before the first
  // CHALLENGE.
  CheckSlotMasks(helper, digestsMask, response->Header.Param2);

  helper.Bold("Verifying param1 in the CHALLENGE Response is identical to param1 in CHALLENGE_AUTH Request.");
  // The answer has to echo the request's Param1, which ties it to the slot that was challenged. A
  // mismatch is logged without stopping.
  if (response->Header.Param1 == request.Header.Param1) {
    helper.Info("    Param1 in CHALLENGE_AUTH Response is equal to Param1 in CHALLENGE Request.");
  } else {
    helper.Line(TEST_STATUS_ERROR,
                "Param1 in CHALLENGE_AUTH Response is not equal to Param1 in CHALLENGE Request: "
                "CHALLENGE.Param1=0x%02X, CHALLENGE_AUTH.Param1=0x%02X.",
                request.Header.Param1, response->Header.Param1);
    helper.LogAuthAssert(AUTH_CHALLENGE_SLOT);
  }
  PrintChallengeAuthResponse(helper, status, *response);
  RefreshChallenge();

  // The chain is read from the same slot that was challenged, since its leaf supplies the key for
  // the signature check.
  CCertificateChain chain;
  chain.Unchunked = arguments.unchunked;
  if (!chain.Read(helper, transport, kAuthConnector, arguments.target, slot, arguments.target, true,
                  arguments.unchunked))
    throw KXRunTimeException("Unable to read Certificate Chain.");
  // The split has to come before the leaf is looked up. The leaf is held by reference, so keep the
  // chain in scope until the signature has been verified.
  chain.SplitCertificates();
  const CSignedCertificate& leaf = LeafCertificateOf(chain);

  CheckContextHash(helper, LeafProductKinds(helper, leaf), *response);
  RefreshChallenge();

  helper.Bold("\nVerifying that certificate is in X509 ASN.1 format and is DER encododed.");
  // The next two checks guard the key extraction: the signature is verified only with a
  // certificate that parsed and that is marked as a leaf.
  if (!FollowsX509v3(leaf)) {
    helper.Line(TEST_STATUS_ERROR,
                " Leaf Certificate in slot %u not successfully parsed; Does not follow x509v3 ASN.1 structure; cannot "
                "continue.",
                slot);
    return;
  }
  helper.Info("    certificate is in X509 ASN.1 format and is DER encododed.");
  if (!leaf.LeafCertificate()) {
    helper.Line(TEST_STATUS_ERROR,
                "Last Certificate in certificate chain indicates that it is not a leaf certificate. Cannot continue.");
    return;
  }
  // The result is not needed here, because VerifyChallengeSignature logs its own pass or failure
  // line.
  VerifyChallengeSignature(helper, request, *response, signedMessage, leaf);
  RefreshChallenge();
}

}  // namespace

// Works out the product kinds from the flags in the ACD's VERSION TLV and falls back on the
// operator's answer. The flags are independent, so several kinds can be set at once. A null acd
// returns no kinds without asking, so an empty result means undetermined.
ChallengeProductKinds ProductKindsFromAcd(CAuthXhciHelper& helper, const uint8_t* acd, size_t length) {
  ChallengeProductKinds kinds;
  if (acd == nullptr) {
    helper.Info("Could not identify Product type (USB,PD,cable); could not extract ACD from leaf certificate");
    return kinds;
  }
  helper.Bold("Getting UUT Product Type.");
  uint8_t flags = 0;
  if (VersionFlags(acd, length, flags)) {
    if ((flags & kAcdVersionUsbProduct) != 0) {
      helper.Bold("UUT is a USB Product. To test context hash; run TD 3.4");
      kinds.usb = true;
    }
    if ((flags & kAcdVersionPdProduct) != 0) {
      helper.Info(" UUT is a PD product.");
      kinds.pd = true;
    }
    if ((flags & kAcdVersionCable) != 0) {
      helper.Info("UUT is a USB Cable.");
      kinds.cable = true;
    }
    // A single recognised flag settles the matter, and the operator is then not asked.
    if (kinds.usb || kinds.pd || kinds.cable) return kinds;
    helper.Line(TEST_STATUS_ERROR, "ACD Version does not identify UUT product type.");
  }
  // Reached in two cases: no usable VERSION TLV leads the ACD, or there is one but none of the
  // three product flags is set in it.
  helper.Info(" Did not find TLV Version in ACD.");
  // No list handed back leaves the kind undetermined.
  AcdOperatorKinds chosen;
  if (!AskAcdProductKinds(helper, chosen)) return kinds;
  // The operator's list is finer than the result: source and sink both become pd, which is all
  // that CheckContextHash distinguishes.
  kinds.pd = chosen.source || chosen.sink;
  kinds.cable = chosen.cable;
  kinds.usb = chosen.usb;
  return kinds;
}

// Logs the exact inputs of the verification. The signature is the reordered copy, so its bytes
// appear in a different order from the one in the received response. It is printed with kKeyBytes
// because it has the same 64 bytes as the key.
void PrintChallengeSignatureInputs(CAuthXhciHelper& helper, const uint8_t* signedMessage, const uint8_t* signature,
                                   const uint8_t* key, const uint8_t* digest) {
  helper.Info("The CHALLENGE content that is signed is:\n%s", HexBytes(signedMessage, kChallengeSignedBytes).c_str());
  helper.Info("\nThe CHALLENGE Hash is:\n%s", HexBytes(digest, kDigestBytes).c_str());
  helper.Info("\nThe CHALLENGE public Key is:\n%s", HexBytes(key, kKeyBytes).c_str());
  helper.Info("\nThe CHALLENGE Signature is:\n%s", HexBytes(signature, kKeyBytes).c_str());
}

// Rebuilds the signed message, hashes it and verifies the signature with the leaf's key. Returns
// true only on a successful verification. The signedMessage buffer is overwritten from its start
// and must have room for kChallengeSignedBytes.
bool VerifyChallengeSignature(CAuthXhciHelper& helper, const _AUTH_CHALLENGE_MESSAGE_HEADER& request,
                              const _AUTH_CHALLENGE_AUTH_RESPONSE& response, uint8_t* signedMessage,
                              const CSignedCertificate& leaf) {
  // The signed content is the request followed by the leading part of the answer, with no gap.
  // Both are copied as raw bytes, so the records must keep the layout they have on the wire, and
  // the two sizes must add up to kChallengeSignedBytes or the digest covers the wrong range.
  std::memcpy(signedMessage, &request, sizeof request);
  std::memcpy(signedMessage + sizeof request, &response, kChallengeAuthSignedBytes);
  const auto digest = ComputeSha256(kChallengeSignedBytes, signedMessage);
  std::array<uint8_t, kKeyBytes> key{};
  // A refusal is logged but does not return: the inputs are still printed and the verification
  // still runs.
  if (!leaf.GetPublicKey(key.data())) helper.Line(TEST_STATUS_ERROR, "Public key is not in uncompressed format.");
  // r and s travel least significant byte first; the verifier takes each
  // most significant byte first.
  std::array<uint8_t, kKeyBytes> signature{};
  // Each half is reversed on its own, so r stays in front of s. Received byte 31 becomes byte 0,
  // and received byte 63 becomes byte 32. Reversing all 64 bytes in one go would swap the two
  // numbers.
  std::reverse_copy(response.Signature, response.Signature + kHalfBytes, signature.begin());
  std::reverse_copy(response.Signature + kHalfBytes, response.Signature + kKeyBytes, signature.begin() + kHalfBytes);
  helper.Bold("Testing that the CHALLENGE AUTH Response contains a 64-byte ECDSA digital signature, and it is signed "
              "using the leaf public key.");
  PrintChallengeSignatureInputs(helper, signedMessage, signature.data(), key.data(), digest.get());
  // Only the value 1 counts as verified; another result takes the failure path.
  if (VerifyP256Signature(key.data(), digest.get(), signature.data()) == 1) {
    helper.Info("  CHALLENGE RESPONSE is signed with ECDSA, the leaf public key, and using NIST p256 sepc256r1 curve.");
    return true;
  }
  helper.Line(TEST_STATUS_FAIL,
              "CHALLENGE RESPONSE is not signed with ECDSA, the leaf public key, or using NIST p256 sepc256r1 curve.");
  return false;
}

// Fetches the slot mask once and challenges the populated slots among the first four. That one
// mask both selects the slots and serves as the reference for each answer's mask. With a mask of
// 15h, slots 0 and 2 are challenged, while slot 4 lies beyond the limit.
void RunChallengeSteps(CAuthXhciHelper& helper, CAuthTestInterface& transport, const AuthTestArguments& arguments) {
  helper.Bold("%s", kChallengePurpose);
  helper.Bold("\nSending GET_DIGESTS request.");
  EnableACBTiming(transport);

  const uint8_t mask = RetrieveSlotMask(helper, transport, arguments);

  // One buffer serves all slots. This works because VerifyChallengeSignature rewrites the request
  // and answer parts before hashing them.
  std::vector<uint8_t> signedMessage(kChallengeSignedBytes, 0);
  for (uint8_t slot = 0; slot < kChallengedSlots; ++slot)
    if (SlotInMask(mask, slot)) ChallengeSlot(helper, transport, arguments, slot, mask, signedMessage.data());
}
