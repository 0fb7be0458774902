// Marks editions installed in the settings store, as the editions'
// installers do: one 32-bit value per edition, named by it, set to 1, under
// HKEY_LOCAL_MACHINE\SOFTWARE\Orvane\Installed. Without arguments it writes
// the editions this build contains. Used by the set-up (scripts/main).
#include <rigprefs/Registry.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool IsEditionName(const char* name) {
  for (const char* edition : rigprefs::kEditionNames) {
    if (std::strcmp(edition, name) == 0) return true;
  }
  return false;
}

std::vector<std::string> BuildEditions() {
  std::vector<std::string> editions;
  std::string list = KX_BUILD_EDITIONS;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = std::min(list.find(',', start), list.size());
    if (end > start) editions.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return editions;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> editions;
  for (int i = 1; i < argc; ++i) editions.emplace_back(argv[i]);
  if (editions.empty()) editions = BuildEditions();
  for (const std::string& edition : editions) {
    if (!IsEditionName(edition.c_str())) {
      std::fprintf(stderr, "KxInstallEditions: \"%s\" is not an edition name\n", edition.c_str());
      return 2;
    }
  }
  const std::string key = rigprefs::InstalledKey();
  for (const std::string& edition : editions) {
    if (!rigprefs::WriteRegistryDword(key, edition, 1)) {
      std::fprintf(stderr, "KxInstallEditions: cannot write \"%s\" under HKEY_LOCAL_MACHINE\\%s\n", edition.c_str(),
                   key.c_str());
      return 1;
    }
    std::printf("installed edition %s\n", edition.c_str());
  }
  return 0;
}
