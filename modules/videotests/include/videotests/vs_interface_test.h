// The standard video streaming interface test's checks over the bytes a test
// read: every alternate setting of every streaming interface, its endpoints
// and the class-specific descriptors it carries.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "videotests/block_view.h"
#include "videotests/frame.h"

namespace uvc {

// Over the block (its wTotalLength); failed checks OR the fail bit into
// `status`, but for bInterfaceProtocol, whose rows alone mark the test.
KX_EXPORT void CheckStandardStreamingInterfaces(VideoLog& log, TEST_STATUS& status, const BlockView& block,
                                                uint16_t totalLength);

}  // namespace uvc
