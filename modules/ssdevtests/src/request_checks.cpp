// TD 9.10, TD 9.11 and TD 9.13: requests a device must refuse or honour.
#include "ssdevtests/checks.h"

#include <array>

namespace ssdev {
namespace {

// Judges how a device answers requests it must refuse, and drives a Set Configuration sequence
// through calls the caller supplies. The two answer checks look only at a result code. The
// sequence unconfigures the device, configures it, unconfigures it again and later returns it to
// the Configured state. It tries a value no configuration uses on both sides of that return, so
// the refusal is seen from either state. Failures are logged where they occur and the sequence
// carries on, so a step can start from a state that an earlier one did not reach.
constexpr uint8_t kAddressed = 1;
constexpr uint8_t kConfigured = 2;

// Sends SET_CONFIGURATION with a value no configuration has; true for a STALL.
bool SendInvalidSetConfiguration(CheckLog& log, uint8_t value, const SetConfigurationServices& services) {
  // This is the one request where a STALL is the wanted answer, and the only setConfiguration call
  // that passes true; the ordinary requests pass false.
  log.Info("Sending Set Configuration request with an invalid Configuration Value of %u.", value);
  if (services.setConfiguration(value, true) == kStallError) return true;
  log.AssertUsb3(130);
  // The device took a configuration: keep the rig's record in step.
  services.recordState(kConfigured);
  return false;
}

// The invalid value of step 11, or nothing.
std::optional<uint8_t> ChooseInvalidValue(CheckLog& log, const SetConfigurationServices& services) {
  uint8_t count = 0;
  const TEST_STATUS status = services.numberOfConfigurations(count);
  // Candidates run from 1 to 254, because 0 unconfigures a device. With 254 configurations of
  // distinct values there may be no candidate left, so the invalid-value steps are skipped.
  if (count >= 254) {
    log.Info("All possible configuration values are valid.");
    return std::nullopt;
  }
  if (!StatusUsable(status)) {
    log.AbortLine("Could not find an invalid Configuration Value.");
    return std::nullopt;
  }
  std::vector<uint8_t> values;
  // The count is below 254 here, so the 8-bit index reaches it without wrapping.
  for (uint8_t index = 0; index < count; ++index) {
    uint8_t value = 0;
    // The first failed read ends the collection, and the choice is then made from the values read
    // so far.
    if (RequestFailed(services.configValueForIndex(index, value))) break;
    values.push_back(value);
  }
  // Values 1, 2 and 4 give 3; an empty list gives 1.
  return SmallestUnusedConfigurationValue(values);
}

// Reads the configuration and compares it with what it must be.
void ExpectConfiguration(CheckLog& log, const SetConfigurationServices& services, uint8_t expected,
                         const char* equalFormat) {
  log.Info("Now doing a Get Configuration.");
  uint8_t value = 0;
  // A failed read and a wrong value raise the same assertion, 63; only the logged text tells them
  // apart.
  if (services.getConfiguration(value) < 0) {
    log.Error("Could not Get Configuration for Device Under Test.");
    log.AssertUsb3(63);
  } else if (value == expected) {
    // The format comes from the caller and must take exactly one unsigned value.
    log.Info(equalFormat, value);
  } else {
    log.Error("Get Configuration for Device Under Test returned %u (%u expected).", value, expected);
    log.AssertUsb3(63);
  }
}

// Sets a configuration value; true when the device took it.
bool SetValue(CheckLog& log, const SetConfigurationServices& services, uint8_t value, bool secondForm) {
  // secondForm changes only the wording of this line, not the request.
  log.Info(secondForm ? "Now doing a Set Configuration with Configuration Value : %u."
                      : "Now doing a Set Configuration with Configuration Value %u.",
           value);
  // Zero and positive results count as success. Recording the new state is left to the caller.
  const bool ok = services.setConfiguration(value, false) >= 0;
  if (ok) {
    log.Info("Set Configuration succeeded with Configuration Value : %u.", value);
  } else {
    log.Error("Set Configuration failed with Configuration Value : %u.", value);
    log.AssertUsb3(128);
  }
  return ok;
}

// Value 0 selects no configuration and puts a device back in the Addressed state. The rig's record
// changes only after the device has accepted the request.
bool Unconfigure(CheckLog& log, const SetConfigurationServices& services, bool secondForm) {
  log.Info(secondForm ? "Now doing a Set Configuration with Configuration Value : %u."
                      : "Now doing a Set Configuration with Configuration Value %u.",
           0u);
  if (services.setConfiguration(0, false) < 0) {
    log.Error("Could not unconfigure Device Under Test.");
    log.AssertUsb3(131);
    return false;
  }
  log.Info("Unconfiguring Device Under Test succeeded.");
  services.recordState(kAddressed);
  return true;
}

// The configuration value of an index into `value`, which a failed read leaves as it was.
uint8_t ConfigValueOfIndex(CheckLog& log, const SetConfigurationServices& services, uint8_t index, uint8_t value) {
  // The parameter is a copy that doubles as the fallback, so the caller decides which value is
  // used after a failed read.
  log.Info("Now doing a Get Descriptor with Configuration Index : %u.", index);
  if (RequestFailed(services.configValueForIndex(index, value))) {
    log.Line(TEST_STATUS_FAIL, "Get Descriptor failed with Configuration Index : %u.", index);
  } else {
    log.Info("Get Descriptor succeeded and returned Configuration Value : %u.", value);
  }
  return value;
}

}  // namespace

// Only kStallError passes. Any other result, success included, is logged in hex beside the
// expected code and raises both assertions.
bool CheckBadDescriptorAnswer(CheckLog& log, RETURN_CODE result) {
  if (result == kStallError) {
    log.Info("The device responded correctly with a STALL\n");
    return true;
  }
  log.Error("The device responded incorrectly to the invalid GetDescriptor request.");
  log.Error("It reported a 0x%08X instead of STALL (0x%08X).", static_cast<uint32_t>(result),
            static_cast<uint32_t>(kStallError));
  log.AssertUsb3(53);
  log.AssertUsb3(64);
  return false;
}

// The set flag picks the wording and the second assertion, 134 for SetFeature or 55 for
// ClearFeature; 53 is raised for both.
bool CheckBadFeatureAnswer(CheckLog& log, bool set, RETURN_CODE result) {
  if (result == kStallError) {
    log.Info("The device responded correctly with a STALL\n");
    return true;
  }
  log.Error(set ? "Response to SetDeviceFeature(%d) = 0x%02x\n  should be 0x%02x because device should respond with STALL\n"
                : "Response to ClearDeviceFeature(%d) = 0x%02x\n  should be 0x%02x because device should respond with "
                  "STALL\n",
            kInvalidFeatureSelector, static_cast<uint32_t>(result), static_cast<uint32_t>(kStallError));
  log.AssertUsb3(53);
  log.AssertUsb3(set ? 134 : 55);
  return false;
}

// Marks the values in a flag table and returns the lowest unmarked one, so order and duplicates do
// not matter: 3, 1, 1 gives 2. The result is empty only when 1 to 254 are all taken.
std::optional<uint8_t> SmallestUnusedConfigurationValue(std::span<const uint8_t> values) {
  // One flag per value 0..255: 255 is a legal value and is marked like any other.
  std::array<bool, 256> used{};
  // Zero is reserved: sending it would unconfigure the device instead of naming an unknown
  // configuration.
  used[0] = true;
  for (uint8_t value : values) used[value] = true;
  for (unsigned value = 1; value <= 254; ++value) {
    if (!used[value]) return static_cast<uint8_t>(value);
  }
  return std::nullopt;
}

void RunSetConfigurationSequence(CheckLog& log, uint8_t configurationIndex, uint8_t configuredValue,
                                 const SetConfigurationServices& services) {
  log.Info("Unconfiguring Device Under Test (SetConfiguration(%u)).", 0u);
  const RETURN_CODE unconfigure = services.setConfiguration(0, false);
  if (unconfigure < 0) {
    log.Error("Could not unconfigure Device Under Test. (Status = 0x%08X)", static_cast<uint32_t>(unconfigure));
    log.AssertUsb3(128);
  } else {
    log.Info("Unconfigured Device Under Test.");
  }

  log.Info("Now doing a Get Configuration.");
  uint8_t current = 0;
  const RETURN_CODE get = services.getConfiguration(current);
  // None of the failure branches of this sequence returns, so the remaining steps run whatever is
  // found here.
  if (get < 0) {
    log.AbortLine("Could not Get Configuration Value for Device Under Test. (Status = 0x%08X)",
                  static_cast<uint32_t>(get));
  } else if (current != 0) {
    log.Error("Get Configuration for Device Under Test returned %u (%u expected).", current, 0u);
    log.AssertUsb3(129);
    log.AssertUsb3(62);
  } else {
    log.Info("Get Configuration for Device Under Test returned Configuration Value : %u.", current);
  }

  const uint8_t firstValue = ConfigValueOfIndex(log, services, 0, 0);
  if (SetValue(log, services, firstValue, false)) services.recordState(kConfigured);
  // From here on configuredValue is what the device reports for the tested index, and the later
  // steps restore and expect it. If the read fails, the value passed in by the caller stays in
  // use.
  configuredValue = ConfigValueOfIndex(log, services, configurationIndex, configuredValue);
  SetValue(log, services, configuredValue, true);
  Unconfigure(log, services, true);

  log.Info("Now doing a Get Configuration.");
  if (services.getConfiguration(current) < 0) {
    log.Line(TEST_STATUS_FAIL, "Could not Get Configuration for Device Under Test.");
  } else if (current != 0) {
    log.Error("Get Configuration for Device Under Test returned %u (%u expected).", current, 0u);
    log.AssertUsb3(62);
  } else {
    log.Info("Get Configuration for Device Under Test returned the correct Configuration Value of %u.", current);
  }

  // The value is chosen once, with the device meant to be unconfigured, and kept because the same
  // value is sent again after reconfiguration.
  const std::optional<uint8_t> invalid = ChooseInvalidValue(log, services);
  if (invalid) SendInvalidSetConfiguration(log, *invalid, services);

  log.Info("Putting device back in Configured state.");
  // The device must be configured again before the next checks: the read below expects this value,
  // and the second invalid request is meant for the Configured state.
  if (services.setConfiguration(configuredValue, false) < 0) {
    log.Error("Set Configuration failed with Configuration Value : %u.", configuredValue);
    log.AssertUsb3(128);
  } else {
    log.Info("Set Configuration succeeded with Configuration Value : %u.", configuredValue);
    services.recordState(kConfigured);
  }
  ExpectConfiguration(log, services, configuredValue,
                      "Get Configuration for Device Under Test returned the correct Configuration Value of %u.");
  // A refused request must not disturb the active configuration, so the read after the second
  // attempt still expects configuredValue.
  if (invalid) {
    SendInvalidSetConfiguration(log, *invalid, services);
    ExpectConfiguration(log, services, configuredValue,
                        "Get Configuration for Device Under Test returned Configuration Value : %u.");
  }
  // The sequence ends by unconfiguring the device, so a caller that needs it configured has to set
  // a configuration itself.
  Unconfigure(log, services, false);
}

}  // namespace ssdev
