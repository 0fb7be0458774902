// The link tests as the suite engine calls them (plain names). The suite
// start and close of the probe services are found through this module's
// handle as well, since it links them.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <desckit/usb_helper.h>
#include <platform/export.h>

KX_EXTERN_C TEST_STATUS TD_4_9_1_USB_Type_C_SourceSuspend(tagKX_IOPTRS* context);
// `filter`: 0 every port, 1 SuperSpeed ports only, 2 USB 2 ports only.
KX_EXTERN_C TEST_STATUS TD_4_9_3_USB_Type_C_SourcePRSwapModes(tagKX_IOPTRS* context, uint8_t filter);
KX_EXTERN_C TEST_STATUS TD_4_9_5_USB_Type_C_SourceAltModes(tagKX_IOPTRS* context);
KX_EXTERN_C TEST_STATUS TD_7_06_Link_DataPacketFramingTest(tagKX_IOPTRS* context);
KX_EXTERN_C TEST_STATUS TD_7_7_Link_RXHeaderPacketRetransmission(tagKX_IOPTRS* context);
KX_EXTERN_C TEST_STATUS TD_7_10_Link_CreditHpTimerDeadline(tagKX_IOPTRS* context);
KX_EXTERN_C TEST_STATUS TD_7_12_Link_CreditHpTimerDeadline(tagKX_IOPTRS* context);
KX_EXTERN_C TEST_STATUS TD_7_15_Link_WrongLCRDSeq(tagKX_IOPTRS* context);
// `state`: the device state of a device under test (0 default, 1 addressed, 2 configured).
KX_EXTERN_C TEST_STATUS TD_7_18_Link_DownstreamPortU1Test(tagKX_IOPTRS* context, uint8_t state);
KX_EXTERN_C TEST_STATUS TD_7_19_Link_DownstreamPortU2Test(tagKX_IOPTRS* context, uint8_t state);
KX_EXTERN_C TEST_STATUS TD_7_20_Link_PM_LC_TIMERDeadlineTest(tagKX_IOPTRS* context, uint8_t state);
KX_EXTERN_C TEST_STATUS TD_7_21_Link_PM_LC_TIMERTimeoutTest(tagKX_IOPTRS* context, uint8_t state);
KX_EXTERN_C TEST_STATUS TD_7_29_Link_HotResetInitiationTest(tagKX_IOPTRS* context, uint8_t state);
KX_EXTERN_C TEST_STATUS TD_7_31_Link_HotResetFailureTest(tagKX_IOPTRS* context, uint8_t state);
KX_EXTERN_C TEST_STATUS TD_7_34_Link_ExitComplianceModeTest(tagKX_IOPTRS* context, uint8_t state);
KX_EXTERN_C TEST_STATUS TD_7_35_Link_ExitU3byResetTest(tagKX_IOPTRS* context, uint8_t state);
KX_EXTERN_C TEST_STATUS TD_7_40_Link_WarmResetInitiationTest(tagKX_IOPTRS* context, uint8_t state);
KX_EXTERN_C TEST_STATUS TD_7_42_Link_SymboltoBlockAssignmentHelper(tagKX_IOPTRS* context);
