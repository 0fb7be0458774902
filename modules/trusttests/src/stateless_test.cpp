// TD 1.9, the stateless test.
#include <benchcore/UIUpdate.h>
#include <corekit/exceptions.h>

#include <memory>

#include "trusttests/assertions.h"
#include "trusttests/auth_helper.h"
#include "trusttests/messages.h"
#include "trusttests/request_handling_tests.h"
#include "trusttests/timing.h"
#include "trusttests/transport.h"

namespace {

constexpr const char* kStatelessPurpose =
    "Purpose of Stateless Test Test:\n    -Verify that the UUT can respond to Authentication Requests in any order.";
// The length requested and the length the CERTIFICATE answer is checked against; both uses must
// agree.
constexpr uint16_t kStatelessReadBytes = 36;

// The switch in RunStatelessSteps has no default, so a new enumerator needs a case there or it
// would be passed over without a request.
enum class StatelessRequest { Digests, Certificate, Challenge };

// One order of the three requests with its heading. The array has a fixed size, and an entry left
// out of an initialiser would become zero, which is Digests, so each row has to name all three.
struct StatelessIteration {
  const char* title;
  StatelessRequest order[3];
};

// All 3! = 6 orders of three requests, so each request stands first, second and third in two rows
// apiece. The titles are free text that nothing compares with the orders; a changed row needs both
// edited.
constexpr StatelessIteration kStatelessIterations[] = {
    {"Iteration 1: GET_DIGESTS, GET_CERTIFICATE, CHALLENGE.",
     {StatelessRequest::Digests, StatelessRequest::Certificate, StatelessRequest::Challenge}},
    {"\nIteration 2: GET_DIGESTS, CHALLENGE, GET_CERTIFICATE.",
     {StatelessRequest::Digests, StatelessRequest::Challenge, StatelessRequest::Certificate}},
    {"\nIteration 3: GET_CERTIFICATE, GET_DIGESTS, CHALLENGE.",
     {StatelessRequest::Certificate, StatelessRequest::Digests, StatelessRequest::Challenge}},
    {"\nIteration 4: GET_CERTIFICATE, CHALLENGE, GET_DIGESTS.",
     {StatelessRequest::Certificate, StatelessRequest::Challenge, StatelessRequest::Digests}},
    {"\nIteration 5: CHALLENGE, DIGESTS, GET_CERTIFICATE.",
     {StatelessRequest::Challenge, StatelessRequest::Digests, StatelessRequest::Certificate}},
    {"\nIteration 6: CHALLENGE, GET_CERTIFICATE, GET_DIGESTS.",
     {StatelessRequest::Challenge, StatelessRequest::Certificate, StatelessRequest::Digests}},
};

void RefreshStateless() { CUIUpdate::DoUpdate(true, false); }

// The answer's type against the one due: its line, or the error and the row.
void CheckStatelessType(CAuthXhciHelper& helper, uint8_t type, uint8_t expected, const char* expectedName,
                        uint32_t row) {
  // A wrong type is logged and the function returns normally, so the remaining requests of the
  // iteration are still sent.
  if (type == expected) {
    helper.Info("   Response MessageType is 0x%02X.", type);
  } else {
    helper.Line(TEST_STATUS_ERROR, "Unexpected Auth response: 0x%02X. (expected %s)", type, expectedName);
    helper.LogAuthAssert(row);
  }
  RefreshStateless();
}

// The delivery of a request: its timing folded into the status, Not_Supported
// ends the test.
void CheckStatelessSent(CAuthXhciHelper& helper, RETURN_CODE timingResult, const AsyncTransferResult& triple,
                        const _BRIDGE_NOTIFICATION& notification, const char* name, uint32_t row) {
  // The timing was already checked while the caller built the arguments. Folding its result in
  // first, and checking the delivery next, makes both count even when Not_Supported then ends the
  // test.
  helper.TranslateTestStatus(timingResult);
  CheckPDDataSent(helper, triple, notification, name, row);
  EndTestIfNotSupported(helper, notification);
  RefreshStateless();
}

// Takes no slot, as one DIGESTS answer covers the whole port. The mask in this answer is not used:
// the slots to test were fixed before the first iteration. Delivery goes through
// SendCheckedGetDigests in place of CheckStatelessSent, so the Not_Supported check is made here.
void StatelessDigests(CAuthXhciHelper& helper, CAuthTestInterface& transport, const AuthTestArguments& arguments) {
  helper.Bold("Sending GET_DIGESTS request.");
  _BRIDGE_NOTIFICATION notification{};
  SendCheckedGetDigests(helper, transport, arguments, notification, "GET_DIGEST");
  EndTestIfNotSupported(helper, notification);
  RefreshStateless();
  helper.Bold("Getting DIGESTS Response.");
  auto response = std::make_unique<_AUTH_DIGESTS_RESPONSE>();
  // The returned status is dropped on purpose of the next check: the verdict comes from the
  // message type in the record.
  ReadAndCheckDigests(helper, transport, *response, arguments.target, kAuthDigests);
  // A read that failed leaves a cleared record, whose type fails the check.
  CheckStatelessType(helper, response->Header.MessageType, kAuthDigests, "DIGEST", AUTH_DIGESTS_RESPONSE);
}

// Sends GET_CERTIFICATE for the first 36 bytes of the slot's chain, checks timing and delivery,
// then reads the answer and checks its type. Nothing from an earlier DIGESTS or CHALLENGE is used,
// so it can stand at any place in an order.
void StatelessCertificate(CAuthXhciHelper& helper, CAuthTestInterface& transport, const AuthTestArguments& arguments,
                          uint8_t slot) {
  helper.Bold("\nSending GET_CERTIFICATE request.");
  _BRIDGE_NOTIFICATION notification{};
  _BRIDGE_NOTIFICATION timing{};
  // The send fills in both this and `timing`, so the timing check has to come after it.
  RETURN_CODE timingStatus = 0;
  const AsyncTransferResult triple =
      transport.SendGetCertificate(notification, kAuthConnector, arguments.target, kAuthInterface, slot, 0,
                                   kStatelessReadBytes, timing, timingStatus);
  CheckStatelessSent(helper,
                     CheckCertificateTiming(helper, timingStatus, timing, arguments.unchunked, arguments.target),
                     triple, notification, "GET_CERTIFICATE", AUTH_CERTIFICATE_RESPONSE);
  helper.Bold("Getting CERTIFICATE response.");
  auto response = std::make_unique<_AUTH_CERTIFICATE_RESPONSE>();
  const RETURN_CODE status = ReadAndCheckCertificate(helper, transport, *response, kAuthConnector, arguments.target,
                                                     kStatelessReadBytes, kAuthCertificate);
  // The type is checked whatever the read returned; the status is used just for the printout that
  // follows.
  CheckStatelessType(helper, response->Header.MessageType, kAuthCertificate, "CERTIFICATE", AUTH_CERTIFICATE_RESPONSE);
  PrintCertificateResponse(helper, status, *response);
}

// Follows the same steps as StatelessCertificate for CHALLENGE, with no offset or length to give.
// The record is new for each call, so an answer left from an earlier iteration cannot satisfy the
// type check.
void StatelessChallenge(CAuthXhciHelper& helper, CAuthTestInterface& transport, const AuthTestArguments& arguments,
                        uint8_t slot) {
  helper.Bold("\nSending CHALLENGE request.");
  _BRIDGE_NOTIFICATION notification{};
  _BRIDGE_NOTIFICATION timing{};
  RETURN_CODE timingStatus = 0;
  const AsyncTransferResult triple = transport.SendChallenge(notification, kAuthConnector, arguments.target,
                                                             kAuthInterface, slot, timing, timingStatus);
  CheckStatelessSent(helper, CheckChallengeTiming(helper, timingStatus, timing, arguments.unchunked, arguments.target),
                     triple, notification, "CHALLENGE", AUTH_CHALLENGE_RESPONSE);
  helper.Bold("Getting CHALLENGE_AUTH response.");
  auto response = std::make_unique<_AUTH_CHALLENGE_AUTH_RESPONSE>();
  const RETURN_CODE status = ReadAndCheckChallengeAuth(helper, transport, *response, arguments.target,
                                                       kAuthChallengeAuth, AUTH_CHALLENGE_RESPONSE);
  CheckStatelessType(helper, response->Header.MessageType, kAuthChallengeAuth, "CHALLENGE_AUTH",
                     AUTH_CHALLENGE_RESPONSE);
  PrintChallengeAuthResponse(helper, status, *response);
}

}  // namespace

// Reads the slot mask once, then runs the six orders on each marked slot: 6 × 3 = 18 requests a
// slot, so two marked slots give 36. The orders follow each other with no reset in this loop, so
// each begins in the state the previous one left.
void RunStatelessSteps(CAuthXhciHelper& helper, CAuthTestInterface& transport, const AuthTestArguments& arguments) {
  helper.Bold("%s", kStatelessPurpose);
  EnableACBTiming(transport);
  const uint8_t mask = RetrieveSlotMask(helper, transport, arguments);
  // Slot 0 must hold a chain even if others do: a mask marking slot 3 alone stops here, before any
  // of the ordered requests is sent.
  if (!SlotInMask(mask, 0)) throw KXRunTimeException("No Certificate chain in slot 0.  Cannot continue.");

  for (uint8_t slot = 0; slot < 8; ++slot) {
    if (!SlotInMask(mask, slot)) {
      helper.Info("Skipping slot %u because SlotMask indicates it does not have a certificate.", slot);
      continue;
    }
    helper.BoldBlue("Testing slot %u", slot);
    for (const StatelessIteration& iteration : kStatelessIterations) {
      helper.Bold("%s", iteration.title);
      for (const StatelessRequest request : iteration.order) {
        // Certificate and Challenge address the current slot, while Digests is sent without one
        // and so repeats unchanged for each slot.
        switch (request) {
          case StatelessRequest::Digests: StatelessDigests(helper, transport, arguments); break;
          case StatelessRequest::Certificate: StatelessCertificate(helper, transport, arguments, slot); break;
          case StatelessRequest::Challenge: StatelessChallenge(helper, transport, arguments, slot); break;
        }
      }
    }
  }
}
