// TD 1.7, the invalid request error handling test.
#include <benchcore/UIUpdate.h>
#include <bridgetests/bridge_device.h>

#include <memory>

#include "trusttests/assertions.h"
#include "trusttests/auth_helper.h"
#include "trusttests/messages.h"
#include "trusttests/request_handling_tests.h"
#include "trusttests/timing.h"
#include "trusttests/transport.h"

namespace {

// Checks that a responder answers bad requests with ERROR and INVALID_REQUEST.
// RunInvalidRequestSteps switches on timing, reads the slot mask, sends one request with a
// reserved message type and then walks the eight slots. A slot outside the mask gets a
// GET_CERTIFICATE through SendInvalidRequest and a CHALLENGE through ChallengeEmptySlot. Both
// judge the answer's header with RunAnswerFieldChecks, which logs failures and carries on, while a
// transfer that was not delivered ends the whole test from the CHALLENGE path.
constexpr const char* kInvalidRequestPurpose =
    "Purpose of Invalid Request Error Handling Test:\n    -Verify that invalid Requests are properly handled.";
// Used both as the Length field of the request and as the length given to the read, so the two
// stay in step.
constexpr uint16_t kInvalidRequestLength = 36;

void RefreshInvalidRequest() { CUIUpdate::DoUpdate(true, false); }

// The answer to a CHALLENGE of an empty slot: ERROR, INVALID_REQUEST, Param2
// 00h; each field that differs fails the row.
void CheckEmptySlotChallengeAnswer(CAuthXhciHelper& helper, const _AUTH_MESSAGE_HEADER& header) {
  RunAnswerFieldChecks(helper,
                       {{TextOf("Verifying CHALLENGE_AUTH message type is an ERROR response(0x%02X).", kAuthError),
                         header.MessageType == kAuthError, "    CHALLENGE_AUTH message type is ERROR.",
                         "CHALLENGE Response MessageType was not ERROR."},
                        {TextOf("Verifying that param1 is set to INVALID_REQUEST(0x%02X).", kErrorInvalidRequest),
                         header.Param1 == kErrorInvalidRequest, "    Param1 is set to INVALID REQUEST.",
                         "CHALLENGE Response param1 was not INVALID REQUEST."},
                        {"Verifying that param2 is equal to 0x00.", header.Param2 == 0x00,
                         "    Param2 is equal to 0x00.", "CHALLENGE Response param2 is not equal to 00h."}},
                       AUTH_INVALID_REQUEST, true);
  RefreshInvalidRequest();
}

// Expects the slot to be absent from the mask. For a populated slot a correct CHALLENGE_AUTH would
// be logged as a failure.
void ChallengeEmptySlot(CAuthXhciHelper& helper, CAuthTestInterface& transport, const AuthTestArguments& arguments,
                        uint8_t slot) {
  helper.Bold("\nSending CHALLENGE request to slot %u.", slot);
  _AUTH_CHALLENGE_MESSAGE_HEADER request;
  // The request is declared without an initialiser, so this call has to fill it before it is sent.
  CBridgeDevWrapper::InitAuthRequestChallenge(request, slot);
  RefreshInvalidRequest();
  const SentRequest sent = SendRequest(transport, arguments.target, request);
  // Its own lines count; the status is not folded here.
  CheckChallengeTiming(helper, sent.timingStatus, sent.timing, arguments.unchunked, arguments.target);
  // Not_Supported is only told here.
  CheckPDDataSent(helper, sent.triple, sent.notification, "CHALLENGE", AUTH_CHALLENGE_RESPONSE);
  RefreshInvalidRequest();

  auto response = std::make_unique<_AUTH_CHALLENGE_AUTH_RESPONSE>();
  helper.Bold("Getting CHALLENGE_AUTH Response");
  const RETURN_CODE status =
      ReadAndCheckChallengeAuth(helper, transport, *response, arguments.target, kAuthError, AUTH_CHALLENGE_ERROR);
  // Prints nothing for a negative status, so after a failed read the field checks below are what
  // shows in the log.
  PrintChallengeAuthResponse(helper, status, *response);
  // A read that failed leaves a cleared record, which fails the checks.
  CheckEmptySlotChallengeAnswer(helper, response->Header);
}

}  // namespace

// Serves two cases: a reserved message type with param1 0, and a proper GET_CERTIFICATE whose
// param1 names an empty slot. On return, status holds the result of the read, since the timing
// result stored there first is overwritten.
void SendInvalidRequest(CAuthTestInterface& transport, RETURN_CODE& status, AsyncTransferResult& sent,
                        CAuthXhciHelper& helper, uint8_t target, uint8_t param1, uint8_t type, uint8_t /*unused*/,
                        uint8_t unchunked) {
  auto response = std::make_unique<_AUTH_CERTIFICATE_RESPONSE>();
  _AUTH_GET_CERTIFICATE_MESSAGE_HEADER request{};
  // The version is valid on purpose. With a wrong one, the responder could object to the protocol
  // instead of the request under test.
  request.Header = {kAuthProtocolVersion, type, param1, 0x00};
  request.Offset = 0;
  request.Length = kInvalidRequestLength;
  PrintRequestHeader(helper, request.Header);
  PrintRequestRange(helper, request.Offset, request.Length);
  helper.Bold("\nSending GET_CERTIFICATE Request.");
  RefreshInvalidRequest();
  // The request's C++ type selects the GET_CERTIFICATE transfer, so even the reserved message type
  // goes out by that route, with that layout.
  const SentRequest exchange = SendRequest(transport, target, request);
  sent = exchange.triple;
  // No delivery check for this request.
  status = CheckCertificateTiming(helper, exchange.timingStatus, exchange.timing, unchunked, target);
  // The timing result has to be handed over here, before status is reused for the read.
  helper.TranslateTestStatus(status);

  helper.Bold("\nGetting CERTIFICATE Response.");
  RefreshInvalidRequest();
  status =
      ReadAndCheckCertificate(helper, transport, *response, kAuthConnector, target, kInvalidRequestLength, kAuthError);
  helper.Bold("\nVerifying CERTIFICATE response fields.");
  // A read that failed leaves a cleared record, which fails the checks.
  const _AUTH_MESSAGE_HEADER& header = response->Header;
  // The last argument is true, so each wrong field logs AUTH_INVALID_REQUEST. An answer with type
  // 0x02, Param1 0x01 and Param2 0x00 logs it once, for the type alone.
  RunAnswerFieldChecks(helper,
                       {{"\nVerifying that message type is set to ERROR(0x7F).", header.MessageType == kAuthError,
                         "    Message type is ERROR(0x7F).",
                         TextOf("Unexpected Auth response: 0x%02X. (expected ERROR)", header.MessageType)},
                        {"Verifying that param1 is set to INVALID_REQUEST(0x01).",
                         header.Param1 == kErrorInvalidRequest, "    Param1 is set to INVALID_REQUEST(0x01).",
                         TextOf("Unexpected Auth response: 0x%02X. (expected 0x%02X (INVALID_REQUEST)).", header.Param1,
                                kErrorInvalidRequest)},
                        {"Verifying that param2 is set to 0.", header.Param2 == 0x00, "    Param2 is set to 0x00.",
                         TextOf("Unexpected Auth response: 0x%02X. (expected 0x00).", header.Param2)}},
                       AUTH_INVALID_REQUEST, true);
  PrintCertificateResponse(helper, status, *response);
  RefreshInvalidRequest();
}

void RunInvalidRequestSteps(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                            const AuthTestArguments& arguments) {
  helper.Bold("%s", kInvalidRequestPurpose);
  // Comes before the first request because the timing checks that follow judge reports from the
  // bridge.
  EnableACBTiming(transport);
  // The mask decides which slots count as empty below, so it must be read before the loop.
  const uint8_t mask = RetrieveSlotMask(helper, transport, arguments);

  RETURN_CODE status = 0;
  AsyncTransferResult sent{};
  // This case needs no empty slot, so it runs even on a responder with all eight slots filled.
  helper.Bold("Testing Authentication request with message type RESERVED_BIT (0x84).");
  SendInvalidRequest(transport, status, sent, helper, arguments.target, 0x00, kReservedRequestType, 0,
                     arguments.unchunked);

  for (uint8_t slot = 0; slot < 8; ++slot) {
    // A populated slot would answer with a certificate or a signature, which is correct behaviour
    // and not what is tested here. If the mask names all eight slots, the loop sends nothing.
    if (SlotInMask(mask, slot)) {
      helper.Info("Skipping slot %u because slot mask indicates it contains a certificate.", slot);
      continue;
    }
    helper.BoldBlue("Testing unpopulated slot %u.", slot);
    helper.Bold("\nSending GET_CERTIFICATE Request to slot %u.", slot);
    // The slot number travels as param1, which makes this a well-formed request for a slot that
    // holds no chain.
    SendInvalidRequest(transport, status, sent, helper, arguments.target, slot, kAuthGetCertificate, 0,
                       arguments.unchunked);
    ChallengeEmptySlot(helper, transport, arguments, slot);
  }
}
