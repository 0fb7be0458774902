// The tests of this module as the suite engine calls them (plain names). The
// suite start and close and the hub suite steps of the probe services are
// found through this module's handle as well, since it links them.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <desckit/usb_helper.h>
#include <platform/export.h>

class CDevice;
class CHubDevice;
class CPort;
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
// `inaccessible`: bit n-1 set for a port n that cannot be reached;
// `embedded` 1: the hub cannot be unplugged.
KX_EXTERN_C TEST_STATUS TD_10_01_SSHub_PortStatusChangeBitsDefaultValueTest(tagKX_IOPTRS* context, uint8_t state,
                                                                             uint16_t inaccessible, uint8_t embedded);
KX_EXTERN_C TEST_STATUS TD_10_16_SSHub_RemoteWakeMaskResetTest(tagKX_IOPTRS* context, uint8_t state,
                                                               uint16_t inaccessible, uint8_t embedded);
// The upstream link of the hub under test; `port` is shown in the title as
// passed, `inaccessible` has bit n-1 set for a port n that cannot be reached.
KX_EXTERN_C TEST_STATUS TD_10_10_SSHub_USPortsStateTransitiontoU0Test(tagKX_IOPTRS* context, uint8_t state,
                                                                      uint8_t port, uint8_t ports,
                                                                      uint16_t inaccessible);
// The power tests of the hub under test; `port` is the port under test as
// passed, `inaccessible` has bit n-1 set for a port n that cannot be reached.
KX_EXTERN_C TEST_STATUS TD_10_11_SSHub_PortPowerTest(tagKX_IOPTRS* context, uint8_t state, uint8_t port, uint8_t ports,
                                                     uint16_t inaccessible);
// `skipRemoval` 1: the operator is not asked to remove the local power source.
KX_EXTERN_C TEST_STATUS TD_10_12_SSHub_HubPowerOperatingModeTest(tagKX_IOPTRS* context, uint8_t state,
                                                                  uint8_t skipRemoval);
KX_EXTERN_C TEST_STATUS TD_10_13_SSHub_PortConfigErrorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t port,
                                                           uint8_t ports, uint16_t inaccessible);
KX_EXTERN_C TEST_STATUS TD_10_14_SSHub_ResetPoweredOffPortsTest(tagKX_IOPTRS* context, uint8_t state, uint8_t port,
                                                                uint8_t ports, uint16_t inaccessible);
// The port condition tests of the hub under test; `port` is the port under
// test as passed, `inaccessible` has bit n-1 set for a port n that cannot be
// reached; `hostCount` 0: one host, else two.
KX_EXTERN_C TEST_STATUS TD_10_23_SSHub_OverCurrentTest(tagKX_IOPTRS* context, uint8_t state, uint8_t port,
                                                       uint8_t ports, uint16_t inaccessible, uint8_t hostCount);
KX_EXTERN_C TEST_STATUS TD_10_24_SSHub_InaccessiblePortConsistencyTest(tagKX_IOPTRS* context, uint8_t state,
                                                                       uint16_t inaccessible);
KX_EXTERN_C TEST_STATUS TD_10_26_SSHub_Gen2HubUpstreamPortOperatingAtGen1Test(tagKX_IOPTRS* context, uint8_t state,
                                                                              uint8_t port, uint8_t ports,
                                                                              uint16_t inaccessible);
KX_EXTERN_C TEST_STATUS TD_10_27_SSHub_Gen2DownstreamFacingPortsTest(tagKX_IOPTRS* context, uint8_t state,
                                                                     uint8_t port, uint8_t ports,
                                                                     uint16_t inaccessible);
KX_EXTERN_C TEST_STATUS TD_10_28_SSHub_ExtendedPortStatusBitsTest(tagKX_IOPTRS* context, uint8_t state, uint8_t port,
                                                                  uint8_t ports, uint16_t inaccessible);
// Puts the ports the operator picks into U3 and waits for the operator;
// `inaccessible` has bit n-1 set for a port n left out of the list.
KX_EXTERN_C TEST_STATUS TD_U3_downstream_ports(tagKX_IOPTRS* context, uint8_t state, uint8_t ports,
                                               uint16_t inaccessible);
// Deletes the 24-byte block (allocated with operator new) that *object points
// to and sets *object to null; a null object or block is left alone.
KX_EXTERN_C void SSHub_FreeHubCapabilityStruct(void** object);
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
// A root port above the hub (`upstream`, the port the operator can reach)
// that shows the wake signal: its fail line, its link driven back to U0;
// true then. Throws KXRunTimeException when the port cannot be read or moved.
KX_EXPORT bool SSHub_CheckRootPortWake(CXhciHelper* helper, CHubDevice* hub, CPort* upstream);
// Shows the text with the port filled in once the operator presses OK.
KX_EXPORT RETURN_CODE SSHub_ShowPortMessage(CXhciHelper* helper, const char* format, uint8_t port);
// A device below the port under test detached while the hub's link may be
// in U1 (target 1) or U2 (target 2), then plugged in and enumerated again
// (`*below`); 0x90000000 for another target, a null hub or a null `below`.
KX_EXPORT RETURN_CODE SSHub_DeviceDetach(CXhciHelper* helper, CHubDevice* hub, CDevice** below, uint8_t port,
                                         uint16_t inaccessible, uint8_t target);
