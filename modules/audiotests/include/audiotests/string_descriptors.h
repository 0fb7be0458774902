// TD 4.26: the class-specific strings the AudioControl entities name, read
// with Get Class-specific String and their headers checked.
#pragma once

#include <cstdint>
#include <span>

#include "audiotests/checks.h"
#include "audiotests/requests.h"

namespace uac3 {

enum StringRows : uint32_t {
  UAC3_4_9_1 = 289,
  UAC3_4_9_2 = 290,
  UAC3_4_9_4 = 292,
  UAC3_4_9_5 = 293,
  UAC3_4_9_6 = 294,
  UAC3_4_9_7 = 295,
};

// TD 4.26 after the common frame.
KX_EXPORT void StringDescriptorTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set);

}  // namespace uac3
