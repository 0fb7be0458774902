// The power delivery suite functions and tests as the suite engine calls them
// (plain names). The six suite functions of the probe services it offers as
// well are found through this module's handle, since it links them.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <benchcore/xml/VendorInfoFile.h>
#include <desckit/usb_helper.h>
#include <platform/export.h>

// Declares the entry points of a power delivery run, from loading the vendor info files to
// releasing them. PDCommon_ReadVIFs hands out two models and the embedded flag; the tests take the
// models as plain pointers and the flag as a byte, and PDCommon_CleanupVIFs takes the same two
// containers back. The read therefore comes before the tests that use its models, and the cleanup
// after the last of them. Plain names carry no parameter types, so a changed parameter list must
// be changed in the caller too.
KX_EXTERN_C TEST_STATUS PDCommon_GetCurrentPowerState(tagKX_IOPTRS* context, unsigned char* powerState);
// The containers are pointers to pointers because the models are created during the call; the
// caller keeps both variables for the tests and the cleanup.
KX_EXTERN_C TEST_STATUS PDCommon_ReadVIFs(tagKX_IOPTRS* context, unsigned embeddedPortMask, CVendorInfoFile** ufpVif,
                                          CVendorInfoFile** dfpVif, bool* embedded);
// Takes the addresses of the caller's variables, not the models. Copies of the model pointers held
// elsewhere must not be used afterwards.
KX_EXTERN_C TEST_STATUS PDCommon_CleanupVIFs(tagKX_IOPTRS* context, CVendorInfoFile** ufpVif,
                                             CVendorInfoFile** dfpVif);

KX_EXTERN_C TEST_STATUS PD_TD_9_01_ConfigurationDescriptorTest(tagKX_IOPTRS* context, CVendorInfoFile* ufpVif,
                                                               uint8_t embedded, uint8_t powerState,
                                                               uint8_t configIndex);
KX_EXTERN_C TEST_STATUS PD_TD_9_02_PowerDeliveryCapabilityDescriptorTest(tagKX_IOPTRS* context,
                                                                         CVendorInfoFile* ufpVif, uint8_t embedded,
                                                                         uint8_t powerState, uint8_t configIndex);
KX_EXTERN_C TEST_STATUS PD_TD_9_03_BatteryInfoCapabilityDescriptorTest(tagKX_IOPTRS* context, CVendorInfoFile* ufpVif,
                                                                       uint8_t embedded, uint8_t powerState,
                                                                       uint8_t configIndex);
KX_EXTERN_C TEST_STATUS PD_TD_9_04_PDConsumerPortCapabilityDescriptorTest(tagKX_IOPTRS* context,
                                                                          CVendorInfoFile* ufpVif, uint8_t embedded,
                                                                          uint8_t powerState, uint8_t configIndex);
KX_EXTERN_C TEST_STATUS PD_TD_9_05_PDProviderPortCapabilityDescriptorTest(tagKX_IOPTRS* context,
                                                                          CVendorInfoFile* ufpVif, uint8_t embedded,
                                                                          uint8_t powerState, uint8_t configIndex);
KX_EXTERN_C TEST_STATUS PD_TD_9_06_BatteryStatusTest(tagKX_IOPTRS* context, CVendorInfoFile* ufpVif, uint8_t embedded,
                                                     uint8_t powerState, uint8_t configIndex);
// The trailing remoteWakeEnabled selects the case to run, so one configuration can be tested with
// remote wake on and off by two calls.
KX_EXTERN_C TEST_STATUS PD_TD_9_07_RemoteWakeTest(tagKX_IOPTRS* context, CVendorInfoFile* ufpVif, uint8_t embedded,
                                                  uint8_t powerState, uint8_t configIndex, uint8_t remoteWakeEnabled);
KX_EXTERN_C TEST_STATUS PD_TD_9_08_ChargingPolicyTest(tagKX_IOPTRS* context, CVendorInfoFile* ufpVif, uint8_t embedded,
                                                      uint8_t powerState, uint8_t configIndex);
// Takes the downstream model as well as the upstream one. Pass the port mask given to
// PDCommon_ReadVIFs, so that both count the same ports as embedded: on a four-port hub with two
// ports marked, two count as exposed.
KX_EXTERN_C TEST_STATUS PD_TD_9_09_HubBridgeTest(tagKX_IOPTRS* context, CVendorInfoFile* ufpVif, CVendorInfoFile* dfpVif,
                                                 uint32_t embeddedPortMask, uint8_t embedded, uint8_t powerState,
                                                 uint8_t configIndex, uint8_t twoHosts);
