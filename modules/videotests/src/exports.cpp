// The exports of VideoTests: each assembles the services of its context and
// hands the bytes it read to its checks. A descriptor test validates its
// context, prepares (the test started, the device in its state, the
// configuration descriptor in hand), checks, frees the descriptor and ends
// with what the helper's StopTest says.
#include <array>
#include <cstdio>
#include <memory>
#include <optional>

#include <benchcore/AppState.h>
#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <corekit/safe_string.h>
#include <desckit/descriptor_log.h>
#include <desckit/descriptor_range.h>
#include <platform/clock.h>
#include <platform/regular_file.h>
#include <probeservices/config_descriptor.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/device_helpers.h>
#include <probeservices/device_state.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>

#include "descriptor_test_run.h"
#include "videotests/device_state.h"
#include "videotests/device_tests.h"
#include "videotests/exports.h"
#include "videotests/logging.h"
#include "videotests/prepare.h"
#include "videotests/vc_header.h"
#include "videotests/versions.h"
#include "videotests/vs_interface_test.h"
#include "videotests/vs_still_colour.h"

using namespace uvc;

namespace {

// Connects the exported test functions to the checks that judge the descriptors. An export builds
// a helper and a log from its context, wraps device access in small callable services, and hands
// these to code that knows nothing of the context. Most of the descriptor tests go through
// RunDescriptorTest and supply only a title and the check to run, while the device descriptor test
// wires its own services. Those services refer to the helper on the export's stack, so they are
// used up before the export returns. The version lists the tests take are built by one export and
// deleted by another, and belong to the caller in between.
constexpr uint64_t kLargestCustomFile = 1u << 20;
// The size asked for when reading the device descriptor, equal to the full length that
// RunDeviceDescriptorTest demands.
constexpr uint8_t kDeviceDescriptorBytes = 18;

// The device and logger are optional outputs. The call gets local pointers that start as null, so
// a caller that asks for one receives null if validation did not set it.
TEST_STATUS Validate(tagKX_IOPTRS* context, CDevice** device = nullptr, KXLogger** logger = nullptr) {
  CXhciTestServices* services = nullptr;
  CDevice* found = nullptr;
  KXLogger* foundLogger = nullptr;
  const TEST_STATUS status = KXDevice_ValidatePointers(context, &services, &found, &foundLogger);
  if (device != nullptr) *device = found;
  if (logger != nullptr) *logger = foundLogger;
  return status;
}

StringCheck StringCheckOf(CXhciHelper& helper) {
  // Holds the helper by reference, so the returned check must not outlive it. The exports pass it
  // straight into a check that finishes first.
  return [&helper](uint8_t index, const char* name) { return KXDevice_TestStringDescriptor(&helper, index, name, false); };
}

// The helper is captured by reference and must outlive the result; the device pointer is copied
// and may be null.
DeviceStateServices StateServicesOf(CXhciHelper& helper, CDevice* device) {
  DeviceStateServices s;
  s.address = [device]() {
    uint8_t address = 0;
    // The call's result is dropped: with no device, or if the call leaves the variable alone, the
    // address reported is 0.
    if (device != nullptr) (void)device->GetAddress(&address);
    return address;
  };
  s.setAddress = [device](uint8_t address) {
    if (device != nullptr) (void)device->SetAddress(address);
  };
  s.initializeState = [&helper](uint8_t state) {
    // No configuration value is involved in this use, so 0 is passed; the service in
    // PrepareServicesOf hands on a real one.
    return KXDevice_InitializeDeviceState(&helper, static_cast<tagKX_DEVICE_STATE>(state), 0);
  };
  s.pause = [](uint32_t milliseconds) { kx::platform::SleepMs(milliseconds); };
  // No test of this module asks for the speed or selects an alternate
  // setting yet: the speed and SET_INTERFACE are wired by the first that does.
  return s;
}

// The log and services are temporaries, which is enough because the reset finishes within this
// call. Both the preparation and the device descriptor test go through here.
RETURN_CODE ResetToAddressed(CXhciHelper& helper, CDevice* device, KXLogger* logger) {
  LoggerVideoLog log(logger);
  return ResetToAddressedState(log, StateServicesOf(helper, device));
}

// Tolerates a null context, in which case there is no user input. The helper is captured by
// reference, so the result is only usable while the caller's helper lives.
PrepareServices PrepareServicesOf(tagKX_IOPTRS* context, CXhciHelper& helper, TEST_STATUS validation,
                                  CDevice* device, KXLogger* logger) {
  PrepareServices s;
  s.validation = validation;
  CUserInput* input = context != nullptr ? context->pUserInput : nullptr;
  // The value is passed by reference and may be replaced. The result is ignored, so a value that
  // was not changed is simply kept.
  s.offerValue = [logger, input](const char* name, uint8_t& value) {
    (void)KXDevice_DebugModeGetValueBYTE(logger, input, &value, name, true);
  };
  s.startTest = [&helper](const char* title) { (void)helper.StartTest(title); };
  s.configValue = [&helper](uint8_t index, uint8_t& value) { return helper.GetConfigValueForConfigIndex(index, &value); };
  s.resetToAddressed = [&helper, device, logger]() { return ResetToAddressed(helper, device, logger); };
  s.initializeState = [&helper](uint8_t state, uint8_t value) {
    return KXDevice_InitializeDeviceState(&helper, static_cast<tagKX_DEVICE_STATE>(state), value);
  };
  s.useCustomDescriptor = [] { return UseCustomConfigDescriptor(); };
  s.binaryCustomDescriptor = [] { return IsBinaryCustomConfigDescriptorFile(); };
  s.selectFile = [input](std::string& path, const char16_t* filter, const char16_t* title) {
    // With no user input there is nobody to ask, which is treated like a selection that was not
    // made: false, with path untouched.
    if (input == nullptr) return false;
    CSafeString picked;
    if (!input->SelectSingleFile(picked, filter, title, false)) return false;
    path = picked.c_str();
    return true;
  };
  s.readFile = [](const std::string& path, std::string& content, std::string& why) {
    // Only kRead counts as success. For the two refusals named below, why is replaced with fixed
    // wording; for any other outcome it stays as the read left it.
    switch (kx::platform::ReadRegularFile(path, kLargestCustomFile, content, why)) {
      case kx::platform::FileRead::kRead:
        return true;
      case kx::platform::FileRead::kNotRegular:
        why = "not a regular file";
        return false;
      case kx::platform::FileRead::kTooLarge:
        // This wording repeats the limit in kLargestCustomFile, 1u << 20 or 1,048,576 bytes, and
        // has to change along with it.
        why = "larger than 1 MB";
        return false;
      default:
        return false;
    }
  };
  s.readFull = [&helper](uint8_t index, bool otherSpeed, uint8_t*& block) {
    // Starts as null so that block has a defined value even when the read fails without storing a
    // pointer.
    _USB_CONFIGURATION_DESCRIPTOR* read = nullptr;
    const RETURN_CODE rc = otherSpeed ? helper.GetFullOtherSpeedConfigDescriptor(index, &read)
                                      : helper.GetFullConfigDescriptor(index, &read);
    block = reinterpret_cast<uint8_t*>(read);
    return rc;
  };
  s.dumpWhenVerbose = [&helper](const uint8_t* block, uint16_t total) {
    // Tested first, so that the configuration is not parsed at all unless its dump will be logged.
    if (!CAppState::IsLogVerbosityLevel(static_cast<eKXLogVerbosity>(4))) return;
    CConfigDescriptor configuration(helper, 0, false);
    // A block that cannot be parsed is just not dumped. The dump is an aid to reading the log and
    // has no result to report.
    if (configuration.SetDescriptors(block, nullptr) < 0) return;
    (void)total;
    KXHelper_LogDescriptor(helper, configuration.GetRange(), "");
  };
  s.refresh = [](bool busy) { (void)CUIUpdate::DoUpdate(busy, false); };
  return s;
}

// The triple of the device or qualifier descriptor read, when one was.
template <typename Descriptor>
std::optional<ClassTriple> TripleOf(const Descriptor& d) {
  // The result always holds a value, which is why callers dereference it without a test. Whether
  // the read behind it succeeded has to be judged from the read's own result.
  return ClassTriple{d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol};
}

}  // namespace

int32_t uvc::UvcHelper_PrepareTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t* configurationIndex,
                                   uint8_t* otherSpeedConfigurationIndex, uint8_t** descriptor, const char* title,
                                   uint8_t otherSpeed, const UVC_VERSION_LIST* versions) {
  // Tested before anything else because the next statement writes through it. That write clears
  // the caller's pointer, so no stale address is left there if preparation stops early.
  if (descriptor == nullptr) return kNullPointer;
  *descriptor = nullptr;
  CXhciHelper helper(context);
  CDevice* device = nullptr;
  KXLogger* logger = nullptr;
  const TEST_STATUS validation = Validate(context, &device, &logger);
  LoggerVideoLog log(logger);
  // The validation result is not acted on here; it travels inside the services for PrepareTest to
  // weigh.
  return PrepareTest(log, PrepareServicesOf(context, helper, validation, device, logger), deviceState,
                     configurationIndex, otherSpeedConfigurationIndex, descriptor, title, otherSpeed != 0, versions);
}

TEST_STATUS UVCCommon_GetVersionsForConfigs(tagKX_IOPTRS* context, uint8_t configurationCount, UVC_VERSION_LIST** list,
                                            uint8_t otherSpeed) {
  // The list is the only output, so without a place to put it nothing is read. Otherwise the
  // caller's pointer is cleared first, and an older list must have been released before this call
  // or its address is lost.
  if (list == nullptr) return TEST_STATUS_ABORT;
  *list = nullptr;
  CXhciHelper helper(context);
  // The device is taken straight from the context, without the validation that the test exports
  // perform, so each use of it has to allow for null.
  CDevice* device = context != nullptr ? context->pDevice : nullptr;
  LoggerVideoLog log(context != nullptr ? GetLogger(context) : nullptr);
  VersionServices services;
  services.deviceSpeed = [device]() {
    // Zero-initialised, so a missing device yields the speed value 0 and not an undefined one.
    _USB_DEVICE_SPEED speed{};
    if (device != nullptr) (void)device->GetDeviceSpeed(&speed);
    return static_cast<uint32_t>(speed);
  };
  // Fills out with one byte block per function of the configuration. A failed read returns its
  // code with nothing added; a configuration without a function list returns the read's result and
  // leaves out as it was.
  services.readFunctions = [&helper, device](uint8_t index, bool other, std::vector<std::vector<uint8_t>>& out) {
    CConfigDescriptor configuration(helper, index, other);
    configuration.SetDevice(device);
    const RETURN_CODE rc = configuration.ReadDescriptors(0);
    if (rc < 0) return rc;
    const CDescriptorRange::RangeVector functions = configuration.GetFunctionList();
    if (!functions) return rc;
    for (const CDescriptorRange& function : *functions) {
      const CDescriptorRange::RangeVector interfaces = CConfigDescriptor::GetInterfaceList(function);
      if (!interfaces || interfaces->empty() || interfaces->front().begin() == interfaces->front().end()) {
        // A function without a usable interface still gets an entry, an empty one, so that
        // positions in out match the functions. If the second of three functions has none, the
        // third remains at index 2.
        out.emplace_back();
        continue;
      }
      const auto first = interfaces->front().begin();
      // Copies the bytes from the first interface's first descriptor onwards. The copy is needed
      // because configuration, which the range came from, ends with this call.
      out.emplace_back(first.Bytes(), first.Bytes() + first.Readable());
    }
    return rc;
  };
  std::unique_ptr<UVC_VERSION_LIST> built;
  // The pointer is handed over whatever the status says, so a caller should release the list after
  // a failure as well. It is null when nothing was built.
  const TEST_STATUS status = BuildVersionList(log, services, configurationCount, otherSpeed != 0, built);
  *list = built.release();
  return status;
}

// Frees what UVCCommon_GetVersionsForConfigs handed out. Either argument may be null, and the
// context serves only for logging.
TEST_STATUS UVCCommon_ReleaseResources(tagKX_IOPTRS* context, UVC_VERSION_LIST** list,
                                       UVC_VERSION_LIST** otherSpeedList) {
  LoggerVideoLog log(context != nullptr ? GetLogger(context) : nullptr);
  log.Info("Cleaning up Version Number Lists.");
  if (list != nullptr) {
    log.Info("Deleting UVC Version Number List.");
    // The caller's pointer is set to null before the list is deleted, so a second call with the
    // same variable deletes null, which does nothing.
    delete std::exchange(*list, nullptr);
  }
  if (otherSpeedList != nullptr) {
    log.Info("Deleting Other Speed UVC Version Number List.");
    delete std::exchange(*otherSpeedList, nullptr);
  }
  return TEST_STATUS_SUCCESS;
}

TEST_STATUS UVC_DeviceDescriptorTestVideo(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex,
                                          UVC_VERSION_LIST* versions) {
  CXhciHelper helper(context);
  CDevice* device = nullptr;
  KXLogger* logger = nullptr;
  const TEST_STATUS validation = Validate(context, &device, &logger);
  // Returns without StopTest because no test has been started yet. It also has to come before
  // context is dereferenced for the user input below.
  if (!ValidationPasses(validation)) return validation;
  LoggerVideoLog log(logger);
  CUserInput* input = context->pUserInput;
  DeviceTestServices s;
  s.offerIndex = [logger, input](uint8_t& index) {
    (void)KXDevice_DebugModeGetValueBYTE(logger, input, &index, "Configuration Index", true);
  };
  s.startTest = [&helper](const char* title) { (void)helper.StartTest(title); };
  s.configValue = [&helper](uint8_t index, uint8_t& value) { return helper.GetConfigValueForConfigIndex(index, &value); };
  s.resetToAddressed = [&helper, device, logger]() { return ResetToAddressed(helper, device, logger); };
  s.initializeState = [&helper](uint8_t state, uint8_t value) {
    return KXDevice_InitializeDeviceState(&helper, static_cast<tagKX_DEVICE_STATE>(state), value);
  };
  // The descriptor starts zeroed and the triple is copied out whatever the read returned, so after
  // a failed read it can hold zeros. The test looks at the returned code before it uses the
  // triple.
  s.deviceDescriptor = [device](ClassTriple& triple) {
    _USB_DEVICE_DESCRIPTOR descriptor{};
    const RETURN_CODE read = KXCommon_GetDeviceDescriptor(descriptor, device, kDeviceDescriptorBytes);
    triple = *TripleOf(descriptor);
    return read;
  };
  s.fullConfiguration = [&helper](uint8_t index, std::vector<uint8_t>& block) {
    uint8_t* read = nullptr;
    // The cleaner is given the address of read and not its value, so it is set up before the read
    // and the pointer must be stored there as soon as the call returns.
    UvcTestCleaner cleaner(&helper, &read);
    _USB_CONFIGURATION_DESCRIPTOR* configuration = nullptr;
    const RETURN_CODE rc = helper.GetFullConfigDescriptor(index, &configuration);
    read = reinterpret_cast<uint8_t*>(configuration);
    // A read that claims success but gives no descriptor becomes kNullPointer, so the caller has
    // only to test for a negative code.
    if (rc < 0 || read == nullptr) return rc < 0 ? rc : kNullPointer;
    // The vector gets its own copy, which stays valid after this lambda and its cleaner are gone.
    block.assign(read, read + configuration->wTotalLength);
    return rc;
  };
  // Every way out of the test, early failures included, passes through StopTest, whose answer is
  // the one returned.
  return helper.StopTest(RunDeviceDescriptorTest(log, s, validation, deviceState, configurationIndex, versions));
}

TEST_STATUS UVC_DeviceQualifierDescriptorTestVideo(tagKX_IOPTRS* context, uint8_t deviceState,
                                                   uint8_t configurationIndex, UVC_VERSION_LIST* versions) {
  // This export has no other-speed parameters, so the configuration index stands in for the
  // other-speed index and the other-speed flag is 0.
  return RunDescriptorTest(
      context, deviceState, configurationIndex, versions, configurationIndex, 0, "Device Qualifier Descriptor Test Video",
      false, [context](VideoLog& log, CXhciHelper&, TEST_STATUS& status, const BlockView& block, uint16_t total, uint8_t) {
        // Zeroed first because the triple is taken from it even if the read fails. UsableQualifier
        // then drops that triple when the result is an error or fewer than 10 bytes.
        _USB_DEVICE_QUALIFIER_DESCRIPTOR qualifier{};
        const RETURN_CODE read = KXCommon_GetDeviceQualifierDescriptor(qualifier, context->pDevice);
        CheckQualifierClassTriple(log, status, UsableQualifier(read, *TripleOf(qualifier)), HasAssociation(block, total));
      });
}

TEST_STATUS UVC_InterfaceAssociationDescriptorTestVideo(tagKX_IOPTRS* context, uint8_t deviceState,
                                                        uint8_t configurationIndex, UVC_VERSION_LIST* versions,
                                                        uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed) {
  return RunDescriptorTest(context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
                           "Interface Association Descriptor Test Video", false,
                           [](VideoLog& log, CXhciHelper& helper, TEST_STATUS& status, const BlockView& block,
                              uint16_t total, uint8_t) {
                             // The string check is built from the helper that the runner passes
                             // in, so strings are fetched through the same helper the test runs
                             // on.
                             CheckInterfaceAssociations(log, status, block, total, StringCheckOf(helper));
                           });
}

TEST_STATUS UVC_VideoControlInterfaceTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex,
                                          UVC_VERSION_LIST* versions, uint8_t otherSpeedConfigurationIndex,
                                          uint8_t otherSpeed) {
  return RunDescriptorTest(context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
                           "Video Control Interface Descriptor Test Video", true,
                           [versions](VideoLog& log, CXhciHelper& helper, TEST_STATUS&, const BlockView& block,
                                      uint16_t total, uint8_t index) {
                             // The protocol rule depends on the version, so a missing list raises
                             // an exception before any descriptor is examined, and does not let
                             // the test run with a guessed version.
                             if (versions == nullptr) throw std::out_of_range("invalid vector subscript");
                             // Uses the index supplied by the runner and not the
                             // configurationIndex parameter, so the version belongs to the
                             // configuration whose block is being checked. The status parameter is
                             // unnamed because this check reports only through the log.
                             CheckVideoControlInterfaces(log, block, total, versions->At(index), StringCheckOf(helper));
                           });
}

TEST_STATUS UVC_ClassVideoControlInterfaceDescriptorTest(tagKX_IOPTRS* context, uint8_t deviceState,
                                                         uint8_t configurationIndex, UVC_VERSION_LIST* versions,
                                                         uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed) {
  return RunDescriptorTest(context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
                           "Class Video Control Interface Descriptor Test Video", true,
                           [versions](VideoLog& log, CXhciHelper&, TEST_STATUS&, const BlockView& block,
                                      uint16_t total, uint8_t index) {
                             if (versions == nullptr) throw std::out_of_range("invalid vector subscript");
                             // The header check needs the version too, so it follows the same
                             // pattern: a null list throws, and the runner's index selects the
                             // entry.
                             CheckVideoControlHeaders(log, block, total, versions->At(index));
                           });
}

TEST_STATUS UVC_StandardVSInterfaceDescriptorTestVideo(tagKX_IOPTRS* context, uint8_t deviceState,
                                                       uint8_t configurationIndex, UVC_VERSION_LIST* versions,
                                                       uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed) {
  // No version is looked up in this check, so versions is only passed on to the runner. Failures
  // come back through the status reference.
  return RunDescriptorTest(context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
                           "Standard Video Streaming Interface Descriptor Test Video", false,
                           [](VideoLog& log, CXhciHelper&, TEST_STATUS& status, const BlockView& block, uint16_t total,
                              uint8_t) { CheckStandardStreamingInterfaces(log, status, block, total); });
}

TEST_STATUS UVC_ColorMatchingDescriptorTestVideo(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex,
                                                 UVC_VERSION_LIST* versions, uint8_t otherSpeedConfigurationIndex,
                                                 uint8_t otherSpeed) {
  // Differs from the streaming interface test only in its title and its check; both speeds are
  // served through the index and flag passed on.
  return RunDescriptorTest(context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
                           "Color Matching Descriptor Test Video", false,
                           [](VideoLog& log, CXhciHelper&, TEST_STATUS& status, const BlockView& block, uint16_t total,
                              uint8_t) { CheckColourMatchingDescriptors(log, status, block, total); });
}

TEST_STATUS UVC_StillImageFrameDescriptorTestVideo(tagKX_IOPTRS* context, uint8_t deviceState,
                                                   uint8_t configurationIndex, UVC_VERSION_LIST* versions,
                                                   uint8_t otherSpeedConfigurationIndex, uint8_t otherSpeed) {
  // The check sees a view of the block and its total length only, so reading and freeing the
  // descriptor stay with the runner.
  return RunDescriptorTest(context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
                           "Still Image Frame Descriptor Test Video", false,
                           [](VideoLog& log, CXhciHelper&, TEST_STATUS& status, const BlockView& block, uint16_t total,
                              uint8_t) { CheckStillImageFrameDescriptors(log, status, block, total); });
}
