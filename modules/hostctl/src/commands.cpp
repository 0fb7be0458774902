/*
 * Builds command TRBs, places them on the command ring, rings the doorbell and finds the matching
 * completion among the events that come back. Most commands go through HostExecuteCommand, which
 * reads interrupter 0's ring; Stop Endpoint and Negotiate Bandwidth have their own collectors
 * because their events may arrive on other interrupters or around the completion. A completion is
 * matched by the address of its command TRB, so Issue's return value must be kept until then. The
 * rings live in the shared host state and must be set up first. Missing completions end in a
 * logged failure and a throw.
 */
#include "hostctl/commands.h"

#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/suite.h"

#include <platform/clock.h>

#include <algorithm>

#include "register_layout.h"

using namespace hostctl::layout;

namespace {

constexpr uint32_t kCommandAbort = 0x4;  // CRCR.CA
constexpr uint32_t kStopEndpointWaitMs = 1000;
constexpr uint32_t kStopEndpointDrainMs = 2000;
constexpr uint32_t kStopEndpointPasses = 3;
constexpr uint32_t kStopEndpointTries = 2;
constexpr uint32_t kBandwidthFollowUpMs = 100;
constexpr uint32_t kDiscardPauseMs = 100;
constexpr uint32_t kDiscardFromRingPauseMs = 200;
constexpr uint32_t kDiscardFromRingWaitMs = 1;
// Returned to the caller as a status, not thrown, when a completion arrives that belongs to
// another command.
constexpr TEST_STATUS kStopEndpointMismatch = 0x80000000u;
constexpr uint32_t kKeptEvents = 2;

namespace cmd {
inline constexpr TrbField kSlotId{3, 24, 8};
inline constexpr TrbField kEndpointId{3, 16, 5};
inline constexpr TrbField kBsr{3, 9, 1};  // also DC of Configure Endpoint, TSP of Reset Endpoint
inline constexpr TrbField kSuspend{3, 23, 1};
inline constexpr TrbField kDevSpeed{3, 16, 4};
inline constexpr TrbField kStreamId{2, 16, 16};
}  // namespace cmd

uint64_t ElapsedSince(uint64_t start) { return kx::platform::MonotonicMs() - start; }

// Clamps at 0 so that a spent deadline can't wrap. With a timeout of 1000 and 1200 ms elapsed, a
// plain unsigned subtraction would ask for a wait of 4294967096 ms.
uint32_t TimeLeft(uint64_t start, uint32_t timeoutMs) {
  const uint64_t elapsed = ElapsedSince(start);
  return elapsed >= timeoutMs ? 0 : static_cast<uint32_t>(timeoutMs - elapsed);
}

bool IsType(const CXHCITrb& event, uint32_t type) { return event.Type() == type; }

// The event's first two words hold the 64-bit address of the command TRB that completed: words
// 0x1010 and 0x1 give 0x100001010. Checking the type as well matters because other event types use
// these words for other data.
bool IsCompletionOf(const CXHCIEventTrb& event, uint64_t address) {
  const uint64_t pointer = event.words[0] | (uint64_t{event.words[1]} << 32);
  return IsType(event, kTrbCommandCompletionEvent) && pointer == address;
}

// The next event of the ring, consumed (ERDP written); an event seen by the
// peek must be there to take.
CXHCIEventTrb Consume(CXHCIEventRing& ring) {
  CXHCIEventTrb event = ring.WaitForEvent(0);
  ThrowUnless(!event.IsEmpty());
  return event;
}

// The next event of an interrupter's ring, consumed; empty when it has none.
CXHCIEventTrb TakeNext(CXHCIEventRing& ring) {
  // Peeking first makes an empty ring an ordinary result; Consume would throw on it.
  if (ring.PeekNextEvent().IsEmpty()) return CXHCIEventTrb();
  return Consume(ring);
}

void LogDiscarded(const char* line, const CXHCIEventTrb& event, TEST_STATUS lineLevel) {
  LogSuiteText(lineLevel, line);
  event.DumpLine(kLevelWarning);
}

CXHCICommandRing& CommandRing(HOST_CONTROLLER_STATE& state) {
  ThrowUnless(state.structures.commandRing != nullptr);
  return *state.structures.commandRing;
}

// Places the command and rings the host controller's doorbell; the TRB's address.
uint64_t Issue(HOST_CONTROLLER_STATE& state, const CXHCICommandTrb& command) {
  uint64_t address = 0;
  // The TRB must be on the ring before the doorbell is rung, or the controller could look and find
  // nothing new. Doorbell 0 with target 0 is the command ring's.
  CommandRing(state).Enqueue(command, address);
  CXHCITestSuite::WriteRegister32(kDoorbellSpace, 0, 0);
  return address;
}

CXHCIEventRing& PrimaryRing(HOST_CONTROLLER_STATE& state) {
  XHCI_INTERRUPTER& primary = GetInterrupter(state, 0);
  ThrowUnless(primary.eventRing != nullptr);
  return *primary.eventRing;
}

// The command's completion on interrupter 0; `keep` other events are kept
// in `kept` with an information line, the rest logged as discarded.
void AwaitCompletion(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, uint64_t address, uint32_t timeoutMs,
                     CXHCIEventTrb* kept[], uint32_t keep) {
  uint32_t keptSoFar = 0;
  for (;;) {
    // The timeout starts again for every event received, so a stream of unrelated events can
    // stretch the total wait beyond `timeoutMs`.
    CXHCIEventTrb event = PrimaryRing(state).WaitForEvent(timeoutMs);
    if (event.IsEmpty()) {
      // Asks the controller to abort the command that is still outstanding before the test fails.
      // `out` isn't written on this path.
      CXHCITestSuite::WriteRegister32(kOperationalSpace, hostctl::layout::kCrcr, kCommandAbort);
      LogFailMessage(CurrentSuite(), "Command execution timeout.");
      ThrowTestFailure();
    }
    // Tested before the keep branch, so the awaited completion can't end up in a `kept` slot.
    if (IsCompletionOf(event, address)) {
      out = event;
      return;
    }
    // With `keep` 0 this branch is never entered, which is why callers may then pass a null
    // `kept`.
    if (keptSoFar < keep) {
      LogSuiteText(kLevelInfo, "Received following event while waiting for command completion:");
      event.DumpLine(kLevelInfo);
      *kept[keptSoFar++] = event;
      continue;
    }
    LogDiscarded("The following unexpected Event was discarded while waiting for completion(TrbCommandCompletionEvent) "
                 "of command execution.\n",
                 event, kLevelWarning);
  }
}

CXHCICommandTrb SlotCommand(uint32_t type, uint8_t slotId) {
  CXHCICommandTrb trb(type);
  // The slot ID fills the top byte of word 3: slot 5 adds 0x05000000.
  TrbView(trb.words).Set(cmd::kSlotId, slotId);
  return trb;
}

// The other fields of the TRB must be set before this call, because it issues the command as soon
// as the pointer is in.
void ExecuteWithPointer(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, CXHCICommandTrb& trb, uint64_t pointer) {
  TrbView(trb.words).SetPointer(pointer);
  HostExecuteCommand(state, out, trb, kCommandTimeoutMs);
}

bool Listed(const std::vector<int32_t>& ports, uint32_t port) {
  return std::find(ports.begin(), ports.end(), static_cast<int32_t>(port)) != ports.end();
}

// The head of the ring is a Port Status Change Event: its lines.
void LogPortEvent(const CXHCIEventTrb& event, const std::vector<int32_t>& ports) {
  const uint32_t port = EventField(event, event_fields::kPortId);
  LogSuiteFormatted(kLevelInfo, "    Received port status change on port %d", static_cast<int>(port));
  // A port outside the list adds an error line but doesn't stop the discard; the callers go on to
  // remove the event.
  if (!Listed(ports, port))
    LogSuiteText(kLevelError, "Received port status change a port without an integrated device on the port.");
  LogSuiteText(kLevelWarning, "    Discarding port status change events for Integrated Device.\n");
}

// The empty test lets the discard loops use this one check for both of their ends: no more events,
// or an event of another type.
bool IsPortEvent(const CXHCIEventTrb& event) { return !event.IsEmpty() && IsType(event, kTrbPortStatusChangeEvent); }

}  // namespace

uint32_t EventField(const CXHCITrb& event, TrbField field) {
  // TrbView is built over a copy because the event is const here.
  uint32_t words[4] = {event.words[0], event.words[1], event.words[2], event.words[3]};
  return TrbView(words).Get(field);
}

// ---------------------------------------------------------------- waits


void HostWaitForEvent(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, uint32_t timeoutMs) {
  // Interrupters 0 to MaxIntrs - 1 from the table: a number of 1024 or more fails there.
  const uint32_t interrupters = GetMaxInterrupters();
  // Emptied up front, so a timeout is reported as an empty event and not as the caller's old one.
  out = CXHCIEventTrb();
  const uint64_t start = kx::platform::MonotonicMs();
  bool waitTimedOut = false;
  for (;;) {
    // Looks at the rings before waiting, so an event that is already queued is returned at once.
    // Each call takes one event, and the lowest-numbered interrupter with something queued goes
    // first.
    for (uint32_t n = 0; n < interrupters; ++n) {
      XHCI_INTERRUPTER& interrupter = GetInterrupter(state, n);
      if (interrupter.eventRing == nullptr || interrupter.eventRing->PeekNextEvent().IsEmpty()) continue;
      out = Consume(*interrupter.eventRing);
      return;
    }
    // A timed-out wait still gets one more scan of the rings, which finds an event that was
    // written without an interrupt being reported.
    if (waitTimedOut) return;
    const uint16_t signalled = CXHCITestSuite::WaitForInterrupt(TimeLeft(start, timeoutMs));
    if (signalled == kNoInterrupt) {
      waitTimedOut = true;
      continue;
    }
    XHCI_INTERRUPTER& interrupter = GetInterrupter(state, signalled);
    // A signal from an interrupter that has no ring is a test failure, not something to skip.
    ThrowUnless(interrupter.eventRing != nullptr);
    CXHCIEventTrb event = interrupter.eventRing->WaitForEvent(0);
    // An interrupt whose ring turns out empty isn't an answer; the loop scans again and waits for
    // the time that is left.
    if (!event.IsEmpty()) {
      out = event;
      return;
    }
  }
}

void HostWaitForEventType(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, uint32_t timeoutMs, uint32_t type) {
  // One deadline covers the whole search, so discarded events use up the caller's time instead of
  // renewing it. An empty `out` means the type didn't arrive, and callers must test for it.
  const uint64_t start = kx::platform::MonotonicMs();
  for (;;) {
    HostWaitForEvent(state, out, TimeLeft(start, timeoutMs));
    if (out.IsEmpty() || IsType(out, type)) return;
    LogDiscarded("The following unexpected Event was discarded.\n", out, kLevelWarning);
  }
}

// ---------------------------------------------------------------- commands

void HostExecuteCommand(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, const CXHCICommandTrb& command,
                        uint32_t timeoutMs) {
  const uint64_t address = Issue(state, command);
  AwaitCompletion(state, out, address, timeoutMs, nullptr, 0);
}

void HostExecuteCommandKeepEvents(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, const CXHCICommandTrb& command,
                                  CXHCIEventTrb& first, CXHCIEventTrb& second) {
  const uint64_t address = Issue(state, command);
  // The slots fill in order of arrival and a third unrelated event is discarded. A slot that gets
  // no event keeps what the caller passed in, so pass empty events to be able to tell.
  CXHCIEventTrb* kept[kKeptEvents] = {&first, &second};
  AwaitCompletion(state, out, address, kCommandTimeoutMs, kept, kKeptEvents);
}

void HostEnableSlot(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out) {
  HostExecuteCommand(state, out, CXHCICommandTrb(kTrbEnableSlotCommand), kCommandTimeoutMs);
}

void HostDisableSlot(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, uint8_t slotId) {
  HostExecuteCommand(state, out, SlotCommand(kTrbDisableSlotCommand, slotId), kCommandTimeoutMs);
}

void HostAddressDevice(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, uint8_t slotId,
                       const XHCI_CONTEXT_BUFFER& input, uint32_t bsr) {
  const uint64_t pointer = GetBufferPhysicalAddress(input.buffer);
  CXHCICommandTrb trb = SlotCommand(kTrbAddressDeviceCommand, slotId);
  // This must be set before ExecuteWithPointer issues the command. With the bit set, the
  // controller skips the SET_ADDRESS request to the device.
  TrbView(trb.words).Set(cmd::kBsr, bsr & 1u);
  ExecuteWithPointer(state, out, trb, pointer);
}

void HostConfigureEndpoint(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, uint8_t slotId,
                           const XHCI_CONTEXT_BUFFER& input, uint32_t dc) {
  const bool deconfigure = (dc & 1u) != 0;
  // Deconfiguring uses no input context, so the pointer is 0 and `input.buffer` isn't looked at.
  const uint64_t pointer = deconfigure ? 0 : GetBufferPhysicalAddress(input.buffer);
  CXHCICommandTrb trb = SlotCommand(kTrbConfigureEndpointCommand, slotId);
  TrbView(trb.words).Set(cmd::kBsr, deconfigure ? 1u : 0u);
  ExecuteWithPointer(state, out, trb, pointer);
}

void HostEvaluateContext(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, uint8_t slotId,
                         const XHCI_CONTEXT_BUFFER& input) {
  const uint64_t pointer = GetBufferPhysicalAddress(input.buffer);
  CXHCICommandTrb trb = SlotCommand(kTrbEvaluateContextCommand, slotId);
  ExecuteWithPointer(state, out, trb, pointer);
}

void HostResetEndpoint(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, uint8_t slotId, uint32_t endpointId,
                       uint32_t tsp) {
  CXHCICommandTrb trb = SlotCommand(kTrbResetEndpointCommand, slotId);
  TrbView view(trb.words);
  view.Set(cmd::kEndpointId, endpointId & 0x1F);
  view.Set(cmd::kBsr, tsp & 1u);
  HostExecuteCommand(state, out, trb, kCommandTimeoutMs);
}

void HostSetTRDequeuePointer(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, uint8_t slotId, uint32_t endpointId,
                             uint64_t pointer, uint32_t dcs) {
  // Anything above 1 would spill past the cycle bit when it is merged into the pointer below.
  ThrowUnless(dcs <= 1);
  CXHCICommandTrb trb = SlotCommand(kTrbSetTrDequeuePointerCommand, slotId);
  TrbView view(trb.words);
  view.Set(cmd::kEndpointId, endpointId & 0x1F);
  view.Set(cmd::kStreamId, 0);
  // The low four bits of the pointer word aren't address bits, so they are cleared before DCS goes
  // into bit 0. Pointer 0x10048 with `dcs` 1 becomes 0x10041.
  ExecuteWithPointer(state, out, trb, (pointer & ~uint64_t{0xF}) | dcs);
}

void HostGetPortBandwidth(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, const XHCI_PORT_BANDWIDTH_CONTEXT& context,
                          uint32_t speed, uint8_t hubSlotId) {
  const uint64_t pointer = GetBufferPhysicalAddress(context.buffer);
  CXHCICommandTrb trb = SlotCommand(kTrbGetPortBandwidthCommand, hubSlotId);
  TrbView(trb.words).Set(cmd::kDevSpeed, speed & 0xF);
  ExecuteWithPointer(state, out, trb, pointer);
}

// ---------------------------------------------------------------- Stop Endpoint

namespace {

CXHCICommandTrb StopEndpointCommand(uint8_t slotId, uint32_t endpointId) {
  CXHCICommandTrb trb = SlotCommand(kTrbStopEndpointCommand, slotId);
  TrbView view(trb.words);
  view.Set(cmd::kEndpointId, endpointId & 0x1F);
  view.Set(cmd::kSuspend, 0);
  return trb;
}

}  // namespace

void ReadEventForStopEndpointCommand(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out) {
  out = CXHCIEventTrb();
  const uint64_t start = kx::platform::MonotonicMs();
  for (;;) {
    // One deadline of 1000 ms spans all the interrupts taken in this call.
    const uint16_t signalled = CXHCITestSuite::WaitForInterrupt(TimeLeft(start, kStopEndpointWaitMs));
    // On a timeout `out` stays as the last attempt left it: empty, or an event of another type.
    // Callers therefore have to match it themselves.
    if (signalled == kNoInterrupt) return;
    LogSuiteFormatted(kLevelInfo, "ReadEventForStopEndpointCommand interrupt on %d\n", signalled);
    CXHCIEventRing* ring = GetInterrupter(state, signalled).eventRing;
    // Up to two events are taken for one interrupt, which lets a completion queued right behind a
    // transfer event be found without a second interrupt. An interrupter without a ring goes
    // straight back to waiting.
    for (uint32_t attempt = 0; ring != nullptr && attempt < kStopEndpointTries; ++attempt) {
      out = ring->PeekNextEvent();
      if (out.IsEmpty()) continue;
      out = Consume(*ring);
      if (IsType(out, kTrbCommandCompletionEvent)) return;
    }
  }
}

void HostStopEndpoint(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, uint8_t slotId, uint32_t endpointId) {
  const uint64_t address = Issue(state, StopEndpointCommand(slotId, endpointId));
  ReadEventForStopEndpointCommand(state, out);
  // Each pass is a fresh read with its own 1000 ms limit. The loop ends on the matching completion
  // or on the first read that comes back empty, which leads to the failure below.
  while (!out.IsEmpty()) {
    if (IsCompletionOf(out, address)) return;
    LogDiscarded("The following unexpected Event was discarded while waiting for completion(TrbStopped or "
                 "TrbStoppedLengthInvalid) of command execution.\n",
                 out, kLevelFail);
    ReadEventForStopEndpointCommand(state, out);
  }
  LogFailMessage(CurrentSuite(), "Stop Endpoint Command execution timeout.  (No Command Event Completion received)");
  ThrowTestFailure();
}

uint32_t ReadStopEndpointAndStopCommandEvents(HOST_CONTROLLER_STATE& state, uint32_t endpointId,
                                              CXHCIEventTrb& completion, CXHCIEventTrb& transfer) {
  const uint64_t start = kx::platform::MonotonicMs();
  // Takes in interrupts until none is reported, and doesn't stop at the completion, because the
  // transfer event may be signalled separately. The rings are read only after this loop ends.
  for (;;) {
    const uint16_t signalled = CXHCITestSuite::WaitForInterrupt(TimeLeft(start, kStopEndpointDrainMs));
    if (signalled == kNoInterrupt) break;
    LogSuiteFormatted(kLevelInfo, "ReadStopEndpointAndStopCommandEvents interrupt on %d\n", signalled);
  }
  // Interrupters 0 to MaxIntrs - 1 from the table: a number of 1024 or more fails there.
  const uint32_t interrupters = GetMaxInterrupters();
  // Each pass takes at most one event from each ring, so up to three events per interrupter are
  // examined and later ones stay queued.
  for (uint32_t pass = 0; pass < kStopEndpointPasses; ++pass) {
    for (uint32_t n = 0; n < interrupters; ++n) {
      CXHCIEventRing* ring = GetInterrupter(state, n).eventRing;
      if (ring == nullptr) continue;
      const CXHCIEventTrb event = TakeNext(*ring);
      if (event.IsEmpty()) continue;
      if (IsType(event, kTrbCommandCompletionEvent)) {
        LogSuiteText(kLevelInfo, "Saving this command completion event\n");
        // A later completion replaces an earlier one, so the caller sees the last one found and
        // must check whose it is.
        completion = event;
      } else if (IsType(event, kTrbTransferEvent)) {
        const uint32_t found = EventField(event, event_fields::kEndpointId);
        LogSuiteFormatted(kLevelInfo, "Found transfer event for EP ID %d (looking for %d)\n", found, endpointId);
        // A transfer event for another endpoint has already been taken off the ring by now; it is
        // logged and not kept.
        if (found == endpointId) {
          transfer = event;
          LogSuiteText(kLevelInfo, "Saving this transfer event\n");
        }
      }
    }
  }
  return 0;
}

uint32_t HostStopEndpointCollectEvents(HOST_CONTROLLER_STATE& state, uint8_t slotId, uint32_t endpointId,
                                       CXHCIEventTrb& completion, CXHCIEventTrb& transfer) {
  const uint64_t address = Issue(state, StopEndpointCommand(slotId, endpointId));
  ReadStopEndpointAndStopCommandEvents(state, endpointId, completion, transfer);
  // The collector leaves `completion` untouched when it finds none, so this check works only if
  // the caller passed in an empty event.
  if (completion.IsEmpty()) {
    LogFailMessage(CurrentSuite(), "Stop Endpoint Command execution timeout (No Command Event Completion received).");
    ThrowTestFailure();
  }
  return IsCompletionOf(completion, address) ? 0 : kStopEndpointMismatch;
}

// ---------------------------------------------------------------- Negotiate Bandwidth

void HostNegotiateBandwidth(HOST_CONTROLLER_STATE& state, CXHCIEventTrb& out, uint8_t slotId,
                            std::vector<CXHCIEventTrb>* requests) {
  static constexpr const char* kDiscarded =
      "The following unexpected Event was discarded while waiting for completion(TrbBandwidthRequestEvent) of "
      "command execution.\n";
  // A null `requests` is allowed: Bandwidth Request Events are then logged as discarded like any
  // other event.
  if (requests != nullptr) requests->clear();
  const uint64_t address = Issue(state, SlotCommand(kTrbNegotiateBandwidthCommand, slotId));
  CXHCIEventTrb event;
  HostWaitForEvent(state, event, kCommandTimeoutMs);
  while (!event.IsEmpty()) {
    if (IsCompletionOf(event, address)) {
      out = event;
      // Requests may still follow the completion, so reading goes on until 100 ms pass without an
      // event. That quiet period is the normal way out, so even an immediate completion costs it.
      for (;;) {
        CXHCIEventTrb more;
        HostWaitForEvent(state, more, kBandwidthFollowUpMs);
        if (more.IsEmpty()) return;
        if (IsType(more, kTrbBandwidthRequestEvent)) {
          if (requests != nullptr) requests->push_back(more);
        } else {
          LogDiscarded(kDiscarded, more, kLevelWarning);
        }
      }
    }
    // Requests that arrive ahead of the completion are collected too, in the same list and in
    // order of arrival.
    if (requests != nullptr && IsType(event, kTrbBandwidthRequestEvent))
      requests->push_back(event);
    else
      LogDiscarded(kDiscarded, event, kLevelWarning);
    HostWaitForEvent(state, event, kCommandTimeoutMs);
  }
  LogFailMessage(CurrentSuite(), "Negotiate Bandwidth Command execution timeout.");
  ThrowTestFailure();
}

// ---------------------------------------------------------------- integrated devices

uint32_t DiscardIntegratedDevicePortEvents(CXHCIEventRing& ring, const XHCI_INTERRUPTER& interrupter,
                                           std::vector<int32_t> ports) {
  // An empty list means there are no integrated devices to expect, so the pauses are skipped as
  // well.
  if (ports.empty()) return 0;
  uint32_t count = 0;
  for (;;) {
    // The pause comes before every look at the ring, to give a further port event time to arrive.
    // Discarding three events therefore takes four pauses, or 400 ms.
    kx::platform::SleepMs(kDiscardPauseMs);
    const CXHCIEventTrb head = ring.PeekNextEvent();
    // Stops at the first event of another type and leaves it on the ring, along with whatever
    // follows it.
    if (!IsPortEvent(head)) return count;
    LogPortEvent(head, ports);
    ThrowUnless(IsPortEvent(ring.DequeueEvent()));
    // DequeueEvent has moved the ring's own position on, so the controller is told separately by
    // writing the new dequeue address to ERDP. The position must lie inside a segment that has a
    // buffer, or a wrong address would be written.
    const CXHCIEventRingSegment& segment = ring.Segment(ring.dequeueSegment);
    ThrowUnless(ring.dequeueTrb < segment.trbCount && segment.buffer.handle != nullptr);
    // The register is chosen by `interrupter.number`, so the caller must pass the interrupter that
    // owns `ring`.
    WriteRegister64ByAc64(kRuntimeSpace, kErdpBase + kInterrupterStride * interrupter.number,
                          segment.GetTrbAddress(ring.dequeueTrb));
    ++count;
  }
}

uint32_t DiscardIntegratedDevicePortEventsFromRing(CXHCIEventRing& ring, std::vector<int32_t> ports) {
  if (ports.empty()) return 0;
  // There is a single pause up front here, so port events that arrive while the loop is running
  // are caught only if they are queued by the next look.
  kx::platform::SleepMs(kDiscardFromRingPauseMs);
  uint32_t count = 0;
  for (;;) {
    const CXHCIEventTrb head = ring.PeekNextEvent();
    if (!IsPortEvent(head)) return count;
    LogPortEvent(head, ports);
    // WaitForEvent also writes ERDP, which is why this variant needs no interrupter argument. The
    // event was already seen by the peek, so coming back with anything else is a failure.
    ThrowUnless(IsPortEvent(ring.WaitForEvent(kDiscardFromRingWaitMs)));
    ++count;
  }
}
