// The streaming-side descriptor tests as the suite engine calls them: the
// streaming headers, and the format and frame descriptors of each kind.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "videotests/frame.h"

struct tagKX_IOPTRS;

KX_EXTERN_C TEST_STATUS UVC_ClassVSInterfaceInputHeaderDescriptorTestVideo(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex,
    UVC_VERSION_LIST* versions, uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed);
KX_EXTERN_C TEST_STATUS UVC_ClassVSInterfaceOutputHeaderDescriptorTestVideo(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex,
    UVC_VERSION_LIST* versions, uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed);
KX_EXTERN_C TEST_STATUS UVC_UncompressedVideoFormatDescriptorTestVideo(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex,
    UVC_VERSION_LIST* versions, uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed);
KX_EXTERN_C TEST_STATUS UVC_MjpegVideoFormatDescriptorTestVideo(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex,
    UVC_VERSION_LIST* versions, uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed);
KX_EXTERN_C TEST_STATUS UVC_UncompressedVideoFrameDescriptorTestVideo(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex,
    UVC_VERSION_LIST* versions, uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed);
KX_EXTERN_C TEST_STATUS UVC_MjpegVideoFrameDescriptorTestVideo(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex,
    UVC_VERSION_LIST* versions, uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed);
