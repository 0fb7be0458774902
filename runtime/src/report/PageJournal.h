// The pages of a run's entries, kept in one growing file.
//
// Every line an entry writes is appended to the file with one write and is in
// the file when Append returns, so the file holds every line written up to
// the moment the process died, each entry's head in front of its lines. An
// entry remembers where its bytes lie (CTestLog), and the report reads them
// back from here.
//
// Every call on a journal is made under PageLock().
#pragma once

#include <corekit/safe_string.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kx::benchcore {

// One lock for every entry's page, process-wide: lines from any thread land
// whole, one after another.
std::mutex& PageLock();

class CPageJournal {
 public:
  explicit CPageJournal(const char* path) : m_Path(path) {}
  ~CPageJournal();
  CPageJournal(const CPageJournal&) = delete;
  CPageJournal& operator=(const CPageJournal&) = delete;

  const CSafeString& Path() const { return m_Path; }
  bool IsOpen() const { return m_Fd >= 0; }

  // Opens the file for appending (created when missing; an existing file is
  // continued). False with errno set when it cannot be opened.
  bool Open();
  // Closes the file. False with errno set when closing failed.
  bool Close();
  // Appends `bytes` at the end of the file; `offset` is where they start.
  // Returns how many bytes reached the file: fewer than asked (errno set)
  // when writing failed.
  size_t Append(std::string_view bytes, uint64_t& offset);
  // Bytes in the file so far.
  uint64_t Size() const { return m_Size; }

  // Reads `length` bytes at `offset` into `out` (appended). False with errno
  // set when the file cannot be opened or read, or holds fewer bytes than
  // asked for.
  bool Read(uint64_t offset, size_t length, char* out);

 private:
  CSafeString m_Path;
  int m_Fd = -1;
  uint64_t m_Size = 0;
};

// Reads entries' bytes from a journal in order, a large block at a time: the
// report reads every entry in turn, and entries lie one after another.
class CPageReader {
 public:
  explicit CPageReader(std::shared_ptr<CPageJournal> journal);

  // Appends the `length` bytes at `offset` to `out`. False with errno set
  // when they cannot be read. Called under PageLock().
  bool Append(uint64_t offset, size_t length, std::string& out);
  const CPageJournal* Journal() const { return m_Journal.get(); }

 private:
  std::shared_ptr<CPageJournal> m_Journal;
  std::string m_Block;
  uint64_t m_BlockOffset = 0;
};

}  // namespace kx::benchcore
