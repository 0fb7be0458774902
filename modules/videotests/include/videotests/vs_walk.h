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
#include "videotests/walks.h"

namespace uvc {

struct StreamingWalkRules {
  // Every alternate setting is under test, not alternate setting 0 alone.
  bool everyAlternate = false;
  // A function without a streaming interface is passed over without a line;
  // otherwise it is reported and ends the test.
  bool passOverFunctionsWithoutStreaming = false;
  // The line that opens each function.
  const char* separator = "----------------------------------------\n";
  // The status of the missing-interface line, and whether the status word
  // fails with it.
  TEST_STATUS noStreamingStatus = TEST_STATUS_ERROR;
  bool noStreamingFails = true;
};

// What every streaming-side check judges with: the log, the test's status
// word and the block; a failed row also fails the status word.
struct StreamingJudge {
  VideoLog& log;
  TEST_STATUS& status;
  const BlockView& block;

  void Fail(uint32_t tag) {
    log.AssertUsb2(tag);
    status |= TEST_STATUS_FAIL;
  }
  uint8_t Type(Position d) const { return block.At(d, 1); }
  // Read within the descriptor's bLength (0 beyond it).
  uint8_t Subtype(Position d) const { return block.Field(d, 2); }
  bool IsClassSubtype(Position d, uint8_t subtype) const {
    return Type(d) == kClassInterfaceType && Subtype(d) == subtype;
  }
};

// The descriptor directly after a streaming interface descriptor within the
// `remaining` bytes of its function, when it is class-specific: its header.
KX_EXPORT Position ClassDescriptorAfter(const BlockView& block, Position interface, uint16_t remaining);

// An interface under test: its descriptor and the bytes from it to the end
// of its function. False ends the test.
using StreamingVisit = std::function<bool(Position interface, uint16_t remaining)>;

// Walks the block (its wTotalLength); a reported missing streaming
// interface ORs the fail bit into `status`.
KX_EXPORT void WalkStreamingInterfaces(VideoLog& log, TEST_STATUS& status, const BlockView& block,
                                       uint16_t totalLength, const StreamingWalkRules& rules,
                                       const StreamingVisit& visit);

}  // namespace uvc
