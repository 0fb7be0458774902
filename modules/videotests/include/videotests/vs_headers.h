// The class-specific streaming header tests' checks over the bytes a test
// read: the header that opens alternate setting 0 of each streaming
// interface (input or output) and the run of format groups its
// wTotalLength announces.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "videotests/block_view.h"
#include "videotests/frame.h"

namespace uvc {

// Over the block (its wTotalLength); failed checks OR the fail bit into
// `status`.
KX_EXPORT void CheckInputHeaders(VideoLog& log, TEST_STATUS& status, const BlockView& block, uint16_t totalLength);
KX_EXPORT void CheckOutputHeaders(VideoLog& log, TEST_STATUS& status, const BlockView& block, uint16_t totalLength);

// Whether a format's bFormatIndex is the one expected (the count of formats
// met so far) and within bNumFormats; the index line either way, and the
// row when it is not.
KX_EXPORT bool UvcHelper_CheckFormatIndex(VideoLog& log, uint8_t formatIndex, uint8_t expected, uint8_t numFormats,
                                          const char* name);

}  // namespace uvc
