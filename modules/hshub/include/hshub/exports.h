// The exports of HsHubTests as the suite engine and other modules call them
// (plain names). The suite start and close, the suite steps and the device
// services of the probe services, and the vendor-name lookup, are found
// through this module's handle as well, since it links them.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <desckit/usb_helper.h>
#include <platform/export.h>
#include <rigservices/device.h>
#include <rigservices/hub_device.h>

class CXhciHelper;

// One scenario of the hub test table on one port of the hub under test, with
// the population of the hub's ports it needs.
KX_EXTERN_C TEST_STATUS HUB_Test_Wrapper(tagKX_IOPTRS* context, uint32_t portUnderTest, uint32_t promptTimeoutMs,
                                         uint32_t numberOfPorts, uint32_t deviceOnPortUnderTest,
                                         uint32_t devicesOnRestOfThePorts, int32_t otherPortsAction,
                                         uint32_t embeddedPortMask, uint32_t testIndex);
// Brings the hub under test into a population of devices on its ports.
KX_EXTERN_C RETURN_CODE KXHub_InitializeHubPorts(CXhciHelper* helper, uint8_t portUnderTest, uint8_t numberOfPorts,
                                                 tagTS_DEVICE_TYPE deviceOnPortUnderTest,
                                                 tagTS_DEVICE_TYPE devicesOnRestOfThePorts, int32_t otherPortsAction,
                                                 uint32_t embeddedPortMask, bool needRemoteWakeDevice);
// Re-enumerates the bus and makes the device at the root port and route
// string the device under test (of the helper and the context).
KX_EXTERN_C RETURN_CODE KXHub_ReEnumerateAll20(CXhciHelper* helper, uint8_t rootPort, uint32_t routeString,
                                               bool isHub);
// The status words of ports 1 to count of the hub under test.
KX_EXTERN_C RETURN_CODE KXHub_GetStatusOfAllPorts(tagKX_IOPTRS* context, _FW_USB_PORT_STATUS_AND_CHANGE* statuses,
                                                  uint8_t portUnderTest, uint8_t count);
