// The exports of the VideoControl descriptor tests: each validates its
// context, prepares (the test started, the device in its state, the
// configuration descriptor in hand), hands the bytes to its checks, frees
// the descriptor and ends with what the helper's StopTest says: its own
// status word, or what its logger collected.
#include "videotests/vc_exports.h"

#include <benchcore/Logger.h>
#include <platform/clock.h>
#include <probeservices/config_descriptor.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/device_helpers.h>
#include <probeservices/device_state.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "descriptor_test_run.h"
#include "videotests/device_state.h"
#include "videotests/exports.h"
#include "videotests/logging.h"
#include "videotests/vc_endpoints.h"
#include "videotests/vc_entities.h"
#include "videotests/vc_topology.h"

using namespace uvc;

namespace {

// Chosen by how a check reports: kStatusWord suits checks that write to the status word,
// kCollected those that report through the log alone.
enum class Ending { kStatusWord, kCollected };

// Holds references to objects owned by the running test, so it is valid during the call to the
// checks and must not be kept beyond it.
struct Prepared {
  CXhciHelper& helper;
  const BlockView& block;
  uint16_t total;
  uint8_t index;  // the configuration index the preparation settled on
};

// The shared descriptor test steps; `checks` gets the log, the status word
// and what the preparation read.
template <typename Checks>
TEST_STATUS RunControlTest(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t configurationIndex,
                           const UVC_VERSION_LIST* versions, uint8_t otherSpeedIndex, uint8_t otherSpeed,
                           const char* title, Ending ending, Checks checks) {
  // Turns the runner's six callback arguments into the three the checks take. The comparison with
  // kCollected becomes the flag that tells the runner which result ends the test.
  return RunDescriptorTest(context, deviceState, configurationIndex, versions, otherSpeedIndex, otherSpeed, title,
                           ending == Ending::kCollected,
                           [&checks](VideoLog& log, CXhciHelper& helper, TEST_STATUS& status, const BlockView& block,
                                     uint16_t total, uint8_t index) {
                             // The temporary Prepared lives until checks returns. Its index is the
                             // one handed back by the runner, which may differ from
                             // configurationIndex.
                             checks(log, status, Prepared{helper, block, total, index});
                           });
}

using StatusCheck = void (*)(VideoLog&, TEST_STATUS&, const BlockView&, uint16_t);

// For checks that need just the bytes and their length. Such a check must record its failures in
// the status word, since that is what this ending goes by.
TEST_STATUS RunStatusWordCheck(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t index,
                               const UVC_VERSION_LIST* versions, uint8_t otherIndex, uint8_t otherSpeed,
                               const char* title, StatusCheck check) {
  // check is captured by value; it is a plain function pointer, so the lambda depends on nothing
  // else from this frame.
  return RunControlTest(
      context, deviceState, index, versions, otherIndex, otherSpeed, title, Ending::kStatusWord,
      [check](VideoLog& log, TEST_STATUS& status, const Prepared& p) { check(log, status, p.block, p.total); });
}

using VersionCheck = void (*)(VideoLog&, const BlockView&, uint16_t, uint8_t);

// A test that reads its configuration's version entry after the
// preparation and ends with what its logger collected.
TEST_STATUS RunCollectedVersionCheck(tagKX_IOPTRS* context, uint8_t deviceState, uint8_t index,
                                     const UVC_VERSION_LIST* versions, uint8_t otherIndex, uint8_t otherSpeed,
                                     const char* title, VersionCheck check) {
  return RunControlTest(context, deviceState, index, versions, otherIndex, otherSpeed, title, Ending::kCollected,
                        [check, versions](VideoLog& log, TEST_STATUS&, const Prepared& p) {
                          // The version is looked up with p.index, not the index argument, so it
                          // belongs to the configuration that was really prepared. The unnamed
                          // status parameter shows that these checks have no part in the status
                          // word.
                          check(log, p.block, p.total, ConfigurationVersion(versions, p.index));
                        });
}

}  // namespace

// Expands to a call that uses the parameter names context, deviceState, configurationIndex,
// versions, otherSpeedConfigurationIndex and otherSpeed, so it works just where
// KX_VIDEO_CONTROL_TEST has declared them. Renaming one there means changing it here too.
#define KX_RUN_COLLECTED_VERSION_CHECK(title, check)                                                         \
  RunCollectedVersionCheck(context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, \
                           otherSpeed, title, check)
// Relies on the same parameter names; the check passed must have the StatusCheck signature,
// without a version.
#define KX_RUN_STATUS_WORD_CHECK(title, check)                                                                     \
  RunStatusWordCheck(context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed, \
                     title, check)

KX_VIDEO_CONTROL_TEST(UVC_InputTerminalDescriptorTestVideo) {
  return KX_RUN_STATUS_WORD_CHECK("Input Terminal Descriptor Test Video", CheckInputTerminals);
}

KX_VIDEO_CONTROL_TEST(UVC_OutputTerminalDescriptorTestVideo) {
  return KX_RUN_STATUS_WORD_CHECK("Output Terminal Descriptor Test Video", CheckOutputTerminals);
}

KX_VIDEO_CONTROL_TEST(UVC_MediaTransportInputTerminalDescriptorTestVideo) {
  return KX_RUN_STATUS_WORD_CHECK("Media Transport Input Terminal Descriptor Test Video",
                                  CheckMediaTransportInputTerminals);
}

KX_VIDEO_CONTROL_TEST(UVC_MediaTransportOutputTerminalDescriptorTestVideo) {
  return KX_RUN_STATUS_WORD_CHECK("Media Transport Output Terminal Descriptor Test Video",
                                  CheckMediaTransportOutputTerminals);
}

// Uses the collected ending because CheckCameraTerminals receives no status word: a failure it
// finds would be lost with the other ending.
KX_VIDEO_CONTROL_TEST(UVC_CameraTerminalDescriptorTestVideo) {
  return KX_RUN_COLLECTED_VERSION_CHECK("Camera Terminal Descriptor Test Video", CheckCameraTerminals);
}

KX_VIDEO_CONTROL_TEST(UVC_ProcessingUnitDescriptorTestVideo) {
  return KX_RUN_COLLECTED_VERSION_CHECK("Processing Unit Descriptor Test Video", CheckProcessingUnits);
}

KX_VIDEO_CONTROL_TEST(UVC_SelectorUnitDescriptorTestVideo) {
  return KX_RUN_STATUS_WORD_CHECK("Selector Unit Descriptor Test Video", CheckSelectorUnits);
}

KX_VIDEO_CONTROL_TEST(UVC_ExtensionUnitDescriptorTestVideo) {
  return KX_RUN_STATUS_WORD_CHECK("Extension Unit Descriptor Test Video", CheckExtensionUnits);
}

// Written out because neither macro fits: CheckEncodingUnits takes no version, and it reports
// through the log, so it needs the collected ending.
KX_VIDEO_CONTROL_TEST(UVC_EncodingUnitDescriptorTestVideo) {
  return RunControlTest(
      context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
      "Encoding Unit Descriptor Test Video", Ending::kCollected,
      [](VideoLog& log, TEST_STATUS&, const Prepared& p) { CheckEncodingUnits(log, p.block, p.total); });
}

KX_VIDEO_CONTROL_TEST(UVC_StandardVcInterruptEndpointDescriptorTestVideoTest) {
  return KX_RUN_STATUS_WORD_CHECK("Standard Video Control Interrupt Endpoint Descriptor Test Video",
                                  CheckStandardInterruptEndpoints);
}

KX_VIDEO_CONTROL_TEST(UVC_ClassVCInterruptEndpointDescriptorTestVideoTest) {
  return KX_RUN_STATUS_WORD_CHECK("Class Video Control Interface Interrupt Endpoint Descriptor Test Video",
                                  CheckClassInterruptEndpoints);
}

KX_VIDEO_CONTROL_TEST(UVC_StandardVSIsochronousVideoDataEndpointDescriptorTestVideo) {
  return KX_RUN_STATUS_WORD_CHECK("Standard Isochronous Video Data Endpoint Descriptor Test Video",
                                  CheckIsochronousEndpoints);
}

namespace {

// The device's reset to the Addressed state, as the preparation makes it.
RETURN_CODE ResetDeviceToAddressed(CXhciHelper& helper, CDevice* device, VideoLog& log) {
  // The reset sequence itself is in ResetToAddressedState; this supplies the device operations as
  // callbacks. They capture the helper by reference and the device pointer by value, which is
  // enough as they are used during the call below.
  DeviceStateServices s;
  s.address = [device]() {
    // Stays 0 when there is no device, and the result of GetAddress is ignored, so the reset
    // sequence has to work from the address value alone.
    uint8_t address = 0;
    if (device != nullptr) (void)device->GetAddress(&address);
    return address;
  };
  s.setAddress = [device](uint8_t address) {
    // With no device this does nothing, and a failure to set the address is not passed on to the
    // caller.
    if (device != nullptr) (void)device->SetAddress(address);
  };
  s.initializeState = [&helper](uint8_t state) {
    // The last argument is the configuration value; 0 is given because no configuration is
    // selected in the Addressed state.
    return KXDevice_InitializeDeviceState(&helper, static_cast<tagKX_DEVICE_STATE>(state), 0);
  };
  s.pause = [](uint32_t milliseconds) { kx::platform::SleepMs(milliseconds); };
  return ResetToAddressedState(log, s);
}

}  // namespace

// Does its own preparation in place of RunControlTest: it wraps the helper, device and logger in
// BulkTestServices and lets RunBulkEndpointTest decide the order in which they are used.
KX_VIDEO_CONTROL_TEST(UVC_StandardVSBulkVideoDataEndpointDescriptorTestVideo) {
  CXhciHelper helper(context);
  CXhciTestServices* services = nullptr;
  CDevice* device = nullptr;
  KXLogger* logger = nullptr;
  const TEST_STATUS validation = KXDevice_ValidatePointers(context, &services, &device, &logger);
  // Leaves before StartTest has been called, which is why this return does not go through
  // StopTest.
  if (!ValidationPasses(validation)) return validation;
  LoggerVideoLog log(logger);
  CUserInput* input = context->pUserInput;
  BulkTestServices s;
  // Takes the index by reference so that a value entered by the user reaches the rest of the test.
  // The result is ignored, and the test carries on with whatever the index then holds.
  s.offerIndex = [logger, input](uint8_t& index) {
    (void)KXDevice_DebugModeGetValueBYTE(logger, input, &index, "Configuration Index", true);
  };
  s.startTest = [&helper](const char* title) { (void)helper.StartTest(title); };
  s.configValue = [&helper](uint8_t index, uint8_t& value) {
    return helper.GetConfigValueForConfigIndex(index, &value);
  };
  // The log is captured by reference, so it has to be declared before s and outlive it, as it does
  // here.
  s.resetToAddressed = [&helper, device, &log]() { return ResetDeviceToAddressed(helper, device, log); };
  s.initializeState = [&helper](uint8_t state, uint8_t value) {
    return KXDevice_InitializeDeviceState(&helper, static_cast<tagKX_DEVICE_STATE>(state), value);
  };
  s.fullConfiguration = [&helper](uint8_t index, bool other, std::vector<uint8_t>& block) {
    uint8_t* read = nullptr;
    // The cleaner is given the address of read, not its value, so it can be set up before the
    // descriptor exists. It has to be declared after read, so that it is destroyed first.
    UvcTestCleaner cleaner(&helper, &read);
    _USB_CONFIGURATION_DESCRIPTOR* configuration = nullptr;
    const RETURN_CODE rc = other ? helper.GetFullOtherSpeedConfigDescriptor(index, &configuration)
                                 : helper.GetFullConfigDescriptor(index, &configuration);
    // Done ahead of the result test, so that the cleaner sees the pointer on each way out,
    // including the failing ones.
    read = reinterpret_cast<uint8_t*>(configuration);
    // An error from the helper is passed on unchanged. A success that delivers no descriptor
    // becomes kNullPointer, so the caller sees a failure and the line below has a descriptor to
    // read.
    if (rc < 0 || read == nullptr) return rc < 0 ? rc : kNullPointer;
    // The bytes are copied because the descriptor is released when this callback ends, while the
    // checks read the block afterwards.
    block.assign(read, read + configuration->wTotalLength);
    return rc;
  };
  // The argument is evaluated first, so all checks are done and the status is complete when
  // StopTest is called. Early failures inside RunBulkEndpointTest come back as a status too, so a
  // started test is also stopped in those cases.
  return helper.StopTest(RunBulkEndpointTest(log, s, validation, deviceState, configurationIndex, versions,
                                             otherSpeedConfigurationIndex, otherSpeed));
}

KX_VIDEO_CONTROL_TEST(UVC_HardwareTriggersTestVideo) {
  return KX_RUN_STATUS_WORD_CHECK("Hardware Triggers Descriptor Test Video", CheckHardwareTriggers);
}

// Needs the helper and the version besides the bytes, so it calls RunControlTest directly.
// CheckTopology gets no status word, hence the collected ending.
KX_VIDEO_CONTROL_TEST(UVC_TopologyTestVideo) {
  return RunControlTest(
      context, deviceState, configurationIndex, versions, otherSpeedConfigurationIndex, otherSpeed,
      "Class Video Control Interface Descriptor Topology Test Video", Ending::kCollected,
      [versions, otherSpeed, otherSpeedConfigurationIndex](VideoLog& log, TEST_STATUS&, const Prepared& p) {
        // Taken from the prepared index even when the other-speed descriptor is in use, as the
        // version list is looked up by configuration index.
        const uint8_t version = ConfigurationVersion(versions, p.index);
        // The graph is built over the configuration object's own copy.
        CConfigDescriptor configuration(p.helper, otherSpeed != 0 ? otherSpeedConfigurationIndex : p.index,
                                        otherSpeed != 0);
        // The descriptors must be set before the configuration's own pointer is asked for; if that
        // fails there is no graph to check and the lambda ends.
        if (configuration.SetDescriptors(p.block.Begin(), nullptr) < 0) return;
        // The pointer belongs to configuration, so the view made from it is good until the end of
        // this lambda and must not be stored.
        const auto* copy = reinterpret_cast<const uint8_t*>(configuration.GetConfigDescriptor());
        CheckTopology(log, BlockView(copy, p.total), p.total, version);
      });
}
