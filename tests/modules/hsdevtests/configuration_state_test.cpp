// TD 9.13, TD 9.14 and the suspend current test over stand-in services: the
// requests sent in their order, the rows, the lines and the status each way
// through them.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <hsdevtests/checks.h>

#include "ordered_log.h"

namespace configuration_state_cases {

constexpr RETURN_CODE kStall = static_cast<RETURN_CODE>(0x80004008u);
constexpr RETURN_CODE kTimeout = static_cast<RETURN_CODE>(0x80004000u);
constexpr RETURN_CODE kNotFound = static_cast<RETURN_CODE>(0x8000800Au);
constexpr RETURN_CODE kWarned = static_cast<RETURN_CODE>(0xC0000001u);  // negative with the warning bit
// Failure and abort are expected as bits added to success, not in place of it. Two suspend cases
// below expect TEST_STATUS_ABORT by itself instead, so kAbort must not be used for them.
constexpr TEST_STATUS kPass = TEST_STATUS_SUCCESS;
constexpr TEST_STATUS kFail = TEST_STATUS_SUCCESS | TEST_STATUS_FAIL;
constexpr TEST_STATUS kAbort = TEST_STATUS_SUCCESS | TEST_STATUS_ABORT;

// ---- TD 9.13 ----

struct ConfigurationDevice {
  std::vector<uint8_t> values = {1, 2, 3};  // by index
  // Unset means that no index fails. An empty optional compares unequal to every number, so index
  // 0 can be made to fail without being confused with "none".
  std::optional<uint8_t> valueFails;        // the index whose value cannot be read
  RETURN_CODE stateResult = 0;
  std::optional<uint8_t> refused;  // SET_CONFIGURATION of this value fails
  // One list for all three services, so a comparison checks the order between different kinds of
  // call as well as their arguments.
  std::vector<std::string> calls;

  hsdev::SetConfigurationServices Services() {
    hsdev::SetConfigurationServices s;
    s.configurationValue = [this](uint8_t index, uint8_t& value) {
      calls.push_back("value " + std::to_string(index));
      if (valueFails == index) return kStall;
      // at() throws for an index beyond the list, so with the default values a case may use
      // indexes 0 to 2.
      value = values.at(index);
      // The braces give this return the same type as the kStall return above. A lambda without a
      // declared return type does not compile when its returns differ in type.
      return RETURN_CODE{9};
    };
    s.initializeState = [this](uint8_t value) {
      calls.push_back("configured " + std::to_string(value));
      return stateResult;
    };
    s.setConfiguration = [this](uint8_t value) {
      calls.push_back("set " + std::to_string(value));
      // Value 0 is the unconfigure request, so refused = 0 refuses just that one. A refusal is
      // recorded in calls like any other request, because the push comes first.
      return refused == value ? kStall : 0;
    };
    return s;
  }
};

struct SetConfigurationCase {
  const char* name;
  uint8_t index;
  ConfigurationDevice device;
  std::vector<std::string> calls;
  std::vector<uint32_t> rows;
  TEST_STATUS status;
};

// Takes a configuration value, not an index. With the default values, Refusing(2) hits a test of
// index 1, whose value is 2.
ConfigurationDevice Refusing(uint8_t value) {
  ConfigurationDevice d;
  d.refused = value;
  return d;
}
// Takes an index, not a value: ValueFails(0) stops the read that comes before the device is
// configured, ValueFails(1) the later read for the tested index.
ConfigurationDevice ValueFails(uint8_t index) {
  ConfigurationDevice d;
  d.valueFails = index;
  return d;
}
ConfigurationDevice StateFails() {
  ConfigurationDevice d;
  d.stateResult = kStall;
  return d;
}

// The device is first configured with the value of index 0, and only then is the tested index
// looked up. For index 2 that gives configured 1, then set 3, set 0, set 3. With index 0 the same
// value is therefore read twice. Refusing value 2 for index 1 fails both the first and the last
// request, hence row 6 twice, while refusing 0 fails only the middle one.
const SetConfigurationCase kSetConfigurationCases[] = {
    {"IndexZero", 0, {}, {"value 0", "configured 1", "value 0", "set 1", "set 0", "set 1"}, {}, kPass},
    {"IndexTwo", 2, {}, {"value 0", "configured 1", "value 2", "set 3", "set 0", "set 3"}, {}, kPass},
    // The unconfigure fails: row 6, and the last SET_CONFIGURATION is still sent.
    {"UnconfigureFails", 1, Refusing(0), {"value 0", "configured 1", "value 1", "set 2", "set 0", "set 2"}, {6}, kFail},
    {"ConfigureFails", 1, Refusing(2), {"value 0", "configured 1", "value 1", "set 2", "set 0", "set 2"}, {6, 6}, kFail},
    {"IndexZeroValueUnreadable", 1, ValueFails(0), {"value 0"}, {0}, kFail},
    {"StateNotReached", 1, StateFails(), {"value 0", "configured 1"}, {1}, kFail},
    {"IndexValueUnreadable", 1, ValueFails(1), {"value 0", "configured 1", "value 1"}, {0}, kFail},
};

class SetConfigurationTest : public testing::TestWithParam<SetConfigurationCase> {};

TEST_P(SetConfigurationTest, SendsEachRequestInTurn) {
  // A copy, because the parameter is const and the services write to calls. Services() has to be
  // called on this copy, as its lambdas hold the address of the device they came from.
  SetConfigurationCase c = GetParam();
  hsdevtest::OrderedLog log;
  checkkit::TestStatusWord status;
  hsdev::RunSetConfigurationTest(log, status, c.index, c.device.Services());
  EXPECT_EQ(c.device.calls, c.calls);
  EXPECT_EQ(log.usb2, c.rows);
  EXPECT_EQ(status.Value(), c.status);
}

INSTANTIATE_TEST_SUITE_P(Devices, SetConfigurationTest, testing::ValuesIn(kSetConfigurationCases),
                         [](const testing::TestParamInfo<SetConfigurationCase>& info) {
                           // The names go straight into the gtest test names, so they must be
                           // unique and made of letters, digits or underscores, without spaces.
                           return std::string(info.param.name);
                         });

TEST(SetConfigurationLines, EachStepSaysWhatItDid) {
  ConfigurationDevice device = Refusing(0);
  hsdevtest::OrderedLog log;
  checkkit::TestStatusWord status;
  hsdev::RunSetConfigurationTest(log, status, 0, device.Services());
  // Both configure requests are logged although the unconfigure between them was refused. A count
  // of 2 shows that the refusal did not end the test.
  EXPECT_EQ(log.CountContaining("SetConfiguration with configuration value : 0x1\n"), 2u);
  // The row must come directly after the line that explains it, with nothing logged in between.
  EXPECT_EQ(log.PositionOf("row 6"), log.PositionOf("Could not unconfigure the device\n") + 1);
  // Taken, the unconfigure says so in its own words.
  ConfigurationDevice good;
  hsdevtest::OrderedLog goodLog;
  // status still carries the failure of the first run, so this part judges the log alone. A
  // separate log keeps the earlier lines out of the checks.
  hsdev::RunSetConfigurationTest(goodLog, status, 0, good.Services());
  EXPECT_TRUE(goodLog.Has("Unconfigured the device\n"));
  EXPECT_FALSE(goodLog.Has("SetConfiguration with configuration value : 0x0\n"));
}

// ---- Suspend and resume through the parent port ----

// A parent port and device under test that answer from the case's values
// and record the steps in their order.
struct FakePort {
  std::deque<bool> found = {true};  // each lookup takes the next (the last one stays)
  RETURN_CODE suspendResult = 0;
  std::deque<RETURN_CODE> resumeResults = {0};
  // By default the port shows suspend. The clear value makes the test take the path where the
  // request was accepted but the port never got there.
  uint32_t suspendState = hsdev::kPortBitSet;
  std::deque<bool> aborts = {false};
  RETURN_CODE readResult = 18;
  RETURN_CODE reEnumerateResult = 0;
  std::vector<std::string> steps;

  // Hands out the values in order and then repeats the last one: {kStall, 0} gives kStall once and
  // 0 from then on. The deque never runs empty that way, but it must start with at least one
  // value, since front() on an empty deque is undefined.
  template <typename T>
  static T Next(std::deque<T>& values) {
    const T value = values.front();
    if (values.size() > 1) values.pop_front();
    return value;
  }

  hsdev::ParentPortServices Services() {
    hsdev::ParentPortServices s;
    s.findPort = [this] {
      steps.push_back("find");
      return Next(found);
    };
    s.suspend = [this] {
      steps.push_back("suspend");
      return suspendResult;
    };
    s.resume = [this] {
      steps.push_back("resume");
      return Next(resumeResults);
    };
    s.suspendState = [this] {
      steps.push_back("state");
      return suspendState;
    };
    s.sleep = [this](uint32_t ms) { steps.push_back("sleep " + std::to_string(ms)); };
    // Polls for an abort are not recorded, so the expected step lists say nothing about when or
    // how often they happen.
    s.abortRequested = [this] { return Next(aborts); };
    s.readDeviceDescriptor = [this] {
      steps.push_back("read");
      return readResult;
    };
    s.reEnumerateAll = [this] {
      steps.push_back("re-enumerate");
      return reEnumerateResult;
    };
    s.forgetDevice = [this] { steps.push_back("forget"); };
    return s;
  }
};

struct SuspendResumeCase {
  const char* name;
  FakePort port;
  std::vector<std::string> steps;
  std::vector<uint32_t> rows;
  TEST_STATUS status;
};

// Takes a plain function pointer, so the lambdas passed in cannot capture. Each call starts from a
// fresh default port, and a case states only what differs from the good one.
FakePort With(void (*change)(FakePort&)) {
  FakePort p;
  change(p);
  return p;
}

// A refused suspend or resume request aborts the test even when the re-enumeration succeeds, while
// a device silent after the resume aborts it only if the re-enumeration fails too. In
// AbortWhileSuspended the first poll, in the suspended pause, gets true and the later ones false.
// AbortAfterResume clears the suspend state so that the suspended pause is skipped, and its abort
// falls in the pause after the resume.
const SuspendResumeCase kSuspendResumeCases[] = {
    {"Good", {}, {"find", "suspend", "state", "sleep 200", "resume", "sleep 200", "read"}, {}, kPass},
    {"NoPort", With([](FakePort& p) { p.found = {false}; }), {"find"}, {}, kAbort},
    {"SuspendRefused", With([](FakePort& p) { p.suspendResult = kStall; }),
     {"find", "suspend", "re-enumerate"}, {12}, kFail | kAbort},
    // A suspend request with the warning bit went through.
    {"SuspendWarned", With([](FakePort& p) { p.suspendResult = kWarned; }),
     {"find", "suspend", "state", "sleep 200", "resume", "sleep 200", "read"}, {}, kPass},
    // The port never shows suspend: row 88, the port is resumed and the read decides the rest.
    {"NeverSuspended", With([](FakePort& p) { p.suspendState = hsdev::kPortBitClear; }),
     {"find", "suspend", "state", "resume", "sleep 200", "read"}, {88}, kFail},
    {"ResumeRefused", With([](FakePort& p) { p.resumeResults = {kStall}; }),
     {"find", "suspend", "state", "sleep 200", "resume", "re-enumerate"}, {12}, kFail | kAbort},
    // The device is lost after the resume and found again by the re-enumeration.
    {"SilentAfterResume", With([](FakePort& p) { p.readResult = kTimeout; }),
     {"find", "suspend", "state", "sleep 200", "resume", "sleep 200", "read", "re-enumerate"}, {12}, kFail},
    // ... and not found again: the test aborts as well.
    {"LostAfterResume", With([](FakePort& p) { p.readResult = kTimeout; p.reEnumerateResult = kNotFound; }),
     {"find", "suspend", "state", "sleep 200", "resume", "sleep 200", "read", "re-enumerate"}, {12},
     kFail | kAbort},
    // An abort during the pause after the resume ends the test as aborted alone,
    // whatever came before.
    {"AbortAfterResume", With([](FakePort& p) { p.suspendState = hsdev::kPortBitClear; p.aborts = {true}; }),
     {"find", "suspend", "state", "resume", "sleep 200"}, {88}, TEST_STATUS_ABORT},
    // An abort during the suspended pause: the port is resumed, and the
    // status is the abort's (the read decides nothing more).
    {"AbortWhileSuspended", With([](FakePort& p) { p.aborts = {true, false}; }),
     {"find", "suspend", "state", "sleep 200", "resume", "sleep 200", "read"}, {}, TEST_STATUS_ABORT},
};

class SuspendResumeTest : public testing::TestWithParam<SuspendResumeCase> {};

TEST_P(SuspendResumeTest, SuspendsResumesAndRecovers) {
  // Copied so that the services can record into steps and use up the deques without touching the
  // shared table.
  SuspendResumeCase c = GetParam();
  hsdevtest::OrderedLog log;
  checkkit::TestStatusWord status;
  hsdev::RunSuspendResumeTest(log, status, c.port.Services());
  EXPECT_EQ(c.port.steps, c.steps);
  EXPECT_EQ(log.usb2, c.rows);
  EXPECT_EQ(status.Value(), c.status);
}

INSTANTIATE_TEST_SUITE_P(Ports, SuspendResumeTest, testing::ValuesIn(kSuspendResumeCases),
                         [](const testing::TestParamInfo<SuspendResumeCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(SuspendResumeLines, ALostDeviceIsReportedBeforeItsRow) {
  FakePort port = With([](FakePort& p) { p.readResult = kTimeout; p.reEnumerateResult = kNotFound; });
  hsdevtest::OrderedLog log;
  checkkit::TestStatusWord status;
  hsdev::RunSuspendResumeTest(log, status, port.Services());
  EXPECT_EQ(log.PositionOf("row 12"), log.PositionOf("Get Device Descriptor failed after resuming device.\n") + 1);
  const ssdevtest::RecordedLine* lost = log.Find("Couldn't reenumerate device.\n");
  ASSERT_NE(lost, nullptr);
  // The row belongs to the failed read, while the abort comes from the line about the
  // re-enumeration. That line must carry the abort status itself.
  EXPECT_EQ(lost->status, TEST_STATUS_ABORT);
  EXPECT_FALSE(log.Has("Got device descriptor of Device Under Test"));
}

// ---- The suspend current test ----

struct CurrentDevice {
  // Its steps list also receives the prompt, which places the measurement among the port's own
  // steps.
  FakePort port;
  RETURN_CODE valueResult = 9;
  RETURN_CODE stateResult = 0;
  RETURN_CODE headerResult = 9;
  // bMaxPower counts in units of 2 mA for these devices, so 0x32 stands for 100 mA.
  uint8_t maxPower = 0x32;
  std::vector<std::string> shown;
  std::vector<std::string> prompts;

  hsdev::SuspendCurrentServices Services() {
    hsdev::SuspendCurrentServices s;
    s.configurationValue = [this](uint8_t, uint8_t& value) {
      value = 1;
      return valueResult;
    };
    // The set-up steps are not recorded. A case that ends in the set-up therefore expects an empty
    // step list, and the others begin with "find".
    s.initializeState = [this](uint8_t) { return stateResult; };
    s.readHeader = [this](uint8_t, std::span<uint8_t, 9> header) {
      // Only the ninth byte, bMaxPower, is filled in; the other eight keep what the caller had in
      // them. The byte is written even if the result is a failure.
      header[8] = maxPower;
      return headerResult;
    };
    s.showMaximum = [this](const char* text) { shown.emplace_back(text); };
    // These lambdas point into this object's own port, so copying the device after this call would
    // leave them recording into the old one.
    s.port = port.Services();
    s.promptMeasurement = [this](const std::string& text) {
      prompts.push_back(text);
      port.steps.push_back("prompt");
    };
    return s;
  }
};

struct SuspendCurrentCase {
  const char* name;
  CurrentDevice device;
  std::vector<std::string> steps;
  std::vector<uint32_t> rows;
  // The run takes no status word, so the lines logged with the abort status are what shows an
  // abort.
  std::vector<std::string> abortLines;
};

CurrentDevice Current(void (*change)(CurrentDevice&)) {
  CurrentDevice d;
  change(d);
  return d;
}

// The port is looked up twice, once to suspend and once to resume after the prompt. A port that
// never shows suspend is resumed at once and again after the prompt. In
// NeverSuspendedResumeRefused the first resume takes kStall and the second takes 0, so one row 12
// is expected, not two. An unreadable header ends the test with a line but no row.
const SuspendCurrentCase kSuspendCurrentCases[] = {
    {"Good", {}, {"find", "suspend", "state", "sleep 200", "prompt", "find", "resume", "sleep 200", "read"}, {}, {}},
    {"ValueUnreadable", Current([](CurrentDevice& d) { d.valueResult = kStall; }), {}, {0},
     {"Could not get configuration value for config index 3\n"}},
    {"StateNotReached", Current([](CurrentDevice& d) { d.stateResult = kStall; }), {}, {1},
     {"Couldn't put Device Under Test into Configured state."}},
    {"HeaderUnreadable", Current([](CurrentDevice& d) { d.headerResult = kStall; }), {}, {},
     {"Get configuration descriptor failed for Configuration Descriptor index : 0x03. (Status = 0x80004008)"}},
    // The port never shows suspend: row 88, resumed, and the operator still measures.
    {"NeverSuspended", Current([](CurrentDevice& d) { d.port.suspendState = hsdev::kPortBitClear; }),
     {"find", "suspend", "state", "resume", "prompt", "find", "resume", "sleep 200", "read"}, {88}, {}},
    // ... and its resume refused: the tree is enumerated again, and found.
    {"NeverSuspendedResumeRefused",
     Current([](CurrentDevice& d) { d.port.suspendState = hsdev::kPortBitClear; d.port.resumeResults = {kStall, 0}; }),
     {"find", "suspend", "state", "resume", "re-enumerate", "prompt", "find", "resume", "sleep 200", "read"}, {88, 12},
     {"Request to resume the parent port failed. (Status = 0x80004008)"}},
    {"NoPort", Current([](CurrentDevice& d) { d.port.found = {false}; }), {"find"}, {},
     {"Unable to get the parent port for the device.", "Couldn't Suspend Device Under Test. (Status = 0x80000000)"}},
    // A refused suspend request is recovered: the measurement goes on.
    {"SuspendRefusedRecovered", Current([](CurrentDevice& d) { d.port.suspendResult = kStall; }),
     {"find", "suspend", "re-enumerate", "prompt", "find", "resume", "sleep 200", "read"}, {12},
     {"Request to suspend the parent port failed. (Status = 0x80004008)"}},
    // Silent after the resume and not found again: both lines, the device forgotten.
    {"LostAfterResume",
     Current([](CurrentDevice& d) { d.port.readResult = kTimeout; d.port.reEnumerateResult = kNotFound; }),
     {"find", "suspend", "state", "sleep 200", "prompt", "find", "resume", "sleep 200", "read", "re-enumerate",
      "forget"},
     {12},
     {"Couldn't reenumerate device. (Status = 0x8000800A)", "Couldn't Resume Device Under Test. (Status = 0x8000800A)"}},
    // Silent after the resume and found again: the test has its row and no abort.
    {"SilentAfterResume", Current([](CurrentDevice& d) { d.port.readResult = kTimeout; }),
     {"find", "suspend", "state", "sleep 200", "prompt", "find", "resume", "sleep 200", "read", "re-enumerate"}, {12},
     {}},
};

class SuspendCurrentTest : public testing::TestWithParam<SuspendCurrentCase> {};

TEST_P(SuspendCurrentTest, MeasuresBetweenSuspendAndResume) {
  SuspendCurrentCase c = GetParam();
  hsdevtest::OrderedLog log;
  // Index 3 is also written into the expected lines and prompts, so the two have to change
  // together.
  hsdev::RunSuspendCurrentTest(log, 3, c.device.Services());
  EXPECT_EQ(c.device.port.steps, c.steps);
  EXPECT_EQ(log.usb2, c.rows);
  std::vector<std::string> aborts;
  // Collects abort lines in the order logged and compares the full list, so an unexpected extra
  // one fails the case too. Lines with another status are ignored.
  for (const ssdevtest::RecordedLine& line : log.lines)
    if (line.status == TEST_STATUS_ABORT) aborts.push_back(line.text);
  EXPECT_EQ(aborts, c.abortLines);
}

INSTANTIATE_TEST_SUITE_P(Devices, SuspendCurrentTest, testing::ValuesIn(kSuspendCurrentCases),
                         [](const testing::TestParamInfo<SuspendCurrentCase>& info) {
                           return std::string(info.param.name);
                         });

struct MaximumCase {
  uint8_t maxPower;
  const char* shown;
};

class SuspendCurrentMaximum : public testing::TestWithParam<MaximumCase> {};

// Runs the whole good path, since the maximum is shown during the test and the prompt then refers
// the operator to it.
TEST_P(SuspendCurrentMaximum, ShowsTwiceTheDeclaredUnits) {
  CurrentDevice device;
  device.maxPower = GetParam().maxPower;
  hsdevtest::OrderedLog log;
  hsdev::RunSuspendCurrentTest(log, 3, device.Services());
  EXPECT_EQ(device.shown, std::vector<std::string>{GetParam().shown});
  // Stops the test here if there is no prompt, because the next check reads the first element.
  ASSERT_EQ(device.prompts.size(), 1u);
  EXPECT_EQ(device.prompts[0],
            "Measure Suspended Current for configuration [3] now.  Validate with Maximum Current value reported in "
            "Config 3 Descriptor shown in the display window.\n\nHit OK to proceed");
}

// 0xFA is 250 units, or 500 mA. 0xFF gives 255 * 2 = 510, which does not fit in a byte, so
// doubling in 8 bits would show 254 instead. Zero is still shown, not skipped.
INSTANTIATE_TEST_SUITE_P(Powers, SuspendCurrentMaximum,
                         testing::Values(MaximumCase{0xFA, "Maximum Current for Configuration Index 3: 500mA"},
                                         MaximumCase{0x00, "Maximum Current for Configuration Index 3: 0mA"},
                                         MaximumCase{0xFF, "Maximum Current for Configuration Index 3: 510mA"}));

TEST(ConfiguredCurrentText, PutsTheIndexBetweenTheBrackets) {
  EXPECT_EQ(hsdev::ConfiguredCurrentText(3),
            "Measure Configured Current for configuration [3] now.  Validate with Maximum Current value reported in "
            "Config Descriptor shown in the display window.  Hit OK to proceed");
  // A three-digit index must come out whole and in decimal.
  EXPECT_NE(hsdev::ConfiguredCurrentText(255).find("[255]"), std::string::npos);
}

}  // namespace configuration_state_cases
