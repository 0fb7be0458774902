// The application state record and its class-wide accessors.
#include <benchcore/AppState.h>

#include <benchcore/Helper.h>
#include <benchcore/TestSuiteLog.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

struct CAppState::Fields {
  std::atomic<KXLogger*> logger{nullptr};
  std::atomic<CUserInput*> userInput{nullptr};
  std::atomic<ERunType> runType{RUN_TYPE_COMPLIANCE};
  std::atomic<uint32_t> minimumDisplayUpdateTime{300};
  std::atomic<uint8_t> verbosity{KX_VERBOSITY_NORMAL};
  std::atomic<CTestSuiteLog*> testSuiteLog{nullptr};
  std::atomic<bool> onlyValidate{false};
  std::atomic<bool> supportsPromptStateChange{false};
  std::atomic<KXCustomConfiguration*> customConfiguration{nullptr};
  std::atomic<CVendorInfoFile*> testSuiteVif{nullptr};
};

namespace {

std::atomic<CAppState*> g_theApp{nullptr};
std::atomic<EApplicationFamily> g_appFamily{APP_FAMILY_NONE};
std::mutex g_createLock;

// Helpers in the order they registered; the last one is current. Kept apart
// from the record so that a helper outliving the record can still withdraw.
std::mutex g_helperLock;
std::vector<KXHelper*>& RegisteredHelpers() {
  static std::vector<KXHelper*> helpers;
  return helpers;
}

}  // namespace

CAppState::CAppState() : m_pFields(new Fields) {}

CAppState::~CAppState() { delete m_pFields; }

CAppState* CAppState::Instance() { return g_theApp.load(std::memory_order_acquire); }

void CAppState::InitAppState(EApplicationFamily family) {
  std::lock_guard<std::mutex> lock(g_createLock);
  if (Instance() == nullptr) g_theApp.store(new CAppState, std::memory_order_release);
  g_appFamily = family;
}

void CAppState::CleanupAppState() {
  std::lock_guard<std::mutex> lock(g_createLock);
  CAppState* app = g_theApp.exchange(nullptr);
  delete app;
}

bool CAppState::AppStateSet() { return Instance() != nullptr; }

EApplicationFamily CAppState::AppFamily() { return g_appFamily.load(); }

void CAppState::SetRunType(const ERunType& runType) {
  if (CAppState* app = Instance()) app->m_pFields->runType = runType;
}

ERunType CAppState::GetRunType() {
  CAppState* app = Instance();
  return app != nullptr ? app->m_pFields->runType.load() : RUN_TYPE_COMPLIANCE;
}

void CAppState::Log(KXLogger* logger) {
  if (CAppState* app = Instance()) app->m_pFields->logger = logger;
}

KXLogger* CAppState::Log() {
  CAppState* app = Instance();
  return app != nullptr ? app->m_pFields->logger.load() : nullptr;
}

void CAppState::UserInput(CUserInput* input) {
  if (CAppState* app = Instance()) app->m_pFields->userInput = input;
}

CUserInput* CAppState::UserInput() {
  CAppState* app = Instance();
  return app != nullptr ? app->m_pFields->userInput.load() : nullptr;
}

void CAppState::KXLogVerbosityLevel(eKXLogVerbosity level) {
  if (CAppState* app = Instance()) app->m_pFields->verbosity = level;
}

eKXLogVerbosity CAppState::KXLogVerbosityLevel() {
  CAppState* app = Instance();
  return app != nullptr ? static_cast<eKXLogVerbosity>(app->m_pFields->verbosity.load())
                        : KX_VERBOSITY_NORMAL;
}

bool CAppState::IsLogVerbosityLevel(eKXLogVerbosity level) {
  return static_cast<uint8_t>(KXLogVerbosityLevel()) >= static_cast<uint8_t>(level);
}

void CAppState::KXMinimumDisplayUpdateTime(uint32_t milliseconds) {
  if (CAppState* app = Instance()) app->m_pFields->minimumDisplayUpdateTime = milliseconds;
}

uint32_t CAppState::KXMinimumDisplayUpdateTime() {
  CAppState* app = Instance();
  return app != nullptr ? app->m_pFields->minimumDisplayUpdateTime.load() : 0;
}

void CAppState::SetHelper(KXHelper* helper) {
  std::lock_guard<std::mutex> lock(g_helperLock);
  std::vector<KXHelper*>& helpers = RegisteredHelpers();
  if (helper == nullptr) {
    helpers.clear();
    return;
  }
  std::erase(helpers, helper);
  helpers.push_back(helper);
}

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
  if (!helpers.empty()) helpers.back()->CancelTestSuite();
}

void CAppState::TestSuiteVIF(CVendorInfoFile* vif) {
  if (CAppState* app = Instance()) app->m_pFields->testSuiteVif = vif;
}

CVendorInfoFile* CAppState::TestSuiteVIF() {
  CAppState* app = Instance();
  return app != nullptr ? app->m_pFields->testSuiteVif.load() : nullptr;
}

void CAppState::TestSuiteLog(CTestSuiteLog* log) {
  if (CAppState* app = Instance()) app->m_pFields->testSuiteLog = log;
}

CTestSuiteLog* CAppState::TestSuiteLog() {
  CAppState* app = Instance();
  return app != nullptr ? app->m_pFields->testSuiteLog.load() : nullptr;
}

CTestLog* CAppState::CurrentTestLog() {
  CTestSuiteLog* log = TestSuiteLog();
  return log != nullptr ? log->CurrentTestLog() : nullptr;
}

void CAppState::SetOnlyValidate(bool onlyValidate) {
  if (CAppState* app = Instance()) app->m_pFields->onlyValidate = onlyValidate;
}

bool CAppState::OnlyValidate() {
  CAppState* app = Instance();
  return app != nullptr && app->m_pFields->onlyValidate.load();
}

void CAppState::SupportsPromptStateChange(bool supported) {
  if (CAppState* app = Instance()) app->m_pFields->supportsPromptStateChange = supported;
}

bool CAppState::SupportsPromptStateChange() {
  CAppState* app = Instance();
  return app != nullptr && app->m_pFields->supportsPromptStateChange.load();
}

void CAppState::CustomConfiguration(KXCustomConfiguration* configuration) {
  if (CAppState* app = Instance()) app->m_pFields->customConfiguration = configuration;
}

KXCustomConfiguration* CAppState::CustomConfiguration() {
  CAppState* app = Instance();
  return app != nullptr ? app->m_pFields->customConfiguration.load() : nullptr;
}
