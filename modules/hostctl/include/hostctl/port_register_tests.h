// The root port register tests of the link power set: the PORTSC rules over
// writes and over controller, hot and warm resets (TD 3.12), a SuperSpeed
// root port's answers to its device's LGO_U1, read from the operator's bus
// analyzer (TD 3.13, a port walk), the IHI flag of the USB 2.0 Supported
// Protocol capabilities against the hubs the operator names (TD 3.14), and
// the read-only lane counts of PORTLI (TD 3.17).
#pragma once

#include <hostctl/connect_checks.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>

class CXHCIPortRegs;
class CXHCITestSuite;

namespace hostctl {

// PORTLI's lane counts (bits 16-19 receive, 20-23 transmit) and the value
// written to try one: the count one higher, 15 wrapping to 0.
KX_EXPORT uint32_t RxLaneCount(uint32_t portli);
KX_EXPORT uint32_t TxLaneCount(uint32_t portli);
KX_EXPORT uint32_t WithNextRxLaneCount(uint32_t portli);
KX_EXPORT uint32_t WithNextTxLaneCount(uint32_t portli);

// TD 3.14's verdict on one USB 2.0 root port: 0 it passes, else the assertion
// it fails (418 an integrated hub without IHI, 419 IHI without one).
KX_EXPORT uint32_t IntegratedHubVerdict(bool ihi, bool hubOnPort, bool answeredIntegrated);

// TD 3.13's PORTPMSC write: U1 Timeout (bits 0-7) replaced, the rest kept.
KX_EXPORT uint32_t WithU1Timeout(uint32_t portpmsc, uint8_t timeout);

// The checks on the port with the device; 1 when they all pass, a failure throws.
KX_EXPORT TEST_STATUS U1U2PortTest(CXHCIPortRegs& port);
KX_EXPORT TEST_STATUS PortscRegisterPortTest(CXHCIPortRegs& port);

}  // namespace hostctl

KX_EXTERN_C TEST_STATUS TD_3_12_PORTSCRegisterTest(CXHCITestSuite* suite);
KX_EXTERN_C TEST_STATUS TD_3_13_U1U2Test(CXHCITestSuite* suite, uint8_t* portWalkFlags, uint32_t* lastPort);
KX_EXTERN_C TEST_STATUS TD_3_14_IntegratedHubTest(CXHCITestSuite* suite);
KX_EXTERN_C TEST_STATUS TD_3_17_LaneCountFieldTest(CXHCITestSuite* suite, SPEED_TYPE speed);
