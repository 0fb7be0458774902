// How the thread of an event loop the platform cannot see (the Qt GUI
// thread) takes part in virtual time (see platform/clock.h).
//
// Idle in its loop it counts as waiting, so that it never holds time back
// while nothing is asked of it. A request another thread waits on (a message
// sent to it) is a PendingRequest, made by the sender before the request is
// queued and ended once the loop thread has handled it or dropped it: while
// any is pending the loop thread counts as running, except while it is itself
// in a platform wait or sleep. So time stands still while the loop thread
// works for a waiting thread, and still moves for the loop thread's own
// timed waits.
#pragma once

#include <platform/clock.h>
#include <platform/export.h>

#include <cstdint>
#include <source_location>
#include <string_view>

namespace kx::platform {

class KX_EXPORT EventLoopParticipation {
 public:
  // Registers the calling thread as a loop thread, unless it takes part in
  // virtual time already (then this does nothing and Id() is 0).
  explicit EventLoopParticipation(std::string_view name,
                                  std::source_location where = std::source_location::current());
  // On the same thread.
  ~EventLoopParticipation();
  EventLoopParticipation(const EventLoopParticipation&) = delete;
  EventLoopParticipation& operator=(const EventLoopParticipation&) = delete;

  uint64_t Id() const { return registration_.Id(); }

 private:
  ThreadRegistration registration_;
};

// One request pending for the loop thread `loopId` (an EventLoopParticipation's
// Id; 0 does nothing). Made and ended on any thread.
class KX_EXPORT PendingRequest {
 public:
  explicit PendingRequest(uint64_t loopId);
  ~PendingRequest();
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

 private:
  uint64_t loopId_ = 0;
};

}  // namespace kx::platform
