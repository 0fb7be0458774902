// Device I/O: our stand-in for device-interface enumeration, opening a device
// by path, I/O-control requests, overlapped completion and cancellation.
//
// A "device" is a driver object registered in this process under an interface
// GUID and a path. Callers enumerate the interfaces of a GUID, open handles by
// path (synchronous or overlapped) and send I/O-control requests; each request
// is handed to the driver object, which completes it at once or later from any
// thread.
//
// Completion order, as callers of the original platform rely on it: the output
// bytes are written into the caller's buffer, then the byte count and the
// status into the caller's Overlapped, then the caller's event is signalled.
//
// The layer never calls a driver object while it holds a lock of its own, so a
// driver may complete, cancel or issue requests from inside any callback.
//
// Results follow the original platform: functions return true on success and
// leave a Windows error code for LastError() on failure.
#pragma once

#include <platform/event.h>
#include <platform/export.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kx::platform::devio {

// ---------------------------------------------------------------------------
// Windows error codes used by this layer (and by drivers completing requests).
constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorSemTimeout = 121;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorOperationAborted = 995;
constexpr uint32_t kErrorIoIncomplete = 996;
constexpr uint32_t kErrorIoPending = 997;
constexpr uint32_t kErrorDeviceNotConnected = 1167;
constexpr uint32_t kErrorNotFound = 1168;

// The calling thread's last error (thread-local, like the original platform's).
KX_EXPORT uint32_t LastError();
KX_EXPORT void SetLastError(uint32_t error);

// I/O-control code fields: (DeviceType << 16) | (Access << 14) | (Function << 2) | Method.
constexpr uint32_t kMethodBuffered = 0;
constexpr uint32_t kMethodInDirect = 1;   // the "output" buffer carries data to the driver
constexpr uint32_t kMethodOutDirect = 2;  // the output buffer receives data from the driver
constexpr uint32_t kMethodNeither = 3;    // treated as buffered here
constexpr uint32_t ControlCode(uint32_t deviceType, uint32_t function, uint32_t method, uint32_t access) {
  return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
constexpr uint32_t MethodOf(uint32_t code) { return code & 3u; }

// ---------------------------------------------------------------------------
struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
  friend bool operator==(const Guid&, const Guid&) = default;
};

// "{AA5CCC6E-DCF2-43E7-AFEA-393BFD44ACBA}" (braces optional, any case).
KX_EXPORT std::optional<Guid> ParseGuid(std::string_view text);
// Upper-case, with braces.
KX_EXPORT std::string GuidToString(const Guid& guid);

// An open device handle. Values are never reused within a process, so a
// stale handle can never reach another device.
enum class Handle : uintptr_t {};
constexpr Handle kInvalidHandle = static_cast<Handle>(~uintptr_t{0});

// The caller's record of one overlapped request (the original OVERLAPPED).
// While a request is in flight, `status` reads kErrorIoPending; at completion
// the layer stores the byte count, then the final status, then sets `event`.
// The record and the event must outlive the request.
struct KX_EXPORT Overlapped {
  Event* event = nullptr;             // signalled at completion (may be null)
  std::atomic<uint32_t> status{0};    // Windows error code once complete
  std::atomic<uint32_t> bytes{0};     // bytes written to the output buffer

  Overlapped() = default;
  explicit Overlapped(Event* e) : event(e) {}
  Overlapped(const Overlapped&) = delete;
  Overlapped& operator=(const Overlapped&) = delete;

  // Clears the results for reuse; keeps the event.
  void Clear() {
    status.store(0);
    bytes.store(0);
  }
  bool IsComplete() const { return status.load(std::memory_order_acquire) != kErrorIoPending; }
};

// ---------------------------------------------------------------------------
// The driver side.

namespace detail {
class Core;
}

// One I/O-control request as a driver object sees it, and its completion
// handle. Shared: the driver may keep it and complete it later from any
// thread. Exactly one completion wins; later ones return false and do nothing.
class KX_EXPORT IoRequest {
 public:
  uint32_t Code() const { return code_; }
  uint32_t Method() const { return MethodOf(code_); }
  Handle FileHandle() const { return handle_; }
  bool IsOverlapped() const { return overlapped_ != nullptr; }  // issued with an Overlapped
  std::thread::id IssuingThread() const { return thread_; }

  // Copy of the caller's input buffer, taken when the request was issued.
  std::span<const uint8_t> Input() const { return input_; }
  // For kMethodInDirect: copy of the caller's "output" buffer, the data the
  // driver is to send. Empty for every other method.
  std::span<const uint8_t> DirectInput() const { return directInput_; }
  uint32_t OutputCapacity() const { return outputCapacity_; }

  bool IsCancelRequested() const { return cancelRequested_.load(); }
  bool IsCompleted() const;

  // Takes over the completion before the driver writes anything through
  // addresses carried inside the request (status words, data pointers).
  // Returns false when the request is already complete (it was cancelled and
  // the caller may have released that memory): the driver must then leave it
  // alone. After a successful claim a cancel no longer completes the request
  // by itself: the driver must complete it (promptly with
  // kErrorOperationAborted when IsCancelRequested()).
  bool Claim();

  // Completes the request. The first min(output.size(), OutputCapacity())
  // bytes are copied into the caller's buffer and their number becomes the
  // byte count (nothing is copied for kMethodInDirect).
  bool Complete(uint32_t status, std::span<const uint8_t> output = {});
  // Completes with a byte count and no copy (e.g. bytes sent by an
  // kMethodInDirect request). The count is capped at OutputCapacity().
  bool CompleteWithCount(uint32_t status, uint32_t byteCount);

  ~IoRequest();
  IoRequest(const IoRequest&) = delete;
  IoRequest& operator=(const IoRequest&) = delete;

 private:
  friend class detail::Core;
  IoRequest(Handle handle, uint32_t code, std::span<const uint8_t> input, void* output,
            uint32_t outputCapacity, Overlapped* overlapped);

  enum class State { Pending, Claimed, Completed };
  bool Finish(uint32_t status, std::span<const uint8_t> output, std::optional<uint32_t> count,
              bool fromCancel);
  bool CancelFromLayer();  // true when it completed the request as aborted

  const Handle handle_;
  const uint32_t code_;
  const std::thread::id thread_;
  std::vector<uint8_t> input_;
  std::vector<uint8_t> directInput_;
  void* const output_;
  const uint32_t outputCapacity_;
  Overlapped* const overlapped_;

  mutable std::mutex mutex_;
  State state_ = State::Pending;
  std::atomic<bool> cancelRequested_{false};
  uint32_t finalStatus_ = kErrorIoPending;
  uint32_t finalBytes_ = 0;
  Event done_{ResetMode::Manual};
};

// A driver object: serves the requests sent to the handles opened on its
// interfaces. None of these is ever called while the layer holds a lock.
class KX_EXPORT DeviceDriver {
 public:
  virtual ~DeviceDriver();
  // A handle is being opened on `path`. A nonzero Windows error refuses it.
  virtual uint32_t OnOpen(std::string_view path, Handle handle, bool overlapped);
  // A handle was closed (its outstanding requests were cancelled first).
  virtual void OnClose(Handle handle);
  // A request arrived. Complete it now, or keep it and complete it later.
  virtual void OnIoControl(const std::shared_ptr<IoRequest>& request) = 0;
  // A request was cancelled. Unless the driver claimed it, the layer has
  // already completed it as aborted; the driver only drops it.
  virtual void OnCancel(const std::shared_ptr<IoRequest>& request);
};

// ---------------------------------------------------------------------------
// Registering and enumerating device interfaces.

struct DeviceInterfaceDesc {
  Guid interfaceGuid;
  std::string path;                              // unique, compared without case
  std::optional<std::string> friendlyName;       // absent: the property is not set
  std::optional<std::string> deviceDescription;  // absent: the property is not set
};

// Keeps an interface registered; unregisters it when destroyed. Unregistering
// cancels the requests outstanding on its handles and makes further requests
// on them fail with kErrorDeviceNotConnected.
class KX_EXPORT DeviceInterfaceRegistration {
 public:
  DeviceInterfaceRegistration() = default;
  explicit DeviceInterfaceRegistration(uint64_t id) : id_(id) {}
  DeviceInterfaceRegistration(DeviceInterfaceRegistration&& other) noexcept;
  DeviceInterfaceRegistration& operator=(DeviceInterfaceRegistration&& other) noexcept;
  DeviceInterfaceRegistration(const DeviceInterfaceRegistration&) = delete;
  DeviceInterfaceRegistration& operator=(const DeviceInterfaceRegistration&) = delete;
  ~DeviceInterfaceRegistration();

  bool IsRegistered() const { return id_ != 0; }
  void Unregister();

 private:
  uint64_t id_ = 0;
};

// Fails (returns an unregistered object) when the driver is null, the path is
// empty or already registered.
KX_EXPORT DeviceInterfaceRegistration RegisterDeviceInterface(DeviceInterfaceDesc desc,
                                                              std::shared_ptr<DeviceDriver> driver);

struct DeviceInterfaceInfo {
  std::string path;
  std::optional<std::string> friendlyName;
  std::optional<std::string> deviceDescription;
};

// The present interfaces of `guid`, in registration order.
KX_EXPORT std::vector<DeviceInterfaceInfo> EnumerateDeviceInterfaces(const Guid& guid);

// ---------------------------------------------------------------------------
// The caller side.

// Opens `path`. kInvalidHandle on failure: kErrorFileNotFound when no such
// interface is registered, or the driver's refusal.
KX_EXPORT Handle OpenDevice(std::string_view path, bool overlapped);

// Cancels the handle's outstanding requests (any thread), then closes it.
KX_EXPORT bool CloseDevice(Handle handle);

// Sends one I/O-control request.
// - Synchronous handle: blocks until the request completes; true on success.
//   An `overlapped` given here is still filled and signalled.
// - Overlapped handle: `overlapped` is required. Returns true when the request
//   completed successfully at once; false with kErrorIoPending while it is in
//   flight; false with the error when it failed. In every case the
//   Overlapped's event is signalled once the outcome is known, including a
//   failure found before the driver saw the request.
// `bytesReturned` (optional) receives the byte count of a finished request.
KX_EXPORT bool DeviceIoControl(Handle handle, uint32_t code, const void* input, uint32_t inputSize,
                               void* output, uint32_t outputSize, uint32_t* bytesReturned,
                               Overlapped* overlapped);

// The outcome of an overlapped request. With `wait` false and the request in
// flight: false with kErrorIoIncomplete. With `wait` true: blocks until it
// completes (an auto-reset event given in the Overlapped is consumed, as the
// original platform's wait does). True when it succeeded; otherwise false
// with its status as the last error. The Overlapped identifies the request;
// `handle` is kept for the original call's shape.
KX_EXPORT bool GetOverlappedResult(Handle handle, Overlapped* overlapped, uint32_t* bytes, bool wait);

// Cancels every outstanding request that the calling thread issued on
// `handle`. True for a valid handle even when there was nothing to cancel.
KX_EXPORT bool CancelIo(Handle handle);

// Cancels the request of `overlapped` on `handle` (any thread), or every
// outstanding request on `handle` when `overlapped` is null. False with
// kErrorNotFound when there was none.
KX_EXPORT bool CancelIoEx(Handle handle, Overlapped* overlapped);

// Diagnostics for tests: requests issued and not yet complete.
KX_EXPORT size_t OutstandingRequestCount(Handle handle);

}  // namespace kx::platform::devio
