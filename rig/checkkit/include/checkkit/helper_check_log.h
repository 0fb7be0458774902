// The check log of a running test: lines into the helper's logger, assertions
// through the helper's catalogue calls. The tests of every module that runs
// on the xHCI helper report through it.
#pragma once

#include <platform/export.h>
#include <probeservices/xhci_helper.h>

#include "checkkit/check_log.h"

namespace checkkit {

class KX_EXPORT HelperCheckLog : public CheckLog {
 public:
  explicit HelperCheckLog(CXhciHelper& helper) : m_helper(helper) {}

  void AssertUsb3(TEST_STATUS status, uint32_t tag) override;
  using CheckLog::AssertUsb3;
  void AssertUsb2(uint32_t tag) override;

 protected:
  void Write(TEST_STATUS status, const char* text) override;
  void WriteAt(TEST_STATUS status, eKXLogVerbosity verbosity, const char* text) override;

 private:
  CXhciHelper& m_helper;
};

}  // namespace checkkit
