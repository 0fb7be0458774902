/*
 * Fetches the configuration value for an index through one callback and passes it to the second.
 * The first failure fails the status and ends the sequence; a code with the warning bit lets it go
 * on.
 */
#include "checkkit/configuration_state.h"

namespace checkkit {

bool ReachConfigurationState(CheckLog& log, TestStatusWord& status, uint8_t index,
                             const std::function<RETURN_CODE(uint8_t index, uint8_t& value)>& configurationValue,
                             const std::function<RETURN_CODE(uint8_t value)>& initializeState, const char* valueLine) {
  uint8_t value = 0;
  if (RequestFailed(configurationValue(index, value))) {
    // valueLine is used as a format, so it must take exactly one integer.
    log.Error(valueLine, index);
    log.AssertUsb2(0);
    status.Fail();
    return false;
  }
  if (RequestFailed(initializeState(value))) {
    log.AssertUsb2(1);
    status.Fail();
    return false;
  }
  return true;
}

}  // namespace checkkit
