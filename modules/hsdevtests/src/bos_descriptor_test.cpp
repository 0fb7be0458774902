// TD 9.7 after its start: the configuration value, the device state, the
// release number and the answer to GET_DESCRIPTOR(BOS).
#include <array>
#include <cstdio>

#include <probeservices/names.h>

#include "hsdevtests/checks.h"

namespace hsdev {

// Runs the BOS descriptor test over the services it is given, and builds its title. The run turns
// the configuration index into a value, initializes the device with it, reads the release number
// and then the BOS set, and hands the results to CheckBosAnswer. A failure in one of the first
// three steps ends the run with its own log lines.
std::string BosTestTitle(uint8_t state, uint8_t index) {
  constexpr const char* kTestName = "BOS Descriptor Test";
  const char* stateName = probeservices::DeviceStateTitle(state);
  std::array<char, 256> title{};
  if (state == KX_DEVICE_STATE_CONFIGURED) {
    std::snprintf(title.data(), title.size(), "TD 9.7 - %s (Configuration Index %d) - Device State %s", kTestName,
                  index, stateName);
  } else {
    std::snprintf(title.data(), title.size(), "TD 9.7 - %s - Device State %s", kTestName, stateName);
  }
  return title.data();
}

void RunBosDescriptorTest(checkkit::CheckLog& log, uint8_t state, uint8_t index, const BosTestServices& services) {
  const char* stateName = probeservices::DeviceStateTitle(state);
  uint8_t value = 0;
  if (services.configurationValue(index, value) < 0) {
    log.Error("Could not get Configuration Value for Configuration Index 0x%02X", index);
    for (uint32_t tag : {96u, 132u, 149u}) log.AssertUsb2(tag);
    return;
  }
  log.Info("Configuration Index 0x%02X has a Configuration Value of %d\n", index, value);
  if (services.initializeState(value) < 0) {
    log.Info("Failed Initializing the device to the %s state\n", stateName);
    log.AssertUsb2(97);
    return;
  }
  if (state == KX_DEVICE_STATE_CONFIGURED) {
    log.Info("Initializing the device to the %s state with Configuration Value %d\n\n", stateName, value);
  }
  uint16_t bcdUSB = 0;
  // The release number must be known before the BOS answer can be judged, so the run ends without
  // it.
  if (checkkit::RequestFailed(services.release(bcdUSB))) {
    log.AbortLine("Couldn't get Device Descriptor");
    return;
  }
  // The release is binary-coded decimal: 0x0210 prints as 2.10.
  log.Info("USB Version supported:  %X.%02X", bcdUSB >> 8, bcdUSB & 0xFF);
  log.Info("%s", "");
  if (services.refresh) services.refresh();
  RETURN_CODE status = 0;
  // A failed read does not end the run, since a stall is the passing answer for a release up to
  // 0x0200.
  const RETURN_CODE read = services.readSet(bcdUSB, status);
  if (services.refresh) services.refresh();
  // The check's result is not the verdict: the lines and rows it logged are.
  CheckBosAnswer(log, bcdUSB, read, status, services.checkSet);
}

}  // namespace hsdev
