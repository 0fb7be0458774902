// A control request whose answer does not come in its data stage but on a
// notification endpoint of the device (a USB Type-C bridge's PPM answers this
// way). The manager pairs the two halves: it starts the transfer on the
// notification endpoint first, so that no notification is missed, then sends
// the control request on endpoint 0, and then waits for the endpoint transfer.
//
// The three results travel together as one triple, in this order: the start
// of the endpoint transfer, the control request, the completion of the
// endpoint transfer. Each starts as 0x80000000 and keeps it when its step
// did not run. No line is logged: the triple is the whole report.
//
// The manager owns none of the interface, the device and the endpoint; the
// caller keeps them alive while the manager is used. One manager serves one
// thread at a time. Every path that gives up a started endpoint transfer
// cancels it and waits for its end before returning, except the successful
// start of AsyncTransferStart, whose transfer stays pending on the caller's
// event until AsyncTransferComplete.
#pragma once

#include <rigservices/ts_types.h>

#include <platform/export.h>

#include <cstdint>
#include <tuple>

class CDevice;
class CEndPoint;
class CTSEvent;
class CTSInterface;

// (endpoint transfer start, control request, endpoint transfer completion)
using AsyncTransferResult = std::tuple<RETURN_CODE, RETURN_CODE, RETURN_CODE>;

class KX_EXPORT CAsyncControlTransferMgr {
 public:
  // Control requests go out synchronously with this time-out.
  static constexpr uint32_t kControlTimeoutMs = 5000;

  CAsyncControlTransferMgr(CTSInterface& iface, CDevice& device, CEndPoint& endpoint);
  CAsyncControlTransferMgr(const CAsyncControlTransferMgr& other) = default;
  CAsyncControlTransferMgr& operator=(const CAsyncControlTransferMgr& other) = default;
  virtual ~CAsyncControlTransferMgr();

  // Starts the endpoint transfer on `event` (synchronously without one) and
  // sends the request; does not wait for the answer. With `cancelOnError` a
  // failed start skips the request, and a failed request cancels the
  // endpoint transfer.
  AsyncTransferResult AsyncTransferStart(const tagTS_CONTROL_REQUEST& request, void* buffer, uint32_t length,
                                         CTSEvent* event, bool cancelOnError, uint32_t timeoutMs);
  // Waits for the answer started by AsyncTransferStart: its decoded status,
  // or 0x80005001 when it did not come in time (then cancelled when asked).
  RETURN_CODE AsyncTransferComplete(CTSEvent& event, bool cancelOnTimeout, uint32_t timeoutMs);
  // Both halves and the wait, with an event of its own.
  AsyncTransferResult AsyncTransfer(const tagTS_CONTROL_REQUEST& request, void* buffer, uint32_t length,
                                    uint32_t timeoutMs);

 private:
  RETURN_CODE StartEndpointTransfer(void* buffer, uint32_t length, CTSEvent* event, uint32_t timeoutMs);
  RETURN_CODE SendRequest(const tagTS_CONTROL_REQUEST& request);
  // Cancels the transfer pending on the event and waits for its end.
  void Cancel(CTSEvent& event);

  CTSInterface* m_pInterface;
  CDevice* m_pDevice;
  CEndPoint* m_pEndPoint;
};

// Elements 1 and 2 are not negative.
KX_EXPORT bool AsyncTransferStarted(const AsyncTransferResult& result);
// All three elements are not negative.
KX_EXPORT bool AsyncTransferCompleted(const AsyncTransferResult& result);
// The control request stalled (0x80004008).
KX_EXPORT bool AsyncTransferSTALL(const AsyncTransferResult& result);
// The answer did not come: a wait time-out (0x80005001) or a transfer time-out (0x80004000).
KX_EXPORT bool AsyncTransferTimeout(const AsyncTransferResult& result);
