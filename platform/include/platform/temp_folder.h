// The system's folder for temporary files: $TMPDIR when it names an absolute
// path, else /tmp. Whatever the system makes there goes through it, so a
// caller that points TMPDIR elsewhere (a test runner, a sandbox) finds it
// all in one place.
#pragma once

#include <platform/export.h>

#include <string>

namespace kx::platform {

KX_EXPORT std::string TemporaryFolder();

}  // namespace kx::platform
