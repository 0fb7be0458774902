// TD 4.01, TD 4.02, TD 4.13 and TD 4.16: the device slot commands and a
// command of an undefined type. Each body brings the controller up with rings
// of its own sizes, issues its commands one by one and judges every
// completion and every context the controller wrote back; the first check
// that fails logs its line or assertion and abandons the body.
#include "hostctl/slot_command_tests.h"

#include "command_steps.h"

#include "hostctl/access.h"
#include "hostctl/commands.h"
#include "hostctl/contexts.h"
#include "hostctl/device_setup.h"
#include "hostctl/exception.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"

#include <benchcore/UIUpdate.h>

#include <cstring>
#include <set>
#include <vector>

namespace hostctl {

namespace {

using namespace command_steps;

// Completion codes.
using completion_code::kSuccess;
using completion_code::kTrbError;
using completion_code::kResourceError;
using completion_code::kNoSlotsAvailable;
// The second Disable Slot of each slot in TD 4.01 must complete with this code.
constexpr uint32_t kSlotNotEnabled = 11;
// TD 4.02 expects this when Address Device with BSR 1 is sent to a slot that is already Addressed.
constexpr uint32_t kContextStateError = 19;

// A command TRB type no xHCI command uses.
constexpr uint32_t kUndefinedCommandType = 40;

// Slot State and EP State values.
constexpr uint32_t kSlotDisabled = 0;
constexpr uint32_t kSlotDefault = 1;
constexpr uint32_t kSlotAddressed = 2;
constexpr uint32_t kEpDisabled = 0;
constexpr uint32_t kEpRunning = 1;

// Compared with the HCIVERSION register value, which is binary-coded decimal: 0x0110 is version
// 1.1, so a 1.0 controller reporting 0x0100 falls below both thresholds.
constexpr uint16_t kCompletionParameterVersion = 0x0110;
constexpr uint16_t kSuperSpeedPlusVersion = 0x0110;
constexpr uint32_t kGen2x1 = 2;
constexpr uint32_t kHighestAddress = 127;

// Assertion numbers handed to FailUnlessAssert to name the check that failed. This one is shared
// by the four checks after the refused BSR 1 command in TD 4.02, so the number alone does not tell
// which of them tripped.
constexpr uint32_t kAssertContextUntouchedOnFailure = 4;
constexpr uint32_t kAssertAddressedState = 28;
constexpr uint32_t kAssertDefaultState = 29;
constexpr uint32_t kAssertDisabledState = 33;
constexpr uint32_t kAssertNoEventsForDisabledSlot = 34;
constexpr uint32_t kAssertDefaultAddress = 36;
constexpr uint32_t kAssertUnknownCommand = 48;
constexpr uint32_t kAssertSlotIdEchoed = 52;
constexpr uint32_t kAssertSuccessCode = 54;
constexpr uint32_t kAssertNoSlotsCode = 65;
constexpr uint32_t kAssertSlotIdInRange = 66;
constexpr uint32_t kAssertNoSlotsSlotId = 67;
constexpr uint32_t kAssertAddressInRange = 70;
constexpr uint32_t kAssertSlotCopied = 71;
constexpr uint32_t kAssertEndpoint0Copied = 72;
constexpr uint32_t kAssertEndpoint0Running = 73;
constexpr uint32_t kAssertAddressUnique = 74;
constexpr uint32_t kAssertOthersIgnored = 75;
constexpr uint32_t kAssertAddressesRunOut = 82;
constexpr uint32_t kAssertEndpointsDisabled = 178;
constexpr uint32_t kAssertCompletionParameter = 744;

// Ring sizes of the bodies (TRBs).
constexpr uint32_t kSmallRing = 8;
// Deliberately compared with the load: a TD 4.01 pass with n slots issues 3n + 1 commands, which
// is 4 for one slot and already 7 for two, so larger passes have to reuse ring entries.
constexpr uint32_t kSlotTestCommandRing = 4;
constexpr uint32_t kDisableSlotRing = 16;
constexpr uint32_t kInvalidCommandRing = 256;
constexpr uint32_t kInvalidCommandEventRing = 64;
constexpr uint32_t kInvalidCommandWaitMs = 1000;

// The one DoUpdate result that ThrowOnOperatorAbort turns into an exception; other results let the
// test go on.
constexpr RETURN_CODE kRunAborted = static_cast<RETURN_CODE>(0x90000000u);

// The words each Address Device must copy: Slot Context words 0-2 (Route
// String, Speed, Hub, Context Entries; Max Exit Latency, Root Hub Port
// Number; TT Hub Slot ID, TT Port Number, Interrupter Target) ...
constexpr uint32_t kSlotCopiedBits[8] = {0xFCFFFFFFu, 0x00FFFFFFu, 0xFFC0FFFFu, 0, 0, 0, 0, 0};
// ... and Endpoint 0 Context words 0-4 (Mult, MaxPStreams, LSA, Interval;
// bit 0, CErr, EP Type, HID, Max Burst Size, Max Packet Size; DCS and the TR
// Dequeue Pointer; Average TRB Length, Max ESIT Payload Lo).
constexpr uint32_t kEndpoint0CopiedBits[8] = {0x00FFFF00u, 0xFFFFFFBFu, 0xFFFFFFF1u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 0};

// XOR leaves a 1 wherever the two contexts differ, and the mask then drops the bits the caller
// does not judge. With the Slot Context mask, a difference only in bit 25 of word 0 gives
// 0x02000000 & 0xFCFFFFFF = 0 and passes, while one in bit 27 survives and fails. A mask word of 0
// excludes that whole word.
bool SameUnder(const ContextWords& a, const ContextWords& b, const uint32_t (&mask)[8]) {
  for (uint32_t i = 0; i < 8; ++i)
    if (((a[i] ^ b[i]) & mask[i]) != 0) return false;
  return true;
}

// Leaves by exception rather than by a return value, so the pass that calls it is unwound before
// it touches the controller again.
void ThrowOnOperatorAbort() {
  if (CUIUpdate::DoUpdate(false, true) == kRunAborted) throw CXHCITestException(kLevelAbort);
}

// The Slot Context and the Endpoint 0 Context of a context buffer, read
// fresh from the buffer.
struct SlotAndEndpoint0 {
  // Both arrays are copies, so the accessors decode the moment of the read. After a further
  // command the contexts must be read again to see what the controller changed.
  ContextWords slot{};
  ContextWords ep0{};
  uint32_t SlotState() const { return ContextField(slot, context_fields::slot::kSlotState); }
  uint32_t Address() const { return ContextField(slot, context_fields::slot::kUsbDeviceAddress); }
  uint32_t Ep0State() const { return ContextField(ep0, context_fields::endpoint::kEpState); }
};

// Works for input and output buffers alike, which lets the judging code compare the two with the
// same types. The buffer must exist: the reference is dereferenced without a check.
SlotAndEndpoint0 ReadSlotAndEndpoint0(XHCI_CONTEXT_BUFFER& buffer, bool csz) {
  SlotAndEndpoint0 read;
  std::memcpy(read.slot, ContextBufferGetSlotContext(buffer)->words, sizeof read.slot);
  // Device Context Index 1 is the default control endpoint. The csz flag selects between 32-byte
  // and 64-byte contexts and so decides where an endpoint context lies.
  std::memcpy(read.ep0, ContextBufferGetEndpointContext(buffer, 1, csz)->words, sizeof read.ep0);
  return read;
}

// The slot's output Device Context and Input Context for the device on
// `port`: the Slot Context and default control endpoint of that port, the
// other endpoints filled with 0xFF.
XHCI_CONTEXT_BUFFER* PrepareDeviceSlot(HOST_CONTROLLER_STATE& state, uint8_t slotId, CXHCIPortRegs& port,
                                       uint32_t portSpeed) {
  // Called for its effect, with the result dropped: the controller writes its output through the
  // slot's DCBAA entry, so the Device Context has to be in place before Address Device is issued.
  // Callers fetch it afterwards with DcbaaFindDeviceContext.
  DcbaaGetDeviceContext(*GetDcbaa(state), slotId, state.csz);
  XHCI_CONTEXT_BUFFER* input = HostGetInputContext(state, slotId, state.csz);
  InputContextSetUpSlot(*input, port, portSpeed);
  InputContextSetUpControlEndpoint(*input, portSpeed);
  // The 0xFF pattern is a tracer. If the controller copied an endpoint that was not added, the
  // ones would appear in an output context that should still be zero, and ContextUntouched would
  // catch them.
  FillUnaddedEndpoints(*input, state.csz);
  return input;
}

// ---------------------------------------------------------------- TD 4.01

// The contexts an enabled slot gets (no command of the test uses them): a
// high-speed device on root port 1 with its default control endpoint.
void PrepareUnusedSlotContexts(HOST_CONTROLLER_STATE& state, uint8_t slotId) {
  DcbaaGetDeviceContext(*GetDcbaa(state), slotId, state.csz);
  XHCI_CONTEXT_BUFFER* input = HostGetInputContext(state, slotId, state.csz);
  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(*input);
  // The AND keeps only bits 24 to 26 of the old word, and the OR places Speed 3 in bits 20 to 23
  // (0x00300000) and Context Entries 1 in bits 27 to 31 (0x08000000). An old value of 0xFFFFFFFF
  // thus becomes 0x0F300000.
  slot->words[0] = (slot->words[0] & 0x07000000u) | 0x08300000u;  // Route String 0, Speed 3, Context Entries 1
  slot->Set(context_fields::slot::kRootHubPortNumber, 1);
  SlotContextWrite(*slot);
  InputContextSetUpControlEndpoint(*input, kSpeedHigh);
}

// Proves that exactly slotsEnabled slots can be had: it enables that many, expects one more
// request to be refused, disables them all, then disables them all again and expects an error each
// time. The controller is reset at the start, so one pass inherits no enabled slots from the
// previous one.
void EnableDisableSlotPass(HOST_CONTROLLER_STATE& state, uint8_t slotsEnabled, uint16_t version,
                           const std::vector<int32_t>& integratedPorts) {
  StopAndForget(state);
  std::set<uint8_t> assigned;
  LogSuiteFormatted(kLevelInfo, "MaxSlotsEn %d Start\n", slotsEnabled);
  ThrowOnOperatorAbort();
  ResetHC();
  // The slot count and both rings are set up between the reset and StartHC, because xHCI does not
  // allow Max Device Slots Enabled to be changed while the controller runs, and the first command
  // needs both rings.
  HostConfigureSlots(state, slotsEnabled, state.scratchpadCount);
  CXHCIEventRing* ring = HostSetUpPrimaryEventRing(state, {kSmallRing}, true);
  CreateCommandRing(state, {kSlotTestCommandRing});
  StartHC();
  // Built-in devices can raise port status change events once the controller runs. They are
  // removed here so that they do not stand in front of the first command completion.
  DiscardIntegratedDevicePortEvents(*ring, GetInterrupter(state, 0), integratedPorts);

  CXHCIEventTrb event;
  for (uint32_t n = 0; n < slotsEnabled; ++n) {
    const uint8_t slotId = EnableSlotJudged(state, event);
    // The controller may hand out IDs in any order, so only the range and, through the set,
    // uniqueness are judged. Zero is never a valid slot.
    FailUnlessAssert(slotId != 0 && slotId <= slotsEnabled, kAssertSlotIdInRange);
    FailUnless(assigned.count(slotId) == 0, "The Slot ID is already assigned.");
    if (CompletionParameterJudged(version))
      FailUnlessAssert(CompletionParameter(event) == 0, kAssertCompletionParameter);
    PrepareUnusedSlotContexts(state, slotId);
    assigned.insert(slotId);
  }

  // Every permitted slot is now taken, so this extra request must fail, and its completion must
  // carry Slot ID 0 because no slot was assigned.
  HostEnableSlot(state, event);
  FailUnlessAssert(event.CompletionCode() == kNoSlotsAvailable, kAssertNoSlotsCode);
  ThrowUnless(IsCompletionEvent(event));
  FailUnlessAssert(EventSlotId(event) == 0, kAssertNoSlotsSlotId);

  // The loop can count from 1 instead of walking the set: n distinct IDs, each between 1 and n,
  // must be exactly 1 to n. With three slots, an order such as 2, 3, 1 still leaves all of 1, 2
  // and 3 enabled.
  for (uint32_t slotId = 1; slotId <= slotsEnabled; ++slotId) {
    HostDisableSlot(state, event, static_cast<uint8_t>(slotId));
    FailUnless(event.CompletionCode() == kSuccess, "Disable Slot Command failed.");
    ThrowUnless(IsCompletionEvent(event));
    FailUnlessAssert(EventSlotId(event) == slotId, kAssertSlotIdEchoed);
  }
  // A separate loop, so that every slot is already disabled when the first repeated command is
  // sent.
  for (uint32_t slotId = 1; slotId <= slotsEnabled; ++slotId) {
    HostDisableSlot(state, event, static_cast<uint8_t>(slotId));
    FailUnless(event.CompletionCode() == kSlotNotEnabled, "Completion Code isn't Slot Not Enabled Error.");
  }
  StopAndForget(state);
}

TEST_STATUS EnableDisableSlotTestBody(void* /*argument*/) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  const uint16_t version = GetHciVersion();
  const uint8_t maxSlots = GetMaxDeviceSlots();
  LogSuiteFormatted(kLevelInfo, "xHC reports support for %d slots.\n", maxSlots);
  TEST_STATUS status = TEST_STATUS_SUCCESS;
  // The counter is wider than the slot count on purpose: with 255 slots, an 8-bit counter would
  // wrap from 255 to 0 and the loop would never end.
  for (uint32_t slotsEnabled = 1; slotsEnabled <= maxSlots; ++slotsEnabled) {
    // The results of all connect checks are merged into the status returned at the end. The passes
    // themselves report nothing back and fail by leaving the body.
    status |= ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
    const std::vector<int32_t> integratedPorts = NonRemovableRootPorts(GetPortRegsMap(state));
    EnableDisableSlotPass(state, static_cast<uint8_t>(slotsEnabled), version, integratedPorts);
  }
  return status;
}

// ---------------------------------------------------------------- TD 4.02

// BSR 1 on the slot's first Address Device: the Default state with the
// contexts copied, the endpoints not added left alone.
void JudgeDefaultSlot(HOST_CONTROLLER_STATE& state, uint8_t slotId, XHCI_CONTEXT_BUFFER& input,
                      XHCI_CONTEXT_BUFFER& output) {
  // Needs a slot that is enabled but not yet addressed, since BSR 1 is only accepted there. BSR 1
  // moves the slot to Default without sending SET_ADDRESS to the device, which is why the address
  // must still read 0 although Endpoint 0 is already Running.
  LogInfoText("Address device BSR=1.\n");
  CXHCIEventTrb event;
  HostAddressDevice(state, event, slotId, input, 1);
  ThrowUnless(IsCompletionEvent(event));
  FailUnlessAssert(EventSlotId(event) == slotId, kAssertSlotIdEchoed);
  const SlotAndEndpoint0 out = ReadSlotAndEndpoint0(output, state.csz);
  FailUnlessAssert(event.CompletionCode() == kSuccess, kAssertSuccessCode);
  const SlotAndEndpoint0 in = ReadSlotAndEndpoint0(input, state.csz);
  FailUnlessAssert(SlotContextCopied(in.slot, out.slot), kAssertSlotCopied);
  FailUnlessAssert(Endpoint0ContextCopied(in.ep0, out.ep0), kAssertEndpoint0Copied);
  FailUnlessAssert(out.SlotState() == kSlotDefault, kAssertDefaultState);
  FailUnlessAssert(out.Address() == 0, kAssertDefaultAddress);
  FailUnlessAssert(out.Ep0State() == kEpRunning, kAssertEndpoint0Running);
  // Starts at 2 because index 0 is the Slot Context and index 1 is Endpoint 0, both of which were
  // judged above.
  for (uint32_t dci = 2; dci < kDeviceContextIndexCount; ++dci)
    FailUnlessAssert(ContextUntouched(ContextBufferGetEndpointContext(output, dci, state.csz)->words),
                     kAssertOthersIgnored);
}

// The Addressed state after a successful BSR 0, its address new on the bus.
void JudgeAddressedSlot(const SlotAndEndpoint0& out, std::set<uint8_t>& addresses) {
  // The set belongs to the caller and grows across all slots of the test, so each new address is
  // compared with every earlier one.
  FailUnlessAssert(out.SlotState() == kSlotAddressed, kAssertAddressedState);
  // The range check comes before the casts to uint8_t: once the address is known to be at most
  // 127, narrowing it cannot make two different addresses look alike.
  FailUnlessAssert(ValidDeviceAddress(out.Address()), kAssertAddressInRange);
  FailUnlessAssert(addresses.count(static_cast<uint8_t>(out.Address())) == 0, kAssertAddressUnique);
  addresses.insert(static_cast<uint8_t>(out.Address()));
  FailUnlessAssert(out.Ep0State() == kEpRunning, kAssertEndpoint0Running);
}

// Stops at the first slot that fails, leaving the later ones in the set enabled. Each slot must
// still have its output Device Context in the DCBAA, because the state is read from there after
// the command completes.
void DisableAllSlots(HOST_CONTROLLER_STATE& state, const std::set<uint8_t>& slots) {
  CXHCIEventTrb event;
  for (const uint8_t slotId : slots) {
    HostDisableSlot(state, event, slotId);
    if (event.CompletionCode() != kSuccess) {
      // The same code is passed twice because the message prints it once in decimal and once in
      // hexadecimal.
      LogDisableSlotFailure(slotId, event.CompletionCode(), event.CompletionCode());
      event.Dump(kLevelInfo);
      FailUnless(false, "Disable Slot Command failed.");
    }
    XHCI_CONTEXT_BUFFER* output = DcbaaFindDeviceContext(*GetDcbaa(state), slotId);
    const SlotAndEndpoint0 out = ReadSlotAndEndpoint0(*output, state.csz);
    FailUnlessAssert(out.SlotState() == kSlotDisabled, kAssertDisabledState);
    // Logged before the assertion, since the assertion number alone would not say which slot or
    // which endpoint state was wrong.
    if (out.Ep0State() != kEpDisabled) {
      LogSuiteFormatted(kLevelError, "Incorrect EP state SlotID = %d EndpointState = %d should be %d\n",
                        static_cast<int>(slotId), static_cast<int>(out.Ep0State()), static_cast<int>(kEpDisabled));
      FailUnlessAssert(false, kAssertEndpointsDisabled);
    }
  }
}

// Takes one device through the slot states: Enabled to Default with BSR 1, Default to Addressed
// with BSR 0, then a refused step back. After that it repeats enabling and addressing until the
// controller runs out, and finally disables every slot it collected.
TEST_STATUS AddressDeviceTestBody(void* argument) {
  const SPEED_TYPE speed = static_cast<const SpeedArgument*>(argument)->speed;
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  BringUp(state, kSmallRing, kSlotTestCommandRing, GetMaxDeviceSlots());
  StartHC();
  // With no port for the requested speed there is nothing to judge, so the body ends as a success
  // before any slot is enabled.
  if (NoPortForSpeed(state, speed)) return TEST_STATUS_SUCCESS;

  uint32_t portKey = 0;
  const TEST_STATUS status = ConnectCheck(speed, false, &portKey, 0, nullptr) | TEST_STATUS_SUCCESS;
  CXHCIPortRegs& port = *GetPortRegs(GetPortRegsMap(state), portKey, false);
  const uint32_t portSpeed = port.GetPortSpeed() & 0xFF;
  std::set<uint8_t> slots;
  std::set<uint8_t> addresses;

  LogInfoText("Enable slot.\n");
  CXHCIEventTrb event;
  const uint8_t first = EnableSlotJudged(state, event);
  slots.insert(first);
  // This Input Context, built for the first slot, is reused for every later slot: the device, its
  // port and its speed stay the same, and the slot is selected by the command's Slot ID.
  XHCI_CONTEXT_BUFFER& input = *PrepareDeviceSlot(state, first, port, portSpeed);
  XHCI_CONTEXT_BUFFER& firstOutput = *DcbaaFindDeviceContext(*GetDcbaa(state), first);
  JudgeDefaultSlot(state, first, input, firstOutput);

  LogInfoText("Address device BSR=0.\n");
  HostAddressDevice(state, event, first, input, 0);
  ThrowUnless(IsCompletionEvent(event));
  FailUnlessAssert(EventSlotId(event) == first, kAssertSlotIdEchoed);
  SlotAndEndpoint0 out = ReadSlotAndEndpoint0(firstOutput, state.csz);
  FailUnlessAssert(event.CompletionCode() == kSuccess, kAssertSuccessCode);
  JudgeAddressedSlot(out, addresses);

  // BSR 1 on the Addressed slot must be refused and leave the slot as it was.
  HostAddressDevice(state, event, first, input, 1);
  // The refusal alone is not enough: the context is read again to show that the state, the address
  // range and Endpoint 0 survived the rejected command.
  FailUnlessAssert(event.CompletionCode() == kContextStateError, kAssertContextUntouchedOnFailure);
  out = ReadSlotAndEndpoint0(firstOutput, state.csz);
  FailUnlessAssert(out.SlotState() == kSlotAddressed, kAssertContextUntouchedOnFailure);
  FailUnlessAssert(ValidDeviceAddress(out.Address()), kAssertContextUntouchedOnFailure);
  FailUnlessAssert(out.Ep0State() == kEpRunning, kAssertContextUntouchedOnFailure);

  // The same device, back at address 0 after each port reset, in a new slot
  // each time, until slots or addresses run out.
  for (;;) {
    // The loop is bound to end. Each round uses up a slot and an address, and only 127 addresses
    // exist: after the first slot and 126 rounds, a further success would have to repeat an
    // address and fail the uniqueness check. A controller with 64 slots ends sooner, at the 64th
    // round's Enable Slot.
    LogInfoText("Reset the port.\n");
    port.ResetPort();
    LogInfoText("Enable slot.\n");
    HostEnableSlot(state, event);
    // Running out of slots is a normal end, so this code is tested before success is demanded. No
    // slot was assigned, and nothing is added to the set.
    if (event.CompletionCode() == kNoSlotsAvailable) break;
    FailUnless(event.CompletionCode() == kSuccess, "Enable Slot Command failed.");
    ThrowUnless(IsCompletionEvent(event));
    const uint8_t slotId = EventSlotId(event);
    // Recorded before the slot is addressed, so that a slot whose Address Device ends in Resource
    // Error is still disabled in the clean-up.
    slots.insert(slotId);
    // A new slot has no output context yet, so one is obtained here, before the controller is told
    // to write to it.
    XHCI_CONTEXT_BUFFER& output = *DcbaaGetDeviceContext(*GetDcbaa(state), slotId, state.csz);
    LogInfoText("Address device BSR=0.\n");
    HostAddressDevice(state, event, slotId, input, 0);
    if (event.CompletionCode() == kResourceError) break;
    FailUnlessAssert(event.CompletionCode() == kSuccess, kAssertAddressesRunOut);
    ThrowUnless(IsCompletionEvent(event));
    FailUnlessAssert(EventSlotId(event) == slotId, kAssertSlotIdEchoed);
    JudgeAddressedSlot(ReadSlotAndEndpoint0(output, state.csz), addresses);
  }

  LogInfoText("Reset the port.\n");
  port.ResetPort();
  LogInfoText("Disable all enabled slots.\n");
  DisableAllSlots(state, slots);
  return status;
}

// ---------------------------------------------------------------- TD 4.13

TEST_STATUS DisableSlotTestBody(void* argument) {
  // Shows that a disabled slot no longer accepts commands: the same Input Context that was
  // accepted with BSR 1 must be rejected once Disable Slot has run.
  const SPEED_TYPE speed = static_cast<const SpeedArgument*>(argument)->speed;
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  StopAndForget(state);
  BringUp(state, kDisableSlotRing, kDisableSlotRing, GetMaxDeviceSlots(), command_steps::CommandRing::AfterSlots);
  StartHC();
  // SuperSpeedPlus has to pass three gates: the controller version, a port of that speed, and the
  // highest USB 3.2 speed of the bench. A miss at any of them returns success without issuing a
  // slot command.
  if (speed == kSpeedTypeSuperPlus && !SuperSpeedPlusVersionApplies(GetHciVersion())) {
    LogInfoText("Device speed not applicable to this xHC version");
    return TEST_STATUS_SUCCESS;
  }
  if (NoPortForSpeed(state, speed)) return TEST_STATUS_SUCCESS;
  if (speed == kSpeedTypeSuperPlus && !SuperSpeedPlusBenchApplies(GetMaxUsb32Speed())) {
    LogSpeedNotAvailableSkip();
    StopAndForget(state);
    return TEST_STATUS_SUCCESS;
  }

  uint32_t portKey = 0;
  const TEST_STATUS status = ConnectCheck(speed, false, &portKey, 0, nullptr) | TEST_STATUS_SUCCESS;
  CXHCIPortRegs& port = *GetPortRegs(GetPortRegsMap(state), portKey, false);
  const uint32_t portSpeed = port.GetPortSpeed() & 0xFF;

  LogInfoText("Enable slot.\n");
  CXHCIEventTrb event;
  const uint8_t slotId = EnableSlotJudged(state, event);
  XHCI_CONTEXT_BUFFER& input = *PrepareDeviceSlot(state, slotId, port, portSpeed);

  LogInfoText("Address device BSR = 1.\n");
  // This success matters for the last step: it shows that the slot and the Input Context were
  // usable, so the later failure can be put down to the Disable Slot in between.
  HostAddressDevice(state, event, slotId, input, 1);
  FailUnless(event.CompletionCode() == kSuccess, "The device was not addressed properly with BSR = 1.");
  LogInfoText("Disable slot\n");
  HostDisableSlot(state, event, slotId);
  LogInfoText("Address device BSR = 0.\n");
  HostAddressDevice(state, event, slotId, input, 0);
  // Any completion code other than Success is accepted; the particular error is not judged.
  FailUnlessAssert(event.CompletionCode() != kSuccess, kAssertNoEventsForDisabledSlot);
  LogInfoText("The address device command was not successful. \n");
  return status;
}

// ---------------------------------------------------------------- TD 4.16

TEST_STATUS InvalidCommandTestBody(void* /*argument*/) {
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  BringUp(state, kSmallRing, kInvalidCommandRing, GetMaxDeviceSlots());
  XHCI_INTERRUPTER& primary = GetInterrupter(state, 0);
  // Replaces the 8-TRB event ring requested from BringUp with one of 64 TRBs. This happens before
  // StartHC, so the controller never runs on the smaller ring.
  CXHCIEventRing* ring = InterrupterSetEventRing(primary, {kInvalidCommandEventRing});
  StartHC();
  const std::vector<int32_t> integratedPorts = NonRemovableRootPorts(GetPortRegsMap(state));

  // Placed and rung by hand: no time-out handling, no Command Abort.
  ThrowUnless(state.structures.commandRing != nullptr);
  uint64_t address = 0;
  // The TRB must be on the ring before the doorbell is written, or the controller could find
  // nothing to fetch. The address output is required by the call but not read afterwards.
  state.structures.commandRing->Enqueue(CXHCICommandTrb(kUndefinedCommandType), address);
  // Doorbell 0 belongs to the host controller itself, and target 0 tells it to process the Command
  // Ring.
  CXHCITestSuite::WriteRegister32(kDoorbellSpace, 0, 0);

  // Without this step the wait below could return a port status change event instead of the
  // command's completion.
  DiscardIntegratedDevicePortEvents(*ring, primary, integratedPorts);
  CXHCIEventTrb event;
  HostWaitForEvent(state, event, kInvalidCommandWaitMs);
  // An empty event means that nothing arrived within the wait. It is checked first so that silence
  // is reported as such and not as a wrong completion code.
  FailUnless(!event.IsEmpty(), "Command completion event not received");
  FailUnlessAssert(event.CompletionCode() == kTrbError, kAssertUnknownCommand);
  return TEST_STATUS_SUCCESS;
}

}  // namespace

// Word 3 is masked out entirely because the controller writes the device address and slot state
// there, and these are meant to differ from the input.
bool SlotContextCopied(const ContextWords& input, const ContextWords& output) {
  return SameUnder(input, output, kSlotCopiedBits);
}

// The low bits of word 0 are masked out because they hold the EP State: the controller sets it to
// Running, so an unmasked comparison would fail on a correct copy.
bool Endpoint0ContextCopied(const ContextWords& input, const ContextWords& output) {
  return SameUnder(input, output, kEndpoint0CopiedBits);
}

// Untouched means all zero, which holds only if the output context was zero before the command. A
// single 0xFF byte copied from the input filler is enough to return false.
bool ContextUntouched(const ContextWords& output) {
  for (const uint32_t word : output)
    if (word != 0) return false;
  return true;
}

// Zero is excluded because it is the USB default address of a device that has not been addressed
// yet; 127 is the highest 7-bit address.
bool ValidDeviceAddress(uint32_t address) { return address >= 1 && address <= kHighestAddress; }

// An older controller skips the Completion Parameter check in TD 4.01 instead of failing it.
bool CompletionParameterJudged(uint16_t hciVersion) { return hciVersion >= kCompletionParameterVersion; }

bool SuperSpeedPlusVersionApplies(uint16_t hciVersion) { return hciVersion >= kSuperSpeedPlusVersion; }

// The bound is inclusive, so a bench limited to 1 is skipped while 2 and above go on to the test.
bool SuperSpeedPlusBenchApplies(uint32_t maxUsb32Speed) { return maxUsb32Speed >= kGen2x1; }

// Returns whatever the logger returns. DisableAllSlots ignores that and raises the failure itself,
// so calling this does not end a test.
TEST_STATUS LogDisableSlotFailure(uint32_t slotId, uint32_t code, uint32_t codeHex) {
  return LogSuiteFormatted(kLevelError, "Disable slot for SlotID=%d failed.  CompletionCode = %d(0x%x)\n",
                           static_cast<int>(slotId), static_cast<int>(code), codeHex);
}

}  // namespace hostctl

TEST_STATUS TD_4_01_EnableandDisableSlotCommandTest(CXHCITestSuite* suite) {
  return RunXhciTest(suite, "TD.4.01  Enable and Disable Slot Command Test", hostctl::EnableDisableSlotTestBody,
                     nullptr);
}

TEST_STATUS TD_4_02_AddressDeviceCommandTest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  // The body casts its void pointer back to SpeedArgument without a check, so the type passed here
  // and the type expected there must be changed together.
  hostctl::command_steps::SpeedArgument argument{speed};
  return RunXhciTest(suite, "TD.4.02 AddressDeviceCommandTest", hostctl::AddressDeviceTestBody, &argument);
}

TEST_STATUS TD_4_13_DisableSlotTest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  hostctl::command_steps::SpeedArgument argument{speed};
  return RunXhciTest(suite, "TD.4.13 Disable Slot Test", hostctl::DisableSlotTestBody, &argument);
}

TEST_STATUS TD_4_16_InvalidCommandTest(CXHCITestSuite* suite, uint8_t unused) {
  // The parameter's address only fills the argument slot; the body does not read it, so its value
  // has no effect on the test.
  return RunXhciTest(suite, "TD.4.16 Invalid Command Test", hostctl::InvalidCommandTestBody, &unused);
}
