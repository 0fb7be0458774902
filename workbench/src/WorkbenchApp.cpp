// The program around the main dialog.
#include <workbench/WorkbenchApp.h>

#include <workbench/QtMessageBoxService.h>
#include <workbench/WorkbenchDlg.h>

#include <planreader/engine/DLLWrapper.h>
#include <planreader/reader/IniArgsBuilder.h>
#include <planreader/reader/Variables.h>

#include <benchcore/AppState.h>
#include <benchcore/IniArgs.h>
#include <benchcore/TestSuiteLog.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/xml/ComError.h>
#include <corekit/exceptions.h>
#include <platform/thread.h>
#include <platform/utf.h>
#include <promptkit/dispatcher.h>
#include <promptkit/qt_host.h>

#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QThread>

#include <dlfcn.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#ifndef KX_VERSION_STRING
// Applies only when the build has not defined KX_VERSION_STRING itself; DefaultAppTitle() is the
// one place here that reads it.
#define KX_VERSION_STRING ""
#endif

using kx::platform::Utf16ToUtf8;
using kx::platform::Utf8ToUtf16;

namespace {

// The arguments this program reads live in this section, and InitInstance files the command-line
// pairs under it too, so GetArg finds both in the same place.
constexpr const char* kSection = "Tarkel";

// Compares the last four characters without regard to ASCII case, so "Hooks.DLL" and "hooks.dll"
// both match. Shorter names are turned away first, because the substr offset would otherwise wrap
// around.
bool EndsWithDll(std::string_view name) {
  if (name.size() < 4) return false;
  const std::string_view tail = name.substr(name.size() - 4);
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(tail[0]) == '.' && lower(tail[1]) == 'd' && lower(tail[2]) == 'l' && lower(tail[3]) == 'l';
}

// Whatever the hook leaves, a message is only ever shown as text.
std::string MessageText(const CSafeString& message) { return message.c_str() != nullptr ? message.c_str() : ""; }

// A hook's prompts are shown by the GUI thread, and a hook called from that
// thread would block it while its prompt waits for an answer that can never
// come. So there the hook runs on a thread of its own while this thread keeps
// the prompts going; whatever the hook throws is thrown here, as if it had run
// here.
int RunHook(const std::function<int()>& hook) {
  // Without an application object, or on any other thread, there are no GUI events to keep going,
  // so the hook is called directly and its exceptions pass through unaided.
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr || QThread::currentThread() != application->thread()) return hook();
  QEventLoop loop;
  int result = 0;
  std::exception_ptr error;
  // The worker writes result and error through references to this frame. They are read only after
  // Join, which is what makes those writes visible here and keeps the frame alive long enough.
  kx::platform::Thread worker("start-up or clean-up hook", [&] {
    try {
      result = hook();
    } catch (...) {
      // An exception must not leave the thread function, or the process would be terminated. It is
      // carried over as an exception_ptr and thrown again once the worker has been joined.
      error = std::current_exception();
    }
    // Queued, so it is seen by exec() below even when the hook ended first.
    QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  loop.exec();
  worker.Join();
  if (error) std::rethrow_exception(error);
  return result;
}

}  // namespace

// ---- hook modules ----

CHookModule::~CHookModule() {
  // Function pointers obtained through GetFunction must not be used after this, since dlclose may
  // unmap the code they point to. InitInstance therefore releases modules last.
  if (m_Handle != nullptr) ::dlclose(m_Handle);
}

// A hook, like a test function, is never a function of a system library.
void* CHookModule::GetFunction(const std::string& name) const {
  // Gives null for a missing handle or an empty name as well as for a name that is not exported,
  // so a caller has a single failure value to check.
  if (m_Handle == nullptr || name.empty()) return nullptr;
  return CDLLWrapper::FindExport(m_Handle, name.c_str());
}

// Turns a configured module name into a full path. With start folder "/opt/bench",
// "sub/../Hooks.DLL" first becomes "sub/../Hooks.so" and then "/opt/bench/Hooks.so". An absolute
// name is not joined to the folder. The normalising works on the text alone and does not look at
// the disk.
std::string ResolveHookModulePath(std::string_view name, const std::string& startFolder) {
  std::string file(name);
  if (EndsWithDll(file)) file = file.substr(0, file.size() - 4) + ".so";
  std::filesystem::path path(file);
  if (path.is_relative()) path = std::filesystem::path(startFolder) / path;
  return path.lexically_normal().string();
}

namespace {

// Whether `path`, its links followed, lies in `folder` or below it.
bool InsideFolder(const std::string& path, const std::string& folder) {
  std::error_code error;
  // weakly_canonical resolves links in the part of the path that exists and accepts a missing
  // tail, so a file that is not there still gets a proper answer here and is reported as missing
  // later.
  const std::filesystem::path file = std::filesystem::weakly_canonical(path, error);
  if (error) return false;
  const std::filesystem::path root = std::filesystem::weakly_canonical(folder, error);
  if (error) return false;
  // The comparison goes by path components, not by characters. For root "/opt/app", the file
  // "/opt/app2/x.so" becomes "../app2/x.so" and is refused, although its text begins with the
  // root's text. "/opt/app/sub/x.so" becomes "sub/x.so" and passes.
  const std::filesystem::path relative = file.lexically_relative(root);
  return !relative.empty() && *relative.begin() != ".." && relative.is_relative();
}

}  // namespace

// Returns the loaded module, or null with a complete message for the user in error. On success
// error is left empty, so the pointer is what tells the two outcomes apart.
std::unique_ptr<CHookModule> LoadHookModule(const std::string& name, std::string& error,
                                            const std::string& startFolder) {
  error.clear();
  const std::string path = ResolveHookModulePath(name, startFolder);
  uint32_t code = 0;
  std::string diagnostic;
  std::error_code missing;
  // An empty name skips this check on purpose: the next branch reports it as a module that was not
  // found.
  if (!name.empty() && !InsideFolder(path, startFolder)) {
    // A hook runs inside the program: like a suite module it comes from the
    // program folder, never from a system library or another folder.
    code = KX_HOOK_ERROR_INVALID_NAME;
    diagnostic = path + ": a hook module must be a library in the program folder " + startFolder + ".\n";
  } else if (name.empty() || !std::filesystem::is_regular_file(path, missing)) {
    code = KX_HOOK_ERROR_MOD_NOT_FOUND;
    diagnostic = path + ": The specified module could not be found.\n";
  } else {
    // A full path: the loader opens exactly this file and searches nothing.
    ::dlerror();
    // RTLD_NOW resolves all the symbols during loading, so an unresolved one fails here with a
    // message instead of in the middle of a hook call. RTLD_LOCAL keeps the module's symbols from
    // serving libraries loaded later.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) return std::unique_ptr<CHookModule>(new CHookModule(handle, path));
    // dlerror may return null and clears its state when read, so the pointer is fetched once and
    // replaced by a fixed text if there is none.
    const char* text = ::dlerror();
    code = KX_HOOK_ERROR_BAD_EXE_FORMAT;
    diagnostic = std::string(text != nullptr ? text : "The module could not be loaded.") + "\n";
  }
  error = "Couldn't open module: " + name + ".\n\nError = " + std::to_string(code) + ": " + diagnostic;
  return nullptr;
}

// ---- title ----

std::string BuildAppTitle(const CIniArgs& arguments) {
  // GetArg hands back pointers to strings instead of filling strings. An argument counts as
  // present only when the call succeeds and the pointer is set; if neither is present, the empty
  // result makes InitInstance use DefaultAppTitle.
  const std::string* programName = nullptr;
  const std::string* title = nullptr;
  const bool hasProgramName = arguments.GetArg(kSection, "ProgramName", programName) && programName != nullptr;
  const bool hasTitle = arguments.GetArg(kSection, "title", title) && title != nullptr;
  if (!hasProgramName && !hasTitle) return std::string();
  if (!hasTitle) return *programName;
  if (!hasProgramName) return *title;
  if (title->empty()) return *programName;
  std::string result;
  const std::string marker = "{*}";
  size_t from = 0;
  // Replaces each "{*}" in the title by the program name. For "A{*}B{*}" and "X", the markers are
  // found at 1 and 5, from moves to 4 and then 8, and the result is "AXBX". The search runs over
  // the title and not over the result, so a program name that itself contains the marker cannot
  // cause an endless loop.
  for (size_t at = title->find(marker); at != std::string::npos; at = title->find(marker, from)) {
    result.append(*title, from, at - from);
    result += *programName;
    from = at + marker.size();
  }
  result.append(*title, from, std::string::npos);
  return result;
}

std::string DefaultAppTitle(std::string_view version) {
  std::string title = "Tarkel";
  int32_t part[4] = {0, 0, 0, 0};
  // sscanf needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string text(version);
  const int parsed = std::sscanf(text.c_str(), "%d.%d.%d.%d", &part[0], &part[1], &part[2], &part[3]);
  if (parsed < 1) return title;
  title += " ";
  for (int i = 0; i < parsed; ++i) {
    if (i > 0) title += ".";
    title += std::to_string(static_cast<uint32_t>(part[i]));
  }
  return title;
}

std::string DefaultAppTitle() { return DefaultAppTitle(KX_VERSION_STRING); }

// ---- the fatal path ----

std::string FatalMessageText(const std::exception_ptr& error) {
  // Throwing the stored exception again lets the handlers sort it by type. The first match wins,
  // so the more specific types have to stay above std::exception and the catch-all. The pointer
  // must not be null.
  try {
    std::rethrow_exception(error);
  } catch (const KXComError& e) {
    return "COM Exception: " + (e.HasMessage() ? e.ErrorMessage() : std::string("[Unknown COM Exception]"));
  } catch (const KXException& e) {
    const char* what = e.what();
    return "KX Exception: " + std::string(what != nullptr ? what : "[Unknown KX Exception]");
  } catch (const std::exception& e) {
    const char* what = e.what();
    return "std::exception: " + std::string(what != nullptr ? what : "[Unknown std::exception]");
  } catch (...) {
    return "[Unknown Error]";
  }
}

// ---- the program ----

CWorkbench::CWorkbench(CWorkbenchOptions options) : m_Options(std::move(options)) {}

// Takes back the override cursor if it is still shown. Modules parked in m_KeptModules are
// members, so they are released after this body.
CWorkbench::~CWorkbench() { WaitCursor(false); }

void CWorkbench::Show(const std::string& text) {
  CMessageBoxSpec box;
  box.text = Utf8ToUtf16(text);
  MessageBoxes().Show(box);
}

// Qt keeps override cursors on a stack. m_CursorShown makes sure that at most one is pushed from
// here and that it is popped once, so repeated calls with the same value do nothing.
void CWorkbench::WaitCursor(bool on) {
  if (!m_Options.waitCursor || on == m_CursorShown || QApplication::instance() == nullptr) return;
  if (on) {
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  } else {
    QApplication::restoreOverrideCursor();
  }
  m_CursorShown = on;
}

// Returns 0 when the key is not configured, -2 for an empty function name, -4 when the module does
// not export it, and otherwise what the hook returned. The two failures also set a message, which
// makes InitInstance treat them as fatal.
int CWorkbench::CallHookFunction(const CHookModule& module, const char* keyName, CSafeString& message,
                                 KXCustomConfiguration** configuration) {
  const std::string* functionName = nullptr;
  if (!m_pBuilder->GetArg(kSection, keyName, functionName) || functionName == nullptr) {
    message.clear();
    return 0;
  }
  if (functionName->empty()) {
    message.set(std::string_view("Function not run.  No function name specified:  key=" + std::string(keyName)));
    return -2;
  }
  // Nothing checks the signature: the exported function must really have the type KXHookFunction.
  auto* function = reinterpret_cast<KXHookFunction>(module.GetFunction(*functionName));
  if (function == nullptr) {
    message.set(std::string_view("Function not run.  Couldn't get function from DLL.  Function=" + *functionName));
    return -4;
  }
  return RunHook([&] { return function(m_pBuilder.get(), &message, configuration); });
}

// Runs the whole program: arguments, start-up hook, dialog, clean-up hook, teardown. Returns 0
// only if the clean-up stage was passed without an exception, and 1 for every other ending,
// including a start-up hook that asks to end silently.
int CWorkbench::InitInstance(const std::vector<std::string>& arguments) {
  WaitCursor(true);
  // The modules are declared before the dialog, so the dialog is destroyed first whenever this
  // frame is left, while the hooks' code is still loaded.
  std::unique_ptr<CHookModule> startModule;
  std::unique_ptr<CHookModule> cleanupModule;
  std::shared_ptr<void> dialog;
  KXCustomConfiguration* configuration = nullptr;
  bool releasingModules = false;
  bool ranToTheEnd = false;
  std::string fatal;
  try {
    try {
      m_CommandLine.Parse(arguments);
    } catch (const KXException& error) {
      // Nothing else is set up yet: the box and the end.
      Show(error.what());
      WaitCursor(false);
      return 1;
    }
    m_pBuilder = std::make_unique<CIniArgsBuilder>(m_CommandLine.IniPath());
    // Having no INI path is allowed. Only a path that was given and could not be loaded ends the
    // program.
    if (!m_CommandLine.IniPath().empty() && !m_pBuilder->IniFileLoaded()) {
      Show("Unable to open INI file:  " + Utf16ToUtf8(m_pBuilder->LastIniFileOpened()) + ".\n\nTarkel is Exiting");
      m_pBuilder.reset();
      WaitCursor(false);
      return 1;
    }
    for (const auto& [name, value] : m_CommandLine.GetPairs()) m_pBuilder->AddCommandLineArg(kSection, name, value);

    CAppState::InitAppState(APP_FAMILY_TARKEL);
    CAppState::SetIniArgs(*m_pBuilder);
    std::string title = BuildAppTitle(*m_pBuilder);
    if (title.empty()) title = DefaultAppTitle();
    // Must be set before the dialog is shown, because InitDialog takes its title from here when
    // its settings carry none.
    CAppState::AppTitle(title);
    GuiInterfaceSetWinApp();

    const std::string* startDll = nullptr;
    m_pBuilder->GetArg(kSection, "InitFunctionDLL", startDll);
    const std::string* appName = nullptr;
    if (m_pBuilder->GetArg(kSection, "AppName", appName) && appName != nullptr) CAppState::ApplicationName(*appName);

    bool endSilently = false;
    if (startDll != nullptr && !startDll->empty()) {
      std::string error;
      startModule = LoadHookModule(*startDll, error, CDLLWrapper::ProgramFolder());
      // A module that cannot be loaded is reported, but the main dialog still opens.
      if (!startModule) {
        Show(error);
      } else {
        CSafeString message;
        const int result = CallHookFunction(*startModule, "InitFunctionName", message, &configuration);
        // Published before the result is judged, since the dialog later reads its suite filters
        // from this configuration.
        CAppState::CustomConfiguration(configuration);
        // A negative result with a message is fatal, and without one it ends the program quietly.
        // A positive result shows its message, if there is one, and the program goes on.
        if (result != 0) {
          if (message.empty()) {
            endSilently = result < 0;
          } else if (result < 0) {
            throw KXAppException(MessageText(message));
          } else {
            Show(MessageText(message));
          }
        }
      }
    }

    if (!endSilently) {
      WaitCursor(false);
      dialog = RunMainDialog();
      WaitCursor(true);

      const std::string* cleanupDll = nullptr;
      if (m_pBuilder->GetArg(kSection, "CleanupFunctionDLL", cleanupDll) && cleanupDll != nullptr &&
          !cleanupDll->empty()) {
        std::string error;
        cleanupModule = LoadHookModule(*cleanupDll, error, CDLLWrapper::ProgramFolder());
        if (!cleanupModule) {
          Show(error);
        } else {
          CSafeString message;
          // The clean-up hook gets the same configuration pointer the start-up hook was given to
          // fill, or null if there was none.
          const int result = CallHookFunction(*cleanupModule, "CleanupFunctionName", message, &configuration);
          if (result < 0) {
            if (message.empty()) throw KXAppException();
            throw KXAppException(MessageText(message));
          }
          if (result > 0) Show(MessageText(message));
        }
      }
      ranToTheEnd = true;
    }

    // The dialog goes before the modules, and the modules go in the reverse order of loading, so
    // nothing outlives code it may still depend on.
    dialog.reset();
    releasingModules = true;
    cleanupModule.reset();
    startModule.reset();
    releasingModules = false;
  } catch (const std::bad_alloc&) {
    Show("Memory Allocation Failure.  Exiting KX.");
    if (cleanupModule) m_KeptModules.push_back(std::move(cleanupModule));
    if (startModule) m_KeptModules.push_back(std::move(startModule));
    return 1;
  } catch (...) {
    // FatalMessageText needs the exception in flight, so it is called inside the handler and its
    // text is kept.
    fatal = FatalMessageText(std::current_exception());
    if (!releasingModules) Show("A fatal error has occured.  The Tarkel will shut down.\n\nMessage:\n" + fatal);
    // The clean-up hook does not run on this path; what the start-up hook
    // made stays valid, so its module stays loaded.
    dialog.reset();
    // Released with the program, in the order step 13 would have used.
    if (cleanupModule) m_KeptModules.push_back(std::move(cleanupModule));
    if (startModule) m_KeptModules.push_back(std::move(startModule));
    ranToTheEnd = false;
  }

  CAppState::CleanupAppState();
  CTestSuiteLog::TestSuiteLogCleanup();
  WaitCursor(false);
  return ranToTheEnd ? 0 : 1;
}

// Shows the dialog and returns it still alive, so that the clean-up hook runs before it is
// destroyed. The shared_ptr<void> keeps the deleter below, which InitInstance sets off with
// dialog.reset().
std::shared_ptr<void> CWorkbench::RunMainDialog() {
  // The controller outlives the dialog, which calls it until it is gone.
  auto controller = std::make_shared<CProgramController>(m_Options.controller);
  // The deleter holds a reference to the controller, so the controller lives until Shutdown and
  // the dialog's destructor have finished.
  std::shared_ptr<CWorkbenchDlg> dialog(
      new CWorkbenchDlg(MessageBoxes(), controller.get(), CWorkbenchDlgSettings{}),
      [controller](CWorkbenchDlg* window) {
        // No run may outlive the dialog whose engine it uses.
        try {
          controller->Shutdown(*window);
        } catch (...) {
        }
        delete window;
      });
  // Announced before the dialog runs, so message boxes and prompts get it as their parent. Both
  // ways out below announce null again.
  if (m_Options.mainWindowChanged) m_Options.mainWindowChanged(dialog.get());
  try {
    ExecDialog(*dialog, *controller);
  } catch (...) {
    if (m_Options.mainWindowChanged) m_Options.mainWindowChanged(nullptr);
    throw;
  }
  if (m_Options.mainWindowChanged) m_Options.mainWindowChanged(nullptr);
  CAppState::MainWindowHandle(nullptr);
  return dialog;
}

void CWorkbench::ExecDialog(CWorkbenchDlg& dialog, CProgramController& /*controller*/) { dialog.exec(); }

// ---- the process ----

int WorkbenchMain(int argc, char** argv, const std::function<std::unique_ptr<CWorkbench>(CWorkbenchOptions)>& make) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");

  // Qt sees only the program's name: its own options ("-style", "-title",
  // "-display", ...) would otherwise take arguments that are ours.
  int qtArgc = 1;
  // QApplication keeps references to argc and argv, so both locals must live as long as the
  // application object does.
  char* qtArgv[] = {argc > 0 ? argv[0] : const_cast<char*>("Workbench"), nullptr};
  QApplication application(qtArgc, qtArgv);
  QApplication::setApplicationDisplayName(QStringLiteral("Tarkel"));

  CVariableList::VarListInit();
  auto promptHost = std::make_shared<promptkit::CQtPromptHost>(nullptr);
  InitHelperDialogs(promptHost);

  int exitCode = 1;
  {
    // This inner scope ends before the clean-up calls below. The program is declared last and so
    // destroyed first, while the message box service it points to still exists.
    CQtMessageBoxService messageBoxes;
    CWorkbenchOptions options;
    options.messageBoxes = &messageBoxes;
    options.mainWindowChanged = [&messageBoxes, promptHost](QWidget* window) {
      messageBoxes.SetParent(window);
      promptHost->SetMainWindow(window);
    };
    // An empty make gives the plain CWorkbench; otherwise the caller decides which kind of program
    // object is run.
    std::unique_ptr<CWorkbench> program = make ? make(std::move(options)) : std::make_unique<CWorkbench>(options);
    exitCode = program->InitInstance(arguments);
  }
  CVariableList::VarListFin();
  CleanupHelperDialogs();
  CUIUpdate::FreeUIUpdate();
  return exitCode;
}
