// Registry access over the platform settings store.
#include <benchcore/Registry.h>

#include <corekit/formatting.h>
#include <benchcore/OutputBuffer.h>
#include <benchcore/UIUpdate.h>
#include <platform/settings_store.h>
#include <platform/system_error.h>
#include <platform/utf.h>

#include <cstring>
#include <mutex>
#include <string_view>

namespace store = kx::platform;

// Reads, writes, deletes and lists settings by turning a root and a subkey into one full path and
// passing that to the settings store. An opened key is just a heap object holding its path, which
// the caller must give back through CloseRegistryKey. Failures go into one process-wide error
// record, which the TS_ calls clear before they touch the store. Wide-character overloads convert
// to UTF-8 and use the narrow ones, so the rules live in one place.
struct KXRegistryKey {
  std::string path;  // full store path, root included
};

namespace {

constexpr const char* kCompanyKey = "Software\\Orvane";
constexpr const char* kFamilyName = "Tarkel";
constexpr int32_t kBinaryFailure = 1;  // binary reads and writes record every failure as this

// The one last-error record of the process. Writers of several threads are
// serialised so that a reader never sees a half-written message.
std::mutex g_errorLock;
int32_t g_errorCode = 0;
std::string g_errorMessage;

void ClearLastError() {
  std::lock_guard<std::mutex> lock(g_errorLock);
  g_errorCode = 0;
  g_errorMessage.clear();
}

int32_t Status(uint32_t code) { return static_cast<int32_t>(code); }

// Records a failed store call and hands its status on.
int32_t Record(uint32_t code) {
  // Success leaves the record as it is; emptying it is up to ClearLastError at the start of a
  // call.
  if (code != 0) SetRegistryErrMsgString(Status(code));
  return Status(code);
}

// The null result matters: it is how PathOf and CloseRegistryKey tell an allocated key from a
// predefined root.
const char* RootName(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
  if (key == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
  if (key == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
  if (key == HKEY_USERS) return "HKEY_USERS";
  if (key == HKEY_CURRENT_CONFIG) return "HKEY_CURRENT_CONFIG";
  return nullptr;
}

bool IsPredefined(HKEY key) { return RootName(key) != nullptr; }

// The store path of `subKey` below `parent`; false for a null parent.
bool PathOf(HKEY parent, std::string_view subKey, std::string& path) {
  if (parent == nullptr) return false;
  const char* root = RootName(parent);
  // Any handle that is not a predefined root is dereferenced here, so it must come from GetKey or
  // TS_CreateRegistryKey and not be closed yet. HKEY_CURRENT_USER with "A\B" gives
  // "HKEY_CURRENT_USER\A\B"; an empty subkey names the parent itself.
  path = root != nullptr ? std::string(root) : parent->path;
  if (!subKey.empty()) {
    path += '\\';
    path += subKey;
  }
  return true;
}

// Null and empty are treated alike: as a subkey they mean the parent, as a value name the empty
// name.
std::string_view Narrow(const char* text) { return text != nullptr ? std::string_view(text) : std::string_view(); }

std::string ToUtf8(const char16_t* text) {
  return text != nullptr ? store::Utf16ToUtf8(std::u16string_view(text)) : std::string();
}

// The key path of a call, or an invalid-handle failure recorded.
bool ResolveRecorded(HKEY root, const char* subKey, std::string& path) {
  if (PathOf(root, Narrow(subKey), path)) return true;
  Record(store::kErrorInvalidHandle);
  return false;
}

// Opens a key for reading or writing: it must exist.
bool OpenExisting(HKEY root, const char* subKey, std::string& path) {
  if (!ResolveRecorded(root, subKey, path)) return false;
  // This only checks that the key can be opened; later store calls go by path, so there is nothing
  // to close.
  return Record(store::SettingsStore::OpenKey(path)) == 0;
}

// Creates the key and every missing key above it.
bool CreateOrOpen(HKEY root, const char* subKey, std::string& path, uint32_t* disposition = nullptr) {
  if (!ResolveRecorded(root, subKey, path)) return false;
  return Record(store::SettingsStore::CreateKey(path, disposition)) == 0;
}

// The bytes of a value up to its first NUL.
std::string TextUpToNul(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  // Without a NUL all size bytes are taken; the bytes "ab\0c" give "ab".
  const void* nul = std::memchr(text, '\0', size);
  return std::string(text, nul != nullptr ? static_cast<const char*>(nul) - text : size);
}

// Reads a whole value into a zero-filled area one byte longer than its size.
bool ReadWhole(const std::string& path, const char* valueName, std::vector<uint8_t>& bytes, uint32_t& size,
               uint32_t& failure) {
  size = 0;
  // The first query passes no data area and only asks for the size; the second fetches the bytes.
  // A failure is handed back and not recorded, because string and binary reads record it
  // differently.
  failure = store::SettingsStore::QueryValue(path, Narrow(valueName), nullptr, nullptr, &size);
  if (failure != 0) return false;
  // The extra byte keeps the area from being empty for a value of size 0, so data() can be used in
  // either case.
  bytes.assign(static_cast<size_t>(size) + 1, 0);
  failure = store::SettingsStore::QueryValue(path, Narrow(valueName), nullptr, bytes.data(), &size);
  return failure == 0;
}

// Enumerates a key's values the way the settings listings always have: a
// name of up to 254 characters and data of up to 256 bytes; a value that
// does not fit is skipped.
template <class Visit>
bool EnumerateValues(HKEY root, const char* subKey, Visit visit) {
  std::string path;
  if (!OpenExisting(root, subKey, path)) return false;
  for (uint32_t index = 0;; ++index) {
    char name[256] = {};
    uint8_t data[256] = {};
    // Name and data sizes go in as capacities and come back as lengths, so they are set anew in
    // each round. The 255 leaves the last byte of name zero.
    uint32_t nameChars = 255;
    uint32_t dataSize = sizeof data;
    uint32_t type = 0;
    const uint32_t rc = store::SettingsStore::EnumValue(path, index, name, &nameChars, &type, data, &dataSize);
    if (rc == store::kErrorNoMoreItems) break;
    // The value is too large for these areas; the loop still moves on to the next index.
    if (rc == store::kErrorMoreData) continue;
    // Any other failure (the key went away meanwhile) ends the listing: going
    // on would ask for ever for indexes that can no longer succeed.
    if (rc != 0) break;
    visit(std::string_view(name, nameChars), type, data, dataSize);
  }
  // Only a key that cannot be opened gives false; a listing cut short by an error still counts as
  // done.
  return true;
}

}  // namespace

// ---- the last-error record ------------------------------------------------

void SetRegistryErrMsgString(int32_t code) {
  std::string text = store::SystemErrorText(static_cast<uint32_t>(code));
  if (text.empty()) {
    // Codes the system has no text for still get a message, such as "error code: 5".
    text = CFormattedString().Format("error code: %d", code);
  } else {
    text += "\r\n";
  }
  // The text is made before the lock is taken; code and message then change together and describe
  // the same failure.
  std::lock_guard<std::mutex> lock(g_errorLock);
  g_errorCode = code;
  g_errorMessage = std::move(text);
}

// Returns a copy, so the caller never holds a reference into the guarded string.
std::string GetLastRegErrMsg() {
  std::lock_guard<std::mutex> lock(g_errorLock);
  return g_errorMessage;
}

// Code and message are fetched by separate locked calls, so another thread's failure can fall
// between the two.
int32_t GetLastRegErrCode() {
  std::lock_guard<std::mutex> lock(g_errorLock);
  return g_errorCode;
}

// ---- key paths ------------------------------------------------------------

void GetKXKey(std::string& key) { key = std::string(kCompanyKey) + "\\" + kFamilyName; }

// Built from the narrow form, so that the path is spelled in one place.
void GetKXKey(std::u16string& key) {
  std::string narrow;
  GetKXKey(narrow);
  key = store::Utf8ToUtf16(narrow);
}

CSafeString GetKXKey() {
  std::string key;
  GetKXKey(key);
  return CSafeString(key.c_str());
}

CSafeString GetDebugConfigKey() {
  std::string key;
  GetKXKey(key);
  key += "\\Debug";
  return CSafeString(key.c_str());
}

void GetProductKey(std::string& key, const std::string& product) { key = std::string(kCompanyKey) + "\\" + product; }

void GetProductKey(std::u16string& key, const std::u16string& product) {
  std::string narrow;
  GetProductKey(narrow, store::Utf16ToUtf8(product));
  key = store::Utf8ToUtf16(narrow);
}

// ---- keys -----------------------------------------------------------------

int32_t GetKey(HKEY& key, HKEY parent, const char* subKey, uint32_t access) {
  std::string path;
  if (!PathOf(parent, Narrow(subKey), path)) return Record(store::kErrorInvalidHandle);
  // Only the create bit of access is looked at: with it the key is created if missing, without it
  // the key must exist.
  const uint32_t rc = (access & KEY_CREATE_SUB_KEY) != 0 ? store::SettingsStore::CreateKey(path)
                                                         : store::SettingsStore::OpenKey(path);
  if (rc != 0) return Record(rc);
  // key is written only on success. The new object belongs to the caller.
  key = new KXRegistryKey{std::move(path)};
  return 0;
}

int32_t GetKey(HKEY& key, HKEY parent, const char16_t* subKey, uint32_t access) {
  // A null subkey becomes an empty string here and so opens the parent itself.
  const std::string narrow = ToUtf8(subKey);
  return GetKey(key, parent, narrow.c_str(), access);
}

void CloseRegistryKey(HKEY key) {
  // Predefined roots were never allocated and must not be deleted. For other keys only the path
  // object goes; the stored key is untouched.
  if (key == nullptr || IsPredefined(key)) return;
  delete key;
}

bool TS_CreateRegistryKey(HKEY root, const char* subKey, HKEY& key, uint32_t& disposition) {
  ClearLastError();
  // A caller reads 0 here after any failure, while key keeps what it held before.
  disposition = 0;
  std::string path;
  uint32_t created = 0;
  if (!CreateOrOpen(root, subKey, path, &created)) return false;
  disposition = created;
  key = new KXRegistryKey{std::move(path)};
  return true;
}

bool TS_DeleteRegistryKey(HKEY root, const char* subKey) {
  ClearLastError();
  std::string path;
  if (!ResolveRecorded(root, subKey, path)) return false;
  const uint32_t rc = store::SettingsStore::DeleteKey(path);
  Record(rc);
  // A key that was not there counts as deleted, yet the not-found code stays in the error record.
  // A true result therefore does not mean that GetLastRegErrCode returns 0.
  return rc == 0 || rc == store::kErrorFileNotFound;
}

bool TS_DeleteRegistryKey(HKEY root, const char16_t* subKey) {
  // The converted string is a temporary that lives until the call returns, which is as long as the
  // pointer is needed.
  return TS_DeleteRegistryKey(root, ToUtf8(subKey).c_str());
}

// ---- values ---------------------------------------------------------------

namespace {

// A number setting stored as another type (a text "7", binary bytes) is
// refused, not reinterpreted: the caller keeps its default, and the operator
// sees which setting was ignored.
bool RefuseNonDword(const char* subKey, const char* valueName, uint32_t type) {
  if (type == REG_DWORD) return false;
  Record(kx::platform::kErrorInvalidData);
  if (COutputBuffer* buffer = CUIUpdate::GetBuffer()) {
    buffer->AddText(CFormattedString().Format("Setting \"%s\" of %s is not a DWORD (type %u): its default is used.\n",
                           valueName ? valueName : "", subKey ? subKey : "", type));
  }
  return true;
}

}  // namespace

// On failure *result is not written, so a default placed there beforehand survives.
bool TS_GetRegistryDword(HKEY root, const char* subKey, const char* valueName, uint32_t* result) {
  ClearLastError();
  std::string path;
  if (!OpenExisting(root, subKey, path)) return false;
  uint8_t bytes[4] = {0, 0, 0, 0};
  uint32_t size = sizeof bytes;
  uint32_t type = 0;
  if (Record(store::SettingsStore::QueryValue(path, Narrow(valueName), &type, bytes, &size)) != 0) return false;
  if (RefuseNonDword(subKey, valueName, type)) return false;
  // A null result turns the call into a test that the value exists as a number. The bytes are
  // stored lowest first: 01 02 00 00 reads as 513.
  if (result != nullptr) {
    *result = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
              (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
  }
  return true;
}

bool TS_GetRegistryDword(HKEY root, const char16_t* subKey, const char16_t* valueName, uint32_t* result) {
  return TS_GetRegistryDword(root, ToUtf8(subKey).c_str(), ToUtf8(valueName).c_str(), result);
}

bool TS_SetRegistryDword(HKEY root, const char* subKey, const char* valueName, uint32_t value) {
  ClearLastError();
  std::string path;
  if (!CreateOrOpen(root, subKey, path)) return false;
  // Split lowest byte first, whatever the machine's byte order, to match the reader: 513 is stored
  // as 01 02 00 00.
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return Record(store::SettingsStore::SetValue(path, Narrow(valueName), REG_DWORD, bytes, sizeof bytes)) == 0;
}

bool TS_SetRegistryDword(HKEY root, const char16_t* subKey, const char16_t* valueName, uint32_t value) {
  return TS_SetRegistryDword(root, ToUtf8(subKey).c_str(), ToUtf8(valueName).c_str(), value);
}

// A nonzero status is always a failure here; there is no exception for something missing as in
// TS_DeleteRegistryKey.
bool TS_DeleteRegistryVal(HKEY root, const char* subKey, const char* valueName) {
  ClearLastError();
  std::string path;
  if (!OpenExisting(root, subKey, path)) return false;
  return Record(store::SettingsStore::DeleteValue(path, Narrow(valueName))) == 0;
}

bool TS_DeleteRegistryVal(HKEY root, const char16_t* subKey, const char16_t* valueName) {
  return TS_DeleteRegistryVal(root, ToUtf8(subKey).c_str(), ToUtf8(valueName).c_str());
}

// The type is not asked for, so a value of another type is read as text too. The caller's string
// is replaced only on success.
bool TS_GetRegistryString(HKEY root, const char* subKey, const char* valueName, std::string& value) {
  ClearLastError();
  std::string path;
  if (!OpenExisting(root, subKey, path)) return false;
  std::vector<uint8_t> bytes;
  uint32_t size = 0;
  uint32_t failure = 0;
  if (!ReadWhole(path, valueName, bytes, size, failure)) {
    Record(failure);
    return false;
  }
  value = TextUpToNul(bytes.data(), size);
  return true;
}

bool TS_GetRegistryString(HKEY root, const char16_t* subKey, const char16_t* valueName, std::u16string& value) {
  std::string narrow;
  if (!TS_GetRegistryString(root, ToUtf8(subKey).c_str(), ToUtf8(valueName).c_str(), narrow)) {
    // On failure the caller's own text stays as the result, cut at its first NUL: a preset "abc"
    // padded with NULs comes back as plain "abc".
    const size_t nul = value.find(u'\0');
    if (nul != std::u16string::npos) value.resize(nul);
    return false;
  }
  value = store::Utf8ToUtf16(narrow);
  return true;
}

namespace {

bool SetString(HKEY root, const char* subKey, const char* valueName, std::string_view text) {
  ClearLastError();
  std::string path;
  if (!CreateOrOpen(root, subKey, path)) return false;
  // Stores no terminator; reading copes with that because it goes by size. "ab\0cd" is stored as
  // two bytes, and text without a NUL is kept whole.
  const std::string_view stored = text.substr(0, text.find('\0'));
  return Record(store::SettingsStore::SetValue(path, Narrow(valueName), REG_SZ, stored.data(),
                                               static_cast<uint32_t>(stored.size()))) == 0;
}

}  // namespace

bool TS_SetRegistryString(HKEY root, const char* subKey, const char* valueName, const char* value) {
  return SetString(root, subKey, valueName, Narrow(value));
}

bool TS_SetRegistryString(HKEY root, const char* subKey, const char* valueName, const std::string& value) {
  return SetString(root, subKey, valueName, value);
}

bool TS_SetRegistryString(HKEY root, const char16_t* subKey, const char16_t* valueName, const char16_t* value) {
  return SetString(root, ToUtf8(subKey).c_str(), ToUtf8(valueName).c_str(), ToUtf8(value));
}

bool TS_SetRegistryString(HKEY root, const char16_t* subKey, const char16_t* valueName,
                          const std::u16string& value) {
  // Cut before the conversion, so whatever follows the NUL is never converted.
  const std::u16string_view upToNul = std::u16string_view(value).substr(0, value.find(u'\0'));
  return SetString(root, ToUtf8(subKey).c_str(), ToUtf8(valueName).c_str(), store::Utf16ToUtf8(upToNul));
}

bool TS_GetRegistryBinary(HKEY root, const char* subKey, const char* valueName, uint32_t capacity, uint8_t* data) {
  // Refused before the record is cleared, so an earlier error remains readable.
  if (data == nullptr) return false;
  ClearLastError();
  std::string path;
  // Resolves and opens directly instead of through OpenExisting, which would record the store's
  // own code in place of kBinaryFailure.
  if (!PathOf(root, Narrow(subKey), path) || store::SettingsStore::OpenKey(path) != 0) {
    SetRegistryErrMsgString(kBinaryFailure);
    return false;
  }
  std::vector<uint8_t> bytes;
  uint32_t size = 0;
  uint32_t failure = 0;
  if (!ReadWhole(path, valueName, bytes, size, failure)) {
    SetRegistryErrMsgString(kBinaryFailure);
    return false;
  }
  // A value larger than capacity is cut and the call still succeeds: 20 stored bytes with a
  // capacity of 16 copy 16. A shorter one leaves the rest of data untouched, and the real size is
  // not reported.
  std::memcpy(data, bytes.data(), capacity < size ? capacity : size);
  return true;
}

bool TS_SetRegistryBinary(HKEY root, const char* subKey, const char* valueName, const uint8_t* data,
                          uint32_t size) {
  // Empty data is refused like null, again without touching the error record.
  if (data == nullptr || size == 0) return false;
  ClearLastError();
  std::string path;
  // The tests run from left to right and stop at the first failure, so the value is written only
  // once its key exists.
  if (!PathOf(root, Narrow(subKey), path) || store::SettingsStore::CreateKey(path) != 0 ||
      store::SettingsStore::SetValue(path, Narrow(valueName), REG_BINARY, data, size) != 0) {
    SetRegistryErrMsgString(kBinaryFailure);
    return false;
  }
  return true;
}

// ---- listings ---------------------------------------------------------------

void KXStringArrayDeleter::operator()(KXStringArray* array) const noexcept { delete array; }

KXStringArrayPtr TS_GetAllStringValuesOfKey(HKEY root, const char* subKey, bool& success) {
  ClearLastError();
  // Made before the key is opened, so the caller gets an array even when success is false; it is
  // then empty.
  KXStringArrayPtr values(new KXStringArray);
  success = EnumerateValues(root, subKey, [&](std::string_view, uint32_t type, const uint8_t* data, uint32_t size) {
    // Values of other types are passed over without affecting success.
    if (type == REG_SZ) values->emplace_back(TextUpToNul(data, size).c_str());
  });
  return values;
}

KXStringArrayPtr TS_GetKeyNames(HKEY root, const char* subKey, uint32_t type, bool& success) {
  ClearLastError();
  KXStringArrayPtr names(new KXStringArray);
  success = EnumerateValues(root, subKey, [&](std::string_view name, uint32_t valueType, const uint8_t*, uint32_t) {
    // Type 0 acts as a wildcard that lists the names of all values; any other number must match
    // exactly.
    if (type == 0 || type == valueType) names->emplace_back(basic_sv_wrapper<char>(name));
  });
  return names;
}
