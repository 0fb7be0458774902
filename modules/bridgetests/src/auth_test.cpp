// TD 5.1: authentication messages relayed through a bridge with PAM
// functionality. With an authentication responder on the connector each
// request must be notified as answered and its answer read back in full;
// with a PD device that does not authenticate each must be notified as Not
// Supported. Only the framing is judged: the notification, the byte counts
// and the ERROR answer to an undefined request.
#include <cstring>
#include <memory>
#include <string>

#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <corekit/exceptions.h>
#include <platform/clock.h>
#include <probeservices/device_state.h>
#include <probeservices/xhci_helper.h>

#include "bridge_internal.h"
#include "bridgetests/auth_test.h"
#include "bridgetests/bridge_device.h"
#include "bridgetests/exports.h"
#include "bridgetests/policy_manager.h"

namespace {

// Runs the authentication test in two phases on one connector, with the operator changing the
// attached device in between. In each step Send issues a request and fills a notification,
// CheckAuthenticationNotification judges its bytes, and in the first phase Read then fetches the
// answer and the size it should have. AuthRun carries the helper, the device and the two numbers
// that all steps share. A failed step logs its catalogue rows and the next request still runs,
// while an exception leaves the body and is reported by the entry point, which closes the test on
// every path.
constexpr uint8_t kPam = 0x02;
constexpr uint8_t kTargetSop = 0;
constexpr uint8_t kUndefinedRequest = 0x84;
// 0x24 is 36 bytes of certificate data, without the message header.
constexpr uint16_t kCertificateLength = 0x24;
// What the certificate reader is asked for: the 36 bytes and their header, and
// the header once more (the reader adds it to the length it is given).
constexpr uint16_t kCertificateReadLength = 40;
// The 36 bytes requested plus the 4-byte header. The read itself asks for up to 44 bytes, so an
// answer that is too long shows up as a wrong count and is not cut to the expected size.
constexpr uint32_t kCertificateAnswerSize = 40;
constexpr uint32_t kChallengeAuthSize = 168;
// The undefined request's answer is expected to be a bare header.
constexpr uint32_t kErrorAnswerSize = 4;
// The low 24 bits of a non-negative return code hold the byte count, and warning bits may sit
// above them. For example 0x01000028 masks to 0x28, which is 40 bytes.
constexpr uint32_t kByteCountMask = 0x00FFFFFF;

// Turns a plain row number into the tag type the notification check takes; the number is not
// checked against the catalogue.
constexpr Bridge_Assertion_Tags Row(uint32_t tag) { return static_cast<Bridge_Assertion_Tags>(tag); }

// The text passes through "%s", so a percent sign in it is printed and not read as a format.
void Info(CXhciHelper& helper, const char* text) { KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_INFO, "%s", text); }
void Error(CXhciHelper& helper, const char* text) {
  KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_ERROR, "%s", text);
}

// A byte of a notification against what it must be: its value at info, or
// the mismatch at error with the row.
void CheckByte(CXhciHelper& helper, uint8_t actual, uint8_t expected, const char* shown, const char* mismatch,
               Bridge_Assertion_Tags tag) {
  // `shown` and `mismatch` are used as format strings: the first must take one value, the second
  // two, expected before actual. A mismatch does not stop the caller's other checks.
  if (actual == expected) {
    KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_INFO, shown, actual);
    return;
  }
  KXLogger::LogFormatted(helper.GetLogger(), TEST_STATUS_ERROR, mismatch, expected, actual);
  bridge::LogRow(helper, tag);
}

// One request of the test: how it is sent and what its lines say.
enum class Request { Digests, Certificate, Challenge, Undefined };

// The tables below fill these members by position, so reordering them means reordering every
// table. `wrongSize` is a format with two %u, expected then actual; the other texts carry no
// conversions.
struct RequestTexts {
  const char* heading;
  const char* nonAuthHeading;
  const char* requestFailed;
  const char* answerFailed;
  const char* wrongSize;
  const char* succeeded;  // none for the undefined request
};

// The tables are static, so the returned reference stays valid after the call.
const RequestTexts& TextsOf(Request request) {
  static const RequestTexts kDigests = {"Checking GET_DIGESTS/DIGESTS Supported", "Checking GET_DIGESTS on Non-AUTH PD Device",
                                        "GET_DIGESTS request failed.", "DIGESTS response failed.",
                                        "DIGESTS response returned wrong amount of data: expected=%u, actual=%u",
                                        "GET_DIGESTS/DIGESTS sequence succeeded."};
  static const RequestTexts kCertificate = {
      "Checking GET_CERTIFICATE/CERTIFICATE Supported", "Checking GET_CERTIFICATE on Non-AUTH PD Device",
      "GET_CERTIFICATE request failed.", "CERTIFICATE response failed.",
      "CERTIFICATE response returned wrong amount of data: expected=%u, actual=%u",
      "GET_CERTIFICATE/CERTIFICATE sequence succeeded."};
  static const RequestTexts kChallenge = {
      "Checking CHALLENGE/CHALLENGE_AUTH Supported", "Checking CHALLENGE on Non-AUTH PD Device",
      "CHALLENGE request failed.", "CHALLENGE_AUTH response failed.",
      "CHALLENGE_AUTH response returned wrong amount of data: expected=%u, actual=%u",
      "CHALLENGE/CHALLENGE_AUTH sequence succeeded."};
  // The second heading is empty because the phase with the non-authenticating device never sends
  // this request.
  static const RequestTexts kUndefined = {"Checking Invalid Command Response", "", "Invalid AUTH request failed.",
                                          "Invalid request response failed.",
                                          "Invalid request response returned wrong amount of data: expected=%u, actual=%u",
                                          nullptr};
  switch (request) {
    case Request::Digests: return kDigests;
    case Request::Certificate: return kCertificate;
    case Request::Challenge: return kChallenge;
    // Leaves the switch for the return below, which also keeps the function defined for a value
    // outside the enumeration.
    case Request::Undefined: break;
  }
  return kUndefined;
}

// Holds references only, so the helper and the device must outlive it.
struct AuthRun {
  CXhciHelper& helper;
  CBridgeDevWrapper& device;
  uint8_t connector;
  uint8_t iface;
};

// The request's message as the test builds it (every byte not named 0).
AsyncTransferResult Send(AuthRun& r, Request request, _BRIDGE_NOTIFICATION& notification) {
  switch (request) {
    case Request::Digests: {
      // The header is written out here and passed to the overload that sends it as it stands,
      // which keeps the tested bytes visible in the test.
      _AUTH_MESSAGE_HEADER header{kAuthProtocolVersion, kAuthGetDigests, 0, 0};
      return r.device.AuthRequestGetDigests(notification, r.connector, kTargetSop, r.iface, header);
    }
    case Request::Certificate: {
      _AUTH_GET_CERTIFICATE_MESSAGE_HEADER header{};
      header.Header = {kAuthProtocolVersion, kAuthGetCertificate, 0, 0};
      header.Offset = 0;
      header.Length = kCertificateLength;
      return r.device.AuthRequestGetCertificate(notification, r.connector, kTargetSop, r.iface, header);
    }
    case Request::Challenge: {
      _AUTH_CHALLENGE_MESSAGE_HEADER header{};
      header.Header = {kAuthProtocolVersion, kAuthChallenge, 0, 0};
      // The one field of this message that is not fixed. If no random bytes can be had, the
      // exception ends the whole test, not just this request.
      CBridgeDevWrapper::GenerateNonce(header.Nonce);
      return r.device.AuthRequestChallenge(notification, r.connector, kTargetSop, r.iface, header);
    }
    case Request::Undefined:
      break;
  }
  // Reuses the GET_DIGESTS sender, since an undefined request is also just a header; only the
  // message type differs.
  _AUTH_MESSAGE_HEADER header{kAuthProtocolVersion, kUndefinedRequest, 0, 0};
  return r.device.AuthRequestGetDigests(notification, r.connector, kTargetSop, r.iface, header);
}

// Reads the answer; the expected size comes with it (a DIGESTS answer's
// from its own slot mask) and the message type of its header.
struct Answer {
  // Negative on failure, otherwise the byte count with possible warning bits above it; check for
  // failure before using the other two fields.
  RETURN_CODE code = 0;
  uint32_t expected = 0;
  // Only looked at for the undefined request, whose answer must be an ERROR.
  uint8_t messageType = 0;
};

// Each reader gets a zeroed record of its own that is dropped on return; only the code, the
// expected size and the message type survive.
Answer Read(AuthRun& r, Request request) {
  Answer answer;
  switch (request) {
    // Both go through the DIGESTS reader, because it stops after the header when the message is
    // not DIGESTS. An ERROR answer to the undefined request thus returns 4, which matches
    // kErrorAnswerSize.
    case Request::Digests:
    case Request::Undefined: {
      _AUTH_DIGESTS_RESPONSE response{};
      answer.code = r.device.AuthResponseDigests(response, r.connector, kTargetSop, r.iface);
      // Param2 comes from the answer itself, so the test accepts any number of filled slots as
      // long as the byte count agrees with the mask. After a failed read the value means nothing,
      // and the caller returns before using it.
      answer.expected = request == Request::Digests ? ExpectedDigestsSize(response.Header.Param2) : kErrorAnswerSize;
      answer.messageType = response.Header.MessageType;
      return answer;
    }
    case Request::Certificate: {
      auto response = std::make_unique<_AUTH_CERTIFICATE_RESPONSE>();
      answer.code = r.device.AuthResponseCertificate(*response, r.connector, kTargetSop, r.iface, kCertificateReadLength);
      answer.expected = kCertificateAnswerSize;
      answer.messageType = response->Header.MessageType;
      return answer;
    }
    case Request::Challenge: {
      _AUTH_CHALLENGE_AUTH_RESPONSE response{};
      answer.code = r.device.AuthResponseChallengeAuth(response, r.connector, kTargetSop, r.iface);
      answer.expected = kChallengeAuthSize;
      answer.messageType = response.Header.MessageType;
      return answer;
    }
  }
  // Reached by none of the four requests; it gives a defined result for a value outside the
  // enumeration.
  return answer;
}

// Phase 1: one request to the authentication responder and its answer.
void CheckSupportedRequest(AuthRun& r, Request request) {
  // The outcome of the transfer decides only whether the notification is judged; the answer is
  // read in either case.
  const RequestTexts& texts = TextsOf(request);
  bridge::LogBold(r.helper, texts.heading);
  CUIUpdate::DoUpdate(false, false);
  _BRIDGE_NOTIFICATION notification{};
  const AsyncTransferResult sent = Send(r, request, notification);
  // Without a completed transfer the notification has nothing to judge, so its field checks are
  // skipped and rows 58 and 468 are logged instead.
  if (!AsyncTransferCompleted(sent)) {
    Error(r.helper, texts.requestFailed);
    bridge::LogRow(r.helper, 58);
    bridge::LogRow(r.helper, 468);
  } else {
    CheckAuthenticationNotification(r.helper, notification, r.connector, kPdStatusSuccess, Row(62));
  }
  const Answer answer = Read(r, request);
  // A failed read carries no byte count, so this must come before the masking below, which would
  // turn a negative code into a plausible number.
  if (bridge::Failed(answer.code)) {
    Error(r.helper, texts.answerFailed);
    bridge::LogRow(r.helper, 49);
    return;
  }
  const uint32_t count = static_cast<uint32_t>(answer.code) & kByteCountMask;
  const bool exact = count == answer.expected;
  // A wrong size is a warning without a catalogue row, unlike a failed read. It also suppresses
  // the success line of the three defined requests.
  if (!exact) KXLogger::LogFormatted(r.helper.GetLogger(), TEST_STATUS_WARNING, texts.wrongSize, answer.expected, count);
  // The defined requests end here. This return also keeps the undefined request's null `succeeded`
  // text from being used.
  if (request != Request::Undefined) {
    if (exact) Info(r.helper, texts.succeeded);
    return;
  }
  // Only the type of the answer decides here; a wrong size was already warned about above and does
  // not prevent the success line below.
  if (answer.messageType != kAuthError) {
    KXLogger::LogFormatted(r.helper.GetLogger(), TEST_STATUS_WARNING,
                           "Unexpected Response code: 0x%02X. (Expected 0x%02X (ERROR))", answer.messageType,
                           kAuthError);
    return;
  }
  Info(r.helper, "Invalid Command/ERROR sequence succeeded.");
}

// Phase 2: one request to a PD device without authentication; no answer is read.
void CheckNotSupportedRequest(AuthRun& r, Request request) {
  const RequestTexts& texts = TextsOf(request);
  bridge::LogBold(r.helper, texts.nonAuthHeading);
  CUIUpdate::DoUpdate(false, false);
  _BRIDGE_NOTIFICATION notification{};
  const AsyncTransferResult sent = Send(r, request, notification);
  // Returns at once, since a notification that never arrived would only add misleading mismatches
  // to row 469.
  if (!AsyncTransferCompleted(sent)) {
    Error(r.helper, texts.requestFailed);
    bridge::LogRow(r.helper, 469);
    return;
  }
  // The request must complete here too: Not Supported is reported inside the notification, not as
  // a failed transfer.
  CheckAuthenticationNotification(r.helper, notification, r.connector, kPdStatusNotSupported, Row(64));
  // Row 469 comes on top of row 64 and depends on the status byte alone. A wrong type or connector
  // number logs only its own row.
  if (notification.bParam3 != kPdStatusNotSupported) bridge::LogRow(r.helper, 469);
}

void AuthenticationBody(AuthRun& r) {
  KXLogger::LogFormatted(r.helper.GetLogger(), TEST_STATUS_INFO,
                         "Prompting user to attach Authentication Responder to connector %d.", r.connector);
  // The requests that follow address whatever is attached to this connector, so the prompt has to
  // come before the first of them.
  bridge::ShowAndWait(r.helper, bridge::Titled("Attach Authentication Responder to connector %u.\n\nClick 'OK' to continue.",
                                       r.connector));
  // Each request is checked on its own, so a failed GET_DIGESTS does not keep the later ones from
  // being sent.
  for (Request request : {Request::Digests, Request::Certificate, Request::Challenge, Request::Undefined})
    CheckSupportedRequest(r, request);
  KXLogger::LogFormatted(r.helper.GetLogger(), TEST_STATUS_INFO,
                         "Prompting user to attach PD Device that does not support USB Type-C Authentication to "
                         "connector %d.",
                         r.connector);
  // Both phases use the same connector, so the responder must be gone before the requests are
  // repeated; otherwise they would be answered and not refused.
  bridge::ShowAndWait(r.helper,
              bridge::Titled("Detach PD Responder to connector %u.  Attach PD Device that does not support "
                             "Authentication to same connector.\n\nClick 'OK' to continue.",
                             r.connector));
  // The undefined request is left out: this phase checks only that the three defined ones are
  // reported as Not Supported.
  for (Request request : {Request::Digests, Request::Certificate, Request::Challenge})
    CheckNotSupportedRequest(r, request);
}

}  // namespace

// Must stay the same formula as the size the DIGESTS reader requests, or a complete answer would
// be reported as a wrong amount. A mask that counts two slots gives the header plus two digests.
uint32_t ExpectedDigestsSize(uint8_t slotMask) {
  return static_cast<uint32_t>(sizeof(_AUTH_MESSAGE_HEADER) + kAuthDigestBytes * SlotCount(slotMask));
}

// All four bytes are checked whatever the earlier ones gave, so one bad notification can log up to
// four rows. The first three rows are fixed; the status row comes from the caller, because the two
// phases expect different status codes.
void CheckAuthenticationNotification(CXhciHelper& helper, const _BRIDGE_NOTIFICATION& notification,
                                     uint8_t connector, uint8_t expectedStatus, Bridge_Assertion_Tags statusTag) {
  CheckByte(helper, notification.bNotificationType, kPdNotification, "  Notification Type: 0x%02X.",
            "Unexpected Notification Type.  (expected=0x%02X, actual=0x%02X)", Row(59));
  CheckByte(helper, notification.bParam1, connector, "  Connector Number: 0x%02X.",
            "Unexpected Connector Number.  (expected=%u, actual=%u)", Row(60));
  CheckByte(helper, notification.bParam2, kPdDataAuth, "  bParam2: 0x%02X.",
            "Unexpected value for bParam2.  (expected=0x%02X, actual=0x%02X)", Row(61));
  CheckByte(helper, notification.bParam3, expectedStatus, "  Status Code: 0x%02X.",
            "Unexpected value for Status Code.  (expected=0x%02X, actual=0x%02X)", statusTag);
}

// The helper is created outside the try block, so the handlers and the final StopTest can still
// use it after an exception.
KX_EXTERN_C TEST_STATUS Bridge_TD_5_01_TypeCAuthenticationTest(tagKX_IOPTRS* context, uint8_t state,
                                                              uint8_t configIndex, uint8_t connector) {
  CBridgeXhciHelper helper(context);
  const CExceptionSwitch abortThrows;
  try {
    uint8_t value = 0;
    const std::string title = bridge::Titled("TD 5.1 USB Type-C\u2122 Authentication Test - Connector %u", connector);
    // The connector goes in by address because a Debug run may replace it; the later steps must
    // read it after this call. The title was already built with the number the caller passed.
    bridge::PrepareBridgeTest(helper, state, configIndex, title.c_str(), &connector, false, value);
    CBridgeDevWrapper device(context, configIndex);
    // Tests a single attribute bit, so others do not matter: 0x03 runs the test, 0x01 skips it.
    // The skip happens before the operator is asked to attach anything.
    if ((device.GetCapabilityDescriptor().bmAttributes & kPam) == 0) {
      Info(helper, "Bridge Interface does not support PAM.  Skipping.");
      return helper.StopTest();
    }
    AuthRun run{helper, device, connector, device.GetBridgeInterfaceNumber()};
    AuthenticationBody(run);
  } catch (const KXRunTimeException& e) {
    // Covers failures raised anywhere in the body, such as a nonce that could not be generated;
    // they are logged at abort and the test still closes below.
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  } catch (RETURN_CODE code) {
    // Some failures are thrown as a bare return code with no message, so the helper turns the code
    // into a test status.
    helper.TranslateTestStatus(code);
  }
  return helper.StopTest();
}
