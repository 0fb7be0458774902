// The colour matching and still image frame descriptor tests' checks over
// the bytes a test read: each descriptor of its kind in the header's block
// of every streaming interface (alternate setting 0), its fields and which
// descriptor may follow it.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "videotests/block_view.h"
#include "videotests/frame.h"

namespace uvc {

// Over the block (its wTotalLength); failed checks OR the fail bit into
// `status`. An interface whose header's block holds no descriptor of the
// kind ends the test there.
KX_EXPORT void CheckColourMatchingDescriptors(VideoLog& log, TEST_STATUS& status, const BlockView& block,
                                              uint16_t totalLength);
// As above; a method-2 still frame naming an endpoint logs its row without
// touching `status`.
KX_EXPORT void CheckStillImageFrameDescriptors(VideoLog& log, TEST_STATUS& status, const BlockView& block,
                                               uint16_t totalLength);

}  // namespace uvc
