// The run's report writer: the suite report's own operations.
#include <planreader/engine/RunReport.h>

#include <benchcore/TestLog.h>
#include <benchcore/TestSuiteLog.h>

// Forwards each report step to the suite log or test entry passed in, so the runner reaches its
// report only through this interface. The results, such as whether the report file was created,
// come back unchanged.
IRunReport::~IRunReport() = default;

CSuiteLogRunReport::CSuiteLogRunReport() = default;
CSuiteLogRunReport::~CSuiteLogRunReport() = default;

void CSuiteLogRunReport::SetSuiteName(CTestSuiteLog& log, const std::string& name) { log.SetSuiteName(name.c_str()); }
void CSuiteLogRunReport::GenerateTempHeader(CTestLog& entry) { entry.GenerateTempHeader(); }
bool CSuiteLogRunReport::CreateReportFile(CTestSuiteLog& log) { return log.CreateReportFile(); }
void CSuiteLogRunReport::AttemptDeleteTempFiles(CTestSuiteLog& log) { log.AttemptDeleteTempFiles(); }
