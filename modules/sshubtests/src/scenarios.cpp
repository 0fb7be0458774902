// The scenarios on the port under test and on the whole hub: suspend and
// remote wake of the hub, a remote wake, a detach, a power-off and a hot
// plug on one port. Each judges the hub by the status words of its ports and
// the notifications of its status change endpoint, and leaves the hub as its
// action left it (the next scenario's set-up puts it in order again).
#include <array>
#include <string>

#include <checkkit/frame.h>
#include <corekit/exceptions.h>

#include "format.h"
#include "sshubtests/scenarios.h"

namespace sshub {

namespace {

// These are port feature and link bit numbers handed to bitState, waitBit and clearFeature. They
// are not masks, so they must not be ANDed with a status word.
constexpr uint8_t kPortSuspend = 2;
constexpr uint8_t kInResume = 31;           // a root port's link in Resume; clearing it writes U0
constexpr uint8_t kRemoteWakeMask = 27;
constexpr uint8_t kWakeOnConnectAndDisconnect = 3;
constexpr uint32_t kU3WaitMs = 1000;
constexpr uint32_t kU3PollMs = 200;
// The wake loops test the prompt's event between two readings; a wait of
// 1 ms lets virtual time move.
constexpr uint32_t kWakePollMs = 1;
constexpr uint32_t kResumeSettleMs = 50;
constexpr uint32_t kAfterWakeMs = 1000;
// The port remote wake prompt ends after this long, whatever the suite says.
constexpr uint32_t kPortWakePromptMs = 15000;
constexpr size_t kSnapshotWords = 256;

using Snapshot = std::array<uint32_t, kSnapshotWords>;

// Port p is bit p - 1 of the mask, so mask 0x0004 marks port 3. Port 0 is answered false before
// the subtraction, which would otherwise wrap to a huge bit index.
bool Inaccessible(uint16_t mask, uint32_t port) { return port >= 1 && GetMaskBits(mask, port - 1, 1) != 0; }

// The device below the port under test, when it is a hub, wakes on connect
// and disconnect on each of its ports.
void ArmDownstreamHub(checkkit::CheckLog& log, const DeviceBelow& device) {
  // An empty hubPorts means the device is not a hub. That is no error: there is nothing to arm and
  // the scenario goes on.
  if (!device.hubPorts) {
    log.Info("The DS device on the port under test is not a hub.");
    return;
  }
  log.Info("The DS device on the port under test is a hub.");
  for (uint32_t q = 1; q <= *device.hubPorts; ++q) {
    // The first failing port ends the loop and the scenario by an exception, leaving later ports
    // unarmed. The out of range code is tested first to get its own message; after that a negative
    // code is a failure and a positive one passes.
    const RETURN_CODE set = device.setWakeMask(static_cast<uint8_t>(q), kWakeOnConnectAndDisconnect);
    if (set == kOutOfRange) ThrowRunTime("Internal error - cannot get port #%d\n", q);
    if (set < 0) ThrowRunTime("Error setting remote wake mask on hub port %d\n", q);
  }
}

// The port change notification that must not come after a wake from below.
void ExpectNoPortNotification(checkkit::CheckLog& log, const ScenarioServices& s, checkkit::TestStatusWord& status,
                              uint8_t port, TEST_STATUS severity) {
  // The sense is turned round here: the wait is expected to fail. A failure of the wait means that
  // no notification came, which is the good result.
  if (IsFailure(WaitForPortChangeNotification(log, s.ports, port))) {
    log.Info("No port notification on port %d (as expected).", port);
    return;
  }
  // The failure is recorded without a throw, so the caller still checks the port status and the
  // other ports. The severity changes the log line and not the verdict.
  status.Fail();
  log.Line(severity, "Port notification on port %d", port);
}

// Waits for a resume signalled from below while the operator's prompt is
// open: true once `resumed` holds, false when the prompt ended first.
bool WaitForWake(const ScenarioServices& s, const std::function<bool()>& resumed) {
  // The condition is tested before the first wait, so a wake that came while the prompt was being
  // opened is seen at once. A negative result of wait means that the prompt is still open; zero or
  // more means it has ended, by the operator or by its timeout.
  while (!resumed()) {
    if (s.prompts.wait(kWakePollMs) >= 0) return false;
  }
  return true;
}

// Reports the exception with the status as it stands and does not alter it. A scenario that wants
// a throw to count as a failure or an abort must therefore set its status before throwing.
void Caught(const ScenarioServices& s, const KXRunTimeException& e, const checkkit::TestStatusWord& status) {
  if (s.exceptionLines) s.exceptionLines(e.what(), status.Value());
}

}  // namespace

// Accepts the single value 0x08000000, or a word with bit 0 or bit 26 set while bits 30 and 31 are
// clear. So 0x00000001 and 0x04000000 pass, while 0x80000001 is refused because of its top bit,
// and so is 0.
bool PointersUsable(TEST_STATUS status) {
  const auto word = static_cast<uint32_t>(status);
  return word == 0x08000000u || ((word & 0x04000001u) != 0 && (word & 0xC0000000u) == 0);
}

// Puts the whole hub to sleep from the bottom up: the port under test, the other ports, then the
// parent port above the hub. A wake from the device below must then bring up the parent port. The
// status starts from s.pointers, and a throw with no status call before it returns what was
// recorded until then.
TEST_STATUS GlobalSuspendAndRemoteWakeup(checkkit::CheckLog& log, const ScenarioServices& s, uint8_t port,
                                         uint32_t timeoutMs, uint16_t inaccessible) {
  checkkit::TestStatusWord status;
  status.Set(s.pointers);
  try {
    if (!PointersUsable(s.pointers)) ThrowRunTime("Error initializing objects.");
    if (!s.isHub) status.Abort();
    if (!s.isHub || !s.ports.hasPort(port)) {
      ThrowRunTime("Could not get the hub port object for port number : %u", static_cast<uint32_t>(port));
    }
    const uint8_t count = s.portCount;
    Snapshot initial{};
    Snapshot final{};
    // Has to be read before anything is suspended, since the snapshot taken after the wake is
    // compared with this one.
    if (IsFailure(GetStatusOfAllPorts(log, s.ports, initial, count))) {
      ThrowRunTime("Error getting port status of \"other ports\".");
    }
    uint8_t described = 0;
    uint16_t removable = 0;
    if (IsFailure(s.hubDescriptor(described, removable))) {
      ThrowRunTime("Error getting the hub under test's hub descriptor.");
    }
    bool missing = false;
    // Walks the ports the hub descriptor reports, while the snapshots and the suspend loop go by
    // s.portCount. It runs to the end before judging, so that each port without a device is named
    // in the log.
    for (uint32_t p = 1; p <= described; ++p) {
      if (Inaccessible(inaccessible, p)) {
        log.Info("  User declares Port %u is not accessible.  Skipping...", p);
      } else if (!s.deviceOn(static_cast<uint8_t>(p))) {
        log.Error("Port %u does not have a device attached.", p);
        missing = true;
      } else {
        log.Info("  Port %u has an Enhanced SS device attached.", p);
      }
    }
    // A missing device fails the scenario but does not stop it; the suspend and the wake are still
    // tried.
    if (missing) {
      status.Fail();
      log.Line(TEST_STATUS_FAIL, "*** Not all accessible ports have devices attached. ***");
    } else {
      log.Info("All accessible ports have devices attached.");
    }
    if (IsFailure(s.enableHubWake())) {
      status.Fail();
      ThrowRunTime("Could not Set remote wakeup on the hub under test.");
    }
    const std::optional<DeviceBelow> device = s.deviceOn(port);
    if (!device) ThrowRunTime("Could not get device object of device connected to port under test [%d]", port);
    if (!device->wakeCapable) ThrowRunTime("Device on port under test is not remote-wake capable [%d]", port);
    // Wake has to be enabled while the link is up, because a device in U3 takes no requests. The
    // same holds for the hub ports armed just below, so both steps come before the first suspend.
    if (IsFailure(device->enableWake())) {
      ThrowRunTime("Failed to Enable Remote Wake on device below port under test [%d]\n", port);
    }
    ArmDownstreamHub(log, *device);
    uint32_t saved = 0;
    // Read before the suspend, so that the status expected after the wake can be worked out from
    // what the port showed while it was running.
    if (IsFailure(s.ports.status(port, saved))) {
      status.Fail();
      ThrowRunTime("Error getting port status for port under test.");
    }
    if (IsFailure(s.suspend(port))) {
      status.Fail();
      ThrowRunTime("Could not suspend the port under test.");
    }
    // The other ports are suspended after the port under test and before the parent port. A
    // refused suspend ends the scenario, but their arrival in U3 is not waited for.
    for (uint32_t p = 1; p <= count; ++p) {
      if (p == port) continue;
      const auto other = static_cast<uint8_t>(p);
      if (!s.ports.hasPort(other)) ThrowRunTime("Could not get the hub port object to suspend port: %u.", p);
      if (IsFailure(s.suspend(other))) ThrowRunTime("Could not suspend port: %u.", p);
    }
    // The wait returns 0 once the link is in the wanted state; any other value is taken as a
    // timeout.
    if (s.waitLinkState(port, kU3, kU3WaitMs, kU3PollMs) != 0) {
      status.Fail();
      ThrowRunTime("Timeout waiting for port under test to go to U3.\n");
    }
    const std::optional<UpstreamPort> parent = s.parent();
    if (!parent) ThrowRunTime("Could not get parent port");
    if (const RETURN_CODE suspended = parent->suspend(); IsFailure(suspended)) {
      ThrowRunTime("Suspend parent port failed RETURN_CODE : 0x%X", static_cast<uint32_t>(suspended));
    }
    if (parent->waitLinkState(kU3, kU3WaitMs, kU3PollMs) != 0) {
      status.Fail();
      ThrowRunTime("Timeout waiting for parent port to go to U3.\n");
    }
    log.Info("Suspended the parent port \n");
    // The prompt opens after both the port under test and the parent port have been seen in U3. A
    // wake signalled earlier would meet a link that is still going down.
    s.prompts.open(Printf("Initiate Remote Wake from the device connected to port %u", static_cast<uint32_t>(port)),
                   timeoutMs, "ABORT");
    // The wake is seen at the parent port, as its suspend bit going clear. A reading that fails is
    // not equal to kBitClear, so it keeps the loop waiting and is not taken for a wake.
    if (!WaitForWake(s, [&] { return parent->bitState(kPortSuspend) == kBitClear; })) {
      status.Fail();
      // The handler at the end does not close the prompt, so it has to be closed here before the
      // throw.
      s.prompts.close();
      log.AssertUsb3(413);
      ThrowRunTime("Timeout or user hit OK.");
    }
    // A parent port that is not held in Resume skips this block. Otherwise the resume signal gets
    // 50 ms before the bit is cleared. The result is logged but not judged here; a hub that did
    // not come back shows up in the status checks below.
    if (parent->bitState(kInResume) == kBitSet) {
      s.clock.sleepMs(kResumeSettleMs);
      parent->clearFeature(kInResume);
      log.Info("Parent port saw remote wakeup \n");
      if (parent->bitState(kInResume) == kBitClear) log.Info("Parent port is in U0 \n");
    }
    s.prompts.close();
    s.clock.sleepMs(kAfterWakeMs);
    ExpectNoPortNotification(log, s, status, port, TEST_STATUS_FAIL);
    // Connected, enabled, powered and in U0, the reserved bits as saved; no
    // change but those the port had.
    const uint32_t expectedStatus = ((saved & 0xFFFFu) | 0x0203u) & 0xE207u;
    // Worked example: a saved word of 0x00010203 gives status 0x0203 and change 0x0001 & 0xFF06 =
    // 0, so the old connect change is not expected again. The status mask 0xE207 also drops the
    // link field, bits 5 to 8, which makes U0 the expected link state.
    const uint32_t expectedChange = (saved >> 16) & 0xFF06u;
    // The shift binds tighter than the OR, so the change bits land in the upper half of the word.
    // The last argument holds the bits to ignore; 0 means that the whole word has to match.
    if (CheckPortStatusBits(log, s.ports, port, expectedStatus | expectedChange << 16, 0) != 0) {
      status.Fail();
      ThrowRunTime("Check Port status bits failed \n");
    }
    if (IsFailure(GetStatusOfAllPorts(log, s.ports, final, count))) {
      status.Fail();
      ThrowRunTime("Get status of non test ports failed");
    }
    // The port under test is passed so that it can be told from the others; it was judged above.
    // This is the last check, so a difference is recorded without a throw.
    if (IsFailure(CompareStatusOfAllPorts(log, initial, final, port, count, removable))) {
      status.Fail();
      log.Error("Non test ports changed status.");
    }
  } catch (const KXRunTimeException& e) {
    Caught(s, e, status);
  }
  return status.Value();
}

// Suspends one port and leaves the parent port alone, so the wake is read from the suspend bit of
// the port under test itself. Each failing step sets the status before it throws, as Caught leaves
// the status unchanged.
TEST_STATUS PortRemoteWakeup(checkkit::CheckLog& log, const ScenarioServices& s, uint8_t port, uint32_t, uint16_t) {
  checkkit::TestStatusWord status;
  status.Set(s.pointers);
  try {
    if (!PointersUsable(s.pointers)) {
      status.Abort();
      ThrowRunTime("Error initializing objects.");
    }
    if (!s.isHub) {
      status.Abort();
      ThrowRunTime("Attached device is not hub.  Aborting test.\n");
    }
    if (!s.ports.hasPort(port)) {
      status.Abort();
      ThrowRunTime("Error getting hub port. \n");
    }
    const uint8_t count = s.portCount;
    Snapshot initial{};
    Snapshot final{};
    if (IsFailure(GetStatusOfAllPorts(log, s.ports, initial, count))) {
      status.Fail();
      ThrowRunTime("Problem getting status of all ports");
    }
    uint32_t saved = 0;
    // From this word the later check takes bits 10 to 12 and nothing else; the rest of the
    // expected status is fixed.
    if (IsFailure(s.ports.status(port, saved))) {
      status.Fail();
      ThrowRunTime("Problem getting status of the port under test");
    }
    const std::optional<DeviceBelow> device = s.deviceOn(port);
    if (!device) {
      status.Set(TEST_STATUS_ABORT);
      ThrowRunTime("Problem getting remote wake device object.");
    }
    if (!device->wakeCapable) {
      status.Set(TEST_STATUS_ABORT);
      ThrowRunTime("Device on port under test is not remote-wake capable [%d]\n", port);
    }
    // Must come before the port goes to U3, after which the device can no longer be reached by a
    // request.
    if (IsFailure(device->enableWake())) {
      status.Abort();
      ThrowRunTime("Failed to Enable Remote Wake on device below port under test [%d]\n", port);
    }
    ArmDownstreamHub(log, *device);
    if (IsFailure(s.setLinkState(port, kU3))) {
      status.Fail();
      ThrowRunTime("Problem putting the port under test into U3.\n");
    }
    if (s.waitLinkState(port, kU3, kU3WaitMs, kU3PollMs) != 0) {
      status.Fail();
      ThrowRunTime("Timeout waiting for port under test to go to U3.\n");
    }
    s.prompts.open(Printf("Initiate Remote Wake from the device connected to port %u", static_cast<uint32_t>(port)),
                   kPortWakePromptMs, "ABORT");
    // No resume bit is handled in this scenario: the suspend bit going clear is the whole sign of
    // the wake.
    if (!WaitForWake(s, [&] { return s.bitState(port, kPortSuspend) == kBitClear; })) {
      status.Fail();
      s.prompts.close();
      log.AssertUsb2(437);
      ThrowRunTime(
          "Remote wake event failed or timed-out;\nthe host did not receive function remote wake notification from "
          "the DS device.\n");
    }
    s.prompts.close();
    s.clock.sleepMs(kAfterWakeMs);
    ExpectNoPortNotification(log, s, status, port, TEST_STATUS_ERROR);
    // With a saved word of 0x00000603 the expected word is 0x0400 | 0x0203 = 0x0603. The upper
    // half is expected to be zero and no bit is ignored, so a change bit left standing after the
    // wake fails the check.
    if (CheckPortStatusBits(log, s.ports, port, (saved & 0x1C00u) | 0x0203u, 0) != 0) {
      status.Fail();
      ThrowRunTime("Port under test status does not match the expected value;\nthe port did not resume to U0 properly.\n");
    }
    if (IsFailure(GetStatusOfAllPorts(log, s.ports, final, count))) {
      status.Fail();
      log.AssertUsb2(415);
      ThrowRunTime("Problem getting port status for other ports.\n");
    }
    if (IsFailure(CompareStatusOfAllPorts(log, initial, final, port, count, 0))) {
      status.Fail();
      log.AssertUsb2(426);
      ThrowRunTime("Other port status changed.\n");
    }
  } catch (const KXRunTimeException& e) {
    Caught(s, e, status);
  }
  return status.Value();
}

namespace {

// The start of the detach and hot plug scenarios: services, logger and the
// port object.
void CheckServicesAndPort(const ScenarioServices& s, checkkit::TestStatusWord& status, uint8_t port) {
  // This flag stands in for the PointersUsable test of the other scenarios, and the two callers do
  // not seed their status from s.pointers. The abort is set here, before the throw, because the
  // callers' handlers just report.
  if (!s.servicesAndLogger) {
    status.Abort();
    ThrowRunTime("Error initializing objects.");
  }
  // The hub test comes first, so hasPort is not asked when the device is not a hub.
  if (!s.isHub || !s.ports.hasPort(port)) {
    status.Abort();
    ThrowRunTime("Could not get the hub port object for port number : %u", static_cast<uint32_t>(port));
  }
}

}  // namespace

// The port must be seen in U3 before the operator is asked to unplug; otherwise the disconnect
// would be tested on a running link. The hub then has to report it through its status change
// endpoint.
TEST_STATUS PortDetachDeviceSuspended(checkkit::CheckLog& log, const ScenarioServices& s, uint8_t port,
                                      uint32_t timeoutMs, uint16_t) {
  checkkit::TestStatusWord status;
  try {
    CheckServicesAndPort(s, status, port);
    const uint8_t count = s.portCount;
    Snapshot initial{};
    Snapshot final{};
    if (IsFailure(GetStatusOfAllPorts(log, s.ports, initial, count))) {
      status.Fail();
      log.AssertUsb2(415);
      ThrowRunTime("Error getting status of the \"other ports\".");
    }
    if (IsFailure(s.suspend(port))) {
      status.Fail();
      log.AssertUsb2(418);
      ThrowRunTime("Error while suspending port under test.");
    }
    if (s.waitLinkState(port, kU3, kU3WaitMs, kU3PollMs) != 0) {
      status.Fail();
      ThrowRunTime("Timeout waiting for port under test to go to U3.\n");
    }
    const std::string prompt = Printf("Disconnect device connected on port [%d]", port);
    // One failure result covers both a prompt that ended and a notification that did not come; the
    // scenario does not tell them apart.
    if (IsFailure(PromptAndWaitForPortChange(log, s.ports, s.prompts, prompt, port, timeoutMs))) {
      status.Fail();
      log.AssertUsb3(763);
      ThrowRunTime("Error detecting notification on status pipe due to disconnect on port under test.");
    }
    if (IsFailure(GetStatusOfAllPorts(log, s.ports, final, count))) {
      status.Fail();
      ThrowRunTime("Error when trying to get port status for ports other than the port under test.");
    }
    if (IsFailure(CompareStatusOfAllPorts(log, initial, final, port, count, 0))) {
      // Recorded without a throw, so the status of the port under test is still checked after a
      // change on another port.
      status.Set(kCheckFailed);
      log.Line(TEST_STATUS_FAIL,
               "Port Status different from initial values for at least one of the ports other than the port under "
               "test.");
    }
    // Not connected, not enabled, Rx.Detect, powered, C_PORT_CONNECTION.
    if (CheckPortStatusBits(log, s.ports, port, 0x000102A0u, 0x00001C00u) != 0) {
      // In the expected word 0x000102A0 the lower half 0x02A0 is power, 0x0200, plus 5 in the link
      // field, since 5 << 5 = 0xA0. The upper half 0x0001 is the connect change. Bits 10 to 12,
      // mask 0x1C00, are ignored.
      status.Fail();
      log.AssertUsb3(445);
      ThrowRunTime("Port Status on port under test different than expected.");
    }
  } catch (const KXRunTimeException& e) {
    Caught(s, e, status);
  }
  return status.Value();
}

// Starts from an empty port and needs both the notification and a port that reached U0 after the
// plug.
TEST_STATUS PortHotPlugDevice(checkkit::CheckLog& log, const ScenarioServices& s, uint8_t port, uint32_t timeoutMs,
                              uint16_t) {
  try {
    // The operator's abort is looked for before any request goes to the hub. The update hook is
    // optional, and an exception from it is answered with an abort and no exception lines.
    if (s.prompts.update) s.prompts.update(false, false);
  } catch (const KXRunTimeException&) {
    return TEST_STATUS_ABORT;
  }
  if (s.abortRequested && s.abortRequested()) return TEST_STATUS_ABORT;
  checkkit::TestStatusWord status;
  try {
    CheckServicesAndPort(s, status, port);
    const uint8_t count = s.portCount;
    Snapshot initial{};
    Snapshot final{};
    // Taken before the device is plugged in, so a change the plug causes on another port shows in
    // the comparison.
    if (IsFailure(GetStatusOfAllPorts(log, s.ports, initial, count))) {
      status.Fail();
      ThrowRunTime("Error getting status of \"other ports\".");
    }
    const std::string prompt = Printf("Connect device to port [%d]", port);
    if (IsFailure(PromptAndWaitForPortChange(log, s.ports, s.prompts, prompt, port, timeoutMs))) {
      status.Fail();
      log.AssertUsb3(762);
      ThrowRunTime("Error or timeout on device plug.");
    }
    if (IsFailure(GetStatusOfAllPorts(log, s.ports, final, count))) {
      status.Fail();
      ThrowRunTime("Error getting status of the \"other ports\".");
    }
    // A difference throws here, unlike in the detach scenario, so the status of the port under
    // test is then not looked at.
    if (IsFailure(CompareStatusOfAllPorts(log, initial, final, port, count, 0))) {
      status.Fail();
      ThrowRunTime("Error: the status of the \"other ports\" changed.");
    }
    // Connected, enabled, U0, powered, C_PORT_CONNECTION; the reset changes ignored.
    if (CheckPortStatusBits(log, s.ports, port, 0x00010203u, 0x00300000u) != 0) {
      // The expected word 0x00010203 is connected, 1, enabled, 2, and powered, 0x0200, with link
      // field 0 for U0 and the connect change above. The ignored mask 0x00300000 covers bits 4 and
      // 5 of the change half.
      status.Fail();
      ThrowRunTime("Error: status of the port under test after device connection is incorrect.");
    }
    // Each failing check above throws, so reaching this line means that all of them passed.
    return TEST_STATUS_SUCCESS;
  } catch (const KXRunTimeException& e) {
    Caught(s, e, status);
  }
  return status.Value();
}

// Power is removed while the port is suspended, and the port must come out with no power and no
// change bits. No operator takes part, hence the unused timeout.
TEST_STATUS PortPowerOffSuspendedPort(checkkit::CheckLog& log, const ScenarioServices& s, uint8_t port, uint32_t,
                                      uint16_t) {
  checkkit::TestStatusWord status;
  status.Set(s.pointers);
  try {
    if (!PointersUsable(s.pointers)) {
      status.Abort();
      ThrowRunTime("Error initializing objects.");
    }
    if (!s.isHub || !s.ports.hasPort(port)) {
      status.Abort();
      ThrowRunTime("Attached device is not a hub.  Aborting test.\n");
    }
    const uint8_t count = s.portCount;
    Snapshot initial{};
    Snapshot final{};
    if (IsFailure(GetStatusOfAllPorts(log, s.ports, initial, count))) {
      status.Fail();
      ThrowRunTime("Could not get status of ports other than the port under test.");
    }
    if (IsFailure(s.suspend(port))) {
      status.Fail();
      ThrowRunTime("Error while suspending port under test.");
    }
    // Waits for the suspend bit of the port where the other scenarios wait for link state U3. It
    // polls with a step of 100 and needs the result 0 before power is taken away.
    if (s.waitBit(port, kPortSuspend, kBitSet, kU3WaitMs, 100) != 0) {
      status.Fail();
      ThrowRunTime("Error suspending the port under test.");
    }
    if (IsFailure(s.powerOff(port))) {
      status.Fail();
      ThrowRunTime("Error when trying to clear logical port power for the port under test.");
    }
    if (IsFailure(GetStatusOfAllPorts(log, s.ports, final, count))) {
      status.Fail();
      ThrowRunTime("Error when trying to get port status for ports other than the port under test.");
    }
    // Judged before the port under test: if removing its power disturbed another port, the
    // scenario ends here.
    if (IsFailure(CompareStatusOfAllPorts(log, initial, final, port, count, 0))) {
      status.Fail();
      ThrowRunTime("Port Status different from initial value for at least one of the ports other than the port under "
                   "test.");
    }
    // Rx.Detect, no power, nothing else.
    if (CheckPortStatusBits(log, s.ports, port, 0x000000A0u, 0x00001C00u) != 0) {
      // Here 0x000000A0 is link field 5 alone. Compared with the 0x000102A0 of the detach
      // scenario, the power bit 0x0200 and the connect change are gone, so a port that still
      // reports power fails.
      status.Fail();
      log.AssertUsb3(895);
      ThrowRunTime("Port Status bits different from expected values for port under test.");
    }
  } catch (const KXRunTimeException& e) {
    Caught(s, e, status);
  }
  return status.Value();
}

}  // namespace sshub
