// The tests of this module as the suite engine calls them (plain names). The
// suite start and close, the device services of the probe services, two
// SuperSpeed tests, the selective enumeration and the vendor-name lookup are
// found through this module's handle as well, since it links them.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <desckit/usb_helper.h>
#include <platform/export.h>

KX_EXTERN_C TEST_STATUS DFW_9_01_DeviceDescriptorTest_USB2(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                           uint16_t bytesToCheck);
KX_EXTERN_C TEST_STATUS DFW_9_07_BOSDescriptorTest_USB2(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS DFW_9_02_ConfigurationDescriptorTest_USB2(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                                  uint16_t bytesToCheck);
KX_EXTERN_C TEST_STATUS DFW_9_04_InterfaceDescriptorTest_USB2(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                              uint8_t otherSpeedIndex, uint8_t otherSpeed);
KX_EXTERN_C TEST_STATUS DFW_9_05_EndpointDescriptorTest_USB2(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                             uint8_t otherSpeedIndex, uint8_t otherSpeed);
KX_EXTERN_C TEST_STATUS DFW_9_17_OtherSpeedConfigurationTest_USB2(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                                  uint8_t otherSpeedIndex);
KX_EXTERN_C TEST_STATUS DFW_9_18_DeviceQualifierTest_USB2(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS DFW_9_09_HaltEndPointTest_USB2(tagKX_IOPTRS* context, uint8_t index);
KX_EXTERN_C TEST_STATUS DFW_1_13_SetConfigurationTest_USB2(tagKX_IOPTRS* context, uint8_t index);
KX_EXTERN_C TEST_STATUS DFW_9_14_SuspendResumeTest_USB2(tagKX_IOPTRS* context, uint8_t index);
KX_EXTERN_C TEST_STATUS DFW_9_16_EnumerateTest_USB2(tagKX_IOPTRS* context, uint32_t count);
KX_EXTERN_C TEST_STATUS DFW_USB2_CheckSuspendCurrentTest(tagKX_IOPTRS* context, uint8_t index);
// The module's own configured-current prompt (SsDevTests has one of the same
// name with another text): a timed prompt, always 1.
KX_EXTERN_C TEST_STATUS DFW_DisplayCheckConfiguredCurrentMessage(tagKX_IOPTRS* context, uint8_t index);
// TD 9.12 for one configuration, with remote wakeup enabled (not 0) or
// disabled; the prompt ends after `promptTimeoutMs`.
KX_EXTERN_C TEST_STATUS DFW_9_12_RemoteWakeupTest_USB2(tagKX_IOPTRS* context, uint8_t index, uint8_t enabled,
                                                       uint32_t promptTimeoutMs);
// TD 9.21: L1 with the device's BESL (or HIRD) values; its debug form
// tries one value the operator picks, ended by the software or the device.
KX_EXTERN_C TEST_STATUS DFW_9_21_L1SuspendResumeTest_USB2(tagKX_IOPTRS* context, uint8_t index);
KX_EXTERN_C TEST_STATUS DFW_9_21_L1_Debug_USB2(tagKX_IOPTRS* context, uint8_t index);
