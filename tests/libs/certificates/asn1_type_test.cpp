// The DER element: what parses and what does not (with the exact error),
// the tree and its access errors, header measurement, byte order,
// comparison, copies, the nesting bound and the console trace.
#include <certificates/asn1_type.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <typeinfo>

#include "der_test_util.h"

using dertest::Bytes;
using dertest::Hex;

namespace {

// An empty range still gets a real pointer: the length alone must refuse it.
std::unique_ptr<CASN1Type> Parse(const Bytes& bytes) {
  static const unsigned char kNothing = 0;
  const unsigned char* data = bytes.empty() ? &kNothing : bytes.data();
  // The caller owns the element, but the element refers to the given bytes without copying them,
  // so they must outlive it.
  return std::unique_ptr<CASN1Type>(CASN1Type::TypeFactory(data, static_cast<uint32_t>(bytes.size()), 0));
}

const char* const kUnable = "CASN1Type: Constructor failed - unable to parse.";
const char* const kTooLarge = "Length field is too large.";

// Appends count filler bytes to a header written in hex. Nothing ties count to the length in the
// header, so the caller has to keep them equal, as in "04 7F" with 127.
Bytes WithContents(const std::string& header, size_t count) {
  Bytes bytes = Hex(header);
  bytes.resize(bytes.size() + count, 0xAB);
  return bytes;
}

// ---- what parses ---------------------------------------------------------------

struct ParseCase {
  // Becomes part of the generated test name, so it must be unique in the table and use letters,
  // digits and underscores.
  const char* name;
  Bytes bytes;
  const char* error;  // null: parses; else the invalid_argument text
};

class ParseTable : public testing::TestWithParam<ParseCase> {};

// A row with a null error passes when nothing is thrown. For the others just std::invalid_argument
// is caught, so an exception of an unrelated type fails the test too.
TEST_P(ParseTable, ParsesOrFailsWithTheExactText) {
  const ParseCase& c = GetParam();
  if (c.error == nullptr) {
    EXPECT_NO_THROW(Parse(c.bytes));
    return;
  }
  try {
    Parse(c.bytes);
    FAIL() << "parsed";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), c.error);
  }
}

// Two error texts are told apart. Five length octets that are present give the "too large" text,
// while 04 85 cut off right after the 85 gives the general one. In the last row the sub element's
// total is 6 + 0xFFFFFFFF, which would wrap to 5 in 32 bits and seem to fit the eight bytes
// available. In deep_failure_propagates the integer claims five bytes where two are left, and the
// error has to come up through two levels.
INSTANTIATE_TEST_SUITE_P(
    Encodings, ParseTable,
    testing::Values(
        ParseCase{"null", Hex("05 00"), nullptr},
        ParseCase{"sequence_of_integer", Hex("30 03 02 01 05"), nullptr},
        ParseCase{"empty_sequence", Hex("30 00"), nullptr},
        ParseCase{"short_length_127", WithContents("04 7F", 127), nullptr},
        ParseCase{"long_form_127", WithContents("04 81 7F", 127), nullptr},
        ParseCase{"non_minimal_long_form", Hex("04 81 02 AA BB"), nullptr},
        ParseCase{"four_length_octets", WithContents("04 84 00 00 01 00", 256), nullptr},
        ParseCase{"constructed_integer_parses", Hex("22 03 02 01 05"), nullptr},
        ParseCase{"indefinite_length", Hex("30 80 00 00"), kUnable},
        ParseCase{"five_length_octets", Hex("04 85 00 00 00 00 01 AA"), kTooLarge},
        ParseCase{"length_octet_ff", Hex("04 FF 00"), kUnable},
        ParseCase{"one_trailing_byte", Hex("05 00 00"), kUnable},
        ParseCase{"one_byte_short", Hex("04 02 AA"), kUnable},
        ParseCase{"empty", Bytes{}, kUnable},
        ParseCase{"identifier_only", Hex("05"), kUnable},
        ParseCase{"long_tag", Hex("1F 01 00"), kUnable},
        ParseCase{"length_octets_missing", Hex("04 82 01"), kUnable},
        ParseCase{"sub_element_overruns", Hex("30 05 02 04 01 02 03"), kUnable},
        ParseCase{"sub_element_long_tag", Hex("30 03 1F 01 00"), kUnable},
        ParseCase{"sub_element_indefinite", Hex("30 04 30 80 00 00"), kUnable},
        ParseCase{"sub_element_ff_length", Hex("30 02 04 FF"), kUnable},
        ParseCase{"sub_element_identifier_alone", Hex("30 01 05"), kUnable},
        ParseCase{"sub_element_length_octets_cut", Hex("30 02 04 85"), kUnable},
        ParseCase{"sub_element_five_length_octets", Hex("30 07 04 85 00 00 00 00 00"), kTooLarge},
        ParseCase{"deep_failure_propagates", Hex("30 06 31 04 02 05 01 02"), kUnable},
        ParseCase{"contents_length_overflows", Hex("30 08 04 84 FF FF FF FF 00 00"), kUnable}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(Asn1Type, NullBytesAreRefusedByConstructorAndFactory) {
  // The unary plus turns each lambda into a plain function pointer. Without it the two would have
  // different types and could not share one braced list.
  for (auto build : {+[] { CASN1Type element(nullptr, 2, 0); }, +[] { delete CASN1Type::TypeFactory(nullptr, 2, 0); }}) {
    try {
      build();
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "CASN1Type: Constructor failed - NULL byte string.");
    }
  }
}

// ---- the tree and access errors -------------------------------------------------

TEST(Asn1Type, PrimitiveElementHasHeaderAndContentsOnly) {
  const Bytes bytes = Hex("05 00");
  auto element = Parse(bytes);
  EXPECT_EQ(element->Tag(), 5u);
  EXPECT_TRUE(element->IsPrimitive());
  EXPECT_EQ(element->ContentsLength(), 0u);
  // Counting the sub elements of a primitive element gives zero, whereas asking for one by index
  // throws.
  EXPECT_EQ(element->SubItemCount(), 0u);
  EXPECT_EQ(element->RawData(), bytes.data());
  EXPECT_EQ(element->RawDataLength(), 2u);
}

TEST(Asn1Type, ConstructedElementBuildsOneSubElementPerEncoding) {
  const Bytes bytes = Hex("30 03 02 01 05");
  auto element = Parse(bytes);
  EXPECT_EQ(element->Tag(), 16u);
  EXPECT_TRUE(element->IsConstructed());
  EXPECT_EQ(element->Class(), CASN1Type::Universal);
  ASSERT_EQ(element->SubItemCount(), 1u);
  const CASN1Type* integer = element->GetASN1Object({0});
  EXPECT_EQ(integer, element->SubItemValue(0));
  EXPECT_EQ(integer->Tag(), 2u);
  EXPECT_EQ(integer->ContentsLength(), 1u);
  // Contents point into the caller's buffer: two bytes of outer header and two of inner header put
  // the integer's value at offset 4.
  EXPECT_EQ(std::get<0>(integer->Contents()), bytes.data() + 4);
  EXPECT_EQ(integer->GetByte(0), 0x05);
  EXPECT_EQ(element->GetASN1Object({}), element.get());
}

// Runs the action and compares the text of the exception it throws. An exception of an unrelated
// type is not caught here and fails the calling test. FAIL() returns from this helper alone, so
// the caller goes on with its next check.
template <typename Exception>
void ExpectThrowWithText(const std::function<void()>& action, const char* text) {
  try {
    action();
    FAIL() << "no exception, expected " << text;
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), text);
  }
}

TEST(Asn1Type, AccessOutsideTheTreeThrowsTheStandardErrors) {
  const Bytes bytes = Hex("30 03 02 01 05");
  auto element = Parse(bytes);
  const CASN1Type* integer = element->SubItemValue(0);
  // The first 0 reaches the integer, and the second asks that primitive element for a sub element,
  // so the error differs from the one for a bad index in a constructed element.
  ExpectThrowWithText<std::out_of_range>([&] { element->GetASN1Object({0, 0}); },
                                         "A primitive object has no sub data objects.");
  ExpectThrowWithText<std::out_of_range>([&] { integer->SubItemValue(0); },
                                         "A primitive object has no sub data objects.");
  ExpectThrowWithText<std::out_of_range>([&] { element->SubItemValue(1); }, "invalid vector subscript");
  ExpectThrowWithText<std::out_of_range>([&] { element->GetASN1Object({1}); }, "invalid vector subscript");
  ExpectThrowWithText<std::out_of_range>([&] { integer->GetByte(1); }, "Index in component out of range");
  ExpectThrowWithText<std::out_of_range>([&] { GetByte(integer->Contents(), 1); }, "Index in component out of range");
  // Index 0 lies within the stated length of 4, so it is the null pointer that must be refused
  // here, not the index.
  ExpectThrowWithText<std::invalid_argument>([&] { GetByte(ASN1Component(nullptr, 4), 0); }, "Null component.");
}

TEST(Asn1Type, FactoryPicksTheClassByIdentifierOctet) {
  struct Row {
    unsigned char identifier;
    // A std::type_info cannot be copied, so the row holds a reference to the object that typeid
    // yields.
    const std::type_info& type;
  };
  // The top two bits give the class and are decided first: 0x41 is an application element although
  // its low five bits are those of a boolean. For universal identifiers the constructed bit does
  // not change the choice, as 0x03 and 0x23 or 0x10 and 0x30 show. Universal tags without a class
  // of their own, such as 0x1E, yield the base class.
  const Row rows[] = {
      {0x01, typeid(CASN1Boolean)},       {0x02, typeid(CASN1Integer)},         {0x03, typeid(CASN1Bitstring)},
      {0x23, typeid(CASN1Bitstring)},     {0x04, typeid(CASN1Octetstring)},     {0x05, typeid(CASN1Null)},
      {0x06, typeid(CASN1ObjectId)},      {0x0A, typeid(CASN1Enum)},            {0x0C, typeid(CASN1UTF8String)},
      {0x30, typeid(CASN1Sequence)},      {0x10, typeid(CASN1Sequence)},        {0x31, typeid(CASN1Set)},
      {0x13, typeid(CASN1PrintableString)}, {0x16, typeid(CASN1IA5String)},    {0x17, typeid(CASN1UTCTime)},
      {0x18, typeid(CASN1GeneralizedTime)}, {0x00, typeid(CASN1Type)},         {0x1E, typeid(CASN1Type)},
      {0x14, typeid(CASN1Type)},          {0x41, typeid(CASN1Application)},     {0x7E, typeid(CASN1Application)},
      {0x80, typeid(CASN1ContextSpecific)}, {0xA3, typeid(CASN1ContextSpecific)}, {0xC2, typeid(CASN1Private)},
  };
  for (const Row& row : rows) {
    // A zero length parses for primitive and constructed identifiers alike, so one form of
    // encoding serves all rows.
    const Bytes bytes{row.identifier, 0x00};
    auto element = Parse(bytes);
    // Through a reference to the polymorphic base, typeid gives the dynamic type. It demands the
    // exact class, where a dynamic_cast would also accept a derived one.
    const auto& parsed = *element;
    EXPECT_EQ(typeid(parsed), row.type) << std::hex << int{row.identifier};
  }
}

// ---- header measurement ---------------------------------------------------------

TEST(Asn1Type, StaticHeaderMeasurement) {
  using L = ASN1Length;
  EXPECT_EQ(CASN1Type::ExtractTagFieldLength(Hex("30").data()), L(true, 1));
  // BF has its low five bits all set, which announces a tag continued in further octets; that form
  // is refused.
  EXPECT_EQ(CASN1Type::ExtractTagFieldLength(Hex("BF").data()), L(false, 0));
  EXPECT_EQ(CASN1Type::ExtractLengthFieldLength(Hex("7F").data()), L(true, 1));
  // These rows measure the length field, not the contents. 80 is a field of one octet even though
  // it states no length, and FE gives 1 + 126 = 127 without any limit on the number of octets. The
  // limit shows up in ExtractContentsLength, which throws for five.
  EXPECT_EQ(CASN1Type::ExtractLengthFieldLength(Hex("80").data()), L(true, 1));
  EXPECT_EQ(CASN1Type::ExtractLengthFieldLength(Hex("84").data()), L(true, 5));
  EXPECT_EQ(CASN1Type::ExtractLengthFieldLength(Hex("FE").data()), L(true, 127));
  EXPECT_EQ(CASN1Type::ExtractLengthFieldLength(Hex("FF").data()), L(false, 0));
  EXPECT_EQ(CASN1Type::ExtractContentsLength(Hex("04 05").data()), L(true, 5));
  // The result leaves the header out: 01 F4 is 256 + 244 = 500, while the whole element would take
  // 504 bytes.
  EXPECT_EQ(CASN1Type::ExtractContentsLength(Hex("04 82 01 F4").data()), L(true, 500));
  EXPECT_EQ(CASN1Type::ExtractContentsLength(Hex("04 80").data()), L(false, 0));
  EXPECT_EQ(CASN1Type::ExtractContentsLength(Hex("04 FF").data()), L(false, 0));
  EXPECT_EQ(CASN1Type::ExtractContentsLength(Hex("1F 05").data()), L(false, 0));
  ExpectThrowWithText<std::invalid_argument>(
      [] { CASN1Type::ExtractContentsLength(Hex("04 85 00 00 00 00 01").data()); }, kTooLarge);
}

// ---- byte order ----------------------------------------------------------------------

TEST(Asn1Type, SwitchEndianReversesTheLowBytes) {
  EXPECT_EQ(CASN1Type::SwitchEndian(0x030201u, 3), 0x010203u);
  EXPECT_EQ(CASN1Type::SwitchEndian(0x04030201u, 4), 0x01020304u);
  EXPECT_EQ(CASN1Type::SwitchEndian(0x0201u, 2), 0x0102u);
  // With a length of 1 or 0 the value comes back whole, including the bytes above that length:
  // 0x1234 stays 0x1234.
  EXPECT_EQ(CASN1Type::SwitchEndian(0x1234u, 1), 0x1234u);
  EXPECT_EQ(CASN1Type::SwitchEndian(0x1234u, 0), 0x1234u);
  ExpectThrowWithText<std::invalid_argument>([] { CASN1Type::SwitchEndian(1u, 5); },
                                             "Length is larger than target size.");
  Bytes buffer = Hex("01 02 03 04 05");
  // The buffer form reverses in place and is not bound to four bytes. With an odd count the middle
  // byte, here 03, keeps its position.
  CASN1Type::SwitchEndian(buffer.data(), 5);
  EXPECT_EQ(buffer, Hex("05 04 03 02 01"));
  ExpectThrowWithText<std::invalid_argument>([] { CASN1Type::SwitchEndian(nullptr, 2); },
                                             "SwitchEndian: NULL I/O buffer.");
}

// ---- comparison --------------------------------------------------------------------------

struct OrderCase {
  // Both encodings must parse, and this one must sort strictly before the other, since the test
  // expects inequality as well as order.
  Bytes smaller;
  Bytes larger;
};

class Ordering : public testing::TestWithParam<OrderCase> {};

TEST_P(Ordering, AllSixOperatorsAgree) {
  const Bytes& a = GetParam().smaller;
  const Bytes& b = GetParam().larger;
  // Both elements refer to the bytes of the test parameter, which outlives them.
  auto x = Parse(a), y = Parse(b);
  EXPECT_TRUE(*x < *y);
  EXPECT_TRUE(*x <= *y);
  EXPECT_TRUE(*x != *y);
  EXPECT_FALSE(*x == *y);
  EXPECT_FALSE(*x > *y);
  EXPECT_FALSE(*x >= *y);
  EXPECT_TRUE(*y > *x);
  EXPECT_TRUE(*y >= *x);
}

INSTANTIATE_TEST_SUITE_P(Encodings, Ordering,
                         testing::Values(OrderCase{Hex("04 01 01"), Hex("04 02 01 00")},     // second byte decides
                                         OrderCase{Hex("04 01 7F"), Hex("04 01 80")},        // bytes are unsigned
                                         OrderCase{Hex("02 01 05"), Hex("30 03 02 01 05")},  // identifier first
                                         OrderCase{Hex("30 00"), Hex("31 00")}));

TEST(Asn1Type, EqualBytesCompareEqualWhereverTheyLie) {
  const Bytes a = Hex("30 03 02 01 05");
  // A separate vector with equal contents, so equality cannot come from comparing addresses.
  const Bytes b = a;
  auto x = Parse(a), y = Parse(b);
  EXPECT_TRUE(*x == *y);
  EXPECT_TRUE(*x <= *y);
  EXPECT_TRUE(*x >= *y);
  EXPECT_FALSE(*x < *y);
  EXPECT_FALSE(*x != *y);
}

// ---- copies ----------------------------------------------------------------------------------

TEST(Asn1Type, CopyParsesTheSameBytesIntoItsOwnTree) {
  const Bytes bytes = Hex("30 06 02 01 05 04 01 AA");
  auto original = Parse(bytes);
  // The factory returns a base pointer, and the cast reaches the concrete class so that its own
  // copy constructor runs. It relies on identifier 0x30 yielding a CASN1Sequence; otherwise the
  // null result would be dereferenced.
  auto copy = std::make_unique<CASN1Sequence>(*dynamic_cast<const CASN1Sequence*>(original.get()));
  EXPECT_EQ(copy->RawData(), original->RawData());
  ASSERT_EQ(copy->SubItemCount(), 2u);
  EXPECT_NE(copy->SubItemValue(0), original->SubItemValue(0));
  EXPECT_TRUE(*copy == *original);
  // Destroying the original first shows that the copy's sub elements are its own. The bytes are
  // still shared and stay alive until the end of the test.
  original.reset();
  EXPECT_EQ(copy->SubItemValue(1)->GetByte(0), 0xAA);
  EXPECT_TRUE(copy->Validate());
}

// ---- nesting bound -----------------------------------------------------------------------

Bytes NestedSequences(int levels) {
  Bytes inner = Hex("30 00");
  // Starts at 1 because the empty sequence is already one level: three levels give 30 04 30 02 30
  // 00.
  for (int i = 1; i < levels; ++i) inner = dertest::Tlv(0x30, inner);
  return inner;
}

TEST(Asn1Type, NestingUpToTheBoundParsesAndValidates) {
  const Bytes bytes = NestedSequences(CASN1Type::MAX_NESTING_DEPTH);
  auto element = Parse(bytes);
  EXPECT_TRUE(element->Validate());
  const CASN1Type* innermost = element.get();
  // The outermost element counts as the first level. The loop stops at the empty innermost
  // sequence, so the final count shows that each level was built and none was cut off silently.
  int levels = 1;
  while (innermost->SubItemCount() == 1) {
    innermost = innermost->SubItemValue(0);
    ++levels;
  }
  EXPECT_EQ(levels, CASN1Type::MAX_NESTING_DEPTH);
}

TEST(Asn1Type, NestingBeyondTheBoundIsRefused) {
  // Refusal must hold beyond the first level past the bound too, and it uses the same text as
  // malformed input, so callers cannot tell the two apart by the message.
  for (int levels : {CASN1Type::MAX_NESTING_DEPTH + 1, CASN1Type::MAX_NESTING_DEPTH + 2}) {
    const Bytes bytes = NestedSequences(levels);
    ExpectThrowWithText<std::invalid_argument>([&] { Parse(bytes); }, kUnable);
  }
}

// A file of nothing but nested headers, as an attacker would write it: one
// 4-byte long-form header per level, the innermost empty.
TEST(Asn1Type, DeepHeaderOnlyFileIsRefusedWithoutExhaustingTheStack) {
  constexpr uint32_t kLevels = 200000;
  // Six bytes per level (identifier, 84 and four length octets) plus two for the innermost empty
  // sequence: 200000 * 6 + 2 = 1200002.
  Bytes bytes(size_t{kLevels} * 6 + 2);
  for (uint32_t level = 0; level < kLevels; ++level) {
    // Each level contains everything after its own header: 1199996 bytes at level 0 and 2 at the
    // last one, just the final 30 00. All lengths agree with each other, so depth is the one
    // reason left to refuse the input.
    const uint32_t contents = static_cast<uint32_t>(bytes.size()) - (level + 1) * 6;
    unsigned char* header = bytes.data() + size_t{level} * 6;
    header[0] = 0x30;
    header[1] = 0x84;
    header[2] = static_cast<unsigned char>(contents >> 24);
    header[3] = static_cast<unsigned char>(contents >> 16);
    header[4] = static_cast<unsigned char>(contents >> 8);
    header[5] = static_cast<unsigned char>(contents);
  }
  bytes[bytes.size() - 2] = 0x30;
  bytes[bytes.size() - 1] = 0x00;
  ExpectThrowWithText<std::invalid_argument>([&] { Parse(bytes); }, kUnable);
}

// ---- console trace -------------------------------------------------------------------------

// The switch is read once per process, so each setting runs in a fresh
// process of its own (death tests in the thread-safe style re-execute the
// test program); the child prints what the parse wrote and exits.
void TraceChild(const char* value, const Bytes& bytes) {
  // An absent variable and an empty one are separate cases. A null value removes any setting
  // inherited from the environment, while the last argument of setenv makes it replace an existing
  // one.
  if (value) {
    setenv("CONSOLE_DIAGNOSTICS", value, 1);
  } else {
    unsetenv("CONSOLE_DIAGNOSTICS");
  }
  // Capturing has to start before the parse, or its lines would go straight to standard output and
  // be lost to the check.
  testing::internal::CaptureStdout();
  try {
    // A failed parse is part of the test as well: the exception is swallowed so that the lines
    // written before it still get reported.
    Parse(bytes);
  } catch (const std::exception&) {
  }
  const std::string out = testing::internal::GetCapturedStdout();
  // Death tests match against standard error, so the captured text is sent there. The brackets
  // make an empty capture visible as "[]".
  std::fprintf(stderr, "[%s]", out.c_str());
  // The child must end here with code 0, because EXPECT_EXIT fails if the statement returns.
  std::exit(0);
}

class TraceSwitch : public testing::Test {
 protected:
  // Has to be set before the first EXPECT_EXIT of a test. A child that was merely forked would
  // inherit a switch already read by an earlier parse in this process, and the new setting would
  // have no effect.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TraceSwitch, OffWhenAbsentOrStartingWithZero) {
  // The cast gives the null entry the type const char*, which the braced list needs to have one
  // common type. "0x" shows that the first character alone turns the trace off.
  for (const char* value : {static_cast<const char*>(nullptr), "", "0", "0x"}) {
    // A primitive element and a constructed one, whose parse has lines of its own.
    for (const char* bytes : {"05 00", "30 03 02 01 05"}) {
      EXPECT_EXIT(TraceChild(value, Hex(bytes)), testing::ExitedWithCode(0), "^\\[\\]$")
          << (value ? value : "(absent)") << " " << bytes;
    }
  }
}

TEST_F(TraceSwitch, OnWritesHeaderAndClosingLines) {
  for (const char* value : {"1", "yes"}) {
    // The outer line comes before the line of its sub element, which is indented by two spaces,
    // and the closing lines follow. Addresses change from run to run, so any hex number is
    // accepted, while the anchors at both ends make any additional output fail.
    EXPECT_EXIT(TraceChild(value, Hex("30 03 02 01 05")), testing::ExitedWithCode(0),
                "^\\[Class=Universal \\(0\\), Primitive=false, Tag=Sequence/Sequence of \\(16\\), Raw=0x[0-9a-f]+, "
                "Raw Length=5\\.\n"
                "  Class=Universal \\(0\\), Primitive=true, Tag=Integer \\(2\\), Raw=0x[0-9a-f]+, Raw Length=3\\.\n"
                "  Header length=2\\.\n"
                "Total length=2 \\+ 0\\.\n\\]$");
  }
}

TEST_F(TraceSwitch, InvalidSubElementIsMarked) {
  // The integer claims five contents bytes and two are left, so the parse throws after the marker
  // and no total line follows. The identifier A1 is context specific, and its tag is printed as a
  // bare number without a type name.
  EXPECT_EXIT(TraceChild("1", Hex("A1 04 02 05 01 02")), testing::ExitedWithCode(0),
              "^\\[Class=Context Specific \\(2\\), Primitive=false, Tag=1, Raw=0x[0-9a-f]+, Raw Length=6\\.\n"
              "  Header length=2\\.\n"
              "  INVALID DATA OBJECT!\n\\]$");
}

}  // namespace
