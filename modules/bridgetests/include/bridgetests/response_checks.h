// How the bridge tests judge what the PPM answers: the field-by-field
// checker of one response, the shared reports of single fields, the texts of
// an exchange's outcome, and the checks of a response, a notification and a
// connector's connection fields. Each logs through the test's helper (lines
// only when it has a logger; rows of the bridge catalogue always).
#pragma once

#include <bridgetests/assertions.h>
#include <bridgetests/bridge_records.h>
#include <bridgetests/policy_manager.h>

#include <platform/export.h>
#include <probeservices/async_control_transfer.h>

#include <cstdint>
#include <functional>
#include <string>

class CXhciHelper;

// The "no extra row" value of the checker's extra tag.
inline constexpr Bridge_Assertion_Tags kNoExtraTag = static_cast<Bridge_Assertion_Tags>(0xFFFFFFFFu);

// Judges one response (at least its 8-byte head) field by field. On a wrong
// field it logs the field's own row, then the caller's extra row.
class KX_EXPORT CPPMResponseChecker {
 public:
  // The largest Data Length a PPM may report.
  static constexpr uint8_t kMaxDataLength = 0x38;

  CPPMResponseChecker(const void* response, CXhciHelper* helper)
      : m_pResponse(static_cast<const uint8_t*>(response)), m_pHelper(helper) {}

  void CheckNotificationHeader() const;
  void CheckReservedFields(Bridge_Assertion_Tags extra) const;
  void CheckConnectorChangeIndicator(Bridge_Assertion_Tags extra) const;
  void CheckDataLength(uint8_t expected, Bridge_Assertion_Tags extra) const;
  void CheckDataLength(const std::function<bool(uint8_t)>& accepts, Bridge_Assertion_Tags extra) const;
  void CheckNotSupported(Bridge_Assertion_Tags extra) const;
  void CheckCancelCompleted(bool expected, Bridge_Assertion_Tags extra) const;
  void CheckResetCompleted(bool expected, Bridge_Assertion_Tags extra) const;
  void CheckBusy(Bridge_Assertion_Tags extra) const;
  void CheckAcknowledgeCommand(bool expected, Bridge_Assertion_Tags extra) const;
  void CheckErrorIndicator(bool expected, Bridge_Assertion_Tags extra) const;
  void CheckCommandCompleted(bool expected, Bridge_Assertion_Tags extra) const;

 private:
  uint32_t Cci() const;
  // Prints the line (info when good, error when not) and logs the rows.
  void Judge(bool good, const char* format, unsigned value, uint32_t own, Bridge_Assertion_Tags extra) const;
  void Row(uint32_t tag) const;

  const uint8_t* m_pResponse;
  CXhciHelper* m_pHelper;
};

// The tags of the shared response check, in the order the checks run.
struct ResponseCheckTags {
  Bridge_Assertion_Tags reserved, connector, length, notSupported, cancel, reset, busy, acknowledge, error, completed;
};
// The expected values of the shared response check.
struct ResponseExpectation {
  uint8_t dataLength = 0;
  bool cancelCompleted = false;
  bool resetCompleted = false;
  bool acknowledgeCommand = false;
  bool error = false;
  bool commandCompleted = false;
};
// The head, the reserved fields, the Connector Change Indicator (0), the
// Data Length, Not Supported (0), Cancel Completed, Reset Completed, Busy (0),
// Acknowledge Command, Error and Command Completed, in that order.
// `afterReset` runs right after the Reset Completed check.
KX_EXPORT void CheckPPMResponse(const void* response, CXhciHelper* helper, const ResponseCheckTags& tags,
                                const ResponseExpectation& expected, const std::function<void()>& afterReset = {});

// ---- field reports ----
KX_EXPORT void LogReservedBits(CXhciHelper& helper, const char* name, unsigned value, Bridge_Assertion_Tags tag,
                               unsigned low, unsigned high);
KX_EXPORT void LogBooleanField(CXhciHelper& helper, const char* label, bool value);
KX_EXPORT void LogProtocolSupport(CXhciHelper& helper, const char* name, bool supported, uint16_t version,
                                  Bridge_Assertion_Tags tag);
// 0xFF: any connector.
inline constexpr uint8_t kAnyConnector = 0xFF;
KX_EXPORT bool CheckPPMNotification(CXhciHelper& helper, const SPPMCommonResponse& notification, uint8_t connector);
// Change types: 0 attach, 1 detach, 2 any change (no status read).
KX_EXPORT bool CheckConnectionChangeNotification(COSPolicyManager& manager, const SPPMCommonResponse& notification,
                                                 SFullGetConnectorStatusResponse& response, uint8_t connector,
                                                 int changeType);

// ---- outcomes and response checks ----
KX_EXPORT std::string FormatPPMCommandStatus(const AsyncTransferResult& status);
KX_EXPORT std::string FormatPPMCommandResult(const SPPMCommandResult& result);
// Throws KXRunTimeException on a wrong Data Length (first) or the Error bit.
KX_EXPORT void CheckPPMCommandResponse(CXhciHelper& helper, const uint32_t* cci, const char* name,
                                       uint8_t expectedLength);
KX_EXPORT void CheckPPMNotificationCCI(CXhciHelper& helper, const SPPMCommonResponse& notification,
                                       uint8_t connector);
KX_EXPORT void CheckConnectStatusChange(CXhciHelper& helper, const SFullGetConnectorStatusResponse& response,
                                        bool attachedExpected);

// Connector Status Change bits and the Connect Status of a connector status.
inline constexpr uint16_t kStatusChangePdResetComplete = 1u << 7;
inline constexpr uint16_t kStatusChangeConnect = 1u << 14;
inline constexpr uint16_t kStatusConnected = 1u << 3;
