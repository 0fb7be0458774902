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
#include <checkkit/helper_check_log.h>
#include <corekit/simple_buffer.h>
#include <desckit/vendor_name.h>
#include <probeservices/class_codes.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/xhci_helper.h>
#include <probeservices2/usb2_helper.h>
#include <rigservices/device.h>

#include "hsdevtests/checks.h"
#include "hsdevtests/exports.h"
#include "export_services.h"
#include "test_frame.h"

using namespace hsdev;

namespace {

constexpr int kVendorNameLength = 1000;

// Gives no value when the lookup returns a negative code, which keeps a failed lookup apart from a
// name that was found. The buffer starts zeroed and the result ends at its first zero byte.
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
  // The services hold references to the helper, the device and the class table, so all three must
  // outlive them.
  services.speed = [&device]() -> std::optional<uint32_t> {
    _USB_DEVICE_SPEED speed = UsbLowSpeed;
    if (checkkit::RequestFailed(device.GetDeviceSpeed(&speed))) return std::nullopt;
    return static_cast<uint32_t>(speed);
  };
  // With no table loaded, className stays an empty function instead of one that would query an
  // unloaded table.
  if (classCodes.IsLoaded()) {
    services.className = [&classCodes](uint8_t cls) { return classCodes.CheckClassCode(cls); };
  }
  services.vendorName = [&helper](uint16_t vid) { return VendorName(helper.GetLogger(), vid); };
  services.checkString = [&helper](uint8_t index, const char* name) {
    return KXDevice_TestStringDescriptor(&helper, index, name, false);
  };
  return services;
}

// The set-up and the services of TD 9.4 and TD 9.5 share one frame.
struct SetTestFrame {
  // The services made below capture this helper by reference and the frame by its address, so the
  // frame must stay in place while they are in use.
  CUsb2XhciHelper helper;
  // Filled by Validate; the logger and the device are used only after it has succeeded.
  ContextParts parts;
  uint8_t index;
  uint8_t otherSpeedIndex;
  // True only for a flag of exactly 1; any other value selects the ordinary configuration set.
  bool otherSpeed;

  SetTestFrame(tagKX_IOPTRS* context, uint8_t configurationIndex, uint8_t otherIndex, uint8_t flag)
      : helper(context), index(configurationIndex), otherSpeedIndex(otherIndex), otherSpeed(flag == 1) {}

  // Validates the context, asks for the indexes in a Debug run and starts
  // under the title; false when the test must return the context's status.
  bool Start(tagKX_IOPTRS* context, uint8_t state, const char* test, const char* name) {
    // Nothing has been started yet at this point, which is why the caller returns the status
    // without stopping a test.
    if (!parts.Validate(context)) return false;
    AskConfigurationIndex(context, parts.logger, index);
    const char* stateName = CXhciHelper::GetDeviceStateName(static_cast<tagKX_DEVICE_STATE>(state));
    // The second index is asked for only when the other-speed set is under test, and before the
    // title, which prints it.
    if (otherSpeed) {
      KXDevice_DebugModeGetValueBYTE(parts.logger, context->pUserInput, &otherSpeedIndex,
                                     "Other Speed Configuration Index", true);
      StartTitled(*parts.logger, "%s - %s (Configuration Index %d OtherSpeedConfiguration Index %d) - %s", test, name,
                  index, otherSpeedIndex, stateName);
    } else {
      StartTitled(*parts.logger, "%s - %s (Configuration Index %d) - %s", test, name, index, stateName);
    }
    return true;
  }

  // TD 9.4 and TD 9.5: started, brought to the test's state and the set read,
  // `judge` (log, status, set, device) runs over the set; the test's status.
  template <typename Judge>
  TEST_STATUS RunOverSet(tagKX_IOPTRS* context, uint8_t state, const char* test, const char* name, Judge judge) {
    if (!Start(context, state, test, name)) return parts.status;
    checkkit::HelperCheckLog log(helper);
    checkkit::TestStatusWord status;
    // Starts from the status that validation left, so that it is carried into the final result.
    status.Set(parts.status);
    std::vector<uint8_t> set;
    // When the set cannot be prepared the judge is skipped, but the test is still stopped with the
    // status gathered so far.
    if (PrepareDescriptorSet(log, status, index, otherSpeed, SetServices(state), set)) {
      judge(log, status, set, *parts.device);
    }
    return parts.logger->StopTest(status.Value());
  }

  // Call it after Start, which may have replaced the indexes. The configuration value and state
  // steps are the shared ones; the set read depends on the frame.
  DescriptorSetServices SetServices(uint8_t state) {
    DescriptorSetServices services;
    services.configurationValue = ConfigurationValue(helper);
    services.initializeState = InitializeState(helper, state);
    // The indexes are looked up when the read runs. For an other-speed test otherSpeedIndex
    // chooses the set to read, while index is still the one passed to the preparation.
    services.readSet = [this](std::vector<uint8_t>& bytes) {
      return ReadWholeSet(helper, otherSpeed ? otherSpeedIndex : index, otherSpeed, bytes);
    };
    return services;
  }
};

// The set pointer is taken by reference because readSet stores the block in the caller's variable
// and checkSet takes it from there. The read must therefore come first, and the variable must
// outlive the services. The caller adds initializeState itself, as the state is not passed in.
BosTestServices BosServices(CXhciHelper& helper, _USB_BOS_DESCRIPTOR*& set) {
  BosTestServices services;
  services.configurationValue = ConfigurationValue(helper);
  // The record is zeroed first, so bcdUSB is defined even if the read fails without writing to it;
  // the return code tells the two apart.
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

// Validates, asks for the values, starts under the title and only then builds the services. The
// questions come first because the title prints the index chosen.
KX_EXTERN_C TEST_STATUS DFW_9_01_DeviceDescriptorTest_USB2(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                           uint16_t bytesToCheck) {
  CUsb2XhciHelper helper(context);
  ContextParts parts;
  if (!parts.Validate(context)) return parts.status;
  AskConfigurationIndex(context, parts.logger, index);
  // Widened because the prompt works on a 32-bit value. The check uses the low 16 bits and caps
  // them at the descriptor's length: 64 becomes 18, and 0 means nothing is read.
  uint32_t n = bytesToCheck;
  KXDevice_DebugModeGetValueULONG(parts.logger, context->pUserInput, &n, "No. of bytes to check", true);
  StartTitled(*parts.logger, "TD 9.1 - Device Descriptor Test (Configuration Index %u) - %s", index,
              CXhciHelper::GetDeviceStateName(static_cast<tagKX_DEVICE_STATE>(state)));
  checkkit::HelperCheckLog log(helper);
  // Declared before the services whose className refers to it, so it is destroyed after them.
  const CClassCodeLookupTable classCodes(kDeviceClassCodeFile);
  DeviceDescriptorTestServices services;
  services.configurationValue = ConfigurationValue(helper);
  services.initializeState = InitializeState(helper, state);
  services.readDescriptor = [device = parts.device](std::span<uint8_t> into) {
    return ReadDeviceDescriptor(device, into);
  };
  services.fields = FieldServices(helper, *parts.device, classCodes);
  checkkit::TestStatusWord status;
  status.Set(parts.status);
  // Collected marks a test that ended early or had nothing to check, and the helper then supplies
  // the result. After a complete field walk the status word supplies it.
  if (RunDeviceDescriptorTest(log, status, index, n, services) == TestEnd::Collected) return helper.StopTest();
  return parts.logger->StopTest(status.Value());
}

// Unlike its neighbours it keeps no status word: the checks report through the helper, whose
// StopTest gives the result.
KX_EXTERN_C TEST_STATUS DFW_9_07_BOSDescriptorTest_USB2(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  CXhciHelper helper(context);
  const TEST_STATUS valid = helper.ValidatePointers();
  // Returns before StartTest, so there is no test to stop; the abort bit is added to whatever
  // validation reported.
  if (!TestStatusPassed(valid)) return valid | TEST_STATUS_ABORT;
  // In the other states the index passed by the caller is used as it is.
  if (state == KX_DEVICE_STATE_CONFIGURED) {
    KXDevice_DebugModeGetValueBYTE(helper.GetLogger(), context->pUserInput, &index, "Configuration Index", true);
  }
  helper.StartTest(BosTestTitle(state, index).c_str());
  _USB_BOS_DESCRIPTOR* set = nullptr;
  // Given the address of the pointer while it is still null, because the block is stored there
  // only later, by readSet. Being outside the try block, it also covers a read followed by an
  // exception.
  CMallocMemCleanup release(&set);
  try {
    // Its lifetime ends with the try block, so it is gone before the handler and StopTest run.
    const CExceptionSwitch abortThrows;
    BosTestServices services = BosServices(helper, set);
    services.initializeState = InitializeState(helper, state);
    checkkit::HelperCheckLog log(helper);
    RunBosDescriptorTest(log, state, index, services);
  } catch (const std::exception& e) {
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  }
  // Reached after a caught exception too, so a test that was started is also stopped.
  return helper.StopTest();
}

// Follows the same order as TD 9.1, but has a single ending: the check returns nothing, and its
// outcome travels in the status word and the log.
KX_EXTERN_C TEST_STATUS DFW_9_02_ConfigurationDescriptorTest_USB2(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                                  uint16_t bytesToCheck) {
  CUsb2XhciHelper helper(context);
  ContextParts parts;
  if (!parts.Validate(context)) return parts.status;
  AskConfigurationIndex(context, parts.logger, index);
  uint32_t n = bytesToCheck;
  KXDevice_DebugModeGetValueULONG(parts.logger, context->pUserInput, &n, "No. of bytes to check", true);
  StartTitled(*parts.logger, "TD 9.2 - Configuration Descriptor Test (Configuration Index %d) - %s", index,
              CXhciHelper::GetDeviceStateName(static_cast<tagKX_DEVICE_STATE>(state)));
  checkkit::HelperCheckLog log(helper);
  ConfigurationTestServices services;
  services.configurationValue = ConfigurationValue(helper);
  services.initializeState = InitializeState(helper, state);
  // The final false asks for the ordinary configuration descriptor; TD 9.17 makes the same call
  // with true for the other-speed one.
  services.checkConfiguration = [&helper](uint8_t configIndex, uint16_t length) {
    return helper.CheckConfigurationDescriptor(configIndex, length, false);
  };
  checkkit::TestStatusWord status;
  status.Set(parts.status);
  RunConfigurationDescriptorTest(log, status, index, n, services);
  return parts.logger->StopTest(status.Value());
}

// The frame does the set-up, the reading and the stopping; the lambda supplies only the interface
// checks. It runs inside RunOverSet, so its references to the frame, the set and the device stay
// valid throughout.
KX_EXTERN_C TEST_STATUS DFW_9_04_InterfaceDescriptorTest_USB2(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                              uint8_t otherSpeedIndex, uint8_t otherSpeed) {
  SetTestFrame frame(context, index, otherSpeedIndex, otherSpeed);
  CUsb2XhciHelper& helper = frame.helper;
  return frame.RunOverSet(context, state, "TD 9.4", "Interface Descriptor Test",
                          [&](checkkit::CheckLog& log, checkkit::TestStatusWord& status, std::vector<uint8_t>& set,
                              CDevice& device) {
    InterfaceCheckServices services;
    services.speed = [&device] { return DeviceSpeed(device); };
    // The set is passed as raw bytes starting at its configuration descriptor, hence the cast. The
    // speed returns to the enumeration it was converted from in DeviceSpeed.
    services.checkBandwidth = [&set, &helper](uint32_t speed, uint8_t& kind) {
      return KXDevice_CheckBandWidth(reinterpret_cast<_USB_CONFIGURATION_DESCRIPTOR*>(set.data()),
                                     static_cast<_USB_DEVICE_SPEED>(speed), &kind, helper.GetLogger());
    };
    services.checkString = [&helper](uint8_t stringIndex, const char* name) {
      return KXDevice_TestStringDescriptor(&helper, stringIndex, name, false);
    };
    services.showInterfaceClass = [&helper](const checkkit::DescriptorView& interface) {
      _USB_INTERFACE_DESCRIPTOR record{};
      // Copies no more than the descriptor holds or the record can take. An interface descriptor
      // with five readable bytes leaves the class, subclass, protocol and string index at zero.
      std::memcpy(&record, interface.Bytes(), std::min(interface.Readable(), sizeof record));
      helper.HandleInterfaceClassType(&record);
    };
    // Worked out once, before the checks start, from the state, the kind of set and whether the
    // device is a hub.
    services.selectsSettings = SelectsInterfaceSettings(state, frame.otherSpeed, device.IsHubDevice());
    services.setInterface = [&device](uint8_t number, uint8_t alternate) {
      return device.SetInterface(number, alternate);
    };
    // GET_INTERFACE answers with a single byte, the alternate setting, so one byte is what the
    // request must deliver.
    services.getInterface = [&device](uint8_t number, uint8_t& alternate) {
      return checkkit::RequireBytes(device.GetInterface(&alternate, number), 1);
    };
    CheckInterfaceDescriptors(log, status, set, services);
  });
}

// Shares the frame of TD 9.4, so both tests prepare and read the set in the same way and differ in
// the judge they pass.
KX_EXTERN_C TEST_STATUS DFW_9_05_EndpointDescriptorTest_USB2(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                             uint8_t otherSpeedIndex, uint8_t otherSpeed) {
  SetTestFrame frame(context, index, otherSpeedIndex, otherSpeed);
  CUsb2XhciHelper& helper = frame.helper;
  return frame.RunOverSet(context, state, "TD 9.5", "Endpoint Descriptor Test",
                          [&](checkkit::CheckLog& log, checkkit::TestStatusWord& status, std::vector<uint8_t>& set,
                              CDevice& device) {
    EndpointTestServices services;
    // The release is a field of the device descriptor, not of the configuration set, so it has to
    // be asked for separately.
    services.release = [&helper](uint16_t& bcdUSB) { return helper.BCDUSBofDevice(&bcdUSB); };
    services.speed = [&device] { return DeviceSpeed(device); };
    // Taken from the frame, so the speed class is worked out for the same kind of set that was
    // read.
    services.otherSpeed = frame.otherSpeed;
    CheckEndpointDescriptors(log, status, set, services);
  });
}

namespace {

// Serves both TD 9.17 and TD 9.18. The functions keep references to the helper and the device,
// which must outlive the returned services.
OtherSpeedTestServices OtherSpeedServices(CUsb2XhciHelper& helper, CDevice& device, uint8_t state) {
  OtherSpeedTestServices services;
  services.configurationValue = ConfigurationValue(helper);
  services.initializeState = InitializeState(helper, state);
  services.deviceDescriptor = [&device](std::span<uint8_t> into) { return ReadDeviceDescriptor(&device, into); };
  // The zeroed record is copied even when the read fails, limited to the smaller of the two sizes,
  // so the caller must go by the return code and not by the bytes.
  services.qualifier = [&device](std::span<uint8_t> into) {
    _USB_DEVICE_QUALIFIER_DESCRIPTOR record{};
    const RETURN_CODE rc = KXCommon_GetDeviceQualifierDescriptor(record, &device);
    std::memcpy(into.data(), &record, std::min(into.size(), sizeof record));
    return rc;
  };
  services.checkOtherSpeedHeader = [&helper](uint8_t otherSpeedIndex) {
    // Nine bytes cover the descriptor itself and none of the interface descriptors that follow it
    // in the set.
    constexpr uint16_t kHeaderBytes = 9;
    return helper.CheckConfigurationDescriptor(otherSpeedIndex, kHeaderBytes, true);
  };
  // A kind that cannot be read is not judged.
  tagTS_DEVICE_TYPE type = TS_ROOT_NODE;
  services.deviceType = device.GetDeviceType(type) >= 0 ? type : TS_ROOT_NODE;
  return services;
}

}  // namespace

// Both indexes are asked for, in every state, before the title that shows them.
KX_EXTERN_C TEST_STATUS DFW_9_17_OtherSpeedConfigurationTest_USB2(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                                  uint8_t otherSpeedIndex) {
  CUsb2XhciHelper helper(context);
  ContextParts parts;
  if (!parts.Validate(context)) return parts.status;
  AskConfigurationIndex(context, parts.logger, index);
  KXDevice_DebugModeGetValueBYTE(parts.logger, context->pUserInput, &otherSpeedIndex,
                                 "Other Speed Configuration Index", true);
  StartTitled(*parts.logger,
              "TD 9.17 - Other Speed Configuration Test (Configuration Index %d OtherSpeedConfiguration Index %d) - %s",
              index, otherSpeedIndex, CXhciHelper::GetDeviceStateName(static_cast<tagKX_DEVICE_STATE>(state)));
  checkkit::HelperCheckLog log(helper);
  checkkit::TestStatusWord status;
  status.Set(parts.status);
  // The device is dereferenced only here, after validation has passed. The services are a
  // temporary that lives until the call returns.
  RunOtherSpeedConfigurationTest(log, status, index, otherSpeedIndex, OtherSpeedServices(helper, *parts.device, state));
  return parts.logger->StopTest(status.Value());
}

// Takes no other-speed index, yet hands over the same services as TD 9.17; the status word again
// starts from the validation result and ends up in StopTest.
KX_EXTERN_C TEST_STATUS DFW_9_18_DeviceQualifierTest_USB2(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  CUsb2XhciHelper helper(context);
  ContextParts parts;
  if (!parts.Validate(context)) return parts.status;
  AskConfigurationIndex(context, parts.logger, index);
  StartTitled(*parts.logger, "TD 9.18 - Device Qualifier Descriptor Test (Configuration Index %d) - %s", index,
              CXhciHelper::GetDeviceStateName(static_cast<tagKX_DEVICE_STATE>(state)));
  checkkit::HelperCheckLog log(helper);
  checkkit::TestStatusWord status;
  status.Set(parts.status);
  RunDeviceQualifierTest(log, status, index, OtherSpeedServices(helper, *parts.device, state));
  return parts.logger->StopTest(status.Value());
}
