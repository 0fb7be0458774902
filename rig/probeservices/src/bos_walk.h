// The capability walk over a BOS set: from the BOS header, step from
// descriptor to descriptor inside the set's bytes and visit every device
// capability. The walk ends where it could not go on safely: fewer than 2
// bytes left, a bLength of 0, or a descriptor that runs past the bytes left
// (a capability that does is not visited). A capability shorter than its
// 3-byte head is stepped over unvisited.
#pragma once

#include <desckit/usb_descriptors.h>

#include <cstdint>

namespace probe {

template <class Visit>
void WalkBosCapabilities(const uint8_t* set, uint32_t bytes, Visit&& visit) {
  if (set == nullptr) return;
  const uint8_t* position = set;
  uint32_t remaining = bytes;
  while (remaining >= 2) {
    const uint8_t length = position[0];
    if (position[1] == usbdesc::kDeviceCapability) {
      if (length == 0 || length > remaining) return;
      if (length >= 3) visit(position, length);
    } else if (length == 0 || length >= remaining) {
      return;
    }
    position += length;
    remaining -= length;
  }
}

// The bytes of a set that may be walked: its wTotalLength, cut at what is held.
inline uint32_t BosWalkLength(const uint8_t* set, uint32_t held) {
  if (set == nullptr || held < 4) return 0;
  const uint32_t total = static_cast<uint32_t>(set[2] | set[3] << 8);
  return total < held ? total : held;
}

}  // namespace probe
