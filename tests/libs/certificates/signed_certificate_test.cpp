// The certificate model over the test-only PKI: every certificate and
// variant with its parse outcome and validation verdicts, the element
// references, copies and assignment, lookups by object identifier, the
// signature values and key (checked against libcrypto's reading), and Import.
#include <certificates/signed_certificate.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <ios>
#include <stdexcept>
#include <string>
#include <system_error>

#include "der_test_util.h"

using namespace dertest;

namespace {

enum class Outcome { Parses, ParseFailed, InvalidSubscript };

struct PkiCase {
  const char* file;
  Outcome outcome;
  bool validate;        // CASN1Object::Validate over the bytes
  bool tbsShape;        // ValidateTBSCertificate of element {0}
};

class PkiCertificates : public testing::TestWithParam<PkiCase> {};

TEST_P(PkiCertificates, ParseAndValidationArePinned) {
  const PkiCase& c = GetParam();
  const Bytes der = ReadPkiFile(std::string(c.file) + ".cer");
  const auto length = static_cast<uint32_t>(der.size());
  switch (c.outcome) {
    case Outcome::Parses:
      EXPECT_NO_THROW(CSignedCertificate(der.data(), length, false));
      break;
    case Outcome::ParseFailed:
      try {
        CSignedCertificate(der.data(), length, true);
        ADD_FAILURE() << "parsed";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "CSignedCertificate: Constructor failed - Parse failed.");
      }
      break;
    case Outcome::InvalidSubscript:
      try {
        CSignedCertificate(der.data(), length, false);
        ADD_FAILURE() << "parsed";
      } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
      }
      break;
  }
  const CASN1Object object(der.data(), length);
  EXPECT_EQ(object.Validate(), c.validate);
  EXPECT_EQ(CSignedCertificate::ValidateTBSCertificate(object.GetASN1Object({0})), c.tbsShape);
}

INSTANTIATE_TEST_SUITE_P(
    TestPki, PkiCertificates,
    testing::Values(PkiCase{"root_ca", Outcome::Parses, true, true},
                    PkiCase{"intermediate_ca", Outcome::Parses, true, true},
                    PkiCase{"leaf", Outcome::Parses, true, true},
                    PkiCase{"variant_r31", Outcome::Parses, true, true},
                    PkiCase{"variant_r33_s33", Outcome::Parses, true, true},
                    PkiCase{"variant_r33_s32", Outcome::Parses, true, true},
                    PkiCase{"variant_r32_s33", Outcome::Parses, true, true},
                    PkiCase{"variant_unique_ids", Outcome::Parses, true, true},
                    PkiCase{"variant_bmpstring", Outcome::Parses, true, true},
                    PkiCase{"variant_utf8_65", Outcome::Parses, true, true},
                    PkiCase{"variant_time_utc_generalized", Outcome::Parses, true, true},
                    PkiCase{"variant_time_generalized_utc", Outcome::Parses, true, true},
                    PkiCase{"variant_time_generalized", Outcome::Parses, true, true},
                    // the times' values are Validate's business, not the shape checks'
                    PkiCase{"variant_time_invalid_leap_day", Outcome::Parses, false, true},
                    // seven TBS elements are a valid shape, but a certificate needs extensions
                    PkiCase{"variant_no_extensions", Outcome::ParseFailed, true, true},
                    PkiCase{"variant_critical_false", Outcome::ParseFailed, true, false},
                    PkiCase{"variant_four_top_level", Outcome::ParseFailed, true, true},
                    PkiCase{"variant_six_element_tbs", Outcome::InvalidSubscript, true, false}),
    [](const testing::TestParamInfo<PkiCase>& info) { return std::string(info.param.file); });

class Certificate : public testing::Test {
 protected:
  static Bytes Load(const char* name) { return ReadPkiFile(std::string(name) + ".cer"); }
  static CSignedCertificate Over(const Bytes& der, bool copy = false) {
    return CSignedCertificate(der.data(), static_cast<uint32_t>(der.size()), copy);
  }
  static std::string Text(const CASN1Type* element) {
    const unsigned char* p = std::get<0>(element->Contents());
    return std::string(reinterpret_cast<const char*>(p), element->ContentsLength());
  }
  const Bytes leaf_ = Load("leaf");
  const Bytes intermediate_ = Load("intermediate_ca");
};

TEST_F(Certificate, ReferencesPointIntoTheTree) {
  const CSignedCertificate cert = Over(leaf_);
  const CASN1Type* root = cert.GetASN1Object({});
  EXPECT_EQ(cert.ToBeSigned(), root->SubItemValue(0));
  EXPECT_EQ(cert.Algorithm(), root->SubItemValue(1));
  EXPECT_EQ(cert.Signature(), root->SubItemValue(2));
  const CASN1Type* tbs = cert.ToBeSigned();
  EXPECT_EQ(cert.TBSVersion(), tbs->SubItemValue(CSignedCertificate::TBS_VERSION_INDEX));
  EXPECT_EQ(cert.TBSSerialNumber(), tbs->SubItemValue(CSignedCertificate::TBS_SERIAL_NUM_INDEX));
  EXPECT_EQ(cert.TBSAlgorithm(), tbs->SubItemValue(CSignedCertificate::TBS_ALGORITHM_ID_INDEX));
  EXPECT_EQ(cert.TBSIssuer(), tbs->SubItemValue(CSignedCertificate::TBS_ISSUER_INDEX));
  EXPECT_EQ(cert.TBSValidity(), tbs->SubItemValue(CSignedCertificate::TBS_VALIDITY_INDEX));
  EXPECT_EQ(cert.TBSSubject(), tbs->SubItemValue(CSignedCertificate::TBS_SUBJECT_INDEX));
  EXPECT_EQ(cert.TBSSubjectPublicKeyInfo(), tbs->SubItemValue(CSignedCertificate::TBS_SUBJECT_PK_INFO_INDEX));
  EXPECT_EQ(cert.TBSExtensions(), tbs->SubItemValue(7));
  EXPECT_EQ(cert.TBSIssuerUniqueId(), nullptr);
  EXPECT_EQ(cert.TBSSubjectUniqueId(), nullptr);
  EXPECT_FALSE(cert.LeafCertificate());
  EXPECT_EQ(cert.RawDataLength(), 640u);
  EXPECT_TRUE(CSignedCertificate::ValidateTBSValidity(cert.TBSValidity()));
}

TEST_F(Certificate, UniqueIdentifiersAreFound) {
  const Bytes der = Load("variant_unique_ids");
  const CSignedCertificate cert = Over(der);
  ASSERT_NE(cert.TBSIssuerUniqueId(), nullptr);
  ASSERT_NE(cert.TBSSubjectUniqueId(), nullptr);
  EXPECT_EQ(cert.TBSIssuerUniqueId()->Tag(), 1u);
  EXPECT_EQ(cert.TBSSubjectUniqueId()->Tag(), 2u);
  EXPECT_EQ(cert.TBSExtensions(), cert.ToBeSigned()->SubItemValue(9));
}

TEST_F(Certificate, CopyHasItsOwnTreeAndNoLeafFlag) {
  CSignedCertificate source = Over(leaf_, true);
  source.LeafCertificate(true);
  const CSignedCertificate copy(source);
  EXPECT_FALSE(copy.LeafCertificate());
  EXPECT_TRUE(copy == source);
  EXPECT_NE(copy.ToBeSigned(), source.ToBeSigned());
  EXPECT_NE(copy.RawData(), source.RawData());  // an owning source gives an owning copy
  EXPECT_EQ(copy.GetASN1Object({0}), copy.ToBeSigned());

  const CSignedCertificate borrowed = Over(leaf_);
  const CSignedCertificate borrowedCopy(borrowed);
  EXPECT_EQ(borrowedCopy.RawData(), leaf_.data());
}

TEST_F(Certificate, PrivateCopyOutlivesTheCallersBuffer) {
  Bytes buffer = leaf_;
  const CSignedCertificate cert(buffer.data(), static_cast<uint32_t>(buffer.size()), true);
  std::memset(buffer.data(), 0, buffer.size());
  buffer.clear();
  buffer.shrink_to_fit();
  EXPECT_EQ(Text(cert.GetRDNAttribValueFromOID(cert.TBSSubject(), CSignedCertificate::OIDCommonName())),
            "USB:1234:5678");
  EXPECT_TRUE(cert.Validate());
}

TEST_F(Certificate, AssignmentReplacesTreeAndReferences) {
  const Bytes ids = Load("variant_unique_ids");
  for (bool owning : {false, true}) {
    CSignedCertificate target = Over(ids, owning);
    target.LeafCertificate(true);
    ASSERT_NE(target.TBSIssuerUniqueId(), nullptr);
    const CSignedCertificate plain = Over(leaf_);
    target = plain;
    EXPECT_EQ(target.TBSIssuerUniqueId(), nullptr);
    EXPECT_EQ(target.TBSSubjectUniqueId(), nullptr);
    EXPECT_TRUE(target == plain);
    EXPECT_TRUE(target.LeafCertificate());
    EXPECT_EQ(target.RawData() == leaf_.data(), !owning);
    EXPECT_EQ(target.GetASN1Object({0}), target.ToBeSigned());
  }
}

TEST_F(Certificate, FailedAssignmentLeavesTheCertificateWhole) {
  CSignedCertificate target = Over(leaf_, true);
  const Bytes notACertificate = Hex("30 03 02 01 05");
  const CASN1Object other(notACertificate.data(), 5);
  try {
    target = other;
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "CSignedCertificate: assignment operator failed - Parse failed.");
  }
  EXPECT_EQ(target.RawDataLength(), 640u);
  EXPECT_EQ(target.GetASN1Object({0}), target.ToBeSigned());
  EXPECT_TRUE(target.Validate());
}

TEST_F(Certificate, SelfAssignmentKeepsEverything) {
  CSignedCertificate cert = Over(leaf_, true);
  const CASN1Sequence* tbs = cert.ToBeSigned();
  cert = static_cast<const CASN1Object&>(cert);
  EXPECT_EQ(cert.ToBeSigned(), tbs);
}

TEST_F(Certificate, ExtensionsFoundByObjectIdentifier) {
  const CSignedCertificate leaf = Over(leaf_);
  const CSignedCertificate intermediate = Over(intermediate_);
  EXPECT_TRUE(leaf.GetExtensionCriticalFromOID(CSignedCertificate::OIDBasicConstraints()));
  EXPECT_TRUE(leaf.GetExtensionCriticalFromOID(CSignedCertificate::OIDExtendedKeyUsage()));
  EXPECT_FALSE(leaf.GetExtensionCriticalFromOID(CSignedCertificate::OIDOrvaneACD()));  // no flag
  EXPECT_FALSE(leaf.GetExtensionCriticalFromOID(CSignedCertificate::OIDCommonName())); // absent

  const CASN1Octetstring* eku = leaf.GetExtensionValueFromOID(CSignedCertificate::OIDExtendedKeyUsage());
  ASSERT_NE(eku, nullptr);
  EXPECT_EQ(Bytes(std::get<0>(eku->Contents()), std::get<0>(eku->Contents()) + eku->ContentsLength()),
            Hex("30 07 06 05 67 81 11 01 01"));
  const CASN1Octetstring* acd = leaf.GetExtensionValueFromOID(CSignedCertificate::OIDOrvaneACD());
  ASSERT_NE(acd, nullptr);
  EXPECT_EQ(acd->GetByte(0), 0x00);  // the VERSION TLV comes first
  EXPECT_EQ(acd->GetByte(2), 0x40);
  EXPECT_EQ(intermediate.GetExtensionValueFromOID(CSignedCertificate::OIDOrvaneACD()), nullptr);
  EXPECT_NE(intermediate.GetExtensionValueFromOID(CSignedCertificate::OIDKeyUsage()), nullptr);
}

TEST_F(Certificate, NameAttributesFoundByObjectIdentifier) {
  const CSignedCertificate leaf = Over(leaf_);
  const CSignedCertificate intermediate = Over(intermediate_);
  const CASN1Type* cn = leaf.GetRDNAttribValueFromOID(leaf.TBSSubject(), CSignedCertificate::OIDCommonName());
  ASSERT_NE(cn, nullptr);
  EXPECT_EQ(Text(cn), "USB:1234:5678");
  EXPECT_EQ(Text(leaf.GetRDNAttribValueFromOID(leaf.TBSIssuer(), CSignedCertificate::OIDCommonName())), "USB:1234:");
  EXPECT_EQ(Text(leaf.GetRDNAttribValueFromOID(leaf.TBSSubject(), CSignedCertificate::OIDOrganizationName())),
            "Orvane Test-Only PKI");
  EXPECT_EQ(leaf.GetRDNAttribValueFromOID(leaf.TBSSubject(), CSignedCertificate::OIDSerialNumber()), nullptr);
  EXPECT_EQ(Text(intermediate.GetRDNAttribValueFromOID(intermediate.TBSSubject(),
                                                       CSignedCertificate::OIDSerialNumber())),
            "0001");
  EXPECT_EQ(leaf.GetRDNAttribValueFromOID(nullptr, CSignedCertificate::OIDCommonName()), nullptr);
}

// r and s as libcrypto reads them from the same certificate, 32 bytes each.
Bytes OracleSignature(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, cert);
  const unsigned char* sp = ASN1_STRING_get0_data(signature);
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &sp, ASN1_STRING_length(signature));
  Bytes out(64);
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
  ECDSA_SIG_free(sig);
  X509_free(cert);
  return out;
}

class SignaturePoint : public Certificate, public testing::WithParamInterface<const char*> {};

TEST_P(SignaturePoint, MatchesLibcryptosReading) {
  const Bytes der = Load(GetParam());
  const CSignedCertificate cert = Over(der);
  Bytes point(64, 0xEE);
  cert.GetSignaturePoint(point.data());
  EXPECT_EQ(point, OracleSignature(der));
}

INSTANTIATE_TEST_SUITE_P(IntegerLengths, SignaturePoint,
                         testing::Values("leaf", "variant_r31", "variant_r33_s33", "variant_r33_s32", "variant_r32_s33"));

TEST_F(Certificate, ShortRKeepsItsLeadingZeroByte) {
  const Bytes der = Load("variant_r31");
  Bytes point(64);
  Over(der).GetSignaturePoint(point.data());
  EXPECT_EQ(point[0], 0x00);
  EXPECT_NE(point[1] | point[2], 0x00);
}

// A signature that DER does not write is read at the places its integers of
// 32 or 33 bytes take from the end of the element, whatever its headers say:
// s its last 32 bytes, r the 32 before s's two header bytes.
TEST_F(Certificate, ADamagedSignatureHeaderStillGivesTheBytesAtTheirPlaces) {
  Bytes der = leaf_;
  // The signature BIT STRING's contents end the certificate: 00 30 44 02 20 r 02 20 s.
  const size_t sequence = der.size() - 70;
  ASSERT_EQ(der[sequence], 0x30);
  ASSERT_EQ(der[sequence + 2], 0x02);
  struct Damage {
    size_t offset;
    unsigned char value;
  };
  for (const Damage& damage : {Damage{sequence + 2, 0x03},      // r is no INTEGER
                               Damage{sequence + 1, 0x43},      // the SEQUENCE ends early
                               Damage{sequence - 1, 0x01},      // unused bits
                               Damage{sequence + 3, 0x21},      // r claims more than there is
                               Damage{sequence + 4, 0x80}}) {   // negative r
    Bytes damaged = der;
    damaged[damage.offset] = damage.value;
    const CSignedCertificate cert = Over(damaged);
    Bytes point(64, 0xEE);
    cert.GetSignaturePoint(point.data());
    const Bytes expected = Cat({Bytes(damaged.end() - 66, damaged.end() - 34), Bytes(damaged.end() - 32, damaged.end())});
    EXPECT_EQ(point, expected) << "offset " << damage.offset;
  }
}

// The leaf certificate with its signature value replaced by other encodings
// of the same r and s: the DER one is read field by field, the others at the
// places integers of 32 or 33 bytes take from the end of the element. A long
// form length of s itself moves r's place by a byte: r then reads shifted.
struct SignatureEncoding {
  const char* name;
  const char* sequenceLength;  // the SEQUENCE's length octets
  const char* rHead;           // r's length octets and any prefix of its 32 value bytes
  const char* sHead;
  const char* r;               // the r read, as hex; null: r itself
};

class SignatureEncodings : public Certificate, public testing::WithParamInterface<SignatureEncoding> {
 protected:
  // r and s of 32 bytes each, top bits clear, so DER writes them bare.
  static Bytes Scalar(unsigned char fill) { return Bytes(32, fill); }

  Bytes WithSignatureValue(const Bytes& value) const {
    return WithSignatureElement(Tlv(0x03, Cat({Bytes{0x00}, value})));
  }
  Bytes WithSignatureElement(const Bytes& bitString) const {
    const CSignedCertificate cert = Over(leaf_);
    const CASN1Type* tbs = cert.ToBeSigned();
    const CASN1Type* algorithm = cert.Algorithm();
    return Tlv(0x30, Cat({Bytes(tbs->RawData(), tbs->RawData() + tbs->RawDataLength()),
                          Bytes(algorithm->RawData(), algorithm->RawData() + algorithm->RawDataLength()),
                          bitString}));
  }
  // r and s at the places integers of 32 or 33 bytes take, counted from the
  // end of the signature element, which ends the certificate.
  static Bytes ByPlace(const Bytes& der) {
    const size_t length = der.size();
    const size_t rEnd = der[length - 33] == 0x20 ? length - 34 : length - 35;
    return Cat({Bytes(der.begin() + static_cast<long>(rEnd) - 32, der.begin() + static_cast<long>(rEnd)),
                Bytes(der.end() - 32, der.end())});
  }
  static Bytes Point(const Bytes& der) {
    Bytes point(64, 0xEE);
    Over(der).GetSignaturePoint(point.data());
    return point;
  }
};

TEST_P(SignatureEncodings, AreReadByFieldOrByPlace) {
  const SignatureEncoding& c = GetParam();
  const Bytes r = Cat({Hex(c.rHead), Scalar(0x11)});
  const Bytes s = Cat({Hex(c.sHead), Scalar(0x22)});
  const Bytes value = Cat({Hex("30"), Hex(c.sequenceLength), Hex("02"), r, Hex("02"), s});
  const Bytes der = WithSignatureValue(value);
  Bytes point(64, 0xEE);
  Over(der).GetSignaturePoint(point.data());
  const Bytes expected = Cat({c.r != nullptr ? Hex(c.r) : Scalar(0x11), Scalar(0x22)});
  EXPECT_EQ(point, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, SignatureEncodings,
    testing::Values(SignatureEncoding{"Der", "44", "20", "20", nullptr},
                    SignatureEncoding{"SequenceLongFormLength", "81 44", "20", "20", nullptr},
                    SignatureEncoding{"RLongFormLength", "45", "81 20", "20", nullptr},
                    SignatureEncoding{"SLongFormLength", "45", "20", "81 20",
                                      "11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11"
                                      "11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 02"},
                    SignatureEncoding{"RRedundantZero", "45", "21 00", "20", nullptr},
                    SignatureEncoding{"SRedundantZero", "45", "20", "21 00", nullptr},
                    SignatureEncoding{"RTwoZeros", "46", "22 00 00", "20", nullptr},
                    SignatureEncoding{"SequenceLengthWithLeadingZeroOctet", "82 00 44", "20", "20", nullptr}),
    [](const testing::TestParamInfo<SignatureEncoding>& info) { return std::string(info.param.name); });

// Integers shorter than 32 bytes are read field by field when DER writes
// them; a signature element too short for the places, and no DER, gives
// zeros, which no verification accepts.
TEST_F(SignatureEncodings, ShortIntegersAreReadByFieldAndAShortElementGivesZeros) {
  const Bytes r = Bytes(30, 0x11);
  const Bytes s = Bytes(31, 0x22);
  Bytes point(64, 0xEE);
  const Bytes shortDer = WithSignatureValue(Cat({Hex("30 41 02 1E"), r, Hex("02 1F"), s}));
  Over(shortDer).GetSignaturePoint(point.data());
  EXPECT_EQ(point, Cat({Bytes(2, 0x00), r, Bytes(1, 0x00), s}));
  point.assign(64, 0xEE);
  const Bytes r20 = Bytes(20, 0x11);
  const Bytes s20 = Bytes(20, 0x22);
  const Bytes shortElement = WithSignatureValue(Cat({Hex("30 81 2C 02 14"), r20, Hex("02 14"), s20}));
  Over(shortElement).GetSignaturePoint(point.data());
  EXPECT_EQ(point, Bytes(64, 0x00)) << "50 bytes of element, no DER";
}

// A value that is no DER only because of what surrounds r and s is read by
// place: bytes after the SEQUENCE, or a constructed BIT STRING around it.
TEST_F(SignatureEncodings, AValueInNoDerWrappingIsReadByPlace) {
  const Bytes rs = Cat({Hex("30 44 02 20"), Scalar(0x11), Hex("02 20"), Scalar(0x22)});
  const Bytes trailing = WithSignatureValue(Cat({rs, Hex("AA BB")}));
  EXPECT_EQ(Point(trailing), ByPlace(trailing));
  EXPECT_NE(Point(trailing), Cat({Scalar(0x11), Scalar(0x22)})) << "s ends with the two bytes after it";
  const Bytes constructed = WithSignatureElement(Tlv(0x23, Tlv(0x03, Cat({Bytes{0x00}, rs}))));
  EXPECT_EQ(Point(constructed), Cat({Scalar(0x11), Scalar(0x22)}));
}

// 67 bytes of element are the fewest the places need (r from its byte 0 when
// s has 33 bytes); one fewer gives zeros.
TEST_F(SignatureEncodings, SixtySevenBytesOfElementAreTheFewestReadByPlace) {
  const Bytes shortest = WithSignatureValue(Bytes(64, 0x55));  // 03 41 00 and 64 bytes
  EXPECT_EQ(Point(shortest), ByPlace(shortest));
  EXPECT_EQ(Point(shortest)[0], 0x03) << "r starts at the element's tag";
  const Bytes tooShort = WithSignatureValue(Bytes(63, 0x55));
  EXPECT_EQ(Point(tooShort), Bytes(64, 0x00));
}

// The signature algorithm after the TBS part is checked like the one inside
// it: a certificate whose outer one has no OID does not parse.
TEST_F(SignatureEncodings, AnOuterAlgorithmWithoutItsOidFailsTheParse) {
  const CSignedCertificate cert = Over(leaf_);
  const CASN1Type* tbs = cert.ToBeSigned();
  const CASN1Type* signature = cert.Signature();
  const Bytes broken = Tlv(0x30, Cat({Bytes(tbs->RawData(), tbs->RawData() + tbs->RawDataLength()),
                                      Hex("30 03 02 01 01"),
                                      Bytes(signature->RawData(), signature->RawData() + signature->RawDataLength())}));
  try {
    CSignedCertificate(broken.data(), static_cast<uint32_t>(broken.size()), true);
    ADD_FAILURE() << "parsed";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "CSignedCertificate: Constructor failed - Parse failed.");
  }
}

TEST_F(Certificate, ANullOutputGetsNoSignature) {
  const CSignedCertificate cert = Over(leaf_);
  cert.GetSignaturePoint(nullptr);
  Bytes point(64, 0xEE);
  cert.GetSignaturePoint(point.data());
  EXPECT_EQ(point, OracleSignature(leaf_));
}

TEST_F(Certificate, PublicKeyIsTheUncompressedPoint) {
  const CSignedCertificate cert = Over(leaf_);
  const auto* key = cert.TBSSubjectPublicKeyInfo()->SubItemValue(1);
  const unsigned char* bits = std::get<0>(key->Contents());
  Bytes out(64, 0xEE);
  ASSERT_TRUE(cert.GetPublicKey(out.data()));
  EXPECT_EQ(out, Bytes(bits + 2, bits + 66));
  EXPECT_FALSE(cert.GetPublicKey(nullptr));

  Bytes compressed = leaf_;
  const size_t marker = static_cast<size_t>(bits + 1 - cert.RawData());
  ASSERT_EQ(compressed[marker], 0x04);
  compressed[marker] = 0x02;
  Bytes untouched(64, 0xEE);
  EXPECT_FALSE(Over(compressed).GetPublicKey(untouched.data()));
  EXPECT_EQ(untouched, Bytes(64, 0xEE));

  // The point is found by its place: an unused-bits count other than 0 in
  // front of it does not hide it.
  Bytes unusedBits = leaf_;
  ASSERT_EQ(unusedBits[marker - 1], 0x00);
  unusedBits[marker - 1] = 0x03;
  Bytes key3(64, 0xEE);
  EXPECT_TRUE(Over(unusedBits).GetPublicKey(key3.data()));
  EXPECT_EQ(key3, Bytes(bits + 2, bits + 66));
}

// ---- Import --------------------------------------------------------------------

class Import : public testing::Test {
 protected:
  void TearDown() override { std::remove(path_.c_str()); }
  void Write(const std::string& contents) {
    FILE* f = std::fopen(path_.c_str(), "wb");
    std::fwrite(contents.data(), 1, contents.size(), f);
    std::fclose(f);
  }
  // One file per test and process: ctest runs the tests side by side.
  std::string path_ = testing::TempDir() + "certificates_import_" +
                      testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                      std::to_string(getpid()) + ".cer";
};

TEST_F(Import, ReadsADerFileIntoAnOwningCertificate) {
  const CSignedCertificate cert = CSignedCertificate::Import(PkiPath("root_ca.cer").c_str());
  EXPECT_TRUE(cert.Validate());
  const CSignedCertificate copy(cert);
  EXPECT_NE(copy.RawData(), cert.RawData());
  EXPECT_TRUE(copy == cert);
}

TEST_F(Import, MissingFileThrowsStreamFailure) {
  const std::string missing = testing::TempDir() + "no_such_certificate.cer";
  try {
    CSignedCertificate::Import(missing.c_str());
    FAIL();
  } catch (const std::ios_base::failure& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
  EXPECT_THROW(CSignedCertificate::Import(nullptr), std::ios_base::failure);
}

// The failure carries the reason the file could not be opened.
TEST_F(Import, AFailedOpenCarriesItsReason) {
  struct Case {
    std::string path;
    int error;
  };
  const std::string file = PkiPath("root_ca.cer");
  for (const Case& c : {Case{testing::TempDir() + "no_such_certificate.cer", ENOENT}, Case{file + "/inside", ENOTDIR}}) {
    try {
      CSignedCertificate::Import(c.path.c_str());
      ADD_FAILURE() << c.path;
    } catch (const std::ios_base::failure& e) {
      EXPECT_EQ(e.code(), std::error_code(c.error, std::generic_category())) << c.path << ": " << e.code().message();
    }
  }
}

TEST_F(Import, FoldersAndOversizedFilesThrowStreamFailure) {
  EXPECT_THROW(CSignedCertificate::Import(testing::TempDir().c_str()), std::ios_base::failure);
  Write(std::string((16u << 20) + 1, '\x30'));
  try {
    CSignedCertificate::Import(path_.c_str());
    FAIL();
  } catch (const std::ios_base::failure& e) {
    EXPECT_NE(std::string(e.what()).find("larger than 16 MiB"), std::string::npos) << e.what();
  }
}

// A named pipe with no writer would hold open() for ever: it is refused
// before it is opened for reading, like a folder.
TEST_F(Import, ANamedPipeIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  try {
    CSignedCertificate::Import(path_.c_str());
    FAIL();
  } catch (const std::ios_base::failure& e) {
    EXPECT_NE(std::string(e.what()).find("is not a regular file"), std::string::npos) << e.what();
  }
}

TEST_F(Import, EmptyAndPemFilesFailToParse) {
  for (const std::string& contents :
       {std::string(), std::string("-----BEGIN CERTIFICATE-----\nMIIBkTCCATegAwIBAgICEAEwCgYIKoZIzj0EAwIw\n"
                                   "-----END CERTIFICATE-----\n")}) {
    Write(contents);
    try {
      CSignedCertificate::Import(path_.c_str());
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "CASN1Type: Constructor failed - unable to parse.");
    }
  }
}

TEST_F(Import, TrailingBytesAreRefused) {
  const Bytes der = ReadPkiFile("leaf.cer");
  Write(std::string(der.begin(), der.end()) + "\n");
  EXPECT_THROW(CSignedCertificate::Import(path_.c_str()), std::invalid_argument);
}

}  // namespace
