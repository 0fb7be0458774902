// The application state record and its class-wide accessors.
#include <benchcore/AppState.h>

#include <benchcore/DUTInfo.h>
#include <benchcore/DebugConfig.h>
#include <benchcore/Helper.h>
#include <benchcore/IniArgs.h>
#include <benchcore/TestSuiteLog.h>
#include <corekit/exceptions.h>
#include <platform/event.h>
#include <platform/single_run_guard.h>
#include <platform/utf.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

// Keeps one process-wide record of run settings, borrowed pointers and texts behind static
// accessors. InitAppState publishes the record through an atomic pointer that the accessors load
// first: without a record setters do nothing and getters return a fallback, while DebugConfigMgr
// and GetIniArgs throw. Pointers and references handed out lead into the record, so they end with
// CleanupAppState. The helper list and the window-message queue sit outside the record under their
// own mutexes and outlast it. The single-run guards at the end work without the record.
struct CAppState::Fields {
  std::string alternateTestName;
  std::atomic<KXLogger*> logger{nullptr};
  std::atomic<bool> onlyValidate{false};
  std::atomic<CIniArgs*> iniArgs{nullptr};
  std::string applicationName;
  std::optional<std::string> productType;
  std::optional<std::string> hostControllerType;
  std::atomic<ERunType> runType{RUN_TYPE_COMPLIANCE};
  std::atomic<EPromptType> promptType{PROMPT_TYPE_NONE};
  std::atomic<bool> supportsPromptStateChange{false};
  std::atomic<bool> functionIsExecuting{false};
  std::atomic<CUserInput*> userInput{nullptr};
  std::atomic<bool> developmentMode{false};
  std::atomic<bool> certificationMode{false};
  std::atomic<uint32_t> minimumDisplayUpdateTime{300};
  std::atomic<uint32_t> displayFrameRate{30};
  std::atomic<uint8_t> verbosity{KX_VERBOSITY_NORMAL};
  CDUTInfo dutInfo;
  std::optional<std::string> reportNamePart;
  std::atomic<CTestSuiteLog*> testSuiteLog{nullptr};
  std::atomic<uint32_t> messageToFilter{0};
  kx::platform::Event messageFilterEvent{kx::platform::ResetMode::Manual, false};
  std::atomic<void*> mainWindow{nullptr};
  std::u16string initialWorkingDirectory;
  std::string appTitle;
  std::atomic<KXCustomConfiguration*> customConfiguration{nullptr};
  std::atomic<CVendorInfoFile*> testSuiteVif{nullptr};
  CDebugConfigMgr debugConfig;  // reads the debug switches
};

namespace {

// Written only under g_createLock but read without it, so a reader either gets null or a finished
// record.
std::atomic<CAppState*> g_theApp{nullptr};
// Kept outside the record: AppFamily answers before the first InitAppState, and CleanupAppState
// leaves the last family in place.
std::atomic<EApplicationFamily> g_appFamily{APP_FAMILY_NONE};
std::mutex g_createLock;

// Helpers in the order they registered; the last one is current. Kept apart
// from the record so that a helper outliving the record can still withdraw.
std::mutex g_helperLock;
// A function-local static is built on first use, so a helper made during static initialisation
// still finds a ready list. Callers hold g_helperLock; the pointers are not owned.
std::vector<KXHelper*>& RegisteredHelpers() {
  static std::vector<KXHelper*> helpers;
  return helpers;
}

// The window-message queue lives for the whole process, apart from the
// record; its lock also guards changes of the filter code.
std::mutex g_queueLock;
std::deque<KXWindowsMessagePtr>& MessageQueue() {
  static std::deque<KXWindowsMessagePtr> queue;
  return queue;
}

std::u16string CurrentWorkingDirectory() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) {
    throw std::filesystem::filesystem_error(
        "Could not get name of Current Working Directory.:  " + ec.message(), ec);
  }
  return kx::platform::Utf8ToUtf16(cwd.string());
}

}  // namespace

// Making Fields also builds its CDebugConfigMgr, whose constructor reads the debug switches.
CAppState::CAppState() : m_pFields(new Fields) {
  try {
    m_pFields->initialWorkingDirectory = CurrentWorkingDirectory();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the fields must be
    // freed here.
    delete m_pFields;
    throw;
  }
}

CAppState::~CAppState() { delete m_pFields; }

// The acquire load pairs with the release store in InitAppState: whoever sees the pointer also
// sees the fully built record.
CAppState* CAppState::Instance() { return g_theApp.load(std::memory_order_acquire); }

// A repeated call keeps the record with its values, re-reads the debug switches and replaces the
// family. If building the record throws, nothing is published and the family stays as it was.
void CAppState::InitAppState(EApplicationFamily family) {
  std::lock_guard<std::mutex> lock(g_createLock);
  CAppState* app = Instance();
  if (app == nullptr) {
    app = new CAppState;  // reads the debug switches as it is made
    g_theApp.store(app, std::memory_order_release);
  } else {
    // The refresh adds or overwrites entries and clears none, so a switch deleted from the store
    // keeps its last value.
    app->m_pFields->debugConfig.RefreshDebugConfigSettings();
  }
  g_appFamily = family;
}

void CAppState::CleanupAppState() {
  std::lock_guard<std::mutex> lock(g_createLock);
  // The pointer is taken away before the delete, so later accessor calls get their fallbacks. With
  // no record this deletes null, which does nothing. Objects behind the record's raw pointers are
  // left to their owners.
  CAppState* app = g_theApp.exchange(nullptr);
  delete app;
}

bool CAppState::AppStateSet() { return Instance() != nullptr; }

EApplicationFamily CAppState::AppFamily() { return g_appFamily.load(); }

CDebugConfigMgr& CAppState::DebugConfigMgr() {
  CAppState* app = Instance();
  if (app == nullptr) throw KXRunTimeException("INTERNAL ERROR: application state not initialized.");
  return app->m_pFields->debugConfig;
}

// ---- plain fields ---------------------------------------------------------------

#define KX_APP_SETTER(Name, Type, field) \
  void CAppState::Name(Type value) {     \
    if (CAppState* app = Instance()) app->m_pFields->field = value; \
  }
// The fallback need not equal a fresh record's value: KXMinimumDisplayUpdateTime gives 0 without a
// record but 300 right after InitAppState. The cast turns the verbosity, stored as uint8_t, back
// into its enum.
#define KX_APP_GETTER(Name, Type, field, fallback)                       \
  Type CAppState::Name() {                                               \
    CAppState* app = Instance();                                         \
    return app != nullptr ? static_cast<Type>(app->m_pFields->field.load()) : (fallback); \
  }

// TestSuiteLog and MessageToFilter get only a getter in this list, because their setters do more
// than store: one checks the program name, the other empties the message queue.
KX_APP_SETTER(SetRunType, const ERunType&, runType)
KX_APP_GETTER(GetRunType, ERunType, runType, RUN_TYPE_COMPLIANCE)
KX_APP_SETTER(SetPromptType, const EPromptType&, promptType)
KX_APP_GETTER(GetPromptType, EPromptType, promptType, PROMPT_TYPE_NONE)
KX_APP_SETTER(SetDevelopmentMode, bool, developmentMode)
KX_APP_GETTER(GetDevelopmentMode, bool, developmentMode, false)
KX_APP_SETTER(InCertificationMode, bool, certificationMode)
KX_APP_GETTER(InCertificationMode, bool, certificationMode, false)
KX_APP_SETTER(SetOnlyValidate, bool, onlyValidate)
KX_APP_GETTER(OnlyValidate, bool, onlyValidate, false)
KX_APP_SETTER(SupportsPromptStateChange, bool, supportsPromptStateChange)
KX_APP_GETTER(SupportsPromptStateChange, bool, supportsPromptStateChange, false)
KX_APP_SETTER(FunctionIsExecuting, bool, functionIsExecuting)
KX_APP_GETTER(FunctionIsExecuting, bool, functionIsExecuting, false)
KX_APP_SETTER(CustomConfiguration, KXCustomConfiguration*, customConfiguration)
KX_APP_GETTER(CustomConfiguration, KXCustomConfiguration*, customConfiguration, nullptr)
KX_APP_SETTER(TestSuiteVIF, CVendorInfoFile*, testSuiteVif)
KX_APP_GETTER(TestSuiteVIF, CVendorInfoFile*, testSuiteVif, nullptr)
KX_APP_SETTER(MainWindowHandle, void*, mainWindow)
KX_APP_GETTER(MainWindowHandle, void*, mainWindow, nullptr)
KX_APP_SETTER(Log, KXLogger*, logger)
KX_APP_GETTER(Log, KXLogger*, logger, nullptr)
KX_APP_SETTER(UserInput, CUserInput*, userInput)
KX_APP_GETTER(UserInput, CUserInput*, userInput, nullptr)
KX_APP_SETTER(KXLogVerbosityLevel, eKXLogVerbosity, verbosity)
KX_APP_GETTER(KXLogVerbosityLevel, eKXLogVerbosity, verbosity, KX_VERBOSITY_NORMAL)
KX_APP_SETTER(KXMinimumDisplayUpdateTime, uint32_t, minimumDisplayUpdateTime)
KX_APP_GETTER(KXMinimumDisplayUpdateTime, uint32_t, minimumDisplayUpdateTime, 0)
KX_APP_SETTER(KXDisplayFrameRate, uint32_t, displayFrameRate)
KX_APP_GETTER(KXDisplayFrameRate, uint32_t, displayFrameRate, 0)
KX_APP_GETTER(TestSuiteLog, CTestSuiteLog*, testSuiteLog, nullptr)
KX_APP_GETTER(MessageToFilter, uint32_t, messageToFilter, 0)

#undef KX_APP_SETTER
#undef KX_APP_GETTER

bool CAppState::IsLogVerbosityLevel(eKXLogVerbosity level) {
  // A larger number means more output, and a level includes itself: at KX_VERBOSITY_NORMAL, asking
  // for KX_VERBOSITY_NORMAL gives true.
  return static_cast<uint8_t>(KXLogVerbosityLevel()) >= static_cast<uint8_t>(level);
}

// ---- ini arguments and texts --------------------------------------------------------

void CAppState::SetIniArgs(CIniArgs& iniArgs) {
  // Only the address is kept, so the caller's object must live as long as anyone may call
  // GetIniArgs.
  if (CAppState* app = Instance()) app->m_pFields->iniArgs = &iniArgs;
}

// A missing record and missing arguments end in the same exception. Code that can do without them
// asks HasIniArgs first.
CIniArgs& CAppState::GetIniArgs() {
  CAppState* app = Instance();
  CIniArgs* args = app != nullptr ? app->m_pFields->iniArgs.load() : nullptr;
  if (args == nullptr) throw KXRunTimeException("INTERNAL ERROR: no ini arguments were set.");
  return *args;
}

bool CAppState::HasIniArgs() {
  CAppState* app = Instance();
  return app != nullptr && app->m_pFields->iniArgs.load() != nullptr;
}

namespace {

// Storing an empty text still fills the optional, so "set to empty" stays distinct from "never
// set".
void StoreOptional(std::optional<std::string>& field, const std::string& text) { field = text; }
// The pointer leads to the stored string itself, so a later set shows through it.
const std::string* PointAt(const std::optional<std::string>& field) { return field ? &*field : nullptr; }

}  // namespace

void CAppState::ApplicationName(const std::string& name) {
  if (CAppState* app = Instance()) app->m_pFields->applicationName = name;
}
// Unlike ProductType, this is null only without a record; a name that was never set reads as an
// empty string.
const std::string* CAppState::ApplicationName() {
  CAppState* app = Instance();
  return app != nullptr ? &app->m_pFields->applicationName : nullptr;
}

void CAppState::AlternateTestName(const std::string& name) {
  if (CAppState* app = Instance()) app->m_pFields->alternateTestName = name;
}
const std::string* CAppState::AlternateTestName() {
  CAppState* app = Instance();
  return app != nullptr ? &app->m_pFields->alternateTestName : nullptr;
}

void CAppState::ProductType(const std::string& type) {
  if (CAppState* app = Instance()) StoreOptional(app->m_pFields->productType, type);
}
// Null means either no record or a type that was never set.
const std::string* CAppState::ProductType() {
  CAppState* app = Instance();
  return app != nullptr ? PointAt(app->m_pFields->productType) : nullptr;
}

void CAppState::HostControllerType(const std::string& type) {
  if (CAppState* app = Instance()) StoreOptional(app->m_pFields->hostControllerType, type);
}
const std::string* CAppState::HostControllerType() {
  CAppState* app = Instance();
  return app != nullptr ? PointAt(app->m_pFields->hostControllerType) : nullptr;
}

void CAppState::ReportNamePart(const std::string& part) {
  if (CAppState* app = Instance()) StoreOptional(app->m_pFields->reportNamePart, part);
}
const std::string* CAppState::ReportNamePart() {
  CAppState* app = Instance();
  return app != nullptr ? PointAt(app->m_pFields->reportNamePart) : nullptr;
}

void CAppState::AppendReportNamePart(const std::string& part) {
  const std::string* old = ReportNamePart();
  // The first part is stored as it is and later ones are joined without a separator: "A" then "B"
  // gives "AB". The sum is a new string before the setter writes, so passing the stored text
  // itself works too.
  ReportNamePart(old != nullptr ? *old + part : part);
}

void CAppState::AppTitle(const std::string& title) {
  CAppState* app = Instance();
  // The address test skips the assignment when a caller hands back the reference it got from
  // AppTitle().
  if (app != nullptr && &title != &app->m_pFields->appTitle) app->m_pFields->appTitle = title;
}

const std::string& CAppState::AppTitle() {
  // A reference needs an object that outlives the call, hence the static empty string for the case
  // without a record.
  static const std::string empty;
  CAppState* app = Instance();
  return app != nullptr ? app->m_pFields->appTitle : empty;
}

// The text is written only in the constructor, so the pointer holds until CleanupAppState, even if
// the process changes its directory later.
const char16_t* CAppState::InitialWorkingDirectory() {
  CAppState* app = Instance();
  return app != nullptr ? app->m_pFields->initialWorkingDirectory.c_str() : u"";
}

void CAppState::DUTInfo(const CDUTInfo& info) {
  if (CAppState* app = Instance()) app->m_pFields->dutInfo = info;
}

// The pointer is not const: changes made through it alter the record directly.
CDUTInfo* CAppState::DUTInfo() {
  CAppState* app = Instance();
  return app != nullptr ? &app->m_pFields->dutInfo : nullptr;
}

// ---- test helper ------------------------------------------------------------

void CAppState::SetHelper(KXHelper* helper) {
  std::lock_guard<std::mutex> lock(g_helperLock);
  std::vector<KXHelper*>& helpers = RegisteredHelpers();
  // Null empties the whole list, not just the current entry; RemoveHelper withdraws a single
  // helper.
  if (helper == nullptr) {
    helpers.clear();
    return;
  }
  // Erasing first keeps each helper in the list once and makes it current: with A, B registered,
  // setting A leaves B, A.
  std::erase(helpers, helper);
  helpers.push_back(helper);
}

// Removing the last entry makes the one before it current again: A, B without B leaves A. A
// pointer that is not listed is ignored.
void CAppState::RemoveHelper(KXHelper* helper) {
  std::lock_guard<std::mutex> lock(g_helperLock);
  std::erase(RegisteredHelpers(), helper);
}

KXHelper* CAppState::Helper() {
  std::lock_guard<std::mutex> lock(g_helperLock);
  const std::vector<KXHelper*>& helpers = RegisteredHelpers();
  return helpers.empty() ? nullptr : helpers.back();
}

void CAppState::ExitTarkel() {
  std::lock_guard<std::mutex> lock(g_helperLock);
  const std::vector<KXHelper*>& helpers = RegisteredHelpers();
  // The lock is held during the call, so a helper being destroyed waits in RemoveHelper until it
  // ends. CancelTestSuite must therefore not register, remove or look up helpers: the mutex is not
  // recursive.
  if (!helpers.empty()) helpers.back()->CancelTestSuite();
}

// ---- suite report ---------------------------------------------------------------

namespace {

// A release build names itself in the ini key ProgramName exactly as its
// title reads; anything else shows the APPLICATION line in red.
bool TitleMatchesProgramName() {
  // Asked first because GetIniArgs throws when no arguments were set; a missing key counts as no
  // match as well.
  if (!CAppState::HasIniArgs()) return false;
  const std::string* programName = nullptr;
  if (!CAppState::GetIniArgs().GetArg("Tarkel", "ProgramName", programName) || programName == nullptr) return false;
  // The comparison is exact, including case and spaces.
  return *programName == CAppState::AppTitle();
}

}  // namespace

void CAppState::TestSuiteLog(CTestSuiteLog* log) {
  CAppState* app = Instance();
  if (app == nullptr) return;
  // Stored first and whatever the ini arguments say: the logger's accounting
  // reads the run's phase through it.
  app->m_pFields->testSuiteLog = log;
  // The flag is only ever lowered here; a matching title leaves the log's own setting alone.
  if (log != nullptr && !TitleMatchesProgramName()) log->ReleaseBuild(false);
}

CTestLog* CAppState::CurrentTestLog() {
  CTestSuiteLog* log = TestSuiteLog();
  return log != nullptr ? log->CurrentTestLog() : nullptr;
}

// ---- window messages ------------------------------------------------------------

void CAppState::SetMessageToFilter(uint32_t code) {
  // Emptying the queue and changing the code under one lock keeps a message for the old code from
  // slipping in between.
  std::lock_guard<std::mutex> lock(g_queueLock);
  std::deque<KXWindowsMessagePtr>& queue = MessageQueue();
  while (!queue.empty()) queue.pop_front();  // each goes through its own deleter, oldest first
  // Code 0 switches the filter off, since PushWindowsMessage keeps nothing while it is 0.
  if (CAppState* app = Instance()) app->m_pFields->messageToFilter = code;
}

// The event is manual-reset, so it stays set after a waiter wakes. Neither popping a message nor
// changing the filter code resets it.
kx::platform::Event* CAppState::MessageFilterEvent() {
  CAppState* app = Instance();
  return app != nullptr ? &app->m_pFields->messageFilterEvent : nullptr;
}

void CAppState::PushWindowsMessage(KXWindowsMessagePtr message) {
  KXWindowsMessagePtr dropped(nullptr, &DeleteWindowsMessageFromHeap);
  {
    std::lock_guard<std::mutex> lock(g_queueLock);
    CAppState* app = Instance();
    // Without a record the watched code is 0, so the branch that uses `app` is reached only when
    // it is not null.
    const uint32_t watched = app != nullptr ? app->m_pFields->messageToFilter.load() : 0;
    if (message && watched != 0 && message->MessageCode() == watched) {
      MessageQueue().push_back(std::move(message));
      // Set after the push and under the same lock, so a woken waiter that calls PopWindowsMessage
      // cannot arrive before the message is queued.
      app->m_pFields->messageFilterEvent.Set();
    } else {
      dropped = std::move(message);
    }
  }
  // `dropped` is destroyed here, after the lock is released.
}

KXWindowsMessagePtr CAppState::PopWindowsMessage() {
  std::lock_guard<std::mutex> lock(g_queueLock);
  std::deque<KXWindowsMessagePtr>& queue = MessageQueue();
  // An empty queue gives a null pointer at once instead of waiting, so callers must test the
  // result.
  if (queue.empty()) return KXWindowsMessagePtr(nullptr, &DeleteWindowsMessageFromHeap);
  KXWindowsMessagePtr front = std::move(queue.front());
  queue.pop_front();
  return front;
}

// Messages still queued for the earlier code are dropped. That code is not remembered, so when
// setters are nested the inner one's end does not bring back the outer one's filter.
CMessageFilterSetter::CMessageFilterSetter(uint32_t code) { CAppState::SetMessageToFilter(code); }

CMessageFilterSetter::~CMessageFilterSetter() { CAppState::ClearMessageToFilter(); }

// ---- one at a time ------------------------------------------------------------------

namespace {

// 0 when taken, 183 (already exists) when another holds it, 5 (access
// denied) when the guard's file or folder is not the user's own.
std::unique_ptr<kx::platform::SingleRunGuard> TakeGuard(const std::string& name, uint32_t& lastError) {
  auto guard = std::make_unique<kx::platform::SingleRunGuard>(name);
  if (guard->TryAcquire()) {
    lastError = 0;
  } else {
    // An empty Problem() means the guard is simply held elsewhere; a text means its file or folder
    // could not be used. The guard is returned in both cases so that the reason can still be asked
    // for.
    lastError = guard->Problem().empty() ? 183 : 5;
  }
  return guard;
}

std::mutex g_singleExecuteLock;
CLimitSingleExecute* g_singleExecute = nullptr;

}  // namespace

CLimitSingleInstance::CLimitSingleInstance(const char16_t* name) {
  // A string view must not be built from a null pointer, so a null name becomes an empty one.
  const std::u16string_view text = name != nullptr ? std::u16string_view(name) : std::u16string_view();
  m_Guard = TakeGuard(kx::platform::Utf16ToUtf8(text), m_LastError);
}

CLimitSingleInstance::~CLimitSingleInstance() = default;

// Construction succeeds even when the guard is not obtained; the outcome is in m_LastError.
CLimitSingleExecute::CLimitSingleExecute() { m_Guard = TakeGuard(kGuardName, m_LastError); }

CLimitSingleExecute::~CLimitSingleExecute() = default;

std::string CLimitSingleExecute::Problem() const { return m_Guard ? m_Guard->Problem() : std::string(); }

// The first call tries to take the guard, and later calls return the same object with that first
// result. A new attempt needs FreeSingleExecute in between.
CLimitSingleExecute* CLimitSingleExecute::GetSingleExecute() {
  std::lock_guard<std::mutex> lock(g_singleExecuteLock);
  if (g_singleExecute == nullptr) g_singleExecute = new CLimitSingleExecute;
  return g_singleExecute;
}

void CLimitSingleExecute::FreeSingleExecute() {
  std::lock_guard<std::mutex> lock(g_singleExecuteLock);
  delete g_singleExecute;
  // Reset to null so that the next GetSingleExecute builds a new object; pointers handed out
  // earlier are no longer valid.
  g_singleExecute = nullptr;
}
