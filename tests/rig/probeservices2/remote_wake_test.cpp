// The USB 2 remote wake procedure over a simulated device, port and
// operator: the outcome against the expectation (a wake, none before the
// operator's OK, none before the prompt's time-out), a wake before the
// prompt is up, each set-up step that fails, a port that cannot be found,
// and the clean-up's resume or re-enumeration.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <kxtest/capture_logger.h>
#include <probeservices2/remote_wake.h>

namespace remote_wake_cases {

// Runs the remote wake procedure, the arming of the first capable configuration and the clean-up
// against bundles of callbacks instead of hardware. Bench holds the state of the device, port and
// operator, and its callbacks read and change that state, so a press of the wake button shows up
// in a later reading of the suspend bit. Time is counted in readings and recorded sleeps, not in
// real waiting. The tables of cases set the bench's switches, run one call, and compare the
// result, the log lines, the recorded row numbers and the call counts.
constexpr RETURN_CODE kStall = static_cast<RETURN_CODE>(0x80004008u);
// The high bit makes this code negative when cast, and negative is what the bench's callbacks and
// the tested code take as failure; zero and positive values, such as byte counts, are successes.
constexpr RETURN_CODE kFailed = static_cast<RETURN_CODE>(0x80000000u);

// Has compares whole lines, so this must match the logged text character for character, including
// its spelling, tabs and line breaks.
const char* const kWaiver =
    "\nA failure to generate Remote Wake may be waived if the Device Under Test meets these requirements:\n\t* "
    "Device requires the client driver to be loaded to generate the wake event.\n\t* Device demonstrates remote "
    "wake from S3 during Interoperabilty testing.\n";

// How the prompt ends when nothing else ends the watch first.
enum class PromptEnd { OkPressed, TimedOut, Signalled };

// A device with its remote wakeup feature, on a port that can be suspended;
// an operator who presses the wake button at one poll of the watch and ends
// the prompt at another. The device decides whether the press wakes the bus.
struct Bench {
  // The device.
  bool feature = false;
  bool keepsFeature = true;       // SET_FEATURE taken but not kept
  bool clearsFeature = true;      // CLEAR_FEATURE taken but not done
  // Lets a press end the suspend even with the feature off, which is how the cases get a wake that
  // should not have happened.
  bool wakesWhenDisarmed = false;
  bool neverSignals = false;
  RETURN_CODE configurationRc = 0, enableRc = 0, disableRc = 0;
  int statusFailsAt = 0;  // the GET_STATUS call (from 1) that fails; 0 none
  // The port.
  bool portFound = true;
  RETURN_CODE suspendRc = 0;
  // When false, the suspend request still returns its success code but the port stays awake, so
  // just the reading afterwards can tell.
  bool suspendTakes = true;
  bool suspended = false;
  bool readFails = false;  // every reading of the suspend bit fails
  // The operator.
  std::optional<int> pressAt;  // the watch's reading at which the wake button is pressed (0: before the prompt)
  // Compared with the number of readings made so far. With the default of 3, a watch that sees no
  // wake makes three readings and two sleeps.
  int promptEndsAt = 3;        // the reading after which the prompt has ended
  PromptEnd end = PromptEnd::OkPressed;
  bool promptShows = true;

  // statusCalls and readings are more than records: statusFailsAt is matched against the first,
  // and the press and the prompt's end are timed by the second.
  int statusCalls = 0, readings = 0, sleeps = 0, closes = 0, lookups = 0;
  std::vector<std::string> prompts;
  std::vector<uint32_t> timeouts;
  std::vector<uint32_t> rows;

  // Has no effect while the port is awake or when the device is mute. Otherwise the suspend ends
  // if the feature is set or the device wakes without it, and the next reading reports a clear
  // bit.
  void Press() {
    if (!suspended || neverSignals) return;
    if (feature || wakesWhenDisarmed) suspended = false;
  }

  // The callbacks capture this bench by address, so it must outlive the returned services and stay
  // where it is. They read the switches when called, so a test may change a switch after taking
  // the services.
  usb2::RemoteWakeServices Services() {
    usb2::RemoteWakeServices s;
    s.enable.setConfiguration = [this](uint8_t) { return configurationRc; };
    s.enable.enableRemoteWake = [this] {
      if (enableRc >= 0 && keepsFeature) feature = true;
      return enableRc;
    };
    s.enable.disableRemoteWake = [this] {
      if (disableRc >= 0 && clearsFeature) feature = false;
      return disableRc;
    };
    s.enable.deviceStatus = [this](uint16_t& status) {
      // The counter is raised before the comparison, so calls count from 1 and a statusFailsAt of
      // 0 matches none. On a failure the caller's status word is left unwritten.
      if (++statusCalls == statusFailsAt) return kStall;
      // Bit 1 of a device's GET_STATUS word is its remote wakeup flag; the 2 returned below is the
      // word's length in bytes.
      status = feature ? 0x0002 : 0x0000;
      return RETURN_CODE{2};
    };
    s.findParentPort = [this] {
      ++lookups;
      return portFound;
    };
    s.suspendPort = [this] {
      if (suspendRc >= 0 && suspendTakes) suspended = true;
      return suspendRc;
    };
    // Does not count as a reading of the watch, so the set-up's check of the port cannot shift
    // pressAt or promptEndsAt.
    s.settledSuspendBit = [this] { return Reading(); };
    s.suspendBit = [this] {
      // The press comes before the count goes up, so its effect is in this very reading. With
      // pressAt 2, two readings find the port suspended and the third finds it clear. That third
      // reading also satisfies the default promptEndsAt of 3, and ArmedWakes expects the wake to
      // win.
      if (pressAt && *pressAt == readings) Press();
      ++readings;
      return Reading();
    };
    s.showPrompt = [this](const std::string& text, uint32_t timeoutMs) {
      prompts.push_back(text);
      timeouts.push_back(timeoutMs);
      // A pressAt of 0 wakes the device while the prompt is being put up, before the watch has
      // read anything. The same match at the first reading is harmless because the port is already
      // awake.
      if (pressAt && *pressAt == 0 && readings == 0) Press();
      return promptShows;
    };
    s.promptEnded = [this] { return readings >= promptEndsAt; };
    // For PromptEnd::Signalled both this and the time-out answer are false, which leads to the
    // plain verdict that gives no cause.
    s.operatorPressedOk = [this] { return end == PromptEnd::OkPressed; };
    s.promptTimedOut = [this] { return end == PromptEnd::TimedOut; };
    s.closePrompt = [this] { ++closes; };
    s.sleep = [this](uint32_t ms) {
      // Checked inside the callback, so whatever test uses the bench's sleep also pins the length
      // of the poll step.
      EXPECT_EQ(ms, 100u);
      ++sleeps;
    };
    s.assertUsb2 = [this](uint32_t tag) { rows.push_back(tag); };
    return s;
  }

  uint32_t Reading() const {
    // Stands for a reading that failed. Set-up must not take it as suspended, and the watch must
    // not take it as a wake.
    if (readFails) return 0x2002;
    return suspended ? usb2::kSuspendBitSet : usb2::kSuspendBitClear;
  }
};

// Needs one line equal in both text and status; neither its position nor the number of such lines
// is checked.
bool Has(const CaptureLogger& logger, const std::string& text, TEST_STATUS status) {
  return std::any_of(logger.lines.begin(), logger.lines.end(),
                     [&](const auto& line) { return line.text == text && line.status == status; });
}

// ---- the outcome against the expectation ----

struct OutcomeCase {
  const char* name;
  bool enable;
  // A wake counts as a success only when this and enable are both true. In the other combinations
  // the port has to stay suspended.
  bool expected;
  // The device and the operator.
  bool wakesWhenDisarmed;
  bool neverSignals;
  std::optional<int> pressAt;
  PromptEnd end;
  // What the procedure reports.
  bool result;
  // The numbers handed to assertUsb2, in order; empty for a pass. In this table 90 goes with an
  // expected wake that did not come and 89 with a wake that should not have come.
  std::vector<uint32_t> rows;
  const char* line;  // the verdict's line
  TEST_STATUS lineStatus;
  bool waiver;
};

class RemoteWakeOutcomeTest : public testing::TestWithParam<OutcomeCase> {};

TEST_P(RemoteWakeOutcomeTest, TheOutcomeIsJudgedAgainstTheExpectation) {
  const OutcomeCase& c = GetParam();
  Bench bench;
  bench.wakesWhenDisarmed = c.wakesWhenDisarmed;
  bench.neverSignals = c.neverSignals;
  bench.pressAt = c.pressAt;
  bench.end = c.end;
  CaptureLogger logger;
  // The third field is the configuration value that the set-up's messages name, the fifth is the
  // prompt's time-out in ms, and the last is text appended to the prompt, null for none.
  usb2::RemoteWakeRequest request{c.enable, c.expected, 3, 7, 5000, nullptr};
  // Starts as the opposite of what is expected, so the check below proves that the procedure wrote
  // it.
  bool portFound = false;
  EXPECT_EQ(usb2::RunRemoteWakeProcedure(&logger, bench.Services(), request, portFound), c.result);
  EXPECT_TRUE(portFound);
  EXPECT_EQ(bench.rows, c.rows);
  EXPECT_TRUE(Has(logger, c.line, c.lineStatus)) << c.line;
  // Comparing with the flag also requires the waiver text to be absent when a case does not expect
  // it.
  EXPECT_EQ(Has(logger, kWaiver, TEST_STATUS_INFO), c.waiver);
  EXPECT_TRUE(Has(logger, "Suspended the parent port of the device\n", TEST_STATUS_INFO));
  // The prompt asks for OK only when no wake is expected, and is closed.
  const bool wakeExpected = c.enable && c.expected;
  // A fatal check, because the lines below index the first prompt and its time-out.
  ASSERT_EQ(bench.prompts.size(), 1u);
  EXPECT_EQ(bench.prompts[0], std::string("Please initiate Remote Wakeup from device") +
                                  (wakeExpected ? "" : "\rPress OK when done"));
  EXPECT_EQ(bench.timeouts[0], 5000u);
  EXPECT_EQ(bench.closes, 1);
  // The device's feature is left as the request asked.
  EXPECT_EQ(bench.feature, c.enable);
}

// DisarmedWakes traced: the press at reading count 1 acts although the feature is off, so the
// second reading is clear and row 89 is recorded. DisarmedStaysAsleep has the same press, but the
// port stays suspended, the prompt ends after the third reading, and that is a pass.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RemoteWakeOutcomeTest,
    testing::Values(
        OutcomeCase{"ArmedWakes", true, true, false, false, 2, PromptEnd::OkPressed, true, {},
                    "Received a remote wake up event\n", TEST_STATUS_INFO, false},
        OutcomeCase{"ArmedOperatorPressesOk", true, true, false, false, std::nullopt, PromptEnd::OkPressed, false,
                    {90}, "User exited test before receiving a wakeup event.", TEST_STATUS_ERROR, true},
        OutcomeCase{"ArmedNeverSignalsPromptTimesOut", true, true, false, true, 1, PromptEnd::TimedOut, false, {90},
                    "The timer for 5000 ms expired.  Did not receive a wakeup event.", TEST_STATUS_ERROR, true},
        OutcomeCase{"ArmedPromptEndsOtherwise", true, true, false, false, std::nullopt, PromptEnd::Signalled, false,
                    {90}, "Did not receive a wakeup event.", TEST_STATUS_ERROR, true},
        OutcomeCase{"DisarmedStaysAsleep", false, true, false, false, 1, PromptEnd::OkPressed, true, {},
                    "Did not receive a wakeup event on the test device with remote wakeup disabled\n",
                    TEST_STATUS_INFO, false},
        OutcomeCase{"DisarmedWakes", false, true, true, false, 1, PromptEnd::TimedOut, false, {89},
                    "Remote wakeup detected on the test device with remote wakeup disabled\n", TEST_STATUS_ERROR,
                    false},
        // A bridge whose notification is not enabled: armed, yet no wake is expected.
        OutcomeCase{"ArmedButNotExpectedWakes", true, false, false, false, 1, PromptEnd::TimedOut, false, {89},
                    "Remote wakeup detected on the test device with remote wakeup disabled\n", TEST_STATUS_ERROR,
                    false},
        OutcomeCase{"ArmedButNotExpectedStaysAsleep", true, false, false, false, std::nullopt, PromptEnd::OkPressed,
                    true, {}, "Did not receive a wakeup event on the test device with remote wakeup disabled\n",
                    TEST_STATUS_INFO, false}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// The device woke before the prompt was up: the first reading is clear, the
// watch ends at once as a wake, and the prompt is closed.
TEST(RemoteWakeProcedureTest, AWakeBeforeThePromptIsUpIsSeenAtOnce) {
  Bench bench;
  bench.pressAt = 0;
  CaptureLogger logger;
  bool portFound = false;
  EXPECT_TRUE(usb2::RunRemoteWakeProcedure(&logger, bench.Services(), {true, true, 0, 1, 8000, "now"}, portFound));
  // One reading and no sleep together show that the watch looks before it first waits.
  EXPECT_EQ(bench.readings, 1);
  EXPECT_EQ(bench.sleeps, 0);
  EXPECT_EQ(bench.closes, 1);
  // The extra text is joined with a space, and the request to press OK is left out because a wake
  // is expected.
  EXPECT_EQ(bench.prompts, std::vector<std::string>{"Please initiate Remote Wakeup from device now"});
  EXPECT_TRUE(Has(logger, "Parent port saw remote wakeup\n", TEST_STATUS_INFO));
}

// The watch polls every 100 ms until the prompt ends; a reading that fails
// counts as still suspended.
TEST(RemoteWakeProcedureTest, FailedReadingsDuringTheWatchCountAsNoWake) {
  Bench bench;
  bench.promptEndsAt = 4;
  CaptureLogger logger;
  bool portFound = false;
  usb2::RemoteWakeServices s = bench.Services();
  // Replaces just the watch's reading. Setting readFails would also spoil the set-up's check and
  // end the run with row 88 before the watch began. The replacement must raise the count itself,
  // since the prompt's end depends on it.
  s.suspendBit = [&] {
    ++bench.readings;
    return uint32_t{0x2002};
  };
  EXPECT_FALSE(usb2::RunRemoteWakeProcedure(&logger, s, {true, true, 0, 1, 8000, nullptr}, portFound));
  EXPECT_EQ(bench.readings, 4);
  // One sleep fewer than readings: the prompt's end is noticed after the fourth reading, before
  // another sleep.
  EXPECT_EQ(bench.sleeps, 3);
  EXPECT_EQ(bench.rows, std::vector<uint32_t>{90});
}

struct UnshownCase {
  uint32_t timeoutMs;
  int sleeps;  // the watch's length, bounded by the time-out
};

class UnshownPromptTest : public testing::TestWithParam<UnshownCase> {};

// A prompt that could not be shown never ends by itself: the time-out bounds
// the watch (none: one look), and the verdict names no prompt's end.
TEST_P(UnshownPromptTest, TheTimeOutBoundsTheWatch) {
  Bench bench;
  bench.promptShows = false;
  // Far beyond the readings any of these time-outs allows, so the prompt's own end cannot be what
  // stops the watch.
  bench.promptEndsAt = 1000;
  CaptureLogger logger;
  bool portFound = false;
  EXPECT_FALSE(
      usb2::RunRemoteWakeProcedure(&logger, bench.Services(), {true, true, 0, 1, GetParam().timeoutMs, nullptr},
                                   portFound));
  EXPECT_EQ(bench.sleeps, GetParam().sleeps);
  EXPECT_EQ(bench.closes, 0);
  // The bench would still answer that OK was pressed, its default end. Getting the plain line
  // shows that the answer is not used when no prompt was up.
  EXPECT_TRUE(Has(logger, "Did not receive a wakeup event.", TEST_STATUS_ERROR));
  EXPECT_EQ(bench.rows, std::vector<uint32_t>{90});
}

// The time-out is used up in steps of 100 ms and a part step counts as a whole one: 300 gives
// three sleeps and so does 250. Both 0 and 0xFFFFFFFF give none, so the largest value means no
// time-out rather than an endless watch.
INSTANTIATE_TEST_SUITE_P(TimeOuts, UnshownPromptTest,
                         testing::Values(UnshownCase{300, 3}, UnshownCase{250, 3}, UnshownCase{0, 0},
                                         UnshownCase{0xFFFFFFFFu, 0}));

// ---- the set-up ----

struct SetUpCase {
  const char* name;
  bool enable;
  // A plain function pointer, so the lambdas in the table cannot capture; each changes one switch
  // on the bench it is given.
  void (*fault)(Bench&);
  std::vector<uint32_t> rows;
  const char* line;  // a line the failure logs, or null
  TEST_STATUS lineStatus;
  // Tells whether the run got as far as looking for the parent port. Failures in arming or
  // disarming must stop before that.
  bool looksUpPort;
  bool portFound;
};

class RemoteWakeSetUpTest : public testing::TestWithParam<SetUpCase> {};

TEST_P(RemoteWakeSetUpTest, AFailedStepEndsTheProcedureBeforeThePrompt) {
  const SetUpCase& c = GetParam();
  Bench bench;
  // Without the fault this bench would pass, armed by waking at the second reading or disarmed by
  // staying asleep. A false result therefore comes from the fault.
  bench.pressAt = 1;
  c.fault(bench);
  CaptureLogger logger;
  // Starts true so that a run which stops before the port lookup has to clear it, as the cases
  // that never look up the port expect.
  bool portFound = true;
  EXPECT_FALSE(usb2::RunRemoteWakeProcedure(&logger, bench.Services(), {c.enable, true, 5, 2, 5000, nullptr},
                                            portFound));
  EXPECT_EQ(bench.rows, c.rows);
  if (c.line != nullptr) { EXPECT_TRUE(Has(logger, c.line, c.lineStatus)) << c.line; }
  EXPECT_EQ(bench.lookups, c.looksUpPort ? 1 : 0);
  EXPECT_EQ(portFound, c.portFound);
  EXPECT_TRUE(bench.prompts.empty());
  EXPECT_FALSE(Has(logger, "Suspended the parent port of the device\n", TEST_STATUS_INFO));
}

// GET_STATUS calls are numbered over the whole run: 1 belongs to the enable step, 2 to the check
// after it, and 3 follows the clear. Failing call 1 gives row 84, while failing 2 or 3 gives row
// 14. A missing port and a refused suspend record no row, only a log line.
INSTANTIATE_TEST_SUITE_P(
    Steps, RemoteWakeSetUpTest,
    testing::Values(
        SetUpCase{"ConfigurationRefused", true, [](Bench& b) { b.configurationRc = kStall; }, {84},
                  "Unable to enable Remote Wake for Configuration 5. (status = 0x80004008)", TEST_STATUS_ABORT, false,
                  false},
        SetUpCase{"FeatureRefused", true, [](Bench& b) { b.enableRc = kStall; }, {84},
                  "Enable remote wakeup for the device failed.", TEST_STATUS_ABORT, false, false},
        // SET_FEATURE taken but not kept: the enable step's own status read sees it.
        SetUpCase{"FeatureNotKept", true, [](Bench& b) { b.keepsFeature = false; }, {84},
                  "Could not enable remote wakeup on the device.", TEST_STATUS_ABORT, false, false},
        SetUpCase{"EnableStatusUnreadable", true, [](Bench& b) { b.statusFailsAt = 1; }, {84},
                  "Get status for the device failed.", TEST_STATUS_ABORT, false, false},
        SetUpCase{"SecondStatusUnreadable", true, [](Bench& b) { b.statusFailsAt = 2; }, {14}, nullptr, 0, false,
                  false},
        SetUpCase{"ClearRefused", false, [](Bench& b) { b.disableRc = kStall; }, {85}, nullptr, 0, false, false},
        SetUpCase{"ClearStatusUnreadable", false, [](Bench& b) { b.statusFailsAt = 3; }, {14}, nullptr, 0, false,
                  false},
        SetUpCase{"ClearNotDone", false, [](Bench& b) { b.clearsFeature = false; }, {86},
                  "Could not disable remote wake up on device\n", TEST_STATUS_ERROR, false, false},
        SetUpCase{"NoParentPort", true, [](Bench& b) { b.portFound = false; }, {},
                  "Unable to get the parent port for the device\n", TEST_STATUS_ABORT, true, false},
        SetUpCase{"SuspendRefused", true, [](Bench& b) { b.suspendRc = kFailed; }, {},
                  "Request to suspend the parent port failed\n", TEST_STATUS_ABORT, true, true},
        SetUpCase{"PortNotSuspended", true, [](Bench& b) { b.suspendTakes = false; }, {88},
                  "Could not suspend the parent port for testing\n", TEST_STATUS_ERROR, true, true},
        SetUpCase{"SuspendUnreadable", true, [](Bench& b) { b.readFails = true; }, {88},
                  "Could not suspend the parent port for testing\n", TEST_STATUS_ERROR, true, true}),
    [](const testing::TestParamInfo<SetUpCase>& info) { return std::string(info.param.name); });

// The second GET_STATUS (after the enable step's own) must still show the
// feature: one that forgets it in between fails with row 87.
TEST(RemoteWakeProcedureTest, AFeatureForgottenAfterTheEnableFailsWith87) {
  Bench bench;
  CaptureLogger logger;
  usb2::RemoteWakeServices s = bench.Services();
  // A copy taken before the member is replaced; the new callback calls it, and calling the member
  // instead would recurse into itself.
  const auto status = s.enable.deviceStatus;
  s.enable.deviceStatus = [&, status](uint16_t& word) {
    const RETURN_CODE rc = status(word);
    // The inner call has already raised the count, so 2 means the second read. Only the reported
    // word is cleared; the bench's feature stays set.
    if (bench.statusCalls == 2) word = 0;
    return rc;
  };
  bool portFound = false;
  EXPECT_FALSE(usb2::RunRemoteWakeProcedure(&logger, s, {true, true, 0, 1, 5000, nullptr}, portFound));
  EXPECT_EQ(bench.rows, std::vector<uint32_t>{87});
  EXPECT_TRUE(Has(logger, "Could not enable remote wake up on device\n", TEST_STATUS_ERROR));
  EXPECT_EQ(bench.lookups, 0);
}

// ---- switching remote wakeup on for the first capable configuration ----

struct FirstCapableCase {
  const char* name;
  std::vector<uint8_t> attributes;  // bmAttributes of each configuration, value = index + 1
  int headerFailsAt;                // index whose header read fails, -1 none
  // On success this is the value of the last service call made: 2 from GET_STATUS after arming, 9
  // from a header read when nothing qualifies, and 18 from the count when there are no
  // configurations.
  RETURN_CODE expected;
  std::vector<uint8_t> selected;    // the configuration values selected
  const char* line;
};

class FirstCapableConfigurationTest : public testing::TestWithParam<FirstCapableCase> {};

TEST_P(FirstCapableConfigurationTest, TheFirstConfigurationDeclaringRemoteWakeIsArmed) {
  const FirstCapableCase& c = GetParam();
  Bench bench;
  std::vector<uint8_t> selected;
  // Copied out of a temporary bundle, which is fine because the callbacks refer to the bench and
  // not to the bundle.
  usb2::RemoteWakeEnableServices s = bench.Services().enable;
  s.setConfiguration = [&](uint8_t value) {
    selected.push_back(value);
    return RETURN_CODE{0};
  };
  s.configurationCount = [&](uint8_t& count) {
    count = static_cast<uint8_t>(c.attributes.size());
    return RETURN_CODE{18};
  };
  s.configurationHeader = [&](uint8_t index, std::span<uint8_t, 9> header) {
    if (static_cast<int>(index) == c.headerFailsAt) return static_cast<RETURN_CODE>(0x8000400Bu);
    // Byte 5 is the configuration value and byte 7 the attributes. The value is index + 1, so a
    // selection of 2 for index 1 shows that the value from the header was used and not the index.
    const uint8_t bytes[9] = {9, 2, 9, 0, 1, static_cast<uint8_t>(index + 1), 0, c.attributes[index], 50};
    std::copy(std::begin(bytes), std::end(bytes), header.begin());
    return RETURN_CODE{9};
  };
  CaptureLogger logger;
  EXPECT_EQ(usb2::EnableRemoteWakeOnFirstCapableConfiguration(&logger, s), c.expected);
  EXPECT_EQ(selected, c.selected);
  // Arming goes hand in hand with selecting: if no configuration qualifies, the feature must stay
  // off.
  EXPECT_EQ(bench.feature, !c.selected.empty());
  if (c.line != nullptr) { EXPECT_TRUE(Has(logger, c.line, TEST_STATUS_ABORT)) << c.line; }
}

// Bit 5 (0x20) of the attributes declares remote wakeup: 0xA0 has it, 0x80 and 0xC0 do not. In
// SecondDeclaresIt index 0 is passed over, index 1 is selected as value 2, and index 2 is left
// alone although it qualifies too.
INSTANTIATE_TEST_SUITE_P(
    Sets, FirstCapableConfigurationTest,
    testing::Values(FirstCapableCase{"SecondDeclaresIt", {0x80, 0xA0, 0xA0}, -1, 2, {2}, nullptr},
                    FirstCapableCase{"NoneDeclaresIt", {0x80, 0xC0}, -1, 9, {}, nullptr},
                    FirstCapableCase{"NoConfigurations", {}, -1, 18, {}, nullptr},
                    FirstCapableCase{"HeaderUnreadable", {0x80, 0xA0}, 1, static_cast<RETURN_CODE>(0x8000400Bu), {},
                                     "Get configuration descriptor failed for Configuration Descriptor index : 0x1."}),
    [](const testing::TestParamInfo<FirstCapableCase>& info) { return std::string(info.param.name); });

TEST(FirstCapableConfigurationTest, AFailedEnableIsReportedWithItsCode) {
  Bench bench;
  // SET_FEATURE reports success here, so the failure is found by the status read that follows, and
  // the result is the general failure code.
  bench.keepsFeature = false;
  usb2::RemoteWakeEnableServices s = bench.Services().enable;
  s.configurationCount = [](uint8_t& count) {
    count = 1;
    return RETURN_CODE{18};
  };
  s.configurationHeader = [](uint8_t, std::span<uint8_t, 9> header) {
    header[5] = 1;
    header[7] = 0xA0;
    return RETURN_CODE{9};
  };
  CaptureLogger logger;
  EXPECT_EQ(usb2::EnableRemoteWakeOnFirstCapableConfiguration(&logger, s), kFailed);
  EXPECT_TRUE(Has(logger, "Failed to enable remote wakeup on the device.", TEST_STATUS_ABORT));
  // Restored so that the second half can fail only through the configuration count.
  bench.keepsFeature = true;
  s.configurationCount = [](uint8_t&) { return kStall; };
  EXPECT_EQ(usb2::EnableRemoteWakeOnFirstCapableConfiguration(&logger, s), kStall);
  EXPECT_TRUE(Has(logger, "Could not get the number of configurations device supports\n", TEST_STATUS_ABORT));
}

// ---- the clean-up ----

struct CleanupCase {
  const char* name;
  bool bridge;
  bool port;
  RETURN_CODE resume;
  RETURN_CODE reEnumerate;
  // The first code is the outcome for the port, from its resume or the re-enumeration; the second
  // is the bridge clean-up's code, or 0 when there is no bridge.
  std::pair<RETURN_CODE, RETURN_CODE> result;
  int resumes, reEnumerations, forgets;
  const char* line;
  TEST_STATUS lineStatus;
};

class RemoteWakeCleanupTest : public testing::TestWithParam<CleanupCase> {};

TEST_P(RemoteWakeCleanupTest, ThePortIsResumedOrTheTreeRebuilt) {
  const CleanupCase& c = GetParam();
  int bridges = 0, resumes = 0, reEnumerations = 0, forgets = 0;
  usb2::RemoteWakeCleanupServices s;
  s.bridgeCleanup = [&] {
    ++bridges;
    // Fails each time it is called, which shows that the bridge's error is passed on in the second
    // code and does not keep the port from being resumed.
    return static_cast<RETURN_CODE>(0x80005001u);
  };
  s.hasParentPort = c.port;
  s.resumePort = [&] {
    ++resumes;
    return c.resume;
  };
  s.reEnumerate = [&] {
    ++reEnumerations;
    return c.reEnumerate;
  };
  s.forgetDevice = [&] { ++forgets; };
  CaptureLogger logger;
  EXPECT_EQ(usb2::CleanUpRemoteWake(&logger, s, c.bridge), c.result);
  EXPECT_EQ(bridges, c.bridge ? 1 : 0);
  EXPECT_EQ(resumes, c.resumes);
  EXPECT_EQ(reEnumerations, c.reEnumerations);
  EXPECT_EQ(forgets, c.forgets);
  if (c.line != nullptr) { EXPECT_TRUE(Has(logger, c.line, c.lineStatus)) << c.line; }
  // A case without a line expects complete silence, not merely the absence of one message.
  if (c.line == nullptr) { EXPECT_TRUE(logger.lines.empty()); }
}

constexpr RETURN_CODE kTimedOut = static_cast<RETURN_CODE>(0x80005001u);
constexpr RETURN_CODE kNotFound = static_cast<RETURN_CODE>(0x8000800Au);

// ResumedWithWarning has a positive code, so it counts as resumed and nothing is enumerated again.
// After a negative code, a re-enumeration that succeeds replaces the resume's error with 0; one
// that fails supplies the first code, and the device is forgotten once.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteWakeCleanupTest,
    testing::Values(CleanupCase{"NoPortNoBridge", false, false, 0, 0, {0, 0}, 0, 0, 0, nullptr, 0},
                    CleanupCase{"NoPortWithBridge", true, false, 0, 0, {0, kTimedOut}, 0, 0, 0, nullptr, 0},
                    CleanupCase{"Resumed", false, true, 0, 0, {0, 0}, 1, 0, 0, nullptr, 0},
                    CleanupCase{"ResumedWithWarning", true, true, static_cast<RETURN_CODE>(0x40000001u), 0,
                                {static_cast<RETURN_CODE>(0x40000001u), kTimedOut}, 1, 0, 0, nullptr, 0},
                    CleanupCase{"ResumeFailsFoundAgain", false, true, kFailed, 0, {0, 0}, 1, 1, 0,
                                "Reenumeration successful.", TEST_STATUS_INFO},
                    CleanupCase{"ResumeFailsLost", false, true, kFailed, kNotFound, {kNotFound, 0}, 1, 1, 1,
                                "Couldn't reenumerate device.\n", TEST_STATUS_ABORT}),
    [](const testing::TestParamInfo<CleanupCase>& info) { return std::string(info.param.name); });

}  // namespace remote_wake_cases
