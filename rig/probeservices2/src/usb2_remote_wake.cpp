// CUsb2XhciHelper's remote wake members: the procedure's rules
// (remote_wake.cpp) wired to the device under test, its parent port, the
// operator's prompt and the Type-C bridge's notification.
#include <array>
#include <cstring>
#include <memory>

#include <benchcore/UserInput.h>
#include <platform/clock.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/device_helpers.h>
#include <probeservices/port_helpers.h>
#include <promptkit/gui_event.h>
#include <rigservices/device.h>
#include <rigservices/device_node.h>
#include <rigservices/port.h>
#include <rigservices/test_device_endpoint.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>
#include <rigservices/ts_interface.h>

#include "probeservices2/configuration_reads.h"
#include "probeservices2/remote_wake.h"
#include "probeservices2/usb2_helper.h"
#include "log_line.h"

namespace {

// Kept as a plain number because the wait helper is given it in that form, while
// GetPortStatusBitState is passed the enum that SuspendSelector() casts it to.
constexpr uint8_t kSuspendSelector = 2;
constexpr uint32_t kSuspendWaitMs = 1000;
// Within the 1000 ms limit this leaves room for about ten looks at the suspend bit.
constexpr uint32_t kSuspendPollMs = 100;
constexpr unsigned int kBridgeNotificationMs = 15000;

tagFW_HUB_PORT_FEATURE_SELECTOR SuspendSelector() {
  return static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(kSuspendSelector);
}

// The kind of node the device under test hangs from: its parent port is
// resumed the way that kind of parent needs.
tagTS_DEVICE_TYPE ParentKind(CDevice* device) {
  // A null device, a device without a node and a node without a parent all end in TS_ROOT_NODE, so
  // the resume is given a kind in each case.
  CDeviceNode* node = device != nullptr ? device->GetDeviceNode() : nullptr;
  CDeviceNode* parent = node != nullptr ? node->m_pParent : nullptr;
  return parent != nullptr ? parent->m_NodeType : TS_ROOT_NODE;
}

}  // namespace

// Shared by the two enable methods and PerformRemoteWakeTestUSB2. The callbacks look up the device
// on each call instead of keeping a pointer, so one replaced between two steps is picked up; the
// enable, disable and status steps answer kGeneralFailure when there is none.
usb2::RemoteWakeEnableServices CUsb2XhciHelper::RemoteWakeEnable() {
  usb2::RemoteWakeEnableServices s;
  s.setConfiguration = [this](uint8_t value) { return SetUserConfiguration(value, false); };
  s.enableRemoteWake = [this] {
    CDevice* device = GetDevice();
    return device != nullptr ? device->EnableRemoteWakeup() : usb2::kGeneralFailure;
  };
  s.disableRemoteWake = [this] {
    CDevice* device = GetDevice();
    return device != nullptr ? device->DisableRemoteWakeup() : usb2::kGeneralFailure;
  };
  s.deviceStatus = [this](uint16_t& status) {
    CDevice* device = GetDevice();
    if (device == nullptr) return usb2::kGeneralFailure;
    uint8_t answer[2] = {};
    const RETURN_CODE rc = usb2::RequireWholeRecord(device->GetStatus(TS_RECIPIENT_DEVICE, 0, 2, answer), 2);
    // The shift binds tighter than the OR, so only the second byte moves up: {0x02, 0x00} gives
    // 0x0002.
    status = static_cast<uint16_t>(answer[0] | answer[1] << 8);
    return rc;
  };
  s.configurationCount = [this](uint8_t& count) { return GetNumberOfConfigurationDeviceSupports(&count, false); };
  s.configurationHeader = [this](uint8_t index, std::span<uint8_t, 9> header) {
    _USB_CONFIGURATION_DESCRIPTOR record{};
    const RETURN_CODE rc = usb2::RequireWholeDescriptor(
        KXCommon_GetConfigDescriptor(record, usb2::kConfigurationHeaderLength, index, GetDevice(), false),
        usb2::kConfigurationHeaderLength);
    // The span's fixed extent of 9 sets the copy size, so no minimum is taken as in DeviceReads().
    // The copy also happens after a failed read, so the caller has to test rc before using the
    // header.
    std::memcpy(header.data(), &record, header.size());
    return rc;
  };
  return s;
}

RETURN_CODE CUsb2XhciHelper::EnableRemoteWakeupForConfig(unsigned char configValue) {
  return usb2::EnableRemoteWakeForConfiguration(Log(), RemoteWakeEnable(), configValue);
}

RETURN_CODE CUsb2XhciHelper::EnableRemoteWakeupOnDevice() {
  return usb2::EnableRemoteWakeOnFirstCapableConfiguration(Log(), RemoteWakeEnable());
}

// Hands the port, prompt and assertion callbacks to RunRemoteWakeProcedure and returns its
// verdict. parentPort is an output: findParentPort overwrites it, and the suspend callbacks hold
// it by reference and dereference it unchecked, so findParentPort must have returned true before
// they run. The pointer stays with the caller, who can pass it to CleanupRemoteWakeUSB2 to resume
// the port.
bool CUsb2XhciHelper::PerformRemoteWakeTestUSB2(bool enable, bool expected, CPort*& parentPort,
                                                unsigned char configIndex, unsigned char configValue,
                                                unsigned int promptTimeoutMs, const char* text) {
  // A new auto-reset event for the prompt; it outlives the prompt, which is
  // closed before the procedure returns.
  CTUGuiEvent promptEvent(0);
  usb2::RemoteWakeServices s;
  s.enable = RemoteWakeEnable();
  s.findParentPort = [this, &parentPort] {
    CXhciTestServices* services = GetTestServices();
    CDevice* device = GetDevice();
    parentPort = services != nullptr && device != nullptr ? services->GetParentPortForDevice(device) : nullptr;
    return parentPort != nullptr;
  };
  s.suspendPort = [&parentPort] { return parentPort->Suspend(); };
  s.settledSuspendBit = [&parentPort] {
    // The wait's own result is dropped and the bit is read again, so running out of time shows up
    // as the bit's actual value, not as an error. suspendBit below reads at once, without this
    // wait.
    KXHelper_WaitForPortStatusBit(parentPort, kSuspendSelector, usb2::kSuspendBitSet, kSuspendWaitMs, kSuspendPollMs);
    return static_cast<uint32_t>(parentPort->GetPortStatusBitState(SuspendSelector()));
  };
  s.suspendBit = [&parentPort] { return static_cast<uint32_t>(parentPort->GetPortStatusBitState(SuspendSelector())); };
  // Passing promptEvent lets the callbacks below learn how the dialog ended. A missing UserInput()
  // or a negative result counts as a prompt not shown.
  s.showPrompt = [this, &promptEvent](const std::string& prompt, uint32_t timeoutMs) {
    CUserInput* input = UserInput();
    return input != nullptr &&
           input->DisplayInfoToUser(prompt.c_str(), timeoutMs, true, &promptEvent, nullptr, nullptr) >= 0;
  };
  // A zero time-out makes this a poll, so the procedure can do other work while the prompt is
  // open.
  s.promptEnded = [&promptEvent] { return promptEvent.WaitOnEvent(0) >= 0; };
  s.operatorPressedOk = [&promptEvent] { return promptEvent.WasUserInputReceived(); };
  s.promptTimedOut = [&promptEvent] { return promptEvent.HasDialogTimedOut(); };
  s.closePrompt = [this] {
    if (CUserInput* input = UserInput()) input->TerminateDialog();
  };
  s.sleep = [](uint32_t ms) { kx::platform::SleepMs(ms); };
  s.assertUsb2 = [this](uint32_t tag) { LogAssert(TEST_STATUS_FAIL, static_cast<USBKX_Assertion_Tags>(tag)); };
  usb2::RemoteWakeRequest request;
  request.enable = enable;
  request.expected = expected;
  request.configIndex = configIndex;
  request.configValue = configValue;
  request.timeoutMs = promptTimeoutMs;
  request.text = text;
  bool portFound = false;
  return usb2::RunRemoteWakeProcedure(Log(), s, request, portFound);
}

std::pair<RETURN_CODE, RETURN_CODE> CUsb2XhciHelper::CleanupRemoteWakeUSB2(bool, bool, bool bridge, CTSEvent& event,
                                                                          CPort*& parentPort) {
  usb2::RemoteWakeCleanupServices s;
  s.bridgeCleanup = [this, &event] { return CleanupRemoteWakeTypeCBridge(event); };
  // Sampled now, whereas resumePort reads parentPort and the parent's kind only when it is called.
  s.hasParentPort = parentPort != nullptr;
  s.resumePort = [this, &parentPort] { return KXDevice_USB20_Resume(parentPort, ParentKind(GetDevice())); };
  s.reEnumerate = [this] {
    uint8_t rootPort = 0;
    uint32_t routeString = 0;
    GetDeviceLocation(rootPort, routeString);
    // When there is a device, its own port and route take the place of GetDeviceLocation's values.
    // They have to be read before ReEnumerateAll20, which starts by clearing the helper's device.
    if (CDevice* device = GetDevice()) {
      rootPort = device->GetRhubPortNumber();
      routeString = device->GetRouteString();
    }
    return ReEnumerateAll20(rootPort, routeString, false);
  };
  s.forgetDevice = [this] { SetDevice(nullptr); };
  return usb2::CleanUpRemoteWake(Log(), s, bridge);
}

// Nothing is returned: the set-up result is left in state, and failures are logged. buffer and
// event belong to the caller and are handed to an asynchronous wait, so both must stay alive until
// that wait has ended.
void CUsb2XhciHelper::InitializeTypeCBridgeForRemoteWakeUSB2(unsigned char configIndex, CTSEvent& event,
                                                             TypeCBridgeState& state, unsigned char* buffer,
                                                             unsigned long long size) {
  // Its result is not needed: a device not found again fails the set-up below.
  ReEnumerateAllAndFindDeviceAtRouteString(configIndex, TEST_STATUS_ERROR);
  state = TypeCBridgeSetupRemoteWakeEnable(configIndex);
  const RETURN_CODE code = std::get<0>(state);
  // This is a reference into state, unlike the copied code, so state must not be assigned again
  // while endpoint is in use.
  TypeCBridgeEndPoint& endpoint = std::get<1>(state);
  if (usb2::Failed(code)) {
    usb2::LogLine(Log(), TEST_STATUS_ABORT,
                  "Unable to initialize USB Type-C Bridge on Configuration %u for Remote Wake. (status = 0x%08X)",
                  configIndex, static_cast<uint32_t>(code));
    // Only a request in flight on the event is cancelled and waited for: a
    // wait on an event that nothing was started on would never end.
    if (endpoint) event.EndPendingRequest();
    return;
  }
  if (!endpoint) return;  // no PPM: nothing to wait for
  CXhciTestServices* services = GetTestServices();
  CTSInterface* iface = services != nullptr ? services->GetTSInterface() : nullptr;
  const RETURN_CODE armed =
      iface != nullptr
          ? StartWaitForAsyncBridgeNotification(*endpoint, *iface, buffer, size, event, kBridgeNotificationMs)
          : usb2::kGeneralFailure;
  if (armed < 0) {
    usb2::LogLine(Log(), TEST_STATUS_ABORT,
                  "Unable to initialize Wait for USB Type-C Bridge Asynchronous Notification on Configuration %u. "
                  "(status = 0x%08X)",
                  configIndex, static_cast<uint32_t>(armed));
    event.EndPendingRequest();
  }
}
