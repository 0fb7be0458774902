// Debug switches and the device registrar.
//
// CDebugConfigMgr: named integer switches that an engineer sets on a test
// machine without touching ini files or suites: every REG_DWORD value under
// HKLM\Software\Orvane\Tarkel\Debug is a switch of the same name (names
// compare without ASCII case). The application state owns the one manager;
// it reads the settings when created and at every refresh, and a refresh
// only adds names and updates values, never forgets one.
//
// CDevManager and CDeviceInterfaceRegistrar keep the shape of the platform's
// device-information sets and device-interface notifications. This system has
// no device-information sets: constructing a CDevManager throws
// KXAppException with kNotAvailableText, so that no caller mistakes an empty
// set for "no such device". A registration records the main window and its
// filter; device arrivals and removals are delivered to it through the
// application state's window-message path (NotifyDeviceInterfaceChange). A
// registrar built while no main window is known is not valid.
#pragma once

#include <benchcore/Guid.h>
#include <corekit/safe_string.h>
#include <corekit/sv_wrapper.h>
#include <platform/export.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

class KX_EXPORT CDebugConfigMgr {
 public:
  CDebugConfigMgr();  // reads the settings
  virtual ~CDebugConfigMgr();

  void RefreshDebugConfigSettings();

  // The switch's value, or `defaultValue` when it is not set.
  int32_t DoSetting(basic_sv_wrapper<char> name, int32_t defaultValue) const;
  int32_t Setting(basic_sv_wrapper<char> name) const { return DoSetting(name, 0); }
  // Set and greater than 0 (a value with every bit set reads as -1: off).
  bool SettingActive(basic_sv_wrapper<char> name) const { return DoSetting(name, 0) > 0; }
  int32_t LogFilterLevel(basic_sv_wrapper<char> name) const { return Setting(name); }
  bool LogFilterActive(basic_sv_wrapper<char> name) const { return SettingActive(name); }

 private:
  std::map<CSafeString, int32_t> m_Settings;  // names lower-cased
};

// A device-information set (the platform's HDEVINFO).
using HDEVINFO = void*;
inline HDEVINFO const KX_INVALID_DEVINFO = reinterpret_cast<HDEVINFO>(~static_cast<uintptr_t>(0));

// Flags of a device-information set request, passed through unchanged.
constexpr uint32_t DIGCF_PRESENT = 0x02;
constexpr uint32_t DIGCF_ALLCLASSES = 0x04;
constexpr uint32_t DIGCF_DEVICEINTERFACE = 0x10;

class KX_EXPORT CDevManager {
 public:
  // What the constructor's exception says.
  static const char* const kNotAvailableText;

  // Throws KXAppException(kNotAvailableText): not available on this system.
  CDevManager(const KXGUID* classGuid, const char* enumerator, uint32_t flags);
  ~CDevManager();
  CDevManager(const CDevManager&) = delete;
  CDevManager& operator=(const CDevManager&) = delete;

  HDEVINFO GetDevInfoHandle() const { return m_DevInfo; }
  const KXGUID& GetGUID() const { return m_ClassGuid; }

 private:
  HDEVINFO m_DevInfo;
  KXGUID m_ClassGuid;
};

// The device-interface broadcast filter of a registration (32 bytes).
struct KXDeviceInterfaceFilter {
  uint32_t dbcc_size = 32;
  uint32_t dbcc_devicetype = 5;  // device interface
  uint32_t dbcc_reserved = 0;
  KXGUID dbcc_classguid = KX_GUID_NULL;
  char dbcc_name[4] = {};  // empty name (one character, padded)
};
static_assert(sizeof(KXDeviceInterfaceFilter) == 32, "the filter keeps its 32-byte layout");

constexpr uint32_t DEVICE_NOTIFY_WINDOW_HANDLE = 0;
constexpr uint32_t DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 4;

using HDEVNOTIFY = void*;

class KX_EXPORT CDeviceInterfaceRegistrar {
 public:
  CDeviceInterfaceRegistrar();                                  // every interface class
  explicit CDeviceInterfaceRegistrar(const KXGUID& classGuid);  // one interface class
  ~CDeviceInterfaceRegistrar();
  CDeviceInterfaceRegistrar(const CDeviceInterfaceRegistrar&) = delete;
  CDeviceInterfaceRegistrar& operator=(const CDeviceInterfaceRegistrar&) = delete;

  bool IsValid() const { return m_Notify != nullptr; }

  // What an active registration asked for (the adapter reads these).
  struct Registration {
    void* window;
    KXDeviceInterfaceFilter filter;
    uint32_t flags;
  };
  // Calls `visit` for every registration alive now, under the registrar lock.
  static void ForEachRegistration(const std::function<void(const Registration&)>& visit);

  // Delivers a device interface's arrival or removal (`event` 0x8000 or
  // 0x8004) to every registration for its class (or for every class): each
  // sends WM_DEVICECHANGE (537) with the event as wParam and, as lParam, a
  // device-interface broadcast record (size, type 5, class GUID, path) to
  // the main window through its message path (the UI-update object's
  // window), as the system would. Once a registrar has been made, the
  // platform's device-change announcements arrive here.
  static void NotifyDeviceInterfaceChange(uint32_t event, const KXGUID& interfaceClass, const std::string& path);

 private:
  void Register(const KXGUID& classGuid, uint32_t flags);

  HDEVNOTIFY m_Notify = nullptr;
};
