// How a controller parses the TRBs of a TD: a TD whose last TRB so far is
// chained (a partial TD). What the controller posted is judged by rule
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

}  // namespace hostctl

KX_EXTERN_C TEST_STATUS TD_2_16_PartialTDTest(CXHCITestSuite* suite, SPEED_TYPE speed);
