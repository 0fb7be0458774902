// The static shape checks of a TBSCertificate's parts, over hand-made
// encodings: each case is the good shape with one change.
#include <certificates/signed_certificate.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "der_test_util.h"

using namespace dertest;

namespace {

// Checks the static shape validators of CSignedCertificate against small hand-built encodings.
// Byte constants are joined into a case, Element parses the bytes, and the validator's answer is
// compared with the verdict stored in the case. One table covers whole TBSCertificates, a second
// covers the separate parts, and two plain tests cover null elements and a flag with no content.
// The constants are built from top to bottom and later ones use earlier ones, so kCommonNameOid
// must stay above kName, and kExtension above kExtensions.
const Bytes kVersion3 = Hex("A0 03 02 01 02");
const Bytes kSerial = Hex("02 01 01");
// The outer length 0A is 10: two header bytes and eight OID bytes. There is no parameters element,
// which the algorithm check accepts.
const Bytes kAlgorithm = Hex("30 0A 06 08 2A 86 48 CE 3D 04 03 02");
const Bytes kCommonNameOid = Hex("06 03 55 04 03");
// Nested as SEQUENCE, SET, SEQUENCE of OID and string. The lengths grow outwards: 5 + 4 bytes give
// 30 09, then 31 0B, then 30 0D.
const Bytes kName = Seq({SetOf({Seq({kCommonNameOid, Hex("13 02 43 41")})})});
const Bytes kEmptyName = Hex("30 00");
// Length 0D is 13: twelve digits, with a two-digit year, and the Z.
const Bytes kUtc = Cat({Hex("17 0D"), Bytes{'2', '5', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}});
// Length 0F is 15, because GeneralizedTime spells the year with four digits.
const Bytes kGeneralized =
    Cat({Hex("18 0F"), Bytes{'2', '0', '5', '0', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}});
// The first content byte of the BIT STRING counts unused bits, so only two bytes of key follow.
// That is no usable key, yet the case "spki" expects true: the check is about shape alone.
const Bytes kSpki = Seq({Seq({Hex("06 07 2A 86 48 CE 3D 02 01")}), Hex("03 03 00 04 01")});
const Bytes kExtension = Seq({Hex("06 03 55 1D 13"), Hex("01 01 FF"), Hex("04 02 30 00")});
const Bytes kExtensions = Tlv(0xA3, Seq({kExtension}));

// Owns the encoded bytes together with the object parsed from them, so that a test can keep both
// in one local while it uses the element pointer.
struct Element {
  explicit Element(Bytes b) : bytes(std::move(b)), object(bytes.data(), static_cast<uint32_t>(bytes.size())) {}
  // The empty path selects the outermost element, which is what the validators expect to be given.
  const CASN1Type* get() const { return object.GetASN1Object({}); }
  // Must stay declared before object: members are initialized in declaration order, and object's
  // constructor reads bytes.data().
  Bytes bytes;
  CASN1Object object;
};

// Takes every field explicitly, for cases that drop or replace one in the middle of the sequence.
Bytes Tbs(std::initializer_list<Bytes> fields) { return Tlv(0x30, Cat(fields)); }

// Returns the seven fields without the outer SEQUENCE header, so a case can append optional
// elements before Tlv computes the length. Anything appended after wrapping would lie outside the
// sequence.
Bytes Required(const Bytes& issuer = kName) {
  return Cat({kVersion3, kSerial, kAlgorithm, issuer, Seq({kUtc, kGeneralized}), kName, kSpki});
}

struct TbsCase {
  // Becomes part of the test name, so it must be unique within the table and hold only letters,
  // digits and underscores.
  const char* name;
  Bytes tbs;
  bool valid;
};

class TbsCertificate : public testing::TestWithParam<TbsCase> {};

TEST_P(TbsCertificate, ShapeVerdict) {
  // An exception from parsing or from the check also fails the case, so an entry marked false
  // demands a returned false, not a throw.
  Element tbs(GetParam().tbs);
  EXPECT_EQ(CSignedCertificate::ValidateTBSCertificate(tbs.get()), GetParam().valid);
}

// Neighbouring cases mark the limits. Ten elements, the seven fields with 81, 82 and A3, pass;
// adding 84 00 makes eleven and fails. As the eighth element A3 passes, while 82 without
// extensions after it does not. An empty issuer is refused but an empty subject is accepted. The
// serial case keeps length and value and changes only the tag, from 02 to 04.
INSTANTIATE_TEST_SUITE_P(
    Shapes, TbsCertificate,
    testing::Values(
        TbsCase{"seven_required_fields", Tlv(0x30, Required()), true},
        TbsCase{"with_extensions", Tlv(0x30, Cat({Required(), kExtensions})), true},
        TbsCase{"version_2", Tbs({Hex("A0 03 02 01 01"), kSerial, kAlgorithm, kName, Seq({kUtc, kUtc}), kName, kSpki}),
                false},
        TbsCase{"version_missing", Tbs({kSerial, kAlgorithm, kName, Seq({kUtc, kUtc}), kName, kSpki}), false},
        TbsCase{"subject_unique_id_without_extensions", Tlv(0x30, Cat({Required(), Hex("82 02 00 FF")})), false},
        TbsCase{"unique_ids_and_extensions",
                Tlv(0x30, Cat({Required(), Hex("81 02 00 FF"), Hex("82 01 00"), kExtensions})), true},
        TbsCase{"extensions_before_unique_id", Tlv(0x30, Cat({Required(), kExtensions, Hex("81 02 00 FF")})), false},
        TbsCase{"extensions_twice", Tlv(0x30, Cat({Required(), kExtensions, kExtensions})), false},
        TbsCase{"optional_tag_4", Tlv(0x30, Cat({Required(), Hex("84 01 00"), kExtensions})), false},
        TbsCase{"optional_not_context_specific", Tlv(0x30, Cat({Required(), Hex("02 01 00")})), false},
        TbsCase{"eleven_elements",
                Tlv(0x30, Cat({Required(), Hex("81 01 00"), Hex("82 01 00"), kExtensions, Hex("84 00")})), false},
        TbsCase{"empty_issuer", Tlv(0x30, Required(kEmptyName)), false},
        TbsCase{"empty_subject",
                Tbs({kVersion3, kSerial, kAlgorithm, kName, Seq({kUtc, kUtc}), kEmptyName, kSpki}), true},
        TbsCase{"serial_not_integer",
                Tbs({kVersion3, Hex("04 01 01"), kAlgorithm, kName, Seq({kUtc, kUtc}), kName, kSpki}), false},
        TbsCase{"not_a_sequence", Tlv(0x31, Required()), false}),
    [](const testing::TestParamInfo<TbsCase>& info) { return std::string(info.param.name); });

struct PartCase {
  const char* name;
  // Holding the validator as a value lets one test body serve all the parts.
  std::function<bool(const CASN1Type*)> check;
  Bytes bytes;
  bool valid;
};

class Parts : public testing::TestWithParam<PartCase> {};

TEST_P(Parts, ShapeVerdict) {
  Element element(GetParam().bytes);
  EXPECT_EQ(GetParam().check(element.get()), GetParam().valid);
}

// These wrappers give each validator the one-argument form that PartCase::check stores.
bool Extensions(const CASN1Type* e) { return CSignedCertificate::ValidateTBSExtensions(e); }
bool Name(const CASN1Type* e) { return CSignedCertificate::ValidateX509v3Name(e); }
bool Validity(const CASN1Type* e) { return CSignedCertificate::ValidateTBSValidity(e); }
bool Version(const CASN1Type* e) { return CSignedCertificate::ValidateTBSVersion(e); }
bool Algorithm(const CASN1Type* e) { return CSignedCertificate::ValidateAlgorithmIdentifier(e); }
bool Spki(const CASN1Type* e) { return CSignedCertificate::ValidateTBSSubjectPublicKeyInfo(e); }
// Fixes the second argument to the issuer's identifier, which is why 81 passes in the table and 82
// is the wrong tag.
bool IssuerId(const CASN1Type* e) { return CSignedCertificate::ValidateTBSUniqueId(e, CSignedCertificate::IssuerUniqueId); }

// Wraps a single extension in its list and the A3 tag, so a case spells out only the extension
// itself.
Bytes ExtensionsOf(const Bytes& extension) { return Tlv(0xA3, Seq({extension})); }

// A critical flag of 00 is refused because DER omits a default value; leaving the flag out is the
// accepted form. After a flag, the third element may have another type (05 00 passes), but
// directly after the OID an INTEGER fails. Version 02 02 00 02 is still the number 2, yet its
// padded form is refused. In a unique id the first content byte counts unused bits: 00 alone is an
// empty but valid bit string, 08 is above the maximum of 7, and 81 00 lacks the count altogether.
INSTANTIATE_TEST_SUITE_P(
    Shapes, Parts,
    testing::Values(
        PartCase{"extension_critical_true", Extensions, ExtensionsOf(Seq({kCommonNameOid, Hex("01 01 FF"), Hex("04 00")})), true},
        PartCase{"extension_critical_false", Extensions, ExtensionsOf(Seq({kCommonNameOid, Hex("01 01 00"), Hex("04 00")})), false},
        PartCase{"extension_without_flag", Extensions, ExtensionsOf(Seq({kCommonNameOid, Hex("04 00")})), true},
        PartCase{"extension_oid_alone", Extensions, ExtensionsOf(Seq({kCommonNameOid})), false},
        PartCase{"extension_integer_value", Extensions, ExtensionsOf(Seq({kCommonNameOid, Hex("02 01 00")})), false},
        PartCase{"extension_any_third_element", Extensions, ExtensionsOf(Seq({kCommonNameOid, Hex("01 01 FF"), Hex("05 00")})), true},
        PartCase{"extensions_empty_list", Extensions, Tlv(0xA3, Hex("30 00")), false},
        PartCase{"extensions_tag_2", Extensions, Tlv(0xA2, Seq({kExtension})), false},
        PartCase{"extensions_two_lists", Extensions, Tlv(0xA3, Cat({Seq({kExtension}), Seq({kExtension})})), false},
        PartCase{"name", Name, kName, true},
        PartCase{"empty_name", Name, kEmptyName, true},
        PartCase{"name_with_empty_set", Name, Seq({Hex("31 00")}), false},
        PartCase{"name_attribute_three_elements", Name, Seq({SetOf({Seq({kCommonNameOid, Hex("13 00"), Hex("13 00")})})}), false},
        PartCase{"name_attribute_not_oid", Name, Seq({SetOf({Seq({Hex("02 01 00"), Hex("13 00")})})}), false},
        PartCase{"name_multi_valued_rdn", Name, Seq({SetOf({Seq({kCommonNameOid, Hex("13 00")}), Seq({kCommonNameOid, Hex("0C 00")})})}), true},
        PartCase{"validity_utc_generalized", Validity, Seq({kUtc, kGeneralized}), true},
        PartCase{"validity_one_time", Validity, Seq({kUtc}), false},
        PartCase{"validity_integer", Validity, Seq({kUtc, Hex("02 01 00")}), false},
        PartCase{"validity_three_times", Validity, Seq({kUtc, kUtc, kUtc}), false},
        PartCase{"version_3", Version, kVersion3, true},
        PartCase{"version_1", Version, Hex("A0 03 02 01 00"), false},
        PartCase{"version_tag_1", Version, Hex("A1 03 02 01 02"), false},
        PartCase{"version_long_integer", Version, Hex("A0 04 02 02 00 02"), false},
        PartCase{"algorithm", Algorithm, kAlgorithm, true},
        PartCase{"algorithm_with_parameters", Algorithm, Seq({kCommonNameOid, Hex("05 00")}), true},
        PartCase{"algorithm_empty", Algorithm, Hex("30 00"), false},
        PartCase{"algorithm_not_oid", Algorithm, Seq({Hex("05 00")}), false},
        PartCase{"spki", Spki, kSpki, true},
        PartCase{"spki_octets_key", Spki, Seq({Seq({kCommonNameOid}), Hex("04 01 00")}), false},
        PartCase{"unique_id", IssuerId, Hex("81 02 00 FF"), true},
        PartCase{"unique_id_unused_8", IssuerId, Hex("81 02 08 FF"), false},
        PartCase{"unique_id_empty", IssuerId, Hex("81 00"), false},
        PartCase{"unique_id_one_byte", IssuerId, Hex("81 01 00"), true},
        PartCase{"unique_id_wrong_tag", IssuerId, Hex("82 01 00"), false}),
    [](const testing::TestParamInfo<PartCase>& info) { return std::string(info.param.name); });

// Null must give false without a throw, so callers can pass on the result of a failed lookup
// unchecked.
TEST(CertificateStructure, NullElementIsNoneOfTheParts) {
  EXPECT_FALSE(CSignedCertificate::ValidateTBSCertificate(nullptr));
  EXPECT_FALSE(CSignedCertificate::ValidateTBSVersion(nullptr));
  EXPECT_FALSE(CSignedCertificate::ValidateAlgorithmIdentifier(nullptr));
  EXPECT_FALSE(CSignedCertificate::ValidateX509v3Name(nullptr));
  EXPECT_FALSE(CSignedCertificate::ValidateTBSValidity(nullptr));
  EXPECT_FALSE(CSignedCertificate::ValidateTBSSubjectPublicKeyInfo(nullptr));
  EXPECT_FALSE(CSignedCertificate::ValidateTBSUniqueId(nullptr, CSignedCertificate::SubjectUniqueId));
  EXPECT_FALSE(CSignedCertificate::ValidateTBSExtensions(nullptr));
}

TEST(CertificateStructure, EmptyCriticalFlagThrowsOutOfRange) {
  // Built before the try block, so an exception from parsing cannot be mistaken for the one
  // expected from the check. The flag 01 00 is a BOOLEAN without its content byte.
  Element extensions(ExtensionsOf(Seq({kCommonNameOid, Hex("01 00"), Hex("04 00")})));
  try {
    CSignedCertificate::ValidateTBSExtensions(extensions.get());
    // Reached only when nothing was thrown. An exception of an unrelated type passes the handler
    // and fails the test as well.
    FAIL();
  } catch (const std::out_of_range& e) {
    // Pins the exact wording, so changing the message in the library breaks this test.
    EXPECT_STREQ(e.what(), "Index in component out of range");
  }
}

}  // namespace
