// The shared check log the video checks build on.
#pragma once

#include <checkkit/check_log.h>

namespace uvc {
using CheckLog = checkkit::CheckLog;
}  // namespace uvc
