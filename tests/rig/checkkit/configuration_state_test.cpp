// The shared set-up step of the USB 2 framework tests: the configuration value
// of an index is read, then the device is brought to its state with it; a
// failure of either fails the test with its own row and ends the step.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <checkkit/configuration_state.h>

#include "fake_check_log.h"

namespace {

constexpr RETURN_CODE kStall = checkkit::kStallError;
// A negative result that carries the warning bit does not fail.
constexpr RETURN_CODE kWarningResult = static_cast<RETURN_CODE>(0xC0000000u);

struct StateCase {
  std::string name;
  RETURN_CODE valueResult;
  std::optional<RETURN_CODE> stateResult;  // nothing: the state step must not run
  bool reached;
  std::vector<uint32_t> usb2Rows;
  bool errorLine;
};

class ReachConfigurationStateTest : public testing::TestWithParam<StateCase> {};

TEST_P(ReachConfigurationStateTest, ReadsTheValueThenReachesTheState) {
  const StateCase& c = GetParam();
  RecordingCheckLog log;
  checkkit::TestStatusWord status;
  std::vector<uint8_t> indexesRead;
  std::vector<uint8_t> valuesGiven;
  const auto configurationValue = [&](uint8_t index, uint8_t& value) {
    indexesRead.push_back(index);
    value = 0x2A;
    return c.valueResult;
  };
  const auto initializeState = [&](uint8_t value) {
    valuesGiven.push_back(value);
    return c.stateResult.value_or(0);
  };

  const bool reached = checkkit::ReachConfigurationState(log, status, 3, configurationValue, initializeState,
                                                         "Cannot read the configuration value of index %u");

  EXPECT_EQ(reached, c.reached);
  EXPECT_EQ(indexesRead, std::vector<uint8_t>{3});
  if (c.stateResult) {
    EXPECT_EQ(valuesGiven, std::vector<uint8_t>{0x2A});  // the value read, not the index
  } else {
    EXPECT_TRUE(valuesGiven.empty());
  }
  EXPECT_EQ(log.usb2Rows, c.usb2Rows);
  EXPECT_TRUE(log.usb3Rows.empty());
  // A failed step fails the test and sets nothing else.
  EXPECT_EQ(status.Value(), c.reached ? TEST_STATUS_SUCCESS : (TEST_STATUS_FAIL | TEST_STATUS_SUCCESS));
  if (c.errorLine) {
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].status, TEST_STATUS_ERROR);
    EXPECT_EQ(log.lines[0].text, "Cannot read the configuration value of index 3");
  } else {
    EXPECT_TRUE(log.lines.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ReachConfigurationStateTest,
    testing::Values(StateCase{"BothSucceed", 9, RETURN_CODE{0}, true, {}, false},
                    StateCase{"WarningsDoNotFail", kWarningResult, kWarningResult, true, {}, false},
                    StateCase{"ValueUnreadable", kStall, std::nullopt, false, {0}, true},
                    StateCase{"StateNotReached", 9, kStall, false, {1}, false}),
    [](const testing::TestParamInfo<StateCase>& info) { return info.param.name; });

// A status that already holds a warning keeps it when the step fails.
TEST(ReachConfigurationStateKeepsTest, EarlierBitsStay) {
  RecordingCheckLog log;
  checkkit::TestStatusWord status;
  status.Warn();
  const bool reached = checkkit::ReachConfigurationState(
      log, status, 0, [](uint8_t, uint8_t&) { return RETURN_CODE{0}; }, [](uint8_t) { return kStall; }, "%u");
  EXPECT_FALSE(reached);
  EXPECT_EQ(status.Value(), TEST_STATUS_FAIL | TEST_STATUS_WARNING | TEST_STATUS_SUCCESS);
}

}  // namespace
