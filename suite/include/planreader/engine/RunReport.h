// The parts of the suite report the run finishes: the suite's name, each
// entry's page head, the HTML report file and the removal of the temporary
// pages. The run reaches them through this seam so that the report's own
// writer can take over without the engine changing; CBasicRunReport is the
// writer the engine uses until then.
#pragma once

#include <platform/export.h>

#include <string>

class CTestSuiteLog;
class CTestLog;

class KX_EXPORT IRunReport {
 public:
  virtual ~IRunReport();
  virtual void SetSuiteName(CTestSuiteLog& log, const std::string& name) = 0;
  // Writes the head of an entry's page (the entry's page is open).
  virtual void GenerateTempHeader(CTestLog& entry) = 0;
  // Writes the HTML report from the entries; true when written. Throws
  // std::ios_base::failure when a file cannot be written.
  virtual bool CreateReportFile(CTestSuiteLog& log) = 0;
  // Deletes the temporary pages; file-system errors are swallowed.
  virtual void AttemptDeleteTempFiles(CTestSuiteLog& log) = 0;
};

// One HTML file "<log file name>.html" in the run's folder: the suite's name,
// the counts, and each entry's status and lines (copied from its page).
class KX_EXPORT CBasicRunReport : public IRunReport {
 public:
  CBasicRunReport();
  ~CBasicRunReport() override;

  void SetSuiteName(CTestSuiteLog& log, const std::string& name) override;
  void GenerateTempHeader(CTestLog& entry) override;
  bool CreateReportFile(CTestSuiteLog& log) override;
  void AttemptDeleteTempFiles(CTestSuiteLog& log) override;

  const std::string& SuiteName() const noexcept { return m_SuiteName; }
  // The file the last CreateReportFile wrote.
  const std::string& ReportPath() const noexcept { return m_ReportPath; }

 private:
  std::string m_SuiteName;
  std::string m_ReportPath;
};
