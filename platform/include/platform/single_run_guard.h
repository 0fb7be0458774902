// "One at a time per user": a named guard over flock on a per-user lock file.
// The lock lives in $XDG_RUNTIME_DIR when that is the user's own folder that
// no one else may write, else in a folder of the user's own below the
// temporary folder ($TMPDIR, else /tmp): kx-guard-<uid>, made with mode 0700
// and used only while it is the user's own and no one else may write it. The
// lock file is opened with O_NOFOLLOW, mode 0600, and used only while it is
// the user's own regular file. The kernel drops the lock when the process
// dies, so a crashed holder never blocks the next run.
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
  // holds the same name, or when the guard cannot be used (Problem says
  // why).
  bool TryAcquire();
  void Release();
  bool IsHeld() const;

  // Why the last TryAcquire could not use the guard at all, naming the file
  // or folder (a planted file, link or folder that is not the user's own, a
  // folder that cannot be made); empty when it was taken or another holds it.
  const std::string& Problem() const { return problem_; }

  // The lock file this guard uses (for messages and tests).
  const std::string& LockPath() const { return path_; }

 private:
  std::string folder_;  // the per-user folder to make and check; empty for the runtime folder
  std::string path_;
  std::string problem_;
  int fd_ = -1;
};

}  // namespace kx::platform
