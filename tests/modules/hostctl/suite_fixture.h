// A current suite whose logger keeps every line, without the rig: for the
// module's logging, failure helpers and dumps. And a suite whose validation a
// case sets, for the exports' first checks.
#pragma once

#include <hostctl/exception.h>
#include <hostctl/suite.h>

#include <kxtest/capture_logger.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace hostctltest {

class ValidatedSuite : public CXHCITestSuite {
 public:
  TEST_STATUS validation = TEST_STATUS_SUCCESS;
  TEST_STATUS ValidatePointers() override { return validation; }
};

class SuiteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    suite = std::make_unique<CXHCITestSuite>();
    log = new CaptureLogger;  // the suite releases it with its other parts
    suite->LoggerSlot() = log;
    suite->BindLoggerAndInput();
    SetCurrentSuite(suite.get());
  }
  void TearDown() override {
    SetCurrentSuite(nullptr);
    suite.reset();
  }

  // Runs `body` and gives the status of the exception it threw, 0 without one.
  template <typename Body>
  static TEST_STATUS Thrown(Body body) {
    try {
      body();
    } catch (const CXHCITestException& e) {
      return e.Status();
    }
    return 0;
  }

  std::string Text(size_t i) const { return i < log->lines.size() ? log->lines[i].text : "<none>"; }

  std::unique_ptr<CXHCITestSuite> suite;
  CaptureLogger* log = nullptr;
};

}  // namespace hostctltest
