// The PPM's notifications of connector events and its defaults: Connect
// Change notified for an attach and a detach only while enabled (TD 4.10);
// nothing at all notified after a PPM reset, nor after the bridge was
// detached and enumerated again (TD 4.11); PD Reset Complete notified for a
// partner's Hard Reset only while enabled (TD 4.12).
#include <string>

#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <corekit/exceptions.h>
#include <platform/clock.h>
#include <rigservices/device.h>

#include "bridge_internal.h"
#include "bridgetests/connector_event_tests.h"
#include "bridgetests/exports.h"
#include "bridgetests/ppm_tests.h"
#include "bridgetests/response_checks.h"

namespace {

// Runs three operator-assisted tests of whether the PPM reports an event while its notification is
// enabled and stays silent otherwise. Each exported function gives RunPpmTestFrame a title, a
// starting notification mask and a body, and the body works through the PpmTest it receives.
// Bodies change the enabled notifications between phases by reinitializing, by a PPM reset or by
// having the device reattached, so the order of phases matters.
constexpr uint16_t kCommandCompletedMask = 0x0001;
// Both event masks keep the Command Completed bit: 0x4001 is 0x4000 plus 0x0001, and 0x0081 is
// 0x0080 plus 0x0001. Going back to kCommandCompletedMask therefore drops just the event under
// test.
constexpr uint16_t kConnectChangeMask = 0x4001;
constexpr uint16_t kPdResetCompleteMask = 0x0081;
constexpr RETURN_CODE kOperatorAbortBit = 0x10000000;
constexpr int kAttach = 0;
constexpr int kDetach = 1;
constexpr int kAnyChange = 2;

// The text is passed as an argument to "%s", so a percent sign in it is not read as a format
// specifier.
void Info(CXhciHelper& helper, const char* text) { KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_INFO, "%s", text); }
void Error(CXhciHelper& helper, const char* text) {
  KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_ERROR, "%s", text);
}


// An attach or a detach the PPM must notify: the notification's CCI and the
// connector's status.
void ExpectConnectionChange(PpmTest& t, uint8_t connector, int changeType, const char* deviceWord) {
  SPPMCommonResponse notification{};
  SFullGetConnectorStatusResponse status{};
  // A negative result means there is no notification to judge, so the response checks are skipped
  // rather than run on zeroed structures.
  if (t.manager.PromptConnectionChange(notification, status, connector, changeType, true, deviceWord) < 0) {
    bridge::LogRow(t.helper, 183);
    return;
  }
  CheckPPMNotificationCCI(t.helper, notification, connector);
  // The change type becomes the expected connection state: true after an attach, false after a
  // detach.
  CheckConnectStatusChange(t.helper, status, changeType == kAttach);
}

// An attach or a detach the PPM must not notify.
void ExpectNoConnectionChange(PpmTest& t, uint8_t connector, int changeType) {
  SPPMCommonResponse notification{};
  SFullGetConnectorStatusResponse status{};
  // The same prompt as for an expected change, but with false for the expectation. No response
  // checks follow, as success here means that nothing arrived.
  if (t.manager.PromptConnectionChange(notification, status, connector, changeType, false, nullptr) < 0) {
    bridge::LogRow(t.helper, 183);
    bridge::LogRow(t.helper, 424);
  }
}

// Relies on the frame having enabled Connect Change. The connector is emptied first so that the
// attach is a real change, and the detach that follows leaves it empty again for the silent round.
void ConnectDisconnectBody(PpmTest& t, uint8_t connector) {
  Info(t.helper, "Connect/Disconnect notifications are turned ON.");
  CUIUpdate::DoUpdate(false, false);
  t.manager.EnsureConnectorDetached(connector);
  ExpectConnectionChange(t, connector, kAttach, nullptr);
  ExpectConnectionChange(t, connector, kDetach, nullptr);
  bridge::Reinitialize(t, kCommandCompletedMask);
  Info(t.helper, "Connect/Disconnect notifications are turned OFF.");
  CUIUpdate::DoUpdate(false, false);
  ExpectNoConnectionChange(t, connector, kAttach);
  ExpectNoConnectionChange(t, connector, kDetach);
}

// Covers two ways back to the defaults. The reset half has its own handler, so a failed reset is
// logged and the enumeration half still runs.
void DefaultNotificationsBody(PpmTest& t) {
  CXhciHelper& helper = t.helper;
  try {
    bridge::LogBold(helper, "\nChecking that Notifications are turned off after PPM Reset.");
    CUIUpdate::DoUpdate(false, false);
    SPPMCommonResponse response{};
    const SPPMCommandResult reset = t.manager.PPMReset(response);
    if (!reset.Succeeded())
      bridge::Throw("Command failed: status = <<0x%08X, 0x%08X, 0x%08X>, %s>", bridge::Code(std::get<0>(reset.status)),
                    bridge::Code(std::get<1>(reset.status)), bridge::Code(std::get<2>(reset.status)),
                    reset.acknowledged ? "true" : "false");
    CheckNotificationsDisabled(t.manager);
  } catch (const KXRunTimeException& e) {
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  }
  bridge::LogBold(helper, "\nChecking that Notifications are turned off after Device Enumeration.");
  bridge::ShowAndWait(helper, "Detach Device Under Test and then reattach it to the same port.\n\nPress 'OK' to continue.");
  // Must come after the operator has reattached the device, since it sets up the wrapper for the
  // newly enumerated bridge.
  if (t.device.ReInit(helper) < 0) {
    // The bridge is gone: nothing to reset.
    t.endWithoutReset = true;
    return;
  }
  // Has to precede the check: the manager was set up before the bridge was detached, and the check
  // listens through it.
  t.manager.RebindStatusEndpoint();
  CheckNotificationsDisabled(t.manager);
}

// Needs the frame's Connect Change mask for the first step, where the generator is attached, and
// then switches to PD Reset Complete for the resets themselves.
void HardResetBody(PpmTest& t, uint8_t connector) {
  CXhciHelper& helper = t.helper;
  Info(helper, "Connect/Disconnect notifications are enabled.");
  CUIUpdate::DoUpdate(false, false);
  // Asked before the operator is told to fetch any equipment. A bridge without Power Delivery ends
  // the test with a message and no error row.
  if (!t.manager.CheckPowerDeliverySupport()) {
    Info(helper, "This test requires the Device Under Test to support Power Delivery.");
    t.endWithoutReset = true;
    return;
  }
  bridge::ShowAndWait(helper, bridge::Titled("This test requires a device or fixture with which the tester can "
                                              "generate a PD Hard Reset on Connecter %u.\n\nPress OK to continue.",
                                              connector));
  t.manager.EnsureConnectorDetached(connector);
  SPPMCommonResponse notification{};
  SFullGetConnectorStatusResponse status{};
  // Throws instead of returning, because without a generator neither of the Hard Reset phases can
  // be carried out.
  if (t.manager.PromptConnectionChange(notification, status, connector, kAttach, true, "Hard Reset Generator") < 0) {
    bridge::LogRow(helper, 183);
    bridge::Throw("No Hard Reset Generator attached.");
  }
  CheckPPMNotificationCCI(helper, notification, connector);
  CheckConnectStatusChange(helper, status, true);

  bridge::Reinitialize(t, kPdResetCompleteMask);
  Info(helper, "PD Reset Complete notifications are turned ON.");
  CUIUpdate::DoUpdate(false, false);
  // Cleared so that the CCI and change bits left from the attach cannot pass for those of the Hard
  // Reset.
  notification = {};
  status = {};
  if (t.manager.PromptHardReset(notification, status, connector, true) < 0) {
    bridge::LogRow(helper, 180);
  } else {
    CheckPPMNotificationCCI(helper, notification, connector);
    // A notification alone is not enough: the connector's change bits must also name PD Reset
    // Complete, otherwise row 331 is logged.
    const bool complete = (status.wConnectorStatusChange & kStatusChangePdResetComplete) != 0;
    KXLogger::LogFormatted(helper.GetLogger(), complete ? TEST_STATUS_INFO : TEST_STATUS_ERROR,
                           "PD Reset Complete: %s.", complete ? "YES" : "NO");
    if (!complete) bridge::LogRow(helper, 331);
  }

  bridge::Reinitialize(t, kCommandCompletedMask);
  Info(helper, "PD Reset Complete notifications are turned OFF.");
  CUIUpdate::DoUpdate(false, false);
  notification = {};
  status = {};
  // The generator stays attached from the earlier phase; only the mask differs. The negative
  // result now gets row 424 as well, as in the silent connect and detach checks.
  if (t.manager.PromptHardReset(notification, status, connector, false) < 0) {
    bridge::LogRow(helper, 180);
    bridge::LogRow(helper, 424);
  }
}

}  // namespace

// Expects a PPM that has just been reset or enumerated, with no notification enabled since.
// Runtime exceptions are logged here and do not reach the caller, so whatever follows the call
// still runs.
void CheckNotificationsDisabled(COSPolicyManager& manager) {
  CXhciHelper& helper = manager.Helper();
  try {
    CUIUpdate::DoUpdate(false, false);
    Info(helper, "The PPM Should not return notification for Get Capability Command.");
    CUIUpdate::DoUpdate(false, false);
    _BRIDGE_PPM_COMMAND command;
    CBridgeDevWrapper::InitGetCapabilityCommandStruct(command);
    SFullGetCapabilityResponse response{};
    // Sent straight through the bridge wrapper so that the raw transfer result can be examined. A
    // timeout is the good outcome here, which means a passing run waits out kCommandTimeoutMs.
    // Completion is an error, and any other result throws because it proves neither.
    const AsyncTransferResult sent =
        manager.Bridge().SendPPMCommandRequest(manager.InterfaceNumber(), command, sizeof command, &response,
                                               sizeof response, COSPolicyManager::kCommandTimeoutMs);
    if (AsyncTransferCompleted(sent)) {
      Error(helper, "PPM Responded to Get Capability Command.");
      bridge::LogRow(helper, 422);
    } else if (!AsyncTransferTimeout(sent)) {
      bridge::Throw("Get Capability Command failed: status = <0x%08X, 0x%08X, 0x%08X>", bridge::Code(std::get<0>(sent)),
                    bridge::Code(std::get<1>(sent)), bridge::Code(std::get<2>(sent)));
    } else {
      Info(helper, "PPM did not respond to Get Capability Command (as expected).");
    }
    Info(helper, "\nThe PPM Should not return notification for Connection Status change.");
    SPPMCommonResponse notification{};
    SFullGetConnectorStatusResponse status{};
    const RETURN_CODE changed =
        manager.PromptConnectionChange(notification, status, kAnyConnector, kAnyChange, false, nullptr);
    // Separates an operator abort from a PPM that spoke up, as both are negative. As 32-bit
    // values, 0x90000000 has the abort bit and throws, while 0x80000000 lacks it and is logged as
    // an unwanted notification.
    if (changed < 0 && (changed & kOperatorAbortBit) != 0)
      bridge::Throw("Unable to listen for Device Connection (status = 0x%08X).", bridge::Code(changed));
    if (changed < 0) {
      Error(helper, "PPM Responded with an Asynchronous Notification.");
      bridge::LogRow(helper, 422);
      bridge::LogRow(helper, 424);
    } else {
      Info(helper, "PPM Did not respond with an Asynchronous Notification (as expected).");
    }
  } catch (const KXRunTimeException& e) {
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  }
}

// The options and the lambda both refer to this function's own connector parameter, so a change
// made through the pointer would be seen by the body. The parameter and the title string live
// until the frame returns.
KX_EXTERN_C TEST_STATUS Bridge_TD_4_10_ConnectDisconnectTest(tagKX_IOPTRS* context, uint8_t state, uint8_t configIndex,
                                                            uint8_t connector) {
  PpmFrameOptions options;
  options.connector = &connector;
  options.closePrompt = true;
  const std::string title = bridge::Titled("TD 4.10 Connect/Disconnect Test - Connector %u", connector);
  return RunPpmTestFrame(
      context, state, configIndex, title.c_str(), kConnectChangeMask,
      [&connector](PpmTest& t) { ConnectDisconnectBody(t, connector); }, options);
}

// Starts with Command Completed enabled, so the silence checked after the reset shows that the
// reset turned it off. No connector is set, as the check listens on any of them.
KX_EXTERN_C TEST_STATUS Bridge_TD_4_11_DefaultNotificationsTest(tagKX_IOPTRS* context, uint8_t state,
                                                               uint8_t configIndex) {
  return RunPpmTestFrame(context, state, configIndex, "TD 4.11 Default Notifications Test", kCommandCompletedMask,
                         DefaultNotificationsBody, PpmFrameOptions{});
}

// Starts from the Connect Change mask, not the PD Reset Complete one, because the body first waits
// for the generator's attach to be notified.
KX_EXTERN_C TEST_STATUS Bridge_TD_4_12_HardResetTest(tagKX_IOPTRS* context, uint8_t state, uint8_t configIndex,
                                                    uint8_t connector) {
  PpmFrameOptions options;
  options.connector = &connector;
  options.closePrompt = true;
  const std::string title = bridge::Titled("TD 4.12 Hard Reset Test - Connector %u", connector);
  return RunPpmTestFrame(
      context, state, configIndex, title.c_str(), kConnectChangeMask,
      [&connector](PpmTest& t) { HardResetBody(t, connector); }, options);
}
