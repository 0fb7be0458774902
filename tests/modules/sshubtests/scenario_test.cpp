// The scenario wrapper and the scenarios' edge cases over stand-ins: the
// port choice of a Debug and a Compliance run, the refusals before a test
// runs, the skipped port; a scenario's set-up failures, the ABORT pressed
// before the wake, every port inaccessible, the hub behind another hub, a
// notification of another kind skipped and re-issued, and a parent that
// never leaves U3.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sshubtests/scenarios.h>

#include "fake_hub.h"
#include "fake_operator.h"
#include "recording_log.h"

namespace {

using sshub::ScenarioRow;
using sshub::WrapperArguments;
using sshub::WrapperServices;
using ssdevtest::RecordingLog;

// Bits 30 and 0 are set. The wrapper tests expect this word when the port counts differ, the
// pointer check fails, the set-up fails or the index has no row. It differs from 0x40000000 in bit
// 0, so the two must be compared as whole words and not by bit 30 alone.
constexpr TEST_STATUS kFailedToStart = 0x40000001;

// ---- the wrapper ----

struct WrapperRun {
  std::deque<uint32_t> answers;  // the operator's port numbers, in turn
  bool debugRun = true;
  bool answerFails = false;
  uint8_t hubPorts = 4;
  RETURN_CODE setUpResult = 0;
  bool abortAfterSetUp = false;

  std::vector<std::string> titles;
  std::vector<std::string> verbose;
  std::vector<std::optional<TEST_STATUS>> stops;
  std::vector<uint8_t> setUps;
  std::vector<std::string> ran;  // scenario titles with their port
  size_t asked = 0;

  // debugRun and hubPorts are copied into the services here, so changing them afterwards does not
  // reach the services' own fields. The callbacks read the object when they are called, so
  // setUpResult, answerFails and the answers can still change after this call.
  WrapperServices Services() {
    WrapperServices s;
    s.debugRun = debugRun;
    s.askInteger = [this](const std::string& title, const std::string& hint, uint32_t& value) -> RETURN_CODE {
      // The hint is fixed to four ports, as Args() is. A run with another port count has to bring
      // its own prompt, or these expectations fail inside the callback.
      EXPECT_EQ(title, "Debug Mode: Please Enter Port Number");
      EXPECT_EQ(hint, "Valid Range [1,4]");
      ++asked;
      if (answerFails) return static_cast<RETURN_CODE>(0x80000000u);
      // The value is written only when a Debug run still has an answer queued. Otherwise the call
      // succeeds and leaves the caller's number as it was, which is how a Compliance run gets its
      // own port back however often it asks.
      if (debugRun && !answers.empty()) {
        value = answers.front();
        answers.pop_front();
      }
      return 0;
    };
    s.startTest = [this](const std::string& title) { titles.push_back(title); };
    s.stopTest = [this](std::optional<TEST_STATUS> status) {
      stops.push_back(status);
      // A stop without a status hands back 0x40000000, so a test can tell it from a stop with a
      // status by the empty entry in stops as well as by the returned word.
      return status.value_or(0x40000000);
    };
    s.verboseLine = [this](const std::string& line) { verbose.push_back(line); };
    s.hubPortCount = hubPorts;
    s.setUp = [this](uint8_t port) {
      setUps.push_back(port);
      return setUpResult;
    };
    s.refresh = [] { return RETURN_CODE{0}; };
    // Tied to the set-up having been recorded: a check before the set-up sees no abort and a check
    // after it does. The case aborted_during_set_up therefore expects the set-up to have run and
    // the scenario not.
    s.abortRequested = [this] { return abortAfterSetUp && !setUps.empty(); };
    s.runScenario = [this](const ScenarioRow& row, uint8_t port) {
      ran.push_back(std::string(row.title) + " " + std::to_string(port));
      return TEST_STATUS{1};
    };
    return s;
  }
};

// The port count is four unless the caller changes it. Bit n-1 of the mask stands for port n:
// 0x0004 is 1 << 2 and so declares port 3 inaccessible.
WrapperArguments Args(uint8_t port, int index, uint16_t inaccessible = 0) {
  WrapperArguments a;
  a.port = port;
  a.ports = 4;
  a.inaccessible = inaccessible;
  a.index = index;
  return a;
}

TEST(ScenarioWrapperTest, ADebugRunAsksUntilThePortIsInRangeAndLogsEachWrongAnswer) {
  RecordingLog log;
  WrapperRun run;
  // The port 1 given in Args is not the one used. 0 and 9 lie outside 1 to 4 and cost one line
  // each, then 2 is taken, which makes three prompts, two verbose lines and a set-up on port 2.
  // Index 4 picks the TD 10.17 row.
  run.answers = {0, 9, 2};
  EXPECT_EQ(sshub::RunScenarioWrapper(log, run.Services(), Args(1, 4)), 1u);
  EXPECT_EQ(run.asked, 3u);
  EXPECT_EQ(run.titles, std::vector<std::string>{"TD 10.17 Hub Global Suspend and Remote Wakeup on port [2]"});
  EXPECT_EQ(run.verbose, (std::vector<std::string>{"User selected invalid port number: 0. (valid range 1 - 4)",
                                                   "User selected invalid port number: 9. (valid range 1 - 4)"}));
  EXPECT_EQ(run.setUps, std::vector<uint8_t>{2});
  EXPECT_EQ(run.ran, std::vector<std::string>{"TD 10.17 Hub Global Suspend and Remote Wakeup 2"});
}

// The cases fill this by position, so a field added or moved here must be added or moved in each
// of them; several neighbours convert into one another and a slip would still compile.
struct WrapperCase {
  const char* name;
  uint8_t port;
  int index;
  uint16_t inaccessible;
  bool debugRun;
  bool answerFails;
  uint8_t hubPorts;
  RETURN_CODE setUp;
  bool abort;
  const char* title;
  std::optional<TEST_STATUS> stopped;  // none: ended with what the log collected
  const char* line;                    // a line it logs (or null)
  // Kept apart from scenarioRan because a failed or aborted set-up has run while its scenario must
  // not. The refusals before the set-up expect both to be false.
  bool setUpRan;
  bool scenarioRan;
};

class ScenarioWrapperCaseTest : public testing::TestWithParam<WrapperCase> {};

TEST_P(ScenarioWrapperCaseTest, StartsOnceStopsOnceAndRunsOnlyWhatItMay) {
  const WrapperCase& c = GetParam();
  RecordingLog log;
  WrapperRun run;
  run.debugRun = c.debugRun;
  run.answerFails = c.answerFails;
  run.hubPorts = c.hubPorts;
  run.setUpResult = c.setUp;
  run.abortAfterSetUp = c.abort;
  sshub::RunScenarioWrapper(log, run.Services(), Args(c.port, c.index, c.inaccessible));
  EXPECT_EQ(run.titles, std::vector<std::string>{c.title});
  // Must be an ASSERT: the next line indexes the first stop, which does not exist if the wrapper
  // returned without ending the test. The exact count also catches a test that was ended twice.
  ASSERT_EQ(run.stops.size(), 1u);
  EXPECT_EQ(run.stops[0], c.stopped);
  if (c.line != nullptr) { EXPECT_NE(log.CountContaining(c.line), 0u) << c.line; }
  EXPECT_EQ(!run.setUps.empty(), c.setUpRan);
  EXPECT_EQ(!run.ran.empty(), c.scenarioRan);
}

// The two set-up failures differ in bit 30. 0x80000000 ends the test as not started, while
// 0xC0000000, just as negative, carries the warning bit and lets the scenario run to 1. A plain
// check for a negative code would stop both. The mismatch case sets 7 hub ports against the 4 of
// Args(). The case names become part of the test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioWrapperCaseTest,
    testing::Values(
        WrapperCase{"compliance_port_runs_without_asking_again", 3, 3, 0, false, false, 4, 0, false,
                    "TD 10.20 Hub Port Hot Plug on port [3]", 1u, nullptr, true, true},
        // Asking again cannot change a Compliance run's port: no port is chosen.
        WrapperCase{"compliance_port_out_of_range", 7, 0, 0, false, false, 4, 0, false,
                    "TD 10.19 Hub Port Remote Wakeup <no port>", std::nullopt, "No port selected - aborting test.",
                    false, false},
        WrapperCase{"the_prompt_fails", 1, 1, 0, true, true, 4, 0, false,
                    "TD 10.22 Hub Port Detach Device Suspended <no port>", std::nullopt,
                    "No port selected - aborting test.", false, false},
        WrapperCase{"inaccessible_port_skipped", 3, 2, 0x0004, false, false, 4, 0, false,
                    "TD 10.21 Port Power Off Suspended Port on port [3]", 1u, "Skipping user declared inaccessible port 3",
                    false, false},
        WrapperCase{"port_count_mismatch", 1, 5, 0, false, false, 7, 0, false,
                    "TD 10.25 Unacknowledged Connection And Remote Wake on port [1]", kFailedToStart,
                    "Number Of Ports does not match with ports reported in hub object \n", false, false},
        WrapperCase{"set_up_fails", 1, 0, 0, false, false, 4, static_cast<RETURN_CODE>(0x80000000u), false,
                    "TD 10.19 Hub Port Remote Wakeup on port [1]", kFailedToStart, nullptr, true, false},
        WrapperCase{"a_set_up_failure_with_the_warning_bit_is_no_failure", 1, 0, 0, false, false, 4,
                    static_cast<RETURN_CODE>(0xC0000000u), false, "TD 10.19 Hub Port Remote Wakeup on port [1]", 1u,
                    nullptr, true, true},
        WrapperCase{"aborted_during_set_up", 1, 0, 0, false, false, 4, 0, true,
                    "TD 10.19 Hub Port Remote Wakeup on port [1]", 0x40000000u, nullptr, true, false},
        // An index outside the table is refused before a row is read.
        WrapperCase{"index_6", 1, 6, 0, false, false, 4, 0, false, "Hub scenario 6", kFailedToStart,
                    "Scenario index 6 is not a row of the scenario table (0 to 5).", false, false},
        WrapperCase{"index_minus_1", 1, -1, 0, false, false, 4, 0, false, "Hub scenario -1", kFailedToStart, nullptr,
                    false, false}),
    [](const testing::TestParamInfo<WrapperCase>& info) { return std::string(info.param.name); });

// The pointer check belongs to the hub and port check, after the test's
// start: its lines come under the test's title, and an unusable result ends
// the test as not started.
TEST(ScenarioWrapperTest, ThePointersAreCheckedAfterTheStart) {
  RecordingLog log;
  WrapperRun run;
  run.debugRun = false;
  WrapperServices s = run.Services();
  std::vector<std::string> order;
  // Copied before startTest is replaced, so the replacement can still pass the title on to the
  // recorder. Calling s.startTest from inside its own replacement would never end.
  const auto start = s.startTest;
  s.startTest = [&order, start](const std::string& title) {
    order.push_back("start");
    start(title);
  };
  // WrapperRun::Services() leaves this callback unset and the other wrapper tests run that way, so
  // the wrapper has to accept its absence. Here it answers 0x40000000, which the wrapper turns
  // into kFailedToStart, with no port set up.
  s.validatePointers = [&order] {
    order.push_back("pointers");
    return TEST_STATUS{0x40000000};
  };
  EXPECT_EQ(sshub::RunScenarioWrapper(log, s, Args(2, 0)), kFailedToStart);
  EXPECT_EQ(order, (std::vector<std::string>{"start", "pointers"}));
  EXPECT_TRUE(run.setUps.empty());
}

// The row number is what a caller passes as the index, and the cases above rely on it: index 3 has
// to be the hot plug and index 4 the global suspend. The rows do not follow the TD numbers, so
// sorting the table would start the wrong scenario.
TEST(ScenarioWrapperTest, TheTableHasTheSixScenariosInOrder) {
  const auto& table = sshub::ScenarioTable();
  EXPECT_STREQ(table[0].title, "TD 10.19 Hub Port Remote Wakeup");
  EXPECT_STREQ(table[1].title, "TD 10.22 Hub Port Detach Device Suspended");
  EXPECT_STREQ(table[2].title, "TD 10.21 Port Power Off Suspended Port");
  EXPECT_STREQ(table[3].title, "TD 10.20 Hub Port Hot Plug");
  EXPECT_STREQ(table[4].title, "TD 10.17 Hub Global Suspend and Remote Wakeup");
  EXPECT_STREQ(table[5].title, "TD 10.25 Unacknowledged Connection And Remote Wake");
}

TEST(ScenarioWrapperTest, APortAboveFifteenIsNeverInTheInaccessibleMask) {
  RecordingLog log;
  WrapperRun run;
  run.debugRun = false;
  run.hubPorts = 17;
  // Port 17 would need bit 16, one past the 16-bit mask. With all sixteen bits set, a shift that
  // wrapped round would land on a set bit and skip the port, so the recorded set-up shows that it
  // did not wrap. Both port counts are 17 to get past the count check.
  WrapperArguments args = Args(17, 0, 0xFFFF);
  args.ports = 17;
  WrapperServices s = run.Services();
  // Replaces the recorder's prompt, which expects the hint for four ports. It succeeds without
  // writing a value, so port 17 from the arguments stands.
  s.askInteger = [](const std::string&, const std::string&, uint32_t&) { return RETURN_CODE{0}; };
  sshub::RunScenarioWrapper(log, s, args);
  EXPECT_EQ(run.setUps, std::vector<uint8_t>{17}) << "port 17 has no bit: a shift past the mask must not wrap";
}

// ---- the scenarios over a stand-in hub ----

// A 4-port hub whose ports hold devices, a parent port and an operator.
struct Bench {
  sshubtest::FakeOperator op;
  // Indexed by port number; entry 0 is there so that ports 1 to 4 need no offset. In 0x0203 bits
  // 0, 1 and 9 are set and the link field, bits 5 to 8, is 0 for U0.
  std::vector<uint32_t> words = std::vector<uint32_t>(5, 0x0203);  // connected, enabled, U0, powered
  uint32_t parentWord = 0x0203;                                     // a hub port above, in U0
  bool parentIsRoot = false;
  std::deque<sshub::HostNotification> notifications;
  // Holds the issued and re-issued notification requests and the caught exceptions. Tests take the
  // last entry as the reason a scenario ended, so a new kind of event recorded after the catch
  // would break them.
  std::vector<std::string> events;  // what the scenario asked of the bench, in order
  size_t reEnumerations = 0;
  bool requestsCancelled = false;

  // The link state sits in bits 5 to 8. For 0x0263 the shift gives 0x13 and the mask leaves 3,
  // which is U3; bit 9, the power bit, is cut off by the mask.
  static uint32_t Link(uint32_t word) { return (word >> 5) & 0xF; }
  // The old field is cleared before the new one is put in; without that, going from U3 to U0 would
  // leave 3 in place. WithLink(0x0203, 3) gives 0x0263. The link must not exceed 15, or it would
  // run into bit 9.
  static uint32_t WithLink(uint32_t word, uint32_t link) { return (word & ~(0xFu << 5)) | link << 5; }

  // A healthy hub by default: each step succeeds, except that no port change is ever reported.
  // powerOff, waitBit and verboseLine are not filled in, so a test that needs them sets them
  // itself. isHub also keeps its default, which the tests of a device that is no hub turn off.
  sshub::ScenarioServices Services() {
    sshub::ScenarioServices s;
    s.portCount = 4;
    s.ports.hasPort = [](uint8_t n) { return n >= 1 && n <= 4; };
    s.ports.status = [this](uint8_t n, uint32_t& word) {
      // A port past the end reads as a word of zeros and the call still succeeds. The answer 4 is
      // the length of a status word; callers take a negative code as the failure.
      word = n < words.size() ? words[n] : 0;
      return RETURN_CODE{4};
    };
    s.ports.readStatusChange = [this](std::span<uint8_t>, uint32_t ms) {
      // The wait costs its full time on the operator's clock and no real time. Without this, a
      // loop that runs until that clock reaches a limit would see no time pass.
      op.Advance(ms);
      return sshub::kWaitTimeout;  // nothing changes
    };
    // The suspend takes effect at once, so a waitLinkState for U3 straight after it succeeds. A
    // test of a port that does not get there replaces waitLinkState.
    s.suspend = [this](uint8_t n) {
      words[n] = WithLink(words[n], 3);
      return RETURN_CODE{0};
    };
    s.setLinkState = [this](uint8_t n, uint8_t state) {
      words[n] = WithLink(words[n], state);
      return RETURN_CODE{0};
    };
    s.bitState = [this](uint8_t n, uint8_t selector) {
      // The suspend bit is worked out from the link field and not stored, so it cannot disagree
      // with the port's word. Other selectors answer 0x2002, which is neither set nor clear; the
      // log shows it as UNDEFINED.
      if (selector == 2) return Link(words[n]) == 3 ? sshub::kBitSet : sshub::kBitClear;
      return RETURN_CODE{0x2002};
    };
    // Looks once and does not wait: a link that is not yet in the asked state counts as a time-out
    // at once, and the clock stays where it is.
    s.waitLinkState = [this](uint8_t n, uint8_t state, uint32_t, uint32_t) {
      return Link(words[n]) == state ? RETURN_CODE{0} : sshub::kWaitTimeout;
    };
    s.hubDescriptor = [](uint8_t& ports, uint16_t& removable) {
      ports = 4;
      removable = 0;
      return RETURN_CODE{12};
    };
    // Answers the same wake-capable device for each port. hubPorts keeps its default, so a test
    // that wants a hub below has to set it together with setWakeMask.
    s.deviceOn = [](uint8_t) {
      sshub::DeviceBelow d;
      d.wakeCapable = true;
      d.enableWake = [] { return RETURN_CODE{0}; };
      return std::optional<sshub::DeviceBelow>(d);
    };
    s.enableHubWake = [] { return RETURN_CODE{0}; };
    s.enableHubFunctionWake = [] { return RETURN_CODE{0}; };
    s.setFeature = [](uint8_t, uint8_t, uint8_t) { return RETURN_CODE{0}; };
    // Each call builds a new UpstreamPort, but its callbacks all work on the bench's one
    // parentWord, so a suspend through one copy is seen through the next. isRoot is copied at the
    // call, so parentIsRoot has to be set before parent() is asked.
    s.parent = [this]() -> std::optional<sshub::UpstreamPort> {
      sshub::UpstreamPort up;
      up.isRoot = parentIsRoot;
      // Only the parent's word changes. The ports of the hub below keep theirs, so a test that
      // wants them to follow a wake has to write those words too.
      up.suspend = [this] {
        parentWord = WithLink(parentWord, 3);
        return RETURN_CODE{0};
      };
      up.resume = [this] {
        parentWord = WithLink(parentWord, 0);
        return RETURN_CODE{0};
      };
      up.bitState = [this](uint8_t selector) {
        if (selector == 2) return Link(parentWord) == 3 ? sshub::kBitSet : sshub::kBitClear;
        // Selector 36 answers with the link state itself as a number, 0 for U0 and 3 for U3, where
        // selector 2 answers set or clear.
        if (selector == 36) return static_cast<RETURN_CODE>(Link(parentWord));
        return RETURN_CODE{0x2002};
      };
      up.clearFeature = [](uint8_t) { return RETURN_CODE{0}; };
      up.status = [this](uint32_t& word) {
        word = parentWord;
        return RETURN_CODE{0};
      };
      up.waitLinkState = [this](uint8_t state, uint32_t, uint32_t) {
        return Link(parentWord) == state ? RETURN_CODE{0} : sshub::kWaitTimeout;
      };
      return up;
    };
    s.reEnumerate = [this] {
      ++reEnumerations;
      return RETURN_CODE{0};
    };
    s.readDeviceDescriptor = [] { return RETURN_CODE{18}; };
    s.notifications.issue = [this](size_t) { events.push_back("issue"); };
    // Spends the whole wait even when a notification is queued, and only request 0 can complete. A
    // queue of two is therefore delivered over two waits, both on request 0.
    s.notifications.wait = [this](size_t i, uint32_t ms) {
      op.Advance(ms);
      return i == 0 && !notifications.empty();
    };
    s.notifications.take = [this](size_t) {
      // The queue must not be empty here. The wait above answers true only while something is
      // queued, so take may be called once after each true answer.
      const sshub::HostNotification n = notifications.front();
      notifications.pop_front();
      return n;
    };
    s.notifications.reissue = [this](size_t i) { events.push_back("reissue " + std::to_string(i)); };
    s.notifications.cancel = [this] { requestsCancelled = true; };
    s.notifications.kindName = [](uint32_t kind) { return kind == 0 ? "Device Notification" : "Port Status Change"; };
    s.notifications.subtypeName = [](uint8_t) { return ""; };
    s.notifications.typeName = [](uint8_t) { return ""; };
    s.prompts = op.Prompts();
    s.modal = [this](const std::string& text, uint32_t) { op.shown.push_back(text); };
    s.abortRequested = [] { return false; };
    // Keeps the text that the scenario caught. The step tests compare it whole, since the status
    // word alone would not say which step ended the scenario.
    s.exceptionLines = [this](const char* text, TEST_STATUS) { events.push_back(std::string("caught: ") + text); };
    s.clock = op.Clock();
    return s;
  }
};

TEST(GlobalSuspendTest, EveryPortInaccessibleStillSuspendsTheOthersAndWaitsForTheWake) {
  Bench bench;
  RecordingLog log;
  // The set-up left the other ports suspended.
  for (uint8_t n : {1, 3, 4}) bench.words[n] = Bench::WithLink(bench.words[n], 3);
  // The operator's wake reaches the hub port above the hub under test.
  bench.op.onOpen = [&](const std::string&) {
    // The wake is set for five milliseconds after the prompt opens, so the scenario is already
    // waiting when it comes. The port under test and the parent change together, because the
    // scenario looks at both after the wake.
    bench.op.At(bench.op.now + 5, [&] {
      bench.words[2] = Bench::WithLink(bench.words[2], 0);
      bench.parentWord = Bench::WithLink(bench.parentWord, 0);
    });
  };
  const TEST_STATUS status = sshub::GlobalSuspendAndRemoteWakeup(log, bench.Services(), 2, 0, 0x000F);
  // Prints the text of any line that is not plain information, so a failure shows which line
  // spoiled the result and not just the status.
  for (const auto& line : log.lines) if (line.status != TEST_STATUS_INFO) ADD_FAILURE() << line.text;
  EXPECT_EQ(status, 1u);
  // 0x000F covers all four ports, the one under test included, so four lines are expected. The
  // mask exempts the ports from the check for attached devices but does not end the scenario.
  EXPECT_EQ(log.CountContaining("is not accessible.  Skipping..."), 4u);
  EXPECT_TRUE(log.Has("All accessible ports have devices attached."));
  for (uint8_t n : {1, 3, 4}) EXPECT_EQ(Bench::Link(bench.words[n]), 3u) << "port " << int{n} << " suspended";
  EXPECT_TRUE(log.Has("No port notification on port 2 (as expected)."));
  // Behind a hub: no line about a root port's resume.
  EXPECT_FALSE(log.Has("Parent port saw remote wakeup \n"));
  EXPECT_EQ(bench.op.opened, std::vector<std::string>{"Initiate Remote Wake from the device connected to port 2"});
}

TEST(GlobalSuspendTest, TheOtherPortsAreSuspendedAndAHubBelowWakesOnEachOfItsPorts) {
  Bench bench;
  RecordingLog log;
  bench.op.onOpen = [&](const std::string&) {
    bench.op.At(bench.op.now + 5, [&] {
      bench.words[2] = Bench::WithLink(bench.words[2], 0);
      bench.parentWord = Bench::WithLink(bench.parentWord, 0);
    });
  };
  // Declared before the services because setWakeMask keeps a reference to it. One pair is recorded
  // per call, in the order the scenario goes through the ports of the hub below.
  std::vector<std::pair<uint8_t, uint8_t>> masks;
  sshub::ScenarioServices s = bench.Services();
  s.deviceOn = [&](uint8_t) {
    sshub::DeviceBelow d;
    d.wakeCapable = true;
    d.enableWake = [] { return RETURN_CODE{0}; };
    d.hubPorts = 2;
    d.setWakeMask = [&](uint8_t port, uint8_t mask) {
      masks.emplace_back(port, mask);
      return RETURN_CODE{0};
    };
    return std::optional<sshub::DeviceBelow>(d);
  };
  sshub::GlobalSuspendAndRemoteWakeup(log, s, 2, 0, 0);
  // The bench starts these ports in U0, so finding them in U3 shows that the scenario suspended
  // them itself.
  for (uint8_t n : {1, 3, 4}) EXPECT_EQ(Bench::Link(bench.words[n]), 3u) << "port " << int{n} << " suspended";
  EXPECT_TRUE(log.Has("The DS device on the port under test is a hub."));
  ASSERT_EQ(masks.size(), 2u);
  EXPECT_EQ(masks[0].first, 1u);
  EXPECT_EQ(masks[1].first, 2u);
  // Both ports of the hub below must get the same mask, and the next check wants it to hold at
  // least one wake source. The value itself is left open here.
  EXPECT_EQ(masks[0].second, masks[1].second);
  EXPECT_NE(masks[0].second, 0u);
}

// The prompt's event answers 0 on the rig when the operator closes it, and
// another non-negative code elsewhere: either ends the wait for the wake.
TEST(GlobalSuspendTest, AbortBeforeTheParentResumesFailsWithTheCarryRow) {
  for (const RETURN_CODE closed : {RETURN_CODE{0x1004}, RETURN_CODE{0}}) {
    Bench bench;
    RecordingLog log;
    // The press comes at 20 ms, long before both the 30000 ms handed to the scenario and the wake
    // at 60000 ms. The last check, that the clock is still under 60000, tells a wait ended by the
    // press from one that ran on to the late wake.
    bench.op.pressAt = 20;
    bench.op.pressedAnswer = closed;
    // A wake long after the press, which a wait that missed the press would take.
    bench.op.At(60000, [&] { bench.parentWord = Bench::WithLink(bench.parentWord, 0); });
    const TEST_STATUS status = sshub::GlobalSuspendAndRemoteWakeup(log, bench.Services(), 1, 30000, 0);
    EXPECT_EQ(status, 0x80000001u) << closed;
    EXPECT_EQ(log.usb3, std::vector<uint32_t>{413}) << closed;
    EXPECT_EQ(bench.events.back(), "caught: Timeout or user hit OK.") << closed;
    EXPECT_EQ(bench.op.closes, 1u) << closed;
    EXPECT_LT(bench.op.now, 60000u) << closed;
  }
}

TEST(GlobalSuspendTest, ADeviceThatCannotWakeEndsTheTestWithoutAFailure) {
  Bench bench;
  RecordingLog log;
  sshub::ScenarioServices s = bench.Services();
  s.deviceOn = [](uint8_t) {
    sshub::DeviceBelow d;
    d.wakeCapable = false;
    return std::optional<sshub::DeviceBelow>(d);
  };
  // The scenario leaves through its catch but still answers 1: being caught does not by itself
  // fail a test. That is the other side of the step failures below, where the status has to be set
  // before the throw. No prompt may have been opened by then.
  EXPECT_EQ(sshub::GlobalSuspendAndRemoteWakeup(log, s, 1, 0, 0), 1u);
  EXPECT_EQ(bench.events.back(), "caught: Device on port under test is not remote-wake capable [1]");
  EXPECT_TRUE(bench.op.opened.empty());
}

TEST(PortRemoteWakeTest, NotAHubIsASetUpFailure) {
  Bench bench;
  RecordingLog log;
  sshub::ScenarioServices s = bench.Services();
  s.isHub = false;
  for (sshub::Scenario scenario : {sshub::PortRemoteWakeup, sshub::PortPowerOffSuspendedPort,
                                   sshub::PortDetachDeviceSuspended, sshub::GlobalSuspendAndRemoteWakeup}) {
    // Only bit 30 is tested, so the four scenarios are free to differ in the rest of the status
    // word.
    EXPECT_NE(scenario(log, s, 1, 0, 0) & 0x40000000u, 0u);
  }
}

TEST(PortRemoteWakeTest, ThePromptEndsAfterFifteenSecondsWhateverTheSuiteSays) {
  Bench bench;
  RecordingLog log;
  bench.op.timeOutAt = 15000;
  uint32_t shownFor = 0;
  sshub::ScenarioServices s = bench.Services();
  const auto open = s.prompts.open;
  s.prompts.open = [&](const std::string& text, uint32_t ms, const char* button) {
    shownFor = ms;
    return open(text, ms, button);
  };
  EXPECT_EQ(sshub::PortRemoteWakeup(log, s, 1, 500, 0), 0x80000001u);
  EXPECT_EQ(shownFor, 15000u);
  EXPECT_EQ(log.usb2, std::vector<uint32_t>{437});
  EXPECT_GE(bench.op.now, 15000u);
}

TEST(HotPlugTest, APendingAbortEndsItBeforeAnything) {
  Bench bench;
  RecordingLog log;
  sshub::ScenarioServices s = bench.Services();
  s.abortRequested = [] { return true; };
  // A pending abort gives exactly 0x40000000, without the low bit that kFailedToStart carries, and
  // leaves neither a log line nor a prompt behind.
  EXPECT_EQ(sshub::PortHotPlugDevice(log, s, 1, 0, 0), 0x40000000u);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(bench.op.opened.empty());
}

// A step that fails ends its scenario failed, whatever is caught after it:
// the catch only logs, so the word must carry the failure already.
constexpr RETURN_CODE kRefused = static_cast<RETURN_CODE>(0x80000001u);

// Each case starts from a bench on which the steps work and spoils what it needs. The caught text
// then names the step that ended the scenario, so a scenario that stops earlier for another reason
// does not pass.
struct StepFailure {
  const char* name;
  sshub::Scenario scenario;
  std::function<void(Bench&, sshub::ScenarioServices&)> breakStep;
  const char* caught;
};

class StepFailureTest : public testing::TestWithParam<StepFailure> {};

TEST_P(StepFailureTest, EndsTheScenarioFailed) {
  const StepFailure& c = GetParam();
  Bench bench;
  RecordingLog log;
  sshub::ScenarioServices s = bench.Services();
  // The bench does not supply these two. They are set before breakStep runs, because a case may
  // replace them; in the other order the defaults would undo the case's own failure.
  s.powerOff = [](uint8_t) { return RETURN_CODE{0}; };
  s.waitBit = [](uint8_t, uint8_t, RETURN_CODE, uint32_t, uint32_t) { return RETURN_CODE{0}; };
  c.breakStep(bench, s);
  // The port under test is fixed to 2. The cases depend on it: they change words[2], leave port 2
  // readable while others fail, or expect the number in the caught text.
  const TEST_STATUS status = c.scenario(log, s, 2, 0, 0);
  EXPECT_NE(status & 0x80000000u, 0u) << std::hex << status;
  EXPECT_EQ(bench.events.back(), std::string("caught: ") + c.caught);
}

void FailSuspend(Bench&, sshub::ScenarioServices& s) {
  s.suspend = [](uint8_t) { return kRefused; };
}
// Times out for any port and any state, so the first wait for U3 fails although the bench's own
// suspend has already changed the port's word.
void FailU3Wait(Bench&, sshub::ScenarioServices& s) {
  s.waitLinkState = [](uint8_t, uint8_t, uint32_t, uint32_t) { return sshub::kWaitTimeout; };
}
// The port under test reads while the others fail: the first status of
// every port already fails.
void FailOtherPortsStatus(Bench& bench, sshub::ScenarioServices& s) {
  s.ports.status = [&bench](uint8_t n, uint32_t& word) {
    word = bench.words[n];
    return n == 2 ? RETURN_CODE{4} : kRefused;
  };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StepFailureTest,
    testing::Values(
        StepFailure{"global_hub_wake_refused", sshub::GlobalSuspendAndRemoteWakeup,
                    [](Bench&, sshub::ScenarioServices& s) { s.enableHubWake = [] { return kRefused; }; },
                    "Could not Set remote wakeup on the hub under test."},
        StepFailure{"global_port_status_refused", sshub::GlobalSuspendAndRemoteWakeup,
                    [](Bench& bench, sshub::ScenarioServices& s) {
                      // Read once for the snapshot of every port, then refused.
                      auto reads = std::make_shared<int>(0);
                      // The count is held by a shared pointer because the local is gone when the
                      // callback runs, and because copies of a std::function must keep counting
                      // together. Reads 1 to 4 are the snapshot of the four ports; the fifth, of
                      // the port under test, is refused.
                      s.ports.status = [&bench, reads](uint8_t n, uint32_t& word) {
                        word = bench.words[n];
                        return ++*reads > 4 ? kRefused : RETURN_CODE{4};
                      };
                    },
                    "Error getting port status for port under test."},
        StepFailure{"global_no_device_object", sshub::GlobalSuspendAndRemoteWakeup,
                    [](Bench&, sshub::ScenarioServices& s) {
                      s.deviceOn = [](uint8_t) { return std::optional<sshub::DeviceBelow>(); };
                    },
                    "Could not get device object of device connected to port under test [2]"},
        StepFailure{"global_downstream_hub_refuses_its_wake_mask", sshub::GlobalSuspendAndRemoteWakeup,
                    [](Bench&, sshub::ScenarioServices& s) {
                      s.deviceOn = [](uint8_t) {
                        sshub::DeviceBelow d;
                        d.wakeCapable = true;
                        d.enableWake = [] { return RETURN_CODE{0}; };
                        d.hubPorts = 2;
                        d.setWakeMask = [](uint8_t, uint8_t) { return kRefused; };
                        return std::optional<sshub::DeviceBelow>(d);
                      };
                      // Two steps are refused in this case and the caught text is that of the
                      // second. A refused wake mask on the hub below thus does not end the
                      // scenario at that point; it goes on to the hub's own wake.
                      s.enableHubWake = [] { return kRefused; };
                    },
                    "Could not Set remote wakeup on the hub under test."},
        StepFailure{"global_suspend_refused", sshub::GlobalSuspendAndRemoteWakeup, FailSuspend,
                    "Could not suspend the port under test."},
        StepFailure{"global_port_stays_out_of_u3", sshub::GlobalSuspendAndRemoteWakeup, FailU3Wait,
                    "Timeout waiting for port under test to go to U3.\n"},
        StepFailure{"global_parent_stays_out_of_u3", sshub::GlobalSuspendAndRemoteWakeup,
                    [](Bench&, sshub::ScenarioServices& s) {
                      // Copied by value before s.parent is replaced. The new callback needs the
                      // old one to build the port, and a reference to s.parent would make it call
                      // itself.
                      const auto parent = s.parent;
                      s.parent = [parent]() -> std::optional<sshub::UpstreamPort> {
                        sshub::UpstreamPort up = *parent();
                        // The parent's suspend still succeeds and changes its word; only the wait
                        // reports a time-out. The failure must therefore come from the wait and
                        // not from the request before it.
                        up.waitLinkState = [](uint8_t, uint32_t, uint32_t) { return sshub::kWaitTimeout; };
                        return up;
                      };
                    },
                    "Timeout waiting for parent port to go to U3.\n"},
        StepFailure{"wake_other_ports_status_refused", sshub::PortRemoteWakeup, FailOtherPortsStatus,
                    "Problem getting status of all ports"},
        StepFailure{"wake_u3_refused", sshub::PortRemoteWakeup,
                    [](Bench&, sshub::ScenarioServices& s) {
                      s.setLinkState = [](uint8_t, uint8_t) { return kRefused; };
                    },
                    "Problem putting the port under test into U3.\n"},
        // The operator's wake takes the port out of U3 but not back to U0.
        StepFailure{"wake_port_not_back_in_u0", sshub::PortRemoteWakeup,
                    [](Bench& bench, sshub::ScenarioServices&) {
                      bench.op.onOpen = [&bench](const std::string&) {
                        // The suspended word 0x0263 becomes 0x03E3: the link field reads 15,
                        // Resume, which is neither U3 nor U0.
                        bench.op.At(bench.op.now + 5, [&bench] { bench.words[2] = Bench::WithLink(bench.words[2], 15); });
                      };
                    },
                    "Port under test status does not match the expected value;\nthe port did not resume to U0 "
                    "properly.\n"},
        StepFailure{"wake_port_stays_out_of_u3", sshub::PortRemoteWakeup, FailU3Wait,
                    "Timeout waiting for port under test to go to U3.\n"},
        StepFailure{"detach_other_ports_status_refused", sshub::PortDetachDeviceSuspended, FailOtherPortsStatus,
                    "Error getting status of the \"other ports\"."},
        StepFailure{"detach_suspend_refused", sshub::PortDetachDeviceSuspended, FailSuspend,
                    "Error while suspending port under test."},
        StepFailure{"detach_port_stays_out_of_u3", sshub::PortDetachDeviceSuspended, FailU3Wait,
                    "Timeout waiting for port under test to go to U3.\n"},
        StepFailure{"power_off_other_ports_status_refused", sshub::PortPowerOffSuspendedPort, FailOtherPortsStatus,
                    "Could not get status of ports other than the port under test."},
        StepFailure{"power_off_suspend_refused", sshub::PortPowerOffSuspendedPort, FailSuspend,
                    "Error while suspending port under test."},
        StepFailure{"power_off_suspend_bit_never_set", sshub::PortPowerOffSuspendedPort,
                    [](Bench&, sshub::ScenarioServices& s) {
                      s.waitBit = [](uint8_t, uint8_t, RETURN_CODE, uint32_t, uint32_t) { return sshub::kWaitTimeout; };
                    },
                    "Error suspending the port under test."},
        StepFailure{"power_off_refused", sshub::PortPowerOffSuspendedPort,
                    [](Bench&, sshub::ScenarioServices& s) { s.powerOff = [](uint8_t) { return kRefused; }; },
                    "Error when trying to clear logical port power for the port under test."},
        StepFailure{"hot_plug_other_ports_status_refused", sshub::PortHotPlugDevice, FailOtherPortsStatus,
                    "Error getting status of \"other ports\"."},
        // The device lands on the port under test and the hub notifies it,
        // but port 3 lost its device meanwhile.
        StepFailure{"hot_plug_other_port_changes", sshub::PortHotPlugDevice,
                    [](Bench& bench, sshub::ScenarioServices& s) {
                      bench.words[2] = 0x02A0;  // nothing there yet: Rx.Detect, powered
                      // The first read of the change bitmap is where the plug happens, so the
                      // snapshot taken before it sees port 2 empty and port 3 connected. The
                      // bitmap holds 1 << 2, port 2 alone. The change on port 3 is not announced,
                      // so the scenario has to find it by comparing the status words.
                      s.ports.readStatusChange = [&bench](std::span<uint8_t> bitmap, uint32_t) {
                        bench.words[2] = 0x0203 | 1u << 16;
                        bench.words[3] = 0x02A0 | 1u << 16;
                        bitmap[0] = 1u << 2;
                        return RETURN_CODE{1};
                      };
                    },
                    "Error: the status of the \"other ports\" changed."},
        // The device lands and the hub notifies it, but the hub then refuses
        // to read port 3 again: the other ports cannot be compared.
        StepFailure{"hot_plug_other_ports_status_refused_after_the_plug", sshub::PortHotPlugDevice,
                    [](Bench& bench, sshub::ScenarioServices& s) {
                      bench.words[2] = 0x02A0;
                      // Shared by the two callbacks below: the read of the change bitmap sets it
                      // and the status read looks at it. Port 3 can therefore be read for the
                      // first snapshot and is refused only once the device has landed.
                      auto plugged = std::make_shared<bool>(false);
                      s.ports.readStatusChange = [&bench, plugged](std::span<uint8_t> bitmap, uint32_t) {
                        bench.words[2] = 0x0203 | 1u << 16;
                        *plugged = true;
                        bitmap[0] = 1u << 2;
                        return RETURN_CODE{1};
                      };
                      s.ports.status = [&bench, plugged](uint8_t n, uint32_t& word) {
                        word = bench.words[n];
                        return *plugged && n == 3 ? kRefused : RETURN_CODE{4};
                      };
                    },
                    "Error getting status of the \"other ports\"."}),
    [](const testing::TestParamInfo<StepFailure>& info) { return std::string(info.param.name); });

// ---- the unacknowledged connect ----

TEST(UnacknowledgedConnectTest, EveryPortOrThePortUnderTestInaccessibleSkipsWithOneLine) {
  // 0x000F also covers port 2, yet it expects the line about no open ports, so the check of the
  // whole mask comes before the check of the port under test. 0x0002 is the bit of port 2 alone.
  for (const auto& [mask, line] : {std::pair<uint16_t, const char*>{
                                       0x000F, "User reports that there are no open ports on Hub Under Test.  Skipping this test."},
                                   {0x0002, "User reports that port 2 is inaccessible.  Skipping this test."}}) {
    Bench bench;
    RecordingLog log;
    EXPECT_EQ(sshub::UnacknowledgedConnectAndRemoteWake(log, bench.Services(), 2, 0, mask), 1u);
    EXPECT_TRUE(log.Has(line)) << line;
    EXPECT_TRUE(bench.op.shown.empty()) << "no prompt";
    // The re-enumeration is still expected once, although the test was skipped with status 1 and
    // no prompt was shown.
    EXPECT_EQ(bench.reEnumerations, 1u);
  }
}

struct WakeCase {
  const char* name;
  std::vector<sshub::HostNotification> notifications;
  bool parentLeaves;
  TEST_STATUS status;
  std::vector<uint32_t> rows;
  const char* line;
};

class HubWakeTest : public testing::TestWithParam<WakeCase> {};

TEST_P(HubWakeTest, TheWakeIsJudgedByTheParentAndTheNotification) {
  const WakeCase& c = GetParam();
  Bench bench;
  RecordingLog log;
  bench.parentIsRoot = true;
  // Link 15 means the parent is already out of U3 at the first read. Link 3 stays until the
  // scenario resumes the parent itself, because nothing else on this bench changes the word.
  bench.parentWord = Bench::WithLink(0x0203, c.parentLeaves ? 15 : 3);
  for (const auto& n : c.notifications) bench.notifications.push_back(n);
  const sshub::ScenarioServices s = bench.Services();
  const TEST_STATUS status = sshub::WaitForHubRemoteWake(log, s, *s.parent());
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(log.usb3, c.rows);
  EXPECT_NE(log.CountContaining(c.line), 0u) << c.line;
  // Checked for each case, the failing ones included: the requests that were issued must be
  // cancelled however the wait ends.
  EXPECT_TRUE(bench.requestsCancelled);
}

// The notification 0x16 is the one accepted. 0x26 changes its upper four bits and is reported as a
// wrong type; 0x15 changes the lower four and is reported as a wrong subtype. Both give the same
// three rows as no notification at all. A parent that stays in U3 fails without any of those rows.
// A parent already out of U3 is reported at 0.010 seconds, since the first round counts in full.
INSTANTIATE_TEST_SUITE_P(
    Cases, HubWakeTest,
    testing::Values(
        WakeCase{"function_wake", {{0, 0x16}}, true, 1u, {}, "Parent Port has left U3 in 0.010 seconds."},
        // Another kind first: skipped, its request issued again, and the wait goes on.
        WakeCase{"another_kind_first", {{1, 0}, {0, 0x16}}, true, 1u, {}, "Skipping this notification"},
        WakeCase{"wrong_type", {{0, 0x26}}, true, 0x80000001u, {37, 111, 145}, "Incorrect Type\n"},
        WakeCase{"wrong_subtype", {{0, 0x15}}, true, 0x80000001u, {37, 111, 145}, "Incorrect SubType\n"},
        WakeCase{"no_notification", {}, true, 0x80000001u, {37, 111, 145},
                 "Did not receive a wakeup event or the event was incorrect\n"},
        // The parent never leaves U3: the resume and the wait for the notification still run.
        WakeCase{"parent_stays_in_u3", {{0, 0x16}}, false, 0x80000001u, {},
                 "Parent Port has not left U3 after 5.000 seconds."}),
    [](const testing::TestParamInfo<WakeCase>& info) { return std::string(info.param.name); });

TEST(HubWakeTest, AnotherKindIsIssuedAgainOnTheSameRequest) {
  Bench bench;
  RecordingLog log;
  bench.parentIsRoot = true;
  bench.parentWord = Bench::WithLink(0x0203, 15);
  // Kind 1 comes first and is put back on request 0, the one it arrived on. The requests are
  // issued once for the whole wait, so a second "issue" in the events would be an error.
  bench.notifications = {{1, 0}, {0, 0x16}};
  const sshub::ScenarioServices s = bench.Services();
  sshub::WaitForHubRemoteWake(log, s, *s.parent());
  EXPECT_EQ(bench.events, (std::vector<std::string>{"issue", "reissue 0"}));
  EXPECT_EQ(log.CountContaining("Bit State = UNDEFINED (0x00002002)."), 1u) << "the stand-in's bit has no state";
}

// The time the parent took to leave U3, said as the operator reads it: one
// second in the singular, any other time in the plural.
TEST(HubWakeTest, TheTimeTheParentTookIsSaidInSeconds) {
  // The time is the number of reads times ten milliseconds. A change at 975 is first seen by the
  // read at 980, the 99th, hence 0.990. A change at 985 is seen at 990, the 100th, hence 1.000 and
  // the singular. A change at 995 is seen at 1000, the 101st, hence 1.010.
  for (const auto& [leavesAfter, line] : {std::pair<uint32_t, const char*>{975, "left U3 in 0.990 seconds."},
                                          {985, "left U3 in 1.000 second."},
                                          {995, "left U3 in 1.010 seconds."}}) {
    Bench bench;
    RecordingLog log;
    bench.parentIsRoot = true;
    bench.parentWord = Bench::WithLink(0x0203, 3);
    bench.notifications = {{0, 0x16}};
    // The wake reads the parent every ten milliseconds, the first read at once.
    bench.op.At(bench.op.now + leavesAfter, [&bench] { bench.parentWord = Bench::WithLink(bench.parentWord, 15); });
    const sshub::ScenarioServices s = bench.Services();
    EXPECT_EQ(sshub::WaitForHubRemoteWake(log, s, *s.parent()), 1u) << line;
    EXPECT_EQ(log.CountContaining(line), 1u) << line;
  }
}

// A parent port that resumes into U1 instead of U0 fails the wake, with the
// wake's rows; the link is judged by its whole state field.
TEST(HubWakeTest, AParentResumedIntoU1Fails) {
  Bench bench;
  RecordingLog log;
  bench.parentIsRoot = true;
  bench.parentWord = Bench::WithLink(0x0203, 15);
  bench.notifications = {{0, 0x16}};
  const sshub::ScenarioServices s = bench.Services();
  sshub::UpstreamPort up = *s.parent();
  up.resume = [&bench] {
    // The request itself succeeds, but the word becomes 0x0223 with link state 1. The failure can
    // therefore come only from looking at the link after the resume, not from the request's
    // answer.
    bench.parentWord = Bench::WithLink(bench.parentWord, 1);
    return RETURN_CODE{0};
  };
  EXPECT_EQ(sshub::WaitForHubRemoteWake(log, s, up), 0x80000001u);
  EXPECT_TRUE(log.Has("Expected link to be at U0\n"));
  EXPECT_EQ(log.usb3, (std::vector<uint32_t>{37, 111, 145}));
}

// Port 2 (the port under test) connected with its connect unacknowledged,
// port 3 connected with connect and link state changes; the parent is a root
// port, and the hub wakes as soon as its link is suspended.
sshub::ScenarioServices PortsTwoAndThreeChangedHubWakingAtOnce(Bench& bench) {
  // Port 2 reads 0x00010203, with connect change bit 16 set. Port 3 reads 0x00410203, where bit
  // 22, the link state change, is set as well. Port 4 keeps 0x0203 with no change bits, which
  // gives the callers a port to compare with.
  bench.words[2] = 0x0203 | 1u << 16;
  bench.words[3] = 0x0203 | (1u << 16) | (1u << 22);
  bench.parentIsRoot = true;
  bench.notifications = {{0, 0x16}};
  sshub::ScenarioServices s = bench.Services();
  const auto parent = s.parent;
  s.parent = [&bench, parent]() -> std::optional<sshub::UpstreamPort> {
    sshub::UpstreamPort up = *parent();
    up.suspend = [&bench] {
      // The link goes straight to Resume with its change bit set, 0x004003E3, and never shows U3.
      // For a root port this has to count as a suspend that was followed by a wake at once.
      bench.parentWord = Bench::WithLink(bench.parentWord, 15) | 1u << 22;
      return RETURN_CODE{0};
    };
    return up;
  };
  return s;
}

// A port the operator declares inaccessible is not read: its change bits do
// not count against the hub.
TEST(UnacknowledgedConnectTest, AnInaccessiblePortIsSkippedWithItsLine) {
  Bench bench;
  RecordingLog log;
  sshub::ScenarioServices s = PortsTwoAndThreeChangedHubWakingAtOnce(bench);
  // 0x0004 leaves out port 3. Port 2 still has its connect change set, but on the port under test
  // that is expected, so the status is 1.
  const TEST_STATUS status = sshub::UnacknowledgedConnectAndRemoteWake(log, s, 2, 0, 0x0004);
  EXPECT_EQ(status, 1u);
  EXPECT_EQ(log.CountContaining("User declares inaccessible port 3.  Skipping..."), 1u);
  EXPECT_EQ(log.CountContaining("port #3"), 0u) << "port 3 is never judged";
  EXPECT_TRUE(log.usb3.empty());
}

TEST(UnacknowledgedConnectTest, AnotherPortsChangeBitsFailWithTheirNames) {
  Bench bench;
  RecordingLog log;
  sshub::ScenarioServices s = PortsTwoAndThreeChangedHubWakingAtOnce(bench);
  const TEST_STATUS status = sshub::UnacknowledgedConnectAndRemoteWake(log, s, 2, 0, 0);
  EXPECT_EQ(status, 0x80000001u);
  EXPECT_TRUE(log.Has("C_PORT_CONNECTION bit should be 0 directly after Enumeration."));
  EXPECT_TRUE(log.Has("C_PORT_LINK_STATE bit should be 0 directly after Enumeration."));
  // One row for each change bit found on port 3: bit 16 gives the first and bit 22 the second.
  // Port 2's connect change adds none.
  EXPECT_EQ(log.usb3, (std::vector<uint32_t>{980, 980}));
  EXPECT_TRUE(log.Has("PORT_CONNECTION on port 2 (Port Under Test) is set."));
  EXPECT_TRUE(log.Has("All change bits for port #4 are cleared.  (as expected)"));
  EXPECT_EQ(log.CountContaining("Unexpected change bit set on port #4."), 0u);
  EXPECT_EQ(bench.op.shown, std::vector<std::string>{"Please plug in device to port 2. Hit 'OK' when done."});
  EXPECT_EQ(bench.reEnumerations, 1u);
}

// How the parent port's suspend is judged: a hub port above counts in U3
// (or in U0, with a warning), a root port in U3 or in Resume with its link
// change set; a root port that stays in U0 never counts.
TEST(UnacknowledgedConnectTest, TheParentsSuspendIsJudgedByItsKind) {
  struct Case {
    bool isRoot;
    uint32_t afterSuspend;  // the parent's word once suspended
    bool suspended;
  };
  // The last two words each lack one half of what a root port needs: 0x00400203 has the link
  // change but is in U0, and 0x000003E3 is in Resume without the change bit. Both must be refused,
  // so neither half may be dropped from the check.
  for (const Case& c : {Case{false, Bench::WithLink(0x0203, 3), true},
                        Case{true, Bench::WithLink(0x0203, 15) | 1u << 22, true},
                        Case{true, Bench::WithLink(0x0203, 0) | 1u << 22, false},
                        Case{true, Bench::WithLink(0x0203, 15), false}}) {
    Bench bench;
    RecordingLog log;
    bench.words[2] = 0x0203 | 1u << 16;
    bench.parentIsRoot = c.isRoot;
    sshub::ScenarioServices s = bench.Services();
    size_t wakeRounds = 0;
    // Adds one for each line whose whole text matches, which makes the count equal to the number
    // of polling rounds. Rewording that line would turn the count into zero.
    s.verboseLine = [&](const std::string& line) { wakeRounds += line == "Checked Link State on parent port."; };
    const auto parent = s.parent;
    s.parent = [&, parent]() -> std::optional<sshub::UpstreamPort> {
      sshub::UpstreamPort up = *parent();
      up.suspend = [&] {
        bench.parentWord = c.afterSuspend;
        return RETURN_CODE{0};
      };
      return up;
    };
    const TEST_STATUS status = sshub::UnacknowledgedConnectAndRemoteWake(log, s, 2, 0, 0);
    const std::string why = std::string(c.isRoot ? "root" : "hub") + " parent, word " + std::to_string(c.afterSuspend);
    EXPECT_EQ(log.CountContaining("Could not suspend the parent port for testing"), c.suspended ? 0u : 1u) << why;
    EXPECT_EQ(log.Has("Suspended the parent port of the device."), c.suspended) << why;
    // The status is judged only for a refused suspend. The accepted cases go on to await a wake
    // with no notification queued, so their final status says nothing about the suspend.
    if (!c.suspended) {
      EXPECT_NE(status & 0x80000000u, 0u) << why;
      EXPECT_EQ(log.usb2, std::vector<uint32_t>{131}) << why;
    }
    // A hub port above that stays in U3 is watched for five seconds, in ten
    // millisecond rounds.
    if (!c.isRoot) { EXPECT_EQ(wakeRounds, 500u); }
  }
}

// Once the parent has resumed, its link-state change is acknowledged: a
// clear the port takes logs no error, one it refuses says so.
TEST(UnacknowledgedConnectTest, OnlyARefusedClearOfTheParentsLinkStateChangeIsAnError) {
  for (const RETURN_CODE answer : {RETURN_CODE{0}, kRefused}) {
    Bench bench;
    RecordingLog log;
    bench.words[2] = 0x0203 | 1u << 16;
    sshub::ScenarioServices s = bench.Services();
    std::vector<uint8_t> cleared;
    const auto parent = s.parent;
    s.parent = [&, parent]() -> std::optional<sshub::UpstreamPort> {
      sshub::UpstreamPort up = *parent();
      const auto bitState = up.bitState;
      // Selector 37 stays set even after a successful clear, so the scenario may send more than
      // one clear. The other selectors still go to the bench's own answer, through the copy taken
      // above.
      up.bitState = [bitState](uint8_t selector) { return selector == 37 ? sshub::kBitSet : bitState(selector); };
      up.clearFeature = [&cleared, answer](uint8_t selector) {
        cleared.push_back(selector);
        return answer;
      };
      return up;
    };
    sshub::UnacknowledgedConnectAndRemoteWake(log, s, 2, 0, 0);
    const size_t clears = log.CountContaining("Clearing Port Link State Change bit.");
    ASSERT_GE(clears, 1u);
    // Each logged clear must have sent one request, all with selector 25. The ASSERT before it
    // keeps this from passing on two empty lists.
    EXPECT_EQ(cleared, std::vector<uint8_t>(clears, 25));
    EXPECT_EQ(log.CountContaining("Unable to Clear Port Link State Change bit."), answer < 0 ? 1u : 0u);
  }
}

constexpr RETURN_CODE kShortRead = static_cast<RETURN_CODE>(0x8000400Bu);  // a word that did not arrive whole

// A parent port status read that fails (a word that did not arrive whole)
// counts as not done, and the polling goes on; a word of zeros is never
// judged as a link in U0. While the parent is being suspended, reads that
// keep failing end in the suspend failure (USB 2 row 131); while the wake is
// awaited, in a link that did not leave U3, and the resume, the notification
// wait and the checks after it still run.
TEST(UnacknowledgedConnectTest, AFailedParentStatusReadCountsAsNotDone) {
  const auto failing = [](uint32_t& word) {
    // The zeros matter: their link field reads 0, which looks like U0. Only the negative answer
    // shows that the word means nothing, so a caller has to check it before it looks at the link.
    word = 0;
    return kShortRead;
  };
  {
    Bench bench;
    RecordingLog log;
    bench.words[2] = 0x0203 | 1u << 16;
    sshub::ScenarioServices s = bench.Services();
    const auto parent = s.parent;
    s.parent = [&, parent]() -> std::optional<sshub::UpstreamPort> {
      sshub::UpstreamPort up = *parent();
      // Only the status read is spoiled. The suspend still works and puts the parent into U3, but
      // the scenario cannot see that and has to treat the suspend as not done.
      up.status = failing;
      return up;
    };
    const TEST_STATUS status = sshub::UnacknowledgedConnectAndRemoteWake(log, s, 2, 0, 0);
    // Both top bits are compared: bit 31 must be set and bit 30 clear. Testing bit 31 alone would
    // also let an aborted run through.
    EXPECT_EQ(status & 0xC0000000u, 0x80000000u) << "failed, not aborted";
    EXPECT_TRUE(log.Has("Could not suspend the parent port for testing\n"));
    EXPECT_EQ(log.usb2, std::vector<uint32_t>{131});
    EXPECT_FALSE(log.Has("Suspended the parent port of the device."));
    EXPECT_EQ(log.CountContaining("Parent port reports that it is in U0 state."), 0u);
    EXPECT_EQ(bench.reEnumerations, 1u);
  }
  {
    Bench bench;
    RecordingLog log;
    bench.notifications = {{0, 0x16}};
    sshub::ScenarioServices s = bench.Services();
    size_t checked = 0;
    s.verboseLine = [&checked](const std::string& line) { checked += line == "Checked Link State on parent port."; };
    sshub::UpstreamPort up = *s.parent();
    // The resume, the bits and waitLinkState still work on the real word, so the checks after the
    // resume succeed. What fails the run is the wait for U3 to end: 5000 ms in rounds of ten makes
    // the 500 reads expected below.
    up.status = failing;
    EXPECT_EQ(sshub::WaitForHubRemoteWake(log, s, up), 0x80000001u);
    EXPECT_EQ(checked, 500u);
    EXPECT_EQ(log.CountContaining("Port link state change detected."), 0u);
    const auto* line = log.Find("Parent Port has not left U3 after 5.000 seconds.");
    // An ASSERT, because the next line reads through the pointer. The line must be logged as a
    // failure and not as information, since nothing else here is expected to fail the run.
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->status, TEST_STATUS_FAIL);
    EXPECT_TRUE(log.Has("Resumed the parent port."));
    EXPECT_TRUE(log.Has("Parent port saw remote wakeup\n"));
    EXPECT_TRUE(log.Has("Link went into U0 (as expected)."));
    EXPECT_TRUE(bench.requestsCancelled);
  }
}

// The dump of the parent's word beside its link-state change bit is written
// whether or not that word could be read (a failed read dumps the word of
// zeros the read left), and no line of its own marks the failed read.
TEST(UnacknowledgedConnectTest, TheWordBesideTheLinkStateChangeIsDumpedEvenWhenItsReadFailed) {
  Bench bench;
  RecordingLog log;
  bench.words[2] = 0x0203 | 1u << 16;
  bench.notifications = {{0, 0x16}};
  sshub::ScenarioServices s = bench.Services();
  sshub::UpstreamPort up = *s.parent();
  bench.parentWord = Bench::WithLink(0x0203, 0);
  size_t reads = 0;
  // The wake's reads succeed; the one beside the bit after the resume fails.
  up.status = [&](uint32_t& word) {
    word = bench.parentWord;
    // The parent is already in U0, so the first read ends the wait for it to leave U3. The second
    // read is the one beside the change bit, and it leaves zeros together with a negative answer.
    if (++reads != 2) return RETURN_CODE{4};
    word = 0;
    return kShortRead;
  };
  std::vector<std::pair<uint32_t, int>> dumped;
  up.printStatus = [&dumped](uint32_t word, int verbosity) { dumped.emplace_back(word, verbosity); };
  EXPECT_EQ(sshub::WaitForHubRemoteWake(log, s, up), 1u);
  EXPECT_EQ(log.CountContaining("Couldn't get port status of the parent port."), 0u);
  EXPECT_EQ(log.CountContaining("Bit State = "), 1u);
  // The first dump is the word read during the wake, 0x0203, and the second the zeros of the
  // failed read, both at verbosity 3. The overall status stays 1, so the failed read must not fail
  // the run.
  const std::vector<std::pair<uint32_t, int>> expected{{bench.parentWord, 3}, {0u, 3}};
  EXPECT_EQ(dumped, expected);
}

TEST(UnacknowledgedConnectTest, APortUnderTestWithoutItsDeviceFails) {
  Bench bench;
  RecordingLog log;
  bench.words[2] = 0x0200 | 1u << 16;  // powered, its connect change set, nothing connected
  const TEST_STATUS status = sshub::UnacknowledgedConnectAndRemoteWake(log, bench.Services(), 2, 0, 0);
  EXPECT_NE(status & 0x80000000u, 0u);
  EXPECT_TRUE(log.Has("PORT_CONNECTION on port 2 (Port Under Test) is not set."));
  // Only the first row is fixed; the scenario may add others after it, so the check does not
  // compare the whole list.
  EXPECT_EQ(log.usb3.front(), 929u);
}

TEST(UnacknowledgedConnectTest, NotAHubEndsBeforeAnyRequestEvenWithoutAReEnumeration) {
  Bench bench;
  RecordingLog log;
  sshub::ScenarioServices s = bench.Services();
  s.isHub = false;
  // An empty std::function throws when it is called. The scenario therefore has to reach its
  // refusal without depending on a re-enumeration, and the hub descriptor callback fails the test
  // if it is asked at all.
  s.reEnumerate = nullptr;
  s.hubDescriptor = [](uint8_t&, uint16_t&) -> RETURN_CODE {
    ADD_FAILURE() << "asked a device that is not a hub for its hub descriptor";
    return 0;
  };
  EXPECT_NE(sshub::UnacknowledgedConnectAndRemoteWake(log, s, 2, 0, 0) & 0x40000000u, 0u) << "aborted";
  EXPECT_EQ(log.CountContaining("Device Under Test is not a hub"), 1u);
}

}  // namespace
