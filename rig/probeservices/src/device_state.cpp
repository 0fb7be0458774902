// Starting a test with the device under test in a requested state, the state
// changes themselves, and finding the device again after a reset or a
// re-enumeration of the bus.
#include "probeservices/device_state.h"

#include "probeservices/xhci_helper.h"

#include "log_lines.h"
#include "result_codes.h"

#include <benchcore/UserInput.h>
#include <corekit/exceptions.h>
#include <desckit/debug_caps.h>
#include <platform/clock.h>
#include <rigservices/device.h>
#include <rigservices/device_node.h>
#include <rigservices/hub_device.h>
#include <rigservices/port.h>
#include <rigservices/test_device.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_interface.h>

#include <cctype>
#include <string>

using namespace probeservices;
using namespace rigservices;

namespace {

// Brings the device under test into the state a test asks for, and finds it again after a reset or
// re-enumeration has replaced its object. The chapter 9, chapter 10 and link start methods check
// the context, start the test, look up a configuration value where one is needed and leave the
// change to KXDevice_InitializeDeviceState, which runs KeepState or ChangeState. The helper's
// device pointer is the shared state: the re-enumerating methods put a new object there, so a
// CDevice pointer fetched earlier must not be used after them. CheckIfDeviceIsAlive joins both
// halves by recovering a device that does not answer.
constexpr RETURN_CODE kPortStatusClear = 0x2001;
constexpr tagFW_HUB_PORT_FEATURE_SELECTOR kPortResetSelector = static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(4);
// With kResetPollMs this bounds the wait for the end of a port reset to 20 * 10 = 200 ms.
constexpr uint32_t kResetPolls = 20;
constexpr uint32_t kResetPollMs = 10;
// Waited once after the polling, whether the reset bit cleared or the polls ran out.
constexpr uint32_t kAfterResetMs = 50;
constexpr uint32_t kAfterAddressMs = 10;

// Tags of the USB 3 assertion catalogue.
constexpr auto kTagConfigured = static_cast<USB3_Assertion_Tags>(14);       // USB3 9.1.1.1
constexpr auto kTagStateChange = static_cast<USB3_Assertion_Tags>(15);      // USB3 9.1.1.2
constexpr auto kTagSpeed = static_cast<USB3_Assertion_Tags>(16);            // USB3 9.1.1.3.1
constexpr auto kTagConfigValue = static_cast<USB3_Assertion_Tags>(52);      // USB3 9.3.1
constexpr auto kTagHalt = static_cast<USB3_Assertion_Tags>(54);             // USB3 9.4.2
constexpr auto kTagGetDescriptor = static_cast<USB3_Assertion_Tags>(65);    // USB3 9.4.3.2
constexpr auto kTagConfigDescriptor = static_cast<USB3_Assertion_Tags>(69); // USB3 9.4.3.6
constexpr auto kTagGetStatus = static_cast<USB3_Assertion_Tags>(103);       // USB3 9.4.5.25

// A plain WARNING passes by equality. Any other status is read as a set of bits: it needs SUCCESS
// or INFO and must carry neither ABORT nor FAIL, so SUCCESS together with FAIL is refused.
bool Usable(TEST_STATUS status) {
  if (status == TEST_STATUS_WARNING) return true;
  return (status & (TEST_STATUS_SUCCESS | TEST_STATUS_INFO)) != 0 &&
         (status & (TEST_STATUS_ABORT | TEST_STATUS_FAIL)) == 0;
}

// Leaves the verdict to ReturnCodeAcceptable. Some methods below test the sign of the code
// instead, so the two forms should not be swapped without a look at the codes involved.
bool Failing(RETURN_CODE code) { return !ReturnCodeAcceptable(code); }
bool IsEnhanced(_USB_DEVICE_SPEED speed) { return speed >= 3 && speed <= 6; }

// These three tags belong together: they are logged when the configuration value for an index
// cannot be read.
void LogConfigValueAssertions(CXhciHelper& helper) {
  helper.LogAssertUSB3(kTagConfigured);
  helper.LogAssertUSB3(kTagConfigValue);
  helper.LogAssertUSB3(kTagConfigDescriptor);
}

// SET_CONFIGURATION (when the value changes) and, for a hub at Enhanced
// SuperSpeed, SET_HUB_DEPTH; the codes are combined.
RETURN_CODE ApplyConfiguration(CXhciHelper& helper, CDevice& device, uint8_t value, _USB_DEVICE_SPEED speed) {
  // The configuration goes first because USB 3 defines a hub's answer to SET_HUB_DEPTH for the
  // configured state.
  RETURN_CODE result = helper.SetUserConfiguration(value, false);
  if (device.IsHubDevice() && IsEnhanced(speed)) {
    CDeviceNode* node = device.GetDeviceNode();
    // The depth in the topology node is preferred; the device's own figure serves when it has no
    // node. The OR keeps the sign bit of either code, so a negative result of one request is not
    // hidden by a good result of the other.
    result |= device.SetHubDepth(node != nullptr ? node->m_Depth : device.GetHubDepth());
  }
  return result;
}

RETURN_CODE AddressDevice(CXhciHelper& helper, _USB_DEVICE_SPEED speed) {
  const RETURN_CODE r = helper.SetDeviceAddressedState();
  // The pause applies to speeds below 3 and also follows a failed call; the caller sees the code
  // of the address step either way.
  if (speed < 3) kx::platform::SleepMs(kAfterAddressMs);
  return r;
}

// Parent-port reset, the wait for its end, then the default state of the slot.
RETURN_CODE ResetToDefault(CXhciHelper& helper, CDevice& device) {
  CXhciTestServices* services = helper.GetTestServices();
  CPort* port = services != nullptr ? services->GetParentPortForDevice(&device) : nullptr;
  // A port that cannot be found gets a failure code and leaves by the same exit as a failed reset,
  // so port is not null in the polling below.
  const RETURN_CODE reset = port != nullptr ? port->Reset(false) : kGeneralFailure;
  if (Failing(reset)) {
    LogLine(helper.Log(), TEST_STATUS_ABORT, nullptr, "Resetting the Device's Parent Port Failed.");
    return reset;
  }
  // Each round sleeps before it looks, so the earliest exit is after 10 ms. Running out of polls
  // is not an error here: the code goes on to the same wait and state change.
  for (uint32_t poll = 0; poll < kResetPolls; ++poll) {
    kx::platform::SleepMs(kResetPollMs);
    if (port->GetPortStatusBitState(kPortResetSelector) == kPortStatusClear) break;
  }
  kx::platform::SleepMs(kAfterResetMs);
  // The bus reset has put the device itself back to its default state; this step brings the
  // controller's slot into line and sets the stored address to 0.
  return helper.SetDeviceToDefaultState();
}

// Called when current and target differ. The result passed in is what the caller gets back when no
// branch applies, as for a current state that is none of the three named here.
RETURN_CODE ChangeState(CXhciHelper& helper, CDevice& device, uint8_t current, tagKX_DEVICE_STATE target,
                        uint8_t value, _USB_DEVICE_SPEED speed, RETURN_CODE result) {
  KXLogger* logger = helper.Log();
  switch (target) {
    case KX_DEVICE_STATE_CONFIGURED:
      // A device in the default state has no address yet and must get one before it can be
      // configured. If that fails, no configuration is tried.
      if (current == KX_DEVICE_STATE_DEFAULT) {
        result = AddressDevice(helper, speed);
        if (Failing(result)) return result;
      } else if (current == KX_DEVICE_STATE_ADDRESSED) {
        result = 0;
      }
      // In SET_CONFIGURATION the value 0 means "not configured", so it cannot lead to this state.
      // The test comes after the address step: a device that was in the default state is already
      // addressed when 0 is refused.
      if (value == 0) {
        LogLine(logger, TEST_STATUS_ABORT, nullptr,
                "Invalid configuration value to set device into configured state : %x\n", value);
        return kGeneralFailure;
      }
      if (value != device.GetSavedConfigValue()) result = ApplyConfiguration(helper, device, value, speed);
      return result;
    case KX_DEVICE_STATE_ADDRESSED:
      // SET_CONFIGURATION with value 0 takes a configured device back to the addressed state,
      // without a reset.
      if (current == KX_DEVICE_STATE_CONFIGURED) return helper.SetUserConfiguration(0, false);
      if (current == KX_DEVICE_STATE_DEFAULT) return AddressDevice(helper, speed);
      return result;
    case KX_DEVICE_STATE_DEFAULT:
      // A configured device is first taken out of its configuration, and a failure there stops the
      // change before the port is reset. An addressed device goes straight to the reset.
      if (current == KX_DEVICE_STATE_CONFIGURED) {
        result = helper.SetUserConfiguration(0, false);
        if (Failing(result)) return result;
      }
      return ResetToDefault(helper, device);
    default:
      return result;
  }
}

// Runs when the device is already in the target state. For the default and addressed states
// nothing is left to do; a configured device may still have the wrong configuration, so its value
// is compared.
RETURN_CODE KeepState(CXhciHelper& helper, CDevice& device, tagKX_DEVICE_STATE target, uint8_t value,
                      _USB_DEVICE_SPEED speed) {
  KXLogger* logger = helper.Log();
  LogLineAt(logger, TEST_STATUS_INFO, KX_VERBOSITY_VERBOSE, nullptr,
            "Already in %s device state: don't need to change it.", CXhciHelper::GetDeviceStateName(target));
  if (target != KX_DEVICE_STATE_CONFIGURED) return 0;
  if (value == 0) {
    LogLine(logger, TEST_STATUS_ABORT, nullptr,
            "Invalid configuration value to set device into configured state: 0x%02X.", value);
    return kGeneralFailure;
  }
  // Read before the request so that the log line can show the old value. With 0x01 saved and 0x02
  // wanted, a request for 0x02 is sent and the line shows 0x01 as old and 0x02 as new.
  const uint8_t saved = device.GetSavedConfigValue();
  if (value == saved) {
    LogLineAt(logger, TEST_STATUS_INFO, KX_VERBOSITY_VERBOSE, nullptr,
              "Don't need to change configuration: setter: 0x%02X.", value);
    return 0;
  }
  RETURN_CODE result = helper.SetUserConfiguration(value, false);
  LogLineAt(logger, TEST_STATUS_INFO, KX_VERBOSITY_VERBOSE, nullptr,
            "Changing configuration: old config setter: 0x%02X, new config setter: 0x%02X.", saved, value);
  if (device.IsHubDevice() && IsEnhanced(speed)) {
    CDeviceNode* node = device.GetDeviceNode();
    // A hub needs its depth again with the new configuration, as in ApplyConfiguration, and the OR
    // keeps a failure of either request visible.
    result |= device.SetHubDepth(node != nullptr ? node->m_Depth : device.GetHubDepth());
  }
  return result;
}

// The interface the device's slot lives on: the current controller's.
CTSInterface* SlotInterface(CXhciHelper& helper, CDevice& device) {
  if (CXhciTestServices* services = helper.GetTestServices()) {
    try {
      // GetTSInterface can throw. The exception is swallowed on purpose, so that case ends like
      // the one without test services, at the device's own interface. Callers still test the
      // result for null.
      return services->GetTSInterface();
    } catch (const KXRunTimeException&) {
    }
  }
  return device.GetInterface();
}

// Adds a colon unless the name already ends in punctuation: "Configuration Index" becomes
// "Configuration Index:", and an empty name becomes ":". The cast is needed because ispunct is
// undefined for negative char values.
std::string PromptText(const char* name) {
  std::string text = name;
  if (text.empty() || !std::ispunct(static_cast<unsigned char>(text.back()))) text += ":";
  return text;
}

}  // namespace

// On entry *value holds the default. If there is no input object or the query fails, a warning
// names the number in use. The return value is 0 in either case, so it does not tell whether the
// user typed something.
RETURN_CODE KXDevice_GetIntegerValue(KXLogger* logger, CUserInput* input, unsigned int* value, const char* name,
                                     unsigned int maximum, bool hex) {
  const std::string safeName = name != nullptr ? name : "";
  const bool endsInPunctuation =
      !safeName.empty() && std::ispunct(static_cast<unsigned char>(safeName.back())) != 0;
  const std::string prompt = PromptText(safeName.c_str());
  // The closing period depends on the ending: a name read in hex gets " in hex." and a plain name
  // gets ".", while a decimal name that ends in punctuation such as "?" gets nothing added.
  const std::string title = Format("Debug Mode : Enter %s%s%s", safeName.c_str(), hex ? " in hex" : "",
                                   hex || !endsInPunctuation ? "." : "");
  const RETURN_CODE r = input == nullptr ? kNullPointer
                                         : input->DebugGetInteger(title.c_str(), prompt.c_str(), value, hex,
                                                                  0xFFFFFFFFu, nullptr, maximum, 0, nullptr);
  if (r < 0)
    LogLine(logger, TEST_STATUS_WARNING, nullptr, "User did not select a number: using default value: 0x%x.",
            value != nullptr ? *value : 0u);
  return 0;
}

RETURN_CODE KXDevice_DebugModeGetValueBYTE(KXLogger* logger, CUserInput* input, unsigned char* value,
                                           const char* name, bool hex) {
  // The query works on an unsigned int, so the byte is widened, offered as the default and
  // narrowed again. The maximum of 255 passed along is what lets the answer fit into the byte.
  unsigned int wide = value != nullptr ? *value : 0u;
  KXDevice_GetIntegerValue(logger, input, &wide, name, 255, hex);
  if (value != nullptr) *value = static_cast<unsigned char>(wide);
  return 0;
}

RETURN_CODE KXDevice_DebugModeGetValueULONG(KXLogger* logger, CUserInput* input, unsigned int* value,
                                            const char* name, bool hex) {
  return KXDevice_GetIntegerValue(logger, input, value, name, 0xFFFFFFFFu, hex);
}

// Needs a helper whose context holds a device with a readable speed; otherwise it fails before a
// state is changed. The current state selects KeepState or ChangeState.
RETURN_CODE KXDevice_InitializeDeviceState(CXhciHelper* helper, tagKX_DEVICE_STATE target,
                                           unsigned char configValue) {
  if (helper == nullptr || helper->GetPIO() == nullptr) return kGeneralFailure;
  CDevice* device = helper->GetPIO()->pDevice;
  if (device == nullptr) return kGeneralFailure;
  const uint8_t current = device->GetDeviceState();
  _USB_DEVICE_SPEED speed{};
  // This code is kept: ChangeState gets it as its start value and returns it when none of its
  // branches applies.
  RETURN_CODE result = device->GetDeviceSpeed(&speed);
  if (result < 0) return kGeneralFailure;
  KXLogger* logger = helper->Log();
  LogLineAt(logger, TEST_STATUS_INFO, KX_VERBOSITY_VERBOSE, nullptr, "Device is operating at %s.", SpeedName(speed));
  if (current == target) {
    result = KeepState(*helper, *device, target, configValue, speed);
  } else {
    LogLineAt(logger, TEST_STATUS_INFO, KX_VERBOSITY_VERBOSE, nullptr, "Changing device states from %s to %s.",
              CXhciHelper::GetDeviceStateName(static_cast<tagKX_DEVICE_STATE>(current)),
              CXhciHelper::GetDeviceStateName(target));
    result = ChangeState(*helper, *device, current, target, configValue, speed, result);
  }
  // On failure the target is not recorded, so the device object does not claim a state that was
  // not reached.
  if (Failing(result)) return result;
  // The procedures may have replaced the device under test meanwhile: record
  // the state on the device they left in the context.
  if (CDevice* now = helper->GetPIO()->pDevice) now->SetDeviceState(target);
  return result;
}

// ---------------------------------------------------------------------------
// Test start procedures.

RETURN_CODE CXhciHelper::InitializeChapter9Tests(uint8_t* configIndex, uint8_t* configValue, tagKX_DEVICE_STATE state,
                                                 const char* title, tagTS_DEVICE_TYPE type, uint16_t* bytesToCheck) {
  // Entry point for a check by device type. The speed passed as 0 is a filler, since byType being
  // true keeps it from being read.
  return InitializeChapter9Tests(configIndex, configValue, state, title, bytesToCheck, true, type,
                                 static_cast<_USB_DEVICE_SPEED>(0));
}

RETURN_CODE CXhciHelper::InitializeChapter9Tests(uint8_t* configIndex, uint8_t* configValue, tagKX_DEVICE_STATE state,
                                                 const char* title, _USB_DEVICE_SPEED speed, uint16_t* bytesToCheck) {
  // Entry point for a check by exact speed. Here the device type is the filler, as byType is
  // false.
  return InitializeChapter9Tests(configIndex, configValue, state, title, bytesToCheck, false,
                                 CXhciTestServices::kAnyDevice, speed);
}

// The common body of the two overloads. The order is fixed: pointers, questions to the user, start
// of the test, speed, configuration value, state change. Later steps rely on the earlier ones, and
// a failure ends the sequence with its code.
RETURN_CODE CXhciHelper::InitializeChapter9Tests(uint8_t* configIndex, uint8_t* configValue, tagKX_DEVICE_STATE state,
                                                 const char* title, uint16_t* bytesToCheck, bool byType,
                                                 tagTS_DEVICE_TYPE type, _USB_DEVICE_SPEED speed) {
  // Checked ahead of StartTest, so a call with unusable pointers returns without having started a
  // test.
  if (!Usable(ValidatePointers())) return kAborted;
  uint8_t indexStore = 0, valueStore = 0;
  // Both output pointers are optional: without them the work goes on in local variables that start
  // at 0. Given pointers are read as well as written, as the caller's index is the default offered
  // to the user.
  uint8_t& index = configIndex != nullptr ? *configIndex : indexStore;
  uint8_t& value = configValue != nullptr ? *configValue : valueStore;
  const char* safeTitle = title != nullptr ? title : "";
  std::string name = Format("%s - Device State %s", safeTitle, DeviceStateTitle(state));
  // The index is asked for before the test starts because it becomes part of the test's name, for
  // example "(Configuration Index 0x01)". Other states need no index and keep the short name.
  if (state == KX_DEVICE_STATE_CONFIGURED) {
    unsigned int answer = index;
    KXDevice_GetIntegerValue(Log(), UserInput(), &answer, "Configuration Index", 255, false);
    index = static_cast<uint8_t>(answer);
    name = Format("%s (Configuration Index 0x%02X) - Device State %s", safeTitle, index, "Configured");
  }
  // The count is in and out: the caller's number is the default, and the number in use is written
  // back and logged.
  if (bytesToCheck != nullptr) {
    unsigned int answer = *bytesToCheck;
    if (KXDevice_GetIntegerValue(Log(), UserInput(), &answer, "No. of bytes to check", 0xFFFFFFFFu, false) < 0) {
      LogLine(Log(), TEST_STATUS_ABORT, nullptr, "Number of bytes to check not provided.");
      return kAborted;
    }
    *bytesToCheck = static_cast<uint16_t>(answer);
    LogLine(Log(), TEST_STATUS_INFO, nullptr, "Number of bytes to check: %u", static_cast<unsigned>(*bytesToCheck));
  }
  StartTest(name.c_str());
  LogLineAt(Log(), TEST_STATUS_INFO, byType ? KX_VERBOSITY_VERBOSE : KX_VERBOSITY_NORMAL, nullptr,
            "Device is operating at %s.", SpeedName(SafeGetUsbDeviceSpeed(nullptr)));
  // The argument's type picks the overload of IsCorrectDeviceSpeed. Both log the mismatch in
  // detail because log is true; the line here adds what was expected, and the speed assertion
  // follows.
  if (byType ? !IsCorrectDeviceSpeed(type, true) : !IsCorrectDeviceSpeed(speed, true)) {
    // By type, the line names the device type that was expected.
    LogLine(Log(), TEST_STATUS_ERROR, nullptr, "Device is not operating at %s speed (%s expected).",
            byType ? "correct" : "expected", byType ? DeviceTypeName(type) : SpeedName(speed));
    LogAssertUSB3(kTagSpeed);
    return kAborted;
  }
  // Without USB there is no device to configure, so the start succeeds here and *configValue keeps
  // what it held.
  if (DebugCapNoUsb()) return 0;
  if (state == KX_DEVICE_STATE_CONFIGURED) {
    // The index is only a position among the configurations; the request needs the value from that
    // configuration's descriptor. Index 0 may well have the value 1, so the two must not be mixed
    // up.
    if (const RETURN_CODE r = GetConfigValueForConfigIndex(index, &value); Failing(r)) {
      LogLine(Log(), TEST_STATUS_ERROR, nullptr,
              "Could not get Configuration Value for Configuration Index 0x%02X. (Status = 0x%08X)", index, r);
      LogConfigValueAssertions(*this);
      return r;
    }
    LogLine(Log(), TEST_STATUS_INFO, nullptr, "Configuration Index 0x%02X has a Configuration Value of %d.", index,
            value);
  }
  // The value matters for the configured state alone; for the other targets it is handed on but
  // not read.
  if (const RETURN_CODE r = KXDevice_InitializeDeviceState(this, state, value); Failing(r)) {
    LogLine(Log(), TEST_STATUS_ERROR, nullptr, "Failed to initialize the device to the %s state.",
            DeviceStateTitle(state));
    LogAssertUSB3(kTagStateChange);
    return r;
  }
  if (state == KX_DEVICE_STATE_CONFIGURED)
    LogLine(Log(), TEST_STATUS_INFO, nullptr, "Initialized the device to the %s state with Configuration Value %d.\n\n",
            "Configured", value);
  else
    LogLine(Log(), TEST_STATUS_INFO, nullptr, "Initialized the device to the %s state.\n\n", DeviceStateTitle(state));
  return 0;
}

// A helper without context or device gives false without a log line, even when log is true; the
// mismatch text is written when there is a device to compare.
bool CXhciHelper::IsCorrectDeviceSpeed(_USB_DEVICE_SPEED expected, bool log) {
  if (GetPIO() == nullptr || GetDevice() == nullptr) return false;
  const _USB_DEVICE_SPEED actual = SafeGetUsbDeviceSpeed(nullptr);
  if (actual == expected) return true;
  if (log)
    LogLine(Log(), TEST_STATUS_ABORT, nullptr,
            "Device Speed mis-match!  \n     Expected Speed: %s\n     Actual Speed: %s\n", SpeedName(expected),
            SpeedName(actual));
  return false;
}

// Where USB is required and no device is present, the answer is true for an expected type of 0 and
// false for the others. Otherwise kAnyDevice accepts each type, and DoesDeviceTypeMatch decides
// for the rest.
bool CXhciHelper::IsCorrectDeviceSpeed(tagTS_DEVICE_TYPE expected, bool log) {
  if (DebugCapRequiresUsb() && (GetPIO() == nullptr || GetDevice() == nullptr)) return expected == 0;
  const tagTS_DEVICE_TYPE actual = SafeGetUsbDeviceType(nullptr);
  if (expected == CXhciTestServices::kAnyDevice || CXhciTestServices::DoesDeviceTypeMatch(expected, actual))
    return true;
  if (log)
    LogLine(Log(), TEST_STATUS_ABORT, nullptr,
            "Device Type mis-match:\n     Expected Type: %s\n     Actual Type: %s\nCannot run selected test.",
            DeviceTypeName(expected), DeviceTypeName(actual));
  return false;
}

// Works like the chapter 9 start but asks the user nothing: it accepts speeds 3 to 6 and uses
// configuration index 0. A failed state change comes back as kGeneralFailure, so the detailed code
// is not passed on.
RETURN_CODE CXhciHelper::InitializeChapter10Tests(uint8_t* configValue, tagKX_DEVICE_STATE state, const char* title) {
  if (!Usable(ValidatePointers())) return kAborted;
  uint8_t valueStore = 0;
  uint8_t& value = configValue != nullptr ? *configValue : valueStore;
  StartTest(Format("%s - Device State %s", title != nullptr ? title : "", DeviceStateTitle(state)).c_str());
  const _USB_DEVICE_SPEED speed = SafeGetUsbDeviceSpeed(nullptr);
  // Comes after StartTest, so the error and the speed assertion are logged within the started
  // test.
  if (!IsEnhanced(speed)) {
    LogLine(Log(), TEST_STATUS_ERROR, nullptr, "Device is not operating at SuperSpeed or SuperSpeedPlus.");
    LogAssertUSB3(kTagSpeed);
    return kAborted;
  }
  LogLine(Log(), TEST_STATUS_INFO, nullptr, "Device is operating at SuperSpeed or above.");
  if (state == KX_DEVICE_STATE_CONFIGURED) {
    if (const RETURN_CODE r = GetConfigValueForConfigIndex(0, &value); Failing(r)) {
      LogLine(Log(), TEST_STATUS_ERROR, nullptr, "Could not get Configuration Value for Configuration Index 0x00.");
      LogConfigValueAssertions(*this);
      return r;
    }
    LogLine(Log(), TEST_STATUS_INFO, nullptr, "Configuration Index 0 has a Configuration Value of %d\n", value);
  }
  if (Failing(KXDevice_InitializeDeviceState(this, state, value))) {
    LogLine(Log(), TEST_STATUS_INFO, nullptr, "Failed Initializing the device to the %s state\n",
            DeviceStateTitle(state));
    LogAssertUSB3(kTagStateChange);
    return kGeneralFailure;
  }
  if (state == KX_DEVICE_STATE_CONFIGURED) {
    LogLine(Log(), TEST_STATUS_INFO, nullptr, "Initializing the device to the %s state with Configuration Value %d\n\n",
            "Configured", value);
    // The device is fetched again because the state change may have put another object into the
    // context. The value is stored on the object that is there now.
    if (CDevice* device = GetDevice()) device->SaveConfigValue(value);
  } else {
    LogLine(Log(), TEST_STATUS_INFO, nullptr, "Initializing the device to the %s state", DeviceStateTitle(state));
  }
  return 0;
}

RETURN_CODE CXhciHelper::InitializeLinkOrTypeCFunctionalTests(const char* title) {
  // This check allows a context without a device, unlike the one in the chapter 9 and 10 starts.
  if (!Usable(ValidatePointersDUTOptional())) return kAborted;
  StartTest(title != nullptr ? title : "");
  // With no device, as when the host port was chosen for the test, there is nothing to configure:
  // the test is started and the result is success.
  if (GetPIO() == nullptr || GetDevice() == nullptr) return 0;
  uint8_t value = 0;
  if (const RETURN_CODE r = GetConfigValueForConfigIndex(0, &value); Failing(r)) {
    LogLine(Log(), TEST_STATUS_ERROR, nullptr, "Could not get Configuration Value for Configuration Index 0x00.");
    LogConfigValueAssertions(*this);
    return r;
  }
  LogLine(Log(), TEST_STATUS_INFO, nullptr, "Configuration Index 0 has a Configuration Value of %d\n", value);
  if (Failing(KXDevice_InitializeDeviceState(this, KX_DEVICE_STATE_CONFIGURED, value))) {
    LogLine(Log(), TEST_STATUS_INFO, nullptr, "Failed Initializing the device to the %s state\n", "Configured");
    LogAssertUSB3(kTagStateChange);
    return kGeneralFailure;
  }
  LogLine(Log(), TEST_STATUS_INFO, nullptr, "Initializing the hub to the %s state", "Configured");
  return 0;
}

// Asks the device two questions, its endpoint 0 status and its device descriptor, and tries a
// recovery after each bad answer. The return value 0 therefore means that the device answered or
// was brought back, not that it had no trouble.
RETURN_CODE CXhciHelper::CheckIfDeviceIsAlive(uint8_t configIndex) {
  LogLine(Log(), TEST_STATUS_INFO, nullptr, "Checking whether Device Under Test is still functioning correctly.");
  LogLineAt(Log(), TEST_STATUS_INFO, KX_VERBOSITY_VERBOSE, nullptr, "Sending a GetStatus request for Endpoint Index 0.");
  CDevice* device = GetDevice();
  uint16_t status = 0;
  // Endpoint status is two bytes long, which fits the uint16_t it is read into. A null device
  // counts as a failed request and takes the same recovery path.
  const RETURN_CODE get = device != nullptr ? device->GetStatus(static_cast<tagTS_RECIPIENT>(2), 0, 2, &status)
                                            : kGeneralFailure;
  if (Failing(get)) {
    LogLine(Log(), TEST_STATUS_ERROR, nullptr, "GetStatus request to Endpoint Index 0 did not succeed. (Status = 0x%08X)",
            get);
    LogAssertUSB3(kTagGetStatus);
    if (Failing(RecoverDevice(configIndex))) return kGeneralFailure;
  } else {
    LogLineAt(Log(), TEST_STATUS_INFO, KX_VERBOSITY_VERBOSE, nullptr,
              "The device responded correctly with the status 0x%08X.", get);
    // Bit 0 of an endpoint's status is the Halt feature: 0x0001 leads to a recovery although the
    // request itself succeeded, and 0x0000 goes on to the descriptor.
    if ((status & 1) != 0) {
      LogLine(Log(), TEST_STATUS_INFO, nullptr, "GetStatus returned that Endpoint 0 has the Halt feature set.");
      LogAssertUSB3(kTagHalt);
      if (const RETURN_CODE r = RecoverDevice(configIndex); Failing(r)) {
        LogLine(Log(), TEST_STATUS_ERROR, nullptr, "Unable to recover device. (Status = 0x%08X", r);
        return kGeneralFailure;
      }
    }
  }
  LogLineAt(Log(), TEST_STATUS_INFO, KX_VERBOSITY_VERBOSE, nullptr,
            "Sending a GetDescriptor request with the valid Descriptor type 0x%02X (Device).", 1);
  _USB_DEVICE_DESCRIPTOR descriptor{};
  // Asked through the helper and not through the local device pointer, because a recovery above
  // has replaced the object that pointer was read from.
  if (const RETURN_CODE r = GetDeviceDescriptor(descriptor); Failing(r)) {
    LogLine(Log(), TEST_STATUS_ERROR, nullptr, "GetDescriptor(Device) request failed. (Status = 0x%08X)", r);
    LogAssertUSB3(kTagGetDescriptor);
    // A successful recovery is enough here; the descriptor is not requested a second time.
    if (Failing(RecoverDevice(configIndex))) return kGeneralFailure;
  } else {
    LogLineAt(Log(), TEST_STATUS_INFO, KX_VERBOSITY_VERBOSE, nullptr,
              "The device responded correctly with the Device Descriptor\n");
  }
  LogLine(Log(), TEST_STATUS_INFO, nullptr, "Device Under Test is functioning correctly.");
  return 0;
}

// ---------------------------------------------------------------------------
// State changes of the slot and the root port.

RETURN_CODE CXhciHelper::SetDeviceToDefaultState() {
  CDevice* device = GetDevice();
  if (device == nullptr) {
    LogLine(Log(), TEST_STATUS_ABORT, nullptr, "SetDeviceToDefaultState:  no device found\n");
    return kGeneralFailure;
  }
  CTSInterface* iface = SlotInterface(*this, *device);
  const RETURN_CODE r = iface != nullptr ? iface->SetDefaultDeviceState(device->GetSlotID()) : kGeneralFailure;
  // A device in the default state answers at address 0, so the stored address follows once the
  // slot change has succeeded. After a failure the old address is kept.
  if (r >= 0) device->SetAddressRaw(0);
  return r;
}

RETURN_CODE CXhciHelper::SetDeviceAddressedState() {
  CDevice* device = GetDevice();
  if (device == nullptr) {
    LogLine(Log(), TEST_STATUS_ERROR, nullptr, "SetDeviceAddressedState:  NULL device.");
    return kGeneralFailure;
  }
  CTSInterface* iface = SlotInterface(*this, *device);
  uint8_t address = 0;
  // The interface writes the assigned address into the local variable, and the device object takes
  // it over when the code is acceptable. A failed call leaves the stored address alone.
  const RETURN_CODE r = iface != nullptr ? iface->EnumerateSetAddress(device->GetSlotID(), &address) : kGeneralFailure;
  if (ReturnCodeAcceptable(r))
    device->SetAddressRaw(address);
  else
    LogLine(Log(), TEST_STATUS_ABORT, nullptr, "Couldn't set the device into the addressed state\n");
  return r;
}

RETURN_CODE CXhciHelper::ResetRootHubPort() {
  CDevice* device = GetDevice();
  if (device == nullptr) {
    LogLine(Log(), TEST_STATUS_ABORT, nullptr, "ResetRootHubPort:  no device found\n");
    return kGeneralFailure;
  }
  unsigned char port = 0;
  // At speeds 3 to 6 the port number comes from the physical parent hub, at other speeds from the
  // plain parent port query; the reset below takes whichever was read.
  if (IsEnhanced(SafeGetUsbDeviceSpeed(device)))
    device->GetPhysicalParentHubPort(&port);
  else
    device->GetParentHubPort(&port);
  CTSInterface* iface = SlotInterface(*this, *device);
  return iface != nullptr ? iface->ResetRootHubPort(port) : kGeneralFailure;
}

void CXhciHelper::CloseAllDUTEndPoints() {
  // The endpoints are closed through CTestDevice, so for another type of device, or for none, the
  // cast gives null and the call does nothing.
  if (auto* testDevice = dynamic_cast<CTestDevice*>(GetDevice())) testDevice->CloseAllEndPoints();
}

// ---------------------------------------------------------------------------
// Finding the device under test again.

CDevice* CXhciHelper::FindNewDeviceBelowPort(RETURN_CODE& status, CPort* port, uint8_t rootPort,
                                             uint32_t routeString, bool warmReset) {
  CXhciTestServices* services = GetTestServices();
  if (port == nullptr || services == nullptr) {
    status = kNullPointer;
    return nullptr;
  }
  // The re-enumeration replaces every device object below the port. When the
  // device under test hangs there, the helper (and the suite's context) must
  // not keep pointing at the freed object: it takes the device found again
  // at the same place, or none.
  CDevice* dut = GetDevice();
  const bool dutBelow = dut != nullptr && (services->GetParentPortForDevice(dut) == port ||
                                           services->GetRootPortForDevice(dut) == port);
  // The location is copied while the old object still exists; after ReEnumerate these two numbers
  // are all that is left to find the device by.
  const uint8_t dutRootPort = dutBelow ? dut->GetRhubPortNumber() : 0;
  const uint32_t dutRouteString = dutBelow ? dut->GetRouteString() : 0;
  if (dutBelow) SetDevice(nullptr);
  CDevice* found = port->ReEnumerate(true, &status, warmReset, false);
  // Done before the status is examined, so the early returns below also leave the helper with the
  // device found again or with none. If nothing was found, the pointer stays null from the step
  // above.
  if (dutBelow && found != nullptr) {
    services->BuildDeviceArray();
    SetDevice(services->FindDevice(dutRootPort, dutRouteString));
  }
  if (status < 0) {
    LogLine(Log(), TEST_STATUS_INFO, nullptr, "Port re-enumeration failed. (Status = 0x%08X)", status);
    return nullptr;
  }
  if (found == nullptr) {
    LogLine(Log(), TEST_STATUS_INFO, nullptr, "No device found below port after re-enumeration.");
    // The enumeration itself succeeded, so status would read as success; this code tells the
    // caller that nothing is attached.
    status = kNoDeviceAttached;
    return nullptr;
  }
  services->BuildDeviceArray();
  // Searches for the place the caller asked for, which need not be that of the device under test.
  // A null result here leaves status as it was, not negative, so callers must test the pointer as
  // well as the status.
  CDevice* atPlace = services->FindDevice(rootPort, routeString);
  if (atPlace == nullptr)
    LogLine(Log(), TEST_STATUS_INFO, nullptr,
            "Couldn't find device at specified location: Root Port: %u, Route String: 0x%05X.", rootPort, routeString);
  return atPlace;
}

CHubDevice* CXhciHelper::FindNewHubBelowPort(RETURN_CODE& status, CPort* port, uint8_t rootPort,
                                             uint32_t routeString, bool warmReset) {
  // A negative status has been logged by this call, so the next line returns without a second
  // message.
  CDevice* found = FindNewDeviceBelowPort(status, port, rootPort, routeString, warmReset);
  if (status < 0) return nullptr;
  auto* hub = dynamic_cast<CHubDevice*>(found);
  // The cast gives null for a device of another type and also when no device was found at the
  // place. Both get the same log line and a status of kNoDeviceAttached, so here a null result
  // comes with a changed status.
  if (hub == nullptr) {
    LogLine(Log(), TEST_STATUS_INFO, nullptr, "Device at specified location is not a hub: Root Port: %u, Route String: 0x%05X.",
            rootPort, routeString);
    status = kNoDeviceAttached;
  }
  return hub;
}

// The recovery step of CheckIfDeviceIsAlive: enumerates the whole tree, and on success the helper
// holds the new object in the configuration of the given index.
RETURN_CODE CXhciHelper::RecoverDevice(uint8_t configIndex) {
  const RETURN_CODE r = ReEnumerateAllAndFindDeviceAtRouteString(configIndex, TEST_STATUS_ERROR);
  if (Failing(r)) LogLine(Log(), TEST_STATUS_ABORT, nullptr, "Couldn't reenumerate device. (Status = 0x%08X)", r);
  return r;
}

RETURN_CODE CXhciHelper::ReEnumerateAllAndFindDeviceAtRouteString(uint8_t configIndex, TEST_STATUS failureStatus) {
  uint8_t rootPort = 0;
  uint32_t routeString = 0;
  // The root port and route string must be read before the pointer is dropped, since they are the
  // key for finding the device in the new tree.
  GetDeviceLocation(rootPort, routeString);
  // Dropped before the enumeration replaces the device objects. If a step up to the search fails,
  // the helper is left without a device and not with an outdated pointer.
  SetDevice(nullptr);
  CXhciTestServices* services = GetTestServices();
  if (services == nullptr) return kGeneralFailure;
  if (const RETURN_CODE r = services->Enumerate(); Failing(r)) {
    LogLine(Log(), failureStatus, nullptr,
            "ReEnumerateAllAndFindDeviceAtRouteString::Enumeration of tree failed: status=0x%x", r);
    PrintErrorDetail(r, failureStatus);
    return r;
  }
  CDevice* found = services->FindDevice(rootPort, routeString);
  if (found == nullptr) {
    LogLine(Log(), failureStatus, nullptr,
            "ReEnumerateAllAndFindDeviceAtRouteString::Could not find device under test after enumeration.\nExpected "
            "device at RouteString 0x%x and HostPort %d.",
            routeString, rootPort);
    return kGeneralFailure;
  }
  // Set before the configuration requests because they go through the helper and need its device.
  // If one of them fails, the helper keeps the found device.
  SetDevice(found);
  uint8_t value = 0;
  if (const RETURN_CODE r = GetConfigValueForConfigIndex(configIndex, &value); Failing(r)) {
    LogLine(Log(), TEST_STATUS_ABORT, nullptr, "Couldn't get Config value for config index %u.", configIndex);
    return r;
  }
  uint8_t current = 0;
  if (const RETURN_CODE r = GetUserConfiguration(&current); Failing(r)) {
    LogLine(Log(), TEST_STATUS_ABORT, nullptr, "Couldn't get current device configuration.");
    return r;
  }
  // The request is sent when the device reports another value: with current 0 and value 1 it goes
  // out, with 1 and 1 the step is skipped.
  if (current != value) {
    if (const RETURN_CODE r = SetUserConfiguration(value, false); Failing(r)) {
      LogLine(Log(), TEST_STATUS_ABORT, nullptr, "Couldn't set Device configuration to %u (index %u)", value,
              configIndex);
      return r;
    }
  }
  LogLineAt(Log(), TEST_STATUS_INFO, KX_VERBOSITY_VERBOSE, nullptr,
            "Device re-enumerated and set to configuration index %u (configuration value %u).", configIndex, value);
  return 0;
}

RETURN_CODE CXhciHelper::ReEnumerateAllAndFindHubAtRouteString(TEST_STATUS failureStatus) {
  uint8_t rootPort = 0;
  uint32_t routeString = 0;
  GetDeviceLocation(rootPort, routeString);
  CDevice* before = GetDevice();
  // Taken from the old object before the enumeration, so the hub can return to the configuration
  // it had and not simply to the first one.
  uint8_t value = before != nullptr ? before->GetSavedConfigValue() : 0;
  SetDevice(nullptr);
  CXhciTestServices* services = GetTestServices();
  if (services == nullptr) return kGeneralFailure;
  if (const RETURN_CODE r = services->Enumerate(); Failing(r)) {
    LogLine(Log(), failureStatus, nullptr,
            "ReEnumerateAllAndFindHubAtRouteString::Enumeration of tree failed: status=0x%x", r);
    PrintErrorDetail(r, failureStatus);
    return r;
  }
  CDevice* found = services->FindDevice(rootPort, routeString);
  if (found == nullptr) {
    LogLine(Log(), TEST_STATUS_ERROR, nullptr,
            "ReEnumerateAllAndFindHubAtRouteString::Could not find hub under test after enumeration\n");
    LogLine(Log(), TEST_STATUS_ERROR, nullptr, "Expected device at RouteString 0x%x and HostPort %d\n", routeString,
            rootPort);
    return kGeneralFailure;
  }
  SetDevice(found);
  // The old pointer is compared with null here and not followed, as its object may be gone.
  // Without an earlier device there is no saved value, and that of configuration index 0 is used.
  if (before == nullptr) {
    if (const RETURN_CODE r = GetConfigValueForConfigIndex(0, &value); Failing(r)) return r;
  }
  found->SaveConfigValue(value);
  return KXDevice_InitializeDeviceState(this, KX_DEVICE_STATE_CONFIGURED, value);
}

// The port above the device under test, for a reset there; null (with the
// line that says why) when there is no device or no port.
CPort* CXhciHelper::ParentPortForReset(const char* noDeviceLine) {
  // The caller supplies the text for the case without a device; the case without a port has one
  // common line. Callers can return on null without logging again.
  CDevice* device = GetDevice();
  if (device == nullptr) {
    LogLine(Log(), TEST_STATUS_ERROR, nullptr, "%s", noDeviceLine);
    return nullptr;
  }
  CXhciTestServices* services = GetTestServices();
  CPort* port = services != nullptr ? services->GetParentPortForDevice(device) : nullptr;
  if (port == nullptr) LogLine(Log(), TEST_STATUS_ERROR, nullptr, "Failed to get parent port of device\n");
  return port;
}

RETURN_CODE CXhciHelper::ResetAndFindDeviceAtRouteString(bool warmReset) {
  CPort* port = ParentPortForReset("Internal error: Device Under Test is NULL.");
  if (port == nullptr) return kGeneralFailure;
  RETURN_CODE status = 0;
  // Whatever ReEnumerate returns becomes the helper's device, null included. The status can be
  // good with no device set, so callers have to look at GetDevice() too.
  SetDevice(port->ReEnumerate(false, &status, warmReset, false));
  if (status < 0) LogLine(Log(), TEST_STATUS_ERROR, nullptr, "Failed to get device instance after Reset.");
  return status;
}

RETURN_CODE CXhciHelper::ResetAndFindDeviceAtRouteStringWithConfig(uint8_t configValue, bool warmReset) {
  const RETURN_CODE r = ResetAndFindDeviceAtRouteString(warmReset);
  // Without a device there is nothing to configure, and the reset's own code goes back even if it
  // is a good one. A return value that reads as success is therefore no proof that the
  // configuration was set.
  if (Failing(r) || GetDevice() == nullptr) return r;
  return KXDevice_InitializeDeviceState(this, KX_DEVICE_STATE_CONFIGURED, configValue);
}

RETURN_CODE CXhciHelper::ResetAndFindHubAtRouteString(bool warmReset) {
  CPort* port = ParentPortForReset("No Device\n");
  if (port == nullptr) return kGeneralFailure;
  RETURN_CODE status = 0;
  SetDevice(port->ReEnumerate(true, &status, warmReset, false));
  // A failed reset returns its own code here, so the check for a hub below deals with resets that
  // succeeded.
  if (status < 0) {
    LogLine(Log(), TEST_STATUS_ERROR, nullptr, "Failed to get device instance after Reset.\n");
    return status;
  }
  // The cast also gives null when the reset left no device at all, so both cases are reported as a
  // hub not found.
  if (dynamic_cast<CHubDevice*>(GetDevice()) == nullptr) {
    LogLine(Log(), TEST_STATUS_ERROR, nullptr, "Did not find hub after reset\n");
    // The status is not negative at this point and would read as success; the added fail bit turns
    // it into a failure while the rest of the code is kept.
    return WithFailBit(status);
  }
  return status;
}
