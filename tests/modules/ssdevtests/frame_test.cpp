/*
 * Checks that looking up a feature selector gives a status mask and a name that belong together,
 * and that a selector outside the table gives neither.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <checkkit/frame.h>

namespace {

struct FeatureCase {
  uint8_t selector;
  int mask;  // -1: not a table entry
  const char* name;
};

class FeatureTableTest : public testing::TestWithParam<FeatureCase> {};

TEST_P(FeatureTableTest, MaskAndNameComeFromTheSameRow) {
  const FeatureCase& c = GetParam();
  const std::optional<uint8_t> mask = ssdev::FeatureStatusMask(c.selector);
  if (c.mask < 0) {
    EXPECT_FALSE(mask.has_value());
    EXPECT_EQ(ssdev::FeatureSelectorName(c.selector), nullptr);
    // An absent row has to stop here, because the assertion below demands a mask.
    return;
  }
  ASSERT_TRUE(mask.has_value());
  EXPECT_EQ(*mask, c.mask);
  EXPECT_STREQ(ssdev::FeatureSelectorName(c.selector), c.name);
}

// Selector 51 tries a gap between known rows, while 0 and 255 try both ends of the uint8_t range.
INSTANTIATE_TEST_SUITE_P(Selectors, FeatureTableTest,
                         testing::Values(FeatureCase{48, 0x04, "U1_Enable"}, FeatureCase{49, 0x08, "U2_Enable"},
                                         FeatureCase{50, 0x10, "LTM_Enable"}, FeatureCase{53, 0x01, "LDM_Enable"},
                                         FeatureCase{51, -1, nullptr}, FeatureCase{0, -1, nullptr},
                                         FeatureCase{255, -1, nullptr}));

}  // namespace
