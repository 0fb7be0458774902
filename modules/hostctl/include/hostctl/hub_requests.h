// Hub class requests to a hub the module enumerated on the controller under
// test, placed as Setup, Data and Status Stage TRBs on the hub's default
// control endpoint, and the configuration of the hub (its status change
// endpoint, Configure Endpoint, its TT think time and depth). A hub whose
// default control endpoint has no ring fails without a message; other
// failures log their message at fail and throw CXHCITestException(0x80000000).
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>

struct EXTERNAL_HUB;

// Port feature selectors the module uses.
inline constexpr uint8_t kPortFeatureSuspend = 2;
inline constexpr uint8_t kPortFeatureReset = 4;
inline constexpr uint8_t kPortFeaturePower = 8;
inline constexpr uint8_t kPortFeatureCConnection = 16;
inline constexpr uint8_t kPortFeatureCOverCurrent = 19;
inline constexpr uint8_t kPortFeatureCReset = 20;
inline constexpr uint8_t kPortFeatureCLinkState = 25;
inline constexpr uint8_t kPortFeatureCBhReset = 29;

// wPortStatus in the low half, wPortChange in the high half.
KX_EXPORT uint32_t HubGetPortStatus(EXTERNAL_HUB& hub, uint8_t port);
KX_EXPORT void HubSetPortFeature(EXTERNAL_HUB& hub, uint8_t feature, uint8_t port);
KX_EXPORT void HubClearPortFeature(EXTERNAL_HUB& hub, uint8_t feature, uint8_t port);
// Keeps the descriptor and its port count in the record; returns 1.
KX_EXPORT TEST_STATUS HubGetHubDescriptor(EXTERNAL_HUB& hub);
// Nothing is sent to a hub that is not SuperSpeed (true then).
KX_EXPORT bool HubSetHubDepth(EXTERNAL_HUB& hub);
// 1 when configured (or without a hub interface); 0x80000000 when the first
// endpoint after the hub interface is not IN. A set whose descriptors do not
// fit the bytes read fails the test.
KX_EXPORT TEST_STATUS HubConfigure(EXTERNAL_HUB& hub, uint32_t hubSpeedId);
