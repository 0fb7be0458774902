// TD 9.14's U3 and function-suspend checks and TD 9.15's per-function step
// over scripted services: a link that stays out of U3, requests that fail,
// a device that does not answer after its resume (its rows by the state it
// was tested in), and the SuperSpeed hub that must support function wake.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <checkkit/frame.h>
#include <ssdevtests/suspend_resume.h>

#include "recording_log.h"

namespace {

using namespace ssdev;
using ssdevtest::RecordingLog;

// Negative with bit 30 clear, unlike kWarning, which is negative too but has that bit set. The
// pair shows that the sign alone does not decide whether a request failed.
constexpr RETURN_CODE kFailure = static_cast<RETURN_CODE>(0x80000001u);
constexpr RETURN_CODE kWarning = static_cast<RETURN_CODE>(0xC0000000u);  // negative with the warning bit
constexpr uint8_t kU0 = 0, kU3 = 3;

// The parent port and device of TD 9.14: the device decides whether its
// link follows the port into U3.
struct ScriptedPort {
  // The suspend request still reports success but the link stays in U0, so only a query of the
  // link state can notice it. That is the U3Refused case, which expects row 26.
  bool refusesU3 = false;
  RETURN_CODE suspendResult = 0;
  RETURN_CODE resumeResult = 0;
  uint8_t link = kU0;
  // Requests in the order they arrive. A failing suspend or resume is recorded as well, because
  // the entry is pushed before the result is decided.
  std::vector<std::string> requests;

  // The lambdas that record or change state capture this object's address, so the ScriptedPort
  // must outlive the returned services and must not be moved while they are in use.
  LinkPowerServices Services() {
    LinkPowerServices s;
    s.setDeviceFeature = [this](uint16_t selector) {
      requests.push_back("SET_FEATURE " + std::to_string(selector));
      return RETURN_CODE{0};
    };
    s.clearDeviceFeature = [this](uint16_t selector) {
      requests.push_back("CLEAR_FEATURE " + std::to_string(selector));
      return RETURN_CODE{0};
    };
    // A successful read returns a positive value instead of 0, so a caller must not take a nonzero
    // result for a failure.
    s.readDeviceStatus = [](uint16_t& status) {
      status = 0;
      return RETURN_CODE{2};
    };
    // The text form is what FunctionSuspendTest searches for: selector 24 with value 255 becomes
    // "PORT 24=255". The third argument is not recorded.
    s.setPortFeature = [this](uint16_t selector, uint8_t value, bool) {
      requests.push_back("PORT " + std::to_string(selector) + "=" + std::to_string(value));
      return RETURN_CODE{0};
    };
    s.clearPortFeature = [](uint16_t) { return RETURN_CODE{0}; };
    s.suspendPort = [this] {
      requests.push_back("SUSPEND");
      // The link moves only when the request did not fail and the device follows. A result of
      // kWarning has to get through here, since SuspendWithWarning expects a run without added
      // bits.
      if (!RequestFailed(suspendResult) && !refusesU3) link = kU3;
      return suspendResult;
    };
    s.resumePort = [this] {
      requests.push_back("RESUME");
      // With a negative result the link stays where the suspend left it, so a failed resume leaves
      // it in U3.
      if (resumeResult >= 0) link = kU0;
      return resumeResult;
    };
    // The two known queries are answered from the scripted link state, and a different query gets
    // false. After a refused suspend, kPortSuspend is false and kQueryLinkInU0 is still true.
    s.portHolds = [this](uint16_t query) { return query == kPortSuspend ? link == kU3 : query == kQueryLinkInU0 && link == kU0; };
    // Returns at once, as does the sleep below: the link changes inside suspendPort and resumePort
    // themselves, so there is nothing to wait for.
    s.waitForPort = [](uint16_t, uint32_t) {};
    s.printLinkState = [] {};
    s.setDownstreamTimers = [](uint16_t, uint8_t) { return RETURN_CODE{0}; };
    s.sleep = [](uint32_t) {};
    s.refresh = [] {};
    return s;
  }
};

// The defaults describe a run that passes, and each case overrides only what it is about. The
// cases use designated initializers, which must follow the order of declaration, so a new field
// has to be placed with that in mind.
struct U3Case {
  const char* name;
  uint8_t state = kStateConfigured;
  bool configuredHub = false;
  bool refusesU3 = false;
  RETURN_CODE suspendResult = 0;
  RETURN_CODE resumeResult = 0;
  RETURN_CODE downstreamSuspend = 0;
  RETURN_CODE downstreamResume = 0;
  // 18 is the length of a USB device descriptor, so the default stands for a complete read.
  RETURN_CODE descriptorRead = 18;
  TEST_STATUS bits = 0;             // fail and abort bits added to the word
  std::vector<uint32_t> rows = {};  // USB 3 rows in the order logged
  // Whether recoverDevice must have been called. Only the cases whose descriptor read fails expect
  // it; a failed suspend or resume request does not.
  bool recovered = false;
  const char* line = nullptr;  // a line the case must leave
};
// gtest prints a parameter through this operator, so a failing case shows its name in place of the
// raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const U3Case& c) { return os << c.name; }

class LinkU3Test : public testing::TestWithParam<U3Case> {};

// Runs TestLinkU3 once over a ScriptedPort set up from the case, then compares the returned word,
// the logged rows and the recovery with what the case expects.
TEST_P(LinkU3Test, TheLinkMustEnterU3AndTheDeviceAnswerAfterTheResume) {
  const U3Case& c = GetParam();
  ScriptedPort port;
  port.refusesU3 = c.refusesU3;
  port.suspendResult = c.suspendResult;
  port.resumeResult = c.resumeResult;
  SuspendResumeServices s;
  s.link = port.Services();
  s.state = c.state;
  s.configuredHub = c.configuredHub;
  std::vector<bool> downstream;
  // Records the direction of each call and gives suspend and resume separate results, so that
  // either half can fail alone.
  s.downstreamPortsU3 = [&](bool suspend) {
    downstream.push_back(suspend);
    return suspend ? c.downstreamSuspend : c.downstreamResume;
  };
  s.readDeviceDescriptor = [&] { return c.descriptorRead; };
  bool recovered = false;
  s.recoverDevice = [&] { recovered = true; };
  RecordingLog log;
  // The word passed in already holds 1 and the warning bit. The exact comparison below therefore
  // fails both when an earlier bit is lost and when an unexpected one is added.
  const TEST_STATUS word = TestLinkU3(log, s, 1 | TEST_STATUS_WARNING);
  EXPECT_EQ(word, 1 | TEST_STATUS_WARNING | c.bits) << std::hex << word;
  EXPECT_EQ(log.usb3, c.rows);
  EXPECT_EQ(recovered, c.recovered);
  if (c.line != nullptr) { EXPECT_TRUE(log.Has(c.line)) << c.line; }
  // A case without added bits must also have completed the round trip: the resume line is logged
  // and the scripted link is back in U0.
  if (c.bits == 0) {
    EXPECT_TRUE(log.Has("Port resumed to U0.\n"));
    EXPECT_EQ(port.link, kU0);
  }
  if (!c.configuredHub) { EXPECT_TRUE(downstream.empty()) << "only a configured hub's own ports are suspended"; }
}

// No name generator is given, so gtest numbers these tests and the name appears only in the
// printed parameter. A failed suspend request adds the fail bit, a failed resume request the abort
// bit, and neither logs a row. A missing answer logs 27, 46, 65 and 112 in the default state; the
// addressed state adds 39, and the configured state adds 39 and 40.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkU3Test,
    testing::Values(
        U3Case{.name = "Good"},
        U3Case{.name = "GoodConfiguredHub", .configuredHub = true},
        // A warning is not a failure.
        U3Case{.name = "SuspendWithWarning", .suspendResult = kWarning},
        U3Case{.name = "U3Refused", .refusesU3 = true, .bits = TEST_STATUS_FAIL, .rows = {26},
               .line = "The Link is not in U3 (Suspend) \n"},
        U3Case{.name = "SuspendRequestFails", .suspendResult = kFailure, .bits = TEST_STATUS_FAIL,
               .line = "Setting the parent port of the device to the Link State U3 (Suspend) failed\n"},
        U3Case{.name = "ResumeRequestFails", .resumeResult = kFailure, .bits = TEST_STATUS_ABORT,
               .line = "Setting the parent port of the device to the Link State U0 (Resume) failed\n"},
        U3Case{.name = "HubDownstreamSuspendFails", .configuredHub = true, .downstreamSuspend = kFailure,
               .bits = TEST_STATUS_FAIL, .line = "Failed to suspend ports DS of hub\n"},
        U3Case{.name = "HubDownstreamResumeFails", .configuredHub = true, .downstreamResume = kFailure,
               .bits = TEST_STATUS_FAIL, .line = "Failed to resume ports DS of hub\n"},
        // No answer after the resume: what the device should have kept by its state.
        U3Case{.name = "NoAnswerDefault", .state = kStateDefault, .descriptorRead = kFailure,
               .bits = TEST_STATUS_FAIL, .rows = {27, 46, 65, 112}, .recovered = true,
               .line = "Couldn't read Device Descriptor\n"},
        U3Case{.name = "NoAnswerAddressed", .state = kStateAddressed, .descriptorRead = kFailure,
               .bits = TEST_STATUS_FAIL, .rows = {27, 46, 65, 112, 39}, .recovered = true},
        U3Case{.name = "NoAnswerConfigured", .state = kStateConfigured, .descriptorRead = kFailure,
               .bits = TEST_STATUS_FAIL, .rows = {27, 46, 65, 112, 39, 40}, .recovered = true}));

// ---------------------------------------------------------------- function suspend

struct FunctionCase {
  const char* name;
  // The count runs on across both steps. With three interfaces and no earlier failure, calls 0 to
  // 2 belong to the single loop and 3 to 5 to the all-functions step, so 4 is interface 1 in the
  // second step.
  int failingSuspend = -1;  // the call (from 0) of suspendFunction that fails
  // Counted separately from the suspends, also from 0; -1 matches no call, so nothing fails.
  int failingResume = -1;
  // When false the link pointer is null, and the expected calls then end after the single loop:
  // the whole all-functions step is left out, not just the U2 attempt.
  bool portKnown = true;
  // Bits added to the returned word. A failure in the single loop adds the fail bit, while
  // AllTogetherSecondFails expects its rows with no bit added.
  TEST_STATUS bits = 0;
  // Row 133 comes with either failure; 143 follows a failed suspend and 142 a failed resume.
  std::vector<uint32_t> rows = {};
  std::vector<std::string> calls = {};  // S<n>, R<n> and the U2 attempt's port request
};
std::ostream& operator<<(std::ostream& os, const FunctionCase& c) { return os << c.name; }

class FunctionSuspendTest : public testing::TestWithParam<FunctionCase> {};

// Records the suspends and resumes in one list, so their interleaving is checked and not just
// their number.
TEST_P(FunctionSuspendTest, EachFunctionAloneThenAllTogether) {
  const FunctionCase& c = GetParam();
  ScriptedPort port;
  const LinkPowerServices link = port.Services();
  std::vector<std::string> calls;
  int suspends = 0, resumes = 0;
  FunctionSuspendServices s;
  s.suspendFunction = [&](uint8_t interface) {
    calls.push_back("S" + std::to_string(interface));
    // The count is compared before it is incremented, and the call is already recorded, so a
    // failing call still appears in the expected list.
    return suspends++ == c.failingSuspend ? kFailure : RETURN_CODE{0};
  };
  s.resumeFunction = [&](uint8_t interface) {
    calls.push_back("R" + std::to_string(interface));
    return resumes++ == c.failingResume ? kFailure : RETURN_CODE{0};
  };
  // Points at the local services above, which live until the test ends.
  s.link = c.portKnown ? &link : nullptr;
  int refreshes = 0;
  s.refresh = [&] { ++refreshes; };
  RecordingLog log;
  const std::vector<uint8_t> interfaces = {0, 1, 2};
  const TEST_STATUS word = TestFunctionSuspends(log, s, interfaces, 1);
  EXPECT_EQ(refreshes, 1);  // before the single loop, with or without the port
  EXPECT_EQ(word, 1 | c.bits);
  EXPECT_EQ(log.usb3, c.rows);
  // The port keeps its own list, so the U2 entry is appended after the run. Its place at the end
  // of the expected calls says that the request was made, not when it was made.
  for (const std::string& request : port.requests)
    if (request == "PORT 24=255") calls.push_back("U2");
  EXPECT_EQ(calls, c.calls);
}

// In SecondSuspendFails call 0 succeeds and call 1 fails, so the loop stops after S1 with neither
// R1 nor S2; the next step then makes calls 2 to 4, which succeed. In AllTogetherSecondFails call
// 4 is the second S1, so only interface 0 is resumed.
INSTANTIATE_TEST_SUITE_P(
    Cases, FunctionSuspendTest,
    testing::Values(FunctionCase{.name = "Good",
                                 .calls = {"S0", "R0", "S1", "R1", "S2", "R2", "S0", "S1", "S2", "R0", "R1", "R2", "U2"}},
                    FunctionCase{.name = "NoPortNoU2Attempt", .portKnown = false,
                                 .calls = {"S0", "R0", "S1", "R1", "S2", "R2"}},
                    // The single loop ends at the failure; the all-functions
                    // step resumes only what it suspended and skips the U2 attempt.
                    FunctionCase{.name = "SecondSuspendFails", .failingSuspend = 1, .bits = TEST_STATUS_FAIL,
                                 .rows = {133, 143},
                                 .calls = {"S0", "R0", "S1", "S0", "S1", "S2", "R0", "R1", "R2", "U2"}},
                    FunctionCase{.name = "AllTogetherSecondFails", .failingSuspend = 4, .rows = {133, 143},
                                 .calls = {"S0", "R0", "S1", "R1", "S2", "R2", "S0", "S1", "R0"}},
                    FunctionCase{.name = "FirstResumeFails", .failingResume = 0, .bits = TEST_STATUS_FAIL,
                                 .rows = {133, 142},
                                 .calls = {"S0", "R0", "S0", "S1", "S2", "R0", "R1", "R2", "U2"}}));

// ---------------------------------------------------------------- TD 9.15, one function

struct WakeCase {
  const char* name;
  // Positive on success, like the status read of ScriptedPort.
  RETURN_CODE statusRead = 2;
  uint16_t status = 0;
  RETURN_CODE typeRead = 0;
  uint32_t type = 0;
  bool checked = false;  // the wake check ran
  std::vector<uint32_t> rows = {};
  // Compared only when a line is given; the two are set together in the cases.
  TEST_STATUS failing = 0;  // the level of the line that fails it, if any
  const char* line = nullptr;
};
std::ostream& operator<<(std::ostream& os, const WakeCase& c) { return os << c.name; }

class FunctionWakeTest : public testing::TestWithParam<WakeCase> {};

// Drives CheckFunctionRemoteWake for interface 3 alone; the callbacks check that this number
// reaches them unchanged.
TEST_P(FunctionWakeTest, CapableFunctionsAreCheckedAndHubsMustBeCapable) {
  const WakeCase& c = GetParam();
  FunctionWakeServices s;
  s.interfaceStatus = [&](uint8_t interface, uint16_t& status) {
    EXPECT_EQ(interface, 3);
    // The status is filled in even when the read is to fail. StatusReadFails sets the capable bit
    // this way, so a check that ignored the return code would wrongly run the wake check.
    status = c.status;
    return c.statusRead;
  };
  s.deviceType = [&](uint32_t& type) {
    type = c.type;
    return c.typeRead;
  };
  bool checked = false;
  s.runWakeCheck = [&](uint8_t interface) {
    EXPECT_EQ(interface, 3);
    checked = true;
  };
  RecordingLog log;
  CheckFunctionRemoteWake(log, s, 3);
  EXPECT_EQ(checked, c.checked);
  EXPECT_EQ(log.usb3, c.rows);
  // Exactly one line at these three levels is allowed in a failing case and none otherwise, so a
  // second complaint about the same fault is caught too.
  EXPECT_EQ(log.CountAt(TEST_STATUS_FAIL) + log.CountAt(TEST_STATUS_ABORT) + log.CountAt(TEST_STATUS_ERROR),
            c.line != nullptr ? 1u : 0u);
  if (c.line != nullptr) {
    const ssdevtest::RecordedLine* line = log.Find(c.line);
    ASSERT_NE(line, nullptr) << c.line;
    EXPECT_EQ(line->status, c.failing);
  }
}

// Bit 0 of the status decides: 0x0001 and 0x0003 run the wake check, 0x0002 does not. Without it
// the device type is read, and types 15, 19, 25 and 26 fail while 9 and 16 pass without a check.
// TypeReadFails supplies type 15 with a failing read, so the abort line must come from the return
// code and not from the hub rule.
INSTANTIATE_TEST_SUITE_P(
    Cases, FunctionWakeTest,
    testing::Values(
        WakeCase{.name = "Capable", .status = 0x0001, .checked = true},
        WakeCase{.name = "CapableWithWakeEnabledBit", .status = 0x0003, .checked = true},
        WakeCase{.name = "NotCapableDevice", .status = 0x0002, .type = 9},
        WakeCase{.name = "NotCapableSsHub", .status = 0, .type = 15, .failing = TEST_STATUS_FAIL,
                 .line = "SuperSpeed hubs must support function remote wake\n"},
        WakeCase{.name = "NotCapableSspHub", .status = 0, .type = 19, .failing = TEST_STATUS_FAIL,
                 .line = "SuperSpeed hubs must support function remote wake\n"},
        WakeCase{.name = "NotCapableGen1x2Hub", .status = 0, .type = 25, .failing = TEST_STATUS_FAIL,
                 .line = "SuperSpeed hubs must support function remote wake\n"},
        WakeCase{.name = "NotCapableGen2x2Hub", .status = 0, .type = 26, .failing = TEST_STATUS_FAIL,
                 .line = "SuperSpeed hubs must support function remote wake\n"},
        WakeCase{.name = "NotCapableNeighbourTypes", .status = 0, .type = 16},
        WakeCase{.name = "StatusReadFails", .statusRead = kFailure, .status = 1, .rows = {79, 103},
                 .failing = TEST_STATUS_ERROR, .line = "GetStatus for the Interface Number 3 failed\n"},
        WakeCase{.name = "StatusReadWarns", .statusRead = kWarning, .status = 1, .checked = true},
        WakeCase{.name = "TypeReadFails", .status = 0, .typeRead = kFailure, .type = 15,
                 .failing = TEST_STATUS_ABORT, .line = "Error getting device type\n"}));

// Sweeps 0 to 39, which covers the neighbours of each hub type, so a range comparison such as 15
// to 19 would fail at 16.
TEST(SuperSpeedHubTypeTest, OnlyTheFourHubTypes) {
  for (uint32_t type = 0; type < 40; ++type)
    EXPECT_EQ(IsSuperSpeedHubType(type), type == 15 || type == 19 || type == 25 || type == 26) << type;
}

}  // namespace
