// Layout facts of the xHCI structures and registers that several of the
// module's files use: TRB size, operational and runtime register offsets, the
// interrupter register set and the Supported Protocol name string.
#pragma once

#include <cstdint>

namespace hostctl::layout {

inline constexpr uint32_t kTrbBytes = 16;
// Operational registers: offsets from the operational base.
inline constexpr uint32_t kUsbCmd = 0x00;
inline constexpr uint32_t kUsbSts = 0x04;
inline constexpr uint32_t kCrcr = 0x18;
// Runtime registers: offsets from the runtime base.
inline constexpr uint32_t kMfindex = 0x00;
// The Supported Protocol capability's name string of USB: "USB " in ASCII.
inline constexpr uint32_t kProtocolNameUsb = 0x20425355;
// Interrupter register set n in the runtime space: base + stride * n.
inline constexpr uint32_t kInterrupterStride = 32;
inline constexpr uint32_t kErstszBase = 0x28;
inline constexpr uint32_t kErstbaBase = 0x30;
inline constexpr uint32_t kErdpBase = 0x38;

}  // namespace hostctl::layout
