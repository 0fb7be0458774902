// The report of one suite run: folders, entries, META tags, counts and the
// assembly of the HTML report.
#include <benchcore/TestSuiteLog.h>

#include "report/PageJournal.h"
#include "report/ReportFile.h"

#include <corekit/exceptions.h>
#include <corekit/formatting.h>
#include <corekit/time_strings.h>
#include <platform/clock.h>
#include <platform/utf.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Guards g_stemDirectory, the reports folder shared by every suite. The first suite built sets it
// and later ones reuse it until TestSuiteLogCleanup, so a changed XDG_DOCUMENTS_DIR takes effect
// only after that.
std::mutex g_stemLock;
std::unique_ptr<CSafeString> g_stemDirectory;

// Guards the two names below, which replace the system's host and logon name while
// SetWorkstationForTesting has them set. An unset optional means that the system is asked.
std::mutex g_identityLock;
std::optional<std::string> g_testHost;
std::optional<std::string> g_testUser;

constexpr int kMaxSameSecondReports = 1000;
// The file in the temp folder that holds the pages of every entry.
constexpr const char* kPagesFileName = "Pages.html";
constexpr size_t kMaxFileNameBytes = 255;  // NAME_MAX of the usual file systems
constexpr size_t kMaxUserNameLength = 50;  // longer logon names show as empty

// Takes HOME only when it is an absolute path, then the effective user's entry in the password
// database under the same condition, and returns an empty string when neither serves.
// DocumentsFolder throws on the empty string, so reports never land relative to the current
// directory.
std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return std::string();
}

// The user's Documents folder: XDG_DOCUMENTS_DIR, else ~/Documents.
fs::path DocumentsFolder() {
  const char* xdg = std::getenv("XDG_DOCUMENTS_DIR");
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  const std::string home = HomeFolder();
  if (!home.empty()) return fs::path(home) / "Documents";
  ThrowFormattedException<KXException>("Can't retrieve Documents folder path.  Status = %d", -1);
}

// A folder name from outside text that stays one level below its parent:
// separators and the characters no file name holds become hyphens, and a
// name of dots only ("." or "..") has its dots turned into hyphens too.
std::string SafeFolderName(const char* text) {
  std::string name = text != nullptr ? text : "";
  CTestSuiteLog::SanitizeFileName(name);
  if (!name.empty() && name.find_first_not_of('.') == std::string::npos) {
    for (char& c : name) c = '-';
  }
  // Null or empty text gives an empty name, and the constructor then leaves that folder level out.
  return CTestSuiteLog::FitFileName(name, "");
}

std::string HostName() {
  {
    std::lock_guard<std::mutex> lock(g_identityLock);
    if (g_testHost) return *g_testHost;
  }
  // Zeroed and passed one byte short, so the name ends in a null byte even when gethostname
  // truncates it.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

std::string LogonName() {
  {
    std::lock_guard<std::mutex> lock(g_identityLock);
    if (g_testUser) return g_testUser->size() > kMaxUserNameLength ? std::string() : *g_testUser;
  }
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return std::string();
  }
  const std::string name = found->pw_name;
  return name.size() > kMaxUserNameLength ? std::string() : name;
}

std::string FromWide(const char16_t* text) {
  return text != nullptr ? kx::platform::Utf16ToUtf8(std::u16string_view(text)) : std::string();
}

// Builds one line of the summary. The value goes in as it stands, because ResultValue passes a
// link; callers escape plain text themselves.
std::string SummaryLine(const char* label, const std::string& value, bool red = false) {
  std::string line = "\t<DIV";
  if (red) line += " style='color:#FF0000'";
  line += "><STRONG>";
  line += label;
  line += "</STRONG>: ";
  line += value;
  line += "<BR></DIV>\n";
  return line;
}

constexpr const char* kStyleSheet =
    "\t<STYLE type='text/css'>\n\t\tBODY { background-color: #DFDFDF; }\n"
    "\t\t.dm_display\n\t\t{\n\t\t    color: Navy;\n\t\t    font-family: monospace;\n\t\t    background-color: "
    "White;\n\t\t    border-width: 3px;\n\t\t    border-style: outset;\n\t\t}\n\n"
    "\t\t#suite-output\n\t\t{\n\t\t    background-color: #FFFFDD;\n\t\t    border: ridge 3px #FFFFDD;\n\t\t    "
    "border-collapse: collapse;\n\t\t    padding: 0;\n\t\t    margin: 0;\n\t\t    empty-cells: hide\n\t\t}\n\n"
    "\t\t#test-header\n\t\t{\n\t\t    font-weight: bold;\n\t\t    font-size: large;\n\t\t    border-top: ridge 2px "
    "#FFFFDD;\n\t\t    border-bottom: ridge 2px #FFFFDD;\n\t\t    padding: 0;\n\t\t    margin: 0;\n\t\t}\n\n"
    "\t\t.test-pass, .test-fail\n\t\t{\n\t\t    float: right;\n\t\t    border-left: ridge 2px #FFFDD;\n\t\t    "
    "min-width: 6em;\n\t\t}\n\n"
    "\t\t.test-pass { background-color: #00FF00; }\n\t\t.test-fail { background-color: #FF8888; }\n\n"
    "\t\t.test-details\n\t\t{\n\t\t    clear: both;\n\t\t    font-family: monospace;\n\t\t    padding: 0;\n\t\t    "
    "margin: 0;\n\t\t    empty-cells: hide;\n\t\t}\n\n"
    "\t\t.label\n\t\t{\n\t\t    float: left;\n\t\t    width: 6em;\n\t\t}\n\n"
    "\t\t.content\n\t\t{\n\t\t    white-space: pre-wrap;\n\t\t    margin-left: 7em;\n\t\t}\n\n"
    "\t\t.err_log, .warn_log\n\t\t{\n\t\t    color: Red;\n\t\t}\n\n"
    "\t\t.err_log { font-weight: bold; }\n\n"
    "\t\t.unexpected_log\n\t\t{\n\t\t    color: Red;\n\t\t    background-color: Yellow;\n\t\t    font-weight: "
    "bold;\n\t\t    font-style: italic;\n\t\t}\n\t</STYLE>\n";

}  // namespace

// ---- names and folders ---------------------------------------------------------

void CTestSuiteLog::SanitizeFileName(std::string& name) {
  for (char& c : name) {
    // strchr also finds the terminating null of its list, so without the first test a null byte in
    // the name would become a hyphen. Each replacement is one byte for one, which leaves the
    // length as it was.
    if (c != '\0' && std::strchr("/\\:*?\"<>|", c) != nullptr) c = '-';
  }
}

// Joins head and tail, and shortens only the head when the two are over 255 bytes together. The
// mark is a tilde and eight hex digits, 9 bytes. A 300-byte stem with the 27-byte tail of a report
// name keeps 255 - 27 - 9 = 219 bytes, and the hash helps to tell apart long names that begin
// alike.
std::string CTestSuiteLog::FitFileName(std::string_view head, std::string_view tail) {
  if (head.size() + tail.size() <= kMaxFileNameBytes) return std::string(head) + std::string(tail);
  // FNV-1a over the whole head: the same long name always gets the same mark.
  uint32_t hash = 2166136261u;
  for (const char c : head) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  char mark[10];
  std::snprintf(mark, sizeof mark, "~%08x", hash);
  const size_t room = kMaxFileNameBytes - std::min(tail.size(), kMaxFileNameBytes - 9) - 9;
  size_t keep = std::min(room, head.size());
  // Never cut a UTF-8 character in two.
  while (keep > 0 && (static_cast<uint8_t>(head[keep]) & 0xC0) == 0x80) --keep;
  return std::string(head.substr(0, keep)) + mark + std::string(tail);
}

// Makes the run folder and its temp folder and works out the file names, but opens no file: the
// pages file is created when the first entry is opened. A folder that cannot be made ends in an
// exception, so a suite that exists had both folders when it was built.
CTestSuiteLog::CTestSuiteLog(const char* stem, const char* applicationName, const char* dutFolder,
                             bool hasTestsToRun, const char* title)
    : m_HasTestsToRun(hasTestsToRun), m_Title(title) {
  std::string sanitizedStem = stem != nullptr ? stem : "";
  SanitizeFileName(sanitizedStem);
  m_LogFileNameStem = CSafeString(sanitizedStem.c_str());
  const std::string time = MakeCurrentTimeString("%Y-%m-%d %H-%M-%S").c_str();

  const fs::path reports = DocumentsFolder() / "Orvane Test Suite" / "KX Reports";
  fs::path parent;
  {
    std::lock_guard<std::mutex> lock(g_stemLock);
    if (!g_stemDirectory) g_stemDirectory = std::make_unique<CSafeString>(reports.string().c_str());
    parent = fs::path(g_stemDirectory->c_str());
  }
  if (const std::string dut = SafeFolderName(dutFolder); !dut.empty()) parent /= dut;
  if (const std::string application = SafeFolderName(applicationName); !application.empty()) parent /= application;

  std::error_code ec;
  // An error here stays in ec, so the loop below does not start and the failure is reported in one
  // place.
  fs::create_directories(parent, ec);
  // The run folder is made anew; a report of the same second for the same
  // folders takes the next free "(n)" so that neither run loses its report.
  std::string stamp = time;
  fs::path runFolder = parent / stamp;
  bool created = false;
  for (int attempt = 1; !ec && attempt <= kMaxSameSecondReports; ++attempt) {
    stamp = attempt == 1 ? time : time + " (" + std::to_string(attempt) + ")";
    runFolder = parent / stamp;
    // An existing folder gives false without an error, which moves on to the next number; a real
    // error fills ec and ends the loop. After two earlier runs in the same second, the stamps
    // tried are the plain time, then "(2)", then "(3)".
    created = fs::create_directory(runFolder, ec);
    if (created) break;
  }
  const fs::path temp = runFolder / "temp";
  if (created) created = fs::create_directory(temp, ec);
  if (!created) {
    // The code is 0 when all 1000 names were taken, because no call failed then.
    const int code = ec ? ec.value() : 0;
    ThrowFormattedException<KXRunTimeException>("Error creating temporary log directory: %s.\nError code: %d (%s)",
                                                runFolder.string().c_str(), code, std::strerror(code));
  }
  // The stamp holds the "(n)" as well, so the folder, the log name and the report file name agree.
  m_DateStamp = CSafeString(stamp.c_str());
  m_LogFileName = CSafeString((sanitizedStem + " - " + stamp).c_str());
  // A suite name longer than a file name may be still gets its report; the
  // report shows the log's name whole.
  m_ReportFileName = FitFileName(sanitizedStem, " - " + stamp + ".html");
  m_LogDirectoryName = CSafeString(runFolder.string().c_str());
  m_TempDirectoryName = CSafeString(temp.string().c_str());
  m_Pages = std::make_shared<kx::benchcore::CPageJournal>((temp / kPagesFileName).string().c_str());
}

CTestSuiteLog::~CTestSuiteLog() {
  for (CTestLog& log : m_TestLogs) {
    try {
      // An entry that shares the suite's journal is only marked closed here. The file itself is
      // closed by the journal when its last owner lets go of it.
      log.Close();
    } catch (...) {
      break;  // the remaining entries close themselves when destroyed
    }
  }
}

CTestLog& CTestSuiteLog::AddTestLog(const char* name) {
  // Taken before the entry is added, so the anchors count up from anchor_1 and the entry at index
  // 0 carries that one.
  const int number = static_cast<int>(m_TestLogs.size()) + 1;
  CTestLog& log = m_TestLogs.emplace_back(CTestLog(name, m_Pages, number));
  log.Open();
  return log;
}

CTestLog* CTestSuiteLog::CurrentTestLog() { return m_TestLogs.empty() ? nullptr : &m_TestLogs.back(); }

// ---- META tags and the record ---------------------------------------------------

void CTestSuiteLog::AddMeta(const std::string& name, const std::string& content) {
  // Both parts sit in single quotes, so they are escaped as attributes. The tag is built before
  // the lock, which then covers only the insertion.
  std::string tag = "name='" + SanitizeHTMLAttribute(name) + "' content='" + SanitizeHTMLAttribute(content) + "'";
  std::lock_guard<std::mutex> lock(m_MetaLock);
  m_MetaTags.push_back(std::move(tag));
}

std::vector<std::string> CTestSuiteLog::MetaTags() const {
  std::lock_guard<std::mutex> lock(m_MetaLock);
  return m_MetaTags;
}

void CTestSuiteLog::SetSuiteName(const char* name) {
  m_SuiteName = CSafeString(name);
  AddMeta("Suite-Name", m_SuiteName.c_str());
}

void CTestSuiteLog::SetOSVersion(const char* text) { m_OSVersion = CSafeString(text); }
void CTestSuiteLog::DUTInfoTID(const char16_t* text) { m_TID = CSafeString(FromWide(text).c_str()); }
void CTestSuiteLog::DUTInfoRoomNumber(const char16_t* text) { m_RoomNumber = CSafeString(FromWide(text).c_str()); }
void CTestSuiteLog::DUTInfoTestBed(const char16_t* text) { m_TestBed = CSafeString(FromWide(text).c_str()); }
void CTestSuiteLog::DUTInfoComments(const char16_t* text) { m_Comments = CSafeString(FromWide(text).c_str()); }

void CTestSuiteLog::SetAbortedByUser() {
  m_AbortedByUser = true;
  if (CTestLog* current = CurrentTestLog()) current->SetAbortedByUser();
}

// ---- counts ---------------------------------------------------------------------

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

bool CTestSuiteLog::is_test(const CTestLog& log) { return log.IsActualTest(); }

// An entry that is not an actual test never counts as failed here, though its aborts and failures
// still count in SuitePassed.
bool CTestSuiteLog::is_failed(const CTestLog& log) { return log.IsActualTest() && !TestStatusPassed(log.TestStatus()); }

uint32_t CTestSuiteLog::TestCount() const {
  uint32_t n = 0;
  for (const CTestLog& log : m_TestLogs) n += is_test(log) ? 1 : 0;
  return n;
}

uint32_t CTestSuiteLog::FailedTestCount() const {
  uint32_t n = 0;
  for (const CTestLog& log : m_TestLogs) n += is_failed(log) ? 1 : 0;
  return n;
}

uint32_t CTestSuiteLog::PassedTestCount() const { return TestCount() - FailedTestCount(); }

// Goes by the abort and failure counts of all entries, not by their status. A suite without
// entries passes.
bool CTestSuiteLog::SuitePassed() const {
  uint32_t sum = 0;
  for (const CTestLog& log : m_TestLogs) sum += log.AbortCount() + log.FailureCount();
  return sum == 0;
}

// ---- vendor info file -------------------------------------------------------------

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

// ---- the report ---------------------------------------------------------------------

const char* CTestSuiteLog::GetAnchorForNextFailure(size_t first, size_t last) const {
  // Looks at the indexes from first up to but not including last. The pointer belongs to the
  // entry's anchor and is valid only while that entry stays in place and unchanged.
  for (size_t i = first; i < last && i < m_TestLogs.size(); ++i) {
    if (is_failed(m_TestLogs[i])) return m_TestLogs[i].Anchor().c_str();
  }
  return nullptr;
}

std::vector<const char*> CTestSuiteLog::AnchorsOfNextFailures() const {
  // One pass from the end: asking GetAnchorForNextFailure for every entry
  // would read the rest of the run for each, quadratic in the run's size.
  std::vector<const char*> anchors(m_TestLogs.size(), nullptr);
  const char* next = nullptr;
  for (size_t i = m_TestLogs.size(); i-- > 0;) {
    // Stored before the entry itself is looked at, so a failed test links to the failure after it,
    // not to itself. If the second and fourth of four tests failed, the result is anchor_2,
    // anchor_4, anchor_4 and null.
    anchors[i] = next;
    if (is_failed(m_TestLogs[i])) next = m_TestLogs[i].Anchor().c_str();
  }
  return anchors;
}

void CTestSuiteLog::SetTestsThatPointToOtherTests() {
  for (size_t i = 1; i < m_TestLogs.size(); ++i) {
    if (is_failed(m_TestLogs[i])) m_TestLogs[i].PointsToFailedTest(true);
  }
}

std::string CTestSuiteLog::GetMetaTags() const {
  std::string text;
  for (const std::string& tag : MetaTags()) text += "\t<META " + tag + " />\n";
  return text;
}

std::string CTestSuiteLog::DisplayMetaTags(bool show) const {
  const std::vector<std::string> tags = MetaTags();
  if (!show || tags.empty()) return std::string();
  std::string text = "\n<DIV class='dm_display'>";
  for (const std::string& tag : tags) text += "\t" + tag + "<BR>\n";
  text += "</DIV><BR>\n";
  return text;
}

std::string CTestSuiteLog::ResultValue() const {
  // A run the engine did not call passed (cancelled, not executed, a failure
  // no entry counted) never reads "passed", whatever the entries count.
  std::string word = m_RunResult;
  // Lower case makes "Passed" and "passed" equal. The unsigned char keeps bytes above 0x7F from
  // reaching tolower as negative values, which it does not accept.
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool runPassed = word.empty() || word == "passed" || word == "completed";
  if (runPassed && SuitePassed()) return "passed";
  // Links to the first failed test. A run that failed without one, such as a cancelled run, gets
  // the plain word.
  if (const char* anchor = GetAnchorForNextFailure(0, m_TestLogs.size())) {
    return "<A href='#" + SanitizeHTMLAttribute(anchor) + "'>failed</A>";
  }
  return "failed";
}

// Builds everything up to the first entry. The document, its body and the suite-output block are
// left open, and ReportTail closes them. Tags and counts are read at the time of the call, so they
// must be complete before it.
std::string CTestSuiteLog::ReportHead() const {
  std::string head = "<HTML><HEAD>\n";
  head += "\t<META http-equiv=\"X-UA-Compatible\" content=\"IE=edge\" />\n";
  head += "\t<META charset=\"UTF-8\" />\n";
  head += kStyleSheet;
  head += "\t<TITLE>" + SanitizeHTML(m_LogFileName.c_str()) + "</TITLE>\n";
  head += GetMetaTags();
  head += "</HEAD>\n<BODY><DIV id='suite-summary'>\n";

  // One reading of the clock serves both DATE and TIME, so they cannot fall on different sides of
  // midnight. It is the time of writing the report, while the log name carries the time the suite
  // was created.
  const KxTimePoint now{std::chrono::seconds(kx::platform::WallTime())};
  head += SummaryLine("APPLICATION", SanitizeHTML(m_Title.c_str()), !m_ReleaseBuild);
  head += SummaryLine("TEST SUITE", SanitizeHTML(m_SuiteName.c_str()));
  head += SummaryLine("OPERATING SYSTEM", SanitizeHTML(m_OSVersion.c_str()));
  head += SummaryLine("WORKSTATION", SanitizeHTML(HostName()));
  head += SummaryLine("DATE", MakeTimeString("%A, %B %d, %Y", now).c_str());
  head += SummaryLine("TIME", MakeTimeString("%I:%M:%S %p", now).c_str());
  head += SummaryLine("OPERATOR", SanitizeHTML(LogonName()));
  if (m_DUTInfoExists) {
    const struct {
      const char* label;
      const CSafeString& value;
    } dut[] = {{"TEST ID NUMBER (TID)", m_TID},
               {"TEST-BED", m_TestBed},
               {"ROOM NUMBER", m_RoomNumber},
               {"COMMENTS", m_Comments}};
    for (const auto& line : dut) {
      if (line.value.c_str()[0] != '\0') head += SummaryLine(line.label, SanitizeHTML(line.value.c_str()));
    }
  }
  head += SummaryLine("NUMBER OF TESTS", std::to_string(TestCount()));
  head += SummaryLine("LOG NAME", SanitizeHTML(m_LogFileName.c_str()));
  head += SummaryLine("RESULT", ResultValue());
  head += "<HR>\n</DIV>\n<BR>";
  const char* extended = std::getenv("KX_SHOW_EXTENDED_SUMMARY");
  head += DisplayMetaTags(extended != nullptr && extended[0] != '\0');
  head += "<BR>\n<DIV id='suite-output'>\n";
  return head;
}

std::string CTestSuiteLog::ReportTail() { return "</DIV>\n</BODY></HTML>\n"; }

std::string CTestSuiteLog::GetReportFilePath() const {
  return (fs::path(m_LogDirectoryName.c_str()) / m_ReportFileName).string();
}

// Writes the report in one pass: the head, then the heading and page of each entry, then the tail.
// Failures to write the report or read a page come as exceptions, so the result is true whenever
// it returns. The pages are read from the temp folder, so this has to come before
// AttemptDeleteTempFiles.
bool CTestSuiteLog::CreateReportFile() {
  // Added before ReportHead is called, or these tags would be missing from the report.
  AddMeta("Log-Name", std::string(m_LogFileName.c_str()) + ".html");
  AddMeta("Test-Count", std::to_string(TestCount()));

  kx::benchcore::CReportWriter report(GetReportFilePath());
  // Has to run before the headings are built, since AppendTestHeader reads the marks.
  SetTestsThatPointToOtherTests();
  report.Append(ReportHead());
  const std::vector<const char*> nextFailures = AnchorsOfNextFailures();
  std::string heading;
  std::string page;
  // One reader for all entries, so a block read for one also serves those behind it.
  kx::benchcore::CPageReader pages(m_Pages);
  for (size_t i = 0; i < m_TestLogs.size(); ++i) {
    const CTestLog& entry = m_TestLogs[i];
    heading.clear();
    entry.AppendTestHeader(heading, nextFailures[i]);
    // Already has CR LF line ends; the pieces with bare line feeds go through Append.
    report.AppendRaw(heading);
    report.Append("<DIV class='test-details'>\n");
    page.clear();
    entry.AppendPageText(page, pages);
    report.CopyPage(page);
    report.Append("</DIV>\n");
  }
  report.Append(ReportTail());
  // Needed on success: the writer's destructor closes the file without writing what is still in
  // memory.
  report.Close();
  return true;
}

void CTestSuiteLog::AttemptDeleteTempFiles() {
  {
    // Given up: what is written after this has no file to go to.
    std::lock_guard<std::mutex> lock(kx::benchcore::PageLock());
    // The journal keeps its path and size, so reads can reopen the file until it is removed below.
    // A line written to an open entry after this fails with EBADF and marks that entry as failed.
    m_Pages->Close();
  }
  std::error_code ignored;
  fs::remove_all(fs::path(m_TempDirectoryName.c_str()), ignored);
}

// ---- class-wide ---------------------------------------------------------------------

const CSafeString* CTestSuiteLog::GetStemDirectory() {
  // Null before the first suite and after the cleanup. The lock covers only the lookup; the
  // pointer is valid until TestSuiteLogCleanup destroys the string.
  std::lock_guard<std::mutex> lock(g_stemLock);
  return g_stemDirectory.get();
}

void CTestSuiteLog::TestSuiteLogCleanup() {
  std::lock_guard<std::mutex> lock(g_stemLock);
  g_stemDirectory.reset();
}

void CTestSuiteLog::SetWorkstationForTesting(const char* host, const char* user) {
  // A null argument takes that override away, and HostName or LogonName asks the system again.
  std::lock_guard<std::mutex> lock(g_identityLock);
  g_testHost = host != nullptr ? std::optional<std::string>(host) : std::nullopt;
  g_testUser = user != nullptr ? std::optional<std::string>(user) : std::nullopt;
}
