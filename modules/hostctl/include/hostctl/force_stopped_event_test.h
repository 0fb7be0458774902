// TD 4.15, the Force Stopped Event test: what a controller reports when
// software stops an interrupt endpoint between TDs, during a transfer, with
// several TDs queued (its read-ahead must be dropped), and halted. One
// export runs one of the four cases the suite names, on every interrupter
// where the case is about interrupters.
#pragma once

#include <hostctl/connect_checks.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>

class CXHCITestSuite;
class CXHCIPortRegs;
class CXHCIEndpointContext;
struct XHCI_CONTEXT_BUFFER;

namespace hostctl {

// "Transfer Event:\n" at information level.
KX_EXPORT void LogTransferEventHeader();
// "Completion code was not Stopped.\n" at fail level.
KX_EXPORT void LogCompletionNotStopped();

// The interrupt IN and OUT endpoints of the loop-back pair (8-byte packets,
// Interval 3, a new 32-TRB ring each) configured for the slot; a refused
// Configure Endpoint logs "Configure Endpoint Command failed." and throws fail.
KX_EXPORT void ConfigureInterruptLoopbackPair(XHCI_CONTEXT_BUFFER& input, CXHCIEndpointContext& in,
                                              CXHCIEndpointContext& out, uint8_t slotId);

// One case of the test on the device of `port`, its transfers aimed at
// interrupter `interrupter`: the device addressed, the interrupt loop-back
// pair configured, the case run and the pair deconfigured. Case 4 sets
// `retry` to 1 when the endpoint never stalled. Returns 1; every failure
// throws (a case index of 4 or more: "TD 4.15 internal error!\n").
KX_EXPORT TEST_STATUS ForceStoppedEventPortTest(CXHCIPortRegs& port, uint16_t interrupter, uint32_t caseIndex,
                                                uint8_t& retry);

}  // namespace hostctl

KX_EXTERN_C TEST_STATUS TD_4_15_ForceStoppedEventTest(CXHCITestSuite* suite, SPEED_TYPE speed, uint8_t caseIndex);
