// DriverFlip: puts the test stack on the host controller the operator
// chooses when Workbench starts, and takes it off again at exit.
//
// On this system the "test driver" is the simulated test stack: installing it
// on a controller binds one simulated controller of the bench in the driver
// directory (its driver instance is registered in this process, so
// CDriverHandles finds it) and records the binding in the settings store.
// Real controllers of the PCI catalogue are listed but never taken over.
//
//   Tarkel.ini:  InitFunctionDLL=DriverFlip.dll   InitFunctionName=InitStackSwitch
//                CleanupFunctionDLL=DriverFlip.dll CleanupFunctionName=CleanupStackSwitch
//                [ComplianceDriver] drvName=xhcidrv RegistryKey=xhci_driver
//   settings:    HKLM\Software\Korrin\xhci_driver  "path" = folder of the bench file
#pragma once

#include <platform/export.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class CIniArgs;
class CSafeString;
class KXCustomConfiguration;
struct KXRegistryKey;

namespace driverflip {

// Controller kinds of a ControllerRecord.
enum : int32_t { kKindOther = 0, kKindEhci = 1, kKindXhci = 2, kKindUsb4 = 3, kKindQelmRoot = 4 };

// Longest text a ControllerRecord field keeps (its 500-character field, less the zero).
constexpr size_t kRecordTextMax = 499;
// Rows of the controller table; controllers beyond it are not listed.
constexpr size_t kControllerTableSize = 100;
// How long the operator has to confirm a switched controller.
constexpr uint32_t kConfirmTimeoutMs = 15000;

// One PCI host controller as the enumeration sees it.
struct ControllerRecord {
  uint32_t deviceInstance = 0;  // 1-based position in the catalogue read; 0 none
  uint32_t busNumber = 0;
  uint32_t deviceNumber = 0;
  uint32_t functionNumber = 0;
  int32_t kind = kKindOther;
  bool hasOtherDriver = false;
  bool hasTestDriver = false;
  bool inTestClassOrNoDriver = false;
  std::string description;
  std::string friendlyName;
  std::string service;
  std::string location;
  std::string hardwareId;  // the first text of the hardware-id list
  std::string instanceId;
  // Where a simulated controller comes from (empty for a real one).
  std::string benchFile;
  size_t benchController = 0;
};

// One device of the catalogue: what the PCI tree (or the bench) says of it.
struct CatalogueEntry {
  std::vector<std::string> hardwareIds;
  std::string instanceId;
  std::string description;
  std::string friendlyName;
  std::string service;     // bound kernel driver, or the test driver's name
  std::string setupClass;  // "USB" for a real USB host controller
  std::string location;    // the PCI address, or "Simulated bench"
  uint32_t bus = 0;
  uint32_t device = 0;
  uint32_t function = 0;
  bool simulated = false;
  std::string benchFile;
  size_t benchController = 0;
};

// ---- the catalogue ----
// The sysfs-shaped root: KX_SYSFS_ROOT when set, else "/sys".
KX_EXPORT std::filesystem::path SysfsRoot();
// The PCI functions under <root>/bus/pci/devices, in address order, with the
// hardware ids "PCI\VEN_vvvv&DEV_dddd&CC_cccccc" and "PCI\CC_cccccc".
// Unreadable or malformed entries are skipped.
KX_EXPORT std::vector<CatalogueEntry> ReadPciCatalogue(const std::filesystem::path& root);
// The bench file a driver directory holds: "<driver name>.json" when present,
// else "default.json".
KX_EXPORT std::filesystem::path BenchFileIn(const std::filesystem::path& driverDirectory,
                                            const std::string& driverName);
// The controllers of a bench file as catalogue entries (their service is the
// test driver's name while a binding of this process or the settings store
// holds them). Empty, with `error` set, when the file cannot be used. What
// the reader warned of goes to `warnings` when given.
KX_EXPORT std::vector<CatalogueEntry> ReadBenchCatalogue(const std::filesystem::path& benchFile,
                                                         const std::string& driverName, std::string& error,
                                                         std::vector<std::string>* warnings = nullptr);

// ---- bindings of simulated controllers ----
// The settings key under HKLM where each binding is recorded (value name: the
// instance id; data: the bench file).
constexpr const char* kBindingsKey = "Software\\Korrin\\TestServices\\Bindings";
// Binds one controller of a bench file under the instance id. False with
// `error` when the file fails the bench-file checks or the controller cannot
// be registered.
KX_EXPORT bool BindSimulatedController(const std::string& instanceId, const std::filesystem::path& benchFile,
                                       size_t controller, std::string& error);
// Unregisters the instance (if this process serves it) and erases its record.
// False when neither existed.
KX_EXPORT bool UnbindSimulatedController(const std::string& instanceId);
KX_EXPORT bool IsBindingLive(const std::string& instanceId);        // served by this process
KX_EXPORT bool IsBindingRecorded(const std::string& instanceId);    // recorded in the settings store
KX_EXPORT std::string LiveBindingVersion(const std::string& instanceId);  // the bench's "version"
KX_EXPORT std::vector<std::string> LiveBindings();
// The simulated stack's handle on the bench behind a live binding, for the
// bench actions of a scripted operator (plugs, wake buttons); only code that
// knows the simulator can use it. Null when this process does not serve the
// instance. It lives until the instance is unbound.
KX_EXPORT void* LiveBindingOperatorHandle(const std::string& instanceId);

// ---- the QELM root device, kept in the settings store ----
constexpr const char* kRootDevicesKey = "Software\\Korrin\\TestServices\\RootDevices";
constexpr const char* kQelmEnumerator = "ROOT\\qelmusb4";
constexpr const char* kQelmInstanceId = "ROOT\\qelmusb4\\0000";

// ---- small pieces ----
// "ehci" 1, "xhci" 2, "usb4_hi" 3, "qelm" 4, exactly as written; else 0.
KX_EXPORT int32_t GetHostControllerType(const CIniArgs& arguments);
// The per-type enable switch under HKLM\SOFTWARE\Korrin\TestServices.
KX_EXPORT bool IsDriverFlipEnabled(int32_t type);
// Fills the slot with the USB4 suite filter (an earlier one is deleted).
KX_EXPORT void CreateUsb4SuiteFilter(KXCustomConfiguration*& slot);
// The display text of a listed controller.
KX_EXPORT std::u16string ControllerDisplayText(const ControllerRecord& record, const std::string& genericText);
// The list-mode message: count, "|", then "  i : text\n" per entry.
KX_EXPORT std::string ControllerListText(const std::vector<std::u16string>& texts);
// The entry the command-line mode selects: the last display text present as
// a key of section CommandLineMode; -1 when none is.
KX_EXPORT int32_t CommandLineSelection(const CIniArgs& arguments, const std::vector<std::u16string>& texts);
// The label of "%s was not found".
KX_EXPORT const char* ControllerLabel(int32_t type);

// ---- the driver-switch objects ----
class KX_EXPORT CDriverFlip {
 public:
  CDriverFlip(int32_t type, const char* driverName, const char* infName);
  virtual ~CDriverFlip();
  CDriverFlip(const CDriverFlip&) = delete;
  CDriverFlip& operator=(const CDriverFlip&) = delete;

  virtual int SwitchToTestStack(CIniArgs* arguments, CSafeString* message, const char16_t* prompt);
  virtual bool InstallRootDevice(CIniArgs* arguments);
  virtual bool FindRootDevice();
  virtual uint32_t CountControllers(const char* pattern);
  virtual uint32_t ListControllers(std::vector<ControllerRecord>& table);
  virtual uint32_t EnumerateControllers(std::vector<ControllerRecord>* table);
  virtual bool OpenSelectedDevice(CatalogueEntry& entry);
  virtual bool RestoreDevice(const ControllerRecord& record, bool rollBack);
  virtual int InstallInf(const std::string& infPath, const std::string& hardwareId);

  // Part of the clean-up: puts back what this object recorded. Always 0.
  int Restore();

  bool Switched() const { return m_Switched; }
  bool QelmInstalled() const { return m_QelmInstalled; }
  int32_t Type() const { return m_Type; }
  const ControllerRecord& Selected() const { return m_Selected; }
  const std::string& DriverDirectory() const { return m_DriverDirectory; }
  const std::string& DriverName() const { return m_DriverName; }
  const std::string& InfName() const { return m_InfName; }

 protected:
  int GetDriverPath(CIniArgs* arguments);
  int WriteConfigFlag(uint32_t value, CSafeString* message);
  bool InstallDriver(bool& rebootNeeded, const std::string& directory);
  bool InstallFromDriverDir(const std::string& directory);
  bool InstallBestDriver(bool& rebootNeeded, const std::string& directory);
  uint32_t CompareDriverFiles(const std::string& directory);
  int ApplyToDevices(const std::string& selector, bool rollBack);
  bool SwitchBack();
  bool FindSelectedAgain(ControllerRecord& record);
  bool ReenumerateDevices();
  // The catalogue of this object's driver directory: the PCI tree and the bench.
  std::vector<CatalogueEntry> Catalogue();
  void ShowBenchWarnings();
  // Shared by both selection flows: one pass lists, chooses, switches and asks.
  int SelectAndSwitch(CIniArgs* arguments, CSafeString* message, const char16_t* prompt, const char* genericText,
                      const std::string& directory, bool tunnelCheck);
  static void FillRecord(const CatalogueEntry& entry, const std::string& matched, uint32_t instance, int32_t kind,
                         const std::string& driverName, ControllerRecord& record);

  bool m_IsXpOrLater = true;
  std::string m_Pattern;
  std::string m_DriverDirectory;
  std::string m_DriverName;
  std::string m_InfName;
  bool m_Switched = false;
  bool m_QelmInstalled = false;
  int32_t m_Type = 0;
  KXRegistryKey* m_shKeySwitch = nullptr;
  ControllerRecord m_Selected;
  std::string m_BenchError;  // why the last catalogue has no bench part (empty when it was read)
  std::vector<std::string> m_BenchWarnings;  // what the bench's reader warned of
};

class KX_EXPORT CDriverFlipUSB4 : public CDriverFlip {
 public:
  using CDriverFlip::CDriverFlip;
  int SwitchToTestStack(CIniArgs* arguments, CSafeString* message, const char16_t* prompt) override;
  uint32_t EnumerateControllers(std::vector<ControllerRecord>* table) override;
};

class KX_EXPORT CDriverFlipRoot : public CDriverFlip {
 public:
  CDriverFlipRoot(int32_t type, const char* driverName, const char* infName);
  bool InstallRootDevice(CIniArgs* arguments) override;
  bool FindRootDevice() override;
  uint32_t CountControllers(const char* pattern) override;
  uint32_t EnumerateControllers(std::vector<ControllerRecord>* table) override;
  bool OpenSelectedDevice(CatalogueEntry& entry) override;
  bool RestoreDevice(const ControllerRecord& record, bool rollBack) override;
  int InstallInf(const std::string& infPath, const std::string& hardwareId) override;
};

// The chip maker's USB4 host-controller hardware ids (matched as substrings).
KX_EXPORT const std::vector<std::string>& Usb4HostControllerIds();

}  // namespace driverflip

// ---- the exports ----
extern "C" {
KX_EXPORT int InitStackSwitch(CIniArgs* arguments, CSafeString* message, KXCustomConfiguration** configuration);
KX_EXPORT int InitStackSwitchOnTwoControllers(CIniArgs* arguments, CSafeString* message, void* unused);
KX_EXPORT int CleanupStackSwitch(CIniArgs* arguments, CSafeString* message, KXCustomConfiguration** configuration);
KX_EXPORT int CleanupStackSwitchOnTwoControllers(CIniArgs* arguments, CSafeString* message, void* unused);
KX_EXPORT int InitStackSwitchTunneled(int kind);
KX_EXPORT int CleanupStackSwitchTunneled();
}
