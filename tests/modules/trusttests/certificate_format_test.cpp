// TD 1.3 over the test PKI's certificates: one certificate at a time in its
// place of a chain (signature by the issuer, the slot-4 root rule, size
// limits, the ACD by place), and the whole test over a scripted transport
// (slot mask, the timing switches, a chain that does not split).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <trusttests/certificate_checks.h>
#include <trusttests/certificate_format_test.h>

#include "auth_fixture.h"
#include "der_test_util.h"
#include "scripted_transport.h"

namespace authtest {
namespace {

std::vector<uint8_t> Pki(const std::string& name) {
  std::ifstream in(kxtest::SourceDir() / "tests/tools/testpki/pki" / ("testonly_" + name + ".cer"), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class CertificateFormat : public AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    root = std::make_unique<CSignedCertificate>(Pki("root_ca").data(), static_cast<uint32_t>(Pki("root_ca").size()),
                                                true);
    ASSERT_TRUE(root->GetPublicKey(rootKey.data()));
  }
  // Checks `name` as the certificate at `index` of a walk.
  void Check(const std::string& name, bool leaf, unsigned index = 0) {
    const std::vector<uint8_t> der = Pki(name);
    ASSERT_FALSE(der.empty()) << name;
    CSignedCertificate certificate(der.data(), static_cast<uint32_t>(der.size()), true);
    certificate.LeafCertificate(leaf);
    CheckChainCertificate(*helper, certificate, index, walk);
  }
  bool Has(unsigned row) const { return std::count(rows.begin(), rows.end(), row) != 0; }

  std::unique_ptr<CSignedCertificate> root;
  AuthPublicKey rootKey{};
  ChainWalk walk;
};

TEST_F(CertificateFormat, GoodChainPassesEveryCheck) {
  walk.issuerKey = rootKey;
  Check("intermediate_ca", false, 0);
  Check("leaf", true, 1);
  EXPECT_TRUE(rows.empty()) << testing::PrintToString(rows);
  EXPECT_EQ(Count("    Certificate is signed with ECDSA using NIST p256 sepc256r1 curve."), 2u);
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, "    The leaf certificate is less than MAX_LEAF_CERT_SIZE."));
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, "    All required PD SOURCE ACD tlvTypes are present; as expected."));
  // The leaf's VID reaches its vendor extension.
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, "   The first two bytes in the TLV_TYPE_VENDOR_EXTENSION do match VID."));
  EXPECT_EQ(walk.previousName, "USB:1234:5678");
  for (const char* success : {"    Basic Constraints Extension validation was successful.",
                              "    Key Usage Extension validation was successful.",
                              "    Extended Key Usage Extension validation was successful.",
                              "    Subject Common Name validation was successful.",
                              "    Validity date range validation was successful."})
    EXPECT_EQ(Count(success), 2u) << success;
}

TEST_F(CertificateFormat, ASignatureByAnotherKeyFailsAndTheRestStillRuns) {
  walk.issuerKey = rootKey;
  Check("leaf", true, 0);  // signed by the intermediate, checked with the root's key
  EXPECT_EQ(rows, std::vector<unsigned>{AUTH_P256_ECDSA});
  EXPECT_TRUE(Logged(TEST_STATUS_FAIL, "Certificate is not signed with ECDSA using NIST p256 sepc256r1 curve."));
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, "    Validity date range validation was successful."));
}

// Slots 4 to 7 may start with their own root: its signature is not checked,
// and the next certificate is checked with its key.
TEST_F(CertificateFormat, OwnRootOnlyFromSlotFour) {
  for (uint8_t slot : {3, 5}) {
    rows.clear();
    walk = ChainWalk{};
    walk.slot = slot;  // issuer key zero: a checked root fails
    Check("root_ca", false, 0);
    Check("intermediate_ca", false, 1);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), AUTH_P256_ECDSA), slot < 4 ? 1 : 0) << int{slot};
  }
}

TEST_F(CertificateFormat, ARejectedCertificateLeavesTheIssuerKey) {
  walk.issuerKey = rootKey;
  Check("variant_time_invalid_leap_day", false, 0);
  EXPECT_EQ(rows, (std::vector<unsigned>{AUTH_X509V3, AUTH_DER}));
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "Certificate 0 in slot 0 not successfully parsed; Does not follow x509v3 ASN.1 "
                                        "structure; cannot continue."));
  EXPECT_TRUE(walk.first);
  EXPECT_EQ(walk.issuerKey, rootKey);
}

// The leaf with `extra` bytes more (its organization name grows by that
// many letters) and, when given, other extensions. The signature no longer
// fits, so the cases use the slot-4 rule to skip it.
std::vector<uint8_t> AlteredLeaf(size_t extra, const std::vector<uint8_t>& extensions = {}) {
  using dertest::Bytes;
  using dertest::Hex;
  using dertest::Seq;
  using dertest::SetOf;
  using dertest::Tlv;
  const std::vector<uint8_t> der = Pki("leaf");
  const CSignedCertificate leaf(der.data(), static_cast<uint32_t>(der.size()), true);
  const std::string organization = "Orvane Test-Only PKI" + std::string(extra, 'x');
  const std::string name = "USB:1234:5678";
  const Bytes subject = Seq({SetOf({Seq({Hex("06 03 55 04 0a"), Tlv(0x13, Bytes(organization.begin(), organization.end()))})}),
                             SetOf({Seq({Hex("06 03 55 04 03"), Tlv(0x0c, Bytes(name.begin(), name.end()))})})});
  const auto raw = [](const CASN1Type* node) { return Bytes(node->RawData(), node->RawData() + node->RawDataLength()); };
  const CASN1Type* tbs = leaf.ToBeSigned();
  Bytes body;
  for (size_t i = 0; i < tbs->SubItemCount(); ++i) {
    const CASN1Type* item = tbs->SubItemValue(i);
    Bytes part = item == leaf.TBSSubject() ? subject : raw(item);
    if (item == leaf.TBSExtensions() && !extensions.empty()) part = extensions;
    body.insert(body.end(), part.begin(), part.end());
  }
  return Seq({Tlv(0x30, body), raw(leaf.Algorithm()), raw(leaf.Signature())});
}

TEST_F(CertificateFormat, SizeLimitsAndTheAcdByPlace) {
  // The 640-byte leaf as an intermediate: too long, and carrying the ACD.
  Check("leaf", false, 1);
  EXPECT_TRUE(Has(AUTH_INTERMEDIATE_SIZE));
  EXPECT_TRUE(Has(AUTH_NO_CA_ACD));
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "Certificate size Exceeds MAX_INTERMEDIATE_CERT_SIZE"));
  rows.clear();
  // The intermediate as a leaf: small enough, but without the ACD.
  Check("intermediate_ca", true, 1);
  EXPECT_FALSE(Has(AUTH_LEAF_SIZE));
  EXPECT_TRUE(Has(AUTH_LEAF_ACD));
}

TEST_F(CertificateFormat, ALeafOf641BytesIsTooLong) {
  for (const size_t extra : {0u, 1u}) {
    rows.clear();
    const std::vector<uint8_t> der = AlteredLeaf(extra);
    ASSERT_EQ(der.size(), 640u + extra);
    CSignedCertificate certificate(der.data(), static_cast<uint32_t>(der.size()), true);
    certificate.LeafCertificate(true);
    walk = ChainWalk{};
    walk.slot = 4;
    CheckChainCertificate(*helper, certificate, 0, walk);
    EXPECT_EQ(rows, extra == 0 ? std::vector<unsigned>{} : std::vector<unsigned>{AUTH_LEAF_SIZE});
  }
}

// A certificate of X.509 version 2 (version field 1) has a sound DER tree but
// is not the version 3 structure: it is rejected like a broken tree.
TEST_F(CertificateFormat, AVersionTwoCertificateIsNotX509v3) {
  std::vector<uint8_t> der = AlteredLeaf(0);
  const std::vector<uint8_t> v3 = dertest::Hex("a0 03 02 01 02");
  const auto at = std::search(der.begin(), der.end(), v3.begin(), v3.end());
  ASSERT_NE(at, der.end());
  for (const uint8_t version : {uint8_t{1}, uint8_t{2}}) {
    rows.clear();
    at[4] = version;
    CSignedCertificate certificate(der.data(), static_cast<uint32_t>(der.size()), true);
    certificate.LeafCertificate(true);
    walk = ChainWalk{};
    walk.slot = 4;
    CheckChainCertificate(*helper, certificate, 0, walk);
    EXPECT_EQ(rows, (version == 2 ? std::vector<unsigned>{} : std::vector<unsigned>{AUTH_X509V3, AUTH_DER}))
        << "version field " << unsigned{version};
  }
}

TEST_F(CertificateFormat, ExtensionsNotCriticalOrMissing) {
  // Basic constraints not marked critical, no extended key usage, no ACD.
  const std::vector<uint8_t> der = AlteredLeaf(
      0, dertest::Hex("a3 1d 30 1b"
                      "   30 09  06 03 55 1d 13  04 02 30 00"             // basic constraints, not critical
                      "   30 0e  06 03 55 1d 0f  01 01 ff  04 04 03 02 07 80"));  // key usage, critical
  CSignedCertificate certificate(der.data(), static_cast<uint32_t>(der.size()), true);
  certificate.LeafCertificate(true);
  walk.slot = 4;
  CheckChainCertificate(*helper, certificate, 0, walk);
  EXPECT_EQ(rows, (std::vector<unsigned>{AUTH_BASIC_CONSTRAINTS, AUTH_BASIC_CONSTRAINTS, AUTH_EXTENDED_KEY_USAGE,
                                         AUTH_LEAF_ACD}));
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "Basic Constraint Extension is not marked as CRITICAL."));
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "Basic Constraints Extension is not marked Critical."));
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "  Couldn't find Extended Key Usage Extension Value."));
}

// Each extension value present but wrong: its rows, and no success line.
TEST_F(CertificateFormat, WrongExtensionValuesAreNotCalledSuccessful) {
  const std::vector<uint8_t> der = AlteredLeaf(
      0, dertest::Hex("a3 3b 30 39"
                      "   30 0f  06 03 55 1d 13  01 01 ff  04 05 30 03 01 01 ff"  // cA TRUE in a leaf
                      "   30 0e  06 03 55 1d 0f  01 01 ff  04 04 03 02 02 84"     // key usage 84h
                      "   30 16  06 03 55 1d 25  01 01 ff  04 0c 30 0a"           // extended key usage:
                      "          06 08 2b 06 01 05 05 07 03 01"));                //   no USB-Auth
  CSignedCertificate certificate(der.data(), static_cast<uint32_t>(der.size()), true);
  certificate.LeafCertificate(true);
  walk.slot = 4;
  CheckChainCertificate(*helper, certificate, 0, walk);
  EXPECT_EQ(SortedRows(), (std::vector<unsigned>{AUTH_LEAF_NOT_CA, AUTH_BASIC_CONSTRAINTS_ONLY_CA, AUTH_LEAF_KEY_USAGE,
                                                 AUTH_USB_AUTH_PURPOSE, AUTH_LEAF_ACD}));
  for (const char* success : {"    Basic Constraints Extension validation was successful.",
                              "    Key Usage Extension validation was successful.",
                              "    Extended Key Usage Extension validation was successful."})
    EXPECT_EQ(Count(success), 0u) << success;
}

// An extension value that parses into the node its check expects but that
// DER would write otherwise: the value's own check judges it, and the DER
// row is the certificate's (its tree sees the value as an OCTET STRING).
struct BerValueCase {
  const char* name;
  const char* extensions;
  std::vector<unsigned> rows;
};

class CertificateFormatBerValue : public CertificateFormat, public testing::WithParamInterface<BerValueCase> {};

TEST_P(CertificateFormatBerValue, OnlyTheValuesOwnCheckJudgesIt) {
  const BerValueCase& c = GetParam();
  const std::vector<uint8_t> der = AlteredLeaf(0, dertest::Hex(c.extensions));
  CSignedCertificate certificate(der.data(), static_cast<uint32_t>(der.size()), true);
  ASSERT_TRUE(certificate.Validate());
  certificate.LeafCertificate(true);
  walk.slot = 4;
  CheckChainCertificate(*helper, certificate, 0, walk);
  std::vector<unsigned> expected = c.rows;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(SortedRows(), expected);
  for (const char* extension : {"Basic Constraints", "Key Usage", "Extended Key Usage"}) {
    EXPECT_FALSE(Logged(TEST_STATUS_ERROR, std::string(extension) + " Extension Value is not DER encoded."))
        << extension;
  }
}

// Basic constraints and key usage sound where not named; the extended key usage is left out.
INSTANTIATE_TEST_SUITE_P(
    Values, CertificateFormatBerValue,
    testing::Values(
        // cA encoded 01h in a leaf: one sub-item where none belongs, and no cA TRUE.
        BerValueCase{"BasicConstraintsTrue01",
                     "a3 23 30 21"
                     "   30 0f  06 03 55 1d 13  01 01 ff  04 05 30 03 01 01 01"
                     "   30 0e  06 03 55 1d 0f  01 01 ff  04 04 03 02 07 80",
                     {AUTH_BASIC_CONSTRAINTS_ONLY_CA, AUTH_EXTENDED_KEY_USAGE, AUTH_LEAF_ACD}},
        // digitalSignature in a BIT STRING that claims 9 unused bits: the count is not looked at.
        BerValueCase{"KeyUsageUnusedBits9",
                     "a3 20 30 1e"
                     "   30 0c  06 03 55 1d 13  01 01 ff  04 02 30 00"
                     "   30 0e  06 03 55 1d 0f  01 01 ff  04 04 03 02 09 80",
                     {AUTH_EXTENDED_KEY_USAGE, AUTH_LEAF_ACD}},
        // A purpose with a subidentifier padded by a leading 80h, and not the USB-Auth one.
        BerValueCase{"ExtendedKeyUsagePaddedOid",
                     "a3 39 30 37"
                     "   30 0c  06 03 55 1d 13  01 01 ff  04 02 30 00"
                     "   30 0e  06 03 55 1d 0f  01 01 ff  04 04 03 02 07 80"
                     "   30 17  06 03 55 1d 25  01 01 ff  04 0d 30 0b  06 09 2b 06 01 05 05 07 80 03 01",
                     {AUTH_USB_AUTH_PURPOSE, AUTH_LEAF_ACD}}),
    [](const testing::TestParamInfo<BerValueCase>& info) { return std::string(info.param.name); });

// ---- the whole test over a scripted transport ----

class CertificateFormatRun : public CertificateFormat {
 protected:
  void Run(uint8_t mask) {
    transport.digests = DigestsFor(mask);
    transport.digestsSize = static_cast<RETURN_CODE>(transport.digests.size());
    const std::vector<uint8_t> intermediate = Pki("intermediate_ca");
    const std::vector<uint8_t> leaf = Pki("leaf");
    transport.chain = Chain(static_cast<uint16_t>(36 + intermediate.size() + leaf.size()), {intermediate, leaf});
    try {
      RunCertificateFormatSteps(*helper, transport, AuthTestArguments{}, rootKey);
    } catch (RETURN_CODE code) {
      ended = code;
    }
  }
  ScriptedTransport transport;
  RETURN_CODE ended = 1;
};

TEST_F(CertificateFormatRun, EachSlotOfTheMaskIsReadAndTimingIsSwitchedOnAfterEverySlot) {
  Run(0x01);
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(rows.empty()) << testing::PrintToString(rows);
  EXPECT_EQ(transport.timingOn, 9);
  EXPECT_EQ(transport.asked.front(), (std::pair<uint16_t, uint16_t>{0, 36}));
  EXPECT_EQ(Count("\nGetting Certificate Chain for slot 0"), 1u);
  EXPECT_EQ(Count("\nGetting Certificate Chain for slot 1"), 0u);
}

TEST_F(CertificateFormatRun, AChainThatDoesNotSplitIsSkippedWithoutATimingRequest) {
  transport.slotChains[2] = Chain(100, {std::vector<uint8_t>(64, 0x5A)});
  Run(0x05);
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "Certificate Chain 2 is inconsistent. Skipping..."));
  // Bytes that split into no certificates are no DER X.509 chain.
  EXPECT_EQ(rows, (std::vector<unsigned>{AUTH_X509V3, AUTH_DER})) << testing::PrintToString(rows);
  EXPECT_EQ(transport.timingOn, 8);
  EXPECT_EQ(Count("    Certificate is signed with ECDSA using NIST p256 sepc256r1 curve."), 2u);
}

}  // namespace
}  // namespace authtest
