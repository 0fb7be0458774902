#include "XmlHost.h"

#include <system_error>

namespace kx::xml {

const std::filesystem::path& InitialWorkingFolder() {
  static const std::filesystem::path folder = [] {
    std::error_code error;
    std::filesystem::path current = std::filesystem::current_path(error);
    return error ? std::filesystem::path() : current;
  }();
  return folder;
}

// Taken when the library is loaded, before anything can change the folder.
[[maybe_unused]] const bool kFolderTaken = !InitialWorkingFolder().empty();

void ReportWalkError(const char* /*text*/) {}

}  // namespace kx::xml
