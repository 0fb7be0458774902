// Reading a whole file given from outside, bounded: only a regular file is
// read (a pipe, a device or a folder is refused without ever blocking on it),
// and one larger than the limit is refused before it is read.
#pragma once

#include <platform/export.h>

#include <cstdint>
#include <string>

namespace kx::platform {

enum class FileRead {
  kRead,        // `content` holds the whole file
  kUnreadable,  // it could not be opened or read (the system's text in `why`)
  kNotRegular,  // a pipe, a device, a folder, ...
  kTooLarge,    // more than the limit
};

// Reads the regular file at `path` into `content`. Unless the answer is
// kRead, `content` is empty and `why` says what went wrong in words fit for
// an error message ("not a regular file", "larger than N bytes", or the
// system's text).
KX_EXPORT FileRead ReadRegularFile(const std::string& path, uint64_t limitBytes, std::string& content,
                                   std::string& why);

// The same, but a file larger than the limit gives its first `limitBytes`
// bytes (kRead) instead of being refused.
KX_EXPORT FileRead ReadRegularFilePrefix(const std::string& path, uint64_t limitBytes, std::string& content,
                                         std::string& why);

}  // namespace kx::platform
