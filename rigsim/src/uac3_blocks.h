// Parameter blocks of the simulated UAC 3.0 device's controls: values are
// little-endian of the control's size, and a RANGE block is wNumSubRanges
// followed by {MIN, MAX, RES} of that size each.
#pragma once

#include <rigsim/descriptor_set.h>

#include <cstdint>

namespace rigsim::uac3blocks {

inline Bytes LittleEndianBytes(uint32_t value, uint8_t size) {
  Bytes out;
  for (uint8_t i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

// {wNumSubRanges 1, MIN, MAX, RES}, each of `size` bytes.
inline Bytes OneSubRange(uint32_t min, uint32_t max, uint32_t res, uint8_t size) {
  Bytes block = {1, 0};
  for (uint32_t v : {min, max, res}) {
    const Bytes b = LittleEndianBytes(v, size);
    block.insert(block.end(), b.begin(), b.end());
  }
  return block;
}

}  // namespace rigsim::uac3blocks
