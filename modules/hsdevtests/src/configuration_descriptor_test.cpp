// TD 9.2 after its start, and the set-up TD 9.4 and TD 9.5 share: the
// configuration value, the device state and the set the test judges.
#include "hsdevtests/checks.h"

namespace hsdev {

bool ReachConfigurationState(ssdev::CheckLog& log, ssdev::TestStatusWord& status, uint8_t index,
                             const std::function<RETURN_CODE(uint8_t index, uint8_t& value)>& configurationValue,
                             const std::function<RETURN_CODE(uint8_t value)>& initializeState, const char* valueLine) {
  uint8_t value = 0;
  if (ssdev::RequestFailed(configurationValue(index, value))) {
    log.Error(valueLine, index);
    log.AssertUsb2(0);
    status.Fail();
    return false;
  }
  if (ssdev::RequestFailed(initializeState(value))) {
    log.AssertUsb2(1);
    status.Fail();
    return false;
  }
  return true;
}

void RunConfigurationDescriptorTest(ssdev::CheckLog& log, ssdev::TestStatusWord& status, uint8_t index,
                                    uint32_t bytesToCheck, const ConfigurationTestServices& services) {
  if (!ReachConfigurationState(log, status, index, services.configurationValue, services.initializeState,
                               "Could not get configuration value for config index %x\n")) {
    return;
  }
  // The check logs its own rows; its result fails the test as well.
  const auto length = static_cast<uint16_t>(bytesToCheck & 0xFFFF);
  status.FailIf(ssdev::RequestFailed(services.checkConfiguration(index, length)));
}

bool PrepareDescriptorSet(ssdev::CheckLog& log, ssdev::TestStatusWord& status, uint8_t index, bool otherSpeed,
                          const DescriptorSetServices& services, std::vector<uint8_t>& set) {
  if (!ReachConfigurationState(log, status, index, services.configurationValue, services.initializeState,
                               "Could not get configuration value for configuration index 0x%X\n")) {
    return false;
  }
  if (ssdev::RequestFailed(services.readSet(set))) {
    log.AssertUsb2(otherSpeed ? 5 : 4);
    status.Fail();
    return false;
  }
  return true;
}

}  // namespace hsdev
