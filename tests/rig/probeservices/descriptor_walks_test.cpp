// The raw descriptor walks over well-formed blocks and over the blocks that
// would make a 16-bit remaining length wrap: a bLength of 0, one larger than
// what is left, one that reaches exactly to the end.
#include <probeservices/descriptor_walks.h>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

using namespace probefix;

struct FindCase {
  const char* name;
  Bytes block;
  uint8_t type;
  std::vector<ptrdiff_t> found;  // offsets of the successive finds
};

class FindDescriptorTypeTable : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindDescriptorTypeTable, FindsSuccessiveDescriptorsAndStopsInsideTheBlock) {
  const FindCase& c = GetParam();
  Bytes block = c.block;  // exact size: a read past it is a sanitizer finding
  uint8_t* position = block.data();
  auto remaining = static_cast<uint16_t>(block.size());
  std::vector<ptrdiff_t> found;
  while ((position = KXHelper_FindDescriptorType(c.type, position, &remaining)) != nullptr) {
    found.push_back(position - block.data());
    ASSERT_LE(static_cast<size_t>(found.back()) + remaining, block.size());
    ASSERT_LT(found.size(), 64u) << "the walk must end";
  }
  EXPECT_EQ(found, c.found);
}

Bytes Set() { return Config({Interface(0, 0, 1), Endpoint(0x81), kCompanion, Interface(1, 0, 1), Endpoint(0x02)}); }
Bytes WithByte(Bytes b, size_t at, uint8_t value) {
  b[at] = value;
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, FindDescriptorTypeTable,
    ::testing::Values(
        FindCase{"Interfaces", Set(), 4, {9, 31}},
        FindCase{"Endpoints", Set(), 5, {18, 40}},
        FindCase{"FromAMatchTheNextOne", Set(), 2, {}},
        FindCase{"ZeroLengthEndsTheWalk", WithByte(Set(), 18, 0), 5, {18}},
        // The first interface claims more than the block: stepping over it
        // would wrap the remaining length.
        FindCase{"OverlongFirstOfTheType", WithByte(Config({Interface(0, 0)}), 9, 0xFF), 4, {9}},
        FindCase{"OverlongBeforeTheType", WithByte(Set(), 9, 0xF0), 5, {}},
        FindCase{"LastReachesTheEnd", Config({Interface(0, 0)}), 4, {9}},
        FindCase{"OneByteBlock", Bytes{0x04}, 4, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DescriptorWalks, NextDescriptorOnTheLastReturnsNullAndZero) {
  Bytes block = Config({Interface(0, 0)});
  uint8_t* last = block.data() + 9;
  uint16_t remaining = 9;
  EXPECT_EQ(KXHelper_FindNextDescriptor(last, &remaining), nullptr);
  EXPECT_EQ(remaining, 0);
  remaining = static_cast<uint16_t>(block.size());
  EXPECT_EQ(KXHelper_FindNextDescriptor(block.data(), &remaining), last);
  EXPECT_EQ(remaining, 9);
  block[9] = 0;
  remaining = 9;
  EXPECT_EQ(KXHelper_FindNextDescriptor(last, &remaining), nullptr) << "a zero length does not advance";
  EXPECT_EQ(KXHelper_FindNextDescriptor(nullptr, &remaining), nullptr);
}

TEST(DescriptorWalks, EndpointCompanions) {
  Bytes block = Join({Endpoint(0x81), kCompanion, Bytes{0x08, 0x31, 0, 0, 0, 0x10, 0, 0}});
  auto* endpoint = block.data();
  EXPECT_EQ(KXHelper_FindEndpointCompanionDescriptor(endpoint, static_cast<uint16_t>(block.size())), endpoint + 7);
  EXPECT_EQ(KXHelper_FindEndpointCompanionDescriptor(endpoint, 7), nullptr) << "no room after the endpoint";
  auto* typed = reinterpret_cast<_USB_ENDPOINT_DESCRIPTOR*>(endpoint);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(KXHelper_FindSuperSpeedPlusIsochEndpointCompanionDescriptor(
                typed, static_cast<uint16_t>(block.size()))),
            endpoint + 13);
  // Cut inside the SuperSpeedPlus companion: it is not handed out.
  EXPECT_EQ(KXHelper_FindSuperSpeedPlusIsochEndpointCompanionDescriptor(typed, 17), nullptr);
  block[7] = 0;  // companion of length 0
  EXPECT_EQ(KXHelper_FindSuperSpeedPlusIsochEndpointCompanionDescriptor(typed, static_cast<uint16_t>(block.size())),
            nullptr);
}

TEST(DescriptorWalks, SuperSpeedVersionNumber) {
  const Bytes device = {0x12, 0x01, 0x20, 0x03};
  bool major = false, minor = false;
  EXPECT_TRUE(KXHelper_IsValidSuperSpeedVersionNumber(device.data(), &major, &minor));
  EXPECT_TRUE(major);
  const Bytes usb31 = {0x12, 0x01, 0x10, 0x03};
  EXPECT_FALSE(KXHelper_IsValidSuperSpeedVersionNumber(usb31.data(), &major, &minor));
  EXPECT_TRUE(major);
  EXPECT_FALSE(minor);
}

}  // namespace
