// TD 10.10 as the suite engine calls it: the services over the rig's objects
// (the hub under test and the hubs above it as the device tree holds them at
// each call, the port under test, the port above the hub, the operator).
#include <array>
#include <functional>

#include <benchcore/Logger.h>
#include <benchcore/UIUpdate.h>
#include <checkkit/helper_check_log.h>
#include <corekit/exceptions.h>
#include <probeservices/descriptor_reads.h>
#include <probeservices/hub_topology.h>
#include <probeservices/xhci_helper.h>
#include <rigservices/device.h>
#include <rigservices/device_node.h>
#include <rigservices/hub_device.h>
#include <rigservices/port.h>
#include <rigservices/test_services.h>
#include <rigservices/ts_interface.h>

#include "sshubtests/checks.h"
#include "sshubtests/exports.h"
#include "sshubtests/hub_helpers.h"
#include "sshubtests/upstream_link.h"

using namespace sshub;

namespace {

// Sixteen bits of status change bitmap: bit 0 for the hub itself and the following bits for its
// ports.
constexpr uint16_t kStatusChangeBytes = 2;
constexpr uint32_t kStatusChangeWaitMs = 100;

auto Selector(uint8_t value) { return static_cast<tagFW_HUB_PORT_FEATURE_SELECTOR>(value); }

// Null when there is no device or it is not a hub. UpstreamServicesOf derives isHub from this.
CHubDevice* HubOf(CXhciHelper& helper) { return dynamic_cast<CHubDevice*>(helper.GetDevice()); }

// The hub the services work on, taken anew at each call (a re-enumeration
// builds a new tree).
using HubGetter = std::function<CHubDevice*()>;

// An Enhanced SuperSpeed hub: its device kind and its class.
bool IsEnhancedSuperSpeedHub(CDevice* device) {
  // Both tests must hold: one of the listed device kinds and the hub class. A device whose kind
  // cannot be read counts as no hub.
  tagTS_DEVICE_TYPE kind{};
  if (device == nullptr || device->GetDeviceType(kind) < 0) return false;
  const auto value = static_cast<uint32_t>(kind);
  return (value == 15 || value == 19 || value == 25 || value == 26) && dynamic_cast<CHubDevice*>(device) != nullptr;
}

// Wraps one hub of the tree in callables that keep the raw hub pointer and a reference to the
// helper. The result must not be kept across a re-enumeration, which builds a new tree.
ChainHub ChainHubOf(CXhciHelper& helper, CHubDevice* hub) {
  ChainHub link;
  uint8_t address = 0;
  hub->GetAddress(&address);
  link.address = address;
  CDeviceNode* node = hub->GetDeviceNode();
  link.nodeMissing = node == nullptr;
  // Without a node this is 0, which PutPortsIntoU3 takes as no port to leave out.
  link.portOnParent = node != nullptr ? static_cast<uint8_t>(node->GetPortNumber()) : 0;
  link.deviceFeature = [hub](uint8_t feature, bool set) {
    const auto selector = static_cast<tagTS_FEATURE_SELECTOR>(feature);
    return set ? hub->SetDeviceFeature(selector) : hub->ClearDeviceFeature(selector);
  };
  link.descriptor = [hub](uint8_t& ports, uint16_t& removable) {
    _USB_30_HUB_DESCRIPTOR descriptor{};
    const RETURN_CODE read = KXCommon_GetUsb3HubDescriptor(descriptor, hub, 0);
    // Copied out even when the read failed, so the caller has to test the result before using
    // either value.
    ports = descriptor.bNumberOfPorts;
    removable = descriptor.DeviceRemovable;
    return read;
  };
  link.hasPort = [hub](uint8_t n) { return hub->GetHubPort(n) != nullptr; };
  link.linkState = [hub](uint8_t n) {
    CHubPort* port = hub->GetHubPort(n);
    // A missing port comes back as a failure code, which the callers handle like a failed status
    // request.
    return port != nullptr ? port->GetPortStatusBitState(Selector(36)) : kFailure;
  };
  link.setLinkState = [&helper, hub](uint8_t n, uint8_t state) { return SSHub_SetPortLinkState(&helper, hub, n, state); };
  CXhciTestServices* services = helper.GetTestServices();
  link.parent = ParentOf(&helper, services != nullptr ? services->GetParentPortForDevice(hub) : nullptr);
  return link;
}

// The hub under test and the hubs above it, as the tree holds them now.
std::vector<ChainHub> ChainOf(CXhciHelper& helper, CHubDevice* hub) {
  // Climbs from the given hub through the parent nodes until a node or its hub device is missing.
  // PrepareHubChainForU1U2 depends on this order: if the hub under test sits on port 3 of the next
  // hub, entry 0 has portOnParent 3, and port 3 is left out when entry 1 is prepared. A null hub
  // gives an empty chain.
  std::vector<ChainHub> chain;
  while (hub != nullptr) {
    chain.push_back(ChainHubOf(helper, hub));
    CDeviceNode* node = hub->GetDeviceNode();
    CDeviceNode* up = node != nullptr ? node->m_pParent : nullptr;
    hub = up != nullptr ? dynamic_cast<CHubDevice*>(up->GetDevice()) : nullptr;
  }
  return chain;
}

// The hub pointer is null for a device of another class. isHub implies that it is set, so callers
// test isHub before they use removeAll or clearChangeBits.
DeviceBelowPort BelowOf(CXhciHelper& helper, CDevice* device, uint8_t port) {
  DeviceBelowPort below;
  auto* hub = dynamic_cast<CHubDevice*>(device);
  below.isHub = IsEnhancedSuperSpeedHub(device);
  below.removeAll = [&helper, hub](bool useDescriptor) {
    return SSHub_RemoveAllDevices(&helper, hub, useDescriptor, nullptr, 0, "the second hub", false);
  };
  below.clearChangeBits = [&helper, hub] { SSHub_ClearAllPortChangeBits(&helper, hub); };
  below.enableWake = [&helper, device, port] { return SSHub_EnableFunctionRemoteWakeOnDevice(&helper, device, port); };
  return below;
}

void WriteVerbose(KXLogger* logger, const std::string& line) {
  if (logger != nullptr) logger->DoWrite(TEST_STATUS_INFO, KX_VERBOSITY_VERBOSE, nullptr, line.c_str());
}

// Builds the callables the test runs on. They hold references to helper and chooser, which must
// outlive the result, and a copy of hubOf, which they call on each use so that they follow a
// rebuilt tree. isHub is the exception: it is settled once, here.
UpstreamLinkServices UpstreamServicesOf(CXhciHelper& helper, CXhciHelper& chooser, const HubGetter& hubOf) {
  UpstreamLinkServices s;
  s.chain.chain = [&helper, hubOf] { return ChainOf(helper, hubOf()); };
  s.chain.verboseLine = [&helper](const std::string& line) { WriteVerbose(helper.GetLogger(), line); };
  s.isHub = hubOf() != nullptr;
  s.hubDescriptor = [&helper](uint8_t& ports, uint16_t& removable) {
    _USB_30_HUB_DESCRIPTOR descriptor{};
    const RETURN_CODE read = helper.GetHubDescriptor(descriptor);
    ports = descriptor.bNumberOfPorts;
    removable = descriptor.DeviceRemovable;
    return read;
  };
  // The one service that goes through chooser; the others use helper.
  s.selectPort = [&chooser](uint8_t port, uint8_t ports) { return chooser.SelectPortNumber(port, ports); };
  // Folds a missing hub and a missing port into one null, which the services below turn into
  // kFailure or false.
  const auto hubPort = [hubOf](uint8_t n) -> CHubPort* {
    CHubDevice* hub = hubOf();
    return hub != nullptr ? hub->GetHubPort(n) : nullptr;
  };
  s.hasPort = [hubPort](uint8_t n) { return hubPort(n) != nullptr; };
  s.connection = [hubPort](uint8_t n) {
    CHubPort* port = hubPort(n);
    // Filled by the call and then dropped; only the returned bit state matters, which the test
    // compares with kBitSet.
    _FW_USB_PORT_STATUS_AND_CHANGE status{};
    return port != nullptr ? port->GetPortSSStatusBitState(status, Selector(0)) : kFailure;
  };
  s.setPortFeature = [hubPort](uint8_t n, uint8_t selector, uint8_t value) {
    CHubPort* port = hubPort(n);
    return port != nullptr ? port->SetPortFeature(Selector(selector), value, 0, nullptr) : kFailure;
  };
  s.setLinkState = [&helper, hubOf](uint8_t n, uint8_t state) { return SSHub_SetPortLinkState(&helper, hubOf(), n, state); };
  s.linkState = [hubPort](uint8_t n) {
    CHubPort* port = hubPort(n);
    return port != nullptr ? port->GetPortStatusBitState(Selector(36)) : kFailure;
  };
  s.clearAllChangeBits = [&helper, hubOf] { SSHub_ClearAllPortChangeBits(&helper, hubOf()); };
  s.deviceConfiguration = [&helper, hubOf](uint16_t wanted, uint16_t inaccessible, const char* label) {
    // The callee takes the address of a hub pointer, so it gets a local one. Anything written
    // there is dropped, and the next service call asks hubOf again.
    CHubDevice* hub = hubOf();
    return SetDSDeviceConfiguration(&helper, &hub, wanted, inaccessible, label, false, 0);
  };
  s.deviceOn = [&helper, hubOf](uint8_t n) -> std::optional<DeviceBelowPort> {
    CHubDevice* hub = hubOf();
    CDevice* device = hub != nullptr ? hub->GetDeviceOnPort(n) : nullptr;
    if (device == nullptr) return std::nullopt;
    return BelowOf(helper, device, n);
  };
  s.reEnumerate = [&helper, hubPort](uint8_t n, bool skipReset, RETURN_CODE& status) -> std::optional<DeviceBelowPort> {
    CHubPort* port = hubPort(n);
    if (port == nullptr) {
      status = kFailure;
      return std::nullopt;
    }
    // The status comes back through the pointer, separately from the device. A null device becomes
    // an empty optional whatever the status says, so callers have to look at both.
    CDevice* device = port->ReEnumerate(true, &status, false, skipReset);
    if (device == nullptr) return std::nullopt;
    return BelowOf(helper, device, n);
  };
  s.readStatusChange = [hubOf] {
    // The bytes read and the result are discarded: the read exists to put a transaction on the bus
    // for the analyzer. With no hub, nothing is sent.
    std::array<uint8_t, kStatusChangeBytes> bitmap{};
    if (CHubDevice* hub = hubOf()) hub->ReadStatusChangeEndpoint(bitmap.data(), kStatusChangeBytes, kStatusChangeWaitMs);
  };
  s.parent = [&helper, hubOf]() -> std::optional<ParentPort> {
    CXhciTestServices* services = helper.GetTestServices();
    CDevice* hub = hubOf();
    CPort* port = services != nullptr && hub != nullptr ? services->GetParentPortForDevice(hub) : nullptr;
    // An empty result makes RequireParent throw, so the test does not go on without a port to read
    // the upstream link from.
    if (port == nullptr) return std::nullopt;
    return ParentOf(&helper, port);
  };
  s.accessibleUpstream = [hubOf] {
    CDevice* hub = hubOf();
    // With no hub this answers false, and the stage in which the link partner rejects U1 and U2 is
    // skipped.
    return hub != nullptr && DeviceHasAccessibleUSPort(*hub);
  };
  s.cancelIo = [&helper] {
    CXhciTestServices* services = helper.GetTestServices();
    if (CTSInterface* iface = services != nullptr ? services->GetTSInterface() : nullptr) iface->CancelIo(nullptr);
  };
  s.prompts = PromptsOf(helper);
  return s;
}

}  // namespace

// Binds the suite's entry point to RunUpstreamLinkTest. The lambdas capture locals by reference,
// which holds because RunHubFrame is called while all of them are still in scope. The hub getter
// asks the helper each time, so the services see the tree as it is at that moment.
KX_EXTERN_C TEST_STATUS TD_10_10_SSHub_USPortsStateTransitiontoU0Test(tagKX_IOPTRS* context, uint8_t state,
                                                                      uint8_t port, uint8_t ports,
                                                                      uint16_t inaccessible) {
  CXhciHelper helper(context);
  CXhciHelper chooser(context);
  checkkit::HelperCheckLog log(helper);
  // Named so that it lasts until the function returns; an unnamed temporary would be destroyed at
  // the end of the statement.
  const CExceptionSwitch abortThrows;
  // Uses the port argument as passed in, which can differ from the port that selectPort settles on
  // later.
  const std::string title = UpstreamLinkTitle(port);
  FrameServices frame;
  frame.initialize = [&] {
    uint8_t value = 0;
    return helper.InitializeChapter10Tests(&value, static_cast<tagKX_DEVICE_STATE>(state), title.c_str());
  };
  // A null status selects the StopTest overload without an argument.
  frame.stop = [&](const TEST_STATUS* status) { return status ? helper.StopTest(*status) : helper.StopTest(); };
  const UpstreamLinkServices services = UpstreamServicesOf(helper, chooser, [&helper] { return HubOf(helper); });
  return RunHubFrame(log, frame, [&](checkkit::TestStatusWord& status) {
    RunUpstreamLinkTest(log, status, services, port, ports, inaccessible);
    // Reached after a full run and also after the early return for a port marked inaccessible; a
    // throw bypasses it.
    return FrameEnd::Status;
  });
}

// Runs a single detach cycle for callers that hold raw device objects. Only a null helper is
// turned away here, because the log needs one; a null hub or result pointer is passed on as null,
// so DeviceDetach logs it and returns its argument error.
RETURN_CODE SSHub_DeviceDetach(CXhciHelper* helper, CHubDevice* hub, CDevice** below, uint8_t port,
                               uint16_t inaccessible, uint8_t target) {
  if (helper == nullptr) return static_cast<RETURN_CODE>(0x90000000u);
  checkkit::HelperCheckLog log(*helper);
  std::optional<DeviceBelowPort> found;
  std::optional<DeviceBelowPort>* out = below != nullptr ? &found : nullptr;
  if (hub == nullptr) return DeviceDetach(log, nullptr, out, port, inaccessible, target);
  // The getter returns the caller's hub every time. The helper can stand in for the chooser too,
  // since DeviceDetach does not select a port.
  const UpstreamLinkServices services = UpstreamServicesOf(*helper, *helper, [hub] { return hub; });
  const RETURN_CODE status = DeviceDetach(log, &services, out, port, inaccessible, target);
  // DeviceBelowPort carries no device pointer, so the device is looked up on the port again. The
  // caller gets null when nothing was found or an argument was refused; after a throw its pointer
  // is unchanged.
  if (below != nullptr) *below = found ? hub->GetDeviceOnPort(port) : nullptr;
  return status;
}
