// TD 2.05 to TD 2.09: the Command Abort flag after a No Op, an Enable Slot
// and an Address Device Command; the primary event ring grown by a segment
// and shrunk again while the controller runs; the event ring filled until
// the controller reports it full and stops; No Op TRBs on a default control
// endpoint aimed at every interrupter; Transfer Events, interrupts and
// command completions with secondary interrupters.
#include "hostctl/ring_event_tests.h"

#include "command_steps.h"
#include "ring_steps.h"
#include "transfer_trbs.h"

#include "hostctl/access.h"
#include "hostctl/commands.h"
#include "hostctl/connect_checks.h"
#include "hostctl/contexts.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/ring_control_tests.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

#include <benchcore/UIUpdate.h>
#include <platform/clock.h>

#include <algorithm>
#include <vector>

namespace hostctl {

namespace {

using ring_steps::ThrowOnFinding;

// Flag bits of the Command Ring Control Register. They share one 64-bit value with the ring's base
// address, so a write has to carry both: `start | kCrcrRcs` sets the pointer and the cycle state
// together.
constexpr uint64_t kCrcrRcs = 1u << 0;
constexpr uint64_t kCrcrCs = 1u << 1;
constexpr uint64_t kCrcrCa = 1u << 2;
constexpr uint64_t kCrcrCrr = 1u << 3;
constexpr uint32_t kUsbCmdOffset = 0x00;
constexpr uint32_t kUsbCmdInte = 1u << 2;

// Doorbell 0 with target 0 belongs to the command ring. It must follow the enqueue, since the
// controller starts fetching commands when it is rung.
void RingCommandDoorbell() { CXHCITestSuite::WriteRegister32(kDoorbellSpace, 0, 0); }

// The event comes back empty when no Command Completion Event arrived in time. AbortPass depends
// on both outcomes: some of its steps need an event, others need silence.
CXHCIEventTrb WaitForCompletion(HOST_CONTROLLER_STATE& state) {
  CXHCIEventTrb event;
  HostWaitForEventType(state, event, kCommandTimeoutMs, kTrbCommandCompletionEvent);
  return event;
}

void UiRefresh() { CUIUpdate::DoUpdate(false, false); }

// Throws when interrupter `n` has no event ring yet. The reference is good only while the
// interrupter keeps that ring, so fetch it again after a ring has been released or replaced.
CXHCIEventRing& EventRingOf(HOST_CONTROLLER_STATE& state, uint32_t n) {
  CXHCIEventRing* ring = GetInterrupter(state, n).eventRing;
  ThrowUnless(ring != nullptr);
  return *ring;
}

// A No Op transfer TRB aimed at `interrupter`, with IOC as asked.
CXHCITransferTrb NoOpTransferTrb(uint32_t interrupter, bool ioc) {
  CXHCITransferTrb trb(kTrbNoOp);
  TrbView(trb.words).Set(trb_fields::normal::kInterrupterTarget, interrupter);
  // Without IOC a No Op that succeeds produces no Transfer Event, and TransferRingPass tests
  // exactly this difference.
  if (ioc) trb.words[3] |= transfer::kIoc;
  return trb;
}

// One TRB per doorbell, with the TRB in place before the controller is told to look. A batch that
// shares a doorbell has to call Enqueue itself, as TransferRingPass does.
uint64_t PlaceAndRing(CXHCITransferRing& ring, const CXHCITransferTrb& trb) {
  uint64_t address = 0;
  ring.Enqueue(trb, address);
  ring.RingDoorbell();
  return address;
}

// The default control endpoint's ring, from the context read back from its buffer.
CXHCITransferRing& ControlRingOf(HOST_CONTROLLER_STATE& state, XHCI_CONTEXT_BUFFER& input) {
  CXHCITransferRing* ring = ContextBufferGetEndpointContext(input, 1, state.csz)->GetTransferRing();
  ThrowUnless(ring != nullptr);
  return *ring;
}

CXHCIPortRegs& PortOf(HOST_CONTROLLER_STATE& state, uint32_t portKey) {
  return *GetPortRegs(GetPortRegsMap(state), portKey, false);
}

// ---------------------------------------------------------------- TD 2.05

enum class AbortedCommand : uint8_t { NoOp = 1, EnableSlot, AddressDevice };

// Puts the one command on the ring that the abort is to follow. JudgeAbortStop expects the stop at
// `start` + 16, so each kind may use only a single command TRB. The port is looked up for Address
// Device alone, which lets the No Op pass run while the key is still 0.
void RunAbortedCommand(HOST_CONTROLLER_STATE& state, AbortedCommand kind, uint32_t portKey) {
  CXHCIEventTrb event;
  switch (kind) {
    case AbortedCommand::NoOp:
      LogInfoText("Testing with NoOp\n");
      HostExecuteCommand(state, event, CXHCICommandTrb(kTrbNoOpCommand), kCommandTimeoutMs);
      break;
    case AbortedCommand::EnableSlot:
      LogInfoText("Testing with EnableSlot");
      HostExecuteCommand(state, event, CXHCICommandTrb(kTrbEnableSlotCommand), kCommandTimeoutMs);
      // Kept in a static because Address Device runs in a later pass and needs the slot enabled
      // here. The order of kinds in CommandRingAbortBody must therefore keep Enable Slot first of
      // the two.
      AbortTestSlotId() = command_steps::EventSlotId(event);
      break;
    case AbortedCommand::AddressDevice:
      LogInfoText("Testing with AddressDevice");
      HostSetUpTestSlot(state, PortOf(state, portKey), TestSlotVariant::Abort, AbortTestSlotId());
      break;
  }
}

// Expects a zeroed segment 0 and a cursor back at TRB 0. It runs one command, aborts the ring,
// checks the stop event, checks that a second abort stays silent, then restarts from the same TRB.
// A failed check leaves by exception, so a normal return means success.
TEST_STATUS AbortPass(HOST_CONTROLLER_STATE& state, const CXHCICommandRing& ring, AbortedCommand kind,
                      uint32_t portKey) {
  const uint64_t start = CommandRingStartAddress(ring);
  const uint64_t crcr = ReadCrcr();
  // The controller ignores a new ring pointer while the ring runs, so a running ring is stopped
  // first and its stop event taken off the event ring. Otherwise that event would be mistaken for
  // one of those judged below. The restart at the end of a pass leaves the ring running for the
  // next one.
  if (crcr & kCrcrCrr) {
    WriteCrcr(crcr | kCrcrCs);
    WaitForCompletion(state);
  }
  // With the cycle state at 1, the zeroed TRBs, whose cycle bit is 0, still belong to the
  // software. The controller runs the one command placed at TRB 0 and goes no further.
  WriteCrcr(start | kCrcrRcs);
  RunAbortedCommand(state, kind, portKey);

  // The command occupied TRB 0, so the stop event must point at the TRB after it: for a ring at
  // 0x1000 that is 0x1010.
  WriteCrcr(start | kCrcrCa);
  FailUnlessAssert((ReadCrcr() & kCrcrCa) == 0, 548);
  ThrowOnFinding(JudgeAbortStop(WaitForCompletion(state), start));
  FailUnlessAssert((ReadCrcr() & kCrcrCrr) == 0, 551);
  // The ring is already stopped, so a second abort must bring no event, and a passing run waits
  // out the whole timeout here. This write carries no address, which is why the full pointer is
  // written again before the restart.
  WriteCrcr(kCrcrCa);
  FailUnlessAssert(WaitForCompletion(state).IsEmpty(), 547);

  // The command at TRB 0 runs once more; TRB 1 is zero and stops the ring.
  WriteCrcr(start | kCrcrRcs);
  RingCommandDoorbell();
  ThrowOnFinding(JudgeRestartCompletion(WaitForCompletion(state), start, 56));
  // Neither the stop nor the abort flag is set in this value, so the write must not produce a
  // completion event.
  WriteCrcr(start);
  FailUnlessAssert(WaitForCompletion(state).IsEmpty(), 549);
  return TEST_STATUS_SUCCESS;
}

// Starts the controller once and runs a pass for each kind of command on the same ring. Without a
// SuperSpeed port on a root hub or an embedded hub only the No Op pass runs, as the other two lead
// up to addressing a device.
TEST_STATUS CommandRingAbortBody(void* /*argument*/) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  const RingsStarted rings = HostStartWithRings(state, RingStartOrder::CommandRingFirst, {256}, {256}, true);
  CXHCICommandRing& ring = *rings.commandRing;
  // A copy, not a reference: the enqueues of each pass move the live cursor, and this value brings
  // it back to the state of the fresh ring.
  const RingCursor saved = *ring.cursor;

  uint32_t portKey = 0;
  const bool all =
      HostHasExposedRootPorts(state, kSpeedTypeSuper) || HostHasExposedHubPorts(state, kSpeedTypeSuper);
  if (all) {
    ConnectCheck(kSpeedTypeSuper, false, &portKey, 0, nullptr);
  } else {
    LogSuiteFormatted(kLevelInfo, "No exposed root hub ports or exposed embedded hub ports for %s.  \n",
                      GetSpeedTypeName(kSpeedTypeSuper));
  }
  TEST_STATUS result = TEST_STATUS_SUCCESS;
  for (AbortedCommand kind : {AbortedCommand::NoOp, AbortedCommand::EnableSlot, AbortedCommand::AddressDevice}) {
    if (kind != AbortedCommand::NoOp && !all) break;
    UiRefresh();
    // Each pass from an empty segment 0: its command lands in TRB 0.
    const CXHCIRingSegment& segment = ring.Segment(0);
    // Clears the command of the pass before. A leftover TRB with a matching cycle bit behind TRB 0
    // would be executed too and would shift the address where the ring stops.
    CXHCITestSuite::ZeroBuffer(segment.buffer, segment.buffer.length);
    ThrowUnless(saved.ring == &ring);
    *ring.cursor = saved;
    result |= AbortPass(state, ring, kind, portKey);
  }
  HostStopAndResetState(state);
  return result;
}

// ---------------------------------------------------------------- TD 2.06

constexpr uint32_t kSizeChangeSegmentTrbs = 16;
constexpr uint32_t kFirstPassNoOps = 17;  // once around a 16-TRB segment and one into the next pass
// When the growth check passes, the last event lies in TRB 0 of segment 1. Fifteen more fill its
// TRBs 1 to 15, so all of them must still come from the segment being removed.
constexpr uint32_t kCutOffNoOps = 15;
// Sixteen events fill segment 0 and the 17th wraps. JudgeWrappedSegment holds only that last one
// (j = 16) to segment 0; the segments of the others are just logged.
constexpr uint32_t kWrapNoOps = 17;

// Each command is executed and its completion awaited before the next is queued, so the small
// command and event rings never have to hold the whole count.
void RunNoOps(HOST_CONTROLLER_STATE& state, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    CXHCIEventTrb event;
    HostExecuteCommand(state, event, CXHCICommandTrb(kTrbNoOpCommand), kCommandTimeoutMs);
  }
}

// The segment comes from the host's own record of the event it dequeued last, so it is meaningful
// only after the completion in question has been taken.
uint32_t LastDequeuedSegment(const CXHCIEventRing& ring) {
  const uint32_t segment = ring.lastDequeued.segmentIndex;
  LogSuiteFormatted(kLevelInfo, "Last Dequeued from Event Ring Segment Index = %d\n", static_cast<int>(segment));
  return segment;
}

// Follows the controller through the event ring by counting events: 17 go into a single 16-TRB
// segment, a second segment is added and must be reached, then it is cut off and the events must
// return to segment 0. Every extra event on the ring would shift this arithmetic.
TEST_STATUS EventRingSizeChangeBody(void* /*argument*/) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  HostInitialize(state);
  ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
  const uint32_t segments = GetMaxEventRingSegmentTableSize();
  LogSuiteFormatted(kLevelInfo, "This xHC supports %d Event Ring Segments\n", static_cast<int>(segments));
  if (segments < 2) {
    LogInfoText("This test requires support of at least 2 event ring segments.  Skipping test.\n");
    return TEST_STATUS_SUCCESS;
  }
  // Collected before the reset below, and used after the restart to recognise the port events that
  // integrated devices cause by themselves.
  const std::vector<int32_t> nonRemovable = CollectNonRemovableRootPorts();
  HostStopAndResetState(state);

  CXHCIEventRing& ring = *HostStartWithRings(state, RingStartOrder::EnablesFirst, {4}, {kSizeChangeSegmentTrbs}, true,
                                             "Create event ring (16)")
                              .eventRing;
  // The integrated devices' events count towards the 17.
  const uint32_t discarded = DiscardIntegratedDevicePortEventsFromRing(ring, nonRemovable);
  if (discarded != 0)
    LogSuiteFormatted(kLevelInfo, "%d events already on event ring\n", static_cast<int>(discarded));
  // With 3 events discarded, 14 No Ops make up the 17. With more than 17 discarded, std::min holds
  // the subtraction at 0 instead of letting the unsigned value wrap to a huge count.
  const uint32_t first = kFirstPassNoOps - std::min(discarded, kFirstPassNoOps);
  LogSuiteFormatted(kLevelInfo, "Queue %d noops\n", static_cast<int>(kFirstPassNoOps - discarded));
  RunNoOps(state, first);

  LogInfoText("Add segment\n");
  ring.AddSegments({kSizeChangeSegmentTrbs});
  LogSuiteFormatted(kLevelInfo, "Queue %d noops\n", static_cast<int>(kSizeChangeSegmentTrbs));
  // The 17 events so far filled segment 0 and took its TRB 0 again. Of these 16, fifteen fill TRBs
  // 1 to 15 and the last should be the first one in segment 1.
  RunNoOps(state, kSizeChangeSegmentTrbs);
  uint32_t segment = LastDequeuedSegment(ring);
  // A controller that had not yet picked up the larger table wraps within segment 0 and ends at
  // its TRB 0 again. Another 16 events give it one more chance to move on, after which the judge
  // decides.
  if (segment == 0) {
    LogSuiteFormatted(kLevelInfo, "xHC still in the original segment.  Queue %d additional noops\n",
                      static_cast<int>(kSizeChangeSegmentTrbs));
    RunNoOps(state, kSizeChangeSegmentTrbs);
    segment = LastDequeuedSegment(ring);
  }
  ThrowOnFinding(JudgeGrownSegment(segment));

  LogInfoText("Remove segment\n");
  // Marks segment 1 as pending removal and writes a table size of 1 while the controller is still
  // writing into that segment. Its memory is needed until the events below have been dequeued.
  ShrinkEventRing(ring);
  LogInfoText("Queue 15 noops that should be dequeued in Segment 1\n");
  for (uint32_t j = 0; j < kCutOffNoOps; ++j) {
    RunNoOps(state, 1);
    segment = ring.lastDequeued.segmentIndex;
    // The finding is kept in a variable so that the offending No Op and its segment can be logged
    // before the exception ends the test.
    const RingFinding finding = JudgeCutOffSegment(segment);
    if (finding.Failed())
      LogSuiteFormatted(kLevelInfo, "Noop %d segment index = %d\n", static_cast<int>(j), static_cast<int>(segment));
    ThrowOnFinding(finding);
  }
  LogInfoText("Queue 17 noops that should be dequeued in Segment 0\n");
  for (uint32_t j = 0; j < kWrapNoOps; ++j) {
    RunNoOps(state, 1);
    segment = ring.lastDequeued.segmentIndex;
    LogSuiteFormatted(kLevelInfo, "Noop %d segment index = %d\n", static_cast<int>(j), static_cast<int>(segment));
    ThrowOnFinding(JudgeWrappedSegment(j, segment));
  }
  return TEST_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- TD 2.07

constexpr uint32_t kFullRingTrbs = 16;
// One command more than the completions that fit: on an empty ring 15 completions and the Event
// Ring Full Error take all 16 TRBs, and the 16th completion has to wait until events are dequeued.
constexpr uint32_t kFloodNoOps = 16;
constexpr uint32_t kFloodTaken = 15;
constexpr uint32_t kFloodPauseMs = 1600;
constexpr uint32_t kFullWaitMs = 100;

// Places `count` No Op Commands behind one doorbell and gives the controller
// time to fill the ring; the address of the last.
uint64_t Flood(CXHCICommandRing& ring, uint32_t count) {
  const CXHCICommandTrb noOp(kTrbNoOpCommand);
  uint64_t last = 0;
  for (uint32_t i = 0; i < count; ++i) ring.Enqueue(noOp, last);
  RingCommandDoorbell();
  // Nothing is dequeued during this pause, which is what lets the event ring fill up.
  kx::platform::SleepMs(kFloodPauseMs);
  return last;
}

// Signed, as the count logged: integrated devices may have taken more than 15.
int SlotsLeft(uint32_t taken) { return static_cast<int>(kFloodTaken) - static_cast<int>(taken); }

// The pointer belongs to the port map and must not be freed. EventRingFullBody only tests it for
// null, to decide whether the part that needs a device can run.
const CXHCIPortRegs* FirstRemovableRootPort(HOST_CONTROLLER_STATE& state) {
  for (auto& [key, port] : GetPortRegsMap(state).ports)
    if (port->IsRootPort() && port->IsRemovable()) return port.get();
  return nullptr;
}

// The Get Status request the device is sent while the ring is full; nobody
// waits for its outcome. Its data buffer stays with the host state until the
// controller has stopped: the answer may come after the test has ended, and
// must not be written into memory already given back.
void QueueGetStatus(HOST_CONTROLLER_STATE& state, CXHCITransferRing& ring, uint32_t portKey) {
  DRIVER_BUFFER& status = state.transferBuffers.emplace_back();
  CXHCITestSuite::AllocateBuffer(status, 4, 1);
  ThrowUnless(status.handle != nullptr);
  // The eight setup bytes travel inside the TRB itself (IDT), so they need no buffer. The request
  // is a hub class Get Status for the port number in `portKey`, with four bytes to return.
  transfer::PlaceTrb(ring, kTrbSetupStage, transfer::SetupPacket(0xA3, 0x00, 0, static_cast<uint16_t>(portKey), 4), 8,
                     transfer::kIdt);
  transfer::PlaceTrb(ring, kTrbDataStage, status.physicalAddress, 4, transfer::kDirIn);
  // Only the last of the three stages asks for an event, and the doorbell is rung once the whole
  // transfer is in place.
  transfer::PlaceTrb(ring, kTrbStatusStage, 0, 0, transfer::kIoc);
  ring.RingDoorbell();
  LogInfoText("An Event Ring Full Error event was generated.\n");
}

// Overfills a 16-TRB event ring twice: first with nothing but No Op Commands, where the last
// completion must also arrive after the error, then with a device slot set up, so that a control
// transfer can be issued right after the error. The 24-TRB command ring has room for the 16
// commands queued at once.
TEST_STATUS EventRingFullBody(void* /*argument*/) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  HostInitialize(state);
  ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
  HostStopAndResetState(state);

  const RingsStarted rings = HostStartWithRings(state, RingStartOrder::CommandRingFirst, {24}, {kFullRingTrbs}, false);
  LogInfoText("Creating an event ring with space for 16 TRBs\n\n");
  CXHCIEventRing& ring = *rings.eventRing;
  const uint32_t discarded = DiscardIntegratedDevicePortEventsFromRing(ring, CollectNonRemovableRootPorts());
  LogSuiteFormatted(kLevelInfo, "%d events already on event ring\n", static_cast<int>(discarded));

  LogInfoText("Queue 16 No Op commands\n");
  const uint64_t last = Flood(*rings.commandRing, kFloodNoOps);
  // Slots already used by discarded events are not expected to hold completions. With 3 discarded
  // the judge looks at 12 events, i = 0 to 11; if fewer were dequeued than it looks at, `at`
  // throws.
  ThrowOnFinding(JudgeFloodCompletions(ring.DequeueEvents(kFloodTaken), discarded));
  LogSuiteFormatted(kLevelInfo, "%d No Op Command Completion Events were found on the event ring.\n\n",
                    SlotsLeft(discarded));
  LogInfoText("Check for EventRingFullError:\n");
  CXHCIEventTrb event;
  HostWaitForEvent(state, event, kFullWaitMs);
  ThrowOnFinding(JudgeRingFullError(event, true));
  LogInfoText("Verifying that the last NoOp is completed successfully.\n");
  // Dequeuing has made room, so the completion that did not fit can now be delivered. It must
  // carry the address of the last command that Flood placed.
  HostWaitForEvent(state, event, kFullWaitMs);
  ThrowOnFinding(JudgeLastNoOpCompletion(event, last));
  CXHCITestSuite::ZeroBuffer(ring.Segment(0).buffer, ring.Segment(0).buffer.length);
  LogInfoText("Clearing event ring.\n\n");

  const CXHCIPortRegs* removable = FirstRemovableRootPort(state);
  if (removable == nullptr) {
    LogInfoText("No exposed root ports.  Skipping remainder of test.\n");
    return TEST_STATUS_SUCCESS;
  }
  uint32_t portKey = 0;
  const TEST_STATUS result = ConnectCheck(kSpeedTypeAny, false, &portKey, 0, nullptr) | TEST_STATUS_SUCCESS;
  // The slot's default control endpoint is read back, its ring required, before Address Device.
  const TestSlot slot = HostSetUpTestSlot(state, PortOf(state, portKey), TestSlotVariant::EventRingFull);
  CXHCITransferRing& control = *slot.control->GetTransferRing();

  // Events left over from connecting and setting up the slot count as used room. With 4 of them,
  // 12 No Ops are queued and 11 completions are checked.
  const uint32_t waiting = static_cast<uint32_t>(ring.DequeueEvents(kFloodNoOps).size());
  LogSuiteFormatted(kLevelInfo, "%d events already on the ring. \n", static_cast<int>(waiting));
  LogSuiteFormatted(kLevelInfo, "Queue %d No Ops\n", static_cast<int>(kFloodNoOps - waiting));
  Flood(*rings.commandRing, kFloodNoOps - waiting);
  ThrowOnFinding(JudgeFloodCompletions(ring.DequeueEvents(kFloodTaken), waiting));
  HostWaitForEvent(state, event, kFullWaitMs);
  // This time only the completion code is compared; the first round also required the event type.
  ThrowOnFinding(JudgeRingFullError(event, false));
  LogSuiteFormatted(kLevelInfo,
                    "%d No Op Command Completion Events with an Event Ring Full Error Event were on the ring \n\n",
                    SlotsLeft(waiting));
  LogInfoText("Issuing a Get Status control transfer\n");
  QueueGetStatus(state, control, portKey);
  return result;
}

// ---------------------------------------------------------------- TD 2.08

constexpr uint32_t kInterrupterRingTrbs = 256;
constexpr uint32_t kTransferWaitMs = 1000;
constexpr uint32_t kBatchTrbs = 10;
// Events of other kinds dropped while waiting for silence after the IOC-less
// TRB: at most a ring's worth, so that a controller that never falls silent
// does not keep the test for ever.
constexpr uint32_t kMostDroppedEvents = kInterrupterRingTrbs;

// Gives every interrupter its own event ring, so a Transfer Event can be checked on exactly the
// ring its TRB names. Rings, interrupt enables and slot configuration are all in place before
// StartHC lets the controller run.
void StartWithEveryInterrupter(HOST_CONTROLLER_STATE& state) {
  ResetHC();
  for (uint32_t n = 0; n < GetMaxInterrupters(); ++n) {
    InterrupterSetEventRing(GetInterrupter(state, n), {kInterrupterRingTrbs});
    ring_steps::EnableInterrupterInterrupt(n);
  }
  // Read, modify, write, so the other command bits keep their values. The enables of the single
  // interrupters have no effect on the host until this global one is set.
  CXHCITestSuite::WriteRegister32(kOperationalSpace, kUsbCmdOffset,
                                  CXHCITestSuite::ReadRegister32(kOperationalSpace, kUsbCmdOffset) | kUsbCmdInte);
  CreateCommandRing(state, {4});
  HostConfigureSlots(state, GetMaxDeviceSlots(), state.scratchpadCount);
  StartHC();
}

// Checks one interrupter with three kinds of traffic: a No Op with IOC must give a Transfer Event,
// one without must give none, and a batch must give one event per TRB in order. The slot is
// released at the end so the next interrupter starts with a new one.
TEST_STATUS TransferRingPass(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port, uint32_t n) {
  port.ResetPort();
  const TestSlot slot =
      HostSetUpTestSlot(state, port, TestSlotVariant::TransferRing, 0, static_cast<uint16_t>(n));
  CXHCITransferRing* control = slot.control->GetTransferRing();
  ThrowUnless(control != nullptr);
  CXHCIEventRing& ring = EventRingOf(state, n);

  PlaceAndRing(*control, NoOpTransferTrb(n, true));
  ThrowOnFinding(JudgeIocTransferEvent(ring.WaitForEvent(kTransferWaitMs)));

  PlaceAndRing(*control, NoOpTransferTrb(n, false));
  for (uint32_t dropped = 0; dropped < kMostDroppedEvents; ++dropped) {
    const CXHCIEventTrb event = ring.WaitForEvent(kTransferWaitMs);
    // An empty result is the success case: a full wait has passed without a Transfer Event. Events
    // of other kinds are dropped, and each one starts the wait again.
    if (event.IsEmpty()) break;
    ThrowOnFinding(JudgeEventWithoutIoc(event));
  }

  const CXHCITransferTrb noOp = NoOpTransferTrb(n, true);
  std::vector<uint64_t> addresses(kBatchTrbs);
  // Each address is stored as its TRB is queued, and the doorbell follows only after all ten. The
  // loop below then expects the events in the same order, each pointing at its own TRB.
  for (uint64_t& address : addresses) control->Enqueue(noOp, address);
  control->RingDoorbell();
  for (uint64_t address : addresses) ThrowOnFinding(JudgeBatchTransferEvent(ring.WaitForEvent(kTransferWaitMs), address));

  HostReleaseTestSlot(state, slot.slotId, SlotFreeOrder::InputContextFirst);
  return TEST_STATUS_SUCCESS;
}

// `argument` must point to a SpeedArgument. The controller is started before the ports are checked
// for the speed, and a missing port ends the test as a success.
TEST_STATUS TransferRingBody(void* argument) {
  const SPEED_TYPE speed = static_cast<command_steps::SpeedArgument*>(argument)->speed;
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  StartWithEveryInterrupter(state);
  if (command_steps::NoPortForSpeed(state, speed)) return TEST_STATUS_SUCCESS;
  uint32_t portKey = 0;
  TEST_STATUS result = ConnectCheck(kSpeedTypeAny, false, &portKey, 0, nullptr) | TEST_STATUS_SUCCESS;
  CXHCIPortRegs& port = PortOf(state, portKey);
  for (uint32_t n = 0; n < GetMaxInterrupters(); ++n) {
    LogSuiteFormatted(kLevelInfo, "Interrupter Target=%d\n", static_cast<int>(n));
    ring_steps::ThrowOnOperatorAbort();
    result |= TransferRingPass(state, port, n);
  }
  return result;
}

// ---------------------------------------------------------------- TD 2.09

constexpr uint32_t kPrimaryRingTrbs = 8;
constexpr uint32_t kFlushMs = 2000;
constexpr uint32_t kStrayWaitMs = 100;
constexpr uint32_t kPrimaryTransferWaitMs = 100;

// Takes at most one event. Left in place, it would be the first one found when the pass later
// waits on the primary ring, and would be judged instead of the expected Transfer Event.
void ClearStrayPrimaryEvent(CXHCIEventRing& primary) {
  const CXHCIEventTrb stray = primary.WaitForEvent(kStrayWaitMs);
  if (stray.IsEmpty()) return;
  LogSuiteText(kLevelWarning, "Clearing event from ER 0 before start of test:\n");
  stray.Dump(kLevelWarning);
}

// The interrupt of the No Op aimed at `n`, where the controller signals by
// MSI: it must come on the vector that serves n.
void CheckInterruptVector(const InterruptVectors& vectors, uint32_t expected) {
  const bool signaled = CXHCITestSuite::IsMessageSignaled();
  LogSuiteFormatted(kLevelInfo, "\nMessageSignaled=%d  MSIEnabled=%d\n", signaled ? 1 : 0,
                    static_cast<int>(vectors.msiEnabled));
  // Without message signaling, or with MSI not enabled in the capability, the vector says nothing
  // about the interrupter, so the check is skipped and only the event rings are judged.
  if (!signaled || vectors.msiEnabled == 0) return;
  const uint32_t vector = CXHCITestSuite::WaitForInterrupt(kTransferWaitMs);
  // A timeout is only logged here. The value then goes to the judge like any other vector and
  // fails there because it does not match.
  if (vector == kNoInterrupt) {
    LogSuiteFormatted(kLevelError, "Timeout waiting for interrupter %d.\n", static_cast<int>(expected));
  } else {
    LogSuiteFormatted(kLevelInfo, "Interrupt generated on %d.\n", static_cast<int>(vector));
  }
  ThrowOnFinding(JudgeInterruptVector(vector, expected));
}

// Shows that the interrupter target of each TRB selects the event ring. On one and the same
// transfer ring, a No Op aimed at `n` must report on the secondary ring and one aimed at 0 on the
// primary, which must also receive the completion of a command.
TEST_STATUS SecondaryEventRingPass(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port, uint32_t n) {
  LogSuiteFormatted(kLevelInfo, "\nTesting Interrupter=%d\n", static_cast<int>(n));
  ring_steps::ThrowOnOperatorAbort();
  const InterruptVectors vectors = ScanInterruptVectors(ControllerPciServices().readConfig);
  // With fewer vectors than interrupters the numbers wrap: for 4 vectors, interrupter 3 keeps
  // vector 3, 4 uses vector 0 and 5 uses vector 1.
  const uint32_t expected = ExpectedVector(n, vectors.count);
  // The same condition under which ExpectedVector wraps. That call has already thrown on a count
  // of 0, so the subtraction cannot underflow.
  if (vectors.count - 1 < n)
    LogSuiteFormatted(kLevelInfo, "\nUsing interrupt vector %d for interrupter %d because Multiple Message Enable = %d\n\n",
                      static_cast<int>(expected), static_cast<int>(n), static_cast<int>(vectors.count));

  LogInfoText("Resetting port\n");
  port.ResetPort();
  LogSuiteFormatted(kLevelInfo, "Testing %s device\n", GetPortSpeedName(port.GetPortSpeed()));
  LogInfoText("Enabling slot\n");
  const TestSlot slot =
      HostSetUpTestSlot(state, port, TestSlotVariant::SecondaryEventRing, 0, static_cast<uint16_t>(n));
  // Setting up the slot raises interrupts of its own. They are flushed before the No Op is queued,
  // so that the interrupt checked later is the one it caused.
  FlushInterrupts(kFlushMs);
  CXHCIEventRing& primary = EventRingOf(state, 0);
  ClearStrayPrimaryEvent(primary);

  LogSuiteFormatted(kLevelInfo, "Initializing event ring for interrupter %d\n", static_cast<int>(n));
  XHCI_INTERRUPTER& secondary = GetInterrupter(state, n);
  // The new ring is set before its interrupt is enabled and before any TRB names it as target.
  // `ring` must not be used after InterrupterReleaseEventRing below.
  CXHCIEventRing& ring = *InterrupterSetEventRing(secondary, {kInterrupterRingTrbs});
  ring_steps::EnableInterrupterInterrupt(n);

  LogSuiteFormatted(kLevelInfo, "Issue Noop with interrupter target %d\n", static_cast<int>(n));
  CXHCITransferRing& control = ControlRingOf(state, *slot.input);
  PlaceAndRing(control, NoOpTransferTrb(n, true));
  CheckInterruptVector(vectors, expected);
  ThrowOnFinding(JudgeSecondaryTransferEvent(ring.WaitForEvent(kTransferWaitMs)));

  LogSuiteFormatted(kLevelInfo, "Issue Noop with interrupter target %d\n", 0);
  PlaceAndRing(control, NoOpTransferTrb(0, true));
  const CXHCIEventTrb onPrimary = primary.WaitForEvent(kPrimaryTransferWaitMs);
  const RingFinding primaryFinding = JudgePrimaryTransferEvent(onPrimary);
  // The event is dumped first, because the exception thrown for the finding ends the pass.
  if (primaryFinding.Failed()) {
    LogSuiteText(kLevelError, "Expected transfer event on event ring 0.");
    onPrimary.Dump(kLevelInfo);
  }
  ThrowOnFinding(primaryFinding);

  LogSuiteFormatted(kLevelInfo, "Issue Command Noop with interrupter target %d\n", 0);
  ThrowUnless(state.structures.commandRing != nullptr);
  uint64_t address = 0;
  // A command TRB names no interrupter: its completion goes to the primary event ring, even while
  // a secondary one is active.
  state.structures.commandRing->Enqueue(CXHCICommandTrb(kTrbNoOpCommand), address);
  RingCommandDoorbell();
  ThrowOnFinding(JudgePrimaryCommandCompletion(primary.WaitForEvent(kCommandTimeoutMs)));

  InterrupterReleaseEventRing(secondary);
  HostReleaseTestSlot(state, slot.slotId, SlotFreeOrder::DeviceContextFirst);
  return TEST_STATUS_SUCCESS;
}

TEST_STATUS SecondaryEventRingBody(void* argument) {
  const SPEED_TYPE speed = static_cast<command_steps::SpeedArgument*>(argument)->speed;
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  HostStartWithRings(state, RingStartOrder::CommandRingSecond, {4}, {kPrimaryRingTrbs}, true);
  if (!HostHasExposedRootPorts(state, speed)) {
    LogInfoText("No root ports for this device speed.  Exiting test.\n");
    HostStopAndResetState(state);
    return TEST_STATUS_SUCCESS;
  }
  uint32_t portKey = 0;
  TEST_STATUS result = ConnectCheck(speed, false, &portKey, 0, nullptr) | TEST_STATUS_SUCCESS;
  CXHCIPortRegs& port = PortOf(state, portKey);
  // Starts at 1 because interrupter 0 is the primary that each pass compares against. A controller
  // with a single interrupter runs no pass and keeps the result of ConnectCheck.
  for (uint32_t n = 1; n < GetMaxInterrupters(); ++n) result |= SecondaryEventRingPass(state, port, n);
  return result;
}

}  // namespace

}  // namespace hostctl

TEST_STATUS TD_2_05_CommandRingAbortTest(CXHCITestSuite* suite) {
  return RunXhciTest(suite, "TD.2.05 Command Ring Abort Test", hostctl::CommandRingAbortBody, nullptr);
}

TEST_STATUS TD_2_06_EventRingSizeChangeTest(CXHCITestSuite* suite) {
  return RunXhciTest(suite, "TD.2.06 Event Ring Size Change Test", hostctl::EventRingSizeChangeBody, nullptr);
}

TEST_STATUS TD_2_07_EventRingFullTest(CXHCITestSuite* suite) {
  return RunXhciTest(suite, "TD.2.07 Event Ring Full Test", hostctl::EventRingFullBody, nullptr);
}

// The argument lives in this stack frame and the body receives only its address, so the body has
// to be finished when RunXhciTest returns.
TEST_STATUS TD_2_08_TransferRingTest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  hostctl::command_steps::SpeedArgument argument{speed};
  return RunXhciTest(suite, "TD.2.08 Transfer Ring Test", hostctl::TransferRingBody, &argument);
}

TEST_STATUS TD_2_09_SecondaryEventRingTest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  hostctl::command_steps::SpeedArgument argument{speed};
  return RunXhciTest(suite, "TD.2.09 Secondary Event Ring Test", hostctl::SecondaryEventRingBody, &argument);
}
