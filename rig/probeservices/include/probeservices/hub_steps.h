// Suite steps of the hub suites: the number of downstream ports of the hub
// under test and the ports the operator declares inaccessible (embedded).
#pragma once

#include <benchcore/TestStatus.h>
#include <desckit/usb_helper.h>
#include <platform/export.h>

#include <cstdint>
#include <tuple>

class CHubDevice;
class CXhciHelper;

// Speed selections of KXCommon_GetNumberOfPorts (bit n for speed n).
inline constexpr uint32_t kAnySpeedSelection = 0x7F;
inline constexpr uint32_t kEnhancedSpeedSelection = 0x78;
inline constexpr uint32_t kUsb2SpeedSelection = 0x07;

KX_EXTERN_C TEST_STATUS KXCommon_GetNumberOfPorts(tagKX_IOPTRS* context, uint8_t* count, uint32_t speedSelection);
KX_EXTERN_C TEST_STATUS KXCommon_GetEmbeddedMask(tagKX_IOPTRS* context, uint8_t ports, uint32_t* mask);
// The port count from the hub descriptor that fits the hub's speed (byte 2 of
// `descriptor` when one is given); a null hub means the device under test.
KX_EXPORT std::tuple<RETURN_CODE, uint8_t> GetPortCount(CXhciHelper& helper, CHubDevice* hub, const void* descriptor);
