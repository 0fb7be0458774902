// The interval test's endpoint set-up and release on a stand-in endpoint that
// records what is done to it: the order of workaround, open, commit and
// close, what each failure returns and logs, the pause that ends a set-up;
// the configuration lines and the three-value formatting step.
#include "interval_fakes.h"

#include <hostctl/interval_endpoint.h>

#include <corekit/simple_buffer.h>
#include <kxtest/capture_logger.h>
#include <rigservices/test_device_endpoint.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using interval_fakes::kHard;
using interval_fakes::kWarning;
using interval_fakes::RecordedEndpoint;
using Calls = std::vector<std::string>;

// Runs ConfigureIntervalEndpoint, ReleaseIntervalEndpoint and CloseIntervalEndpoint in two ways.
// The table cases script the results of a RecordedEndpoint, hand its Services() to the function
// under test and compare the whole call trace, the returned code and the logged lines with the
// row. The later cases pass a CTestDeviceEndPoint built on null pointers and look at its error
// count and its reservation instead of a trace. Between the two stand cases for the log lines and
// for FormatLogText, which need neither.
struct ConfigureCase {
  const char* name;
  bool mutt;
  uint8_t mode;
  bool setCErr;
  RETURN_CODE burst, open, commit;
  RETURN_CODE result;
  Calls calls;
  std::string line;  // the one line logged, "" for none
  // Bits that must be set in the logged line's status. Rows with an empty line never have it
  // looked at and give 0.
  TEST_STATUS level;
};
class ConfigureIntervalEndpointTest : public testing::TestWithParam<ConfigureCase> {};
TEST_P(ConfigureIntervalEndpointTest, SetsUpCommitsOrWorksAroundAndClosesOnItsOwnFailures) {
  const ConfigureCase& c = GetParam();
  // The services hold lambdas that point back into this object, so it has to outlive the call and
  // still be there when its trace is read.
  RecordedEndpoint ep;
  ep.mutt = c.mutt;
  ep.burstResult = c.burst;
  ep.openResult = c.open;
  ep.commitResult = c.commit;
  // Interval 7, size 512 and count 3 are fixed for the whole table and reappear in the traces as
  // "interval 7 size 512" and, when setCErr is true, "cerr 3".
  EXPECT_EQ(ConfigureIntervalEndpoint(ep.Services(), c.mode, 7, 512, c.setCErr, 3), c.result);
  // Comparing whole vectors pins the order as well as the absence of extra steps, such as a commit
  // after a failed open.
  EXPECT_EQ(ep.calls, c.calls);
  if (c.line.empty()) {
    EXPECT_TRUE(ep.logger.lines.empty()) << ep.logger.All();
  } else {
    ASSERT_EQ(ep.logger.lines.size(), 1u) << ep.logger.All();
    EXPECT_EQ(ep.logger.lines[0].text, c.line);
    EXPECT_EQ(ep.logger.lines[0].status & c.level, c.level);
  }
}
const Calls kSetUp = {"response 0", "interrupt", "burst 0", "interval 7 size 512"};
Calls With(Calls head, const Calls& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}
// Needs a non-empty trace whose first entry is the response step: InMode(4, kSetUp) turns
// "response 0" into "response 4" and leaves the other three entries alone.
Calls InMode(uint8_t mode, Calls calls) {
  calls[0] = "response " + std::to_string(mode);
  return calls;
}
// The failing steps differ in what comes back. A burst of kHard returns kHard itself with no
// close, a failed open becomes 0x80003009 and a refused commit 0x8000300C, both after a close.
// Warnings go on: the burst's is dropped, and the open's gives way to the commit's result unless
// the commit is skipped. TimeoutOnAMutt scripts kHard for the commit to prove it is not reached,
// as the result is the open's kWarning.
INSTANTIATE_TEST_SUITE_P(
    Paths, ConfigureIntervalEndpointTest,
    testing::Values(
        ConfigureCase{"NormalOnTheComplianceDevice", false, 0, false, 0, 0, 0, 0,
                      With(kSetUp, {"open", "commit", "sleep 100"}), "", 0},
        // The commit's warning is the set-up's result.
        ConfigureCase{"CommitWarningIsTheResult", false, 0, false, 0, 0, kWarning, kWarning,
                      With(kSetUp, {"open", "commit", "sleep 100"}), "", 0},
        ConfigureCase{"OpenWarningThenCommitResult", false, 0, false, 0, kWarning, 0, 0,
                      With(kSetUp, {"open", "commit", "sleep 100"}), "", 0},
        ConfigureCase{"CErrSetBeforeTheOpen", false, 4, true, 0, 0, 0, 0,
                      With(InMode(4, kSetUp), {"cerr 3", "open", "commit", "sleep 100"}), "", 0},
        // A MUTT in time-out mode takes its time-out endpoint instead of a
        // commit; the open's warning is then the result.
        ConfigureCase{"TimeoutOnAMutt", true, 4, true, 0, kWarning, kHard, kWarning,
                      With(InMode(4, kSetUp), {"workaround", "cerr 3", "open", "sleep 100"}), "", 0},
        ConfigureCase{"NakOnAMuttCommits", true, 2, false, 0, 0, 0, 0,
                      With(InMode(2, kSetUp), {"open", "commit", "sleep 100"}), "", 0},
        // A positive code is no failure of the open or the commit.
        ConfigureCase{"PositiveCodesAreNoFailure", false, 0, false, 1, 1, 1, 1,
                      With(kSetUp, {"open", "commit", "sleep 100"}), "", 0},
        ConfigureCase{"BurstFailureReturnsAtOnce", false, 0, false, kHard, 0, 0, kHard,
                      {"response 0", "interrupt", "burst 0"}, "", 0},
        ConfigureCase{"BurstWarningGoesOn", false, 0, false, kWarning, 0, 0, 0,
                      With(kSetUp, {"open", "commit", "sleep 100"}), "", 0},
        ConfigureCase{"OpenFailureClosesWithTheOutLine", false, 0, false, 0, kHard, 0,
                      static_cast<RETURN_CODE>(0x80003009u), With(kSetUp, {"open", "close"}),
                      "Could not open OUT Endpoint\n", 0x40000000u},
        ConfigureCase{"OpenFailureOnAMuttUndoesTheWorkaround", true, 4, false, 0, kHard, 0,
                      static_cast<RETURN_CODE>(0x80003009u),
                      With(InMode(4, kSetUp), {"workaround", "open", "restore", "close"}),
                      "Could not open OUT Endpoint\n", 0x40000000u},
        ConfigureCase{"CommitRefusedCloses", false, 0, false, 0, 0, kHard, static_cast<RETURN_CODE>(0x8000300Cu),
                      With(kSetUp, {"open", "commit", "close"}),
                      "Error trying to update compliance device EP characteristics General failure [0x80000005]\n",
                      0x80000000u}),
    [](const testing::TestParamInfo<ConfigureCase>& info) { return std::string(info.param.name); });

struct CloseCase {
  const char* name;
  bool mutt;
  uint8_t mode;
  RETURN_CODE close;
  // The steps expected after the release's cancel and pause, and also the entire trace of a plain
  // close.
  Calls calls;
  bool failureLine;
};
class ReleaseIntervalEndpointTest : public testing::TestWithParam<CloseCase> {};
TEST_P(ReleaseIntervalEndpointTest, CancelsPausesUndoesTheWorkaroundAndCloses) {
  const CloseCase& c = GetParam();
  RecordedEndpoint ep;
  ep.mutt = c.mutt;
  // No set-up runs here, so the mode is written straight into the field that getResponse reads;
  // together with isMutt it decides whether the workaround is undone.
  ep.response = c.mode;
  ep.closeResult = c.close;
  ReleaseIntervalEndpoint(ep.Services());
  EXPECT_EQ(ep.calls, With({"cancel", "sleep 2"}, c.calls));
  if (c.failureLine) {
    ASSERT_EQ(ep.logger.lines.size(), 1u);
    EXPECT_EQ(ep.logger.lines[0].text, "Failure closing endpoint\n");
    EXPECT_EQ(ep.logger.lines[0].status & 0x20000000u, 0x20000000u);
  } else {
    EXPECT_TRUE(ep.logger.lines.empty());
  }
  // The same endpoint is closed a second time without the release around it: the trace must then
  // hold c.calls alone, with no cancel or sleep, and the close's code must come back unchanged.
  ep.calls.clear();
  EXPECT_EQ(CloseIntervalEndpoint(ep.Services()), c.close);
  EXPECT_EQ(ep.calls, c.calls);
}
// "restore" is expected only where both conditions hold, a MUTT and mode 4; mode 4 without a MUTT
// and mode 2 with one close directly. The release logs its line for kWarning as well as for kHard.
INSTANTIATE_TEST_SUITE_P(
    Paths, ReleaseIntervalEndpointTest,
    testing::Values(CloseCase{"Normal", false, 0, 0, {"close"}, false},
                    CloseCase{"TimeoutOnTheComplianceDevice", false, 4, 0, {"close"}, false},
                    CloseCase{"NakOnAMutt", true, 2, 0, {"close"}, false},
                    CloseCase{"TimeoutOnAMutt", true, 4, 0, {"restore", "close"}, false},
                    CloseCase{"WarningIsNoFailure", false, 0, kWarning, {"close"}, true},
                    CloseCase{"FailedClose", true, 4, kHard, {"restore", "close"}, true}),
    [](const testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

TEST(IntervalEndpointLinesTest, ConfigurationAndClearingLines) {
  CaptureLogger logger;
  LogConfiguringEndpointOut(&logger, "High", "Interrupt", 9);
  LogConfiguringEndpointIn(&logger, "Full", "Interrupt", 3);
  LogClearEndpointSettingsFailed(&logger);
  ASSERT_EQ(logger.lines.size(), 3u);
  EXPECT_EQ(logger.lines[0].text, "Configuring endpoint [High  Interrupt  OUT interval 9]\n");
  EXPECT_EQ(logger.lines[1].text, "Configuring endpoint [Full  Interrupt  IN interval 3]\n");
  EXPECT_EQ(logger.lines[2].text, "Failed to clear compliance device endpoint settings\n");
  EXPECT_EQ(logger.lines[0].status & 0x04000000u, 0x04000000u);
  EXPECT_EQ(logger.lines[2].status & 0x80000000u, 0x80000000u);
  // Without a logger each of the three helpers must return 2 rather than reach through the null
  // pointer.
  EXPECT_EQ(LogConfiguringEndpointOut(nullptr, "High", "Interrupt", 1), 2u);
  EXPECT_EQ(LogConfiguringEndpointIn(nullptr, "High", "Interrupt", 1), 2u);
  EXPECT_EQ(LogClearEndpointSettingsFailed(nullptr), 2u);
}

TEST(FormatLogTextTest, FormatsTheThreeValuesOfAnyMessageOfTheList) {
  CSimpleBuffer buffer;
  const uint32_t size = 512, code = 0x80000005u;
  const char* text = "General failure";
  EXPECT_STREQ(FormatLogText(buffer, "Posting of Write Failed sz (0x%08x) (%s)[0x%08x]\n", size, text, code),
               "Posting of Write Failed sz (0x00000200) (General failure)[0x80000005]\n");
  EXPECT_STREQ(FormatLogText(buffer, "%u-%s-%u", size, text, size), "512-General failure-512");
  // Longer than the buffer's first growth.
  const std::string longText(3000, 'x');
  const char* longPointer = longText.c_str();
  // The code prints as 2147483653, which is 0x80000005 read as unsigned; a signed reading would
  // give a negative number.
  EXPECT_EQ(std::string(FormatLogText(buffer, "[%u %s %u]", size, longPointer, code)),
            "[512 " + longText + " 2147483653]");
  // A null text is formatted as an empty string, giving "512()512"; a null format, tried next,
  // gives an empty result.
  const char* none = nullptr;
  EXPECT_STREQ(FormatLogText(buffer, "%u(%s)%u", size, none, size), "512()512");
  EXPECT_STREQ(FormatLogText(buffer, nullptr, size, text, code), "");
  EXPECT_STREQ(FormatLogText("%u/%s/%u", size, text, code), "512/General failure/2147483653");
}

// ---------------------------------------------------------------- the rig's endpoint

// A test device endpoint with no stack behind it (it never opens), whose
// error count a case can read.
class UnopenedEndpoint : public CTestDeviceEndPoint {
 public:
  UnopenedEndpoint() : CTestDeviceEndPoint(nullptr, nullptr, 0xFF, false) {}
  // Deriving gives the case access to m_ErrorCount, which shows whether the count was applied even
  // though the open fails.
  uint8_t ErrorCount() const { return m_ErrorCount; }
};

// The rig's form takes its CErr flag as a byte: any value but 0 gives the
// endpoint the count asked for, 0 leaves the endpoint's own (3). The open
// fails, as it must without a stack.
TEST(IntervalEndpointOnTheRigTest, AnyNonZeroFlagSetsTheErrorCount) {
  constexpr RETURN_CODE kCannotOpen = static_cast<RETURN_CODE>(0x80003009u);
  struct Row {
    uint8_t setCErr, cErr, count;
  };
  // Row{0, 1, 3} ignores the 1 and keeps the endpoint's own 3, Row{1, 0, 0} shows that a count of
  // 0 is applied too, and the flags 2 and 0xFF would expose a comparison with 1 alone.
  for (const Row& r : {Row{0, 1, 3}, Row{1, 0, 0}, Row{2, 1, 1}, Row{0xFF, 2, 2}}) {
    UnopenedEndpoint endpoint;
    EXPECT_EQ(ConfigureIntervalEndpoint(nullptr, &endpoint, kRespondNormal, 7, 512, r.setCErr, r.cErr), kCannotOpen)
        << int(r.setCErr);
    EXPECT_EQ(endpoint.ErrorCount(), r.count) << int(r.setCErr);
    EXPECT_FALSE(endpoint.IsReserved());
  }
  EXPECT_EQ(ConfigureIntervalEndpoint(nullptr, nullptr, kRespondNormal, 7, 512, 1, 0), kCannotOpen);
}

// Closing gives a taken endpoint back; without a suite there are no
// outstanding requests to cancel, and the release only closes it.
TEST(IntervalEndpointOnTheRigTest, CloseAndReleaseGiveTheEndpointBack) {
  UnopenedEndpoint closed;
  // Reserving the endpoint first gives the close something to undo; the base class's Open with the
  // reservation key succeeds even though there is no stack.
  ASSERT_EQ(static_cast<CEndPoint&>(closed).Open(CEndPoint::kReservationKey), 0);
  EXPECT_EQ(CloseIntervalEndpoint(&closed), 0);
  EXPECT_FALSE(closed.IsReserved());
  UnopenedEndpoint released;
  ASSERT_EQ(static_cast<CEndPoint&>(released).Open(CEndPoint::kReservationKey), 0);
  ReleaseIntervalEndpoint(nullptr, &released);
  EXPECT_FALSE(released.IsReserved());
  ReleaseIntervalEndpoint(nullptr, nullptr);
  // The cast gives the null the pointer type of the rig's overload; closing nothing counts as
  // success.
  EXPECT_EQ(CloseIntervalEndpoint(static_cast<CTestDeviceEndPoint*>(nullptr)), 0);
}

}  // namespace
