// The functions of a configuration as the function remote wake test finds
// them: the interfaces an interface association groups, or each interface on
// its own, each with the Type-C bridge descriptors that follow its last
// interface descriptor (when it is a bridge interface).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include <platform/export.h>

#include "ssdevtests/frame.h"

namespace ssdev {

struct WakeFunction {
  uint8_t firstInterface = 0;
  // The bridge interface, capability and endpoint descriptors within the set
  // (offset from the set's start, length); length 0 when there are none.
  size_t bridgeOffset = 0;
  size_t bridgeLength = 0;
};

// Walks the configuration set (its bytes, wTotalLength of them), logging each
// interface found and calling `test` for every function whose last interface
// (alternate setting 0) is reached. An association inside an open function,
// or a gap in a function's interface numbers, logs assertion 263 and ends the
// walk: false then. Reads never leave the set nor a descriptor's bLength.
KX_EXPORT bool WalkFunctionsForRemoteWake(CheckLog& log, std::span<uint8_t> set,
                                          const std::function<void(const WakeFunction&)>& test);

}  // namespace ssdev
