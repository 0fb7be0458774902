// TD 9.14, suspend and resume of the device under test through its parent
// port's link (U3 and back), then function suspend of each function and of
// all together with an informational U2 attempt; and TD 9.15, function remote
// wake of every remote-wake-capable function with remote wake enabled or
// disabled.
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <corekit/exceptions.h>
#include <desckit/descriptor_range.h>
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

#include "helper_check_log.h"
#include "ssdevtests/exports.h"
#include "ssdevtests/frame.h"
#include "ssdevtests/wake_functions.h"
#include "test_frame.h"

using namespace ssdev;

namespace {

constexpr TEST_STATUS kFailBit = 0x80000000u;
constexpr TEST_STATUS kAbortBit = 0x40000000u;
constexpr TEST_STATUS kWarningWord = 0x08000000u;
constexpr TEST_STATUS kInfoBit = 0x04000000u;

// Port feature selectors (USB 3 hub class).
constexpr int32_t kPortSuspend = 2;
constexpr int32_t kPortU1Timeout = 23;
constexpr int32_t kPortU2Timeout = 24;
constexpr auto kU2Enable = static_cast<tagTS_FEATURE_SELECTOR>(49);
constexpr RETURN_CODE kNullDeviceCode = static_cast<RETURN_CODE>(0x80008008u);

constexpr uint8_t kInterfaceDescriptor = 4;
constexpr uint8_t kAssociationDescriptor = 11;
constexpr uint8_t kEndpointDescriptor = 5;
constexpr uint8_t kBridgeCapabilityDescriptor = 0x21;
constexpr uint8_t kTypeCBridgeClass = 0x12;
constexpr size_t kInterfaceLength = 9;
constexpr size_t kAssociationLength = 8;

tagFW_HUB_PORT_FEATURE_SELECTOR Selector(int32_t value) { return static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(value); }

// A RETURN_CODE failed: negative without the warning bit.
bool Failed(RETURN_CODE code) { return code < 0 && (static_cast<uint32_t>(code) & kAbortBit) == 0; }

bool Usable(TEST_STATUS status) {
  if (status == kWarningWord) return true;
  return (status & (kInfoBit | 1u)) != 0 && (status & (kFailBit | kAbortBit)) == 0;
}

void Refresh() { CUIUpdate::DoUpdate(false, false); }

CPort* ParentPort(CXhciHelper& helper) {
  CXhciTestServices* services = helper.GetTestServices();
  CDevice* device = helper.GetDevice();
  return services != nullptr && device != nullptr ? services->GetParentPortForDevice(device) : nullptr;
}

// ---------------------------------------------------------------- TD 9.14

RETURN_CODE SuspendFunction(CXhciHelper& helper, HelperCheckLog& log, uint8_t interface) {
  log.Info("Setting Interface number %d to Low power suspend state\n", interface);
  CDevice* device = helper.GetDevice();
  const RETURN_CODE result = device != nullptr ? device->EnableFunctionSuspend(interface) : kNullDeviceCode;
  if (Failed(result)) {
    log.Error("Interface number %d failed to be set to Low power suspend state\n", interface);
    log.AssertUsb3(133);
    log.AssertUsb3(143);
  } else {
    log.Info("Interface number %d successfully set to Low power suspend state\n", interface);
  }
  return result;
}

RETURN_CODE ResumeFunction(CXhciHelper& helper, HelperCheckLog& log, uint8_t interface) {
  log.Info("Restoring Interface number %d to Normal operation state\n", interface);
  CDevice* device = helper.GetDevice();
  const RETURN_CODE result = device != nullptr ? device->DisableFunctionSuspend(interface) : kNullDeviceCode;
  if (Failed(result)) {
    log.Error("Interface number %d failed to be set to Normal operation state\n", interface);
    log.AssertUsb3(133);
    log.AssertUsb3(142);
  } else {
    log.Info("Interface number %d successfully set to Normal operation state\n", interface);
  }
  return result;
}

// Informational: every function suspended at once and the link offered U2.
void TryU2WithAllFunctionsSuspended(CXhciHelper& helper, HelperCheckLog& log, CPort& port) {
  log.Info("    Attempting to put the link into U2:\n");
  log.Info("Enabling the parent port to accept U2\n");
  port.SetPortFeature(Selector(kPortU2Timeout), 255, 0, nullptr);
  log.Info("Enabling U2 initiation from device side\n");
  CDevice* device = helper.GetDevice();
  if (device != nullptr) device->SetDeviceFeature(kU2Enable);
  kx::platform::SleepMs(500);
  KXHelper_WaitForPortStatusBit(&port, kPortU2Timeout, rigservices::kBitSet, 20, 100);
  log.Info("Setting the parent port of the device to reject Link State U2\n");
  if (Failed(port.SetPortFeature(Selector(kPortU2Timeout), 0, 0, nullptr))) log.AbortLine("Failed to resume the port\n");
  if (device != nullptr) device->ClearDeviceFeature(kU2Enable);
  kx::platform::SleepMs(10);
}

void TestAllFunctionsSuspendAndU2(CXhciHelper& helper, HelperCheckLog& log, CPort& port,
                                  const std::vector<uint8_t>& interfaces) {
  log.Info("\n");
  log.Info("Testing suspend/resume of all functions and ability to go to U2 - informational only:\n");
  log.Info("    Suspending all functions:\n");
  Refresh();
  size_t suspended = 0;
  bool allSuspended = true;
  for (uint8_t interface : interfaces) {
    if (SuspendFunction(helper, log, interface) < 0) {
      allSuspended = false;
      break;
    }
    ++suspended;
  }
  if (allSuspended) TryU2WithAllFunctionsSuspended(helper, log, port);
  log.Info("    Resuming all functions:\n");
  for (size_t i = 0; i < suspended; ++i) ResumeFunction(helper, log, interfaces[i]);
}

// The device did not answer after the resume: the catalogue rows, then the
// device is recovered into the state the test started it in.
TEST_STATUS NoAnswerAfterResume(CXhciHelper& helper, HelperCheckLog& log, TEST_STATUS word, uint8_t state,
                                uint8_t index) {
  log.Error("The device responded incorrectly to the valid GetDescriptor request\n");
  log.Error("Couldn't read Device Descriptor\n");
  for (uint32_t tag : {27u, 46u, 65u, 112u}) log.AssertUsb3(tag);
  switch (state) {
    case KX_DEVICE_STATE_ADDRESSED:
      log.AssertUsb3(39);
      helper.RecoverDevice(index);
      KXDevice_InitializeDeviceState(&helper, static_cast<tagKX_DEVICE_STATE>(state), 0);
      break;
    case KX_DEVICE_STATE_CONFIGURED:
      log.AssertUsb3(39);
      log.AssertUsb3(40);
      helper.RecoverDevice(index);
      break;
    default:
      helper.RecoverDevice(index);
      KXDevice_InitializeDeviceState(&helper, static_cast<tagKX_DEVICE_STATE>(state), 0);
      break;
  }
  return word | kFailBit;
}

TEST_STATUS TestLinkU3(CXhciHelper& helper, HelperCheckLog& log, TEST_STATUS word, CPort& port, uint8_t state,
                       uint8_t index) {
  log.Info("Testing the Link State U3\n");
  Refresh();
  const bool configuredHub = state == KX_DEVICE_STATE_CONFIGURED && helper.SafeIsHub(nullptr);
  if (configuredHub && Failed(helper.U3ForAllDownstreamPorts(true))) {
    log.Error("Failed to suspend ports DS of hub\n");
    return word | kFailBit;
  }
  log.Info("Setting the parent port of the device to the Link State U3 (Suspend)\n");
  if (Failed(port.Suspend())) {
    log.Error("Setting the parent port of the device to the Link State U3 (Suspend) failed\n");
    return word | kFailBit;
  }
  KXHelper_WaitForPortStatusBit(&port, kPortSuspend, rigservices::kBitSet, 20, 100);
  helper.GetPortStatusAndPrintLinkState(&port);
  if (port.GetPortStatusBitState(Selector(kPortSuspend)) != rigservices::kBitSet) {
    log.Info("The Link is not in U3 (Suspend) \n");
    log.AssertUsb3(26);
    return word | kFailBit;
  }
  log.Info("The Link State is U3 (Suspend)\n");
  Refresh();
  kx::platform::SleepMs(200);
  log.Info("Setting the parent port of the device to the Link State U0 (Resume)\n");
  Refresh();
  if (Failed(port.Resume())) {
    log.AbortLine("Setting the parent port of the device to the Link State U0 (Resume) failed\n");
    return word | kAbortBit;
  }
  kx::platform::SleepMs(200);
  if (configuredHub && Failed(helper.U3ForAllDownstreamPorts(false))) {
    log.Error("Failed to resume ports DS of hub\n");
    return word | kFailBit;
  }
  log.Info("Sending a GetDescriptor request with the valid Descriptor type %d\n", 1);
  Refresh();
  _USB_DEVICE_DESCRIPTOR descriptor{};
  if (Failed(helper.GetDeviceDescriptor(descriptor))) return NoAnswerAfterResume(helper, log, word, state, index);
  log.Info("Port resumed to U0.\n");
  Refresh();
  return word;
}

// Each function suspended and resumed alone; then all together.
TEST_STATUS TestFunctionSuspend(CXhciHelper& helper, HelperCheckLog& log, TEST_STATUS word, uint8_t index) {
  CPort* port = ParentPort(helper);
  if (port == nullptr) {
    word |= kAbortBit;
    log.AbortLine("Unable to get the parent port for the device\n");
  }
  log.Info("\n");
  std::vector<uint8_t> interfaces;
  if (Failed(helper.GetListOfAllInterfaces(index, interfaces))) return word;
  log.Info("\n");
  log.Info("Testing suspend/resume of functions individually:\n");
  Refresh();
  for (uint8_t interface : interfaces) {
    if (SuspendFunction(helper, log, interface) < 0 || ResumeFunction(helper, log, interface) < 0) {
      word |= kFailBit;
      break;
    }
  }
  if (port != nullptr) TestAllFunctionsSuspendAndU2(helper, log, *port, interfaces);
  return word;
}

TEST_STATUS RunSuspendResumeSequence(CXhciHelper& helper, HelperCheckLog& log, uint8_t state, uint8_t index) {
  CPort* port = ParentPort(helper);
  if (port == nullptr) {
    log.AbortLine("Unable to get the parent port for the device\n");
    return kAbortedStart;
  }
  const TEST_STATUS word = TestLinkU3(helper, log, 1, *port, state, index);
  const bool dutKnown = helper.GetPIO() != nullptr && helper.GetPIO()->pDevice != nullptr;
  if (state != KX_DEVICE_STATE_CONFIGURED || !(Usable(word) || dutKnown)) return word;
  log.Info("\nRe-enumerating device to make sure that all U1/U2 settings are cleared\n");
  const RETURN_CODE found = helper.ReEnumerateAllAndFindDeviceAtRouteString(index, TEST_STATUS_FAIL);
  if (found < 0) {
    log.Error("Device failed to re-enumerate.");
    helper.PrintErrorDetail(found, TEST_STATUS_FAIL);
    return word;
  }
  return TestFunctionSuspend(helper, log, word, index);
}

// A hub that is not configured must have nothing below it; one with fixed
// devices below cannot be emptied and passes untested. Nothing: go on.
std::optional<TEST_STATUS> PrepareHubUnderTest(CXhciHelper& helper, HelperCheckLog& log) {
  _USB_30_HUB_DESCRIPTOR hub{};
  const RETURN_CODE read = helper.GetHubDescriptor(hub);
  if (Failed(read)) {
    log.AbortLine("Unable to get Hub Descriptor for DUT:  Status = 0x%08x.", static_cast<uint32_t>(read));
    return kAbortBit;
  }
  constexpr uint16_t kCompoundDevice = 1u << 2;
  if (hub.DeviceRemovable != 0 || (hub.wHubCharacteristics & kCompoundDevice) != 0) {
    log.Info("Hub has non-removable downstream devices attached.  Skipping test.");
    return TEST_STATUS{1};
  }
  if (CUserInput* input = helper.UserInput())
    input->DisplayInfoToUser("Please remove all downstream devices from Hub Under Test.\n\nPress 'OK' to continue.",
                             0xFFFFFFFFu, true, nullptr, "OK", nullptr);
  return std::nullopt;
}

// Whatever happened, the next test finds the link in U0 with U1 and U2
// disabled at the parent port.
void RestoreParentPort(CXhciHelper& helper, HelperCheckLog& log) {
  if (helper.GetPIO() == nullptr || helper.GetPIO()->pDevice == nullptr) return;
  CPort* port = ParentPort(helper);
  if (port == nullptr) return;
  if (Failed(port->Resume()))
    log.AbortLine("Setting the parent port of the device to the Link State U0 (Resume) failed\n");
  if (Failed(port->SetPortFeature(Selector(kPortU1Timeout), 0, 0, nullptr)))
    log.AbortLine("Clearing the U1 Timer register of the parent port of the device failed\n");
  if (Failed(port->SetPortFeature(Selector(kPortU2Timeout), 0, 0, nullptr)))
    log.AbortLine("Clearing the U2 Timer register of the parent port of the device failed\n");
}

// ---------------------------------------------------------------- TD 9.15

// SuperSpeed hub device types: SS, SSP, Gen 1x2, Gen 2x2.
bool IsSuperSpeedHubType(uint32_t type) { return type == 15 || type == 19 || type == 25 || type == 26; }

// A bridge whose notification did not come: its read is cancelled; one that
// does not end within 5 s leaves the device to be found again and armed anew.
void RecoverLostBridgeNotification(CXhciHelper& helper, CTSEvent& event, const CDescriptorRange& bridgeRange,
                                   TypeCBridgeState& bridge, std::span<uint8_t> buffer, uint8_t index) {
  constexpr uint32_t kCancelWaitMs = 5000;
  if (CXhciTestServices* services = helper.GetTestServices()) {
    if (CTSInterface* iface = services->GetTSInterface()) iface->CancelIo(event.GetOverlapped());
  }
  if (event.WaitOnEvent(kCancelWaitMs) != rigservices::kWaitTimeout) return;
  event.ResetEvent();
  if (Failed(helper.ReEnumerateAllAndFindDeviceAtRouteString(index, TEST_STATUS_WARNING)) &&
      Failed(helper.ReEnumerateAllAndFindDeviceAtRouteString(index, TEST_STATUS_ERROR))) {
    throw KXRunTimeException("Unable to re-enumerate Device Under Test.");
  }
  helper.InitializeTypeCBridgeForRemoteWakeUSB3(bridgeRange, event, bridge, buffer.data(), buffer.size(), index);
}

void TestFunctionRemoteWake(CXhciHelper& helper, HelperCheckLog& log, bool enable, uint32_t timeoutMs,
                            uint8_t interface, const CDescriptorRange& bridgeRange, uint8_t index) {
  CDevice* device = helper.GetDevice();
  uint16_t status = 0;
  if (device == nullptr || Failed(device->GetStatus(TS_RECIPIENT_INTERFACE, interface, sizeof(status), &status))) {
    log.Error("GetStatus for the Interface Number %d failed\n", interface);
    log.AssertUsb3(79);
    log.AssertUsb3(103);
    return;
  }
  log.Info("GetStatus for Interface #%d returned 0x%x\n", interface, status);
  if ((status & 1u) == 0) {
    log.Info("GetStatus returned 0x%02x. Function Remote Wake Capable bit is not set\n", status);
    log.Info("This function does not support remote wake up.\n");
    log.Info("Test skipped for this function.\n\n");
    tagTS_DEVICE_TYPE type{};
    if (Failed(device->GetDeviceType(type))) {
      log.AbortLine("Error getting device type\n");
      return;
    }
    if (IsSuperSpeedHubType(static_cast<uint32_t>(type))) log.Line(TEST_STATUS_FAIL, "SuperSpeed hubs must support function remote wake\n");
    return;
  }
  log.Info("GetStatus returned 0x%02x. Function Remote Wake Capable bit is set\n", status);
  CTSEvent event;
  if (CXhciTestServices* services = helper.GetTestServices())
    event.InitializeManualReset(services->GetTSInterface(), static_cast<tagEVENT_TYPE>(2));
  TypeCBridgeState bridge = EmptyTypeCBridgeState();
  uint8_t notification[8] = {};
  const bool isBridge = device->IsUSBTypeCBridgeDevice();
  if (isBridge) {
    helper.InitializeTypeCBridgeForRemoteWakeUSB3(bridgeRange, event, bridge, notification, sizeof notification,
                                                  index);
    if (!StatusUsable(helper.TestStatus())) return;
  }
  helper.PerformRemoteWakeTestUSB3(enable, true, interface, timeoutMs, nullptr);
  const bool armed = std::get<2>(bridge) != nullptr;
  // (bridge notification result, remote wake disable result)
  const RETURN_CODE notified = std::get<0>(helper.CleanupRemoteWakeUSB3(armed, event, interface));
  if (isBridge && notified < 0) RecoverLostBridgeNotification(helper, event, bridgeRange, bridge, notification, index);
}

}  // namespace

KX_EXTERN_C TEST_STATUS DFW_9_14_SuspendResumeTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                   uint8_t parentPortRetimers, uint8_t cableRetimers,
                                                   uint8_t devicePortRetimers) {
  CXhciHelper helper(context);
  HelperCheckLog log(helper);
  uint8_t value = 0;
  TEST_STATUS status = kAbortedStart;
  if (Start(helper, index, value, state, "TD 9.14 Suspend/Resume Test", kAnyDevice) >= 0) {
    log.Info("Parent port retimers:%d  cable retimers:%d  device port retimers:%d\n", parentPortRetimers,
             cableRetimers, devicePortRetimers);
    if (CPort* port = ParentPort(helper)) {
      port->ParentPortRetimerCount(parentPortRetimers);
      port->CableRetimerCount(cableRetimers);
      port->DeviceRetimerCount(devicePortRetimers);
    }
    if (state != KX_DEVICE_STATE_CONFIGURED && helper.SafeIsHub(nullptr)) {
      if (const std::optional<TEST_STATUS> ended = PrepareHubUnderTest(helper, log)) return helper.StopTest(*ended);
    }
    status = RunSuspendResumeSequence(helper, log, state, index) | 1u;
    if ((status & (kFailBit | kAbortBit)) == 0) return helper.StopTest(status);
  }
  RestoreParentPort(helper, log);
  return helper.StopTest(status);
}

KX_EXTERN_C TEST_STATUS DFW_9_15_FunctionRemoteWakeupTest(tagKX_IOPTRS* context, uint8_t state, uint8_t index,
                                                          uint8_t enable, uint32_t promptTimeoutMs) {
  CXhciHelper helper(context);
  HelperCheckLog log(helper);
  uint8_t value = 0;
  const char* title =
      enable != 0 ? "TD 9.15 Function Remote Wakeup Enabled Test" : "TD 9.15 Function Remote Wakeup Disabled Test";
  if (Start(helper, index, value, state, title, kAnyDevice) < 0) return helper.StopTest(kAbortBit);
  if (state != KX_DEVICE_STATE_CONFIGURED) return helper.StopTest(kAbortedStart);
  log.Info("Testing with Function Remote Wake %s\n", enable != 0 ? "Enabled" : "Disabled");
  if (helper.SafeIsHub(nullptr)) helper.ClearChangeBitsForDownstreamHubPorts();
  _USB_CONFIGURATION_DESCRIPTOR* set = nullptr;
  if (Failed(helper.GetFullConfigDescriptor(index, &set)) || set == nullptr) {
    log.AssertUsb3(69);
    KXHelper::ReleaseMemory(set);
    return helper.StopTest();
  }
  log.Info("\n");
  log.Info("Finding all Interface Descriptors\n");
  std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(set), set->wTotalLength);
  WalkFunctionsForRemoteWake(log, bytes, [&](const WakeFunction& function) {
    CDescriptorRange bridgeRange;
    if (function.bridgeLength != 0)
      bridgeRange = CDescriptorRange(bytes.data() + function.bridgeOffset, static_cast<uint16_t>(function.bridgeLength));
    TestFunctionRemoteWake(helper, log, enable != 0, promptTimeoutMs, function.firstInterface, bridgeRange, index);
  });
  KXHelper::ReleaseMemory(set);
  return helper.StopTest();
}

namespace ssdev {

namespace {

// The bridge descriptors behind interface descriptor `at`: the interface, a
// bridge capability and an endpoint, all within what is left of the set.
void FindBridgeRange(std::span<uint8_t> set, size_t at, WakeFunction& function) {
  const size_t left = set.size() - at;
  const uint8_t* d = set.data() + at;
  if (left < 9 || d[0] < 9 || d[1] != kInterfaceDescriptor) return;
  if (d[5] != kTypeCBridgeClass || d[6] != 0 || d[7] != 0) return;
  const size_t second = d[0];
  if (second + 2 > left || d[second] == 0) return;
  const size_t third = second + d[second];
  if (third + 2 > left || d[third] == 0) return;
  const size_t total = third + d[third];
  if (total > left || d[second + 1] != kBridgeCapabilityDescriptor || d[third + 1] != kEndpointDescriptor) return;
  function.bridgeOffset = at;
  function.bridgeLength = total;
}

}  // namespace

bool WalkFunctionsForRemoteWake(CheckLog& log, std::span<uint8_t> set,
                                const std::function<void(const WakeFunction&)>& test) {
  if (set.size() < 2 || set.size() > 0xFFFF) return true;
  bool insideFunction = false;
  uint8_t firstInterface = 0, expected = 0, lastInterface = 0;
  uint16_t remaining = static_cast<uint16_t>(set.size());
  uint8_t* d = set.data();
  while ((d = KXHelper_FindNextDescriptor(d, &remaining)) != nullptr) {
    const size_t readable = std::min<size_t>(d[0], remaining);
    if (readable < 2) continue;
    if (d[1] == kAssociationDescriptor && readable >= kAssociationLength) {
      if (insideFunction) {
        log.AssertUsb3(263);
        return false;
      }
      insideFunction = true;
      firstInterface = expected = d[2];
      lastInterface = static_cast<uint8_t>(d[2] + d[3] - 1);
      continue;
    }
    if (d[1] != kInterfaceDescriptor || readable < kInterfaceLength) continue;
    const uint8_t number = d[2], alternate = d[3];
    log.Info("Found Interface Descriptor with number : %d Alternate setting : %d\n", number, alternate);
    if (alternate != 0) continue;
    WakeFunction function;
    if (insideFunction) {
      if (number != expected) {
        log.AssertUsb3(263);
        return false;
      }
      ++expected;
      if (number != lastInterface) continue;
      insideFunction = false;
      log.Info("Interface Number %d is the first interface for this function\n", firstInterface);
      function.firstInterface = firstInterface;
    } else {
      log.Info("Interface Number %d is the only interface for this function\n", number);
      function.firstInterface = number;
    }
    FindBridgeRange(set, static_cast<size_t>(d - set.data()), function);
    test(function);
  }
  return true;
}

}  // namespace ssdev
