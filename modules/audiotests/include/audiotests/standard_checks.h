// The walks over the standard descriptors of an audio class 3 device: how
// its functions are built from interfaces, their endpoints, the
// Configuration Summary descriptors of its BOS set, the legacy and BADD
// configurations a device must offer, and the BADD functions' interfaces and
// endpoints. None sends a class request; every field comes through a bounded
// view, so a field beyond a descriptor's bLength or the bytes read is absent.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "audiotests/checks.h"

namespace uac3 {

// The descriptors of one range of a set, in order.
using Descriptors = std::span<const checkkit::DescriptorView>;

// The functions of a configuration set, as the probe services list them:
// each begins with an interface association (which holds bFirstInterface
// and bInterfaceCount) or with an interface of alternate setting 0 that no
// association covers, and runs up to the next association or the interface
// that follows the function's last one.
KX_EXPORT std::vector<Descriptors> SplitFunctions(Descriptors set);
// The interfaces of a range: each begins with alternate setting 0 and holds
// every descriptor up to the next association or alternate setting 0.
KX_EXPORT std::vector<Descriptors> SplitInterfaces(Descriptors range);
// The bytes of a configuration or BOS set up to its wTotalLength (all of
// them when the header is cut or claims more than was read).
KX_EXPORT std::span<const uint8_t> WithinTotalLength(std::span<const uint8_t> set);

// TD 4.03: how each USB Audio 3.0 function of the configuration is built
// from standard interfaces. Throws KXRunTimeException where the function
// type check does.
KX_EXPORT void StandardInterfaceChecks(Uac3Log& log, std::span<const uint8_t> set, uint8_t index);

// TD 4.04: the standard endpoints of the USB Audio 3.0 interfaces of a
// configuration that holds a full function.
KX_EXPORT void EndpointDescriptorChecks(Uac3Log& log, std::span<const uint8_t> set, uint8_t index);

// What the device-wide tests ask of the device besides its descriptors.
struct WholeDeviceServices {
  DeviceServices device;
  // The whole BOS set; a negative result is a failure.
  std::function<RETURN_CODE(std::vector<uint8_t>& set)> readBos;
  // The printed form of one descriptor (as a descriptor range prints it).
  std::function<std::string(const checkkit::DescriptorView& descriptor)> describe;
};

// Every configuration the device descriptor counts, in index order; throws
// KXRunTimeException at the first that cannot be read.
KX_EXPORT std::vector<std::vector<uint8_t>> ReadAllConfigurations(const DeviceServices& device, unsigned count);

// TD 4.05: the Configuration Summary descriptors against every
// configuration. Throws KXRunTimeException when a configuration cannot be
// read.
KX_EXPORT void ConfigurationSummaryChecks(Uac3Log& log, const WholeDeviceServices& device);

// TD 4.27: the legacy function of configuration 0 and the BADD functions of
// the other configurations. Throws KXRunTimeException when a configuration
// cannot be read or a function type check throws.
KX_EXPORT void BackwardCompatibilityChecks(Uac3Log& log, const WholeDeviceServices& device);

// Whether two BADD functions are the same function, descriptor for
// descriptor (interface numbers aside); logs the first difference.
KX_EXPORT bool SameBaddFunction(Uac3Log& log, const WholeDeviceServices& device, Descriptors first,
                                Descriptors second);

// The device speed as the rig reports it (0 low speed).
inline constexpr uint32_t kLowSpeed = 0;

// TD 4.28: the BADD functions' interfaces (and the device's speed), on a
// configuration that holds a BADD function.
KX_EXPORT void BaddInterfaceChecks(Uac3Log& log, std::span<const uint8_t> set, uint8_t index, uint32_t speed);

// TD 4.29: the BADD interrupt endpoint of a headset adapter and the
// AudioStreaming data endpoints.
KX_EXPORT void BaddEndpointChecks(Uac3Log& log, std::span<const uint8_t> set, uint8_t index);

}  // namespace uac3
