// The video class tests as the suite engine calls them (plain names), and
// the version lists a suite builds after its start and releases before its
// close. The suite start, close and configuration counts are the probe
// services' own, found through this module's handle since it links them.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "videotests/frame.h"

// Declares the entry points through which an engine runs the video class tests, plus the calls
// that build and free the version lists those tests read. A list is built first and its pointer is
// handed to each test together with a configuration index, so list and index must belong to the
// same device and speed. The tests return a TEST_STATUS. With plain names the linker does not
// compare parameters, so a changed signature has to be changed in its callers too.
struct tagKX_IOPTRS;

// The double pointer lets the call hand a list back to the caller. Entries follow the
// configuration index from 0: with codes {00h, 01h, FFh}, index 1 is UVC 1.5 and index 2 has no
// video function.
KX_EXTERN_C TEST_STATUS UVCCommon_GetVersionsForConfigs(tagKX_IOPTRS* context, uint8_t configurationCount,
                                                        UVC_VERSION_LIST** list, uint8_t otherSpeed);
// Takes the address of both list pointers, the current speed's and the other speed's. No test may
// be given either list after this call.
KX_EXTERN_C TEST_STATUS UVCCommon_ReleaseResources(tagKX_IOPTRS* context, UVC_VERSION_LIST** list,
                                                   UVC_VERSION_LIST** otherSpeedList);

// Works through RunDeviceDescriptorTest, whose result starts from the validation status and gains
// the fail bit when a step or check fails.
KX_EXTERN_C TEST_STATUS UVC_DeviceDescriptorTestVideo(tagKX_IOPTRS* context, uint8_t deviceState,
                                                      uint8_t configurationIndex, UVC_VERSION_LIST* versions);
// A qualifier read that failed, or that brought fewer than 10 bytes without the warning bit,
// counts as no qualifier (see UsableQualifier).
KX_EXTERN_C TEST_STATUS UVC_DeviceQualifierDescriptorTestVideo(tagKX_IOPTRS* context, uint8_t deviceState,
                                                               uint8_t configurationIndex, UVC_VERSION_LIST* versions);
// The last two parameters are both uint8_t, so swapping the other-speed index and the speed flag
// compiles without a warning.
KX_EXTERN_C TEST_STATUS UVC_InterfaceAssociationDescriptorTestVideo(tagKX_IOPTRS* context, uint8_t deviceState,
                                                                    uint8_t configurationIndex,
                                                                    UVC_VERSION_LIST* versions,
                                                                    uint8_t otherSpeedConfigurationIndex,
                                                                    uint8_t otherSpeed);
// Its checks, CheckVideoControlInterfaces, return no status, so a failure shows only in what was
// logged.
KX_EXTERN_C TEST_STATUS UVC_VideoControlInterfaceTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                      uint8_t configurationIndex, UVC_VERSION_LIST* versions,
                                                      uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed);
// An index past the end of `versions` makes UVC_VERSION_LIST::At raise an out-of-range error,
// whereas VersionNameAt answers "<unknown>" for it and for a null list.
KX_EXTERN_C TEST_STATUS UVC_StandardVSInterfaceDescriptorTestVideo(tagKX_IOPTRS* context, uint8_t deviceState,
                                                                   uint8_t configurationIndex,
                                                                   UVC_VERSION_LIST* versions,
                                                                   uint8_t otherSpeedConfigurationIndex,
                                                                   uint8_t otherSpeed);
KX_EXTERN_C TEST_STATUS UVC_ColorMatchingDescriptorTestVideo(tagKX_IOPTRS* context, uint8_t deviceState,
                                                             uint8_t configurationIndex, UVC_VERSION_LIST* versions,
                                                             uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed);
KX_EXTERN_C TEST_STATUS UVC_StillImageFrameDescriptorTestVideo(tagKX_IOPTRS* context, uint8_t deviceState,
                                                               uint8_t configurationIndex, UVC_VERSION_LIST* versions,
                                                               uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed);

KX_EXTERN_C TEST_STATUS UVC_ClassVideoControlInterfaceDescriptorTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                                     uint8_t configurationIndex,
                                                                     UVC_VERSION_LIST* versions,
                                                                     uint8_t otherSpeedConfigurationIndex,
                                                                     uint8_t otherSpeed);

class CXhciHelper;

namespace uvc {
// The preparation of a test over its context (the services assembled from
// it); see videotests/prepare.h.
KX_EXPORT int32_t UvcHelper_PrepareTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t* configurationIndex,
                                        uint8_t* otherSpeedConfigurationIndex, uint8_t** descriptor, const char* title,
                                        uint8_t otherSpeed, const UVC_VERSION_LIST* versions);
}  // namespace uvc
