// TD 1.2, the reserved fields ignored test.
#include <benchcore/UIUpdate.h>
#include <bridgetests/bridge_device.h>
#include <corekit/exceptions.h>

#include <cstring>
#include <memory>

#include "trusttests/assertions.h"
#include "trusttests/auth_helper.h"
#include "trusttests/messages.h"
#include "trusttests/request_handling_tests.h"
#include "trusttests/timing.h"
#include "trusttests/transport.h"

namespace {

constexpr const char* kReservedPurpose =
    "Purpose of Reserved Fields Ignored Test:\n    -Verify that reserved fields are ignored.";
constexpr const char* kInvalidReserved = "\nSending %s request with invalid reserved fields.";
constexpr uint8_t kDigestsReserved1 = 0xF0;
constexpr uint8_t kDigestsReserved2 = 0x0F;
constexpr uint8_t kReservedParam2 = 0xFF;
// Used both as the length asked for in GET_CERTIFICATE and as the length the answer is checked
// against, so the two cannot drift apart.
constexpr uint16_t kReservedReadBytes = 36;

void RefreshReserved() { CUIUpdate::DoUpdate(true, false); }

// One GET_DIGESTS answer read into a cleared record: a DIGESTS is due.
void ReadDigests(CAuthXhciHelper& helper, CAuthTestInterface& transport, const AuthTestArguments& arguments,
                 _AUTH_DIGESTS_RESPONSE& response) {
  // The same record serves both GET_DIGESTS answers. Without clearing it, a second read that
  // stores nothing would leave the first answer's contents to be taken for the second's.
  std::memset(&response, 0, sizeof response);
  ReportUnreadResponse(helper, ReadAndCheckDigests(helper, transport, response, arguments.target, kAuthDigests),
                       "DIGEST");
  RefreshReserved();
}

// The two GET_DIGESTS, the second with its reserved parameters set; `mask`
// receives the first answer's slot mask once it was read.
void DigestsPhase(CAuthXhciHelper& helper, CAuthTestInterface& transport, const AuthTestArguments& arguments,
                  uint8_t& mask) {
  auto response = std::make_unique<_AUTH_DIGESTS_RESPONSE>();
  _AUTH_MESSAGE_HEADER header;
  CBridgeDevWrapper::InitAuthRequestGetDigests(header);
  helper.Bold("\nRetrieving Slotmask; sending GET_DIGESTS Request.");
  RefreshReserved();
  SentRequest sent = SendRequest(transport, arguments.target, header);
  // Here the timing result is folded into the test status, unlike for the second request below.
  helper.TranslateTestStatus(
      CheckDigestsTiming(helper, sent.timingStatus, sent.timing, arguments.unchunked, arguments.target));
  CheckPDDataSent(helper, sent.triple, sent.notification, "GET_DIGESTS", AUTH_DIGESTS_RESPONSE);
  // Placed ahead of the read, since a port that answered Not_Supported has no DIGESTS to fetch.
  EndTestIfNotSupported(helper, sent.notification);
  RefreshReserved();
  helper.Info("    Getting DIGEST RESPONSE.");
  ReadDigests(helper, transport, arguments, *response);
  helper.Info("    Retrieving Slotmask.");
  // Stored before the second request goes out. If that request or its read throws, the caller
  // still has the mask from the first answer and can go on to the slots; a throw before this line
  // leaves the caller's 0 in place.
  mask = response->Header.Param2;

  // The header is initialised afresh and the reserved values are written afterwards, because the
  // initialiser sets up the header and could overwrite values written earlier.
  CBridgeDevWrapper::InitAuthRequestGetDigests(header);
  header.Param1 = kDigestsReserved1;
  header.Param2 = kDigestsReserved2;
  helper.Bold(kInvalidReserved, "GET_DIGESTS");
  PrintRequestHeader(helper, header);
  RefreshReserved();
  sent = SendRequest(transport, arguments.target, header);
  // Its own lines count; the status is not folded here.
  CheckDigestsTiming(helper, sent.timingStatus, sent.timing, arguments.unchunked, arguments.target);
  CheckPDDataSent(helper, sent.triple, sent.notification, "GET_DIGESTS", AUTH_DIGESTS_RESPONSE);
  RefreshReserved();
  helper.Info("    Getting DIGESTS RESPONSE.");
  ReadDigests(helper, transport, arguments, *response);
}

// Requests the first 36 bytes of the slot's chain with Param2 overridden, then expects an ordinary
// CERTIFICATE answer of that length. The offset, length and slot stay valid, so the reserved field
// is what sets this request apart from a normal one.
void CertificateWithReservedField(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                                  const AuthTestArguments& arguments, uint8_t slot) {
  _AUTH_GET_CERTIFICATE_MESSAGE_HEADER request;
  CBridgeDevWrapper::InitAuthRequestGetCertificate(request, slot, 0, kReservedReadBytes);
  // Written after the initialiser and before the header is printed, so the log shows the value
  // that is sent.
  request.Header.Param2 = kReservedParam2;
  helper.Bold(kInvalidReserved, "GET_CERTIFICATE");
  PrintRequestHeader(helper, request.Header);
  PrintRequestRange(helper, request.Offset, request.Length);
  RefreshReserved();
  const SentRequest sent = SendRequest(transport, arguments.target, request);
  CheckPDDataSent(helper, sent.triple, sent.notification, "GET_CERTIFICATE", AUTH_CERTIFICATE_RESPONSE);
  helper.TranslateTestStatus(
      CheckCertificateTiming(helper, sent.timingStatus, sent.timing, arguments.unchunked, arguments.target));
  RefreshReserved();

  // A new record for each call, value-initialised by make_unique, so no clearing step is needed as
  // in ReadDigests.
  auto response = std::make_unique<_AUTH_CERTIFICATE_RESPONSE>();
  helper.Info("    Getting CERTIFICATE RESPONSE.");
  const RETURN_CODE status = ReadAndCheckCertificate(helper, transport, *response, kAuthConnector, arguments.target,
                                                     kReservedReadBytes, kAuthCertificate);
  // The read's status is passed to both the report and the print, so each can tell a failed read
  // from a received answer.
  ReportUnreadResponse(helper, status, "CERTIFICATE");
  PrintCertificateResponse(helper, status, *response);
  RefreshReserved();
}

// The same pattern for CHALLENGE: a valid slot, an overridden Param2, and a CHALLENGE_AUTH
// expected in return. Delivery and answer are both checked against the row
// AUTH_CHALLENGE_RESPONSE.
void ChallengeWithReservedField(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                                const AuthTestArguments& arguments, uint8_t slot) {
  _AUTH_CHALLENGE_MESSAGE_HEADER request;
  CBridgeDevWrapper::InitAuthRequestChallenge(request, slot);
  request.Header.Param2 = kReservedParam2;
  helper.Bold(kInvalidReserved, "CHALLENGE");
  PrintRequestHeader(helper, request.Header);
  RefreshReserved();
  const SentRequest sent = SendRequest(transport, arguments.target, request);
  CheckPDDataSent(helper, sent.triple, sent.notification, "CHALLENGE", AUTH_CHALLENGE_RESPONSE);
  helper.Info("    Getting Challenge_AUTH Response.");
  // Its own lines count; the status is not folded here.
  CheckChallengeTiming(helper, sent.timingStatus, sent.timing, arguments.unchunked, arguments.target);
  RefreshReserved();

  auto response = std::make_unique<_AUTH_CHALLENGE_AUTH_RESPONSE>();
  const RETURN_CODE status = ReadAndCheckChallengeAuth(helper, transport, *response, arguments.target,
                                                       kAuthChallengeAuth, AUTH_CHALLENGE_RESPONSE);
  ReportUnreadResponse(helper, status, "CHALLENGE_AUTH");
  PrintChallengeAuthResponse(helper, status, *response);
  RefreshReserved();
}

}  // namespace

// Runs in two stages linked by the slot mask: the GET_DIGESTS phase obtains it, and the loop then
// sends one GET_CERTIFICATE and one CHALLENGE to each slot it marks. ACB timing is enabled first
// because the timing of the requests in both stages is checked.
void RunReservedFieldsSteps(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                            const AuthTestArguments& arguments) {
  helper.Bold("%s", kReservedPurpose);
  EnableACBTiming(transport);

  // A run-time problem in the GET_DIGESTS phase leaves the slot mask as far
  // as it was read; the slots are still tested.
  uint8_t mask = 0;
  // Just the digests phase is guarded, and just against KXRunTimeException. Other exception types
  // pass through, and so does anything thrown while the slots are tested, which ends the loop at
  // that slot.
  try {
    DigestsPhase(helper, transport, arguments, mask);
  } catch (const KXRunTimeException& e) {
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  }

  helper.Bold(
      "Sending GET_CERTIFICATE Request and CHALLENGE Request with invalid reserved fields to each slot "
      "containing a certificate chain as indicated by the slotmask.");
  // Eight slots, one for each bit of the mask. If the mask is still 0 after a failed first phase,
  // no slot is marked and the loop merely prints its eight "No Certificate" lines.
  for (uint8_t slot = 0; slot < 8; ++slot) {
    if (!SlotInMask(mask, slot)) {
      helper.Info("No Certificate in slot %u.", slot);
      continue;
    }
    helper.BoldBlue("Testing slot %u", slot);
    CertificateWithReservedField(helper, transport, arguments, slot);
    ChallengeWithReservedField(helper, transport, arguments, slot);
  }
}
