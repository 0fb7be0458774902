/*
 * Arms remote wakeup on a device, suspends its parent port and watches whether the device wakes
 * the bus. RunRemoteWakeProcedure proves the wakeup setting through the device status before it
 * suspends the port, then shows the operator a prompt and judges the outcome against what the
 * request expects. It leaves the port as it stands at the end; CleanUpRemoteWake holds the steps
 * that resume it or enumerate the device again. The device, the port and the prompt are reached
 * through the callbacks in the services structures.
 */
#include "probeservices2/remote_wake.h"

#include <array>

#include "probeservices2/configuration_reads.h"
#include "log_line.h"

namespace usb2 {

namespace {

// GET_STATUS(device) bit 1: DEVICE_REMOTE_WAKEUP.
constexpr uint16_t kRemoteWakeStatus = 0x0002;
// bmAttributes bit 5 of a configuration header: remote wakeup supported.
constexpr uint8_t kRemoteWakeAttribute = 0x20;
constexpr size_t kAttributesAt = 7;
constexpr size_t kValueAt = 5;

constexpr const char* kWaiver =
    "\nA failure to generate Remote Wake may be waived if the Device Under Test meets these requirements:\n\t* "
    "Device requires the client driver to be loaded to generate the wake event.\n\t* Device demonstrates remote "
    "wake from S3 during Interoperabilty testing.\n";

// How the watch of the parent port ended.
enum class Watch { Wake, NoWake };

// Watches the suspend bit until it reads clear (the device woke the bus) or
// the prompt ends. A prompt that could not be shown cannot end by itself: its
// time-out then bounds the watch (with none, the watch ends after one look),
// so a device that never wakes cannot hold the test for ever.
Watch WatchParentPort(const RemoteWakeServices& s, bool promptShown, uint32_t timeoutMs) {
  // Both 0 and 0xFFFFFFFF mean that no time-out was given.
  const bool unbounded = timeoutMs == 0 || timeoutMs == 0xFFFFFFFFu;
  // Adds up the sleeps asked for, not clock time. At 64 bits it cannot wrap before reaching a
  // 32-bit time-out.
  uint64_t waitedMs = 0;
  // A failed reading counts as not clear.
  while (s.suspendBit() != kSuspendBitClear) {
    const bool ended = promptShown ? s.promptEnded() : (unbounded || waitedMs >= timeoutMs);
    if (ended) return Watch::NoWake;
    s.sleep(kWakeWatchMs);
    waitedMs += kWakeWatchMs;
  }
  return Watch::Wake;
}

}  // namespace

// With no wake expected the operator has to end the wait, so the prompt asks for OK. A null text
// is left out along with its leading space.
std::string RemoteWakePromptText(const char* text, bool wakeExpected) {
  std::string prompt = "Please initiate Remote Wakeup from device";
  if (text != nullptr) prompt += std::string(" ") + text;
  if (!wakeExpected) prompt += "\rPress OK when done";
  return prompt;
}

// The configuration is set first, then wakeup is enabled, then the status is read back: an
// accepted request alone does not prove that the bit is set.
RETURN_CODE EnableRemoteWakeForConfiguration(KXLogger* logger, const RemoteWakeEnableServices& s, uint8_t value) {
  if (const RETURN_CODE rc = s.setConfiguration(value); Failed(rc)) {
    LogLine(logger, TEST_STATUS_ABORT, "Set configuration failed.");
    return rc;
  }
  if (const RETURN_CODE rc = s.enableRemoteWake(); Failed(rc)) {
    LogLine(logger, TEST_STATUS_ABORT, "Enable remote wakeup for the device failed.");
    return rc;
  }
  uint16_t status = 0;
  const RETURN_CODE rc = s.deviceStatus(status);
  if (Failed(rc)) {
    LogLine(logger, TEST_STATUS_ABORT, "Get status for the device failed.");
    return rc;
  }
  if ((status & kRemoteWakeStatus) != 0) return rc;
  LogLine(logger, TEST_STATUS_ABORT, "Could not enable remote wakeup on the device.");
  return kGeneralFailure;
}

// Stops at the first configuration whose attributes have bit 5 set, and its result is final: a
// failure there does not move on to the next one. If none has the bit, the code of the last
// successful read is returned.
RETURN_CODE EnableRemoteWakeOnFirstCapableConfiguration(KXLogger* logger, const RemoteWakeEnableServices& s) {
  uint8_t count = 0;
  RETURN_CODE last = s.configurationCount(count);
  if (Failed(last)) {
    LogLine(logger, TEST_STATUS_ABORT, "Could not get the number of configurations device supports\n");
    return last;
  }
  for (uint8_t index = 0; index < count; ++index) {
    std::array<uint8_t, kConfigurationHeaderLength> header{};
    last = s.configurationHeader(index, header);
    if (Failed(last)) {
      LogLine(logger, TEST_STATUS_ABORT,
              "Get configuration descriptor failed for Configuration Descriptor index : 0x%X.", index);
      return last;
    }
    if ((header[kAttributesAt] & kRemoteWakeAttribute) == 0) continue;
    // The device is configured by the value in byte 5 of the header, not by the index used to read
    // it.
    const RETURN_CODE rc = EnableRemoteWakeForConfiguration(logger, s, header[kValueAt]);
    if (Failed(rc)) LogLine(logger, TEST_STATUS_ABORT, "Failed to enable remote wakeup on the device.");
    return rc;
  }
  return last;
}

bool RunRemoteWakeProcedure(KXLogger* logger, const RemoteWakeServices& s, const RemoteWakeRequest& request,
                            bool& portFound) {
  // Cleared before any step can fail, so the caller does not act on a port that was not found.
  portFound = false;
  if (const RETURN_CODE rc = EnableRemoteWakeForConfiguration(logger, s.enable, request.configValue); Failed(rc)) {
    LogLine(logger, TEST_STATUS_ABORT, "Unable to enable Remote Wake for Configuration %u. (status = 0x%08X)",
            request.configIndex, static_cast<uint32_t>(rc));
    s.assertUsb2(kRowEnableRemoteWake);
    return false;
  }
  uint16_t status = 0;
  if (Failed(s.enable.deviceStatus(status))) {
    s.assertUsb2(kRowGetStatus);
    return false;
  }
  if ((status & kRemoteWakeStatus) == 0) {
    LogLine(logger, TEST_STATUS_ERROR, "Could not enable remote wake up on device\n");
    s.assertUsb2(kRowRemoteWakeNotSet);
    return false;
  }
  // The disarmed case also begins with wakeup enabled, so reading the bit as clear afterwards
  // shows that the disable request took effect.
  if (!request.enable) {
    if (Failed(s.enable.disableRemoteWake())) {
      s.assertUsb2(kRowDisableRemoteWake);
      return false;
    }
    if (Failed(s.enable.deviceStatus(status))) {
      s.assertUsb2(kRowGetStatus);
      return false;
    }
    if ((status & kRemoteWakeStatus) != 0) {
      LogLine(logger, TEST_STATUS_ERROR, "Could not disable remote wake up on device\n");
      s.assertUsb2(kRowRemoteWakeNotCleared);
      return false;
    }
  }
  // Set before the suspend request, so it stays true when suspending fails and the caller still
  // learns that there is a port to clean up.
  portFound = s.findParentPort();
  if (!portFound) {
    LogLine(logger, TEST_STATUS_ABORT, "Unable to get the parent port for the device\n");
    return false;
  }
  if (Failed(s.suspendPort())) {
    LogLine(logger, TEST_STATUS_ABORT, "Request to suspend the parent port failed\n");
    return false;
  }
  // A reading that failed does not show the suspend either: the watch below
  // would take the port for a sleeping one.
  if (s.settledSuspendBit() != kSuspendBitSet) {
    LogLine(logger, TEST_STATUS_ERROR, "Could not suspend the parent port for testing\n");
    s.assertUsb2(kRowPortNotSuspended);
    return false;
  }
  LogLine(logger, TEST_STATUS_INFO, "Suspended the parent port of the device\n");

  // A wake passes the test only when the request both enables and expects it; in the other
  // combinations a wake is the failure.
  const bool wakeExpected = request.enable && request.expected;
  // The prompt comes after the suspend is confirmed, so that the operator does not act while the
  // port is still awake.
  const bool shown = s.showPrompt(RemoteWakePromptText(request.text, wakeExpected), request.timeoutMs);
  const Watch watch = WatchParentPort(s, shown, request.timeoutMs);
  if (watch == Watch::Wake) LogLine(logger, TEST_STATUS_INFO, "Parent port saw remote wakeup\n");
  if (shown) s.closePrompt();

  if (wakeExpected) {
    if (watch == Watch::Wake) {
      LogLine(logger, TEST_STATUS_INFO, "Received a remote wake up event\n");
      return true;
    }
    // Asked after closePrompt, so the services must still know then how the prompt ended.
    if (shown && s.operatorPressedOk()) {
      LogLine(logger, TEST_STATUS_ERROR, "User exited test before receiving a wakeup event.");
    } else if (shown && s.promptTimedOut()) {
      LogLine(logger, TEST_STATUS_ERROR, "The timer for %d ms expired.  Did not receive a wakeup event.",
              static_cast<int>(request.timeoutMs));
    } else {
      LogLine(logger, TEST_STATUS_ERROR, "Did not receive a wakeup event.");
    }
    s.assertUsb2(kRowNoWake);
    LogLine(logger, TEST_STATUS_INFO, "%s", kWaiver);
    return false;
  }
  if (watch == Watch::Wake) {
    LogLine(logger, TEST_STATUS_ERROR, "Remote wakeup detected on the test device with remote wakeup disabled\n");
    s.assertUsb2(kRowWakeWhileDisarmed);
    return false;
  }
  LogLine(logger, TEST_STATUS_INFO, "Did not receive a wakeup event on the test device with remote wakeup disabled\n");
  return true;
}

// Returns the port result first and the bridge result second. The bridge goes first, and its
// failure does not keep the port from being resumed.
std::pair<RETURN_CODE, RETURN_CODE> CleanUpRemoteWake(KXLogger* logger, const RemoteWakeCleanupServices& s,
                                                      bool bridge) {
  RETURN_CODE resumed = 0;
  RETURN_CODE bridgeCode = 0;
  if (bridge) bridgeCode = s.bridgeCleanup();
  if (!s.hasParentPort) return {resumed, bridgeCode};
  resumed = s.resumePort();
  if (!Failed(resumed)) return {resumed, bridgeCode};
  LogLine(logger, TEST_STATUS_INFO, "Request to resume the parent port failed.  Trying to reenumerate...");
  // The result of the new enumeration replaces the failed resume, so a device recovered this way
  // is reported as a success.
  resumed = s.reEnumerate();
  if (Failed(resumed)) {
    LogLine(logger, TEST_STATUS_ABORT, "Couldn't reenumerate device.\n");
    // The device could be neither resumed nor found again, so the caller is told to let go of it.
    s.forgetDevice();
  } else {
    LogLine(logger, TEST_STATUS_INFO, "Reenumeration successful.");
  }
  return {resumed, bridgeCode};
}

}  // namespace usb2
