// The power delivery descriptors of a BOS set as the log shows them: the PD
// capability, Battery Info, consumer port and provider port capabilities
// field by field, the port bitmaps, two bit accessors, the names of the
// CHARGING_POLICY values and the peak current of a fixed-supply PDO. The
// Battery Info printer also checks the battery's three strings.
//
// Records are read only within the bytes a descriptor holds: a capability
// shorter than its record reads as zero past its end.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include <benchcore/TestStatus.h>
#include <desckit/descriptor_range.h>
#include <desckit/usb_descriptors.h>
#include <platform/export.h>

#include "plugtests/pd_log.h"

class CBOSDescriptor;

namespace plug {

inline constexpr uint8_t kDeviceCapabilityType = 0x10;
inline constexpr uint8_t kCapPowerDelivery = 6;
inline constexpr uint8_t kCapBatteryInfo = 7;
inline constexpr uint8_t kCapConsumerPort = 8;
inline constexpr uint8_t kCapProviderPort = 9;
inline constexpr uint8_t kPdCapabilityLength = 18;
// The newer PD capability layout, which this module does not decode.
inline constexpr uint8_t kPdCapabilityShortLength = 14;
inline constexpr uint8_t kBatteryInfoLength = 24;

// bmAttributes of the PD capability.
inline constexpr uint32_t kAttrBatteryCharging = 1u << 1;
inline constexpr uint32_t kAttrPowerDelivery = 1u << 2;
inline constexpr uint32_t kAttrProvider = 1u << 3;
inline constexpr uint32_t kAttrConsumer = 1u << 4;
inline constexpr uint32_t kAttrChargingPolicy = 1u << 5;
inline constexpr uint32_t kAttrTypeCCurrent = 1u << 6;
inline constexpr uint32_t kAttrAcSupply = 1u << 8;
inline constexpr uint32_t kAttrBattery = 1u << 9;
inline constexpr uint32_t kAttrOtherSource = 1u << 10;
inline constexpr uint32_t kAttrUsesVbus = 1u << 14;
inline constexpr uint32_t kAttrPowerSourceReserved = 1u << 15;

// NumBatteries, bits 13 to 11 of bmAttributes.
constexpr uint32_t NumBatteries(uint32_t attributes) { return (attributes >> 11) & 0x7; }

// A record filled from the bytes of the descriptor at `at` that may be read
// (its bLength cut at the end of its set); the rest stays zero.
template <class Record>
Record HeldRecord(const CDescriptorRangeIterator& at) {
  Record record{};
  const uint64_t held = at.Readable() < sizeof(Record) ? at.Readable() : sizeof(Record);
  auto* bytes = reinterpret_cast<uint8_t*>(&record);
  for (uint64_t i = 0; i < held; ++i) bytes[i] = at.Byte(i);
  return record;
}

// The first PD capability of the set, read as its 18-byte layout whatever
// its bLength; empty when the set has none.
KX_EXPORT std::optional<_USB_POWER_DELIVERY_CAPABILITY_DESCRIPTOR_PD_2> FindPdCapability(const CBOSDescriptor& bos);

// "(msb) 0000 0000 0000 0101 (lsb)".
KX_EXPORT std::string FormatPortBitmap(uint16_t bitmap);

// What the Battery Info printer asks of the device: the string at an index
// checked as a required string under a name; negative when it failed.
using StringCheck = std::function<RETURN_CODE(uint8_t index, const char* name)>;

// A null descriptor throws KXRunTimeException.
KX_EXPORT void PrintPDCapabilityDescriptor(PdLog& log, const _USB_POWER_DELIVERY_CAPABILITY_DESCRIPTOR_PD_2* pdCap);
KX_EXPORT void PrintBatteryInfoCapabilityDescriptor(PdLog& log, const _USB_BATTERY_INFO_CAPABILITY_DESCRIPTOR* battery,
                                                    const StringCheck& checkString);
KX_EXPORT void PrintConsumerPortCapabilityDescriptor(PdLog& log, const _USB_PD_CONSUMER_PORT_DESCRIPTOR* consumer);
// `held`: the descriptor's bytes that may be read (within its bLength and its
// set). Only the power data objects that lie wholly inside are printed; an
// error line says so when bNumOfPDObjects claims more. No bytes throws.
KX_EXPORT void PrintProviderPortCapabilityDescriptor(PdLog& log, std::span<const uint8_t> held);

// bmAttributes bits 8 and 14; a null descriptor throws KXRunTimeException.
KX_EXPORT bool UsesACSupply(const _USB_POWER_DELIVERY_CAPABILITY_DESCRIPTOR_PD_2* pdCap);
KX_EXPORT bool UsesVBus(const _USB_POWER_DELIVERY_CAPABILITY_DESCRIPTOR_PD_2* pdCap);

// CHARGING_POLICY values 0 to 3 and their names.
extern KX_EXPORT const std::map<uint32_t, std::string> ChargingPolicyNames;

// The peak current of a fixed-supply PDO's peak current code (bits 21:20),
// in percent of its operating current; a code above 3 throws
// std::out_of_range.
KX_EXPORT uint32_t GetPeakCurrentPercent(uint32_t code);

}  // namespace plug
