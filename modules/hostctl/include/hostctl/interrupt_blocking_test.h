// TD 2.15, interrupt blocking: isochronous TDs of one, two and three TRBs
// with BEI 1 and then BEI 0 must interrupt on their Interrupter Target only
// with BEI 0, each followed by a Ring Underrun that interrupts on the slot's
// interrupter; a STALL of a TRB with BEI 1 still interrupts. The judgements
// run on services (a struct of function objects), so each runs in a table
// without the rig; the export assembles them from the controller.
#pragma once

#include <hostctl/connect_checks.h>
#include <hostctl/trb.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>
#include <functional>
#include <vector>

class CXHCITestSuite;

namespace hostctl {

// The Isoch TRB's Frame ID field as a control-word value: bits 23-30 carry
// bits 3-10 of (MFINDEX + 1 + d), bits 20-22 stay 0; d is HCSPARAMS2 bits
// 0-3 when its bit 3 is set, else bits 0-2 times 8.
KX_EXPORT uint32_t IsochSchedulingDelay(uint32_t hcsParams2);
KX_EXPORT uint32_t IsochFrameIdBits(uint32_t mfindex, uint32_t hcsParams2);

// The interrupters a controller is tested on: 0 alone when it offers fewer
// interrupt vectors than MaxIntrs, else 1 to MaxIntrs - 1 (none below 2).
KX_EXPORT std::vector<uint16_t> InterruptersUnderTest(uint16_t maxInterrupters, uint16_t vectors);

// The name of a USB transfer type in the test's messages.
KX_EXPORT const char* EndpointTypeName(uint32_t transferType);

// What the checks of one isochronous TD reach of the controller.
struct KX_EXPORT IsochInterruptServices {
  // The interrupter that signalled within `ms`, kNoInterrupt (0xFFFF) when none did.
  std::function<uint16_t(uint32_t ms)> waitForInterrupt;
  // Up to `count` events from the interrupter's event ring (no ring: fail).
  std::function<std::vector<CXHCIEventTrb>(uint16_t interrupter, uint32_t count)> dequeueEvents;
  // One event from the interrupter's event ring within `ms`, the empty event
  // when none came (no ring: fail).
  std::function<CXHCIEventTrb(uint16_t interrupter, uint32_t ms)> waitForEvent;
  // A Transfer Event from any ring within `ms`, the empty event when none came.
  std::function<CXHCIEventTrb(uint32_t ms)> waitForTransferEvent;
  // Any event from any ring within `ms`, the empty event when none came.
  std::function<CXHCIEventTrb(uint32_t ms)> waitForAnyEvent;
};

// The interrupts and events after one isochronous TD whose last TRB has
// IOC 1 and BEI `bei`: 740 when BEI 1 still interrupted, 739 when BEI 0 did
// not (or no completion event came at all), 365 without a Ring Underrun.
// Returns 1; a failure throws fail.
KX_EXPORT TEST_STATUS CheckIsochInterrupts(const IsochInterruptServices& services, uint16_t slotInterrupter,
                                           uint16_t trbInterrupter, uint8_t bei);

// One TRB of an isochronous TD as the test places it: its type, status word
// and control flags (the ring adds the Cycle bit), and whether its parameter
// is the data buffer (else 0).
struct KX_EXPORT ISOCH_TD_TRB {
  uint32_t type = 0;
  uint32_t status = 0;
  uint32_t flags = 0;
  bool dataBuffer = false;
};
// The TD of `trbs` (1 to 3) TRBs of 4 bytes each: an Isoch TRB (SIA 1, the
// Frame ID bits given), a Normal TRB from two on, an Event Data TRB for
// three; all aimed at `interrupter`, the last with IOC 1 and BEI `bei`, the
// others chained.
KX_EXPORT std::vector<ISOCH_TD_TRB> IsochTdTrbs(uint32_t trbs, uint16_t interrupter, uint32_t bei,
                                               uint32_t frameIdBits);

// How the endpoint is made to STALL for ever, by the port's protocol: on a
// USB 2 port a change record with the STALL response; on a USB 3 port a
// change record without it and the STALL rate; on others nothing.
struct KX_EXPORT StallRequests {
  bool changeRecord = false;
  uint8_t responseMode = 0;  // byte 13 of the change record
  bool stallRate = false;
};
KX_EXPORT StallRequests StallRequestsFor(uint8_t majorRevision);

// After the transfer with BEI 1 to that endpoint: interrupts (100 ms waits,
// 16 at most) until one from `interrupter` (true), or a wait that brings
// none ("Wait for interrupt timed out." at warning).
KX_EXPORT bool InterruptFromTarget(const IsochInterruptServices& services, uint16_t interrupter);
// The events left (100 ms waits, 256 at most), until a wait brings none:
// whether one of them was a Stall Error.
KX_EXPORT bool DrainForStall(const IsochInterruptServices& services);

// The end of the transfer to the endpoint that always STALLs.
enum class StallVerdict : uint8_t {
  Passed,     // the interrupt came from the TRB's interrupter
  Retry,      // the device did not STALL and the cycle may run again
  Assertion,  // 366: no interrupt from the TRB's interrupter
};
KX_EXPORT StallVerdict JudgeStallTransfer(bool stalled, bool interruptFromTarget, bool retryAllowed);

}  // namespace hostctl

KX_EXTERN_C TEST_STATUS TD_2_15_InterruptBlockingTest(CXHCITestSuite* suite, SPEED_TYPE speed);
