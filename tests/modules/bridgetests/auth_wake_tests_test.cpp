// TD 5.1 and TD 5.2 on their own: the check of an authentication
// notification, the sizes and messages of the relayed requests, a bridge
// without PAM, short and unexpected answers; the titles, masks and Power
// Delivery needs of the wake events, the event outside the table with remote
// wake on and off, the bridge without Power Delivery, and the closing reset
// that needs a second try.
#include <bridgetests/auth_test.h>
#include <bridgetests/exports.h>
#include <bridgetests/remote_wake_test.h>

#include <promptkit/gui_event.h>
#include <rigsim/bench.h>
#include <rigsim/controller.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bridge_fixture.h"
#include "judge_fixture.h"

namespace bridgetest {
namespace {

// ---- the check of one authentication notification ----

struct NotificationCase {
  // The name becomes the test's suffix as well as its printed form, so it must be unique in the
  // table and hold only letters, digits and underscores, as GoogleTest demands of parameter names.
  const char* name;
  _BRIDGE_NOTIFICATION notification;
  // Filled as four bytes in the order the check walks them: notification type, connector number,
  // bParam2, status code. Thus {0x02, 0x02, 0x01, 0x00} is an otherwise good notification for
  // connector 2.
  uint8_t expectedStatus;
  // The row expected to be logged when the status byte differs from expectedStatus. The caller
  // chooses it, unlike the rows of the other three fields, which stay 59, 60 and 61 in this table.
  // It is a plain number here and is cast to the tag type at the call.
  uint32_t statusTag;
  std::vector<std::string> lines;  // "status:text", in order
  std::vector<unsigned> rows;
};
// GoogleTest prints a parameter through this operator, so a failing case is reported by its name
// and not as a dump of the object's bytes.
std::ostream& operator<<(std::ostream& os, const NotificationCase& c) { return os << c.name; }

// JudgeFixture already brings the testing::Test base, so the parameter comes from
// WithParamInterface. TestWithParam would add a second testing::Test base and make the class
// ambiguous.
class AuthenticationNotificationTest : public JudgeFixture, public ::testing::WithParamInterface<NotificationCase> {};

// Runs the check once against a fixed connector 1, then compares the log lines and the rows as
// whole vectors. An extra line, a missing one or a changed order fails the case as surely as a
// wrong text does.
TEST_P(AuthenticationNotificationTest, EachFieldIsJudgedInTurn) {
  const NotificationCase& c = GetParam();
  CheckAuthenticationNotification(helper, c.notification, 1, c.expectedStatus,
                                   static_cast<Bridge_Assertion_Tags>(c.statusTag));
  EXPECT_EQ(Lines(), c.lines);
  EXPECT_EQ(tags, c.rows);
}

// The prefix of an expected line is the status value shifted right by 24 bits, written in decimal
// and followed by a colon. It has to match the form in which Lines() gives the logged status, or
// no expected line would compare equal.
const std::string kInfo1 = std::to_string(TEST_STATUS_INFO >> 24) + ":";
const std::string kError1 = std::to_string(TEST_STATUS_ERROR >> 24) + ":";

// The first case is the good notification, and the next four each change one byte of it. All four
// fields still get their line after a mismatch, so a wrong type yields row 59 and the remaining
// three info lines. The last case keeps the good bytes and changes the expectation: status 0x00
// where 0x01 is wanted must log the caller's row 64 and not 62.
INSTANTIATE_TEST_SUITE_P(
    Fields, AuthenticationNotificationTest,
    ::testing::Values(
        NotificationCase{"answered",
                         {0x02, 0x01, 0x01, 0x00},
                         0x00,
                         62,
                         {kInfo1 + "  Notification Type: 0x02.", kInfo1 + "  Connector Number: 0x01.",
                          kInfo1 + "  bParam2: 0x01.", kInfo1 + "  Status Code: 0x00."},
                         {}},
        NotificationCase{"ppm_notification",
                         {0x01, 0x01, 0x01, 0x00},
                         0x00,
                         62,
                         {kError1 + "Unexpected Notification Type.  (expected=0x02, actual=0x01)",
                          kInfo1 + "  Connector Number: 0x01.", kInfo1 + "  bParam2: 0x01.",
                          kInfo1 + "  Status Code: 0x00."},
                         {59}},
        NotificationCase{"other_connector",
                         {0x02, 0x02, 0x01, 0x00},
                         0x00,
                         62,
                         {kInfo1 + "  Notification Type: 0x02.",
                          kError1 + "Unexpected Connector Number.  (expected=1, actual=2)", kInfo1 + "  bParam2: 0x01.",
                          kInfo1 + "  Status Code: 0x00."},
                         {60}},
        NotificationCase{"not_auth",
                         {0x02, 0x01, 0x00, 0x00},
                         0x00,
                         62,
                         {kInfo1 + "  Notification Type: 0x02.", kInfo1 + "  Connector Number: 0x01.",
                          kError1 + "Unexpected value for bParam2.  (expected=0x01, actual=0x00)",
                          kInfo1 + "  Status Code: 0x00."},
                         {61}},
        NotificationCase{"error_for_answered",
                         {0x02, 0x01, 0x01, 0x80},
                         0x00,
                         62,
                         {kInfo1 + "  Notification Type: 0x02.", kInfo1 + "  Connector Number: 0x01.",
                          kInfo1 + "  bParam2: 0x01.",
                          kError1 + "Unexpected value for Status Code.  (expected=0x00, actual=0x80)"},
                         {62}},
        NotificationCase{"answered_without_authentication",
                         {0x02, 0x01, 0x01, 0x00},
                         0x01,
                         64,
                         {kInfo1 + "  Notification Type: 0x02.", kInfo1 + "  Connector Number: 0x01.",
                          kInfo1 + "  bParam2: 0x01.",
                          kError1 + "Unexpected value for Status Code.  (expected=0x01, actual=0x00)"},
                         {64}}),
    [](const auto& info) { return std::string(info.param.name); });

// The argument is a slot mask and the size is 4 + 32 * (number of set bits). 0x03 and 0x05 both
// have two bits set and give 4 + 64 = 68, which shows that slots are counted and not taken up to
// the highest one. A full mask gives 4 + 256 = 260, more than a byte can hold.
TEST(ExpectedDigestsSizeTest, HeaderAndOneDigestPerSlot) {
  EXPECT_EQ(ExpectedDigestsSize(0x00), 4u);
  EXPECT_EQ(ExpectedDigestsSize(0x01), 36u);
  EXPECT_EQ(ExpectedDigestsSize(0x03), 68u);
  EXPECT_EQ(ExpectedDigestsSize(0x05), 68u);
  EXPECT_EQ(ExpectedDigestsSize(0xFF), 260u);
}

// ---- the wake events ----

struct WakeEventCase {
  uint8_t event;
  bool enabled;
  uint8_t connector;
  const char* title;
  // Empty when the event has no notification bit to enable, which differs from a mask of zero.
  std::optional<uint16_t> mask;
  bool needsPowerDelivery;
};
std::ostream& operator<<(std::ostream& os, const WakeEventCase& c) { return os << c.title; }

class WakeEventTest : public ::testing::TestWithParam<WakeEventCase> {};

// The three functions are checked with the same event and enabled flag, since the wake test needs
// their answers to agree on which events are known. Only the title also depends on the connector.
TEST_P(WakeEventTest, TitleMaskAndPowerDelivery) {
  const WakeEventCase& c = GetParam();
  EXPECT_EQ(RemoteWakeTestTitle(c.event, c.enabled, c.connector), c.title);
  EXPECT_EQ(WakeNotificationMask(c.event, c.enabled), c.mask);
  EXPECT_EQ(WakeNeedsPowerDelivery(c.event, c.enabled), c.needsPowerDelivery);
}

// An enabled run's mask is bit 0 plus the event's own bit: 7 gives 0x0080 | 0x0001 = 0x0081, and
// 14 gives 0x4001. A disabled run keeps bit 0 alone, so even the unknown event 9 has a mask there,
// while enabled it has none. Event 9 also drops the event words from its title. Of these rows only
// the enabled connection change does without Power Delivery; the same event disabled needs it.
INSTANTIATE_TEST_SUITE_P(
    Events, WakeEventTest,
    ::testing::Values(
        WakeEventCase{7, true, 1, "TD 5.2 Remote Wake Enabled - PD Hard Reset - Connector 1", 0x0081, true},
        WakeEventCase{12, true, 1, "TD 5.2 Remote Wake Enabled - PD Power Direction Change - Connector 1", 0x1001, true},
        WakeEventCase{14, true, 2, "TD 5.2 Remote Wake Enabled - Connection Status Change - Connector 2", 0x4001, false},
        WakeEventCase{14, false, 1, "TD 5.2 Remote Wake Disabled - Connection Status Change - Connector 1", 0x0001, true},
        WakeEventCase{7, false, 1, "TD 5.2 Remote Wake Disabled - PD Hard Reset - Connector 1", 0x0001, true},
        WakeEventCase{9, true, 1, "TD 5.2 Remote Wake Enabled - Connector 1", std::nullopt, true},
        WakeEventCase{9, false, 3, "TD 5.2 Remote Wake Disabled - Connector 3", 0x0001, true}),
    [](const auto& info) {
      // The connector is left out of the test name, so a new row needs an event and enabled pair
      // that is not yet in the table. GoogleTest refuses duplicate names.
      return std::to_string(info.param.event) + (info.param.enabled ? "_enabled" : "_disabled");
    });

// EXPECT_STREQ tells a null pointer from an empty string, so an event outside the table must give
// "" and never null.
TEST(WakeEventTitleTest, TheTableWordOrNothing) {
  EXPECT_STREQ(GetWakeEventTitle(7), "PD Hard Reset");
  EXPECT_STREQ(GetWakeEventTitle(12), "PD Power Direction Change");
  EXPECT_STREQ(GetWakeEventTitle(14), "Connection Status Change");
  EXPECT_STREQ(GetWakeEventTitle(9), "");
  EXPECT_STREQ(GetWakeEventTitle(0), "");
}

// ---- the tests on the bridge bench ----

// The bridge of the bench with the operator at it: the partner swaps of
// TD 5.1, and at a remote-wake prompt the connector event it names.
class AuthWakeBenchTest : public BridgeBenchFixture {
 protected:
  // Turns a bench command into an action and performs it; an empty optional from Perform means
  // success. The ASSERT leaves only this helper, so after a command that does not parse the
  // calling prompt handler carries on, with the test already marked as failed.
  void Act(const std::string& action) {
    const auto parsed = rigsim::ParseBenchAction(action);
    ASSERT_TRUE(std::holds_alternative<rigsim::BenchAction>(parsed)) << action;
    EXPECT_EQ(bench->Perform(std::get<rigsim::BenchAction>(parsed)), std::nullopt) << action;
  }
  // Empties connector 1 before attaching, so the new partner never meets an old one. PartnerOf may
  // give no value or an empty string, and both count as nothing attached.
  void Swap(const char* kind) {
    const std::optional<std::string> partner = model->PartnerOf(1);
    if (partner && !partner->empty()) Act("connector 0:1 1 detach");
    Act(std::string("connector 0:1 1 attach ") + kind);
  }
  // At a remote-wake prompt the operator attaches a device to connector 1,
  // or pulls the one there.
  void OperatorAtTheBench() {
    // The handler reads the newest entry of the shown prompts, so it relies on a prompt being
    // recorded before onShow is called. Prompts are told apart by how they begin; a change to
    // their wording in the tests must be made here too, or the operator does nothing.
    userInput.onShow = [this](CTUGuiEvent* event) {
      const std::string& text = userInput.shown.back();
      if (text.starts_with("Attach Authentication Responder")) Swap("auth-responder");
      if (text.starts_with("Detach PD Responder")) Swap("pd-device");
      if (text.starts_with("Please initiate Remote Wakeup")) {
        const std::optional<std::string> partner = model->PartnerOf(1);
        // Either direction is a connection change, so the handler takes whichever one the current
        // state allows. It therefore works for a bench that starts with a partner on the connector
        // and for one that starts without.
        Act(partner && !partner->empty() ? "connector 0:1 1 detach" : "connector 0:1 1 attach device");
        // The operator presses OK at once where no wake is awaited.
        if (event != nullptr && text.find("Press OK when done") != std::string::npos) {
          // The answer is recorded before the event is signalled, so whoever wakes on the event
          // already finds it. Signalling alone would read as a prompt that closed without an
          // answer, the case ClosedPromptTest makes on purpose.
          event->UserInputReceived();
          event->SignalEvent();
        }
      }
    };
  }
  // The last notification mask the PPM was sent.
  std::optional<uint16_t> LastMask() const {
    // Goes through the whole command history and lets each later match overwrite the earlier one.
    // The mask is little-endian in bytes 2 and 3 of the command: 0x01 and 0x40 give 0x4001. No
    // value means that the command was not sent at all, which the edge cases tell apart from a
    // mask of 0x0001.
    std::optional<uint16_t> mask;
    for (const auto& block : model->Commands())
      if (block[0] == 0x05) mask = static_cast<uint16_t>(block[2] | block[3] << 8);
    return mask;
  }
  bool Shown(const std::string& prefix) const {
    return std::any_of(userInput.shown.begin(), userInput.shown.end(),
                       [&](const std::string& text) { return text.starts_with(prefix); });
  }
};

// The first partner gets four requests and the second only three: the closing 0x84 request, which
// is meant to be refused, is not repeated. The count is asserted first because the checks below
// index the list directly.
TEST_F(AuthWakeBenchTest, TheFourRequestsThenTheThreeToThePdDeviceAreRelayedAsBuilt) {
  ASSERT_NO_FATAL_FAILURE(Plug("bridge-hs"));
  OperatorAtTheBench();
  Bridge_TD_5_01_TypeCAuthenticationTest(&context, 2, 0, 1);
  EXPECT_EQ(tags, std::vector<unsigned>{});
  const auto& relayed = model->Relay().Relayed();
  ASSERT_EQ(relayed.size(), 7u);
  EXPECT_EQ(relayed[0].second, (std::vector<uint8_t>{0x01, 0x81, 0x00, 0x00}));
  EXPECT_EQ(relayed[1].second, (std::vector<uint8_t>{0x01, 0x82, 0x00, 0x00, 0x00, 0x00, 0x24, 0x00}));
  ASSERT_EQ(relayed[2].second.size(), 36u);
  // Only the first four of the 36 bytes can be compared with fixed values, as the nonce in the
  // remainder changes from one request to the next.
  EXPECT_EQ(std::vector<uint8_t>(relayed[2].second.begin(), relayed[2].second.begin() + 4),
            (std::vector<uint8_t>{0x01, 0x83, 0x00, 0x00}));
  EXPECT_EQ(relayed[3].second, (std::vector<uint8_t>{0x01, 0x84, 0x00, 0x00}));
  EXPECT_EQ(relayed[4].second, relayed[0].second);
  EXPECT_EQ(relayed[5].second, relayed[1].second);
  // Every CHALLENGE carries a nonce of its own.
  ASSERT_EQ(relayed[6].second.size(), 36u);
  EXPECT_NE(relayed[6].second, relayed[2].second);
  for (const auto& [connector, bytes] : relayed) EXPECT_EQ(connector, 1);
  EXPECT_EQ(userInput.shown.size(), 2u);
  EXPECT_EQ(userInput.shown[0], "Attach Authentication Responder to connector 1.\n\nClick 'OK' to continue.");
  EXPECT_EQ(userInput.shown[1],
            "Detach PD Responder to connector 1.  Attach PD Device that does not support Authentication to same "
            "connector.\n\nClick 'OK' to continue.");
  EXPECT_TRUE(Logged(logger, kInfo, "GET_CERTIFICATE/CERTIFICATE sequence succeeded."));
  EXPECT_EQ(bench->Controller(0).PendingCount(), 0u);
}

// The skip has to come before anything reaches the operator or the partner, so the test looks for
// no prompt, no relayed message and no row, besides the log text.
TEST_F(AuthWakeBenchTest, ABridgeWithoutPamIsSkippedThoughItHasAPpm) {
  ASSERT_NO_FATAL_FAILURE(Plug("bridge-no-pam"));
  OperatorAtTheBench();
  Bridge_TD_5_01_TypeCAuthenticationTest(&context, 2, 0, 1);
  EXPECT_TRUE(Logged(logger, kInfo, "Bridge Interface does not support PAM.  Skipping."));
  EXPECT_TRUE(userInput.shown.empty());
  EXPECT_TRUE(model->Relay().Relayed().empty());
  EXPECT_TRUE(tags.empty());
}

// The expected 68 bytes are a header and two digests, and the bridge delivers 36, a header and one
// digest. The refused request gets 36 bytes too, where a 4-byte error is due. Neither sequence may
// then claim success, yet the test goes on to the CHALLENGE, which does succeed, and no row is
// logged.
TEST_F(AuthWakeBenchTest, ShortAndUnexpectedAnswersAreWarningsOnly) {
  ASSERT_NO_FATAL_FAILURE(Plug("bridge-digests-short"));
  OperatorAtTheBench();
  Bridge_TD_5_01_TypeCAuthenticationTest(&context, 2, 0, 1);
  const TEST_STATUS warning = TEST_STATUS_WARNING;
  for (const char* text : {"DIGESTS response returned wrong amount of data: expected=68, actual=36",
                           "Invalid request response returned wrong amount of data: expected=4, actual=36",
                           "Unexpected Response code: 0x01. (Expected 0x7F (ERROR))"})
    EXPECT_TRUE(Logged(logger, warning, text)) << text;
  EXPECT_FALSE(logger.HasText("GET_DIGESTS/DIGESTS sequence succeeded."));
  EXPECT_FALSE(logger.HasText("Invalid Command/ERROR sequence succeeded."));
  EXPECT_TRUE(Logged(logger, kInfo, "CHALLENGE/CHALLENGE_AUTH sequence succeeded."));
  EXPECT_TRUE(tags.empty());
}

// TD 5.2 ends with the closing reset and nothing pending, whatever its path.
struct WakeEdgeCase {
  const char* name;
  const char* profile;
  // Handed to Plug as JSON text, beside the profile and the port.
  const char* ppm;  // the standalone bridge's PPM and connectors, or "" for the profile's
  uint8_t event;
  int32_t enabled;
  // Looked up one by one, so their order in the log is not checked.
  std::vector<Line> lines;
  std::vector<const char*> absent;
  std::optional<uint16_t> mask;  // the last mask sent
  bool prompted;                 // the remote-wake prompt was shown
  bool closingReset;
  bool pullBridge = false;       // at the remote-wake prompt the operator pulls the bridge instead
};
std::ostream& operator<<(std::ostream& os, const WakeEdgeCase& c) { return os << c.name; }

class RemoteWakeEdgeTest : public AuthWakeBenchTest, public ::testing::WithParamInterface<WakeEdgeCase> {};

// Drives one run of TD 5.2 down the path its case sets up, then checks what the path leaves
// behind: the texts logged and not logged, the last mask, the prompt and the reset. Nothing may
// stay pending on the controller and no row may be logged, including on the paths that abort.
TEST_P(RemoteWakeEdgeTest, RunsAsFarAsItsStepsAllow) {
  const WakeEdgeCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Plug(c.profile, kUsb2Port, c.ppm));
  OperatorAtTheBench();
  // Replaces the handler that OperatorAtTheBench has just installed, so it must come after that
  // call. The prompt is answered once the bridge is gone, because no wake can come from it any
  // more to end the wait.
  if (c.pullBridge) {
    userInput.onShow = [this](CTUGuiEvent* event) {
      if (!userInput.shown.back().starts_with("Please initiate Remote Wakeup")) return;
      EXPECT_EQ(bench->Detach(0, kUsb2Port), std::nullopt);
      if (event != nullptr) {
        event->UserInputReceived();
        event->SignalEvent();
      }
    };
  }
  Bridge_TD_5_02_RemoteWakeTest(&context, 2, 0, 1, 0, c.event, c.enabled, 15000);
  for (const Line& line : c.lines) EXPECT_TRUE(Logged(logger, line.status, line.text)) << line.text;
  // A thrown text stands below its exception's heading.
  for (const char* text : c.absent) EXPECT_FALSE(logger.HasText(text) || Logged(logger, kAbort, text)) << text;
  EXPECT_EQ(LastMask(), c.mask);
  EXPECT_EQ(Shown("Please initiate Remote Wakeup from device"), c.prompted);
  // A closing reset counts only if the last command sent was a PPM reset and the log has its
  // heading. The test for an empty list guards back() on runs that send no command, such as the
  // bridge without a PPM.
  EXPECT_EQ(!Codes().empty() && Codes().back() == kPpmReset &&
                logger.HasText("\nResetting USB Type-C\u2122 Bridge."),
            c.closingReset);
  EXPECT_EQ(bench->Controller(0).PendingCount(), 0u);
  EXPECT_TRUE(tags.empty());
}



// This is not one complete JSON value: it closes the PPM object and goes on with a sibling
// "connectors" member, so it works only where it is pasted into an enclosing object. The device
// listed there is what the operator pulls at the remote-wake prompt.
const char* const kNoPowerDelivery =
    R"({ "connectors": 2, "capability": "00 00 00 00 02 00 00 00 00 00 20 01 20 03 00 02" }, "connectors": [ { "attached": "device", "accessible": true } ])";
// The reset that closes the test (the first of a run that stops before the
// PPM's initialisation) STALLs; with the second as well, the retry fails too.
const char* const kClosingResetStalls =
    R"({ "connectors": 2, "failCommands": [ { "command": "0x01", "at": 1, "as": "stall" } ] })";
// The "at" values count the occurrences of that command from 1, so both the closing reset and its
// retry are hit.
const char* const kBothResetsStall =
    R"({ "connectors": 2, "failCommands": [ { "command": "0x01", "at": 1, "as": "stall" }, { "command": "0x01", "at": 2, "as": "stall" } ] })";

// The mask column shows how far a run got. Event 9 enabled has no mask and aborts before one is
// sent, and disabled it sends 0x0001 before the procedure is refused. Event 7 without Power
// Delivery has already sent 0x0081 when the test gives up. The stalled-reset cases use event 9
// enabled because that path sends no earlier reset, which would use up the first stall.
INSTANTIATE_TEST_SUITE_P(
    Edges, RemoteWakeEdgeTest,
    ::testing::Values(
        WakeEdgeCase{"connection_change_wakes", "bridge-hs", "", 14, 1,
                     {{kInfo, "Parent port saw remote wakeup\n"},
                      {kInfo, "An asynchronous notification was received from the USB Type-C\u2122 Bridge. (status = "
                              "0x00000000)"},
                      {kInfo, "GET_DESCRIPTOR(device) succeeded."}},
                     {"Calling Get Capability."},
                     0x4001, true, true},
        WakeEdgeCase{"disabled_stays_asleep", "bridge-hs", "", 14, 0,
                     {{kInfo, "Did not receive a wakeup event on the test device with remote wakeup disabled\n"},
                      {kInfo, "GET_DESCRIPTOR(device) succeeded."}},
                     {"Device Under Test did not successfully resume. Re-enumerating...",
                      "An asynchronous notification was received from the USB Type-C\u2122 Bridge. (status = "
                      "0x00000000)"},
                     0x0001, true, true},
        WakeEdgeCase{"unknown_event_enabled", "bridge-hs", "", 9, 1,
                     {{kAbort, "Unknown Notification Enable bit: 9."},
                      {kInfo, "Confirm that we have the DUT back by getting the DeviceDescriptor."},
                      {kInfo, "GET_DESCRIPTOR(device) succeeded."}},
                     {},
                     std::nullopt, false, true},
        WakeEdgeCase{"unknown_event_disabled", "bridge-hs", "", 9, 0,
                     {{kError, "Unknown wake event 9: remote wake procedure not run."},
                      {kInfo, "GET_DESCRIPTOR(device) succeeded."}},
                     {},
                     0x0001, false, true},
        WakeEdgeCase{"no_power_delivery", "bridge-hs", kNoPowerDelivery, 7, 1,
                     {{kInfo, "This test requires the Device Under Test to support Power Delivery."}},
                     {"Confirm that we have the DUT back by getting the DeviceDescriptor."},
                     0x0081, false, false},
        // A connection change needs no Power Delivery.
        WakeEdgeCase{"connection_change_without_power_delivery", "bridge-hs", kNoPowerDelivery, 14, 1,
                     {{kInfo, "Parent port saw remote wakeup\n"}},
                     {"This test requires the Device Under Test to support Power Delivery."},
                     0x4001, true, true},
        WakeEdgeCase{"closing_reset_second_try", "bridge-hs", kClosingResetStalls, 9, 1,
                     {{kError, "Command status = (0x00000000, 0x80004008, 0x80000000)."},
                      {kAbort, "PPM Reset Command did not succeed.  Re-enumerating..."}},
                     {"PPM Reset Command did not succeed. Exiting."},
                     std::nullopt, false, true},
        // The bridge answers nothing once woken, until its next bus reset: the
        // re-enumeration brings it back and the PPM is reset.
        WakeEdgeCase{"silent_after_wake", "bridge-silent-after-resume", "", 14, 1,
                     {{kInfo, "Parent port saw remote wakeup\n"},
                      {kError, "Device Under Test did not successfully resume. Re-enumerating..."}},
                     {"GET_DESCRIPTOR(device) succeeded."},
                     0x4001, true, true},
        // The bridge is gone: the test ends without the closing reset.
        WakeEdgeCase{"bridge_pulled", "bridge-hs", "", 14, 1,
                     {{kError, "Device Under Test did not successfully resume. Re-enumerating..."}},
                     {"GET_DESCRIPTOR(device) succeeded.", "\nResetting USB Type-C\u2122 Bridge."},
                     0x4001, true, false, true},
        // The PPM fails SET_NOTIFICATION_ENABLE: no procedure, but the device
        // check and the reset.
        WakeEdgeCase{"initialization_fails", "bridge-hs", R"({ "connectors": 2, "commandErrors": { "0x05": "0x0018" } })",
                     14, 1,
                     {{kAbort, "PPM Initialization failed.  Skipping..."}, {kInfo, "GET_DESCRIPTOR(device) succeeded."}},
                     {},
                     0x4001, false, true},
        WakeEdgeCase{"no_ppm", "bridge-cap-neither-ppm-nor-billboard", "", 14, 1,
                     {{kInfo, "Bridge Interface does not support PPM.  Skipping Test."}},
                     {"Confirm that we have the DUT back by getting the DeviceDescriptor."},
                     std::nullopt, false, false},
        WakeEdgeCase{"closing_reset_fails_twice", "bridge-hs", kBothResetsStall, 9, 1,
                     {{kAbort, "PPM Reset Command did not succeed.  Re-enumerating..."},
                      {kAbort, "PPM Reset Command did not succeed. Exiting."}},
                     {},
                     std::nullopt, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// With remote wake disabled the bridge stays armed for remote wake and only
// its notification of the event is off: the event it is woken for in the
// enabled run gives it nothing to deliver, so it stays asleep.
TEST_F(AuthWakeBenchTest, ADisabledRunKeepsRemoteWakeArmedAndTheEventUnnotified) {
  ASSERT_NO_FATAL_FAILURE(Plug("bridge-hs", kUsb2Port));
  OperatorAtTheBench();
  // Taken after plugging and before the run. The comparison below proves that the connector really
  // changed, so the bridge did not stay asleep merely because nothing happened.
  const std::optional<std::string> before = model->PartnerOf(1);
  Bridge_TD_5_02_RemoteWakeTest(&context, 2, 0, 1, 0, 14, 0, 15000);
  EXPECT_EQ(LastMask(), std::optional<uint16_t>(0x0001));
  EXPECT_TRUE(model->RemoteWakeEnabled()) << "remote wake was disarmed for the run";
  EXPECT_NE(model->PartnerOf(1), before) << "the operator's event took place";
  EXPECT_TRUE(Logged(logger, kInfo, "Did not receive a wakeup event on the test device with remote wakeup disabled\n"));
  EXPECT_TRUE(tags.empty());
}

// ---- a prompt the program closes ----

// An operator who does what the connector event prompts ask and, where no
// notification is awaited, leaves the prompt to be closed without an answer
// (the dialog ends with neither OK nor its time-out). That ending is no
// notification either: TD 4.10 and TD 4.12 pass as with an OK.
class ClosedPromptTest : public AuthWakeBenchTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ClosedPromptTest, AnEndWithoutAnswerIsNoNotification) {
  const bool hardReset = GetParam();
  ASSERT_NO_FATAL_FAILURE(Plug("bridge-hs"));
  // The generator prompt also begins with "Connect ", so it is tested first and the else keeps a
  // plain device from being attached on top of it. "Disconnect " does not match that prefix and
  // has a check of its own.
  userInput.onShow = [this](CTUGuiEvent* event) {
    const std::string& text = userInput.shown.back();
    if (text.starts_with("Connect Hard Reset Generator")) Act("connector 0:1 1 attach hard-reset-generator");
    else if (text.starts_with("Connect ")) Act("connector 0:1 1 attach device");
    if (text.starts_with("Disconnect ")) Act("connector 0:1 1 detach");
    if (text.starts_with("Generate Hard Reset on ")) Act("connector 0:1 1 hardreset");
    // Signals the event without recording any input, which is how a prompt ends unanswered. Only
    // prompts with this ending are closed; the others are left for the notification caused by the
    // connector action above.
    if (event != nullptr && text.ends_with("Click OK to continue.")) event->SignalEvent();
  };
  if (hardReset)
    Bridge_TD_4_12_HardResetTest(&context, 2, 0, 1);
  else
    Bridge_TD_4_10_ConnectDisconnectTest(&context, 2, 0, 1);
  EXPECT_EQ(tags, std::vector<unsigned>{});
  EXPECT_TRUE(logger.HasText(hardReset ? "No Hard Reset on Connector 1 detected. (as expected)"
                                       : "No disconnect on Connector 1 detected. (as expected)"));
  EXPECT_EQ(bench->Controller(0).PendingCount(), 0u);
}

// Bool() yields false and then true, so the connect and disconnect test runs before the hard reset
// test.
INSTANTIATE_TEST_SUITE_P(Tests, ClosedPromptTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "hard_reset" : "connect_disconnect"); });

}  // namespace
}  // namespace bridgetest
