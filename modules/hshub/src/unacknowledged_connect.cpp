// The unacknowledged connect: a device plugged into the port under test and
// its connect change left standing, the hub's remote wakeup enabled, the hub
// suspended through its parent port; a sound hub signals the wake at once.
// The preparation throws at its first failure, one handler turns that into
// an aborted result, and the device tree is enumerated again on every way
// out.
#include <cstdarg>
#include <cstdio>
#include <string>

#include <corekit/exceptions.h>

#include "frame.h"

namespace hshub {

namespace {

using namespace frame;

constexpr uint32_t kActionSettleMs = 100;
constexpr uint32_t kWakeWaits = 5000;
constexpr uint32_t kMsPerSecond = 1000;

// The other ports' change bits that must be clear, in the order they are named.
struct ChangeBit {
  uint32_t bit;
  const char* name;
};
constexpr std::array<ChangeBit, 5> kOtherPortChanges{{{bit::kCConnection, "C_PORT_CONNECTION"},
                                                {bit::kCEnable, "C_PORT_ENABLE"},
                                                {bit::kCSuspend, "C_PORT_SUSPEND"},
                                                {bit::kCOverCurrent, "C_PORT_OVER_CURRENT"},
                                                {bit::kCReset, "C_PORT_RESET"}}};

// Formats the text into a buffer of the thread and throws it.
[[noreturn, gnu::format(printf, 1, 2)]] void Throw(const char* format, ...) {
  thread_local char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  throw KXRunTimeException(text);
}

// Steps 4: the port under test shows the connect and its change; every
// other port shows no change at all. Adds the fail bit to `status`.
void CheckPortsAfterConnect(checkkit::CheckLog& log, const HubServices& hub, uint8_t portUnderTest, uint8_t ports,
                            TEST_STATUS& status) {
  for (unsigned n = 1; n <= ports; ++n) {
    const auto port = static_cast<uint8_t>(n);
    hub.refresh();
    if (!hub.hasPort(port)) Throw("Couldn't get port %u from hub. NULL pointer.", n);
    uint32_t word = 0;
    if (const RETURN_CODE read = hub.readStatus(port, word); read < 0)
      Throw("Couldn't get port status for port #%u. (status=0x%08X)", n, static_cast<uint32_t>(read));
    if (port == portUnderTest) {
      if ((word & bit::kConnection) != 0) {
        log.Info("PORT_CONNECTION on port %u (Port Under Test) is set.", n);
      } else {
        log.Error("PORT_CONNECTION on port %u (Port Under Test) is not set.", n);
        log.AssertUsb2(443);
        status |= kFailBit;
      }
      if ((word & bit::kCConnection) == 0) {
        log.Error("C_PORT_CONNECTION on port %u (Port Under Test) is not set.", n);
        log.AssertUsb2(444);
        status |= kFailBit;
      } else {
        log.Info("C_PORT_CONNECTION on port %u (Port Under Test) is set.", n);
      }
      continue;
    }
    bool anySet = false;
    for (const ChangeBit& change : kOtherPortChanges) {
      if ((word & change.bit) == 0) continue;
      anySet = true;
      status |= kFailBit;
      log.Error("%s bit should be 0 directly after Enumeration.", change.name);
      log.AssertUsb2(426);
    }
    if (!anySet) log.Info("All change bits for port #%u are cleared.  (as expected)", n);
  }
}

}  // namespace

void ReEnumerateDeviceTree(checkkit::CheckLog& log, const HubServices& hub) {
  log.Info("Re-enumerating device tree.");
  hub.reEnumerateTree();
}

TEST_STATUS WaitForParentResume(checkkit::CheckLog& log, const ParentPort& parent,
                                const std::function<void(uint32_t ms)>& sleep) {
  uint32_t waits = 0;
  while (parent.bitState(selector::kSuspend) != kBitClear) {
    sleep(1);
    if (++waits == kWakeWaits) {
      log.Line(TEST_STATUS_FAIL, "No remote wake detected after %d.%03d second%s.", static_cast<int>(waits / kMsPerSecond),
               static_cast<int>(waits % kMsPerSecond), "s");
      return kFailure;
    }
  }
  log.Info("Parent port saw remote wakeup after %d.%03d second%s.", static_cast<int>(waits / kMsPerSecond),
           static_cast<int>(waits % kMsPerSecond), waits == kMsPerSecond ? "" : "s");
  return kPassed;
}

TEST_STATUS GlobalSuspendAndUnacknowledgedConnectRemoteWakeup(checkkit::CheckLog& log, const HubServices& hub,
                                                              const PromptServices& prompt, uint8_t port,
                                                              uint32_t promptTimeoutMs) {
  TEST_STATUS status = kPassed;
  try {
    if (!hub.isHub()) Throw("Device Under Test is not a hub\n");
    uint8_t ports = 0;
    if (const RETURN_CODE read = hub.descriptorPorts(ports); Failed(read)) {
      status |= kAbortBit;
      Throw("Couldn't get hub descriptor.  Status = 0x%08X", static_cast<uint32_t>(read));
    }
    prompt.inform(WithPort("Please plug in device to port %u. Hit 'OK' when done.", port), promptTimeoutMs);
    hub.sleep(kActionSettleMs);
    CheckPortsAfterConnect(log, hub, port, ports, status);
    log.Info("Enabling Remote Wake on Hub Under Test.");
    if (hub.hubRemoteWakeup(true) < 0) Throw("Unable to enable Remote Wake.");
    hub.sleep(kActionSettleMs);
    const std::optional<ParentPort> parent = hub.parentPortByNode();
    if (!parent) Throw("Couldn't get parent port object: NULL pointer.");
    log.Info("Suspending parent port of Hub Under Test.");
    if (const RETURN_CODE suspended = parent->suspend(); suspended < 0)
      Throw("Unable to suspend parent port of Device Under Test. (status = 0x%08X)", static_cast<uint32_t>(suspended));
    if (!parent->waitSuspendedPrecisely()) {
      // The hub may have woken it too early, or the suspend was not honoured.
      status |= kFailBit;
      log.Error("Could not suspend the parent port for testing\n");
      log.AssertUsb2(131);
      ReEnumerateDeviceTree(log, hub);
      return status;
    }
    log.Info("Suspended the parent port of the device.");
    if (parent->rootPort) {
      parent->printLinkState(parent->bitState(selector::kLinkState));
      if (parent->bitState(selector::kLinkStateChange) == kBitSet) {
        log.Info("Clearing Port Link State Change bit.");
        parent->clearFeature(selector::kCLinkState);
      }
    }
    status |= WaitForParentResume(log, *parent, hub.sleep);
  } catch (const KXRunTimeException& e) {
    status |= kAbortBit;
    prompt.close();
    log.AbortLine("%s", e.what());
  }
  ReEnumerateDeviceTree(log, hub);
  return status;
}

}  // namespace hshub
