// The engine's own report writer: one HTML file per run from the entries'
// pages.
#include <planreader/engine/RunReport.h>

#include <benchcore/TestLog.h>
#include <benchcore/TestSuiteLog.h>

#include <filesystem>
#include <fstream>
#include <ios>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Pages are our own files, but a runaway test could still write a huge one:
// the report copies at most this much of each.
constexpr std::streamsize kMaxPageBytes = 64 * 1024 * 1024;

const char* StatusWord(const CTestLog& entry) {
  if (entry.AbortCount() > 0 || (entry.TestStatus() & TEST_STATUS_ABORT) != 0) return "Failed (Aborted)";
  if (entry.FailureCount() > 0 || (entry.TestStatus() & TEST_STATUS_FAIL) != 0) return "Failed";
  if (entry.WarningCount() > 0 || entry.TestStatus() == TEST_STATUS_WARNING) return "Passed (with warnings)";
  return "Passed";
}

void CopyPage(std::ostream& out, const std::string& path) {
  std::ifstream page(path, std::ios::binary);
  if (!page) return;
  std::string chunk(64 * 1024, '\0');
  std::streamsize left = kMaxPageBytes;
  while (left > 0 && page) {
    page.read(chunk.data(), std::min<std::streamsize>(left, static_cast<std::streamsize>(chunk.size())));
    const std::streamsize got = page.gcount();
    if (got <= 0) break;
    out.write(chunk.data(), got);
    left -= got;
  }
}

}  // namespace

IRunReport::~IRunReport() = default;

CBasicRunReport::CBasicRunReport() = default;
CBasicRunReport::~CBasicRunReport() = default;

void CBasicRunReport::SetSuiteName(CTestSuiteLog&, const std::string& name) { m_SuiteName = name; }

void CBasicRunReport::GenerateTempHeader(CTestLog&) {
  // The report wraps each page in its own section; a page needs no head.
}

bool CBasicRunReport::CreateReportFile(CTestSuiteLog& log) {
  const fs::path path = fs::path(log.GetLogDirectoryName().c_str()) / (std::string(log.GetLogFileName().c_str()) + ".html");
  std::ofstream out;
  out.exceptions(std::ios::failbit | std::ios::badbit);
  out.open(path, std::ios::binary | std::ios::trunc);

  uint32_t aborts = 0, failures = 0, warnings = 0, infos = 0, unknowns = 0;
  log.GetLogStats(aborts, failures, warnings, infos, unknowns);
  const std::string suite = SanitizeHTML(m_SuiteName);
  out << "<!DOCTYPE html>\n<HTML><HEAD><META charset='utf-8'><TITLE>" << suite << "</TITLE>\n";
  for (const std::string& meta : log.MetaTags()) out << "<META " << meta << ">\n";
  out << "</HEAD><BODY>\n<H1>" << suite << "</H1>\n";
  out << "<P>Tests run: " << log.TestCount() << ", passed: " << log.PassedTestCount()
      << ", failed: " << log.FailedTestCount() << (log.IsAbortedByUser() ? " (aborted by the operator)" : "")
      << "</P>\n";
  out << "<P>Lines: " << failures << " failures, " << aborts << " aborts, " << warnings << " warnings</P>\n";
  out << "<TABLE>\n";
  for (size_t i = 0; i < log.TestLogCount(); ++i) {
    const CTestLog& entry = log.TestLogAt(i);
    out << "<TR><TD><A href='#" << entry.Anchor().c_str() << "'>" << SanitizeHTML(entry.TestName().c_str())
        << "</A></TD><TD>" << (entry.IsActualTest() ? StatusWord(entry) : "") << "</TD></TR>\n";
  }
  out << "</TABLE>\n";
  for (size_t i = 0; i < log.TestLogCount(); ++i) {
    const CTestLog& entry = log.TestLogAt(i);
    out << "<H2 id='" << entry.Anchor().c_str() << "'>" << SanitizeHTML(entry.TestName().c_str()) << "</H2>\n";
    CopyPage(out, entry.TestFileName().c_str());
  }
  out << "</BODY></HTML>\n";
  out.close();
  m_ReportPath = path.string();
  return true;
}

void CBasicRunReport::AttemptDeleteTempFiles(CTestSuiteLog& log) {
  std::error_code ec;
  const fs::path temp(log.GetTempDirectoryName().c_str());
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}
