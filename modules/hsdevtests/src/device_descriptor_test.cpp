// TD 9.1 after its start: the configuration value, the device state, the
// one read of the device descriptor and the walk of its fields.
#include <array>

#include "hsdevtests/checks.h"

namespace hsdev {

uint16_t DeviceBytesToCheck(uint32_t requested) {
  constexpr uint16_t kDeviceDescriptorLength = 18;
  const auto low = static_cast<uint16_t>(requested & 0xFFFF);
  return low > kDeviceDescriptorLength ? kDeviceDescriptorLength : low;
}

TestEnd RunDeviceDescriptorTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, uint8_t index,
                                uint32_t bytesToCheck, const DeviceDescriptorTestServices& services) {
  uint8_t value = 0;
  if (const RETURN_CODE rc = services.configurationValue(index, value); checkkit::RequestFailed(rc)) {
    log.Error("Could not get configuration value for configuration index 0x%X. (Status = 0x%08X).", index,
              static_cast<uint32_t>(rc));
    log.AssertUsb2(0);
    return TestEnd::Collected;
  }
  if (checkkit::RequestFailed(services.initializeState(value))) {
    log.AssertUsb2(1);
    return TestEnd::Collected;
  }
  const uint16_t n = DeviceBytesToCheck(bytesToCheck);
  if (n == 0) return TestEnd::Collected;  // nothing to read or check
  std::array<uint8_t, 18> descriptor{};
  if (!DeviceDescriptorRead(services.readDescriptor(descriptor), n)) {
    log.AssertUsb2(2);
    return TestEnd::Collected;
  }
  const FieldWalk walk = CheckDeviceDescriptorFields(log, status, {descriptor.data(), n}, services.fields);
  return walk == FieldWalk::Complete ? TestEnd::Running : TestEnd::Collected;
}

}  // namespace hsdev
