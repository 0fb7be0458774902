// The bridge tests as the suite engine calls them (plain names). The suite
// start, close and configuration count of the probe services are found
// through this module's handle as well, since it links them.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <desckit/usb_helper.h>
#include <platform/export.h>

// TD 3.1; `unused` is not read, `otherSpeed` selects the other-speed configuration.
KX_EXTERN_C TEST_STATUS Bridge_TD_3_01_StandardDescriptorsTest(tagKX_IOPTRS* context, uint8_t state,
                                                              uint8_t configIndex, uint8_t unused,
                                                              uint8_t otherSpeed);

// The PPM command tests.
KX_EXTERN_C TEST_STATUS Bridge_TD_4_01_PPMResetCommandTest(tagKX_IOPTRS* context, uint8_t state, uint8_t configIndex);
KX_EXTERN_C TEST_STATUS Bridge_TD_4_02_CancelCommandTest(tagKX_IOPTRS* context, uint8_t state, uint8_t configIndex);
KX_EXTERN_C TEST_STATUS Bridge_TD_4_03_ACK_PCR_PANCommandTest(tagKX_IOPTRS* context, uint8_t state,
                                                              uint8_t configIndex);
// TD 4.4; the operator's connection change is asked for unless `checkAsyncNotification` is 0.
KX_EXTERN_C TEST_STATUS Bridge_TD_4_04_SetNotificationEnableCommandTest(tagKX_IOPTRS* context, uint8_t state,
                                                                        uint8_t configIndex,
                                                                        uint16_t checkAsyncNotification);
// TD 4.5 to TD 4.9; the connector tests take the connector's number.
KX_EXTERN_C TEST_STATUS Bridge_TD_4_05_GetCapabilityCommandTest(tagKX_IOPTRS* context, uint8_t state,
                                                                uint8_t configIndex);
KX_EXTERN_C TEST_STATUS Bridge_TD_4_06_GetConnectorCapabilityCommandTest(tagKX_IOPTRS* context, uint8_t state,
                                                                         uint8_t configIndex, uint8_t connector);
KX_EXTERN_C TEST_STATUS Bridge_TD_4_07_GetConnectorStatusCommandNoDeviceAttachedTest(tagKX_IOPTRS* context,
                                                                                     uint8_t state,
                                                                                     uint8_t configIndex,
                                                                                     uint8_t connector);
// `promptForPartner`: the operator may attach and detach the connector's partner.
KX_EXTERN_C TEST_STATUS Bridge_TD_4_08_GetPDOsTest(tagKX_IOPTRS* context, uint8_t state, uint8_t configIndex,
                                                   uint8_t connector, int32_t promptForPartner);
KX_EXTERN_C TEST_STATUS Bridge_TD_4_09_GetErrorStatusCommandTest(tagKX_IOPTRS* context, uint8_t state,
                                                                 uint8_t configIndex);
// TD 4.10 and TD 4.12 on the connector given; TD 4.11 on the whole bridge.
KX_EXTERN_C TEST_STATUS Bridge_TD_4_10_ConnectDisconnectTest(tagKX_IOPTRS* context, uint8_t state, uint8_t configIndex,
                                                            uint8_t connector);
KX_EXTERN_C TEST_STATUS Bridge_TD_4_11_DefaultNotificationsTest(tagKX_IOPTRS* context, uint8_t state,
                                                               uint8_t configIndex);
KX_EXTERN_C TEST_STATUS Bridge_TD_4_12_HardResetTest(tagKX_IOPTRS* context, uint8_t state, uint8_t configIndex,
                                                    uint8_t connector);
// TD 3.2; `unused` is not read, `otherSpeed` selects the other-speed configuration.
KX_EXTERN_C TEST_STATUS Bridge_TD_3_02_BridgeCapabilityDescriptorTest(tagKX_IOPTRS* context, uint8_t state,
                                                                     uint8_t configIndex, uint8_t unused,
                                                                     uint8_t otherSpeed);
// TD 5.1 on the connector the PD products are attached to.
KX_EXTERN_C TEST_STATUS Bridge_TD_5_01_TypeCAuthenticationTest(tagKX_IOPTRS* context, uint8_t state,
                                                              uint8_t configIndex, uint8_t connector);
// TD 5.2: `unused` is not read; `wakeEvent` is the notification-enable bit of
// the connector event that wakes the bridge, `remoteWakeEnabled` whether the
// bridge may wake the host, `waitTime` the operator's time in ms.
KX_EXTERN_C TEST_STATUS Bridge_TD_5_02_RemoteWakeTest(tagKX_IOPTRS* context, uint8_t state, uint8_t configIndex,
                                                     uint8_t connector, uint8_t unused, uint8_t wakeEvent,
                                                     int32_t remoteWakeEnabled, uint32_t waitTime);
