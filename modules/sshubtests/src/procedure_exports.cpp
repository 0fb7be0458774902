// The procedures around the downstream ports of the hub under test over the
// rig's objects: each builds the small interfaces of port_procedures.h from
// the helper, the hub and the operator input, and calls the procedure there.
#include <algorithm>
#include <cstring>
#include <memory>

#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <checkkit/helper_check_log.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/xhci_helper.h>
#include <promptkit/gui_event.h>
#include <rigservices/device.h>
#include <rigservices/hub_device.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>
#include <rigservices/xhci_host_port.h>

#include "wire.h"
#include "sshubtests/hub_helpers.h"
#include "sshubtests/port_status.h"

using namespace sshub;

namespace {

using namespace wire;


// Connects the hub procedures to real hubs, ports and operator dialogs. Builders such as
// PromptsOf, PortsOf and RemovalOf turn rig objects into structs of functions, and the exports
// below them check their pointers, build those structs and call the procedure of the same purpose.
// PortsOf and RemovalOf hold on to the hub pointer they are given, so their result must not be
// used after a re-enumeration; SSHub_InitializeHubPorts looks the hub up at each step instead.
// Prompt functions made by one call share a single state.
auto Selector(int32_t value) { return static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(value); }

// Accepts a null helper, which lets exports without a null check of their own go on with a null
// hub and have the procedure see isHub as false.
CHubDevice* HubOf(CXhciHelper* helper) {
  return helper != nullptr ? dynamic_cast<CHubDevice*>(helper->GetDevice()) : nullptr;
}

// The open prompt's event, made anew for every prompt.
struct PromptState {
  // Borrowed from the helper, not owned. It can be null, so the prompt functions test it before
  // use.
  CUserInput* input = nullptr;
  // Must stay alive while its dialog is open, because the input is handed the bare pointer.
  std::unique_ptr<CTUGuiEvent> event;
};

}  // namespace

namespace sshub {

// The returned function keeps a reference to the helper and must not outlive it. True selects the
// high-speed dual interface and false the SuperSpeed-only one; without test services the call does
// nothing and reports nothing.
std::function<void(bool)> ControllerSwitch(CXhciHelper& helper) {
  return [&helper](bool highSpeed) {
    CXhciTestServices* services = helper.GetTestServices();
    if (services == nullptr) return;
    if (highSpeed) {
      services->SetHSDualTSInterface();
    } else {
      services->SetSSOnlyDualTSInterface();
    }
  };
}

// The functions share one PromptState through a shared_ptr, so copies of the result act on the
// same dialog, while a second PromptsOf call gets a state of its own. The expected order is open,
// wait, then pressed or timedOut, and close. The operator input is fetched once, here.
OperatorPrompts PromptsOf(CXhciHelper& helper) {
  auto state = std::make_shared<PromptState>();
  state->input = helper.UserInput();
  OperatorPrompts prompts;
  prompts.open = [state](const std::string& text, uint32_t timeoutMs, const char* button) {
    // A new event forgets the answer to the previous prompt. It also destroys the old event, so an
    // earlier dialog must be closed before the next one is opened.
    state->event = std::make_unique<CTUGuiEvent>();
    if (state->input == nullptr) return KX_RC_INPUT_NOT_CREATED;
    return state->input->DisplayInfoToUser(text.c_str(), timeoutMs, true, state->event.get(), button, nullptr);
  };
  prompts.close = [state] {
    if (state->input != nullptr) state->input->TerminateDialog();
  };
  // Without a prompt there is nothing to wait for: the wait ends at once.
  prompts.wait = [state](uint32_t ms) { return state->event ? state->event->WaitOnEvent(ms) : kFailure; };
  // Before the first open there is no event, and the answer is simply false.
  prompts.pressed = [state] { return state->event && state->event->WasUserInputReceived(); };
  prompts.timedOut = [state] { return state->event && state->event->HasDialogTimedOut(); };
  prompts.show = [state](const std::string& text) {
    // No event is passed, so wait, pressed and timedOut tell nothing about a message shown this
    // way.
    if (state->input != nullptr) state->input->DisplayInfoToUser(text.c_str(), kNoTimeout, true, nullptr, nullptr, nullptr);
  };
  prompts.ask = [state](const std::string& question, bool& answer) {
    // The answer is left untouched here, so the caller has to check the code before reading it.
    if (state->input == nullptr) return KX_RC_INPUT_NOT_CREATED;
    return state->input->GetBooleanDecision(question.c_str(), "Yes", "No", &answer, kNoTimeout, nullptr, nullptr);
  };
  prompts.update = [](bool force, bool noThrow) { return CUIUpdate::DoUpdate(force, noThrow); };
  return prompts;
}

// Captures the hub pointer as it is now. A null hub is allowed: isHub is false and each function
// then answers for a missing port or fails, without touching the hub.
HubPorts PortsOf(CHubDevice* hub) {
  HubPorts ports;
  ports.isHub = hub != nullptr;
  ports.hasPort = [hub](uint8_t n) { return hub != nullptr && hub->GetHubPort(n) != nullptr; };
  ports.status = [hub](uint8_t n, uint32_t& word) {
    // Cleared first, so a missing port gives 0 along with its error and not an older word.
    word = 0;
    CHubPort* port = hub != nullptr ? hub->GetHubPort(n) : nullptr;
    // A missing port has its own code, which sets it apart from a status request that failed on an
    // existing port.
    if (port == nullptr) return kOutOfRange;
    _FW_USB_PORT_STATUS_AND_CHANGE status{};
    const RETURN_CODE read = port->GetPortStatus(&status);
    // Status goes in the low half and change in the high half: 0x0203 and 0x0001 give 0x00010203,
    // the layout the compare and check procedures are handed.
    word = static_cast<uint32_t>(status.wPortStatus) | static_cast<uint32_t>(status.wPortChange) << 16;
    return read;
  };
  ports.readStatusChange = [hub](std::span<uint8_t> into, uint32_t timeoutMs) {
    if (hub == nullptr) return kFailure;
    return hub->ReadStatusChangeEndpoint(into.data(), static_cast<uint32_t>(into.size()), timeoutMs);
  };
  return ports;
}

// The port count is taken once, and is 0 without a hub. Both hub pointers are kept in the
// functions, so the hubs must stay in place until the removal is done.
RemoveServices RemovalOf(CXhciHelper& helper, CHubDevice* hub, CHubDevice* companion) {
  RemoveServices services;
  services.ports = hub != nullptr ? hub->GetNoOfPorts() : 0;
  services.connection = [hub](uint8_t n) {
    CHubPort* port = hub != nullptr ? hub->GetHubPort(n) : nullptr;
    // The result is a bit state or an error in one value; kFailure for a missing port keeps it
    // from looking like an empty port.
    return port != nullptr ? port->GetPortStatusBitState(Selector(portfeature::kConnection)) : kFailure;
  };
  // Without a companion the function stays empty, so it has to be tested before it is called.
  if (companion != nullptr) {
    services.companionConnection = [companion](uint8_t n) {
      CHubPort* port = companion->GetHubPort(n);
      // Only scratch space the call needs; the answer is in its return value. The companion is
      // read through the non-SuperSpeed call because its status word is laid out differently.
      _FW_USB_PORT_STATUS_AND_CHANGE status{};
      return port != nullptr ? port->GetPortNonSSStatusBitState(status, Selector(portfeature::kConnection)) : kFailure;
    };
  }
  services.removable = [hub](uint16_t& removable) {
    _USB_30_HUB_DESCRIPTOR descriptor{};
    const RETURN_CODE read = KXCommon_GetUsb3HubDescriptor(descriptor, hub, 0);
    // In a USB hub descriptor a set bit n means that the device on port n can not be removed, the
    // reverse of what the name suggests. The bits are passed on unchanged.
    removable = descriptor.DeviceRemovable;
    return read;
  };
  services.selectController = ControllerSwitch(helper);
  services.prompts = PromptsOf(helper);
  return services;
}

}  // namespace sshub

void SSHub_ComparePortStatus(KXLogger* logger, uint32_t firstWord, const std::string& firstLabel, uint32_t secondWord,
                             const std::string& secondLabel) {
  checkkit::LoggerCheckLog log(logger);
  ComparePortStatus(log, firstWord, firstLabel, secondWord, secondLabel);
}

// The port's class decides how the word is put into text, because the same bit has different
// meanings: port power is bit 8 at a USB 2 hub but bit 9 at a SuperSpeed hub. A null status is
// handled first, before the port is looked at.
void SSHub_PrintPortStatus(CXhciHelper* helper, eKXLogVerbosity verbosity, CPort* port, const uint32_t* status) {
  KXLogger* logger = helper != nullptr ? helper->GetLogger() : nullptr;
  if (status == nullptr) {
    if (logger != nullptr) {
      logger->DoWrite(TEST_STATUS_ERROR, KXLogger::GetDefaultLogVerbosity(TEST_STATUS_ERROR), nullptr,
                      "Null Port Status. Exiting!");
    }
    return;
  }
  PortKind kind;
  if (dynamic_cast<CXHCIHostPort*>(port) != nullptr) {
    kind = PortKind::XhciRoot;
  } else if (dynamic_cast<CHubPort*>(port) != nullptr) {
    kind = port->IsSuperSpeed() ? PortKind::SuperSpeedHub : PortKind::Usb2Hub;
  } else {
    // A null port ends up here too, since both casts then give null. This happens even without a
    // logger, because the kind is settled before the logger is checked.
    throw KXRunTimeException("Internal Error - Invalid port type");
  }
  if (logger != nullptr) logger->DoWrite(TEST_STATUS_INFO, verbosity, nullptr, PortStatusText(kind, *status).c_str());
}

// Works with a null helper as well: the log gets a null logger and the procedure sees no hub.
RETURN_CODE KXHub_CheckPortStatusBits(CXhciHelper* helper, uint8_t port, uint32_t expected, uint32_t dontCare) {
  checkkit::LoggerCheckLog log(helper != nullptr ? helper->GetLogger() : nullptr);
  return CheckPortStatusBits(log, PortsOf(HubOf(helper)), port, expected, dontCare);
}

RETURN_CODE SSHub_GetStatusOfAllPorts(CXhciHelper* helper, uint32_t* snapshot, uint8_t ports) {
  checkkit::LoggerCheckLog log(helper != nullptr ? helper->GetLogger() : nullptr);
  // With zero ports there is nothing to store, so a null array is then a success. Otherwise the
  // array must have room for `ports` words, which the span below takes on trust.
  if (snapshot == nullptr) return ports == 0 ? 0 : kFailure;
  return GetStatusOfAllPorts(log, PortsOf(HubOf(helper)), {snapshot, ports}, ports);
}

RETURN_CODE SSHub_CompareStatusOfAllPorts(CXhciHelper* helper, const uint32_t* first, const uint32_t* second,
                                          uint8_t portUnderTest, uint8_t ports, uint16_t skip) {
  checkkit::LoggerCheckLog log(helper != nullptr ? helper->GetLogger() : nullptr);
  // The same rule as for taking the snapshot: null arrays are accepted only for zero ports. Both
  // arrays must hold `ports` words.
  if (first == nullptr || second == nullptr) return ports == 0 ? 0 : kFailure;
  return CompareStatusOfAllPorts(log, {first, ports}, {second, ports}, portUnderTest, ports, skip);
}

RETURN_CODE SSHub_WaitForPortChangeNotification(CXhciHelper* helper, uint8_t port) {
  checkkit::LoggerCheckLog log(helper != nullptr ? helper->GetLogger() : nullptr);
  return WaitForPortChangeNotification(log, PortsOf(HubOf(helper)), port);
}

RETURN_CODE SSHub_PromptAndWaitForPortChange(CXhciHelper* helper, const std::string* prompt, uint8_t port,
                                             uint32_t timeoutMs) {
  // PromptsOf needs a real helper to refer to, so null is turned away here and not left to the
  // procedure.
  if (helper == nullptr) return kFailure;
  checkkit::LoggerCheckLog log(helper->GetLogger());
  // A null prompt becomes an empty text.
  return PromptAndWaitForPortChange(log, PortsOf(HubOf(helper)), PromptsOf(*helper), prompt ? *prompt : std::string(),
                                    port, timeoutMs);
}

// Scans through AccessTo, so it takes a plain CDevice and not just a hub object. The hooks keep
// the screen fresh and carry the verbose lines; a missing logger drops those lines but doesn't
// stop the scan.
RETURN_CODE GetDSDeviceConfiguration(CXhciHelper* helper, CDevice* hub, uint8_t ports, uint16_t inaccessible,
                                     uint16_t* connected) {
  KXLogger* logger = helper != nullptr ? helper->GetLogger() : nullptr;
  checkkit::LoggerCheckLog log(logger);
  ScanHooks hooks;
  hooks.refresh = [] { CUIUpdate::DoUpdate(false, false); };
  hooks.verbose = [logger](const std::string& line) {
    if (logger != nullptr) logger->DoWrite(TEST_STATUS_INFO, KX_VERBOSITY_VERBOSE, nullptr, line.c_str());
  };
  uint16_t found = 0;
  // The sshub:: prefix picks the procedure in that namespace over this global function of the same
  // name.
  const RETURN_CODE result = sshub::GetDSDeviceConfiguration(log, AccessTo(hub), ports, inaccessible, found, hooks);
  // The map found so far is handed over even when the scan failed, so the caller must check the
  // result first. A null `connected` means that it isn't wanted.
  if (connected != nullptr) *connected = found;
  return result;
}

void SSHub_FormatPortList(uint16_t mask, std::string& out) { FormatPortList(mask, out); }

void SSHub_FormatDevicePrompt(uint16_t mask, std::string& out, bool remove, int kind, const char* label) {
  FormatDevicePrompt(mask, out, remove, kind, label);
}

// Takes a pointer to the caller's hub pointer, which is read again each time the procedure asks
// for the hub. If the caller's variable is changed in between, the next step uses the new hub. It
// must therefore stay valid for the whole call.
RETURN_CODE SetDSDeviceConfiguration(CXhciHelper* helper, CHubDevice** hub, uint16_t wanted, uint16_t inaccessible,
                                     const char* label, bool anyPort, int kind) {
  if (helper == nullptr) return kAborted;
  KXLogger* logger = helper->GetLogger();
  checkkit::LoggerCheckLog log(logger);
  DeviceConfigurationServices services;
  services.hub = [hub] { return AccessTo(hub != nullptr ? *hub : nullptr); };
  services.descriptorPorts = [helper](uint8_t& ports) {
    _USB_30_HUB_DESCRIPTOR descriptor{};
    // Read through the helper's device and not through `hub`, so the two should name the same hub.
    const RETURN_CODE read = helper->GetHubDescriptor(descriptor);
    ports = descriptor.bNumberOfPorts;
    return read;
  };
  services.verbose = [logger](const std::string& line) {
    if (logger != nullptr) logger->DoWrite(TEST_STATUS_INFO, KX_VERBOSITY_VERBOSE, nullptr, line.c_str());
  };
  services.prompts = PromptsOf(*helper);
  return sshub::SetDSDeviceConfiguration(log, services, wanted, inaccessible, label, anyPort, kind);
}

RETURN_CODE SSHub_RemoveAllDevices(CXhciHelper* helper, CHubDevice* hub, bool useDescriptor, CHubDevice* companion,
                                   uint16_t inaccessible, const char* hubName, bool dualHost) {
  // A null helper counts as an abort here, not as an ordinary failure.
  if (helper == nullptr) return kAborted;
  checkkit::LoggerCheckLog log(helper->GetLogger());
  return RemoveAllDevices(log, RemovalOf(*helper, hub, companion), useDescriptor, inaccessible, hubName, dualHost);
}

void SSHub_ShowMessage(CXhciHelper* helper, const char* text) {
  if (helper != nullptr) ShowMessage(PromptsOf(*helper), text != nullptr ? text : "");
}

RETURN_CODE SSHub_AskYesNo(CXhciHelper* helper, bool* answer, const char* question) {
  // Both pointers are needed: the helper for the dialog and `answer` for the result. A null
  // question is no error and is shown as an empty text.
  if (helper == nullptr || answer == nullptr) return KX_RC_INPUT_NULL_POINTER;
  return AskYesNo(PromptsOf(*helper), *answer, question != nullptr ? question : "");
}

bool SSHub_AskDownstreamPortTypes(CXhciHelper* helper, int connectorKind) {
  // The caller can't tell this false from one the procedure returns.
  if (helper == nullptr) return false;
  checkkit::LoggerCheckLog log(helper->GetLogger());
  return AskDownstreamPortTypes(log, PromptsOf(*helper), connectorKind);
}

// Prepares the ports before a test by filling SetUpServices and calling InitializeHubPorts. The
// lambdas hold the helper pointer, not a hub or port, and that is what lets them work on across
// the re-enumeration this set-up can ask for.
RETURN_CODE SSHub_InitializeHubPorts(CXhciHelper* helper, uint8_t portUnderTest, uint8_t ports,
                                     int deviceOnPortUnderTest, int devicesOnRest, int otherState,
                                     uint16_t inaccessible, bool remoteWake) {
  if (helper == nullptr) return kAborted;
  checkkit::LoggerCheckLog log(helper->GetLogger());
  SetUpServices s;
  // The hub is taken from the helper anew for every step: a re-enumeration
  // builds a new device tree.
  const auto hubPort = [helper](uint8_t n) -> CHubPort* {
    CHubDevice* hub = HubOf(helper);
    return hub != nullptr ? hub->GetHubPort(n) : nullptr;
  };
  // Null for a missing hub or an empty port; the services below turn that into false or kFailure.
  const auto device = [helper](uint8_t n) -> CDevice* {
    CHubDevice* hub = HubOf(helper);
    return hub != nullptr ? hub->GetDeviceOnPort(n) : nullptr;
  };
  s.isHub = [helper] { return HubOf(helper) != nullptr; };
  s.hasPort = [hubPort](uint8_t n) { return hubPort(n) != nullptr; };
  s.powerOn = [hubPort](uint8_t n) { return hubPort(n) != nullptr ? hubPort(n)->PowerON() : kFailure; };
  s.reEnumerate = [helper] { return helper->ReEnumerateAllAndFindHubAtRouteString(TEST_STATUS_ERROR); };
  s.clearAllChangeBits = [helper] { SSHub_ClearAllPortChangeBits(helper, HubOf(helper)); };
  s.connection = [hubPort](uint8_t n) {
    return hubPort(n) != nullptr ? hubPort(n)->GetPortStatusBitState(Selector(portfeature::kConnection)) : kFailure;
  };
  s.deviceOnPort = [device](uint8_t n) { return device(n) != nullptr; };
  s.deviceSpeed = [device](uint8_t n, uint32_t& speed) {
    // Zeroed so that a failed read doesn't pass on a random value. The 0 is no real answer, so the
    // return code decides whether `speed` counts.
    _USB_DEVICE_SPEED value{};
    const RETURN_CODE read = device(n) != nullptr ? device(n)->GetDeviceSpeed(&value) : kFailure;
    speed = static_cast<uint32_t>(value);
    return read;
  };
  s.remoteWakeCapable = [device](uint8_t n) { return device(n) != nullptr && device(n)->IsRemoteWakeUpCapable(); };
  s.setPortState = [hubPort](uint8_t n, int state) {
    CHubPort* port = hubPort(n);
    if (port == nullptr) return kFailure;
    // State 0 switches power off, 1 disables and 3 suspends. Any other number, 2 among them,
    // leaves the port as it is and counts as success. The last result is spelled RETURN_CODE{0}
    // because a lambda without a declared return type needs the same type in each return.
    switch (state) {
      case 0: return port->PowerOFF();
      case 1: return port->Disable();
      case 3: return port->Suspend();
      default: return RETURN_CODE{0};
    }
  };
  s.readStatusChange = [helper] {
    std::array<uint8_t, 8> buffer{};
    // Both the bytes and the result are dropped: the read is made only to take a waiting change
    // report off the endpoint, with at most 100 ms of waiting.
    if (CHubDevice* hub = HubOf(helper)) hub->ReadStatusChangeEndpoint(buffer.data(), 8, 100);
  };
  s.prompts = PromptsOf(*helper);
  return InitializeHubPorts(log, s, portUnderTest, ports, deviceOnPortUnderTest, devicesOnRest, otherState,
                            inaccessible, remoteWake);
}
