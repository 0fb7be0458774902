// The VideoControl descriptor tests as the suite engine calls them (plain
// names, the full argument form): terminals, units, endpoints, hardware
// triggers and topology.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>

#include "videotests/frame.h"

// Declares the entry points of the terminal, unit, endpoint, trigger and topology tests through
// one macro, so that they all take the same arguments and return a TEST_STATUS. The context type
// is only named here: a prototype needs no more than a pointer to it.
struct tagKX_IOPTRS;

// Ends without a semicolon or a body, so the same macro declares a test here and opens its
// definition in a source file. Those bodies use the parameter names as spelled here, so renaming
// one breaks them.
#define KX_VIDEO_CONTROL_TEST(name)                                                                    \
  KX_EXTERN_C TEST_STATUS name(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex, \
                               UVC_VERSION_LIST* versions, uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed)

KX_VIDEO_CONTROL_TEST(UVC_InputTerminalDescriptorTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_OutputTerminalDescriptorTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_MediaTransportInputTerminalDescriptorTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_MediaTransportOutputTerminalDescriptorTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_CameraTerminalDescriptorTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_ProcessingUnitDescriptorTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_SelectorUnitDescriptorTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_ExtensionUnitDescriptorTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_EncodingUnitDescriptorTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_StandardVcInterruptEndpointDescriptorTestVideoTest);
KX_VIDEO_CONTROL_TEST(UVC_ClassVCInterruptEndpointDescriptorTestVideoTest);
KX_VIDEO_CONTROL_TEST(UVC_StandardVSBulkVideoDataEndpointDescriptorTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_StandardVSIsochronousVideoDataEndpointDescriptorTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_HardwareTriggersTestVideo);
KX_VIDEO_CONTROL_TEST(UVC_TopologyTestVideo);
