// TD 2.01 to TD 2.04: No Op Commands on command and event rings of six
// layouts (one at a time until both rings wrapped twice, batches of 200
// behind one doorbell, MFINDEX Wrap Events with and without EWE); the
// interrupt gates of interrupter 0 with EINT, EHB and the legacy SMI mirror;
// CRCR reads and the writes a running ring must ignore; stopping the
// command ring and restarting it where CRCR or the last command says.
#include "hostctl/ring_control_tests.h"

#include "command_steps.h"
#include "ring_steps.h"

#include "hostctl/access.h"
#include "hostctl/commands.h"
#include "hostctl/connect_checks.h"
#include "hostctl/extended_capabilities.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

#include <benchcore/UIUpdate.h>

#include <vector>

namespace hostctl {

namespace {

using ring_steps::ThrowOnFinding;

constexpr uint32_t kUsbCmdOffset = 0x00;
constexpr uint32_t kUsbStsOffset = 0x04;
constexpr uint32_t kUsbCmdInte = 1u << 2;
constexpr uint32_t kUsbCmdEwe = 1u << 10;
constexpr uint32_t kUsbStsEint = 1u << 3;
// Interrupter 0's register set starts at 0x20 of the runtime space, and its ERDP lies 0x18 bytes
// further on, at 0x38.
constexpr uint32_t kImanOffset = 0x20;
constexpr uint32_t kImanIe = 1u << 1;
constexpr uint32_t kErdpOffset = 0x38;
// Write 1 to clear. The bit shares a register with the dequeue pointer, so each pointer write also
// decides about EHB: 0 leaves it as it is, 1 clears it.
constexpr uint64_t kErdpEhb = 1u << 3;
// The controller takes the pointer and RCS from a write only while CRR is 0. CS is a request that
// reads back as 0, and CRR is read-only.
constexpr uint64_t kCrcrRcs = 1u << 0;
constexpr uint64_t kCrcrCs = 1u << 1;
constexpr uint64_t kCrcrCrr = 1u << 3;
constexpr uint32_t kTrbMfindexWrapEvent = 39;
constexpr uint32_t kLegacySupportId = 1;
constexpr uint32_t kTrbBytes = 16;

constexpr uint32_t kCommandWaitMs = 1000;
constexpr uint32_t kWrapPhaseWaitMs = 100;
// MFINDEX counts 16384 microframes of 125 us before it wraps, which is 2.048 s, so a wait of 3 s
// spans at least one wrap.
constexpr uint32_t kMfindexWaitMs = 3000;
constexpr uint32_t kInterruptWaitMs = 1000;

// Doorbell 0 with target 0 is the command ring's. The controller looks at new command TRBs only
// after this write, so it must follow the enqueue.
void RingCommandDoorbell() { CXHCITestSuite::WriteRegister32(kDoorbellSpace, 0, 0); }

// An empty event means that no completion came in time. Several checks want exactly that, so the
// caller has to test IsEmpty or hand the event to a judge.
CXHCIEventTrb WaitForCompletion(HOST_CONTROLLER_STATE& state, uint32_t timeoutMs = kCommandWaitMs) {
  CXHCIEventTrb event;
  HostWaitForEventType(state, event, timeoutMs, kTrbCommandCompletionEvent);
  return event;
}

// Called after register values are logged, ahead of steps that may block for as long as an
// interrupt wait.
void UiRefresh() { CUIUpdate::DoUpdate(false, false); }

// ---------------------------------------------------------------- TD 2.01

const std::vector<std::vector<uint32_t>> kCommandLayouts = {{256}, {9, 250}, {131, 4, 80}};
// The number of sizes is the number of segments. The second layout needs two Event Ring Segment
// Table entries and is skipped on a controller that supports one.
const std::vector<std::vector<uint32_t>> kEventLayouts = {{256}, {29, 189}};
// Used for the log line alone. It must stay the product of the two layout lists, 3 x 2, when a
// layout is added.
constexpr uint32_t kCombinations = 6;
constexpr uint32_t kWrapsWanted = 2;
constexpr uint32_t kBatches = 3;
// A batch is queued before its doorbell, so it must fit in the smallest command layout: 131 + 4 +
// 80 = 215 TRBs, or 212 if each segment gives one to a Link TRB. The smallest event layout, 29 +
// 189 = 218, also holds the 200 completions.
constexpr uint32_t kBatchCommands = 200;

// One port that is both a root port and removable is enough. With none, the caller stops the
// controller and counts the repetition as a success.
bool HasRemovableRootPort(HOST_CONTROLLER_STATE& state) {
  for (auto& [key, port] : GetPortRegsMap(state).ports)
    if (port->IsRootPort() && port->IsRemovable()) return true;
  return false;
}

// One command is outstanding at a time, and its completion must carry the address that Enqueue
// handed back. The larger ring decides the length: with command layout {256} and event layout {29,
// 189}, the event ring comes round sooner and simply goes on wrapping until the command ring has
// wrapped twice as well.
void RunWrapPhase(HOST_CONTROLLER_STATE& state, const RingsStarted& rings) {
  const CXHCICommandTrb noOp(kTrbNoOpCommand);
  while (rings.commandRing->cursor->wrapCount < kWrapsWanted || rings.eventRing->wrapCount < kWrapsWanted) {
    uint64_t address = 0;
    rings.commandRing->Enqueue(noOp, address);
    RingCommandDoorbell();
    ThrowOnFinding(JudgeNoOpCompletion(WaitForCompletion(state, kWrapPhaseWaitMs), address));
  }
}

void RunBatchPhase(HOST_CONTROLLER_STATE& state, const RingsStarted& rings) {
  const CXHCICommandTrb noOp(kTrbNoOpCommand);
  for (uint32_t batch = 0; batch < kBatches; ++batch) {
    std::vector<uint64_t> addresses(kBatchCommands);
    // The loop variable is a reference, so Enqueue fills the vector in queue order. The
    // completions are then matched one by one in that order, and one that is missing or out of
    // order meets the wrong address.
    for (uint64_t& address : addresses) rings.commandRing->Enqueue(noOp, address);
    RingCommandDoorbell();
    for (uint64_t address : addresses) ThrowOnFinding(JudgeBatchCompletion(WaitForCompletion(state), address));
  }
}

// Waits for a wrap twice, first with EWE set and then with it cleared. The controller must be
// running, because MFINDEX stands still when it is halted.
void RunMfindexWrapPhase(HOST_CONTROLLER_STATE& state) {
  const uint32_t usbcmd = CXHCITestSuite::ReadRegister32(kOperationalSpace, kUsbCmdOffset);
  CXHCITestSuite::WriteRegister32(kOperationalSpace, kUsbCmdOffset, usbcmd | kUsbCmdEwe);
  CXHCIEventTrb event;
  HostWaitForEventType(state, event, kMfindexWaitMs, kTrbMfindexWrapEvent);
  ThrowOnFinding(JudgeWrapEventWithEwe(event));
  // Built from the value read at the start with EWE masked out, so the bit ends up 0 even if it
  // was set on entry.
  CXHCITestSuite::WriteRegister32(kOperationalSpace, kUsbCmdOffset, usbcmd & ~kUsbCmdEwe);
  HostWaitForEventType(state, event, kMfindexWaitMs, kTrbMfindexWrapEvent);
  ThrowOnFinding(JudgeWrapEventWithoutEwe(event));
}

// Runs the three phases on freshly made rings. Both return paths stop the controller, and the
// caller resets the state before the next layout. A finding throws and leaves through neither
// path.
TEST_STATUS RunRingRepetition(HOST_CONTROLLER_STATE& state, const std::vector<uint32_t>& commandSizes,
                              const std::vector<uint32_t>& eventSizes, const std::vector<int32_t>& nonRemovable) {
  const RingsStarted rings = HostStartWithRings(state, RingStartOrder::EventRingFirst, commandSizes, eventSizes, true);
  if (!HasRemovableRootPort(state)) {
    LogInfoText("No internal devices and no exposed root ports.  Skipping this portion of test.\n");
    StopHC();
    return TEST_STATUS_SUCCESS;
  }
  // Statuses are combined with OR, so what ConnectCheck reports is still in the result after the
  // phases have passed.
  const TEST_STATUS result = ConnectCheck(kSpeedTypeAny, false, nullptr, 0, nullptr) | TEST_STATUS_SUCCESS;
  DiscardIntegratedDevicePortEvents(*rings.eventRing, GetInterrupter(state, 0), nonRemovable);
  RunWrapPhase(state, rings);
  RunBatchPhase(state, rings);
  RunMfindexWrapPhase(state);
  StopHC();
  return result;
}

TEST_STATUS CommandAndEventRingBody(void* /*argument*/) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  HostInitialize(state);
  ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
  // Collected once, before the state is reset, and handed to every repetition, which needs it to
  // discard the port events of integrated devices.
  const std::vector<int32_t> nonRemovable = CollectNonRemovableRootPorts();
  HostStopAndResetState(state);
  const uint32_t segments = GetMaxEventRingSegmentTableSize();
  LogSuiteFormatted(kLevelInfo, "This xHC supports %d Event Ring Segments\n", static_cast<int>(segments));
  TEST_STATUS result = TEST_STATUS_SUCCESS;
  uint32_t repetition = 1;
  for (const std::vector<uint32_t>& commandSizes : kCommandLayouts) {
    for (const std::vector<uint32_t>& eventSizes : kEventLayouts) {
      LogSuiteFormatted(kLevelInfo, "Repetition (%d/%d).\n", static_cast<int>(repetition),
                        static_cast<int>(kCombinations));
      // With a table of one segment, the three repetitions that use {29, 189} are skipped and the
      // three that use {256} still run.
      if (eventSizes.size() > segments) {
        LogSuiteFormatted(kLevelWarning, "Host does not support %d segments.  Skipping this iteration.\n",
                          static_cast<int>(eventSizes.size()));
        continue;
      }
      // The operator's abort is taken here because the controller is stopped and its state reset
      // between repetitions.
      ring_steps::ThrowOnOperatorAbort();
      result |= RunRingRepetition(state, commandSizes, eventSizes, nonRemovable);
      // The rings of this repetition must be out of use before the next one builds its own in
      // other sizes.
      HostStopAndResetState(state);
      ++repetition;
    }
  }
  return result;
}

// ---------------------------------------------------------------- TD 2.02

bool InterruptComes() { return CXHCITestSuite::WaitForInterrupt(kInterruptWaitMs) != kNoInterrupt; }

uint32_t ReadUsbSts() { return CXHCITestSuite::ReadRegister32(kOperationalSpace, kUsbStsOffset); }
uint64_t ReadErdp() { return CXHCITestSuite::ReadRegister64(kRuntimeSpace, kErdpOffset); }

// What an interrupt must have set: USBSTS.EINT and ERDP.EHB.
void CheckEintSet(uint32_t usbsts) { FailUnlessAssert((usbsts & kUsbStsEint) != 0, 507); }
void CheckEhbSet(uint64_t erdp) { FailUnlessAssert((erdp & kErdpEhb) != 0, 692); }

// The completion is not waited for or consumed. It stays in the event ring as the pending event
// that the interrupt checks depend on.
void PlaceNoOpAndRing(HOST_CONTROLLER_STATE& state) {
  uint64_t address = 0;
  state.structures.commandRing->Enqueue(CXHCICommandTrb(kTrbNoOpCommand), address);
  RingCommandDoorbell();
}

// The physical address of the TRB `ahead` places after the ring's dequeue
// position, in the same segment (beyond it fails).
uint64_t TrbAfterDequeue(const CXHCIEventRing& ring, uint32_t ahead) {
  const CXHCIEventRingSegment& segment = ring.Segment(ring.dequeueSegment);
  // The judge gets the index just before the wanted TRB. With dequeueTrb 0 and ahead 2 it sees 1
  // against the segment's count, and the address returned is that of TRB 2.
  ThrowOnFinding(JudgeNextTrbInSegment(ring.dequeueTrb + ahead - 1, segment.trbCount));
  return segment.GetTrbAddress(ring.dequeueTrb + ahead);
}

// Works with two No Op Commands. The first completion stays pending while the IMAN.IE and
// USBCMD.INTE gates are opened one after the other; the second tests the block by EHB. The ring's
// own dequeue position stays on the first completion while ERDP is moved by hand, so the order of
// the steps matters throughout.
TEST_STATUS InterrupterBody(void* /*argument*/) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  HostInitialize(state);
  ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
  const std::vector<int32_t> nonRemovable = CollectNonRemovableRootPorts();
  HostStopAndResetState(state);

  ResetHC();
  HostSetUpPrimaryEventRing(state, {256}, false);
  HostConfigureSlots(state, GetMaxDeviceSlots(), state.scratchpadCount);
  CreateCommandRing(state, {16});
  // Takes the place of the 256-TRB ring made above, before the controller starts. The checks below
  // use this ring of 64 TRBs.
  CXHCIEventRing& ring = *HostSetUpPrimaryEventRing(state, {64}, false);
  StartHC();
  XHCI_INTERRUPTER& primary = GetInterrupter(state, 0);
  DiscardIntegratedDevicePortEvents(ring, primary, nonRemovable);

  LogInfoText("Putting NoOp on Command Ring and ringing the Doorbell\n");
  LogInfoText("xHC should not generate an interrupt.\n");
  PlaceNoOpAndRing(state);
  // IMAN.IE is not set until further down, so the completion must arrive silently. The wait also
  // gives the controller time to write it.
  FailUnlessAssert(!InterruptComes(), 677);

  LogInfoText("Clearing USBCMD.INTE\n");
  // With INTE cleared first, setting IMAN.IE below opens one gate while the other stays shut.
  CXHCITestSuite::WriteRegister32(kOperationalSpace, kUsbCmdOffset,
                                  CXHCITestSuite::ReadRegister32(kOperationalSpace, kUsbCmdOffset) & ~kUsbCmdInte);
  const uint32_t iman = CXHCITestSuite::ReadRegister32(kRuntimeSpace, kImanOffset);
  LogSuiteFormatted(kLevelInfo, "IMAN = 0x%08x\n", iman);
  LogSuiteFormatted(kLevelInfo, "Writing 0x%08x to IMAN\n", iman | kImanIe);
  UiRefresh();
  CXHCITestSuite::WriteRegister32(kRuntimeSpace, kImanOffset, iman | kImanIe);
  // A line-based interrupt cannot be told apart from its INTE gate here.
  if (CXHCITestSuite::IsMessageSignaled()) FailUnlessAssert(!InterruptComes(), 481);

  LogInfoText("Setting USBCMD.INTE\n");
  LogInfoText("xHC should generate an interrupt\n");
  const uint32_t usbcmd = CXHCITestSuite::ReadRegister32(kOperationalSpace, kUsbCmdOffset) | kUsbCmdInte;
  LogSuiteFormatted(kLevelInfo, "Writing 0x%08x to USBCMD\n", usbcmd);
  UiRefresh();
  CXHCITestSuite::WriteRegister32(kOperationalSpace, kUsbCmdOffset, usbcmd);
  DiscardIntegratedDevicePortEvents(ring, primary, nonRemovable);
  // No new command was queued: this interrupt is for the first No Op, whose completion has been
  // pending since both gates were shut.
  FailUnless(InterruptComes(), "Interrupt shall be received.");
  LogInfoText("Interrupt received\n");
  UiRefresh();

  const uint32_t usbsts = ReadUsbSts();
  LogSuiteFormatted(kLevelInfo, "USBSTS = 0x%08x\n", usbsts);
  UiRefresh();
  CheckEintSet(usbsts);
  LogInfoText("The EHB flag is set to 1 in the ERDP register \n");
  const uint64_t erdp = ReadErdp();
  LogSuiteFormatted(kLevelInfo, "ERDP = 0x%08llx\n", static_cast<unsigned long long>(erdp));
  UiRefresh();
  CheckEhbSet(erdp);

  // Peeking leaves the dequeue position alone. Consuming the event would shift ring.dequeueTrb,
  // from which the addresses of both completions are worked out below.
  FailUnless(ring.PeekNextEvent().Type() == kTrbCommandCompletionEvent,
             "A Command Completion Event shall be received in the Event Ring.");
  // Has to run while EINT is still set, because the legacy capability's SMI on Event Interrupt bit
  // mirrors it. EINT is cleared a few steps further down.
  CheckLegacySupportSmiMirror();

  // Only the controller's view moves from here: ERDP past the completions.
  LogInfoText("Update the Event Ring Dequeue Pointer field in the ERDP register without clearing the EHB flag.\n");
  const CXHCIEventRingSegment& segment = ring.Segment(ring.dequeueSegment);
  const uint32_t dequeueTrb = ring.dequeueTrb;
  // The address is 16-byte aligned, so EHB is written as 0 and stays set. That keeps the next
  // interrupt blocked while the controller sees the first completion as consumed.
  InterrupterWriteErdp(primary, TrbAfterDequeue(ring, 1));

  // EINT is write 1 to clear: writing 0 must leave it set, and writing the bit itself must clear
  // it. Clearing it here also lets the later check show that the second interrupt set it anew.
  CXHCITestSuite::WriteRegister32(kOperationalSpace, kUsbStsOffset, 0);
  FailUnlessAssert((ReadUsbSts() & kUsbStsEint) != 0, 508);
  CXHCITestSuite::WriteRegister32(kOperationalSpace, kUsbStsOffset, kUsbStsEint);
  FailUnlessAssert((ReadUsbSts() & kUsbStsEint) == 0, 509);

  LogInfoText("Insert a No Op Command TRB into the command ring and ring doorbell.\n");
  LogInfoText("xHC should not generate interrupt.\n");
  PlaceNoOpAndRing(state);
  // The second completion is in the ring, but EHB is still 1 from the first interrupt, so the
  // controller must hold the interrupt back.
  FailUnless(!InterruptComes(), "Interrupt shall not be received.");

  LogInfoText("Clear EHB flag.\n");
  LogInfoText("xHC should generate interrupt.\n");
  // Writes back the pointer just read with EHB added, which clears the flag and moves nothing.
  // ERDP still points at the second completion, so the interrupt that was held back is now due and
  // sets EHB again.
  InterrupterWriteErdp(primary, ReadErdp() | kErdpEhb);
  FailUnless(InterruptComes(), "Interrupt shall be received.");
  CheckEintSet(ReadUsbSts());
  CheckEhbSet(ReadErdp());

  CXHCITrb second;
  // Read straight from memory, since the ring object still rests on the first completion. With
  // dequeueTrb 0 this is the 16 bytes at offset 16.
  CXHCITestSuite::ReadBuffer(segment.buffer, (dequeueTrb + 1) * kTrbBytes, kTrbBytes, second.words);
  FailUnless(second.Type() == kTrbCommandCompletionEvent,
             "A Command Completion Event shall be received in the Event Ring.");

  // Moves past both completions and clears EHB in one write. With no event left, nothing raises a
  // new interrupt, so the flag must read 0.
  InterrupterWriteErdp(primary, TrbAfterDequeue(ring, 2) | kErdpEhb);
  FailUnlessAssert((ReadErdp() & kErdpEhb) == 0, 693);
  return TEST_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- TD 2.03

constexpr uint32_t kPlantedTrb = 4;

TEST_STATUS CommandRingControlBody(void* /*argument*/) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  HostInitialize(state);
  ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
  const std::vector<int32_t> nonRemovable = CollectNonRemovableRootPorts();
  HostStopAndResetState(state);

  const RingsStarted rings = HostPrepareRings(state, RingStartOrder::EventRingFirst, {256}, {256}, true);
  // CRCR is judged between preparing the rings and StartHC, while no command has run.
  ThrowOnFinding(JudgeCrcrBeforeRun(ReadCrcr()));
  StartHC();
  DiscardIntegratedDevicePortEventsFromRing(*rings.eventRing, nonRemovable);

  CXHCIEventTrb event;
  HostExecuteCommand(state, event, CXHCICommandTrb(kTrbNoOpCommand), kCommandWaitMs);
  // The writes below are ignored only by a running ring, so CRR must be 1 before they mean
  // anything.
  FailUnlessAssert((ReadCrcr() & kCrcrCrr) != 0, 550);

  // The ring rests on TRB 1, not the controller's cycle: a doorbell finds
  // work only where the controller took a CRCR write it must ignore.
  const CXHCIRingSegment& segment = rings.commandRing->Segment(0);
  const uint64_t base = segment.GetTrbAddress(0);
  // Had the controller taken this, the doorbell would run TRB 0 again, whose Cycle bit matches RCS
  // 1, and a second completion would appear.
  WriteCrcr(base | kCrcrRcs);
  RingCommandDoorbell();
  FailUnlessAssert(WaitForCompletion(state).IsEmpty(), 552);

  // Now with RCS 0 and a pointer 4 x 16 = 64 bytes into the segment, where a No Op with Cycle 0 is
  // planted. A controller that took the write would find it valid and complete it.
  WriteCrcr(base + kPlantedTrb * kTrbBytes);
  ThrowUnless(segment.trbCount > kPlantedTrb);
  CXHCICommandTrb planted(kTrbNoOpCommand);  // Cycle 0
  // Written directly into the segment and not through Enqueue, so the ring's cursor stays where it
  // was.
  CXHCITestSuite::WriteBuffer(segment.buffer, kPlantedTrb * kTrbBytes, kTrbBytes, planted.words);
  RingCommandDoorbell();
  FailUnlessAssert(WaitForCompletion(state).IsEmpty(), 538);
  return TEST_STATUS_SUCCESS;
}

// ---------------------------------------------------------------- TD 2.04

constexpr uint32_t kStopContinueCycles = 8;
constexpr uint32_t kLastCycledTrb = 255;  // the Cycle bits rewritten run to here (a shorter segment fails)

// Reads the TRB, changes bit 0 of its last dword and writes it back, leaving the rest of the
// command as it was. The index is checked first, so nothing outside the segment is touched.
void SetTrbCycle(const CXHCIRingSegment& segment, uint32_t index, bool set) {
  ThrowUnless(index < segment.trbCount);
  CXHCITrb trb;
  CXHCITestSuite::ReadBuffer(segment.buffer, index * kTrbBytes, kTrbBytes, trb.words);
  trb.words[3] = set ? trb.words[3] | 1u : trb.words[3] & ~1u;
  CXHCITestSuite::WriteBuffer(segment.buffer, index * kTrbBytes, kTrbBytes, trb.words);
}

// Both ends are included. If the segment is shorter than the range, the TRBs before its end are
// already changed when the throw comes.
void SetTrbCycles(const CXHCIRingSegment& segment, uint32_t from, uint32_t to, bool set) {
  for (uint32_t j = from; j <= to; ++j) SetTrbCycle(segment, j, set);
}

// For a running ring. The pointer and RCS bits in this write are 0, and the controller ignores
// them while CRR is 1, so the ring keeps its place.
CXHCIEventTrb StopCommandRing(HOST_CONTROLLER_STATE& state) {
  WriteCrcr(kCrcrCs);
  return WaitForCompletion(state);
}

// The first stop, after the No Op at `start`, must name the TRB after it.
void CheckFirstStop(HOST_CONTROLLER_STATE& state, uint64_t start) {
  WriteCrcr(kCrcrCs);
  // Read back at once, before the wait: CS must read as 0 even while the stop is under way.
  FailUnlessAssert((ReadCrcr() & kCrcrCs) == 0, 545);
  const CXHCIEventTrb stopped = WaitForCompletion(state);
  ThrowOnFinding(JudgeStopCompletion(stopped, 0));
  // The No Op at start has completed, so the stop must report the following TRB: start 0x1000
  // gives 0x1010.
  const uint64_t next = start + kTrbBytes;
  if (stopped.TrbPointer() != next) {
    LogSuiteFormatted(kLevelInfo, "Command Completion Event TRB pointer = %08x  expecting %08x\n",
                      static_cast<uint32_t>(stopped.TrbPointer()), static_cast<uint32_t>(next));
    LogSuiteFormatted(kLevelInfo, "Starting address = %08x\n", static_cast<uint32_t>(start));
    FailUnless(false, "TRB Pointer was not the original command ring address + 16.");
  }
}

// Each round stops the ring, then restarts it with a doorbell and no new CRCR pointer. Needs a
// running ring on entry whose software cursor agrees with the controller's dequeue position; each
// round's No Op leaves it so again.
void RunStopContinueCycles(HOST_CONTROLLER_STATE& state, CXHCICommandRing& ring) {
  const CXHCICommandTrb noOp(kTrbNoOpCommand);
  for (uint32_t cycle = 0; cycle < kStopContinueCycles; ++cycle) {
    const CXHCIEventTrb stopped = StopCommandRing(state);
    ThrowOnFinding(JudgeStopCompletion(stopped, 540));
    const uint64_t enqueue = CommandRingStartAddress(ring);
    LogSuiteFormatted(kLevelInfo, "\n\nCommand Completion Event Pointer = %08x\n",
                      static_cast<uint32_t>(stopped.TrbPointer()));
    LogSuiteFormatted(kLevelInfo, "Enqueue pointer = %08x\n", static_cast<uint32_t>(enqueue));
    // All queued commands are done by now, so the controller must have stopped exactly where the
    // next one will be placed.
    FailUnlessAssert(stopped.TrbPointer() == enqueue, 58);
    uint64_t address = 0;
    ring.Enqueue(noOp, address);
    RingCommandDoorbell();
    ThrowOnFinding(JudgeRestartCompletion(WaitForCompletion(state), address, 55));
  }
}

TEST_STATUS CommandRingStopBody(void* /*argument*/) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  const RingsStarted rings = HostStartWithRings(state, RingStartOrder::CommandRingFirst, {256}, {256}, true);
  CXHCICommandRing& ring = *rings.commandRing;
  // Taken before ConnectCheck, together with the start address, so that the ring can be put back
  // to this point after its segment has been cleared.
  const RingCursor saved = *ring.cursor;
  const uint64_t start = CommandRingStartAddress(ring);
  const TEST_STATUS result = ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr) | TEST_STATUS_SUCCESS;

  const uint64_t crcr = ReadCrcr();
  // The segment is cleared next, which must not happen under a running ring. The wait takes the
  // stop's completion, so that later waits do not mistake it for their own.
  if (crcr & kCrcrCrr) {
    WriteCrcr(crcr | kCrcrCs);
    WaitForCompletion(state);
  }
  const CXHCIRingSegment& segment = ring.Segment(0);
  // Every Cycle bit becomes 0. With RCS 1, the controller then owns just the commands queued after
  // this.
  CXHCITestSuite::ZeroBuffer(segment.buffer, segment.buffer.length);
  ThrowUnless(saved.ring == &ring);
  *ring.cursor = saved;

  WriteCrcr(start | kCrcrRcs);
  CXHCIEventTrb event;
  HostExecuteCommand(state, event, CXHCICommandTrb(kTrbNoOpCommand), kCommandWaitMs);
  CheckFirstStop(state, start);
  FailUnlessAssert((ReadCrcr() & kCrcrCrr) == 0, 551);
  // CRR is read-only, so this must not start the ring. The ring is stopped, so the write can also
  // change the pointer, which is set to start again before the next doorbell.
  WriteCrcr(kCrcrCrr);
  FailUnlessAssert((ReadCrcr() & kCrcrCrr) == 0, 554);
  WriteCrcr(kCrcrCs);
  // A ring that is already stopped must not report a second stop.
  FailUnlessAssert(WaitForCompletion(state).IsEmpty(), 544);

  // RCS 0 at the new pointer: TRB N (Cycle 0) runs, TRB N + 1 (Cycle 1) stops it.
  WriteCrcr(start);
  const uint64_t base = segment.GetTrbAddress(0);
  // The index of the start TRB in its segment. Both addresses lie in one segment, so the low 32
  // bits are enough: a difference of 0x20 gives n = 2.
  const uint32_t n = (static_cast<uint32_t>(start) - static_cast<uint32_t>(base)) / kTrbBytes;
  SetTrbCycle(segment, n, false);
  // The cleared TRBs have Cycle 0, which RCS 0 would take for valid commands, so all those after N
  // are flipped to 1.
  SetTrbCycles(segment, n + 1, kLastCycledTrb, true);
  RingCommandDoorbell();
  ThrowOnFinding(JudgeRestartCompletion(WaitForCompletion(state), base, 56));

  // The controller has already passed TRB N, so the change does not run it again. It gets the No
  // Op ready for the restart with RCS 1.
  SetTrbCycle(segment, n, true);
  ThrowOnFinding(JudgeStopAfterNewPointer(StopCommandRing(state), base + kTrbBytes));

  // RCS 1 at the new pointer: TRB N (Cycle 1) runs, TRB N + 1 (Cycle 0) stops it.
  SetTrbCycles(segment, n + 1, kLastCycledTrb, false);
  // The No Op from the first stop is run once more here, without Enqueue. Afterwards the
  // controller waits at TRB N + 1, where the software cursor has stood since that command, and
  // RunStopContinueCycles relies on this match.
  const uint64_t nth = base + uint64_t{kTrbBytes} * n;
  WriteCrcr(nth | kCrcrRcs);
  RingCommandDoorbell();
  const CXHCIEventTrb restarted = WaitForCompletion(state);
  FailUnless(!restarted.IsEmpty(), "Command execution timeout.");
  FailUnlessAsserts(restarted.TrbPointer() == nth, 56, 539);

  // Neither stops the running ring nor moves it to address 0. The stop and continue rounds that
  // follow would show it if the position had been lost.
  WriteCrcr(0);
  FailUnlessAssert(WaitForCompletion(state).IsEmpty(), 546);
  RunStopContinueCycles(state, ring);
  return result;
}

}  // namespace

// The low byte of a capability's first dword is its ID, and the legacy support control and status
// dword is 4 bytes further on. A controller without this capability is not judged at all. The
// caller must have an event interrupt pending, with EINT set.
void CheckLegacySupportSmiMirror() {
  WalkControllerExtendedCapabilities([](uint32_t offset, uint32_t dword0) {
    if ((dword0 & 0xFF) != kLegacySupportId) return;
    ThrowOnFinding(JudgeSmiOnEventInterrupt(CXHCITestSuite::ReadRegister32(kCapabilitySpace, offset + 4)));
  });
}

}  // namespace hostctl

TEST_STATUS TD_2_01_CommandAndEventRingTest(CXHCITestSuite* suite) {
  return RunXhciTest(suite, "TD.2.01 Command and Event Ring Test", hostctl::CommandAndEventRingBody, nullptr);
}

TEST_STATUS TD_2_02_InterrupterTest(CXHCITestSuite* suite) {
  return RunXhciTest(suite, "TD.2.02 Interrupter Test", hostctl::InterrupterBody, nullptr);
}

TEST_STATUS TD_2_03_CommandRingControlRegisterTest(CXHCITestSuite* suite) {
  return RunXhciTest(suite, "TD.2.03 Command Ring Control Register Test", hostctl::CommandRingControlBody, nullptr);
}

// The body takes no argument and finds its controller through CurrentHostState, as the other three
// do.
TEST_STATUS TD_2_04_CommandRingStopTest(CXHCITestSuite* suite) {
  return RunXhciTest(suite, "TD.2.04 Command Ring Stop Test", hostctl::CommandRingStopBody, nullptr);
}
