// The probe and commit test: for every video function, each VideoStreaming
// interface (alternate setting 0) gets the probe control's request-support
// and length checks, and each DV, MPEG-2 TS, MJPEG and uncompressed format
// (each frame and frame interval of the frame-based ones) its range checks
// and negotiation cycles.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "videotests/block_view.h"
#include "videotests/device_state.h"
#include "videotests/frame.h"
#include "videotests/requests.h"

struct tagKX_IOPTRS;

namespace uvc {

// The most intervals one continuous frame is negotiated at.
inline constexpr uint32_t kMostFrameIntervals = 1000;

// ORs the fail bit into `status` for each failed check.
KX_EXPORT void CheckProbeAndCommit(const RequestServices& services, VideoLog& log, const DeviceStateServices& state,
                                   const BlockView& configuration, uint16_t totalLength, bool fullSpeed,
                                   TEST_STATUS& status);

}  // namespace uvc

KX_EXTERN_C TEST_STATUS UVC_ProbeAndCommitControlsTestVideo(tagKX_IOPTRS* context, uint8_t deviceState,
                                                           uint8_t configurationIndex, UVC_VERSION_LIST* versions,
                                                           uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed);
