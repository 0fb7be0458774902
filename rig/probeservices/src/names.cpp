// Name tables of the probe services.
#include "probeservices/names.h"

#include <rigservices/device.h>

#include <array>

namespace probeservices {
namespace {

// Shared by the four table functions below: the value is the index, so a table's order is its
// meaning and an entry may not be inserted or removed in the middle. The range test comes first
// because it guards the read of the table. A value past the end and a null entry both give the
// caller's fallback, so the result is never null as long as the fallback is not.
template <size_t N>
const char* Lookup(const std::array<const char*, N>& table, uint32_t value, const char* otherwise) {
  return value < N && table[value] != nullptr ? table[value] : otherwise;
}

}  // namespace

const char* SpeedName(uint32_t speed) {
  static constexpr std::array<const char*, 7> kNames = {
      "Low Speed",  "Full Speed",           "High Speed",           "SuperSpeed",
      "SuperSpeedPlus Gen2x1", "SuperSpeedPlus Gen1x2", "SuperSpeedPlus Gen2x2"};
  return Lookup(kNames, speed, "unknown speed");
}

const char* DeviceTypeName(uint32_t type) {
  // The nulls hold the places of values without a name, which keeps later names at their index: 13
  // gives "SS Device", while 14 is null and 27 is past the end, so both give the fallback.
  static constexpr std::array<const char*, 27> kNames = {
      nullptr,          nullptr,         "HS Hub",       "FS Hub",           "HS Device",     "FS Device",
      "LS Device",      "Any Device",    nullptr,        nullptr,            nullptr,         nullptr,
      nullptr,          "SS Device",     nullptr,        "SS Hub",           nullptr,         "WinUSB Device",
      "SSP Device",     "SSP Hub",       "Any 2.0 Device", "Any SS GenX Device", "SSIC Device", "Gen 1x2 Device",
      "Gen 2x2 Device", "Gen 1x2 Hub",   "Gen 2x2 Hub"};
  return Lookup(kNames, type, "<internal failure>");
}

const char* TopologyTypeName(uint32_t type) {
  // Not interchangeable with the table of DeviceTypeName: this one has no gaps, so 0 reads "No
  // Device" here and "<internal failure>" there.
  static constexpr std::array<const char*, 27> kNames = {
      "No Device",     "EHCI HC",          "HS Hub",         "FS Hub",          "HS Device",
      "FS Device",     "LS Device",        "Any Device",     "WUSB Device",     "WHCI HC",
      "HWA",           "DWA",              "WUSB Test Device", "SS Device",     "XHCI HC",
      "SS Hub",        "MS WinUSB HC",     "WinUSB Device",  "SSP Device",      "SSP Hub",
      "2.0 Device",    "Any SS Device",    "SSIC Device",    "USB3 Gen1x2 Device", "USB3 Gen2x2 Device",
      "USB3 Gen1x2 Device", "USB3 Gen2x2 Device"};
  return Lookup(kNames, type, "<internal failure>");
}

const char* DeviceStateTitle(uint32_t state) {
  static constexpr std::array<const char*, 3> kNames = {"Default", "Addressed", "Configured"};
  return Lookup(kNames, state, "None (invalid)");
}

}  // namespace probeservices

// The result is a string literal that the caller must not free. A null device and a device that
// matches no class both give the empty string.
const char* GetDeviceClassString(CDevice* device) {
  if (device == nullptr) return "";
  struct ClassWord {
    bool (CDevice::*flag)() const;
    const char* word;
  };
  static constexpr std::array<ClassWord, 14> kWords = {{
      {&CDevice::IsPDDevice, "PD"},
      {&CDevice::IsHIDDevice, "HID"},
      {&CDevice::IsUAC3Device, "Audio"},
      {&CDevice::IsHubDevice, "Hub"},
      {&CDevice::IsOTGDevice, "OTG"},
      {&CDevice::IsUVCDevice, "UVC"},
      {&CDevice::IsBOTDevice, "BOT"},
      {&CDevice::IsUASPDevice, "UASP"},
      {&CDevice::IsPHDCDevice, "PHDC"},
      {&CDevice::IsCBAFDevice, "CBAF"},
      {&CDevice::IsBillboardDevice, "Billboard"},
      {&CDevice::IsTypeCAuthDevice, "Auth"},
      {&CDevice::IsACBDevice, "ACB"},
      {&CDevice::IsUSBTypeCBridgeDevice, "Bridge"},
  }};
  // The first flag that answers true decides, so the table's order is a priority: a device that is
  // both HID and Audio is reported as "HID".
  for (const ClassWord& w : kWords)
    if ((device->*w.flag)()) return w.word;
  return "";
}
