// TD 9.7 for USB 2 devices: the answer to GET_DESCRIPTOR(BOS) under the USB
// 2.0 rule (a set above bcdUSB 0x0200, a Request Error at 0x0200 and below),
// its title, and the steps before the BOS request.
#include <gtest/gtest.h>

#include <kxtest/param_names.h>

#include <algorithm>
#include <string>

#include <hsdevtests/checks.h>

#include "recording_log.h"

namespace {

using ssdevtest::RecordingLog;

// A RETURN_CODE carries either a byte count, such as 5 or 18, or a failure code with its top bit
// set, as in these three.
const RETURN_CODE kStall = static_cast<RETURN_CODE>(0x80004008u);
const RETURN_CODE kTimeout = static_cast<RETURN_CODE>(0x80004000u);
const RETURN_CODE kCheckFailed = static_cast<RETURN_CODE>(0x80000000u);
const char* const kRule =
    "Devices with bcdUSB <= 0x200 must respond to a GET_DESCRIPTOR(BOS) request with a Request Error.";

// readResult is the outcome of reading the whole set, and status that of the request itself. Which
// one decides depends on bcdUSB: up to 0x0200 status does, above it readResult does. The case
// "header at 0x0110" has a failed readResult, yet it is status 5 that counts.
struct AnswerCase {
  const char* name;
  uint16_t bcdUSB;
  RETURN_CODE readResult;
  RETURN_CODE status;
  RETURN_CODE expected;
  // The USB 2 requirement rows expected in the log, in the order they are logged.
  std::vector<uint32_t> rows;
  // Whether the callback that checks the contents of the set must have run.
  bool setChecked;
  std::vector<std::pair<TEST_STATUS, std::string>> lines;
};

class BosAnswerTest : public testing::TestWithParam<AnswerCase> {};

TEST_P(BosAnswerTest, TheAnswerFollowsTheReleaseNumber) {
  const AnswerCase& c = GetParam();
  RecordingLog log;
  bool checked = false;
  // The callback notes that it ran and returns a failure of its own. The case "set at 0x0201"
  // expects that same failure back, which proves the callback's result is passed on rather than
  // replaced.
  const RETURN_CODE result = hsdev::CheckBosAnswer(log, c.bcdUSB, c.readResult, c.status, [&] {
    checked = true;
    return kCheckFailed;
  });
  // Both sides are cast so that the comparison, and any failure message, uses the raw 32-bit code.
  EXPECT_EQ(static_cast<uint32_t>(result), static_cast<uint32_t>(c.expected));
  EXPECT_EQ(log.usb2, c.rows);
  EXPECT_EQ(checked, c.setChecked);
  // This must stop the test on a mismatch, since the loop below indexes both lists by the expected
  // count.
  ASSERT_EQ(log.lines.size(), c.lines.size());
  for (size_t i = 0; i < c.lines.size(); ++i) {
    EXPECT_EQ(log.lines[i].status, c.lines[i].first) << i;
    EXPECT_EQ(log.lines[i].text, c.lines[i].second) << i;
  }
}

// At 0x0200 and below, a stall is the one answer here that passes. A time-out, or any byte count
// including zero, logs row 9 with the rule as an error. Above 0x0200, a readResult other than 0 is
// returned unchanged with rows 152 and 239, and the contents are not checked. The warning
// 0xC0000000 counts as such a result too, while the logged text describes status, where 5 bytes
// reads as "Success".
INSTANTIATE_TEST_SUITE_P(
    Answers, BosAnswerTest,
    testing::Values(
        AnswerCase{"stall at 0x0200", 0x0200, 0, kStall, 0, {}, false,
                   {{TEST_STATUS_INFO, kRule},
                    {TEST_STATUS_INFO,
                     "Device Under Test responded with a Request Error to a GET_DESCRIPTOR(BOS) request. (as expected)"}}},
        AnswerCase{"header at 0x0110", 0x0110, static_cast<RETURN_CODE>(0x80000000u), 5, hsdev::kUnexpectedResponse,
                   {9}, false,
                   {{TEST_STATUS_ERROR, kRule},
                    {TEST_STATUS_ERROR,
                     "GET_DESCRIPTOR(BOS) request succeeded returning 5 bytes. (expected response: Stall error)"}}},
        AnswerCase{"one byte", 0x0200, 0, 1, hsdev::kUnexpectedResponse, {9}, false,
                   {{TEST_STATUS_ERROR, kRule},
                    {TEST_STATUS_ERROR,
                     "GET_DESCRIPTOR(BOS) request succeeded returning 1 byte. (expected response: Stall error)"}}},
        AnswerCase{"no bytes", 0x0200, 0, 0, hsdev::kUnexpectedResponse, {9}, false,
                   {{TEST_STATUS_ERROR, kRule},
                    {TEST_STATUS_ERROR,
                     "GET_DESCRIPTOR(BOS) request succeeded returning 0 bytes. (expected response: Stall error)"}}},
        AnswerCase{"time-out at 0x0200", 0x0200, 0, kTimeout, hsdev::kUnexpectedResponse, {9}, false,
                   {{TEST_STATUS_ERROR, kRule},
                    {TEST_STATUS_ERROR, "Unexpected response to GET_DESCRIPTOR(BOS) request: Transfer timeout. "
                                        "(expected response: Stall error)"}}},
        AnswerCase{"no set at 0x0201", 0x0201, kStall, kStall, kStall, {152, 239}, false,
                   {{TEST_STATUS_ERROR, "Could not read the Full BOS Descriptor. (status: Stall error)"}}},
        AnswerCase{"set at 0x0201", 0x0201, 0, 5, kCheckFailed, {}, true, {}},
        AnswerCase{"set at 0x0210 read with a warning", 0x0210, static_cast<RETURN_CODE>(0xC0000000u), 5,
                   static_cast<RETURN_CODE>(0xC0000000u), {152, 239}, false,
                   {{TEST_STATUS_ERROR, "Could not read the Full BOS Descriptor. (status: Success)"}}}),
    kxtest::CaseName());

struct TitleCase {
  uint8_t state;
  const char* title;
};

class BosTitleTest : public testing::TestWithParam<TitleCase> {};

// Index 3 is passed for every state, so its absence from the other titles is down to the state
// alone.
TEST_P(BosTitleTest, TheIndexIsShownInTheConfiguredStateOnly) {
  EXPECT_EQ(hsdev::BosTestTitle(GetParam().state, 3), GetParam().title);
}

// State 3 is the named invalid state, and 200 shows that numbers beyond it get the same title.
INSTANTIATE_TEST_SUITE_P(
    States, BosTitleTest,
    testing::Values(TitleCase{0, "TD 9.7 - BOS Descriptor Test - Device State Default"},
                    TitleCase{1, "TD 9.7 - BOS Descriptor Test - Device State Addressed"},
                    TitleCase{2, "TD 9.7 - BOS Descriptor Test (Configuration Index 3) - Device State Configured"},
                    TitleCase{3, "TD 9.7 - BOS Descriptor Test - Device State None (invalid)"},
                    TitleCase{200, "TD 9.7 - BOS Descriptor Test - Device State None (invalid)"}));

// A device behind the steps before the BOS request.
struct BosFixture {
  // The defaults describe a device that passes every step and then stalls the BOS request, as a
  // release 2.00 device should. Each case changes only the step it is about. The values 9 and 18
  // are byte counts, so they mean success.
  RETURN_CODE valueResult = 9;
  RETURN_CODE stateResult = 0;
  RETURN_CODE releaseResult = 18;
  uint16_t bcdUSB = 0x0200;
  RETURN_CODE headerStatus = kStall;
  int setReads = 0;
  int refreshes = 0;
  // The configuration values handed to initializeState, in call order.
  std::vector<uint8_t> valuesSet;

  // The callbacks capture this fixture by pointer, so it must outlive the returned services.
  // Fields changed after this call are still seen when the callbacks run.
  hsdev::BosTestServices Services() {
    hsdev::BosTestServices s;
    // The index is ignored, and the value is written even when the result is a failure, so the
    // caller has to go by the result.
    s.configurationValue = [this](uint8_t, uint8_t& value) {
      value = 1;
      return valueResult;
    };
    s.initializeState = [this](uint8_t value) {
      valuesSet.push_back(value);
      return stateResult;
    };
    s.release = [this](uint16_t& bcd) {
      bcd = bcdUSB;
      return releaseResult;
    };
    // Mirrors the two outcomes that the answer check takes apart. At 0x0200 and below it returns 0
    // and leaves the answer in status alone; above that the header's status is also the result of
    // the read.
    s.readSet = [this](uint16_t bcd, RETURN_CODE& status) {
      ++setReads;
      // Confirms that the release read in the step before is the one passed on to the BOS request.
      EXPECT_EQ(bcd, bcdUSB);
      status = headerStatus;
      return bcd <= 0x0200 ? 0 : headerStatus;
    };
    s.checkSet = [] { return 0; };
    s.refresh = [this] { ++refreshes; };
    return s;
  }
};

struct StepCase {
  const char* name;
  uint8_t state;
  RETURN_CODE valueResult;
  RETURN_CODE stateResult;
  RETURN_CODE releaseResult;
  std::vector<uint32_t> rows;
  // 0 means the test ended before the BOS request, 1 that it got as far as making it.
  int setReads;
  const char* line;
  TEST_STATUS lineStatus;
};

class BosStepsTest : public testing::TestWithParam<StepCase> {};

// The device is asked for index 4, which the messages show as 0x04. Each case fails at most one
// step, and the count of set reads shows whether the run stopped there.
TEST_P(BosStepsTest, EachStepBeforeTheRequestCanEndTheTest) {
  const StepCase& c = GetParam();
  BosFixture fixture;
  fixture.valueResult = c.valueResult;
  fixture.stateResult = c.stateResult;
  fixture.releaseResult = c.releaseResult;
  RecordingLog log;
  hsdev::RunBosDescriptorTest(log, c.state, 4, fixture.Services());
  EXPECT_EQ(log.usb2, c.rows);
  EXPECT_EQ(fixture.setReads, c.setReads);
  const ssdevtest::RecordedLine* line = log.Find(c.line);
  // The line is dereferenced next, so a missing one has to end the test here.
  ASSERT_NE(line, nullptr) << c.line;
  EXPECT_EQ(line->status, c.lineStatus);
}

// A missing configuration value logs three rows and a refused state logs row 97, while an
// unreadable device descriptor logs no row and ends with an abort line. The two passing cases log
// no row either, because the default device stalls at release 2.00.
INSTANTIATE_TEST_SUITE_P(
    Steps, BosStepsTest,
    testing::Values(
        // An index the device does not have fails in every state.
        StepCase{"no value addressed", 1, kStall, 0, 18, {96, 132, 149}, 0,
                 "Could not get Configuration Value for Configuration Index 0x04", TEST_STATUS_ERROR},
        StepCase{"no value default", 0, kStall, 0, 18, {96, 132, 149}, 0,
                 "Could not get Configuration Value for Configuration Index 0x04", TEST_STATUS_ERROR},
        StepCase{"state refused", 3, 9, kStall, 18, {97}, 0, "Failed Initializing the device to the None (invalid) state\n",
                 TEST_STATUS_INFO},
        StepCase{"no device descriptor", 2, 9, 0, kTimeout, {}, 0, "Couldn't get Device Descriptor", TEST_STATUS_ABORT},
        StepCase{"configured", 2, 9, 0, 18, {}, 1,
                 "Initializing the device to the Configured state with Configuration Value 1\n\n", TEST_STATUS_INFO},
        StepCase{"addressed", 1, 9, 0, 18, {}, 1, "Configuration Index 0x04 has a Configuration Value of 1\n",
                 TEST_STATUS_INFO}),
    kxtest::CaseName());

TEST(BosStepsTest, TheStepsReachTheAnswerOfTheDevice) {
  BosFixture fixture;
  fixture.headerStatus = 5;  // a release 2.00 device that sends its header
  RecordingLog log;
  hsdev::RunBosDescriptorTest(log, 1, 0, fixture.Services());
  // Five bytes at release 2.00 is the wrong answer, so row 9 shows that the device's status
  // reached the answer check.
  EXPECT_EQ(log.usb2, std::vector<uint32_t>{9});
  EXPECT_TRUE(log.Has("USB Version supported:  2.00"));
  // The 1 comes from the configurationValue callback, so this ties the value read in the first
  // step to the one used to set the state.
  EXPECT_EQ(fixture.valuesSet, std::vector<uint8_t>{1});
  EXPECT_EQ(fixture.refreshes, 2);
  // In the Configured state this line is logged with the value, as the case "configured" above
  // expects. The Addressed state must not claim one.
  EXPECT_FALSE(log.Has("Initializing the device to the Addressed state with Configuration Value 1\n\n"));
}

}  // namespace
