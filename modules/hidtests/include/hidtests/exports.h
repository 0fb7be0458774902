// The HID class tests as the suite engine calls them (plain names). The
// suite start, close and configuration count of the probe services are
// found through this module's handle as well, since it links them.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <desckit/usb_helper.h>
#include <platform/export.h>

KX_EXTERN_C TEST_STATUS TD_1_01_HID_ClassWhichSpecCompliant(tagKX_IOPTRS* context, uint8_t otherSpeed);
KX_EXTERN_C TEST_STATUS TD_1_02_HID_ClassDescTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                  uint8_t otherSpeedIndex, uint8_t otherSpeed);
KX_EXTERN_C TEST_STATUS TD_1_03_HID_ClassProtocolTest(tagKX_IOPTRS* context, uint8_t index);
KX_EXTERN_C TEST_STATUS TD_1_04_HID_ClassIdleTest(tagKX_IOPTRS* context, uint8_t index);
KX_EXTERN_C TEST_STATUS TD_1_05_HID_ClassReportDescriptorTest(tagKX_IOPTRS* context, uint8_t index);
