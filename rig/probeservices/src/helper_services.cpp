// The per-test helper's services beyond the descriptor reads: the test
// services and host identity, configuration requests, debug-aware device
// queries, name tables and the pop-ups of other suites.
#include "probeservices/xhci_helper.h"

#include "probeservices/names.h"

#include "log_lines.h"
#include "result_codes.h"

#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <corekit/exceptions.h>
#include <desckit/debug_caps.h>
#include <rigservices/device.h>
#include <rigservices/port.h>
#include <rigservices/ts_interface.h>
#include <rigservices/test_services.h>

#include <array>

using namespace probeservices;
using namespace rigservices;

namespace {

constexpr uint16_t kUnsupportedHostVendor = 0x1B73;
constexpr uint16_t kUnsupportedHostVersion = 0x0095;
constexpr uint8_t kHubClass = 9;
constexpr tagFW_HUB_PORT_FEATURE_SELECTOR kLinkStateSelector = static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(0x24);

}  // namespace

CXhciTestServices* CXhciHelper::GetTestServices() {
  // Null when the base helper has no services or holds services of another kind, so callers must
  // test the result.
  return dynamic_cast<CXhciTestServices*>(CUsbHelper::GetTestServices());
}

// The identity of the current controller; a failed request leaves zeros.
void CXhciHelper::ReadHostIdentity() {
  // Without xHCI services the identity members keep what they held. SkipTest decides from these
  // members, so this has to run before it.
  CXhciTestServices* services = GetTestServices();
  if (services == nullptr) return;
  try {
    services->GetTSInterface()->GetHostInfoExt(m_HostVID, m_HostDID, m_HostRevisionID, m_HostHCI);
  } catch (const KXRunTimeException&) {
    // No controller is current: the identity stays zero.
  }
}

bool CXhciHelper::SkipTest() {
  // Vendor, interface version and revision must all match before a test is skipped. An identity
  // left at zeros fails the vendor comparison, so the test is not skipped.
  if (m_HostVID != kUnsupportedHostVendor || m_HostHCI != kUnsupportedHostVersion || m_HostRevisionID != 0)
    return false;
  LogLine(Log(), TEST_STATUS_ABORT, nullptr, "This test is not supported with this host configuration.");
  return true;
}

RETURN_CODE CXhciHelper::GetUserConfiguration(uint8_t* value) {
  CDevice* device = GetDevice();
  if (device == nullptr || value == nullptr) return kNullPointer;
  // The device's code goes back unchanged, also after the error is logged, so the caller must
  // still judge it.
  const RETURN_CODE r = device->GetConfiguration(value);
  if (!ReturnCodeAcceptable(r)) LogLine(Log(), TEST_STATUS_ERROR, nullptr, "Get configuration failed.");
  return r;
}

RETURN_CODE CXhciHelper::SetUserIsochDelay(uint16_t delay) {
  CDevice* device = GetDevice();
  // A missing device takes the same path as a failed request, so there is one place that logs and
  // one that returns.
  RETURN_CODE r = device == nullptr ? kNullPointer : device->SetIsochDelay(delay);
  if (!ReturnCodeAcceptable(r))
    LogLine(Log(), TEST_STATUS_ERROR, nullptr, "Set isochronous delay failed for delay value : %dns.", delay);
  else
    r = 0;
  // An acceptable code has been flattened to 0 by now, while a failure keeps its own value. The
  // update runs in both cases.
  CUIUpdate::DoUpdate(false, false);
  return r;
}

// Sets the configuration, then reads it back, because an accepted request alone does not prove the
// change. 0 means the read-back matched and no STALL was expected; every other outcome has its own
// code.
RETURN_CODE CXhciHelper::SetUserConfiguration(uint8_t value, bool stallExpected) {
  CDevice* device = GetDevice();
  if (device == nullptr) return kNullPointer;
  const RETURN_CODE set = device->SetConfiguration(value);
  if (!ReturnCodeAcceptable(set)) {
    // An expected STALL only changes the log level. The STALL code itself is still returned, so a
    // caller that wanted it must compare against it rather than test for 0.
    if (stallExpected && set == kStallError)
      LogLine(Log(), TEST_STATUS_INFO, nullptr,
              "Set Configuration request returned STALL for Configuration Value : %d (as expected).", value);
    else if (stallExpected)
      LogLine(Log(), TEST_STATUS_ERROR, nullptr,
              "Set Configuration request failed with unexpected status when STALL was expected.  Configuration value "
              ": %u. (Status = 0x%08X)",
              value, set);
    else
      LogLine(Log(), TEST_STATUS_ERROR, nullptr,
              "Set Configuration request failed for configuration value : %u. (Status = 0x%08X)", value, set);
    return set;
  }
  CUIUpdate::DoUpdate(false, false);
  // Saved as soon as the request is accepted, before the read-back. A later mismatch or failed
  // read does not undo it, while a refused request never gets here.
  device->SaveConfigValue(value);
  // Success is logged as an error when a STALL was expected, since the device took a value it
  // should have refused.
  LogLineAt(Log(), stallExpected ? TEST_STATUS_ERROR : TEST_STATUS_INFO, KX_VERBOSITY_VERBOSE, nullptr,
            "Set Configuration request succeeded for configuration value : %u%s.", value,
            stallExpected ? " (STALL expected)" : "");
  uint8_t current = 0;
  if (const RETURN_CODE get = device->GetConfiguration(&current); !ReturnCodeAcceptable(get)) {
    LogLine(Log(), TEST_STATUS_ERROR, nullptr,
            "Get Configuration failed for configuration value : %u. (Status = 0x%08X)", value, get);
    // The read-back's own code appears only in the log. The caller gets kAborted, which keeps this
    // case apart from a refused Set Configuration.
    return kAborted;
  }
  LogLineAt(Log(), TEST_STATUS_INFO, KX_VERBOSITY_VERBOSE, nullptr,
            "Get Configuration request succeeded.  Configuration value = 0x%02X.", current);
  CUIUpdate::DoUpdate(false, false);
  // Tested before the comparison, so an accepted request that should have stalled gives
  // kNoExpectedResponse whether or not the value took effect.
  if (stallExpected) return kNoExpectedResponse;
  // Asking for 2 and reading back 1 ends in kUnexpectedData; reading back 2 returns 0.
  if (current == value) {
    LogLineAt(Log(), TEST_STATUS_INFO, KX_VERBOSITY_VERBOSE, nullptr, "Changed configuration to 0x%02X.", value);
    return 0;
  }
  LogLine(Log(), TEST_STATUS_ERROR, nullptr, "Configuration change failed: expected=0x%02X, actual=0x%02X.", value,
          current);
  return kUnexpectedData;
}

bool CXhciHelper::SafeIsHub(CDevice* device) {
  // In the mode without USB the answer comes from the debug device descriptor, and the `device`
  // argument is not looked at.
  if (DebugCapNoUsb()) return CUSBDebugCapabilities::GetDevDesc()->bDeviceClass == kHubClass;
  // A null argument stands for the helper's own device; if that is missing as well, the answer is
  // false.
  CDevice* target = device != nullptr ? device : GetDevice();
  return target != nullptr && target->IsHubDevice();
}

_USB_DEVICE_SPEED CXhciHelper::SafeGetUsbDeviceSpeed(CDevice* device) {
  if (DebugCapNoUsb()) return DebugCapGetDeviceSpeed();
  CDevice* target = device != nullptr ? device : GetDevice();
  // With no device to ask, this all-ones value is what the caller receives, so it must not be
  // taken for a real speed.
  _USB_DEVICE_SPEED speed = static_cast<_USB_DEVICE_SPEED>(0xFFFFFFFFu);
  if (target != nullptr) target->GetDeviceSpeed(&speed);
  return speed;
}

tagTS_DEVICE_TYPE CXhciHelper::SafeGetUsbDeviceType(CDevice* device) {
  if (DebugCapNoUsb()) return CXhciTestServices::kAnyDevice;
  CDevice* target = device != nullptr ? device : GetDevice();
  // Value-initialised, so without a device the caller gets the zero value of the type.
  tagTS_DEVICE_TYPE type{};
  if (target != nullptr) target->GetDeviceType(type);
  return type;
}

const char* CXhciHelper::GetLinkStateString(tagHUB_PORT_LINK_STATE state) {
  // The position in the table is the link state value, so the reserved entries must stay to keep
  // "Resume" at 15. A state of 16 or more gives "Unknown".
  static constexpr std::array<const char*, 16> kNames = {
      "U0",       "U1",      "U2",        "U3",       "Disabled",        "RX Detect",    "Inactive",     "Polling",
      "Recovery", "Hot Reset", "Compliance Mode", "Loopback", "Reserved(12)", "Reserved(13)", "Reserved(14)", "Resume"};
  return state < kNames.size() ? kNames[state] : "Unknown";
}

void CXhciHelper::PrintLinkState(tagHUB_PORT_LINK_STATE state) {
  LogLine(Log(), TEST_STATUS_INFO, nullptr, "Current Link State:  %s (0x%X)\n", GetLinkStateString(state),
          static_cast<unsigned>(state));
}

void CXhciHelper::GetPortStatusAndPrintLinkState(CPort* port) {
  if (port == nullptr) return;
  // The status value is cast without a range check here. GetLinkStateString does the bounding, so
  // a value outside the table prints as "Unknown" with its hex number.
  PrintLinkState(static_cast<tagHUB_PORT_LINK_STATE>(port->GetPortStatusBitState(kLinkStateSelector)));
}

const char* CXhciHelper::GetDriverNotificationTypeString(_NotificationType type) {
  switch (type) {
    case 0: return "DEV NOTIFICATION";
    case 1: return "Port Status Change";
    default: return "Unknown notification";
  }
}

const char* CXhciHelper::GetDevNotificationSubTypeString(uint8_t type) {
  return type == 6 ? "DEV NOTIFICATION" : "Unknown Type";
}

const char* CXhciHelper::GetNotificationTypeString(uint8_t type) {
  static constexpr std::array<const char*, 6> kNames = {"Unknown type", "Function Wake", "Latency Tolerance Message",
                                                        "Bus Interval Adjustment Message", "Host Role Request",
                                                        "Subspeed Link"};
  // Entry 0 and everything past the table share one text: 1 gives "Function Wake", while 0 and 6
  // both give "Unknown type".
  return type < kNames.size() ? kNames[type] : "Unknown type";
}

const char* CXhciHelper::GetDeviceStateName(tagKX_DEVICE_STATE state) {
  static constexpr std::array<const char*, 4> kNames = {"default", "addressed", "configured", "none"};
  // The index is the numeric device state, so the order of the names matters; 4 and above give
  // "<unknown state>".
  return state < kNames.size() ? kNames[state] : "<unknown state>";
}

TEST_STATUS CXhciHelper::DisplayOtherTestsToRun() {
  CDevice* device = GetDevice();
  CUserInput* input = UserInput();
  // Without a device or a user interface there is nothing to show, and that counts as success.
  if (device == nullptr || input == nullptr) return TEST_STATUS_SUCCESS;
  struct Prompt {
    // Pointer to a const CDevice query without arguments. A new device class needs only another
    // row and a larger array size, as long as its query has this signature.
    bool (CDevice::*flag)() const;
    const char* text;
  };
  static constexpr std::array<Prompt, 13> kPrompts = {{
      {&CDevice::IsHIDDevice, "Please run HID Tests on this device"},
      {&CDevice::IsUAC3Device, "Please run Audio Tests on this device"},
      {&CDevice::IsHubDevice, "Please run Hub Tests on this device"},
      {&CDevice::IsPDDevice, "Please run Power Delivery Tests on this device"},
      {&CDevice::IsOTGDevice, "Please run OTG Tests on this device"},
      {&CDevice::IsUVCDevice, "Please run UVC Tests on this device"},
      {&CDevice::IsPHDCDevice, "Please run PHDC Tests on this device"},
      {&CDevice::IsBOTDevice, "Please run MSC Tests on this device"},
      {&CDevice::IsUASPDevice, "Please run UASP Tests on this device"},
      {&CDevice::IsCBAFDevice, "Please run CBAF Tests on this device"},
      {&CDevice::IsBillboardDevice, "Please run Billboard Tests on this device"},
      {&CDevice::IsTypeCAuthDevice, "Please run USB Authentication Tests on this device"},
      {&CDevice::IsUSBTypeCBridgeDevice, "Please run USB Type-C\u2122 Bridge Tests on this device"},
  }};
  // The loop does not stop at the first match, so a device that is both HID and hub brings up two
  // messages, in table order. What the user answers does not affect the result.
  for (const Prompt& p : kPrompts)
    if ((device->*p.flag)()) input->DisplayInfoToUser(p.text, 15000, true, nullptr, nullptr, nullptr);
  return TEST_STATUS_SUCCESS;
}
