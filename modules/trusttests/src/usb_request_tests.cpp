// TD 3.2 (authentication requests in the Default and Configured states) and
// TD 3.4 (authentication requests with a wLength that does not fit): every
// AUTH_IN and AUTH_OUT they send must be refused with a STALL in time.
#include <array>
#include <cstdio>

#include <benchcore/PrecisionTimer.h>
#include <benchcore/UIUpdate.h>
#include <bridgetests/bridge_device.h>
#include <corekit/exceptions.h>
#include <rigservices/device.h>

#include "trusttests/auth_helper.h"
#include "trusttests/frame.h"
#include "trusttests/messages.h"
#include "trusttests/transport.h"
#include "trusttests/usb_auth_tests.h"

namespace {

constexpr uint8_t kDefaultState = 0;
constexpr uint8_t kConfiguredState = 2;
constexpr uint8_t kSlots = 8;
// The full GET_DIGESTS message is just the 4-byte header.
constexpr uint16_t kDigestsBytes = 4;
// The 4-byte header plus a 16-bit offset and a 16-bit length: 4 + 2 + 2.
constexpr uint16_t kGetCertificateBytes = 8;
constexpr uint16_t kChallengeBytes = 36;
constexpr uint16_t kChainPartLength = 8;  // the GET_CERTIFICATE's Length field
// TD 3.4's lengths, none of which fits its message.
constexpr uint16_t kDigestsTooShort = 0;
// Also the size of the receive buffer in RunWLengthSteps, so raising it enlarges both.
constexpr uint16_t kDigestsTooLong = 261;
constexpr uint16_t kCertificateTooShort = 5;
constexpr uint16_t kCertificateTooLong = 28;
constexpr uint16_t kChallengeTooShort = 16;
constexpr uint16_t kChallengeTooLong = 56;
// Has to be at least the longest AUTH_OUT length used with it, now 56, because SendAuthOut reads
// that many bytes from the payload.
constexpr size_t kPayloadBytes = 168;

constexpr const char* kDeviceStatePurpose =
    "Purpose of USB Device State Error Test:\n-Verify that UUT responds to Autherntication Request with a Request "
    "STALL when in the Default state and Configured state.\n";
constexpr const char* kWLengthPurpose =
    "Purpose of USB wLength Error Test:\n    -Verify that a USB Request with invalid wLength field returns an error.";

void RefreshUsbRequests() { CUIUpdate::DoUpdate(true, false); }

// The state recorded in the device object; nothing reaches the device.
void RecordDeviceState(CAuthXhciHelper& helper, CDevice& device, uint8_t state, const char* word) {
  // The word is only for the log. The line after the change prints the state read back from the
  // device object, so a mismatch would show.
  helper.Bold("Changing device state to %s.", word);
  device.SetDeviceState(state);
  helper.Bold("Device State: %s.",
              CXhciHelper::GetDeviceStateName(static_cast<tagKX_DEVICE_STATE>(device.GetDeviceState())));
  RefreshUsbRequests();
}

// A request through the bridge that did not complete ends the test.
void RequireCompleted(const AsyncTransferResult& triple, const char* name) {
  if (AsyncTransferCompleted(triple)) return;
  char text[160];
  // snprintf stops at the end of the array, so a long name shortens the message instead of running
  // past it.
  std::snprintf(text, sizeof text, "USB SET_PD_DATA(%s) request failed. (status = { 0x%08X, 0x%08X, 0x%08X })", name,
                static_cast<uint32_t>(std::get<0>(triple)), static_cast<uint32_t>(std::get<1>(triple)),
                static_cast<uint32_t>(std::get<2>(triple)));
  // RunUsbAuthTest turns this into an abort, so the remaining lengths and slots are not tried.
  throw KXRunTimeException(text);
}

// An AUTH_OUT of `length` zero bytes, which must STALL.
void ExpectZeroPayloadStall(CAuthXhciHelper& helper, CPrecisionTimer& timer, CDevice& device,
                            std::array<uint8_t, kPayloadBytes>& payload, uint16_t length, uint8_t requestType) {
  // Filled again for each request, so its content does not depend on earlier use. The length is
  // not compared with the array here; callers pass only the constants above.
  payload.fill(0);
  ExpectAuthRequestStall(helper, timer, [&] { return SendAuthOut(device, payload.data(), length); }, requestType);
}

}  // namespace

// Sends one AUTH_IN and then two AUTH_OUT per slot, 1 + 8 * 2 = 17 requests, and expects each to
// stall. The messages and lengths are well formed, so the refusal has to come from the device
// state.
void SendDeviceStateRequestSet(CAuthXhciHelper& helper, CDevice& device) {
  CPrecisionTimer timer(kUsbAuthTimeoutMs);
  _AUTH_MESSAGE_HEADER digests;
  CBridgeDevWrapper::InitAuthRequestGetDigests(digests);
  helper.Bold("Sending AUTH_IN GET_DIGEST request.");
  // For AUTH_IN the header serves as the receive buffer: if the device answers, its four bytes
  // land on top of what Init wrote.
  ExpectAuthRequestStall(helper, timer, [&] { return SendAuthIn(device, &digests, kDigestsBytes); }, kAuthGetDigests);
  // Goes through all eight slots without asking for a slot mask, as a refusal is expected whether
  // or not a slot is filled.
  for (uint8_t slot = 0; slot < kSlots; ++slot) {
    helper.BoldBlue("testing slot %u", slot);
    _AUTH_GET_CERTIFICATE_MESSAGE_HEADER certificate;
    CBridgeDevWrapper::InitAuthRequestGetCertificate(certificate, slot, 0, kChainPartLength);
    helper.Bold("Sending AUTH_OUT GET_CERTIFICATE Request.");
    ExpectAuthRequestStall(helper, timer, [&] { return SendAuthOut(device, &certificate, kGetCertificateBytes); },
                           kAuthGetCertificate);
    _AUTH_CHALLENGE_MESSAGE_HEADER challenge;
    CBridgeDevWrapper::InitAuthRequestChallenge(challenge, slot);
    helper.Bold("Sending AUTH_OUT CHALLENGE Request.");
    ExpectAuthRequestStall(helper, timer, [&] { return SendAuthOut(device, &challenge, kChallengeBytes); },
                           kAuthChallenge);
  }
}

// Runs the same 17 requests once per recorded state, 34 in all. Each state must be recorded before
// its set, as the set itself does not look at or change it.
void RunDeviceStateSteps(CAuthXhciHelper& helper, CDevice& device) {
  helper.Bold("%s", kDeviceStatePurpose);
  RefreshUsbRequests();
  RecordDeviceState(helper, device, kDefaultState, "DEFAULT");
  SendDeviceStateRequestSet(helper, device);
  RecordDeviceState(helper, device, kConfiguredState, "CONFIGURED");
  SendDeviceStateRequestSet(helper, device);
}

// Pairs valid requests through the bridge with USB requests of a wrong length on the device. The
// valid ones must complete; the others must stall in time. Counting two for GET_DIGESTS and four
// per slot, 2 + 8 * 4 = 34 requests are expected to stall.
void RunWLengthSteps(CAuthXhciHelper& helper, CAuthTestInterface& transport, CDevice& device) {
  helper.Bold("%s", kWLengthPurpose);
  RefreshUsbRequests();
  EnableACBTiming(transport);
  CPrecisionTimer timer(kUsbAuthTimeoutMs);

  helper.Bold("Sending GET_DIGEST Request");
  RefreshUsbRequests();
  _AUTH_MESSAGE_HEADER digests;
  CBridgeDevWrapper::InitAuthRequestGetDigests(digests);
  // Only the triple is used; the timing report that comes back with it is not judged in this test.
  RequireCompleted(SendRequest(transport, 0, digests).triple, "GET_DIGEST");
  // The receive buffer takes a whole data stage of the longest request.
  std::array<uint8_t, kDigestsTooLong> received{};
  CBridgeDevWrapper::InitAuthRequestGetDigests(digests);
  helper.Bold("Sending GET_DIGEST Request with wlength to zero");
  // A length of 0 asks for no data, so nothing is written to the buffer.
  ExpectAuthRequestStall(helper, timer, [&] { return SendAuthIn(device, received.data(), kDigestsTooShort); },
                         kAuthGetDigests);
  CBridgeDevWrapper::InitAuthRequestGetDigests(digests);
  helper.Bold("Sending GET_DIGEST Request with wlength fiels set to 261");
  // If the device wrongly accepts this one, its whole answer still fits, because the buffer has
  // the same 261 bytes.
  ExpectAuthRequestStall(helper, timer, [&] { return SendAuthIn(device, received.data(), kDigestsTooLong); },
                         kAuthGetDigests);

  std::array<uint8_t, kPayloadBytes> payload{};
  // Every slot is tried, filled or not, since the length alone should cause the refusal.
  for (uint8_t slot = 0; slot < kSlots; ++slot) {
    helper.BoldBlue("testing slot %u", slot);
    helper.Bold("Sending GET_CERTIFICATE REQUEST");
    _AUTH_GET_CERTIFICATE_MESSAGE_HEADER certificate;
    CBridgeDevWrapper::InitAuthRequestGetCertificate(certificate, slot, 0, kChainPartLength);
    PrintRequestHeader(helper, certificate.Header);
    // Prints the offset 0 and the length 8 that the request carries, so the log shows what the two
    // wrong lengths are measured against.
    PrintRequestRange(helper, certificate.Offset, certificate.Length);
    RefreshUsbRequests();
    RequireCompleted(SendRequest(transport, 0, certificate).triple, "GET_CERTIFICATE");
    helper.Bold("Sending CERTIFICATE Response to UUT requesting %u bytes;expect a STALL", kCertificateTooShort);
    // The request asked for 8 bytes of the chain, so with the 4-byte header a matching answer
    // would have 12 bytes. This one has 5 and the next 28, one on each side. The type passed along
    // selects the certificate texts and timing check.
    ExpectZeroPayloadStall(helper, timer, device, payload, kCertificateTooShort, kAuthGetCertificate);
    helper.Bold("Sending CERTIFICATE Response to UUT requesting %u bytes ;expect a STALL", kCertificateTooLong);
    ExpectZeroPayloadStall(helper, timer, device, payload, kCertificateTooLong, kAuthGetCertificate);

    _AUTH_CHALLENGE_MESSAGE_HEADER challenge;
    CBridgeDevWrapper::InitAuthRequestChallenge(challenge, slot);
    helper.Bold("Sending CHALLENGE Request");
    RefreshUsbRequests();
    // As with the certificate, the valid CHALLENGE must get through before the wrong lengths are
    // tried; otherwise the test ends here.
    RequireCompleted(SendRequest(transport, 0, challenge).triple, "CHALLENGE");
    ExpectZeroPayloadStall(helper, timer, device, payload, kChallengeTooShort, kAuthChallenge);
    helper.Bold("Sending CHALLENGE_AUTH Response to UUT requesting %u bytes;expect a STALL", kChallengeTooLong);
    // At 56 bytes this is the longest read from the payload array.
    ExpectZeroPayloadStall(helper, timer, device, payload, kChallengeTooLong, kAuthChallenge);
  }
}
