// The USB 3 function remote wake check of the device under test: function
// suspend with remote wake on or off, the parent port to U3, the operator's
// wake while the link is watched, the port resumed, the device notifications
// searched for Function Wake, and the verdict. The Type-C bridge's own
// notification is armed by the caller before the check and collected by the
// clean-up (CleanupRemoteWakeTypeCBridge) after it.
#include <probeservices/remote_wake_verdict.h>
#include <probeservices/xhci_helper.h>

#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <desckit/debug_caps.h>
#include <drvchannel/devioctl.h>
#include <platform/clock.h>
#include <promptkit/gui_event.h>
#include <rigservices/device.h>
#include <rigservices/hub_device.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>
#include <rigservices/ts_interface.h>
#include <rigservices/xhci_ts_interface.h>

#include <array>
#include <memory>
#include <string>

#include "probe_internal.h"

using namespace probe;

namespace {

// Port feature selectors: the hub class's and the rig's link state query.
constexpr int32_t kPortSuspend = 2;
constexpr int32_t kCPortLinkState = 25;
constexpr int32_t kPortRemoteWakeMask = 27;
constexpr int32_t kLinkStateQuery = 36;

// The three link states the sequence compares against; other values are passed on for printing or
// count as a change away from U3.
constexpr uint8_t kLinkU0 = 0;
constexpr uint8_t kLinkU3 = 3;
constexpr uint8_t kLinkResume = 15;

// A Function Wake is recognised by both numbers together: packet subtype 6 and notification type
// 1. Judge logs an error for each one that differs.
constexpr uint8_t kDevNotificationSubType = 6;
constexpr uint8_t kFunctionWakeType = 1;
constexpr uint32_t kKindDeviceNotification = 0;

// Serves twice: as the pause before the first suspend read and as the interval between the later
// reads.
constexpr uint32_t kSuspendSettleMs = 100;
constexpr uint32_t kSuspendLimitMs = 1000;
constexpr uint32_t kLinkWatchMs = 100;
// Together with the three waits of 100 ms each, 50 passes bound the search: with nothing
// signalled, a pass waits up to 300 ms and the search up to 15000 ms.
constexpr uint32_t kNotificationPasses = 50;
constexpr uint32_t kNotificationWaitMs = 100;
constexpr uint32_t kResumedSettleMs = 200;
constexpr uint32_t kBridgeNotificationMs = 15000;
constexpr size_t kNotificationWaits = 3;

// Function suspend options (USB 3.2 9.4.9): bit 0 suspend, bit 1 remote wake.
constexpr unsigned char kSuspendOption = 0x01;

// What the refresh answers once the operator aborted the run.
constexpr RETURN_CODE kOperatorAborted = rigservices::kAborted;

tagFW_HUB_PORT_FEATURE_SELECTOR Selector(int32_t value) { return static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(value); }

// The assertions are written as plain tag numbers at the call sites; this keeps the cast to the
// rig's enumeration in one place.
USB3_Assertion_Tags Usb3(uint32_t tag) { return static_cast<USB3_Assertion_Tags>(tag); }

// Each call asks the port again, so callers keep the value in a local when the state they log must
// be the state they judge.
uint8_t LinkState(CPort& port) { return static_cast<uint8_t>(port.GetPortStatusBitState(Selector(kLinkStateQuery))); }

// Why the link watch stopped without a link change, by how the prompt ended.
const char* PromptEndReason(const CTUGuiEvent& prompt) {
  // User input is tested before the time-out, so it gives the reason if both are reported. The
  // last text also covers a prompt that was never shown.
  if (prompt.WasUserInputReceived()) return "User exited test before receiving port link state change.";
  if (prompt.HasDialogTimedOut()) return "Timeout waiting for port link state change.";
  return "No port link stage detected.";
}

// One device-notification wait of the test stack: the record the driver
// fills and the event it signals.
struct NotificationWait {
  // Declared before the event, so it is destroyed after it: the event's destructor cancels a
  // pending request while the record the driver would fill still exists. Keep this order.
  _DEV_NOTIFICATION_TYPE record;
  CTSEvent event;
};

// One pass of the wake sequence, from the suspend to the verdict. The three
// notification waits live only here; whatever is still pending on them when
// the sequence ends is cancelled before they go (the event's destructor).
class WakeSequence {
 public:
  WakeSequence(CXhciHelper& helper, CPort& port, bool enable, uint32_t timeoutMs, std::string prompt)
      : helper_(helper), port_(port), log_(helper.Log()), enable_(enable), timeoutMs_(timeoutMs),
        prompt_(std::move(prompt)) {}

  bool Run();

 private:
  bool SuspendDownstreamAndPort();
  bool WaitUntilSuspended();
  void ShowPrompt();
  void ArmNotificationWaits();
  void WatchLink();
  bool PromptEnded();
  bool ResumePortAndDownstream();
  void ClearLinkStateChange();
  void SearchForFunctionWake();
  // The notification in `wait`: true when the search goes on (not a device
  // notification: the wait is armed again).
  bool Judge(NotificationWait& wait);
  void EndPromptAndRequests();
  bool Verdict(bool linkInU0, bool deviceAnswers);
  CTSInterface* Interface();

  // The helper and the port are borrowed and must outlive the sequence.
  CXhciHelper& helper_;
  CPort& port_;
  KXLogger* log_;
  const bool enable_;
  const uint32_t timeoutMs_;
  const std::string prompt_;
  // The dialog gets a pointer to this event, so the dialog has to be ended before the sequence
  // object goes; EndPromptAndRequests does that.
  CTUGuiEvent promptEvent_{1};
  bool promptShown_ = false;
  uint64_t promptShownAtMs_ = 0;
  // The two observations the verdict rests on: the link watch sets this one, the notification
  // search the next. Neither is reset, so an object serves for one Run.
  bool resumeSeen_ = false;
  bool wakeSeen_ = false;
  std::array<std::unique_ptr<NotificationWait>, kNotificationWaits> waits_;
};

// Looked up at each use and null when there are no test services, so callers must check the result
// or pass it through a cast that copes with null.
CTSInterface* WakeSequence::Interface() {
  CXhciTestServices* services = helper_.GetTestServices();
  return services != nullptr ? services->GetTSInterface() : nullptr;
}

// The order carries the meaning. The notification waits are armed before the watch, so a wake sent
// during it finds a request pending, and the link is watched before the rig resumes the port, so a
// resume seen there did not come from line-up steps of the rig itself.
bool WakeSequence::Run() {
  // Nothing has been prompted or armed yet, so a failure here can return without
  // EndPromptAndRequests.
  if (!SuspendDownstreamAndPort() || !WaitUntilSuspended()) return false;
  LogLine(log_, kInfo, "\nSuspended the parent port of the device.\n");
  helper_.PrintLinkState(static_cast<tagHUB_PORT_LINK_STATE>(LinkState(port_)));
  // Drops a change that the suspend itself may have left, before the operator is asked to wake the
  // device.
  ClearLinkStateChange();
  ShowPrompt();
  ArmNotificationWaits();
  WatchLink();
  helper_.PrintLinkState(static_cast<tagHUB_PORT_LINK_STATE>(LinkState(port_)));
  // A failed resume has already ended the prompt and the requests, and no verdict is given.
  if (!ResumePortAndDownstream()) return false;
  SearchForFunctionWake();
  EndPromptAndRequests();
  port_.GetPortStatusBitState(Selector(kPortSuspend));
  // Gives the link time to come back before the state that goes into the verdict is read.
  kx::platform::SleepMs(kResumedSettleMs);
  const uint8_t link = LinkState(port_);
  // A link outside U0 does not end the run here. It is logged, the device is still asked for its
  // descriptor, and the verdict weighs both results.
  if (link != kLinkU0) {
    LogLine(log_, kError, "Expect link to be at U0\n");
    LogLine(log_, kError, "%s\n", CXhciHelper::GetLinkStateString(static_cast<tagHUB_PORT_LINK_STATE>(link)));
  }
  _USB_DEVICE_DESCRIPTOR descriptor{};
  // Reading the device descriptor is the proof that the device still answers after the resume; the
  // content is not looked at.
  const bool answers = !Failed(helper_.GetDeviceDescriptor(descriptor));
  if (!answers) LogLine(log_, kFail, "Attempt to get device descriptor failed after parent port resumed\n");
  const bool passed = Verdict(link == kLinkU0, answers);
  // Comes after the verdict, so the port is not left with a pending change when the check ends.
  ClearLinkStateChange();
  return passed;
}

// Works from the outside in: with a hub under test its downstream ports are suspended first, then
// the port the hub hangs on. ResumePortAndDownstream goes the opposite way. Either failure ends
// the check.
bool WakeSequence::SuspendDownstreamAndPort() {
  if (helper_.SafeIsHub(nullptr)) {
    LogLine(log_, kInfo, "Suspending any devices attached downstream of hub\n");
    if (Failed(helper_.U3ForAllDownstreamPorts(true))) {
      LogLine(log_, kError, "Failed to suspend ports downstream of hub\n");
      return false;
    }
  }
  if (Failed(port_.Suspend())) {
    LogLine(log_, kAbort, "Request to suspend the parent port failed\n");
    helper_.LogAssert(static_cast<USBKX_Assertion_Tags>(131));
    return false;
  }
  return true;
}

// Polls the suspend bit until it is set or the limit has passed. With a first read at 0 ms and the
// sleeps exact, later reads follow at 100, 200 and so on up to 1000 ms, because the loop is still
// entered at 900 ms.
bool WakeSequence::WaitUntilSuspended() {
  // RemoteWakeWaiver() being true skips just this first pause; the polling below is the same in
  // both cases.
  if (!RemoteWakeWaiver()) kx::platform::SleepMs(kSuspendSettleMs);
  const uint64_t start = kx::platform::MonotonicMs();
  // The read that ends the wait is the one judged.
  bool suspended = port_.GetPortStatusBitState(Selector(kPortSuspend)) == rigservices::kBitSet;
  while (!suspended && kx::platform::MonotonicMs() - start < kSuspendLimitMs) {
    kx::platform::SleepMs(kSuspendSettleMs);
    suspended = port_.GetPortStatusBitState(Selector(kPortSuspend)) == rigservices::kBitSet;
  }
  if (suspended) return true;
  LogLine(log_, kError, "Could not suspend the parent port for testing\n");
  helper_.LogAssert(static_cast<USBKX_Assertion_Tags>(131));
  return false;
}

// Writes to the port only when the change bit reads as set, so calling it with nothing pending
// does no more than a status read.
void WakeSequence::ClearLinkStateChange() {
  if (port_.GetPortStatusBitState(Selector(kCPortLinkState)) != rigservices::kBitSet) return;
  LogLine(log_, kInfo, "Clearing Port Link State Change bit\n");
  port_.ClearPortFeature(Selector(kCPortLinkState), static_cast<unsigned char>(0));
}

void WakeSequence::ShowPrompt() {
  CUserInput* input = helper_.UserInput();
  // Taken before the null check because PromptEnded measures the time-out from here when no prompt
  // could be shown.
  promptShownAtMs_ = kx::platform::MonotonicMs();
  if (input == nullptr) return;
  // A negative result means the prompt is not up. The flag decides whether PromptEnded asks the
  // event or the clock, and whether a dialog must be closed later.
  promptShown_ = input->DisplayInfoToUser(prompt_.c_str(), timeoutMs_, true, &promptEvent_, nullptr, nullptr) >= 0;
}

// Posts three requests side by side, each with its own record and event, so one notification that
// is not a device notification does not use up the only request. Without an xHCI interface the
// events are still initialized but no request is made.
void WakeSequence::ArmNotificationWaits() {
  CTSInterface* iface = Interface();
  auto* xhci = dynamic_cast<CXHCITSInterface*>(iface);
  for (auto& wait : waits_) {
    wait = std::make_unique<NotificationWait>();
    wait->event.Initialize(iface, static_cast<tagEVENT_TYPE>(0));
    if (xhci != nullptr) xhci->GetDevNotification(&wait->record, &wait->event);
  }
}

// A prompt that could not be shown cannot end by itself: its time-out then
// bounds the watch (none: the watch ends at once), so a device that never
// wakes cannot hold the test for ever.
bool WakeSequence::PromptEnded() {
  // A wait of 0 ms is a poll, so the link watch is not held up by the dialog.
  if (promptShown_) return promptEvent_.WaitOnEvent(0) >= 0;
  // Both 0 and 0xFFFFFFFF mean no time-out. Without a prompt either value ends the watch at its
  // first check, while 20000 lets it run until 20000 ms after ShowPrompt took the time.
  const bool unbounded = timeoutMs_ == 0 || timeoutMs_ == 0xFFFFFFFFu;
  return unbounded || kx::platform::MonotonicMs() - promptShownAtMs_ >= timeoutMs_;
}

// Reads the link every 100 ms while it stays in U3. A link that has already left U3 at the first
// read skips the loop and is judged at once.
void WakeSequence::WatchLink() {
  uint8_t link = LinkState(port_);
  while (link == kLinkU3) {
    kx::platform::SleepMs(kLinkWatchMs);
    // Checked before the next read: when the prompt has ended, link keeps its last value, U3, and
    // resumeSeen_ becomes false.
    if (PromptEnded()) {
      // With remote wake off, the prompt tells the operator to press OK when done, so its end is
      // the expected outcome and no error is logged.
      if (enable_) LogLine(log_, kError, "%s", PromptEndReason(promptEvent_));
      break;
    }
    link = LinkState(port_);
  }
  if (link != kLinkU3) LogLine(log_, kInfo, "Port link state change detected\n");
  // Leaving U3 is not enough. State 15 or 0 counts as the device's resume, while a state such as 5
  // is logged as a change and leaves this false.
  resumeSeen_ = link == kLinkResume || link == kLinkU0;
}

// The parent port comes first because the devices behind a hub are reached through it. Both
// failure paths end the prompt and the requests themselves, since Run returns without doing so.
bool WakeSequence::ResumePortAndDownstream() {
  LogLine(log_, kInfo, "Resuming the parent port\n");
  if (Failed(port_.Resume())) {
    LogLine(log_, kAbort, "Request to resume the parent port failed\n");
    EndPromptAndRequests();
    return false;
  }
  if (helper_.SafeIsHub(nullptr)) {
    LogLine(log_, kInfo, "Resuming any devices attached downstream of hub\n");
    if (Failed(helper_.U3ForAllDownstreamPorts(false))) {
      LogLine(log_, kError, "Failed to resume ports DS of hub\n");
      EndPromptAndRequests();
      return false;
    }
  }
  ClearLinkStateChange();
  return true;
}

// Runs with remote wake on and off alike: the first needs a Function Wake to pass, the second
// fails on one. It ends at the first device notification, on an operator abort or after the last
// pass.
void WakeSequence::SearchForFunctionWake() {
  LogLine(log_, kInfo, "\nChecking for DEV_NOTIFICATION.  This may take up to 5 seconds.\n");
  for (uint32_t pass = 0; pass < kNotificationPasses; ++pass) {
    // Refreshing the user interface once a pass keeps it responsive during the waits and is also
    // how an abort by the operator is noticed.
    if (CUIUpdate::DoUpdate(false, false) == kOperatorAborted) {
      LogLine(log_, kError, "User aborted test\n");
      return;
    }
    NotificationWait* signalled = nullptr;
    for (auto& wait : waits_) {
      // Zero means signalled; another result moves on to the next wait. The first signalled one is
      // handled before the others are looked at again.
      if (wait->event.WaitOnEvent(kNotificationWaitMs) == 0) {
        signalled = wait.get();
        break;
      }
    }
    if (signalled != nullptr && !Judge(*signalled)) return;
  }
}

// The first device notification settles the search, right or wrong: a wrong subtype or type logs
// an error and leaves wakeSeen_ false, and the search is not continued for a better one.
bool WakeSequence::Judge(NotificationWait& wait) {
  const drvchannel::DeviceNotification n = wait.record.Decoded();
  LogLine(log_, kInfo, "Received notification from host controller: %s\n",
          CXhciHelper::GetDriverNotificationTypeString(static_cast<_NotificationType>(n.kind)));
  if (n.kind != kKindDeviceNotification) {
    LogLine(log_, kInfo, "\tSkipping this notification since it is not DEV_NOTIFICATION\n");
    // The reset has to come before the new request. Otherwise the old signal would end the next
    // wait at once and the same record would be judged again.
    wait.event.ResetEvent();
    if (auto* xhci = dynamic_cast<CXHCITSInterface*>(Interface())) xhci->GetDevNotification(&wait.record, &wait.event);
    return true;
  }
  // Subtype and type are both taken from the packet word of this decoded copy, so arming the wait
  // again could not change them.
  const auto subType = static_cast<uint8_t>(drvchannel::NotificationSubtype(n.packetWord));
  const auto type = static_cast<uint8_t>(drvchannel::NotificationType(n.packetWord));
  LogLine(log_, kInfo, "Notification SubType = %d %s  (should be DEV_NOTIFICATION) \n", subType,
          CXhciHelper::GetDevNotificationSubTypeString(subType));
  LogLine(log_, kInfo, "Notification Type = %d %s (should be FUNCTION_REMOTE_WAKE) \n", type,
          CXhciHelper::GetNotificationTypeString(type));
  if (subType != kDevNotificationSubType) LogLine(log_, kError, "Incorrect SubType\n");
  if (type != kFunctionWakeType) LogLine(log_, kError, "Incorrect Type\n");
  if (subType == kDevNotificationSubType && type == kFunctionWakeType) {
    LogLine(log_, kInfo, "Parent port saw remote wakeup\n");
    wakeSeen_ = true;
  }
  return false;
}

// Cancels the outstanding requests, then closes the dialog if it is up. Clearing promptShown_
// keeps a later call from closing a dialog twice.
void WakeSequence::EndPromptAndRequests() {
  if (CTSInterface* iface = Interface()) iface->CancelIo(nullptr);
  if (promptShown_) {
    if (CUserInput* input = helper_.UserInput()) input->TerminateDialog();
    promptShown_ = false;
  }
}

bool WakeSequence::Verdict(bool linkInU0, bool deviceAnswers) {
  return probeservices::JudgeRemoteWake(helper_, enable_, {wakeSeen_, resumeSeen_, linkInU0, deviceAnswers});
}

}  // namespace

// Turns the observations into pass or fail and logs the assertions; it does no bus traffic. With
// remote wake on, wake, resume, U0 and an answering device are all needed. With it off, a wake or
// a resume fails the check, and otherwise the device's answer decides.
bool probeservices::JudgeRemoteWake(CXhciHelper& helper, bool enable, const RemoteWakeSeen& seen) {
  KXLogger* log = helper.Log();
  if (enable) {
    if (seen.wake && seen.resume && seen.linkInU0) {
      probe::LogLine(log, probe::kInfo, "Received a remote wake up event\n");
      // The result can still be false here, when the device did not return its descriptor after
      // the resume.
      return seen.deviceAnswers;
    }
    if (!seen.wake) probe::LogLine(log, probe::kError, "Did not receive a wakeup event or the event was incorrect\n");
    // Any of the three missing logs the same three assertions. With wake seen, resume not seen and
    // the link in U0, they are logged without the wake error or the waiver text.
    for (uint32_t tag : {37u, 111u, 145u}) helper.LogAssertUSB3(Usb3(tag));
    if (!seen.wake)
      probe::LogLine(log, probe::kInfo,
              "\nA failure to generate Function Remote Wake may be waived if the Device Under Test meets these "
              "requirements:\n\t* Device requires the client driver to be loaded to generate the wake event.\n\t* "
              "Device demonstrates remote wake from S3 during Interoperability testing.\n");
    return false;
  }
  // Tested before the resume, so a device that did both is reported under 110 and 144 and not
  // under 108 as well.
  if (seen.wake) {
    probe::LogLine(log, probe::kError, "Remote wakeup detected on the test device with remote wakeup disabled\n");
    helper.LogAssertUSB3(Usb3(110));
    helper.LogAssertUSB3(Usb3(144));
    return false;
  }
  if (seen.resume) {
    probe::LogLine(log, probe::kError, "Device initiated resume signalling\n");
    helper.LogAssertUSB3(Usb3(108));
    return false;
  }
  probe::LogLine(log, probe::kInfo,
          "Did not receive a wakeup event on the test device with remote wakeup disabled (correct behavior)\n");
  return seen.deviceAnswers;
}

// Sets function suspend with remote wake on or off, reads the interface status back to confirm it,
// then runs the wake sequence. A failure before the sequence returns at once with the port still
// untouched. The unnamed bool has no effect.
bool CXhciHelper::PerformRemoteWakeTestUSB3(bool enable, bool, uint8_t interfaceNumber, uint32_t promptTimeoutMs,
                                            const char* text) {
  CDevice* device = GetDevice();
  if (device == nullptr) {
    LogLine(Log(), kAbort, "Internal Error -- NULL Device Under Test.");
    return false;
  }
  LogLine(Log(), kInfo, enable ? "Enabling Function Remote Wake\n" : "Disabling Function Remote Wake\n");
  // Both calls pass the suspend option, so the function is suspended in either case and the runs
  // differ in remote wake alone.
  const RETURN_CODE set = enable ? device->EnableFunctionRemoteWakeup(interfaceNumber, kSuspendOption)
                                 : device->DisableFunctionRemoteWakeup(interfaceNumber, kSuspendOption);
  if (Failed(set)) {
    LogLine(Log(), kError,
            enable ? "Enable Function Function Wake for the device failed\n"
                   : "Disable Function Function Wake for the device failed\n");
    LogAssertUSB3(Usb3(28));
    LogAssertUSB3(Usb3(140));
    return false;
  }
  uint16_t status = 0;
  if (Failed(device->GetStatus(TS_RECIPIENT_INTERFACE, interfaceNumber, sizeof(status), &status))) {
    LogLine(Log(), kError, "GetStatus for the Interface Number %d failed\n", interfaceNumber);
    LogAssertUSB3(Usb3(79));
    LogAssertUSB3(Usb3(103));
    return false;
  }
  // Bit 1 of the interface status tells whether function remote wake is enabled. 0x3 & 0x2 is 2,
  // so enabled; 0x1 & 0x2 is 0, so not enabled, though bit 0 is set.
  const bool wakeEnabled = (status & 0x2) != 0;
  if (enable) {
    LogLine(Log(), kInfo, "GetStatus for Interface #%d returned 0x%x\n", interfaceNumber, status);
    if (!wakeEnabled) {
      LogLine(Log(), kError, "GetStatus returned 0x%02X. Function Remote wake bit is not set\n", status);
      LogAssertUSB3(Usb3(140));
      return false;
    }
    LogLine(Log(), kInfo, "GetStatus returned 0x%02X. Function Remote Wake bit is set\n", status);
  } else {
    if (wakeEnabled) {
      LogLine(Log(), kError, "GetStatus returned 0x%02X. Function Remote wake bit is set\n", status);
      LogAssertUSB3(Usb3(140));
      return false;
    }
    LogLine(Log(), kInfo, "GetStatus returned 0x%02X. Function Remote Wake bit is not set\n", status);
  }
  // A problem while setting the hub's port masks is logged there and does not stop the sequence.
  if (SafeIsHub(nullptr)) EnableHubPortsRemoteWakeMask();
  return RunRemoteWakeSequence(enable, promptTimeoutMs, text);
}

void CXhciHelper::EnableHubPortsRemoteWakeMask() {
  LogLine(Log(), kInfo, "The DUT is a %s Hub.\n", probeservices::SpeedName(SafeGetUsbDeviceSpeed(nullptr)));
  LogLine(Log(), kInfo, "Enabling downstream ports for function remote wake on connect or disconnect\n");
  auto* hub = dynamic_cast<CHubDevice*>(GetDevice());
  if (hub == nullptr) {
    LogLine(Log(), kError, "Internal error - device != hub\n");
    return;
  }
  // Mask bits: wake on connect and on disconnect.
  constexpr unsigned char kConnectAndDisconnect = 3;
  // Hub ports are numbered from 1. The first port that is missing or refuses the mask ends the
  // loop, leaving the later ports as they were.
  for (unsigned number = 1; number <= hub->GetNoOfPorts(); ++number) {
    CHubPort* port = hub->GetHubPort(number);
    if (port == nullptr) {
      LogLine(Log(), kAbort, "Internal error - cannot get port #%d\n", number);
      return;
    }
    if (Failed(port->SetPortFeature(Selector(kPortRemoteWakeMask), kConnectAndDisconnect, 0, nullptr))) {
      LogLine(Log(), kAbort, "Error setting remote wake mask on hub port %d\n", number);
      return;
    }
    // Port 255 is the last one tried, whatever the port count says.
    if (number == 0xFF) break;
  }
}

// Builds the operator's text and finds the parent port. With text "now" and remote wake off, the
// prompt is "Please initiate Remote Wakeup from device now", followed by the line about pressing
// OK.
bool CXhciHelper::RunRemoteWakeSequence(bool enable, uint32_t promptTimeoutMs, const char* text) {
  std::string prompt = "Please initiate Remote Wakeup from device";
  if (text != nullptr) prompt += std::string(" ") + text;
  if (!enable) prompt += "\rPress OK when done";
  CXhciTestServices* services = GetTestServices();
  CPort* port = services != nullptr && GetDevice() != nullptr ? services->GetParentPortForDevice(GetDevice()) : nullptr;
  if (port == nullptr) {
    LogLine(Log(), kAbort, "Unable to get the parent port for the device\n");
    return false;
  }
  // A local object, so the prompt event and the notification waits are gone when this returns.
  WakeSequence sequence(*this, *port, enable, promptTimeoutMs, std::move(prompt));
  return sequence.Run();
}

// Returns the bridge's result and the device's result separately. The device is taken out of
// function suspend even if the bridge's notification did not come; without a bridge the first
// value stays 0.
std::tuple<RETURN_CODE, RETURN_CODE> CXhciHelper::CleanupRemoteWakeUSB3(bool bridge, CTSEvent& event,
                                                                      uint8_t interfaceNumber) {
  RETURN_CODE notification = 0;
  RETURN_CODE disable = 0;
  if (bridge) notification = CleanupRemoteWakeTypeCBridge(event);
  if (CDevice* device = GetDevice()) {
    // Options 0: the function leaves function suspend with remote wake off.
    disable = device->DisableFunctionRemoteWakeup(interfaceNumber, 0);
    if (Failed(disable))
      LogLine(Log(), kAbort, "Disabling remote wakeup for the Device Under Test failed. (status = 0x%08X)",
              static_cast<uint32_t>(disable));
  } else {
    // With no device there is nothing to switch off, yet the caller still gets an error code
    // instead of the initial 0.
    disable = kNullPointer;
    LogLine(Log(), kAbort, "Disabling remote wakeup for the Device Under Test failed. (status = 0x%08X)",
            static_cast<uint32_t>(disable));
  }
  return {notification, disable};
}

RETURN_CODE CXhciHelper::CleanupRemoteWakeTypeCBridge(CTSEvent& event) {
  // Can block for up to 15 seconds when the bridge sends nothing.
  RETURN_CODE result = event.WaitOnEvent(kBridgeNotificationMs);
  // The event also ends a read that timed out or failed: only a read that
  // brought a notification counts as one received.
  if (result >= 0) {
    if (const RETURN_CODE read = event.GetStatus(true); read < 0) result = read;
  }
  LogLine(Log(), kInfo,
          result >= 0 ? "An asynchronous notification was received from the USB Type-C\u2122 Bridge. (status = 0x%08X)"
                      : "An asynchronous notification event was not received from the USB Type-C\u2122 Bridge. "
                        "(status = 0x%08X)",
          static_cast<uint32_t>(result));
  return result;
}
