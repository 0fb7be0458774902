// The frame interval rules of the frame tests: a frame's intervals are
// either n discrete values, strictly increasing, one of them the default,
// or a continuous range min..max by a step that fits in it, the default on
// that range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <platform/export.h>

#include "videotests/vs_walk.h"

namespace uvc {

struct FrameIntervals {
  bool continuous = false;
  uint32_t defaultInterval = 0;
  // discrete: the n intervals; continuous: min, max, step
  std::vector<uint32_t> values;
};

// The frame-based test logs every discrete interval before comparing it,
// names the pair out of order with a detail line, and logs the default line
// at error when the default is not consistent.
enum class IntervalStyle : uint8_t { kPlain, kFrameBased };

struct IntervalTexts {
  const char* minMax;
  uint32_t minMaxTag;
  const char* minMaxLine;
  const char* step;
  uint32_t stepTag;
  const char* stepLine;
  const char* firstLine;
  const char* intervalLine;
  const char* order;
  uint32_t orderTag;
  const char* defaultLine;
  const char* defaultMessage;
  uint32_t defaultTag;
  IntervalStyle style;
};

// The uncompressed frame's rules: a continuous default may also be max.
KX_EXPORT void CheckUncompressedIntervals(StreamingJudge& j, const FrameIntervals& f);
// The rules the MJPEG, frame-based and vendor frames share: a continuous
// default is min + k * step within the range.
KX_EXPORT void CheckCommonIntervals(StreamingJudge& j, const FrameIntervals& f, const IntervalTexts& texts);

// The address the notice about an unrecognised format names: the setting
// "SupportAddress" of the product key, or a neutral default.
KX_EXPORT std::string SupportAddress();

}  // namespace uvc
