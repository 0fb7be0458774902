// The scenarios with an operator action on the port under test: a device
// plugged in, pulled from an enabled or from a suspended port, a remote
// wakeup started at the device. Each asks for the action through the
// notification prompt, which returns once the hub's change endpoint names
// the port, then judges the other ports and the port's status word.
#include "frame.h"

namespace hshub {

namespace {

using namespace frame;

constexpr const char* kMissingUnderTest = "  Could not get port object for port under test [%d]\n";
constexpr const char* kNoDeviceBelow = "Could not get device object of device connected to port under test [%d]\n";
constexpr const char* kCannotWake = "Device on port under test is not remote-wake capable [%d]\n";
constexpr const char* kWakeNotEnabled = "Failed to Enable Remote Wake on device below port under test [%d]\n";
constexpr const char* kDisconnectText = "Disconnect device connected on port [%d]";

bool Prompted(checkkit::CheckLog& log, const HubServices& hub, const PromptServices& prompt, const char* format,
              uint8_t port, uint32_t promptTimeoutMs) {
  return !Failed(PromptForChangeNotification(log, hub, prompt, WithPort(format, port), port, promptTimeoutMs));
}

}  // namespace

TEST_STATUS PortHotPlug(checkkit::CheckLog& log, const HubServices& hub, const PromptServices& prompt, uint8_t port,
                        uint32_t promptTimeoutMs) {
  // Before each step the display is updated and an operator's abort ends the scenario.
  const auto aborted = [&hub] {
    hub.refresh();
    return hub.abortRequested();
  };
  Snapshots snapshots(hub);
  if (aborted()) return kAbortBit;
  if (!snapshots.TakeInitial(log)) return Assert(log, 415);
  if (aborted()) return kAbortBit;
  if (Missing(log, hub, port, kMissingPlain)) return kAborted;
  if (aborted()) return kAbortBit;
  if (!Prompted(log, hub, prompt, "Connect device to port [%d]", port, promptTimeoutMs)) return Assert(log, 437);
  if (aborted()) return kAbortBit;
  if (!snapshots.TakeFinal(log)) return Assert(log, 415);
  if (aborted()) return kAbortBit;
  if (!snapshots.Unchanged(log, port)) return Assert(log, 426);
  if (aborted()) return kAbortBit;
  if (Failed(CheckPortStatusBits(log, hub, port, kConnected, bit::kSpeed))) return Assert(log, 435);
  return kPassed;
}

TEST_STATUS PortDetachDeviceEnabled(checkkit::CheckLog& log, const HubServices& hub, const PromptServices& prompt,
                                    uint8_t port, uint32_t promptTimeoutMs) {
  if (Missing(log, hub, port, kMissingUnderTest)) return kAbortBit;
  Snapshots snapshots(hub);
  if (!snapshots.TakeInitial(log)) return Assert(log, 415);
  if (!Prompted(log, hub, prompt, kDisconnectText, port, promptTimeoutMs)) return Assert(log, 437);
  if (!snapshots.TakeFinal(log)) return Assert(log, 415);
  TEST_STATUS status = kPassed;
  // Another port that changed is logged, and the port's own status still judged.
  if (!snapshots.Unchanged(log, port)) {
    log.AssertUsb2(426);
    status = kCheckFailed;
  }
  // The enable change is not compared: a hub may report the disable it caused.
  if (Failed(CheckPortStatusBits(log, hub, port, kDisconnected, bit::kCEnable))) {
    log.AssertUsb2(433);
    status |= kFailBit;
  }
  return status;
}

TEST_STATUS PortDetachDeviceSuspended(checkkit::CheckLog& log, const HubServices& hub, const PromptServices& prompt,
                                      uint8_t port, uint32_t promptTimeoutMs) {
  Snapshots snapshots(hub);
  TEST_STATUS status = kPassed;
  if (!snapshots.TakeInitial(log)) {
    log.AssertUsb2(415);
    status = kCheckFailed;
  }
  if (Missing(log, hub, port, kMissingBracketed)) return status | kAbortBit;
  // Each failed check ends the scenario with the fail bit added.
  const auto fails = [&log, status](uint32_t row) {
    log.AssertUsb2(row);
    return status | kFailBit;
  };
  if (Failed(hub.request(port, PortRequest::Suspend))) return fails(418);
  hub.waitSuspended(port);
  if (Failed(CheckPortStatusBits(log, hub, port, kSuspendedStatus, kSuspendedDontCare))) return fails(429);
  if (!Prompted(log, hub, prompt, kDisconnectText, port, promptTimeoutMs)) return fails(437);
  if (!snapshots.TakeFinal(log)) return fails(415);
  if (!snapshots.Unchanged(log, port)) return fails(426);
  if (Failed(CheckPortStatusBits(log, hub, port, kDisconnected, bit::kCEnable))) return fails(434);
  return status;
}

TEST_STATUS PortRemoteWakeup(checkkit::CheckLog& log, const HubServices& hub, const PromptServices& prompt,
                             uint8_t port, uint32_t promptTimeoutMs) {
  if (Missing(log, hub, port, kMissingUnderTest)) return kAbortBit;
  Snapshots snapshots(hub);
  if (!snapshots.TakeInitial(log)) return Assert(log, 415);
  uint32_t initial = 0;
  if (Failed(hub.readStatus(port, initial))) return Assert(log, 415);
  const std::optional<DeviceFacts> device = hub.deviceOnPort(port);
  if (!device) {
    log.AbortLine(kNoDeviceBelow, port);
    return kAbortBit;
  }
  if (!device->remoteWakeCapable) {
    log.AbortLine(kCannotWake, port);
    return kAbortBit;
  }
  if (Failed(hub.enableWakeOnDevice(port))) {
    log.AbortLine(kWakeNotEnabled, port);
    return kAborted;
  }
  if (Failed(hub.request(port, PortRequest::Suspend))) return Assert(log, 418);
  hub.waitSuspended(port);
  if (!Prompted(log, hub, prompt, "Initiate Remote Wakeup from device connected on port [%d]", port,
                promptTimeoutMs))
    return Assert(log, 437);
  // The resume ends with exactly the suspend change: every bit compared.
  if (Failed(CheckPortStatusBits(log, hub, port, EnabledWith(initial, bit::kCSuspend), 0))) return Assert(log, 429);
  if (!snapshots.TakeFinal(log)) return Assert(log, 415);
  if (!snapshots.Unchanged(log, port)) return Assert(log, 426);
  return kPassed;
}

}  // namespace hshub
