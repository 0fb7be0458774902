// Writing the report file: text with CRLF line ends, gathered in memory and
// written in large blocks, and the copy of an entry's page into it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace kx::benchcore {

class CReportWriter {
 public:
  // Creates (or empties) the file. Throws std::ios_base::failure.
  explicit CReportWriter(std::string path);
  ~CReportWriter();
  CReportWriter(const CReportWriter&) = delete;
  CReportWriter& operator=(const CReportWriter&) = delete;

  // Text whose line feeds are stored as CR LF.
  void Append(std::string_view text);
  // Text already in its stored form.
  void AppendRaw(std::string_view text);
  // The lines of a page (its bytes as stored), without its empty lines and
  // its own head.
  void CopyPage(std::string_view page);
  // Writes what is left and closes the file. Throws std::ios_base::failure.
  void Close();

 private:
  void FlushIfLarge();
  void Flush();
  [[noreturn]] void Fail(const std::string& message, int error);

  std::string m_Path;
  std::FILE* m_File = nullptr;
  std::string m_Pending;
};

}  // namespace kx::benchcore
