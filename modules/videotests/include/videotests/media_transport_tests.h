// The media transport terminal's control tests (Transport, Media
// Information): rows of the control test course over every media transport
// input (0202h) and output (0302h) terminal, and the exports.
#pragma once

#include <platform/export.h>

#include "videotests/control_course.h"
#include "videotests/vc_exports.h"

namespace uvc {

enum class MediaTransportTest : uint8_t { Transport, MediaInformation };

// The row of a test (its texts, selector, bit and tags, and its hooks).
KX_EXPORT const ControlTestRow& MediaTransportRow(MediaTransportTest test);

// The frame every media transport terminal control shares: either terminal
// layout, GET_CUR and GET_INFO mandatory, the control's bmControls bit of byte 0.
KX_EXPORT ControlTestRow MediaTransportTerminalRow(const char* title, uint8_t selector, uint8_t mask,
                                                   uint16_t length);

// Catalogue rows of the Transport and Media Information controls.
inline constexpr uint32_t kTagTransportValidRefused = 1025;
inline constexpr uint32_t kTagTransportReservedPlayback = 1026;
inline constexpr uint32_t kTagTransportReservedRewind = 1027;
inline constexpr uint32_t kTagTransportReservedRecord = 1028;
inline constexpr uint32_t kTagTransportReservedEject = 1029;
inline constexpr uint32_t kTagTransportReservedStatus = 1030;
inline constexpr uint32_t kTagTransportStatusMode = 1031;
inline constexpr uint32_t kTagTransportCurrentUnlisted = 1032;
inline constexpr uint32_t kTagTransportNotAsynchronous = 1033;
inline constexpr uint32_t kTagTransportNotAutoUpdate = 1034;
inline constexpr uint32_t kTagTransportUnlistedTaken = 1035;
inline constexpr uint32_t kTagMediaTypeInvalid = 1043;
inline constexpr uint32_t kTagWriteProtectInvalid = 1044;

// A value a Transport control must refuse, with its lines and row.
struct TransportRefusal {
  uint8_t first, last;
  const char* infoLine;
  const char* acceptedLine;
  uint32_t tag;
};
// The reserved and status values, in the order they are tried.
KX_EXPORT std::span<const TransportRefusal> TransportRefusals();

}  // namespace uvc

KX_VIDEO_CONTROL_TEST(UVC_MediaTransportTerminalTransportControlTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_MediaTransportTerminalMediaInformationControlTestVideo);
