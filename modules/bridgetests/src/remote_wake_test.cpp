// TD 5.2: remote wake of a bridge on a connector event. The PPM notifies the
// chosen event; the bridge is suspended by the remote-wake procedure (the USB
// 3 one above high speed, the USB 2 one below) while a read of its next
// notification is pending, the operator causes the event, and the bridge
// must wake (remote wake enabled) or stay asleep (disabled). Afterwards the
// device must answer again and the PPM is reset.
#include <cstdio>
#include <string>

#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <corekit/exceptions.h>
#include <probeservices/config_descriptor.h>
#include <probeservices/device_state.h>
#include <probeservices/xhci_helper.h>
#include <probeservices2/usb2_helper.h>
#include <rigservices/device.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>
#include <rigservices/ts_interface.h>
#include <rigservices/xhci_ts_interface.h>

#include "bridge_internal.h"
#include "bridgetests/bridge_device.h"
#include "bridgetests/connector_selection.h"
#include "bridgetests/exports.h"
#include "bridgetests/policy_manager.h"
#include "bridgetests/remote_wake_test.h"

namespace {

constexpr uint8_t kPpmSupported = 0x01;
constexpr uint16_t kCommandCompletedMask = 0x0001;
constexpr uint8_t kPdResetCompleteEvent = 7;
constexpr uint8_t kPowerDirectionEvent = 12;
constexpr uint8_t kConnectChangeEvent = 14;
constexpr size_t kNotificationBytes = 12;
constexpr uint32_t kNotificationWaitMs = 15000;
constexpr uint32_t kCancelWaitMs = 1000;

void Info(CXhciHelper& helper, const char* text) { KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_INFO, "%s", text); }

// The notification read of the test on its event; one still pending when it
// goes is cancelled and waited for, so the stack never completes into a
// buffer or event that is gone.
struct NotificationRead {
  explicit NotificationRead(CTSInterface* iface) { event.InitializeManualReset(iface); }
  NotificationRead(const NotificationRead&) = delete;
  NotificationRead& operator=(const NotificationRead&) = delete;
  ~NotificationRead() { bridge::CancelRead(event); }
  uint8_t buffer[kNotificationBytes] = {};
  CTSEvent event;
};

// What the remote-wake procedure needs of the run.
struct WakeRun {
  CBridgeXhciHelper& helper;
  tagKX_IOPTRS* context;
  uint8_t iface;
  uint8_t configIndex;
  uint8_t configValue;
  bool enabled;
  uint32_t waitTime;
};

// Runs the procedure for the bridge's speed and its clean-up with the bridge
// wait; the wait's result (negative: no notification came).
RETURN_CODE RunRemoteWakeProcedure(WakeRun& w, NotificationRead& read, const std::string& description) {
  const _USB_DEVICE_SPEED speed = w.helper.SafeGetUsbDeviceSpeed(nullptr);
  // Over USB 2 remote wake stays armed in both runs and the run's setting
  // says whether a wake is due: with it disabled the PPM notifies the event
  // to nobody (only Command Completed is enabled), so the bridge has no
  // reason to wake. The USB 3 procedure expects a wake whenever it arms
  // function remote wake, so there the run's setting arms or disarms it.
  if (speed > UsbHighSpeed) {
    w.helper.PerformRemoteWakeTestUSB3(w.enabled, true, w.iface, w.waitTime, description.c_str());
    return std::get<0>(w.helper.CleanupRemoteWakeUSB3(true, read.event, w.iface));
  }
  CPort* parentPort = nullptr;
  {
    CUsb2XhciHelper usb2(w.context);
    usb2.PerformRemoteWakeTestUSB2(true, w.enabled, parentPort, w.configIndex, w.configValue, w.waitTime,
                                   description.c_str());
  }
  CUsb2XhciHelper usb2(w.context);
  // The clean-up gives (the port's resume, the bridge wait).
  return usb2.CleanupRemoteWakeUSB2(true, w.enabled, true, read.event, parentPort).second;
}

// Steps 4 to 11: the PPM readied for the event, the read armed, the
// procedure and its clean-up. The bridge wait's result, 0 when the steps
// broke off; false when the test ends here (no Power Delivery).
bool WakeOnEvent(WakeRun& w, COSPolicyManager& manager, CBridgeDevWrapper& device, CTSInterface& iface,
                 NotificationRead& read, uint8_t connector, uint8_t wakeEvent, RETURN_CODE& notification) {
  notification = 0;
  try {
    const std::optional<uint16_t> mask = WakeNotificationMask(wakeEvent, w.enabled);
    if (!mask) bridge::Throw("Unknown Notification Enable bit: %u.", static_cast<unsigned>(wakeEvent));
    _PPM_NOTIFICATION_ENABLE enable{};
    enable.wMask = *mask;
    if (!manager.InitializePPM(enable)) bridge::Throw("PPM Initialization failed.  Skipping...");
    if (WakeNeedsPowerDelivery(wakeEvent, w.enabled) && !manager.CheckPowerDeliverySupport()) {
      Info(w.helper, "This test requires the Device Under Test to support Power Delivery.");
      return false;
    }
    // The wrapper holds its status endpoint from its construction on.
    CXhciHelper::StartWaitForAsyncBridgeNotification(*device.StatusEndpoint(), iface, read.buffer, sizeof read.buffer,
                                                     read.event, kNotificationWaitMs);
    const auto action = WakeEventActions().find(wakeEvent);
    if (action == WakeEventActions().end()) {
      // Only a run with remote wake disabled gets here: there is nothing to
      // ask the operator for, so the procedure cannot run.
      KXLogger::LogFormatted(w.helper.GetLogger(), TEST_STATUS_ERROR,
                             "Unknown wake event %u: remote wake procedure not run.", static_cast<unsigned>(wakeEvent));
      bridge::CancelRead(read.event);
      return true;
    }
    char description[96];
    std::snprintf(description, sizeof description, "%s on Connector %u", action->second.c_str(),
                  static_cast<unsigned>(connector));
    notification = RunRemoteWakeProcedure(w, read, description);
  } catch (const KXRunTimeException& e) {
    w.helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
    notification = 0;
  }
  return true;
}

// Steps 16 and 17: the closing reset, with one re-enumeration and retry.
void ResetWithRetry(CXhciHelper& helper, CBridgeDevWrapper& device) {
  Info(helper, "\nResetting USB Type-C\u2122 Bridge.");
  SPPMCommonResponse response{};
  const AsyncTransferResult first = device.PPMCommandPPMReset(device.GetBridgeInterfaceNumber(), response);
  if (AsyncTransferCompleted(first)) return;
  KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_ERROR, "Command status = (0x%08X, 0x%08X, 0x%08X).",
                         bridge::Code(std::get<0>(first)), bridge::Code(std::get<1>(first)),
                         bridge::Code(std::get<2>(first)));
  KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_ABORT, "%s",
                         "PPM Reset Command did not succeed.  Re-enumerating...");
  device.ReInit(helper);
  Info(helper, "\nResetting USB Type-C\u2122 Bridge.");
  CUIUpdate::DoUpdate(false, false);
  response = {};
  const AsyncTransferResult second = device.HasTransferMgr()
                                         ? device.PPMCommandPPMReset(device.GetBridgeInterfaceNumber(), response)
                                         : BridgeNothingRan();
  if (AsyncTransferCompleted(second)) return;
  LogPPMCommandStatus(helper, second);
  bridge::Throw("PPM Reset Command did not succeed. Exiting.");
}

// Steps 3 to 18 on a bridge with a PPM.
void RemoteWakeBody(WakeRun& w, CBridgeDevWrapper& device, CTSInterface& iface, uint8_t connector, uint8_t wakeEvent) {
  COSPolicyManager manager(w.helper, device, device.GetBridgeInterfaceNumber());
  NotificationRead read(&iface);
  RETURN_CODE notification = 0;
  if (!WakeOnEvent(w, manager, device, iface, read, connector, wakeEvent, notification)) return;
  bridge::ClosePrompt(w.helper);
  bool resumed = true;
  if (bridge::Failed(notification) && bridge::Failed(bridge::CancelReadWithin(read.event, kCancelWaitMs)))
    resumed = false;
  Info(w.helper, "Confirm that we have the DUT back by getting the DeviceDescriptor.");
  CUIUpdate::DoUpdate(false, false);
  _USB_DEVICE_DESCRIPTOR descriptor{};
  const RETURN_CODE readBack = w.helper.GetDeviceDescriptor(descriptor);
  if (bridge::Failed(readBack)) {
    KXLogger::LogFormatted(w.helper.GetLogger(), TEST_STATUS_ABORT, "GET_DESCRIPTOR(device) failed. (status = 0x%08X)",
                           bridge::Code(readBack));
    resumed = false;
  } else {
    Info(w.helper, "GET_DESCRIPTOR(device) succeeded.");
  }
  if (!resumed) {
    KXLogger::LogFormatted(w.helper.GetLogger(), TEST_STATUS_ERROR, "%s",
                           "Device Under Test did not successfully resume. Re-enumerating...");
    if (bridge::Failed(device.ReInit(w.helper))) return;
  }
  ResetWithRetry(w.helper, device);
}

}  // namespace

const char* GetWakeEventTitle(uint8_t wakeEvent) {
  const auto name = WakeEventNames().find(wakeEvent);
  return name == WakeEventNames().end() ? "" : name->second.c_str();
}

std::string RemoteWakeTestTitle(uint8_t wakeEvent, bool remoteWakeEnabled, uint8_t connector) {
  const std::string word = GetWakeEventTitle(wakeEvent);
  const bool named = !word.empty();
  char title[160];
  std::snprintf(title, sizeof title, "TD 5.2 Remote Wake %s %s%s%s- Connector %u",
                remoteWakeEnabled ? "Enabled" : "Disabled", named ? "- " : "", word.c_str(), named ? " " : "",
                static_cast<unsigned>(connector));
  return title;
}

std::optional<uint16_t> WakeNotificationMask(uint8_t wakeEvent, bool remoteWakeEnabled) {
  if (!remoteWakeEnabled) return kCommandCompletedMask;
  switch (wakeEvent) {
    case kPdResetCompleteEvent:
    case kPowerDirectionEvent:
    case kConnectChangeEvent:
      return static_cast<uint16_t>(kCommandCompletedMask | 1u << wakeEvent);
    default:
      return std::nullopt;
  }
}

bool WakeNeedsPowerDelivery(uint8_t wakeEvent, bool remoteWakeEnabled) {
  return !remoteWakeEnabled || wakeEvent != kConnectChangeEvent;
}

KX_EXTERN_C TEST_STATUS Bridge_TD_5_02_RemoteWakeTest(tagKX_IOPTRS* context, uint8_t state, uint8_t configIndex,
                                                     uint8_t connector, uint8_t /*unused*/, uint8_t wakeEvent,
                                                     int32_t remoteWakeEnabled, uint32_t waitTime) {
  CBridgeXhciHelper helper(context);
  const CExceptionSwitch abortThrows;
  try {
    const std::string title = RemoteWakeTestTitle(wakeEvent, remoteWakeEnabled != 0, connector);
    uint8_t configValue = 0;
    CTSInterface* iface =
        bridge::PrepareBridgeTest(helper, state, configIndex, title.c_str(), &connector, true, configValue);
    CBridgeDevWrapper device(context, configIndex);
    if ((device.GetCapabilityDescriptor().bmAttributes & kPpmSupported) == 0) {
      Info(helper, "Bridge Interface does not support PPM.  Skipping Test.");
      return helper.StopTest();
    }
    WakeRun run{helper, context, device.GetBridgeInterfaceNumber(), configIndex, configValue, remoteWakeEnabled != 0,
                waitTime};
    RemoteWakeBody(run, device, *iface, connector, wakeEvent);
  } catch (const KXRunTimeException& e) {
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  } catch (RETURN_CODE code) {
    helper.TranslateTestStatus(code);
  }
  return helper.StopTest();
}
