// TD 1.6, the certificate chain read error handling test.
#include <benchcore/UIUpdate.h>
#include <bridgetests/bridge_device.h>
#include <corekit/exceptions.h>

#include <memory>

#include "trusttests/assertions.h"
#include "trusttests/auth_helper.h"
#include "trusttests/messages.h"
#include "trusttests/request_handling_tests.h"
#include "trusttests/timing.h"
#include "trusttests/transport.h"

namespace {

constexpr const char* kReadErrorPurpose =
    "Purpose of Certificate Chain Read Error Handling Test:\n    -Verify that Certificate Chain read errors are "
    "properly handled.";
// The same count serves the read that learns the Length and the closing valid read. Only the first
// two of the four bytes are decoded.
constexpr uint16_t kChainLengthBytes = 4;  // the chain header's Length field and what follows it

void RefreshReadError() { CUIUpdate::DoUpdate(true, false); }

// The answer to a read outside the chain: ERROR, INVALID_REQUEST, Param2
// 00h; each field that differs fails the row.
void CheckOutOfRangeAnswer(CAuthXhciHelper& helper, const _AUTH_MESSAGE_HEADER& header) {
  // The three rows look at separate header bytes, so an answer with the right type but a wrong
  // Param1 passes the first row and fails the second. The TextOf texts are built before the checks
  // run, from the header as it was received, whether or not their row fails.
  RunAnswerFieldChecks(helper,
                       {{"\nVerifying CERTIFICATE Response is an ERROR.", header.MessageType == kAuthError,
                         "    CERTIFICATE Response is an ERROR; as excpected.",
                         TextOf("Unexpected Message Type response: 0x%02X. (expected ERROR)", header.MessageType)},
                        {"\nVerifying Param1 is INVALID_REQUEST(01h).", header.Param1 == kErrorInvalidRequest,
                         "    Param1 is INVALID_REQUEST(01h); as expected.",
                         TextOf("Unexpected bParam1 response: 0x%02X. (expected INVALID_REQUEST)", header.Param1)},
                        {"\nVerifying Param2 is 00h.", header.Param2 == 0x00, "    Param2 is 00h; as expected.",
                         "GET_CERTIFICATE Response param2 is not equal to 00h."}},
                       AUTH_CERTIFICATE_OUT_OF_RANGE, true);
}

// The first read of a slot: the chain's Length (0 when the read failed).
uint16_t ReadChainLength(CAuthXhciHelper& helper, CAuthTestInterface& transport, const AuthTestArguments& arguments,
                         uint8_t slot) {
  // Goes through the same request, timing, delivery and answer steps as TryGetCertificate, but
  // hands back the decoded Length. RunChainReadErrorSteps derives the out-of-range reads from that
  // number, so this has to run first for each slot.
  _AUTH_GET_CERTIFICATE_MESSAGE_HEADER request;
  CBridgeDevWrapper::InitAuthRequestGetCertificate(request, slot, 0, kChainLengthBytes);
  PrintRequestHeader(helper, request.Header);
  PrintRequestRange(helper, request.Offset, request.Length);
  helper.Bold("Sending GET_CERTIFICATE request.");
  RefreshReadError();
  const SentRequest sent = SendRequest(transport, arguments.target, request);
  helper.TranslateTestStatus(
      CheckCertificateTiming(helper, sent.timingStatus, sent.timing, arguments.unchunked, arguments.target));
  // Not_Supported is only told here.
  CheckPDDataSent(helper, sent.triple, sent.notification, "GET_CERTIFICATE", AUTH_CERTIFICATE_RESPONSE);
  RefreshReadError();

  auto response = std::make_unique<_AUTH_CERTIFICATE_RESPONSE>();
  helper.Bold("Getting CERTIFICATE response.");
  const RETURN_CODE status = ReadAndCheckCertificate(helper, transport, *response, kAuthConnector, arguments.target,
                                                     kChainLengthBytes, kAuthCertificate);
  ReportUnreadResponse(helper, status, "CERTIFICATE");
  RefreshReadError();
  // The Length travels least significant byte first: bytes 34h 12h give 1234h, or 4660. The shift
  // promotes to int, hence the cast back to 16 bits.
  return static_cast<uint16_t>(response->CertChain[0] | response->CertChain[1] << 8);
}

}  // namespace

// Fills the five reads from the chain's Length. With a Length of 1000 the first four pairs add up
// to 1001, 1101, 1100 and 1102, so the mildest one passes the end by a single byte. The fifth adds
// up to 257 whatever the Length is.
void OutOfRangeReads(uint16_t length, CertificateRead (&reads)[5]) {
  // The sum is computed as int and then cut to 16 bits, so a result outside 0 to 65535 wraps
  // modulo 65536.
  const auto at = [length](int delta) { return static_cast<uint16_t>(length + delta); };
  reads[0] = {at(-100), 101};
  reads[1] = {at(1), 100};
  reads[2] = {at(-1), 101};
  reads[3] = {at(100), 2};
  reads[4] = {0, 257};
}

// Performs one complete GET_CERTIFICATE exchange and judges the answer against the expected
// message type. The caller picks the branch with that argument: kAuthError demands the
// INVALID_REQUEST answer, and another type only has an unread response reported. The status and
// sent arguments are outputs, overwritten on each call.
void TryGetCertificate(CAuthTestInterface& transport, RETURN_CODE& status, AsyncTransferResult& sent,
                       CAuthXhciHelper& helper, uint8_t target, uint8_t slot, uint16_t length, uint16_t offset,
                       uint8_t expected, uint8_t unchunked) {
  auto response = std::make_unique<_AUTH_CERTIFICATE_RESPONSE>();
  helper.Bold("Sending GET_CERTIFICATE Request:");
  _AUTH_GET_CERTIFICATE_MESSAGE_HEADER request;
  CBridgeDevWrapper::InitAuthRequestGetCertificate(request, slot, offset, length);
  PrintRequestHeader(helper, request.Header);
  PrintRequestRange(helper, request.Offset, request.Length);
  RefreshReadError();
  const SentRequest exchange = SendRequest(transport, target, request);
  sent = exchange.triple;
  // status holds the timing verdict only until it has been translated; the response read below
  // replaces it, and that later value is what the caller gets back.
  status = CheckCertificateTiming(helper, exchange.timingStatus, exchange.timing, unchunked, target);
  helper.TranslateTestStatus(status);
  CheckPDDataSent(helper, sent, exchange.notification, "GET_CERTIFICATE", AUTH_CERTIFICATE_ERROR);
  // Unlike in ReadChainLength, a Not_Supported notification is acted on here, before a response is
  // asked for.
  EndTestIfNotSupported(helper, exchange.notification);
  helper.Bold("Getting CERTIFICATE Response.");
  RefreshReadError();

  status = ReadAndCheckCertificate(helper, transport, *response, kAuthConnector, target, length, expected);
  if (expected == kAuthError) {
    // A read that failed leaves a cleared record, which fails the checks.
    CheckOutOfRangeAnswer(helper, response->Header);
    helper.Bold("\nResponse Header Rertuned by the UUT:");
    PrintCertificateResponse(helper, status, *response);
  } else {
    ReportUnreadResponse(helper, status, "CERTIFICATE");
  }
  RefreshReadError();
}

// Drives the whole test: fetch the slot mask, then for each populated slot read the Length, send
// the five bad reads and finish with a good one. An exception from a step leaves the loop, so the
// remaining slots are not tried.
void RunChainReadErrorSteps(CAuthXhciHelper& helper, CAuthTestInterface& transport,
                            const AuthTestArguments& arguments) {
  // The text goes in as an argument rather than as the format, so a percent sign in it would be
  // printed as it stands.
  helper.Bold("%s", kReadErrorPurpose);
  EnableACBTiming(transport);
  const uint8_t mask = RetrieveSlotMask(helper, transport, arguments);
  // Slot 0 is a precondition for the whole run: a mask of 02h stops here even though slot 1 has a
  // chain.
  if (!SlotInMask(mask, 0)) throw KXRunTimeException("   no certificate in slot number 0. Cannot Continue");

  for (uint8_t slot = 0; slot < 8; ++slot) {
    if (!SlotInMask(mask, slot)) {
      helper.Info("Skipping slot %d because DIGESTS bitmap indicates no certificates in this slot\n", slot);
      continue;
    }
    helper.BoldBlue("\nTesting slot %d.", slot);
    helper.Bold(
        "\nSending first GET_CERTIFICATE Request to read the first 4 bytes; attempting to get certificate "
        "chain length.");
    const uint16_t length = ReadChainLength(helper, transport, arguments, slot);
    helper.Bold("\nCertificate chain length: %u", length);

    helper.Bold("\nSending a series of invalid GET_GERTIFICATE Requests.");
    CertificateRead reads[5];
    OutOfRangeReads(length, reads);
    RETURN_CODE status = 0;
    AsyncTransferResult sent{};
    for (const CertificateRead& read : reads)
      TryGetCertificate(transport, status, sent, helper, arguments.target, slot, read.length, read.offset, kAuthError,
                        arguments.unchunked);
    helper.Bold("Sending final and valid GET_CERTIFICATE request for slot %u.", slot);
    // The good read comes last on purpose of order: it shows that the UUT still answers normally
    // after five refused requests. It repeats the first read, four bytes from offset 0, this time
    // expecting a CERTIFICATE.
    TryGetCertificate(transport, status, sent, helper, arguments.target, slot, kChainLengthBytes, 0, kAuthCertificate,
                      arguments.unchunked);
  }
}
