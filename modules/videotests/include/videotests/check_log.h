// The shared check log the video checks build on.
#pragma once

#include <ssdevtests/check_log.h>

namespace uvc {
using CheckLog = ssdev::CheckLog;
}  // namespace uvc
