// The UAS seams bound to the rig services.
#include "scsitests/rig_binding.h"

#include <vector>

#include <benchcore/UIUpdate.h>
#include <platform/clock.h>
#include <platform/event.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_interface.h>

#include "scsitests/frame.h"
#include "scsitests/ius.h"

namespace uas {

namespace {

// Turns the callbacks of PipeServices and InterfaceRig into calls on the test services, the device
// and its endpoints. Pipes() covers the transfers, which callers name by slot number; EventOf
// makes the event behind a slot on first use. Interface() covers creating, opening and releasing
// endpoints, which endpoints_ owns while callers hold plain PipeRef handles. Callbacks of both
// sets capture this object, so neither set may be used once it is destroyed.
constexpr uint8_t kGetMaxLun = 0xFE;
constexpr uint16_t kGetMaxLunTimeoutMs = 5000;
// Only the top bit is set, so the code is negative and fails a test for result < 0.
constexpr RETURN_CODE kNoInterface = static_cast<RETURN_CODE>(0x80000000u);

// A PipeRef carries no type and nothing is checked here: it must point to an endpoint. Null comes
// back as null.
CEndPoint* EndpointOf(PipeRef pipe) { return static_cast<CEndPoint*>(const_cast<void*>(pipe)); }

}  // namespace

// Three transfers for each of 65535 tags, and a few more.
constexpr uint32_t kMostSlots = 3 * 65536;

RigBinding::RigBinding(CXhciHelper& helper) : helper_(helper) {}

// Finds the event of a slot, first making all missing ones up to it: asking for slot 5 on an empty
// list makes slots 0 to 5. Without test services the events are still made, with a null interface.
CTSEvent* RigBinding::EventOf(uint32_t slot) {
  // The limit is 3 * 65536 = 196608, so 196607 is the last usable slot. It keeps a wild slot
  // number from growing the list without bound.
  if (slot >= kMostSlots) return nullptr;
  if (slot >= events_.size()) {
    CXhciTestServices* services = helper_.GetTestServices();
    CTSInterface* iface = services != nullptr ? services->GetTSInterface() : nullptr;
    while (events_.size() <= slot) events_.emplace_back().InitializeManualReset(iface, TS_EVENT_DEFAULT);
  }
  return &events_[slot];
}

RigBinding::~RigBinding() {
  // Nothing may complete into a buffer or an event that is gone.
  if (CXhciTestServices* services = helper_.GetTestServices()) (void)services->CancelIo(nullptr);
  // Comes after the cancel, so that transfers are told to stop while their endpoints still exist.
  endpoints_.clear();
}

PipeServices RigBinding::Pipes() {
  PipeServices s;
  s.postWithin = [this](PipeRef pipe, uint8_t* buffer, uint32_t length, uint32_t slot, uint32_t ms) -> RETURN_CODE {
    CTSEvent* event = EventOf(slot);
    // Covers a missing pipe and a slot past the limit; nothing is sent in either case.
    if (pipe == nullptr || event == nullptr) return kNullPointer;
    return EndpointOf(pipe)->DoTransfer(buffer, length, event, ms, 0xFF, 0);
  };
  // Holds its own copy of postWithin. A reference to the local s would dangle once Pipes() has
  // returned.
  s.post = [within = s.postWithin](PipeRef pipe, uint8_t* buffer, uint32_t length, uint32_t slot) {
    return within(pipe, buffer, length, slot, kTransferTimeoutMs);
  };
  // Waits until all listed slots are signalled. Slots that never got an event are skipped, and if
  // none is left the wait ends at once with 0. Only a time-out gives kWaitTimeout.
  s.waitAll = [this](std::span<const uint32_t> slots, uint32_t ms) -> RETURN_CODE {
    std::vector<kx::platform::Event*> handles;
    for (uint32_t slot : slots)
      if (slot < events_.size() && events_[slot].GetEvent() != nullptr) handles.push_back(events_[slot].GetEvent());
    if (handles.empty()) return 0;
    return kx::platform::WaitForMultiple(handles, true, ms) == kx::platform::kWaitTimeout ? kWaitTimeout : 0;
  };
  // Does not wait for the transfers to end; a caller about to free its buffers has to follow it
  // with waitAll.
  s.cancelAll = [this] {
    if (CXhciTestServices* services = helper_.GetTestServices()) (void)services->CancelIo(nullptr);
  };
  s.status = [this](uint32_t slot) {
    CTSEvent* event = EventOf(slot);
    return event != nullptr ? event->GetStatus(false) : kNullPointer;
  };
  s.transferred = [this](uint32_t slot) {
    CTSEvent* event = EventOf(slot);
    return event != nullptr ? event->GetLengthTransfered() : 0u;
  };
  // A manual-reset event stays signalled until it is reset, so a slot must pass through here
  // before it is used again. A slot without an event gets one.
  s.reset = [this](uint32_t slot) {
    if (CTSEvent* event = EventOf(slot)) (void)event->ResetEvent();
  };
  s.sleep = [](uint32_t ms) { kx::platform::SleepMs(ms); };
  s.codeText = [](RETURN_CODE code) { return CXhciTestServices::MapTSErrorCode2ErrorMessage(code); };
  s.refresh = [] { return CUIUpdate::DoUpdate(false, false); };
  return s;
}

InterfaceRig RigBinding::Interface() {
  InterfaceRig r;
  r.setInterface = [this](uint8_t number, uint8_t alternate) -> RETURN_CODE {
    CDevice* device = helper_.GetDevice();
    return device == nullptr ? kNullPointer : device->SetInterface(number, alternate);
  };
  // Makes and configures a bulk endpoint but does not open it; open or openStreams has to follow.
  // The handle stays valid until release or the end of this binding.
  r.createBulk = [this](uint8_t address, uint16_t maxPacket, PipeRef& pipe) -> RETURN_CODE {
    CXhciTestServices* services = helper_.GetTestServices();
    if (services == nullptr || helper_.GetDevice() == nullptr) return kUserAbort;
    auto endpoint = std::make_unique<CTestDeviceEndPoint>(services->GetTSInterface(), helper_.GetDevice(),
                                                          _TEST_USB2_EP_GEN_CAPABILITIES{}, 0xFF, false);
    (void)endpoint->SetTransferType(TS_USB_ENDPOINT_BULK);
    (void)endpoint->SetEndPointAddress(address);
    (void)endpoint->SetMaxPacketSize(maxPacket);
    (void)endpoint->SetMaxBurst(0);
    (void)endpoint->SetMult(0);
    (void)endpoint->SetBytesPerInterval();
    // Read before the move below, which leaves the local pointer empty. The address doubles as the
    // key under which release finds the endpoint.
    pipe = endpoint.get();
    endpoints_[pipe] = std::move(endpoint);
    return 0;
  };
  r.open = [](PipeRef pipe) -> RETURN_CODE { return EndpointOf(pipe)->Open(); };
  r.openStreams = [](PipeRef pipe, uint16_t streams, uint16_t maxPsa) -> RETURN_CODE {
    return EndpointOf(pipe)->OpenStreams(streams, maxPsa);
  };
  r.openedStreams = [](PipeRef pipe) { return EndpointOf(pipe)->GetNumOpenStreams(); };
  r.streamPipe = [this](PipeRef parent, uint16_t id, RETURN_CODE& rc) -> PipeRef {
    // The cast is unchecked: the parent must be an endpoint of this type, such as createBulk
    // makes.
    auto* owner = static_cast<CTestDeviceEndPoint*>(EndpointOf(parent));
    void* handle = owner->GetStream(id);
    if (handle == nullptr) {
      rc = kNoInterface;
      return nullptr;
    }
    auto stream = std::make_unique<CTestDeviceEndPoint>(handle, owner);
    PipeRef pipe = stream.get();
    endpoints_[pipe] = std::move(stream);
    rc = 0;
    return pipe;
  };
  // Destroys the endpoint, so the handle must not be used afterwards. A handle that is not listed
  // is ignored.
  r.release = [this](PipeRef pipe) { endpoints_.erase(pipe); };
  // Without an interface maxPsa is left untouched, so the return code has to be read first.
  r.hostMaxPsa = [this](uint32_t& maxPsa) -> RETURN_CODE {
    CXhciTestServices* services = helper_.GetTestServices();
    CTSInterface* iface = services != nullptr ? services->GetTSInterface() : nullptr;
    return iface == nullptr ? kNoInterface : iface->GetMaxPSA(maxPsa);
  };
  r.driverMaxStreams = [this](uint32_t& streams) -> RETURN_CODE {
    CXhciTestServices* services = helper_.GetTestServices();
    CTSInterface* iface = services != nullptr ? services->GetTSInterface() : nullptr;
    return iface == nullptr ? kNoInterface : iface->GetMaxStreamsDriver(streams);
  };
  r.getMaxLun = [this](uint8_t interfaceNumber, uint8_t& maxLun) -> RETURN_CODE {
    CDevice* device = helper_.GetDevice();
    if (device == nullptr) return kNullPointer;
    tagTS_CONTROL_REQUEST request;
    request.recipient = TS_RECIPIENT_INTERFACE;
    // Class type 0x20 with the IN direction and the interface recipient makes the USB request type
    // byte 0x80 + 0x20 + 0x01 = 0xA1.
    request.requestType = 0x20;
    request.direction = 1;
    request.bRequest = kGetMaxLun;
    request.wValue = 0;
    request.wIndex = interfaceNumber;
    // The single byte of the reply lands directly in the caller's variable.
    request.pInBuffer = &maxLun;
    request.inLength = 1;
    return device->DoDeviceRequest(request, nullptr, nullptr, kGetMaxLunTimeoutMs);
  };
  r.cancelAll = [this] {
    if (CXhciTestServices* services = helper_.GetTestServices()) (void)services->CancelIo(nullptr);
  };
  return r;
}

}  // namespace uas
