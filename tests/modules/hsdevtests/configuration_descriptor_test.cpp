// TD 9.2 around the helper's configuration check, and the set-up TD 9.4 and
// TD 9.5 share: which step ends the test, with which row, and what the
// check is asked.
#include <gtest/gtest.h>

#include <kxtest/param_names.h>

#include <optional>
#include <string>
#include <vector>

#include <hsdevtests/checks.h>

#include "ordered_log.h"

namespace configuration_descriptor_cases {

// These codes have the top bit set, so they are negative, and leave the warning bit 0x40000000
// clear. A code with both bits, such as 0xC0000001 in the table below, counts as a success.
constexpr RETURN_CODE kFailed = static_cast<RETURN_CODE>(0x80000000u);
constexpr RETURN_CODE kStall = static_cast<RETURN_CODE>(0x80004008u);
constexpr RETURN_CODE kInsufficient = static_cast<RETURN_CODE>(0x8000400Bu);

// Answers each step from a preset result and records what the later steps were given. The services
// capture this object's address, so it must stay in place until the run has ended.
struct Steps {
  RETURN_CODE value = 9;  // the header's byte count
  RETURN_CODE state = 0;
  RETURN_CODE check = 0;
  std::vector<std::pair<uint8_t, uint16_t>> checked;  // (index, length) the check was asked for
  std::vector<uint8_t> states;                        // the configuration values set up

  hsdev::ConfigurationTestServices Services() {
    hsdev::ConfigurationTestServices s;
    // Writes 3 even when the preset result is a failure. As 3 differs from the index 5 the test
    // passes, a mix-up of value and index shows in states or checked.
    s.configurationValue = [this](uint8_t, uint8_t& out) {
      out = 3;
      return value;
    };
    s.initializeState = [this](uint8_t configurationValue) {
      states.push_back(configurationValue);
      return state;
    };
    s.checkConfiguration = [this](uint8_t index, uint16_t length) {
      checked.emplace_back(index, length);
      return check;
    };
    return s;
  }
};

struct Td92Case {
  const char* name;
  RETURN_CODE value, state, check;
  uint32_t bytesToCheck;
  bool failed;
  std::vector<uint32_t> rows;
  std::optional<uint16_t> checkedLength;  // nothing: the check is not reached
};

class Td92Test : public testing::TestWithParam<Td92Case> {};

TEST_P(Td92Test, EachStepEndsTheTestOrHandsOnToTheCheck) {
  const Td92Case& c = GetParam();
  Steps steps;
  steps.value = c.value;
  steps.state = c.state;
  steps.check = c.check;
  hsdevtest::OrderedLog log;
  checkkit::TestStatusWord status;
  hsdev::RunConfigurationDescriptorTest(log, status, 5, c.bytesToCheck, steps.Services());
  EXPECT_EQ(status.Failed(), c.failed);
  EXPECT_EQ(log.usb2, c.rows);
  if (c.checkedLength) {
    // The whole list is compared, so a second check would fail too. The check gets the index 5,
    // while the state set-up gets the value 3 read for it.
    EXPECT_EQ(steps.checked, (std::vector<std::pair<uint8_t, uint16_t>>{{5, *c.checkedLength}}));
    EXPECT_EQ(steps.states, std::vector<uint8_t>{3});
  } else {
    // states is not compared here because the two stopped cases differ in it: one ends before the
    // state set-up, the other in it.
    EXPECT_TRUE(steps.checked.empty());
  }
}

// A failing check sets the failed status but adds no row, unlike the two steps before it, which
// add row 0 or 1. A count of 0 still reaches the check.
INSTANTIATE_TEST_SUITE_P(
    Steps, Td92Test,
    testing::Values(Td92Case{"a passing check", 9, 0, 0, 9, false, {}, 9},
                    Td92Case{"a failing check", 9, 0, kFailed, 9, true, {}, 9},
                    Td92Case{"part of a header", 9, 0, kInsufficient, 5, true, {}, 5},
                    Td92Case{"nothing to check", 9, 0, 0, 0, false, {}, 0},
                    Td92Case{"the low 16 bits of the count", 9, 0, 0, 0x10009, false, {}, 9},
                    Td92Case{"a success with the warning bit passes", 9, 0, static_cast<RETURN_CODE>(0xC0000001u), 9,
                             false, {}, 9},
                    Td92Case{"no configuration value", kStall, 0, 0, 9, true, {0}, std::nullopt},
                    Td92Case{"no device state", 9, kStall, 0, 9, true, {1}, std::nullopt}),
    kxtest::CaseName{});

TEST(Td92Test, TheConfigurationValueFailureNamesTheIndex) {
  Steps steps;
  steps.value = kStall;
  hsdevtest::OrderedLog log;
  checkkit::TestStatusWord status;
  // 0x1C prints as lowercase hex without a prefix; an index such as 5 would look the same in
  // decimal.
  hsdev::RunConfigurationDescriptorTest(log, status, 0x1C, 9, steps.Services());
  EXPECT_TRUE(log.Has("Could not get configuration value for config index 1c\n"));
}

struct SetUpCase {
  const char* name;
  RETURN_CODE value, state, read;
  // Chooses the row for a failed read: 4 for the configuration set, 5 for the other-speed set.
  bool otherSpeed;
  bool ready;
  std::vector<uint32_t> rows;
};

class DescriptorSetSetUpTest : public testing::TestWithParam<SetUpCase> {};

TEST_P(DescriptorSetSetUpTest, EndsAtTheFirstStepThatFails) {
  const SetUpCase& c = GetParam();
  hsdev::DescriptorSetServices services;
  services.configurationValue = [&](uint8_t, uint8_t& out) {
    out = 1;
    return c.value;
  };
  services.initializeState = [&](uint8_t) { return c.state; };
  services.readSet = [&](std::vector<uint8_t>& set) {
    // A lone configuration header: wTotalLength 9, no interfaces, and bConfigurationValue 1, the
    // value the first service hands out. It is stored before the result is returned, so a failing
    // read leaves bytes in set too.
    set = {9, 2, 9, 0, 0, 1, 0, 0x80, 0x32};
    return c.read;
  };
  hsdevtest::OrderedLog log;
  checkkit::TestStatusWord status;
  std::vector<uint8_t> set;
  EXPECT_EQ(hsdev::PrepareDescriptorSet(log, status, 2, c.otherSpeed, services, set), c.ready);
  EXPECT_EQ(status.Failed(), !c.ready);
  EXPECT_EQ(log.usb2, c.rows);
  if (c.value < 0) {
    EXPECT_TRUE(log.Has("Could not get configuration value for configuration index 0x2\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DescriptorSetSetUpTest,
    testing::Values(SetUpCase{"all steps", 9, 0, 18, false, true, {}},
                    SetUpCase{"no configuration value", kStall, 0, 18, false, false, {0}},
                    SetUpCase{"no device state", 9, kStall, 18, false, false, {1}},
                    SetUpCase{"no configuration set", 9, 0, kStall, false, false, {4}},
                    SetUpCase{"no other-speed set", 9, 0, kStall, true, false, {5}}),
    kxtest::CaseName{});

}  // namespace configuration_descriptor_cases
