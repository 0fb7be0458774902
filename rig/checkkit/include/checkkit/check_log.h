// Where the checks of a test module report: formatted lines at a status and
// numbered assertions of the USB 3 (and, for a few rows, USB 2) catalogue.
// The checks only see this interface, so they run the same against the
// logger of a suite and against a recorder in a unit test.
#pragma once

#include <cstdarg>
#include <cstdint>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

class KXLogger;

namespace checkkit {

class KX_EXPORT CheckLog {
 public:
  virtual ~CheckLog();

  // printf-style lines; text from a device goes in as an argument, never as
  // the format.
  [[gnu::format(printf, 2, 3)]] void Info(const char* format, ...);
  [[gnu::format(printf, 2, 3)]] void Warning(const char* format, ...);
  [[gnu::format(printf, 2, 3)]] void Error(const char* format, ...);
  [[gnu::format(printf, 2, 3)]] void AbortLine(const char* format, ...);
  [[gnu::format(printf, 3, 4)]] void Line(TEST_STATUS status, const char* format, ...);
  void LineV(TEST_STATUS status, const char* format, va_list args);
  // An info line at a verbosity of its own rather than info's default (a
  // detail the configured log verbosity may leave out).
  [[gnu::format(printf, 3, 4)]] void InfoAt(eKXLogVerbosity verbosity, const char* format, ...);

  // A failed assertion of the USB 3 catalogue (the row is the tag).
  void AssertUsb3(uint32_t tag) { AssertUsb3(TEST_STATUS_FAIL, tag); }
  virtual void AssertUsb3(TEST_STATUS status, uint32_t tag) = 0;
  // A failed assertion of the USB 2 catalogue.
  virtual void AssertUsb2(uint32_t tag) = 0;

 protected:
  // One formatted line.
  virtual void Write(TEST_STATUS status, const char* text) = 0;
  // One formatted line at a named verbosity; a log that keeps no verbosity
  // writes it as any other line.
  virtual void WriteAt(TEST_STATUS status, eKXLogVerbosity /*verbosity*/, const char* text) { Write(status, text); }
};

// Lines and assertions into a suite's logger; with no logger nothing is
// written and the checks go on.
class KX_EXPORT LoggerCheckLog : public CheckLog {
 public:
  explicit LoggerCheckLog(KXLogger* logger) : m_logger(logger) {}

  void AssertUsb3(TEST_STATUS status, uint32_t tag) override;
  using CheckLog::AssertUsb3;
  void AssertUsb2(uint32_t tag) override;

 protected:
  void Write(TEST_STATUS status, const char* text) override;
  void WriteAt(TEST_STATUS status, eKXLogVerbosity verbosity, const char* text) override;

 private:
  KXLogger* m_logger;
};

}  // namespace checkkit
