/*
 * Asks the dynamic loader which loaded module covers an address and returns that module's folder,
 * or an empty path.
 */
#include <platform/library_folder.h>

#include <dlfcn.h>

namespace kx::platform {

std::filesystem::path FolderOfLibraryHolding(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  return std::filesystem::path(info.dli_fname).parent_path();
}

}  // namespace kx::platform
