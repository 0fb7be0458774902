// The shared reports of PPM fields, the checks of a PPM notification and of
// a connection change, the texts of an exchange's outcome and the checks of
// a response's length and error bit.
#include <cstdio>

#include <benchcore/Logger.h>
#include <corekit/exceptions.h>
#include <probeservices/xhci_helper.h>

#include "bridge_internal.h"
#include "bridgetests/response_checks.h"

namespace {

constexpr uint8_t kPpmNotificationType = 0x01;  // a PPM notification
// FormatPPMCommandStatus compares the first two codes with the send step and the last one with the
// interrupt transfer; other failures there get a general text.
constexpr RETURN_CODE kRequestTimedOut = static_cast<RETURN_CODE>(0x80004000);
constexpr RETURN_CODE kRequestStalled = static_cast<RETURN_CODE>(0x80004008);
constexpr RETURN_CODE kWaitTimedOut = static_cast<RETURN_CODE>(0x80005001);


// The attribute lets the compiler check the arguments against the format string. It sits on a
// separate declaration because GCC does not take it in this position on a definition.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  // Longer text is cut to 255 characters plus the terminator, so a new message must fit, or be
  // joined from several calls as FormatPPMCommandStatus does.
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// The byte count a successful status carries.
unsigned Bytes(RETURN_CODE code) { return bridge::Code(code) & 0x00FFFFFFu; }

}  // namespace

// The value must already be shifted down to the field, since it is printed as given. Equal low and
// high select the wording for a single bit, and a value other than 0 logs the row as well as the
// error line.
void LogReservedBits(CXhciHelper& helper, const char* name, unsigned value, Bridge_Assertion_Tags tag, unsigned low,
                     unsigned high) {
  KXLogger* logger = helper.GetLogger();
  if (value == 0) {
    if (low != high)
      KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "  Reserved bits %u-%u of %s are set to %u.", low, high, name,
                             0u);
    else
      KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "  Reserved bit %u of %s is set to %u.", low, name, 0u);
    return;
  }
  if (low != high)
    KXLogger::LogFormatted(logger, TEST_STATUS_ERROR,
                           "Bits %u-%u of %s are set to %u: they are reserved and should be set to 0.", low, high,
                           name, value);
  else
    KXLogger::LogFormatted(logger, TEST_STATUS_ERROR,
                           "Bit %u of %s is set to %u: it is reserved and should be set to 0.", low, name, value);
  bridge::LogRow(helper, tag);
}

void LogBooleanField(CXhciHelper& helper, const char* label, bool value) {
  KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_INFO, "  %s: %s", label, value ? "TRUE" : "FALSE");
}

// The version is binary-coded decimal, hence the hexadecimal format: 0x0310 splits into 0x03 and
// 0x10 and prints as 3.10. The row is logged when the protocol is unsupported but a version is
// given all the same.
void LogProtocolSupport(CXhciHelper& helper, const char* name, bool supported, uint16_t version,
                        Bridge_Assertion_Tags tag) {
  KXLogger* logger = helper.GetLogger();
  if (supported) {
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "  Supports %s protocol, version %X.%02X", name,
                           static_cast<unsigned>(version >> 8), static_cast<unsigned>(version & 0xFF));
    return;
  }
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "  Does not support %s protocol.", name);
  // An unsupported protocol has no version.
  if (version != 0) bridge::LogRow(helper, tag);
}

// Decides whether a notification is the one awaited. The type is tested first, and a wrong type or
// connector returns false after an abort line; nothing is thrown here, so the caller must act on
// the result.
bool CheckPPMNotification(CXhciHelper& helper, const SPPMCommonResponse& notification, uint8_t connector) {
  KXLogger* logger = helper.GetLogger();
  if (notification.bNotificationType != kPpmNotificationType) {
    KXLogger::LogFormatted(logger, TEST_STATUS_ABORT, "Not a PPM Notification: Notification Type = %u.",
                           static_cast<unsigned>(notification.bNotificationType));
    return false;
  }
  const unsigned indicator = CciConnectorChange(notification.CCI);
  // With kAnyConnector the indicator is not compared, and whichever connector the notification
  // names is accepted.
  if (connector == kAnyConnector) {
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Expecting PPM Notification for any accessible Connector.");
  } else if (indicator != connector) {
    KXLogger::LogFormatted(logger, TEST_STATUS_ABORT,
                           "PPM Notification for the wrong Connector: actual = %u, expected = %u.", indicator,
                           static_cast<unsigned>(connector));
    return false;
  }
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "Received PPM Asynchronous Notification from Connector %u.",
                         indicator);
  // The error bit gives a warning but does not reject the notification, so true means the right
  // type and connector, not an error-free CCI.
  if ((notification.CCI & kCciError) != 0)
    KXLogger::LogFormatted(logger, TEST_STATUS_WARNING, "PPM Notification returned an error.");
  return true;
}

// Change type 0 expects an attach, 1 a detach, and 2 accepts the notification by itself. For 2 the
// function returns before any status command, so response stays as the caller passed it and no
// acknowledgement is sent from here.
bool CheckConnectionChangeNotification(COSPolicyManager& manager, const SPPMCommonResponse& notification,
                                       SFullGetConnectorStatusResponse& response, uint8_t connector, int changeType) {
  CXhciHelper& helper = manager.Helper();
  if (!CheckPPMNotification(helper, notification, connector)) return false;
  KXLogger* logger = helper.GetLogger();
  if (changeType == 2) {
    KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "PPM Notification for Connector %u received.",
                           static_cast<unsigned>(CciConnectorChange(notification.CCI)));
    return true;
  }
  // An unknown change type is a mistake in the calling test rather than a device result, so it
  // throws instead of returning false. It is noticed only after the notification has passed its
  // own check.
  if (changeType != 0 && changeType != 1)
    bridge::Throw("INTERNAL ERROR - Unexpected Connection Change Type: %d.", changeType);
  // Any connector: the status is that of the connector the notification names.
  const uint8_t where = connector == kAnyConnector ? CciConnectorChange(notification.CCI) : connector;
  if (!manager.GetConnectorStatusAndAcknowledge(response, where)) return false;
  const bool connected = (response.wStatus & kStatusConnected) != 0;
  const bool attach = changeType == 0;
  // The notification says that something changed, not in which direction, so the connect bit of
  // the fresh status decides. For change type 0 with the bit clear, the device counts as still
  // detached and the result is false.
  if (attach != connected) {
    KXLogger::LogFormatted(logger, TEST_STATUS_ABORT, "The device is still %s Connector %u.",
                           attach ? "detached from" : "attached to", static_cast<unsigned>(where));
    return false;
  }
  KXLogger::LogFormatted(logger, TEST_STATUS_INFO, "The device has been %s Connector %u.",
                         attach ? "attached to" : "detached from", static_cast<unsigned>(where));
  return true;
}

// Builds the text from the three steps of an exchange: start, command, interrupt transfer. The
// first step found to have failed decides the wording. On success the low 24 bits are the byte
// counts, so a sent code of 0x00000008 reads as 8 bytes.
std::string FormatPPMCommandStatus(const AsyncTransferResult& status) {
  const auto& [started, sent, completed] = status;
  if (AsyncTransferCompleted(status))
    return Format("PPM Command status: 0x%08X, 0x%08X, 0x%08X", bridge::Code(started), bridge::Code(sent), bridge::Code(completed)) +
           Format("\n  PPM Command returned %u byte%s.\n  Interrupt transfer returned %u byte%s.", Bytes(sent),
                  bridge::Suffix(Bytes(sent)), Bytes(completed), bridge::Suffix(Bytes(completed)));
  // A failed start is reported by itself, without the line of the three codes.
  if (started < 0) return "\n  Couldn't start USB transfer on Interrupt Endpoint";
  std::string text = Format("PPM Command status: 0x%08X, 0x%08X, 0x%08X", bridge::Code(started), bridge::Code(sent), bridge::Code(completed));
  if (sent < 0) {
    if (sent == kRequestTimedOut) return text + "\n  PPM Command timed out.";
    if (sent == kRequestStalled) return text + "\n  PPM Command returned a STALL.";
    return text + "\n  PPM Command failed.";
  }
  // Start and send are both non-negative at this point although the exchange is not complete, so
  // the failure is put down to the interrupt transfer, and the command's byte count is still worth
  // showing.
  text += Format("\n  PPM Command returned %u byte%s.", Bytes(sent), bridge::Suffix(Bytes(sent)));
  return text + (completed == kWaitTimedOut ? "\n  Interrupt transfer timed out." : "\n  Interrupt transfer failed.");
}

// A missing acknowledgement is mentioned only after a completed transfer; otherwise the failed
// transfer is already the explanation.
std::string FormatPPMCommandResult(const SPPMCommandResult& result) {
  std::string text = FormatPPMCommandStatus(result.status);
  if (AsyncTransferCompleted(result.status) && !result.acknowledged)
    text += "\n  Transfer Acknowledgement did not succeed.";
  return text;
}

// Throws at the first mismatch, so a caller that gets past it can read the data. The length is
// tested before the error bit: an error response of length 0 where 16 was expected is reported as
// a wrong length. cci must not be null, while a null name becomes "Command".
void CheckPPMCommandResponse(CXhciHelper& helper, const uint32_t* cci, const char* name, uint8_t expectedLength) {
  const char* command = name != nullptr ? name : "Command";
  KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_INFO, "Checking %s Response.  Expecting %u byte%s.", command,
                         static_cast<unsigned>(expectedLength), bridge::Suffix(expectedLength));
  const uint8_t length = CciDataLength(*cci);
  if (length != expectedLength)
    bridge::Throw("Unexpected Data length %u for %s Command returned.", static_cast<unsigned>(length), command);
  if ((*cci & kCciError) != 0) bridge::Throw("PPM Response Error Indicator set for %s Command.", command);
  KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_INFO, "%u byte%s received.",
                         static_cast<unsigned>(expectedLength), bridge::Suffix(expectedLength));
}

// Unlike CheckPPMNotification this judges without stopping: both fields are checked and each logs
// its own row. A notification carries no data here, so a length of 1 is already an error.
void CheckPPMNotificationCCI(CXhciHelper& helper, const SPPMCommonResponse& notification, uint8_t connector) {
  KXLogger* logger = helper.GetLogger();
  const unsigned indicator = CciConnectorChange(notification.CCI);
  const bool rightConnector = indicator == connector;
  KXLogger::LogFormatted(logger, rightConnector ? TEST_STATUS_INFO : TEST_STATUS_ERROR,
                         "Connector Change Indicator: %u.", indicator);
  if (!rightConnector) bridge::LogRow(helper, 104);
  const unsigned length = CciDataLength(notification.CCI);
  KXLogger::LogFormatted(logger, length == 0 ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "Data Length: %u.", length);
  if (length != 0) bridge::LogRow(helper, 108);
}

// The change bit and the present state are judged separately. If an attach is expected and the
// change bit is set but the device is disconnected, row 346 is logged and row 335 is not.
void CheckConnectStatusChange(CXhciHelper& helper, const SFullGetConnectorStatusResponse& response,
                              bool attachedExpected) {
  KXLogger* logger = helper.GetLogger();
  const bool changed = (response.wConnectorStatusChange & kStatusChangeConnect) != 0;
  KXLogger::LogFormatted(logger, changed ? TEST_STATUS_INFO : TEST_STATUS_ERROR, "Connection Change: %s.",
                         changed ? "YES" : "NO");
  if (!changed) bridge::LogRow(helper, 335);
  const bool connected = (response.wStatus & kStatusConnected) != 0;
  KXLogger::LogFormatted(logger, connected == attachedExpected ? TEST_STATUS_INFO : TEST_STATUS_ERROR,
                         "Connection Status: %s.", connected ? "connected" : "disconnected");
  if (connected != attachedExpected) bridge::LogRow(helper, 346);
}
