/*
 * Tests the timing of control transfer stages, the handling of latency tolerance messages, the
 * device feature checks and the verdicts on the isochronous delay and SEL requests, all without
 * hardware. Each check takes its access to the device as callbacks, and the fakes here supply
 * them: ScriptedStages for transfers, ScriptedWait for notification loops, FakeFeatureDevice for
 * feature bits, states and resets. Tests set a fault in the fake or replace one callback, run the
 * check, and compare return codes, log lines with their status, and assertion tags. The callbacks
 * point back into the fakes, which must stay alive while the services are used.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <checkkit/frame.h>
#include <corekit/exceptions.h>
#include <ssdevtests/feature_checks.h>

#include "recording_log.h"

namespace {

using namespace ssdevtest;

// ---------------------------------------------------------------- stage timing

struct ElapsedCase {
  // Start and end are raw readings of a counter that wraps; an end below the start means that it
  // wrapped in between.
  uint32_t start;
  uint32_t end;
  uint32_t microframes;
};

class ElapsedMicroframesTest : public testing::TestWithParam<ElapsedCase> {};

TEST_P(ElapsedMicroframesTest, CountsAcrossTheWrap) {
  const ElapsedCase& c = GetParam();
  EXPECT_EQ(ssdev::ElapsedMicroframes(c.start, c.end), c.microframes);
}

// From 16380 to 3 the result is 3 + 16383 - 16380 = 6, and from 1 to 0 it is 16382.
INSTANTIATE_TEST_SUITE_P(Readings, ElapsedMicroframesTest,
                         testing::Values(ElapsedCase{0, 0, 0}, ElapsedCase{10, 17, 7}, ElapsedCase{0, 0x3FFF, 0x3FFF},
                                         // A wrapped reading adds 16383, one less than the period.
                                         ElapsedCase{16380, 3, 6}, ElapsedCase{1, 0, 16382}));

// The stages as the test stack runs them: readings per stage, results per stage.
struct ScriptedStages {
  // Start and end per stage. They come to 6, 8 and 1 microframes, the first across the wrap, and
  // at 125 us each to 750, 1000 and 125 us.
  std::vector<std::pair<uint32_t, uint32_t>> readings{{16380, 3}, {3, 11}, {11, 12}};
  // The data stage answers with its byte count, 18; results of 0 and above are successes and
  // negative ones failures.
  std::vector<RETURN_CODE> results{0, 18, 0};
  std::vector<uint32_t> stagesRun;
  std::vector<uint8_t> setupSent;

  // The stage number indexes both vectors without a check, so a test that replaces them must keep
  // three entries in each.
  ssdev::StageRunner Runner() {
    return [this](void* buffer, uint32_t length, uint32_t stage, uint32_t& start, uint32_t& end) {
      stagesRun.push_back(stage);
      // The setup bytes are copied at once, because the buffer belongs to the caller and need not
      // outlast the call.
      if (stage == 0) setupSent.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
      if (stage == 1) {
        EXPECT_EQ(length, 18u);
      }
      if (stage == 2) {
        EXPECT_EQ(length, 0u);
      }
      // The readings are filled in even when the stage's result is a failure, which lets a failed
      // data stage still be timed.
      start = readings[stage].first;
      end = readings[stage].second;
      return results[stage];
    };
  }
};

TEST(TimeControlTransferStagesTest, LogsEachStageInMicroframesAndMicroseconds) {
  ScriptedStages stages;
  RecordingLog log;
  // The value returned is that of the status stage, 0, and not the 18 bytes of the data stage.
  EXPECT_EQ(ssdev::TimeControlTransferStages(log, stages.Runner()), 0);
  // A GET_DESCRIPTOR request for the device descriptor: value 0x0100, index 0 and length 0x12,
  // stored low byte first. That length is the 18 the data stage is run with.
  EXPECT_EQ(stages.setupSent, (std::vector<uint8_t>{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}));
  EXPECT_TRUE(log.Has("Control Setup Stage Complete 6 750 us\n"));
  EXPECT_TRUE(log.Has("Control Data Stage Complete 8 1000 us\n"));
  EXPECT_TRUE(log.Has("Control Status Stage Complete 1 125 us\n"));
  EXPECT_TRUE(log.OnlyInfo());
}

TEST(TimeControlTransferStagesTest, AFailedSetupStageLogsNothing) {
  ScriptedStages stages;
  stages.results[0] = static_cast<RETURN_CODE>(0x80004008u);
  RecordingLog log;
  // The failing code comes back unchanged, and the later stages are not run.
  EXPECT_EQ(ssdev::TimeControlTransferStages(log, stages.Runner()), static_cast<RETURN_CODE>(0x80004008u));
  EXPECT_EQ(stages.stagesRun, (std::vector<uint32_t>{0}));
  EXPECT_TRUE(log.lines.empty());
}

TEST(TimeControlTransferStagesTest, AFailedDataStageIsTimedAndTheStatusStageStillRuns) {
  ScriptedStages stages;
  stages.results[1] = static_cast<RETURN_CODE>(0x80004000u);
  stages.results[2] = static_cast<RETURN_CODE>(0x80004008u);
  RecordingLog log;
  // The two failures have different codes on purpose: the result shows that the status stage's
  // code is returned and the data stage's is not.
  EXPECT_EQ(ssdev::TimeControlTransferStages(log, stages.Runner()), static_cast<RETURN_CODE>(0x80004008u));
  EXPECT_EQ(stages.stagesRun, (std::vector<uint32_t>{0, 1, 2}));
  // Setup and data are timed; the status stage failed and gets no line.
  EXPECT_EQ(log.CountContaining("Stage Complete"), 2u);
  EXPECT_TRUE(log.OnlyInfo());
}

// ---------------------------------------------------------------- LTM

struct NotificationCase {
  const char* name;
  uint32_t packetWord;
  uint32_t kind;
  bool device;
  bool ltm;
};

class NotificationKindTest : public testing::TestWithParam<NotificationCase> {};

// The low four bits of the packet word must be 6 for a device notification, and the next four give
// its type, so 0x26 is type 2 and 0x16 type 1. Bits above these are ignored, as 0x0A000026 shows.
// The kind must be 0, or the word does not count at all.
TEST_P(NotificationKindTest, OnlyADeviceNotificationOfTypeTwoIsAnLtm) {
  const NotificationCase& c = GetParam();
  const ssdev::NotificationWords record{c.packetWord, c.kind};
  EXPECT_EQ(ssdev::IsDeviceNotification(record), c.device) << c.name;
  EXPECT_EQ(ssdev::IsLatencyToleranceMessage(record), c.ltm) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Records, NotificationKindTest,
    testing::Values(NotificationCase{"LTM", 0x26, 0, true, true},
                    NotificationCase{"LTM with a latency value above", 0x0A000026, 0, true, true},
                    NotificationCase{"function wake", 0x16, 0, true, false},
                    NotificationCase{"sublink speed", 0x56, 0, true, false},
                    NotificationCase{"a port status change is no device notification", 0x26, 1, false, false},
                    NotificationCase{"another packet sub-type", 0x24, 0, false, false}));

struct LtmStatusCase {
  const char* name;
  // A byte count when the read worked, a negative code when it failed.
  RETURN_CODE read;
  uint8_t firstByte;
  bool expectedSet;
  RETURN_CODE result;
  const char* line;
  TEST_STATUS lineStatus;
};

class CheckLtmStatusTest : public testing::TestWithParam<LtmStatusCase> {};

TEST_P(CheckLtmStatusTest, JudgesBitFour) {
  const LtmStatusCase& c = GetParam();
  RecordingLog log;
  // The bytes are filled in even for the failing case, which has bit 4 set and expects it set. A
  // check that ignored the return code would pass there, so the row catches it.
  const ssdev::DeviceStatusRead read = [&c](uint8_t(&status)[2]) {
    status[0] = c.firstByte;
    status[1] = 0;
    return c.read;
  };
  EXPECT_EQ(ssdev::CheckLTMStatus(log, read, c.expectedSet), c.result) << c.name;
  const RecordedLine* line = log.Find(c.line);
  ASSERT_NE(line, nullptr) << c.name;
  EXPECT_EQ(line->status, c.lineStatus) << c.name;
  // Only a failed read has a tag; a bit with the wrong value is reported by its line and return
  // code alone.
  EXPECT_EQ(log.usb3, c.read < 0 ? std::vector<uint32_t>{79} : std::vector<uint32_t>{}) << c.name;
}

// Bit 4 is 0x10. The value 0x0C sets the two bits below it, so it must read as clear, and 0x11
// must read as set in spite of bit 0.
INSTANTIATE_TEST_SUITE_P(
    Answers, CheckLtmStatusTest,
    testing::Values(
        LtmStatusCase{"clear as expected", 2, 0x01, false, 0, "  CheckLTMStatus:  LTM_Enable is NOT set (as expected)",
                      TEST_STATUS_INFO},
        LtmStatusCase{"set as expected", 2, 0x11, true, 0, "  CheckLTMStatus:  LTM_Enable is set (as expected)",
                      TEST_STATUS_INFO},
        LtmStatusCase{"set but clear expected", 2, 0x10, false, ssdev::kCheckNotAsExpected,
                      "CheckLTMStatus:  LTM_Enable is set (unexpected result)", TEST_STATUS_FAIL},
        LtmStatusCase{"clear but set expected", 2, 0x0C, true, ssdev::kCheckNotAsExpected,
                      "CheckLTMStatus:  LTM_Enable is NOT set (unexpected result)", TEST_STATUS_FAIL},
        LtmStatusCase{"request failed", static_cast<RETURN_CODE>(0x80004008u), 0x10, true, ssdev::kCheckNotRead,
                      "CheckLTMStatus: GET_STATUS failed.", TEST_STATUS_ABORT}));

// ---------------------------------------------------------------- device features

// A device as TD 9.22 sees it: feature bits, the state it is in, and the
// faults a case gives it.
class FakeFeatureDevice {
 public:
  // The defaults after a reset: LDM is on and the other three are off. Checks that look for a
  // default state depend on this difference.
  std::map<uint8_t, bool> bits{{ssdev::kFeatureU1Enable, false},
                               {ssdev::kFeatureU2Enable, false},
                               {ssdev::kFeatureLtmEnable, false},
                               {ssdev::kFeatureLdmEnable, true}};
  // State 2 is configured and 1 is Addressed; Feature() refuses most requests in state 1.
  uint8_t state = 2;
  bool acceptsInAddressed = false;        // U1/U2/LTM taken in the Addressed state
  bool ldmClearAfterReset = false;        // LDM_ENABLE stays clear after a reset
  bool keepsFeaturesOverReset = false;    // U1/U2/LTM survive a reset
  uint32_t standardStatusLength = 2;      // what GET_STATUS(standard) answers with
  // What the reset callback returns. With false the check is expected to throw.
  bool comesBack = true;
  // Feature requests, state changes and resets in order. Status reads are not recorded, so an
  // empty list means that nothing tried to change the device.
  std::vector<std::string> requests;

  // Returns callbacks that work on this object, so bits changed through one are seen by the
  // others. A test may replace single callbacks in the returned copy; the replacements bypass the
  // state and the request list unless they handle them.
  ssdev::FeatureTestServices Services(bool hostSupportsLdm) {
    ssdev::FeatureTestServices s;
    s.getStatus = [this](bool ptm, uint8_t* buffer, uint16_t length) -> RETURN_CODE {
      // Clears as many bytes as the caller asked for, so only the first byte, written below, can
      // be non-zero.
      std::memset(buffer, 0, length);
      // The PTM status is a separate answer of 4 bytes with LDM in bit 0. The standard status
      // holds U1, U2 and LTM in bits 2, 3 and 4, so all three set read 0x1C.
      if (ptm) {
        buffer[0] = bits[ssdev::kFeatureLdmEnable] ? 1 : 0;
        return 4;
      }
      buffer[0] = static_cast<uint8_t>((bits[ssdev::kFeatureU1Enable] ? 0x04 : 0) |
                                       (bits[ssdev::kFeatureU2Enable] ? 0x08 : 0) |
                                       (bits[ssdev::kFeatureLtmEnable] ? 0x10 : 0));
      // The reported length does not depend on what was written, which lets a test claim 3 bytes.
      return static_cast<RETURN_CODE>(standardStatusLength);
    };
    s.setFeature = [this](uint8_t selector) { return Feature(selector, true); };
    s.clearFeature = [this](uint8_t selector) { return Feature(selector, false); };
    // Moves to any target and leaves the feature bits alone, so a bit set while configured is
    // still set in the Addressed state.
    s.initializeState = [this](uint8_t target) {
      requests.push_back("state " + std::to_string(target));
      state = target;
      return RETURN_CODE{0};
    };
    s.resetAndReEnumerate = [this]() {
      requests.push_back("reset");
      if (!keepsFeaturesOverReset) {
        bits[ssdev::kFeatureU1Enable] = bits[ssdev::kFeatureU2Enable] = bits[ssdev::kFeatureLtmEnable] = false;
      }
      // Set again even if it was cleared before the reset, since on is the default for LDM, unless
      // the fault flag holds it clear.
      bits[ssdev::kFeatureLdmEnable] = !ldmClearAfterReset;
      // The state and the bits change even when comesBack is false; only the return value tells
      // the caller.
      state = 2;
      return comesBack;
    };
    s.hostSupportsLdm = hostSupportsLdm;
    return s;
  }

 private:
  RETURN_CODE Feature(uint8_t selector, bool set) {
    // Recorded before the state is looked at, so refused requests are in the list too.
    requests.push_back(std::string(set ? "set " : "clear ") + std::to_string(selector));
    const bool ldm = selector == ssdev::kFeatureLdmEnable;
    // In the Addressed state only LDM is taken, unless the fault flag allows the others. The code
    // returned is the one the delay tests below treat as a stall.
    if (state == 1 && !ldm && !acceptsInAddressed) return static_cast<RETURN_CODE>(0x80004008u);
    bits[selector] = set;
    return 0;
  }
};

// ---- TD 9.20 notification loops

// A wait that hands out one scripted record per look at its event (nothing
// for an empty slot) and whose prompt ends after a number of looks, pressed
// by the operator or timed out.
struct ScriptedWait {
  std::vector<std::optional<ssdev::NotificationWords>> records;
  // Counts looks and serves as the clock: the prompt ends by this number and not by time, so the
  // tests give the same result on each run.
  size_t looks = 0;
  size_t promptEndsAfter = 100;
  bool pressed = false;  // the operator pressed the prompt's button (else it timed out)
  uint32_t posts = 0;
  uint32_t resets = 0;
  // The pauses are added up and not waited for.
  uint32_t pausedMs = 0;

  // An ended prompt is either answered or timed out, never both, and pressed decides which. All
  // three prompt callbacks turn true at the same look.
  ssdev::LtmNotificationServices Services() {
    ssdev::LtmNotificationServices s;
    s.arrived = [this](uint32_t) -> std::optional<ssdev::NotificationWords> {
      // Counts looks past the end of the script as well, so a short or empty script still brings
      // the prompt to its end.
      const size_t at = looks++;
      return at < records.size() ? records[at] : std::nullopt;
    };
    s.post = [this] { ++posts; };
    s.resetEvent = [this] { ++resets; };
    s.promptEnded = [this] { return looks >= promptEndsAfter; };
    s.promptAnswered = [this] { return pressed && looks >= promptEndsAfter; };
    s.promptTimedOut = [this] { return !pressed && looks >= promptEndsAfter; };
    s.pause = [this](uint32_t ms) { pausedMs += ms; };
    return s;
  }
};

constexpr ssdev::NotificationWords kLtm{0x26, 0};
constexpr ssdev::NotificationWords kFunctionWake{0x16, 0};
// The same word as the message but of kind 1; only a check of both words tells them apart.
constexpr ssdev::NotificationWords kPortChange{0x26, 1};

struct LtmLoopCase {
  const char* name;
  std::vector<std::optional<ssdev::NotificationWords>> records;
  size_t promptEndsAfter;
  bool received;
  uint32_t posts;   // requests posted again
  uint32_t resets;  // events reset (records of another kind; first loop only)
};

// Lets googletest print the name of a failing row; without it the parameter would be dumped as
// bytes.
std::ostream& operator<<(std::ostream& os, const LtmLoopCase& c) { return os << c.name; }

class WaitForLtmTest : public testing::TestWithParam<LtmLoopCase> {};

TEST_P(WaitForLtmTest, OnlyALatencyToleranceMessageEndsTheWaitAsReceived) {
  const LtmLoopCase& c = GetParam();
  // The values follow the order of the members: records, looks so far, the look that ends the
  // prompt. A new member placed among them would shift these.
  ScriptedWait wait{c.records, 0, c.promptEndsAfter};
  RecordingLog log;
  EXPECT_EQ(ssdev::WaitForLtm(log, wait.Services()), c.received) << c.name;
  EXPECT_EQ(wait.posts, c.posts) << c.name;
  EXPECT_EQ(wait.resets, c.resets) << c.name;
  // The line must appear when a message was received and must be missing otherwise.
  EXPECT_EQ(log.Has("Received Latency Tolerance Message."), c.received) << c.name;
  EXPECT_TRUE(log.OnlyInfo()) << c.name;
}

// Each record that is not the message uses up its request, so a new one is posted, and a port
// change also needs its event reset. The last row has one of each: 2 posts, 1 reset. In the row
// before it the prompt ends at look 2, and the message waiting as the third record is never seen.
INSTANTIATE_TEST_SUITE_P(
    Records, WaitForLtmTest,
    testing::Values(LtmLoopCase{"message at once", {kLtm}, 10, true, 0, 0},
                    LtmLoopCase{"message after a quiet look", {std::nullopt, kLtm}, 10, true, 0, 0},
                    LtmLoopCase{"function wake first", {kFunctionWake, kLtm}, 10, true, 1, 0},
                    LtmLoopCase{"port change first", {kPortChange, kLtm}, 10, true, 1, 1},
                    LtmLoopCase{"nothing before the prompt ends", {}, 3, false, 0, 0},
                    LtmLoopCase{"message after the prompt ended", {std::nullopt, std::nullopt, kLtm}, 2, false, 0, 0},
                    LtmLoopCase{"only other records", {kFunctionWake, kPortChange}, 2, false, 2, 1}));

class LtmAfterDisableTest : public testing::TestWithParam<LtmLoopCase> {};

TEST_P(LtmAfterDisableTest, AMessageBeforeThePromptEndsIsReceived) {
  const LtmLoopCase& c = GetParam();
  // How the prompt ends must not change the result of these rows, so each runs once with a press
  // and once with a time-out.
  for (bool pressed : {false, true}) {
    ScriptedWait wait{c.records, 0, c.promptEndsAfter, pressed};
    RecordingLog log;
    EXPECT_EQ(ssdev::LtmAfterDisable(log, wait.Services()), c.received) << c.name << " pressed " << pressed;
    EXPECT_EQ(wait.posts, c.posts) << c.name;
    // Unlike the first loop, this one posts again after a port change without resetting the event.
    EXPECT_EQ(wait.resets, 0u) << c.name;
    const RecordedLine* line = log.Find("Received Latency Tolerance Message.");
    ASSERT_EQ(line != nullptr, c.received) << c.name;
    if (line) {
      // The same text as in the first loop, but as an error: once the feature is disabled no
      // message should come.
      EXPECT_EQ(line->status, TEST_STATUS_ERROR);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Records, LtmAfterDisableTest,
    testing::Values(LtmLoopCase{"message at once", {kLtm}, 10, true, 0, 0},
                    LtmLoopCase{"message on a later look", {std::nullopt, std::nullopt, kLtm}, 10, true, 0, 0},
                    LtmLoopCase{"function wake then message", {kFunctionWake, kLtm}, 10, true, 1, 0},
                    LtmLoopCase{"port change then message", {kPortChange, kLtm}, 10, true, 1, 0},
                    LtmLoopCase{"quiet until the prompt ends", {}, 4, false, 0, 0},
                    LtmLoopCase{"message after the prompt ended", {std::nullopt, std::nullopt, kLtm}, 2, false, 0, 0}));

TEST(LtmAfterDisableLoopTest, APromptAlreadyOverLooksAtNothing) {
  // A message is ready, but a prompt that timed out at look 0 ends the loop before the event is
  // read.
  ScriptedWait wait{{kLtm}, 0, 0};
  RecordingLog log;
  EXPECT_FALSE(ssdev::LtmAfterDisable(log, wait.Services()));
  EXPECT_EQ(wait.looks, 0u);
}

// A button pressed before the wait after the disable is no time-out: the
// event is still looked at once, and a message found there fails the test.
TEST(LtmAfterDisableLoopTest, APromptAlreadyAnsweredStillLooksOnceAtTheEvent) {
  // Differs from the test above only in the last value, the press, and that alone makes the loop
  // look at the event.
  ScriptedWait wait{{kLtm}, 0, 0, true};
  RecordingLog log;
  EXPECT_TRUE(ssdev::LtmAfterDisable(log, wait.Services()));
  EXPECT_EQ(wait.looks, 1u);
}

// A press during the wait ends it at the next look at the prompt; a time-out
// also ends it after the pause.
TEST(LtmAfterDisableLoopTest, APressEndsTheWaitBeforeThePauseATimeOutAfterIt) {
  // The first pass is quiet and pauses 100 ms. At the second look the press ends the wait before
  // the pause, so the total stays 100.
  ScriptedWait pressed{{}, 0, 2, true};
  RecordingLog log;
  EXPECT_FALSE(ssdev::LtmAfterDisable(log, pressed.Services()));
  EXPECT_EQ(pressed.looks, 2u);
  EXPECT_EQ(pressed.pausedMs, 100u);
  // Here the second pass pauses before the time-out is acted on, which gives 200.
  ScriptedWait timedOut{{}, 0, 2, false};
  EXPECT_FALSE(ssdev::LtmAfterDisable(log, timedOut.Services()));
  EXPECT_EQ(timedOut.looks, 2u);
  EXPECT_EQ(timedOut.pausedMs, 200u);
}

TEST(LtmAfterDisableLoopTest, EachQuietPassPausesBeforeItLooksAtThePromptAgain) {
  ScriptedWait wait{{}, 0, 3};
  RecordingLog log;
  EXPECT_FALSE(ssdev::LtmAfterDisable(log, wait.Services()));
  // Three quiet passes of 100 ms each.
  EXPECT_EQ(wait.pausedMs, 300u);
}

TEST(LtmAfterDisableLoopTest, TheReportFailsOnlyAMessage) {
  RecordingLog received;
  ssdev::ReportLtmAfterDisable(received, true);
  ASSERT_NE(received.Find("Received LTM Notification (not expected)."), nullptr);
  EXPECT_EQ(received.Find("Received LTM Notification (not expected).")->status, TEST_STATUS_FAIL);
  RecordingLog quiet;
  ssdev::ReportLtmAfterDisable(quiet, false);
  EXPECT_TRUE(quiet.OnlyInfo());
  EXPECT_TRUE(quiet.Has("Did not receive LTM Notification (as expected)."));
}

TEST(FeatureStatusTest, AThreeByteStandardStatusIsAWrongLength) {
  FakeFeatureDevice device;
  device.standardStatusLength = 3;
  RecordingLog log;
  const auto services = device.Services(false);
  EXPECT_EQ(ssdev::TestFeatureSetClear(log, services, ssdev::kFeatureU1Enable), ssdev::kCheckNotAsExpected);
  const RecordedLine* line = log.Find("CheckFeatureStatus: GET_STATUS returned 3 bytes (expected 2)");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ABORT);
  // Tag 115 stands for the wrong length and 24 for the set and clear check that gave up because of
  // it.
  EXPECT_EQ(log.usb3, (std::vector<uint32_t>{115, 24}));

  RecordingLog whole;
  // The U1 failure ends the run, so the Addressed part must leave no line.
  EXPECT_FALSE(ssdev::RunFeatureSetClearAndAddressedChecks(whole, services, {}));
  EXPECT_TRUE(whole.Has("Check Feature Status Bit check for U1_ENABLE did not succeed."));
  EXPECT_EQ(whole.CountContaining("Addressed state"), 0u);
}

TEST(FeatureStatusTest, AFailedReadLogsTheReadRowAndTheSelectorsLengthRow) {
  FakeFeatureDevice device;
  auto services = device.Services(true);
  // Fails each read whatever is asked, so the two runs below differ only in the selector.
  services.getStatus = [](bool, uint8_t*, uint16_t) { return static_cast<RETURN_CODE>(0x80004000u); };
  RecordingLog standard;
  EXPECT_EQ(ssdev::CheckFeatureStatus(standard, services, ssdev::kFeatureLtmEnable, false, true), ssdev::kCheckNotRead);
  EXPECT_EQ(standard.usb3, (std::vector<uint32_t>{79, 115}));
  RecordingLog ptm;
  EXPECT_EQ(ssdev::CheckFeatureStatus(ptm, services, ssdev::kFeatureLdmEnable, true, true), ssdev::kCheckNotRead);
  // Tag 79 for the failed read comes first for both; the row after it depends on the selector, 115
  // for LTM and 116 for LDM.
  EXPECT_EQ(ptm.usb3, (std::vector<uint32_t>{79, 116}));
}

TEST(FeatureStatusTest, AnUnknownSelectorThrowsOutOfRangeAndHasNoRow) {
  FakeFeatureDevice device;
  RecordingLog log;
  EXPECT_THROW(ssdev::CheckFeatureStatus(log, device.Services(true), 47, false, true), std::out_of_range);
  // Logging a tag for an unknown selector does not throw: it writes a line, returns the mismatch
  // code and leaves the tag list empty. Only the status check above throws.
  EXPECT_EQ(ssdev::LogFeatureAssertion(log, 47, ssdev::kNotDefaultAfterResetTags, true), ssdev::kCheckNotAsExpected);
  EXPECT_TRUE(log.Has("Unknown Feature Selector: 47."));
  EXPECT_TRUE(log.usb3.empty());
}

// The whole set/clear and Addressed-state part of TD 9.22 on a good device.
struct PlanCase {
  const char* name;
  ssdev::FeaturePlan plan;
  // U1 and U2 are always tested, and LTM and LDM add one each, so the plans give 2, 3 and 4.
  size_t features;
};

class FeaturePlanTest : public testing::TestWithParam<PlanCase> {};

TEST_P(FeaturePlanTest, AGoodDevicePassesEveryPlannedFeature) {
  const PlanCase& c = GetParam();
  FakeFeatureDevice device;
  // One log serves both parts. Each text counted below belongs to a single part, so the counts do
  // not mix.
  RecordingLog log;
  const auto services = device.Services(true);
  EXPECT_TRUE(ssdev::RunFeatureSetClearAndAddressedChecks(log, services, c.plan)) << c.name;
  ssdev::RunFeatureAfterResetChecks(log, services, c.plan);
  EXPECT_TRUE(log.OnlyInfo()) << c.name;
  EXPECT_EQ(log.CountContaining("feature bit."), c.features) << c.name;
  EXPECT_EQ(log.CountContaining("functionality in Addressed state"), c.features) << c.name;
  EXPECT_EQ(log.CountContaining("bit after device reset."), c.features) << c.name;
  // Holds a plan without LDM to its promise that no line mentions it.
  EXPECT_EQ(log.CountContaining("LDM"), c.plan.ldm ? log.CountContaining("LDM") : 0u) << c.name;
  // This heading depends on LTM alone, although U1 and U2 are checked after the reset in every
  // plan.
  EXPECT_EQ(log.Has("\n\nTESTING FEATURE BEHAVIOR AFTER RESET.\n  (U1/U2_ENABLE and LTM_ENABLE should be cleared)"),
            c.plan.ltm)
      << c.name;
  EXPECT_EQ(log.Has("\n\nTESTING FEATURE BEHAVIOR AFTER RESET.\n  (LDM_ENABLE should be set)"), c.plan.ldm) << c.name;
  // Features back at their defaults, the device configured.
  EXPECT_EQ(device.state, 2) << c.name;
  EXPECT_FALSE(device.bits[ssdev::kFeatureU1Enable] || device.bits[ssdev::kFeatureU2Enable] ||
               device.bits[ssdev::kFeatureLtmEnable])
      << c.name;
  EXPECT_TRUE(device.bits[ssdev::kFeatureLdmEnable]) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Plans, FeaturePlanTest,
                         testing::Values(PlanCase{"U1 and U2 only", {false, false}, 2},
                                         PlanCase{"LTM but no PTM", {true, false}, 3},
                                         PlanCase{"LTM and LDM", {true, true}, 4}));

TEST(FeatureAddressedStateTest, AU1EnableTakenInTheAddressedStateEndsTheTestThere) {
  FakeFeatureDevice device;
  // The fake now takes U1 in state 1, which the check must treat as the fault.
  device.acceptsInAddressed = true;
  RecordingLog log;
  EXPECT_FALSE(ssdev::RunFeatureSetClearAndAddressedChecks(log, device.Services(true), {true, false}));
  EXPECT_EQ(log.usb3, (std::vector<uint32_t>{136}));
  const RecordedLine* line = log.Find("SET_FEATURE(U1_Enable) succeeded (should have failed).");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ERROR);
  EXPECT_EQ(device.state, 1);  // left in the Addressed state
  // U1 comes first and its failure ends the run, so U2 must not be reached.
  EXPECT_EQ(log.CountContaining("U2_Enable functionality in Addressed state"), 0u);
}

TEST(FeatureAddressedStateTest, LdmEnableMustBeTakenInTheAddressedState) {
  FakeFeatureDevice device;
  auto services = device.Services(true);
  // Refuses each request. For U1, U2 and LTM a refusal in the Addressed state is right; for LDM it
  // is the failure.
  services.setFeature = [](uint8_t) { return static_cast<RETURN_CODE>(0x80004008u); };
  RecordingLog log;
  EXPECT_EQ(ssdev::TestFeatureInAddressedState(log, services, ssdev::kFeatureLdmEnable), ssdev::kCheckNotAsExpected);
  EXPECT_EQ(log.usb3, (std::vector<uint32_t>{146}));
  EXPECT_TRUE(log.Has("SET_FEATURE(LDM_Enable) failed (should have succeeded)."));
}

// After-reset findings, strict or a warning by the host's LDM support.
struct ResetCase {
  const char* name;
  uint8_t selector;
  bool hostSupportsLdm;
  // The status the tag is logged with, which tells a strict finding from a tolerated one.
  TEST_STATUS rowStatus;
  uint32_t tag;
  const char* line;
};

class FeatureAfterResetTest : public testing::TestWithParam<ResetCase> {};

TEST_P(FeatureAfterResetTest, AFeatureNotBackAtItsDefaultLogsItsRow) {
  const ResetCase& c = GetParam();
  FakeFeatureDevice device;
  // Both faults are switched on for each row. Only the one that concerns the selector may show, so
  // the single tag also proves that the other features are not judged.
  device.keepsFeaturesOverReset = true;
  device.ldmClearAfterReset = true;
  // Records what the assertion was logged with.
  struct StatusLog : RecordingLog {
    std::vector<TEST_STATUS> statuses;
    // The base log keeps the tag but not the status it came with, so the status is caught here and
    // the call passed on. The using-declaration that follows keeps the base class's other
    // overloads visible, which this override would hide.
    void AssertUsb3(TEST_STATUS status, uint32_t tag) override {
      statuses.push_back(status);
      RecordingLog::AssertUsb3(status, tag);
    }
    using RecordingLog::AssertUsb3;
  } log;
  ssdev::TestFeatureAfterReset(log, device.Services(c.hostSupportsLdm), c.selector);
  EXPECT_EQ(log.usb3, (std::vector<uint32_t>{c.tag})) << c.name;
  EXPECT_EQ(log.statuses, (std::vector<TEST_STATUS>{c.rowStatus})) << c.name;
  EXPECT_TRUE(log.Has(c.line)) << c.name;
  // Nothing is set or cleared after the reset; a later request would change the very bits being
  // judged.
  EXPECT_EQ(device.requests.back(), "reset") << c.name;
}

// The lenient rule is for LDM only: the first three rows run on a host without LDM and still fail.
// The last two have the same tag, 119, and differ only in its status.
INSTANTIATE_TEST_SUITE_P(
    Features, FeatureAfterResetTest,
    testing::Values(ResetCase{"U1", ssdev::kFeatureU1Enable, false, TEST_STATUS_FAIL, 99,
                              "U1_Enable should not be set after device reset."},
                    ResetCase{"U2", ssdev::kFeatureU2Enable, false, TEST_STATUS_FAIL, 100,
                              "U2_Enable should not be set after device reset."},
                    ResetCase{"LTM", ssdev::kFeatureLtmEnable, false, TEST_STATUS_FAIL, 101,
                              "LTM_Enable should not be set after device reset."},
                    ResetCase{"LDM on a host with LDM", ssdev::kFeatureLdmEnable, true, TEST_STATUS_FAIL, 119,
                              "LDM_Enable should not be cleared after device reset."},
                    ResetCase{"LDM on a host without it", ssdev::kFeatureLdmEnable, false, TEST_STATUS_WARNING, 119,
                              "LDM_Enable should not be cleared after device reset."}));

TEST(FeatureAfterResetTest, ADeviceThatDoesNotComeBackThrows) {
  FakeFeatureDevice device;
  device.comesBack = false;
  RecordingLog log;
  // A device lost in the reset is reported by an exception and not a return code, so callers must
  // be ready for it.
  EXPECT_THROW(ssdev::TestFeatureAfterReset(log, device.Services(true), ssdev::kFeatureU2Enable), KXRunTimeException);
}

TEST(FeatureAfterResetTest, ARefusedRequestBeforeTheResetSkipsTheReset) {
  FakeFeatureDevice device;
  auto services = device.Services(true);
  // LDM is on by default, so the check first clears it; otherwise finding it set after the reset
  // would prove nothing. With that request refused there is no point in resetting.
  services.clearFeature = [](uint8_t) { return static_cast<RETURN_CODE>(0x80004008u); };
  RecordingLog log;
  ssdev::TestFeatureAfterReset(log, services, ssdev::kFeatureLdmEnable);
  EXPECT_EQ(log.usb3, (std::vector<uint32_t>{61, 146}));
  // The replaced callback records nothing, so an empty list shows that the reset was not made.
  EXPECT_TRUE(device.requests.empty());
}

TEST(FeatureSetClearTest, LdmMismatchOnAHostWithoutLdmWarnsAndGoesOn) {
  FakeFeatureDevice device;
  device.bits[ssdev::kFeatureLdmEnable] = false;  // not at its default
  RecordingLog log;
  // The first look already finds LDM off where its default is on. Without host support the
  // mismatch is logged as a warning and the result is still 0.
  EXPECT_EQ(ssdev::TestFeatureSetClear(log, device.Services(false), ssdev::kFeatureLdmEnable), 0);
  const RecordedLine* line = log.Find("CheckFeatureStatus:  LDM_Enable is NOT set (unexpected result)");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_WARNING);
  EXPECT_EQ(log.usb3, (std::vector<uint32_t>{24}));
  EXPECT_TRUE(log.Has("Host port does not support LDM\n"));

  FakeFeatureDevice strict;
  strict.bits[ssdev::kFeatureLdmEnable] = false;
  RecordingLog strictLog;
  // The same device on a host with LDM: now the mismatch fails and is returned.
  EXPECT_EQ(ssdev::TestFeatureSetClear(strictLog, strict.Services(true), ssdev::kFeatureLdmEnable),
            ssdev::kCheckNotAsExpected);
  EXPECT_EQ(strictLog.Find("CheckFeatureStatus:  LDM_Enable is NOT set (unexpected result)")->status,
            TEST_STATUS_FAIL);
}

// A bit that does not follow the request: the row of the request's column.
struct SetClearCase {
  const char* name;
  uint8_t selector;
  bool failFirstRequest;  // otherwise the bit ignores the first request
  std::vector<uint32_t> tags;
};

class FeatureSetClearTest : public testing::TestWithParam<SetClearCase> {};

TEST_P(FeatureSetClearTest, LogsTheSelectorsRow) {
  const SetClearCase& c = GetParam();
  FakeFeatureDevice device;
  auto services = device.Services(true);
  const bool ldm = c.selector == ssdev::kFeatureLdmEnable;
  // The first request is the one that moves the bit away from its default, a clear for LDM and a
  // set for the others. The reference points into services, so the assignment below takes effect
  // in the test's copy.
  auto& first = ldm ? services.clearFeature : services.setFeature;
  // Never touches the fake's bits. Returning 0 therefore looks like a device that accepts the
  // request and ignores it.
  first = [&c](uint8_t) { return c.failFirstRequest ? static_cast<RETURN_CODE>(0x80004008u) : RETURN_CODE{0}; };
  RecordingLog log;
  EXPECT_EQ(ssdev::TestFeatureSetClear(log, services, c.selector), ssdev::kCheckNotAsExpected) << c.name;
  EXPECT_EQ(log.usb3, c.tags) << c.name;
}

// A refused request and an ignored one have different tags for the same selector: 139 and 89 for
// LTM, 146 and 118 for LDM.
INSTANTIATE_TEST_SUITE_P(Rows, FeatureSetClearTest,
                         testing::Values(SetClearCase{"U1 refused", ssdev::kFeatureU1Enable, true, {137}},
                                         SetClearCase{"U2 ignored", ssdev::kFeatureU2Enable, false, {88}},
                                         SetClearCase{"LTM refused", ssdev::kFeatureLtmEnable, true, {139}},
                                         SetClearCase{"LTM ignored", ssdev::kFeatureLtmEnable, false, {89}},
                                         SetClearCase{"LDM refused", ssdev::kFeatureLdmEnable, true, {146}},
                                         SetClearCase{"LDM ignored", ssdev::kFeatureLdmEnable, false, {118}}));

// ---------------------------------------------------------------- isochronous delay and SEL

struct RequestResultCase {
  const char* name;
  RETURN_CODE result;
  TEST_STATUS status;
  // Whether the extra line about a STALL is expected, which separates two failures that otherwise
  // give the same status and tag.
  bool stallLine;
};

class IsochDelayResultTest : public testing::TestWithParam<RequestResultCase> {};

TEST_P(IsochDelayResultTest, AnyFailureFailsAndOnlyAStallSaysSo) {
  const RequestResultCase& c = GetParam();
  RecordingLog log;
  EXPECT_EQ(ssdev::JudgeIsochDelayResult(log, c.result), c.status) << c.name;
  EXPECT_EQ(log.Has("Device responded with a STALL"), c.stallLine) << c.name;
  EXPECT_EQ(log.usb3, c.status == TEST_STATUS_SUCCESS ? std::vector<uint32_t>{} : std::vector<uint32_t>{149})
      << c.name;
  // The success line must be missing after a failure, so the log cannot show both outcomes.
  EXPECT_EQ(log.Has("Set isochronous delay with value 40ns succeeded\n"), c.status == TEST_STATUS_SUCCESS) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Results, IsochDelayResultTest,
    testing::Values(RequestResultCase{"accepted", 0, TEST_STATUS_SUCCESS, false},
                    RequestResultCase{"stalled", static_cast<RETURN_CODE>(0x80004008u), 0x80000001u, true},
                    RequestResultCase{"timed out", static_cast<RETURN_CODE>(0x80004000u), 0x80000001u, false}));

TEST(SetSelTest, TheRequestLineShowsTheValuesInLowerCaseHex) {
  RecordingLog log;
  // The empty argument takes the default values, and the line below pins them. The U1 values are
  // padded to two hex digits and the U2 values to four.
  ssdev::LogSetSelRequest(log, {});
  EXPECT_TRUE(log.Has("Sending Set SEL Request:\n    U1SEL=0x20, U1PEL=0x0a\n    U2SEL=0x0815, U2PEL=0x07ff."));
  EXPECT_EQ(ssdev::JudgeSetSelResult(log, 0), TEST_STATUS_SUCCESS);
  EXPECT_TRUE(log.Has("Set SEL request succeeded."));
  EXPECT_TRUE(log.OnlyInfo());

  RecordingLog refused;
  // A failed request gives the same status as a failed isochronous delay, but the tag is 150
  // instead of 149.
  EXPECT_EQ(ssdev::JudgeSetSelResult(refused, static_cast<RETURN_CODE>(0x80004008u)), 0x80000001u);
  EXPECT_EQ(refused.usb3, (std::vector<uint32_t>{150}));
  EXPECT_EQ(refused.Find("Set SEL request failed.")->status, TEST_STATUS_ERROR);
}

}  // namespace
