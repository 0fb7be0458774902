// The process-wide application state: how the program was started and what it
// is doing now. Everything is reached through class-wide operations; nothing
// holds the instance itself.
//
// This holds the part of the state that the logger, the UI updates and the
// test helpers use: run type, verbosity, display pacing, the current logger,
// operator input, registered test helper and suite report.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>

class KXLogger;
class CUserInput;
class KXHelper;
class CTestSuiteLog;
class CTestLog;
class KXCustomConfiguration;
class CVendorInfoFile;

enum ERunType : int32_t {
  RUN_TYPE_COMPLIANCE = 0,
  RUN_TYPE_DEBUG = 1,
};

enum EApplicationFamily : int32_t {
  APP_FAMILY_NONE = 0,
  APP_FAMILY_TARKEL = 1,
};

class KX_EXPORT CAppState {
 public:
  // Creates the record when there is none; always stores the family.
  static void InitAppState(EApplicationFamily family);
  // Clears the instance pointer first, then destroys the record.
  static void CleanupAppState();
  static bool AppStateSet();
  static EApplicationFamily AppFamily();

  static void SetRunType(const ERunType& runType);
  static ERunType GetRunType();

  // The run's logger and operator input (borrowed).
  static void Log(KXLogger* logger);
  static KXLogger* Log();
  static void UserInput(CUserInput* input);
  static CUserInput* UserInput();

  // A line is written when its verbosity is at most this level (3 by default;
  // 3 also when there is no state).
  static void KXLogVerbosityLevel(eKXLogVerbosity level);
  static eKXLogVerbosity KXLogVerbosityLevel();
  static bool IsLogVerbosityLevel(eKXLogVerbosity level);

  // Minimum time between unforced display refreshes (300 ms by default; 0 and
  // no effect while there is no state).
  static void KXMinimumDisplayUpdateTime(uint32_t milliseconds);
  static uint32_t KXMinimumDisplayUpdateTime();

  // The registered test helper, guarded by the helper lock. A helper that
  // registers while another is registered takes its place; when it withdraws
  // (it is destroyed), the one before it, if still registered, comes back.
  static void SetHelper(KXHelper* helper);
  static void RemoveHelper(KXHelper* helper);
  static KXHelper* Helper();
  // Cancels the running suite through the registered helper, under the lock.
  static void ExitTarkel();

  // Whether the current run only validates the suite (no test is called).
  static void SetOnlyValidate(bool onlyValidate);
  static bool OnlyValidate();
  // Whether the loaded suite lets the operator switch the prompting of test
  // parameters (it declares a PROMPT_FOR_PARAMS configuration variable).
  static void SupportsPromptStateChange(bool supported);
  static bool SupportsPromptStateChange();
  // What the start-up hook handed back (borrowed; null when there is none).
  static void CustomConfiguration(KXCustomConfiguration* configuration);
  static KXCustomConfiguration* CustomConfiguration();

  // The vendor info file of the product under test for the whole run; set
  // and deleted by the suite's vendor info file set-up (TestSuiteVIF_*).
  static void TestSuiteVIF(CVendorInfoFile* vif);
  static CVendorInfoFile* TestSuiteVIF();

  // The current suite report (borrowed) and its current entry.
  static void TestSuiteLog(CTestSuiteLog* log);
  static CTestSuiteLog* TestSuiteLog();
  static CTestLog* CurrentTestLog();

 private:
  CAppState();
  virtual ~CAppState();
  CAppState(const CAppState&) = delete;
  CAppState& operator=(const CAppState&) = delete;

  static CAppState* Instance();

  struct Fields;
  Fields* m_pFields;
};
