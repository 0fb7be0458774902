// The USB 2 remote wake procedure, written over a small services record: the
// device's remote wakeup feature switched on for a configuration (and off
// again when the check is of a disarmed device), its parent port suspended,
// the operator asked to wake the device while the port is watched, and the
// outcome judged against what was expected. The clean-up resumes the port
// (or, failing that, rebuilds the device tree). A unit table drives the rules
// without a bus; CUsb2XhciHelper wires them to the device under test.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

class KXLogger;

namespace usb2 {

// GetPortStatusBitState answers for the suspend bit.
inline constexpr uint32_t kSuspendBitSet = 0x2000;
inline constexpr uint32_t kSuspendBitClear = 0x2001;

// The prompt's poll period while the port is watched.
inline constexpr uint32_t kWakeWatchMs = 100;

// Rows of the USB 2 catalogue the procedure logs.
inline constexpr uint32_t kRowGetStatus = 14;
inline constexpr uint32_t kRowEnableRemoteWake = 84;
inline constexpr uint32_t kRowDisableRemoteWake = 85;
inline constexpr uint32_t kRowRemoteWakeNotCleared = 86;
inline constexpr uint32_t kRowRemoteWakeNotSet = 87;
inline constexpr uint32_t kRowPortNotSuspended = 88;
inline constexpr uint32_t kRowWakeWhileDisarmed = 89;
inline constexpr uint32_t kRowNoWake = 90;

// Switching the remote wakeup feature on for a configuration.
struct RemoteWakeEnableServices {
  // SET_CONFIGURATION, then GET_CONFIGURATION to see that it took.
  std::function<RETURN_CODE(uint8_t value)> setConfiguration;
  // SET_FEATURE(DEVICE_REMOTE_WAKEUP) and CLEAR_FEATURE(DEVICE_REMOTE_WAKEUP).
  std::function<RETURN_CODE()> enableRemoteWake;
  std::function<RETURN_CODE()> disableRemoteWake;
  // GET_STATUS(device): the two status bytes.
  std::function<RETURN_CODE(uint16_t& status)> deviceStatus;
  // bNumConfigurations of the device.
  std::function<RETURN_CODE(uint8_t& count)> configurationCount;
  // The 9-byte configuration header of an index, read whole.
  std::function<RETURN_CODE(uint8_t index, std::span<uint8_t, 9> header)> configurationHeader;
};

// Selects the configuration and switches remote wakeup on; GET_STATUS must
// then show it. The failing step's code, 0x80000000 when the status does not
// show it, else the status read's code.
KX_EXPORT RETURN_CODE EnableRemoteWakeForConfiguration(KXLogger* logger, const RemoteWakeEnableServices& services,
                                                       uint8_t value);

// The same for the first configuration whose bmAttributes declares remote
// wakeup. Nothing changes when none does: the last read's code is returned.
KX_EXPORT RETURN_CODE EnableRemoteWakeOnFirstCapableConfiguration(KXLogger* logger,
                                                                 const RemoteWakeEnableServices& services);

// What the watch of the parent port needs beyond the enable step.
struct RemoteWakeServices {
  RemoteWakeEnableServices enable;
  // Looks the device's parent port up; false when there is none.
  std::function<bool()> findParentPort;
  // On the port found.
  std::function<RETURN_CODE()> suspendPort;
  // Waits up to 1000 ms (100 ms apart) for the port to show suspend, then
  // reads the bit once: kSuspendBitSet, kSuspendBitClear or a failed read.
  std::function<uint32_t()> settledSuspendBit;
  // One reading of the suspend bit.
  std::function<uint32_t()> suspendBit;
  // Shows the information prompt with its time-out; returns at once, true
  // when the prompt is up (it then ends by the operator's OK or its time-out).
  std::function<bool(const std::string& text, uint32_t timeoutMs)> showPrompt;
  // A 0 ms look at the prompt's event: true once the prompt has ended.
  std::function<bool()> promptEnded;
  // How it ended: the operator pressed OK, or its time-out ran out.
  std::function<bool()> operatorPressedOk;
  std::function<bool()> promptTimedOut;
  std::function<void()> closePrompt;
  std::function<void(uint32_t ms)> sleep;
  // A row of the USB 2 catalogue at fail status.
  std::function<void(uint32_t tag)> assertUsb2;
};

// The prompt: "Please initiate Remote Wakeup from device", the extra text
// after a blank when given, and "\rPress OK when done" when no wake is expected.
KX_EXPORT std::string RemoteWakePromptText(const char* text, bool wakeExpected);

// The procedure's arguments besides its services.
struct RemoteWakeRequest {
  bool enable = true;         // leave the device's remote wakeup set (else cleared before the suspend)
  bool expected = true;       // a wake is expected only when this and `enable` are both true
  uint8_t configIndex = 0;    // shown in the first failure line only
  uint8_t configValue = 1;    // set before remote wakeup is switched on
  uint32_t timeoutMs = 0;     // the prompt's time-out
  const char* text = nullptr; // extra prompt text, or null
};

// True when the outcome matched the expectation; false on a mismatch and on
// every set-up failure. `portFound` tells whether the parent port was looked
// up and found (the caller then hands it to the clean-up).
KX_EXPORT bool RunRemoteWakeProcedure(KXLogger* logger, const RemoteWakeServices& services,
                                      const RemoteWakeRequest& request, bool& portFound);

// The clean-up after the procedure.
struct RemoteWakeCleanupServices {
  // Ends the bridge's notification wait: its code.
  std::function<RETURN_CODE()> bridgeCleanup;
  // Whether the procedure left a parent port to resume.
  bool hasParentPort = false;
  // Resumes the parent port as its parent's kind needs.
  std::function<RETURN_CODE()> resumePort;
  // Rebuilds the device tree and finds the device under test again.
  std::function<RETURN_CODE()> reEnumerate;
  // The context loses its device under test.
  std::function<void()> forgetDevice;
};

// (the resume's or re-enumeration's code, the bridge clean-up's code); 0 for
// what was not done.
KX_EXPORT std::pair<RETURN_CODE, RETURN_CODE> CleanUpRemoteWake(KXLogger* logger,
                                                                const RemoteWakeCleanupServices& services,
                                                                bool bridge);

}  // namespace usb2
