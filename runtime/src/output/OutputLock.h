// The one process-wide recursive lock that guards every output buffer's item
// table, the format stack and the default format: the worker thread appends
// while the GUI thread takes tables, and one operation may call another.
#pragma once

#include <platform/event.h>

#include <mutex>

namespace kx::benchcore {

kx::platform::RecursiveMutex& OutputLock();

class OutputLockGuard {
 public:
  OutputLockGuard() : lock_(OutputLock()) {}

 private:
  std::lock_guard<kx::platform::RecursiveMutex> lock_;
};

}  // namespace kx::benchcore
