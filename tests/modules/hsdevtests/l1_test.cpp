// TD 9.21 and its debug form over a stand-in device and parent port: the
// device decides how it answers each L1 request (by the value it carries)
// and the port whether it takes the requests. The release number, the USB
// 2.0 Extension, the hub above, the port's L1 support, the values tried in
// order, the refused resume and its recovery, the operator's choices, and
// the status the test ends with.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <hsdevtests/checks.h>
#include <probeservices2/lpm_compatibility.h>

#include "ordered_log.h"

namespace l1_cases {

// kFail is the top bit alone and kNotCarriedOut adds 0x10000000 to it; that extra bit is what
// L1TestStatus turns into an abort in the status cases at the end. kStall is what a refused
// request returns. It reaches the result unchanged when the BOS cannot be read, while a refused
// suspend or resume becomes kNotCarriedOut and an unreadable device descriptor becomes kFail.
constexpr RETURN_CODE kStall = static_cast<RETURN_CODE>(0x80004008u);
constexpr RETURN_CODE kFail = static_cast<RETURN_CODE>(0x80000000u);
constexpr RETURN_CODE kNotCarriedOut = static_cast<RETURN_CODE>(0x90000000u);

// The USB 2.0 Extension's bmAttributes: LPM, BESL, baseline valid, baseline 4.
constexpr uint32_t kGoodAttributes = 0x0000040Eu;

// Holds the settings of one run together with the record of what the procedure did. The defaults
// describe a run that passes, so a case changes just the fields it is about. Nothing resets the
// records or the abort counter, so each run needs a Bench of its own.
struct Bench {
  uint16_t bcdUSB = 0x0210;
  bool releaseUnreadable = false;
  // The attributes are served apart from this code, so a failed BOS read leaves them in place and
  // the procedure has to stop on the code alone.
  RETURN_CODE bosRc = 0x20;
  std::optional<uint32_t> attributes = kGoodAttributes;
  bool fullSpeedHub = false;
  bool port = true;
  RETURN_CODE l1cRc = 0;
  bool l1c = true;
  // The device: the L1 status it answers, by value (unset: it accepts from `acceptsFrom`).
  std::optional<uint8_t> answer;
  // With 5, the baseline value 4 is answered 2 (NYET) and value 5 is answered 1 (L1). It has no
  // effect once `answer` is set.
  uint8_t acceptsFrom = 0;
  RETURN_CODE suspendRc = 0;
  RETURN_CODE resumeRc = 0;
  // A full device descriptor is 18 bytes. A count of 8 fails the test without a row, while a
  // negative code fails it with row 12.
  RETURN_CODE descriptorRc = 18;
  RETURN_CODE reEnumerateRc = 0;
  std::optional<int> abortAt;  // the abort check (from 1) that sees the operator's abort
  // The debug test's operator.
  uint32_t selection = 2;
  // False is the operator leaving the value prompt; `software` false leaves the resume to the
  // device instead of the host.
  bool proceed = true;
  bool software = true;

  // Requests, waits and prompts share one list, so a comparison covers their order among each
  // other, not just their number. Queries such as the hub, the port or the abort check leave no
  // entry.
  std::vector<std::string> calls;
  int abortChecks = 0;
  std::vector<uint32_t> warnings;
  std::vector<std::string> promptChoices;

  // The lambdas hold `this`, so the Bench must outlive the returned services and must not be moved
  // meanwhile. Settings are read when a service is called, not when this method runs.
  hsdev::L1TestServices Services() {
    hsdev::L1TestServices s;
    // The release rule is the real JudgeLpmCompatibility; only its reading of bcdUSB is replaced.
    // The release cases therefore cover the rule and the procedure together: 0x0200 ends the test,
    // 0x0201 allows LPM without requiring it, and 0x0210 makes a missing extension a failure.
    s.lpmNeeds = [this](bool& compatible, bool& required) {
      return usb2::JudgeLpmCompatibility(
          nullptr, "device",
          [this](uint16_t& bcd) {
            // Written even when the read is reported as failed, so the return code is the only
            // sign of an unreadable release.
            bcd = bcdUSB;
            return releaseUnreadable ? kStall : RETURN_CODE{0};
          },
          [] {}, compatible, required);
    };
    s.readBos = [this] {
      calls.push_back("bos");
      return bosRc;
    };
    s.extensionAttributes = [this] { return attributes; };
    s.behindFullSpeedHub = [this] { return fullSpeedHub; };
    s.findParentPort = [this] { return port; };
    s.supportsL1C = [this](bool& supported) {
      supported = l1c;
      return l1cRc;
    };
    // The 9 is checked again in l1Suspend, which shows that the address read here is the one the
    // L1 request carries.
    s.readAddress = [](uint8_t& address) { address = 9; };
    s.l1Suspend = [this](uint8_t value, uint8_t address, uint8_t& status, uint8_t remoteWake) {
      EXPECT_EQ(address, 9);
      calls.push_back("L1 " + std::to_string(value) + (remoteWake != 0 ? " wake" : ""));
      // A failed request leaves `status` as the caller set it. Otherwise a fixed `answer` wins
      // over `acceptsFrom`.
      if (suspendRc >= 0) status = answer ? *answer : (value >= acceptsFrom ? 1 : 2);
      return suspendRc;
    };
    s.l1Resume = [this](uint8_t value) {
      calls.push_back("resume " + std::to_string(value));
      return resumeRc;
    };
    s.sleepUs = [this](uint32_t us) { calls.push_back(std::to_string(us) + " us"); };
    s.sleepMs = [this](uint32_t ms) { calls.push_back(std::to_string(ms) + " ms"); };
    // Checks are counted only while abortAt is set, and just one of them answers true. With
    // abortAt 2 the first check passes and the second aborts, so adding an abort check to the
    // procedure shifts what the abort cases hit.
    s.abortRequested = [this] { return abortAt && ++abortChecks == *abortAt; };
    s.readDeviceDescriptor = [this] {
      calls.push_back("descriptor");
      return descriptorRc;
    };
    s.reEnumerate = [this] {
      calls.push_back("re-enumerate");
      return reEnumerateRc;
    };
    s.forgetDevice = [this] { calls.push_back("forget"); };
    s.chooseValue = [this](const char* prompt, const std::vector<std::string>& choices, uint32_t& chosen,
                           bool& go) {
      // The procedure must preset both outputs. 0xFFFFFFFF lets "nothing selected" be told from 0,
      // which is a valid value.
      EXPECT_EQ(chosen, 0xFFFFFFFFu);
      EXPECT_TRUE(go);
      promptChoices = choices;
      calls.push_back(prompt);
      chosen = selection;
      go = proceed;
    };
    s.chooseResumer = [this](bool& answer) {
      // Resume by software is the preset, so an operator who changes nothing gets the host's
      // resume.
      EXPECT_TRUE(answer);
      answer = software;
    };
    s.promptOk = [this](const char* text) { calls.push_back(text); };
    s.portStatus = [](uint32_t& word) {
      word = 0x0203;  // link state U0, enabled, connected
      return RETURN_CODE{0};
    };
    // Warnings are kept here and not in the log's rows. That is why the HIRD cases expect no rows
    // although a missing BESL bit raises warning 247.
    s.warnUsb2 = [this](uint32_t tag) { warnings.push_back(tag); };
    return s;
  }
};

// Shared by the compliance and the debug suites. Each entry is one change to a passing Bench and
// what the run must then give.
struct Case {
  const char* name;
  // A plain function pointer, so the lambdas in the tables cannot capture anything; whatever a
  // case needs must be set through the Bench.
  void (*change)(Bench&);
  RETURN_CODE result;
  std::vector<std::string> calls;  // requests and waits in order (empty: not checked)
  // Compared in each case, unlike `calls`: an empty list means that no row may be logged.
  std::vector<uint32_t> rows;
  const char* line;  // a line it logs, or null
};

void Good(Bench&) {}

// gtest registers the parameterized tests as Cases/L1ComplianceTest, so the plain TESTs below can
// use the bare suite name without a clash of fixtures.
class L1ComplianceTest : public testing::TestWithParam<Case> {};

TEST_P(L1ComplianceTest, ResultRowsAndRequests) {
  const Case& c = GetParam();
  Bench bench;
  c.change(bench);
  hsdevtest::OrderedLog log;
  EXPECT_EQ(hsdev::RunL1ComplianceProcedure(log, bench.Services()), c.result);
  if (!c.calls.empty()) { EXPECT_EQ(bench.calls, c.calls); }
  EXPECT_EQ(log.usb2, c.rows);
  if (c.line != nullptr) { EXPECT_TRUE(log.Has(c.line)) << c.line; }
}

// To read a call list, take Good. The baseline attempt is "L1 4", "resume 4" and a wait of that
// value's own time, 400 us. The pass in order holds 200 ms before each resume and waits the
// value's time after it, 125 us for value 0. The first accepted value ends the pass; 20 ms, 200 ms
// and the descriptor read follow. A test that has already failed, as in HirdOnly, stops after the
// 20 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, L1ComplianceTest,
    testing::Values(
        // Baseline 4 accepted, then the values in order: 0 is accepted at once.
        Case{"Good", Good, 0,
             {"bos", "L1 4", "resume 4", "400 us", "L1 0", "200 ms", "resume 0", "125 us", "20 ms", "200 ms",
              "descriptor"},
             {}, "4:  Attempting L1 with BESL value of 400\n"},
        Case{"Release0200", [](Bench& b) { b.bcdUSB = 0x0200; }, 0, {}, {},
             "LPM is only supported in USB version 2.01 and above."},
        Case{"ReleaseUnreadable", [](Bench& b) { b.releaseUnreadable = true; }, 0, {}, {}, nullptr},
        Case{"BosUnreadable", [](Bench& b) { b.bosRc = kStall; }, kStall, {"bos"}, {152}, nullptr},
        Case{"Release0201WithoutExtension",
             [](Bench& b) {
               // Release 2.01 without the extension ends with 0 and a line; the next case differs
               // only in keeping 2.10, and there the same gap is a failure with row 248.
               b.bcdUSB = 0x0201;
               b.attributes.reset();
             },
             0, {"bos"}, {}, "USB 2.0 Extention descriptor not found: exiting test."},
        Case{"Release0210WithoutExtension", [](Bench& b) { b.attributes.reset(); }, kFail, {"bos"}, {248}, nullptr},
        Case{"LpmBitClearRequired", [](Bench& b) { b.attributes = 0x0000040Cu; }, kFail, {"bos"}, {245}, nullptr},
        Case{"LpmBitClearNotRequired",
             [](Bench& b) {
               // 0x040C is the good value 0x040E without bit 1, the LPM bit. At 2.10 this fails
               // with row 245; at 2.01 it only ends the test.
               b.bcdUSB = 0x0201;
               b.attributes = 0x0000040Cu;
             },
             0, {"bos"}, {}, "LPM is not supported"},
        // LPM without BESL: HIRD values, the first waits 75 us; the test has failed already.
        Case{"HirdOnly", [](Bench& b) { b.attributes = 0x00000002u; }, kFail,
             {"bos", "L1 0", "200 ms", "resume 0", "75 us", "20 ms"}, {}, "0:  Attempting L1 with HIRD value of 75\n"},
        // Deep BESL 9 valid as well: baseline, deep, then in order.
        Case{"BaselineAndDeep", [](Bench& b) { b.attributes = 0x0000941Eu; }, 0,
             {"bos", "L1 4", "resume 4", "400 us", "L1 9", "resume 9", "4000 us", "L1 0", "200 ms", "resume 0",
              "125 us", "20 ms", "200 ms", "descriptor"},
             {}, "Testing deep BESL value\n"},
        // The baseline value is refused: failed, though a later value goes to L1.
        Case{"BaselineRefused", [](Bench& b) { b.acceptsFrom = 5; }, kFail, {}, {}, "Device returned NYET. (2)\n"},
        Case{"FirstL1AtValue3",
             [](Bench& b) {
               // 0x6 sets LPM and BESL but neither valid bit, so there is no baseline or deep
               // attempt and the calls start at value 0. Values 0, 1 and 2 are refused, yet each
               // is still followed by its resume and its own wait of 125, 150 or 200 us.
               b.attributes = 0x00000006u;
               b.acceptsFrom = 3;
             },
             0,
             {"bos", "L1 0", "200 ms", "resume 0", "125 us", "L1 1", "200 ms", "resume 1", "150 us", "L1 2", "200 ms",
              "resume 2", "200 us", "L1 3", "200 ms", "resume 3", "300 us", "20 ms", "200 ms", "descriptor"},
             {}, nullptr},
        Case{"NeverInL1",
             [](Bench& b) {
               // With no valid baseline and each value answered NYET, the pass runs out of values,
               // which is what logs row 249.
               b.attributes = 0x00000006u;
               b.answer = 2;
             },
             kFail, {}, {249}, "Port never went to L1\n"},
        Case{"FullSpeedHub", [](Bench& b) { b.fullSpeedHub = true; }, 0, {"bos"}, {},
             "Device Under Test is behind a FS hub.  Skipping L1 test."},
        Case{"NoParentPort", [](Bench& b) { b.port = false; }, kNotCarriedOut, {"bos"}, {},
             "Unable to get the parent port for the device\n"},
        Case{"L1cUnknown", [](Bench& b) { b.l1cRc = kFail; }, kNotCarriedOut, {"bos"}, {},
             "Failed to determine L1C support of parent port. \n"},
        Case{"NoL1c", [](Bench& b) { b.l1c = false; }, kNotCarriedOut, {"bos"}, {},
             "Parent port of DUT does not support L1C. \n"},
        // A HIRD device behind a port without L1C: both marks.
        Case{"HirdAndNoL1c",
             [](Bench& b) {
               // The missing BESL bit marks a failure and the missing L1C marks the test as not
               // carried out. kNotCarriedOut contains the bit of kFail, so the one code holds
               // both.
               b.attributes = 0x2;
               b.l1c = false;
             },
             kNotCarriedOut, {"bos"}, {}, "BESL support is required\n"},
        Case{"SuspendRefused", [](Bench& b) { b.suspendRc = kStall; }, kNotCarriedOut, {"bos", "L1 4"}, {},
             "Request to suspend the parent port failed\n"},
        // The refused resume: the device is found again, and the test is
        // marked as not carried out rather than passed.
        Case{"ResumeRefused", [](Bench& b) { b.resumeRc = kStall; }, kNotCarriedOut,
             {"bos", "L1 4", "resume 4", "re-enumerate"}, {}, "Resume failed.  Attempting to recover device.\n"},
        Case{"ResumeRefusedDeviceLost",
             [](Bench& b) {
               // Both the resume and the recovery fail here. Only then is the device forgotten; in
               // ResumeRefused the re-enumeration succeeds and the list ends with it.
               b.resumeRc = kStall;
               b.reEnumerateRc = static_cast<RETURN_CODE>(0x8000800Au);
             },
             kNotCarriedOut, {"bos", "L1 4", "resume 4", "re-enumerate", "forget"}, {},
             "Couldn't reenumerate device.\n"},
        Case{"AbortBeforeTheFirstValue", [](Bench& b) { b.abortAt = 1; }, kNotCarriedOut,
             {"bos", "L1 4", "resume 4", "400 us"}, {}, nullptr},
        Case{"AbortAfterTheValues", [](Bench& b) { b.abortAt = 2; }, kNotCarriedOut, {}, {}, nullptr},
        Case{"DescriptorUnreadable", [](Bench& b) { b.descriptorRc = kStall; }, kFail, {}, {12},
             "Failed to get device descriptor\n"},
        Case{"ShortDescriptor", [](Bench& b) { b.descriptorRc = 8; }, kFail, {}, {},
             "Got device descriptor of Device Under Test"},
        // A short packet carries no count: it is taken as read.
        Case{"DescriptorWithWarning", [](Bench& b) { b.descriptorRc = static_cast<RETURN_CODE>(0x40000000u); }, 0, {},
             {}, nullptr}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The attributes are shown bit by bit, then the two BESL fields.
TEST(L1ComplianceTest, TheExtensionAttributesAreShown) {
  Bench bench;
  // Traced: the low byte 0x1A has bits 1, 3 and 4 set and bit 2 clear, giving LPM 1, BESL 0,
  // baseline valid 1 and deep valid 1. The next four bits hold 4 and the top four hold 9.
  bench.attributes = 0x0000941Au;  // LPM, baseline and deep valid, no BESL; baseline 4, deep 9
  hsdevtest::OrderedLog log;
  hsdev::RunL1ComplianceProcedure(log, bench.Services());
  for (const char* line : {"\tLPM Capable = 1\n", "\tBESL and Alternate HIRD Supported = 0\n", "\tBaseline BESL Valid = 1\n",
                           "\tDeep BESL Valid = 1\n", "\tBaseline BESL: 4d\n", "\tDeep BESL:  9d\n"})
    EXPECT_TRUE(log.Has(line)) << line;
}

// Without the hub these attributes end in kFail, as HirdOnly shows. Behind a full-speed hub the
// result is 0, but the warning and the error line logged before the hub is looked at must remain.
TEST(L1ComplianceTest, TheBeslBitMissingWarnsWithItsRowAndTheLinesStayBehindAFullSpeedHub) {
  Bench bench;
  bench.attributes = 0x2;
  bench.fullSpeedHub = true;
  hsdevtest::OrderedLog log;
  EXPECT_EQ(hsdev::RunL1ComplianceProcedure(log, bench.Services()), 0);
  EXPECT_EQ(bench.warnings, std::vector<uint32_t>{247});
  const ssdevtest::RecordedLine* line = log.Find("BESL support is required\n");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->status, TEST_STATUS_ERROR);
  EXPECT_TRUE(log.Has("Device Under Test is behind a FS hub.  Skipping L1 test."));
}

// Every status of an attempt has its line; only 1 is L1.
TEST(L1ComplianceTest, EachL1StatusHasItsLine) {
  const std::vector<std::pair<uint8_t, const char*>> statuses = {{0, "Port remained in L0. (0)\n"},
                                                                 {2, "Device returned NYET. (2)\n"},
                                                                 {3, "Device returned STALL. (3)\n"},
                                                                 {4, "Timeout or Error.  (4)\n"},
                                                                 {7, "Unknown error.  (7)\n"}};
  for (const auto& [status, text] : statuses) {
    Bench bench;
    // A fixed answer applies to the baseline attempt and to the values in order alike, so no
    // attempt ends in L1.
    bench.answer = status;
    hsdevtest::OrderedLog log;
    EXPECT_EQ(hsdev::RunL1ComplianceProcedure(log, bench.Services()), kFail) << text;
    // One baseline attempt for value 4 plus the sixteen values 0 to 15 in order. Row 249 is still
    // logged once, not per attempt.
    EXPECT_EQ(log.CountContaining(text), 17u) << text;
    EXPECT_EQ(log.CountContaining("Port did not go to L1\n"), 17u);
    EXPECT_EQ(log.usb2, std::vector<uint32_t>{249});
  }
}

// ---- the debug form ----

class L1DebugTest : public testing::TestWithParam<Case> {};

// Unlike the compliance form, this one makes a single attempt with the operator's value and does
// not hold 200 ms before the resume.
TEST_P(L1DebugTest, OneAttemptAsTheOperatorChose) {
  const Case& c = GetParam();
  Bench bench;
  c.change(bench);
  hsdevtest::OrderedLog log;
  EXPECT_EQ(hsdev::RunL1DebugProcedure(log, bench.Services()), c.result);
  if (!c.calls.empty()) { EXPECT_EQ(bench.calls, c.calls); }
  EXPECT_EQ(log.usb2, c.rows);
  if (c.line != nullptr) { EXPECT_TRUE(log.Has(c.line)) << c.line; }
}

// The Bench selects value 2, which waits 200 us as BESL and 150 us as HIRD. When the device
// resumes by itself, the request carries the wake flag and the operator's OK takes the place of
// the host's resume and its wait. Values run from 0 to 15, so 16 is treated like no selection.
INSTANTIATE_TEST_SUITE_P(
    Cases, L1DebugTest,
    testing::Values(
        Case{"Software", Good, 0,
             {"bos", "Select BESL value for testing\n", "L1 2", "resume 2", "200 us", "200 ms", "descriptor"}, {},
             "2:  Attempting L1 with BESL value of 200\n"},
        Case{"Device", [](Bench& b) { b.software = false; }, 0,
             {"bos", "Select BESL value for testing\n", "L1 2 wake", "Press OK after device has initated L1 resume\n",
              "200 ms", "descriptor"},
             {}, "Parent port link state after resume = 0\n"},
        Case{"Hird", [](Bench& b) { b.attributes = 0x2; }, kFail, {"bos", "Select HIRD for testing\n", "L1 2",
                                                                   "resume 2", "150 us"},
             {}, nullptr},
        Case{"Exit", [](Bench& b) { b.proceed = false; }, kNotCarriedOut, {"bos", "Select BESL value for testing\n"},
             {}, "Test aborted by user\n"},
        Case{"NothingSelected", [](Bench& b) { b.selection = 0xFFFFFFFFu; }, kNotCarriedOut, {}, {},
             "Test aborted by user\n"},
        Case{"SelectionOutOfRange", [](Bench& b) { b.selection = 16; }, kNotCarriedOut, {}, {},
             "Test aborted by user\n"},
        Case{"Refused", [](Bench& b) { b.answer = 3; }, kFail, {}, {}, "Device returned STALL. (3)\n"},
        Case{"ResumeRefused", [](Bench& b) { b.resumeRc = kStall; }, kNotCarriedOut,
             {"bos", "Select BESL value for testing\n", "L1 2", "resume 2", "re-enumerate"}, {},
             "Resume failed.  Attempting to recover device."}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(L1DebugTest, TheChoiceListsAreTheTimeTablesAsText) {
  Bench bench;
  hsdevtest::OrderedLog log;
  hsdev::RunL1DebugProcedure(log, bench.Services());
  const std::vector<std::string> besl = {"125",  "150",  "200",  "300",  "400",  "500",  "1000", "2000",
                                         "3000", "4000", "5000", "6000", "7000", "8000", "9000", "10000"};
  EXPECT_EQ(bench.promptChoices, besl);
  EXPECT_EQ(hsdev::BeslChoices(), besl);
  ASSERT_EQ(hsdev::HirdChoices().size(), 16u);
  EXPECT_EQ(hsdev::HirdChoices().front(), "75");
  EXPECT_EQ(hsdev::HirdChoices().back(), "9950");
  for (uint8_t v = 0; v < 16; ++v) {
    // Each HIRD time is 50 us below the BESL time of the same value: 75 against 125 for value 0,
    // and 9950 against 10000 for value 15.
    EXPECT_EQ(hsdev::HirdTimeUs(v) + 50, hsdev::BeslTimeUs(v));
    // The prompt's position is the value sent to the device, so the texts must stay in the order
    // of the time table.
    EXPECT_EQ(std::to_string(hsdev::BeslTimeUs(v)), besl[v]);
  }
}

// ---- the status the tests end with ----

struct StatusCase {
  RETURN_CODE procedure;
  TEST_STATUS status;
};

class L1TestStatusTest : public testing::TestWithParam<StatusCase> {};

// The procedure's code only adds bits to the status passed in; TEST_STATUS_SUCCESS stays set next
// to FAIL and ABORT.
TEST_P(L1TestStatusTest, FailedAndAbortedByTheProcedure) {
  EXPECT_EQ(hsdev::L1TestStatus(TEST_STATUS_SUCCESS, GetParam().procedure), GetParam().status);
}

// The failure and abort bits are judged apart. 0x90000000 is negative with the abort bit, so it
// gives both. 0xD0000000 also has the warning bit 0x40000000, which cancels the failure but leaves
// the abort.
INSTANTIATE_TEST_SUITE_P(
    Results, L1TestStatusTest,
    testing::Values(StatusCase{0, TEST_STATUS_SUCCESS}, StatusCase{kFail, TEST_STATUS_SUCCESS | TEST_STATUS_FAIL},
                    StatusCase{kNotCarriedOut, TEST_STATUS_SUCCESS | TEST_STATUS_FAIL | TEST_STATUS_ABORT},
                    StatusCase{kStall, TEST_STATUS_SUCCESS | TEST_STATUS_FAIL},
                    // A failure code with its low bit set is a failure, not an abort.
                    StatusCase{static_cast<RETURN_CODE>(0x80000001u), TEST_STATUS_SUCCESS | TEST_STATUS_FAIL},
                    // Negative with the warning bit: not a failure.
                    StatusCase{static_cast<RETURN_CODE>(0xC0000000u), TEST_STATUS_SUCCESS},
                    StatusCase{static_cast<RETURN_CODE>(0xD0000000u), TEST_STATUS_SUCCESS | TEST_STATUS_ABORT}));

}  // namespace l1_cases
