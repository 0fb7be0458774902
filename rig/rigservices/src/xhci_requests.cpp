// Control requests and bulk-family transfers through the xHCI test stack.
#include <rigservices/ts_event.h>
#include <rigservices/xhci_ts_interface.h>

#include <platform/event.h>

#include <algorithm>
#include <cstring>

#include "internal.h"

using namespace rigservices;
namespace devio = kx::platform::devio;

namespace {

// Floor in milliseconds applied by DoRequest and DoRequestDebug: a caller's 0 or 200 becomes 1000,
// while 3000 stays 3000. SendRequest and SendRequestDebug pass on their timeout as given.
constexpr uint32_t kMinimumRequestTimeout = 1000;
constexpr uint32_t kSingleStepTimeout = 5000;
constexpr uint32_t kBulkStatusPreset = 0x80000000u;  // what the driver has not written yet

// A synchronous request's own completion record. A thread has one
// synchronous request at a time, so each thread keeps one and reuses it.
struct LocalCompletion {
  kx::platform::Event event{kx::platform::ResetMode::Auto};
  // Built on the address of the event beside it, so the two must stay together at one place in
  // memory. The thread_local instance below satisfies that; a copy could still refer to the first
  // object's event.
  devio::Overlapped overlapped{&event};
  uint32_t statusWord = 0;
};

// A request that completed at once leaves the event set. A control request
// is waited for through its Overlapped, so that does not matter; a bulk
// request waits on the event itself and needs it cleared (`resetEvent`).
LocalCompletion& ThreadCompletion(uint32_t statusPreset, bool resetEvent) {
  // Built on a thread's first call and kept until the thread ends, so the returned reference
  // outlives the request. Its fields are overwritten by the next call on the same thread, so the
  // status word has to be read before then.
  thread_local LocalCompletion local;
  if (resetEvent) local.event.Reset();
  local.overlapped.Clear();
  // Control requests start from 0 and bulk requests from 0x80000000, so a bulk word that nobody
  // wrote can be told from one that was set to 0.
  local.statusWord = statusPreset;
  return local;
}

// Yields 0 or 1. With flags 0x45, bits 0, 2 and 6 give 1 and bit 3 gives 0.
uint8_t FlagBit(uint32_t flags, unsigned bit) { return static_cast<uint8_t>((flags >> bit) & 1u); }

// bRequest in the high byte, bmRequestType in the low one.
uint32_t RequestWord(const tagTS_CONTROL_REQUEST& request) {
  // The type is masked, not shifted, so requestType must already sit in bits 5 and 6: 0x20
  // survives, 1 is dropped. Direction 1, type 0x20 and recipient 1 give 0xA1.
  const uint32_t bmRequestType =
      (request.direction ? 0x80u : 0u) | (request.recipient & 0x1Fu) | (request.requestType & 0x60u);
  // With bRequest 6 and bmRequestType 0x80 the word is 0x0680. SendRequest's trace takes it apart
  // again in the same layout.
  return (static_cast<uint32_t>(request.bRequest) << 8) | bmRequestType;
}

// Must choose by the same test as DataLength; otherwise the IN buffer could be paired with the OUT
// length.
void* DataBuffer(const tagTS_CONTROL_REQUEST& request) {
  return request.direction ? request.pInBuffer : request.pOutBuffer;
}

uint32_t DataLength(const tagTS_CONTROL_REQUEST& request) {
  return request.direction ? request.inLength : request.outLength;
}

}  // namespace

// Common last step of SendRequest and SendRequestDebug. It takes ownership of the prepared record,
// fills in where and how completion is reported, and submits it. Without an event the record dies
// on return and the decoded outcome is returned; with one, the record moves into the event. `how`
// receives a string literal for the trace, so nobody has to free it.
RETURN_CODE CXHCITSInterface::IssueControl(std::unique_ptr<_XHCI_TRANSFER_REQUEST> record, CTSEvent* event,
                                           uint32_t timeout, uint32_t flags, const char** how) {
  LocalCompletion& local = ThreadCompletion(0, false);
  devio::Overlapped* overlapped = &local.overlapped;
  if (event != nullptr) {
    // This has to come before the event's Overlapped and status buffer are used again, since the
    // earlier request may still refer to them.
    event->EndPendingRequest();  // the event's request before this one is over
    overlapped = event->GetOverlapped();
  }
  // The record carries plain addresses, which keep nothing alive. The Overlapped and the status
  // word therefore belong to the event or to the thread, both of which outlast this function.
  record->overlappedAddress = drvchannel::AddressOf(overlapped);
  record->waitFlag = event == nullptr ? 1 : 0;
  record->statusWordAddress =
      drvchannel::AddressOf(event != nullptr ? event->GetStatusBuffer() : &local.statusWord);
  record->timeoutMs = timeout;
  const RETURN_CODE preliminary = Forwarded(m_pChannel->DoControlTransfer(record.get()));
  if (event != nullptr) {
    // A pending request answers 0x80000000 here; its outcome comes in the
    // event's status word, and its record stays with the event until then.
    event->KeepRecord(std::move(record));
    *how = "Aynch return";
    // The status word is not decoded here because it may not be final yet. The event keeps the
    // record even if the channel reported failure.
    return preliminary;
  }
  *how = "Synchronous return";
  // After a failed call the status word may still hold its preset 0, which says nothing about this
  // request, so the failure is returned before decoding.
  if (preliminary != 0) return preliminary;
  return DecodeAsyncReadWriteStatus(local.statusWord, (flags & kFlagDeviceToHost) != 0);
}

RETURN_CODE CXHCITSInterface::SendRequest(void* endpoint0, uint32_t direction, uint32_t requestWord, uint32_t wValue,
                                          uint32_t wIndex, uint32_t length, void* buffer, CTSEvent* event,
                                          uint32_t timeout, uint32_t flags, bool log) {
  // DoRequest passes false because it prints its own trace lines around this call.
  if (log) {
    GuiTraceF(8,
              "%s: Request=0x%02X, RequestType = 0x%02X, Direction=%s, wValue=0x%04X, wIndex=0x%04X, length=%u, "
              "timeout=%ums.\n",
              "CXHCITSInterface::SendRequest", (requestWord >> 8) & 0xFF, requestWord & 0xFF, direction ? "IN" : "OUT",
              wValue & 0xFFFF, wIndex & 0xFFFF, length, timeout);
  }
  // The record lives on the heap because a request with an event can outlast this call.
  auto record = PrepTransferRequest(endpoint0, direction, requestWord, wValue, wIndex, length, buffer, flags);
  const char* how = "";
  const RETURN_CODE result = IssueControl(std::move(record), event, timeout, flags, &how);
  if (log) {
    GuiTraceF(8, "%s: SendRequest exiting: %s.  Status=0x%08X.\n", "CXHCITSInterface::SendRequest", how,
              static_cast<uint32_t>(result));
  }
  return result;
}

// Lets the setup packet announce a different length from the data buffer's. With length 18 and
// wLength 64 the record is prepared for 18 bytes, then setup.wLength alone is replaced by 64.
std::unique_ptr<_XHCI_TRANSFER_REQUEST> CXHCITSInterface::PrepTransferRequestDebug(
    void* endpoint0, uint32_t direction, uint32_t requestWord, uint32_t wValue, uint32_t wIndex, uint32_t length,
    void* buffer, uint32_t flags, uint32_t wLength) {
  auto record = PrepTransferRequest(endpoint0, direction, requestWord, wValue, wIndex, length, buffer, flags);
  // A zero requestWord leaves the prepared setup as it is. The cast keeps the low 16 bits, so
  // 0x10040 is sent as 0x0040.
  if (requestWord != 0) record->setup.wLength = static_cast<uint16_t>(wLength);
  return record;
}

RETURN_CODE CXHCITSInterface::SendRequestDebug(void* endpoint0, uint32_t direction, uint32_t requestWord,
                                               uint32_t wValue, uint32_t wIndex, uint32_t length, void* buffer,
                                               CTSEvent* event, uint32_t timeout, uint32_t flags, uint32_t wLength) {
  auto record =
      PrepTransferRequestDebug(endpoint0, direction, requestWord, wValue, wIndex, length, buffer, flags, wLength);
  // IssueControl needs somewhere to put its text; this path prints no trace, so the value is
  // dropped.
  const char* how = "";
  return IssueControl(std::move(record), event, timeout, flags, &how);
}

RETURN_CODE CXHCITSInterface::DoRequest(tagTS_CONTROL_REQUEST& request, void* endpoint0, CTSEvent* event,
                                        uint32_t timeout) {
  timeout = std::max(timeout, kMinimumRequestTimeout);
  const uint32_t requestWord = RequestWord(request);
  GuiTraceF(8,
            "%s: Calling SendRequest to device - addr=0x%02X:\n    Request=0x%02X, RequestType = 0x%02X, "
            "Direction=%s, wValue=0x%04X, wIndex=0x%04X, length=%u, timeout=%ums.\n",
            "CXHCITSInterface::DoRequest", request.deviceAddress, request.bRequest, requestWord & 0xFF,
            request.direction ? "IN" : "OUT", request.wValue, request.wIndex, DataLength(request), timeout);
  // The data stage is always taken as device to host here, so a short OUT
  // data stage reads as its byte count, never as the short-packet warning.
  const RETURN_CODE result =
      SendRequest(endpoint0, request.direction, requestWord, request.wValue, request.wIndex, DataLength(request),
                  DataBuffer(request), event, timeout, request.flags | kFlagDeviceToHost, false);
  GuiTraceF(8, "%s: SendRequest completed.  Status=0x%08X.\n", "CXHCITSInterface::DoRequest",
            static_cast<uint32_t>(result));
  return result;
}

// Unlike DoRequest, this passes request.flags on unchanged, so the caller's own kFlagDeviceToHost
// decides how a synchronous status is decoded.
RETURN_CODE CXHCITSInterface::DoRequestDebug(tagTS_CONTROL_REQUEST& request, void* endpoint0, CTSEvent* event,
                                             uint32_t timeout, uint32_t wLength) {
  timeout = std::max(timeout, kMinimumRequestTimeout);
  return SendRequestDebug(endpoint0, request.direction, RequestWord(request), request.wValue, request.wIndex,
                          DataLength(request), DataBuffer(request), event, timeout, request.flags, wLength);
}

RETURN_CODE CXHCITSInterface::Read(void* handle, void* buffer, uint32_t length, CTSEvent* event, uint32_t timeout,
                                   tagTS_USB_ENDPOINT_TYPE type, uint8_t parameter, uint32_t, uint32_t, uint32_t,
                                   uint32_t flags) {
  return BulkTransfer(false, handle, buffer, length, event, timeout, type, parameter, flags);
}

RETURN_CODE CXHCITSInterface::Write(void* handle, void* buffer, uint32_t length, CTSEvent* event, uint32_t timeout,
                                    tagTS_USB_ENDPOINT_TYPE type, uint8_t parameter, uint32_t, uint32_t, uint32_t,
                                    uint32_t flags) {
  return BulkTransfer(true, handle, buffer, length, event, timeout, type, parameter, flags);
}

// Shared body of Read and Write. Isochronous, bulk and interrupt types are submitted; for another
// type nothing goes to the channel and the status word keeps its preset.
RETURN_CODE CXHCITSInterface::BulkTransfer(bool write, void* handle, void* buffer, uint32_t length, CTSEvent* event,
                                           uint32_t timeout, tagTS_USB_ENDPOINT_TYPE type, uint8_t parameter,
                                           uint32_t flags) {
  LocalCompletion& local = ThreadCompletion(kBulkStatusPreset, true);
  devio::Overlapped* overlapped = &local.overlapped;
  uint32_t* statusWord = &local.statusWord;
  if (event != nullptr) {
    // The old request must end before the preset is written, or its late completion could
    // overwrite the word meant for the new one. The preset in turn must precede submission, or it
    // could erase a fast result.
    event->EndPendingRequest();
    overlapped = event->GetOverlapped();
    statusWord = event->GetStatusBuffer();
    *statusWord = kBulkStatusPreset;
  }
  if (type == TS_USB_ENDPOINT_ISOCHRONOUS || type == TS_USB_ENDPOINT_BULK || type == TS_USB_ENDPOINT_INTERRUPT) {
    // The driver copies the record when it takes the request: it may go when the call returns.
    auto record = std::make_unique<_XHCI_TRANSFER_REQUEST>();
    record->endpointHandle = drvchannel::AddressOf(handle);
    record->dataAddress = drvchannel::AddressOf(buffer);
    record->dataLength = length;
    record->timeoutMs = timeout;
    record->transferParameter = parameter;
    record->optionBit0 = FlagBit(flags, 0);
    record->optionBit2 = FlagBit(flags, 2);
    record->optionBit3 = FlagBit(flags, 3);
    record->optionBit6 = FlagBit(flags, 6);
    record->optionByte = OptionByte(flags);
    // These two flags are complements taken from `write`, not from the caller's flags: Write gives
    // 1 and 0, Read gives 0 and 1.
    record->hostToDevice = write ? 1 : 0;
    record->readFlag = write ? 0 : 1;
    record->waitFlag = event == nullptr ? 1 : 0;
    record->statusWordAddress = drvchannel::AddressOf(statusWord);
    record->overlappedAddress = drvchannel::AddressOf(overlapped);
    // The call's own result is not used. The outcome is read from the status word, which shows
    // 0x80000000 until something else is stored there.
    m_pChannel->DoBulkTransfer(record.get());
  }
  // Here 0 means the request was handed over, not that it succeeded; the outcome arrives in the
  // event's status buffer.
  if (event != nullptr) return 0;
  return DecodeAsyncReadWriteStatus(local.statusWord, (flags & kFlagDeviceToHost) != 0);
}

// Runs one stage of a control transfer per call, without an event. The caller supplies the stages
// in order, and the two microframe addresses go into the record for the channel to use.
RETURN_CODE CXHCITSInterface::DoControlTransferSingleStep(void* endpoint0, tagTS_CONTROL_TRANSFER_SINGLE_STEP* step,
                                                          uint32_t* startMicroframe, uint32_t* endMicroframe) {
  if (step == nullptr) return kGeneralFailure;
  auto record = std::make_unique<_XHCI_TRANSFER_REQUEST>();
  record->endpointHandle = drvchannel::AddressOf(endpoint0);
  record->dataDirection = step->direction;
  switch (step->stage) {
    case SINGLE_STEP_SETUP: {
      // The setup stage needs at least 8 readable bytes at pData; step->length is not consulted
      // for it.
      if (step->pData == nullptr) return kGeneralFailure;
      uint8_t setup[8];
      std::memcpy(setup, step->pData, sizeof setup);
      // The 16-bit fields are assembled low byte first, whatever the host's byte order. Bytes 80
      // 06 00 01 00 00 12 00 give request 6, wValue 0x0100, wIndex 0 and wLength 18.
      record->setup = {setup[0], setup[1], static_cast<uint16_t>(setup[2] | (setup[3] << 8)),
                       static_cast<uint16_t>(setup[4] | (setup[5] << 8)),
                       static_cast<uint16_t>(setup[6] | (setup[7] << 8))};
      break;
    }
    case SINGLE_STEP_DATA:
      record->dataLength = step->length;
      record->dataAddress = drvchannel::AddressOf(step->pData);
      break;
    // Other stages carry no data, so the record's setup and data fields keep their initial values.
    default:
      break;
  }
  // A stack variable is enough because waitFlag 1 asks for the transfer to finish before the
  // channel call returns.
  uint32_t statusWord = 0;
  record->statusWordAddress = drvchannel::AddressOf(&statusWord);
  record->waitFlag = 1;
  record->timeoutMs = kSingleStepTimeout;
  record->singleStepMarker = 1;
  record->singleStepStage = static_cast<uint32_t>(step->stage);
  record->startMicroframeAddress = drvchannel::AddressOf(startMicroframe);
  record->endMicroframeAddress = drvchannel::AddressOf(endMicroframe);
  record->optionByte = 0;
  if (!m_pChannel->DoSingleStepTransfer(record.get())) return kGeneralFailure;
  return DecodeAsyncReadWriteStatus(statusWord, false);
}
