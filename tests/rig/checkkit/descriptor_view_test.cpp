// The descriptor walk and its views: every descriptor of a well-formed set in
// order, and a walk that stops, saying where and why, at a bLength that leaves
// no room for a type or runs past the bytes read.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <checkkit/descriptor_view.h>

namespace {

using Bytes = std::vector<uint8_t>;

struct SplitCase {
  std::string name;
  Bytes block;
  std::vector<size_t> offsets;  // of the descriptors the walk yields
  bool complete;
  size_t stopOffset;
  uint8_t stopLength;
};

class SplitDescriptorsTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitDescriptorsTest, YieldsEachDescriptorAndStopsAtABadLength) {
  const SplitCase& c = GetParam();
  const checkkit::DescriptorList list = checkkit::SplitDescriptors(c.block);
  ASSERT_EQ(list.items.size(), c.offsets.size());
  for (size_t i = 0; i < c.offsets.size(); ++i) {
    const checkkit::DescriptorView& view = list.items[i];
    EXPECT_EQ(view.Offset(), c.offsets[i]) << i;
    EXPECT_EQ(view.Bytes(), c.block.data() + c.offsets[i]) << i;
    // A view reads no further than its own bLength.
    EXPECT_EQ(view.Readable(), c.block[c.offsets[i]]) << i;
    EXPECT_EQ(view.Length(), c.block[c.offsets[i]]) << i;
    EXPECT_EQ(view.Type(), c.block[c.offsets[i] + 1]) << i;
  }
  EXPECT_EQ(list.complete, c.complete);
  if (!c.complete) {
    EXPECT_EQ(list.stopOffset, c.stopOffset);
    EXPECT_EQ(list.stopLength, c.stopLength);
  }
}

// A configuration header, an interface and an endpoint.
const Bytes kConfigurationSet = {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
                                 0x09, 0x04, 0x00, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00,
                                 0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0A};

Bytes With(Bytes block, const Bytes& tail) {
  block.insert(block.end(), tail.begin(), tail.end());
  return block;
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, SplitDescriptorsTest,
    testing::Values(
        SplitCase{"Empty", {}, {}, true, 0, 0},
        SplitCase{"ConfigurationSet", kConfigurationSet, {0, 9, 18}, true, 0, 0},
        // The shortest descriptor there is: a length and a type.
        SplitCase{"TwoByteDescriptors", {0x02, 0x24, 0x02, 0x25}, {0, 2}, true, 0, 0},
        // The last descriptor ends exactly at the end of the block.
        SplitCase{"LastEndsAtTheEnd", With(kConfigurationSet, {0x03, 0x24, 0x01}), {0, 9, 18, 25}, true, 0, 0},
        SplitCase{"ZeroLengthFirst", {0x00, 0x02, 0x09, 0x04}, {}, false, 0, 0},
        SplitCase{"ZeroLengthInside", With(kConfigurationSet, {0x00, 0x24, 0x01}), {0, 9, 18}, false, 25, 0},
        SplitCase{"OneByteLength", With(kConfigurationSet, {0x01, 0x24, 0x01}), {0, 9, 18}, false, 25, 1},
        SplitCase{"RunsPastTheEnd", With(kConfigurationSet, {0x05, 0x24, 0x01, 0x02}), {0, 9, 18}, false, 25, 5},
        SplitCase{"RunsPastByOne", {0x09, 0x02, 0x09, 0x00, 0x01, 0x01, 0x00, 0x80}, {}, false, 0, 9},
        SplitCase{"LoneByteLeft", With(kConfigurationSet, {0x09}), {0, 9, 18}, false, 25, 9},
        SplitCase{"LoneByteOfTwoLeft", With(kConfigurationSet, {0x02}), {0, 9, 18}, false, 25, 2},
        SplitCase{"LoneZeroLeft", With(kConfigurationSet, {0x00}), {0, 9, 18}, false, 25, 0}),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// The walk of a search by type: a descriptor of bLength 1 is stepped over
// (it yields nothing), a lone last byte ends the walk, bLength 0 and a
// descriptor past the end stop it.
class SplitSteppingShortOnesTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitSteppingShortOnesTest, StepsOverALengthOfOne) {
  const SplitCase& c = GetParam();
  const checkkit::DescriptorList list = checkkit::SplitDescriptorsSteppingShortOnes(c.block);
  std::vector<size_t> offsets;
  for (const checkkit::DescriptorView& view : list.items) {
    offsets.push_back(view.Offset());
    EXPECT_EQ(view.Readable(), c.block[view.Offset()]);
  }
  EXPECT_EQ(offsets, c.offsets);
  EXPECT_EQ(list.complete, c.complete);
  if (!c.complete) {
    EXPECT_EQ(list.stopOffset, c.stopOffset);
    EXPECT_EQ(list.stopLength, c.stopLength);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, SplitSteppingShortOnesTest,
    testing::Values(
        SplitCase{"ConfigurationSet", kConfigurationSet, {0, 9, 18}, true, 0, 0},
        SplitCase{"OneByteLengthInside", With(kConfigurationSet, {0x01, 0x03, 0x24, 0x01}), {0, 9, 18, 26}, true, 0, 0},
        SplitCase{"OneByteLengthsInARow", {0x01, 0x01, 0x02, 0x24}, {2}, true, 0, 0},
        SplitCase{"ZeroLengthInside", With(kConfigurationSet, {0x00, 0x24, 0x01}), {0, 9, 18}, false, 25, 0},
        SplitCase{"RunsPastTheEnd", With(kConfigurationSet, {0x05, 0x24, 0x01, 0x02}), {0, 9, 18}, false, 25, 5},
        SplitCase{"LoneByteLeft", With(kConfigurationSet, {0x09}), {0, 9, 18}, true, 0, 0}),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// A view of a descriptor inside a block must not read the next descriptor's
// bytes, though they lie in memory right after it.
TEST(DescriptorViewBoundsTest, FieldsPastBLengthReadAsZero) {
  const Bytes block = {0x04, 0x24, 0x34, 0x12, 0x05, 0x25, 0x78, 0x56, 0x01};
  const checkkit::DescriptorList list = checkkit::SplitDescriptors(block);
  ASSERT_EQ(list.items.size(), 2u);
  const checkkit::DescriptorView& first = list.items[0];
  EXPECT_EQ(first.U16(2), 0x1234);
  EXPECT_EQ(first.U8(3), 0x12);
  EXPECT_EQ(first.U8(4), 0);       // the next descriptor's bLength
  EXPECT_EQ(first.U16(3), 0);      // half of it past the end
  EXPECT_FALSE(first.Has(3, 2));
  EXPECT_TRUE(first.Has(0, 4));
  const checkkit::DescriptorView& second = list.items[1];
  EXPECT_EQ(second.U16(2), 0x5678);
  EXPECT_EQ(second.U8(4), 0x01);
  EXPECT_EQ(second.U8(5), 0);
  EXPECT_EQ(second.U16(4), 0);
}

TEST(DescriptorViewBoundsTest, ADefaultViewIsEmptyAndReadsNothing) {
  const checkkit::DescriptorView view;
  EXPECT_TRUE(view.Empty());
  EXPECT_EQ(view.Readable(), 0u);
  EXPECT_EQ(view.Length(), 0);
  EXPECT_EQ(view.Type(), 0);
  EXPECT_EQ(view.U16(0), 0);
  EXPECT_TRUE(view.Has(0, 0));
  EXPECT_FALSE(view.Has(0, 1));
}

// A short read viewed as one descriptor reads only the bytes that came, even
// when its bLength claims more.
TEST(DescriptorViewBoundsTest, ViewOfAShortReadStopsAtTheBytesRead) {
  const Bytes shortRead = {0x12, 0x01, 0x00, 0x02};
  const checkkit::DescriptorView view = checkkit::ViewOf(shortRead);
  EXPECT_FALSE(view.Empty());
  EXPECT_EQ(view.Offset(), 0u);
  EXPECT_EQ(view.Readable(), 4u);
  EXPECT_EQ(view.Length(), 0x12);
  EXPECT_EQ(view.U16(2), 0x0200);
  EXPECT_EQ(view.U8(4), 0);
  EXPECT_EQ(view.U16(8), 0);
}

}  // namespace
