// The LTM capability and SuperSpeedPlus support read from the BOS set, and the
// operator's choice of the power connection of the device under test.
#include <probeservices/bos_descriptor.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/device_capabilities.h>
#include <probeservices/xhci_helper.h>

#include <benchcore/UserInput.h>
#include <corekit/exceptions.h>
#include <rigservices/device.h>
#include <rigservices/test_services.h>

#include <string>

#include "probe_internal.h"

using namespace probe;

RETURN_CODE Check_LTMCapability(CXhciHelper* helper, bool* capable) {
  if (helper == nullptr || capable == nullptr) return kNullPointer;
  KXLogger* logger = helper->Log();
  _USB_DEVICE_DESCRIPTOR device{};
  const RETURN_CODE read = NeedBytes(KXCommon_GetDeviceDescriptor(device, helper->GetDevice(), 18), 18);
  if (Failed(read)) {
    LogLine(logger, kAbort, "Couldn't get Device Descriptor");
    return read;
  }
  LogLine(logger, kInfo, "USB Version number of device:  %X.%02X", device.bcdUSB >> 8, device.bcdUSB & 0xFF);
  _USB_BOS_DESCRIPTOR* set = nullptr;
  const RETURN_CODE bos = helper->GetFullBOSDescriptor(&set, device.bcdUSB, nullptr, nullptr);
  if (Failed(bos) || set == nullptr) {
    LogLine(logger, kError, "Could not get the Full BOS Descriptor.");
    helper->LogAssertUSB3(static_cast<USB3_Assertion_Tags>(71));
    helper->LogAssertUSB3(static_cast<USB3_Assertion_Tags>(165));
    if (set) KXHelper::ReleaseMemory(set);
    return Failed(bos) ? bos : kUnexpectedData;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(set);
  const size_t total = set->wTotalLength;
  // A bLength below 3 or one that reaches past the set ends the walk.
  for (size_t offset = set->bLength; offset < total && total - offset >= 3;) {
    const uint8_t length = bytes[offset];
    if (length < 3 || length > total - offset) break;
    const uint8_t* capability = bytes + offset;
    offset += length;
    if (capability[1] != 0x10 || capability[2] != 3 || length < 4) continue;
    *capable = (capability[3] & 0x2) != 0;
    KXHelper::ReleaseMemory(set);
    return bos;
  }
  LogLine(logger, kError, "No BOS SuperSpeed Device Capability Descriptor found.");
  helper->LogAssertUSB3(static_cast<USB3_Assertion_Tags>(176));
  KXHelper::ReleaseMemory(set);
  return kUnexpectedData;
}

bool IsGen2Capable(CXhciHelper& helper, CDevice* device) {
  CBOSDescriptor bos(helper);
  bos.SetDevice(device);
  if (const RETURN_CODE code = bos.ReadDescriptors(); Failed(code))
    throw KXRunTimeException(probeservices::Format("Unable to read BOS descriptors. (Error = 0x%08X)",
                                                   static_cast<uint32_t>(code)).c_str());
  return bos.Count(0x0A) > 0;
}

TEST_STATUS KXCommon_GetConnectionPowerType(tagKX_IOPTRS* context, TS_POWER_TYPE* type) {
  constexpr TEST_STATUS kInvalid = 0x40000000;
  if (context == nullptr || type == nullptr) return kInvalid;
  if (dynamic_cast<CXhciTestServices*>(context->pTestServices) == nullptr || context->pDevice == nullptr) {
    LogLine(context->pLogger, kAbort, "Invalid arguments received\n");
    return kInvalid;
  }
  if (context->pLogger == nullptr || context->pUserInput == nullptr) return kInvalid;
  static const PromptNarrowItems kItems = {"Standard USB Current", "USB Type-C\u2122 Current", "Power Delivery"};
  constexpr uint32_t kNoChoice = 0xFFFFFFFFu;
  uint32_t index = kNoChoice;
  // No answer: the dialog failed, or it closed with nothing chosen.
  if (Failed(context->pUserInput->GetSelectionFromList("Select power connection for DUT", &kItems, &index, 0xFFFFFFFFu,
                                                       nullptr, nullptr)) ||
      index == kNoChoice) {
    return kInvalid;
  }
  *type = index < kItems.size() ? static_cast<TS_POWER_TYPE>(index + 1) : TS_POWER_NONE;
  return 1;
}
