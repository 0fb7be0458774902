// The root port tests that walk the exposed ports one call at a time (TD
// 3.04 port disable of a SuperSpeed port, TD 3.05 of a USB 2.0 port, TD 3.06
// warm reset), and the hot reset of one root port (TD 3.16). The suite
// passes the same flags byte and last port to every call of a walk; the
// suite object keeps the walk's ports still to test, and the flags fall to
// 0 once the last is tested, or (the export) when a call did not pass. What each step expects of PORTSC is a table of field
// rules (port_attach_tests.h), so that every rule runs in a unit table.
#pragma once

#include <hostctl/connect_checks.h>
#include <hostctl/port_attach_tests.h>
#include <hostctl/runner.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>
#include <span>

class CXHCIPortRegs;
class CXHCITestSuite;

namespace hostctl {

// The argument record of a port-walk test: the speed of its device and the
// suite's walk state.
struct PortWalkArgument {
  SPEED_TYPE speed;
  uint8_t* flags;
  uint32_t* lastPort;
};

// A walk body's argument; a call without its walk state (the flags byte
// and the last port) cannot walk and throws a failure.
KX_EXPORT PortWalkArgument& WalkArgumentOf(void* argument);
// Whether a port-walk call's status lets the walk go on: exactly 0x08000000,
// or bit 0 or 0x04000000 set with neither abort (0x40000000) nor fail
// (0x80000000).
KX_EXPORT bool PortWalkGoesOn(TEST_STATUS status);
// The export's last step: the flags byte falls to 0 when the walk may not go
// on (a null byte is left alone). Returns the status.
KX_EXPORT TEST_STATUS EndPortWalkCall(TEST_STATUS status, uint8_t* flags);
// A port-walk test's export: `body` run as the titled test on the walk's
// next port of `speed`, then EndPortWalkCall.
KX_EXPORT TEST_STATUS RunPortWalkTest(CXHCITestSuite* suite, const char* title, XhciTestBody body, SPEED_TYPE speed,
                                      uint8_t* flags, uint32_t* lastPort);

namespace port_rules {
// A USB 3 port just disabled by software (SS.Disabled, the connection lost) ...
KX_EXPORT std::span<const PortscRule> Usb3Disabled();
// ... and sent back to RxDetect once empty.
KX_EXPORT std::span<const PortscRule> Usb3RedirectedToRxDetect();
// A USB 2 port just disabled by software (the device still connected).
KX_EXPORT std::span<const PortscRule> Usb2Disabled();
// A USB 3 port whose warm reset has just completed.
KX_EXPORT std::span<const PortscRule> WarmResetDone();
}  // namespace port_rules

// The checks on the port with the device; 1 when they all pass, a failure throws.
KX_EXPORT TEST_STATUS SuperSpeedPortDisableCheck(CXHCIPortRegs& port);
KX_EXPORT TEST_STATUS PortDisableStep(CXHCIPortRegs& port);
KX_EXPORT TEST_STATUS Usb2PortDisablePortTest(CXHCIPortRegs& port);
KX_EXPORT TEST_STATUS WarmResetPortTest(CXHCIPortRegs& port);

}  // namespace hostctl

KX_EXTERN_C TEST_STATUS TD_3_04_SuperSpeedPortDisableTest(CXHCITestSuite* suite, uint8_t* flags, uint32_t* lastPort);
KX_EXTERN_C TEST_STATUS TD_3_05_Usb20PortDisableTest(CXHCITestSuite* suite, uint8_t* flags, uint32_t* lastPort);
KX_EXTERN_C TEST_STATUS TD_3_06_SuperSpeedPortWarmResetTest(CXHCITestSuite* suite, uint8_t* flags,
                                                             uint32_t* lastPort);
KX_EXTERN_C TEST_STATUS TD_3_16_HotPortResetTest(CXHCITestSuite* suite, SPEED_TYPE speed);
