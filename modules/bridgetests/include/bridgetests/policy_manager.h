// The bridge tests' side of the PPM protocol: the per-test helper, and the
// policy manager that sends one PPM command at a time through the bridge
// device interface, collects its response and acknowledges it.
#pragma once

#include <bridgetests/assertions.h>
#include <bridgetests/bridge_device.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>
#include <probeservices/xhci_helper.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

// The helper of every bridge test: the probe services' helper, which also
// logs rows of the bridge catalogue.
class KX_EXPORT CBridgeXhciHelper : public CXhciHelper {
 public:
  explicit CBridgeXhciHelper(tagKX_IOPTRS* context) : CXhciHelper(context) {}
  CBridgeXhciHelper(const CBridgeXhciHelper& other) = default;
  CBridgeXhciHelper& operator=(const CBridgeXhciHelper& other) = default;
  ~CBridgeXhciHelper() override;

  // A row of the bridge catalogue at status fail; a tag beyond the catalogue
  // writes a line that says so instead.
  void LogBridgeAssert(uint32_t tag);
};

// Brings the device under test to its default, addressed and then configured
// state (the configuration of `configIndex`); the status of the failing step.
KX_EXPORT RETURN_CODE BringDeviceToConfiguredState(CXhciHelper& helper, uint8_t configIndex);

// Logs a row of the bridge catalogue through the test's helper.
KX_EXPORT void Bridge_LogAssert(CBridgeXhciHelper& helper, uint32_t tag);

struct KX_EXPORT SPPMCommandResult {
  // The response came and, where one is sent, the acknowledgement's too.
  bool acknowledged = false;
  // The command's own triple (never the acknowledgement's).
  AsyncTransferResult status = BridgeNothingRan();

  bool Succeeded() const;
};

// "Command status = (...), ACK_PCR_PAN succeeded: ..." at error.
KX_EXPORT void LogPPMCommandResult(CXhciHelper& helper, const SPPMCommandResult& result);
// "Command status = (...)." at error.
KX_EXPORT void LogPPMCommandStatus(CXhciHelper& helper, const AsyncTransferResult& status);

class KX_EXPORT COSPolicyManager {
 public:
  static constexpr uint32_t kCommandTimeoutMs = 5000;
  static constexpr uint32_t kClosingPauseMs = 50;

  // Throws KXRunTimeException "Unable to create OSPolicyManager object: %s.".
  COSPolicyManager(CXhciHelper& helper, CBridgeDevWrapper& bridge, uint8_t interfaceNumber);
  COSPolicyManager(const COSPolicyManager&) = delete;
  COSPolicyManager& operator=(const COSPolicyManager&) = delete;
  // Cancels whatever the test thread still has outstanding, then pauses 50 ms.
  ~COSPolicyManager();

  // Any 8-byte command; acknowledged unless it is PPM_RESET or ACK_PCR_PAN.
  SPPMCommandResult SendCommand(const uint8_t* command, void* response, uint16_t responseLength);
  SPPMCommandResult PPMReset(SPPMCommonResponse& response);
  SPPMCommandResult SetNotificationEnable(SPPMCommonResponse& response, const _PPM_NOTIFICATION_ENABLE& mask);
  SPPMCommandResult GetCapability(SFullGetCapabilityResponse& response);
  SPPMCommandResult GetConnectorCapability(SFullGetConnectorCapabilityResponse& response, uint8_t connector);
  // Seven PDOs from offset 0.
  SPPMCommandResult GetPDOs(SFullGetPDOsResponse& response, uint8_t connector, bool partnerPdo, bool source,
                            uint8_t sourceCapabilitiesType);
  SPPMCommandResult GetConnectorStatus(SFullGetConnectorStatusResponse& response, uint8_t connector);
  SPPMCommandResult GetErrorStatus(SFullGetErrorStatusResponse& response);
  SPPMCommandResult AckAsyncNotification(SPPMCommonResponse& response);

  // PPM_RESET, then SET_NOTIFICATION_ENABLE; false (after a last reset when
  // the second failed or reported an error) when the PPM is not ready.
  bool InitializePPM(const _PPM_NOTIFICATION_ENABLE& mask);
  // GET_ERROR_STATUS, and a line per error bit it reports.
  void LogErrorStatus();
  // GET_CONNECTOR_STATUS of the connector, then the acknowledgement of the
  // asynchronous notification; true when both completed.
  bool GetConnectorStatusAndAcknowledge(SFullGetConnectorStatusResponse& response, uint8_t connector);

  // ---- shared procedures of the tests ----
  // Logs the exception at abort; with `reinitialize`, resets the PPM
  // (Command Completed notifications only) and throws "Unable to reset PPM."
  // when that fails.
  void HandleTestException(const std::exception& e, bool reinitialize);
  // GET_CAPABILITY: whether the device supports USB Power Delivery; throws
  // when the command does not complete.
  bool CheckPowerDeliverySupport();
  // Sends the command (PPM_RESET, CANCEL or ACK_PCR_PAN) and a CANCEL right
  // behind it, which must STALL (else row `tag`); the command itself must
  // still complete (else row 501). Throws KXRunTimeException on what stops it.
  void CheckCancelCommand(uint8_t command, Bridge_Assertion_Tags tag, const char* name);

  // Sends the connector's GET_CONNECTOR_CAPABILITY (GET_CAPABILITY for
  // connector 0) alone, then again with `command` right behind it: the
  // second must STALL (else row 443) and the first must still bring the
  // answer it brought alone (else row 500). `responseLength`: the bytes of
  // the command's answer, head included. Throws when the lone command fails
  // or the timed one cannot start; its reads never outlive it.
  void CheckStallBeforeCommandComplete(const _BRIDGE_PPM_COMMAND& command, uint8_t responseLength, const char* name,
                                       uint8_t connector);

  // ---- connector events the operator causes ----
  // The answer came first when no notification was expected (the answer's
  // status, non-negative), or the notification did and the rule accepted it
  // (0); else 0x80000000, or 0x90000000 when the wait broke off. Every 100 ms
  // the notification, then the operator's answer, is looked at.
  static constexpr uint32_t kEventPollMs = 100;
  // The Hard Reset on a connector (0xFF: any): a PPM notification for it with
  // PD Reset Complete in the connector's status.
  RETURN_CODE PromptHardReset(SPPMCommonResponse& notification, SFullGetConnectorStatusResponse& status,
                              uint8_t connector, bool expectNotification);
  // An attach (change type 0), a detach (1) or any change (2) of the device
  // word's kind ("device" when null); another type throws before anything
  // starts.
  RETURN_CODE PromptConnectionChange(SPPMCommonResponse& notification, SFullGetConnectorStatusResponse& status,
                                     uint8_t connector, int changeType, bool expectNotification,
                                     const char* deviceWord);
  // GET_CONNECTOR_STATUS; with a device attached, asks the operator to
  // detach it. Throws when the connector cannot be made free.
  void EnsureConnectorDetached(uint8_t connector);

  // After the bridge was enumerated again: the watch of connector events
  // reads the wrapper's new status endpoint.
  void RebindStatusEndpoint() { m_pStatusEndpoint = m_pBridge->StatusEndpoint(); }

  CXhciHelper& Helper() const { return *m_pHelper; }
  CBridgeDevWrapper& Bridge() const { return *m_pBridge; }
  uint8_t InterfaceNumber() const { return m_InterfaceNumber; }

 private:
  // What one connector event asks of the operator and how its notification is judged.
  struct ConnectorEventPrompt {
    uint8_t connector = 0;
    std::string prompt;      // the prompt's text, before the suffix of a wait for no notification
    std::string missedLine;  // logged when the operator answers first, before " (as expected)"
    bool refreshAfterShowing = false;  // else the display is refreshed right before the prompt shows
    std::function<bool(const SPPMCommonResponse&)> judge;
  };
  RETURN_CODE WatchConnectorEvent(const ConnectorEventPrompt& event, SPPMCommonResponse& notification,
                                  bool expectNotification);
  KXLogger* Logger() const;

  CXhciHelper* m_pHelper;
  CBridgeDevWrapper* m_pBridge;
  CTestDeviceEndPoint* m_pStatusEndpoint;
  uint8_t m_InterfaceNumber;
};

// What a connector can take part in under USB Power Delivery, by the PPM and
// the operator's word.
struct PDRoles {
  bool sink = false;
  bool source = false;
};
// GET_CAPABILITY and GET_CONNECTOR_CAPABILITY, then the operator's choice
// among the roles the connector may have; none when the device or the
// connector cannot, or the operator says so. Throws when a command fails.
KX_EXPORT PDRoles GetConnectorPDRoles(CXhciHelper& helper, COSPolicyManager& manager, uint8_t connector);
