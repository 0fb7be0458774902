// TD 9.12, the remote wakeup test of a USB 2 device for one configuration:
// the device, armed or disarmed, must wake its suspended parent port when
// the operator presses its wake button, or must not. A USB Type-C bridge is
// armed to report its wake notification first and armed again after.
#include <array>
#include <cstring>
#include <exception>
#include <span>

#include <benchcore/Logger.h>
#include <benchcore/UserInput.h>
#include <checkkit/helper_check_log.h>
#include <corekit/exceptions.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/typec_bridge.h>
#include <probeservices2/usb2_helper.h>
#include <rigservices/device.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>
#include <rigservices/ts_interface.h>

#include "hsdevtests/checks.h"
#include "hsdevtests/exports.h"
#include "test_frame.h"

namespace hsdev {

namespace {

// Runs one remote wakeup attempt and leaves a Type-C bridge armed for what follows. The run first
// passes gates on the device and then on the configuration header, and ends with a line of
// information where the test does not apply. Past them the order is fixed: arm the bridge if there
// is one, attempt the wake, clean up, and recover the bridge if its read is still pending. The
// export supplies these steps as lambdas over its own helper, event and bridge record, which must
// outlive the run, and returns what the logger collected.
constexpr uint8_t kRemoteWakeAttribute = 0x20;  // bmAttributes bit 5
constexpr uint32_t kBridgeReadEndMs = 5000;
constexpr RETURN_CODE kWaitTimedOut = static_cast<RETURN_CODE>(0x80005001u);
constexpr uint32_t kRowConfigurationDescriptor = 4;

}  // namespace

void RunRemoteWakeupTest(checkkit::CheckLog& log, uint8_t index, bool enabled, const RemoteWakeupTestServices& s) {
  if (!s.remoteWakeCapable) {
    log.Info("The device does not support remote wakeup\n");
    return;
  }
  if (s.hub) {
    log.Info("Please run the hub tests to perform remote wakeup test on this hub\n");
    return;
  }
  if (s.complianceDevice) {
    log.Info("Test Compliance devices are not required to support user-accessible remote wakeup.");
    return;
  }
  std::array<uint8_t, 9> header{};
  if (const RETURN_CODE rc = s.readHeader(index, header); checkkit::RequestFailed(rc)) {
    log.Error("Unable to retrieve Configuration Descriptor. (status = 0x%08X).", static_cast<uint32_t>(rc));
    log.AssertUsb2(kRowConfigurationDescriptor);
    return;
  }
  // Byte 7 is bmAttributes: 0xA0 has bit 5 set and goes on, 0x80 does not and is skipped without a
  // failure.
  if ((header[7] & kRemoteWakeAttribute) == 0) {
    log.Info("This configuration does not support remote wake up.  Test skipped\n");
    return;
  }
  if (s.bridge()) {
    s.armBridge();
    // A failure collected so far, from the arming or from before it, ends the run before the wake
    // is attempted.
    if (!s.collectedPasses()) return;
  }
  // The verdict is in what the procedure logged (rows 90 and 89).
  s.perform(enabled, header[5]);
  const std::pair<RETURN_CODE, RETURN_CODE> cleaned = s.cleanup(s.bridgeArmed());
  // The device may have changed in the clean-up: it is asked again.
  if (!s.bridge() || cleaned.second >= 0) return;
  s.cancelBridgeRead();
  // The cancelled read gets 5000 ms to end. Any result but the time-out code finishes the test
  // here, and a time-out goes on to the re-enumeration.
  if (s.waitBridgeRead(kBridgeReadEndMs) != kWaitTimedOut) return;
  s.resetEvent();
  RETURN_CODE found = s.reEnumerate(TEST_STATUS_WARNING);
  // The first attempt is given the warning status for its failure and the second the error status,
  // so one miss alone need not fail the test.
  if (checkkit::RequestFailed(found)) found = s.reEnumerate(TEST_STATUS_ERROR);
  if (checkkit::RequestFailed(found)) throw KXRunTimeException("Unable to re-enumerate Device Under Test.");
  s.armBridge();
}

}  // namespace hsdev

using namespace hsdev;

KX_EXTERN_C TEST_STATUS DFW_9_12_RemoteWakeupTest_USB2(tagKX_IOPTRS* context, uint8_t index, uint8_t enabled,
                                                       uint32_t promptTimeoutMs) {
  CUsb2XhciHelper helper(context);
  CXhciTestServices* services = nullptr;
  CDevice* device = nullptr;
  KXLogger* logger = nullptr;
  CUserInput* input = nullptr;
  // The pointers filled in here are used unchecked further down, so a status that does not pass
  // returns before the title is shown.
  const TEST_STATUS status = helper.ValidatePointersXhci(services, device, logger, input);
  if (!TestStatusPassed(status)) return status;
  AskConfigurationIndex(context, logger, index);
  StartTitled(*logger, "TD 9.12 - Remote Wakeup Test (Configuration Index %d) - %s:", index,
              enabled != 0 ? "Enabled" : "Disabled");

  // The record is released after the event, whose destruction ends a read
  // still pending on the record's endpoint.
  TypeCBridgeState record = EmptyTypeCBridgeState();
  std::array<unsigned char, 8> notification{};
  CTSEvent event;
  CTSInterface* iface = nullptr;
  try {
    iface = services->GetTSInterface();
  } catch (const std::exception&) {
    iface = nullptr;  // no controller chosen: nothing can be armed on the event
  }
  event.InitializeManualReset(iface);
  // The wake and the clean-up share this one variable by reference; separate copies in their
  // lambdas would cut the link between the two steps.
  CPort* parentPort = nullptr;

  checkkit::HelperCheckLog log(helper);
  RemoteWakeupTestServices s;
  s.remoteWakeCapable = device->IsRemoteWakeUpCapable();
  s.hub = device->IsHubDevice();
  s.complianceDevice = device->IsTestDevice();
  s.readHeader = [&helper](uint8_t configIndex, std::span<uint8_t, 9> header) {
    _USB_CONFIGURATION_DESCRIPTOR read{};
    const RETURN_CODE rc = checkkit::RequireBytes(
        KXCommon_GetConfigDescriptor(read, static_cast<uint16_t>(header.size()), configIndex, helper.GetDevice(),
                                     false),
        static_cast<uint32_t>(header.size()));
    // The copy is made even after a failed read: the source starts zeroed, and the caller returns
    // on a failed result before it looks at the header.
    std::memcpy(header.data(), &read, header.size());
    return rc;
  };
  // The helper is asked at each call because its device can be replaced during the run; no device
  // counts as no bridge.
  s.bridge = [&helper] { return helper.GetDevice() != nullptr && helper.GetDevice()->IsUSBTypeCBridgeDevice(); };
  s.armBridge = [&] {
    helper.InitializeTypeCBridgeForRemoteWakeUSB2(index, event, record, notification.data(), notification.size());
  };
  s.collectedPasses = [logger] { return TestStatusPassed(logger->TestStatus()); };
  s.perform = [&](bool armed, uint8_t configValue) {
    helper.PerformRemoteWakeTestUSB2(armed, true, parentPort, index, configValue, promptTimeoutMs, nullptr);
  };
  // The arming fills the record, and its second element tells the clean-up whether there is
  // something to take down.
  s.bridgeArmed = [&record] { return static_cast<bool>(std::get<1>(record)); };
  s.cleanup = [&](bool bridgeArmed) {
    return helper.CleanupRemoteWakeUSB2(enabled != 0, true, bridgeArmed, event, parentPort);
  };
  s.cancelBridgeRead = [&event, iface] {
    if (iface != nullptr) iface->CancelIo(event.GetOverlapped());
  };
  s.waitBridgeRead = [&event](uint32_t ms) { return event.WaitOnEvent(ms); };
  s.resetEvent = [&event] { event.ResetEvent(); };
  s.reEnumerate = [&helper, index](TEST_STATUS failureStatus) {
    return helper.ReEnumerateAllAndFindDeviceAtRouteString(index, failureStatus);
  };
  RunRemoteWakeupTest(log, index, enabled != 0, s);
  return logger->StopTest();
}
