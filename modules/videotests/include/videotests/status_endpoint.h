// The VideoControl status interrupt endpoint: finding its descriptor,
// creating and opening it on the test stack, and the asynchronous reads the
// control tests post on it and wait for.
#pragma once

#include <cstdint>
#include <functional>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "videotests/block_view.h"
#include "videotests/requests.h"

class CEndPoint;
class CTSEvent;
class CTestDeviceEndPoint;
class CXhciHelper;
class CDevice;
class KXLogger;
struct tagKX_IOPTRS;

namespace uvc {

// The status packet of a VideoControl interface, as the templates read it.
inline constexpr uint8_t kStatusTypeVideoControl = 1;
inline constexpr uint8_t kAttributeValue = 0;
inline constexpr uint8_t kAttributeInfo = 1;
inline constexpr uint8_t kAttributeFailure = 2;

// The first interrupt endpoint descriptor of the direction (IN with `in`)
// after `start` within `length` bytes, or null. The whole area is searched,
// not only the VideoControl interface's endpoints. The search and each
// endpoint it meets are traced to `show` (verbosity 1) when given.
KX_EXPORT Position GetInterruptEndpointDescriptor(const BlockView& view, Position start, uint16_t length, bool in,
                                                  const std::function<void(uint32_t, const char*)>& show = {});

// What creating the endpoint does on the test stack, step by step, over the
// caller's endpoint pointer.
struct EndpointSteps {
  std::function<bool()> held;    // the caller's pointer already holds an endpoint
  std::function<bool()> create;  // a new endpoint into the pointer; false when none could be made
  // transfer type interrupt, the address and the packet size
  std::function<void(uint8_t address, uint16_t maxPacketSize)> setUp;
  std::function<RETURN_CODE(uint8_t bInterval)> setInterval;
  std::function<RETURN_CODE()> commit;  // non-zero when refused
  std::function<RETURN_CODE()> open;    // only 0 is success
  std::function<void()> discard;        // delete the endpoint, clear the pointer
  std::function<void(uint32_t verbosity, const char* text)> show;
};

// 0 with the endpoint open; 0x80000000 without an interrupt endpoint
// descriptor of the direction (nothing logged); 0x90000000 on any other
// failure. The pointer holds no endpoint after any negative result.
KX_EXPORT RETURN_CODE NewInterruptEndpoint(VideoLog& log, const EndpointSteps& steps, const BlockView& view,
                                           Position start, uint16_t length, bool in);

// The wait for a posted read: 5000 ms, then the read's status. A time-out
// ("Asynchronous transfer timed out.", 0x80005001) and a failed completion
// ("Asynchronous transfer failed: status = 0x%08X.") cancel the thread's I/O.
KX_EXPORT RETURN_CODE WaitForAsyncTransfer(const RequestServices& services, StatusRead& read);

}  // namespace uvc

// ---- over the rig, with the names the control tests use

KX_EXPORT RETURN_CODE UvcHelper_NewInterruptEndpoint(tagKX_IOPTRS* context, KXLogger* logger, CDevice* device,
                                                     const uint8_t* start, uint16_t length, uint8_t in,
                                                     CTestDeviceEndPoint** endpoint);
// The endpoint's DoTransfer with the event; 0x90000000 for a null endpoint.
KX_EXPORT RETURN_CODE UvcHelper_StartAsyncTransfer(CEndPoint* endpoint, KXLogger* logger, void* buffer,
                                                   uint32_t length, CTSEvent* event, uint32_t timeout,
                                                   uint8_t option, uint32_t flags);
KX_EXPORT RETURN_CODE UvcHelper_WaitForAsyncTransfer(CXhciHelper* helper, CTSEvent* event);
// A synchronous read or write of `length` bytes (5000 ms): the bytes moved
// written back into `length` (0 after a failure).
KX_EXPORT RETURN_CODE UvcHelper_SyncTransfer(CEndPoint* endpoint, void* buffer, uint32_t* length);
KX_EXPORT void UvcHelper_CloseAndDeleteEndpoint(CEndPoint* endpoint);
