/*
 * Checks how the module judges answers to bad requests, picks an unused configuration value and
 * runs its SET_CONFIGURATION sequence, all without hardware. The answer checks get a result code
 * directly, and the tests read the verdict and the tags from a RecordingLog. For the sequence,
 * FakeConfigurations stands in for the device: its callbacks answer each request from its fields
 * and record what was sent, so a test sets the fields first, calls RunSequence, then looks at both
 * the log and the fake.
 */
#include <gtest/gtest.h>

#include <ssdevtests/checks.h>

#include "recording_log.h"

namespace {

using namespace ssdevtest;

TEST(BadRequestAnswerTest, AStallIsRightAndAnythingElseFails) {
  RecordingLog stalled;
  EXPECT_TRUE(ssdev::CheckBadDescriptorAnswer(stalled, checkkit::kStallError));
  EXPECT_TRUE(stalled.OnlyInfo());

  RecordingLog answered;
  // 18 is a plausible success, the byte count of a device descriptor, and still fails. The same
  // number returns as 0x00000012 in the message checked below.
  EXPECT_FALSE(ssdev::CheckBadDescriptorAnswer(answered, 18));
  EXPECT_EQ(answered.usb3, (std::vector<uint32_t>{53, 64}));
  EXPECT_TRUE(answered.Has("It reported a 0x00000012 instead of STALL (0x80004008)."));

  RecordingLog set;
  // The flag selects the request: true is SetDeviceFeature, whose failure adds tag 134, and false
  // is the clear request, which adds 55. Tag 53 is common to both and to the bad descriptor check.
  EXPECT_FALSE(ssdev::CheckBadFeatureAnswer(set, true, 0));
  EXPECT_EQ(set.usb3, (std::vector<uint32_t>{53, 134}));
  EXPECT_TRUE(set.Has("Response to SetDeviceFeature(47) = 0x00\n  should be 0x80004008 because device should respond "
                      "with STALL\n"));

  RecordingLog clear;
  EXPECT_FALSE(ssdev::CheckBadFeatureAnswer(clear, false, checkkit::kTransferInsufficientData));
  EXPECT_EQ(clear.usb3, (std::vector<uint32_t>{53, 55}));
}

// Only a STALL is the Request Error these requests must get: a time-out, an
// error end or an answer fails each of them with its rows.
class BadRequestFailureTest : public testing::TestWithParam<RETURN_CODE> {};

TEST_P(BadRequestFailureTest, EveryOtherEndFails) {
  const RETURN_CODE result = GetParam();
  // Each check gets a fresh log, so the exact tag lists below can't pick up rows from the check
  // before.
  RecordingLog descriptor;
  EXPECT_FALSE(ssdev::CheckBadDescriptorAnswer(descriptor, result));
  EXPECT_EQ(descriptor.usb3, (std::vector<uint32_t>{53, 64}));
  RecordingLog set;
  EXPECT_FALSE(ssdev::CheckBadFeatureAnswer(set, true, result));
  EXPECT_EQ(set.usb3, (std::vector<uint32_t>{53, 134}));
  RecordingLog clear;
  EXPECT_FALSE(ssdev::CheckBadFeatureAnswer(clear, false, result));
  EXPECT_EQ(clear.usb3, (std::vector<uint32_t>{53, 55}));
}

INSTANTIATE_TEST_SUITE_P(Ends, BadRequestFailureTest,
                         testing::Values(static_cast<RETURN_CODE>(0x80004000u),  // transfer time-out
                                         static_cast<RETURN_CODE>(0x80004004u),  // transaction error
                                         static_cast<RETURN_CODE>(0x80004009u),  // still active
                                         checkkit::kTransferInsufficientData, 0, 18));

struct UnusedCase {
  const char* name;
  std::vector<uint8_t> values;
  // An int, so that -1 lies outside the range of a configuration value.
  int expected;  // -1: none
};

class UnusedConfigurationValueTest : public testing::TestWithParam<UnusedCase> {};

TEST_P(UnusedConfigurationValueTest, SmallestFreeValue) {
  const UnusedCase& c = GetParam();
  const std::optional<uint8_t> value = ssdev::SmallestUnusedConfigurationValue(c.values);
  if (c.expected < 0) {
    EXPECT_FALSE(value.has_value()) << c.name;
  } else {
    ASSERT_TRUE(value.has_value()) << c.name;
    EXPECT_EQ(*value, c.expected) << c.name;
  }
}

std::vector<uint8_t> OneTo(unsigned last) {
  std::vector<uint8_t> values;
  // The counter is wider than a byte, so the loop would also end for a last value of 255, where a
  // uint8_t would wrap to 0 and go on.
  for (unsigned v = 1; v <= last; ++v) values.push_back(static_cast<uint8_t>(v));
  return values;
}

// 0 is not offered even for an empty list, as it means unconfigured. The search also stops at 254:
// with 1 to 254 taken the result is none, although 255 is free.
INSTANTIATE_TEST_SUITE_P(Values, UnusedConfigurationValueTest,
                         testing::Values(UnusedCase{"1 and 2", {1, 2}, 3}, UnusedCase{"1 and 3", {1, 3}, 2},
                                         UnusedCase{"none", {}, 1}, UnusedCase{"0 counts as taken", {0}, 1},
                                         // 255 is a legal value and is marked like any other.
                                         UnusedCase{"255", {255}, 1}, UnusedCase{"1 and 255", {1, 255}, 2},
                                         UnusedCase{"1 to 253", OneTo(253), 254},
                                         UnusedCase{"1 to 254", OneTo(254), -1}));

// A device with configuration values; it records the state the rig is told.
struct FakeConfigurations {
  std::vector<uint8_t> values{1, 2};
  uint8_t current = 0;
  bool acceptsInvalid = false;
  bool staysConfiguredAfterZero = false;
  TEST_STATUS countStatus = TEST_STATUS_SUCCESS;
  // Lets the device claim a count that its list of values doesn't back up.
  uint8_t reportedCount = 0;  // 0: the number of values
  size_t failingRead = 0;     // the n-th configuration value read (from 1) fails; 0: none
  RETURN_CODE getResult = 1;  // what a GET_CONFIGURATION that worked returns
  // The sign keeps both facts in one list: -3 is value 3 sent with a STALL expected.
  std::vector<int> sets;      // values set, -v for a STALL-expected request
  std::vector<uint8_t> states;
  size_t reads = 0;

  bool Known(uint8_t value) const {
    return value == 0 || std::find(values.begin(), values.end(), value) != values.end();
  }

  // The callbacks capture this, so the fake must outlive the services and must not be moved while
  // they are in use.
  ssdev::SetConfigurationServices Services() {
    ssdev::SetConfigurationServices s;
    s.setConfiguration = [this](uint8_t value, bool stallExpected) -> RETURN_CODE {
      // Recorded before the value is judged, so refused requests appear in the list as well.
      sets.push_back(stallExpected ? -value : value);
      if (!Known(value) && !acceptsInvalid) return checkkit::kStallError;
      // With staysConfiguredAfterZero the request still reports success. If current is 1, setting
      // 0 returns 0 and leaves 1, so only a later GET_CONFIGURATION shows it.
      current = value == 0 && staysConfiguredAfterZero ? current : value;
      return 0;
    };
    s.getConfiguration = [this](uint8_t& value) -> RETURN_CODE {
      value = current;
      return getResult;
    };
    s.configValueForIndex = [this](uint8_t index, uint8_t& value) -> RETURN_CODE {
      // The increment comes first, so each call counts, even one with an index past the end. That
      // is why failingRead counts from 1 and 0 matches no read.
      if (++reads == failingRead || index >= values.size()) return checkkit::kStallError;
      value = values[index];
      return 0;
    };
    s.numberOfConfigurations = [this](uint8_t& count) -> TEST_STATUS {
      count = reportedCount ? reportedCount : static_cast<uint8_t>(values.size());
      return countStatus;
    };
    s.recordState = [this](uint8_t state) { states.push_back(state); };
    return s;
  }
};

// The sequence as the test runs it: the set-up has found the index's value.
void RunSequence(RecordingLog& log, uint8_t index, FakeConfigurations& device) {
  // The value is taken straight from the list and not through the callback, so it doesn't add to
  // reads. An index outside the list throws here.
  ssdev::RunSetConfigurationSequence(log, index, device.values.at(index), device.Services());
}

TEST(SetConfigurationTest, AGoodDeviceStallsTheInvalidValueTwiceAndEndsUnconfigured) {
  FakeConfigurations device;
  RecordingLog log;
  RunSequence(log, 1, device);
  EXPECT_TRUE(log.usb3.empty());
  EXPECT_EQ(log.CountAt(TEST_STATUS_ERROR), 0u);
  // Unconfigure, first value, the index's value, unconfigure, invalid 3, back
  // to configured, invalid 3 again, unconfigure.
  EXPECT_EQ(device.sets, (std::vector<int>{0, 1, 2, 0, -3, 2, -3, 0}));
  EXPECT_EQ(device.current, 0);
  EXPECT_EQ(device.states.back(), 1);
  EXPECT_TRUE(log.Has("Sending Set Configuration request with an invalid Configuration Value of 3."));
}

// A failed read of the index's value keeps the value the set-up found: the
// configured requests go on with it, never with 0.
TEST(SetConfigurationTest, AFailedReadOfTheIndexKeepsTheValueOfTheSetUp) {
  FakeConfigurations device;
  device.failingRead = 2;  // index 0, then the index under test
  RecordingLog log;
  RunSequence(log, 1, device);
  const RecordedLine* line = log.Find("Get Descriptor failed with Configuration Index : 1.");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_FAIL);
  // The same list as for a device without a failed read: the 2 handed over by RunSequence is still
  // used for the configured requests.
  EXPECT_EQ(device.sets, (std::vector<int>{0, 1, 2, 0, -3, 2, -3, 0}));
  EXPECT_TRUE(log.usb3.empty());
}

// A GET_CONFIGURATION that returns 0 worked: every non-negative result does.
TEST(SetConfigurationTest, AGetConfigurationReturningZeroWorked) {
  FakeConfigurations device;
  // The fake otherwise returns 1, the length of the one-byte answer.
  device.getResult = 0;
  RecordingLog log;
  RunSequence(log, 1, device);
  EXPECT_TRUE(log.usb3.empty());
  EXPECT_EQ(log.CountContaining("Could not Get Configuration"), 0u);
  EXPECT_EQ(log.CountAt(TEST_STATUS_FAIL) + log.CountAt(TEST_STATUS_ABORT), 0u);
}

TEST(SetConfigurationTest, ValuesOneAndThreeGetTwo) {
  FakeConfigurations device;
  // The gap between the values must be found; taking the largest value plus one would give 4.
  device.values = {1, 3};
  RecordingLog log;
  RunSequence(log, 0, device);
  EXPECT_TRUE(log.Has("Sending Set Configuration request with an invalid Configuration Value of 2."));
}

TEST(SetConfigurationTest, AcceptingTheInvalidValueFailsTwiceAndRecordsConfigured) {
  FakeConfigurations device;
  device.acceptsInvalid = true;
  RecordingLog log;
  RunSequence(log, 0, device);
  // Value 3 is the smallest one free beside 1 and 2. It is sent twice, and each acceptance logs
  // tag 130.
  EXPECT_EQ(std::count(log.usb3.begin(), log.usb3.end(), 130u), 2);
  // The get after the second invalid value reads 3 instead of 1.
  EXPECT_TRUE(Contains(log.usb3, 63));
  const std::vector<uint8_t> expectedStates{2, 1, 2, 2, 2, 1};
  EXPECT_EQ(device.states, expectedStates);
}

TEST(SetConfigurationTest, AConfigurationLeftAfterSetConfigurationZeroFails) {
  FakeConfigurations device;
  device.current = 1;
  device.staysConfiguredAfterZero = true;
  RecordingLog log;
  RunSequence(log, 0, device);
  // Stops the test before the two index accesses below could read past the end of a short list.
  ASSERT_GE(log.usb3.size(), 2u);
  EXPECT_EQ(log.usb3[0], 129u);
  EXPECT_EQ(log.usb3[1], 62u);
}

TEST(SetConfigurationTest, TwoHundredFiftyFourConfigurationsGetNoInvalidRequest) {
  FakeConfigurations device;
  // The list still holds just 1 and 2, which would leave 3 free, so the outcome checked here rests
  // on the reported count.
  device.reportedCount = 254;
  RecordingLog log;
  RunSequence(log, 0, device);
  EXPECT_TRUE(log.Has("All possible configuration values are valid."));
  EXPECT_EQ(std::count_if(device.sets.begin(), device.sets.end(), [](int v) { return v < 0; }), 0);
}

TEST(SetConfigurationTest, AConfigurationValueOf255RunsOn) {
  FakeConfigurations device;
  // 255 is read at index 0, before the value under test. Adding one to it in a byte would wrap to
  // 0, so this also guards the search for a free value: with 255 and 1 taken it must give 2.
  device.values = {255, 1};
  RecordingLog log;
  RunSequence(log, 1, device);
  EXPECT_TRUE(log.Has("Sending Set Configuration request with an invalid Configuration Value of 2."));
  EXPECT_TRUE(log.usb3.empty());
}

TEST(SetConfigurationTest, AnUnusableCountFindsNoInvalidValue) {
  FakeConfigurations device;
  // The callback still fills in a correct count of 2. The failed status alone must keep it from
  // being used, and the run then logs an ABORT line.
  device.countStatus = TEST_STATUS_FAIL;
  RecordingLog log;
  RunSequence(log, 0, device);
  const RecordedLine* line = log.Find("Could not find an invalid Configuration Value.");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ABORT);
}

}  // namespace
