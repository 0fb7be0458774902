#include "report/ReportFile.h"

#include <benchcore/TestLog.h>

#include <cerrno>
#include <ios>
#include <system_error>

namespace kx::benchcore {

namespace {

constexpr size_t kFlushThreshold = 1u << 20;

// A page is read back as text: a CR LF pair is one line end.
std::string_view LineContent(std::string_view text, size_t start, size_t end, bool endsInLineFeed) {
  if (endsInLineFeed && end > start && text[end - 1] == '\r') --end;
  return text.substr(start, end - start);
}

}  // namespace

CReportWriter::CReportWriter(std::string path) : m_Path(std::move(path)) {
  m_File = std::fopen(m_Path.c_str(), "wb");
  if (m_File == nullptr) Fail("Unable to open report file " + m_Path + " for writing", errno);
  m_Pending.reserve(kFlushThreshold + (1u << 16));
}

CReportWriter::~CReportWriter() {
  if (m_File != nullptr) std::fclose(m_File);
}

void CReportWriter::Fail(const std::string& message, int error) {
  throw std::ios_base::failure(message, std::error_code(error, std::generic_category()));
}

void CReportWriter::Append(std::string_view text) {
  AppendWithCrlf(m_Pending, text);
  FlushIfLarge();
}

void CReportWriter::AppendRaw(std::string_view text) {
  m_Pending.append(text);
  FlushIfLarge();
}

void CReportWriter::CopyPage(std::string_view page) {
  // Empty lines are left out, and so is the page's own head (its first line),
  // but only when it is the head: a page written without one keeps every line.
  const std::string_view text = page;
  const std::string_view headPrefix = CTestLog::TempHeaderPrefix();
  bool firstLine = true;
  size_t start = 0;
  while (start < text.size()) {
    const size_t lineFeed = text.find('\n', start);
    const bool endsInLineFeed = lineFeed != std::string_view::npos;
    const size_t end = endsInLineFeed ? lineFeed : text.size();
    const std::string_view line = LineContent(text, start, end, endsInLineFeed);
    start = endsInLineFeed ? lineFeed + 1 : text.size();
    if (line.empty()) continue;
    const bool isHead = firstLine && line.substr(0, headPrefix.size()) == headPrefix;
    firstLine = false;
    if (isHead) continue;
    m_Pending.append(line);
    m_Pending += "\r\n";
  }
  FlushIfLarge();
}

void CReportWriter::FlushIfLarge() {
  if (m_Pending.size() >= kFlushThreshold) Flush();
}

void CReportWriter::Flush() {
  if (m_Pending.empty()) return;
  if (std::fwrite(m_Pending.data(), 1, m_Pending.size(), m_File) != m_Pending.size()) {
    Fail("Unable to write report file " + m_Path, errno);
  }
  m_Pending.clear();
}

void CReportWriter::Close() {
  Flush();
  std::FILE* file = m_File;
  m_File = nullptr;
  if (std::fclose(file) != 0) Fail("Unable to close report file " + m_Path, errno);
}

}  // namespace kx::benchcore
