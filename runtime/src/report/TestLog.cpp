// One entry of the report and its temporary page.
#include <benchcore/TestLog.h>

#include <platform/utf.h>

#include <cerrno>
#include <ios>
#include <mutex>
#include <string_view>
#include <string>
#include <system_error>
#include <utility>

namespace {

// Serialises opening, writing and closing of every entry's page, so that
// lines from any thread land whole, one after another.
std::mutex& PageLock() {
  static std::mutex lock;
  return lock;
}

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

KxTimePoint WholeSeconds(const KxTimePoint& time) {
  return KxTimePoint(KxTimeTicks(time.time_since_epoch().count() / kTicksPerSecond * kTicksPerSecond));
}

}  // namespace

namespace {

void AppendEscaped(std::string& out, std::string_view text, bool singleQuote) {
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
        if (singleQuote) {
          out += "&#39;";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
}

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
    : m_TestName(name), m_TestFileName(fileName), m_Anchor(("anchor_" + std::to_string(number)).c_str()) {}

CTestLog::~CTestLog() {
  try {
    Close();
  } catch (...) {
    // A page that cannot be closed at destruction has nobody left to tell.
  }
}

CTestLog::CTestLog(CTestLog&& other) noexcept
    : m_TestName(std::move(other.m_TestName)),
      m_TestFileName(std::move(other.m_TestFileName)),
      m_Anchor(std::move(other.m_Anchor)),
      m_AbortCount(other.m_AbortCount),
      m_FailureCount(other.m_FailureCount),
      m_WarningCount(other.m_WarningCount),
      m_InfoCount(other.m_InfoCount),
      m_UnknownCount(other.m_UnknownCount),
      m_StartTime(other.m_StartTime),
      m_StopTime(other.m_StopTime),
      m_File(std::exchange(other.m_File, nullptr)),
      m_IsActualTest(other.m_IsActualTest),
      m_TestStatus(other.m_TestStatus),
      m_WriteFailed(other.m_WriteFailed),
      m_PointsToFailedTest(other.m_PointsToFailedTest),
      m_AbortedByUser(other.m_AbortedByUser) {}

CTestLog& CTestLog::operator=(CTestLog&& other) noexcept {
  if (this == &other) return *this;
  try {
    Close();
  } catch (...) {
  }
  m_TestName = std::move(other.m_TestName);
  m_TestFileName = std::move(other.m_TestFileName);
  m_Anchor = std::move(other.m_Anchor);
  m_AbortCount = other.m_AbortCount;
  m_FailureCount = other.m_FailureCount;
  m_WarningCount = other.m_WarningCount;
  m_InfoCount = other.m_InfoCount;
  m_UnknownCount = other.m_UnknownCount;
  m_StartTime = other.m_StartTime;
  m_StopTime = other.m_StopTime;
  m_File = std::exchange(other.m_File, nullptr);
  m_IsActualTest = other.m_IsActualTest;
  m_TestStatus = other.m_TestStatus;
  m_WriteFailed = other.m_WriteFailed;
  m_PointsToFailedTest = other.m_PointsToFailedTest;
  m_AbortedByUser = other.m_AbortedByUser;
  return *this;
}

void CTestLog::FailWrite(const std::string& message, int errorCode) {
  m_WriteFailed = true;
  throw std::ios_base::failure(message, std::error_code(errorCode, std::generic_category()));
}

void CTestLog::Open() {
  std::lock_guard<std::mutex> lock(PageLock());
  if (m_File != nullptr) {
    std::FILE* old = std::exchange(m_File, nullptr);
    if (std::fclose(old) != 0) FailWrite("Internal error: unable to close temp file", errno);
  }
  m_File = std::fopen(m_TestFileName.c_str(), "a");
  if (m_File == nullptr) {
    FailWrite("Internal Error: Couldn't open temp file " + std::string(m_TestFileName.c_str()) + " for writing",
              errno);
  }
}

void CTestLog::Close() {
  std::lock_guard<std::mutex> lock(PageLock());
  if (m_File == nullptr) return;
  std::FILE* old = std::exchange(m_File, nullptr);
  if (std::fclose(old) != 0) FailWrite("Internal error: unable to close temp file", errno);
}

void CTestLog::Write(TEST_STATUS status, const char* text, const char* style) {
  std::lock_guard<std::mutex> lock(PageLock());
  if (m_WriteFailed) return;
  if (m_File == nullptr) {
    FailWrite("Internal Error: cannot write to temp file " + std::string(m_TestFileName.c_str()) + ".", 0);
  }
  std::string line = "<DIV";
  if (status != TEST_STATUS_INFO) line += ' ';
  if (const char* className = ClassNameFor(status)) {
    line += "class='";
    line += className;
    line += '\'';
  }
  if (style != nullptr) {
    line += " style='";
    AppendEscaped(line, style, true);
    line += '\'';
  }
  line += "><DIV class='label'>";
  line += LabelFor(status);
  line += "</DIV><DIV class='content'>";
  AppendEscaped(line, text != nullptr ? std::string_view(text) : std::string_view(), false);
  line += "</DIV></DIV>\n";

  std::string stored;
  stored.reserve(line.size() + 8);
  AppendWithCrlf(stored, line);
  if (std::fwrite(stored.data(), 1, stored.size(), m_File) != stored.size()) {
    FailWrite("Internal Error: Couldn't write string to temp file. (error code: " +
                  std::to_string(std::ferror(m_File)) + ")",
              errno);
  }
  if (std::fflush(m_File) != 0) {
    FailWrite("Internal Error: Couldn't flush temp file. (error code: " + std::to_string(std::ferror(m_File)) + ")",
              errno);
  }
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
  // thread may be writing a line into the same page.
  std::lock_guard<std::mutex> lock(PageLock());
  // A closed page has no head to write; the engine always opens it first.
  if (m_WriteFailed || m_File == nullptr) return;
  // The name is escaped, and kept on one line so that the report, which
  // leaves out the page's first line, leaves out the whole head.
  std::string name = SanitizeHTML(m_TestName.c_str());
  for (char& c : name) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::string header(kTempHeaderPrefix);
  header += name;
  header += "<HR></DIV>\r\n";
  if (std::fwrite(header.data(), 1, header.size(), m_File) != header.size()) {
    FailWrite("Internal Error: Couldn't write header to temp file. (error code: " +
                  std::to_string(std::ferror(m_File)) + ")",
              errno);
  }
  if (std::fflush(m_File) != 0) {
    FailWrite("Internal Error: Couldn't flush header to temp file. (error code: " +
                  std::to_string(std::ferror(m_File)) + ")",
              errno);
  }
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
  AppendWithCrlf(out, heading);
}

std::ostream& CTestLog::OutputTestHeader(std::ostream& out, const char* nextFailureAnchor) const {
  std::string heading;
  AppendTestHeader(heading, nextFailureAnchor);
  return out.write(heading.data(), static_cast<std::streamsize>(heading.size()));
}

void CTestLog::TestName(const char* name) { m_TestName = CSafeString(name); }

void CTestLog::TestFileName(const char* fileName) { m_TestFileName = CSafeString(fileName); }

void CTestLog::Reset() {
  m_AbortCount = m_FailureCount = m_WarningCount = m_InfoCount = m_UnknownCount = 0;
  m_StartTime = KxTimePoint{};
  m_StopTime = KxTimePoint{};
}

void CTestLog::StartTime(const KxTimePoint& time) { m_StartTime = WholeSeconds(time); }

void CTestLog::StopTime(const KxTimePoint& time) { m_StopTime = WholeSeconds(time); }

uint32_t CTestLog::GetTestDuration() const {
  return static_cast<uint32_t>((m_StopTime - m_StartTime).count() / kTicksPerSecond);
}
