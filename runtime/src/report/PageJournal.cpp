/*
 * Keeps the pages of a run in one append-only file and reads them back by offset. The journal
 * tracks the file size itself: opening takes it from the file, and an append reports the old size
 * as the start of its bytes before adding what was written, so the offsets hold only while nobody
 * else appends to the file. The reader sits on top of the journal and caches one block for ranges
 * that follow each other. Neither class locks, so callers serialize their calls through the one
 * process-wide mutex.
 */
#include "report/PageJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kx::benchcore {

namespace {

constexpr size_t kPageReadBlock = 1u << 20;

bool ReadFully(int fd, uint64_t offset, size_t length, char* out) {
  while (length > 0) {
    const ssize_t got = ::pread(fd, out, length, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) {
      errno = EIO;  // the file holds fewer bytes than were written to it
      return false;
    }
    out += got;
    offset += static_cast<uint64_t>(got);
    length -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

std::mutex& PageLock() {
  static std::mutex lock;
  return lock;
}

CPageJournal::~CPageJournal() {
  if (m_Fd >= 0) ::close(m_Fd);
}

bool CPageJournal::Open() {
  if (m_Fd >= 0) return true;
  const int fd = ::open(m_Path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // close may change errno, so the fstat error is kept for the caller.
    const int error = errno;
    ::close(fd);
    errno = error;
    return false;
  }
  m_Fd = fd;
  m_Size = static_cast<uint64_t>(info.st_size);
  return true;
}

bool CPageJournal::Close() {
  if (m_Fd < 0) return true;
  const int fd = m_Fd;
  m_Fd = -1;
  return ::close(fd) == 0;
}

size_t CPageJournal::Append(std::string_view bytes, uint64_t& offset) {
  offset = m_Size;
  if (m_Fd < 0) {
    errno = EBADF;
    return 0;
  }
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t put = ::write(m_Fd, bytes.data() + written, bytes.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (put == 0) {
      errno = EIO;
      break;
    }
    written += static_cast<size_t>(put);
  }
  // A partial write counts too, or the next offset would point before its own bytes.
  m_Size += written;
  return written;
}

bool CPageJournal::Read(uint64_t offset, size_t length, char* out) {
  // Subtracting cannot wrap once offset is known to be at most m_Size, whereas offset + length
  // could. With 100 bytes in the file, offset 60 and length 50 fail because 50 > 40.
  if (offset > m_Size || length > m_Size - offset) {
    errno = EINVAL;
    return false;
  }
  if (m_Fd >= 0) return ReadFully(m_Fd, offset, length, out);
  // Closed (the pages were given up): what is still on disk is read.
  const int fd = ::open(m_Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool read = ReadFully(fd, offset, length, out);
  const int error = errno;
  ::close(fd);
  errno = error;
  return read;
}

CPageReader::CPageReader(std::shared_ptr<CPageJournal> journal) : m_Journal(std::move(journal)) {}

bool CPageReader::Append(uint64_t offset, size_t length, std::string& out) {
  if (length == 0) return true;
  const uint64_t blockEnd = m_BlockOffset + m_Block.size();
  if (offset < m_BlockOffset || offset > blockEnd || offset + length > blockEnd) {
    if (length >= kPageReadBlock) {
      // Larger than a block: straight into its place.
      const size_t at = out.size();
      out.resize(at + length);
      if (m_Journal->Read(offset, length, out.data() + at)) return true;
      out.resize(at);
      return false;
    }
    // The next block, from here on (no further than the file goes).
    const uint64_t available = m_Journal->Size() > offset ? m_Journal->Size() - offset : 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(available, kPageReadBlock));
    // A range past the end of the file still gets its full length here, so the journal's bounds
    // check refuses it.
    m_Block.resize(std::max(want, length));
    m_BlockOffset = offset;
    if (!m_Journal->Read(offset, m_Block.size(), m_Block.data())) {
      // An empty block matches no later range, so half-read bytes are never served.
      m_Block.clear();
      return false;
    }
  }
  out.append(m_Block, static_cast<size_t>(offset - m_BlockOffset), length);
  return true;
}

}  // namespace kx::benchcore
