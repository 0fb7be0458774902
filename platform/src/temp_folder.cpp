/*
 * Picks the temporary folder from the environment, with a fixed fallback.
 */
#include <platform/temp_folder.h>

#include <cstdlib>

namespace kx::platform {

std::string TemporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  // Null is tested before tmp[0] is read; an empty or relative value such as "work/tmp" gives
  // "/tmp".
  return tmp != nullptr && tmp[0] == '/' ? std::string(tmp) : std::string("/tmp");
}

}  // namespace kx::platform
