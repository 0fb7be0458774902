// The request queue of the streaming isochronous runs and the rules that set
// a run's sizes, time-outs and ranges.
#include "hostctl/isoch_streaming.h"

#include "hostctl/logging.h"

#include <benchcore/Helper.h>
#include <rigservices/endpoint.h>
#include <rigservices/ts_interface.h>

#include <cstring>

namespace {

constexpr RETURN_CODE kFailure = static_cast<RETURN_CODE>(0x80000000u);
constexpr uint8_t kLastInterval = 15;

// The requests from `first` up to (not including) `end` submitted while
// transfers remain; false once a submission failed.
bool SubmitRange(ISOCH_REQUEST_QUEUE& q, uint8_t first, uint8_t end, RETURN_CODE& result) {
  for (uint8_t i = first; i < end && q.toSubmit != 0; ++i) {
    ISOCH_REQUEST* request = q.requests[i];
    if (request == nullptr || request->state != kIsochRequestIdle) continue;
    --q.toSubmit;
    request->state = kIsochRequestSubmitted;
    if (request->fill != 0 && request->buffer != nullptr)
      std::memset(request->buffer, static_cast<int>(request->fillByte & 0xFF), request->length);
    result |= CEndPoint::DoTransfer(request->endpoint, request->buffer, request->length, &request->event,
                                    request->timeout, request->optionByte, request->transferOptions);
    if (result < 0) return false;
  }
  return true;
}

}  // namespace

RETURN_CODE IsochQueueSubmitIdle(ISOCH_REQUEST_QUEUE* queue) {
  if (queue == nullptr || queue->requests == nullptr || queue->count > kIsochQueueRoom) return kFailure;
  // A next index out of the ring starts the pass at the first request.
  const uint8_t next = queue->next < queue->count ? queue->next : 0;
  RETURN_CODE result = 0;
  if (!SubmitRange(*queue, next, queue->count, result)) return result;
  (void)SubmitRange(*queue, 0, next, result);
  return result;
}

void IsochQueueCancel(ISOCH_REQUEST_QUEUE* queue) {
  if (queue == nullptr) return;
  queue->toSubmit = 0;
  // No particular request: the driver channel cancels what this thread has
  // outstanding, so a stream on another thread keeps its transfers.
  if (queue->iface != nullptr) (void)queue->iface->CancelIo(nullptr);
}

TEST_STATUS LogSetBurstFailed(KXHelper* helper) {
  KXLogger* logger = helper != nullptr ? helper->GetLogger() : nullptr;
  return LogFormatted(logger, kLevelFail, "Failed to set burst\n");
}

uint32_t IsochStreamTimeoutMs(uint8_t intervalExponent) {
  const uint8_t i = intervalExponent > kLastInterval ? kLastInterval : intervalExponent;
  return (uint32_t{1} << i) * 125u * 10u / 1000u;
}

uint32_t StreamingSuperSpeedSize(uint8_t burst, uint8_t mult) {
  return (uint32_t{burst} + 1) * (uint32_t{mult} + 1) * 1024u;
}

STREAMING_HS_SIZE StreamingHighSpeedSize(uint32_t size, uint8_t intervalExponent) {
  // Above exponent 6 a run takes too long for every size: only the edges of
  // each transaction count are run.
  const bool longInterval = intervalExponent > 6;
  STREAMING_HS_SIZE s;
  if (size <= 1024) {
    s.size = size == 2 && longInterval ? 1023 : size;
    s.maxPacketSize = s.size;
    return s;
  }
  if (size <= 2048) {
    s.size = size == 1025 && longInterval ? 2047 : size;
    s.size += s.size & 1u;
    s.maxPacketSize = s.size / 2;
    s.burst = 1;
    return s;
  }
  s.size = size == 2049 && longInterval ? 3072 : size;
  s.size = (s.size + 2) / 3 * 3;
  s.maxPacketSize = s.size / 3;
  s.burst = 2;
  return s;
}

STREAMING_RANGE StreamingRangeOf(uint8_t speedIndex) {
  switch (speedIndex) {
    case 0:
    case 1: return {3, 10, 0, 0};
    case 2: return {0, 15, 0, 0};
    case 3:
    case 4: return {0, 15, 2, 15};
    default: return {0, 15, 0, 0};
  }
}
