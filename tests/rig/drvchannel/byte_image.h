// Byte images for the channel tests, written out by offset independently of
// the codec, so a shifted field, a wrong width or a big-endian slip shows up
// as a byte mismatch.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace drvtest {

// A cleared image of `size` bytes with the listed (offset, bytes) runs placed.
inline std::vector<uint8_t> Bytes(size_t size, std::initializer_list<std::pair<size_t, std::vector<uint8_t>>> runs) {
  std::vector<uint8_t> bytes(size, 0);
  for (const auto& [offset, run] : runs) {
    for (size_t i = 0; i < run.size(); ++i) bytes.at(offset + i) = run[i];
  }
  return bytes;
}

template <size_t N>
std::vector<uint8_t> Vec(const std::array<uint8_t, N>& a) {
  return std::vector<uint8_t>(a.begin(), a.end());
}

}  // namespace drvtest
