// The ring tests: Event Data TRBs in control and bulk TDs (TD 2.10), Link
// TRBs on the command ring (TD 2.11) and on transfer rings (TD 2.12), and the
// doorbells a controller must ignore (TD 2.14). What the controller posted is
// judged by functions of their own that name the first check that fails, so
// each rule runs on a table of events without the rig.
#pragma once

#include <hostctl/connect_checks.h>
#include <hostctl/ring.h>
#include <hostctl/trb.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>

class CXHCITestSuite;

namespace hostctl {

// What a rule found: nothing, a fail without a line (`silent`), a line, an
// assertion, or a line and then an assertion.
struct KX_EXPORT RingFinding {
  uint32_t assertion = 0;
  const char* text = nullptr;
  bool silent = false;
  bool Failed() const { return silent || assertion != 0 || text != nullptr; }

  static RingFinding Assertion(uint32_t id) { return RingFinding{id, nullptr, false}; }
  static RingFinding Line(const char* line) { return RingFinding{0, line, false}; }
  static RingFinding Silent() { return RingFinding{0, nullptr, true}; }
};

// --- Event Data (TD 2.10) ---

// The two events of a control TD that reads `length` bytes of the device
// descriptor with an Event Data TRB after its Data Stage and another after
// its Status Stage (the device sends 18 bytes).
KX_EXPORT RingFinding JudgeEventDataControlEvents(const CXHCIEventTrb& first, const CXHCIEventTrb& second,
                                                  uint32_t length);
// The event of a TD made of one Event Data TRB.
KX_EXPORT RingFinding JudgeLoneEventData(const CXHCIEventTrb& event);
// The two Event Data events of a bulk OUT TD of two 1024-byte Normal TRBs,
// each followed by an Event Data TRB.
KX_EXPORT RingFinding JudgeBulkEventData(const CXHCIEventTrb& first, const CXHCIEventTrb& second);

// --- Link TRBs (TD 2.11 and TD 2.12) ---

// The Command Completion Event of a command-ring Link TRB with IOC 1.
KX_EXPORT RingFinding JudgeCommandLinkCompletion(const CXHCIEventTrb& event);
// What the wait after a Link TRB with IOC 0 brought (the empty event: nothing).
KX_EXPORT RingFinding JudgeCommandLinkSilence(const CXHCIEventTrb& event);
// The Transfer Event of a transfer-ring Link TRB with IOC 1 aimed at
// `interrupter`, on the ring of `slotId` and `dci`.
KX_EXPORT RingFinding JudgeTransferLinkEvent(const CXHCIEventTrb& event, uint8_t slotId, uint8_t dci,
                                             uint16_t interrupter);

// Writes a Link TRB to the next segment at `cursor` (IOC, CH and the
// Interrupter Target as given, TC 0, the cursor's cycle) and advances the
// cursor. A cursor outside its ring or segment throws fail. Returns 1.
KX_EXPORT TEST_STATUS WriteLinkTrbAtCursor(RingCursor& cursor, uint32_t interrupterTarget, uint32_t ioc,
                                           uint32_t chain);

// --- Doorbells (TD 2.14) ---

// How an event that follows an ignored doorbell counts.
enum class DoorbellEvent : uint8_t {
  PassedOver,       // not a Transfer Event: no effect
  NotEnabled,       // Endpoint Not Enabled Error: the "correct behavior" line
  Unexpected,       // logged as unexpected, no failure
  Failed,           // the step's assertion
};
// The drain after a doorbell the controller must ignore; with
// `notEnabledAccepted` clear every Transfer Event fails.
KX_EXPORT DoorbellEvent JudgeDrainedEvent(const CXHCIEventTrb& event, bool notEnabledAccepted);
// The wait after the doorbell of a slot in the Enabled state: Endpoint Not
// Enabled Error in a Transfer or Host Controller Event is accepted, any
// other event is unexpected, and a Transfer Event fails.
KX_EXPORT DoorbellEvent JudgeEnabledSlotEvent(const CXHCIEventTrb& event);
// A doorbell register read back: its DB Stream ID must be 0.
KX_EXPORT bool DoorbellStreamIdReadsZero(uint32_t value);

}  // namespace hostctl

KX_EXTERN_C TEST_STATUS TD_2_10_EventDataTRBTest(CXHCITestSuite* suite, SPEED_TYPE speed);
KX_EXTERN_C TEST_STATUS TD_2_11_CommandRingLinkTRBTest(CXHCITestSuite* suite);
KX_EXTERN_C TEST_STATUS TD_2_12_TransferRingLinkTRBTest(CXHCITestSuite* suite, SPEED_TYPE speed);
KX_EXTERN_C TEST_STATUS TD_2_14_DoorbellTest(CXHCITestSuite* suite, SPEED_TYPE speed);
