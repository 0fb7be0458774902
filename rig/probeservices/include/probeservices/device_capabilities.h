// What the BOS set of a device says about it (latency tolerance messages, a
// SuperSpeedPlus link), and the operator's choice of the power connection of
// the device under test.
#pragma once

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>

class CDevice;
class CXhciHelper;
struct tagKX_IOPTRS;

// How the device under test is powered: 1 standard USB current, 2 USB Type-C
// current, 3 Power Delivery (0 for no known answer).
enum TS_POWER_TYPE : uint8_t {
  TS_POWER_NONE = 0,
  TS_POWER_STANDARD_USB = 1,
  TS_POWER_TYPE_C_CURRENT = 2,
  TS_POWER_DELIVERY = 3,
};

// `capable` gets the LTM bit of the device under test's SuperSpeed USB
// capability; 0x8000400C when the BOS set holds none.
KX_EXPORT RETURN_CODE Check_LTMCapability(CXhciHelper* helper, bool* capable);
// True when the device's BOS set holds a SuperSpeedPlus capability; throws
// KXRunTimeException when the set cannot be read.
KX_EXPORT bool IsGen2Capable(CXhciHelper& helper, CDevice* device);
// 1 with the operator's answer stored; 0x40000000 without one.
KX_EXTERN_C TEST_STATUS KXCommon_GetConnectionPowerType(tagKX_IOPTRS* context, TS_POWER_TYPE* type);
