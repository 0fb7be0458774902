// What the exports of the module hand their checks: the configuration value
// and state steps, descriptor reads into zeroed records, the device's speed.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <checkkit/frame.h>
#include <corekit/simple_buffer.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/device_state.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>

namespace hsdev {

inline constexpr uint16_t kWholeDeviceDescriptor = 18;

// The configuration value and device state steps every test shares.
inline std::function<RETURN_CODE(uint8_t, uint8_t&)> ConfigurationValue(CXhciHelper& helper) {
  return [&helper](uint8_t index, uint8_t& value) { return helper.GetConfigValueForConfigIndex(index, &value); };
}
inline std::function<RETURN_CODE(uint8_t)> InitializeState(CXhciHelper& helper, uint8_t state) {
  return [&helper, state](uint8_t value) {
    return KXDevice_InitializeDeviceState(&helper, static_cast<tagKX_DEVICE_STATE>(state), value);
  };
}

inline RETURN_CODE ReadDeviceDescriptor(CDevice* device, std::span<uint8_t> into) {
  _USB_DEVICE_DESCRIPTOR record{};
  const RETURN_CODE rc = KXCommon_GetDeviceDescriptor(record, device, kWholeDeviceDescriptor);
  std::memcpy(into.data(), &record, std::min(into.size(), sizeof record));
  return rc;
}

inline std::optional<uint32_t> DeviceSpeed(CDevice& device) {
  _USB_DEVICE_SPEED speed = UsbLowSpeed;
  if (checkkit::RequestFailed(device.GetDeviceSpeed(&speed))) return std::nullopt;
  return static_cast<uint32_t>(speed);
}

// The whole configuration set of an index (the other-speed one with the
// flag), copied out of the block the read hands out, which is released at once.
inline RETURN_CODE ReadWholeSet(CXhciHelper& helper, uint8_t index, bool otherSpeed, std::vector<uint8_t>& bytes) {
  _USB_CONFIGURATION_DESCRIPTOR* set = nullptr;
  const RETURN_CODE rc = otherSpeed ? helper.GetFullOtherSpeedConfigDescriptor(index, &set)
                                    : helper.GetFullConfigDescriptor(index, &set);
  if (set != nullptr) {
    const auto* first = reinterpret_cast<const uint8_t*>(set);
    bytes.assign(first, first + set->wTotalLength);
    CMemWrapper::ReleaseMemory(set);
  }
  return rc;
}

}  // namespace hsdev
