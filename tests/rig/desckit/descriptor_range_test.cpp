/*
 * Checks how descriptor ranges and their iterators step through USB descriptors by each one's
 * length byte. Hand-written byte arrays and the shared fixtures are copied to the heap, viewed as
 * a range, and compared with expected byte offsets, counts and error texts. Two kinds of walk are
 * told apart: validity walks such as Count, GetAll and ValidUntil stop before a bad descriptor,
 * while stepping an iterator, indexing and FindFirst throw on a zero length. The parameterized
 * suite at the end repeats the validity checks over corrupted copies of both large fixtures.
 */
#include <gtest/gtest.h>

#include <corekit/exceptions.h>
#include <desckit/descriptor_range.h>

#include <memory>
#include <string>

#include "fixtures.h"

using namespace desckit_fixtures;

namespace {

// An exact-size heap copy, so that a read one byte past the end is caught by
// the address sanitizer.
struct HeapBytes {
  explicit HeapBytes(const Bytes& bytes) : size(bytes.size()), data(new uint8_t[bytes.size() ? bytes.size() : 1]) {
    std::copy(bytes.begin(), bytes.end(), data.get());
  }
  // An empty buffer is passed as null with length 0, although one byte is allocated for it. The
  // cast would wrap sizes above 65535; the largest fixture used here has 135 bytes.
  CDescriptorRange Range() const { return CDescriptorRange(size ? data.get() : nullptr, static_cast<unsigned short>(size)); }
  size_t size;
  std::unique_ptr<uint8_t[]> data;
};

// Both arguments must refer to the same buffer. An iterator before the start would turn into a
// huge unsigned value and fail the comparisons.
uint64_t Offset(const CDescriptorRange& range, const CDescriptorRangeIterator& it) {
  return static_cast<uint64_t>(it.Bytes() - range.Bytes());
}

// Returns the message as a string, so that EXPECT_EQ compares text and not pointers. Other
// exception types pass through and fail the test.
std::string ThrownText(const std::function<void()>& action) {
  try {
    action();
  } catch (const KXRunTimeException& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

const char* const kOutOfRange = "Invalid Descriptor Range Iterator: out of range.";
const char* const kZeroLength = "Invalid descriptor:  bLength must be greater than 0.";

}  // namespace

TEST(DescriptorRange, EmptyRangeAndTheInvariant) {
  CDescriptorRange empty;
  EXPECT_EQ(empty.begin(), empty.end());
  EXPECT_EQ(empty.Count(), 0);
  EXPECT_TRUE(empty.Valid());
  EXPECT_TRUE(empty.GetAll()->empty());
  EXPECT_EQ(empty[0], nullptr);

  // A range has both a pointer and a length or neither: length 0 drops the pointer, and a null
  // pointer drops the length.
  uint8_t bytes[9] = {};
  CDescriptorRange zeroLength(bytes, 0);
  EXPECT_EQ(zeroLength.Bytes(), nullptr);
  CDescriptorRange nullData(nullptr, 9);
  EXPECT_EQ(nullData.Length(), 0);
  EXPECT_TRUE(nullData.IsEmpty());
  EXPECT_EQ(ThrownText([&] { auto it = empty.begin(); ++it; }), kOutOfRange);
}

TEST(DescriptorRange, WalksTheConfigurationDescriptorByDescriptor) {
  HeapBytes config(kConfig);
  const CDescriptorRange range = config.Range();
  EXPECT_TRUE(range.Valid());
  EXPECT_EQ(range.Count(), kConfigOffsets.size());
  EXPECT_EQ(range.Count(4), 4);
  EXPECT_EQ(range.Count(5), 4);
  EXPECT_EQ(range.Count(0x30), 4);
  EXPECT_EQ(range.Count(0x0B), 1);
  EXPECT_EQ(range.Count(0), 0) << "type 0 is a type like any other: none here";
  EXPECT_EQ(Offset(range, range.FindFirst(5)), 26u);
  EXPECT_EQ(range.FindFirst(0x0F), range.end());
  for (size_t n = 0; n < kConfigOffsets.size(); ++n) {
    EXPECT_EQ(reinterpret_cast<uint8_t*>(range[n]) - range.Bytes(), kConfigOffsets[n]) << n;
  }
  CDescriptorRangeIterator it = range.begin();
  // Fifteen steps land exactly on the end without throwing; only a step from the end is an error.
  EXPECT_EQ(it + kConfigOffsets.size(), range.end());
  // Iterator difference counts bytes, not descriptors: 9 + 8 + 9 = 26.
  EXPECT_EQ((it + 3) - it, 26);
  const CDescriptorRangeIterator old = it++;
  EXPECT_EQ(old, range.begin());
  EXPECT_EQ(Offset(range, it), 9u);
  EXPECT_EQ(it.Remaining(), kConfig.size() - 9);
}

TEST(DescriptorRange, ZeroLengthStopsTheValidPartAndThrowsWhenStepped) {
  // A 9-byte configuration descriptor followed by a descriptor with bLength 0.
  HeapBytes bytes({0x09, 0x02, 0x0D, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x00, 0x04, 0x00, 0x00});
  const CDescriptorRange range = bytes.Range();
  EXPECT_EQ(Offset(range, range.ValidUntil()), 9u);
  EXPECT_FALSE(range.Valid());
  EXPECT_EQ(range.Count(), 1);
  EXPECT_EQ(range.GetAll()->size(), 1u);
  // Moving onto the zero-length descriptor at offset 9 is allowed; the step away from it throws.
  EXPECT_EQ(ThrownText([&] { auto it = range.begin() + 1; ++it; }), kZeroLength);
  // Index 2 can only be reached by stepping over the descriptor at index 1, which has length 0.
  EXPECT_EQ(ThrownText([&] { (void)range[2]; }), kZeroLength);
  EXPECT_EQ(ThrownText([&] { (void)range.FindFirst(0x05); }), kZeroLength);
}

TEST(DescriptorRange, OverlongLastDescriptorEndsTheWalkAtTheEnd) {
  HeapBytes bytes({0x09, 0x02, 0x10, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04, 0x00, 0x00});
  const CDescriptorRange range = bytes.Range();
  auto it = range.begin() + 1;
  EXPECT_EQ(it.Readable(), 4u);  // bLength 9, but only 4 bytes are held
  EXPECT_EQ(it.As<_USB_INTERFACE_DESCRIPTOR>(), nullptr);
  // A step longer than the remaining bytes is cut to the end: 4 bytes are left at offset 9, so the
  // iterator stops at 13 instead of 18 and does not throw.
  ++it;
  EXPECT_EQ(it, range.end());
  EXPECT_FALSE(range.Valid());
  EXPECT_EQ(Offset(range, range.ValidUntil()), 9u);
  EXPECT_EQ(range.Count(4), 0);  // the cut interface is not part of the valid range
  EXPECT_EQ(ThrownText([&] { auto end = range.end(); ++end; }), kOutOfRange);
}

TEST(DescriptorRange, SubRangesCutByTypeAndByPredicate) {
  HeapBytes config(kConfig);
  const CDescriptorRange range = config.Range();
  const auto interfaces = range.GetAll(4);
  ASSERT_EQ(interfaces->size(), 4u);
  const uint16_t interfaceOffsets[] = {17, 44, 53, 75};
  for (size_t i = 0; i < 4; ++i) {
    // GetAll by type yields single descriptors of 9 bytes each, unlike the runs below, which also
    // take in what follows the interface.
    EXPECT_EQ((*interfaces)[i].Bytes() - range.Bytes(), interfaceOffsets[i]);
    EXPECT_EQ((*interfaces)[i].Length(), 9);
    EXPECT_TRUE((*interfaces)[i].SubRangeOf(range));
  }
  // One predicate: each run starts at an interface and reaches the next one.
  const auto isInterface = [](CDescriptorRangeIterator it) { return it.Type() == 4; };
  EXPECT_EQ(range.Count(isInterface), 4);
  const auto runs = range.GetSubRanges(CRangeSelector(CDescriptorRange::Predicate(isInterface)));
  ASSERT_EQ(runs->size(), 4u);
  EXPECT_EQ((*runs)[0].Length(), 44 - 17);
  // The last run finds no further interface and extends to the end of the range, 110 - 75 = 35
  // bytes.
  EXPECT_EQ((*runs)[3].Length(), kConfig.size() - 75);
  // The first descriptor of a run is never tested by the finish finder.
  const CDescriptorRange first = range.SubRange(DescriptorType(4), DescriptorType(4));
  EXPECT_EQ(first.Bytes() - range.Bytes(), 17);
  EXPECT_EQ(first.Length(), 44 - 17);
}

TEST(DescriptorRange, EqualityAndContainment) {
  HeapBytes a(kTwoInterfaces), b(kTwoInterfaces);
  // The two buffers are separate allocations, so equality has to compare contents and not
  // addresses.
  EXPECT_EQ(a.Range(), b.Range());
  EXPECT_NE(a.Range(), CDescriptorRange(a.data.get(), 18));
  EXPECT_EQ(CDescriptorRange(), CDescriptorRange(nullptr, 5));
  EXPECT_NE(CDescriptorRange(), a.Range());
  const CDescriptorRange inner(a.data.get() + 9, 18);
  EXPECT_TRUE(inner.SubRangeOf(a.Range()));
  EXPECT_FALSE(a.Range().SubRangeOf(inner));
  // Starting inside is not enough: 20 + 18 = 38 lies beyond the 36 bytes held.
  EXPECT_FALSE(CDescriptorRange(a.data.get() + 20, 18).SubRangeOf(a.Range()));
}

// The iterators used stand at offsets 9 and 26. Reversed, 9 - 26 = -17 would become a length of
// 65519 in 16 bits.
TEST(DescriptorRange, RangeBetweenIteratorsIsEmptyUnlessEndFollowsBegin) {
  HeapBytes config(kConfig);
  const CDescriptorRange range = config.Range();
  const auto second = range.begin() + 1, fourth = range.begin() + 3;
  EXPECT_EQ(CDescriptorRange(second, fourth).Length(), 26 - 9);
  // Reversed iterators would give a negative distance taken as 16 bits.
  EXPECT_TRUE(CDescriptorRange(fourth, second).IsEmpty());
  EXPECT_TRUE(CDescriptorRange(second, CDescriptorRangeIterator()).IsEmpty());
  CDescriptorRange resettable = range;
  resettable.Reset(fourth, second);
  EXPECT_TRUE(resettable.IsEmpty());
  resettable.Reset(second, fourth);
  EXPECT_EQ(resettable.Length(), 17);
}

TEST(DescriptorRange, TooShortDescriptorsAreFoundAndNeverReadAsTheirType) {
  // An interface descriptor with bLength 3: its type is readable, its
  // alternate setting (offset 3) is not.
  HeapBytes bytes({0x09, 0x02, 0x0C, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x03, 0x04, 0x00});
  const CDescriptorRange range = bytes.Range();
  // Validity concerns only the chain of lengths, and 9 + 3 = 12 ends exactly at the last byte.
  // FirstTooShort is the check that compares a length with the minimum for its type.
  EXPECT_TRUE(range.Valid());
  EXPECT_EQ(Offset(range, range.FirstTooShort()), 9u);
  const auto it = range.begin() + 1;
  EXPECT_EQ(it.Type(), 4);
  EXPECT_EQ(it.As<_USB_INTERFACE_DESCRIPTOR>(), nullptr);
  // The second argument is the fallback returned for an offset the descriptor does not cover.
  EXPECT_EQ(it.Byte(3, 0xEE), 0xEE);
  EXPECT_EQ(CDescriptorRange::MinimumLength(4), 9);
  EXPECT_EQ(CDescriptorRange::MinimumLength(0x24), 2);
}

// Every corrupt variant: the walks that stop where the errors would occur
// never throw, and whatever they return lies inside the valid part.
class CorruptRange : public ::testing::TestWithParam<Variant> {};

TEST_P(CorruptRange, ValidityWalksStayInsideTheBytes) {
  HeapBytes bytes(GetParam().bytes);
  const CDescriptorRange range = bytes.Range();
  const auto validEnd = range.ValidUntil();
  const uint64_t validBytes = Offset(range, validEnd);
  ASSERT_LE(validBytes, bytes.size);
  const unsigned short count = range.Count();
  const auto all = range.GetAll();
  EXPECT_EQ(all->size(), count);
  uint64_t covered = 0;
  for (const auto& sub : *all) {
    EXPECT_TRUE(sub.SubRangeOf(range));
    covered += sub.Length();
  }
  // The sub-ranges must add up to the whole valid part. With bLength 0 at descriptor 3 of kConfig,
  // three descriptors remain and 9 + 8 + 9 = 26, the offset where the valid part stops.
  EXPECT_EQ(covered, validBytes);
  for (unsigned char type : {0x02, 0x04, 0x05, 0x0B, 0x10, 0x30}) {
    EXPECT_LE(range.Count(type), count);
    EXPECT_EQ(range.GetAll(type)->size(), range.Count(type));
  }
  EXPECT_NO_THROW((void)range.FirstTooShort());
  // FindFirst walks with the iterator's checks: it may throw, but only the
  // zero-length error, and never reads past the end.
  try {
    (void)range.FindFirst(0x99);
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), kZeroLength);
  }
}

// Each fixture gives three variants per descriptor, one per truncated length and one with a false
// total length: 45 + 110 + 1 = 156 for kConfig and 30 + 135 + 1 = 166 for kBos.
std::vector<Variant> AllCorruptVariants() {
  auto variants = CorruptVariants(kConfig, kConfigOffsets);
  for (auto& v : CorruptVariants(kBos, kBosOffsets)) {
    v.name = "BOS " + v.name;
    variants.push_back(std::move(v));
  }
  return variants;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CorruptRange, ::testing::ValuesIn(AllCorruptVariants()),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                           std::string name;
                           // Test names may not contain spaces, so these become underscores, and
                           // the index keeps names unique: "bLength 0 at descriptor 3" becomes
                           // bLength_0_at_descriptor_3_9. The cast is needed because isalnum is
                           // undefined for negative char values.
                           for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name + "_" + std::to_string(info.index);
                         });
