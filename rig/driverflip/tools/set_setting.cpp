// Writes one value of the machine settings (HKEY_LOCAL_MACHINE), as an
// operator does in the settings program: the set-up of a scripted run
// (scripts/main SUITE) gives its own settings store what the suite needs,
// such as the folder of the compliance device's firmware images.
//
//   KxSetSetting 'Software\Korrin\TestServices' FsLsComplianceDeviceFirmware sz build/bin/firmware
//   KxSetSetting 'Software\Korrin\TestServices' IsochMaxBurstStart dword 15
#include <benchcore/Registry.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A 32-bit value in decimal or 0x hex, the whole text.
bool ParseDword(const char* text, uint32_t& value) {
  if (*text == '\0' || *text == '-' || *text == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || parsed > 0xFFFFFFFFull) return false;
  value = static_cast<uint32_t>(parsed);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || argv[1][0] == '\0' || argv[2][0] == '\0' ||
      (std::strcmp(argv[3], "sz") != 0 && std::strcmp(argv[3], "dword") != 0)) {
    std::fprintf(stderr, "usage: KxSetSetting <key under HKEY_LOCAL_MACHINE> <value name> sz|dword <value>\n");
    return 2;
  }
  bool written = false;
  if (std::strcmp(argv[3], "dword") == 0) {
    uint32_t value = 0;
    if (!ParseDword(argv[4], value)) {
      std::fprintf(stderr, "KxSetSetting: \"%s\" is not a 32-bit number\n", argv[4]);
      return 2;
    }
    written = TS_SetRegistryDword(HKEY_LOCAL_MACHINE, argv[1], argv[2], value);
  } else {
    written = TS_SetRegistryString(HKEY_LOCAL_MACHINE, argv[1], argv[2], std::string(argv[4]));
  }
  if (!written) {
    std::fprintf(stderr, "KxSetSetting: cannot write \"%s\" under HKEY_LOCAL_MACHINE\\%s: %s\n", argv[2], argv[1],
                 GetLastRegErrMsg().c_str());
    return 1;
  }
  std::printf("setting %s\\%s = %s\n", argv[1], argv[2], argv[4]);
  return 0;
}
