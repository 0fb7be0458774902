// The check of each video function's class-specific VideoControl interface
// header: its place after the standard VideoControl interface, its length,
// bcdUVC against the configuration's version, the streaming interfaces it
// lists, the units and terminals it counts and the order of its interface
// numbers.
#pragma once

#include <platform/export.h>

#include <cstdint>

#include "videotests/block_view.h"
#include "videotests/frame.h"

namespace uvc {

inline constexpr uint32_t kTagHeaderMissing = 559;
inline constexpr uint32_t kTagHeaderMisplaced = 560;
inline constexpr uint32_t kTagHeaderLength = 561;
inline constexpr uint32_t kTagHeaderTotalLength = 562;
inline constexpr uint32_t kTagHeaderInterfaceOrder = 563;
inline constexpr uint32_t kTagSecondHeader = 564;
inline constexpr uint32_t kTagNotUvc11 = 565;
inline constexpr uint32_t kTagInvalidEntity = 566;
inline constexpr uint32_t kTagNotStreamingInterface = 567;
inline constexpr uint32_t kTagNotUvc15 = 568;

// Every video function of the block (wTotalLength bytes); `version` is the
// configuration's entry of the version list. Logs only: the verdict is what
// was logged.
KX_EXPORT void CheckVideoControlHeaders(VideoLog& log, const BlockView& block, uint16_t totalLength, uint8_t version);

}  // namespace uvc
