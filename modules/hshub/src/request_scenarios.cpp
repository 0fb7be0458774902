// The scenarios driven by the host's own port requests: suspend, resume,
// reset of a suspended or an enabled port, disable, power off of a suspended
// port and power cycles. Each sends its requests to the port under test and
// judges the port's status word, the hub's change notification and the other
// ports' status.
#include "frame.h"

namespace hshub {

namespace {

using namespace frame;

constexpr uint32_t kDisableSettleMs = 50;
constexpr uint32_t kPowerOnSettleMs = 510;

// Steps 1 to 4 shared by the resume and the reset of a suspended port: the
// snapshot, the port, its initial status, the suspend. 0 when they held.
TEST_STATUS SuspendTheEnabledPort(checkkit::CheckLog& log, const HubServices& hub, Snapshots& snapshots, uint8_t port,
                                  uint32_t& initial) {
  if (!snapshots.TakeInitial(log)) return Assert(log, 415);
  if (Missing(log, hub, port, kMissingBracketed)) return kAborted;
  if (Failed(hub.readStatus(port, initial))) return Assert(log, 415);
  if (Failed(hub.request(port, PortRequest::Suspend))) return Assert(log, 418);
  hub.waitSuspended(port);
  if (Failed(CheckPortStatusBits(log, hub, port, kSuspendedStatus, kSuspendedDontCare))) return Assert(log, 429);
  return 0;
}

// The event's notification, the other ports and the port's status after a
// reset or a resume; `statusRow` is logged for a status not as expected.
TEST_STATUS JudgeEvent(checkkit::CheckLog& log, const HubServices& hub, Snapshots& snapshots, uint8_t port,
                       uint32_t timeoutMs, uint32_t expected, uint32_t dontCare, Row statusRow) {
  if (Failed(ReadChangeNotification(log, hub, port, timeoutMs))) return Assert(log, 437);
  if (!snapshots.TakeFinal(log)) return Assert(log, 415);
  if (!snapshots.Unchanged(log, port)) return Assert(log, 426);
  if (Failed(CheckPortStatusBits(log, hub, port, expected, dontCare))) return Assert(log, statusRow.tag);
  return 0;
}

}  // namespace

TEST_STATUS PortSuspend(checkkit::CheckLog& log, const HubServices& hub, const PromptServices&, uint8_t port,
                        uint32_t) {
  Snapshots snapshots(hub);
  if (!snapshots.TakeInitial(log)) return Assert(log, 415);
  if (Missing(log, hub, port, kMissingPlain)) return kAborted;
  if (Failed(hub.request(port, PortRequest::Suspend))) return Assert(log, 418);
  hub.waitSuspended(port);
  if (!snapshots.TakeFinal(log)) return Assert(log, 426);
  if (!snapshots.Unchanged(log, port)) return Assert(log, 426);
  if (Failed(CheckPortStatusBits(log, hub, port, kSuspendedStatus, kSuspendedDontCare))) return Assert(log, 429);
  return kPassed;
}

namespace {

// The resume and the reset of a suspended port: the port suspended, then the
// request, then its notification, the other ports and the port's status,
// which must show the request's change bit (outside `dontCare`).
struct WakingRequest {
  PortRequest request;
  uint32_t requestRow;
  uint32_t change;
  uint32_t dontCare;
  Row statusRow;
};

TEST_STATUS WakeTheSuspendedPort(checkkit::CheckLog& log, const HubServices& hub, uint8_t port, uint32_t timeoutMs,
                                 const WakingRequest& waking) {
  Snapshots snapshots(hub);
  uint32_t initial = 0;
  if (const TEST_STATUS ended = SuspendTheEnabledPort(log, hub, snapshots, port, initial); ended != 0) return ended;
  if (Failed(hub.request(port, waking.request))) return Assert(log, waking.requestRow);
  if (const TEST_STATUS ended = JudgeEvent(log, hub, snapshots, port, timeoutMs, EnabledWith(initial, waking.change),
                                           waking.dontCare, waking.statusRow);
      ended != 0)
    return ended;
  return kPassed;
}

}  // namespace

TEST_STATUS PortResume(checkkit::CheckLog& log, const HubServices& hub, const PromptServices&, uint8_t port,
                       uint32_t promptTimeoutMs) {
  // Only the low-speed bit is left out: a high-speed bit that moved fails.
  return WakeTheSuspendedPort(log, hub, port, promptTimeoutMs,
                              {PortRequest::Resume, 424, bit::kCSuspend, bit::kLowSpeed, Row{432}});
}

TEST_STATUS PortResetSuspendedPort(checkkit::CheckLog& log, const HubServices& hub, const PromptServices&, uint8_t port,
                                   uint32_t promptTimeoutMs) {
  return WakeTheSuspendedPort(log, hub, port, promptTimeoutMs,
                              {PortRequest::Reset, 422, bit::kCReset, 0, Row{431}});
}

TEST_STATUS PortResetDeviceConnected(checkkit::CheckLog& log, const HubServices& hub, const PromptServices&,
                                     uint8_t port, uint32_t promptTimeoutMs) {
  Snapshots snapshots(hub);
  if (!snapshots.TakeInitial(log)) return Assert(log, 415);
  if (Missing(log, hub, port, kMissingBracketed)) return kAborted;
  uint32_t initial = 0;
  if (Failed(hub.readStatus(port, initial))) return Assert(log, 415);
  for (int pass = 1; pass <= 2; ++pass) {
    if (Failed(hub.request(port, PortRequest::Reset))) return Assert(log, 422);
    // Here a status not as expected after the reset is a change of the
    // port's state beyond the reset: row 426.
    if (const TEST_STATUS ended =
            JudgeEvent(log, hub, snapshots, port, promptTimeoutMs, EnabledWith(initial, bit::kCReset), 0, Row{426});
        ended != 0)
      return ended;
    if (pass == 2) break;
    if (Failed(hub.clearFeature(port, selector::kCReset))) return Assert(log, 423);
    if (Failed(hub.request(port, PortRequest::Disable))) return Assert(log, 419);
    hub.sleep(kDisableSettleMs);
    if (Failed(CheckPortStatusBits(log, hub, port, kDisabledStatus, bit::kSpeed))) return Assert(log, 430);
  }
  return kPassed;
}

TEST_STATUS PortDisableTheEnabledPort(checkkit::CheckLog& log, const HubServices& hub, const PromptServices&,
                                      uint8_t port, uint32_t) {
  Snapshots snapshots(hub);
  if (!snapshots.TakeInitial(log)) return Assert(log, 415);
  if (Missing(log, hub, port, "Could not get the hub port object for port number [%d]\n")) return kAborted;
  if (Failed(hub.request(port, PortRequest::Disable))) return Assert(log, 419);
  if (!snapshots.TakeFinal(log)) return Assert(log, 415);
  if (!snapshots.Unchanged(log, port)) return Assert(log, 426);
  if (Failed(CheckPortStatusBits(log, hub, port, kDisabledStatus, bit::kSpeed))) return Assert(log, 430);
  return kPassed;
}

TEST_STATUS PortPowerOffSuspendPort(checkkit::CheckLog& log, const HubServices& hub, const PromptServices&,
                                    uint8_t port, uint32_t) {
  if (Missing(log, hub, port, kMissingPlain)) return kAborted;
  log.Info("Suspending port %d", port);
  if (const RETURN_CODE suspended = hub.request(port, PortRequest::Suspend); Failed(suspended)) {
    log.Error("Unable to suspend port %d (error=0x%08X)", port, static_cast<uint32_t>(suspended));
    return Assert(log, 418);
  }
  hub.waitSuspended(port);
  if (Failed(CheckPortStatusBits(log, hub, port, kSuspendedStatus, kSuspendedDontCare))) return Assert(log, 429);
  log.Info("  Port %d is suspended.", port);
  hub.refresh();
  log.Info("Turning port power off for port %d", port);
  if (const RETURN_CODE off = hub.request(port, PortRequest::PowerOff); Failed(off)) {
    log.Error("Unable to turn power off on port %d (error=0x%08X)", port, static_cast<uint32_t>(off));
    return Assert(log, 416);
  }
  log.Info("  Power is off on port %d", port);
  // Without power every status and change bit is clear.
  if (Failed(CheckPortStatusBits(log, hub, port, 0, 0))) return Assert(log, 427);
  return kPassed;
}

TEST_STATUS PortPowerOnAndOff(checkkit::CheckLog& log, const HubServices& hub, const PromptServices&, uint8_t port,
                              uint32_t) {
  if (Missing(log, hub, port, kMissingBracketed)) return kAborted;
  const bool connected = hub.bitState(port, selector::kConnection) == kBitSet;
  log.Info("%sevice detected on port %d", connected ? "D" : "No d", port);
  if (Failed(CheckPortStatusBits(log, hub, port, bit::kPower, kPoweredDontCare))) {
    log.AbortLine("Port under test is not powered [%d]\n", port);
    return kAborted;
  }
  log.Info("Port power is on for port %d", port);
  hub.refresh();
  TEST_STATUS status = kPassed;
  const int cycles = connected ? 2 : 1;
  const uint32_t expected = connected ? bit::kCConnection | kDisabledStatus : bit::kPower;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    log.Info("Turning port power off for port %d", port);
    if (Failed(hub.request(port, PortRequest::PowerOff))) return Assert(log, 416);
    if (Failed(CheckPortStatusBits(log, hub, port, 0, 0))) return Assert(log, 427);
    log.Info("  Power on port %d is off", port);
    log.Info("Turning port power on for port %d", port);
    if (Failed(hub.request(port, PortRequest::PowerOn))) return Assert(log, 417);
    hub.sleep(kPowerOnSettleMs);
    if (Failed(CheckPortStatusBits(log, hub, port, expected, bit::kSpeed))) {
      log.AssertUsb2(428);
      hub.refresh();
      status |= kFailBit;
    }
    log.Info("  Power on port %d is on", port);
  }
  return status;
}

}  // namespace hshub
