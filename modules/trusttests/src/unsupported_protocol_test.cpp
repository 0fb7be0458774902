// TD 1.8, the unsupported protocol error handling test.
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

constexpr const char* kUnsupportedPurpose =
    "Purpose of Unsupported Protocol Error Handling Test:\n    -Verify that the UUT handles an unsupported Security "
    "Protocol Version correctly.";
// The versions sent, in this order.
constexpr uint8_t kBadVersions[] = {0x00, 0xFF};
// Serves as the length asked for in GET_CERTIFICATE and as the length of the read that follows, so
// the two can't drift apart.
constexpr uint16_t kUnsupportedReadBytes = 4;

// Called after each send and each judged answer, so the window follows the test while it runs.
void RefreshUnsupported() { CUIUpdate::DoUpdate(true, false); }

// The answer's checks and its header, after its "Checking" line.
void JudgeAnswer(CAuthXhciHelper& helper, RETURN_CODE status, const _AUTH_MESSAGE_HEADER& header, const char* name,
                 uint8_t version) {
  // The header is judged whatever the status says; the status is only printed along with it.
  helper.Info("Checking %s Response: bad Protocol Version 0x%02X.", name, version);
  CheckUnsupportedProtocolError(helper, header, name);
  PrintResponseHeader(helper, status, header);
  RefreshUnsupported();
}

// One round with a bad version: send, judge the timing, check the send, then read the answer and
// judge it as an ERROR. The certificate and challenge rounds below keep the same order.
void BadDigests(CAuthXhciHelper& helper, CAuthTestInterface& transport, const AuthTestArguments& arguments,
                uint8_t version) {
  helper.Bold("\nSending GET_DIGESTS Request: bad Protocol Version 0x%02X.", version);
  // Filled field by field because the version has to be the bad one. The remaining fields are
  // those of an ordinary request, so the version is the only thing for the device to object to.
  const _AUTH_MESSAGE_HEADER request = {version, kAuthGetDigests, 0x00, 0x00};
  const SentRequest sent = SendRequest(transport, arguments.target, request);
  // Its own lines count; the status is not folded here.
  CheckDigestsTiming(helper, sent.timingStatus, sent.timing, arguments.unchunked, arguments.target);
  CheckPDDataSent(helper, sent.triple, sent.notification, "GET_DIGEST", AUTH_DIGESTS_RESPONSE);
  // Only this round makes this call; the certificate and challenge rounds go on to read their
  // answer.
  EndTestIfNotSupported(helper, sent.notification);
  RefreshUnsupported();

  helper.Bold("Getting DIGESTS Response: bad Protocol Version 0x%02X.", version);
  auto response = std::make_unique<_AUTH_DIGESTS_RESPONSE>();
  // The expected type is kAuthError rather than the DIGESTS type, since a correct device refuses
  // the request.
  const RETURN_CODE status = ReadAndCheckDigests(helper, transport, *response, arguments.target, kAuthError);
  JudgeAnswer(helper, status, response->Header, "DIGEST", version);
}

// The slot is one the mask reported as filled, so an error in the answer points to the version and
// not to an empty slot.
void BadCertificate(CAuthXhciHelper& helper, CAuthTestInterface& transport, const AuthTestArguments& arguments,
                    uint8_t slot, uint8_t version) {
  helper.Bold("\nSending GET_CERTIFICATE Request: bad Protocol Version 0x%02X.", version);
  _AUTH_GET_CERTIFICATE_MESSAGE_HEADER request;
  CBridgeDevWrapper::InitAuthRequestGetCertificate(request, slot, 0, kUnsupportedReadBytes);
  // Must follow the Init call, which fills the header; set earlier, the bad version would be lost.
  request.Header.ProtocolVersion = version;
  const SentRequest sent = SendRequest(transport, arguments.target, request);
  // Unlike the other two rounds, the result is passed on to the test status here, so a missing
  // timing report counts through the returned kStepAborted as well as through its log line.
  helper.TranslateTestStatus(
      CheckCertificateTiming(helper, sent.timingStatus, sent.timing, arguments.unchunked, arguments.target));
  // Not_Supported is only told here.
  CheckPDDataSent(helper, sent.triple, sent.notification, "GET_CERTIFICATE", AUTH_CERTIFICATE_RESPONSE);
  RefreshUnsupported();

  helper.Bold("Getting CERTIFICATE Response: bad Protocol Version 0x%02X.", version);
  auto response = std::make_unique<_AUTH_CERTIFICATE_RESPONSE>();
  const RETURN_CODE status = ReadAndCheckCertificate(helper, transport, *response, kAuthConnector, arguments.target,
                                                     kUnsupportedReadBytes, kAuthError);
  JudgeAnswer(helper, status, response->Header, "CERTIFICATE", version);
}

// Mirrors the certificate round with a CHALLENGE for the same slot, except that the timing result
// is left to its log lines.
void BadChallenge(CAuthXhciHelper& helper, CAuthTestInterface& transport, const AuthTestArguments& arguments,
                  uint8_t slot, uint8_t version) {
  helper.Bold("\nSending CHALLENGE Request: bad Protocol Version 0x%02X.", version);
  _AUTH_CHALLENGE_MESSAGE_HEADER request;
  CBridgeDevWrapper::InitAuthRequestChallenge(request, slot);
  // Overwrites the version after Init for the same reason as in the certificate round.
  request.Header.ProtocolVersion = version;
  const SentRequest sent = SendRequest(transport, arguments.target, request);
  // Its own lines count; the status is not folded here.
  CheckChallengeTiming(helper, sent.timingStatus, sent.timing, arguments.unchunked, arguments.target);
  // Not_Supported is only told here.
  CheckPDDataSent(helper, sent.triple, sent.notification, "CHALLENGE", AUTH_CHALLENGE_RESPONSE);
  RefreshUnsupported();

  helper.Bold("Getting CHALLENGE_AUTH Response: bad Protocol Version 0x%02X.", version);
  auto response = std::make_unique<_AUTH_CHALLENGE_AUTH_RESPONSE>();
  // Takes kAuthError as the expected type, with AUTH_CHALLENGE_ERROR as an extra argument that the
  // digest and certificate reads do not have.
  const RETURN_CODE status =
      ReadAndCheckChallengeAuth(helper, transport, *response, arguments.target, kAuthError, AUTH_CHALLENGE_ERROR);
  JudgeAnswer(helper, status, response->Header, "CHALLENGE_AUTH", version);
}

}  // namespace

// Compares the four header fields with one fixed answer: type ERROR, version 0x01, Param1
// UNSUPPORTED_PROTOCOL, Param2 0x01. The answer must carry the supported version even though the
// request carried 0x00 or 0xFF; a device that echoes 0xFF fails the second row. The failure texts
// are built for each row beforehand, whether they are needed or not.
bool CheckUnsupportedProtocolError(CAuthXhciHelper& helper, const _AUTH_MESSAGE_HEADER& header, const char* name) {
  // A read that failed leaves a cleared record, which fails the checks.
  return RunAnswerFieldChecks(
             helper,
             {{"Verifying that message type is an ERROR.", header.MessageType == kAuthError,
               "    Message type is an ERROR.",
               TextOf("     %s Expected ERROR, returned 0x%02X.", name, header.MessageType)},
              {"Verifying that protocol version is 0x01.", header.ProtocolVersion == kAuthProtocolVersion,
               "    Protocol version is 0x01.",
               TextOf("     %s Expected 0x01, returned 0x%02X.", name, header.ProtocolVersion)},
              {"Verifying that param1 is set to UNSUPPORTED_PROTOCOL.", header.Param1 == kErrorUnsupportedProtocol,
               "    Param1 is set to UNSUPPORTED_PROTOCOL.",
               TextOf("     :%s Expected UNSUPPORTED_PROTOCOL, returned 0x%02X.", name, header.Param1)},
              {"Verifying that param2 is set to 0x01.", header.Param2 == kAuthProtocolVersion,
               "    Param2 is set to 0x01.", TextOf("     %s Expected 0x01, returned 0x%02X.", name, header.Param2)}},
             AUTH_UNSUPPORTED_PROTOCOL, false) == 0;
}

// Sends two bad GET_DIGESTS, then two bad GET_CERTIFICATE and two bad CHALLENGE for each filled
// slot. With eight filled slots that makes 2 + 8 * 4 = 34 bad requests.
void RunUnsupportedProtocolSteps(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                                 const AuthTestArguments& arguments) {
  helper.Bold("%s", kUnsupportedPurpose);
  // Comes before the first request, because the wrapper starts a timing read only while timing is
  // on.
  EnableACBTiming(transport);
  // Not_Supported for the valid GET_DIGESTS is only told: the bad requests still go out.
  const uint8_t mask = RetrieveSlotMask(helper, transport, arguments, false);

  // GET_DIGESTS names no slot, so it runs once per version outside the slot loop.
  for (const uint8_t version : kBadVersions) BadDigests(helper, transport, arguments, version);
  // Eight slots, one for each bit of the uint8_t mask.
  for (uint8_t slot = 0; slot < 8; ++slot) {
    // An empty slot is passed over with a note, since its answer could be an error about the slot
    // instead of the version.
    if (!SlotInMask(mask, slot)) {
      helper.Info("Skipping slot %u because slot mask indicates it does not contains a certificate.", slot);
      continue;
    }
    helper.BoldBlue("Testing slot %u.", slot);
    for (const uint8_t version : kBadVersions) BadCertificate(helper, transport, arguments, slot, version);
    for (const uint8_t version : kBadVersions) BadChallenge(helper, transport, arguments, slot, version);
  }
}
