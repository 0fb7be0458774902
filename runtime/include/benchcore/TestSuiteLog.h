// The HTML report of one suite run: its folders and file names, its entries
// (one CTestLog per function the engine calls; the last one is current), the
// META tags that any part of the system adds, and the assembly of the report
// from the entries' temporary pages at the end of the run.
//
// Folders: <Documents>/Orvane Test Suite/KX Reports is the reports folder
// (Documents is $XDG_DOCUMENTS_DIR when it is an absolute path, else
// ~/Documents); below it the device-under-test folder (certification runs),
// the application name and the run's date stamp "%Y-%m-%d %H-%M-%S" make the
// run folder, which holds the report "<stem> - <date stamp>.html" and the
// "temp" folder with the file "Pages.html" of the entries' pages (every line
// on disk as it is written; the report is assembled from it). Names from outside (stem, DUT folder,
// application name) are made safe: separators and the other characters a
// file name cannot hold become hyphens, and a name of dots only cannot climb
// out of the reports folder. A second report of the same second for the same
// folders gets the date stamp "... (2)", then "(3)", and so on.
//
// Every value written into the report is escaped for where it stands.
#pragma once

#include <benchcore/TestLog.h>
#include <corekit/file_copy.h>
#include <corekit/safe_string.h>
#include <platform/export.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum ETestSuitePhase : int32_t {
  TEST_SUITE_PHASE_NONE = 0,
  TEST_SUITE_PHASE_INIT = 1,
  TEST_SUITE_PHASE_TESTS = 2,
  TEST_SUITE_PHASE_EXIT = 3,
};

class KX_EXPORT CTestSuiteLog {
 public:
  // Finds and creates the run folder and its "temp" subfolder. `stem` and
  // `applicationName` name the report and its folder; `dutFolder` may be
  // null or empty; a null title is empty. Throws KXException when there is
  // no Documents folder and KXRunTimeException when the folders cannot be made.
  CTestSuiteLog(const char* stem, const char* applicationName, const char* dutFolder, bool hasTestsToRun,
                const char* title);
  // Closes the pages; deletes no file.
  ~CTestSuiteLog();
  CTestSuiteLog(const CTestSuiteLog&) = delete;
  CTestSuiteLog& operator=(const CTestSuiteLog&) = delete;

  // Adds entry n (anchor "anchor_<n>"; its page goes into the pages file of
  // the temp folder) and opens its page. The previous entry must be closed.
  CTestLog& AddTestLog(const char* name);
  CTestLog* CurrentTestLog();
  size_t TestLogCount() const { return m_TestLogs.size(); }
  const CTestLog& TestLogAt(size_t index) const { return m_TestLogs.at(index); }

  // Adds the tag name='<name>' content='<content>' (both escaped) to the
  // report's head. Safe from any thread.
  void AddMeta(const std::string& name, const std::string& content);
  std::vector<std::string> MetaTags() const;

  // The suite's name (also added as the tag "Suite-Name").
  void SetSuiteName(const char* name);
  const CSafeString& SuiteName() const { return m_SuiteName; }
  void SetOSVersion(const char* text);
  // The device-under-test record of a certification run (shown when it exists
  // and the text is not empty).
  void DUTInfoExists(bool exists) { m_DUTInfoExists = exists; }
  void DUTInfoTID(const char16_t* text);
  void DUTInfoRoomNumber(const char16_t* text);
  void DUTInfoTestBed(const char16_t* text);
  void DUTInfoComments(const char16_t* text);

  bool HasTestsToRun() const { return m_HasTestsToRun; }
  ETestSuitePhase TestSuitePhase() const { return m_Phase; }
  void TestSuitePhase(ETestSuitePhase phase) { m_Phase = phase; }
  bool IsAbortedByUser() const { return m_AbortedByUser; }
  // Marks the run, and its current entry, as aborted by the operator.
  void SetAbortedByUser();
  // False shows the APPLICATION line in red (not the program it says it is).
  void ReleaseBuild(bool release) { m_ReleaseBuild = release; }
  bool ReleaseBuild() const { return m_ReleaseBuild; }

  // Sums over every entry, tests or not.
  void GetLogStats(uint32_t& aborts, uint32_t& failures, uint32_t& warnings, uint32_t& infos,
                   uint32_t& unknowns) const;
  uint32_t TestCount() const;        // entries that are tests
  uint32_t FailedTestCount() const;  // tests whose status does not pass
  uint32_t PassedTestCount() const;
  // No fail and no abort line anywhere in the run.
  bool SuitePassed() const;
  // The run's result as the engine told the operator ("Passed", "Failed",
  // "Completed", "Aborted", "did not execute"). The report's RESULT is
  // "passed" or "failed" by SuitePassed, and "failed" also for a run whose
  // word is none of "Passed" and "Completed" (a failure no entry counted, a
  // cancelled run, one that did not execute).
  void SetRunResult(std::string word) { m_RunResult = std::move(word); }
  // The word set last; empty while the engine has not ended a run.
  const std::string& RunResult() const { return m_RunResult; }

  // The copy of the run's vendor info file in the run folder (empty until one
  // was chosen and copied).
  CSafeString VifFileName() const;
  void VifFileName(basic_sv_wrapper<char> name);
  // Copies a file into the run folder: what KxCopyFile returns for it.
  std::optional<CSafeString> CopyToLogDir(basic_sv_wrapper<char> source, ECopyFailType failType) const;

  // Writes the report file (adding the tags "Log-Name" and "Test-Count") from
  // the entries' pages and returns true. Throws std::ios_base::failure when
  // the report cannot be written or a page cannot be read; the pages stay.
  bool CreateReportFile();
  // Removes the temp folder with the pages; never fails. Writing into a page
  // after this fails as an I/O failure of that page.
  void AttemptDeleteTempFiles();
  // The report file's full path.
  std::string GetReportFilePath() const;

  const CSafeString& GetLogFileName() const { return m_LogFileName; }
  const CSafeString& GetLogFileNameStem() const { return m_LogFileNameStem; }
  const CSafeString& GetLogFileNameDateStamp() const { return m_DateStamp; }
  const CSafeString& GetLogDirectoryName() const { return m_LogDirectoryName; }
  const CSafeString& GetTempDirectoryName() const { return m_TempDirectoryName; }

  // The reports folder, kept from the first report of the process until
  // TestSuiteLogCleanup; null before.
  static const CSafeString* GetStemDirectory();
  static void TestSuiteLogCleanup();

  // Replaces / \ : * ? " < > | with a hyphen, in place.
  static void SanitizeFileName(std::string& name);
  // `head` followed by `tail` as one file name that the file system accepts
  // (at most 255 bytes): when the whole is too long, `head` keeps as much of
  // its start as fits (whole UTF-8 characters) and ends with "~" and eight
  // hex digits of a hash of the whole head, so that two long names that
  // share their start stay apart. `tail` (a date stamp and an extension)
  // stays whole.
  static std::string FitFileName(std::string_view head, std::string_view tail);

  // Test hook: the WORKSTATION and OPERATOR of the summary (null restores
  // the machine's host name and the logon name).
  static void SetWorkstationForTesting(const char* host, const char* user);

 private:
  static bool is_test(const CTestLog& log);
  static bool is_failed(const CTestLog& log);
  const char* GetAnchorForNextFailure(size_t first, size_t last) const;
  // For each entry, the anchor of the first failed test after it (null when
  // none follows).
  std::vector<const char*> AnchorsOfNextFailures() const;
  void SetTestsThatPointToOtherTests();
  std::string ReportHead() const;
  static std::string ReportTail();
  std::string GetMetaTags() const;
  std::string DisplayMetaTags(bool show) const;
  std::string ResultValue() const;

  std::deque<CTestLog> m_TestLogs;  // a deque keeps entries in place as the run grows
  std::shared_ptr<kx::benchcore::CPageJournal> m_Pages;  // the pages file, shared by the entries
  std::vector<std::string> m_MetaTags;
  mutable std::mutex m_MetaLock;
  CSafeString m_LogDirectoryName;
  CSafeString m_TempDirectoryName;
  CSafeString m_LogFileName;
  std::string m_ReportFileName;  // the report's file: the log name fitted to what a file name may hold
  CSafeString m_LogFileNameStem;
  CSafeString m_DateStamp;
  CSafeString m_SuiteName;
  CSafeString m_OSVersion;
  bool m_DUTInfoExists = false;
  bool m_ReleaseBuild = true;
  bool m_HasTestsToRun;
  CSafeString m_TID;
  CSafeString m_RoomNumber;
  CSafeString m_TestBed;
  CSafeString m_Comments;
  CSafeString m_Title;
  bool m_AbortedByUser = false;
  ETestSuitePhase m_Phase = TEST_SUITE_PHASE_NONE;
  CSafeString m_VifFileName;
  mutable std::mutex m_VifLock;  // set on the run's thread, read by the report and the services
  std::string m_RunResult;       // the engine's result word, empty until it ends the run
};
