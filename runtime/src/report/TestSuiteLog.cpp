// The report of one suite run: folders, entries, META tags and counts.
#include <benchcore/TestSuiteLog.h>

#include <corekit/exceptions.h>
#include <corekit/formatting.h>
#include <corekit/time_strings.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::mutex g_stemLock;
std::unique_ptr<CSafeString> g_stemDirectory;

// The user's Documents folder: XDG_DOCUMENTS_DIR, else ~/Documents.
fs::path DocumentsFolder() {
  const char* xdg = std::getenv("XDG_DOCUMENTS_DIR");
  if (xdg != nullptr && xdg[0] != '\0') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return fs::path(home) / "Documents";
  ThrowFormattedException<KXException>("Can't retrieve Documents folder path.  Status = %d", -1);
}

}  // namespace

void CTestSuiteLog::SanitizeFileName(std::string& name) {
  for (char& c : name) {
    if (std::strchr("/\\:*?\"<>|", c) != nullptr && c != '\0') c = '-';
  }
}

CTestSuiteLog::CTestSuiteLog(const char* stem, const char* applicationName, const char* dutFolder,
                             bool hasTestsToRun, const char* title)
    : m_Title(title), m_HasTestsToRun(hasTestsToRun) {
  std::string sanitizedStem = stem != nullptr ? stem : "";
  SanitizeFileName(sanitizedStem);
  m_LogFileNameStem = CSafeString(sanitizedStem.c_str());
  m_DateStamp = MakeCurrentTimeString("%Y-%m-%d %H-%M-%S");
  m_LogFileName = CSafeString((sanitizedStem + " - " + m_DateStamp.c_str()).c_str());

  const fs::path reports = DocumentsFolder() / "Orvane Test Suite" / "KX Reports";
  fs::path runFolder;
  {
    std::lock_guard<std::mutex> lock(g_stemLock);
    if (!g_stemDirectory) g_stemDirectory = std::make_unique<CSafeString>(reports.string().c_str());
    runFolder = fs::path(g_stemDirectory->c_str());
  }
  if (dutFolder != nullptr && dutFolder[0] != '\0') {
    std::string dut = dutFolder;
    SanitizeFileName(dut);
    runFolder /= dut;
  }
  runFolder /= applicationName != nullptr ? applicationName : "";
  runFolder /= m_DateStamp.c_str();
  m_LogDirectoryName = CSafeString(runFolder.string().c_str());

  const fs::path temp = runFolder / "temp";
  std::error_code ec;
  fs::create_directories(runFolder, ec);
  bool created = false;
  if (!ec) created = fs::create_directory(temp, ec);
  if (!created) {
    const int code = ec ? ec.value() : 0;
    ThrowFormattedException<KXRunTimeException>("Error creating temporary log directory: %s.\nError code: %d (%s)",
                                                runFolder.string().c_str(), code, std::strerror(code));
  }
  m_TempDirectoryName = CSafeString(temp.string().c_str());
}

CTestSuiteLog::~CTestSuiteLog() {
  for (CTestLog& log : m_TestLogs) {
    try {
      log.Close();
    } catch (...) {
      break;  // the remaining entries close themselves when destroyed
    }
  }
}

CTestLog& CTestSuiteLog::AddTestLog(const char* name) {
  const int number = static_cast<int>(m_TestLogs.size()) + 1;
  const std::string page = (fs::path(m_TempDirectoryName.c_str()) / ("Test." + std::to_string(number) + ".html")).string();
  CTestLog& log = m_TestLogs.emplace_back(name, page.c_str(), number);
  log.Open();
  return log;
}

CTestLog* CTestSuiteLog::CurrentTestLog() { return m_TestLogs.empty() ? nullptr : &m_TestLogs.back(); }

void CTestSuiteLog::AddMeta(const std::string& name, const std::string& content) {
  std::string tag = "name='" + SanitizeHTML(name) + "' content='" + content + "'";
  std::lock_guard<std::mutex> lock(m_MetaLock);
  m_MetaTags.push_back(std::move(tag));
}

std::vector<std::string> CTestSuiteLog::MetaTags() const {
  std::lock_guard<std::mutex> lock(m_MetaLock);
  return m_MetaTags;
}

void CTestSuiteLog::SetAbortedByUser() {
  m_AbortedByUser = true;
  if (CTestLog* current = CurrentTestLog()) current->SetAbortedByUser();
}

void CTestSuiteLog::GetLogStats(uint32_t& aborts, uint32_t& failures, uint32_t& warnings, uint32_t& infos,
                                uint32_t& unknowns) const {
  aborts = failures = warnings = infos = unknowns = 0;
  for (const CTestLog& log : m_TestLogs) {
    aborts += log.AbortCount();
    failures += log.FailureCount();
    warnings += log.WarningCount();
    infos += log.InfoCount();
    unknowns += log.UnknownCount();
  }
}

uint32_t CTestSuiteLog::TestCount() const {
  uint32_t n = 0;
  for (const CTestLog& log : m_TestLogs) n += log.IsActualTest() ? 1 : 0;
  return n;
}

uint32_t CTestSuiteLog::FailedTestCount() const {
  uint32_t n = 0;
  for (const CTestLog& log : m_TestLogs) n += (log.IsActualTest() && !TestStatusPassed(log.TestStatus())) ? 1 : 0;
  return n;
}

uint32_t CTestSuiteLog::PassedTestCount() const { return TestCount() - FailedTestCount(); }

bool CTestSuiteLog::SuitePassed() const {
  uint32_t sum = 0;
  for (const CTestLog& log : m_TestLogs) sum += log.AbortCount() + log.FailureCount();
  return sum == 0;
}

CSafeString CTestSuiteLog::VifFileName() const {
  std::lock_guard<std::mutex> lock(m_VifLock);
  return m_VifFileName;
}

void CTestSuiteLog::VifFileName(basic_sv_wrapper<char> name) {
  CSafeString copy(name);
  std::lock_guard<std::mutex> lock(m_VifLock);
  m_VifFileName = std::move(copy);
}

std::optional<CSafeString> CTestSuiteLog::CopyToLogDir(basic_sv_wrapper<char> source, ECopyFailType failType) const {
  return KxCopyFile(source, basic_sv_wrapper<char>(m_LogDirectoryName.data(), m_LogDirectoryName.size()), failType);
}

const CSafeString* CTestSuiteLog::GetStemDirectory() {
  std::lock_guard<std::mutex> lock(g_stemLock);
  return g_stemDirectory.get();
}

void CTestSuiteLog::TestSuiteLogCleanup() {
  std::lock_guard<std::mutex> lock(g_stemLock);
  g_stemDirectory.reset();
}
