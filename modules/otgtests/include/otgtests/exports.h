// The OTG tests as the suite engine calls them (plain names). The suite
// start, close and configuration count of the probe services are found
// through this module's handle as well, since it links them.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <desckit/usb_helper.h>
#include <platform/export.h>

KX_EXTERN_C TEST_STATUS OTG_OTGDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                              uint8_t otherSpeedIndex, uint8_t otherSpeed, uint16_t* version);
KX_EXTERN_C TEST_STATUS OTG_SetFeatureTest(tagKX_IOPTRS* context, uint8_t state, uint8_t feature);
KX_EXTERN_C TEST_STATUS OTG_MultipleSetFeatureTest(tagKX_IOPTRS* context, uint8_t firstState, uint8_t firstFeature,
                                                   uint8_t secondState, uint8_t secondFeature, uint8_t index);
