// The procedures the bridge tests share beyond single commands: the device's
// way to its configured state, the PPM's recovery after a failed step, the
// Power Delivery questions, and the check that a command cannot be cancelled.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <corekit/exceptions.h>
#include <platform/clock.h>
#include <platform/devio.h>
#include <platform/event.h>
#include <probeservices/device_state.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>
#include <rigservices/ts_interface.h>

#include "bridge_internal.h"
#include "bridgetests/policy_manager.h"
#include "bridgetests/ppm_tests.h"
#include "bridgetests/response_checks.h"

namespace {

constexpr uint32_t kStatePauseMs = 100;
constexpr uint32_t kTimeoutMs = COSPolicyManager::kCommandTimeoutMs;
constexpr uint32_t kPowerDeliveryBit = 1u << 2;
// Stands for no selection. As it is larger than the size of the list, the range test in
// GetConnectorPDRoles treats it like a refusal.
constexpr uint32_t kNoChoice = 0xFFFFFFFFu;

// Bit 0 is the sole bit set. The tests use this mask to start from a PPM that has been asked for
// command completions and no other notifications.
_PPM_NOTIFICATION_ENABLE CommandCompletedOnly() {
  _PPM_NOTIFICATION_ENABLE mask{};
  mask.wMask = 0x0001;
  return mask;
}

}  // namespace

// Ends a read that is still pending, so that its buffer and event can go out of scope. A request
// with another status is left alone, because waiting for one that was never started could block
// for good.
void bridge::CancelRead(CTSEvent& event) {
  const bool inFlight = event.GetOverlapped()->status.load() == kx::platform::devio::kErrorIoPending;
  if (!inFlight) return;
  if (CTSInterface* iface = event.GetInterface()) iface->CancelIo(event.GetOverlapped());
  // A cancel only asks for the end of the request. The wait, without a time limit, makes sure the
  // request has really finished before the caller gives up the memory it writes to.
  event.WaitOnEvent(kx::platform::kInfinite);
}

void bridge::ClosePrompt(CXhciHelper& helper) {
  if (CUserInput* input = helper.UserInput()) input->TerminateDialog();
}

// Blocks without a time limit until the dialog is done. With no user input object it returns at
// once, so returning does not prove that anyone has seen the text.
void bridge::ShowAndWait(CXhciHelper& helper, const std::string& text) {
  if (CUserInput* input = helper.UserInput())
    input->DisplayInfoToUser(text.c_str(), kx::platform::kInfinite, true, nullptr, nullptr, nullptr);
}

// Differs from CancelRead in two ways: it cancels without looking at the status first, and it
// waits for a limited time. The caller must check the returned code, since after a timeout the
// request may still be using its buffer.
RETURN_CODE bridge::CancelReadWithin(CTSEvent& event, uint32_t ms) {
  if (CTSInterface* iface = event.GetInterface()) iface->CancelIo(event.GetOverlapped());
  return event.WaitOnEvent(ms);
}

// The format must contain exactly one conversion for an unsigned value, which receives the
// connector number.
std::string bridge::Titled(const char* format, uint8_t connector) {
  char title[256];  // room for the longest prompt formatted this way
  std::snprintf(title, sizeof title, format, static_cast<unsigned>(connector));
  return title;
}

// Throws when the PPM does not come up, so the code after a call can rely on an initialized PPM
// with the given notification mask.
void bridge::Reinitialize(PpmTest& t, uint16_t mask) {
  KXLogger::LogFormatted(t.helper.GetLogger(), TEST_STATUS_INFO, "Reinitializing USB Type-C\u2122 Bridge.");
  _PPM_NOTIFICATION_ENABLE enable{};
  enable.wMask = mask;
  if (!t.manager.InitializePPM(enable)) Throw("Initialization failed.  Skipping...");
}

void bridge::CancelEveryTransfer(CXhciHelper& helper) {
  if (CXhciTestServices* services = helper.GetTestServices()) services->CancelIo(nullptr);
}

// Sends the reset straight through the device wrapper instead of the policy manager. Only the
// transfer's outcome is judged, not the content of the response; on failure the status codes are
// logged before the throw, because the exception text does not contain them.
void bridge::ResetBridgeAtTheEnd(CXhciHelper& helper, CBridgeDevWrapper& device) {
  KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_INFO, "\nResetting USB Type-C\u2122 Bridge.");
  SPPMCommonResponse response{};
  const AsyncTransferResult reset = device.PPMCommandPPMReset(device.GetBridgeInterfaceNumber(), response);
  if (!AsyncTransferCompleted(reset)) {
    LogPPMCommandStatus(helper, reset);
    Throw("PPM Reset Command did not succeed. Exiting.");
  }
}

// Walks the device through the Default, Addressed and Configured states in that order, as USB
// requires, and returns the code of the first step that fails. A failure of the last step is
// returned without a log line, so the caller has to report it.
RETURN_CODE BringDeviceToConfiguredState(CXhciHelper& helper, uint8_t configIndex) {
  KXLogger* logger = helper.GetLogger();
  RETURN_CODE rc = KXDevice_InitializeDeviceState(&helper, KX_DEVICE_STATE_DEFAULT, 0);
  if (rc < 0) {
    KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, "Could not set the device in its Default State.");
    return rc;
  }
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "The device is in its Default State.");
  kx::platform::SleepMs(kStatePauseMs);
  rc = KXDevice_InitializeDeviceState(&helper, KX_DEVICE_STATE_ADDRESSED, 0);
  // This pause comes before the test of rc, so it also delays the return after a failure.
  kx::platform::SleepMs(kStatePauseMs);
  if (rc < 0) {
    KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, "Could not set the device in its Addressed State.");
    return rc;
  }
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "The device is in its Addressed State.");
  // A configuration is selected by the value in its descriptor, not by its position, and the two
  // can differ: index 0 often has the value 1. The index is therefore translated first.
  uint8_t value = 0;
  helper.GetConfigValueForConfigIndex(configIndex, &value);
  rc = KXDevice_InitializeDeviceState(&helper, KX_DEVICE_STATE_CONFIGURED, value);
  CUIUpdate::DoUpdate(false, false);
  return rc;
}

// Meant for a test's catch block: it prints the exception and, if asked, brings the PPM back for
// the next test. It can itself throw when that fails, so the caller needs an outer handler.
void COSPolicyManager::HandleTestException(const std::exception& e, bool reinitialize) {
  m_pHelper->PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  if (!reinitialize) return;
  KXLogger::LogFormatted(Logger(), TEST_STATUS_ERROR, "Attempting to reset PPM....");
  if (!InitializePPM(CommandCompletedOnly())) bridge::Throw("Unable to reset PPM.");
}

// Returns only when the connector is known to be empty, either from its status or after the user
// has been prompted to detach. Command failures and a failed prompt are thrown, which ends the
// calling test.
void COSPolicyManager::EnsureConnectorDetached(uint8_t connector) {
  KXLogger* logger = Logger();
  const unsigned number = connector;
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "\nCalling Get Connector Status for Connector %u.", number);
  SFullGetConnectorStatusResponse response{};
  const SPPMCommandResult result = GetConnectorStatus(response, connector);
  if (!AsyncTransferCompleted(result.status)) bridge::Throw("Get Connector Status Command did not succeed. Skipping.");
  // The status has arrived even if its acknowledgement failed, so this is a warning and the check
  // goes on.
  if (!result.acknowledged)
    KXLogger::LogFormatted(logger, TEST_STATUS_WARNING,
                           "Acknowledgement of Get Connector Status Command did not succeed.");
  // The length and the error bit are tested before wStatus is read. Without returned data the
  // buffer could still hold its initial zeros, which would pass for an empty connector.
  if (CciDataLength(response.common.CCI) == 0) bridge::Throw("Connector Capability Data not returned: Length = 0.");
  if ((response.common.CCI & kCciError) != 0) bridge::Throw("PPM Response Error Indicator set.");
  const bool attached = (response.wStatus & kStatusConnected) != 0;
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Connector %u %s a device attached.", number,
                         attached ? "has" : "does not have");
  if (!attached) return;
  SPPMCommonResponse notification{};
  SFullGetConnectorStatusResponse status{};
  // Change type 1 is the value that CheckConnectionChangeNotification treats as a detach. The
  // notification and status filled in by the prompt are not needed afterwards.
  if (PromptConnectionChange(notification, status, connector, 1, true, "device") < 0)
    bridge::Throw("Unable to initialize test.  Skipping...");
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "User detached device from Connector %u.", number);
  CUIUpdate::DoUpdate(true, false);
}

// False means that the device answered and lacks the Power Delivery bit; a failed command throws
// instead, so the two cases cannot be confused.
bool COSPolicyManager::CheckPowerDeliverySupport() {
  KXLogger* logger = Logger();
  CUIUpdate::DoUpdate(false, false);
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "\nCalling Get Capability.");
  SFullGetCapabilityResponse response{};
  const SPPMCommandResult result = GetCapability(response);
  if (!AsyncTransferCompleted(result.status)) bridge::Throw("Get Capability Command did not succeed. Skipping.");
  if (!result.acknowledged)
    KXLogger::LogFormatted(logger, TEST_STATUS_WARNING, "Acknowledgement of Get Capability Command did not succeed.");
  // The mask is 0x04: attributes of 0x06 leave 0x04 and count as support, while 0x03 leaves 0 and
  // does not.
  if ((response.bmAttributes & kPowerDeliveryBit) == 0) {
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Device Under Test does not support Power Delivery.");
    return false;
  }
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Device Under Test supports Power Delivery version %X.%02X",
                         static_cast<unsigned>(response.bcdPDVersion >> 8),
                         static_cast<unsigned>(response.bcdPDVersion & 0xFF));
  return true;
}

// Narrows the roles in three steps: the device's Power Delivery bit, the connector's capabilities,
// then the user's choice. A no at any step returns a default PDRoles, which callers take as a
// reason to skip; a failed command or malformed response throws.
PDRoles GetConnectorPDRoles(CXhciHelper& helper, COSPolicyManager& manager, uint8_t connector) {
  KXLogger* logger = helper.GetLogger();
  const unsigned number = connector;
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Sending Get Capability Command.");
  SFullGetCapabilityResponse capability{};
  const SPPMCommandResult capabilityResult = manager.GetCapability(capability);
  if (!capabilityResult.Succeeded()) throw KXRunTimeException(FormatPPMCommandResult(capabilityResult).c_str());
  // Throws unless 16 bytes came back with the error bit clear, so the attributes below are read
  // from a complete response.
  CheckPPMCommandResponse(helper, &capability.common.CCI, "Get Capability", 16);
  if ((capability.bmAttributes & kPowerDeliveryBit) == 0) {
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO,
                           "Device Under Test does not support USB Power Delivery:  Skipping test.");
    return {};
  }
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "  Device Under Test supports USB Power Delivery %X.%02X.",
                         static_cast<unsigned>(capability.bcdPDVersion >> 8),
                         static_cast<unsigned>(capability.bcdPDVersion & 0xFF));
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Get Connector Capability Command.");
  SFullGetConnectorCapabilityResponse connectorCapability{};
  const SPPMCommandResult connectorResult = manager.GetConnectorCapability(connectorCapability, connector);
  if (!connectorResult.Succeeded()) throw KXRunTimeException(FormatPPMCommandResult(connectorResult).c_str());
  CheckPPMCommandResponse(helper, &connectorCapability.common.CCI, "Get Connector Capability", 2);
  const uint8_t mode = connectorCapability.bOperationMode;
  const bool rpOnly = (mode & 0x01) != 0;
  const bool rdOnly = (mode & 0x02) != 0;
  const bool dualRole = (mode & 0x04) != 0;
  const bool provider = (connectorCapability.bmCapabilities & 0x01) != 0;
  const bool consumer = (connectorCapability.bmCapabilities & 0x02) != 0;
  const auto yes = [](bool b) { return b ? "TRUE" : "FALSE"; };
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "  Supports Rp Only:  %s", yes(rpOnly));
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "  Supports Rd Only:  %s", yes(rdOnly));
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "  Supports Rp/Rd:  %s", yes(dualRole));
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "  Is a Provider:  %s", yes(provider));
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "  Is a Consumer:  %s", yes(consumer));
  // A role needs both the power capability and a matching termination: Rp for a source, Rd for a
  // sink, and dual role serves for either. With mode 0x02 and capabilities 0x03 the connector is
  // provider and consumer, but having Rd alone it can only be a sink.
  const bool canSource = provider && (rpOnly || dualRole);
  const bool canSink = consumer && (rdOnly || dualRole);
  if (!canSource && !canSink) {
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO,
                           "Connector %u of Device Under Test cannot support USB Power Delivery:  Skipping test.",
                           number);
    return {};
  }
  static constexpr const char* kNone = "Does not support PD";
  static constexpr const char* kSource = "Supports PD as Source";
  static constexpr const char* kSink = "Supports PD as Sink";
  static constexpr const char* kBoth = "Supports PD as Source and Sink";
  // The refusal is put first, so index 0 means no Power Delivery whatever follows. The other
  // entries depend on the connector: for a sink-only one, index 1 is the sink, while for a
  // connector with both roles it is the source.
  PromptNarrowItems items = {kNone};
  if (canSource) items.push_back(kSource);
  if (canSink) items.push_back(kSink);
  if (canSource && canSink) items.push_back(kBoth);
  char title[96];
  std::snprintf(title, sizeof title, "Select the PD Modes that Connector %u supports.", number);
  uint32_t index = kNoChoice;
  if (CUserInput* input = helper.UserInput())
    input->GetSelectionFromList(title, &items, &index, kx::platform::kInfinite, nullptr, nullptr);
  // Covers the refusal at index 0 as well as kNoChoice, which remains when there is no user input
  // object or the dialog sets no index. After this test the index is valid for items.
  if (index == 0 || index >= items.size()) {
    KXLogger::LogFormatted(
        logger, TEST_STATUS_INFO,
        "User declares that Connector %u of Device Under Test does not support USB Power Delivery:  Skipping test.",
        number);
    return {};
  }
  // The choice is compared by its text because the same index can mean different roles. Choosing
  // the last of four entries sets both flags.
  const std::string chosen = items[index];
  PDRoles roles;
  roles.source = chosen == kSource || chosen == kBoth;
  roles.sink = chosen == kSink || chosen == kBoth;
  if (roles.source)
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Connector %u CAN act as a PD Source.", number);
  else
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Connector %u can NOT act as a PD Source", number);
  if (roles.sink)
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Connector %u CAN act as a PD Sink.", number);
  else
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Connector %u can NOT act as a PD Sink", number);
  return roles;
}

// Starts a command without waiting for it, sends Cancel at once and expects a STALL, then checks
// that the first command still completes. A Cancel that does not stall logs the caller's tag, and
// a command that does not complete logs row 501, so one run can report both.
void COSPolicyManager::CheckCancelCommand(uint8_t command, Bridge_Assertion_Tags tag, const char* name) {
  KXLogger* logger = Logger();
  CUIUpdate::DoUpdate(false, false);
  if (!InitializePPM(CommandCompletedOnly())) bridge::Throw("Initialization failed.  Skipping...");
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Attempting to cancel %s Command (STALL expected).", name);
  // Cancel and acknowledge are preceded by a Get Capability, which this function does not
  // acknowledge before sending the command under test. A reset needs no earlier command and goes
  // without it.
  if (command != kPpmReset) {
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Sending Get Capability Command.");
    _BRIDGE_PPM_COMMAND capability;
    CBridgeDevWrapper::InitGetCapabilityCommandStruct(capability);
    SFullGetCapabilityResponse capabilityResponse{};
    const AsyncTransferResult sent = m_pBridge->SendPPMCommandRequest(
        m_InterfaceNumber, capability, sizeof capability, &capabilityResponse, sizeof capabilityResponse, kTimeoutMs);
    if (!AsyncTransferCompleted(sent)) bridge::Throw("Get Capability Transfer failed.");
  }
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Sending %s Command.", name);
  _BRIDGE_PPM_COMMAND underTest{};
  // Each command reports its end in a different CCI bit, so the bit to look for is chosen together
  // with the command.
  uint32_t completionBit = 0;
  switch (command) {
    case kPpmReset:
      CBridgeDevWrapper::InitPPMResetCommandStruct(underTest);
      completionBit = kCciResetCompleted;
      break;
    case kPpmCancel:
      CBridgeDevWrapper::InitCancelCommandStruct(underTest);
      completionBit = kCciCancelCompleted;
      break;
    // The acknowledge command has its own structure. Its bytes are copied into the general one so
    // that all three commands share the send below; the copy reads sizeof underTest bytes, so the
    // acknowledge structure must not be smaller than that.
    case kPpmAckPcrPan: {
      _BRIDGE_COMMAND_ACK_PCR_PAN ack;
      CBridgeDevWrapper::InitAckPPMCommandResponseCommandStruct(ack);
      std::memcpy(&underTest, &ack, sizeof underTest);
      completionBit = kCciAcknowledgeCommand;
      break;
    }
    // Thrown before the events and asynchronous requests exist, so there is nothing to cancel on
    // this path.
    default:
      bridge::Throw("Unexpected command: 0x%02X", static_cast<unsigned>(command));
  }
  // The buffers outlive the events: a read still pending when an event goes
  // is ended first.
  SPPMCommonResponse original{};
  SPPMCommonResponse cancel{};
  CTSInterface* iface = m_pHelper->GetTestServices() ? m_pHelper->GetTestServices()->GetTSInterface() : nullptr;
  CTSEvent originalEvent;
  originalEvent.InitializeManualReset(iface);
  CTSEvent cancelEvent;
  cancelEvent.InitializeManualReset(iface);
  // Only starts the command. Waiting for its completion here would leave nothing in progress for
  // the Cancel to meet.
  m_pBridge->SendPPMCommandRequestStart(m_InterfaceNumber, underTest, sizeof underTest, &original, sizeof original,
                                        originalEvent, false, kTimeoutMs);
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Sending Cancel Command.");
  _BRIDGE_PPM_COMMAND cancelCommand;
  CBridgeDevWrapper::InitCancelCommandStruct(cancelCommand);
  const AsyncTransferResult cancelStart = m_pBridge->SendPPMCommandRequestStart(
      m_InterfaceNumber, cancelCommand, sizeof cancelCommand, &cancel, sizeof cancel, cancelEvent, false, kTimeoutMs);
  // Holds the event whose completion decides the result. It stays with the original command unless
  // the Cancel was really started.
  CTSEvent* chosen = &originalEvent;
  if (AsyncTransferSTALL(cancelStart)) {
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Cancel Command returned STALL (as expected).");
  } else {
    KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, "Cancel Command did not STALL");
    bridge::LogRow(*m_pHelper, tag);
    // Both requests are now under way, so the original's completion is collected first and the
    // final wait moves to the Cancel. If the Cancel neither stalled nor started, the original is
    // still the one to wait for.
    if (AsyncTransferStarted(cancelStart)) {
      m_pBridge->SendPPMCommandRequestComplete(originalEvent, false, kTimeoutMs);
      chosen = &cancelEvent;
    }
  }
  const RETURN_CODE waited = m_pBridge->SendPPMCommandRequestComplete(*chosen, false, kTimeoutMs);
  // The original's buffer is looked at in either case, the Cancel's only if its event was waited
  // for, since the completion may have been delivered to the second read. A reset whose Cancel
  // stalled therefore passes when the wait succeeds and original.CCI has kCciResetCompleted set.
  const bool completed =
      waited >= 0 && ((original.CCI & completionBit) != 0 || (chosen == &cancelEvent && (cancel.CCI & completionBit) != 0));
  if (completed) {
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Original %s command completed (as expected).", name);
  } else {
    KXLogger::LogFormatted(logger, TEST_STATUS_ERROR, "Original %s command did not complete.", name);
    bridge::LogRow(*m_pHelper, 501);
  }
  // A read can still be pending after a timeout. Both are ended here, while the buffers they write
  // to and their events still exist.
  bridge::CancelRead(originalEvent);
  bridge::CancelRead(cancelEvent);
  CUIUpdate::DoUpdate(false, false);
  // A reset under test comes after the InitializePPM above and can undo its notification setting,
  // so the same mask is sent again. The other two commands do not reset the PPM and skip this.
  if (command == kPpmReset) {
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Enabling command notifications.");
    SPPMCommonResponse response{};
    SetNotificationEnable(response, CommandCompletedOnly());
  }
}
