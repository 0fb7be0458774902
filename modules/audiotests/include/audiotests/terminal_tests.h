// The input and output terminal descriptor tests of a full UAC 3.0
// function: every terminal of every AudioControl interface, its ID, length,
// associated terminal, High Capability descriptor IDs and controls.
#pragma once

#include <cstdint>
#include <span>

#include "audiotests/checks.h"

namespace uac3 {

enum TerminalRows : uint32_t {
  UAC3_4_5_2_1_1 = 148,
  UAC3_4_5_2_1_2 = 149,
  UAC3_4_5_2_1_3 = 150,
  UAC3_4_5_2_1_5 = 152,
  UAC3_4_5_2_1_6 = 153,
  UAC3_4_5_2_1_7 = 154,
  UAC3_4_5_2_1_8 = 155,
  UAC3_4_5_2_2_1 = 156,
  UAC3_4_5_2_2_2 = 157,
  UAC3_4_5_2_2_3 = 158,
  UAC3_4_5_2_2_4 = 159,
  UAC3_4_5_2_2_5 = 160,
  UAC3_4_5_2_2_7 = 162,
};

// TD 4.09 and TD 4.10 after the common frame.
KX_EXPORT void InputTerminalTest(Uac3Log& log, std::span<const uint8_t> set);
KX_EXPORT void OutputTerminalTest(Uac3Log& log, std::span<const uint8_t> set);

}  // namespace uac3
