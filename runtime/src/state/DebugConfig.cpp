// Debug switches from the settings store, device-information sets and
// device-interface registrations.
#include <benchcore/DebugConfig.h>

#include <benchcore/AppState.h>
#include <benchcore/Registry.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/WindowsMessage.h>
#include <corekit/conversions.h>
#include <corekit/exceptions.h>
#include <platform/device_notify.h>

#include <algorithm>
#include <array>
#include <cstring>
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

const char* const CDevManager::kNotAvailableText =
    "Device-information sets are not available on this system: CDevManager cannot list the devices of a "
    "setup or interface class. Controllers of the test stack are found through the driver channel "
    "(CDriverHandles).";

CDevManager::CDevManager(const KXGUID* classGuid, const char*, uint32_t)
    : m_DevInfo(KX_INVALID_DEVINFO), m_ClassGuid(classGuid != nullptr ? *classGuid : KX_GUID_NULL) {
  // An object with an always-invalid set would read as "no device of that
  // class" to a caller that only checks the handle: refuse instead.
  throw KXAppException(kNotAvailableText);
}

CDevManager::~CDevManager() = default;

// ---- device-interface registrations ----------------------------------------

namespace {

std::mutex g_registrationLock;

std::vector<CDeviceInterfaceRegistrar::Registration*>& Registrations() {
  static std::vector<CDeviceInterfaceRegistrar::Registration*> registrations;
  return registrations;
}

KXGUID GuidFromBytes(const std::array<uint8_t, 16>& bytes) {
  KXGUID guid{};
  guid.Data1 = static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24);
  guid.Data2 = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
  guid.Data3 = static_cast<uint16_t>(bytes[6] | bytes[7] << 8);
  std::memcpy(guid.Data4, bytes.data() + 8, 8);
  return guid;
}

// The platform's announcements reach the registrations from the first
// registrar on (the run-time services stay loaded for the process's life).
void ListenForDeviceChanges() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    kx::platform::SetDeviceChangeListener([](const kx::platform::DeviceInterfaceChange& change) {
      CDeviceInterfaceRegistrar::NotifyDeviceInterfaceChange(static_cast<uint32_t>(change.event),
                                                             GuidFromBytes(change.interfaceClass), change.path);
    });
  });
}

bool SameGuid(const KXGUID& a, const KXGUID& b) { return std::memcmp(&a, &b, sizeof(KXGUID)) == 0; }

// DEV_BROADCAST_DEVICEINTERFACE: size, device type 5, reserved, the class
// GUID, then the path with its terminating NUL.
std::vector<uint8_t> DeviceInterfaceRecord(const KXGUID& interfaceClass, const std::string& path) {
  const size_t pathLength = std::min(path.size(), KX_MAX_DEVICE_BROADCAST_SIZE - 29);
  const auto size = static_cast<uint32_t>(28 + pathLength + 1);
  std::vector<uint8_t> record(size, 0);
  const uint32_t type = 5;
  std::memcpy(record.data(), &size, 4);
  std::memcpy(record.data() + 4, &type, 4);
  std::memcpy(record.data() + 12, &interfaceClass, sizeof(KXGUID));
  std::memcpy(record.data() + 28, path.data(), pathLength);
  return record;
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
  ListenForDeviceChanges();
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

void CDeviceInterfaceRegistrar::NotifyDeviceInterfaceChange(uint32_t event, const KXGUID& interfaceClass,
                                                            const std::string& path) {
  size_t messages = 0;
  {
    std::lock_guard<std::mutex> lock(g_registrationLock);
    for (const Registration* registration : Registrations()) {
      const bool everyClass = registration->flags == DEVICE_NOTIFY_ALL_INTERFACE_CLASSES;
      if (everyClass || SameGuid(registration->filter.dbcc_classguid, interfaceClass)) ++messages;
    }
  }
  // Sent without the registrar lock: the window's handler may make or end
  // registrations. The record lives for the length of each send.
  const std::vector<uint8_t> record = DeviceInterfaceRecord(interfaceClass, path);
  const auto lParam = static_cast<promptkit::MessageLParam>(reinterpret_cast<uintptr_t>(record.data()));
  for (size_t i = 0; i < messages; ++i) {
    CUIUpdate::GetUIUpdate()->CMHSendMessage(KX_WM_DEVICECHANGE, event, lParam);
  }
}

void CDeviceInterfaceRegistrar::ForEachRegistration(const std::function<void(const Registration&)>& visit) {
  std::lock_guard<std::mutex> lock(g_registrationLock);
  for (const Registration* registration : Registrations()) visit(*registration);
}
