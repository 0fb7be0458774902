// The module's assertion table: the requirements of the power delivery
// chapter of the USB Power Delivery specification that its checks can find
// broken, one row each, exported as two parallel arrays (the section number
// of each row in the shape of the descriptor kit's rows, and its sentence).
// A check names a requirement by its row number.
#pragma once

#include <cstdint>

#include <desckit/assertions.h>
#include <platform/export.h>

namespace plug {

inline constexpr uint32_t kPdAssertionRows = 120;

// The rows the checks of this module log.
enum PdRow : uint32_t {
  kRowSelfPowered = 0,
  kRowMaxPowerZero = 3,
  kRowCapReserved = 13,
  kRowCapReservedBits = 14,
  kRowBatteryChargingBit = 15,
  kRowPowerDeliveryBit = 16,
  kRowProviderBit = 17,
  kRowConsumerBit = 18,
  kRowTypeCCurrentBit = 20,
  kRowPowerSourceNone = 21,
  kRowPowerSourceReserved = 22,
  kRowAcSupply = 23,
  kRowBattery = 24,
  kRowNumBatteries = 25,
  kRowUsesVbus = 26,
  kRowBcVersion = 27,
  kRowPdVersion = 28,
  kRowCapDescriptorType = 31,
  kRowCapCapabilityType = 32,
  kRowBatteryInfoPresent = 33,
  kRowBatteryInfoPerBattery = 34,
  kRowBatteryString = 35,
  kRowSerialString = 36,
  kRowManufacturerString = 37,
  kRowBatteryIdUnique = 38,
  kRowBatteryReserved = 39,
  kRowBatteryLength = 44,
  kRowBatteryDescriptorType = 45,
  kRowBatteryCapabilityType = 46,
  kRowConsumerPortCount = 47,
  kRowConsumerReserved = 48,
  kRowConsumerBatteryCharging = 49,
  kRowConsumerPowerDelivery = 50,
  kRowConsumerTypeC = 51,
  kRowConsumerCapabilitiesReserved = 52,
  kRowConsumerWordReserved = 55,
  kRowConsumerLength = 60,
  kRowConsumerDescriptorType = 61,
  kRowConsumerCapabilityType = 62,
  kRowProviderPortCount = 63,
  kRowProviderReserved = 64,
  kRowProviderBatteryCharging = 65,
  kRowProviderPowerDelivery = 66,
  kRowProviderTypeC = 67,
  kRowProviderCapabilitiesReserved = 68,
  kRowPdoCount = 69,
  kRowProviderLength = 70,
  kRowProviderLengthPdos = 71,
  kRowProviderDescriptorType = 73,
  kRowProviderCapabilityType = 74,
  kRowSourcePdo = 75,
  kRowSetPdFeature = 79,
  kRowBatteryStatusFirst = 80,
  kRowBatteryStatusLast = 83,
  kRowBatteryPresence = 85,
  kRowBatteryAttributes = 86,
  kRowBatteryStatusValue = 89,
  kRowWakeMask = 90,
  kRowWakeEventsDefault = 92,
  kRowWakeReserved = 94,
};

}  // namespace plug

KX_EXTERN_C const _USB_assertTypes PDAssertionNumbers_A[plug::kPdAssertionRows];
KX_EXTERN_C const char* const PDAssertionDescriptionStrings[plug::kPdAssertionRows];
