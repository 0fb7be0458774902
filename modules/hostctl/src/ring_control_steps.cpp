// The steps the ring and interrupter tests share: the fresh start with rings
// of the test's sizes in the test's order, the CRCR write rule, the enqueue
// address of the command ring, and a test device slot set up and released.
#include "hostctl/ring_control_tests.h"

#include "command_steps.h"

#include "hostctl/access.h"
#include "hostctl/commands.h"
#include "hostctl/connect_checks.h"
#include "hostctl/device_setup.h"
#include "hostctl/contexts.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/suite.h"

#include <array>

namespace hostctl {

namespace {

constexpr uint32_t kCrcrOffset = 0x18;
constexpr uint32_t kUsbCmdOffset = 0x00;
constexpr uint32_t kUsbCmdInte = 1u << 2;
constexpr uint32_t kImanOffset = 0x20;
constexpr uint32_t kImanIe = 1u << 1;
using completion_code::kSuccess;
constexpr uint32_t kSetUpCommandTimeoutMs = 1000;
constexpr uint32_t kControlRingTrbs = 256;

// ---------------------------------------------------------------- the start

enum class Piece : uint8_t { Enables, EventRing, Slots, CommandRing };

struct StartSequence {
  RingStartOrder order;
  std::array<Piece, 4> pieces;
  // Entries past this count must not be used: a row of three pieces leaves the fourth
  // zero-initialized, which is the value of Piece::Enables, so walking the whole array would
  // switch interrupts on.
  uint32_t count;
};

// The pieces between the reset and the start, per order.
constexpr StartSequence kStartSequences[] = {
    {RingStartOrder::EventRingFirst, {Piece::EventRing, Piece::Slots, Piece::CommandRing}, 3},
    {RingStartOrder::CommandRingFirst, {Piece::CommandRing, Piece::EventRing, Piece::Slots}, 3},
    {RingStartOrder::CommandRingSecond, {Piece::EventRing, Piece::CommandRing, Piece::Slots}, 3},
    {RingStartOrder::EnablesFirst, {Piece::Enables, Piece::CommandRing, Piece::EventRing, Piece::Slots}, 4},
};

// An order without a row in the table ends the test, so a new RingStartOrder needs a row above.
const StartSequence& SequenceOf(RingStartOrder order) {
  for (const StartSequence& s : kStartSequences)
    if (s.order == order) return s;
  ThrowTestFailure();
}

// Both registers are read first and only the enable bit is added, so the other bits are written
// back as they were read. An interrupt needs both: the interrupter's own enable and the
// controller-wide one.
void SetInterrupterZeroEnables() {
  CXHCITestSuite::WriteRegister32(kRuntimeSpace, kImanOffset,
                                  CXHCITestSuite::ReadRegister32(kRuntimeSpace, kImanOffset) | kImanIe);
  CXHCITestSuite::WriteRegister32(kOperationalSpace, kUsbCmdOffset,
                                  CXHCITestSuite::ReadRegister32(kOperationalSpace, kUsbCmdOffset) | kUsbCmdInte);
}

// ---------------------------------------------------------------- the test slot

struct SlotVariantRow {
  TestSlotVariant variant;
  bool enablesSlot;        // runs and judges its own Enable Slot
  bool writesRoute;
  bool writesInterrupter;
  // With 1, the Address Device Command sets up the slot without sending SET_ADDRESS to the device.
  uint32_t bsr;
  const char* addressFailure;  // null: the Address Device result is not looked at
  const char* addressingLine = nullptr;  // logged just before the Address Device Command
  bool readsControlBack = false;  // DCI 1 read back from the buffer before Address Device, its ring required
};

// The Abort row enables no slot and ignores the Address Device result, so its caller must pass in
// a slot that is already enabled. The other rows obtain their own and require success.
constexpr SlotVariantRow kSlotVariants[] = {
    {TestSlotVariant::Abort, false, false, false, 0, nullptr},
    {TestSlotVariant::EventRingFull, true, true, false, 0, "Address Device Command failed.", nullptr, true},
    {TestSlotVariant::TransferRing, true, true, true, 1, "Address Device Command with the BSR flag set to 1 failed."},
    {TestSlotVariant::SecondaryEventRing, true, true, true, 1, "Address Device Command failed.", "Addressing device\n"},
};

const SlotVariantRow& RowOf(TestSlotVariant variant) {
  for (const SlotVariantRow& row : kSlotVariants)
    if (row.variant == variant) return row;
  ThrowTestFailure();
}

void WriteTestSlotContext(XHCI_CONTEXT_BUFFER& input, CXHCIPortRegs& port, const SlotVariantRow& row,
                          uint32_t speed, uint16_t interrupter) {
  namespace sl = context_fields::slot;
  XHCI_SLOT_CONTEXT* slot = InputContextAddSlot(input);
  slot->Set(sl::kSpeed, speed & 0xF);
  // The route string field is 20 bits wide, four bits for each of five hub tiers; the mask keeps a
  // larger value out of the neighbouring fields.
  if (row.writesRoute) slot->Set(sl::kRouteString, port.GetRouteString() & 0xFFFFF);
  // Full- and low-speed devices behind a high-speed hub name its TT.
  if (speed == 1 || speed == 2) {
    slot->Set(sl::kTtHubSlotId, port.GetHubSlotId());
    slot->Set(sl::kTtPortNumber, port.GetRouteString());
  }
  // Only DCI 1, the default control endpoint, is described in this context, so it is also the last
  // valid entry.
  slot->Set(sl::kContextEntries, 1);
  slot->Set(sl::kRootHubPortNumber, port.GetRootPortNumber());
  if (row.writesInterrupter) slot->Set(sl::kInterrupterTarget, interrupter);
  // Comes after the last field is set, so that the written context is complete.
  SlotContextWrite(*slot);
}

// Fills in DCI 1 as a control endpoint (type 4) with an error count of 3. The returned pointer
// refers to the context inside the input buffer, not to a separate object.
CXHCIEndpointContext* WriteTestControlEndpoint(XHCI_CONTEXT_BUFFER& input, uint32_t speed, bool csz) {
  namespace ep = context_fields::endpoint;
  CXHCIEndpointContext* control = InputContextAddEndpoint(input, 1, csz);
  control->Set(ep::kCErr, 3);
  control->Set(ep::kEpType, 4);
  control->Set(ep::kMaxPacketSize, GetControlMaxPacketSize(speed));
  // The ring is created before the context is written, because the endpoint context has to carry
  // the ring's address when the controller reads it.
  control->CreateTransferRing({kControlRingTrbs});
  control->Write();
  return control;
}

}  // namespace

std::vector<int32_t> CollectNonRemovableRootPorts() {
  return NonRemovableRootPorts(GetPortRegsMap(CurrentHostState()));
}

// The controller is stopped first, so that the state is not reset beneath a running one.
void HostStopAndResetState(HOST_CONTROLLER_STATE& state) {
  StopHC();
  HostResetState(state);
}

// Leaves the controller reset and set up but not started, for tests that need to act before the
// run bit is set; HostStartWithRings adds the start. The result holds what the ring steps
// returned.
RingsStarted HostPrepareRings(HOST_CONTROLLER_STATE& state, RingStartOrder order,
                              const std::vector<uint32_t>& commandSizes, const std::vector<uint32_t>& eventSizes,
                              bool enables, const char* eventRingLine) {
  // Must come before all the pieces: a reset returns the registers they program to their defaults.
  ResetHC();
  RingsStarted started;
  const StartSequence& sequence = SequenceOf(order);
  for (uint32_t i = 0; i < sequence.count; ++i) {
    switch (sequence.pieces[i]) {
      // Only the EnablesFirst order contains this piece. It sets the enables regardless of the
      // enables argument, which matters only for the other orders.
      case Piece::Enables: SetInterrupterZeroEnables(); break;
      case Piece::EventRing:
        if (eventRingLine != nullptr) LogInfoText(eventRingLine);
        // Bound alone when the enables came first, or when there are none.
        if (enables && order != RingStartOrder::EnablesFirst) {
          started.eventRing = HostSetUpPrimaryEventRing(state, eventSizes, true);
        } else {
          started.eventRing = InterrupterSetEventRing(GetInterrupter(state, 0), eventSizes);
        }
        break;
      case Piece::Slots: HostConfigureSlots(state, GetMaxDeviceSlots(), state.scratchpadCount); break;
      case Piece::CommandRing: started.commandRing = CreateCommandRing(state, commandSizes); break;
    }
  }
  return started;
}

RingsStarted HostStartWithRings(HOST_CONTROLLER_STATE& state, RingStartOrder order,
                                const std::vector<uint32_t>& commandSizes, const std::vector<uint32_t>& eventSizes,
                                bool enables, const char* eventRingLine) {
  const RingsStarted started = HostPrepareRings(state, order, commandSizes, eventSizes, enables, eventRingLine);
  StartHC();
  return started;
}

void WriteCrcr(uint64_t value) { WriteRegister64ByAc64(kOperationalSpace, kCrcrOffset, value); }

uint64_t ReadCrcr() { return CXHCITestSuite::ReadRegister64(kOperationalSpace, kCrcrOffset); }

// Follows the ring's cursor rather than its first TRB, so the result is the base only while the
// cursor still stands there. A ring without a cursor fails the test.
uint64_t CommandRingStartAddress(const CXHCIRing& ring) {
  ThrowUnless(ring.cursor != nullptr);
  return ring.Segment(ring.cursor->segmentIndex).GetTrbAddress(ring.cursor->trbIndex);
}

// Takes a slot from enabling to addressing, with the steps that differ chosen by the variant's
// row. The slotId argument is used only when the row does not enable a slot itself; otherwise the
// number from the event replaces it.
TestSlot HostSetUpTestSlot(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port, TestSlotVariant variant,
                           uint8_t slotId, uint16_t interrupter) {
  const SlotVariantRow& row = RowOf(variant);
  TestSlot slot;
  slot.slotId = slotId;
  if (row.enablesSlot) {
    CXHCIEventTrb event;
    HostExecuteCommand(state, event, CXHCICommandTrb(kTrbEnableSlotCommand), kSetUpCommandTimeoutMs);
    FailUnless(event.CompletionCode() == kSuccess, "Enable Slot Command failed.");
    // Read only after the success check, since a failed command assigns no usable slot.
    slot.slotId = command_steps::EventSlotId(event);
  }
  // The device context has to be in place before the Address Device Command, because the
  // controller finds it through the DCBAA and writes its output there.
  DcbaaGetDeviceContext(*GetDcbaa(state), slot.slotId, state.csz);
  slot.input = HostGetInputContext(state, slot.slotId, state.csz);
  const uint32_t speed = port.GetPortSpeed();
  WriteTestSlotContext(*slot.input, port, row, speed, interrupter);
  slot.control = WriteTestControlEndpoint(*slot.input, speed, state.csz);
  if (row.readsControlBack) {
    // Replaces the pointer from the write step with one looked up in the buffer, so the check
    // below covers what the buffer really holds.
    slot.control = ContextBufferGetEndpointContext(*slot.input, 1, state.csz);
    ThrowUnless(slot.control->GetTransferRing() != nullptr);
  }
  CXHCIEventTrb address;
  if (row.addressingLine != nullptr) LogInfoText(row.addressingLine);
  HostAddressDevice(state, address, slot.slotId, *slot.input, row.bsr);
  // A row without a failure text lets any outcome through, and the slot is returned even if
  // addressing did not succeed.
  if (row.addressFailure != nullptr) FailUnless(address.CompletionCode() == kSuccess, row.addressFailure);
  return slot;
}

// The slot is disabled, and the success of that confirmed, before either context is freed; until
// then the controller may still use the device context.
void HostReleaseTestSlot(HOST_CONTROLLER_STATE& state, uint8_t slotId, SlotFreeOrder order) {
  CXHCIEventTrb event;
  CXHCICommandTrb disable(kTrbDisableSlotCommand);
  // The slot number belongs in the top byte of the last dword: slot 5 adds 0x05000000. It is
  // widened first so that the shift is done on an unsigned 32-bit value.
  disable.words[3] |= uint32_t{slotId} << 24;
  HostExecuteCommand(state, event, disable, kSetUpCommandTimeoutMs);
  FailUnless(event.CompletionCode() == kSuccess, "Disable Slot Command failed.");
  // A slot without an input context, or a state without a DCBAA, fails when its turn comes.
  const auto freeInput = [&] { HostFreeInputContext(state, slotId); };
  const auto freeDevice = [&] { DcbaaFreeDeviceContext(*GetDcbaa(state), slotId); };
  // Both contexts are freed either way; the argument decides only which goes first.
  if (order == SlotFreeOrder::InputContextFirst) {
    freeInput();
    freeDevice();
  } else {
    freeDevice();
    freeInput();
  }
}

}  // namespace hostctl
