// The program around the main dialog: its command line and ini file, the
// application state and the window title, the start-up and clean-up hooks
// named in the ini file, the modal run of the main dialog, the exit, and the
// last-resort handling of whatever reaches the start-up routine.
//
// Hook modules are loaded by path only. The ini file names a module as the
// product always named it ("DriverFlip.dll", which stands for DriverFlip.so)
// or by a path; a relative name is taken against the folder the program
// started in, and the module is opened by that full path, so the system's
// library search never picks a module from somewhere else.
#pragma once

#include <workbench/CommandLine.h>
#include <workbench/MessageBoxService.h>
#include <workbench/ProgramController.h>

#include <corekit/safe_string.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CIniArgs;
class CIniArgsBuilder;
class CWorkbenchDlg;
class KXCustomConfiguration;
class QWidget;

// The exported hook functions: (the ini arguments, a message the hook may
// set, the configuration variable) -> result.
using KXHookFunction = int (*)(CIniArgs* arguments, CSafeString* message, KXCustomConfiguration** configuration);

// The platform's error codes of a failed module load.
constexpr uint32_t KX_HOOK_ERROR_MOD_NOT_FOUND = 126;
constexpr uint32_t KX_HOOK_ERROR_BAD_EXE_FORMAT = 193;
constexpr uint32_t KX_HOOK_ERROR_INVALID_NAME = 123;  // a module outside the program folder

// One loaded hook module; released when destroyed.
class CHookModule {
 public:
  ~CHookModule();
  CHookModule(const CHookModule&) = delete;
  CHookModule& operator=(const CHookModule&) = delete;

  void* GetFunction(const std::string& name) const;
  const std::string& Path() const noexcept { return m_Path; }

 private:
  friend std::unique_ptr<CHookModule> LoadHookModule(const std::string&, std::string&, const std::string&);
  CHookModule(void* handle, std::string path) : m_Handle(handle), m_Path(std::move(path)) {}

  void* m_Handle;
  std::string m_Path;
};

// The file a hook module name stands for (see above); `startFolder` is the
// program folder.
std::string ResolveHookModulePath(std::string_view name, const std::string& startFolder);
// Loads the module; null with `error` set to "Couldn't open module: %s.\n\n
// Error = %u: %s" (the name as written, the error code, the loader's text).
// A module outside `startFolder` (its links followed) is refused with its
// path (error 123), whatever library it is.
std::unique_ptr<CHookModule> LoadHookModule(const std::string& name, std::string& error,
                                            const std::string& startFolder);

// The title from section "Tarkel": `title` with each "{*}" replaced by
// `ProgramName`, or either key alone; empty when neither is present.
std::string BuildAppTitle(const CIniArgs& arguments);
// "Tarkel", then a blank and the program's version numbers when it has one.
std::string DefaultAppTitle(std::string_view version);
std::string DefaultAppTitle();

// The text of the fatal box for what reached the start-up routine.
std::string FatalMessageText(const std::exception_ptr& error);

struct CWorkbenchOptions {
  IMessageBoxService* messageBoxes = nullptr;  // every box of the start-up, the dialog and the exit
  CProgramControllerOptions controller;        // what the main dialog's buttons use
  // The main window opens (the dialog) and closes (null): the program points
  // its prompts and message boxes at it.
  std::function<void(QWidget*)> mainWindowChanged;
  // Shows and cursors: off in tests without a QApplication.
  bool waitCursor = true;
};

class CWorkbench {
 public:
  explicit CWorkbench(CWorkbenchOptions options);
  virtual ~CWorkbench();
  CWorkbench(const CWorkbench&) = delete;
  CWorkbench& operator=(const CWorkbench&) = delete;

  // The whole start-up, the main dialog and the exit. Returns the process's
  // exit code: 0 after the main dialog ran and the program ended normally,
  // 1 when it ended early or on an error.
  int InitInstance(const std::vector<std::string>& arguments);

  // Calls the function named by `keyName` (section "Tarkel") in the module:
  // 0 without the key; -2 ("Function not run.  No function name specified:
  // key=...") for an empty name; -4 ("Function not run.  Couldn't get
  // function from DLL.  Function=...") when the module lacks it; else the
  // hook's own result.
  int CallHookFunction(const CHookModule& module, const char* keyName, CSafeString& message,
                       KXCustomConfiguration** configuration);

  const CKXCommandLine& CommandLine() const { return m_CommandLine; }
  const CIniArgsBuilder* IniArgs() const { return m_pBuilder.get(); }

 protected:
  // Runs the main dialog modally. What it returns is kept until the
  // clean-up hook has run (the dialog object lives that long).
  virtual std::shared_ptr<void> RunMainDialog();
  // The modal run itself (exec); a demonstration drives the dialog here.
  virtual void ExecDialog(CWorkbenchDlg& dialog, CProgramController& controller);
  IMessageBoxService& MessageBoxes() { return *m_Options.messageBoxes; }
  const CWorkbenchOptions& Options() const { return m_Options; }

 private:
  void Show(const std::string& text);
  void WaitCursor(bool on);

  CWorkbenchOptions m_Options;
  CKXCommandLine m_CommandLine;
  std::unique_ptr<CIniArgsBuilder> m_pBuilder;
  // Modules left loaded by a fatal error stay until the program ends.
  std::vector<std::unique_ptr<CHookModule>> m_KeptModules;
  bool m_CursorShown = false;
};

// The process around the program: the application object, the prompt
// dialogs, the suite-variable list. `make` builds the program (default: a
// CWorkbench with real message boxes and desktop).
int WorkbenchMain(int argc, char** argv,
                  const std::function<std::unique_ptr<CWorkbench>(CWorkbenchOptions)>& make = {});
