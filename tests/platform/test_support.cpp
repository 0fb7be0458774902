/*
 * Each constructor makes its change, a new folder or an environment override, and the matching
 * destructor undoes it when the scope ends.
 */
#include "test_support.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace kx::platform::testing {

ScratchFolder::ScratchFolder() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp writes the chosen name over the six X's, so the buffer must be writable.
  std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/kxplat-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  // Keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, as setenv may invalidate getenv's pointer.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace kx::platform::testing
