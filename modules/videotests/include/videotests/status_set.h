// Several reads of the VideoControl status interrupt endpoint kept pending
// at once, for an action that makes several controls report: Start(N), the
// action, WaitAll, then each transfer's status and packet.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "videotests/requests.h"

class CEndPoint;
class CXhciHelper;

struct KX_EXPORT UVC_STATUS_TRANSFER_SET {
  // The seam a set made over the rig assembles for itself; it outlives the
  // reads, which are bound to its endpoint.
  std::unique_ptr<uvc::RequestServices> ownServices;
  // Buffers are declared before the reads: a read still in flight when the
  // set goes is cancelled and awaited before its buffer is freed.
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<std::unique_ptr<uvc::StatusRead>> events;
  std::vector<RETURN_CODE> statuses;
  uint32_t count = 0;
  uint32_t bufferSize = 0;
  const uvc::RequestServices* services = nullptr;
  bool enabled = false;

  UVC_STATUS_TRANSFER_SET() = default;
  UVC_STATUS_TRANSFER_SET(const UVC_STATUS_TRANSFER_SET&) = delete;
  UVC_STATUS_TRANSFER_SET& operator=(const UVC_STATUS_TRANSFER_SET&) = delete;
  ~UVC_STATUS_TRANSFER_SET();
};

KX_EXPORT UVC_STATUS_TRANSFER_SET& UvcHelper_StatusTransferSetInit(UVC_STATUS_TRANSFER_SET& set,
                                                                  const uvc::RequestServices& services,
                                                                  uint32_t bufferSize, bool enabled);
// The same over the rig: reads of `endpoint` through the helper's test
// stack, lines to its logger (the set keeps the seam it assembles).
KX_EXPORT UVC_STATUS_TRANSFER_SET& UvcHelper_StatusTransferSetInit(UVC_STATUS_TRANSFER_SET& set, CXhciHelper* helper,
                                                                  CEndPoint* endpoint, uint32_t bufferSize,
                                                                  bool enabled);
// 0, or 0x80000000 when a read could not be posted.
KX_EXPORT RETURN_CODE UvcHelper_StatusTransferSetStart(UVC_STATUS_TRANSFER_SET& set, uint32_t n);
// 0, or 0x80000000 when a transfer timed out or failed. Every transfer is waited for.
KX_EXPORT RETURN_CODE UvcHelper_StatusTransferSetWaitAll(UVC_STATUS_TRANSFER_SET& set);
KX_EXPORT bool UvcHelper_StatusTransferSetIsEnabled(const UVC_STATUS_TRANSFER_SET& set);
KX_EXPORT uint32_t UvcHelper_StatusTransferSetGetCount(const UVC_STATUS_TRANSFER_SET& set);
// Null when disabled or `i` is not below the count.
KX_EXPORT uint8_t* UvcHelper_StatusTransferSetGetBuffer(UVC_STATUS_TRANSFER_SET& set, uint32_t i);
// 0 when disabled; 0x80000000 for an index not below the count, or one whose
// status the wait has not stored yet.
KX_EXPORT RETURN_CODE UvcHelper_StatusTransferSetGetStatus(const UVC_STATUS_TRANSFER_SET& set, uint32_t i);
KX_EXPORT void UvcHelper_StatusTransferSetClear(UVC_STATUS_TRANSFER_SET& set);
KX_EXPORT void UvcHelper_StatusTransferSetRelease(UVC_STATUS_TRANSFER_SET& set);
