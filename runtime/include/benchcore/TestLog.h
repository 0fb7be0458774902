// One entry of a suite run in the HTML report: its name, anchor, status, the
// counts of its lines by severity, and its temporary page, into which each of
// its log lines is appended the moment it is written.
//
// The entries of one report share one pages file in the report's "temp"
// folder: each line goes to the end of that file with one write, so the file
// holds every line written up to the moment the process stopped, each
// entry's head (with its name) in front of its lines, and the entry
// remembers where its own bytes lie. An entry made on its own writes its page
// into the file it is given.
//
// Pages and reports are text with CRLF line ends: every line feed written is
// stored as a carriage return and a line feed, and reading a page takes each
// such pair back as one line end.
#pragma once

#include <benchcore/TestStatus.h>
#include <corekit/safe_string.h>
#include <corekit/time_strings.h>
#include <platform/export.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

class CTestSuiteLog;
namespace kx::benchcore {
class CPageJournal;
class CPageReader;
}  // namespace kx::benchcore

class KX_EXPORT CTestLog {
 public:
  // An entry whose page is the file `fileName` (appended to, created when
  // missing).
  CTestLog(const char* name, const char* fileName, int number);
  ~CTestLog();
  CTestLog(const CTestLog&) = delete;
  CTestLog& operator=(const CTestLog&) = delete;
  // A moved entry takes its open page with it; the source is left closed.
  CTestLog(CTestLog&& other) noexcept;
  CTestLog& operator=(CTestLog&& other) noexcept;

  void Open();
  void Close();
  bool IsOpen() const { return m_IsOpen; }

  // Appends one line to the page and flushes it. Throws std::ios_base::failure
  // on an I/O failure, after which the entry writes nothing more.
  void Write(TEST_STATUS status, const char* text, const char* style);
  void Write(TEST_STATUS status, const char16_t* text, const char16_t* style);
  // Writes the page's own head (style sheet and the entry's name), so that the
  // page can be opened alone; the report leaves it out. Throws as Write.
  void GenerateTempHeader();
  // Writes the entry's heading into the report being assembled: anchor, name
  // (linked to `nextFailureAnchor` when this entry points to the next failed
  // test) and the pass/fail box; for an entry that is not a test, its name only.
  std::ostream& OutputTestHeader(std::ostream& out, const char* nextFailureAnchor) const;
  // The same heading appended to `out`, line end included.
  void AppendTestHeader(std::string& out, const char* nextFailureAnchor) const;
  // The first characters of the page head: how the report recognises it.
  static std::string_view TempHeaderPrefix();

  // The entry's page as written (head and lines, CR LF line ends), read back
  // from its file. Throws std::ios_base::failure when it cannot be read.
  std::string PageText() const;
  // Appends the page to `out` through `reader`, which reads ahead in the
  // pages file (the report reads every entry in turn). Throws as PageText.
  void AppendPageText(std::string& out, kx::benchcore::CPageReader& reader) const;

  const CSafeString& TestName() const { return m_TestName; }
  void TestName(const char* name);
  // The file the page is written into (shared with the other entries of a
  // report).
  const CSafeString& TestFileName() const;
  // From now on the page is the file `fileName`, this entry's alone: an open
  // entry is closed, and what it wrote before stays in the old file and is
  // no longer part of its page.
  void TestFileName(const char* fileName);
  const CSafeString& Anchor() const { return m_Anchor; }

  TEST_STATUS TestStatus() const { return m_TestStatus; }
  void TestStatus(TEST_STATUS status) { m_TestStatus = status; }
  bool IsActualTest() const { return m_IsActualTest; }
  void IsActualTest(bool actual) { m_IsActualTest = actual; }
  bool PointsToFailedTest() const { return m_PointsToFailedTest; }
  void PointsToFailedTest(bool points) { m_PointsToFailedTest = points; }
  bool IsAbortedByUser() const { return m_AbortedByUser; }
  void SetAbortedByUser() { m_AbortedByUser = true; }
  bool WriteFailed() const { return m_WriteFailed; }

  void IncrAborts() { ++m_AbortCount; }
  void IncrFailures() { ++m_FailureCount; }
  void IncrWarnings() { ++m_WarningCount; }
  void IncrInfo() { ++m_InfoCount; }
  void IncrUnknowns() { ++m_UnknownCount; }
  uint32_t AbortCount() const { return m_AbortCount; }
  uint32_t FailureCount() const { return m_FailureCount; }
  uint32_t WarningCount() const { return m_WarningCount; }
  uint32_t InfoCount() const { return m_InfoCount; }
  uint32_t UnknownCount() const { return m_UnknownCount; }

  // Counts, start and stop time back to 0; name, anchor, page, flags and
  // status stay.
  void Reset();
  // Stored in whole seconds.
  void StartTime(const KxTimePoint& time);
  void StopTime(const KxTimePoint& time);
  KxTimePoint StartTime() const { return m_StartTime; }
  KxTimePoint StopTime() const { return m_StopTime; }
  uint32_t GetTestDuration() const;

 private:
  friend class CTestSuiteLog;
  // An entry of a report: its page is written into the report's pages file.
  CTestLog(const char* name, std::shared_ptr<kx::benchcore::CPageJournal> pages, int number);

  struct Extent {
    uint64_t offset;
    uint64_t length;
  };

  [[noreturn]] void FailWrite(const std::string& message, int errorCode);
  // Appends stored bytes to the page; on failure throws with `what` and
  // the error code.
  void AppendStored(std::string_view bytes, const char* what);

  CSafeString m_TestName;
  std::shared_ptr<kx::benchcore::CPageJournal> m_Pages;  // holds the file's name
  // Where the page's bytes lie in the pages file, in the order written;
  // bytes written one after another make one extent. The first is kept
  // here (an entry written without a break has only that one).
  Extent m_FirstExtent{0, 0};
  std::vector<Extent> m_MoreExtents;
  bool m_OwnPages = false;  // the page is a file of this entry alone, closed with it
  CSafeString m_Anchor;
  uint32_t m_AbortCount = 0;
  uint32_t m_FailureCount = 0;
  uint32_t m_WarningCount = 0;
  uint32_t m_InfoCount = 0;
  uint32_t m_UnknownCount = 0;
  KxTimePoint m_StartTime{};
  KxTimePoint m_StopTime{};
  bool m_IsOpen = false;
  bool m_IsActualTest = false;
  TEST_STATUS m_TestStatus = TEST_STATUS_SUCCESS;
  bool m_WriteFailed = false;
  bool m_PointsToFailedTest = false;
  bool m_AbortedByUser = false;
};

// Escapes text for HTML: & < > and the double quote; everything else is
// copied unchanged (single quotes too: use it for text between tags and in
// double-quoted attributes).
KX_EXPORT std::string SanitizeHTML(const std::string& text);
// SanitizeHTML, and the single quote as "&#39;": for values inside
// single-quoted attributes.
KX_EXPORT std::string SanitizeHTMLAttribute(const std::string& text);
// Appends `text` with every line feed stored as CR LF.
KX_EXPORT void AppendWithCrlf(std::string& out, std::string_view text);
