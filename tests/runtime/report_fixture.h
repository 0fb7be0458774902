// Set-up for whole-report tests: a fixed clock and time zone, a private
// Documents folder, a fixed workstation and operator, and a helper that adds
// an entry with its lines the way the engine and the logger do.
#pragma once

#include "runtime_fixture.h"

#include <benchcore/AppState.h>
#include <benchcore/TestLog.h>
#include <benchcore/TestSuiteLog.h>
#include <platform/clock.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>

namespace bctest {

// 2024-03-05 14:07:09 UTC, a Tuesday.
constexpr std::time_t kReportTime = 1709647629;

struct LogLine {
  TEST_STATUS status;
  const char* text;
};

class ReportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) savedTz = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    kx::platform::SetWallTimeForTesting([] { return kReportTime; });
    documents = UniqueTempDir("report-docs");
    ::setenv("XDG_DOCUMENTS_DIR", documents.c_str(), 1);
    ::unsetenv("KX_SHOW_EXTENDED_SUMMARY");
    CTestSuiteLog::TestSuiteLogCleanup();
    CTestSuiteLog::SetWorkstationForTesting("BENCH-PC-07", "tester");
    CAppState::CleanupAppState();
    CAppState::InitAppState(APP_FAMILY_TARKEL);
  }

  void TearDown() override {
    CAppState::TestSuiteLog(nullptr);
    CAppState::CleanupAppState();
    CTestSuiteLog::SetWorkstationForTesting(nullptr, nullptr);
    CTestSuiteLog::TestSuiteLogCleanup();
    ::unsetenv("KX_SHOW_EXTENDED_SUMMARY");
    kx::platform::SetWallTimeForTesting({});
    if (savedTz.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", savedTz.c_str(), 1);
    }
    ::tzset();
    std::filesystem::remove_all(documents);
  }

  std::filesystem::path Reports() const { return documents / "Orvane Test Suite" / "KX Reports"; }

 public:
  // Adds an entry, writes its page head and lines, counts the lines by
  // severity as the logger does, sets its status and closes the page.
  static CTestLog& AddEntry(CTestSuiteLog& report, const char* name, bool actualTest, TEST_STATUS status,
                            std::initializer_list<LogLine> lines) {
    if (CTestLog* previous = report.CurrentTestLog()) previous->Close();
    CTestLog& entry = report.AddTestLog(name);
    entry.IsActualTest(actualTest);
    entry.GenerateTempHeader();
    for (const LogLine& line : lines) {
      entry.Write(line.status, line.text, nullptr);
      switch (line.status) {
        case TEST_STATUS_FAIL:
          entry.IncrFailures();
          break;
        case TEST_STATUS_ABORT:
          entry.IncrAborts();
          break;
        case TEST_STATUS_WARNING:
          entry.IncrWarnings();
          break;
        case TEST_STATUS_INFO:
        case TEST_STATUS_ERROR:
          entry.IncrInfo();
          break;
        default:
          entry.IncrUnknowns();
      }
    }
    entry.TestStatus(status);
    entry.Close();
    return entry;
  }

 protected:
  std::filesystem::path documents;
  std::string savedTz;
};

}  // namespace bctest
