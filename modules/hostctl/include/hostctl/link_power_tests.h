// The link power tests of the root ports: TD 2.23 (whether entering U3 is
// reported as CONFIG.U3E asks, where HCCPARAMS2.U3C allows it), the
// suspend and resume of a SuperSpeed (TD 3.07) and a USB 2.0 port (TD
// 3.08), the remote wake of a compliance device on a SuperSpeed (TD 3.09)
// or USB 2.0 port, a root port or a USB 2.0 hub's (TD 3.10), and USB 2.0
// hardware LPM (TD 3.11). TD 3.07 to 3.11 walk the exposed ports of their
// kind, one port per call, as the port walks of port_walk_tests.h do.
#pragma once

#include <hostctl/connect_checks.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>

class CXHCIPortRegs;
class CXHCITestSuite;

namespace hostctl {

// What the capability walk of TD 3.11 found of the USB 2.0 Supported
// Protocol capabilities: HLC and BLC of any of them, and those of the first.
struct Usb2LpmClaims {
  bool hlc = false;
  bool blc = false;
  bool found = false;  // a USB 2.0 capability was seen
  bool firstHlc = false;
};
// Notes one capability (its offset and first dword) of the walk; `read`
// gives the dword at a capability-space offset.
KX_EXPORT void NoteUsb2LpmClaims(Usb2LpmClaims& claims, uint32_t offset, uint32_t dword0,
                                 uint32_t (*read)(uint32_t offset));

// The verdict of TD 3.11's capability check before any port is touched:
// 0 the test goes on, 1 it skips (version 0x0100 without HLC), else the
// assertion it fails with (823 no HLC, 417 no BLC, from version 0x0110).
KX_EXPORT uint32_t HardwareLpmCapabilityVerdict(uint16_t hciVersion, const Usb2LpmClaims& claims);

// The checks on the port with the device; 1 when they all pass, a failure throws.
KX_EXPORT TEST_STATUS SsSuspendResumePortTest(CXHCIPortRegs& port);
KX_EXPORT TEST_STATUS Usb2SuspendResumePortTest(CXHCIPortRegs& port);
KX_EXPORT TEST_STATUS SsRemoteWakeupPortTest(CXHCIPortRegs& port);
KX_EXPORT TEST_STATUS Usb2RemoteWakeupPortTest(CXHCIPortRegs& port);
KX_EXPORT TEST_STATUS HardwareLpmPortTest(CXHCIPortRegs& port);

}  // namespace hostctl

KX_EXTERN_C TEST_STATUS TD_2_23_U3EntryCapabilityTest(CXHCITestSuite* suite, SPEED_TYPE speed);
KX_EXTERN_C TEST_STATUS TD_3_07_SuperSpeedPortSuspendAndResumeTest(CXHCITestSuite* suite, uint8_t* flags,
                                                                    uint32_t* lastPort);
KX_EXTERN_C TEST_STATUS TD_3_08_Usb20PortSuspendAndResumeTest(CXHCITestSuite* suite, uint8_t* flags,
                                                               uint32_t* lastPort);
KX_EXTERN_C TEST_STATUS TD_3_09_SuperSpeedPortRemoteWakeupTest(CXHCITestSuite* suite, uint8_t* flags,
                                                                uint32_t* lastPort);
KX_EXTERN_C TEST_STATUS TD_3_10_Usb20PortRemoteWakeupTest(CXHCITestSuite* suite, uint8_t* flags, uint32_t* lastPort);
KX_EXTERN_C TEST_STATUS TD_3_11_Usb20HardwareLPMTest(CXHCITestSuite* suite, uint8_t* flags, uint32_t* lastPort);
