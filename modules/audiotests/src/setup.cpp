// The set-up every audio test runs before its checks: the configuration
// index brought to the test's device state and read, and the configuration
// classified; or, for the tests that take the context alone, the context
// checked.
#include <array>
#include <cstdio>

#include <checkkit/frame.h>

#include "audiotests/checks.h"

namespace uac3 {
namespace {

constexpr uint8_t kConfigurationType = 2;
constexpr uint8_t kConfigurationLength = 9;
// Row numbers for AssertUsb2At, one for each device step of PrepareSteps that can fail.
constexpr uint32_t kUsb2ConfigValueRow = 0;
constexpr uint32_t kUsb2DeviceStateRow = 1;
constexpr uint32_t kUsb2ConfigurationRow = 4;

// The caller has already turned away the case where neither flag is set, so "not BADD" can be read
// as full here.
const char* KindText(bool badd, bool full) {
  if (badd && full) return "BADD and full USB Audio 3.0";
  return badd ? "BADD" : "full USB Audio 3.0";
}

// Each step relies on the one before, and the first failure ends the set-up. Success returns the
// non-negative code of the configuration read, so callers should not compare it with zero. `set`
// is emptied at the start, but stays filled when only the classification fails.
TEST_STATUS PrepareSteps(Uac3Log& log, const SetUpServices& device, uint8_t state, uint8_t& index,
                         std::vector<uint8_t>& set, const char* title) {
  set.clear();
  // Just the fail and abort bits stop the test; other status bits let it go on.
  if ((device.validatePointers() & (TEST_STATUS_FAIL | TEST_STATUS_ABORT)) != 0) {
    if (device.hasLogger()) log.AbortLine("INTERNAL ERROR - pointer validation failed.");
    return kSetUpFailed;
  }
  if (title == nullptr) {
    log.AbortLine("INTERNAL ERROR - NULL test name.");
    return kSetUpFailed;
  }
  // Must come before the title and the requests below, which use the index as it stands after this
  // call.
  device.offerIndex(index);
  const std::string text =
      FormatText(" %s (%sConfiguration Index %d) - %s", title, "", index, device.stateName(state));
  device.startTest(text.c_str());
  uint8_t value = 0;
  // The state is set with the configuration's value, not its index, so the value has to be fetched
  // first.
  RETURN_CODE rc = device.configurationValue(index, value);
  if (rc < 0) {
    log.Error("Could not get configuration value for config index %d (Status = 0x%08X)", index,
              static_cast<uint32_t>(rc));
    log.AssertUsb2At(TEST_STATUS_ABORT, kUsb2ConfigValueRow);
    return static_cast<TEST_STATUS>(rc);
  }
  device.refresh(false);
  rc = device.initializeState(state, value);
  if (rc < 0) {
    log.Error("Could not initialize device state. (Status = 0x%08X)", static_cast<uint32_t>(rc));
    log.AssertUsb2At(TEST_STATUS_ABORT, kUsb2DeviceStateRow);
    return static_cast<TEST_STATUS>(rc);
  }
  device.refresh(false);
  rc = device.readConfiguration(index, set);
  if (rc < 0) {
    // Drops whatever a failed read may have left behind.
    set.clear();
    log.Error("Error getting Configuration Descriptor. (Status = 0x%08X)", static_cast<uint32_t>(rc));
    log.AssertUsb2At(TEST_STATUS_ABORT, kUsb2ConfigurationRow);
    return static_cast<TEST_STATUS>(rc);
  }
  const unsigned shown = index;
  if (!HasIad(set, IadKind::Uac3)) {
    log.AbortLine("%sConfiguration %u does not support UAC 3.", "", shown);
    return kSetUpFailed;
  }
  // Both can be true at once, since one configuration may hold functions of either kind.
  const bool badd = HasIad(set, IadKind::Badd);
  const bool full = HasIad(set, IadKind::Full);
  if (!badd && !full) {
    log.AbortLine("%sConfiguration supports UAC 3, but is neither BADD or full.", "");
    return kSetUpFailed;
  }
  log.Info("%sConfiguration %u supports UAC 3 %s.", "", shown, KindText(badd, full));
  return static_cast<TEST_STATUS>(rc);
}

}  // namespace

// Reads the 9-byte header and checks its size, type and length byte in turn. `value` is written
// only when all three pass; on failure it keeps what the caller put there.
RETURN_CODE ConfigValueForIndex(Uac3Log& log, const HeaderRead& read, uint8_t index, uint8_t& value) {
  std::array<uint8_t, kConfigurationLength> header{};
  const RETURN_CODE rc = checkkit::RequireBytes(read(index, header), kConfigurationLength);
  if (rc < 0) {
    log.Error("Get configuration descriptor failed for Configuration Descriptor index : 0x%X.", index);
    return rc;
  }
  if (header[1] != kConfigurationType) {
    log.Error("Invalid configuration descriptor type : 0x%X.", header[1]);
    return kUnexpectedValue;
  }
  if (header[0] != kConfigurationLength) {
    log.Error("Incorrect configuration descriptor length : 0x%X.", header[0]);
    return kUnexpectedValue;
  }
  // Offset 5 of a configuration descriptor is bConfigurationValue.
  value = header[5];
  return rc;
}

// The steps sit in their own function so that refresh(true) runs after each of their many returns,
// failures included.
TEST_STATUS PrepareTest(Uac3Log& log, const SetUpServices& device, uint8_t state, uint8_t& index,
                        std::vector<uint8_t>& set, const char* title) {
  const TEST_STATUS result = PrepareSteps(log, device, state, index, set, title);
  device.refresh(true);
  return result;
}

// The test is started before the pointers are validated, so an abort line is logged within it.
// Without a logger the caller learns of a failure from the status alone.
TEST_STATUS StartTest(Uac3Log& log, const SetUpServices& device, const char* title) {
  const bool logger = device.hasLogger();
  if (logger) device.startTest(title);
  if (checkkit::StatusUsable(device.validatePointers())) return 0;
  if (logger) log.AbortLine("INTERNAL ERROR - pointer validation failed.");
  return kSetUpFailed;
}

}  // namespace uac3
