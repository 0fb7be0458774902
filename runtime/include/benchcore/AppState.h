// The process-wide application state: how the program was started (edition,
// title, ini arguments, certification and development mode, the start-up
// hook's custom configuration) and what it is doing now (run type, verbosity,
// display pacing, the current logger, operator input, test helper, suite
// report and device-under-test record), plus a small queue through which a
// running test receives one kind of window message from the main window.
//
// Everything is reached through class-wide operations; nothing holds the
// instance. The front end creates it with InitAppState at start-up and fills
// it; the engine sets the run fields at the start of every run; tests and
// services read it. Getters called while no state exists give the defaults
// (and setters do nothing), so a library used without a front end still works.
//
// Locks: the registered helper has one, the window-message queue and its
// filter code another; they are never held together. Every other field is
// written by one thread before others read it.
#pragma once

#include <benchcore/TestStatus.h>
#include <benchcore/WindowsMessage.h>
#include <platform/export.h>

#include <cstdint>
#include <memory>
#include <string>

class KXLogger;
class CUserInput;
class KXHelper;
class CTestSuiteLog;
class CTestLog;
class CIniArgs;
class KXCustomConfiguration;
class CVendorInfoFile;
class CDUTInfo;
class CDebugConfigMgr;

namespace kx::platform {
class Event;
class SingleRunGuard;
}  // namespace kx::platform

enum ERunType : int32_t {
  RUN_TYPE_COMPLIANCE = 0,
  RUN_TYPE_DEBUG = 1,
};

// Whether the operator is asked for test parameters.
enum EPromptType : int32_t {
  PROMPT_TYPE_NONE = 0,
  PROMPT_TYPE_PROMPT = 1,
};

enum EApplicationFamily : int32_t {
  APP_FAMILY_NONE = 0,
  APP_FAMILY_TARKEL = 1,
};

class KX_EXPORT CAppState {
 public:
  // The suite-filter index that means "no filter selected".
  static constexpr int32_t NO_FILTER_SELECTED = -1;

  // Creates the record when there is none; always stores the family and
  // re-reads the debug switches. Throws when the record cannot be made
  // (no working directory); no record is left then.
  static void InitAppState(EApplicationFamily family);
  // Clears the instance pointer first, then destroys the record.
  static void CleanupAppState();
  static bool AppStateSet();
  static EApplicationFamily AppFamily();
  static CDebugConfigMgr& DebugConfigMgr();

  static void SetRunType(const ERunType& runType);
  static ERunType GetRunType();
  static void SetPromptType(const EPromptType& promptType);
  static EPromptType GetPromptType();

  // ---- how the program was started ----
  // The ini arguments (borrowed). GetIniArgs throws KXRunTimeException when
  // none were set; HasIniArgs says whether they were.
  static void SetIniArgs(CIniArgs& iniArgs);
  static CIniArgs& GetIniArgs();
  static bool HasIniArgs();
  // Texts kept as copies; the getters point at the stored text (valid until
  // it is set again) and are null while the text is absent. Application name
  // and alternate test name start empty; product type, host-controller type
  // and report-name part start absent.
  static void ApplicationName(const std::string& name);
  static const std::string* ApplicationName();
  static void ProductType(const std::string& type);
  static const std::string* ProductType();
  static void HostControllerType(const std::string& type);
  static const std::string* HostControllerType();
  static void AlternateTestName(const std::string& name);
  static const std::string* AlternateTestName();
  static void ReportNamePart(const std::string& part);
  static const std::string* ReportNamePart();
  // Appends to the report-name part (a copy of `part` when there is none).
  static void AppendReportNamePart(const std::string& part);
  static void AppTitle(const std::string& title);
  static const std::string& AppTitle();
  // The directory current when the record was made.
  static const char16_t* InitialWorkingDirectory();

  static void SetDevelopmentMode(bool on);
  static bool GetDevelopmentMode();
  static void InCertificationMode(bool on);
  static bool InCertificationMode();
  static void SetOnlyValidate(bool onlyValidate);
  static bool OnlyValidate();
  // Whether the loaded suite lets the operator switch the prompting of test
  // parameters (it declares a PROMPT_FOR_PARAMS configuration variable).
  static void SupportsPromptStateChange(bool supported);
  static bool SupportsPromptStateChange();
  static void FunctionIsExecuting(bool executing);
  static bool FunctionIsExecuting();

  // The device-under-test record: the setter stores a copy; the getter is
  // null only while no state exists.
  static void DUTInfo(const CDUTInfo& info);
  static CDUTInfo* DUTInfo();

  // What the start-up hook handed back (borrowed; null when there is none).
  static void CustomConfiguration(KXCustomConfiguration* configuration);
  static KXCustomConfiguration* CustomConfiguration();
  // The vendor info file of the product under test for the whole run; set
  // and deleted by the suite's vendor info file set-up (TestSuiteVIF_*).
  static void TestSuiteVIF(CVendorInfoFile* vif);
  static CVendorInfoFile* TestSuiteVIF();
  // The front end's main window (an opaque handle, borrowed).
  static void MainWindowHandle(void* window);
  static void* MainWindowHandle();

  // ---- the run ----
  // The run's logger and operator input (borrowed).
  static void Log(KXLogger* logger);
  static KXLogger* Log();
  static void UserInput(CUserInput* input);
  static CUserInput* UserInput();

  // A line is written when its verbosity is at most this level (3 by default;
  // 3 also when there is no state).
  static void KXLogVerbosityLevel(eKXLogVerbosity level);
  static eKXLogVerbosity KXLogVerbosityLevel();
  // The stored level is at least `level` (compared as unsigned bytes).
  static bool IsLogVerbosityLevel(eKXLogVerbosity level);

  // Minimum time between unforced display refreshes (300 ms by default; 0 and
  // no effect while there is no state).
  static void KXMinimumDisplayUpdateTime(uint32_t milliseconds);
  static uint32_t KXMinimumDisplayUpdateTime();

  // How often a window redraws what a run changes, in frames per second of
  // real time (30 by default): requests in between are merged into the next
  // frame, and the last request is always drawn. 0 draws every request at
  // once; 0 and no effect while there is no state.
  static void KXDisplayFrameRate(uint32_t hertz);
  static uint32_t KXDisplayFrameRate();

  // The registered test helper, guarded by the helper lock. A helper that
  // registers while another is registered takes its place; when it withdraws
  // (it is destroyed), the one before it, if still registered, comes back.
  static void SetHelper(KXHelper* helper);
  static void RemoveHelper(KXHelper* helper);
  static KXHelper* Helper();
  // Cancels the running suite through the registered helper, under the lock.
  static void ExitTarkel();

  // The current suite report (borrowed) and its current entry. Setting a
  // report marks it a release build only when the ini key ProgramName of
  // section Tarkel equals the application title exactly; otherwise its
  // APPLICATION line shows in red.
  static void TestSuiteLog(CTestSuiteLog* log);
  static CTestSuiteLog* TestSuiteLog();
  static CTestLog* CurrentTestLog();

  // ---- window messages for a running test ----
  // One message code is watched at a time (0: none). Setting a code discards
  // what was queued for the old one.
  static void SetMessageToFilter(uint32_t code);
  static void ClearMessageToFilter() { SetMessageToFilter(0); }
  static uint32_t MessageToFilter();
  // Manual-reset; signalled when a message is queued and never reset here:
  // the waiting test resets it.
  static kx::platform::Event* MessageFilterEvent();
  // Queues a message whose code is the watched one (and signals the event);
  // any other message is destroyed.
  static void PushWindowsMessage(KXWindowsMessagePtr message);
  // The oldest queued message, or an empty pointer.
  static KXWindowsMessagePtr PopWindowsMessage();

 private:
  CAppState();
  virtual ~CAppState();
  CAppState(const CAppState&) = delete;
  CAppState& operator=(const CAppState&) = delete;

  static CAppState* Instance();

  struct Fields;
  Fields* m_pFields;
};

// Watches one window message for the scope of the setter.
class KX_EXPORT CMessageFilterSetter {
 public:
  explicit CMessageFilterSetter(uint32_t code);
  ~CMessageFilterSetter();
  CMessageFilterSetter(const CMessageFilterSetter&) = delete;
  CMessageFilterSetter& operator=(const CMessageFilterSetter&) = delete;
};

// "One at a time" guards over the platform's per-user run lock. A guard takes
// the lock when it is made and keeps it until it is destroyed;
// IsAnotherInstanceRunning says that another process (or another guard of
// this process) held it then.
class KX_EXPORT CLimitSingleInstance {
 public:
  explicit CLimitSingleInstance(const char16_t* name);
  ~CLimitSingleInstance();
  CLimitSingleInstance(const CLimitSingleInstance&) = delete;
  CLimitSingleInstance& operator=(const CLimitSingleInstance&) = delete;

  // 1 when the name was taken (error 183, already exists), else 0.
  int IsAnotherInstanceRunning() const { return m_LastError == kErrorAlreadyExists ? 1 : 0; }
  uint32_t LastError() const { return m_LastError; }

 private:
  static constexpr uint32_t kErrorAlreadyExists = 183;
  std::unique_ptr<kx::platform::SingleRunGuard> m_Guard;
  uint32_t m_LastError = 0;
};

// The process's guard of "one suite run at a time per user", named
// "{F0BDBC18-5C8B-478C-A242-69CE5DD16058}". The engine asks for it when a
// run starts, refuses to run when another holds it, and frees it at the end.
class KX_EXPORT CLimitSingleExecute {
 public:
  static constexpr const char* kGuardName = "{F0BDBC18-5C8B-478C-A242-69CE5DD16058}";

  // Created on first call; later calls return the same guard.
  static CLimitSingleExecute* GetSingleExecute();
  // Releases the lock and frees the guard (nothing when there is none).
  static void FreeSingleExecute();

  bool IsAnotherInstanceRunning() const { return m_LastError == kErrorAlreadyExists; }
  // Why the guard could not be used at all (its file or folder is not the
  // user's own), naming it; empty when it was taken or another run holds it.
  std::string Problem() const;

 private:
  CLimitSingleExecute();
  ~CLimitSingleExecute();
  CLimitSingleExecute(const CLimitSingleExecute&) = delete;
  CLimitSingleExecute& operator=(const CLimitSingleExecute&) = delete;

  static constexpr uint32_t kErrorAlreadyExists = 183;
  std::unique_ptr<kx::platform::SingleRunGuard> m_Guard;
  uint32_t m_LastError = 0;
};
