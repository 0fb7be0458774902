// A GUID in its registry layout, and the all-zero GUID.
#pragma once

#include <cstdint>

struct KXGUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

inline constexpr KXGUID KX_GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

