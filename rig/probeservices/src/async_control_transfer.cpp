/*
 * Runs an endpoint transfer together with a control request that carries no data buffer, and
 * reports the outcome as a triple: started, sent, completed. The endpoint transfer is started
 * before the request goes out, so it can already be pending when the device reacts. Callers either
 * take both steps and the wait in one call, or start now and complete later on an event they own.
 * Failure and timeout paths share one cancel routine, and the free predicates at the end read the
 * triple.
 */
#include <probeservices/async_control_transfer.h>

#include <rigservices/device.h>
#include <rigservices/endpoint.h>
#include <rigservices/ts_event.h>
#include <rigservices/ts_interface.h>

#include <platform/devio.h>
#include <platform/clock.h>

namespace {

using rigservices::kGeneralFailure;
using rigservices::kStallError;
using rigservices::kTransferTimeout;
using rigservices::kWaitTimeout;

// The further arguments of the endpoint transfer.
constexpr unsigned char kTransferOption = 0xFF;
constexpr uint32_t kTransferFlags = 128;
constexpr tagEVENT_TYPE kAsyncEventType = static_cast<tagEVENT_TYPE>(2);

// Steps that are not reached keep this failure code, so a triple returned early cannot pass for a
// started or completed transfer.
AsyncTransferResult NothingRan() { return {kGeneralFailure, kGeneralFailure, kGeneralFailure}; }

}  // namespace

CAsyncControlTransferMgr::CAsyncControlTransferMgr(CTSInterface& iface, CDevice& device, CEndPoint& endpoint)
    : m_pInterface(&iface), m_pDevice(&device), m_pEndPoint(&endpoint) {}

CAsyncControlTransferMgr::~CAsyncControlTransferMgr() = default;

RETURN_CODE CAsyncControlTransferMgr::StartEndpointTransfer(void* buffer, uint32_t length, CTSEvent* event,
                                                            uint32_t timeoutMs) {
  return m_pEndPoint->DoTransfer(buffer, length, event, timeoutMs, kTransferOption, kTransferFlags);
}

RETURN_CODE CAsyncControlTransferMgr::SendRequest(const tagTS_CONTROL_REQUEST& request) {
  return m_pDevice->DoDeviceRequest(request, nullptr, nullptr, kControlTimeoutMs);
}

void CAsyncControlTransferMgr::Cancel(CTSEvent& event) {
  // Only a request still in flight is waited for: an endpoint transfer that
  // failed before the driver took it never signals the event, and a wait
  // without a limit on it would never end.
  const bool inFlight = event.GetOverlapped()->status.load() == kx::platform::devio::kErrorIoPending;
  // The status is sampled above, before the cancel, so the decision to wait rests on the state the
  // request had when cancelling began.
  m_pInterface->CancelIo(event.GetOverlapped());
  if (inFlight) event.WaitOnEvent(kx::platform::kInfinite);
}

AsyncTransferResult CAsyncControlTransferMgr::AsyncTransferStart(const tagTS_CONTROL_REQUEST& request, void* buffer,
                                                                 uint32_t length, CTSEvent* event,
                                                                 bool cancelOnError, uint32_t timeoutMs) {
  AsyncTransferResult result = NothingRan();
  auto& [started, sent, completed] = result;
  started = StartEndpointTransfer(buffer, length, event, timeoutMs);
  // When the endpoint transfer fails and cancelOnError is set, the control request is not sent and
  // its slot keeps the general failure.
  if (started < 0 && cancelOnError) {
    if (event != nullptr) Cancel(*event);
    return result;
  }
  sent = SendRequest(request);
  if (event != nullptr && sent < 0 && cancelOnError) Cancel(*event);
  (void)completed;  // completed by AsyncTransferComplete
  return result;
}

RETURN_CODE CAsyncControlTransferMgr::AsyncTransferComplete(CTSEvent& event, bool cancelOnTimeout,
                                                           uint32_t timeoutMs) {
  if (event.WaitOnEvent(timeoutMs) != kWaitTimeout) return event.GetStatus(true);
  // Without cancelOnTimeout the transfer stays in flight after this return, so its buffer and
  // event must stay alive until it ends.
  if (cancelOnTimeout) Cancel(event);
  return kWaitTimeout;
}

AsyncTransferResult CAsyncControlTransferMgr::AsyncTransfer(const tagTS_CONTROL_REQUEST& request, void* buffer,
                                                            uint32_t length, uint32_t timeoutMs) {
  CTSEvent event;
  event.InitializeManualReset(m_pInterface, kAsyncEventType);
  AsyncTransferResult result = NothingRan();
  auto& [started, sent, completed] = result;
  started = StartEndpointTransfer(buffer, length, &event, timeoutMs);
  if (started >= 0) sent = SendRequest(request);
  // A failed start leaves sent at its initial failure code, and a failed request leaves an
  // endpoint transfer behind that nobody will wait for; both are cancelled here.
  if (started < 0 || sent < 0) {
    Cancel(event);
    return result;
  }
  if (event.WaitOnEvent(timeoutMs) == kWaitTimeout) {
    Cancel(event);
    completed = kWaitTimeout;
  } else {
    completed = event.GetStatus(true);
  }
  return result;  // the event's destructor ends whatever is still in flight on it
}

bool AsyncTransferStarted(const AsyncTransferResult& result) {
  return std::get<0>(result) >= 0 && std::get<1>(result) >= 0;
}

bool AsyncTransferCompleted(const AsyncTransferResult& result) {
  return AsyncTransferStarted(result) && std::get<2>(result) >= 0;
}

// Looks at the control request's slot, so a stall of the endpoint transfer itself is not reported
// here.
bool AsyncTransferSTALL(const AsyncTransferResult& result) { return std::get<1>(result) == kStallError; }

bool AsyncTransferTimeout(const AsyncTransferResult& result) {
  // The first code is stored when the wait on the event ran out, the second is a timeout reported
  // as the transfer's own status.
  return std::get<2>(result) == kWaitTimeout || std::get<2>(result) == kTransferTimeout;
}
