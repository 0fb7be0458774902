// The machine settings store: a tree of keys holding typed values, kept in
// one readable file per key below a root folder. It stands where the system
// expects the platform's registry and keeps its contract: key paths and value
// names compare without case (the case of the first creation is kept),
// values are (type, bytes) pairs, and every call answers with the platform's
// 32-bit error code (<platform/system_error.h>), never by throwing.
//
// Key paths are text of the form "HKLM\Software\Orvane\Tarkel": a root
// (HKLM / HKEY_LOCAL_MACHINE, HKCU / HKEY_CURRENT_USER, HKCR /
// HKEY_CLASSES_ROOT, HKU / HKEY_USERS, HKCC / HKEY_CURRENT_CONFIG), then the
// sub-keys separated by '\'. One trailing '\' is ignored ("HKLM\Software\"
// is "HKLM\Software"); an empty component elsewhere, a component with a NUL
// byte or longer than 255 bytes gives kErrorInvalidParameter; an unknown
// root gives kErrorInvalidHandle. A root always exists.
//
// Root folder: $KX_REGISTRY_ROOT, else $XDG_CONFIG_HOME/orvane/registry,
// else ~/.config/orvane/registry (read at every call, so tests can point it
// at a folder of their own).
//
// Every change takes a file lock on the store, re-reads the key, changes it
// and replaces its file atomically (temporary file + rename) before it lets
// go, so writers in several threads or processes never lose each other's
// values, and readers, which take no lock, see either the old or the new key.
#pragma once

#include <platform/export.h>
#include <platform/system_error.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx::platform {

// Value types, with the platform's numbers.
constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;  // 4 bytes, little-endian
constexpr uint32_t kRegMultiSz = 7;
constexpr uint32_t kRegQword = 11;  // 8 bytes, little-endian

// Disposition reported by CreateKey.
constexpr uint32_t kKeyCreatedNew = 1;
constexpr uint32_t kKeyOpenedExisting = 2;

struct SettingsValue {
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;
};

class KX_EXPORT SettingsStore {
 public:
  // Keys ---------------------------------------------------------------
  // Creates the key and every missing key above it, or opens it when it
  // exists. `disposition` (optional) receives kKeyCreatedNew,
  // kKeyOpenedExisting, or 0 after a failure.
  static uint32_t CreateKey(std::string_view keyPath, uint32_t* disposition = nullptr);
  // 0 when the key exists, kErrorFileNotFound when it does not.
  static uint32_t OpenKey(std::string_view keyPath);
  // Deletes a key that has no sub-keys (with its values). kErrorFileNotFound
  // when missing; kErrorAccessDenied when it still has sub-keys or is a root.
  static uint32_t DeleteKey(std::string_view keyPath);
  // The name (as first created) of the index-th sub-key; sub-keys are listed
  // in order of their names compared without case. kErrorNoMoreItems past
  // the last one.
  static uint32_t EnumKey(std::string_view keyPath, uint32_t index, std::string& name);

  // Values -------------------------------------------------------------
  // Stores `size` bytes of `data` with `type` ("" names the key's default
  // value). The key must exist (kErrorFileNotFound otherwise); use CreateKey
  // first to create it on the way. A null `data` with a size is
  // kErrorInvalidParameter. Replacing a value keeps its name's case and its
  // place in the enumeration order. A value that would make the key larger
  // than a key may be (64 MiB as stored) is kErrorNoSystemResources, and the
  // key stays as it was.
  static uint32_t SetValue(std::string_view keyPath, std::string_view valueName, uint32_t type,
                           const void* data, uint32_t size);
  // Query with the platform's buffer rules:
  //  - missing key or value: kErrorFileNotFound;
  //  - `type` (optional) receives the type whenever the value exists;
  //  - `data` null: `size` (optional) receives the size, result 0;
  //  - `data` set, `size` null: kErrorInvalidParameter;
  //  - `data` set and *size too small: kErrorMoreData, *size = the needed
  //    size, nothing copied;
  //  - otherwise the bytes are copied and *size = their count.
  static uint32_t QueryValue(std::string_view keyPath, std::string_view valueName, uint32_t* type, void* data,
                             uint32_t* size);
  static uint32_t DeleteValue(std::string_view keyPath, std::string_view valueName);
  // The index-th value in enumeration order (the order of first creation).
  // `name` and `nameChars` are required: *nameChars is the capacity of
  // `name` in bytes including the terminating NUL, and receives the name's
  // length without it; a name that does not fit gives kErrorMoreData.
  // `type`, `data` and `dataSize` follow QueryValue's rules (a value whose
  // data does not fit gives kErrorMoreData with *dataSize = the needed size).
  // kErrorNoMoreItems past the last value.
  static uint32_t EnumValue(std::string_view keyPath, uint32_t index, char* name, uint32_t* nameChars,
                            uint32_t* type, void* data, uint32_t* dataSize);

  // Owning forms of the reads, for callers that do not mimic buffer sizes.
  static uint32_t ReadValue(std::string_view keyPath, std::string_view valueName, SettingsValue& value);
  static uint32_t EnumValue(std::string_view keyPath, uint32_t index, std::string& name, SettingsValue& value);

  // The folder that holds the store now (see above).
  static std::string RootFolder();
};

}  // namespace kx::platform
