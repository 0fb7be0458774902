// Commands and event waits on the simulated controller: every command
// operation with the TRB it places and the completion the controller gives,
// the time-out with its abort, events of older commands, waits over every
// interrupter, and the discarding of integrated devices' port events.
#include "rig_fixture.h"

#include <hostctl/commands.h>
#include <hostctl/contexts.h>
#include <hostctl/logging.h>

#include <functional>

namespace hostctltest {
namespace {

// These are completion codes as xHCI numbers them. The tests compare them with what the simulated
// controller reports in bits 24 to 31 of an event's third word.
constexpr uint32_t kSuccess = 1;
constexpr uint32_t kSlotNotEnabled = 11;
constexpr uint32_t kContextStateError = 19;
constexpr uint32_t kStoppedLengthInvalid = 27;

// Adds two helpers to the rig: one traces a completion back to the command that caused it, the
// other leaves a completion unread in the event ring for a later wait to run into.
class CommandTest : public RigFixture {
 protected:
  // The command TRB a completion names, read back from the command ring.
  CXHCITrb CommandNamedBy(const CXHCIEventTrb& completion) {
    // A Command Completion Event carries the 64-bit address of its command TRB, low half in word 0
    // and high half in word 1.
    const uint64_t pointer = completion.words[0] | (uint64_t{completion.words[1]} << 32);
    const CXHCIRing& ring = *state->structures.commandRing;
    // The event gives an address and no index, so every TRB of every segment is compared until one
    // matches.
    for (uint32_t s = 0; s < ring.SegmentCount(); ++s)
      for (uint32_t i = 0; i < ring.Segment(s).trbCount; ++i)
        if (ring.Segment(s).GetTrbAddress(i) == pointer) return TrbAt(ring, s, i);
    // ADD_FAILURE records the failure without leaving the function, so a default TRB still has to
    // be returned to the caller.
    ADD_FAILURE() << "the completion names no TRB of the command ring";
    return CXHCITrb();
  }
  // Places a No Op without waiting for it.
  void PlaceNoOp() {
    // Enqueue needs somewhere to put the TRB's address; the No Op's caller has no use for it.
    uint64_t address = 0;
    state->structures.commandRing->Enqueue(CXHCICommandTrb(kTrbNoOpCommand), address);
    // Doorbell 0 with target 0 is the command ring's. Until it is rung the controller does not
    // look at the new TRB.
    CXHCITestSuite::WriteRegister32(kDoorbellSpace, 0, 0);
    // The pause lets the simulated controller post the completion, so that it is already queued
    // ahead of whatever the test does next. Nothing here reads the event.
    kx::platform::SleepMs(5);
  }
};

// ---- every command against the controller, in an order its states allow ----

struct CommandContext {
  // What the steps hand on to one another. Slot, input and ep0 are filled in once Enable Slot has
  // completed, so the first step must not use them.
  HOST_CONTROLLER_STATE& state;
  uint8_t slot = 0;
  XHCI_CONTEXT_BUFFER* input = nullptr;
  CXHCITransferRing* ep0 = nullptr;
  XHCI_PORT_BANDWIDTH_CONTEXT bandwidth;
};

// One row of the command table. Both run and trb take the context as an argument because the slot
// ID and the buffer addresses are known only after the first step has run.
struct CommandStep {
  const char* name;
  std::function<void(CommandContext&, CXHCIEventTrb&)> run;
  uint32_t code;
  // The command TRB's words as placed, without the Cycle bit (0: not checked).
  std::function<std::array<uint32_t, 4>(CommandContext&)> trb;
};

// Builds a command TRB's four words, splitting the pointer low half first: 0x123456780 becomes
// 0x23456780 in word 0 and 0x1 in word 1.
std::array<uint32_t, 4> Words(uint64_t pointer, uint32_t status, uint32_t control) {
  return {static_cast<uint32_t>(pointer), static_cast<uint32_t>(pointer >> 32), status, control};
}

// The TRB type sits in bits 10 to 15 of the last word, so Type(9), Enable Slot, is 0x2400.
uint32_t Type(uint32_t t) { return t << 10; }
// The slot ID sits in bits 24 to 31 of the last word, so Slot(1) is 0x01000000.
uint32_t Slot(uint32_t s) { return s << 24; }

// The order of the steps is part of the test, since each expected code depends on the state the
// earlier steps left. Address Device with BSR set leaves the slot in the Default state, where
// Configure Endpoint is a Context State Error, and leaves endpoint 0 running, so that resetting it
// or moving its dequeue pointer is refused until Stop Endpoint has succeeded. Disabling the slot
// comes last, and repeating it finds the slot no longer enabled.
TEST_F(CommandTest, EveryCommandPlacesItsFieldsAndGetsItsCompletion) {
  HostInitialize(*state);
  CommandContext c{*state};
  // Some arguments are deliberately wider than their field. Reset Endpoint is given endpoint 0x21
  // and the TRB must hold 1, because the endpoint ID has five bits: 0x21 & 0x1F = 1.
  const std::vector<CommandStep> steps = {
      {"EnableSlot", [](CommandContext& c, CXHCIEventTrb& e) { HostEnableSlot(c.state, e); }, kSuccess,
       [](CommandContext&) { return Words(0, 0, Type(9)); }},
      {"AddressDeviceBsr", [](CommandContext& c, CXHCIEventTrb& e) { HostAddressDevice(c.state, e, c.slot, *c.input, 3); },
       kSuccess,
       [](CommandContext& c) { return Words(c.input->buffer.physicalAddress, 0, Type(11) | Slot(c.slot) | (1u << 9)); }},
      {"EvaluateContext", [](CommandContext& c, CXHCIEventTrb& e) { HostEvaluateContext(c.state, e, c.slot, *c.input); },
       kSuccess, [](CommandContext& c) { return Words(c.input->buffer.physicalAddress, 0, Type(13) | Slot(c.slot)); }},
      {"DeconfigureInDefault",
       [](CommandContext& c, CXHCIEventTrb& e) { HostConfigureEndpoint(c.state, e, c.slot, *c.input, 1); },
       kContextStateError, [](CommandContext& c) { return Words(0, 0, Type(12) | Slot(c.slot) | (1u << 9)); }},
      {"ConfigureInDefault",
       [](CommandContext& c, CXHCIEventTrb& e) { HostConfigureEndpoint(c.state, e, c.slot, *c.input, 0); },
       kContextStateError,
       [](CommandContext& c) { return Words(c.input->buffer.physicalAddress, 0, Type(12) | Slot(c.slot)); }},
      {"ResetRunningEndpoint", [](CommandContext& c, CXHCIEventTrb& e) { HostResetEndpoint(c.state, e, c.slot, 0x21, 1); },
       kContextStateError, [](CommandContext& c) { return Words(0, 0, Type(14) | Slot(c.slot) | (1u << 16) | (1u << 9)); }},
      {"SetDequeueOfRunningEndpoint",
       [](CommandContext& c, CXHCIEventTrb& e) {
         // The low four bits are set on purpose. TRBs are 16-byte aligned, so the expected word 0
         // is the plain address: the 0xF must be dropped and the cycle state taken from the last
         // argument, here 0.
         HostSetTRDequeuePointer(c.state, e, c.slot, 1, c.ep0->Segment(0).GetTrbAddress(2) | 0xF, 0);
       },
       kContextStateError,
       [](CommandContext& c) { return Words(c.ep0->Segment(0).GetTrbAddress(2), 0, Type(16) | Slot(c.slot) | (1u << 16)); }},
      {"StopEndpoint",
       [](CommandContext& c, CXHCIEventTrb& e) {
         // Stopping a running endpoint yields a Transfer Event as well as the command's
         // completion. The first is collected in transfer, the second in e, which the loop then
         // checks like any other step's.
         CXHCIEventTrb transfer;
         EXPECT_EQ(HostStopEndpointCollectEvents(c.state, c.slot, 1, e, transfer), 0u);
         EXPECT_EQ(transfer.CompletionCode(), kStoppedLengthInvalid) << "the stop between TDs is reported";
         EXPECT_EQ(EventField(transfer, event_fields::kEndpointId), 1u);
       },
       kSuccess, [](CommandContext& c) { return Words(0, 0, Type(15) | Slot(c.slot) | (1u << 16)); }},
      {"SetDequeueOfStoppedEndpoint",
       [](CommandContext& c, CXHCIEventTrb& e) {
         // The same move as before, now accepted because the endpoint is stopped. This time the
         // cycle state is 1.
         HostSetTRDequeuePointer(c.state, e, c.slot, 1, c.ep0->Segment(0).GetTrbAddress(2), 1);
       },
       kSuccess,
       [](CommandContext& c) {
         // The dequeue cycle state is bit 0 of the pointer word, hence the address with 1 added.
         return Words(c.ep0->Segment(0).GetTrbAddress(2) | 1u, 0, Type(16) | Slot(c.slot) | (1u << 16));
       }},
      {"NegotiateBandwidth",
       [](CommandContext& c, CXHCIEventTrb& e) {
         // The list starts with one element so that finding it empty afterwards proves the call
         // cleared it.
         std::vector<CXHCIEventTrb> requests = {CXHCIEventTrb()};
         HostNegotiateBandwidth(c.state, e, c.slot, &requests);
         EXPECT_TRUE(requests.empty()) << "emptied, and no request came";
       },
       kSuccess, [](CommandContext& c) { return Words(0, 0, Type(19) | Slot(c.slot)); }},
      {"GetPortBandwidth",
       [](CommandContext& c, CXHCIEventTrb& e) {
         // The speed field has four bits, so 0x13 must reach the TRB as 3, as the expected words
         // show.
         HostGetPortBandwidth(c.state, e, c.bandwidth, 0x13, 0);
         EXPECT_EQ(PortBandwidthContextGetPort(c.bandwidth, 1), 80u) << "a USB 2 port, nothing reserved";
       },
       kSuccess,
       [](CommandContext& c) { return Words(c.bandwidth.buffer.physicalAddress, 0, Type(21) | (3u << 16)); }},
      {"DisableSlot", [](CommandContext& c, CXHCIEventTrb& e) { HostDisableSlot(c.state, e, c.slot); }, kSuccess,
       [](CommandContext& c) { return Words(0, 0, Type(10) | Slot(c.slot)); }},
      {"DisableSlotAgain", [](CommandContext& c, CXHCIEventTrb& e) { HostDisableSlot(c.state, e, c.slot); }, kSlotNotEnabled,
       [](CommandContext& c) { return Words(0, 0, Type(10) | Slot(c.slot)); }},
  };
  for (const CommandStep& step : steps) {
    // Names the step in each failure message, since all the steps share the checks below.
    SCOPED_TRACE(step.name);
    CXHCIEventTrb event;
    step.run(c, event);
    // This ends the whole test instead of going on, because the later steps build on this one's
    // result.
    ASSERT_FALSE(event.IsEmpty());
    EXPECT_EQ(event.Type(), kTrbCommandCompletionEvent);
    EXPECT_EQ(event.CompletionCode(), step.code);
    CXHCITrb placed = CommandNamedBy(event);
    // The Cycle bit depends on the command ring's current pass and not on the command, so it is
    // cleared before the comparison.
    placed.words[3] &= ~1u;
    // Worked out after the command has run but before the block below stores the slot, so Enable
    // Slot is compared with a slot field of 0.
    const std::array<uint32_t, 4> expected = step.trb(c);
    EXPECT_EQ((std::array<uint32_t, 4>{placed.words[0], placed.words[1], placed.words[2], placed.words[3]}), expected);
    if (c.slot == 0) {
      // After Enable Slot: the slot's contexts, as a driver prepares them.
      c.slot = static_cast<uint8_t>(EventField(event, event_fields::kSlotId));
      // Slot 0 is no device slot. Going on with it would also run this block again after the next
      // step.
      ASSERT_NE(c.slot, 0);
      // Called for its effect alone. The controller finds a slot's device context through the
      // DCBAA, so the entry has to be there before Address Device.
      DcbaaGetDeviceContext(*GetDcbaa(*state), c.slot, state->csz);
      c.input = HostGetInputContext(*state, c.slot, state->csz);
      InputContextClearControlFlags(*c.input);
      XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(*c.input);
      // One context entry means that endpoint 0's context is the last valid one, which is all that
      // Address Device needs.
      slot->Set(context_fields::slot::kContextEntries, 1);
      slot->Set(context_fields::slot::kRootHubPortNumber, 1);
      SlotContextWrite(*slot);
      CXHCIEndpointContext* ep = InputContextAddEndpoint(*c.input, 1, state->csz);
      c.ep0 = ep->CreateTransferRing({16});
      // Endpoint type 4 is a control endpoint, the type endpoint 0 must have.
      ep->Set(context_fields::endpoint::kEpType, 4);
      ep->Set(context_fields::endpoint::kCErr, 3);
      ep->Set(context_fields::endpoint::kMaxPacketSize, 8);
      ep->Write();
      // Get Port Bandwidth, several steps later, needs this buffer, which is made for the
      // controller's full number of ports.
      PortBandwidthContextInit(c.bandwidth, GetMaxPorts());
    }
  }
  // Checked once after the loop, so it covers the memory accesses of all the commands above.
  EXPECT_TRUE(bench->Controller(0).DmaFaults().empty());
}

// Each call with a missing buffer or a bad cycle state must throw at fail level and leave the
// command ring's cursor where it was.
TEST_F(CommandTest, RequiredBuffersAndDcsAreCheckedBeforeAnythingIsPlaced) {
  HostInitialize(*state);
  XHCI_CONTEXT_BUFFER unallocated(1, 32);
  XHCI_PORT_BANDWIDTH_CONTEXT noBuffer;
  // A copy and not a reference, so that it keeps the old position if a call below moves the
  // cursor.
  const RingCursor before = *state->structures.commandRing->cursor;
  CXHCIEventTrb event;
  EXPECT_EQ(Thrown([&] { HostAddressDevice(*state, event, 1, unallocated, 0); }), kLevelFail);
  EXPECT_EQ(Thrown([&] { HostEvaluateContext(*state, event, 1, unallocated); }), kLevelFail);
  EXPECT_EQ(Thrown([&] { HostConfigureEndpoint(*state, event, 1, unallocated, 0); }), kLevelFail);
  EXPECT_EQ(Thrown([&] { HostGetPortBandwidth(*state, event, noBuffer, 3, 0); }), kLevelFail);
  // The dequeue cycle state is a single bit, so 2 is refused.
  EXPECT_EQ(Thrown([&] { HostSetTRDequeuePointer(*state, event, 1, 1, 0x1000, 2); }), kLevelFail);
  const RingCursor after = *state->structures.commandRing->cursor;
  EXPECT_EQ(after.trbIndex, before.trbIndex);
  EXPECT_EQ(after.segmentIndex, before.segmentIndex);
  // The same unallocated buffer is accepted once the deconfigure argument is 1. The command does
  // reach the controller, which answers that slot 1 was never enabled.
  HostConfigureEndpoint(*state, event, 1, unallocated, 1);  // DC needs no input context
  EXPECT_EQ(event.CompletionCode(), kSlotNotEnabled);
}

TEST_F(CommandTest, WithoutACommandRingOrPrimaryRingACommandFails) {
  CXHCIEventTrb event;
  EXPECT_EQ(Thrown([&] { HostEnableSlot(*state, event); }), kLevelFail);
  // With the command ring made, what is still lacking is the primary event ring on which the
  // completion would arrive.
  CreateCommandRing(*state, {4});
  EXPECT_EQ(Thrown([&] { HostEnableSlot(*state, event); }), kLevelFail);
}

// ---- completions ----

TEST_F(CommandTest, ACommandThatDoesNotCompleteIsAbortedOnce) {
  // A halted controller runs no command.
  HostSetUpPrimaryEventRing(*state, {16}, true);
  CreateCommandRing(*state, {4});
  // Drops the register writes made by the set-up, so that only those of the timed-out command are
  // compared.
  iface->writes.clear();
  CXHCIEventTrb event;
  EXPECT_EQ(Thrown([&] { HostExecuteCommand(*state, event, CXHCICommandTrb(kTrbNoOpCommand), 1000); }), kLevelFail);
  std::vector<RegisterWrite> crcr;
  for (const RegisterWrite& w : WritesIn(kOperationalSpace))
    if (w.offset == 0x18 || w.offset == 0x1C) crcr.push_back(w);
  // Offset 0x18 is the low half of the Command Ring Control Register and 0x4 its Command Abort
  // bit. The list must match exactly, so a second abort or a write to the high half at 0x1C fails
  // the test.
  EXPECT_EQ(crcr, (std::vector<RegisterWrite>{{kOperationalSpace, 0x18, 0x4, false}}));
  EXPECT_TRUE(HasLine("Command execution timeout.\n", kLevelFail));
  EXPECT_EQ(CountLines("Command execution timeout.\n"), 1u);
}

TEST_F(CommandTest, AnOlderCommandsCompletionIsDiscardedWithAWarning) {
  HostInitialize(*state);
  PlaceNoOp();
  // Drops the lines logged so far, so that the warning found below comes from this command's wait.
  log->lines.clear();
  CXHCIEventTrb event;
  HostExecuteCommand(*state, event, CXHCICommandTrb(kTrbNoOpCommand), 1000);
  EXPECT_EQ(event.CompletionCode(), kSuccess);
  EXPECT_TRUE(HasLine("The following unexpected Event was discarded while waiting for "
                      "completion(TrbCommandCompletionEvent) of command execution.\n",
                      kLevelWarning));
  EXPECT_EQ(CommandNamedBy(event).Type(), kTrbNoOpCommand);
  // The older No Op took TRB 0 of the fresh command ring, so the completion handed back must name
  // TRB 1.
  EXPECT_EQ(event.words[0], static_cast<uint32_t>(state->structures.commandRing->Segment(0).GetTrbAddress(1)))
      << "the second No Op's";
}

// The two No Ops take TRBs 0 and 1 and the waited-for command TRB 2. The indexes below show that
// the other events are kept in order of arrival and not mixed up with the completion.
TEST_F(CommandTest, KeepEventsKeepsTheFirstTwoOthers) {
  HostInitialize(*state);
  PlaceNoOp();
  PlaceNoOp();
  CXHCIEventTrb event, first, second;
  HostExecuteCommandKeepEvents(*state, event, CXHCICommandTrb(kTrbNoOpCommand), first, second);
  const CXHCIRingSegment& segment = state->structures.commandRing->Segment(0);
  EXPECT_EQ(first.words[0], static_cast<uint32_t>(segment.GetTrbAddress(0)));
  EXPECT_EQ(second.words[0], static_cast<uint32_t>(segment.GetTrbAddress(1)));
  EXPECT_EQ(event.words[0], static_cast<uint32_t>(segment.GetTrbAddress(2)));
  EXPECT_EQ(CountLines("Received following event while waiting for command completion:"), 2u);
}

// ---- waits ----

TEST_F(CommandTest, AWaitOfZeroStillScansEveryInterrupter) {
  // Interrupter 0 does not interrupt: only a scan finds its event.
  HostSetUpPrimaryEventRing(*state, {16}, false);
  CreateCommandRing(*state, {4});
  // The set-up is done step by step here because the primary ring has to be made with its
  // interrupt argument false.
  HostConfigureSlots(*state, 2, 0);
  StartHC();
  PlaceNoOp();
  CXHCIEventTrb event;
  HostWaitForEvent(*state, event, 0);
  EXPECT_EQ(event.Type(), kTrbCommandCompletionEvent);
  EXPECT_EQ(event.interrupter, 0u);
  // The first wait consumed the only event. The second must also empty the event object, which
  // still held the last one.
  HostWaitForEvent(*state, event, 0);
  EXPECT_TRUE(event.IsEmpty());
  EXPECT_NE(state->interrupters[GetMaxInterrupters() - 1], nullptr) << "every entry made on the way";
}

TEST_F(CommandTest, AWaitFindsTheEventOfASecondaryInterrupter) {
  // Starts the rig again with a controller that posts command completions on a secondary
  // interrupter.
  Start("\"faults\": [\"commandCompletionsOnSecondary\"]");
  HostInitialize(*state);
  // The secondary interrupter needs its event ring before the No Op is placed, or the controller
  // has nowhere to post the completion.
  InterrupterSetEventRing(GetInterrupter(*state, 3), {16});
  PlaceNoOp();
  CXHCIEventTrb event;
  HostWaitForEvent(*state, event, 100);
  EXPECT_EQ(event.Type(), kTrbCommandCompletionEvent);
  EXPECT_EQ(event.interrupter, 3u);
}

TEST_F(CommandTest, AWaitForATypeDiscardsTheOthersAndEndsWithoutAnEvent) {
  HostInitialize(*state);
  PlaceNoOp();
  PlaceNoOp();
  CXHCIEventTrb event;
  // Neither completion is of the wanted type, so both are consumed and logged. Running out of time
  // then gives an empty event and no exception.
  HostWaitForEventType(*state, event, 50, kTrbPortStatusChangeEvent);
  EXPECT_TRUE(event.IsEmpty());
  EXPECT_EQ(CountLines("The following unexpected Event was discarded.\n"), 2u);
}

TEST_F(CommandTest, StopEndpointLogsAnotherCommandsCompletionAtFail) {
  HostInitialize(*state);
  CXHCIEventTrb event;
  HostEnableSlot(*state, event);
  const uint8_t slot = static_cast<uint8_t>(EventField(event, event_fields::kSlotId));
  DcbaaGetDeviceContext(*GetDcbaa(*state), slot, state->csz);
  XHCI_CONTEXT_BUFFER* input = HostGetInputContext(*state, slot, state->csz);
  InputContextClearControlFlags(*input);
  XHCI_SLOT_CONTEXT* slotContext = InputContextAddSlot(*input);
  slotContext->Set(context_fields::slot::kContextEntries, 1);
  slotContext->Set(context_fields::slot::kRootHubPortNumber, 1);
  SlotContextWrite(*slotContext);
  CXHCIEndpointContext* ep = InputContextAddEndpoint(*input, 1, state->csz);
  ep->CreateTransferRing({16});
  ep->Set(context_fields::endpoint::kEpType, 4);
  ep->Write();
  // With BSR set the slot goes only to the Default state, which is enough to have endpoint 0
  // running and so able to be stopped.
  HostAddressDevice(*state, event, slot, *input, 1);
  ASSERT_EQ(event.CompletionCode(), kSuccess);
  const std::string discarded =
      "The following unexpected Event was discarded while waiting for completion(TrbStopped or "
      "TrbStoppedLengthInvalid) of command execution.\n";
  // The stop's own Transfer Event is passed over on the way to its completion.
  log->lines.clear();
  HostStopEndpoint(*state, event, slot, 1);
  EXPECT_EQ(event.CompletionCode(), kSuccess);
  EXPECT_EQ(CountLines(discarded), 0u);
  // An older command's completion first: logged at fail, and the wait goes on.
  PlaceNoOp();
  log->lines.clear();
  HostStopEndpoint(*state, event, slot, 1);
  // The code belongs to the second stop and not to the No Op, whose completion would have been a
  // success. This shows that the wait went on past the older event.
  EXPECT_EQ(event.CompletionCode(), kContextStateError) << "stopped already";
  EXPECT_TRUE(HasLine(discarded, kLevelFail));
  EXPECT_EQ(CountLines(discarded), 1u);
}

// The controller is never started, so no command completes and slot 1 need not be enabled. Each of
// the three waits has its own time-out line, and the two stop variants differ only in punctuation
// and spacing.
TEST_F(CommandTest, ACommandOnAHaltedControllerEndsTheStopAndBandwidthWaits) {
  HostSetUpPrimaryEventRing(*state, {16}, true);
  CreateCommandRing(*state, {8});
  CXHCIEventTrb event, transfer;
  EXPECT_EQ(Thrown([&] { HostStopEndpoint(*state, event, 1, 1); }), kLevelFail);
  EXPECT_TRUE(HasLine("Stop Endpoint Command execution timeout.  (No Command Event Completion received)\n", kLevelFail));
  EXPECT_EQ(Thrown([&] { HostStopEndpointCollectEvents(*state, 1, 1, event, transfer); }), kLevelFail);
  EXPECT_TRUE(HasLine("Stop Endpoint Command execution timeout (No Command Event Completion received).\n", kLevelFail));
  EXPECT_EQ(Thrown([&] { HostNegotiateBandwidth(*state, event, 1, nullptr); }), kLevelFail);
  EXPECT_TRUE(HasLine("Negotiate Bandwidth Command execution timeout.\n", kLevelFail));
}

// ---- integrated devices' port events ----

// Event TRBs written where the controller would write them, Cycle bit 1.
class DiscardTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A fresh ring puts the consumer at TRB 0, expecting Cycle bit 1, which is why the events are
    // written from index 0 with that bit set.
    ring = InterrupterSetEventRing(GetInterrupter(*state, 0), {8});
    Put(0, PortEvent(1));
    Put(1, PortEvent(5));  // a port without an integrated device
    Put(2, {0x1000, 0, 1u << 24, (32u << 10) | (1u << 16) | (1u << 24) | 1u});  // a Transfer Event
    // Making the ring writes registers too; the tests want only the writes made while discarding.
    iface->writes.clear();
  }
  // Type 34 is a Port Status Change Event, with the port in the top byte of word 0 and completion
  // code 1 in word 2. Port 5 gives 0x05000000, 0, 0x01000000, 0x8801.
  static std::array<uint32_t, 4> PortEvent(uint32_t port) { return {port << 24, 0, 1u << 24, (34u << 10) | 1u}; }
  // A TRB is 16 bytes long, so index 2 is written at offset 32.
  void Put(uint32_t index, std::array<uint32_t, 4> words) {
    CXHCITestSuite::WriteBuffer(ring->Segment(0).buffer, 16 * index, 16, words.data());
  }
  // Interrupter 0's registers start at 0x20 in the runtime space and its dequeue pointer is 0x18
  // further on, hence 0x38.
  std::vector<uint64_t> ErdpWrites() {
    std::vector<uint64_t> out;
    for (const RegisterWrite& w : WritesIn(kRuntimeSpace))
      if (w.offset == 0x38) out.push_back(w.value);
    return out;
  }
  CXHCIEventRing* ring = nullptr;
};

TEST_F(DiscardTest, PortEventsAreDroppedUpToTheTransferEvent) {
  // Port 5 is not in the list, yet its event is dropped and counted like port 1's; it only gets an
  // extra log line. The Transfer Event at index 2 ends the run.
  EXPECT_EQ(DiscardIntegratedDevicePortEvents(*ring, *state->interrupters[0], {1, 2}), 2u);
  const uint64_t base = ring->Segment(0).buffer.physicalAddress;
  EXPECT_EQ(ErdpWrites(), (std::vector<uint64_t>{base + 16, base + 32})) << "no EHB";
  EXPECT_TRUE(HasLine("    Received port status change on port 1", kLevelInfo));
  EXPECT_TRUE(HasLine("    Received port status change on port 5", kLevelInfo));
  EXPECT_EQ(CountLines("Received port status change a port without an integrated device on the port."), 1u);
  EXPECT_EQ(CountLines("    Discarding port status change events for Integrated Device.\n"), 2u);
  EXPECT_EQ(ring->PeekNextEvent().Type(), kTrbTransferEvent) << "left where it was";
}

TEST_F(DiscardTest, FromTheRingEachIsConsumedWithItsErdp) {
  EXPECT_EQ(DiscardIntegratedDevicePortEventsFromRing(*ring, {1}), 2u);
  const uint64_t base = ring->Segment(0).buffer.physicalAddress;
  // The added 8 is bit 3, Event Handler Busy, which the controller clears when a 1 is written to
  // it. The addresses are otherwise those of the other variant.
  EXPECT_EQ(ErdpWrites(), (std::vector<uint64_t>{base + 16 + 8, base + 32 + 8})) << "with EHB";
  EXPECT_EQ(ring->PeekNextEvent().Type(), kTrbTransferEvent);
}

// With no ports listed, both variants must return before touching the ring, the registers or the
// clock, even though port events are waiting.
TEST_F(DiscardTest, AnEmptyListDropsNothingAndDoesNotPause) {
  const uint64_t start = kx::platform::MonotonicMs();
  EXPECT_EQ(DiscardIntegratedDevicePortEvents(*ring, *state->interrupters[0], {}), 0u);
  EXPECT_EQ(DiscardIntegratedDevicePortEventsFromRing(*ring, {}), 0u);
  EXPECT_EQ(kx::platform::MonotonicMs(), start);
  EXPECT_TRUE(iface->writes.empty());
  EXPECT_EQ(ring->PeekNextEvent().Type(), kTrbPortStatusChangeEvent);
}

}  // namespace
}  // namespace hostctltest
