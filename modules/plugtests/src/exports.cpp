// The suite functions and tests the suite engine calls by name. Each builds
// the helper from its context, assembles what its checks ask of the device
// and the operator, and leaves the verdict to the helper's logger.
#include <cstring>

#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <desckit/debug_caps.h>
#include <probeservices2/usb2_helper.h>
#include <corekit/exceptions.h>
#include <corekit/formatting.h>
#include <desckit/descriptor_log.h>
#include <probeservices/bos_descriptor.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/device_helpers.h>
#include <probeservices/hub_steps.h>
#include <probeservices/hub_topology.h>
#include <rigservices/hub_device.h>
#include <probeservices/names.h>
#include <rigservices/device.h>
#include <rigservices/ts_event.h>
#include <rigservices/test_services.h>

#include "plugtests/checks.h"
#include "plugtests/battery_tests.h"
#include "plugtests/exports.h"
#include "plugtests/hub_bridge.h"
#include "plugtests/port_checks.h"

using namespace plug;

namespace {

constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;
constexpr tagTS_DEVICE_TYPE kAnyDeviceType = CXhciTestServices::kAnyDevice;

// Wraps the helper in the callbacks the descriptor checks use. The lambdas hold the helper by
// reference, so the result must not outlive it. Prompts tolerate a missing user input object: a
// yes/no question then answers false, and an integer keeps the value the caller put in.
DescriptorServices ServicesOf(CPDXhciHelper& helper) {
  DescriptorServices services;
  services.readBos = [&helper](CBOSDescriptor& bos) {
    // The device is looked up at each read rather than once, so a read after a re-enumeration uses
    // the device the helper holds by then.
    bos.SetDevice(helper.GetDevice());
    return bos.ReadDescriptors();
  };
  services.checkString = [&helper](uint8_t index, const char* name) {
    return KXDevice_TestStringDescriptor(&helper, index, name, true);
  };
  services.yesNo = [&helper](const char* question) {
    bool answer = false;
    if (CUserInput* input = helper.UserInput())
      input->GetBooleanDecision(question, "Yes", "No", &answer, kNoTimeout, nullptr, nullptr);
    return answer;
  };
  // Uses the same prompt as integerIn below with the bounds fixed, so the operator can enter 0 to
  // 7.
  services.integer = [&helper](const char* prompt, const char* title, uint32_t& value) {
    if (CUserInput* input = helper.UserInput())
      input->GetInteger(prompt, title, &value, false, kNoTimeout, nullptr, 7, 0, nullptr);
  };
  services.readConfiguration = [&helper](uint8_t index, std::vector<uint8_t>& set) {
    _USB_CONFIGURATION_DESCRIPTOR* block = nullptr;
    // Takes the address of the pointer, not its value, because block is still null here and is
    // filled by the next call. The block is thereby released on every way out of the lambda.
    CMallocMemCleanup release(reinterpret_cast<void**>(&block));
    const RETURN_CODE rc = helper.GetFullConfigDescriptor(index, &block);
    // Clearing first means that a read which delivers no block leaves an empty set, not the bytes
    // of an earlier configuration. The return code is passed on separately, so callers should look
    // at both.
    set.clear();
    if (block != nullptr) {
      const auto* first = reinterpret_cast<const uint8_t*>(block);
      // Copies the whole set, meaning the configuration descriptor and all that follows it, since
      // wTotalLength covers both. The caller's vector then stays valid after the block is
      // released.
      set.assign(first, first + block->wTotalLength);
    }
    return rc;
  };
  services.integerIn = [&helper](const char* prompt, const char* title, uint32_t& value, uint32_t lowest,
                                 uint32_t highest) {
    if (CUserInput* input = helper.UserInput())
      input->GetInteger(prompt, title, &value, false, kNoTimeout, nullptr, highest, lowest, nullptr);
  };
  // These two services are set only if a device is present when the table is built, which is why
  // RunPdTest calls ServicesOf after the start has succeeded. Each still looks the device up again
  // when called, since it can be lost in between, and then returns kNoDevice.
  if (helper.GetDevice() != nullptr) {
    services.batteryStatus = [&helper](uint8_t id, _FW_USB_PD_BATTERY_STATUS_STRUCTURE& status) -> RETURN_CODE {
      status = {};
      CDevice* device = helper.GetDevice();
      return device != nullptr ? device->GetBatteryStatus(status, id) : kNoDevice;
    };
    services.chargingPolicy = [&helper](uint16_t policy) -> RETURN_CODE {
      CDevice* device = helper.GetDevice();
      return device != nullptr ? device->SetPDFeatureChargingPolicy(static_cast<unsigned char>(policy)) : kNoDevice;
    };
  }
  return services;
}

// What a test adds to the frame: the switch that turns an operator's abort
// into an exception, and the recovery of a device an exception lost.
struct FrameOptions {
  // When set, RunPdTest holds a CExceptionSwitch from before the start until the body ends.
  bool abortThrows = false;
  // When set, RunPdTest makes one more attempt to find the device after an exception, but only if
  // the helper no longer holds one.
  bool recoverDevice = false;
};

// The frame every PD test runs in: the start in the configured state under
// the title, the body, and the stop that yields the collected status. An
// exception the body does not handle is reported and aborts the test.
template <class Body>
TEST_STATUS RunPdTest(tagKX_IOPTRS* context, uint8_t configIndex, const char* title, const char* startFailure,
                      Body body, FrameOptions options = {}) {
  // The helper, the log and the configuration value live outside the try block because the handler
  // and the final StopTest still need them after the body has been unwound.
  CPDXhciHelper helper(context);
  HelperPdLog log(helper);
  uint8_t value = 0;
  try {
    // Being local to the try block, the switch is destroyed before the handler runs. The
    // reporting, the recovery and StopTest therefore run without it.
    std::optional<CExceptionSwitch> abortThrows;
    if (options.abortThrows) abortThrows.emplace();
    // The start takes the index by address, so it works on a local copy, and the body receives
    // whatever the start left there.
    uint8_t index = configIndex;
    const RETURN_CODE rc =
        helper.InitializeChapter9Tests(&index, &value, KX_DEVICE_STATE_CONFIGURED, title, kAnyDeviceType, nullptr);
    // The caller's text is a format string and must hold exactly one 32-bit conversion for the
    // status. Throwing sends a failed start down the same path as a failure in the body.
    if (rc < 0) ThrowFormattedException<KXRunTimeException>(startFailure, static_cast<uint32_t>(rc));
    CBOSDescriptor bos(helper);
    // The body runs to completion inside this call, which is what allows the exported tests to
    // capture their parameters by reference.
    body(helper, log, bos, ServicesOf(helper), index, value);
  } catch (const std::exception& e) {
    helper.PrintStdExceptionMessage(e, TEST_STATUS_ABORT, true);
    // Recovery follows the abort report, so finding the device again does not suppress that
    // report. It passes the configuration value from the start, which is still 0 if the exception
    // came before the start had set it.
    if (options.recoverDevice && helper.GetDevice() == nullptr) {
      log.Info("Cannot find Device Under Test: attempt to recover it one more time...");
      const RETURN_CODE rc = helper.ResetAndFindDeviceAtRouteStringWithConfig(value, false);
      if (rc >= 0 && helper.GetDevice() != nullptr)
        log.Info("Recovered Device Under Test.");
      else
        log.Abort("Unable to recover Device Under Test.");
    }
  }
  // Reached both after a normal end and after a handled exception, so the helper is stopped either
  // way.
  return helper.StopTest();
}

// What the battery and wake tests do on the device, the operator and the rig.
DeviceActions ActionsOf(CPDXhciHelper& helper, uint8_t configIndex, uint8_t configValue) {
  // The helper is captured by reference and must outlive the table, while the configuration index
  // and value are captured by copy because they are parameters of this function.
  DeviceActions actions;
  actions.noUsb = [] { return DebugCapNoUsb(); };
  actions.inform = [&helper](const char* text) {
    if (CUserInput* input = helper.UserInput()) input->DisplayInfoToUser(text, kNoTimeout, true, nullptr, nullptr, nullptr);
  };
  actions.decide = [&helper](const char* question, const char* first, const char* second) {
    bool answer = false;
    if (CUserInput* input = helper.UserInput())
      input->GetBooleanDecision(question, first, second, &answer, kNoTimeout, nullptr, nullptr);
    return answer;
  };
  // Success needs both a non-negative code and a device in the helper, so callers can go on using
  // the device after a true result.
  actions.reenumerate = [&helper, configValue] {
    return helper.ResetAndFindDeviceAtRouteStringWithConfig(configValue, false) >= 0 && helper.GetDevice() != nullptr;
  };
  actions.hasDevice = [&helper] { return helper.GetDevice() != nullptr; };
  actions.setWakeMask = [&helper](uint8_t mask) -> RETURN_CODE {
    CDevice* device = helper.GetDevice();
    return device != nullptr ? device->SetPDFeaturePDWakeMask(mask) : kNoDevice;
  };
  actions.remoteWakeCapable = [&helper] {
    CDevice* device = helper.GetDevice();
    return device != nullptr && device->IsRemoteWakeUpCapable();
  };
  // The comparison relies on the order of the speed values, so anything ranked above UsbSuperSpeed
  // counts as well.
  actions.superSpeed = [&helper] { return helper.SafeGetUsbDeviceSpeed(nullptr) >= UsbSuperSpeed; };
  actions.remoteWake = [&helper, configIndex, configValue](bool enabled, const char* action) {
    // The action text also selects the bus: with a text the USB 3 check runs, and with null the
    // USB 2 check does. In both branches the verdict is stored before the cleanup, so the cleanup
    // cannot change it.
    if (action != nullptr) {
      const bool behaved = helper.PerformRemoteWakeTestUSB3(enabled, true, 0, 10000, action);
      CTSEvent event;
      helper.CleanupRemoteWakeUSB3(false, event, 0);
      return behaved;
    }
    CUsb2XhciHelper usb2(helper.GetPIO());
    CPort* port = nullptr;
    const bool behaved = usb2.PerformRemoteWakeTestUSB2(enabled, true, port, configIndex, configValue, 15000, nullptr);
    // The port the check suspended is resumed, so the test can go on.
    CTSEvent event;
    usb2.CleanupRemoteWakeUSB2(false, false, false, event, port);
    return behaved;
  };
  return actions;
}

}  // namespace

// Runs outside RunPdTest, so the exception for a null pointer goes straight to the caller. The
// result is preset to TS_POWER_NONE, which is what remains if no choice is made.
KX_EXTERN_C TEST_STATUS PDCommon_GetCurrentPowerState(tagKX_IOPTRS* context, unsigned char* powerState) {
  if (powerState == nullptr) throw KXRunTimeException("Internal error: NULL Power State.");
  *powerState = TS_POWER_NONE;
  CPDXhciHelper helper(context);
  HelperPdLog log(helper);
  log.Info("Acquiring power state helper.");
  // The order matters, because the stored state is the list position plus one: "Power Delivery" at
  // index 2 gives 3. Moving an entry would change the state handed to the later tests.
  const PromptNarrowItems items = {"Standard USB Current", "USB Type-C\u2122 Current", "Power Delivery"};
  // Starts outside the list, so a prompt that reports success without setting an index is still
  // rejected by the range check below.
  uint32_t index = 0xFFFFFFFFu;
  CUserInput* input = helper.UserInput();
  const RETURN_CODE rc = input != nullptr ? input->GetSelectionFromList("Select power connection for DUT", &items,
                                                                        &index, kNoTimeout, nullptr, nullptr)
                                          : kFailed;
  if (rc < 0 || index >= items.size()) {
    log.Abort("No power state selected.");
    return TEST_STATUS_ABORT;
  }
  log.Info("User selected  power state: \"%s\".", items[index].c_str());
  *powerState = static_cast<unsigned char>(index + 1);
  return TEST_STATUS_SUCCESS;
}

KX_EXTERN_C TEST_STATUS PDCommon_ReadVIFs(tagKX_IOPTRS* context, unsigned embeddedPortMask, CVendorInfoFile** ufpVif,
                                          CVendorInfoFile** dfpVif, bool* embedded) {
  // The outputs are cleared before any check, so a throw or an early return leaves null pointers
  // and false behind rather than stale values. PDCommon_CleanupVIFs can then be called after a
  // failed read.
  if (ufpVif != nullptr) *ufpVif = nullptr;
  if (dfpVif != nullptr) *dfpVif = nullptr;
  if (embedded != nullptr) *embedded = false;
  // The upstream pointer and the embedded flag are required. A null dfpVif is not rejected here
  // but handed on to ReadVifs.
  if (ufpVif == nullptr) throw KXRunTimeException("PDCommon_ReadVIFs: Internal error: NULL UFP VIF container.");
  if (embedded == nullptr) throw KXRunTimeException("PDCommon_ReadVIFs: Internal error: NULL IsEmbedded container.");
  CPDXhciHelper helper(context);
  const TEST_STATUS status = helper.ValidatePointers();
  if (!TestStatusPassed(status)) return status;
  HelperPdLog log(helper);
  CUserInput* input = helper.UserInput();
  // The callbacks refer to the local helper and input object, so they are usable only during the
  // ReadVifs call at the end. Without an input object the embedded question answers false and both
  // file selections report failure.
  VifSelectionServices services;
  services.askEmbedded = [input] {
    bool answer = false;
    if (input != nullptr)
      input->GetBooleanDecision(u"Is Device Under Test an Embedded Device?", u"Yes", u"No", &answer, kNoTimeout,
                                nullptr, nullptr);
    return answer;
  };
  services.selectUfpFile = [input](CSafeString& path) {
    return input != nullptr &&
           input->SelectSingleVIF(path, u"Select the Vendor Info File for the Upstream Facing Port of the Device Under Test",
                                  u"Select VIF", false, false, nullptr);
  };
  services.dutIsHub = [&helper] { return helper.SafeIsHub(nullptr); };
  services.portCount = [&helper](uint8_t& count) {
    const auto [rc, ports] = GetPortCount(helper, nullptr, nullptr);
    // The count is written even when the code is a failure, so the caller must test the code
    // before using it.
    count = ports;
    return rc;
  };
  services.selectDfpFiles = [input](bool askFirst, PromptFileNames*& paths) {
    return input != nullptr &&
           input->SelectMultipleVIFs(
               paths, u"Select the Vendor Info Files for the Downstream Facing Ports of the Device Under Test",
               u"Select one or more VIFs", false, askFirst,
               u"Select 'Yes' to use the VIF you selected for the Upstream Facing Port for the Downstream Facing Ports "
               u"as well.\n\nSelect 'No' to choose different VIFs for the Downstream Facing Ports.");
  };
  return ReadVifs(log, embeddedPortMask, ufpVif, dfpVif, embedded, services);
}

KX_EXTERN_C TEST_STATUS PDCommon_CleanupVIFs(tagKX_IOPTRS* context, CVendorInfoFile** ufpVif,
                                             CVendorInfoFile** dfpVif) {
  // Takes each pointer out of the caller's variable before deleting the object, so a second call
  // finds null and does nothing. Null arguments are accepted too. Both files are deleted
  // separately, so the two variables must not hold the same object.
  CVendorInfoFile* ufp = ufpVif != nullptr ? std::exchange(*ufpVif, nullptr) : nullptr;
  CVendorInfoFile* dfp = dfpVif != nullptr ? std::exchange(*dfpVif, nullptr) : nullptr;
  // Needs only the logger from the context, not a full helper, so the files are released even when
  // the context is null.
  LoggerPdLog log(context != nullptr ? GetLogger(context) : nullptr);
  if (ufp != nullptr) {
    log.Info("Cleaning up VIF for Upstream Facing Port");
    delete ufp;
  }
  if (dfp != nullptr) {
    log.Info("Cleaning up VIF for Downstream Facing Ports.");
    delete dfp;
  }
  return TEST_STATUS_SUCCESS;
}

// The only descriptor test here that passes on the power state and the configuration index, since
// a configuration descriptor belongs to one configuration. The index is the one the start left,
// not the raw parameter.
KX_EXTERN_C TEST_STATUS PD_TD_9_01_ConfigurationDescriptorTest(tagKX_IOPTRS* context, CVendorInfoFile* ufpVif,
                                                               uint8_t embedded, uint8_t powerState,
                                                               uint8_t configIndex) {
  return RunPdTest(context, configIndex, "TD 9.1 PD Configuration Descriptor Test",
                   "Test initialization failed. (status=0x%08X)",
                   [&](CPDXhciHelper&, PdLog& log, CBOSDescriptor& bos, const DescriptorServices& services, uint8_t index, uint8_t) {
                     RunConfigurationDescriptorTest(log, ufpVif, embedded != 0, powerState, index, bos, services);
                   });
}

// The capability is part of the BOS set, which belongs to the device as a whole, so the body has
// no need of the configuration index or value. The index parameter only decides how the device is
// started.
KX_EXTERN_C TEST_STATUS PD_TD_9_02_PowerDeliveryCapabilityDescriptorTest(tagKX_IOPTRS* context,
                                                                         CVendorInfoFile* ufpVif, uint8_t embedded,
                                                                         uint8_t /*powerState*/, uint8_t configIndex) {
  return RunPdTest(context, configIndex, "TD 9.2 PD Capability Descriptor Test",
                   "Test initialization failed. (status=%08X)",
                   [&](CPDXhciHelper&, PdLog& log, CBOSDescriptor& bos, const DescriptorServices& services, uint8_t, uint8_t) {
                     RunPdCapabilityDescriptorTest(log, ufpVif, embedded != 0, bos, services);
                   });
}

// The VIF is borrowed for the duration of the test. PDCommon_CleanupVIFs deletes it, so that must
// run after the last test that uses it.
KX_EXTERN_C TEST_STATUS PD_TD_9_03_BatteryInfoCapabilityDescriptorTest(tagKX_IOPTRS* context, CVendorInfoFile* ufpVif,
                                                                       uint8_t embedded, uint8_t /*powerState*/,
                                                                       uint8_t configIndex) {
  return RunPdTest(context, configIndex, "TD 9.3 PD Battery Info Capability Descriptor Test",
                   "Test initialization failed. (status=%08X)",
                   [&](CPDXhciHelper&, PdLog& log, CBOSDescriptor& bos, const DescriptorServices& services, uint8_t, uint8_t) {
                     RunBatteryInfoDescriptorTest(log, ufpVif, embedded != 0, bos, services);
                   });
}

// Any nonzero embedded byte counts as true, here as in the other tests.
KX_EXTERN_C TEST_STATUS PD_TD_9_04_PDConsumerPortCapabilityDescriptorTest(tagKX_IOPTRS* context,
                                                                          CVendorInfoFile* ufpVif, uint8_t embedded,
                                                                          uint8_t /*powerState*/, uint8_t configIndex) {
  return RunPdTest(context, configIndex, "TD 9.4 PD Consumer Port Capability Descriptor Test",
                   "Test initialization failed. (status=%08X)",
                   [&](CPDXhciHelper&, PdLog& log, CBOSDescriptor& bos, const DescriptorServices& services, uint8_t, uint8_t) {
                     RunConsumerPortDescriptorTest(log, ufpVif, embedded != 0, bos, services);
                   });
}

KX_EXTERN_C TEST_STATUS PD_TD_9_05_PDProviderPortCapabilityDescriptorTest(tagKX_IOPTRS* context,
                                                                          CVendorInfoFile* ufpVif, uint8_t embedded,
                                                                          uint8_t /*powerState*/, uint8_t configIndex) {
  return RunPdTest(context, configIndex, "TD 9.5 PD Provider Port Capability Descriptor Test",
                   "Test initialization failed. (status=%08X)",
                   [&](CPDXhciHelper&, PdLog& log, CBOSDescriptor& bos, const DescriptorServices& services, uint8_t, uint8_t) {
                     RunProviderPortDescriptorTest(log, ufpVif, embedded != 0, bos, services);
                   });
}

// The actions are built inside the body because they need the index and value that the start
// produced. The second frame option is on, so an exception that leaves the helper without a device
// triggers one more search for it.
KX_EXTERN_C TEST_STATUS PD_TD_9_06_BatteryStatusTest(tagKX_IOPTRS* context, CVendorInfoFile* ufpVif, uint8_t embedded,
                                                     uint8_t /*powerState*/, uint8_t configIndex) {
  return RunPdTest(
      context, configIndex, "TD 9.6 PD Battery Status Test", "Test initialization failed. (status=%08X)",
      [&](CPDXhciHelper& helper, PdLog& log, CBOSDescriptor& bos, const DescriptorServices& services, uint8_t index,
          uint8_t value) {
        RunBatteryStatusTest(log, ufpVif, embedded != 0, bos, services, ActionsOf(helper, index, value));
      },
      FrameOptions{false, true});
}

// The flag picks the title and tells the check which behaviour to expect. The first frame option
// is on, so an abort by the operator unwinds the body instead of letting it carry on to the next
// step.
KX_EXTERN_C TEST_STATUS PD_TD_9_07_RemoteWakeTest(tagKX_IOPTRS* context, CVendorInfoFile* ufpVif, uint8_t embedded,
                                                  uint8_t /*powerState*/, uint8_t configIndex,
                                                  uint8_t remoteWakeEnabled) {
  return RunPdTest(
      context, configIndex,
      remoteWakeEnabled != 0 ? "TD 9.7 PD Remote Wake Test - Enabled" : "TD 9.7 Remote Wake Test - Disabled",
      "Test initialization failed. (status=%08X)",
      [&](CPDXhciHelper& helper, PdLog& log, CBOSDescriptor& bos, const DescriptorServices& services, uint8_t index,
          uint8_t value) {
        RunRemoteWakeTest(log, ufpVif, embedded != 0, remoteWakeEnabled != 0, bos, services,
                          ActionsOf(helper, index, value));
      },
      FrameOptions{true, false});
}

// Also runs with an operator's abort turned into an exception. The policy itself is set through
// the chargingPolicy service, so no device actions are needed.
KX_EXTERN_C TEST_STATUS PD_TD_9_08_ChargingPolicyTest(tagKX_IOPTRS* context, CVendorInfoFile* ufpVif, uint8_t embedded,
                                                      uint8_t /*powerState*/, uint8_t configIndex) {
  return RunPdTest(
      context, configIndex, "TD 9.8 PD CHARGING_POLICY Test", "Test initialization failed. (status=%08X)",
      [&](CPDXhciHelper&, PdLog& log, CBOSDescriptor& bos, const DescriptorServices& services, uint8_t, uint8_t) {
        RunChargingPolicyTest(log, ufpVif, embedded != 0, bos, services);
      },
      FrameOptions{true, false});
}

namespace {

// The rig's part of the hub bridge test. With two hosts the walk runs on the
// high-speed controller, and the SuperSpeed-only one is made current again
// when the test's body ends, however it ends.
HubActions HubActionsOf(CPDXhciHelper& helper, bool twoHosts, bool& switched) {
  HubActions actions;
  actions.isHub = [&helper] { return helper.SafeIsHub(nullptr); };
  actions.noUsb = [] { return DebugCapNoUsb(); };
  // Asks whether the device object really is a CHubDevice, which is a separate question from
  // isHub: bridgeBelow can only walk from such an object.
  actions.hubObject = [&helper] { return dynamic_cast<CHubDevice*>(helper.GetDevice()) != nullptr; };
  actions.portCount = [&helper](uint8_t& count) {
    const auto [rc, ports] = GetPortCount(helper, nullptr, nullptr);
    count = ports;
    return rc;
  };
  // Looks for a USB Type-C bridge attached below the hub under test and stops at the first one.
  // Without a hub object or test services it answers false, the same answer as for a walk that
  // finds nothing.
  actions.bridgeBelow = [&helper, twoHosts, &switched] {
    auto* hub = dynamic_cast<CHubDevice*>(helper.GetDevice());
    CXhciTestServices* services = helper.GetTestServices();
    if (hub == nullptr || services == nullptr) return false;
    CDevice* start = hub;
    _USB_DEVICE_SPEED speed = UsbHighSpeed;
    hub->GetDeviceSpeed(&speed);
    // A USB 3 hub shows up as two devices, one SuperSpeed and one high-speed, each with its own
    // place in the tree. The walk starts from the high-speed half, so a SuperSpeed hub must first
    // be matched to its partner.
    if (speed == UsbSuperSpeed || speed == UsbSuperSpeedPlus) {
      CHubDevice* highSpeed = FindMatchingHSHub(helper, hub, twoHosts ? 1 : 0);
      // Called before the null test, so the pairing is reported even when no partner was found.
      // The exception that follows then ends the test through the handler in RunPdTest.
      Print30HubsOrError(&helper, hub, highSpeed);
      if (highSpeed == nullptr) throw KXRunTimeException("Couldn't retrieve matching HS and Enhanced SuperSpeed hubs.");
      if (twoHosts) {
        // The switch comes after the partner has been found and before the device walk, so the
        // walk lists the devices of the high-speed controller.
        services->SetHSDualTSInterface();
        switched = true;
      }
      start = highSpeed;
    }
    // Depth, root port and route string are taken together because a route string alone does not
    // identify a place: the same one can occur under two root ports.
    const TreePlace place{start->GetHubDepth(), start->GetRhubPortNumber(), start->GetRouteString()};
    // The position of the walk is kept inside the test services, so the loop body must not begin
    // another walk on them.
    for (CDevice* device = services->FindFirstDevice(kAnyDeviceType); device != nullptr;
         device = services->FindNextDevice()) {
      // The starting hub is skipped, as it cannot hang below itself, and so is each device that is
      // not a bridge. The place is compared last.
      if (device == start || !device->IsUSBTypeCBridgeDevice()) continue;
      if (HangsBelow(place, {device->GetHubDepth(), device->GetRhubPortNumber(), device->GetRouteString()})) return true;
    }
    return false;
  };
  return actions;
}

}  // namespace

KX_EXTERN_C TEST_STATUS PD_TD_9_09_HubBridgeTest(tagKX_IOPTRS* context, CVendorInfoFile* ufpVif, CVendorInfoFile* dfpVif,
                                                 uint32_t embeddedPortMask, uint8_t embedded, uint8_t powerState,
                                                 uint8_t configIndex, uint8_t twoHosts) {
  return RunPdTest(
      context, configIndex,
      twoHosts != 0 ? "TD 9.9 PD Hub Bridge Test on two hosts" : "TD 9.9 PD Hub Bridge Test on single host",
      "Test initialization failed. (status=%08X)",
      [&](CPDXhciHelper& helper, PdLog& log, CBOSDescriptor& bos, const DescriptorServices& services, uint8_t,
          uint8_t) {
        // Declared here because the hub actions keep a reference to it and set it from inside the
        // walk.
        bool switched = false;
        struct Restore {
          CPDXhciHelper& helper;
          bool twoHosts;
          // Runs when the body ends, by return or by exception, and so before the handler and
          // StopTest in RunPdTest. It depends on twoHosts rather than on switched, so the
          // interface is set even if the walk never reached the switch.
          ~Restore() {
            if (!twoHosts) return;
            if (CXhciTestServices* services = helper.GetTestServices()) services->SetSSOnlyDualTSInterface();
          }
        } restore{helper, twoHosts != 0};
        // The guard above must be constructed before this call, or an exception from the test
        // would leave the high-speed interface current.
        RunHubBridgeTest(log, ufpVif, dfpVif, embeddedPortMask, embedded != 0, powerState, bos, services,
                         HubActionsOf(helper, twoHosts != 0, switched));
      });
}
