// Descriptor sets shared by the simulated-stack tests: a SuperSpeed device
// with one bulk interface, as the default bench carries it, and a device
// that shows where the port above last told it its link is.
#pragma once

#include <rigsim/descriptor_device.h>
#include <rigsim/descriptor_set.h>

#include <cstdint>
#include <vector>

namespace rigsim::testing {

inline const std::vector<uint8_t> kSsDevice = {0x12, 0x01, 0x20, 0x03, 0x00, 0x00, 0x00, 0x09, 0x5C,
                                               0x7A, 0x01, 0x53, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
inline const std::vector<uint8_t> kSsConfig = {
    0x09, 0x02, 0x2C, 0x00, 0x01, 0x01, 0x00, 0xA0, 0x32,  // configuration 1, remote wake
    0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00,  // interface 0, two endpoints
    0x07, 0x05, 0x01, 0x02, 0x00, 0x04, 0x00,              // bulk OUT 1
    0x06, 0x30, 0x0F, 0x00, 0x00, 0x00,                    // companion
    0x07, 0x05, 0x81, 0x02, 0x00, 0x04, 0x00,              // bulk IN 1
    0x06, 0x30, 0x0F, 0x00, 0x00, 0x00};
inline const std::vector<uint8_t> kSsBos = {0x05, 0x0F, 0x16, 0x00, 0x02,                    // BOS, 2 capabilities
                                            0x07, 0x10, 0x02, 0x02, 0x00, 0x00, 0x00,        // USB 2.0 extension
                                            // SuperSpeed USB capability, LTM capable
                                            0x0A, 0x10, 0x03, 0x02, 0x0E, 0x00, 0x01, 0x0A, 0xFF, 0x07};
// "KX Bench" as a string descriptor.
inline const std::vector<uint8_t> kManufacturer = {0x12, 0x03, 'K', 0, 'X', 0, ' ', 0, 'B', 0,
                                                   'e',  0,    'n', 0, 'c', 0, 'h', 0};

inline DescriptorSet SsDescriptors() {
  DescriptorSet set;
  set.device = kSsDevice;
  set.configurations = {kSsConfig};
  set.bos = kSsBos;
  set.languages = {0x0409};
  set.strings[1] = kManufacturer;
  return set;
}

// A device whose own view of its link can be read: the link state the port
// above last told it (U0 until it is told anything).
class LinkWatchingDevice : public DescriptorDevice {
 public:
  using DescriptorDevice::DescriptorDevice;
  using DescriptorDevice::OwnLinkState;
};

}  // namespace rigsim::testing
