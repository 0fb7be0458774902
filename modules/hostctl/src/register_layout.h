// Layout facts of the xHCI structures and registers the controller model
// shares between its files: TRB size and the interrupter register set.
#pragma once

#include <cstdint>

namespace hostctl::layout {

inline constexpr uint32_t kTrbBytes = 16;
// Interrupter register set n in the runtime space: base + stride * n.
inline constexpr uint32_t kInterrupterStride = 32;
inline constexpr uint32_t kErstszBase = 0x28;
inline constexpr uint32_t kErstbaBase = 0x30;
inline constexpr uint32_t kErdpBase = 0x38;

}  // namespace hostctl::layout
