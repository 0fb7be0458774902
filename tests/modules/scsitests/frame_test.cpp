// The module's frame: status folding, the host's stream support, the common
// set-up on a scripted device and operator (warning once per run, each
// failing step with its row and the re-attach), and the designator walks.
#include <gtest/gtest.h>

#include <benchcore/UserInput.h>
#include <corekit/exceptions.h>
#include <desckit/usb_helper.h>
#include <kxtest/capture_logger.h>
#include <rigservices/device.h>
#include <rigservices/test_services.h>
#include <rigservices/xhci_ts_interface.h>
#include <scsitests/exports.h>
#include <scsitests/frame.h>

#include "recording_log.h"

namespace {

using namespace uas;
using uastest::Bytes;
using uastest::RecordingLog;

struct FoldCase {
  uint32_t code;
  // The bits expected on top of TEST_STATUS_SUCCESS; 0 means that the code leaves the status as it
  // was.
  TEST_STATUS bits;
};

class AccumulateStatusTest : public testing::TestWithParam<FoldCase> {};

// Folds each code twice. Starting from success shows exactly which bits are added, and starting
// from all ones shows that none is taken away, so an earlier failure survives later results.
TEST_P(AccumulateStatusTest, SetsBitsAndClearsNone) {
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  AccumulateStatus(status, static_cast<RETURN_CODE>(GetParam().code));
  EXPECT_EQ(status, TEST_STATUS_SUCCESS | GetParam().bits);
  TEST_STATUS all = 0xFFFFFFFFu;
  AccumulateStatus(all, static_cast<RETURN_CODE>(GetParam().code));
  EXPECT_EQ(all, 0xFFFFFFFFu);
}

// The two top bits decide the kind: 10 is a failure, 01 and 11 are warnings, and 00 adds nothing.
// Bit 28 adds the abort independently, so 0x90000000 gives fail and abort, 0xD0000000 warning and
// abort, and 0x10000000 the abort alone.
INSTANTIATE_TEST_SUITE_P(Codes, AccumulateStatusTest,
                         testing::Values(FoldCase{0, 0}, FoldCase{0x00000200, 0}, FoldCase{0x80000000u, TEST_STATUS_FAIL},
                                         FoldCase{0x90000000u, TEST_STATUS_FAIL | TEST_STATUS_ABORT},
                                         FoldCase{0x4000400Eu, TEST_STATUS_WARNING},
                                         FoldCase{0xC0000000u, TEST_STATUS_WARNING},
                                         FoldCase{0xD0000000u, TEST_STATUS_WARNING | TEST_STATUS_ABORT},
                                         FoldCase{0x10000000u, TEST_STATUS_ABORT}));

// A status is usable when it has one of the success, warning or information bits and none of fail,
// abort or error. Zero is therefore refused: nothing having gone wrong is not enough.
TEST(StatusUsableTest, TheFrameRule) {
  EXPECT_TRUE(StatusUsable(TEST_STATUS_WARNING));
  EXPECT_TRUE(StatusUsable(TEST_STATUS_SUCCESS));
  EXPECT_TRUE(StatusUsable(TEST_STATUS_INFO));
  EXPECT_TRUE(StatusUsable(TEST_STATUS_SUCCESS | TEST_STATUS_WARNING));
  EXPECT_FALSE(StatusUsable(0));
  EXPECT_FALSE(StatusUsable(TEST_STATUS_SUCCESS | TEST_STATUS_FAIL));
  EXPECT_FALSE(StatusUsable(TEST_STATUS_SUCCESS | TEST_STATUS_ABORT));
  EXPECT_FALSE(StatusUsable(TEST_STATUS_WARNING | TEST_STATUS_ERROR));
}

// A MaxPSA of 0 matters only to the speeds that need streams. Speeds 3, 4 and 6 are refused with
// the operator-abort code, while speed 2 passes with the same value.
TEST(HostStreamSupport, NoStreamsRefusesSuperSpeedOnly) {
  const std::string line = "This host does not support streams (MaxPSASize=0).  \nCannot run SS UASP tests.\n";
  for (uint32_t speed : {3u, 4u, 6u}) {
    RecordingLog log;
    EXPECT_EQ(CheckHostStreamSupport(log, 0, 0, speed), kUserAbort) << speed;
    EXPECT_EQ(log.StatusOf(line), TEST_STATUS_ERROR);
  }
  RecordingLog log;
  EXPECT_EQ(CheckHostStreamSupport(log, 0, 0, 2), 0);
  EXPECT_EQ(CheckHostStreamSupport(log, 0, 7, 3), 0);
  // With streams available, a warning from the read is handed through rather than flattened to 0.
  EXPECT_EQ(CheckHostStreamSupport(log, 0x4000400E, 7, 3), 0x4000400E);
  EXPECT_TRUE(log.lines.empty());
}

TEST(HostStreamSupport, AFailedReadIsReturned) {
  RecordingLog log;
  // The result of the read is looked at before the value: MaxPSA is 7 here, which would pass, but
  // it cannot be relied on after a failed read.
  EXPECT_EQ(CheckHostStreamSupport(log, static_cast<RETURN_CODE>(0x80000000u), 7, 3), kFailed);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Error trying to get host MaxPSASize\n"});
}

// The tests that run at both speeds ask for the host's streams at high speed
// too: a host whose MaxPSA cannot be read ends each before its set-up, the
// operator asked nothing.
class SilentOperator : public CUserInput {
 public:
  using CUserInput::DisplayInfoToUser;
  using CUserInput::GetBooleanDecision;
  // Counts the call and fails it. An override hides the base class's overloads of the same name,
  // which the using declarations bring back.
  RETURN_CODE DisplayInfoToUser(const char16_t*, uint32_t, bool, CTUGuiEvent*, const char16_t*,
                                WINDOW_ARGS*) override {
    ++asked;
    return kFailed;
  }
  RETURN_CODE GetBooleanDecision(const char16_t*, const char16_t*, const char16_t*, bool*, uint32_t, CTUGuiEvent*,
                                 WINDOW_ARGS*) override {
    ++asked;
    return kFailed;
  }
  RETURN_CODE TerminateDialog() override { return 0; }
  // Shared by both kinds of question, so a single comparison with 0 shows that the operator was
  // left alone.
  int asked = 0;
};

// A host controller whose MaxPSA cannot be read (no driver behind it).
class NoMaxPsaInterface : public CXHCITSInterface {
 public:
  // No driver interface is handed to the base class, so a test using this host must stop at the
  // MaxPSA read below before it needs one.
  NoMaxPsaInterface() : CXHCITSInterface(nullptr) {}
  RETURN_CODE GetMaxPSA(uint32_t&) override { return kFailed; }
};

class NoMaxPsaServices : public CXhciTestServices {
 public:
  NoMaxPsaServices() { AddHost(0, new NoMaxPsaInterface); }
};

struct BothSpeedTest {
  const char* name;
  // The signature shared by the exported tests, which lets one test body run them all.
  TEST_STATUS (*run)(tagKX_IOPTRS*, uint8_t);
};

class HostStreamsAtHighSpeed : public testing::TestWithParam<BothSpeedTest> {};

// Runs the real exported entry points, not a helper, to show that each performs the stream check
// itself and does so ahead of its set-up.
TEST_P(HostStreamsAtHighSpeed, AnUnreadableMaxPsaEndsTheTestBeforeItsSetUp) {
  NoMaxPsaServices services;
  _USB_DEVICE_DESCRIPTOR descriptor{};
  // The device runs at high speed, where a MaxPSA of 0 would be accepted. The test still has to
  // fail because the value cannot be read at all.
  CDevice device(services.GetTSInterface(), 1, &descriptor, UsbHighSpeed, 0, 1, 0, 0, 1, nullptr);
  CaptureLogger logger;
  SilentOperator input;
  tagKX_IOPTRS context{&services, &device, &logger, &input, 0x0200};
  const TEST_STATUS status = GetParam().run(&context, 0);
  EXPECT_NE(status & TEST_STATUS_FAIL, 0u) << std::hex << status;
  EXPECT_NE(logger.All().find("Error trying to get host MaxPSASize\n"), std::string::npos) << logger.All();
  // SetUpTest logs this text when it configures the device, so its absence shows that the set-up
  // had not got that far.
  EXPECT_EQ(logger.All().find("Configuring device"), std::string::npos) << logger.All();
  EXPECT_EQ(input.asked, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Tests, HostStreamsAtHighSpeed,
    testing::Values(BothSpeedTest{"TD_6_10", TD_6_10_SS_TaskManagementFunctions},
                    BothSpeedTest{"TD_6_12", TD_6_12_SI_TaskManagementFunctionNotSupported},
                    BothSpeedTest{"VA_10", VA_10_RIUinSinglePacket},
                    BothSpeedTest{"TD_6_11", TD_6_11_SI_InvalidFieldInCIU},
                    BothSpeedTest{"TD_6_13", TD_6_13_SI_IncorrectLUN},
                    BothSpeedTest{"TD_4_13", TD_4_13_SI_InvalidCommandOperationCode},
                    BothSpeedTest{"TE_08", TE_08_TaskSetFull}),
    [](const testing::TestParamInfo<BothSpeedTest>& info) { return std::string(info.param.name); });

// A set-up result ends a test before its interfaces when it fails; TD 4.13
// also ends on a negative result with the warning bit.
TEST(SetUpEnds, AFailureAlwaysAndANegativeWarningWhereAnyNegativeEnds) {
  struct Case {
    uint32_t code;
    bool ends;         // a test of the common frame
    // The expectation when the second argument is true, meaning that a negative result ends the
    // test even if it is only a warning.
    bool endsOnAny;    // TD 4.13
  };
  // The last case separates the two rules: 0xC0004003 is negative but a warning, so it ends only
  // the stricter test. 0x4000400E is a warning too, but positive, and ends neither.
  for (const Case& c : {Case{0, false, false}, Case{0x4000400Eu, false, false}, Case{0x80000000u, true, true},
                        Case{0x90000000u, true, true}, Case{0xC0004003u, false, true}}) {
    EXPECT_EQ(SetUpEndsTest(static_cast<RETURN_CODE>(c.code), false), c.ends) << std::hex << c.code;
    EXPECT_EQ(SetUpEndsTest(static_cast<RETURN_CODE>(c.code), true), c.endsOnAny) << std::hex << c.code;
  }
}

// The stream transfer tests' tags are 1 to streams - 2: three streams give
// one tag, fewer none, which is told and aborts.
TEST(StreamTags, FewerThanThreeStreamsLeaveNoTag) {
  // With 2 streams the range 1 to streams - 2 would run from 1 to 0 and be empty. The unsigned
  // subtraction would even wrap for 0 and 1, so these counts have to be caught beforehand.
  for (uint32_t streams : {0u, 1u, 2u}) {
    RecordingLog log;
    // This code folds to the abort bit without the fail bit, so the interface is given up without
    // being counted as a device failure.
    EXPECT_EQ(CheckStreamTags(log, streams), static_cast<RETURN_CODE>(0x10000000u)) << streams;
    EXPECT_EQ(log.StatusOf(std::to_string(streams) + " streams leave no tag to test: this interface cannot be tested.\n"),
              TEST_STATUS_WARNING);
  }
  // Three streams are the smallest count that works, with tag 1 alone; 16 streams give the tags 1
  // to 14.
  for (uint32_t streams : {3u, 16u}) {
    RecordingLog log;
    EXPECT_EQ(CheckStreamTags(log, streams), 0) << streams;
    EXPECT_TRUE(log.lines.empty());
  }
}

// ---- the set-up ----

struct ScriptedSetUp {
  TEST_STATUS valid = TEST_STATUS_SUCCESS;
  RETURN_CODE valueRc = 0;
  RETURN_CODE configureRc = 0;
  RETURN_CODE readRc = 0;
  bool operatorSaysOk = true;
  int warnings = 0;
  int reattaches = 0;
  // 0xFF means that configure was never called, which the broken-context test relies on.
  uint8_t configured = 0xFF;
  uint8_t debugIndex = 0xFF;  // the index a Debug operator enters (FF: keeps it)

  // The lambdas write into this object, so it must outlive the returned services. The counters can
  // be read after each run and keep adding up over several.
  SetUpServices Services() {
    SetUpServices s;
    s.validate = [this] { return valid; };
    s.askIndex = [this](uint8_t& index) {
      if (debugIndex != 0xFF) index = debugIndex;
    };
    s.configValue = [this](uint8_t index, uint8_t& value) {
      // The value differs from the index on purpose: index 1 gives value 2, so a test notices if
      // the index is passed to configure by mistake.
      value = static_cast<uint8_t>(index + 1);
      return valueRc;
    };
    s.configure = [this](uint8_t value) {
      configured = value;
      return configureRc;
    };
    s.askWarning = [this](const char* question) {
      ++warnings;
      // The question is checked inside the fake, so each test that reaches the warning also
      // verifies how its text begins.
      EXPECT_TRUE(std::string(question).starts_with("WARNING: The following test might destroy ALL data"));
      return operatorSaysOk;
    };
    s.readConfiguration = [this](uint8_t) { return readRc; };
    s.reattach = [this](uint8_t) { ++reattaches; };
    return s;
  }
};

class SetUpTestFixture : public testing::Test {
 protected:
  // The accepted warning is state shared beyond a single test; without this reset the result would
  // depend on which tests ran before.
  void SetUp() override { WarningAccepted() = false; }
  // The index is a copy, so a change made by the Debug operator is lost here. The test that needs
  // to see it calls SetUpTest with its own variable.
  RETURN_CODE Run(ScriptedSetUp& device, bool warn, uint8_t index = 0) {
    return SetUpTest(log, device.Services(), index, warn);
  }
  RecordingLog log;
};

TEST_F(SetUpTestFixture, TheWarningIsAskedOnceAcceptedThenNotAgain) {
  ScriptedSetUp device;
  EXPECT_EQ(Run(device, true, 1), 0);
  EXPECT_EQ(device.configured, 2);
  EXPECT_TRUE(log.Has("Configuring device, Set Configuration = 0x2 (Configuration Index = 1)\n"));
  EXPECT_EQ(Run(device, true), 0);
  EXPECT_EQ(device.warnings, 1);
  // Clearing the flag brings the question back, so the count goes to 2 in the third set-up after
  // staying at 1 in the second.
  WarningAccepted() = false;  // a new suite run
  EXPECT_EQ(Run(device, true), 0);
  EXPECT_EQ(device.warnings, 2);
  EXPECT_EQ(device.reattaches, 0);
}

TEST_F(SetUpTestFixture, WithoutWarnNothingIsAsked) {
  ScriptedSetUp device;
  EXPECT_EQ(Run(device, false), 0);
  EXPECT_EQ(device.warnings, 0);
  // Skipping the question must not count as consent: a later set-up that does warn still has to
  // ask.
  EXPECT_FALSE(WarningAccepted());
}

TEST_F(SetUpTestFixture, AbortAtTheWarningReattachesAndAsksAgainNextTime) {
  ScriptedSetUp device;
  device.operatorSaysOk = false;
  EXPECT_EQ(Run(device, true), kUserAbort);
  EXPECT_EQ(log.StatusOf("User chose to abort UASP test suite."), TEST_STATUS_ABORT);
  EXPECT_TRUE(log.Has("Re-enumerating device after request failure."));
  // Refusing at the warning happens after the device was configured, so the device is re-attached
  // just as after a failed request.
  EXPECT_EQ(device.reattaches, 1);
  device.operatorSaysOk = true;
  EXPECT_EQ(Run(device, true), 0);
  // The refusal was not remembered as an acceptance, so the second run asks again and only then
  // goes on.
  EXPECT_EQ(device.warnings, 2);
}

// The index entered replaces the caller's through the reference and is the one used afterwards: 4
// is entered, 4 comes back, and value 5 is configured.
TEST_F(SetUpTestFixture, TheDebugIndexIsTheOneConfigured) {
  ScriptedSetUp device;
  device.debugIndex = 4;
  uint8_t index = 0;
  EXPECT_EQ(SetUpTest(log, device.Services(), index, false), 0);
  EXPECT_EQ(index, 4);
  EXPECT_EQ(device.configured, 5);
}

struct StepFailure {
  const char* name;
  int step;  // 0 configuration value, 1 configure, 2 configuration set
  std::vector<uint32_t> rows;
  // Empty when the step logs its row but no error line.
  std::string error;
};

class SetUpStepTest : public SetUpTestFixture, public testing::WithParamInterface<StepFailure> {};

// Makes one step fail and checks that its code is returned unchanged, that its row is logged and
// that the device is re-attached exactly once.
TEST_P(SetUpStepTest, AFailingStepLogsItsRowAndReattaches) {
  ScriptedSetUp device;
  const auto failure = static_cast<RETURN_CODE>(0x80004008u);
  (GetParam().step == 0 ? device.valueRc : GetParam().step == 1 ? device.configureRc : device.readRc) = failure;
  EXPECT_EQ(Run(device, true, 3), failure);
  EXPECT_EQ(log.rows, GetParam().rows);
  EXPECT_EQ(log.TextsAt(TEST_STATUS_ERROR),
            GetParam().error.empty() ? std::vector<std::string>{} : std::vector<std::string>{GetParam().error});
  EXPECT_EQ(device.reattaches, 1);
  // The question comes after configuring and before the configuration is read, so it has been
  // asked only when the last step is the one that fails.
  EXPECT_EQ(device.warnings, GetParam().step == 2 ? 1 : 0);
  EXPECT_TRUE(log.Has("Re-enumerating device after request failure."));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SetUpStepTest,
    testing::Values(StepFailure{"Value", 0, {0}, "Could not get configuration value for config index 3. (Status = 0x80004008)"},
                    StepFailure{"Configure", 1, {1}, ""},
                    StepFailure{"Read", 2, {4}, "Error getting Configuration Descriptor. (Status = 0x80004008)"}),
    [](const testing::TestParamInfo<StepFailure>& info) { return std::string(info.param.name); });

TEST_F(SetUpTestFixture, AWarningResultIsAcceptedAndABrokenContextRefused) {
  ScriptedSetUp device;
  // A warning from the last step is returned to the caller but does not count as a failure, so no
  // re-attach follows.
  device.readRc = static_cast<RETURN_CODE>(0x4000400Eu);
  EXPECT_EQ(Run(device, false), static_cast<RETURN_CODE>(0x4000400Eu));
  EXPECT_EQ(device.reattaches, 0);
  ScriptedSetUp broken;
  // The success bit does not outweigh the fail bit. The set-up stops before it touches the device,
  // so there is nothing to re-attach.
  broken.valid = TEST_STATUS_SUCCESS | TEST_STATUS_FAIL;
  EXPECT_EQ(Run(broken, true), kUserAbort);
  EXPECT_EQ(broken.configured, 0xFF);
  EXPECT_EQ(broken.reattaches, 0);
  ScriptedSetUp warned;
  warned.valid = TEST_STATUS_WARNING;
  EXPECT_EQ(Run(warned, false), 0);
}

// A configuration query without somewhere to put either answer is refused
// with a clear error before anything is touched.
TEST(ConfigurationQuery, MissingOutputsAreRefused) {
  uint8_t answer = 7;
  // Each call lacks one of the two outputs, which shows that both are required. The null context
  // is never reached, because the outputs are checked first.
  EXPECT_THROW(UASP_DoesThisConfigurationHaveUASP(nullptr, 0, &answer, nullptr), KXRunTimeException);
  EXPECT_THROW(UASP_DoesThisConfigurationHaveUASP(nullptr, 0, nullptr, &answer), KXRunTimeException);
  // Still 7, so the output that was supplied is not written before the exception.
  EXPECT_EQ(answer, 7);
}

TEST(SuiteStart, ClearsTheWarningAndLeavesTheSpeedWithoutAContext) {
  // Both variables start at values the call could not produce by accident, so a cleared flag and
  // an untouched speed can be told apart from doing nothing.
  WarningAccepted() = true;
  uint8_t speed = 9;
  EXPECT_EQ(UASP_InitializeTests(nullptr, &speed), TEST_STATUS_SUCCESS);
  EXPECT_FALSE(WarningAccepted());
  EXPECT_EQ(speed, 9);
  // A context that holds no device: nothing to read the speed of.
  tagKX_IOPTRS empty{};
  EXPECT_EQ(UASP_InitializeTests(&empty, &speed), TEST_STATUS_SUCCESS);
  EXPECT_EQ(speed, 9);
}

// ---- designators ----

Bytes Designator(uint8_t type, uint8_t association, uint8_t length) {
  // The association goes into the high half of byte 1 and the type into the low half, so type 3
  // with association 1 gives 0x13. Byte 3 holds the length of the payload alone, so the whole
  // descriptor takes 4 bytes more.
  Bytes d{0x01, static_cast<uint8_t>(association << 4 | type), 0, length};
  d.resize(4 + length, 0xAB);
  return d;
}

TEST(Designators, DuplicateNaaOfTheLogicalUnitFails) {
  RecordingLog log;
  // The first and third entries share type 3 and association 0 and count as duplicates although
  // their lengths differ and another type stands between them.
  EXPECT_EQ(CheckDuplicateDesignators(log, uastest::Join({Designator(3, 0, 8), Designator(2, 0, 8), Designator(3, 0, 16)})),
            kFailed);
  EXPECT_EQ(log.StatusOf("Found duplicate Designation Descriptor type = 3 Association = 0\n"), TEST_STATUS_FAIL);
}

TEST(Designators, NaaOfLogicalUnitAndOfTargetPortPass) {
  RecordingLog log;
  // The same type twice is allowed when the association differs, and an empty list has nothing to
  // repeat.
  EXPECT_EQ(CheckDuplicateDesignators(log, uastest::Join({Designator(3, 0, 8), Designator(3, 1, 8)})), 0);
  EXPECT_EQ(CheckDuplicateDesignators(log, Bytes{}), 0);
  EXPECT_TRUE(log.lines.empty());
}

TEST(Designators, AMalformedListIsRefusedWithoutReadingPastIt) {
  RecordingLog log;
  Bytes list = uastest::Join({Designator(3, 0, 8), Designator(1, 0, 4)});
  list.back() = 0;  // harmless
  Bytes tooLong = list;
  // The first designator takes 12 bytes, so index 15 is the length byte of the second. It now
  // claims 9 bytes where 4 remain.
  tooLong[12 + 3] = 9;  // the second designator claims more than remains
  uint8_t count = 0xEE;
  EXPECT_EQ(CountDesignators(tooLong, 0, count), kFailed);
  EXPECT_EQ(CheckDuplicateDesignators(log, tooLong), kFailed);
  EXPECT_TRUE(log.lines.empty());
  Bytes stub = list;
  // Both designators are intact here, but the two extra bytes cannot hold a 4-byte header, so the
  // walk refuses the list.
  stub.resize(list.size() + 2, 0);  // two bytes of a header
  EXPECT_EQ(CountDesignators(stub, 0, count), kFailed);
  // The requested type is in the list, but its length runs past the end, so it is not reported as
  // found.
  EXPECT_EQ(FindDesignator(tooLong, 1, 0), std::nullopt);
}

TEST(Designators, CountAndFind) {
  // The designators take 8, 12, 12 and 8 bytes and so start at offsets 0, 8, 20 and 32.
  const Bytes list = uastest::Join({Designator(1, 0, 4), Designator(3, 1, 8), Designator(3, 0, 8), Designator(8, 1, 4)});
  uint8_t count = 0;
  EXPECT_EQ(CountDesignators(list, 1, count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(CountDesignators(list, 0, count), 0);
  EXPECT_EQ(count, 2);
  // An association that does not occur is a valid result: the call succeeds and sets the count to
  // 0, replacing the 2 from before.
  EXPECT_EQ(CountDesignators(list, 2, count), 0);
  EXPECT_EQ(count, 0);
  // Type and association must both match. The entry at offset 8 has type 3 as well but belongs to
  // association 1, so the walk goes on to offset 20.
  EXPECT_EQ(FindDesignator(list, 3, 0), std::optional<size_t>(20));
  EXPECT_EQ(FindDesignator(list, 3, 1), std::optional<size_t>(8));
  EXPECT_EQ(FindDesignator(list, 3, 2), std::nullopt);
  EXPECT_EQ(FindDesignator(Bytes{1, 3, 0}, 3, 0), std::nullopt);  // fewer than 4 bytes: no descriptor
}

}  // namespace
