// A test-stack interface that records what the bus model asks of it and
// answers with set results: the device and endpoint tests read the requests
// and handles it saw instead of a driver.
#pragma once

#include <rigservices/ts_interface.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

// Plays the test stack for the code under test: calls such as DoRequest, Read and the endpoint
// opens append their arguments to public vectors and answer with results set beforehand, while
// simpler calls just report success. A test sets results or the onRequest callback, drives the
// device, then reads the vectors, which grow until cleared. Each DoRequest adds one entry to
// requests, outData, handles and timeouts, so one index means one request as long as they are
// cleared together. DoRequest can also note whether the device lock was held, asking from a second
// thread.
struct RecordedTransfer {
  bool in = false;
  void* handle = nullptr;
  uint32_t length = 0;
  CTSEvent* event = nullptr;
  uint32_t timeout = 0;
  tagTS_USB_ENDPOINT_TYPE type{};
  uint32_t flags = 0;
};

// One shape for the open, evaluate and configure calls. Entries are built by position, so the
// field order must match the braces in those methods; most neighbours are uint8_t, and a swap
// would compile and put values under wrong names.
struct RecordedOpen {
  uint8_t slot, port, number, direction, type;
  uint32_t maxPacket;
  uint8_t maxBurst;
  uint16_t bytesPerInterval;
  uint8_t interval, mult, hubFlag, hubPorts, errorCount;
};

class RecordingInterface : public CTSInterface {
 public:
  RETURN_CODE IsValid() override { return 0; }
  // Read and Write share one list, so the order between the directions is kept and the in flag
  // tells them apart. The buffer is not touched, and the event is noted but not signalled: a
  // caller waiting on it gets no completion from here.
  RETURN_CODE Read(void* handle, void*, uint32_t length, CTSEvent* event, uint32_t timeout,
                   tagTS_USB_ENDPOINT_TYPE type, uint8_t, uint32_t, uint32_t, uint32_t, uint32_t flags) override {
    transfers.push_back({true, handle, length, event, timeout, type, flags});
    return transferResult;
  }
  RETURN_CODE Write(void* handle, void*, uint32_t length, CTSEvent* event, uint32_t timeout,
                    tagTS_USB_ENDPOINT_TYPE type, uint8_t, uint32_t, uint32_t, uint32_t, uint32_t flags) override {
    transfers.push_back({false, handle, length, event, timeout, type, flags});
    return transferResult;
  }
  // Every register reads as 0 with success, so code that polls for a set bit does not see one
  // here.
  RETURN_CODE ReadRegister(tagRegSelector, uint32_t& value) override {
    value = 0;
    return 0;
  }
  RETURN_CODE WriteRegister(tagRegSelector, uint32_t) override { return 0; }
  char* GetHostControllerID() override { return nullptr; }
  RETURN_CODE GetNumberOfHCPorts(uint32_t& ports) override {
    ports = 0;
    return 0;
  }
  RETURN_CODE HcSetPortFeature(uint8_t, tagFW_HUB_PORT_FEATURE_SELECTOR, uint8_t, uint8_t) override { return 0; }
  RETURN_CODE HcSetPortFeature(uint8_t, tagFW_HUB_PORT_FEATURE_SELECTOR, tagTS_TEST_MODE_SELECTOR,
                               tagTS_PORT_INDICATOR_MODE) override {
    return 0;
  }
  RETURN_CODE HcClearPortFeature(uint8_t, tagFW_HUB_PORT_FEATURE_SELECTOR) override { return 0; }
  RETURN_CODE Enumerate(uint32_t, CDeviceNode**, uint8_t*, bool) override { return 0; }
  RETURN_CODE EnumerateNoEnum(uint32_t, CDeviceNode**, uint8_t*) override { return 0; }
  RETURN_CODE ReEnumerateHostPort(CDeviceNode*, uint8_t, bool, CDeviceNode**, bool, bool) override { return 0; }
  RETURN_CODE ReEnumerateHubPort(CDeviceNode*, uint8_t, bool, CDeviceNode**, bool skipReset, bool warmReset) override {
    hubReEnumerations.push_back({skipReset, warmReset});
    return 0;
  }
  RETURN_CODE HCReset() override { return 0; }
  RETURN_CODE GetDevNotification(_DEV_NOTIFICATION_TYPE*, CTSEvent*) override { return 0; }

  RETURN_CODE DoRequest(tagTS_CONTROL_REQUEST& request, void* endpoint0, CTSEvent*, uint32_t timeout) override {
    // The funnel's lock is held here: a second request from this thread
    // would deadlock, so the fake checks that the lock is taken.
    if (checkLock) lockHeldDuringRequest = !CDeviceLockIsFree();
    // The copy is shallow: its buffer pointers still lead to the caller's memory, which may be
    // gone when the test looks. Hence the outgoing bytes are copied now, in the next step.
    requests.push_back(request);
    // A null pOutBuffer gives an empty range and still appends an empty vector, so outData[i]
    // stays beside requests[i] for requests without outgoing data.
    outData.emplace_back(static_cast<uint8_t*>(request.pOutBuffer),
                         static_cast<uint8_t*>(request.pOutBuffer) + (request.pOutBuffer ? request.outLength : 0));
    handles.push_back(endpoint0);
    timeouts.push_back(timeout);
    // The callback runs after the recording, so a request it refuses still counts as sent. It gets
    // the caller's own request and can fill pInBuffer; while it is set, requestResult is not used.
    if (onRequest) return onRequest(request);
    return requestResult;
  }
  RETURN_CODE ResetEndPoint(uint8_t slot, uint8_t number, uint8_t direction, bool option) override {
    resets.push_back({slot, number, direction, static_cast<uint8_t>(option)});
    return resetResult;
  }
  void* OpenEndPointHandleXHCI(uint8_t slot, uint8_t port, uint8_t number, uint8_t direction, uint8_t type,
                               uint32_t maxPacket, uint8_t maxBurst, uint16_t bytesPerInterval, uint8_t interval,
                               uint8_t mult, uint8_t hubFlag, uint8_t hubPorts, uint8_t errorCount) override {
    opens.push_back({slot, port, number, direction, type, maxPacket, maxBurst, bytesPerInterval, interval, mult,
                     hubFlag, hubPorts, errorCount});
    return openHandle;
  }
  // EHCI opens are counted but their arguments dropped. While ehciHandle is null the caller gets a
  // null handle, and the count still rises.
  void* OpenEndPointHandleEHCI(uint32_t, uint32_t, _USB_DEVICE_SPEED, uint32_t, uint32_t, uint32_t,
                               tagTS_USB_ENDPOINT_TYPE, uint32_t, uint8_t, uint8_t, uint8_t, uint8_t, bool, uint8_t,
                               uint8_t, uint8_t, uint8_t, bool) override {
    ++ehciOpens;
    return ehciHandle;
  }
  // An endpoint's context changes as the stack gets them: its new interval
  // and the commit of every change.
  RETURN_CODE EvaluateEndpointXHCI(uint8_t slot, uint8_t port, uint8_t number, uint8_t direction, uint8_t type,
                                   uint32_t maxPacket, uint8_t maxBurst, uint16_t bytesPerInterval, uint8_t interval,
                                   uint8_t mult, uint8_t hubFlag, uint8_t hubPorts) override {
    evaluated.push_back({slot, port, number, direction, type, maxPacket, maxBurst, bytesPerInterval, interval, mult,
                         hubFlag, hubPorts, 0});
    return evaluateResult;
  }
  RETURN_CODE ConfigureEndpointXHCI(uint8_t slot, uint8_t port, uint8_t number, uint8_t direction, uint8_t type,
                                    uint32_t maxPacket, uint8_t maxBurst, uint16_t bytesPerInterval,
                                    uint8_t interval, uint8_t mult, uint8_t hubFlag, uint8_t hubPorts) override {
    configured.push_back({slot, port, number, direction, type, maxPacket, maxBurst, bytesPerInterval, interval, mult,
                          hubFlag, hubPorts, 0});
    return configureResult;
  }
  RETURN_CODE CloseEndPointHandle(void* handle, uint32_t, tagTS_USB_ENDPOINT_TYPE) override {
    closed.push_back(handle);
    return 0;
  }
  RETURN_CODE OpenStreamsHandles(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint32_t, uint8_t, uint16_t, uint8_t,
                                 uint8_t, uint8_t, uint8_t, uint16_t, uint16_t count, void** array) override {
    // A negative result leaves the array untouched; other values end in 0.
    if (streamsResult < 0) return streamsResult;
    // The bound is inclusive, so the array needs count + 1 places: count 2 writes 0x5000, 0x5001
    // and 0x5002.
    for (uint16_t i = 0; i <= count; ++i) array[i] = reinterpret_cast<void*>(uintptr_t{0x5000} + i);
    return 0;
  }
  RETURN_CODE CloseStreamsHandles(void* handle) override {
    closedStreams.push_back(handle);
    return 0;
  }
  RETURN_CODE DeleteSlot(uint8_t slot) override {
    deletedSlots.push_back(slot);
    return 0;
  }
  RETURN_CODE ResetAttachedDevice(uint8_t) override { return 0; }

  static bool CDeviceLockIsFree();

  void SetStack(tagTS_STACK_NAME name) { SetStackName(name); }

  std::vector<tagTS_CONTROL_REQUEST> requests;
  // (skip reset, warm reset) of each hub-port re-enumeration, as the interface got them.
  std::vector<std::pair<bool, bool>> hubReEnumerations;
  std::vector<std::vector<uint8_t>> outData;
  std::function<RETURN_CODE(tagTS_CONTROL_REQUEST&)> onRequest;
  // When false, no probe thread is started and lockHeldDuringRequest keeps its last value.
  bool checkLock = true;
  std::vector<void*> handles;
  std::vector<uint32_t> timeouts;
  std::vector<RecordedTransfer> transfers;
  std::vector<RecordedOpen> opens;
  std::vector<RecordedOpen> evaluated;   // error count unused (0)
  std::vector<RecordedOpen> configured;  // error count unused (0)
  std::vector<std::vector<uint8_t>> resets;
  std::vector<void*> closed;
  std::vector<void*> closedStreams;
  std::vector<uint8_t> deletedSlots;
  RETURN_CODE requestResult = 0;
  RETURN_CODE transferResult = 0;
  RETURN_CODE resetResult = 0;
  RETURN_CODE streamsResult = 0;
  RETURN_CODE evaluateResult = 0;
  RETURN_CODE configureResult = 0;
  // A non-null marker, so xHCI opens yield a handle unless a test sets null here.
  void* openHandle = reinterpret_cast<void*>(uintptr_t{0x4000});
  void* ehciHandle = nullptr;  // what an EHCI open answers
  int ehciOpens = 0;
  // Overwritten by each checked request, so it tells of the latest one.
  bool lockHeldDuringRequest = false;
};

#include <rigservices/device.h>

#include <thread>

// Asked from another thread: try_lock on a mutex the caller holds is undefined.
inline bool RecordingInterface::CDeviceLockIsFree() {
  bool free = false;
  std::thread probe([&free] {
    if (CDevice::m_TheDeviceLock.try_lock()) {
      free = true;
      CDevice::m_TheDeviceLock.unlock();
    }
  });
  // The join comes before the read of free: the probe writes it by reference, and the local must
  // outlive the thread.
  probe.join();
  return free;
}
