// TD 9.2 after its start, and the set-up TD 9.4 and TD 9.5 share: the
// configuration value, the device state and the set the test judges.
#include "hsdevtests/checks.h"

#include <checkkit/configuration_state.h>

namespace hsdev {

void RunConfigurationDescriptorTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, uint8_t index,
                                    uint32_t bytesToCheck, const ConfigurationTestServices& services) {
  if (!checkkit::ReachConfigurationState(log, status, index, services.configurationValue, services.initializeState,
                               "Could not get configuration value for config index %x\n")) {
    return;
  }
  // The check logs its own rows; its result fails the test as well.
  const auto length = static_cast<uint16_t>(bytesToCheck & 0xFFFF);
  status.FailIf(checkkit::RequestFailed(services.checkConfiguration(index, length)));
}

bool PrepareDescriptorSet(checkkit::CheckLog& log, checkkit::TestStatusWord& status, uint8_t index, bool otherSpeed,
                          const DescriptorSetServices& services, std::vector<uint8_t>& set) {
  if (!checkkit::ReachConfigurationState(log, status, index, services.configurationValue, services.initializeState,
                               "Could not get configuration value for configuration index 0x%X\n")) {
    return false;
  }
  if (checkkit::RequestFailed(services.readSet(set))) {
    log.AssertUsb2(otherSpeed ? 5 : 4);
    status.Fail();
    return false;
  }
  return true;
}

}  // namespace hsdev
