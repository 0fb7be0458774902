// TD 9.14, suspend and resume of the device under test through its parent
// port's link (U3 and back), then function suspend of each function and of
// all together with an informational U2 attempt; and TD 9.15, function remote
// wake of every remote-wake-capable function with remote wake enabled or
// disabled.
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <checkkit/helper_check_log.h>
#include <corekit/exceptions.h>
#include <desckit/descriptor_range.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/descriptor_walks.h>
#include <probeservices/device_state.h>
#include <probeservices/port_helpers.h>
#include <probeservices/typec_bridge.h>
#include <probeservices/xhci_helper.h>
#include <platform/clock.h>
#include <rigservices/device.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>
#include <rigservices/ts_interface.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "parent_port.h"
#include "ssdevtests/suspend_resume.h"
#include "ssdevtests/exports.h"
#include "ssdevtests/frame.h"
#include "ssdevtests/wake_functions.h"
#include "test_frame.h"

using namespace ssdev;

namespace {

// Connects the suspend and remote wake checks to the real helper, device and parent port, and
// holds the two entry points the suite calls. The TD 9.14 entry runs the link check and, for a
// configured device, re-enumerates it and runs the function checks; if the start fails or a fail
// or abort bit is set, it then restores the parent port. The TD 9.15 entry reads the configuration
// set and walks it, running one wake check per function found. The callbacks capture the helper by
// reference and are used only while the entry point that owns it is running.
constexpr TEST_STATUS kFailBit = TEST_STATUS_FAIL;
constexpr TEST_STATUS kAbortBit = TEST_STATUS_ABORT;
constexpr RETURN_CODE kNullDeviceCode = static_cast<RETURN_CODE>(0x80008008u);

constexpr uint8_t kInterfaceDescriptor = 4;
constexpr uint8_t kAssociationDescriptor = 11;
constexpr uint8_t kEndpointDescriptor = 5;
constexpr uint8_t kBridgeCapabilityDescriptor = 0x21;
constexpr uint8_t kTypeCBridgeClass = 0x12;
// The smallest readable lengths at which the walk trusts a descriptor's fields; shorter ones are
// passed over.
constexpr size_t kInterfaceLength = 9;
constexpr size_t kAssociationLength = 8;

// ---------------------------------------------------------------- TD 9.14

// A request to the device under test, or the null-device code when there is none.
template <typename Request>
RETURN_CODE ToDevice(CXhciHelper& helper, Request request) {
  // Looked up on each call instead of being kept, so a callback built earlier still reaches
  // whichever device the helper holds now.
  CDevice* device = helper.GetDevice();
  return device != nullptr ? request(*device) : kNullDeviceCode;
}

// The device that did not answer after its resume goes back into the state
// it was tested in.
void RecoverIntoState(CXhciHelper& helper, uint8_t state, uint8_t index) {
  helper.RecoverDevice(index);
  // A device tested in the configured state gets no further step after RecoverDevice; other states
  // are set again explicitly.
  if (state != kStateConfigured) KXDevice_InitializeDeviceState(&helper, static_cast<tagKX_DEVICE_STATE>(state), 0);
}

// The callbacks refer to the helper, so the result must not outlive it. State and index are copied
// into the recovery callback.
SuspendResumeServices SuspendServices(CXhciHelper& helper, CPort& port, uint8_t state, uint8_t index) {
  SuspendResumeServices s;
  s.link = ParentPortServices(helper, port);
  s.state = state;
  // Settled once, before any suspend. The hub question is not asked in other states, where this
  // stays false and the downstream port steps do nothing.
  s.configuredHub = state == KX_DEVICE_STATE_CONFIGURED && helper.SafeIsHub(nullptr);
  s.downstreamPortsU3 = [&helper](bool suspend) { return helper.U3ForAllDownstreamPorts(suspend); };
  s.readDeviceDescriptor = [&helper] {
    // A scratch copy: the link check needs only the result code, not the contents.
    _USB_DEVICE_DESCRIPTOR descriptor{};
    return helper.GetDeviceDescriptor(descriptor);
  };
  s.recoverDevice = [&helper, state, index] { RecoverIntoState(helper, state, index); };
  return s;
}

// After the re-enumeration: each function alone, then all together.
TEST_STATUS TestFunctionSuspend(CXhciHelper& helper, checkkit::HelperCheckLog& log, TEST_STATUS word, uint8_t index) {
  CPort* port = ParentPortOfDut(helper);
  if (port == nullptr) {
    // A missing port costs the abort bit but does not end the test. The functions are still cycled
    // one by one, and only the combined part, which needs the link, is dropped.
    word |= kAbortBit;
    log.AbortLine("Unable to get the parent port for the device\n");
  }
  log.Info("\n");
  std::vector<uint8_t> interfaces;
  if (RequestFailed(helper.GetListOfAllInterfaces(index, interfaces))) return word;
  // Declared at this level because the services hold a plain pointer into it, which must stay
  // valid until TestFunctionSuspends returns.
  std::optional<LinkPowerServices> link;
  if (port != nullptr) link = ParentPortServices(helper, *port);
  FunctionSuspendServices services;
  services.suspendFunction = [&helper](uint8_t interface) {
    return ToDevice(helper, [interface](CDevice& d) { return d.EnableFunctionSuspend(interface); });
  };
  services.resumeFunction = [&helper](uint8_t interface) {
    return ToDevice(helper, [interface](CDevice& d) { return d.DisableFunctionSuspend(interface); });
  };
  services.refresh = [] { RefreshDisplay(); };
  services.link = link ? &*link : nullptr;
  return TestFunctionSuspends(log, services, interfaces, word);
}

TEST_STATUS RunSuspendResumeSequence(CXhciHelper& helper, checkkit::HelperCheckLog& log, uint8_t state, uint8_t index) {
  CPort* port = ParentPortOfDut(helper);
  if (port == nullptr) {
    log.AbortLine("Unable to get the parent port for the device\n");
    return kAbortedStart;
  }
  // The word starts at 1, and the link check only adds bits to it.
  const TEST_STATUS word = TestLinkU3(log, SuspendServices(helper, *port, state, index), 1);
  // Asked after the link check, since a recovery in there may have changed which device the helper
  // knows.
  const bool dutKnown = helper.GetPIO() != nullptr && helper.GetPIO()->pDevice != nullptr;
  // Function suspend needs a configured device. After a bad link result it still goes ahead as
  // long as the helper holds a device to work with.
  if (state != KX_DEVICE_STATE_CONFIGURED || !(StatusUsable(word) || dutKnown)) return word;
  log.Info("\nRe-enumerating device to make sure that all U1/U2 settings are cleared\n");
  const RETURN_CODE found = helper.ReEnumerateAllAndFindDeviceAtRouteString(index, TEST_STATUS_FAIL);
  if (found < 0) {
    log.Error("Device failed to re-enumerate.");
    helper.PrintErrorDetail(found, TEST_STATUS_FAIL);
    return word;
  }
  // TestFunctionSuspend looks up the parent port again, so the pointer fetched before the
  // re-enumeration is not used after it.
  return TestFunctionSuspend(helper, log, word, index);
}

// A hub that is not configured must have nothing below it; one with fixed
// devices below cannot be emptied and passes untested. Nothing: go on.
std::optional<TEST_STATUS> PrepareHubUnderTest(CXhciHelper& helper, checkkit::HelperCheckLog& log) {
  _USB_30_HUB_DESCRIPTOR hub{};
  const RETURN_CODE read = helper.GetHubDescriptor(hub);
  if (RequestFailed(read)) {
    log.AbortLine("Unable to get Hub Descriptor for DUT:  Status = 0x%08x.", static_cast<uint32_t>(read));
    return kAbortBit;
  }
  constexpr uint16_t kCompoundDevice = 1u << 2;
  // Either sign is enough: a non-zero removable map, or the compound bit. A wHubCharacteristics of
  // 0x000C has bit 2 set (0x0C & 0x04 is 4) and skips the test.
  if (hub.DeviceRemovable != 0 || (hub.wHubCharacteristics & kCompoundDevice) != 0) {
    log.Info("Hub has non-removable downstream devices attached.  Skipping test.");
    return TEST_STATUS{1};
  }
  // Without a user interface there is no prompt, and the test goes on as if the hub had been
  // emptied.
  if (CUserInput* input = helper.UserInput())
    input->DisplayInfoToUser("Please remove all downstream devices from Hub Under Test.\n\nPress 'OK' to continue.",
                             0xFFFFFFFFu, true, nullptr, "OK", nullptr);
  return std::nullopt;
}

// Whatever happened, the next test finds the link in U0 with U1 and U2
// disabled at the parent port.
void RestoreParentPort(CXhciHelper& helper, checkkit::HelperCheckLog& log) {
  // With no device under test there is no parent port to look for, so nothing is restored.
  if (helper.GetPIO() == nullptr || helper.GetPIO()->pDevice == nullptr) return;
  CPort* port = ParentPortOfDut(helper);
  if (port == nullptr) return;
  // The three steps do not depend on each other: a failed resume is logged, and both timeouts are
  // still written. A timeout of 0 keeps the port from initiating or accepting that link state.
  if (RequestFailed(port->Resume()))
    log.AbortLine("Setting the parent port of the device to the Link State U0 (Resume) failed\n");
  if (RequestFailed(port->SetPortFeature(PortFeature(kPortU1Timeout), 0, 0, nullptr)))
    log.AbortLine("Clearing the U1 Timer register of the parent port of the device failed\n");
  if (RequestFailed(port->SetPortFeature(PortFeature(kPortU2Timeout), 0, 0, nullptr)))
    log.AbortLine("Clearing the U2 Timer register of the parent port of the device failed\n");
}

// ---------------------------------------------------------------- TD 9.15

// A bridge whose notification did not come: its read is cancelled; one that
// does not end within 5 s leaves the device to be found again and armed anew.
void RecoverLostBridgeNotification(CXhciHelper& helper, CTSEvent& event, const CDescriptorRange& bridgeRange,
                                   TypeCBridgeState& bridge, std::span<uint8_t> buffer, uint8_t index) {
  constexpr uint32_t kCancelWaitMs = 5000;
  if (CXhciTestServices* services = helper.GetTestServices()) {
    if (CTSInterface* iface = services->GetTSInterface()) iface->CancelIo(event.GetOverlapped());
  }
  // Any result but a timeout means the read has ended, whether cancelled or completed, and the
  // device needs no recovery.
  if (event.WaitOnEvent(kCancelWaitMs) != rigservices::kWaitTimeout) return;
  // The event is set up as manual-reset, so a late signal would otherwise still be standing when
  // the bridge is armed with it again.
  event.ResetEvent();
  // The second attempt is made only if the first one fails, and is logged at the higher severity.
  // When both fail there is no device left to test, so the exception ends the walk over the
  // remaining functions.
  if (RequestFailed(helper.ReEnumerateAllAndFindDeviceAtRouteString(index, TEST_STATUS_WARNING)) &&
      RequestFailed(helper.ReEnumerateAllAndFindDeviceAtRouteString(index, TEST_STATUS_ERROR))) {
    throw KXRunTimeException("Unable to re-enumerate Device Under Test.");
  }
  helper.InitializeTypeCBridgeForRemoteWakeUSB3(bridgeRange, event, bridge, buffer.data(), buffer.size(), index);
}

// The wake check of one capable function; a USB Type-C bridge's
// notification endpoint is armed around it.
void RunWakeCheck(CXhciHelper& helper, bool enable, uint32_t timeoutMs, uint8_t interface,
                  const CDescriptorRange& bridgeRange, uint8_t index) {
  CTSEvent event;
  if (CXhciTestServices* services = helper.GetTestServices())
    event.InitializeManualReset(services->GetTSInterface(), static_cast<tagEVENT_TYPE>(2));
  TypeCBridgeState bridge = EmptyTypeCBridgeState();
  // Given to the bridge when it is armed, and again if it has to be armed anew. It lives in this
  // call's frame, so it lasts for one function's check only.
  uint8_t notification[8] = {};
  CDevice* device = helper.GetDevice();
  const bool isBridge = device != nullptr && device->IsUSBTypeCBridgeDevice();
  if (isBridge) {
    helper.InitializeTypeCBridgeForRemoteWakeUSB3(bridgeRange, event, bridge, notification, sizeof notification,
                                                  index);
    // Arming reports no result here; the helper's own test status tells whether to go on. If it is
    // no longer usable, the wake test is not run.
    if (!StatusUsable(helper.TestStatus())) return;
  }
  helper.PerformRemoteWakeTestUSB3(enable, true, interface, timeoutMs, nullptr);
  // A non-null third element marks a bridge that was really armed, and the clean-up is told so.
  // For other devices the state is still the empty one.
  const bool armed = std::get<2>(bridge) != nullptr;
  // (bridge notification result, remote wake disable result)
  const RETURN_CODE notified = std::get<0>(helper.CleanupRemoteWakeUSB3(armed, event, interface));
  // Only a bridge has a notification that can be lost, so a negative code from any other device is
  // ignored.
  if (isBridge && notified < 0) RecoverLostBridgeNotification(helper, event, bridgeRange, bridge, notification, index);
}

void TestFunctionRemoteWake(CXhciHelper& helper, checkkit::HelperCheckLog& log, bool enable, uint32_t timeoutMs,
                            uint8_t interface, const CDescriptorRange& bridgeRange, uint8_t index) {
  // The callbacks borrow this function's arguments by reference, which holds because
  // CheckFunctionRemoteWake uses them before returning.
  FunctionWakeServices services;
  services.interfaceStatus = [&helper](uint8_t number, uint16_t& status) {
    return ToDevice(helper, [&](CDevice& d) { return d.GetStatus(TS_RECIPIENT_INTERFACE, number, sizeof status, &status); });
  };
  services.deviceType = [&helper](uint32_t& type) {
    tagTS_DEVICE_TYPE read{};
    const RETURN_CODE result = ToDevice(helper, [&](CDevice& d) { return d.GetDeviceType(read); });
    // Written even when the request failed, with the zero-initialized value if the read left it
    // untouched; CheckFunctionRemoteWake looks at the result code before it uses the type.
    type = static_cast<uint32_t>(read);
    return result;
  };
  services.runWakeCheck = [&](uint8_t number) { RunWakeCheck(helper, enable, timeoutMs, number, bridgeRange, index); };
  CheckFunctionRemoteWake(log, services, interface);
}

}  // namespace

KX_EXTERN_C TEST_STATUS DFW_9_14_SuspendResumeTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                   uint8_t parentPortRetimers, uint8_t cableRetimers,
                                                   uint8_t devicePortRetimers) {
  CXhciHelper helper(context);
  checkkit::HelperCheckLog log(helper);
  uint8_t value = 0;
  // Stays in force if the common start fails; that path skips the sequence but still goes through
  // RestoreParentPort.
  TEST_STATUS status = kAbortedStart;
  if (Start(helper, index, value, state, "TD 9.14 Suspend/Resume Test", kAnyDevice) >= 0) {
    log.Info("Parent port retimers:%d  cable retimers:%d  device port retimers:%d\n", parentPortRetimers,
             cableRetimers, devicePortRetimers);
    // The counts have to be on the port before the sequence starts its link transitions. Without a
    // port this is passed over, and the sequence reports the missing port itself.
    if (CPort* port = ParentPortOfDut(helper)) {
      port->ParentPortRetimerCount(parentPortRetimers);
      port->CableRetimerCount(cableRetimers);
      port->DeviceRetimerCount(devicePortRetimers);
    }
    if (state != KX_DEVICE_STATE_CONFIGURED && helper.SafeIsHub(nullptr)) {
      // A value ends the test before the link has been touched, so there is nothing to restore.
      if (const std::optional<TEST_STATUS> ended = PrepareHubUnderTest(helper, log)) return helper.StopTest(*ended);
    }
    status = RunSuspendResumeSequence(helper, log, state, index) | 1u;
    // A run with neither bit set ends here. The restore below is reached after a failed start or
    // when the sequence returned a fail or abort bit.
    if ((status & (kFailBit | kAbortBit)) == 0) return helper.StopTest(status);
  }
  RestoreParentPort(helper, log);
  return helper.StopTest(status);
}

KX_EXTERN_C TEST_STATUS DFW_9_15_FunctionRemoteWakeupTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                          uint8_t enable, uint32_t promptTimeoutMs) {
  CXhciHelper helper(context);
  checkkit::HelperCheckLog log(helper);
  uint8_t value = 0;
  const char* title =
      enable != 0 ? "TD 9.15 Function Remote Wakeup Enabled Test" : "TD 9.15 Function Remote Wakeup Disabled Test";
  if (Start(helper, index, value, state, title, kAnyDevice) < 0) return helper.StopTest(kAbortBit);
  // Interfaces exist for requests only in the configured state, so other states are refused with
  // the aborted-start status.
  if (state != KX_DEVICE_STATE_CONFIGURED) return helper.StopTest(kAbortedStart);
  log.Info("Testing with Function Remote Wake %s\n", enable != 0 ? "Enabled" : "Disabled");
  if (helper.SafeIsHub(nullptr)) helper.ClearChangeBitsForDownstreamHubPorts();
  // The clean-up object takes the address of this pointer, so it can be set up while the pointer
  // is still null and will see whatever the read stores later.
  _USB_CONFIGURATION_DESCRIPTOR* set = nullptr;
  // Released on every way out, a throw out of the walk included.
  CMallocMemCleanup release(&set);
  // The pointer is tested as well as the code, because the walk below reads wTotalLength through
  // it.
  if (RequestFailed(helper.GetFullConfigDescriptor(index, &set)) || set == nullptr) {
    log.AssertUsb3(69);
    return helper.StopTest();
  }
  log.Info("\n");
  log.Info("Finding all Interface Descriptors\n");
  std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(set), set->wTotalLength);
  // The walk's return value is not needed: on a bad interface grouping it has already logged
  // assertion 263 and stopped.
  WalkFunctionsForRemoteWake(log, bytes, [&](const WakeFunction& function) {
    // Stays empty for a function without bridge descriptors. The cast to 16 bits loses nothing, as
    // the walk refuses sets above 0xFFFF bytes and the range lies inside the set.
    CDescriptorRange bridgeRange;
    if (function.bridgeLength != 0)
      bridgeRange = CDescriptorRange(bytes.data() + function.bridgeOffset, static_cast<uint16_t>(function.bridgeLength));
    TestFunctionRemoteWake(helper, log, enable != 0, promptTimeoutMs, function.firstInterface, bridgeRange, index);
  });
  return helper.StopTest();
}

namespace ssdev {

namespace {

// The bridge descriptors behind interface descriptor `at`: the interface, a
// bridge capability and an endpoint, all within what is left of the set.
void FindBridgeRange(std::span<uint8_t> set, size_t at, WakeFunction& function) {
  // The walk passes the offset of a descriptor inside the set, so this subtraction does not wrap.
  const size_t left = set.size() - at;
  const uint8_t* d = set.data() + at;
  // The remaining length is tested before any byte is read, and the first nine bytes must belong
  // to the interface for the class bytes at 5 to 7 to count.
  if (left < 9 || d[0] < 9 || d[1] != kInterfaceDescriptor) return;
  if (d[5] != kTypeCBridgeClass || d[6] != 0 || d[7] != 0) return;
  const size_t second = d[0];
  // Two bytes, length and type, must be readable before the next descriptor is stepped over. A
  // zero length is refused because it would place the third descriptor on top of the second.
  if (second + 2 > left || d[second] == 0) return;
  const size_t third = second + d[second];
  if (third + 2 > left || d[third] == 0) return;
  const size_t total = third + d[third];
  // With lengths 9, 20 and 7 the descriptors start at 0, 9 and 29 and the total is 36; with only
  // 35 bytes left the range is refused.
  if (total > left || d[second + 1] != kBridgeCapabilityDescriptor || d[third + 1] != kEndpointDescriptor) return;
  // Written only once every check has passed, so the caller sees a whole range or the untouched
  // defaults.
  function.bridgeOffset = at;
  function.bridgeLength = total;
}

}  // namespace

// Calls the test once per function: for a lone interface directly, for an associated group when
// its last interface is reached. Returns false when the interfaces do not fit their association,
// which ends the walk; functions tested before that point stay tested.
bool WalkFunctionsForRemoteWake(CheckLog& log, std::span<uint8_t> set,
                                const std::function<void(const WakeFunction&)>& test) {
  // The remaining count is 16 bits wide, so a larger set would wrap: 65546 bytes would be walked
  // as 10. Such a set, or one too short for a descriptor header, ends the walk without a test and
  // without a finding.
  if (set.size() < 2 || set.size() > 0xFFFF) return true;
  bool insideFunction = false;
  uint8_t firstInterface = 0, expected = 0, lastInterface = 0;
  uint16_t remaining = static_cast<uint16_t>(set.size());
  uint8_t* d = set.data();
  while ((d = KXHelper_FindNextDescriptor(d, &remaining)) != nullptr) {
    // The stated length is capped by what is left of the set, so a descriptor running past the end
    // is judged by the bytes really there.
    const size_t readable = std::min<size_t>(d[0], remaining);
    if (readable < 2) continue;
    if (d[1] == kAssociationDescriptor && readable >= kAssociationLength) {
      // A second association before the first one has seen its last interface is a grouping error.
      if (insideFunction) {
        log.AssertUsb3(263);
        return false;
      }
      insideFunction = true;
      firstInterface = expected = d[2];
      // First interface 2 with a count of 3 gives a last interface of 4. Interfaces 2, 3 and 4
      // must then follow in that order, and the test runs once, at 4, with 2 as the first
      // interface.
      lastInterface = static_cast<uint8_t>(d[2] + d[3] - 1);
      continue;
    }
    if (d[1] != kInterfaceDescriptor || readable < kInterfaceLength) continue;
    const uint8_t number = d[2], alternate = d[3];
    log.Info("Found Interface Descriptor with number : %d Alternate setting : %d\n", number, alternate);
    // Further alternate settings repeat a number already seen. Counting them would upset the
    // expected order and test a lone interface twice.
    if (alternate != 0) continue;
    WakeFunction function;
    if (insideFunction) {
      if (number != expected) {
        log.AssertUsb3(263);
        return false;
      }
      ++expected;
      // Earlier members of the group only advance the expected number. The last one closes the
      // group, so that the next interface may stand alone or a new association may begin.
      if (number != lastInterface) continue;
      insideFunction = false;
      log.Info("Interface Number %d is the first interface for this function\n", firstInterface);
      function.firstInterface = firstInterface;
    } else {
      log.Info("Interface Number %d is the only interface for this function\n", number);
      function.firstInterface = number;
    }
    // The search starts at the interface descriptor just reached, which for a group is its last
    // interface.
    FindBridgeRange(set, static_cast<size_t>(d - set.data()), function);
    test(function);
  }
  return true;
}

}  // namespace ssdev
