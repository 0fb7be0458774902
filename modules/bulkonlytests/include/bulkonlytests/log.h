// Where the bulk-only checks report: lines at a status and rows of the USB 2
// assertion catalogue (its mass-storage rows) at a status, so a finding the
// module's rules waive is logged as the row at warning. The checks see only
// this interface: a suite's logger in a test, a recorder in a unit table.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <platform/export.h>
#include <checkkit/check_log.h>

class KXLogger;

namespace bot {

using CheckLogBase = checkkit::CheckLog;

class KX_EXPORT BotLog : public CheckLogBase {
 public:
  // A row of the USB 2 catalogue at `status` (fail for a failed check,
  // warning for a waived one).
  virtual void AssertUsb2At(TEST_STATUS status, uint32_t row) = 0;
  void AssertUsb2(uint32_t row) override { AssertUsb2At(TEST_STATUS_FAIL, row); }
  // The module logs no USB 3 rows; one asked for goes to the USB 2 catalogue's writer as a line.
  void AssertUsb3(TEST_STATUS status, uint32_t row) override;
  using CheckLogBase::AssertUsb3;
};

// Into a test's logger; without one nothing is written and the checks go on.
class KX_EXPORT LoggerBotLog : public BotLog {
 public:
  explicit LoggerBotLog(KXLogger* logger) : m_logger(logger) {}
  void AssertUsb2At(TEST_STATUS status, uint32_t row) override;

 protected:
  void Write(TEST_STATUS status, const char* text) override;

 private:
  KXLogger* m_logger;
};

}  // namespace bot
