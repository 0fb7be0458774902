// The policy manager: one PPM command at a time, each response acknowledged
// with ACK_PCR_PAN (but PPM_RESET's and the acknowledgement's own), and the
// PPM's initialisation.
#include "bridgetests/policy_manager.h"

#include <array>
#include <cstring>

#include <benchcore/Logger.h>
#include <corekit/exceptions.h>
#include <platform/clock.h>
#include <rigservices/test_services.h>

#include "bridge_internal.h"

CBridgeXhciHelper::~CBridgeXhciHelper() = default;

// The tag is the row number in both assertion tables, so the bound has to be tested before either
// is read.
void CBridgeXhciHelper::LogBridgeAssert(uint32_t tag) {
  // A tag past the catalogue names no row: nothing is logged.
  if (tag < kBridgeAssertionRows)
    DoLogAssert(TEST_STATUS_FAIL, tag, BridgeAssertionNumbers_A, BridgeAssertionDescriptionStrings, true);
}

void Bridge_LogAssert(CBridgeXhciHelper& helper, uint32_t tag) { helper.LogBridgeAssert(tag); }

// This speaks of transport and acknowledgement only. A PPM that answers with its error indicator
// set still counts as succeeded, so callers who care must look at the CCI themselves, as
// InitializePPM does.
bool SPPMCommandResult::Succeeded() const { return acknowledged && AsyncTransferCompleted(status); }

namespace {

// The %08X conversions take an unsigned value, while the codes are signed.
uint32_t U(RETURN_CODE code) { return static_cast<uint32_t>(code); }

// One bit of the error information word and the line logged when it is set.
struct ErrorText {
  uint16_t bit;
  const char* text;
};
// In the order they are logged (bit 4 before bit 3).
constexpr std::array<ErrorText, 13> kErrorTexts = {{
    {0, "  Unrecognized PPM Command."},
    {1, " Non-existent Connector Number."},
    {2, "  Invalid PPM Command-specific parameters."},
    {4, "  CC Communication error."},
    {3, "  Incompatible Connector Partner."},
    {5, "  PPM Command unsuccessful due to dead battery condition."},
    {6, "  Contract negotiation failure."},
    {7, "  Overcurrent condition."},
    {8, "  Unknown error."},
    {9, "  Port Partner rejected Swap."},
    {10, "  Port Partner sent Hard Reset."},
    {11, "  PPM Policy Conflict."},
    {12, "  Swap rejected."},
}};

}  // namespace

// The three codes belong to the steps of one command in order: started, sent, completed. The first
// one that failed shows how far the command got.
void LogPPMCommandResult(CXhciHelper& helper, const SPPMCommandResult& result) {
  const auto& [started, sent, completed] = result.status;
  KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_ERROR,
                         "Command status = (0x%08X, 0x%08X, 0x%08X), ACK_PCR_PAN succeeded: %s.", U(started), U(sent),
                         U(completed), result.acknowledged ? "YES (or ack not required)" : "NO");
}

void LogPPMCommandStatus(CXhciHelper& helper, const AsyncTransferResult& status) {
  const auto& [started, sent, completed] = status;
  KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_ERROR, "Command status = (0x%08X, 0x%08X, 0x%08X).",
                         U(started), U(sent), U(completed));
}

// The helper and the bridge are kept as plain pointers and not owned, so both must outlive the
// manager; its destructor still uses the helper.
COSPolicyManager::COSPolicyManager(CXhciHelper& helper, CBridgeDevWrapper& bridge, uint8_t interfaceNumber)
    : m_pHelper(&helper), m_pBridge(&bridge), m_pStatusEndpoint(nullptr), m_InterfaceNumber(interfaceNumber) {
  // A wrapper that lost its status endpoint (a failed ReInit) still makes a
  // manager: its commands then report steps that did not run.
  try {
    // The endpoint may be null without an exception. Listening for a notification then throws,
    // while the manager itself stays usable.
    m_pStatusEndpoint = bridge.StatusEndpoint();
    KXLogger::LogFormatted(Logger(), TEST_STATUS_INFO, "Acquired Bridge Interrupt Endpoint for interface.");
  } catch (const KXRunTimeException& e) {
    bridge::Throw("Unable to create OSPolicyManager object: %s.", e.what());
  }
}

COSPolicyManager::~COSPolicyManager() {
  // Transfers are cancelled first and then given a pause, before the owner goes on to tear down
  // anything else.
  bridge::CancelEveryTransfer(*m_pHelper);
  kx::platform::SleepMs(kClosingPauseMs);
}

KXLogger* COSPolicyManager::Logger() const { return m_pHelper->GetLogger(); }

// The one path for every command of this class. It sends the record, reads the response and then
// acknowledges it, so a caller must not acknowledge the command again. The command must point to
// at least the eight bytes of a record.
SPPMCommandResult COSPolicyManager::SendCommand(const uint8_t* command, void* response, uint16_t responseLength) {
  SPPMCommandResult result;
  _BRIDGE_PPM_COMMAND record;
  // The command structs differ in type but share one size, so the bytes are copied into the common
  // record instead of being read through a cast pointer.
  std::memcpy(&record, command, sizeof record);
  result.status = m_pBridge->SendPPMCommandRequest(m_InterfaceNumber, record, sizeof record, response, responseLength,
                                                   kCommandTimeoutMs);
  // Without a completed response there is nothing to acknowledge, and the caller gets the step
  // codes as they are.
  if (!AsyncTransferCompleted(result.status)) return result;
  // The acknowledgement is exempt because it would otherwise need one of its own, without end.
  if (record.bCommand != kPpmReset && record.bCommand != kPpmAckPcrPan) {
    _BRIDGE_COMMAND_ACK_PCR_PAN ack;
    CBridgeDevWrapper::InitAckPPMCommandResponseCommandStruct(ack);
    _BRIDGE_PPM_COMMAND ackRecord;
    std::memcpy(&ackRecord, &ack, sizeof ackRecord);
    // The acknowledgement's answer goes into its own buffer, so the response the caller is waiting
    // for is not overwritten.
    SPPMCommonResponse discarded{};
    const AsyncTransferResult acked = m_pBridge->SendPPMCommandRequest(
        m_InterfaceNumber, ackRecord, sizeof ackRecord, &discarded, sizeof discarded, kCommandTimeoutMs);
    // The returned codes are still those of the command itself, all completed. Only the
    // acknowledged flag shows that this second step failed.
    if (!AsyncTransferCompleted(acked)) return result;
  }
  // Also set for the two commands that need no acknowledgement, so that Succeeded works for them
  // too.
  result.acknowledged = true;
  return result;
}

SPPMCommandResult COSPolicyManager::PPMReset(SPPMCommonResponse& response) {
  _BRIDGE_PPM_COMMAND command;
  CBridgeDevWrapper::InitPPMResetCommandStruct(command);
  return SendCommand(reinterpret_cast<const uint8_t*>(&command), &response, sizeof response);
}

SPPMCommandResult COSPolicyManager::SetNotificationEnable(SPPMCommonResponse& response,
                                                          const _PPM_NOTIFICATION_ENABLE& mask) {
  _BRIDGE_COMMAND_SET_NOTIFICATION_ENABLE command;
  CBridgeDevWrapper::InitSetNotificationEnableCommandStruct(command, mask);
  return SendCommand(reinterpret_cast<const uint8_t*>(&command), &response, sizeof response);
}

SPPMCommandResult COSPolicyManager::GetCapability(SFullGetCapabilityResponse& response) {
  _BRIDGE_PPM_COMMAND command;
  CBridgeDevWrapper::InitGetCapabilityCommandStruct(command);
  return SendCommand(reinterpret_cast<const uint8_t*>(&command), &response, sizeof response);
}

SPPMCommandResult COSPolicyManager::GetConnectorCapability(SFullGetConnectorCapabilityResponse& response,
                                                           uint8_t connector) {
  _BRIDGE_PPM_COMMAND_WITH_CONNECTOR command;
  CBridgeDevWrapper::InitGetConnectorCapabilityCommandStruct(command, connector);
  return SendCommand(reinterpret_cast<const uint8_t*>(&command), &response, sizeof response);
}

// Asks for PDOs from offset 0. The number field holds one less than the count, so 6 stands for
// seven PDOs, which is the 28 bytes the PDO test allows.
SPPMCommandResult COSPolicyManager::GetPDOs(SFullGetPDOsResponse& response, uint8_t connector, bool partnerPdo,
                                            bool source, uint8_t sourceCapabilitiesType) {
  constexpr uint8_t kSevenPdos = 6;
  _BRIDGE_COMMAND_GET_PDOS command;
  m_pBridge->InitGetPDOsCommandStruct(command, connector, partnerPdo, 0, source, sourceCapabilitiesType, kSevenPdos);
  return SendCommand(command.bytes, &response, sizeof response);
}

SPPMCommandResult COSPolicyManager::GetConnectorStatus(SFullGetConnectorStatusResponse& response, uint8_t connector) {
  _BRIDGE_PPM_COMMAND_WITH_CONNECTOR command;
  CBridgeDevWrapper::InitGetConnectorStatusCommandStruct(command, connector);
  return SendCommand(reinterpret_cast<const uint8_t*>(&command), &response, sizeof response);
}

SPPMCommandResult COSPolicyManager::GetErrorStatus(SFullGetErrorStatusResponse& response) {
  _BRIDGE_PPM_COMMAND command;
  CBridgeDevWrapper::InitGetErrorStatusCommandStruct(command);
  return SendCommand(reinterpret_cast<const uint8_t*>(&command), &response, sizeof response);
}

// Acknowledges a connector change, not a command response. SendCommand recognises the command code
// and sends nothing after it.
SPPMCommandResult COSPolicyManager::AckAsyncNotification(SPPMCommonResponse& response) {
  _BRIDGE_COMMAND_ACK_PCR_PAN command;
  CBridgeDevWrapper::InitAckPPMAsynchNotificationCommandStruct(command);
  return SendCommand(reinterpret_cast<const uint8_t*>(&command), &response, sizeof response);
}

// Reset first, then the notification mask. A true result means that both commands went through and
// the second came back without the error bit; after false the PPM must not be taken as
// initialised.
bool COSPolicyManager::InitializePPM(const _PPM_NOTIFICATION_ENABLE& mask) {
  KXLogger* logger = Logger();
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "\nStarting PPM Initialization.");
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "  Sending PPM Reset Command.");
  SPPMCommonResponse response{};
  const SPPMCommandResult reset = PPMReset(response);
  // If the reset itself fails there is no point in a second one, so this path leaves at once.
  if (!reset.Succeeded()) {
    const auto& [started, sent, completed] = reset.status;
    KXLogger::LogFormatted(logger, TEST_STATUS_ABORT,
                           "PPM Reset Command failed. (status: 0x%08X, 0x%08X, 0x%08X)\n  Aborting PPM Initialization.",
                           U(started), U(sent), U(completed));
    return false;
  }
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "  Sending Set Notification Enable Command.");
  const SPPMCommandResult enable = SetNotificationEnable(response, mask);
  if (enable.Succeeded() && (response.CCI & kCciError) == 0) {
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "PPM Initialization succeeded.");
    return true;
  }
  // A command that completed with an error has details to fetch; one that did not complete has
  // none, so only the failure is logged.
  if (enable.Succeeded()) {
    KXLogger::LogFormatted(logger, TEST_STATUS_ERROR,
                           "Set Notification Enable Command returned an Error.  Sending Get Error Status Command.");
    // The details are read before the reset below puts the PPM back to its start.
    LogErrorStatus();
  } else {
    KXLogger::LogFormatted(logger, TEST_STATUS_ABORT, "Set Notification Enable Command failed.");
  }
  // This reset is clean-up only: its success does not change the result, which stays false.
  if (!PPMReset(response).Succeeded()) KXLogger::LogFormatted(logger, TEST_STATUS_ABORT, "PPM Reset Command failed.");
  KXLogger::LogFormatted(logger, TEST_STATUS_ABORT, "Aborting PPM Initialization");
  return false;
}

// Only logs, and reports nothing to its caller. It sends GET_ERROR_STATUS directly, so a failure
// here cannot lead back into another error query.
void COSPolicyManager::LogErrorStatus() {
  KXLogger* logger = Logger();
  SFullGetErrorStatusResponse response{};
  const SPPMCommandResult result = GetErrorStatus(response);
  if (!result.Succeeded()) {
    KXLogger::LogFormatted(logger, TEST_STATUS_ABORT, "Get Error Status Command failed to complete.");
    return;
  }
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "A PPM Command returned with an error:");
  const uint16_t information = response.wErrorInformation;
  // Several bits may be set at once. For 0x0018 the line of bit 4 comes first and that of bit 3
  // second; bits 13 to 15 have no entry and are passed over.
  for (const ErrorText& entry : kErrorTexts)
    if ((information >> entry.bit) & 1) KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "%s", entry.text);
}

// Two acknowledgements go out: SendCommand's for the status response, and the explicit one for the
// notification that led here.
bool COSPolicyManager::GetConnectorStatusAndAcknowledge(SFullGetConnectorStatusResponse& response,
                                                        uint8_t connector) {
  // After a failed read the caller finds zeros, not the status of an earlier event.
  std::memset(&response, 0, sizeof response);
  const SPPMCommandResult status = GetConnectorStatus(response, connector);
  SPPMCommonResponse ackResponse{};
  // Sent even if the status read failed, so one failure does not leave the notification
  // unacknowledged as well. Both results are then logged separately and both must be good.
  const SPPMCommandResult ack = AckAsyncNotification(ackResponse);
  KXLogger* logger = Logger();
  if (!status.Succeeded())
    KXLogger::LogFormatted(logger, TEST_STATUS_ABORT, "Get Connector Status Command for Connector %u did not succeed.",
                           static_cast<unsigned>(connector));
  if (!ack.Succeeded())
    KXLogger::LogFormatted(logger, TEST_STATUS_ABORT, "Acknowledgement of PPM Asynchronous Notification failed.");
  return status.Succeeded() && ack.Succeeded();
}
