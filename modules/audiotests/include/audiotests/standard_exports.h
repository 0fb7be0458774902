// The standard descriptor tests as the suite engine calls them: four on one
// configuration (a device state and a configuration index), two on the
// device as a whole.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

struct tagKX_IOPTRS;

KX_EXTERN_C TEST_STATUS UAC30_4_03_StandardDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_04_EndPointDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_05_ConfigurationSummaryDescriptorTest(tagKX_IOPTRS* context);
KX_EXTERN_C TEST_STATUS UAC30_4_27_BackwardCompatibilityTest(tagKX_IOPTRS* context);
KX_EXTERN_C TEST_STATUS UAC30_4_28_BADD_StandardInterfaceDescriptorTest(tagKX_IOPTRS* context, uint8_t state,
                                                                        uint8_t index);
KX_EXTERN_C TEST_STATUS UAC30_4_29_BADD_StandardEndpointDescriptorTest(tagKX_IOPTRS* context, uint8_t state,
                                                                       uint8_t index);
