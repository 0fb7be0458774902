// What every test export of the module shares: the device kinds of the common
// chapter-9 start, the status words a test ends with, and the start itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <checkkit/helper_check_log.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>

#include "ssdevtests/frame.h"

namespace ssdev {

using checkkit::HelperCheckLog;

inline constexpr auto kAnySuperSpeed = static_cast<tagTS_DEVICE_TYPE>(21);
inline constexpr auto kAnyDevice = static_cast<tagTS_DEVICE_TYPE>(7);
inline constexpr TEST_STATUS kAbortedStart = 0x40000001u;
inline constexpr TEST_STATUS kFailed = 0x80000001u;
inline constexpr uint16_t kDeviceDescriptorLength = 18;
inline constexpr uint16_t kConfigurationHeaderLength = 9;

inline std::optional<uint32_t> DeviceSpeed(CDevice* device) {
  _USB_DEVICE_SPEED speed = UsbSuperSpeed;
  if (device == nullptr || device->GetDeviceSpeed(&speed) < 0) return std::nullopt;
  return static_cast<uint32_t>(speed);
}

// The bytes of a configuration set read whole (its buffer holds wTotalLength).
inline std::span<const uint8_t> SetBytes(const _USB_CONFIGURATION_DESCRIPTOR* set) {
  if (set == nullptr) return {};
  return {reinterpret_cast<const uint8_t*>(set), set->wTotalLength};
}

// The common start; a negative result ends the test before its own checks.
inline RETURN_CODE Start(CXhciHelper& helper, uint8_t& index, uint8_t& value, uint8_t state, const char* title,
                         tagTS_DEVICE_TYPE kind, uint16_t* bytesToCheck = nullptr) {
  return helper.InitializeChapter9Tests(&index, &value, static_cast<tagKX_DEVICE_STATE>(state), title, kind,
                                        bytesToCheck);
}

// The common start of a test that the helper may also skip (a device the
// test does not apply to): true when the test's own checks are to run.
inline bool StartedAndNotSkipped(CXhciHelper& helper, uint8_t& index, uint8_t& value, uint8_t state,
                                 const char* title, tagTS_DEVICE_TYPE kind) {
  return Start(helper, index, value, state, title, kind) >= 0 && !helper.SkipTest();
}

// The configuration set of the index read whole into `set` (the caller
// releases it); a read that fails logs row 69 and gives false.
inline bool ReadWholeSet(CXhciHelper& helper, CheckLog& log, uint8_t index, _USB_CONFIGURATION_DESCRIPTOR*& set) {
  if (helper.GetFullConfigDescriptor(index, &set) >= 0 && set != nullptr) return true;
  log.AssertUsb3(69);
  return false;
}

}  // namespace ssdev
