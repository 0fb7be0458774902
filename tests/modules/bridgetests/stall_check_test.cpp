// The check that a PPM command sent while another is being processed STALLs
// and leaves the first one's answer as it was: the initial command chosen by
// the connector, the commands sent, the lines and rows for a PPM that
// stalls, one that takes the second command, one whose answer the second
// changes and one whose answer only counts more bytes; no read left pending.
#include <bridgetests/policy_manager.h>

#include <benchcore/AppState.h>
#include <corekit/exceptions.h>
#include <rigsim/bench.h>
#include <rigsim/controller.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_fixture.h"

namespace bridgetest {
namespace {

struct StallCase {
  const char* name;
  const char* ppm;
  std::vector<uint8_t> command;
  uint8_t responseLength;
  const char* commandName;
  uint8_t connector;
  std::vector<uint8_t> codes;  // the commands the PPM saw, from the lone initial one on
  std::vector<unsigned> rows;
  std::vector<std::pair<TEST_STATUS, const char*>> lines;
};
std::ostream& operator<<(std::ostream& os, const StallCase& c) { return os << c.name; }

class StallCheckTest : public SharedProcedureTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallCheckTest, TheSecondCommandStallsAndTheFirstCompletesAsAlone) {
  const StallCase& c = GetParam();
  // The byte counts are verbose lines.
  const eKXLogVerbosity level = CAppState::KXLogVerbosityLevel();
  CAppState::KXLogVerbosityLevel(KX_VERBOSITY_VERBOSE);
  struct Restore {
    eKXLogVerbosity level;
    ~Restore() { CAppState::KXLogVerbosityLevel(level); }
  } restore{level};
  ASSERT_NO_FATAL_FAILURE(Start(c.ppm));
  const size_t before = Codes().size();
  _BRIDGE_PPM_COMMAND command{};
  std::copy(c.command.begin(), c.command.end(), reinterpret_cast<uint8_t*>(&command));
  manager->CheckStallBeforeCommandComplete(command, c.responseLength, c.commandName, c.connector);
  const std::vector<uint8_t> codes = Codes();
  EXPECT_EQ(std::vector<uint8_t>(codes.begin() + static_cast<std::ptrdiff_t>(before), codes.end()), c.codes);
  EXPECT_EQ(tags, c.rows);
  std::string all;
  for (const auto& line : logger.lines) all += std::to_string(line.status) + " " + line.text + "\n";
  for (const auto& [status, text] : c.lines) EXPECT_TRUE(logger.Has(status, text)) << text << "\n" << all;
  EXPECT_EQ(bench->Controller(0).PendingCount(), 0u) << "a read left pending";
}

const std::vector<uint8_t> kGetCapability = {0x06, 0, 0, 0, 0, 0, 0, 0};
const std::vector<uint8_t> kEnableCommandCompleted = {0x05, 0, 0x01, 0, 0, 0, 0, 0};
constexpr uint8_t kConnCap = 0x07, kCap = 0x06, kAck = 0x04;

INSTANTIATE_TEST_SUITE_P(
    Ppms, StallCheckTest,
    ::testing::Values(
        StallCase{"stalls_after_a_connector_capability", R"({ "connectors": 2 })", kGetCapability, 24,
                  "Get Capability", 1, {kConnCap, kAck, kConnCap, kCap}, {},
                  {{kInfo, "Calling Get Connector Capability Transfer."},
                   {kInfo, "Attempting to call Get Capability Command before prior Get Connector Capability Command "
                           "has completed (STALL expected)."},
                   {kInfo, "Get Capability Command returned STALL (as expected)."},
                   {kInfo, "Initial Get Connector Capability Command completed (as expected)."}}},
        StallCase{"stalls_after_a_capability", R"({ "connectors": 2 })", kEnableCommandCompleted, 8,
                  "Set Notification Enable", 0, {kCap, kAck, kCap, 0x05}, {},
                  {{kInfo, "Sending Initial Get Capability Command."},
                   {kInfo, "Set Notification Enable Command returned STALL (as expected)."},
                   {kInfo, "Initial Get Capability Command completed (as expected)."}}},
        StallCase{"takes_the_second_command", R"({ "connectors": 2, "faults": [ "acceptsSecondCommand" ] })",
                  kGetCapability, 24, "Get Capability", 1, {kConnCap, kAck, kConnCap, kCap}, {443},
                  {{kError, "Get Capability Command did not STALL"},
                   {kInfo, "Initial Get Connector Capability Command completed (as expected)."}}},
        StallCase{"the_second_command_changes_the_answer",
                  R"({ "connectors": 2, "faults": [ "secondCommandChangesAnswer" ] })", kGetCapability, 24,
                  "Get Capability", 1, {kConnCap, kAck, kConnCap, kCap}, {500},
                  {{kInfo, "Get Capability Command returned STALL (as expected)."},
                   {kError, "Initial Get Connector Capability Command command did not complete."}}},
        // The same after an initial Get Capability: its 24 bytes are compared, not the two after them.
        StallCase{"only_the_capability_count_differs", R"({ "connectors": 2, "trailingBytes": 2 })",
                  kEnableCommandCompleted, 8, "Set Notification Enable", 0, {kCap, kAck, kCap, 0x05}, {},
                  {{kInfo, "Set Notification Enable Command returned STALL (as expected)."},
                   {kInfo, "Initial Get Capability Command completed (as expected)."}}},
        // Two bytes more than the Data Length: the count is wrong, the answer is not.
        StallCase{"only_the_count_differs", R"({ "connectors": 2, "trailingBytes": 2 })", kGetCapability, 24,
                  "Get Capability", 1, {kConnCap, kAck, kConnCap, kCap}, {},
                  {{kError, "Unexpected number of bytes returned: expected=10, returned=12"},
                   {kInfo, "Initial Get Connector Capability Command completed (as expected)."}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SharedProcedureTest, ALoneInitialCommandThatFailsEndsTheStallCheck) {
  ASSERT_NO_FATAL_FAILURE(Start(R"({ "connectors": 2, "silentAcknowledge": true })", false));
  _BRIDGE_PPM_COMMAND command{};
  command.bCommand = 0x06;
  try {
    manager->CheckStallBeforeCommandComplete(command, 24, "Get Capability", 2);
    ADD_FAILURE() << "no throw";
  } catch (const KXRunTimeException& e) {
    EXPECT_STREQ(e.what(), "Get Connector Capability Transfer failed.");
  }
  EXPECT_EQ(bench->Controller(0).PendingCount(), 0u);
}

}  // namespace
}  // namespace bridgetest
