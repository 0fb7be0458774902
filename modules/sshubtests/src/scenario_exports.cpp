// The hub scenarios and their wrapper as the suite engine calls them: each
// export builds the scenario services over the rig's objects (the hub under
// test as the context holds it at each call, the port above it, the device
// below the port under test, the operator's prompts and the controller's
// device notifications) and runs the scenario with aborts thrown.
#include <memory>

#include <benchcore/AppState.h>
#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <checkkit/helper_check_log.h>
#include <corekit/exceptions.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/port_helpers.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>
#include <rigservices/hub_device.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_event.h>
#include <rigservices/xhci_host_port.h>
#include <rigservices/xhci_ts_interface.h>

#include "sshubtests/hub_helpers.h"
#include "sshubtests/scenarios.h"

using namespace sshub;

namespace {

// Adapts the rig's device, port and prompt objects to the callback structures that the scenarios
// and their wrapper take. RunScenario builds a helper, a log and the notification slots over the
// context, gets the callbacks from ServicesOf and calls the scenario with them. HUB30_Test_Wrapper
// fills a second structure for RunScenarioWrapper, whose runScenario callback leads back into
// RunScenario. The callbacks hold references to objects on the stack of these functions, so
// neither structure may be kept after the call returns.
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
constexpr TEST_STATUS kReEnumerationFailure = 0x20000000;

auto Selector(uint8_t value) { return static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(value); }

// Gives null when the current device is not a hub or there is none. Callbacks ask again on each
// call instead of keeping the pointer, because re-enumeration can replace the device object.
CHubDevice* HubOf(CXhciHelper& helper) { return dynamic_cast<CHubDevice*>(helper.GetDevice()); }

// Null covers both a missing hub and a port the hub does not supply, so callers need just one
// test.
CHubPort* PortOf(CXhciHelper& helper, uint8_t n) {
  CHubDevice* hub = HubOf(helper);
  return hub != nullptr ? hub->GetHubPort(n) : nullptr;
}

// The three device notification requests of a wait. Each record and its
// event are one slot; the event is destroyed first (it cancels a request
// still in flight and waits for its end), so no completing request ever
// writes a record that is gone.
class NotificationSlots {
 public:
  explicit NotificationSlots(CXhciHelper& helper) : helper_(helper) {}
  ~NotificationSlots() { Cancel(); }
  // The callbacks from Requests capture this, so a copied object would leave them tied to the
  // original.
  NotificationSlots(const NotificationSlots&) = delete;
  NotificationSlots& operator=(const NotificationSlots&) = delete;

  // The returned callbacks work on this object's slots and must not be used after it is gone.
  // Indexes are checked against the slots currently issued.
  NotificationRequests Requests() {
    NotificationRequests r;
    r.issue = [this](size_t count) { Issue(count); };
    // False stands for a timeout and also for an index with no slot; only a wait result of 0
    // counts as a notification.
    r.wait = [this](size_t i, uint32_t ms) { return i < slots_.size() && slots_[i]->event.WaitOnEvent(ms) == 0; };
    // Copies the decoded record out, so the caller's value survives a later reissue into the same
    // slot. An index out of range yields a default notification.
    r.take = [this](size_t i) {
      HostNotification n;
      if (i >= slots_.size()) return n;
      const drvchannel::DeviceNotification decoded = slots_[i]->record.Decoded();
      n.kind = decoded.kind;
      // Keeps the lowest byte of the packet word: 0x1234 gives 0x34.
      n.firstByte = static_cast<uint8_t>(decoded.packetWord & 0xFF);
      return n;
    };
    r.reissue = [this](size_t i) {
      if (i >= slots_.size()) return;
      // The event must be reset before the request goes out again. Otherwise the old signal would
      // satisfy the next wait at once, or a reset made afterwards could wipe out a quick
      // completion.
      slots_[i]->event.ResetEvent();
      if (CXHCITSInterface* xhci = Xhci()) xhci->GetDevNotification(&slots_[i]->record, &slots_[i]->event);
    };
    r.cancel = [this] { Cancel(); };
    r.kindName = [](uint32_t kind) { return CXhciHelper::GetDriverNotificationTypeString(static_cast<_NotificationType>(kind)); };
    r.subtypeName = [](uint8_t subtype) { return CXhciHelper::GetDevNotificationSubTypeString(subtype); };
    r.typeName = [](uint8_t type) { return CXhciHelper::GetNotificationTypeString(type); };
    return r;
  }

 private:
  // The request is given the addresses of both members, so a slot must not move while it is in
  // flight.
  struct Slot {
    _DEV_NOTIFICATION_TYPE record;
    CTSEvent event;  // declared after the record: destroyed before it
  };

  CTSInterface* Interface() {
    CXhciTestServices* services = helper_.GetTestServices();
    return services != nullptr ? services->GetTSInterface() : nullptr;
  }
  // Null when there is no interface or it is not the xHCI one; then no notification request is
  // issued.
  CXHCITSInterface* Xhci() { return dynamic_cast<CXHCITSInterface*>(Interface()); }

  void Issue(size_t count) {
    // Dropping the earlier slots destroys their events first, which ends requests still in flight
    // before new ones are made.
    slots_.clear();
    for (size_t i = 0; i < count; ++i) {
      // Each slot has its own heap allocation, so its address stays the same when the vector grows
      // and moves its pointers.
      slots_.push_back(std::make_unique<Slot>());
      slots_.back()->event.Initialize(Interface(), static_cast<tagEVENT_TYPE>(0));
      if (CXHCITSInterface* xhci = Xhci()) xhci->GetDevNotification(&slots_.back()->record, &slots_.back()->event);
    }
  }

  // Cancelling ends every request of the interface; the slots stay until the
  // scenario is over, so a completion racing the cancel finds them.
  void Cancel() {
    // With no slots there is nothing of this object to end, so the interface-wide cancel is left
    // out. Slots are kept after a cancel, so a repeated call, as from the destructor, cancels
    // again.
    if (slots_.empty()) return;
    if (CTSInterface* iface = Interface()) iface->CancelIo(nullptr);
  }

  CXhciHelper& helper_;
  // Destroyed after the destructor body has run, so the cancel comes before any record or event
  // goes away.
  std::vector<std::unique_ptr<Slot>> slots_;
};

// The port must not be null, as the callbacks use it unchecked. They keep this very pointer, so
// the result is good only while that port object exists; ServicesOf builds a new one each time the
// parent is asked for.
UpstreamPort UpstreamOf(CXhciHelper& helper, CPort* port) {
  UpstreamPort up;
  // The port's dynamic type decides this: a host controller port is a root port, anything else
  // belongs to a hub above.
  up.isRoot = dynamic_cast<CXHCIHostPort*>(port) != nullptr;
  up.suspend = [port] { return port->Suspend(); };
  up.resume = [port] { return port->Resume(); };
  up.bitState = [port](uint8_t selector) { return port->GetPortStatusBitState(Selector(selector)); };
  up.clearFeature = [port](uint8_t selector) {
    return port->ClearPortFeature(Selector(selector), static_cast<unsigned char>(0));
  };
  up.status = [port](uint32_t& word) { return ReadPortStatusWord(port, word); };
  up.waitLinkState = [&helper, port](uint8_t state, uint32_t timeoutMs, uint32_t pollMs) {
    return SSHub_WaitForParentLinkState(&helper, port, state, timeoutMs, pollMs);
  };
  up.printLinkState = [&helper](uint32_t state) { helper.PrintLinkState(static_cast<tagHUB_PORT_LINK_STATE>(state)); };
  up.printStatus = [&helper, port](uint32_t word, int verbosity) {
    SSHub_PrintPortStatus(&helper, static_cast<eKXLogVerbosity>(verbosity), port, &word);
  };
  return up;
}

void WriteVerbose(CXhciHelper& helper, const std::string& line) {
  if (KXLogger* logger = helper.GetLogger()) logger->DoWrite(TEST_STATUS_INFO, KX_VERBOSITY_VERBOSE, nullptr, line.c_str());
}

// The services of one scenario over the helper; `slots` holds the
// notification requests for as long as the services are used.
ScenarioServices ServicesOf(CXhciHelper& helper, tagKX_IOPTRS* context, NotificationSlots& slots) {
  // The plain values are read once, here, while the callbacks look the hub up at each call. After
  // a re-enumeration isHub and portCount therefore still describe the hub found at the start.
  ScenarioServices s;
  s.pointers = helper.ValidatePointers();
  // The context is tested first, so the logger is not read through a null pointer.
  s.servicesAndLogger = context != nullptr && helper.GetTestServices() != nullptr && context->pLogger != nullptr;
  CHubDevice* hub = HubOf(helper);
  s.isHub = hub != nullptr;
  s.portCount = hub != nullptr ? hub->GetNoOfPorts() : 0;
  s.ports = PortsOf(hub);
  // This callback and the next three look the port up at call time and report kFailure when it is
  // missing, so a vanished hub appears to the scenario as a failed request.
  s.suspend = [&helper](uint8_t n) { CHubPort* p = PortOf(helper, n); return p != nullptr ? p->Suspend() : kFailure; };
  s.powerOff = [&helper](uint8_t n) { CHubPort* p = PortOf(helper, n); return p != nullptr ? p->PowerOFF() : kFailure; };
  s.bitState = [&helper](uint8_t n, uint8_t selector) {
    CHubPort* p = PortOf(helper, n);
    return p != nullptr ? p->GetPortStatusBitState(Selector(selector)) : kFailure;
  };
  s.setFeature = [&helper](uint8_t n, uint8_t selector, uint8_t value) {
    CHubPort* p = PortOf(helper, n);
    return p != nullptr ? p->SetPortFeature(Selector(selector), value, 0, nullptr) : kFailure;
  };
  s.waitLinkState = [&helper](uint8_t n, uint8_t state, uint32_t timeoutMs, uint32_t pollMs) {
    return SSHub_WaitForParentLinkState(&helper, PortOf(helper, n), state, timeoutMs, pollMs);
  };
  s.setLinkState = [&helper](uint8_t n, uint8_t state) { return SSHub_SetPortLinkState(&helper, HubOf(helper), n, state); };
  s.waitBit = [&helper](uint8_t n, uint8_t selector, RETURN_CODE want, uint32_t timeoutMs, uint32_t pollMs) {
    return static_cast<RETURN_CODE>(KXHelper_WaitForPortStatusBit(PortOf(helper, n), selector,
                                                                  static_cast<uint32_t>(want), timeoutMs, pollMs));
  };
  s.hubDescriptor = [&helper](uint8_t& ports, uint16_t& removable) {
    // Zeroed first, so the two outputs have defined values even if the read fails. They are
    // assigned in either case, and the caller has to check the returned code before using them.
    _USB_30_HUB_DESCRIPTOR descriptor{};
    const RETURN_CODE read = KXCommon_GetUsb3HubDescriptor(descriptor, HubOf(helper), 0);
    ports = descriptor.bNumberOfPorts;
    removable = descriptor.DeviceRemovable;
    return read;
  };
  // An empty result means no device on the port, or no hub at all. The callbacks inside the result
  // keep the device pointer, so it should be fetched anew after anything that may replace the
  // device.
  s.deviceOn = [&helper](uint8_t n) -> std::optional<DeviceBelow> {
    CHubDevice* hub = HubOf(helper);
    CDevice* device = hub != nullptr ? hub->GetDeviceOnPort(n) : nullptr;
    if (device == nullptr) return std::nullopt;
    DeviceBelow below;
    below.wakeCapable = device->IsRemoteWakeUpCapable();
    below.enableWake = [&helper, device, n] { return SSHub_EnableFunctionRemoteWakeOnDevice(&helper, device, n); };
    // Only a device that is itself a hub gets a port count and a wake mask callback; for others
    // both keep their defaults, so setWakeMask must be checked before use.
    if (auto* downstream = dynamic_cast<CHubDevice*>(device)) {
      below.hubPorts = downstream->GetNoOfPorts();
      below.setWakeMask = [downstream](uint8_t q, uint8_t mask) {
        CHubPort* port = downstream->GetHubPort(q);
        return port != nullptr ? port->SetPortFeature(Selector(27), mask, 0, nullptr) : kOutOfRange;
      };
    }
    return below;
  };
  // Goes through the shared wake helper, whereas the next callback sends the request directly on
  // the hub object and checks for a missing hub itself.
  s.enableHubWake = [&helper] { return EnableFunctionRemoteWake(WakeOf(HubOf(helper)), 0); };
  s.enableHubFunctionWake = [&helper] {
    CHubDevice* hub = HubOf(helper);
    return hub != nullptr ? hub->EnableFunctionRemoteWakeup(0, 1) : kFailure;
  };
  // Looked up at each call and empty if the services, the device or its parent port is missing,
  // which keeps a null port out of UpstreamOf.
  s.parent = [&helper]() -> std::optional<UpstreamPort> {
    CXhciTestServices* services = helper.GetTestServices();
    CDevice* hub = helper.GetDevice();
    CPort* port = services != nullptr && hub != nullptr ? services->GetParentPortForDevice(hub) : nullptr;
    if (port == nullptr) return std::nullopt;
    return UpstreamOf(helper, port);
  };
  // The scenario writes its own "Re-enumerating device tree." line before each exit.
  s.reEnumerate = [&helper] { return helper.ReEnumerateAllAndFindDeviceAtRouteString(0, kReEnumerationFailure); };
  // The descriptor's content is dropped; the scenario learns only whether the read succeeded.
  s.readDeviceDescriptor = [&helper] {
    _USB_DEVICE_DESCRIPTOR descriptor{};
    return helper.GetDeviceDescriptor(descriptor);
  };
  // The text is wrapped in an exception object because the helper's printing routine takes one;
  // nothing is thrown here.
  s.exceptionLines = [&helper](const char* text, TEST_STATUS status) {
    helper.PrintStdExceptionMessage(KXRunTimeException(text), status, true);
  };
  s.verboseLine = [&helper](const std::string& line) { WriteVerbose(helper, line); };
  s.notifications = slots.Requests();
  s.prompts = PromptsOf(helper);
  s.modal = [&helper](const std::string& text, uint32_t timeoutMs) {
    if (CUserInput* input = helper.UserInput())
      input->DisplayInfoToUser(text.c_str(), timeoutMs, true, nullptr, nullptr, nullptr);
  };
  s.abortRequested = [] { return CUIUpdate::GetUIUpdate()->AbortTestSuite(); };
  return s;
}

// The order of the locals matters. Destruction runs backwards, so the services go before the slots
// their callbacks use, and the slots cancel their requests while the helper they need still
// exists.
TEST_STATUS RunScenario(Scenario scenario, tagKX_IOPTRS* context, uint8_t port, uint32_t timeoutMs,
                        uint16_t inaccessible) {
  CXhciHelper helper(context);
  checkkit::HelperCheckLog log(helper);
  NotificationSlots slots(helper);
  const ScenarioServices services = ServicesOf(helper, context, slots);
  const CExceptionSwitch abortThrows;
  return scenario(log, services, port, timeoutMs, inaccessible);
}

}  // namespace

// This export and the five after it differ only in the scenario function they pass on. They run it
// directly, without the port choice, checks and hub set-up of HUB30_Test_Wrapper.
KX_EXTERN_C TEST_STATUS SSHub_GlobalSuspendAndRemoteWakeup(tagKX_IOPTRS* context, uint8_t port, uint32_t timeoutMs,
                                                           uint16_t inaccessible) {
  return RunScenario(GlobalSuspendAndRemoteWakeup, context, port, timeoutMs, inaccessible);
}

KX_EXTERN_C TEST_STATUS SSHub_PortRemoteWakeup(tagKX_IOPTRS* context, uint8_t port, uint32_t timeoutMs,
                                               uint16_t inaccessible) {
  return RunScenario(PortRemoteWakeup, context, port, timeoutMs, inaccessible);
}

KX_EXTERN_C TEST_STATUS SSHub_PortDetachDeviceSuspended(tagKX_IOPTRS* context, uint8_t port, uint32_t timeoutMs,
                                                        uint16_t inaccessible) {
  return RunScenario(PortDetachDeviceSuspended, context, port, timeoutMs, inaccessible);
}

KX_EXTERN_C TEST_STATUS SSHub_PortPowerOffSuspendedPort(tagKX_IOPTRS* context, uint8_t port, uint32_t timeoutMs,
                                                        uint16_t inaccessible) {
  return RunScenario(PortPowerOffSuspendedPort, context, port, timeoutMs, inaccessible);
}

KX_EXTERN_C TEST_STATUS SSHub_PortHotPlugDevice(tagKX_IOPTRS* context, uint8_t port, uint32_t timeoutMs,
                                                uint16_t inaccessible) {
  return RunScenario(PortHotPlugDevice, context, port, timeoutMs, inaccessible);
}

KX_EXTERN_C TEST_STATUS SSHub_UnacknowledgedConnectAndRemoteWake(tagKX_IOPTRS* context, uint8_t port,
                                                                 uint32_t timeoutMs, uint16_t inaccessible) {
  return RunScenario(UnacknowledgedConnectAndRemoteWake, context, port, timeoutMs, inaccessible);
}

// The wrapper's helper starts and stops the test, while RunScenario creates another helper over
// the same context for the scenario itself.
KX_EXTERN_C TEST_STATUS HUB30_Test_Wrapper(tagKX_IOPTRS* context, uint8_t port, int32_t argument, uint8_t ports,
                                           int32_t deviceOnPortUnderTest, int32_t devicesOnRest, int32_t otherState,
                                           uint16_t inaccessible, int32_t index, uint8_t remoteWake) {
  CXhciHelper helper(context);
  checkkit::HelperCheckLog log(helper);
  CUserInput* input = helper.UserInput();
  WrapperServices s;
  s.debugRun = CAppState::GetRunType() == RUN_TYPE_DEBUG;
  // The value is both input and output: it arrives holding the suite's port and is left unchanged
  // when there is no input object, so that port goes on to the range check.
  s.askInteger = [input](const std::string& title, const std::string& hint, uint32_t& value) -> RETURN_CODE {
    // Without an operator the suite's port stands; the pointer check names what is missing.
    if (input == nullptr) return 0;
    return input->DebugGetInteger(title.c_str(), hint.c_str(), &value, false, kNoLimit, nullptr, kNoLimit, 0, nullptr);
  };
  s.startTest = [&helper](const std::string& title) { helper.StartTest(title.c_str()); };
  // An empty status selects the helper's StopTest without an argument; the wrapper uses it when no
  // port was chosen.
  s.stopTest = [&helper](std::optional<TEST_STATUS> status) {
    return status ? helper.StopTest(*status) : helper.StopTest();
  };
  s.verboseLine = [&helper](const std::string& line) { WriteVerbose(helper, line); };
  s.validatePointers = [&helper] { return helper.ValidatePointers(); };
  CHubDevice* hub = HubOf(helper);
  // Both hub values are read once, before the set-up runs, and the wrapper compares the port count
  // with the one the suite passed in.
  s.isHub = hub != nullptr;
  s.hubPortCount = hub != nullptr ? hub->GetNoOfPorts() : 0;
  // Captures the parameters by reference, which holds because RunScenarioWrapper finishes before
  // this function returns.
  s.setUp = [&](uint8_t n) {
    return SSHub_InitializeHubPorts(&helper, n, ports, deviceOnPortUnderTest, devicesOnRest, otherState, inaccessible,
                                    remoteWake != 0);
  };
  s.refresh = [] { return CUIUpdate::DoUpdate(false, false); };
  s.abortRequested = [] { return CUIUpdate::GetUIUpdate()->AbortTestSuite(); };
  // The signed argument becomes the scenario's timeout in milliseconds: 5000 stays 5000, while -1
  // would arrive as 0xFFFFFFFF. The row supplies the function and n is the port chosen by the
  // wrapper, which may differ from the suite's port.
  s.runScenario = [context, argument, inaccessible](const ScenarioRow& row, uint8_t n) {
    return RunScenario(row.run, context, n, static_cast<uint32_t>(argument), inaccessible);
  };
  WrapperArguments args;
  args.port = port;
  args.ports = ports;
  args.inaccessible = inaccessible;
  args.index = index;
  return RunScenarioWrapper(log, s, args);
}
