// The checks of the device framework tests, written over the bytes a test
// read from the device. What a check needs from the device beyond those bytes
// (a string descriptor check, a class-code name, a vendor name, a request)
// comes through a small interface, so a unit test can stand in for the device.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include "ssdevtests/frame.h"

namespace ssdev {

// ---- TD 9.1 device descriptor ----

struct DeviceDescriptorServices {
  // The device's speed; nothing when it cannot be read.
  std::function<std::optional<uint32_t>()> speed;
  // The name the device class-code list gives a class, or null. Left empty
  // when the list could not be loaded: the class-code checks are skipped.
  std::function<const char*(uint8_t deviceClass)> className;
  // The vendor's name, or nothing when the vendor list has none.
  std::function<std::optional<std::string>(uint16_t vendorId)> vendorName;
  StringCheck checkString;
};

// What the class, subclass and protocol triple of a device descriptor says.
struct ClassTripleVerdict {
  bool valid = true;
  const char* subClassText = "";
  const char* protocolText = "";
};
KX_EXPORT ClassTripleVerdict CheckDeviceClassTriple(uint8_t deviceClass, uint8_t subClass, uint8_t protocol);

// Logs the failed read of a device descriptor (short read included).
KX_EXPORT void ReportDeviceDescriptorReadFailure(CheckLog& log);
// Walks the fields that lie wholly inside the bytes returned.
KX_EXPORT void CheckDeviceDescriptorFields(CheckLog& log, TestStatusWord& status, std::span<const uint8_t> bytes,
                                           const DeviceDescriptorServices& services);

// ---- TD 9.2 configuration descriptor ----

struct ConfigurationCheckServices {
  uint32_t speed = 3;  // _USB_DEVICE_SPEED
  StringCheck checkString;
  // Shows the power needs a power delivery device declares; may be empty.
  std::function<void()> displayPowerRequirement;
  // GET_STATUS(device): the 16-bit answer, or the failure code. Empty when the
  // device is not configured (no power-state check).
  std::function<RETURN_CODE(uint16_t& status)> getDeviceStatus;
};

// The bus-power limit in mA at a speed: 1500 for the x2 links, else 900.
KX_EXPORT uint32_t BusPowerLimit(uint32_t speed);
// The read failures of TD 9.2: a partial header or the whole set.
KX_EXPORT void ReportConfigurationReadFailure(CheckLog& log, bool wholeSet);
// Checks a configuration: the descriptor walk when the whole set was read,
// then the header fields within `headerLength`, then the power state. Returns
// a negative code when a check failed.
KX_EXPORT RETURN_CODE CheckConfiguration(CheckLog& log, std::span<const uint8_t> bytes, bool wholeSet,
                                         const ConfigurationCheckServices& services);

// ---- TD 9.3 interface associations ----

// Checks the functions of a configuration (each a run of descriptors that
// starts with an association or an interface descriptor). `checked` is the
// configuration range the functions lie in. Before each function the user
// interface is refreshed (`refresh`, may be empty), which is where an
// operator abort is seen. Logs as the test does; the verdict comes from what
// was logged.
KX_EXPORT void CheckInterfaceAssociations(CheckLog& log, std::span<const uint8_t> checked,
                                          const std::vector<std::span<const uint8_t>>& functions,
                                          const StringCheck& checkString, const std::function<void()>& refresh = {});

// ---- TD 9.4 interface descriptors ----

struct InterfaceTestServices {
  bool configured = false;  // the device is in the configured state
  bool haltEndpoints = false;
  StringCheck checkString;
  // Logs the interface class (its result is not used); may be empty.
  std::function<void(const DescriptorView& interface)> showInterfaceClass;
  std::function<RETURN_CODE(uint8_t interface, uint8_t& alternate)> getInterface;
  std::function<RETURN_CODE(uint8_t interface, uint8_t alternate)> setInterface;
  // The halt-endpoint procedure for one bulk or interrupt endpoint.
  std::function<RETURN_CODE(uint8_t endpointAddress)> haltEndpointTest;
};

// The walk of TD 9.4 from the first interface descriptor on (the bandwidth
// check before it belongs to the export).
KX_EXPORT void CheckInterfaces(CheckLog& log, TestStatusWord& status, std::span<const uint8_t> configuration,
                               const InterfaceTestServices& services);

// ---- TD 9.5 and TD 9.6 endpoint descriptors and companions ----

KX_EXPORT const char* TransferTypeName(uint8_t bmAttributes);
// Returns 0 when every check passed, 0x80000000 otherwise.
KX_EXPORT RETURN_CODE CheckEndpointDescriptor(CheckLog& log, const DescriptorView& endpoint, uint8_t interfaceClass,
                                              const DescriptorView* companion);
KX_EXPORT void CheckEndpointCompanion(CheckLog& log, TestStatusWord& status, const DescriptorView& endpoint,
                                      const DescriptorView* companion, uint16_t bcdUSB);

enum class EndpointTest { Descriptor, Companion };
// The common walk of TD 9.5 and TD 9.6 over a configuration set.
KX_EXPORT void WalkEndpoints(CheckLog& log, TestStatusWord& status, std::span<const uint8_t> configuration,
                             EndpointTest test, uint16_t bcdUSB);

// ---- TD 9.10 and TD 9.11 ----

inline constexpr uint8_t kInvalidDescriptorType = 254;
inline constexpr uint8_t kInvalidFeatureSelector = 47;
// Logs the answer to GET_DESCRIPTOR of the invalid type; true for a STALL.
KX_EXPORT bool CheckBadDescriptorAnswer(CheckLog& log, RETURN_CODE result);
// Logs the answer to SET_FEATURE (set) or CLEAR_FEATURE of the invalid selector.
KX_EXPORT bool CheckBadFeatureAnswer(CheckLog& log, bool set, RETURN_CODE result);

// ---- TD 9.13 set configuration ----

// The smallest configuration value from 1 to 254 that none of the values
// taken (0 always counts as taken) uses; nothing when every value is used.
// A value of 255 is marked like any other.
KX_EXPORT std::optional<uint8_t> SmallestUnusedConfigurationValue(std::span<const uint8_t> values);

struct SetConfigurationServices {
  // SET_CONFIGURATION with its own request and read-back lines; with
  // stallExpected it returns 0x80004008 when the device stalled.
  std::function<RETURN_CODE(uint8_t value, bool stallExpected)> setConfiguration;
  std::function<RETURN_CODE(uint8_t& value)> getConfiguration;
  std::function<RETURN_CODE(uint8_t index, uint8_t& value)> configValueForIndex;
  std::function<TEST_STATUS(uint8_t& count)> numberOfConfigurations;
  // Records the device's state (1 addressed, 2 configured) in the rig.
  std::function<void(uint8_t state)> recordState;
};

// The sequence of TD 9.13 for a device in the addressed state.
// `configuredValue` is the configuration value the set-up found for the
// index; the sequence reads it again and keeps it when that read fails.
KX_EXPORT void RunSetConfigurationSequence(CheckLog& log, uint8_t configurationIndex, uint8_t configuredValue,
                                           const SetConfigurationServices& services);

// ---- TD 9.30 configuration summary ----

struct FunctionSignature {
  uint8_t cls = 0;
  uint8_t subClass = 0;
  uint8_t protocol = 0;
  bool operator==(const FunctionSignature&) const = default;
};
KX_EXPORT std::string FormatFunctionSignature(const FunctionSignature& signature);
// The signature of a function from its first descriptor; throws
// KXRunTimeException for a first descriptor that is neither an association
// nor an interface descriptor.
KX_EXPORT FunctionSignature SignatureOfFunction(std::span<const uint8_t> function);

struct SummaryCheckServices {
  uint8_t numConfigurations = 0;
  // The function signatures of a configuration index (empty when it cannot be read).
  std::function<std::vector<FunctionSignature>(uint8_t index)> functionSignatures;
};

// Steps from the count of summaries on: `summaries` are the Configuration
// Summary descriptors of the BOS set in order.
KX_EXPORT void CheckConfigurationSummaries(CheckLog& log, const std::vector<std::span<const uint8_t>>& summaries,
                                           const SummaryCheckServices& services);

// ---- TD 9.28 SuperSpeedPlus isochronous endpoint companions ----

// What the limits of TD 9.28 derive from the device's speed (_USB_DEVICE_SPEED).
struct IsochLaneLimits {
  uint32_t lanes = 1;
  uint32_t mantissa = 5;     // lane speed mantissa in Gb/s
  uint32_t maxIsoch = 0;     // the largest dwBytesPerInterval allowed
};
KX_EXPORT IsochLaneLimits IsochLimitsForSpeed(uint32_t speed);

struct PlusCompanionCheckServices {
  uint32_t speed = 3;   // _USB_DEVICE_SPEED of the device
  uint16_t bcdUSB = 0;  // the device's release number
  // The highest speed the device's BOS declares (4 for SuperSpeedPlus);
  // asked only for a SuperSpeedPlus companion on a USB 3.1 or later device.
  std::function<uint32_t()> maxSpeedSupported;
};

// The walk of TD 9.28 over a configuration set: where SuperSpeedPlus
// Isochronous Endpoint Companion descriptors appear and what they hold.
KX_EXPORT void CheckPlusIsochCompanions(CheckLog& log, TestStatusWord& status, std::span<const uint8_t> configuration,
                                        const PlusCompanionCheckServices& services);

// ---- TD 9.29 sublink speed device notifications ----

// Words 1 and 2 of a device notification packet as the test stack hands it
// over: the header (sub type, notification type, TPF) and the sublink speed
// attribute.
struct SublinkNotification {
  uint32_t header = 0;
  uint32_t attribute = 0;
};

// The lane-count field and lane speed mantissa a device at this speed
// (_USB_DEVICE_SPEED) reports in its notifications.
struct SublinkExpectation {
  uint32_t laneCount = 0;
  uint32_t mantissa = 10;
};
KX_EXPORT SublinkExpectation SublinkExpectationForSpeed(uint32_t speed);

// Checks what arrived after the device was addressed: the receive
// notification, then the transmit one (which counts only after the first).
// Returns the bits to collect into the test's result code: 0x80000000 for a
// finding.
KX_EXPORT RETURN_CODE CheckSublinkSpeedNotifications(CheckLog& log, uint32_t speed,
                                                     const std::optional<SublinkNotification>& rx,
                                                     const std::optional<SublinkNotification>& tx);

}  // namespace ssdev
