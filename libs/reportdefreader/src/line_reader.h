// Bounded line reading of the usage-table files.
#pragma once

#include <cstddef>
#include <string>

namespace reportdef {

class LineReader {
 public:
  explicit LineReader(std::size_t maxChars) : m_maxChars(maxChars) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Opens a regular file for reading; a pipe or device is refused, so that
  // opening never blocks.
  bool Open(const std::string& path);
  // The next line that is not empty: CR and LF end lines, a NUL ends the
  // line's text; a line is cut at maxChars and the rest of it dropped. False
  // at the end of the file.
  bool Next(std::string& line);

 private:
  int Get();  // the next byte, or -1 at the end (or on a read error)
  void SkipRestOfLine();

  std::size_t m_maxChars;
  int m_fd = -1;
  char m_buffer[4096];
  std::size_t m_pos = 0;
  std::size_t m_len = 0;
  int m_pending = -1;  // a byte read ahead and given back
};

}  // namespace reportdef
