// The one exception of the module: a failed check or a failed controller
// access abandons the test body with it, and the guarded runner turns its
// status word into the test's status.
#pragma once

#include <benchcore/TestStatus.h>
#include <corekit/exceptions.h>
#include <platform/export.h>

#include <cstdint>
#include <string>

class KX_EXPORT CXHCITestException : public KXRunTimeException {
 public:
  // Built from the status the failure gives the test (0x80000000 fail or
  // 0x40000000 abort); without a message when the failure was logged before
  // the throw.
  explicit CXHCITestException(TEST_STATUS status);
  // With the line the runner logs for a failure that nothing logged.
  CXHCITestException(TEST_STATUS status, std::string message);
  CXHCITestException(const CXHCITestException& other) = default;
  CXHCITestException& operator=(const CXHCITestException& other) = default;
  ~CXHCITestException() override;

  TEST_STATUS Status() const { return m_Status; }
  const std::string& Message() const { return m_Message; }

 private:
  TEST_STATUS m_Status;
  std::string m_Message;
};
