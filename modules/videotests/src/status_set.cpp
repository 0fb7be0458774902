// The status-interrupt transfer set.
#include "videotests/status_set.h"

#include "videotests/rig_requests.h"

// Goes through Clear so that the reads end before their buffers are freed, whatever order the
// members are declared in.
UVC_STATUS_TRANSFER_SET::~UVC_STATUS_TRANSFER_SET() { UvcHelper_StatusTransferSetClear(*this); }

// Keeps only a pointer to services, so the caller must keep them alive as long as the set can
// start or wait. The old reads are cleared first, before the services and size they were made with
// are replaced.
UVC_STATUS_TRANSFER_SET& UvcHelper_StatusTransferSetInit(UVC_STATUS_TRANSFER_SET& set,
                                                        const uvc::RequestServices& services, uint32_t bufferSize,
                                                        bool enabled) {
  UvcHelper_StatusTransferSetClear(set);
  set.services = &services;
  set.bufferSize = bufferSize;
  set.enabled = enabled;
  return set;
}

// Builds services the set owns, then hands them to the other overload. The clear has to come
// before the assignment, which destroys the previous services while old reads might still depend
// on them.
UVC_STATUS_TRANSFER_SET& UvcHelper_StatusTransferSetInit(UVC_STATUS_TRANSFER_SET& set, CXhciHelper* helper,
                                                        CEndPoint* endpoint, uint32_t bufferSize, bool enabled) {
  UvcHelper_StatusTransferSetClear(set);
  // Without a helper the seam posts no read: a start then fails each transfer.
  set.ownServices = helper != nullptr ? std::make_unique<uvc::RequestServices>(uvc::RigRequestServices(*helper, endpoint))
                                      : std::make_unique<uvc::RequestServices>();
  // WaitAll calls cancelIo without testing it, so it needs something callable even when there is
  // nothing to cancel.
  if (helper == nullptr) set.ownServices->cancelIo = [] {};
  return UvcHelper_StatusTransferSetInit(set, *set.ownServices, bufferSize, enabled);
}

// Drops the transfers but keeps the services, buffer size and enabled flag, so the set can be
// started again without another Init.
void UvcHelper_StatusTransferSetClear(UVC_STATUS_TRANSFER_SET& set) {
  // The reads go first: each cancels and awaits what it still has in flight.
  set.events.clear();
  set.buffers.clear();
  set.statuses.clear();
  set.count = 0;
}

// Clearing alone may keep the containers' capacity for the next start; this also asks them to give
// it back.
void UvcHelper_StatusTransferSetRelease(UVC_STATUS_TRANSFER_SET& set) {
  UvcHelper_StatusTransferSetClear(set);
  set.events.shrink_to_fit();
  set.buffers.shrink_to_fit();
  set.statuses.shrink_to_fit();
}

// Any earlier transfers are dropped first. One failed start does not stop the others, and count
// stays n, so WaitAll still visits each slot. A disabled set reports success and posts nothing.
RETURN_CODE UvcHelper_StatusTransferSetStart(UVC_STATUS_TRANSFER_SET& set, uint32_t n) {
  if (!set.enabled) return 0;
  UvcHelper_StatusTransferSetClear(set);
  if (n == 0) return 0;
  const uvc::RequestServices& services = *set.services;
  set.count = n;
  // All buffers and reads are in place before the first Start, so the containers do not grow while
  // a transfer is in flight.
  for (uint32_t j = 0; j < n; ++j) {
    set.buffers.emplace_back(set.bufferSize);
    set.events.push_back(services.newRead ? services.newRead() : nullptr);
  }
  RETURN_CODE result = 0;
  for (uint32_t j = 0; j < n; ++j) {
    uvc::StatusRead* read = set.events[j].get();
    const RETURN_CODE status = read != nullptr ? read->Start(set.buffers[j].data(), set.bufferSize) : uvc::kAborted;
    if (uvc::Failed(status)) {
      uvc::LogAt(services, TEST_STATUS_ERROR, 0, "VideoControl Status transfer[%d] failed: Status = 0x%08X.",
                 static_cast<int>(j), static_cast<uint32_t>(status));
      result = uvc::kFailed;
    }
  }
  return result;
}

// Waits in index order, each read having its own full timeout, so n silent reads can take n times
// kRequestTimeoutMs. Each slot adds one status, even a timed-out one, which keeps statuses[i]
// matched to events[i].
RETURN_CODE UvcHelper_StatusTransferSetWaitAll(UVC_STATUS_TRANSFER_SET& set) {
  if (!set.enabled || set.count == 0) return 0;
  const uvc::RequestServices& services = *set.services;
  set.statuses.clear();
  RETURN_CODE result = 0;
  for (uint32_t i = 0; i < set.count; ++i) {
    uvc::StatusRead* read = set.events[i].get();
    RETURN_CODE status = uvc::kWaitTimedOut;
    // A slot with no read is handled as a timeout, without waiting.
    if (read == nullptr || read->Wait(uvc::kRequestTimeoutMs) == uvc::kWaitTimedOut) {
      uvc::LogAt(services, TEST_STATUS_ERROR, 0, "Asynchronous transfer[%d] timed out.", static_cast<int>(i));
      services.cancelIo();
    } else {
      status = read->Status();
      if (uvc::Failed(status))
        uvc::LogAt(services, TEST_STATUS_ERROR, 0, "Asynchronous transfer[%d] failed: status = 0x%08X.",
                   static_cast<int>(i), static_cast<uint32_t>(status));
    }
    set.statuses.push_back(status);
    if (uvc::Failed(status)) result = uvc::kFailed;
  }
  return result;
}

bool UvcHelper_StatusTransferSetIsEnabled(const UVC_STATUS_TRANSFER_SET& set) { return set.enabled; }

uint32_t UvcHelper_StatusTransferSetGetCount(const UVC_STATUS_TRANSFER_SET& set) { return set.count; }

// The pointer belongs to the set and is good only until the next Start, Init, Clear or Release.
uint8_t* UvcHelper_StatusTransferSetGetBuffer(UVC_STATUS_TRANSFER_SET& set, uint32_t i) {
  if (!set.enabled || i >= set.count) return nullptr;
  return set.buffers[i].data();
}

// Before WaitAll has run, statuses is empty and the answer is kFailed even for a valid index. A
// disabled set gives 0, in line with its Start and WaitAll.
RETURN_CODE UvcHelper_StatusTransferSetGetStatus(const UVC_STATUS_TRANSFER_SET& set, uint32_t i) {
  if (!set.enabled) return 0;
  if (i >= set.count || i >= set.statuses.size()) return uvc::kFailed;
  return set.statuses[i];
}
