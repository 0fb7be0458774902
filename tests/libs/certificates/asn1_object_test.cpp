// The encoded object: total lengths from headers, exactly one element,
// path access, copies and assignment over other bytes, validation.
#include <certificates/asn1_object.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "der_test_util.h"

using dertest::Bytes;
using dertest::Hex;

namespace {

// The header holds just the identifier and length octets. The expected total counts those octets
// plus the contents they announce, and (false, 0) stands for a header that gives no usable total.
struct TotalLengthCase {
  Bytes header;
  ASN1Length expected;
};

class TotalLength : public testing::TestWithParam<TotalLengthCase> {};

TEST_P(TotalLength, ReadFromTheHeaderAlone) {
  Bytes header = GetParam().header;
  header.resize(8, 0);  // the function may look at up to six bytes
  EXPECT_EQ(CASN1Object::ExtractTotalLength(header.data()), GetParam().expected);
}

// The total is identifier, length field and contents together: 30 82 01 F4 gives 1 + 3 + 500 =
// 504, and 30 81 80 gives 1 + 2 + 128 = 131. The last row is the largest total that fits 32 bits,
// 6 + 0xFFFFFFF9 = 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(Headers, TotalLength,
                         testing::Values(TotalLengthCase{Hex("30 82 01 F4"), ASN1Length(true, 504)},
                                         TotalLengthCase{Hex("04 05"), ASN1Length(true, 7)},
                                         TotalLengthCase{Hex("30 7F"), ASN1Length(true, 129)},
                                         TotalLengthCase{Hex("30 81 80"), ASN1Length(true, 131)},
                                         TotalLengthCase{Hex("30 84 00 00 00 10"), ASN1Length(true, 22)},
                                         TotalLengthCase{Hex("30 80"), ASN1Length(false, 0)},
                                         TotalLengthCase{Hex("30 FF"), ASN1Length(false, 0)},
                                         TotalLengthCase{Hex("1F 01"), ASN1Length(false, 0)},
                                         // a total beyond 32 bits is no element, not a wrapped small length
                                         TotalLengthCase{Hex("30 84 FF FF FF FF"), ASN1Length(false, 0)},
                                         TotalLengthCase{Hex("30 84 FF FF FF F9"), ASN1Length(true, 0xFFFFFFFF)}));

// The five octets encode just the value 1, so it is the number of length octets that is refused,
// and by an exception instead of the (false, 0) result.
TEST(Asn1Object, FiveLengthOctetsThrow) {
  const Bytes header = Hex("30 85 00 00 00 00 01");
  try {
    CASN1Object::ExtractTotalLength(header.data());
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Length field is too large.");
  }
}

TEST(Asn1Object, MustBeExactlyOneElement) {
  // The outer header announces three contents bytes, so the element ends after five. Passing 6
  // leaves the final 00 over and must fail; passing 5 takes the same bytes as one element.
  const Bytes bytes = Hex("30 03 02 01 05 00");
  try {
    CASN1Object object(bytes.data(), 6);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "CASN1Type: Constructor failed - unable to parse.");
  }
  CASN1Object object(bytes.data(), 5);
  // The empty path names the outermost element, and each number in a path picks a sub element one
  // level further down.
  EXPECT_EQ(object.GetASN1Object({})->Tag(), 16u);
  EXPECT_EQ(object.GetASN1Object({0})->Tag(), 2u);
  EXPECT_EQ(object.RawData(), bytes.data());
  EXPECT_EQ(object.RawDataLength(), 5u);
}

TEST(Asn1Object, NullBytesAreRefused) {
  try {
    CASN1Object object(nullptr, 5);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "CASN1Object: Constructor failed - NULL byte string.");
  }
}

TEST(Asn1Object, CopySharesBytesButNotElements) {
  const Bytes bytes = Hex("30 06 02 01 05 04 01 AA");
  // The source lives on the heap so that it can be destroyed before the copy is read for the last
  // time.
  auto source = std::make_unique<CASN1Object>(bytes.data(), 8);
  CASN1Object copy(*source);
  EXPECT_TRUE(copy == *source);
  EXPECT_EQ(copy.RawData(), source->RawData());
  EXPECT_NE(copy.GetASN1Object({0}), source->GetASN1Object({0}));
  {
    // When this copy dies at the end of the block it must release its own elements and leave those
    // of the source usable.
    CASN1Object second(*source);
  }
  EXPECT_EQ(source->GetASN1Object({1})->GetByte(0), 0xAA);
  source.reset();
  EXPECT_EQ(copy.GetASN1Object({1})->GetByte(0), 0xAA);
}

TEST(Asn1Object, AssignmentMovesToTheOtherBytes) {
  const Bytes first = Hex("30 03 02 01 05");
  const Bytes second = Hex("30 03 02 01 07");
  CASN1Object object(first.data(), 5);
  const CASN1Object other(second.data(), 5);
  EXPECT_TRUE(object < other);
  object = other;
  EXPECT_EQ(object.RawData(), second.data());
  EXPECT_TRUE(object == other);
  EXPECT_EQ(object.GetASN1Object({0})->GetByte(0), 0x07);
  // Self-assignment must keep the tree: releasing the old elements before reading the right-hand
  // side would break the access below.
  object = object;
  EXPECT_EQ(object.GetASN1Object({0})->GetByte(0), 0x07);
}

TEST(Asn1Object, ComparisonOperatorsFollowTheBytes) {
  const Bytes a = Hex("04 01 01"), b = Hex("04 02 01 00");
  const CASN1Object x(a.data(), 3), y(b.data(), 4);
  EXPECT_TRUE(x < y);
  EXPECT_TRUE(x <= y);
  EXPECT_TRUE(y > x);
  EXPECT_TRUE(y >= x);
  EXPECT_TRUE(x != y);
  EXPECT_FALSE(x == y);
  EXPECT_FALSE(y < x);
  // The same bytes at another address, so the checks on z show that contents are compared and not
  // pointers.
  const Bytes same = a;
  const CASN1Object z(same.data(), 3);
  EXPECT_TRUE(x >= z);
  EXPECT_TRUE(x <= z);
  EXPECT_FALSE(x > z);
}

TEST(Asn1Object, ValidateWalksTheWholeTree) {
  // The inner integer 02 02 00 01 has a redundant leading zero. The lengths are still consistent,
  // so construction succeeds and the verdict has to come from the sub element.
  const Bytes bad = Hex("30 04 02 02 00 01"), good = Hex("30 03 02 01 01");
  EXPECT_FALSE(CASN1Object(bad.data(), 6).Validate());
  EXPECT_TRUE(CASN1Object(good.data(), 5).Validate());
}

}  // namespace
