#include <platform/single_run_guard.h>

#include "file_names.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kx::platform {
namespace {

bool IsUsableRuntimeDir(const char* dir) {
  if (dir == nullptr || dir[0] != '/') return false;
  struct stat st {};
  return ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

std::string LockPathFor(const std::string& name) {
  const std::string safeName = internal::EncodeFileComponent(name);
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  if (IsUsableRuntimeDir(runtimeDir)) return std::string(runtimeDir) + "/" + safeName + ".lock";
  // /tmp is shared by every user: the uid keeps users apart, O_NOFOLLOW and
  // the owner check keep another user's planted link or file out.
  return "/tmp/" + safeName + "-" + std::to_string(::getuid()) + ".lock";
}

int OpenLockFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SingleRunGuard::SingleRunGuard(std::string name) : path_(LockPathFor(name)) {}

SingleRunGuard::~SingleRunGuard() { Release(); }

bool SingleRunGuard::TryAcquire() {
  if (fd_ >= 0) return true;
  const int fd = OpenLockFile(path_);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void SingleRunGuard::Release() {
  if (fd_ < 0) return;
  // The file stays: unlinking it would let a newcomer lock a fresh inode
  // while a third process still waits on the old one.
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

bool SingleRunGuard::IsHeld() const { return fd_ >= 0; }

}  // namespace kx::platform
