// Debug switches from the settings store, device-information sets and
// device-interface registrations.
#include <benchcore/DebugConfig.h>

#include <benchcore/AppState.h>
#include <benchcore/Registry.h>
#include <corekit/conversions.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

// ---- debug switches ---------------------------------------------------------

CDebugConfigMgr::CDebugConfigMgr() { RefreshDebugConfigSettings(); }

CDebugConfigMgr::~CDebugConfigMgr() = default;

void CDebugConfigMgr::RefreshDebugConfigSettings() {
  const CSafeString key = GetDebugConfigKey();
  bool opened = false;
  const KXStringArrayPtr names = TS_GetKeyNames(HKEY_LOCAL_MACHINE, key.c_str(), REG_DWORD, opened);
  for (const CSafeString& name : *names) {
    uint32_t value = 0;
    // A value that went away or changed its size meanwhile leaves its reason
    // in the last registry error and keeps what was read before.
    if (!TS_GetRegistryDword(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), &value)) continue;
    std::string lowered(name.c_str());
    ToLower(lowered);
    m_Settings[CSafeString(lowered.c_str())] = static_cast<int32_t>(value);
  }
}

int32_t CDebugConfigMgr::DoSetting(basic_sv_wrapper<char> name, int32_t defaultValue) const {
  std::string lowered(name.view());
  ToLower(lowered);
  const auto found = m_Settings.find(CSafeString(basic_sv_wrapper<char>(lowered)));
  return found != m_Settings.end() ? found->second : defaultValue;
}

// ---- device-information sets --------------------------------------------------

CDevManager::CDevManager(const KXGUID* classGuid, const char*, uint32_t)
    : m_DevInfo(KX_INVALID_DEVINFO), m_ClassGuid(classGuid != nullptr ? *classGuid : KX_GUID_NULL) {}

CDevManager::~CDevManager() = default;

// ---- device-interface registrations ----------------------------------------

namespace {

std::mutex g_registrationLock;

std::vector<CDeviceInterfaceRegistrar::Registration*>& Registrations() {
  static std::vector<CDeviceInterfaceRegistrar::Registration*> registrations;
  return registrations;
}

}  // namespace

CDeviceInterfaceRegistrar::CDeviceInterfaceRegistrar() {
  Register(KX_GUID_NULL, DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
}

CDeviceInterfaceRegistrar::CDeviceInterfaceRegistrar(const KXGUID& classGuid) {
  Register(classGuid, DEVICE_NOTIFY_WINDOW_HANDLE);
}

void CDeviceInterfaceRegistrar::Register(const KXGUID& classGuid, uint32_t flags) {
  void* window = CAppState::AppStateSet() ? CAppState::MainWindowHandle() : nullptr;
  if (window == nullptr) return;
  auto* registration = new Registration{window, KXDeviceInterfaceFilter{}, flags};
  registration->filter.dbcc_classguid = classGuid;
  std::lock_guard<std::mutex> lock(g_registrationLock);
  Registrations().push_back(registration);
  m_Notify = registration;
}

CDeviceInterfaceRegistrar::~CDeviceInterfaceRegistrar() {
  if (m_Notify == nullptr) return;
  auto* registration = static_cast<Registration*>(m_Notify);
  {
    std::lock_guard<std::mutex> lock(g_registrationLock);
    std::erase(Registrations(), registration);
  }
  delete registration;
}

void CDeviceInterfaceRegistrar::ForEachRegistration(const std::function<void(const Registration&)>& visit) {
  std::lock_guard<std::mutex> lock(g_registrationLock);
  for (const Registration* registration : Registrations()) visit(*registration);
}
