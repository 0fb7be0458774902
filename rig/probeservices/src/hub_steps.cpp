// The hub suites' port count and embedded-port mask.
#include "probeservices/hub_steps.h"

#include "probeservices/device_state.h"
#include "probeservices/xhci_helper.h"

#include "log_lines.h"
#include "result_codes.h"

#include <benchcore/UserInput.h>
#include <desckit/debug_caps.h>
#include <rigservices/device.h>
#include <rigservices/hub_device.h>

#include <algorithm>
#include <cstring>
#include <string>

using namespace probeservices;
using namespace rigservices;

namespace {

// Answers two questions about a hub under test: how many ports it has, and which of them have no
// connector the operator can reach. Both KXCommon entry points clear their output, build a
// CXhciHelper on the caller's context, check its pointers and return success early for a device
// that is not a hub. ReadHubDescriptor serves both, choosing the USB 2 or USB 3 layout by speed.
// The port count is the hub's own figure, while the mask is the operator's selection, with the
// descriptor used only to cross-check it.
constexpr uint8_t kUsb2HubDescriptorType = 0x29;
constexpr uint8_t kUsb3HubDescriptorType = 0x2A;
// The larger length also sizes the buffer of each hub descriptor read. A USB 3 read asks for just
// the first 12 bytes, which end with the port map in bytes 10 and 11.
constexpr uint16_t kUsb2HubDescriptorLength = 71;
constexpr uint16_t kUsb3HubDescriptorLength = 12;
constexpr uint8_t kConfigurationType = 2;

// An exact warning passes. Any other status needs a success or info bit and neither an abort nor a
// fail bit, so success combined with fail is refused.
bool HubStatusUsable(TEST_STATUS status) {
  if (status == TEST_STATUS_WARNING) return true;
  return (status & (TEST_STATUS_SUCCESS | TEST_STATUS_INFO)) != 0 &&
         (status & (TEST_STATUS_ABORT | TEST_STATUS_FAIL)) == 0;
}

// Values above 6 give false, just like the USB 2 speeds. Code that must tell the two apart tests
// for them itself, as SpeedPasses and KXCommon_GetEmbeddedMask do.
bool IsEnhancedHubSpeed(_USB_DEVICE_SPEED speed) { return speed >= 3 && speed <= 6; }

// The hub descriptor by speed into `bytes` (71 bytes at most): the request's
// code, or the stored one's when hub descriptors are hard-coded.
RETURN_CODE ReadHubDescriptor(CDevice* hub, _USB_DEVICE_SPEED speed, uint8_t (&bytes)[kUsb2HubDescriptorLength]) {
  // Cleared first so that a short answer leaves zeros, not stack contents, in the bytes the
  // callers parse.
  std::memset(bytes, 0, sizeof(bytes));
  const bool enhanced = IsEnhancedHubSpeed(speed);
  const uint16_t length = enhanced ? kUsb3HubDescriptorLength : kUsb2HubDescriptorLength;
  // Tested before the null check, so a hard-coded descriptor needs no hub object.
  if (DebugCapHubDescHardCoded()) {
    const void* stored = enhanced ? static_cast<const void*>(CUSBDebugCapabilities::GetUsb3HubDesc())
                                  : static_cast<const void*>(CUSBDebugCapabilities::GetUsb2HubDesc());
    // The USB 2 struct is cut to the buffer if it is larger. The USB 3 struct is copied at its own
    // size, which has to stay within the 71 bytes.
    const size_t size =
        enhanced ? sizeof(_USB_30_HUB_DESCRIPTOR) : std::min(sizeof(_USB_HUB_DESCRIPTOR), sizeof(bytes));
    std::memcpy(bytes, stored, size);
    // The length takes the place of a request's code, so callers handle a stored descriptor like
    // one read in full.
    return length;
  }
  if (hub == nullptr) return kNullPointer;
  return hub->GetDescriptor(enhanced ? kUsb3HubDescriptorType : kUsb2HubDescriptorType, 0, 0, bytes, length);
}

// bConfigurationValue of configuration index 0; false when it cannot be read whole.
bool FirstConfigurationValue(CDevice& device, uint8_t& value) {
  if (DebugCapConfigDescHardCoded()) {
    const _USB_CONFIGURATION_DESCRIPTOR* stored = DebugCapGetFakeConfigDesc(0, false);
    if (stored == nullptr) return false;
    value = stored->bConfigurationValue;
    return true;
  }
  _USB_CONFIGURATION_DESCRIPTOR header{};
  const RETURN_CODE r = device.GetDescriptor(kConfigurationType, 0, 0, &header, sizeof(header));
  // A code that is not negative carries the byte count in its low 24 bits. A short read is refused
  // because bConfigurationValue may not have arrived.
  if (r < 0 || static_cast<uint32_t>(r & 0xFFFFFF) < sizeof(header)) return false;
  value = header.bConfigurationValue;
  return true;
}

// The helper after its pointer check; false when the check refused.
bool CheckPointers(CXhciHelper& helper) { return HubStatusUsable(helper.ValidatePointers()); }

// Whether the device under test is a hub (by the stored device descriptor
// without USB interaction).
bool DutIsHub(CXhciHelper& helper) { return helper.SafeIsHub(nullptr); }

_USB_DEVICE_SPEED DutSpeed(CXhciHelper& helper) { return helper.SafeGetUsbDeviceSpeed(nullptr); }

bool SpeedPasses(_USB_DEVICE_SPEED speed, uint32_t selection) {
  // A speed above 6 passes whatever was selected. For the others the selection must match the
  // group: speed 4 passes kEnhancedSpeedSelection and fails kUsb2SpeedSelection, and a selection
  // outside the three constants fails.
  if (selection == kAnySpeedSelection || speed > 6) return true;
  return IsEnhancedHubSpeed(speed) ? selection == kEnhancedSpeedSelection : selection == kUsb2SpeedSelection;
}

}  // namespace

std::tuple<RETURN_CODE, uint8_t> GetPortCount(CXhciHelper& helper, CHubDevice* hub, const void* descriptor) {
  // Without a hub argument the helper's device is used; the cast leaves null if that device is not
  // a CHubDevice.
  if (hub == nullptr) hub = dynamic_cast<CHubDevice*>(helper.GetDevice());
  // Comes before the descriptor is looked at, so when USB is required even a supplied descriptor
  // does not make up for a missing hub.
  if (hub == nullptr && DebugCapRequiresUsb()) return {kNullPointer, 0};
  // Byte 2 holds the port count in both hub descriptor layouts, so no speed is needed here.
  if (descriptor != nullptr) return {0, static_cast<const uint8_t*>(descriptor)[2]};
  uint8_t bytes[kUsb2HubDescriptorLength];
  const _USB_DEVICE_SPEED speed = helper.SafeGetUsbDeviceSpeed(hub);
  const RETURN_CODE r = ReadHubDescriptor(hub, speed, bytes);
  return {r, ReturnCodeAcceptable(r) ? bytes[2] : uint8_t{0}};
}

TEST_STATUS KXCommon_GetNumberOfPorts(tagKX_IOPTRS* context, uint8_t* count, uint32_t speedSelection) {
  if (count != nullptr) *count = 0;
  CXhciHelper helper(context);
  if (!CheckPointers(helper)) return helper.TestStatus();
  KXLogger* logger = helper.Log();
  // Checked before the null test on the output, so a device that is not a hub gives success even
  // with a null pointer, and a count of 0 otherwise.
  if (!DutIsHub(helper)) {
    LogLine(logger, TEST_STATUS_INFO, nullptr, "Device Under Test is not a Hub.");
    return TEST_STATUS_SUCCESS;
  }
  if (count == nullptr) {
    LogLine(logger, TEST_STATUS_ABORT, nullptr, "Number Of Ports : NULL pointer.");
    return helper.TestStatus();
  }
  const _USB_DEVICE_SPEED speed = DutSpeed(helper);
  if (!SpeedPasses(speed, speedSelection)) {
    // The last text is for a selection that is none of the known constants, since
    // kAnySpeedSelection cannot fail.
    const char* text = speedSelection == kEnhancedSpeedSelection ? "Device is not operating as an Enhanced SuperSpeed device."
                       : speedSelection == kUsb2SpeedSelection   ? "Device is not operating as a USB 2 device."
                                                                 : "Device is not operating at a valid speed.";
    LogLine(logger, TEST_STATUS_ABORT, nullptr, "%s", text);
    return helper.TestStatus();
  }
  LogLine(logger, TEST_STATUS_INFO, nullptr, "%s",
          IsEnhancedHubSpeed(speed) ? "Device is operating at Enhanced SuperSpeed." : "Device is operating at a USB 2 speed.");
  // The device is configured with its first configuration before the hub is asked for its
  // descriptor. Without USB in play both steps are skipped.
  if (DebugCapRequiresUsb()) {
    uint8_t value = 0;
    if (!FirstConfigurationValue(*helper.GetDevice(), value)) {
      LogLine(logger, TEST_STATUS_ABORT, nullptr, "Could not get Configuration Value for Configuration Index 0\n");
      return helper.TestStatus();
    }
    if (!ReturnCodeAcceptable(KXDevice_InitializeDeviceState(&helper, KX_DEVICE_STATE_CONFIGURED, value))) {
      LogLine(logger, TEST_STATUS_ABORT, nullptr, "Failed Initializing the device to the Configured state.");
      return helper.TestStatus();
    }
  }
  const auto [code, ports] = GetPortCount(helper, nullptr, nullptr);
  *count = ports;
  if (ReturnCodeAcceptable(code))
    LogLine(logger, TEST_STATUS_INFO, nullptr, "Number Of Ports : %u", static_cast<unsigned>(ports));
  else
    LogLine(logger, TEST_STATUS_ABORT, nullptr, "Couldn't get number of ports from Device.");
  return helper.TestStatus();
}

TEST_STATUS KXCommon_GetEmbeddedMask(tagKX_IOPTRS* context, uint8_t ports, uint32_t* mask) {
  if (mask != nullptr) *mask = 0;
  CXhciHelper helper(context);
  if (!CheckPointers(helper)) return helper.TestStatus();
  KXLogger* logger = helper.Log();
  if (!DutIsHub(helper)) {
    LogLine(logger, TEST_STATUS_INFO, nullptr, "Device Under Test is not a Hub.");
    return TEST_STATUS_SUCCESS;
  }
  if (mask == nullptr) {
    LogLine(logger, TEST_STATUS_ABORT, nullptr, "%s: Internal error: NULL embedded mask.", "KXCommon_GetEmbeddedMask");
    return helper.TestStatus();
  }
  const _USB_DEVICE_SPEED speed = DutSpeed(helper);
  bool compound = false;
  uint32_t declared = 0;
  // A speed above 6 gives no layout to parse, so nothing is read and the hub counts as declaring
  // no inaccessible ports.
  if (speed <= 6) {
    uint8_t bytes[kUsb2HubDescriptorLength];
    const RETURN_CODE r = ReadHubDescriptor(helper.GetDevice(), speed, bytes);
    if (!ReturnCodeAcceptable(r)) {
      LogLine(logger, TEST_STATUS_ABORT, nullptr, IsEnhancedHubSpeed(speed) ? "Get USB 3 Hub Descriptor failed. (Status = 0x%08X)"
                                                                    : "Get USB 2 Hub Descriptor failed. (Status = 0x%08X)",
              r);
      return helper.TestStatus();
    }
    compound = (bytes[3] & 0x04) != 0;  // wHubCharacteristics bit 2
    if (IsEnhancedHubSpeed(speed)) {
      // Little-endian map with port n at bit n: bytes 0x06 and 0x00 give 0x0006, ports 1 and 2.
      declared = static_cast<uint32_t>(bytes[10] | bytes[11] << 8);
    } else {
      // DeviceRemovable from byte 7: one bit per port and bit 0 reserved.
      const unsigned length = std::min(bytes[2] / 8u + 1u, 4u);
      // With bit 0 reserved, 7 ports fit in one byte and 8 ports need two (8 / 8 + 1). The cap of
      // 4 keeps the shift within 32 bits.
      for (unsigned i = 0; i < length; ++i) declared |= static_cast<uint32_t>(bytes[7 + i]) << (8 * i);
    }
  }
  LogLine(logger, TEST_STATUS_INFO, nullptr, "%s",
          compound ? "Hub reports as a part of a compound device\n" : "Hub reports as NOT a part of a compound device\n");
  // Bits 0 to 15 fit in four hex digits; more ports need eight.
  const int width = ports <= 15 ? 4 : 8;
  LogLine(logger, TEST_STATUS_INFO, nullptr, "Hub reports inaccessible ports as %0*X\n", width, declared);
  PromptNarrowItems entries;
  // Port 1 becomes entry 0, so a selected index is the port number less one.
  for (unsigned port = 1; port <= ports; ++port) entries.push_back(Format("Port #%u:", port));
  PromptSelections* selections = nullptr;  // owned by the prompt library
  if (CUserInput* input = helper.UserInput())
    input->GetMultipleSelectionsFromList("Select user inaccessible host ports (ie. ports without connectors)", &entries,
                                         &selections, 0xFFFFFFFFu, nullptr, nullptr);
  if (selections != nullptr)
    for (uint32_t index : *selections)
      if (index < 32) *mask |= 1u << index;
  // The returned mask has port 1 at bit 0, the descriptor has it at bit 1. Choosing "Port #2:"
  // sets mask 0x2, which is compared as 0x4. A disagreement only logs a warning and the operator's
  // choice stands.
  const uint32_t asDescriptor = *mask << 1;
  LogLine(logger, TEST_STATUS_INFO, nullptr, "User declared inaccessible ports as %0*X.", width, asDescriptor);
  if (asDescriptor != declared)
    LogLine(logger, TEST_STATUS_WARNING, nullptr,
            "User declared inaccessible ports don't match hub descriptor declared inaccessible ports.");
  return helper.TestStatus();
}
