#include <cstring>

#include <platform/settings_store.h>

#include "desckit/descriptor_log.h"

namespace {

// The product key below the local machine (the key GetKXKey names).
constexpr const char* kProductKey = "HKLM\\Software\\Orvane\\Tarkel";

// A DWORD value of the product key; false when it cannot be read as one.
// Read on every call: nothing is cached.
bool ReadDword(const char* name, uint32_t& value) {
  kx::platform::SettingsValue setting;
  if (kx::platform::SettingsStore::ReadValue(kProductKey, name, setting) != 0) return false;
  if (setting.type != kx::platform::kRegDword || setting.data.size() != sizeof value) return false;
  std::memcpy(&value, setting.data.data(), sizeof value);
  return true;
}

bool SwitchOn(const char* name) {
  uint32_t value = 0;
  return ReadDword(name, value) && value != 0;
}

}  // namespace

bool UseCustomConfigDescriptor() { return SwitchOn("UseCustomDescriptor"); }

bool IsBinaryCustomConfigDescriptorFile() {
  return UseCustomConfigDescriptor() && SwitchOn("CustomDescriptorBinary");
}
