// Where the power delivery checks report: formatted lines at a status (with
// an optional text format), rows of the module's assertion table, and the
// exceptions a check catches and reports instead of passing on. The checks
// see only this interface, so they run the same against a test's helper and
// against a recorder in a unit table.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <exception>

#include <benchcore/TestStatus.h>
#include <benchcore/TextFormat.h>
#include <platform/export.h>

class KXLogger;
class CPDXhciHelper;

namespace plug {

class KX_EXPORT PdLog {
 public:
  virtual ~PdLog();

  // printf-style lines; text from a device or a file goes in as an argument,
  // never as the format.
  [[gnu::format(printf, 2, 3)]] void Info(const char* format, ...);
  [[gnu::format(printf, 2, 3)]] void Warning(const char* format, ...);
  [[gnu::format(printf, 2, 3)]] void Error(const char* format, ...);
  [[gnu::format(printf, 2, 3)]] void Fail(const char* format, ...);
  [[gnu::format(printf, 2, 3)]] void Abort(const char* format, ...);
  [[gnu::format(printf, 3, 4)]] void Line(TEST_STATUS status, const char* format, ...);
  // A line in a text format of its own (null: the default of the status).
  [[gnu::format(printf, 4, 5)]] void Styled(TEST_STATUS status, const CFormatInfo* style, const char* format, ...);

  // Row `row` of the PD assertion table, logged as a failure.
  virtual void Assert(uint32_t row) = 0;
  // An exception a check caught: written at abort, and the test is given
  // the abort status.
  virtual void Exception(const std::exception& e) = 0;

 protected:
  virtual void Write(TEST_STATUS status, const CFormatInfo* style, const char* text) = 0;

 private:
  void LineV(TEST_STATUS status, const CFormatInfo* style, const char* format, va_list args);
};

// Lines into a logger; nothing is written without one.
class KX_EXPORT LoggerPdLog final : public PdLog {
 public:
  explicit LoggerPdLog(KXLogger* logger) : m_logger(logger) {}
  void Assert(uint32_t row) override;
  void Exception(const std::exception& e) override;

 protected:
  void Write(TEST_STATUS status, const CFormatInfo* style, const char* text) override;

 private:
  KXLogger* m_logger;
};

// Lines into a running test's helper: its logger, its assertion call and its
// exception report.
class KX_EXPORT HelperPdLog final : public PdLog {
 public:
  explicit HelperPdLog(CPDXhciHelper& helper) : m_helper(helper) {}
  void Assert(uint32_t row) override;
  void Exception(const std::exception& e) override;

 protected:
  void Write(TEST_STATUS status, const CFormatInfo* style, const char* text) override;

 private:
  CPDXhciHelper& m_helper;
};

}  // namespace plug
