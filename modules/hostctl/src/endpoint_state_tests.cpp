// TD 4.05 to TD 4.08: the commands that move an endpoint between its
// states (Stop Endpoint, Reset Endpoint, Set TR Dequeue Pointer) and Reset
// Device. Each body brings the controller up with rings of its own sizes,
// attaches the operator's device, and judges every completion and every
// output context the controller wrote back; the first check that fails logs
// its line or assertion and abandons the body.
#include "hostctl/endpoint_state_tests.h"

#include "command_steps.h"
#include "transfer_trbs.h"

#include "hostctl/commands.h"
#include "hostctl/contexts.h"
#include "hostctl/control_transfer.h"
#include "hostctl/device_setup.h"
#include "hostctl/endpoint_command_tests.h"
#include "hostctl/exception.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

#include <platform/clock.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

namespace hostctl {

namespace {

using namespace command_steps;
using transfer::kIoc;
using transfer::kIdt;
using transfer::PlaceTrb;
using transfer::ScopedDriverBuffer;
namespace ep = context_fields::endpoint;
namespace sc = context_fields::slot;

using completion_code::kSuccess;
// Completion codes these tests compare against in addition to Success, followed by the TRB type of
// the Reset Device command, which ResetDevice builds by hand.
constexpr uint32_t kTransactionError = 4;
constexpr uint32_t kEndpointNotEnabled = 12;
constexpr uint32_t kContextStateError = 19;
constexpr uint32_t kTrbResetDeviceCommand = 17;

// Slot and EP State values; EP Type values.
constexpr uint32_t kSlotDefault = 1;
// The slot states are checked against the command that should have led there: Default after
// Address Device with BSR 1 or after Reset Device, Addressed after BSR 0, Configured after
// Configure Endpoint.
constexpr uint32_t kSlotAddressed = 2;
constexpr uint32_t kSlotConfigured = 3;
constexpr uint32_t kEpDisabled = 0;
constexpr uint32_t kEpRunning = 1;
constexpr uint32_t kEpHalted = 2;
constexpr uint32_t kEpStopped = 3;
// These are the codes of the Endpoint Context field, where direction is part of the value (bulk is
// 2 for OUT and 6 for IN). They are not the transfer type codes passed to FindEndpoint, which
// carry direction in a separate argument.
constexpr uint32_t kEpTypeBulkOut = 2;
constexpr uint32_t kEpTypeInterruptOut = 3;
constexpr uint32_t kEpTypeControl = 4;
constexpr uint32_t kEpTypeBulkIn = 6;

// HCIVERSION is binary coded decimal, so version 1.1 reads as 0x0110 and a plain numeric
// comparison orders the versions correctly.
constexpr uint16_t kVersion110 = 0x0110;
// Upper bound of a wait for an event. Some checks expect silence and pass only when this time runs
// out with nothing received.
constexpr uint32_t kWaitMs = 1000;
// Used where a doorbell starts a TRB that raises no event, so elapsed time is all there is to go
// by before the endpoint state is read.
constexpr uint32_t kDoorbellSettleMs = 100;
constexpr uint32_t kPortSettleMs = 100;

// Numbers handed to FailUnlessAssert to identify the rule that failed. Some serve more than one
// place, such as 179 for both doorbell restarts of TD 4.06 and 145 for both slots of TD 4.08, so a
// number alone does not name the failing step.
constexpr uint32_t kAssertAddressZero = 36;
constexpr uint32_t kAssertStopKeepsSlotState = 40;
constexpr uint32_t kAssertSetDequeueKeepsSlotState = 41;
constexpr uint32_t kAssertResetDeviceDefault = 42;
constexpr uint32_t kAssertResetEndpointKeepsSlotState = 44;
constexpr uint32_t kAssertSlotIdEchoed = 52;
constexpr uint32_t kAssertResetEndpointStopped = 101;
constexpr uint32_t kAssertHaltedDoorbellDisabled = 102;
constexpr uint32_t kAssertResetEndpointKeepsBandwidth = 103;
constexpr uint32_t kAssertRestartAtNewDequeue = 108;
constexpr uint32_t kAssertStopStops = 110;
constexpr uint32_t kAssertStopRefused = 111;
constexpr uint32_t kAssertRestartRuns = 113;
constexpr uint32_t kAssertDequeueCopied = 139;
constexpr uint32_t kAssertDcsCopied = 141;
constexpr uint32_t kAssertResetDeviceDisables = 145;
constexpr uint32_t kAssertResetDeviceEp0State = 146;
constexpr uint32_t kAssertResetDeviceDoorbell = 148;
constexpr uint32_t kAssertResetDeviceFreesBandwidth = 149;
constexpr uint32_t kAssertResetDeviceEntries = 151;
constexpr uint32_t kAssertBandwidthUpdated = 155;
constexpr uint32_t kAssertHaltedOnError = 177;
constexpr uint32_t kAssertDoorbellRestarts = 179;
constexpr uint32_t kAssertHaltOnFailingTrb = 214;
constexpr uint32_t kAssertStopDequeue = 728;
constexpr uint32_t kAssertEp0Kept = 731;
constexpr uint32_t kAssertEp0Cleared = 732;
constexpr uint32_t kAssertCompletionParameter = 744;

// The TR Dequeue Pointer of an Endpoint Context, DCS in bit 0.
constexpr TrbField kDequeueLowWithDcs{2, 0, 32};
// Upper half of the same pointer. Both fields span a full 32-bit word so that they can be compared
// whole, which puts DCS into the comparison of the lower one.
constexpr TrbField kDequeueHigh{3, 0, 32};

// ---------------------------------------------------------------- shared steps

struct Words {
  // Snapshot of the eight dwords of one context. Being a copy, it keeps its values when the
  // controller rewrites the context later, which the before and after comparison of TD 4.08 needs.
  uint32_t words[8] = {};
  uint32_t Get(TrbField field) const { return ContextField(words, field); }
  // Joins both halves and leaves DCS in bit 0, so callers mask that bit before comparing
  // addresses. Words 0x00012001 and 0x00000001 give 0x100012001: address 0x100012000 with DCS 1.
  uint64_t Dequeue() const { return words[2] | (uint64_t{words[3]} << 32); }
};

// Copies every word the source structure declares, so Words must stay at least as long as
// XHCI_SLOT_CONTEXT::words.
Words ReadSlot(XHCI_CONTEXT_BUFFER& buffer) {
  Words c;
  const XHCI_SLOT_CONTEXT* read = ContextBufferGetSlotContext(buffer);
  std::copy(std::begin(read->words), std::end(read->words), c.words);
  return c;
}

// The controller's context size (csz) sets the distance between contexts and so where the one for
// this DCI lies. DCI 1 is the default endpoint. Works on input and output buffers alike;
// SetDequeueIteration compares one with the other.
Words ReadEndpoint(XHCI_CONTEXT_BUFFER& buffer, uint32_t dci) {
  Words c;
  const CXHCIEndpointContext* read = ContextBufferGetEndpointContext(buffer, dci, CurrentHostState().csz);
  std::copy(std::begin(read->words), std::end(read->words), c.words);
  return c;
}

// Reads the context again on each call, so a check made after a command sees what that command
// left. Use a Words snapshot when several fields must come from the same moment.
uint32_t SlotState(XHCI_CONTEXT_BUFFER& output) { return ReadSlot(output).Get(sc::kSlotState); }
uint32_t EpState(XHCI_CONTEXT_BUFFER& output, uint32_t dci) { return ReadEndpoint(output, dci).Get(ep::kEpState); }

// The ring of an endpoint of the Input Context; a missing ring throws fail.
CXHCITransferRing& RingOf(XHCI_CONTEXT_BUFFER& input, uint32_t dci) {
  // The ring hangs off the Input Context's endpoint object, which remains the driver's handle on
  // it after the controller has taken over the pointer. The endpoint must have had
  // CreateTransferRing called first.
  CXHCIEndpointContext* context = ContextBufferGetEndpointContext(input, dci, CurrentHostState().csz);
  ThrowUnless(context != nullptr && context->GetTransferRing() != nullptr);
  return *context->GetTransferRing();
}

// The physical address of TRB 0 of a segment of the ring.
uint64_t SegmentStart(const CXHCITransferRing& ring, uint32_t segment) {
  // An absent or empty segment throws instead of yielding a bogus address, which matters because
  // the result is sent to the controller as a dequeue pointer.
  ThrowUnless(segment < ring.SegmentCount() && ring.Segment(segment).trbCount != 0);
  return ring.Segment(segment).GetTrbAddress(0);
}

void RingEndpointDoorbell(CXHCITransferRing& ring) { ring.RingDoorbell(); }

// Enable Slot judged, the slot's Device and Input Context made.
uint8_t NewSlot(HOST_CONTROLLER_STATE& state) {
  // The two context calls are made for their effect and their results dropped. OutputOf only looks
  // up the Device Context and throws when there is none, so this has to run before the first
  // OutputOf of a slot.
  CXHCIEventTrb event;
  const uint8_t slotId = EnableSlotJudged(state, event);
  DcbaaGetDeviceContext(*GetDcbaa(state), slotId, state.csz);
  HostGetInputContext(state, slotId, state.csz);
  return slotId;
}

// Bodies hold this reference for the whole test and fill the same context again for each command,
// so flags and fields of an earlier command are still in it until cleared.
XHCI_CONTEXT_BUFFER& InputOf(HOST_CONTROLLER_STATE& state, uint8_t slotId) {
  return *HostGetInputContext(state, slotId, state.csz);
}
XHCI_CONTEXT_BUFFER& OutputOf(HOST_CONTROLLER_STATE& state, uint8_t slotId) {
  XHCI_CONTEXT_BUFFER* output = DcbaaFindDeviceContext(*GetDcbaa(state), slotId);
  ThrowUnless(output != nullptr);
  return *output;
}

// BSR 1 leaves the slot in Default without a SET_ADDRESS on the bus; BSR 0 sends it and takes the
// slot to Addressed. TD 4.06 uses both to reach the two slot states it stops the endpoint in.
void Address(HOST_CONTROLLER_STATE& state, uint8_t slotId, uint32_t bsr, const char* failure) {
  CXHCIEventTrb event;
  HostAddressDevice(state, event, slotId, InputOf(state, slotId), bsr);
  FailUnless(event.CompletionCode() == kSuccess, failure);
}

// Drop and Add flags cleared, A0 with Context Entries `entries`.
void AddSlotWithEntries(XHCI_CONTEXT_BUFFER& input, uint32_t entries) {
  // Clearing must come first: the Add flag for the default endpoint, left from Address Device,
  // would otherwise go into the next Configure Endpoint. For the same reason this function is
  // called before InputContextAddEndpoint, whose Add flag it would wipe.
  InputContextClearControlFlags(input);
  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(input);
  // Context Entries is the highest DCI in use, so callers pass the DCI of the endpoint they are
  // about to add; bulk IN endpoint 1 gives 3.
  slot->Set(sc::kContextEntries, entries);
  SlotContextWrite(*slot);
}

// On success the slot is Configured, the state the later checks expect to find unchanged after
// stop, reset and dequeue commands.
void Configure(HOST_CONTROLLER_STATE& state, uint8_t slotId) {
  CXHCIEventTrb event;
  HostConfigureEndpoint(state, event, slotId, InputOf(state, slotId), 0);
  FailUnless(event.CompletionCode() == kSuccess, "Configure Endpoint Command failed.");
}

// The Command Completion Parameter of a command that does not use it
// (744), judged from HCIVERSION 1.1 on.
void JudgeUnusedParameter(const CXHCIEventTrb& event, uint16_t version) {
  // Controllers older than 1.1 are let through without looking at the event. For the others the
  // event type is confirmed first, since the parameter field exists only in a Command Completion
  // Event.
  if (version < kVersion110) return;
  ThrowUnless(IsCompletionEvent(event));
  FailUnlessAssert(CompletionParameter(event) == 0, kAssertCompletionParameter);
}

// The loop-back endpoint of the transfer type and direction: its table
// index and its endpoint address, by the port's protocol.
struct Loopback {
  // Two names for one endpoint: the index goes into the vendor requests that change its behaviour,
  // the address is turned into the DCI for contexts and commands.
  uint32_t index = 0;
  uint8_t address = 0;
};

// Reads the device's own endpoint table over the default endpoint, so `control` must belong to an
// addressed slot. Direction is 0 for OUT and 1 for IN. Revisions 2 and 3 have different table
// formats and lookups; any other revision throws, and so does an index outside the table, through
// at().
Loopback FindEndpoint(CXHCITransferRing& control, CXHCIPortRegs& port, uint32_t transferType, uint32_t direction,
                      bool markUsed) {
  Loopback found;
  switch (port.GetMajorRevision()) {
    case 2: {
      const std::vector<EP_TABLE_ENTRY> table = VenGetEpTable(control);
      // The marks live only for this call, so a later FindEndpoint starts with every entry unused.
      // `markUsed` has no effect on the revision 3 path.
      std::vector<uint8_t> used(table.size(), 0);
      found.index = FindLoopbackEndpoint(table, transferType, direction, markUsed ? &used : nullptr);
      found.address = table.at(found.index).EpAddress();
      break;
    }
    case 3: {
      const std::vector<USB3_EP_TABLE_ENTRY> table = VenGetUsb3EpTable(control);
      found.index = FindUsb3EndpointIndex(table, transferType, direction);
      found.address = table.at(found.index).EpAddress();
      break;
    }
    default: ThrowUnless(false);
  }
  return found;
}

// A DCI that names a data endpoint of a context: 2 to 31 (an address
// names DCI 31 at most; 0 and 1 are the default endpoint's).
uint32_t DataEndpointDci(uint8_t address) {
  // A DCI is twice the endpoint number plus one for IN: 0x81 gives 3 and 0x05 gives 10, while 0x00
  // and 0x80 give 0 and 1 and throw.
  const uint32_t dci = EndpointDci(address);
  ThrowUnless(dci >= 2);
  return dci;
}

// ---------------------------------------------------------------- TD 4.06

// VEN_Change_EP for the bulk IN endpoint: mode flags 9, the packet size,
// and (for the NAK mode) byte 13 = 2.
std::array<uint8_t, 16> BulkInModeData(uint16_t packet, bool alwaysNak) {
  // The value 9 is what FailingOutData's formula yields for type 2, (2 << 2) | 1. The packet size
  // is stored low byte first, so 512 (0x0200) becomes 0x00, 0x02. Without `alwaysNak` byte 13
  // stays 0, and sending that block again returns the endpoint to normal answers.
  std::array<uint8_t, 16> data{};
  data[0] = 9;
  data[2] = static_cast<uint8_t>(packet);
  data[3] = static_cast<uint8_t>(packet >> 8);
  if (alwaysNak) data[13] = 2;
  return data;
}

// A Stop Endpoint that must succeed, leave the slot in `slotState` and the
// endpoint Stopped.
void StopJudged(HOST_CONTROLLER_STATE& state, uint8_t slotId, uint32_t dci, uint32_t slotState, uint16_t version,
                bool judgeParameter) {
  // The completion code is judged first, because the output context shows the outcome of the stop
  // only once the command has completed. The endpoint must be Running on entry, or the controller
  // refuses the command. With `judgeParameter` false the parameter check is skipped whatever the
  // version.
  CXHCIEventTrb event;
  HostStopEndpoint(state, event, slotId, dci);
  FailUnless(event.CompletionCode() == kSuccess, "Stop Endpoint Command failed.");
  if (judgeParameter) JudgeUnusedParameter(event, version);
  XHCI_CONTEXT_BUFFER& output = OutputOf(state, slotId);
  FailUnlessAssert(SlotState(output) == slotState, kAssertStopKeepsSlotState);
  FailUnlessAssert(EpState(output, dci) == kEpStopped, kAssertStopStops);
}

// The stop of an endpoint that is not Running: Context State Error.
void SecondStopJudged(HOST_CONTROLLER_STATE& state, uint8_t slotId, uint16_t version) {
  // Relies on a successful StopJudged for DCI 1 just before it with no doorbell in between; a
  // restarted endpoint would be Running and the command would succeed instead of being refused.
  LogStopContextStateCheck();
  CXHCIEventTrb event;
  HostStopEndpoint(state, event, slotId, 1);
  FailUnlessAssert(event.CompletionCode() == kContextStateError, kAssertStopRefused);
  JudgeUnusedParameter(event, version);
}

}  // namespace

void LogStopContextStateCheck() {
  LogInfoText("\nPerform a Stop Endpoint Command for the default endpoint and verify TrbContextStateError.\n");
}

// Stops endpoints in three slot states in turn: the default endpoint in Default and in Addressed,
// then a bulk IN endpoint in Configured while a transfer is pending on it. The controller must
// already be running with the device attached to `port`. Each stage depends on the state the
// previous one left, so they cannot be reordered.
TEST_STATUS StopEndpointPortTest(CXHCIPortRegs& port) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  const uint32_t portSpeed = port.GetPortSpeed() & 0xFF;
  const uint16_t version = GetHciVersion();
  LogSuiteFormatted(kLevelInfo, "\nEnumerate device to Default State on port %d\n",
                    static_cast<int>(port.GetPortNumber()));
  const uint8_t slotId = NewSlot(state);
  XHCI_CONTEXT_BUFFER& input = InputOf(state, slotId);
  InputContextSetUpSlot(input, port, portSpeed);
  InputContextSetUpControlEndpoint(input, portSpeed);
  // BSR 1 gives a Default slot whose default endpoint is already Running, which is what the first
  // stop needs.
  Address(state, slotId, 1, "Address Device Command with the BSR bit set to 1 failed.");

  LogInfoText("\nPerform a Stop Endpoint Command for the default endpoint.\n");
  StopJudged(state, slotId, 1, kSlotDefault, version, false);
  SecondStopJudged(state, slotId, version);

  LogInfoText("\nPut no-op on EP0 ring and ring doorbell.\n");
  CXHCITransferRing& control = RingOf(input, 1);
  // Placed without IOC, so its completion raises no Transfer Event. The restart is judged from the
  // endpoint state alone, after the settle time.
  PlaceTrb(control, kTrbNoOp, 0, 0, 0);
  RingEndpointDoorbell(control);
  kx::platform::SleepMs(kDoorbellSettleMs);
  FailUnlessAssert(EpState(OutputOf(state, slotId), 1) == kEpRunning, kAssertDoorbellRestarts);

  LogInfoText("Address Device.\n");
  // Moves the same slot on from Default to Addressed, leaving the default endpoint Running again
  // for the next pair of stops.
  Address(state, slotId, 0, "Address Device Command with the BSR bit set to 0 failed.");
  LogInfoText("\nPerform a Stop Endpoint Command for the default endpoint.\n");
  StopJudged(state, slotId, 1, kSlotAddressed, version, false);
  SecondStopJudged(state, slotId, version);

  // The bulk IN loop-back endpoint, told to NAK (USB 2) or to answer NRDY (USB 3).
  const uint8_t revision = port.GetMajorRevision();
  // The table is fetched by a control transfer on the default endpoint, which the refused stop
  // above has left Stopped, so this transfer also has to get it going again.
  const Loopback bulk = FindEndpoint(control, port, kTransferBulk, 1, true);
  const uint32_t dci = DataEndpointDci(bulk.address);
  const uint16_t packet = GetBulkMaxPacketSize(portSpeed);
  // Must precede InputContextAddEndpoint, as it clears the Add flags. The bulk endpoint's DCI
  // becomes the new Context Entries.
  AddSlotWithEntries(input, dci);
  CXHCIEndpointContext* in = InputContextAddEndpoint(input, dci, state.csz);
  in->Set(ep::kEpType, kEpTypeBulkIn);
  in->Set(ep::kMaxPacketSize, packet);
  // With an error count of 3 the controller tries a failing transaction three times before it
  // halts the endpoint.
  in->Set(ep::kCErr, 3);
  in->Set(ep::kAverageTrbLength, packet);
  // The list holds one TRB count per segment: here a single segment of 16.
  in->CreateTransferRing({16});
  in->Write();
  LogInfoText("\nConfigure bulk endpoint to always return NAK or NRDY.\n");
  Configure(state, slotId);
  const auto index = static_cast<uint16_t>(bulk.index);
  // The device has to withhold data so that the TRB is still pending when the stop arrives. If it
  // answered, the transfer would finish first and the stop would not interrupt anything.
  if (revision == 2) {
    VenChangeEp(control, BulkInModeData(packet, true), index);
  } else {
    VenSetNrdyRate(control, index, 1);
  }
  const bool superMutt = IsSuperMuttDevice(control);
  PingComplianceDevice(control, superMutt);

  CXHCITransferRing& bulkRing = RingOf(input, dci);
  // Declared at function scope so that the buffer outlives both the interrupted attempt and the
  // resumed one, which write to the same address.
  ScopedDriverBuffer data;
  CXHCITestSuite::AllocateBuffer(data.buffer, packet, 1);
  ThrowUnless(data.buffer.handle != nullptr);
  LogInfoText("Do bulk-in transfer.\n");
  // IOC makes the resumed transfer raise the Transfer Event awaited at the end.
  PlaceTrb(bulkRing, kTrbNormal, GetBufferPhysicalAddress(data.buffer), packet, kIoc);
  RingEndpointDoorbell(bulkRing);

  // No wait comes between the doorbell and this stop: the transfer is meant to be outstanding. The
  // slot must remain Configured while only the endpoint changes state.
  LogInfoText("Stop bulk transfer.\n");
  StopJudged(state, slotId, dci, kSlotConfigured, version, true);

  LogInfoText("Configure the bulk endpoint to respond normally.\n");
  // The block carries byte 13 as 0 and is sent for both revisions. It travels over the default
  // endpoint, so the stopped bulk endpoint plays no part in it.
  VenChangeEp(control, BulkInModeData(packet, false), index);
  PingComplianceDevice(control, superMutt);

  LogInfoText("Verify that bulk transfer completes successfully.\n");
  // No new TRB is placed. The doorbell alone must make the controller resume the TRB it was
  // stopped on, so a success event shows that the stop did not lose it.
  RingEndpointDoorbell(bulkRing);
  CXHCIEventTrb event;
  HostWaitForEventType(state, event, kWaitMs, kTrbTransferEvent);
  FailUnlessAssert(event.CompletionCode() == kSuccess, kAssertRestartRuns);
  FailUnlessAssert(EpState(OutputOf(state, slotId), dci) == kEpRunning, kAssertDoorbellRestarts);
  return TEST_STATUS_SUCCESS;
}

namespace {

// `argument` is the SpeedArgument on the stack of the TD function that started the run. When no
// port supports the speed, the body ends with success and nothing is tested. The device's status
// bits are merged with the test's own by OR.
TEST_STATUS StopEndpointTestBody(void* argument) {
  const SPEED_TYPE speed = static_cast<const SpeedArgument*>(argument)->speed;
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  BringUp(state, 8, 4, GetMaxDeviceSlots());
  StartHC();
  if (NoPortForSpeed(state, speed)) return TEST_STATUS_SUCCESS;
  const OperatorDevice device = AttachedDevice(state, speed);
  return device.status | TEST_STATUS_SUCCESS | StopEndpointPortTest(*device.port);
}

// ---------------------------------------------------------------- TD 4.07

const char* EndpointTypeName(uint32_t type) {
  // Indexed by transfer type (0 to 3), not by the EP Type codes above: bulk is 2 here in either
  // direction, whereas the context code for bulk IN, 6, would print as unknown.
  static constexpr const char* kNames[] = {"Control", "Isochronous", "Bulk", "Interrupt"};
  return type < std::size(kNames) ? kNames[type] : "<Unknown EP Type>";
}

// VEN_Change_EP for the OUT endpoint that must fail its next transfer:
// the type and enable flag, the packet size, and at high speed byte 13 = 4
// (no handshake).
std::array<uint8_t, 16> FailingOutData(uint32_t transferType, uint16_t packet, bool highSpeed) {
  // The type sits above the two lowest bits and bit 0 is the enable flag: bulk (2) gives 9,
  // interrupt (3) gives 13. At SuperSpeed byte 13 stays 0, and the caller provokes the failure
  // with VenSetTimeoutRate.
  std::array<uint8_t, 16> data{};
  data[0] = static_cast<uint8_t>((transferType << 2) | 1);
  data[2] = static_cast<uint8_t>(packet);
  data[3] = static_cast<uint8_t>(packet >> 8);
  if (highSpeed) data[13] = 4;
  return data;
}

// After a timeout `event` is empty, and callers test IsEmpty() for that. They also pass events
// that still hold an earlier completion, so the result must reflect this wait alone.
void WaitTransferEvent(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& event) {
  HostWaitForEventType(state, event, kWaitMs, kTrbTransferEvent);
}

// The endpoint must not be Running, so each caller stops or resets it first. The final 1 is the
// DCS: the controller will accept TRBs at `pointer` whose cycle bit is 1, and the producer side
// has to write them that way.
void SetDequeue(HOST_CONTROLLER_STATE& state, uint8_t slotId, uint32_t dci, uint64_t pointer) {
  CXHCIEventTrb event;
  HostSetTRDequeuePointer(state, event, slotId, dci, pointer, 1);
  FailUnless(event.CompletionCode() == kSuccess, "Set TR Dequeue Pointer Command failed.");
}

// The default endpoint after its Set TR Dequeue Pointer: the slot still
// Configured, the endpoint Stopped, the new pointer and DCS 1 taken.
void JudgeNewDequeue(XHCI_CONTEXT_BUFFER& output, uint64_t pointer) {
  // Applies to DCI 1 only. The read-back word mixes address and DCS, so the two are split: 0x5001
  // passes for a `pointer` of 0x5000 with DCS 1, 0x5000 fails on the DCS alone.
  FailUnlessAssert(SlotState(output) == kSlotConfigured, kAssertSetDequeueKeepsSlotState);
  const Words ep0 = ReadEndpoint(output, 1);
  FailUnless(ep0.Get(ep::kEpState) == kEpStopped, "EP State in Endpoint 0 isn't Stopped.");
  FailUnlessAssert((ep0.Dequeue() & ~uint64_t{1}) == pointer, kAssertDequeueCopied);
  FailUnlessAssert((ep0.Dequeue() & 1) == 1, kAssertDcsCopied);
}

// The OUT endpoint of the iteration added to the Input Context.
void AddOutEndpoint(XHCI_CONTEXT_BUFFER& input, uint32_t dci, uint32_t transferType, uint16_t packet) {
  // Clears the old Add flags before the new endpoint sets its own; the other way round the
  // endpoint would not be configured.
  AddSlotWithEntries(input, dci);
  CXHCIEndpointContext* out = InputContextAddEndpoint(input, dci, CurrentHostState().csz);
  if (transferType == kTransferBulk) {
    out->Set(ep::kEpType, kEpTypeBulkOut);
  } else {
    ThrowUnless(transferType == kTransferInterrupt);
    out->Set(ep::kEpType, kEpTypeInterruptOut);
    // Interval 3 means 2^3 periods of 125 microseconds, a service interval of 1 ms. The ESIT
    // payload of one packet tells the controller how much to reserve per interval. Bulk endpoints
    // have no reserved bandwidth, so neither field is set for them.
    out->Set(ep::kInterval, 3);
    out->Set(ep::kMaxEsitPayloadLo, packet);
  }
  out->Set(ep::kAverageTrbLength, packet);
  out->Set(ep::kMaxPacketSize, packet);
  out->Set(ep::kCErr, 3);
  out->CreateTransferRing({256});
  out->Write();
}

// Runs two cases on one controller start: the default endpoint is stopped, pointed at its second
// segment and restarted there; then the OUT endpoint is halted by a failing transfer, reset and
// pointed back at its ring's start. The vendor requests of the second case travel over the default
// endpoint, so they depend on the first having restarted it properly.
TEST_STATUS SetDequeueIteration(uint32_t transferType, SPEED_TYPE speed) {
  LogSuiteFormatted(kLevelInfo, "\n%s EP iteration\n", EndpointTypeName(transferType));
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  BringUp(state, 12, 12, GetMaxDeviceSlots());
  StartHC();
  if (NoPortForSpeed(state, speed)) return TEST_STATUS_SUCCESS;
  const OperatorDevice device = AttachedDevice(state, speed);
  const uint8_t slotId = NewSlot(state);
  XHCI_CONTEXT_BUFFER& input = InputOf(state, slotId);
  InputContextSetUpSlot(input, *device.port, device.portSpeed);
  CXHCIEndpointContext* ep0 = InputContextAddEndpoint(input, 1, state.csz);
  ep0->Set(ep::kEpType, kEpTypeControl);
  ep0->Set(ep::kCErr, 3);
  ep0->Set(ep::kMaxPacketSize, GetControlMaxPacketSize(device.portSpeed));
  // Two segments of 32 TRBs, since the dequeue test needs a place on the ring well away from the
  // current position: the start of segment 1.
  ep0->CreateTransferRing({32, 32});
  ep0->Write();
  Address(state, slotId, 0, "Address Device Command failed.");
  CXHCITransferRing& control = RingOf(input, 1);
  const bool superMutt = IsSuperMuttDevice(control);

  const Loopback out = FindEndpoint(control, *device.port, transferType, 0, false);
  // A SuperMUTT loops back on endpoint 5 OUT, whatever its table names.
  const uint32_t dci = DataEndpointDci(superMutt ? 0x05 : out.address);
  const uint16_t packet = GetBulkMaxPacketSize(device.portSpeed);
  AddOutEndpoint(input, dci, transferType, packet);
  Configure(state, slotId);
  CXHCITransferRing& outRing = RingOf(input, dci);

  CXHCIEventTrb event;
  // Waiting for this event makes sure that the default endpoint is Running with nothing left to
  // do, the state from which the following stop must succeed.
  PlaceTrb(control, kTrbNoOp, 0, 0, kIoc);
  RingEndpointDoorbell(control);
  WaitTransferEvent(state, event);
  FailUnless(!event.IsEmpty(), "A Transfer Event shall be received.");
  HostStopEndpoint(state, event, slotId, 1);
  FailUnless(event.CompletionCode() == kSuccess, "Stop Endpoint Command failed.");

  // The OUT endpoint has not run: its output pointer is still the one it was given.
  XHCI_CONTEXT_BUFFER& output = OutputOf(state, slotId);
  // Compares the full low word, so the cycle state is covered along with the address. The Input
  // Context still holds what Configure Endpoint was given.
  FailUnlessAssert(ReadEndpoint(output, dci).Get(kDequeueLowWithDcs) == ReadEndpoint(input, dci).Get(kDequeueLowWithDcs),
                   kAssertStopDequeue);

  const uint64_t secondSegment = SegmentStart(control, 1);
  SetDequeue(state, slotId, 1, secondSegment);
  JudgeNewDequeue(output, secondSegment);

  // The No Op at the new pointer must run.
  ThrowUnless(control.cursor != nullptr);
  // Set TR Dequeue Pointer moves only the controller's side. The driver's enqueue position has to
  // follow by hand, or the No Op would land in segment 0 where the controller no longer looks. The
  // cycle state must equal the DCS of 1 given to SetDequeue; with 0 the TRB would look not yet
  // produced and be ignored.
  control.cursor->segmentIndex = 1;
  control.cursor->trbIndex = 0;
  control.cursor->cycleState = 1;
  PlaceTrb(control, kTrbNoOp, 0, 0, kIoc);
  RingEndpointDoorbell(control);
  WaitTransferEvent(state, event);
  // Receiving an event is the whole test: the only TRB placed since the move is the one at the new
  // pointer.
  FailUnlessAssert(!event.IsEmpty(), kAssertRestartAtNewDequeue);

  // The device made to fail the next OUT transfer without a handshake.
  const auto index = static_cast<uint16_t>(out.index);
  // How the failure is provoked depends on the speed. High speed needs only byte 13 of the block,
  // SuperSpeed needs a second request, and any other speed throws.
  if (device.portSpeed == kSpeedHigh) {
    VenChangeEp(control, FailingOutData(transferType, packet, true), index);
  } else {
    ThrowUnless(device.portSpeed == kSpeedSuper);
    VenChangeEp(control, FailingOutData(transferType, packet, false), index);
    VenSetTimeoutRate(control, index);
  }
  LogSuiteFormatted(kLevelInfo, "Write to %s OUT endpoint\n", EndpointTypeName(transferType));
  PingComplianceDevice(control, superMutt);

  ScopedDriverBuffer data;
  CXHCITestSuite::AllocateBuffer(data.buffer, 1000, 1);
  ThrowUnless(data.buffer.handle != nullptr);
  // Placed without IOC, because an error raises a Transfer Event regardless. A transfer that
  // wrongly succeeded would stay silent and fail the completion code check after the wait.
  PlaceTrb(outRing, kTrbNormal, GetBufferPhysicalAddress(data.buffer), 1000, 0);
  RingEndpointDoorbell(outRing);
  WaitTransferEvent(state, event);
  event.Dump(kLevelInfo);
  FailUnless(event.CompletionCode() == kTransactionError,
             "Host did not return transfer event with USB Transaction Error completion code.");

  LogInfoText("Resetting endpoint\n");
  // The transaction error has left the endpoint Halted, and Set TR Dequeue Pointer is not accepted
  // in that state. The reset brings it to Stopped first.
  HostResetEndpoint(state, event, slotId, dci, 1);
  event.Dump(kLevelInfo);
  FailUnless(event.CompletionCode() == kSuccess, "Reset Endpoint Command failed.");
  // Returns the pointer to the failed TRB at the start of the ring. No doorbell follows, so the
  // TRB is not tried again and the endpoint is still Stopped at the next check.
  SetDequeue(state, slotId, dci, SegmentStart(outRing, 0));
  // The loop-back endpoint, read afresh: Stopped after its Set TR Dequeue Pointer.
  FailUnless(EpState(output, dci) == kEpStopped, "EP State in Endpoint 0 isn't Stopped.");
  // The next iteration brings the controller up from scratch, so this one must not leave it
  // running.
  StopAndForget(state);
  return device.status | TEST_STATUS_SUCCESS;
}

TEST_STATUS SetDequeueTestBody(void* argument) {
  const SPEED_TYPE speed = static_cast<const SpeedArgument*>(argument)->speed;
  // Held in a variable so that the bulk iteration runs first; the operands of | have no guaranteed
  // order. The interrupt iteration runs even when the first returned extra status bits, but not
  // when it threw.
  const TEST_STATUS bulk = SetDequeueIteration(kTransferBulk, speed);
  return bulk | SetDequeueIteration(kTransferInterrupt, speed) | TEST_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- TD 4.05

// The bandwidth sets of a test: the root hub's first, then one per
// external hub the map knows (only when the root's commands were taken,
// when `hubsOnlyIfSupported`).
PortBandwidthSetList BandwidthSets(HOST_CONTROLLER_STATE& state, bool hubsOnlyIfSupported) {
  // The root hub's set is placed first, which lets callers read `supported` from front(). Making a
  // set also reads its values, so a total taken straight afterwards needs no refresh.
  PortBandwidthSetList list;
  list.push_back(std::make_unique<PORT_BANDWIDTH_SET>());
  PortBandwidthSetInit(*list.back(), GetMaxPorts(), 0);
  const bool supported = list.front()->supported;
  if (!supported) LogInfoText("This xHC does not support GetPortBandwidth\n");
  if (supported || !hubsOnlyIfSupported) AppendKnownHubSets(list, GetPortRegsMap(state));
  return list;
}

// Issues the bandwidth commands again for each set and overwrites the values in place. Without it
// a total taken after a command would only repeat the earlier reading.
void RefreshSets(const PortBandwidthSetList& list) {
  for (const auto& set : list) GetPortBandwidthAllSpeeds(*set);
}

// TD 4.05's sum: all five bytes of every port, kept to 8 bits as the test
// compares it for equality only.
uint8_t AllSpeedsSum(HOST_CONTROLLER_STATE& state, const PortBandwidthSetList& list) {
  // Reduced modulo 256: a total of 300 is returned as 44. Compare results for equality only, not
  // for more or less.
  return static_cast<uint8_t>(PortBandwidthTotal(list, GetPortRegsMap(state), PortBandwidthAllSpeeds));
}

// The Normal TRB with Immediate Data of TD 4.05: 8 bytes, IOC set.
void PlaceImmediateTrb(CXHCITransferRing& ring) {
  // With IDT the parameter field is the data itself, so no buffer has to exist. Eight bytes is the
  // most it can carry; they go out lowest byte first, 67 45 23 01 EF CD AB 89.
  constexpr uint64_t kImmediate = 0x89ABCDEF01234567ull;
  PlaceTrb(ring, kTrbNormal, kImmediate, 8, kIdt | kIoc);
}

// Halts a bulk OUT endpoint by having the device unplugged, then checks that the halted endpoint
// ignores its doorbell, that Reset Endpoint makes it Stopped, and that its bandwidth stays
// reserved. The slot is disabled at the end.
TEST_STATUS ResetEndpointTestBody(void* argument) {
  const SPEED_TYPE speed = static_cast<const SpeedArgument*>(argument)->speed;
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  const uint16_t version = GetHciVersion();
  BringUp(state, 8, 4, GetMaxDeviceSlots());
  StartHC();
  if (NoPortForSpeed(state, speed)) return TEST_STATUS_SUCCESS;
  const OperatorDevice device = AttachedDevice(state, speed);
  const uint8_t slotId = NewSlot(state);
  XHCI_CONTEXT_BUFFER& input = InputOf(state, slotId);
  InputContextSetUpSlot(input, *device.port, device.portSpeed);
  InputContextSetUpControlEndpoint(input, device.portSpeed);
  Address(state, slotId, 1, "Address Device Command with the BSR bit set to 1 failed.");
  Address(state, slotId, 0, "Address Device Command with the BSR bit set to 0 failed.");

  // DCI 2 is endpoint 1 OUT, taken without consulting the device's table. The device is gone
  // before any transfer starts, so it need not have such an endpoint.
  AddSlotWithEntries(input, 2);
  CXHCIEndpointContext* out = InputContextAddEndpoint(input, 2, state.csz);
  out->Set(ep::kEpType, kEpTypeBulkOut);
  out->Set(ep::kMaxPacketSize, GetBulkMaxPacketSize(device.portSpeed));
  out->Set(ep::kCErr, 3);
  out->CreateTransferRing({256});
  out->Write();
  Configure(state, slotId);

  // Taken after Configure Endpoint so that `before` already includes the new endpoint; the later
  // comparison then isolates the effect of the reset.
  const PortBandwidthSetList sets = BandwidthSets(state, false);
  const bool supported = sets.front()->supported;
  const uint8_t before = AllSpeedsSum(state, sets);

  // The transfer must not start before the device is gone. With nobody answering, each of the
  // three tries fails and the controller reports a USB Transaction Error.
  device.port->WaitForDetach();
  CXHCITransferRing& ring = RingOf(input, 2);
  PlaceImmediateTrb(ring);
  // The second TRB shows where the controller halted. If the ring starts at 0x2000, the dequeue
  // pointer must still be 0x2000 after the error and not 0x2010, the TRB behind the failing one.
  PlaceImmediateTrb(ring);
  RingEndpointDoorbell(ring);
  CXHCIEventTrb event;
  WaitTransferEvent(state, event);
  FailUnless(!event.IsEmpty(), "The Transfer does not receive a Transfer Event.");
  FailUnless(event.CompletionCode() == kTransactionError, "The Transfer does not fail with USB Transaction Error.");

  XHCI_CONTEXT_BUFFER& output = OutputOf(state, slotId);
  const Words halted = ReadEndpoint(output, 2);
  // State and pointer come from the same snapshot, so they describe one moment. DCS is masked off
  // before the address is compared.
  FailUnlessAssert(halted.Get(ep::kEpState) == kEpHalted, kAssertHaltedOnError);
  FailUnlessAssert((halted.Dequeue() & ~uint64_t{1}) == SegmentStart(ring, 0), kAssertHaltOnFailingTrb);

  // A doorbell on a Halted endpoint must do nothing. The check passes only when the whole wait
  // goes by without a Transfer Event.
  RingEndpointDoorbell(ring);
  WaitTransferEvent(state, event);
  FailUnlessAssert(event.IsEmpty(), kAssertHaltedDoorbellDisabled);

  HostResetEndpoint(state, event, slotId, 2, 0);
  FailUnless(event.CompletionCode() == kSuccess, "Reset Endpoint Command failed.");
  // The slot ID and parameter checks below read fields of a completion event, so the type is
  // confirmed first.
  ThrowUnless(IsCompletionEvent(event));
  FailUnlessAssert(EventSlotId(event) == slotId, kAssertSlotIdEchoed);
  JudgeUnusedParameter(event, version);
  FailUnlessAssert(SlotState(output) == kSlotConfigured, kAssertResetEndpointKeepsSlotState);
  FailUnlessAssert(EpState(output, 2) == kEpStopped, kAssertResetEndpointStopped);

  if (supported) {
    // The endpoint remains configured after a reset, so the figures must match those from before
    // the halt. The sets are read again first, or the old values would be compared with
    // themselves.
    RefreshSets(sets);
    FailUnlessAssert(AllSpeedsSum(state, sets) == before, kAssertResetEndpointKeepsBandwidth);
  }
  HostDisableSlot(state, event, slotId);
  FailUnless(event.CompletionCode() == kSuccess, "Disable Slot Command failed.");
  return device.status | TEST_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- TD 4.08

// The default endpoint's fields Reset Device keeps, and those it clears
// (from 1.1 on), in the order compared.
constexpr TrbField kKeptByReset[] = {ep::kMaxPacketSize, ep::kEpType, ep::kCErr, kDequeueLowWithDcs, kDequeueHigh,
                                     ep::kAverageTrbLength};
// Fields that must read 0 afterwards. Together with the kept list this covers the default
// endpoint's context except EP State, which is judged separately because two values are allowed.
constexpr TrbField kClearedByReset[] = {ep::kMult,          ep::kMaxPStreams,   ep::kLsa, ep::kInterval,
                                        ep::kMaxEsitPayloadLo, ep::kMaxBurstSize, ep::kHid};

void ResetDevice(HOST_CONTROLLER_STATE& state, uint8_t slotId) {
  // The slot ID goes into the top byte of the last word, so slot 5 adds 0x05000000. It is OR-ed in
  // to preserve the TRB type that the constructor put there.
  CXHCICommandTrb trb(kTrbResetDeviceCommand);
  trb.words[3] |= uint32_t{slotId} << 24;
  CXHCIEventTrb event;
  HostExecuteCommand(state, event, trb, kCommandTimeoutMs);
  FailUnless(event.CompletionCode() == kSuccess, "Reset Device Command failed.");
}

// The Slot Context after Reset Device: Default, address 0.
void JudgeResetSlot(XHCI_CONTEXT_BUFFER& output) {
  // One snapshot serves both checks. The version dependent Context Entries check is left to the
  // caller.
  const Words slot = ReadSlot(output);
  FailUnlessAssert(slot.Get(sc::kSlotState) == kSlotDefault, kAssertResetDeviceDefault);
  FailUnlessAssert(slot.Get(sc::kUsbDeviceAddress) == 0, kAssertAddressZero);
}

// An addressed slot for the device: Enable Slot, its contexts, Address Device.
uint8_t AddressedSlot(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port) {
  // Leaves the Add flags for the slot and the default endpoint set, so a following Configure
  // Endpoint has to start with AddSlotWithEntries.
  const uint8_t slotId = NewSlot(state);
  InputContextSetUpForPort(port, InputOf(state, slotId));
  Address(state, slotId, 0, "Address Device Command failed.");
  return slotId;
}

// TD 4.08's total: the byte of the port's own speed from every port, as a
// 32-bit sum (an 8-bit one wraps once the ports pass 255 and then compares
// either way). The sets hold what the commands that made them read; the
// later totals read them again first.
enum class Sets { AsMade, Refreshed };
uint32_t SpeedTotal(HOST_CONTROLLER_STATE& state, const PortBandwidthSetList& list, uint32_t portSpeed,
                    Sets sets = Sets::Refreshed) {
  // AsMade is right only directly after BandwidthSets, before any command that could change the
  // figures.
  if (sets == Sets::Refreshed) RefreshSets(list);
  return PortBandwidthTotal(list, GetPortRegsMap(state),
                            [portSpeed](const PORT_BANDWIDTH_VALUES& v) { return PortBandwidthOfSpeed(v, portSpeed); });
}

// Configures a bulk endpoint, resets the port and issues Reset Device, then checks that the slot
// is back in Default, the bulk endpoint is disabled and its bandwidth free. A second slot repeats
// the context checks with an interrupt endpoint.
TEST_STATUS ResetDeviceTestBody(void* argument) {
  const SPEED_TYPE speed = static_cast<const SpeedArgument*>(argument)->speed;
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  const uint16_t version = GetHciVersion();
  BringUp(state, 8, 4, GetMaxDeviceSlots());
  StartHC();
  if (NoPortForSpeed(state, speed)) return TEST_STATUS_SUCCESS;
  const OperatorDevice device = AttachedDevice(state, speed);
  const uint8_t slotId = AddressedSlot(state, *device.port);
  XHCI_CONTEXT_BUFFER& input = InputOf(state, slotId);
  XHCI_CONTEXT_BUFFER& output = OutputOf(state, slotId);

  PortBandwidthSetList sets = BandwidthSets(state, true);
  const bool supported = sets.front()->supported;
  // Baseline with only the default endpoint in use. The 0 is a placeholder; both comparisons with
  // it are skipped when the command is unsupported.
  const uint32_t idle = supported ? SpeedTotal(state, sets, device.portSpeed, Sets::AsMade) : 0;

  AddSlotWithEntries(input, 2);
  CXHCIEndpointContext* bulk = InputContextAddEndpoint(input, 2, state.csz);
  bulk->Set(ep::kEpType, kEpTypeBulkOut);
  bulk->Set(ep::kMaxPacketSize, GetBulkMaxPacketSize(device.portSpeed));
  bulk->CreateTransferRing({256});
  bulk->Write();
  Configure(state, slotId);
  // The figures are bandwidth still available, so adding an endpoint may lower the total or leave
  // it alone, but must not raise it.
  if (supported) FailUnlessAssert(SpeedTotal(state, sets, device.portSpeed) <= idle, kAssertBandwidthUpdated);

  // Has to be taken before Reset Device and after the last transfer on the default endpoint: the
  // comparison includes its dequeue pointer and DCS, which any transfer in between would move.
  const Words ep0Before = ReadEndpoint(output, 1);
  // The port reset puts the device itself back to address 0; Reset Device then brings the
  // controller's slot into line. The pause lets the port settle before the command is issued.
  device.port->ResetPort();
  kx::platform::SleepMs(kPortSettleMs);
  ResetDevice(state, slotId);

  JudgeResetSlot(output);
  if (version >= kVersion110) {
    // Must have dropped from 2, set when the bulk endpoint was added, to 1 for the default
    // endpoint alone.
    FailUnlessAssert(ReadSlot(output).Get(sc::kContextEntries) == 1, kAssertResetDeviceEntries);
  }
  const Words ep0 = ReadEndpoint(output, 1);
  const uint32_t ep0State = ep0.Get(ep::kEpState);
  // Running and Stopped are both accepted here; Halted, Disabled or Error fails.
  FailUnlessAssert(ep0State == kEpRunning || ep0State == kEpStopped, kAssertResetDeviceEp0State);
  FailUnlessAssert(EpState(output, 2) == kEpDisabled, kAssertResetDeviceDisables);
  if (version >= kVersion110) {
    for (const TrbField field : kKeptByReset) FailUnlessAssert(ep0.Get(field) == ep0Before.Get(field), kAssertEp0Kept);
    for (const TrbField field : kClearedByReset) FailUnlessAssert(ep0.Get(field) == 0, kAssertEp0Cleared);
  }
  // Now the total must be exactly the baseline again, unlike the check after Configure Endpoint,
  // which allowed a lower one.
  if (supported) FailUnlessAssert(SpeedTotal(state, sets, device.portSpeed) == idle, kAssertResetDeviceFreesBandwidth);

  CXHCITransferRing& ring = RingOf(input, 2);
  // The driver's ring still exists although the controller has disabled the endpoint, so a TRB can
  // be placed and the doorbell rung. Silence and Endpoint Not Enabled are both accepted. Events of
  // any type are awaited, so an unrelated one fails the check.
  PlaceTrb(ring, kTrbNormal, 0, 0, 0);
  RingEndpointDoorbell(ring);
  CXHCIEventTrb event;
  HostWaitForEvent(state, event, kWaitMs);
  FailUnlessAssert(event.IsEmpty() || event.CompletionCode() == kEndpointNotEnabled, kAssertResetDeviceDoorbell);
  sets.clear();

  // A second slot with a periodic endpoint (no ring: nothing runs on it).
  const uint8_t second = AddressedSlot(state, *device.port);
  // The device can be addressed through another slot because the port reset returned it to address
  // 0. The first slot stays allocated in Default.
  XHCI_CONTEXT_BUFFER& secondInput = InputOf(state, second);
  AddSlotWithEntries(secondInput, 2);
  const uint16_t packet = GetInterruptMaxPacketSize(device.portSpeed);
  CXHCIEndpointContext* interrupt = InputContextAddEndpoint(secondInput, 2, state.csz);
  interrupt->Set(ep::kEpType, kEpTypeInterruptOut);
  interrupt->Set(ep::kMaxPacketSize, packet);
  interrupt->Set(ep::kAverageTrbLength, packet);
  interrupt->Set(ep::kMaxEsitPayloadLo, packet);
  // A service interval of 1 ms, as in AddOutEndpoint, with one packet of payload in each.
  interrupt->Set(ep::kInterval, 3);
  interrupt->Write();
  Configure(state, second);
  ResetDevice(state, second);
  // The same rules hold for a periodic endpoint: the slot goes to Default with address 0 and DCI 2
  // to Disabled.
  XHCI_CONTEXT_BUFFER& secondOutput = OutputOf(state, second);
  JudgeResetSlot(secondOutput);
  FailUnlessAssert(EpState(secondOutput, 2) == kEpDisabled, kAssertResetDeviceDisables);
  return device.status | TEST_STATUS_SUCCESS;
}

}  // namespace

// Prepares a context for Address Device with the slot and the default endpoint only. Existing
// control flags are not cleared, so it suits a fresh Input Context. The return value is
// TEST_STATUS_SUCCESS on each normal return, and AddressedSlot ignores it.
TEST_STATUS InputContextSetUpForPort(CXHCIPortRegs& port, XHCI_CONTEXT_BUFFER& input) {
  const uint32_t portSpeed = port.GetPortSpeed() & 0xFF;
  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(input);
  slot->Set(sc::kSpeed, portSpeed);
  // Low and full speed devices behind a high speed hub are reached through its transaction
  // translator, so the slot has to name that hub. Faster devices leave these fields as they are.
  if (portSpeed == kSpeedFull || portSpeed == kSpeedLow) {
    slot->Set(sc::kTtHubSlotId, port.GetHubSlotId());
    slot->Set(sc::kTtPortNumber, port.GetRouteString());
  }
  slot->Set(sc::kContextEntries, 1);
  slot->Set(sc::kRootHubPortNumber, port.GetRootPortNumber());
  slot->Set(sc::kRouteString, port.GetRouteString());
  SlotContextWrite(*slot);
  CXHCIEndpointContext* ep0 = InputContextAddEndpoint(input, 1, CurrentHostState().csz);
  ep0->Set(ep::kEpType, kEpTypeControl);
  ep0->Set(ep::kCErr, 3);
  ep0->Set(ep::kMaxPacketSize, GetControlMaxPacketSize(portSpeed));
  ep0->CreateTransferRing({256});
  ep0->Write();
  return TEST_STATUS_SUCCESS;
}

// Widened before adding: five bytes can reach 1275, which no longer fits in one.
uint32_t PortBandwidthAllSpeeds(const PORT_BANDWIDTH_VALUES& v) {
  return uint32_t{v.ls} + v.fs + v.hs + v.ss + v.ssp;
}

// A speed outside the list counts as 0, so a total taken for it is 0 at any time and comparisons
// of such totals pass without testing anything.
uint32_t PortBandwidthOfSpeed(const PORT_BANDWIDTH_VALUES& v, uint32_t portSpeed) {
  switch (portSpeed) {
    case kDevSpeedFull: return v.fs;
    case kDevSpeedLow: return v.ls;
    case kDevSpeedHigh: return v.hs;
    case kDevSpeedSuper: return v.ss;
    case kDevSpeedSuperPlus: return v.ssp;
    default: return 0;
  }
}

// Adds up `each` over every port of every set that the map knows; values 90 and 80 give 170.
// Totals are comparable only when taken with the same list and the same known ports, since a port
// that becomes known in between changes the sum by itself.
uint32_t PortBandwidthTotal(const PortBandwidthSetList& list, PORT_REGS_MAP& map,
                            const std::function<uint32_t(const PORT_BANDWIDTH_VALUES&)>& each) {
  uint32_t total = 0;
  // Ports the map does not know are left out of the sum without a line.
  ForEachSetPort(
      list, map,
      [&](const PORT_BANDWIDTH_SET& set, CXHCIPortRegs& port) {
        total += each(PortBandwidthValues(set, port.GetPortNumber()));
      },
      UnknownPorts::Silent);
  return total;
}

}  // namespace hostctl

TEST_STATUS TD_4_05_ResetEndpointCommandTest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  // Lives on this stack frame and is passed by address, so the body may use it only until
  // RunXhciTest returns. The other TD functions below do the same.
  hostctl::command_steps::SpeedArgument argument{speed};
  return RunXhciTest(suite, "TD.4.05 Reset Endpoint Command Test", hostctl::ResetEndpointTestBody, &argument);
}

TEST_STATUS TD_4_08_ResetDeviceCommandTest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  hostctl::command_steps::SpeedArgument argument{speed};
  return RunXhciTest(suite, "TD.4.08 Reset Device Command Test", hostctl::ResetDeviceTestBody, &argument);
}

TEST_STATUS TD_4_07_SetTRDequeuePointerCommandTest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  hostctl::command_steps::SpeedArgument argument{speed};
  // The single run covers both the bulk and the interrupt iteration, whose statuses
  // SetDequeueTestBody merges.
  return RunXhciTest(suite, "TD.4.07 Set TR Dequeue Pointer Command Test", hostctl::SetDequeueTestBody, &argument);
}

TEST_STATUS TD_4_06_StopEndpointCommandTest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  hostctl::command_steps::SpeedArgument argument{speed};
  return RunXhciTest(suite, "TD.4.06 Stop Endpoint Command Test", hostctl::StopEndpointTestBody, &argument);
}
