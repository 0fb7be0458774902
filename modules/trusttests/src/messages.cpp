// The common reading and checking of the responder's answers.
#include "trusttests/messages.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include <benchcore/UIUpdate.h>
#include <corekit/exceptions.h>

#include "trusttests/assertions.h"
#include "trusttests/auth_helper.h"
#include "trusttests/transport.h"

namespace {

// Sends authentication requests, reads the answers, prints them and checks the parts that the
// tests share. A SendRequest overload returns the transfer result, notification and timing
// together. CheckPDDataSent then judges delivery, and a ReadAndCheck function fetches the answer
// and passes its header to CheckResponseHeader. In a RETURN_CODE, a negative value is a failure
// and any other value is the number of bytes read. Wrong header fields are logged and the test
// goes on, whereas failed delivery or a digest count that does not fit is thrown.
constexpr uint32_t kByteCountMask = 0x00FFFFFFu;

// Formats into a fixed buffer, so a message over 511 characters is cut. Since it does not return,
// callers need no statement after it, and the format attribute lets the compiler check the
// arguments.
[[noreturn, gnu::format(printf, 1, 2)]] void ThrowText(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  throw KXRunTimeException(text);
}

const char* NotificationTypeName(uint8_t type) {
  switch (type) {
    case 1: return "PPM";
    case 2: return "PD";
    case 3: return "Billboard";
    default: return "unknown";
  }
}

const char* NotificationParam2Name(uint8_t value) {
  switch (value) {
    case 1: return "AUTH";
    case 2: return "FWU";
    default: return "unknown param2";
  }
}

// These are the three states that CheckPDDataSent tells apart. Other values print as unknown here
// and make that function throw.
const char* NotificationStatusName(uint8_t value) {
  switch (value) {
    case kPdStatusSuccess: return "SUCCESS";
    case kPdStatusNotSupported: return "NOT_SUPPORTED";
    case kPdStatusError: return "ERROR";
    default: return "unknown status";
  }
}

// Hex output needs an unsigned value: a status of -1 prints as 0xFFFFFFFF.
uint32_t U(RETURN_CODE status) { return static_cast<uint32_t>(status); }

}  // namespace

const char* MessageTypeName(uint8_t type) {
  switch (type) {
    case 0x00: return "RESERVED";
    case kAuthDigests: return "DIGESTS";
    case kAuthCertificate: return "CERTIFICATE";
    case kAuthChallengeAuth: return "CHALLENGE AUTH";
    case kAuthError: return "ERROR";
    default: return "unknown type";
  }
}

// Codes from 0xF0 up belong to vendors. Code 0x00 and the range 0x05 to 0xEF have no meaning, so
// 0xF3 gives "Vendor defined" and 0x05 gives "<Invalid Error Code>".
const char* ErrorCodeName(uint8_t code) {
  switch (code) {
    case 0x01: return "INVALID REQUEST";
    case 0x02: return "UNSUPPORTED PROTOCOL";
    case 0x03: return "BUSY";
    case 0x04: return "UNSPECIFIED";
    default: return code >= 0xF0 ? "Vendor defined" : "<Invalid Error Code>";
  }
}

// On a failed read only the status is printed, because the header then holds no answer.
void PrintResponseHeader(CAuthXhciHelper& helper, RETURN_CODE status, const _AUTH_MESSAGE_HEADER& header) {
  if (status < 0) {
    helper.Info("USB GET_PD_DATA request failed. (status = 0x%08X %s)", U(status), StatusText(status));
    return;
  }
  // Singular wording for a status of exactly 1. A status of 0 or 4 prints "bytes".
  const bool one = U(status) < 0x1000000u && (U(status) & kByteCountMask) == 1;
  helper.Info("USB GET_PD_DATA request returned %u byte%s", U(status), one ? "" : "s");
  helper.Info("Response Header:  \n\tProtocolVersion: 0x%x\n\tMessageType = 0x%x (%s)\n\tParam1 = 0x%x\n\tParam2 = 0x%x\n",
              header.ProtocolVersion, header.MessageType, MessageTypeName(header.MessageType), header.Param1,
              header.Param2);
}

void PrintDigestsResponse(CAuthXhciHelper& helper, RETURN_CODE status, const _AUTH_DIGESTS_RESPONSE& response) {
  if (status < 0) {
    helper.Info("\n");
    PrintResponseHeader(helper, status, response.Header);
    return;
  }
  // Tested before the mask is read, because in an ERROR answer Param2 is error data and not a slot
  // mask.
  if (response.Header.MessageType == kAuthError) {
    PrintErrorResponse(helper, status, response.Header);
    return;
  }
  helper.Info("\n");
  PrintResponseHeader(helper, status, response.Header);
  // The mask has one mark per populated slot, so counting them gives the number of chains.
  const unsigned count = SlotCount(response.Header.Param2);
  helper.Info("UUT has %u Certificate Chain%s.  (Slot Mask = %s.)", count, count == 1 ? "" : "s",
              SlotMaskText(response.Header.Param2).c_str());
}

// Slot and index are separate because a DIGESTS answer carries one digest per populated slot, with
// no gaps for empty ones. The digest of slot 5 may thus sit at index 1.
void PrintSlotDigest(CAuthXhciHelper& helper, const _AUTH_DIGESTS_RESPONSE& response, unsigned slot, unsigned index) {
  // Keeps the access within eight digests. A larger index is ignored without a log line.
  if (index >= 8) return;
  helper.Info("  Slot %d SHA-256 digest of first Certificate Chain:  %s\n", slot,
              HexBytes(response.Digests[index], kAuthDigestBytes).c_str());
}

void PrintCertificateResponse(CAuthXhciHelper& helper, RETURN_CODE status, const _AUTH_CERTIFICATE_RESPONSE& response) {
  if (response.Header.MessageType == kAuthError) {
    PrintErrorResponse(helper, status, response.Header);
    return;
  }
  helper.Info("\n");
  PrintResponseHeader(helper, status, response.Header);
  // The chain length is stored low byte first: bytes 0x34 0x02 give 0x34 | 0x0200 = 0x0234,
  // printed as 564. The shift binds tighter than the OR, so no brackets are needed.
  helper.Info("\tCertificate Chain Length: %u", static_cast<unsigned>(response.CertChain[0] | response.CertChain[1] << 8));
  // The root hash is read from offset 4 of the chain, after the length and the two bytes that
  // follow it.
  helper.Info("\tRoot Hash: %s", HexBytes(response.CertChain + 4, kAuthDigestBytes).c_str());
}

void PrintChallengeAuthResponse(CAuthXhciHelper& helper, RETURN_CODE status,
                                const _AUTH_CHALLENGE_AUTH_RESPONSE& response) {
  // A failed read prints nothing at all, unlike the digest printer, which prints the failed
  // status. Callers that want the failure in the log have to report it themselves.
  if (status < 0) return;
  if (response.Header.MessageType == kAuthError) {
    PrintErrorResponse(helper, status, response.Header);
    return;
  }
  helper.Info("\n");
  PrintResponseHeader(helper, status, response.Header);
  helper.Info("  MinProtocolVersion: 0x%02X.", response.MinProtocolVersion);
  helper.Info("  MaxProtocolVersion: 0x%02X.", response.MaxProtocolVersion);
  helper.Info("  Capabilities: 0x%02X", response.Capabilities);
  // Param2 is a slot mask in this message too, as in a DIGESTS answer.
  helper.Info("  SlotMask = %s", SlotMaskText(response.Header.Param2).c_str());
  helper.Info("  Reserved: 0x%02X", response.Reserved);
  helper.Info("  Certificate Chain hash: %s", HexBytes(response.CertChainHash, 32).c_str());
  helper.Info("  Salt: %s", HexBytes(response.Salt, 32).c_str());
  helper.Info("  Context hash: %s", HexBytes(response.ContextHash, 32).c_str());
  helper.Info("  Signature: %s", HexBytes(response.Signature, 64).c_str());
}

// The printers for all three answer types come here when the message type is ERROR, so an error
// looks the same in the log whatever was asked.
void PrintErrorResponse(CAuthXhciHelper& helper, RETURN_CODE status, const _AUTH_MESSAGE_HEADER& header) {
  helper.Info("\n");
  PrintResponseHeader(helper, status, header);
  const char* prefix = "Response returned error:";
  const char* name = ErrorCodeName(header.Param1);
  // For an unsupported protocol, Param2 is the highest version the responder knows, printed in
  // decimal: 0x10 appears as 16. For other codes it is extra data and is left out when zero.
  if (header.Param1 == 0x02)
    helper.Info("%s %s - Max Supported Protocol: %u.", prefix, name, header.Param2);
  else if (header.Param2 == 0)
    helper.Info("%s %s.", prefix, name);
  else
    helper.Info("%s %s - 0x%02X", prefix, name, header.Param2);
}

// A type that is not one of the three requests yields an empty name, so a deliberately reserved
// type prints with empty brackets.
const char* RequestTypeName(uint8_t type) {
  switch (type) {
    case kAuthGetDigests: return "GET_DIGEST";
    case kAuthGetCertificate: return "GET_CERTIFICATE";
    case kAuthChallenge: return "AUTH_REQUEST_CHALLENGE";
    default: return "";
  }
}

void PrintRequestHeader(CAuthXhciHelper& helper, const _AUTH_MESSAGE_HEADER& header) {
  helper.Info("\nRequest Header:  \n\tProtocolVersion: 0x%x\n\tMessageType = 0x%x (%s)\n\tParam1 = 0x%x\n\tParam2 = 0x%x\n",
              header.ProtocolVersion, header.MessageType, RequestTypeName(header.MessageType), header.Param1,
              header.Param2);
}

void PrintRequestRange(CAuthXhciHelper& helper, uint16_t offset, uint16_t length) {
  helper.Info("\tOffset = 0x%x (%d)\n\tLength = 0x%x (%d)", offset, offset, length, length);
}

// Formats twice: once without a buffer to learn the length, then into a string of that size. The
// result is not cut, unlike text from a fixed buffer, and a formatting error gives an empty
// string.
std::string TextOf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf call uses up args, so the second pass needs its own copy, taken
  // beforehand.
  va_copy(again, args);
  const int needed = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(needed > 0 ? static_cast<size_t>(needed) : 0u, '\0');
  // The size includes the terminator. For "0x%02X" with 0x7F, needed is 4, the string has 4
  // characters, and 5 are allowed so that the last one is not lost. The final zero lands on the
  // string's own terminator.
  if (needed > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

// Goes through the whole list without stopping at a failure, so the log shows every wrong field.
// With two failures, rowEach true logs the row twice and false logs it once at the end. The return
// value is the number of failed checks.
unsigned RunAnswerFieldChecks(CAuthXhciHelper& helper, std::initializer_list<AnswerFieldCheck> checks, uint32_t row,
                              bool rowEach) {
  unsigned failed = 0;
  for (const AnswerFieldCheck& check : checks) {
    helper.Bold("%s", check.heading.c_str());
    if (check.passed) {
      helper.Info("%s", check.passLine.c_str());
      continue;
    }
    ++failed;
    // The prepared text goes through "%s", so a percent sign in it is not taken as a format.
    helper.Line(TEST_STATUS_ERROR, "%s", check.failLine.c_str());
    if (rowEach) helper.LogAuthAssert(row);
    CUIUpdate::DoUpdate(true, false);
  }
  if (!rowEach && failed != 0) helper.LogAuthAssert(row);
  return failed;
}

// Returns true when there is no answer to judge. It has no throw of its own, so a caller that must
// not go on has to test the result.
bool ReportUnreadResponse(CAuthXhciHelper& helper, RETURN_CODE status, const char* name) {
  if (status >= 0) return false;
  helper.Line(TEST_STATUS_FAIL, "USB GET_PD_DATA(%s) request failed. (status = 0x%08X)", name, U(status));
  return true;
}

namespace {

// Lets one SendThrough serve the three request types. The member functions differ only in the type
// of their message parameter.
template <class Message>
using AuthRequestOperation = AsyncTransferResult (CAuthTestInterface::*)(_BRIDGE_NOTIFICATION&, uint8_t, uint8_t,
                                                                          uint8_t, const Message&,
                                                                          _BRIDGE_NOTIFICATION&, RETURN_CODE&);

template <class Message>
SentRequest SendThrough(CAuthTestInterface& transport, AuthRequestOperation<Message> operation, uint8_t target,
                        const Message& request) {
  SentRequest sent;
  // The transfer fills the notification, the timing report and the timing status through
  // references, while its return value tells how the transfer itself went. None of these is judged
  // here; that is left to the caller.
  sent.triple = (transport.*operation)(sent.notification, kAuthConnector, target, kAuthInterface, request, sent.timing,
                                       sent.timingStatus);
  return sent;
}

}  // namespace

// A bare header goes out as GET_DIGESTS. The overload is chosen by the C++ type of the request and
// not by its MessageType field, which is what lets tests send wrong message types over a known
// route.
SentRequest SendRequest(CAuthTestInterface& transport, uint8_t target, const _AUTH_MESSAGE_HEADER& request) {
  return SendThrough(transport, &CAuthTestInterface::AuthRequestGetDigests, target, request);
}

// A caller may put another value into MessageType. It is sent in the GET_CERTIFICATE layout all
// the same.
SentRequest SendRequest(CAuthTestInterface& transport, uint8_t target,
                        const _AUTH_GET_CERTIFICATE_MESSAGE_HEADER& request) {
  return SendThrough(transport, &CAuthTestInterface::AuthRequestGetCertificate, target, request);
}

SentRequest SendRequest(CAuthTestInterface& transport, uint8_t target, const _AUTH_CHALLENGE_MESSAGE_HEADER& request) {
  return SendThrough(transport, &CAuthTestInterface::AuthRequestChallenge, target, request);
}

RETURN_CODE ReadAndCheckChallengeAuth(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                                      _AUTH_CHALLENGE_AUTH_RESPONSE& response, uint8_t target, uint8_t expected,
                                      uint32_t row) {
  const RETURN_CODE status = transport.AuthResponseChallengeAuth(response, kAuthConnector, target, kAuthInterface);
  // After a failed read the header is not checked and nothing is logged. The negative status goes
  // back to the caller.
  if (status >= 0) CheckResponseHeader(helper, response.Header, status, "CHALLENGE_AUTH", expected, row);
  return status;
}

void CheckPDDataSent(CAuthXhciHelper& helper, const AsyncTransferResult& triple,
                     const _BRIDGE_NOTIFICATION& notification, const char* name, uint32_t row) {
  // If the transfer did not complete, the notification cannot be relied on, so this comes before
  // its fields are printed or used.
  if (!AsyncTransferCompleted(triple))
    ThrowText("USB SET_PD_DATA(%s) request failed. (status = { 0x%08X, 0x%08X, 0x%08X })", name,
              U(std::get<0>(triple)), U(std::get<1>(triple)), U(std::get<2>(triple)));
  helper.Info("Bridge Notification:  Type = %s(0x%x)  Param2 = %s(0x%x)  Param3 = %s(0x%x)\n",
              NotificationTypeName(notification.bNotificationType), notification.bNotificationType,
              NotificationParam2Name(notification.bParam2), notification.bParam2,
              NotificationStatusName(notification.bParam3), notification.bParam3);
  switch (notification.bParam3) {
    case kPdStatusSuccess:
      return;
    case kPdStatusError:
      helper.Line(TEST_STATUS_FAIL, "UUT failed to respond to %s request.\n", name);
      helper.LogAuthAssert(row);
      // The request arrived but brought no usable answer, so reading one would be pointless. The
      // throw ends the calling steps after the row is logged.
      throw kStepFailed;
    // Logged and then treated as a normal return, since some tests go on from here. Those that
    // should stop call EndTestIfNotSupported next.
    case kPdStatusNotSupported:
      helper.Info("UUT responded to Security Message with Not_Supported\n");
      return;
    default:
      ThrowText("Bridge returned unexpected status for %s request: 0x%02X.", name, notification.bParam3);
  }
}

// Meant to follow CheckPDDataSent, which has already logged the Not_Supported reply. Throwing
// kStepEnded unwinds the steps in one go, and for other replies nothing happens.
void EndTestIfNotSupported(CAuthXhciHelper& helper, const _BRIDGE_NOTIFICATION& notification) {
  if (notification.bParam3 != kPdStatusNotSupported) return;
  helper.Info("Ending test.");
  throw kStepEnded;
}

// Returns a negative status without logging it, so callers pass the result to ReportUnreadResponse
// or judge it themselves. The expected type also selects which row a wrong answer is logged under.
RETURN_CODE ReadAndCheckDigests(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                                _AUTH_DIGESTS_RESPONSE& response, uint8_t target, uint8_t expected) {
  const RETURN_CODE status = transport.AuthResponseDigests(response, kAuthConnector, target, kAuthInterface);
  if (status < 0) return status;
  PrintDigestsResponse(helper, status, response);
  const bool digestsExpected = expected == kAuthDigests;
  CheckResponseHeader(helper, response.Header, status, "DIGEST", expected,
                      digestsExpected ? AUTH_DIGESTS_RESPONSE : AUTH_DIGESTS_ERROR);
  if (digestsExpected) {
    // A DIGESTS answer is a 4-byte header plus one digest per slot in the mask. With 32-byte
    // digests and two slots marked, that is 4 + 64 = 68 bytes.
    const long wanted = static_cast<long>(4 + kAuthDigestBytes * SlotCount(response.Header.Param2));
    if (static_cast<long>(status) != wanted) {
      helper.Line(TEST_STATUS_FAIL, "Slot mask does not match number of digests returned\n");
      helper.Line(TEST_STATUS_FAIL, "%ld bytes returned.  Expected %ld bytes.  Slot Mask = %s.",
                  static_cast<long>(status), wanted, SlotMaskText(response.Header.Param2).c_str());
      helper.LogAuthAssert(AUTH_DIGEST_COUNT);
      // Thrown, not just logged, because a mask that contradicts the data would mislead later
      // steps that choose slots by it.
      throw kStepFailed;
    }
  } else if (expected == kAuthError && U(status) != 4) {
    helper.Line(TEST_STATUS_ERROR, "Unexpected message size for ERROR response: size=%u, expected=%u.", U(status), 4u);
  }
  return status;
}

// The caller supplies the connector and the number of bytes to read; length should match the
// Length of the request just sent. As with the digests, a negative status is returned without a
// log line.
RETURN_CODE ReadAndCheckCertificate(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                                    _AUTH_CERTIFICATE_RESPONSE& response, uint8_t connector, uint8_t target,
                                    uint16_t length, uint8_t expected) {
  const RETURN_CODE status = transport.AuthResponseCertificate(response, connector, target, kAuthInterface, length);
  if (status < 0) return status;
  const bool certificateExpected = expected == kAuthCertificate;
  const uint32_t row = certificateExpected ? AUTH_CERTIFICATE_RESPONSE : AUTH_CERTIFICATE_ERROR;
  // The type is checked here and again in CheckResponseHeader, so one wrong type produces more
  // than one log entry under the same row.
  if (response.Header.MessageType != expected) {
    helper.Line(TEST_STATUS_ERROR, "UUT response message type is 0x%02X (expected 0x%02X (%s)).\n",
                response.Header.MessageType, expected, certificateExpected ? "CERTIFICATE" : "ERROR");
    helper.LogAuthAssert(row);
  }
  if (response.Header.MessageType == kAuthCertificate && response.Header.Param2 != 0) {
    helper.Line(TEST_STATUS_ERROR,
                "ERROR CommonCheck: valid Certificate Response param2 is not set to 0x00; returned 0x%02X",
                response.Header.Param2);
    helper.LogAuthAssert(AUTH_ERROR_BUSY);
  }
  CheckResponseHeader(helper, response.Header, status, "CERTIFICATE", expected, row);
  return status;
}

// Only logs, so one answer can collect several entries. The name and the row describe the request
// that was sent and are used when the answer has the wrong type.
void CheckResponseHeader(CAuthXhciHelper& helper, const _AUTH_MESSAGE_HEADER& header, RETURN_CODE status,
                         const char* name, uint8_t expected, uint32_t row) {
  if (status < 0)
    helper.Line(TEST_STATUS_FAIL, "USB GET_PD_DATA(%s) request failed. (status = 0x%08X)", name, U(status));
  if (header.ProtocolVersion != kAuthProtocolVersion) {
    helper.Line(TEST_STATUS_ERROR, "Invalid Response ProtocolVersion:  0x%02X.   Expected 0x%02X (V1.0)\n",
                header.ProtocolVersion, kAuthProtocolVersion);
    helper.LogAuthAssert(AUTH_RESERVED_VALUES);
    helper.LogAuthAssert(AUTH_PROTOCOL_VERSION);
  }
  const uint8_t type = header.MessageType;
  // These four are the types a responder may send. A request type echoed back counts as unknown.
  const bool known = type == kAuthDigests || type == kAuthCertificate || type == kAuthChallengeAuth || type == kAuthError;
  if (!known) {
    helper.Line(TEST_STATUS_ERROR,
                "Invalid Response MessageType:  0x%02X.  Expected 0x%02X (DIGEST), 0x%02X (CERTIFICATE), 0x%02X "
                "(CHALLENGE), or 0x%02X (ERROR).",
                type, kAuthDigests, kAuthCertificate, kAuthChallengeAuth, kAuthError);
    helper.LogAuthAssert(AUTH_RESERVED_VALUES);
    helper.LogAuthAssert(AUTH_MESSAGE_TYPE);
    helper.LogAuthAssert(AUTH_REQUEST_TYPES);
  }
  if (type == kAuthError) {
    // An ERROR answer is wrong only if something else was expected. Its codes are checked in both
    // cases.
    if (expected != kAuthError) {
      helper.Line(TEST_STATUS_ERROR, "Unexpected ERROR response.  (Expected %s)", name);
      helper.LogAuthAssert(row);
    }
    const uint8_t code = header.Param1;
    // Lets 0x01 to 0x04 and the vendor range 0xF0 to 0xFF pass. Code 0x05 and code 0xEF are both
    // logged.
    if (code == 0x00 || (code >= 0x05 && code <= 0xEF)) {
      helper.Line(TEST_STATUS_ERROR,
                  "Invalid Param1 value for ERROR Response Header:  0x%02X  Expected 0x00 or 0x05-0xEF\n", code);
      helper.LogAuthAssert(AUTH_RESERVED_VALUES);
    }
    // These three codes carry no extra data, so Param2 has to be zero. Code 0x02 is left out
    // because its Param2 holds a protocol version, and vendor codes may use the field freely.
    if ((code == 0x01 || code == 0x03 || code == 0x04) && header.Param2 != 0) {
      helper.Line(TEST_STATUS_ERROR, "Invalid Param2 value for ERROR Response Header:  0x%02X.  Expected 0x00.\n",
                  header.Param2);
      helper.LogAuthAssert(AUTH_RESERVED_ZERO);
      if (code == 0x04) helper.LogAuthAssert(AUTH_ERROR_UNSPECIFIED);
      if (code == 0x03) helper.LogAuthAssert(AUTH_ERROR_BUSY);
    }
    // The comparison with the expected type was made above for ERROR answers, so going on would
    // log the same mismatch twice.
    return;
  }
  // An unknown type gets here as well: 0x05 in place of DIGESTS logs the three rows above and then
  // the caller's row, four in total.
  if (type != expected) {
    helper.Line(TEST_STATUS_ERROR, "Unexpected Auth response: 0x%02X. (expected 0x%02X (%s))", type, expected, name);
    helper.LogAuthAssert(row);
  }
}
