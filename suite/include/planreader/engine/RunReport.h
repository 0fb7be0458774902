// The parts of the suite report the run finishes: the suite's name, each
// entry's page head, the HTML report file and the removal of the temporary
// pages. The run reaches them through this seam (a front end or a test may
// put its own writer in); CSuiteLogRunReport, the default, is the suite
// report's own writer.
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

// The suite report's own operations (CTestSuiteLog, CTestLog).
class KX_EXPORT CSuiteLogRunReport : public IRunReport {
 public:
  CSuiteLogRunReport();
  ~CSuiteLogRunReport() override;

  void SetSuiteName(CTestSuiteLog& log, const std::string& name) override;
  void GenerateTempHeader(CTestLog& entry) override;
  bool CreateReportFile(CTestSuiteLog& log) override;
  void AttemptDeleteTempFiles(CTestSuiteLog& log) override;
};
