// The tests the suite engine calls by name. Each builds its helper from the
// test context, starts through the common chapter-9 start, runs its checks
// over what it read from the device and stops through the helper.
#include <cinttypes>
#include <cstring>
#include <vector>

#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>
#include <checkkit/helper_check_log.h>
#include <corekit/exceptions.h>
#include <desckit/vendor_name.h>
#include <probeservices/bos_descriptor.h>
#include <probeservices/class_codes.h>
#include <probeservices/config_descriptor.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/device_helpers.h>
#include <probeservices/device_state.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>

#include "ssdevtests/checks.h"
#include "ssdevtests/exports.h"
#include "test_frame.h"

using namespace ssdev;

namespace {

// The string descriptor test (TD 9.8) of an optional string.
StringCheck HelperStringCheck(CXhciHelper& helper) {
  return [&helper](uint8_t index, const char* name) { return helper.CheckStringDescriptor(index, name, false); };
}

// Common body of TD 9.5 and TD 9.6, which differ only in title and in the test they pass to
// WalkEndpoints. Start takes the configuration index and value as variables, so index is used for
// the read only after it has returned.
TEST_STATUS EndpointTestBody(tagKX_IOPTRS* context, uint8_t state, uint8_t index, const char* title,
                             EndpointTest test) {
  CXhciHelper helper(context);
  uint8_t value = 0;
  if (Start(helper, index, value, state, title, kAnyDevice) < 0) return helper.StopTest(kAbortedStart);
  checkkit::HelperCheckLog log(helper);
  TestStatusWord status;
  _USB_CONFIGURATION_DESCRIPTOR* set = nullptr;
  // Takes the address of set, which is still null here, so that it covers whatever pointer the
  // read stores later, on each way out of the function.
  CMallocMemCleanup release(&set);
  if (!ReadWholeSet(helper, log, index, set)) {
    // The two tests end differently after a failed read: TD 9.5 stops with the still untouched
    // status word, TD 9.6 with kFailed. A change for one must leave the other as it is.
    return helper.StopTest(test == EndpointTest::Descriptor ? status.Value() : kFailed);
  }
  // The version goes along because the companion rules for reserved bits depend on it.
  WalkEndpoints(log, status, SetBytes(set), test, helper.BCDUSBofDevice());
  return helper.StopTest(status.Value());
}

// TD 9.10 and TD 9.11 run only in the addressed and configured states.
bool StateAllowsBadRequests(CheckLog& log, uint8_t state) {
  if (state == KX_DEVICE_STATE_ADDRESSED || state == KX_DEVICE_STATE_CONFIGURED) return true;
  log.Error("This test only is supported for the Configured and Address states\n");
  return false;
}

// Wraps the helper's calls for RunSetConfigurationSequence, so that the sequence doesn't depend on
// the helper class. The callbacks hold a reference to helper, which must live as long as the
// returned object is used.
SetConfigurationServices ConfigurationServices(CXhciHelper& helper) {
  SetConfigurationServices s;
  s.setConfiguration = [&helper](uint8_t value, bool stallExpected) {
    return helper.SetUserConfiguration(value, stallExpected);
  };
  s.getConfiguration = [&helper](uint8_t& value) { return helper.GetUserConfiguration(&value); };
  s.configValueForIndex = [&helper](uint8_t index, uint8_t& value) {
    return helper.GetConfigValueForConfigIndex(index, &value);
  };
  s.numberOfConfigurations = [&helper](uint8_t& count) { return helper.GetNumberOfConfigurations(&count, false); };
  // Does nothing when the helper has no device.
  s.recordState = [&helper](uint8_t state) {
    if (CDevice* device = helper.GetDevice()) device->SetDeviceState(state);
  };
  return s;
}

// Reads the configuration at this index and returns one signature per function, in the order of
// the function list. The signatures are made while the configuration object still exists, and the
// ranges themselves never leave this function.
std::vector<FunctionSignature> FunctionSignatures(CXhciHelper& helper, uint8_t index) {
  CConfigDescriptor configuration(helper, index, false);
  configuration.SetDevice(helper.GetDevice());
  // A configuration that cannot be read gives an empty list.
  configuration.ReadDescriptors(0);
  std::vector<FunctionSignature> signatures;
  CDescriptorRange::RangeVector functions = configuration.GetFunctionList();
  for (const CDescriptorRange& function : *functions) {
    signatures.push_back(SignatureOfFunction({function.Bytes(), function.Length()}));
  }
  return signatures;
}

// Returns nothing: each outcome goes to the log, and the caller stops the test. It can also be
// left by an exception when the operator aborts, so cleanup must not depend on reaching the end.
void RunSummaryTest(CXhciHelper& helper, uint8_t state, uint8_t index) {
  checkkit::HelperCheckLog log(helper);
  uint8_t value = 0;
  const RETURN_CODE started =
      Start(helper, index, value, state, "TD 9.30 Configuration Summary Descriptor Test", kAnyDevice);
  if (started < 0) {
    log.AbortLine("Test initialization failed.  (status = 0x%08X)", static_cast<uint32_t>(started));
    return;
  }
  _USB_DEVICE_DESCRIPTOR device{};
  // The length appears twice, once as the size to request and once as the size to insist on. The
  // two must stay equal.
  const RETURN_CODE read =
      RequireBytes(KXCommon_GetDeviceDescriptor(device, helper.GetDevice(), kDeviceDescriptorLength),
                   kDeviceDescriptorLength);
  if (read < 0) {
    log.AbortLine("Unable to get Device Descriptor.  (status = 0x%08X)", static_cast<uint32_t>(read));
    return;
  }
  log.Info("Retrieved Device Descriptor.");
  CUIUpdate::DoUpdate(true, false);
  // The version is binary-coded decimal, split into its high and low byte: 0x0310 prints as
  // 0x3.0x10.
  log.Info("Device Under Test supports USB Version 0x%X.0x%02X.", device.bcdUSB >> 8, device.bcdUSB & 0xFF);
  // BOS descriptors exist from version 2.01 on. An older device has nothing to check, so the test
  // ends with a note instead of a failure.
  if (device.bcdUSB < 0x0201) {
    log.Info("Configuration Summary Descriptors are not supported in this version.  (Requires BOS descriptor)");
    return;
  }
  CBOSDescriptor bos(helper);
  bos.SetDevice(helper.GetDevice());
  const RETURN_CODE bosRead = bos.ReadDescriptors();
  if (bosRead < 0) {
    log.AbortLine("Unable to get BOS Descriptors.  (status = 0x%08X)", static_cast<uint32_t>(bosRead));
    return;
  }
  log.Info("Retrieved BOS Descriptors.");
  CUIUpdate::DoUpdate(true, false);
  CDescriptorRange::RangeVector ranges = bos.GetDescriptorsOfType(0x10);
  // The spans only point at the bytes of the ranges and copy nothing, so bos and ranges must stay
  // alive until the check below has returned.
  std::vector<std::span<const uint8_t>> summaries;
  for (const CDescriptorRange& range : *ranges) summaries.emplace_back(range.Bytes(), range.Length());
  SummaryCheckServices services;
  services.numConfigurations = device.bNumConfigurations;
  // Called per configuration index, so a configuration is read from the device only when the check
  // asks for its functions.
  services.functionSignatures = [&helper](uint8_t i) { return FunctionSignatures(helper, i); };
  CheckConfigurationSummaries(log, summaries, services);
}

}  // namespace

// Reads the descriptor once, at the requested length, and hands its bytes to
// CheckDeviceDescriptorFields along with callbacks for what the bytes alone can't answer: speed,
// vendor name, class name and strings.
KX_EXTERN_C TEST_STATUS DFW_9_01_DeviceDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                      uint16_t bytesToCheck) {
  CXhciHelper helper(context);
  uint8_t value = 0;
  if (Start(helper, index, value, state, "TD 9.1 Device Descriptor Test", kAnySuperSpeed, &bytesToCheck) < 0) {
    return helper.StopTest(kAbortedStart);
  }
  // Comes after Start, which receives the address of bytesToCheck and may change it. 0 and
  // anything too large become the full length, while 8 stays 8, so the read can't ask for more
  // than the descriptor has.
  if (bytesToCheck == 0 || bytesToCheck > kDeviceDescriptorLength) bytesToCheck = kDeviceDescriptorLength;
  checkkit::HelperCheckLog log(helper);
  TestStatusWord status;
  const CClassCodeLookupTable classCodes(kDeviceClassCodeFile);
  // A missing table is only worth a warning. The class name callback then stays unset, and the
  // other checks run as usual.
  if (!classCodes.IsLoaded()) {
    log.Warning("Could not find file [%s] for checking Device Class codes\n", kDeviceClassCodeFile);
  }
  _USB_DEVICE_DESCRIPTOR descriptor{};
  const RETURN_CODE read =
      RequireBytes(KXCommon_GetDeviceDescriptor(descriptor, helper.GetDevice(), bytesToCheck), bytesToCheck);
  if (RequestFailed(read)) {
    ReportDeviceDescriptorReadFailure(log);
    return helper.StopTest(1);
  }
  DeviceDescriptorServices services;
  services.speed = [&helper] { return DeviceSpeed(helper.GetDevice()); };
  services.vendorName = [&helper](uint16_t vid) -> std::optional<std::string> {
    // The buffer starts out zeroed, and the string made from it ends at the first zero, so the
    // result holds the name without the rest of the 1000 characters.
    std::vector<char> name(1000, '\0');
    if (GetVendorName(vid, name.data(), static_cast<int>(name.size()), helper.GetLogger(), "orvane.json") < 0) {
      return std::nullopt;
    }
    return std::string(name.data());
  };
  if (classCodes.IsLoaded()) {
    // Holds a reference to the table, which lives until the function returns and so outlasts the
    // check.
    services.className = [&classCodes](uint8_t cls) { return classCodes.CheckClassCode(cls); };
  }
  services.checkString = HelperStringCheck(helper);
  // The span covers only the bytes asked for. With a shorter request the rest of the structure is
  // still zero and must not be judged as if the device had sent it.
  CheckDeviceDescriptorFields(log, status, {reinterpret_cast<const uint8_t*>(&descriptor), bytesToCheck}, services);
  return helper.StopTest(status.Value());
}

// Takes one of two routes: the whole configuration set, or only the first few bytes of its header.
// Both end in CheckConfiguration, whose flag says whether the data is the whole set.
KX_EXTERN_C TEST_STATUS DFW_9_02_ConfigurationDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                             uint16_t bytesToCheck) {
  CXhciHelper helper(context);
  uint8_t value = 0;
  if (Start(helper, index, value, state, "TD 9.2 Configuration Descriptor Test", kAnySuperSpeed, &bytesToCheck) < 0) {
    return helper.StopTest(kAbortedStart);
  }
  checkkit::HelperCheckLog log(helper);
  CDevice* device = helper.GetDevice();
  ConfigurationCheckServices services;
  // If the speed can't be read the checks go on as for a SuperSpeed device.
  services.speed = DeviceSpeed(device).value_or(UsbSuperSpeed);
  services.checkString = HelperStringCheck(helper);
  // Shows what a Power Delivery device declares; its result judges nothing.
  services.displayPowerRequirement = [&helper] { helper.DisplayPowerRequirementFromPDDescriptors(); };
  // 0 asks for everything, and so does any length that covers the header. Only something like 4
  // leads to the short read below.
  const bool wholeSet = bytesToCheck == 0 || bytesToCheck >= kConfigurationHeaderLength;
  // The device status is offered only for a whole set on a configured device. Otherwise the
  // callback stays empty.
  if (wholeSet && device && device->GetDeviceState() == KX_DEVICE_STATE_CONFIGURED) {
    services.getDeviceStatus = [device](uint16_t& deviceStatus) {
      uint8_t answer[2] = {};
      const RETURN_CODE rc = RequireBytes(device->GetStatus(TS_RECIPIENT_DEVICE, 0, 2, answer), 2);
      // The status arrives with the low byte first: the bytes 0x02, 0x01 make 0x0102. The buffer
      // is zeroed beforehand, so a request that fails without storing anything gives 0 together
      // with the error code.
      deviceStatus = static_cast<uint16_t>(answer[0] | (answer[1] << 8));
      return rc;
    };
  }
  RETURN_CODE result = 0;
  if (wholeSet) {
    _USB_CONFIGURATION_DESCRIPTOR* set = nullptr;
    CMallocMemCleanup release(&set);
    const RETURN_CODE read = helper.GetFullConfigDescriptor(index, &set);
    // Both conditions are needed, since SetBytes below works on the pointer and the code alone
    // doesn't show that it was filled.
    if (read < 0 || set == nullptr) {
      ReportConfigurationReadFailure(log, true);
      return helper.StopTest(kFailed);
    }
    result = CheckConfiguration(log, SetBytes(set), true, services);
  } else {
    _USB_CONFIGURATION_DESCRIPTOR header{};
    // The set doesn't have to be allocated here: fewer bytes than a header are wanted, and they go
    // into a local one.
    const RETURN_CODE read =
        RequireBytes(KXCommon_GetConfigDescriptor(header, bytesToCheck, index, device, false), bytesToCheck);
    if (RequestFailed(read)) {
      ReportConfigurationReadFailure(log, false);
      return helper.StopTest(kFailed);
    }
    result = CheckConfiguration(log, {reinterpret_cast<const uint8_t*>(&header), bytesToCheck}, false, services);
  }
  return helper.StopTest(result < 0 ? kFailed : 1);
}

// Sets itself up step by step instead of through Start: check the pointers, settle the index, look
// up the configuration value and bring the device into the wanted state. The order matters, as the
// value depends on the index and the state change needs the value.
KX_EXTERN_C TEST_STATUS DFW_9_03_InterfaceAssociationDescriptorTest(tagKX_IOPTRS* context, uint8_t state,
                                                                    uint8_t index) {
  CXhciHelper helper(context);
  const TEST_STATUS valid = helper.ValidatePointers();
  if (!StatusUsable(valid)) return valid;
  // May change index, so it comes before the title that shows it and the lookup that uses it.
  KXDevice_DebugModeGetValueBYTE(helper.GetLogger(), helper.UserInput(), &index, "Configuration Index", true);
  char title[96];
  std::snprintf(title, sizeof title, "TD 9.3 Interface Association Descriptor Test (Config %u)", index);
  helper.StartTest(title);
  checkkit::HelperCheckLog log(helper);
  uint8_t value = 0;
  if (RequestFailed(helper.GetConfigValueForConfigIndex(index, &value))) {
    log.Error("Could not get configuration value for configuration index %x.", index);
    log.AssertUsb2(0);
    return helper.StopTest();
  }
  if (KXDevice_InitializeDeviceState(&helper, static_cast<tagKX_DEVICE_STATE>(state), value) < 0) {
    log.AssertUsb2(1);
    return helper.StopTest();
  }
  CConfigDescriptor configuration(helper, index, false);
  configuration.SetDevice(helper.GetDevice());
  if (configuration.ReadDescriptors(0) < 0) {
    log.AssertUsb3(69);
    return helper.StopTest();
  }
  CDescriptorRange range = configuration.GetRange();
  log.InfoAt(KX_VERBOSITY_VERBOSE, "Full configuration descriptor retrieved: address=0x%0*" PRIXPTR " length=%u.", 16,
             reinterpret_cast<uintptr_t>(range.Bytes()), range.Length());
  if (range.Valid()) {
    log.InfoAt(KX_VERBOSITY_VERBOSE, "Config Descriptor range is valid: length=%u byte%s.", range.Length(),
               PluralSuffix(range.Length()));
  } else {
    // Keeps the part from the beginning up to where the range stops being valid. The checks go on
    // with that part, and only an empty one ends the test.
    range = CDescriptorRange::SubRange(range.begin(), range.ValidUntil());
    log.AbortLine("The configuration descriptor is invalid: Restricting validation to the first %u byte%s",
                  range.Length(), PluralSuffix(range.Length()));
    if (range.IsEmpty()) {
      log.AbortLine("Zero length descriptor: cannot continue.");
      return helper.StopTest();
    }
  }
  // The functions of the whole set, kept to those inside the checked range.
  CDescriptorRange::RangeVector functions = configuration.GetFunctionList();
  std::vector<std::span<const uint8_t>> list;
  // Taken after the range may have been shortened, so it marks the end of the checked part and not
  // of everything that was read.
  const uint8_t* checkedEnd = range.Bytes() + range.Length();
  for (const CDescriptorRange& function : *functions) {
    // Stops at the first function outside the checked part, which relies on the list being in
    // address order. It also keeps the subtraction below positive, so the cast to size_t can't
    // wrap.
    if (function.Bytes() >= checkedEnd) break;
    // Cuts off a function that runs over the end: if the checked part ends at 100, a function at
    // 90 with length 20 is kept with 10 bytes.
    const size_t length = std::min<size_t>(function.Length(), static_cast<size_t>(checkedEnd - function.Bytes()));
    log.InfoAt(KX_VERBOSITY_VERBOSE, "USB Function found: address=0x%0*" PRIXPTR " length=%u.", 16,
               reinterpret_cast<uintptr_t>(function.Bytes()), static_cast<unsigned>(length));
    list.emplace_back(function.Bytes(), length);
  }
  CheckInterfaceAssociations(log, {range.Bytes(), range.Length()}, list, HelperStringCheck(helper),
                             [] { CUIUpdate::DoUpdate(false, false); });
  return helper.StopTest();
}

// Serves two tests: a nonzero haltEndpoints changes the title and is passed on to the interface
// checks, while the rest of the run is the same.
KX_EXTERN_C TEST_STATUS DFW_9_04_InterfaceDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                         uint8_t haltEndpoints) {
  CXhciHelper helper(context);
  uint8_t value = 0;
  const char* title = haltEndpoints ? "Halt EndPoint Test" : "TD 9.4 Interface Descriptor Test";
  if (Start(helper, index, value, state, title, kAnyDevice) < 0) return helper.StopTest(kAbortedStart);
  checkkit::HelperCheckLog log(helper);
  TestStatusWord status;
  _USB_CONFIGURATION_DESCRIPTOR* set = nullptr;
  CMallocMemCleanup release(&set);
  if (!ReadWholeSet(helper, log, index, set)) {
    return helper.StopTest(kFailed);
  }
  CDevice* device = helper.GetDevice();
  const std::optional<uint32_t> speed = DeviceSpeed(device);
  // The bandwidth check below needs an actual speed, so here, unlike in TD 9.2, there is no
  // fallback value.
  if (!speed) {
    log.AbortLine("Unable to get device speed\n");
    return helper.StopTest(kAbortedStart);
  }
  // Passed by address to the bandwidth check, which can change it. After a failure it decides
  // which assertion number is logged.
  uint8_t isochronous = 1;
  if (KXDevice_CheckBandWidth(set, static_cast<_USB_DEVICE_SPEED>(*speed), &isochronous, helper.GetLogger()) < 0) {
    log.Error("Bandwidth check failed\n");
    log.AssertUsb3(isochronous ? 2 : 0);
    // Marks the failure and goes on, so the interfaces are checked even when the bandwidth isn't
    // right.
    status.Set(kFailed);
  } else {
    log.Info("Bandwidth check passed\n");
  }
  InterfaceTestServices services;
  services.configured = device->GetDeviceState() == KX_DEVICE_STATE_CONFIGURED;
  services.haltEndpoints = haltEndpoints != 0;
  services.checkString = HelperStringCheck(helper);
  services.showInterfaceClass = [&helper](const DescriptorView& d) {
    // Logs the interface's class; its result is not used. Only a whole
    // descriptor is handed on.
    if (d.Has(0, sizeof(_USB_INTERFACE_DESCRIPTOR))) {
      // A local copy gives the helper a properly aligned structure, which a pointer into the
      // middle of the set can't promise.
      _USB_INTERFACE_DESCRIPTOR copy;
      std::memcpy(&copy, d.Bytes(), sizeof copy);
      helper.HandleInterfaceClassType(&copy);
    }
  };
  services.haltEndpointTest = [&helper, device](uint8_t address) {
    return KXDevice_HaltEndPointTest(device, helper.GetLogger(), address);
  };
  // The order of arguments changes here: the callback takes the number first, GetInterface the
  // address for the alternate setting first.
  services.getInterface = [device](uint8_t number, uint8_t& alternate) {
    return device->GetInterface(&alternate, number);
  };
  services.setInterface = [device](uint8_t number, uint8_t alternate) {
    return device->SetInterface(number, alternate);
  };
  CheckInterfaces(log, status, SetBytes(set), services);
  return helper.StopTest(status.Value());
}

// The companion plays a part in this test too: an endpoint without one fails, since the packet
// size rules need its burst value.
KX_EXTERN_C TEST_STATUS DFW_9_05_EndpointDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  return EndpointTestBody(context, state, index, "TD 9.5 Endpoint Descriptor Test", EndpointTest::Descriptor);
}

KX_EXTERN_C TEST_STATUS DFW_9_06_EndpointCompanionDescriptorTest(tagKX_IOPTRS* context, uint8_t state,
                                                                 uint8_t index) {
  return EndpointTestBody(context, state, index, "TD 9.6 SuperSpeed Endpoint Companion Descriptor Test",
                          EndpointTest::Companion);
}

// Reads the device descriptor first, because the version in it is needed to request the BOS
// descriptor. The checks themselves are done by the helper.
KX_EXTERN_C TEST_STATUS DFW_9_07_BOSDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  CXhciHelper helper(context);
  uint8_t value = 0;
  if (Start(helper, index, value, state, "TD 9.7 BOS Descriptor Test", kAnyDevice) < 0) {
    return helper.StopTest(kAbortedStart);
  }
  checkkit::HelperCheckLog log(helper);
  _USB_DEVICE_DESCRIPTOR device{};
  const RETURN_CODE read = KXCommon_GetDeviceDescriptor(device, helper.GetDevice(), kDeviceDescriptorLength);
  if (RequestFailed(read)) {
    log.AbortLine("Couldn't get Device Descriptor");
    return helper.StopTest(kFailed);
  }
  log.Info("USB Version number of device:  %X.%02X", device.bcdUSB >> 8, device.bcdUSB & 0xFF);
  _USB_BOS_DESCRIPTOR* bos = nullptr;
  CMallocMemCleanup release(&bos);
  RETURN_CODE result = helper.GetFullBOSDescriptor(&bos, device.bcdUSB, nullptr, nullptr);
  if (result < 0 || bos == nullptr) {
    log.Error("Could not get the Full BOS Descriptor.");
    log.AssertUsb3(71);
    log.AssertUsb3(165);
    // Success without a descriptor is turned into a failure, because the last line looks only at
    // the sign of the result.
    if (result >= 0) result = KX_RC_FAILURE;
  } else {
    result = helper.CheckBOSDescriptor(bos);
  }
  return helper.StopTest(result < 0 ? kFailed : 1);
}

// Sends one request the device can't fulfil, has the answer judged, and then checks that the
// device still responds. The zeroed buffer only gives the request somewhere to write.
KX_EXTERN_C TEST_STATUS DFW_9_10_BadDescriptorTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  CXhciHelper helper(context);
  uint8_t value = 0;
  if (!StartedAndNotSkipped(helper, index, value, state, "TD 9.10 Bad Descriptor Test", kAnyDevice)) {
    return helper.StopTest(kAbortedStart);
  }
  checkkit::HelperCheckLog log(helper);
  if (!StateAllowsBadRequests(log, state)) return helper.StopTest(kAbortedStart);
  log.Info("Sending a GetDescriptor call with an invalid Descriptor type %d\n", kInvalidDescriptorType);
  uint8_t buffer[kDeviceDescriptorLength] = {};
  CheckBadDescriptorAnswer(
      log, CDevice::GetDescriptor(helper.GetDevice(), kInvalidDescriptorType, 0, 0, buffer, sizeof buffer));
  // Turning down a request must not upset the device, so one that no longer responds ends the test
  // with the abort value.
  if (helper.CheckIfDeviceIsAlive(index) < 0) return helper.StopTest(kAbortedStart);
  return helper.StopTest(1);
}

// Sends an invalid feature selector twice, first to set it and then to clear it, and makes sure
// after each request that the device still responds.
KX_EXTERN_C TEST_STATUS DFW_9_11_BadFeatureTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  CXhciHelper helper(context);
  uint8_t value = 0;
  if (!StartedAndNotSkipped(helper, index, value, state, "TD 9.11 Bad Feature Test", kAnyDevice)) {
    return helper.StopTest(kAbortedStart);
  }
  checkkit::HelperCheckLog log(helper);
  if (!StateAllowsBadRequests(log, state)) return helper.StopTest(kAbortedStart);
  TestStatusWord status;
  CDevice* device = helper.GetDevice();
  const auto selector = static_cast<tagTS_FEATURE_SELECTOR>(kInvalidFeatureSelector);
  log.Info("Sending a SetFeature call with an invalid feature type %d\n", kInvalidFeatureSelector);
  // Without a device the request isn't sent, and KX_RC_FAILURE is judged in place of an answer.
  if (!CheckBadFeatureAnswer(log, true, device ? device->SetDeviceFeature(selector) : KX_RC_FAILURE)) {
    status.Set(kFailed);
  }
  // A device that no longer responds can't give a meaningful answer to the second request, so the
  // test stops before sending it.
  if (helper.CheckIfDeviceIsAlive(index) < 0) {
    status.Abort();
    return helper.StopTest(status.Value());
  }
  log.Info("Sending a ClearFeature call with an invalid feature type %d\n", kInvalidFeatureSelector);
  CheckBadFeatureAnswer(log, false, device ? device->ClearDeviceFeature(selector) : KX_RC_FAILURE);
  if (helper.CheckIfDeviceIsAlive(index) < 0) status.Abort();
  return helper.StopTest(status.Value());
}

// The start also fills in configuredValue, which the sequence needs along with the index.
KX_EXTERN_C TEST_STATUS DFW_9_13_SetConfigurationTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index) {
  CXhciHelper helper(context);
  uint8_t configuredValue = 0;
  if (!StartedAndNotSkipped(helper, index, configuredValue, state, "TD 9.13 Set Configuration Test", kAnyDevice)) {
    return helper.StopTest(TEST_STATUS_ABORT);
  }
  checkkit::HelperCheckLog log(helper);
  // The sequence works through configuration changes itself, so it accepts only a device that was
  // started in the addressed state.
  if (state != KX_DEVICE_STATE_ADDRESSED) {
    log.AbortLine("This test is only supported in the Addressed state.");
    return helper.StopTest();
  }
  RunSetConfigurationSequence(log, index, configuredValue, ConfigurationServices(helper));
  return helper.StopTest();
}

KX_EXTERN_C TEST_STATUS DFW_9_30_ConfigurationSummaryDescriptorTest(tagKX_IOPTRS* context, uint8_t state,
                                                                    uint8_t index) {
  // Declared outside the try block, because the catch and the final StopTest still need it after
  // an exception.
  CXhciHelper helper(context);
  try {
    // An operator abort during a prompt ends the test through the catch below.
    CExceptionSwitch abortThrows;
    // Runs while the switch above is in scope. If it throws, the switch is gone before the catch
    // block reports the abort, and the test is then stopped the usual way.
    RunSummaryTest(helper, state, index);
  } catch (const KXRunTimeException& e) {
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
  }
  return helper.StopTest();
}
