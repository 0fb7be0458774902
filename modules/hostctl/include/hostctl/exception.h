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
  // 0x40000000 abort), with an empty message and number 0: whatever the
  // failure has to say is logged before the throw.
  explicit CXHCITestException(TEST_STATUS status);
  CXHCITestException(const CXHCITestException& other) = default;
  CXHCITestException& operator=(const CXHCITestException& other) = default;
  ~CXHCITestException() override;

  TEST_STATUS Status() const { return m_Status; }
  const std::string& Message() const { return m_Message; }
  uint32_t Number() const { return m_Number; }

 private:
  TEST_STATUS m_Status;
  std::string m_Message;
  uint32_t m_Number = 0;
};
