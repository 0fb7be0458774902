// The set-up of the audio tests: the configuration value from the 9-byte
// header, the device state, the configuration read and classified, and the
// start of the tests that take the context alone; each failure path with its
// lines, USB 2.0 rows and result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <audiotests/checks.h>

#include "audio_fixtures.h"
#include "recording_log.h"

namespace uac3test {
namespace {

// A device that answers set-up from a configuration set; each request can
// be made to fail.
struct FakeSetUp {
  Bytes set = FullFunction();
  TEST_STATUS validation = TEST_STATUS_SUCCESS;
  bool logger = true;
  RETURN_CODE headerResult = 9;  // the byte count, or a failure
  Bytes header;                  // what the header request answers; empty: the set's first 9 bytes
  RETURN_CODE stateResult = 0;
  // A nonzero success, so a test can tell that PrepareTest hands back the status of the read
  // itself and not a plain zero.
  RETURN_CODE readResult = 0x11;
  bool abortAtRefresh = false;  // an operator abort surfaces at the first refresh that checks
  uint8_t replacedIndex = 0xFF;  // what a Debug run's operator enters; 0xFF: nothing
  // Requests in the order they arrive. Pointer validation, the logger check, the offer of the
  // index and the state name leave no entry, so an expected list holds only start, header, state,
  // read and refresh.
  std::vector<std::string> calls;

  // The helper's configuration value logs into the test's log.
  RecordingLog* log = nullptr;

  // The callable holds a pointer to this object and looks at header and headerResult when it is
  // called, so a field changed later still takes effect. The bytes are copied even when
  // headerResult is a failure, which means a caller must judge the result before it uses them.
  uac3::HeaderRead Header() {
    return [this](uint8_t index, std::span<uint8_t, 9> into) {
      calls.push_back("header:" + std::to_string(index));
      const Bytes& from = header.empty() ? set : header;
      // Copies at most nine bytes and never reads past a shorter source; the remaining bytes of
      // the target then keep what the caller had there.
      std::copy_n(from.begin(), std::min<size_t>(9, from.size()), into.begin());
      return headerResult;
    };
  }

  // Each service captures this object by pointer, so the FakeSetUp and the log have to outlive the
  // returned services, and the object must not be moved while they are in use. The log pointer is
  // stored first because configurationValue dereferences it when called.
  uac3::SetUpServices Services(RecordingLog& into) {
    log = &into;
    uac3::SetUpServices s;
    s.validatePointers = [this] { return validation; };
    s.hasLogger = [this] { return logger; };
    // Changes the caller's index in place, as an operator's entry would; 0xFF leaves it alone, so
    // 0xFF itself can't be entered here.
    s.offerIndex = [this](uint8_t& index) {
      if (replacedIndex != 0xFF) index = replacedIndex;
    };
    s.startTest = [this](const char* text) { calls.push_back(std::string("start:") + text); };
    s.stateName = [](uint8_t state) { return state == 2 ? "Configured State" : "Addressed State"; };
    // Runs the real ConfigValueForIndex over the fake header request, so the header checks and
    // their log lines in the PrepareTest cases come from the code under test and not from the
    // fake.
    s.configurationValue = [this](uint8_t index, uint8_t& value) {
      return uac3::ConfigValueForIndex(*log, Header(), index, value);
    };
    s.initializeState = [this](uint8_t state, uint8_t value) {
      calls.push_back("state:" + std::to_string(state) + "," + std::to_string(value));
      return stateResult;
    };
    // Fills the output even when readResult is a failure. That gives the failure cases something
    // to catch: PrepareTest has to empty the set itself after a failed read.
    s.readConfiguration = [this](uint8_t index, std::vector<uint8_t>& out) {
      calls.push_back("read:" + std::to_string(index));
      out = set;
      return readResult;
    };
    // The call is recorded before the throw, so an aborted refresh still shows in calls. A forced
    // refresh never throws, whatever abortAtRefresh says.
    s.refresh = [this](bool force) {
      calls.push_back(force ? "refresh:force" : "refresh");
      if (!force && abortAtRefresh) throw KXRunTimeException("Test Aborted by user.");
    };
    return s;
  }
};

TEST(PrepareTest, AGoodConfigurationIsReadAndClassified) {
  FakeSetUp device;
  RecordingLog log;
  uint8_t index = 2;
  // Stale bytes, so the comparison with device.set also shows that the old content is replaced and
  // not added to.
  std::vector<uint8_t> set{1, 2, 3};
  EXPECT_EQ(uac3::PrepareTest(log, device.Services(log), 2, index, set, "TD 4.02 : Audio IAD Descriptor Test"), 0x11u);
  EXPECT_EQ(set, device.set);
  // The order matters: the value read from the header (1 here) is what initializeState receives
  // with state 2, so the header request must come first. The unforced refreshes stand between the
  // device requests, and the forced one closes the run. The space after "start:" belongs to the
  // text that PrepareTest builds.
  EXPECT_EQ(device.calls, (std::vector<std::string>{
                              "start: TD 4.02 : Audio IAD Descriptor Test (Configuration Index 2) - Configured State",
                              "header:2", "refresh", "state:2,1", "refresh", "read:2", "refresh:force"}));
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Configuration 2 supports UAC 3 full USB Audio 3.0."});
  EXPECT_EQ(log.lines[0].status, TEST_STATUS_INFO);
  EXPECT_TRUE(log.rows.empty());
}

TEST(PrepareTest, ALongTitleStartsTheTestWhole) {
  FakeSetUp device;
  RecordingLog log;
  uint8_t index = 2;
  std::vector<uint8_t> set;
  // With the "start: " prefix and the 43-character suffix, the recorded entry is 750 characters
  // long, and none of it may be cut.
  const std::string title(700, 'T');
  uac3::PrepareTest(log, device.Services(log), 2, index, set, title.c_str());
  EXPECT_EQ(device.calls[0], "start: " + title + " (Configuration Index 2) - Configured State");
}

TEST(FormatTextTest, MeasuresBeforePrinting) {
  // An empty result is a valid length of zero and must come back as an empty string, not as an
  // error.
  EXPECT_EQ(uac3::FormatText("%s", ""), "");
  EXPECT_EQ(uac3::FormatText("a%db", 7), "a7b");
  const std::string long_(2000, 'x');
  EXPECT_EQ(uac3::FormatText("<%s>", long_.c_str()), "<" + long_ + ">");
}

TEST(PrepareTest, AReadOfStatusZeroIsASuccess) {
  FakeSetUp device;
  device.readResult = 0;
  RecordingLog log;
  uint8_t index = 2;
  std::vector<uint8_t> set;
  EXPECT_EQ(uac3::PrepareTest(log, device.Services(log), 2, index, set, "T"), 0u);
  EXPECT_EQ(set, device.set);
  EXPECT_TRUE(log.rows.empty());
}

TEST(PrepareTest, TheOperatorsIndexIsTheOneUsed) {
  FakeSetUp device;
  device.replacedIndex = 1;
  RecordingLog log;
  // The index goes in as 0 and must come back as 1, since it is passed by reference and the caller
  // goes on with the operator's choice. The title and the header request have to use the new index
  // as well.
  uint8_t index = 0;
  std::vector<uint8_t> set;
  uac3::PrepareTest(log, device.Services(log), 1, index, set, "T");
  EXPECT_EQ(index, 1);
  EXPECT_EQ(device.calls[0], "start: T (Configuration Index 1) - Addressed State");
  EXPECT_EQ(device.calls[1], "header:1");
}

// One configuration set with the result of PrepareTest and the single log line, text and status,
// that its classification must give.
struct KindCase {
  Bytes set;
  TEST_STATUS result;
  const char* line;
  TEST_STATUS status;
};

class PrepareKindTest : public testing::TestWithParam<KindCase> {};

TEST_P(PrepareKindTest, TheConfigurationsKindDecides) {
  const KindCase& c = GetParam();
  FakeSetUp device;
  device.set = c.set;
  RecordingLog log;
  uint8_t index = 3;
  std::vector<uint8_t> set;
  EXPECT_EQ(uac3::PrepareTest(log, device.Services(log), 2, index, set, "T"), c.result);
  // An assertion that ends the test, because the next checks index the first line and would read
  // outside an empty list.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].text, c.line);
  EXPECT_EQ(log.lines[0].status, c.status);
  EXPECT_EQ(device.calls.back(), "refresh:force");
}

// The second Iad argument separates the hand-built sets: 0x25 together with 0x01 counts as both
// kinds, while 0x02 alone is UAC 3 but neither kind. The accepted sets return the read's 0x11 with
// an INFO line; the refused ones return 0x90000000 with an ABORT line, although every device
// request succeeded.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PrepareKindTest,
    testing::Values(
        KindCase{BaddHeadset(), 0x11u, "Configuration 3 supports UAC 3 BADD.", TEST_STATUS_INFO},
        KindCase{Configuration({Iad(0x01, 0x25, 0x30), Interface(0, 0x01, 0x30), Iad(0x01, 0x01, 0x30, 2, 1),
                                Interface(1, 0x01, 0x30)}),
                 0x11u, "Configuration 3 supports UAC 3 BADD and full USB Audio 3.0.", TEST_STATUS_INFO},
        KindCase{Uac2Function(), 0x90000000u, "Configuration 3 does not support UAC 3.", TEST_STATUS_ABORT},
        KindCase{VendorOnly(), 0x90000000u, "Configuration 3 does not support UAC 3.", TEST_STATUS_ABORT},
        KindCase{Configuration({Iad(0x01, 0x02, 0x30), Interface(0, 0x01, 0x30)}), 0x90000000u,
                 "Configuration supports UAC 3, but is neither BADD or full.", TEST_STATUS_ABORT}));

// The fault changes one fresh FakeSetUp before the run. The name becomes the suffix of the
// generated test name, so it must be unique in the list and made of letters and digits.
struct FailureCase {
  const char* name;
  std::function<void(FakeSetUp&)> fault;
  TEST_STATUS result;
  std::vector<std::string> lines;
  std::vector<Row> rows;
};

class PrepareFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(PrepareFailureTest, EachStepFailsWithItsLinesAndRows) {
  const FailureCase& c = GetParam();
  FakeSetUp device;
  c.fault(device);
  RecordingLog log;
  uint8_t index = 1;
  // Starts with one byte, so that an empty set afterwards proves it was cleared, even where the
  // run stops before any read.
  std::vector<uint8_t> set{9};
  EXPECT_EQ(uac3::PrepareTest(log, device.Services(log), 2, index, set, "T"), c.result);
  EXPECT_TRUE(set.empty()) << "a failed set-up leaves no configuration";
  EXPECT_EQ(log.Texts(), c.lines);
  EXPECT_EQ(log.rows, c.rows);
  // The forced refresh comes last on the failure paths too, including those that stop at
  // validation before any device request.
  EXPECT_EQ(device.calls.back(), "refresh:force");
}

// Validation failures give no USB 2.0 row; a header fault gives row 0, the device state row 1 and
// the configuration read row 4. Header faults log two lines, the cause and then the status: a
// count of 8 is short of 9 and becomes 0x8000400B, while a wrong length or type becomes
// 0x80000000. HeaderOfAnotherType has both length 0x0A and type 0x07 wrong, yet only the type is
// reported, so the type is checked before the length.
INSTANTIATE_TEST_SUITE_P(
    Steps, PrepareFailureTest,
    testing::Values(
        FailureCase{"ValidationAbort", [](FakeSetUp& d) { d.validation = TEST_STATUS_ABORT | TEST_STATUS_INFO; },
                    0x90000000u, {"INTERNAL ERROR - pointer validation failed."}, {}},
        FailureCase{"ValidationFail", [](FakeSetUp& d) { d.validation = TEST_STATUS_FAIL; }, 0x90000000u,
                    {"INTERNAL ERROR - pointer validation failed."}, {}},
        FailureCase{"ValidationWithoutLogger",
                    [](FakeSetUp& d) {
                      d.validation = TEST_STATUS_ABORT;
                      // Without a logger the result stays 0x90000000, but no line may be written.
                      d.logger = false;
                    },
                    0x90000000u, {}, {}},
        FailureCase{"HeaderStalled", [](FakeSetUp& d) { d.headerResult = static_cast<RETURN_CODE>(0x80004008u); },
                    0x80004008u,
                    {"Get configuration descriptor failed for Configuration Descriptor index : 0x1.",
                     "Could not get configuration value for config index 1 (Status = 0x80004008)"},
                    {Usb2Row(0, TEST_STATUS_ABORT)}},
        FailureCase{"HeaderOfEightBytes", [](FakeSetUp& d) { d.headerResult = 8; }, 0x8000400Bu,
                    {"Get configuration descriptor failed for Configuration Descriptor index : 0x1.",
                     "Could not get configuration value for config index 1 (Status = 0x8000400B)"},
                    {Usb2Row(0, TEST_STATUS_ABORT)}},
        FailureCase{"HeaderOfLength10",
                    [](FakeSetUp& d) { d.header = {0x0A, 0x02, 0x5E, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32}; },
                    0x80000000u,
                    {"Incorrect configuration descriptor length : 0xA.",
                     "Could not get configuration value for config index 1 (Status = 0x80000000)"},
                    {Usb2Row(0, TEST_STATUS_ABORT)}},
        FailureCase{"HeaderOfAnotherType",
                    [](FakeSetUp& d) { d.header = {0x0A, 0x07, 0x5E, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32}; },
                    0x80000000u,
                    {"Invalid configuration descriptor type : 0x7.",
                     "Could not get configuration value for config index 1 (Status = 0x80000000)"},
                    {Usb2Row(0, TEST_STATUS_ABORT)}},
        FailureCase{"DeviceState", [](FakeSetUp& d) { d.stateResult = static_cast<RETURN_CODE>(0x80000005u); },
                    0x80000005u, {"Could not initialize device state. (Status = 0x80000005)"},
                    {Usb2Row(1, TEST_STATUS_ABORT)}},
        FailureCase{"ConfigurationRead", [](FakeSetUp& d) { d.readResult = static_cast<RETURN_CODE>(0x8000400Bu); },
                    0x8000400Bu, {"Error getting Configuration Descriptor. (Status = 0x8000400B)"},
                    {Usb2Row(4, TEST_STATUS_ABORT)}}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(PrepareTest, ANullTitleStopsBeforeTheTestStarts) {
  FakeSetUp device;
  RecordingLog log;
  uint8_t index = 0;
  std::vector<uint8_t> set;
  EXPECT_EQ(uac3::PrepareTest(log, device.Services(log), 2, index, set, nullptr), 0x90000000u);
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"INTERNAL ERROR - NULL test name."});
  EXPECT_EQ(log.lines[0].status, TEST_STATUS_ABORT);
  // Neither a start nor a header request is recorded, yet the forced refresh still runs.
  EXPECT_EQ(device.calls, std::vector<std::string>{"refresh:force"});
}

TEST(PrepareTest, AWarningOnlyValidationGoesOn) {
  FakeSetUp device;
  // A warning by itself doesn't stop set-up: the run reaches the read and returns its 0x11.
  device.validation = TEST_STATUS_WARNING;
  RecordingLog log;
  uint8_t index = 0;
  std::vector<uint8_t> set;
  EXPECT_EQ(uac3::PrepareTest(log, device.Services(log), 2, index, set, "T"), 0x11u);
}

TEST(PrepareTest, AnOperatorAbortInsideTheSwitchLeavesSetUpAsTheException) {
  FakeSetUp device;
  // The throw comes at the first unforced refresh, after the header request and before the state
  // is initialized. It must pass through PrepareTest as an exception and not turn into a returned
  // status.
  device.abortAtRefresh = true;
  RecordingLog log;
  uint8_t index = 0;
  std::vector<uint8_t> set;
  try {
    uac3::PrepareTest(log, device.Services(log), 2, index, set, "T");
    FAIL() << "no abort";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Test Aborted by user.");
  }
  EXPECT_EQ(std::count(device.calls.begin(), device.calls.end(), "state:2,1"), 0) << "nothing after the abort";
}

TEST(ConfigValueTest, TheValueComesFromByteFive) {
  FakeSetUp device;
  // Byte 5 is 0x07 and differs from its neighbours 0x02 and 0x00, so a read that is off by one
  // would not give 7.
  device.header = {0x09, 0x02, 0x5E, 0x00, 0x02, 0x07, 0x00, 0x80, 0x32};
  RecordingLog log;
  uint8_t value = 0;
  EXPECT_EQ(uac3::ConfigValueForIndex(log, device.Header(), 0, value), 9);
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(log.lines.empty());
  // A success with the warning bit is not a short read.
  device.headerResult = static_cast<RETURN_CODE>(0x40000002);
  EXPECT_EQ(uac3::ConfigValueForIndex(log, device.Header(), 0, value), static_cast<RETURN_CODE>(0x40000002));
}

TEST(StartTest, AcceptsAUsableValidation) {
  for (TEST_STATUS validation : {TEST_STATUS_SUCCESS, TEST_STATUS_INFO, TEST_STATUS_WARNING}) {
    FakeSetUp device;
    device.validation = validation;
    RecordingLog log;
    EXPECT_EQ(uac3::StartTest(log, device.Services(log), "TD 4.01 : Audio Device Descriptor Test"), 0u);
    // StartTest passes the title on unchanged, with no leading space, index or state name, and
    // asks for no refresh.
    EXPECT_EQ(device.calls, std::vector<std::string>{"start:TD 4.01 : Audio Device Descriptor Test"});
    EXPECT_TRUE(log.lines.empty());
  }
}

TEST(StartTest, RefusesAFailedValidation) {
  // INFO and WARNING are accepted alone but refused once ABORT is combined with them, so the check
  // has to look for the failing part of a status and not compare whole values.
  for (TEST_STATUS validation : {TEST_STATUS_ABORT | TEST_STATUS_INFO, TEST_STATUS_FAIL | TEST_STATUS_SUCCESS,
                                 TEST_STATUS_WARNING | TEST_STATUS_ABORT, TEST_STATUS_ERROR}) {
    FakeSetUp device;
    device.validation = validation;
    RecordingLog log;
    EXPECT_EQ(uac3::StartTest(log, device.Services(log), "T"), 0x90000000u);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"INTERNAL ERROR - pointer validation failed."});
    EXPECT_EQ(log.lines[0].status, TEST_STATUS_ABORT);
  }
  FakeSetUp device;
  device.validation = TEST_STATUS_ABORT;
  device.logger = false;
  RecordingLog log;
  EXPECT_EQ(uac3::StartTest(log, device.Services(log), "T"), 0x90000000u);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(device.calls.empty()) << "without a logger the test is not started";
}

}  // namespace
}  // namespace uac3test
