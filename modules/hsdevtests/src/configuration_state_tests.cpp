// TD 9.13 (the device moved between configurations and the unconfigured
// state), TD 9.14 (suspend and resume through the parent port) and the
// suspend current test, over their services.
#include <array>
#include <cstdio>
#include <string>

#include "hsdevtests/checks.h"

using checkkit::CheckLog;
using checkkit::RequestFailed;
using checkkit::TestStatusWord;

namespace hsdev {

namespace {
// Moves a device between configurations and in and out of suspend through services the caller
// supplies, and logs how it copes. The set configuration and suspend/resume tests record their
// verdict in a status word. The suspend current test instead chains SuspendParentPort and
// ResumeParentPort through their return codes, where a negative one stops it. After a request to
// suspend has been accepted, a resume has to follow, and a failed suspend request, resume request
// or descriptor read leads to a new enumeration of the tree to get the device back.
constexpr uint32_t kPauseMs = 200;
// With the top bit set this becomes a negative RETURN_CODE, which RunSuspendCurrentTest recognizes
// as a failure by its test for less than zero.
constexpr uint32_t kGeneralFailure = 0x80000000u;
}  // namespace

// The device is first initialized with the value of configuration index 0, whichever index is
// under test. A failure up to the point where both values are known ends the test, as there is
// nothing to set without them.
void RunSetConfigurationTest(CheckLog& log, TestStatusWord& status, uint8_t index,
                             const SetConfigurationServices& services) {
  uint8_t first = 0;
  if (RequestFailed(services.configurationValue(0, first))) {
    log.Error("Could not get configuration value for configuration index 0\n");
    log.AssertUsb2(0);
    status.Fail();
    return;
  }
  if (RequestFailed(services.initializeState(first))) {
    log.AssertUsb2(1);
    status.Fail();
    return;
  }
  uint8_t value = 0;
  if (RequestFailed(services.configurationValue(index, value))) {
    log.Error("Could not get configuration value for configuration index 0x%X\n", index);
    log.AssertUsb2(0);
    status.Fail();
    return;
  }
  // A failed request marks the test as failed but does not end it, so the remaining requests are
  // still sent. Value 0 is the one that takes a device back to the unconfigured state, hence its
  // separate texts.
  const auto configure = [&](uint8_t setting) {
    if (RequestFailed(services.setConfiguration(setting))) {
      status.Fail();
      if (setting == 0) {
        log.Error("Could not unconfigure the device\n");
      } else {
        log.Error("SetConfiguration with configuration value : 0x%X failed\n", setting);
      }
      log.AssertUsb2(6);
    } else if (setting == 0) {
      log.Info("Unconfigured the device\n");
    } else {
      log.Info("SetConfiguration with configuration value : 0x%X\n", setting);
    }
  };
  // For a configuration value of 2 the device gets 2, 0 and 2 again. The last request shows that
  // it can be configured once more after being unconfigured.
  configure(value);
  configure(0);
  configure(value);
}

// ---- TD 9.14 ----

namespace {

// After a failed suspend or resume request or descriptor read: the device
// did not resume normal operation; the tree is enumerated again to find it.
void RecoverSuspendedDevice(CheckLog& log, TestStatusWord& status, const ParentPortServices& services) {
  log.Info("Get Device Descriptor failed after resuming device.\n");
  log.AssertUsb2(12);
  status.Fail();
  if (RequestFailed(services.reEnumerateAll())) {
    log.AbortLine("Couldn't reenumerate device.\n");
    status.Abort();
  } else {
    log.Info("Reenumerated device under test.");
  }
}

}  // namespace

// Suspends the port, confirms it, waits, resumes, waits again and reads the device descriptor.
// That read is the proof that the device works after the resume.
void RunSuspendResumeTest(CheckLog& log, TestStatusWord& status, const ParentPortServices& services) {
  if (!services.findPort()) {
    log.AbortLine("Unable to get the parent port for the device\n");
    status.Abort();
    return;
  }
  if (RequestFailed(services.suspend())) {
    log.AbortLine("Request to suspend the parent port failed\n");
    status.Abort();
    // The state of the device is uncertain after a failed request, so the tree is enumerated
    // again. The recovery also marks the test as failed, on top of the abort set here.
    RecoverSuspendedDevice(log, status, services);
    return;
  }
  // Only kPortBitClear counts as not suspended. The test has then failed, yet it still goes on to
  // the resume and the descriptor read.
  if (services.suspendState() == kPortBitClear) {
    log.Error("Could not suspend the parent port for testing\n");
    log.AssertUsb2(88);
    status.Fail();
  } else {
    log.Info("Suspended the parent port of the Device Under Test.");
    services.sleep(kPauseMs);
    // The abort is only recorded here. Returning at this point would leave the port suspended, so
    // the resume below must still run.
    if (services.abortRequested()) status.Set(TEST_STATUS_ABORT);
  }
  if (RequestFailed(services.resume())) {
    log.AbortLine("Request to resume the parent port failed");
    status.Abort();
    RecoverSuspendedDevice(log, status, services);
    return;
  }
  log.Info("Resumed the parent port of the Device Under Test.");
  services.sleep(kPauseMs);
  // The port has been resumed by now, so an abort can end the test at once.
  if (services.abortRequested()) {
    status.Set(TEST_STATUS_ABORT);
    return;
  }
  if (RequestFailed(services.readDeviceDescriptor())) {
    RecoverSuspendedDevice(log, status, services);
    return;
  }
  log.Info("Got device descriptor of Device Under Test");
}

// ---- The suspend current test ----

RETURN_CODE RecoverByReEnumeration(CheckLog& log, const ParentPortServices& services) {
  log.AssertUsb2(12);
  // The caller receives the result of the enumeration, not the failure that led to it.
  const RETURN_CODE rc = services.reEnumerateAll();
  if (rc < 0) {
    log.AbortLine("Couldn't reenumerate device. (Status = 0x%08X)", static_cast<uint32_t>(rc));
    // The device is given up only when the enumeration itself failed; after a good one it stays in
    // use.
    services.forgetDevice();
  }
  return rc;
}

// Returns the port state after a confirmed suspend, and otherwise the result of the resume or of
// the recovery. A port that cannot be found gives kGeneralFailure, with no request sent.
RETURN_CODE SuspendParentPort(CheckLog& log, const ParentPortServices& services) {
  if (!services.findPort()) {
    log.AbortLine("Unable to get the parent port for the device.");
    return static_cast<RETURN_CODE>(kGeneralFailure);
  }
  if (const RETURN_CODE rc = services.suspend(); RequestFailed(rc)) {
    log.AbortLine("Request to suspend the parent port failed. (Status = 0x%08X)", static_cast<uint32_t>(rc));
    return RecoverByReEnumeration(log, services);
  }
  const uint32_t state = services.suspendState();
  if (state == kPortBitClear) {
    log.Error("Could not suspend the parent port for testing. (Status = 0x%08X)", state);
    log.AssertUsb2(88);
    // The suspend request was accepted although the port does not show it, so it is paired with a
    // resume before leaving.
    const RETURN_CODE resumed = services.resume();
    if (RequestFailed(resumed)) {
      log.AbortLine("Request to resume the parent port failed. (Status = 0x%08X)", static_cast<uint32_t>(resumed));
      return RecoverByReEnumeration(log, services);
    }
    log.Info("Resumed the parent port of the Device Under Test.");
    return resumed;
  }
  log.Info("Suspended the parent port of the Device Under Test.");
  services.sleep(kPauseMs);
  return static_cast<RETURN_CODE>(state);
}

// The port is looked up afresh, so this does not depend on anything SuspendParentPort found. A
// good resume request is not enough: the device must also answer a descriptor read after the
// pause, or the tree is enumerated again.
RETURN_CODE ResumeParentPort(CheckLog& log, const ParentPortServices& services) {
  if (!services.findPort()) {
    log.AbortLine("Unable to get the parent port for the device.");
    return static_cast<RETURN_CODE>(kGeneralFailure);
  }
  if (RequestFailed(services.resume())) {
    log.AbortLine("Request to resume the parent port failed.");
    return RecoverByReEnumeration(log, services);
  }
  log.Info("Resumed the parent port of the Device Under Test.");
  services.sleep(kPauseMs);
  const RETURN_CODE read = services.readDeviceDescriptor();
  if (read >= 0) {
    log.Info("Get Device Descriptor succeeded after resuming device.");
    return read;
  }
  log.Info("Get Device Descriptor failed after resuming device. (Status = 0x%08X)", static_cast<uint32_t>(read));
  return RecoverByReEnumeration(log, services);
}

// The order matters: the descriptor is read and the maximum shown before the suspend, because a
// suspended device cannot answer requests and the prompt refers the operator to that figure.
void RunSuspendCurrentTest(CheckLog& log, uint8_t index, const SuspendCurrentServices& services) {
  uint8_t value = 0;
  if (RequestFailed(services.configurationValue(index, value))) {
    log.AssertUsb2(0);
    log.AbortLine("Could not get configuration value for config index %x\n", index);
    return;
  }
  if (RequestFailed(services.initializeState(value))) {
    log.AssertUsb2(1);
    log.AbortLine("Couldn't put Device Under Test into Configured state.");
    return;
  }
  // Nine bytes are the length of a standard configuration descriptor, whose last byte, at offset
  // 8, is the maximum power.
  std::array<uint8_t, 9> header{};
  if (const RETURN_CODE rc = services.readHeader(index, header); RequestFailed(rc)) {
    log.AbortLine("Get configuration descriptor failed for Configuration Descriptor index : 0x%02X. (Status = 0x%08X)",
                  index, static_cast<uint32_t>(rc));
    return;
  }
  log.Info("Retrieved Configuration Descriptor for Configuration Index %u.", index);
  constexpr size_t kMaxPower = 8;
  char maximum[96];
  // The byte counts in units of 2 mA, so 0x32 is shown as 100mA and 0xFA as 500mA.
  std::snprintf(maximum, sizeof maximum, "Maximum Current for Configuration Index %u: %umA", index,
                static_cast<uint32_t>(header[kMaxPower]) * 2);
  services.showMaximum(maximum);
  if (const RETURN_CODE rc = SuspendParentPort(log, services.port); rc < 0) {
    log.AbortLine("Couldn't Suspend Device Under Test. (Status = 0x%08X)", static_cast<uint32_t>(rc));
    return;
  }
  char prompt[256];
  std::snprintf(prompt, sizeof prompt,
                "Measure Suspended Current for configuration [%u] now.  Validate with Maximum Current value reported "
                "in Config %u Descriptor shown in the display window.\n\nHit OK to proceed",
                index, index);
  // The prompt stands between suspend and resume so that the operator can measure the current of
  // the suspended device.
  services.promptMeasurement(prompt);
  if (const RETURN_CODE rc = ResumeParentPort(log, services.port); rc < 0) {
    log.AbortLine("Couldn't Resume Device Under Test. (Status = 0x%08X)", static_cast<uint32_t>(rc));
  }
}

// std::to_string writes the index as a number, so index 1 reads "[1]"; appending the byte itself
// would add a control character.
std::string ConfiguredCurrentText(uint8_t index) {
  return "Measure Configured Current for configuration [" + std::to_string(index) +
         "] now.  Validate with Maximum Current value reported in Config Descriptor shown in the display window.  Hit "
         "OK to proceed";
}

}  // namespace hsdev
