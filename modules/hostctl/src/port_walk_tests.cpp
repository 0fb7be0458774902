// TD 3.04, 3.05, 3.06 and 3.16: a root port disabled by software (a
// SuperSpeed port also powered off and on with its device, disabled again,
// emptied and sent back to RxDetect; a USB 2.0 port with a U3 write it must
// ignore), a SuperSpeed port's warm reset with the write rules of PRC and
// WRC, and a hot reset that must keep the port powered. The first three walk
// the exposed ports of their speed, one port per call.
#include "hostctl/port_walk_tests.h"

#include "command_steps.h"
#include "port_events.h"

#include "hostctl/access.h"
#include "hostctl/commands.h"
#include "hostctl/exception.h"
#include "hostctl/host_state.h"
#include "hostctl/logging.h"
#include "hostctl/port_regs.h"
#include "hostctl/runner.h"
#include "hostctl/suite.h"
#include "register_layout.h"

#include <platform/clock.h>

#include <optional>

namespace hostctl {

namespace {

namespace pev = port_events;
using namespace ::portsc_bits;

// Byte offset of HCCPARAMS1 in the capability registers. Its bit 3 is PPC, which is 1 when the
// controller can switch port power.
constexpr uint32_t kHccParams1 = 0x10;
constexpr uint32_t kPpcShift = 3;
using layout::kUsbSts;
// Port Change Detect, bit 4 of USBSTS, is cleared by writing 1 to it.
constexpr uint32_t kPcd = 1u << 4;

// PORTSC link states.
constexpr uint32_t LinkState(uint32_t state) { return state << kPlsShift; }
// Plain field values: they compare directly with LinkStateOf, but must go through LinkState before
// they meet a raw PORTSC value. kU3, for example, becomes 3 << 5 = 0x60.
constexpr uint32_t kU3 = 3, kSsDisabled = 4, kRxDetect = 5, kPolling = 7;

// The values the steps write.
constexpr uint32_t kDisableWrite = kPp | kPed;                              // 0x202
// CSC is cleared by writing 1. PP goes along because a PORTSC write with PP at 0 asks for the port
// to be powered off.
constexpr uint32_t kClearCscWrite = kCsc | kPp;                             // 0x20200
// The controller takes a written PLS only if LWS is 1 in the same write. Here 0x10000 + 0x200 + (5
// << 5 = 0xA0) gives 0x102A0.
constexpr uint32_t kRxDetectWrite = kLws | kPp | LinkState(kRxDetect);      // 0x102A0
constexpr uint32_t kU3Write = kLws | kPp | LinkState(kU3);                  // 0x10260
constexpr uint32_t kResetWrite = kPp | kPr;                                 // 0x210
constexpr uint32_t kWarmResetWrite = kWpr | kPp;                            // 0x80000200
constexpr uint32_t kClearResetChangesWrite = kPrc | kWrc | kPp;             // 0x280200

constexpr uint32_t kPortEventWaitMs = 10000;
constexpr uint32_t kWarmResetEventWaitMs = 1000;

constexpr const char* kPpOne = "The xHC shall set the PP flag to 1 in the PORTSC register.";
constexpr const char* kCcsOne = "The xHC shall set the CCS flag to 1 in the PORTSC register.";
constexpr const char* kCcsZero = "The xHC shall set the CCS flag to 0 in the PORTSC register.";
constexpr const char* kPedOne = "The xHC shall set the PED flag to 1 in the PORTSC register.";
constexpr const char* kPrZero = "The xHC shall set the PR flag to 0 in the PORTSC register.";
constexpr const char* kCscOne = "The xHC shall set the CSC flag to 1 in the PORTSC register.";
constexpr const char* kPecZero = "The xHC shall set the PEC flag to 0 in the PORTSC register.";
constexpr const char* kLwsZero = "The xHC shall set the LWS flag to 0 in the PORTSC register.";
constexpr const char* kPcdOne = "The xHC shall set the PCD flag to 1 in the USBSTS register.";

// Each row holds the bits to look at, the value they must have, and then either an assertion
// number or, with 0 in that place, a message. A disabled SuperSpeed port reads as disconnected, so
// CCS must be 0 and CSC 1 although the device is still plugged in.
constexpr PortscRule kUsb3Disabled[] = {
    {kPp, kPp, 0, kPpOne},   {kCcs, 0, 0, kCcsZero},  {kPed, 0, 568, nullptr},
    {kPr, 0, 0, kPrZero},    {kPls, LinkState(kSsDisabled), 377, nullptr},
    {kCsc, kCsc, 0, kCscOne}, {kPec, 0, 0, kPecZero}, {kLws, 0, 0, kLwsZero},
};
// Applies after the device is gone and the link was sent on: PLS must now be 5 instead of 4. CSC,
// PEC and LWS have no row here.
constexpr PortscRule kUsb3RedirectedToRxDetect[] = {
    {kPp, kPp, 0, kPpOne}, {kCcs, 0, 0, kCcsZero}, {kPed, 0, 568, nullptr},
    {kPr, 0, 0, kPrZero},  {kPls, LinkState(kRxDetect), 378, nullptr},
};
// Unlike a SuperSpeed port, a disabled USB 2.0 port still reports its device: CCS stays 1 and PLS
// reads 7, not 4. The connection does not change, so CSC has no row.
constexpr PortscRule kUsb2Disabled[] = {
    {kPp, kPp, 0, kPpOne},
    {kCcs, kCcs, 0, kCcsOne},
    {kPed, 0, 568, nullptr},
    {kPr, 0, 0, kPrZero},
    {kPls, LinkState(kPolling), 0, "The xHC shall set the PLS field to 7 in the PORTSC register."},
    {kPec, 0, 0, kPecZero},
};
// A warm reset raises the general reset change PRC as well as its own WRC, so both must be set.
constexpr PortscRule kWarmResetDone[] = {
    {kPr, 0, 0, kPrZero},
    {kPrc, kPrc, 400, nullptr},
    {kWpr, 0, 0, "The xHC shall set the WPR flag to 0 in the PORTSC register."},
    {kWrc, kWrc, 600, nullptr},
    {kPp, kPp, 580, nullptr},
};

uint32_t ReadUsbSts() { return CXHCITestSuite::ReadRegister32(kOperationalSpace, kUsbSts); }
void WriteUsbSts(uint32_t value) { CXHCITestSuite::WriteRegister32(kOperationalSpace, kUsbSts, value); }
uint32_t LinkStateOf(uint32_t portsc) { return (portsc & kPls) >> kPlsShift; }

// Lets the operator's abort through between steps.
void KeepUiAlive() {
  // PortWalkGoesOn refuses a status with the abort bit, so an abort also ends the walk.
  if (pev::RunAborted()) ThrowTestFailure(kLevelAbort);
}

// The bring-up of a port-walk test: a failure is kept, not thrown, so that
// the operator is still asked for the device and the walk moves on.
std::optional<TEST_STATUS> GuardedBringUp(HOST_CONTROLLER_STATE& state) {
  try {
    command_steps::BringUp(state, 8, 4, GetMaxDeviceSlots());
    StartHC();
  } catch (const CXHCITestException& failure) {
    // Only a CXHCITestException becomes a status; other exception types pass through. An empty
    // result means the bring-up succeeded.
    return StatusOfCaughtFailure(CurrentSuite(), failure);
  }
  return std::nullopt;
}

// The port with the device of the walk's next port; a kept bring-up failure
// is thrown once the operator has been asked.
CXHCIPortRegs& NextWalkPort(HOST_CONTROLLER_STATE& state, PortWalkArgument& walk, std::optional<TEST_STATUS> failure,
                            TEST_STATUS& status) {
  uint32_t key = 0;
  NEXT_PORT_CURSOR cursor{walk.speed, *walk.flags, *walk.lastPort};
  // The pass bit is forced on, while failing bits from the connect check stay in the status and
  // still count when the walk rule looks at it.
  status = ConnectCheckNextPort(cursor, &key, nullptr) | 1u;
  if (failure) throw CXHCITestException(*failure);
  return *GetPortRegs(GetPortRegsMap(state), key, false);
}

template <typename Each>
void ForRemovableRootPorts(PORT_REGS_MAP& map, Each each) {
  // The speed is not filtered, so USB 2.0 ports are visited too; a caller that cares tests the
  // major revision itself.
  for (auto& [key, port] : map.ports)
    if (port->IsRootPort() && port->IsRemovable()) each(*port);
}

// ---------------------------------------------------------------- TD 3.04

TEST_STATUS SuperSpeedPortDisableTestBody(void* argument) {
  PortWalkArgument& walk = WalkArgumentOf(argument);
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  const std::optional<TEST_STATUS> failure = GuardedBringUp(state);
  if (!HostHasExposedRootPorts(state, kSpeedTypeSuper)) {
    LogSuiteFormatted(kLevelInfo, "No %s exposed root hub ports.  Exiting test.\n", GetSpeedTypeName(kSpeedTypeSuper));
    StopHC();
    HostResetState(state);
    return 1;
  }
  TEST_STATUS status = 1;
  CXHCIPortRegs& port = NextWalkPort(state, walk, failure, status);
  // The bits of the connect check and the port check are merged, so a failing bit from either one
  // ends the walk in EndPortWalkCall.
  return status | SuperSpeedPortDisableCheck(port);
}

// The tested port, disabled once already, powered off with every other
// removable root port and on again alone: its device connects again.
bool PowerCycleWithDevice(PORT_REGS_MAP& map, CXHCIPortRegs& port) {
  LogSuiteText(kLevelInfo, "Setting PP = 0 in all PORTSC\n");
  KeepUiAlive();
  // All USB 2.0 ports lose power before the first USB 3 port does. Writing 0 leaves the change
  // bits alone, as they clear only on 1.
  for (const uint8_t major : {2, 3})
    ForRemovableRootPorts(map, [major](CXHCIPortRegs& each) {
      if (each.GetMajorRevision() == major) each.WritePortSC(0);
    });
  kx::platform::SleepMs(200);
  // Checked in a second pass, once every port has been written and given 200 ms to settle.
  ForRemovableRootPorts(map, [](CXHCIPortRegs& each) { FailUnlessAssert((each.ReadPortSC() & kPp) == 0, 379); });

  kx::platform::SleepMs(300);
  port.WritePortSC(kPp);
  LogSuiteFormatted(kLevelInfo, "Setting Port Power = 1 for port#%d.\n", static_cast<int>(port.GetPortNumber()));
  LogSuiteText(kLevelInfo, "Waiting for PSC.\n");
  kx::platform::SleepMs(200);
  // The result is returned, not checked here, because the caller may accept a missing event on a
  // controller without port power control.
  return port.WaitForPortStatusChange(kPortEventWaitMs);
}

// The device pulled from the disabled port, which is then sent to RxDetect.
void DetachAndRedirect(CXHCIPortRegs& port) {
  ShowUserMessage("Please detach the device from the port and then press OK.");
  kx::platform::SleepMs(200);
  // Pulling the device must not move the link: a disabled port stays at 4 until software writes a
  // new link state.
  FailUnless(LinkStateOf(port.ReadPortSC()) == kSsDisabled,
             "The xHC shall set the PLS field to 4 in the PORTSC register.");
  port.WritePortSC(kRxDetectWrite);
  kx::platform::SleepMs(200);
  CheckPortscRules(port.ReadPortSC(), port_rules::Usb3RedirectedToRxDetect());
}

// ---------------------------------------------------------------- TD 3.05

TEST_STATUS Usb2PortDisableTestBody(void* argument) {
  PortWalkArgument& walk = WalkArgumentOf(argument);
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  // This first initialization only serves to fill the port map for the check below. The host is
  // then stopped and reset before the real bring-up.
  HostInitialize(state);
  // Returning 1 alone would let the walk go on, so the flags are cleared here to end it when there
  // is no port to test.
  if (!HasExposedUsb2RootPort(GetPortRegsMap(state))) {
    *walk.flags = 0;
    LogSuiteText(kLevelInfo, "No exposed 2.0 ports to test.\n");
    return 1;
  }
  StopHC();
  HostResetState(state);
  command_steps::BringUp(state, 8, 4, GetMaxDeviceSlots());
  StartHC();
  TEST_STATUS status = 1;
  // No kept failure is passed: the bring-up above is unguarded, so a failure there leaves before
  // the operator is asked.
  CXHCIPortRegs& port = NextWalkPort(state, walk, std::nullopt, status);
  return status | Usb2PortDisablePortTest(port);
}

// ---------------------------------------------------------------- TD 3.06

TEST_STATUS WarmResetTestBody(void* argument) {
  PortWalkArgument& walk = WalkArgumentOf(argument);
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  const std::optional<TEST_STATUS> failure = GuardedBringUp(state);
  if (!HostHasExposedRootPorts(state, kSpeedTypeSuper)) {
    LogSuiteText(kLevelInfo, "No exposed root ports.  Exiting test.\n");
    return 1;
  }
  TEST_STATUS status = 1;
  CXHCIPortRegs& port = NextWalkPort(state, walk, failure, status);
  return status | WarmResetPortTest(port);
}

// ---------------------------------------------------------------- TD 3.16

// The first root port, in key order, whose device is built in.
CXHCIPortRegs* FirstNonRemovableRootPort(PORT_REGS_MAP& map) {
  // The map keeps ownership of the port returned; the result is nullptr when no root port is built
  // in.
  for (auto& [key, port] : map.ports)
    if (port->IsRootPort() && !port->IsRemovable()) return port.get();
  return nullptr;
}

TEST_STATUS HotPortResetTestBody(void* argument) {
  // The cast is unchecked, so this body must be run with a SpeedArgument, not with the
  // PortWalkArgument of the walk tests.
  const SPEED_TYPE speed = static_cast<command_steps::SpeedArgument*>(argument)->speed;
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  command_steps::BringUp(state, 256, 4, GetMaxDeviceSlots());
  StartHC();
  if (!HostHasExposedRootPorts(state, speed)) {
    LogSuiteText(kLevelInfo, "No root ports for this device speed.  Exiting test.\n");
    StopHC();
    HostResetState(state);
    return 1;
  }
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  TEST_STATUS status = 1;
  CXHCIPortRegs* port = nullptr;
  // With a built-in port the speed is not used to pick the port, and status keeps its initial 1.
  // Otherwise the connect check supplies both the key and the status.
  if (HasNonRemovableRootPorts(map)) {
    // The port of an embedded hub: no device to ask for.
    port = FirstNonRemovableRootPort(map);
    if (port == nullptr) {
      // Both walks test the same ports; there is no port to reset.
      LogSuiteText(kLevelError, "Could not find root port for embedded hub\n");
      ThrowTestFailure();
    }
  } else {
    uint32_t key = 0;
    status = ConnectCheck(speed, false, &key, 0, nullptr);
    port = GetPortRegs(map, key, false);
  }
  port->WritePortSC(kResetWrite);
  CXHCIEventTrb event;
  HostWaitForEventType(state, event, 1000, kTrbPortStatusChangeEvent);
  // The event is tested for being empty as well as for its type, so a wait that ends with nothing
  // fails here.
  FailUnless(!event.IsEmpty() && event.Type() == kTrbPortStatusChangeEvent,
             "Port status change event did not occur after Hot Port Reset.");
  // The reset write carried PP at 1, so the port must still be powered afterwards.
  FailUnlessAssert((port->ReadPortSC() & kPp) != 0, 579);
  return status;
}

}  // namespace

// ---------------------------------------------------------------- the walk rule

bool PortWalkGoesOn(TEST_STATUS status) {
  // Only a status exactly equal to the warning level takes this path. A warning combined with a
  // failure bit falls through to the tests below and stops the walk.
  if (status == kLevelWarning) return true;
  // Either the info bit or bit 0 counts as passed. A status of 1 goes on, 0 stops, and 1 |
  // kLevelFail stops because the failure bit wins.
  const bool passed = (status & (kLevelInfo | 1u)) != 0;
  const bool failedOrAborted = (status & (kLevelFail | kLevelAbort)) != 0;
  return passed && !failedOrAborted;
}

TEST_STATUS EndPortWalkCall(TEST_STATUS status, uint8_t* flags) {
  // The flags are only ever cleared here, never set, and the status is handed back unchanged. Null
  // flags are accepted, since WalkArgumentOf already turns them down inside the test.
  if (flags != nullptr && !PortWalkGoesOn(status)) *flags = 0;
  return status;
}

PortWalkArgument& WalkArgumentOf(void* argument) {
  auto* walk = static_cast<PortWalkArgument*>(argument);
  // The bodies dereference both pointers without further checks, so they are tested once here. The
  // cast itself cannot be checked: the argument must really be a PortWalkArgument.
  ThrowUnless(walk != nullptr && walk->flags != nullptr && walk->lastPort != nullptr);
  return *walk;
}

TEST_STATUS RunPortWalkTest(CXHCITestSuite* suite, const char* title, XhciTestBody body, SPEED_TYPE speed,
                            uint8_t* flags, uint32_t* lastPort) {
  // The argument lives in this frame, so a body may use it only while RunXhciTest is running.
  // flags and lastPort point to the caller's storage, which outlives the call.
  PortWalkArgument argument{speed, flags, lastPort};
  return EndPortWalkCall(RunXhciTest(suite, title, body, &argument), flags);
}

namespace port_rules {
// The spans refer to constant tables with static lifetime, so callers may keep them.
std::span<const PortscRule> Usb3Disabled() { return kUsb3Disabled; }
std::span<const PortscRule> Usb3RedirectedToRxDetect() { return kUsb3RedirectedToRxDetect; }
std::span<const PortscRule> Usb2Disabled() { return kUsb2Disabled; }
std::span<const PortscRule> WarmResetDone() { return kWarmResetDone; }
}  // namespace port_rules

// ---------------------------------------------------------------- the checks

TEST_STATUS SuperSpeedPortDisableCheck(CXHCIPortRegs& port) {
  // A skipped port returns 1, which lets the walk move on to the next one.
  if (!port.IsRootPort() || !port.IsRemovable()) {
    LogSuiteFormatted(kLevelInfo, "Skipping port 0x%08x.\n", port.GetPortKey());
    return 1;
  }
  const uint32_t ppc = (CXHCITestSuite::ReadRegister32(kCapabilitySpace, kHccParams1) >> kPpcShift) & 1u;
  LogSuiteFormatted(kLevelInfo, "Testing port 0x%08x.\n", port.GetPortKey());
  LogSuiteFormatted(kLevelInfo, "Port Power Control = %d", static_cast<int>(ppc));

  // Writing back what was read, PED cleared, clears the change bits set.
  port.WritePortSC(port.ReadPortSC() & ~kPed);
  // The device must be connected at this point: the step waits for the connect change that
  // disabling causes.
  TEST_STATUS result = PortDisableStep(port) | 1u;

  const uint32_t status = ReadUsbSts();
  // The port change in the step above must also have shown up in USBSTS, in addition to the event.
  FailUnless((status & kPcd) != 0, kPcdOne);
  LogSuiteText(kLevelInfo, "Clearing PCD in USBSTS\n");
  KeepUiAlive();
  // Writing back the value read clears PCD together with any other write-1-to-clear bit that was
  // set; 0x18, for example, clears bits 3 and 4.
  WriteUsbSts(status);

  PORT_REGS_MAP& map = GetPortRegsMap(CurrentHostState());
  const bool reported = PowerCycleWithDevice(map, port);
  const uint32_t powered = port.ReadPortSC();
  LogSuiteFormatted(kLevelInfo, "After wait for Port Status Change PORTSC=0x%x\n", powered);
  // Without port power control the port may not see its device again, so PPC = 0 with CCS = 0
  // skips the rest. With PPC = 1, or with a device connected, the event is required.
  if (ppc == 0 && (powered & kCcs) == 0) {
    LogSuiteFormatted(kLevelInfo, "Skipping second half of test because PPC = %d\n", static_cast<int>(ppc));
  } else {
    FailUnless(reported,
               "The xHC shall generate a Port Status Change Event when the CSC bit transitions to 1 in the PORTSC "
               "register(1)");
    const uint32_t again = port.ReadPortSC();
    LogSuiteText(kLevelInfo, "Making sure PED is set\n");
    // A SuperSpeed port enables itself once its link is trained, without a reset from software, so
    // PED must be 1 by now. It is also what the second disable needs to start from.
    if ((again & kPed) == 0) {
      LogSuiteFormatted(kLevelInfo, "PORTSC=0x%x\n", again);
      FailUnless(false, kPedOne);
    }
    LogSuiteText(kLevelInfo, "Setting PP and CSC\n");
    // The reconnect left CSC set. It has to be 0 before the port is disabled again, because an
    // event follows only from a change bit going from 0 to 1.
    port.WritePortSC(kClearCscWrite);
    KeepUiAlive();
    kx::platform::SleepMs(200);
    result |= PortDisableStep(port);
    DetachAndRedirect(port);
  }
  const uint32_t tested = port.GetPortKey();
  // Undoes the power-off of PowerCycleWithDevice. The tested port is left out, as it was already
  // powered on there. This runs on the skipped path too.
  ForRemovableRootPorts(map, [tested](CXHCIPortRegs& each) {
    if (each.GetPortKey() != tested) each.WritePortSC(kPp);
  });
  return result;
}

TEST_STATUS PortDisableStep(CXHCIPortRegs& port) {
  // PED is write 1 to clear, so the 1 disables the port, while PP keeps it powered: 0x200 + 0x2 =
  // 0x202.
  port.WritePortSC(kDisableWrite);
  LogSuiteText(kLevelInfo, "Set PP=1 PED=1\n");
  kx::platform::SleepMs(200);
  KeepUiAlive();
  LogSuiteText(kLevelInfo, "Wait for CSC\n");
  FailUnless(port.WaitForPortStatusChange(kPortEventWaitMs),
             "The xHC shall generate a Port Status Change Event when the CSC bit transitions to 1 in the PORTSC "
             "register(2)");
  const uint32_t portsc = port.ReadPortSC();
  LogSuiteFormatted(kLevelInfo, "After Port Status Change PORTSC = 0x%x\n", portsc);
  // The rules want CSC still set, so they must run on this value, read before the write that
  // clears it.
  CheckPortscRules(portsc, port_rules::Usb3Disabled());
  // Leaves CSC at 0, so that the step can be run a second time on the same port. PED is written as
  // 0, which has no effect on it.
  port.WritePortSC(kClearCscWrite);
  LogSuiteFormatted(kLevelInfo, "Clear CSC by writing 0x%x\n", kClearCscWrite);
  KeepUiAlive();
  return 1;
}

TEST_STATUS Usb2PortDisablePortTest(CXHCIPortRegs& port) {
  LogSuiteFormatted(kLevelInfo, "Testing port %d\n", static_cast<int>(port.GetPortKey()));
  if (!port.IsRootPort()) {
    LogSuiteText(kLevelInfo, "    Skipping this port because it is not a root port\n");
    return 1;
  }
  // PED is masked out because writing back a 1 would disable the port. Change bits that read 1 are
  // written as 1 and clear, so old changes do not hide the reset's own.
  port.WritePortSC(port.ReadPortSC() & ~kPed);
  // A USB 2.0 port becomes enabled only through a reset, so this has to come before the disable
  // under test.
  port.WritePortSC(kResetWrite);
  kx::platform::SleepMs(200);
  FailUnless(port.WaitForPortStatusChange(kPortEventWaitMs),
             "The xHC shall generate a Port Status Change Event when the PRC bit transitions to 1 in the PORTSC "
             "register");

  // Clears the PRC that the reset has just raised, again without touching PED.
  port.WritePortSC(port.ReadPortSC() & ~kPed);
  port.WritePortSC(kDisableWrite);
  // A fixed wait instead of a wait for an event: the device stays connected, so disabling raises
  // no connect change to wait for.
  kx::platform::SleepMs(200);
  CheckPortscRules(port.ReadPortSC(), port_rules::Usb2Disabled());

  // A disabled port takes no link state.
  port.WritePortSC(kU3Write);
  kx::platform::SleepMs(200);
  // The write asked for link state 3; a port that ignored it still reads 7, as in the rules
  // checked above.
  FailUnlessAssert(LinkStateOf(port.ReadPortSC()) == kPolling, 347);
  return 1;
}

TEST_STATUS WarmResetPortTest(CXHCIPortRegs& port) {
  // The warm reset is to start from an enabled port, so the connected device must have finished
  // link training.
  FailUnless((port.ReadPortSC() & kPed) != 0, kPedOne);
  port.WritePortSC(kClearCscWrite);
  LogSuiteText(kLevelInfo, "Warm Reset\n");
  port.WritePortSC(kWarmResetWrite);
  // WPR reads as 0 even while the reset is running, so this cannot tell when the reset ends. The
  // event below does that.
  FailUnlessAssert((port.ReadPortSC() & kWpr) == 0, 630);
  FailUnless(port.WaitForPortStatusChange(kWarmResetEventWaitMs),
             "The xHC shall generate a Port Status Change Event when the PRC and WRC flag transitions to 1 in the "
             "PORTSC register.");

  kx::platform::SleepMs(500);
  uint32_t portsc = port.ReadPortSC();
  port.DumpPortSC(portsc, kLevelInfo);
  // Uses the snapshot that was dumped to the log, so a failed rule can be compared with the
  // printed value.
  CheckPortscRules(portsc, port_rules::WarmResetDone());

  const uint32_t status = ReadUsbSts();
  FailUnless((status & kPcd) != 0, kPcdOne);
  WriteUsbSts(status);

  // Change bits written 0 stay; written 1 clear.
  port.WritePortSC(kPp);
  // PRC and WRC were both 1 in the checked value and the last write held 0 for them, so both must
  // still read 1.
  portsc = port.ReadPortSC();
  FailUnlessAssert((portsc & kPrc) != 0, 606);
  FailUnlessAssert((portsc & kWrc) != 0, 602);
  // 0x200000 for PRC, 0x80000 for WRC and 0x200 for PP make 0x280200: both changes clear in one
  // write and the port stays powered.
  port.WritePortSC(kClearResetChangesWrite);
  portsc = port.ReadPortSC();
  FailUnlessAssert((portsc & kPrc) == 0, 632);
  FailUnlessAssert((portsc & kWrc) == 0, 601);
  return 1;
}

}  // namespace hostctl

// Tests one port per call. The caller keeps flags and lastPort between calls and can call again
// until the flags are 0.
TEST_STATUS TD_3_04_SuperSpeedPortDisableTest(CXHCITestSuite* suite, uint8_t* flags, uint32_t* lastPort) {
  return hostctl::RunPortWalkTest(suite, "TD.3.04  SuperSpeed Port Disable Test",
                                  hostctl::SuperSpeedPortDisableTestBody, kSpeedTypeSuper, flags, lastPort);
}

TEST_STATUS TD_3_05_Usb20PortDisableTest(CXHCITestSuite* suite, uint8_t* flags, uint32_t* lastPort) {
  return hostctl::RunPortWalkTest(suite, "TD.3.05 USB 2.0 Port Disable Test", hostctl::Usb2PortDisableTestBody,
                                  kSpeedTypeUsb2, flags, lastPort);
}

TEST_STATUS TD_3_06_SuperSpeedPortWarmResetTest(CXHCITestSuite* suite, uint8_t* flags, uint32_t* lastPort) {
  return hostctl::RunPortWalkTest(suite, "TD.3.06  SuperSpeed Port Warm Reset Test", hostctl::WarmResetTestBody,
                                  kSpeedTypeSuper, flags, lastPort);
}

// Not part of a walk: it takes no flags or last port, and one call resets a single port.
TEST_STATUS TD_3_16_HotPortResetTest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  hostctl::command_steps::SpeedArgument argument{speed};
  return RunXhciTest(suite, "TD.3.16 HotPortResetTest", hostctl::HotPortResetTestBody, &argument);
}
