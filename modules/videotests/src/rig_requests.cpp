// The request seam over the rig services.
#include <string_view>

#include <benchcore/Logger.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/TextFormat.h>
#include <benchcore/UIUpdate.h>
#include <desckit/usb_helper.h>
#include <platform/devio.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>
#include <rigservices/endpoint.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>

#include "videotests/rig_requests.h"
#include "videotests/status_endpoint.h"

namespace uvc {

namespace {

// These values go unchanged to the event, the transfer and the progress call. kReadFlags applies
// only to a read begun with Start.
constexpr auto kStatusEventType = static_cast<tagEVENT_TYPE>(2);
constexpr uint8_t kReadOption = 255;
constexpr uint32_t kReadFlags = 128;
constexpr unsigned kProgressEvery = 50;

// A line to `logger` in `format`; verbosity 0 is the status's default.
void WriteLine(KXLogger* logger, TEST_STATUS status, uint32_t verbosity, const CFormatInfo* format, const char* text) {
  if (logger == nullptr) return;
  // A nonzero verbosity is taken as the logger's own level without translation.
  const auto level = verbosity == 0 ? KXLogger::GetDefaultLogVerbosity(status) : static_cast<eKXLogVerbosity>(verbosity);
  logger->DoWrite(status, level, format, text);
}

// One read of the status endpoint with its own completion event; the event's
// destructor cancels and awaits a read still in flight.
class RigRead : public StatusRead {
 public:
  // The pointers are borrowed, so the helper, endpoint and logger must outlive the read.
  RigRead(CXhciHelper* helper, CEndPoint* endpoint, CTSInterface* iface, KXLogger* logger)
      : m_helper(helper), m_endpoint(endpoint), m_logger(logger), m_event(iface, kStatusEventType) {}
  RETURN_CODE Start(uint8_t* buffer, uint32_t length) override { return StartWithFlags(buffer, length, kReadFlags); }
  RETURN_CODE StartWithFlags(uint8_t* buffer, uint32_t length, uint32_t flags) override {
    // Without this reset, a reused object would report the end of its previous read and Wait would
    // return at once.
    m_ended = false;
    // The transfer works with buffer and m_event after this call returns, so both must stay alive
    // until the read has ended.
    return UvcHelper_StartAsyncTransfer(m_endpoint, m_logger, buffer, length, &m_event, kRequestTimeoutMs,
                                        kReadOption, flags);
  }
  // The event resets when a wait takes it: a read already seen to end stays ended.
  RETURN_CODE Wait(uint32_t milliseconds) override {
    if (m_ended) return 0;
    const RETURN_CODE waited = m_event.WaitOnEvent(milliseconds);
    // Only a wait that returns 0 marks the end; after a timeout the next call waits on the event
    // again.
    m_ended = waited == 0;
    return waited;
  }
  RETURN_CODE Status() override { return m_event.GetStatus(true); }
  RETURN_CODE StatusAsOut() override { return m_event.GetStatus(false); }
  void Cancel() override {
    // Names this event's own operation, unlike the cancelIo callbacks below, which pass null.
    if (CXhciTestServices* ts = m_helper->GetTestServices()) ts->CancelIo(m_event.GetOverlapped());
  }

 private:
  CXhciHelper* m_helper;
  CEndPoint* m_endpoint;
  KXLogger* m_logger;
  CTSEvent m_event;
  bool m_ended = false;
};

}  // namespace

// The returned function keeps both pointers, so the logger and the format must outlive it. With a
// null logger it writes nothing.
std::function<void(TEST_STATUS, uint32_t, const char*)> LoggerWriter(KXLogger* logger, const CFormatInfo* format) {
  return [logger, format](TEST_STATUS status, uint32_t verbosity, const char* text) {
    WriteLine(logger, status, verbosity, format, text);
  };
}

// Binds the request callbacks to the rig. They keep pointers to the helper and the endpoint, so
// both must outlive the returned services, while the device, test services and logger are looked
// up at each call. writeCode is not assigned here; LogStalledSetCurCode uses write when it is
// empty.
RequestServices RigRequestServices(CXhciHelper& helper, CEndPoint* statusEndpoint) {
  RequestServices services;
  CXhciHelper* h = &helper;
  services.send = [h](const tagTS_CONTROL_REQUEST& request) -> RETURN_CODE {
    CDevice* device = h->GetDevice();
    if (device == nullptr) return kNullPointer;
    return device->DoDeviceRequest(request, nullptr, nullptr, kRequestTimeoutMs);
  };
  services.newRead = [h, statusEndpoint]() -> std::unique_ptr<StatusRead> {
    CXhciTestServices* ts = h->GetTestServices();
    // Callers must be ready for a null read when there is no status endpoint or no test services.
    if (statusEndpoint == nullptr || ts == nullptr) return nullptr;
    return std::make_unique<RigRead>(h, statusEndpoint, ts->GetTSInterface(), h->Log());
  };
  services.maxPacketSize = [statusEndpoint]() -> uint32_t {
    // The size is 0 without an endpoint, and stays 0 if the query stores nothing.
    uint32_t size = 0;
    if (statusEndpoint != nullptr) (void)statusEndpoint->GetMaxPacketSize(&size);
    return size;
  };
  services.cancelIo = [h] {
    if (CXhciTestServices* ts = h->GetTestServices()) ts->CancelIo(nullptr);
  };
  services.cancelIoChecked = [h](uint32_t& lastError) {
    CXhciTestServices* ts = h->GetTestServices();
    // A nonzero return from CancelIo counts as success. lastError is written only on failure, and
    // is fetched right away because a later platform call could replace it.
    if (ts != nullptr && ts->CancelIo(nullptr) != 0) return true;
    lastError = kx::platform::devio::LastError();
    return false;
  };
  services.refresh = [](bool force) { return CUIUpdate::DoUpdate(force, false); };
  services.show = [](uint32_t verbosity, const char* text) {
    // Without an output buffer the text is dropped.
    if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) buffer->AddVerbose(std::string_view(text), verbosity, kTraceColour);
  };
  services.progress = [](unsigned count) { CUsbHelper::OutputProgressMarker(count, kProgressEvery, "SET Request", 0); };
  services.write = [h](TEST_STATUS status, uint32_t verbosity, const char* text) {
    WriteLine(h->GetLogger(), status, verbosity, nullptr, text);
  };
  // Differs from write only in the format, which exists just for this one call.
  services.writeBold = [h](TEST_STATUS status, uint32_t verbosity, const char* text) {
    const CFormatInfo bold(KX_TEXT_BOLD);
    WriteLine(h->GetLogger(), status, verbosity, &bold, text);
  };
  services.assertUsb2 = [h](TEST_STATUS status, uint32_t tag) {
    // The adapter is built for each call around the logger the helper has at that moment.
    LoggerVideoLog log(h->GetLogger());
    log.AssertAt(status, tag);
  };
  return services;
}

}  // namespace uvc
