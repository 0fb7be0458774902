// The checks of one certificate at a time over small hand-made DER nodes
// (strings, common names, basic constraints, key usage, extended key usage,
// validity) and the test PKI's leaf for the public key.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <trusttests/certificate_checks.h>

#include "auth_fixture.h"
#include "der_test_util.h"

namespace authtest {
namespace {

using dertest::Bytes;
using dertest::Cat;
using dertest::Hex;
using dertest::Seq;
using dertest::Tlv;

// The tag numbers used here are decimal, as the check logs them: 12 UTF8String, 19
// PrintableString, 20 TeletexString, 22 IA5String, 23 UTCTime, 24 GeneralizedTime, 26
// VisibleString.
Bytes Text(uint8_t tag, const std::string& text) { return Tlv(tag, Bytes(text.begin(), text.end())); }

// The first content byte joins two arcs: 67h is 2*40 + 23. The pair 81 11 is one arc in base 128:
// 1*128 + 17 = 145.
const Bytes kUsbAuthPurpose = Hex("06 05 67 81 11 01 01");       // 2.23.145.1.1
// A well-formed purpose other than the one looked for, so a list can be non-empty and still fail.
const Bytes kServerAuthPurpose = Hex("06 08 2b 06 01 05 05 07 03 01");
const Bytes kTrue = Hex("01 01 ff");
const Bytes kFalse = Hex("01 01 00");

// Lets a case hand hand-written DER straight to a check. A call to Node replaces the buffer and
// tree of the call before, so a node from an earlier call must not be used after the next one.
class CertificateChecks : public AuthFixture {
 protected:
  // Parses `der` and keeps it alive with its tree for the case.
  const CASN1Type& Node(const Bytes& der) {
    // The tree is built over this member, not over the argument, which is often a temporary that
    // ends with the calling statement.
    bytes = der;
    object = std::make_unique<CASN1Object>(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // The empty path picks the outermost node. The result is dereferenced at once, so `der` must
    // be bytes that parse.
    return *object->GetASN1Object({});
  }
  // Declared before the tree, so at destruction the tree goes first, while its bytes still exist.
  Bytes bytes;
  std::unique_ptr<CASN1Object> object;
};

// One node and what the string check must say of it: the return value, the rows in the order they
// are reported, and optionally one log line.
struct StringCase {
  const char* name;
  Bytes der;
  bool result;
  std::vector<unsigned> rows;
  TEST_STATUS status;  // of the line below
  std::string line;    // empty: not looked for
};

class StringTypes : public CertificateChecks, public ::testing::WithParamInterface<StringCase> {};

TEST_P(StringTypes, ReportsEachStringByTypeAndLength) {
  const StringCase& c = GetParam();
  EXPECT_EQ(ValidateStringTypes(*helper, Node(c.der)), c.result);
  // The whole vector is compared, so an extra row, a repeated one or a changed order fails the
  // case.
  EXPECT_EQ(rows, c.rows);
  if (!c.line.empty()) {
    EXPECT_TRUE(Logged(c.status, c.line)) << c.line;
  }
}

// 64 and 65 characters stand on either side of the length limit: the first is accepted, the second
// earns AUTH_STRING_LENGTH.
const std::string k64(64, 'a');
const std::string k65(65, 'a');

// Length counts content bytes, so the two-character BMPString logs 4. The nested IA5String shows
// that the walk goes down through inner sequences, and the Teletex case that it goes on after a
// bad string: one call reports both, in tree order. Integers and booleans are passed over.
INSTANTIATE_TEST_SUITE_P(
    Table, StringTypes,
    ::testing::Values(
        StringCase{"Printable", Seq({Text(19, "USB:1234:5678"), Text(19, "Maker")}), true, {}, TEST_STATUS_INFO,
                   "String Type detected. Tag=19, Length=13, value=\"USB:1234:5678\""},
        StringCase{"Utf8Of64", Text(12, k64), true, {}, TEST_STATUS_INFO, ""},
        StringCase{"Utf8Of65", Text(12, k65), false, {AUTH_STRING_LENGTH}, TEST_STATUS_ERROR,
                   "String Type detected. Tag=12, Length=65, value=\"" + k65 + "\""},
        StringCase{"Ia5Of65Nested", Seq({Seq({Text(22, k65)})}), false, {AUTH_STRING_LENGTH}, TEST_STATUS_ERROR, ""},
        // A BMPString's text is not shown.
        StringCase{"Bmp", Seq({Hex("1e 04 00 41 00 42")}), false, {AUTH_STRING_TYPES}, TEST_STATUS_ERROR,
                   "String Type detected. Tag=30, Length=4, value=\"\""},
        StringCase{"TeletexAndLongUtf8BothReported", Seq({Text(20, "x"), Text(12, k65)}), false,
                   {AUTH_STRING_TYPES, AUTH_STRING_LENGTH}, TEST_STATUS_ERROR,
                   "String Type detected. Tag=20, Length=1, value=\"\""},
        StringCase{"NoStrings", Seq({Hex("02 01 05"), kTrue}), true, {}, TEST_STATUS_INFO, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CertificateChecks, StringLineIsInfoOnlyWhenAllowedAndShort) {
  ValidateStringTypes(*helper, Node(Text(19, "x")));
  EXPECT_TRUE(Logged(TEST_STATUS_INFO, "String Type detected. Tag=19, Length=1, value=\"x\""));
  // VisibleString is refused for its type even at one character, and its value is logged as empty,
  // like the other refused types in the table.
  ValidateStringTypes(*helper, Node(Text(26, "y")));
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "String Type detected. Tag=26, Length=1, value=\"\""));
}

// `previous` is the common name of the certificate before this one in the chain; an empty one sets
// nothing to compare with. `lines` may be empty when the rows say enough.
struct NameCase {
  const char* name;
  const char* commonName;
  const char* previous;
  bool leaf;
  bool result;
  std::vector<unsigned> rows;
  std::vector<std::pair<TEST_STATUS, const char*>> lines;
};

class CommonNames : public CertificateChecks, public ::testing::WithParamInterface<NameCase> {};

TEST_P(CommonNames, FollowTheUsbPatternsAndThePriorCertificate) {
  const NameCase& c = GetParam();
  // The false result and the rows are checked apart because they can differ: an invalid previous
  // name gives false without adding a row.
  EXPECT_EQ(ValidateCommonName(*helper, c.commonName, c.previous, c.leaf), c.result);
  EXPECT_EQ(rows, c.rows);
  for (const auto& [status, text] : c.lines) {
    EXPECT_TRUE(Logged(status, text)) << text;
  }
}

// A well-formed name is compared with the previous one: 5678 after 1234 is a VID mismatch, and so
// is a VID left out after one was given. Only a leaf must carry both VID and PID. A name off the
// pattern gets the pattern row first, then the reasons: PID "56789z" has six characters, which
// adds the padding row, and a "z", which adds the lower-case row.
INSTANTIATE_TEST_SUITE_P(
    Table, CommonNames,
    ::testing::Values(
        NameCase{"LeafWithVidAndPid", "USB:1234:abcd", "USB:1234:", true, true, {},
                 {{TEST_STATUS_INFO, "Common Name: \"USB:1234:abcd\"."}}},
        NameCase{"IntermediateNamedUsb", "USB::", "", false, true, {}, {}},
        NameCase{"LeafNamedUsb", "USB::", "", true, false, {AUTH_LEAF_VID_PID},
                 {{TEST_STATUS_ERROR, "Bad Leaf Common Name: VID=\"\", PID=\"\"."}}},
        NameCase{"LeafWithVidOnly", "USB:1234:", "", true, false, {AUTH_LEAF_VID_PID},
                 {{TEST_STATUS_ERROR, "Bad Leaf Common Name: VID=\"1234\", PID=\"\"."}}},
        NameCase{"VidMismatch", "USB:5678:abcd", "USB:1234:", true, false, {AUTH_SAME_VID},
                 {{TEST_STATUS_ERROR, "VID mismatch with prior Certificate: current VID: \"5678\", prior VID: \"1234\"."}}},
        NameCase{"VidDropped", "USB::", "USB:1234:", false, false, {AUTH_SAME_VID}, {}},
        NameCase{"PidMismatch", "USB:1234:abce", "USB:1234:abcd", true, false, {AUTH_SAME_PID},
                 {{TEST_STATUS_ERROR, "PID mismatch with prior Certificate: current PID: \"abce\", prior PID: \"abcd\"."}}},
        NameCase{"PriorWithoutVidBindsNothing", "USB:5678:abcd", "USB::", true, true, {}, {}},
        NameCase{"UpperCaseVid", "USB:ABCD:1234", "", true, false, {AUTH_COMMON_NAME_PATTERN, AUTH_VID_PID_LOWER_CASE},
                 {{TEST_STATUS_ERROR, "Common Name: \"USB:ABCD:1234\"."},
                  {TEST_STATUS_ERROR, "VID contains bad character: VID=\"ABCD\"."}}},
        NameCase{"UpperCasePid", "USB:abcd:12G4", "", true, false, {AUTH_COMMON_NAME_PATTERN, AUTH_VID_PID_LOWER_CASE},
                 {{TEST_STATUS_ERROR, "PID contains bad character: PID=\"12G4\"."}}},
        NameCase{"ShortVid", "USB:123:4567", "", true, false, {AUTH_COMMON_NAME_PATTERN, AUTH_VID_PID_PADDED},
                 {{TEST_STATUS_ERROR, "VID must be 4 characters long: VID=\"123\"."}}},
        NameCase{"LongPidBadCharacter", "USB:1234:56789z", "", true, false,
                 {AUTH_COMMON_NAME_PATTERN, AUTH_VID_PID_PADDED, AUTH_VID_PID_LOWER_CASE},
                 {{TEST_STATUS_ERROR, "PID must be 4 characters long: PID=\"56789z\"."}}},
        NameCase{"NoColons", "Device", "", false, false, {AUTH_COMMON_NAME_PATTERN}, {}},
        // After a name that did not match, nothing is compared with it.
        NameCase{"InvalidPrevious", "USB:5678:abcd", "Device", true, false, {},
                 {{TEST_STATUS_ABORT, "Common Name in previous certificate was invalid: \"Device\"."}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Needs no fixture, since the function takes only the name and reports nothing.
TEST(CommonNameVidTest, ReadsTheHexAfterTheFourthCharacter) {
  EXPECT_EQ(CommonNameVid("USB:1234:5678"), 0x1234);
  EXPECT_EQ(CommonNameVid("USB:abcd:"), 0xABCD);
  // The digits are read as hexadecimal even with a leading zero: 0a0b gives 0A0Bh, or 2571.
  EXPECT_EQ(CommonNameVid("USB:0a0b:0001"), 0x0A0B);
  // Zero is the answer when no digits follow the fourth character.
  EXPECT_EQ(CommonNameVid("USB::"), 0);
  // A name of three characters has nothing at that position; the answer is zero here too, not an
  // exception.
  EXPECT_EQ(CommonNameVid("USB"), 0);
}

// `der` is the content of the basic constraints extension: a sequence with an optional BOOLEAN cA
// and an optional INTEGER path length. A null `line` means no log line is looked for.
struct ConstraintCase {
  const char* name;
  Bytes der;
  bool leaf;
  bool result;
  std::vector<unsigned> rows;
  const char* line;
};

class BasicConstraints : public CertificateChecks, public ::testing::WithParamInterface<ConstraintCase> {};

TEST_P(BasicConstraints, AllowOnlyTheCaFlag) {
  const ConstraintCase& c = GetParam();
  EXPECT_EQ(ValidateBasicConstraints(*helper, Node(c.der), c.leaf), c.result);
  EXPECT_EQ(rows, c.rows);
  if (c.line != nullptr) {
    EXPECT_TRUE(Logged(TEST_STATUS_ERROR, c.line)) << c.line;
  }
}

// A leaf must have an empty sequence, so even cA FALSE written out is one item too many. A CA must
// have exactly one item, and it must be TRUE. The count and the flag are judged separately: TRUE
// plus a path length in a leaf breaks both rules, in a CA only the count. The order of the rows
// also depends on the place: count first for a leaf, flag first for a CA.
INSTANTIATE_TEST_SUITE_P(
    Table, BasicConstraints,
    ::testing::Values(
        ConstraintCase{"LeafEmpty", Seq({}), true, true, {}, nullptr},
        ConstraintCase{"LeafCaFalseSpelledOut", Seq({kFalse}), true, false, {AUTH_BASIC_CONSTRAINTS_ONLY_CA},
                       "1 Basic Constraint sub-item reported. (0 expected)"},
        ConstraintCase{"LeafCaTrue", Seq({kTrue}), true, false, {AUTH_BASIC_CONSTRAINTS_ONLY_CA, AUTH_LEAF_NOT_CA},
                       "Leaf Certificate has cA set to TRUE."},
        ConstraintCase{"LeafTwoItems", Seq({kTrue, Hex("02 01 00")}), true, false,
                       {AUTH_BASIC_CONSTRAINTS_ONLY_CA, AUTH_LEAF_NOT_CA},
                       "2 Basic Constraint sub-items reported. (0 expected)"},
        ConstraintCase{"CaTrue", Seq({kTrue}), false, true, {}, nullptr},
        ConstraintCase{"CaWithPathLength", Seq({kTrue, Hex("02 01 00")}), false, false,
                       {AUTH_BASIC_CONSTRAINTS_ONLY_CA}, "2 Basic Constraint sub-items reported. (1 expected)"},
        ConstraintCase{"CaFalse", Seq({kFalse}), false, false, {AUTH_CA_IS_CA}, "Leaf Certificate has cA set to FALSE."},
        ConstraintCase{"CaEmpty", Seq({}), false, false, {AUTH_CA_IS_CA, AUTH_BASIC_CONSTRAINTS_ONLY_CA},
                       "0 Basic Constraint sub-items reported. (1 expected)"},
        // A path length alone is no cA flag.
        ConstraintCase{"CaPathLengthOnly", Seq({Hex("02 01 00")}), false, false,
                       {AUTH_CA_IS_CA, AUTH_BASIC_CONSTRAINTS_ONLY_CA}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// `der` is a BIT STRING whose first content byte counts the unused bits and whose next bytes are
// the bitmap.
struct UsageCase {
  const char* name;
  Bytes der;
  bool leaf;
  bool result;
  std::vector<unsigned> rows;
};

class KeyUsage : public CertificateChecks, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(KeyUsage, AllowsTheBitsOfTheCertificatesPlace) {
  const UsageCase& c = GetParam();
  EXPECT_EQ(ValidateKeyUsage(*helper, Node(c.der), c.leaf), c.result);
  EXPECT_EQ(rows, c.rows);
}

// Bits count from the high end: 80h is digitalSignature, 04h keyCertSign, 02h cRLSign. A leaf may
// have 80h alone, so 84h fails. A CA needs 04h and may add 02h, giving 06h; 02h by itself fails.
// If the content is not exactly two bytes long, the leaf row and the CA row are both reported,
// whichever kind of certificate it is.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyUsage,
    ::testing::Values(UsageCase{"LeafDigitalSignature", Hex("03 02 07 80"), true, true, {}},
                      UsageCase{"Leaf84", Hex("03 02 02 84"), true, false, {AUTH_LEAF_KEY_USAGE}},
                      UsageCase{"LeafCertSign", Hex("03 02 02 04"), true, false, {AUTH_LEAF_KEY_USAGE}},
                      UsageCase{"CaCertSign", Hex("03 02 02 04"), false, true, {}},
                      UsageCase{"CaCertAndCrlSign", Hex("03 02 01 06"), false, true, {}},
                      UsageCase{"Ca02", Hex("03 02 01 02"), false, false, {AUTH_CA_KEY_USAGE}},
                      UsageCase{"CaDigitalSignature", Hex("03 02 07 80"), false, false, {AUTH_CA_KEY_USAGE}},
                      UsageCase{"ThreeBytes", Hex("03 03 07 80 00"), true, false,
                                {AUTH_LEAF_KEY_USAGE, AUTH_CA_KEY_USAGE}},
                      UsageCase{"UnusedCountOnly", Hex("03 01 00"), false, false,
                                {AUTH_LEAF_KEY_USAGE, AUTH_CA_KEY_USAGE}}),
    [](const auto& info) { return std::string(info.param.name); });

// The content is 07 80 01; the log shows only 80 01, because the leading count of unused bits is
// not part of the bitmap.
TEST_F(CertificateChecks, LongKeyUsageBitmapIsShown) {
  ValidateKeyUsage(*helper, Node(Hex("03 03 07 80 01")), true);
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "Malformed Key Usage Bitstring."));
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "Key Usage Bitmap: 80 01"));
}

TEST_F(CertificateChecks, ExtendedKeyUsageNeedsTheUsbAuthPurpose) {
  // The wanted purpose stands second, so the check has to look beyond the first entry.
  EXPECT_TRUE(ValidateExtendedKeyUsage(*helper, Node(Seq({kServerAuthPurpose, kUsbAuthPurpose}))));
  EXPECT_TRUE(rows.empty());
  EXPECT_FALSE(ValidateExtendedKeyUsage(*helper, Node(Seq({kServerAuthPurpose}))));
  EXPECT_FALSE(ValidateExtendedKeyUsage(*helper, Node(Seq({}))));
  // The purpose's bytes in a string are no purpose.
  EXPECT_FALSE(ValidateExtendedKeyUsage(*helper, Node(Seq({Hex("04 05 67 81 11 01 01")}))));
  // Rows pile up over the calls of one test: one for each of the three failing calls, none from
  // the first.
  EXPECT_EQ(rows, (std::vector<unsigned>{AUTH_USB_AUTH_PURPOSE, AUTH_USB_AUTH_PURPOSE, AUTH_USB_AUTH_PURPOSE}));
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "USB-Auth Extended Key Usage not found."));
}

// A UTCTime starts with two year digits, a GeneralizedTime with four, so only the first needs a
// century added by its reader.
Bytes Utc(const std::string& text) { return Text(23, text); }
Bytes Generalized(const std::string& text) { return Text(24, text); }

struct ValidityCase {
  const char* name;
  Bytes der;
  bool result;
  std::vector<unsigned> rows;
  const char* line;
};

class Validity : public CertificateChecks, public ::testing::WithParamInterface<ValidityCase> {};

TEST_P(Validity, AcceptsUtcTimeBefore2051) {
  const ValidityCase& c = GetParam();
  // Passed as a pointer because the sequence may be absent; NoValiditySequenceIsMalformed covers
  // null.
  EXPECT_EQ(ValidateValidity(*helper, &Node(c.der)), c.result);
  EXPECT_EQ(rows, c.rows);
  if (c.line != nullptr) {
    EXPECT_TRUE(Logged(TEST_STATUS_ERROR, c.line)) << c.line;
  }
}

// The check adds 2000 to the two digits: 50 gives 2050 and passes, 51 gives 2051 and fails, 99
// gives 2099. Each bad year earns its own row, so 60 and 99 together give two. A GeneralizedTime
// has no such limit here, even in 9999. A missing second time or an element that is no time makes
// the range malformed, with one row.
INSTANTIATE_TEST_SUITE_P(
    Table, Validity,
    ::testing::Values(
        ValidityCase{"Utc49And50", Seq({Utc("490101000000Z"), Utc("501231235959Z")}), true, {}, nullptr},
        ValidityCase{"Utc51", Seq({Utc("250101000000Z"), Utc("510101000000Z")}), false, {AUTH_VALIDITY_TIMES},
                     "Invalid year for UTCTime: 2051"},
        ValidityCase{"Utc60AndUtc99", Seq({Utc("600101000000Z"), Utc("991231235959Z")}), false,
                     {AUTH_VALIDITY_TIMES, AUTH_VALIDITY_TIMES}, "Invalid year for UTCTime: 2099"},
        ValidityCase{"GeneralizedAnyYear", Seq({Generalized("20250101000000Z"), Generalized("99991231235959Z")}),
                     true, {}, nullptr},
        ValidityCase{"OneTime", Seq({Utc("250101000000Z")}), false, {AUTH_VALIDITY_TIMES},
                     "Malformed Validity Date Range"},
        ValidityCase{"NotATime", Seq({Utc("250101000000Z"), Text(19, "never")}), false, {AUTH_VALIDITY_TIMES},
                     "Malformed Validity Date Range"}),
    [](const auto& info) { return std::string(info.param.name); });

// A UTCTime without its two year digits, or a BOOLEAN without contents, is
// read by the library's bounded reads, which throw: the check is left, and
// the test reports the exception in place of a row.
TEST_F(CertificateChecks, AShortTimeOrAnEmptyBooleanLeavesTheCheck) {
  // Zero and one digit are both fewer than the two the year needs. The second time, in 2051, would
  // earn a row by itself, so the empty rows below show that the exception comes before it is
  // judged.
  for (const Bytes& time : {Utc(""), Utc("2")}) {
    EXPECT_THROW(ValidateValidity(*helper, &Node(Seq({time, Utc("510101000000Z")}))), std::out_of_range);
  }
  EXPECT_THROW(ValidateBasicConstraints(*helper, Node(Seq({Hex("01 00")})), false), std::out_of_range);
  // One item in a leaf would normally earn the count row. None is added, so the BOOLEAN is read
  // before the count is reported.
  EXPECT_THROW(ValidateBasicConstraints(*helper, Node(Seq({Hex("01 00")})), true), std::out_of_range);
  EXPECT_TRUE(rows.empty());
}

TEST_F(CertificateChecks, NoValiditySequenceIsMalformed) {
  // An absent sequence is a failed check with a row of its own, not a reason to skip it.
  EXPECT_FALSE(ValidateValidity(*helper, nullptr));
  EXPECT_EQ(rows, (std::vector<unsigned>{AUTH_VALIDITY_TIMES}));
}

// A file that cannot be opened gives an empty vector, not an error, so the caller has to test for
// that.
Bytes ReadPki(const char* name) {
  // Binary mode keeps the DER bytes as they are on platforms where text mode would translate line
  // ends.
  std::ifstream in(kxtest::SourceDir() / "tests/tools/testpki/pki" / name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs the check twice on one certificate: as it is, then with a single byte changed, so the form
// of the point is the only difference between the results.
TEST_F(CertificateChecks, PublicKeyMustBeUncompressed) {
  Bytes der = ReadPki("testonly_leaf.cer");
  ASSERT_FALSE(der.empty());
  {
    const CSignedCertificate leaf(der.data(), static_cast<uint32_t>(der.size()), true);
    uint8_t key[64] = {};
    ValidatePublicKeyFormat(*helper, leaf, key);
    EXPECT_TRUE(rows.empty());
    EXPECT_TRUE(Logged(TEST_STATUS_INFO, "   The public Key is in uncompressed format."));
    EXPECT_TRUE(Logged(TEST_STATUS_INFO, "The public Key is :" + HexBytes(key, 64)));
    // The buffer began as zeros; if all 64 bytes were still zero, no key would have been written.
    EXPECT_NE(std::count(key, key + 64, 0), 64);
    // The point's form byte stands just before the key's 64 bytes.
    const CASN1Type* point = leaf.TBSSubjectPublicKeyInfo()->GetASN1Object({1});
    // The point ends the BIT STRING: one form byte, 32 bytes of X and 32 of Y, so the form byte
    // lies 65 before the end. Both pointers come from `leaf`, so their difference is an offset
    // that also holds in `der`.
    const size_t form = static_cast<size_t>(point->RawData() + point->RawDataLength() - 65 - leaf.RawData());
    // Confirms the computed offset before the byte there is overwritten; a wrong one would damage
    // some other field.
    ASSERT_EQ(der[form], 0x04);
    // 02h marks a compressed point. The length stays as it was, so the certificate still parses
    // and only the form byte can make the check fail.
    der[form] = 0x02;
  }
  const CSignedCertificate compressed(der.data(), static_cast<uint32_t>(der.size()), true);
  uint8_t key[64];
  // A fill that is not zero makes any write visible, even one that merely clears the buffer.
  std::memset(key, 0xA5, sizeof key);
  ValidatePublicKeyFormat(*helper, compressed, key);
  EXPECT_EQ(rows, (std::vector<unsigned>{AUTH_P256_ECDSA}));
  EXPECT_TRUE(Logged(TEST_STATUS_ERROR, "Public key is not in uncompressed format."));
  // On failure the caller's key buffer is left untouched, all 64 bytes of it.
  EXPECT_EQ(std::count(key, key + 64, 0xA5), 64);
}

}  // namespace
}  // namespace authtest
