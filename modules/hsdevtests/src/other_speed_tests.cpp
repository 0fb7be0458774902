// TD 9.17 and TD 9.18 after their start: the other-speed configuration
// header of a USB 2.x device with a device qualifier, and the fields of the
// device qualifier itself.
#include <array>

#include <checkkit/configuration_state.h>

#include "hsdevtests/checks.h"

namespace hsdev {
namespace {

// Judges what a device reports about its other speed. Both tests first bring the device into its
// configuration through ReachConfigurationState and stop if that does not succeed. One then goes
// from the device descriptor to the qualifier to the other-speed header, each step a condition for
// the next; the other checks the ten qualifier bytes field by field. Findings go to the log, while
// the outcome gathers in the status word, where a wrong answer is a failure and a device the test
// does not apply to is an abort.
constexpr uint32_t kDeviceDescriptorBytes = 18;
constexpr uint32_t kQualifierBytes = 10;
constexpr uint8_t kQualifierType = 6;

// The qualifier's bMaxPacketSize0 describes the other speed: a high-speed
// device gives its full-speed value, a full-speed device its high-speed one.
void CheckOtherSpeedPacketSize(checkkit::CheckLog& log, checkkit::TestStatusWord& status, uint8_t size,
                               tagTS_DEVICE_TYPE deviceType) {
  // Both judged branches set this and the third returns before it is read, so it needs no initial
  // value.
  bool holds;
  if (deviceType == TS_HS_DEVICE) {
    holds = size == 8 || size == 16 || size == 32 || size == 64;
    if (!holds) {
      log.Error("Full speed device must have 8/16/32/64 bytes MaxPacketSize0 : 0x%X\n", size);
      log.AssertUsb2(23);
    }
  } else if (deviceType == TS_FS_DEVICE) {
    // One value is allowed here: a size of 8, accepted in the branch above, logs row 21 and fails
    // the test.
    holds = size == 64;
    if (!holds) {
      log.Error("High speed device must have 64 bytes MaxPacketSize0 : 0x%X\n", size);
      log.AssertUsb2(21);
    }
  } else {
    return;  // another kind of device is not judged
  }
  if (holds) {
    log.Info("Device qualifier MaxPacketSize0 : 0x%X\n", size);
  } else {
    status.Fail();
  }
}

}  // namespace

void CheckQualifierFields(checkkit::CheckLog& log, checkkit::TestStatusWord& status, std::span<const uint8_t, 10> q,
                          tagTS_DEVICE_TYPE deviceType) {
  // A bad field records its row and the failure but does not return, so one run can report
  // several, such as rows 92 and 93 together.
  auto fail = [&](uint32_t row) {
    log.AssertUsb2(row);
    status.Fail();
  };
  // bcdUSB is little-endian: bytes 00 02 give major 2 and pass, bytes 10 01 give major 1 and row
  // 91.
  const uint8_t major = q[3];
  const uint8_t minor = q[2];
  if (major < 2) fail(91);
  if (q[0] == kQualifierBytes) {
    log.Info("Device qualifier length : 0x%X\n", q[0]);
  } else {
    log.Error("Invalid device qualifier length : 0x%X\n", q[0]);
    fail(92);
  }
  if (q[1] == kQualifierType) {
    log.Info("Device qualifier type : 0x%X\n", q[1]);
  } else {
    log.Error("Invalid device qualifier type : 0x%X\n", q[1]);
    fail(93);
  }
  log.Info("Major version : 0x%X\n", major);
  log.Info("Minor version : 0x%X\n", minor);
  log.Info("Device Qualifier device class : 0x%X\n", q[4]);
  // A subclass has meaning only under a class, so class 0 with subclass 1 fails, while class 0xFF
  // with subclass 1 is just logged.
  if (q[4] == 0 && q[5] != 0) {
    log.Error("Invalid device subclass. Device class is 0, subclass : 0x%X\n", q[5]);
    fail(94);
  }
  log.Info("Device qualifier device subclass : 0x%X\n", q[5]);
  log.Info("Device qualifier device protocol : 0x%X\n", q[6]);
  CheckOtherSpeedPacketSize(log, status, q[7], deviceType);
  if (q[8] == 0) {
    log.Error("Device qualifier does not have any configurations : 0x00\n");
    fail(24);
  } else {
    log.Info("Device qualifier bNumConfigurations : 0x%X\n", q[8]);
  }
  if (q[9] != 0) {
    log.Error("Reserved field has to be set to zero : 0x%X\n", q[9]);
    fail(95);
  }
}

void RunOtherSpeedConfigurationTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, uint8_t index,
                                    uint8_t otherSpeedIndex, const OtherSpeedTestServices& services) {
  if (!checkkit::ReachConfigurationState(log, status, index, services.configurationValue, services.initializeState,
                               "Could not get configuration value for config index 0x%X\n")) {
    return;
  }
  std::array<uint8_t, kDeviceDescriptorBytes> device{};
  if (!DeviceDescriptorRead(services.deviceDescriptor(device), kDeviceDescriptorBytes)) {
    log.AssertUsb2(2);
    status.Fail();
    return;
  }
  // Only a USB 2.x device with a device qualifier has another speed to examine.
  if (device[3] < 2) {
    log.AbortLine("Device has to be a USB 2.X compliant device. Major : 0x%X, Minor : 0x%X\n", device[3], device[2]);
    status.Abort();
    return;
  }
  std::array<uint8_t, kQualifierBytes> qualifier{};
  // A device without a second speed may refuse this request, so the test ends as an abort;
  // RunDeviceQualifierTest counts the same failed read as a failure with row 7.
  if (!DeviceDescriptorRead(services.qualifier(qualifier), kQualifierBytes)) {
    log.AbortLine("Get device qualifier descriptor failed. Device may not support it\n");
    status.Abort();
    return;
  }
  // The header checks lie behind this service, which takes otherSpeedIndex, not the index the
  // device was configured with.
  status.FailIf(checkkit::RequestFailed(services.checkOtherSpeedHeader(otherSpeedIndex)));
}

void RunDeviceQualifierTest(checkkit::CheckLog& log, checkkit::TestStatusWord& status, uint8_t index,
                            const OtherSpeedTestServices& services) {
  if (!checkkit::ReachConfigurationState(log, status, index, services.configurationValue, services.initializeState,
                               "Could not get configuration value for configuration index 0x%X\n")) {
    return;
  }
  std::array<uint8_t, kQualifierBytes> qualifier{};
  if (!DeviceDescriptorRead(services.qualifier(qualifier), kQualifierBytes)) {
    log.AssertUsb2(7);
    status.Fail();
    return;
  }
  CheckQualifierFields(log, status, qualifier, services.deviceType);
}

}  // namespace hsdev
