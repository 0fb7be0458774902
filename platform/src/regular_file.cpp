#include <platform/regular_file.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace kx::platform {
namespace {

std::string ErrnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string TooLarge(uint64_t limitBytes) { return "larger than " + std::to_string(limitBytes) + " bytes"; }

class Descriptor {
 public:
  explicit Descriptor(int fd) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace

namespace {

// Reads the regular file at `path` into `content`, at most `limitBytes` of
// it: with `cut` the rest is left unread, otherwise a larger file is refused.
FileRead ReadBounded(const std::string& path, uint64_t limitBytes, bool cut, std::string& content, std::string& why) {
  content.clear();
  // A device is never opened at all (opening some has effects of its own).
  struct stat named {};
  if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
    why = "not a regular file";
    return FileRead::kNotRegular;
  }
  // Opened without blocking, so that a pipe with no writer cannot hold the
  // caller; anything but a regular file is refused right after.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    why = ErrnoText(errno);
    return FileRead::kUnreadable;
  }
  const Descriptor file(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    why = ErrnoText(errno);
    return FileRead::kUnreadable;
  }
  if (!S_ISREG(status.st_mode)) {
    why = "not a regular file";
    return FileRead::kNotRegular;
  }
  if (!cut && static_cast<uint64_t>(status.st_size) > limitBytes) {
    why = TooLarge(limitBytes);
    return FileRead::kTooLarge;
  }
  content.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(status.st_size), limitBytes)));
  char chunk[16384];
  for (;;) {
    const uint64_t room = limitBytes - content.size();
    const size_t asked = cut ? static_cast<size_t>(std::min<uint64_t>(sizeof chunk, room)) : sizeof chunk;
    if (asked == 0) return FileRead::kRead;
    const ssize_t got = ::read(fd, chunk, asked);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      why = ErrnoText(errno);
      content.clear();
      return FileRead::kUnreadable;
    }
    if (got == 0) return FileRead::kRead;
    // The file may grow while it is read: the bound holds for what is read.
    if (content.size() + static_cast<size_t>(got) > limitBytes) {
      why = TooLarge(limitBytes);
      content.clear();
      return FileRead::kTooLarge;
    }
    content.append(chunk, static_cast<size_t>(got));
  }
}

}  // namespace

FileRead ReadRegularFile(const std::string& path, uint64_t limitBytes, std::string& content, std::string& why) {
  return ReadBounded(path, limitBytes, false, content, why);
}

FileRead ReadRegularFilePrefix(const std::string& path, uint64_t limitBytes, std::string& content, std::string& why) {
  return ReadBounded(path, limitBytes, true, content, why);
}

}  // namespace kx::platform
