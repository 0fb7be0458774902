// The tests the suite engine calls by name. Each validates its context,
// starts under its title and hands its checks what they ask of the device;
// the checks report through the helper.
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>
#include <desckit/vendor_name.h>
#include <probeservices/class_codes.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/xhci_helper.h>
#include <probeservices2/usb2_helper.h>
#include <rigservices/device.h>
#include <ssdevtests/helper_check_log.h>

#include "hsdevtests/checks.h"
#include "hsdevtests/exports.h"
#include "test_frame.h"

using namespace hsdev;

namespace {

constexpr uint16_t kWholeDeviceDescriptor = 18;
constexpr int kVendorNameLength = 1000;

std::optional<std::string> VendorName(KXLogger* logger, uint16_t vid) {
  std::vector<char> name(kVendorNameLength, '\0');
  if (GetVendorName(vid, name.data(), kVendorNameLength, logger, "orvane.json") < 0) return std::nullopt;
  return std::string(name.data());
}

// The field services of TD 9.1 over the device under test.
DeviceDescriptorServices FieldServices(CXhciHelper& helper, CDevice& device, const CClassCodeLookupTable& classCodes) {
  DeviceDescriptorServices services;
  // A kind that cannot be read is not judged.
  tagTS_DEVICE_TYPE type = TS_ROOT_NODE;
  services.deviceType = device.GetDeviceType(type) >= 0 ? type : TS_ROOT_NODE;
  services.speed = [&device]() -> std::optional<uint32_t> {
    _USB_DEVICE_SPEED speed = UsbLowSpeed;
    if (ssdev::RequestFailed(device.GetDeviceSpeed(&speed))) return std::nullopt;
    return static_cast<uint32_t>(speed);
  };
  if (classCodes.IsLoaded()) {
    services.className = [&classCodes](uint8_t cls) { return classCodes.CheckClassCode(cls); };
  }
  services.vendorName = [&helper](uint16_t vid) { return VendorName(helper.GetLogger(), vid); };
  services.checkString = [&helper](uint8_t index, const char* name) {
    return KXDevice_TestStringDescriptor(&helper, index, name, false);
  };
  return services;
}

// The configuration value and device state steps every test shares.
std::function<RETURN_CODE(uint8_t, uint8_t&)> ConfigurationValue(CXhciHelper& helper) {
  return [&helper](uint8_t index, uint8_t& value) { return helper.GetConfigValueForConfigIndex(index, &value); };
}
std::function<RETURN_CODE(uint8_t)> InitializeState(CXhciHelper& helper, uint8_t state) {
  return [&helper, state](uint8_t value) {
    return KXDevice_InitializeDeviceState(&helper, static_cast<tagKX_DEVICE_STATE>(state), value);
  };
}

RETURN_CODE ReadDeviceDescriptor(CDevice* device, std::span<uint8_t> into) {
  _USB_DEVICE_DESCRIPTOR record{};
  const RETURN_CODE rc = KXCommon_GetDeviceDescriptor(record, device, kWholeDeviceDescriptor);
  std::memcpy(into.data(), &record, std::min(into.size(), sizeof record));
  return rc;
}

BosTestServices BosServices(CXhciHelper& helper, _USB_BOS_DESCRIPTOR*& set) {
  BosTestServices services;
  services.configurationValue = ConfigurationValue(helper);
  services.release = [&helper](uint16_t& bcdUSB) {
    _USB_DEVICE_DESCRIPTOR device{};
    const RETURN_CODE rc = KXCommon_GetDeviceDescriptor(device, helper.GetDevice(), kWholeDeviceDescriptor);
    bcdUSB = device.bcdUSB;
    return rc;
  };
  services.readSet = [&helper, &set](uint16_t bcdUSB, RETURN_CODE& status) {
    return helper.GetFullBOSDescriptor(&set, bcdUSB, nullptr, &status);
  };
  services.checkSet = [&helper, &set] { return helper.CheckBOSDescriptor(set); };
  services.refresh = [] { CUIUpdate::DoUpdate(true, false); };
  return services;
}

}  // namespace

KX_EXTERN_C TEST_STATUS DFW_9_01_DeviceDescriptorTest_USB2(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                           uint16_t bytesToCheck) {
  CUsb2XhciHelper helper(context);
  ContextParts parts;
  if (!parts.Validate(context)) return parts.status;
  AskConfigurationIndex(context, parts.logger, index);
  uint32_t n = bytesToCheck;
  KXDevice_DebugModeGetValueULONG(parts.logger, context->pUserInput, &n, "No. of bytes to check", true);
  StartTitled(*parts.logger, "TD 9.1 - Device Descriptor Test (Configuration Index %u) - %s", index,
              CXhciHelper::GetDeviceStateName(static_cast<tagKX_DEVICE_STATE>(state)));
  ssdev::HelperCheckLog log(helper);
  const CClassCodeLookupTable classCodes(kDeviceClassCodeFile);
  DeviceDescriptorTestServices services;
  services.configurationValue = ConfigurationValue(helper);
  services.initializeState = InitializeState(helper, state);
  services.readDescriptor = [device = parts.device](std::span<uint8_t> into) {
    return ReadDeviceDescriptor(device, into);
  };
  services.fields = FieldServices(helper, *parts.device, classCodes);
  ssdev::TestStatusWord status;
  status.Set(parts.status);
  if (RunDeviceDescriptorTest(log, status, index, n, services) == TestEnd::Collected) return helper.StopTest();
  return parts.logger->StopTest(status.Value());
}

KX_EXTERN_C TEST_STATUS DFW_9_07_BOSDescriptorTest_USB2(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  CXhciHelper helper(context);
  const TEST_STATUS valid = helper.ValidatePointers();
  if (!TestStatusPassed(valid)) return valid | TEST_STATUS_ABORT;
  if (state == KX_DEVICE_STATE_CONFIGURED) {
    KXDevice_DebugModeGetValueBYTE(helper.GetLogger(), context->pUserInput, &index, "Configuration Index", true);
  }
  helper.StartTest(BosTestTitle(state, index).c_str());
  _USB_BOS_DESCRIPTOR* set = nullptr;
  CMallocMemCleanup release(&set);
  try {
    const CExceptionSwitch abortThrows;
    BosTestServices services = BosServices(helper, set);
    services.initializeState = InitializeState(helper, state);
    ssdev::HelperCheckLog log(helper);
    RunBosDescriptorTest(log, state, index, services);
  } catch (const std::exception& e) {
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  }
  return helper.StopTest();
}
