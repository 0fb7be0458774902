// TD 4.11 and TD 4.14: the bandwidth the controller reports through Get
// Port Bandwidth, idle, with a periodic endpoint and after the endpoint's
// slot is gone, and the secondary (transaction translator) domain of a
// high-speed hub that Configure Endpoint must defend. The sets and the
// value rules are port_bandwidth.h's; this file runs the steps.
#include "hostctl/bandwidth_tests.h"

#include "command_steps.h"

#include "hostctl/access.h"
#include "hostctl/commands.h"
#include "hostctl/contexts.h"
#include "hostctl/device_setup.h"
#include "hostctl/exception.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_bandwidth.h"
#include "hostctl/port_regs.h"
#include "hostctl/port_walk_tests.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace hostctl {

namespace {

namespace rules = bandwidth_rules;
using command_steps::EnableSlotJudged;
using command_steps::FillUnaddedEndpoints;

// Completion codes as xHCI numbers them. The set-up commands must end in 1, while the device
// phases of TD 4.14 expect 8 and 35 as the right answers.
constexpr uint32_t kSuccess = 1;
constexpr uint32_t kBandwidthError = 8;
constexpr uint32_t kSecondaryBandwidthError = 35;

// Get Port Bandwidth is required below xHCI 1.2.
constexpr uint16_t kPortBandwidthOptionalVersion = 0x0120;

// Assertion numbers handed to FailUnlessAssert and FailUnlessAsserts, so that a failed check is
// reported under the rule it breaks.
constexpr uint32_t kAssertPrimaryAndSecondaryFull = 91;
constexpr uint32_t kAssertSecondaryBandwidthError = 90;
constexpr uint32_t kAssertSecondaryDomainRejects = 357;
constexpr uint32_t kAssertNoSecondaryReporting = 358;

// Endpoint Context EP Type values.
constexpr uint32_t kIsochOut = 1;
constexpr uint32_t kIsochIn = 5;

// Ring sizes (TRBs): no ring is filled, so neither is a limit.
// mutants: not limits
constexpr uint32_t kDeviceCheckRing = 16;
constexpr uint32_t kHubDeviceRing = 256;

// The periodic endpoints TD 4.14 asks for: a full-speed isochronous one of
// 1023 bytes a frame, and the largest high-speed one (3 x 1024 bytes a
// microframe), shrunk while the controller answers Bandwidth Error.
constexpr uint32_t kFullSpeedIsochBytes = 1023;
// The Interval field is an exponent over 125 microseconds: 2^3 = 8 microframes make one full-speed
// frame, so the endpoint asks for its 1023 bytes every millisecond.
constexpr uint32_t kFullSpeedIsochInterval = 3;
constexpr uint32_t kHighSpeedIsochPacket = 1024;
// Max Burst Size counts from zero: 2 means three packets a microframe, which makes the first
// payload asked for 1024 * (2 + 1) = 3072 bytes.
constexpr uint32_t kHighSpeedIsochBurst = 2;

void LogPortLines(CXHCIPortRegs& port, const PORT_BANDWIDTH_VALUES& v) {
  LogSuiteFormatted(kLevelInfo, "Port %08x is protocol %d.\n", port.GetPortKey(), port.GetMajorRevision());
  LogSuiteFormatted(kLevelInfo, "    Available Bandwidth: LS[%d] FS[%d] HS[%d] SS[%d] SSP[%d]\n", v.ls, v.fs, v.hs, v.ss,
                    v.ssp);
}

void LogSecondaryLines(CXHCIPortRegs& port, uint32_t ls, uint32_t fs) {
  LogSuiteFormatted(kLevelInfo, "Port %08x is protocol %d.\n", port.GetPortKey(), port.GetMajorRevision());
  LogSuiteFormatted(kLevelInfo, "    Available Secondary Bandwidth: LS[%d] FS[%d]\n", static_cast<int>(ls),
                    static_cast<int>(fs));
}

// The callers shift this value to bit 20 of the Slot Context, where the Speed field is four bits
// wide. A speed above 15 would run into the bits from 24 up.
uint32_t PortSpeedOf(CXHCIPortRegs& port) { return port.GetPortSpeed() & 0xFF; }

// ---------------------------------------------------------------- TD 4.11

// The compliance device on the walk's next port, and that port.
CXHCIPortRegs& NextDevicePort(HOST_CONTROLLER_STATE& state, PortWalkArgument& walk, TEST_STATUS& status) {
  uint32_t key = 0;
  NEXT_PORT_CURSOR cursor{walk.speed, *walk.flags, *walk.lastPort};
  // Or-ed into the caller's status, so that what the connect check reports stays in the final
  // result even when the bandwidth checks after it pass.
  status |= ConnectCheckNextPort(cursor, &key, "a compliance");
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  LogSuiteFormatted(kLevelInfo, "\nDevice is connected on port 0x%08x at %s.\n", key,
                    GetPortSpeedName(PortSpeedOf(*GetPortRegs(map, key, false))));
  return *GetPortRegs(map, key, false);
}

// Ends the test early: no device attached, the controller halted and the
// host state emptied, the walk over.
TEST_STATUS EndWalkEarly(HOST_CONTROLLER_STATE& state, PortWalkArgument& walk, TEST_STATUS status) {
  *walk.flags = 0;
  // Halted before the host state is emptied, because a running controller may still use the rings
  // and contexts that the state holds.
  StopHC();
  HostResetState(state);
  return status;
}

// Steps 1 to 11 of the test: the bandwidth of every port with no device.
// A value when the test ends here.
std::optional<TEST_STATUS> IdleBandwidthSteps(HOST_CONTROLLER_STATE& state, PortWalkArgument& walk,
                                              TEST_STATUS& status) {
  command_steps::BringUp(state, 256, 4, GetMaxDeviceSlots());
  // The event ring of interrupter 0 is set while the controller is still stopped; once it runs it
  // needs a place to post its events.
  InterrupterSetEventRing(GetInterrupter(state, 0), {64});
  StartHC();
  // Having no root port of this speed is not a failure: the walk ends with success and the
  // operator is not asked for a device.
  if (!HostHasExposedRootPorts(state, walk.speed)) {
    LogSuiteText(kLevelInfo, "No root ports for this device speed.  Exiting test.\n");
    return EndWalkEarly(state, walk, TEST_STATUS_SUCCESS);
  }
  // Assigned, not or-ed: from here on status starts from the connect check's result, and
  // NextDevicePort later adds its own bits to it.
  status = ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr) | TEST_STATUS_SUCCESS;
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  LogSuiteText(kLevelInfo, "Testing bandwidth of all port without any device plugged in.\n");

  // Cleared before the new sets are built, so that what IntegratedHubPresent() tells the idle
  // rules below does not come from an earlier test.
  ClearIntegratedHubFlags();
  PortBandwidthSetList list;
  list.push_back(std::make_unique<PORT_BANDWIDTH_SET>());
  // Hub slot 0 stands for the root hub. This set is made by hand, ahead of the hub sets, because
  // its supported flag decides whether the test goes on at all.
  PortBandwidthSetInit(*list.front(), GetMaxPorts(), 0);
  if (!list.front()->supported) {
    // The upper half of the first capability register is the interface version. A register of
    // 0x01100020 gives 0x0110, which is below 0x0120, so missing support is logged as a failure;
    // 0x0120 gets an information line.
    const uint16_t version = static_cast<uint16_t>(CXHCITestSuite::ReadRegister32(kCapabilitySpace, 0) >> 16);
    LogSuiteFormatted(kLevelInfo, "HCI = %xh\n", version);
    if (PortBandwidthRequired(version)) {
      LogSuiteText(kLevelFail, "This version of xHC must support GetPortBandwidth but it does not.  Ending test.\n");
    } else {
      LogSuiteText(kLevelInfo, "This xHC does not support GetPortBandwidth.  Ending test.\n");
    }
    ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
    return EndWalkEarly(state, walk, status);
  }
  // Added after the support check, so no hub is queried on a controller that lacks the command.
  // The root set stays first in the list.
  AppendKnownHubSets(list, map);

  BandwidthJudge& judge = LoggingJudge();
  // Two passes over the same sets, with no new command between them. This one logs every port and
  // judges the USB 2 speeds: absent on USB 3 ports, idle on USB 2 ports. The next pass does the
  // same for the SuperSpeed values, without logging again.
  ForEachSetPort(list, map, [&](const PORT_BANDWIDTH_SET& set, CXHCIPortRegs& port) {
    const PORT_BANDWIDTH_VALUES v = PortBandwidthValues(set, port.GetPortNumber());
    LogPortLines(port, v);
    if (port.GetMajorRevision() == 3) rules::Usb3PortCarriesNoUsb2Speed(judge, v);
    if (port.GetMajorRevision() == 2) rules::IdleUsb2Port(judge, v, IntegratedHubPresent());
  });
  ForEachSetPort(list, map, [&](const PORT_BANDWIDTH_SET& set, CXHCIPortRegs& port) {
    const PORT_BANDWIDTH_VALUES v = PortBandwidthValues(set, port.GetPortNumber());
    if (port.GetMajorRevision() == 2) rules::Usb2PortCarriesNoSuperSpeed(judge, v);
    if (port.GetMajorRevision() == 3) rules::IdleUsb3Port(judge, v, IntegratedHubPresent());
  });
  // An empty result tells the caller to go on: the controller is still running and no slot has
  // been enabled by these steps.
  return std::nullopt;
}

TEST_STATUS GetPortBandwidthTestBody(void* argument) {
  PortWalkArgument& walk = WalkArgumentOf(argument);
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  try {
    // A returned value is final, because EndWalkEarly has already halted the controller and
    // emptied the host state. Asking for a device after that would run against a stopped host.
    if (const std::optional<TEST_STATUS> ended = IdleBandwidthSteps(state, walk, status)) return *ended;
  } catch (const CXHCITestException& failure) {
    // The operator is still asked for the device, so the walk moves on.
    NextDevicePort(state, walk, status);
    // The rethrow passes on the original failure; the bits NextDevicePort has just or-ed into
    // status are dropped with it.
    throw;
  }
  CXHCIPortRegs& port = NextDevicePort(state, walk, status);
  // Runs on the controller the idle steps brought up and started; nothing between them resets it,
  // so the device check relies on that state.
  status |= GetPortBandwidthDeviceCheck(port);
  ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
  return status;
}

// The slot of the device check: addressed, one interrupt OUT endpoint of the
// port speed's packet size configured.
uint8_t ConfigureInterruptEndpoint(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port, uint32_t speed) {
  using namespace context_fields;
  CXHCIEventTrb event;
  const uint8_t slotId = EnableSlotJudged(state, event);
  // The result is not used, but the call has to stand before Address Device: that command writes
  // the slot's output context, which the controller finds through the DCBAA.
  DcbaaGetDeviceContext(*GetDcbaa(state), slotId, state.csz);
  XHCI_CONTEXT_BUFFER& input = *HostGetInputContext(state, slotId, state.csz);

  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(input);
  // The mask keeps the Route String (bits 0 to 19) and bits 24 to 26, and clears Speed and Context
  // Entries. With an empty word, speed 3 gives 0x08300000.
  slot->words[0] = (slot->words[0] & 0x070FFFFFu) | speed << 20 | 1u << 27;  // Speed, Context Entries 1
  slot->Set(slot::kRootHubPortNumber, port.GetRootPortNumber());
  // Full-speed and low-speed devices behind a high-speed hub are reached through its transaction
  // translator, so the slot must name that hub and port. One hub deep, the route string equals the
  // hub's port number; on a root port it is 0.
  if (speed == kSpeedFull || speed == kSpeedLow) {
    slot->Set(slot::kTtHubSlotId, port.GetHubSlotId());
    slot->Set(slot::kTtPortNumber, port.GetRouteString());
  }
  SlotContextWrite(*slot);
  CXHCIEndpointContext* ep0 = InputContextAddEndpoint(input, 1, state.csz);
  // EP Type sits in bits 3 to 5 and CErr in bits 1 and 2. Clearing 0x18 and setting 0x26 leaves
  // binary 100 as the type, whatever it was before.
  ep0->words[1] = (ep0->words[1] & ~0x18u) | 0x26u;  // EP Type 4 (Control), CErr 3
  ep0->Set(endpoint::kMaxPacketSize, GetControlMaxPacketSize(speed));
  ep0->CreateTransferRing({kDeviceCheckRing});
  ep0->Write();
  HostAddressDevice(state, event, slotId, input, 0);
  FailUnless(event.CompletionCode() == kSuccess, "Address Device Command failed.");

  // The flags of the address step are cleared, so that Configure Endpoint is not asked to add the
  // control endpoint a second time. The slot and endpoint 2 are then flagged afresh.
  InputContextClearControlFlags(input);
  slot = InputContextAddSlot(input);
  // Context Entries is the highest endpoint index in use. Endpoint 1 OUT has index 2 * 1 + 0 = 2,
  // the same index as is passed to InputContextAddEndpoint below.
  slot->Set(slot::kContextEntries, 2);
  SlotContextWrite(*slot);
  CXHCIEndpointContext* ep = InputContextAddEndpoint(input, 2, state.csz);
  // Clearing bit 5 and setting bits 3 and 4 gives type binary 011. CErr is left as it is found,
  // unlike on the control endpoint above.
  ep->words[1] = (ep->words[1] & ~0x20u) | 0x18u;  // EP Type 3 (Interrupt OUT)
  // One packet size fills three fields: packet, payload per service interval and average TRB
  // length. The endpoint therefore reserves exactly one packet each interval; changing one field
  // alone would make them disagree.
  const uint16_t packet = GetInterruptMaxPacketSize(speed);
  ep->Set(endpoint::kMaxPacketSize, packet);
  // An exponent again: 2^3 microframes, one millisecond between service times.
  ep->Set(endpoint::kInterval, 3);
  ep->Set(endpoint::kMaxEsitPayloadLo, packet);
  ep->Set(endpoint::kAverageTrbLength, packet);
  ep->CreateTransferRing({kDeviceCheckRing});
  ep->Write();
  HostConfigureEndpoint(state, event, slotId, input, 0);
  FailUnless(event.CompletionCode() == kSuccess, "Configure Endpoint Command failed.");
  return slotId;
}

// ---------------------------------------------------------------- TD 4.14

// The high-speed hub the test uses.
struct HubUnderTest {
  // Zero in these fields means that no hub was found; FindHubUnderTest does not return while one
  // of them is still 0.
  uint8_t slotId = 0;
  uint8_t rootPort = 0;
  uint8_t portCount = 0;
};

// The one hub of the map's known-hub list.
HubUnderTest FindHubUnderTest(PORT_REGS_MAP& map) {
  HubUnderTest hub;
  for (const auto& known : map.hubs) {
    if (!known) continue;
    // Before the first hub both numbers are 0, so the check passes. A second entry finds them
    // filled and fails the test, since the later steps assume a single hub.
    FailUnless(hub.slotId == 0 && hub.rootPort == 0, "More than one removable hub was found.");
    hub = {known->slotId, known->rootPortNumber, known->portCount};
    CXHCIPortRegs* root = GetPortRegs(map, known->rootPortNumber, true);
    // Goes into the log line alone: a hub on a non-removable root port, or one whose root port is
    // not found, is accepted as well.
    const bool removable = root != nullptr && root->IsRemovable();
    LogSuiteFormatted(kLevelInfo, "Found %s hub on slot %d with %d ports\n", removable ? "removable" : "non-removable",
                      hub.slotId, hub.portCount);
  }
  FailUnless(hub.slotId != 0 && hub.rootPort != 0 && hub.portCount != 0, "Failed to find a removable hub.");
  return hub;
}

// Hub ports are keyed by slot in the upper half and port in the lower: slot 3, port 2 is
// 0x00030002. Root ports are looked up by their plain number, so the two ranges do not meet for a
// non-zero slot.
uint32_t HubPortKey(const HubUnderTest& hub, uint32_t port) { return static_cast<uint32_t>(hub.slotId) << 16 | port; }

// The hub's values are read from the list's second set: the one made for
// the hub from the known-hub list.
const PORT_BANDWIDTH_SET& HubSet(const PortBandwidthSetList& list) {
  // Fails the test instead of reading past the end when no hub set was appended to the list.
  ThrowUnless(list.size() >= 2);
  return *list[1];
}

// The controller does not report the secondary domain: the hub's contexts,
// read at the root ports' numbers, must hold no full-speed bandwidth on a
// USB 3 root port.
TEST_STATUS SecondaryReportingUnsupported(HOST_CONTROLLER_STATE& state, PORT_REGS_MAP& map, const HubUnderTest& hub,
                                          TEST_STATUS status) {
  LogSuiteText(kLevelInfo, "xHC does not support Secondary Bandwidth Reporting\n");
  const uint8_t maxPorts = GetMaxPorts();
  // The command is about the hub's ports, but the loop below reads at root port numbers, so the
  // contexts must cover the larger count. With 16 root ports and a 4-port hub they hold 16
  // entries.
  const uint32_t n = std::max<uint32_t>(maxPorts, hub.portCount);
  XHCI_PORT_BANDWIDTH_CONTEXT low, full;
  PortBandwidthContextInit(low, n);
  PortBandwidthContextInit(full, n);
  CXHCIEventTrb event;
  HostGetPortBandwidth(state, event, low, kDevSpeedLow, hub.slotId);
  HostGetPortBandwidth(state, event, full, kDevSpeedFull, hub.slotId);
  for (uint32_t i = 1; i <= maxPorts; ++i) {
    CXHCIPortRegs& port = *GetPortRegs(map, i, false);
    const uint8_t fs = PortBandwidthContextGetPort(full, port.GetPortNumber());
    LogSecondaryLines(port, PortBandwidthContextGetPort(low, port.GetPortNumber()), fs);
    // The full-speed value is judged; the low-speed one is read for the log line alone.
    if (port.GetMajorRevision() == 3) FailUnlessAssert(fs == 0, kAssertNoSecondaryReporting);
  }
  return status;
}

// A device below the hub in a slot of its own, addressed.
struct HubDevice {
  uint8_t slotId = 0;
  uint32_t key = 0;
  uint32_t portNumber = 0;
  // Both pointers lead into contexts obtained through the host state. Nothing here frees them, and
  // they are used again in later phases, so the host state must not be emptied while a HubDevice
  // is in use.
  XHCI_CONTEXT_BUFFER* input = nullptr;
  XHCI_CONTEXT_BUFFER* output = nullptr;
};

HubDevice SetUpHubDevice(HOST_CONTROLLER_STATE& state, const HubUnderTest& hub, uint32_t key) {
  using namespace context_fields;
  CXHCIPortRegs& port = *GetPortRegs(GetPortRegsMap(state), key, false);
  const uint32_t speed = PortSpeedOf(port);
  HubDevice device;
  device.key = key;
  device.portNumber = port.GetPortNumber();
  CXHCIEventTrb event;
  // The slot ID must come first: the output context, the input context and the later commands are
  // all looked up or issued by it.
  device.slotId = EnableSlotJudged(state, event);
  device.output = DcbaaGetDeviceContext(*GetDcbaa(state), device.slotId, state.csz);
  device.input = HostGetInputContext(state, device.slotId, state.csz);

  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(*device.input);
  // Unlike in the TD 4.11 check, the route string is written here too; bits 24 to 26 alone survive
  // the mask. Speed 1 at route string 2 gives 0x08100002 from an empty word.
  slot->words[0] = (slot->words[0] & 0x07000000u) | port.GetRouteString() | speed << 20 | 1u << 27;
  if (speed == kSpeedFull || speed == kSpeedLow) {
    // These two fields tie the device to the translator of the hub under test. They let the
    // controller charge its endpoints to that hub's secondary domain, which is what the phases
    // measure.
    slot->Set(slot::kTtHubSlotId, hub.slotId);
    slot->Set(slot::kTtPortNumber, device.portNumber);
  }
  slot->Set(slot::kRootHubPortNumber, port.GetRootPortNumber());
  SlotContextWrite(*slot);
  InputContextSetUpControlEndpoint(*device.input, speed);
  HostAddressDevice(state, event, device.slotId, *device.input, 0);
  FailUnless(event.CompletionCode() == kSuccess, "Address Device Command with the BSR bit set to 0 failed.");
  return device;
}

// Context Entries of the input Slot Context (A0 set), the control flags cleared first.
void RestartInputContext(XHCI_CONTEXT_BUFFER& input, uint32_t contextEntries) {
  // Without the clearing, endpoints flagged for the previous command would be asked for again, and
  // phase 2 would repeat the request that phase 1 saw refused.
  InputContextClearControlFlags(input);
  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(input);
  slot->Set(context_fields::slot::kContextEntries, contextEntries);
  SlotContextWrite(*slot);
}

void AddIsochEndpoint(XHCI_CONTEXT_BUFFER& input, bool csz, uint32_t dci, uint32_t type, uint32_t packet,
                      uint32_t interval, uint32_t burst, uint32_t payload) {
  using namespace context_fields::endpoint;
  // Packet, burst and payload have to agree: payload = packet * (burst + 1), as in 1023, 0, 1023
  // or 1024, 2, 3072. A new transfer ring is made on every call, also when a refused request is
  // repeated.
  CXHCIEndpointContext* ep = InputContextAddEndpoint(input, dci, csz);
  ep->Set(kEpType, type);
  ep->Set(kMaxPacketSize, packet);
  ep->Set(kMult, 0);
  ep->Set(kInterval, interval);
  ep->Set(kMaxBurstSize, burst);
  ep->Set(kMaxEsitPayloadLo, payload);
  ep->CreateTransferRing({kHubDeviceRing});
  ep->Write();
}

void AddFullSpeedIsoch(XHCI_CONTEXT_BUFFER& input, bool csz, uint32_t dci, uint32_t type) {
  AddIsochEndpoint(input, csz, dci, type, kFullSpeedIsochBytes, kFullSpeedIsochInterval, 0, kFullSpeedIsochBytes);
}

// Hands the completion code back unjudged, because several callers count a bandwidth error as the
// right answer.
uint32_t ConfigureEndpoints(HOST_CONTROLLER_STATE& state, const HubDevice& device) {
  CXHCIEventTrb event;
  HostConfigureEndpoint(state, event, device.slotId, *device.input, 0);
  return event.CompletionCode();
}

// The hub's bandwidth idle: the full share on every USB 2 port, the same on
// all. Returns port 1's full-speed value (the first reference).
uint32_t IdleHubCheck(PORT_REGS_MAP& map, const HubUnderTest& hub, PORT_BANDWIDTH_SET hubSet) {
  LogSuiteFormatted(kLevelInfo, "\nTesting bandwidth of all ports on High Speed Hub in Root port #%0d .\n",
                    hub.rootPort);
  ClearIntegratedHubFlags();
  PortBandwidthSetList list;
  // The caller's set takes the first place so that the one appended for the known hub lands in the
  // second, where HubSet reads. The set is moved in and must not be used by the caller afterwards.
  list.push_back(std::make_unique<PORT_BANDWIDTH_SET>(std::move(hubSet)));
  AppendKnownHubSets(list, map);
  uint32_t reference = 200;
  for (uint32_t p = 1; p <= hub.portCount; ++p) {
    LogSuiteFormatted(kLevelInfo, "for PortNum=%d  HubNumPorts = %d\n", static_cast<int>(p), hub.portCount);
    LogSuiteFormatted(kLevelInfo, "HubSlotID = %d\n", hub.slotId);
    CXHCIPortRegs& port = *GetPortRegs(map, HubPortKey(hub, p), false);
    const PORT_BANDWIDTH_VALUES v = PortBandwidthValues(HubSet(list), port.GetPortNumber());
    LogSecondaryLines(port, v.ls, v.fs);
    // Port 1 comes first in the loop, so the reference is set before any rule uses it. Port 1 is
    // thus compared with its own value and the later ports with port 1's.
    if (p == 1) reference = v.fs;
    if (port.GetMajorRevision() == 2) rules::IdleHubPort(LoggingJudge(), v, IntegratedHubPresent(), reference);
  }
  return reference;
}

// Steps 5, 7 and 10 of the device phases: a new set list, each hub port
// looked up, `each` run on the ports it takes.
void ForEachHubPort(HOST_CONTROLLER_STATE& state, const HubUnderTest& hub,
                    const std::function<void(CXHCIPortRegs&, const PORT_BANDWIDTH_VALUES&)>& each,
                    uint32_t onlyPortNumber = 0) {
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  // The list is made anew on each call, so the values come from the controller's state after the
  // latest Configure Endpoint and not from an earlier phase.
  const PortBandwidthSetList list = MakePortBandwidthSetList(map, hub.portCount, hub.slotId);
  for (uint32_t p = 1; p <= hub.portCount; ++p) {
    CXHCIPortRegs& port = *GetPortRegs(map, HubPortKey(hub, p), false);
    // 0 selects every port, which works because hub ports count from 1. The ports passed over are
    // not logged either.
    if (onlyPortNumber != 0 && port.GetPortNumber() != onlyPortNumber) continue;
    const PORT_BANDWIDTH_VALUES v = PortBandwidthValues(HubSet(list), port.GetPortNumber());
    LogSecondaryLines(port, v.ls, v.fs);
    each(port, v);
  }
}

void LogRejected(const HubUnderTest& hub) {
  LogSuiteText(kLevelInfo,
               "\nxHCI Host correctly rejected the requested configuration because it exceeded the secondary "
               "bandwidth available\n");
  LogSuiteFormatted(kLevelInfo,
                    "\nTesting bandwidth of all ports on High Speed Hub in Root port #%0d to confirm no bandwidth was "
                    "allocated.\n",
                    hub.rootPort);
}

void BusyRuleOnUsb2(CXHCIPortRegs& port, const PORT_BANDWIDTH_VALUES& v) {
  if (port.GetMajorRevision() == 2) rules::BusyHubPort(LoggingJudge(), v, IntegratedHubPresent());
}

// Phases 1 to 4: full-speed devices behind the hub ask for more than its
// translator holds, then a high-speed device fills the primary domain.
void DevicePhases(HOST_CONTROLLER_STATE& state, const HubUnderTest& hub, uint32_t firstReference) {
  const bool csz = state.csz;
  // Phase 1: two 1023-byte isochronous endpoints, refused.
  uint32_t key = 0;
  MultipleConnectCheck(kSpeedTypeFull, 1, &key, "device downstream of hub:  ");
  const HubDevice first = SetUpHubDevice(state, hub, key);
  ContextWords in{}, out{};
  std::memcpy(in, ContextBufferGetSlotContext(*first.input)->words, sizeof in);
  XHCI_SLOT_CONTEXT* written = ContextBufferGetSlotContext(*first.output);
  // The output context is written by the controller, so it is read in again before its words are
  // copied and compared with the input.
  SlotContextRead(*written);
  std::memcpy(out, written->words, sizeof out);
  if (const uint32_t assertion = FirstSlotFieldNotCopied(in, out); assertion != 0) FailUnlessAssert(false, assertion);

  // Context Entries 5 covers both endpoints: index 2 is endpoint 1 OUT and index 5 is endpoint 2
  // IN (2 * 2 + 1). Together they ask for 2046 bytes a frame, while 12 Mbit/s carries at most 1500
  // bytes in a millisecond.
  RestartInputContext(*first.input, 5);
  AddFullSpeedIsoch(*first.input, csz, 2, kIsochOut);
  AddFullSpeedIsoch(*first.input, csz, 5, kIsochIn);
  // The mask repeats the indexes added just above, here 0x24 for 2 and 5, and has to change with
  // them.
  FillUnaddedEndpoints(*first.input, csz, 1u << 2 | 1u << 5);
  // Any other code fails the test, success and the plain Bandwidth Error included: the shortage
  // must be seen in the secondary domain.
  if (ConfigureEndpoints(state, first) != kSecondaryBandwidthError) {
    LogSuiteText(kLevelError, "Configure Endpoint Command did not return Secondardy Bandwidth Error.");
    FailUnlessAsserts(false, kAssertSecondaryBandwidthError, kAssertSecondaryDomainRejects);
  }
  LogRejected(hub);
  uint32_t secondReference = 200;
  ForEachHubPort(state, hub, [&](CXHCIPortRegs& port, const PORT_BANDWIDTH_VALUES& v) {
    if (port.GetPortNumber() == 1) {
      secondReference = v.fs;
      // A refused command must leave nothing reserved, so port 1 has to report exactly the value
      // it had before the request.
      FailUnless(secondReference == firstReference,
                 "Reported bandwidth has changed but shouldn't since the Configure Endpoint Command Failed.");
    }
    if (port.GetMajorRevision() == 2) rules::IdleHubPort(LoggingJudge(), v, IntegratedHubPresent(), secondReference);
  });

  // Phase 2: one of them fits and takes from every hub port's share.
  RestartInputContext(*first.input, 5);
  AddFullSpeedIsoch(*first.input, csz, 2, kIsochOut);
  FillUnaddedEndpoints(*first.input, csz, 1u << 2);
  FailUnless(ConfigureEndpoints(state, first) == kSuccess, " failed.");
  LogSuiteFormatted(kLevelInfo,
                    "\nTesting bandwidth of connected ports on High Speed Hub in Root port #%0d to confirm bandwidth "
                    "was allocated.\n",
                    hub.rootPort);
  uint32_t deviceValue = 200;
  const auto busy = [&](CXHCIPortRegs& port, const PORT_BANDWIDTH_VALUES& v) {
    deviceValue = v.fs;
    // The comparison is strict: an unchanged value would mean that the granted endpoint was not
    // charged to the translator.
    FailUnless(deviceValue < secondReference,
               "Reported bandwidth isn't less than value reported before device was configured.");
    BusyRuleOnUsb2(port, v);
  };
  // Limited to the first device's port, so deviceValue ends up as that port's reading. Phase 3
  // compares the same port with it.
  ForEachHubPort(state, hub, busy, first.portNumber);

  // Phase 3: a second full-speed device finds the translator full.
  uint32_t keys[2] = {};
  MultipleConnectCheck(kSpeedTypeFull, 2, keys, "devices downstream of hub:  ");
  // Both devices are attached now and their order in keys is not relied on: the one whose key
  // differs from the first device's is taken, as the first already has its slot.
  const HubDevice second = SetUpHubDevice(state, hub, keys[0] != first.key ? keys[0] : keys[1]);
  RestartInputContext(*second.input, 5);
  // One 1023-byte endpoint was accepted alone in phase 2. On top of the one still held it makes
  // 2046 bytes a frame again, hence the refusal expected here.
  AddFullSpeedIsoch(*second.input, csz, 3, kIsochIn);
  FillUnaddedEndpoints(*second.input, csz, 1u << 3);
  FailUnless(ConfigureEndpoints(state, second) == kSecondaryBandwidthError,
             "Configure Endpoint Command did not return Secondardy Bandwidth Error.");
  LogRejected(hub);
  // The value from phase 2, with one endpoint held, is the one to keep. The refused request must
  // neither take more nor release what the first device has.
  const uint32_t held = deviceValue;
  ForEachHubPort(
      state, hub,
      [&](CXHCIPortRegs& port, const PORT_BANDWIDTH_VALUES& v) {
        FailUnless(v.fs == held,
                   "Reported bandwidth has changed but shouldn't since the Configure Endpoint Command Failed.");
        BusyRuleOnUsb2(port, v);
      },
      first.portNumber);

  // Phase 4: a high-speed device fills the primary domain; the second
  // full-speed device is refused for one domain or the other.
  MultipleConnectCheck(kSpeedTypeNone, 0, &key, "devices downstream of hub:  ");
  // No slot is disabled before the high-speed device is set up: the first two keep their contexts,
  // and the second's input context is used once more below.
  MultipleConnectCheck(kSpeedTypeHigh, 1, &key, "device downstream of hub:  ");
  const HubDevice third = SetUpHubDevice(state, hub, key);
  uint32_t packet = kHighSpeedIsochPacket;
  uint32_t payload = kHighSpeedIsochPacket * (kHighSpeedIsochBurst + 1);
  // Shrinks the request until it is no longer refused with Bandwidth Error. Each round takes one
  // byte from the packet and three from the payload: 1024 and 3072, then 1023 and 3069. Any other
  // code ends the loop, and so does a payload of 0, reached after 1024 refusals.
  for (;;) {
    RestartInputContext(*third.input, 2);
    AddIsochEndpoint(*third.input, csz, 2, kIsochOut, packet, 0, kHighSpeedIsochBurst, payload);
    if (ConfigureEndpoints(state, third) != kBandwidthError) break;
    --packet;
    payload -= kHighSpeedIsochBurst + 1;
    if (payload == 0) break;
  }
  RestartInputContext(*second.input, 3);
  AddFullSpeedIsoch(*second.input, csz, 3, kIsochIn);
  const uint32_t code = ConfigureEndpoints(state, second);
  // With both domains loaded either refusal is accepted, as the controller may check them in
  // either order. Success fails the test.
  FailUnlessAssert(code == kBandwidthError || code == kSecondaryBandwidthError, kAssertPrimaryAndSecondaryFull);
}

TEST_STATUS SecondaryBandwidthDomainTestBody(void* /*argument*/) {
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  HostInitialize(state);
  // Needs the port map, which is why the host is initialized first. Without an exposed USB 2 root
  // port there is no place for a high-speed hub, and the test ends as a success.
  if (!HasExposedUsb2RootPort(GetPortRegsMap(state))) {
    LogSuiteText(kLevelInfo, "No exposed 2.0 ports to test.  Exiting test.\n");
    return TEST_STATUS_SUCCESS;
  }
  command_steps::StopAndForget(state);
  command_steps::BringUp(state, 256, 4, GetMaxDeviceSlots());
  StartHC();
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  RequireNoDeviceAttached(false);
  // A hub already in the known-hub list is used as it is; the operator is asked for one when that
  // list is empty. FindHubUnderTest then fails if there is still none.
  if (map.hubs.empty()) RequireOneHsHub();
  const HubUnderTest hub = FindHubUnderTest(map);
  // This capability decides which half of the test runs: without it the hub's values are read at
  // the root port numbers and the device phases are skipped.
  if (!IsStoppedShortPacketCapable()) return SecondaryReportingUnsupported(state, map, hub, status);

  PORT_BANDWIDTH_SET hubSet;
  // Made for the hub's own slot, since its ports are the ones measured. The supported flag is
  // checked before the set is moved into IdleHubCheck.
  PortBandwidthSetInit(hubSet, hub.portCount, hub.slotId);
  if (!hubSet.supported) {
    LogSuiteText(kLevelInfo, "This xHC does not support GetPortBandwidth.  Exiting Test.\n");
    command_steps::StopAndForget(state);
    ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
    return status;
  }
  const uint32_t firstReference = IdleHubCheck(map, hub, std::move(hubSet));
  DevicePhases(state, hub, firstReference);

  // The host is stopped before the operator is asked to unplug, so the removal does not reach a
  // running test.
  command_steps::StopAndForget(state);
  ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
  return status;
}

// The Slot Context fields an Address Device copies, in the order judged.
struct CopiedField {
  TrbField field;
  uint32_t assertion;
};
// The order decides what is reported when several fields differ: with a wrong speed and a wrong
// translator slot the result is 702, not 707.
constexpr CopiedField kCopiedSlotFields[] = {
    {context_fields::slot::kRouteString, 701},       {context_fields::slot::kSpeed, 702},
    {context_fields::slot::kMtt, 703},               {context_fields::slot::kRootHubPortNumber, 706},
    {context_fields::slot::kTtHubSlotId, 707},       {context_fields::slot::kTtPortNumber, 708},
    {context_fields::slot::kInterrupterTarget, 709},
};

}  // namespace

// The limit itself is excluded: 0x0110 gives true, 0x0120 gives false.
bool PortBandwidthRequired(uint16_t hciVersion) { return hciVersion < kPortBandwidthOptionalVersion; }

// Compares field by field, so bits outside the table, such as Context Entries, may differ. 0 means
// that all listed fields match, hence no entry may use 0 as its assertion number.
uint32_t FirstSlotFieldNotCopied(const ContextWords& input, const ContextWords& output) {
  for (const CopiedField& each : kCopiedSlotFields)
    if (ContextField(input, each.field) != ContextField(output, each.field)) return each.assertion;
  return 0;
}

TEST_STATUS GetPortBandwidthDeviceCheck(CXHCIPortRegs& port) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  const uint32_t speed = PortSpeedOf(port);
  LogSuiteFormatted(kLevelInfo, "\nTesting port 0x%08x %s\n", port.GetPortKey(), GetPortSpeedName(speed));
  LogSuiteText(kLevelInfo, "Enabling slot, addressing device and configuring interrupt endpoint.\n");
  const uint8_t slotId = ConfigureInterruptEndpoint(state, port, speed);

  PORT_REGS_MAP& map = GetPortRegsMap(state);
  // Made after the endpoint was configured, so the values read here already include its share.
  const PortBandwidthSetList list = MakePortBandwidthSetList(map, GetMaxPorts(), 0);
  LogSuiteText(kLevelInfo, "Checking available bandwidth on all ports.\n");
  BandwidthJudge& judge = LoggingJudge();
  ForEachSetPort(list, map, [&](const PORT_BANDWIDTH_SET& set, CXHCIPortRegs& each) {
    const PORT_BANDWIDTH_VALUES v = PortBandwidthValues(set, each.GetPortNumber());
    LogPortLines(each, v);
    if (each.GetMajorRevision() == 3) rules::Usb3PortCarriesNoUsb2Speed(judge, v);
    // Judged with the integrated flags of the port's own set, whereas the idle and freed rules ask
    // IntegratedHubPresent() for the whole list.
    if (each.GetMajorRevision() == 2) rules::ConfiguredUsb2Port(judge, v, PortSpeedOf(each), set.integrated);
  });
  ForEachSetPort(list, map, [&](const PORT_BANDWIDTH_SET& set, CXHCIPortRegs& each) {
    const PORT_BANDWIDTH_VALUES v = PortBandwidthValues(set, each.GetPortNumber());
    if (each.GetMajorRevision() == 2) rules::Usb2PortCarriesNoSuperSpeed(judge, v);
    if (each.GetMajorRevision() == 3) rules::ConfiguredUsb3Port(judge, v, PortSpeedOf(each), set.integrated);
  });

  LogSuiteText(kLevelInfo, "\nDisabling the slot.\n");
  CXHCIEventTrb event;
  HostDisableSlot(state, event, slotId);
  FailUnless(event.CompletionCode() == kSuccess, "Disable Slot Command failed.");
  // The sets still hold the values from before the slot was disabled. They are read again here;
  // otherwise the freed rules would judge the old numbers.
  for (const auto& set : list) GetPortBandwidthAllSpeeds(*set);
  ForEachSetPort(list, map, [&](const PORT_BANDWIDTH_SET& set, CXHCIPortRegs& each) {
    const PORT_BANDWIDTH_VALUES v = PortBandwidthValues(set, each.GetPortNumber());
    LogPortLines(each, v);
    // Sets with an integrated SuperSpeed hub are left out of this rule now, although the pass
    // before the slot was disabled applied it to them as well.
    if (each.GetMajorRevision() == 3 && !set.integrated.ss) rules::Usb3PortCarriesNoUsb2Speed(judge, v);
    if (each.GetMajorRevision() == 2) rules::FreedUsb2Port(judge, v, IntegratedHubPresent());
  });
  ForEachSetPort(list, map, [&](const PORT_BANDWIDTH_SET& set, CXHCIPortRegs& each) {
    const PORT_BANDWIDTH_VALUES v = PortBandwidthValues(set, each.GetPortNumber());
    if (each.GetMajorRevision() == 2) rules::Usb2PortCarriesNoSuperSpeed(judge, v);
    if (each.GetMajorRevision() == 3) rules::FreedUsb3Port(judge, v, IntegratedHubPresent());
  });
  return TEST_STATUS_SUCCESS;
}

}  // namespace hostctl

TEST_STATUS TD_4_11_GetPortBandwidthCommandTest(CXHCITestSuite* suite, uint8_t* flags, uint32_t* lastPort,
                                                SPEED_TYPE speed) {
  // flags and lastPort belong to the caller and carry the walk from one port to the next; the body
  // clears flags when the walk must end early.
  return hostctl::RunPortWalkTest(suite, "TD.4.11 Get Port Bandwidth Command Test", hostctl::GetPortBandwidthTestBody,
                                  speed, flags, lastPort);
}

TEST_STATUS TD_4_14_SecondaryBandwidthDomainTest(CXHCITestSuite* suite) {
  // The body ignores its argument, so none is passed.
  return RunXhciTest(suite, "TD.4.14 Secondary Bandwidth Domain Test", hostctl::SecondaryBandwidthDomainTestBody,
                     nullptr);
}
