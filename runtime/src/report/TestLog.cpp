// One entry of the report and its temporary page.
#include <benchcore/TestLog.h>

#include <platform/utf.h>

#include "report/PageJournal.h"

#include <cerrno>
#include <ios>
#include <mutex>
#include <string_view>
#include <string>
#include <system_error>
#include <utility>

using kx::benchcore::CPageJournal;
using kx::benchcore::CPageReader;
using kx::benchcore::PageLock;

namespace {

// Compares the whole status value, not single bits. Null makes Write leave out the class
// attribute, which is what happens for TEST_STATUS_INFO.
const char* ClassNameFor(TEST_STATUS status) {
  switch (status) {
    case 0:
      return "unexpected_log";
    case TEST_STATUS_WARNING:
      return "warn_log";
    case TEST_STATUS_ERROR:
    case TEST_STATUS_ABORT:
    case TEST_STATUS_FAIL:
      return "err_log";
    default:
      return nullptr;
  }
}

const char* LabelFor(TEST_STATUS status) {
  switch (status) {
    case 0:
      // Already escaped, because Write puts the label into the line as it is.
      return "&lt;UNKNOWN&gt;";
    case TEST_STATUS_INFO:
    case TEST_STATUS_ERROR:
      return "INFO";
    case TEST_STATUS_WARNING:
      return "WARNING";
    case TEST_STATUS_ABORT:
      return "ABORT";
    case TEST_STATUS_FAIL:
      return "FAIL";
    default:
      return "???";
  }
}

constexpr int64_t kTicksPerSecond = 10'000'000;

// Integer division drops the part of a second: 15,999,999 ticks become 1 * 10,000,000. Times
// stored this way differ by whole seconds, so the division in GetTestDuration leaves no remainder.
KxTimePoint WholeSeconds(const KxTimePoint& time) {
  return KxTimePoint(KxTimeTicks(time.time_since_epoch().count() / kTicksPerSecond * kTicksPerSecond));
}

}  // namespace

namespace {

// Escapes `text` for HTML into `out`; with `crlf` every line feed is also
// stored as CR LF (the form of a page's bytes).
void AppendEscaped(std::string& out, std::string_view text, bool singleQuote, bool crlf = false) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        // Attributes in the report are enclosed in single quotes, so a quote inside a value would
        // end it early. In element content it has no special meaning and stays as it is.
        if (singleQuote) {
          out += "&#39;";
          break;
        }
        out += c;
        break;
      case '\n':
        if (crlf) out += '\r';
        out += c;
        break;
      default:
        out += c;
    }
  }
}

// GenerateTempHeader writes this in front of the test's name, and CReportWriter::CopyPage compares
// the first line of a page with it to find the head. It must therefore stay free of line breaks
// and of anything that varies per entry, or the head would no longer be recognized and would end
// up in the report.
constexpr std::string_view kTempHeaderPrefix =
    "<META charset=\"UTF-8\" /><STYLE type='text/css'>.err_log, .warn_log { color: Red; }.err_log { font-weight: "
    "bold; }.label, .content { font-family: monospace; white-space: pre-line; }</STYLE><DIV style='font-weight: "
    "bold;display=inline;background-color:#DDDDDD'>";

}  // namespace

std::string SanitizeHTML(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, false);
  return out;
}

std::string SanitizeHTMLAttribute(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, true);
  return out;
}

// Every line feed gets a carriage return, even one that already has it: "a\r\nb" becomes
// "a\r\r\nb". Text must come in with bare line feeds and pass through here once.
void AppendWithCrlf(std::string& out, std::string_view text) {
  size_t start = 0;
  for (size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', start)) {
    out.append(text.data() + start, lf - start);
    out += "\r\n";
    start = lf + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

CTestLog::CTestLog(const char* name, const char* fileName, int number)
    : m_TestName(name),
      m_Pages(std::make_shared<CPageJournal>(fileName)),
      m_OwnPages(true),
      m_Anchor(("anchor_" + std::to_string(number)).c_str()) {}

CTestLog::CTestLog(const char* name, std::shared_ptr<CPageJournal> pages, int number)
    : m_TestName(name),
      m_Pages(std::move(pages)),
      m_Anchor(("anchor_" + std::to_string(number)).c_str()) {}

CTestLog::~CTestLog() {
  try {
    Close();
  } catch (...) {
    // A page that cannot be closed at destruction has nobody left to tell.
  }
}

// The source is left closed and without extents, so its destructor closes nothing and it claims no
// bytes of the file that now belongs to this entry.
CTestLog::CTestLog(CTestLog&& other) noexcept
    : m_TestName(std::move(other.m_TestName)),
      m_Pages(std::move(other.m_Pages)),
      m_FirstExtent(std::exchange(other.m_FirstExtent, Extent{0, 0})),
      m_MoreExtents(std::move(other.m_MoreExtents)),
      m_OwnPages(other.m_OwnPages),
      m_Anchor(std::move(other.m_Anchor)),
      m_AbortCount(other.m_AbortCount),
      m_FailureCount(other.m_FailureCount),
      m_WarningCount(other.m_WarningCount),
      m_InfoCount(other.m_InfoCount),
      m_UnknownCount(other.m_UnknownCount),
      m_StartTime(other.m_StartTime),
      m_StopTime(other.m_StopTime),
      m_IsOpen(std::exchange(other.m_IsOpen, false)),
      m_IsActualTest(other.m_IsActualTest),
      m_TestStatus(other.m_TestStatus),
      m_WriteFailed(other.m_WriteFailed),
      m_PointsToFailedTest(other.m_PointsToFailedTest),
      m_AbortedByUser(other.m_AbortedByUser) {}

CTestLog& CTestLog::operator=(CTestLog&& other) noexcept {
  if (this == &other) return *this;
  try {
    // The page held so far is closed before its journal is replaced. A failure is dropped because
    // the function is noexcept and a throw would end the process.
    Close();
  } catch (...) {
  }
  m_TestName = std::move(other.m_TestName);
  m_Pages = std::move(other.m_Pages);
  m_FirstExtent = std::exchange(other.m_FirstExtent, Extent{0, 0});
  m_MoreExtents = std::move(other.m_MoreExtents);
  m_OwnPages = other.m_OwnPages;
  m_Anchor = std::move(other.m_Anchor);
  m_AbortCount = other.m_AbortCount;
  m_FailureCount = other.m_FailureCount;
  m_WarningCount = other.m_WarningCount;
  m_InfoCount = other.m_InfoCount;
  m_UnknownCount = other.m_UnknownCount;
  m_StartTime = other.m_StartTime;
  m_StopTime = other.m_StopTime;
  m_IsOpen = std::exchange(other.m_IsOpen, false);
  m_IsActualTest = other.m_IsActualTest;
  m_TestStatus = other.m_TestStatus;
  m_WriteFailed = other.m_WriteFailed;
  m_PointsToFailedTest = other.m_PointsToFailedTest;
  m_AbortedByUser = other.m_AbortedByUser;
  return *this;
}

void CTestLog::FailWrite(const std::string& message, int errorCode) {
  // Set before the throw, so that later lines and heads are dropped quietly instead of throwing
  // again for each one.
  m_WriteFailed = true;
  throw std::ios_base::failure(message, std::error_code(errorCode, std::generic_category()));
}

void CTestLog::Open() {
  std::lock_guard<std::mutex> lock(PageLock());
  // Opening an open entry closes its own file first. A shared journal is left alone, since other
  // entries may still write to it.
  if (m_IsOpen) {
    m_IsOpen = false;
    if (m_OwnPages && m_Pages && !m_Pages->Close()) FailWrite("Internal error: unable to close temp file", errno);
  }
  // The pages file stays open from the first entry on: opening an entry
  // costs nothing more.
  if (!m_Pages) FailWrite("Internal Error: Couldn't open temp file  for writing", EBADF);  // moved away
  if (!m_Pages->Open()) {
    FailWrite("Internal Error: Couldn't open temp file " + std::string(TestFileName().c_str()) + " for writing",
              errno);
  }
  m_IsOpen = true;
}

void CTestLog::Close() {
  std::lock_guard<std::mutex> lock(PageLock());
  if (!m_IsOpen) return;
  // Cleared before closing, so a failed close is reported once and the destructor does not try
  // again. With a shared journal this flag is all that changes.
  m_IsOpen = false;
  if (m_OwnPages && m_Pages && !m_Pages->Close()) FailWrite("Internal error: unable to close temp file", errno);
}

// Writes bytes at the end of the journal and records where they lie. The caller holds PageLock()
// and has checked that the page is open. Lines that follow each other merge into one extent: 100
// bytes at 0 and 50 at 100 give {0, 150}. If another entry then writes 30 bytes, this entry's next
// line starts at 180 and opens a second extent.
void CTestLog::AppendStored(std::string_view bytes, const char* what) {
  uint64_t offset = 0;
  const size_t written = m_Pages->Append(bytes, offset);
  // Kept now, because growing the extent list below may change errno.
  const int error = errno;
  if (written > 0) {
    // Whatever reached the file belongs to the page, a partial line too.
    Extent& last = m_MoreExtents.empty() ? m_FirstExtent : m_MoreExtents.back();
    if (last.length == 0) {
      last = {offset, written};
    } else if (last.offset + last.length == offset) {
      last.length += written;
    } else {
      m_MoreExtents.push_back({offset, written});
    }
  }
  if (written != bytes.size()) FailWrite(std::string("Internal Error: ") + what + " (error code: 1)", error);
}

void CTestLog::Write(TEST_STATUS status, const char* text, const char* style) {
  // The line is built before the lock is taken, in this thread's own buffer.
  thread_local std::string line;
  line.assign("<DIV");
  if (status != TEST_STATUS_INFO) line += ' ';
  if (const char* className = ClassNameFor(status)) {
    line += "class='";
    line += className;
    line += '\'';
  }
  if (style != nullptr) {
    line += " style='";
    AppendEscaped(line, style, true, true);
    line += '\'';
  }
  line += "><DIV class='label'>";
  line += LabelFor(status);
  line += "</DIV><DIV class='content'>";
  AppendEscaped(line, text != nullptr ? std::string_view(text) : std::string_view(), false, true);
  line += "</DIV></DIV>\r\n";

  std::lock_guard<std::mutex> lock(PageLock());
  if (m_WriteFailed) return;
  if (!m_IsOpen) {
    FailWrite("Internal Error: cannot write to temp file " + std::string(TestFileName().c_str()) + ".", 0);
  }
  AppendStored(line, "Couldn't write string to temp file.");
}

void CTestLog::Write(TEST_STATUS status, const char16_t* text, const char16_t* style) {
  const std::string narrowText =
      kx::platform::Utf16ToUtf8(text != nullptr ? std::u16string_view(text) : std::u16string_view());
  const std::string narrowStyle =
      kx::platform::Utf16ToUtf8(style != nullptr ? std::u16string_view(style) : std::u16string_view());
  Write(status, narrowText.c_str(), narrowStyle.c_str());
}

std::string_view CTestLog::TempHeaderPrefix() { return kTempHeaderPrefix; }

void CTestLog::GenerateTempHeader() {
  // Taken although only the engine's thread writes heads: a logger on another
  // thread may be writing a line into the same file.
  std::lock_guard<std::mutex> lock(PageLock());
  // A closed page has no head to write; the engine always opens it first.
  if (m_WriteFailed || !m_IsOpen) return;
  // The name is escaped, and kept on one line so that the report, which
  // leaves out the page's first line, leaves out the whole head.
  std::string header(kTempHeaderPrefix);
  // Only the name is scanned for line breaks, since the prefix has none. Each carriage return and
  // each line feed becomes a space of its own, so a CR LF pair turns into two spaces.
  const size_t nameAt = header.size();
  AppendEscaped(header, m_TestName.c_str(), false);
  for (size_t i = nameAt; i < header.size(); ++i) {
    if (header[i] == '\n' || header[i] == '\r') header[i] = ' ';
  }
  header += "<HR></DIV>\r\n";
  // Has to be the entry's first write: CopyPage drops the head only when it is the first non-empty
  // line.
  AppendStored(header, "Couldn't write header to temp file.");
}

// Uses a reader of its own, so no block is shared with other entries. AppendPageText takes
// PageLock(), so calling this with the lock held would deadlock.
std::string CTestLog::PageText() const {
  std::string text;
  CPageReader reader(m_Pages);
  AppendPageText(text, reader);
  return text;
}

// Joins the extents in the order they were written. The reader must be on this entry's own
// journal, since the offsets mean nothing in another file; a mismatch throws with EINVAL. After a
// throw, out still holds the extents read before it.
void CTestLog::AppendPageText(std::string& out, CPageReader& reader) const {
  std::lock_guard<std::mutex> lock(PageLock());
  auto read = [&](const Extent& extent) {
    if (extent.length == 0) return;
    if (reader.Journal() != m_Pages.get() ||
        !reader.Append(extent.offset, static_cast<size_t>(extent.length), out)) {
      const int error = reader.Journal() != m_Pages.get() ? EINVAL : errno;
      throw std::ios_base::failure("Unable to read temporary page " + std::string(TestFileName().c_str()),
                                   std::error_code(error, std::generic_category()));
    }
  };
  read(m_FirstExtent);
  for (const Extent& extent : m_MoreExtents) read(extent);
}

const CSafeString& CTestLog::TestFileName() const {
  static const CSafeString kNone;
  return m_Pages ? m_Pages->Path() : kNone;
}

void CTestLog::AppendTestHeader(std::string& out, const char* nextFailureAnchor) const {
  std::string heading = "<DIV id='test-header'>";
  const std::string name = SanitizeHTML(m_TestName.c_str());
  if (m_IsActualTest) {
    const bool link = m_PointsToFailedTest && nextFailureAnchor != nullptr;
    heading += "<A  name='";
    AppendEscaped(heading, m_Anchor.c_str(), true);
    heading += "'>";
    if (link) {
      heading += "<A href='#";
      AppendEscaped(heading, nextFailureAnchor, true);
      heading += "'>";
    }
    heading += name;
    heading += "</A>";
    if (link) heading += "</A>";
    const bool passed = TestStatusPassed(m_TestStatus);
    heading += passed ? "<DIV class='test-pass'>" : "<DIV class='test-fail'>";
    heading += passed ? "Passed" : (m_TestStatus & TEST_STATUS_ABORT) != 0 ? "Failed (Aborted)" : "Failed";
    heading += "</DIV>";
  } else {
    heading += name;
  }
  heading += "</DIV>\n";
  // The heading is built with bare line feeds and converted once here, so a caller adds it to the
  // report with AppendRaw; Append would double the carriage returns.
  AppendWithCrlf(out, heading);
}

std::ostream& CTestLog::OutputTestHeader(std::ostream& out, const char* nextFailureAnchor) const {
  std::string heading;
  AppendTestHeader(heading, nextFailureAnchor);
  return out.write(heading.data(), static_cast<std::streamsize>(heading.size()));
}

void CTestLog::TestName(const char* name) { m_TestName = CSafeString(name); }

void CTestLog::TestFileName(const char* fileName) {
  auto pages = std::make_shared<CPageJournal>(fileName);
  std::lock_guard<std::mutex> lock(PageLock());
  const bool closeOld = m_IsOpen && m_OwnPages;
  // The journal is switched and the state cleared before the old file is closed, so the entry is
  // consistent even when that close throws. The extents are dropped because they are offsets into
  // the old file. The new file is created only by the next Open, and until then the entry counts
  // as closed.
  std::shared_ptr<CPageJournal> old = std::exchange(m_Pages, std::move(pages));
  m_FirstExtent = Extent{0, 0};
  m_MoreExtents.clear();
  m_OwnPages = true;
  m_IsOpen = false;
  if (closeOld && !old->Close()) FailWrite("Internal error: unable to close temp file", errno);
}

void CTestLog::Reset() {
  // Only the counts and times go back to zero; the page, its extents, the status and the flags
  // stay.
  m_AbortCount = m_FailureCount = m_WarningCount = m_InfoCount = m_UnknownCount = 0;
  m_StartTime = KxTimePoint{};
  m_StopTime = KxTimePoint{};
}

void CTestLog::StartTime(const KxTimePoint& time) { m_StartTime = WholeSeconds(time); }

void CTestLog::StopTime(const KxTimePoint& time) { m_StopTime = WholeSeconds(time); }

uint32_t CTestLog::GetTestDuration() const {
  // Both times are whole seconds, so a start of 1.9 s and a stop of 3.1 s count as 3 - 1 = 2. The
  // stop must not lie before the start, since the result is unsigned.
  return static_cast<uint32_t>((m_StopTime - m_StartTime).count() / kTicksPerSecond);
}
