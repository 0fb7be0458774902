// TD 9.24 (U1 and U2), TD 9.25 (deferred packets) and the current-measurement
// steps and prompts, on the device under test and its parent port.
#include <cstdio>
#include <string>

#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <checkkit/helper_check_log.h>
#include <platform/clock.h>
#include <probeservices/port_helpers.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>
#include <rigservices/port.h>

#include "parent_port.h"
#include "ssdevtests/exports.h"
#include "ssdevtests/link_power.h"
#include "test_frame.h"

using namespace ssdev;

namespace {

// After a failed or aborted run the parent port rejects U1 and U2 again, so
// that the next test starts from a quiet link.
void ClearParentPortTimers(CXhciHelper& helper, TEST_STATUS status) {
  // A run without the FAIL or ABORT bit leaves here, so the port's timers keep whatever the tests
  // set. The mask matters because callers OR 1 into the status, so it is not zero even after a
  // pass.
  if ((status & (TEST_STATUS_FAIL | TEST_STATUS_ABORT)) == 0) return;
  CPort* port = ParentPortOfDut(helper);
  if (port == nullptr) return;
  checkkit::HelperCheckLog log(helper);
  // The two timers are cleared independently: a failure on U1 is logged and U2 is still tried.
  if (port->SetPortFeature(PortFeature(kPortU1Timeout), 0, 0, nullptr) < 0)
    log.Error("Clearing the U1 Timer register of the parent port of the device failed\n");
  if (port->SetPortFeature(PortFeature(kPortU2Timeout), 0, 0, nullptr) < 0)
    log.Error("Clearing the U2 Timer register of the parent port of the device failed\n");
}

// The bit is cleared only when it is set, so the log line appears only when there was a change to
// clear.
void ClearLinkStateChange(checkkit::HelperCheckLog& log, CPort& port) {
  if (!PortBitSet(port, kQueryLinkStateChange)) return;
  log.Info("Clearing Port Link State Change bit\n");
  port.ClearPortFeature(PortFeature(kCPortLinkState), static_cast<unsigned char>(0));
}

// Runs the subtests, then re-enumerates whatever their result, because they can leave U1/U2
// settings on the device. A missing parent port at the start aborts before the link is touched.
TEST_STATUS RunU1U2Tests(CXhciHelper& helper, uint8_t index) {
  checkkit::HelperCheckLog log(helper);
  CPort* port = ParentPortOfDut(helper);
  if (port == nullptr) {
    log.AbortLine("Unable to get the parent port for the device\n");
    return kAbortedStart;
  }
  // These services hold a plain pointer to this port object, so they must not be used after the
  // re-enumeration below; the port is looked up again instead.
  const LinkPowerServices rig = ParentPortServices(helper, *port);
  TEST_STATUS result = RunU1U2SubTests(log, rig);
  log.Info("\nRe-enumerating device to make sure that all U1/U2 settings are cleared\n");
  if (helper.ReEnumerateAllAndFindDeviceAtRouteString(index, TEST_STATUS_FAIL) < 0)
    log.Error("Device failed to re-enumerate\n");
  // The device object may be a new one now.
  port = ParentPortOfDut(helper);
  if (port == nullptr) {
    // ABORT is added to the subtest bits rather than replacing them, so a failure already found is
    // still reported.
    result |= TEST_STATUS_ABORT;
    log.AbortLine("Unable to get the parent port for the device\n");
    return result;
  }
  ClearLinkStateChange(log, *port);
  return result;
}

// Unlike the U1/U2 run, this one re-enumerates only after a failure or abort; a pass leaves the
// device object as it was. The returned status is that of the cycles alone, and trouble in the
// re-enumeration shows up in the log.
TEST_STATUS TestDeferredPacketCycles(CXhciHelper& helper) {
  checkkit::HelperCheckLog log(helper);
  CPort* port = ParentPortOfDut(helper);
  if (port == nullptr) {
    log.AbortLine("Unable to get the parent port for the device\n");
    return kAbortedStart;
  }
  const LinkPowerServices rig = ParentPortServices(helper, *port);
  const TEST_STATUS status = RunDeferredPacketCycles(log, rig);
  // The change bit is cleared while the port used for the cycles is still at hand, before any
  // re-enumeration.
  ClearLinkStateChange(log, *port);
  const bool passed = (status & (TEST_STATUS_FAIL | TEST_STATUS_ABORT)) == 0;
  if (!passed) {
    log.Info("\nRe-enumerating device \n");
    RETURN_CODE result = 0;
    CDevice* device = port->ReEnumerate(true, &result, false, false);
    // The helper has to get the new device before anything else asks for it:
    // ClearParentPortTimers, which the caller runs next, finds the port through the helper's
    // device. With a null device it finds no port and does nothing.
    helper.SetDevice(device);
    if (result < 0) {
      log.Error("Device failed to re-enumerate\n");
      helper.PrintErrorDetail(result, TEST_STATUS_FAIL);
    }
  }
  return status;
}

}  // namespace

KX_EXTERN_C TEST_STATUS DFW_9_24_U1U2Test(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  CXhciHelper helper(context);
  uint8_t value = 0;
  TEST_STATUS status = kAbortedStart;
  if (Start(helper, index, value, state, "TD 9.24 U1 U2 Test", kAnyDevice) >= 0) {
    // ORing in 1, the value the prompt steps return, keeps any FAIL or ABORT bits. If Start fails,
    // this block is skipped and StopTest gets kAbortedStart.
    status = RunU1U2Tests(helper, index) | 1;
    ClearParentPortTimers(helper, status);
  }
  return helper.StopTest(status);
}

KX_EXTERN_C TEST_STATUS DFW_9_25_DeferredPacketTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  CXhciHelper helper(context);
  uint8_t value = 0;
  if (Start(helper, index, value, state, "TD 9.25 Deferred Packet Test", kAnyDevice) < 0)
    return helper.StopTest(kAbortedStart);
  CDevice* device = helper.GetDevice();
  // A route string of zero means no hub lies between the root port and the device. The skip ends
  // with status 1, not a failure, and happens before the link is touched. A null device is not
  // skipped: it goes on and aborts for want of a parent port.
  if (device != nullptr && device->GetRouteString() == 0) {
    checkkit::HelperCheckLog(helper).Info(
        "The device is connected at the root port. \nThis test is only run behind an Enhanced SS hub.  \n"
        "Skipping test.\n");
    return helper.StopTest(1);
  }
  const TEST_STATUS status = TestDeferredPacketCycles(helper) | 1;
  ClearParentPortTimers(helper, status);
  return helper.StopTest(status);
}

// ---------------------------------------------------------------- current measurement

namespace {

// Without a context or user input nothing is shown and no error is raised; the message steps below
// return 1 in either case.
void Prompt(tagKX_IOPTRS* context, const std::string& text, uint32_t timeout) {
  if (context == nullptr || context->pUserInput == nullptr) return;
  context->pUserInput->DisplayInfoToUser(text.c_str(), timeout, true, nullptr, nullptr, nullptr);
}

// For "U1", 2 and "  Hit OK to proceed" this gives "Measure U1 Current for configuration [2] now.
// Hit OK to proceed". snprintf cuts anything beyond 159 characters, so only short endings belong
// in the after argument.
std::string ForConfiguration(const char* what, uint8_t number, const char* after) {
  char text[160];
  std::snprintf(text, sizeof text, "Measure %s Current for configuration [%u] now.%s", what, number, after);
  return text;
}

// Shared by the Set and Resume steps, which differ only in direction. Both the device and its
// parent port must be present before the link is moved.
RETURN_CODE MoveDutLink(CXhciHelper& helper, uint8_t kind, LinkDirection direction) {
  checkkit::HelperCheckLog log(helper);
  if (helper.GetDevice() == nullptr) {
    log.Error("Cannot find device\n");
    return static_cast<RETURN_CODE>(TEST_STATUS_FAIL);
  }
  CPort* port = ParentPortOfDut(helper);
  if (port == nullptr) {
    log.Error("Unable to get parent port\n");
    return static_cast<RETURN_CODE>(TEST_STATUS_FAIL);
  }
  const LinkPowerServices rig = ParentPortServices(helper, *port);
  return MoveLinkForMeasurement(log, rig, kind, direction);
}

}  // namespace

KX_EXTERN_C TEST_STATUS DFW_DisplayCheckUnconfiguredCurrentMessage(tagKX_IOPTRS* context) {
  Prompt(context, "Measure Unconfigured Current now.  Hit OK to proceed", 15000);
  return 1;
}

KX_EXTERN_C TEST_STATUS DFW_DisplayCheckConfiguredCurrentMessage(tagKX_IOPTRS* context, uint8_t configuration) {
  // A null context or device counts as not a hub and selects the single-descriptor hint.
  const bool hub = context != nullptr && context->pDevice != nullptr && context->pDevice->IsHubDevice();
  const char* hint = hub ? "  Validate with the sum of the Maximum Current as reported in the Enhanced SS Configuration "
                           "Descriptor and the Maximum Current as reported in the USB 2.0 Configuration Descriptor"
                         : "  Validate with Maximum Current value reported in Config Descriptor shown in the display "
                           "window.";
  // The hint is appended to the finished string because the hub text alone is longer than the
  // buffer in ForConfiguration and would be cut.
  Prompt(context, ForConfiguration("Configured", configuration, "") + hint + "\n\nHit OK to proceed.",
         kx::platform::kInfinite);
  return 1;
}

KX_EXTERN_C TEST_STATUS DFW_DisplayCheckU1CurrentMessage(tagKX_IOPTRS* context, uint8_t configuration) {
  Prompt(context, ForConfiguration("U1", configuration, "  Hit OK to proceed"), kx::platform::kInfinite);
  return 1;
}

KX_EXTERN_C TEST_STATUS DFW_DisplayCheckU2CurrentMessage(tagKX_IOPTRS* context, uint8_t configuration) {
  Prompt(context, ForConfiguration("U2", configuration, "  Hit OK to proceed"), kx::platform::kInfinite);
  return 1;
}

KX_EXTERN_C TEST_STATUS DFW_DisplayCheckSuspendCurrentMessage(tagKX_IOPTRS* context, uint8_t configuration) {
  Prompt(context, ForConfiguration("Suspend(U3)", configuration, "  Hit OK to proceed"), kx::platform::kInfinite);
  return 1;
}

KX_EXTERN_C TEST_STATUS DFW_CurrentMeasurement_SetU1U2U3(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                         uint8_t kind) {
  CXhciHelper helper(context);
  uint8_t value = 0;
  RETURN_CODE result = Start(helper, index, value, state, "Current Measurement Test\n", kAnyDevice);
  // The link moves only after Start has succeeded; otherwise its negative result goes straight to
  // the failed status.
  if (result >= 0) result = MoveDutLink(helper, kind, LinkDirection::Set);
  return helper.StopTest(result < 0 ? kFailed : 1);
}

// The state and index arguments are ignored and Start is not called: this step works on the device
// already in the context.
KX_EXTERN_C TEST_STATUS DFW_CurrentMeasurement_ResumeU1U2U3(tagKX_IOPTRS* context, uint8_t, uint8_t, uint8_t kind) {
  CXhciHelper helper(context);
  static constexpr const char* kTitles[] = {"Unknown", "Current Measurement Test: U1", "Current Measurement Test: U2",
                                            "Current Measurement Test:  Suspend"};
  // Kinds above 3 take the "Unknown" title, so 7 reads entry 0 and not past the array. The kind
  // itself is passed on unchanged.
  helper.StartTest(kTitles[kind <= 3 ? kind : 0]);
  const RETURN_CODE result = MoveDutLink(helper, kind, LinkDirection::Resume);
  return helper.StopTest(result < 0 ? kFailed : 1);
}
