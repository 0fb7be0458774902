// The PHDC endpoints: found, created, opened, waited on and released.
#include <array>
#include <cstdio>
#include <string>

#include <benchcore/Logger.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/UIUpdate.h>
#include <probeservices/descriptor_walks.h>
#include <probeservices/device_helpers.h>
#include <probeservices/port_helpers.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>

#include "healthtests/endpoints.h"

// Finds a PHDC interface's bulk and interrupt endpoint descriptors, opens endpoint objects for
// them and runs timed transfers on those endpoints. Setup works through a caller's slot: it must
// be empty on entry, receives the opened endpoint, and is emptied again when opening or reading
// the QoS data fails. Bulk setup also copies the QoS version and one latency bit into the
// endpoint, and the preambles of the 11073 exchange are later built from them. Transfers on an
// opened endpoint share one count-down wait, which cancels the transfer before it gives up. The
// caller owns what a slot holds and hands it to PhdcHelper_ReleaseEndPoint at the end.
CPHDCEndPoint::CPHDCEndPoint(CTSInterface* iface, CDevice* device, _TEST_USB2_EP_GEN_CAPABILITIES capabilities)
    : CTestDeviceEndPoint(iface, device, capabilities, 255, false) {}

CPHDCEndPoint::~CPHDCEndPoint() = default;

namespace {

RETURN_CODE CopyByte(uint8_t value, uint8_t* out) {
  // A null out pointer gives kFailed here, while the PhdcHelper functions below answer null
  // arguments with kInvalid.
  if (out == nullptr) return phdc::kFailed;
  *out = value;
  return 0;
}

}  // namespace

RETURN_CODE CPHDCEndPoint::GetQoSEncodingVersion(uint8_t* out) const { return CopyByte(m_QoSEncodingVersion, out); }
RETURN_CODE CPHDCEndPoint::GetLatencyReliability(uint8_t* out) const { return CopyByte(m_LatencyReliability, out); }
RETURN_CODE CPHDCEndPoint::GetInterfaceNumber(uint8_t* out) const { return CopyByte(m_InterfaceNumber, out); }
// The setters change the stored value alone; nothing is sent to the device.
// PhdcHelper_SetupBulkEndPoint writes the same fields directly.
RETURN_CODE CPHDCEndPoint::SetQoSEncodingVersion(uint8_t value) {
  m_QoSEncodingVersion = value;
  return 0;
}
RETURN_CODE CPHDCEndPoint::SetLatencyReliability(uint8_t value) {
  m_LatencyReliability = value;
  return 0;
}
RETURN_CODE CPHDCEndPoint::SetInterfaceNumber(uint8_t value) {
  m_InterfaceNumber = value;
  return 0;
}

namespace phdc {

namespace {

// Taken before every transfer starts, so it comes on top of the count-down.
constexpr uint32_t kTransferPauseMs = 50;
constexpr uint32_t kPromptColour = 0x7F007F;
// Once the first prompt is out, the next ones appear when the seconds left are a multiple of this:
// after a first prompt at 58, at 55, 50 and so on.
constexpr uint32_t kPromptEverySeconds = 5;

}  // namespace

// The order of the list is the preference, not the numeric order: the first bit of it found in the
// bitmap wins. A bitmap of 0x26 gives 0x20, and 0x14 gives 0x10.
uint8_t ChooseBulkLatencyBit(uint8_t bitmap) {
  for (uint8_t bit : {0x08, 0x10, 0x20, 0x04, 0x02}) {
    if ((bitmap & bit) != 0) return bit;
  }
  // Reached when none of the five bits is set, as with 0x00 or 0x01. ReadBulkQos takes 0 as an
  // invalid bitmap, so it must stay distinct from a real choice.
  return 0;
}

// Walks the descriptors after the interface descriptor and returns the first bulk endpoint of the
// wanted direction, 1 for IN and 0 for OUT; another direction value matches nothing. remainingAt
// receives the bytes left counted from the returned descriptor, which later bounded field reads
// need.
const uint8_t* FindBulkEndpointDescriptor(const uint8_t* interface, uint16_t remaining, uint8_t direction,
                                          uint16_t& remainingAt) {
  uint8_t* at = Writable(interface);
  while (at != nullptr && remaining >= 7) {
    at = KXHelper_FindNextDescriptor(at, &remaining);
    if (at == nullptr) break;
    const uint8_t type = ByteAt(at, remaining, 1);
    // The next interface descriptor ends this interface's endpoints; walking on would pick up an
    // endpoint of another interface or alternate setting.
    if (type == kInterfaceType) break;
    if (type != kEndpointType) continue;
    // An endpoint descriptor cut off by the end of the block ends the search;
    // one too short to hold its fields is none.
    const uint8_t length = ByteAt(at, remaining, 0);
    if (length > remaining) break;
    // The low two bits of the attributes byte hold the transfer type, and 2 is bulk. Bit 7 of the
    // address is the direction: 0x81 is IN, 0x02 is OUT.
    if (length < 7 || (FieldAt(at, remaining, 3) & 3) != 2) continue;
    const bool in = (FieldAt(at, remaining, 2) & 0x80) != 0;
    if ((direction == 1 && in) || (direction == 0 && !in)) {
      remainingAt = remaining;
      return at;
    }
  }
  remainingAt = 0;
  return nullptr;
}

// Looks at the one descriptor that follows the endpoint, which must be its QoS descriptor.
// remaining is a copy, so the caller's count stays at the endpoint. Without a QoS descriptor
// version and latency are left untouched; with an unusable bitmap version is already set and
// latency is 0.
RETURN_CODE ReadBulkQos(PhdcLog& log, const uint8_t* endpoint, uint16_t remaining, uint8_t direction,
                        uint8_t interfaceNumber, uint8_t& version, uint8_t& latency) {
  const uint8_t address = FieldAt(endpoint, remaining, 2);
  const uint8_t* qos = KXHelper_FindNextDescriptor(Writable(endpoint), &remaining);
  if (qos == nullptr || ByteAt(qos, remaining, 1) != kQosType) {
    log.Error("QoS descriptor not found for bulk endpoint 0x%x of interface num 0x%x\n", address, interfaceNumber);
    log.AssertPhdc(16);
    return kFailed;
  }
  const uint8_t bitmap = FieldAt(qos, remaining, 3);
  version = FieldAt(qos, remaining, 2);
  latency = ChooseBulkLatencyBit(bitmap);
  if (latency != 0) return 0;
  log.Error("Unable to create new Bulk-%s endpoint. Invalid bmLatencyReliability value 0x%x for endpoint QoS "
            "descriptor\n",
            direction != 0 ? "IN" : "OUT", bitmap);
  log.AssertPhdc(20);
  return kFailed;
}

// Starts the transfer, then waits in steps of one second until it completes, the operator stops it
// or the seconds run out. length receives the transferred bytes on completion, even when the
// status is a failure, and 0 on the other exits.
RETURN_CODE WaitWithCountDown(const TransferInFlight& transfer, const CountDownWindow& window, const char* text,
                              uint32_t& length, bool watchOperator) {
  const RETURN_CODE started = transfer.start();
  // A negative result with bit 30 set does not end the call: 0x80000001 returns at once,
  // 0xC0000001 goes on to the wait.
  if (started < 0 && (static_cast<uint32_t>(started) & 0x40000000u) == 0) {
    length = 0;
    return started;
  }
  uint32_t left = kTransferWaitSeconds;
  uint32_t quiet = kQuietSeconds;
  bool shown = false;
  while (left > 0) {
    // Nothing is shown during the quiet seconds, so quick transfers print no prompt. The first
    // prompt comes as soon as they are over, whatever the number of seconds left.
    if (quiet == 0 && (!shown || left % kPromptEverySeconds == 0)) {
      std::array<char, 512> line{};
      std::snprintf(line.data(), line.size(), "%s...\n  Timeout in %d seconds.\n", text, static_cast<int>(left));
      window.show(line.data());
      shown = true;
      // The operator's stop is looked at only when a prompt is printed, so it can take some
      // seconds to act and has no effect in the quiet time.
      if (watchOperator) {
        window.refresh();
        if (window.aborted()) {
          // Cancel comes before the return because the transfer still uses the caller's event and
          // buffer.
          transfer.cancel();
          length = 0;
          return KX_RC_USER_ABORT;
        }
      }
    }
    if (transfer.completed(1000)) {
      const RETURN_CODE rc = transfer.status();
      length = transfer.transferred();
      return rc;
    }
    --left;
    if (quiet > 0) --quiet;
  }
  transfer.cancel();
  length = 0;
  return kTimedOut;
}

CountDownWindow RunWindow() {
  CountDownWindow window;
  window.show = [](const char* line) {
    // Without an output buffer the line is dropped and the wait goes on.
    if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) buffer->AddVerbose(std::string_view(line), 0, kPromptColour);
  };
  window.refresh = [] { (void)CUIUpdate::DoUpdate(false, false); };
  window.aborted = [] { return CUIUpdate::GetUIUpdate()->AbortTestSuite(); };
  return window;
}

namespace {

// One transfer on an endpoint of the context's test stack, waited on with
// the count-down.
RETURN_CODE Transfer(tagKX_IOPTRS* context, CEndPoint* endpoint, void* buffer, uint32_t* length, const char* text,
                     bool watchOperator) {
  if (endpoint == nullptr || length == nullptr) return kInvalid;
  auto* services = context != nullptr ? static_cast<CXhciTestServices*>(context->pTestServices) : nullptr;
  if (services == nullptr) return kInvalid;
  // The event lives in this stack frame and the callbacks hold references to it, so the function
  // must not return while the transfer is pending.
  CTSEvent event(services->GetTSInterface(), TS_EVENT_DEFAULT);
  delayms(kTransferPauseMs);
  // The requested size is kept apart, since *length is overwritten with the result.
  const uint32_t size = *length;
  TransferInFlight transfer;
  transfer.start = [&] { return endpoint->DoTransfer(buffer, size, &event, kTransferTimeoutMs, 255, 0); };
  transfer.completed = [&](uint32_t ms) { return event.WaitOnEvent(ms) == 0; };
  transfer.status = [&] { return event.GetStatus(false); };
  transfer.transferred = [&] { return event.GetLengthTransfered(); };
  transfer.cancel = [&] {
    // The wait after the cancel has no time limit: event and buffer may go away only once the
    // transfer has really ended.
    services->CancelIo(event.GetOverlapped());
    (void)event.WaitOnEvent(0xFFFFFFFFu);
  };
  return WaitWithCountDown(transfer, RunWindow(), text != nullptr ? text : "Processing device request", *length,
                           watchOperator);
}

// Clearing the pointer lets the slot be used again, as setup refuses one that is not null.
void DeleteSlot(CPHDCEndPoint** slot) {
  delete *slot;
  *slot = nullptr;
}

// context and its pTestServices must not be null; both setup functions check this first.
CPHDCEndPoint* NewEndpoint(tagKX_IOPTRS* context, CDevice* device) {
  auto* services = static_cast<CXhciTestServices*>(context->pTestServices);
  return new CPHDCEndPoint(services->GetTSInterface(), device, _TEST_USB2_EP_GEN_CAPABILITIES{});
}

}  // namespace

}  // namespace phdc

using namespace phdc;

// Returns kInvalid for missing arguments or a filled slot, and kFailed when the descriptor is
// missing, the open fails or the QoS data is unusable. Type, address and packet size are set
// before Open, and the QoS descriptor is read after it.
RETURN_CODE PhdcHelper_SetupBulkEndPoint(tagKX_IOPTRS* context, KXLogger* logger, CDevice* device,
                                         const uint8_t* interface, uint16_t remaining, uint8_t direction,
                                         CPHDCEndPoint** slot) {
  if (context == nullptr || interface == nullptr || slot == nullptr || context->pTestServices == nullptr)
    return kInvalid;
  LoggerPhdcLog log(logger);
  uint16_t atEndpoint = 0;
  const uint8_t* descriptor = FindBulkEndpointDescriptor(interface, remaining, direction, atEndpoint);
  const uint8_t number = FieldAt(interface, remaining, 2);
  RETURN_CODE result = 0;
  if (*slot != nullptr) {
    log.AbortLine("Bulk endpoint already allocated\n");
    result = kInvalid;
  } else if (descriptor == nullptr) {
    log.Error("Bulk Endpoint descriptor not found for the PHDC interface\n");
    log.AssertPhdc(direction == 0 ? 4 : 0);
    result = kFailed;
  } else {
    const uint8_t address = FieldAt(descriptor, atEndpoint, 2);
    *slot = NewEndpoint(context, device);
    (*slot)->SetTransferType(TS_USB_ENDPOINT_BULK);
    (*slot)->SetEndPointAddress(static_cast<uint8_t>((address & 0x7F) | ((direction & 1) << 7)));
    (*slot)->SetMaxPacketSize(WordAt(descriptor, atEndpoint, 4));
    (*slot)->m_InterfaceNumber = number;
    if ((*slot)->Open() != 0) {
      log.Error("Unable to setup Bulk endpoint 0x%x for interface num 0x%x\n", address, number);
      result = kFailed;
    } else {
      uint8_t version = 0;
      uint8_t latency = 0;
      result = ReadBulkQos(log, descriptor, atEndpoint, direction, number, version, latency);
      (*slot)->m_QoSEncodingVersion = version;
      (*slot)->m_LatencyReliability = latency;
    }
  }
  // This covers a slot that was filled on entry too: the endpoint in it is deleted, so no other
  // pointer to it may be used afterwards.
  if (result != 0 && *slot != nullptr) DeleteSlot(slot);
  return result;
}

// An interface without an interrupt IN endpoint is no failure: the result is 0 and the slot stays
// null, so the caller must test the slot. The direction argument is ignored, as the address gets
// the IN bit in any case.
RETURN_CODE PhdcHelper_SetupInterruptEndPoint(tagKX_IOPTRS* context, KXLogger* logger, CDevice* device,
                                              const uint8_t* interface, uint16_t remaining, uint8_t /*direction*/,
                                              CPHDCEndPoint** slot) {
  if (context == nullptr || interface == nullptr || slot == nullptr || context->pTestServices == nullptr)
    return kInvalid;
  LoggerPhdcLog log(logger);
  // Goes in as the bytes left at the interface and is used afterwards as the bytes left at the
  // endpoint descriptor.
  uint16_t atEndpoint = remaining;
  const uint8_t* descriptor = PhdcHelper_FindNextInterruptInEndPoint(interface, &atEndpoint);
  if (*slot != nullptr) {
    log.AbortLine("Interrupt endpoint already allocated\n");
    DeleteSlot(slot);
    return kInvalid;
  }
  if (descriptor == nullptr) return 0;
  *slot = NewEndpoint(context, device);
  (*slot)->SetTransferType(TS_USB_ENDPOINT_INTERRUPT);
  (*slot)->SetEndPointAddress(static_cast<uint8_t>(FieldAt(descriptor, atEndpoint, 2) | 0x80));
  (*slot)->SetMaxPacketSize(WordAt(descriptor, atEndpoint, 4));
  (*slot)->m_InterfaceNumber = FieldAt(interface, remaining, 2);
  if ((*slot)->Open() != 0) {
    log.AbortLine("Unable to setup interrupt endpoint\n");
    DeleteSlot(slot);
    return kInvalid;
  }
  log.Info("New interrupt Endpoint created.\n");
  return 0;
}

// Sets up Bulk-OUT first and tries Bulk-IN only when that succeeded. If Bulk-IN then fails, the
// OUT endpoint stays open in its slot and the caller still has to release it.
RETURN_CODE PhdcHelper_FindBulkEndPoints(tagKX_IOPTRS* context, const uint8_t* interface, uint16_t remaining,
                                         CPHDCEndPoint** outSlot, CPHDCEndPoint** inSlot) {
  CXhciHelper helper(context);
  CDevice* device = nullptr;
  KXLogger* logger = ValidContextLogger(context, &device);
  if (logger == nullptr) return kInvalid;
  LoggerPhdcLog log(logger);
  RETURN_CODE result = PhdcHelper_SetupBulkEndPoint(context, logger, device, interface, remaining, 0, outSlot);
  if (ResultOk(result)) {
    log.Info("Bulk-Out endpoint found.");
    result = PhdcHelper_SetupBulkEndPoint(context, logger, device, interface, remaining, 1, inSlot);
    if (ResultOk(result)) {
      // Of the two failures below, kFailed raises a USB 2 assertion, while kInvalid, a setup
      // problem, is logged as an abort line without one.
      log.Info("Bulk-In endpoint found.");
    } else if (result == kFailed) {
      log.Error("No valid Bulk-In endpoint found\n");
      log.AssertUsb2(498);
    } else if (result == kInvalid) {
      log.AbortLine("Bulk-In endpoint allocation failed\n");
    }
  } else if (result == kInvalid) {
    log.AbortLine("Bulk-Out endpoint allocation failed\n");
  } else {
    log.Error("No valid Bulk-Out endpoint found\n");
    log.AssertUsb2(498);
  }
  (void)CUIUpdate::DoUpdate(false, false);
  return result;
}

RETURN_CODE PhdcHelper_TransferWithTimeout(tagKX_IOPTRS* context, CEndPoint* endpoint, void* buffer, uint32_t* length,
                                           const char* text) {
  return Transfer(context, endpoint, buffer, length, text, true);
}

// Prompts are shown here too, but the operator's stop is not checked: the wait ends with data, a
// failure or the timeout.
RETURN_CODE PhdcHelper_WaitForInterruptData(tagKX_IOPTRS* context, CEndPoint* endpoint, void* buffer,
                                            uint32_t* length) {
  return Transfer(context, endpoint, buffer, length, "Waiting for data on Interrupt endpoint", false);
}

// Takes ownership. Changes are committed and the endpoint closed before the delete, and a failure
// of either does not stop it. The caller's own pointer is not cleared.
void PhdcHelper_ReleaseEndPoint(CEndPoint* endpoint) {
  if (endpoint == nullptr) return;
  (void)endpoint->CommitChanges(false, true);
  (void)endpoint->Close();
  delete endpoint;
}

RETURN_CODE PhdcHelper_ClearEndPointHalt(CDevice* device, CEndPoint* endpoint) {
  if (device == nullptr || endpoint == nullptr) return kInvalid;
  uint8_t number = 0;
  (void)endpoint->GetEndPointNumber(&number);
  // The number goes as the address: the OUT endpoint of that number.
  const RETURN_CODE rc = device->ClearEndPointHalt(number, false);
  // A negative result skips the commit. After it, the result returned is that of the clear
  // request, not of the commit.
  if (rc < 0) return rc;
  (void)endpoint->CommitChanges(false, true);
  return rc;
}
