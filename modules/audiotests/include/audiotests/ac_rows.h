// Rows of the UAC3 catalogue that the AudioControl descriptor tests and the
// class request layer log, named by tag and section.
#pragma once

#include <cstdint>

namespace uac3 {

enum AudioControlRows : uint32_t {
  UAC3_3_8_1 = 13,
  UAC3_3_10_1 = 14,
  UAC3_3_14_2_5 = 49,
  UAC3_4_2_1 = 79,
  UAC3_4_2_2 = 80,
  UAC3_4_2_1_1_1_1 = 84,
  UAC3_4_2_1_1_1_2 = 85,
  UAC3_4_2_1_1_1_3 = 86,
  UAC3_4_2_2_1 = 88,
  UAC3_4_2_2_4 = 91,
  UAC3_4_2_2_5 = 92,
  UAC3_4_2_2_6 = 93,
  UAC3_4_5_2_1 = 141,
  UAC3_4_5_2_2 = 142,
  UAC3_4_5_2_4 = 144,
  UAC3_4_5_2_5 = 145,
  UAC3_4_5_2_7 = 147,
  UAC3_5_2_1_1_2 = 302,
  UAC3_5_2_1_1_3 = 303,
  UAC3_5_2_1_1_4 = 304,
  UAC3_5_2_3_3_1 = 584,
  UAC3_5_2_3_3_2 = 585,
  UAC3_5_2_3_3_3 = 586,
};

}  // namespace uac3
