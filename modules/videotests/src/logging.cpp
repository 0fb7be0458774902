// The control-value formatter and the descriptor guard.
#include <cstdio>

#include <benchcore/Helper.h>

#include "videotests/logging.h"

namespace uvc {

// Turns control values into hexadecimal text by way of a number and a digit count, and releases a
// guarded descriptor when its guard goes out of scope.
ShownValue ShowBytes(std::span<const uint8_t> bytes) {
  const size_t size = bytes.size() < 8 ? bytes.size() : 8;
  ShownValue shown;
  shown.width = static_cast<int>(2 * size);
  // The first byte is the lowest: 34h 12h becomes 1234h with width 4. Bytes past the eighth are
  // left out.
  for (size_t i = 0; i < size; ++i) shown.value |= static_cast<unsigned long long>(bytes[i]) << (8 * i);
  return shown;
}

ShownValue ShowSigned(int64_t value, int size) {
  ShownValue shown;
  shown.width = 2 * size;
  shown.value = static_cast<uint32_t>(static_cast<int32_t>(value));
  return shown;
}

std::string HexDigits(const ShownValue& shown) {
  char text[40];
  std::snprintf(text, sizeof text, "%0*llX", shown.width, shown.value);
  return text;
}

}  // namespace uvc

UvcTestCleaner::~UvcTestCleaner() {
  if (m_descriptor == nullptr) return;
  KXHelper::ReleaseMemory(*m_descriptor);
  *m_descriptor = nullptr;
}
