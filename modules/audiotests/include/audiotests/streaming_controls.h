// The class requests to the AudioStreaming side of a full UAC 3.0 function:
// the controls of every active alternate setting's AudioStreaming interface
// (TD 4.57) and of its isochronous data endpoint (TD 4.58).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <checkkit/descriptor_view.h>

#include "audiotests/checks.h"
#include "audiotests/requests.h"

namespace uac3 {

// The class-specific endpoint descriptor of the data endpoint at `endpoint`
// in the list: the descriptor right after it, or, at SuperSpeed, right
// after its SuperSpeed (and SuperSpeedPlus isochronous) endpoint companion.
// Nothing when the list ends first or that descriptor is not type 0x25.
KX_EXPORT std::optional<checkkit::DescriptorView> ClassSpecificEndpointOf(
    std::span<const checkkit::DescriptorView> items, size_t endpoint);

// TD 4.58: Pitch, Data Overrun and Data Underrun of the isochronous data
// endpoint of every active alternate setting. Returns when the walk is done
// or the test ended (its abort line logged).
KX_EXPORT void EndpointControlTest(Uac3Log& log, const RequestServices& device, std::span<const uint8_t> set,
                                   uint8_t configurationIndex);

// What TD 4.57 asks of the device beyond its class requests.
struct AsInterfaceServices {
  // The selected alternate setting of an interface (GET_INTERFACE).
  std::function<RETURN_CODE(uint8_t interfaceNumber, uint8_t& alternateSetting)> getInterface;
};

// TD 4.57: Active Alternate Setting, Valid Alternate Settings and Audio Data
// Format of every active alternate setting's AudioStreaming interface.
KX_EXPORT void AudioStreamingControlTest(Uac3Log& log, const RequestServices& device,
                                         const AsInterfaceServices& streaming, std::span<const uint8_t> set,
                                         uint8_t configurationIndex);

}  // namespace uac3
