// The walk of the streaming-side descriptor tests over the video functions
// of a configuration block: every function's interfaces in order, the
// streaming interfaces among them handed to the test's own checks. The
// tests differ only in the rules of this table, never in the walk.
#pragma once

#include <cstdint>
#include <functional>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "videotests/block_view.h"
#include "videotests/frame.h"

namespace uvc {

struct StreamingWalkRules {
  // Every alternate setting is under test, not alternate setting 0 alone.
  bool everyAlternate = false;
  // A function without a streaming interface is passed over without a line;
  // otherwise it is reported (an error) and ends the test.
  bool passOverFunctionsWithoutStreaming = false;
};

// An interface under test: its descriptor and the bytes from it to the end
// of its function. False ends the test.
using StreamingVisit = std::function<bool(Position interface, uint16_t remaining)>;

// Walks the block (its wTotalLength); a reported missing streaming
// interface ORs the fail bit into `status`.
KX_EXPORT void WalkStreamingInterfaces(VideoLog& log, TEST_STATUS& status, const BlockView& block,
                                       uint16_t totalLength, const StreamingWalkRules& rules,
                                       const StreamingVisit& visit);

}  // namespace uvc
