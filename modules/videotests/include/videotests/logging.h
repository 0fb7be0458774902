// What the video tests write with beside the check log: the one formatter
// for control values (a little-endian hex number as wide as twice the
// value's size) and the scope guard that frees a test's configuration
// descriptor on every way out of the test.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>

#include <platform/export.h>

class CXhciHelper;

namespace uvc {

// A control value as the video messages show it under "0x%0*X": the number
// formed from its bytes in little-endian order and a field width of twice
// its size. SHORT and LONG values are widened with their sign (to 32 bits,
// as an int argument would be); a char is shown as an unsigned byte.
struct ShownValue {
  int width = 0;
  unsigned long long value = 0;
};

// The bytes of a value of up to eight bytes (more are cut to eight).
KX_EXPORT ShownValue ShowBytes(std::span<const uint8_t> bytes);
KX_EXPORT ShownValue ShowSigned(int64_t value, int size);

template <typename T>
ShownValue Show(const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  if constexpr (std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t>) {
    return ShowSigned(value, static_cast<int>(sizeof(T)));
  } else {
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    return ShowBytes(bytes);
  }
}

// "%0*llX" of a shown value: its digits, zero-filled to its width.
KX_EXPORT std::string HexDigits(const ShownValue& shown);

// The multi-byte control values (packed as the controls carry them).
#pragma pack(push, 1)
struct ZoomRelative {
  int8_t bZoom;
  uint8_t bDigitalZoom;
  uint8_t bSpeed;
};
#pragma pack(pop)
static_assert(sizeof(ZoomRelative) == 3);

}  // namespace uvc

// Frees the configuration descriptor a test holds (a block the services
// handed out) when the test is left, however it is left, and clears the
// test's pointer to it. The pointer variable is the test's; only the block
// it points at is the guard's to free.
class KX_EXPORT UvcTestCleaner {
 public:
  UvcTestCleaner(CXhciHelper* helper, uint8_t** descriptor) : m_helper(helper), m_descriptor(descriptor) {}
  UvcTestCleaner(const UvcTestCleaner&) = delete;
  UvcTestCleaner& operator=(const UvcTestCleaner&) = delete;
  virtual ~UvcTestCleaner();

 private:
  [[maybe_unused]] CXhciHelper* m_helper;
  uint8_t** m_descriptor;
};
