/*
 * Emulates Windows-style device handles and I/O-control requests inside one process. A singleton
 * table maps registered interfaces to driver objects, open handles to their pending requests, and
 * the caller's Overlapped records to the requests in flight. A request enters the table, goes to
 * the driver without the table's lock, and ends in IoRequest::Finish, which publishes the result,
 * signals the events and then removes the request from the table. Two kinds of lock are used, one
 * for the table and one per request, and neither is held while a driver callback runs. Cancelling,
 * closing and unregistering share one path: collect requests under the table lock, then cancel
 * them after releasing it.
 */
#include <platform/devio.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>

namespace kx::platform::devio {

namespace {

// Successful calls do not clear this value, so it says something about a call only right after
// that call has reported failure.
thread_local uint32_t t_lastError = 0;

bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters: std::tolower has undefined behaviour for negative values, which a plain
    // char above 0x7F can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Lets a failing function set the error and return false in one expression.
bool Fail(uint32_t error) {
  SetLastError(error);
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits at `at`; false on anything else.
bool ReadHex(std::string_view text, size_t at, size_t digits, uint64_t& value) {
  if (at + digits > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int v = HexValue(text[at + i]);
    if (v < 0) return false;
    // Each digit moves the earlier ones up by four bits: "3B" gives 3, then (3 << 4) | 11 = 0x3B.
    // Up to 16 digits fit into the result.
    value = (value << 4) | uint64_t(v);
  }
  return true;
}

}  // namespace

uint32_t LastError() { return t_lastError; }
void SetLastError(uint32_t error) { t_lastError = error; }

std::optional<Guid> ParseGuid(std::string_view text) {
  // Braces count only as a pair around exactly 36 characters; with a single brace the length test
  // below rejects the text.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  Guid g;
  uint64_t v = 0;
  if (!ReadHex(text, 0, 8, v)) return std::nullopt;
  g.data1 = uint32_t(v);
  if (!ReadHex(text, 9, 4, v)) return std::nullopt;
  g.data2 = uint16_t(v);
  if (!ReadHex(text, 14, 4, v)) return std::nullopt;
  g.data3 = uint16_t(v);
  // Offsets of the eight last bytes as text, skipping the dash at 23. For
  // "AA5CCC6E-DCF2-43E7-AFEA-393BFD44ACBA", offset 19 reads AF, 21 reads EA and 24 reads 39.
  const size_t byteAt[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 8; ++i) {
    if (!ReadHex(text, byteAt[i], 2, v)) return std::nullopt;
    g.data4[i] = uint8_t(v);
  }
  return g;
}

std::string GuidToString(const Guid& g) {
  // The text takes 38 characters plus the terminating zero, so 39 of the 40 bytes are used.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                unsigned(g.data1), unsigned(g.data2), unsigned(g.data3), g.data4[0], g.data4[1],
                g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

// ---------------------------------------------------------------------------
namespace detail {

// The process-wide table of registered interfaces, open handles and requests
// in flight. Its mutex is never held while a driver object is called.
class Core {
 public:
  // Built on first use, so interfaces can be registered from static initializers of other
  // libraries.
  static Core& Instance() {
    static Core core;
    return core;
  }

  // Returns 0 on refusal, which is why ids start at 1. Paths must be unique across all interface
  // GUIDs, because Open searches by path alone.
  uint64_t Register(DeviceInterfaceDesc desc, std::shared_ptr<DeviceDriver> driver) {
    if (!driver || desc.path.empty()) return 0;
    std::lock_guard lock(mutex_);
    for (const auto& [id, reg] : registrations_) {
      if (SameTextIgnoringCase(reg.desc.path, desc.path)) return 0;
    }
    const uint64_t id = nextRegistrationId_++;
    registrations_.emplace(id, Registration{std::move(desc), std::move(driver)});
    return id;
  }

  void Unregister(uint64_t id) {
    std::shared_ptr<DeviceDriver> driver;
    std::vector<std::shared_ptr<IoRequest>> outstanding;
    {
      std::lock_guard lock(mutex_);
      auto it = registrations_.find(id);
      if (it == registrations_.end()) return;
      // The local reference keeps the driver alive through the cancellations below, and lets it be
      // destroyed, if this was the last one, after the table lock is released.
      driver = std::move(it->second.driver);
      registrations_.erase(it);
      for (auto& [handle, entry] : handles_) {
        if (entry.registrationId != id) continue;
        entry.driver.reset();  // the handle stays valid but reaches nothing
        outstanding.insert(outstanding.end(), entry.pending.begin(), entry.pending.end());
      }
    }
    CancelAll(outstanding, driver);
  }

  std::vector<DeviceInterfaceInfo> Enumerate(const Guid& guid) {
    std::vector<DeviceInterfaceInfo> found;
    std::lock_guard lock(mutex_);
    for (const auto& [id, reg] : registrations_) {
      if (reg.desc.interfaceGuid == guid) {
        found.push_back({reg.desc.path, reg.desc.friendlyName, reg.desc.deviceDescription});
      }
    }
    return found;
  }

  Handle Open(std::string_view path, bool overlapped) {
    std::shared_ptr<DeviceDriver> driver;
    uint64_t registrationId = 0;
    Handle handle = kInvalidHandle;
    {
      // The lock covers only the lookup and the choice of a handle value. The value is used up
      // even if the driver refuses, so values are not handed out twice.
      std::lock_guard lock(mutex_);
      for (const auto& [id, reg] : registrations_) {
        if (SameTextIgnoringCase(reg.desc.path, path)) {
          driver = reg.driver;
          registrationId = id;
          break;
        }
      }
      if (!driver) {
        SetLastError(kErrorFileNotFound);
        return kInvalidHandle;
      }
      handle = static_cast<Handle>(nextHandle_++);
    }
    // The handle is not in the table yet, so a request the driver issues on it from inside OnOpen
    // fails with kErrorInvalidHandle.
    if (const uint32_t refused = driver->OnOpen(path, handle, overlapped); refused != kErrorSuccess) {
      SetLastError(refused);
      return kInvalidHandle;
    }
    {
      std::lock_guard lock(mutex_);
      // The interface may have gone while the lock was released. Adding the handle anyway would
      // leave an entry that Unregister has already passed by, still pointing to the removed
      // driver.
      if (registrations_.count(registrationId) != 0) {
        handles_.emplace(handle, HandleEntry{registrationId, driver, overlapped, {}});
        return handle;
      }
    }
    // Unregistered while the driver was opening it.
    driver->OnClose(handle);
    // Set after OnClose, since the driver's callback may change this thread's last error.
    SetLastError(kErrorFileNotFound);
    return kInvalidHandle;
  }

  bool Close(Handle handle) {
    std::shared_ptr<DeviceDriver> driver;
    std::vector<std::shared_ptr<IoRequest>> outstanding;
    {
      std::lock_guard lock(mutex_);
      auto it = handles_.find(handle);
      if (it == handles_.end()) return Fail(kErrorInvalidHandle);
      driver = std::move(it->second.driver);
      outstanding = std::move(it->second.pending);
      // The entry goes first, so no new request can join while the old ones are cancelled. A
      // request the driver has claimed can still be unfinished when Close returns; its buffer and
      // Overlapped must live until the driver completes it.
      handles_.erase(it);
    }
    CancelAll(outstanding, driver);
    // The driver is null here when the interface was unregistered earlier; such a handle closes
    // without an OnClose call.
    if (driver) driver->OnClose(handle);
    return true;
  }

  bool IoControl(Handle handle, uint32_t code, const void* input, uint32_t inputSize, void* output,
                 uint32_t outputSize, uint32_t* bytesReturned, Overlapped* overlapped) {
    std::shared_ptr<IoRequest> request;
    std::shared_ptr<DeviceDriver> driver;
    bool overlappedHandle = false;
    {
      std::lock_guard lock(mutex_);
      auto it = handles_.find(handle);
      if (it == handles_.end()) return FailAtOnce(overlapped, kErrorInvalidHandle);
      HandleEntry& entry = it->second;
      overlappedHandle = entry.overlapped;
      if (overlappedHandle && overlapped == nullptr) return Fail(kErrorInvalidParameter);
      if ((input == nullptr && inputSize != 0) || (output == nullptr && outputSize != 0)) {
        return FailAtOnce(overlapped, kErrorInvalidParameter);
      }
      if (!entry.driver) return FailAtOnce(overlapped, kErrorDeviceNotConnected);
      driver = entry.driver;
      // Plain new is needed because the constructor is private to Core's friendship and
      // std::make_shared could not reach it.
      request.reset(new IoRequest(handle, code,
                                  std::span<const uint8_t>(static_cast<const uint8_t*>(input), inputSize),
                                  output, outputSize, overlapped));
      if (overlapped != nullptr) {
        // As on the original platform, issuing a request clears its event: a
        // signal left over from the request before (one cancelled and
        // collected without a wait on the event) must not pass for this one.
        if (overlapped->event != nullptr) overlapped->event->Reset();
        // The record and both table entries must be ready before the driver gets the request. A
        // driver that completes inside OnIoControl would otherwise have its final status
        // overwritten with pending, and Forget would find nothing to remove.
        overlapped->bytes.store(0);
        overlapped->status.store(kErrorIoPending, std::memory_order_release);
        inFlight_[overlapped] = request;
      }
      entry.pending.push_back(request);
    }

    // The request is already visible in the table, so another thread may cancel it before this
    // call; the driver can then receive a request that is already complete, and possibly its
    // OnCancel first.
    driver->OnIoControl(request);

    // A synchronous caller stays here until the driver completes the request or another thread
    // cancels it; there is no timeout.
    if (!overlappedHandle) request->done_.Wait(kInfinite);
    uint32_t status = kErrorIoPending;
    uint32_t bytes = 0;
    {
      std::lock_guard lock(request->mutex_);
      // An overlapped request may finish inside the driver call or on another thread, so the state
      // is read under the request's own lock. The result comes from the request because a
      // synchronous call may have no Overlapped.
      if (request->state_ == IoRequest::State::Completed) {
        status = request->finalStatus_;
        bytes = request->finalBytes_;
      }
    }
    // Unambiguous as "still in flight", because Finish turns a completion with this status into
    // kErrorGenFailure.
    if (status == kErrorIoPending) return Fail(kErrorIoPending);
    if (bytesReturned != nullptr) *bytesReturned = bytes;
    return status == kErrorSuccess ? true : Fail(status);
  }

  bool OverlappedResult(Overlapped* overlapped, uint32_t* bytes, bool wait) {
    if (overlapped == nullptr) return Fail(kErrorInvalidParameter);
    std::shared_ptr<IoRequest> request;
    {
      std::lock_guard lock(mutex_);
      auto it = inFlight_.find(overlapped);
      if (it != inFlight_.end()) request = it->second;
    }
    if (request) {
      // Sampled before the wait to tell the two cases apart: a request that finished earlier
      // leaves the caller's event signalled, while one that was awaited here has its auto-reset
      // event consumed.
      const bool wasPending = !overlapped->IsComplete();
      if (wasPending && !wait) return Fail(kErrorIoIncomplete);
      // Also when the status is already final: the completion may still be
      // signalling the caller's event, which the caller is free to destroy
      // once this returns.
      request->done_.Wait(kInfinite);
      // The original platform's wait consumes an auto-reset event.
      if (wasPending && overlapped->event != nullptr) overlapped->event->Wait(0);
    }
    if (!overlapped->IsComplete()) return Fail(kErrorIoIncomplete);  // never issued
    if (bytes != nullptr) *bytes = overlapped->bytes.load();
    const uint32_t status = overlapped->status.load(std::memory_order_acquire);
    return status == kErrorSuccess ? true : Fail(status);
  }

  // Cancels the requests of `handle` that `matches` selects. Returns the
  // number found, or -1 for an unknown handle.
  template <typename Match>
  int Cancel(Handle handle, Match matches) {
    std::shared_ptr<DeviceDriver> driver;
    std::vector<std::shared_ptr<IoRequest>> selected;
    {
      // Only the selection happens under the lock. Cancelling ends in Forget, which takes the same
      // non-recursive mutex, so doing it here would deadlock.
      std::lock_guard lock(mutex_);
      auto it = handles_.find(handle);
      if (it == handles_.end()) return -1;
      driver = it->second.driver;
      for (const auto& request : it->second.pending) {
        if (matches(*request)) selected.push_back(request);
      }
    }
    CancelAll(selected, driver);
    // Counts the requests selected, not those aborted: a claimed request, or one that completed in
    // the meantime, is included.
    return static_cast<int>(selected.size());
  }

  int CancelThreadRequests(Handle handle, std::thread::id thread) {
    return Cancel(handle, [thread](const IoRequest& r) { return r.thread_ == thread; });
  }

  // Null `overlapped`: every request of the handle.
  int CancelOverlapped(Handle handle, const Overlapped* overlapped) {
    return Cancel(handle, [overlapped](const IoRequest& r) {
      return overlapped == nullptr || r.overlapped_ == overlapped;
    });
  }

  size_t Outstanding(Handle handle) {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(handle);
    return it == handles_.end() ? 0 : it->second.pending.size();
  }

  // A request finished: drop it from the tables.
  void Forget(Handle handle, const IoRequest* request, Overlapped* overlapped) {
    std::shared_ptr<IoRequest> last;  // released after the lock
    std::shared_ptr<IoRequest> lastInFlight;
    std::lock_guard lock(mutex_);
    if (overlapped != nullptr) {
      auto it = inFlight_.find(overlapped);
      // The identity test is needed because the caller may reuse its Overlapped as soon as the
      // status is final. The slot can then already belong to a newer request, which must stay.
      if (it != inFlight_.end() && it->second.get() == request) {
        lastInFlight = std::move(it->second);
        inFlight_.erase(it);
      }
    }
    auto h = handles_.find(handle);
    // Normal after Close, which has already removed the handle together with its pending list.
    if (h == handles_.end()) return;
    auto& pending = h->second.pending;
    auto r = std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return p.get() == request; });
    if (r != pending.end()) {
      last = std::move(*r);
      pending.erase(r);
    }
  }

 private:
  struct Registration {
    DeviceInterfaceDesc desc;
    std::shared_ptr<DeviceDriver> driver;
  };
  // The pending list holds a reference to each unfinished request, so a request survives even if
  // the driver keeps none. Forget removes it at completion.
  struct HandleEntry {
    uint64_t registrationId;
    std::shared_ptr<DeviceDriver> driver;  // null once the interface is gone
    bool overlapped;
    std::vector<std::shared_ptr<IoRequest>> pending;
  };

  // A failure found before any driver saw the request: the caller's
  // Overlapped still learns the outcome and its event is signalled, so a
  // caller that waits on it is never left waiting.
  static bool FailAtOnce(Overlapped* overlapped, uint32_t error) {
    if (overlapped != nullptr) {
      Event* event = overlapped->event;
      overlapped->bytes.store(0);
      overlapped->status.store(error, std::memory_order_release);
      if (event != nullptr) event->Set();
    }
    return Fail(error);
  }

  // Called without the mutex held.
  static void CancelAll(const std::vector<std::shared_ptr<IoRequest>>& requests,
                        const std::shared_ptr<DeviceDriver>& driver) {
    for (const auto& request : requests) {
      // Runs before OnCancel, so the driver finds an unclaimed request already completed, and a
      // claimed one with its cancel flag set.
      request->CancelFromLayer();
      if (driver) driver->OnCancel(request);
    }
  }

  std::mutex mutex_;
  std::map<uint64_t, Registration> registrations_;  // ordered by registration
  std::unordered_map<Handle, HandleEntry> handles_;
  // Keyed by the record's address, so one Overlapped can stand for one request in flight at a
  // time.
  std::unordered_map<Overlapped*, std::shared_ptr<IoRequest>> inFlight_;
  uint64_t nextRegistrationId_ = 1;
  uintptr_t nextHandle_ = 0x100;
};

}  // namespace detail

// ---------------------------------------------------------------------------
IoRequest::IoRequest(Handle handle, uint32_t code, std::span<const uint8_t> input, void* output,
                     uint32_t outputCapacity, Overlapped* overlapped)
    : handle_(handle),
      code_(code),
      thread_(std::this_thread::get_id()),
      input_(input.begin(), input.end()),
      output_(output),
      outputCapacity_(outputCapacity),
      overlapped_(overlapped) {
  // For this method the "output" buffer is input, so it is copied at issue time and the driver
  // does not depend on the caller's memory. A null buffer leaves the copy empty.
  if (MethodOf(code) == kMethodInDirect && output != nullptr) {
    const auto* data = static_cast<const uint8_t*>(output);
    directInput_.assign(data, data + outputCapacity);
  }
}

IoRequest::~IoRequest() = default;

bool IoRequest::IsCompleted() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Completed;
}

// Claiming twice succeeds both times. It is optional: Complete also works on a request that was
// never claimed.
bool IoRequest::Claim() {
  std::lock_guard lock(mutex_);
  if (state_ == State::Completed) return false;
  state_ = State::Claimed;
  return true;
}

bool IoRequest::Complete(uint32_t status, std::span<const uint8_t> output) {
  return Finish(status, output, std::nullopt, false);
}

bool IoRequest::CompleteWithCount(uint32_t status, uint32_t byteCount) {
  return Finish(status, {}, byteCount, false);
}

bool IoRequest::CancelFromLayer() {
  // The flag is set before Finish, so a driver whose claim beats the cancel still sees that
  // cancellation was requested.
  cancelRequested_.store(true);
  return Finish(kErrorOperationAborted, {}, 0u, true);
}

bool IoRequest::Finish(uint32_t status, std::span<const uint8_t> output, std::optional<uint32_t> count,
                       bool fromCancel) {
  Event* userEvent = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Completion, claim and cancellation meet under this lock, so the first to finish wins and
    // later ones leave buffer and status untouched.
    if (state_ == State::Completed) return false;
    if (fromCancel && state_ == State::Claimed) return false;  // the driver finishes it
    if (status == kErrorIoPending) status = kErrorGenFailure;  // a completion is never "pending"
    uint32_t bytes = 0;
    if (count.has_value()) {
      bytes = std::min(*count, outputCapacity_);
    } else if (MethodOf(code_) != kMethodInDirect && output_ != nullptr) {
      // The minimum is taken as size_t, before narrowing to 32 bits. An answer of 512 bytes for a
      // capacity of 64 copies 64 and reports 64, with the status unchanged.
      bytes = static_cast<uint32_t>(std::min<size_t>(output.size(), outputCapacity_));
      // Copied under the lock, so a concurrent cancel cannot complete the request and let the
      // caller free the buffer halfway through. The zero test keeps a null source out of memcpy.
      if (bytes != 0) std::memcpy(output_, output.data(), bytes);
    }
    finalStatus_ = status;
    finalBytes_ = bytes;
    state_ = State::Completed;
    if (overlapped_ != nullptr) {
      userEvent = overlapped_->event;  // read before the status frees the caller
      // The byte count goes first; the release store of the status pairs with the acquire load in
      // IsComplete, so whoever sees a final status also sees the count and the data.
      overlapped_->bytes.store(bytes);
      overlapped_->status.store(status, std::memory_order_release);
    }
  }
  if (userEvent != nullptr) userEvent->Set();
  // Set after the caller's event, because GetOverlappedResult waits for it and the caller may
  // destroy that event once it returns.
  done_.Set();
  // Last: this may drop the final reference to the request.
  detail::Core::Instance().Forget(handle_, this, overlapped_);
  // The object may be gone by now, so no member may be used after Forget.
  return true;
}

// ---------------------------------------------------------------------------
DeviceDriver::~DeviceDriver() = default;
uint32_t DeviceDriver::OnOpen(std::string_view, Handle, bool) { return kErrorSuccess; }
void DeviceDriver::OnClose(Handle) {}
void DeviceDriver::OnCancel(const std::shared_ptr<IoRequest>&) {}

DeviceInterfaceRegistration::DeviceInterfaceRegistration(DeviceInterfaceRegistration&& other) noexcept
    : id_(std::exchange(other.id_, 0)) {}

DeviceInterfaceRegistration& DeviceInterfaceRegistration::operator=(DeviceInterfaceRegistration&& other) noexcept {
  if (this != &other) {
    // Gives up the interface held so far before taking the other one; without the self-assignment
    // test, assigning an object to itself would unregister it.
    Unregister();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

DeviceInterfaceRegistration::~DeviceInterfaceRegistration() { Unregister(); }

void DeviceInterfaceRegistration::Unregister() {
  // The id is cleared before the call, so a second Unregister, or one made from a driver callback
  // during this one, does nothing.
  if (id_ != 0) detail::Core::Instance().Unregister(std::exchange(id_, 0));
}

DeviceInterfaceRegistration RegisterDeviceInterface(DeviceInterfaceDesc desc, std::shared_ptr<DeviceDriver> driver) {
  return DeviceInterfaceRegistration(detail::Core::Instance().Register(std::move(desc), std::move(driver)));
}

std::vector<DeviceInterfaceInfo> EnumerateDeviceInterfaces(const Guid& guid) {
  return detail::Core::Instance().Enumerate(guid);
}

Handle OpenDevice(std::string_view path, bool overlapped) { return detail::Core::Instance().Open(path, overlapped); }

bool CloseDevice(Handle handle) { return detail::Core::Instance().Close(handle); }

bool DeviceIoControl(Handle handle, uint32_t code, const void* input, uint32_t inputSize, void* output,
                     uint32_t outputSize, uint32_t* bytesReturned, Overlapped* overlapped) {
  return detail::Core::Instance().IoControl(handle, code, input, inputSize, output, outputSize, bytesReturned,
                                            overlapped);
}

// The Overlapped alone finds the request, so the handle is not checked, not even for validity.
bool GetOverlappedResult(Handle, Overlapped* overlapped, uint32_t* bytes, bool wait) {
  return detail::Core::Instance().OverlappedResult(overlapped, bytes, wait);
}

bool CancelIo(Handle handle) {
  const int found = detail::Core::Instance().CancelThreadRequests(handle, std::this_thread::get_id());
  // Zero matches count as success here, unlike in CancelIoEx, which reports kErrorNotFound.
  return found < 0 ? Fail(kErrorInvalidHandle) : true;
}

bool CancelIoEx(Handle handle, Overlapped* overlapped) {
  const int found = detail::Core::Instance().CancelOverlapped(handle, overlapped);
  if (found < 0) return Fail(kErrorInvalidHandle);
  return found == 0 ? Fail(kErrorNotFound) : true;
}

size_t OutstandingRequestCount(Handle handle) { return detail::Core::Instance().Outstanding(handle); }

}  // namespace kx::platform::devio
