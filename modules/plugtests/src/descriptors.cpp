// The power delivery descriptors as log lines, and the small tables the tests
// share.
#include "plugtests/descriptors.h"

#include <cstring>
#include <stdexcept>

#include <corekit/exceptions.h>
#include <probeservices/bos_descriptor.h>

#include "plugtests/assertions.h"

namespace plug {

namespace {

// Callers pass the result of a bit mask, so any nonzero value counts as set: capabilities & 0x4
// yields 4, which converts to true and prints YES.
const char* YesNo(bool set) { return set ? "YES" : "NO"; }

// A string that cannot be checked counts as a failed check.
constexpr RETURN_CODE kFailedString = static_cast<RETURN_CODE>(0x80008009u);

}  // namespace

// The map is const, so a lookup must use find or at. Keys run from 0 to 3, and at throws
// std::out_of_range for any other policy.
const std::map<uint32_t, std::string> ChargingPolicyNames = {
    {0, "USB Charging Only"},
    {1, "CPICCHighPF Charging"},
    {2, "eCPICCLowPF Charging"},
    {3, "No Device Charging"},
};

// Takes the first power delivery capability in the set and ignores later ones. The record is
// returned by value, and a set without one gives nullopt, so absence is for the caller to judge.
std::optional<_USB_POWER_DELIVERY_CAPABILITY_DESCRIPTOR_PD_2> FindPdCapability(const CBOSDescriptor& bos) {
  const CDescriptorRangeIterator at = bos.FindFirst(kCapPowerDelivery);
  if (at == bos.GetRange().end()) return std::nullopt;
  return HeldRecord<_USB_POWER_DELIVERY_CAPABILITY_DESCRIPTOR_PD_2>(at);
}

// Walks from bit 15 down to bit 0 with a space after each group of four, so 0x8001 becomes "(msb)
// 1000 0000 0000 0001 (lsb)".
std::string FormatPortBitmap(uint16_t bitmap) {
  std::string text = "(msb) ";
  for (int bit = 15; bit >= 0; --bit) {
    text += (bitmap >> bit) & 1 ? '1' : '0';
    if (bit == 12 || bit == 8 || bit == 4) text += ' ';
  }
  return text + " (lsb)";
}

// Only logs the fields and judges none of them. A null pointer throws before the first line is
// written, so no partial block appears.
void PrintPDCapabilityDescriptor(PdLog& log, const _USB_POWER_DELIVERY_CAPABILITY_DESCRIPTOR_PD_2* pdCap) {
  if (pdCap == nullptr) throw KXRunTimeException("Internal Error : NULL PD Capability pointer.");
  const uint32_t attributes = pdCap->bmAttributes;
  log.Info("USB Power Delivery Capability Descriptor:");
  log.Info("\tbLength = %u", pdCap->bLength);
  log.Info("\tbDescriptorType = %u", pdCap->bDescriptorType);
  log.Info("\tbDevCapabilityType = %u", pdCap->bDevCapabilityType);
  log.Info("\tbReserved = %u", pdCap->bReserved);
  log.Info("\tbmAttributes = %08Xh", attributes);
  // Uses VBus is named before Other power source.
  static constexpr struct {
    uint32_t bit;
    const char* text;
  } kNamedBits[] = {
      {kAttrBatteryCharging, "\t\tSupports Battery Charging"},
      {kAttrPowerDelivery, "\t\tSupports Power Delivery"},
      {kAttrProvider, "\t\tIs a Provider"},
      {kAttrConsumer, "\t\tIs a Consumer"},
      {kAttrChargingPolicy, "\t\tSupports CHARGING_POLICY feature"},
      {kAttrTypeCCurrent, "\t\tSupports USB Type-C\u2122 capabilities"},
      {kAttrAcSupply, "\t\tUses AC as power source"},
      {kAttrBattery, "\t\tUses Battery as power source"},
      {kAttrUsesVbus, "\t\tUses VBus as power source"},
      {kAttrOtherSource, "\t\tUses Other power source"},
  };
  // The bits are tested independently, so several lines may follow one value, in table order. A
  // set bit that has no table entry shows up only in the hex line above.
  for (const auto& named : kNamedBits)
    if ((attributes & named.bit) != 0) log.Info("%s", named.text);
  // The temporary string lives until the end of the full statement, which keeps the c_str()
  // pointer valid for the whole Info call.
  log.Info("\tConsumer Bitmap:\n\t\t%s", FormatPortBitmap(pdCap->bmConsumerPorts).c_str());
  log.Info("\tProvider Bitmap:\n\t\t%s", FormatPortBitmap(pdCap->bmProviderPorts).c_str());
  const uint32_t batteries = NumBatteries(attributes);
  log.Info("\tDevice has %u batter%s", batteries, batteries == 1 ? "y" : "ies");
  log.Info("\tbcdBCVersion = %04Xh", pdCap->bcdBCVersion);
  log.Info("\tbcdPDVersion = %04Xh", pdCap->bcdPDVersion);
  log.Info("\tbcdUSBTypeCVersion = %04Xh\n\n", pdCap->bcdUSBTypeCVersion);
}

// Unlike the other printers, this one can also fail the test: it runs the string check on three
// indexes and asserts the matching row for each failure.
void PrintBatteryInfoCapabilityDescriptor(PdLog& log, const _USB_BATTERY_INFO_CAPABILITY_DESCRIPTOR* battery,
                                          const StringCheck& checkString) {
  if (battery == nullptr) throw KXRunTimeException("Invalid Battery Capability descriptor: NULL pointer");
  log.Info("Battery Info Capability Descriptor:");
  log.Info("\tbLength = %u", battery->bLength);
  log.Info("\tbDescriptorType = %u", battery->bDescriptorType);
  log.Info("\tbDevCapabilityType = %u", battery->bDevCapabilityType);
  // Each string is required: an index of 0 fails its check.
  const struct {
    uint8_t index;
    const char* name;
    // The assertion to raise when this string fails its check.
    uint32_t row;
  } strings[] = {
      {battery->iBattery, "iBattery", kRowBatteryString},
      {battery->iSerial, "iSerial", kRowSerialString},
      {battery->iManufacturer, "iManufacturer", kRowManufacturerString},
  };
  for (const auto& string : strings) {
    // An empty checkString yields kFailedString, whose top bit makes it negative as a RETURN_CODE,
    // so all three rows assert. A failure does not leave the loop, so the remaining strings are
    // still checked.
    const RETURN_CODE rc = checkString ? checkString(string.index, string.name) : kFailedString;
    if (rc < 0) log.Assert(string.row);
  }
  log.Info("\tbBatteryId = %02Xh\n", battery->bBatteryId);
  log.Info("\tbReserved = %02Xh\n", battery->bReserved);
  log.Info("\tdwChargedThreshold = %u mWh", battery->dwChargedThreshold);
  log.Info("\tdwWeakThreshold = %u mWh", battery->dwWeakThreshold);
  log.Info("\tdwBatteryDesignCapacity = %u mWh", battery->dwBatteryDesignCapacity);
  log.Info("\tdwBatteryLastFullCharge = %u mWh\n\n", battery->dwBatteryLastFullCharge);
}

void PrintConsumerPortCapabilityDescriptor(PdLog& log, const _USB_PD_CONSUMER_PORT_DESCRIPTOR* consumer) {
  if (consumer == nullptr) throw KXRunTimeException("Invalid Consumer Port Capability descriptor: NULL pointer");
  log.Info("PD Consumer Port Capability Descriptor:\n");
  log.Info("\tbLength: %u", consumer->bLength);
  log.Info("\tbDescriptorType: %u", consumer->bDescriptorType);
  log.Info("\tbDevCapabilityType: %u", consumer->bDevCapabilityType);
  log.Info("\tbReserved: %02Xh", consumer->bReserved);
  const uint16_t capabilities = consumer->bmCapabilities;
  log.Info("\tbmCapabilities: %04Xh", capabilities);
  log.Info("\t  Battery Charging: %s, USB Power Delivery: %s, USB Type-C\u2122 Current Support: %s, Reserved: 0",
           YesNo(capabilities & 0x1), YesNo(capabilities & 0x2), YesNo(capabilities & 0x4));
  // Scaled in 32-bit unsigned arithmetic, as the fields are.
  log.Info("\twMinVoltage: %u (%u mV)", consumer->wMinVoltage, static_cast<uint32_t>(consumer->wMinVoltage) * 50u);
  // The field counts steps of 50 mV: 400 prints as 20000 mV.
  log.Info("\twMaxVoltage: %u (%u mV)", consumer->wMaxVoltage, static_cast<uint32_t>(consumer->wMaxVoltage) * 50u);
  log.Info("\twReserved: %04Xh", consumer->wReserved);
  const uint32_t operating = consumer->dwMaxOperatingPower;
  const uint32_t peak = consumer->dwMaxPeakPower;
  const uint32_t peakTime = consumer->dwMaxPeakPowerTime;
  // Power fields count steps of 10 mW, so 1500 prints as 15000 mW.
  log.Info("\tdwMaxOperatingPower: %u (%u mW)", operating, operating * 10u);
  log.Info("\tdwMaxPeakPower: %u (%u mW)", peak, peak * 10u);
  // 0xFFFF marks an unknown time and must be caught before scaling, or it would print as 6553500
  // ms.
  if (peakTime == 0x0000FFFFu)
    log.Info("\tdwMaxPeakPowerTime: %u <UNKNOWN>", peakTime);
  else
    log.Info("\tdwMaxPeakPowerTime: %u (%u ms)\n\n", peakTime, peakTime * 100u);
}

// Takes the held bytes rather than a record pointer, because the power data objects follow the
// fixed part and their number varies.
void PrintProviderPortCapabilityDescriptor(PdLog& log, std::span<const uint8_t> held) {
  if (held.empty()) throw KXRunTimeException("Invalid Provider Port Capability descriptor: NULL pointer");
  _USB_PD_PROVIDER_PORT_DESCRIPTOR provider{};
  // Copies no more than is held. Fields beyond a short descriptor keep the zeros from the
  // initialiser, and the copy puts no alignment demand on the bytes.
  std::memcpy(&provider, held.data(), held.size() < sizeof(provider) ? held.size() : sizeof(provider));
  // Only what the descriptor's own bLength covers is its.
  const size_t own = provider.bLength < held.size() ? provider.bLength : held.size();
  const uint32_t claimed = provider.bNumOfPDObjects;
  // Only whole 4-byte objects count: 10 bytes after the fixed part give 2. The comparison comes
  // first because the unsigned subtraction would wrap for a descriptor shorter than the fixed
  // part.
  const uint32_t inside = own > sizeof(provider) ? static_cast<uint32_t>((own - sizeof(provider)) / 4) : 0u;
  const uint32_t printed = claimed < inside ? claimed : inside;
  log.Info("PD Provider Port Capability Descriptor:\n");
  log.Info("\tbLength: %u", provider.bLength);
  log.Info("\tbDescriptorType: %u", provider.bDescriptorType);
  log.Info("\tbDevCapabilityType: %u", provider.bDevCapabilityType);
  log.Info("\tbReserved: %02Xh", provider.bReserved);
  const uint16_t capabilities = provider.bmCapabilities;
  log.Info("\tbmCapabilities: %04Xh", capabilities);
  // For 0x000D the three flags read YES, NO, YES, and the shift leaves 0001 as the reserved part.
  log.Info("\t  Battery Charging: %s, USB Power Delivery: %s, USB Type-C\u2122 Current: %s, Reserved: %04Xh",
           YesNo(capabilities & 0x1), YesNo(capabilities & 0x2), YesNo(capabilities & 0x4), capabilities >> 3);
  log.Info("\tbNumOfPDObjects: %u", claimed);
  log.Info("\tbReserved: %02Xh%s", provider.bReserved2, claimed == 0 ? "\n\n" : "");
  for (uint32_t i = 0; i < printed; ++i) {
    uint32_t pdo = 0;  // little-endian, as the records are
    // The index stays below the count of whole objects inside the descriptor, so the four bytes
    // read here end within the held span.
    std::memcpy(&pdo, held.data() + sizeof(provider) + 4 * i, sizeof(pdo));
    log.Info("\t  dwPowerDataObject[%u]: %08Xh%s", i, pdo, i + 1 == claimed ? "\n\n" : "");
  }
  // A claim of 5 with room for 3 prints three objects and then this error, so the log shows both
  // numbers.
  if (printed < claimed) log.Error("bNumOfPDObjects claims %u PDOs; %u lie inside the descriptor.", claimed, printed);
}

bool UsesACSupply(const _USB_POWER_DELIVERY_CAPABILITY_DESCRIPTOR_PD_2* pdCap) {
  if (pdCap == nullptr) throw KXRunTimeException("Invalid Power Delivery Capability descriptor: NULL pointer");
  return (pdCap->bmAttributes & kAttrAcSupply) != 0;
}

bool UsesVBus(const _USB_POWER_DELIVERY_CAPABILITY_DESCRIPTOR_PD_2* pdCap) {
  if (pdCap == nullptr) throw KXRunTimeException("Invalid Power Delivery Capability descriptor: NULL pointer");
  return (pdCap->bmAttributes & kAttrUsesVbus) != 0;
}

// Codes 0 to 3 map to 100, 130, 150 and 200 percent. Any other code makes at throw
// std::out_of_range, so callers must mask the field to two bits or handle the exception.
uint32_t GetPeakCurrentPercent(uint32_t code) {
  static const std::map<uint32_t, uint32_t> kPercent = {{0, 100}, {1, 130}, {2, 150}, {3, 200}};
  return kPercent.at(code);
}

}  // namespace plug
