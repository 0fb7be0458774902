// How a controller parses the TRBs of a TD: a TD whose last TRB so far is
// chained (a partial TD), the rest of a TD after a short packet (Parse All
// Event Data), and a stop after a short packet (Stopped Short Packet). What the controller posted is judged by rule
// functions of their own, so each rule runs on a table of values without
// the rig.
#pragma once

#include <hostctl/connect_checks.h>
#include <hostctl/ring_tests.h>
#include <hostctl/trb.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>

class CXHCITestSuite;
class CXHCIPortRegs;

namespace hostctl {

// --- Partial TD (TD 2.16) ---

// The wait for the event of TRB 2 (IOC inside a TD not yet complete):
// nothing came is "Transfer event not received"; any code is accepted.
KX_EXPORT RingFinding JudgePartialTdEvent(const CXHCIEventTrb& event);
// The TR Dequeue Pointer the stop left in the output Endpoint Context
// against the software enqueue position: the DCS and bits 1 to 3 take no
// part; another TRB is assertion 190.
KX_EXPORT RingFinding JudgePartialTdDequeue(uint64_t storedDequeue, uint64_t enqueue);
// The wait once the rest of the TD is queued: nothing came is "Transfer
// event not received (2)".
KX_EXPORT RingFinding JudgePartialTdCompletion(const CXHCIEventTrb& event);

// The device of `port` addressed and given its first bulk OUT loop-back
// endpoint (a 256-TRB ring); its Slot ID and that endpoint's DCI. Returns
// true; every failure throws.
KX_EXPORT bool PartialTdSetUpBulkOutDevice(CXHCIPortRegs& port, uint8_t& slotId, uint32_t& dci);

// A Device Context Index a data endpoint can have (2 to 31): an endpoint
// table entry naming endpoint 0 or beyond gives none.
KX_EXPORT bool IsDataEndpointDci(uint32_t dci);

// --- End of burst (TD 2.17) ---

// The first Transfer Event of the two IN TDs the device's 500 bytes meet:
// any code but Short Packet (none at all too) is "First TD did not return a
// transfer event with Short Packet completion code".
KX_EXPORT RingFinding JudgeEobFirstEvent(const CXHCIEventTrb& event);
// The operator saw an ACK TP asking for data after the DP with EOB (before
// the device's ERDY): assertion 192.
KX_EXPORT RingFinding JudgeEobAnswer(bool ackAfterEob);

// --- Isochronous errors (TD 2.18) ---

// The first Transfer Event of damaged isochronous IN data and the
// endpoint's EP State after it: nothing came is "The Transfer Event is
// invalid."; a code other than USB Transaction Error is 241 on a high-speed
// port and 242 on any other; a state other than Running is 227.
KX_EXPORT RingFinding JudgeIsochErrorEvent(const CXHCIEventTrb& event, uint32_t epState, uint32_t portSpeed);

// --- Evaluate Next TRB (TD 2.20) ---

// The first Transfer Event (the OUT TD's: Success, Length 0) and the IN
// endpoint's, whose Normal TRB with ENT is followed by a Link TRB and then
// an Event Data TRB: the Event Data event must end that TD, with the
// Normal TRB's code (Success or Short Packet) and the bytes it moved (1 to
// `tdBytes`). Either wrong: assertion 325.
KX_EXPORT RingFinding JudgeEntEvents(const CXHCIEventTrb& first, const CXHCIEventTrb& inEvent, uint32_t inDci,
                                     uint32_t tdBytes);

// --- Short packets and PAE (TD 2.21) ---

// The two Transfer Events of the IN TD (Normal, Event Data, Normal, Event
// Data, the first packet short by a byte) for a controller with PAE set or
// clear; `e1` and `e2` are empty when their wait ran out.
KX_EXPORT RingFinding JudgePaeEvents(bool pae, const CXHCIEventTrb& e1, const CXHCIEventTrb& e2, uint32_t maxPacket,
                                     uint32_t inDci);

// --- Stopped short packets (TD 2.22) ---

// What the Transfer Event of a stop after a short packet is judged for: the
// lines at warning level and the assertions at abort level it gives (none:
// the event is right); the test goes on either way.
struct KX_EXPORT StopEventFindings {
  const char* first = nullptr;
  const char* second = nullptr;
  uint32_t firstAssertion = 0;
  uint32_t secondAssertion = 0;
};
// `spcCode` is the code the case expects with SPC (27 or 28).
KX_EXPORT StopEventFindings JudgeStoppedShortEvent(bool spc, const CXHCIEventTrb& transfer, uint32_t spcCode);
// The interrupters of both events and the command's completion code; each
// failure ends the test.
KX_EXPORT RingFinding JudgeStoppedShortCompletion(const CXHCIEventTrb& transfer, const CXHCIEventTrb& completion);
// The Short Packet case's length: the EDTLA, M - 1 (assertion 309 at abort
// level, the test goes on); an event that is no Transfer Event is silent.
KX_EXPORT RingFinding JudgeStoppedShortLength(const CXHCIEventTrb& transfer, uint32_t maxPacket);

}  // namespace hostctl

KX_EXTERN_C TEST_STATUS TD_2_16_PartialTDTest(CXHCITestSuite* suite, SPEED_TYPE speed);
KX_EXTERN_C TEST_STATUS TD_2_17_EOBTest(CXHCITestSuite* suite, SPEED_TYPE speed);
KX_EXTERN_C TEST_STATUS TD_2_18_IsochErrorCompletionTest(CXHCITestSuite* suite, SPEED_TYPE speed);
KX_EXTERN_C TEST_STATUS TD_2_20_EvaluateNextTRBTest(CXHCITestSuite* suite, SPEED_TYPE speed);
KX_EXTERN_C TEST_STATUS TD_2_21_ShortPacketPAETest(CXHCITestSuite* suite, SPEED_TYPE speed);
KX_EXTERN_C TEST_STATUS TD_2_22_StoppedShortPacketTest(CXHCITestSuite* suite, SPEED_TYPE speed);
