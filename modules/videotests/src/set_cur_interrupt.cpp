// SET_CUR with one control change interrupt awaited: the read is posted
// first, so the packet the change brings cannot be missed.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "videotests/control_checks.h"

namespace uvc {

namespace {

constexpr uint32_t kInterruptCodeVerbosity = 3;
constexpr uint32_t kWaitTraceVerbosity = 1;

void ReadAndLogErrorCode(const RequestServices& services, uint8_t interface, uint8_t* errorCodeOut) {
  uint8_t code = 0;
  (void)GetRequestErrorCode(services, interface, code);
  LogRequestErrorCode(services, TEST_STATUS_INFO, code, kInterruptCodeVerbosity);
  if (errorCodeOut != nullptr) *errorCodeOut = code;
}

void ShowWaitTrace(const RequestServices& services, uint32_t verbosity, const char* text) {
  if (services.show) services.show(verbosity, text);
}

}  // namespace

RETURN_CODE SetCurExpectInterrupt(const RequestServices& services, tagTS_CONTROL_REQUEST& control,
                                  uint8_t* statusBuffer, uint16_t statusLength, const ValueBytes& value,
                                  uint8_t* errorCodeOut) {
  std::unique_ptr<StatusRead> read = services.newRead ? services.newRead() : nullptr;
  if (read == nullptr) {
    LogAt(services, TEST_STATUS_ABORT, 0, "Invalid Interrupt Endpoint (NULL).  Cannot set Asynchronous Request.");
    return kAborted;
  }
  const uint8_t interface = static_cast<uint8_t>(control.wIndex & 0xFF);
  Show(services, "Video Control we try to set the value : 0x%02llX.\n",
       static_cast<unsigned long long>(ShowBytes(value.View()).value));
  // The value goes out as the record's OUT length bytes, never past its own.
  std::vector<uint8_t> out(control.outLength, 0);
  std::copy_n(value.bytes.begin(), std::min<size_t>(value.size, out.size()), out.begin());
  control.direction = 0;
  control.bRequest = kSetCur;
  control.pOutBuffer = out.data();
  (void)Refresh(services);

  RETURN_CODE result = 0;
  const RETURN_CODE started = read->Start(statusBuffer, statusLength);
  if (Failed(started)) {
    LogAt(services, TEST_STATUS_ERROR, 0, "Asynchronous interrupt read failed. status=0x%08X.",
          static_cast<uint32_t>(started));
    result = kFailed;
  } else {
    const RETURN_CODE set = services.send(control);
    if (Failed(set) && set != kStalled) {
      LogAt(services, TEST_STATUS_ERROR, 0, "Video Control does not support the mandatory request : SET_CUR. status = 0x%08X",
            static_cast<uint32_t>(set));
      services.cancelIo();
      ReadAndLogErrorCode(services, interface, errorCodeOut);
      result = set;
    } else {
      const RETURN_CODE waited = read->Wait(kRequestTimeoutMs);
      char text[64];
      std::snprintf(text, sizeof text, "  WaitOnEvent returned 0x%08X.\n", static_cast<uint32_t>(waited));
      ShowWaitTrace(services, kWaitTraceVerbosity, text);
      if (waited == kWaitTimedOut) {
        LogAt(services, TEST_STATUS_ERROR, 0, "Asynchronous transfer timed out.");
        services.cancelIo();
      } else {
        const RETURN_CODE status = read->StatusAsOut();
        std::snprintf(text, sizeof text, "  ReadEvent returns: 0x%08X\n", static_cast<uint32_t>(status));
        ShowWaitTrace(services, kWaitTraceVerbosity, text);
        if (Failed(status)) result = status;
      }
      // A refused SET_CUR is reported as refused whatever the read did: a
      // camera that refuses a change sends no packet, so its read ends by a
      // time-out, of the wait or of the read itself; 0 or the read's failure
      // would tell the caller the value was taken, or hide the refusal.
      if (set == kStalled) {
        ReadAndLogErrorCode(services, interface, errorCodeOut);
        result = kStalled;
      }
    }
  }
  // The read is ended here, so it cannot take a later packet.
  read.reset();
  (void)Refresh(services);
  return result;
}

RETURN_CODE SetCurValidValueExpectInterrupt(const RequestServices& services, tagTS_CONTROL_REQUEST& control,
                                            tagTS_CONTROL_REQUEST& errorCode, uint8_t* statusBuffer,
                                            uint16_t statusLength, const PanTiltAbsolute& value) {
  std::unique_ptr<StatusRead> read = services.newRead ? services.newRead() : nullptr;
  if (read == nullptr) {
    LogAt(services, TEST_STATUS_ABORT, 0, "Invalid Interrupt Endpoint (NULL).  Cannot set Asynchronous Request.");
    return kAborted;
  }
  Show(services, "Video Control we try to set the value : 0x%X (valid).\n",
       static_cast<uint32_t>(value.dwPanAbsolute));
  const ValueBytes bytes = EncodeValue(value);
  std::vector<uint8_t> out(std::max<size_t>(control.outLength, bytes.size), 0);
  std::copy_n(bytes.bytes.begin(), bytes.size, out.begin());
  control.direction = 0;
  control.bRequest = kSetCur;
  control.pOutBuffer = out.data();
  (void)Refresh(services);

  RETURN_CODE result = kFailed;
  if (!Failed(StartOwnRead(*read, statusBuffer, statusLength))) {
    const RETURN_CODE set = services.send(control);
    if (!Failed(set)) {
      if (read->Wait(kRequestTimeoutMs) == kWaitTimedOut) {
        LogAt(services, TEST_STATUS_ERROR, 0, "Asynchronous transfer timed out.");
        services.cancelIo();
        result = 0;
      } else {
        result = Failed(read->StatusAsOut()) ? kFailed : 0;
      }
    } else {
      if (set == kStalled) {
        (void)services.send(errorCode);
        LogRequestErrorCodeAt(services, TEST_STATUS_INFO, static_cast<const uint8_t*>(errorCode.pInBuffer),
                              kInterruptCodeVerbosity);
      } else {
        LogAt(services, TEST_STATUS_ERROR, 0, "Video Control does not support the mandatory request : SET_CUR.");
      }
      services.cancelIo();
      result = set;
    }
  }
  // The read is ended here, so it cannot take a later packet.
  read.reset();
  (void)Refresh(services);
  return result;
}

}  // namespace uvc
