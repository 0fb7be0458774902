// The command abort, event ring and transfer ring tests: aborting the
// command ring after three kinds of command (TD 2.05), growing and shrinking
// the primary event ring while it runs (TD 2.06), filling it until the
// controller reports it full (TD 2.07), No Op TRBs on a default control
// endpoint aimed at every interrupter (TD 2.08), and Transfer Events and
// interrupts on every secondary interrupter (TD 2.09). What the controller
// answered is judged by rules of their own (a RingFinding each), so every
// rule runs on a table of events without the rig.
#pragma once

#include <hostctl/event_ring.h>
#include <hostctl/pci_checks.h>
#include <hostctl/ring_tests.h>
#include <hostctl/trb.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>
#include <vector>

class CXHCITestSuite;

namespace hostctl {

// The module-wide slot of the abort test: 0xFF until its Enable Slot pass
// names one, and kept from one test to the next.
KX_EXPORT uint8_t& AbortTestSlotId();

// ---------------------------------------------------------------- TD 2.05

// The Command Ring Stopped completion a CA write must bring, naming the TRB
// after the command at `start`.
KX_EXPORT RingFinding JudgeAbortStop(const CXHCIEventTrb& event, uint64_t start);

// ---------------------------------------------------------------- TD 2.06

// The segment the events reached once a second one was added (must be 1).
KX_EXPORT RingFinding JudgeGrownSegment(uint32_t segment);
// A No Op of the 15 after the shrink: the segment cut off must still be used.
KX_EXPORT RingFinding JudgeCutOffSegment(uint32_t segment);
// The No Op `j` of the 17 after the shrink: the last must be back in segment 0.
KX_EXPORT RingFinding JudgeWrappedSegment(uint32_t j, uint32_t segment);
// Marks the last segment not yet pending removal as pending and writes the
// bound interrupter's ERSTSZ with the segments that stay; segment 0 is never
// removed (fail). Returns the index marked.
KX_EXPORT uint32_t ShrinkEventRing(CXHCIEventRing& ring);

// ---------------------------------------------------------------- TD 2.07

// The events taken after a flood, `discarded` of the 15 slots already held
// by integrated devices' events: each of the rest a Command Completion Event.
// Fewer events than that throw std::out_of_range (checked access).
KX_EXPORT RingFinding JudgeFloodCompletions(const std::vector<CXHCIEventTrb>& events, uint32_t discarded);
// The Event Ring Full Error: Completion Code 21, and, where `typeChecked`,
// a Host Controller Event.
KX_EXPORT RingFinding JudgeRingFullError(const CXHCIEventTrb& event, bool typeChecked);
// The completion of the flood's last No Op, at `last`, once room was made.
KX_EXPORT RingFinding JudgeLastNoOpCompletion(const CXHCIEventTrb& event, uint64_t last);

// ---------------------------------------------------------------- TD 2.08

// The event of a No Op TRB with IOC.
KX_EXPORT RingFinding JudgeIocTransferEvent(const CXHCIEventTrb& event);
// An event that came after a No Op TRB without IOC (a Transfer Event fails).
KX_EXPORT RingFinding JudgeEventWithoutIoc(const CXHCIEventTrb& event);
// The event of the TRB at `address`, the next of a batch in ring order.
KX_EXPORT RingFinding JudgeBatchTransferEvent(const CXHCIEventTrb& event, uint64_t address);

// ---------------------------------------------------------------- TD 2.09

// What the PCI capabilities say about message vectors: the vectors the
// controller has (MSI: 2^MME, MSI-X: Table Size + 1, the last capability
// found wins) and the sum of the MSI Enable bits. Each capability's line is
// logged; a list that does not end fails with the walker's line.
struct KX_EXPORT InterruptVectors {
  uint32_t count = 1;
  uint32_t msiEnabled = 0;
};
KX_EXPORT InterruptVectors ScanInterruptVectors(const ConfigReader& read);
// The vector that serves interrupter `n` among `count` vectors.
KX_EXPORT uint32_t ExpectedVector(uint32_t n, uint32_t count);
// The vector an interrupt came on (0xFFFF: none came).
KX_EXPORT RingFinding JudgeInterruptVector(uint32_t vector, uint32_t expected);
// The Transfer Event of a No Op aimed at secondary interrupter n, on n's ring.
KX_EXPORT RingFinding JudgeSecondaryTransferEvent(const CXHCIEventTrb& event);
// The Transfer Event of a No Op aimed at interrupter 0, on the primary ring.
KX_EXPORT RingFinding JudgePrimaryTransferEvent(const CXHCIEventTrb& event);
// The completion of a No Op Command, on the primary ring.
KX_EXPORT RingFinding JudgePrimaryCommandCompletion(const CXHCIEventTrb& event);

}  // namespace hostctl

KX_EXTERN_C TEST_STATUS TD_2_05_CommandRingAbortTest(CXHCITestSuite* suite);
KX_EXTERN_C TEST_STATUS TD_2_06_EventRingSizeChangeTest(CXHCITestSuite* suite);
KX_EXTERN_C TEST_STATUS TD_2_07_EventRingFullTest(CXHCITestSuite* suite);
KX_EXTERN_C TEST_STATUS TD_2_08_TransferRingTest(CXHCITestSuite* suite, SPEED_TYPE speed);
KX_EXTERN_C TEST_STATUS TD_2_09_SecondaryEventRingTest(CXHCITestSuite* suite, SPEED_TYPE speed);
