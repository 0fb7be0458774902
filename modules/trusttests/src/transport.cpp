// The transport over the compliance bridge.
#include "trusttests/transport.h"

#include <algorithm>
#include <utility>

#include <corekit/exceptions.h>
#include <platform/devio.h>
#include <platform/clock.h>
#include <rigservices/device.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>
#include <rigservices/ts_interface.h>

#include "trusttests/auth_helper.h"
#include "trusttests/assertions.h"

namespace {

using rigservices::kAborted;
using rigservices::kStallError;
using rigservices::kWaitTimeout;

// Bounds both the timing read and the control requests to the bridge.
constexpr uint32_t kRequestTimeoutMs = 5000;
// Counted from the moment the send has returned, not from the start of the read.
constexpr uint32_t kTimingWaitMs = 1000;
constexpr unsigned char kTransferOption = 0xFF;
constexpr uint32_t kTransferFlags = 0x80;
constexpr tagEVENT_TYPE kAsyncEventType = static_cast<tagEVENT_TYPE>(2);
// Only the type bits of a USB bmRequestType. Direction and recipient have fields of their own in
// the setup, so they are not merged in here.
constexpr uint8_t kClassToDevice = 0x20;
constexpr uint8_t kRecipientDevice = 0x00;
constexpr uint8_t kTimingRequest = 0xF0;
constexpr uint8_t kUnchunkedRequest = 0xF1;
constexpr uint8_t kCableModeRequest = 0xF3;
constexpr uint8_t kVendorRequestType = 0x40;
constexpr uint8_t kVersionRequest = 0x59;

// Starts the triple as kAborted in all three parts, so that a return before the send does not look
// like a row of zero statuses.
AsyncTransferResult NothingSent() { return {kAborted, kAborted, kAborted}; }

// Ends the read pending on the event: cancelled, then waited for while the
// driver still holds it (a read the driver never took signals nothing).
void CancelRead(CTSInterface* iface, CTSEvent& event) {
  // Sampled before the cancel, because cancelling can itself change the status and hide that the
  // driver had taken the read.
  const bool inFlight = event.GetOverlapped()->status.load() == kx::platform::devio::kErrorIoPending;
  if (iface != nullptr) iface->CancelIo(event.GetOverlapped());
  // The wait has no time limit because the driver may still write to the caller's record and
  // signal the event. Returning earlier would let both go out of scope under a live transfer.
  if (inFlight) event.WaitOnEvent(kx::platform::kInfinite);
}

}  // namespace

CAuthTestInterface::~CAuthTestInterface() = default;

// Takes the interface only when the context's services are a CXhciTestServices, then insists on a
// compliance bridge. The exception leaves the constructor, so callers must build the object where
// a KXRunTimeException is handled, as RunUsbAuthTest does.
CACBDevWrapper::CACBDevWrapper(tagKX_IOPTRS* context) : CBridgeDevWrapper(context, 0) {
  if (auto* services = dynamic_cast<CXhciTestServices*>(context->pTestServices)) m_pTSInterface = services->GetTSInterface();
  if (!GetDUT()->IsACBDevice()) throw KXRunTimeException("USB Type-C\u2122 Bridge is not an ACB Compliance Device.");
}

CACBDevWrapper::~CACBDevWrapper() = default;

// Puts the timing report into timing and the other notification into notification, whichever read
// each one landed in. If notification holds the timing type and timing holds another type, records
// and statuses are exchanged; the pair is left alone only when it is already in place.
void SortTimingNotification(_BRIDGE_NOTIFICATION& notification, _BRIDGE_NOTIFICATION& timing,
                            AsyncTransferResult& triple, RETURN_CODE& timingStatus) {
  // A failed timing read brought no record to sort, so the notification and its status stay as
  // they are.
  if (timingStatus < 0) return;
  if (notification.bNotificationType != kTimingNotification && timing.bNotificationType == kTimingNotification) return;
  std::swap(notification, timing);
  // The third status belongs to the notification record, so it has to move together with it.
  // Otherwise a status would describe the wrong read.
  std::swap(std::get<2>(triple), timingStatus);
}

// Wraps a request in a read of the timing notification: start the read, send, wait, sort. The read
// is started first so that a report arriving during the send finds a buffer waiting. The send
// callable fills notification through its own reference, and timing must outlive the call because
// the transfer writes straight into it.
template <class Send>
AsyncTransferResult CACBDevWrapper::WithTimingRead(Send send, _BRIDGE_NOTIFICATION& notification,
                                                   _BRIDGE_NOTIFICATION& timing, RETURN_CODE& timingStatus) {
  AsyncTransferResult triple = NothingSent();
  // Local to this call, so a path that leaves with the read unfinished has to go through
  // CancelRead first.
  CTSEvent event;
  event.InitializeManualReset(m_pTSInterface, kAsyncEventType);
  if (m_bTimingEnabled) {
    // Cleared so that a report left by an earlier request can't pass for this one.
    timing = {};
    CTestDeviceEndPoint* endpoint = StatusEndpoint();
    // A missing endpoint is turned into a failed start, so both cases share the exit below.
    const RETURN_CODE started = endpoint != nullptr ? endpoint->DoTransfer(&timing, sizeof timing, &event,
                                                                           kRequestTimeoutMs, kTransferOption,
                                                                           kTransferFlags)
                                                    : rigservices::kGeneralFailure;
    // The request is not sent in this case. The caller gets three kAborted statuses and a
    // kWaitTimeout, which CheckDigestsTiming reports as a warning.
    if (started < 0) {
      CancelRead(m_pTSInterface, event);
      timingStatus = kWaitTimeout;
      return triple;
    }
  } else {
    // No read was started. The negative status keeps the timing checks from reading a record that
    // nothing filled.
    timingStatus = kAborted;
  }
  triple = send();
  if (m_bTimingEnabled) {
    // The send has already returned here, so a missing report costs at most this extra second or
    // so per request.
    const RETURN_CODE waited = event.WaitOnEvent(kTimingWaitMs);
    if (waited < 0) {
      CancelRead(m_pTSInterface, event);
      timingStatus = waited;
    } else {
      // The wait only tells that the read ended; its own outcome comes from the event and may
      // still be negative.
      timingStatus = event.GetStatus(true);
    }
    // Also called after a failed wait, where the negative status makes it return without moving
    // anything.
    SortTimingNotification(notification, timing, triple, timingStatus);
  }
  return triple;
}

// Here interface comes before kind, while the base class takes kind first. Both are uint8_t, so
// the compiler would not notice if the two were passed in the wrong order.
AsyncTransferResult CACBDevWrapper::SendPDDataRequest(_BRIDGE_NOTIFICATION& notification, const void* data,
                                                      uint16_t length, uint8_t connector, uint8_t target,
                                                      uint8_t interface, uint8_t kind, uint32_t timeoutMs) {
  return CBridgeDevWrapper::SendPDDataRequest(notification, data, length, connector, target, kind, interface,
                                              timeoutMs);
}

// Swaps interface and kind for the base class in the same way as SendPDDataRequest.
RETURN_CODE CACBDevWrapper::GetPDDataRequest(void* data, uint16_t length, uint8_t connector, uint8_t target,
                                             uint8_t interface, uint8_t kind) {
  return CBridgeDevWrapper::GetPDDataRequest(data, length, connector, target, kind, interface);
}

// The lambda names the base class explicitly, so it reaches the plain send and does not come back
// to this method. It captures by reference, which is sound because WithTimingRead runs it before
// returning.
AsyncTransferResult CACBDevWrapper::AuthRequestGetDigests(_BRIDGE_NOTIFICATION& notification, uint8_t connector,
                                                          uint8_t target, uint8_t interface,
                                                          const _AUTH_MESSAGE_HEADER& header,
                                                          _BRIDGE_NOTIFICATION& timing, RETURN_CODE& timingStatus) {
  return WithTimingRead(
      [&] { return CBridgeDevWrapper::AuthRequestGetDigests(notification, connector, target, interface, header); },
      notification, timing, timingStatus);
}

// Builds the regular header and passes it to the overload that takes one. A caller that wants an
// altered header can use that overload directly.
AsyncTransferResult CACBDevWrapper::SendGetDigests(_BRIDGE_NOTIFICATION& notification, uint8_t connector,
                                                   uint8_t target, uint8_t interface, _BRIDGE_NOTIFICATION& timing,
                                                   RETURN_CODE& timingStatus) {
  _AUTH_MESSAGE_HEADER header;
  InitAuthRequestGetDigests(header);
  return AuthRequestGetDigests(notification, connector, target, interface, header, timing, timingStatus);
}

// Reading an answer starts no timing read; only the three request sends go through WithTimingRead.
RETURN_CODE CACBDevWrapper::AuthResponseDigests(_AUTH_DIGESTS_RESPONSE& response, uint8_t connector, uint8_t target,
                                                uint8_t interface) {
  return CBridgeDevWrapper::AuthResponseDigests(response, connector, target, interface);
}

AsyncTransferResult CACBDevWrapper::AuthRequestGetCertificate(_BRIDGE_NOTIFICATION& notification, uint8_t connector,
                                                              uint8_t target, uint8_t interface,
                                                              const _AUTH_GET_CERTIFICATE_MESSAGE_HEADER& header,
                                                              _BRIDGE_NOTIFICATION& timing,
                                                              RETURN_CODE& timingStatus) {
  return WithTimingRead(
      [&] { return CBridgeDevWrapper::AuthRequestGetCertificate(notification, connector, target, interface, header); },
      notification, timing, timingStatus);
}

// Slot, offset and length travel inside the message header, while connector, target and interface
// only address the send.
AsyncTransferResult CACBDevWrapper::SendGetCertificate(_BRIDGE_NOTIFICATION& notification, uint8_t connector,
                                                       uint8_t target, uint8_t interface, uint8_t slot, uint16_t offset,
                                                       uint16_t length, _BRIDGE_NOTIFICATION& timing,
                                                       RETURN_CODE& timingStatus) {
  _AUTH_GET_CERTIFICATE_MESSAGE_HEADER header;
  InitAuthRequestGetCertificate(header, slot, offset, length);
  return AuthRequestGetCertificate(notification, connector, target, interface, header, timing, timingStatus);
}

RETURN_CODE CACBDevWrapper::AuthResponseCertificate(_AUTH_CERTIFICATE_RESPONSE& response, uint8_t connector,
                                                    uint8_t target, uint8_t interface, uint16_t length) {
  return CBridgeDevWrapper::AuthResponseCertificate(response, connector, target, interface, length);
}

AsyncTransferResult CACBDevWrapper::AuthRequestChallenge(_BRIDGE_NOTIFICATION& notification, uint8_t connector,
                                                         uint8_t target, uint8_t interface,
                                                         const _AUTH_CHALLENGE_MESSAGE_HEADER& header,
                                                         _BRIDGE_NOTIFICATION& timing, RETURN_CODE& timingStatus) {
  return WithTimingRead(
      [&] { return CBridgeDevWrapper::AuthRequestChallenge(notification, connector, target, interface, header); },
      notification, timing, timingStatus);
}

AsyncTransferResult CACBDevWrapper::SendChallenge(_BRIDGE_NOTIFICATION& notification, uint8_t connector,
                                                  uint8_t target, uint8_t interface, uint8_t slot,
                                                  _BRIDGE_NOTIFICATION& timing, RETURN_CODE& timingStatus) {
  _AUTH_CHALLENGE_MESSAGE_HEADER header;
  InitAuthRequestChallenge(header, slot);
  return AuthRequestChallenge(notification, connector, target, interface, header, timing, timingStatus);
}

RETURN_CODE CACBDevWrapper::AuthResponseChallengeAuth(_AUTH_CHALLENGE_AUTH_RESPONSE& response, uint8_t connector,
                                                      uint8_t target, uint8_t interface) {
  return CBridgeDevWrapper::AuthResponseChallengeAuth(response, connector, target, interface);
}

// Sends a class request without a data stage: the setting itself goes in wValue. The braces on
// setup leave the buffers and lengths zero, so they need no line here. Without a device it returns
// kGeneralFailure.
RETURN_CODE CACBDevWrapper::ClassRequest(uint8_t request, uint16_t value) {
  CDevice* device = GetDUT();
  if (device == nullptr) return rigservices::kGeneralFailure;
  tagTS_CONTROL_REQUEST setup{};
  setup.recipient = kRecipientDevice;
  setup.requestType = kClassToDevice;
  setup.direction = 0;
  setup.bRequest = request;
  setup.wValue = value;
  setup.wIndex = 0;
  return device->DoDeviceRequest(setup, nullptr, nullptr, kRequestTimeoutMs);
}

RETURN_CODE CACBDevWrapper::EnableTiming(uint8_t value) {
  const RETURN_CODE rc = ClassRequest(kTimingRequest, value);
  // The flag changes only once the bridge has accepted the request, so it mirrors the bridge's
  // setting. Setting it after a refusal would make each later send wait for a report that isn't
  // coming.
  if (rc >= 0) m_bTimingEnabled = value != 0;
  return rc;
}

// The value goes to the bridge alone. Unlike EnableTiming, nothing is remembered here.
RETURN_CODE CACBDevWrapper::SetUnchunkedCapabilities(uint8_t value) { return ClassRequest(kUnchunkedRequest, value); }

RETURN_CODE CACBDevWrapper::SetCableTestMode(uint8_t value) { return ClassRequest(kCableModeRequest, value); }

// The version is preset to 0xFFFFFFFF so that a return without a device still leaves a defined
// value. Callers must look at the return code to tell that from a real answer.
RETURN_CODE CACBDevWrapper::ReadVersion(uint32_t& version) {
  version = 0xFFFFFFFFu;
  CDevice* device = GetDUT();
  if (device == nullptr) return rigservices::kGeneralFailure;
  // Bytes the device does not deliver stay 0xFF and show up as such in the version.
  uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  tagTS_CONTROL_REQUEST setup{};
  setup.recipient = kRecipientDevice;
  setup.requestType = kVendorRequestType;
  setup.direction = 1;
  setup.bRequest = kVersionRequest;
  setup.pInBuffer = bytes;
  setup.inLength = sizeof bytes;
  const RETURN_CODE rc = device->DoDeviceRequest(setup, nullptr, nullptr, kRequestTimeoutMs);
  // Least significant byte first: 01 02 03 04 becomes 0x04030201. The last byte is widened to
  // unsigned before its shift, since 0x80 or more moved up by 24 would not fit a signed int.
  version = static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24);
  return rc;
}

// The check passes only on kStallError. Both a successful request and a failure of another kind
// log an error line and the assertion. The type selects just the name in the text, and a value
// other than 0x81 or 0x82 is named as CHALLENGE.
void CheckAuthRequestStalled(CAuthXhciHelper& helper, RETURN_CODE status, uint8_t requestType) {
  const char* name = requestType == 0x81   ? "AUTH_IN GET_DIGEST"
                     : requestType == 0x82 ? "AUTH_OUT GET_CERTIFICATE"
                                           : "AUTH_OUT CHALLENGE";
  if (status < 0) {
    helper.Info("\n");
    helper.Info("USB %s request failed. (status = 0x%08X %s)", name, static_cast<uint32_t>(status), StatusText(status));
    if (status == kStallError) {
      helper.Info("   The %s request returned a STALL \n", name);
      // Leaves before the assertion at the end, which the two other outcomes share.
      return;
    }
    helper.Line(TEST_STATUS_ERROR, "The %s request did not return a STALL; returned (status = 0x%08X %s)", name,
                static_cast<uint32_t>(status), StatusText(status));
  } else {
    helper.Line(TEST_STATUS_ERROR, "The %s request returned successfully.", name);
  }
  helper.LogAuthAssert(AUTH_IN_STALL_CONFIGURED);
}
