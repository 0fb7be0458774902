/*
 * Reads configuration counts and values from a device and turns short answers into failures. The
 * two Require functions judge a read's return code, whose low 24 bits are taken as the number of
 * bytes received. CountConfigurations and ConfigurationValueOf pass their reads through that check
 * before using a field, and ConfigurationCountForTest turns a count request into a test status.
 */
#include "probeservices2/configuration_reads.h"

#include <array>

#include "log_line.h"

namespace usb2 {
namespace {

constexpr size_t kNumConfigurationsInDevice = 17;
constexpr size_t kNumConfigurationsInQualifier = 8;
constexpr uint8_t kConfigurationType = 2;

}  // namespace

// Stricter than RequireWholeDescriptor: a warning becomes kInsufficientData here, while there it
// is handed back unchanged. In both, a code of 12 with 18 bytes needed gives kInsufficientData.
RETURN_CODE RequireWholeRecord(RETURN_CODE rc, uint32_t needed) {
  if (Failed(rc)) return rc;
  if ((rc & KX_RC_WARNING_BIT) != 0) return kInsufficientData;
  return static_cast<uint32_t>(rc & 0x00FFFFFF) < needed ? kInsufficientData : rc;
}

RETURN_CODE RequireWholeDescriptor(RETURN_CODE rc, uint32_t needed) {
  if ((rc & KX_RC_WARNING_BIT) != 0 || rc < 0) return rc;
  return static_cast<uint32_t>(rc & 0x00FFFFFF) < needed ? kInsufficientData : rc;
}

// The release number is read first, and its failure ends the call. `count` is written only after a
// whole descriptor has arrived, so on failure it keeps its old value.
RETURN_CODE CountConfigurations(KXLogger* logger, const ConfigurationReads& reads, uint8_t* count, bool otherSpeed) {
  if (count == nullptr) return kGeneralFailure;
  uint16_t bcdUSB = 0;
  if (const RETURN_CODE release = reads.releaseNumber(bcdUSB); Failed(release)) {
    LogLine(logger, TEST_STATUS_ERROR, "Couldn't get USB Version of Device Under Test");
    return release;
  }
  LogLine(logger, TEST_STATUS_INFO, "USB Version number of device:  %X.%02X", bcdUSB >> 8, bcdUSB & 0xFF);
  std::array<uint8_t, kDeviceDescriptorLength> record{};
  RETURN_CODE read;
  size_t field;
  if (otherSpeed) {
    // The qualifier is shorter than the device descriptor, so the request covers just the front of
    // the shared buffer.
    read = RequireWholeDescriptor(reads.deviceQualifier({record.data(), kQualifierLength}), kQualifierLength);
    field = kNumConfigurationsInQualifier;
  } else {
    read = RequireWholeDescriptor(reads.deviceDescriptor(record), kDeviceDescriptorLength);
    field = kNumConfigurationsInDevice;
  }
  if (read < 0) {  // any negative result, a warning's too, is a failure here
    LogLine(logger, TEST_STATUS_ERROR, "Failed to get the device %sdescriptor\n", otherSpeed ? "Qualifier " : "");
    return read;
  }
  *count = record[field];
  return read;
}

RETURN_CODE ConfigurationValueOf(KXLogger* logger, const ConfigurationReads& reads, uint8_t index, uint8_t* value) {
  std::array<uint8_t, kConfigurationHeaderLength> header{};
  const RETURN_CODE read = RequireWholeDescriptor(reads.configurationHeader(index, header), kConfigurationHeaderLength);
  if (read < 0) {
    LogLine(logger, TEST_STATUS_ERROR, "Get configuration descriptor failed for Configuration Descriptor index : 0x%X.",
            index);
    return read;
  }
  // Type and length are both confirmed before byte 5 is passed on as the configuration value.
  if (header[1] != kConfigurationType) {
    LogLine(logger, TEST_STATUS_ERROR, "Invalid configuration descriptor type : 0x%X\n", header[1]);
    return kGeneralFailure;
  }
  if (header[0] != kConfigurationHeaderLength) {
    LogLine(logger, TEST_STATUS_ERROR, "Incorrect configuration descriptor length : 0x%X.", header[0]);
    return kGeneralFailure;
  }
  // A null `value` is allowed and leaves a plain check of the header.
  if (value != nullptr) *value = header[5];
  return read;
}

bool HasOtherSpeed(tagTS_DEVICE_TYPE type) { return type == TS_HS_HUB || type == TS_HS_DEVICE; }

// Arguments that are refused leave `count` alone; a failed request sets it to 0. A device without
// another speed is a success with 0 configurations.
TEST_STATUS ConfigurationCountForTest(KXLogger* logger, const ConfigurationCountRequest& request, uint8_t* count,
                                      bool otherSpeed) {
  // A null count is refused with the missing parts: nothing could receive it.
  if (logger == nullptr || !request.contextComplete || count == nullptr) {
    LogLine(logger, TEST_STATUS_ABORT, "Invalid arguments received.");
    return TEST_STATUS_ABORT;
  }
  if (otherSpeed && !HasOtherSpeed(request.deviceType())) {
    *count = 0;
    return TEST_STATUS_SUCCESS;
  }
  if (request.count(count, otherSpeed) < 0) {
    *count = 0;
    LogLine(logger, TEST_STATUS_ERROR, "Get number of configurations failed\n");
    return TEST_STATUS_FAIL;
  }
  return TEST_STATUS_SUCCESS;
}

}  // namespace usb2
