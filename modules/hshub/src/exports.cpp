// The exports the suite engine calls by name. Each builds the small service
// interfaces of checks.h over the rig's objects (the hub under test as the
// context or the helper holds it now, its ports, the operator's prompts) and
// calls the checks there.
#include <memory>
#include <string>
#include <vector>

#include <benchcore/AppState.h>
#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>
#include <benchcore/UserInput.h>
#include <checkkit/helper_check_log.h>
#include <platform/clock.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/device_helpers.h>
#include <probeservices/port_helpers.h>
#include <probeservices/xhci_helper.h>
#include <probeservices2/usb2_helper.h>
#include <promptkit/gui_event.h>
#include <rigservices/device.h>
#include <rigservices/device_node.h>
#include <rigservices/hub_device.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_interface.h>

#include "hshub/checks.h"
#include "hshub/exports.h"

using namespace hshub;

namespace {

// The plain wait polls every 100 ms for up to 1000 ms, about ten reads, which is enough to let a
// port settle. The precise wait polls every 1 ms for up to 5000 ms, for the caller that needs to
// know the outcome.
constexpr uint32_t kSuspendWaitMs = 1000;
constexpr uint32_t kSuspendPollMs = 100;
constexpr uint32_t kPreciseSuspendWaitMs = 5000;
constexpr uint32_t kPrecisePollMs = 1;
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

tagFW_HUB_PORT_FEATURE_SELECTOR Selector(uint8_t value) { return static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(value); }

// The hub under test as a getter reads it at each call.
using HubGetter = std::function<CHubDevice*()>;

// The services hold the getter, not a hub pointer, and call it again in each operation. A hub
// object replaced by a re-enumeration is therefore picked up by the next call. Keeping the pointer
// here instead would leave the services on the old object.
HubServices HubOf(HubGetter hub) {
  // A missing hub and a port number the hub does not know both end as a null port, so the
  // operations below need only one check.
  auto port = [hub](uint8_t number) -> CHubPort* {
    CHubDevice* device = hub();
    return device != nullptr ? device->GetHubPort(number) : nullptr;
  };
  HubServices s;
  s.portCount = [hub]() -> uint8_t {
    CHubDevice* device = hub();
    return device != nullptr ? device->GetNoOfPorts() : 0;
  };
  s.hasPort = [port](uint8_t number) { return port(number) != nullptr; };
  // Packs both words into one: the status in bits 0 to 15, the change bits in 16 to 31. A status
  // of 0x0103 with a change of 0x0001 gives 0x00010103. Without a port the output is 0 and the
  // call fails, so the return code must be checked before 0 is read as an idle port.
  s.readStatus = [port](uint8_t number, uint32_t& status) {
    status = 0;
    CHubPort* p = port(number);
    if (p == nullptr) return rigservices::kNullPointer;
    _FW_USB_PORT_STATUS_AND_CHANGE word{};
    const RETURN_CODE read = p->GetPortStatus(&word);
    status = static_cast<uint32_t>(word.wPortStatus) | static_cast<uint32_t>(word.wPortChange) << 16;
    return read;
  };
  // A port that is not there reports the unknown state instead of a clear bit, so a caller can
  // tell "not set" from "could not be read".
  s.bitState = [port](uint8_t number, uint8_t selector) -> uint32_t {
    CHubPort* p = port(number);
    return p != nullptr ? static_cast<uint32_t>(p->GetPortStatusBitState(Selector(selector)))
                        : static_cast<uint32_t>(rigservices::kBitUnknown);
  };
  s.request = [port](uint8_t number, PortRequest request) {
    CHubPort* p = port(number);
    if (p == nullptr) return rigservices::kNullPointer;
    switch (request) {
      case PortRequest::Suspend: return p->Suspend();
      case PortRequest::Resume: return p->Resume();
      case PortRequest::Reset: return p->Reset(false);
      case PortRequest::Disable: return p->Disable();
      case PortRequest::PowerOn: return p->PowerON();
      case PortRequest::PowerOff: return p->PowerOFF();
    }
    // Reached only by a value outside the enumerators handled above, which is then reported as an
    // error.
    return rigservices::kNullPointer;
  };
  s.clearFeature = [port](uint8_t number, uint8_t selector) {
    CHubPort* p = port(number);
    return p != nullptr ? p->ClearPortFeature(Selector(selector), static_cast<unsigned char>(0))
                        : rigservices::kNullPointer;
  };
  // The outcome of the wait is not passed on. A caller that must know whether the port suspended
  // has to read the bit state afterwards.
  s.waitSuspended = [port](uint8_t number) {
    KXHelper_WaitForPortStatusBit(port(number), selector::kSuspend, kBitSet, kSuspendWaitMs, kSuspendPollMs);
  };
  // The span's size is the number of bytes asked for, so the caller chooses the transfer length
  // through the buffer it hands in.
  s.readChange = [hub](std::span<uint8_t> into, uint32_t timeoutMs) {
    CHubDevice* device = hub();
    if (device == nullptr) return rigservices::kNullPointer;
    return device->ReadStatusChangeEndpoint(into.data(), static_cast<uint32_t>(into.size()), timeoutMs);
  };
  s.sleep = [](uint32_t ms) { kx::platform::SleepMs(ms); };
  s.refresh = [] { CUIUpdate::DoUpdate(false, false); };
  return s;
}

// The parent port's operations; `kind` is the node kind of the hub's parent.
ParentPort ParentOf(CPort* port, tagTS_DEVICE_TYPE kind, CXhciHelper* helper) {
  // Unlike the hub services, these operations capture the port pointer itself. The port must not
  // be null, which both callers check first, and the result may be used only while that port
  // object lives, so it should be fetched again after a re-enumeration.
  ParentPort p;
  // The port's dynamic type decides this: a host controller port is a root port, a port of a hub
  // above is not.
  p.rootPort = dynamic_cast<CHostPort*>(port) != nullptr;
  p.suspend = [port] { return port->Suspend(); };
  p.bitState = [port](uint8_t selector) { return static_cast<uint32_t>(port->GetPortStatusBitState(Selector(selector))); };
  p.clearFeature = [port](uint8_t selector) {
    return port->ClearPortFeature(Selector(selector), static_cast<unsigned char>(0));
  };
  p.waitSuspended = [port] {
    KXHelper_WaitForPortStatusBit(port, selector::kSuspend, kBitSet, kSuspendWaitMs, kSuspendPollMs);
  };
  // The helper returns 0 when the bit was reached, which becomes true here. This is the variant
  // that tells its caller whether the suspend happened in time.
  p.waitSuspendedPrecisely = [port] {
    return KXHelper_PrecisionWaitForPortStatusBit(port, selector::kSuspend, kBitSet, kPreciseSuspendWaitMs,
                                                  kPrecisePollMs) == 0;
  };
  p.resume = [port, kind] { return KXDevice_USB20_Resume(port, kind); };
  p.printLinkState = [helper](uint32_t state) {
    if (helper != nullptr) helper->PrintLinkState(static_cast<tagHUB_PORT_LINK_STATE>(state));
  };
  return p;
}

// The kind of the node above the device's own (0 without one).
tagTS_DEVICE_TYPE ParentKind(CDevice* device) {
  // Each link of the chain may be missing: no device, no node, or a node without a parent. All of
  // them give the zero kind.
  CDeviceNode* node = device != nullptr ? device->GetDeviceNode() : nullptr;
  return node != nullptr && node->m_pParent != nullptr ? node->m_pParent->m_NodeType : tagTS_DEVICE_TYPE{};
}

// The parent port through the hub's topology node: the port of the hub
// above, or the root port when the node above is the controller's root.
CPort* ParentByNode(CXhciTestServices* services, CDevice* hub) {
  CDeviceNode* node = hub != nullptr ? hub->GetDeviceNode() : nullptr;
  CDeviceNode* parent = node != nullptr ? node->m_pParent : nullptr;
  if (parent == nullptr) return nullptr;
  // A device above settles the matter: it must be a hub, and the port number must be readable, or
  // the answer is null. It does not fall through to the root port lookup, which would name a port
  // the hub is not attached to.
  if (CDevice* above = parent->GetDevice(); above != nullptr) {
    auto* upstream = dynamic_cast<CHubDevice*>(above);
    unsigned char number = 0;
    if (upstream == nullptr || hub->GetPhysicalParentHubPort(&number) < 0) return nullptr;
    return upstream->GetHubPort(number);
  }
  // With no device on the parent node, only the root node leads to a port.
  if (parent->m_NodeType != TS_ROOT_NODE || services == nullptr) return nullptr;
  return services->GetRootPortForDevice(hub);
}

// What the operator and global suspend scenarios reach besides the hub's ports.
void AddScenarioServices(HubServices& s, tagKX_IOPTRS* context, CXhciHelper* helper) {
  // Fills further members of services already built by HubOf and leaves the earlier ones alone.
  // The context and the helper are captured as plain pointers, so both must outlive the services.
  const HubGetter hub = [context]() -> CHubDevice* {
    return context != nullptr ? dynamic_cast<CHubDevice*>(context->pDevice) : nullptr;
  };
  const auto services = [context]() -> CXhciTestServices* {
    return context != nullptr ? dynamic_cast<CXhciTestServices*>(context->pTestServices) : nullptr;
  };
  s.contextComplete = [hub, services, context] {
    // The order matters: the services are null when the context is, so the logger is read only
    // once a context is known to exist.
    return services() != nullptr && hub() != nullptr && context->pLogger != nullptr;
  };
  s.isHub = [hub] { return hub() != nullptr; };
  // Only the wake capability is filled in here. The speed keeps its default, unlike in the
  // set-up's version of this service, so a scenario cannot rely on it.
  s.deviceOnPort = [hub](uint8_t port) -> std::optional<DeviceFacts> {
    CHubDevice* device = hub();
    CDevice* below = device != nullptr ? device->GetDeviceOnPort(port) : nullptr;
    if (below == nullptr) return std::nullopt;
    DeviceFacts facts;
    facts.remoteWakeCapable = below->IsRemoteWakeUpCapable();
    return facts;
  };
  s.enableWakeOnDevice = [hub, services, context](uint8_t port) {
    CHubDevice* device = hub();
    CDevice* below = device != nullptr ? device->GetDeviceOnPort(port) : nullptr;
    if (below == nullptr) return rigservices::kNullPointer;
    // A device found below the hub implies a context, since the hub getter returns null without
    // one. That is why the logger can be read here with no further check.
    return KXHelper_EnableRemoteWakeupOnDevice(services(), below, context->pLogger);
  };
  s.hubRemoteWakeup = [hub](bool enable) {
    CHubDevice* device = hub();
    if (device == nullptr) return rigservices::kNullPointer;
    return enable ? device->EnableRemoteWakeup() : device->DisableRemoteWakeup();
  };
  // The descriptor starts zeroed, and the port count is copied out even when the read fails, so
  // the count means something only with a successful return code.
  s.descriptorPorts = [hub](uint8_t& ports) {
    _USB_HUB_DESCRIPTOR descriptor{};
    const RETURN_CODE read = KXCommon_GetUsb2HubDescriptor(descriptor, hub());
    ports = descriptor.bNumberOfPorts;
    return read;
  };
  // Asks the test services for the parent port, whereas the next service walks the topology nodes.
  // Both look the port up anew at each call and give an empty result when there is none.
  s.parentPort = [hub, services, helper]() -> std::optional<ParentPort> {
    CXhciTestServices* rig = services();
    CPort* port = rig != nullptr ? rig->GetParentPortForDevice(hub()) : nullptr;
    if (port == nullptr) return std::nullopt;
    return ParentOf(port, ParentKind(hub()), helper);
  };
  s.parentPortByNode = [hub, services, helper]() -> std::optional<ParentPort> {
    CPort* port = ParentByNode(services(), hub());
    if (port == nullptr) return std::nullopt;
    return ParentOf(port, ParentKind(hub()), helper);
  };
  s.reEnumerateTree = [helper] {
    if (helper != nullptr) helper->ReEnumerateAllAndFindDeviceAtRouteString(0, TEST_STATUS_ERROR);
  };
  s.abortRequested = [] { return CUIUpdate::GetUIUpdate()->AbortFunction(); };
}

// The cast makes a device that is not a hub look the same as no device at all: null.
HubGetter ContextHub(tagKX_IOPTRS* context) {
  return [context]() -> CHubDevice* { return context != nullptr ? dynamic_cast<CHubDevice*>(context->pDevice) : nullptr; };
}

// The prompts of one set-up or scenario: each shown prompt has an event of
// its own, kept until the session ends, so that a prompt closed late never
// signals an event that is gone.
class PromptSession {
 public:
  explicit PromptSession(CUserInput* input) : input_(input) {}
  // The dialog is ended in the destructor body, before the members are destroyed, so the events
  // still exist while it closes.
  ~PromptSession() { Close(); }
  // The services capture this object by address, so a copy would leave them tied to the first
  // session, and both would try to end the same dialog. The session must also outlive the services
  // it hands out.
  PromptSession(const PromptSession&) = delete;
  PromptSession& operator=(const PromptSession&) = delete;

  PromptServices Services() {
    PromptServices s;
    s.show = [this](const std::string& text, uint32_t timeoutMs, const char* caption) { Show(text, timeoutMs, caption); };
    // With no prompt open the answer is true, so a loop waiting for the end does not hang when
    // there is no operator. The wait of 0 only polls the event, and a non-negative result counts
    // as ended.
    s.ended = [this] { return !open_ || events_.back()->WaitOnEvent(0) >= 0; };
    s.answeredOrTimedOut = [this] {
      return !open_ || events_.back()->HasDialogTimedOut() || events_.back()->WasUserInputReceived();
    };
    s.close = [this] { Close(); };
    // Shown without an event and without marking a prompt as open, so neither the ended query nor
    // the close applies to it.
    s.inform = [this](const std::string& text, uint32_t timeoutMs) {
      if (input_ != nullptr) input_->DisplayInfoToUser(text.c_str(), timeoutMs, true, nullptr, nullptr, nullptr);
    };
    s.ask = [this](const std::string& question, uint32_t timeoutMs, bool& yes) -> RETURN_CODE {
      // The answer variable is left untouched here, so the caller must check the return code
      // before using it.
      if (input_ == nullptr) return kFailure;
      return input_->GetBooleanDecision(question.c_str(), "Yes", "No", &yes, timeoutMs, nullptr, nullptr);
    };
    return s;
  }

 private:
  void Show(const std::string& text, uint32_t timeoutMs, const char* caption) {
    // One dialog at a time: the earlier one is ended first, so the last event in the list belongs
    // to the open prompt.
    Close();
    if (input_ == nullptr) return;
    // The dialog receives the raw address of the event. Holding each event by unique pointer keeps
    // that address fixed when the vector grows.
    events_.push_back(std::make_unique<CTUGuiEvent>(1));
    input_->DisplayInfoToUser(text.c_str(), timeoutMs, true, events_.back().get(), caption, nullptr);
    open_ = true;
  }
  // May be called repeatedly: once the flag is cleared, further calls do nothing until another
  // prompt is shown.
  void Close() {
    if (open_ && input_ != nullptr) input_->TerminateDialog();
    open_ = false;
  }

  CUserInput* input_;
  std::vector<std::unique_ptr<CTUGuiEvent>> events_;
  bool open_ = false;
};

}  // namespace

RETURN_CODE KXHub_ReEnumerateAll20(CXhciHelper* helper, uint8_t rootPort, uint32_t routeString, bool isHub) {
  if (helper == nullptr) return rigservices::kNullPointer;
  checkkit::HelperCheckLog log(*helper);
  // Cleared before enumerating, so that a failure on either path below leaves the helper with no
  // device instead of a pointer to one from the previous enumeration.
  helper->SetDevice(nullptr);
  CXhciTestServices* services = helper->GetTestServices();
  const RETURN_CODE status = services != nullptr ? services->Enumerate() : rigservices::kNullPointer;
  if (Failed(status)) {
    helper->PrintErrorDetail(status, TEST_STATUS_ABORT);
    log.AbortLine("KXHub_ReEnumerateAll20::Enumeration failed.");
    return status;
  }
  CDevice* found = services->FindDevice(rootPort, routeString);
  if (found == nullptr) {
    // The flag only selects the wording. Whether the device found is really a hub is not checked
    // here.
    log.AbortLine(isHub ? "KXHub_ReEnumerateAll20::Could not find hub under test after enumeration."
                        : "KXHub_ReEnumerateAll20::Could not find device under test after enumeration.");
    return kFailure;
  }
  helper->SetDevice(found);
  return 0;
}

RETURN_CODE KXHub_InitializeHubPorts(CXhciHelper* helper, uint8_t portUnderTest, uint8_t numberOfPorts,
                                     tagTS_DEVICE_TYPE deviceOnPortUnderTest,
                                     tagTS_DEVICE_TYPE devicesOnRestOfThePorts, int32_t otherPortsAction,
                                     uint32_t embeddedPortMask, bool needRemoteWakeDevice) {
  if (helper == nullptr) return rigservices::kNullPointer;
  checkkit::HelperCheckLog log(*helper);
  PromptSession prompts(helper->UserInput());
  SetupServices s;
  // Read through the helper at each call, because the re-enumeration service below replaces the
  // helper's device during set-up.
  s.hub = HubOf([helper] { return dynamic_cast<CHubDevice*>(helper->GetDevice()); });
  s.prompt = prompts.Services();
  CXhciTestServices* services = helper->GetTestServices();
  CTSInterface* stack = services != nullptr ? services->GetTSInterface() : nullptr;
  s.fullDeviceAccess = stack != nullptr && stack->SupportsFullDeviceAccess();
  // Where the hub under test is found again after each re-enumeration.
  CDevice* hub = helper->GetDevice();
  // The position is taken now, while the helper still has its device: re-enumeration clears it and
  // needs these values to find the hub again. Without a device both are 0.
  const uint8_t rootPort = hub != nullptr ? hub->GetRhubPortNumber() : 0;
  const uint32_t routeString = hub != nullptr ? hub->GetRouteString() : 0;
  s.reEnumerate = [helper, rootPort, routeString] {
    return KXHub_ReEnumerateAll20(helper, rootPort, routeString, true);
  };
  s.deviceOnPort = [helper](uint8_t port) -> std::optional<DeviceFacts> {
    auto* device = dynamic_cast<CHubDevice*>(helper->GetDevice());
    CDevice* below = device != nullptr ? device->GetDeviceOnPort(port) : nullptr;
    if (below == nullptr) return std::nullopt;
    DeviceFacts facts;
    facts.remoteWakeCapable = below->IsRemoteWakeUpCapable();
    _USB_DEVICE_SPEED speed = UsbLowSpeed;
    // The speed is set only after a successful read. The initial value is just a placeholder for
    // the call and never reaches the facts when the read fails.
    if (!Failed(below->GetDeviceSpeed(&speed))) facts.speed = static_cast<uint32_t>(speed);
    return facts;
  };
  Population wanted;
  wanted.portUnderTest = portUnderTest;
  wanted.portCount = numberOfPorts;
  wanted.deviceOnPortUnderTest = static_cast<uint32_t>(deviceOnPortUnderTest);
  wanted.devicesOnOtherPorts = static_cast<uint32_t>(devicesOnRestOfThePorts);
  wanted.otherPortsAction = otherPortsAction;
  wanted.embeddedMask = embeddedPortMask;
  wanted.needRemoteWakeDevice = needRemoteWakeDevice;
  return InitializeHubPorts(log, s, wanted);
}

// The port under test is accepted but not used; the count alone decides how many entries are read
// and written, so the array must hold at least that many.
RETURN_CODE KXHub_GetStatusOfAllPorts(tagKX_IOPTRS* context, _FW_USB_PORT_STATUS_AND_CHANGE* statuses, uint8_t,
                                      uint8_t count) {
  if (statuses == nullptr) return rigservices::kNullPointer;
  checkkit::LoggerCheckLog log(context != nullptr ? context->pLogger : nullptr);
  // Seeded with the caller's entries: those after a failing port stay as they were.
  std::vector<uint32_t> words(count, 0);
  for (size_t i = 0; i < words.size(); ++i) words[i] = statuses[i].wPortStatus | statuses[i].wPortChange << 16;
  const RETURN_CODE result = GetStatusOfAllPorts(log, HubOf(ContextHub(context)), words, count);
  // Written back even on failure, so the ports read before the failing one reach the caller. A
  // word of 0x00100103 splits into status 0x0103 and change 0x0010.
  for (size_t i = 0; i < words.size(); ++i) {
    statuses[i].wPortStatus = static_cast<uint16_t>(words[i] & 0xFFFF);
    statuses[i].wPortChange = static_cast<uint16_t>(words[i] >> 16);
  }
  return result;
}

TEST_STATUS HUB_Test_Wrapper(tagKX_IOPTRS* context, uint32_t portUnderTest, uint32_t promptTimeoutMs,
                             uint32_t numberOfPorts, uint32_t deviceOnPortUnderTest, uint32_t devicesOnRestOfThePorts,
                             int32_t otherPortsAction, uint32_t embeddedPortMask, uint32_t testIndex) {
  CUsb2XhciHelper helper(context);
  checkkit::HelperCheckLog log(helper);
  CUserInput* input = context != nullptr ? context->pUserInput : nullptr;
  // Keeps the low eight bits only, as with the port further down: 260 would become 4. Callers must
  // stay within 0 to 255.
  const auto portCount = static_cast<uint8_t>(numberOfPorts);

  WrapperServices s;
  s.debugRun = CAppState::GetRunType() == RUN_TYPE_DEBUG;
  s.askInteger = [input](const std::string& header, const std::string& hint, uint32_t& value) -> RETURN_CODE {
    // Without an operator the suite's port stands; the context check names
    // what is missing.
    if (input == nullptr) return 0;
    return input->DebugGetInteger(header.c_str(), hint.c_str(), &value, false, kNoLimit, nullptr, kNoLimit, 0,
                                  nullptr);
  };
  s.startTest = [&helper](const std::string& title) { helper.StartTest(title.c_str()); };
  // With a status the test ends with that one; without, the helper's own overload decides the
  // result.
  s.stopTest = [&helper](std::optional<TEST_STATUS> status) {
    return status ? helper.StopTest(*status) : helper.StopTest();
  };
  s.detailLine = [&helper](const std::string& line) {
    if (KXLogger* logger = helper.GetLogger()) logger->DoWrite(TEST_STATUS_INFO, KX_VERBOSITY_VERBOSE, nullptr, line.c_str());
  };
  // These facts are taken once, before the run, while the scenario's services read the context
  // again at each call.
  s.hasServices = context != nullptr && context->pTestServices != nullptr;
  s.hasUserInput = input != nullptr;
  s.hasDevice = context != nullptr && context->pDevice != nullptr;
  s.hasLogger = context != nullptr && context->pLogger != nullptr;
  if (auto* hub = context != nullptr ? dynamic_cast<CHubDevice*>(context->pDevice) : nullptr)
    s.hubPortCount = hub->GetNoOfPorts();
  // Captures by reference, which holds because the services are used only during the call at the
  // end of this function. Set-up requests a device capable of remote wake for every scenario run
  // from here.
  s.setUp = [&](uint8_t port) {
    return KXHub_InitializeHubPorts(&helper, port, portCount, static_cast<tagTS_DEVICE_TYPE>(deviceOnPortUnderTest),
                                    static_cast<tagTS_DEVICE_TYPE>(devicesOnRestOfThePorts), otherPortsAction,
                                    embeddedPortMask, true);
  };
  s.refresh = [] { CUIUpdate::DoUpdate(false, false); };
  s.abortRequested = [] { return CUIUpdate::GetUIUpdate()->AbortFunction(); };
  // Each scenario gets its own helper, log and prompt session. The session is destroyed first on
  // return, which closes a prompt still open before the helper goes. The hub comes from the
  // context, not from the helper used in set-up.
  s.runScenario = [context, input, promptTimeoutMs](const HubTestEntry& entry, uint8_t port) {
    CUsb2XhciHelper frame(context);
    checkkit::HelperCheckLog scenarioLog(frame);
    PromptSession prompts(input);
    HubServices hub = HubOf(ContextHub(context));
    AddScenarioServices(hub, context, &frame);
    return entry.scenario(scenarioLog, hub, prompts.Services(), port, promptTimeoutMs);
  };

  WrapperArguments args;
  args.port = static_cast<uint8_t>(portUnderTest);
  args.promptTimeoutMs = promptTimeoutMs;
  args.portCount = portCount;
  args.testIndex = testIndex;
  args.embeddedMask = embeddedPortMask;
  return RunHubTest(log, s, args);
}
