// Reading, printing and checking the responder's answers: the delivery check
// of a request sent through the bridge, the DIGESTS and CERTIFICATE readers
// and the header check every answer goes through. Checks log lines and
// catalogue rows through the helper; only the delivery check, the
// Not_Supported end and the DIGESTS size check end the step by throwing (a
// KXRunTimeException for a transport failure, a RETURN_CODE otherwise).
#pragma once

#include <bridgetests/auth_records.h>
#include <bridgetests/bridge_records.h>
#include <probeservices/async_control_transfer.h>

#include <platform/export.h>

#include <cstdint>
#include <initializer_list>
#include <string>

class CAuthXhciHelper;
class CAuthTestInterface;

// The thrown statuses of a step that ends.
inline constexpr RETURN_CODE kStepFailed = static_cast<RETURN_CODE>(0x80000000u);
inline constexpr RETURN_CODE kStepAborted = static_cast<RETURN_CODE>(0x90000000u);
inline constexpr RETURN_CODE kStepEnded = 0;

// "DIGESTS", "ERROR", ... for a message type; "unknown type" else.
KX_EXPORT const char* MessageTypeName(uint8_t type);
// The name of an ERROR response's code.
KX_EXPORT const char* ErrorCodeName(uint8_t code);

KX_EXPORT void PrintResponseHeader(CAuthXhciHelper& helper, RETURN_CODE status, const _AUTH_MESSAGE_HEADER& header);
KX_EXPORT void PrintDigestsResponse(CAuthXhciHelper& helper, RETURN_CODE status, const _AUTH_DIGESTS_RESPONSE& response);
KX_EXPORT void PrintSlotDigest(CAuthXhciHelper& helper, const _AUTH_DIGESTS_RESPONSE& response, unsigned slot,
                               unsigned index);
KX_EXPORT void PrintCertificateResponse(CAuthXhciHelper& helper, RETURN_CODE status,
                                        const _AUTH_CERTIFICATE_RESPONSE& response);
KX_EXPORT void PrintChallengeAuthResponse(CAuthXhciHelper& helper, RETURN_CODE status,
                                          const _AUTH_CHALLENGE_AUTH_RESPONSE& response);
KX_EXPORT void PrintErrorResponse(CAuthXhciHelper& helper, RETURN_CODE status, const _AUTH_MESSAGE_HEADER& header);
// "GET_DIGEST", "GET_CERTIFICATE", "AUTH_REQUEST_CHALLENGE" for a request type; empty else.
KX_EXPORT const char* RequestTypeName(uint8_t type);
// A request's header as it is about to be sent, and a GET_CERTIFICATE's
// offset and length, each in hexadecimal and decimal.
KX_EXPORT void PrintRequestHeader(CAuthXhciHelper& helper, const _AUTH_MESSAGE_HEADER& header);
KX_EXPORT void PrintRequestRange(CAuthXhciHelper& helper, uint16_t offset, uint16_t length);
// One field of an answer checked: a bold heading, then the pass line (info)
// or the failure line (error).
struct AnswerFieldCheck {
  std::string heading;
  bool passed;
  std::string passLine;
  std::string failLine;
};
// Runs every check in order. A failure logs `row` right after its line when
// `rowEach`, else the row is logged once after all checks when any failed.
// Returns how many failed.
KX_EXPORT unsigned RunAnswerFieldChecks(CAuthXhciHelper& helper, std::initializer_list<AnswerFieldCheck> checks,
                                        uint32_t row, bool rowEach);
// printf into a string.
[[gnu::format(printf, 1, 2)]] KX_EXPORT std::string TextOf(const char* format, ...);

// A response that could not be read is a failure of the test, not a cleared
// record to judge: the fail line; true when the read failed.
KX_EXPORT bool ReportUnreadResponse(CAuthXhciHelper& helper, RETURN_CODE status, const char* name);

// One request sent through the bridge with its timing read: the bridge's
// notification, the timing report and its read's status, and the three
// statuses of the sending.
struct SentRequest {
  _BRIDGE_NOTIFICATION notification{};
  _BRIDGE_NOTIFICATION timing{};
  RETURN_CODE timingStatus = 0;
  AsyncTransferResult triple{};
};
// Sends a prepared request (GET_DIGESTS, GET_CERTIFICATE or CHALLENGE shape)
// to the target at connector 1, interface 0.
KX_EXPORT SentRequest SendRequest(CAuthTestInterface& transport, uint8_t target, const _AUTH_MESSAGE_HEADER& request);
KX_EXPORT SentRequest SendRequest(CAuthTestInterface& transport, uint8_t target,
                                  const _AUTH_GET_CERTIFICATE_MESSAGE_HEADER& request);
KX_EXPORT SentRequest SendRequest(CAuthTestInterface& transport, uint8_t target,
                                  const _AUTH_CHALLENGE_MESSAGE_HEADER& request);

// After every request sent through the bridge: an incomplete triple throws
// KXRunTimeException; the notification's status ERROR fails `row` and throws
// 0x80000000, an unknown status throws KXRunTimeException, Not_Supported is
// told and left to EndTestIfNotSupported.
KX_EXPORT void CheckPDDataSent(CAuthXhciHelper& helper, const AsyncTransferResult& triple,
                               const _BRIDGE_NOTIFICATION& notification, const char* name, uint32_t row);
// Throws 0 (the end of the test without a status of its own) on Not_Supported.
KX_EXPORT void EndTestIfNotSupported(CAuthXhciHelper& helper, const _BRIDGE_NOTIFICATION& notification);

// Reads a DIGESTS (or the expected ERROR) response at connector 1,
// interface 0; a failed read is returned without a line. An expected DIGESTS
// whose size is not 4 + 32 per slot of its mask fails row 61 and throws
// 0x80000000.
KX_EXPORT RETURN_CODE ReadAndCheckDigests(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                                          _AUTH_DIGESTS_RESPONSE& response, uint8_t target, uint8_t expected);
KX_EXPORT RETURN_CODE ReadAndCheckCertificate(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                                              _AUTH_CERTIFICATE_RESPONSE& response, uint8_t connector, uint8_t target,
                                              uint16_t length, uint8_t expected);
// Reads a CHALLENGE_AUTH (or the expected ERROR) response; a read that
// succeeded goes through the header check with `expected` and `row`.
KX_EXPORT RETURN_CODE ReadAndCheckChallengeAuth(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                                                _AUTH_CHALLENGE_AUTH_RESPONSE& response, uint8_t target,
                                                uint8_t expected, uint32_t row);
KX_EXPORT void CheckResponseHeader(CAuthXhciHelper& helper, const _AUTH_MESSAGE_HEADER& header, RETURN_CODE status,
                                   const char* name, uint8_t expected, uint32_t row);
