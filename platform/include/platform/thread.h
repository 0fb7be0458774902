// A thread the system starts: a std::thread whose body takes part in virtual
// time (see platform/clock.h). It is counted as running from construction,
// before its body starts, until the body has returned; Join() hands the
// running count to the joiner the instant the thread ends, so time cannot
// jump between the end of the thread and the joiner going on.
#pragma once

#include <platform/clock.h>
#include <platform/export.h>

#include <source_location>
#include <string_view>
#include <thread>
#include <utility>

namespace kx::platform {

class KX_EXPORT Thread {
 public:
  Thread() noexcept = default;

  // Starts `body` on a new thread registered under `name`, with the caller's
  // place as its registration place. Throws what std::thread throws; the
  // registration is dropped then.
  template <typename Body>
  Thread(std::string_view name, Body body, std::source_location where = std::source_location::current()) {
    ThreadRegistration registration(name, where);
    registrationId_ = registration.Id();
    thread_ = std::thread([registration = std::move(registration), body = std::move(body)]() mutable {
      registration.Attach();
      body();
    });
  }

  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&&) noexcept = default;  // the target must not be joinable, as with std::thread
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() = default;  // the thread must have been joined or detached, as with std::thread

  bool Joinable() const { return thread_.joinable(); }
  std::thread::id GetId() const { return thread_.get_id(); }

  // Waits for the thread to end. The calling thread counts as waiting
  // meanwhile, and as running again from the moment the thread ends.
  void Join();
  void Detach();

 private:
  std::thread thread_;
  uint64_t registrationId_ = 0;
};

}  // namespace kx::platform
