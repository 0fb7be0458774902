// TD 1.3, the certificate format test.
#include "trusttests/certificate_format_test.h"

#include <memory>
#include <stdexcept>

#include <authcrypto/p256.h>
#include <authcrypto/sha256.h>
#include <benchcore/UIUpdate.h>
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

// Walks each certificate chain that the slot mask reports, logging a status line for what it finds
// and an assertion for each rule that fails. RunCertificateFormatSteps gets the mask, CheckSlot
// reads and splits one chain, and CheckChainCertificate takes that chain's certificates one by
// one. A ChainWalk carries the issuer key and the previous common name between certificates, so
// they must be passed in chain order, the leaf last. A failed check is logged and the run goes on,
// but a chain that cannot be read throws out of the run.
constexpr const char* kFormatPurpose =
    "Purpose of Certificate Format Test:\n    -Verify that Certificates are in x509v3 format.\n    -Verify that "
    "Certificates use ASN.1 with binary DER encoding.\n    -Verify that Certificates use SHA-256 for all cryptographic "
    "hashes.\n    -Verify that Certificates do not exceed the maximum length.\n    -Verify that Certificates contain "
    "the required fields and values.\n    -Verify that Certificates do not contain prohibited fields and values.\n    "
    "-Verify that the ACD in a certificate is properly formatted.";

// In slots below this number the first certificate must verify against the root key handed to the
// run.
constexpr uint8_t kFirstOwnRootSlot = 4;

// The value of an extension parsed as DER; its root node, or null.
struct ParsedValue {
  // Owns the parsed tree; root is a plain pointer obtained from it, so keep the whole struct alive
  // while root is in use.
  std::unique_ptr<CASN1Object> object;
  const CASN1Type* root = nullptr;
};

// The empty path selects the top node. Holding the object through a unique_ptr lets the result be
// returned by move without relocating the object behind root. Errors thrown by the parser are left
// to the caller's Guarded step.
ParsedValue Parse(const CASN1Octetstring& value) {
  const auto [bytes, length] = value.Contents();
  ParsedValue parsed;
  parsed.object = std::make_unique<CASN1Object>(bytes, length);
  parsed.root = parsed.object->GetASN1Object({});
  return parsed;
}

// Hashes the raw bytes of the to-be-signed part and verifies the signature over that digest with
// the issuer's key. A missing to-be-signed part or a missing digest takes the same failure path as
// a signature that does not verify.
void CheckSignature(CAuthXhciHelper& helper, const CSignedCertificate& certificate, const AuthPublicKey& issuer) {
  helper.Info("Getting TBS data.");
  const CASN1Sequence* tbs = certificate.ToBeSigned();
  helper.Info("Getting certificate Signature.");
  // A P-256 signature is two 32-byte numbers, hence 2 x 32 = 64 bytes.
  uint8_t signature[64] = {};
  certificate.GetSignaturePoint(signature);
  helper.Info("Creating SHA-256 hash of TBS data.");
  const auto digest = tbs != nullptr ? ComputeSha256(tbs->RawDataLength(), tbs->RawData()) : nullptr;
  helper.Bold("\nVerifying that certificate is signed using ECDSA with NIST p256 r1 curve.");
  if (digest != nullptr && VerifyP256Signature(issuer.data(), digest.get(), signature) == 1) {
    helper.Info("    Certificate is signed with ECDSA using NIST p256 sepc256r1 curve.");
    return;
  }
  helper.Line(TEST_STATUS_FAIL, "Certificate is not signed with ECDSA using NIST p256 sepc256r1 curve.");
  helper.LogAuthAssert(AUTH_P256_ECDSA);
}

// Checks the name against the one from the certificate before it. The output vid is written only
// for a leaf whose name passed validation; otherwise the caller's value stays.
void CheckCommonName(CAuthXhciHelper& helper, const CSignedCertificate& certificate, ChainWalk& walk,
                     uint16_t& vid) {
  helper.Bold("\nVerifying that the certificate contains a Common Name attribute.");
  const CASN1Type* name = certificate.GetRDNAttribValueFromOID(certificate.TBSSubject(), CSignedCertificate::OIDCommonName());
  if (name == nullptr) {
    helper.Line(TEST_STATUS_ERROR, "there is no common name attribute");
    helper.LogAuthAssert(AUTH_COMMON_NAME_PRESENT);
    return;
  }
  const std::string text = AsnTextValue(*name);
  if (ValidateCommonName(helper, text, walk.previousName, certificate.LeafCertificate())) {
    helper.Info("    Subject Common Name validation was successful.");
    if (certificate.LeafCertificate()) vid = CommonNameVid(text);
  }
  // Stored even when validation failed, so the next certificate is compared with the name really
  // found here. A certificate without a common name returns earlier and leaves the older name in
  // place.
  walk.previousName = text;
}

// A missing value ends the check, while a missing critical flag is logged and the content is still
// examined, so one certificate can report both a flag and a content problem.
void CheckBasicConstraintsValue(CAuthXhciHelper& helper, const CSignedCertificate& certificate) {
  helper.Bold("\nVerifying that the certificate contains a Basic Constraints Extension Value.");
  const CASN1Octetstring* value = certificate.GetExtensionValueFromOID(CSignedCertificate::OIDBasicConstraints());
  if (value == nullptr) {
    helper.Line(TEST_STATUS_ERROR, "  Couldn't find Basic Constraints Extension Value.");
    helper.LogAuthAssert(AUTH_BASIC_CONSTRAINTS);
    return;
  }
  helper.Info("    The certificate contains a Basic Constraints Extension Value");
  helper.Bold("\nVerifying that the Basic Constraints Extension Value is marked as CRITICAL.");
  if (certificate.GetExtensionCriticalFromOID(CSignedCertificate::OIDBasicConstraints())) {
    helper.Info("    The Basic Constraints Extension Value is marked as CRITICAL");
  } else {
    helper.Line(TEST_STATUS_ERROR, "Basic Constraints Extension is not marked Critical.");
    helper.LogAuthAssert(AUTH_BASIC_CONSTRAINTS);
  }
  const ParsedValue parsed = Parse(*value);
  // The cast gives null for a null root as well as for a node of another type, so both end up in
  // the malformed branch below.
  if (dynamic_cast<const CASN1Sequence*>(parsed.root) != nullptr) {
    if (ValidateBasicConstraints(helper, *parsed.root, certificate.LeafCertificate()))
      helper.Info("    Basic Constraints Extension validation was successful.");
    return;
  }
  helper.Line(TEST_STATUS_ERROR, "Malformed Basic Constraints Extension.");
  // ValidateBasicConstraints does not run on this path, so the rules that depend on the content
  // are logged as failed here.
  helper.LogAuthAssert(AUTH_LEAF_NOT_CA);
  helper.LogAuthAssert(AUTH_CA_IS_CA);
  helper.LogAuthAssert(AUTH_BASIC_CONSTRAINTS_ONLY_CA);
}

// The value must be a bit string here, where the other two extensions need a sequence. The
// critical flag is not looked at.
void CheckKeyUsageValue(CAuthXhciHelper& helper, const CSignedCertificate& certificate) {
  helper.Bold("\nVerifying that the certificate contains a Key Usage Extension Value.");
  const CASN1Octetstring* value = certificate.GetExtensionValueFromOID(CSignedCertificate::OIDKeyUsage());
  if (value == nullptr) {
    helper.Line(TEST_STATUS_ERROR, "  Couldn't find Key Usage Extension Value.");
    helper.LogAuthAssert(AUTH_KEY_USAGE);
    return;
  }
  helper.Info("    The certificate contains a Key Usage Extension Value.");
  const ParsedValue parsed = Parse(*value);
  if (dynamic_cast<const CASN1Bitstring*>(parsed.root) != nullptr) {
    if (ValidateKeyUsage(helper, *parsed.root, certificate.LeafCertificate()))
      helper.Info("    Key Usage Extension validation was successful.");
    return;
  }
  helper.Line(TEST_STATUS_ERROR, "Malformed Key Usage Extension.");
  // With no bit string to examine, the general rule and both the leaf and CA rules are logged,
  // whichever kind of certificate this is.
  helper.LogAuthAssert(AUTH_KEY_USAGE);
  helper.LogAuthAssert(AUTH_LEAF_KEY_USAGE);
  helper.LogAuthAssert(AUTH_CA_KEY_USAGE);
}

// Follows the same path as the Basic Constraints check, but the validator is not told whether this
// is the leaf, so leaf and CA certificates get the same call.
void CheckExtendedKeyUsageValue(CAuthXhciHelper& helper, const CSignedCertificate& certificate) {
  helper.Bold("\nVerifying that the certificate contains a Extended Key Usage Extension Value.");
  const CASN1Octetstring* value = certificate.GetExtensionValueFromOID(CSignedCertificate::OIDExtendedKeyUsage());
  if (value == nullptr) {
    helper.Line(TEST_STATUS_ERROR, "  Couldn't find Extended Key Usage Extension Value.");
    helper.LogAuthAssert(AUTH_EXTENDED_KEY_USAGE);
    return;
  }
  helper.Info("    The certificate contains a Extended Key Usage Extension Value.");
  helper.Bold("\nVerifying that the Extended Key Usage Extension Value is marked as CRITICAL.");
  if (certificate.GetExtensionCriticalFromOID(CSignedCertificate::OIDExtendedKeyUsage())) {
    helper.Info("    The Extended Key Usage Extension Value is marked as CRITICAL.");
  } else {
    helper.Line(TEST_STATUS_ERROR, "Extended Key Usage Extension is not marked Critical.");
    helper.LogAuthAssert(AUTH_EXTENDED_KEY_USAGE);
  }
  const ParsedValue parsed = Parse(*value);
  if (dynamic_cast<const CASN1Sequence*>(parsed.root) != nullptr) {
    if (ValidateExtendedKeyUsage(helper, *parsed.root))
      helper.Info("    Extended Key Usage Extension validation was successful.");
    return;
  }
  helper.Line(TEST_STATUS_ERROR, "Malformed Extended Key Usage Extension.");
  helper.LogAuthAssert(AUTH_EXTENDED_KEY_USAGE);
  helper.LogAuthAssert(AUTH_USB_AUTH_PURPOSE);
}

// Runs one step of the certificate; an exception of the standard family is
// logged under the step's name and skips the certificate's remaining steps.
template <typename Step>
bool Guarded(CAuthXhciHelper& helper, const char* name, Step step) {
  try {
    step();
    // True means only that the step did not throw; checks inside it may still have logged
    // failures.
    return true;
  } catch (const std::exception& e) {
    helper.Line(TEST_STATUS_ABORT, "Exception thrown in %s processing: %s", name, e.what());
    return false;
  }
}

// Relies on the leaf flag that SplitCertificates sets on the last certificate. A leaf must carry
// the ACD extension and any other certificate must not. A chain's own root at the front is not the
// leaf, so it is held to the intermediate size limit.
void CheckSizeAndAcd(CAuthXhciHelper& helper, const CSignedCertificate& certificate, uint16_t vid) {
  const CASN1Octetstring* acd = certificate.GetExtensionValueFromOID(CSignedCertificate::OIDOrvaneACD());
  const uint32_t size = certificate.RawDataLength();
  if (certificate.LeafCertificate()) {
    helper.Bold("\nVerifying that the leaf certificate is less than MAX_LEAF_CERT_SIZE (%u bytes).", kMaxLeafCertSize);
    // The limit is inclusive: exactly kMaxLeafCertSize bytes pass, one byte more fails.
    if (size <= kMaxLeafCertSize) {
      helper.Info("    The leaf certificate is less than MAX_LEAF_CERT_SIZE.");
    } else {
      helper.Line(TEST_STATUS_ERROR, "Certificate size Exceeds MAX_LEAF_CERT_SIZE");
      helper.LogAuthAssert(AUTH_LEAF_SIZE);
    }
    if (acd == nullptr) {
      helper.LogAuthAssert(AUTH_LEAF_ACD);
      return;
    }
    // The result can be ignored because nothing is left to skip for this certificate; the guard
    // keeps an ACD parsing exception from ending the walk of the slot.
    Guarded(helper, "ACD", [&] {
      const auto [bytes, length] = acd->Contents();
      ValidateACD(helper, bytes, length, vid);
    });
    return;
  }
  helper.Info("Verifying that the intermediate certificate is less than MAX_INTERMEDIATE_CERT_SIZE (%u bytes).",
              kMaxIntermediateCertSize);
  if (size <= kMaxIntermediateCertSize) {
    helper.Info("    the intermediate certificate is less than MAX_INTERMEDIATE_CERT_SIZE (%u bytes).",
                kMaxIntermediateCertSize);
  } else {
    helper.Line(TEST_STATUS_ERROR, "Certificate size Exceeds MAX_INTERMEDIATE_CERT_SIZE");
    helper.LogAuthAssert(AUTH_INTERMEDIATE_SIZE);
  }
  if (acd != nullptr) helper.LogAuthAssert(AUTH_NO_CA_ACD);
}

// The slot's chain read, split and walked; false when it did not split to
// its end (no timing request follows such a slot).
bool CheckSlot(CAuthXhciHelper& helper, CAuthTestInterface& transport, const AuthTestArguments& arguments,
               uint8_t slot, const AuthPublicKey& rootKey) {
  helper.BoldBlue("\nGetting Certificate Chain for slot %u", slot);
  CCertificateChain chain;
  chain.Unchunked = arguments.unchunked;
  // Read reports its failures by throwing, and this call stands outside the try block below, so an
  // unreadable chain ends the run and later slots are not visited.
  if (!chain.Read(helper, transport, kAuthConnector, arguments.target, slot, arguments.target, true,
                  arguments.unchunked))
    throw KXRunTimeException("Unable to read Certificate Chain.");
  chain.SplitCertificates();
  if (!chain.Complete) {
    helper.Line(TEST_STATUS_ERROR, "Certificate Chain %u is inconsistent. Skipping...", slot);
    // Bytes that do not split into certificates are no DER X.509 chain: the
    // format rows fail, or the slot would pass without a certificate checked
    // (and no other test splits the chain).
    helper.LogAuthAssert(AUTH_X509V3);
    helper.LogAuthAssert(AUTH_DER);
    return false;
  }
  ChainWalk walk;
  walk.slot = slot;
  // Each slot starts a new walk from the root key, so no key or name leaks from one slot's chain
  // into the next.
  walk.issuerKey = rootKey;
  try {
    unsigned index = 0;
    for (const auto& certificate : chain.CertificateList) CheckChainCertificate(helper, *certificate, index++, walk);
  } catch (const std::out_of_range& e) {
    // Either exception ends the walk, so the slot's later certificates are not checked, yet the
    // function still returns true and the timing request follows.
    helper.Info("exception thrown : %s", e.what());
  } catch (const std::invalid_argument& e) {
    helper.Info("exception thrown : %s", e.what());
  }
  return true;
}

}  // namespace

// Steps outside Guarded let exceptions through to CheckSlot, which gives up on the rest of the
// chain, while a guarded step gives up on this certificate only.
void CheckChainCertificate(CAuthXhciHelper& helper, const CSignedCertificate& certificate, unsigned index,
                           ChainWalk& walk) {
  helper.BoldBlue("\nGetting Certificate %u from slot %u.", index, walk.slot);
  helper.Bold("\nVerifying that certificate is in X509 ASN.1 format and is DER encododed.");
  if (!FollowsX509v3(certificate)) {
    helper.Line(TEST_STATUS_ERROR,
                "Certificate %u in slot %u not successfully parsed; Does not follow x509v3 ASN.1 structure; cannot "
                "continue.",
                index, walk.slot);
    helper.LogAuthAssert(AUTH_X509V3);
    helper.LogAuthAssert(AUTH_DER);
    // The walk is left untouched, so the next certificate is verified against the last key that
    // was stored.
    return;
  }
  helper.Info("    certificate is in X509 ASN.1 format and is DER encododed.");

  helper.Info("Getting certificate Public Key.");
  helper.Bold("\nVerifying that the public Key is in uncompressed format.");
  AuthPublicKey key{};
  ValidatePublicKeyFormat(helper, certificate, key.data());
  // The first certificate of slots 4 to 7 may be that chain's own root.
  if (!(walk.first && walk.slot >= kFirstOwnRootSlot)) CheckSignature(helper, certificate, walk.issuerKey);
  // Must come after the signature check, or the certificate would be verified with its own key.
  // For root key R and certificates A, B and L, A is checked with R, B with A's key and L with
  // B's. In slots 4 to 7 the check of A is skipped, but its key is still taken for B.
  walk.issuerKey = key;
  walk.first = false;

  helper.Info("\n  Checking strings for type and length.");
  ValidateStringTypes(helper, *certificate.GetASN1Object({}));
  helper.Info("String checking completed.");

  helper.Bold("\nVerifying that the Basic Constraint Extension is marked as CRITICAL.");
  // Runs even if the extension value turns out to be absent; CheckBasicConstraintsValue reaches
  // its own flag check only when there is a value.
  if (certificate.GetExtensionCriticalFromOID(CSignedCertificate::OIDBasicConstraints())) {
    helper.Info("    The Basic Constraint Extension is marked as CRITICAL.");
  } else {
    helper.Line(TEST_STATUS_ERROR, "Basic Constraint Extension is not marked as CRITICAL.");
    helper.LogAuthAssert(AUTH_BASIC_CONSTRAINTS);
  }

  // Stays 0 for non-leaf certificates and for a leaf whose name is missing or invalid, and
  // ValidateACD then receives that 0.
  uint16_t vid = 0;
  CheckCommonName(helper, certificate, walk, vid);

  // An exception in any of these three steps also skips the validity, size and ACD checks further
  // down.
  if (!Guarded(helper, "Basic Constraints",
               [&] { CheckBasicConstraintsValue(helper, certificate); }))
    return;
  if (!Guarded(helper, "Key Usage", [&] { CheckKeyUsageValue(helper, certificate); }))
    return;
  if (!Guarded(helper, "Extended Key Usage",
               [&] { CheckExtendedKeyUsageValue(helper, certificate); }))
    return;

  if (ValidateValidity(helper, certificate.TBSValidity())) helper.Info("    Validity date range validation was successful.");
  CheckSizeAndAcd(helper, certificate, vid);
}

void RunCertificateFormatSteps(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                               const AuthTestArguments& arguments, const AuthPublicKey& rootKey) {
  helper.Bold("%s", kFormatPurpose);
  // Comes before the first request of the run and is repeated after the slots, so that the next
  // slot's timing checks have it in place.
  EnableACBTiming(transport);

  const uint8_t mask = RetrieveSlotMask(helper, transport, arguments);

  for (uint8_t slot = 0; slot < 8; ++slot) {
    // The shift binds tighter than the mask, so this tests bit number slot. With mask 0x05, slots
    // 0 and 2 are read and the other six only repeat the timing request. A filled slot whose chain
    // does not split goes on without that request.
    if ((mask >> slot & 1u) != 0 && !CheckSlot(helper, transport, arguments, slot, rootKey)) continue;
    EnableACBTiming(transport);
  }
}
