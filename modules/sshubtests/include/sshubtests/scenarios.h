// The hub scenarios: suspend and remote wake of the whole hub, a remote wake,
// a detach, a power-off and a hot plug on one port, the wake a hub must give
// for a connect it has not had acknowledged, and the wrapper the suites call
// for all six. Each scenario reaches the hub, the port above it, the device
// below the port under test and the operator through the services here, so
// its checks run in unit tables as well as against the rig.
//
// Conventions of the six: the running status starts as the helper's pointer
// check; a failed check sets the fail bit; a step that cannot go on throws
// KXRunTimeException, which the scenario's own handler catches (the tables
// of each scenario say whether the fail bit is set before the throw).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <benchcore/TestStatus.h>
#include <checkkit/check_log.h>
#include <platform/export.h>

#include "sshubtests/hub_requests.h"
#include "sshubtests/port_procedures.h"

namespace sshub {

// The port the hub under test hangs on: a root port or a port of another hub.
struct UpstreamPort {
  bool isRoot = true;
  std::function<RETURN_CODE()> suspend;
  std::function<RETURN_CODE()> resume;
  // CPort::GetPortStatusBitState: 0x2000 set, 0x2001 clear, 0x2002 unknown;
  // selector 36 gives the link state.
  std::function<RETURN_CODE(uint8_t selector)> bitState;
  std::function<RETURN_CODE(uint8_t selector)> clearFeature;
  // wPortStatus low, wPortChange high (a root port's PORTSC for a root port).
  std::function<RETURN_CODE(uint32_t& word)> status;
  // Polls until the link is in `state` (0) or the time-out (0x80005001).
  std::function<RETURN_CODE(uint8_t state, uint32_t timeoutMs, uint32_t pollMs)> waitLinkState;
  // The state's line; the status word's dump at a verbosity (both may be empty).
  std::function<void(uint32_t state)> printLinkState;
  std::function<void(uint32_t word, int verbosity)> printStatus;
};

// The device on the port under test.
struct DeviceBelow {
  bool wakeCapable = false;
  // Function remote wake enabled on its first capable interface.
  std::function<RETURN_CODE()> enableWake;
  // A hub: its port count and its ports' PORT_REMOTE_WAKE_MASK (0x80008009
  // for a port it has no object for); not a hub: no count.
  std::optional<uint8_t> hubPorts;
  std::function<RETURN_CODE(uint8_t port, uint8_t mask)> setWakeMask;
};

// One device notification the host controller handed over.
struct HostNotification {
  uint32_t kind = 0;        // 0: a device notification
  uint8_t firstByte = 0;    // low four bits the subtype, high four the type
};

// Requests for device notifications, each with an event of its own.
struct NotificationRequests {
  // Issues `count` requests.
  std::function<void(size_t count)> issue;
  // Waits up to `ms` on request i's event: true once it completed.
  std::function<bool(size_t i, uint32_t ms)> wait;
  std::function<HostNotification(size_t i)> take;
  // Resets request i's event and issues it again on the same record.
  std::function<void(size_t i)> reissue;
  // Cancels every outstanding request (their ends are waited for).
  std::function<void()> cancel;
  std::function<const char*(uint32_t kind)> kindName;
  std::function<const char*(uint8_t subtype)> subtypeName;
  std::function<const char*(uint8_t type)> typeName;
};

struct ScenarioServices {
  // The helper's pointer check (1: all there).
  TEST_STATUS pointers = 1;
  // The context's test services are the xHCI ones and it has a logger.
  bool servicesAndLogger = true;
  bool isHub = true;
  uint8_t portCount = 0;  // the hub object's port count
  HubPorts ports;          // status words, port objects, the status change endpoint
  std::function<RETURN_CODE(uint8_t port)> suspend;
  std::function<RETURN_CODE(uint8_t port)> powerOff;
  std::function<RETURN_CODE(uint8_t port, uint8_t selector)> bitState;
  std::function<RETURN_CODE(uint8_t port, uint8_t selector, uint8_t value)> setFeature;
  std::function<RETURN_CODE(uint8_t port, uint8_t state, uint32_t timeoutMs, uint32_t pollMs)> waitLinkState;
  std::function<RETURN_CODE(uint8_t port, uint8_t state)> setLinkState;
  // The last bit state read: 0 once the selector reads `want` within the time.
  std::function<RETURN_CODE(uint8_t port, uint8_t selector, RETURN_CODE want, uint32_t timeoutMs, uint32_t pollMs)>
      waitBit;
  // bNbrPorts and DeviceRemovable of the hub descriptor.
  std::function<RETURN_CODE(uint8_t& ports, uint16_t& removable)> hubDescriptor;
  std::function<std::optional<DeviceBelow>(uint8_t port)> deviceOn;
  // Function remote wake of the hub's interface 0 with its status read back
  // (throws as the shared procedure does), and the plain request.
  std::function<RETURN_CODE()> enableHubWake;
  std::function<RETURN_CODE()> enableHubFunctionWake;
  std::function<std::optional<UpstreamPort>()> parent;
  std::function<RETURN_CODE()> reEnumerate;
  std::function<RETURN_CODE()> readDeviceDescriptor;
  // A port's status word dumped at a verbosity (may be empty).
  std::function<void(uint8_t port, uint32_t word, int verbosity)> printStatus;
  // The caught exception's lines ("...skipping test steps..." and its text).
  std::function<void(const char* text, TEST_STATUS status)> exceptionLines;
  // An info line at verbose verbosity (may be empty).
  std::function<void(const std::string& line)> verboseLine;
  NotificationRequests notifications;
  OperatorPrompts prompts;
  // A prompt with an OK button that returns once it is pressed or timed out.
  std::function<void(const std::string& text, uint32_t timeoutMs)> modal;
  // The operator's abort flag.
  std::function<bool()> abortRequested;
  Clock clock = PlatformClock();
};

// The six scenarios: (log, services, port under test, prompt time-out in
// ms, inaccessible ports with bit n-1 for port n) -> the running status.
KX_EXPORT TEST_STATUS GlobalSuspendAndRemoteWakeup(checkkit::CheckLog& log, const ScenarioServices& s, uint8_t port,
                                                   uint32_t timeoutMs, uint16_t inaccessible);
KX_EXPORT TEST_STATUS PortRemoteWakeup(checkkit::CheckLog& log, const ScenarioServices& s, uint8_t port,
                                       uint32_t timeoutMs, uint16_t inaccessible);
KX_EXPORT TEST_STATUS PortDetachDeviceSuspended(checkkit::CheckLog& log, const ScenarioServices& s, uint8_t port,
                                                uint32_t timeoutMs, uint16_t inaccessible);
KX_EXPORT TEST_STATUS PortPowerOffSuspendedPort(checkkit::CheckLog& log, const ScenarioServices& s, uint8_t port,
                                                uint32_t timeoutMs, uint16_t inaccessible);
KX_EXPORT TEST_STATUS PortHotPlugDevice(checkkit::CheckLog& log, const ScenarioServices& s, uint8_t port,
                                        uint32_t timeoutMs, uint16_t inaccessible);
KX_EXPORT TEST_STATUS UnacknowledgedConnectAndRemoteWake(checkkit::CheckLog& log, const ScenarioServices& s,
                                                         uint8_t port, uint32_t timeoutMs, uint16_t inaccessible);

// The Function Wake wait of the unacknowledged-connect scenario (exposed for
// the unit tables): 1, or the fail or abort bits of what went wrong.
KX_EXPORT TEST_STATUS WaitForHubRemoteWake(checkkit::CheckLog& log, const ScenarioServices& s, const UpstreamPort& parent);

using Scenario = TEST_STATUS (*)(checkkit::CheckLog&, const ScenarioServices&, uint8_t, uint32_t, uint16_t);

struct ScenarioRow {
  Scenario run;
  const char* title;
};
inline constexpr size_t kScenarioCount = 6;
KX_EXPORT const std::array<ScenarioRow, kScenarioCount>& ScenarioTable();

// ---- the wrapper ----

struct WrapperServices {
  // The integer prompt of a Debug run (a Compliance run returns the value
  // unchanged without asking).
  std::function<RETURN_CODE(const std::string& title, const std::string& hint, uint32_t& value)> askInteger;
  bool debugRun = false;
  std::function<void(const std::string& title)> startTest;
  // Ends the test with the status, or (none) with what the logger collected.
  std::function<TEST_STATUS(std::optional<TEST_STATUS> status)> stopTest;
  // An info line at verbose verbosity.
  std::function<void(const std::string& line)> verboseLine;
  // The pointer check of the hub and port check, run there (after the
  // test's start); empty: the pointers are usable.
  std::function<TEST_STATUS()> validatePointers;
  bool isHub = true;
  uint8_t hubPortCount = 0;
  std::function<RETURN_CODE(uint8_t port)> setUp;
  std::function<RETURN_CODE()> refresh;
  std::function<bool()> abortRequested;
  std::function<TEST_STATUS(const ScenarioRow& row, uint8_t port)> runScenario;
};

struct WrapperArguments {
  uint8_t port = 0;
  uint8_t ports = 0;
  uint16_t inaccessible = 0;  // bit n-1 for port n
  int index = 0;
};

// 0, or 0x80000000 after the fail lines of a port count or port number
// that do not fit the hub.
KX_EXPORT RETURN_CODE CheckPortUnderTest(checkkit::CheckLog& log, const WrapperServices& s, uint8_t port, uint8_t ports);
KX_EXPORT TEST_STATUS RunScenarioWrapper(checkkit::CheckLog& log, const WrapperServices& s, const WrapperArguments& args);

// A pointer check's status lets a test go on: exactly a warning, or success
// or info with neither fail nor abort.
KX_EXPORT bool PointersUsable(TEST_STATUS status);

}  // namespace sshub
