// The base of every test helper: holds the run's logger and operator input,
// registers itself with the application state so that the application can
// cancel the running suite, starts and completes tests through the logger,
// checks the test context and reports exceptions caught in a test.
//
// A helper withdraws its registration when it is destroyed. A derived helper
// that overrides CancelTestSuite must call Unregister() first in its own
// destructor, so that a cancel from another thread never reaches a helper
// whose derived part is already gone.
#pragma once

#include <benchcore/Guid.h>
#include <benchcore/TestStatus.h>
#include <corekit/safe_string.h>
#include <corekit/sv_wrapper.h>
#include <platform/export.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

class KXLogger;
class CUserInput;


class KX_EXPORT KXHelper {
 public:
  KXHelper(KXLogger* logger, CUserInput* input, bool noRegister = false);
  // Member-wise; the copy does not register.
  KXHelper(const KXHelper& other);
  KXHelper& operator=(const KXHelper& other);
  virtual ~KXHelper();

  // Sets logger and input, then registers once.
  void Reinit(KXLogger* logger, CUserInput* input);

  virtual TEST_STATUS CompleteTest(TEST_STATUS status);
  // Stores the input and gives it the logger; input must not be null.
  virtual void SetUserInput(CUserInput* input, KXLogger* logger);
  virtual void SetLog(KXLogger* logger);
  virtual TEST_STATUS ValidatePointers();
  virtual void LogValidatePointerFail(TEST_STATUS status, const char* text);
  // Stops outstanding device I/O in derived helpers; nothing here.
  virtual void CancelTestSuite();

  // The helper's logger, else the application state's current logger.
  KXLogger* GetLogger() const;
  KXLogger* Log() const { return m_pLogger; }
  CUserInput* UserInput() const { return m_pUserInput; }

  TEST_STATUS StartTest(const char* name);
  TEST_STATUS StartTest(const CSafeString& name);
  TEST_STATUS StopTest(TEST_STATUS status);
  TEST_STATUS StopTest();
  TEST_STATUS ValidatePointerFail(TEST_STATUS status);

  // Reports an exception caught by a test (rethrows std::bad_alloc).
  void PrintStdExceptionMessage(const std::exception& e, TEST_STATUS status, bool skipping);
  void PrintStdExceptionMessage(TEST_STATUS status, basic_sv_wrapper<char> message, bool skipping);

  TEST_STATUS TranslateTestStatus(RETURN_CODE rc);
  TEST_STATUS TestStatus() const;
  bool TestFailed() const;
  bool TestAborted() const;

  static void* AllocateMemory(size_t size);
  static void ReleaseMemory(void* block);
  static void BytesToString(CSafeString& out, const uint8_t* data, size_t count, basic_sv_wrapper<char> byteFormat,
                            basic_sv_wrapper<char> separator, bool append);
  static void BytesToString(CSafeString& out, const uint8_t* data, size_t count, bool append);
  static void BytesToCode(CSafeString& out, const uint8_t* data, size_t count, bool append);
  // Writes "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 characters and a NUL).
  static void GetUUIDDisplayString(const KXGUID& guid, char* out);

 protected:
  // Closes any open prompt and disarms exception-on-abort, without completing.
  void StopTestInit();
  void Register();
  void Unregister();

 private:
  void WriteSkipping(KXLogger* logger, TEST_STATUS status, bool skipping);

  KXLogger* m_pLogger;
  CUserInput* m_pUserInput;
  bool m_NoRegister;
};
