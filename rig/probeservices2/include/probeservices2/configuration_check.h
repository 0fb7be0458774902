// The USB 2 configuration check, written over the bytes of the configuration
// set the device returns: every descriptor of the set named and counted
// against what the headers declare, the nine bytes of the configuration
// header field by field, and, for a configured device, the power the header
// declares against what GET_STATUS reports. What the check needs of the
// device comes through a small interface, so the rules run the same against
// a device of the bus and against byte fixtures in a unit test.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

class KXLogger;

namespace usb2 {

inline constexpr RETURN_CODE kOtherSpeedOfSuperSpeed = static_cast<RETURN_CODE>(0x80003003u);

// Bus-power limit and bMaxPower unit by device speed (_USB_DEVICE_SPEED).
struct PowerLimits {
  uint32_t busLimitMa;
  uint32_t milliampsPerUnit;
};
KX_EXPORT PowerLimits PowerLimitsForSpeed(uint32_t speed);

// Whether a speed (_USB_DEVICE_SPEED) is SuperSpeed or SuperSpeedPlus on
// one lane: their power rules are the USB 3 catalogue's rows.
KX_EXPORT bool IsSingleLaneSuperSpeed(uint32_t speed);

struct ConfigurationCheckServices {
  // The device's speed (_USB_DEVICE_SPEED).
  std::function<RETURN_CODE(uint32_t& speed)> deviceSpeed;
  // Reads the configuration set (or the other-speed one) into `bytes`: the
  // first `length` bytes, or with 0 the whole set. Returns the read's code.
  std::function<RETURN_CODE(uint16_t length, std::vector<uint8_t>& bytes)> readSet;
  // The string descriptor check of an index (negative: failed).
  std::function<RETURN_CODE(uint8_t index, const char* name)> checkString;
  // Shows the power a Power Delivery device declares; may be empty.
  std::function<void()> displayPowerRequirement;
  // The device is in the configured state.
  std::function<bool()> configured;
  // GET_STATUS(device): the two status bytes, or the failure code.
  std::function<RETURN_CODE(uint16_t& status)> deviceStatus;
  // A row of the USB 2 catalogue at a status (fail, abort or warning).
  std::function<void(TEST_STATUS status, uint32_t tag)> assertUsb2;
  // A row of the USB 3 catalogue at fail status.
  std::function<void(uint32_t tag)> assertUsb3;
};

// Checks the configuration (other speed: the other-speed configuration) of
// the device: `length` bytes of the header (0: nothing at all; 1 to 8 of a
// configuration: a request for part of the header, which no rule can judge).
// Returns 0x80000000 when a rule that fails the check was broken, else the
// speed read's success code; a failed read's code; 0x80003003 for the other
// speed of a SuperSpeed device.
KX_EXPORT RETURN_CODE CheckConfigurationSet(KXLogger* logger, const ConfigurationCheckServices& services,
                                            uint16_t length, bool otherSpeed);

}  // namespace usb2
