// The one export the suites call for the six hub scenarios: it chooses the
// port under test, starts the test under the scenario's title, checks the
// hub and the port, skips a port nobody can reach, sets the hub up and runs
// the scenario of the table row.
#include <string>
#include <vector>

#include "format.h"
#include "sshubtests/scenarios.h"

namespace sshub {

namespace {

const std::array<ScenarioRow, kScenarioCount> kTable{{
    {PortRemoteWakeup, "TD 10.19 Hub Port Remote Wakeup"},
    {PortDetachDeviceSuspended, "TD 10.22 Hub Port Detach Device Suspended"},
    {PortPowerOffSuspendedPort, "TD 10.21 Port Power Off Suspended Port"},
    {PortHotPlugDevice, "TD 10.20 Hub Port Hot Plug"},
    {GlobalSuspendAndRemoteWakeup, "TD 10.17 Hub Global Suspend and Remote Wakeup"},
    {UnacknowledgedConnectAndRemoteWake, "TD 10.25 Unacknowledged Connection And Remote Wake"},
}};

constexpr TEST_STATUS kFailedToStart = TEST_STATUS_ABORT | TEST_STATUS_SUCCESS;

}  // namespace

const std::array<ScenarioRow, kScenarioCount>& ScenarioTable() { return kTable; }

RETURN_CODE CheckPortUnderTest(checkkit::CheckLog& log, const WrapperServices& s, uint8_t port, uint8_t ports) {
  if (s.validatePointers && !PointersUsable(s.validatePointers())) return kFailure;
  if (!s.isHub) return 0;  // the set-up refuses it
  std::vector<const char*> problems;
  if (s.hubPortCount != ports) problems.push_back("Number Of Ports does not match with ports reported in hub object \n");
  if (port == 0 || port > ports) {
    problems.push_back("Range check on port number for port under test failed; must be 0>portnum<=totalnumberofports \n");
  }
  if (problems.empty()) return 0;
  for (const char* text : problems) log.Line(TEST_STATUS_FAIL, "%s", text);
  return kFailure;
}

TEST_STATUS RunScenarioWrapper(checkkit::CheckLog& log, const WrapperServices& s, const WrapperArguments& args) {
  // An index outside the table is refused before a row is read.
  if (args.index < 0 || static_cast<size_t>(args.index) >= kTable.size()) {
    s.startTest(Printf("Hub scenario %d", args.index));
    log.AbortLine("Scenario index %d is not a row of the scenario table (0 to %u).", args.index,
                  static_cast<uint32_t>(kTable.size() - 1));
    return s.stopTest(kFailedToStart);
  }
  const ScenarioRow& row = kTable[static_cast<size_t>(args.index)];
  std::vector<std::string> pending;
  uint32_t value = args.port;
  const std::string hint = Printf("Valid Range [1,%d]", args.ports);
  bool chosen = false;
  while (true) {
    const RETURN_CODE asked = s.askInteger("Debug Mode: Please Enter Port Number", hint, value);
    if (IsFailure(asked)) break;
    if (value >= 1 && value <= args.ports) {
      chosen = true;
      break;
    }
    pending.push_back(Printf("User selected invalid port number: %u. (valid range 1 - %u)", value,
                             static_cast<uint32_t>(args.ports)));
    // Outside a Debug run nobody is asked: asking again cannot change the
    // suite's port, so it counts as no port chosen.
    if (!s.debugRun) break;
  }
  if (!chosen) {
    s.startTest(Printf("%s <no port>", row.title));
    for (const std::string& line : pending) s.verboseLine(line);
    log.AbortLine("No port selected - aborting test.");
    return s.stopTest(std::nullopt);
  }
  const auto port = static_cast<uint8_t>(value);
  s.startTest(Printf("%s on port [%u]", row.title, value));
  for (const std::string& line : pending) s.verboseLine(line);

  TEST_STATUS status = kFailedToStart;
  if (CheckPortUnderTest(log, s, port, args.ports) != 0) {
    status = kFailedToStart;
  } else if (GetMaskBits(args.inaccessible, port - 1u, 1) != 0) {
    log.Info("Skipping user declared inaccessible port %d", port);
    status = TEST_STATUS_SUCCESS;
  } else {
    const RETURN_CODE setUp = s.setUp(port);
    s.refresh();
    if (s.abortRequested()) {
      status = TEST_STATUS_ABORT;
    } else if (IsFailure(setUp)) {
      status = kFailedToStart;
    } else {
      status = s.runScenario(row, port);
    }
  }
  return s.stopTest(status);
}

}  // namespace sshub
