// Byte strings for the message tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Gives "E6 00" for the bytes E6 and 00.
inline std::string Hex(const Bytes& bytes) {
  std::string text;
  // Space, two digits and the terminator.
  char part[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(part, sizeof part, i ? " %02X" : "%02X", bytes[i]);
    text += part;
  }
  return text;
}
