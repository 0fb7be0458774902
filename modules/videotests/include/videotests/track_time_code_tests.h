// The media transport terminal's position control tests (Absolute Track
// Number, Time Code Information): rows of the control test course over
// every media transport input (0202h) and output (0302h) terminal, and the
// exports. Each writes a changed position and watches the status endpoint
// with two reads of its own for the changes the write must report.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <platform/export.h>

#include "videotests/control_course.h"
#include "videotests/vc_exports.h"

namespace uvc {

enum class PositionTest : uint8_t { AbsoluteTrackNumber, TimeCodeInformation };

// The row of a test (its texts, selector, bit and tags, and its hooks).
KX_EXPORT const ControlTestRow& PositionRow(PositionTest test);

// Catalogue rows of the Absolute Track Number and Time Code Information controls.
inline constexpr uint32_t kTagMediumTypeInvalid = 1036;
inline constexpr uint32_t kTagTrackNumberReservedSet = 1037;
inline constexpr uint32_t kTagTrackNumberRefused = 1038;
inline constexpr uint32_t kTagMediumTypeReservedTaken = 1039;
inline constexpr uint32_t kTagTrackNumberReservedTaken = 1040;
inline constexpr uint32_t kTagTrackNumberNotAsynchronous = 1041;
inline constexpr uint32_t kTagTrackNumberNoInterrupt = 1042;
inline constexpr uint32_t kTagTimeCodeRefused = 1045;
inline constexpr uint32_t kTagTimeCodeNotAsynchronous = 1046;
inline constexpr uint32_t kTagTimeCodeNotAutoUpdate = 1047;
inline constexpr uint32_t kTagTimeCodeNoInterrupt = 1048;

// The track number the valid write sets: the value read with the low byte
// of dwATNData one up (0 kept, FFh down to FEh).
KX_EXPORT std::array<uint8_t, 5> ChangedTrackNumber(std::span<const uint8_t, 5> saved);
// The time code the write sets: ten minutes later, or ten minutes earlier
// from minute 50 on; the minutes byte's bit 7 is cleared.
KX_EXPORT std::array<uint8_t, 4> ChangedTimeCode(std::span<const uint8_t, 4> saved);
// Frames, hours, minutes and seconds of a time code (flag bits masked off).
struct TimeCodePosition {
  int frames, hours, minutes, seconds;
};
KX_EXPORT TimeCodePosition DecodeTimeCode(std::span<const uint8_t, 4> value);

}  // namespace uvc

KX_VIDEO_CONTROL_TEST(UVC_MediaTransportTerminalAbsoluteTrackNumberControlTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_MediaTransportTerminalTimeCodeInformationControlTestVideo);
