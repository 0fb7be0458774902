/*
 * Reads and writes settings under the machine root of the settings store, and keeps the table of
 * installed products in memory. The read and write helpers turn a relative key into a full path
 * with MachineKeyPath; writers create the key before setting a value, while readers give up early
 * when the key cannot be opened. LoadInstalledProducts fills one table shared by the whole
 * process, and IsProductInstalled answers from that table alone, so the load has to come first.
 */
#include <rigprefs/Registry.h>

#include <platform/settings_store.h>
#include <platform/system_error.h>

#include <QString>

#include <cstring>
#include <vector>

namespace store = kx::platform;

namespace rigprefs {
namespace {

using Store = store::SettingsStore;

// The longest value name the start-up asks for, in characters.
constexpr uint32_t kMaxValueNameChars = 16383;

// The store reports success as 0, so any other code counts as "no such key", whatever the cause.
bool KeyExists(const std::string& path) { return Store::OpenKey(path) == 0; }

bool CreateKey(const std::string& path) { return Store::CreateKey(path) == 0; }

}  // namespace

// Callers pass keys without a root: "A\B" becomes "HKLM\A\B". A key that already carries the root
// would get it twice.
std::string MachineKeyPath(std::string_view key) {
  std::string path = "HKLM\\";
  path += key;
  return path;
}

bool WriteRegistryDword(std::string_view key, std::string_view valueName, uint32_t value) {
  const std::string path = MachineKeyPath(key);
  if (!CreateKey(path)) return false;
  // Lowest byte first, spelled out with shifts so the stored form does not depend on the host:
  // 0x12345678 is stored as 78 56 34 12. ReadRegistryDword puts the bytes together in the same
  // order.
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return Store::SetValue(path, valueName, store::kRegDword, bytes, sizeof bytes) == 0;
}

// `value` is both input and output: the caller presets its default, which survives when the key or
// the value is missing. Nothing tells the caller which of the two it got.
void ReadRegistryDword(std::string_view key, std::string_view valueName, uint32_t& value) {
  const std::string path = MachineKeyPath(key);
  if (!KeyExists(path)) return;
  uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                      static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  uint32_t size = sizeof bytes;
  // The result is not looked at: a missing value (or one too long for the
  // buffer, which copies nothing) leaves the preset bytes.
  Store::QueryValue(path, valueName, nullptr, bytes, &size);
  value = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
          (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// Asks for the size first, then for the data. If the key or the value is missing it returns false
// before `out` is touched, so the caller's text stays.
bool ReadRegistryString(std::string_view key, std::string_view valueName, QString& out) {
  const std::string path = MachineKeyPath(key);
  if (!KeyExists(path)) return false;
  uint32_t size = 0;
  if (Store::QueryValue(path, valueName, nullptr, nullptr, &size) != 0) return false;
  std::vector<char> data(static_cast<size_t>(size) + 1, '\0');
  const bool read = Store::QueryValue(path, valueName, nullptr, data.data(), &size) == 0;
  // The text ends at the first NUL if there is one, otherwise at the stored size, so values
  // written with or without a terminator read alike: "ab" and "ab\0" both give "ab".
  const void* nul = std::memchr(data.data(), '\0', size);
  const size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - data.data()) : size;
  out = QString::fromUtf8(data.data(), static_cast<qsizetype>(length));
  return read;
}

bool WriteRegistryString(std::string_view key, std::string_view valueName, const QString* text) {
  const std::string path = MachineKeyPath(key);
  if (!CreateKey(path)) return false;
  // A null `text` is written as an empty value rather than skipped. The size passed on is that of
  // the UTF-8 bytes without a terminator, which ReadRegistryString copes with.
  const QByteArray utf8 = text != nullptr ? text->toUtf8() : QByteArray();
  return Store::SetValue(path, valueName, store::kRegSz, utf8.constData(), static_cast<uint32_t>(utf8.size())) == 0;
}

bool WriteRegistryString(std::string_view key, std::string_view valueName, const QString& text) {
  return WriteRegistryString(key, valueName, &text);
}

void ReadRegistryBinary(std::string_view key, std::string_view valueName, uint32_t capacity, void* buffer) {
  if (buffer == nullptr) return;
  const std::string path = MachineKeyPath(key);
  store::SettingsValue value;
  if (!KeyExists(path) || Store::ReadValue(path, valueName, value) != 0) return;
  // Copies no more than the caller's buffer holds: of a 10-byte value, a capacity of 4 receives
  // the first 4 bytes. A shorter value leaves the rest of the buffer as the caller preset it.
  const size_t count = std::min<size_t>(value.data.size(), capacity);
  if (count > 0) std::memcpy(buffer, value.data.data(), count);
}

void WriteRegistryBinary(std::string_view key, std::string_view valueName, uint32_t size, const void* data) {
  // Null or empty data leaves a stored value as it is; it neither clears the value nor creates the
  // key.
  if (data == nullptr || size == 0) return;
  const std::string path = MachineKeyPath(key);
  if (!CreateKey(path)) return;
  Store::SetValue(path, valueName, store::kRegBinary, data, size);
}

void MakeProductKey(std::string& out, std::string_view edition) {
  out = kCompanyKey;
  out += '\\';
  out += edition;
}

const std::string& InitKXKey() {
  static std::string key;
  // Built on the first call and kept, so the returned reference stays valid for later callers.
  if (key.empty()) key = std::string(kCompanyKey) + kSettingsSuffix;
  return key;
}

std::string InstalledKey() { return std::string(kCompanyKey) + kInstalledSuffix; }

InstalledProductTable& InstalledProducts() {
  static InstalledProductTable table;
  return table;
}

bool LoadInstalledProducts() {
  InstalledProductTable& table = InstalledProducts();
  // Emptied before the key is looked for, so a failed reload leaves no products from an earlier
  // one.
  table.clear();
  const std::string key = InstalledKey();
  if (!KeyExists(MachineKeyPath(key))) return false;
  // False also when just one value could not be read, though the readable ones are in the table by
  // then. A key without values gives true and an empty table.
  return ReadInstalledProducts(key, table);
}

bool ReadInstalledProducts(std::string_view openKey, InstalledProductTable& table) {
  const std::string path = MachineKeyPath(openKey);
  bool allRead = true;
  // The names first, then each value's data, as the key is listed once and
  // then queried value by value.
  std::vector<std::string> names;
  std::vector<char> name(kMaxValueNameChars + 1);
  for (uint32_t index = 0;; ++index) {
    // Reset on each pass, because the call takes the buffer's capacity here and hands back the
    // length of the name, which is used below to build the string.
    uint32_t nameChars = static_cast<uint32_t>(name.size());
    const uint32_t rc = Store::EnumValue(path, index, name.data(), &nameChars, nullptr, nullptr, nullptr);
    if (rc == store::kErrorNoMoreItems) break;
    if (rc == store::kErrorMoreData) {  // a name too long for the buffer
      allRead = false;
      continue;
    }
    if (rc != 0) return false;  // the key went away: its values cannot be counted
    names.emplace_back(name.data(), nameChars);
  }
  for (const std::string& valueName : names) {
    // Zeroed for each value, so no bytes of the previous product carry over into this one.
    uint8_t bytes[4] = {0, 0, 0, 0};
    uint32_t size = sizeof bytes;
    if (Store::QueryValue(path, valueName, nullptr, bytes, &size) != 0) {
      allRead = false;  // missing meanwhile, or longer than 4 bytes
      continue;
    }
    table[valueName] = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                       (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  }
  return allRead;
}

bool IsProductInstalled(std::string_view edition) {
  const InstalledProductTable& table = InstalledProducts();
  const auto found = table.find(std::string(edition));
  // An entry holding 0 counts as not installed, just like a missing one.
  return found != table.end() && found->second != 0;
}

}  // namespace rigprefs
