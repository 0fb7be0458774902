// The connector event tests' own step and edges: the check that nothing is
// notified (a command answer and a connection change each fail it, the
// time-out is what it wants, a broken-off wait and a failed command are
// aborts), the default notification test on a bridge that does not come
// back, and the hard reset test without a generator or without PD.
#include <bridgetests/connector_event_tests.h>
#include <bridgetests/exports.h>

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

// What the operator does as the prompt shows.
enum class Act { ChangeAndOk, ChangeOnly, PullTheBridge, ChangeAndClose };

struct QuietCase {
  const char* name;
  const char* ppm;  // the PPM and its connectors (connector 1 holds a device)
  bool enableCompletion;  // Command Completed on before the check (else everything is off)
  Act act;
  std::vector<Line> lines;
  std::vector<unsigned> rows;
  bool prompted;
};
std::ostream& operator<<(std::ostream& os, const QuietCase& c) { return os << c.name; }

class NotificationsDisabledTest : public SharedProcedureTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(NotificationsDisabledTest, NothingMayBeNotified) {
  const QuietCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(std::string(c.ppm) + R"(, "connectors": [ { "attached": "device", "accessible": true } ])",
                                c.enableCompletion));
  userInput.onShow = [&](CTUGuiEvent* event) {
    if (c.act == Act::PullTheBridge) {
      EXPECT_EQ(bench->Detach(0, kUsb2Port), std::nullopt);
      return;
    }
    const auto detach = rigsim::ParseBenchAction("connector 0:1 1 detach");
    ASSERT_TRUE(std::holds_alternative<rigsim::BenchAction>(detach));
    EXPECT_EQ(bench->Perform(std::get<rigsim::BenchAction>(detach)), std::nullopt);
    if (c.act == Act::ChangeAndOk) event->UserInputReceived();
    // Closed by the program: neither the operator's OK nor the time-out.
    if (c.act == Act::ChangeAndOk || c.act == Act::ChangeAndClose) event->SignalEvent();
  };
  CheckNotificationsDisabled(*manager);
  for (const Line& line : c.lines) EXPECT_TRUE(Logged(logger, line.status, line.text)) << line.text;
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, c.rows);
  EXPECT_EQ(!userInput.shown.empty(), c.prompted);
  if (c.prompted) {
    EXPECT_EQ(userInput.shown[0],
              "Change the connection status of any accessible Connector (attach or detach a device).\n\nClick OK to "
              "continue.");
  }
  EXPECT_EQ(bench->Controller(0).PendingCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, NotificationsDisabledTest,
    ::testing::Values(
        QuietCase{"quiet", R"({ "connectors": 2 })", false, Act::ChangeAndOk,
                  {{kInfo, "The PPM Should not return notification for Get Capability Command."},
                   {kInfo, "PPM did not respond to Get Capability Command (as expected)."},
                   {kInfo, "\nThe PPM Should not return notification for Connection Status change."},
                   {kInfo, "PPM Did not respond with an Asynchronous Notification (as expected)."}},
                  {},
                  true},
        QuietCase{"prompt_closed_without_answer", R"({ "connectors": 2 })", false, Act::ChangeAndClose,
                  {{kInfo, "PPM Did not respond with an Asynchronous Notification (as expected)."}},
                  {},
                  true},
        QuietCase{"answers_the_command", R"({ "connectors": 2 })", true, Act::ChangeAndOk,
                  {{kError, "PPM Responded to Get Capability Command."},
                   {kInfo, "PPM Did not respond with an Asynchronous Notification (as expected)."}},
                  {422},
                  true},
        QuietCase{"notifies_the_change", R"({ "connectors": 2, "faults": [ "connectChangeAlwaysNotified" ] })", false,
                  Act::ChangeOnly,
                  {{kInfo, "PPM did not respond to Get Capability Command (as expected)."},
                   {kError, "PPM Responded with an Asynchronous Notification."}},
                  {422, 424},
                  true},
        QuietCase{"wait_broken_off", R"({ "connectors": 2 })", false, Act::PullTheBridge,
                  {{kAbort, "Unable to listen for Device Connection (status = 0x90000000)."}},
                  {},
                  true},
        QuietCase{"command_fails",
                  R"({ "connectors": 2, "failCommands": [ { "command": "0x06", "at": 1, "as": "stall" } ] })", false,
                  Act::ChangeAndOk,
                  {{kAbort, "Get Capability Command failed: status = <0x00000000, 0x80004008, 0x80000000>"}},
                  {},
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether a test ends with the closing reset; the lines it must log.
struct EdgeCase {
  const char* name;
  const char* ppm;  // the standalone bridge's PPM and connectors
  bool hardReset;   // TD 4.12 on connector 1, else TD 4.11
  bool pullBridge;  // the operator does not plug the bridge in again
  std::vector<Line> lines;
  std::vector<unsigned> rows;
  bool closingReset;
};
std::ostream& operator<<(std::ostream& os, const EdgeCase& c) { return os << c.name; }

class ConnectorEventEdgeTest : public BridgeBenchFixture, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(ConnectorEventEdgeTest, EndsAsTheStepsAllow) {
  const EdgeCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Plug("bridge-hs", kUsb2Port, c.ppm));
  // An operator who presses every prompt's button at once and does nothing
  // else, but for pulling the bridge when asked to replug it.
  userInput.onShow = [&](CTUGuiEvent* event) {
    if (c.pullBridge && userInput.shown.back().starts_with("Detach Device Under Test")) {
      EXPECT_EQ(bench->Detach(0, kUsb2Port), std::nullopt);
    }
    if (event != nullptr) {
      event->UserInputReceived();
      event->SignalEvent();
    }
  };
  if (c.hardReset)
    Bridge_TD_4_12_HardResetTest(&context, 2, 0, 1);
  else
    Bridge_TD_4_11_DefaultNotificationsTest(&context, 2, 0);
  for (const Line& line : c.lines) EXPECT_TRUE(Logged(logger, line.status, line.text)) << line.text;
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, c.rows);
  ASSERT_FALSE(Codes().empty());
  EXPECT_EQ(Codes().back() == kPpmReset && logger.HasText("\nResetting USB Type-C\u2122 Bridge."), c.closingReset);
  EXPECT_EQ(bench->Controller(0).PendingCount(), 0u);
}

const char* const kDeviceOnConnector1 = R"({ "connectors": 2 }, "connectors": [ { "attached": "device", "accessible": true } ])";

INSTANTIATE_TEST_SUITE_P(
    Edges, ConnectorEventEdgeTest,
    ::testing::Values(
        EdgeCase{"bridge_not_back", kDeviceOnConnector1, false, true,
                 {{kInfo, "PPM did not respond to Get Capability Command (as expected)."}},
                 {},
                 false},
        // Nobody attaches a generator: the wait for its attach notification ends with the operator.
        EdgeCase{"no_generator", R"({ "connectors": 2 })", true, false,
                 {{kError, "No connect on Connector 1 detected."}, {kAbort, "No Hard Reset Generator attached."}},
                 {183},
                 true},
        // The reset before the first check fails: its abort, then the check
        // after the re-enumeration all the same.
        EdgeCase{"reset_fails", R"({ "connectors": 2, "failCommands": [ { "command": "0x01", "at": 2, "as": "stall" } ] })",
                 false, false,
                 {{kAbort, "Command failed: status = <<0x00000000, 0x80004008, 0x80000000>, false>"},
                  {kInfo, "PPM did not respond to Get Capability Command (as expected)."}},
                 {},
                 true},
        EdgeCase{"no_power_delivery", R"({ "connectors": 2, "capability": "00 00 00 00 02 00 00 00 00 00 20 01 20 03 00 02" })",
                 true, false, {{kInfo, "This test requires the Device Under Test to support Power Delivery."}}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bridgetest
