// The command ring, event ring and interrupter tests: command and event
// rings of several layouts (TD 2.01), the interrupt gates of interrupter 0
// (TD 2.02), the Command Ring Control Register (TD 2.03) and stopping and
// restarting the command ring (TD 2.04). Also the steps every ring and
// interrupter test shares: a fresh start with rings of given sizes in a
// given order, the CRCR write rule, a test device slot set up and released.
// What the controller answered is judged by rules of their own (a
// RingFinding each), so every rule runs on a table of events without the rig.
#pragma once

#include <hostctl/contexts.h>
#include <hostctl/event_ring.h>
#include <hostctl/ring.h>
#include <hostctl/ring_tests.h>
#include <hostctl/trb.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>
#include <vector>

class CXHCIPortRegs;
class CXHCITestSuite;
struct HOST_CONTROLLER_STATE;

namespace hostctl {

// ---------------------------------------------------------------- shared steps

// The root ports that are not removable, in port-number order, each logged.
KX_EXPORT std::vector<int32_t> CollectNonRemovableRootPorts();

// The controller halted and the host state emptied (the port map is built
// again on its next use).
KX_EXPORT void HostStopAndResetState(HOST_CONTROLLER_STATE& state);

// What a test builds between the reset and the start, and in which order.
enum class RingStartOrder : uint8_t {
  EventRingFirst,     // event ring, slots, command ring
  CommandRingFirst,   // command ring, event ring, slots
  CommandRingSecond,  // event ring, command ring, slots
  EnablesFirst,       // IMAN.IE and USBCMD.INTE, command ring, event ring, slots
};

struct RingsStarted {
  CXHCIEventRing* eventRing = nullptr;  // interrupter 0's
  CXHCICommandRing* commandRing = nullptr;
};

// Reset and the pieces in the order's sequence; the controller stays halted.
// `enables`: IMAN.IE of interrupter 0 and USBCMD.INTE set with the event ring.
// `eventRingLine`, when given, is logged just before the event ring is made.
KX_EXPORT RingsStarted HostPrepareRings(HOST_CONTROLLER_STATE& state, RingStartOrder order,
                                        const std::vector<uint32_t>& commandSizes,
                                        const std::vector<uint32_t>& eventSizes, bool enables,
                                        const char* eventRingLine = nullptr);
// The same, then the controller started.
KX_EXPORT RingsStarted HostStartWithRings(HOST_CONTROLLER_STATE& state, RingStartOrder order,
                                          const std::vector<uint32_t>& commandSizes,
                                          const std::vector<uint32_t>& eventSizes, bool enables,
                                          const char* eventRingLine = nullptr);

// CRCR by the host state's AC64 rule (one 64-bit write, else low dword then high).
KX_EXPORT void WriteCrcr(uint64_t value);
KX_EXPORT uint64_t ReadCrcr();
// The physical address of the TRB at the ring's enqueue position.
KX_EXPORT uint64_t CommandRingStartAddress(const CXHCIRing& ring);

// The tests that set up a device slot of their own, and what each wants.
enum class TestSlotVariant : uint8_t { Abort, EventRingFull, TransferRing, SecondaryEventRing };

struct TestSlot {
  uint8_t slotId = 0;
  XHCI_CONTEXT_BUFFER* input = nullptr;
  CXHCIEndpointContext* control = nullptr;  // DCI 1
};

// A slot for the device on `port`, addressed. The abort variant takes the
// slot the test enabled itself (`slotId`); the others enable one. The
// interrupter is written where the variant names one. The event ring full
// variant reads DCI 1 back from the input context before Address Device and
// fails when it holds no transfer ring.
KX_EXPORT TestSlot HostSetUpTestSlot(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port, TestSlotVariant variant,
                                     uint8_t slotId = 0, uint16_t interrupter = 0);

// Which of a slot's contexts is freed first after its Disable Slot.
enum class SlotFreeOrder : uint8_t { InputContextFirst, DeviceContextFirst };
KX_EXPORT void HostReleaseTestSlot(HOST_CONTROLLER_STATE& state, uint8_t slotId, SlotFreeOrder order);

// Every USB Legacy Support capability of the controller mirrors USBSTS.EINT
// (set when this is called) in its SMI on Event Interrupt flag. The walk is
// bounded: a list that does not end fails with the walker's line.
KX_EXPORT void CheckLegacySupportSmiMirror();

// ---------------------------------------------------------------- rules

// TD 2.01: a No Op placed at `address`, awaited alone.
KX_EXPORT RingFinding JudgeNoOpCompletion(const CXHCIEventTrb& event, uint64_t address);
// TD 2.01: the completion that must be the batch's No Op at `address`.
KX_EXPORT RingFinding JudgeBatchCompletion(const CXHCIEventTrb& event, uint64_t address);
// TD 2.01: the MFINDEX Wrap Event awaited with EWE 1, and the wait with EWE 0.
KX_EXPORT RingFinding JudgeWrapEventWithEwe(const CXHCIEventTrb& event);
KX_EXPORT RingFinding JudgeWrapEventWithoutEwe(const CXHCIEventTrb& event);

// TD 2.02: the USB Legacy Support capability's USBLEGCTLSTS with EINT set.
KX_EXPORT RingFinding JudgeSmiOnEventInterrupt(uint32_t legacyControl);
// TD 2.02: the index of the TRB after `index` in a segment of `count`
// TRBs; beyond the segment fails without a line.
KX_EXPORT RingFinding JudgeNextTrbInSegment(uint32_t index, uint32_t count);

// TD 2.03: CRCR read while the ring was built but the controller halted.
KX_EXPORT RingFinding JudgeCrcrBeforeRun(uint64_t crcr);

// TD 2.04: a stop asked for by CS (the stops of the eight cycles name 540).
KX_EXPORT RingFinding JudgeStopCompletion(const CXHCIEventTrb& event, uint32_t wrongCodeAssertion);
// TD 2.04: a command the ring must run from `address`; else `assertion`.
KX_EXPORT RingFinding JudgeRestartCompletion(const CXHCIEventTrb& event, uint64_t address, uint32_t assertion);
// TD 2.04: the stop after the command at the new pointer, at `next`.
KX_EXPORT RingFinding JudgeStopAfterNewPointer(const CXHCIEventTrb& event, uint64_t next);

}  // namespace hostctl

KX_EXTERN_C TEST_STATUS TD_2_01_CommandAndEventRingTest(CXHCITestSuite* suite);
KX_EXTERN_C TEST_STATUS TD_2_02_InterrupterTest(CXHCITestSuite* suite);
KX_EXTERN_C TEST_STATUS TD_2_03_CommandRingControlRegisterTest(CXHCITestSuite* suite);
KX_EXTERN_C TEST_STATUS TD_2_04_CommandRingStopTest(CXHCITestSuite* suite);
