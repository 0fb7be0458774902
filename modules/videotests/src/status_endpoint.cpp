// The status interrupt endpoint and its asynchronous reads.
#include <algorithm>
#include <cstdio>

#include <benchcore/Helper.h>
#include <benchcore/Logger.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/UIUpdate.h>
#include <desckit/usb_helper.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>

#include "videotests/status_endpoint.h"
#include "videotests/walks.h"

namespace uvc {

namespace {

constexpr uint8_t kInterruptType = 3;
constexpr uint32_t kTraceVerbosity = 1;

// Trace lines print addresses as eight hex digits, so a 64-bit pointer is cut to its low half:
// 0x00007FF612345678 shows as 12345678h. The result serves the traces alone and must not be turned
// back into a pointer.
uint32_t Low32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// An empty show function turns tracing off, so callers pass their text without testing for one.
void Trace(const std::function<void(uint32_t, const char*)>& show, const char* text) {
  if (show) show(kTraceVerbosity, text);
}

}  // namespace

// Walks the endpoint descriptors from start and returns the first interrupt one whose direction
// matches in, or null when the search runs out. The show function only receives trace text and has
// no effect on the result.
Position GetInterruptEndpointDescriptor(const BlockView& block, Position start, uint16_t length, bool in,
                                        const std::function<void(uint32_t, const char*)>& show) {
  char trace[320];
  std::snprintf(trace, sizeof trace,
                "\n\t\tAbout to enter KXHelper_FindDescriptorType: \n\t\t\tInterface Descriptor: %08Xh\n\t\t\tInterface "
                "total length: %u\n\t\t\tEnd of Interface Descriptor: %08Xh\n",
                Low32(start), length, Low32(start == nullptr ? nullptr : start + length));
  Trace(show, trace);
  // Only the area given is read: a descriptor it cuts off reads as absent
  // past its end.
  if (!block.Holds(start, 0)) return nullptr;
  // The subtraction relies on the Holds test before it, which places start inside the block. With
  // 50 bytes left and a length of 200, the view below covers 50 bytes.
  const size_t left = block.Size() - static_cast<size_t>(start - block.Begin());
  const BlockView view(start, std::min<size_t>(length, left));
  // Starts from the length asked for, not the clipped one; the view is what bounds the reads. The
  // same variable goes into each search and must not be reset between them.
  uint16_t remaining = length;
  Position endpoint = FindDescriptorType(view, kEndpointType, start, remaining);
  while (endpoint != nullptr) {
    std::snprintf(trace, sizeof trace,
                  "\t\tAbout to enter KXHelper_FindDescriptorType again (found endpoint): \n\t\t\tEndPoint Descriptor: "
                  "%08Xh\n\t\t\tOffset from Interface Descriptor: %u\n\t\t\tTotal Remaining bytes: %u\n\t\t\tEndpoint "
                  "Descriptor + total offset: %08Xh\n",
                  Low32(endpoint), static_cast<uint32_t>(endpoint - start), remaining, Low32(endpoint + remaining));
    Trace(show, trace);
    // The low two bits of bmAttributes give the transfer type and bit 7 of bEndpointAddress the
    // direction: address 0x83 with attributes 0x03 is an interrupt IN endpoint.
    const bool interrupt = (view.Field(endpoint, 3) & 0x03) == kInterruptType;
    const bool isIn = view.Field(endpoint, 2) >= 0x80;
    if (interrupt && isIn == in) return endpoint;
    // An endpoint of another type or direction is passed over, and the search resumes from it
    // rather than from start.
    endpoint = FindDescriptorType(view, kEndpointType, endpoint, remaining);
  }
  return nullptr;
}

// Finds the descriptor, then creates, configures, commits and opens the endpoint through the steps
// the caller supplies, so the order is fixed here without knowing the endpoint's class. Failures
// write an abort line and yield kAborted, apart from a missing descriptor, which yields kFailed
// with no line.
RETURN_CODE NewInterruptEndpoint(VideoLog& log, const EndpointSteps& steps, const BlockView& view, Position start,
                                 uint16_t length, bool in) {
  char trace[320];
  std::snprintf(trace, sizeof trace,
                "\n\tAbout to enter UvcHelper_GetInterruptEndpointDescriptor: \n\t\tInterface Descriptor: %08Xh\n\t\tTotal "
                "Length: %u\n\t\tEnd of Descriptor: %08Xh\n",
                Low32(start), length, Low32(start == nullptr ? nullptr : start + length));
  Trace(steps.show, trace);
  const Position descriptor = GetInterruptEndpointDescriptor(view, start, length, in, steps.show);
  std::snprintf(trace, sizeof trace,
                "\tJust exited UvcHelper_GetInterruptEndpointDescriptor: \n\t\tInterface Descriptor: %08Xh\n\t\tEndPoint "
                "Descriptor: %08Xh\n",
                Low32(start), Low32(descriptor));
  Trace(steps.show, trace);

  RETURN_CODE result = 0;
  if (steps.held()) {
    log.AbortLine("Interrupt endpoint already allocated\n");
    result = kAborted;
  } else if (descriptor == nullptr) {
    result = kFailed;
  } else if (!steps.create()) {
    log.AbortLine("Unable to create new Interrupt endpoint\n");
    result = kAborted;
  } else {
    const uint8_t address = view.Field(descriptor, 2);
    // The low seven address bits come from the descriptor and the direction bit from in. The
    // search has already matched the two, so 0x83 found with in set stays 0x83.
    steps.setUp(static_cast<uint8_t>((address & 0x7F) | (in ? 0x80 : 0x00)), view.Word(descriptor, 4));
    // A refused interval ends the setup before commit and open are tried.
    if (Failed(steps.setInterval(view.Field(descriptor, 6)))) {
      log.AbortLine("Unable to set interval for endpoint\n");
      result = kAborted;
    } else {
      // A refused commit is reported, and the endpoint is still opened.
      if (steps.commit() != 0) {
        log.AbortLine("Unable to setup Interrupt endpoint\n");
        result = kAborted;
      }
      // A successful open does not clear an earlier refusal: result stays kAborted if the commit
      // failed.
      if (steps.open() != 0) {
        log.AbortLine("Unable to Open Interrupt endpoint\n");
        result = kAborted;
      }
    }
  }
  if (Failed(result)) steps.discard();
  return result;
}

// A read that does not end in time gives kWaitTimedOut, and its status is then not asked for;
// otherwise the read's own status comes back. Both kinds of failure cancel outstanding I/O, while
// success leaves it alone.
RETURN_CODE WaitForAsyncTransfer(const RequestServices& services, StatusRead& read) {
  if (read.Wait(kRequestTimeoutMs) == kWaitTimedOut) {
    LogAt(services, TEST_STATUS_ERROR, 0, "Asynchronous transfer timed out.");
    services.cancelIo();
    return kWaitTimedOut;
  }
  const RETURN_CODE status = read.Status();
  if (Failed(status)) {
    services.cancelIo();
    LogAt(services, TEST_STATUS_ERROR, 0, "Asynchronous transfer failed: status = 0x%08X.",
          static_cast<uint32_t>(status));
  }
  return status;
}

}  // namespace uvc

namespace {

// A read already bound to an event the caller holds.
class EventRead : public uvc::StatusRead {
 public:
  // Borrows the event: the caller keeps it and must hold it for as long as this object is in use.
  explicit EventRead(CTSEvent* event) : m_event(event) {}
  // The transfer was started elsewhere with the event, so there is nothing to start here.
  RETURN_CODE Start(uint8_t*, uint32_t) override { return uvc::kFailed; }
  RETURN_CODE Wait(uint32_t milliseconds) override { return m_event->WaitOnEvent(milliseconds); }
  RETURN_CODE Status() override { return m_event->GetStatus(true); }

 private:
  CTSEvent* m_event;
};

}  // namespace

RETURN_CODE UvcHelper_NewInterruptEndpoint(tagKX_IOPTRS* context, KXLogger* logger, CDevice* device,
                                           const uint8_t* start, uint16_t length, uint8_t in,
                                           CTestDeviceEndPoint** endpoint) {
  // These nulls are refused without a log line. A null device is caught only in the create step,
  // whose failure is logged.
  if (context == nullptr || endpoint == nullptr || start == nullptr) return uvc::kAborted;
  CXhciHelper helper(context);
  CXhciTestServices* services = helper.GetTestServices();
  uvc::LoggerVideoLog log(logger);
  uvc::EndpointSteps steps;
  // The steps capture this function's locals by reference, which holds because
  // NewInterruptEndpoint uses them only during the call below.
  steps.held = [&] { return *endpoint != nullptr; };
  steps.create = [&] {
    if (services == nullptr || device == nullptr) return false;
    *endpoint = new CTestDeviceEndPoint(services->GetTSInterface(), device, _TEST_USB2_EP_GEN_CAPABILITIES{}, 0xFF,
                                        false);
    return true;
  };
  steps.setUp = [&](uint8_t address, uint16_t maxPacketSize) {
    (*endpoint)->SetTransferType(static_cast<tagTS_USB_ENDPOINT_TYPE>(3));
    (*endpoint)->SetEndPointAddress(address);
    (*endpoint)->SetMaxPacketSize(maxPacketSize);
  };
  steps.setInterval = [&](uint8_t bInterval) { return (*endpoint)->SetBInterval(bInterval); };
  steps.commit = [&] { return (*endpoint)->CommitChanges(false, true); };
  steps.open = [&] { return (*endpoint)->Open(); };
  // Deleting null does nothing, so this also fits a run that failed before create. The caller's
  // pointer is left null, not dangling.
  steps.discard = [&] {
    delete *endpoint;
    *endpoint = nullptr;
  };
  steps.show = [](uint32_t verbosity, const char* text) {
    if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) buffer->AddVerbose(std::string_view(text), verbosity, uvc::kTraceColour);
  };
  // The area is the caller's: a view over exactly the bytes it names.
  const uvc::BlockView view(start, length);
  return uvc::NewInterruptEndpoint(log, steps, view, start, length, in != 0);
}

// The event given here is the one to pass to UvcHelper_WaitForAsyncTransfer afterwards; the buffer
// has to stay alive until that transfer has ended.
RETURN_CODE UvcHelper_StartAsyncTransfer(CEndPoint* endpoint, KXLogger* logger, void* buffer, uint32_t length,
                                         CTSEvent* event, uint32_t timeout, uint8_t option, uint32_t flags) {
  if (endpoint == nullptr) {
    if (logger != nullptr)
      KXLogger::LogFormatted(logger, TEST_STATUS_ABORT, "%s", "Invalid Interrupt Endpoint (NULL).  Asynchronous Transfer failed.");
    return uvc::kAborted;
  }
  return endpoint->DoTransfer(buffer, length, event, timeout, option, flags);
}

RETURN_CODE UvcHelper_WaitForAsyncTransfer(CXhciHelper* helper, CTSEvent* event) {
  if (helper == nullptr || event == nullptr) return uvc::kNullPointer;
  uvc::RequestServices services;
  KXLogger* logger = helper->GetLogger();
  // The text goes in as an argument to %s, so a percent sign in it is not read as a format.
  services.write = [logger](TEST_STATUS status, uint32_t, const char* text) {
    KXLogger::LogFormatted(logger, status, "%s", text);
  };
  // The test services are looked up when the cancel happens; without them it does nothing.
  services.cancelIo = [helper] {
    if (CXhciTestServices* ts = helper->GetTestServices()) ts->CancelIo(nullptr);
  };
  EventRead read(event);
  return uvc::WaitForAsyncTransfer(services, read);
}

// length is both input and output: the size asked for, then the bytes moved. A status that is no
// failure carries the count in its low 24 bits, so 0x00000040 sets 64; a failure sets 0.
RETURN_CODE UvcHelper_SyncTransfer(CEndPoint* endpoint, void* buffer, uint32_t* length) {
  if (endpoint == nullptr || length == nullptr) return uvc::kFailed;
  const RETURN_CODE status = endpoint->DoTransfer(buffer, *length, nullptr, uvc::kRequestTimeoutMs, 255, 0);
  *length = uvc::Failed(status) ? 0 : static_cast<uint32_t>(status) & 0x00FFFFFFu;
  return status;
}

// Takes over the endpoint: the caller's pointer is invalid afterwards. Null is accepted and
// ignored.
void UvcHelper_CloseAndDeleteEndpoint(CEndPoint* endpoint) {
  if (endpoint == nullptr) return;
  endpoint->Close();
  delete endpoint;
}
