// The connector events the operator causes, on the standalone bridge with
// two connectors: the instruction and prompt texts and the button; which of
// the notification and the operator's answer ends the wait and what each
// outcome returns; the notification's connector and the status it must
// show; the read never left pending; and the detach before a connector test.
#include <bridgetests/policy_manager.h>
#include <bridgetests/response_checks.h>

#include <corekit/exceptions.h>
#include <promptkit/gui_event.h>
#include <rigsim/bench.h>
#include <rigsim/controller.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "bridge_fixture.h"

namespace bridgetest {
namespace {

constexpr int kHardReset = -1;
constexpr RETURN_CODE kUnexpected = static_cast<RETURN_CODE>(0x80000000u);

struct EventCase {
  const char* name;
  const char* connectors;  // the bridge's "connectors" (what is attached at the start)
  uint16_t mask;           // notifications enabled
  int kind;                // kHardReset, or the connection change type
  uint8_t connector;       // the connector asked for (0xFF: any)
  bool expect;             // a notification is expected
  const char* action;      // what the operator does on the bench as the prompt shows (nullptr: nothing)
  bool press;              // the operator presses the prompt's button at once
  const char* deviceWord;
  const char* prompt;
  const char* caption;
  bool good;          // a non-negative result
  RETURN_CODE result;  // the result when it is not good
  std::vector<Line> lines;
};
std::ostream& operator<<(std::ostream& os, const EventCase& c) { return os << c.name; }

class OperatorEventTest : public SharedProcedureTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(OperatorEventTest, TheNotificationOrTheOperatorEndsTheWait) {
  const EventCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(std::string(R"({ "connectors": 2 }, "connectors": )") + c.connectors, true, c.mask));
  userInput.onShow = [&](CTUGuiEvent* event) {
    if (c.action != nullptr) {
      const auto parsed = rigsim::ParseBenchAction(c.action);
      ASSERT_TRUE(std::holds_alternative<rigsim::BenchAction>(parsed)) << c.action;
      EXPECT_EQ(bench->Perform(std::get<rigsim::BenchAction>(parsed)), std::nullopt) << c.action;
    }
    if (c.press) {
      event->UserInputReceived();
      event->SignalEvent();
    }
  };
  SPPMCommonResponse notification{};
  SFullGetConnectorStatusResponse status{};
  const RETURN_CODE result =
      c.kind == kHardReset
          ? manager->PromptHardReset(notification, status, c.connector, c.expect)
          : manager->PromptConnectionChange(notification, status, c.connector, c.kind, c.expect, c.deviceWord);
  if (c.good) {
    EXPECT_GE(result, 0);
  } else {
    EXPECT_EQ(U(result), U(c.result));
  }
  ASSERT_EQ(userInput.shown.size(), 1u);
  EXPECT_EQ(userInput.shown[0], c.prompt);
  EXPECT_EQ(userInput.captions[0], c.caption);
  EXPECT_EQ(userInput.terminated, 1) << "the prompt is ended";
  for (const Line& line : c.lines) EXPECT_TRUE(logger.Has(line.status, line.text)) << line.text;
  EXPECT_EQ(bench->Controller(0).PendingCount(), 0u) << "the notification read is left pending";
}

const char* const kNothing = "[]";
const char* const kDeviceOn1 = R"([ { "attached": "device" } ])";
const char* const kDeviceOn1And2 = R"([ { "attached": "device" }, { "attached": "device" } ])";

INSTANTIATE_TEST_SUITE_P(
    Events, OperatorEventTest,
    ::testing::Values(
        EventCase{"hard_reset_notified",
                  kDeviceOn1, 0x0081, kHardReset, 1, true, "connector 0:1 1 hardreset", false, nullptr,
                  "Generate Hard Reset on Connector 1.", "Abort", true, 0,
                  {{kInfo, "Prompt user to Generate a Hard Reset on Connector 1."},
                   {kInfo, "Received PPM Asynchronous Notification from Connector 1."}}},
        EventCase{"hard_reset_none_expected_operator_first",
                  kDeviceOn1, 0x0001, kHardReset, 1, false, "connector 0:1 1 hardreset", true, nullptr,
                  "Generate Hard Reset on Connector 1.\n\nClick OK to continue.", "OK", true, 0,
                  {{kInfo, "No Hard Reset on Connector 1 detected. (as expected)"}}},
        EventCase{"hard_reset_expected_operator_first",
                  kDeviceOn1, 0x0081, kHardReset, 1, true, nullptr, true, nullptr,
                  "Generate Hard Reset on Connector 1.", "Abort", false, kUnexpected,
                  {{kError, "No Hard Reset on Connector 1 detected."}}},
        // A notification for the connector, but its status shows no PD Reset Complete.
        EventCase{"hard_reset_without_pd_reset_complete",
                  kDeviceOn1, 0x4081, kHardReset, 1, true, "connector 0:1 1 detach", false, nullptr,
                  "Generate Hard Reset on Connector 1.", "Abort", false, kUnexpected,
                  {{kError, "Unexpected PPM Asynchronous Notification."}}},
        EventCase{"hard_reset_on_the_wrong_connector",
                  kDeviceOn1And2, 0x0081, kHardReset, 1, true, "connector 0:1 2 hardreset", false, nullptr,
                  "Generate Hard Reset on Connector 1.", "Abort", false, kUnexpected,
                  {{kAbort, "PPM Notification for the wrong Connector: actual = 2, expected = 1."},
                   {kError, "Unexpected PPM Asynchronous Notification."}}},
        EventCase{"attach_to_any_connector",
                  kNothing, 0x4001, 0, 0xFF, true, "connector 0:1 2 attach device", false, nullptr,
                  "Connect device to any Connector.", "Abort", true, 0,
                  {{kInfo, "\nPrompt user to attach device to any Connector."},
                   {kInfo, "Expecting PPM Notification for any accessible Connector."},
                   {kInfo, "The device has been attached to Connector 2."}}},
        EventCase{"detach_a_pd_source",
                  kDeviceOn1, 0x4001, 1, 1, true, "connector 0:1 1 detach", false, "PD Source",
                  "Disconnect PD Source from Connector 1.", "Abort", true, 0,
                  {{kInfo, "\nPrompt user to detach PD Source from Connector 1."},
                   {kInfo, "The device has been detached from Connector 1."}}},
        // The notification comes, but the status still shows the device.
        EventCase{"detach_expected_status_still_attached",
                  kDeviceOn1And2, 0x4081, 1, 1, true, "connector 0:1 1 hardreset", false, nullptr,
                  "Disconnect device from Connector 1.", "Abort", false, kUnexpected,
                  {{kAbort, "The device is still attached to Connector 1."},
                   {kError, "Unexpected PPM Asynchronous Notification."}}},
        EventCase{"a_notification_where_none_is_expected",
                  kNothing, 0x4001, 0, 1, false, "connector 0:1 1 attach device", false, nullptr,
                  "Connect device to Connector 1.\n\nClick OK to continue.", "OK", false, kUnexpected,
                  {{kError, "Unexpected PPM Asynchronous Notification."}}},
        EventCase{"any_change_operator_first",
                  kNothing, 0x4001, 2, 1, true, nullptr, true, nullptr,
                  "Change the connection status of any accessible Connector (attach or detach a device).", "Abort",
                  false, kUnexpected,
                  {{kInfo, "\nPrompt user to change the connection status of Connector 1"},
                   {kError, "No change in Connect Status on Connector 1 detected."}}},
        EventCase{"any_change_notified",
                  kNothing, 0x4001, 2, 0xFF, true, "connector 0:1 2 attach device", false, "PD Sink",
                  "Change the connection status of any accessible Connector (attach or detach a PD Sink).",
                  "Abort", true, 0, {{kInfo, "PPM Notification for Connector 2 received."}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The hard reset test with a PD Reset Complete that the notification-enable
// mask does not name: the test hears nothing and the operator's OK ends it;
// and the bit of the Hard Reset in the connector's status.
TEST_F(SharedProcedureTest, AHardResetNotifiedLeavesItsBitInTheStatus) {
  ASSERT_NO_FATAL_FAILURE(Start(std::string(R"({ "connectors": 2 }, "connectors": )") + kDeviceOn1, true, 0x0081));
  userInput.onShow = [&](CTUGuiEvent*) { EXPECT_EQ(bench->Perform(std::get<rigsim::BenchAction>(
                                                       rigsim::ParseBenchAction("connector 0:1 1 hardreset"))),
                                                   std::nullopt); };
  SPPMCommonResponse notification{};
  SFullGetConnectorStatusResponse status{};
  ASSERT_EQ(manager->PromptHardReset(notification, status, 1, true), 0);
  EXPECT_EQ(notification.CCI, 1u << 1) << "connector 1, no data";
  EXPECT_NE(status.wConnectorStatusChange & kStatusChangePdResetComplete, 0);
  EXPECT_EQ(model->ConnectorChanges(1), 0) << "the notification was acknowledged";
}

// The bridge pulled from its port while the test listens: the read fails,
// the wait breaks off, and that is never the outcome awaited.
TEST_F(SharedProcedureTest, AFailedReadBreaksTheWaitOff) {
  ASSERT_NO_FATAL_FAILURE(Start(std::string(R"({ "connectors": 2 }, "connectors": )") + kDeviceOn1, true, 0x4001));
  userInput.onShow = [&](CTUGuiEvent*) { EXPECT_EQ(bench->Detach(0, kUsb2Port), std::nullopt); };
  SPPMCommonResponse notification{};
  SFullGetConnectorStatusResponse status{};
  EXPECT_EQ(U(manager->PromptConnectionChange(notification, status, 1, 1, true, nullptr)), 0x90000000u);
  EXPECT_TRUE(std::any_of(logger.lines.begin(), logger.lines.end(), [](const auto& line) {
    return line.status == kAbort && line.text.find("Failure reading PPM Asynchronous Notification (status = 0x") !=
                                        std::string::npos;
  }));
  EXPECT_EQ(userInput.terminated, 1);
  EXPECT_EQ(bench->Controller(0).PendingCount(), 0u);
}

// A connector status answered whose own acknowledgement the PPM refuses is
// no completed exchange: the read fails though the status came.
TEST_F(SharedProcedureTest, AStatusWhoseAcknowledgementFailsIsNoStatusRead) {
  // The second ACK_PCR_PAN is the one that closes GET_CONNECTOR_STATUS.
  ASSERT_NO_FATAL_FAILURE(Start(R"({ "connectors": 2, "failCommands": [ { "command": "0x04", "at": 2, "as": "stall" } ] })"));
  SFullGetConnectorStatusResponse status{};
  EXPECT_FALSE(manager->GetConnectorStatusAndAcknowledge(status, 1));
  EXPECT_TRUE(logger.Has(kAbort, "Get Connector Status Command for Connector 1 did not succeed."));
  EXPECT_FALSE(logger.Has(kAbort, "Acknowledgement of PPM Asynchronous Notification failed."));
  EXPECT_EQ(status.common.bNotificationType, 0x01) << "the status itself arrived";
}

TEST_F(SharedProcedureTest, AnUnknownChangeTypeThrowsBeforeAnythingStarts) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const size_t commands = Codes().size();
  SPPMCommonResponse notification{};
  SFullGetConnectorStatusResponse status{};
  try {
    manager->PromptConnectionChange(notification, status, 1, 3, true, nullptr);
    ADD_FAILURE() << "no throw";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "\nINTERNAL ERROR - Unexpected Connection Change Type: 3.");
  }
  EXPECT_TRUE(userInput.shown.empty());
  EXPECT_TRUE(logger.lines.empty());
  EXPECT_EQ(Codes().size(), commands);
  EXPECT_EQ(bench->Controller(0).PendingCount(), 0u);
}

// Before a connector test: nothing attached asks nothing; a device attached
// is detached by the operator; a GET_CONNECTOR_STATUS without data or with
// the Error bit ends the test.
TEST_F(SharedProcedureTest, EnsureConnectorDetachedAsksOnlyWhenADeviceIsAttached) {
  ASSERT_NO_FATAL_FAILURE(Start(std::string(R"({ "connectors": 2 }, "connectors": )") + kDeviceOn1, true, 0x4001));
  manager->EnsureConnectorDetached(2);
  EXPECT_TRUE(logger.Has(kInfo, "Connector 2 does not have a device attached."));
  EXPECT_TRUE(userInput.shown.empty());
  userInput.onShow = [&](CTUGuiEvent*) {
    EXPECT_EQ(bench->Perform(std::get<rigsim::BenchAction>(rigsim::ParseBenchAction("connector 0:1 1 detach"))),
              std::nullopt);
  };
  manager->EnsureConnectorDetached(1);
  EXPECT_TRUE(logger.Has(kInfo, "Connector 1 has a device attached."));
  EXPECT_EQ(userInput.shown, std::vector<std::string>{"Disconnect device from Connector 1."});
  EXPECT_TRUE(logger.Has(kInfo, "User detached device from Connector 1."));
  EXPECT_EQ(model->PartnerOf(1), "");
}

TEST_F(SharedProcedureTest, EnsureConnectorDetachedThrowsWhenTheOperatorDoesNotDetach) {
  ASSERT_NO_FATAL_FAILURE(Start(std::string(R"({ "connectors": 2 }, "connectors": )") + kDeviceOn1, true, 0x4001));
  userInput.onShow = [](CTUGuiEvent* event) { event->SignalEvent(); };
  try {
    manager->EnsureConnectorDetached(1);
    ADD_FAILURE() << "no throw";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Unable to initialize test.  Skipping...");
  }
  try {
    manager->EnsureConnectorDetached(3);  // no such connector: the PPM reports the error
    ADD_FAILURE() << "no throw";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Connector Capability Data not returned: Length = 0.");
  }
}

}  // namespace
}  // namespace bridgetest
