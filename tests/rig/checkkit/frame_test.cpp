/*
 * Pins down the small shared pieces that the checks are built from: the names of speeds, the bits
 * of the status word, the rule that decides whether a status is usable, the byte count a transfer
 * must reach, and the bounds check of a descriptor view. Each test works on literal values or
 * local objects, so the order of the tests does not matter.
 */
#include <gtest/gtest.h>

#include <checkkit/descriptor_view.h>
#include <checkkit/frame.h>

namespace {

TEST(SpeedNameTest, NamesEverySpeedAndRefusesOthers) {
  const char* const expected[] = {"Low Speed",
                                  "Full Speed",
                                  "High Speed",
                                  "SuperSpeed",
                                  "SuperSpeedPlus Gen2x1",
                                  "SuperSpeedPlus Gen1x2",
                                  "SuperSpeedPlus Gen2x2"};
  for (uint32_t speed = 0; speed < 7; ++speed) EXPECT_STREQ(checkkit::SpeedName(speed), expected[speed]) << speed;
  // Seven is the first number past the table, and the all-ones value shows that a huge index is
  // refused as well.
  EXPECT_STREQ(checkkit::SpeedName(7), "unknown speed");
  EXPECT_STREQ(checkkit::SpeedName(0xFFFFFFFFu), "unknown speed");
}

// The word starts with the success bit, and each call adds a bit without clearing the earlier
// ones: 0x08000001 after the warning, then 0x80000000 and 0x40000000 on top give 0xC8000001.
TEST(TestStatusWordTest, BitsMatchTheFrameValues) {
  checkkit::TestStatusWord word;
  EXPECT_EQ(word.Value(), 1u);
  word.Warn();
  EXPECT_EQ(word.Value(), 0x08000001u);
  word.Fail();
  word.Abort();
  EXPECT_EQ(word.Value(), 0xC8000001u);
}

struct UsableCase {
  TEST_STATUS status;
  bool usable;
};
class StatusUsableTest : public testing::TestWithParam<UsableCase> {};
TEST_P(StatusUsableTest, FollowsThePassRule) { EXPECT_EQ(checkkit::StatusUsable(GetParam().status), GetParam().usable); }
// A fail or abort bit outweighs the success bit, bit 0x2 spoils even a warning, and zero is
// unusable because nothing was reported.
INSTANTIATE_TEST_SUITE_P(Statuses, StatusUsableTest,
                         testing::Values(UsableCase{0x08000000u, true}, UsableCase{0x00000001u, true},
                                         UsableCase{0x04000000u, true}, UsableCase{0x0C000001u, true},
                                         UsableCase{0x80000001u, false}, UsableCase{0x40000001u, false},
                                         UsableCase{0x08000002u, false}, UsableCase{0u, false}));

TEST(RequireBytesTest, AShortSuccessBecomesInsufficientData) {
  // Exactly the required count is enough; one byte less turns the success into an error.
  EXPECT_EQ(checkkit::RequireBytes(18, 18), 18);
  EXPECT_EQ(checkkit::RequireBytes(17, 18), checkkit::kTransferInsufficientData);
  // The byte count sits in the low 24 bits.
  EXPECT_EQ(checkkit::RequireBytes(0x01000012, 18), 0x01000012);
  // A warning success or a failure passes unchanged.
  EXPECT_EQ(checkkit::RequireBytes(0x40000000, 18), 0x40000000);
  EXPECT_EQ(checkkit::RequireBytes(checkkit::kStallError, 18), checkkit::kStallError);
}

}  // namespace

// A field offset computed from device bytes can wrap below zero; the view
// must refuse it instead of wrapping the end past the descriptor.
TEST(DescriptorViewTest, HasRefusesOffsetsPastTheEndAndWrappedOnes) {
  const uint8_t bytes[4] = {4, 0x24, 0x34, 0x12};
  const checkkit::DescriptorView view(bytes, sizeof bytes, 0);
  struct Case { size_t offset, size; bool has; };
  // SIZE_MAX + 2 wraps to 1, which a plain comparison of the end with 4 would accept. Offset 4
  // with size 0 is the end itself and is allowed, offset 5 is not.
  for (const Case& c : {Case{0, 4, true}, Case{2, 2, true}, Case{3, 2, false}, Case{4, 0, true}, Case{5, 0, false},
                        Case{SIZE_MAX, 2, false}, Case{SIZE_MAX - 1, 2, false}, Case{2, SIZE_MAX, false}})
    EXPECT_EQ(view.Has(c.offset, c.size), c.has) << c.offset << " + " << c.size;
  EXPECT_EQ(view.U16(SIZE_MAX - 1), 0);
  EXPECT_EQ(view.U16(2), 0x1234);
}
