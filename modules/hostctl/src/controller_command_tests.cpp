// TD 4.09, TD 4.10 and TD 4.12: Negotiate Bandwidth with the Bandwidth
// Request Events of the other slots of the port, per interrupter target;
// Set Latency Tolerance Value for every BELT value from 0x400 on; Force
// Header of an LMP, a TP and a DPH on each exposed SuperSpeed root port.
// The rules that judge the completions and steer the slot loop are plain
// functions at the end of the file.
#include "hostctl/controller_command_tests.h"

#include "command_steps.h"
#include "register_layout.h"
#include "ring_steps.h"

#include "hostctl/access.h"
#include "hostctl/commands.h"
#include "hostctl/contexts.h"
#include "hostctl/device_setup.h"
#include "hostctl/exception.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/port_walk_tests.h"
#include "hostctl/runner.h"
#include "hostctl/slot_command_tests.h"
#include "hostctl/suite.h"

#include <benchcore/UIUpdate.h>

#include <optional>
#include <vector>

namespace hostctl {

namespace {

using namespace command_steps;
namespace sc = context_fields::slot;
namespace ep = context_fields::endpoint;

// Completion codes.
using completion_code::kSuccess;
using completion_code::kResourceError;
using completion_code::kBandwidthError;
using completion_code::kSecondaryBandwidthError;

// Command TRB types.
constexpr uint32_t kSetLtvCommand = 20;
constexpr uint32_t kForceHeaderCommand = 22;

// HCCPARAMS1 and the flags read there.
constexpr uint32_t kHccParams1 = 0x10;
// Bits 1 and 6 of HCCPARAMS1 report Bandwidth Negotiation and Latency Tolerance Messaging. A test
// whose bit is clear is skipped and does not fail.
constexpr uint32_t kBnc = 1u << 1;
constexpr uint32_t kLtc = 1u << 6;
constexpr uint32_t kInte = 1u << 2;  // USBCMD

// Numbers the judging functions put into a CommandFinding and EnforceFinding reports. 0 is not
// free for use here, since it means a failure without a number.
constexpr uint32_t kAssertSuccessCode = 54;
constexpr uint32_t kAssertBandwidthRequestsGenerated = 152;
constexpr uint32_t kAssertCandidateSlotId = 153;
constexpr uint32_t kAssertBandwidthRequestSuccess = 154;
constexpr uint32_t kAssertForceHeaderSlotId = 161;
constexpr uint32_t kAssertBandwidthRequestTarget = 203;
constexpr uint32_t kAssertNegotiateBandwidthSupported = 287;
constexpr uint32_t kAssertSetLtvSupported = 288;
constexpr uint32_t kAssertSlotIdZero = 743;
constexpr uint32_t kAssertCompletionParameter = 744;

// Rings and endpoints of the bodies (TRBs).
constexpr uint32_t kNegotiateEventRing = 256;
constexpr uint32_t kNegotiateCommandRing = 4;
constexpr uint32_t kSlotEndpointRing = 16;
constexpr uint32_t kLtvEventRing = 8;
constexpr uint32_t kLtvCommandRing = 4;
constexpr uint32_t kForceHeaderRing = 12;

constexpr uint32_t kControlEpType = 4;
constexpr uint32_t kInterruptOutEpType = 3;
constexpr uint32_t kControlErrorCount = 3;
// The interval is an exponent over 125 microseconds: 2^3 * 125 us is a service interval of 1 ms.
constexpr uint32_t kInterruptInterval = 3;
// A DCI is twice the endpoint number plus 1 for IN, so 2 is endpoint 1 OUT.
constexpr uint32_t kInterruptDci = 2;

constexpr uint32_t kLtvWaitMs = 100;
// The low ten bits of each base are zero, which leaves room for the 1024 values that BeltValue
// puts there.
constexpr uint32_t kBeltBases[] = {0x400, 0x800, 0xC00};
constexpr uint32_t kBeltPerPass = 1024;

// Name for the log, packet type for word 0 of the command, and whether a slot has to be enabled
// while the packet is sent.
constexpr ForceHeaderPacket kForceHeaderPackets[] = {{"LMP", 0, false}, {"TP", 4, false}, {"DPH", 8, true}};

constexpr RETURN_CODE kRunAborted = static_cast<RETURN_CODE>(0x90000000u);

// Called once per interrupter target and once per BELT pass, so an operator's abort takes effect
// between these steps and not within one.
void ThrowOnOperatorAbort() {
  if (CUIUpdate::DoUpdate(false, true) == kRunAborted) throw CXHCITestException(kLevelAbort);
}

uint32_t ReadHccParams1() { return CXHCITestSuite::ReadRegister32(kCapabilitySpace, kHccParams1); }

// Builds a failed finding. With assertion 0 the text alone is reported, or a plain failure if
// there is no text either.
CommandFinding Failure(uint32_t assertion, const char* text = nullptr, uint32_t also = 0) {
  CommandFinding finding;
  finding.failed = true;
  finding.text = text;
  finding.assertion = assertion;
  finding.alsoAssertion = also;
  return finding;
}

// ---------------------------------------------------------------- TD 4.09

// The slots of one interrupter target: all enabled ones in order, the
// first, and the candidates (every other one) by slot id.
struct TargetSlots {
  std::vector<uint8_t> enabled;
  uint8_t first = 0;
  // Kept as a set because the judge takes a slot out once it has answered; a second answer then
  // stands out.
  std::set<uint8_t> candidates;
};

// What the slot loop of every target shares.
struct NegotiateRun {
  HOST_CONTROLLER_STATE& state;
  CXHCIPortRegs& port;
  uint32_t portSpeed;
  bool nonRemovableRootPorts;
  uint32_t embeddedDevicePorts;
  uint32_t maxSlots;
};

// The slot's Device Context and Input Context: the Slot Context of the
// device's port aimed at `target`, the default control endpoint.
XHCI_CONTEXT_BUFFER& PrepareTargetSlot(NegotiateRun& run, uint8_t slotId, uint32_t target) {
  XHCI_CONTEXT_BUFFER* input = HostGetInputContext(run.state, slotId, run.state.csz);
  // Throws if the slot still has a device context. A slot ID that the controller hands out again
  // for the next target therefore needs FreeSlots to have run.
  DcbaaGetDeviceContext(*GetDcbaa(run.state), slotId, run.state.csz);
  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(*input);
  slot->Set(sc::kRouteString, run.port.GetRouteString());
  slot->Set(sc::kSpeed, run.portSpeed);
  // Only full and low speed devices are reached through a transaction translator, so the TT fields
  // are left alone for other speeds.
  if (run.portSpeed == kSpeedFull || run.portSpeed == kSpeedLow) {
    slot->Set(sc::kTtHubSlotId, run.port.GetHubSlotId());
    slot->Set(sc::kTtPortNumber, run.port.GetRouteString());
  }
  // Context Entries names the last valid context, here DCI 1, the default control endpoint.
  slot->Set(sc::kContextEntries, 1);
  slot->Set(sc::kInterrupterTarget, target);
  slot->Set(sc::kRootHubPortNumber, run.port.GetRootPortNumber());
  SlotContextWrite(*slot);
  CXHCIEndpointContext* ep0 = InputContextAddEndpoint(*input, 1, run.state.csz);
  ep0->Set(ep::kEpType, kControlEpType);
  ep0->Set(ep::kCErr, kControlErrorCount);
  ep0->Set(ep::kMaxPacketSize, GetControlMaxPacketSize(run.portSpeed));
  ep0->CreateTransferRing({kSlotEndpointRing});
  // Set changes only the copy held by the object. Write comes last so that all settings of the
  // endpoint reach the input context.
  ep0->Write();
  return *input;
}

// A candidate's periodic endpoint: interrupt OUT at DCI 2, one packet of
// the speed's interrupt size per service interval.
void AddInterruptEndpoint(NegotiateRun& run, XHCI_CONTEXT_BUFFER& input) {
  // The add flags for the slot and DCI 1 are still set from Address Device. After clearing them,
  // this function sets flags 0 and 2, or 0x5, so Configure Endpoint does not take in the control
  // endpoint again.
  InputContextClearControlFlags(input);
  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(input);
  // Raised from 1 to 2, since the interrupt endpoint is now the last valid context.
  slot->Set(sc::kContextEntries, kInterruptDci);
  SlotContextWrite(*slot);
  const uint16_t packet = GetInterruptMaxPacketSize(run.portSpeed);
  CXHCIEndpointContext* e = InputContextAddEndpoint(input, kInterruptDci, run.state.csz);
  e->Set(ep::kEpType, kInterruptOutEpType);
  e->Set(ep::kMaxPacketSize, packet);
  // One packet per interval makes the payload of an interval, the average TRB length and the
  // packet size the same number.
  e->Set(ep::kMaxEsitPayloadLo, packet);
  e->Set(ep::kAverageTrbLength, packet);
  e->Set(ep::kInterval, kInterruptInterval);
  e->CreateTransferRing({kSlotEndpointRing});
  e->Write();
}

// Slots for the one device, aimed at `target`, until the controller runs
// out of slots or bandwidth; the port is reset between two slots.
void FillSlots(NegotiateRun& run, uint32_t target, TargetSlots& slots) {
  // Each round enables a slot, addresses the device through it and, except in the first round,
  // adds the interrupt endpoint. Running out of resources or bandwidth is the expected end and
  // returns normally; other error codes fail the test.
  for (;;) {
    CXHCIEventTrb event;
    const uint8_t slotId = EnableSlotJudged(run.state, event);
    LogSuiteFormatted(kLevelInfo, "Loop:  SlotID = %d\n", static_cast<int>(slotId));
    // Recorded before the slot is addressed, so the slot whose command ends the loop is freed by
    // FreeSlots as well. Its contexts exist by then, as PrepareTargetSlot runs before each of the
    // returns.
    slots.enabled.push_back(slotId);
    const bool first = slots.enabled.size() == 1;
    if (first)
      slots.first = slotId;
    else
      slots.candidates.insert(slotId);
    XHCI_CONTEXT_BUFFER& input = PrepareTargetSlot(run, slotId, target);

    HostAddressDevice(run.state, event, slotId, input, 0);
    const SlotLoopStep addressed = AddressDeviceStep(event.CompletionCode());
    if (addressed == SlotLoopStep::Leave) {
      LogInfoText("CompletionCode == TrbResourceError, assuming host does not support MaxSlots at single speed\n");
      return;
    }
    if (addressed == SlotLoopStep::Fail) {
      LogSuiteFormatted(kLevelError, "CompletionCode = %d\n", static_cast<int>(event.CompletionCode()));
      FailUnless(false, "Address Device Command failed.");
    }

    // The first slot keeps only its control endpoint and is the one that later issues Negotiate
    // Bandwidth. The others take periodic bandwidth, so they are the ones expected to receive
    // requests.
    if (!first) {
      AddInterruptEndpoint(run, input);
      HostConfigureEndpoint(run.state, event, slotId, input, 0);
      const SlotLoopStep configured = ConfigureEndpointStep(event.CompletionCode(), run.nonRemovableRootPorts);
      if (configured == SlotLoopStep::Leave) return;
      FailUnless(configured == SlotLoopStep::GoOn, "Configure Endpoint Command failed.");
      const uint32_t used = static_cast<uint32_t>(slots.enabled.size());
      // With 32 slots and 2 embedded device ports the loop stops at 30 enabled slots.
      if (SlotsUsedUp(used, run.maxSlots, run.embeddedDevicePorts)) {
        LogSuiteFormatted(kLevelInfo, "Breaking out of loop because Slots(%d) = MaxSlots(%d) - EmbeddedDevicePortList(%d)\n",
                          static_cast<int>(used), static_cast<int>(run.maxSlots),
                          static_cast<int>(run.embeddedDevicePorts));
        return;
      }
    }
    // The reset returns the device to its default state with address 0, so the next slot can
    // address the same device anew.
    run.port.ResetPort();
  }
}

// Every slot of the target disabled (the completion is not judged) and its
// contexts freed.
void FreeSlots(NegotiateRun& run, const TargetSlots& slots) {
  for (const uint8_t slotId : slots.enabled) {
    CXHCIEventTrb event;
    // The slot is disabled before its contexts are freed, because the controller may use them as
    // long as the slot is enabled.
    HostDisableSlot(run.state, event, slotId);
    DcbaaFreeDeviceContext(*GetDcbaa(run.state), slotId);
    HostFreeInputContext(run.state, slotId);
  }
}

// Runs one full round for a target: fill the slots, negotiate on behalf of the first one, judge
// the events, free everything. A failed judgement throws, so the clean-up and the reset are
// reached only after a good round.
void NegotiateForTarget(NegotiateRun& run, uint32_t target) {
  LogSuiteFormatted(kLevelInfo, "InterrupterTarget = %d\n", static_cast<int>(target));
  ThrowOnOperatorAbort();
  TargetSlots slots;
  FillSlots(run, target, slots);
  CXHCIEventTrb completion;
  std::vector<CXHCIEventTrb> requests;
  HostNegotiateBandwidth(run.state, completion, slots.first, &requests);
  EnforceFinding(JudgeNegotiateBandwidth(completion, requests, slots.candidates, target));
  FreeSlots(run, slots);
  // FillSlots addresses its first slot without a reset of its own, so the port is left reset for
  // the next target.
  run.port.ResetPort();
}

// Interrupters 1 to MaxIntrs - 1 get event rings of their own.
void ArmSecondaryInterrupters(HOST_CONTROLLER_STATE& state, uint32_t interrupters) {
  // Starts at 1 because interrupter 0 already has the primary event ring. With 4 interrupters,
  // numbers 1 to 3 are set up.
  for (uint32_t n = 1; n < interrupters; ++n) {
    InterrupterSetEventRing(GetInterrupter(state, n), {kNegotiateEventRing});
    ring_steps::EnableInterrupterInterrupt(n);
  }
  // Read first and written back with one bit added. Writing the flag alone would clear the Run bit
  // and stop the controller.
  const uint32_t usbcmd = CXHCITestSuite::ReadRegister32(kOperationalSpace, layout::kUsbCmd);
  CXHCITestSuite::WriteRegister32(kOperationalSpace, layout::kUsbCmd, usbcmd | kInte);
}

// Checks support before touching the controller, so a skipped test leaves it as it was. Slots and
// rings are set up while the controller is stopped, then the device is connected and every
// interrupter, the primary one included, gets its round of NegotiateForTarget.
TEST_STATUS NegotiateBandwidthTestBody(void* argument) {
  const SPEED_TYPE speed = static_cast<const SpeedArgument*>(argument)->speed;
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  if ((ReadHccParams1() & kBnc) == 0) {
    LogInfoText("The xHC does not support bandwidth negotiation.\n");
    LogInfoText("This test is skipped.\n");
    return TEST_STATUS_SUCCESS;
  }
  ResetHC();
  const uint8_t maxSlots = GetMaxDeviceSlots();
  HostConfigureSlots(state, maxSlots, state.scratchpadCount);
  CXHCIEventRing* primary = HostSetUpPrimaryEventRing(state, {kNegotiateEventRing}, true);
  CreateCommandRing(state, {kNegotiateCommandRing});
  StartHC();
  if (!HostHasExposedRootPorts(state, speed)) {
    LogInfoText("No root ports for this device speed.  Exiting test.\n");
    StopAndForget(state);
    return TEST_STATUS_SUCCESS;
  }
  uint32_t portKey = 0;
  const TEST_STATUS status = ConnectCheck(speed, false, &portKey, 0, nullptr) | TEST_STATUS_SUCCESS;

  PORT_REGS_MAP& map = GetPortRegsMap(state);
  const std::vector<int32_t> embedded = NonRemovableRootPorts(map);
  // Events from ports with built-in devices are taken off the primary ring first, so they do not
  // turn up among the events of the commands that follow.
  DiscardIntegratedDevicePortEvents(*primary, GetInterrupter(state, 0), embedded);
  const bool nonRemovable = HasNonRemovableRootPorts(map);
  CXHCIPortRegs& port = *GetPortRegs(map, portKey, false);
  // Only the low 8 bits of the port speed value are kept for the contexts. The number of embedded
  // ports later limits how many slots are filled.
  NegotiateRun run{state, port, port.GetPortSpeed() & 0xFFu, nonRemovable, static_cast<uint32_t>(embedded.size()),
                   maxSlots};

  const uint32_t interrupters = GetMaxInterrupters();
  ArmSecondaryInterrupters(state, interrupters);
  for (uint32_t target = 0; target < interrupters; ++target) NegotiateForTarget(run, target);
  return status;
}

// ---------------------------------------------------------------- TD 4.10

TEST_STATUS SetLtvTestBody(void* /*argument*/) {
  const uint16_t version = GetHciVersion();
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  BringUp(state, kLtvEventRing, kLtvCommandRing, GetMaxDeviceSlots());
  StartHC();
  const TEST_STATUS status = ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr) | TEST_STATUS_SUCCESS;
  // Asked only after the device is connected, so a skipped test still returns the status of
  // ConnectCheck.
  if ((ReadHccParams1() & kLtc) == 0) {
    LogInfoText("The xHC doesn't support Latency Tolerance Messaging (LTM).\n");
    LogInfoText("This test is skipped.\n");
    return status;
  }
  // Three passes of 1024 commands cover each value from 0x400 to 0xFFF once, 3072 in all.
  for (uint32_t pass = 0; pass < std::size(kBeltBases); ++pass) {
    LogSuiteFormatted(kLevelInfo, "%d/3 executing.\n", static_cast<int>(pass + 1));
    ThrowOnOperatorAbort();
    for (uint32_t index = 0; index < kBeltPerPass; ++index) {
      CXHCICommandTrb command(kSetLtvCommand);
      // The BELT value goes into word 3 from bit 16 up: 0x400 becomes 0x04000000. ORing keeps what
      // the constructor put in the word.
      command.words[3] |= BeltValue(pass, index) << 16;
      CXHCIEventTrb event;
      HostExecuteCommand(state, event, command, kLtvWaitMs);
      const CommandFinding finding = JudgeSetLtvCompletion(event, version);
      // Logged before the finding is enforced, because EnforceFinding throws on a failure and the
      // warning would be lost.
      if (finding.slotIdWarning)
        LogSuiteFormatted(kLevelWarning, "Warning:  Slot ID on command completion should be 0.  SlotID=%d\n",
                          static_cast<int>(EventSlotId(event)));
      EnforceFinding(finding);
    }
  }
  return status;
}

// ---------------------------------------------------------------- TD 4.12

// A slot enabled for the port's device, its contexts filled as for
// addressing, but never addressed.
uint8_t EnableUnaddressedSlot(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port) {
  CXHCIEventTrb event;
  const uint8_t slotId = EnableSlotJudged(state, event);
  // The device context comes into being together with its table entry, although no Address Device
  // command follows.
  DcbaaGetDeviceContext(*GetDcbaa(state), slotId, state.csz);
  XHCI_CONTEXT_BUFFER* input = HostGetInputContext(state, slotId, state.csz);
  const uint32_t portSpeed = port.GetPortSpeed() & 0xFFu;
  InputContextSetUpSlot(*input, port, portSpeed);
  InputContextSetUpControlEndpoint(*input, portSpeed);
  return slotId;
}

void ReleaseUnaddressedSlot(HOST_CONTROLLER_STATE& state, uint8_t slotId) {
  CXHCIEventTrb event;
  HostDisableSlot(state, event, slotId);
  // Unlike FreeSlots, this judges the completion and throws before the contexts are freed if the
  // slot could not be disabled.
  FailUnless(event.CompletionCode() == kSuccess, "Disable Slot Command failed.");
  HostFreeInputContext(state, slotId);
  DcbaaFreeDeviceContext(*GetDcbaa(state), slotId);
}

TEST_STATUS ForceHeaders(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port) {
  const uint16_t version = GetHciVersion();
  for (const ForceHeaderPacket& packet : kForceHeaderPackets) {
    // Slot 0 is only a placeholder for packets sent without a slot; it is not released below.
    const uint8_t slotId = packet.withSlot ? EnableUnaddressedSlot(state, port) : 0;
    LogSuiteFormatted(kLevelInfo, "Sending %s Force Header packet:  0x%x  0x%x  0x%x", packet.name, packet.type, 0u, 0u);
    CXHCICommandTrb command(kForceHeaderCommand);
    command.words[0] = packet.type;
    // The root port number fills the top 8 bits of word 3: port 3 adds 0x03000000.
    command.words[3] |= (port.GetPortNumber() & 0xFFu) << 24;
    CXHCIEventTrb event;
    HostExecuteCommand(state, event, command, kCommandTimeoutMs);
    event.Dump(kLevelInfo);
    // The event is dumped before it is judged, so the log shows it even when the finding ends the
    // test.
    EnforceFinding(JudgeForceHeaderCompletion(event, version));
    if (packet.withSlot) ReleaseUnaddressedSlot(state, slotId);
  }
  return TEST_STATUS_SUCCESS;
}

TEST_STATUS ForceHeaderTestBody(void* argument) {
  PortWalkArgument& walk = WalkArgumentOf(argument);
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  // A bring-up failure is held until the operator has been asked for the
  // device on the next port, so the walk moves on past this port.
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  // Empty as long as bring-up succeeds. A caught failure is kept here as a status and thrown again
  // further down.
  std::optional<TEST_STATUS> held;
  try {
    BringUp(state, kForceHeaderRing, kForceHeaderRing, GetMaxDeviceSlots(), command_steps::CommandRing::AfterSlots);
    StartHC();
    status = ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr) | TEST_STATUS_SUCCESS;
  } catch (const CXHCITestException& failure) {
    held = StatusOfCaughtFailure(CurrentSuite(), failure);
  }
  if (!HostHasExposedRootPorts(state, kSpeedTypeSuper)) return status;
  uint32_t portKey = 0;
  NEXT_PORT_CURSOR cursor{kSpeedTypeSuper, *walk.flags, *walk.lastPort};
  status |= ConnectCheckNextPort(cursor, &portKey, nullptr);
  // Thrown after ConnectCheckNextPort has run, but before ForceHeaders, which needs a controller
  // that came up properly.
  if (held) throw CXHCITestException(*held);
  CXHCIPortRegs* port = GetPortRegs(GetPortRegsMap(state), portKey, false);
  return status | ForceHeaders(state, *port);
}

}  // namespace

// ---------------------------------------------------------------- the rules

void EnforceFinding(const CommandFinding& finding) {
  // A finding that carries only the slot ID warning is not a failure and returns here; the caller
  // logs the warning itself.
  if (!finding.failed) return;
  // Without a number the text is reported if there is one, and otherwise the failure is raised
  // without a message.
  if (finding.assertion == 0) {
    if (finding.text != nullptr) FailUnless(false, finding.text);
    ThrowUnless(false);
  }
  // When two assertions cover the same fault both numbers are reported, and the text of the
  // finding is not used.
  if (finding.alsoAssertion != 0) FailUnlessAsserts(false, finding.assertion, finding.alsoAssertion);
  FailUnlessAssert(false, finding.assertion, finding.text);
}

// Resource Error means that the controller has no room for another slot, which ends the filling
// but is no fault.
SlotLoopStep AddressDeviceStep(uint32_t completionCode) {
  if (completionCode == kSuccess) return SlotLoopStep::GoOn;
  if (completionCode == kResourceError) return SlotLoopStep::Leave;
  return SlotLoopStep::Fail;
}

// Bandwidth Error is the state the test is after. Secondary Bandwidth Error counts the same only
// when there are non-removable root ports; without them it is a failure.
SlotLoopStep ConfigureEndpointStep(uint32_t completionCode, bool nonRemovableRootPorts) {
  if (completionCode == kSuccess) return SlotLoopStep::GoOn;
  if (completionCode == kBandwidthError) return SlotLoopStep::Leave;
  if (completionCode == kSecondaryBandwidthError && nonRemovableRootPorts) return SlotLoopStep::Leave;
  return SlotLoopStep::Fail;
}

bool SlotsUsedUp(uint32_t enabledSlots, uint32_t maxSlots, uint32_t embeddedDevicePorts) {
  // Computed in signed 64 bits so that more embedded ports than slots gives a negative number,
  // which no count equals: 2 - 3 is -1 and does not wrap to a huge limit.
  return static_cast<int64_t>(enabledSlots) == static_cast<int64_t>(maxSlots) - embeddedDevicePorts;
}

// Takes the candidates by value, so striking slots off leaves the caller's set alone. At least one
// request must have come, but candidates that sent none are accepted.
CommandFinding JudgeNegotiateBandwidth(const CXHCIEventTrb& completion, std::span<const CXHCIEventTrb> requests,
                                       std::set<uint8_t> candidates, uint32_t interrupterTarget) {
  if (completion.CompletionCode() != kSuccess) return Failure(kAssertNegotiateBandwidthSupported);
  if (requests.empty()) return Failure(kAssertBandwidthRequestsGenerated);
  for (const CXHCIEventTrb& request : requests) {
    if (request.Type() != kTrbBandwidthRequestEvent) return Failure(0);
    const uint8_t slotId = EventSlotId(request);
    // A slot answered once already is no candidate any more.
    if (candidates.erase(slotId) == 0) return Failure(kAssertCandidateSlotId);
    if (request.CompletionCode() != kSuccess) return Failure(kAssertBandwidthRequestSuccess);
    if (request.interrupter != interrupterTarget) return Failure(kAssertBandwidthRequestTarget);
  }
  return {};
}

// Pass 1 with index 5 gives 0x805, and pass 2 with index 1023 gives 0xFFF. Larger arguments wrap
// around instead of spilling into other bits.
uint32_t BeltValue(uint32_t pass, uint32_t index) { return kBeltBases[pass % 3] | (index & (kBeltPerPass - 1)); }

CommandFinding JudgeSetLtvCompletion(const CXHCIEventTrb& event, uint16_t hciVersion) {
  if (event.CompletionCode() != kSuccess) return Failure(kAssertSetLtvSupported);
  if (!IsCompletionEvent(event)) return Failure(0);
  CommandFinding finding;
  // A nonzero slot ID is only a warning for this command, while JudgeForceHeaderCompletion treats
  // it as a failure.
  finding.slotIdWarning = EventSlotId(event) != 0;
  // Whether a nonzero completion parameter counts depends on the interface version the controller
  // reports.
  if (CompletionParameterJudged(hciVersion) && CompletionParameter(event) != 0) {
    finding.failed = true;
    finding.assertion = kAssertCompletionParameter;
  }
  return finding;
}

// The span refers to a constant array with static lifetime, so it stays valid for the whole run.
std::span<const ForceHeaderPacket> ForceHeaderPackets() { return kForceHeaderPackets; }

// The checks stop at the first fault, so the completion code is reported ahead of a wrong slot ID,
// and that ahead of a nonzero parameter.
CommandFinding JudgeForceHeaderCompletion(const CXHCIEventTrb& event, uint16_t hciVersion) {
  if (event.CompletionCode() != kSuccess) return Failure(kAssertSuccessCode, "Completion Code isn't Success.");
  if (!IsCompletionEvent(event)) return Failure(0);
  if (EventSlotId(event) != 0) return Failure(kAssertForceHeaderSlotId, nullptr, kAssertSlotIdZero);
  if (CompletionParameterJudged(hciVersion) && CompletionParameter(event) != 0)
    return Failure(kAssertCompletionParameter);
  return {};
}

}  // namespace hostctl

TEST_STATUS TD_4_09_NegotiateBandwidthCommandTest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  // Lives on this stack frame and is passed by address, so the test body may use it only until
  // RunXhciTest returns.
  hostctl::command_steps::SpeedArgument argument{speed};
  return RunXhciTest(suite, "TD.4.09 Negotiate Bandwidth Command Test", hostctl::NegotiateBandwidthTestBody,
                     &argument);
}

TEST_STATUS TD_4_10_SetLatencyToleranceValueCommandTest(CXHCITestSuite* suite) {
  return RunXhciTest(suite, "TD.4.10 Set Latency Tolerance Value Command Test", hostctl::SetLtvTestBody, nullptr);
}

TEST_STATUS TD_4_12_ForceHeaderCommandTest(CXHCITestSuite* suite, uint8_t* flags, uint32_t* lastPort) {
  // Goes through the port walk runner because the flags and the last port must carry over from one
  // port to the next; the body reaches them through its walk argument.
  return hostctl::RunPortWalkTest(suite, "TD.4.12 Force Header Command Test", hostctl::ForceHeaderTestBody,
                                  kSpeedTypeSuper, flags, lastPort);
}
