// The format and frame descriptor tests' checks over the bytes a test read:
// every format of the test's kind in the block behind each input header,
// its fields and its frame list (format tests) or each of its frames with
// their intervals (frame tests). One walk serves every test; what differs
// between them is a row of data.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "videotests/block_view.h"
#include "videotests/frame.h"

namespace uvc {

enum class FormatTest : uint8_t {
  kUncompressedFormat,
  kMjpegFormat,
  kUncompressedFrame,
  kMjpegFrame,
  kFrameBasedFormat,
  kFrameBasedFrame,
  kH264Format,
  kH264Frame,
  kVendorFormat,
  kVendorFrame,
  kStreamBased,
  kDv,
  kMpeg1SystemStream,
  kMpeg2ProgramStream,
  kMpeg2TransportStream,
};

// Over the block (its wTotalLength); `version` is the configuration's UVC
// code (1: UVC 1.5), read by the tests whose rules depend on it. Failed
// checks OR the fail bit into `status`.
KX_EXPORT void CheckFormatDescriptors(VideoLog& log, TEST_STATUS& status, const BlockView& block,
                                      uint16_t totalLength, FormatTest test, uint8_t version);

// The greatest common divisor by repeated subtraction; 0 when both are 0.
KX_EXPORT uint16_t GreatestCommonDivisor(uint16_t a, uint16_t b);

}  // namespace uvc
