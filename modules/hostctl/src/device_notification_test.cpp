// TD 5.15: a device brought up by hand on the test's own controller set-up,
// then DNCTRL judged: a Function Wake notification must not become a Device
// Notification Event while its enable bit is 0, and must once it is set.
//
// The enable bit is N1: DNCTRL bit N enables device notification type N
// (xHCI 5.4.4), and a USB 3 device numbers Function Wake 1 (USB 3.2 8.5.6.1;
// 2 is the Latency Tolerance Message). Setting N2, as the test was first
// written, would fail a good controller with a good device (row 537). The
// logged texts still name N2, as the catalogue's lines are kept verbatim.
#include "hostctl/primitive_transfer_tests.h"

#include "command_steps.h"

#include "hostctl/access.h"
#include "hostctl/commands.h"
#include "hostctl/contexts.h"
#include "hostctl/control_transfer.h"
#include "hostctl/device_setup.h"
#include "hostctl/exception.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/primitive_transfer.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

namespace hostctl {

namespace {

using namespace primitive;
namespace ep = context_fields::endpoint;
namespace sc = context_fields::slot;

using completion_code::kSuccess;

constexpr uint32_t kNoSlotsAvailable = 9;
constexpr uint32_t kEpTypeControl = 4;
constexpr uint32_t kRingTrbs = 256;
constexpr uint32_t kDnctrl = 0x14;
// The Function Wake notification's enable bit (type 1).
constexpr uint32_t kFunctionWakeEnable = 1u << 1;
constexpr uint32_t kTrbDeviceNotificationEvent = 38;
constexpr uint32_t kAssertNotificationEvent = 537;
// The device's remote wake time (3 s) and some slack.
constexpr uint32_t kNotificationWaitMs = 5000;
// SET_FEATURE(FUNCTION_SUSPEND) to interface 0: suspended, remote wake enabled.
constexpr uint8_t kToInterface = 0x01;
constexpr uint8_t kSetFeature = 3;
constexpr uint16_t kFunctionSuspend = 0;
constexpr uint16_t kSuspendWithRemoteWake = 0x0300;

// The slot's contexts: Speed, Context Entries 1, Root Hub Port Number, and
// the default control endpoint with a ring of 256 TRBs.
void FillContexts(HOST_CONTROLLER_STATE& state, PrimitiveDevice& device) {
  ThrowUnless(GetDcbaa(state) != nullptr);
  DcbaaGetDeviceContext(*GetDcbaa(state), device.slotId, state.csz);
  device.input = HostGetInputContext(state, device.slotId, state.csz);
  ThrowUnless(device.input != nullptr);
  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(*device.input);
  slot->Set(sc::kSpeed, device.portSpeed);
  slot->Set(sc::kContextEntries, 1);
  slot->Set(sc::kRootHubPortNumber, device.port->GetRootPortNumber());
  SlotContextWrite(*slot);
  CXHCIEndpointContext* ep0 = InputContextAddEndpoint(*device.input, 1, state.csz);
  ThrowUnless(ep0 != nullptr);
  ep0->Set(ep::kCErr, 3);
  ep0->Set(ep::kEpType, kEpTypeControl);
  ep0->Set(ep::kMaxPacketSize, GetControlMaxPacketSize(device.portSpeed));
  ep0->CreateTransferRing({kRingTrbs});
  ep0->Write();
}

// The device armed to ask for a Function Wake of interface 0 a few seconds
// after the interface is suspended with remote wake enabled; whether that
// became a Device Notification Event within the wait. The device is
// configured first: in the Address state a device refuses a feature of an
// interface (USB 3.2 9.4.9).
bool FunctionWakeNotified(HOST_CONTROLLER_STATE& state, CXHCITransferRing& control) {
  VenSetRemoteWakeTimeout(control);
  const CONTROL_TRANSFER_RESULT sent =
      ControlTransfer(control, kToInterface, kSetFeature, kFunctionSuspend, kSuspendWithRemoteWake, 0, {});
  FailUnless(sent.status.CompletionCode() == kSuccess, "SET_FEATURE(FUNCTION_SUSPEND) request failed.");
  CXHCIEventTrb event;
  HostWaitForEventType(state, event, kNotificationWaitMs, kTrbDeviceNotificationEvent);
  // The wait gives a Device Notification Event or an empty one.
  if (event.IsEmpty()) return false;
  event.Dump(kLevelInfo);
  return true;
}

void CheckDeviceNotifications(HOST_CONTROLLER_STATE& state, PrimitiveDevice& device) {
  // Only a SuperSpeed device sends device notifications.
  if (device.portSpeed < kSpeedSuper) {
    LogInfoText("A device below SuperSpeed sends no device notifications: nothing to check.\n");
    return;
  }
  CXHCITransferRing& control = TakeControlRing(device);
  SetConfiguration(control, 1);
  if (FunctionWakeNotified(state, control)) {
    LogFailMessage(CurrentSuite(), "A Device Notification Event was received when N2 = 0.");
    ThrowTestFailure();
  }
  CXHCITestSuite::WriteRegister32(kOperationalSpace, kDnctrl,
                                  CXHCITestSuite::ReadRegister32(kOperationalSpace, kDnctrl) | kFunctionWakeEnable);
  FailUnlessAssert(FunctionWakeNotified(state, control), kAssertNotificationEvent);
}

}  // namespace

TEST_STATUS RunDeviceNotificationTest(SPEED_TYPE speedType) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  BringUpController(state, 8, 4);
  const command_steps::OperatorDevice chosen = command_steps::AttachedDevice(state, speedType);
  const TEST_STATUS result = chosen.status | TEST_STATUS_SUCCESS;
  ThrowUnless(chosen.port != nullptr);
  PrimitiveDevice device;
  device.port = chosen.port;
  device.portSpeed = chosen.portSpeed;
  device.connectStatus = result;

  CXHCIEventTrb event;
  HostExecuteCommand(state, event, CXHCICommandTrb(kTrbEnableSlotCommand), kCommandTimeoutMs);
  // A controller without a free slot has nothing to test.
  if (event.CompletionCode() == kNoSlotsAvailable) return result;
  FailUnless(event.CompletionCode() == kSuccess, "Enable Slot Command failed.");
  ThrowUnless(event.Type() == kTrbCommandCompletionEvent);
  device.slotId = static_cast<uint8_t>(event.words[3] >> 24);
  FillContexts(state, device);
  AddressDevice(state, device, 0, "Address Device Command with the BSR bit set to 0 failed.");
  // Written back as read: the Function Wake enable stays 0 after the reset.
  CXHCITestSuite::WriteRegister32(kOperationalSpace, kDnctrl, CXHCITestSuite::ReadRegister32(kOperationalSpace, kDnctrl));
  CheckDeviceNotifications(state, device);
  return result;
}

TEST_STATUS DeviceNotificationCallback(void* record) {
  ThrowUnless(record != nullptr);
  return RunDeviceNotificationTest(static_cast<const SpeedRecord*>(record)->speedType) | 1;
}

}  // namespace hostctl

TEST_STATUS TD_5_15_DeviceNotificationTest(CXHCITestSuite* suite, SPEED_TYPE speedType) {
  hostctl::primitive::SpeedRecord record{speedType};
  return RunXhciTest(suite, "TD.5.15   Device Notification Test", hostctl::DeviceNotificationCallback, &record);
}
