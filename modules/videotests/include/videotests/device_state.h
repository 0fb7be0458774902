// The device-state and alternate-setting helpers: whether the device runs at
// full speed (which decides how an isochronous endpoint's capacity counts),
// its reset to the Addressed state before a test configures it, and the
// alternate setting of a VideoStreaming interface whose endpoint carries a
// negotiated payload.
#pragma once

#include <cstdint>
#include <functional>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "videotests/block_view.h"
#include "videotests/frame.h"

namespace uvc {

struct DeviceStateServices {
  // _USB_DEVICE_SPEED into `speed` (preset to full speed); a negative code when it cannot be read.
  std::function<RETURN_CODE(uint32_t& speed)> speed;
  std::function<uint8_t()> address;
  std::function<void(uint8_t address)> setAddress;
  // Into a tagKX_DEVICE_STATE (0 default, 1 addressed) with configuration value 0.
  std::function<RETURN_CODE(uint8_t state)> initializeState;
  // Waits on the platform clock.
  std::function<void(uint32_t milliseconds)> pause;
  std::function<RETURN_CODE(uint8_t interface, uint8_t alternate)> setInterface;
};

inline constexpr uint32_t kStatePauseMs = 100;

KX_EXPORT bool IsFullSpeedDevice(VideoLog& log, const DeviceStateServices& services);
// The code of the last state change.
KX_EXPORT RETURN_CODE ResetToAddressedState(VideoLog& log, const DeviceStateServices& services);

// What an isochronous endpoint carries per service interval: the maximum
// packet size (bits 0-10), times one plus the additional transactions
// (bits 11-12) except at full speed.
KX_EXPORT uint32_t EndpointCapacity(uint16_t wMaxPacketSize, bool fullSpeed);

// The first alternate setting (not 0) of `interfaceNumber` after `start`
// whose endpoint carries `payload`: 0 and its bAlternateSetting in `found`,
// or 0x80000000.
KX_EXPORT RETURN_CODE FindAlternateSettingForPayload(VideoLog& log, const BlockView& view, Position start,
                                                     uint32_t payload, uint8_t interfaceNumber, uint16_t remaining,
                                                     bool fullSpeed, uint8_t* found = nullptr);
// The same, and the setting selected with SET_INTERFACE.
KX_EXPORT RETURN_CODE SelectAlternateSettingForPayload(VideoLog& log, const DeviceStateServices& services,
                                                       const BlockView& view, Position start, uint32_t payload,
                                                       uint8_t interfaceNumber, uint16_t remaining, bool fullSpeed);

}  // namespace uvc
