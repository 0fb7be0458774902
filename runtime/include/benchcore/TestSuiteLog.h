// The report of one suite run: its folders and file names, its entries (one
// CTestLog per function the engine calls; the last one is current) and the
// META tags that any part of the system adds.
#pragma once

#include <benchcore/TestLog.h>
#include <corekit/file_copy.h>
#include <corekit/safe_string.h>
#include <platform/export.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

enum ETestSuitePhase : int32_t {
  TEST_SUITE_PHASE_NONE = 0,
  TEST_SUITE_PHASE_INIT = 1,
  TEST_SUITE_PHASE_TESTS = 2,
  TEST_SUITE_PHASE_EXIT = 3,
};

class KX_EXPORT CTestSuiteLog {
 public:
  // Finds and creates the run folder below the reports folder ("Orvane Test
  // Suite/KX Reports" in the user's Documents) and its "temp" subfolder.
  CTestSuiteLog(const char* stem, const char* applicationName, const char* dutFolder, bool hasTestsToRun,
                const char* title);
  ~CTestSuiteLog();
  CTestSuiteLog(const CTestSuiteLog&) = delete;
  CTestSuiteLog& operator=(const CTestSuiteLog&) = delete;

  // Adds entry n (pages "Test.<n>.html" in the temp folder) and opens its page.
  CTestLog& AddTestLog(const char* name);
  CTestLog* CurrentTestLog();
  size_t TestLogCount() const { return m_TestLogs.size(); }
  const CTestLog& TestLogAt(size_t index) const { return m_TestLogs.at(index); }

  void AddMeta(const std::string& name, const std::string& content);
  std::vector<std::string> MetaTags() const;

  bool HasTestsToRun() const { return m_HasTestsToRun; }
  ETestSuitePhase TestSuitePhase() const { return m_Phase; }
  void TestSuitePhase(ETestSuitePhase phase) { m_Phase = phase; }
  bool IsAbortedByUser() const { return m_AbortedByUser; }
  void SetAbortedByUser();
  void ReleaseBuild(bool release) { m_ReleaseBuild = release; }
  bool ReleaseBuild() const { return m_ReleaseBuild; }

  void GetLogStats(uint32_t& aborts, uint32_t& failures, uint32_t& warnings, uint32_t& infos,
                   uint32_t& unknowns) const;
  uint32_t TestCount() const;
  uint32_t FailedTestCount() const;
  uint32_t PassedTestCount() const;
  bool SuitePassed() const;

  // The copy of the run's vendor info file in the run folder (empty until one
  // was chosen and copied).
  CSafeString VifFileName() const;
  void VifFileName(basic_sv_wrapper<char> name);
  // Copies a file into the run folder: what KxCopyFile returns for it.
  std::optional<CSafeString> CopyToLogDir(basic_sv_wrapper<char> source, ECopyFailType failType) const;

  const CSafeString& GetLogFileName() const { return m_LogFileName; }
  const CSafeString& GetLogFileNameStem() const { return m_LogFileNameStem; }
  const CSafeString& GetLogFileNameDateStamp() const { return m_DateStamp; }
  const CSafeString& GetLogDirectoryName() const { return m_LogDirectoryName; }
  const CSafeString& GetTempDirectoryName() const { return m_TempDirectoryName; }

  static const CSafeString* GetStemDirectory();
  static void TestSuiteLogCleanup();

  // Replaces / \ : * ? " < > | with a hyphen, in place.
  static void SanitizeFileName(std::string& name);

 private:
  std::deque<CTestLog> m_TestLogs;  // a deque keeps entries in place as the run grows
  std::vector<std::string> m_MetaTags;
  mutable std::mutex m_MetaLock;
  CSafeString m_LogDirectoryName;
  CSafeString m_TempDirectoryName;
  CSafeString m_LogFileName;
  CSafeString m_LogFileNameStem;
  CSafeString m_DateStamp;
  CSafeString m_Title;
  CSafeString m_VifFileName;
  mutable std::mutex m_VifLock;  // set on the run's thread, read by the report and the services
  bool m_ReleaseBuild = true;
  bool m_HasTestsToRun;
  bool m_AbortedByUser = false;
  ETestSuitePhase m_Phase = TEST_SUITE_PHASE_NONE;
};
