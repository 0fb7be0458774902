// The test wrapper over stand-in services: the port question and its Debug
// retries, the title, the context and hub checks, the table's rows (or an
// index past its end), the embedded port that passes untouched, the set-up
// and the operator's abort, and the scenario's status.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "recording_log.h"

#include <hshub/checks.h>

namespace {

using ssdevtest::RecordingLog;

struct Wrapper {
  RecordingLog log;
  hshub::WrapperServices s;
  hshub::WrapperArguments args;
  std::vector<uint32_t> answers;  // the operator's answers in a Debug run, in turn
  // The code askInteger returns, separate from the value it fills in: a failing code ends the run
  // even when an answer was given.
  RETURN_CODE question = 0;
  uint32_t asked = 0;
  std::vector<std::string> titles;
  std::vector<std::string> details;
  // Outer empty means stopTest was never called; outer set with the inner empty means it was
  // called without a status.
  std::optional<std::optional<TEST_STATUS>> stopped;
  std::vector<uint8_t> setUps;
  RETURN_CODE setUpResult = 0;
  bool aborted = false;
  std::vector<std::string> scenarios;
  TEST_STATUS scenarioStatus = 1;

  Wrapper() {
    args.port = 2;
    args.portCount = 4;
    args.testIndex = 10;
    args.embeddedMask = 0x8;
    s.hubPortCount = 4;
    // Both texts are checked on every call, and the hint follows args.portCount, so a test with
    // another port count has to replace this service.
    s.askInteger = [this](const std::string& header, const std::string& hint, uint32_t& value) {
      EXPECT_EQ(header, "Debug mode: Please Enter Port Number");
      EXPECT_EQ(hint, "Valid Range [1,4]");
      // Outside a Debug run, or once the answers are used up, value keeps what the wrapper passed
      // in; the call is counted either way.
      if (s.debugRun && asked < answers.size()) value = answers[asked];
      ++asked;
      return question;
    };
    s.startTest = [this](const std::string& title) { titles.push_back(title); };
    s.stopTest = [this](std::optional<TEST_STATUS> status) {
      stopped = status;
      // 0x1234 plays the status the logger collected, used when the wrapper gives none. No other
      // status here has that value, so a test can tell where its result came from.
      return status.value_or(0x1234u);
    };
    s.detailLine = [this](const std::string& line) {
      // The title names the final port, so lines about wrong answers have to wait until the
      // questions are over.
      EXPECT_EQ(titles.size(), 1u) << "detail lines come after the title";
      details.push_back(line);
    };
    s.setUp = [this](uint8_t port) {
      setUps.push_back(port);
      return setUpResult;
    };
    s.refresh = [] {};
    s.abortRequested = [this] { return aborted; };
    s.runScenario = [this](const hshub::HubTestEntry& entry, uint8_t) {
      // Records the row's name without calling the row's own scenario function, so a test sees
      // which row was chosen and nothing more runs.
      scenarios.push_back(entry.name);
      return scenarioStatus;
    };
  }

  TEST_STATUS Run() { return hshub::RunHubTest(log, s, args); }
};

TEST(WrapperTest, RunsTheRowsScenarioOnThePortAfterItsSetUp) {
  Wrapper w;
  // Any status but the default 1 would do: it shows that the scenario's result reaches both
  // stopTest and the caller unchanged.
  w.scenarioStatus = 0x80000001u;
  EXPECT_EQ(w.Run(), 0x80000001u);
  EXPECT_EQ(w.titles, std::vector<std::string>{"Port Suspend on port [2]"});
  EXPECT_EQ(w.setUps, std::vector<uint8_t>{2});
  EXPECT_EQ(w.scenarios, std::vector<std::string>{"Port Suspend"});
  EXPECT_EQ(w.stopped, std::optional<TEST_STATUS>(0x80000001u));
}

TEST(WrapperTest, TheTableHasSeventeenRowsInOrder) {
  const auto& table = hshub::HubTestTable();
  // ASSERT ends the test on a wrong size; otherwise table[16] and the loop below could read past
  // the end.
  ASSERT_EQ(table.size(), 17u);
  EXPECT_STREQ(table[0].name, "Port Remote Wakeup");
  EXPECT_STREQ(table[8].name, "Port Power On & Off");
  EXPECT_STREQ(table[16].name, "Global Suspend and Unacknowledged Connect Remote Wakeup");
  // testIndex picks a row by position, so moving a row changes which test runs. Comparing function
  // pointers also catches a row whose scenario belongs to another name.
  const std::array<hshub::Scenario, 17> scenarios{
      hshub::PortRemoteWakeup,          hshub::PortResetSuspendedPort,
      hshub::PortDetachDeviceSuspended, hshub::PortResume,
      hshub::PortPowerOffSuspendPort,   hshub::PortDetachDeviceEnabled,
      hshub::PortDisableTheEnabledPort, hshub::PortHotPlug,
      hshub::PortPowerOnAndOff,         hshub::PortResetDeviceConnected,
      hshub::PortSuspend,               hshub::GlobalSuspendAndDisconnectDevice,
      hshub::GlobalSuspendAndIgnoreConnect, hshub::GlobalSuspendAndIgnoreDisconnect,
      hshub::GlobalSuspendAndRemoteWakeup,  hshub::GlobalSuspendAndConnectDevice,
      hshub::GlobalSuspendAndUnacknowledgedConnectRemoteWakeup};
  for (size_t row = 0; row < scenarios.size(); ++row) EXPECT_EQ(table[row].scenario, scenarios[row]) << row;
}

TEST(WrapperTest, AnEmbeddedPortPassesWithoutTouchingTheHub) {
  Wrapper w;
  // Port 4 matches bit 3 of the mask. The status 1 is also the default scenarioStatus, so it is
  // the empty lists below that prove no scenario produced it.
  w.args.port = 4;
  EXPECT_EQ(w.Run(), 1u);
  EXPECT_TRUE(w.log.Has("Skipping embedded port 4"));
  EXPECT_TRUE(w.setUps.empty());
  EXPECT_TRUE(w.scenarios.empty());
}

// The embedded mask names ports 1 to 32 (bit n-1 for port n): port 32 can
// be embedded, a port above it never is, whatever the mask's low bits say.
TEST(WrapperTest, TheEmbeddedMaskNamesPortsOneToThirtyTwo) {
  // Port 32 uses bit 31 of the mask. Port 33 would need a shift by 32, which C++ leaves undefined
  // for a 32-bit value and which can wrap round to bit 0; that bit is set on purpose, so a wrapped
  // shift would show up as a skipped port 33.
  for (const uint8_t port : {uint8_t{32}, uint8_t{33}}) {
    Wrapper w;
    // Port, suite count and hub count move together, so the range and count checks pass and only
    // the mask decides.
    w.args.port = port;
    w.args.portCount = port;
    w.s.hubPortCount = port;
    w.args.embeddedMask = 0x80000001u;  // ports 1 and 32
    w.s.askInteger = [](const std::string&, const std::string&, uint32_t&) { return 0; };
    w.Run();
    const bool embedded = port == 32;
    EXPECT_EQ(w.log.Has("Skipping embedded port " + std::to_string(port)), embedded) << int{port};
    EXPECT_EQ(w.setUps, embedded ? std::vector<uint8_t>{} : std::vector<uint8_t>{port}) << int{port};
  }
}

// arrange breaks one thing, or several, in a fresh passing Wrapper. name becomes part of the
// test's name, so it may hold only letters, digits and underscores.
struct RefusalCase {
  const char* name;
  std::function<void(Wrapper&)> arrange;
  std::vector<std::string> lines;  // the error lines, in order
};

class WrapperRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(WrapperRefusalTest, EndsAbortedWithoutTouchingTheHub) {
  Wrapper w;
  GetParam().arrange(w);
  EXPECT_EQ(w.Run(), hshub::kAborted);
  EXPECT_TRUE(w.setUps.empty());
  EXPECT_TRUE(w.scenarios.empty());
  std::vector<std::string> lines;
  // The whole log is compared, so an extra line fails a case just as a missing one does.
  for (const auto& line : w.log.lines) lines.push_back(line.text);
  EXPECT_EQ(lines, GetParam().lines);
}

// Compared character for character, including the space and the newline at the end.
const char* const kMismatch = "Number Of Ports does not match with ports reported in hub object \n";
const char* const kRange = "Range check on port number for port under test failed; must be 0>portnum<=totalnumberofports \n";

INSTANTIATE_TEST_SUITE_P(
    Refusals, WrapperRefusalTest,
    testing::Values(
        // A hub whose port count differs from the suite's is refused even with the port in range.
        RefusalCase{"HubPortCountDiffers", [](Wrapper& w) { w.s.hubPortCount = 7; }, {kMismatch}},
        RefusalCase{"NotAHub", [](Wrapper& w) { w.s.hubPortCount.reset(); }, {kMismatch}},
        RefusalCase{"PortZero", [](Wrapper& w) { w.args.port = 0; }, {kRange}},
        RefusalCase{"PortPastTheCount", [](Wrapper& w) { w.args.port = 5; }, {kRange}},
        RefusalCase{"EverythingMissing",
                    [](Wrapper& w) {
                      // With the services missing, the differing port count adds no line of its
                      // own: the context check ends the run first.
                      w.s.hasServices = w.s.hasUserInput = w.s.hasDevice = false;
                      w.s.hubPortCount = 7;
                    },
                    {"No Test Services Object \n", "No User Input Object \n", "No Test Device Object \n"}},
        RefusalCase{"NoLogger", [](Wrapper& w) { w.s.hasLogger = false; }, {"No Logger Object \n"}},
        // The set-up refuses 32 ports; the wrapper ends aborted.
        RefusalCase{"ThirtyTwoPorts",
                    [](Wrapper& w) {
                      w.args.portCount = 32;
                      w.s.hubPortCount = 32;
                      w.s.askInteger = [](const std::string&, const std::string&, uint32_t&) { return 0; };
                      // This replacement does not record into setUps, so the shared check that
                      // setUps is empty still holds although the set-up is called.
                      w.s.setUp = [](uint8_t) { return hshub::kRefused; };
                    },
                    {}},
        RefusalCase{"IndexPastTheTable", [](Wrapper& w) { w.args.testIndex = 17; },
                    {"Test index 17 is not a row of the hub test table (0 to 16).\n"}}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(WrapperRefusalTest, ThePortCountIsCheckedOnlyWithTheWholeContext) {
  Wrapper w;
  // One missing object is enough to skip the port count check, even though 7 differs from 4.
  w.s.hasDevice = false;
  w.s.hubPortCount = 7;
  EXPECT_EQ(w.Run(), hshub::kAborted);
  EXPECT_FALSE(w.log.Has(kMismatch));
}

TEST(WrapperTest, AnIndexPastTheTableIsTitledAsUnknown) {
  Wrapper w;
  // The largest 32-bit index would turn into -1 in a signed comparison and slip under the upper
  // bound. The title is still given, with the port but no row name.
  w.args.testIndex = 0xFFFFFFFFu;
  EXPECT_EQ(w.Run(), hshub::kAborted);
  EXPECT_EQ(w.titles, std::vector<std::string>{"Unknown hub test on port [2]"});
}

TEST(WrapperTest, AFailedSetUpEndsAbortedWithoutTheScenario) {
  Wrapper w;
  w.setUpResult = hshub::kFailure;
  EXPECT_EQ(w.Run(), hshub::kAborted);
  EXPECT_TRUE(w.scenarios.empty());
  Wrapper warned;
  // This code has its top bit set, as does the failing 0x80005001 used further down, so that bit
  // alone cannot separate a warning from a failure.
  warned.setUpResult = static_cast<RETURN_CODE>(0xC0000001u);
  EXPECT_EQ(warned.Run(), 1u) << "a warning is a set-up that worked";
}

TEST(WrapperTest, AnOperatorAbortDuringTheSetUpEndsTheTest) {
  Wrapper w;
  // Set before Run, yet the set-up is still called once: the request takes effect between the
  // set-up and the scenario.
  w.aborted = true;
  EXPECT_EQ(w.Run(), 0x40000000u);
  EXPECT_EQ(w.setUps.size(), 1u);
  EXPECT_TRUE(w.scenarios.empty());
}

// In a Debug run each answer out of range is logged once, after the title,
// and the question is asked again.
TEST(WrapperTest, DebugAnswersOutOfRangeAreLoggedAndAskedAgain) {
  Wrapper w;
  w.s.debugRun = true;
  // 0 and 9 lie outside 1 to 4 and give one detail line each; 3 is taken and replaces the
  // configured port 2 in the title and the set-up.
  w.answers = {0, 9, 3};
  EXPECT_EQ(w.Run(), 1u);
  EXPECT_EQ(w.asked, 3u);
  EXPECT_EQ(w.titles, std::vector<std::string>{"Port Suspend on port [3]"});
  EXPECT_EQ(w.details, (std::vector<std::string>{"User selected invalid port number: 0. (valid range 1 - 4)",
                                                 "User selected invalid port number: 9. (valid range 1 - 4)"}));
  EXPECT_EQ(w.setUps, std::vector<uint8_t>{3});
}

TEST(WrapperTest, OutsideADebugRunAWrongPortIsNotAskedAgain) {
  Wrapper w;
  w.args.port = 6;
  // This answer is in range but must not be used: without debugRun the port stays 6, gets its one
  // detail line and the run ends aborted.
  w.answers = {1};
  EXPECT_EQ(w.Run(), hshub::kAborted);
  EXPECT_EQ(w.asked, 1u);
  EXPECT_EQ(w.details.size(), 1u);
}

// In a Debug run the operator is asked as long as the answer is out of
// range: after a hundred wrong answers the one in range is still taken.
TEST(WrapperTest, AnOperatorWhoKeepsAnsweringOutOfRangeIsAskedUntilTheAnswerFits) {
  Wrapper w;
  w.s.debugRun = true;
  w.answers = std::vector<uint32_t>(100, 0);
  // The hundred zeros are followed by the 101st answer, the first in range, so asked is one more
  // than the number of detail lines.
  w.answers.push_back(3);
  EXPECT_EQ(w.Run(), 1u);
  EXPECT_EQ(w.asked, 101u);
  EXPECT_EQ(w.details.size(), 100u);
  EXPECT_EQ(w.titles, std::vector<std::string>{"Port Suspend on port [3]"});
  EXPECT_EQ(w.setUps, std::vector<uint8_t>{3});
  EXPECT_FALSE(w.log.Has(kRange));
}

TEST(WrapperTest, AFailedPortQuestionEndsWithWhatTheLoggerCollected) {
  Wrapper w;
  w.s.debugRun = true;
  // 7 is out of range, but the failed question is judged first: no second question follows.
  w.answers = {7};
  w.question = static_cast<RETURN_CODE>(0x80005001u);
  EXPECT_EQ(w.Run(), 0x1234u);
  EXPECT_EQ(w.titles, std::vector<std::string>{"Port Suspend <no port>"});
  // ASSERT guards the dereference on the next line, as the null check before Find()->status does.
  ASSERT_TRUE(w.stopped.has_value());
  EXPECT_FALSE(w.stopped->has_value()) << "no status of its own";
  ASSERT_NE(w.log.Find("No port selected - aborting test."), nullptr);
  EXPECT_EQ(w.log.Find("No port selected - aborting test.")->status, TEST_STATUS_ABORT);
  EXPECT_EQ(w.asked, 1u);
  EXPECT_TRUE(w.setUps.empty());
  // A warning is an answer.
  Wrapper warned;
  // No answers are listed, so the run goes on with the configured port 2.
  warned.question = static_cast<RETURN_CODE>(0xC0000001u);
  EXPECT_EQ(warned.Run(), 1u);
}

}  // namespace
