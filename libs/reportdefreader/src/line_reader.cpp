// Bounded line reading of the usage-table files.
#include "line_reader.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace reportdef {

LineReader::~LineReader() {
  if (m_fd >= 0) ::close(m_fd);
}

bool LineReader::Open(const std::string& path) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (m_fd < 0) return false;
  struct stat status {};
  if (::fstat(m_fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(m_fd);
    m_fd = -1;
    return false;
  }
  m_pos = m_len = 0;
  m_pending = -1;
  return true;
}

int LineReader::Get() {
  if (m_pending >= 0) {
    const int byte = m_pending;
    m_pending = -1;
    return byte;
  }
  if (m_pos == m_len) {
    if (m_fd < 0) return -1;
    ssize_t got;
    do {
      got = ::read(m_fd, m_buffer, sizeof(m_buffer));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return -1;
    m_pos = 0;
    m_len = static_cast<std::size_t>(got);
  }
  return static_cast<unsigned char>(m_buffer[m_pos++]);
}

void LineReader::SkipRestOfLine() {
  int byte;
  do {
    byte = Get();
  } while (byte >= 0 && byte != '\r' && byte != '\n');
}

bool LineReader::Next(std::string& line) {
  line.clear();
  int byte = Get();
  while (byte == '\r' || byte == '\n') byte = Get();
  if (byte < 0) return false;
  // A NUL or an over-long line ends the text; what follows up to the line end
  // belongs to the same line and is dropped, so reading always moves on.
  while (true) {
    if (byte < 0 || byte == '\r' || byte == '\n') return true;
    if (byte == 0) break;
    if (line.size() == m_maxChars) {
      m_pending = byte;
      break;
    }
    line.push_back(static_cast<char>(byte));
    byte = Get();
  }
  SkipRestOfLine();
  return true;
}

}  // namespace reportdef
