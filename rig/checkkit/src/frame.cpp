/*
 * Maps a speed number to its printed name by table position: 3 gives "SuperSpeed", 7 and above the
 * fallback text.
 */
#include "checkkit/frame.h"

#include <array>

namespace checkkit {
namespace {

constexpr std::array<const char*, 7> kSpeedNames{
    "Low Speed",           "Full Speed",           "High Speed",           "SuperSpeed",
    "SuperSpeedPlus Gen2x1", "SuperSpeedPlus Gen1x2", "SuperSpeedPlus Gen2x2",
};

}  // namespace

const char* SpeedName(uint32_t speed) { return speed < kSpeedNames.size() ? kSpeedNames[speed] : "unknown speed"; }

}  // namespace checkkit
