// "One at a time per user": a named guard over flock on a per-user lock file.
// The lock lives in $XDG_RUNTIME_DIR, else /tmp/<name>-<uid>.lock (opened
// with O_NOFOLLOW, mode 0600). The kernel drops it when the process dies,
// so a crashed holder never blocks the next run.
#pragma once

#include <platform/export.h>

#include <string>

namespace kx::platform {

class KX_EXPORT SingleRunGuard {
 public:
  explicit SingleRunGuard(std::string name);  // name e.g. a GUID text
  ~SingleRunGuard();                          // releases
  SingleRunGuard(const SingleRunGuard&) = delete;
  SingleRunGuard& operator=(const SingleRunGuard&) = delete;

  // False when another process (or another guard object in this process)
  // holds the same name, or when the lock file cannot be opened.
  bool TryAcquire();
  void Release();
  bool IsHeld() const;

  // The lock file this guard uses (for messages and tests).
  const std::string& LockPath() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace kx::platform
