// The tests of this module as the suite engine calls them (plain names). The
// suite start and close and the hub suite steps of the probe services are
// found through this module's handle as well, since it links them.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <desckit/usb_helper.h>
#include <platform/export.h>

class CXhciHelper;

KX_EXTERN_C TEST_STATUS TD_10_02_SSHub_DeviceDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t hostCount);
KX_EXTERN_C TEST_STATUS TD_10_03_SSHub_ConfigurationDescriptorTest(tagKX_IOPTRS* context, uint8_t state);
KX_EXTERN_C TEST_STATUS TD_10_04_SSHub_InterfaceDescriptorTest(tagKX_IOPTRS* context, uint8_t state);
KX_EXTERN_C TEST_STATUS TD_10_05_SSHub_EndpointDescriptorTest(tagKX_IOPTRS* context, uint8_t state);
KX_EXTERN_C TEST_STATUS TD_10_06_SSHub_EndpointCompanionDescriptorTest(tagKX_IOPTRS* context, uint8_t state);
KX_EXTERN_C TEST_STATUS TD_10_07_SSHub_BOSDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t hostCount);
KX_EXTERN_C TEST_STATUS TD_10_09_SSHub_InvalidStandardRequestParametersTest(tagKX_IOPTRS* context, uint8_t state);
KX_EXTERN_C TEST_STATUS TD_10_08_SSHub_HubDescriptorTest(tagKX_IOPTRS* context, uint8_t state);
// `inaccessible`: bit n-1 set for a port n that cannot be reached.
KX_EXTERN_C TEST_STATUS TD_10_15_SSHub_PortNumberingTest(tagKX_IOPTRS* context, uint8_t state, uint16_t inaccessible,
                                                         uint8_t hostCount);
// The number of downstream ports of the hub under test; 0 without a context,
// without a device or when the device is not a hub.
KX_EXTERN_C uint8_t HUB30_GetNumberOfHubPortsForHubUnderTest(tagKX_IOPTRS* context);

// Writes a caught exception's text verbatim as one abort line; 2 (not
// logged) when the helper has no logger.
KX_EXPORT TEST_STATUS SSHub_LogException(CXhciHelper* helper, const char* text);
// An error line; 2 without a logger.
KX_EXPORT TEST_STATUS SSHub_LogError(CXhciHelper* helper, const char* text);
// "tsStatus=0x%X" as an info line; 2 without a logger.
KX_EXPORT TEST_STATUS SSHub_LogTsStatus(CXhciHelper* helper, RETURN_CODE status);
