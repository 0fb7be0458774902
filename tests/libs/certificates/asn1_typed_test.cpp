// The DER value rules of the typed elements, object identifier matching and
// the time rules, as tables of encodings and their verdicts.
#include <certificates/asn1_type.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "der_test_util.h"

using dertest::Bytes;
using dertest::Hex;

namespace {

// The element refers to the given bytes. A temporary passed in lasts until the end of the full
// statement, which is enough for Parse(...)->Validate() but not for an element kept longer.
std::unique_ptr<CASN1Type> Parse(const Bytes& bytes) {
  return std::unique_ptr<CASN1Type>(CASN1Type::TypeFactory(bytes.data(), static_cast<uint32_t>(bytes.size()), 0));
}

struct ValidityCase {
  const char* name;
  Bytes bytes;
  // The expected result of Validate. Even the rows marked false must have consistent lengths,
  // because an exception from parsing would fail the test before any verdict is reached.
  bool valid;
};

class TypeRules : public testing::TestWithParam<ValidityCase> {};

TEST_P(TypeRules, ValidateGivesTheVerdict) {
  auto element = Parse(GetParam().bytes);
  EXPECT_EQ(element->Validate(), GetParam().valid);
}

// Wraps the characters unchanged as the contents of an element with this identifier, so that
// string and time values can be written readably.
Bytes Text(unsigned char identifier, const std::string& text) {
  return dertest::Tlv(identifier, Bytes(text.begin(), text.end()));
}

// Shared by all suites of TypeRules. Case names have to be unique within one suite only, since the
// suite's prefix is part of the full test name; "empty" and "constructed" appear in several.
std::string Name(const testing::TestParamInfo<ValidityCase>& info) { return info.param.name; }

// A leading 00 or FF is allowed only if the next byte would otherwise give the wrong sign. 00 7F
// is refused because 7F is already positive, but 00 80 is needed because 80 alone means -128.
// Likewise 80 is already negative without FF, whereas FF 7F is -129 and cannot be shortened.
// Enumerated values follow the same rule.
INSTANTIATE_TEST_SUITE_P(
    Integers, TypeRules,
    testing::Values(ValidityCase{"zero", Hex("02 01 00"), true}, ValidityCase{"empty", Hex("02 00"), false},
                    ValidityCase{"redundant_zero", Hex("02 02 00 7F"), false},
                    ValidityCase{"needed_zero", Hex("02 02 00 80"), true},
                    ValidityCase{"redundant_ff", Hex("02 02 FF 80"), false},
                    ValidityCase{"needed_ff", Hex("02 02 FF 7F"), true},
                    ValidityCase{"other_first_byte", Hex("02 03 12 00 00"), true},
                    ValidityCase{"constructed", Hex("22 03 02 01 05"), false},
                    ValidityCase{"enum_zero", Hex("0A 01 00"), true},
                    ValidityCase{"enum_redundant", Hex("0A 02 00 01"), false}),
    Name);

// A boolean must be one byte, 00 or FF. In a primitive bit string the first contents byte counts
// the unused bits of the last one, so 07 is accepted before a data byte and 08 is not.
INSTANTIATE_TEST_SUITE_P(
    Scalars, TypeRules,
    testing::Values(ValidityCase{"true", Hex("01 01 FF"), true}, ValidityCase{"false", Hex("01 01 00"), true},
                    ValidityCase{"bool_01", Hex("01 01 01"), false}, ValidityCase{"bool_two_bytes", Hex("01 02 00 00"), false},
                    ValidityCase{"bool_empty", Hex("01 00"), false}, ValidityCase{"null", Hex("05 00"), true},
                    ValidityCase{"null_with_contents", Hex("05 01 00"), false},
                    ValidityCase{"bits_one_byte_any", Hex("03 01 09"), true},
                    ValidityCase{"bits_unused_8", Hex("03 02 08 00"), false},
                    ValidityCase{"bits_unused_7", Hex("03 02 07 80"), true},
                    ValidityCase{"bits_empty", Hex("03 00"), false},
                    ValidityCase{"bits_constructed", Hex("23 03 03 01 00"), true},
                    ValidityCase{"octets_any", Hex("04 02 FF 00"), true},
                    ValidityCase{"octets_constructed", Hex("24 03 04 01 00"), true}),
    Name);

// Each number is written in base 128, with the high bit set on each byte but its last. 2A 80
// therefore stops in the middle of a number, and 80 at the start of a number is a padding zero,
// refused in any position. 81 00 is a proper encoding of 1 * 128 + 0 = 128.
INSTANTIATE_TEST_SUITE_P(
    ObjectIds, TypeRules,
    testing::Values(ValidityCase{"common_name", Hex("06 03 55 04 03"), true},
                    ValidityCase{"last_byte_continues", Hex("06 02 2A 80"), false},
                    ValidityCase{"leading_80", Hex("06 02 80 01"), false},
                    ValidityCase{"leading_80_second_arc", Hex("06 03 2A 80 01"), false},
                    ValidityCase{"inner_80_allowed", Hex("06 03 2A 81 00"), true},
                    ValidityCase{"empty", Hex("06 00"), false},
                    ValidityCase{"constructed", Hex("26 03 06 01 01"), false}),
    Name);

// A container is valid when it is constructed and so are the values inside it at any depth: in
// deep_bad_value the fault is a boolean of 05 two levels below the outer sequence. A primitive
// context specific element has no type to check against, so its bytes FF FF pass.
INSTANTIATE_TEST_SUITE_P(
    Constructed, TypeRules,
    testing::Values(ValidityCase{"empty_sequence", Hex("30 00"), true},
                    ValidityCase{"sequence_with_bad_integer", Hex("30 04 02 02 00 01"), false},
                    ValidityCase{"sequence_with_good_integer", Hex("30 03 02 01 01"), true},
                    ValidityCase{"primitive_sequence", Hex("10 00"), false},
                    ValidityCase{"set_of_bad_null", Hex("31 03 05 01 00"), false},
                    ValidityCase{"deep_bad_value", Hex("30 07 31 05 30 03 01 01 05"), false},
                    ValidityCase{"context_empty", Hex("A0 00"), true},
                    ValidityCase{"context_primitive", Hex("80 02 FF FF"), true},
                    ValidityCase{"context_with_bad_child", Hex("A0 02 02 00"), false},
                    ValidityCase{"application", Hex("61 03 02 01 00"), true},
                    ValidityCase{"private_with_bad_child", Hex("E1 03 05 01 00"), false},
                    ValidityCase{"unknown_universal", Hex("1E 02 00 41"), true}),
    Name);

// Printable strings accept a fixed set of characters, and IA5 strings accept bytes up to 7F. In
// UTF-8 a lead byte needs its continuation bytes: C3 A9 is complete, C3 alone is cut short, A9
// alone has no lead, and in E2 41 82 the 41 stands where a continuation byte is due.
INSTANTIATE_TEST_SUITE_P(
    Strings, TypeRules,
    testing::Values(ValidityCase{"printable", Text(0x13, "Test CA 01"), true},
                    ValidityCase{"printable_all", Text(0x13, "09AZaz '()+,-./:=?"), true},
                    ValidityCase{"printable_asterisk", Text(0x13, "Test*CA"), false},
                    ValidityCase{"printable_at", Text(0x13, "a@b"), false},
                    ValidityCase{"printable_ampersand", Text(0x13, "a&b"), false},
                    ValidityCase{"printable_underscore", Text(0x13, "a_b"), false},
                    ValidityCase{"printable_empty", Hex("13 00"), true},
                    ValidityCase{"ia5", Text(0x16, "mail@example"), true},
                    ValidityCase{"ia5_high_byte", Hex("16 02 41 80"), false},
                    ValidityCase{"utf8_two_byte", Hex("0C 02 C3 A9"), true},
                    ValidityCase{"utf8_lead_alone", Hex("0C 01 C3"), false},
                    ValidityCase{"utf8_continuation_alone", Hex("0C 01 A9"), false},
                    ValidityCase{"utf8_c0", Hex("0C 02 C0 80"), false},
                    ValidityCase{"utf8_f4", Hex("0C 04 F4 80 80 80"), false},
                    ValidityCase{"utf8_overlong_three_byte_passes", Hex("0C 03 E0 80 80"), true},
                    ValidityCase{"utf8_four_byte", Hex("0C 04 F0 9F 98 80"), true},
                    ValidityCase{"utf8_ascii_inside_sequence", Hex("0C 03 E2 41 82"), false},
                    ValidityCase{"utf8_empty", Hex("0C 00"), true}),
    Name);

// Seconds and the final Z are required, an offset does not replace the Z, and a fraction may be
// neither empty nor end in 0. Days are checked against the month and year, so 29 February passes
// for 24 but not for 23. The four-digit year fails because the form starts with two year digits:
// 2023... would be read as year 20, month 23.
INSTANTIATE_TEST_SUITE_P(
    UtcTimes, TypeRules,
    testing::Values(ValidityCase{"plain", Text(0x17, "230101120000Z"), true},
                    ValidityCase{"feb29_non_leap", Text(0x17, "230229120000Z"), false},
                    ValidityCase{"feb29_leap", Text(0x17, "240229120000Z"), true},
                    ValidityCase{"year_00_is_leap", Text(0x17, "000229000000Z"), true},
                    ValidityCase{"no_seconds", Text(0x17, "2301011200Z"), false},
                    ValidityCase{"fraction", Text(0x17, "230101120000.5Z"), true},
                    ValidityCase{"fraction_trailing_zero", Text(0x17, "230101120000.50Z"), false},
                    ValidityCase{"fraction_empty", Text(0x17, "230101120000.Z"), false},
                    ValidityCase{"hour_24", Text(0x17, "230101240000Z"), false},
                    ValidityCase{"second_60", Text(0x17, "230101125960Z"), false},
                    ValidityCase{"minute_60", Text(0x17, "230101126000Z"), false},
                    ValidityCase{"offset", Text(0x17, "230101120000+0100"), false},
                    ValidityCase{"no_z", Text(0x17, "230101120000"), false},
                    ValidityCase{"month_13", Text(0x17, "231301120000Z"), false},
                    ValidityCase{"day_0", Text(0x17, "230100120000Z"), false},
                    ValidityCase{"april_31", Text(0x17, "230431120000Z"), false},
                    ValidityCase{"empty", Hex("17 00"), false},
                    ValidityCase{"four_digit_year", Text(0x17, "20230101120000Z"), false}),
    Name);

// Four year digits allow the full leap year rule: 1900 is divisible by 100 but not by 400 and has
// no 29 February, while 2000 has one. Year 0000 is refused and 0001 is the lowest accepted.
INSTANTIATE_TEST_SUITE_P(
    GeneralizedTimes, TypeRules,
    testing::Values(ValidityCase{"plain", Text(0x18, "20230101120000Z"), true},
                    ValidityCase{"year_0000", Text(0x18, "00000101000000Z"), false},
                    ValidityCase{"year_0001", Text(0x18, "00010101000000Z"), true},
                    ValidityCase{"feb29_1900", Text(0x18, "19000229000000Z"), false},
                    ValidityCase{"feb29_2000", Text(0x18, "20000229000000Z"), true},
                    ValidityCase{"feb29_2024", Text(0x18, "20240229000000Z"), true},
                    ValidityCase{"nov_31", Text(0x18, "20231131000000Z"), false},
                    ValidityCase{"fraction", Text(0x18, "20230101120000.123Z"), true},
                    ValidityCase{"two_digit_year", Text(0x18, "230101120000Z"), false}),
    Name);

// The regular-expression engine recurses per character; a hostile fraction
// must neither crash it nor change the verdict.
TEST(TimeRule, VeryLongFractionsKeepTheirVerdict) {
  const std::string head = "20230101120000.";
  // The digits do not end in 0, so the fraction is valid by itself and each line below gets its
  // verdict from what is appended.
  const std::string digits(200000, '5');
  EXPECT_TRUE(Parse(Text(0x18, head + digits + "Z"))->Validate());
  // The deciding character comes after 200000 good digits, so a check that gave up early or looked
  // at part of the fraction would return the wrong verdict. The next two lines do the same with a
  // letter and a second point.
  EXPECT_FALSE(Parse(Text(0x18, head + digits + "0Z"))->Validate());
  EXPECT_FALSE(Parse(Text(0x18, head + digits + "A5Z"))->Validate());
  EXPECT_FALSE(Parse(Text(0x18, head + digits + ".5Z"))->Validate());
  EXPECT_TRUE(Parse(Text(0x17, "230101120000." + digits + "1Z"))->Validate());
}

// ---- object identifier matching ----------------------------------------------------

struct OidCase {
  Bytes encoding;
  // The identifier as separate numbers. The first two share one encoded number, so this list has
  // one entry more than the encoding has numbers.
  std::vector<uint64_t> arcs;
  bool matches;
};

class MatchOid : public testing::TestWithParam<OidCase> {};

TEST_P(MatchOid, ComparesWithTheDerEncodingOfTheArcs) {
  auto element = Parse(GetParam().encoding);
  // The matching function belongs to the derived class, so the parsed element must really be an
  // object identifier. The assertion below ends the test before a null pointer could be used, and
  // element keeps the object alive meanwhile.
  const auto* oid = dynamic_cast<const CASN1ObjectId*>(element.get());
  ASSERT_NE(oid, nullptr);
  EXPECT_EQ(oid->MatchOID(GetParam().arcs), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(
    Arcs, MatchOid,
    testing::Values(OidCase{Hex("06 03 55 04 03"), {2, 5, 4, 3}, true},
                    OidCase{Hex("06 05 67 81 11 01 01"), {2, 23, 145, 1, 1}, true},
                    OidCase{Hex("06 05 67 81 11 01 02"), {2, 23, 145, 1, 2}, true},
                    OidCase{Hex("06 03 55 04 00"), {2, 5, 4, 0}, true},
                    OidCase{Hex("06 03 55 04 03"), {2, 5, 4}, false},
                    OidCase{Hex("06 03 55 04 03"), {2, 5, 4, 3, 0}, false},
                    OidCase{Hex("06 03 55 04 03"), {2, 5, 4, 4}, false},
                    OidCase{Hex("06 03 55 04 03"), {3, 1}, false},
                    OidCase{Hex("06 01 28"), {1, 0}, true},
                    OidCase{Hex("06 01 28"), {1, 40}, false},
                    // under the first arcs 0 and 1 the second is below 40: 1.40 is no other name for 2.0
                    OidCase{Hex("06 01 50"), {1, 40}, false},
                    OidCase{Hex("06 01 50"), {2, 0}, true},
                    OidCase{Hex("06 01 55"), {2}, false},
                    OidCase{Hex("06 08 2A 86 48 CE 3D 04 03 02"), {1, 2, 840, 10045, 4, 3, 2}, true},
                    // 2.100: first subidentifier 180 needs two bytes
                    OidCase{Hex("06 02 81 34"), {2, 100}, true},
                    // the largest arc: ten bytes of base 128
                    OidCase{Hex("06 0B 2A 81 FF FF FF FF FF FF FF FF 7F"), {1, 2, UINT64_MAX}, true},
                    // a second arc near 2^64 under the first arc 2 still encodes without wrapping
                    OidCase{Hex("06 0A 82 80 80 80 80 80 80 80 80 4F"), {2, UINT64_MAX}, true},
                    OidCase{Hex("06 01 4F"), {2, UINT64_MAX}, false}));

}  // namespace
