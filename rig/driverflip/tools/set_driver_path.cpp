// Seeds the driver-directory setting of a test driver, as the test stack's
// installer does: the value "path" under HKEY_LOCAL_MACHINE\<key>. A path the
// operator set that still names a folder is kept. Used by the set-up
// (scripts/main), which points the xHCI driver at the shipped bench.
//
//   KxSetDriverPath 'Software\Korrin\xhci_driver' build/bin/benches
#include <benchcore/Registry.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
  if (argc != 3 || argv[1][0] == '\0' || argv[2][0] == '\0') {
    std::fprintf(stderr, "usage: KxSetDriverPath <settings key under HKEY_LOCAL_MACHINE> <driver folder>\n");
    return 2;
  }
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::absolute(argv[2], error);
  if (error || !std::filesystem::is_directory(folder, error)) {
    std::fprintf(stderr, "KxSetDriverPath: \"%s\" is not a folder\n", argv[2]);
    return 2;
  }
  std::string current;
  if (TS_GetRegistryString(HKEY_LOCAL_MACHINE, argv[1], "path", current) && std::filesystem::is_directory(current, error)) {
    std::printf("driver folder of %s kept: %s\n", argv[1], current.c_str());
    return 0;
  }
  if (!TS_SetRegistryString(HKEY_LOCAL_MACHINE, argv[1], "path", folder.string())) {
    std::fprintf(stderr, "KxSetDriverPath: cannot write \"path\" under HKEY_LOCAL_MACHINE\\%s: %s\n", argv[1],
                 GetLastRegErrMsg().c_str());
    return 1;
  }
  std::printf("driver folder of %s: %s\n", argv[1], folder.string().c_str());
  return 0;
}
