// The tests of this module as the suite engine calls them (plain names). The
// suite starts, the suite close and the suite steps of the probe services are
// found through this module's handle as well, since it links them.
#pragma once

#include <cstdint>

#include <benchcore/TestStatus.h>
#include <desckit/usb_helper.h>
#include <platform/export.h>

// C linkage keeps the parameter types out of the exported name, so a lookup by name still succeeds
// after a signature change; change the caller's argument list in the same step.
KX_EXTERN_C TEST_STATUS DFW_9_01_DeviceDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                      uint16_t bytesToCheck);
KX_EXTERN_C TEST_STATUS DFW_9_02_ConfigurationDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                             uint16_t bytesToCheck);
// CheckInterfaceAssociations returns nothing: the verdict for these checks has to be taken from
// what was logged, so a changed log level can change the result.
KX_EXTERN_C TEST_STATUS DFW_9_03_InterfaceAssociationDescriptorTest(tagKX_IOPTRS* context, uint8_t state,
                                                                    uint8_t index);
// The halt-endpoint procedure concerns bulk and interrupt endpoints only.
KX_EXTERN_C TEST_STATUS DFW_9_04_InterfaceDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                         uint8_t haltEndpoints);
KX_EXTERN_C TEST_STATUS DFW_9_05_EndpointDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
// Shares WalkEndpoints with TD 9.5, selected by EndpointTest::Companion; a change to that walk
// affects both tests.
KX_EXTERN_C TEST_STATUS DFW_9_06_EndpointCompanionDescriptorTest(tagKX_IOPTRS* context, uint8_t state,
                                                                 uint8_t index);
KX_EXTERN_C TEST_STATUS DFW_9_07_BOSDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
// The request asks for descriptor type 254, and a STALL is the answer that passes.
KX_EXTERN_C TEST_STATUS DFW_9_10_BadDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS DFW_9_11_BadFeatureTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
// The sequence expects the addressed state. An unused configuration value is the smallest free one
// from 1 to 254: with 1 and 2 taken it is 3.
KX_EXTERN_C TEST_STATUS DFW_9_13_SetConfigurationTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS DFW_9_14_SuspendResumeTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                   uint8_t parentPortRetimers, uint8_t cableRetimers,
                                                   uint8_t devicePortRetimers);
KX_EXTERN_C TEST_STATUS DFW_9_15_FunctionRemoteWakeupTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                          uint8_t enable, uint32_t promptTimeoutMs);
// Stage times come from a wrapping 14-bit counter. From 0x3FF0 to 0x0010 the result is 0x10 +
// 0x3FFF - 0x3FF0 = 31 microframes, one below the true distance of 32.
KX_EXTERN_C TEST_STATUS DFW_9_19_TimeControlTransfer(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
// Order matters: a Latency Tolerance Message is awaited while LTM is enabled, but one that arrives
// after the disable is a failure.
KX_EXTERN_C TEST_STATUS DFW_9_20_LTMTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
// An LDM mismatch fails only when the host has a root port of USB 3.1 or later; otherwise it is
// logged as a warning.
KX_EXTERN_C TEST_STATUS DFW_9_22_SetFeatureTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS DFW_9_26_SetIsochDelay(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
// The default SET_SEL values are 32 and 10 for U1, then 2069 and 2047 for U2; the U1 pair is one
// byte each, the U2 pair two.
KX_EXTERN_C TEST_STATUS DFW_9_27_SetSELTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS DFW_9_30_ConfigurationSummaryDescriptorTest(tagKX_IOPTRS* context, uint8_t state,
                                                                    uint8_t index);
KX_EXTERN_C TEST_STATUS DFW_9_28_SuperSpeedPlusIsochEndpointCompanionDescriptorTest(tagKX_IOPTRS* context,
                                                                                   uint8_t state, uint8_t index);
// Takes no configuration index: its checks concern notifications that follow addressing, and the
// transmit one counts only after the receive one.
KX_EXTERN_C TEST_STATUS DFW_9_29_SublinkSpeedTest(tagKX_IOPTRS* context, uint8_t state);
// Operator tools: one control transfer with every field asked, and the
// re-enumeration of the device under test (Configured when the flag is set).
KX_EXTERN_C TEST_STATUS DFW_DebugControlTransfer(tagKX_IOPTRS* context);
KX_EXTERN_C TEST_STATUS DFW_SelectiveEnumerateTest(tagKX_IOPTRS* context, uint8_t configured);

// Link power management.
KX_EXTERN_C TEST_STATUS DFW_9_24_U1U2Test(tagKX_IOPTRS* context, uint8_t state, uint8_t index);
KX_EXTERN_C TEST_STATUS DFW_9_25_DeferredPacketTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index);

// The current-measurement suite: prompts, and the link taken to U1, U2 or
// U3 (kind 1, 2, 3) and back.
KX_EXTERN_C TEST_STATUS DFW_DisplayCheckUnconfiguredCurrentMessage(tagKX_IOPTRS* context);
KX_EXTERN_C TEST_STATUS DFW_DisplayCheckConfiguredCurrentMessage(tagKX_IOPTRS* context, uint8_t configuration);
KX_EXTERN_C TEST_STATUS DFW_DisplayCheckU1CurrentMessage(tagKX_IOPTRS* context, uint8_t configuration);
KX_EXTERN_C TEST_STATUS DFW_DisplayCheckU2CurrentMessage(tagKX_IOPTRS* context, uint8_t configuration);
KX_EXTERN_C TEST_STATUS DFW_DisplayCheckSuspendCurrentMessage(tagKX_IOPTRS* context, uint8_t configuration);
KX_EXTERN_C TEST_STATUS DFW_CurrentMeasurement_SetU1U2U3(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                         uint8_t kind);
// The two unused bytes stand where the set call has state and index, so kind is the fourth
// argument in both calls.
KX_EXTERN_C TEST_STATUS DFW_CurrentMeasurement_ResumeU1U2U3(tagKX_IOPTRS* context, uint8_t unused1, uint8_t unused2,
                                                            uint8_t kind);
KX_EXTERN_C TEST_STATUS DFW_9_16_EnumerateTest(tagKX_IOPTRS* context, uint32_t count);
KX_EXTERN_C TEST_STATUS DFW_9_23_ResetTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index, uint8_t twoHosts);
