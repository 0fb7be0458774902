#include <platform/single_run_guard.h>
#include <platform/temp_folder.h>

#include "file_names.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kx::platform {
namespace {

// Only the user may write a folder that holds the guard: anyone else could
// plant the lock file and block every run.
bool IsPrivateFolder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsUsableRuntimeDir(const char* dir) {
  if (dir == nullptr || dir[0] != '/') return false;
  struct stat st {};
  return ::stat(dir, &st) == 0 && IsPrivateFolder(st);
}

std::string OwnerText(const struct stat& st) { return "owner uid " + std::to_string(st.st_uid); }

// Makes the per-user folder (0700) when it is missing and checks that it is
// the user's own; the problem otherwise.
std::string PrepareFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return "The run guard folder \"" + folder + "\" cannot be made: " + std::strerror(errno) + ".";
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    return "The run guard folder \"" + folder + "\" cannot be read: " + std::strerror(errno) + ".";
  }
  if (!IsPrivateFolder(st)) {
    return "The run guard folder \"" + folder + "\" is not this user's own private folder (" + OwnerText(st) +
           "); remove it so that a suite can run.";
  }
  return std::string();
}

std::string NotOwnFile(const std::string& path, const std::string& what) {
  return "The run guard file \"" + path + "\" is not this user's own file (" + what +
         "); remove it so that a suite can run.";
}

// Opens the lock file; -1 with the problem when it is not the user's own.
int OpenLockFile(const std::string& path, std::string& problem) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    struct stat st {};
    if (errno == ELOOP || (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
      problem = NotOwnFile(path, "a link");
    } else {
      problem = "The run guard file \"" + path + "\" cannot be opened: " + std::strerror(errno) + ".";
    }
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    problem = NotOwnFile(path, S_ISREG(st.st_mode) ? OwnerText(st) : "not a regular file");
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SingleRunGuard::SingleRunGuard(std::string name) {
  const std::string safeName = internal::EncodeFileComponent(name) + ".lock";
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  if (IsUsableRuntimeDir(runtimeDir)) {
    path_ = std::string(runtimeDir) + "/" + safeName;
    return;
  }
  // The temporary folder is shared by every user: the guard lives in a
  // folder of the user's own inside it.
  folder_ = TemporaryFolder() + "/kx-guard-" + std::to_string(::getuid());
  path_ = folder_ + "/" + safeName;
}

SingleRunGuard::~SingleRunGuard() { Release(); }

bool SingleRunGuard::TryAcquire() {
  if (fd_ >= 0) return true;
  problem_.clear();
  if (!folder_.empty()) {
    problem_ = PrepareFolder(folder_);
    if (!problem_.empty()) return false;
  }
  const int fd = OpenLockFile(path_, problem_);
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
