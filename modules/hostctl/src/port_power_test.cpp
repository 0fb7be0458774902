// TD 3.03: port power. On a controller that switches port power, every
// exposed root port of the protocol takes a turn: a device is plugged into
// an unpowered port (nothing may be reported), the ports are powered (the
// device's port reports it), the port is switched off with the device and the
// device pulled (nothing may be reported), and the empty port is powered on
// again (Disconnected, with the connection change shown).
#include "hostctl/port_attach_tests.h"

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

#include <corekit/formatting.h>
#include <platform/clock.h>

#include <set>
#include <string>
#include <vector>

namespace hostctl {

namespace {
using namespace ::portsc_bits;

constexpr uint32_t kHccParams1 = 0x10;
constexpr uint32_t kPpcShift = 3;
constexpr uint32_t kPcd = 1u << 4;
// Settling pauses after a power write, and the wait that expects no event (ms).
constexpr uint32_t kPowerSettleMs = 200;
constexpr uint32_t kPoweredSettleMs = 300;
constexpr uint32_t kNoEventWaitMs = 1000;
// PORTSC: PP, and CSC (written 1 to clear).

// Another event type, or none, than a Port Status Change Event.
bool NoPortEvent(HOST_CONTROLLER_STATE& state) {
  CXHCIEventTrb event;
  HostWaitForEventType(state, event, kNoEventWaitMs, kTrbPortStatusChangeEvent);
  return event.IsEmpty();
}

void CheckTestListPorts(PORT_REGS_MAP& map, std::span<const PortscRule> rules) {
  for (auto& [key, port] : map.ports)
    if (port->IsInTestList()) CheckPortscRules(port->ReadPortSC(), rules);
}

TEST_STATUS PortPowerTestBody(void* argument) {
  const SPEED_TYPE speed = static_cast<command_steps::SpeedArgument*>(argument)->speed;
  const uint32_t ppc = (CXHCITestSuite::ReadRegister32(kCapabilitySpace, kHccParams1) >> kPpcShift) & 1u;
  LogSuiteFormatted(kLevelInfo, "HCCPARAMS.PortPowerControl = %d\n", static_cast<int>(ppc));
  if (ppc == 0) {
    LogSuiteText(kLevelInfo, "Skipping test because xHC does not support port power control\n");
    return TEST_STATUS_SUCCESS;
  }
  HOST_CONTROLLER_STATE& state = CurrentHostState();
  HostInitialize(state);
  ConnectCheck(kSpeedTypeNone, false, nullptr, 0, nullptr);
  PORT_REGS_MAP& map = GetPortRegsMap(state);
  const std::vector<int32_t> nonRemovable = NonRemovableRootPorts(map);
  ThrowUnless(speed == kSpeedTypeSuper || speed == kSpeedTypeUsb2);
  const uint8_t protocol = speed == kSpeedTypeSuper ? 3 : 2;
  CXHCIEventRing& ring = port_events::PrimaryEventRing(state);

  // The ports no turn tests stay unpowered: those of hubs, and the root ports
  // of built-in devices (whose events are dropped).
  for (auto& [key, port] : map.ports) {
    if (port->IsRootPort() || !port->IsRemovable()) continue;
    port->SetPortPower(false);
    port->ReadPortSC();
  }
  for (auto& [key, port] : map.ports)
    if (port->IsRootPort() && !port->IsRemovable()) port->SetPortPower(false);
  DiscardIntegratedDevicePortEvents(ring, GetInterrupter(state, 0), nonRemovable);

  std::set<uint32_t> toTest;
  for (auto& [key, port] : map.ports) {
    LogSuiteFormatted(kLevelInfo, "Port %d  Protocol %d:", static_cast<int>(port->GetPortNumber()),
                      static_cast<int>(port->GetMajorRevision()));
    if (port->GetMajorRevision() == protocol && port->IsRemovable() && port->IsRootPort()) {
      LogSuiteText(kLevelInfo, "Adding port to test list\n");
      port->AddToTestList();
      toTest.insert(port->GetPortKey());
    } else {
      LogSuiteFormatted(kLevelInfo, "Skipping port 0x%x\n", port->GetPortKey());
      port->RemoveFromTestList();
    }
  }

  std::set<uint32_t> tested;
  TEST_STATUS result = TEST_STATUS_SUCCESS;
  while (!toTest.empty()) {
    uint32_t id = 0;
    result |= PortPowerAttachStep(state, map, speed, static_cast<uint32_t>(tested.size()) + 1, id);
    LogSuiteFormatted(kLevelInfo, "Testing port %d \n", static_cast<int>(id));
    result |= PortPowerCycleCheck(state, map, *GetPortRegs(map, id, false));
    toTest.erase(id);
    tested.insert(id);
  }
  return result;
}

}  // namespace

TEST_STATUS PortPowerAttachStep(HOST_CONTROLLER_STATE& state, PORT_REGS_MAP& map, SPEED_TYPE speed, uint32_t ordinal,
                                uint32_t& portId) {
  for (auto& [key, port] : map.ports)
    if (port->IsRootPort() && port->IsRemovable()) port->SetPortPower(false);
  kx::platform::SleepMs(kPowerSettleMs);
  CheckTestListPorts(map, port_rules::UnpoweredBeforeAttach());

  // A device plugged into an unpowered port connects to nothing.
  ShowUserMessage(std::string(CFormattedString().Format("Please attach a %s device to the %s port and then press OK.",
                                                        GetSpeedTypeName(speed), GetOrdinalNumberString(ordinal)))
                      .c_str());
  FailUnlessAssert(NoPortEvent(state), 577);
  CheckTestListPorts(map, port_rules::UnpoweredAfterAttach());

  for (auto& [key, port] : map.ports) {
    if (port->IsRootPort()) port->ReadPortSC();
    if (port->IsInTestList()) port->WritePortSC(kPp);
  }
  CXHCIEventTrb event;
  HostWaitForEventType(state, event, kNoEventWaitMs, kTrbPortStatusChangeEvent);
  FailUnlessAssert(!event.IsEmpty(), 641,
                   "The xHC shall generate a Port Status Change Event on a populated port when PP = 1.");
  portId = port_events::PortIdOf(event);
  return TEST_STATUS_SUCCESS;
}

TEST_STATUS PortPowerCycleCheck(HOST_CONTROLLER_STATE& state, PORT_REGS_MAP& map, CXHCIPortRegs& port) {
  kx::platform::SleepMs(kPoweredSettleMs);
  const uint32_t powered = port.ReadPortSC();
  LogSuiteFormatted(kLevelInfo, "Port %d PORTSC = 0x%x\n", static_cast<int>(port.GetPortNumber()), powered);
  CheckPortscRules(powered, port_rules::PoweredWithDevice(port.GetMajorRevision()));
  FailUnless((CXHCITestSuite::ReadRegister32(kOperationalSpace, layout::kUsbSts) & kPcd) != 0,
             "The xHC shall set the PCD field to 1 in the USBSTS register.");
  for (;;) {
    CXHCIEventTrb event;
    HostWaitForEvent(state, event, port_events::kEventPollMs);
    if (event.IsEmpty()) break;
    event.DumpLine(kLevelInfo);
  }

  // Off with the device on it: the connection goes without an event.
  for (auto& [key, each] : map.ports)
    if (each->IsInTestList()) each->WritePortSC(0);
  FailUnless(NoPortEvent(state), "The xHC shall not generate a Port Status Change Event.");
  kx::platform::SleepMs(kPowerSettleMs);
  CheckPortscRules(port.ReadPortSC(), port_rules::PoweredOffWithDevice());

  ShowUserMessage("Please detach the device from the port and press OK.");
  FailUnlessAssert(NoPortEvent(state), 578);
  CheckPortscRules(port.ReadPortSC(), port_rules::UnpoweredAfterDetach());

  port.WritePortSC(kPp);
  kx::platform::SleepMs(kPowerSettleMs);
  CheckPortscRules(port.ReadPortSC(), port_rules::PoweredOnEmpty(port.GetMajorRevision()));
  port.WritePortSC(kPp | kCsc);
  return TEST_STATUS_SUCCESS;
}

}  // namespace hostctl

TEST_STATUS TD_3_03_PortPowerTest(CXHCITestSuite* suite, SPEED_TYPE speed) {
  hostctl::command_steps::SpeedArgument argument{speed};
  return RunXhciTest(suite, "TD.3.03 Port Power Test", hostctl::PortPowerTestBody, &argument);
}
