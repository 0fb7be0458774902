// The settings program's registry access, over the platform settings store.
// Every key is a path below HKEY_LOCAL_MACHINE written without its root
// ("SOFTWARE\Orvane\Tarkel"); the functions add the root. Reads leave their
// output alone when the key or value is missing; writes create missing keys.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

class QString;

namespace rigprefs {

// The eleven edition names, by which the sheet chooses its pages.
inline constexpr const char* kEditionNames[] = {"USB2KX", "USB3KX",  "DualHostUSB3KX", "USB4KX",
                                                "EHCIKX", "XHCIKX",  "Hub3KX",         "HubTTKX",
                                                "ETRAVO", "XTRAVO", "MAUSBKX"};

// Keys and value names read by the other programs of the suite.
inline constexpr const char* kCompanyKey = "SOFTWARE\\Orvane";
inline constexpr const char* kInstalledSuffix = "\\Installed";
inline constexpr const char* kSettingsSuffix = "\\Tarkel";
inline constexpr const char* kTestServicesKey = "SOFTWARE\\Korrin\\TestServices";
inline constexpr const char* kEhciDriverKey = "SOFTWARE\\Korrin\\ehci_driver";
inline constexpr const char* kXhciDriverKey = "SOFTWARE\\Korrin\\xhci_driver";
inline constexpr const char* kUsb4HiDriverKey = "SOFTWARE\\Orvane\\Drivers\\usb4hi";
inline constexpr const char* kQelmDriverKey = "SOFTWARE\\Orvane\\Drivers\\qelm";
inline constexpr const char* kXhciPortParametersKey = "System\\CurrentControlSet\\SERVICES\\xHCIPort\\Parameters";

// The full store path of a key below HKEY_LOCAL_MACHINE.
std::string MachineKeyPath(std::string_view key);

// Free functions ------------------------------------------------------------
bool WriteRegistryDword(std::string_view key, std::string_view valueName, uint32_t value);
// The text up to its first NUL (all of it when it has none); the type is not checked.
bool ReadRegistryString(std::string_view key, std::string_view valueName, QString& out);
// REG_SZ as UTF-8, the store's text form; a null text writes an empty one.
bool WriteRegistryString(std::string_view key, std::string_view valueName, const QString* text);
bool WriteRegistryString(std::string_view key, std::string_view valueName, const QString& text);
// Reads up to `capacity` bytes into `buffer`; nothing when buffer is null or the key is missing.
void ReadRegistryBinary(std::string_view key, std::string_view valueName, uint32_t capacity, void* buffer);
// Nothing when data is null or size is 0; failures are not reported.
void WriteRegistryBinary(std::string_view key, std::string_view valueName, uint32_t size, const void* data);
// Reads 4 bytes over `value` (preset by the caller); the type is not checked.
void ReadRegistryDword(std::string_view key, std::string_view valueName, uint32_t& value);

// "SOFTWARE\Orvane\" followed by the edition.
void MakeProductKey(std::string& out, std::string_view edition);
// The settings key, "SOFTWARE\Orvane" joined with "\Tarkel"; filled once.
const std::string& InitKXKey();
// "SOFTWARE\Orvane" joined with "\Installed".
std::string InstalledKey();

// Installed editions ------------------------------------------------------------
using InstalledProductTable = std::map<std::string, uint32_t>;
// The process-wide table filled at start-up.
InstalledProductTable& InstalledProducts();
// Empties the table and fills it from the installed-editions key; false when
// the key is missing or any value under it cannot be read as 32-bit data.
bool LoadInstalledProducts();
// Reads every value of `openKey` into `table`; true only when all were read.
bool ReadInstalledProducts(std::string_view openKey, InstalledProductTable& table);
// Named exactly (letter case included) and non-zero.
bool IsProductInstalled(std::string_view edition);

}  // namespace rigprefs
