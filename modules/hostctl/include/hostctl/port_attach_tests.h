// The root port tests: a device attached to and detached from every exposed
// SuperSpeed (or SuperSpeed Plus) port (TD 3.01) and every exposed USB 2.0
// port at high, full and low speed (TD 3.02), and port power switched off and
// on around an attach and a detach (TD 3.03). What each step expects of
// PORTSC is a table of field rules, checked in order, so that every rule runs
// in a unit table without the rig.
#pragma once

#include <hostctl/connect_checks.h>

#include <benchcore/TestStatus.h>
#include <platform/export.h>

#include <cstdint>
#include <set>
#include <span>
#include <vector>

class CTUGuiEvent;
class CXHCIEventTrb;
class CXHCIPortRegs;
class CXHCITestSuite;
struct HOST_CONTROLLER_STATE;
struct PORT_REGS_MAP;

namespace hostctl {

// One rule on a PORTSC value: the bits of `mask` must read `value`. When they
// do not, the check fails with the assertion (not 0) or else the text.
struct PortscRule {
  uint32_t mask;
  uint32_t value;
  uint32_t assertion;
  const char* text;
};

// The first rule the value breaks; null when it keeps them all.
KX_EXPORT const PortscRule* FirstBrokenPortscRule(uint32_t portsc, std::span<const PortscRule> rules);
// Fails with the first broken rule (its text at fail, or its assertion).
KX_EXPORT void CheckPortscRules(uint32_t portsc, std::span<const PortscRule> rules);

// The steps' rules.
namespace port_rules {
// A SuperSpeed device has just been reported on a USB 3 port (`speedType` 4:
// Port Speed 4, else 5) ...
KX_EXPORT std::vector<PortscRule> SuperSpeedAttached(uint32_t speedType);
// ... PORTSC was written with PP alone ...
KX_EXPORT std::span<const PortscRule> SuperSpeedAfterPowerWrite();
// ... and the device is gone (also on a USB 2 port, but for the speed text).
KX_EXPORT std::span<const PortscRule> SuperSpeedDetached();
// A device has just been reported on a USB 2 port, before its reset ...
KX_EXPORT std::span<const PortscRule> Usb2Attached();
// ... the reset is done (Port Speed `speedId`) ...
KX_EXPORT std::vector<PortscRule> Usb2AfterReset(uint32_t speedId);
// ... and the device is gone.
KX_EXPORT std::span<const PortscRule> Usb2Detached();
// Port power: a removable root port switched off, before the attach ...
KX_EXPORT std::span<const PortscRule> UnpoweredBeforeAttach();
// ... a device attached while it is off ...
KX_EXPORT std::span<const PortscRule> UnpoweredAfterAttach();
// ... powered on with the device (protocol major revision 2 or 3) ...
KX_EXPORT std::vector<PortscRule> PoweredWithDevice(uint32_t major);
// ... off again with the device on it ...
KX_EXPORT std::span<const PortscRule> PoweredOffWithDevice();
// ... the device detached while off ...
KX_EXPORT std::span<const PortscRule> UnpoweredAfterDetach();
// ... and powered on empty.
KX_EXPORT std::vector<PortscRule> PoweredOnEmpty(uint32_t major);
}  // namespace port_rules

// Waits for a Port Status Change Event on interrupter 0's ring (100 ms reads;
// other events are dropped): true with the event, false once the prompt's
// Abort was pressed. An aborted run throws abort; no event ring throws fail.
KX_EXPORT bool WaitForPortEvent(HOST_CONTROLLER_STATE& state, CTUGuiEvent& prompt, CXHCIEventTrb& event);

// The warning on the counted ports the operator did not test (they should
// be marked non-removable), one line per port, in key order.
KX_EXPORT void LogInaccessiblePortsWarning(std::set<uint32_t> ports);

// The checks on one port whose attach has just been reported; 1 when they
// all pass, every failure throws.
KX_EXPORT TEST_STATUS SuperSpeedPortAttachDetachCheck(HOST_CONTROLLER_STATE& state, CXHCIPortRegs& port,
                                                      SPEED_TYPE speed);
KX_EXPORT TEST_STATUS Usb20PortAttachDetachCheck(HOST_CONTROLLER_STATE& state, uint32_t speedId, CXHCIPortRegs& port);
// One speed round of TD 3.02 (port speed id 1, 2 or 3) with the operator's count.
KX_EXPORT TEST_STATUS Usb20AttachDetachSpeedRound(HOST_CONTROLLER_STATE& state, uint32_t speedId, uint32_t reported);

// TD 3.03's turn: the attach to unpowered ports, then power on; the Port ID
// of the port that reported the device goes to `portId`.
KX_EXPORT TEST_STATUS PortPowerAttachStep(HOST_CONTROLLER_STATE& state, PORT_REGS_MAP& map, SPEED_TYPE speed,
                                          uint32_t ordinal, uint32_t& portId);
// ... and the power cycle of that port with the device, its detach and the
// power-on of the empty port.
KX_EXPORT TEST_STATUS PortPowerCycleCheck(HOST_CONTROLLER_STATE& state, PORT_REGS_MAP& map, CXHCIPortRegs& port);

}  // namespace hostctl

KX_EXTERN_C TEST_STATUS TD_3_01_SuperSpeedDeviceAttachAndDetachTest(CXHCITestSuite* suite, SPEED_TYPE speed);
KX_EXTERN_C TEST_STATUS TD_3_02_Usb20DeviceAttachAndDetachTest(CXHCITestSuite* suite);
KX_EXTERN_C TEST_STATUS TD_3_03_PortPowerTest(CXHCITestSuite* suite, SPEED_TYPE speed);
