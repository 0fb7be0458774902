// The one test export of the hub suites: picks the port under test, opens
// the test's section, checks the context and the hub, skips ports nobody can
// reach, sets the hub up and runs the scenario of the table row.
#include <cstdio>
#include <string>
#include <vector>

#include "hshub/checks.h"

namespace hshub {

namespace {

// Turns a table index and a port number into one scenario run. RunHubTest settles the port first
// because the section's title carries it, then lets each check end the run before a later step
// relies on it: context and range, table row, embedded mask, setup. Each return goes through
// stopTest, which supplies the result.
constexpr const char* kUnknownName = "Unknown hub test";

// The row's position is the test index, so the order matters: index 0 runs PortRemoteWakeup and
// index 10 PortSuspend. Moving a row changes what existing indexes run.
const std::array<HubTestEntry, kHubTestCount> kTable{{
    {PortRemoteWakeup, "Port Remote Wakeup"},
    {PortResetSuspendedPort, "Port Reset Suspended Port"},
    {PortDetachDeviceSuspended, "Port Detach Device Suspended"},
    {PortResume, "Port Resume"},
    {PortPowerOffSuspendPort, "Port Power Off Suspend Port"},
    {PortDetachDeviceEnabled, "Port Detach Device Enabled"},
    {PortDisableTheEnabledPort, "Port Disable The Enabled Port"},
    {PortHotPlug, "Port Hot Plug"},
    {PortPowerOnAndOff, "Port Power On & Off"},
    {PortResetDeviceConnected, "Port Reset Device Connected"},
    {PortSuspend, "Port Suspend"},
    {GlobalSuspendAndDisconnectDevice, "Global Suspend and Disconnect Device"},
    {GlobalSuspendAndIgnoreConnect, "Global Suspend and Ignore Connect"},
    {GlobalSuspendAndIgnoreDisconnect, "Global Suspend and Ignore Disconnect"},
    {GlobalSuspendAndRemoteWakeup, "Global Suspend and Remote Wakeup"},
    {GlobalSuspendAndConnectDevice, "Global Suspend and Connect Device"},
    {GlobalSuspendAndUnacknowledgedConnectRemoteWakeup,
     "Global Suspend and Unacknowledged Connect Remote Wakeup"},
}};

template <typename... Args>
std::string Format(const char* format, Args... args) {
  // snprintf cuts the text at 511 characters and still terminates it.
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

}  // namespace

const std::array<HubTestEntry, kHubTestCount>& HubTestTable() { return kTable; }

TEST_STATUS RunHubTest(checkkit::CheckLog& log, const WrapperServices& s, const WrapperArguments& args) {
  // An index past the table is not refused yet: the section first opens under the placeholder
  // name, so that the refusal is logged inside it.
  const HubTestEntry* entry = args.testIndex < kTable.size() ? &kTable[args.testIndex] : nullptr;
  const char* name = entry != nullptr ? entry->name : kUnknownName;
  // Complaints about the answer arise before startTest has opened the section, so they wait here
  // and are written once it is open.
  std::vector<std::string> collected;

  uint32_t answer = args.port;
  const std::string hint = Format("Valid Range [1,%d]", args.portCount);
  const auto outOfRange = [&args](uint32_t value) { return value < 1 || value > args.portCount; };
  RETURN_CODE asked = s.askInteger("Debug mode: Please Enter Port Number", hint, answer);
  while (!Failed(asked) && outOfRange(answer)) {
    collected.push_back(Format("User selected invalid port number: %u. (valid range 1 - %u)", answer,
                               static_cast<uint32_t>(args.portCount)));
    // Outside a Debug run nobody was asked: the range check below refuses
    // the suite's port. In a Debug run the operator is asked until the
    // answer is in range or the question is cancelled.
    if (!s.debugRun) break;
    asked = s.askInteger("Debug mode: Please Enter Port Number", hint, answer);
  }
  if (Failed(asked)) {
    s.startTest(Format("%s <no port>", name));
    for (const std::string& line : collected) s.detailLine(line);
    log.AbortLine("No port selected - aborting test.");
    return s.stopTest(std::nullopt);
  }
  // The cast can wrap, 257 becoming 1, so the title and the range check use the full answer; port
  // is used only after that check has passed.
  const auto port = static_cast<uint8_t>(answer);
  s.startTest(Format("%s on port [%u]", name, answer));
  for (const std::string& line : collected) s.detailLine(line);

  std::vector<const char*> refused;
  if (!s.hasServices) refused.push_back("No Test Services Object \n");
  if (!s.hasUserInput) refused.push_back("No User Input Object \n");
  if (!s.hasDevice) refused.push_back("No Test Device Object \n");
  if (!s.hasLogger) refused.push_back("No Logger Object \n");
  // The port count and the range are judged only when all four objects are present. Reasons are
  // gathered rather than returned one by one, so a single run names all that were found.
  if (refused.empty()) {
    if (!s.hubPortCount || *s.hubPortCount != args.portCount)
      refused.push_back("Number Of Ports does not match with ports reported in hub object \n");
    if (answer == 0 || answer > args.portCount)
      refused.push_back("Range check on port number for port under test failed; must be 0>portnum<=totalnumberofports \n");
  }
  if (!refused.empty()) {
    for (const char* text : refused) log.Error("%s", text);
    return s.stopTest(kAborted);
  }
  if (entry == nullptr) {
    log.AbortLine("Test index %u is not a row of the hub test table (0 to %u).\n", args.testIndex,
                  static_cast<uint32_t>(kTable.size() - 1));
    return s.stopTest(kAborted);
  }
  // Bit port - 1 marks an embedded port: mask 0x4 skips port 3, which then counts as passed. The
  // range check has ruled out port 0, and the limit of 32 keeps the shift at 31 or less.
  if (port <= 32 && (args.embeddedMask >> (port - 1) & 1u) != 0) {
    log.Info("Skipping embedded port %d", port);
    return s.stopTest(kPassed);
  }
  const RETURN_CODE setUp = s.setUp(port);
  s.refresh();
  // The abort request is looked at before the setup's code, so a setup that failed during an abort
  // ends with the abort bit, not as a failed setup.
  if (s.abortRequested()) return s.stopTest(kAbortBit);
  if (Failed(setUp)) return s.stopTest(kAborted);
  s.refresh();
  return s.stopTest(s.runScenario(*entry, port));
}

}  // namespace hshub
