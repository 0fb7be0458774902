#include <benchcore/Registry.h>

#include "desckit/descriptor_log.h"

namespace {

// A DWORD value of the product key, read on every call (nothing is cached);
// on, when it can be read and is not 0.
bool SwitchOn(const char* name) {
  uint32_t value = 0;
  return TS_GetRegistryDword(HKEY_LOCAL_MACHINE, GetKXKey().c_str(), name, &value) && value != 0;
}

}  // namespace

bool UseCustomConfigDescriptor() { return SwitchOn("UseCustomDescriptor"); }

bool IsBinaryCustomConfigDescriptorFile() {
  return UseCustomConfigDescriptor() && SwitchOn("CustomDescriptorBinary");
}
