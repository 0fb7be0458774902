// The request codes and sizes the hub tests send and read, shared by the
// module's sources.
#pragma once

#include <cstdint>

namespace sshub::wire {

inline constexpr uint8_t kGetStatus = 0;
inline constexpr uint8_t kClearFeature = 1;
inline constexpr uint8_t kSetFeature = 3;
inline constexpr uint8_t kGetDescriptor = 6;
inline constexpr uint8_t kCapabilityType = 0x10;
inline constexpr uint32_t kDeviceBytes = 18;
inline constexpr uint8_t kPortRequestOut = 0x23;  // class, other (port), host to device
inline constexpr uint8_t kPortRequestIn = 0xA3;   // class, other (port), device to host
inline constexpr uint16_t kPortStatusBytes = 4;
inline constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;  // a prompt that waits for the operator

}  // namespace sshub::wire
