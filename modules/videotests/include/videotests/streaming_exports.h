// The streaming-side descriptor tests as the suite engine calls them: the
// streaming headers, and the format and frame descriptors of each kind.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>

#include "videotests/frame.h"

// Declares the entry points through which a suite runs checks on video streaming descriptors, one
// function per descriptor kind, from the class-specific headers through the formats to their
// frames. Every entry has the same parameter list and returns a TEST_STATUS, so a caller can hold
// them all in one table of one function pointer type. The context is only passed by pointer, which
// is why a forward declaration of its struct is enough here. The declarations state no order of
// calls between the entries and share nothing but their argument types. A change to one signature
// breaks that uniformity and has to be made to all of them.
struct tagKX_IOPTRS;

// The state and index bytes are neighbours of the same type, as are the two other-speed bytes at
// the end, so a call with either pair swapped still compiles. In UVC this header belongs to an
// interface with an IN video endpoint, and its length grows with the formats: 13 bytes plus one
// control field per format, so two formats with one-byte fields give 13 + 2 * 1 = 15.
KX_EXTERN_C TEST_STATUS UVC_ClassVSInterfaceInputHeaderDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                                           uint8_t configurationIndex,
                                                                           UVC_VERSION_LIST *versions,
                                                                           uint8_t otherSpeedConfigurationIndex,
                                                                           uint8_t otherSpeed);
// The counterpart for an interface with an OUT video endpoint. Its layout is not that of the input
// header, so offsets can't be carried over from one to the other.
KX_EXTERN_C TEST_STATUS UVC_ClassVSInterfaceOutputHeaderDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                                            uint8_t configurationIndex,
                                                                            UVC_VERSION_LIST *versions,
                                                                            uint8_t otherSpeedConfigurationIndex,
                                                                            uint8_t otherSpeed);
// The format is identified by a GUID in the descriptor, and the frame descriptors that belong to
// it follow it in the configuration.
KX_EXTERN_C TEST_STATUS UVC_UncompressedVideoFormatDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                                       uint8_t configurationIndex,
                                                                       UVC_VERSION_LIST *versions,
                                                                       uint8_t otherSpeedConfigurationIndex,
                                                                       uint8_t otherSpeed);
// Unlike the uncompressed format, an MJPEG format descriptor carries no GUID, so the two differ in
// length and in the offsets after the frame count.
KX_EXTERN_C TEST_STATUS UVC_MjpegVideoFormatDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                                uint8_t configurationIndex, UVC_VERSION_LIST *versions,
                                                                uint8_t otherSpeedConfigurationIndex,
                                                                uint8_t otherSpeed);
// A frame descriptor's length depends on its interval type: 26 + 4 * n bytes for n discrete
// intervals, or 26 + 12 when the type is 0 (continuous: minimum, maximum, step). Three discrete
// intervals and a continuous range therefore both give 38, so the length alone does not tell them
// apart.
KX_EXTERN_C TEST_STATUS UVC_UncompressedVideoFrameDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                                      uint8_t configurationIndex,
                                                                      UVC_VERSION_LIST *versions,
                                                                      uint8_t otherSpeedConfigurationIndex,
                                                                      uint8_t otherSpeed);
// MJPEG frames have the same field layout as uncompressed ones but a subtype of their own.
KX_EXTERN_C TEST_STATUS UVC_MjpegVideoFrameDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                               uint8_t configurationIndex, UVC_VERSION_LIST *versions,
                                                               uint8_t otherSpeedConfigurationIndex,
                                                               uint8_t otherSpeed);
// The layout starts like the uncompressed format, GUID included, and ends with one more byte that
// says whether the frame size varies.
KX_EXTERN_C TEST_STATUS UVC_FrameBasedVideoFormatDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                                     uint8_t configurationIndex,
                                                                     UVC_VERSION_LIST *versions,
                                                                     uint8_t otherSpeedConfigurationIndex,
                                                                     uint8_t otherSpeed);
// The length follows the same 26 + 4 * n rule as an uncompressed frame, but the offsets differ:
// there is no maximum frame buffer size, so the default interval moves from offset 21 to 17, and a
// bytes-per-line field sits before the interval list.
KX_EXTERN_C TEST_STATUS UVC_FrameBasedVideoFrameDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                                    uint8_t configurationIndex,
                                                                    UVC_VERSION_LIST *versions,
                                                                    uint8_t otherSpeedConfigurationIndex,
                                                                    uint8_t otherSpeed);
// H.264 has descriptors of its own from UVC 1.5 on, apart from the generic frame-based ones.
KX_EXTERN_C TEST_STATUS UVC_H264VideoFormatDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                               uint8_t configurationIndex, UVC_VERSION_LIST *versions,
                                                               uint8_t otherSpeedConfigurationIndex,
                                                               uint8_t otherSpeed);
KX_EXTERN_C TEST_STATUS UVC_H264VideoFrameDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                              uint8_t configurationIndex, UVC_VERSION_LIST *versions,
                                                              uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed);
KX_EXTERN_C TEST_STATUS UVC_VendorVideoFormatDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                                 uint8_t configurationIndex, UVC_VERSION_LIST *versions,
                                                                 uint8_t otherSpeedConfigurationIndex,
                                                                 uint8_t otherSpeed);
KX_EXTERN_C TEST_STATUS UVC_VendorVideoFrameDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                                uint8_t configurationIndex, UVC_VERSION_LIST *versions,
                                                                uint8_t otherSpeedConfigurationIndex,
                                                                uint8_t otherSpeed);
// From here on the entries are for formats without a frame descriptor, which is why none has a
// frame counterpart.
KX_EXTERN_C TEST_STATUS UVC_StreamBasedVideoFormatDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                                      uint8_t configurationIndex,
                                                                      UVC_VERSION_LIST *versions,
                                                                      uint8_t otherSpeedConfigurationIndex,
                                                                      uint8_t otherSpeed);
KX_EXTERN_C TEST_STATUS UVC_DVVideoFormatDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                             uint8_t configurationIndex, UVC_VERSION_LIST *versions,
                                                             uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed);
// UVC 1.0 gives MPEG-1 system streams and MPEG-2 program streams format descriptors of their own;
// later versions carry them as stream-based formats, so the version matters to which entry
// applies.
KX_EXTERN_C TEST_STATUS UVC_Mpeg1SSVideoFormatDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                                  uint8_t configurationIndex,
                                                                  UVC_VERSION_LIST *versions,
                                                                  uint8_t otherSpeedConfigurationIndex,
                                                                  uint8_t otherSpeed);
KX_EXTERN_C TEST_STATUS UVC_Mpeg2PSVideoFormatDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                                  uint8_t configurationIndex,
                                                                  UVC_VERSION_LIST *versions,
                                                                  uint8_t otherSpeedConfigurationIndex,
                                                                  uint8_t otherSpeed);
// The length of this descriptor depends on the UVC version: 7 bytes in 1.0, and 23 from 1.1 on,
// where a 16-byte stride GUID is added.
KX_EXTERN_C TEST_STATUS UVC_Mpeg2TSVideoFormatDescriptorTestVideo(tagKX_IOPTRS *context, uint8_t deviceState,
                                                                  uint8_t configurationIndex,
                                                                  UVC_VERSION_LIST *versions,
                                                                  uint8_t otherSpeedConfigurationIndex,
                                                                  uint8_t otherSpeed);
