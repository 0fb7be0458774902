// The capability walk over a BOS set: from the BOS header, step from
// descriptor to descriptor inside the set's bytes and visit every device
// capability. The walk ends where it could not go on safely: fewer than 2
// bytes left, a bLength of 0, or a descriptor that runs past the bytes left (a
// capability that does is not visited). A visitor reads bDevCapabilityType
// only from a capability of 3 bytes or more.
#pragma once

#include <desckit/usb_descriptors.h>

#include <cstdint>

namespace probe {

// Where and why a walk ended.
struct BosWalkEnd {
  bool broken = false;  // on a bLength of 0 or one past the bytes left
  uint32_t offset = 0;  // of the descriptor it ended on
  uint8_t length = 0;   // that descriptor's bLength
};

template <class Visit>
BosWalkEnd WalkBosCapabilities(const uint8_t* set, uint32_t bytes, Visit&& visit) {
  BosWalkEnd end;
  if (set == nullptr) return end;
  const uint8_t* position = set;
  uint32_t remaining = bytes;
  while (remaining >= 2) {
    const uint8_t length = position[0];
    const bool capability = position[1] == usbdesc::kDeviceCapability;
    if (length == 0 || length > remaining) {
      end = {true, static_cast<uint32_t>(position - set), length};
      return end;
    }
    if (capability) {
      visit(position, length);
    } else if (length == remaining) {
      return end;  // a last descriptor that is not a capability
    }
    position += length;
    remaining -= length;
  }
  return end;
}

// The bytes of a set that may be walked: its wTotalLength, cut at what is held.
inline uint32_t BosWalkLength(const uint8_t* set, uint32_t held) {
  if (set == nullptr || held < 4) return 0;
  const uint32_t total = static_cast<uint32_t>(set[2] | set[3] << 8);
  return total < held ? total : held;
}

}  // namespace probe
